// Record sorter over a scripted database: key order checked against GNU sort, key
// normalisation, ranges, failures that keep the old order, progress reports.
#include "lib/db/rsort.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/base/errtrap.h"
#include "lib/util/callback.h"
#include "tests/lib/db/group/fakes.h"
#include "tests/lib/db/recfakes.h"
#include "tests/support/hooks.h"
#include "tests/support/process.h"

namespace {

using rectest::FakeDB;
using rectest::Record;

// Each test gets a fresh memory manager, a fake database and an activated sorter over it.
class SorterTest : public testing::Test {
 protected:
  void SetUp() override {
    mmInit(nullptr, nullptr);
    ClearError();
    dbHandle = CoreObjectCreate<FakeDB>(1);
    db = static_cast<FakeDB*>(mmGetPtr(dbHandle));
    // PY is added with kind 1, and the numeric-key test below sorts by it. The two PUBLISH names
    // check that a long name is not cut to a shared prefix.
    db->AddGroup("AU", "AU1,AU2");  // its members follow it: a group
    db->AddField("AU1");
    db->AddField("AU2");
    db->AddField("TI");
    db->AddField("PY", 1);
    db->AddField("PUBLISHED");  // names longer than 7 characters, alike in their first 7
    db->AddField("PUBLISHER");
    // The sorter is built over the database handle and activated once. TearDown deactivates it
    // until its count reaches zero, however often a test activated it.
    sorterHandle = CreateSERecordSorter(dbHandle);
    sorter = static_cast<RecordSorter*>(mmGetPtr(sorterHandle));
    sorter->Activate();
  }
  // Destroys the sorter before the database it reads from.
  void TearDown() override {
    while (sorter->ActivateCount) sorter->DeActivate();
    sorter->Destroy();
    mmFree(sorterHandle);
    db->Destroy();
    mmFree(dbHandle);
    ClearError();
  }
  // The supplier ordinals in sorted order.
  std::vector<int32_t> Order() {
    std::vector<int32_t> out;
    // GetEntry loads its record, which sets `re.current`, so `current` right after each call is
    // that entry's supplier ordinal; a failed GetEntry records -1.
    for (uint32_t i = 0; i < sorter->Count(); ++i) out.push_back(sorter->GetEntry(i) ? db->re.current : -1);
    return out;
  }
  // Replaces the records, sets the spec and sorts everything (a count of -1 runs to the end),
  // expecting every record in the result.
  std::vector<int32_t> Sorted(const std::vector<Record>& records, const char* spec) {
    db->re.records = records;
    EXPECT_TRUE(sorter->SetSortSpec(spec)) << spec;
    EXPECT_EQ(sorter->SortRange(0, -1), static_cast<int32_t>(records.size())) << spec;
    return Order();
  }
  mmHandle dbHandle, sorterHandle;
  FakeDB* db;
  RecordSorter* sorter;
};

// Titles that need no normalisation, sorted by 40-byte prefix as the index orders words
// (each letter by its base letter's weight, case aside), ties by their bytes, stably: the
// same order as GNU sort of the titles with every character written as its weight.
TEST_F(SorterTest, TitleOrderMatchesGnuSortByWeight) {
  // A fixed seed makes the same 300 titles on every run.
  std::mt19937 rng(7);
  // Each character the titles use, and the weight it sorts by: blank and punctuation 0, "."
  // 1, "-" 2, A to Z 3 to 28 in either case or accented, digits 29 to 38.
  const std::vector<std::pair<char, int>> weights = {
      {'a', 3},  {'b', 4},  {'c', 5},  {'d', 6},  {'e', 7},  {'A', 3},  {'B', 4},  {'C', 5},  {'D', 6},
      {'E', 7},  {'x', 26}, {'y', 27}, {'z', 28}, {'X', 26}, {'Y', 27}, {'Z', 28}, {'0', 29}, {'1', 30},
      {'9', 38}, {'-', 2},  {'.', 1},  {' ', 0},  {'[', 0},  {']', 0},  {'_', 0},  {'{', 0},  {'}', 0},
      {'\'', 0}, {'\x82', 7}, {'\x90', 7}, {'\x8F', 3}, {'\x86', 3}, {'\x81', 23}, {'\x9A', 23}, {'\x87', 5}};
  // Builds the tr sets: each character becomes the byte 0x30 plus its weight. For example, 'a' of
  // weight 3 becomes '3' and '.' of weight 1 becomes '1', so byte order of the mapped text is
  // weight order.
  std::string chars, from, to;
  for (auto [c, w] : weights) {
    chars += c;
    char octal[16];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned char>(c));
    from += octal;
    std::snprintf(octal, sizeof octal, "\\%03o", 0x30 + w);
    to += octal;
  }
  const std::string firsts = "aBcDxZ09\x82\x90\x8F\x9A";
  std::vector<Record> records;
  std::ostringstream raw, index;
  for (int i = 0; i < 300; ++i) {
    // A title starts with one of `firsts` and has up to 59 more characters from the table.
    std::string t(1, firsts[rng() % firsts.size()]);
    size_t len = rng() % 60;
    for (size_t k = 0; k < len; ++k) t += chars[rng() % chars.size()];
    // Every seventh record after the first copies an earlier title, so there are ties that only
    // stability settles.
    if (i % 7 == 0 && !records.empty()) t = records[rng() % records.size()][0].second;  // duplicates
    size_t sp = t.find(' ');
    std::string first = t.substr(0, sp);
    // A first word of a lone "a" would be dropped as an article and change the key, so it becomes
    // "b".
    if (first == "a" || first == "A") t[0] = 'b';  // no leading article
    records.push_back({{"TI", t}});
    // Only the first cSORT_KEY_BYTES bytes reach GNU sort, as the sorter compares no more.
    raw << t.substr(0, cSORT_KEY_BYTES) << '\n';
    index << i << '\n';
  }
  kuvztest::TempDir dir;
  const std::string d = dir.path();
  kuvztest::WriteFile(d + "/raw", raw.str());
  kuvztest::WriteFile(d + "/index", index.str());
  // In the C locale, tr maps each title to weights, and paste joins weights, title and record
  // number with tabs. Stable sort then orders by weights, then by raw bytes, and keeps input order
  // for full ties, so the last field of each line is the expected record.
  std::string cmd = "export LC_ALL=C; tr '" + from + "' '" + to + "' < " + d + "/raw > " + d + "/weights && paste " +
                    d + "/weights " + d + "/raw " + d + "/index | sort -s -t \"$(printf '\\t')\" -k1,1 -k2,2 > " + d +
                    "/out";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::vector<int32_t> expect;
  std::istringstream out(kuvztest::ReadFile(d + "/out"));
  // The record number is the field after the last tab.
  for (std::string line; std::getline(out, line);) expect.push_back(std::stoi(line.substr(line.rfind('\t') + 1)));
  ASSERT_EQ(expect.size(), records.size());
  EXPECT_EQ(Sorted(records, "TI,a"), expect);
}

