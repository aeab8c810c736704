// Native services and hooks: assertions, debug output, clock, sleep, idle and reaper.
#include "lib/base/native.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "lib/base/errtrap.h"
#include "lib/base/mm.h"
#include "lib/platform/clock.h"

int CoreDebug = 0;

namespace {
// Starts as the default handler, which ends the process through SBadEnd; setting null makes
// NativeAssert do nothing.
NativeAssertHandler AssertHandler = NativeDefaultAssertHandler;
NativeDebugHandler DebugHandler = nullptr;
NativeIdleHandler IdleHandler = nullptr;
NativeLogHandler LogHandler = nullptr;
NativeConfigHandler ConfigHandler = nullptr;
// GrimReaper calls whatever is set here; null makes it a no-op.
NativeReaperHandler ReaperHandler = NativeDefaultReaper;
// Milliseconds NativeSleep pauses between clock reads; 0 makes it poll the clock without pausing.
uint32_t SleepStep = 0;
// Set on the first reaper pass, so a later call skips the message and the trap jump and goes
// straight to shutdown.
bool ReaperRan = false;
NativeMsSource MsSource = PlatformTickMs64;
}  // namespace

// ---- assertions ----------------------------------------------------------------

void NativeAssert(const char* expression, const char* path, int line) {
  if (AssertHandler != nullptr) AssertHandler(expression, path, line);
}

// Answers the handler just installed, not the previous one.
NativeAssertHandler NativeSetAssertHandler(NativeAssertHandler handler) {
  AssertHandler = handler;
  return handler;
}

void NativeDefaultAssertHandler(const char* expression, const char* path, int line) {
  if (expression != nullptr) SBadEnd("Assertion failed: %s, file %s, line %d", expression, path, line);
  // This message, without expression text, is used when the expression is null.
  SBadEnd("Assertion failed: file %s, line %d", path, line);
}

// ---- debug output ----------------------------------------------------------------

int NativeVDebug(const char* format, va_list args) {
  // Without a handler, debug output is dropped and 0 is answered.
  return DebugHandler != nullptr ? DebugHandler(format, args) : 0;
}

int NativeDebug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int r = NativeVDebug(format, args);
  va_end(args);
  return r;
}

NativeDebugHandler NativeSetDebugHandler(NativeDebugHandler handler) {
  DebugHandler = handler;
  return handler;
}

// ---- clock and sleep ----------------------------------------------------------------

uint32_t NativeClock(uint32_t* remainderMs) {
  // The clock counts hundredths. For example, 12,345 ms answers 1,234 with a remainder of 5.
  const uint64_t ms = MsSource();
  if (remainderMs != nullptr) *remainderMs = static_cast<uint32_t>(ms % 10);
  return static_cast<uint32_t>(ms / 10);
}

void NativeSetClockSource(NativeMsSource source) {
  MsSource = source != nullptr ? source : PlatformTickMs64;
}

void NativeSetSleep(uint32_t milliseconds) { SleepStep = milliseconds; }

int32_t NativeSleep(uint32_t hundredths) {
  // Deadlines compare through a signed difference: keep the wait inside its range.
  if (hundredths > 0x7FFFFFFFu) hundredths = 0x7FFFFFFFu;
  // The target wraps modulo 2^32. For example, a clock of 500 and a wait of 100 gives 600, and
  // waking at 603 answers 3. An error code ends the wait early with a negative answer, the time
  // still left.
  const uint32_t target = NativeClock() + hundredths;
  for (;;) {
    const uint32_t now = NativeClock();
    if (NativeClockReached(now, target) || LastErrorCode() != 0) {
      return static_cast<int32_t>(now - target);
    }
    if (SleepStep != 0) PlatformSleepMs(SleepStep);
  }
}

// ---- hooks ----------------------------------------------------------------

void NativeSetIdleHandler(NativeIdleHandler handler) { IdleHandler = handler; }

int NativeIdle(void) { return IdleHandler != nullptr ? IdleHandler() : 0; }

void NativeSetReaperHandler(NativeReaperHandler handler) { ReaperHandler = handler; }

void NativeSetLogHandler(NativeLogHandler handler) { LogHandler = handler; }

void NativeSetConfigHandler(NativeConfigHandler handler) { ConfigHandler = handler; }

void NativeLog(const char* format, ...) {
  if (LogHandler == nullptr) return;
  // vsnprintf truncates longer messages to 1,023 characters plus the terminator.
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  LogHandler(text);
}

const char* NativeConfigItem(const char* name) {
  // Answers null when no configuration handler is set.
  return ConfigHandler != nullptr ? ConfigHandler(name) : nullptr;
}

void GrimReaper(void) {
  if (ReaperHandler != nullptr) ReaperHandler();
}

void NativeDefaultReaper(void) {
  if (!ReaperRan) {
    ReaperRan = true;
    fprintf(stderr, "%s\n", LastErrorText());
    fflush(stderr);
    // With error traps active, control leaves through the outermost trap instead of exiting here.
    if (NErrorTraps() > 0) core_detail::TrapJumpOutermost();
  }
  mmTerminate();
  Mortality();
  // The exit status is the code's low byte; a code whose low byte is 0 must not look
  // like success.
  const int status = LastErrorCode() & 0xFF;
  // For example, code 0xFC02 exits with 2, and code 0x1F00 has low byte 0, so it exits with 255.
  exit(status != 0 ? status : 255);
}

void Nativity(void) {}
void Mortality(void) {}

void FastBuffInitialize(void) {}
void FastBuffTerminate(void) {}
