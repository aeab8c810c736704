// The gateway end to end: yaz-client scripts against kuvz3950 in front of kuvserver serving
// the bibliographic sample (BOOKS and ARTICLES, built with the three tools).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <yaz/odr.h>
#include <yaz/oid_db.h>
#include <yaz/pquery.h>
#include <yaz/proto.h>
#include <yaz/sortspec.h>

#include "lib/pack/base40.h"
#include "tests/gateway/conn/origin.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/dictdump.h"
#include "tests/support/tooldb.h"
#include "tests/z3950/codec/deeppdu.h"
#include "z3950/codec/codec.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

using Record = FixtureRecord;

// Turns a text into its set of distinct tokens, as FixtureTokens splits them. A word that occurs
// twice in one field still counts once, so CountWord and the sort tests count records, not
// occurrences.
std::set<std::string> Words(const std::string& text) {
  const std::vector<std::string> tokens = FixtureTokens(text);
  return {tokens.begin(), tokens.end()};
}

// Records whose field holds the words one after the other.
int CountPhrase(const std::vector<Record>& records, const std::string& field, const std::string& phrase) {
  // Counts records, not occurrences: a record whose field holds the phrase twice adds 1. Records
  // without the field are skipped, so they never match.
  int n = 0;
  for (const Record& r : records) {
    auto it = r.find(field);
    if (it == r.end()) continue;
    // Every token is followed by one space and the string starts with one, so " " + phrase + " "
    // matches whole tokens in sequence only. Tokens PUBLIC LIBRARIES give " PUBLIC LIBRARIES ",
    // which holds " PUBLIC LIBRARIES " but not " LIBRARIES PUBLIC " and not " PUBLIC LIBRARY ".
    std::string flat = " ";
    for (const std::string& t : FixtureTokens(it->second)) flat += t + " ";
    if (flat.find(" " + phrase + " ") != std::string::npos) ++n;
  }
  return n;
}

// Records whose field holds the word.
int CountWord(const std::vector<Record>& records, const std::string& field, const std::string& word) {
  // The expected hit count for a single-word search on one field. A record counts once, however
  // often the word appears in it, because Words yields a set.
  int n = 0;
  for (const Record& r : records) {
    auto it = r.find(field);
    if (it != r.end() && Words(it->second).count(word) != 0) ++n;
  }
  return n;
}

// The key the record sorter compares for a field value: leading characters that are not
// letters or digits and a leading article dropped, at most 40 bytes, without case.
std::string SortKey(std::string v) {
  // Erases everything before the first letter or digit. A value with none, such as "--", becomes
  // empty, and later steps then leave it empty.
  auto dropLead = [](std::string* t) {
    size_t i = 0;
    while (i < t->size() && !std::isalnum(static_cast<unsigned char>((*t)[i]))) ++i;
    t->erase(0, i);
  };
  dropLead(&v);
  // Only the first article that matches is removed, and only if something follows it, because the
  // size must be greater than the article's. "The Art" becomes "Art", while a value of exactly
  // "the " is kept. "an " is tried only after "a " has failed, and "An apple" fails "a " at its
  // second byte. After the article, leading punctuation is dropped again.
  for (const char* article : {"a ", "an ", "the "}) {
    const size_t n = std::strlen(article);
    if (v.size() > n && strncasecmp(v.c_str(), article, n) == 0) {
      v.erase(0, n);
      dropLead(&v);
      break;
    }
  }
  // The 40-byte cut comes after the stripping, so the article never uses up key bytes. Uppercasing
  // makes the keys compare as the sorter does, without case.
  v = v.substr(0, 40);
  for (char& c : v) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

// GNU sort's order of the keys: LC_ALL=C sort -f (-r descending), without case.
std::vector<std::string> GnuSorted(const std::vector<std::string>& keys, bool descending) {
  // The keys go to GNU sort one per line, with LC_ALL=C and -f, and -r when descending. Each
  // output line is then put through SortKey again, so the list is in the same form as what
  // ShownKeys reads from a record. If sort fails or times out after 30 seconds, the list comes
  // back short or empty and the comparison with the records fails.
  std::string in;
  for (const std::string& k : keys) in += k + "\n";
  std::vector<std::string> argv{"/usr/bin/env", "LC_ALL=C", "/usr/bin/sort", "-f"};
  if (descending) argv.push_back("-r");
  const RunResult r = RunProgram(argv, in, std::chrono::seconds(30));
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(SortKey(line));
  return out;
}

// The keys of the field shown as "<label>: text" in each SUTRS record of the text.
std::vector<std::string> ShownKeys(const std::string& text, const std::string& label) {
  // Each hit starts at "\n<label>: ", so a label that appears inside a line's text is not taken.
  // The value runs to the next newline. When none follows, find gives npos, the length becomes
  // huge, and substr takes the rest of the text. Searching again from i + 1 moves past the match
  // just used.
  std::vector<std::string> keys;
  const std::string at = "\n" + label + ": ";
  for (size_t i = text.find(at); i != std::string::npos; i = text.find(at, i + 1)) {
    const size_t from = i + at.size();
    keys.push_back(SortKey(text.substr(from, text.find('\n', from) - from)));
  }
  return keys;
}

// The SUTRS texts of a Present response, in order.
std::string SutrsTexts(const Z_APDU* a) {
  // Returns "" for a null answer, a non-Present answer, or records given as one non-surrogate
  // diagnostic. Surrogate diagnostics and non-SUTRS records are skipped silently, so a caller that
  // compares counts with the hits notices them. Each record is prefixed with "\n", so a record
  // whose first line is the label still matches ShownKeys' "\n<label>: ".
  std::string text;
  if (a == nullptr || a->which != Z_APDU_presentResponse || a->u.presentResponse->records == nullptr ||
      a->u.presentResponse->records->which != Z_Records_DBOSD) {
    return text;
  }
  const Z_NamePlusRecordList* list = a->u.presentResponse->records->u.databaseOrSurDiagnostics;
  for (int i = 0; i < list->num_records; ++i) {
    const Z_NamePlusRecord* npr = list->records[i];
    if (npr->which != Z_NamePlusRecord_databaseRecord || npr->u.databaseRecord->which != Z_External_sutrs) continue;
    const Odr_oct* o = npr->u.databaseRecord->u.sutrs;
    text += "\n" + std::string(reinterpret_cast<const char*>(o->buf), static_cast<size_t>(o->len));
  }
  return text;
}

// The databases are built once for the whole suite and shared by every test. Each test gets its
// own kuvserver, gateway and transcript through the non-static members, started by StartServer or
// StartAll.
class GatewaySearch : public ::testing::Test {
 protected:
  // BOOKS and ARTICLES are built once with the tools into one temporary directory. A failed ASSERT
  // here returns only from this function. books_db_ keeps the BOOKS files for the dictionary
  // dumps, and books_ and articles_ hold the fixture records from which expected counts and sort
  // orders are computed.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (const char* name : {"BOOKS", "ARTICLES"}) {
      ToolDatabase db;
      const std::string why = BuildBibDatabase(dir_->path(), name, &db);
      ASSERT_EQ(why, "") << why;
      dbs_.push_back({name, db.control(), std::string("name = ") + name});
      if (std::string(name) == "BOOKS") books_db_ = db;
    }
    books_ = ReadBibFixture("books.cvr");
    articles_ = ReadBibFixture("articles.cvr");
  }
  // Clears the shared state so nothing built for this suite is left for a later run of it.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    dbs_.clear();
  }

  // kuvserver serving the sample (and `more` databases), and the gateway's configuration
  // that names it.
  bool StartServer(const std::string& serverConfig = "", const std::vector<std::string>& serverArgs = {},
                   const std::vector<ServedDatabase>& more = {}) {
    // The suite's databases come first and `more` after them. The alice account is appended to the
    // extra configuration of whichever database ends the list, which is a database from `more`
    // when any is given. login_mode = 1 always comes before the caller's configuration.
    std::vector<ServedDatabase> dbs = dbs_;
    dbs.insert(dbs.end(), more.begin(), more.end());
    dbs.back().extra += "\n[user alice]\npassword = secret\n";
    // When the server does not start, the EXPECT records the reason and false is returned, so the
    // caller's ASSERT_TRUE stops the test.
    const std::string why = server_.Start(dir_->path(), dbs, "login_mode = 1\n" + serverConfig, serverArgs);
    EXPECT_EQ(why, "") << why;
    if (!why.empty()) return false;
    // Only the gateway's configuration is set here. The gateway is not started, so a test can
    // start it in another mode, as the one-process test does with -c and -C.
    gw_.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server_.port());
    gw_.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
    // Setting GW_DEBUG in the environment turns on the gateway's core debug output. TearDown
    // prints it when a test fails.
    if (std::getenv("GW_DEBUG")) gw_.conf()["CORE.DEBUG"] = "1";
    return true;
  }
  // That server and the gateway's main task in front of it.
  bool StartAll(const std::string& serverConfig = "", const std::vector<std::string>& serverArgs = {},
                const std::vector<ServedDatabase>& more = {}) {
    // The gateway is listening only if its main task came up on the configured server. A false
    // result makes the test's ASSERT stop it.
    if (!StartServer(serverConfig, serverArgs, more)) return false;
    gw_.Start();
    return gw_.listening();
  }

  // Runs yaz-client with the script; its standard output.
  std::string Yaz(const std::string& script, const std::vector<std::string>& options = {"-u", "alice/secret"}) {
    // yaz-client logs in as alice unless the options say otherwise, and an empty option list tests
    // logins without authentication. "quit" is appended so the client always ends, and the
    // 60-second limit bounds a hang. The output is also added to the transcript that TearDown
    // prints.
    std::vector<std::string> argv{"/usr/bin/yaz-client"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("tcp:127.0.0.1:" + std::to_string(gw_.port()));
    RunResult r = RunProgram(argv, script + "\nquit\n", 60s);
    transcript_ += r.out;
    return r.out;
  }

  // The hit counts yaz-client printed, in order.
  static std::vector<int> Hits(const std::string& out) {
    // Returns one entry per "Number of hits: N" line, in the order of the script's searches. A
    // refused search that yaz-client prints as 0 hits still takes its place, which keeps the
    // indices aligned with the script.
    std::vector<int> hits;
    static const std::regex re("Number of hits: (\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it) {
      hits.push_back(std::stoi((*it)[1]));
    }
    return hits;
  }

  // The yaz-client transcript and the gateway log are printed on failure, or always when
  // GW_TRANSCRIPT is set. The gateway's debug output is printed only on failure with GW_DEBUG set,
  // and only while the gateway is listening.
  void TearDown() override {
    if (HasFailure() || std::getenv("GW_TRANSCRIPT")) std::cerr << "---- transcript\n" << transcript_ << "\n---- gateway log\n" << gw_.Log() << "\n";
    if (HasFailure() && std::getenv("GW_DEBUG") && gw_.listening()) std::cerr << "---- debug\n" << gw_.main().Stdout() << "\n";
  }

  // These fields are owned by the suite. dir_ is created in SetUpTestSuite and deleted in
  // TearDownTestSuite, and all four stay unchanged between tests.
  static TempDir* dir_;
  static std::vector<ServedDatabase> dbs_;
  static std::vector<Record> books_, articles_;
  static ToolDatabase books_db_;
  KuvserverRun server_;
  Gateway gw_;
  std::string transcript_;
};
TempDir* GatewaySearch::dir_ = nullptr;
std::vector<ServedDatabase> GatewaySearch::dbs_;
std::vector<Record> GatewaySearch::books_, GatewaySearch::articles_;
ToolDatabase GatewaySearch::books_db_;

