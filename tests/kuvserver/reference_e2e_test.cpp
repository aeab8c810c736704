// kuvserver answering the thesaurus, permuted index, tree, subheadings, table of contents,
// help and graphics requests for the BOOKS sample (tests/fixtures/thesaurus/), the database
// information items that switch those parts on, and the refusals of bad requests.
#include <gtest/gtest.h>

#include <map>

#include "tests/kuvserver/client.h"
#include "tests/support/tooldb.h"

using namespace kuvserver;

namespace {

// Builds one server and its databases once for the whole suite and shares them with every test,
// while each test gets its own connection and its own BOOKS handle. BOOKS is given the reference
// information lines. ARTICLES gets only a name, so its reference parts are off. MANY is given no
// location at all, only a help file, which is why record requests on it are refused with "no
// control file".
class ReferenceServer : public ::testing::Test {
 protected:
  // Each step runs only when the one before left error_ empty, so error_ keeps the first failure.
  // SetUp then asserts it, and every test reports that message instead of failing somewhere later.
  static void SetUpTestSuite() {
    // Raw pointers held in statics live across all tests and are deleted in TearDownTestSuite.
    dir_ = new kuvztest::TempDir;
    server_ = new kuvztest::KuvserverRun;
    error_ = kuvztest::BuildBibDatabase(dir_->path(), "BOOKS", &books_);
    // ARTICLES is built in a subdirectory of the same temporary directory, so its files stand
    // apart from those of BOOKS.
    if (error_.empty()) error_ = kuvztest::BuildBibDatabase(dir_->path() + "/articles", "ARTICLES", &articles_);
    // BOOKS is registered by its control file and ARTICLES by its directory. The third field of
    // each entry holds the information lines that switch the reference parts on or off.
    if (error_.empty())
      error_ = server_->Start(dir_->path(),
                              {{"BOOKS", books_.control(), "name = Books\n" + kuvztest::BibReferenceLines("BOOKS")},
                               {"ARTICLES", articles_.dir, "name = Articles\n"},
                               {"MANY", "", "help = \"" + kuvztest::FixturePath("thesaurus/many-topics.hlp") + "\"\n"}});
  }
  // The server object is deleted before the directory that holds the files it serves.
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  // Each test opens a fresh Conversation, so a refused or odd request in one test leaves no state
  // on the next test's connection.
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    talk_ = std::make_unique<Conversation>(server_->port());
    ASSERT_TRUE(talk_->connected());
    books_handle_ = talk_->Open("BOOKS");
    // A handle of 0 means BOOKS could not be opened.
    ASSERT_NE(books_handle_, 0u);
  }
  // The handle prefix that every BOOKS request body starts with, for example "DBHANDLE=3;".
  std::string Books() { return "DBHANDLE=" + std::to_string(books_handle_) + ";"; }
  std::vector<std::vector<Value>> Records(uint16_t type, const std::string& body) { return talk_->Records(type, body); }
  // The error code and developer message of an answer, or "answered" when it was not an error.
  std::string ErrorOf(uint16_t type, const std::string& body) {
    // Only the last message decides the outcome. The code and the message are joined with a space:
    // a refused KEY= gives EC "12" and DM "KEY", so the result is "12 KEY".
    const std::vector<Decoded> a = talk_->Ask(type, body);
    if (a.empty()) return "silence";
    if (a.back().header.type != kTypeError) return "answered";
    return a.back().Text("EC") + " " + a.back().Text("DM");
  }
  // A file's contents read through the remote-file requests, in pieces.
  std::string ReadFile(const std::string& tag) {
    // Request 259 opens the file by its tag in mode 4 and returns its handle and size. Any answer
    // other than exactly one record counts as no file.
    auto open = Records(259, Books() + "TAG=" + QuoteValue(tag) + ";MODE=4;>FILEHANDLE;FILESIZE");
    if (open.size() != 1) return "<no file>";
    const std::string fh = "FILEHANDLE=" + std::to_string(open[0][0].number) + ";";
    std::string data;
    // Reads up to 960 bytes at a time from the offset reached so far. If every piece comes back
    // full, a 2000-byte file is read at offsets 0, 960 and 1920. An empty or missing piece ends
    // the loop, so a short file cannot make it spin forever.
    while (data.size() < static_cast<size_t>(open[0][1].number)) {
      auto piece = Records(261, fh + "SEEKTO=" + std::to_string(data.size()) + ";NBYTES=960;>DATA");
      if (piece.size() != 1 || piece[0][0].bytes.empty()) break;
      data += piece[0][0].bytes;
    }
    // Request 260 releases the handle even after a short read; its answer is not checked.
    Records(260, fh);
    return data;
  }

  static kuvztest::TempDir* dir_;
  static kuvztest::KuvserverRun* server_;
  static kuvztest::ToolDatabase books_, articles_;
  // Empty once both databases are built and the server has started; otherwise it holds the first
  // error.
  static std::string error_;
  std::unique_ptr<Conversation> talk_;
  uint32_t books_handle_ = 0;
};

