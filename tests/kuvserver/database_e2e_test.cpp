// kuvserver serving the bibliographic sample databases that the three build tools make:
// open and describe, field table and stopwords, searches in every DXP form (counts checked
// against the record text), searches sent in pieces, records read in pieces, hits, term
// look-up and term lists (checked against the dictionaries dumped by kuvzyub), and the
// refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "tests/kuvserver/client.h"
#include "tests/support/dictdump.h"
#include "tests/support/tooldb.h"

using namespace kuvserver;
using namespace std::chrono_literals;

namespace {

// ---- the records as the fixture text has them ------------------------------------------

using kuvztest::FixtureRecord;

std::string Upper(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

// Sentences of a text: ends at ".", ";" or "?" followed by a blank or the end.
std::vector<std::string> Sentences(const std::string& text) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < text.size(); ++i) {
    out.back() += text[i];
    if ((text[i] == '.' || text[i] == ';' || text[i] == '?') && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n'))
      out.emplace_back();
  }
  return out;
}

const std::vector<std::string> kAllFields = {"TI", "AU", "SU", "PY", "PU", "IB", "IS", "AB", "LA"};
const std::vector<std::string> kFreeFields = {"TI", "AU", "SU", "PU", "AB"};

bool HasWord(const FixtureRecord& r, const std::vector<std::string>& fields, const std::function<bool(const std::string&)>& match) {
  for (const std::string& f : fields)
    if (r.count(f))
      for (const std::string& t : kuvztest::FixtureTokens(r.at(f)))
        if (match(t)) return true;
  return false;
}
bool HasWord(const FixtureRecord& r, const std::vector<std::string>& fields, const std::string& word) {
  return HasWord(r, fields, [&](const std::string& t) { return t == word; });
}
// The words one after another in a sentence of one of the fields.
bool HasSequence(const FixtureRecord& r, const std::vector<std::string>& fields, const std::vector<std::string>& words) {
  for (const std::string& f : fields) {
    if (!r.count(f)) continue;
    for (const std::string& s : Sentences(r.at(f))) {
      const std::vector<std::string> t = kuvztest::FixtureTokens(s);
      if (std::search(t.begin(), t.end(), words.begin(), words.end()) != t.end()) return true;
    }
  }
  return false;
}
bool InOneSentence(const FixtureRecord& r, const std::string& field, const std::string& a, const std::string& b) {
  if (!r.count(field)) return false;
  for (const std::string& s : Sentences(r.at(field))) {
    const std::vector<std::string> t = kuvztest::FixtureTokens(s);
    if (std::count(t.begin(), t.end(), a) && std::count(t.begin(), t.end(), b)) return true;
  }
  return false;
}

// ---- the server -------------------------------------------------------------------

class BibServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kuvztest::TempDir;
    server_ = new kuvztest::KuvserverRun;
    error_ = kuvztest::BuildBibDatabase(dir_->path(), "BOOKS", &books_);
    if (error_.empty()) error_ = kuvztest::BuildBibDatabase(dir_->path() + "/articles", "ARTICLES", &articles_);
    if (error_.empty())
      error_ = server_->Start(dir_->path(),
                              {{"BOOKS", books_.control(), "name = \"Sample books\"\nitem.COPYRIGHT = \"Invented records\"\n"
                                                           "tag.C00.ALL = pc-850\ntag.KUV.Colour = blue\n"},
                               {"ARTICLES", articles_.dir, "name = \"Sample articles\"\n"},
                               {"GONE", "", ""}});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    talk_ = std::make_unique<Conversation>(server_->port());
    ASSERT_TRUE(talk_->connected());
    client_ = &talk_->client();
  }

  std::vector<Decoded> Ask(uint16_t type, const std::string& body, uint16_t flags = 0) {
    return talk_->Ask(type, body, flags);
  }
  std::vector<std::vector<Value>> Records(uint16_t type, const std::string& body) { return talk_->Records(type, body); }
  uint32_t Open(const std::string& id) { return talk_->Open(id); }
  std::string H(uint32_t handle) { return "DBHANDLE=" + std::to_string(handle) + ";"; }
  // NRECS and NHITS of a search, or -1 and the error text. A long text goes in pieces of
  // 896 bytes, as the client sends it.
  std::pair<int64_t, int64_t> Search(uint32_t handle, const std::string& dxp, std::string* error = nullptr) {
    size_t at = 0;
    for (; dxp.size() - at > 896; at += 896)
      client_->Send(RequestMessage(272, 900, H(handle) + "SEARCHREQ=" + QuoteValue(dxp.substr(at, 896)) +
                                                 ";MORE=1;>NRECS"));
    std::vector<Decoded> a = Ask(272, H(handle) + "SEARCHREQ=" + QuoteValue(dxp.substr(at)) + ";>NRECS;NHITS;BROADENED");
    if (a.empty() || a.back().header.type == kTypeError) {
      if (error && !a.empty()) *error = a.back().Text("EC") + " " + a.back().Text("UM");
      return {-1, -1};
    }
    if (a.back().records.size() != 1) return {-2, -2};
    return {a.back().records[0][0].number, a.back().records[0][1].number};
  }

  static kuvztest::TempDir* dir_;
  static kuvztest::KuvserverRun* server_;
  static kuvztest::ToolDatabase books_, articles_;
  static std::string error_;
  std::unique_ptr<Conversation> talk_;
  Client* client_ = nullptr;
};

kuvztest::TempDir* BibServer::dir_ = nullptr;
kuvztest::KuvserverRun* BibServer::server_ = nullptr;
kuvztest::ToolDatabase BibServer::books_, BibServer::articles_;
std::string BibServer::error_;

