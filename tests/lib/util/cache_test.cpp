// The handle cache: ordering, stored key bytes, eviction by score, check-out, disabled
// caches and memory-pressure release.
#include "lib/util/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

class MemoryEnv : public testing::Environment {
 public:
  void SetUp() override { mmInit(nullptr, nullptr); }
};
const auto* const kMemoryEnv = testing::AddGlobalTestEnvironment(new MemoryEnv);

struct Active {
  mmHandle h;
  Active(uint32_t n, uint32_t cmp, uint32_t stored) : h(CacheCreate(n, cmp, stored)) { CacheActivate(h); }
  uint32_t capacity() const { return static_cast<Cache*>(mmGetPtr(h))->capacity; }
  ~Active() {
    CacheDeActivate(h);
    CacheDestroy(h);
    mmFree(h);
  }
};

TEST(Cache, PutGetAndStoredKeyBytes) {
  Active c(10, 4, 8);
  uint32_t key[2] = {100, 0xAAAA};
  CachePutPtr(c.h, 7, key, "hello", 6, 0);
  uint32_t key2[2] = {50, 0xBBBB};
  CachePutPtr(c.h, 7, key2, "world", 6, 0);
  char out[6];
  uint32_t ask[2] = {100, 0};
  ASSERT_EQ(CacheGetPtr(c.h, 7, ask, out, 6), out);
  EXPECT_STREQ(out, "hello");
  EXPECT_EQ(ask[1], 0xAAAAu);  // stored bytes handed back
  uint32_t other[2] = {100, 0};
  EXPECT_EQ(CacheGetPtr(c.h, 8, other, out, 6), nullptr);
  EXPECT_NE(CacheGetPtr(c.h, 7, key2, nullptr, 0), nullptr);
  // Replacing keeps one entry.
  CachePutPtr(c.h, 7, key, "HELLO", 6, 0);
  EXPECT_EQ(CacheCount(c.h), 2u);
  mmHandle d = CacheGetHandle(c.h, 7, key);
  ASSERT_NE(d, mmHNULL);
  EXPECT_STREQ(static_cast<const char*>(mmLock(d)), "HELLO");
  mmUnlock(d);
  mmFree(d);
  EXPECT_EQ(CacheCount(c.h), 1u);
}

TEST(Cache, EvictsTheLowestScoreAndHonoursPriority) {
  Active c(1, 4, 4);  // capacity rounds up to a page of entries
  uint32_t cap = 2048 / (16 + 4);
  for (uint32_t i = 0; i < cap; ++i) CachePutPtr(c.h, 1, &i, &i, 4, i == 0 ? 1 : 0);
  EXPECT_EQ(CacheCount(c.h), cap);
  uint32_t extra = 999;
  CachePutPtr(c.h, 1, &extra, &extra, 4, 0);
  EXPECT_EQ(CacheCount(c.h), cap);
  uint32_t k0 = 0, k1 = 1, v = 0;
  EXPECT_NE(CacheGetPtr(c.h, 1, &k0, &v, 4), nullptr);  // priority 1 outlived entry 1
  EXPECT_EQ(CacheGetPtr(c.h, 1, &k1, &v, 4), nullptr);
  EXPECT_NE(CacheGetPtr(c.h, 1, &extra, &v, 4), nullptr);
  EXPECT_EQ(v, 999u);
  EXPECT_TRUE(CacheFree(c.h, mmHNULL));
  EXPECT_EQ(CacheCount(c.h), cap - 1);
}

TEST(Cache, CapacityInWholePagesOfEntries) {
  EXPECT_EQ(Active(100, 4, 4).capacity(), 102u);  // 102 entries of 4 key bytes a page
  EXPECT_EQ(Active(10, 4, 2032).capacity(), 10u);  // the largest keys: an entry a page
}

TEST(Cache, KeepsAndFindsEntriesOfEveryKeySize) {
  for (uint32_t stored : {4u, 2028u, 2029u, 2032u}) {
    SCOPED_TRACE(stored);
    Active c(10, 4, stored);
    std::vector<uint8_t> key(stored), ask(stored, 0);
    for (uint32_t n = 0; n < 11; ++n) {  // one more than the capacity: one is evicted
      for (uint32_t i = 0; i < stored; ++i) key[i] = static_cast<uint8_t>(i * 7 + n);
      std::memcpy(key.data(), &n, 4);
      CachePutPtr(c.h, 1, key.data(), &n, 4, 0);
    }
    EXPECT_EQ(CacheCount(c.h), std::min<uint32_t>(11, c.capacity()));
    uint32_t n = 10, v = 0;
    std::memcpy(ask.data(), &n, 4);
    ASSERT_NE(CacheGetPtr(c.h, 1, ask.data(), &v, 4), nullptr);
    EXPECT_EQ(v, 10u);
    if (stored > 4) {
      EXPECT_EQ(ask[stored - 1], static_cast<uint8_t>((stored - 1) * 7 + 10));  // stored bytes back
    }
  }
}

