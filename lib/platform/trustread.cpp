#include "lib/platform/trustread.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/safepath.h"

TrustedText PlatformReadTrusted(const std::string& path, uid_t user, size_t limit) {
  TrustedText r;
  // What the rule checked is what is read: the descriptor of its walk.
  SafeReadOptions options;
  options.user = user;
  SafePath p = PlatformSafeRead(path, options);
  if (!p.ok()) {
    PlatformSafeClose(p);
    r.status = p.fault == OwnFileFault::missing ? TrustedText::missing
               : p.fault == OwnFileFault::system ? TrustedText::failed
                                                 : TrustedText::refused;
    r.error = p.fault == OwnFileFault::missing ? ENOENT : p.error;
    r.why = p.why;
    r.owner = p.owner;
    return r;
  }
  const int fd = p.fd;
  if (static_cast<unsigned long long>(p.st.st_size) > limit) {
    PlatformSafeClose(p);
    r.why = "longer than " + std::to_string(limit) + " bytes";
    return r;
  }
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.error = errno;
      r.why = std::strerror(r.error);
      r.text.clear();
      PlatformSafeClose(p);
      return r;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<size_t>(n));
    if (r.text.size() > limit) {
      r.text.clear();
      r.why = "longer than " + std::to_string(limit) + " bytes";
      PlatformSafeClose(p);
      return r;
    }
  }
  PlatformSafeClose(p);
  r.status = TrustedText::read;
  return r;
}
