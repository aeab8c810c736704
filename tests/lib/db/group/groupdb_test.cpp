/*
 * Exercises the group database, which gathers member databases behind one VDB, together with the
 * group database list and the group's merged field table. Group creates a group that either owns
 * or only borrows its members, and at scope end deactivates it fully before Destroy. Members are
 * FakeVDBs made by Make and passed in with AddMember while the group is active. Member settings
 * are read back through Item from the group's merged config, and member field tables through the
 * group's Fields. FakeList stands in for a member list so that indexes can be traced across lists.
 */
#include "lib/db/group/groupdb.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <tuple>
#include <vector>

#include "lib/util/miscutil.h"
#include "tests/lib/db/group/fakes.h"
#include "tests/support/hooks.h"

namespace {

using kuvztest::FakeVDB;
using kuvztest::Make;
using Items = std::vector<std::pair<std::string, std::string>>;

struct Group {
  explicit Group(const char* name = "ALL", bool owning = true) {
    // With owning false the NotAGift variant is used, whose members survive the group's Destroy,
    // as DestroyEndsMembersUnlessBorrowed checks.
    h = owning ? GroupDatabaseCreate(name) : GroupDatabaseNotAGiftCreate(name);
    g = static_cast<VDB*>(mmLock(h));
  }
  ~Group() {
    while (g->ActivateCount) g->DeActivate();
    g->Destroy();
    mmFree(h);
  }
  // On success the group takes the handle, and whether it later ends the member depends on owning.
  // The returned pointer is for scripting the member.
  FakeVDB* Add(const Items& items, std::vector<std::string>* log = nullptr) {
    FakeVDB* m;
    mmHandle mh = Make(&m, items, log);
    EXPECT_TRUE(g->AddMember(mh));
    return m;
  }
  std::string Item(const char* tag) {
    ConfigActivate(g->DI);
    const char* v = ConfigGetItem(g->DI, tag);
    std::string s = v ? v : "<none>";
    ConfigDeActivate(g->DI);
    return s;
  }
  mmHandle h;
  VDB* g;
};

TEST(GroupDatabase, EmptyGroup) {
  Group group;
  ASSERT_TRUE(group.g->Activate());
  EXPECT_EQ(group.g->Type, cVDB_GROUP);
  EXPECT_EQ(group.g->Count(), 0u);
  EXPECT_EQ(group.g->GetMember(0), nullptr);
  EXPECT_TRUE(group.g->CheckConnection());
  EXPECT_EQ(group.g->FindMember("X"), cNOT_FOUND);
  EXPECT_EQ(group.Item("L03"), "ALL");
  EXPECT_NE(group.g->Fields, nullptr);
  EXPECT_EQ(group.g->Graphics, nullptr);
  group.g->DeActivate();
  EXPECT_EQ(group.g->DI, nullptr);  // parts are reached only while active
}

TEST(GroupDatabase, MembersAreFoundAndAsked) {
  Group group;
  group.g->Activate();
  group.Add({{"L01", "A"}});
  FakeVDB* b = group.Add({{"L01", "B"}});
  EXPECT_EQ(group.g->Count(), 2u);
  EXPECT_EQ(group.g->GetMember(1), b);
  EXPECT_EQ(group.g->GetMember(2), nullptr);
  // Members are found by their L01 value, and the answer is the member's index.
  EXPECT_EQ(group.g->FindMember("B"), 1);
  EXPECT_EQ(group.g->FindMember("C"), cNOT_FOUND);
  EXPECT_NE(GroupDatabaseGetMemberHandle(group.g, 1), mmHNULL);
  EXPECT_EQ(GroupDatabaseGetMemberHandle(group.g, 2), mmHNULL);
  EXPECT_TRUE(group.g->CheckConnection());
  // One member losing its connection makes the whole group's check fail.
  b->connected = false;
  EXPECT_FALSE(group.g->CheckConnection());
}

TEST(GroupDatabase, AddMemberRefusesAMemberThatCannotBeActivated) {
  Group group;
  group.g->Activate();
  FakeVDB* m;
  mmHandle mh = Make(&m, Items{{"L01", "A"}});
  m->activateAnswer = false;
  EXPECT_FALSE(group.g->AddMember(mh));
  EXPECT_EQ(group.g->Count(), 0u);
  m->Destroy();  // still the caller's
  mmFree(mh);
}

TEST(GroupDatabase, ActivationRollbackLeavesNoMemberActive) {
  Group group;
  group.g->Activate();
  FakeVDB* a = group.Add({{"L01", "A"}});
  FakeVDB* b = group.Add({{"L01", "B"}});
  FakeVDB* c = group.Add({{"L01", "C"}});
  group.g->DeActivate();
  EXPECT_EQ(a->ActivateCount + b->ActivateCount + c->ActivateCount, 0u);
  c->activateAnswer = false;
  // C refuses, so Activate fails. Every member already activated is deactivated again, and DI
  // stays null.
  EXPECT_FALSE(group.g->Activate());
  EXPECT_EQ(group.g->ActivateCount, 0u);
  EXPECT_EQ(a->ActivateCount, 0u);
  EXPECT_EQ(b->ActivateCount, 0u);
  EXPECT_EQ(c->ActivateCount, 0u);
  EXPECT_EQ(group.g->DI, nullptr);
  c->activateAnswer = true;
  EXPECT_TRUE(group.g->Activate());
  EXPECT_EQ(a->ActivateCount, 1u);
  // Nested: two activations, one deactivation leaves the members and parts usable.
  EXPECT_TRUE(group.g->Activate());
  group.g->DeActivate();
  // C's count of 1 after the inner DeActivate shows that the outer activation still holds the
  // members.
  EXPECT_EQ(c->ActivateCount, 1u);
  EXPECT_NE(group.g->DI, nullptr);
}

TEST(GroupDatabase, DestroyEndsMembersUnlessBorrowed) {
  std::vector<std::string> log;
  {
    Group group;
    group.g->Activate();
    group.Add({{"L01", "A"}}, &log);
    group.Add({{"L01", "B"}}, &log);
  }
  // The owning group ended both members at scope end, in the order they were added.
  EXPECT_EQ(log, (std::vector<std::string>{"member A", "member B"}));
  log.clear();
  FakeVDB* m;
  mmHandle mh = Make(&m, Items{{"L01", "K"}}, &log);
  {
    Group borrowed("ALL", false);
    borrowed.g->Activate();
    EXPECT_TRUE(borrowed.g->AddMember(mh));
  }
  EXPECT_TRUE(log.empty());
  // The borrowed member is fully deactivated yet still alive, so it is destroyed and freed here.
  EXPECT_EQ(m->ActivateCount, 0u);
  m->Destroy();
  mmFree(mh);
}

TEST(GroupDatabase, MergesMemberSettings) {
  struct Case {
    const char* name;
    std::vector<Items> members;
    std::vector<std::pair<const char*, const char*>> expect;
  } cases[] = {
      {"compatible sets",
       {{{"C00.ALL", "ISO-8859-1"}}, {{"C00.ALL", "PC-437"}}},
       {{"C00.ALL", "ISO-8859-1"}, {"D101", "<none>"}}},
      {"a third set marks the mix",
       {{{"C00.ALL", "ISO-8859-1"}}, {}, {{"C00.ALL", "UTF-8"}}, {{"C00.ALL", "XX"}}},
       {{"C00.ALL", "ISO-8859-1"}, {"D101", "1"}}},
      {"subheading depth is the largest", {{{"D08", "3"}}, {{"D08", "5"}}, {{"D08", "2"}}}, {{"D08", "5"}}},
      {"copied items",
       {{{"CORE.X", "a"}, {"!Y", "1"}, {"OTHER", "o"}}, {{"CORE.X", "0"}, {"!Y", "0"}}, {{"CORE.X", "1"}}},
       {{"CORE.X", "1"}, {"!Y", "1"}, {"OTHER", "<none>"}}},
      {"numbering alike",
       {{{"N06", "2"}, {"N02.2", "acc"}}, {{"N06", "3"}, {"N02.3", "ACC"}}},
       {{"N06", "2"}, {"N02.2", "acc"}, {"D100", "<none>"}}},
      {"numbering differs",
       {{{"N06", "2"}, {"N02.2", "acc"}}, {{"N06", "3"}, {"N02.3", "doc"}}},
       {{"D100", "1"}}},
      {"one member without numbering", {{{"N06", "2"}}, {}}, {{"D100", "1"}}},
  };
  // Per the cases, the first member's C00.ALL stands. D101 is 1 in the "a third set" case and
  // absent in the compatible one, and D08 takes the largest depth. CORE.X and !Y are carried into
  // the group while OTHER is not. D100 becomes 1 when the members' N02.<N06> values differ beyond
  // case, or when one member has no numbering.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh group is made per case, so merged items do not carry over.
    Group group;
    group.g->Activate();
    for (const auto& m : c.members) group.Add(m);
    for (auto& [tag, value] : c.expect) EXPECT_EQ(group.Item(tag), value) << tag;
  }
}

