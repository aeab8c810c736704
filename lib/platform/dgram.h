// Datagram sockets in the abstract AF_UNIX namespace: the carrier of process events and
// of IPC queues. A bound name vanishes with the last descriptor of its socket, that is
// with the process that bound it, even after a crash.
//
// Every bound socket receives its senders' credentials (SO_PASSCRED); a datagram whose
// sender runs under another user id is taken off the queue and reported, never handed on.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Binds a new non-blocking, close-on-exec datagram socket to the abstract `name`.
// Returns 0 and the descriptor in `*fd`, or the errno (EADDRINUSE: the name is taken).
int PlatformDgramBind(const char* name, int* fd);

// True when a socket is bound to `name` now.
bool PlatformDgramBound(const char* name);

// Sends one datagram to the socket bound to `name`. While the receiver's queue is full
// it waits up to `timeout_ms` (0: not at all, -1: without limit). Returns 0 or the errno:
// ECONNREFUSED when no socket is bound to the name, EAGAIN when the queue stayed full,
// EMSGSIZE when the datagram is larger than a socket takes.
int PlatformDgramSend(const char* name, const void* data, size_t length, int timeout_ms);

enum class PlatformDgram {
  kNone,     // nothing queued
  kData,     // a datagram of `*length` bytes was copied into the buffer
  kForeign,  // a datagram of another user id (in `*sender_uid`) was dropped
  kTooLong,  // a datagram of `*length` bytes, more than `capacity`, was dropped
  kFailed,   // the receive failed (errno)
};

// Takes the next datagram of `fd` without waiting.
PlatformDgram PlatformDgramReceive(int fd, void* buffer, size_t capacity, size_t* length,
                                   uid_t* sender_uid);