// Static data members declared in the class need these definitions at namespace scope.
kuvztest::TempDir* ReferenceServer::dir_ = nullptr;
kuvztest::KuvserverRun* ReferenceServer::server_ = nullptr;
kuvztest::ToolDatabase ReferenceServer::books_, ReferenceServer::articles_;
std::string ReferenceServer::error_;

TEST_F(ReferenceServer, DatabaseInformationSwitchesThePartsOn) {
  // The names after ">" are the items each answer record carries, in this order. Here index 0 is
  // THESAURUS, 1 THYEAR, 2 THFIELD, and 3 to 7 are the on/off flags.
  const std::string wanted = ">THESAURUS;THYEAR;THFIELD;THTREE;THSUBHDG;THTERMDTL;TOC;QB$GRAPHICS";
  auto books = Records(265, Books() + wanted);
  ASSERT_EQ(books.size(), 1u);
  ASSERT_EQ(books[0].size(), 8u);
  EXPECT_EQ(books[0][0].bytes, "Books subject thesaurus");
  EXPECT_EQ(books[0][1].bytes, "2024");
  EXPECT_EQ(books[0][2].bytes, "SU");
  // THTREE, THSUBHDG, THTERMDTL, TOC and QB$GRAPHICS each read 1 for BOOKS.
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(books[0][i].number, 1) << i;

  // A second database is opened on the same connection. Its handle is used in place of Books().
  const uint32_t articles = talk_->Open("ARTICLES");
  auto none = Records(265, "DBHANDLE=" + std::to_string(articles) + ";" + wanted);
  ASSERT_EQ(none.size(), 1u);
  ASSERT_EQ(none[0].size(), 8u);
  EXPECT_EQ(none[0][0].kind, Value::kEmpty);
  for (size_t i = 3; i < 8; ++i) EXPECT_EQ(none[0][i].number, 0) << i;
  // Without a thesaurus or contents those requests are refused; help is just empty.
  const std::string a = "DBHANDLE=" + std::to_string(articles) + ";";
  // A missing part is refused in two ways: error 26 names the part, while a term or key lookup
  // gets 12, "no entry". Help and subheadings just answer with no records.
  EXPECT_EQ(ErrorOf(281, a + "POSITION=F;>WORD"), "26 THESAURUS");
  EXPECT_EQ(ErrorOf(282, a + "TERM=Cataloguing;>TERM"), "12 TERM");
  EXPECT_EQ(ErrorOf(283, a + "POSITION=F;>KEY"), "12 KEY");
  EXPECT_EQ(ErrorOf(279, a + "POSITION=I;TOCINDEX=0;TOCRESPTYPE=L;>TOCINDEX"), "26 TOC");
  EXPECT_EQ(ErrorOf(286, a + "GRAPHICREF=map1;>GRAFTAG"), "26 GRAPHICREF");
  EXPECT_TRUE(Records(268, a + "FIRST=1;MAXRECS=32767;>TOPICNAME").empty());
  EXPECT_TRUE(Records(284, a + "SHTYPE=P;MAXRECS=32767;>SHABBREV").empty());
}

// A list answer that the client caches by key range: one message holding a stretch of
// `model` that starts at `anchor` (forward) or ends there (backward), flagged 0x0010 exactly
// when entries lie beyond it in the direction of the move.
void ExpectWindow(const Decoded& d, const std::vector<std::string>& rows, const std::vector<std::string>& model,
                  bool backward, size_t anchor, long exact = -1) {
  // lo is the index in model of the first row. Moving backward, the rows end at anchor: with
  // anchor 16 and 8 rows, lo is 8 and the rows must equal model[8..16).
  const size_t lo = backward ? anchor - std::min(anchor, rows.size()) : anchor;
  // Asserted before slicing so the iterators below stay inside model.
  ASSERT_LE(lo + rows.size(), model.size());
  EXPECT_EQ(rows, std::vector<std::string>(model.begin() + static_cast<long>(lo),
                                           model.begin() + static_cast<long>(lo + rows.size())));
  if (exact >= 0) EXPECT_EQ(rows.size(), static_cast<size_t>(exact));
  else EXPECT_GE(rows.size(), std::min<size_t>(8, backward ? anchor : model.size() - anchor));  // as many as fit
  // The flag must be set exactly when entries remain past the window. Forward from 0 with 8 of 30
  // rows, 8 < 30, so it must be set. Backward ending at 16 with 8 rows, lo = 8 > 0, so again it
  // must be set.
  const bool beyond = backward ? lo > 0 : lo + rows.size() < model.size();
  EXPECT_EQ((d.header.flags & kFlagMoreOnServer) != 0, beyond);
}

