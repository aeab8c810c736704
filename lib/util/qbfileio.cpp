// QB files: physical and virtual files, the stream buffer and the block cache.
#include "lib/util/qbfileio.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/base/native.h"
#include "lib/util/array.h"
#include "lib/util/cache.h"

// The base class reports every operation except OpenCount as not offered and returns a neutral
// value; the physical and virtual files override them.
bool QBFile::Open() { CoreNotOffered(); return false; }
void QBFile::Close() { CoreNotOffered(); }
void QBFile::Destroy() { CoreNotOffered(); }
bool QBFile::AddFile(mmHandle, uint32_t, uint32_t) { CoreNotOffered(); return false; }
uint32_t QBFile::OpenCount() { return OpenCount_; }
uint32_t QBFile::Size() { CoreNotOffered(); return 0; }
uint32_t QBFile::Tell() { CoreNotOffered(); return 0; }
bool QBFile::UpdateTime(time_t*) { CoreNotOffered(); return false; }
void QBFile::SetCacheMode(int) { CoreNotOffered(); }
uint32_t QBFile::Read(void*, int32_t, uint32_t, uint32_t) { CoreNotOffered(); return 0; }
uint32_t QBFile::ReadToHandle(mmHandle, uint32_t, int32_t, uint32_t, uint32_t) { CoreNotOffered(); return 0; }
void QBFile::Copy(void*) { CoreNotOffered(); }

