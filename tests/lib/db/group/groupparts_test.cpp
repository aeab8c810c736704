// The group permuted index, thesaurus parts, table of contents, help, stopwords and
// graphics over scripted members.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/db/group/scrollers.h"
#include "lib/base/errtrap.h"
#include "lib/db/findpars.h"
#include "lib/util/sarray.h"
#include "lib/db/srchhist.h"
#include "lib/util/termcmp.h"
#include "tests/support/hooks.h"

namespace {

// A permuted index over (term, records) entries in order.
class FakeIndex : public Permuted {
 public:
  // Kept in ascending order of term, because Skipto stops at the first entry whose term is not
  // less than the one sought; each term's records are returned by GetTerm in the listed order.
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  // Cursor into entries: -1 before the first and Size() past the last, with Valid true only
  // between them.
  int at = -1;
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // Scans from the start with plain byte-wise string comparison, which is case sensitive; over A,
  // B, C, Skipto("B") leaves at at 1, and a term above every entry leaves at at Size() and returns
  // false.
  bool Skipto(const char* t) override {
    for (at = 0; at < Size() && entries[static_cast<size_t>(at)].first < t; at++) {
    }
    return Valid();
  }
  bool First() override { return (at = 0, Valid()); }
  bool Last() override { return (at = Size() - 1, Valid()); }
  // Next clamps the cursor at Size() and Previous clamps it at -1, so stepping past either end
  // stays invalid instead of moving further.
  bool Next() override { return (at = std::min(at + 1, Size()), Valid()); }
  bool Previous() override { return (at = std::max(at - 1, -1), Valid()); }
  const char* CurrentTerm(uint32_t* count) override {
    if (!Valid()) return nullptr;
    if (count) *count = static_cast<uint32_t>(entries[static_cast<size_t>(at)].second.size());
    return entries[static_cast<size_t>(at)].first.c_str();
  }
  const char* CurrentText() override { return Valid() ? entries[static_cast<size_t>(at)].first.c_str() : nullptr; }
  // Reads the nth record of the current term; at() throws for n beyond its record count, and the
  // zeroed record supplies the terminator that strncpy may leave out.
  bool GetTerm(uint32_t n, void* rec) override {
    auto* r = static_cast<PermutedTerm*>(rec);
    *r = PermutedTerm{};
    std::strncpy(r->Text, entries[static_cast<size_t>(at)].second.at(n).c_str(), sizeof r->Text - 1);
    return true;
  }

 private:
  int Size() const { return static_cast<int>(entries.size()); }
  bool Valid() const { return at >= 0 && at < Size(); }
};

class FakeDetail : public TermDetail {
 public:
  std::vector<std::string> known;
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // Ignores the first argument and matches through TermCompare, then copies the stored spelling,
  // so "heart attack" comes back as "Heart Attack"; out must hold the longest known term.
  bool SetTerm(const char*, const char* term, void* out) override {
    for (auto& k : known)
      if (TermCompare(k.c_str(), term) == 0) {
        std::strcpy(static_cast<char*>(out), k.c_str());
        return true;
      }
    return false;
  }
  int32_t RelatedCount(void*) override { return related; }
  int32_t related = 0;
};

class FakeSubheads : public Subheading {
 public:
  // With answer false both selections fail; the abbreviation is copied into the item so a test can
  // tell which member answered.
  bool answer = true;
  const char* abbreviation = "";
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  bool Select(const char*, const char*, void* item) override { return Fill(item); }
  bool SelectName(const char*, const char*, void* item) override { return Fill(item); }