// The permuted index of the sample thesaurus: every word of every term, and the terms
// under it in order.
const std::vector<std::string> kPermuted = {
    "ACADEMIC 1 Academic libraries", "ARCHIVES 1 Archives", "BEHAVIOUR 1 Search behaviour",
    "BIBLIOGRAPHIC 1 Bibliographic control", "BOOK 1 Book history", "CATALOGUING 1 Cataloguing",
    "CLASSIFICATION 1 Classification", "CONTROL 1 Bibliographic control", "COPYRIGHT 1 Copyright",
    "DATABASES 1 Databases", "DIGITAL 1 Digital libraries", "HISTORY 1 Book history",
    "HISTORY 2 Publishing history", "INDEXING 1 Indexing", "INFORMATION 1 Information literacy",
    "INFORMATION 2 Information retrieval", "LIBRARIES 1 Academic libraries", "LIBRARIES 2 Digital libraries",
    "LIBRARIES 3 Public libraries", "LIBRARY 1 Library science", "LITERACY 1 Information literacy",
    "METADATA 1 Metadata", "PRESERVATION 1 Preservation", "PUBLIC 1 Public libraries",
    "PUBLISHING 1 Publishing history", "READING 1 Reading", "RETRIEVAL 1 Information retrieval",
    "SCIENCE 1 Library science", "SEARCH 1 Search behaviour", "THESAURI 1 Thesauri"};

TEST_F(ReferenceServer, PermutedIndexMoves) {
  // Item indexes: 0 WORD, 1 NTERMS, 2 RELTERM, 3 TERM, 4 SEARCHTERM, 5 COLLATE.
  const std::string wanted = ">WORD;NTERMS;RELTERM;TERM;SEARCHTERM;COLLATE";
  // Anchors traced against kPermuted. N after LIBRARIES gives 19, the next word, LIBRARY. G LIB
  // gives 16, the first word at or after it. G on lower-case libraries with RELTERM=2 gives 17. G
  // backward to LIBRARIES 2 gives 18, so that entry is included. MAXWORDS=1 on LIBRARIES gives its
  // three terms. Moving past THESAURI or to ZZZ gives 30 with no rows.
  struct Case {
    const char* body;
    bool backward;
    size_t anchor;  // index in kPermuted where the answer starts (forward) or ends (backward)
    long exact;     // records when a limit sets them
  } cases[] = {
      {"POSITION=F;", false, 0, -1},
      {"POSITION=L;DIRECTION=P;RELTERM=1;", true, 30, -1},
      {"POSITION=N;WORD=LIBRARIES;RELTERM=1;", false, 19, -1},
      {"POSITION=P;DIRECTION=P;WORD=LIBRARIES;RELTERM=1;", true, 16, -1},
      {"POSITION=G;WORD=LIB;RELTERM=1;", false, 16, -1},
      {"POSITION=G;WORD=libraries;RELTERM=2;", false, 17, -1},
      {"POSITION=G;DIRECTION=P;WORD=LIBRARIES;RELTERM=2;", true, 18, -1},
      {"POSITION=G;WORD=;", false, 0, -1},
      {"POSITION=F;MAXWORDS=2;", false, 0, 2},
      {"POSITION=G;WORD=HISTORY;MAXTERMS=3;", false, 11, 3},
      {"POSITION=G;WORD=LIBRARIES;MAXWORDS=1;", false, 16, 3},
      {"POSITION=N;WORD=THESAURI;", false, 30, 0},
      {"POSITION=P;DIRECTION=P;WORD=ACADEMIC;", true, 0, 0},
      {"POSITION=G;WORD=ZZZ;", false, 30, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    const std::vector<Decoded> a = talk_->Ask(281, Books() + k.body + wanted);
    // One message per answer: the client caches it by its key range.
    ASSERT_EQ(a.size(), 1u);  // one message: the client caches it by its key range
    const Decoded& d = a[0];
    // An answer's type is the request type with kResponseBit set.
    ASSERT_EQ(d.header.type, kResponseBit | 281);
    // The word stands in the first record of the message and of each group only.
    std::string word;
    std::vector<std::string> rows;
    // WORD is present only on the first record of the message and where RELTERM is 1. The other
    // records take it from the record before. COLLATE must equal that carried word. Each row is
    // rebuilt as "WORD RELTERM TERM" to match kPermuted.
    for (size_t i = 0; i < d.records.size(); ++i) {
      const auto& r = d.records[i];
      ASSERT_EQ(r.size(), 6u);
      if (i == 0 || r[2].number == 1) EXPECT_EQ(r[0].kind, Value::kText) << i;
      else EXPECT_EQ(r[0].kind, Value::kAbsent) << i;
      if (r[0].kind == Value::kText) word = r[0].bytes;
      EXPECT_EQ(r[5].bytes, word);
      rows.push_back(word + " " + std::to_string(r[2].number) + " " + r[3].bytes);
    }
    ExpectWindow(d, rows, kPermuted, k.backward, k.anchor, k.exact);
  }
  // The groups: NTERMS and the search term.
  auto libraries = Records(281, Books() + "POSITION=G;WORD=LIBRARIES;MAXWORDS=1;" + wanted);
  // MAXWORDS=1 on LIBRARIES returns the whole group of three terms. Each record's NTERMS gives the
  // group size, 3.
  ASSERT_EQ(libraries.size(), 3u);
  EXPECT_EQ(libraries[2][1].number, 3);
  EXPECT_EQ(libraries[2][3].bytes, "Public libraries");
  EXPECT_EQ(libraries[2][4].bytes, "PUBLIC LIBRARIES");
  auto search = Records(281, Books() + "POSITION=G;WORD=BEHAVIOUR;MAXTERMS=1;" + wanted);
  ASSERT_EQ(search.size(), 1u);
  // SEARCHTERM is an item of its own, not the term upper-cased: "Search behaviour" searches as
  // "SEARCH BEHAVIOR".
  EXPECT_EQ(search[0][4].bytes, "SEARCH BEHAVIOR");

  // Where a term stands under a word; nothing when it is not there.
  auto found = Records(281, Books() + "POSITION=G;WORD=LIBRARIES;TERM='public libraries';MAXWORDS=1;MAXTERMS=1;>RELTERM");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0][0].number, 3);
  EXPECT_TRUE(Records(281, Books() + "POSITION=G;WORD=LIBRARIES;TERM=Reading;MAXWORDS=1;MAXTERMS=1;>RELTERM").empty());

  // The term scroller over one word.
  auto terms = Records(271, Books() + "MAP=S;INDEX=*P;PATTERNS=LIBRARIES;MAXRECS=32767;>TERM;COLLATE");
  ASSERT_EQ(terms.size(), 3u);
  EXPECT_EQ(terms[0][0].bytes, "Academic libraries");
  EXPECT_EQ(terms[1][1].bytes, "DIGITAL LIBRARIES");
}