// A good login gets the database list in the user information. Missing, wrong and too-long
// credentials are refused, and the configured user is logged in only once defaultlogin is switched
// on.
TEST_F(GatewaySearch, InitLogsInAndListsTheDatabasesOrIsRefused) {
  ASSERT_TRUE(StartAll());
  std::string out = Yaz("");
  EXPECT_NE(out.find("Connection accepted"), std::string::npos) << out;
  {
    Origin o(gw_.port());
    Z_InitResponse* r = o.Init("alice/secret");
    // *r->result is the Init response's accept flag. A null response or a refusal stops the test
    // before o.raw() is read.
    ASSERT_TRUE(r != nullptr && *r->result);
    // The user information lists the databases.
    EXPECT_NE(o.raw().find("BOOKS"), std::string::npos);
    EXPECT_NE(o.raw().find("ARTICLES"), std::string::npos);
    EXPECT_FALSE(ODR_MASK_GET(r->options, Z_Options_extendedServices));
  }

  // Without authentication and without defaultlogin: the login is cancelled.
  out = Yaz("", {});
  EXPECT_NE(out.find("Connection rejected"), std::string::npos) << out;
  // Wrong password; too long a user name (refused before any login).
  out = Yaz("", {"-u", "alice/wrong"});
  EXPECT_NE(out.find("Connection rejected"), std::string::npos) << out;
  // The user name has 17 characters, one more than the 16 allowed. The gateway is expected to
  // refuse it itself, with its own reason in the Init response and its log.
  out = Yaz("", {"-u", "abcdefghijklmnopq/secret"});
  EXPECT_NE(out.find("Connection rejected"), std::string::npos) << out;
  {
    Origin o(gw_.port());
    Z_InitResponse* r = o.Init("abcdefghijklmnopq/secret");
    ASSERT_TRUE(r != nullptr);
    EXPECT_FALSE(*r->result);
    EXPECT_NE(o.raw().find("longer than 16 characters"), std::string::npos);
  }
  EXPECT_NE(gw_.Log().find("Init refused: user name or password longer than 16 characters"), std::string::npos);
  // The password "secret" must not appear anywhere in the gateway log, even though the refused
  // logins carried it.
  EXPECT_EQ(gw_.Log().find("secret"), std::string::npos);

  // The configured user, only when the installation enables it.
  gw_.conf()["defaultlogin"] = "1";
  gw_.conf()["KUV.USERNAME"] = "alice";
  gw_.conf()["KUV.PASSWORD"] = "secret";
  gw_.Options();  // rewrites kuvsrvr.cfg; handlers read it when they start
  out = Yaz("", {});
  EXPECT_NE(out.find("Connection accepted"), std::string::npos) << out;
  EXPECT_TRUE(gw_.WaitLog("logging in as the configured user alice"));
}

// The script's searches fill hits in order. 0 and 1 are single words, 2 to 4 are OR, AND and NOT,
// 5 and 6 are any-field and truncated searches, 7 to 9 are refused, 10 is a phrase, 11 is
// proximity, 12 is an AND, 13 is the reversed phrase, and 14 is the reversed unordered proximity.
TEST_F(GatewaySearch, FindWithAttributesOperatorsProximityAndWildcards) {
  ASSERT_TRUE(StartAll());
  const int libraries = CountWord(books_, "TI", "LIBRARIES");
  const int cataloguing = CountWord(books_, "TI", "CATALOGUING");
  ASSERT_GT(libraries, 0);
  ASSERT_GT(cataloguing, 0);
  const std::string out = Yaz(
      "base BOOKS\n"
      "find @attr 1=4 libraries\n"
      "find @attr 1=4 cataloguing\n"
      "find @or @attr 1=4 libraries @attr 1=4 cataloguing\n"
      "find @and @attr 1=4 libraries @attr 1=4 cataloguing\n"
      "find @not @attr 1=4 libraries @attr 1=4 cataloguing\n"
      "find @attr 1=1016 libraries\n"
      "find @attr 1=4 librar*\n"
      "find @attr 2=2 @attr 1=4 libraries\n"
      "find @attr 1=9999 libraries\n"
      "find @attr 5=1 @attr 1=4 libraries\n"
      "find @attr 1=4 @attr 4=1 \"public libraries\"\n"
      "find @prox 0 1 1 2 k 2 @attr 1=4 public @attr 1=4 libraries\n"
      "find @and @attr 1=4 public @attr 1=4 libraries\n"
      "find @attr 1=4 @attr 4=1 \"libraries public\"\n"
      "find @prox 0 1 0 2 k 2 @attr 1=4 libraries @attr 1=4 public\n");
  const std::vector<int> hits = Hits(out);
  // At least seven hit lines are needed before the Boolean checks are read. The full count of 15
  // is asserted only after them, so a later failure still reports the first results.
  ASSERT_GE(hits.size(), 7u) << out;
  EXPECT_EQ(hits[0], libraries);
  EXPECT_EQ(hits[1], cataloguing);
  EXPECT_GE(hits[2], std::max(libraries, cataloguing));
  // The OR and AND counts must satisfy inclusion and exclusion. If 5 records hold LIBRARIES, 3
  // hold CATALOGUING and 1 holds both, then OR gives 7 and AND gives 1, and 7 + 1 = 5 + 3.
  EXPECT_EQ(hits[2] + hits[3], libraries + cataloguing);
  // A NOT B keeps the records of A that are not in A AND B. With 5 LIBRARIES records, 1 of which
  // also holds CATALOGUING, it gives 4.
  EXPECT_EQ(hits[4], libraries - hits[3]);
  EXPECT_GE(hits[5], libraries);
  EXPECT_GE(hits[6], libraries);
  // The phrase is checked against the fixture's token sequence. There must be at least one match,
  // or the phrase and proximity checks would pass trivially at zero.
  const int phrase = CountPhrase(books_, "TI", "PUBLIC LIBRARIES");
  ASSERT_GT(phrase, 0);
  ASSERT_EQ(hits.size(), 15u) << out;
  for (int i = 7; i < 10; ++i) EXPECT_EQ(hits[i], 0) << i;  // refused: no result set
  EXPECT_EQ(hits[10], phrase);
  EXPECT_GE(hits[11], phrase);
  // Proximity within distance 1 is stricter than AND, so it can never find more. Being at least
  // the phrase count means adjacent ordered words are among its hits.
  EXPECT_LE(hits[11], hits[12]);
  EXPECT_EQ(hits[13], CountPhrase(books_, "TI", "LIBRARIES PUBLIC"));  // a sequence keeps its order
  EXPECT_EQ(hits[14], hits[11]);                                         // unordered proximity does not
  // The three refused searches are expected to carry diagnostics 117, 114 and 120, each after
  // yaz-client's heading for database diagnostics.
  for (const char* d : {"117", "114", "120"}) {
    EXPECT_NE(out.find(std::string("Diagnostic message(s) from database:\n    [") + d), std::string::npos) << d << out;
  }
}

TEST_F(GatewaySearch, ShowInSutrsGrs1AndUsmarcFromSeveralDatabases) {
  ASSERT_TRUE(StartAll());
  // "base *" searches every database, so the hit count is the sum of the title counts in both
  // fixtures.
  const int both = CountWord(books_, "TI", "LIBRARIES") + CountWord(articles_, "TI", "LIBRARIES");
  std::string out = Yaz(
      "base *\n"
      "find @attr 1=4 libraries\n"
      "format sutrs\n"
      "show 1\n"
      "format grs-1\n"
      "show 2\n"
      "format 1.2.840.10003.5.109\n"
      "show 1\n");
  const std::vector<int> hits = Hits(out);
  ASSERT_FALSE(hits.empty()) << out;
  EXPECT_EQ(hits[0], both);
  EXPECT_NE(out.find("Record type: SUTRS"), std::string::npos) << out;
  EXPECT_NE(out.find("\nTitle: "), std::string::npos) << out;
  EXPECT_NE(out.find("Record type: GRS-1"), std::string::npos) << out;
  EXPECT_NE(out.find("(3,TI) "), std::string::npos) << out;
  EXPECT_NE(out.find("[239]"), std::string::npos) << out;

  // USMARC from both databases (the last hits lie in ARTICLES), saved and read back.
  const std::string marc = *dir_ / "records.marc";
  // -m makes yaz-client save the USMARC records to the file. Showing 1 to `both` fetches every
  // hit, so the last records come from ARTICLES, as the existing comment says.
  out = Yaz("base BOOKS ARTICLES\nfind @attr 1=4 libraries\nformat usmarc\nshow 1+" + std::to_string(both) + "\n",
            {"-u", "alice/secret", "-m", marc});
  EXPECT_NE(out.find("[ARTICLES]"), std::string::npos) << out;
  RunResult dump = RunProgram({"/usr/bin/yaz-marcdump", marc}, "", 30s);
  EXPECT_EQ(dump.status, 0) << dump.err;
  size_t records = 0;
  // Each record has one 245 title field in yaz-marcdump's listing. Counting "\n245 " therefore
  // counts the records that were read back, which must equal the hits.
  for (size_t at = dump.out.find("\n245 "); at != std::string::npos; at = dump.out.find("\n245 ", at + 1)) ++records;
  EXPECT_EQ(records, static_cast<size_t>(both)) << dump.out;
  EXPECT_EQ(dump.out.find("Skipping"), std::string::npos) << dump.out;
  transcript_ += dump.out.substr(0, 2000);
}

// ssub, lslb and mspn set yaz-client's piggyback thresholds: the small-set upper bound, the
// large-set lower bound and the medium-set present number. With ssub 100 the libraries set counts
// as small, and every record is sent with the Search response.
TEST_F(GatewaySearch, NamedSetsPiggybackAndPresentRange) {
  ASSERT_TRUE(StartAll());
  const int libraries = CountWord(books_, "TI", "LIBRARIES");
  ASSERT_GE(libraries, 2);
  const std::string out = Yaz(
      "base BOOKS\n"
      "ssub 100\n"
      "lslb 1000\n"
      "mspn 2\n"
      "format sutrs\n"
      "find @attr 1=4 libraries\n"
      "find @attr 1=4 cataloguing\n"
      "find @and @set 1 @attr 1=4 public\n"
      "show 1+1+1\n"
      "show 0+1+2\n");
  // The count of hits and the count of piggybacked records must both equal the fixture's libraries
  // count.
  EXPECT_NE(out.find("Number of hits: " + std::to_string(libraries)), std::string::npos) << out;
  EXPECT_NE(out.find("Records: " + std::to_string(libraries)), std::string::npos) << out;  // small set: all piggybacked
  EXPECT_NE(out.find("[13]"), std::string::npos) << out;  // start 0
  // Set 1 again after set 3 was current: re-run on the servers, same first record.
  EXPECT_NE(out.find("Sent presentRequest (1+1).\nRecords: 1\n[BOOKS]"), std::string::npos) << out;

  // Medium set: mspn records; large set: none.
  const std::string medium = Yaz("base BOOKS\nssub 0\nlslb 100\nmspn 2\nfind @attr 1=4 libraries\n"
                                 "lslb 5\nfind @attr 1=4 libraries\n");
  // With ssub 0 and lslb 100 the set is medium, so mspn 2 records come with the answer. Lowering
  // lslb to 5 makes the same search a large set, with no records.
  EXPECT_NE(medium.find("records returned: 2\n"), std::string::npos) << medium;
  EXPECT_NE(medium.find("records returned: 0\n"), std::string::npos) << medium;
}