TEST_F(SorterTest, KeyNormalisationAndDirections) {
  // Code page 437: Éluard, Ångström, Müller; Études, Ångström units, Über, Brücken.
  const std::vector<Record> accented = {{{"AU1", "\x90luard, Paul"}, {"TI", "\x90tudes sur la mer"}},
                                        {{"AU1", "\x8Fngstr\x94m, Anders"}, {"TI", "\x8Fngstr\x94m units"}},
                                        {{"AU1", "M\x81ller, Anna"}, {"TI", "\x9A" "ber die Grenzen"}},
                                        {{"AU1", "Berg, Ola"}, {"TI", "Br\x81" "cken"}},
                                        {{"AU1", "Nilsen, Kari"}, {"TI", "Zeit"}}};
  // Each case has its own records, spec and expected supplier order.
  struct Case {
    const char* what;
    std::vector<Record> records;
    const char* spec;
    std::vector<int32_t> expect;
  } cases[] = {
      {"title up, ties by year down, untitled last",
       {{{"TI", "b"}, {"PY", "1990"}}, {{"TI", "a"}, {"PY", "1991"}}, {{"PY", "2000"}}, {{"TI", "A"}, {"PY", "1995"}}},
       "TI,a,PY,d",
       {3, 1, 0, 2}},
      {"articles dropped", {{{"TI", "The dog"}}, {{"TI", "A cat"}}, {{"TI", "an   ant"}}}, "ti,A", {2, 1, 0}},
      {"only an article is empty", {{{"TI", "b"}}, {{"TI", "The"}}}, "TI,a", {1, 0}},
      {"leading punctuation dropped", {{{"TI", "(Zebra)"}}, {{"TI", "\"apple\""}}, {{"TI", "--The mouse"}}},
       "TI,a", {1, 2, 0}},
      {"numbers padded", {{{"PY", "100"}}, {{"PY", "7"}}, {{"PY", "12"}}}, "PY,a", {1, 2, 0}},
      {"numbers down", {{{"PY", "100"}}, {{"PY", "7"}}, {{"PY", "12"}}}, "PY,D", {0, 2, 1}},
      {"missing last going down", {{{"TI", "a"}}, {}, {{"TI", "b"}}}, "TI,d", {2, 0, 1}},
      {"absent group member takes the next one's value",
       {{{"AU1", "Young"}}, {{"AU2", "Adams"}}, {{"AU1", "Moore"}, {"AU2", "Baker"}}}, "AU,a", {1, 2, 0}},
      {"unknown field adds no key", {{{"TI", "b"}}, {{"TI", "a"}}}, "XX,a,TI,a", {1, 0}},
      {"blanks around items", {{{"TI", "a"}}, {{"TI", "b"}}}, " TI , d ", {1, 0}},
      {"accented authors sort by their base letter", accented, "AU,a", {1, 3, 0, 2, 4}},
      {"accented titles sort by their base letter", accented, "TI,a", {1, 3, 0, 2, 4}},
      {"every key by weight before bytes break a tie",
       {{{"TI", "abc"}, {"PY", "2"}}, {{"TI", "ABC"}, {"PY", "2"}}, {{"TI", "\x83" "bc"}, {"PY", "1"}}},
       "TI,a,PY,a", {2, 1, 0}},
      {"a long field name is the key whole",
       {{{"PUBLISHER", "a"}, {"PUBLISHED", "c"}}, {{"PUBLISHED", "b"}}, {{"PUBLISHER", "b"}}, {{"PUBLISHED", "a"}}},
       "PUBLISHED,a", {3, 1, 0, 2}},
  };
  // For "title up, ties by year down": "a" (1991) and "A" (1995) tie by weight, so year down puts
  // 3 before 1. "b" follows, and the untitled record 2 comes last, giving {3, 1, 0, 2}.
  for (auto& c : cases) EXPECT_EQ(Sorted(c.records, c.spec), c.expect) << c.what;
}

