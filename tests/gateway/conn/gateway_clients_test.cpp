// The gateway as library catalogues use it, end to end through libyaz (tests/gateway/conn/
// origin.h), yaz-client and yaz-marcdump, against kuvserver serving the sample: brief,
// full and field-list records on Present and piggy-backed Search, every record syntax a
// client may ask for, valid USMARC from the shipped mappings, a database of one's own,
// accented terms in Latin-1 and UTF-8, a KUV server lost between two searches, and a
// handler that stays alive whatever a client sends.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <yaz/odr.h>
#include <yaz/oid_db.h>
#include <yaz/oid_util.h>
#include <yaz/pquery.h>
#include <yaz/proto.h>

#include "tests/gateway/conn/origin.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/marccheck.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

// The text of the ODDMARC records (one language each, so that the language search finds
// every one).
std::string OddRecords() {
  std::string subjects;
  for (int i = 1; i <= 120; ++i) {
    subjects += (i > 1 ? "; \n" : "") + std::string("Subject ") + std::to_string(i);
    for (int w = 0; w < 88; ++w) subjects += " qqqqqqqqq";
  }
  return "$$$DC\n$$$TI\nDelimiters: field\x1emark, subfield\x1fmark and record\x1dmark\n$$$PY\n2001\n$$$LA\nEnglish\n"
         "$$$DC\n$$$TI\n\x8fngstr\x94m units\n$$$PY\n1999\n$$$LA\nEnglish\n"
         "$$$DC\n$$$TI\n\x90l\x82ments de g\x82om\x82trie plane\n$$$PY\n1901\n$$$LA\nFrench\n"
         "$$$DC\n$$$TI\nThe subjects without end\n$$$SU\n" + subjects + "\n$$$PY\n2020\n$$$LA\nEnglish\n";
}

// Titles whose words stand at known distances, and their count by word position: the
// records whose title holds `b` 1 to `n` words after `a` (ordered) or either side of it, in
// one sentence (at most `n` words apart; n 0: in one sentence at all).
const char* const kProxTitles[] = {
    "A history of academic libraries",
    "Libraries and their history",
    "History libraries",
    "History of the public libraries of Europe",
    "Cats sleep all day. Dogs bark at night",
    "Dogs and cats",
    "Cats",
};
int ProxCount(const std::string& a, const std::string& b, bool ordered, int n) {
  int count = 0;
  for (const char* title : kProxTitles) {
    bool found = false;
    std::string text = title;
    for (size_t start = 0; start <= text.size() && !found;) {
      const size_t stop = std::min(text.find('.', start), text.size());
      const std::vector<std::string> words = FixtureTokens(text.substr(start, stop - start));
      for (size_t i = 0; i < words.size(); ++i)
        for (size_t j = 0; j < words.size(); ++j) {
          const long d = static_cast<long>(j) - static_cast<long>(i);
          if (words[i] == a && words[j] == b && (n == 0 ? true : (ordered ? d >= 1 : d != 0) && std::labs(d) <= n))
            found = true;
        }
      start = stop + 1;
    }
    count += found;
  }
  return count;
}

struct SyntaxCase {
  const char* name;
  const char* oid;
  bool listed;      // one of the gateway's syntaxes (else 239 for the whole answer)
  bool structured;  // an ASN.1 type: BER or a surrogate diagnostic
};
const SyntaxCase kSyntaxes[] = {
    {"USMARC", "1.2.840.10003.5.10", true, false},   {"Explain", "1.2.840.10003.5.100", true, true},
    {"SUTRS", "1.2.840.10003.5.101", true, false},   {"OPAC", "1.2.840.10003.5.102", true, true},
    {"Summary", "1.2.840.10003.5.103", true, true},  {"GRS-1", "1.2.840.10003.5.105", true, true},
    {"ES", "1.2.840.10003.5.106", true, true},       {"XML", "1.2.840.10003.5.109.10", false, false},
    {"unknown", "1.2.3.4.5.6", false, false},
};

class GatewayClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* name : {"BOOKS", "ARTICLES"}) {
      ToolDatabase db;
      const std::string why = BuildBibDatabase(dir_->path(), name, &db);
      ASSERT_EQ(why, "") << why;
      std::string extra = std::string("name = ") + name;
      if (std::string(name) == "BOOKS") extra += "\nitem.SHOWDFLT = TI,AU";
      dbs_.push_back({name, db.control(), extra});
    }
    // Accented words, and a database of one's own with no mapping file: both read with
    // the books definition.
    const std::string dbd = ReadFile(FixturePath("bib/books.dbd"));
    ToolDatabase accents, mine;
    std::string why = BuildToolDatabase(*dir_ / "accents", "ACCENTS", dbd, ReadFile(FixturePath("bib/accents.cvr")), &accents);
    ASSERT_EQ(why, "") << why;
    dbs_.push_back({"ACCENTS", accents.control(), "name = Accents"});
    ToolDatabase words;
    why = BuildToolDatabase(*dir_ / "words", "WORDS", dbd, ReadFile(FixturePath("bib/words.cvr")), &words);
    ASSERT_EQ(why, "") << why;
    dbs_.push_back({"WORDS", words.control(), "name = Words"});
    // Words that begin with, or hold, a code page 437 letter, beside words that an index
    // cut at that letter would come to (MUIR after MU-LLER, ZULU after ZU-RICH).
    ToolDatabase scans;
    why = BuildToolDatabase(*dir_ / "scans", "SCANS", dbd,
                            "$$$DC\n$$$TI\nZ\x81rich in winter\n$$$AU\nM\x81ller, K.\n$$$PY\n2001\n$$$LA\nGerman\n"
                            "$$$DC\n$$$TI\nZanzibar and Angola\n$$$AU\nMabbott, E.\n$$$PY\n2002\n$$$LA\nEnglish\n"
                            "$$$DC\n$$$TI\nThe \x8fngstr\x94m unit\n$$$AU\n\x90luard, H.\n$$$PY\n2003\n$$$LA\nFrench\n"
                            "$$$DC\n$$$TI\nZulu songs\n$$$AU\nMuir, J.\n$$$PY\n2004\n$$$LA\nEnglish\n"
                            "$$$DC\n$$$TI\nFish of the Otei river\n$$$AU\nOsei, K.\n$$$PY\n2005\n$$$LA\nEnglish\n"
                            "$$$DC\n$$$TI\nTea with Xiao\n$$$AU\nNguyen, T.\n$$$PY\n2006\n$$$LA\nEnglish\n",
                            &scans);
    ASSERT_EQ(why, "") << why;
    dbs_.push_back({"SCANS", scans.control(), "name = Scans"});
    why = BuildToolDatabase(*dir_ / "mine", "MYDB", dbd,
                            "$$$DC\n$$$TI\nOwn records\n$$$AU\nKovacs, E.\n$$$PY\n2011\n$$$LA\nHungarian\n"
                            "$$$DC\n$$$TI\nMore own records\n$$$PY\n2012\n",
                            &mine);
    ASSERT_EQ(why, "") << why;
    dbs_.push_back({"MYDB", mine.control(), "name = Mine"});
    // Records that test the USMARC form: ISO 2709's delimiters in a title, titles that
    // begin with a code page 437 letter, and one whose subjects take it past 99,999 bytes.
    // A database of one field whose text holds the byte 0xFE between two words.
    ToolDatabase joined;
    why = BuildToolDatabase(*dir_ / "joined", "JOINED",
                            "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT Y\n"
                            "FMARK TI\nLNAME \"Title\"\nSNAME TI\nDBDEND\n",
                            "$$$DC\n$$$TI\nabc\xFE" "def\n", &joined);
    ASSERT_EQ(why, "") << why;
    dbs_.push_back({"JOINED", joined.control(), "name = Joined"});
    // Numbered without accession numbers (QBRNO N): its first defined field is number 1.
    ToolDatabase noqb;
    why = BuildToolDatabase(*dir_ / "noqb", "NOQB",
                            "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT Y\n"
                            "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK AU\nLNAME \"Author\"\nSNAME AU\nDBDEND\n",
                            "$$$DC\n$$$TI\nHarbour lights\n$$$AU\nNilsen, A.\n", &noqb);
    ASSERT_EQ(why, "") << why;
    dbs_.push_back({"NOQB", noqb.control(), "name = No accession numbers"});
    ToolDatabase prox;
    std::string proxRecords;
    for (const char* title : kProxTitles) proxRecords += std::string("$$$DC\n$$$TI\n") + title + "\n";
    why = BuildToolDatabase(*dir_ / "prox", "PROX", dbd, proxRecords, &prox);
    ASSERT_EQ(why, "") << why;
    dbs_.push_back({"PROX", prox.control(), "name = Proximity"});
    ToolDatabase odd;
    why = BuildToolDatabase(*dir_ / "odd", "ODDMARC", dbd, OddRecords(), &odd);
    ASSERT_EQ(why, "") << why;
    dbs_.push_back({"ODDMARC", odd.control(), "name = Odd records\nsetid = BOOKS"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    dbs_.clear();
  }

  bool StartAll() {
    const std::string why = server_.Start(dir_->path(), dbs_);
    EXPECT_EQ(why, "") << why;
    if (!why.empty()) return false;
    gw_.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server_.port());
    gw_.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
    gw_.Start();
    return gw_.listening();
  }

  // An origin after an accepted Init.
  std::unique_ptr<Origin> Connect() {
    auto o = std::make_unique<Origin>(gw_.port());
    Z_InitResponse* init = o->Init("anonymous");
    EXPECT_TRUE(init != nullptr && *init->result) << gw_.Log();
    return o;
  }

  static Odr_oid* Oid(ODR odr, const char* dotted) {
    Odr_oid oid[OID_SIZE];
    return oid_dotstring_to_oid(dotted, oid) == 0 ? odr_oiddup(odr, oid) : nullptr;
  }
  static Z_ElementSetNames* Es(ODR odr, const char* name) {
    auto* es = static_cast<Z_ElementSetNames*>(odr_malloc(odr, sizeof(Z_ElementSetNames)));
    es->which = Z_ElementSetNames_generic;
    es->u.generic = odr_strdup(odr, name);
    return es;
  }

  // A Search whose answer carries the first records (a small set up to 1000 hits).
  static Z_APDU* PiggySearch(Origin& o, const char* db, const char* pqf, const char* syntax, const char* es) {
    ODR odr = o.odr();
    Z_APDU* search = zget_APDU(odr, Z_APDU_searchRequest);
    Z_SearchRequest* sr = search->u.searchRequest;
    sr->resultSetName = odr_strdup(odr, "default");
    *sr->replaceIndicator = 1;
    sr->num_databaseNames = 1;
    sr->databaseNames = static_cast<char**>(odr_malloc(odr, sizeof(char*)));
    sr->databaseNames[0] = odr_strdup(odr, db);
    *sr->smallSetUpperBound = 1000;
    *sr->largeSetLowerBound = 2000;
    *sr->mediumSetPresentNumber = 0;
    if (es != nullptr) sr->smallSetElementSetNames = Es(odr, es);
    sr->preferredRecordSyntax = Oid(odr, syntax);
    sr->query = static_cast<Z_Query*>(odr_malloc(odr, sizeof(Z_Query)));
    sr->query->which = Z_Query_type_1;
    YAZ_PQF_Parser parser = yaz_pqf_create();
    sr->query->u.type_1 = yaz_pqf_parse(parser, odr, pqf);
    yaz_pqf_destroy(parser);
    return o.Send(search) ? o.Receive() : nullptr;
  }
  static Z_APDU* Present(Origin& o, int start, int count, const char* syntax, const char* es) {
    ODR odr = o.odr();
    Z_APDU* present = zget_APDU(odr, Z_APDU_presentRequest);
    Z_PresentRequest* pr = present->u.presentRequest;
    pr->resultSetId = odr_strdup(odr, "default");
    *pr->resultSetStartPoint = start;
    *pr->numberOfRecordsRequested = count;
    pr->preferredRecordSyntax = Oid(odr, syntax);
    if (es != nullptr) {
      auto* comp = static_cast<Z_RecordComposition*>(odr_malloc(odr, sizeof(Z_RecordComposition)));
      comp->which = Z_RecordComp_simple;
      comp->u.simple = Es(odr, es);
      pr->recordComposition = comp;
    }
    return o.Send(present) ? o.Receive() : nullptr;
  }
  static Z_Records* RecordsOf(Z_APDU* a) {
    if (a == nullptr) return nullptr;
    if (a->which == Z_APDU_searchResponse) return a->u.searchResponse->records;
    if (a->which == Z_APDU_presentResponse) return a->u.presentResponse->records;
    return nullptr;
  }
  // The condition of a surrogate or non-surrogate default diagnostic, else 0.
  static int Condition(Z_DiagRec* d) {
    return d != nullptr && d->which == Z_DiagRec_defaultFormat ? static_cast<int>(*d->u.defaultFormat->condition) : 0;
  }
  static std::string Addinfo(Z_DiagRec* d) {
    if (d == nullptr || d->which != Z_DiagRec_defaultFormat) return "";
    const Z_DefaultDiagFormat* f = d->u.defaultFormat;
    const char* t = f->which == Z_DefaultDiagFormat_v2Addinfo ? f->u.v2Addinfo : f->u.v3Addinfo;
    return t != nullptr ? t : "";
  }
  // Checks that each record is valid in its syntax or a surrogate diagnostic; the records.
  static std::vector<std::string> CheckRecords(Z_Records* rs, const SyntaxCase& syntax, int* diagnostics) {
    std::vector<std::string> texts;
    *diagnostics = 0;
    if (rs == nullptr || rs->which != Z_Records_DBOSD) {
      ADD_FAILURE() << syntax.name << ": no response records";
      return texts;
    }
    Odr_oid want[OID_SIZE];
    oid_dotstring_to_oid(syntax.oid, want);
    for (int i = 0; i < rs->u.databaseOrSurDiagnostics->num_records; ++i) {
      Z_NamePlusRecord* npr = rs->u.databaseOrSurDiagnostics->records[i];
      if (npr->which == Z_NamePlusRecord_surrogateDiagnostic) {
        ++*diagnostics;
        const int c = Condition(npr->u.surrogateDiagnostic);
        EXPECT_TRUE(c == 227 || c == 32) << syntax.name << ": surrogate " << c;
        continue;
      }
      if (npr->which != Z_NamePlusRecord_databaseRecord) {
        ADD_FAILURE() << syntax.name << ": neither record nor surrogate";
        continue;
      }
      Z_External* ext = npr->u.databaseRecord;
      EXPECT_EQ(oid_oidcmp(ext->direct_reference, want), 0) << syntax.name;
      if (std::strcmp(syntax.name, "USMARC") == 0) {
        EXPECT_EQ(ext->which, Z_External_octet) << syntax.name;
        if (ext->which != Z_External_octet) continue;
        texts.emplace_back(reinterpret_cast<const char*>(ext->u.octet_aligned->buf), ext->u.octet_aligned->len);
        EXPECT_EQ(MarcFault(texts.back()), "") << texts.back();
      } else if (std::strcmp(syntax.name, "SUTRS") == 0) {
        EXPECT_EQ(ext->which, Z_External_sutrs) << syntax.name;
        if (ext->which != Z_External_sutrs) continue;
        texts.emplace_back(reinterpret_cast<const char*>(ext->u.sutrs->buf), ext->u.sutrs->len);
      } else if (std::strcmp(syntax.name, "GRS-1") == 0) {
        EXPECT_EQ(ext->which, Z_External_grs1) << syntax.name;
        texts.emplace_back("grs-1");
      } else {
        // A structured record that came as itself was decoded by libyaz as that type.
        EXPECT_NE(ext->which, Z_External_octet) << syntax.name;
        texts.emplace_back("structured");
      }
    }
    return texts;
  }

  void ExpectAlive(Origin& o, const std::string& after) {
    // A request answered after the others: the association's handler still serves it.
    Z_APDU* a = o.Search("BOOKS", "@attr 1=4 libraries", "alive");
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << after << "\n" << gw_.Log();
    EXPECT_TRUE(*a->u.searchResponse->searchStatus) << after;
  }

  void TearDown() override {
    const std::string log = gw_.Log();
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
    EXPECT_EQ(log.find("Fatal error"), std::string::npos) << log;
    if (HasFailure() || std::getenv("GW_TRANSCRIPT")) std::cerr << "---- gateway log\n" << log << "\n";
  }

  static TempDir* dir_;
  static std::vector<ServedDatabase> dbs_;
  KuvserverRun server_;
  Gateway gw_;
};
TempDir* GatewayClients::dir_ = nullptr;
std::vector<ServedDatabase> GatewayClients::dbs_;

