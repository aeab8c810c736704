// Net databases against kuvserver serving the tool-built bibliographic sample: the database
// information by the server's VERSION and PREFIX (requests read from the request log), the
// field table and stopwords, files through the cache, clones, and list entries that cannot
// be opened.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/db/group/groupdb.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nqbfile.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/support/tooldb.h"

namespace nettest {
namespace {

class StandIn : public NetTest {
 protected:
  static void SetUpTestSuite() {
    built_ = new kuvztest::TempDir;
    error_ = kuvztest::BuildBibDatabase(built_->path(), "BOOKS", &books_);
    if (error_.empty()) {
      std::filesystem::create_directories(built_->path() + "/articles");
      error_ = kuvztest::BuildBibDatabase(built_->path() + "/articles", "ARTICLES", &articles_);
    }
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  void SetUp() override {
    NetTest::SetUp();
    ASSERT_TRUE(error_.empty()) << error_;
  }
  void TearDown() override {
    CloseList();
    NetTest::TearDown();
  }

  // Starts a server of this kind on the sample (in a directory of its own), opens the access
  // and a refreshed database list over it.
  void Serve(const std::string& config, const std::string& booksExtra = "") {
    CloseList();
    CloseAccess();
    server_ = std::make_unique<kuvztest::KuvserverRun>();
    const std::string where = dir / ("s" + std::to_string(++servers_));
    std::filesystem::create_directories(where);
    kuvztest::WriteFile(where + "/help1.txt", Help());
    const std::string error = server_->Start(
        where,
        {{"BOOKS", books_.control(), "name = \"Sample books\"\n" + booksExtra},
         {"ARTICLES", articles_.control(), "name = \"Sample articles\"\n"},
         {"GONE", "", "name = Gone\n"}},
        config + "\n[file coretag:help1]\npath = help1.txt\n");
    ASSERT_TRUE(error.empty()) << error;
    Open({"/2/127.0.0.1/" + std::to_string(server_->port())});
    listHandle_ = NetDBListCreate(mmHNULL);
    list = static_cast<DBList*>(mmLock(listHandle_));
    list->Activate();
    ASSERT_TRUE(list->Refresh());
  }
  void CloseList() {
    if (!list) return;
    list->DeActivate();
    list->Destroy();
    mmFree(listHandle_);
    list = nullptr;
  }
  // Lines of the request log that hold `what`.
  int Logged(const std::string& what) const {
    const std::string log = server_->RequestLog();
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  std::string LoggedLine(const std::string& what) const {
    const std::string log = server_->RequestLog();
    const size_t at = log.find(what);
    if (at == std::string::npos) return "";
    const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    return log.substr(start, log.find('\n', at) - start);
  }
  mmHandle OpenBooks() { return OpenListed("BOOKS"); }
  mmHandle OpenListed(const char* id) {
    const int32_t i = list->FindByID(id);
    EXPECT_GE(i, 0);
    return i >= 0 ? list->Open(static_cast<uint32_t>(i), 0) : mmHNULL;
  }
  static std::string Help() {
    std::string text;
    for (int i = 0; i < 3000; ++i) text.push_back(static_cast<char>('a' + i % 26));
    return text;
  }

  void StopServer() { server_.reset(); }

  DBList* list = nullptr;

 private:
  static kuvztest::TempDir* built_;
  static kuvztest::ToolDatabase books_, articles_;
  static std::string error_;
  std::unique_ptr<kuvztest::KuvserverRun> server_;
  mmHandle listHandle_ = mmHNULL;
  int servers_ = 0;
};

kuvztest::TempDir* StandIn::built_ = nullptr;
kuvztest::ToolDatabase StandIn::books_;
kuvztest::ToolDatabase StandIn::articles_;
std::string StandIn::error_;

TEST_F(StandIn, InformationItemsByServerVersionAndPrefix) {
  struct Case {
    const char* prefix;
    int version;
    int infoRequests;  // 265 requests in the log
    bool tags;         // a 10100 request
    bool shortName;    // SHORTNAME asked
    const char* charset;
    const char* toc;
  } cases[] = {
      {"QB$", 10, 2, true, true, "<absent>", "1"},
      {"QB$", 8, 2, true, true, "pc-437", "1"},
      {"QB$", 6, 2, true, true, "pc-437", "0"},
      {"QB$", 2, 2, true, false, "pc-437", "0"},
      {"KU$", 10, 1, false, true, "<absent>", "1"},
      {"QB$Z3950$", 5, 1, false, true, "<absent>", "0"},  // not exactly QB$: not the maker's
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.prefix) + " " + std::to_string(k.version));
    ASSERT_NO_FATAL_FAILURE(Serve("prefix = " + std::string(k.prefix) + "\nversion = " + std::to_string(k.version) + "\n",
          "item.TOC = 1\nitem.THESAURUS = Thes\nitem.QB$GRAPHICS = 1\ntag.KUV.Colour = blue\n"));
    const mmHandle h = OpenBooks();
    ASSERT_NE(h, mmHNULL) << LastErrorMsg();
    VDB* db = static_cast<VDB*>(mmLock(h));
    ASSERT_TRUE(db->Activate());
    EXPECT_EQ(Logged("type=263 "), 1);
    EXPECT_EQ(Logged("type=265 "), k.infoRequests);
    EXPECT_EQ(Logged("type=10100 "), k.tags ? 1 : 0);
    const std::string first = LoggedLine("type=265 ");
    EXPECT_NE(first.find("wanted=DBID;DBNAME;IPNAME;PUBLISHER;DETAILS;DATESCOVERED;COPYRIGHT"), std::string::npos) << first;
    EXPECT_EQ(first.find(";SHORTNAME;FAKENEAR") != std::string::npos, k.shortName) << first;
    EXPECT_EQ(Logged("wanted=QB$DBSETID;QB$BITMAP;QB$BUFFER;QB$ABSTRACT"), k.infoRequests - 1);
    EXPECT_EQ(Logged("type=266 "), 1);
    EXPECT_EQ(Logged("type=267 "), 1);
    // Items from the server's answers, the list entry and the creator.
    EXPECT_EQ(DbItem(db, "L01"), "BOOKS");
    EXPECT_EQ(DbItem(db, "L03"), "Sample books");
    EXPECT_EQ(DbItem(db, "D01"), "61");
    EXPECT_EQ(DbItem(db, "D53"), "61");
    EXPECT_EQ(DbItem(db, "D54"), "1");
    EXPECT_EQ(DbItem(db, "D18"), "Thes");
    EXPECT_EQ(DbItem(db, "!10"), k.toc);
    EXPECT_EQ(DbItem(db, "C00.ALL"), k.charset);
    const bool maker = k.infoRequests == 2;
    EXPECT_EQ(DbItem(db, "!01"), maker ? "1" : "<absent>");
    EXPECT_EQ(DbItem(db, "!13"), maker ? "1" : "<absent>");
    EXPECT_EQ(DbItem(db, "KUV.COLOUR"), maker ? "blue" : "<absent>");
    EXPECT_EQ(DbItem(db, ":N13"), std::to_string(k.version));  // from the list entry
    db->DeActivate();
    DropDatabase(h);
    EXPECT_EQ(Logged("type=264 "), 1);
  }
}

TEST_F(StandIn, FieldTableAndStopwordsOfTheSample) {
  ASSERT_NO_FATAL_FAILURE(Serve(""));
  const mmHandle h = OpenBooks();
  ASSERT_NE(h, mmHNULL) << LastErrorMsg();
  VDB* db = static_cast<VDB*>(mmLock(h));
  db->Activate();
  FieldTable* t = db->Fields;
  t->Activate();
  ASSERT_EQ(t->Lookup("TI", 0), 1);
  EXPECT_STREQ(t->Skipto(0)->Description, "Title");
  EXPECT_NE(t->Skipto(0)->Flags & cFIELD_DISPLAY, 0u);
  ASSERT_EQ(t->Lookup("PY", 0), 1);
  EXPECT_EQ(t->Skipto(0)->Kind, 1u);  // a numeric limit field
  EXPECT_NE(t->Skipto(0)->Flags & cFIELD_LIMIT, 0u);
  EXPECT_EQ(t->Lookup("ALL", 1), 4);  // the super field: TI, AU, SU, AB
  EXPECT_EQ(t->Lookup("TI,AU,SU,PY,PU,IB,AB,LA", 0), 8);
  t->DeActivate();
  SortedList* s = db->Stopwords;
  s->Activate();
  EXPECT_GT(s->Count(), 5u);
  SortedListItem it{};
  EXPECT_TRUE(s->Seek("THE", 3, nullptr, &it));
  EXPECT_FALSE(s->Seek("LIBRARY", 7, nullptr, &it));
  s->DeActivate();
  db->DeActivate();
  DropDatabase(h);
}

// A file of the database: the tag becomes coretag:help1, read in 960-byte blocks through
// the cache; the second read of the same bytes asks nothing.
TEST_F(StandIn, DatabaseFileThroughTheCache) {
  ASSERT_NO_FATAL_FAILURE(Serve(""));
  const mmHandle h = OpenBooks();
  ASSERT_NE(h, mmHNULL);
  VDB* db = static_cast<VDB*>(mmLock(h));
  db->Activate();
  QBFile* f = db->OpenFile("BOOKS", "help1");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Open()) << LastErrorMsg();
  EXPECT_EQ(Logged("TAG=coretag:help1"), 1);
  EXPECT_EQ(f->Size(), 3000u);
  std::string buffer(2000, '\0');
  EXPECT_EQ(f->Read(buffer.data(), 1000, 2000, 0), 2000u);
  EXPECT_EQ(buffer, Help().substr(1000, 2000));
  EXPECT_EQ(Logged("SEEKTO=960;NBYTES=960"), 1);
  EXPECT_EQ(Logged("SEEKTO=1920;NBYTES=960"), 1);
  EXPECT_EQ(Logged("SEEKTO=2880;NBYTES=960"), 1);
  EXPECT_EQ(f->Read(buffer.data(), 1100, 1900, 0), 1900u);
  EXPECT_EQ(Logged("type=261 "), 3);
  EXPECT_EQ(f->Tell(), 3000u);
  f->Close();
  EXPECT_EQ(Logged("type=260 "), 1);
  f->Destroy();
  mmFree(f);
  // Opened again while its blocks are cached: no open on the server, no reads; the size
  // comes from the file information.
  QBFile* again = db->OpenFile("BOOKS", "help1");
  ASSERT_TRUE(again->Open());
  EXPECT_EQ(Logged("type=259 "), 1);
  EXPECT_EQ(again->Read(buffer.data(), 2000, 500, 0), 500u);
  EXPECT_EQ(buffer.substr(0, 500), Help().substr(2000, 500));
  EXPECT_EQ(Logged("type=261 "), 3);
  EXPECT_EQ(again->Size(), 3000u);
  EXPECT_EQ(Logged("type=258 "), 1);
  again->Close();
  EXPECT_EQ(Logged("type=260 "), 1);  // never opened on the server: nothing to close
  again->Destroy();
  mmFree(again);
  // A file the server does not have.
  QBFile* none = db->OpenFile("BOOKS", "nohelp");
  ClearError();
  EXPECT_FALSE(none->Open());
  EXPECT_EQ(LastErrorCode(), ecNetFileNotFound);
  EXPECT_EQ(none->OpenCount(), 0u);
  ClearError();
  none->Destroy();
  mmFree(none);
  db->DeActivate();
  DropDatabase(h);
}

// A clone and its original each close their own handle; the connection goes back once.
// A listed database without files cannot be opened and keeps no connection.
TEST_F(StandIn, ClonesAndEntriesThatCannotBeOpened) {
  ASSERT_NO_FATAL_FAILURE(Serve(""));
  const mmHandle h = OpenBooks();
  ASSERT_NE(h, mmHNULL);
  VDB* db = static_cast<VDB*>(mmLock(h));
  db->Activate();
  const mmHandle c = db->Clone();
  ASSERT_NE(c, mmHNULL);
  db->DeActivate();
  EXPECT_EQ(Logged("type=263 "), 2);
  DropDatabase(c);
  DropDatabase(h);
  EXPECT_EQ(Logged("type=264 "), 2);
  const int32_t gone = list->FindByID("GONE");
  ASSERT_GE(gone, 0);
  EXPECT_EQ(list->Open(static_cast<uint32_t>(gone), 0), mmHNULL);
  EXPECT_EQ(LastErrorCode(), ecNetNotOpened);
  ClearError();
  EXPECT_EQ(sa->Connect(0), 1);  // every slot is free again
  sa->Release(1);
}

// Two databases opened from the list, searched as a group: the counts add up, and records
// come from the member that holds them.
TEST_F(StandIn, GroupOfTwoListedDatabases) {
  ASSERT_NO_FATAL_FAILURE(Serve(""));
  const char* query = "IN(\"LIBRARIES\",\"TI\")";
  uint32_t alone[2] = {};
  const char* ids[] = {"BOOKS", "ARTICLES"};
  for (int m = 0; m < 2; ++m) {
    const mmHandle h = OpenListed(ids[m]);
    ASSERT_NE(h, mmHNULL) << LastErrorMsg();
    VDB* db = static_cast<VDB*>(mmLock(h));
    db->Activate();
    db->Search->Activate();
    db->Search->SetQuery(query);
    SearchCounts counts{};
    ASSERT_TRUE(db->Search->Search(&counts, 1, 0)) << LastErrorMsg();
    alone[m] = counts.Records;
    db->Search->DeActivate();
    db->DeActivate();
    DropDatabase(h);
  }
  ASSERT_GT(alone[0], 0u);
  ASSERT_GT(alone[1], 0u);
  const mmHandle gh = GroupDatabaseCreate("ALL");
  VDB* g = static_cast<VDB*>(mmLock(gh));
  ASSERT_TRUE(g->Activate());
  for (const char* id : ids) ASSERT_TRUE(g->AddMember(OpenListed(id)));
  g->Search->Activate();
  g->Records->Activate();
  g->Search->SetQuery(query);
  SearchCounts counts{};
  ASSERT_TRUE(g->Search->Search(&counts, 1, 0)) << LastErrorMsg();
  EXPECT_EQ(counts.Records, alone[0] + alone[1]);
  // The first record of the second member carries an ISSN; the books have none.
  for (const uint32_t ordinal : {0u, alone[0]}) {
    ASSERT_TRUE(g->Search->LoadResult(nullptr, static_cast<int32_t>(ordinal))) << ordinal;
    g->Records->SetFieldList(nullptr);
    int32_t part = -1;
    const bool hasIssn = g->Records->GotoKey("IS", &part) != nullptr;
    EXPECT_EQ(hasIssn, ordinal == alone[0]) << ordinal;
  }
  g->Records->DeActivate();
  g->Search->DeActivate();
  g->DeActivate();
  DropDatabase(gh);
  EXPECT_EQ(sa->Connect(0), 1);  // the members gave their connections back
  sa->Release(1);
}

// The server goes while a database is open: destroying it still frees everything, and the
// failed close leaves no error behind.
TEST_F(StandIn, DestroyAfterTheServerWent) {
  ASSERT_NO_FATAL_FAILURE(Serve(""));
  const mmHandle h = OpenBooks();
  ASSERT_NE(h, mmHNULL);
  StopServer();
  handler->waitAnswers = {true, true};
  DropDatabase(h);
  EXPECT_EQ(LastErrorCode(), 0);
}

}  // namespace
}  // namespace nettest
