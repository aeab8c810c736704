// The net dictionary against kuvserver serving the bibliographic sample: walks over the
// author index forward and back across answer boundaries (checked against the term list of
// its scroller and, for the counts, against searches; again after memory pressure), seeks,
// patterns, the ends of the list, an unknown field, a read that does not wait, the cache
// kept apart per dictionary, terms that try to rewrite the request, and the records of a
// term handed to the record extractor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errtrap.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/ndc.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/support/tooldb.h"

namespace nettest {
namespace {

class NetDictStandIn : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    kuvztest::ToolDatabase books, articles;
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path(), "BOOKS", &books), "");
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path() + "/articles", "ARTICLES", &articles), "");
    ASSERT_EQ(server_.Start(dir.path(), {{"BOOKS", books.control(), "name = Books\n"},
                                         {"ARTICLES", articles.control(), "name = Articles\n"}},
                            ServerConfig()),
              "");
    Open({"/2/127.0.0.1/" + std::to_string(server_.port())});
    listHandle_ = NetDBListCreate(mmHNULL);
    list_ = static_cast<DBList*>(mmLock(listHandle_));
    list_->Activate();
    ASSERT_TRUE(list_->Refresh());
  }
  // Lines for the server's configuration.
  virtual std::string ServerConfig() const { return ""; }
  void TearDown() override {
    for (auto& [v, h] : open_) Close(v, h);
    if (list_ != nullptr) {
      nettest::EndObject(list_, listHandle_);
    }
    NetTest::TearDown();
  }
  // Opens a database of the list with its dictionary active.
  VDB* OpenDatabase(const char* id) {
    const int32_t i = list_->FindByID(id);
    EXPECT_GE(i, 0) << id;
    if (i < 0) return nullptr;
    mmHandle h = list_->Open(static_cast<uint32_t>(i), 0);
    EXPECT_NE(h, mmHNULL) << LastErrorMsg();
    if (h == mmHNULL) return nullptr;
    VDB* v = static_cast<VDB*>(mmLock(h));
    v->Activate();
    v->Dictionary->Activate();
    open_.push_back({v, h});
    return v;
  }
  void CloseDatabase(VDB* v) {
    for (size_t i = 0; i < open_.size(); i++)
      if (open_[i].first == v) {
        Close(v, open_[i].second);
        open_.erase(open_.begin() + static_cast<long>(i));
        return;
      }
  }
  static void Close(VDB* v, mmHandle h) {
    while (v->Dictionary != nullptr && v->Dictionary->ActivateCount > 0) v->Dictionary->DeActivate();
    nettest::EndObject(v, h);
  }
  // The terms from the current position on, moving with `step` until an end.
  static std::vector<DictEntry> Walk(DC* dc, bool (DC::*step)(), int32_t* end) {
    std::vector<DictEntry> out;
    DictEntry e{};
    for (int guard = 0; guard < 10000; guard++) {
      *end = dc->Current(&e, true);
      if (*end != cDC_ENTRY) break;
      out.push_back(e);
      (dc->*step)();
    }
    return out;
  }
  static std::vector<std::string> Terms(const std::vector<DictEntry>& entries) {
    std::vector<std::string> out;
    for (const DictEntry& e : entries) out.push_back(e.TM);
    return out;
  }
  static uint32_t Records(VDB* v, const std::string& query) {
    SE* se = v->Search;
    se->Activate();
    se->SetQuery(query.c_str());
    SearchCounts counts{};
    EXPECT_TRUE(se->Search(&counts, 1, 0)) << query << ": " << LastErrorMsg();
    se->DeActivate();
    return counts.Records;
  }

  kuvztest::KuvserverRun server_;
  mmHandle listHandle_ = mmHNULL;
  DBList* list_ = nullptr;
  std::vector<std::pair<VDB*, mmHandle>> open_;
};