TEST_F(BibServer, OpenDescribeFieldTableAndStopwords) {
  const uint32_t h = Open("BOOKS");
  ASSERT_NE(h, 0u);
  // Items in the wanted order, unknown ones absent, configured ones in place.
  auto info = Records(265, H(h) + ">NRECS;DBID;DBNAME;COPYRIGHT;SRECNAME;PRECNAME;PFLDNAME;WSEQ;NOSUCHKEY;SHOWDFLT");
  ASSERT_EQ(info.size(), 1u);
  ASSERT_EQ(info[0].size(), 10u);
  EXPECT_EQ(info[0][0].number, 61);
  EXPECT_EQ(info[0][1].bytes, "BOOKS");
  EXPECT_EQ(info[0][2].bytes, "Sample books");
  EXPECT_EQ(info[0][3].bytes, "Invented records");
  EXPECT_EQ(info[0][4].bytes, "BK");
  EXPECT_EQ(info[0][5].bytes, "Books");
  EXPECT_EQ(info[0][6].bytes, "Fields");
  EXPECT_EQ(info[0][7].number, 1);
  EXPECT_EQ(info[0][8].kind, Value::kAbsent);
  EXPECT_EQ(info[0][9].bytes, "TI,AU,SU,PY,PU,IB,IS,AB,LA");

  auto tags = Records(10100, H(h) + ">TAG;VALUE");
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0][0].bytes, "C00.ALL");
  EXPECT_EQ(tags[0][1].bytes, "pc-850");

  // The field table: the feature file's records in short-name order, then the super field.
  auto fields = Records(266, H(h) + "FIRST=1;MAXRECS=32767;>FLDABBREV;FLDNAME;FLDTYPE;DATATYPE;SEARCH;LIMIT;MEMBERLIST");
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f[0].bytes);
  EXPECT_EQ(names, (std::vector<std::string>{"AB", "AU", "IB", "IS", "KW", "LA", "PU", "PY", "QB", "SU", "TI", "ALL"}));
  ASSERT_EQ(fields.size(), 12u);
  EXPECT_EQ(fields[7][1].bytes, "Publication year");
  EXPECT_EQ(fields[7][3].bytes, "N");
  EXPECT_EQ(fields[7][5].number, 1);
  EXPECT_EQ(fields[10][1].bytes, "Title");
  EXPECT_EQ(fields[10][2].bytes, "F");
  EXPECT_EQ(fields[4][2].bytes, "P");
  EXPECT_EQ(fields[4][6].bytes, "TI,AU,SU");
  EXPECT_EQ(fields[11][6].bytes, "TI,AU,SU,AB");
  auto second = Records(266, H(h) + "FIRST=11;MAXRECS=1;>FLDABBREV");
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0][0].bytes, "TI");

  // The default stopwords, upper-cased, in order.
  auto stop = Records(267, H(h) + "FIRST=1;MAXRECS=32767;>STOPWORD");
  ASSERT_EQ(stop.size(), 31u);
  EXPECT_EQ(stop.front()[0].bytes, "ALSO");
  EXPECT_EQ(stop.back()[0].bytes, "WITH");

  // A second database on the same connection, opened from its directory.
  const uint32_t a = Open("ARTICLES");
  EXPECT_NE(a, h);
  EXPECT_EQ(Records(265, H(a) + ">NRECS")[0][0].number, 40);

  // Refusals: an unknown database, one without files, a closed handle.
  auto unknown = Ask(263, "DBID=NOPE;>DBHANDLE");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Text("EC"), "12");
  auto gone = Ask(263, "DBID=GONE;>DBHANDLE");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].Text("EC"), "26");
  EXPECT_TRUE(Records(264, H(h)).empty());
  auto closed = Ask(265, H(h) + ">DBID");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].Text("EC"), "24");
}

TEST_F(BibServer, EveryDatabaseRequestRefusesAnUnknownHandle) {
  for (uint16_t type : {264, 265, 266, 267, 270, 271, 272, 276, 277, 278, 287, 10100}) {
    auto a = Ask(type, "DBHANDLE=999;SEARCHREQ=ALL;>DBID");
    ASSERT_EQ(a.size(), 1u) << type;
    EXPECT_EQ(a[0].header.type, kTypeError) << type;
    EXPECT_EQ(a[0].Text("EC"), "24") << type;
    EXPECT_EQ(a[0].Text("DM"), "DBHANDLE") << type;
  }
}

// Each DXP form, its record count checked against the fixture text.
TEST_F(BibServer, SearchFormsCountTheRecordsTheTextHolds) {
  const std::vector<FixtureRecord> books = kuvztest::ReadBibFixture("books.cvr");
  ASSERT_EQ(books.size(), 61u);
  const uint32_t h = Open("BOOKS");
  using Pred = std::function<bool(const FixtureRecord&)>;
  auto year = [](const FixtureRecord& r) { return std::stoi(r.at("PY")); };
  const std::vector<std::pair<std::string, Pred>> cases = {
      {"\"handbook\"", [](auto& r) { return HasWord(r, kAllFields, "HANDBOOK"); }},
      {"\"catalogu*\"", [](auto& r) { return HasWord(r, kAllFields, [](const std::string& t) { return t.rfind("CATALOGU", 0) == 0; }); }},
      {"\"librar?\"", [](auto& r) { return HasWord(r, kAllFields, [](const std::string& t) { return t.size() == 7 && t.rfind("LIBRAR", 0) == 0; }); }},
      {"\"li[bx]raries\"", [](auto& r) { return HasWord(r, kAllFields, "LIBRARIES") || HasWord(r, kAllFields, "LIXRARIES"); }},
      {"\"li[bx]rar*\"", [](auto& r) { return HasWord(r, kAllFields, [](const std::string& t) { return t.rfind("LIBRAR", 0) == 0 || t.rfind("LIXRAR", 0) == 0; }); }},
      {"\"li[^x]raries\"", [](auto& r) { return HasWord(r, kAllFields, "LIBRARIES"); }},
      {"\"li[!b]raries\"", [](auto&) { return false; }},  // none of the sample's LI?RARIES has another letter
      {"\"catalog[^a-t]e\"", [](auto& r) { return HasWord(r, kAllFields, "CATALOGUE"); }},
      {"\"[a-c]atalogu*\"", [](auto& r) { return HasWord(r, kAllFields, [](const std::string& t) { return t.rfind("CATALOGU", 0) == 0 || t.rfind("BATALOGU", 0) == 0 || t.rfind("AATALOGU", 0) == 0; }); }},
      {"AND(\"survey\",\"libraries\")", [](auto& r) { return HasWord(r, kAllFields, "SURVEY") && HasWord(r, kAllFields, "LIBRARIES"); }},
      {"OR(\"archives\",\"preservation\")", [](auto& r) { return HasWord(r, kAllFields, "ARCHIVES") || HasWord(r, kAllFields, "PRESERVATION"); }},
      {"NOT(\"indexing\",\"databases\")", [](auto& r) { return HasWord(r, kAllFields, "INDEXING") && !HasWord(r, kAllFields, "DATABASES"); }},
      {"IN(\"indexing\",\"TI\")", [](auto& r) { return HasWord(r, {"TI"}, "INDEXING"); }},
      {"IN(\"indexing\",\"SU\",\"TI\")", [](auto& r) { return HasWord(r, {"SU", "TI"}, "INDEXING"); }},
      {"IN(\"cataloguing\",\"KW\")", [](auto& r) { return HasWord(r, {"TI", "AU", "SU"}, "CATALOGUING"); }},
      {"IN(\"English\",\"LA\")", [](auto& r) { return r.at("LA") == "English"; }},
      {"IN(\"1990:1999\",\"PY\")", [&](auto& r) { return year(r) >= 1990 && year(r) <= 1999; }},
      {"IN(\":^1980\",\"PY\")", [&](auto& r) { return year(r) < 1980; }},
      {"IN(\"2010^:\",\"PY\")", [&](auto& r) { return year(r) > 2010; }},
      {"IN(\"1998\",\"PY\")", [&](auto& r) { return year(r) == 1998; }},
      {"WSEQ(1,\"information\",\"retrieval\")", [](auto& r) { return HasSequence(r, kFreeFields, {"INFORMATION", "RETRIEVAL"}); }},
      {"WSEQ(1,\"retrieval\",\"information\")", [](auto& r) { return HasSequence(r, kFreeFields, {"RETRIEVAL", "INFORMATION"}); }},
      {"WNEAR(1,\"retrieval\",\"information\")", [](auto& r) { return HasSequence(r, kFreeFields, {"INFORMATION", "RETRIEVAL"}) || HasSequence(r, kFreeFields, {"RETRIEVAL", "INFORMATION"}); }},
      {"\"information retrieval\"", [](auto& r) { return HasSequence(r, kFreeFields, {"INFORMATION", "RETRIEVAL"}); }},
      {"WSEQ(1,\"history\",\"of\",\"cataloguing\")", [](auto& r) { return HasSequence(r, kFreeFields, {"HISTORY", "OF", "CATALOGUING"}); }},
      {"PHRASE(\"history of cataloguing\")", [](auto& r) { return HasSequence(r, kFreeFields, {"HISTORY", "OF", "CATALOGUING"}); }},
      {"WSEQ(1,\"survey\",\"of\",\"seven\",\"librarians\")", [](auto& r) { return HasSequence(r, {"AB"}, {"SURVEY", "OF", "SEVEN", "LIBRARIANS"}); }},
      {"SNEAR(\"survey\",\"librarians\")", [](auto& r) { return InOneSentence(r, "AB", "SURVEY", "LIBRARIANS"); }},
      {"FNEAR(\"cataloguing\",\"literacy\")", [](auto& r) {
         for (const char* f : {"TI", "AU", "SU", "PU", "AB"})
           if (HasWord(r, {f}, "CATALOGUING") && HasWord(r, {f}, "LITERACY")) return true;
         return false;
       }},
      {"IN(WSEQ(1,\"public\",\"libraries\"),\"TI\")", [](auto& r) { return HasSequence(r, {"TI"}, {"PUBLIC", "LIBRARIES"}); }},
      {"AND(\"the\",\"handbook\")", [](auto& r) { return HasWord(r, kAllFields, "HANDBOOK"); }},  // a stopword limits nothing
      {"ALL", [](auto&) { return true; }},
      {"RECORDS(2,5,99)", [](auto&) { return false; }},
  };
  for (const auto& [dxp, pred] : cases) {
    int64_t expected = 0;
    for (size_t i = 0; i < books.size(); ++i)
      if (dxp.rfind("RECORDS", 0) == 0 ? (i == 1 || i == 4) : pred(books[i])) ++expected;
    std::string err;
    EXPECT_EQ(Search(h, dxp, &err).first, expected) << dxp << " " << err;
  }
  // Enough of them find something that the table means what it says.
  EXPECT_GT(Search(h, "\"li[bx]raries\"").first, 0);
  EXPECT_GT(Search(h, "WSEQ(1,\"history\",\"of\",\"cataloguing\")").first, 0);
  EXPECT_GT(Search(h, "IN(\"1990:1999\",\"PY\")").first, 0);

  // Hits: every occurrence of the word in the free-text fields, once each.
  int64_t occurrences = 0;
  for (const FixtureRecord& r : books)
    for (const std::string& f : kFreeFields)
      if (r.count(f))
        for (const std::string& t : kuvztest::FixtureTokens(r.at(f))) occurrences += t == "CATALOGUING";
  EXPECT_EQ(Search(h, "\"cataloguing\"").second, occurrences);
}

