// The table of contents, help and graphics of a net database against a scripted peer: what
// each move asks and what the answer cache spares, the help topics and keywords with their
// type codes, the help text read through the stream, graphics files, and answers that are
// refused, too long or broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nqbfile.h"
#include "kuvclient/net/ntoc.h"
#include "tests/support/hooks.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/kuvclient/net/scripted.h"

namespace nettest {
namespace {

using Records = std::vector<std::string>;

// A 279 record: hierarchy, level, text, more, related, record, field, path, entries.
std::string TocRecord(const std::string& hierarchy, int level, const std::string& text, const std::string& path,
                      int nterms, int record = 0, const std::string& field = "") {
  return item::Text(hierarchy) + item::Num(level) + item::Text(text) + item::Num(0) + item::Num(0) +
         item::Num(record) + (field.empty() ? item::Absent() : item::Text(field)) + item::Text(path) + item::Num(nterms);
}

// Records over messages of at most `per` records, flag 0x0001 on all but the last.
std::vector<std::string> Spread(uint16_t type, uint32_t id, const Records& records, size_t per) {
  std::vector<std::string> out;
  for (size_t i = 0; i < records.size() || out.empty(); i += per) {
    const size_t end = std::min(records.size(), i + per);
    Records part(records.begin() + static_cast<long>(std::min(i, records.size())), records.begin() + static_cast<long>(end));
    out.push_back(Response(type, id, end < records.size() ? 0x0001 : 0, part));
  }
  return out;
}

// A server with one database, BOOKS (DH 7): the test answers 268, 269, 279, 285 and 286;
// files are served by tag.
struct PartScript {
  std::string prefix = "QB$";
  int32_t version = 10;
  std::map<std::string, std::string> info{{"TOC", item::Text("1")}, {"QB$GRAPHICS", item::Text("1")}};
  std::function<std::vector<std::string>(const ScriptRequest&)> answer;  // the parts' requests
  std::map<std::string, std::string> files;                               // tag -> bytes
  std::map<int32_t, std::string> open;
  int32_t nextFile = 1;

