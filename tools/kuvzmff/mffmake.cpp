// kuvzmff: compiles a mapping file written as a tag file (sections, "tag = value" items, C
// escapes for the control characters and the NULs of lists) into the binary feature file
// that the record mapper loads.
//
//   kuvzmff SOURCE.mft TARGET.mff
#include <cstdio>
#include <string>

#include "lib/base/mm.h"
#include "lib/platform/stdfiles.h"
#include "lib/util/nativefs.h"
#include "lib/util/config.h"
#include "lib/util/qbfileio.h"
#include "lib/util/tconfig.h"

int main(int argc, char** argv) {
  PlatformOpenStandardFiles();
  if (argc != 3) {
    std::fprintf(stderr, "usage: kuvzmff SOURCE.mft TARGET.mff\n");
    return 2;
  }
  QBFileInitialize(0x4000, 0);
  Config config;
  ConfigPtrCreate(&config);
  ConfigActivate(&config);
  int status = 0;
  if (!TagFileLoad(&config, argv[1])) {
    std::fprintf(stderr, "kuvzmff: cannot read %s\n", argv[1]);
    status = 1;
  } else if (ConfigGetItemLength(&config, "HAVE.RS") <= 0) {
    std::fprintf(stderr, "kuvzmff: %s names no syntax (HAVE.RS)\n", argv[1]);
    status = 1;
  } else if (!ConfigSaveFeatureFile(&config, argv[2])) {
    std::fprintf(stderr, "kuvzmff: cannot write %s\n", argv[2]);
    status = 1;
  }
  ConfigDeActivate(&config);
  ConfigDestroy(&config);
  QBFileTerminate();
  return status;
}