TEST_F(NetDictStandIn, WalksTheIndexBothWaysAcrossAnswers) {
  VDB* v = OpenDatabase("BOOKS");
  ASSERT_NE(v, nullptr);
  DC* dc = v->Dictionary;
  ASSERT_TRUE(dc->SetIndex("", "AU"));
  int32_t end = 0;
  const std::vector<DictEntry> forward = Walk(dc, &DC::Next, &end);
  EXPECT_EQ(end, cDC_AFTER_LAST);
  const std::vector<std::string> list = ScrollerTerms(dc->Thumb);
  ASSERT_GT(list.size(), 30u) << "the index must span more than one answer";
  EXPECT_EQ(Terms(forward), list);
  // Previous after the end gives the last entry; walking back ends at the start.
  ASSERT_TRUE(dc->Previous());
  std::vector<DictEntry> back = Walk(dc, &DC::Previous, &end);
  EXPECT_EQ(end, cDC_BEFORE_FIRST);
  std::vector<std::string> reversed(list.rbegin(), list.rend());
  EXPECT_EQ(Terms(back), reversed);
  // Next after the start gives the first entry again; the second walk is answered by the cache.
  const uint32_t sent = NetDCLookupsSent();
  ASSERT_TRUE(dc->Next());
  EXPECT_EQ(Terms(Walk(dc, &DC::Next, &end)), list);
  EXPECT_EQ(NetDCLookupsSent(), sent);
  // Under memory pressure the cache gives its answers back: the same walk asks again.
  ASSERT_GT(NetDCCacheEntries(), 1u);
  mmReclaimMem(mmVMTOTAL_DEFAULT, 0);  // room for the whole budget: everything that can go
  EXPECT_EQ(NetDCCacheEntries(), 0u);
  ASSERT_TRUE(dc->First());
  EXPECT_EQ(Terms(Walk(dc, &DC::Next, &end)), list);
  EXPECT_GT(NetDCLookupsSent(), sent);
  // Counts agree with searches for the term in the field.
  for (size_t i = 0; i < forward.size(); i += 7) {
    const DictEntry& e = forward[i];
    EXPECT_STREQ(e.FA, "AU") << e.TM;
    EXPECT_GE(e.NH, e.NR) << e.TM;
    EXPECT_EQ(Records(v, "IN(\"" + std::string(e.TM) + "\",\"AU\")"), e.NR) << e.TM;
  }
}

TEST_F(NetDictStandIn, SeeksPatternsAndEnds) {
  VDB* v = OpenDatabase("BOOKS");
  ASSERT_NE(v, nullptr);
  DC* dc = v->Dictionary;
  ASSERT_TRUE(dc->SetIndex("", "TI"));
  const std::vector<std::string> all = ScrollerTerms(dc->Thumb);
  ASSERT_GT(all.size(), 3u);
  DictEntry e{};
  struct Case {
    std::string start;
    std::string expected;  // empty: the end
    int32_t status;
  } cases[] = {
      {all[2], all[2], cDC_ENTRY},                                // a term: that term
      {all[2] + "0", all[3], cDC_ENTRY},                          // between two terms: the next
      {"HAND*", "HANDBOOK", cDC_ENTRY},                           // a pattern: its first match
      {"ZZZZZZ", "", cDC_AFTER_LAST},                             // past the last term
      {"ZZZZZZ;POSITION=F", "", cDC_AFTER_LAST},                  // a value cannot add a pair
      {"ZZZZZZ>POSITION", "", cDC_AFTER_LAST},
      {"ZZZ=F;PATTERN=A", "", cDC_AFTER_LAST},
      {"O'BRIEN'S", "", -1},                                      // any answer, no failure
      {std::string(300, 'Z'), "", cDC_AFTER_LAST},                // longer than a term
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(dc->SetIndex(c.start.c_str(), "TI")) << c.start;
    const int32_t status = dc->Current(&e, true);
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status) << c.start;
    }
    if (!c.expected.empty()) {
      EXPECT_STREQ(e.TM, c.expected.c_str()) << c.start;
    }
  }
  // The hostile values went out quoted, as one value each.
  const std::string log = server_.RequestLog();
  for (const char* quoted : {"'ZZZZZZ;POSITION=F'", "'ZZZZZZ>POSITION'", "'ZZZ=F;PATTERN=A'", "'O''BRIEN''S'"})
    EXPECT_NE(log.find(quoted), std::string::npos) << quoted;
  // A pattern limits the scroller's list and the walk.
  ASSERT_TRUE(dc->SetIndex("HAND*", "TI"));
  EXPECT_EQ(ScrollerTerms(dc->Thumb), std::vector<std::string>{"HANDBOOK"});
  ASSERT_TRUE(dc->Next());
  EXPECT_EQ(dc->Current(&e, true), cDC_AFTER_LAST);
  // First and Last of the whole index, after a seek past its end left an empty answer.
  ASSERT_TRUE(dc->SetIndex("ZZZZZZ", "TI"));
  EXPECT_EQ(dc->Current(&e, true), cDC_AFTER_LAST);
  ASSERT_TRUE(dc->SetIndex("", "TI"));
  ASSERT_TRUE(dc->Last());
  EXPECT_EQ(dc->Current(&e, true), cDC_ENTRY);
  EXPECT_EQ(e.TM, all.back());
  ASSERT_TRUE(dc->Next());
  EXPECT_EQ(dc->Current(&e, true), cDC_AFTER_LAST);
  EXPECT_EQ(e.TM[0], 0);
  ASSERT_TRUE(dc->First());
  EXPECT_EQ(dc->Current(&e, true), cDC_ENTRY);
  EXPECT_EQ(e.TM, all.front());
  ASSERT_TRUE(dc->Previous());
  EXPECT_EQ(dc->Current(&e, true), cDC_BEFORE_FIRST);
}