namespace {

// ---- stream buffer and block cache ----

struct BlockDesc {
  // Id of the file the block was read under; objects sharing an id share blocks.
  uint32_t cacheId;
  // File offset of the block's first byte, a multiple of cQBFILE_BLOCK.
  uint32_t offset;
  uint32_t mode;   // 0: free
  uint32_t valid;  // bytes read into it: cQBFILE_BLOCK, or fewer for a file's short last block
};

// A single stream buffer of `total` blocks is shared by every physical file, with one descriptor
// per block.
struct StreamBuffer {
  // The handle stays locked from allocation until it is freed, so `data` stays valid.
  mmHandle handle = mmHNULL;
  uint8_t* data = nullptr;
  std::vector<BlockDesc> desc;
  uint32_t total = 0;         // stream blocks + 1
  uint32_t streamBlocks = 0;
  // Index from which TakeBlocks hands out the next blocks.
  uint32_t fill = 0;
  // Number of descriptors whose mode is nonzero.
  uint32_t occupied = 0;
  // Block cache; null until QBFileInitialize creates it.
  mmHandle cache = mmHNULL;
};
StreamBuffer SB;

struct CacheIdUse {
  // Native handle whose objects share this id.
  NativeFileHandle slot;  // -1: an id of its own, never shared
  uint32_t id;
  // Number of file objects holding this id; the last release drops its blocks.
  uint32_t uses;
};
std::vector<CacheIdUse> g_ids;
// At most this many ids are shared by native handle; later ids get slot -1 and AcquireId never
// finds them.
constexpr size_t kSharedIds = 100;
uint32_t g_unboundIds = 0;  // ids handed out with no block cache

uint32_t NewId() {
  // Ids come from the block cache when there is one, otherwise from a counter starting at 1.
  if (SB.cache != mmHNULL) return CacheCheckIn(SB.cache);
  return ++g_unboundIds;
}

void EnsureStream() {
  // Allocates a default stream buffer on the first buffered read when none was set up.
  if (SB.handle == mmHNULL) QBFileSetStreamSize(16384);
}

// Objects over the same native handle get the same id so they serve each other's blocks; only
// shared entries are counted towards the limit.
uint32_t AcquireId(NativeFileHandle slot) {
  size_t shared = 0;
  for (CacheIdUse& u : g_ids) {
    if (u.slot < 0) continue;
    ++shared;
    if (u.slot == slot) {
      ++u.uses;
      return u.id;
    }
  }
  uint32_t id = NewId();
  g_ids.push_back({shared < kSharedIds ? slot : -1, id, 1});
  return id;
}

// Counts one more holder for a copied object; an unknown id is ignored.
void UseId(uint32_t id) {
  for (CacheIdUse& u : g_ids) {
    if (u.id == id) {
      ++u.uses;
      return;
    }
  }
}

// The last use of an id drops its blocks from the stream buffer and the block cache, so
// that nothing read under it can ever be served again.
void ReleaseId(uint32_t id) {
  for (size_t i = 0; i < g_ids.size(); ++i) {
    if (g_ids[i].id != id) continue;
    // While other holders remain, nothing is dropped.
    if (--g_ids[i].uses != 0) return;
    g_ids.erase(g_ids.begin() + static_cast<long>(i));
    for (BlockDesc& d : SB.desc) {
      if (d.mode != 0 && d.cacheId == id) {
        d = BlockDesc{};
        --SB.occupied;
      }
    }
    if (SB.cache != mmHNULL) CacheCheckOut(SB.cache, id);
    return;
  }
}

// Frees one slot; full blocks read in a mode above 1 go to the block cache first, with 1 as the
// last argument for modes above 2 and 0 otherwise.
void ReleaseBlock(uint32_t i) {
  BlockDesc& d = SB.desc[i];
  if (d.mode == 0) return;
  // A short block goes no further: another object may know the file longer.
  if (d.mode > 1 && SB.cache != mmHNULL && d.valid == cQBFILE_BLOCK) {
    uint32_t off = d.offset;
    CachePutPtr(SB.cache, d.cacheId, &off, SB.data + static_cast<size_t>(i) * cQBFILE_BLOCK, cQBFILE_BLOCK,
                d.mode > 2 ? 1 : 0);
  }
  d = BlockDesc{};
  --SB.occupied;
}

// Returns the index of `n` consecutive slots made free; n must not exceed total.
uint32_t TakeBlocks(uint32_t n) {
  CoreAssertText(n <= SB.total, "blocks_needed <= TotalBlocks");
  // An empty buffer restarts filling at slot 0.
  if (SB.occupied == 0) SB.fill = 0;
  if (SB.fill >= SB.total) SB.fill = 0;
  // Example: total 5, fill 3, n 3 releases slots 3 and 4, moves slots 0 to 2 into 2 to 4, clears 0
  // and 1, and then releases 0 to 2, so the block moved into slot 2 also goes.
  if (SB.total - SB.fill < n) {
    for (uint32_t i = SB.fill; i < SB.total; ++i) ReleaseBlock(i);
    uint32_t keep = SB.fill;
    uint32_t to = SB.total - keep;
    std::memmove(SB.data + static_cast<size_t>(to) * cQBFILE_BLOCK, SB.data, static_cast<size_t>(keep) * cQBFILE_BLOCK);
    std::memmove(SB.desc.data() + to, SB.desc.data(), keep * sizeof(BlockDesc));
    for (uint32_t i = 0; i < to; ++i) SB.desc[i] = BlockDesc{};
    SB.fill = 0;
  }
  // The returned slots are released before reuse, which sends their full blocks to the block
  // cache.
  for (uint32_t i = SB.fill; i < SB.fill + n; ++i) ReleaseBlock(i);
  return SB.fill;
}

// Records `n` blocks read from `offset`, the last holding `lastValid` bytes.
void RecordBlocks(uint32_t first, uint32_t n, uint32_t cacheId, uint32_t offset, uint32_t mode,
                  uint32_t lastValid = cQBFILE_BLOCK) {
  // Example: n 3 from offset 0 with lastValid 100 records offsets 0, B and 2B holding B, B and 100
  // bytes, where B is cQBFILE_BLOCK.
  for (uint32_t i = 0; i < n; ++i) {
    SB.desc[first + i] = BlockDesc{cacheId, offset + i * cQBFILE_BLOCK, mode, i + 1 == n ? lastValid : cQBFILE_BLOCK};
    ++SB.occupied;
  }
  // The next blocks are handed out after these.
  SB.fill = first + n;
}

// ---- physical file ----

class PhysicalFile final : public QBFile {
 public:
  // Takes a shareable native handle for the name, an id shared with other objects over that
  // handle, and a copy of the name for messages.
  explicit PhysicalFile(const char* name) {
    Type = cPHYSICALFILE;
    slot_ = NativeFileHandleShareableCreate(name);
    cacheId_ = AcquireId(slot_);
    uint32_t n = static_cast<uint32_t>(std::strlen(name)) + 1;
    name_ = mmAlloc(n, mmBLOCK, cQBFILE_CATEGORY, 0);
    std::memcpy(mmLock(name_), name, n);
    mmUnlock(name_);
  }

  bool Open() override {
    // Position -1 means nothing was read since opening: Tell gives 0, an offset of -1 reads from
    // 0, and GetBlock sees no sequential reading.
    position_ = -1;
    // A failed native open returns false and leaves the open count as it is.
    if (!NativeOpen(slot_, 0)) return false;
    spare_ = 0;
    if (CoreDebug) {
      if (OpenCount_ > 0) {
        NativeDebug("\nOldOpen: %s openned as %3u -- OpenCount: %u", Name(), static_cast<unsigned>(slot_), OpenCount_);
      } else {
        NativeDebug("\nNewOpen: %s openned as %3u", Name(), static_cast<unsigned>(slot_));
      }
    }
    // Each successful Open needs a matching Close; only the last one closes the native handle.
    ++OpenCount_;
    // The size is read once and then cached; a cached 0 is read again on the next call.
    if (size_ == 0) size_ = NativeGetSize(slot_);
    return true;
  }

