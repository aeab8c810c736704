// The flat memory manager: contiguous blocks and paged handles under one budget, with
// participants that give memory back under pressure.
#include "lib/base/mm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/platform/ownfile.h"
#include "lib/platform/pages.h"

namespace {

// The block header just before every handle: padded to 16 bytes so that handles stay
// aligned; the accounting still counts the 12 bytes of the fields.
struct Header {
  // Padding that puts the header at 16 bytes; it is never read, and the budget does not count it.
  uint32_t pad;
  uint16_t itsNotifyId;     // participant the handle is registered under (0: none)
  uint16_t condemnedIndex;  // its position on the condemned list when put there
  uint32_t itsSegmentSize;  // 0: contiguous block, else the segment size
  uint32_t size;            // block bytes, or the number of segments
};
static_assert(sizeof(Header) == 16, "handles are 16-byte aligned");

// Each handle is counted at 12 header bytes, not the 16 it occupies.
constexpr uint32_t kAccountedHeader = 12;
// Each segment of a paged handle counts 4 bytes for its table entry, while the table itself
// allocates sizeof(void*) per entry.
constexpr uint32_t kAccountedSegmentPointer = 4;
constexpr uint32_t kDefaultSegment = 8192;
constexpr uint32_t kMaxCondemned = 3000;        // cMaxCondemned: compaction starts here
// Capacity of the condemned list. The 20 cells past the compaction threshold leave room for Relist
// to append after a compaction that freed nothing.
constexpr uint32_t kCondemnedEnd = kMaxCondemned + 20;
// Held while idle and freed just before a panic reclaim's callback runs, so that a participant
// short of heap still has this much to give back and work with.
constexpr size_t kEmergencySize = 32768;
// A block that shrinks by less than this many bytes keeps its size and is not reallocated.
constexpr uint32_t kShrinkKeep = 2048;

// One cell of the condemned list. A cell whose handle is mmHNULL is a hole left by Unlist or
// mmCheckOutNotify until Compact closes it.
struct Condemned {
  mmHandle h;
  uint16_t id;
};

// One registered participant, at index id-1. A null callback marks a free slot. `busy` is set
// while its callback runs, so reclaims nested inside that callback skip it.
struct Participant {
  void* userData;
  int kind;
  bool busy;
  mmNotifyProc callback;
};

// A position of a reclaim walk over the condemned list, kept right when the list is
// compacted under it (a participant's callback may register handles).
struct WalkCursor {
  uint32_t pos;
  WalkCursor* next;
};

// Fault injection for one memory source. The next `succeed` calls pass, then `fail` calls fail,
// then all pass again. With {2, 1}, calls 1 and 2 pass, call 3 fails and call 4 passes.
struct Fault {
  uint32_t succeed;
  uint32_t fail;
};

// Only its address is used: as a segment-table entry, it marks a segment whose pages are gone but
// whose bytes still count in `accounted` and `released`.
char BeenFreed;  // marks a segment given back by mmFreeUpto

// Manager state. InUse() is accounted minus released. `dontDie` is one-shot: the next mmAlloc or
// mmSetSize reads and clears it. `firstFreeCell` is the next append position, and cells below it
// may be holes. `liveCount` counts the non-holes. `reclaimsRunning` counts participant callbacks
// in progress. `walks` links the cursors of running reclaim walks.
struct State {
  uint32_t accounted = 0;
  uint32_t released = 0;
  uint32_t highWater = 0;
  uint32_t vmTotal = mmVMTOTAL_DEFAULT;
  bool dontDie = false;
  bool rounding = true;
  uint32_t sizeSet = 0;
  uint32_t reserve = 0;
  uint32_t reserveMax = 0;
  uint32_t storedValue = 0;
  bool valueStored = false;

  std::vector<Participant> participants;
  Condemned* condemned = nullptr;
  uint32_t firstFreeCell = 0;
  uint32_t liveCount = 0;
  int reclaimsRunning = 0;
  WalkCursor* walks = nullptr;
  void* emergency = nullptr;

  FILE* log = nullptr;
  const mmConfigOps* configOps = nullptr;

  Fault heapFault{0, 0};
  Fault pageFault{0, 0};