TEST_F(GatewaySearch, AServerThatDiesMidSearchGivesADiagnostic) {
  // kuvserver is started with a fault option that makes it close mid-answer once. The first search
  // therefore gets diagnostic 109 with the gateway's text, and the second search is expected to
  // get the full count.
  ASSERT_TRUE(StartAll("", {"-f", "type=272 close=mid times=1"}));
  std::string out = Yaz("base BOOKS\nfind @attr 1=4 libraries\n");
  EXPECT_NE(out.find("Connection accepted"), std::string::npos) << out;
  EXPECT_NE(out.find("Diagnostic message(s) from database:\n    [109]"), std::string::npos) << out;
  EXPECT_NE(out.find("KUV server lost or not answering"), std::string::npos) << out;
  // The lost server ends that association in order: its handler leaves, nothing crashed.
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!gw_.Handlers().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gw_.Handlers().empty());
  EXPECT_EQ(gw_.Log().find("Fatal error"), std::string::npos) << gw_.Log();
  // The next association searches again.
  out = Yaz("base BOOKS\nfind @attr 1=4 libraries\n");
  EXPECT_EQ(Hits(out), std::vector<int>{CountWord(books_, "TI", "LIBRARIES")}) << out;
}

TEST_F(GatewaySearch, PresentSendsSegmentsUpToMaxSegmentCount) {
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  // 1,200 is the preferred message size. The gateway must offer level-1 segmentation, or the
  // segment loop below would never see a segment.
  Z_InitResponse* init = o.Init("alice/secret", 1200);
  ASSERT_TRUE(init != nullptr && *init->result);
  EXPECT_TRUE(ODR_MASK_GET(init->options, Z_Options_level_1Segmentation));
  Z_APDU* a = nullptr;

  a = o.Search("BOOKS", "@attr 1=1016 @or libraries cataloguing");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse);
  const int hits = static_cast<int>(*a->u.searchResponse->resultCount);
  ASSERT_GE(hits, 8);

  // 0 leaves maxSegmentCount out of the request, and 1 and 3 set it. Every round asks for 8 SUTRS
  // records from position 1.
  for (int maxSegments : {0, 1, 3}) {
    Z_APDU* present = zget_APDU(o.odr(), Z_APDU_presentRequest);
    Z_PresentRequest* pr = present->u.presentRequest;
    *pr->resultSetStartPoint = 1;
    *pr->numberOfRecordsRequested = 8;
    pr->preferredRecordSyntax = odr_oiddup(o.odr(), yaz_oid_recsyn_sutrs);
    if (maxSegments > 0) pr->maxSegmentCount = odr_intdup(o.odr(), maxSegments);
    ASSERT_TRUE(o.Send(present));
    int segments = 0, inSegments = 0;
    // Segment requests are read until the first other APDU, which must be the Present response.
    // Each segment's record count must match the records it actually carries.
    for (;;) {
      a = o.Receive();
      ASSERT_NE(a, nullptr) << maxSegments;
      if (a->which != Z_APDU_segmentRequest) break;
      ++segments;
      inSegments += static_cast<int>(*a->u.segmentRequest->numberOfRecordsReturned);
      EXPECT_EQ(a->u.segmentRequest->num_segmentRecords, *a->u.segmentRequest->numberOfRecordsReturned);
    }
    ASSERT_EQ(a->which, Z_APDU_presentResponse);
    const Z_PresentResponse* r = a->u.presentResponse;
    ASSERT_EQ(*r->presentStatus, Z_PresentStatus_success);
    ASSERT_EQ(r->records->which, Z_Records_DBOSD);
    const int inResponse = r->records->u.databaseOrSurDiagnostics->num_records;
    // maxSegmentCount counts every message, the Present response included.
    EXPECT_LE(segments, std::max(0, maxSegments - 1)) << maxSegments;
    // The response's count covers the segments' records as well as its own, and
    // nextResultSetPosition follows them. 8 returned from position 1 gives 9.
    EXPECT_EQ(*r->numberOfRecordsReturned, inSegments + inResponse) << maxSegments;
    EXPECT_EQ(*r->nextResultSetPosition, 1 + *r->numberOfRecordsReturned);
    if (maxSegments == 3) {
      EXPECT_EQ(segments, 2);
    }
    if (maxSegments == 0) {
      EXPECT_LT(inResponse, 8);  // what fits 1,200 bytes
    }
  }

  // One record asked for: its room is the exceptional record size; a larger record is a
  // surrogate diagnostic 32, and a start beyond the hits is refused with 13.
  Origin small(gw_.port());
  // The third argument is the exceptional record size of 100 bytes. A Present of one record is
  // then allowed only that room, so a normal record is expected to become surrogate diagnostic 32.
  ASSERT_TRUE(small.Init("alice/secret", 1200, 100) != nullptr);
  a = small.Search("BOOKS", "@attr 1=4 libraries");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse);
  const int found = static_cast<int>(*a->u.searchResponse->resultCount);
  a = small.Present(1, 1);
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
  ASSERT_EQ(a->u.presentResponse->records->which, Z_Records_DBOSD);
  const Z_NamePlusRecord* npr = a->u.presentResponse->records->u.databaseOrSurDiagnostics->records[0];
  ASSERT_EQ(npr->which, Z_NamePlusRecord_surrogateDiagnostic);
  EXPECT_EQ(*npr->u.surrogateDiagnostic->u.defaultFormat->condition, 32);
  // Starting one past the last hit is refused for the whole Present, with failure status and
  // non-surrogate diagnostic 13.
  a = small.Present(found + 1, 1);
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
  EXPECT_EQ(*a->u.presentResponse->presentStatus, Z_PresentStatus_failure);
  ASSERT_EQ(a->u.presentResponse->records->which, Z_Records_NSD);
  EXPECT_EQ(*a->u.presentResponse->records->u.nonSurrogateDiagnostic->condition, 13);
}

TEST_F(GatewaySearch, SortAndSortPlusByTitleAuthorAndDateBothWays) {
  ASSERT_TRUE(StartAll());
  // Two sets: one that the servers answer in one message, and one (9 records) whose last
  // record comes in a later answer and must still move to its place.
  struct Set {
    const char* word;
    std::vector<std::string> titles, authors, years;
  };
  // Each set's keys are computed from the fixture in record order, as the title, author and year
  // SortKeys of each book whose title holds the word.
  std::vector<Set> sets = {{"libraries", {}, {}, {}}, {"cataloguing", {}, {}, {}}};
  for (Set& set : sets) {
    std::string word = set.word;
    // Uppercased because the fixture's tokens are compared in upper case, as Words yields them.
    for (char& ch : word) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    for (const Record& r : books_) {
      if (r.count("TI") == 0 || Words(r.at("TI")).count(word) == 0) continue;
      set.titles.push_back(SortKey(r.at("TI")));
      // A record without an author or year gets an empty key. It still takes a place in the sorted
      // list, where sort puts empty lines first when ascending.
      set.authors.push_back(SortKey(r.count("AU") != 0 ? r.at("AU") : ""));
      set.years.push_back(SortKey(r.count("PY") != 0 ? r.at("PY") : ""));
    }
    ASSERT_GE(set.titles.size(), 3u) << set.word;
  }
  ASSERT_GT(sets[1].titles.size(), 8u);
  struct Case {
    const char* command;
    const char* spec;
    const char* label;
    // A pointer to the Set member that holds this case's keys, so one case table serves every set.
    std::vector<std::string> Set::*keys;
    bool descending;
  };
  // The cases alternate yaz-client's sort and sort+ commands. Each key is named once by a Bib-1
  // use attribute and once by field name, and each field is sorted once ascending and once
  // descending.
  const std::vector<Case> cases = {
      {"sort", "1=4 a", "Title", &Set::titles, false},           {"sort+", "TI d", "Title", &Set::titles, true},
      {"sort", "AU a", "Author", &Set::authors, false},          {"sort+", "1=1003 d", "Author", &Set::authors, true},
      {"sort+", "1=31 a", "Publication year", &Set::years, false}, {"sort", "PY d", "Publication year", &Set::years, true},
  };
  std::string script = "base BOOKS\nformat sutrs\n";
  for (const Set& set : sets) {
    script += std::string("find @attr 1=4 ") + set.word + "\n";
    for (const Case& c : cases) {
      // Each sort is followed by a show of the whole set, so every ordered record appears in the
      // transcript.
      script += std::string(c.command) + " " + c.spec + "\nshow 1+" + std::to_string(set.titles.size()) + "\n";
    }
  }
  const std::string out = Yaz(script);
  // The transcript is cut at each "Sent presentRequest", one block per show, in script order. For
  // the last block next is npos, and substr then takes the rest of the output.
  size_t at = out.find("Sent presentRequest");
  for (const Set& set : sets) {
    for (const Case& c : cases) {
      ASSERT_NE(at, std::string::npos) << set.word << " " << c.spec << out;
      const size_t next = out.find("Sent presentRequest", at + 1);
      const std::vector<std::string> shown = ShownKeys(out.substr(at, next - at), c.label);
      EXPECT_EQ(shown, GnuSorted(set.*(c.keys), c.descending)) << set.word << " " << c.command << " " << c.spec;
      at = next;
    }
  }
  size_t successes = 0;
  for (size_t i = out.find("SortResponse: status=success"); i != std::string::npos;
       i = out.find("SortResponse: status=success", i + 1)) {
    ++successes;
  }
  // Every sort, one per case for each set, must report success. 6 cases over 2 sets gives 12.
  EXPECT_EQ(successes, cases.size() * sets.size()) << out;
}

