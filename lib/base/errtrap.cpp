// Error state, error-message files, error traps and fatal ends.
#include "lib/base/errtrap.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/native.h"
#include "lib/platform/safepath.h"
#include "lib/platform/process.h"

// The native file table lends a descriptor when it is linked in (it closes one read-only
// file); without it there is nothing to close.
int NativeCloseOne(void) __attribute__((weak));

int LastCode = 0;

namespace {

char LastMsg[ERRMSGSIZE];
// The same message uncut: what a fatal end reports. A fixed buffer, so that a fatal end
// for want of memory still has it.
char FullMsg[2048];
int MsgCurrentCode = 0;   // the code whose plain text LastMsg holds (0: none)
bool PendingInterrupt = false;
bool Ending = false;

const char* ErrorFiles[MAXERRORFILES] = {"qbcore.err"};
int nErrorFiles = 1;

int TrapDepth = 0;

constexpr size_t kPiece = 131;  // fgets reads at most 130 characters at a time

// LastMsg = FullMsg cut to what it holds.
void CutToLastMsg() {
  const size_t n = strnlen(FullMsg, sizeof LastMsg - 1);
  memcpy(LastMsg, FullMsg, n);
  LastMsg[n] = '\0';
}

// Formats a code's message with the arguments into LastMsg.
void FormatMessage(int code, va_list args) {
  char format[ERRMSGSIZE];
  const bool isFormat = LookupError(code, format);
  if (isFormat) {
    vsnprintf(FullMsg, sizeof FullMsg, format, args);
  } else {
    snprintf(FullMsg, sizeof FullMsg, "%s", format);
  }
  CutToLastMsg();
  MsgCurrentCode = isFormat ? 0 : code;
}

// The core's texts as shipped: what a caller passes a code's text is what they convert.
const char kShipped[] =
#include "shipped_errors.inc"
    ;

// The arguments a format reads, one letter each ("i" int, "l" long, "L" long long, "d"
// double, "D" long double, "s" string, "p" pointer, "z" size, "j" intmax, "t" ptrdiff),
// or "?" for a conversion no caller passes (%n among them, positions, unknown letters).
std::string Conversions(const char* format) {
  std::string out;
  for (const char* p = format; *p != '\0'; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '%') continue;
    while (*p != '\0' && strchr("-+ #0'", *p) != nullptr) ++p;
    if (*p == '*') out += 'i', ++p;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    if (*p == '$') return "?";
    if (*p == '.') {
      ++p;
      if (*p == '*') out += 'i', ++p;
      while (isdigit(static_cast<unsigned char>(*p))) ++p;
    }
    char size = 'i';
    const char* const modifier = p;
    if (p[0] == 'h') p += p[1] == 'h' ? 2 : 1;
    else if (p[0] == 'l' && p[1] == 'l') size = 'L', p += 2;
    else if (*p == 'l') size = 'l', ++p;
    else if (*p == 'L') size = 'D', ++p;
    else if (*p == 'z' || *p == 'j' || *p == 't') size = *p++;
    if (*p == '\0') return "?";
    if (strchr("diouxXc", *p) != nullptr) out += size == 'D' ? '?' : size;
    else if (strchr("eEfFgGaA", *p) != nullptr) out += size == 'D' ? 'D' : 'd';
    // A string or pointer with a size (%ls reads a wide string) is none the callers pass.
    else if (*p == 's' || *p == 'p') out += p == modifier ? *p : '?';
    else return "?";
  }
  return out;
}

// The shipped text of `key` (its line without the line end), or false.
bool ShippedText(const char* key, char* text) {
  for (const char* line = kShipped; *line != '\0';) {
    const char* end = strchr(line, '\n');
    const size_t n = end != nullptr ? static_cast<size_t>(end - line) : strlen(line);
    if (n >= 4 && etStringCompare(key, line, 4) == 0) {
      const size_t kept = n < kPiece - 1 ? n : kPiece - 1;
      memcpy(text, line, kept);
      text[kept] = '\0';
      return true;
    }
    line += n + (end != nullptr ? 1 : 0);
  }
  return false;
}

// The error files read ahead (KeepErrorFiles), by name: the text, or none for one that
// could not be read. While `gKeeping`, a name found here is not read again.
std::map<std::string, std::optional<std::string>>& Kept() {
  static auto* kept = new std::map<std::string, std::optional<std::string>>;  // lives until the process ends
  return *kept;
}
bool gKeeping = false;

// The whole of an error file, read by the rule of the files the system trusts: none when
// it cannot be read or another user could have changed it.
std::optional<std::string> ReadErrorFile(const char* name) {
  SafePath checked = PlatformSafeRead(name);
  std::optional<std::string> text;
  if (checked.ok()) {
    text.emplace();
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(checked.fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) text.reset();
      if (n <= 0) break;
      text->append(buffer, static_cast<size_t>(n));
    }
  }
  PlatformSafeClose(checked);
  return text;
}