  // Malloc look-alike.
  uint32_t mallocCount = 0;
  bool mallocUseHeap = true;
  bool mallocReturnToHeap = false;
};

State S;

// A handle points just past its 16-byte header. For a block it points at the data, and for a paged
// handle at its segment table.
Header* Hdr(mmHandle h) { return reinterpret_cast<Header*>(static_cast<char*>(h) - sizeof(Header)); }
mmHandle HandleOf(void* block) { return static_cast<char*>(block) + sizeof(Header); }
void** Table(mmHandle h) { return static_cast<void**>(h); }
bool IsPaged(const Header* p) { return p->itsSegmentSize != 0; }

uint32_t InUse() { return S.accounted - S.released; }

void Account(uint64_t add) {
  S.accounted += static_cast<uint32_t>(add);
  if (S.accounted > S.highWater) S.highWater = S.accounted;
}

// Accounted bytes of a paged handle. Segment 8192 with 3 segments: (8192 + 4) * 3 + 12 = 24600.
uint64_t PagedBytes(uint32_t segmentSize, uint32_t count) {
  return (uint64_t{segmentSize} + kAccountedSegmentPointer) * count + kAccountedHeader;
}

// A 100-byte block counts 112.
uint64_t AccountedBytes(const Header* p) {
  return IsPaged(p) ? PagedBytes(p->itsSegmentSize, p->size) : uint64_t{p->size} + kAccountedHeader;
}

// ---- sources, with fault injection ----------------------------------------------------------------

bool FaultHits(Fault& f) {
  // fail == 0 means injection is off, whatever `succeed` holds.
  if (f.fail == 0) return false;
  if (f.succeed > 0) {
    --f.succeed;
    return false;
  }
  --f.fail;
  return true;
}

void* HeapAlloc(size_t bytes, bool zero) {
  if (FaultHits(S.heapFault)) return nullptr;
  return zero ? calloc(1, bytes) : malloc(bytes);
}

void* HeapRealloc(void* p, size_t bytes) {
  if (FaultHits(S.heapFault)) return nullptr;
  return realloc(p, bytes);
}

void* PagesAlloc(uint32_t bytes) {
  if (FaultHits(S.pageFault)) return nullptr;
  return PlatformPagesAlloc(bytes);
}

// A never-committed (null) entry frees nothing. A BeenFreed entry only takes its bytes back out of
// `released`, because the caller then removes the handle's whole accounted total, which still
// included them.
void ReleaseSegment(void*& seg, uint32_t segmentSize) {
  if (seg != nullptr && seg != &BeenFreed) PlatformPagesFree(seg, segmentSize);
  if (seg == &BeenFreed) S.released -= segmentSize;
  seg = nullptr;
}

// ---- condemned list ----------------------------------------------------------------

Participant* ParticipantOf(uint16_t id) {
  if (id == 0 || id > S.participants.size()) return nullptr;
  Participant* p = &S.participants[id - 1];
  return p->callback != nullptr ? p : nullptr;
}

// Takes `h` off the condemned list (its notify id becomes 0).
void Unlist(mmHandle h) {
  Header* p = Hdr(h);
  if (p->itsNotifyId == 0) return;
  p->itsNotifyId = 0;
  if (S.condemned == nullptr) return;
  uint32_t i = p->condemnedIndex;
  if (i >= S.firstFreeCell || S.condemned[i].h != h) {
    for (i = 0; i < S.firstFreeCell && S.condemned[i].h != h; ++i) {
    }
  }
  if (i < S.firstFreeCell) {
    S.condemned[i].h = mmHNULL;
    S.condemned[i].id = 0;
    --S.liveCount;
  }
}

// Cursors must be recomputed before any cell moves, since the count reads the holes. A cursor at
// pos becomes the number of live cells before pos, which is where its next unvisited cell lands.
// With [A, hole, B, C] and pos 3, the cursor moves to 2, which is C after compaction.
void Compact() {
  // Each running walk continues at the first entry it has not looked at yet.
  for (WalkCursor* w = S.walks; w != nullptr; w = w->next) {
    uint32_t live = 0;
    for (uint32_t i = 0; i < w->pos && i < S.firstFreeCell; ++i) live += S.condemned[i].h != mmHNULL;
    w->pos = live;
  }
  uint32_t j = 0;
  for (uint32_t i = 0; i < S.firstFreeCell; ++i) {
    if (S.condemned[i].h == mmHNULL) continue;
    if (i != j) {
      S.condemned[j] = S.condemned[i];
      // Moved handles get their new index, so Unlist's hint stays right.
      Hdr(S.condemned[j].h)->condemnedIndex = static_cast<uint16_t>(j);
    }
    ++j;
  }
  S.firstFreeCell = j;
}

// Appends at the most recent end. It refuses, returning false and leaving the handle unregistered,
// when the list is at capacity or the id is negative or does not fit below 0xFFFF.
bool Append(mmHandle h, int id) {
  CoreAssertText(S.firstFreeCell < kCondemnedEnd, "FirstFreeCell < cMaxCondemned + 20");
  CoreAssertText(id < 0xFFFF, "notifyID < HIGHVAL(ph->itsNotifyId)");
  if (S.firstFreeCell >= kCondemnedEnd || id >= 0xFFFF || id < 0) return false;
  Header* p = Hdr(h);
  p->itsNotifyId = static_cast<uint16_t>(id);
  p->condemnedIndex = static_cast<uint16_t>(S.firstFreeCell);
  S.condemned[S.firstFreeCell++] = Condemned{h, static_cast<uint16_t>(id)};
  ++S.liveCount;
  return true;
}

bool Reclaim(bool panic);

// Puts a handle that was on the list back at its end. Compacts when the list is full but
// never reclaims, so the handle being touched cannot be freed here.
void Relist(mmHandle h, uint16_t id) {
  if (id == 0 || S.condemned == nullptr) return;
  if (S.firstFreeCell >= kMaxCondemned) Compact();
  Append(h, id);
}

// Moves a registered handle to the most recently touched end of the list.
void Touch(mmHandle h) {
  const uint16_t id = Hdr(h)->itsNotifyId;
  if (id == 0) return;
  Unlist(h);
  Relist(h, id);
}

// ---- reclaim ----------------------------------------------------------------

struct WalkScope {
  WalkCursor cursor{0, nullptr};
  WalkScope() {
    cursor.next = S.walks;
    S.walks = &cursor;
  }
  ~WalkScope() {
    WalkCursor** w = &S.walks;
    while (*w != &cursor) w = &(*w)->next;
    *w = cursor.next;
  }
};

// For one callback: marks the participant busy, counts the running reclaim and, in a panic, frees
// the emergency block. Afterwards it tries to take the block back. The index is checked again
// because mmTerminate may have cleared the table during the callback.
struct CallbackScope {
  size_t index;
  bool panic;
  CallbackScope(size_t i, bool isPanic) : index(i), panic(isPanic) {
    S.participants[index].busy = true;
    ++S.reclaimsRunning;
    if (panic && S.emergency != nullptr) {
      free(S.emergency);
      S.emergency = nullptr;
    }
  }
  ~CallbackScope() {
    if (panic && S.emergency == nullptr) S.emergency = malloc(kEmergencySize);
    --S.reclaimsRunning;
    if (index < S.participants.size()) S.participants[index].busy = false;
  }
};

// One reclaim: asks participants (kind 2 first, then all) for the oldest handles until
// the accounted bytes fall. True when they did.
bool Reclaim(bool panic) {
  if (S.condemned == nullptr) return false;
  const uint32_t before = S.accounted;
  for (int pass = 0; pass < 2; ++pass) {
    WalkScope walk;
    while (walk.cursor.pos < S.firstFreeCell) {
      const Condemned e = S.condemned[walk.cursor.pos++];
      if (e.h == mmHNULL) continue;
      Participant* p = ParticipantOf(e.id);
      if (p == nullptr || p->busy || (pass == 0 && p->kind != 2)) continue;
      // The index is computed before the callback.
      const size_t index = e.id - 1u;
      {
        CallbackScope scope(index, panic);
        p->callback(p->userData, p->kind, e.h);
      }
      if (S.accounted < before) return true;
    }
  }
  return false;
}

// Makes room in the budget for `n` more bytes.
bool MakeRoom(uint64_t n, bool dontDie) {
  // Allocations made by a participant's callback are always granted, which keeps a reclaim from
  // recursing into further reclaims.
  if (S.reclaimsRunning > 0) return true;  // a participant's allocations ignore the budget
  while (uint64_t{InUse()} + n > S.vmTotal) {
    if (!Reclaim(false)) break;
  }
  if (uint64_t{InUse()} + n <= S.vmTotal) return true;
  // After reclaiming what it can, a caller without dontDie is let over budget. With dontDie, a
  // trial heap allocation of n bytes decides whether the overrun is allowed.
  if (!dontDie) return true;  // over budget, but the caller wants no failure
  void* trial = n <= SIZE_MAX ? HeapAlloc(static_cast<size_t>(n), false) : nullptr;
  free(trial);
  return trial != nullptr;
}

// Ends the process, or returns mmHNULL when the caller asked for that.
mmHandle OutOfMemory(bool dontDie) {
  if (dontDie) return mmHNULL;
  // BadEnd does not return, so the branch needs no value.
  BadEnd(ecOutOfMemory);
}

// Each heap failure triggers a panic reclaim and a retry. It gives up only when a reclaim frees
// nothing.
void* HeapAllocOrReclaim(size_t bytes, bool zero) {
  for (;;) {
    if (void* p = HeapAlloc(bytes, zero)) return p;
    if (!Reclaim(true)) return nullptr;
  }
}

void* HeapReallocOrReclaim(void* old, size_t bytes) {
  for (;;) {
    if (void* p = HeapRealloc(old, bytes)) return p;
    if (!Reclaim(true)) return nullptr;
  }
}

// The segment size of a new paged handle. One that comes out 0 (fitting an empty handle)
// is the default size: never a zero divisor.
uint32_t ChooseSegment(uint32_t size, int32_t segmentSize) {
  uint32_t seg;
  if (segmentSize < 0) {
    seg = size < kDefaultSegment ? size : kDefaultSegment;
  } else {
    seg = segmentSize == 0 ? kDefaultSegment : static_cast<uint32_t>(segmentSize);
  }
  return seg != 0 ? seg : kDefaultSegment;
}

mmHandle Allocate(uint32_t size, int flags, int32_t segmentSize, bool dontDie) {
  const bool block = (flags & mmBLOCK) != 0;
  if (block) CoreAssert(size < mmMaxLockSize());
  const uint32_t seg = block ? 0 : ChooseSegment(size, segmentSize);
  // A paged handle always gets one segment more than the whole quotient. 20000 bytes at 8192 gives
  // 3 segments and a reported size of 24576. 8192 bytes also gives 2.
  const uint32_t count = block ? size : size / seg + 1;
  const uint64_t accounted = block ? uint64_t{size} + kAccountedHeader : PagedBytes(seg, count);
  // The accounted total must fit the 32-bit counters. Past that, the allocation fails as out of
  // memory.
  if (accounted > UINT32_MAX) return OutOfMemory(dontDie);
  if (!MakeRoom(accounted, dontDie)) return mmHNULL;
  const size_t bytes = sizeof(Header) + (block ? size_t{size} : size_t{count} * sizeof(void*));
  // A paged table is always zeroed, so every segment starts null (uncommitted). A block is zeroed
  // only with mmZERO.
  void* mem = HeapAllocOrReclaim(bytes, !block || (flags & mmZERO) != 0);
  if (mem == nullptr) return OutOfMemory(dontDie);
  Header* p = static_cast<Header*>(mem);
  *p = Header{0, 0, 0, seg, count};
  Account(accounted);
  return HandleOf(mem);
}

// The assertion may return, so mmHNULL still gives null instead of a bad header.
Header* Checked(mmHandle h) {
  CoreAssert(h != mmHNULL);
  return h != mmHNULL ? Hdr(h) : nullptr;
}

// Address of byte `offset` of a paged handle, committing its segment.
void* PageAddress(mmHandle h, uint32_t offset, uint32_t* bytesLeft) {
  Header* ph = Checked(h);
  if (ph == nullptr) return nullptr;
  CoreAssertText(IsPaged(ph), "0");
  if (!IsPaged(ph)) return nullptr;
  const uint32_t nblocks = ph->size;
  CoreAssertText(uint64_t{ph->itsSegmentSize} * nblocks > offset, "ph->itsSegmentSize * nblocks > offset");
  if (uint64_t{ph->itsSegmentSize} * nblocks <= offset) return nullptr;
  void** p = Table(h);
  const uint32_t blocknum = offset / ph->itsSegmentSize;
  CoreAssert(p[blocknum] != &BeenFreed);
  if (p[blocknum] == &BeenFreed) return nullptr;
  if (p[blocknum] == nullptr) p[blocknum] = PagesAlloc(ph->itsSegmentSize);
  if (p[blocknum] == nullptr) {
    // Panic reclaims, with this handle off the list so that they cannot free it.
    const uint16_t id = ph->itsNotifyId;
    // If the pages cannot be had, panic reclaims repeat until they can. If none frees anything,
    // the process ends. The handle is taken off the list first so that no reclaim frees it.
    Unlist(h);
    while (p[blocknum] == nullptr) {
      if (!Reclaim(true)) BadEnd(ecOutOfMemory);
      p[blocknum] = PagesAlloc(ph->itsSegmentSize);
    }
    Relist(h, id);
  }
  const uint32_t within = offset % ph->itsSegmentSize;
  if (bytesLeft != nullptr) *bytesLeft = ph->itsSegmentSize - within;
  return static_cast<char*>(p[blocknum]) + within;
}

bool RangeOk(mmHandle h, uint32_t offset, uint32_t length) {
  // The sum is taken in 64 bits so that offset + length cannot wrap.
  const bool ok = uint64_t{offset} + length <= mmGetSize(h);
  CoreAssertText(ok, "offset + length <= mmGetSize(h)");
  return ok;
}

// Copies between plain memory and a paged handle, segment by segment.
void CopyPaged(void* memory, mmHandle h, uint32_t offset, uint32_t length, bool intoHandle) {
  char* m = static_cast<char*>(memory);
  while (length > 0) {
    uint32_t left = 0;
    char* page = static_cast<char*>(PageAddress(h, offset, &left));
    if (page == nullptr) return;
    const uint32_t n = left < length ? left : length;
    if (intoHandle) {
      memcpy(page, m, n);
    } else {
      memcpy(m, page, n);
    }
    m += n;
    offset += n;
    length -= n;
  }
}

void CopyOut(void* target, mmHandle h, uint32_t offset, uint32_t length) {
  CopyPaged(target, h, offset, length, false);
}

void CopyIn(const void* source, mmHandle h, uint32_t offset, uint32_t length) {
  CopyPaged(const_cast<void*>(source), h, offset, length, true);
}

// An absent, empty or non-numeric value gives the fallback. The parsed value is cut to 32 bits.
// configOps must be set.
uint32_t ConfigNumber(Config* config, const char* tag, uint32_t fallback) {
  const char* v = S.configOps->get(config, tag);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long n = strtoul(v, &end, 10);
  return end != v ? static_cast<uint32_t>(n) : fallback;
}

void OpenLog() {
  char name[64];
  // The process id in the name gives each process a log of its own.
  snprintf(name, sizeof name, "qbmm$$$$-%d.log", static_cast<int>(getpid()));
  // A file of our own by the path rule: never written through a link, nor into or over what
  // another user left at the name (it is not ours to remove).
  const OwnFileResult r = PlatformOpenOwnFile(name, {.replace = true, .mode = 0600, .narrow = true});
  const int fd = r.fd;
  if (fd < 0) return;
  S.log = fdopen(fd, "w");
  if (S.log == nullptr) close(fd);
}

}  // namespace

