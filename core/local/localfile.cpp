/*
 * Holds one read-only POSIX descriptor, or -1 when closed. Open and CopyFrom drop any held
 * descriptor first, and Read loops over pread until it has the full length, reaches end of file or
 * hits an error.
 */
#include "core/local/localfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool LocalFile::Open(const char* path) {
  Close();
  fd_ = ::open(path, O_RDONLY | O_CLOEXEC);
  return fd_ >= 0;
}

bool LocalFile::CopyFrom(const LocalFile& other) {
  Close();
  if (other.fd_ < 0) return false;
  fd_ = ::fcntl(other.fd_, F_DUPFD_CLOEXEC, 0);
  return fd_ >= 0;
}

void LocalFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

uint64_t LocalFile::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

int64_t LocalFile::Read(uint64_t offset, void* buffer, uint32_t length) const {
  if (fd_ < 0) return -1;
  uint32_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      // A signal that interrupts pread is retried rather than reported as a failure.
      if (errno == EINTR) continue;
      return -1;
    }
    // Zero bytes means end of file, so the short count read so far is answered.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  return done;
}