// A numeric key sorts by the number the index reads from it, as a value: years as MARC writes
// them, signs, decimal parts and numbers of any length; a key without a digit is missing.
TEST_F(SorterTest, NumericKeysSortByTheirValue) {
  // A null text gives a record with no PY part at all.
  auto years = [](std::vector<const char*> texts) {
    std::vector<Record> out;
    for (const char* t : texts) out.push_back(t != nullptr ? Record{{"PY", t}} : Record{});
    return out;
  };
  struct Case {
    const char* what;
    std::vector<const char*> values;  // null: no PY
    const char* spec;
    std::vector<int32_t> expect;
  } cases[] = {
      {"punctuation of years", {"2000", "1998.", "c1997", "1500", "[1999]"}, "PY,a", {3, 2, 1, 4, 0}},
      {"the same down", {"2000", "1998.", "c1997", "1500", "[1999]"}, "PY,d", {0, 4, 1, 2, 3}},
      {"decimals", {"12", "3.5", "3", "3.25", ".5"}, "PY,a", {4, 2, 3, 1, 0}},
      {"signs", {"3", "-5", "0", "-0.5", "-12", "-5.5"}, "PY,a", {4, 5, 1, 3, 2, 0}},
      {"lengths", {"12345678901234", "1234567890123", "0099", "100"}, "PY,a", {2, 3, 1, 0}},
      {"the first number of a text", {"2001 (reprint 1890)", "1995, 2003", "1,234"}, "PY,a", {2, 1, 0}},
      {"no digit is a missing value", {"n.d.", "1990", "[s.a.]", nullptr, "1980"}, "PY,a", {4, 1, 0, 2, 3}},
      {"missing last going down too", {"n.d.", "1990", "1980"}, "PY,d", {1, 2, 0}},
      {"a hyphen joined to a letter is no sign", {"Vol-2", "Vol-10", "Vol-3"}, "PY,a", {0, 2, 1}},
      {"words the index reads as no number are missing", {"2e3", "19--", "5", "2e3 7"}, "PY,a", {2, 3, 0, 1}},
  };
  // For "decimals", the values .5, 3, 3.25, 3.5 and 12 give records 4, 2, 3, 1, 0.
  for (auto& c : cases) EXPECT_EQ(Sorted(years(c.values), c.spec), c.expect) << c.what;
}

