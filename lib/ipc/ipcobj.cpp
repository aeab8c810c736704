// Shared segments and the named objects in them.
//
// Segments are shm_open objects "IPC_SEG1" to "IPC_SEG4" of the installation, chained
// by the "last" flag of their headers. Every walk of the object directories, every
// creation and every mapping happens under the directory lock: an open-file-description
// lock on byte 0 of segment 1 (and a mutex for the threads of this process).
//
// Object locks: the spin word of a directory entry holds the pid of its holder; the lock
// count counts holders. A shared holder also keeps a read lock on the object's liveness
// byte of the segment file, which the kernel drops when the holder dies; an exclusive
// locker that finds holders but no such lock knows they are gone and clears the count.
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/platform/clock.h"
#include "lib/platform/dgram.h"
#include "lib/platform/names.h"
#include "lib/platform/process.h"
#include "lib/platform/shm.h"
#include "lib/platform/spinword.h"
#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcstate.h"

namespace {

constexpr uint32_t kMagic = 0x90737990;
constexpr uint32_t kSegmentSize = 0x20000;
constexpr int kSegments = 4;
constexpr uint16_t kLastSegment = 1;
constexpr uint16_t kEndMarker = 1;
constexpr uint64_t kDirectoryByte = 0;
constexpr uint64_t kLivenessBase = uint64_t{1} << 32;  // + entry offset
constexpr uint32_t kPollMs = 100;  // the longest pause between attempts at a lock

struct SegmentHeader {
  uint32_t magic;
  uint32_t size;
  uint32_t free;
  uint16_t flags;
  uint16_t reserved;
};
static_assert(sizeof(SegmentHeader) == 16, "segment header is 16 bytes");

struct DirEntry {
  ProcInfo creator;
  uint32_t data_size;    // object size + 8
  uint32_t data_offset;  // end marker: lowest data offset in use
  uint16_t flags;
  uint16_t reserved;
  uint32_t exclusive;    // spin word: 0, or the pid of its holder
  uint32_t lock_count;
};
static_assert(sizeof(DirEntry) == 32, "directory entry is 32 bytes");
static_assert(offsetof(DirEntry, data_size) == 12 && offsetof(DirEntry, exclusive) == 24,
              "directory entry layout");

constexpr uint32_t kFirstEntry = sizeof(SegmentHeader);

struct Segment {
  unsigned char* base = nullptr;
  uint32_t size = 0;
  int fd = -1;
};

struct Segments {
  std::mutex lock;  // the directory lock among this process's threads; guards all below
  Segment seg[kSegments];
  int mapped = 0;
  int fd0 = -1;  // segment 1's descriptor, open before it is mapped
  std::map<uint64_t, int> shared_holds;  // (segment, entry) -> shared locks of this process
  int forkFds[kSegments] = {-1, -1, -1, -1};  // the descriptions made for a child being forked
};
// Never destroyed: the exit clean-up of a task still unlocks and unmaps objects after the
// static destructors of an exit() have begun.
Segments& segments() {
  static Segments* s = new Segments;
  return *s;
}

const char* kBaseNames[kSegments] = {"IPC_SEG1", "IPC_SEG2", "IPC_SEG3", "IPC_SEG4"};

SegmentHeader* Header(const Segment& s) { return reinterpret_cast<SegmentHeader*>(s.base); }
DirEntry* Entry(const Segment& s, uint32_t offset) {
  return reinterpret_cast<DirEntry*>(s.base + offset);
}
uint32_t Atomic(uint32_t* word) {
  return std::atomic_ref<uint32_t>(*word).load(std::memory_order_acquire);
}
void SetAtomic(uint32_t* word, uint32_t value) {
  std::atomic_ref<uint32_t>(*word).store(value, std::memory_order_release);
}

[[noreturn]] void Damaged(int i) {
  SBadEnd("Shared segment %s is damaged\n", IPC_GetKey(kBaseNames[i], 0));
}

int OpenSegmentFd(int i) {
  char kernel[kPlatformNameSize];
  PlatformKernelName(IPC_GetKey(kBaseNames[i], 0), kernel);
  int fd;
  // The name in /dev/shm is a random one this user's processes keep in their private socket
  // directory: no other user can make it first.
  const int rc = PlatformShmOpen(kernel, &fd);
  if (rc != 0) {
    const char* why = nullptr;
    if (PlatformDgramDirectory(&why) == nullptr && why != nullptr) {
      SBadEnd("Cannot create file mapping %s, error %d: %s", IPC_GetKey(kBaseNames[i], 0), rc, why);
    }
    SBadEnd("Cannot create file mapping %s, error %d", IPC_GetKey(kBaseNames[i], 0), rc);
  }
  return fd;
}

void WriteNewSegment(Segment& s) {
  std::memset(s.base, 0, kFirstEntry + sizeof(DirEntry));
  SegmentHeader* h = Header(s);
  h->magic = kMagic;
  h->size = s.size;
  h->free = s.size - kFirstEntry - static_cast<uint32_t>(sizeof(DirEntry));
  h->flags = kLastSegment;
  DirEntry* end = Entry(s, kFirstEntry);
  end->data_offset = s.size;
  end->flags = kEndMarker;
}

// The offset of the end marker of segment i, every entry before it checked against the
// segment's bounds.
uint32_t EndMarker(int i) {
  const Segment& s = segments().seg[i];
  const uint32_t lowest_limit = s.size;
  for (uint32_t off = kFirstEntry;; off += sizeof(DirEntry)) {
    if (off + sizeof(DirEntry) > s.size) Damaged(i);
    const DirEntry* e = Entry(s, off);
    if (e->flags & kEndMarker) {
      // The free bytes lie between the end marker and the lowest object.
      if (e->data_offset > lowest_limit || e->data_offset < off + sizeof(DirEntry) ||
          Header(s)->free != e->data_offset - (off + sizeof(DirEntry))) {
        Damaged(i);
      }
      return off;
    }
    if (e->data_size < 8 || e->data_offset < off + 2 * sizeof(DirEntry) ||
        e->data_offset > s.size || e->data_size > s.size - e->data_offset) {
      Damaged(i);
    }
  }
}

// Maps segment i from `fd` (new with `new_size` bytes when nobody maps it).
void AttachSegment(int i, int fd, uint32_t new_size) {
  Segments& g = segments();
  Segment& s = g.seg[i];
  void* base;
  uint32_t size;
  bool fresh;
  const int rc = PlatformShmAttach(fd, new_size, &base, &size, &fresh);
  if (rc != 0) SBadEnd("Cannot map file %s, error %d", IPC_GetKey(kBaseNames[i], 0), rc);
  s.base = static_cast<unsigned char*>(base);
  s.size = size;
  s.fd = fd;
  g.mapped = i + 1;
  if (size < kFirstEntry + sizeof(DirEntry)) Damaged(i);
  if (fresh || Header(s)->magic != kMagic) {
    WriteNewSegment(s);
    IPC_Debug("IPC: new shared segment %s of %u bytes\n", IPC_GetKey(kBaseNames[i], 0), size);
    return;
  }
  const SegmentHeader* h = Header(s);
  if (h->size != size || h->free > size) Damaged(i);
  EndMarker(i);
}

// Maps every segment chained after the ones mapped (another process may have added one).
void MapChain() {
  Segments& g = segments();
  while (g.mapped < kSegments && (Header(g.seg[g.mapped - 1])->flags & kLastSegment) == 0) {
    const int i = g.mapped;
    AttachSegment(i, OpenSegmentFd(i), kSegmentSize);
  }
}

// Takes the directory lock (the caller holds the mutex), mapping segment 1 and its chain.
void LockDirectory() {
  Segments& g = segments();
  for (;;) {
    if (g.fd0 < 0) g.fd0 = OpenSegmentFd(0);
    const int rc = PlatformRangeLock(g.fd0, kDirectoryByte, PlatformLock::kExclusive, true);
    if (rc != 0) SBadEnd("Cannot lock shared segment %s, error %d", IPC_GetKey(kBaseNames[0], 0), rc);
    // The last mapper removed the segments while this process waited for the lock: the
    // next mapper makes them anew under their names.
    if (g.mapped != 0 || !PlatformShmRemoved(g.fd0)) break;
    PlatformShmDetach(g.fd0, nullptr, 0);
    g.fd0 = -1;
  }
  if (g.mapped == 0) AttachSegment(0, g.fd0, kSegmentSize);
  MapChain();
}

void UnlockDirectory() {
  PlatformRangeLock(segments().fd0, kDirectoryByte, PlatformLock::kUnlock, false);
}

// A forked child is a process of its own: it gets descriptors and mappings of its own, so
// that its locks and its being alive count apart from its parent's (a mapping inherited
// from the parent would keep the parent's description, and its locks, while the child lives).
void AtForkPrepare() {
  Segments& g = segments();
  g.lock.lock();
  for (int i = 0; i < g.mapped; ++i) {
    if (PlatformShmPrepareChild(g.seg[i].fd, &g.forkFds[i]) != 0) g.forkFds[i] = -1;
  }
}
void AtForkParent() {
  Segments& g = segments();
  for (int& fd : g.forkFds) {
    if (fd >= 0) close(fd);  // the child holds it now
    fd = -1;
  }
  g.lock.unlock();
}
void AtForkChild() {
  Segments& g = segments();
  g.shared_holds.clear();
  for (int i = 0; i < g.mapped; ++i) {
    // Without a description of its own (none could be made) it shares its parent's.
    if (g.forkFds[i] >= 0) PlatformShmAdoptInChild(g.forkFds[i], g.seg[i].fd, g.seg[i].base, g.seg[i].size);
    g.forkFds[i] = -1;
  }
  if (g.mapped == 0 && g.fd0 >= 0) {
    close(g.fd0);
    g.fd0 = -1;
  }
  g.lock.unlock();
}

// With the directory lock held: when no other process maps the segments, removes their
// names, so that they vanish with this process. Segment 1 goes last, so that no new chain
// can begin before the old one is gone.
void RemoveNamesWhenLast() {
  if (!PlatformShmLastMapper(segments().fd0)) return;
  for (int i = kSegments - 1; i >= 0; --i) {
    char kernel[kPlatformNameSize];
    PlatformKernelName(IPC_GetKey(kBaseNames[i], 0), kernel);
    (void)PlatformShmUnlink(kernel);
  }
}

// A fatal end runs no exit handlers: the names go as a clean end removes them. The
// mappings stay, for other threads may still be in them; they go with the process. A
// fatal end within a segment operation (the mutex held) or while another process holds
// the directory (it is about to map them) leaves the names.
void RemoveNamesAtFatalEnd() {
  Segments& g = segments();
  const std::unique_lock<std::mutex> guard(g.lock, std::try_to_lock);
  if (!guard.owns_lock() || g.mapped == 0) return;
  if (PlatformRangeLock(g.fd0, kDirectoryByte, PlatformLock::kExclusive, false) != 0) return;
  RemoveNamesWhenLast();
  UnlockDirectory();
}

void RegisterAtFork() {
  static std::once_flag once;
  std::call_once(once, [] {
    pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild);
    PlatformSetQuickExitHook(RemoveNamesAtFatalEnd);
  });
}

