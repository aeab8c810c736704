/*
 * Tests the merged dictionary, which presents member dictionaries as one ordered term list, and
 * the group database that builds one over its members. FakeDC is a member dictionary over a sorted
 * vector of terms; it records each Seek, Next and Previous in moves and the last LoadRecords
 * number in loaded. FakeThumb is its scroller, whose Count can claim more keys than it holds. In
 * the merged dictionary equal terms fold into one entry with summed counts, and a merged record
 * number runs through the members in the order they were added.
 */
#include "lib/db/group/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/db/group/scrollers.h"
#include "tests/lib/db/group/fakes.h"
#include "tests/support/process.h"

namespace {

using kuvztest::FakeVDB;
using kuvztest::Make;
using Items = std::vector<std::pair<std::string, std::string>>;

// A member's scroller: Count may claim more keys than GetKeys gives.
class FakeThumb : public Scroller {
 public:
  std::vector<std::string> keys;
  int32_t claimed = -1;
  // A non-negative claimed replaces the real count, so sampling can be tried with counts far above
  // the keys held.
  int32_t Count() override { return claimed >= 0 ? claimed : static_cast<int32_t>(keys.size()); }
  // Each item is zeroed to cSCROLL_ITEM bytes, then holds the key at its start and again at
  // cSCROLL_KEY, each copy at most 95 bytes.
  int32_t GetKeys(Array* out) override {
    ArrayActivate(out);
    for (size_t i = 0; i < keys.size(); i++) {
      char* item = static_cast<char*>(ArrayOf(out, static_cast<uint32_t>(i)));
      std::memset(item, 0, cSCROLL_ITEM);
      std::strncpy(item, keys[i].c_str(), 95);
      std::strncpy(item + cSCROLL_KEY, keys[i].c_str(), 95);
    }
    ArrayDeActivate(out);
    return static_cast<int32_t>(keys.size());
  }
};

// A member dictionary over terms {term, records}, kept in merged order.
class FakeDC : public DC {
 public:
  struct T {
    std::string term;
    uint32_t records;
    std::string fa = "TI";
  };
  std::vector<T> terms;
  int32_t pos = -1;
  std::vector<std::string> moves;
  int32_t loaded = -1;
  FakeThumb thumb;

