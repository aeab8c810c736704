// The native file table.
#include "lib/util/nativefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "lib/base/errtrap.h"
#include "lib/base/mm.h"
#include "lib/base/native.h"
#include "lib/util/nativefs.h"
#include "lib/base/timer.h"
#include "lib/platform/process.h"
#include "lib/platform/safepath.h"

namespace {

// A slot's descriptor field: the open descriptor (0 and up: a program started with standard
// input closed gets 0 for its first file), or one of these marks, which no descriptor is.
constexpr int32_t kSlotFree = -2;
constexpr int32_t kSlotClosed = -1;  // in use, the file closed

struct NativeFileSlot {
  int32_t fd = kSlotFree;  // kSlotFree, kSlotClosed, else the descriptor
  uint32_t stamp = 0;      // LRU clock value of the last open, read or write
  uint8_t shares = 0;      // 0 private, else holders of a shareable slot
  uint8_t checksum = 0;    // byte sum of the text (shareable slots)
  int32_t flags = 0;       // run-time flags of the last open
  mmHandle text{};         // category 9 copy of the native path text
};

bool InUse(const NativeFileSlot& s) { return s.fd != kSlotFree; }
bool IsOpen(const NativeFileSlot& s) { return s.fd >= 0; }

// The table starts with cNATIVE_FILES slots and grows when they are all in use (a server of
// many databases holds more files than that); a deque keeps every slot where it is.
// It is never destroyed: files may be used until the process's very end.
std::deque<NativeFileSlot>& Slots() {
  static auto* slots = new std::deque<NativeFileSlot>(cNATIVE_FILES);
  return *slots;
}
int SlotCount() { return static_cast<int>(Slots().size()); }
int g_highWater = 0;
uint32_t g_clock = 0;

bool Valid(NativeFileHandle slot) {
  bool ok = slot >= 0 && slot < SlotCount() && InUse(Slots()[slot]);
  CoreAssertText(ok, "slot in use");
  return ok;
}

void Stamp(NativeFileSlot& s) {
  if (g_clock == 0xFFFFFFFFu) {
    for (int i = 0; i < g_highWater; ++i) {
      if (IsOpen(Slots()[i])) Slots()[i].stamp >>= 3;
    }
    g_clock = 0x20000000u;
  }
  s.stamp = g_clock++;
}

uint8_t Checksum(const char* text) {
  uint8_t sum = 0;
  for (const char* p = text; *p; ++p) sum = static_cast<uint8_t>(sum + static_cast<unsigned char>(*p));
  return sum;
}

const char* Text(const NativeFileSlot& s) { return static_cast<const char*>(mmGetPtr(s.text)); }

NativeFileHandle NewSlot(const char* path, uint8_t shares) {
  for (int i = 0;; ++i) {
    if (i == SlotCount()) Slots().emplace_back();
    NativeFileSlot& s = Slots()[i];
    if (InUse(s)) continue;
    uint32_t n = static_cast<uint32_t>(std::strlen(path)) + 1;
    s.text = mmAlloc(n, mmBLOCK, cNATIVE_PATH_CATEGORY, 0);
    std::memcpy(mmLock(s.text), path, n);  // stays locked while the slot lives
    s.fd = kSlotClosed;
    s.stamp = 0;
    s.flags = 0;
    s.shares = shares;
    s.checksum = shares ? Checksum(path) : 0;
    if (i >= g_highWater) g_highWater = i + 1;
    if (i < TimerCount) TimerReset(i);  // the slots past the first have no stopwatch
    return i;
  }
}

// Opens the slot's file with its remembered flags, making room when descriptors run out.
bool OpenSlot(NativeFileHandle slot) {
  NativeFileSlot& s = Slots()[slot];
  char path[cNATIVE_MAX_PATH + 1];
  size_t n = std::strlen(Text(s));
  if (n > cNATIVE_MAX_PATH) return false;
  std::memcpy(path, Text(s), n + 1);
  PathNormalise(path);
  for (;;) {
    int fd = VolumeFileOpen(path, s.flags, 0666);
    if (fd >= 0) {
      s.fd = fd;
      Stamp(s);
      return true;
    }
    if ((errno == EMFILE || errno == ENFILE) && NativeCloseOne() != -1) continue;
    if (errno != ENOENT) SetError(ecNativeIO);
    return false;
  }
}

bool Reopen(NativeFileHandle slot) {
  NativeFileSlot& s = Slots()[slot];
  if (IsOpen(s)) return true;
  // The file exists by now: reopening must never create, truncate or fail on it.
  s.flags &= ~(cNF_CREAT | cNF_TRUNC | cNF_EXCL);
  return OpenSlot(slot);
}

}  // namespace

