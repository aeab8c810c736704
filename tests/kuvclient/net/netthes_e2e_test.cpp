// The thesaurus of the BOOKS sample through kuvserver: the permuted index walked both ways
// across answers with the terms under each word, the term detail of every term with one
// request each and a scope text read across its pieces, the tree walked both ways, the
// subheadings in order without case with their texts, and the silent "no such term/key".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/cmporder.h"
#include "lib/util/miscutil.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nthes.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/support/tooldb.h"

namespace nettest {
namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class NetThesStandIn : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    kuvztest::ToolDatabase books;
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path(), "BOOKS", &books), "");
    ASSERT_EQ(server_.Start(dir.path(), {{"BOOKS", books.control(), "name = Books\n" + References()}}), "");
    Open({"/2/127.0.0.1/" + std::to_string(server_.port())});
    listHandle_ = NetDBListCreate(mmHNULL);
    list_ = static_cast<DBList*>(mmLock(listHandle_));
    list_->Activate();
    ASSERT_TRUE(list_->Refresh());
    const int32_t i = list_->FindByID("BOOKS");
    ASSERT_GE(i, 0);
    dbHandle_ = list_->Open(static_cast<uint32_t>(i), 0);
    ASSERT_NE(dbHandle_, mmHNULL) << LastErrorMsg();
    db = static_cast<VDB*>(mmLock(dbHandle_));
    db->Activate();
    ASSERT_NE(db->Thes, nullptr);
    db->Thes->Activate();
    db->Thes->Index->Activate();
    db->Thes->Detail->Activate();
    db->Thes->Hierarchy->Activate();
    db->Thes->Subheads->Activate();
  }
  void TearDown() override {
    if (db != nullptr) {
      db->Thes->Subheads->DeActivate();
      db->Thes->Hierarchy->DeActivate();
      db->Thes->Detail->DeActivate();
      db->Thes->Index->DeActivate();
      db->Thes->DeActivate();
      nettest::EndObject(db, dbHandle_);
    }
    if (list_ != nullptr) {
      nettest::EndObject(list_, listHandle_);
    }
    NetTest::TearDown();
  }
  // The words from the current place on, moving with `step` until an end.
  std::vector<std::string> Words(bool (Permuted::*step)()) {
    std::vector<std::string> out;
    Permuted* p = db->Thes->Index;
    for (int guard = 0; guard < 10000; guard++) {
      uint32_t n = 0;
      const char* w = p->CurrentTerm(&n);
      if (w == nullptr) break;
      out.push_back(w);
      (p->*step)();
    }
    return out;
  }
  std::string Stream(void* stream) {
    std::string out(8192, '\0');
    const int32_t n = static_cast<Ranger*>(stream)->ReadText(0, out.data(), static_cast<uint32_t>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  // The reference files BOOKS is served with.
  virtual std::string References() { return kuvztest::BibReferenceLines("BOOKS"); }

  kuvztest::KuvserverRun server_;
  VDB* db = nullptr;

 private:
  mmHandle listHandle_ = mmHNULL, dbHandle_ = mmHNULL;
  DBList* list_ = nullptr;
};

TEST_F(NetThesStandIn, PermutedIndexBothWaysWithTheTermsOfEachWord) {
  EXPECT_EQ(DbItem(db, "!01"), "1");
  Permuted* p = db->Thes->Index;
  p->First();
  const std::vector<std::string> forward = Words(&Permuted::Next);
  ASSERT_GT(forward.size(), 24u);  // more than one answer holds
  for (size_t i = 1; i < forward.size(); i++) EXPECT_LT(CmpOrderCompare(forward[i - 1].c_str(), forward[i].c_str()), 0) << forward[i];
  EXPECT_EQ(p->CurrentTerm(nullptr), nullptr);  // off the end
  p->Previous();
  uint32_t n = 0;
  ASSERT_NE(p->CurrentTerm(&n), nullptr);
  EXPECT_EQ(p->CurrentTerm(nullptr), forward.back());
  p->Last();
  std::vector<std::string> backward = Words(&Permuted::Previous);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, forward);
  p->Next();  // off the start, then the first word again
  EXPECT_EQ(std::string(p->CurrentTerm(nullptr)), forward.front());
  // Every term under a word holds the word; FindTerm finds each where GetTerm gave it.
  for (const char* word : {"LIBRARIES", "HISTORY", "INFORMATION"}) {
    p->Skipto(word);
    const char* at = p->CurrentTerm(&n);
    ASSERT_NE(at, nullptr) << word;
    EXPECT_STREQ(at, word);
    ASSERT_GT(n, 0u);
    for (uint32_t t = 0; t < n; t++) {
      PermutedTerm r{};
      ASSERT_TRUE(p->GetTerm(t, &r)) << word << " " << t;
      EXPECT_NE(Upper(r.Text).find(word), std::string::npos) << r.Text;
      EXPECT_STREQ(r.Lead, "BOOKS");
      EXPECT_EQ(p->FindTerm(r.Text), static_cast<int32_t>(t)) << r.Text;
    }
    PermutedTerm beyond{};
    EXPECT_FALSE(p->GetTerm(n, &beyond));
  }
  EXPECT_EQ(p->FindTerm("Reading"), -1);  // not under INFORMATION
  p->Skipto("LIBRARIEZ");  // not a word: the next one
  EXPECT_LT(CmpOrderCompare("LIBRARIEZ", p->CurrentTerm(nullptr)), 0);
  EXPECT_TRUE(handler->errors.empty());
}

