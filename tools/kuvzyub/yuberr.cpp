/*
 * Formats printf-style messages and throws them as YubError, adding a file note for faults of one
 * file; each formatter sizes the text with a measuring vsnprintf pass before filling a buffer of
 * exactly that size.
 */
#include "tools/kuvzyub/yuberr.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/common/outputs.h"

namespace yub {

namespace {
std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // Measures on a copy because vsnprintf consumes the list, and the original is still needed for
  // the real write.
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::vector<char> text(static_cast<size_t>(n) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<size_t>(n));
}
}  // namespace

void YubFail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  throw YubError(text);
}

void YubFinishInterrupted(const std::vector<std::string>& files) {
  std::string why;
  if (!toolfiles::FinishInterruptedCommits(files, &why)) YubFail("Error: %s\n", why.c_str());
}

}  // namespace yub

namespace yub {

void YubFailIn(const std::string& path, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Line ends were stripped first, so "bad word\n" becomes "bad word (file \"X.SFW\")\n".
  throw YubError(text + " (file \"" + path + "\")\n");
}

std::string YubWriteReason() { return std::strerror(errno != 0 ? errno : ENOSPC); }

}  // namespace yub
