#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/base/errtrap.h"
#include "tests/lib/db/group/fakes.h"
#include "tests/support/hooks.h"

namespace {

using kuvztest::FakeRE;
using kuvztest::FakeSE;
using kuvztest::FakeVDB;
using kuvztest::Make;
using Items = std::vector<std::pair<std::string, std::string>>;
using Log = std::vector<std::string>;

// A group "ALL" over members given as (id, records, type); a member of type 2 is an inner
// group holding one remote member of that id.
struct Group {
  struct Spec {
    const char* id;
    uint32_t records;
    uint32_t type;
  };
  explicit Group(const std::vector<Spec>& specs) {
    h = GroupDatabaseCreate("ALL");
    g = static_cast<VDB*>(mmLock(h));
    g->Activate();
    for (const Spec& s : specs) {
      auto se = std::make_unique<FakeSE>(s.id, s.records, &log);
      auto re = std::make_unique<FakeRE>();
      re->records.assign(1, std::vector<int32_t>(ses.size() + 1, 0));  // member k: k+1 parts
      re->record = 0;
      FakeVDB* m;
      mmHandle hm = Make(&m, Items{{"L01", s.id}});
      members.push_back(m);
      m->search = se.get();
      m->records = re.get();
      if (s.type == cVDB_GROUP) {
        mmHandle inner = GroupDatabaseCreate("IN");
        auto* ig = static_cast<VDB*>(mmLock(inner));
        ig->Activate();
        ig->AddMember(hm);
        g->AddMember(inner);
        ig->DeActivate();
        mmUnlock(inner);
      } else {
        m->Type = s.type;
        g->AddMember(hm);
      }
      ses.push_back(std::move(se));
      res.push_back(std::move(re));
    }
    se = g->Search;
    se->Activate();
    g->Records->Activate();  // as a reader of the records holds it
    se->SetQuery("\"Q\"");
  }
  ~Group() {
    while (se->ActivateCount > 0) se->DeActivate();
    g->Records->DeActivate();
    g->DeActivate();
    g->Destroy();
    mmFree(h);
  }
  // Parts of the record the group extractor now reads: tells which member it routes to.
  int32_t ExtractorMember() { return g->Records->RecordCount() - 1; }
  Log log;
  std::vector<FakeVDB*> members;
  std::vector<std::unique_ptr<FakeSE>> ses;
  std::vector<std::unique_ptr<FakeRE>> res;
  mmHandle h;
  VDB* g;
  SE* se;
};

TEST(GroupSE, CountsAreSummedAndOrdinalsRoutedToMembers) {
  Group t({{"A", 5, cVDB_REMOTE}, {"B", 0, cVDB_REMOTE}, {"C", 7, cVDB_REMOTE}});
  t.ses[2]->broadened = true;
  SearchCounts c{};
  ASSERT_TRUE(t.se->Search(&c, 0, 42));
  EXPECT_EQ(c.Records, 12u);
  EXPECT_EQ(c.Hits, 24u);
  EXPECT_EQ(c.Broadened, 1);
  EXPECT_EQ(t.log, (Log{"search A 42", "search B 42", "search C 42"}));  // run flag 1, x passed through

  const struct {
    int32_t ordinal;
    bool loads;
    int member;
    const char* seen;
  } loads[] = {{0, true, 0, "-:0"}, {4, true, 0, "-:4"}, {5, true, 2, "-:0"}, {6, true, 2, "-:1"},
               {11, true, 2, "-:6"}, {12, false, -1, ""}, {-1, false, -1, ""}};
  for (const auto& l : loads) {
    SCOPED_TRACE(l.ordinal);
    EXPECT_EQ(t.se->LoadResult(nullptr, l.ordinal), l.loads);
    if (l.member < 0) continue;
    EXPECT_EQ(t.ses[l.member]->loaded, l.seen);
    EXPECT_EQ(t.ExtractorMember(), l.member);
  }
  // Only the current member's engine stays active.
  EXPECT_EQ(t.ses[0]->ActivateCount + t.ses[1]->ActivateCount + t.ses[2]->ActivateCount, 1u);

  t.se->SetReadAhead(9);
  EXPECT_TRUE(t.se->LoadResult("A", 3));
  EXPECT_EQ(t.ses[0]->loaded, "A:3");
  EXPECT_EQ(t.ses[0]->readAhead, 9u);
  EXPECT_EQ(t.ExtractorMember(), 0);
  EXPECT_EQ(t.ses[2]->ActivateCount, 0u);  // the previous current member was released

  uint8_t hit = 7;
  EXPECT_EQ(t.se->RecordOrdinal("C", 1, &hit), 6);
  EXPECT_EQ(hit, 1);
  EXPECT_EQ(t.se->RecordOrdinal("A", 4, nullptr), 4);
  EXPECT_EQ(t.se->RecordOrdinal("C", 7, &hit), -1);  // beyond the member's own result
  hit = 7;
  EXPECT_EQ(t.se->RecordOrdinal("Z", 0, &hit), -1);  // names no member
  EXPECT_EQ(hit, 0);
  EXPECT_EQ(t.se->RecordOrdinal(nullptr, 0, &hit), -1);
  EXPECT_EQ(t.log.size(), 3u);  // none of this searched again
  t.se->DeActivate();
  EXPECT_EQ(t.ses[0]->ActivateCount + t.ses[2]->ActivateCount, 0u);
  for (auto& s : t.ses) {
    EXPECT_EQ(s->inactiveCalls, 0);
    EXPECT_EQ(s->lastRun, 1);  // run flag 1 whatever the caller gave
  }
}

TEST(GroupSE, SumsPast32BitsAreTheLargestCount) {
  Group t({{"A", 0x80000000u, cVDB_REMOTE}, {"B", 0x80000001u, cVDB_REMOTE}, {"C", 5, cVDB_REMOTE}});
  for (int pass = 0; pass < 2; ++pass) {  // the search, then the sum of the kept counts
    SCOPED_TRACE(pass);
    SearchCounts c{};
    ASSERT_TRUE(t.se->Search(&c, 0, 0));
    EXPECT_EQ(c.Records, UINT32_MAX);
    EXPECT_EQ(c.Hits, UINT32_MAX);
  }
}

TEST(GroupSE, UnknownIdInLoadResultAsserts) {
  kuvztest::AssertRecorder asserts;
  Group t({{"A", 5, cVDB_REMOTE}});
  EXPECT_FALSE(t.se->LoadResult("Z", 0));
  EXPECT_EQ(asserts.seen(), Log{"0"});
}

TEST(GroupSE, MembersSearchByKindGroupsBeforeRemote) {
  Group t({{"R1", 1, cVDB_REMOTE}, {"G", 2, cVDB_GROUP}, {"Z", 3, 0}, {"R2", 4, cVDB_REMOTE}});
  SearchCounts c{};
  ASSERT_TRUE(t.se->Search(&c, 1, 0));
  EXPECT_EQ(t.log, (Log{"search Z 0", "search G 0", "search R1 0", "search R2 0"}));
  // Ordinals still follow member order: R1 (1), G (2), Z (3), R2 (4).
  EXPECT_TRUE(t.se->LoadResult(nullptr, 1));
  EXPECT_EQ(t.ses[1]->loaded, "-:0");  // through the inner group
  EXPECT_EQ(t.se->RecordOrdinal("R2", 0, nullptr), 6);
  EXPECT_EQ(t.se->RecordOrdinal("G", 1, nullptr), 2);
}

TEST(GroupSE, CountsLastUntilQueryOrPhraseLimitChanges) {
  Group t({{"A", 5, cVDB_REMOTE}, {"B", 2, cVDB_REMOTE}});
  SearchCounts c{};
  ASSERT_TRUE(t.se->Search(&c, 1, 0));
  ASSERT_TRUE(t.se->Search(&c, 1, 0));
  EXPECT_EQ(c.Records, 7u);
  EXPECT_EQ(t.ses[0]->searches, 1);

  t.se->SetQuery("\"Q\"");  // the same text keeps the counts
  EXPECT_TRUE(t.se->LoadResult(nullptr, 6));
  EXPECT_EQ(t.ses[0]->searches, 1);

  t.se->SetQuery("\"R\"");  // a new text: the next load searches first
  EXPECT_EQ(t.ses[1]->query, "\"R\"");
  EXPECT_TRUE(t.se->LoadResult(nullptr, 6));
  EXPECT_EQ(t.ses[0]->searches, 2);

  t.se->SetPhraseLimit(-1);  // unchanged (the initial limit)
  EXPECT_EQ(t.ses[1]->limit, -1);
  t.se->Search(&c, 1, 0);
  EXPECT_EQ(t.ses[0]->searches, 2);
  t.se->SetPhraseLimit(50);  // changed: searched again
  EXPECT_EQ(t.se->GetPhraseLimit(), 50);
  EXPECT_EQ(t.ses[1]->limit, 50);
  t.se->Search(&c, 1, 0);
  EXPECT_EQ(t.ses[0]->searches, 3);
  EXPECT_EQ(c.Records, 7u);
}

TEST(GroupSE, MemberErrorStopsTheSearch) {
  Group t({{"A", 5, cVDB_REMOTE}, {"B", 0, cVDB_REMOTE}, {"C", 7, cVDB_REMOTE}});
  t.ses[1]->failWith = 0xFB05;
  SearchCounts c{};
  EXPECT_FALSE(t.se->Search(&c, 1, 0));
  EXPECT_EQ(LastErrorCode(), 0xFB05);
  EXPECT_EQ(c.Records, 5u);  // the partial counts
  EXPECT_EQ(t.ses[2]->searches, 0);

  // The error is still set at the next search: it is recorded and cleared, not taken
  // for this search's failure; the failed search's counts were dropped.
  t.ses[1]->failWith = 0;
  EXPECT_TRUE(t.se->Search(&c, 1, 0));
  EXPECT_EQ(LastErrorCode(), 0);
  EXPECT_EQ(c.Records, 12u);
  EXPECT_EQ(t.ses[0]->searches, 2);

  // A load without counts searches first and fails with it.
  t.se->SetQuery("\"other\"");
  t.ses[0]->failWith = 0xFB06;
  EXPECT_FALSE(t.se->LoadResult(nullptr, 0));
  EXPECT_EQ(t.se->RecordOrdinal("A", 0, nullptr), -1);
  EXPECT_EQ(LastErrorCode(), 0xFB06);
  ClearError();
}

TEST(GroupSE, SettingsReachEveryMember) {
  Group t({{"A", 1, cVDB_REMOTE}, {"B", 1, cVDB_REMOTE}});
  auto* cb = reinterpret_cast<CallBack*>(&t);  // only passed along
  t.se->SetCallBack(cb);
  EXPECT_EQ(t.ses[1]->progress, cb);
  EXPECT_EQ(t.se->GetCallBack(), cb);
  EXPECT_TRUE(t.se->Register());
  EXPECT_TRUE(t.se->Unregister());
  EXPECT_EQ(t.log, (Log{"register A", "register B", "unregister A", "unregister B"}));
  EXPECT_EQ(t.ses[0]->query, "\"Q\"");
  for (auto& s : t.ses) EXPECT_EQ(s->ActivateCount, 0u);
}

// A member gets the query its fields can search; one that can then find nothing is not
// asked and adds no records. A member whose field table holds nothing gets it as it is.
TEST(GroupSE, AMemberWithoutAFieldSearchedAddsNoRecords) {
  Group t({{"A", 5, cVDB_REMOTE}, {"B", 2, cVDB_REMOTE}, {"C", 7, cVDB_REMOTE}});
  auto field = [](const char* name) {
    FieldInfo f{};
    f.Type = cDATABASEFIELD;
    std::snprintf(f.Name, sizeof f.Name, "%s", name);
    f.Flags = cFIELD_SEARCH;
    return f;
  };
  t.members[0]->SetFields({field("TI"), field("AU")});
  t.members[1]->SetFields({field("TI")});
  t.members[2]->SetFields({});
  const char* either = R"~(OR(IN("X","TI"),IN("Y","AU")))~";
  t.se->SetQuery(either);
  EXPECT_EQ(t.ses[0]->query, either);
  EXPECT_EQ(t.ses[1]->query, R"~(IN("X","TI"))~");
  EXPECT_EQ(t.ses[2]->query, either);
  SearchCounts c{};
  ASSERT_TRUE(t.se->Search(&c, 1, 0));
  EXPECT_EQ(c.Records, 14u);

  t.log.clear();
  t.se->SetQuery(R"~(IN("Y","AU"))~");
  ASSERT_TRUE(t.se->Search(&c, 1, 0));
  EXPECT_EQ(c.Records, 12u);
  EXPECT_EQ(t.log, (Log{"search A 0", "search C 0"}));
  EXPECT_TRUE(t.se->LoadResult(nullptr, 5));
  EXPECT_EQ(t.ses[2]->loaded, "-:0");  // past A's 5 records: C's first, B holds none
  EXPECT_FALSE(t.se->LoadResult("B", 0));
  EXPECT_EQ(t.se->RecordOrdinal("B", 0, nullptr), -1);
  EXPECT_EQ(t.se->RecordOrdinal("C", 1, nullptr), 6);
  EXPECT_EQ(LastErrorCode(), 0);

  t.se->SetQuery(either);  // B is asked again once it can find something
  ASSERT_TRUE(t.se->Search(&c, 1, 0));
  EXPECT_EQ(c.Records, 14u);
}

TEST(GroupSE, GetQueryCutsToTheBuffer) {
  kuvztest::AssertRecorder asserts;
  Group t({});
  t.se->SetQuery("ABCDEF");
  char b[8] = "xxxxxxx";
  t.se->GetQuery(b, 4);
  EXPECT_STREQ(b, "ABC");
  t.se->GetQuery(b, 1);
  EXPECT_STREQ(b, "");
  t.se->GetQuery(b, 8);
  EXPECT_STREQ(b, "ABCDEF");
  SearchCounts c{1, 1, 1};
  EXPECT_TRUE(t.se->Search(&c, 1, 0));  // no members: nothing found
  EXPECT_EQ(c.Records, 0u);
  EXPECT_FALSE(t.se->LoadResult(nullptr, 0));
  EXPECT_EQ(t.se->GetCallBack(), nullptr);
  t.se->DeActivate();
  t.se->GetQuery(b, 8);
  EXPECT_STREQ(b, "");
  EXPECT_EQ(asserts.seen(), Log{"core_privatePtr(se) != NULL"});
}

}  // namespace