// A thesaurus whose word COMMON stands in more terms than one answer holds, ROOT after it.
class NetThesLongWord : public NetThesStandIn {
 protected:
  static std::string Term(uint32_t t) { return std::string("Common ") + char('a' + t / 26) + char('a' + t % 26); }
  std::string References() override {
    std::string text = "name = \"Long word\"\nyear = 2026\nfield = SU\n[term Root]\n";
    for (uint32_t t = 0; t < kTerms; t++) text += "[term " + Term(t) + "]\n";
    kuvztest::WriteFile(dir / "long.ths", text);
    return "thesaurus = \"" + (dir / "long.ths") + "\"\n";
  }
  // Every term of COMMON, from the first answer and past it, after a Skipto back to it.
  void CheckTermsOfCommon(const std::vector<uint32_t>& numbers) {
    Permuted* p = db->Thes->Index;
    p->Skipto("COMMON");
    uint32_t n = 0;
    ASSERT_STREQ(p->CurrentTerm(&n), "COMMON");
    ASSERT_EQ(n, kTerms);
    for (uint32_t t : numbers) {
      PermutedTerm r{};
      ASSERT_TRUE(p->GetTerm(t, &r)) << t;
      EXPECT_EQ(r.Text, Term(t));
    }
  }
  static constexpr uint32_t kTerms = 61;
};

TEST_F(NetThesLongWord, TermsPastTheFirstAnswerAfterMovingOnFromTheWord) {
  Permuted* p = db->Thes->Index;
  p->Skipto("COMMON");
  p->Next();
  ASSERT_STREQ(p->CurrentTerm(nullptr), "ROOT");
  CheckTermsOfCommon({0, 20, 21, 40, kTerms - 1});
  // A walk over every word from the first, then back to the word for all its terms.
  p->First();
  for (int guard = 0; guard < 1000 && p->CurrentTerm(nullptr) != nullptr; guard++) p->Next();
  std::vector<uint32_t> all(kTerms);
  for (uint32_t t = 0; t < kTerms; t++) all[t] = t;
  CheckTermsOfCommon(all);
  EXPECT_TRUE(handler->errors.empty());
}

TEST_F(NetThesStandIn, TermDetailOneRequestPerTermAndTextsAcrossPieces) {
  TermDetail* td = db->Thes->Detail;
  const uint32_t before = NetThesaurusRequestsSent(282);
  char term[cNET_TERM_TEXT] = {};
  ASSERT_TRUE(td->SetTerm(nullptr, "cataloguing", term));
  EXPECT_STREQ(term, "Cataloguing");
  EXPECT_EQ(td->TextCount(), 2);
  EXPECT_EQ(td->SubheadCount(), 3);
  EXPECT_EQ(td->XSubheadCount(), 1);
  char title[cNET_TITLE_TEXT] = {};
  ASSERT_TRUE(td->GetText(0, title));
  EXPECT_STREQ(title, "Scope note");
  const std::string scope = Stream(td->TextStream);
  EXPECT_GT(scope.size(), 600u);  // three pieces of 300 bytes or more
  EXPECT_EQ(scope.rfind("Cataloguing is the making of the records", 0), 0u);
  EXPECT_NE(scope.find("arrangement of works by subject use Classification."), std::string::npos);
  ASSERT_TRUE(td->GetText(1, title));
  EXPECT_STREQ(title, "History note");
  EXPECT_EQ(Stream(td->TextStream), "Used in this thesaurus since its first edition.");
  std::vector<std::string> subheads;
  for (int32_t i = 0; i < td->SubheadCount(); i++) {
    char code[cNET_SUBHEAD_TEXT] = {};
    ASSERT_TRUE(td->GetSubhead(i, code));
    subheads.push_back(code);
  }
  EXPECT_EQ(subheads, (std::vector<std::string>{"ED", "hi", "st"}));
  // The tree: Cataloguing stands in one branch, under Bibliographic control.
  ASSERT_EQ(td->SubtreeCount(), 1);
  char key[cNET_SUBTREE_TEXT] = {};
  ASSERT_TRUE(td->GetSubtree(0, key));
  EXPECT_STREQ(key, "B01.01");
  ASSERT_EQ(td->BroaderCount(), 1);
  ASSERT_TRUE(td->GetBroader(0, term));
  EXPECT_STREQ(term, "Bibliographic control");
  ASSERT_EQ(td->NarrowerCount(), 2);
  EXPECT_EQ(NetThesaurusRequestsSent(282), before + 1);  // everything came with one request
  // Related terms of every related term, each asked once.
  ASSERT_TRUE(td->SetTerm(nullptr, "Cataloguing", term));
  const int32_t related = td->RelatedCount();
  ASSERT_EQ(related, 1);
  ASSERT_TRUE(td->GetRelated(0, term));
  EXPECT_STREQ(term, "Metadata");
  ASSERT_TRUE(td->SetTerm(nullptr, term, term));
  EXPECT_EQ(td->RelatedCount(), 2);
  ASSERT_TRUE(td->SetTerm(nullptr, "CATALOGUING", term));
  EXPECT_EQ(NetThesaurusRequestsSent(282), before + 2);
  EXPECT_TRUE(db->Thes->LookupTerm("Library science"));  // marked for explosion
  EXPECT_FALSE(db->Thes->LookupTerm("Archives"));
  // An unknown term reads as not found, without a report.
  EXPECT_FALSE(td->SetTerm(nullptr, "Unicorns", term));
  EXPECT_FALSE(db->Thes->LookupTerm("Unicorns"));
  EXPECT_TRUE(handler->errors.empty());
}

