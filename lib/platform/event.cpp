/*
 * Wraps an eventfd counter as an auto-reset event: Set adds one, Take reads and so zeroes the
 * counter, and Wait alternates Take with a poll for readability until the time-out runs out.
 * PlatformPoll restarts poll after EINTR, shortening the time-out by the time already spent.
 */
#include "lib/platform/event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "lib/platform/clock.h"

int PlatformEventCreate(void) { return eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void PlatformEventClose(int event) {
  if (event >= 0) close(event);
}

bool PlatformEventSet(int event) {
  const uint64_t one = 1;
  for (;;) {
    if (write(event, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
    if (errno == EINTR) continue;
    return errno == EAGAIN;  // the counter is full: it is signalled already
  }
}

bool PlatformEventTake(int event) {
  uint64_t value;
  for (;;) {
    // Reading an eventfd returns its counter and resets it to zero, so several Sets are consumed
    // by one Take.
    if (read(event, &value, sizeof value) == static_cast<ssize_t>(sizeof value)) return true;
    if (errno != EINTR) return false;
  }
}

bool PlatformEventWait(int event, int timeout_ms) {
  const uint32_t start = PlatformTickMs();
  for (;;) {
    if (PlatformEventTake(event)) return true;
    int left = -1;
    if (timeout_ms >= 0) {
      // Unsigned subtraction gives the right span even when the tick counter wraps between the two
      // readings.
      const uint32_t spent = PlatformTickMs() - start;
      if (spent >= static_cast<uint32_t>(timeout_ms)) return false;
      left = timeout_ms - static_cast<int>(spent);
    }
    pollfd p{event, POLLIN, 0};
    if (PlatformPoll(&p, 1, left) < 0) return false;
  }
}

int PlatformPoll(pollfd* fds, int count, int timeout_ms) {
  const uint32_t start = PlatformTickMs();
  int left = timeout_ms;
  for (;;) {
    const int n = poll(fds, static_cast<nfds_t>(count), left);
    if (n >= 0 || errno != EINTR) return n;
    if (timeout_ms > 0) {
      const uint32_t spent = PlatformTickMs() - start;
      if (spent >= static_cast<uint32_t>(timeout_ms)) return 0;
      left = timeout_ms - static_cast<int>(spent);
    }
  }
}
