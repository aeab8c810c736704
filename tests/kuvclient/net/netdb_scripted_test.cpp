// Net databases against a scripted CSTS peer: the database information by the server's
// PREFIX and VERSION, the field table and stopwords, answers that span messages or do not
// hold together, clones on one connection, and remote files through the file cache.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>

#include "lib/db/charset.h"
#include "lib/db/structidx.h"
#include "lib/util/sarray.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nqbfile.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/kuvclient/net/scripted.h"

namespace nettest {
namespace {

using Items = std::map<std::string, std::string>;  // wanted key -> encoded item

// A server of one kind with databases by DH: answers 256, 263, 264, 265, 266, 267, 10100 and
// the file requests from what the test puts here.
struct DbScript {
  std::string prefix = "QB$";
  int32_t version = 10;
  std::map<std::string, int32_t> handles{{"BOOKS", 7}};  // DBID -> DH (0: refused)
  Items info;                        // 265 items, any list
  std::vector<std::string> fields;   // 266 records
  std::vector<std::string> stopwords;
  std::vector<std::pair<std::string, std::string>> tags;
  std::map<uint16_t, std::vector<std::string>> raw;  // messages sent as they are (the id set)
  std::set<uint16_t> hangUp;                         // requests answered by closing the connection
  std::map<int32_t, std::string> files;  // DH -> text of every file of that database
  int32_t nextFile = 1;
  std::map<int32_t, std::string> open;  // FH -> text

  // Records spread over messages of at most `perMessage` records, flag 0x0001 on all but the last.
  static std::vector<std::string> List(uint16_t type, uint32_t id, const std::vector<std::string>& records,
                                       size_t perMessage = 3) {
    std::vector<std::string> out;
    for (size_t i = 0; i < records.size() || out.empty(); i += perMessage) {
      const size_t end = std::min(records.size(), i + perMessage);
      std::vector<std::string> part(records.begin() + static_cast<long>(std::min(i, records.size())),
                                    records.begin() + static_cast<long>(end));
      out.push_back(Response(type, id, end < records.size() ? 0x0001 : 0, part));
    }
    return out;
  }

  std::vector<std::string> operator()(const ScriptRequest& r) {
    if (hangUp.count(r.type)) return {kHangUp};
    if (raw.count(r.type)) {
      std::vector<std::string> out = raw[r.type];
      for (std::string& m : out)
        for (int i = 0; i < 4; ++i) m[8 + i] = static_cast<char>(r.id >> (24 - 8 * i));
      return out;
    }
    switch (r.type) {
      case 256: return {ServerInfoAnswer(r, prefix, version)};
      case 263: {
        const auto it = handles.find(r.Get("DBID"));
        if (it == handles.end() || it->second == 0) return {TextMessage(1, r.id, "EC=26;UM='not available';")};
        return {Response(263, r.id, 0, {item::Num(it->second)})};
      }
      case 264: return {Response(264, r.id, 0, {})};
      case 265: {
        std::string rec;
        for (const std::string& w : r.wanted) rec += info.count(w) ? info.at(w) : item::Absent();
        return {Response(265, r.id, 0, {rec})};
      }
      case 266: return List(266, r.id, fields);
      case 267: return List(267, r.id, stopwords);
      case 10100: {
        std::vector<std::string> records;
        for (const auto& [t, v] : tags) records.push_back(item::Text(t) + item::Text(v));
        return List(10100, r.id, records, 2);
      }
      case 259: {
        const int32_t dh = std::atoi(r.Get("DBHANDLE").c_str());
        if (!files.count(dh)) return {TextMessage(1, r.id, "EC=12;UM='no file';")};
        open[nextFile] = files[dh];
        return {Response(259, r.id, 0, {item::Num(nextFile++) + item::Num(static_cast<int32_t>(files[dh].size()))})};
      }
      case 261: {
        const std::string& text = open[std::atoi(r.Get("FILEHANDLE").c_str())];
        const size_t at = std::min<size_t>(text.size(), std::stoul(r.Get("SEEKTO")));
        const size_t n = std::min<size_t>(text.size() - at, std::stoul(r.Get("NBYTES")));
        return {Response(261, r.id, at + n < text.size() ? 0x0010 : 0, {item::Raw(text.substr(at, n))})};
      }
      case 260: return {Response(260, r.id, 0, {})};
      default: return {TextMessage(1, r.id, "EC=20;UM=unknown;")};
    }
  }
};

// A 266 record with the given wanted-order values; keys not given are absent.
std::string FieldRecord(const Items& values) {
  static const char* const kWanted[] = {
      "FLDTYPE", "FLDABBREV", "SHOWABBREV", "FLDNAME", "DATATYPE", "MASK", "HELPTAG", "HIDDEN", "SHOWIDX",
      "DISPLAY", "CANPRINT", "CANDOWNLOAD", "FULLTEXT", "SEARCH", "FLDSEARCH", "SNEAR", "WNEAR", "WSEQ", "ALPHA",
      "NUMBERS", "NORMALISED", "INTEGER", "IXSTOPW", "INDEX", "LIMIT", "UNIVERSAL", "MULTIPLE", "THESAURUS",
      "MEMBERLIST", "QB$RANGE", "QB$DOUBLEPOST", "QB$SENTENCES", "QB$SENTPOST", "QB$SENTINST", "QB$WORDINST"};
  std::string rec;
  for (const char* w : kWanted) rec += values.count(w) ? values.at(w) : item::Absent();
  return rec;
}

class ScriptedDatabase : public NetTest {
 protected:
  // A database-list entry for BOOKS on the scripted server.
  mmHandle MakeEntry(const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    mmHandle h = ConfigCreate();
    Config* c = static_cast<Config*>(mmLock(h));
    ConfigActivate(c);
    ConfigStoreItem(c, "L01", "BOOKS", 6);
    ConfigStoreItem(c, "L31", "1", 2);
    for (const auto& [t, v] : extra) ConfigStoreItem(c, t.c_str(), v.c_str(), v.size() + 1);
    ConfigDeActivate(c);
    entries_.push_back(h);
    return h;
  }
  void TearDown() override {
    for (mmHandle h : entries_) {
      ConfigDestroy(static_cast<Config*>(mmLock(h)));
      mmFree(h);
    }
    NetTest::TearDown();
  }

