// Process-wide stopwatches in hundredths of a second (NativeClock). Stopwatches 0 to
// TimerCount - 1; number -1 in any call means all of them. Another number asserts.
#pragma once

#include <cstdint>

inline constexpr int TimerCount = 401;

// Stops stopwatch n and clears its total.
void TimerReset(int n);
// Starts stopwatch n at the present clock.
void TimerStart(int n);
// For a running stopwatch: adds the time since its start to its total, stops it, and
// returns the hundredths added (the sum over all of them for -1). Not running: 0.
int32_t TimerStop(int n);
// When CoreDebug is non-zero, writes "\nId = %3u Time =%8ld.%2.2ld" through NativeDebug
// for stopwatch n, or for every stopwatch with a non-zero total when n is -1.
void TimerReport(int n);
// The accumulated total of stopwatch n in hundredths (0 for a number out of range).
int32_t TimerTotal(int n);