// Item types of term detail in the order asked; "XTSRbnHE" with the tree.
std::string Types(const std::vector<std::vector<Value>>& records, size_t type_item) {
  // Each record must hold index type_item. The letters are joined with no separator.
  std::string out;
  for (const auto& r : records) out += r[type_item].bytes;
  return out;
}

TEST_F(ReferenceServer, TermDetailByItemType) {
  // Items 0 to 8 are counts. After them come 9 ITEMTYPE, 10 TERM, 11 TITLE, 12 STARTOFFSET, 13
  // MORE and 14 DATA.
  const std::string wanted =
      ">NTEXT;NBROADER;NNAROWER;NRELATED;NSUBTREES;RELTREE;PREEXPLODE;NSUBHEADS;NXSUBHEADS;ITEMTYPE;TERM;TITLE;"
      "STARTOFFSET;MORE;DATA";
  const std::vector<Decoded> a = talk_->Ask(282, Books() + "TERM=cataloguing;ITEMTYPE=XTSRbnHE;" + wanted);
  ASSERT_GE(a.size(), 2u);  // the scope text takes more than one message
  std::vector<std::vector<Value>> records;
  for (size_t m = 0; m < a.size(); ++m) {
    ASSERT_EQ(a[m].header.type, kResponseBit | 282);
    // kFlagMoreRecords is set on every message but the last, so the records are gathered from all
    // of them in order.
    EXPECT_EQ((a[m].header.flags & kFlagMoreRecords) != 0, m + 1 < a.size());
    records.insert(records.end(), a[m].records.begin(), a[m].records.end());
  }
  // The counts in X line up with the letters. Two texts become four T records because the scope
  // note is split in three. NNAROWER 2 matches the two n records and NSUBHEADS 3 matches the three
  // H records.
  ASSERT_EQ(Types(records, 9), "XTTTTSRbnnHHHE");
  const auto& x = records[0];
  EXPECT_EQ(x[10].bytes, "Cataloguing");  // the canonical form
  EXPECT_EQ(x[0].number, 2);              // texts
  EXPECT_EQ(x[1].number, 1);
  EXPECT_EQ(x[2].number, 2);
  EXPECT_EQ(x[3].number, 1);
  EXPECT_EQ(x[4].number, 1);
  EXPECT_EQ(x[6].number, 0);
  EXPECT_EQ(x[7].number, 3);
  EXPECT_EQ(x[8].number, 1);
  // The long scope note over three records: offsets in step, MORE on all but the last.
  std::string text;
  for (size_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(records[i][11].bytes, "Scope note");
    // Each piece's STARTOFFSET equals the bytes joined so far, so the pieces meet with no gap or
    // overlap. If the first piece held 300 bytes, the second must start at 300.
    EXPECT_EQ(records[i][12].number, static_cast<int64_t>(text.size()));
    EXPECT_EQ(records[i][13].number, i < 3 ? 1 : 0);
    text += records[i][14].bytes;
  }
  EXPECT_EQ(text.substr(0, 30), "Cataloguing is the making of t");
  EXPECT_GT(text.size(), 600u);
  EXPECT_EQ(text.substr(text.size() - 19), "use Classification.");
  EXPECT_EQ(records[4][11].bytes, "History note");
  EXPECT_EQ(records[4][13].number, 0);
  // The subtree and its broader and narrower terms.
  EXPECT_EQ(records[5][10].bytes, "B01.01");
  EXPECT_EQ(records[5][11].bytes, "Bibliographic control");
  EXPECT_EQ(records[5][5].number, 1);
  EXPECT_EQ(records[5][2].number, 2);
  EXPECT_EQ(records[5][3].number, 1);
  EXPECT_EQ(records[7][10].bytes, "Bibliographic control");
  EXPECT_EQ(records[8][10].bytes, "Classification");
  EXPECT_EQ(records[9][10].bytes, "Metadata");
  // The TERM items of the three H records and the one E record, joined.
  EXPECT_EQ(records[10][10].bytes + records[11][10].bytes + records[12][10].bytes + records[13][10].bytes, "EDhistMt");

  // A term in two subtrees, asked without the tree's letters: flat broader terms.
  auto metadata = Records(282, Books() + "TERM=Metadata;ITEMTYPE=XTBNRHE;" + wanted);
  ASSERT_EQ(Types(metadata, 9), "XBBRRH");
  // Metadata stands in two subtrees, B01.01.02 and I01.04 in kTree. Without the tree letters, its
  // two broader terms come back flat as two B records.
  EXPECT_EQ(metadata[0][4].number, 2);
  EXPECT_EQ(metadata[1][10].bytes, "Cataloguing");
  EXPECT_EQ(metadata[2][10].bytes, "Information retrieval");
  auto subtrees = Records(282, Books() + "TERM=Metadata;ITEMTYPE=Sb;" + wanted);
  ASSERT_EQ(Types(subtrees, 9), "SSbb");
  // The second b record has RELTREE 2: the broader term of the second subtree, I01.04 under
  // Information retrieval.
  EXPECT_EQ(subtrees[3][5].number, 2);
  EXPECT_EQ(subtrees[3][10].bytes, "Information retrieval");
  // The search term finds the term too; an explicit broader term outside the tree counts.
  auto book = Records(282, Books() + "TERM='BOOK HISTORY';ITEMTYPE=XB;" + wanted);
  ASSERT_EQ(Types(book, 9), "XB");
  EXPECT_EQ(book[1][10].bytes, "Library science");

  // An unknown term is error 12 on TERM, which the client takes silently.
  EXPECT_EQ(ErrorOf(282, Books() + "TERM=Astrology;ITEMTYPE=XTSRbnHE;" + wanted), "12 TERM");
  EXPECT_EQ(ErrorOf(282, Books() + "ITEMTYPE=X;" + wanted), "12 TERM");
  EXPECT_EQ(ErrorOf(282, Books() + "TERM=Reading;ITEMTYPE=XQ;" + wanted), "23 ITEMTYPE");
}

