/*
 * Spin words are taken by swapping 0, or a pid that PlatformPidAlive reports dead, for this
 * process's pid, and freed by storing 0; PlatformSpinPause spaces out the retries.
 */
#include "lib/platform/spinword.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "lib/platform/clock.h"
#include "lib/platform/process.h"

namespace {
constexpr uint32_t kYields = 8;  // attempts that only give the processor up
}  // namespace

bool PlatformSpinTry(uint32_t* word) {
  std::atomic_ref<uint32_t> w(*word);
  const uint32_t me = static_cast<uint32_t>(getpid());
  uint32_t seen = 0;
  if (w.compare_exchange_strong(seen, me, std::memory_order_acquire)) return true;
  // Expecting the dead pid just seen, only one of several processes taking over the same dead
  // holder wins the exchange.
  if (seen != 0 && !PlatformPidAlive(static_cast<int32_t>(seen))) {
    return w.compare_exchange_strong(seen, me, std::memory_order_acquire);
  }
  return false;
}

void PlatformSpinRelease(uint32_t* word) {
  std::atomic_ref<uint32_t>(*word).store(0, std::memory_order_release);
}

void PlatformSpinPause(uint32_t n, uint32_t longestMs) {
  if (n <= kYields) {
    sched_yield();
    return;
  }
  const uint32_t doublings = n - kYields - 1;
  // Attempt 9 sleeps 1 ms and attempt 12 sleeps 8 ms, never more than longestMs; large doubling
  // counts go straight to the cap, keeping the shift in range.
  const uint32_t ms = doublings >= 31 ? longestMs : std::min(longestMs, uint32_t{1} << doublings);
  PlatformSleepMs(std::max<uint32_t>(ms, 1));
}

uint32_t PlatformSpinHolder(const uint32_t* word) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(word)).load(std::memory_order_acquire);
}