 private:
  bool Fill(void* item) {
    if (!answer) return false;
    auto* i = static_cast<SubheadingItem*>(item);
    *i = SubheadingItem{};
    std::strcpy(i->Abbreviation, abbreviation);
    return true;
  }
};

class FakeThes : public Thesaurus {
 public:
  FakeIndex index;
  FakeDetail detail;
  FakeSubheads subheads;
  // Points the part's Index, Detail and Subheads at this object's own fakes on every activation.
  uint32_t Activate() override {
    Index = &index;
    Detail = &detail;
    Subheads = &subheads;
    return ++ActivateCount;
  }
  uint32_t DeActivate() override { return --ActivateCount; }
};

// A flat table of contents of `entries` top-level entries.
class FakeContents : public TOC {
 public:
  int32_t entries = 0;
  // Each n given to Down is appended here when set, so a test can check which positions members
  // were asked for.
  std::vector<int32_t>* asked = nullptr;  // positions asked of Down
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  bool Top(TocEntry*) override { return true; }
  // Accepts positions 0 to entries-1 and returns a level-1 entry whose Number is the position; Up
  // always asks for position 1, and FindRecord uses the record as the position.
  bool Down(TocEntry* e, int32_t n) override {
    if (asked) asked->push_back(n);
    if (n < 0 || n >= entries) return false;
    *e = TocEntry{};
    e->Kind = 1;
    e->Level = 1;
    e->Number = n;
    return true;
  }
  int32_t EntryCount() override { return entries; }
  bool Up(TocEntry* e) override { return Down(e, 1); }
  bool FindRecord(const char*, int32_t record, const char*, TocEntry* e) override { return Down(e, record); }
  // Always reports record 42 and leaves the id buffer untouched, so any id seen by the caller
  // comes from the group.
  bool CurrentEntry(char*, int32_t* record, char*) override {
    *record = 42;
    return true;
  }
};

class FakePictures : public Graf {
 public:
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  bool Fetch(const char*, const char* reference, GrafFile* out) override {
    // The type is 100 plus the numeric reference, so "5" gives 105 and shows the reference reached
    // this member.
    out->Type = 100 + std::atoi(reference);
    return true;
  }
};

class FakeHelp : public DBHelp {
 public:
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  int32_t TopicCount() override { return 7; }
};

class Member : public VDB {
 public:
  // Builds the member's config from tags: L01 the id, D18 only when given, D08 as decimal text,
  // and !01 set to "1"; each stored length counts the terminating null. Stopwords go into an array
  // at positions 0 to n-1 and become a sorted list.
  Member(const std::string& id, const std::string& d18, int d08, const std::vector<std::string>& stopwords) {
    ConfigPtrCreate(&info_);
    ConfigActivate(&info_);
    auto store = [&](const char* tag, const std::string& v) {
      ConfigStoreItem(&info_, tag, v.c_str(), static_cast<uint32_t>(v.size() + 1));
    };
    store("L01", id);
    if (!d18.empty()) store("D18", d18);
    store("D08", std::to_string(d08));
    store("!01", "1");
    ConfigDeActivate(&info_);
    SArray keys;
    SArrayPtrCreate(&keys);
    SArrayActivate(&keys);
    for (size_t i = 0; i < stopwords.size(); i++) SArraySet(&keys, static_cast<uint32_t>(i), stopwords[i].c_str());
    SArrayDeActivate(&keys);
    stop_ = SortedListCreate(keys, nullptr);
    id_ = id;
  }
  FakeThes thes;
  FakeContents contents;
  FakePictures pictures;
  FakeHelp help;
  // The member stands as a one-member set holding itself, and FindMember matches the id exactly.
  VDB* GetMember(uint32_t i) override { return i == 0 ? this : nullptr; }
  uint32_t Count() override { return 1; }
  int32_t FindMember(const char* id) override { return id_ == id ? 0 : cNOT_FOUND; }
  // Parts and the locked stopword list are wired only on the first activation; DeActivate unlocks
  // the list when CoreDeActivateLast reports the last one.
  bool Activate() override {
    if (ActivateCount++ == 0) {
      DI = &info_;
      Thes = &thes;
      Contents = &contents;
      Graphics = &pictures;
      Help = &help;
      Stopwords = static_cast<SortedList*>(mmLock(stop_));
    }
    return true;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) mmUnlock(stop_);
    return ActivateCount;
  }
  // The handle is locked once more so the list can destroy its contents before the handle is
  // freed.
  void Destroy() override {
    ConfigDestroy(&info_);
    static_cast<SortedList*>(mmLock(stop_))->Destroy();
    mmFree(stop_);
    CoreObjectEnd(this);
  }

 private:
  Config info_;
  mmHandle stop_;
  std::string id_;
};

struct Spec {
  std::string id, d18;
  int d08;
  std::vector<std::string> stopwords;
};

