#include "lib/platform/spinword.h"

#include <unistd.h>

#include <atomic>

#include "lib/platform/process.h"

bool PlatformSpinTry(uint32_t* word) {
  std::atomic_ref<uint32_t> w(*word);
  const uint32_t me = static_cast<uint32_t>(getpid());
  uint32_t seen = 0;
  if (w.compare_exchange_strong(seen, me, std::memory_order_acquire)) return true;
  if (seen != 0 && !PlatformPidAlive(static_cast<int32_t>(seen))) {
    return w.compare_exchange_strong(seen, me, std::memory_order_acquire);
  }
  return false;
}

void PlatformSpinRelease(uint32_t* word) {
  std::atomic_ref<uint32_t>(*word).store(0, std::memory_order_release);
}

uint32_t PlatformSpinHolder(const uint32_t* word) {
  return std::atomic_ref<uint32_t>(*const_cast<uint32_t*>(word)).load(std::memory_order_acquire);
}