TEST_F(GatewayClients, BriefFullAndFieldListRecordsOnPresentAndPiggybackedSearch) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const SyntaxCase& sutrs = kSyntaxes[2];
  struct Case {
    const char* es;
    std::vector<const char*> shown, hidden;
  } cases[] = {
      {"B", {"Title: ", "Author: "}, {"Subject: ", "Abstract: "}},  // BOOKS shows TI,AU briefly
      {"F", {"Title: ", "Author: ", "Subject: ", "Publication year: "}, {}},
      {"TI,PY", {"Title: ", "Publication year: "}, {"Author: ", "Subject: "}},
      {"XX", {"Title: ", "Subject: "}, {}},  // no known field: all of them
  };
  for (const Case& c : cases) {
    for (bool piggy : {true, false}) {
      SCOPED_TRACE(std::string(c.es) + (piggy ? " piggy-backed" : " present"));
      Z_APDU* a = piggy ? PiggySearch(*o, "BOOKS", "@attr 1=4 libraries", sutrs.oid, c.es)
                        : (o->Search("BOOKS", "@attr 1=4 libraries"), Present(*o, 1, 3, sutrs.oid, c.es));
      ASSERT_NE(a, nullptr) << gw_.Log();
      int diagnostics = 0;
      const std::vector<std::string> texts = CheckRecords(RecordsOf(a), sutrs, &diagnostics);
      ASSERT_GE(texts.size(), 2u);
      EXPECT_EQ(diagnostics, 0);
      for (const std::string& t : texts) {
        for (const char* s : c.shown) EXPECT_NE(t.find(s), std::string::npos) << s << " in\n" << t;
        for (const char* s : c.hidden) EXPECT_EQ(t.find(s), std::string::npos) << s << " in\n" << t;
      }
    }
  }
  // yaz-client's own way: elements B, show, and a piggy-backed brief search.
  RunResult r = RunProgram({"/usr/bin/yaz-client", "tcp:127.0.0.1:" + std::to_string(gw_.port())},
                           "base BOOKS\nformat sutrs\nfind @attr 1=4 libraries\nelements B\nshow 1\n"
                           "ssub 5\nlslb 100\nmspn 2\nfind @attr 1=4 libraries\nshow 2\nquit\n",
                           60s);
  EXPECT_EQ(r.out.find("Target closed connection"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Sent presentRequest (2+1)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Records: 1"), std::string::npos) << r.out;
}

// The brief form of a database without accession numbers is every defined field, its first
// one too, in SUTRS and in USMARC.
TEST_F(GatewayClients, BriefRecordsWithoutAccessionNumbersKeepTheFirstField) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  for (const SyntaxCase* syntax : {&kSyntaxes[2], &kSyntaxes[0]}) {
    SCOPED_TRACE(syntax->name);
    int diagnostics = 0;
    const std::vector<std::string> texts =
        CheckRecords(RecordsOf(PiggySearch(*o, "NOQB", "@attr 1=4 harbour", syntax->oid, "B")), *syntax, &diagnostics);
    ASSERT_EQ(texts.size(), 1u) << gw_.Log();
    if (syntax == &kSyntaxes[2]) {
      EXPECT_EQ(texts[0], "Title: Harbour lights\nAuthor: Nilsen, A.\n");
    } else {
      EXPECT_NE(MarcField(texts[0], "245").find("Harbour lights"), std::string::npos) << texts[0];
      EXPECT_NE(MarcField(texts[0], "100").find("Nilsen, A."), std::string::npos) << texts[0];
    }
  }
}

