// The net objects' helpers (text hash, growable buffers, texts in paged handles, the reader,
// field-list texts) and the file cache (replacement, keys, levels, memory pressure).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/base/mm.h"
#include "kuvclient/net/nqbfile.h"
#include "kuvclient/net/nutils.h"
#include "tests/support/hooks.h"

namespace {

class MemoryEnv : public testing::Environment {
 public:
  void SetUp() override { mmInit(nullptr, nullptr); }
};
const auto* const kMemoryEnv = testing::AddGlobalTestEnvironment(new MemoryEnv);

TEST(NetHelpers, StringHash) {
  EXPECT_EQ(NetStringHash(nullptr), 0u);
  EXPECT_EQ(NetStringHash(""), 0u);
  EXPECT_EQ(NetStringHash("A"), 195u);
  EXPECT_EQ(NetStringHash("ab"), 723u);  // 3 x 65 + 8 x 66: case does not count
  EXPECT_EQ(NetStringHash("AB"), 723u);
  // The same hash over a handle's text, also across the segments of a paged handle.
  std::string text(9000, 'x');
  text += "tail";
  mmHandle paged = mmAlloc(static_cast<uint32_t>(text.size() + 1), mmPAGED, 5, 4096);
  mmPut(text.c_str(), paged, 0, static_cast<uint32_t>(text.size() + 1));
  EXPECT_EQ(NetHandleHash(paged), NetStringHash(text.c_str()));
  EXPECT_EQ(NetHandleTextLength(paged), text.size());
  char tail[5];
  EXPECT_EQ(NetCopyFromHandle(tail, paged, 9000, sizeof tail), 4u);
  EXPECT_STREQ(tail, "tail");
  EXPECT_EQ(NetCompareHandleText("TAIL", paged, 9000, true), 0);
  EXPECT_NE(NetCompareHandleText("TAIL", paged, 9000, false), 0);
  EXPECT_EQ(NetCompareHandleText(nullptr, mmHNULL, 0, false), 0);
  EXPECT_NE(NetCompareHandleText("x", mmHNULL, 0, false), 0);
  mmFree(paged);
}

// Bytes written up to the used size always fit (the sanitizer sees any overrun), survive
// every resize, and the finished handle holds the data alone.
TEST(NetHelpers, GrowableBuffer) {
  for (uint32_t step : {1u, 7u, 64u}) {
    SCOPED_TRACE(step);
    char* data = nullptr;
    mmHandle h = NetBufferGrow(mmHNULL, &data, 0, step);
    ASSERT_NE(h, mmHNULL);
    for (uint32_t used = 1; used <= 300; ++used) {
      h = NetBufferGrow(h, &data, used, step);
      data[used - 1] = static_cast<char>('a' + used % 26);
    }
    h = NetBufferGrow(h, &data, 0, 0);
    ASSERT_NE(h, mmHNULL);
    EXPECT_EQ(data, nullptr);
    ASSERT_GE(mmGetSize(h), 300u);
    const char* bytes = static_cast<const char*>(mmLock(h));
    for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(bytes[i], static_cast<char>('a' + (i + 1) % 26)) << i;
    mmFree(h);
  }
  // A buffer started past its first step, and an empty one, which is freed when finished.
  char* data = nullptr;
  mmHandle h = NetBufferGrow(mmHNULL, &data, 100, 16);
  std::memset(data, 'z', 100);
  h = NetBufferGrow(h, &data, 0, 0);
  EXPECT_EQ(static_cast<const char*>(mmLock(h))[99], 'z');
  mmFree(h);
  h = NetBufferGrow(mmHNULL, &data, 0, 16);
  EXPECT_EQ(NetBufferGrow(h, &data, 0, 0), mmHNULL);
}

TEST(NetHelpers, ReaderAndNullReader) {
  struct Owner {
    std::string text;
    std::vector<std::pair<int32_t, uint32_t>> calls;
  } owner{"abcdefghij", {}};
  // The owner gives at most 4 bytes a call.
  NetReader reader(&owner, [](void* o, int32_t offset, char* buffer, uint32_t length) -> int32_t {
    auto* w = static_cast<Owner*>(o);
    w->calls.push_back({offset, length});
    if (offset >= static_cast<int32_t>(w->text.size())) return 0;
    uint32_t n = std::min<uint32_t>({length, 4, static_cast<uint32_t>(w->text.size() - offset)});
    std::memcpy(buffer, w->text.data() + offset, n);
    return static_cast<int32_t>(n);
  });
  char buffer[16] = {};
  EXPECT_EQ(reader.ReadText(1, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "bcde");
  EXPECT_EQ(reader.ReadText(-1, buffer, 8), 4);  // 4, then 4 asked and fewer... stops when short
  EXPECT_EQ(std::string(buffer, 4), "fghi");
  EXPECT_EQ(owner.calls.back(), (std::pair<int32_t, uint32_t>{5, 8}));
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(NetNullReader()->ReadText(0, buffer, 4), 0);
  EXPECT_EQ(asserts.seen(), std::vector<std::string>{"cFALSE"});
}

TEST(NetHelpers, FieldListText) {
  mmHandle th = GenericFieldTableCreate(nullptr, nullptr);
  auto* table = static_cast<FieldTable*>(mmLock(th));
  table->Activate();
  auto add = [&](const char* name, uint32_t kind, uint32_t flags, uint32_t low, uint32_t high) {
    FieldInfo f{};
    std::snprintf(f.Name, sizeof f.Name, "%s", name);
    f.Kind = kind;
    f.Flags = flags;
    f.LowNumber = low;
    f.HighNumber = high;
    f.Id = static_cast<int32_t>(low);
    table->AddField(&f);
  };
  add("TI", 0, cFIELD_DISPLAY, 1, 1);
  add("SEC", 0, cFIELD_FULLTEXT, 5, 9);
  add("PARA", 0, cFIELD_FULLTEXT, 7, 7);
  add("TEXT", 0, cFIELD_FULLTEXT, 256, 32767);
  add("HITS", cHITFIELD, 0, 2, 2);
  struct Case {
    const char* names;
    const char* text;
    int32_t count;
  } cases[] = {
      {"*F", "*F", 1},
      {"SEC", "#5:#9", 1},
      {"PARA", "#7", 1},
      {"TEXT", "TEXT", 1},
      {"HITS", "*H", 1},
      {"TI", "TI", 1},
      {"NOSUCH", "NOSUCH", 0},  // nothing found: the names as given
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    int32_t count = -1;
    mmHandle h = NetHitListText(table, c.names, &count);
    ASSERT_NE(h, mmHNULL);
    EXPECT_STREQ(static_cast<const char*>(mmLock(h)), c.text);
    EXPECT_EQ(count, c.count);
    mmFree(h);
  }
  int32_t count = 0;
  mmHandle both = NetHitListText(table, "TI,SEC", &count);
  EXPECT_EQ(count, 2);
  const std::string joined = static_cast<const char*>(mmLock(both));
  EXPECT_TRUE(joined == "TI,#5:#9" || joined == "#5:#9,TI") << joined;
  mmFree(both);
  table->DeActivate();
  table->Destroy();
  mmFree(th);
}

// An active cache for one test.
struct ActiveCache {
  mmHandle h;
  explicit ActiveCache(uint32_t n) : h(NetFileCacheCreate(n)) { NetFileCacheActivate(h); }
  ~ActiveCache() {
    NetFileCacheDeActivate(h);
    NetFileCacheDestroy(h);
  }
  int32_t Get(uint64_t key, const char* tag, int32_t version, std::string* out = nullptr) {
    char b[16] = {};
    const int32_t v = NetFileCacheGet(h, key, tag, version, out ? b : nullptr, sizeof b - 1);
    if (out) *out = b;
    return v;
  }
};

TEST(NetFileCache, ReplacesTheOldestAndKeepsKeysApart) {
  ActiveCache c(3);
  NetFileCachePut(c.h, 1, "coretag:a", 0, "one", 4, 2);
  NetFileCachePut(c.h, 1, "coretag:a", 960, "two", 4, 2);
  NetFileCachePut(c.h, 2, "coretag:a", 0, "other", 6, 2);
  std::string got;
  EXPECT_EQ(c.Get(1, "coretag:a", 0, &got), 0);  // renews the first entry
  EXPECT_EQ(got, "one");
  NetFileCachePut(c.h, 1, "coretag:b", 0, "new", 4, 2);  // replaces the oldest: (1, a, 960)
  EXPECT_EQ(c.Get(1, "coretag:a", 960), -1);
  EXPECT_EQ(c.Get(1, nullptr, -1), 0);  // any tag, any version
  EXPECT_EQ(c.Get(1, "coretag:b", -1, &got), 0);
  EXPECT_EQ(got, "new");
  // The same key, tag and version replace the entry in place.
  NetFileCachePut(c.h, 2, "coretag:a", 0, "again", 6, 2);
  EXPECT_EQ(c.Get(2, "coretag:a", 0, &got), 0);
  EXPECT_EQ(got, "again");
  EXPECT_EQ(NetFileCacheCount(c.h), 3u);
  // Keys of two databases that agree in their low 32 bits stay apart.
  const uint64_t low = 0x00000001'00000007ull, high = 0x00000002'00000007ull;
  NetFileCachePut(c.h, low, "coretag:k", 0, "low", 4, 2);
  EXPECT_EQ(c.Get(high, "coretag:k", 0), -1);
  NetFileCacheDrop(c.h, low);
  EXPECT_EQ(c.Get(low, "coretag:k", 0), -1);
  EXPECT_EQ(NetFileCacheCount(c.h), 2u);
}

TEST(NetFileCache, ReleaseLevelsAndMemoryPressure) {
  ActiveCache c(64);
  NetFileCachePut(c.h, 1, "t", 0, "cheap", 6, 1);
  NetFileCachePut(c.h, 1, "t", 960, "dear", 5, 2);
  EXPECT_EQ(NetFileCacheRelease(c.h, mmHNULL, 2), 1u);  // level 2 frees only level-2 entries
  EXPECT_EQ(c.Get(1, "t", 0), 0);
  EXPECT_EQ(NetFileCacheRelease(c.h, mmHNULL, 1), 1u);
  EXPECT_EQ(NetFileCacheCount(c.h), 0u);
  // Filled, then the memory manager runs short: it takes the blocks back.
  char block[968] = {};
  for (int32_t i = 0; i < 64; ++i) NetFileCachePut(c.h, 9, "big", i * 960, block, sizeof block, 2);
  EXPECT_EQ(NetFileCacheCount(c.h), 64u);
  const uint32_t inUse = mmNBytes(0x200);
  mmHandle hog = mmAlloc(mmVMTOTAL_DEFAULT - inUse + 20000, mmBLOCK, 5, 0);
  EXPECT_LT(NetFileCacheCount(c.h), 64u);
  mmFree(hog);
  // What remains still reads.
  for (int32_t i = 0; i < 64; ++i) c.Get(9, "big", i * 960);
}

TEST(NetFileCache, SharedCacheLivesWithItsUsers) {
  mmHandle a = NetFileCacheShare();
  mmHandle b = NetFileCacheShare();
  EXPECT_EQ(a, b);
  NetFileCacheActivate(a);
  NetFileCachePut(a, 5, "x", 0, "5", 2, 2);
  NetFileCachePut(a, 6, "x", 0, "6", 2, 2);
  NetFileCacheDeActivate(a);
  NetFileCacheUnshare(a, 5);  // a user leaves: its entries go
  EXPECT_EQ(NetFileCacheCount(a), 1u);
  NetFileCacheUnshare(b, 6);  // the last: the cache goes
  mmHandle c = NetFileCacheShare();
  EXPECT_EQ(NetFileCacheCount(c), 0u);
  NetFileCacheUnshare(c, 0);
}

}  // namespace
