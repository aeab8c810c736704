// The record mapper on the gateway's road: the bibliographic sample databases built by the
// three tools and served by kuvserver, opened through the net database list into a group,
// searched, and every record of the result mapped to USMARC with the shipped mapping (one
// database) or the server's own mapping file (the other, announced by FL.MFF) and read back
// by yaz-marcdump.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/base/errtrap.h"
#include "lib/recmap/recmappr.h"
#include "lib/util/tconfig.h"
#include "kuvclient/net/ndb.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/lib/recmap/marcdump.h"
#include "tests/support/process.h"
#include "tests/support/tooldb.h"

namespace {

std::string Field(const std::vector<std::string>& lines, const std::string& tag) {
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].compare(0, 3, tag) == 0) return lines[i];
  return "";
}

// A mapping of the server's own: the title alone, and a 500 note that says where it came from.
const char kServerMapping[] =
    "HAVE.RS = \"10\\000\"\n[RS.10]\n23 = 3\n"
    "[RS.10.1]\n22 = 3\n24 = 2\nRSDIR.22 = 2\nRSDIR.4 = \"\\x1e\"\n4 = \"\\x1d\"\n"
    "[RS.10.1.1]\n2 = 245\n1 = \"0*\"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = TI\n"
    "[RS.10.1.2]\n2 = 500\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.9 = server mapping\n1.11 = 2\n"
    "[RS.10.2]\n22 = 1\n[RS.10.2.1]\n2 = LDR\n1.11 = 3\n2.1 = \"nam  22\"\n2.11 = 4\n3.9 = \" a 4500\"\n3.11 = 2\n";

class MapperOnline : public nettest::NetTest {
 protected:
  void TearDown() override {
    if (list_ != nullptr) {
      nettest::EndObject(list_, listHandle_);
    }
    NetTest::TearDown();
  }
  mmHandle listHandle_ = mmHNULL;
  DBList* list_ = nullptr;
  kuvztest::KuvserverRun server_;
};

TEST_F(MapperOnline, SampleDatabasesToUsMarc) {
  std::vector<kuvztest::ServedDatabase> served;
  for (const char* name : {"BOOKS", "ARTICLES"}) {
    kuvztest::ToolDatabase db;
    ASSERT_EQ(kuvztest::BuildBibDatabase(dir.path(), name, &db), "");
    // The family (L07) of a served database is its id: the shipped BOOKS.mff and ARTICLES.mff.
    std::string extra = std::string("name = ") + name + "\n";
    // The server's mapping file follows the last database's section.
    if (std::string(name) == "ARTICLES") extra += "tag.FL.MFF = 1\n[file coretag:MFF]\npath = server.mff\n";
    served.push_back({name, db.control(), extra});
  }
  // The server's mapping file, compiled from its text.
  Config c;
  ConfigPtrCreate(&c);
  ConfigActivate(&c);
  TagFileParse(&c, kServerMapping, sizeof kServerMapping - 1);
  ASSERT_TRUE(ConfigSaveFeatureFile(&c, (dir / "server.mff").c_str()));
  ConfigDeActivate(&c);
  ConfigDestroy(&c);
  ASSERT_EQ(server_.Start(dir.path(), served), "");
  Open({"/2/127.0.0.1/" + std::to_string(server_.port())});
  listHandle_ = NetDBListCreate(mmHNULL);
  list_ = static_cast<DBList*>(mmLock(listHandle_));
  list_->Activate();
  ASSERT_TRUE(list_->Refresh());

  mmHandle gh = GroupDatabaseCreate("ALL");
  VDB* g = static_cast<VDB*>(mmLock(gh));
  g->Activate();
  for (const char* id : {"BOOKS", "ARTICLES"}) {
    int32_t i = list_->FindByID(id);
    ASSERT_GE(i, 0) << id << " in a list of " << list_->Count();
    mmHandle h = list_->Open(static_cast<uint32_t>(i), 0);
    ASSERT_NE(h, mmHNULL) << LastErrorMsg();
    ASSERT_TRUE(g->AddMember(h));
  }
  SE* se = g->Search;
  RE* re = g->Records;
  se->Activate();
  re->Activate();
  se->SetQuery("\"cataloguing\"");
  SearchCounts counts{};
  ASSERT_TRUE(se->Search(&counts, 1, 0)) << LastErrorMsg();
  ASSERT_GT(counts.Records, 2u);

  const std::string shipped = kuvztest::BinaryDir() + "/bin/recmap/";
  alignas(16) unsigned char memory[sizeof(RMapper)];
  RMapper* mapper = RMapperPtrCreate(memory, shipped.c_str(), nullptr);
  std::string openFor;
  int books = 0, articles = 0;
  for (uint32_t n = 0; n < counts.Records; ++n) {
    SCOPED_TRACE("record " + std::to_string(n));
    ASSERT_TRUE(se->LoadResult(nullptr, static_cast<int32_t>(n)));
    re->SetFieldList("*A");
    HitInfo info;
    ASSERT_TRUE(re->GetHitInfo(&info, nullptr));
    std::string label(reinterpret_cast<const char*>(&info), strnlen(reinterpret_cast<const char*>(&info), 16));
    // The title as the extractor gives it, to compare with what the mapper wrote.
    int32_t part = -1;
    ASSERT_NE(re->GotoKey("TI", &part), nullptr);
    std::string title(4096, '\0');
    title.resize(static_cast<size_t>(std::max(0, re->Reader->ReadText(0, title.data(), 4096))));
    if (label != openFor) {
      mapper->Close();
      int32_t member = g->FindMember(label.c_str());
      ASSERT_GE(member, 0) << label;
      ASSERT_EQ(mapper->Open("10", gh, static_cast<uint32_t>(member)), 0) << label;
      openFor = label;
    }
    ASSERT_EQ(mapper->MapRecord(), 0);
    std::string record;
    char buffer[300];
    for (int32_t got; (got = mapper->Stream.Read(-1, buffer, sizeof buffer)) > 0;) record.append(buffer, static_cast<size_t>(got));
    ASSERT_EQ(record.size(), std::stoul(record.substr(0, 5)));
    std::vector<std::string> lines = kuvztest::MarcDump(record);
    ASSERT_GE(lines.size(), 2u);
    for (size_t i = 1; i < lines.size(); ++i)  // one line a field: no line break inside a text
      EXPECT_TRUE(lines[i].size() > 4 && std::isdigit(static_cast<unsigned char>(lines[i][0])) && lines[i][3] == ' ')
          << lines[i];
    std::string t245 = Field(lines, "245");
    EXPECT_NE(t245.find("$a " + title), std::string::npos) << t245 << " / " << title;
    if (label == "BOOKS") {
      ++books;
      EXPECT_NE(Field(lines, "100"), "");
      EXPECT_NE(Field(lines, "650"), "");
      EXPECT_NE(Field(lines, "020"), "");
      EXPECT_EQ(Field(lines, "500"), "");
      EXPECT_EQ(Field(lines, "008").size(), 44u);  // "008 " and 40 characters
    } else {
      ++articles;
      EXPECT_EQ(Field(lines, "500"), "500    $a server mapping");
      EXPECT_EQ(Field(lines, "100"), "");
    }
  }
  EXPECT_GT(books, 0);
  EXPECT_GT(articles, 0);
  mapper->Destroy();
  re->DeActivate();
  se->DeActivate();
  g->DeActivate();
  g->Destroy();
  mmUnlock(gh);
  mmFree(gh);
}

}  // namespace
