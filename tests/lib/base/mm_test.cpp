// Memory manager: handle kinds, sizes, copies, the budget and memory pressure, failure
// modes under fault injection, the statistics report and its log.
#include "lib/base/mm.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "tests/support/hooks.h"
#include "tests/support/localuser.h"
#include "tests/support/process.h"
#include "tests/support/workdir.h"

namespace {

// A stand-in for the configuration layer's Config: tag/value pairs.
struct FakeConfig {
  std::map<std::string, std::string> items;
};
FakeConfig* Fake(Config* c) { return reinterpret_cast<FakeConfig*>(c); }

const mmConfigOps kFakeOps = {
    []() { return reinterpret_cast<Config*>(new FakeConfig); },
    [](Config* c, const char* tag) -> const char* {
      auto it = Fake(c)->items.find(tag);
      return it == Fake(c)->items.end() ? nullptr : it->second.c_str();
    },
    [](Config* c) { delete Fake(c); },
};

using Items = std::map<std::string, std::string>;

// Restarts the memory manager with the given memory items. Without `terminate` it only
// reads the settings again (the condemned list and participants stay).
void Restart(const Items& items, bool terminate = true) {
  if (terminate) mmTerminate();
  mmSetConfigOps(&kFakeOps);
  Items copy = items;
  mmInit(&copy, [](Config* c, void* user) { Fake(c)->items = *static_cast<Items*>(user); });
}

class MmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Restart({});
    baseline_ = mmNBytes(0x200);
  }
  void TearDown() override {
    mmSetFault(mmFAULT_HEAP, 0, 0);
    mmSetFault(mmFAULT_PAGES, 0, 0);
    mmTerminate();
    mmSetConfigOps(nullptr);
    EXPECT_EQ(mmNBytes(0x200), baseline_) << "a test left handles allocated";
    ClearError();
  }
  uint32_t InUse() const { return mmNBytes(0x200) - baseline_; }
  uint32_t baseline_ = 0;
};

// ---- kinds, sizes and accounting ----------------------------------------------------------------

TEST_F(MmTest, HandleKindsSizesAndAccounting) {
  struct Case {
    uint32_t size;
    int flags;
    int32_t seg;
    uint32_t wantSize;      // mmGetSize
    uint32_t wantAccounted; // bytes in use
    int wantType;
  };
  const Case cases[] = {
      {100, mmBLOCK, 0, 100, 112, mmHTYPE_BLOCK},
      {0, mmBLOCK, 0, 0, 12, mmHTYPE_BLOCK},
      {8192, mmPAGED, mmSEG_DEFAULT, 16384, (8192 + 4) * 2 + 12, mmHTYPE_PAGED},
      {100, mmPAGED, mmSEG_FIT, 200, (100 + 4) * 2 + 12, mmHTYPE_PAGED},
      {20000, mmPAGED, mmSEG_FIT, 24576, (8192 + 4) * 3 + 12, mmHTYPE_PAGED},
      {1000, mmPAGED, 300, 1200, (300 + 4) * 4 + 12, mmHTYPE_PAGED},
      // A fitted segment of an empty handle would be 0 bytes: it takes the default segment.
      {0, mmPAGED, mmSEG_FIT, 8192, 8192 + 4 + 12, mmHTYPE_PAGED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " flags " << c.flags << " seg " << c.seg);
    mmHandle h = mmAlloc(c.size, c.flags, 1, c.seg);
    ASSERT_NE(h, mmHNULL);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 16, 0u);
    EXPECT_EQ(mmGetSize(h), c.wantSize);
    EXPECT_EQ(mmGetHType(h), c.wantType);
    EXPECT_EQ(InUse(), c.wantAccounted);
    EXPECT_EQ(mmFree(h), 0);
    EXPECT_EQ(InUse(), 0u);
  }
  EXPECT_GE(mmHighWater(), uint32_t{(8192 + 4) * 3 + 12});
}

