/*
 * Sends one descriptor beside a message as SCM_RIGHTS data. On receipt it leaves room for several
 * descriptors, keeps the first and closes the rest, then checks that the message arrived whole
 * with exactly one descriptor.
 */
#include "lib/platform/fdpass.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
// Room for a few descriptors: a peer that sends more than one has them all closed.
constexpr size_t kControlFds = 4;
}  // namespace

int PlatformSendDescriptor(int sock, const void* data, size_t length, int fd) {
  iovec iov{const_cast<void*>(data), length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  for (;;) {
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL);
    // A send that took fewer than `length` bytes counts as a failure, reported as EMSGSIZE.
    if (n >= 0) return static_cast<size_t>(n) == length ? 0 : EMSGSIZE;
    if (errno != EINTR) return errno;
  }
}

ssize_t PlatformReceiveDescriptor(int sock, void* data, size_t length, int* fd) {
  *fd = -1;
  iovec iov{data, length};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kControlFds)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return -1;
  int got = -1, count = 0;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The number of descriptors comes from the header's payload length: two ints in one header
    // give (CMSG_LEN(8) - CMSG_LEN(0)) / 4 = 2.
    const size_t fds = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < fds; ++i) {
      int one;
      std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof one);
      if (count++ == 0) got = one;
      else close(one);
    }
  }
  int error = 0;
  // These checks run only after every descriptor has been collected, so the one kept is closed
  // below on any error: two descriptors with a 5-byte message give count 2 and EBADMSG, and both
  // end closed.
  if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) error = EMSGSIZE;
  else if (n > 0 && count != 1) error = EBADMSG;
  else if (n == 0 && count != 0) error = EBADMSG;
  if (error != 0) {
    if (got >= 0) close(got);
    errno = error;
    return -1;
  }
  *fd = got;
  return n;
}