// Rows read "KEY TERM LEVEL" in key order. Metadata appears twice, once under each broader term.
const std::vector<std::string> kTree = {
    "B01 Bibliographic control 1", "B01.01 Cataloguing 2", "B01.01.01 Classification 3", "B01.01.02 Metadata 3",
    "B01.02 Indexing 2", "B01.02.01 Thesauri 3", "I01 Information retrieval 1", "I01.01 Databases 2",
    "I01.02 Search behaviour 2", "I01.03 Information literacy 2", "I01.04 Metadata 2", "L01 Library science 1",
    "L01.01 Academic libraries 2", "L01.02 Digital libraries 2", "L01.03 Public libraries 2", "L01.04 Archives 2",
    "P01 Book history 1", "P01.01 Publishing history 2", "P01.02 Copyright 2", "P01.03 Preservation 2",
    "R01 Reading 1"};

TEST_F(ReferenceServer, TreeMoves) {
  // COLLATE, item 3, must equal KEY, item 0.
  const std::string wanted = ">KEY;TERM;LEVEL;COLLATE";
  struct Case {
    const char* body;
    bool backward;
    size_t anchor;
  } cases[] = {
      {"POSITION=F;", false, 0},
      {"POSITION=L;DIRECTION=P;", true, 21},
      {"POSITION=G;KEY=B01.01;", false, 1},
      {"POSITION=G;KEY=b01.01.02;", false, 3},
      {"POSITION=G;KEY=B01.01;DIRECTION=P;", true, 2},
      {"POSITION=G;KEY=H;", false, 6},
      {"POSITION=G;KEY=Z;", false, 21},
      {"POSITION=G;KEY=A;DIRECTION=P;", true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body);
    const std::vector<Decoded> a = talk_->Ask(283, Books() + k.body + wanted);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(a[0].header.type, kResponseBit | 283);
    std::vector<std::string> rows;
    for (const auto& r : a[0].records) {
      ASSERT_EQ(r.size(), 4u);
      EXPECT_EQ(r[3].bytes, r[0].bytes);
      rows.push_back(r[0].bytes + " " + r[1].bytes + " " + std::to_string(r[2].number));
    }
    // At the end in the direction of the move, forward at 21 or backward at 0, exactly 0 rows are
    // expected. Elsewhere ExpectWindow's minimum applies. Keys match without case (b01.01.02 gives
    // 3), and G goes to the first key at or after the one given (H gives 6).
    ExpectWindow(a[0], rows, kTree, k.backward, k.anchor, k.anchor == (k.backward ? 0u : kTree.size()) ? 0 : -1);
  }
  // No key to go to: error 12 on KEY (the client reports no entry).
  EXPECT_EQ(ErrorOf(283, Books() + "POSITION=G;KEY=;" + wanted), "12 KEY");
  EXPECT_EQ(ErrorOf(283, Books() + "POSITION=X;KEY=A;" + wanted), "23 POSITION");
}