TEST_F(MmTest, ZeroFilledBlocksAndPagedSegments) {
  mmHandle b = mmAlloc(4000, mmBLOCK | mmZERO, 2, 0);
  const unsigned char* p = static_cast<const unsigned char*>(mmLock(b));
  EXPECT_EQ(std::count(p, p + 4000, 0), 4000);
  mmUnlock(b);
  mmHandle g = mmAlloc(30000, mmPAGED, 2, 0);
  std::vector<unsigned char> bytes(30000, 0xAA);
  mmGet(bytes.data(), g, 0, 30000);
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), 30000);
  mmFree(b);
  mmFree(g);
}

TEST_F(MmTest, ResizeRulesForBlocks) {
  struct Case {
    uint32_t from, to, wantSizeSet;
  };
  const Case cases[] = {
      {100, 40, 100},      // shrinking by less than 2,048 keeps the block
      {100, 100, 100},     // same size
      {5000, 2000, 2000},  // shrinking by 2,048 or more is exact
      {100, 5000, 5120},   // growth rounds to 512
      {4, 10, 16},         // below 16
      {4, 20, 32},         // below 32
      {4, 33, 512},
      {512, 513, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << " -> " << c.to);
    mmHandle h = mmAlloc(c.from, mmBLOCK, 2, 0);
    memset(mmLock(h), 'k', c.from);
    h = mmSetSize(h, c.to);
    ASSERT_NE(h, mmHNULL);
    EXPECT_EQ(mmSizeSet(), c.wantSizeSet);
    EXPECT_EQ(mmGetSize(h), c.wantSizeSet);
    EXPECT_EQ(InUse(), c.wantSizeSet + 12);
    const char* p = static_cast<const char*>(mmLock(h));
    EXPECT_EQ(std::count(p, p + std::min(c.from, c.to), 'k'), std::min(c.from, c.to));
    mmFree(h);
  }
}

TEST_F(MmTest, ResizeOfPagedHandlesKeepsData) {
  mmHandle h = mmAlloc(10000, mmPAGED, 3, 4096);  // 3 segments
  EXPECT_EQ(mmGetSize(h), 12288u);
  const std::string text = "across the segment bound";
  mmPut(text.data(), h, 4090, static_cast<uint32_t>(text.size()));
  h = mmSetSize(h, 12000);  // still 3 segments: unchanged
  EXPECT_EQ(mmSizeSet(), 12288u);
  h = mmSetSize(h, 40000);  // 10 segments
  EXPECT_EQ(mmSizeSet(), 40960u);
  EXPECT_EQ(mmGetSize(h), 40960u);
  EXPECT_EQ(InUse(), (4096u + 4) * 10 + 12);
  std::string back(text.size(), '\0');
  mmGet(back.data(), h, 4090, static_cast<uint32_t>(back.size()));
  EXPECT_EQ(back, text);
  h = mmSetSize(h, 100);  // 1 segment
  EXPECT_EQ(mmGetSize(h), 4096u);
  EXPECT_EQ(InUse(), 4096u + 4 + 12);
  mmFree(h);
}