TEST_F(NetThesStandIn, TreeBothWaysAndNoSuchKey) {
  Tree* t = db->Thes->Hierarchy;
  std::vector<std::string> forward, backward;
  TreeEntry e{};
  for (bool on = t->First(&e); on; on = t->Next(&e)) forward.push_back(e.Key);
  ASSERT_GT(forward.size(), 10u);
  EXPECT_EQ(forward.front(), "B01");
  for (size_t i = 1; i < forward.size(); i++) EXPECT_LT(CmpOrderCompare(forward[i - 1].c_str(), forward[i].c_str()), 0);
  ASSERT_TRUE(t->Previous(&e));  // after running off the end: the last entry again
  EXPECT_EQ(std::string(e.Key), forward.back());
  for (bool on = t->Last(&e); on; on = t->Previous(&e)) backward.push_back(e.Key);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, forward);
  ASSERT_TRUE(t->Next(&e));
  EXPECT_EQ(std::string(e.Key), forward.front());
  ASSERT_TRUE(t->Skipto(nullptr, "B01.01.02", &e));
  EXPECT_STREQ(e.Term, "Metadata");
  EXPECT_EQ(e.Level, 3u);
  ASSERT_TRUE(t->Next(&e));
  EXPECT_STREQ(e.Key, "B01.02");
  // "No such key" (an empty one) is a move without an entry, and no report.
  EXPECT_FALSE(t->Skipto(nullptr, "", &e));
  EXPECT_TRUE(handler->errors.empty());
}

TEST_F(NetThesStandIn, SubheadingsInOrderWithoutCaseAndTheirTexts) {
  Subheading* sh = db->Thes->Subheads;
  SubheadingItem it{};
  auto walk = [&](const char* selector) {
    std::vector<std::string> out;
    for (bool on = sh->Select(nullptr, selector, &it); on; on = sh->Current(&it)) out.push_back(it.Abbreviation);
    return out;
  };
  EXPECT_EQ(walk(nullptr), (std::vector<std::string>{"AL", "ec", "ED", "hi", "Mt", "NO", "st"}));
  EXPECT_EQ(walk("*AT"), (std::vector<std::string>{"AL", "ec", "ED", "hi", "NO"}));
  EXPECT_EQ(walk("*AA"), (std::vector<std::string>{"AL", "Mt", "NO", "st"}));
  EXPECT_FALSE(sh->SelectName(nullptr, "economic-aspects", &it));  // not among the "S" ones
  ASSERT_TRUE(sh->Select(nullptr, nullptr, &it));
  ASSERT_TRUE(sh->SelectName(nullptr, "economic-aspects", &it));
  EXPECT_STREQ(it.Abbreviation, "ec");
  EXPECT_STREQ(it.SearchName, "ECONOMICS");
  EXPECT_EQ(Stream(sh->TextStream), "Economic aspects: costs, funding and markets.\n");
  ASSERT_TRUE(sh->Select(nullptr, "HI", &it));
  EXPECT_STREQ(it.Name, "History");
  EXPECT_EQ(Stream(sh->TextStream), "History: the development of the subject over time.\n");
  ASSERT_TRUE(sh->Select(nullptr, "mt", &it));
  EXPECT_EQ(Stream(sh->TextStream), "");  // no file
  // The flags: the level, and A or N for the entries that stand for all and for none.
  ASSERT_TRUE(sh->Select(nullptr, "AL", &it));
  EXPECT_EQ(it.Flags, 1u | 8u | 0x10u);
  ASSERT_TRUE(sh->Select(nullptr, "NO", &it));
  EXPECT_EQ(it.Flags, 2u | 8u | 0x10u);
  ASSERT_TRUE(sh->Select(nullptr, "ec", &it));
  EXPECT_EQ(it.Flags, 4u | 8u);
}

}  // namespace
}  // namespace nettest