// Every value of a single-term limit field finds the records that hold it: long numbers
// (padded to 84 digits when stored), hyphenated codes, years.
TEST_F(BibServer, LimitFieldValuesFindTheirRecords) {
  for (const auto& [db, file, field] : {std::tuple{"BOOKS", "books.cvr", "IB"}, std::tuple{"ARTICLES", "articles.cvr", "IS"},
                                        std::tuple{"ARTICLES", "articles.cvr", "PY"}}) {
    const std::vector<FixtureRecord> records = kuvztest::ReadBibFixture(file);
    const uint32_t h = Open(db);
    std::map<std::string, int64_t> counts;
    for (const FixtureRecord& r : records) ++counts[r.at(field)];
    for (const auto& [value, n] : counts) {
      std::string err;
      EXPECT_EQ(Search(h, "IN(\"" + value + "\",\"" + field + "\")", &err).first, n) << field << " " << value << err;
    }
    // Not a free-text word: without the field it is still found (limit terms count), in
    // another field it is not.
    EXPECT_EQ(Search(h, "IN(\"" + counts.begin()->first + "\",\"TI\")").first, 0);
  }
}

TEST_F(BibServer, UnreadableSearchesAreRefusedWithTheReason) {
  const uint32_t h = Open("BOOKS");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\"unterminated", "unterminated quoted term at byte 1"},
      {"AND(\"a\"", "the search ends where \")\" was expected"},
      {"AND(\"a\")", "needs 2 operands or more"},
      {"NOT(\"a\",\"b\",\"c\")", "NOT takes exactly two operands"},
      {"FOO(\"a\")", "unknown operator \"FOO\" at byte 1"},
      {"\"a\"\"b\"", "unexpected text after the end of the search at byte 4"},
      {"WNEAR(x,\"a\",\"b\")", "a number expected at byte 7"},
      {"IN(\"a\",\"ZZ\")", "the database has no field \"ZZ\""},
      {"THESAURUS(\"TERMSET(x)\")", "the database has no thesaurus"},
      {"\"*\"", "at least one character before the wildcard"},
      {"\"li[,]raries\"", "the class of characters in \"li[,]raries\" names no letter or digit"},
      {"\"li[-]raries\"", "the class of characters in \"li[-]raries\" names no letter or digit"},
      {"\"li[^*]raries\"", "the class of characters in \"li[^*]raries\" names no letter or digit"},
      {"\"li[c-a]raries\"", "the class of characters in \"li[c-a]raries\" holds the empty range C-A"},
      {std::string(300, '(') , "unexpected character"},
      {std::string(250, 'A') + "ND(", "unknown operator"},
  };
  for (const auto& [dxp, reason] : cases) {
    std::string err;
    EXPECT_EQ(Search(h, dxp, &err).first, -1) << dxp;
    EXPECT_EQ(err.substr(0, 3), "27 ") << dxp;
    EXPECT_NE(err.find(reason), std::string::npos) << dxp << ": " << err;
  }
  // Deep nesting is refused, not followed.
  std::string deep;
  for (int i = 0; i < 20001; ++i) deep += "OR(";
  std::string err;
  EXPECT_EQ(Search(h, deep, &err).first, -1);
  EXPECT_NE(err.find("nested too deeply"), std::string::npos) << err;
  // The handle still searches.
  EXPECT_EQ(Search(h, "ALL").first, 61);
}