  void Close() override {
    // Closing a file that is not open is ignored.
    if (OpenCount_ == 0) return;
    if (--OpenCount_ == 0) {
      if (CoreDebug) NativeDebug("\nFileClose: %3u (%s) -- open count: %u", static_cast<unsigned>(slot_), Name(), OpenCount_);
      NativeClose(slot_);
    }
  }

  void Destroy() override {
    // Destroy expects every Open to have been closed.
    CoreAssertText(OpenCount_ == 0, "File->OpenCount == 0");
    if (cacheId_ != cQBFILE_NONE) ReleaseId(cacheId_);
    cacheId_ = cQBFILE_NONE;
    NativeFileHandleDestroy(slot_);
    if (name_ != mmHNULL) mmFree(name_);
    name_ = mmHNULL;
    CoreObjectEnd(this);
  }

  bool AddFile(mmHandle, uint32_t, uint32_t) override {
    // A physical file takes no members: AddFile asserts and returns false.
    NativeAssert("0", __FILE__, __LINE__);
    return false;
  }

  uint32_t Size() override {
    // Each object caches its own size, so two objects over one growing file can disagree.
    if (size_ == 0) size_ = NativeGetSize(slot_);
    return size_;
  }
  uint32_t Tell() override { return position_ < 0 ? 0 : static_cast<uint32_t>(position_); }
  bool UpdateTime(time_t* time) override { return NativeGetUpdateTime(slot_, time); }

  void SetCacheMode(int mode) override {
    // A fresh id of its own (slot -1) keeps this object from sharing blocks with any other.
    if (mode == cQBFILE_NEW_CACHE_ID) {
      if (cacheId_ != cQBFILE_NONE) ReleaseId(cacheId_);
      cacheId_ = NewId();
      g_ids.push_back({-1, cacheId_, 1});
      return;
    }
    // The flag bit turns sequential read-ahead off; the rest is the mode: 0 reads directly, 1 uses
    // the stream buffer, above 1 also the block cache.
    sequential_ = (mode & cQBFILE_SEQUENTIAL_OFF) == 0;
    mode_ = mode & ~cQBFILE_SEQUENTIAL_OFF;
  }

  uint32_t Read(void* buffer, int32_t offset, uint32_t length, uint32_t readAhead) override {
    // Reading an unopened file is reported through SBadEnd when the name is known, then BadEnd.
    if (OpenCount_ == 0) {
      if (name_ != mmHNULL) SBadEnd("Cannot open file %s", Name());
      BadEnd(ecQBFileNotOpen, "?");
    }
    return Transfer(buffer, mmHNULL, 0, offset, length, readAhead);
  }

  uint32_t ReadToHandle(mmHandle handle, uint32_t handleOffset, int32_t offset, uint32_t length,
                        uint32_t readAhead) override {
    // ReadToHandle on a closed file asserts and reads nothing.
    if (!(OpenCount_ > 0)) {
      NativeAssert("File->OpenCount > 0", __FILE__, __LINE__);
      return 0;
    }
    return Transfer(nullptr, handle, handleOffset, offset, length, readAhead);
  }

  void Copy(void* target) override {
    // The copy is closed, gets its own native handle and no name, and holds one more use of the
    // shared id.
    PhysicalFile* c = ::new (target) PhysicalFile(*this);
    c->OpenCount_ = 0;
    c->slot_ = NativeFileHandleCopyCreate(slot_);
    if (cacheId_ != cQBFILE_NONE) UseId(cacheId_);
    // Without a name handle, the copy's Destroy leaves the original's name alone and its messages
    // show "?".
    c->name_ = mmHNULL;
  }

 private:
  PhysicalFile(const PhysicalFile&) = default;

  const char* Name() const { return name_ != mmHNULL ? static_cast<const char*>(mmGetPtr(name_)) : "?"; }