TEST(GroupDatabase, CloneHoldsCopiesOfTheMembers) {
  Group group;
  group.g->Activate();
  group.Add({{"L01", "A"}});
  // The fake's Clone is not offered: the clone comes back empty, not active.
  kuvztest::AssertRecorder rec;
  mmHandle c = group.g->Clone();
  auto* cv = static_cast<VDB*>(mmLock(c));
  EXPECT_EQ(cv->ActivateCount, 0u);
  EXPECT_EQ(cv->Count(), 0u);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"cFALSE"});
  cv->Destroy();
  mmFree(c);
}

// A database list of n databases named <prefix>0 ...
class FakeList : public DBList {
 public:
  // GetConfig only records the asked index in last, and FindByID matches <prefix><index>. Refresh
  // succeeds only for a list of 4.
  FakeList(std::string prefix, uint32_t n) : prefix_(prefix), n_(n) {}
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  void Destroy() override { CoreObjectEnd(this); }
  uint32_t Count() override { return n_; }
  mmHandle GetConfig(uint32_t index) override {
    last = index;
    return mmHNULL;
  }
  int32_t FindByID(const char* id) override {
    for (uint32_t i = 0; i < n_; i++)
      if (prefix_ + std::to_string(i) == id) return static_cast<int32_t>(i);
    return cNOT_FOUND;
  }
  bool Refresh() override { return n_ == 4; }
  uint32_t last = 99;