TEST_F(BibServer, SearchSentInPiecesIsAnsweredOnceWithProgress) {
  const uint32_t h = Open("ARTICLES");
  // An OR of many terms, longer than two pieces of 896 bytes, that finds what its first
  // term alone finds.
  std::string dxp = "\"journal\"";
  for (int i = 0; dxp.size() < 2000; ++i) dxp = "OR(" + dxp + ",\"nosuchword" + std::to_string(i) + "\")";
  const auto whole = Search(h, "\"journal\"");
  ASSERT_GT(whole.first, 0);
  const std::vector<std::string> pieces = {dxp.substr(0, 896), dxp.substr(896, 896), dxp.substr(1792)};
  for (size_t i = 0; i < 2; ++i)
    client_->Send(RequestMessage(272, 50 + static_cast<uint32_t>(i), H(h) + "SEARCHREQ=" + QuoteValue(pieces[i]) +
                                                                          ";PHRASELIMIT=-1;MORE=1;>NHITS;NRECS;BROADENED"));
  EXPECT_EQ(client_->Message(300ms), "");  // pieces with more to come are not answered
  client_->Send(RequestMessage(272, 52, H(h) + "SEARCHREQ=" + QuoteValue(pieces[2]) + ";PHRASELIMIT=-1;>NHITS;NRECS;BROADENED"));
  const Decoded progress = Decode(client_->Message());
  EXPECT_EQ(progress.header.type, kTypeProgress);
  EXPECT_EQ(progress.header.id, 52u);
  EXPECT_EQ(progress.Text("PC"), "100");
  EXPECT_EQ(progress.Text("NR"), std::to_string(whole.first));
  const Decoded answer = Decode(client_->Message());
  ASSERT_EQ(answer.header.type, kResponseBit | 272);
  ASSERT_EQ(answer.records.size(), 1u);
  EXPECT_EQ(answer.records[0][0].number, whole.second);
  EXPECT_EQ(answer.records[0][1].number, whole.first);
  EXPECT_EQ(answer.records[0][2].number, 0);
  EXPECT_NE(server_->RequestLog().find("id=50 type=272 flags=0x0000 pairs=DBHANDLE=" + std::to_string(h)),
            std::string::npos);

  // Pieces left unfinished by another request on the handle do not prefix the next search.
  client_->Send(RequestMessage(272, 60, H(h) + "SEARCHREQ=" + QuoteValue("OR(\"nosuchword\",") + ";MORE=1;>NRECS"));
  EXPECT_EQ(Records(265, H(h) + ">NRECS").size(), 1u);
  EXPECT_EQ(Search(h, "\"journal\"").first, whole.first);
}

// Every part of every record, read in pieces as the client reads them, is the fixture text.
TEST_F(BibServer, RecordsAndPartsReadInPiecesAreTheRecordText) {
  const std::vector<FixtureRecord> books = kuvztest::ReadBibFixture("books.cvr");
  const uint32_t h = Open("BOOKS");
  const std::string wanted = ">ABSREC;RELREC;RHITS;NFLDS;RELEVANCE;FLDABBREV;RELFLD;FHITS;STARTOFFSET;MORE;DATA";
  int split = 0;
  for (uint32_t doc = 1; doc <= books.size(); ++doc) {
    std::map<std::string, std::string> parts;
    int64_t nflds = -1;
    int64_t relfld = 1, offset = 0;
    for (int guard = 0; guard < 50; ++guard) {
      auto a = Ask(276, H(h) + "POSITION=A;ABSREC=" + std::to_string(doc) + ";FLDLIST=*A;RELFLD=" +
                            std::to_string(relfld) + ";STARTOFFSET=" + std::to_string(offset) + ";MAXDBRECS=1;" + wanted);
      ASSERT_EQ(a.size(), 1u);
      ASSERT_FALSE(a[0].records.empty()) << doc;
      int64_t last_more = 0;
      for (const auto& r : a[0].records) {
        ASSERT_EQ(r[0].number, doc);
        nflds = r[3].number;
        EXPECT_EQ(r[8].number, static_cast<int64_t>(parts[r[5].bytes].size())) << "pieces follow on";
        parts[r[5].bytes] += r[10].bytes;
        relfld = r[6].number;
        last_more = r[9].number;
        offset = r[8].number + static_cast<int64_t>(r[10].bytes.size());
      }
      if (last_more) {
        ++split;
        continue;  // the same part from where the piece ended
      }
      if (relfld >= nflds) break;
      ++relfld;
      offset = 0;
    }
    EXPECT_EQ(static_cast<size_t>(nflds), books[doc - 1].size() + 1) << doc;  // with the accession number
    EXPECT_EQ(parts["QB"], std::to_string(doc));
    for (const auto& [field, text] : books[doc - 1]) EXPECT_EQ(parts[field], text) << doc << " " << field;
  }
  EXPECT_GT(split, 0);  // the long record came in more than one answer

  // Backwards: the parts up to the one named, in their order.
  auto window = Records(276, H(h) + "POSITION=A;ABSREC=2;FLDLIST=*A;RELFLD=4;MAXFLDS=2;DIRECTION=P;" + wanted);
  ASSERT_EQ(window.size(), 2u);
  EXPECT_EQ(window[0][5].bytes, "AU");
  EXPECT_EQ(window[1][5].bytes, "SU");
  // Backwards without a count: the part asked always comes, with as many before it as fit.
  for (uint32_t doc = 1; doc <= books.size(); ++doc) {
    const int64_t last = static_cast<int64_t>(books[doc - 1].size()) + 1;
    auto back = Records(276, H(h) + "POSITION=A;ABSREC=" + std::to_string(doc) + ";FLDLIST=*A;RELFLD=" +
                                 std::to_string(last) + ";DIRECTION=P;" + wanted);
    ASSERT_FALSE(back.empty()) << doc;
    EXPECT_EQ(back.back()[6].number, last) << doc;
    for (size_t i = 1; i < back.size(); ++i) EXPECT_EQ(back[i][6].number, back[i - 1][6].number + 1) << doc;
  }

  // A part named by its field, from an offset; a record that does not exist has no parts.
  auto ab = Records(276, H(h) + "POSITION=A;ABSREC=61;FLDLIST=AB,TI;FLDABBREV=AB;STARTOFFSET=4;" + wanted);
  ASSERT_FALSE(ab.empty());
  EXPECT_EQ(ab[0][3].number, 2);  // the field list selects two parts
  EXPECT_EQ(ab[0][6].number, 2);  // TI comes before AB in the record
  EXPECT_EQ(books[60].at("AB").substr(4, ab[0][10].bytes.size()), ab[0][10].bytes);
  EXPECT_TRUE(Records(276, H(h) + "POSITION=A;ABSREC=500;FLDLIST=*A;" + wanted).empty());
  // A record that exists but has none of the fields listed: one record without a part.
  auto partless = Records(276, H(h) + "POSITION=A;ABSREC=7;FLDLIST=IS;" + wanted);
  ASSERT_EQ(partless.size(), 1u);
  EXPECT_EQ(partless[0][0].number, 7);
  EXPECT_EQ(partless[0][3].number, 0);
  EXPECT_EQ(partless[0][10].bytes, "");
  auto nofield = Ask(276, H(h) + "POSITION=A;ABSREC=1;FLDLIST=*A;FLDABBREV=IS;" + wanted);
  ASSERT_EQ(nofield.size(), 1u);
  EXPECT_EQ(nofield[0].Text("EC"), "12");
  EXPECT_EQ(nofield[0].Text("DM"), "FLDABBREV");

  // By result ordinal: records of the last search, several per answer, more flagged.
  const auto found = Search(h, "\"cataloguing\"");
  ASSERT_GT(found.first, 3);
  auto first = Ask(276, H(h) + "POSITION=R;RELREC=1;FLDLIST=TI;MAXDBRECS=3;" + wanted);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(first[0].records.size(), 3u);
  EXPECT_TRUE(first[0].header.flags & kFlagMoreOnServer);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(first[0].records[i][1].number, static_cast<int64_t>(i + 1));
    EXPECT_GT(first[0].records[i][2].number, 0);  // each holds hits
  }
  // The flag tells whether records are left after the answer's last one: one left, none
  // left after a full answer, none left after a short one.
  // The same by record number over the 61 records of BOOKS.
  const struct {
    const char* from;
    int64_t number;
    size_t records;
    bool more;
  } ends[] = {{"R;RELREC", found.first - 3, 3, true}, {"R;RELREC", found.first - 2, 3, false},
              {"R;RELREC", found.first, 1, false},    {"A;ABSREC", 58, 3, true},
              {"A;ABSREC", 59, 3, false}};
  for (const auto& e : ends) {
    const std::string at = std::string(e.from) + "=" + std::to_string(e.number);
    auto answer = Ask(276, H(h) + "POSITION=" + at + ";FLDLIST=TI;MAXDBRECS=3;" + wanted);
    ASSERT_EQ(answer.size(), 1u) << at;
    ASSERT_EQ(answer[0].records.size(), e.records) << at;
    EXPECT_EQ((answer[0].header.flags & kFlagMoreOnServer) != 0, e.more) << at;
  }
  EXPECT_TRUE(Records(276, H(h) + "POSITION=R;RELREC=" + std::to_string(found.first + 1) + ";FLDLIST=TI;" + wanted).empty());
}