  // Reads into a buffer or a handle (or nowhere: read-ahead only).
  uint32_t Transfer(void* buffer, mmHandle handle, uint32_t handleOffset, int32_t offset, uint32_t length,
                    uint32_t readAhead) {
    // An offset of -1 reads from the last position, or from 0 when none is known.
    uint32_t off = offset == -1 ? (position_ < 0 ? 0 : static_cast<uint32_t>(position_)) : static_cast<uint32_t>(offset);
    uint32_t size = Size();
    if (off >= size) return 0;
    // Example: size 100, read at 90 for 50 bytes gives at most 10.
    length = std::min(length, size - off);
    uint32_t done = 0;
    // Mode 0 bypasses the stream buffer and the block cache.
    if (mode_ == 0) {
      if (handle == mmHNULL) {
        if (buffer == nullptr) {
          NativeAssert("Buffer != NULL", __FILE__, __LINE__);
          return 0;
        }
        done = Direct(static_cast<uint8_t*>(buffer), off, length);
      } else {
        // Reads into a handle go through a bounce buffer chunk by chunk; a short chunk ends the
        // loop at the end of the data.
        std::vector<uint8_t> bounce(std::max<uint32_t>(QBFileGetStreamSize(), cQBFILE_BLOCK));
        while (done < length) {
          uint32_t want = std::min<uint32_t>(length - done, static_cast<uint32_t>(bounce.size()));
          uint32_t got = Direct(bounce.data(), off + done, want);
          mmPut(bounce.data(), handle, handleOffset + done, got);
          done += got;
          if (got < want) break;
        }
      }
      position_ = static_cast<int64_t>(off) + done;
      return done;
    }
    EnsureStream();
    // In mode 1 a read-ahead with no destination is limited to the stream size.
    if (mode_ == 1 && buffer == nullptr && handle == mmHNULL) length = std::min(length, QBFileGetStreamSize());
    while (done < length) {
      uint32_t avail = 0;
      // The wanted count includes the read-ahead, so a fresh native read can cover both this
      // request and what follows.
      const uint8_t* p = GetBlock(off + done, readAhead + (length - done), &avail);
      // No bytes at this offset ends the read with what was done so far.
      if (avail == 0) break;
      uint32_t n = std::min(avail, length - done);
      if (buffer != nullptr) std::memcpy(static_cast<uint8_t*>(buffer) + done, p, n);
      if (handle != mmHNULL) mmPut(p, handle, handleOffset + done, n);
      done += n;
      // The position is updated at each step so GetBlock's sequential test sees the progress.
      position_ = static_cast<int64_t>(off) + done;
    }
    position_ = static_cast<int64_t>(off) + done;
    return done;
  }

  uint32_t Direct(uint8_t* buffer, uint32_t off, uint32_t length) {
    if (!NativeSeek(slot_, off)) return 0;
    uint32_t done = 0;
    while (done < length) {
      uint32_t n = NativeRead(slot_, buffer + done, length - done);
      // A native read of 0 bytes ends the loop.
      if (n == 0) break;
      done += n;
    }
    return done;
  }

