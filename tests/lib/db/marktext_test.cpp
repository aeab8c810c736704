// Marked records: order, counts by kind, mark matching, deletion and copies.
#include "lib/db/marktext.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The locator is zero-filled first, and strncpy copies at most one byte short of the id field, so
// the last byte stays zero and the id is always terminated.
RecordLocator Loc(const char* db, int32_t record, mmHandle owned = mmHNULL) {
  RecordLocator l{};
  std::strncpy(l.DatabaseId, db, sizeof l.DatabaseId - 1);
  l.Record = record;
  l.Owned = owned;
  return l;
}

class MarkedTextTest : public testing::Test {
 protected:
  void SetUp() override {
    mmInit(nullptr, nullptr);
    MarkedTextPtrCreate(&mt);
    MarkedTextActivate(&mt);
  }
  void TearDown() override {
    while (mt.ActivateCount) MarkedTextDeActivate(&mt);
    MarkedTextDestroy(&mt);
  }
  void Add(const char* db, int32_t record, const char* mark = "") {
    RecordLocator l = Loc(db, record);
    ASSERT_TRUE(MarkedTextAdd(&mt, &l, mark));
  }
  std::vector<std::string> Listing() {
    std::vector<std::string> out;
    RecordLocator l;
    char mark[cMARK_MAX + 1];
    // MarkedTextGet returns the index it was asked for while an entry exists and -1 past the end,
    // so the walk stops at the first other result.
    for (int32_t i = 0; MarkedTextGet(&mt, i, &l, mark) == i; ++i)
      out.push_back(std::string(l.DatabaseId) + "/" + std::to_string(l.Record) + (mark[0] ? " " : "") + mark);
    return out;
  }
  MarkedText mt;
};

TEST_F(MarkedTextTest, KeepsEntriesSortedByDatabaseThenRecord) {
  Add("B", 5);
  Add("A", 9);
  Add("A", 2);
  Add("A", -2);  // record numbers compare unsigned: after every other A
  Add("AB", 1);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"A/2", "A/9", "A/-2", "AB/1", "B/5"}));
  RecordLocator l;
  EXPECT_EQ(MarkedTextGet(&mt, 5, &l, nullptr), -1);
  EXPECT_EQ(MarkedTextGet(&mt, -1, &l, nullptr), -1);
}

TEST_F(MarkedTextTest, CountsByKind) {
  Add("A", 2, "#3: 7");
  Add("A", 2, "#10");
  Add("A", 9, "note");
  Add("B", 9, "");
  Add("B", 9, "#1,#4: 5");
  // A record of -1 selects a whole database; with the A/9 selector, the RECORDS kind ignores the
  // record and counts A's two distinct records.
  RecordLocator a = Loc("A", -1), a9 = Loc("A", 9), c = Loc("C", -1);
  struct {
    int kind;
    const RecordLocator* sel;
    int32_t expect;
  } cases[] = {
      {cMARKCOUNT_ENTRIES, nullptr, 5},   {cMARKCOUNT_ENTRIES, &a, 3},   {cMARKCOUNT_ENTRIES, &a9, 1},
      {cMARKCOUNT_ENTRIES, &c, 0},        {cMARKCOUNT_PLACES, &a, 7},    {cMARKCOUNT_PLACES, nullptr, 10},
      {cMARKCOUNT_RECORDS, nullptr, 3},   {cMARKCOUNT_RECORDS, &a9, 2},  // record ignored
      {cMARKCOUNT_DATABASES, nullptr, 2}, {cMARKCOUNT_DATABASES, &c, 0}, {7, nullptr, 0},
  };
  for (const auto& k : cases)
    EXPECT_EQ(MarkedTextCount(&mt, k.kind, k.sel), k.expect) << k.kind << " " << (k.sel ? k.sel->DatabaseId : "-");
}

TEST_F(MarkedTextTest, PlacesPastTheAnswerCountAsItsLargestValue) {
  // Each range is capped at 0x7FFFFFF places; twenty of them sum past 32 bits.
  for (int32_t r = 0; r < 20; ++r) Add("A", r, "#0: 999999999");
  // Each capped range is 0x7FFFFFF = 134,217,727 places; twenty of them make 2,684,354,540, which
  // is past INT32_MAX, so the total is clamped to INT32_MAX.
  EXPECT_EQ(MarkedTextCount(&mt, cMARKCOUNT_PLACES, nullptr), INT32_MAX);
  RecordLocator one = Loc("A", 3);
  EXPECT_EQ(MarkedTextCount(&mt, cMARKCOUNT_PLACES, &one), 0x7FFFFFF);
}