TEST_F(MmTest, PagedAccessAcrossSegments) {
  mmHandle h = mmAlloc(8192, mmPAGED, 3, 0);  // two 8,192-byte segments
  uint32_t left = 0;
  char* last = static_cast<char*>(mmLockPage(h, 16383, &left));
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(left, 1u);
  *last = 'z';
  mmUnlockPage(h);
  char* first = static_cast<char*>(mmLockPage(h, 100, &left));
  EXPECT_EQ(left, 8092u);
  mmUnlockPageRO(h);
  (void)first;

  std::string data(10000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  mmPut(data.data(), h, 3000, 10000);
  mmHandle b = mmAlloc(12000, mmBLOCK | mmZERO, 2, 0);
  mmCopy(b, 1000, h, 3000, 10000);  // paged to block
  EXPECT_EQ(std::string(static_cast<char*>(mmLock(b)) + 1000, 10000), data);
  mmHandle g = mmAlloc(20000, mmPAGED, 3, 1000);
  mmCopy(g, 7, h, 3000, 10000);  // paged to paged with other segment sizes
  mmCopy(g, 1, g, 7, 10000);     // overlapping, downward
  mmCopy(g, 50, g, 1, 10000);    // overlapping, upward
  std::string back(10000, '\0');
  mmGet(back.data(), g, 50, 10000);
  EXPECT_EQ(back, data);
  mmCopy(h, 0, b, 1000, 10000);  // block to paged
  mmGet(back.data(), h, 0, 10000);
  EXPECT_EQ(back, data);
  char* p = static_cast<char*>(mmLock(b));
  mmCopy(b, 1001, b, 1000, 100);  // overlap inside a block behaves like memmove
  EXPECT_EQ(std::string(p + 1001, 100), data.substr(0, 100));

  mmHandle d = mmDuplicate(g);
  EXPECT_EQ(mmGetHType(d), mmHTYPE_PAGED);
  EXPECT_EQ(mmGetSize(d), mmGetSize(g) + 1000);  // a paged handle of that size has one more segment
  mmGet(back.data(), d, 50, 10000);
  EXPECT_EQ(back, data);
  mmFree(d);
  mmFree(g);
  mmFree(b);
  mmFree(h);
}

TEST_F(MmTest, FreeUptoReleasesLeadingSegments) {
  mmHandle h = mmAlloc(4 * 8192 - 1, mmPAGED, 3, 0);  // 4 segments
  const uint32_t whole = InUse();
  uint32_t left = 0;
  mmLockPage(h, 0, &left);
  mmFreeUpto(h, 2 * 8192 + 5);  // segments 0 and 1
  EXPECT_EQ(InUse(), whole - 2 * 8192);
  mmFreeUpto(h, 2 * 8192);  // nothing more
  EXPECT_EQ(InUse(), whole - 2 * 8192);
  EXPECT_NE(mmLockPage(h, 2 * 8192, &left), nullptr);
  {
    kuvztest::AssertRecorder asserts;
    EXPECT_EQ(mmLockPage(h, 8191, &left), nullptr);
    EXPECT_EQ(mmLockPage(h, 4 * 8192, &left), nullptr);
    mmHandle b = mmAlloc(10, mmBLOCK, 2, 0);
    mmFreeUpto(b, 5);
    EXPECT_EQ(mmLockPage(b, 0, &left), nullptr);
    mmFree(b);
    EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"p[blocknum] != &BeenFreed",
                                                       "ph->itsSegmentSize * nblocks > offset",
                                                       "p->itsSegmentSize", "0"}));
  }
  h = mmSetSize(h, 8192 * 6);  // resizing keeps the accounting right
  EXPECT_EQ(InUse(), (8192u + 4) * 7 + 12 - 2 * 8192);
  mmFree(h);
  EXPECT_EQ(InUse(), 0u);
}

TEST_F(MmTest, FiguresOfNBytes) {
  mmHandle h = mmAlloc(1000, mmBLOCK, 2, 0);
  const uint32_t used = mmNBytes(0x200);
  struct Case {
    int flags;
    uint32_t want;
  };
  const Case cases[] = {{0, 0},           {0x0F, 0},           {0x200, used},         {0x400, used},
                        {0x100, 8388608 - used}, {0x10F, 8388608 - used}, {0x300, 8388608}, {0x700, 8388608}};
  for (const Case& c : cases) EXPECT_EQ(mmNBytes(c.flags), c.want) << std::hex << c.flags;
  mmFree(h);
  // Over the budget, the free figure wraps as an unsigned value.
  Restart({{"MM.VM_DESIRED", "1000"}});
  mmHandle big = mmAlloc(5000, mmBLOCK, 2, 0);
  EXPECT_EQ(mmNBytes(0x100), static_cast<uint32_t>(1000u - mmNBytes(0x200)));
  EXPECT_GT(mmNBytes(0x100), 0x80000000u);
  mmFree(big);
}

TEST_F(MmTest, ConstantsAndPreconditions) {
  EXPECT_EQ(mmArrayFootprint(), 8192u);
  EXPECT_EQ(mmMaxPageSize(), 8192u);
  EXPECT_EQ(mmDefaultPageSize(), 8192u);
  EXPECT_EQ(mmNMMPageSize(), 8192u);
  EXPECT_EQ(mmMaxLockSize(), 0xFFFFFFFFu);
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(mmLock(mmHNULL), nullptr);
  mmUnlock(mmHNULL);
  mmCopy(mmHNULL, 0, mmHNULL, 0, 0);
  EXPECT_EQ(mmCheckInNotify(1, nullptr, nullptr), 0);
  EXPECT_EQ(mmFree(mmHNULL), 0);  // freeing none is allowed
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"h != mmHNULL", "h != mmHNULL", "to != mmHNULL",
                                                     "from != mmHNULL", "NotifyParticipant != NULL"}));
}