  // Serves bytes at `offset` from the stream buffer, then from the block cache for modes above 1,
  // then from a native read into fresh slots.
  const uint8_t* GetBlock(uint32_t offset, uint32_t wanted, uint32_t* avail) {
    NativeIdle();
    // Relies on cQBFILE_BLOCK being a power of two; offset 2B+5 gives start 2B and within 5.
    uint32_t start = offset & ~(cQBFILE_BLOCK - 1);
    uint32_t within = offset - start;
    for (uint32_t i = 0; i < SB.total; ++i) {
      BlockDesc& d = SB.desc[i];
      if (d.mode != 0 && d.cacheId == cacheId_ && d.offset == start) {
        // A short block is served up to its bytes; when this object knows the file longer,
        // the file grew since: the block goes and is read again.
        if (d.valid < cQBFILE_BLOCK && Size() > start + d.valid) {
          d = BlockDesc{};
          --SB.occupied;
          break;
        }
        // Past the valid bytes of a short block there is nothing more: end of file.
        if (within >= d.valid) {
          *avail = 0;
          return nullptr;
        }
        *avail = d.valid - within;
        return SB.data + static_cast<size_t>(i) * cQBFILE_BLOCK + within;
      }
    }
    if (mode_ > 1 && SB.cache != mmHNULL) {
      uint32_t key = start;
      // The slot is taken before asking the cache; on a miss it stays free and is handed out again
      // below.
      uint32_t b = TakeBlocks(1);
      uint8_t* dst = SB.data + static_cast<size_t>(b) * cQBFILE_BLOCK;
      if (CacheGetPtr(SB.cache, cacheId_, &key, dst, cQBFILE_BLOCK) != nullptr) {
        RecordBlocks(b, 1, cacheId_, start, static_cast<uint32_t>(mode_));
        *avail = cQBFILE_BLOCK - within;
        return dst + within;
      }
    }
    uint32_t whole = SB.total * cQBFILE_BLOCK;
    // Rounds within plus wanted up to whole blocks, capped at the whole buffer; within 5 with
    // wanted 10 gives one block, with wanted B two.
    uint64_t len64 = (static_cast<uint64_t>(wanted) + within + cQBFILE_BLOCK - 1) / cQBFILE_BLOCK * cQBFILE_BLOCK;
    uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(len64, whole));
    // Sequential means the last position lies at or after this offset and no more than one block
    // past it.
    bool seq = sequential_ && position_ >= 0 && position_ >= offset && position_ - offset <= cQBFILE_BLOCK;
    // Sequential reading grows the read: mode 1 to at least the stream size, other modes to the
    // whole buffer.
    if (len < whole && seq) len = mode_ == 1 ? std::max(len, QBFileGetStreamSize()) : whole;
    uint32_t n = len / cQBFILE_BLOCK;
    uint32_t first = TakeBlocks(n);
    uint8_t* dst = SB.data + static_cast<size_t>(first) * cQBFILE_BLOCK;
    uint32_t got = 0;
    uint32_t fileLeft = Size() > start ? Size() - start : 0;
    // The read never asks past the size this object knows.
    uint32_t toRead = std::min(len, fileLeft);
    if (NativeSeek(slot_, start)) {
      while (got < toRead) {
        uint32_t r = NativeRead(slot_, dst + got, toRead - got);
        if (r == 0) break;
        got += r;
      }
    }
    // Nothing was read at the requested offset.
    if (got <= within) {
      *avail = 0;
      return nullptr;
    }
    // Blocks are recorded only when no error was reported.
    if (LastErrorCode() == 0) {
      CoreAssertText(cacheId_ > cQBFILE_NONE, "Pfile->CacheId > cQBFILE_NONE");
      // Only whole blocks and the file's last block are kept: a short block in the middle
      // must never be served as if it were whole.
      uint32_t blocks = got == toRead ? (got + cQBFILE_BLOCK - 1) / cQBFILE_BLOCK : got / cQBFILE_BLOCK;
      // Example: toRead 2.5B fully read records three blocks, the last with 0.5B; a short read of
      // 2.5B records two.
      if (blocks > 0)
        RecordBlocks(first, blocks, cacheId_, start, static_cast<uint32_t>(mode_),
                     std::min(cQBFILE_BLOCK, got - (blocks - 1) * cQBFILE_BLOCK));
    }
    *avail = got - within;
    return dst + within;
  }

  NativeFileHandle slot_ = -1;
  uint32_t size_ = 0;
  uint32_t cacheId_ = cQBFILE_NONE;
  // Default mode 2 uses both the stream buffer and the block cache.
  int mode_ = 2;
  bool sequential_ = true;
  int64_t position_ = -1;
  uint32_t spare_ = 0;
  mmHandle name_ = mmHNULL;
};

// ---- virtual file ----

struct Member {
  // Offset in the member file where its part starts.
  uint32_t start;
  uint32_t length;  // 0: to the member's end
  // The member file's size, refreshed on each Open.
  uint32_t size;
  uint32_t pad;
  // The member's file object itself, copied into the table.
  alignas(16) unsigned char object[cQBFILE_OBJECT_SIZE];
  // std::launder gives a usable pointer to the object living in the byte array.
  QBFile* File() { return std::launder(reinterpret_cast<QBFile*>(object)); }
  // Example: length 0, size 100, start 30 gives 70; start 120 gives 0.
  uint32_t Extent() const { return length != 0 ? length : (size > start ? size - start : 0); }
};

class VirtualFile final : public QBFile {
 public:
  // destroyMembers_ decides whether AddFile frees the handed handle and whether Destroy destroys
  // the members.
  explicit VirtualFile(bool destroyMembers) : destroyMembers_(destroyMembers) { Type = cVIRTUALFILE; }

  // Each call grows the table by one member and copies up to cQBFILE_OBJECT_SIZE bytes of the
  // member object from the handle; it always returns true.
  bool AddFile(mmHandle member, uint32_t start, uint32_t length) override {
    uint32_t n = count_ + 1;
    table_ = table_ == mmHNULL ? mmAlloc(n * sizeof(Member), mmBLOCK | mmZERO, cQBFILE_CATEGORY, 0)
                               : mmSetSize(table_, n * sizeof(Member));
    Member* m = Members() + count_;
    std::memset(static_cast<void*>(m), 0, sizeof *m);
    m->start = start;
    m->length = length;
    std::memcpy(m->object, mmLock(member), std::min<uint32_t>(mmGetSize(member), cQBFILE_OBJECT_SIZE));
    mmUnlock(member);
    // In a non-destructive file the handle stays with the caller.
    if (destroyMembers_) mmFree(member);
    // The size is taken from the member at once, before any Open.
    m->size = m->File()->Size();
    ++count_;
    mmUnlock(table_);
    return true;
  }