TEST_F(GatewayClients, EverySyntaxDecodesAsItselfOrAsADiagnostic) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  for (const SyntaxCase& s : kSyntaxes) {
    for (bool piggy : {false, true}) {
      SCOPED_TRACE(std::string(s.name) + (piggy ? " piggy-backed" : " present"));
      Z_APDU* a = piggy ? PiggySearch(*o, "BOOKS", "@attr 1=4 libraries", s.oid, "F")
                        : (o->Search("BOOKS", "@attr 1=4 libraries"), Present(*o, 1, 3, s.oid, "F"));
      ASSERT_NE(a, nullptr) << "no answer that libyaz decodes\n" << gw_.Log();
      Z_Records* rs = RecordsOf(a);
      if (!s.listed) {
        ASSERT_TRUE(rs != nullptr && rs->which == Z_Records_NSD);
        EXPECT_EQ(*rs->u.nonSurrogateDiagnostic->condition, 239);
        continue;
      }
      int diagnostics = 0;
      const std::vector<std::string> texts = CheckRecords(rs, s, &diagnostics);
      const int want = piggy ? static_cast<int>(*a->u.searchResponse->resultCount) : 3;
      EXPECT_EQ(static_cast<int>(texts.size()) + diagnostics, want);
      // The sample's records are plain text: only GRS-1 of the structured ones is built.
      if (s.structured && std::strcmp(s.name, "GRS-1") != 0) EXPECT_EQ(diagnostics, want);
      else EXPECT_EQ(diagnostics, 0);
    }
  }
  // yaz-client: OPAC and Explain answers decode; the record is a diagnostic 227.
  RunResult r = RunProgram({"/usr/bin/yaz-client", "tcp:127.0.0.1:" + std::to_string(gw_.port())},
                           "base BOOKS\nfind @attr 1=4 libraries\nformat opac\nshow 1\nformat explain\nshow 1\n"
                           "format sutrs\nshow 1\nquit\n",
                           60s);
  EXPECT_EQ(r.out.find("Required data element missing"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Target closed connection"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[227]"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Record type: SUTRS"), std::string::npos) << r.out;
}

TEST_F(GatewayClients, EveryShippedUsmarcRecordIsValidAndYazMarcdumpReadsIt) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  struct Case {
    const char* db;
    const char* fixture;
  } cases[] = {{"BOOKS", "books.cvr"}, {"ARTICLES", "articles.cvr"}, {"MYDB", nullptr}, {"ODDMARC", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db);
    const bool odd = std::strcmp(c.db, "ODDMARC") == 0;
    const size_t expected = c.fixture != nullptr ? ReadBibFixture(c.fixture).size() : odd ? 4 : 2;
    // Every record: each sample record holds one of four languages.
    const char* all = c.fixture != nullptr || odd
                          ? "@or @or @or @attr 1=54 english @attr 1=54 french @attr 1=54 german @attr 1=54 spanish"
                          : "@attr 1=4 records";
    Z_APDU* s = o->Search(c.db, all);
    ASSERT_TRUE(s != nullptr && s->which == Z_APDU_searchResponse);
    EXPECT_EQ(static_cast<size_t>(*s->u.searchResponse->resultCount), expected);
    std::string file;
    int diagnostics = 0;
    size_t got = 0;
    for (size_t start = 1; start <= expected; start += 20) {
      const int n = static_cast<int>(std::min<size_t>(20, expected - start + 1));
      Z_APDU* a = Present(*o, static_cast<int>(start), n, kSyntaxes[0].oid, "F");
      ASSERT_NE(a, nullptr);
      for (const std::string& r : CheckRecords(RecordsOf(a), kSyntaxes[0], &diagnostics)) file += r, ++got;
      EXPECT_EQ(diagnostics, 0);
    }
    EXPECT_EQ(got, expected);
    ASSERT_GT(got, 0u);
    const std::string path = *dir_ / (std::string(c.db) + ".marc");
    WriteFile(path, file);
    RunResult dump = RunProgram({"/usr/bin/yaz-marcdump", path}, "", 30s);
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.err, "");  // no record it had to mend or skip
    size_t records = 0;
    for (size_t at = dump.out.find("\n008 "); at != std::string::npos; at = dump.out.find("\n008 ", at + 1)) ++records;
    EXPECT_EQ(records, got) << dump.out.substr(0, 3000);
    EXPECT_EQ(dump.out.find("Skipping"), std::string::npos) << dump.out.substr(0, 3000);
  }
}

