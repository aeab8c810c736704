// Fatal ends of the dictionary builder. Every failure of a run prints its message on standard
// output and ends the program with exit status -1; inside the library the message travels as a
// YubError so that tests can catch it and destructors run.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace yub {

class YubError : public std::runtime_error {
 public:
  explicit YubError(const std::string& message) : std::runtime_error(message) {}
};

// Command-line faults: the program prints its usage text and exits with -1.
class YubUsage : public std::runtime_error {
 public:
  explicit YubUsage(const std::string& note = "") : std::runtime_error(note) {}
};

// Formats like printf and throws a YubError with the text.
[[noreturn]] void YubFail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a fault of one file: the text (its line end moved to the end) is followed by
// the file's name, "... (file \"X.SFW\")".
[[noreturn]] void YubFailIn(const std::string& path, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Why the last write failed: errno's text, or a full disk for a write that stopped short
// without one (errno cleared before the write).
std::string YubWriteReason();

// Finishes what a run killed while putting its outputs in place left on these files (before
// they are read); fails the run when that cannot be done.
void YubFinishInterrupted(const std::vector<std::string>& files);

}  // namespace yub
