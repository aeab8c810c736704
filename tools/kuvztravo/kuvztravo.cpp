// kuvztravo: sorts and merges files of length-prefixed or fixed-length records on disk.
#include "tools/kuvztravo/travo.h"

int main(int argc, char** argv) { return TravoMain(argc, argv); }
