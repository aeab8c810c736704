// WORDSIFT's messages. A fatal message ends the run with exit status 1: it is thrown as a
// SiftError and shown by the program's top level, so every phase can be run and tested in
// process. Information goes to the error stream and, when standard output is a terminal, to
// standard output too; warnings go to the error stream only and are counted for the report.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace sift {

class SiftError : public std::exception {
 public:
  SiftError(std::string text, std::string where) : text_(std::move(text)), where_(std::move(where)) {}
  const char *what() const noexcept override { return text_.c_str(); }
  // Where the fault lies ("line 12 of x.dbd"), or empty.
  const std::string &where() const { return where_; }

 private:
  std::string text_;
  std::string where_;
};

struct MessageState {
  int warnings = 0;
  bool quiet = false;                  // print nothing (tests, fuzzing)
  std::function<std::string()> where;  // the place of the current fault, for fatal messages
  std::function<void(const std::string &)> observer;  // sees every information and warning text
};
MessageState &Messages();

// Sets the place of faults for the life of the scope.
class WhereScope {
 public:
  explicit WhereScope(std::function<std::string()> where) : saved_(std::move(Messages().where)) {
    Messages().where = std::move(where);
  }
  ~WhereScope() { Messages().where = std::move(saved_); }
  WhereScope(const WhereScope &) = delete;
  WhereScope &operator=(const WhereScope &) = delete;

 private:
  std::function<std::string()> saved_;
};

[[noreturn]] void Fatal(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// The same with the place given here.
[[noreturn]] void FatalAt(const std::string &where, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// "Problem writing to file" for `name`, with the system's reason (errno).
[[noreturn]] void FatalWrite(const std::string &name);
void Info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Warning(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A line on standard output (the few messages that the program prints there).
void Print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Shows a fatal message as the program does, with the place of the fault after it.
void ShowFatal(const SiftError &e);

}  // namespace sift