  bool Open() override {
    Member* ms = Members();
    for (uint32_t i = 0; i < count_; ++i) {
      // Either every member opens or none stays open: on a failure the members opened so far are
      // closed again.
      if (!ms[i].File()->Open()) {
        for (uint32_t j = 0; j < i; ++j) ms[j].File()->Close();
        mmUnlock(table_);
        return false;
      }
    }
    ++OpenCount_;
    // The total is recomputed from the members' fresh sizes.
    total_ = 0;
    for (uint32_t i = 0; i < count_; ++i) {
      ms[i].size = ms[i].File()->Size();
      total_ += ms[i].Extent();
    }
    // Members() locks only when a table exists, hence the test before unlocking.
    if (table_ != mmHNULL) mmUnlock(table_);
    return true;
  }

  void Close() override {
    if (!(OpenCount_ > 0)) {
      NativeAssert("file->OpenCount > 0", __FILE__, __LINE__);
      return;
    }
    --OpenCount_;
    Member* ms = Members();
    for (uint32_t i = 0; i < count_; ++i) ms[i].File()->Close();
    if (table_ != mmHNULL) mmUnlock(table_);
  }

  void Destroy() override {
    CoreAssertText(OpenCount_ == 0, "file->OpenCount == 0");
    if (table_ != mmHNULL) {
      Member* ms = Members();
      if (destroyMembers_) {
        // Members are destroyed only when this file owns them.
        for (uint32_t i = 0; i < count_; ++i) ms[i].File()->Destroy();
      }
      mmUnlock(table_);
      mmFree(table_);
    }
    table_ = mmHNULL;
    count_ = 0;
    CoreObjectEnd(this);
  }

  uint32_t Size() override {
    // A total of 0 counts as not known, so an empty file recomputes it on each call.
    if (total_ == 0) {
      Member* ms = Members();
      for (uint32_t i = 0; i < count_; ++i) total_ += ms[i].Extent();
      if (table_ != mmHNULL) mmUnlock(table_);
    }
    return total_;
  }
  uint32_t Tell() override { return position_; }
  bool UpdateTime(time_t* time) override {
    if (count_ == 0) return false;
    // The update time is the first member's.
    bool r = Members()[0].File()->UpdateTime(time);
    mmUnlock(table_);
    return r;
  }
  void SetCacheMode(int mode) override {
    Member* ms = Members();
    // Every member receives the mode, including a request for a new cache id.
    for (uint32_t i = 0; i < count_; ++i) ms[i].File()->SetCacheMode(mode);
    if (table_ != mmHNULL) mmUnlock(table_);
  }

  uint32_t Read(void* buffer, int32_t offset, uint32_t length, uint32_t readAhead) override {
    return Transfer(buffer, mmHNULL, 0, offset, length, readAhead);
  }
  uint32_t ReadToHandle(mmHandle handle, uint32_t handleOffset, int32_t offset, uint32_t length,
                        uint32_t readAhead) override {
    return Transfer(nullptr, handle, handleOffset, offset, length, readAhead);
  }

  void Copy(void* target) override {
    // Each member object is copied through its own Copy into a new table; the copy starts at
    // position 0.
    VirtualFile* c = ::new (target) VirtualFile(destroyMembers_);
    c->total_ = total_;
    c->position_ = 0;
    if (count_ == 0) return;
    c->count_ = count_;
    uint32_t bytes = count_ * static_cast<uint32_t>(sizeof(Member));
    c->table_ = mmAlloc(bytes, mmBLOCK | mmZERO, cQBFILE_CATEGORY, 0);
    Member* from = Members();
    Member* to = static_cast<Member*>(mmLock(c->table_));
    for (uint32_t i = 0; i < count_; ++i) {
      to[i].start = from[i].start;
      to[i].length = from[i].length;
      to[i].size = from[i].size;
      from[i].File()->Copy(to[i].object);
    }
    mmUnlock(c->table_);
    mmUnlock(table_);
    c->destroyMembers_ = true;  // the copies of the members belong to the copy
  }

 private:
  Member* Members() { return table_ == mmHNULL ? nullptr : static_cast<Member*>(mmLock(table_)); }

