// kuvzmff: compiles a mapping file written as a tag file (sections, "tag = value" items, C
// escapes for the control characters and the NULs of lists) into the binary feature file
// that the record mapper loads.
//
//   kuvzmff SOURCE.mft TARGET.mff
//
// A source line that the tag-file reader would pass over (too long, a comment or a quote
// left open) is an error: a mapping compiled without it would map records wrongly.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/mm.h"
#include "lib/platform/stdfiles.h"
#include "lib/util/nativefs.h"
#include "lib/util/config.h"
#include "lib/util/qbfileio.h"
#include "lib/util/tconfig.h"

namespace {

// Loads the source into `config`; false, with the reasons printed, when it cannot be read
// or holds a line the reader would not take as written.
bool LoadSource(Config* config, const char* name) {
  uint32_t size = 0;
  errno = 0;
  mmHandle h = QBLoadFile(name, cCONFIG_CATEGORY, 1, &size);
  if (h == mmHNULL) {
    std::fprintf(stderr, "kuvzmff: cannot read %s: %s\n", name, errno != 0 ? std::strerror(errno) : "not a readable file");
    return false;
  }
  const char* text = static_cast<const char*>(mmLock(h));
  std::vector<TagFileFault> faults = TagFileFaults(text, size);
  for (const TagFileFault& f : faults) std::fprintf(stderr, "kuvzmff: %s: line %u: %s\n", name, f.line, f.text.c_str());
  if (faults.empty()) TagFileParse(config, text, size);
  mmUnlock(h);
  mmFree(h);
  return faults.empty();
}

}  // namespace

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
  if (!LoadSource(&config, argv[1])) {
    status = 1;
  } else if (ConfigGetItemLength(&config, "HAVE.RS") <= 0) {
    std::fprintf(stderr, "kuvzmff: %s names no syntax (HAVE.RS)\n", argv[1]);
    status = 1;
  } else {
    errno = 0;
    if (!ConfigSaveFeatureFile(&config, argv[2])) {
      int why = errno;
      std::fprintf(stderr, "kuvzmff: cannot write %s: %s\n", argv[2],
                   why != 0 ? std::strerror(why) : "a value is too long for a feature file item");
      status = 1;
    }
  }
  ConfigDeActivate(&config);
  ConfigDestroy(&config);
  QBFileTerminate();
  return status;
}