// The entry of a handle, or null (asserted) when it does not name an object of a
// segment this process maps.
DirEntry* EntryOf(const IPCObj* h, Segment* out) {
  Segments& g = segments();
  std::lock_guard<std::mutex> guard(g.lock);
  const bool valid = h != nullptr && (h->open & 0xFF) == 1 && h->segment < static_cast<uint32_t>(g.mapped);
  CoreAssertText(valid, "ObjPtr->open");
  if (!valid) return nullptr;
  const Segment& s = g.seg[h->segment];
  const bool inside = h->entry >= kFirstEntry && (h->entry - kFirstEntry) % sizeof(DirEntry) == 0 &&
                      h->entry + sizeof(DirEntry) <= s.size;
  CoreAssertText(inside, "ObjPtr->entry");
  if (!inside) return nullptr;
  DirEntry* e = Entry(s, h->entry);
  const bool object = (e->flags & kEndMarker) == 0 && e->data_size >= 8 &&
                      e->data_offset <= s.size && e->data_size <= s.size - e->data_offset;
  CoreAssertText(object, "ObjHdrPtr");
  if (!object) return nullptr;
  *out = s;
  return e;
}

uint64_t HoldKey(const IPCObj* h) { return (uint64_t{h->segment} << 32) | h->entry; }