// ---- memory pressure ----------------------------------------------------------------

// A participant that records what it is asked for and frees it (unless told not to).
struct Pool {
  int id = 0;
  bool release = true;
  std::vector<mmHandle>* asked = nullptr;
  static void Notify(void* user, int, mmHandle h) {
    Pool* pool = static_cast<Pool*>(user);
    pool->asked->push_back(h);
    if (pool->release) mmFree(h);
  }
};

TEST_F(MmTest, PressureAsksKindTwoFirstThenOldestTouched) {
  Restart({{"MM.VM_DESIRED", "40000"}});
  std::vector<mmHandle> asked;
  Pool level1{0, true, &asked}, level2{0, true, &asked};
  level1.id = mmCheckInNotify(1, &level1, Pool::Notify);
  level2.id = mmCheckInNotify(2, &level2, Pool::Notify);
  EXPECT_EQ(level1.id, 1);
  EXPECT_EQ(level2.id, 2);
  mmHandle a = mmAlloc(8000, mmBLOCK, 20, 0), b = mmAlloc(8000, mmBLOCK, 20, 0);
  mmHandle c = mmAlloc(8000, mmPAGED, 20, 4000), d = mmAlloc(8000, mmBLOCK, 20, 0);
  mmNotifyMe(a, level1.id);
  mmNotifyMe(b, level1.id);
  mmNotifyMe(c, level2.id);
  mmNotifyMe(d, level2.id);
  uint32_t left = 0;
  mmLockPage(c, 0, &left);  // touching c makes it the newest
  mmHandle e = mmAlloc(12000, mmBLOCK, 20, 0);  // needs two reclaims
  EXPECT_EQ(asked, (std::vector<mmHandle>{d, c}));
  EXPECT_LE(mmNBytes(0x200), 40000u);
  asked.clear();
  mmHandle f = mmAlloc(12000, mmBLOCK, 20, 0);
  EXPECT_EQ(asked, (std::vector<mmHandle>{a}));
  mmCheckOutNotify(level1.id);  // b leaves the list with its participant
  asked.clear();
  mmHandle g = mmAlloc(12000, mmBLOCK, 20, 0);  // nothing to reclaim: over the budget anyway
  EXPECT_TRUE(asked.empty());
  EXPECT_GT(mmNBytes(0x200), 40000u);
  EXPECT_EQ(mmCheckInNotify(3, &level1, Pool::Notify), 1);  // the freed entry is used again
  for (mmHandle h : {b, e, f, g}) mmFree(h);
  // A growing block is not offered back while it makes room for itself.
  asked.clear();
  mmHandle x = mmAlloc(20000, mmBLOCK, 20, 0), y = mmAlloc(10000, mmBLOCK, 20, 0);
  mmNotifyMe(x, level2.id);
  mmNotifyMe(y, level2.id);
  x = mmSetSize(x, 30000);
  EXPECT_EQ(asked, std::vector<mmHandle>{y});
  EXPECT_EQ(mmGetSize(x), 30208u);
  mmFree(x);
}

// Bytes accounted from outside count against the budget like a handle's: a caller that
// adds them makes the next allocation ask the participants for room.
TEST_F(MmTest, OutsideAccountingCountsAgainstTheBudget) {
  Restart({{"MM.VM_DESIRED", "40000"}});
  std::vector<mmHandle> asked;
  Pool pool{0, true, &asked};
  pool.id = mmCheckInNotify(2, &pool, Pool::Notify);
  mmHandle a = mmAlloc(8000, mmBLOCK, 20, 0);
  mmNotifyMe(a, pool.id);
  const uint32_t high = mmHighWater();
  const uint32_t inUse = mmAddAccounted(30000);
  EXPECT_EQ(inUse, mmNBytes(0x200));
  EXPECT_EQ(InUse(), 8012u + 30000u);
  EXPECT_GE(mmHighWater(), high + 30000);
  mmHandle b = mmAlloc(4000, mmBLOCK, 20, 0);  // 42,024 > 40,000: a is asked back
  EXPECT_EQ(asked, std::vector<mmHandle>{a});
  mmSubAccounted(30000);
  EXPECT_EQ(InUse(), 4012u);
  // Taking off more than was accounted stops at nothing in use, never wraps.
  mmFree(b);
  EXPECT_EQ(mmSubAccounted(0xFFFFFFFFu), 0u);
  EXPECT_EQ(mmNBytes(0x100), 40000u);
  mmAddAccounted(baseline_);  // back to where the test began
}