// What the ODDMARC records become in USMARC: delimiters of the text as blanks, the
// non-filing indicator of a title that begins with an accented letter, and the record that
// would pass 99,999 bytes delivered without the subjects that do not fit, logged once.
TEST_F(GatewayClients, UsmarcOfOddRecordsKeepsItsFormAndItsLimits) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const struct {
    const char* title;
    const char* field245;  // indicators and subfields
  } cases[] = {
      {"@attr 1=4 delimiters", "10\x1f" "aDelimiters: field mark, subfield mark and record mark"},
      {"@attr 1=4 units", "10\x1f" "a\x8fngstr\x94m units"},
      {"@attr 1=4 plane", "10\x1f" "a\x90l\x82ments de g\x82om\x82trie plane"},
      {"@attr 1=4 subjects", "14\x1f" "aThe subjects without end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    Z_APDU* s = o->Search("ODDMARC", c.title);
    ASSERT_TRUE(s != nullptr && s->which == Z_APDU_searchResponse);
    ASSERT_EQ(*s->u.searchResponse->resultCount, 1) << gw_.Log();
    Z_APDU* a = Present(*o, 1, 1, kSyntaxes[0].oid, "F");
    ASSERT_NE(a, nullptr);
    int diagnostics = 0;
    const std::vector<std::string> records = CheckRecords(RecordsOf(a), kSyntaxes[0], &diagnostics);
    EXPECT_EQ(diagnostics, 0) << gw_.Log();
    ASSERT_EQ(records.size(), 1u);
    const std::string& r = records[0];
    const size_t base = std::stoul(r.substr(12, 5));
    std::string field245;
    size_t subjects = 0;
    for (size_t at = 24; at + 12 < base; at += 12) {
      const size_t length = std::stoul(r.substr(at + 3, 4)), start = std::stoul(r.substr(at + 7, 5));
      if (r.compare(at, 3, "245") == 0) field245 = r.substr(base + start, length - 1);
      subjects += r.compare(at, 3, "650") == 0;
    }
    EXPECT_EQ(field245, c.field245);
    if (std::strcmp(c.title, "@attr 1=4 subjects") == 0) {
      EXPECT_LE(r.size(), 99999u);
      EXPECT_GT(r.size(), 99000u);
      EXPECT_GT(subjects, 100u);
      EXPECT_LT(subjects, 120u);
    }
  }
  const std::string log = gw_.Log();
  const std::string dropped = "of database ODDMARC: field 650 and the fields after it left out (the record would pass 99,999 bytes)";
  const size_t at = log.find(dropped);
  EXPECT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(dropped, at + 1), std::string::npos) << log;
}

TEST_F(GatewayClients, AccentedTermsFindTheirRecordsInLatin1AndUtf8) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  struct Case {
    const char* pqf;
    int hits;
  } cases[] = {
      {"@attr 1=1003 M\xfcller", 1},          {"@attr 1=1003 M\xc3\xbcller", 1},
      {"@attr 1=4 Soci\xe9t\xe9", 1},         {"@attr 1=4 Soci\xc3\xa9t\xc3\xa9", 1},
      {"@attr 1=4 \xc5ngstr\xf6m", 1},        {"@attr 1=4 \xc3\x85ngstr\xc3\xb6m", 1},
      {"@attr 1=4 fa\xe7" "ade", 1},          {"@attr 1=4 fa\xc3\xa7" "ade", 1},
      {"@attr 1=4 FA\xc7" "ADE", 1},          {"@attr 1=4 \"reading room\"", 1},
      {"@attr 1=4 M\xfcllerx", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pqf);
    Z_APDU* a = o->Search("ACCENTS", c.pqf);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    EXPECT_TRUE(*a->u.searchResponse->searchStatus);
    EXPECT_EQ(*a->u.searchResponse->resultCount, c.hits);
  }
  // Typed in yaz-client as it stands in the record.
  RunResult r = RunProgram({"/usr/bin/yaz-client", "tcp:127.0.0.1:" + std::to_string(gw_.port())},
                           "base ACCENTS\nfind @attr 1=4 Soci\xc3\xa9t\xc3\xa9\nquit\n", 60s);
  EXPECT_NE(r.out.find("Number of hits: 1"), std::string::npos) << r.out;
}

// Every word as it stands in a record, typed in Latin-1 or UTF-8, finds the record: alone,
// in a phrase and truncated. The index holds the words as the build tools cut them
// (BAKERS, ONEILL, STRAE: code page 437's ß is no letter to them).
TEST_F(GatewayClients, WordsSearchedAsWrittenFindTheirRecords) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const char* cases[] = {
      "@attr 1=4 baker's",
      "@attr 1=4 BAKER'S",
      "@attr 1=1003 o'neill",
      "@attr 1=1003 O'Neill,",
      "@attr 1=4 Stra\xdf" "e",
      "@attr 1=4 Stra\xc3\x9f" "e",
      "@attr 1=4 B\xe4" "cker",
      "@attr 1=4 B\xc3\xa4" "cker",
      "@attr 1=1003 M\xfc\xdf" "ig",
      "@attr 1=1003 M\xc3\xbc\xc3\x9f" "ig",
      "@attr 1=4 l'\xe9t\xe9",
      "@attr 1=4 L'\xc3\xa9t\xc3\xa9",
      "@attr 1=4 'n'",
      "@attr 1=4 U.S.A.",
      "@attr 1=1003 d'arcy",
      "@attr 1=1003 N\xc3\xba\xc3\xb1" "ez",
      // Phrases.
      "@attr 1=4 \"the baker's daughter\"",
      "@attr 1=4 \"stra\xdf" "e der b\xe4" "cker\"",
      "@attr 1=4 \"L'\xc3\xa9t\xc3\xa9 \xc3\xa0 Paris\"",
      "@attr 1=4 \"rock 'n' roll in the u.s.a.\"",
      // Truncated.
      "@attr 1=4 baker's*",
      "@attr 1=4 baker'*",
      "@attr 1=4 \"the baker's daught*\"",
      "@attr 1=1003 o'nei*",
      "@attr 1=4 stra\xdf*",
      "@attr 1=4 Stra\xc3\x9f" "e*",
      "@attr 1=4 l'\xe9t*",
      "@attr 1=4 u.s.*",
  };
  for (const char* pqf : cases) {
    SCOPED_TRACE(pqf);
    Z_APDU* a = o->Search("WORDS", pqf);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    EXPECT_TRUE(*a->u.searchResponse->searchStatus);
    EXPECT_EQ(*a->u.searchResponse->resultCount, 1);
  }
  // Typed in yaz-client as they stand in the records.
  RunResult r = RunProgram({"/usr/bin/yaz-client", "tcp:127.0.0.1:" + std::to_string(gw_.port())},
                           "base WORDS\nfind @attr 1=4 Stra\xc3\x9f" "e\nfind @attr 1=4 baker's\nquit\n", 60s);
  size_t found = 0;
  for (size_t at = r.out.find("Number of hits: 1"); at != std::string::npos; at = r.out.find("Number of hits: 1", at + 1))
    ++found;
  EXPECT_EQ(found, 2u) << r.out;
}

