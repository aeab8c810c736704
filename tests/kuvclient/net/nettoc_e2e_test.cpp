// The table of contents, help and graphics of net databases against kuvserver serving the
// BOOKS sample's reference files: the whole contents walked and checked against the file with
// each list asked once, records found in it, help topics by file type with their texts,
// keywords, graphics bytes and graphics links, an over-long help list, and a database whose
// parts are off.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/qbfileio.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nre.h"
#include "kuvclient/net/ntoc.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/support/tooldb.h"

namespace nettest {
namespace {

struct FileEntry {
  std::string text;
  int record = 0;
  std::string field;
};

// The entries of books.toc by path.
std::map<std::string, FileEntry> ContentsFile() {
  std::map<std::string, FileEntry> out;
  std::ifstream in(kuvztest::FixturePath("thesaurus/books.toc"));
  std::string line, path;
  const std::regex section(R"(^\[entry ([0-9.]+)\])"), value(R"re(^(\w+) = "?(.*?)"?$)re");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, section)) {
      path = m[1];
      out[path] = FileEntry{};
    } else if (line.rfind("[", 0) == 0) {
      path.clear();
    } else if (!path.empty() && std::regex_search(line, m, value)) {
      if (m[1] == "text") out[path].text = m[2];
      if (m[1] == "record") out[path].record = std::stoi(m[2]);
      if (m[1] == "field") out[path].field = m[2];
    }
  }
  return out;
}

class NetPartsStandIn : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    kuvztest::ToolDatabase books;
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path(), "BOOKS", &books), "");
    // A help file of our own whose topic text takes three file answers.
    longText_.clear();
    for (int i = 0; i < 2300; i++) longText_.push_back(static_cast<char>('a' + i % 26));
    kuvztest::WriteFile(dir / "long.txt", longText_);
    kuvztest::WriteFile(dir / "long.hlp", "[topic Long]\ntype = O\nfiletype = P\ntag = help:LONG/long\npath = long.txt\n");
    ASSERT_EQ(server_.Start(dir.path(),
                            {{"BOOKS", books.control(), "name = Books\n" + kuvztest::BibReferenceLines("BOOKS")},
                             {"MANY", "", "help = \"" + kuvztest::FixturePath("thesaurus/many-topics.hlp") + "\"\n"},
                             {"LONG", "", "help = \"" + (dir / "long.hlp") + "\"\n"}}),
              "");
    Open({"/2/127.0.0.1/" + std::to_string(server_.port())});
  }
  void TearDown() override {
    for (mmHandle h : open_) {
      VDB* v = static_cast<VDB*>(mmGetPtr(h));
      if (v->ActivateCount > 0) {
        while (v->Contents->ActivateCount > 0) v->Contents->DeActivate();
        while (v->Help->ActivateCount > 0) v->Help->DeActivate();
        while (v->Graphics->ActivateCount > 0) v->Graphics->DeActivate();
      }
      while (v->ActivateCount > 0) v->DeActivate();
      DropDatabase(h);
    }
    for (mmHandle h : entries_) {
      ConfigDestroy(static_cast<Config*>(mmLock(h)));
      mmFree(h);
    }
    NetTest::TearDown();
  }
  VDB* OpenDatabase(const char* id) {
    mmHandle e = ConfigCreate();
    Config* c = static_cast<Config*>(mmLock(e));
    ConfigActivate(c);
    ConfigStoreItem(c, "L01", id, static_cast<uint32_t>(std::strlen(id) + 1));
    ConfigStoreItem(c, "L31", "1", 2);
    ConfigDeActivate(c);
    entries_.push_back(e);
    const mmHandle h = NetDatabaseCreate(sa, sa->Connect(0), e);
    EXPECT_NE(h, mmHNULL) << id << ": " << LastErrorMsg();
    if (h == mmHNULL) return nullptr;
    open_.push_back(h);
    VDB* v = static_cast<VDB*>(mmLock(h));
    v->Activate();
    return v;
  }
  int Requests(int type) {
    const std::string log = server_.RequestLog(), what = " type=" + std::to_string(type) + " ";
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }

  kuvztest::KuvserverRun server_;
  std::string longText_;
  std::vector<mmHandle> open_, entries_;
};

