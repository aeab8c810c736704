// kuvzmff: compiles a mapping file written as a tag file (sections, "tag = value" items, C
// escapes for the control characters and the NULs of lists) into the binary feature file
// that the record mapper loads.
//
//   kuvzmff SOURCE.mft TARGET.mff
//
// A source that the tag-file reader would read only in part (a line too long, a comment or a
// quote left open), or whose replace pairs (item 10) the mapper would read otherwise than
// they are written, is refused with the file, the line and the fault, and nothing is written.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/mm.h"
#include "lib/platform/safepath.h"
#include "lib/platform/stdfiles.h"
#include "lib/util/nativefs.h"
#include "lib/util/config.h"
#include "lib/util/qbfileio.h"
#include "lib/util/tconfig.h"

namespace {

bool ReadText(const char* path, std::string* text, struct stat* st) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  if (fstat(fileno(f), st) != 0) *st = {};
  char piece[65536];
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, f)) > 0) text->append(piece, n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

const char* Reason() { return errno != 0 ? std::strerror(errno) : "the file could not be written"; }

// A text for a message, its control bytes and quotes as C escapes.
std::string Shown(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    char e[8];
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      std::snprintf(e, sizeof e, "\\x%02x", c);
      out += e;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// True for the key of a subfield's replace pairs: RS.<syntax>.<entry>.<field>.<subfield>.10.
bool ReplacePairsKey(const std::string& key) {
  size_t parts = 1;
  for (char c : key) parts += c == '.';
  return parts == 6 && key.rfind("RS.", 0) == 0 && key.size() > 3 && key.compare(key.size() - 3, 3, ".10") == 0;
}

// Why the mapper would not read the replace pairs `value` (as written in the source) pair by
// pair as they stand, or "". It reads a search text and its replacement (which may be empty:
// the text is deleted) until an empty search text.
std::string ReplacePairsFault(const std::string& value) {
  Config one;
  ConfigPtrCreate(&one);
  ConfigActivate(&one);
  const std::string line = "V = " + value;
  TagFileParse(&one, line.data(), static_cast<uint32_t>(line.size()));
  const int32_t length = ConfigGetItemLength(&one, "V");
  // The reader stores one NUL after the value: the strings are those of the value itself.
  const std::string bytes = length > 1 ? std::string(ConfigGetItem(&one, "V"), static_cast<size_t>(length - 1)) : "";
  ConfigDeActivate(&one);
  ConfigDestroy(&one);
  std::vector<std::string> strings;
  for (size_t at = 0; at < bytes.size();) {
    const size_t end = std::min(bytes.find('\0', at), bytes.size());
    strings.push_back(bytes.substr(at, end - at));
    at = end + 1;
  }
  // An empty string after the last pair ends the list, as the stored NUL does.
  if (strings.size() % 2 == 1 && strings.back().empty()) strings.pop_back();
  for (size_t i = 0; i < strings.size(); i += 2) {
    if (strings[i].empty())
      return "an empty search text ends the replace pairs (item 10): the pairs after it are never applied";
    if (i + 1 == strings.size()) {
      const std::string search = Shown(strings[i]);
      return "the replace pairs (item 10) end with the search text " + search +
             " and no replacement; to delete a text, give it an empty one: " + search.substr(0, search.size() - 1) +
             "\\000\\000\"";
    }
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  PlatformOpenStandardFiles();
  if (argc != 3) {
    std::fprintf(stderr, "usage: kuvzmff SOURCE.mft TARGET.mff\n");
    return 2;
  }
  std::string text;
  struct stat source {};
  errno = 0;
  if (!ReadText(argv[1], &text, &source)) {
    std::fprintf(stderr, "kuvzmff: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  if (text.size() > UINT32_MAX) {
    std::fprintf(stderr, "kuvzmff: %s is too large\n", argv[1]);
    return 1;
  }
  auto faults = TagFileFaults(text.data(), static_cast<uint32_t>(text.size()));
  for (const TagFileItem& item : TagFileItems(text.data(), static_cast<uint32_t>(text.size()))) {
    if (!ReplacePairsKey(item.tag)) continue;
    const std::string fault = ReplacePairsFault(item.value);
    if (!fault.empty()) faults.push_back({item.line, item.tag + ": " + fault});
  }
  std::stable_sort(faults.begin(), faults.end(), [](const TagFileFault& a, const TagFileFault& b) { return a.line < b.line; });
  for (const TagFileFault& f : faults) std::fprintf(stderr, "kuvzmff: %s, line %u: %s\n", argv[1], f.line, f.what.c_str());
  if (!faults.empty()) return 1;
  // The compiled file would replace the source (the same name, a link or a second name of it).
  SafeReadOptions follow;
  follow.followLink = true;
  SafePath target = PlatformSafeCheck(argv[2], false, follow);
  const bool same = target.st.st_mode != 0 && source.st_ino != 0 && target.st.st_dev == source.st_dev &&
                    target.st.st_ino == source.st_ino;
  PlatformSafeClose(target);
  if (same) {
    std::fprintf(stderr, "kuvzmff: %s is the source %s itself: name another file for the compiled mapping\n", argv[2],
                 argv[1]);
    return 1;
  }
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
    // The writer's text names the file and the reason (a refusal says what stands there).
    if (LastErrorCode() != 0)
      std::fprintf(stderr, "kuvzmff: %s\n", LastErrorText());
    else
      std::fprintf(stderr, "kuvzmff: cannot write %s: %s\n", argv[2], Reason());
    status = 1;
  }
  ConfigDeActivate(&config);
  ConfigDestroy(&config);
  QBFileTerminate();
  return status;
}