// A group of members, active for the test's life.
struct Group {
  // The group is activated before members are added, and the thesaurus is activated only after
  // every member is in; the destructor undoes these steps in reverse order.
  explicit Group(const std::vector<Spec>& specs) {
    mmInit(nullptr, nullptr);
    h = GroupDatabaseCreate("ALL");
    g = static_cast<VDB*>(mmLock(h));
    g->Activate();
    for (const Spec& s : specs) {
      mmHandle m = CoreObjectCreate<Member>(1, s.id, s.d18, s.d08, s.stopwords);
      members.push_back(static_cast<Member*>(mmGetPtr(m)));
      g->AddMember(m);
    }
    g->Thes->Activate();
  }
  ~Group() {
    g->Thes->DeActivate();
    g->DeActivate();
    g->Destroy();
    mmFree(h);
  }
  mmHandle h;
  VDB* g;
  std::vector<Member*> members;
};

// Returns the text of record n of the index's current term, or an empty string when the fake
// leaves the record zeroed.
std::string Term(Permuted* p, uint32_t n) {
  PermutedTerm r{};
  p->GetTerm(n, &r);
  return r.Text;
}

// M1 and M2 share D18 "A", so only one of them feeds the merge and M2's AAA never appears; HEART
// joins M1's two records with M3's three, giving 5 with the duplicate "heart b" kept, and FindTerm
// returns the position in that merged list.
TEST(GroupPermutedTest, MembersSharingAThesaurusAreMergedOnce) {
  Group grp({{"M1", "A", 0, {}}, {"M2", "A", 0, {}}, {"M3", "B", 0, {}}});
  grp.members[0]->thes.index.entries = {{"HEART", {"heart b", "heart d"}}, {"LUNG", {"lung"}}};
  grp.members[1]->thes.index.entries = {{"AAA", {"never seen"}}};
  grp.members[2]->thes.index.entries = {{"BONE", {"bone"}}, {"HEART", {"heart a", "heart b", "heart c"}}};
  Permuted* p = grp.g->Thes->Index;
  p->Activate();
  ASSERT_TRUE(p->First());
  EXPECT_STREQ(p->CurrentTerm(nullptr), "BONE");
  ASSERT_TRUE(p->Next());
  uint32_t count = 0;
  EXPECT_STREQ(p->CurrentTerm(&count), "HEART");
  EXPECT_EQ(count, 5u);
  std::vector<std::string> merged;
  for (uint32_t n = 0; n < count; n++) merged.push_back(Term(p, n));
  EXPECT_EQ(merged, (std::vector<std::string>{"heart a", "heart b", "heart b", "heart c", "heart d"}));
  EXPECT_EQ(p->FindTerm("heart c"), 3);
  EXPECT_EQ(p->FindTerm("zzz"), -1);
  ASSERT_TRUE(p->Next());
  EXPECT_STREQ(p->CurrentTerm(nullptr), "LUNG");
  // Stepping past LUNG fails and leaves no current term, yet Last and Previous still return to
  // HEART.
  EXPECT_FALSE(p->Next());
  EXPECT_EQ(p->CurrentTerm(nullptr), nullptr);
  ASSERT_TRUE(p->Last());
  ASSERT_TRUE(p->Previous());
  EXPECT_STREQ(p->CurrentTerm(nullptr), "HEART");
  p->DeActivate();
}

// The merge and FindTerm compare terms without case, code page 437 letters too: Etat (capital
// e acute) before etude (small e acute), as A before U.
TEST(GroupPermutedTest, AccentedTermsMergeAndAreFoundWithoutCase) {
  Group grp({{"M1", "A", 0, {}}, {"M2", "B", 0, {}}});
  grp.members[0]->thes.index.entries = {{"ETAT", {"zone", "\x90tat"}}};
  grp.members[1]->thes.index.entries = {{"ETAT", {"\x82tude"}}};
  Permuted* p = grp.g->Thes->Index;
  p->Activate();
  ASSERT_TRUE(p->First());
  uint32_t count = 0;
  ASSERT_NE(p->CurrentTerm(&count), nullptr);
  std::vector<std::string> merged;
  for (uint32_t n = 0; n < count; n++) merged.push_back(Term(p, n));
  EXPECT_EQ(merged, (std::vector<std::string>{"zone", "\x90tat", "\x82tude"}));
  // A capitalized spelling finds the small-accent record at position 2 of the merged list.
  EXPECT_EQ(p->FindTerm("\x90TUDE"), 2);
  p->DeActivate();
}