// Depth first over the tree with DownFirst, Down and Up: every entry as the file has it.
void Walk(TOC* toc, const std::string& path, const std::map<std::string, FileEntry>& file, int* visited) {
  TocEntry e{};
  const int32_t count = toc->EntryCount();
  for (int32_t n = 0; n < count; n++) {
    const std::string here = path.empty() ? std::to_string(n) : path + "." + std::to_string(n);
    ASSERT_TRUE(toc->Down(&e, n)) << here;
    ASSERT_TRUE(file.count(here)) << here;
    EXPECT_EQ(e.Text, file.at(here).text) << here;
    EXPECT_EQ(static_cast<int>(e.Record), file.at(here).record) << here;
    EXPECT_EQ(e.Kind, file.at(here).record != 0 ? 2u : 1u) << here;
    ++*visited;
    if (e.More != 0) {
      ASSERT_TRUE(toc->DownFirst(&e)) << here;
      Walk(toc, here, file, visited);
      ASSERT_TRUE(toc->Up(&e)) << here;
      EXPECT_EQ(e.Text, file.at(here).text) << "up to " << here;
    }
  }
}

TEST_F(NetPartsStandIn, TableOfContentsWalkAndFind) {
  VDB* db = OpenDatabase("BOOKS");
  ASSERT_NE(db, nullptr);
  TOC* toc = db->Contents;
  ASSERT_EQ(toc->Hierarchical, 1u);
  toc->Activate();
  ASSERT_EQ(ConfigGetNumericValue(db->DI, "D50", 0), 3);
  TocLevel levels[3];
  ASSERT_EQ(ConfigGetItemLength(db->DI, "D51"), static_cast<int32_t>(sizeof levels));
  std::memcpy(levels, ConfigGetItem(db->DI, "D51"), sizeof levels);
  EXPECT_STREQ(levels[0].plural, "Subject areas");
  EXPECT_EQ(levels[2].kind, 2u);
  EXPECT_EQ(levels[1].context, 1);

  const std::map<std::string, FileEntry> file = ContentsFile();
  TocEntry e{};
  ASSERT_TRUE(toc->Top(&e));
  EXPECT_STREQ(e.Label, "BOOKS");
  int visited = 0;
  Walk(toc, "", file, &visited);
  EXPECT_EQ(visited, static_cast<int>(file.size()));
  int lists = 1;  // the top list and one below every heading
  for (const auto& [path, entry] : file) lists += entry.record == 0 ? 1 : 0;
  EXPECT_EQ(Requests(279), lists);  // each list asked once, every Up from the cache

  // Records: the whole record and a part of one; the found place is the position.
  ASSERT_TRUE(toc->FindRecord(nullptr, 2, "#9", &e));
  EXPECT_STREQ(e.Text, "Abstract: The indexing handbook");
  int32_t record = 0;
  char field[16] = {};
  EXPECT_TRUE(toc->CurrentEntry(nullptr, &record, field));
  EXPECT_EQ(record, 2);
  EXPECT_EQ(e.Subfield, 9u);
  ASSERT_TRUE(toc->Up(&e));
  EXPECT_STREQ(e.Text, "Indexing");
  ASSERT_TRUE(toc->FindRecord(nullptr, 61, nullptr, &e));
  EXPECT_STREQ(e.Text, "Proceedings of the Northmoor symposium on catalogue records");
  EXPECT_TRUE(toc->CurrentEntry(nullptr, &record, field));
  EXPECT_EQ(record, 61);
  EXPECT_STREQ(field, "*R");
  EXPECT_FALSE(toc->FindRecord(nullptr, 999, nullptr, &e));
  ClearError();
  toc->DeActivate();
}