// Term look-ups answered 50 ms late, so that a read that does not wait surely finds the
// answer still on its way.
class NetDictSlowStandIn : public NetDictStandIn {
 protected:
  std::string ServerConfig() const override { return "fault = type=270 delay=50\n"; }
};

TEST_F(NetDictSlowStandIn, UnknownFieldIsEmptyAndReadsWithoutWaiting) {
  VDB* v = OpenDatabase("BOOKS");
  ASSERT_NE(v, nullptr);
  DC* dc = v->Dictionary;
  DictEntry e{};
  ASSERT_TRUE(dc->SetIndex("A", "NOSUCHFIELD"));
  EXPECT_EQ(dc->Current(&e, true), cDC_AFTER_LAST);
  EXPECT_EQ(dc->Thumb->Count(), 0);
  ASSERT_TRUE(dc->Next());
  EXPECT_EQ(dc->Current(&e, true), cDC_AFTER_LAST);
  // A known field clears the mark; a read that does not wait answers 5 until the entry came.
  ASSERT_TRUE(dc->SetIndex("B", "AU"));
  int32_t status = dc->Current(&e, false);
  EXPECT_EQ(status, cDC_NOT_ARRIVED);
  for (int i = 0; i < 2000 && status == cDC_NOT_ARRIVED; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    status = dc->Current(&e, false);
  }
  EXPECT_EQ(status, cDC_ENTRY);
  EXPECT_GE(std::string(e.TM), "B");
}

TEST_F(NetDictSlowStandIn, ASeekPastTheEndEndsThereAndLeavesLaterWalksWhole) {
  VDB* v = OpenDatabase("BOOKS");
  ASSERT_NE(v, nullptr);
  DC* dc = v->Dictionary;
  ASSERT_TRUE(dc->SetIndex("", "AU"));
  int32_t end = 0;
  const std::vector<std::string> all = Terms(Walk(dc, &DC::Next, &end));
  ASSERT_GT(all.size(), 3u);
  DictEntry e{};
  for (const bool wait : {false, true}) {
    // Past the end, read with or without waiting: the end, with no entry.
    ASSERT_TRUE(dc->SetIndex("ZZZZZZ", "AU"));
    int32_t status = dc->Current(&e, wait);
    for (int i = 0; i < 2000 && status == cDC_NOT_ARRIVED; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      status = dc->Current(&e, false);
    }
    EXPECT_EQ(status, cDC_AFTER_LAST) << wait << " " << e.TM;
    // The list stands on its last entry.
    ASSERT_TRUE(dc->Previous());
    EXPECT_EQ(dc->Current(&e, true), cDC_ENTRY);
    EXPECT_EQ(e.TM, all.back());
    // A walk from a term before the first, and from one in the middle, is whole.
    ASSERT_TRUE(dc->SetIndex("0", "AU"));
    EXPECT_EQ(Terms(Walk(dc, &DC::Next, &end)), all) << wait;
    EXPECT_EQ(end, cDC_AFTER_LAST);
    ASSERT_TRUE(dc->SetIndex(all[2].c_str(), "AU"));
    EXPECT_EQ(Terms(Walk(dc, &DC::Next, &end)), std::vector<std::string>(all.begin() + 2, all.end())) << wait;
  }
}

// A server that is not the maker's (PREFIX other than "QB$") of a VERSION below 9: the
// extractor holds its VERSION as 999, and the dictionary asks for the key expression by
// that VERSION, as for the maker's servers of 9 and above.
class NetDictOtherMakerStandIn : public NetDictStandIn {
 protected:
  std::string ServerConfig() const override { return "prefix = XY$\nversion = 5\n"; }
};

TEST_F(NetDictOtherMakerStandIn, KeyExpressionIsAskedByTheExtractorsVersion) {
  VDB* v = OpenDatabase("BOOKS");
  ASSERT_NE(v, nullptr);
  DC* dc = v->Dictionary;
  ASSERT_TRUE(dc->SetIndex("CATALOGUING", "TI"));
  DictEntry e{};
  ASSERT_EQ(dc->Current(&e, true), cDC_ENTRY);
  EXPECT_STREQ(e.TM, "CATALOGUING");
  EXPECT_STREQ(e.KE, "IN(\"CATALOGUING\",\"TI\")");
  const std::string log = server_.RequestLog();
  size_t lookups = 0;
  for (size_t at = log.find(" type=270 "); at != std::string::npos; at = log.find(" type=270 ", at + 1)) {
    ++lookups;
    const std::string line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("KEYEXP"), std::string::npos) << line;
  }
  EXPECT_GT(lookups, 0u);
}