TEST_F(ReferenceServer, SubheadingsInFileOrderWithTheirTexts) {
  const std::string wanted = ">SHTYPE;SHABBREV;SHNAME;SHSRCHNAME;FILETAG";
  // Joins the SHABBREV item of each record with commas.
  auto abbreviations = [](const std::vector<std::vector<Value>>& records) {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : ",") + r[1].bytes;
    return out;
  };
  auto p = Records(284, Books() + "SHTYPE=P;MAXRECS=32767;" + wanted);
  ASSERT_EQ(p.size(), 5u);
  // File order, not sorted: ec comes after hi.
  EXPECT_EQ(abbreviations(p), "ED,hi,ec,AL,NO");
  EXPECT_EQ(p[1][0].bytes, "P");
  EXPECT_EQ(p[1][2].bytes, "History");
  EXPECT_EQ(p[1][3].bytes, "HISTORY");
  EXPECT_EQ(p[1][4].bytes, "thes:BOOKS/sh-hi");
  // PSA in SHTYPE marks the entry standing for all subheadings.
  EXPECT_EQ(p[3][0].bytes, "PSA");  // the entry that stands for all subheadings
  EXPECT_EQ(p[3][2].bytes, "All subheadings");
  auto s = Records(284, Books() + "SHTYPE=S;MAXRECS=32767;" + wanted);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(abbreviations(s), "st,Mt,AL,NO");
  EXPECT_EQ(s[1][4].kind, Value::kEmpty);  // no text file
  // MAXRECS caps the list even though more entries exist.
  EXPECT_EQ(Records(284, Books() + "SHTYPE=S;MAXRECS=1;" + wanted).size(), 1u);
  // The FILETAG of a subheading is a tag that the remote-file requests accept.
  EXPECT_EQ(ReadFile("thes:BOOKS/sh-hi"), "History: the development of the subject over time.\n");
  EXPECT_EQ(ErrorOf(284, Books() + "SHTYPE=X;" + wanted), "23 SHTYPE");
}

TEST_F(ReferenceServer, TableOfContents) {
  // Request 269 lists the levels of the contents. FIRST counts from 1, so FIRST=3 leaves only the
  // last of the three.
  auto levels = Records(269, Books() + "FIRST=1;MAXRECS=12;>HIERARCHY;LEVEL;SLNAME;PLNAME;QB$CONTEXT");
  ASSERT_EQ(levels.size(), 3u);
  EXPECT_EQ(levels[0][2].bytes, "Subject area");
  EXPECT_EQ(levels[1][3].bytes, "Subjects");
  EXPECT_EQ(levels[2][0].bytes, "R");
  EXPECT_EQ(levels[2][4].number, 2);
  EXPECT_EQ(Records(269, Books() + "FIRST=3;MAXRECS=12;>LEVEL").size(), 1u);

  // Index 7 is TOCINDEX, the dotted path of an entry, and index 8 is NTERMS.
  const std::string wanted = ">HIERARCHY;LEVEL;ENTRYTEXT;MORE;RELTERM;ABSREC;FLDABBREV;TOCINDEX;NTERMS";
  auto paths = [](const std::vector<std::vector<Value>>& records) {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : " ") + r[7].bytes;
    return out;
  };
  // The top list: headings with their entry counts.
  auto top = Records(279, Books() + "POSITION=I;TOCINDEX=0;TOCRESPTYPE=L;MAXRECS=32767;" + wanted);
  EXPECT_EQ(paths(top), "0 1 2 3");
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0][0].bytes, "D");
  EXPECT_EQ(top[0][2].bytes, "Bibliographic control");
  EXPECT_EQ(top[0][3].number, 1);
  EXPECT_EQ(top[0][4].number, 6);
  EXPECT_EQ(top[0][6].kind, Value::kAbsent);
  EXPECT_EQ(top[0][8].number, 4);
  // A list below: the books filed under Cataloguing.
  auto books = Records(279, Books() + "POSITION=I;TOCINDEX=0.1.4;TOCRESPTYPE=L;MAXRECS=32767;" + wanted);
  // Paths count from 0: the thirteen entries of list 0.1 end at 0.1.12.
  ASSERT_EQ(books.size(), 13u);
  EXPECT_EQ(books[0][0].bytes, "R");
  EXPECT_EQ(books[0][1].number, 3);
  EXPECT_EQ(books[0][2].bytes, "Cataloguing after the network");
  EXPECT_EQ(books[0][5].number, 1);
  EXPECT_EQ(books[0][6].bytes, "*R");
  EXPECT_EQ(books[12][7].bytes, "0.1.12");
  EXPECT_EQ(books[12][8].number, 13);
  // Up: the list and the one above it, in path order.
  auto up = Records(279, Books() + "POSITION=I;TOCINDEX=0.2;TOCRESPTYPE=P1;MAXRECS=32767;" + wanted);
  EXPECT_EQ(paths(up), "0 0.0 0.1 0.2 0.3 0.4 0.5 1 2 3");
  EXPECT_EQ(paths(Records(279, Books() + "POSITION=I;TOCINDEX=0.2;TOCRESPTYPE=P0;" + wanted)),
            "0.0 0.1 0.2 0.3 0.4 0.5");
  EXPECT_TRUE(Records(279, Books() + "POSITION=I;TOCINDEX=9.9;TOCRESPTYPE=L;" + wanted).empty());
  // A record's entries by part, forward and backward.
  auto record2 = Records(279, Books() + "POSITION=A;ABSREC=2;FLDABBREV=*R;TOCRESPTYPE=M;" + wanted);
  ASSERT_FALSE(record2.empty());
  EXPECT_EQ(record2.back()[6].bytes, "#9");
  EXPECT_EQ(record2.back()[7].bytes, "0.3.7");
  for (const auto& r : record2) EXPECT_EQ(r[5].number, 2);
  // Going backward from #5 yields one entry fewer than going forward from *R. An unknown record
  // number answers empty.
  auto before = Records(279, Books() + "POSITION=A;ABSREC=2;FLDABBREV=#5;DIRECTION=P;TOCRESPTYPE=M;" + wanted);
  EXPECT_EQ(before.size() + 1, record2.size());
  EXPECT_TRUE(Records(279, Books() + "POSITION=A;ABSREC=9999;FLDABBREV=*R;TOCRESPTYPE=M;" + wanted).empty());
}

