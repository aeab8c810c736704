// Passing an open descriptor to another process over an AF_UNIX socket (SCM_RIGHTS),
// with a small message beside it.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Sends `length` bytes of `data` and descriptor `fd` as one message on `sock` (no
// SIGPIPE). Returns 0, or the errno of the failure (EPIPE: the peer has closed its end).
int PlatformSendDescriptor(int sock, const void* data, size_t length, int fd);

// Waits for one message on `sock` and takes the descriptor it carries (close-on-exec in
// this process). Returns the number of bytes of the message (0: end of file, no
// descriptor), or -1 with errno: EMSGSIZE for a message longer than `length` or a cut
// control part, EBADMSG for a message without exactly one descriptor. On any result but a
// positive one *fd is -1 and nothing received stays open.
ssize_t PlatformReceiveDescriptor(int sock, void* data, size_t length, int* fd);