 private:
  std::string prefix_;
  uint32_t n_;
};

TEST(GroupDBList, IndexesRunAcrossTheLists) {
  mmHandle h = GroupDBListCreate();
  auto* l = static_cast<DBList*>(mmLock(h));
  l->Activate();
  FakeList *a, *b;
  l->AddList(Make(&a, "a", 3u));
  l->AddList(Make(&b, "b", 4u));
  EXPECT_EQ(l->Count(), 7u);
  // Lists a (3) and b (4) are chained: index 5 is past a's 0..2, so b is asked for 5-3 = 2.
  l->GetConfig(5);
  EXPECT_EQ(b->last, 2u);
  // "b1" is b's index 1, offset by a's 3 to give 4.
  EXPECT_EQ(l->FindByID("b1"), 4);
  EXPECT_EQ(l->FindByID("a2"), 2);
  EXPECT_EQ(l->FindByID("c"), cNOT_FOUND);
  // True although a's Refresh fails; only b, with 4 databases, succeeds.
  EXPECT_TRUE(l->Refresh());
  l->DeActivate();
  EXPECT_EQ(a->ActivateCount, 0u);
  l->Destroy();
  mmFree(h);
}

TEST(GroupDBListDeathTest, ATenthListEnds) {
  // Ten AddList calls must end the child process with a nonzero exit status and output matching
  // "code 0108".
  EXPECT_EXIT(
      {
        mmHandle h = GroupDBListCreate();
        auto* l = static_cast<DBList*>(mmLock(h));
        l->Activate();
        FakeList* f;
        for (int i = 0; i < 10; i++) l->AddList(Make(&f, "x", 1u));
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "code 0108");
}

}  // namespace