TEST_F(NetDictStandIn, EachDictionaryReadsOnlyItsOwnAnswers) {
  VDB* books = OpenDatabase("BOOKS");
  VDB* articles = OpenDatabase("ARTICLES");
  ASSERT_NE(books, nullptr);
  ASSERT_NE(articles, nullptr);
  int32_t end = 0;
  ASSERT_TRUE(books->Dictionary->SetIndex("", "AU"));
  const std::vector<std::string> bookAuthors = Terms(Walk(books->Dictionary, &DC::Next, &end));
  ASSERT_TRUE(articles->Dictionary->SetIndex("", "AU"));
  const std::vector<std::string> articleAuthors = Terms(Walk(articles->Dictionary, &DC::Next, &end));
  EXPECT_EQ(articleAuthors, ScrollerTerms(articles->Dictionary->Thumb));
  EXPECT_NE(articleAuthors, bookAuthors);
  // A database opened again is a new dictionary: it asks the server again.
  CloseDatabase(books);
  books = OpenDatabase("BOOKS");
  ASSERT_NE(books, nullptr);
  const uint32_t sent = NetDCLookupsSent();
  ASSERT_TRUE(books->Dictionary->SetIndex("", "AU"));
  EXPECT_EQ(Terms(Walk(books->Dictionary, &DC::Next, &end)), bookAuthors);
  EXPECT_GT(NetDCLookupsSent(), sent);
}

TEST_F(NetDictStandIn, LoadRecordsHandsTheTermsRecordsToTheExtractor) {
  VDB* v = OpenDatabase("BOOKS");
  ASSERT_NE(v, nullptr);
  DC* dc = v->Dictionary;
  RE* re = v->Records;
  re->Activate();
  const std::vector<kuvztest::FixtureRecord> books = kuvztest::ReadBibFixture("books.cvr");
  // The records of a term of one field, then of a term of a field list (asked by field).
  struct Case {
    const char* term;
    const char* index;
    const char* field;
  } cases[] = {{"CATALOGUING", "TI", "TI"}, {"MOREAU", "TI,AU", "AU"}};
  for (const Case& c : cases) {
    ASSERT_TRUE(dc->SetIndex(c.term, c.index));
    DictEntry e{};
    ASSERT_EQ(dc->Current(&e, true), cDC_ENTRY) << c.term;
    ASSERT_STREQ(e.TM, c.term);
    ASSERT_STREQ(e.FA, c.field);
    uint32_t expected = 0;
    for (const auto& r : books) {
      const auto it = r.find(c.field);
      if (it == r.end()) continue;
      const std::vector<std::string> words = kuvztest::FixtureTokens(it->second);
      expected += std::find(words.begin(), words.end(), c.term) != words.end() ? 1 : 0;
    }
    EXPECT_EQ(e.NR, expected) << c.term;
    std::set<int32_t> seen;
    for (uint32_t n = 0; n < e.NR; n++) {
      ASSERT_TRUE(dc->LoadRecords(n));
      int32_t part = 0;
      ASSERT_NE(re->GotoKey(c.field, &part), nullptr) << c.term << " " << n;
      char text[512] = {};
      const int32_t got = re->Reader->ReadText(-1, text, sizeof text - 1);
      ASSERT_GT(got, 0) << c.term << " " << n;
      const std::vector<std::string> words = kuvztest::FixtureTokens(std::string(text, static_cast<size_t>(got)));
      EXPECT_NE(std::find(words.begin(), words.end(), c.term), words.end()) << text;
      HitInfo info;
      ASSERT_TRUE(re->GetHitInfo(&info, nullptr));
      seen.insert(info.Record);
    }
    EXPECT_EQ(seen.size(), e.NR) << c.term;
    // Past the term's records there is none.
    ASSERT_TRUE(dc->LoadRecords(e.NR));
    EXPECT_EQ(re->GotoKey(c.field, nullptr), nullptr) << c.term;
  }
  re->DeActivate();
  // A term of a field list was asked for with its field.
  EXPECT_NE(server_.RequestLog().find("AU:MOREAU"), std::string::npos);
}

}  // namespace
}  // namespace nettest