TEST_F(BibServer, HitsMarkedInTheTextAndPartsWithHits) {
  const uint32_t h = Open("BOOKS");
  ASSERT_GT(Search(h, "OR(\"cataloguing\",\"metadata\")").first, 0);
  // Record 61 holds both words in its subjects and abstract.
  auto hits = Records(277, H(h) + "ABSREC=61;>HITS");
  ASSERT_EQ(hits.size(), 1u);
  const std::string& bytes = hits[0][0].bytes;
  ASSERT_EQ(bytes.size() % 6, 0u);
  std::set<uint32_t> fields;
  for (size_t i = 0; i < bytes.size(); i += 6) fields.insert(GetBE32(reinterpret_cast<const uint8_t*>(bytes.data() + i)));
  EXPECT_EQ(fields, (std::set<uint32_t>{4, 9}));  // SU and AB
  auto su = Records(277, H(h) + "ABSREC=61;FLDABBREV=SU;>HITS");
  ASSERT_EQ(su.size(), 1u);
  EXPECT_EQ(su[0][0].bytes.size(), 12u);  // Cataloguing; Metadata

  // With hit markup every marked word is one of the two, and each occurrence is marked.
  const std::string wanted = ">FLDABBREV;FHITS;MORE;DATA";
  std::string text;
  int64_t fhits = 0;
  for (int64_t offset = 0, more = 1; more;) {
    auto r = Records(276, H(h) + "POSITION=A;ABSREC=61;FLDLIST=*A;FLDABBREV=AB;MARKUPLEVEL=H;STARTOFFSET=" +
                              std::to_string(offset) + ";MAXFLDS=1;" + wanted);
    ASSERT_EQ(r.size(), 1u);
    fhits = r[0][1].number;
    text += r[0][3].bytes;
    offset += static_cast<int64_t>(r[0][3].bytes.size());
    more = r[0][2].number;
  }
  int marked = 0;
  for (size_t at = text.find("\x1bH"); at != std::string::npos; at = text.find("\x1bH", at + 1)) {
    const size_t end = text.find("\x1bh", at);
    ASSERT_NE(end, std::string::npos);
    const std::string word = text.substr(at + 2, end - at - 2);
    EXPECT_TRUE(word == "cataloguing" || word == "metadata") << word;
    ++marked;
  }
  EXPECT_EQ(marked, fhits);
  EXPECT_EQ(marked, 3);  // "shared cataloguing", "metadata for", "cataloguing rules"

  // The parts holding hits, numbered from 1 in the record.
  auto parts = Records(287, H(h) + "DIRECTION=N;MAXRECS=4196;RELREC=" +
                                std::to_string(Search(h, "IN(\"metadata\",\"SU\")").first) + ";FLDLIST=*A;>RELFLD");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0][0].number, 4);  // QB, TI, AU, SU

  // Marked hits replace the search's for that record.
  auto none = Ask(278, H(h) + "ABSREC=3;FLDABBREV=TI;HITS=00000002" "0102;");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].header.type, kResponseBit | 278);
  auto marked_text = Records(276, H(h) + "FLDLIST=TI;MARKUPLEVEL=H;>DATA");
  ASSERT_EQ(marked_text.size(), 1u);
  EXPECT_EQ(marked_text[0][0].bytes, "The \x1bHfuture\x1bh of public libraries");
  auto bad = Ask(278, H(h) + "ABSREC=3;HITS=0G;");
  EXPECT_EQ(bad[0].Text("EC"), "23");
}

// ---- term lists ------------------------------------------------------------------

