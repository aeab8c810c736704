/*
 * Formats WORDSIFT's messages and sends them on. Fatal ones are thrown as SiftError together with
 * a place. Information and warnings go first to an optional observer and then to the streams,
 * unless quiet is set. ShowFatal prints a caught SiftError in the program's form.
 */
#include "tools/kuvzsift/siftmsg.h"

#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace sift {

// A function-local static, built on the first call and shared by every message function.
MessageState &Messages() {
  static MessageState state;
  return state;
}

namespace {

// Measures the text with a copy of the list, since vsnprintf consumes it, then formats into a
// string of that length. The +1 lets the terminating NUL land in the string's own end slot. A
// format error (negative n) gives empty text.
std::string Format(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
  return s;
}

// A message ends its line unless it brings its own line end or is a progress line ("\r...").
void Emit(std::FILE *f, const std::string &text) {
  std::fputs(text.c_str(), f);
  if (!text.empty() && text.back() != '\n' && text.front() != '\r') std::fputc('\n', f);
  std::fflush(f);
}

void ToErrorAndTerminal(const std::string &text) {
  if (Messages().quiet) return;
  Emit(stderr, text);
  if (isatty(STDOUT_FILENO)) Emit(stdout, text);
}

}  // namespace

void Fatal(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  // The place comes from the innermost live WhereScope, if there is one, at the moment of the
  // throw.
  std::string where = Messages().where ? Messages().where() : std::string();
  throw SiftError(std::move(text), std::move(where));
}

void FatalAt(const std::string &where, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  throw SiftError(std::move(text), where);
}

void FatalWrite(const std::string &name) {
  FatalAt("file " + name + ": " + std::strerror(errno), "Problem writing to file");
}

void Info(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  if (Messages().observer) Messages().observer(text);
  ToErrorAndTerminal(text);
}

void Warning(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  // Warnings are counted even when quiet, so the report's total stays right.
  ++Messages().warnings;
  if (Messages().observer) Messages().observer(text);
  if (!Messages().quiet) Emit(stderr, text);
}

void Print(const char *fmt, ...) {
  if (Messages().quiet) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(stdout, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
}

void ShowFatal(const SiftError &e) {
  std::string text = e.what();
  // A fatal message always says something, whatever its maker gave.
  if (text.find_first_not_of("\n ") == std::string::npos) text = "Fatal error: the run cannot go on";
  if (!e.where().empty()) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    text += "\n  (" + e.where() + ")";
  }
  ToErrorAndTerminal(text);
}

}  // namespace sift