// A Sort right after a Present that read the key field (the same field list, element set
// TI): each key is read from the field's start, so the record shown last takes its place
// like the others, ascending and descending.
TEST_F(GatewaySearch, SortAfterAPresentOfTheKeyFieldReadsEveryKeyWhole) {
  ASSERT_TRUE(StartAll());
  std::vector<std::string> titles;
  for (const Record& r : books_)
    if (r.count("TI") != 0 && Words(r.at("TI")).count("HISTORY") != 0) titles.push_back(SortKey(r.at("TI")));
  ASSERT_GT(titles.size(), 2u);
  const std::string all = "show 1+" + std::to_string(titles.size()) + "\n";
  const std::string out =
      Yaz("base BOOKS\nformat sutrs\nelements TI\nfind @attr 1=4 history\nshow 1\nsort 1=4 <\n" + all + "sort 1=4 >\n" + all +
          "format sutrs\n");  // yaz-client repeats the last command on the empty line
  // The answers of the three Presents, in order.
  std::vector<std::string> shown;
  // The three blocks are the show 1 of the first record, the show after the ascending sort and the
  // show after the descending sort.
  for (size_t at = out.find("Sent presentRequest"); at != std::string::npos;) {
    const size_t next = out.find("Sent presentRequest", at + 1);
    shown.push_back(out.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(shown.size(), 3u) << out;
  EXPECT_EQ(ShownKeys(shown[1], "Title"), GnuSorted(titles, false));
  EXPECT_EQ(ShownKeys(shown[2], "Title"), GnuSorted(titles, true));
}

// Databases named with the 16 characters a label may have, two of them alike in their
// first 15: each answers to its whole name and serves every record under it, in USMARC
// through its family's mapping.
TEST_F(GatewaySearch, SixteenCharacterLabelsServeTheirRecordsUnderTheWholeName) {
  // The two labels share their first 15 characters and differ in the 16th. They serve the BOOKS
  // and ARTICLES files under the BOOKS and ARTICLES set ids.
  const std::vector<ServedDatabase> more = {{"ABCDEFGHIJKLMNOP", dbs_[0].control, "name = Sixteen\nsetid = BOOKS"},
                                            {"ABCDEFGHIJKLMNOQ", dbs_[1].control, "name = Sixteen too\nsetid = ARTICLES"}};
  ASSERT_TRUE(StartAll("", {}, more));
  const int books = CountWord(books_, "TI", "LIBRARIES"), articles = CountWord(articles_, "TI", "LIBRARIES");
  ASSERT_GT(books, 0);
  ASSERT_GT(articles, 0);
  struct Case {
    const char* bases;
    int hits;
  } cases[] = {{"ABCDEFGHIJKLMNOP", books}, {"ABCDEFGHIJKLMNOQ", articles}, {"ABCDEFGHIJKLMNOP ABCDEFGHIJKLMNOQ", books + articles}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bases);
    const std::string marc = *dir_ / "sixteen.marc";
    // The file is removed first, so the dump reads only what this case's run of yaz-client saved.
    std::remove(marc.c_str());
    const std::string all = "show 1+" + std::to_string(c.hits) + "\n";
    // The records' names are those yaz-client shows in brackets; the last command (repeated
    // on the empty line) changes nothing.
    const std::string out = Yaz(std::string("base ") + c.bases + "\nfind @attr 1=4 libraries\nformat usmarc\n" + all +
                                    "format usmarc\n",
                                {"-u", "alice/secret", "-m", marc});
    const std::vector<int> hits = Hits(out);
    ASSERT_FALSE(hits.empty()) << out;
    EXPECT_EQ(hits[0], c.hits);
    EXPECT_EQ(out.find("Diagnostic"), std::string::npos) << out;
    // A name cut to 15 characters must never appear as a record's database name.
    EXPECT_EQ(out.find("[ABCDEFGHIJKLMNO]"), std::string::npos) << out;
    for (const char* label : {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOQ"})
      EXPECT_EQ(out.find(std::string("[") + label + "]") != std::string::npos, std::strstr(c.bases, label) != nullptr) << label;
    const RunResult dump = RunProgram({"/usr/bin/yaz-marcdump", marc}, "", 30s);
    EXPECT_EQ(dump.status, 0) << dump.err;
    size_t records = 0;
    for (size_t at = dump.out.find("\n245 "); at != std::string::npos; at = dump.out.find("\n245 ", at + 1)) ++records;
    EXPECT_EQ(records, static_cast<size_t>(c.hits)) << dump.out;
  }
}

TEST_F(GatewaySearch, SortOfAStoredSetAppliesWhenRestoredAndReplacesTheTarget) {
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("alice/secret") != nullptr);
  // "lib" and "cat" are named result sets. The second search makes "cat" the current set, so "lib"
  // is stored.
  Z_APDU* a = o.Search("BOOKS", "@attr 1=4 libraries", "lib");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse);
  const int lib = static_cast<int>(*a->u.searchResponse->resultCount);
  a = o.Search("BOOKS", "@attr 1=4 history", "cat");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse);
  const int cat = static_cast<int>(*a->u.searchResponse->resultCount);
  ASSERT_GT(lib, 2);
  ASSERT_GT(cat, 0);
  // The two counts must differ, so that the count at the end tells which set now holds the name
  // "libdown".
  ASSERT_NE(lib, cat);

  // "lib" is not current: the keys wait for its restore.
  a = o.Sort({"lib"}, "libdown", "TI d");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_sortResponse);
  EXPECT_EQ(*a->u.sortResponse->sortStatus, Z_SortResponse_success);
  const std::vector<std::string> down = ShownKeys(SutrsTexts(o.Present(1, lib, "libdown")), "Title");
  ASSERT_EQ(down.size(), static_cast<size_t>(lib));
  // Descending order is checked by sorting the shown keys themselves. Only the order of the keys
  // is compared, since the set is the input set's records.
  EXPECT_EQ(down, GnuSorted(down, true));
  // The input set keeps the servers' order; sorting it in place then orders it.
  const std::vector<std::string> plain = ShownKeys(SutrsTexts(o.Present(1, lib, "lib")), "Title");
  // The unsorted set must be in another order. Otherwise the in-place sort below could pass
  // without ordering anything.
  EXPECT_NE(plain, down);
  a = o.Sort({"lib"}, "lib", "TI a");
  ASSERT_TRUE(a != nullptr && *a->u.sortResponse->sortStatus == Z_SortResponse_success);
  EXPECT_EQ(ShownKeys(SutrsTexts(o.Present(1, lib, "lib")), "Title"), GnuSorted(plain, false));

  // Sorting onto an existing name replaces that set.
  a = o.Sort({"cat"}, "libdown", "PY a");
  ASSERT_TRUE(a != nullptr && *a->u.sortResponse->sortStatus == Z_SortResponse_success);
  a = o.Present(1, lib, "libdown");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
  // "libdown" now holds the "cat" set's records, so a Present of lib records returns only cat of
  // them.
  EXPECT_EQ(*a->u.presentResponse->numberOfRecordsReturned, cat);
  const std::vector<std::string> years = ShownKeys(SutrsTexts(a), "Publication year");
  EXPECT_EQ(years, GnuSorted(years, false));
}

TEST_F(GatewaySearch, SortRefusalsGiveTheirDiagnostics) {
  // A sort limit of 5 records, so the "many" set, asserted to exceed 5, is refused for its size.
  gw_.conf()["sortlimit"] = "5";
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("alice/secret") != nullptr);
  // Searching the first fixture record's ISBN gives a set of exactly one record. That set gets
  // every refusal that depends only on the request.
  const std::string isbn = books_.at(0).at("IB");
  Z_APDU* a = o.Search("BOOKS", ("@attr 1=7 " + isbn).c_str(), "one");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse);
  ASSERT_EQ(*a->u.searchResponse->resultCount, 1);
  a = o.Search("BOOKS", "@attr 1=4 libraries", "many");
  ASSERT_TRUE(a != nullptr && *a->u.searchResponse->resultCount > 5);

  // An empty std::function, passed as the tweak when a case changes nothing in the request.
  const std::function<void(Z_SortRequest*)> none;
  struct Case {
    std::vector<const char*> inputs;
    const char* spec;
    std::function<void(Z_SortRequest*)> tweak;
    int diagnostic;
  };
  // The first four cases vary the input sets: none, two, one that does not exist, and one above
  // the sort limit. The rest change the sort key specification through the tweak, or give a
  // relation, use attribute or field the gateway does not take.
  const std::vector<Case> cases = {
      {{}, "1=4 a", none, 208},
      {{"one", "many"}, "1=4 a", none, 230},
      {{"nosuch"}, "1=4 a", none, 30},
      {{"many"}, "1=4 a", none, 31},
      {{"one"}, "1=4 a", [](Z_SortRequest* r) { r->sortSequence->num_specs = 0; }, 237},
      {{"one"}, "1=4 a", [](Z_SortRequest* r) { *r->sortSequence->specs[0]->sortRelation = 3; }, 214},
      {{"one"}, "1=4 a", [](Z_SortRequest* r) {
         r->sortSequence->specs[0]->which = Z_SortKeySpec_abort;
         r->sortSequence->specs[0]->u.abort = odr_nullval();
       }, 213},
      {{"one"}, "2=3 a", none, 207},
      {{"one"}, "1=9999 a", none, 114},
      {{"one"}, "NOFIELD a", none, 114},
  };
  // Each refusal must be a failure status with exactly one default-format diagnostic of the
  // expected condition.
  for (const Case& c : cases) {
    a = o.Sort(c.inputs, "out", c.spec, c.tweak);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_sortResponse) << c.diagnostic;
    const Z_SortResponse* r = a->u.sortResponse;
    EXPECT_EQ(*r->sortStatus, Z_SortResponse_failure) << c.diagnostic;
    ASSERT_TRUE(r->diagnostics != nullptr && r->num_diagnostics == 1) << c.diagnostic;
    ASSERT_EQ(r->diagnostics[0]->which, Z_DiagRec_defaultFormat);
    EXPECT_EQ(*r->diagnostics[0]->u.defaultFormat->condition, c.diagnostic);
  }
  // None of them made the output set.
  a = o.Present(1, 1, "out");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
  ASSERT_EQ(a->u.presentResponse->records->which, Z_Records_NSD);
  EXPECT_EQ(*a->u.presentResponse->records->u.nonSurrogateDiagnostic->condition, 30);
  // A valid sort into the same name then succeeds, so the refusals left the association able to
  // sort.
  a = o.Sort({"one"}, "out", "TI a");
  ASSERT_TRUE(a != nullptr && *a->u.sortResponse->sortStatus == Z_SortResponse_success);
}

// Title words joined by `op`: nested to the left ((w1 op w2) op w3) ... or to the right.
std::string TitleChain(const char* op, const std::vector<std::string>& words, bool left) {
  // Needs at least one word. Left nesting writes all n - 1 operators first and then every operand,
  // so "a b c" gives "op op a b c", that is ((a op b) op c). Right nesting puts each operator
  // before its operand and ends on the last word, giving "op a op b c", that is a op (b op c).
  std::string pqf;
  for (size_t i = 0; i < words.size(); ++i) {
    if (left && i + 1 < words.size()) pqf += std::string(op) + " ";
    if (!left && i + 1 < words.size()) pqf += std::string(op) + " @attr 1=4 " + words[i] + " ";
  }
  if (!left) return pqf + "@attr 1=4 " + words.back();
  for (const std::string& w : words) pqf += "@attr 1=4 " + w + " ";
  return pqf;
}

// The condition and addinfo of a default diagnostic, or -1 and "".
std::pair<int, std::string> Condition(const Z_DefaultDiagFormat* d) {
  // The addinfo is read from the v2 or v3 member that `which` names. A null addinfo becomes "", so
  // callers can search it with find.
  if (d == nullptr) return {-1, ""};
  const char* info = d->which == Z_DefaultDiagFormat_v2Addinfo ? d->u.v2Addinfo : d->u.v3Addinfo;
  return {static_cast<int>(*d->condition), info != nullptr ? info : ""};
}

