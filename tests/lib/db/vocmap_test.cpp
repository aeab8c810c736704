/*
 * Tests the vocabulary mapper, a FindParser built by uiMapCreate. It runs a one-term or phrase
 * query through a scripted search engine, reads the term fields of each hit, splits their text
 * into terms and ranks the terms by how many records hold them. Map wires a LangDB to FakeSearch
 * and FakeRecords, creates and activates the mapper, and reads the results back as pairs of
 * display text and search expression. The tests cover the cut-off share, refused queries,
 * thesaurus databases with permuted-index suggestions, deduplication, accented letters and a stop
 * count with progress reports.
 */
#include "lib/db/vocmap.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/util/callback.h"
#include "lib/db/srchhist.h"
#include "tests/lib/db/langdb.h"

namespace {

using kuvztest::LangDB;

// Records of fields; the search finds all of them.
class FakeRanger : public Ranger {
 public:
  std::string text;
  // ReadText copies at most `length` bytes starting at `from` and answers 0 when `from` lies
  // outside the text. For example, with text "abc", from 1 and length 10, it copies "bc" and
  // returns 2.
  int32_t ReadText(int32_t from, char* buffer, uint32_t length) override {
    if (from < 0 || static_cast<size_t>(from) >= text.size()) return 0;
    size_t n = std::min<size_t>(length, text.size() - static_cast<size_t>(from));
    std::memcpy(buffer, text.data() + from, n);
    return static_cast<int32_t>(n);
  }
};

// Each outer entry is one hit and its strings are that hit's fields. RecordCount counts the fields
// of the current hit, and GotoRecord(p) puts field p into the ranger for reading. `current` stays
// -1 until LoadResult sets it, so using either method earlier throws from at().
class FakeRecords : public RE {
 public:
  std::vector<std::vector<std::string>> records;
  int32_t current = -1;
  FakeRanger ranger;
  FieldInfo info{};
  std::vector<std::string> lists;  // every field list set
  FakeRecords() { Reader = &ranger; }
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // A null field list is logged as "", which is how the restore after reading shows up in `lists`.
  void SetFieldList(const char* l) override { lists.push_back(l ? l : ""); }
  mmHandle GetFieldList() override { return mmHNULL; }
  void SetMarkup(uint32_t m) override { Markup = m; }
  uint32_t GetMarkup() override { return Markup; }
  int32_t RecordCount() override { return static_cast<int32_t>(records.at(static_cast<size_t>(current)).size()); }
  FieldInfo* GotoRecord(int32_t p) override {
    ranger.text = records.at(static_cast<size_t>(current)).at(static_cast<size_t>(p));
    return &info;
  }
};

class FakeSearch : public SE {
 public:
  FakeRecords* re = nullptr;
  std::string query;
  int loads = 0;
  CallBack* cb = nullptr;
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  void SetCallBack(CallBack* c) override { cb = c; }
  CallBack* GetCallBack() override { return cb; }
  void SetQuery(const char* q) override { query = q; }
  bool Register() override { return true; }
  bool Unregister() override { return true; }
  void SetReadAhead(uint32_t) override {}
  // Every record is reported as a hit, so the mapper reads all of them.
  bool Search(SearchCounts* counts, uint8_t, int32_t) override {
    *counts = {static_cast<uint32_t>(re->records.size()), static_cast<uint32_t>(re->records.size()), 0};
    return true;
  }
  bool LoadResult(const char*, int32_t ordinal) override {
    loads++;
    // An ordinal outside the records fails without moving `current`. `loads` still counts the
    // attempt, and the stop-count test relies on that.
    if (ordinal < 0 || static_cast<size_t>(ordinal) >= re->records.size()) return false;
    re->current = ordinal;
    return true;
  }
};

// Setup runs in this order: memory manager, search history, database, then the mapper. The
// destructor undoes these steps in reverse.
struct Map {
  Map(std::vector<std::vector<std::string>> records, uint32_t cutOff = 0, bool thesaurus = false,
      const char* termFields = " su, ti", uint32_t stopCount = 0) {
    mmInit(nullptr, nullptr);
    SrchHistInitialize();
    dbh = CoreObjectCreate<LangDB>(1, thesaurus, 0);
    db = static_cast<LangDB*>(mmLock(dbh));
    re.records = std::move(records);
    se.re = &re;
    db->search = &se;
    db->records = &re;
    // The thesaurus test shows this stored value becoming the field restriction of the query on
    // thesaurus databases: IN(...,"TI","AB").
    db->Store("L27", "TI,AB");
    mh = uiMapCreate(dbh, nullptr, termFields, 100, cutOff, stopCount, mmHNULL);
    m = static_cast<FindParser*>(mmLock(mh));
    m->Activate();
  }
  ~Map() {
    m->DeActivate();
    m->Destroy();
    mmFree(mh);
    CoreObjectEnd(db);
    mmFree(dbh);
    SrchHistTerminate();
  }
  std::vector<std::string> Terms() {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < m->CountSearchElements(); i++) out.push_back(Element(i).first);
    return out;
  }
  // SkiptoElement hands back two handles that the caller must free. A number past the end gives
  // the last element, so Element(99) is "general" in the first test, and an empty list gives
  // "**ERROR**" in both parts.
  std::pair<std::string, std::string> Element(uint32_t n) {
    SearchElement e{};
    m->SkiptoElement(n, &e);
    std::pair<std::string, std::string> r{static_cast<const char*>(mmGetPtr(e.Display)), static_cast<const char*>(mmGetPtr(e.Dxp))};
    mmFree(e.Display);
    mmFree(e.Dxp);
    return r;
  }
  FakeRecords re;
  FakeSearch se;
  mmHandle dbh, mh;
  LangDB* db;
  FindParser* m;
  SearchError err{};
};