bool SearchStream(FILE* f, const char* key, char* text);

// Looks the key up in one file: the first line (not a continuation of a long one) whose
// first four characters equal the key without regard to case. A file that another user
// could have changed is passed over, as one that is not there.
bool SearchFile(const char* name, const char* key, char* text) {
  if (gKeeping) {
    if (const auto kept = Kept().find(name); kept != Kept().end()) {
      if (!kept->second || kept->second->empty()) return false;
      // Read as the file is (fmemopen reads memory: no system call).
      FILE* f = fmemopen(kept->second->data(), kept->second->size(), "r");
      if (f == nullptr) return false;
      const bool found = SearchStream(f, key, text);
      fclose(f);
      return found;
    }
  }
  // What the rule checked is what is read: the descriptor of its walk.
  SafePath checked = PlatformSafeRead(name);
  if (!checked.ok()) {
    PlatformSafeClose(checked);
    return false;
  }
  FILE* f = fdopen(checked.fd, "r");
  if (f == nullptr) {
    PlatformSafeClose(checked);
    return false;
  }
  const bool found = SearchStream(f, key, text);
  fclose(f);
  return found;
}

bool SearchStream(FILE* f, const char* key, char* text) {
  bool found = false;
  bool atLineStart = true;
  while (fgets(text, kPiece, f) != nullptr) {
    const size_t n = strlen(text);
    const bool lineStart = atLineStart;
    atLineStart = n > 0 && text[n - 1] == '\n';
    if (lineStart && n >= 4 && etStringCompare(key, text, 4) == 0) {
      found = true;
      break;
    }
  }
  return found;
}

// Calls `each` with every name of a comma-separated entry.
template <class Each>
void ForEachName(const char* entry, Each&& each) {
  for (const char* p = entry; p != nullptr;) {
    const char* comma = strchr(p, ',');
    const size_t len = comma ? static_cast<size_t>(comma - p) : strlen(p);
    if (len > 0 && len < 1024) each(std::string(p, len));
    p = comma != nullptr ? comma + 1 : nullptr;
  }
}

bool SearchEntry(const char* entry, const char* key, char* text) {
  bool found = false;
  ForEachName(entry, [&](const std::string& name) { found = found || SearchFile(name.c_str(), key, text); });
  return found;
}

}  // namespace

std::vector<std::string> ErrorFileNames() {
  std::vector<std::string> names;
  for (int i = 0; i < nErrorFiles && i < MAXERRORFILES; ++i)
    if (ErrorFiles[i] != nullptr)
      ForEachName(ErrorFiles[i], [&](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
      });
  return names;
}

void KeepErrorFiles(const char* more) {
  auto keep = [](const std::string& name) {
    if (Kept().count(name) == 0) Kept().emplace(name, ReadErrorFile(name.c_str()));
  };
  for (int i = 0; i < nErrorFiles && i < MAXERRORFILES; ++i)
    if (ErrorFiles[i] != nullptr) ForEachName(ErrorFiles[i], keep);
  if (more != nullptr) ForEachName(more, keep);
  gKeeping = true;
}

// ---- error files ----------------------------------------------------------------

int SetErrorFiles(const char* list) {
  CoreAssert(nErrorFiles < MAXERRORFILES - 1);
  // Past the assertion (no handler installed) the table still never overflows.
  if (nErrorFiles < MAXERRORFILES && list != nullptr) ErrorFiles[nErrorFiles++] = list;
  return nErrorFiles;
}

int etStringCompare(const char* a, const char* b, size_t n) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (size_t i = 0;; ++i) {
    if (n != 0 && i >= n) return 0;
    const int d = toupper(x[i]) - toupper(y[i]);
    if (d != 0) return d;
    if (x[i] == '\0') return 0;
  }
}

bool LookupError(int code, char* text) {
  LastCode = code;
  if (code != 0 && code == MsgCurrentCode) {
    if (text != LastMsg) memcpy(text, LastMsg, kPiece);
    text[kPiece - 1] = '\0';
    return false;
  }
  char key[16];
  snprintf(key, sizeof key, "%4.4X", static_cast<unsigned>(code));
  if (NativeCloseOne) NativeCloseOne();
  bool found = false;
  for (int i = nErrorFiles - 1; i >= 0 && !found; --i) {
    found = ErrorFiles[i] != nullptr && SearchEntry(ErrorFiles[i], key, text);
  }
  if (!found) {
    snprintf(text, kPiece, "Unknown error, code %s", key);
    return false;
  }
  // Cut trailing bytes below blank read as signed (line ends, controls, bytes 128-255).
  size_t n = strlen(text);
  while (n > 0 && static_cast<signed char>(text[n - 1]) < ' ') text[--n] = '\0';
  if (strchr(text, '%') == nullptr) return false;
  // A text from a file never decides what the arguments are read as: it is a format only
  // with the conversions of the shipped text of its code (the shipped text when they
  // differ), and plain text for a code the core does not ship.
  char shipped[kPiece];
  if (!ShippedText(key, shipped)) return false;
  const std::string wanted = Conversions(shipped);
  if (Conversions(text) == wanted) return wanted.find('?') == std::string::npos;
  memcpy(text, shipped, kPiece);
  return strchr(text, '%') != nullptr && wanted.find('?') == std::string::npos;
}