 private:
  std::vector<mmHandle> entries_;
};

// How the answers become items (the server kinds are the stand-in tests'): texts when not
// empty, "when 1" items only for a leading 1, numbers worked on, the list entry's items kept.
TEST_F(ScriptedDatabase, InformationItems) {
  DbScript script;
  script.info = {{"DBID", item::Text("BOOKS")},       {"DBNAME", item::Text("Books of the world")},
                 {"IPNAME", item::Text("")},          {"DATESCOVERED", item::Text("1990-1995")},
                 {"NRECS", item::Num(61)},            {"RECORDS", item::Text("1")},
                 {"FNEAR", item::Text("0")},          {"CASESENS", item::Text("10")},
                 {"CANPRINT", item::Num(2)},          {"THESAURUS", item::Text("MeSH")},
                 {"INACTIVITY", item::Num(30)},       {"SHORTNAME", item::Text("Bks")},
                 {"QB$DBSETID", item::Text("BIB")},   {"QB$TABLES", item::Num(0)}};
  script.tags = {{"I1.DEF", "marc"}, {"ABC", "1"}, {"X.Y", "z"}};
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const int conn = sa->Connect(0);
  const std::string address = server.address();
  const mmHandle h = NetDatabaseCreate(sa, conn, MakeEntry({{":N01", address}}));
  ASSERT_NE(h, mmHNULL) << LastErrorMsg();
  VDB* db = static_cast<VDB*>(mmLock(h));
  ASSERT_TRUE(db->Activate());
  EXPECT_EQ(db->Type, cVDB_REMOTE);
  EXPECT_EQ(server.Requests(265)[0].Get("DBHANDLE"), "7");
  const struct {
    const char* tag;
    const char* value;
  } items[] = {
      {"L03", "Books of the world"}, {"L04", "<absent>"}, {"L17", "1990"}, {"D01", "61"}, {"D53", "61"},
      {"!14", "1"}, {"!15", "<absent>"}, {"!19", "10"}, {"!05", "1"}, {"D26", "30"}, {"D54", "1"},
      {"L08", "Bks"}, {"L07", "BIB"}, {"!07", "<absent>"}, {"!01", "1"}, {"I1.DEF", "marc"}, {"X.Y", "z"},
      {"L31", "1"}, {":N01", address.c_str()},
  };
  for (const auto& it : items) EXPECT_EQ(DbItem(db, it.tag), it.value) << it.tag;
  int32_t c4 = 0;
  ASSERT_EQ(ConfigGetItemLength(db->DI, ":N04"), 4);
  std::memcpy(&c4, ConfigGetItem(db->DI, ":N04"), 4);
  EXPECT_EQ(c4, conn);
  // The database as a member of itself, with every part.
  EXPECT_EQ(db->Count(), 1u);
  EXPECT_EQ(db->GetMember(0), db);
  EXPECT_EQ(db->GetMember(1), nullptr);
  EXPECT_EQ(db->FindMember("BOOKS"), 0);
  EXPECT_EQ(db->FindMember("books"), cNOT_FOUND);
  EXPECT_TRUE(db->CheckConnection());
  for (const void* part : {static_cast<const void*>(db->Fields), static_cast<const void*>(db->Stopwords),
                           static_cast<const void*>(db->Dictionary), static_cast<const void*>(db->Search),
                           static_cast<const void*>(db->Records), static_cast<const void*>(db->Thes),
                           static_cast<const void*>(db->Help), static_cast<const void*>(db->Contents),
                           static_cast<const void*>(db->Graphics)})
    EXPECT_NE(part, nullptr);
  // Switched-off parts find nothing (this database has no thesaurus tree).
  TreeEntry entry{};
  EXPECT_FALSE(db->Thes->Hierarchy->Skipto(nullptr, "x", &entry));
  TocEntry top{};
  EXPECT_FALSE(db->Contents->Top(&top));
  db->DeActivate();
  DropDatabase(h);
  EXPECT_EQ(server.Requests(264).size(), 1u);
  EXPECT_EQ(sa->Connect(0), conn);  // released on destruction
  sa->Release(conn);
}

TEST_F(ScriptedDatabase, TagsSetTheCharacterSetOfOldMakerServers) {
  DbScript script;
  script.version = 8;
  script.info = {{"DBID", item::Text("BOOKS")}};
  script.tags = {{"C00.ALL", "ISO-8859-1"}};
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const mmHandle h = NetDatabaseCreate(sa, sa->Connect(0), MakeEntry());
  ASSERT_NE(h, mmHNULL);
  VDB* db = static_cast<VDB*>(mmLock(h));
  db->Activate();
  EXPECT_EQ(DbItem(db, "C00.ALL"), "ISO-8859-1");
  db->DeActivate();
  DropDatabase(h);
}

TEST_F(ScriptedDatabase, FieldTableAndStopwords) {
  DbScript script;
  script.info = {{"DBID", item::Text("BOOKS")}, {"QB$DBSETID", item::Text("")}};
  script.fields = {
      FieldRecord({{"FLDTYPE", item::Text("F")}, {"FLDABBREV", item::Text("TI")}, {"FLDNAME", item::Text("Title")},
                   {"DATATYPE", item::Text("NA")}, {"DISPLAY", item::Num(1)}, {"SEARCH", item::Num(1)},
                   {"INDEX", item::Num(1)}, {"HELPTAG", item::Text(std::string(30, 'h'))},
                   {"QB$SENTENCES", item::Num(255)}}),
      FieldRecord({{"FLDTYPE", item::Text("H")}, {"FLDABBREV", item::Text("TX")}, {"FULLTEXT", item::Num(1)},
                   {"DATATYPE", item::Text("MA")}, {"INDEX", item::Num(2)}, {"QB$SENTENCES", item::Num(3)}}),
      FieldRecord({{"FLDTYPE", item::Text("F")}, {"FLDABBREV", item::Text("MX")}, {"DATATYPE", item::Text("AM")}}),
      FieldRecord({{"FLDTYPE", item::Text("V")}, {"FLDABBREV", item::Text("ALL")}, {"DATATYPE", item::Text("C")},
                   {"MEMBERLIST", item::Raw("TI,TX")}, {"LIMIT", item::Num(1)}, {"INDEX", item::Num(3)}}),
      FieldRecord({{"FLDTYPE", item::Text("F")}, {"FLDABBREV", item::Text("HITS")}, {"DATATYPE", item::Text("A")},
                   {"HIDDEN", item::Num(1)}}),
  };
  for (const char* w : {"A", "AN", "OF", "THE"}) script.stopwords.push_back(item::Text(w));
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const mmHandle h = NetDatabaseCreate(sa, sa->Connect(0), MakeEntry());
  ASSERT_NE(h, mmHNULL) << LastErrorMsg();
  VDB* db = static_cast<VDB*>(mmLock(h));
  db->Activate();
  ASSERT_EQ(server.Requests(266).size(), 1u);
  EXPECT_EQ(server.Requests(266)[0].Get("MAXRECS"), "32767");
  EXPECT_EQ(server.Requests(266)[0].wanted.size(), 35u);
  FieldTable* t = db->Fields;
  t->Activate();
  struct Want {
    const char* name;
    int32_t id;
    uint32_t kind, indexKind, low, high, flags;
  } wants[] = {
      // Kinds: the last of the DATATYPE letters A, N, M, C wins; kinds 3 and 4 have no numbers.
      {"TI", 1, 0, 2, 1, 1, 0x1 | 0x8 | 0x20},
      {"TX", 2, 0, 1, 256, 32767, 0x200 | 0x40000},  // full text: 256-32767; FLDTYPE H
      {"MX", 3, 3, 0, 0, 0, 0},
      {"ALL", 0, 4, 3, 0, 0, 0x40},
      {"HITS", 4, cHITFIELD, 0, 4, 4, 0x1000},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(t->Lookup(w.name, 0), 1);
    const FieldInfo* f = t->Skipto(0);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->Id, w.id);
    EXPECT_EQ(f->Kind, w.kind);
    EXPECT_EQ(f->IndexKind, w.indexKind);
    EXPECT_EQ(f->LowNumber, w.low);
    EXPECT_EQ(f->HighNumber, w.high);
    EXPECT_EQ(f->Flags, w.flags) << std::hex << f->Flags;
  }
  ASSERT_EQ(t->Lookup("TI", 1), 1);
  const FieldInfo* ti = t->Skipto(0);
  EXPECT_STREQ(ti->Description, "Title");
  EXPECT_EQ(std::string(ti->HelpTag), std::string(22, 'h'));
  EXPECT_EQ(ti->Carried1[0], 0xFFFFFFFFu);
  t->DeActivate();
  SortedList* s = db->Stopwords;
  s->Activate();
  EXPECT_EQ(s->Count(), 4u);
  SortedListItem it{};
  EXPECT_TRUE(s->Seek("OF", 2, nullptr, &it));
  s->DeActivate();
  db->DeActivate();
  DropDatabase(h);
}

TEST_F(ScriptedDatabase, EmptyAnswersAndSplitLists) {
  DbScript script;
  script.prefix = "XY$";
  script.info = {{"DBID", item::Text("BOOKS")}};
  for (int i = 0; i < 7; ++i)  // over three messages
    script.fields.push_back(FieldRecord({{"FLDTYPE", item::Text("F")}, {"FLDABBREV", item::Text("F" + std::to_string(i))}}));
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const mmHandle h = NetDatabaseCreate(sa, sa->Connect(0), MakeEntry());
  ASSERT_NE(h, mmHNULL);
  VDB* db = static_cast<VDB*>(mmLock(h));
  db->Activate();
  db->Fields->Activate();
  EXPECT_EQ(db->Fields->Lookup("F0,F6", 1), 2);
  db->Fields->DeActivate();
  db->Stopwords->Activate();
  EXPECT_EQ(db->Stopwords->Count(), 0u);
  db->Stopwords->DeActivate();
  db->DeActivate();
  DropDatabase(h);
}

// The stopword look-up searches by halves: a list sent out of order, with a word twice, is
// kept sorted and once, so that every word is found.
TEST_F(ScriptedDatabase, StopwordsAreKeptSortedAndOnce) {
  DbScript script;
  script.info = {{"DBID", item::Text("BOOKS")}};
  const std::vector<const char*> sent = {"THE", "OF", "A", "THE", "AN", "BY", "A"};
  for (const char* w : sent) script.stopwords.push_back(item::Text(w));
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const mmHandle h = NetDatabaseCreate(sa, sa->Connect(0), MakeEntry());
  ASSERT_NE(h, mmHNULL) << LastErrorMsg();
  VDB* db = static_cast<VDB*>(mmLock(h));
  db->Activate();
  SortedList* s = db->Stopwords;
  s->Activate();
  EXPECT_EQ(s->Count(), 5u);
  for (const char* w : sent) {
    SortedListItem it{};
    EXPECT_TRUE(s->Seek(w, static_cast<uint32_t>(std::strlen(w)), nullptr, &it)) << w;
  }
  SortedListItem it{};
  EXPECT_FALSE(s->Seek("AND", 3, nullptr, &it));
  s->DeActivate();
  db->DeActivate();
  DropDatabase(h);
}

// A list answer of two records whose second is split over two messages so that the second
// message continues it (flags 0x0003 on the first): the record the reader wants next then lies
// in the earlier message.
std::vector<std::string> SplitList(uint16_t type, const std::string& r1, const std::string& r2) {
  auto rec = [](const std::string& items) {
    std::string s;
    PutWord(&s, static_cast<uint16_t>(items.size()));
    return s + items + s.substr(0, 2);
  };
  const std::string whole = rec(r1) + rec(r2);
  const size_t cut = rec(r1).size() + 10;
  std::string first;
  PutWord(&first, 2);
  first += whole.substr(0, cut);
  first = Header(static_cast<uint16_t>(14 + first.size()), type | 0x8000, 0, 0x0003) + first;
  std::string second;
  PutWord(&second, 0);
  second += whole.substr(cut);
  second = Header(static_cast<uint16_t>(14 + second.size()), type | 0x8000, 0, 0) + second;
  return {first, second};
}

// Answers that do not hold together fail that read with an error; the process goes on, and
// a failed creation keeps nothing of the database and releases its connection.
TEST_F(ScriptedDatabase, MalformedAnswersFailTheRead) {
  // Tags, and then a database list, whose second record the reader finds in an earlier message.
  DbScript script;
  script.info = {{"DBID", item::Text("BOOKS")}};
  script.raw[10100] = SplitList(10100, item::Text("ABC") + item::Text("1"),
                                 item::Text("LONGTAG") + item::Text(std::string(40, 'v')));
  const std::string entry = item::Text("DB1") + item::Text("One") + item::Text("") + item::Text("") + item::Text("") +
                            item::Text("") + item::Text("SET") + item::Num(1) + item::Num(0);
  script.raw[262] = SplitList(262, entry, entry + std::string(30, '\0'));
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const int conn = sa->Connect(0);
  ServerInfo info;
  ASSERT_TRUE(ReadServerInfo(sa, conn, &info));
  const mmHandle books = MakeEntry();
  const uint32_t before = mmNBytes(0x200);
  ClearError();
  EXPECT_EQ(NetDatabaseCreate(sa, conn, books), mmHNULL);
  EXPECT_EQ(LastErrorCode(), ecCstsEarlier);
  EXPECT_EQ(mmNBytes(0x200), before);  // nothing of the half-built database stays
  EXPECT_EQ(server.Requests(264).size(), 1u);  // opened, so closed again
  EXPECT_EQ(sa->Connect(0), conn);
  mmHandle list = mmHNULL;
  int32_t count = 0;
  ClearError();
  EXPECT_EQ(ReadDatabaseList(sa, conn, &list, &count, "x", 1), 0);
  EXPECT_EQ(LastErrorCode(), ecCstsEarlier);
  EXPECT_EQ(count, 1);  // the list as far as it was read
  Config* one = static_cast<Config*>(mmLock(*static_cast<mmHandle*>(mmLock(list))));
  ConfigDestroy(one);
  mmFree(*static_cast<mmHandle*>(mmLock(list)));
  mmFree(list);
  sa->Release(conn);
  ClearError();

  // An information item that runs past its message: a protocol error, reported; the
  // creation fails with the codec's error, which says why the information went unanswered.
  DbScript bad;
  bad.info = {{"DBID", item::Text("BOOKS")}, {"DBNAME", std::string("\xF2\x00", 2)}};
  ScriptedServer badServer(std::ref(bad));
  CloseAccess();
  Open({badServer.address()});
  const int c2 = sa->Connect(0);
  EXPECT_EQ(NetDatabaseCreate(sa, c2, MakeEntry()), mmHNULL);
  EXPECT_TRUE(CstsUnreadable(LastErrorCode())) << std::hex << LastErrorCode();
  EXPECT_FALSE(handler->protocol.empty());
  EXPECT_EQ(sa->Connect(0), c2);
  sa->Release(c2);
  ClearError();
}

// A database list that goes on past the 32,767 entries asked for (every message says more
// follows): an unreadable answer, so none of its entries is kept and the server is left out
// with the reason.
TEST_F(ScriptedDatabase, ADatabaseListLongerThanAskedLeavesTheServerOut) {
  DbScript script;
  const std::string entry = item::Text("D") + item::Text("") + item::Text("") + item::Text("") + item::Text("") +
                            item::Text("") + item::Text("S") + item::Num(1) + item::Num(0);
  constexpr size_t kPerMessage = 40;
  const std::vector<std::string> message(kPerMessage, entry);
  for (size_t sent = 0; sent <= 32767; sent += kPerMessage) script.raw[262].push_back(Response(262, 0, 0x0001, message));
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const int conn = sa->Connect(0);
  mmHandle list = mmHNULL;
  int32_t count = 0;
  ClearError();
  EXPECT_EQ(ReadDatabaseList(sa, conn, &list, &count, "x", 1), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, mmHNULL);
  EXPECT_EQ(LastErrorCode(), 0);
  EXPECT_EQ(NetServerAccessServerStates(sa)[0].down,
            "the database list could not be read: CSTS response holds more records than asked for");
  sa->Release(conn);
  ClearError();
}

// The server lost at any request of the creation: it fails with the lost-connection code, not
// the code of the request it waited for, so that the caller knows the server has gone (also
// when a part, which keeps what it read, lost its answer). The half-built database is closed
// on a dead connection without ending the process, and nothing of it stays.
TEST_F(ScriptedDatabase, AServerLostWhileOpeningFailsWithTheLostCode) {
  for (uint16_t type : {256, 263, 265, 10100, 266, 267}) {
    SCOPED_TRACE(type);
    DbScript script;
    script.info = {{"DBID", item::Text("BOOKS")}};
    script.hangUp = {type};
    ScriptedServer server(std::ref(script));
    const mmHandle entry = MakeEntry();
    const uint32_t before = mmNBytes(0x200);
    Open({server.address()});
    ClearError();
    EXPECT_EQ(NetDatabaseCreate(sa, sa->Connect(0), entry), mmHNULL);
    EXPECT_EQ(LastErrorCode(), ecCstsLost);
    ClearError();
    CloseAccess();
    EXPECT_EQ(mmNBytes(0x200), before);
  }
  // A spoilt answer makes the stream unreadable, so the server is given up: the creation fails
  // with the codec's reason, and the close of the half-built database, which cannot be sent
  // any more, does not end the process.
  DbScript script;
  std::string spoilt = Response(265, 0, 0, {item::Text("BOOKS")});
  spoilt[0] = 0;  // bad magic
  script.raw[265] = {spoilt};
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  ClearError();
  EXPECT_EQ(NetDatabaseCreate(sa, sa->Connect(0), MakeEntry()), mmHNULL);
  EXPECT_EQ(LastErrorCode(), ecCstsMagic);
  EXPECT_EQ(server.Requests(263).size(), 1u);
  ClearError();
}

// A failure raised again on its way out of the creation keeps the message it was given:
// the server's refusal of who it is stays "Server error 20", not the code's format filled
// with nothing.
TEST_F(ScriptedDatabase, AFailureRaisedAgainKeepsItsMessage) {
  static const std::string errors = kuvztest::BinaryDir() + "/bin/qbcore.err";
  static const int registered = SetErrorFiles(errors.c_str());
  ASSERT_GT(registered, 1);
  DbScript script;
  script.raw[256] = {TextMessage(CSTS_MSG_ERROR, 0, "EC=20;UM=Nope;")};
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  ClearError();
  EXPECT_EQ(NetDatabaseCreate(sa, sa->Connect(0), MakeEntry()), mmHNULL);
  EXPECT_EQ(LastErrorCode(), ecCstsServerError);
  EXPECT_STREQ(LastErrorMsg(), "FB28 Server error 20");
  ClearError();
}

// A clone opens the database again on the same connection; each closes its own handle and
// the connection goes back once, with the last of them.
TEST_F(ScriptedDatabase, CloneSharesTheConnection) {
  DbScript script;
  script.info = {{"DBID", item::Text("BOOKS")}};
  script.tags = {{"StructureDefinition.N", "LongName=Name"}};
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const int conn = sa->Connect(0);
  const mmHandle h = NetDatabaseCreate(sa, conn, MakeEntry({{":N02", "5"}}));
  ASSERT_NE(h, mmHNULL);
  EXPECT_EQ(server.Requests(263)[0].Get("RECORDSYNTAX"), "5");
  VDB* db = static_cast<VDB*>(mmLock(h));
  db->Activate();
  ASSERT_NE(SILookupStructureIndex(db->DI, "N", nullptr, nullptr), nullptr);
  EXPECT_EQ(VDBSetClientTransformation(db, "ISO-8859-1", "PC-437", "E9=82"), 1u);
  // The clone makes its own structure indexes and takes none of the original's maps.
  const mmHandle c = db->Clone();
  ASSERT_NE(c, mmHNULL);
  db->DeActivate();
  EXPECT_EQ(server.Requests(263).size(), 2u);
  DropDatabase(h);
  EXPECT_EQ(server.Requests(264).size(), 1u);
  const int other = sa->Connect(0);
  EXPECT_NE(other, conn);  // still the clone's
  sa->Release(other);
  VDB* clone = static_cast<VDB*>(mmLock(c));
  clone->Activate();
  EXPECT_EQ(clone->FindMember("BOOKS"), 0);
  StructureIndexInfo* n = SILookupStructureIndex(clone->DI, "N", nullptr, nullptr);
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(SIGetLongName(n), "Name");
  clone->DeActivate();
  DropDatabase(c);
  EXPECT_EQ(server.Requests(264).size(), 2u);
  EXPECT_EQ(sa->Connect(0), conn);
  sa->Release(conn);

  // A clone whose open fails leaves the connection to the database it came from.
  const int c2 = sa->Connect(0);
  const mmHandle h2 = NetDatabaseCreate(sa, c2, MakeEntry());
  ASSERT_NE(h2, mmHNULL);
  db = static_cast<VDB*>(mmLock(h2));
  db->Activate();
  script.handles["BOOKS"] = 0;
  EXPECT_EQ(db->Clone(), mmHNULL);
  EXPECT_EQ(LastErrorCode(), ecNetNotOpened);
  ClearError();
  // One that opens and then fails: its handle is closed, the connection stays.
  script.handles["BOOKS"] = 9;
  script.info["DBNAME"] = std::string("\xF2\x00", 2);
  EXPECT_EQ(db->Clone(), mmHNULL);
  EXPECT_TRUE(CstsUnreadable(LastErrorCode())) << std::hex << LastErrorCode();
  ClearError();
  ASSERT_EQ(server.Requests(264).size(), 3u);
  EXPECT_EQ(server.Requests(264).back().Get("DBHANDLE"), "9");
  EXPECT_TRUE(db->CheckConnection());
  db->DeActivate();
  DropDatabase(h2);
  EXPECT_EQ(sa->Connect(0), c2);
  sa->Release(c2);
}

// Files of a database go through the shared cache in 960-byte blocks, under a key of their
// own database; the last database takes the cache with it.
TEST_F(ScriptedDatabase, FilesThroughTheCache) {
  DbScript script;
  script.handles = {{"BOOKS", 7}, {"ARTS", 8}};
  script.info = {{"DBID", item::Text("BOOKS")}};
  std::string text;
  for (int i = 0; i < 3500; ++i) text.push_back(static_cast<char>('a' + i % 26));
  script.files[7] = text;
  script.files[8] = std::string(3500, '8');
  ScriptedServer server(std::ref(script));
  Open({server.address()});
  const mmHandle a = NetDatabaseCreate(sa, sa->Connect(0), MakeEntry());
  const mmHandle b = NetDatabaseCreate(sa, sa->Connect(0), MakeEntry({{"L01", "ARTS"}}));
  ASSERT_NE(a, mmHNULL);
  ASSERT_NE(b, mmHNULL);
  VDB* da = static_cast<VDB*>(mmLock(a));
  VDB* dbb = static_cast<VDB*>(mmLock(b));
  da->Activate();
  dbb->Activate();
  QBFile* f = da->OpenFile("BOOKS", "help1");
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(f->Open());
  ASSERT_EQ(server.Requests(259).size(), 1u);
  EXPECT_EQ(server.Requests(259)[0].Get("TAG"), "coretag:help1");
  EXPECT_EQ(server.Requests(259)[0].Get("DBHANDLE"), "7");
  std::string buffer(2000, '\0');
  EXPECT_EQ(f->Read(buffer.data(), 1000, 2000, 0), 2000u);
  EXPECT_EQ(buffer, text.substr(1000, 2000));
  std::vector<std::string> seeks;
  for (const auto& r : server.Requests(261)) seeks.push_back(r.Get("SEEKTO"));
  EXPECT_EQ(seeks, (std::vector<std::string>{"960", "1920", "2880"}));
  // Read again: from the cache.
  EXPECT_EQ(f->Read(buffer.data(), 1500, 2000, 0), 2000u);
  EXPECT_EQ(buffer, text.substr(1500, 2000));
  EXPECT_EQ(server.Requests(261).size(), 3u);
  // Past the end: what the file holds, from the short last block already cached.
  EXPECT_EQ(f->Read(buffer.data(), 3400, 500, 0), 100u);
  EXPECT_EQ(buffer.substr(0, 100), text.substr(3400));
  EXPECT_EQ(f->Read(buffer.data(), 3500, 10, 0), 0u);
  EXPECT_EQ(server.Requests(261).size(), 3u);
  // The other database's file of the same tag is its own.
  QBFile* g = dbb->OpenFile("ARTS", "help1");
  ASSERT_TRUE(g->Open());
  EXPECT_EQ(g->Read(buffer.data(), 1000, 10, 0), 10u);
  EXPECT_EQ(buffer.substr(0, 10), std::string(10, '8'));
  // Leaving the cache: the openings are closed and made again, the position kept, and reads
  // go to the server.
  const uint32_t at = f->Tell();
  f->SetCacheMode(cNETFILE_NOCACHE);
  EXPECT_EQ(server.Requests(260).size(), 1u);
  EXPECT_EQ(server.Requests(259).size(), 3u);  // f twice, g once
  EXPECT_EQ(f->Tell(), at);
  EXPECT_EQ(f->OpenCount(), 1u);
  EXPECT_EQ(f->Read(buffer.data(), 1000, 10, 0), 10u);
  EXPECT_EQ(server.Requests(261).size(), 5u);
  EXPECT_EQ(server.Requests(261).back().Get("SEEKTO"), "1000");
  f->SetCacheMode(cNETFILE_NOCACHE | 0x8000);  // the same mode: nothing happens
  EXPECT_EQ(server.Requests(260).size(), 1u);
  for (QBFile* file : {f, g}) {
    file->Close();
    file->Destroy();
    mmFree(file);
  }
  da->DeActivate();
  dbb->DeActivate();
  DropDatabase(a);
  DropDatabase(b);
  const mmHandle fresh = NetFileCacheShare();
  EXPECT_EQ(NetFileCacheCount(fresh), 0u);  // a new cache: the old one went with the last database
  NetFileCacheUnshare(fresh, 0);
}

// Help topics and keywords whose answer fails part-way keep what came before the failure
// (a record found in an earlier message; an error after the first message); the topic's
// text goes through the shared file cache at release level 1.
TEST_F(ScriptedDatabase, HelpListsFailingPartWayKeepWhatCame) {
  const std::string t1 = item::Text("Searching") + item::Text("L") + item::Num(0) + item::Text("help1") + item::Text("P");
  const std::string t2 = item::Text("Fields") + item::Text("F") + item::Num(1) + item::Text("help2") + item::Text("P");
  const std::string k1 = item::Text("SEARCH") + item::Num(0), k2 = item::Text("FIELD") + item::Num(1);
  auto errorAfterFirst = [](uint16_t type, const std::string& first) {
    return std::vector<std::string>{Response(type, 0, 0x0001, {first}), TextMessage(1, 0, "EC=20;UM='gone';")};
  };
  const struct {
    const char* what;
    std::vector<std::string> topics, keywords;
  } cases[] = {{"split record", SplitList(268, t1, t2), SplitList(285, k1, k2)},
               {"error message", errorAfterFirst(268, t1), errorAfterFirst(285, k1)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DbScript script;
    script.info = {{"DBID", item::Text("BOOKS")}};
    script.files[7] = "How to search.";
    script.raw[268] = c.topics;
    script.raw[285] = c.keywords;
    ScriptedServer server(std::ref(script));
    Open({server.address()});
    const mmHandle h = NetDatabaseCreate(sa, sa->Connect(0), MakeEntry());
    ASSERT_NE(h, mmHNULL) << LastErrorMsg();
    VDB* db = static_cast<VDB*>(mmLock(h));
    db->Activate();
    DBHelp* help = db->Help;
    help->Activate();
    ASSERT_EQ(help->TopicCount(), 1);
    HelpTopic t{};
    EXPECT_EQ(help->GetTopic(0, &t), 6);
    EXPECT_STREQ(t.Name, "Searching");
    ASSERT_EQ(help->KeywordCount(), 1);
    EXPECT_EQ(help->FindKeyword("search"), 0);
    EXPECT_EQ(help->GetKeywordTopic(0, 0), 0);
    EXPECT_EQ(server.Requests(268).size(), 1u);
    EXPECT_EQ(server.Requests(285).size(), 1u);
    std::string text(100, '\0');
    text.resize(static_cast<size_t>(static_cast<Ranger*>(help->Data)->ReadText(-1, text.data(), 100)));
    EXPECT_EQ(text, "How to search.");
    const mmHandle cache = NetFileCacheShare();
    EXPECT_EQ(NetFileCacheRelease(cache, mmHNULL, 2), 0u);
    EXPECT_EQ(NetFileCacheRelease(cache, mmHNULL, 1), 1u);
    NetFileCacheUnshare(cache, 0);
    help->DeActivate();
    db->DeActivate();
    DropDatabase(h);
    ClearError();
    CloseAccess();
  }
}

}  // namespace
}  // namespace nettest
