// Native services and hooks of the core: assertions, debug output, the clock in
// hundredths of a second, the polling sleep, and the idle and reaper hooks through
// which the program above the core takes part in its work.
//
// Assertions: CoreAssert(expr) calls NativeAssert with the expression text, the source
// path and the line. The default handler ends the process (SBadEnd "Assertion failed:
// %s, file %s, line %d"); with no handler installed NativeAssert returns, so code after
// an assertion must stay safe (return 0 / null) when the condition is false.
#pragma once

#include <cstdarg>
#include <cstdint>

inline constexpr int cFALSE = 0;
inline constexpr int cTRUE = 1;

// ---- assertions ----------------------------------------------------------------
typedef void (*NativeAssertHandler)(const char* expression, const char* path, int line);

// Calls the installed assertion handler; does nothing when none is installed.
void NativeAssert(const char* expression, const char* path, int line);
// Installs `handler` (null: none) and returns it.
NativeAssertHandler NativeSetAssertHandler(NativeAssertHandler handler);
// The handler installed at start: ends the process through SBadEnd.
void NativeDefaultAssertHandler(const char* expression, const char* path, int line);

// Asserts `expr`; the assertion text is the expression as written.
#define CoreAssert(expr) ((expr) ? (void)0 : NativeAssert(#expr, __FILE__, __LINE__))
// Asserts `expr` under a given assertion text (for texts that name another expression).
#define CoreAssertText(expr, text) ((expr) ? (void)0 : NativeAssert((text), __FILE__, __LINE__))
// The body of a method slot that an implementation does not offer: asserts "cFALSE".
#define CoreNotOffered() NativeAssert("cFALSE", __FILE__, __LINE__)

// ---- debug output ----------------------------------------------------------------
typedef int (*NativeDebugHandler)(const char* format, va_list args);

// Passes the format and arguments to the debug handler; 0 when none is installed.
int NativeDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
int NativeVDebug(const char* format, va_list args);
// Installs `handler` (null: none) and returns it.
NativeDebugHandler NativeSetDebugHandler(NativeDebugHandler handler);

// The core's debug level (configuration item CORE.DEBUG, set when a task starts the core).
extern int CoreDebug;

// ---- clock and sleep ----------------------------------------------------------------
// Hundredths of a second since the system started (CLOCK_MONOTONIC); the milliseconds
// left over go to `remainderMs` when it is given. The value wraps modulo 2^32: compare
// readings only with NativeClockReached or through their difference.
uint32_t NativeClock(uint32_t* remainderMs = nullptr);

// Wrap-safe deadline test on NativeClock values.
inline bool NativeClockReached(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) >= 0;
}

// Milliseconds slept between clock readings in NativeSleep (0: poll without sleeping).
void NativeSetSleep(uint32_t milliseconds);
// Waits until `hundredths` have passed or an error is set (LastErrorCode non-zero).
// Returns how far the clock went past the target in hundredths (negative when an error
// cut the wait short).
int32_t NativeSleep(uint32_t hundredths);

// ---- hooks ----------------------------------------------------------------
typedef int (*NativeIdleHandler)(void);
typedef void (*NativeReaperHandler)(void);

// Idle hook, called while the core waits on the network. None at start.
void NativeSetIdleHandler(NativeIdleHandler handler);
// The idle handler's result, or 0 without one.
int NativeIdle(void);

// Reaper hook, called when the core ends the process on a fatal error. The default
// reaper (NativeDefaultReaper) is installed at start. Null: none.
void NativeSetReaperHandler(NativeReaperHandler handler);
// Calls the reaper handler when one is set.
void GrimReaper(void);
// Default fatal exit: the first time it prints the last error message to standard error
// and, when error traps are installed, continues at the outermost one. Otherwise (or on a
// later call) it stops the memory manager and exits with the last error code as status
// (its low 8 bits, or 255 where those are 0, so that a failure never exits with 0).
void NativeDefaultReaper(void);

// Log and configuration hooks: the file layer below the IPC layer logs a line and looks a
// configuration item up through them. IPC_Init installs both; without them a log line is
// dropped and every item reads as absent.
typedef void (*NativeLogHandler)(const char* text);
typedef const char* (*NativeConfigHandler)(const char* name);
void NativeSetLogHandler(NativeLogHandler handler);
void NativeSetConfigHandler(NativeConfigHandler handler);
// Formats one log line and hands it to the log hook.
void NativeLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The configured value of `name`, or null.
const char* NativeConfigItem(const char* name);

// Critical-error mode: keeps and restores the platform's error mode (no-ops on Linux).
void Nativity(void);
void Mortality(void);

// Testing: replaces the millisecond source behind NativeClock (null: the platform's
// monotonic clock), so that clock arithmetic and its wrap can be tested without waiting.
typedef uint64_t (*NativeMsSource)(void);
void NativeSetClockSource(NativeMsSource source);

// Exported for callers of the stream buffer; they do nothing.
void FastBuffInitialize(void);
void FastBuffTerminate(void);