// ---- error state ----------------------------------------------------------------

namespace {

// The rules of recording `code` over the current error: true when it is to be recorded.
bool TakesOver(int code) {
  const int c = LastCode;
  if (c != 0 && code == 1) {
    if (c != 1) PendingInterrupt = true;
    return false;
  }
  if (c != 0 && c != 1) return false;  // the first error wins
  if (c == 1 && code != 1) PendingInterrupt = true;
  return true;
}

}  // namespace

int VSetError(int code, va_list args) {
  if (!TakesOver(code)) return 0;
  if (code == 1 && MsgCurrentCode != 1) {
    LastCode = 1;
    return 0;
  }
  FormatMessage(code, args);
  return 0;
}

int SetError(int code, ...) {
  va_list args;
  va_start(args, code);
  VSetError(code, args);
  va_end(args);
  return 0;
}

int SetErrorText(int code, const char* text) {
  if (!TakesOver(code)) return 0;
  LastCode = code;
  if (text != FullMsg) snprintf(FullMsg, sizeof FullMsg, "%s", text != nullptr ? text : "");
  CutToLastMsg();
  MsgCurrentCode = 0;
  return 0;
}

int ClearError(void) {
  LastCode = PendingInterrupt ? 1 : 0;
  PendingInterrupt = false;
  return LastCode;
}

int LastErrorCode(void) { return LastCode; }

const char* LastErrorMsg(void) {
  if (LastCode == 1) {
    char text[ERRMSGSIZE];
    const bool isFormat = LookupError(1, text);
    memcpy(LastMsg, text, sizeof LastMsg);
    snprintf(FullMsg, sizeof FullMsg, "%s", LastMsg);
    MsgCurrentCode = isFormat ? 0 : 1;
  }
  return LastMsg;
}

const char* LastErrorText(void) {
  LastErrorMsg();
  return FullMsg;
}

// ---- error traps ----------------------------------------------------------------

namespace core_detail {

int TrapPush(void) {
  if (TrapDepth >= MAXERRORTRAPS) BadEnd(ecTooManyTraps);
  return ++TrapDepth;
}

void TrapLeave(int depth) {
  if (TrapDepth != depth) BadEnd(ecTrapDepth);
  TrapDepth = depth - 1;
}

void TrapDrop(int depth) {
  if (TrapDepth >= depth) TrapDepth = depth - 1;
}

void TrapJumpOutermost(void) {
  TrapDepth = 0;
  throw ErrorTrapJump{1};
}

}  // namespace core_detail

void NextErrorTrap(void) {
  if (TrapDepth == 0) {
    if (LastCode == 0) BadEnd(ecNoTrapNoError);
    GrimReaper();
    exit(255);
  }
  const int target = TrapDepth--;
  throw core_detail::ErrorTrapJump{target};
}

void FollowErrorTrap(int code, ...) {
  if (LastCode != 1) {
    va_list args;
    va_start(args, code);
    FormatMessage(code, args);
    va_end(args);
  }
  NextErrorTrap();
}

void FollowCurrentError(int fallback) {
  if (LastCode != 0) NextErrorTrap();
  FollowErrorTrap(fallback);
}

void CheckError(void) {
  if (LastCode != 0) NextErrorTrap();
}

int RemoveErrorTrap(void) {
  if (TrapDepth == 0) BadEnd(ecNoTrapToRemove);
  return --TrapDepth;
}

int NErrorTraps(void) { return TrapDepth; }

void CheckErrorTraps(int n) {
  if (TrapDepth != n) BadEnd(ecTrapDepth);
}

// ---- fatal ends ----------------------------------------------------------------

void VBadEnd(int code, va_list args) {
  if (!Ending) {
    Ending = true;
    FormatMessage(code, args);
    GrimReaper();
  }
  PlatformQuickExit(-1);
}

void BadEnd(int code, ...) {
  va_list args;
  va_start(args, code);
  VBadEnd(code, args);
}

void VSBadEnd(const char* format, va_list args) {
  if (!Ending) {
    Ending = true;
    LastCode = ecLiteralEnd;
    vsnprintf(FullMsg, sizeof FullMsg, format, args);
    CutToLastMsg();
    MsgCurrentCode = 0;
    GrimReaper();
  }
  PlatformQuickExit(-1);
}

void SBadEnd(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VSBadEnd(format, args);
}