TEST(GroupPermutedTest, OneMemberWithAThesaurusIsThatMembersIndex) {
  // Only M2 has a D18, so the group index is M2's alone and M1's own entries are never read.
  Group grp({{"M1", "", 0, {}}, {"M2", "T", 0, {}}, {"M3", "", 0, {}}});
  grp.members[1]->thes.index.entries = {{"X", {"x1"}}};
  grp.members[0]->thes.index.entries = {{"A", {"a1"}}};
  Permuted* p = grp.g->Thes->Index;
  p->Activate();
  ASSERT_TRUE(p->First());
  EXPECT_STREQ(p->CurrentTerm(nullptr), "X");
  EXPECT_EQ(Term(p, 0), "x1");
  p->DeActivate();

  // With no member to stand for, the group index has no terms and asks no member.
  Group none({{"M1", "", 0, {}}});
  Permuted* q = none.g->Thes->Index;
  q->Activate();
  kuvztest::AssertRecorder asserts;
  EXPECT_FALSE(q->First());
  EXPECT_EQ(q->CurrentTerm(nullptr), nullptr);
  q->DeActivate();
}

TEST(GroupPermutedTest, ScrollerWithoutACurrentTermIsEmpty) {
  Group grp({{"M1", "A", 0, {}}, {"M2", "B", 0, {}}});
  Permuted* p = grp.g->Thes->Index;
  p->Activate();
  // The group index offers a scroller even when no term is current; it then counts nothing and
  // returns no key, without any assertion.
  ASSERT_NE(p->Thumb, nullptr);
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(p->Thumb->Count(), 0);
  EXPECT_EQ(p->Thumb->Skipto(0), nullptr);
  EXPECT_TRUE(asserts.seen().empty());
  p->DeActivate();

  // Over a single index with a current term and a range above its keys, every term is listed.
  FakeIndex solo;
  solo.entries = {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}};
  // The scroller is built in place in this aligned buffer, whose size is checked against
  // PermutedScrollerSize first.
  alignas(16) unsigned char block[256];
  ASSERT_LE(PermutedScrollerSize(), sizeof block);
  // KeyCount reports no keys for any range, so the range set below lies above every key count.
  struct Keyless : FakeIndex {
    uint32_t KeyCount(int32_t, int32_t) override { return 0; }
  } keyless;
  keyless.entries = solo.entries;
  keyless.Skipto("B");
  Scroller* s = PermutedScrollerPtrCreate(block, &keyless);
  s->Activate();
  s->SetRange(10);
  EXPECT_EQ(s->Count(), 3);
  EXPECT_STREQ(keyless.CurrentTerm(nullptr), "B");  // back on the saved term
  // In the terms A, B, C, the collating position of C is 2.
  EXPECT_EQ(s->GetIndexCollating("C"), 2);
  s->DeActivate();
  s->Destroy();
}

TEST(GroupThesaurusTest, TermDetailIsRoutedToTheMemberThatKnowsTheTerm) {
  Group grp({{"M1", "", 0, {}}, {"M2", "", 0, {}}, {"M3", "", 0, {}}});
  grp.members[2]->thes.detail.known = {"Heart Attack"};
  grp.members[2]->thes.detail.related = 4;
  grp.members[1]->thes.detail.known = {"Lung"};
  grp.members[1]->thes.detail.related = 2;
  TermDetail* d = grp.g->Thes->Detail;
  d->Activate();
  {
    kuvztest::AssertRecorder asserts;
    // With no term set, RelatedCount returns 0 and raises the cFALSE assertion.
    EXPECT_EQ(d->RelatedCount(), 0);
    EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"cFALSE"}));
  }
  char out[120] = {};
  // With no id every member is tried; M3 knows the term and supplies both its stored spelling and
  // its related count of 4.
  ASSERT_TRUE(d->SetTerm(nullptr, "heart attack", out));
  EXPECT_STREQ(out, "Heart Attack");
  EXPECT_EQ(d->RelatedCount(), 4);
  EXPECT_TRUE(d->SetTerm("M2", "lung", out));
  EXPECT_EQ(d->RelatedCount(), 2);
  // An id naming no member fails even for a term that another member knows.
  EXPECT_FALSE(d->SetTerm("M9", "lung", out));
  EXPECT_FALSE(d->SetTerm(nullptr, "kidney", out));
  d->DeActivate();
  // Deactivating the group detail leaves no member's detail active.
  for (Member* m : grp.members) EXPECT_EQ(m->thes.detail.ActivateCount, 0u);
}

