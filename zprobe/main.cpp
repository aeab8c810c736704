/*
 * Sets up the standard files, then runs the client and returns zmain's exit status.
 */
#include "lib/platform/stdfiles.h"
#include "zprobe/zprobe.h"

int main(int argc, char** argv) {
  PlatformOpenStandardFiles();
  return zprobe::zmain(argc, argv);
}