NativeFileHandle NativeFileHandleCreate(const char* path) { return NewSlot(path, 0); }

NativeFileHandle NativeFileHandleShareableCreate(const char* path) {
  uint8_t sum = Checksum(path);
  for (int i = 0; i < g_highWater; ++i) {
    NativeFileSlot& s = Slots()[i];
    if (InUse(s) && s.shares != 0 && s.shares < 255 && s.checksum == sum && std::strcmp(Text(s), path) == 0) {
      ++s.shares;
      return i;
    }
  }
  return NewSlot(path, 1);
}

NativeFileHandle NativeFileHandleCopyCreate(NativeFileHandle slot) {
  if (!Valid(slot)) return -1;
  NativeFileSlot& s = Slots()[slot];
  if (s.shares != 0 && s.shares < 255) {
    ++s.shares;
    return slot;
  }
  return s.shares != 0 ? NewSlot(Text(s), 1) : NewSlot(Text(s), 0);
}

void NativeFileHandleDestroy(NativeFileHandle slot) {
  if (!Valid(slot)) return;
  NativeFileSlot& s = Slots()[slot];
  if (s.shares > 1) {
    --s.shares;
    return;
  }
  if (IsOpen(s)) close(s.fd);
  mmUnlock(s.text);
  mmFree(s.text);
  s = NativeFileSlot{};
}

const char* NativeFileName(NativeFileHandle slot) {
  if (slot < 0 || slot >= SlotCount() || !InUse(Slots()[slot])) return nullptr;
  return Text(Slots()[slot]);
}

bool NativeIsOpen(NativeFileHandle slot) { return slot >= 0 && slot < SlotCount() && IsOpen(Slots()[slot]); }

bool NativeOpen(NativeFileHandle slot, int flags) {
  if (!Valid(slot)) return false;
  NativeFileSlot& s = Slots()[slot];
  if (IsOpen(s)) return true;
  s.flags = flags;
  return OpenSlot(slot);
}

int NativeClose(NativeFileHandle slot) {
  if (!Valid(slot)) return -1;
  NativeFileSlot& s = Slots()[slot];
  if (!IsOpen(s)) return -1;
  int r = close(s.fd);
  s.fd = kSlotClosed;
  return r;
}

int NativeCloseOne(void) {
  int best = -1;
  for (int i = 0; i < g_highWater; ++i) {
    const NativeFileSlot& s = Slots()[i];
    if (IsOpen(s) && (s.flags & (cNF_WRONLY | cNF_RDWR)) == 0 && (best < 0 || s.stamp < Slots()[best].stamp)) best = i;
  }
  if (best < 0) return -1;
  int r = close(Slots()[best].fd);
  Slots()[best].fd = kSlotClosed;
  return r;
}

