// kuvztravo: sorts and merges files of length-prefixed or fixed-length records on disk.
#include "lib/platform/stdfiles.h"
#include "tools/kuvztravo/travo.h"

int main(int argc, char** argv) {
  PlatformOpenStandardFiles();
  return TravoMain(argc, argv);
}