TEST_F(ReferenceServer, HelpTopicsKeywordsAndTexts) {
  const std::string wanted = ">TOPICNAME;TOPICTYPE;INDENT;HELPTAG;QB$FILETYPE";
  auto names = [](const std::vector<std::vector<Value>>& records) {
    std::string out;
    for (const auto& r : records) out += (out.empty() ? "" : ",") + r[0].bytes;
    return out;
  };
  struct Case {
    const char* body;
    const char* topics;
  } cases[] = {
      {"FIRST=1;MAXRECS=32767;", "About the sample books,Searching,Truncation,Fields,Subjects"},
      {"QB$FILETYPE=G;FIRST=1;MAXRECS=32767;", "Fields"},
      {"QB$FILETYPE=GM;FIRST=1;MAXRECS=32767;", "Fields,Subjects"},
      {"FIRST=2;MAXRECS=2;", "Searching,Truncation"},
      {"FIRST=9;MAXRECS=2;", ""},
  };
  // QB$FILETYPE keeps the topics of the listed type letters. A FIRST past the end answers with no
  // records.
  for (const Case& k : cases) EXPECT_EQ(names(Records(268, Books() + k.body + wanted)), k.topics) << k.body;
  auto all = Records(268, Books() + "FIRST=1;MAXRECS=32767;" + wanted);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[0][1].bytes, "T");
  EXPECT_EQ(all[2][1].bytes, "QB$S");
  EXPECT_EQ(all[2][2].number, 1);
  // HELPTAG is a tag that ReadFile can open, and its bytes match the fixture text.
  EXPECT_EQ(all[1][3].bytes, "help:BOOKS/searching");
  EXPECT_EQ(ReadFile("help:BOOKS/searching"), kuvztest::ReadFile(kuvztest::FixturePath("thesaurus/books-searching.txt")));
  EXPECT_EQ(ErrorOf(268, Books() + "QB$FILETYPE=X;" + wanted), "23 QB$FILETYPE");

  // Keywords in order without case; an empty keyword repeats the one before.
  auto keywords = Records(285, Books() + "FIRST=1;MAXRECS=32767;>KEYWORD;INDEX");
  std::string rows;
  for (const auto& r : keywords)
    rows += (r[0].kind == Value::kEmpty ? std::string("~") : r[0].bytes) + ":" + std::to_string(r[1].number) + " ";
  EXPECT_EQ(rows, "fields:2 search:0 ~:1 ~:2 Subjects:3 ");
  // FIRST=3 lands on an entry whose keyword is empty in the full list, yet here it is named in
  // full.
  auto mid = Records(285, Books() + "FIRST=3;MAXRECS=1;>KEYWORD;INDEX");
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid[0][0].bytes, "search");  // the first record of an answer names its keyword

  // A list longer than thirteen messages goes out whole, in order.
  const uint32_t many = talk_->Open("MANY");
  ASSERT_NE(many, 0u);
  const std::vector<Decoded> long_list = talk_->Ask(268, "DBHANDLE=" + std::to_string(many) + ";FIRST=1;MAXRECS=32767;" + wanted);
  EXPECT_GE(long_list.size(), 13u);
  size_t count = 0;
  for (const Decoded& d : long_list) count += d.records.size();
  EXPECT_EQ(count, 240u);
  EXPECT_EQ(long_list.back().records.back()[0].bytes, "Help topic number 239");
  // That database holds no records: it describes itself, and record requests are refused.
  const std::string m = "DBHANDLE=" + std::to_string(many) + ";";
  // A database with no control file still answers information requests, with NRECS 0 and no
  // thesaurus.
  auto info = Records(265, m + ">DBID;NRECS;THESAURUS;TOC");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0][0].bytes, "MANY");
  EXPECT_EQ(info[0][1].number, 0);
  EXPECT_EQ(info[0][2].kind, Value::kEmpty);
  EXPECT_TRUE(Records(266, m + "FIRST=1;MAXRECS=32767;>FLDABBREV").empty());
  EXPECT_TRUE(Records(267, m + "FIRST=1;MAXRECS=32767;>STOPWORD").empty());
  EXPECT_EQ(ErrorOf(272, m + "SEARCHREQ=\"x\";>NRECS"), "26 no control file");
  EXPECT_EQ(ErrorOf(276, m + "POSITION=A;ABSREC=1;>DATA"), "26 no control file");
  // Any non-error answer to 264 counts as "answered". After it, the same handle is refused with 24
  // DBHANDLE, while request 268 on it worked above.
  EXPECT_EQ(ErrorOf(264, m), "answered");
  EXPECT_EQ(ErrorOf(268, m + ">TOPICNAME"), "24 DBHANDLE");
}