bool NativeSeek(NativeFileHandle slot, uint32_t offset) {
  if (!Valid(slot) || !Reopen(slot)) return false;
  return lseek(Slots()[slot].fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

uint32_t NativeRead(NativeFileHandle slot, void* buffer, uint32_t size) {
  NativeIdle();
  if (!Valid(slot)) return 0;
  NativeFileSlot& s = Slots()[slot];
  if (!IsOpen(s)) return 0;
  Stamp(s);
  ssize_t n;
  do {
    n = read(s.fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (size > 0) SetError(ecNativeIO);
    return 0;
  }
  if (slot < TimerCount) TimerStop(slot);
  return static_cast<uint32_t>(n);
}

int32_t NativeWrite(NativeFileHandle slot, const void* data, uint32_t length) {
  if (!Valid(slot) || !Reopen(slot)) return -1;
  NativeFileSlot& s = Slots()[slot];
  Stamp(s);
  ssize_t n;
  do {
    n = write(s.fd, data, length);
  } while (n < 0 && errno == EINTR);
  return static_cast<int32_t>(n);
}

int NativeOwnOpenFiles(void) {
  for (NativeFileSlot& s : Slots())
    if (IsOpen(s))
      if (const int err = PlatformOwnOpenFile(s.fd); err != 0) return err;
  return 0;
}

uint32_t NativeTell(NativeFileHandle slot) {
  NativeIdle();
  if (!Valid(slot) || !IsOpen(Slots()[slot])) return 0;
  off_t at = lseek(Slots()[slot].fd, 0, SEEK_CUR);
  return at < 0 ? 0 : static_cast<uint32_t>(at);
}

namespace {

bool StatSlot(NativeFileHandle slot, struct stat* st) {
  NativeFileSlot& s = Slots()[slot];
  if (IsOpen(s)) return fstat(s.fd, st) == 0;
  if (VolumeFileStat(Text(s), st) == 0) return true;
  if (errno != ENOENT) SetError(ecNativeIO);
  return false;
}

}  // namespace

uint32_t NativeGetSize(NativeFileHandle slot) {
  if (!Valid(slot)) return 0;
  errno = 0;
  struct stat st;
  if (!StatSlot(slot, &st)) return 0;
  return st.st_size > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<uint32_t>(st.st_size);
}

bool NativeGetUpdateTime(NativeFileHandle slot, time_t* time) {
  if (!Valid(slot)) return false;
  struct stat st;
  errno = 0;
  if (!StatSlot(slot, &st)) return false;
  *time = st.st_mtime;
  return true;
}

bool NativeSaveFile(const char* path, const void* data, uint32_t length) {
  char normal[cNATIVE_MAX_PATH + 1], target[cNATIVE_MAX_PATH + 1];
  const size_t n = std::strlen(path);
  bool named = n <= cNATIVE_MAX_PATH;
  if (named) {
    std::memcpy(normal, path, n + 1);
    PathNormalise(normal);
    NativeFSResolve(normal, target, sizeof target);
    named = target[0] != '\0';
  }
  auto fail = [&](int error, const std::string& why) {
    SetErrorText(ecNativeIO, ("cannot write " + std::string(named ? target : path) + ": " + why).c_str());
    errno = error;
    return false;
  };
  if (!named) return fail(n > cNATIVE_MAX_PATH ? ENAMETOOLONG : ENOENT, std::strerror(n > cNATIVE_MAX_PATH ? ENAMETOOLONG : ENOENT));
  // The temporary is no one else's to read until it is whole: a file replaced may be private.
  SafePath r = PlatformSafeTemp(target, ".kuvztmp.", 0600);
  if (!r.ok()) return fail(r.error != 0 ? r.error : EACCES, r.error != 0 && r.fault == OwnFileFault::system ? std::strerror(r.error) : r.why);
  const char* at = static_cast<const char*>(data);
  int error = 0;
  for (uint32_t done = 0; done < length && error == 0;) {
    const ssize_t w = write(r.fd, at + done, length - done);
    if (w > 0) {
      done += static_cast<uint32_t>(w);
    } else if (w == 0 || errno != EINTR) {
      error = w == 0 ? ENOSPC : errno;
    }
  }
  // A file replaced keeps its group (where the user may give it) and permissions, as one
  // rewritten in place would; a new one has 0644 less the umask.
  const bool replaced = S_ISREG(r.st.st_mode);
  if (error == 0 && replaced && r.st.st_gid != getegid()) (void)fchown(r.fd, static_cast<uid_t>(-1), r.st.st_gid);
  if (error == 0 && fchmod(r.fd, replaced ? r.st.st_mode & 0777 : PlatformUmasked(0644)) != 0) error = errno;
  if (error == 0 && fsync(r.fd) != 0) error = errno;
  if (error == 0 && (r.folder >= 0 ? renameat(r.folder, r.tempName.c_str(), r.folder, r.name.c_str())
                                   : rename(r.temp.c_str(), r.path.c_str())) != 0)
    error = errno;
  if (error != 0) (void)(r.folder >= 0 ? unlinkat(r.folder, r.tempName.c_str(), 0) : unlink(r.temp.c_str()));
  PlatformSafeClose(r);
  return error == 0 || fail(error, std::strerror(error));
}

bool NativeDeleteFile(NativeFileHandle slot) {
  if (!Valid(slot)) return false;
  char path[cNATIVE_MAX_PATH + 1];
  if (!NativeFSResolve(Text(Slots()[slot]), path, sizeof path)) return false;
  return unlink(path) == 0;
}