TEST(VocabMapTest, FieldTextSplitsIntoTermsRankedByRecords) {
  // The field text splits at ';', '.' and parentheses, and "the" is dropped. "Risk" comes first
  // because it is in all three records, then "Heart Diseases" in two.
  Map map({{"Heart Diseases; Myocardial Infarction. Risk"}, {"Risk (general)", "the"}, {"Risk; Heart Diseases"}});
  ASSERT_TRUE(map.m->Parse("heart attack", &map.err));
  EXPECT_EQ(map.err.Code, 0);
  EXPECT_EQ(map.se.query, "PHRASE(\"heart attack\")");
  // The term fields are set for the reading. The old list is put back afterwards, and because
  // GetFieldList returns mmHNULL, that old list is logged as "".
  EXPECT_EQ(map.re.lists, (std::vector<std::string>{" su, ti", ""}));  // set for the reading, then put back
  EXPECT_EQ(map.Terms(), (std::vector<std::string>{"Risk", "Heart Diseases", "Myocardial Infarction", "general"}));
  EXPECT_EQ(map.Element(0).second, "\"Risk\" IN SU,TI");
  EXPECT_EQ(map.Element(99).first, "general");
}

TEST(VocabMapTest, CutOffDropsTermsAtOrBelowItsShare) {
  std::vector<std::vector<std::string>> records;
  // Of the 10 records, "half" is in 5 (50%, dropped at a cut-off of 50), "more" is in 6 (60%,
  // kept) and "none" is in 4 (dropped).
  for (int i = 0; i < 10; i++) records.push_back({std::string(i < 5 ? "half; " : "") + (i < 6 ? "more" : "none")});
  Map map(records, 50);
  ASSERT_TRUE(map.m->Parse("x", &map.err));
  EXPECT_EQ(map.Terms(), (std::vector<std::string>{"more"}));
}

TEST(VocabMapTest, OnlyOneTermOrPhraseIsMapped) {
  Map map({{"a"}});
  // A boolean query and a field qualifier are each refused, with their own error codes.
  // NLMapTakeAnything lifts that rule, and the query is then passed on as an AND.
  EXPECT_FALSE(map.m->Parse("cat AND dog", &map.err));
  EXPECT_EQ(map.err.Code, 28);
  EXPECT_FALSE(map.m->Parse("cat IN ZZ", &map.err));
  EXPECT_EQ(map.err.Code, 9);
  NLMapTakeAnything(map.m);
  EXPECT_TRUE(map.m->Parse("cat AND dog", &map.err));
  EXPECT_EQ(map.se.query, "AND(\"cat\",\"dog\")");
}

TEST(VocabMapTest, WithoutTermFieldsNothingIsMapped) {
  Map map({{"a"}}, 0, false, nullptr);
  // With no term fields, Parse fails without setting an error code and leaves no elements.
  EXPECT_FALSE(map.m->Parse("cat", &map.err));
  EXPECT_EQ(map.err.Code, 0);
  EXPECT_EQ(map.m->CountSearchElements(), 0u);
  EXPECT_EQ(map.Element(0), (std::pair<std::string, std::string>{"**ERROR**", "**ERROR**"}));
}

