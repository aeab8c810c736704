/*
 * Reads CLOCK_MONOTONIC in milliseconds; the 32-bit tick is the low half of the 64-bit one.
 */
#include "lib/platform/clock.h"

#include <cerrno>
#include <ctime>

uint64_t PlatformTickMs64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t PlatformTickMs() { return static_cast<uint32_t>(PlatformTickMs64()); }

void PlatformSleepMs(uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep writes the time still owed into left, so each retry sleeps only the rest.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
