#include "lib/platform/trustread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/platform/ownfile.h"

TrustedText PlatformReadTrusted(const std::string& path, uid_t user, size_t limit) {
  TrustedText r;
  // The check and the open are two steps on the same name: the rule's checked open takes
  // their place where the platform offers one.
  if (std::string why = PlatformTrustFault(path, user); !why.empty()) {
    r.status = TrustedText::refused;
    r.why = std::move(why);
    return r;
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    r.error = errno;
    r.status = r.error == ENOENT ? TrustedText::missing : TrustedText::failed;
    r.why = std::strerror(r.error);
    return r;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    r.status = TrustedText::refused;
    r.why = path + " is not a regular file: remove it, or name a file in its place";
    return r;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    close(fd);
    r.status = TrustedText::failed;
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
      close(fd);
      r.text.clear();
      return r;
    }
    if (n == 0) break;
    r.text.append(buf, static_cast<size_t>(n));
    if (r.text.size() > limit) {
      close(fd);
      r.text.clear();
      r.why = "longer than " + std::to_string(limit) + " bytes";
      return r;
    }
  }
  close(fd);
  r.status = TrustedText::read;
  return r;
}