TEST_F(SorterTest, ArticleSettings) {
  std::vector<Record> records = {{{"TI", "Der Zoo"}}, {{"TI", "Die Arche"}}, {{"TI", "Mitte"}}, {{"TI", "The end"}}};
  // The item is NUL-separated words; the literal's 8 characters plus its terminator make the 9
  // bytes. "Die Arche" sorts as "Arche", "The end" keeps "The", and "Der Zoo" as "Zoo" comes last,
  // giving {1, 2, 3, 0}.
  db->Item("D48", "der\0die\0", 9);  // replaces a, an, the
  EXPECT_EQ(Sorted(records, "TI,a"), (std::vector<int32_t>{1, 2, 3, 0}));
  // An article of code page 437 letters is found in either case.
  db->Item("D48", "\x82l\0", 4);
  // With its article dropped, the first title sorts by "ZORRO" and follows "Mitte".
  EXPECT_EQ(Sorted({{{"TI", "\x90L ZORRO"}}, {{"TI", "Mitte"}}}, "TI,a"), (std::vector<int32_t>{1, 0}));
  // Restores the two-article list for the steps below.
  db->Item("D48", "der\0die\0", 9);
  // :67 set: articles stay, unless the field is displayable.
  ConfigActivate(&db->info);
  // With :67 set, the titles sort as written: Der, Die, Mitte, The.
  ConfigStoreNumericValue(&db->info, ":67", 1);
  ConfigDeActivate(&db->info);
  EXPECT_EQ(Sorted(records, "TI,a"), (std::vector<int32_t>{0, 1, 2, 3}));
  // Flags now go on every part GotoKey returns, and the articles are dropped again.
  db->re.flags = 1;
  EXPECT_EQ(Sorted(records, "TI,a"), (std::vector<int32_t>{1, 2, 3, 0}));
}

TEST_F(SorterTest, RangesAndPassThrough) {
  // Record i has the letter 'j'-i, so supplier order is reverse alphabetical.
  for (int i = 0; i < 10; ++i) db->re.records.push_back({{"TI", std::string(1, static_cast<char>('j' - i))}});
  EXPECT_EQ(sorter->Count(), 10u);  // unsorted: the supplier's count
  EXPECT_TRUE(sorter->GetEntry(4));
  EXPECT_EQ(db->re.current, 4);

  ASSERT_TRUE(sorter->SetSortSpec("TI,a"));
  // Sorts records 3 to 6 only. Their titles g, f, e, d ascend as 6, 5, 4, 3, and the result holds
  // just those 4.
  EXPECT_EQ(sorter->SortRange(3, 4), 4);
  EXPECT_EQ(Order(), (std::vector<int32_t>{6, 5, 4, 3}));
  // Entry 4 lies past the four sorted entries.
  EXPECT_FALSE(sorter->GetEntry(4));

  SortRangeItem ranges[] = {{0, 1}, {8, 9}};
  // Each item names a first and last ordinal, both included, as the four records 0, 1, 8 and 9
  // show.
  EXPECT_EQ(sorter->SortList(ranges, 2), 4);
  EXPECT_EQ(Order(), (std::vector<int32_t>{9, 8, 1, 0}));

  EXPECT_EQ(sorter->SortRange(0, -1), 10);
  EXPECT_EQ(Order(), (std::vector<int32_t>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));

  // No keys: back to the supplier's order.
  ASSERT_TRUE(sorter->SetSortSpec(nullptr));
  // With no keys, SortRange returns 0 and sets no error even for a range past the records.
  EXPECT_EQ(sorter->SortRange(0, 25), 0);  // a range past the records does not matter here
  EXPECT_EQ(LastErrorCode(), 0);
  EXPECT_EQ(sorter->Count(), 10u);
  EXPECT_TRUE(sorter->GetEntry(2));
  EXPECT_EQ(db->re.current, 2);
}