// Lists of 1,000 ORed title words (as library systems send ISBNs) are answered in both
// nestings, as are 1,000 nested ANDs and NOTs; a Search, Scan or Sort nested too deeply to
// be read gets its failure with a diagnostic at once, logged, and the association goes on.
TEST_F(GatewaySearch, ThousandsOfNestedOperatorsAreAnsweredAndTooManyRefused) {
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  ASSERT_NE(o.Init("alice/secret"), nullptr) << gw_.Log();
  const int libraries = CountWord(books_, "TI", "LIBRARIES");
  Z_APDU* a = o.Search("BOOKS", "@or @attr 1=4 libraries @attr 1=4 cataloguing");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse);
  const int both = static_cast<int>(*a->u.searchResponse->resultCount);
  // The OR of the two words must find more than LIBRARIES alone, so the 1,000-word OR below proves
  // that the last word was searched too.
  ASSERT_GT(both, libraries);

  // 1,000 title words: libraries, 998 filler words and cataloguing. The OR chains are expected to
  // find exactly the libraries-or-cataloguing count, so the filler words add no record.
  std::vector<std::string> words{"libraries"};
  for (int i = 1; i <= 998; ++i) words.push_back("zqx" + std::to_string(i));
  words.push_back("cataloguing");
  // ANDing the same word 1,000 times must give exactly the single word's count.
  std::vector<std::string> same(1000, "libraries");
  const struct {
    std::string pqf;
    int hits;
  } found[] = {
      {TitleChain("@or", words, true), both},     {TitleChain("@or", words, false), both},
      {TitleChain("@and", same, true), libraries}, {TitleChain("@and", same, false), libraries},
      {TitleChain("@not", std::vector<std::string>(words.begin(), words.end() - 1), true), libraries},
      // NOTs nested to the right stay as deep as they came, and the server takes them.
      {TitleChain("@not", std::vector<std::string>(words.begin(), words.end() - 1), false), libraries},
  };
  for (const auto& c : found) {
    SCOPED_TRACE(c.pqf.substr(0, 40));
    a = o.Search("BOOKS", c.pqf.c_str());
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    EXPECT_TRUE(*a->u.searchResponse->searchStatus);
    EXPECT_EQ(*a->u.searchResponse->resultCount, c.hits);
  }

  // Too many operators: nested (the PDU is refused as it is read) or not (the translation
  // counts them). Diagnostic 6 either way.
  const std::string balanced = [&] {
    // Each pass ORs the query with itself, doubling its operands. After 11 passes there are 2,048
    // operands under 2,047 operators.
    std::string q = "@attr 1=4 libraries";
    for (int i = 0; i < 11; ++i) q = "@or " + q + " " + q;  // 2,047 operators, 11 deep
    return q;
  }();
  for (const std::string& pqf : {std::string(), balanced}) {
    if (pqf.empty()) {  // nested too deeply for libyaz to encode
      // A PDU built past cQUERY_MAX_OPERATORS levels and sent as bytes. It has to be refused while
      // it is being read, which the log line checked below confirms.
      ASSERT_TRUE(o.SendBytes(DeepSearch(cQUERY_MAX_OPERATORS + 100, "BOOKS", 1)));
      a = o.Receive(20s);
    } else {
      a = o.Search("BOOKS", pqf.c_str());
    }
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    const Z_SearchResponse* r = a->u.searchResponse;
    EXPECT_FALSE(*r->searchStatus);
    ASSERT_TRUE(r->records != nullptr && r->records->which == Z_Records_NSD);
    const auto [condition, info] = Condition(r->records->u.nonSurrogateDiagnostic);
    EXPECT_EQ(condition, 6);
    EXPECT_NE(info.find("too complex"), std::string::npos) << info;
  }
  // Both refusals are logged: the read-time one as "too complex to read" and the translation one
  // with the operator count over 2,000.
  EXPECT_NE(gw_.Log().find("Search request of "), std::string::npos) << gw_.Log();
  EXPECT_NE(gw_.Log().find("too complex to read, answered with a diagnostic: values nested too deeply"),
            std::string::npos) << gw_.Log();
  EXPECT_NE(gw_.Log().find("Search refused with diagnostic 6: query too complex: more than 2000 operators"),
            std::string::npos) << gw_.Log();

  // A Scan and a Sort whose strings nest 5,000 segments deep: their failures, with their
  // referenceId.
  const std::string scan = std::string("\xBF\x23\x80\x82\x02" "s1\xA3\x80\x9F\x69\x05" "BOOKS", 17) +
                           std::string(2, '\0') + std::string("\xBF\x66\x80\xBF\x2C\x00\xBF\x2D\x80", 9) +
                           DeepOctets(5000) + std::string(4, '\0') + std::string("\x86\x01\x05", 3) +
                           std::string(2, '\0');
  // The hand-built Scan carries DeepOctets(5000) inside its term. It must get a failed
  // ScanResponse with its referenceId "s1" and one diagnostic, 228.
  ASSERT_TRUE(o.SendBytes(scan));
  a = o.Receive(20s);
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_scanResponse) << gw_.Log();
  EXPECT_EQ(*a->u.scanResponse->scanStatus, Z_Scan_failure);
  ASSERT_NE(a->u.scanResponse->referenceId, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a->u.scanResponse->referenceId->buf),
                        static_cast<size_t>(a->u.scanResponse->referenceId->len)), "s1");
  const Z_ListEntries* entries = a->u.scanResponse->entries;
  ASSERT_TRUE(entries != nullptr && entries->num_nonsurrogateDiagnostics == 1);
  EXPECT_EQ(Condition(entries->nonsurrogateDiagnostics[0]->u.defaultFormat).first, 228);

  const std::string sort = std::string("\xBF\x2B\x80\x82\x02" "s2\xA3\x80\x1B\x07" "default", 18) +
                           std::string("\0\0\xA4\x80", 4) + DeepOctets(5000) + std::string(4, '\0');
  // The hand-built Sort nests DeepOctets(5000) as well. It must get a failed SortResponse with one
  // diagnostic, 237.
  ASSERT_TRUE(o.SendBytes(sort));
  a = o.Receive(20s);
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_sortResponse) << gw_.Log();
  EXPECT_EQ(*a->u.sortResponse->sortStatus, Z_SortResponse_failure);
  ASSERT_TRUE(a->u.sortResponse->diagnostics != nullptr && a->u.sortResponse->num_diagnostics == 1);
  EXPECT_EQ(Condition(a->u.sortResponse->diagnostics[0]->u.defaultFormat).first, 237);
  for (const char* kind : {"Scan request of ", "Sort request of "}) EXPECT_NE(gw_.Log().find(kind), std::string::npos) << kind;

  // After every refusal the same association still searches, with the normal count.
  a = o.Search("BOOKS", "@attr 1=4 libraries");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
  EXPECT_EQ(*a->u.searchResponse->resultCount, libraries);
}

// A Search of every query type is answered, with its referenceId: types 1 and 101 search
// (108 when their RPN does not decode), the others get diagnostic 107, among them type-104 (CQL, as yaz-client's "querytype cql"
// sends it, or any other external) and a type that no one knows; the association goes on.
TEST_F(GatewaySearch, EveryQueryTypeIsAnsweredAndTheAssociationGoesOn) {
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  ASSERT_NE(o.Init("alice/secret"), nullptr) << gw_.Log();
  const int libraries = CountWord(books_, "TI", "LIBRARIES");
  ODR odr = o.odr();
  // Sets the query's choice and writes the octets through the union's type_2 member, whatever
  // `which` names.
  auto octets = [odr](int which) {
    return [odr, which](Z_SearchRequest* sr) {
      sr->query->which = which;
      sr->query->u.type_2 = odr_create_Odr_oct(odr, "libraries", 9);
    };
  };
  // Builds a type-104 external query, zeroed so that unset members stay null. CQL sends its text
  // under the CQL choice, and any other kind sends octets under the octet choice. Both carry the
  // given direct reference.
  auto external = [odr](const Odr_oid* oid, bool cql) {
    return [odr, oid, cql](Z_SearchRequest* sr) {
      auto* ext = static_cast<Z_External*>(odr_malloc(odr, sizeof(Z_External)));
      std::memset(ext, 0, sizeof *ext);
      ext->direct_reference = odr_oiddup(odr, oid);
      if (cql) {
        ext->which = Z_External_CQL;
        ext->u.cql = odr_strdup(odr, "title=libraries");
      } else {
        ext->which = Z_External_octet;
        ext->u.octet_aligned = odr_create_Odr_oct(odr, "libraries", 9);
      }
      sr->query->which = Z_Query_type_104;
      sr->query->u.type_104 = ext;
    };
  };
  // An object identifier, ended by -1 as yaz's Odr_oid arrays are, that is not expected to name
  // any known query syntax.
  const Odr_oid unknown[] = {1, 2, 3, 4, 5, -1};
  const struct {
    const char* name;
    std::function<void(Z_SearchRequest*)> tweak;
    int diagnostic;  // 0: found
  } cases[] = {
      {"type-2", octets(Z_Query_type_2), 107},
      {"type-100", octets(Z_Query_type_100), 107},
      {"type-101", [](Z_SearchRequest* sr) { sr->query->which = Z_Query_type_101; }, 0},
      {"type-102", octets(Z_Query_type_102), 107},
      {"type-104 CQL", external(yaz_oid_userinfo_cql, true), 107},
      {"type-104 unknown", external(unknown, false), 107},
  };
  // Every answer must echo the referenceId it was sent with. A found case must have a true status
  // and the libraries count, and a refused one a false status with one non-surrogate diagnostic of
  // the expected condition.
  auto check = [&](Z_APDU* a, const std::string& ref, int diagnostic) {
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    const Z_SearchResponse* r = a->u.searchResponse;
    ASSERT_NE(r->referenceId, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r->referenceId->buf), static_cast<size_t>(r->referenceId->len)), ref);
    if (diagnostic == 0) {
      EXPECT_TRUE(*r->searchStatus);
      EXPECT_EQ(*r->resultCount, libraries);
      return;
    }
    EXPECT_FALSE(*r->searchStatus);
    ASSERT_TRUE(r->records != nullptr && r->records->which == Z_Records_NSD);
    EXPECT_EQ(Condition(r->records->u.nonSurrogateDiagnostic).first, diagnostic);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The referenceId is set to the case name before the tweak runs, so every tweak's answer can
    // be matched to its case.
    check(o.Search("BOOKS", "@attr 1=4 libraries", "default", [&](Z_SearchRequest* sr) {
      sr->referenceId = odr_create_Odr_oct(odr, c.name, std::strlen(c.name));
      c.tweak(sr);
    }), c.name, c.diagnostic);
  }
  // Type-0 (its content is the target's own) and a type no one knows ([106]), as bytes;
  // a type-1 or type-101 query whose RPN does not decode is malformed (108), the decoder's
  // reason in the additional information.
  const std::string bib1 = BerElement("\x06", "\x2A\x86\x48\xCE\x13\x03\x01");
  // An operand whose term says 9 octets and holds 3.
  const std::string cutTerm =
      BerElement("\xA0", BerElement("\xBF\x66", std::string("\xBF\x2C\x00", 3) + "\x9F\x2D\x09lib"));
  const struct {
    const char* name;
    std::string query;
    int diagnostic;
    const char* info;  // in the additional information
  } raw[] = {
      {"type-0", BerElement("\xA0", BerElement("\x04", "libraries")), 107, ""},
      {"type-106", BerElement("\xBF\x6A", BerElement("\x04", "libraries")), 107, ""},
      {"type-1 of an unknown structure", BerElement("\xA1", bib1 + std::string("\xA7\x00", 2)), 108, "missing rpn"},
      {"type-1 term cut", BerElement("\xA1", bib1 + cutTerm), 108, "length runs past the enclosing value"},
      {"type-101 term cut", BerElement("\xBF\x65", bib1 + cutTerm), 108, "length runs past the enclosing value"},
  };
  // Each raw query goes out in a SearchPdu whose referenceId is the case name. An empty expected
  // info is found in any addinfo, because find("") returns 0, so only the 108 cases check the
  // decoder's reason.
  for (const auto& c : raw) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(o.SendBytes(SearchPdu(c.query, "BOOKS", c.name)));
    Z_APDU* a = o.Receive(20s);
    check(a, c.name, c.diagnostic);
    ASSERT_TRUE(a != nullptr && a->u.searchResponse->records != nullptr);
    const std::string info = Condition(a->u.searchResponse->records->u.nonSurrogateDiagnostic).second;
    EXPECT_NE(info.find(c.info), std::string::npos) << info;
  }
  // A last normal search on the same association must still find the libraries records.
  check(o.Search("BOOKS", "@attr 1=4 libraries", "default",
                 [&](Z_SearchRequest* sr) { sr->referenceId = odr_create_Odr_oct(odr, "last", 4); }),
        "last", 0);

  // yaz-client's CQL search is answered, and its prefix search after it.
  const std::string out = Yaz("base BOOKS\nquerytype cql\nfind title=libraries\nquerytype prefix\nfind @attr 1=4 libraries\n");
  // yaz-client prints 0 hits for the refused CQL search, so the hit list is 0 and then the prefix
  // search's count.
  EXPECT_NE(out.find("Diagnostic message(s) from database:\n    [107]"), std::string::npos) << out;
  EXPECT_EQ(Hits(out), (std::vector<int>{0, libraries})) << out;
}

