#include "lib/platform/shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

// The shm_open path of a kernel name: "/" and the name.
void ShmPath(const char* kernel_name, char path[64]) {
  path[0] = '/';
  int i = 0;
  for (; kernel_name[i] != '\0' && i < 62; ++i) path[i + 1] = kernel_name[i];
  path[i + 1] = '\0';
}

}  // namespace

bool PlatformShmOwner(const char* kernel_name, uid_t* owner) {
  char path[64];
  ShmPath(kernel_name, path);
  // shm_open's objects are the files of /dev/shm.
  const std::string file = std::string("/dev/shm") + path;
  struct stat st;
  if (lstat(file.c_str(), &st) != 0) return false;
  *owner = st.st_uid;
  return true;
}

int PlatformShmOpen(const char* kernel_name, int* fd) {
  *fd = -1;
  char path[64];
  ShmPath(kernel_name, path);
  const int f = shm_open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (f < 0) return errno;
  struct stat st;
  if (fstat(f, &st) != 0) {
    const int e = errno;
    close(f);
    return e;
  }
  // Ours alone: an object of another user, or one that others may open, is not used.
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(f);
    return EPERM;
  }
  *fd = f;
  return 0;
}

int PlatformRangeLock(int fd, uint64_t byte, PlatformLock kind, bool wait) {
  struct flock l{};
  l.l_type = kind == PlatformLock::kUnlock ? F_UNLCK : kind == PlatformLock::kShared ? F_RDLCK : F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(byte);
  l.l_len = 1;
  const int cmd = wait && kind != PlatformLock::kUnlock ? F_OFD_SETLKW : F_OFD_SETLK;
  for (;;) {
    if (fcntl(fd, cmd, &l) == 0) return 0;
    if (errno == EINTR) continue;
    return errno == EACCES ? EAGAIN : errno;
  }
}

bool PlatformRangeLocked(int fd, uint64_t byte) {
  struct flock l{};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(byte);
  l.l_len = 1;
  if (fcntl(fd, F_OFD_GETLK, &l) != 0) return false;
  return l.l_type != F_UNLCK;
}

int PlatformShmAttach(int fd, uint32_t new_size, void** base, uint32_t* size, bool* fresh) {
  *base = nullptr;
  *size = 0;
  *fresh = false;
  int rc = PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kExclusive, false);
  if (rc == 0) {
    // Nobody maps it: whatever it holds is left from processes that are gone.
    if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(new_size)) != 0) {
      rc = errno;
      PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kUnlock, false);
      return rc;
    }
    *fresh = true;
  } else if (rc != EAGAIN) {
    return rc;
  }
  // Exclusive turns into shared in one step; from nothing, this waits out a first mapper
  // of another caller that did not serialise (it holds the byte only while it clears).
  rc = PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kShared, true);
  if (rc != 0) return rc;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    rc = errno;
    PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kUnlock, false);
    return rc;
  }
  if (st.st_size <= 0 || st.st_size >= (static_cast<off_t>(1) << 32)) {
    PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kUnlock, false);
    return EINVAL;
  }
  const size_t length = static_cast<size_t>(st.st_size);
  void* p = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    rc = errno;
    PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kUnlock, false);
    return rc;
  }
  *base = p;
  *size = static_cast<uint32_t>(length);
  return 0;
}

void PlatformShmDetach(int fd, void* base, uint32_t size) {
  // A mapping made before a fork, in a child, still holds this open file description and
  // would keep its locks: the alive byte is let go first.
  if (fd >= 0) PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kUnlock, false);
  if (base != nullptr) munmap(base, size);
  if (fd >= 0) close(fd);  // drops every other lock of this description
}

int PlatformShmPrepareChild(int fd, int* prepared) {
  *prepared = -1;
  char path[32];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  const int f = open(path, O_RDWR | O_CLOEXEC);  // the same object, a description of its own
  if (f < 0) return errno;
  const int rc = PlatformRangeLock(f, kPlatformShmAliveByte, PlatformLock::kShared, true);
  if (rc != 0) {
    close(f);
    return rc;
  }
  *prepared = f;
  return 0;
}

int PlatformShmAdoptInChild(int prepared, int fd, void* base, uint32_t size) {
  if (dup2(prepared, fd) < 0) return errno;
  close(prepared);
  const int flags = fcntl(fd, F_GETFD);
  if (flags < 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) return errno;
  if (base == nullptr) return 0;
  void* p = mmap(base, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
  return p == MAP_FAILED ? errno : 0;
}

bool PlatformShmLastMapper(int fd) {
  // Our own shared hold turns exclusive only when no other description holds the byte.
  return PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kExclusive, false) == 0;
}

int PlatformShmUnlink(const char* kernel_name) {
  char path[64];
  ShmPath(kernel_name, path);
  return shm_unlink(path) == 0 ? 0 : errno;
}

bool PlatformShmRemoved(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink == 0;
}