  uint32_t Transfer(void* buffer, mmHandle handle, uint32_t handleOffset, int32_t offset, uint32_t length,
                    uint32_t readAhead) {
    uint32_t off = offset == -1 ? position_ : static_cast<uint32_t>(offset);
    uint32_t size = Size();
    if (off >= size) return 0;
    length = std::min(length, size - off);
    Member* ms = Members();
    uint32_t done = 0, base = 0;
    // Example: extents 100 and 50, read at 90 for 30: 10 bytes from member 0 at its start plus 90,
    // then 20 from member 1 at its start.
    for (uint32_t i = 0; i < count_ && done < length; ++i) {
      uint32_t extent = ms[i].Extent();
      if (off + done >= base + extent) {
        base += extent;
        continue;
      }
      uint32_t within = off + done - base;
      uint32_t want = std::min(extent - within, length - done);
      int32_t at = static_cast<int32_t>(ms[i].start + within);
      uint32_t got = handle != mmHNULL
                         ? ms[i].File()->ReadToHandle(handle, handleOffset + done, at, want, readAhead)
                         : ms[i].File()->Read(buffer != nullptr ? static_cast<uint8_t*>(buffer) + done : nullptr, at,
                                              want, readAhead);
      done += got;
      // A short member read ends the whole read.
      if (got < want) break;
      base += extent;
    }
    if (table_ != mmHNULL) mmUnlock(table_);
    position_ = off + done;
    return done;
  }

  uint32_t count_ = 0;
  mmHandle table_ = mmHNULL;
  // Sum of member extents; 0 means not computed.
  uint32_t total_ = 0;
  uint32_t position_ = 0;
  bool destroyMembers_ = true;
};

// Both kinds are constructed in cQBFILE_OBJECT_SIZE bytes, in handles and in member slots.
static_assert(sizeof(PhysicalFile) <= cQBFILE_OBJECT_SIZE);
static_assert(sizeof(VirtualFile) <= cQBFILE_OBJECT_SIZE);

}  // namespace

// ---- process-wide set-up ----

bool QBFileInitialize(uint32_t streamBytes, uint32_t cacheEntries) {
  // The stream buffer is replaced on every call; the cache is created only once, and a failure
  // returns false with the new stream buffer kept.
  QBFileSetStreamSize(streamBytes);
  if (SB.cache == mmHNULL) {
    SB.cache = CacheCreate(cacheEntries, 4, 4);
    if (SB.cache == mmHNULL) return false;
    CacheActivate(SB.cache);
  }
  return true;
}

void QBFileSetStreamSize(uint32_t bytes) {
  // Replacing the buffer drops every recorded block without sending it to the block cache.
  if (SB.handle != mmHNULL) {
    mmUnlock(SB.handle);
    mmFree(SB.handle);
  }
  // Rounds up to a multiple of 8192: 10000 becomes 16384, and anything above 0xFFFF becomes 57344.
  uint32_t rounded = static_cast<uint32_t>((static_cast<uint64_t>(bytes) + 8191) / 8192 * 8192);
  if (rounded > 0xFFFF) rounded = 57344;
  // Rounded values up to 21504 are only 0, 8192 or 16384; larger ones give 10 stream blocks.
  SB.streamBlocks = rounded <= 21504 ? (rounded / cQBFILE_BLOCK) % 16 : 10;
  // One block more than the stream is kept.
  SB.total = SB.streamBlocks + 1;
  SB.handle = mmAlloc(SB.total * cQBFILE_BLOCK, mmBLOCK | mmZERO, cQBFILE_CATEGORY, 0);
  SB.data = static_cast<uint8_t*>(mmLock(SB.handle));
  SB.desc.assign(SB.total, BlockDesc{});
  SB.fill = 0;
  SB.occupied = 0;
}

// Stream size in bytes is the number of stream blocks times the block size.
uint32_t QBFileGetStreamSize(void) { return SB.streamBlocks * cQBFILE_BLOCK; }

void QBFileTerminate(void) {
  // After termination, EnsureStream allocates a default buffer again on the next buffered read.
  if (SB.cache != mmHNULL) {
    CacheDeActivate(SB.cache);
    CacheDestroy(SB.cache);
    mmFree(SB.cache);
    SB.cache = mmHNULL;
  }
  if (SB.handle != mmHNULL) {
    mmUnlock(SB.handle);
    mmFree(SB.handle);
  }
  SB.handle = mmHNULL;
  SB.data = nullptr;
  SB.desc.clear();
  SB.total = SB.streamBlocks = SB.fill = SB.occupied = 0;
}

// ---- creation ----

QBFile* PhysicalFilePtrCreate(void* object, const char* name) { return CorePtrConstruct<PhysicalFile>(object, name); }