TEST_F(BibServer, TermListsAreTheDictionaries) {
  ASSERT_EQ(kuvztest::DumpDictionaries(books_, dir_->path() + "/dump.sfw", dir_->path() + "/dump.slt"), "");
  const auto dump = kuvztest::ReadDictionaryDump(dir_->path() + "/dump.sfw", dir_->path() + "/dump.slt");
  const uint32_t h = Open("BOOKS");

  // The scroll list of all free-text words: every word of the dictionary, in order.
  std::vector<std::string> expected;
  for (const auto& [key, w] : dump)
    if (key.first == 0) expected.push_back(key.second);
  auto list = Records(271, H(h) + "MAP=S;PATTERNS=*;MAXRECS=32767;>TERM;COLLATE");
  std::vector<std::string> got;
  for (const auto& r : list) got.push_back(r[0].bytes);
  EXPECT_EQ(got, expected);
  auto some = Records(271, H(h) + "MAP=S;INDEX=TI;PATTERNS=" + QuoteValue("hand*") + ";MAXRECS=32767;>TERM");
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0][0].bytes, "HANDBOOK");

  // The author index walked forward with term look-ups: terms and counts of field AU (3),
  // free-text and limit occurrences of a term merged (they are the same places).
  std::map<std::string, std::pair<decltype(kuvztest::DumpWord::at), std::set<uint32_t>>> merged;
  for (const auto& [key, w] : dump)
    if (key.first == 3) {
      merged[key.second].first.insert(w.at.begin(), w.at.end());
      merged[key.second].second.insert(w.docs.begin(), w.docs.end());
    }
  std::vector<std::tuple<std::string, int64_t, int64_t>> walked;
  const std::string wanted = ">TERM;FLDABBREV;COLLATE;NHITS;NRECS;KEYEXP";
  auto page = Ask(270, H(h) + "FLDABBREV=AU;POSITION=F;PATTERN=*;" + wanted);
  for (int guard = 0; guard < 100; ++guard) {
    ASSERT_EQ(page.size(), 1u);
    ASSERT_EQ(page[0].header.type, kResponseBit | 270);
    for (const auto& r : page[0].records)
      if (walked.empty() || std::get<0>(walked.back()) < r[0].bytes) walked.emplace_back(r[0].bytes, r[3].number, r[4].number);
    if (!(page[0].header.flags & kFlagMoreOnServer)) break;
    page = Ask(270, H(h) + "FLDABBREV=AU;POSITION=G;TERM=" + QuoteValue(std::get<0>(walked.back())) + ";PATTERN=*;" + wanted);
  }
  ASSERT_EQ(walked.size(), merged.size());
  size_t i = 0;
  for (const auto& [term, m] : merged) {
    EXPECT_EQ(std::get<0>(walked[i]), term);
    EXPECT_EQ(std::get<1>(walked[i]), static_cast<int64_t>(m.first.size())) << term;
    EXPECT_EQ(std::get<2>(walked[i]), static_cast<int64_t>(m.second.size())) << term;
    ++i;
  }

  // Backwards from a term: the entries up to it, the last one the term itself.
  auto back = Records(270, H(h) + "FLDABBREV=AU;POSITION=G;TERM=MOREAU;DIRECTION=P;PATTERN=*;" + wanted);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(back.back()[0].bytes, "MOREAU");
  EXPECT_EQ(back.back()[5].bytes, "IN(\"MOREAU\",\"AU\")");
  auto end = Ask(270, H(h) + "FLDABBREV=AU;POSITION=L;DIRECTION=P;PATTERN=*;" + wanted);
  ASSERT_FALSE(end[0].records.empty());
  EXPECT_EQ(end[0].records.back()[0].bytes, std::get<0>(walked.back()));
  // Numbers sort as numbers and show without their padding.
  auto years = Records(270, H(h) + "FLDABBREV=PY;POSITION=G;TERM=1990;PATTERN=*;" + wanted);
  ASSERT_FALSE(years.empty());
  EXPECT_GE(std::stoi(years[0][0].bytes), 1990);
  EXPECT_EQ(years[0][2].bytes, "00000000" + years[0][0].bytes);
  // A pattern keeps only what matches; a term past the end finds nothing.
  auto pattern = Records(270, H(h) + "FLDABBREV=AU;POSITION=F;PATTERN=" + QuoteValue("M*") + ";" + wanted);
  ASSERT_FALSE(pattern.empty());
  for (const auto& r : pattern) EXPECT_EQ(r[0].bytes[0], 'M');
  EXPECT_TRUE(Records(270, H(h) + "FLDABBREV=AU;POSITION=G;TERM=ZZZZ;PATTERN=*;" + wanted).empty());

  // The records of an entry, by ordinal, as the dictionary hands them to the record reader:
  // the word alone within the index last looked up, or field and word.
  for (const auto& [index, word] : {std::pair{"TI", "HANDBOOK"}, std::pair{"TI,SU", "TI:INDEXING"}}) {
    const std::string term = std::string(word).substr(std::string(word).find(':') + 1);
    auto entry = Records(270, H(h) + "FLDABBREV=" + QuoteValue(index) + ";POSITION=G;TERM=" + term + ";PATTERN=*;" + wanted);
    // The entry of that term (and field, when the word names one).
    const std::string field = term.size() < std::string(word).size() ? std::string(word).substr(0, 2) : "TI";
    const auto it = std::find_if(entry.begin(), entry.end(), [&](const auto& e) { return e[0].bytes == term && e[1].bytes == field; });
    ASSERT_NE(it, entry.end()) << word;
    const int64_t n = (*it)[4].number;
    ASSERT_GT(n, 0);
    auto ask = [&](int64_t k) {
      return H(h) + "POSITION=R;QB$DICTWORD=" + QuoteValue(word) + ";FLDLIST=TI;RELREC=" + std::to_string(k) +
             ";>ABSREC;RHITS;DATA";
    };
    for (int64_t k = 1; k <= n; ++k) {
      auto r = Records(276, ask(k));
      ASSERT_EQ(r.size(), 1u) << word << " " << k;
      EXPECT_NE(Upper(r[0][2].bytes).find(term), std::string::npos) << r[0][2].bytes;
      EXPECT_GT(r[0][1].number, 0);
    }
    EXPECT_TRUE(Records(276, ask(n + 1)).empty()) << word;
  }
}