// Counts a shared hold of this process, keeping the liveness byte locked while it has one.
void HoldShared(const IPCObj* h, const Segment& s) {
  Segments& g = segments();
  std::lock_guard<std::mutex> guard(g.lock);
  if (g.shared_holds[HoldKey(h)]++ == 0) {
    PlatformRangeLock(s.fd, kLivenessBase + h->entry, PlatformLock::kShared, true);
  }
}

void ReleaseShared(const IPCObj* h, const Segment& s) {
  Segments& g = segments();
  std::lock_guard<std::mutex> guard(g.lock);
  auto it = g.shared_holds.find(HoldKey(h));
  if (it == g.shared_holds.end()) return;
  if (--it->second == 0) {
    g.shared_holds.erase(it);
    PlatformRangeLock(s.fd, kLivenessBase + h->entry, PlatformLock::kUnlock, false);
  }
}

bool HoldsShared(const IPCObj* h) {
  Segments& g = segments();
  std::lock_guard<std::mutex> guard(g.lock);
  return g.shared_holds.count(HoldKey(h)) != 0;
}

// With the spin word held: true when the lock count counts only processes that are gone.
bool CountIsStale(const IPCObj* h, const Segment& s) {
  if (HoldsShared(h)) return false;
  return !PlatformRangeLocked(s.fd, kLivenessBase + h->entry);
}

