// Events inside one process (alarms of the IPC wait set, hand-shakes between threads):
// auto-reset, unsignalled at creation. An event is an eventfd descriptor, so it can sit
// in a poll set beside sockets. Waits with a time-out in milliseconds (-1: no limit).
#pragma once

#include <poll.h>

// A new event, or -1 with errno set.
int PlatformEventCreate(void);
void PlatformEventClose(int event);
// Signals the event (a signalled event stays signalled once).
bool PlatformEventSet(int event);
// Consumes the signal without waiting: true when the event was signalled.
bool PlatformEventTake(int event);
// Waits until the event is signalled and consumes it: true, or false on time-out.
bool PlatformEventWait(int event, int timeout_ms);

// poll() over `count` descriptors for up to `timeout_ms` (-1: no limit, 0: just look),
// with interrupted waits resumed for the time left. Returns the number of descriptors
// ready (0 on time-out), or -1 with errno set.
int PlatformPoll(pollfd* fds, int count, int timeout_ms);
