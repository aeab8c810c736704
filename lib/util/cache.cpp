// The handle cache.
#include "lib/util/cache.h"

#include <cstring>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/base/native.h"

namespace {

constexpr uint32_t kHeader = 4 + sizeof(mmHandle) + 8;
constexpr uint32_t kPageHeader = 16;  // the header counted when capacities are rounded to pages

// Entries are reached through the cache block's pointer on every call, so each public function
// first converts the handle here.
Cache* C(mmHandle h) { return static_cast<Cache*>(mmGetPtr(h)); }

// Entry i starts i * entrySize bytes into the locked table; the size_t cast keeps the product from
// wrapping in 32 bits.
uint8_t* At(Cache* c, uint32_t i) { return c->entries + static_cast<size_t>(i) * c->entrySize; }
// Entry layout: 4-byte key, the data handle, age word, priority word, then keyStored key bytes.
// entrySize is keyStored + kHeader, so an entry can start at any byte offset, and every field is
// read and written with memcpy.
uint32_t KeyOf(const uint8_t* e) {
  uint32_t k;
  std::memcpy(&k, e, 4);
  return k;
}
mmHandle DataOf(const uint8_t* e) {
  mmHandle h;
  std::memcpy(&h, e + 4, sizeof h);
  return h;
}
void SetData(uint8_t* e, mmHandle h) { std::memcpy(e + 4, &h, sizeof h); }
// Word 0 is the age stamp written by Touch; word 1 is the priority written by CachePutHandle and
// read by Evict.
uint32_t Word(const uint8_t* e, int which) {
  uint32_t v;
  std::memcpy(&v, e + 4 + sizeof(mmHandle) + 4 * which, 4);
  return v;
}
void SetWord(uint8_t* e, int which, uint32_t v) { std::memcpy(e + 4 + sizeof(mmHandle) + 4 * which, &v, 4); }
uint8_t* KeyBytes(uint8_t* e) { return e + kHeader; }

// The table is kept sorted by this order: the 32-bit key first, then the first keyCompared key
// bytes; stored bytes beyond keyCompared never take part in matching.
int Compare(Cache* c, const uint8_t* e, uint32_t key, const void* keyBytes) {
  uint32_t k = KeyOf(e);
  if (k != key) return k < key ? -1 : 1;
  return c->keyCompared ? std::memcmp(e + kHeader, keyBytes, c->keyCompared) : 0;
}

// Index of the entry with the key (found) or where it would go.
uint32_t Lookup(Cache* c, uint32_t key, const void* keyBytes, bool* found) {
  // Binary search over the sorted entries. On a miss, lo is the insertion point: with keys 3, 7, 9
  // and key 8, it ends at 2.
  uint32_t lo = 0, hi = c->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int r = Compare(c, At(c, mid), key, keyBytes);
    if (r == 0) {
      *found = true;
      return mid;
    }
    if (r < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  *found = false;
  return lo;
}

// Stamps the entry with the clock and advances it, so a larger stamp means more recent use.
void Touch(Cache* c, uint8_t* e) {
  SetWord(e, 0, c->ageClock++);
  // Before the clock can wrap, the clock and every stamp are divided by 8. Relative order is kept,
  // though close stamps may become equal (for example, 16 and 17 both become 2).
  if (c->ageClock == 0xFFFFFFFFu) {
    c->ageClock >>= 3;
    for (uint32_t i = 0; i < c->count; ++i) SetWord(At(c, i), 0, Word(At(c, i), 0) >> 3);
  }
}

void Remove(Cache* c, uint32_t i, bool freeData) {
  uint8_t* e = At(c, i);
  // The handle is saved before the memmove overwrites the entry; the data is freed only after the
  // table is compacted.
  mmHandle d = DataOf(e);
  std::memmove(e, e + c->entrySize, static_cast<size_t>(c->count - i - 1) * c->entrySize);
  --c->count;
  c->bytesUsed -= c->entrySize;
  if (freeData && d != mmHNULL) mmFree(d);
}

// Removes and frees the lowest-scored entry and answers false only when the cache is empty. The
// score is the age stamp, plus 2 * count for priority-1 entries. With 10 entries, a priority-1
// entry stamped 100 scores 120. On ties, the earliest index wins.
bool Evict(Cache* c) {
  if (c->count == 0) return false;
  uint32_t best = 0;
  uint64_t bestScore = UINT64_MAX;
  for (uint32_t i = 0; i < c->count; ++i) {
    uint32_t age = Word(At(c, i), 0);
    uint32_t score = age;
    if (Word(At(c, i), 1) == 1) {
      uint32_t bonus = 2 * c->count;
      // If adding the bonus would wrap, the bonus is dropped and the score stays at the age.
      score = age + bonus < age ? age : age + bonus;
    }
    if (score < bestScore) {
      bestScore = score;
      best = i;
    }
  }
  Remove(c, best, true);
  return true;
}

// Every public operation that needs the table goes through here, so calls on an inactive cache
// assert and then do nothing.
bool Active(Cache* c) {
  CoreAssertText(c->ActivateCount > 0, "cache->ActivateCount > 0");
  return c->ActivateCount > 0;
}

void HandBack(Cache* c, uint8_t* e, void* keyBytes) {
  // Key bytes are copied back to the caller only when more are stored than compared, because the
  // extra bytes are held for the caller rather than matched.
  if (c->keyStored > c->keyCompared && keyBytes != nullptr) std::memcpy(keyBytes, KeyBytes(e), c->keyStored);
}

}  // namespace

mmHandle CacheCreate(uint32_t maximum, uint32_t keyCompared, uint32_t keyStored) {
  mmHandle h = mmAlloc(sizeof(Cache), mmBLOCK | mmZERO, cCACHE_CATEGORY, 0);
  Cache* c = static_cast<Cache*>(mmLock(h));
  c->self = h;
  // Stored key bytes always include the compared ones. A zero maximum, or more than 2,032 stored
  // bytes, leaves capacity 0, which makes every later call a no-op.
  if (keyStored < keyCompared) keyStored = keyCompared;
  CoreAssertText(keyStored <= 2032, "keyStored <= 2032");
  if (maximum != 0 && keyStored <= 2032) {
    // Both memory-pressure levels call CachePanicFree with the cache handle. They are registered
    // only for an enabled cache, and CacheDestroy checks them out under the same condition.
    c->notify2 = mmCheckInNotify(2, h, CachePanicFree);
    c->notify1 = mmCheckInNotify(1, h, CachePanicFree);
    c->keyCompared = keyCompared;
    c->keyStored = keyStored;
    c->entrySize = keyStored + kHeader;
    // Capacities are counted in pages of entries with a 16-byte header (a 32-bit handle), so
    // that a cache holds as many entries as callers size it for. The 64-bit handle makes each
    // entry 4 bytes larger: the table is sized by the real entry size, and an entry of the
    // largest keys (2,032 bytes stored) is a page of its own.
    uint32_t perPage = 2048 / (keyStored + kPageHeader);
    // Example: with 16 stored key bytes, perPage is 2048 / 32 = 64, so a maximum of 100 becomes a
    // capacity of 128.
    c->capacity = (maximum + perPage - 1) / perPage * perPage;
    // The table must be lockable as one block, so the capacity is cut to what mmMaxLockSize
    // allows.
    if (static_cast<uint64_t>(c->capacity) * c->entrySize > mmMaxLockSize()) c->capacity = mmMaxLockSize() / c->entrySize;
  }
  mmUnlock(h);  // blocks keep their address: the cache reaches itself through mmGetPtr
  return h;
}

void CacheDestroy(mmHandle cache) {
  Cache* c = C(cache);
  // Destroying requires no active users. The cache block itself stays allocated for the caller to
  // free.
  CoreAssertText(c->ActivateCount == 0, "cache->ActivateCount == 0");
  if (c->capacity != 0) {
    mmCheckOutNotify(c->notify2);
    mmCheckOutNotify(c->notify1);
  }
  if (c->table != mmHNULL) {
    // An inactive cache has entries null, so the table is locked here only to free each entry's
    // data.
    c->entries = static_cast<uint8_t*>(mmLock(c->table));
    for (uint32_t i = 0; i < c->count; ++i) {
      if (mmHandle d = DataOf(At(c, i))) mmFree(d);
    }
    mmUnlock(c->table);
    mmFree(c->table);
  }
  c->table = mmHNULL;
  c->entries = nullptr;
  c->count = 0;
  c->capacity = 0;
}

int CacheActivate(mmHandle cache) {
  Cache* c = C(cache);
  // Only the first activation of an enabled cache touches the table. It allocates a new one, or
  // takes back a table left from an earlier activation by withdrawing its memory-pressure offer
  // before locking it.
  if (c->ActivateCount++ == 0 && c->capacity != 0) {
    if (c->table == mmHNULL) {
      c->table = mmAlloc(c->capacity * c->entrySize, mmBLOCK | mmZERO, cCACHE_CATEGORY, 0);
      c->count = 0;
      c->bytesUsed = 0;
    } else {
      mmNotifyMe(c->table, 0);
    }
    c->entries = static_cast<uint8_t*>(mmLock(c->table));
  }
  return static_cast<int>(c->ActivateCount);
}

int CacheDeActivate(mmHandle cache) {
  Cache* c = C(cache);
  // After the last deactivation, the table is unlocked and offered to the level-1 notifier, so
  // under pressure the memory manager can hand it to CachePanicFree.
  if (CoreDeActivateLast(c) && c->capacity != 0 && c->table != mmHNULL) {
    c->restart = false;
    mmUnlock(c->table);
    c->entries = nullptr;
    mmNotifyMe(c->table, c->notify1);
  }
  return static_cast<int>(c->ActivateCount);
}

uint32_t CacheCheckIn(mmHandle cache) {
  Cache* c = C(cache);
  // Ids run 1, 2, ... and are not reused. Running out ends the process instead of wrapping to ids
  // already in use.
  if (c->checkIns == 0xFFFFFFFFu) BadEnd(ecCacheCheckInWrap);
  return ++c->checkIns;
}

uint32_t CacheCount(mmHandle cache) { return C(cache)->count; }

void CacheCheckOut(mmHandle cache, uint32_t user) {
  Cache* c = C(cache);
  if (c->capacity == 0 || !Active(c)) return;
  // Every entry whose 32-bit key is this user id is dropped. Walking down from the end means
  // Remove's shift never skips an entry.
  for (uint32_t i = c->count; i-- > 0;) {
    if (KeyOf(At(c, i)) == user) Remove(c, i, true);
  }
}

void CachePutHandle(mmHandle cache, uint32_t key, void* keyBytes, mmHandle data, uint32_t priority) {
  Cache* c = C(cache);
  // The cache owns the handle it is given, so a disabled cache frees it at once.
  if (c->capacity == 0) {
    if (data != mmHNULL) mmFree(data);
    return;
  }
  if (!Active(c)) return;
  c->restart = false;
  bool found;
  uint32_t i = Lookup(c, key, keyBytes, &found);
  if (found) {
    mmHandle old = DataOf(At(c, i));
    // Putting the handle already stored keeps it; a different one replaces the old data, which is
    // freed.
    if (old != mmHNULL && old != data) {
      mmFree(old);
      // restart is set by CachePanicFree, so a true value after the free means the table may have
      // changed and the index is found again.
      if (c->restart) i = Lookup(c, key, keyBytes, &found);
    }
  }
  if (!found) {
    // A full cache drops its lowest-scored entry first; the insertion point can move, so it is
    // looked up again.
    if (c->count == c->capacity) {
      Evict(c);
      i = Lookup(c, key, keyBytes, &found);
    }
    uint8_t* e = At(c, i);
    std::memmove(e + c->entrySize, e, static_cast<size_t>(c->count - i) * c->entrySize);
    std::memcpy(e, &key, 4);
    // The caller must supply keyStored key bytes, not just keyCompared.
    if (c->keyStored) std::memcpy(KeyBytes(e), keyBytes, c->keyStored);
    ++c->count;
    c->bytesUsed += c->entrySize;
  }
  uint8_t* e = At(c, i);
  SetData(e, data);
  SetWord(e, 1, priority);
  if (data != mmHNULL) {
    // Offering the handle may reclaim at once (a full condemned list), and the release
    // removes an entry, which moves the table under `e`: find the entry again, if it is
    // still there (the handle reclaimed may be this one).
    mmNotifyMe(data, c->notify2);
    i = Lookup(c, key, keyBytes, &found);
    if (!found) return;
    e = At(c, i);
  }
  Touch(c, e);
}

void CachePutPtr(mmHandle cache, uint32_t key, void* keyBytes, const void* data, uint32_t size, uint32_t priority) {
  Cache* c = C(cache);
  if (c->capacity == 0 || !Active(c)) return;
  c->restart = false;
  // An empty cache declines data of at least mmNBytes(0x103) bytes.
  if (c->count == 0 && size >= mmNBytes(0x103)) return;
  mmHandle copy = mmTAlloc(size, mmBLOCK, 20, 0);
  // A failed copy allocation leaves the data uncached, with no error reported.
  if (copy == mmHNULL) return;
  std::memcpy(mmLock(copy), data, size);
  mmUnlock(copy);
  CachePutHandle(cache, key, keyBytes, copy, priority);
}

void* CacheGetPtr(mmHandle cache, uint32_t key, void* keyBytes, void* destination, uint32_t size) {
  Cache* c = C(cache);
  if (c->capacity == 0 || !Active(c)) return nullptr;
  // Copying out can trigger CachePanicFree, which sets restart and may move or shrink the table.
  // The loop then retries the lookup from scratch.
  for (;;) {
    c->restart = false;
    bool found;
    uint32_t i = Lookup(c, key, keyBytes, &found);
    if (!found) return nullptr;
    if (destination != nullptr) {
      mmHandle d = DataOf(At(c, i));
      if (d == mmHNULL) {
        std::memset(destination, 0, size);
      } else {
        uint32_t have = mmGetSize(d);
        // Copies at most the stored size; with size 10 and 6 bytes held, 6 are copied and 4
        // zeroed.
        mmGet(destination, d, 0, size < have ? size : have);
        if (size > have) std::memset(static_cast<char*>(destination) + have, 0, size - have);
      }
      if (c->restart) continue;
    }
    Touch(c, At(c, i));
    HandBack(c, At(c, i), keyBytes);
    // With no destination, the cache pointer serves only as a non-null found answer.
    return destination != nullptr ? destination : static_cast<void*>(c);
  }
}

// Removes the entry without freeing its data: ownership passes to the caller, and the memory
// manager's offer of the handle is withdrawn. The age is not touched.
mmHandle CacheGetHandle(mmHandle cache, uint32_t key, void* keyBytes) {
  Cache* c = C(cache);
  if (c->capacity == 0 || !Active(c)) return mmHNULL;
  bool found;
  uint32_t i = Lookup(c, key, keyBytes, &found);
  if (!found) return mmHNULL;
  HandBack(c, At(c, i), keyBytes);
  mmHandle d = DataOf(At(c, i));
  if (d != mmHNULL) mmNotifyMe(d, 0);
  Remove(c, i, false);
  return d;
}

bool CacheFree(mmHandle cache, mmHandle data) {
  Cache* c = C(cache);
  if (c->capacity == 0 || !Active(c)) return false;
  // A null handle means: drop the lowest-scored entry, answering false when there is none.
  if (data == mmHNULL) return Evict(c);
  for (uint32_t i = 0; i < c->count; ++i) {
    if (DataOf(At(c, i)) == data) {
      // A handle CachePanicFree has already freed is forgotten without a second free, and the
      // marker is cleared for the assertion there.
      bool alreadyFreed = data == c->panicFreed;
      if (alreadyFreed) c->panicFreed = mmHNULL;
      Remove(c, i, !alreadyFreed);
      return true;
    }
  }
  // A handle the cache does not hold ends the process.
  BadEnd(ecCacheNoSuchHandle);
  return false;
}

void CachePanicFree(void* cacheHandle, int /*level*/, mmHandle h) {
  mmHandle self = static_cast<mmHandle>(cacheHandle);
  Cache* c = C(self);
  if (c->capacity == 0) return;
  // While the cache is in use or holds entries, it is activated so the table is locked. A
  // pressured table loses one entry; a pressured data handle is freed and its entry forgotten
  // through CacheFree.
  if (c->count != 0 || c->ActivateCount != 0) {
    if (h == c->table) {
      CacheActivate(self);
      Evict(c);
    } else {
      mmFree(h);
      c->panicFreed = h;
      CacheActivate(self);
      CacheFree(self, h);
      CoreAssertText(c->panicFreed == mmHNULL, "panicFree == mmHNULL");
      c->panicFreed = mmHNULL;
    }
    CacheDeActivate(self);
    // An empty, inactive cache gives its table back entirely; the next activation allocates a new
    // one.
    if (c->count == 0 && c->ActivateCount == 0 && c->table != mmHNULL) {
      mmNotifyMe(c->table, 0);
      mmFree(c->table);
      c->table = mmHNULL;
    }
    // Tells any Put or Get in progress that the table changed under it.
    c->restart = true;
  } else if (c->table != mmHNULL) {
    mmNotifyMe(c->table, 0);
    mmFree(c->table);
    c->table = mmHNULL;
  }
}