// The byte 0xFE ends a word in the index as in a search term: the record whose text is
// abc, 0xFE, def is found by each of its two words and by the two as a phrase, not by one word
// of both.
TEST_F(GatewayClients, AByteThatEndsWordsSeparatesThemInTheIndexAndInTerms) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const struct {
    const char* pqf;
    int hits;
  } cases[] = {
      {"@attr 1=4 abc", 1},
      {"@attr 1=4 DEF", 1},
      {"@attr 1=4 \"abc def\"", 1},
      {"@attr 1=4 abcdef", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pqf);
    Z_APDU* a = o->Search("JOINED", c.pqf);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    EXPECT_TRUE(*a->u.searchResponse->searchStatus);
    EXPECT_EQ(*a->u.searchResponse->resultCount, c.hits);
  }
}

// A Scan starts at the word as the index holds it, typed in Latin-1 or UTF-8: accented
// letters are their base letters there, an apostrophe is left out.
TEST_F(GatewayClients, ScansOfWordsAsWrittenStartAtThemInTheIndex) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const struct {
    const char* database;
    const char* pqf;
    const char* first;  // the first entry begins so
  } cases[] = {
      {"SCANS", "@attr 1=1003 m\xfcller", "MULLER"},     {"SCANS", "@attr 1=1003 M\xc3\xbcller", "MULLER"},
      {"SCANS", "@attr 1=4 z\xfcrich", "ZURICH"},        {"SCANS", "@attr 1=4 Z\xc3\xbcrich", "ZURICH"},
      {"SCANS", "@attr 1=4 \xe5ngstr\xf6m", "ANGSTROM"}, {"SCANS", "@attr 1=4 \xc3\x85ngstr\xc3\xb6m", "ANGSTROM"},
      {"SCANS", "@attr 1=1003 \xe9luard", "ELUARD"},     {"SCANS", "@attr 1=1003 \xc3\x89luard", "ELUARD"},
      {"SCANS", "@attr 1=1003 mabbott", "MABBOTT"},      {"WORDS", "@attr 1=4 baker's", "BAKERS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pqf);
    Z_APDU* a = o->Scan(c.database, c.pqf, 2);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_scanResponse) << gw_.Log();
    const Z_ScanResponse* r = a->u.scanResponse;
    ASSERT_TRUE(r->entries != nullptr && r->entries->num_entries > 0) << *r->scanStatus;
    const Z_Entry* e = r->entries->entries[0];
    ASSERT_TRUE(e->which == Z_Entry_termInfo && e->u.termInfo->term->which == Z_Term_general);
    const Odr_oct* t = e->u.termInfo->term->u.general;
    std::string term(reinterpret_cast<const char*>(t->buf), static_cast<size_t>(t->len));
    for (char& ch : term) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(term.rfind(c.first, 0), 0u) << term;
    ASSERT_NE(r->positionOfTerm, nullptr);
    EXPECT_EQ(*r->positionOfTerm, 1);
  }
}

