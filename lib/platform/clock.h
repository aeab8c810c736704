// Monotonic clock and sleep of the Linux layer.
#pragma once

#include <cstdint>

// Milliseconds since an arbitrary start (CLOCK_MONOTONIC), as 64 bits: never wraps.
uint64_t PlatformTickMs64();

// The same as a 32-bit tick count, which wraps after about 49.7 days. Compare two
// readings only through their difference (see PlatformTickReached).
uint32_t PlatformTickMs();

// Wrap-safe deadline test for 32-bit tick values: true when `now` is at or after
// `deadline`, as long as the two are less than 2^31 apart.
inline bool PlatformTickReached(uint32_t now, uint32_t deadline) {
  return static_cast<int32_t>(now - deadline) >= 0;
}

// Sleeps at least `ms` milliseconds (a signal does not cut it short).
void PlatformSleepMs(uint32_t ms);