TEST(GroupThesaurusTest, SubheadingsChooseTheDeepestOrTheLastMember) {
  struct Pick {
    std::vector<int> depths;
    std::vector<bool> answers;
    bool byName;
    const char* chosen;  // abbreviation of the chosen member, or null for false
  };
  // Depths become each member's D08. In Select rows, the deepest member is chosen and the first
  // wins a tie; when that member declines, the call fails rather than falling back. The SelectName
  // rows expect M2 for depths 5 and 2 and M1 for depths 5 and 0.
  const Pick picks[] = {
      {{2, 5}, {true, true}, false, "M2"},
      {{5, 5}, {true, true}, false, "M1"},
      {{0, 3}, {true, false}, false, nullptr},
      {{5, 2}, {true, true}, true, "M2"},
      {{5, 0}, {true, true}, true, "M1"},
  };
  for (const Pick& pick : picks) {
    std::vector<Spec> specs;
    for (size_t i = 0; i < pick.depths.size(); i++) specs.push_back({"M" + std::to_string(i + 1), "", pick.depths[i], {}});
    Group grp(specs);
    const char* names[] = {"M1", "M2", "M3"};
    for (size_t i = 0; i < grp.members.size(); i++) {
      grp.members[i]->thes.subheads.answer = pick.answers[i];
      grp.members[i]->thes.subheads.abbreviation = names[i];
    }
    Subheading* s = grp.g->Thes->Subheads;
    s->Activate();
    SubheadingItem item{};
    bool ok = pick.byName ? s->SelectName(nullptr, "x", &item) : s->Select(nullptr, "x", &item);
    EXPECT_EQ(ok, pick.chosen != nullptr);
    if (pick.chosen) {
      EXPECT_STREQ(item.Abbreviation, pick.chosen);
    }
    s->DeActivate();
  }
}

TEST(GroupTOCTest, DownWalksAcrossMembersAndBackAndFailsInPlace) {
  Group grp({{"M1", "", 0, {}}, {"M2", "", 0, {}}});
  grp.members[0]->contents.entries = 5;
  grp.members[1]->contents.entries = 3;
  std::vector<int32_t> asked;
  grp.members[0]->contents.asked = &asked;
  grp.members[1]->contents.asked = &asked;
  TOC* t = grp.g->Contents;
  t->Activate();
  // The group counts 5 + 3 top-level entries; position 6 lies in the second member, and only the
  // member holding the current entry stays active.
  EXPECT_EQ(t->EntryCount(), 8);
  TocEntry e{};
  ASSERT_TRUE(t->Down(&e, 6));
  EXPECT_EQ(e.Number, 6);
  EXPECT_EQ(grp.members[1]->contents.ActivateCount, 1u);
  EXPECT_EQ(grp.members[0]->contents.ActivateCount, 0u);
  ASSERT_TRUE(t->Down(&e, 2));
  EXPECT_EQ(e.Number, 2);
  EXPECT_EQ(grp.members[0]->contents.ActivateCount, 1u);
  EXPECT_EQ(grp.members[1]->contents.ActivateCount, 0u);
  // Beyond the last entry: false, and the walk leaves the first member current.
  asked.clear();
  // Position 8 is past both members; the failed walk returns to the first member as current.
  EXPECT_FALSE(t->Down(&e, 8));
  EXPECT_EQ(grp.members[0]->contents.ActivateCount, 1u);
  EXPECT_EQ(grp.members[1]->contents.ActivateCount, 0u);
  ASSERT_TRUE(t->Down(&e, 4));
  EXPECT_EQ(e.Number, 4);
  EXPECT_FALSE(t->Down(&e, -1));
  // Across the failed and valid walks, no member is ever asked for a negative position.
  for (int32_t n : asked) EXPECT_GE(n, 0);
  // Top-level entries found in the second member count after the first member's.
  ASSERT_TRUE(t->FindRecord("M2", 2, nullptr, &e));
  EXPECT_EQ(e.Number, 5 + 2);
  ASSERT_TRUE(t->Up(&e));
  EXPECT_EQ(e.Number, 5 + 1);
  char id[32] = {};
  int32_t record = 0;
  EXPECT_TRUE(t->CurrentEntry(id, &record, nullptr));
  // The group fills in the current member's id, while the member's own CurrentEntry leaves it
  // empty.
  EXPECT_STREQ(id, "M2");
  EXPECT_FALSE(t->FindRecord("M9", 2, nullptr, &e));
  t->DeActivate();
  EXPECT_EQ(grp.members[0]->contents.ActivateCount, 0u);
}

