/*
 * Exercises record extraction over fake databases: the hit-moving helpers on one extractor, the
 * base extractor's field list and markup, and a group's extractor that routes a record to the
 * member its locator names, even two groups down. Each FakeRE's records hold one list per record,
 * with one entry per part; a nonzero entry marks a part with hits, and the list's length is the
 * record's part count. The Tree fixture activates the outer group's extractor, and tests choose a
 * member through SetRecordSet before reading. AssertRecorder captures the assertions the library
 * raises, and a locator naming no member ends the process.
 */
#include "lib/db/group/recext.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "tests/lib/db/group/fakes.h"
#include "tests/support/hooks.h"

namespace {

using kuvztest::FakeRE;
using kuvztest::FakeVDB;
using kuvztest::Make;
using Items = std::vector<std::pair<std::string, std::string>>;

// Record 1 has hits only in parts 0 and 3. From 0, NextHit goes to 3 and then finds nothing
// further; LastHit lands on 3 and PreviousHit returns to 0. Record 2's first hit is in part 2. pos
// starts at 7 so each call is seen to rewrite it.
TEST(RecordExtractor, HitMoves) {
  FakeRE re;
  re.records = {{}, {5, 0, 0, 3, 0}, {0, 0, 2, 0}};
  RecordLocator loc{};
  int32_t pos = 7;

  re.SetRecordSet(&loc);  // record 0: no parts
  // With no parts, Last answers null but still sets pos from 7 to 0.
  EXPECT_EQ(RecordExtractorLast(&re, &pos), nullptr);
  EXPECT_EQ(pos, 0);

  loc.Record = 1;
  re.SetRecordSet(&loc);
  ASSERT_NE(RecordExtractorFirstHit(&re, &pos), nullptr);
  EXPECT_EQ(pos, 0);  // part 0 holds hits: it stays
  ASSERT_NE(RecordExtractorNextHit(&re, &pos), nullptr);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(RecordExtractorNextHit(&re, &pos), nullptr);
  ASSERT_NE(RecordExtractorLastHit(&re, &pos), nullptr);
  EXPECT_EQ(pos, 3);
  ASSERT_NE(RecordExtractorPreviousHit(&re, &pos), nullptr);
  EXPECT_EQ(pos, 0);

  loc.Record = 2;
  re.SetRecordSet(&loc);
  ASSERT_NE(RecordExtractorFirstHit(&re, &pos), nullptr);
  EXPECT_EQ(pos, 2);
}

// RECreate with all nulls gives the base extractor, which has no field list until one is set.
// Setting null then stores an empty list rather than none. Each GetFieldList answers a handle that
// the test frees, and a longer list replaces the shorter one whole.
TEST(RecordExtractor, BaseFieldList) {
  mmHandle h = RECreate(nullptr, nullptr, nullptr);
  auto* re = static_cast<RE*>(mmLock(h));
  EXPECT_EQ(re->GetFieldList(), mmHNULL);
  re->SetFieldList("TI,AU");
  re->SetFieldList(nullptr);
  mmHandle copy = re->GetFieldList();
  ASSERT_NE(copy, mmHNULL);
  EXPECT_EQ(static_cast<const char*>(mmGetPtr(copy))[0], 0);
  mmFree(copy);
  re->SetFieldList("a much longer field list than before");
  copy = re->GetFieldList();
  EXPECT_STREQ(static_cast<const char*>(mmGetPtr(copy)), "a much longer field list than before");
  mmFree(copy);
  re->SetMarkup(8);
  EXPECT_EQ(re->GetMarkup(), 8u);
  re->Destroy();
  mmFree(h);
}

// Record 0 of A has one part, of B two and of C three, each with a hit in its last part, so
// RecordCount shows which member answered. The destructor destroys and frees only the outer group,
// after deactivating its extractor if it is still active.
struct Tree {
  // group(outer) = {A, inner = {B, C}}
  Tree() {
    outer = GroupDatabaseCreate("ALL");
    og = static_cast<VDB*>(mmLock(outer));
    og->Activate();
    FakeVDB* m;
    mmHandle ha = Make(&m, Items{{"L01", "A"}});
    m->records = &ra;
    og->AddMember(ha);
    // The inner group is filled while active, then deactivated and unlocked, and its handle is
    // added to the outer group as a member.
    inner = GroupDatabaseCreate("IN");
    auto* ig = static_cast<VDB*>(mmLock(inner));
    ig->Activate();
    mmHandle hb = Make(&m, Items{{"L01", "B"}});
    m->records = &rb;
    ig->AddMember(hb);
    mmHandle hc = Make(&m, Items{{"L01", "C"}});
    m->records = &rc;
    ig->AddMember(hc);
    og->AddMember(inner);
    ig->DeActivate();
    mmUnlock(inner);
    // The fakes were given pointers to ra, rb and rc, so filling the record tables after AddMember
    // still reaches them.
    ra.records = {{1}};
    rb.records = {{0, 1}};
    rc.records = {{0, 0, 1}};
    re = og->Records;
    re->Activate();
  }
  ~Tree() {
    if (re->ActivateCount) re->DeActivate();
    og->DeActivate();
    og->Destroy();
    mmFree(outer);
  }
  // strcpy checks no length, so id must fit DatabaseId.
  RecordLocator Loc(const char* id, int32_t record) {
    RecordLocator l{};
    std::strcpy(l.DatabaseId, id);
    l.Record = record;
    return l;
  }
  FakeRE ra, rb, rc;
  mmHandle outer, inner;
  VDB* og;
  RE* re;
};

// The order A, C, B forces a switch of member on each pass, including C to its sibling B inside
// the inner group. The field list and markup set before any member is chosen must reach whichever
// member holds the record.
TEST(GroupRE, RoutesARecordToTheMemberThatHoldsIt) {
  Tree t;
  t.re->SetFieldList("TI");
  t.re->SetMarkup(8);
  struct {
    const char* id;
    int32_t parts;
    FakeRE* holder;
  } cases[] = {{"A", 1, &t.ra}, {"C", 3, &t.rc}, {"B", 2, &t.rb}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    RecordLocator loc = t.Loc(c.id, 0);
    ASSERT_TRUE(t.re->SetRecordSet(&loc));
    EXPECT_EQ(t.re->RecordCount(), c.parts);  // through the inner group for B and C
    EXPECT_EQ(c.holder->lastList, "TI");
    EXPECT_EQ(c.holder->Markup, 8u);
    EXPECT_GT(c.holder->ActivateCount, 0u);
  }
  // B is current after the loop, so A, chosen first, was deactivated when the extractor moved off
  // it.
  EXPECT_EQ(t.ra.ActivateCount, 0u);  // the member left was deactivated
}

// The text of part 0 of the current record, read through the extractor's reader.
std::string TextRead(RE* re) {
  char buf[64];
  // Answers "no reader" both when there is no reader and when the read fails, so a mismatch shows
  // up as text.
  int32_t n = re->Reader != nullptr ? re->Reader->ReadText(0, buf, sizeof buf) : -1;
  return n >= 0 ? std::string(buf, static_cast<size_t>(n)) : "no reader";
}

// After SetRecordSet, GotoRecord(0) must still read from the same member. The order revisits A and
// goes back from C to B, so the reader has to follow every switch.
TEST(GroupRE, ReadsTheTextOfTheMemberThatHoldsTheRecord) {
  Tree t;
  t.ra.text = "text of A";
  t.rb.text = "text of B";
  t.rc.text = "text of C";
  for (const char* id : {"A", "B", "C", "A", "C", "B"}) {
    SCOPED_TRACE(id);
    RecordLocator loc = t.Loc(id, 0);
    ASSERT_TRUE(t.re->SetRecordSet(&loc));
    EXPECT_EQ(TextRead(t.re), std::string("text of ") + id);
    ASSERT_NE(t.re->GotoRecord(0), nullptr);
    EXPECT_EQ(TextRead(t.re), std::string("text of ") + id);
  }
}

TEST(GroupRE, ReadsTheTextOfTheMemberTwoGroupsDown) {
  // outer = {A, middle = {B, inner = {C, D}}}
  FakeRE re[4];
  const char* ids[] = {"A", "B", "C", "D"};
  mmHandle member[4];
  for (int i = 0; i < 4; i++) {
    FakeVDB* m;
    member[i] = Make(&m, Items{{"L01", ids[i]}});
    m->records = &re[i];
    re[i].records = {{0}};
    re[i].text = std::string("text of ") + ids[i];
  }
  // Each group is left locked and active; the cleanup at the end deactivates and unlocks them.
  auto group = [](const char* id, std::vector<mmHandle> members) {
    mmHandle h = GroupDatabaseCreate(id);
    auto* g = static_cast<VDB*>(mmLock(h));
    g->Activate();
    for (mmHandle m : members) g->AddMember(m);
    return h;
  };
  mmHandle inner = group("IN", {member[2], member[3]});
  mmHandle middle = group("MID", {member[1], inner});
  mmHandle outer = group("ALL", {member[0], middle});
  // Only the outer extractor is activated. Choosing C or D reaches it through MID and then IN.
  RE* o = static_cast<VDB*>(mmGetPtr(outer))->Records;
  o->Activate();
  for (const char* id : {"A", "C", "B", "D", "A", "C", "D"}) {
    SCOPED_TRACE(id);
    RecordLocator loc{};
    std::strcpy(loc.DatabaseId, id);
    ASSERT_TRUE(o->SetRecordSet(&loc));
    EXPECT_EQ(TextRead(o), std::string("text of ") + id);
  }
  // An inner group's own engine routes a record to its member: the outer reads it there.
  RE* i = static_cast<VDB*>(mmGetPtr(inner))->Records;
  // Member 1 of the outer group is MID. IN's own engine is then set to its member 0, which is C,
  // and the outer GotoRecord follows that choice down instead of choosing by id.
  ASSERT_TRUE(o->SetMember(1));
  i->Activate();
  i->SetMember(0);
  i->DeActivate();
  ASSERT_NE(o->GotoRecord(0), nullptr);
  EXPECT_EQ(TextRead(o), "text of C");
  o->DeActivate();
  // The groups are released inner first. Only the outer one is destroyed and freed.
  for (mmHandle h : {inner, middle, outer}) {
    auto* g = static_cast<VDB*>(mmGetPtr(h));
    g->DeActivate();
    mmUnlock(h);
  }
  static_cast<VDB*>(mmGetPtr(outer))->Destroy();
  mmFree(outer);
}

// Before SetRecordSet chooses a member, RecordCount answers 0 and GetHitInfo answers false,
// clearing info to record -1 and an empty word. The last DeActivate also deactivates the member
// and forgets it, so after reactivation the count is 0 again. Across the test the recorder sees
// exactly two cFALSE assertions.
TEST(GroupRE, RecordSlotsAssertUntilAMemberIsSetAndAfterTheLastDeActivate) {
  kuvztest::AssertRecorder rec;
  Tree t;
  EXPECT_EQ(t.re->RecordCount(), 0);
  HitInfo info;
  info.Record = 5;
  EXPECT_FALSE(t.re->GetHitInfo(&info, nullptr));
  EXPECT_EQ(info.Record, -1);
  EXPECT_EQ(info.Word[0], 0u);
  RecordLocator loc = t.Loc("A", 0);
  ASSERT_TRUE(t.re->SetRecordSet(&loc));
  EXPECT_EQ(t.ra.ActivateCount, 1u);
  t.re->DeActivate();
  EXPECT_EQ(t.ra.ActivateCount, 0u);
  t.re->Activate();
  EXPECT_EQ(t.re->RecordCount(), 0);  // forgotten: no use of an inactive extractor
  EXPECT_EQ(rec.seen(), (std::vector<std::string>{"cFALSE", "cFALSE"}));
}

// No member has id Z. The child must exit with a nonzero status and print text containing 0109.
TEST(GroupREDeathTest, ARecordOutsideTheGroupEnds) {
  EXPECT_EXIT(
      {
        Tree t;
        RecordLocator loc = t.Loc("Z", 0);
        t.re->SetRecordSet(&loc);
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "0109");
}

}  // namespace