TEST_F(MarkedTextTest, SameRecordNumberInTwoDatabasesIsTwoRecords) {
  Add("A", 2);
  Add("A", 2);
  Add("B", 2);
  // A/2 added twice is still one record, and B/2 is another, giving 2.
  EXPECT_EQ(MarkedTextCount(&mt, cMARKCOUNT_RECORDS, nullptr), 2);
}

TEST_F(MarkedTextTest, FindMatchesMarkTexts) {
  Add("A", 1, "#1,#8");
  Add("A", 1, "#1,#3: 7");
  Add("A", 1, "Chapter one");
  Add("A", 1, "");
  RecordLocator l = Loc("A", 1), other = Loc("A", 2);
  struct {
    const char* q;
    int32_t expect;
  } cases[] = {{"#4", 1}, {"#8", 0}, {"#1", 0}, {"#3: 7", 1}, {"#3:7", -1}, {"CHAPTER ONE", 2},
               {"", 3},   {"#9", -1}, {nullptr, 0}};
  // Find gives the index of the first entry of that record whose mark matches, or -1; "#3:7"
  // without the blank does not match, case is ignored, and a null query gives the record's first
  // entry.
  for (const auto& k : cases) EXPECT_EQ(MarkedTextFind(&mt, &l, k.q), k.expect) << (k.q ? k.q : "null");
  EXPECT_EQ(MarkedTextFind(&mt, &other, nullptr), -1);
}

TEST_F(MarkedTextTest, LongMarkTextIsCut) {
  std::string longMark(60, 'x');
  Add("A", 1, longMark.c_str());
  char mark[cMARK_MAX + 1];
  RecordLocator l;
  MarkedTextGet(&mt, 0, &l, mark);
  // A 60-character mark is kept only up to cMARK_MAX characters.
  EXPECT_EQ(std::string(mark), std::string(cMARK_MAX, 'x'));
}

TEST_F(MarkedTextTest, DeleteAndDuplicateHandleOwnedLocators) {
  // The memory manager's byte total is taken before and after, to show that every owned locator
  // handle is freed with its entry.
  uint32_t before = mmNBytes(0x200);
  for (int i = 0; i < 3; ++i) {
    RecordLocator l = Loc("A", i, mmAlloc(100, mmBLOCK, 3, 0));
    ASSERT_TRUE(MarkedTextAdd(&mt, &l, "#1"));
  }
  mmHandle copyHandle = MarkedTextDuplicate(&mt);
  ASSERT_NE(copyHandle, mmHNULL);
  auto* copy = static_cast<MarkedText*>(mmLock(copyHandle));
  MarkedTextActivate(copy);
  RecordLocator a, b;
  MarkedTextGet(&mt, 1, &a, nullptr);
  MarkedTextGet(copy, 1, &b, nullptr);
  EXPECT_EQ(b.Record, 1);
  // Duplicating gives each list its own copy of every owned handle.
  EXPECT_NE(a.Owned, b.Owned);  // each list owns its own handle

  MarkedTextDelete(&mt, 1);
  MarkedTextDelete(&mt, 7);  // outside: nothing
  EXPECT_EQ(Listing(), (std::vector<std::string>{"A/0 #1", "A/2 #1"}));
  MarkedTextActivate(&mt);
  // Index -1 empties the whole list but keeps its activation count, so it can take new entries at
  // once.
  MarkedTextDelete(&mt, -1);
  EXPECT_EQ(mt.ActivateCount, 2u);  // emptied, still active
  EXPECT_EQ(MarkedTextCount(&mt, cMARKCOUNT_ENTRIES, nullptr), 0);
  Add("Z", 1);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"Z/1"}));
  MarkedTextDelete(&mt, -1);

  EXPECT_EQ(MarkedTextCount(copy, cMARKCOUNT_ENTRIES, nullptr), 3);
  MarkedTextDeActivate(copy);
  MarkedTextDestroy(copy);
  mmFree(copyHandle);
  EXPECT_EQ(mmNBytes(0x200), before);  // every locator handle went with its entry
}

}  // namespace