  std::vector<std::string> operator()(const ScriptRequest& r) {
    switch (r.type) {
      case 256: return {ServerInfoAnswer(r, prefix, version)};
      case 263: return {Response(263, r.id, 0, {item::Num(7)})};
      case 264: case 260: return {Response(r.type, r.id, 0, {})};
      case 265: {
        std::string rec;
        for (const std::string& w : r.wanted) rec += info.count(w) ? info.at(w) : item::Absent();
        return {Response(265, r.id, 0, {rec})};
      }
      case 266: case 267: case 10100: return {Response(r.type, r.id, 0, {})};
      case 259: {
        if (!files.count(r.Get("TAG"))) return {TextMessage(1, r.id, "EC=12;UM='no file';")};
        const int32_t fh = nextFile++;
        open[fh] = files[r.Get("TAG")];
        return {Response(259, r.id, 0, {item::Num(fh) + item::Num(static_cast<int32_t>(open[fh].size()))})};
      }
      case 261: {
        const std::string& text = open[std::atoi(r.Get("FILEHANDLE").c_str())];
        const size_t at = std::min<size_t>(text.size(), std::stoul(r.Get("SEEKTO")));
        const size_t n = std::min<size_t>(text.size() - at, std::stoul(r.Get("NBYTES")));
        return {Response(261, r.id, at + n < text.size() ? 0x0010 : 0, {item::Raw(text.substr(at, n))})};
      }
      default:
        if (answer) return answer(r);
        return {TextMessage(1, r.id, "EC=20;UM=unknown;")};
    }
  }
};

class NetParts : public NetTest {
 protected:
  // Opens BOOKS on the scripted server and activates it.
  VDB* OpenBooks(ScriptedServer& server) {
    Open({server.address()});
    mmHandle h = ConfigCreate();
    Config* c = static_cast<Config*>(mmLock(h));
    ConfigActivate(c);
    ConfigStoreItem(c, "L01", "BOOKS", 6);
    ConfigStoreItem(c, "L31", "1", 2);
    ConfigDeActivate(c);
    entry_ = h;
    db_ = NetDatabaseCreate(sa, sa->Connect(0), h);
    EXPECT_NE(db_, mmHNULL) << LastErrorMsg();
    if (db_ == mmHNULL) return nullptr;
    VDB* db = static_cast<VDB*>(mmLock(db_));
    db->Activate();
    return db;
  }
  void TearDown() override {
    if (db_ != mmHNULL) {
      VDB* db = static_cast<VDB*>(mmGetPtr(db_));
      if (db->ActivateCount > 0) {  // parts a failed test left active
        while (db->Contents->ActivateCount > 0) db->Contents->DeActivate();
        while (db->Help->ActivateCount > 0) db->Help->DeActivate();
        while (db->Graphics->ActivateCount > 0) db->Graphics->DeActivate();
      }
      while (db->ActivateCount > 0) db->DeActivate();
      DropDatabase(db_);
      db_ = mmHNULL;
    }
    if (entry_ != mmHNULL) {
      ConfigDestroy(static_cast<Config*>(mmLock(entry_)));
      mmFree(entry_);
      entry_ = mmHNULL;
    }
    NetTest::TearDown();
  }
  mmHandle db_ = mmHNULL;
  mmHandle entry_ = mmHNULL;
};

// ---- table of contents ----

// A tree: three top entries (1 has two children, 1.1 has one), and record 42 under 1.1.0.
Records Level(const std::string& path) {
  if (path == "0" || path == "1" || path == "2")
    return {TocRecord("D", 1, "Part A", "0", 3), TocRecord("D", 1, "Part B", "1", 3), TocRecord("D", 1, "Part C", "2", 3)};
  if (path == "1.0" || path == "1.1")
    return {TocRecord("D", 2, "Chapter B1", "1.0", 2), TocRecord("D", 2, "Chapter B2", "1.1", 2)};
  if (path == "1.1.0") return {TocRecord("R", 3, "Record 42", "1.1.0", 1, 42, "*R")};
  return {};
}

TEST_F(NetParts, TableOfContentsMovesAndCache) {
  PartScript script;
  script.answer = [](const ScriptRequest& r) -> std::vector<std::string> {
    if (r.type == 269)
      return {Response(269, r.id, 0, {item::Text("D") + item::Num(1) + item::Text("Part") + item::Text("Parts") + item::Num(0),
                                      item::Text("R") + item::Num(2) + item::Text("Record") + item::Text("Records") + item::Num(5)})};
    if (r.type != 279) return {TextMessage(1, r.id, "EC=20;UM=unknown;")};
    if (r.Get("POSITION") == "A")
      return {Response(279, r.id, 0, {TocRecord("R", 3, "Record 42", "1.1.0", 1, 42, r.Get("FLDABBREV"))})};
    const std::string type = r.Get("TOCRESPTYPE");
    std::string path = r.Get("TOCINDEX");
    if (type[0] == 'P') {  // the place and the lists above it
      Records all;
      for (std::string p = path;; p = p.substr(0, p.rfind('.'))) {
        Records l = Level(p);
        all.insert(all.begin(), l.begin(), l.end());
        if (p.find('.') == std::string::npos) break;
      }
      return {Response(279, r.id, 0, all)};
    }
    return {Response(279, r.id, 0, Level(path))};
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  TOC* toc = db->Contents;
  EXPECT_EQ(toc->Hierarchical, 1u);
  toc->Activate();
  // The level names went into the database information.
  ASSERT_EQ(server.Requests(269).size(), 1u);
  EXPECT_EQ(server.Requests(269)[0].Get("MAXRECS"), "12");
  EXPECT_EQ(ConfigGetNumericValue(db->DI, "D50", 0), 2);
  ASSERT_EQ(ConfigGetItemLength(db->DI, "D51"), static_cast<int32_t>(2 * sizeof(TocLevel)));
  TocLevel levels[2];
  std::memcpy(levels, ConfigGetItem(db->DI, "D51"), sizeof levels);
  EXPECT_EQ(levels[1].kind, 2u);
  EXPECT_STREQ(levels[1].plural, "Records");
  EXPECT_EQ(levels[1].context, 5);

  TocEntry e{};
  ASSERT_TRUE(toc->Top(&e));
  EXPECT_STREQ(e.Text, "Part A");
  EXPECT_STREQ(e.Label, "BOOKS");
  EXPECT_EQ(e.Kind, 1u);
  EXPECT_EQ(toc->EntryCount(), 3);
  auto sent = [&] { return server.Requests(279).size(); };
  ASSERT_EQ(sent(), 1u);
  EXPECT_EQ(server.Requests(279)[0].Get("TOCINDEX"), "0");
  EXPECT_EQ(server.Requests(279)[0].Get("TOCRESPTYPE"), "L");
  // Sideways within the list and a second Top: from the cache.
  ASSERT_TRUE(toc->Down(&e, 1));
  EXPECT_STREQ(e.Text, "Part B");
  EXPECT_FALSE(toc->Down(&e, 3));  // n at the entry count
  ASSERT_TRUE(toc->Top(&e));
  ASSERT_TRUE(toc->Down(&e, 1));
  EXPECT_EQ(sent(), 1u);
  // Down into Part B, on to its second chapter and its record, and up again.
  ASSERT_TRUE(toc->DownFirst(&e));
  EXPECT_STREQ(e.Text, "Chapter B1");
  EXPECT_EQ(server.Requests(279).back().Get("TOCINDEX"), "1.0");
  ASSERT_TRUE(toc->Down(&e, 1));
  ASSERT_TRUE(toc->DownFirst(&e));
  EXPECT_STREQ(e.Text, "Record 42");
  EXPECT_EQ(sent(), 3u);
  ASSERT_TRUE(toc->Up(&e));
  EXPECT_STREQ(e.Text, "Chapter B2");
  ASSERT_TRUE(toc->Up(&e));
  EXPECT_STREQ(e.Text, "Part B");
  EXPECT_EQ(sent(), 3u);
  EXPECT_FALSE(toc->Up(&e));  // at the top: no request
  EXPECT_EQ(sent(), 3u);

  // Memory pressure takes every answer back. A record: CurrentEntry gives its number and
  // field, and the found place is the position.
  EXPECT_EQ(NetTOCCacheEntries(), 3u);
  mmReclaimMem(0xFFFFFFFFu, 0);
  EXPECT_EQ(NetTOCCacheEntries(), 0u);
  ASSERT_TRUE(toc->FindRecord(nullptr, 42, nullptr, &e));
  EXPECT_EQ(sent(), 4u);
  const ScriptRequest find = server.Requests(279).back();
  EXPECT_EQ(find.Get("POSITION"), "A");
  EXPECT_EQ(find.Get("ABSREC"), "42");
  EXPECT_EQ(find.Get("FLDABBREV"), "*R");
  EXPECT_EQ(find.Get("TOCRESPTYPE"), "M");
  EXPECT_FALSE(find.Has("DIRECTION"));
  int32_t record = 0;
  char field[16] = "x";
  EXPECT_TRUE(toc->CurrentEntry(nullptr, &record, field));
  EXPECT_EQ(record, 42);
  EXPECT_STREQ(field, "*R");
  // Up from the record asks for its list and those above it, which serve the next Up.
  ASSERT_TRUE(toc->Up(&e));
  EXPECT_STREQ(e.Text, "Chapter B2");
  EXPECT_EQ(sent(), 5u);
  EXPECT_EQ(server.Requests(279).back().Get("TOCRESPTYPE"), "P0");
  EXPECT_EQ(server.Requests(279).back().Get("TOCINDEX"), "1.1");
  ASSERT_TRUE(toc->Up(&e));
  EXPECT_STREQ(e.Text, "Part B");
  ASSERT_TRUE(toc->FindRecord(nullptr, 42, nullptr, &e));
  EXPECT_EQ(sent(), 5u);
  toc->DeActivate();
}

// The up depth: the lists above the place that the cache holds are not asked for again.
TEST_F(NetParts, TableOfContentsUpAsksOnlyForMissingLevels) {
  PartScript script;
  script.answer = [](const ScriptRequest& r) -> std::vector<std::string> {
    if (r.type == 269) return {Response(269, r.id, 0, {})};
    if (r.Get("POSITION") == "A")
      return {Response(279, r.id, 0, {TocRecord("R", 5, "Deep", "0.0.0.0.0", 1, 9, "*R")})};
    const std::string path = r.Get("TOCINDEX");
    const int depth = static_cast<int>(std::count(path.begin(), path.end(), '.')) + 1;
    return {Response(279, r.id, 0, {TocRecord("D", depth, "At " + path, path, 1)})};
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  TOC* toc = db->Contents;
  toc->Activate();
  TocEntry e{};
  ASSERT_TRUE(toc->FindRecord(nullptr, 9, nullptr, &e));
  ASSERT_TRUE(toc->Up(&e));  // 0.0.0.0: depth 4, only the top level counts
  EXPECT_EQ(server.Requests(279).back().Get("TOCRESPTYPE"), "P2");
  NetTOCCacheRelease();
  ASSERT_TRUE(toc->Top(&e));
  ASSERT_TRUE(toc->DownFirst(&e));  // the list at 0.0
  ASSERT_TRUE(toc->FindRecord(nullptr, 9, nullptr, &e));
  ASSERT_TRUE(toc->Up(&e));  // prefixes 0 and 0.0 are covered
  EXPECT_EQ(server.Requests(279).back().Get("TOCRESPTYPE"), "P1");
  toc->DeActivate();
}

// Answers that do not serve the move: the move fails, nothing breaks.
TEST_F(NetParts, TableOfContentsBadAnswers) {
  PartScript script;
  std::string mode;
  script.answer = [&](const ScriptRequest& r) -> std::vector<std::string> {
    if (r.type == 269) {  // 14 levels: 12 are kept
      Records levels;
      for (int i = 1; i <= 14; i++) levels.push_back(item::Text("D") + item::Num(i) + item::Text("L") + item::Text("Ls") + item::Num(0));
      return Spread(269, r.id, levels, 5);
    }
    if (mode == "error") return {TextMessage(1, r.id, "EC=12;UM='no contents';DM=TOCINDEX;")};
    if (mode == "empty") return {Response(279, r.id, 0, {})};
    if (mode == "badpath") return {Response(279, r.id, 0, {TocRecord("D", 1, "X", "0.x", 1)})};
    if (mode == "broken") return {Response(279, r.id, 0, {item::Text("D") + item::Num(1)})};
    if (mode == "many") {  // 131 messages of one record each
      Records records;
      for (int i = 0; i < 131; i++) records.push_back(TocRecord("D", 1, "E", std::to_string(i + 1), 131));
      return Spread(279, r.id, records, 1);
    }
    return {Response(279, r.id, 0, {TocRecord("D", 1, "Top", "0", 1)})};
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  TOC* toc = db->Contents;
  toc->Activate();
  EXPECT_EQ(ConfigGetNumericValue(db->DI, "D50", 0), 12);
  TocEntry e{};
  for (const char* m : {"error", "empty", "badpath", "broken", "many"}) {
    mode = m;
    EXPECT_FALSE(toc->Top(&e)) << m;
    ClearError();
  }
  EXPECT_EQ(handler->errors.size(), 1u);  // the refusal went to the client
  mode = "";
  ASSERT_TRUE(toc->Top(&e));
  EXPECT_STREQ(e.Text, "Top");
  toc->DeActivate();
}

// A database without a table of contents or graphics has switched-off parts that ask nothing.
TEST_F(NetParts, SwitchedOffPartsSendNothing) {
  PartScript script;
  script.info = {{"TOC", item::Text("0")}, {"QB$GRAPHICS", item::Text("0")}};
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Contents->Hierarchical, 0u);
  db->Contents->Activate();
  TocEntry e{};
  EXPECT_FALSE(db->Contents->Top(&e));
  db->Contents->DeActivate();
  db->Graphics->Activate();
  GrafFile g{};
  EXPECT_FALSE(db->Graphics->Fetch(nullptr, "fig1", &g));
  db->Graphics->DeActivate();
  EXPECT_TRUE(server.Requests(269).empty());
  EXPECT_TRUE(server.Requests(279).empty());
  EXPECT_TRUE(server.Requests(286).empty());
}

// Entries of a destroyed database's contents never answer a later one.
TEST_F(NetParts, TableOfContentsCacheIsPerObject) {
  PartScript script;
  int top = 0;
  script.answer = [&](const ScriptRequest& r) -> std::vector<std::string> {
    if (r.type == 269) return {Response(269, r.id, 0, {})};
    return {Response(279, r.id, 0, {TocRecord("D", 1, "Top " + std::to_string(++top), "0", 1)})};
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  db->Contents->Activate();
  TocEntry e{};
  ASSERT_TRUE(db->Contents->Top(&e));
  EXPECT_STREQ(e.Text, "Top 1");
  db->Contents->DeActivate();
  const mmHandle clone = db->Clone();
  ASSERT_NE(clone, mmHNULL);
  VDB* other = static_cast<VDB*>(mmLock(clone));
  other->Activate();
  other->Contents->Activate();
  ASSERT_TRUE(other->Contents->Top(&e));
  EXPECT_STREQ(e.Text, "Top 2");
  other->Contents->DeActivate();
  other->DeActivate();
  DropDatabase(clone);
  EXPECT_EQ(NetTOCCacheEntries(), 1u);  // the clone's answer went with it
}

TEST(TocPath, ParseOrderText) {
  TocPath p{};
  ASSERT_TRUE(TocPathParse("1.0.12", &p));
  EXPECT_EQ(p.count, 3);
  char text[80];
  TocPathText(p, text);
  EXPECT_STREQ(text, "1.0.12");
  for (const char* bad : {"", "1..2", "1.", ".1", "a", "1.70000", "1 2"}) EXPECT_FALSE(TocPathParse(bad, &p)) << bad;
  ASSERT_TRUE(TocPathParse("1.2.3.4.5.6.7.8.9.10.11.12.13", &p));
  EXPECT_EQ(p.count, 11);
  TocPath a{}, b{}, c{};
  TocPathParse("1", &a);
  TocPathParse("1.0", &b);
  TocPathParse("2", &c);
  EXPECT_LT(TocPathCompare(a, b), 0);  // a place sorts directly before the places below it
  EXPECT_LT(TocPathCompare(b, c), 0);
  EXPECT_EQ(TocPathCompare(a, a), 0);
}

// ---- help ----

std::string TopicRecord(const std::string& name, const std::string& type, const std::string& tag,
                        const std::string& fileType, int indent = 0) {
  return item::Text(name) + item::Text(type) + item::Num(indent) + item::Text(tag) + item::Text(fileType);
}

TEST_F(NetParts, HelpTopicsAndTypeCodes) {
  PartScript script;
  const std::vector<std::pair<std::string, int>> types = {{"L", 6}, {"F", 8}, {"O", 1}, {"QB$I", 2}, {"QB$T", 3},
                                                          {"QB$S", 4}, {"QB$E", 5}, {"QB$H", 7}, {"X", 0}};
  script.answer = [&](const ScriptRequest& r) -> std::vector<std::string> {
    Records records{TopicRecord("Default", "T", "default.hlp", "P")};
    for (const auto& [t, code] : types) records.push_back(TopicRecord("Topic " + t, t, t + ".hlp", "G", code));
    return Spread(268, r.id, records, 4);
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  DBHelp* help = db->Help;
  help->Activate();
  ASSERT_EQ(help->TopicCount(), static_cast<int32_t>(types.size()));  // the default topic is not counted
  HelpTopic t{};
  for (size_t i = 0; i < types.size(); i++) {
    EXPECT_EQ(help->GetTopic(static_cast<int32_t>(i), &t), types[i].second) << types[i].first;
    EXPECT_EQ(t.Name, "Topic " + types[i].first);
    EXPECT_EQ(t.Indent, static_cast<uint32_t>(types[i].second));
  }
  EXPECT_EQ(help->GetTopic(static_cast<int32_t>(types.size()), &t), 0);
  EXPECT_EQ(help->DefaultTopic(), 1);  // the file type of record 1 (G): the default is record 0
  EXPECT_EQ(help->SelectFileTypeTopic(4), 2);  // the default topic's own file type (P)
  ASSERT_EQ(server.Requests(268).size(), 2u);  // loaded again for the mask of its own
  EXPECT_EQ(server.Requests(268)[1].Get("QB$FILETYPE"), "M");
  EXPECT_EQ(help->TopicCount(), static_cast<int32_t>(types.size()));
  EXPECT_EQ(server.Requests(268).size(), 3u);  // and again for the kept mask
  const ScriptRequest r = server.Requests(268)[0];
  EXPECT_EQ(r.Get("QB$FILETYPE"), "P");
  EXPECT_EQ(r.Get("MAXRECS"), "32767");
  EXPECT_TRUE(r.Wants("HELPTAG"));
  EXPECT_EQ(help->TextLength("\x07\x00" "abcde"), 5);
  help->DeActivate();
}

// The file-type letters by mask and server, and the maker's old servers' topic codes.
TEST_F(NetParts, HelpFileTypeMaskByServer) {
  const struct {
    const char* prefix;
    int32_t version;
    int32_t mask;
    const char* letters;  // "-": none sent
    int32_t code;         // of a QB$I topic of file type G
  } cases[] = {{"QB$", 10, 5, "GM", 2}, {"QB$", 2, 5, "M", 6}, {"QB$", 3, 7, "GMP", 6},
               {"XX", 2, 1, "G", 2},   {"QB$", 10, 0, "-", 2}};
  for (const auto& c : cases) {
    PartScript script;
    script.prefix = c.prefix;
    script.version = c.version;
    script.answer = [](const ScriptRequest& r) -> std::vector<std::string> {
      return {Response(268, r.id, 0, {TopicRecord("Index", "QB$I", "i.hlp", "G")})};
    };
    ScriptedServer server(std::ref(script));
    VDB* db = OpenBooks(server);
    ASSERT_NE(db, nullptr);
    db->Help->Activate();
    db->Help->SetFileType(c.mask);
    HelpTopic t{};
    EXPECT_EQ(db->Help->GetTopic(0, &t), c.code) << c.prefix << c.version;
    ASSERT_EQ(server.Requests(268).size(), 1u);
    const ScriptRequest r = server.Requests(268)[0];
    EXPECT_EQ(r.Has("QB$FILETYPE") ? r.Get("QB$FILETYPE") : "-", c.letters) << c.prefix << c.version << " mask " << c.mask;
    db->Help->DeActivate();
    TearDown();
    SetUp();
  }
}

TEST_F(NetParts, HelpKeywords) {
  PartScript script;
  script.answer = [](const ScriptRequest& r) -> std::vector<std::string> {
    if (r.type != 285) return {Response(268, r.id, 0, {})};
    return Spread(285, r.id,
                  {item::Text("Heart") + item::Num(1), item::Text("") + item::Num(2), item::Text("Heart") + item::Num(3),
                   item::Text("Lung") + item::Num(4)},
                  2);
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  DBHelp* help = db->Help;
  help->Activate();
  ASSERT_EQ(help->KeywordCount(), 2);
  HelpKeyword k{};
  ASSERT_EQ(help->GetKeyword(0, &k), 0);
  EXPECT_STREQ(k.Text, "Heart");
  EXPECT_EQ(k.Topics, 3u);  // three consecutive records, the empty one repeating
  EXPECT_EQ(help->GetKeyword(2, &k), -1);
  EXPECT_EQ(help->FindKeyword("lUNG"), 1);
  EXPECT_EQ(help->FindKeyword("Liver"), cNOT_FOUND);
  EXPECT_EQ(help->GetKeywordTopic(0, 1), 2);
  EXPECT_EQ(help->GetKeywordTopic(1, 0), 4);
  EXPECT_EQ(help->GetKeywordTopic(0, 3), -1);
  EXPECT_EQ(help->GetKeywordTopic(2, 0), -1);
  EXPECT_EQ(server.Requests(285).size(), 1u);  // loaded once
  help->DeActivate();
}

// A keyword is found whatever the case of its code page 437 letters: Lunge with u umlaut.
TEST_F(NetParts, HelpKeywordsOfAccentedLettersAreFoundInEitherCase) {
  PartScript script;
  script.answer = [](const ScriptRequest& r) -> std::vector<std::string> {
    if (r.type != 285) return {Response(268, r.id, 0, {})};
    return Spread(285, r.id, {item::Text("Heart") + item::Num(1), item::Text("L\x81nge") + item::Num(2)}, 2);
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  db->Help->Activate();
  EXPECT_EQ(db->Help->FindKeyword("L\x9ANGE"), 1);
  EXPECT_EQ(db->Help->FindKeyword("l\x81nge"), 1);
  db->Help->DeActivate();
}

TEST_F(NetParts, HelpWithManyMessages) {
  for (const size_t messages : {12u, 13u}) {
    PartScript script;
    script.version = 3;  // no keywords from the maker's servers below VERSION 4
    script.answer = [&](const ScriptRequest& r) -> std::vector<std::string> {
      Records records;
      for (size_t i = 0; i < messages; i++) records.push_back(TopicRecord("T" + std::to_string(i), "O", "t.hlp", "P"));
      return Spread(268, r.id, records, 1);
    };
    ScriptedServer server(std::ref(script));
    VDB* db = OpenBooks(server);
    ASSERT_NE(db, nullptr);
    db->Help->Activate();
    EXPECT_EQ(db->Help->TopicCount(), messages == 12 ? 12 : 0) << messages;  // a 13th message fails the answer
    EXPECT_EQ(db->Help->KeywordCount(), 0);
    EXPECT_TRUE(server.Requests(285).empty());
    db->Help->DeActivate();
    TearDown();
    SetUp();
  }
}

// The help text of the current topic through the stream, read across three file answers
// that say more follows; selecting the topic again rewinds without reopening.
TEST_F(NetParts, HelpTextStream) {
  PartScript script;
  std::string text;
  for (int i = 0; i < 2500; i++) text.push_back(static_cast<char>(i % 251));
  script.files["coretag:intro.hlp"] = text;
  script.answer = [](const ScriptRequest& r) -> std::vector<std::string> {
    return {Response(268, r.id, 0, {TopicRecord("Intro", "O", "intro.hlp", "P"), TopicRecord("Gone", "O", "gone.hlp", "P")})};
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  DBHelp* help = db->Help;
  help->Activate();
  Ranger* stream = static_cast<Ranger*>(help->Data);
  char buffer[4000];
  EXPECT_EQ(stream->ReadText(-1, buffer, 10), 0);  // no topic yet
  ASSERT_EQ(help->GetTopic(0, nullptr), 1);
  RangerStream* peeker = TextStreamOf(help->Data);
  char peeked[1200];
  EXPECT_EQ(peeker->PeekText(-1, peeked, 8), 8);  // a peek does not move the stream
  EXPECT_EQ(peeker->Tell(), 0);
  EXPECT_EQ(std::string(peeked, 8), text.substr(0, 8));
  EXPECT_EQ(stream->ReadText(-1, buffer, 1000), 1000);
  EXPECT_EQ(peeker->Tell(), 1000);
  EXPECT_EQ(peeker->PeekText(-1, peeked, 1200), 1200);  // across a file answer
  EXPECT_EQ(std::string(peeked, 1200), text.substr(1000, 1200));
  EXPECT_EQ(peeker->PeekText(2400, peeked, 200), 100);  // at an offset: up to the end
  EXPECT_EQ(peeker->Tell(), 1000);
  EXPECT_EQ(stream->ReadText(-1, buffer + 1000, 3000), 1500);
  EXPECT_EQ(std::string(buffer, 2500), text);
  EXPECT_EQ(peeker->PeekText(-1, peeked, 10), 0);  // at the end
  EXPECT_EQ(server.Requests(261).size(), 3u);
  help->GetTopic(0, nullptr);
  EXPECT_EQ(stream->ReadText(-1, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), text.substr(0, 4));
  EXPECT_EQ(server.Requests(259).size(), 1u);
  EXPECT_TRUE(server.Requests(260).empty());
  // A topic whose file the server does not have reads as empty.
  help->GetTopic(1, nullptr);
  EXPECT_EQ(server.Requests(260).size(), 1u);
  EXPECT_EQ(stream->ReadText(-1, buffer, 10), 0);
  ClearError();
  help->DeActivate();
  // Inactive, the word holds the null stream: every read slot is refused.
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(TextStreamOf(help->Data)->PeekText(0, buffer, 4), 0);
  EXPECT_EQ(TextStreamOf(help->Data)->Tell(), 0);
  EXPECT_EQ(TextStreamOf(help->Data)->ReadText(0, buffer, 4), 0);
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"cFALSE", "cFALSE", "cFALSE"}));
}

// ---- graphics ----

TEST_F(NetParts, GraphicsFetch) {
  PartScript script;
  std::string bytes;
  for (int i = 0; i < 1500; i++) bytes.push_back(static_cast<char>((i * 7) % 256));
  script.files["coretag:fig1.gif"] = bytes;
  script.files["coretag:fig2.txt"] = "a table";
  std::string mode;
  script.answer = [&](const ScriptRequest& r) -> std::vector<std::string> {
    const std::string ref = r.Get("GRAPHICREF");
    if (ref == "fig1") return {Response(286, r.id, 0, {item::Text("fig1.gif") + item::Text("G") + item::Num(5)})};
    if (ref == "fig2") return {Response(286, r.id, 0, {item::Text("fig2.txt") + item::Text("T") + item::Num(5)})};
    if (ref == "none") return {Response(286, r.id, 0, {})};
    if (ref == "long") return {Response(286, r.id, 0, {item::Text(std::string(125, 'x')) + item::Text("G") + item::Num(0)})};
    return {TextMessage(1, r.id, "EC=12;UM='no such graphic';DM=GRAPHICREF;")};
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  Graf* g = db->Graphics;
  g->Activate();
  GrafFile out{};
  ASSERT_TRUE(g->Fetch(nullptr, "fig1", &out));
  EXPECT_EQ(out.Type, 5);
  const ScriptRequest r = server.Requests(286)[0];
  EXPECT_EQ(r.Get("DBHANDLE"), "7");
  EXPECT_TRUE(r.Wants("GRAFTAG"));
  EXPECT_TRUE(r.Wants("FILEEXTTYPE"));
  QBFile* f = static_cast<QBFile*>(mmGetPtr(out.File));
  ASSERT_TRUE(f->Open());
  std::string got(2000, '\0');
  EXPECT_EQ(f->Read(got.data(), 0, 2000, 0), 1500u);
  EXPECT_EQ(got.substr(0, 1500), bytes);
  f->Close();
  f->Destroy();
  mmFree(out.File);
  ASSERT_TRUE(g->Fetch(nullptr, "fig2", &out));
  EXPECT_EQ(out.Type, 1);  // a text graphic
  static_cast<QBFile*>(mmGetPtr(out.File))->Destroy();
  mmFree(out.File);
  for (const char* ref : {"none", "long", "missing"}) {
    EXPECT_FALSE(g->Fetch(nullptr, ref, &out)) << ref;
    EXPECT_EQ(out.File, mmHNULL);
  }
  EXPECT_EQ(handler->errors.size(), 1u);
  ClearError();
  g->DeActivate();
}

TEST_F(NetParts, GraphicsWithoutExtensionTypeBeforeVersion10) {
  PartScript script;
  script.version = 9;
  script.answer = [](const ScriptRequest& r) -> std::vector<std::string> {
    return {Response(286, r.id, 0, {item::Text("fig1.gif") + item::Text("G")})};
  };
  ScriptedServer server(std::ref(script));
  VDB* db = OpenBooks(server);
  ASSERT_NE(db, nullptr);
  db->Graphics->Activate();
  GrafFile out{};
  ASSERT_TRUE(db->Graphics->Fetch(nullptr, "fig1", &out));
  EXPECT_EQ(out.Type, 0);
  EXPECT_FALSE(server.Requests(286)[0].Wants("FILEEXTTYPE"));
  static_cast<QBFile*>(mmGetPtr(out.File))->Destroy();
  mmFree(out.File);
  db->Graphics->DeActivate();
}

}  // namespace
}  // namespace nettest