// The store-once value keeps its first value for the life of the process.
TEST(MmStoreOnce, FirstStoreWins) {
  EXPECT_EQ(mmStoredValue(), 0u);
  EXPECT_TRUE(mmStoreOnce(7));
  EXPECT_FALSE(mmStoreOnce(9));
  EXPECT_FALSE(mmStoreOnce(0));
  EXPECT_EQ(mmStoredValue(), 7u);
}

TEST_F(MmTest, DontDieOverBudgetNeedsTheHeap) {
  Restart({{"MM.VM_DESIRED", "10000"}});
  // Over the budget with nothing to reclaim: the heap still answers, so it succeeds.
  mmHandle over = mmTAlloc(20000, mmBLOCK, 2, 0);
  ASSERT_NE(over, mmHNULL);
  mmSetFault(mmFAULT_HEAP, 0, 1);  // the trial allocation fails
  EXPECT_EQ(mmTAlloc(20000, mmBLOCK, 2, 0), mmHNULL);
  mmSetFault(mmFAULT_HEAP, 0, 1);  // a growing block under DontDie
  mmDontDie();
  EXPECT_EQ(mmSetSize(over, 40000), mmHNULL);
  EXPECT_EQ(mmGetSize(over), 20000u);  // the old handle is untouched
  mmReclaimMem(1000, 0);               // leaves DontDie clear
  mmHandle plain = mmAlloc(20000, mmBLOCK, 2, 0);  // without DontDie it goes over the budget
  EXPECT_NE(plain, mmHNULL);
  mmFree(plain);
  mmFree(over);
}

TEST_F(MmTest, SourceFailuresRunPanicReclaims) {
  std::vector<mmHandle> asked;
  Pool pool{0, true, &asked};
  pool.id = mmCheckInNotify(1, &pool, Pool::Notify);
  mmHandle cached[2] = {mmAlloc(500, mmBLOCK, 20, 0), mmAlloc(500, mmBLOCK, 20, 0)};
  mmHandle paged = mmAlloc(100000, mmPAGED, 3, 0);
  mmNotifyMe(cached[0], pool.id);
  mmNotifyMe(paged, pool.id);  // older than cached[1]
  mmNotifyMe(cached[1], pool.id);
  mmSetFault(mmFAULT_HEAP, 0, 1);  // the first heap request fails, the retry works
  mmHandle h = mmAlloc(100, mmBLOCK, 2, 0);
  ASSERT_NE(h, mmHNULL);
  EXPECT_EQ(asked, (std::vector<mmHandle>{cached[0]}));
  // Likewise for a segment; the handle being locked is not offered while it waits.
  mmSetFault(mmFAULT_PAGES, 0, 1);
  uint32_t left = 0;
  char* page = static_cast<char*>(mmLockPage(paged, 50000, &left));
  ASSERT_NE(page, nullptr);
  *page = 1;
  EXPECT_EQ(asked, (std::vector<mmHandle>{cached[0], cached[1]}));
  mmFree(paged);
  // Nothing left to give back: mmTAlloc answers null, mmXAlloc follows the trap.
  mmSetFault(mmFAULT_HEAP, 0, 1);
  EXPECT_EQ(mmTAlloc(100, mmBLOCK, 2, 0), mmHNULL);
  mmSetFault(mmFAULT_HEAP, 0, 1);
  EXPECT_TRUE(ErrorTrapFollowed([] { mmXAlloc(100, mmPAGED, 2, 0); }));
  EXPECT_EQ(LastErrorCode(), ecOutOfMemory);
  ClearError();
  // A resize whose heap fails under DontDie keeps the old handle.
  mmSetFault(mmFAULT_HEAP, 0, 1);
  mmDontDie();
  EXPECT_EQ(mmSetSize(h, 100000), h);
  EXPECT_EQ(mmGetSize(h), 100u);
  mmFree(h);
}