// ---- allocation and release ----------------------------------------------------------------

mmHandle mmAlloc(uint32_t size, int flags, int /*category*/, int32_t segmentSize) {
  // The one-shot dontDie is read and cleared, so it covers exactly this call.
  const bool dontDie = S.dontDie;
  mmHandle h = Allocate(size, flags, segmentSize, dontDie);
  S.dontDie = false;
  return h;
}

// Failure returns mmHNULL instead of ending the process.
mmHandle mmTAlloc(uint32_t size, int flags, int category, int32_t segmentSize) {
  S.dontDie = true;
  return mmAlloc(size, flags, category, segmentSize);
}

// Failure follows the innermost error trap with ecOutOfMemory.
mmHandle mmXAlloc(uint32_t size, int flags, int category, int32_t segmentSize) {
  mmHandle h = mmTAlloc(size, flags, category, segmentSize);
  if (h == mmHNULL) FollowErrorTrap(ecOutOfMemory);
  return h;
}

mmHandle mmAllocFriend(mmHandle h, uint32_t size) {
  // dontDie is cleared first, so a failure here ends the process. The copy has the kind of `h`:
  // paged with its segment size, or a block.
  S.dontDie = false;
  Header* p = Checked(h);
  if (p == nullptr) return mmHNULL;
  return IsPaged(p) ? mmAlloc(size, mmPAGED, 0, static_cast<int32_t>(p->itsSegmentSize))
                    : mmAlloc(size, mmBLOCK, 0, 0);
}