TEST_F(NetPartsStandIn, HelpTopicsKeywordsAndTexts) {
  VDB* db = OpenDatabase("BOOKS");
  ASSERT_NE(db, nullptr);
  DBHelp* help = db->Help;
  help->Activate();
  Ranger* stream = static_cast<Ranger*>(help->Data);
  // The default mask: topics of file type P, the default topic not counted.
  ASSERT_EQ(help->TopicCount(), 2);
  HelpTopic t{};
  EXPECT_EQ(help->GetTopic(0, &t), 6);
  EXPECT_STREQ(t.Name, "Searching");
  const std::string searching = kuvztest::ReadFile(kuvztest::FixturePath("thesaurus/books-searching.txt"));
  std::string text(4000, '\0');
  text.resize(static_cast<size_t>(stream->ReadText(-1, text.data(), 4000)));
  EXPECT_EQ(text, searching);
  EXPECT_EQ(help->GetTopic(1, &t), 4);  // QB$S
  EXPECT_EQ(t.Indent, 1u);
  EXPECT_EQ(help->SelectFileTypeTopic(2), 2);  // the default topic is of file type P
  text.assign(100, '\0');
  text.resize(static_cast<size_t>(stream->ReadText(-1, text.data(), 100)));
  EXPECT_EQ(text, "The sample books database holds 61 invented book records.\n");
  // Every file type.
  help->SetFileType(7);
  ASSERT_EQ(help->TopicCount(), 4);
  std::vector<std::pair<std::string, int32_t>> topics;
  for (int32_t i = 0; i < 4; i++) {
    const int32_t code = help->GetTopic(i, &t);
    topics.push_back({t.Name, code});
  }
  EXPECT_EQ(topics, (std::vector<std::pair<std::string, int32_t>>{{"Searching", 6}, {"Truncation", 4}, {"Fields", 8}, {"Subjects", 1}}));
  // Keywords, in order without case; their topics by number.
  ASSERT_EQ(help->KeywordCount(), 3);
  const int32_t search = help->FindKeyword("SEARCH");
  ASSERT_GE(search, 0);
  HelpKeyword k{};
  ASSERT_EQ(help->GetKeyword(search, &k), 0);
  EXPECT_EQ(k.Topics, 3u);
  EXPECT_EQ(help->GetKeywordTopic(search, 0), 0);
  EXPECT_EQ(help->GetKeywordTopic(search, 2), 2);
  EXPECT_EQ(help->GetKeywordTopic(search, 3), -1);
  EXPECT_EQ(Requests(285), 1);
  help->DeActivate();
}

// A topic text of three file answers, each but the last saying more follows.
TEST_F(NetPartsStandIn, HelpTextAcrossThreeAnswers) {
  VDB* db = OpenDatabase("LONG");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Contents->Hierarchical, 0u);  // no contents
  db->Help->Activate();
  ASSERT_EQ(db->Help->TopicCount(), 1);
  db->Help->GetTopic(0, nullptr);
  Ranger* stream = static_cast<Ranger*>(db->Help->Data);
  std::string text(3000, '\0');
  text.resize(static_cast<size_t>(stream->ReadText(-1, text.data(), 3000)));
  EXPECT_EQ(text, longText_);
  EXPECT_EQ(Requests(261), 3);
  db->Help->DeActivate();
}

TEST_F(NetPartsStandIn, HelpListOfTooManyMessagesFails) {
  VDB* db = OpenDatabase("MANY");
  ASSERT_NE(db, nullptr);
  db->Help->Activate();
  EXPECT_EQ(db->Help->TopicCount(), 0);
  HelpTopic t{};
  EXPECT_EQ(db->Help->GetTopic(0, &t), 0);
  db->Help->DeActivate();
  // Its graphics are off: nothing is asked.
  db->Graphics->Activate();
  GrafFile g{};
  EXPECT_FALSE(db->Graphics->Fetch(nullptr, "map1", &g));
  db->Graphics->DeActivate();
  EXPECT_EQ(Requests(286), 0);
  EXPECT_EQ(Requests(269), 0);
}