// A word typed precomposed (NFC), decomposed with combining marks (NFD) or in Latin-1 is
// the same word: each form finds the record and scans from the word as the index holds it.
// A letter of any script that code page 437 lacks is its Latin base letter, and a mark of
// any block joins the letter before it.
TEST_F(GatewayClients, AccentedWordsInNfcNfdAndLatin1FindAndScanAlike) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const struct {
    const char* pqf;
    const char* first;  // the first Scan entry
  } cases[] = {
      {"@attr 1=1003 m\xc3\xbcller", "MULLER"},      {"@attr 1=1003 mu\xcc\x88ller", "MULLER"},
      {"@attr 1=1003 m\xfcller", "MULLER"},          {"@attr 1=4 Z\xc3\xbcrich", "ZURICH"},
      {"@attr 1=4 Zu\xcc\x88rich", "ZURICH"},        {"@attr 1=4 Z\xfcrich", "ZURICH"},
      {"@attr 1=4 \xc3\x85ngstr\xc3\xb6m", "ANGSTROM"}, {"@attr 1=4 A\xcc\x8angstro\xcc\x88m", "ANGSTROM"},
      {"@attr 1=4 \xc5ngstr\xf6m", "ANGSTROM"},
      // s and t with comma below (Romanian), o with dot below, caron and ogonek.
      {"@attr 1=1003 o\xc8\x99" "ei", "OSEI"},        {"@attr 1=1003 os\xcc\xa6" "ei", "OSEI"},
      {"@attr 1=1003 \xe1\xbb\x8dsei", "OSEI"},      {"@attr 1=1003 o\xcc\xa3sei", "OSEI"},
      {"@attr 1=1003 \xc7\x92sei", "OSEI"},          {"@attr 1=1003 o\xcc\x8csei", "OSEI"},
      {"@attr 1=1003 \xc7\xabsei", "OSEI"},          {"@attr 1=1003 o\xcc\xa8sei", "OSEI"},
      {"@attr 1=4 o\xc8\x9b" "ei", "OTEI"},           {"@attr 1=4 ot\xcc\xa6" "ei", "OTEI"},
      // The ligature fi; Vietnamese (two marks on one letter); pinyin.
      {"@attr 1=4 \xef\xac\x81sh", "FISH"},
      {"@attr 1=1003 Nguy\xe1\xbb\x85n", "NGUYEN"}, {"@attr 1=1003 Nguye\xcc\x82\xcc\x83n", "NGUYEN"},
      {"@attr 1=4 xi\xc7\x8eo", "XIAO"},             {"@attr 1=4 xia\xcc\x8co", "XIAO"},
      // Marks of the supplement, symbol and half-mark blocks.
      {"@attr 1=1003 mu\xe1\xb7\x80ller", "MULLER"}, {"@attr 1=1003 mu\xe2\x83\x97ller", "MULLER"},
      {"@attr 1=1003 mu\xef\xb8\xa0ller", "MULLER"}, {"@attr 1=1003 m\xc3\xbc\xe1\xb7\x80ller", "MULLER"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pqf);
    Z_APDU* a = o->Search("SCANS", c.pqf);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    EXPECT_EQ(*a->u.searchResponse->resultCount, 1);
    a = o->Scan("SCANS", c.pqf, 1);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_scanResponse) << gw_.Log();
    const Z_ScanResponse* r = a->u.scanResponse;
    ASSERT_TRUE(r->entries != nullptr && r->entries->num_entries == 1) << *r->scanStatus;
    const Z_Entry* e = r->entries->entries[0];
    ASSERT_TRUE(e->which == Z_Entry_termInfo && e->u.termInfo->term->which == Z_Term_general);
    const Odr_oct* t = e->u.termInfo->term->u.general;
    std::string term(reinterpret_cast<const char*>(t->buf), static_cast<size_t>(t->len));
    for (char& ch : term) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(term.substr(0, term.find_first_of(" -,")), c.first) << term;
  }
}

// Word proximity finds the records an independent count of word positions finds: less than
// or equal d is at most d words apart, less than d at most d - 1; a distance no two words
// can meet is refused with 202, as is a sentence distance other than 0, which is one
// sentence; an ordered sentence proximity is 203. zprobe's within/d is "at most d after".
TEST_F(GatewayClients, ProximityFindsWhatTheWordPositionsGive) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const std::pair<const char*, const char*> pairs[] = {{"history", "libraries"}, {"cats", "dogs"}};
  for (const auto& [a, b] : pairs)
    for (int ordered = 0; ordered <= 1; ++ordered)
      for (int relation = 1; relation <= 2; ++relation)
        for (int distance = 0; distance <= 5; ++distance) {
          const std::string pqf = "@prox 0 " + std::to_string(distance) + " " + std::to_string(ordered) + " " +
                                  std::to_string(relation) + " k 2 " + a + " " + b;
          SCOPED_TRACE(pqf);
          const int n = relation == 2 ? distance : distance - 1;
          Z_APDU* r = o->Search("PROX", pqf.c_str());
          ASSERT_TRUE(r != nullptr && r->which == Z_APDU_searchResponse) << gw_.Log();
          if (n < 1) {
            EXPECT_FALSE(*r->u.searchResponse->searchStatus);
            const Z_Records* rs = r->u.searchResponse->records;
            ASSERT_TRUE(rs != nullptr && rs->which == Z_Records_NSD);
            EXPECT_EQ(*rs->u.nonSurrogateDiagnostic->condition, 202);
          } else {
            EXPECT_TRUE(*r->u.searchResponse->searchStatus);
            EXPECT_EQ(*r->u.searchResponse->resultCount, ProxCount(FixtureTokens(a)[0], FixtureTokens(b)[0], ordered, n));
          }
        }
  const struct {
    const char* pqf;
    int hits;  // -1: refused with `diagnostic`
    int diagnostic;
  } sentences[] = {
      {"@prox 0 0 0 2 k 3 cats sleep", ProxCount("CATS", "SLEEP", false, 0), 0},
      {"@prox 0 0 0 2 k 3 cats dogs", ProxCount("CATS", "DOGS", false, 0), 0},
      {"@prox 0 1 0 1 k 3 cats dogs", ProxCount("CATS", "DOGS", false, 0), 0},
      {"@prox 0 1 0 2 k 3 cats dogs", -1, 202},
      {"@prox 0 0 0 1 k 3 cats dogs", -1, 202},
      {"@prox 0 0 1 2 k 3 cats dogs", -1, 203},
  };
  for (const auto& c : sentences) {
    SCOPED_TRACE(c.pqf);
    Z_APDU* r = o->Search("PROX", c.pqf);
    ASSERT_TRUE(r != nullptr && r->which == Z_APDU_searchResponse) << gw_.Log();
    if (c.hits < 0) {
      const Z_Records* rs = r->u.searchResponse->records;
      ASSERT_TRUE(rs != nullptr && rs->which == Z_Records_NSD);
      EXPECT_EQ(*rs->u.nonSurrogateDiagnostic->condition, c.diagnostic);
    } else {
      EXPECT_EQ(*r->u.searchResponse->resultCount, c.hits);
    }
  }
  EXPECT_EQ(ProxCount("CATS", "DOGS", false, 0), 1);  // not the two sentences of one title
  // zprobe's banner: "cat dog within/5" finds dog within 5 words after cat.
  RunResult z = RunProgram({ProgramPath("zprobe"), "-h127.0.0.1", "-p" + std::to_string(gw_.port())},
                           "f PROX\nhistory libraries within/1\nhistory libraries within/3\nlibraries history near/3\nq\n",
                           60s);
  std::vector<int> found;
  for (size_t at = z.out.find(" records found.\n"); at != std::string::npos; at = z.out.find(" records found.\n", at + 1))
    found.push_back(std::atoi(z.out.c_str() + z.out.find_last_of(' ', at - 1) + 1));
  EXPECT_EQ(found, (std::vector<int>{ProxCount("HISTORY", "LIBRARIES", true, 1), ProxCount("HISTORY", "LIBRARIES", true, 3),
                                     ProxCount("LIBRARIES", "HISTORY", false, 3)}))
      << z.out;
}

