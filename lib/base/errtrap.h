// The core's error state, error-message files, error traps and fatal ends.
//
// Error state: one process-wide code (0: none) with its message text. SetError keeps
// the first error; code 1 is a pending interruption (see SetError). ClearError clears it.
//
// Error files: one line per code, beginning with the code as four hexadecimal digits;
// the rest of the line is the message (a printf format when it holds '%'). Files are
// searched from the entry registered last to the first ("qbcore.err"), the names of one
// entry from left to right.
//
// Error traps: a trap is a scope. ErrorTrapFollowed(body) runs `body` under a new trap
// and returns false when it ran to its end, true when a failure inside followed the trap
// (FollowErrorTrap, NextErrorTrap, CheckError, or the default reaper of a fatal end);
// the caller then reads LastErrorCode / LastErrorMsg and clears the error. Following a
// trap throws one internal exception type, so destructors of the abandoned frames run.
// Never let it cross a C callback (libc, snacc): run such code under its own trap and
// catch at that edge. Traps nest to 32; with none installed, following one ends the
// process (exit status 255 when an error is set, BadEnd 0xFCF3 otherwise).
//
// Fatal ends: BadEnd / SBadEnd set the error, run the reaper hook once (GrimReaper) and
// leave at once with _exit(-1), without the run-time library's exit handlers (the
// process's socket files are removed first: PlatformQuickExit).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <vector>

// Codes raised by this layer.
inline constexpr int ecOutOfMemory = 0xFC02;
inline constexpr int ecTooManyTraps = 0xFCF0;
inline constexpr int ecNoTrapToRemove = 0xFCF1;
inline constexpr int ecTrapDepth = 0xFCF2;
inline constexpr int ecNoTrapNoError = 0xFCF3;
inline constexpr int ecLiteralEnd = 0xFCF4;

inline constexpr int MAXERRORFILES = 5;  // entries of the error-file table
inline constexpr int MAXERRORTRAPS = 32;  // deepest trap nesting
inline constexpr int ERRMSGSIZE = 132;    // message buffer (texts of up to 131 characters)

// The current error code (0: none); read it with LastErrorCode.
extern int LastCode;

// ---- error files ----------------------------------------------------------------
// Registers one more entry (a file name, or several separated by commas) and returns the
// new count. The text is kept by address, not copied. 3 may be added to the preset qbcore.err.
int SetErrorFiles(const char* list);
// Reads every error file named so far and those of `more` (names separated by commas,
// which a later SetErrorFiles will name; may be null) by the rule of the files the system
// trusts, and from now on answers look-ups of those names from what was read, in this
// process and the copies it makes, so that a process prepared ahead does not read them at
// each message. One that could not be read stays as absent as it was. Other names are
// read at each look-up, as before.
void KeepErrorFiles(const char* more);
// The names of the error files registered so far, each once, in the order registered.
std::vector<std::string> ErrorFileNames();
// Sets LastCode to `code` and writes its message text into `text` (at least 131 bytes).
// Returns true when the text holds a '%' (it is a format). Unknown codes give
// "Unknown error, code XXXX".
bool LookupError(int code, char* text);
// Compares n characters without regard to case; n = 0 compares all of `a` and its end.
int etStringCompare(const char* a, const char* b, size_t n);

// ---- error state ----------------------------------------------------------------
// Records an error (the first wins); the message is the code's text formatted with the
// arguments. Returns 0.
int SetError(int code, ...);
int VSetError(int code, va_list args);
// Records an error as SetError does, with `text` as its whole message: an error raised
// again after clean-up keeps the message it had (LastErrorText), not its code's bare text.
int SetErrorText(int code, const char* text);
// Clears the error; answers 1 (and the code becomes 1) when an interruption was pending.
int ClearError(void);
int LastErrorCode(void);
// The message of the current error (the text of code 1 for a pending interruption), cut
// to 131 characters.
const char* LastErrorMsg(void);
// The same message uncut (up to 2047 characters): what a fatal end reports.
const char* LastErrorText(void);

// ---- error traps ----------------------------------------------------------------
namespace core_detail {
// The one exception type of error traps; only ErrorTrapFollowed catches it.
struct ErrorTrapJump {
  int target;  // depth of the trap that takes it (1 = outermost)
};
int TrapPush(void);         // installs a trap and returns its depth
[[noreturn]] void TrapJumpOutermost(void);  // leaves every trap and continues at the outermost
void TrapLeave(int depth);  // the body of trap `depth` ended: remove it (BadEnd 0xFCF2 if unbalanced)
void TrapDrop(int depth);   // another exception leaves trap `depth`: remove it and all inside
}  // namespace core_detail

// Runs body() under a new error trap. Returns false when the body ran to its end, true
// when the trap was followed. A 33rd nested trap ends the process with BadEnd(0xFCF0).
template <class Body>
bool ErrorTrapFollowed(Body&& body) {
  const int depth = core_detail::TrapPush();
  try {
    body();
  } catch (const core_detail::ErrorTrapJump& jump) {
    if (jump.target == depth) return true;
    throw;  // a trap further out takes it
  } catch (...) {
    core_detail::TrapDrop(depth);
    throw;
  }
  core_detail::TrapLeave(depth);
  return false;
}

// Sets the error (replacing any, except a pending interruption) and follows the trap.
[[noreturn]] void FollowErrorTrap(int code, ...);
// Follows the innermost trap with the current error.
[[noreturn]] void NextErrorTrap(void);
// Raises the current error again, its message as it stands (its code alone would format
// the code's text anew without the arguments it had); with none set, FollowErrorTrap(fallback).
[[noreturn]] void FollowCurrentError(int fallback);
// NextErrorTrap when an error is set.
void CheckError(void);
// Removes the innermost trap and returns the new depth; BadEnd(0xFCF1) at depth 0.
// ErrorTrapFollowed removes its own trap: use this only to unwind traps deliberately.
int RemoveErrorTrap(void);
// The trap depth.
int NErrorTraps(void);
// Ends the process with BadEnd(0xFCF2) unless the depth is n.
void CheckErrorTraps(int n);

// ---- fatal ends ----------------------------------------------------------------
// Sets the code and its formatted message, runs the reaper once, then _exit(-1).
[[noreturn]] void BadEnd(int code, ...);
[[noreturn]] void VBadEnd(int code, va_list args);
// The same with a literal format: the code becomes 0xFCF4.
[[noreturn]] void SBadEnd(const char* format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void VSBadEnd(const char* format, va_list args);
