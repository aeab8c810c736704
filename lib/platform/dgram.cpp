#include "lib/platform/dgram.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "lib/platform/clock.h"

namespace {

// The abstract address of `name`: a NUL, then the name's bytes (no terminator).
socklen_t AbstractAddress(const char* name, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  size_t n = std::strlen(name);
  if (n > sizeof a->sun_path - 1) n = sizeof a->sun_path - 1;
  std::memcpy(a->sun_path + 1, name, n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

// A datagram socket connected to `name`, or -1 with errno set.
int ConnectTo(const char* name) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_un a;
  socklen_t len = AbstractAddress(name, &a);
  int rc;
  do {
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

}  // namespace

int PlatformDgramBind(const char* name, int* fd) {
  *fd = -1;
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  sockaddr_un a;
  socklen_t len = AbstractAddress(name, &a);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  *fd = s;
  return 0;
}

bool PlatformDgramBound(const char* name) {
  int s = ConnectTo(name);
  if (s < 0) return false;
  close(s);
  return true;
}

int PlatformDgramSend(const char* name, const void* data, size_t length, int timeout_ms) {
  int s = ConnectTo(name);
  if (s < 0) return errno == ENOENT ? ECONNREFUSED : errno;
  const uint32_t start = PlatformTickMs();
  int result = 0;
  for (;;) {
    if (send(s, data, length, MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || timeout_ms == 0) {
      result = errno;
      break;
    }
    int wait = -1;
    if (timeout_ms > 0) {
      const uint32_t spent = PlatformTickMs() - start;
      if (spent >= static_cast<uint32_t>(timeout_ms)) {
        result = EAGAIN;
        break;
      }
      wait = timeout_ms - static_cast<int>(spent);
    }
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) {
      result = errno;
      break;
    }
  }
  close(s);
  return result;
}

PlatformDgram PlatformDgramReceive(int fd, void* buffer, size_t capacity, size_t* length,
                                   uid_t* sender_uid) {
  *length = 0;
  iovec io{buffer, capacity};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_TRUNC: the result is the datagram's full length even when it was cut.
    n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN ? PlatformDgram::kNone : PlatformDgram::kFailed;
  *length = static_cast<size_t>(n);
  // Without credentials the sender is unknown, which counts as foreign.
  uid_t uid = static_cast<uid_t>(-1);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cr;
      std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
      uid = cr.uid;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Nobody sends us descriptors; close any that came along.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        close(passed);
      }
    }
  }
  if (sender_uid != nullptr) *sender_uid = uid;
  if (uid != geteuid()) return PlatformDgram::kForeign;
  if (static_cast<size_t>(n) > capacity || (m.msg_flags & MSG_TRUNC) != 0) {
    return PlatformDgram::kTooLong;
  }
  return PlatformDgram::kData;
}
