// Native services: clock and sleep arithmetic (with a stand-in clock), hooks, assertions.
#include "lib/base/native.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/base/errtrap.h"
#include "lib/platform/clock.h"

namespace {

// A stand-in millisecond clock that moves on by `step` at every reading.
struct FakeClock {
  static uint64_t now, step;
  static int readings;
  static uint64_t Read() {
    ++readings;
    const uint64_t t = now;
    now += step;
    return t;
  }
  FakeClock(uint64_t start, uint64_t stepMs) {
    now = start;
    step = stepMs;
    readings = 0;
    NativeSetClockSource(Read);
  }
  ~FakeClock() { NativeSetClockSource(nullptr); }
};
uint64_t FakeClock::now = 0, FakeClock::step = 0;
int FakeClock::readings = 0;

TEST(NativeTest, ClockInHundredths) {
  FakeClock clock(123456789, 0);
  uint32_t ms = 99;
  EXPECT_EQ(NativeClock(&ms), 12345678u);
  EXPECT_EQ(ms, 9u);
  EXPECT_EQ(NativeClock(), 12345678u);
  // Past 2^32 hundredths the value wraps cleanly.
  FakeClock late((uint64_t{1} << 32) * 10 + 70, 0);
  EXPECT_EQ(NativeClock(), 7u);
  EXPECT_TRUE(NativeClockReached(7u, 0xFFFFFFF0u));
  EXPECT_FALSE(NativeClockReached(0xFFFFFFF0u, 7u));
  EXPECT_TRUE(NativeClockReached(5u, 5u));
  // The real clock moves forward.
  NativeSetClockSource(nullptr);
  const uint32_t a = NativeClock();
  EXPECT_TRUE(NativeClockReached(NativeClock(), a));
  EXPECT_TRUE(PlatformTickReached(PlatformTickMs(), PlatformTickMs() - 1));
}

TEST(NativeTest, SleepReturnsTheOvershootAlsoAcrossTheWrap) {
  struct Case {
    const char* what;
    uint64_t startMs, stepMs;
    uint32_t hundredths;
    int32_t overshoot;
  };
  const uint64_t wrapMs = (uint64_t{1} << 32) * 10;  // where hundredths wrap to 0
  const Case cases[] = {
      {"exact steps", 5000, 10, 50, 0},
      {"coarse steps", 5000, 70, 50, 6},
      {"zero wait", 5000, 10, 0, 1},  // the clock is read once more after the start
      {"across the wrap", wrapMs - 200, 10, 50, 0},
      {"across the wrap, coarse", wrapMs - 200, 70, 50, 6},
      {"tick count wrap", (uint64_t{1} << 32) - 300, 10, 50, 0},
  };
  NativeSetSleep(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeClock clock(c.startMs, c.stepMs);
    EXPECT_EQ(NativeSleep(c.hundredths), c.overshoot);
  }
}

TEST(NativeTest, SleepStopsWhenAnErrorIsSet) {
  ClearError();
  SetError(0x0101);
  FakeClock clock(1000, 10);
  EXPECT_LT(NativeSleep(1000000), 0);
  EXPECT_EQ(FakeClock::readings, 2);
  ClearError();
  // With a sleep step the real clock is polled until the target (no bound on the time).
  NativeSetClockSource(nullptr);
  NativeSetSleep(1);
  EXPECT_GE(NativeSleep(2), 0);
  NativeSetSleep(0);
}

int idleCalls = 0;
std::string debugText;

TEST(NativeTest, IdleAndDebugHooks) {
  EXPECT_EQ(NativeIdle(), 0);
  NativeSetIdleHandler([] { return ++idleCalls; });
  EXPECT_EQ(NativeIdle(), 1);
  EXPECT_EQ(NativeIdle(), 2);
  NativeSetIdleHandler(nullptr);
  EXPECT_EQ(NativeIdle(), 0);

  EXPECT_EQ(NativeDebug("nobody %d", 1), 0);
  NativeDebugHandler h = [](const char* f, va_list a) {
    char b[128];
    const int n = vsnprintf(b, sizeof b, f, a);
    debugText += b;
    return n;
  };
  EXPECT_EQ(NativeSetDebugHandler(h), h);
  EXPECT_EQ(NativeDebug("\nline %d of %s", 2, "x"), 12);
  EXPECT_EQ(debugText, "\nline 2 of x");
  NativeSetDebugHandler(nullptr);
  Nativity();
  Mortality();
  FastBuffInitialize();
  FastBuffTerminate();
}

TEST(NativeTest, AssertionTexts) {
  EXPECT_DEATH(CoreAssert(1 + 1 == 3), "^Assertion failed: 1 \\+ 1 == 3, file .*native_test.cpp, line [0-9]+\n$");
  EXPECT_DEATH(NativeAssert(nullptr, "some/file.cpp", 12), "^Assertion failed: file some/file.cpp, line 12\n$");
  EXPECT_DEATH(CoreNotOffered(), "Assertion failed: cFALSE, file ");
  // The default handler ends through SBadEnd: code 0xFCF4, whose low byte is the status
  // the default reaper gives; another reaper sees the message and the end is _exit(-1).
  EXPECT_EXIT(CoreAssert(false), testing::ExitedWithCode(0xF4), "Assertion failed");
  EXPECT_EXIT(
      {
        NativeSetReaperHandler([] { fprintf(stderr, "[%04X %s]", LastErrorCode(), LastErrorMsg()); });
        NativeAssert("x > 0", "f.cpp", 3);
      },
      testing::ExitedWithCode(255), "^\\[FCF4 Assertion failed: x > 0, file f.cpp, line 3\\]$");
  // Without a handler an assertion returns.
  EXPECT_EQ(NativeSetAssertHandler(nullptr), nullptr);
  CoreAssert(false);
  NativeAssert("ignored", __FILE__, __LINE__);
  NativeSetAssertHandler(NativeDefaultAssertHandler);
  CoreAssert(true);
}

}  // namespace