mmHandle mmDuplicate(mmHandle h) {
  Header* p = Checked(h);
  if (p == nullptr) return mmHNULL;
  const uint16_t id = p->itsNotifyId;
  // The copy gets the original's full reported size, extra segment included, and the original goes
  // back on the list afterwards.
  Unlist(h);  // the allocation's reclaims must not free the original
  const uint32_t size = mmGetSize(h);
  mmHandle d = mmAllocFriend(h, size);
  if (d != mmHNULL) mmCopy(d, 0, h, 0, size);
  Relist(h, id);
  return d;
}

int mmFree(mmHandle h) {
  // A null handle is allowed. Committed segments go back to the page source, BeenFreed ones out of
  // `released`, then the handle's accounted total comes off.
  if (h == mmHNULL) return 0;
  Header* p = Hdr(h);
  Unlist(h);
  const uint64_t accounted = AccountedBytes(p);
  if (IsPaged(p)) {
    void** t = Table(h);
    for (uint32_t i = 0; i < p->size; ++i) ReleaseSegment(t[i], p->itsSegmentSize);
  }
  S.accounted -= static_cast<uint32_t>(accounted);
  free(p);
  return 0;
}

int mmForceFree(mmHandle h) { return mmFree(h); }

// Releases only whole segments lying before `offset`. Segment 8192 and offset 20000 release
// segments 0 and 1. Their bytes move to `released` until mmFree, and a later access to them fails.
void mmFreeUpto(mmHandle h, uint32_t offset) {
  Header* p = Checked(h);
  if (p == nullptr) return;
  CoreAssert(p->itsSegmentSize);
  if (!IsPaged(p)) return;
  void** t = Table(h);
  const uint32_t n = offset / p->itsSegmentSize;
  for (uint32_t i = 0; i < n && i < p->size; ++i) {
    if (t[i] == &BeenFreed) continue;
    if (t[i] != nullptr) PlatformPagesFree(t[i], p->itsSegmentSize);
    t[i] = &BeenFreed;
    S.released += p->itsSegmentSize;
  }
}