// Handles a dying child still holds stay reachable for the leak checker.
mmHandle gKept;

TEST_F(MmTest, ExhaustionEndsTheProcessWith0xFC02) {
  const struct {
    const char* what;
    void (*run)();
  } cases[] = {
      {"block", [] {
         mmSetFault(mmFAULT_HEAP, 0, 5);
         mmAlloc(100, mmBLOCK, 2, 0);
       }},
      {"segment", [] {
         gKept = mmAlloc(100000, mmPAGED, 3, 0);
         mmSetFault(mmFAULT_PAGES, 0, 5);
         uint32_t left;
         mmLockPage(gKept, 0, &left);
       }},
      {"resize", [] {
         gKept = mmAlloc(100, mmBLOCK, 3, 0);
         mmSetFault(mmFAULT_HEAP, 0, 5);
         mmSetSize(gKept, 100000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NativeSetReaperHandler(nullptr);
    EXPECT_EXIT(c.run(), testing::ExitedWithCode(255), "");
    NativeSetReaperHandler(NativeDefaultReaper);
    // With the default reaper the message is printed and the status is the code's low byte.
    EXPECT_EXIT(c.run(), testing::ExitedWithCode(0x02), "Unknown error, code FC02|Out of memory");
  }
}

// ---- the condemned list ----------------------------------------------------------------

TEST_F(MmTest, FullCondemnedListCompactsAndReclaims) {
  std::vector<mmHandle> asked;
  Pool pool{0, true, &asked};
  pool.id = mmCheckInNotify(2, &pool, Pool::Notify);
  std::vector<mmHandle> handles;
  for (int i = 0; i < 2999; ++i) {
    handles.push_back(mmAlloc(8, mmBLOCK, 20, 0));
    mmNotifyMe(handles.back(), pool.id);
  }
  // Entries that left the list are dropped by compaction, not reclaimed.
  mmNotifyMe(handles[5], 0);
  mmHandle last = mmAlloc(8, mmBLOCK, 20, 0);
  mmNotifyMe(last, pool.id);  // the 3,000th entry
  EXPECT_TRUE(asked.empty());
  mmHandle more = mmAlloc(8, mmBLOCK, 20, 0);
  mmNotifyMe(more, pool.id);  // full of live entries: the oldest is reclaimed
  EXPECT_EQ(asked, (std::vector<mmHandle>{handles[0]}));
  mmCheckOutNotify(pool.id);
  for (size_t i = 1; i < handles.size(); ++i) mmFree(handles[i]);
  mmFree(last);
  mmFree(more);
}

TEST_F(MmTest, CondemnedListHardEndAsserts) {
  std::vector<mmHandle> asked;
  Pool keeper{0, false, &asked};  // gives nothing back
  keeper.id = mmCheckInNotify(1, &keeper, Pool::Notify);
  std::vector<mmHandle> handles;
  for (int i = 0; i < 3021; ++i) handles.push_back(mmAlloc(8, mmBLOCK, 20, 0));
  {
    kuvztest::AssertRecorder asserts;
    for (mmHandle h : handles) mmNotifyMe(h, keeper.id);
    EXPECT_EQ(asserts.seen(), std::vector<std::string>{"FirstFreeCell < cMaxCondemned + 20"});
    // Touching a registered handle on the full list keeps it registered.
    mmHandle grown = mmSetSize(handles[0], 5000);
    handles[0] = grown;
    EXPECT_EQ(asserts.seen().size(), 1u);
    mmNotifyMe(handles[3020], keeper.id + 0xFFFF);
    EXPECT_EQ(asserts.seen().back(), "notifyID < HIGHVAL(ph->itsNotifyId)");
  }
  asked.clear();
  mmCheckOutNotify(keeper.id);
  for (mmHandle h : handles) mmFree(h);
  EXPECT_TRUE(asked.empty());
}

// A participant whose callback registers new handles compacts the list under the walk.
struct Grower {
  int id = 0;
  int otherId = 0;
  mmHandle trigger = mmHNULL;
  std::vector<mmHandle> asked;
  std::vector<mmHandle> added;
  static void Notify(void* user, int, mmHandle h) {
    Grower* g = static_cast<Grower*>(user);
    g->asked.push_back(h);
    if (h != g->trigger) return;
    for (int i = 0; i < 10; ++i) {
      g->added.push_back(mmAlloc(8, mmBLOCK, 20, 0));
      mmNotifyMe(g->added.back(), g->otherId);
    }
  }
};

TEST_F(MmTest, ReclaimWalkSurvivesCompaction) {
  Grower grower;
  std::vector<mmHandle> ignored;
  Pool other{0, false, &ignored};
  grower.id = mmCheckInNotify(2, &grower, Grower::Notify);
  other.id = grower.otherId = mmCheckInNotify(1, &other, Pool::Notify);
  std::vector<mmHandle> live, gone;
  for (int i = 0; i < 10; ++i) {
    live.push_back(mmAlloc(8, mmBLOCK, 20, 0));
    mmNotifyMe(live.back(), grower.id);
  }
  for (int i = 0; i < 2000; ++i) {  // 2,000 entries that leave the list again
    gone.push_back(mmAlloc(8, mmBLOCK, 20, 0));
    mmNotifyMe(gone.back(), grower.id);
  }
  for (mmHandle h : gone) mmNotifyMe(h, 0);
  for (int i = 0; i < 980; ++i) {
    live.push_back(mmAlloc(8, mmBLOCK, 20, 0));
    mmNotifyMe(live.back(), grower.id);
  }
  grower.trigger = live[500];
  Restart({{"MM.VM_DESIRED", "1"}}, false);  // the same list, now far over budget
  mmPoll(0);
  // The kind-2 pass asked for every handle once, in order, then the second pass did again.
  ASSERT_EQ(grower.asked.size(), 2 * live.size());
  EXPECT_EQ(std::vector<mmHandle>(grower.asked.begin(), grower.asked.begin() + live.size()), live);
  EXPECT_EQ(ignored, grower.added);  // the second pass reached the handles added on the way
  for (mmHandle h : live) mmFree(h);
  for (mmHandle h : gone) mmFree(h);
  for (mmHandle h : grower.added) mmFree(h);
}

// ---- start, log and statistics ----------------------------------------------------------------

TEST_F(MmTest, StatisticsReportGoesToAProcessOwnLog) {
  kuvztest::WorkDir dir;
  EXPECT_EXIT(
      {
        Restart({{"MM.VM_DESIRED", "100000"}, {"MM.DEBUG_LEVEL", "1"}});
        mmHandle h = mmAlloc(1000, mmBLOCK, 2, 0);
        mmHandle p = mmAlloc(8192, mmPAGED, 2, 0);
        mmSetReserve(0, 2000, 0, 5000);
        mmLogMsg("note %d\n", 7);
        mmDebug(1, 0);
        mmFree(h);
        mmFree(p);
        mmTerminate();
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::vector<std::filesystem::path> logs;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) logs.push_back(e.path().filename());
  ASSERT_EQ(logs.size(), 1u);
  const std::string name = logs[0].string();
  EXPECT_EQ(name.rfind("qbmm$$$$-", 0), 0u) << name;
  EXPECT_NE(name, "qbmm$$$$-" + std::to_string(getpid()) + ".log");  // the child's own pid
  EXPECT_EQ(std::filesystem::status(logs[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // In use: 1,000 + 12 and (8,192 + 4) x 2 + 12.
  EXPECT_EQ(kuvztest::ReadFile(logs[0].string()),
            "note 7\n"
            "\n*** MM Statistics ***\n"
            "Total Real+Disk   : 100000       In use       : 17416\n"
            "Addressabl reserve: 0            VM reserve   : 2000\n"
            "AM reserve max    : 0            VM reserv max: 0\n"
            "Total Far Bytes   : 100000       Far Free     : 82584\n"
            "      Far In use  : 17416        Far Locked   : 17416\n"
            "      Far Avail   : 100000       Far Stashed  : 0\n"
            "\n");
}

// In a shared sticky folder, what another user put at the log's name first (a file open
// to all, a link to a file of ours, a FIFO) is neither written, followed, waited on nor
// removed: the process runs on without its log.
TEST_F(MmTest, LogLeavesWhatAnotherUserPutAtItsName) {
  kuvztest::LocalUser other("kuvzmml");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  kuvztest::WorkDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  kuvztest::TempDir mine;
  const std::string keep = mine.path() + "/ours";
  kuvztest::WriteFile(keep, "keep");
  const std::vector<std::pair<const char*, std::function<bool(const std::string&)>>> plants = {
      {"their file", [&](const std::string& log) { kuvztest::WriteFile(log, "theirs"); return chmod(log.c_str(), 0666) == 0; }},
      {"their link to a file of ours", [&](const std::string& log) { return symlink(keep.c_str(), log.c_str()) == 0; }},
      {"their FIFO", [&](const std::string& log) { return mkfifo(log.c_str(), 0666) == 0; }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    EXPECT_EXIT(
        {
          const std::string log = "qbmm$$$$-" + std::to_string(getpid()) + ".log";
          if (!plant(log) || !other.Own(log)) _exit(2);
          Restart({{"MM.DEBUG_LEVEL", "1"}});
          mmLogMsg("note %d\n", 7);
          mmDebug(1, 0);
          mmTerminate();
          _exit(0);
        },
        testing::ExitedWithCode(0), "");
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path());
    ASSERT_EQ(names.size(), 1u);
    struct stat st {};
    ASSERT_EQ(lstat(names[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other.uid());
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(kuvztest::ReadFile(names[0].string()), "theirs");
    }
    EXPECT_EQ(kuvztest::ReadFile(keep), "keep");
    std::filesystem::remove(names[0]);
  }
}

TEST_F(MmTest, SettingsAndReserve) {
  Restart({{"MM.VM_DESIRED", "50000"}});
  EXPECT_EQ(mmNBytes(0x300), 50000u);
  Restart({});  // the default budget
  EXPECT_EQ(mmNBytes(0x300), mmVMTOTAL_DEFAULT);
  EXPECT_TRUE(mmSetReserve(0, 3000, 0, 9000));
  uint32_t a = 1, r = 0, c = 1, m = 0;
  mmGetReserve(&a, &r, &c, &m);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(r, 3000u);
  EXPECT_EQ(c, 0u);
  mmSetFault(mmFAULT_HEAP, 0, 1);  // the trial fails; what is free decides
  EXPECT_TRUE(mmSetReserve(0, 4000, 0, 9000));
  mmGetReserve(&a, &r, &c, &m);
  EXPECT_EQ(r, 4000u);
  EXPECT_EQ(m, 9000u);
  mmSetFault(mmFAULT_HEAP, 0, 1);
  EXPECT_FALSE(mmSetReserve(0, mmVMTOTAL_DEFAULT + 1, 0, 9000));
  mmGetReserve(&a, &r, &c, &m);
  EXPECT_EQ(r, mmNBytes(0x10F));
}

TEST_F(MmTest, MallocLookAlike) {
  std::string debug;
  static std::string* sink;
  sink = &debug;
  NativeSetDebugHandler([](const char* f, va_list a) {
    char b[256];
    const int n = vsnprintf(b, sizeof b, f, a);
    *sink += b;
    return n;
  });
  mmMallocReset(1);
  char* p = static_cast<char*>(mmMalloc(10));
  strcpy(p, "heap");
  mmSetFault(mmFAULT_HEAP, 0, 1);  // the heap fails: the block moves into a handle
  p = static_cast<char*>(mmMallocResize(p, 100000));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "heap");
  EXPECT_GT(InUse(), 100000u);
  mmSetFault(mmFAULT_HEAP, 0, 1);  // and turns the heap off for the next one
  char* q = static_cast<char*>(mmMalloc(20));
  strcpy(q, "handle");
  q = static_cast<char*>(mmMallocResize(q, 5000));
  EXPECT_STREQ(q, "handle");
  mmMallocReport();
  EXPECT_EQ(debug, "\n2 unfreed mallocs");
  mmMallocFree(p);
  mmMallocFree(q);
  EXPECT_EQ(InUse(), 0u);
  debug.clear();
  mmMallocReport();
  EXPECT_EQ(debug, "");
  mmMallocReset(0);
  NativeSetDebugHandler(nullptr);
}

}  // namespace