TEST_F(SorterTest, FailedSortKeepsTheOldOrderAndSaysWhy) {
  for (int i = 0; i < 10; ++i) db->re.records.push_back({{"TI", std::string(1, static_cast<char>('j' - i))}});
  ASSERT_TRUE(sorter->SetSortSpec("TI,a"));
  ASSERT_EQ(sorter->SortRange(0, -1), 10);
  const std::vector<int32_t> before = Order();

  struct {
    uint32_t first;
    int32_t count;
  } bad[] = {{5, 10}, {10, 1}, {0, 11}, {3, 0}, {0, -2}};
  for (auto& b : bad) {
    EXPECT_EQ(sorter->SortRange(b.first, b.count), -1) << b.first << "," << b.count;
    EXPECT_EQ(LastErrorCode(), cSORT_BAD_RANGE);
    ClearError();
  }
  SortRangeItem backwards = {4, 2};
  EXPECT_EQ(sorter->SortList(&backwards, 1), -1);
  ClearError();

  ASSERT_TRUE(sorter->SetSortSpec("TI,d"));
  // The sort loads results through the search engine, and refusing ordinal 6 makes the whole sort
  // fail with the earlier order kept.
  db->se.failAt = 6;  // a record that does not load
  EXPECT_EQ(sorter->SortRange(0, -1), -1);
  EXPECT_EQ(LastErrorCode(), cSORT_FAILED);
  ClearError();
  db->se.failAt = -1;
  EXPECT_EQ(Order(), before);

  // Specifications that cannot be read keep the keys they would have replaced.
  for (const char* spec : {"TI", "TI,x", "TI,a,PY", ",a", "TI,ad"}) {
    // Each spec lacks a direction, has an unknown direction, or has no field name.
    EXPECT_FALSE(sorter->SetSortSpec(spec)) << spec;
    EXPECT_EQ(LastErrorCode(), cSORT_BAD_SPEC);
    ClearError();
  }
  EXPECT_EQ(sorter->SortRange(0, -1), 10);
  // The TI,d set before the failed sort stays in force: ascending ordinals are descending titles.
  EXPECT_EQ(Order(), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));  // still TI,d
}

TEST_F(SorterTest, RestoresTheExtractorAndReportsProgress) {
  // All titles tie, so the years going down decide the order.
  for (int i = 0; i < 5; ++i) db->re.records.push_back({{"TI", "t"}, {"PY", std::to_string(i)}});
  // The markup and field list are set before sorting and checked after it, so the sorter must put
  // the extractor back as it found it.
  db->re.SetMarkup(8);
  db->re.SetFieldList("AB");
  struct Seen {
    std::vector<std::pair<int32_t, int32_t>> reports;
  } seen;
  // Records the first two values of each report and returns 1.
  auto record = [](const int32_t* v, void* data) -> int32_t {
    static_cast<Seen*>(data)->reports.push_back({v[0], v[1]});
    return 1;
  };
  for (mmHandle cb : {CallBackSRCreate(record, &seen), CallBackSECreate(record, &seen)}) {
    kuvztest::AssertRecorder rec;
    seen.reports.clear();
    sorter->SetCallBack(cb);
    ASSERT_TRUE(sorter->SetSortSpec("TI,a,PY,d"));
    EXPECT_EQ(sorter->SortRange(0, -1), 5);
    EXPECT_TRUE(rec.seen().empty());  // check-in, reports and check-out matched
    ASSERT_GE(seen.reports.size(), 5u);
    // The fifth report is (5, 5): five of five done.
    EXPECT_EQ(seen.reports[4], (std::pair<int32_t, int32_t>{5, 5}));
    EXPECT_EQ(db->re.Markup, 8u);
    EXPECT_EQ(db->re.list, "AB");
    // Detaches the callback before destroying it.
    sorter->SetCallBack(mmHNULL);
    auto* c = static_cast<CallBack*>(mmGetPtr(cb));
    c->Destroy();
    mmFree(cb);
  }
}