void TakeSpin(DirEntry* e) {
  for (uint32_t n = 1; !PlatformSpinTry(&e->exclusive); ++n) PlatformSpinPause(n, kPollMs);
}

}  // namespace

void IPCMapSegments(void) {
  RegisterAtFork();
  Segments& g = segments();
  std::lock_guard<std::mutex> guard(g.lock);
  LockDirectory();
  UnlockDirectory();
}

void IPCUnmapSegments(void) {
  Segments& g = segments();
  std::lock_guard<std::mutex> guard(g.lock);
  if (g.mapped > 0 && PlatformRangeLock(g.fd0, kDirectoryByte, PlatformLock::kExclusive, true) == 0) {
    RemoveNamesWhenLast();
  }
  if (g.mapped > 0) UnlockDirectory();
  for (int i = g.mapped - 1; i >= 0; --i) {
    PlatformShmDetach(g.seg[i].fd, g.seg[i].base, g.seg[i].size);
    g.seg[i] = Segment{};
  }
  if (g.mapped == 0 && g.fd0 >= 0) PlatformShmDetach(g.fd0, nullptr, 0);
  g.mapped = 0;
  g.fd0 = -1;
  g.shared_holds.clear();
}

int IPC_OpenObj(const char* name, IPCObj* handle, uint32_t size) {
  RegisterAtFork();
  Segments& g = segments();
  std::unique_lock<std::mutex> guard(g.lock);
  LockDirectory();
  // An existing object of that name, in any segment.
  for (int i = 0; i < g.mapped; ++i) {
    const Segment& s = g.seg[i];
    const uint32_t end = EndMarker(i);
    for (uint32_t off = kFirstEntry; off < end; off += sizeof(DirEntry)) {
      if (std::memcmp(s.base + Entry(s, off)->data_offset, name, 8) == 0) {
        UnlockDirectory();
        *handle = IPCObj{1, off, static_cast<uint32_t>(i)};
        return cFALSE;
      }
    }
  }
  char text[9];
  std::memcpy(text, name, 8);
  text[8] = '\0';
  if (size == 0) {
    UnlockDirectory();
    guard.unlock();
    BadEnd(0xFBBC, text);
  }
  if (size > kSegmentSize * 1024) {  // 128 MiB: far beyond any object of the system
    UnlockDirectory();
    guard.unlock();
    BadEnd(0xFBBA, text);
  }
  const uint32_t need = size + 40;
  int i = 0;
  while (i < g.mapped && Header(g.seg[i])->free < need) ++i;
  if (i == g.mapped) {
    if (g.mapped == kSegments) {
      UnlockDirectory();
      guard.unlock();
      BadEnd(0xFBBA, text);
    }
    AttachSegment(i, OpenSegmentFd(i), std::max(kSegmentSize, size + 88));
    if (Header(g.seg[i])->free < need) {
      UnlockDirectory();
      guard.unlock();
      BadEnd(0xFBBA, text);
    }
    Header(g.seg[i - 1])->flags &= static_cast<uint16_t>(~kLastSegment);
  }
  Segment& s = g.seg[i];
  const uint32_t off = EndMarker(i);
  DirEntry* e = Entry(s, off);
  const uint32_t data = e->data_offset - (size + 8);
  ProcInfo me;
  IPC_GetPID(&me);
  std::memset(s.base + data, 0, size + 8);
  std::memcpy(s.base + data, name, 8);
  DirEntry* next = Entry(s, off + sizeof(DirEntry));
  std::memset(next, 0, sizeof *next);
  next->data_offset = data;
  next->flags = kEndMarker;
  e->creator = me;
  e->data_size = size + 8;
  e->data_offset = data;
  e->flags = 0;
  SetAtomic(&e->exclusive, 0);
  SetAtomic(&e->lock_count, 0);
  Header(s)->free -= need;
  UnlockDirectory();
  *handle = IPCObj{1, off, static_cast<uint32_t>(i)};
  return cTRUE;
}

