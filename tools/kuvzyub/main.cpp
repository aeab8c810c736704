// kuvzyub: sorted word files (and earlier dictionaries) become the free-text and limit
// dictionaries and the inverted file of a database.
#include "lib/platform/stdfiles.h"
#include "tools/kuvzyub/yub.h"

int main(int argc, char** argv) {
  PlatformOpenStandardFiles();
  return yub::YubMain(argc, argv);
}
