// Stopwatches: totals, reports, numbers out of range.
#include "lib/base/timer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/base/native.h"
#include "tests/support/hooks.h"

namespace {

// The stopwatches read this millisecond value through the clock source; report gathers debug
// output.
uint64_t fakeMs = 0;
std::string report;

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeMs = 1000;
    NativeSetClockSource([] { return fakeMs; });
    NativeSetDebugHandler([](const char* f, va_list a) {
      char b[128];
      const int n = vsnprintf(b, sizeof b, f, a);
      report += b;
      return n;
    });
    report.clear();
    // Clears every stopwatch; CoreDebug = 1 lets TimerReport print.
    TimerReset(-1);
    CoreDebug = 1;
  }
  void TearDown() override {
    CoreDebug = 0;
    NativeSetDebugHandler(nullptr);
    NativeSetClockSource(nullptr);
  }
};

TEST_F(TimerTest, TotalsAccumulateAndReport) {
  TimerStart(3);
  fakeMs += 1500;
  // 1500 ms is 150 hundredths.
  EXPECT_EQ(TimerStop(3), 150);
  EXPECT_EQ(TimerStop(3), 0);  // not running: left alone
  TimerStart(3);
  fakeMs += 500;
  TimerStop(3);
  // 150 + 50 = 200 hundredths, reported as 2.00.
  EXPECT_EQ(TimerTotal(3), 200);
  TimerReport(3);
  EXPECT_EQ(report, "\nId =   3 Time =       2.00");

  EXPECT_EQ(TimerStop(7), 0);  // never started
  EXPECT_EQ(TimerTotal(7), 0);
  TimerStart(400);
  fakeMs += 123456;
  TimerStart(0);
  fakeMs += 10;
  // Stop(-1) stops every running one and sums: 400 ran 123466 ms (12346 hundredths), 0 ran 10 ms
  // (1).
  EXPECT_EQ(TimerStop(-1), 12346 + 1);
  report.clear();
  TimerReport(-1);  // only stopwatches with a total
  EXPECT_EQ(report, "\nId =   0 Time =       0.01\nId =   3 Time =       2.00\nId = 400 Time =     123.46");
  TimerReset(3);
  EXPECT_EQ(TimerTotal(3), 0);
  TimerStart(-1);
  fakeMs += 20;
  // Every stopwatch ran 20 ms, 2 hundredths each.
  EXPECT_EQ(TimerStop(-1), 2 * TimerCount);
}

TEST_F(TimerTest, TotalsSurviveTheClockWrap) {
  // Hundredths wrap at 2^32 * 10 ms; 5000 ms later the stop still gives 500.
  fakeMs = (uint64_t{1} << 32) * 10 - 300;  // 3 seconds before hundredths wrap
  TimerStart(1);
  fakeMs += 5000;
  EXPECT_EQ(TimerStop(1), 500);
}

TEST_F(TimerTest, NothingIsReportedWithoutDebugLevel) {
  TimerStart(2);
  fakeMs += 100;
  TimerStop(2);
  CoreDebug = 0;
  TimerReport(-1);
  TimerReport(2);
  EXPECT_EQ(report, "");
}

TEST_F(TimerTest, NumbersOutOfRangeAssert) {
  {
    kuvztest::AssertRecorder asserts;
    TimerStart(401);
    TimerReset(-2);
    EXPECT_EQ(TimerStop(1000), 0);
    TimerReport(401);
    // 400 is accepted above and 401 refused, so start, reset -2, stop 1000 and report 401 each
    // assert once.
    EXPECT_EQ(asserts.seen().size(), 4u);
    EXPECT_EQ(report, "");
  }
  // Outside the recorder the default handler ends the process.
  EXPECT_DEATH(TimerStart(TimerCount), "Assertion failed: n >= -1 && n < TimerCount");
}

}  // namespace
