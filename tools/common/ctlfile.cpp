#include "tools/common/ctlfile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

namespace toolfiles {

const std::array<CtlTag, kSiftFileCount> kSiftTags = {{
    {"CVR", "cvr"}, {"DBD", "dbd"}, {"FTR", "ftr"}, {"TXT", "txt"}, {"TXI", "txi"},
    {"OFW", "ofw"}, {"OLT", "olt"}, {"SLX", "slx"}, {"SLD", "sld"}, {"FTW", "ftw"},
    {"FTF", "ftf"}, {"CGI", "cgi"}, {"HOT", "hot"}, {"LAB", "lab"},
}};

namespace {

constexpr std::size_t kSiftLineMax = 87;  // characters of one line (88-byte buffer)

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool SameTag(const std::string &a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// Whether the analyser reads `tag`: only it cuts a line at kSiftLineMax characters.
bool SiftTakes(const std::string &tag) {
  for (const CtlTag &t : kSiftTags)
    if (SameTag(tag, t.tag)) return true;
  return false;
}

bool SameFirstThree(const char *line, const std::string &tag) {
  if (tag.size() < 3) return false;
  for (std::size_t i = 0; i < 3; ++i)
    if (line[i] == '\0' || Upper(line[i]) != Upper(tag[i])) return false;
  return true;
}

// A text for a message: control characters written as \r, \t or \xNN.
std::string Shown(const std::string &text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

CtlNames Ctl_ReadFileNames(std::FILE *f, std::span<const CtlTag> tags, const CtlWarning &warn) {
  CtlNames names;
  for (const CtlTag &t : tags) names.name.emplace_back(t.defaultName);
  names.seen.assign(tags.size(), false);
  names.line.assign(tags.size(), 0);

  bool atEof = false;
  int lineFeeds = 0;  // counted, so that CR LF ends one line
  while (!atEof) {
    const int lineNo = lineFeeds + 1;
    // One line: up to CR, LF or end of file; only its first 87 characters are kept.
    std::string line;
    bool tooLong = false;
    for (;;) {
      int c = std::getc(f);
      if (c == EOF) {
        atEof = true;
        break;
      }
      if (c == '\n') ++lineFeeds;
      if (c == '\r' || c == '\n') break;
      if (line.size() < kSiftLineMax)
        line.push_back(static_cast<char>(c));
      else
        tooLong = true;
    }
    if (tooLong) warn("Control file line is too long; extra characters ignored");
    if (line.empty() || line.compare(0, 2, "/*") == 0 || IsBlank(line[0])) continue;

    std::size_t p = 0;
    while (p < line.size() && !IsBlank(line[p])) ++p;
    std::string tag = line.substr(0, p);
    std::size_t slot = tags.size();
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (SameTag(tag, tags[i].tag)) slot = i;
    if (slot == tags.size()) continue;
    if (names.seen[slot]) {
      warn("Repeated file tag in control file; file tag and file name ignored");
      continue;
    }
    names.seen[slot] = true;

    while (p < line.size() && IsBlank(line[p])) ++p;
    std::size_t start = p;
    while (p < line.size() && !IsBlank(line[p])) ++p;
    if (p == start) {
      warn("Control file error: file name omitted");
      continue;
    }
    if (p - start > kCtlMaxName) {
      warn("File name is wrong size in control file");
      continue;
    }
    names.name[slot] = line.substr(start, p - start);
    names.line[slot] = lineNo;
  }
  return names;
}

CtlTagResult CtlReadTag(const char *tag, const std::string &ctlPath, CtlTagValue &out) {
  FilePtr f(std::fopen(ctlPath.c_str(), "r"));
  if (!f) {
    out.openError = errno;
    return CtlTagResult::kCannotOpen;
  }
  const std::string want(tag);
  char buf[136];
  int lineNo = 1;
  bool lineEnded = false;
  while (std::fgets(buf, sizeof buf, f.get())) {
    if (lineEnded) ++lineNo;
    lineEnded = std::strchr(buf, '\n') != nullptr;
    if (char *lf = std::strchr(buf, '\n')) {
      *lf = '\0';
      if (lf > buf && lf[-1] == '\r') lf[-1] = '\0';
    }
    if (char *comment = std::strstr(buf, "/*")) *comment = '\0';
    const char *line = buf;
    while (IsSpace(*line)) ++line;
    if (!SameFirstThree(line, want)) continue;
    const char *value = line + 3;
    if (*value != '\0') ++value;
    while (IsSpace(*value)) ++value;
    std::size_t len = std::strlen(value);
    if (len > kCtlMaxName) len = kCtlMaxName;
    out.asWritten.assign(value, len);
    out.value = out.asWritten;
    for (char &c : out.value) c = Upper(c);
    out.line = lineNo;
    return CtlTagResult::kFound;
  }
  return CtlTagResult::kNotFound;
}

WordsortCtlResult ReadWordsortCtl(const std::string &ctlPath, const std::string &inTag,
                                  const std::string &outTag, std::string &inName,
                                  std::string &outName) {
  FilePtr f(std::fopen(ctlPath.c_str(), "rb"));
  if (!f) return WordsortCtlResult::kCannotOpen;
  bool haveIn = false, haveOut = false;
  char buf[500];
  while (!(haveIn && haveOut) && std::fgets(buf, sizeof buf, f.get())) {
    bool isIn = !haveIn && SameFirstThree(buf, inTag);
    bool isOut = !isIn && !haveOut && SameFirstThree(buf, outTag);
    if (!isIn && !isOut) continue;
    const char *p = buf + 3;
    const char *delims = " \t\r\n";
    p += std::strspn(p, delims);
    std::size_t len = std::strcspn(p, delims);
    if (len == 0) continue;
    (isIn ? inName : outName).assign(p, len);
    (isIn ? haveIn : haveOut) = true;
  }
  return haveIn && haveOut ? WordsortCtlResult::kFound : WordsortCtlResult::kTagMissing;
}

std::vector<std::string> CtlAmbiguousNames(const std::string &ctlPath, std::span<const std::string> tags) {
  std::vector<std::string> faults;
  FilePtr f(std::fopen(ctlPath.c_str(), "rb"));
  if (!f) return faults;
  std::string text;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) text.append(buf, n);
  int lineNo = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || IsBlank(line[0]) || line.compare(0, 2, "/*") == 0) continue;
    std::size_t p = 0;
    while (p < line.size() && !IsBlank(line[p]) && line[p] != '\r') ++p;
    const std::string first = line.substr(0, p);
    const std::string where = ctlPath + " line " + std::to_string(lineNo) + ": ";
    for (const std::string &tag : tags) {
      if (SameTag(first, tag.c_str())) {
        while (p < line.size() && IsBlank(line[p])) ++p;
        const std::size_t start = p;
        while (p < line.size() && !IsBlank(line[p]) && line[p] != '\r') ++p;
        const std::string name = line.substr(start, p - start);
        while (p < line.size() && IsBlank(line[p])) ++p;
        const std::string rest = line.substr(p);
        if (name.find("/*") != std::string::npos)
          faults.push_back(where + "the file name " + name + " of " + tag +
                           " holds \"/*\", where the dictionary builder cuts it as a comment");
        else if (!rest.empty() && rest.compare(0, 2, "/*") != 0)
          faults.push_back(where + tag + " " + name + " is followed by \"" + Shown(rest) +
                           "\": a file name ends at the first blank, and the build tools would read this one "
                           "differently; write the name without blanks, or put a comment behind /*");
        else if (start + name.size() > kSiftLineMax && SiftTakes(tag))
          faults.push_back(where + "the file name of " + tag + " runs past the " + std::to_string(kSiftLineMax) +
                           "th character of the line, where the analyser cuts it");
        break;
      }
      if (first.size() > 3 && SameFirstThree(first.c_str(), tag))
        faults.push_back(where + first + " is no tag, but the dictionary builder and the sort utility read the line "
                                         "as " + tag.substr(0, 3) + ": write " + tag.substr(0, 3) + " and a blank");
    }
  }
  return faults;
}

std::string CtlRelativeNote(const std::string &ctlPath, const std::string &name) {
  if (name.empty()) return {};
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return {};
  // A name a reader made a full path from the current folder counts as relative.
  if (name[0] == '/' && !std::filesystem::equivalent(std::filesystem::path(name).parent_path(), here, ec)) return {};
  const std::filesystem::path folder = std::filesystem::absolute(ctlPath, ec).parent_path();
  if (ec || std::filesystem::equivalent(folder, here, ec)) return {};
  return "names in " + ctlPath + " are relative to the current folder " + here.string() + ", not to " +
         folder.lexically_normal().string();
}

}  // namespace toolfiles