namespace {

// Every field gets Id -1 and the number range 10..10. Members, when given, are copied into a new
// handle that the caller frees.
FieldInfo F(const char* name, uint32_t flags, uint32_t indexKind = 0, const char* members = nullptr) {
  FieldInfo f{};
  f.Id = -1;
  std::snprintf(f.Name, sizeof f.Name, "%s", name);
  f.Flags = flags;
  f.IndexKind = indexKind;
  f.LowNumber = f.HighNumber = 10;
  if (members) f.Members = AppendHandle(mmHNULL, members);
  return f;
}

struct FieldCase {
  const char* name;
  const char* family2;
  uint32_t flags;
  uint32_t indexKind;
  std::string members;
};

TEST(GroupFieldTable, MergesTheMembersFields) {
  // Worked case: ALL in A has index kind 1 and members TI,AU, and in B kind 2 and XTI,TI. Across
  // families the kinds combine to 3 and the members join to TI,AU,XTI, with TI kept once. Within
  // one family A's values stand.
  const FieldCase cases[] = {
      // Flags 0x1.. are or-ed in; 0x80 and 0x1000 stay only when both have them; index kinds combine.
      {"other family", "Y", cFIELD_DISPLAY | cFIELD_RANGE, 3, "TI,AU,XTI"},  // 0x8 is not merged
      {"one family: the first stands", "X", cFIELD_DISPLAY | cFIELD_RANGE | cFIELD_HIDDEN, 1, "TI,AU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Group group;
    group.g->Activate();
    FakeVDB *a, *b;
    mmHandle ha = Make(&a, Items{{"L01", "A"}, {"L07", "X"}});
    mmHandle hb = Make(&b, Items{{"L01", "B"}, {"L07", c.family2}});
    std::vector<FieldInfo> fa = {F("ALL", cFIELD_DISPLAY | cFIELD_RANGE | cFIELD_HIDDEN, 1, "TI,AU"), F("AU", 1)};
    std::vector<FieldInfo> fb = {F("ALL", cFIELD_SORT | cFIELD_RANGE, 2, "XTI,TI"), F("PY", 1)};
    a->SetFields(fa);
    b->SetFields(fb);
    // SetFields has already added the fields, so the members lists made by F are freed here.
    for (auto* v : {&fa, &fb})
      for (auto& f : *v)
        if (f.Members) mmFree(f.Members);
    ASSERT_TRUE(group.g->AddMember(ha));
    ASSERT_TRUE(group.g->AddMember(hb));
    FieldTable* t = group.g->Fields;
    t->Activate();
    ASSERT_EQ(t->Lookup("ALL", 0), 1);
    FieldInfo* all = t->Skipto(0);
    EXPECT_EQ(all->Flags, c.flags);
    EXPECT_EQ(all->IndexKind, c.indexKind);
    EXPECT_STREQ(static_cast<const char*>(mmGetPtr(all->Members)), c.members.c_str());
    // ALL is merged, AU comes from A and PY from B.
    EXPECT_EQ(t->Lookup("", 0), 3);  // ALL, AU, PY
    ASSERT_EQ(t->Lookup("PY", 0), 1);
    // PY's Definer is 1, the index of B, the member that brought it.
    EXPECT_EQ(t->Skipto(0)->Definer, 1u);
    t->DeActivate();
  }
}

// The group table (no set id) takes a name with any set suffix, as the member of that set
// does. Its pipe reads a field's help through the first member whose field has a help tag.
TEST(GroupFieldTable, SetSuffixesAndHelpThroughTheMembers) {
  Group group;
  group.g->Activate();
  FakeVDB *a, *b;
  mmHandle ha = Make(&a, Items{{"L01", "A"}, {"L07", "X"}});
  mmHandle hb = Make(&b, Items{{"L01", "B"}, {"L07", "Y"}});
  // Takes the field by value and returns a copy with HelpTag set.
  auto help = [](FieldInfo f, const char* tag) {
    std::snprintf(f.HelpTag, sizeof f.HelpTag, "%s", tag);
    return f;
  };
  a->SetFields({F("TI", 1), help(F("AU", 1), "au-a"), F("PY", 1)}, "X");
  b->SetFields({help(F("TI", 1), "ti-b"), help(F("AU", 1), "au-b"), F("PY", 1), help(F("SU", 1), "su-b")}, "Y");
  // Each member's table reads "help of <L01>", so the text read shows which member answered.
  for (FakeVDB* m : {a, b})
    ASSERT_TRUE(GenericGiveFieldTableAPipe(static_cast<FieldTable*>(mmGetPtr(m->fields_)),
                                           kuvztest::TextPipe(("help of " + m->Id()).c_str())));
  ASSERT_TRUE(group.g->AddMember(ha));
  ASSERT_TRUE(group.g->AddMember(hb));
  FieldTable* t = group.g->Fields;
  t->Activate();
  ASSERT_NE(t->Feed, nullptr);
  struct Case {
    const char* text;
    const char* field;  // the one field found, or null
    const char* help;   // what the pipe reads for it
  } cases[] = {
      {"TI:X", "TI", "help of B"},  // A's TI has no help tag
      {"TI:Y", "TI", "help of B"},  // the same help tag: the member kept answers
      {"AU", "AU", "help of A"},    // the first member with one
      {"PY:Z", "PY", ""},           // no member has help for it
      {"SU", "SU", "help of B"},
      {"TI", "TI", "help of B"},
      {"NONE:X", nullptr, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.field == nullptr) {
      EXPECT_EQ(t->Lookup(c.text, 0), 0);
      continue;
    }
    // The group's pipe is expected to follow the lookup: after one field is found, it reads that
    // field's help.
    const FieldInfo* f = t->Lookup(c.text, 0) == 1 ? t->Skipto(0) : nullptr;
    if (f == nullptr) {
      ADD_FAILURE() << "not found";  // the table stays active to the end: no ASSERT here
      continue;
    }
    EXPECT_STREQ(f->Name, c.field);
    EXPECT_EQ(kuvztest::ReadAll(t->Feed), c.help);
  }
  // Each member table takes the suffix of its own set only.
  for (auto [m, text, found] : {std::tuple{a, "TI:X", 1}, {a, "TI:Y", 0}, {b, "TI:Y", 1}, {b, "TI:X", 0}}) {
    auto* mt = static_cast<FieldTable*>(mmGetPtr(m->fields_));
    mt->Activate();
    EXPECT_EQ(mt->Lookup(text, 0), found) << m->Id() << " " << text;
    mt->DeActivate();
  }
  t->DeActivate();
  EXPECT_EQ(t->Feed, nullptr);
  // The member kept by the pipe was let go with it.
  EXPECT_EQ(static_cast<FieldTable*>(mmGetPtr(b->fields_))->ActivateCount, 0u);
}

}  // namespace
