/*
 * Reads a database control file and sorts each line into a statement (tag and file name) or a
 * fault saying why the line is not a plain statement. CtlRead opens the path under the safe-path
 * rule, reads it whole and hands the text to CtlParse. CtlParse splits the text into lines and
 * passes each to ParseLine, together with one set of tags already seen. That set lets only the
 * first line of a tag count. CtlFile::Refusals turns faults into messages, while Find and Origin
 * look up and describe the statements kept.
 */
#include "lib/dbfiles/ctlfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "lib/platform/safepath.h"

namespace dbfiles {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A text for a message: control characters written as \t or \xNN.
std::string Shown(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // A tab is written as \t, and any other byte below 0x20 or DEL as two hex digits, so byte 0x1B
    // shows as \x1B.
    if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// `named`: the tags that have a statement, or a line without a name, before this line.
void ParseLine(std::string_view line, int lineNo, CtlFile &out, std::set<std::string> &named) {
  if (const size_t comment = line.find("/*"); comment != std::string_view::npos) line = line.substr(0, comment);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  size_t p = 0;
  while (p < line.size() && IsBlank(line[p])) ++p;
  // A blank or comment-only line gives neither a statement nor a fault, and does not name its tag.
  if (p == line.size()) return;
  const bool indented = p > 0;
  const size_t tagAt = p;
  while (p < line.size() && !IsBlank(line[p])) ++p;
  const std::string tag = Upper(line.substr(tagAt, p - tagAt));
  auto fault = [&](CtlFault::Kind kind, std::string text) {
    out.faults.push_back(CtlFault{kind, lineNo, tag, std::move(text)});
  };
  // An indented line returns before its tag enters `named`, so a later statement of that tag in
  // column 1 still counts.
  if (indented) {
    fault(CtlFault::kIndented, "the statement " + Shown(line.substr(tagAt)) +
                                   " is indented: a statement begins in column 1 (a comment begins with /*)");
    return;
  }
  while (p < line.size() && IsBlank(line[p])) ++p;
  const size_t nameAt = p;
  while (p < line.size() && !IsBlank(line[p])) ++p;
  const std::string_view name = line.substr(nameAt, p - nameAt);
  while (p < line.size() && IsBlank(line[p])) ++p;
  // This is checked before the name is looked at, so a later line of a known tag is kRepeated
  // whatever else is wrong with it.
  if (named.count(tag) != 0) {  // a tag without a name counts as named too
    fault(CtlFault::kRepeated, tag + " is named again; the first statement of a tag counts");
    return;
  }
  // A bare tag is put in `named`, so a later full statement of that tag becomes kRepeated and does
  // not count.
  if (name.empty()) {
    named.insert(tag);
    fault(CtlFault::kNoName, tag + " names no file");
    return;
  }
  // This fault, kTooLong and kControl leave the tag out of `named`, so a later correct statement
  // of the tag still counts.
  if (p < line.size()) {
    fault(CtlFault::kTrailing, tag + " " + Shown(name) + " is followed by \"" + Shown(line.substr(p)) +
                                   "\": a file name ends at the first blank; write the name without blanks, "
                                   "or put a comment behind /*");
    return;
  }
  if (name.size() > kCtlMaxName) {
    fault(CtlFault::kTooLong, "the file name of " + tag + " has " + std::to_string(name.size()) +
                                  " characters, more than the " + std::to_string(kCtlMaxName) + " a name may have");
    return;
  }
  // A control byte would cut the name where the system reads it (NUL) or hide in messages.
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) {
      fault(CtlFault::kControl, "the file name " + Shown(name) + " of " + tag + " holds the control byte " +
                                    Shown(name.substr(i, 1)) + " at character " + std::to_string(i + 1) +
                                    ": a file name holds no control bytes");
      return;
    }
  }
  named.insert(tag);
  out.statements.push_back(CtlStatement{tag, std::string(name), lineNo});
}

}  // namespace

// This is a linear search, and `statements` holds at most one entry per tag.
const CtlStatement *CtlFile::Find(std::string_view tag) const {
  const std::string want = Upper(tag);
  for (const CtlStatement &s : statements)
    if (s.tag == want) return &s;
  return nullptr;
}

std::vector<std::string> CtlFile::Refusals(std::span<const std::string> tags, bool noName) const {
  std::vector<std::string> out;
  for (const CtlFault &f : faults) {
    // Repeated lines are never refused, because the first statement stands; a bare tag is refused
    // unless the caller passes noName false.
    if (f.kind == CtlFault::kRepeated || (f.kind == CtlFault::kNoName && !noName)) continue;
    for (const std::string &t : tags)
      if (Upper(t) == f.tag) {
        out.push_back(path + " line " + std::to_string(f.line) + ": " + f.text);
        break;
      }
  }
  return out;
}

std::string CtlFile::Origin(const CtlStatement &s) const {
  return s.tag + " " + s.name + " (line " + std::to_string(s.line) + " of " + path + ")";
}

CtlFile CtlParse(std::string_view text, const std::string &path) {
  CtlFile out;
  out.path = path;
  int lineNo = 0;
  std::set<std::string> named;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    ParseLine(text.substr(at, end - at), ++lineNo, out, named);
    at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
  }
  return out;
}

CtlFile CtlRead(const std::string &path) {
  // A control file decides which files a build writes and the server serves: it is read as
  // configuration, by the rule (root's or the running user's, the whole path).
  SafePath p;
  std::string text, why;
  const int fd = PlatformSafeReadFd(path, &why, &p);
  int error = 0;
  // When `why` is empty the system call failed and errno tells why. Otherwise the path rule
  // refused the file: a directory maps to EISDIR and anything else to EACCES.
  if (fd < 0 && why.empty()) {
    error = errno;
    why = std::strerror(error);
  } else if (fd < 0) {  // refused by the rule: its words name what stands where, and whose it is
    error = p.fault == OwnFileFault::notRegular && S_ISDIR(p.st.st_mode) ? EISDIR : EACCES;
  }
  char buf[8192];
  while (error == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried. Any other error stops the loop and sets `why`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      why = std::strerror(error);
    }
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  // On error, whatever was read is dropped: the result has no statements or faults, so callers
  // must check openError first.
  if (error != 0) {
    CtlFile out;
    out.path = path;
    out.openError = error;
    out.why = why;
    return out;
  }
  return CtlParse(text, path);
}

}  // namespace dbfiles
