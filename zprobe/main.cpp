#include "zprobe/zprobe.h"

int main(int argc, char** argv) { return zprobe::zmain(argc, argv); }