// A text file cut short (a disk that filled, a copy that stopped): the record that runs past
// its end cannot be read, and it alone is refused; a batch that reaches it carries the whole
// records before it, by number and by result ordinal.
TEST(CutTextFile, TheRecordsBeforeAnUnreadableOneAreStillAnswered) {
  kuvztest::TempDir dir;
  kuvztest::ToolDatabase books;
  ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path(), "BOOKS", &books), "");
  // Cut inside the directory of record 40 (the directory follows the record's text).
  const std::string txi = kuvztest::ReadFile(books.file("txi"));
  ASSERT_GT(txi.size(), 41u * 4);
  const auto* e = reinterpret_cast<const uint8_t*>(txi.data()) + 40 * 4;
  const uint32_t directory40 = uint32_t(e[0]) << 24 | uint32_t(e[1]) << 16 | uint32_t(e[2]) << 8 | e[3];
  std::string txt = kuvztest::ReadFile(books.file("txt"));
  ASSERT_LT(directory40 + 2, txt.size());
  txt.resize(directory40 + 2);
  kuvztest::WriteFile(books.file("txt"), txt);
  kuvztest::KuvserverRun server;
  ASSERT_EQ(server.Start(dir.path(), {{"BOOKS", books.control(), ""}}), "");
  Conversation talk(server.port());
  ASSERT_TRUE(talk.connected());
  const uint32_t h = talk.Open("BOOKS");
  ASSERT_NE(h, 0u);
  const std::string H = "DBHANDLE=" + std::to_string(h) + ";";
  const std::string wanted = ";FLDLIST=TI;MAXDBRECS=8;>ABSREC;RELREC;DATA";
  const std::vector<FixtureRecord> fixture = kuvztest::ReadBibFixture("books.cvr");

  auto batch = talk.Ask(276, H + "POSITION=A;ABSREC=36" + wanted);
  ASSERT_EQ(batch.size(), 1u);
  ASSERT_NE(batch[0].header.type, kTypeError) << batch[0].Text("UM");
  ASSERT_EQ(batch[0].records.size(), 4u);  // records 36 to 39
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(batch[0].records[i][0].number, static_cast<int64_t>(36 + i));
    EXPECT_EQ(batch[0].records[i][2].bytes, fixture[35 + i].at("TI"));
  }
  EXPECT_TRUE(batch[0].header.flags & kFlagMoreOnServer);
  // Asked alone (or first), the cut record is refused with the reason.
  auto alone = talk.Ask(276, H + "POSITION=A;ABSREC=40" + wanted);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].header.type, kTypeError);
  EXPECT_EQ(alone[0].Text("EC"), "26");
  EXPECT_NE(alone[0].Text("DM").find("record 40"), std::string::npos) << alone[0].Text("DM");

  // By ordinal over a search that finds every record: the same.
  std::vector<Decoded> found = talk.Ask(272, H + "SEARCHREQ=" + QuoteValue("ALL") + ";>NRECS;NHITS;BROADENED");
  ASSERT_FALSE(found.empty());
  ASSERT_NE(found.back().header.type, kTypeError) << found.back().Text("UM");
  auto by_ordinal = talk.Ask(276, H + "POSITION=R;RELREC=36" + wanted);
  ASSERT_EQ(by_ordinal.size(), 1u);
  ASSERT_NE(by_ordinal[0].header.type, kTypeError) << by_ordinal[0].Text("UM");
  ASSERT_FALSE(by_ordinal[0].records.empty());
  for (const auto& r : by_ordinal[0].records) EXPECT_LT(r[0].number, 40);
}

// BOOKS' definition with graphics references and hot links: records 1 and 2 hold fields out
// of the definition's order (the analyser takes them with a note), the others one object each
// at the end of their abstract. The graphics index holds LONGNAME, MAP1, PHOTO and ZETA.
class ObjectRecords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kuvztest::TempDir;
    server_ = new kuvztest::KuvserverRun;
    std::string records =
        "$$$DC\n$$$TI\nOrder test one\n$$$AB\nShort abstract\n$$$PY\n1991\n"
        "$$$DC\n$$$PY\n1993\n$$$TI\nOrder test three\n";
    for (const char* object : {"HL 9=the other page", "GR photo.tif=A photo of the riverbridge", "GR longname1.gif",
                               "GR map1.png=", "GR map1.png=xxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                               "GR map1.png=yyyyyyyyyyyyyyyyyyyyyyyyyyyyyy", "LB 5", "HL 5=the label"})
      records += std::string("$$$DC\n$$$TI\nObject\n$$$AB\nwords\n$$$") + object + "\n";
    records += "$$$DC\n$$$TI\nObject\n$$$AB\nan \x1b" "F0 escape\n";  // record 11
    const std::string dbd = "GLINK GR\nGTEXT \"a picture\"\nGINDX Y\nHLINK HL\n" +
                            kuvztest::ReadFile(kuvztest::FixturePath("bib/books.dbd"));
    kuvztest::WriteFile(dir_->path() + "/OBJECTS.cgi",
                        kuvztest::GraphicsIndexFile({"LONGNAME", "MAP1", "PHOTO", "ZETA"}));
    kuvztest::ToolDatabase db;
    error_ = kuvztest::BuildToolDatabase(dir_->path(), "OBJECTS", dbd, records, &db);
    if (error_.empty()) error_ = server_->Start(dir_->path(), {{"OBJECTS", db.control(), ""}});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    talk_ = std::make_unique<Conversation>(server_->port());
    ASSERT_TRUE(talk_->connected());
    handle_ = talk_->Open("OBJECTS");
    ASSERT_NE(handle_, 0u);
  }
  // Each part of record `doc` the field list selects: its short name and text.
  std::vector<std::pair<std::string, std::string>> Parts(uint32_t doc, const std::string& fields,
                                                         const std::string& more = "") {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : talk_->Records(276, "DBHANDLE=" + std::to_string(handle_) + ";POSITION=A;ABSREC=" +
                                                 std::to_string(doc) + ";FLDLIST=" + fields + ";" + more +
                                                 ">FLDABBREV;DATA"))
      out.emplace_back(r[0].bytes, r[1].bytes);
    return out;
  }

  static kuvztest::TempDir* dir_;
  static kuvztest::KuvserverRun* server_;
  static std::string error_;
  std::unique_ptr<Conversation> talk_;
  uint32_t handle_ = 0;
};
kuvztest::TempDir* ObjectRecords::dir_ = nullptr;
kuvztest::KuvserverRun* ObjectRecords::server_ = nullptr;
std::string ObjectRecords::error_;

// Every field a record holds is served, wherever it stands in the record, in definition order.
TEST_F(ObjectRecords, FieldsOutOfTheDefinitionsOrderAreServed) {
  using List = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(Parts(1, "*A"), (List{{"QB", "1"}, {"TI", "Order test one"}, {"PY", "1991"}, {"AB", "Short abstract"}}));
  EXPECT_EQ(Parts(2, "*A"), (List{{"QB", "2"}, {"TI", "Order test three"}, {"PY", "1993"}}));
  EXPECT_EQ(Parts(1, "PY"), (List{{"PY", "1991"}}));
  EXPECT_EQ(Parts(2, "TI"), (List{{"TI", "Order test three"}}));
}