// A request that does not decode is answered as a failure of its kind with its
// referenceId, and logged; any other PDU that does not decode is dropped and logged; the
// association goes on.
TEST_F(GatewaySearch, RequestsThatDoNotDecodeAreAnsweredOrLoggedAndTheAssociationGoesOn) {
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  ASSERT_NE(o.Init("alice/secret"), nullptr) << gw_.Log();
  // The request bounds used by the Search case, with the existing note on its first value.
  const std::string bounds = std::string("\x8D\x00", 2) + kSearchBounds.substr(3);  // an INTEGER of no octets
  const struct {
    const char* ref;
    std::string pdu;
    int kind;       // answer's APDU kind
    int condition;  // its diagnostic (DeleteResultSet: its status)
  } cases[] = {
      {"search", SearchPdu(BerElement("\xA1", "x"), "BOOKS", "search", bounds), Z_APDU_searchResponse, 3},
      {"present", BerElement("\xB8", BerElement("\x82", "present") + BerElement("\x9F\x1F", "default") +
                                         "\x9E\x01\x01\x9D\x01\x01" + BerElement("\x9F\x68", "\x80")),  // OID cut off
       Z_APDU_presentResponse, 100},
      {"delete", BerElement("\xBA", BerElement("\x82", "delete") + std::string("\x9F\x20\x00", 3)),
       Z_APDU_deleteResultSetResponse, Z_DeleteStatus_systemProblemAtTarget},
      {"scan", BerElement("\xBF\x23", BerElement("\x82", "scan") + BerElement("\xA3", BerElement("\x9F\x69", "BOOKS")) +
                                          std::string("\x86\x01\x05", 3)),  // no term
       Z_APDU_scanResponse, 228},
      {"sort", BerElement("\xBF\x2B", BerElement("\x82", "sort") + BerElement("\xA3", BerElement("\x1B", "default")) +
                                          BerElement("\x84", "out") + BerElement("\xA5", BerElement("\x04", "x"))),
       Z_APDU_sortResponse, 237},
  };
  // Each case sends raw bytes and expects a failure answer of the request's own kind. The switch
  // takes the referenceId and the condition from wherever that kind keeps them. For
  // DeleteResultSet the condition is the operation status.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    ASSERT_TRUE(o.SendBytes(c.pdu));
    Z_APDU* a = o.Receive(20s);
    ASSERT_TRUE(a != nullptr && a->which == c.kind) << gw_.Log();
    Odr_oct* ref = nullptr;
    int condition = -1;
    switch (a->which) {
      case Z_APDU_searchResponse:
        ref = a->u.searchResponse->referenceId;
        EXPECT_FALSE(*a->u.searchResponse->searchStatus);
        ASSERT_TRUE(a->u.searchResponse->records != nullptr && a->u.searchResponse->records->which == Z_Records_NSD);
        condition = Condition(a->u.searchResponse->records->u.nonSurrogateDiagnostic).first;
        break;
      case Z_APDU_presentResponse:
        ref = a->u.presentResponse->referenceId;
        EXPECT_EQ(*a->u.presentResponse->presentStatus, Z_PresentStatus_failure);
        ASSERT_TRUE(a->u.presentResponse->records != nullptr && a->u.presentResponse->records->which == Z_Records_NSD);
        condition = Condition(a->u.presentResponse->records->u.nonSurrogateDiagnostic).first;
        break;
      case Z_APDU_deleteResultSetResponse:
        ref = a->u.deleteResultSetResponse->referenceId;
        condition = static_cast<int>(*a->u.deleteResultSetResponse->deleteOperationStatus);
        break;
      case Z_APDU_scanResponse: {
        ref = a->u.scanResponse->referenceId;
        EXPECT_EQ(*a->u.scanResponse->scanStatus, Z_Scan_failure);
        const Z_ListEntries* e = a->u.scanResponse->entries;
        ASSERT_TRUE(e != nullptr && e->num_nonsurrogateDiagnostics == 1);
        condition = Condition(e->nonsurrogateDiagnostics[0]->u.defaultFormat).first;
        break;
      }
      case Z_APDU_sortResponse:
        ref = a->u.sortResponse->referenceId;
        EXPECT_EQ(*a->u.sortResponse->sortStatus, Z_SortResponse_failure);
        ASSERT_TRUE(a->u.sortResponse->diagnostics != nullptr && a->u.sortResponse->num_diagnostics == 1);
        condition = Condition(a->u.sortResponse->diagnostics[0]->u.defaultFormat).first;
        break;
    }
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ref->buf), static_cast<size_t>(ref->len)), c.ref);
    EXPECT_EQ(condition, c.condition);
  }
  // A PDU of no kind the table knows, and a Close that does not decode: no answer, a line
  // in the log each.
  ASSERT_TRUE(o.SendBytes(std::string("\xBF\x63\x00", 3)));
  ASSERT_TRUE(o.SendBytes(BerElement("\xBF\x30", BerElement("\x9F\x5F", ""))));
  // After the two PDUs that get no answer, a normal search must be the next APDU received, with
  // the usual count. No stray answer may come before it.
  Z_APDU* a = o.Search("BOOKS", "@attr 1=4 libraries");
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
  EXPECT_EQ(*a->u.searchResponse->resultCount, CountWord(books_, "TI", "LIBRARIES"));
  const std::string log = gw_.Log();
  // One log line for each answered kind, and one for each dropped PDU. The dropped ones are
  // recognised by their choice number and byte count.
  for (const char* line : {"Search request of ", "Present request of ", "DeleteResultSet request of ", "Scan request of ",
                           "Sort request of ", " (choice -1, 3 bytes) dropped: ",
                           " (choice 22, "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The Search case's malformed INTEGER is logged with the decoder's reason and where in the PDU
  // it was found.
  EXPECT_NE(log.find("not readable, answered with a diagnostic: malformed INTEGER at offset"), std::string::npos) << log;
}

// Chains that cannot be rebalanced (NOTs nested to the right, ANDs and ORs in turn) reach
// the server as deep as they came, up to the gateway's own limit of operators, and are
// answered in full.
TEST_F(GatewaySearch, ChainsThatCannotBeRebalancedAreAnsweredAtEveryDepthTaken) {
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  ASSERT_NE(o.Init("alice/secret"), nullptr) << gw_.Log();
  // Returns -1 when no Search response arrives within 60 seconds, and -2 when the search fails.
  // This keeps both cases apart from a true hit count of 0.
  auto hits = [&](const std::string& pdu) {
    Z_APDU* a = o.SendBytes(pdu) ? o.Receive(60s) : nullptr;
    if (a == nullptr || a->which != Z_APDU_searchResponse) return -1;
    return *a->u.searchResponse->searchStatus ? static_cast<int>(*a->u.searchResponse->resultCount) : -2;
  };
  // A chain of zero levels is the plain title search for history. Its count is the baseline that
  // deeper chains must keep.
  const int history = hits(ChainSearch(0, {0}, true, "history", "BOOKS"));
  ASSERT_GT(history, 0) << gw_.Log();
  // In these cases 1,000 NOTs keep every record and 999 leave none, per the existing note on even
  // counts. The other cases are mixed chains of two operators in turn, nested either way.
  const struct {
    int levels;
    std::vector<int> ops;
    bool right;
    int found;
  } cases[] = {
      {300, {2}, true, history},  // an even count of NOTs keeps every record
      {1000, {2}, true, history},
      {999, {2}, true, 0},
      {cQUERY_MAX_OPERATORS, {2}, true, history},
      {1000, {0, 1}, true, history},
      {1000, {0, 1}, false, history},
      {cQUERY_MAX_OPERATORS, {1, 0}, false, history},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.levels) + (c.right ? " to the right" : " to the left"));
    EXPECT_EQ(hits(ChainSearch(c.levels, c.ops, c.right, "history", "BOOKS")), c.found) << gw_.Log();
  }
}

TEST_F(GatewaySearch, DeleteOneSeveralMissingAndAllSets) {
  ASSERT_TRUE(StartAll());
  const std::string out = Yaz(
      "base BOOKS\n"
      "find @attr 1=4 libraries\nfind @attr 1=4 cataloguing\nfind @attr 1=4 databases\nfind @attr 1=4 history\n"
      "delete 1\ndelete 2 3\ndelete 4 9\n"
      // Without names: every set goes (sets 5 and 6).
      "find @attr 1=4 libraries\nfind @attr 1=4 history\ndelete\nshow 1+1+5\nshow 1+1+6\n");
  // yaz-client lists the overall status first and then each named set's own status.
  EXPECT_NE(out.find("deleteResultSetResponse status=0\n1 status=0\n"), std::string::npos) << out;
  EXPECT_NE(out.find("deleteResultSetResponse status=0\n2 status=0\n3 status=0\n"), std::string::npos) << out;
  // Deleting sets 4 and 9 at once removes set 4. Set 9 does not exist, so it has a status of its
  // own, and the overall status reports that not all were deleted.
  EXPECT_NE(out.find("deleteResultSetResponse status=9\n4 status=0\n9 status=1\n"), std::string::npos) << out;
  // The delete without names is the first delete response after set 6 was made. The shows of sets
  // 5 and 6 after it must both get diagnostic 30, and no record may follow.
  const size_t all = out.find("deleteResultSetResponse status=0\n", out.find("setno 6"));
  ASSERT_NE(all, std::string::npos) << out;
  size_t gone = 0;
  for (size_t at = out.find("[30] Specified result set does not exist", all); at != std::string::npos;
       at = out.find("[30] Specified result set does not exist", at + 1)) {
    ++gone;
  }
  EXPECT_GE(gone, 2u) << out;
  EXPECT_EQ(out.find("Record type", all), std::string::npos) << out;

  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("alice/secret") != nullptr);
  for (const char* name : {"a", "b", "c"}) ASSERT_NE(o.Search("BOOKS", "@attr 1=4 libraries", name), nullptr);
  // Deleting "b" and "zz" removes b but not the unknown zz. The status says not all were deleted,
  // and numberNotDeleted is 1.
  Z_APDU* a = o.Delete({"b", "zz"});
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_deleteResultSetResponse);
  EXPECT_EQ(*a->u.deleteResultSetResponse->deleteOperationStatus, Z_DeleteStatus_notAllRequestedResultSetsDeleted);
  ASSERT_NE(a->u.deleteResultSetResponse->numberNotDeleted, nullptr);
  EXPECT_EQ(*a->u.deleteResultSetResponse->numberNotDeleted, 1);
  // An empty list deletes every set, including the current one, as the loop below checks by
  // presenting each.
  a = o.Delete({});
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_deleteResultSetResponse);
  EXPECT_EQ(*a->u.deleteResultSetResponse->deleteOperationStatus, Z_DeleteStatus_success);
  for (const char* name : {"a", "b", "c"}) {  // the current set "c" among them
    a = o.Present(1, 1, name);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse) << name;
    ASSERT_EQ(a->u.presentResponse->records->which, Z_Records_NSD) << name;
    EXPECT_EQ(*a->u.presentResponse->records->u.nonSurrogateDiagnostic->condition, 30) << name;
  }
}

