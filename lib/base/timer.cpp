// Process-wide stopwatches in hundredths of a second.
#include "lib/base/timer.h"

#include "lib/base/native.h"

namespace {

// One stopwatch: start is the NativeClock reading at its last start, and total holds the
// hundredths added by its stops.
struct Stopwatch {
  bool running;
  uint32_t start;
  int32_t total;
};

Stopwatch Watches[TimerCount];

// True for 0 .. TimerCount - 1 and -1; any other number asserts.
bool ValidNumber(int n) {
  const bool ok = n >= -1 && n < TimerCount;
  CoreAssertText(ok, "n >= -1 && n < TimerCount");
  return ok;
}

int32_t StopOne(Stopwatch& w, uint32_t now) {
  if (!w.running) return 0;
  const int32_t added = static_cast<int32_t>(now - w.start);
  w.total += added;
  w.running = false;
  return added;
}

void ReportOne(int n) {
  const int32_t t = Watches[n].total;
  // Whole seconds, then hundredths padded to two digits: a total of 1234 prints as 12.34.
  NativeDebug("\nId = %3u Time =%8ld.%2.2ld", static_cast<unsigned>(n), static_cast<long>(t / 100),
              static_cast<long>(t % 100));
}

}  // namespace

void TimerReset(int n) {
  if (!ValidNumber(n)) return;
  // For -1 the range covers every stopwatch, otherwise only n.
  const int first = n < 0 ? 0 : n, last = n < 0 ? TimerCount - 1 : n;
  for (int i = first; i <= last; ++i) Watches[i] = Stopwatch{false, 0, 0};
}

void TimerStart(int n) {
  if (!ValidNumber(n)) return;
  const uint32_t now = NativeClock();
  const int first = n < 0 ? 0 : n, last = n < 0 ? TimerCount - 1 : n;
  for (int i = first; i <= last; ++i) {
    // Starting a running stopwatch only moves its start, so the time since the earlier start is
    // never added.
    Watches[i].running = true;
    Watches[i].start = now;
  }
}

int32_t TimerStop(int n) {
  if (!ValidNumber(n)) return 0;
  const uint32_t now = NativeClock();
  if (n >= 0) return StopOne(Watches[n], now);
  int32_t sum = 0;
  // All stopwatches share one clock reading, and those not running add 0.
  for (Stopwatch& w : Watches) sum += StopOne(w, now);
  return sum;
}

void TimerReport(int n) {
  if (!ValidNumber(n) || CoreDebug == 0) return;
  if (n >= 0) {
    ReportOne(n);
    return;
  }
  for (int i = 0; i < TimerCount; ++i) {
    if (Watches[i].total != 0) ReportOne(i);
  }
}

// Unlike the other calls this checks the range without asserting, so -1 answers 0.
int32_t TimerTotal(int n) { return n >= 0 && n < TimerCount ? Watches[n].total : 0; }