TEST(VocabMapTest, ThesaurusDatabasesSearchTheSearchFieldsAndSuggestThesaurusTerms) {
  Map map({{"Heart-Attack"}, {"heart attack; Heart Attacks"}}, 0, true);
  NLMapDedupeList(map.m);
  map.db->thes.permuted.entries = {{"HEART", {"Heart Attacks", "Heartburn"}}, {"HEARTH", {"Hearth"}}};
  NLMapAddInPermutedTerms(map.m, true);
  ASSERT_TRUE(map.m->Parse("heart attacks", &map.err));
  // For a thesaurus database, the phrase is searched within the database's stored search fields.
  EXPECT_EQ(map.se.query, "IN(PHRASE(\"heart attacks\"),\"TI\",\"AB\")");
  // The permuted term outranks everything without its weight wrapping; dedupe joins the
  // two spellings of one term.
  EXPECT_EQ(map.Terms(), (std::vector<std::string>{"Heart Attacks", "Heart Attack"}));
  // On a thesaurus database, an element's expression searches it as a thesaurus term.
  EXPECT_EQ(map.Element(1).second, "THESAURUSTERM \"Heart Attack\"");
}

// A word with a code page 437 letter is looked up whole in the permuted index: "Müller".
TEST(VocabMapTest, PermutedTermsOfAnAccentedWord) {
  Map map({{"none"}}, 0, true);
  map.db->thes.permuted.entries = {{"MLLER", {"Mller"}}, {"M\x81LLER", {"M\x81llers"}}};
  NLMapAddInPermutedTerms(map.m, true);
  // The whole word is the lookup key with its accented letter kept, so the entry keyed without
  // that letter is not used.
  ASSERT_TRUE(map.m->Parse("m\x81ller", &map.err));
  EXPECT_EQ(map.Terms(), (std::vector<std::string>{"M\x81llers", "none"}));
}

// Small and capital code page 437 letters are one letter: the permuted index in capitals
// answers a word in small letters, and dedupe joins the two spellings of one term.
TEST(VocabMapTest, AccentedTermsMatchInEitherCase) {
  {
    Map map({{"none"}}, 0, true);
    map.db->thes.permuted.entries = {{"M\x9ALLER", {"M\x9Allers"}}};
    NLMapAddInPermutedTerms(map.m, true);
    ASSERT_TRUE(map.m->Parse("m\x81ller", &map.err));
    EXPECT_EQ(map.Terms(), (std::vector<std::string>{"M\x9Allers", "none"}));
  }
  {
    // A stopword in small letters of record text is the capital one of the list.
    Map map({{"\x82t\x82; Risk"}});
    ASSERT_TRUE(map.m->Parse("x", &map.err));
    EXPECT_EQ(map.Terms(), (std::vector<std::string>{"Risk"}));
  }
  Map map({{"\x90tudes; \x82tudes"}});
  NLMapDedupeList(map.m);
  ASSERT_TRUE(map.m->Parse("x", &map.err));
  EXPECT_EQ(map.Terms().size(), 1u);
}

TEST(VocabMapTest, StopCountEndsTheReadingAndProgressIsReported) {
  std::vector<std::vector<std::string>> records(20, {"same"});
  // A stop count of 3 over 20 hits ends the reading after three loads.
  Map map(records, 0, false, "SU", 3);
  std::vector<int32_t> seen;
  mmHandle cbh = CallBackSRCreate(
      [](const int32_t* v, void* d) {
        static_cast<std::vector<int32_t>*>(d)->push_back(v[0]);
        return 0;
      },
      &seen);
  // A second mapper is made on the same database so that it can carry the callback. The fixture's
  // own mapper has none.
  mmHandle mh = uiMapCreate(map.dbh, nullptr, "SU", 100, 0, 3, cbh);
  auto* m = static_cast<FindParser*>(mmLock(mh));
  m->Activate();
  ASSERT_TRUE(m->Parse("same", &map.err));
  EXPECT_EQ(map.se.loads, 3);
  ASSERT_FALSE(seen.empty());
  // The last progress report is 100, even though the reading stopped early.
  EXPECT_EQ(seen.back(), 100);
  m->DeActivate();
  m->Destroy();
  mmFree(mh);
  // The callback object is destroyed through its locked pointer before its handle is freed.
  static_cast<CallBack*>(mmLock(cbh))->Destroy();
  mmFree(cbh);
}

}  // namespace