// The gateway's road: a sorter over a group's search engine orders the records of all
// members, and each entry it hands out is current in the group's extractor.
TEST(GroupSorter, OrdersTheRecordsOfEveryMember) {
  mmInit(nullptr, nullptr);
  ClearError();
  // `se` is declared after `re`, so it takes the address of a record fake that is already built.
  struct Member {
    rectest::FakeRecords re;
    rectest::FakeSE se{&re};
  } a, b;
  a.re.records = {{{"TI", "Mango"}}, {{"TI", "Apple"}}};
  b.re.records = {{{"TI", "banana"}}, {{"TI", "The cherry"}}, {{"TI", "kiwi"}}};
  FieldInfo ti{};
  ti.Type = cDATABASEFIELD;
  ti.Id = static_cast<uint32_t>(-1);
  std::strcpy(ti.Name, "TI");
  mmHandle group = GroupDatabaseCreate("ALL");
  auto* g = static_cast<VDB*>(mmGetPtr(group));
  ASSERT_TRUE(g->Activate());
  // Each member database gets an L01 item of A or B and a TI field, and reads its member's records
  // and search engine.
  for (auto [m, id] : {std::pair{&a, "A"}, {&b, "B"}}) {
    std::vector<std::pair<std::string, std::string>> items = {{"L01", id}};
    kuvztest::FakeVDB* member;
    mmHandle h = kuvztest::Make(&member, items);
    member->records = &m->re;
    member->search = &m->se;
    member->SetFields({ti});
    g->AddMember(h);
  }
  g->Search->Activate();
  g->Search->SetQuery("TI=X");
  SearchCounts counts{};
  ASSERT_TRUE(g->Search->Search(&counts, 1, 0));
  // The group search counts the 2 and 3 records of its members.
  EXPECT_EQ(counts.Records, 5u);
  g->Search->DeActivate();

  // The sorter is built over the group handle, so it loads entries through the group's search
  // engine.
  mmHandle sh = CreateSERecordSorter(group);
  auto* sorter = static_cast<RecordSorter*>(mmGetPtr(sh));
  sorter->Activate();
  ASSERT_TRUE(sorter->SetSortSpec("TI,a"));
  ASSERT_EQ(sorter->SortRange(0, -1), 5);
  std::vector<std::string> titles;
  g->Records->Activate();  // as Present does: the extractor stays active over the loads
  for (uint32_t i = 0; i < sorter->Count(); ++i) {
    ASSERT_TRUE(sorter->GetEntry(i));
    int32_t part = 0;
    char text[64] = {};
    // A missing part or reader leaves the text empty. Reading from -1 starts at the beginning, and
    // sizeof-1 keeps the last zero.
    if (g->Records->GotoKey("TI", &part) && g->Records->Reader)
      g->Records->Reader->ReadText(-1, text, sizeof text - 1);
    titles.push_back(text);
  }
  g->Records->DeActivate();
  // "The cherry" sorts as "cherry", and case is ignored, so "banana" comes before "kiwi" and
  // "Mango".
  EXPECT_EQ(titles, (std::vector<std::string>{"Apple", "banana", "The cherry", "kiwi", "Mango"}));
  sorter->DeActivate();
  sorter->Destroy();
  mmFree(sh);
  // Deactivates and destroys the group only after the sorter that reads it.
  g->DeActivate();
  g->Destroy();
  mmFree(group);
  EXPECT_EQ(LastErrorCode(), 0);
}

}  // namespace