TEST_F(NetPartsStandIn, GraphicsBytes) {
  VDB* db = OpenDatabase("BOOKS");
  ASSERT_NE(db, nullptr);
  Graf* graf = db->Graphics;
  graf->Activate();
  const struct {
    const char* reference;
    int32_t type;
    std::string bytes;
  } cases[] = {{"map1", 3, kuvztest::ReadFile(kuvztest::FixturePath("thesaurus/books-map.bmp"))},
               {"note1", 1, "A text graphic: the reading room, drawn in words.\n"}};
  for (const auto& c : cases) {
    GrafFile out{};
    ASSERT_TRUE(graf->Fetch(nullptr, c.reference, &out)) << c.reference;
    EXPECT_EQ(out.Type, c.type) << c.reference;
    QBFile* f = static_cast<QBFile*>(mmGetPtr(out.File));
    ASSERT_TRUE(f->Open()) << c.reference;
    std::string bytes(4000, '\0');
    bytes.resize(f->Read(bytes.data(), 0, 4000, 0));
    EXPECT_EQ(bytes, c.bytes) << c.reference;
    f->Close();
    f->Destroy();
    mmFree(out.File);
  }
  GrafFile out{};
  EXPECT_FALSE(graf->Fetch(nullptr, "nothing", &out));  // refused with error 12
  EXPECT_EQ(out.File, mmHNULL);
  ASSERT_FALSE(handler->errors.empty());
  EXPECT_EQ(handler->errors.back().code, 12);
  ClearError();
  graf->DeActivate();
}

// Graphics and file links (ESC G, ESC A) followed by the record extractor: the file each
// names comes through the database's graphics object and is read in place of a record; a
// name the server does not know is looked up as a link instead, which finds nothing here.
TEST_F(NetPartsStandIn, GraphicsAndFileLinksAreReadThroughTheGraphicsObject) {
  VDB* db = OpenDatabase("BOOKS");
  ASSERT_NE(db, nullptr);
  RE* re = db->Records;
  re->Activate();
  const std::string head = "\x1b\xf0\x1bL\x1b" "DBOOKS";
  const struct {
    std::string link;
    std::string bytes;
  } cases[] = {{head + "\x1bGmap1", kuvztest::ReadFile(kuvztest::FixturePath("thesaurus/books-map.bmp"))},
               {head + "\x1b" "Anote1\x1bl\x1b\xff", "A text graphic: the reading room, drawn in words.\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link.substr(head.size() + 1));
    ASSERT_EQ(re->FollowHotlink(c.link.data(), static_cast<int32_t>(c.link.size())), 1);
    EXPECT_TRUE(NetREState(re)->resetNeeded);
    EXPECT_EQ(LastErrorCode(), 0);
    std::string bytes(8000, '\0');
    bytes.resize(static_cast<size_t>(std::max(0, re->Reader->ReadText(0, bytes.data(), 8000))));
    EXPECT_EQ(bytes, c.bytes);
    // Reading on from where it stopped, as the stream's readers do.
    std::string half(c.bytes.size() / 2, '\0');
    ASSERT_EQ(re->Reader->ReadText(0, half.data(), static_cast<uint32_t>(half.size())), static_cast<int32_t>(half.size()));
    std::string rest(8000, '\0');
    rest.resize(static_cast<size_t>(std::max(0, re->Reader->ReadText(-1, rest.data(), 8000))));
    EXPECT_EQ(half + rest, c.bytes);
  }
  EXPECT_EQ(Requests(286), 2);
  const std::string unknown = head + "\x1bGnothing";
  EXPECT_EQ(re->FollowHotlink(unknown.data(), static_cast<int32_t>(unknown.size())), 2);
  EXPECT_EQ(Requests(286), 3);
  ClearError();
  re->DeActivate();
}

}  // namespace
}  // namespace nettest
