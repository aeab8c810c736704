// kuvzmff: compiles a mapping file written as a tag file (sections, "tag = value" items, C
// escapes for the control characters and the NULs of lists) into the binary feature file
// that the record mapper loads.
//
//   kuvzmff SOURCE.mft TARGET.mff
//
// A source that the tag-file reader would read only in part (a line too long, a comment or a
// quote left open) is refused with the file, the line and the fault, and nothing is written.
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

bool ReadText(const char* path, std::string* text) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  char piece[65536];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) text->append(piece, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

const char* Reason() { return errno != 0 ? std::strerror(errno) : "the file could not be written"; }

}  // namespace

int main(int argc, char** argv) {
  PlatformOpenStandardFiles();
  if (argc != 3) {
    std::fprintf(stderr, "usage: kuvzmff SOURCE.mft TARGET.mff\n");
    return 2;
  }
  std::string text;
  errno = 0;
  if (!ReadText(argv[1], &text)) {
    std::fprintf(stderr, "kuvzmff: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  if (text.size() > UINT32_MAX) {
    std::fprintf(stderr, "kuvzmff: %s is too large\n", argv[1]);
    return 1;
  }
  const auto faults = TagFileFaults(text.data(), static_cast<uint32_t>(text.size()));
  for (const TagFileFault& f : faults) std::fprintf(stderr, "kuvzmff: %s, line %u: %s\n", argv[1], f.line, f.what.c_str());
  if (!faults.empty()) return 1;
  QBFileInitialize(0x4000, 0);
  Config config;
  ConfigPtrCreate(&config);
  TagFileParse(&config, text.data(), static_cast<uint32_t>(text.size()));
  ConfigActivate(&config);
  int status = 0;
  errno = 0;
  if (ConfigGetItemLength(&config, "HAVE.RS") <= 0) {
    std::fprintf(stderr, "kuvzmff: %s names no syntax (HAVE.RS)\n", argv[1]);
    status = 1;
  } else if (!ConfigSaveFeatureFile(&config, argv[2])) {
    std::fprintf(stderr, "kuvzmff: cannot write %s: %s\n", argv[2], Reason());
    status = 1;
  }
  ConfigDeActivate(&config);
  ConfigDestroy(&config);
  QBFileTerminate();
  return status;
}