// ---- access ----------------------------------------------------------------

void* mmLock(mmHandle h) {
  // Nothing is pinned. A handle's address changes only through mmSetSize, so locking returns the
  // handle itself.
  CoreAssert(h != mmHNULL);
  return h;
}

void* mmGetPtr(mmHandle h) { return mmLock(h); }
void mmUnlock(mmHandle h) { CoreAssert(h != mmHNULL); }
void mmUnlockRO(mmHandle h) { CoreAssert(h != mmHNULL); }

// A page that was reached counts as a use and moves the handle to the recent end.
void* mmLockPage(mmHandle h, uint32_t offset, uint32_t* bytesLeft) {
  void* a = PageAddress(h, offset, bytesLeft);
  if (a != nullptr) Touch(h);
  return a;
}

void mmUnlockPage(mmHandle h) { CoreAssert(h != mmHNULL); }
void mmUnlockPageRO(mmHandle h) { CoreAssert(h != mmHNULL); }

void mmGet(void* target, mmHandle h, uint32_t offset, uint32_t length) {
  Header* p = Checked(h);
  // A range past the handle fails the assertion and copies nothing.
  if (p == nullptr || !RangeOk(h, offset, length)) return;
  if (IsPaged(p)) {
    CopyOut(target, h, offset, length);
  } else {
    memmove(target, static_cast<char*>(h) + offset, length);
  }
}

void mmPut(const void* source, mmHandle h, uint32_t offset, uint32_t length) {
  Header* p = Checked(h);
  if (p == nullptr || !RangeOk(h, offset, length)) return;
  if (IsPaged(p)) {
    CopyIn(source, h, offset, length);
  } else {
    memmove(static_cast<char*>(h) + offset, source, length);
  }
}

void mmCopy(mmHandle to, uint32_t toOffset, mmHandle from, uint32_t fromOffset, uint32_t length) {
  CoreAssert(to != mmHNULL);
  CoreAssert(from != mmHNULL);
  if (to == mmHNULL || from == mmHNULL) return;
  if (!RangeOk(to, toOffset, length) || !RangeOk(from, fromOffset, length)) return;
  Header* pt = Hdr(to);
  Header* pf = Hdr(from);
  // The four cases are chosen by the kinds of the two handles. Only paged-to-paged copying needs
  // the bounce buffer.
  if (!IsPaged(pt) && !IsPaged(pf)) {
    memmove(static_cast<char*>(to) + toOffset, static_cast<char*>(from) + fromOffset, length);
  } else if (!IsPaged(pf)) {
    CopyIn(static_cast<char*>(from) + fromOffset, to, toOffset, length);
  } else if (!IsPaged(pt)) {
    CopyOut(static_cast<char*>(to) + toOffset, from, fromOffset, length);
  } else {
    // Paged to paged, through a bounce buffer (which also makes overlap safe).
    char buffer[4096];
    while (length > 0) {
      const uint32_t n = length < sizeof buffer ? length : static_cast<uint32_t>(sizeof buffer);
      // When copying within one handle to a later offset, chunks go from the end backward so that
      // no source byte is overwritten before it is read. With length 10000, the chunks start at
      // 5904, then 1808, then 0.
      const bool backward = to == from && toOffset > fromOffset;
      const uint32_t skip = backward ? length - n : 0;
      CopyOut(buffer, from, fromOffset + skip, n);
      CopyIn(buffer, to, toOffset + skip, n);
      if (!backward) {
        fromOffset += n;
        toOffset += n;
      }
      length -= n;
    }
  }
}

// ---- size ----------------------------------------------------------------

uint32_t mmGetSize(mmHandle h) {
  Header* p = Checked(h);
  if (p == nullptr) return 0;
  // The paged size includes the extra segment, so it is always a multiple of the segment size.
  return IsPaged(p) ? p->itsSegmentSize * p->size : p->size;
}

// The size the last mmSetSize left the handle at, including when that call failed.
uint32_t mmSizeSet(void) { return S.sizeSet; }

int mmGetHType(mmHandle h) {
  Header* p = Checked(h);
  return p != nullptr && IsPaged(p) ? mmHTYPE_PAGED : mmHTYPE_BLOCK;
}