TEST(Cache, CheckOutDisabledAndPressure) {
  {
    Active c(20, 4, 4);
    uint32_t a = CacheCheckIn(c.h), b = CacheCheckIn(c.h);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    for (uint32_t off = 0; off < 5; ++off) {
      CachePutPtr(c.h, a, &off, "a", 2, 0);
      CachePutPtr(c.h, b, &off, "b", 2, 0);
    }
    CacheCheckOut(c.h, a);
    EXPECT_EQ(CacheCount(c.h), 5u);
    uint32_t z = 0;
    char out[2];
    EXPECT_EQ(CacheGetPtr(c.h, a, &z, out, 2), nullptr);
    // The memory manager takes a data handle back: the entry is forgotten, not freed twice.
    mmHandle d = CacheGetHandle(c.h, b, &z);
    CachePutHandle(c.h, b, &z, d, 0);
    CacheDeActivate(c.h);
    CachePanicFree(c.h, 2, d);
    CacheActivate(c.h);
    EXPECT_EQ(CacheCount(c.h), 4u);
    EXPECT_EQ(CacheGetPtr(c.h, b, &z, out, 2), nullptr);
  }
  {
    Active off(0, 4, 4);
    uint32_t k = 1;
    CachePutPtr(off.h, 1, &k, "x", 2, 0);
    EXPECT_EQ(CacheGetPtr(off.h, 1, &k, nullptr, 0), nullptr);
    EXPECT_EQ(CacheCount(off.h), 0u);
  }
}

// A put whose handle, offered to the memory manager, makes it reclaim at once (its list of
// handles to give back is full) loses an older entry meanwhile: the new entry still gets
// its age, and no other entry's age changes. Keys go in ascending (their bytes compared,
// most significant first), so ages ascend with them.
TEST(Cache, PutThatReclaimsAtOnceAgesTheEntryItPut) {
  Active c(4000, 4, 4);
  ASSERT_GE(c.capacity(), 4000u);
  for (uint32_t k = 0; k < 4000; ++k) {
    uint8_t key[4] = {static_cast<uint8_t>(k >> 24), static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8),
                            static_cast<uint8_t>(k)};
    mmHandle d = mmAlloc(8, mmBLOCK | mmZERO, 20, 0);
    CachePutHandle(c.h, 1, key, d, 0);
  }
  Cache* cache = static_cast<Cache*>(mmGetPtr(c.h));
  ASSERT_GT(cache->count, 0u);
  ASSERT_LT(cache->count, 4000u) << "no put made the memory manager reclaim";
  // An entry: 32-bit key, data handle, age, priority, key bytes.
  auto age = [&](uint32_t i) {
    uint32_t v;
    std::memcpy(&v, cache->entries + static_cast<size_t>(i) * cache->entrySize + 4 + sizeof(mmHandle), 4);
    return v;
  };
  uint32_t wrong = 0;
  for (uint32_t i = 1; i < cache->count; ++i) wrong += age(i) <= age(i - 1) ? 1 : 0;
  EXPECT_EQ(wrong, 0u) << "of " << cache->count << " entries";
  EXPECT_EQ(age(cache->count - 1) + 1, cache->ageClock);  // the last put was aged last
}

TEST(Cache, ReleasedUnderPressureWhileInactive) {
  mmHandle h = CacheCreate(10, 4, 4);
  CacheActivate(h);
  uint32_t k = 3;
  CachePutPtr(h, 1, &k, "x", 2, 0);
  CacheDeActivate(h);
  // Pressure on the table: the one entry goes, and with it the table.
  Cache* c = static_cast<Cache*>(mmGetPtr(h));
  CachePanicFree(h, 1, c->table);
  EXPECT_EQ(c->count, 0u);
  EXPECT_EQ(c->table, mmHNULL);
  CacheActivate(h);  // a new table
  CachePutPtr(h, 1, &k, "y", 2, 0);
  EXPECT_EQ(CacheCount(h), 1u);
  CacheDeActivate(h);
  CacheDestroy(h);
  mmFree(h);
}

}  // namespace