void* IPC_LockObj(IPCObj* handle, int mode) {
  Segment s;
  DirEntry* e = EntryOf(handle, &s);
  if (e == nullptr) return nullptr;
  void* bytes = s.base + e->data_offset + 8;
  if (mode == IPC_NOLOCK) return bytes;
  if (mode == IPC_SHARED) {
    HoldShared(handle, s);
    TakeSpin(e);
    SetAtomic(&e->lock_count, Atomic(&e->lock_count) + 1);
    PlatformSpinRelease(&e->exclusive);
    return bytes;
  }
  for (uint32_t n = 1;; ++n) {
    if (PlatformSpinTry(&e->exclusive)) {
      const uint32_t count = Atomic(&e->lock_count);
      if (count != 0 && CountIsStale(handle, s)) {
        IPC_LogMsg(0, "IPC_LockObj %.8s - %u lock(s) of processes that are gone broken\n",
                   reinterpret_cast<const char*>(s.base + e->data_offset), count);
        SetAtomic(&e->lock_count, 0);
      }
      if (Atomic(&e->lock_count) == 0) {
        SetAtomic(&e->lock_count, 1);
        return bytes;  // the spin word stays held until IPC_UnlockObj
      }
      PlatformSpinRelease(&e->exclusive);
    }
    PlatformSpinPause(n, kPollMs);
  }
}

void IPC_UnlockObj(IPCObj* handle, int mode) {
  if (mode == IPC_NOLOCK) return;
  Segment s;
  DirEntry* e = EntryOf(handle, &s);
  if (e == nullptr) return;
  if (mode == IPC_SHARED) TakeSpin(e);
  CoreAssertText(Atomic(&e->exclusive) != 0, "ObjHdrPtr->exclusive");
  const uint32_t count = Atomic(&e->lock_count);
  CoreAssertText(count != 0, "ObjHdrPtr->lock_count");
  if (count != 0) SetAtomic(&e->lock_count, count - 1);
  PlatformSpinRelease(&e->exclusive);
  if (mode == IPC_SHARED) ReleaseShared(handle, s);
}

void IPC_CloseObj(IPCObj*) {}
void IPC_DeleteObj(IPCObj*) {}

namespace {

// The first slot of table `name` named as `key` (its first `prefix` bytes; all of it when
// `prefix` is its length), or else the first free one, given to `key`: true when it did not
// hold `key` already.
bool EnterInTable(const char* name, uint32_t slots, uint32_t room, const char* key, size_t prefix) {
  const size_t length = key != nullptr ? std::strlen(key) : 0;
  const char* task = IPC_TaskName();
  if (length == 0 || length >= room || prefix > length || task == nullptr || *task == '\0') return true;
  static std::map<std::string, IPCObj> opened;
  IPCObj& table = opened[name];
  if (table.open == 0) IPC_OpenObj(name, &table, slots * room);
  auto* texts = static_cast<char*>(IPC_LockObj(&table, IPC_EXCLUSIVE));
  if (texts == nullptr) return true;
  bool first = true;
  for (uint32_t i = 0; i < slots; ++i) {
    char* slot = texts + i * room;
    // A whole key is its own name: one that merely begins with it is another.
    const bool named = prefix == length ? std::strncmp(slot, key, room) == 0 : std::strncmp(slot, key, prefix) == 0;
    if (slot[0] == '\0' || named) {
      first = std::strncmp(slot, key, room) != 0;
      if (first) {
        std::memset(slot, 0, room);
        std::memcpy(slot, key, length + 1);
      }
      break;
    }
  }
  IPC_UnlockObj(&table, IPC_EXCLUSIVE);
  return first;
}

}  // namespace

bool IPC_FirstInTable(const char* name, uint32_t slots, uint32_t room, const char* key) {
  return EnterInTable(name, slots, room, key, key != nullptr ? std::strlen(key) : 0);
}

bool IPC_ChangedInTable(const char* name, uint32_t slots, uint32_t room, const char* key, size_t prefix) {
  return EnterInTable(name, slots, room, key, prefix);
}