// A search over databases of which one lacks a field: that one adds no records for what
// asks for the field, the others answer, and where no database has it the 114 names it.
// NOQB has TI and AU ("Harbour lights" by Nilsen), JOINED only TI ("abc def").
TEST_F(GatewayClients, ADatabaseWithoutAFieldAddsNoRecordsToAGroupSearch) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const struct {
    std::vector<const char*> databases;
    const char* pqf;
    int hits;  // -1: refused with 114 naming AU
  } cases[] = {
      {{"NOQB", "JOINED"}, "@attr 1=1003 nilsen", 1},
      {{"JOINED", "NOQB"}, "@or @attr 1=4 abc @attr 1=1003 nilsen", 2},
      {{"NOQB", "JOINED"}, "@or @attr 1=4 harbour @attr 1=1003 nilsen", 1},
      {{"NOQB", "JOINED"}, "@and @attr 1=4 abc @attr 1=1003 nilsen", 0},
      {{"NOQB", "JOINED"}, "@not @attr 1=4 abc @attr 1=1003 nilsen", 1},
      {{"JOINED"}, "@attr 1=1003 nilsen", -1},
      {{"JOINED"}, "@or @attr 1=4 abc @attr 1=1003 nilsen", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.databases[0]) + " " + c.pqf);
    Z_APDU* a = o->Search(c.databases[0], c.pqf, "default", [&](Z_SearchRequest* sr) {
      sr->num_databaseNames = static_cast<int>(c.databases.size());
      sr->databaseNames = static_cast<char**>(odr_malloc(o->odr(), sizeof(char*) * c.databases.size()));
      for (size_t i = 0; i < c.databases.size(); ++i) sr->databaseNames[i] = odr_strdup(o->odr(), c.databases[i]);
    });
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    const Z_SearchResponse* r = a->u.searchResponse;
    if (c.hits < 0) {
      EXPECT_FALSE(*r->searchStatus);
      ASSERT_TRUE(r->records != nullptr && r->records->which == Z_Records_NSD);
      EXPECT_EQ(*r->records->u.nonSurrogateDiagnostic->condition, 114);
      const Z_DefaultDiagFormat* d = r->records->u.nonSurrogateDiagnostic;
      const char* info = d->which == Z_DefaultDiagFormat_v2Addinfo ? d->u.v2Addinfo : d->u.v3Addinfo;
      EXPECT_NE(std::string(info != nullptr ? info : "").find("field AU"), std::string::npos) << info;
      continue;
    }
    ASSERT_TRUE(*r->searchStatus) << gw_.Log();
    EXPECT_EQ(*r->resultCount, c.hits);
    if (c.hits == 0) continue;
    a = o->Present(1, c.hits);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse) << gw_.Log();
    EXPECT_EQ(*a->u.presentResponse->numberOfRecordsReturned, c.hits) << gw_.Log();
  }
}

TEST_F(GatewayClients, AServerKilledBetweenTwoSearchesIsReportedAsUnavailable) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  Z_APDU* a = o->Search("BOOKS", "@attr 1=4 libraries");
  ASSERT_TRUE(a != nullptr && *a->u.searchResponse->searchStatus);
  server_.child()->Signal(SIGKILL);
  server_.child()->Wait(10s);
  a = o->Search("BOOKS", "@attr 1=4 cataloguing");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
  EXPECT_FALSE(*a->u.searchResponse->searchStatus);
  Z_Records* rs = a->u.searchResponse->records;
  ASSERT_TRUE(rs != nullptr && rs->which == Z_Records_NSD);
  EXPECT_EQ(*rs->u.nonSurrogateDiagnostic->condition, 109);
  const char* info = rs->u.nonSurrogateDiagnostic->which == Z_DefaultDiagFormat_v2Addinfo
                         ? rs->u.nonSurrogateDiagnostic->u.v2Addinfo
                         : rs->u.nonSurrogateDiagnostic->u.v3Addinfo;
  ASSERT_NE(info, nullptr);
  EXPECT_NE(std::string(info).find("BOOKS"), std::string::npos) << info;
  EXPECT_NE(std::string(info).find("lost"), std::string::npos) << info;
  EXPECT_NE(std::string(info).find("[KUVSTAND]"), std::string::npos) << info;  // the server's name and id
  EXPECT_TRUE(gw_.WaitLog("KUV server lost or not answering", 10s)) << gw_.Log();
  EXPECT_NE(gw_.Log().find("[KUVSTAND] (BOOKS)"), std::string::npos) << gw_.Log();
}

TEST_F(GatewayClients, NoRequestEndsTheHandler) {
  ASSERT_TRUE(StartAll());
  auto o = Connect();
  const char* sets[] = {"B", "F", "TI,AU", "", nullptr};
  for (const SyntaxCase& s : kSyntaxes) {
    for (const char* es : sets) {
      const std::string what = std::string(s.name) + "/" + (es != nullptr ? es : "none");
      SCOPED_TRACE(what);
      ASSERT_NE(PiggySearch(*o, "BOOKS", "@attr 1=4 libraries", s.oid, es), nullptr) << gw_.Log();
      ASSERT_NE(Present(*o, 1, 2, s.oid, es), nullptr) << gw_.Log();
      ASSERT_NE(PiggySearch(*o, "*", "@attr 1=4 libraries", s.oid, es), nullptr) << gw_.Log();
      ASSERT_NE(Present(*o, 1, 100, s.oid, es), nullptr) << gw_.Log();
      ASSERT_NE(o->Scan("BOOKS", "@attr 1=4 lib", 5), nullptr) << gw_.Log();
      ASSERT_NE(o->Sort({"default"}, "sorted", "1=4 a"), nullptr) << gw_.Log();
      ASSERT_NE(o->Delete({"sorted"}), nullptr) << gw_.Log();
      ExpectAlive(*o, what);
    }
  }
  EXPECT_EQ(gw_.Handlers().size(), 1u);
}

}  // namespace
}  // namespace kuvztest
