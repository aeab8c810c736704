// The file cache of the net databases: blocks of remote files under (database key, tag,
// version), the oldest replaced when all entries are taken. Each block lives in a handle of
// its own that the memory manager may ask back.
#include <cstring>

#include "lib/base/object.h"
#include "kuvclient/net/nqbfile.h"
#include "kuvclient/net/nutils.h"

namespace {

// An age of 0 marks a free slot, and larger ages are more recent, so the smallest age is the
// oldest. Put stores level as 1 or 2.
struct Entry {
  uint64_t key;
  char tag[cNETFILE_TAGSIZE];
  int32_t version;
  uint32_t age;  // 0: free
  mmHandle data;
  uint32_t size;
  int32_t level;
};

struct FileCache {
  uint32_t ActivateCount;
  uint32_t count;
  mmHandle entriesHandle;
  // Valid only between the first Activate and the last DeActivate.
  Entry* entries;  // while active
  int notifyId;
  mmHandle self;
};

uint32_t gAge = 0;  // process-wide: advanced at every store and every hit

uint32_t NextAge() {
  // Wrapping past zero skips 0, so a stored entry never carries the free marker.
  if (++gAge == 0) gAge = 1;
  return gAge;
}

FileCache* Of(mmHandle h) { return static_cast<FileCache*>(mmLock(h)); }

// The entries, locked for the time of a call whether or not the cache is active.
struct Entries {
  // Destroy, Drop, Release and Count go through this, so they work without Activate, as in the
  // pressure notice.
  explicit Entries(FileCache* c) : cache(c), list(static_cast<Entry*>(mmLock(c->entriesHandle))) {}
  ~Entries() { mmUnlock(cache->entriesHandle); }
  FileCache* cache;
  Entry* list;
};

// Zeroing the entry sets its age to 0, which frees the slot.
void FreeEntry(Entry* e) {
  if (e->data != mmHNULL) mmFree(e->data);
  *e = Entry{};
}

// A null tag matches every tag.
bool TagMatches(const Entry& e, const char* tag) { return tag == nullptr || std::strcmp(e.tag, tag) == 0; }

// userData is the cache handle given at check-in. Level 1 passes both stored levels.
void PressureNotice(void* userData, int, mmHandle h) {
  // The memory manager asks for this block back: give it whatever its level.
  NetFileCacheRelease(static_cast<mmHandle>(userData), h, 1);
}

// One cache shared by every caller of NetFileCacheShare, counted by gSharedUsers.
mmHandle gShared = mmHNULL;
uint32_t gSharedUsers = 0;

}  // namespace

mmHandle NetFileCacheCreate(uint32_t n) {
  mmHandle h = mmAlloc(sizeof(FileCache), mmBLOCK | mmZERO, cNETFILE_CATEGORY, 0);
  FileCache* c = Of(h);
  c->count = n;
  c->self = h;
  // With n == 0, room for one entry is still allocated, but count stays 0, so no slot is ever
  // used.
  c->entriesHandle = mmAlloc(static_cast<uint32_t>(sizeof(Entry)) * (n ? n : 1), mmBLOCK | mmZERO, cNETFILE_CATEGORY, 0);
  // The id is tied to each stored block in Put, so the memory manager can ask for any block back.
  c->notifyId = mmCheckInNotify(3, h, PressureNotice);
  mmUnlock(h);
  return h;
}

void NetFileCacheDestroy(mmHandle cache) {
  if (cache == mmHNULL) return;
  FileCache* c = Of(cache);
  CoreAssertText(c->ActivateCount == 0, "fc->ActivateCount == 0");
  // Checked out before the blocks are freed, so no notice arrives meanwhile.
  mmCheckOutNotify(c->notifyId);
  {
    Entries e(c);
    for (uint32_t i = 0; i < c->count; ++i) FreeEntry(&e.list[i]);
  }
  mmFree(c->entriesHandle);
  mmUnlock(cache);
  mmFree(cache);
}

uint32_t NetFileCacheActivate(mmHandle cache) {
  FileCache* c = Of(cache);
  if (CoreActivateFirst(c)) c->entries = static_cast<Entry*>(mmLock(c->entriesHandle));
  const uint32_t n = c->ActivateCount;
  mmUnlock(cache);
  return n;
}

uint32_t NetFileCacheDeActivate(mmHandle cache) {
  FileCache* c = Of(cache);
  if (CoreDeActivateLast(c)) {
    mmUnlock(c->entriesHandle);
    c->entries = nullptr;
  }
  const uint32_t n = c->ActivateCount;
  mmUnlock(cache);
  return n;
}

