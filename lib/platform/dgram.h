// Datagram sockets, the carrier of process events and of IPC queues, bound as socket files
// in the user's private directory (mode 0700, owned by us, checked before the first bind;
// see PlatformDgramDirectory). A socket file does not vanish with its process: a process
// removes the files it bound when it ends (PlatformDgramUnbindOwn), and whoever reaps a
// process that could not removes what it left (PlatformDgramRemoveUnbound,
// PlatformDgramSweep). A file that nothing is bound to any more is also taken over by the
// next bind of its name, and swept when a process first uses the directory.
//
// Every bound socket receives its senders' credentials (SO_PASSCRED); a datagram whose
// sender runs under another user id is taken off the queue and reported, never handed on.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "lib/platform/users.h"

// Binds a new non-blocking, close-on-exec datagram socket to `name`.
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

// The private socket directory ($KUVZ_RUN_DIR, else $XDG_RUNTIME_DIR/kuvz, else /run/kuvz
// when ours, else /tmp/kuvz-<euid>, or when another user made that one first, the first
// /tmp/kuvz-<euid>.XXXXXX of ours), made when missing; null when it is unusable (not a
// directory, another owner, a mode other than 0700, too long), with the reason in `*why`.
const char* PlatformDgramDirectory(const char** why);

// Removes the socket file of `name` when this process bound it; the caller closes its
// socket next.
void PlatformDgramUnbind(const char* name);
// Removes the files of every socket this process bound and has not unbound. For the end
// of the process: its sockets stay open, but nobody reaches them any more.
void PlatformDgramUnbindOwn(void);

// Removes the socket file of `name` when nothing is bound to it any more: its process
// ended without removing it.
void PlatformDgramRemoveUnbound(const char* name);
// The same for every socket file of the directory whose name begins with `prefix`.
void PlatformDgramSweep(const char* prefix);