// The handle may move, so callers must use the returned one. dontDie is read and cleared as in
// mmAlloc.
mmHandle mmSetSize(mmHandle h, uint32_t size) {
  const bool dontDie = S.dontDie;
  S.dontDie = false;
  Header* p = Checked(h);
  if (p == nullptr) return mmHNULL;
  const uint16_t id = p->itsNotifyId;

  if (IsPaged(p)) {
    const uint32_t seg = p->itsSegmentSize;
    // Same count rule as Allocate. A size that keeps the segment count changes nothing but the
    // list position.
    const uint32_t count = size / seg + 1;
    S.sizeSet = seg * count;
    if (count == p->size) {
      Touch(h);
      return h;
    }
    const uint64_t newAccounted = PagedBytes(seg, count);
    if (newAccounted > UINT32_MAX) return dontDie ? h : OutOfMemory(false);
    const uint32_t oldCount = p->size;
    const uint64_t oldAccounted = AccountedBytes(p);
    // Off the list while reclaims run. Trailing segments go before the table shrinks, and on
    // failure they stay released.
    Unlist(h);
    void** t = Table(h);
    for (uint32_t i = count; i < oldCount; ++i) ReleaseSegment(t[i], seg);
    void* mem = HeapReallocOrReclaim(p, sizeof(Header) + size_t{count} * sizeof(void*));
    // A failed growth leaves the table and its segments as they were.
    if (mem == nullptr) {
      if (count > oldCount) {
        Relist(h, id);
        S.sizeSet = seg * oldCount;
        return dontDie ? h : OutOfMemory(false);
      }
      mem = p;  // a table that could not shrink keeps its room
    }
    p = static_cast<Header*>(mem);
    h = HandleOf(mem);
    t = Table(h);
    // New table entries start uncommitted.
    for (uint32_t i = oldCount; i < count; ++i) t[i] = nullptr;
    p->size = count;
    S.accounted -= static_cast<uint32_t>(oldAccounted);
    Account(newAccounted);
    Relist(h, id);
    return h;
  }

  const uint32_t old = p->size;
  if (size <= old) {
    if (old - size < kShrinkKeep) {
      S.sizeSet = old;
      Touch(h);
      return h;
    }
  } else if (S.rounding && size < mmMaxLockSize() - 512) {
    // Growth is rounded up: below 16 to 16, below 32 to 32, otherwise to a multiple of 512, so
    // 1000 becomes 1024. This spares a reallocation at each small growth.
    size = size < 16 ? 16 : size < 32 ? 32 : (size + 511) / 512 * 512;
  }
  // Off the list while reclaims run, so that they cannot free it. Growth needs room for
  // what it adds to the budget.
  Unlist(h);
  // Only the growth needs room in the budget.
  if (size > old && !MakeRoom(uint64_t{size} - old, dontDie)) {
    Relist(h, id);
    S.sizeSet = old;
    return mmHNULL;
  }
  // Shrinking never reclaims, because a failed shrink is harmless.
  void* mem = size > old ? HeapReallocOrReclaim(p, sizeof(Header) + size_t{size})
                         : HeapRealloc(p, sizeof(Header) + size_t{size});
  if (mem == nullptr) {
    Relist(h, id);
    if (size < old) {  // a block that could not shrink stays as it is
      S.sizeSet = old;
      return h;
    }
    S.sizeSet = old;
    return dontDie ? h : OutOfMemory(false);
  }
  p = static_cast<Header*>(mem);
  p->size = size;
  // Only the data bytes change. The 12 header bytes stay counted.
  S.accounted -= old;
  Account(size);
  S.sizeSet = size;
  h = HandleOf(mem);
  Relist(h, id);
  return h;
}

// ---- figures and constants ----------------------------------------------------------------

uint32_t mmNBytes(int flags) {
  // Bits in 0x600 give the bytes in use, and 0x100 adds the budget left. 0x10F holds only 0x100,
  // so it asks for the budget left.
  uint32_t n = 0;
  if (flags & 0x600) n = InUse();
  if (flags & 0x100) n += S.vmTotal - InUse();
  return n;
}

uint32_t mmArrayFootprint(void) { return kDefaultSegment; }
uint32_t mmMaxPageSize(void) { return kDefaultSegment; }
uint32_t mmDefaultPageSize(void) { return kDefaultSegment; }
uint32_t mmNMMPageSize(void) { return kDefaultSegment; }
uint32_t mmMaxLockSize(void) { return 0xFFFFFFFFu; }
void mmDontDie(void) { S.dontDie = true; }
void mmDiscard(mmHandle h) { CoreAssert(h != mmHNULL); }
void mmMRU(mmHandle h) { CoreAssert(h != mmHNULL); }
void mmLRU(mmHandle h) { CoreAssert(h != mmHNULL); }
void mmDebugHandle(mmHandle) {}
uint32_t mmHighWater(void) { return S.highWater; }

// Counts memory the manager does not hold against the budget and returns the bytes in use.
uint32_t mmAddAccounted(uint32_t bytes) {
  Account(bytes);
  return InUse();
}

uint32_t mmSubAccounted(uint32_t bytes) {
  // Never below what is released, so the bytes in use cannot wrap.
  const uint32_t floor = S.released;
  // With accounted 500, released 200 and a request of 400, accounted becomes 200 and the bytes in
  // use 0.
  S.accounted = S.accounted - floor >= bytes ? S.accounted - bytes : floor;
  return InUse();
}

bool mmStoreOnce(uint32_t value) {
  // The first value stored wins, and later calls return false.
  if (S.valueStored) return false;
  S.valueStored = true;
  S.storedValue = value;
  return true;
}

uint32_t mmStoredValue(void) { return S.storedValue; }

// ---- memory pressure ----------------------------------------------------------------