  void Set(std::vector<T> t) {
    terms = std::move(t);
    // Sorting with DictEntryCompare, the comparison the merge uses, puts each member in the order
    // the merged dictionary expects.
    std::sort(terms.begin(), terms.end(), [](const T& a, const T& b) {
      DictEntry x = Entry(a), y = Entry(b);
      return DictEntryCompare(&x, &y) < 0;
    });
    Thumb = &thumb;
  }
  static DictEntry Entry(const T& t) {
    DictEntry e{};
    std::snprintf(e.TM, sizeof e.TM, "%s", t.term.c_str());
    std::snprintf(e.CO, sizeof e.CO, "%s", t.term.c_str());
    std::snprintf(e.FA, sizeof e.FA, "%s", t.fa.c_str());
    e.NR = t.records;
    // NH is twice NR, saturating at UINT32_MAX when doubling would pass 32 bits; 0x80000000
    // doubled overflows, so it gives UINT32_MAX.
    e.NH = t.records > UINT32_MAX / 2 ? UINT32_MAX : t.records * 2;
    return e;
  }
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  bool SetIndex(const char* start, const char*) override { return Seek(start ? start : ""); }
  bool stuck = false;  // Seek leaves the position alone
  bool Seek(const char* t) override {
    moves.push_back(std::string("seek ") + t);
    if (stuck) return true;
    DictEntry probe{};
    std::snprintf(probe.CO, sizeof probe.CO, "%s", t);
    // pos ends on the first term not lower than the probe, or at terms.size() (after the last)
    // when none is.
    pos = 0;
    while (pos < static_cast<int32_t>(terms.size())) {
      DictEntry e = Entry(terms[pos]);
      if (DictEntryCompare(&e, &probe) >= 0) break;
      pos++;
    }
    return true;
  }
  bool First() override { pos = 0; return true; }
  bool Last() override { pos = static_cast<int32_t>(terms.size()) - 1; return true; }
  bool Next() override {
    moves.push_back("next");
    if (pos < static_cast<int32_t>(terms.size())) pos++;
    return true;
  }
  bool Previous() override {
    moves.push_back("previous");
    if (pos >= 0) pos--;
    return true;
  }
  int32_t Current(DictEntry* e, bool) override {
    // pos below 0 is before the first entry and pos at or past the size is after the last; off the
    // ends the entry is cleared and keeps only its status.
    int32_t status = pos < 0 ? cDC_BEFORE_FIRST : pos >= static_cast<int32_t>(terms.size()) ? cDC_AFTER_LAST : cDC_ENTRY;
    if (e != nullptr) {
      *e = status == cDC_ENTRY ? Entry(terms[pos]) : DictEntry{};
      e->Status = status;
    }
    return status;
  }
  bool LoadRecords(uint32_t n) override {
    loaded = static_cast<int32_t>(n);
    return true;
  }
  void SetReadAhead(uint32_t) override {}
};

struct Merged {
  explicit Merged(std::vector<FakeDC*> members) {
    h = MergedDCCreate(mmHNULL);
    dc = static_cast<DC*>(mmLock(h));
    dc->Activate();
    for (auto* m : members) MergedDCAddMember(dc, m);
  }
  ~Merged() {
    dc->DeActivate();
    dc->Destroy();
    mmFree(h);
  }
  DictEntry Cur() {
    DictEntry e;
    dc->Current(&e, true);
    return e;
  }
  mmHandle h;
  DC* dc;
};

// cat folds to NR 3 + 4 = 7 and NH 14. Merged records 0 to 2 are a's and 3 to 6 are b's, so 3 goes
// to b's record 0 and 7 is out of range.
TEST(MergedDC, EqualEntriesFoldAndRecordsRouteToTheirMember) {
  FakeDC a, b;
  a.Set({{"cat", 3}, {"cow", 1}});
  b.Set({{"cat", 4}, {"dog", 2}});
  Merged m({&a, &b});
  ASSERT_TRUE(m.dc->First());
  DictEntry e = m.Cur();
  EXPECT_STREQ(e.TM, "cat");
  EXPECT_EQ(e.NR, 7u);
  EXPECT_EQ(e.NH, 14u);
  EXPECT_TRUE(m.dc->LoadRecords(3));
  EXPECT_EQ(b.loaded, 0);  // the second member's record 0
  EXPECT_EQ(a.loaded, -1);
  EXPECT_TRUE(m.dc->LoadRecords(2));
  EXPECT_EQ(a.loaded, 2);
  EXPECT_FALSE(m.dc->LoadRecords(7));
}

// 0x80000000 + 0x80000001 passes 32 bits, so both counts saturate. Record 0x80000000 is one past
// a's last and goes to b's record 0.
TEST(MergedDC, FoldedCountsPast32BitsAreTheLargestCount) {
  FakeDC a, b;
  a.Set({{"cat", 0x80000000u}});
  b.Set({{"cat", 0x80000001u}});
  Merged m({&a, &b});
  ASSERT_TRUE(m.dc->First());
  DictEntry e = m.Cur();
  EXPECT_EQ(e.NR, UINT32_MAX);
  EXPECT_EQ(e.NH, UINT32_MAX);
  EXPECT_TRUE(m.dc->LoadRecords(0x80000000u));  // past the first member's records
  EXPECT_EQ(b.loaded, 0);
}

// After First both members are on cat. With a moved to cow by hand, only b still shows the merged
// entry, so Next moves b alone and the merged entry becomes cow.
TEST(MergedDC, NextMovesOnlyTheMembersOnTheMergedEntry) {
  FakeDC a, b;
  a.Set({{"cat", 1}, {"cow", 1}});
  b.Set({{"cat", 1}, {"dog", 1}});
  Merged m({&a, &b});
  m.dc->First();
  a.pos = 1;  // A already on cow, B still on cat
  a.moves.clear();
  b.moves.clear();
  ASSERT_TRUE(m.dc->Next());
  EXPECT_TRUE(a.moves.empty());
  EXPECT_EQ(b.moves, std::vector<std::string>{"next"});
  EXPECT_STREQ(m.Cur().TM, "cow");
  ASSERT_TRUE(m.dc->Previous());
  EXPECT_STREQ(m.Cur().TM, "cat");
}

TEST(MergedDC, SeekPrefersTheExactTerm) {
  FakeDC a, b;
  a.Set({{"cod", 1}, {"eel", 1}});
  b.Set({{"dog", 1}});
  Merged m({&a, &b});
  a.stuck = true;  // A stays on cod, which sorts lower
  a.pos = 0;
  m.dc->Seek("dog");
  EXPECT_STREQ(m.Cur().TM, "dog");
  b.stuck = true;  // without the exact term, the lowest stands
  m.dc->Seek("doe");
  EXPECT_STREQ(m.Cur().TM, "cod");
}

// Walks the merged dictionary from First while entries last and compares the terms with sort -f -u
// over the same fixtures under the C locale. sort keeps only one spelling of lines that differ
// just in case, so both lists are upper-cased before comparing.
TEST(MergedDC, OrderMatchesSortFoldingCase) {
  auto read = [](const char* name) {
    std::vector<FakeDC::T> t;
    std::istringstream in(kuvztest::ReadFile(kuvztest::FixturePath(std::string("group/") + name)));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) t.push_back({line, 1});
    return t;
  };
  FakeDC a, b;
  a.Set(read("dict_a.txt"));
  b.Set(read("dict_b.txt"));
  Merged m({&a, &b});
  std::vector<std::string> ours;
  for (bool ok = m.dc->First(); ok && m.Cur().Status == cDC_ENTRY; ok = m.dc->Next()) ours.push_back(m.Cur().TM);
  kuvztest::SpawnOptions options;
  options.env["LC_ALL"] = "C";
  kuvztest::Child sort({"/usr/bin/sort", "-f", "-u", kuvztest::FixturePath("group/dict_a.txt"),
                        kuvztest::FixturePath("group/dict_b.txt")},
                       options);
  ASSERT_EQ(sort.Wait(std::chrono::seconds(10)), 0);
  std::vector<std::string> theirs;
  std::istringstream in(sort.Stdout());
  for (std::string line; std::getline(in, line);) theirs.push_back(line);
  auto upper = [](std::vector<std::string> v) {
    for (auto& s : v)
      for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return v;
  };
  EXPECT_EQ(upper(ours), upper(theirs));
}