void NetFileCachePut(mmHandle cache, uint64_t key, const char* tag, int32_t version, const void* data,
                     uint32_t size, int level) {
  FileCache* c = Of(cache);
  if (!CoreAssertActive(c) || tag == nullptr) return;
  if (std::strlen(tag) >= cNETFILE_TAGSIZE) {
    CoreAssertText(false, "strlen (filetag) < sizeof (f.tag)");
    return;
  }
  Entry* target = nullptr;
  // An entry with the same key, version and tag is replaced in place. Otherwise the smallest age
  // wins, so a free slot comes before the oldest one: ages {5, 0, 3} pick slot 1.
  for (uint32_t i = 0; i < c->count && !target; ++i) {
    Entry& e = c->entries[i];
    if (e.age != 0 && e.key == key && e.version == version && std::strcmp(e.tag, tag) == 0) target = &e;
  }
  if (!target)
    for (uint32_t i = 0; i < c->count; ++i)
      if (!target || c->entries[i].age < target->age) target = &c->entries[i];
  if (!target) return;
  // The old block is freed before the copy is allocated, so a failed allocation leaves the slot
  // free.
  FreeEntry(target);
  // A size of 0 still allocates one byte.
  mmHandle copy = mmTAlloc(size ? size : 1, mmBLOCK, cNETFILE_CATEGORY, 0);
  if (copy == mmHNULL) return;  // short of memory: the block is simply not kept
  if (size) std::memcpy(mmLock(copy), data, size);
  mmUnlock(copy);
  target->key = key;
  NetCopyText(target->tag, tag, sizeof target->tag);
  target->version = version;
  target->age = NextAge();
  target->data = copy;
  target->size = size;
  // Any level other than 1 is stored as 2.
  target->level = level == 1 ? 1 : 2;
  mmNotifyMe(copy, c->notifyId);
}

int32_t NetFileCacheGet(mmHandle cache, uint64_t key, const char* tag, int32_t version, void* buffer,
                        uint32_t size) {
  FileCache* c = Of(cache);
  if (!CoreAssertActive(c)) return -1;
  for (uint32_t i = 0; i < c->count; ++i) {
    Entry& e = c->entries[i];
    // A version of -1 matches any version. A hit renews the age, which keeps the entry from being
    // replaced soon, and the stored version is returned.
    if (e.age == 0 || e.key != key || !TagMatches(e, tag) || (version != -1 && e.version != version)) continue;
    e.age = NextAge();
    // At most the smaller of size and the stored size is copied. A null buffer or zero size only
    // looks the entry up.
    if (buffer != nullptr && size != 0) mmGet(buffer, e.data, 0, size < e.size ? size : e.size);
    return e.version;
  }
  return -1;
}

void NetFileCacheDrop(mmHandle cache, uint64_t key) {
  FileCache* c = Of(cache);
  Entries e(c);
  // Every entry of the key goes, whatever its tag or version.
  for (uint32_t i = 0; i < c->count; ++i)
    if (e.list[i].age != 0 && e.list[i].key == key) FreeEntry(&e.list[i]);
}

uint32_t NetFileCacheRelease(mmHandle cache, mmHandle data, int level) {
  FileCache* c = Of(cache);
  Entries e(c);
  uint32_t freed = 0;
  for (uint32_t i = 0; i < c->count; ++i) {
    Entry& x = e.list[i];
    // With a null data handle, every entry whose level is at least `level` is freed; otherwise
    // only that block is. Level 2 frees only level-2 entries.
    if (x.age == 0 || x.level < level || (data != mmHNULL && x.data != data)) continue;
    FreeEntry(&x);
    ++freed;
  }
  return freed;
}

uint32_t NetFileCacheCount(mmHandle cache) {
  FileCache* c = Of(cache);
  Entries e(c);
  uint32_t n = 0;
  for (uint32_t i = 0; i < c->count; ++i) n += e.list[i].age != 0;
  return n;
}

mmHandle NetFileCacheShare(void) {
  // The shared cache is created by its first user.
  if (gShared == mmHNULL) gShared = NetFileCacheCreate(cNET_FILECACHE_ENTRIES);
  ++gSharedUsers;
  return gShared;
}

void NetFileCacheUnshare(mmHandle cache, uint64_t key) {
  // Other handles, and calls with no users left, are ignored. The last user destroys the cache;
  // any other user only drops its own key's blocks.
  if (cache == mmHNULL || cache != gShared || gSharedUsers == 0) return;
  if (--gSharedUsers == 0) {
    NetFileCacheDestroy(gShared);
    gShared = mmHNULL;
  } else {
    NetFileCacheDrop(cache, key);
  }
}