TEST_F(GatewaySearch, TriggerHasNoAnswerAndCloseEndsTheAssociation) {
  ASSERT_TRUE(StartAll());
  // yaz-client's close must be answered with the reason "finished".
  const std::string out = Yaz("base BOOKS\nclose\n");
  EXPECT_NE(out.find("Reason: finished"), std::string::npos) << out;

  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("alice/secret") != nullptr);
  Z_APDU* trigger = zget_APDU(o.odr(), Z_APDU_triggerResourceControlRequest);
  // The trigger gets no response. So the next APDU received must be the answer to the search sent
  // after it.
  ASSERT_TRUE(o.Send(trigger));
  Z_APDU* a = o.Search("BOOKS", "@attr 1=4 libraries");
  ASSERT_TRUE(a != nullptr);
  EXPECT_EQ(a->which, Z_APDU_searchResponse);
  ASSERT_TRUE(o.Send(zget_APDU(o.odr(), Z_APDU_close)));
  a = o.Receive();
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_close);
  EXPECT_EQ(*a->u.close->closeReason, Z_Close_finished);
  // After answering Close, the gateway closes the connection, so nothing more arrives within 5
  // seconds.
  EXPECT_EQ(o.Receive(5s), nullptr);  // the gateway hung up
}

// The one-process modes: -c serves one association and ends; -C serves one after another in
// the same process and ends in order on SIGTERM, during an association too. Neither leaves
// a socket file or a shared segment.
TEST_F(GatewaySearch, OneProcessModesServeTheirAssociationsAndLeaveNothing) {
  // Only the server is started. Each block runs the gateway itself as a child in -c or -C mode,
  // with the options that gw_ holds.
  ASSERT_TRUE(StartServer());
  const std::string run = gw_.dir() / "run";
  // A private run directory, 0700, given to the gateway through KUVZ_RUN_DIR. It must be empty
  // again once the process has ended.
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  gw_.env()["KUVZ_RUN_DIR"] = run;
  // A connection as soon as the process listens (a probe would be its association).
  const auto connect = [&] {
    // Tries a fresh connection every 50 ms, up to 200 times, about 10 seconds in all. The first
    // one that connects is used, so no test connection takes up the one-process gateway.
    auto o = std::make_unique<Origin>(gw_.port());
    for (int i = 0; i < 200 && !o->connected(); ++i) {
      std::this_thread::sleep_for(50ms);
      o = std::make_unique<Origin>(gw_.port());
    }
    return o;
  };
  // The gateway must exit with status 0 within 30 seconds, leaving the run directory empty, no
  // segment file behind and no fatal error in the log.
  const auto nothingLeft = [&](Child& gateway) {
    const auto status = gateway.Wait(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(std::filesystem::is_empty(run));
    for (const std::string& f : SegmentFiles(gw_.dir().path())) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
    EXPECT_EQ(gw_.Log().find("Fatal error"), std::string::npos) << gw_.Log();
  };
  {
    // -c serves the one association and then exits without a signal.
    Child gateway({Gateway::Program(), "-c"}, gw_.Options());
    auto o = connect();
    ASSERT_TRUE(o->connected());
    EXPECT_EQ(SearchAndShowOne(*o, "alice/secret", "BOOKS", "@attr 1=4 history"), "");
    o->Disconnect();
    nothingLeft(gateway);
  }
  {
    Child gateway({Gateway::Program(), "-C"}, gw_.Options());
    for (int round = 0; round < 2; ++round) {
      auto o = connect();
      ASSERT_TRUE(o->connected()) << round;
      EXPECT_EQ(SearchAndShowOne(*o, "alice/secret", "BOOKS", "@attr 1=4 history"), "") << round;
    }
    auto held = connect();
    ASSERT_TRUE(held->Init("alice/secret") != nullptr);
    // SIGTERM during the held association must close that connection and let the process end in
    // order.
    gateway.Signal(SIGTERM);
    EXPECT_EQ(held->Receive(20s), nullptr);  // closed
    nothingLeft(gateway);
    // Every association in that one process, each after the one before had ended.
    std::string lines;
    std::istringstream log(gw_.Log());
    for (std::string line; std::getline(log, line);) {
      // Keeps only this process's log lines, those starting with its pid, and records the order of
      // handler starts and ends. Three strictly alternating pairs show that each association ended
      // before the next one began.
      if (line.rfind(std::to_string(gateway.pid()) + ": ", 0) != 0) continue;
      for (const char* what : {"handler started", "handler ended"}) {
        if (line.find(what) != std::string::npos) lines += std::string(what) + "\n";
      }
    }
    EXPECT_EQ(lines, "handler started\nhandler ended\nhandler started\nhandler ended\nhandler started\nhandler ended\n")
        << gw_.Log();
  }
}

TEST_F(GatewaySearch, ScanListsTermsWithCountsFromThePreferredPosition) {
  ASSERT_TRUE(StartAll());
  // Occurrences of each word over all fields of BOOKS: the default index's counts.
  std::map<std::string, int> occurrences;
  // The expected count for each word is its occurrences over every field of BOOKS. These are the
  // counts the default index reports, not the title field's.
  for (const Record& r : books_)
    for (const auto& field : r)
      for (const std::string& w : FixtureTokens(field.second)) ++occurrences[w];
  // The blocks follow the scans in order. 0 is size 8, 1 is position 3 and size 5, and 2 scans "a"
  // at the list's start. 3 to 5 are refused: size 0, an unknown use and a relation. 6 to 8 use
  // steps, 9 and 10 are refused, and 11 is taken.
  const std::string out = Yaz(
      "base BOOKS\n"
      "scansize 8\nscan @attr 1=4 libraries\n"
      "scanpos 3\nscansize 5\nscan @attr 1=4 libraries\n"
      "scan @attr 1=4 a\n"
      "scanpos 1\nscansize 0\nscan @attr 1=4 libraries\n"
      "scansize 5\nscan @attr 1=9999 libraries\nscan @attr 2=1 @attr 1=4 libraries\n"
      // Step size 2: every third entry, after the term and before it.
      "scanpos 4\nscansize 4\nscan @attr 1=4 libraries\n"
      "scanstep 2\nscanpos 1\nscansize 3\nscan @attr 1=4 libraries\n"
      "scanpos 2\nscansize 2\nscan @attr 1=4 libraries\n"
      // Steps and positions out of range; 10 steps back 20 times is still allowed.
      "scanstep 101\nscan @attr 1=4 libraries\n"
      "scanstep 9\nscanpos 22\nscan @attr 1=4 libraries\n"
      "scanpos 21\nscan @attr 1=4 libraries\n");
  std::vector<std::string> blocks;
  for (size_t at = out.find("Received ScanResponse"); at != std::string::npos;) {
    const size_t next = out.find("Received ScanResponse", at + 1);
    blocks.push_back(out.substr(at, next - at));
    at = next;
  }
  ASSERT_GE(blocks.size(), 12u) << out;  // yaz-client repeats the last command on the empty line
  // Terms in dictionary order, each with its count, the start term first.
  static const std::regex entry("\n([ *]) (\\S+) \\((\\d+)\\)");
  auto listed = [](const std::string& block) {
    std::vector<std::string> out;
    for (auto it = std::sregex_iterator(block.begin(), block.end(), entry); it != std::sregex_iterator(); ++it)
      out.push_back((*it)[2]);
    return out;
  };
  std::vector<std::string> terms;
  for (auto it = std::sregex_iterator(blocks[0].begin(), blocks[0].end(), entry); it != std::sregex_iterator(); ++it) {
    const std::string term = (*it)[2];
    // Each count must equal the fixture's occurrences, only the first entry may carry the star,
    // and the terms must rise strictly.
    EXPECT_EQ(std::stoi((*it)[3]), occurrences[term]) << term;
    EXPECT_EQ((*it)[1] == "*", terms.empty()) << term;
    if (!terms.empty()) {
      EXPECT_LT(terms.back(), term);
    }
    terms.push_back(term);
  }
  ASSERT_EQ(terms.size(), 8u) << blocks[0];
  EXPECT_EQ(terms[0], "LIBRARIES");
  EXPECT_NE(blocks[0].find("8 entries, position=1"), std::string::npos) << blocks[0];
  // Two entries before the term, then the term and the two after it.
  EXPECT_NE(blocks[1].find("5 entries, position=3"), std::string::npos) << blocks[1];
  EXPECT_NE(blocks[1].find("\n* LIBRARIES (101)\n  " + terms[1] + " "), std::string::npos) << blocks[1];
  // At the start of the list: the entries from the first one, status 5.
  EXPECT_NE(blocks[2].find("position=1\nScan returned code 5\n* A ("), std::string::npos) << blocks[2];
  // Pairs of a block index and its expected diagnostic. Each of these scans must end with status
  // 6.
  const std::pair<size_t, const char*> refusals[] = {{3, "[228]"}, {4, "[114]"}, {5, "[117]"}, {9, "[206]"}, {10, "[233]"}};
  for (const auto& [b, code] : refusals) {
    EXPECT_NE(blocks[b].find("Scan returned code 6"), std::string::npos) << blocks[b];
    EXPECT_NE(blocks[b].find(code), std::string::npos) << blocks[b];
  }
  // Position 4 with size 4 lists three terms before LIBRARIES and then LIBRARIES, so before[0]
  // lies three entries back.
  const std::vector<std::string> before = listed(blocks[6]);
  ASSERT_EQ(before.size(), 4u) << blocks[6];
  ASSERT_EQ(before[3], "LIBRARIES");
  // Step size 2 skips two entries between listed ones. From position 1 this gives terms 0, 3 and 6
  // of the first block.
  EXPECT_EQ(listed(blocks[7]), (std::vector<std::string>{terms[0], terms[3], terms[6]})) << blocks[7];
  EXPECT_NE(blocks[7].find("3 entries, position=1\n"), std::string::npos) << blocks[7];
  // At position 2 with step 2, the entry before the term lies three entries back, which is
  // before[0].
  EXPECT_EQ(listed(blocks[8]), (std::vector<std::string>{before[0], "LIBRARIES"})) << blocks[8];
  EXPECT_NE(blocks[8].find("2 entries, position=2\n"), std::string::npos) << blocks[8];
  // Step 9 lists every tenth entry. Position 21 therefore reaches 200 entries back and is still
  // taken, while position 22 in block 10 was refused.
  EXPECT_EQ(blocks[11].find("Scan returned code 6"), std::string::npos) << blocks[11];
  EXPECT_NE(blocks[11].find("2 entries"), std::string::npos) << blocks[11];
}
// A scan's answer as text: status, position, count and each term with its count.
std::string ScanAnswer(const Z_APDU* a) {
  // A missing status or position shows as -1. numberOfEntriesReturned is read without a check, and
  // any entry that is not a general term is shown as "(not a term)".
  if (a == nullptr || a->which != Z_APDU_scanResponse) return "no scan response";
  const Z_ScanResponse* r = a->u.scanResponse;
  std::string out = "status " + std::to_string(r->scanStatus != nullptr ? *r->scanStatus : -1) + ", position " +
                    std::to_string(r->positionOfTerm != nullptr ? *r->positionOfTerm : -1) + ", " +
                    std::to_string(*r->numberOfEntriesReturned) + " entries:";
  for (int i = 0; r->entries != nullptr && i < r->entries->num_entries; ++i) {
    const Z_Entry* e = r->entries->entries[i];
    if (e->which != Z_Entry_termInfo || e->u.termInfo->term->which != Z_Term_general) {
      out += " (not a term)";
      continue;
    }
    const Odr_oct* t = e->u.termInfo->term->u.general;
    out += " " + std::string(reinterpret_cast<const char*>(t->buf), static_cast<size_t>(t->len));
    if (e->u.termInfo->globalOccurrences != nullptr) out += "(" + std::to_string(*e->u.termInfo->globalOccurrences) + ")";
  }
  return out;
}

// Each scan on the long-lived association must give the same answer as on a fresh one. This shows
// that earlier scans, such as ones past either end of the list or ones of 100,000 entries, leave
// no position behind.
TEST_F(GatewaySearch, EachScanPositionsAfreshWhateverScansCameBefore) {
  ASSERT_TRUE(StartAll());
  struct Scan {
    const char* term;
    int position, count, step;
  };
  // Scans past either end of the list, then scans that should list entries.
  const std::vector<std::vector<Scan>> sequences = {
      {{"@attr 1=21 zzzzzz", 1, 10, 0}, {"@attr 1=21 0", 5, 10, 0}, {"@attr 1=21 zzzzzz", 1, 10, 0}},
      {{"@attr 1=21 zzzzzz", 1, 10, 0}, {"@attr 1=21 a", 1, 100000, 0}, {"@attr 1=21 m", 3, 5, 0}},
      {{"@attr 1=4 zzzzzz", 3, 10, 0}, {"@attr 1=4 libraries", 4, 6, 1}, {"@attr 1=4 a", 1, 10, 0}},
      {{"@attr 1=4 a", 1, 100000, 0}, {"@attr 1=4 zzzzzz", 1, 5, 0}, {"@attr 1=4 library", 6, 12, 0}},
      {{"@attr 1=1003 zzzzzz", 1, 3, 0}, {"@attr 1=1003 0", 1, 3, 0}, {"@attr 1=4 0", 5, 10, 0}},
  };
  auto scan = [](Origin& o, const Scan& s) { return ScanAnswer(o.Scan("BOOKS", s.term, s.count, s.position, s.step)); };
  for (size_t q = 0; q < sequences.size(); ++q) {
    Origin held(gw_.port());
    ASSERT_TRUE(held.Init("alice/secret") != nullptr);
    for (const Scan& s : sequences[q]) {
      const std::string got = scan(held, s);
      Origin fresh(gw_.port());
      ASSERT_TRUE(fresh.Init("alice/secret") != nullptr);
      EXPECT_EQ(got, scan(fresh, s)) << "sequence " << q << ", " << s.term << " at " << s.position;
    }
  }
}

TEST_F(GatewaySearch, ScanTablesAreTheDictionariesTheToolsBuilt) {
  // The dictionaries that the tools built for BOOKS are dumped to files and read back. They are
  // the source of the expected terms and hit counts.
  ASSERT_EQ(DumpDictionaries(books_db_, dir_->path() + "/books.sfw", dir_->path() + "/books.slt"), "");
  const DictionaryDump dump = ReadDictionaryDump(dir_->path() + "/books.sfw", dir_->path() + "/books.slt");
  ASSERT_TRUE(StartAll());
  // Title scans go to the free-text dictionary (field 0 of the dump), author scans to the
  // author index (AU, field 3).
  struct Case {
    const char* query;
    const char* start;
    int position;
    int size;
    uint16_t field;
  };
  const std::vector<Case> cases = {
      {"@attr 1=4 a", "A", 1, 40, 0},
      {"@attr 1=4 libraries", "LIBRARIES", 1, 30, 0},
      {"@attr 1=4 library", "LIBRARY", 6, 12, 0},
      {"@attr 1=1003 a", "A", 1, 30, 3},
      {"@attr 1=1003 moreau", "MOREAU", 5, 10, 3},
  };
  std::string script = "base BOOKS\n";
  for (const Case& c : cases) {
    script += "scanpos " + std::to_string(c.position) + "\nscansize " + std::to_string(c.size) + "\nscan " + c.query + "\n";
  }
  const std::string out = Yaz(script);
  static const std::regex entry("\n[ *] (\\S+) \\((\\d+)\\)");
  size_t at = out.find("Received ScanResponse");
  for (const Case& c : cases) {
    ASSERT_NE(at, std::string::npos) << c.query << out;
    const size_t next = out.find("Received ScanResponse", at + 1);
    const std::string block = out.substr(at, next - at);
    at = next;
    // The expected slice starts at the first dumped term not below the start term and moves
    // position - 1 entries back. For "library" at position 6 and size 12, that is five terms
    // before LIBRARY and then 12 terms from there.
    const std::vector<DumpTerm> terms = DumpTerms(dump, c.field);
    size_t from = 0;
    while (from < terms.size() && terms[from].term < c.start) ++from;
    // There must be enough terms before the start term for the requested position, and enough
    // after it for the size, or the slice would fall outside the dump.
    ASSERT_GE(from + 1, static_cast<size_t>(c.position)) << c.query;
    from -= static_cast<size_t>(c.position - 1);
    ASSERT_LE(from + static_cast<size_t>(c.size), terms.size()) << c.query;
    std::vector<std::pair<std::string, size_t>> expected, got;
    for (size_t i = from; i < from + static_cast<size_t>(c.size); ++i) expected.emplace_back(terms[i].term, terms[i].hits);
    for (auto it = std::sregex_iterator(block.begin(), block.end(), entry); it != std::sregex_iterator(); ++it) {
      got.emplace_back((*it)[1], std::stoul((*it)[2]));
    }
    EXPECT_EQ(got, expected) << c.query << "\n" << block;
    EXPECT_NE(block.find(std::to_string(c.size) + " entries, position=" + std::to_string(c.position) + "\n"),
              std::string::npos) << block;
  }
}

// A class of characters finds what it names, a negated one what it does not name; a class
// that names no letter or digit, or an empty range, is refused with diagnostic 125.
TEST_F(GatewaySearch, BracketClassesFindWhatTheyNameOrAreRefused) {
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  ASSERT_NE(o.Init("alice/secret"), nullptr) << gw_.Log();
  const int libraries = CountWord(books_, "TI", "LIBRARIES");
  ASSERT_GT(libraries, 0);
  const struct {
    const char* pqf;
    int hits;  // -1: refused
  } cases[] = {
      {"@attr 1=4 li[bx]raries", libraries}, {"@attr 1=4 li[^x]raries", libraries}, {"@attr 1=4 li[!x]raries", libraries},
      {"@attr 1=4 li[^b]raries", 0},         {"@attr 1=4 li[!b]raries", 0},         {"@attr 1=4 li[^a-z]raries", 0},
      {"@attr 1=4 li[-]raries", -1},         {"@attr 1=4 li[*]raries", -1},         {"@attr 1=4 li[?]raries", -1},
      {"@attr 1=4 li[$]raries", -1},         {"@attr 1=4 li[c-a]raries", -1},       {"@attr 1=4 li[^$]raries", -1},
      {"@attr 1=4 li[a-9]raries", libraries}, {"@attr 1=4 li[^a-9]raries", 0},     {"@attr 1=4 li[0-z]raries", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pqf);
    Z_APDU* a = o.Search("BOOKS", c.pqf);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse) << gw_.Log();
    const Z_SearchResponse* r = a->u.searchResponse;
    // Taken classes must succeed with the expected count. Refused ones must fail with diagnostic
    // 125 and a reason that names the class.
    if (c.hits >= 0) {
      EXPECT_TRUE(*r->searchStatus);
      EXPECT_EQ(*r->resultCount, c.hits);
      continue;
    }
    EXPECT_FALSE(*r->searchStatus);
    ASSERT_TRUE(r->records != nullptr && r->records->which == Z_Records_NSD);
    const auto [code, info] = Condition(r->records->u.nonSurrogateDiagnostic);
    EXPECT_EQ(code, 125);
    EXPECT_NE(info.find("the class of characters in"), std::string::npos) << info;
  }
}

