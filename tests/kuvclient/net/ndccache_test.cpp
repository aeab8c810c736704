// The list response cache over hand-made responses whose records hold one key text: moves
// answered inside and across stored responses, the list ends, owners and qualifiers kept
// apart, the oldest entry making room, responses that cannot be kept, and responses given
// back under memory pressure.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "kuvclient/net/ndccache.h"
#include "tests/kuvclient/net/scripted.h"

namespace nettest {
namespace {

bool Unpack(int, void* context, uint32_t) {
  auto* c = static_cast<NetDCUnpackContext*>(context);
  RESP_ITEM items[] = {{c->key, RespText(96), 0, 0}, {nullptr, RESP_END, 0, 0}};
  UnpackRespRec(items);
  if (c->entry != nullptr) std::strcpy(static_cast<char*>(c->entry), c->key);
  return true;
}
int Compare(const void* a, const void* b) { return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); }
uint32_t Copy(void* d, const void* k) {
  const size_t n = std::strlen(static_cast<const char*>(k)) + 1;
  if (d != nullptr) std::memcpy(d, k, n);
  return static_cast<uint32_t>(n);
}

class ListCache : public ::testing::Test {
 protected:
  void SetUp() override {
    mmInit(nullptr, nullptr);
    cache_ = std::make_unique<NetDCCache>(cNDC_ENTRIES, Unpack, Compare, Copy);
  }
  // Stores a response of `keys` for a move from `from`; `more` sets the more-on-server flag.
  void Store(uint64_t owner, int move, const std::string& from, const std::vector<std::string>& keys, bool more,
             const char* q1 = "*", uint16_t flags = 0) {
    std::vector<std::string> records;
    for (const std::string& k : keys) records.push_back(item::Text(k));
    message_ = Response(270, 1, static_cast<uint16_t>(flags | (more ? CSTS_FLAG_MOREDATA : 0)), records);
    ASSERT_EQ(SetResponse(reinterpret_cast<const uint8_t*>(message_.data()), static_cast<int>(message_.size())), 0);
    cache_->Store(owner, move, from.c_str(), q1, "TI", GetMsgHeader(), 9);
  }
  // The answer and the key found ("" unless positioned).
  std::pair<int, std::string> Look(uint64_t owner, int move, const std::string& key, const char* q1 = "*") {
    char k[cNDC_KEY_BUFFER] = {};
    std::strncpy(k, key.c_str(), sizeof k - 1);
    char entry[cNDC_KEY_BUFFER] = {};
    const int r = cache_->Lookup(owner, move, k, q1, "TI", entry);
    return {r, r == 0 ? std::string(entry) : std::string()};
  }
  std::unique_ptr<NetDCCache> cache_;
  std::string message_;
};

TEST_F(ListCache, MovesInsideAndAcrossResponses) {
  const uint64_t me = NetDCCacheNewOwner();
  Store(me, kMoveFirst, "", {"APPLE", "BANANA", "CHERRY"}, true);
  Store(me, kMoveNext, "CHERRY", {"CHERRY", "DATE", "FIG"}, false);
  struct Case {
    int move;
    const char* key;
    int answer;
    const char* found;
  } cases[] = {
      {kMoveFirst, "", 0, "APPLE"},        {kMoveLast, "", 0, "FIG"},
      {kMoveNext, "APPLE", 0, "BANANA"},   {kMoveNext, "CHERRY", 0, "DATE"},
      {kMoveNext, "FIG", 2, ""},           {kMovePrevious, "DATE", 0, "CHERRY"},
      {kMovePrevious, "CHERRY", 0, "BANANA"}, {kMovePrevious, "APPLE", 1, ""},
      {kMoveSeek, "BB", 0, "CHERRY"},      {kMoveSeek, "DATE", 0, "DATE"},
      {kMoveSeek, "ZZ", 2, ""},            {kMoveCurrent, "BANANA", 0, "BANANA"},
  };
  for (const Case& c : cases) {
    auto [r, found] = Look(me, c.move, c.key);
    EXPECT_EQ(r, c.answer) << c.move << " " << c.key;
    EXPECT_EQ(found, c.found) << c.move << " " << c.key;
  }
  // Not covered: a gap before the first stored response that does not reach the start.
  const uint64_t other = NetDCCacheNewOwner();
  Store(other, kMoveNext, "M", {"M", "N"}, true);
  EXPECT_EQ(Look(other, kMovePrevious, "M").first, cNDC_NOT_CACHED);
  EXPECT_EQ(Look(other, kMoveNext, "N").first, cNDC_NOT_CACHED);
  EXPECT_EQ(Look(other, kMoveFirst, "").first, cNDC_NOT_CACHED);
}

TEST_F(ListCache, OwnersAndQualifiersAreKeptApart) {
  const uint64_t a = NetDCCacheNewOwner(), b = NetDCCacheNewOwner();
  EXPECT_NE(a, b);
  Store(a, kMoveFirst, "", {"APPLE"}, false);
  EXPECT_EQ(Look(a, kMoveFirst, "").second, "APPLE");
  EXPECT_EQ(Look(b, kMoveFirst, "").first, cNDC_NOT_CACHED);
  EXPECT_EQ(Look(a, kMoveFirst, "", "A*").first, cNDC_NOT_CACHED);
  // A new owner never gets an old one's id, however many come and go.
  for (int i = 0; i < 1000; i++) EXPECT_NE(NetDCCacheNewOwner(), a);
}

TEST_F(ListCache, OldestMakesRoomAndOnlyWholeMessagesAreKept) {
  const uint64_t me = NetDCCacheNewOwner();
  for (uint32_t i = 0; i < cNDC_ENTRIES; i++) {
    const std::string k = "K" + std::to_string(100 + i);
    Store(me, kMoveSeek, k, {k}, true, ("Q" + std::to_string(i)).c_str());
  }
  EXPECT_EQ(cache_->InUse(), cNDC_ENTRIES);
  EXPECT_EQ(Look(me, kMoveSeek, "K100", "Q0").second, "K100");  // touched: now the newest
  Store(me, kMoveSeek, "K200", {"K200"}, true, "QNEW");
  EXPECT_EQ(cache_->InUse(), cNDC_ENTRIES);
  EXPECT_EQ(Look(me, kMoveSeek, "K100", "Q0").second, "K100");
  EXPECT_EQ(Look(me, kMoveSeek, "K101", "Q1").first, cNDC_NOT_CACHED);
  EXPECT_EQ(Look(me, kMoveSeek, "K200", "QNEW").second, "K200");
  // A response continued in a later message is not kept.
  cache_->Clear();
  Store(me, kMoveFirst, "", {"APPLE"}, true, "*", CSTS_FLAG_MORE);
  EXPECT_EQ(cache_->InUse(), 0u);
  // An empty answer to a seek past the end answers a next from there, not first or last.
  Store(me, kMoveFirst, "", {"APPLE", "BANANA"}, true);
  Store(me, kMoveSeek, "ZZ", {}, false);
  EXPECT_EQ(Look(me, kMoveNext, "ZZ").first, 2);
  EXPECT_EQ(Look(me, kMoveLast, "").first, cNDC_NOT_CACHED);
  EXPECT_EQ(Look(me, kMoveFirst, "").second, "APPLE");
  cache_->DropEnds();
  EXPECT_EQ(cache_->InUse(), 0u);
}

TEST_F(ListCache, MemoryPressureTakesResponsesBack) {
  const uint64_t me = NetDCCacheNewOwner();
  for (uint32_t i = 0; i < cNDC_ENTRIES; i++) {
    const std::string k = "K" + std::to_string(100 + i);
    Store(me, kMoveSeek, k, {k, k + "A", k + "B"}, true, ("Q" + std::to_string(i)).c_str());
  }
  ASSERT_EQ(cache_->InUse(), cNDC_ENTRIES);
  // A little short: the oldest responses go first, the rest still answer.
  const uint32_t free = mmVMTOTAL_DEFAULT - mmNBytes(0x200);
  mmHandle hog = mmAlloc(free + 2000, mmBLOCK, 5, 0);
  const uint32_t left = cache_->InUse();
  EXPECT_LT(left, cNDC_ENTRIES);
  EXPECT_GT(left, 0u);
  EXPECT_EQ(Look(me, kMoveSeek, "K100", "Q0").first, cNDC_NOT_CACHED);
  const std::string newest = "K" + std::to_string(100 + cNDC_ENTRIES - 1);
  EXPECT_EQ(Look(me, kMoveNext, newest, ("Q" + std::to_string(cNDC_ENTRIES - 1)).c_str()).second, newest + "A");
  mmFree(hog);
  // Room for the whole budget asked: every response goes; the cache fills again afterwards.
  mmReclaimMem(mmVMTOTAL_DEFAULT, 0);
  EXPECT_EQ(cache_->InUse(), 0u);
  EXPECT_EQ(Look(me, kMoveNext, newest, ("Q" + std::to_string(cNDC_ENTRIES - 1)).c_str()).first, cNDC_NOT_CACHED);
  Store(me, kMoveFirst, "", {"APPLE"}, false);
  EXPECT_EQ(Look(me, kMoveFirst, "").second, "APPLE");
}

}  // namespace
}  // namespace nettest