std::vector<std::string> Keys(const char* prefix, int n) {
  std::vector<std::string> k;
  for (int i = 0; i < n; i++) {
    char b[16];
    std::snprintf(b, sizeof b, "%s%02d", prefix, i);
    k.push_back(b);
  }
  return k;
}

// Collects up to wanted keys from SampleKeys, taking each returned item's key text at offset
// cSCROLL_KEY.
std::vector<std::string> Sample(DC* dc, uint32_t wanted) {
  Array out;
  ArrayPtrCreate(&out, cSCROLL_ITEM, mmHNULL, 0);
  uint32_t n = dc->SampleKeys(&out, wanted);
  std::vector<std::string> keys;
  ArrayActivate(&out);
  for (uint32_t i = 0; i < n; i++) keys.push_back(static_cast<const char*>(ArrayOf(&out, i)) + cSCROLL_KEY);
  ArrayDeActivate(&out);
  ArrayDestroy(&out, 0);
  return keys;
}

// Keys are sampled in proportion to the members' counts: 30 and 10 keys give 7 and 3 of 10. The
// merged sample is sorted across members whatever order they were added in.
TEST(MergedDC, SampleKeys) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> members;
    std::vector<int32_t> claimed;
    uint32_t wanted;
    std::vector<std::string> expect;
  } cases[] = {
      {"quotas by share",
       {Keys("a", 30), Keys("b", 10)},
       {},
       10,
       {"a00", "a04", "a08", "a12", "a17", "a21", "a25", "b00", "b05", "b09"}},
      {"sorted although the last member had no keys", {Keys("m", 2), Keys("c", 2), {}}, {}, 10, {"c00", "c01", "m00", "m01"}},
      // 65536 x 65536 overflows 32 bits: each member still gets its quota.
      {"quota products in 64 bits", {Keys("a", 4), Keys("b", 4)}, {65536, 65536}, 65536, {"a00", "b00", "b03"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // dcs is sized once and never grows, so the pointers taken below stay valid.
    std::vector<FakeDC> dcs(c.members.size());
    std::vector<FakeDC*> ptrs;
    for (size_t i = 0; i < dcs.size(); i++) {
      dcs[i].Set({});
      dcs[i].thumb.keys = c.members[i];
      if (i < c.claimed.size()) dcs[i].thumb.claimed = c.claimed[i];
      ptrs.push_back(&dcs[i]);
    }
    Merged m(ptrs);
    EXPECT_EQ(Sample(m.dc, c.wanted), c.expect);
  }
}

// cat folds to 7 and TotalCount adds the two thumbs' 80 keys to 160. b00 collates just after a99,
// which sorts past every a key. Once record extractors are set, the group is reactivated so the
// members take them. Then merged record 5 of cat is b's record 2, since a holds 0 to 2, and b's
// extractor is activated.
TEST(GroupDC, MergesTheMembersDictionariesAndScrolls) {
  FakeDC da, db;
  da.Set({{"cat", 3}});
  db.Set({{"cat", 4}, {"dog", 1}});
  da.thumb.keys = Keys("a", 80);
  db.thumb.keys = Keys("b", 80);
  mmHandle gh = GroupDatabaseCreate("ALL");
  auto* g = static_cast<VDB*>(mmLock(gh));
  g->Activate();
  FakeVDB *a, *b;
  mmHandle ha = Make(&a, Items{{"L01", "A"}});
  mmHandle hb = Make(&b, Items{{"L01", "B"}});
  a->dictionary = &da;
  b->dictionary = &db;
  g->AddMember(ha);
  g->AddMember(hb);
  DC* dc = g->Dictionary;
  dc->Activate();
  ASSERT_TRUE(dc->SetIndex("c", nullptr));
  DictEntry e;
  EXPECT_EQ(dc->Current(&e, true), cDC_ENTRY);
  EXPECT_EQ(e.NR, 7u);
  EXPECT_EQ(dc->TotalCount(), 160u);
  ASSERT_NE(dc->Thumb, nullptr);
  dc->Thumb->SetRange(50);
  int32_t n = dc->Thumb->Count();
  EXPECT_LE(n, 51);
  EXPECT_GE(n, 49);
  EXPECT_EQ(dc->Thumb->GetIndexCollating("b00"), dc->Thumb->GetIndexCollating("a99") + 1);
  // LoadRecords tells the group extractor which member holds the record.
  kuvztest::FakeRE ra, rb;
  a->records = &ra;
  b->records = &rb;
  dc->DeActivate();
  g->DeActivate();
  g->Activate();
  dc->Activate();
  dc->SetIndex("cat", "TI");
  g->Records->Activate();
  EXPECT_TRUE(dc->LoadRecords(5));
  EXPECT_EQ(db.loaded, 2);
  EXPECT_EQ(rb.ActivateCount, 1u);
  g->Records->DeActivate();
  dc->DeActivate();
  g->DeActivate();
  g->Destroy();
  mmFree(gh);
  // Destroying the group leaves a's dictionary deactivated as often as it was activated.
  EXPECT_EQ(da.ActivateCount, 0u);
}

// a has no dictionary, so cat merges only b's 3 records (0 to 2) and c's 4 (3 to 6). Each
// LoadRecords activates only the extractor of the member that holds the record, skipping a.
TEST(GroupDC, RecordsRouteToTheGroupMemberPastOneWithoutADictionary) {
  FakeDC db, dcc;
  db.Set({{"cat", 3}});
  dcc.Set({{"cat", 4}});
  kuvztest::FakeRE ra, rb, rc;
  mmHandle gh = GroupDatabaseCreate("ALL");
  auto* g = static_cast<VDB*>(mmLock(gh));
  g->Activate();
  FakeVDB *a, *b, *c;
  g->AddMember(Make(&a, Items{{"L01", "A"}}));  // no dictionary
  g->AddMember(Make(&b, Items{{"L01", "B"}}));
  g->AddMember(Make(&c, Items{{"L01", "C"}}));
  b->dictionary = &db;
  c->dictionary = &dcc;
  a->records = &ra;
  b->records = &rb;
  c->records = &rc;
  g->DeActivate();  // members take their parts at activation
  g->Activate();
  DC* dc = g->Dictionary;
  dc->Activate();
  ASSERT_TRUE(dc->SetIndex("cat", "TI"));
  g->Records->Activate();
  EXPECT_TRUE(dc->LoadRecords(3));  // C's record 0
  EXPECT_EQ(dcc.loaded, 0);
  EXPECT_EQ(rc.ActivateCount, 1u);
  EXPECT_EQ(rb.ActivateCount + ra.ActivateCount, 0u);
  EXPECT_TRUE(dc->LoadRecords(1));  // B's record 1
  EXPECT_EQ(db.loaded, 1);
  EXPECT_EQ(rb.ActivateCount, 1u);
  EXPECT_EQ(rc.ActivateCount + ra.ActivateCount, 0u);
  g->Records->DeActivate();
  dc->DeActivate();
  g->DeActivate();
  g->Destroy();
  mmFree(gh);
}

}  // namespace
