#include "lib/platform/stdfiles.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

void PlatformOpenStandardFiles(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is this one: those below it are open by now.
    if (open("/dev/null", O_RDWR) == fd) continue;
    const int err = errno;
    dprintf(2, "%s: cannot open /dev/null on closed descriptor %d: %s\n", program_invocation_short_name, fd,
            std::strerror(err));
    _exit(1);
  }
}