int mmCheckInNotify(int kind, void* userData, mmNotifyProc callback) {
  // Named for the assertion's text.
  const mmNotifyProc NotifyParticipant = callback;
  CoreAssert(NotifyParticipant != NULL);
  if (callback == nullptr) return 0;
  size_t i = 0;
  while (i < S.participants.size() && S.participants[i].callback != nullptr) ++i;
  if (i == S.participants.size()) S.participants.push_back(Participant{});
  S.participants[i] = Participant{userData, kind, false, callback};
  return static_cast<int>(i + 1);
}

void mmCheckOutNotify(int id) {
  if (id <= 0 || static_cast<size_t>(id) > S.participants.size()) return;
  // Its list cells become holes and its handles are unregistered but stay allocated.
  S.participants[id - 1] = Participant{};
  if (S.condemned == nullptr) return;
  for (uint32_t i = 0; i < S.firstFreeCell; ++i) {
    if (S.condemned[i].h != mmHNULL && S.condemned[i].id == id) {
      Hdr(S.condemned[i].h)->itsNotifyId = 0;
      S.condemned[i] = Condemned{mmHNULL, 0};
      --S.liveCount;
    }
  }
}

void mmNotifyMe(mmHandle h, int id) {
  Header* p = Checked(h);
  CoreAssertText(S.condemned != nullptr, "mmInit before mmNotifyMe");
  if (p == nullptr || S.condemned == nullptr) return;
  // Id 0 only unregisters. If Append refuses, the handle stays unregistered.
  Unlist(h);
  if (id == 0) return;
  if (!Append(h, id)) return;
  // At the threshold the list is compacted first. If it is still full, reclaims free the oldest
  // handles until it is not or nothing more can be freed.
  if (S.firstFreeCell >= kMaxCondemned) {
    Compact();
    while (S.firstFreeCell >= kMaxCondemned) {
      if (!Reclaim(false)) break;
      Compact();
    }
  }
}

int mmReclaimMem(uint32_t bytes, int) {
  // dontDie is passed so that MakeRoom's trial allocation runs. The result is ignored, and the
  // call always answers 1.
  MakeRoom(bytes, true);
  S.dontDie = false;
  return 1;
}

int mmReclaimMemEx(uint32_t bytes) { return mmReclaimMem(bytes, 0); }

void mmPoll(int) {
  // Reclaims until the bytes in use are within the budget or no participant frees anything.
  while (InUse() > S.vmTotal) {
    if (!Reclaim(false)) break;
  }
}

bool mmSetReserve(uint32_t, uint32_t size, uint32_t, uint32_t maximum) {
  // A trial allocation that fails returns mmHNULL rather than ending. On failure the reserve
  // becomes the budget left after reclaiming, and success means `size` fits below it.
  mmHandle trial = mmTAlloc(size, mmPAGED, 0, mmSEG_FIT);
  bool ok = trial != mmHNULL;
  if (ok) {
    mmFree(trial);
  } else {
    mmReclaimMemEx(size);
    S.reserveMax = maximum;
    ok = size < mmNBytes(0x10F);
  }
  S.reserve = ok ? size : mmNBytes(0x10F);
  return ok;
}

void mmGetReserve(uint32_t* out0, uint32_t* reserve, uint32_t* out2, uint32_t* maximum) {
  if (out0 != nullptr) *out0 = 0;
  if (reserve != nullptr) *reserve = S.reserve;
  if (out2 != nullptr) *out2 = 0;
  if (maximum != nullptr) *maximum = S.reserveMax;
}

void mmReleaseReserve(void) {}

// ---- start, stop, log ----------------------------------------------------------------

void mmSetConfigOps(const mmConfigOps* ops) { S.configOps = ops; }

bool mmStarted(void) { return S.condemned != nullptr; }

void mmInit(void* userData, mmFillProc fill) {
  if (S.condemned == nullptr) {
    // The list is made once. A second mmInit keeps it and its registrations.
    S.condemned = static_cast<Condemned*>(calloc(kCondemnedEnd, sizeof(Condemned)));
    S.firstFreeCell = 0;
    S.liveCount = 0;
  }
  // The budget goes back to the default each time. Only a nonzero MM.VM_DESIRED replaces it.
  S.vmTotal = mmVMTOTAL_DEFAULT;
  uint32_t debugLevel = 0;
  if (S.configOps != nullptr) {
    Config* config = S.configOps->create();
    if (config != nullptr) {
      // The caller's fill procedure fills the configuration before any key is read.
      if (fill != nullptr) fill(config, userData);
      const uint32_t desired = ConfigNumber(config, "MM.VM_DESIRED", 0);
      if (desired != 0) S.vmTotal = desired;
      ConfigNumber(config, "MM.VM_REQUIRED", 0);  // read, not used
      ConfigNumber(config, "MM.VM_LEAVE", 0);
      ConfigNumber(config, "MM.NEAR_LEAVE", 0);
      debugLevel = ConfigNumber(config, "MM.DEBUG_LEVEL", 0);
      S.configOps->destroy(config);
    }
  }
  if (debugLevel != 0 && S.log == nullptr) OpenLog();
  if (S.emergency == nullptr) S.emergency = malloc(kEmergencySize);
}

void mmTerminate(void) {
  free(S.emergency);
  S.emergency = nullptr;
  S.participants.clear();
  S.participants.shrink_to_fit();
  if (S.condemned != nullptr) {
    for (uint32_t i = 0; i < S.firstFreeCell; ++i) {
      // Handles stay allocated but lose their registration, so a later Unlist on them does
      // nothing.
      if (S.condemned[i].h != mmHNULL) Hdr(S.condemned[i].h)->itsNotifyId = 0;
    }
    free(S.condemned);
    S.condemned = nullptr;
  }
  S.firstFreeCell = 0;
  S.liveCount = 0;
  // The high-water mark is of one run of the manager: a restart begins it at what is
  // still accounted, so a run's figure never carries an earlier run's peak.
  S.highWater = S.accounted;
  if (S.log != nullptr) {
    fclose(S.log);
    S.log = nullptr;
  }
}

