/*
 * Reads a whole file into a TrustedText, either through the descriptor that PlatformSafeRead
 * checked for a user, or by opening the path directly and requiring a regular file. Both ways end
 * in ReadWhole, which refuses a file whose size at open, or whose bytes as read, pass the limit,
 * and marks the text read only on reaching end of file.
 */
#include "lib/platform/trustread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/safepath.h"

namespace {

// Reads the rest of `fd` into `r` (status read), unless it holds more than `limit` bytes.
void ReadWhole(int fd, unsigned long long size, size_t limit, TrustedText* r) {
  // The size from stat refuses an oversized file before any read; the loop checks again because
  // the file can grow while it is read.
  if (size > limit) {
    r->why = "longer than " + std::to_string(limit) + " bytes";
    return;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r->error = errno;
      r->why = std::strerror(r->error);
      r->text.clear();
      return;
    }
    if (n == 0) break;
    r->text.append(buf, static_cast<size_t>(n));
    if (r->text.size() > limit) {
      r->text.clear();
      r->why = "longer than " + std::to_string(limit) + " bytes";
      return;
    }
  }
  r->status = TrustedText::read;
}

}  // namespace

TrustedText PlatformReadTrusted(const std::string& path, uid_t user, size_t limit) {
  TrustedText r;
  // What the rule checked is what is read: the descriptor of its walk.
  SafeReadOptions options;
  options.user = user;
  SafePath p = PlatformSafeRead(path, options);
  if (!p.ok()) {
    // A missing file becomes missing with ENOENT, a system fault becomes failed, and any other
    // fault of the rule becomes refused.
    PlatformSafeClose(p);
    r.status = p.fault == OwnFileFault::missing ? TrustedText::missing
               : p.fault == OwnFileFault::system ? TrustedText::failed
                                                 : TrustedText::refused;
    r.error = p.fault == OwnFileFault::missing ? ENOENT : p.error;
    r.why = p.why;
    r.owner = p.owner;
    return r;
  }
  ReadWhole(p.fd, static_cast<unsigned long long>(p.st.st_size), limit, &r);
  PlatformSafeClose(p);
  return r;
}

TrustedText PlatformReadAsItStands(const std::string& path, size_t limit) {
  TrustedText r;
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer; it is cleared below once the
  // file is known to be regular, so the reads block as usual.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    r.error = errno;
    r.status = r.error == ENOENT ? TrustedText::missing : TrustedText::failed;
    r.why = std::strerror(r.error);
    return r;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    r.error = errno;
    // A failed fstat leaves st zeroed, so mode 0 tells a system failure apart from a file of
    // another type.
    r.status = st.st_mode == 0 ? TrustedText::failed : TrustedText::refused;
    r.owner = st.st_uid;
    r.why = st.st_mode == 0 ? std::strerror(r.error)
                            : path + " is not a regular file" + (S_ISFIFO(st.st_mode) ? " but a FIFO" : "") +
                                  ": it is not read; put a regular file there";
    ::close(fd);
    return r;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  ReadWhole(fd, static_cast<unsigned long long>(st.st_size), limit, &r);
  ::close(fd);
  return r;
}