// A graphics object serves its display text and no byte of its head; with graphics references
// asked for (QB$MARKUPLEVEL G), the reference comes first. With hot links asked for (X), a hot
// link leads to its label's place; one to a label never defined, or not asked for, is plain
// text. An ESC byte of the text is no markup: a blank.
TEST_F(ObjectRecords, EmbeddedObjectsServeTheirTextWithoutHeadBytes) {
  const std::string esc = "\x1b", open = esc + "\xf0" + esc + "L", close = esc + "l" + esc + "\xff";
  const std::string unresolved = "wordsthe other page";
  const std::string link = "words" + open + esc + "X9,3,8,1,2" + esc + "P  the label" + close;
  // A graphics reference to picture `entry`: with its display text, or none.
  auto picture = [&](const char* entry, const std::string& text) {
    const std::string reference = "words" + open + esc + "DOBJECTS" + esc + "G" + entry;
    return text.empty() ? reference + close : reference + esc + "P" + esc + "\xff" + text + esc + "\xf0" + close;
  };
  const std::string x(29, 'x'), y(30, 'y');
  const struct {
    uint32_t doc;
    const char* object;
    std::string text, referenced;
  } cases[] = {
      {3, "hot link to a label never defined", unresolved, unresolved},
      {10, "hot link", "wordsthe label", link},
      {4, "graphics with a text", "wordsA photo of the riverbridge", picture("2", "A photo of the riverbridge")},
      {5, "graphics with the default text (11 bytes)", "wordsa picture", picture("0", "a picture")},
      {6, "graphics with an empty text", "words", picture("1", "")},
      {7, "graphics with a text of 29 characters", "words" + x, picture("1", x)},
      {8, "graphics with a text of 30 characters", "words" + y, picture("1", y)},
  };
  using List = std::vector<std::pair<std::string, std::string>>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.object);
    EXPECT_EQ(Parts(c.doc, "AB"), (List{{"AB", c.text}}));
    EXPECT_EQ(Parts(c.doc, "AB", "QB$MARKUPLEVEL=GX;"), (List{{"AB", c.referenced}}));
  }
  // Each kind of reference by its own letter.
  EXPECT_EQ(Parts(10, "AB", "QB$MARKUPLEVEL=G;"), (List{{"AB", "wordsthe label"}}));
  EXPECT_EQ(Parts(4, "AB", "QB$MARKUPLEVEL=X;"), (List{{"AB", "wordsA photo of the riverbridge"}}));
  EXPECT_EQ(Parts(11, "AB"), (List{{"AB", "an  F0 escape"}}));
  EXPECT_EQ(Parts(11, "AB", "MARKUPLEVEL=W;"), (List{{"AB", "\x1bWan  \x1bWF0 \x1bW" "escape"}}));
}

}  // namespace

namespace {

// A word the build indexes is no stopword to a search, and a stopword is in no dictionary:
// the build and the server test a word in the form the index keeps it (packed: no case, no
// accents). Each query word is either searched and found, or a stopword the build left out.
TEST(Stopwords, TheBuildAndTheServerAgree) {
  const struct {
    const char* what;
    const char* stopw;  // the STOPW line, or none for the default list
    const char* records;
    std::vector<std::string> stops, found;  // query words (code page 437)
    std::vector<std::string> dropped;       // words no dictionary holds
  } cases[] = {
      {"a stopword with an accent", "STOPW f\x81r\n", "f\x81r Elise\nF\x9aR ALLE\nThe fur trade\n",
       {"fur", "f\x81r", "F\x9aR"}, {"elise", "alle", "the", "trade"}, {"FUR"}},
      {"an accent in the record", "STOPW ETE\n", "Un \x82t\x82 au lac\n\x90T\x90 ete\n",
       {"ete", "\x82t\x82", "ETE"}, {"lac", "un"}, {"ETE"}},
      {"the default list", "", "th\x82 b\x82 \x83nd tea\n", {"the", "th\x82", "be", "b\x82", "and", "\x83nd"},
       {"tea"}, {"THE", "BE", "AND"}},
      {"a number and its limit term", "STOPW 1998\n", "01998 one\n1998 two\n", {"1998", "01998"}, {"one", "two"},
       {"1998", "01998", "000000001998"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kuvztest::TempDir dir;
    std::string records;
    std::istringstream lines(c.records);
    for (std::string line; std::getline(lines, line);) records += "$$$DC\n$$$TI\n" + line + "\n";
    const std::string dbd = "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT N\n" +
                            std::string(c.stopw) + "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFLAGS LN\nDBDEND\n";
    kuvztest::ToolDatabase db;
    ASSERT_EQ(kuvztest::BuildToolDatabase(dir.path(), "STOPS", dbd, records, &db), "");
    ASSERT_EQ(kuvztest::DumpDictionaries(db, dir.path() + "/dump.sfw", dir.path() + "/dump.slt"), "");
    const kuvztest::DictionaryDump dump =
        kuvztest::ReadDictionaryDump(dir.path() + "/dump.sfw", dir.path() + "/dump.slt");
    kuvztest::KuvserverRun server;
    ASSERT_EQ(server.Start(dir.path(), {{"STOPS", db.control(), ""}}), "");
    Conversation talk(server.port());
    ASSERT_TRUE(talk.connected());
    const uint32_t h = talk.Open("STOPS");
    ASSERT_NE(h, 0u);
    auto hits = [&](const std::string& word) {
      const auto a = talk.Ask(272, "DBHANDLE=" + std::to_string(h) + ";SEARCHREQ=" + QuoteValue("\"" + word + "\"") + ";>NRECS");
      return a.empty() || a.back().header.type == kTypeError || a.back().records.size() != 1
                 ? int64_t{-1}
                 : a.back().records[0][0].number;
    };
    for (const std::string& w : c.stops) EXPECT_EQ(hits(w), 0) << w;
    for (const auto& [key, places] : dump)
      EXPECT_EQ(std::count(c.dropped.begin(), c.dropped.end(), key.second), 0) << key.second;
    for (const std::string& w : c.found) EXPECT_GT(hits(w), 0) << w;
  }
}

// A server of more databases than its first native file slots hold (two files of its own
// each) starts and serves the last of them as the first.
TEST(ManyDatabases, AllAreServed) {
  kuvztest::TempDir dir;
  kuvztest::ToolDatabase tiny;
  ASSERT_EQ(kuvztest::BuildToolDatabase(dir.path() + "/tiny", "TINY",
                                        "RMARK DC\nRECSN RC\nRECPL Records\nFLDSN Fld\nFLDPL Fields\nQBRNO Y\n"
                                        "FIFO Y\nPRINT Y\nFMARK TI\nLNAME \"Title\"\nSNAME TI\nDBDEND\n",
                                        "$$$DC\n$$$TI\nA cataloguing primer\n", &tiny),
            "");
  std::vector<kuvztest::ServedDatabase> databases;
  for (int i = 1; i <= 201; ++i) {
    const std::string copy = dir.path() + "/db" + std::to_string(i);
    std::filesystem::copy(tiny.dir, copy, std::filesystem::copy_options::recursive);
    databases.push_back({"DB" + std::to_string(i), copy + "/TINY.ctl", ""});
  }
  kuvztest::KuvserverRun server;
  ASSERT_EQ(server.Start(dir.path(), databases), "");
  Conversation talk(server.port());
  ASSERT_TRUE(talk.connected());
  for (const char* id : {"DB1", "DB201"}) {
    const uint32_t handle = talk.Open(id);
    ASSERT_NE(handle, 0u) << id;
    const auto found = talk.Records(272, "DBHANDLE=" + std::to_string(handle) + ";SEARCHREQ=" +
                                             QuoteValue("\"cataloguing\"") + ";>NRECS");
    ASSERT_EQ(found.size(), 1u) << id;
    EXPECT_EQ(found[0][0].number, 1) << id;
  }
}

}  // namespace