void mmLogMsg(const char* format, ...) {
  // Without a log, opened only when MM.DEBUG_LEVEL is nonzero, messages are dropped.
  if (S.log == nullptr) return;
  va_list args;
  va_start(args, format);
  vfprintf(S.log, format, args);
  va_end(args);
}

void mmFlushLog(void) {
  if (S.log != nullptr) fflush(S.log);
}

void mmDebug(int flags, int) {
  // Bit 1 writes the statistics. Every call flushes the log.
  if (flags & 1) {
    const unsigned long total = S.vmTotal, inUse = InUse(), reserve = S.reserve,
                        reserveMax = S.reserveMax, freeBytes = mmNBytes(0x100);
    mmLogMsg("\n*** MM Statistics ***\n");
    mmLogMsg("Total Real+Disk   : %-9lu    In use       : %lu\n", total, inUse);
    mmLogMsg("Addressabl reserve: %-9lu    VM reserve   : %lu\n", 0ul, reserve);
    mmLogMsg("AM reserve max    : %-9lu    VM reserv max: %lu\n", 0ul, reserveMax);
    mmLogMsg("Total Far Bytes   : %-9lu    Far Free     : %lu\n", total, freeBytes);
    mmLogMsg("      Far In use  : %-9lu    Far Locked   : %lu\n", inUse, inUse);
    mmLogMsg("      Far Avail   : %-9lu    Far Stashed  : %lu\n", total, 0ul);
    mmLogMsg("\n");
  }
  mmFlushLog();
}

// ---- malloc look-alike ----------------------------------------------------------------
// Each block carries a prefix holding the handle it lives in (null: from the process heap)
// and its size.

namespace {
// The prefix holds the owning handle and the size, and its 16 bytes keep the body 16-byte aligned.
struct MallocPrefix {
  mmHandle owner;
  uint32_t size;
  uint32_t pad;
};
static_assert(sizeof(MallocPrefix) == 16, "malloc look-alike blocks stay 16-byte aligned");

MallocPrefix* PrefixOf(void* p) { return static_cast<MallocPrefix*>(p) - 1; }

void* MallocBody(void* base, mmHandle owner, uint32_t size) {
  MallocPrefix* m = static_cast<MallocPrefix*>(base);
  *m = MallocPrefix{owner, size, 0};
  return m + 1;
}

// A block handle whose data starts with the prefix. Recording the handle as owner lets
// mmMallocFree free the whole handle.
void* MallocInHandle(uint32_t size) {
  mmHandle h = mmAlloc(static_cast<uint32_t>(sizeof(MallocPrefix) + size), mmBLOCK, 10, 0);
  void* p = h != mmHNULL ? mmLock(h) : nullptr;
  CoreAssert(p != NULL);
  return p != nullptr ? MallocBody(p, h, size) : nullptr;
}
}  // namespace

void* mmMalloc(uint32_t size) {
  ++S.mallocCount;
  // Heap first. After one heap failure, every later allocation goes into handles until
  // mmMallocFree returns a heap block while returning to the heap is enabled.
  if (S.mallocUseHeap) {
    if (void* base = HeapAlloc(sizeof(MallocPrefix) + size, false)) return MallocBody(base, mmHNULL, size);
    S.mallocUseHeap = false;
  }
  return MallocInHandle(size);
}

void mmMallocFree(void* p) {
  if (p == nullptr) return;
  --S.mallocCount;
  MallocPrefix* m = PrefixOf(p);
  // Handle blocks go back through mmFree and heap blocks to the heap.
  if (m->owner != mmHNULL) {
    mmFree(m->owner);
  } else {
    free(m);
    if (S.mallocReturnToHeap) S.mallocUseHeap = true;
  }
}

void* mmMallocResize(void* p, uint32_t size) {
  if (p == nullptr) return mmMalloc(size);
  MallocPrefix* m = PrefixOf(p);
  const uint32_t old = m->size;
  if (m->owner != mmHNULL) {
    // mmSetSize may move the handle, so the prefix is written again at the returned one.
    mmHandle n = mmSetSize(m->owner, static_cast<uint32_t>(sizeof(MallocPrefix) + size));
    if (n == mmHNULL) return nullptr;
    return MallocBody(n, n, size);
  }
  // A failed realloc leaves the old block intact, so its data can still be copied out before it is
  // freed.
  if (void* nb = HeapRealloc(m, sizeof(MallocPrefix) + size)) return MallocBody(nb, mmHNULL, size);
  // The heap failed: move the data into a handle.
  void* q = MallocInHandle(size);
  if (q == nullptr) return nullptr;
  // Copies the smaller of the old and new sizes.
  memcpy(q, p, old < size ? old : size);
  free(m);
  return q;
}

void mmMallocReport(void) {
  // Reports only a nonzero count of blocks not freed since the last reset.
  if (S.mallocCount != 0) NativeDebug("\n%u unfreed mallocs", S.mallocCount);
}

void mmMallocReset(int returnToHeap) {
  S.mallocCount = 0;
  S.mallocReturnToHeap = returnToHeap != 0;
}

// ---- testing ----------------------------------------------------------------

void mmSetFault(int source, uint32_t succeed, uint32_t fail) {
  // mmFAULT_PAGES selects the page source. Any other value selects the heap.
  Fault& f = source == mmFAULT_PAGES ? S.pageFault : S.heapFault;
  f = Fault{succeed, fail};
}