// The object lives in a handle the caller owns, unlocked on return.
mmHandle PhysicalFileCreate(const char* name) {
  mmHandle h = mmAlloc(cQBFILE_OBJECT_SIZE, mmBLOCK | mmZERO, cQBFILE_CATEGORY, 0);
  PhysicalFilePtrCreate(mmLock(h), name);
  mmUnlock(h);
  return h;
}

// Virtual files made here destroy their members; the non-destructive variant leaves them to the
// caller.
QBFile* VirtualFilePtrCreate(void* object) { return CorePtrConstruct<VirtualFile>(object, true); }
QBFile* NonDestructiveVirtualFilePtrCreate(void* object) { return CorePtrConstruct<VirtualFile>(object, false); }

mmHandle VirtualFileCreate(void) {
  mmHandle h = mmAlloc(cQBFILE_OBJECT_SIZE, mmBLOCK | mmZERO, cQBFILE_CATEGORY, 0);
  VirtualFilePtrCreate(mmLock(h));
  mmUnlock(h);
  return h;
}

mmHandle NonDestructiveVirtualFileCreate(void) {
  mmHandle h = mmAlloc(cQBFILE_OBJECT_SIZE, mmBLOCK | mmZERO, cQBFILE_CATEGORY, 0);
  NonDestructiveVirtualFilePtrCreate(mmLock(h));
  mmUnlock(h);
  return h;
}

QBFile* QBFilePtrCreate(void* object, const char* name) {
  // A name without "+" or "," is one physical file; otherwise each nonempty piece becomes a
  // whole-file member, so "a+b,,c" gives three members.
  if (std::strpbrk(name, "+,") == nullptr) return PhysicalFilePtrCreate(object, name);
  QBFile* v = VirtualFilePtrCreate(object);
  const char* p = name;
  while (*p) {
    size_t n = std::strcspn(p, "+,");
    if (n > 0) {
      std::string piece(p, n);
      // The member's handle is freed by AddFile, since this virtual file owns its members.
      v->AddFile(PhysicalFileCreate(piece.c_str()), 0, 0);
    }
    p += n;
    if (*p) ++p;
  }
  return v;
}

mmHandle QBFileCreate(const char* name) {
  mmHandle h = mmAlloc(cQBFILE_OBJECT_SIZE, mmBLOCK | mmZERO, cQBFILE_CATEGORY, 0);
  QBFilePtrCreate(mmLock(h), name);
  mmUnlock(h);
  return h;
}

// ---- loading ----

mmHandle QBLoadPartOfFile(const char* name, int category, int flags, uint32_t offset, int32_t length,
                          uint32_t* size) {
  // The size stays 0 on every failure.
  if (size != nullptr) *size = 0;
  if (name == nullptr) return mmHNULL;
  alignas(16) unsigned char object[cQBFILE_OBJECT_SIZE];
  // The name is the one file it names: a configured path, or the folder a program runs in,
  // may hold "+" or ",". A concatenation is built on purpose through QBFileCreate.
  QBFile* f = PhysicalFilePtrCreate(object, name);
  mmHandle result = mmHNULL;
  // Mode 0 reads directly, bypassing the stream buffer and the block cache.
  f->SetCacheMode(0);
  if (f->Open()) {
    uint32_t total = f->Size();
    if (offset < total) {
      uint32_t want = total - offset;
      // A negative length means the rest: total 100 from offset 30 gives 70, or 20 with length 20.
      if (length >= 0 && static_cast<uint32_t>(length) < want) want = static_cast<uint32_t>(length);
      // A size of 0xFFFFFFFF stands for that or more: the rest of such a file, like any
      // load no handle can hold, is an error, never a cut copy or the end of the process.
      const bool fits = want < mmMaxLockSize() && !(length < 0 && total == 0xFFFFFFFFu);
      // A flags low byte of 0 allocates through ArrayHandleTAlloc, anything else through mmTAlloc.
      if (fits) result = (flags & 0xFF) == 0 ? ArrayHandleTAlloc(want, category) : mmTAlloc(want, mmBLOCK, category, 0);
      if (result == mmHNULL) {
        SetError(ecOutOfMemory);
      } else if (f->ReadToHandle(result, 0, static_cast<int32_t>(offset), want, 0) != want) {
        mmFree(result);
        result = mmHNULL;
      } else if (size != nullptr) {
        *size = want;
      }
    }
    f->Close();
  }
  // The file object is destroyed whether or not it opened.
  f->Destroy();
  return result;
}

mmHandle QBLoadFile(const char* name, int category, int flags, uint32_t* size) {
  // Loads the whole file from offset 0.
  return QBLoadPartOfFile(name, category, flags, 0, -1, size);
}