TEST_F(ReferenceServer, GraphicsAndTheirBytes) {
  const std::string wanted = ">GRAFTAG;FILETYPE;FILEEXTTYPE";
  // Item indexes: 0 GRAFTAG, a tag ReadFile can open; 1 FILETYPE; 2 FILEEXTTYPE.
  auto map = Records(286, Books() + "GRAPHICREF=map1;" + wanted);
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map[0][0].bytes, "graf:BOOKS/map1.bmp");
  EXPECT_EQ(map[0][1].bytes, "B");
  EXPECT_EQ(map[0][2].number, 3);
  EXPECT_EQ(ReadFile(map[0][0].bytes), kuvztest::ReadFile(kuvztest::FixturePath("thesaurus/books-map.bmp")));
  auto note = Records(286, Books() + "GRAPHICREF=note1;" + wanted);
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0][1].bytes, "T");
  EXPECT_EQ(note[0][2].number, 0);
  // An unknown or missing GRAPHICREF gets 12, "no entry".
  EXPECT_EQ(ErrorOf(286, Books() + "GRAPHICREF=map2;" + wanted), "12 GRAPHICREF");
  EXPECT_EQ(ErrorOf(286, Books() + wanted), "12 GRAPHICREF");
}

// Requests that are wrong get an error with the key at fault, never silence or a crash.
TEST_F(ReferenceServer, BadRequestsAreRefused) {
  // error is EC and DM joined by a space. A bad number is named by its value (abc, 99999999999, x,
  // -), while TOCINDEX, TOCRESPTYPE, ABSREC and FLDABBREV are named by their key.
  struct Case {
    uint16_t type;
    std::string body;
    const char* error;
  } cases[] = {
      {281, "POSITION=X;WORD=A;>WORD", "23 POSITION"},
      {281, "POSITION=G;WORD=A;RELTERM=abc;>WORD", "23 abc"},
      {281, "POSITION=G;WORD=A;MAXWORDS=99999999999;>WORD", "23 99999999999"},
      {279, "POSITION=I;TOCINDEX=a.b;TOCRESPTYPE=L;>TOCINDEX", "23 TOCINDEX"},
      {279, "POSITION=I;TOCINDEX=0..1;TOCRESPTYPE=L;>TOCINDEX", "23 TOCINDEX"},
      {279, "POSITION=I;TOCINDEX=0.0.0.0.0.0.0.0.0.0.0.0;TOCRESPTYPE=L;>TOCINDEX", "23 TOCINDEX"},
      {279, "POSITION=I;TOCINDEX=70000;TOCRESPTYPE=L;>TOCINDEX", "23 TOCINDEX"},
      {279, "POSITION=I;TOCINDEX=0;TOCRESPTYPE=Q;>TOCINDEX", "23 TOCRESPTYPE"},
      {279, "POSITION=I;TOCINDEX=0;TOCRESPTYPE=P99;>TOCINDEX", "23 TOCRESPTYPE"},
      {279, "POSITION=A;FLDABBREV=*R;>TOCINDEX", "23 ABSREC"},
      {279, "POSITION=A;ABSREC=2;FLDABBREV=#x;>TOCINDEX", "23 FLDABBREV"},
      {279, "POSITION=Z;>TOCINDEX", "23 POSITION"},
      {268, "FIRST=x;>TOPICNAME", "23 x"},
      {285, "MAXRECS=-;>KEYWORD", "23 -"},
  };
  for (const Case& k : cases) EXPECT_EQ(ErrorOf(k.type, Books() + k.body), k.error) << k.type << " " << k.body;
  // Each reference request type refuses an unknown handle (77) and a body with no handle alike,
  // with 24 DBHANDLE.
  for (uint16_t type : {268, 269, 279, 281, 282, 283, 284, 285, 286}) {
    EXPECT_EQ(ErrorOf(type, "DBHANDLE=77;>TERM"), "24 DBHANDLE") << type;
    EXPECT_EQ(ErrorOf(type, ">TERM"), "24 DBHANDLE") << type;
  }
  // The connection still serves after all that.
  EXPECT_EQ(Records(286, Books() + "GRAPHICREF=map1;>GRAFTAG").size(), 1u);
}

}  // namespace