TEST(GroupStopwordsTest, OnlyWordsEveryMemberStops) {
  Group grp({{"M1", "", 0, {"A", "AN", "THE"}}, {"M2", "", 0, {"A", "OF", "THE"}}});
  SortedList* s = grp.g->Stopwords;
  s->Activate();
  // Only A and THE are stopwords of both members, so OF, which only M2 stops, cannot be found; a
  // lone member's list keeps all three words.
  EXPECT_EQ(s->Count(), 2u);
  SortedListItem item{};
  ASSERT_TRUE(s->First(&item));
  EXPECT_EQ(std::string(item.key, item.keyLength), "A");
  ASSERT_TRUE(s->Next(&item));
  EXPECT_EQ(std::string(item.key, item.keyLength), "THE");
  EXPECT_FALSE(s->Next(&item));
  EXPECT_TRUE(s->Seek("THE", 3, nullptr, &item));
  EXPECT_FALSE(s->Seek("OF", 2, nullptr, &item));
  s->DeActivate();

  Group one({{"M1", "", 0, {"A", "AN", "THE"}}});
  one.g->Stopwords->Activate();
  EXPECT_EQ(one.g->Stopwords->Count(), 3u);
  one.g->Stopwords->DeActivate();
}

TEST(GroupPartsTest, GraphicsRouteByIdAndHelpIsTheFirstMembers) {
  Group grp({{"M1", "", 0, {}}, {"M2", "", 0, {}}});
  // The graphics part is made from the group handle and routes each Fetch by member id; an unknown
  // id fails with cBADEND_NO_MEMBER.
  mmHandle gh = GroupGrafCreate(grp.h);
  auto* graf = static_cast<Graf*>(mmLock(gh));
  graf->Activate();
  GrafFile out{};
  EXPECT_TRUE(graf->Fetch("M2", "5", &out));
  EXPECT_EQ(out.Type, 105);
  ClearError();
  EXPECT_FALSE(graf->Fetch("M9", "5", &out));
  EXPECT_EQ(LastErrorCode(), cBADEND_NO_MEMBER);
  ClearError();
  graf->DeActivate();
  graf->Destroy();
  mmFree(gh);

  // Help is the first member's help: its topic count of 7 passes through, and activating the group
  // help activates that member's help.
  DBHelp* help = grp.g->Help;
  help->Activate();
  EXPECT_EQ(help->TopicCount(), 7);
  EXPECT_EQ(grp.members[0]->help.ActivateCount, 1u);
  help->DeActivate();
  EXPECT_EQ(grp.members[0]->help.ActivateCount, 0u);
}

TEST(GroupPartsTest, StatementsOverAGroupUseItsStopwordsAndThesaurus) {
  Group grp({{"M1", "", 0, {"A", "THE"}}, {"M2", "", 0, {"OF", "THE"}}});
  grp.members[1]->thes.detail.known = {"Heart Attack"};
  SrchHistInitialize();
  mmHandle ph = UIFindParserCreate(grp.h, false, false);
  auto* p = static_cast<FindParser*>(mmLock(ph));
  p->Activate();
  // Parses a statement and returns the Dxp text of element 0, or "error" followed by the code; it
  // frees the Dxp handle and, when present, the Display handle.
  auto dxp = [&](const char* statement) {
    SearchError err{};
    if (!p->Parse(statement, &err)) return "error " + std::to_string(err.Code);
    SearchElement e{};
    p->SkiptoElement(0, &e);
    std::string out = static_cast<const char*>(mmGetPtr(e.Dxp));
    mmFree(e.Dxp);
    if (e.Display) mmFree(e.Display);
    return out;
  };
  // The hyphenated term is matched in M2's thesaurus and replaced by its stored spelling.
  EXPECT_EQ(dxp("THESAURUSTERM heart-attack"), "THESAURUS(\"TERMSET(Heart Attack)\")");
  EXPECT_EQ(dxp("THESAURUSTERM kidney"), "error 21");
  // "the" is a stopword of every member, so the statement is rejected; "of" is stopped only by M2
  // and stays in the expression.
  EXPECT_EQ(dxp("the AND cat"), "error 24");        // a stopword of every member
  EXPECT_EQ(dxp("of AND cat"), "AND(\"of\",\"cat\")");  // not of the first member
  p->DeActivate();
  p->Destroy();
  mmFree(ph);
  SrchHistTerminate();
}

}  // namespace
