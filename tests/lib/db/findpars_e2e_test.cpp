// The find parser over the sample databases as kuvserver serves them (built by the three
// tools, BOOKS with its thesaurus): thesaurus statements find what their terms find, alone
// and as a group's member, and fields are what the served field tables say.
#include <gtest/gtest.h>

#include <string>

#include "lib/db/findpars.h"
#include "lib/db/group/groupdb.h"
#include "lib/db/srchhist.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/support/tooldb.h"

namespace {

class ParserOverSamples : public nettest::NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    mmInit(nullptr, nullptr);
    SrchHistInitialize();
    kuvztest::ToolDatabase books, articles;
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path() + "/books", "BOOKS", &books), "");
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path() + "/articles", "ARTICLES", &articles), "");
    ASSERT_EQ(server_.Start(dir.path(), {{"BOOKS", books.control(), "name = Books\n" + kuvztest::BibReferenceLines("BOOKS")},
                                         {"ARTICLES", articles.control(), "name = Articles\n"}}),
              "");
    list_ = OpenList(server_.port());
  }
  void TearDown() override {
    EndParser();
    if (dbHandle_ != mmHNULL) nettest::EndObject(db_, dbHandle_);
    SrchHistTerminate();
    NetTest::TearDown();
  }
  mmHandle Listed(const char* id) {
    const int32_t i = list_->FindByID(id);
    EXPECT_GE(i, 0) << id;
    const mmHandle h = i < 0 ? mmHNULL : list_->Open(static_cast<uint32_t>(i), 0);
    EXPECT_NE(h, mmHNULL) << id << ": " << LastErrorMsg();
    return h;
  }
  // Makes `database` (a handle of ours) the one searched, with a parser over it.
  void Use(mmHandle database) {
    ASSERT_NE(database, mmHNULL);
    dbHandle_ = database;
    db_ = static_cast<VDB*>(mmLock(dbHandle_));
    ASSERT_TRUE(db_->Activate());
    parserHandle_ = UIFindParserCreate(dbHandle_, false, false);
    parser_ = static_cast<FindParser*>(mmLock(parserHandle_));
    parser_->Activate();
  }
  void EndParser() {
    if (parser_ == nullptr) return;
    nettest::EndObject(parser_, parserHandle_);
    parser_ = nullptr;
  }
  // The statement's DXP, or "error N".
  std::string Dxp(const std::string& statement) {
    SearchError err{};
    if (!parser_->Parse(statement.c_str(), &err)) return "error " + std::to_string(err.Code);
    SearchElement e{};
    parser_->SkiptoElement(parser_->CountSearchElements() - 1, &e);
    std::string dxp = static_cast<const char*>(mmLock(e.Dxp));
    mmFree(e.Dxp);
    if (e.Display != mmHNULL) mmFree(e.Display);
    return dxp;
  }
  uint32_t Records(const std::string& dxp) {
    SE* se = db_->Search;
    se->Activate();
    se->SetQuery(dxp.c_str());
    SearchCounts counts{};
    const bool searched = se->Search(&counts, 1, 0);
    EXPECT_TRUE(searched) << dxp << ": " << LastErrorMsg() << " "
                          << (handler->errors.empty() ? "" : handler->errors.back().user + " " + handler->errors.back().dev);
    ClearError();
    se->DeActivate();
    return counts.Records;
  }
  // Each thesaurus statement finds what its bare term set finds.
  void ExpectThesaurusStatementsFindTheirTerms() {
    const struct {
      const char* statement;
      const char* termset;
      uint32_t records;
    } cases[] = {
        {"THESAURUSTERM Cataloguing", "TERMSET(Cataloguing)", 13},
        {"THESAURUSTERM Public libraries", "TERMSET(Public libraries)", 5},
        {"EXPLODE Library science", "TERMSET(*Library science)", 26},
        {"EXPLODE Library science TREE: 1", "TERMSET(#L01)", 26},
        {"Cataloguing / ALL", "TERMSET(Cataloguing)", 13},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.statement);
      const std::string dxp = Dxp(c.statement);
      ASSERT_EQ(dxp.rfind("THESAURUS(\"", 0), 0u) << dxp;
      EXPECT_EQ(Records(dxp), c.records) << dxp;
      EXPECT_EQ(Records(std::string("THESAURUS(\"") + c.termset + "\")"), c.records);
    }
    // An ordinary subheading still narrows the term to the records that hold it too.
    const std::string history = Dxp("Cataloguing / History");
    EXPECT_EQ(Records(history), Records("IN(AND(PHRASE(\"Cataloguing\"),PHRASE(\"HISTORY\")),\"SU\")")) << history;
  }

  kuvztest::KuvserverRun server_;
  DBList* list_ = nullptr;
  mmHandle dbHandle_ = mmHNULL;
  VDB* db_ = nullptr;
  mmHandle parserHandle_ = mmHNULL;
  FindParser* parser_ = nullptr;
};

TEST_F(ParserOverSamples, ThesaurusStatementsFindWhatTheirTermsFind) {
  ASSERT_NO_FATAL_FAILURE(Use(Listed("BOOKS")));
  ExpectThesaurusStatementsFindTheirTerms();
}

TEST_F(ParserOverSamples, ThesaurusStatementsOverAGroup) {
  const mmHandle group = GroupDatabaseCreate("ALL");
  VDB* g = static_cast<VDB*>(mmLock(group));
  ASSERT_TRUE(g->Activate());
  ASSERT_TRUE(g->AddMember(Listed("BOOKS")));  // a member without a thesaurus refuses THESAURUS forms
  g->DeActivate();
  mmUnlock(group);
  ASSERT_NO_FATAL_FAILURE(Use(group));
  ExpectThesaurusStatementsFindTheirTerms();
}

TEST_F(ParserOverSamples, FieldsAsTheServedFieldTableHasThem) {
  ASSERT_NO_FATAL_FAILURE(Use(Listed("ARTICLES")));
  // IS is a stopword and a field: as a field name it is no term.
  const std::string in = Dxp("5724-6192 IN IS");
  EXPECT_EQ(in, "IN(\"5724-6192\",\"IS\")");
  EXPECT_EQ(Records(in), 1u);
  EXPECT_EQ(Records(Dxp("IS = 5724-6192")), 1u);
  // PY is numeric: it takes numbers.
  EXPECT_EQ(Dxp("cat IN PY"), "error 19");
  EXPECT_EQ(Dxp("1998 IN PY"), "IN(\"1998\",\"PY\")");
}

TEST_F(ParserOverSamples, AFieldListFindsWhatItsFieldsFindInAnyOrder) {
  ASSERT_NO_FATAL_FAILURE(Use(Listed("BOOKS")));
  const uint32_t each = Records(Dxp("1990-1995 IN PY OR 1990-1995 IN TI"));
  EXPECT_GT(each, 0u);
  EXPECT_EQ(Records(Dxp("1990-1995 IN PY, TI")), each);
  EXPECT_EQ(Records(Dxp("1990-1995 IN TI, PY")), each);
  EXPECT_EQ(Dxp("cat IN PY, TI"), "error 19");
  EXPECT_EQ(Dxp("cat IN TI, PY"), "error 19");
}

}  // namespace
