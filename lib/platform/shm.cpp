#include "lib/platform/shm.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

#include "lib/platform/dgram.h"

namespace {

// The record of a segment's name: `kernel_name`.shm in the private socket directory, which
// only this user can enter. It holds the random part of the /dev/shm name.
constexpr size_t kRandomDigits = 16;

std::string RecordPath(const char* kernel_name, int* error) {
  const char* why = nullptr;
  const char* dir = PlatformDgramDirectory(&why);
  if (dir == nullptr) {
    *error = EACCES;
    return std::string();
  }
  *error = 0;
  return std::string(dir) + "/" + kernel_name + ".shm";
}

// The record opened and locked (byte 0, so that one process at a time reads or makes the
// name), made empty when missing and `create`; -1 with the errno in `*error`.
int LockRecord(const char* kernel_name, bool create, int* error) {
  const std::string path = RecordPath(kernel_name, error);
  if (path.empty()) return -1;
  for (int tries = 0; tries < 100; ++tries) {
    const int f = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (create ? O_CREAT : 0), 0600);
    if (f < 0) {
      *error = errno;
      return -1;
    }
    int rc = PlatformRangeLock(f, 0, PlatformLock::kExclusive, true);
    struct stat st {};
    if (rc == 0 && fstat(f, &st) != 0) rc = errno;
    if (rc == 0 && st.st_nlink == 0) {  // removed by the last mapper while this one waited
      close(f);
      continue;
    }
    if (rc == 0 && (!S_ISREG(st.st_mode) || st.st_uid != geteuid())) rc = EPERM;
    if (rc != 0) {
      close(f);
      *error = rc;
      return -1;
    }
    return f;
  }
  *error = EAGAIN;
  return -1;
}

// The shm_open name the record holds ("/" kernel_name "." digits), or empty.
std::string RecordedName(int record, const char* kernel_name) {
  char text[kRandomDigits + 1];
  const ssize_t n = pread(record, text, sizeof text, 0);
  if (n != static_cast<ssize_t>(kRandomDigits)) return std::string();
  for (char c : std::string(text, kRandomDigits)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
  }
  return std::string("/") + kernel_name + "." + std::string(text, kRandomDigits);
}

bool Ours(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

// With the record locked and naming nothing (a process of ours killed outright left its
// objects, and the record went with its directory: the unit's /run/kuvz), removes the objects
// of `kernel_name` that are ours, mode 0600, and that no process maps or holds open: no record
// can lead to them any more.
void RemoveUnrecorded(const char* kernel_name) {
  DIR* d = opendir("/dev/shm");
  if (d == nullptr) return;
  const std::string prefix = std::string(kernel_name) + ".";
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + kRandomDigits || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789abcdef", prefix.size()) != std::string::npos) continue;
    const int f = shm_open(("/" + name).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
    if (f < 0) continue;
    struct stat st {};
    if (fstat(f, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 0777) == 0600 &&
        PlatformRangeLock(f, kPlatformShmAliveByte, PlatformLock::kExclusive, false) == 0 &&
        PlatformRangeLock(f, kPlatformShmOpenByte, PlatformLock::kExclusive, false) == 0) {
      shm_unlink(("/" + name).c_str());
    }
    close(f);
  }
  closedir(d);
}

}  // namespace

std::string PlatformShmFile(const char* kernel_name) {
  int error;
  const std::string path = RecordPath(kernel_name, &error);
  if (path.empty()) return std::string();
  const int f = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (f < 0) return std::string();
  const std::string name = RecordedName(f, kernel_name);
  close(f);
  return name.empty() ? name : "/dev/shm" + name;
}

int PlatformShmOpen(const char* kernel_name, int* fd) {
  *fd = -1;
  int error;
  const int record = LockRecord(kernel_name, true, &error);
  if (record < 0) return error;
  int f = -1;
  const std::string recorded = RecordedName(record, kernel_name);
  if (!recorded.empty()) {
    f = shm_open(recorded.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0);
    // Another user's object at a name that was ours once (it showed in /dev/shm) is passed
    // over for a new name.
    if (f >= 0 && !Ours(f)) {
      close(f);
      f = -1;
    }
  }
  if (recorded.empty()) RemoveUnrecorded(kernel_name);
  for (int tries = 0; f < 0 && tries < 100; ++tries) {
    unsigned char random[kRandomDigits / 2];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      error = errno != 0 ? errno : EIO;
      break;
    }
    char digits[kRandomDigits + 1];
    for (size_t i = 0; i < sizeof random; ++i) std::snprintf(digits + 2 * i, 3, "%02x", random[i]);
    const std::string name = std::string("/") + kernel_name + "." + digits;
    f = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f < 0) {
      error = errno;
      if (error == EEXIST) continue;
      break;
    }
    if (ftruncate(record, 0) != 0 || pwrite(record, digits, kRandomDigits, 0) != static_cast<ssize_t>(kRandomDigits)) {
      error = errno != 0 ? errno : EIO;
      close(f);
      f = -1;
      shm_unlink(name.c_str());
      break;
    }
  }
  // Held open from here on, before the record is let go: a process of ours with another
  // socket directory, whose record names nothing, never removes it as left over. Not the
  // alive byte: an opener that has not mapped is no mapper, or the first to map would find
  // one and take an object of no bytes, or one left by the dead, as in use.
  if (f >= 0) {
    if (const int rc = PlatformRangeLock(f, kPlatformShmOpenByte, PlatformLock::kShared, true); rc != 0) {
      close(f);
      f = -1;
      error = rc;
    }
  }
  close(record);  // and its lock
  if (f < 0) return error;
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
  // would keep its locks: the alive and open bytes are let go first.
  if (fd >= 0) {
    PlatformRangeLock(fd, kPlatformShmAliveByte, PlatformLock::kUnlock, false);
    PlatformRangeLock(fd, kPlatformShmOpenByte, PlatformLock::kUnlock, false);
  }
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
  int error;
  const int record = LockRecord(kernel_name, false, &error);
  if (record < 0) return error;
  const std::string name = RecordedName(record, kernel_name);
  error = name.empty() || shm_unlink(name.c_str()) == 0 ? 0 : errno;
  // The record goes while it is locked: a waiter sees so and makes a new one.
  int ignored;
  if (const std::string path = RecordPath(kernel_name, &ignored); !path.empty()) unlink(path.c_str());
  close(record);
  return name.empty() ? ENOENT : error;
}

bool PlatformShmRemoved(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && st.st_nlink == 0;
}
