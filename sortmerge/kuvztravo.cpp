// kuvztravo: sorts and merges files of length-prefixed or fixed-length records on disk.
#include "sortmerge/travo.h"

int main(int argc, char** argv) { return TravoMain(argc, argv); }