// A Scan with a step whose preferred position lies further back than the start of the list:
// the list begins at the first entry a whole number of steps before the term, and the entry
// at positionOfTerm is the term.
TEST_F(GatewaySearch, AScanWithAStepNearTheStartListsTheTermAtItsPosition) {
  ASSERT_EQ(DumpDictionaries(books_db_, dir_->path() + "/books.sfw", dir_->path() + "/books.slt"), "");
  const DictionaryDump dump = ReadDictionaryDump(dir_->path() + "/books.sfw", dir_->path() + "/books.slt");
  // The free-text dictionary in the index's order: by the letter weights of its words.
  std::vector<DumpTerm> terms = DumpTerms(dump, 0);
  // The scan list is ordered by the preset base-40 letter weights, not by bytes. Each term is
  // mapped to its weights before comparing, and stable_sort keeps the dump's order for terms that
  // weigh the same.
  static constexpr base40::Weights kWeights = base40::PresetWeights();
  auto weighed = [](const std::string& t) {
    std::string w;
    for (unsigned char c : t) w += static_cast<char>(kWeights.w[c]);
    return w;
  };
  std::stable_sort(terms.begin(), terms.end(),
                   [&](const DumpTerm& a, const DumpTerm& b) { return weighed(a.term) < weighed(b.term); });
  ASSERT_GT(terms.size(), 40u);
  ASSERT_TRUE(StartAll());
  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("alice/secret") != nullptr);
  struct Case {
    size_t at;  // the term's place in the dictionary
    int position, stepSize;
  } cases[] = {{11, 20, 1}, {12, 20, 1}, {9, 14, 2}, {13, 14, 2}, {7, 3, 2}, {11, 20, 0},
                  {0, 5, 1}, {8, 3, 3}, {20, 6, 4}};  // the term first; whole steps back to the first entry
  for (const Case& c : cases) {
    // stepSize counts the entries skipped, so listed entries lie stepSize + 1 apart.
    const size_t step = static_cast<size_t>(c.stepSize) + 1;
    const std::string& term = terms[c.at].term;
    // Only plain uppercase terms are used, so the term can be sent as written in the PQF query.
    ASSERT_EQ(term.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << term;
    // When the requested position fits, the list starts (position - 1) steps back with status 0.
    // Otherwise it starts at at % step, the term's position becomes at / step + 1, and the status
    // is 5. For {20, 6, 4}: the step is 5 and back is 25, which exceeds 20, so the list starts at
    // 0 with the term at position 5.
    const size_t back = static_cast<size_t>(c.position - 1) * step;
    const size_t first = back <= c.at ? c.at - back : c.at % step;
    const int position = back <= c.at ? c.position : static_cast<int>(c.at / step) + 1;
    const int count = 10;
    std::string want = std::string("status ") + (back <= c.at ? "0" : "5") + ", position " + std::to_string(position) +
                       ", " + std::to_string(count) + " entries:";
    // Ten entries, one step apart from the first. Each is written as the term followed by its
    // hits, in the same form as ScanAnswer.
    for (size_t i = first, n = 0; n < static_cast<size_t>(count); i += step, ++n)
      want += " " + terms[i].term + "(" + std::to_string(terms[i].hits) + ")";
    EXPECT_EQ(ScanAnswer(o.Scan("BOOKS", ("@attr 1=4 " + term).c_str(), count, c.position, c.stepSize)), want)
        << term << " at " << c.position << ", step size " << c.stepSize;
  }
}

}  // namespace
}  // namespace kuvztest
