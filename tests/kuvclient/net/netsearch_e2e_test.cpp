// The net search engine and record extractor against kuvserver serving tool-built
// databases, opened through the net database list: a long query in pieces with progress,
// record text in pieces, records that do not exist, hits, and a group of three databases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/base/errtrap.h"
#include "lib/util/callback.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nre.h"
#include "tests/kuvclient/net/harness.h"
#include "tests/support/tooldb.h"

namespace nettest {
namespace {

const char kDefinition[] =
    "RMARK DC\nRECSN RC\nRECPL Records\nFLDSN Fld\nFLDPL Fields\nQBRNO Y\nFIFO Y\nPRINT Y\n"
    "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK AB\nLNAME \"Abstract\"\nSNAME AB\nDBDEND\n";

// `n` records whose titles hold `word` (when given) and a numbered word; the abstract of the
// first holds `abstract` when given.
std::string Records(int n, const std::string& word, const std::string& abstract = "") {
  std::string text;
  for (int i = 0; i < n; i++) {
    text += "$$$DC\n$$$TI\n" + (word.empty() ? std::string("plain") : word) + " number" + std::to_string(i) + "\n";
    text += "$$$AB\n" + (i == 0 && !abstract.empty() ? abstract : std::string("short abstract")) + "\n";
  }
  return text;
}

// Sentences enough for a part of about 2,400 bytes, in lines of at most 70 characters.
std::string LongAbstract() {
  std::string text;
  for (int i = 0; i < 60; i++) text += "Sentence " + std::to_string(i) + " of the long abstract.\n";
  text.pop_back();
  return text;
}

int32_t KeepReport(const int32_t* values, void* data) {
  static_cast<std::vector<std::pair<int32_t, int32_t>>*>(data)->emplace_back(values[0], values[1]);
  return 0;
}

class NetSearchStandIn : public NetTest {
 protected:
  // Builds the databases (name, definition records) and serves them.
  void Serve(const std::vector<std::pair<std::string, std::string>>& databases, const std::string& config = "",
             const std::string& definition = kDefinition) {
    std::vector<kuvztest::ServedDatabase> served;
    for (const auto& [name, records] : databases) {
      kuvztest::ToolDatabase db;
      const std::string failed = kuvztest::BuildToolDatabase(dir.path(), name, definition, records, &db);
      ASSERT_EQ(failed, "");
      served.push_back({name, db.control(), "name = " + name + "\n"});
    }
    ASSERT_EQ(server_.Start(dir.path(), served, config), "");
    Open({"/2/127.0.0.1/" + std::to_string(server_.port())});
    listHandle_ = NetDBListCreate(mmHNULL);
    list_ = static_cast<DBList*>(mmLock(listHandle_));
    list_->Activate();
    ASSERT_TRUE(list_->Refresh());
  }
  // Opens a database of the list, active.
  VDB* OpenDatabase(const char* id, mmHandle* handle) {
    const int32_t i = list_->FindByID(id);
    EXPECT_GE(i, 0) << id;
    if (i < 0) return nullptr;
    *handle = list_->Open(static_cast<uint32_t>(i), 0);
    EXPECT_NE(*handle, mmHNULL) << LastErrorMsg();
    if (*handle == mmHNULL) return nullptr;
    VDB* v = static_cast<VDB*>(mmLock(*handle));
    v->Activate();
    return v;
  }
  static void CloseDatabase(VDB* v, mmHandle handle) {
    nettest::EndObject(v, handle);
  }
  void TearDown() override {
    if (list_ != nullptr) {
      nettest::EndObject(list_, listHandle_);
    }
    NetTest::TearDown();
  }
  std::vector<std::string> Log(const std::string& what) {
    std::vector<std::string> lines;
    const std::string log = server_.RequestLog();
    size_t at = 0;
    while (at < log.size()) {
      size_t end = log.find('\n', at);
      if (end == std::string::npos) end = log.size();
      const std::string line = log.substr(at, end - at);
      if (line.find(what) != std::string::npos) lines.push_back(line);
      at = end + 1;
    }
    return lines;
  }
  static std::string Read(RE* re, uint32_t size = 4096) {
    std::string out(size, '\0');
    const int32_t n = re->Reader->ReadText(0, out.data(), size);
    out.resize(static_cast<size_t>(std::max(0, n)));
    return out;
  }

  kuvztest::KuvserverRun server_;

 private:
  mmHandle listHandle_ = mmHNULL;
  DBList* list_ = nullptr;
};

TEST_F(NetSearchStandIn, LongQueryInPiecesWithProgress) {
  Serve({{"CATS", Records(4, "tabby")}}, "fault = type=272 progress=50/1200\n");
  mmHandle h = mmHNULL;
  VDB* v = OpenDatabase("CATS", &h);
  ASSERT_NE(v, nullptr);
  SE* se = v->Search;
  se->Activate();
  // OR chains of the same term, padded to 2,000 bytes with a term that matches nothing.
  std::string query = "\"tabby\"";
  while (query.size() < 1900) query = "OR(\"tabby\"," + query + ")";
  const std::string pad = "zz" + std::string(2000 - query.size() - 9, 'q');
  query = "OR(\"" + pad + "\"," + query + ")";
  ASSERT_EQ(query.size(), 2000u);
  std::vector<std::pair<int32_t, int32_t>> reports;
  mmHandle cbHandle = CallBackSECreate(KeepReport, &reports);
  CallBack* cb = static_cast<CallBack*>(mmLock(cbHandle));
  se->SetCallBack(cb);
  se->SetQuery(query.c_str());
  se->Register();
  SearchCounts counts{};
  ASSERT_TRUE(se->Search(&counts, 1, 0)) << LastErrorMsg();
  se->Unregister();
  EXPECT_EQ(counts.Records, 4u);
  const std::vector<std::string> sent = Log("type=272");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(sent[0].find("MORE=1"), std::string::npos);
  EXPECT_NE(sent[1].find("MORE=1"), std::string::npos);
  EXPECT_EQ(sent[2].find("MORE=1"), std::string::npos);
  // The pieces as the log shows them (between the apostrophes of the quoted value).
  std::vector<size_t> lengths;
  std::string joined;
  for (const std::string& line : sent) {
    const size_t from = line.find("SEARCHREQ='");
    const size_t to = line.find("';", from);
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << line;
    lengths.push_back(to - from - 11);
    joined += line.substr(from + 11, to - from - 11);
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{896, 896, 208}));
  EXPECT_EQ(joined, query);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.front(), (std::pair<int32_t, int32_t>{0, 0}));
  EXPECT_NE(std::find(reports.begin(), reports.end(), std::pair<int32_t, int32_t>{50, 1200}), reports.end());
  EXPECT_EQ(reports.back(), (std::pair<int32_t, int32_t>{100, 4}));
  se->SetCallBack(nullptr);
  se->DeActivate();
  cb->Destroy();
  mmUnlock(cbHandle);
  mmFree(cbHandle);
  CloseDatabase(v, h);
}

TEST_F(NetSearchStandIn, QueryOfApostrophesStaysWithinTheBuffer) {
  Serve({{"CATS", Records(2, "tabby")}});
  mmHandle h = mmHNULL;
  VDB* v = OpenDatabase("CATS", &h);
  ASSERT_NE(v, nullptr);
  SE* se = v->Search;
  se->Activate();
  const std::string query = "OR(\"" + std::string(1200, '\'') + "\",\"tabby\")";
  se->SetQuery(query.c_str());
  SearchCounts counts{};
  se->Search(&counts, 1, 0);  // the server may refuse the term; the requests must fit
  for (const std::string& line : Log("type=272")) {
    EXPECT_EQ(line.find("malformed"), std::string::npos) << line;
    EXPECT_EQ(line.find("cut"), std::string::npos) << line;
  }
  EXPECT_EQ(Log("type=272").size(), 3u);
  ClearError();
  se->DeActivate();
  CloseDatabase(v, h);
}

TEST_F(NetSearchStandIn, RecordsInPiecesNotExistingRecordsAndHits) {
  const std::string abstract = LongAbstract();
  ASSERT_GT(abstract.size(), 2000u);
  Serve({{"CATS", Records(3, "tabby", abstract)}});
  mmHandle h = mmHNULL;
  VDB* v = OpenDatabase("CATS", &h);
  ASSERT_NE(v, nullptr);
  SE* se = v->Search;
  RE* re = v->Records;
  se->Activate();
  re->Activate();
  se->SetQuery("\"tabby\"");
  SearchCounts counts{};
  ASSERT_TRUE(se->Search(&counts, 1, 0)) << LastErrorMsg();
  ASSERT_EQ(counts.Records, 3u);
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  re->SetFieldList("TI,AB");
  int32_t part = -1;
  FieldInfo* f = re->GotoKey("AB", &part);
  ASSERT_NE(f, nullptr) << LastErrorMsg();
  EXPECT_STREQ(f->Name, "AB");
  EXPECT_EQ(Read(re), abstract);
  // Three requests: the part from 0, then from where each piece ended.
  std::vector<long> offsets;
  for (const std::string& line : Log("type=276")) {
    const size_t at = line.find("STARTOFFSET=");
    ASSERT_NE(at, std::string::npos) << line;
    offsets.push_back(std::stol(line.substr(at + 12)));
  }
  ASSERT_EQ(offsets.size(), 3u);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_GT(offsets[1], 0);
  EXPECT_GT(offsets[2], offsets[1]);
  EXPECT_LT(offsets[2], static_cast<long>(abstract.size()));
  const size_t before = Log("type=276").size();
  EXPECT_EQ(Read(re), abstract);  // again from the cache
  EXPECT_EQ(Log("type=276").size(), before);

  ASSERT_NE(re->GotoRecord(0), nullptr);
  std::string title = Read(re);
  EXPECT_NE(title.find("tabby"), std::string::npos) << title;
  HitInfo info;
  ASSERT_TRUE(re->GetHitInfo(&info, "*A"));
  EXPECT_STREQ(HitInfoDatabaseId(&info), "CATS");
  EXPECT_GE(HitInfoCount(&info), 1u);
  mmHandle hits = HitInfoHits(&info);
  EXPECT_NE(hits, mmHNULL);
  if (hits != mmHNULL) mmFree(hits);
  uint8_t isHit = 0;
  EXPECT_EQ(se->RecordOrdinal("CATS", info.Record, &isHit), 0);
  EXPECT_EQ(isHit, 1);

  // Records beyond the result: nothing, and asked only once.
  ASSERT_TRUE(se->LoadResult(nullptr, 3));
  EXPECT_EQ(re->GotoRecord(0), nullptr);
  const size_t asked = Log("type=276").size();
  EXPECT_EQ(re->GotoRecord(0), nullptr);
  EXPECT_EQ(re->RecordCount(), 0);
  EXPECT_EQ(Log("type=276").size(), asked);
  EXPECT_EQ(Log("type=272").size(), 1u);  // one search for all of it
  re->DeActivate();
  se->DeActivate();
  CloseDatabase(v, h);
}

// A hot link the analyser resolved to a label in another record: with hot links asked for
// (markup 0x20), the part text carries it as a link, and following it lands on the label's
// record; without, and when its label was never defined, it is plain text.
TEST_F(NetSearchStandIn, HotLinkLeadsToTheRecordOfItsLabel) {
  const std::string records =
      "$$$DC\n$$$TI\ntabby start\n$$$AB\nread on\n$$$HL 7=the other cat\nplease\n"
      "$$$DC\n$$$TI\ntabby target\n$$$AB\nhere it is\n$$$LB 7\nlabelled\n"
      "$$$DC\n$$$TI\ntabby dangling\n$$$AB\nnowhere\n$$$HL 9\n";
  Serve({{"CATS", records}}, "", std::string("HLINK HL\nHTEXT \"see there\"\n") + kDefinition);
  mmHandle h = mmHNULL;
  VDB* v = OpenDatabase("CATS", &h);
  ASSERT_NE(v, nullptr);
  SE* se = v->Search;
  RE* re = v->Records;
  se->Activate();
  re->Activate();
  se->SetQuery("\"tabby\"");
  SearchCounts counts{};
  ASSERT_TRUE(se->Search(&counts, 1, 0)) << LastErrorMsg();
  ASSERT_EQ(counts.Records, 3u);
  re->SetFieldList("TI,AB");
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  int32_t at = -1;
  ASSERT_NE(re->GotoKey("AB", &at), nullptr);
  EXPECT_EQ(Read(re), "read onthe other cat\nplease");
  re->SetMarkup(0x20);
  // The link in a part's text: from ESC 0xF0 ESC "L" to ESC "l" ESC 0xFF.
  auto linkIn = [&](int32_t ordinal) {
    EXPECT_TRUE(se->LoadResult(nullptr, ordinal));
    int32_t part = -1;
    EXPECT_NE(re->GotoKey("AB", &part), nullptr);
    const std::string text = Read(re);
    const size_t start = text.find("\x1b\xf0\x1bL");
    const size_t end = text.find("\x1bl\x1b\xff", start == std::string::npos ? 0 : start);
    if (start == std::string::npos || end == std::string::npos) {
      ADD_FAILURE() << "no link in " << text;
      return std::string();
    }
    return text.substr(start, end + 4 - start);
  };
  const std::string link = linkIn(0);
  EXPECT_NE(link.find("the other cat"), std::string::npos);
  EXPECT_EQ(re->FollowHotlink(link.data(), static_cast<int32_t>(link.size())), 1) << LastErrorMsg();
  const std::vector<std::string> asked = Log("QB$HOTLINK=");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].find("QB$HOTLINK='X2,"), std::string::npos) << asked[0];
  ASSERT_NE(re->GotoRecord(0), nullptr);
  EXPECT_EQ(Read(re), "tabby target");
  HitInfo info;
  ASSERT_TRUE(re->GetHitInfo(&info, nullptr));
  EXPECT_EQ(info.Record, 2);

  // A link to a label never defined leads nowhere: its display text (the default) is plain.
  EXPECT_TRUE(se->LoadResult(nullptr, 2));
  int32_t part = -1;
  EXPECT_NE(re->GotoKey("AB", &part), nullptr);
  const std::string dangling = Read(re);
  EXPECT_NE(dangling.find("see there"), std::string::npos) << dangling;
  EXPECT_EQ(dangling.find("\x1b\xf0\x1bL"), std::string::npos) << dangling;
  re->DeActivate();
  se->DeActivate();
  CloseDatabase(v, h);
}

TEST_F(NetSearchStandIn, GroupOfThreeDatabasesRoutesRecords) {
  Serve({{"GA", Records(5, "zebra")}, {"GB", Records(3, "")}, {"GC", Records(7, "zebra")}});
  mmHandle gh = GroupDatabaseCreate("ALL");
  VDB* g = static_cast<VDB*>(mmLock(gh));
  g->Activate();
  struct Drop {
    VDB* g;
    mmHandle h;
    ~Drop() {
      nettest::EndObject(g, h);
    }
  } drop{g, gh};
  for (const char* id : {"GA", "GB", "GC"}) {
    mmHandle h = mmHNULL;
    VDB* v = OpenDatabase(id, &h);
    ASSERT_NE(v, nullptr);
    v->DeActivate();
    mmUnlock(h);
    ASSERT_TRUE(g->AddMember(h));
  }
  SE* se = g->Search;
  RE* re = g->Records;
  se->Activate();
  re->Activate();
  se->SetQuery("\"zebra\"");
  SearchCounts counts{};
  ASSERT_TRUE(se->Search(&counts, 1, 0)) << LastErrorMsg();
  EXPECT_EQ(counts.Records, 12u);
  const struct {
    int32_t ordinal;
    const char* title;
    const char* id;
  } loads[] = {{5, "zebra number0", "GC"}, {11, "zebra number6", "GC"}, {0, "zebra number0", "GA"}, {4, "zebra number4", "GA"}};
  for (const auto& l : loads) {
    ASSERT_TRUE(se->LoadResult(nullptr, l.ordinal)) << l.ordinal;
    re->SetFieldList("TI");
    ASSERT_NE(re->GotoRecord(0), nullptr) << l.ordinal;
    EXPECT_EQ(Read(re, 64), l.title) << l.ordinal;
    HitInfo info;
    ASSERT_TRUE(re->GetHitInfo(&info, nullptr));
    EXPECT_STREQ(HitInfoDatabaseId(&info), l.id) << l.ordinal;
  }
  EXPECT_FALSE(se->LoadResult(nullptr, 12));
  re->DeActivate();
  se->DeActivate();
}

}  // namespace
}  // namespace nettest

namespace nettest {
namespace {

// A full-text database: the body field BO (FLAGS FT) holds each record's full-text unit,
// whose elements are numbered from 256: the heading S1 256, the text blocks 257 and 258.
const char kFullTextDefinition[] =
    "FTEXT TX\nSMARK Chapter\nSCNTX Y\n"
    "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT N\n"
    "FMARK TI\nLNAME \"Title\"\nSNAME TI\n"
    "FMARK BO\nLNAME \"Body\"\nSNAME BO\nFLAGS FT\n"
    "FMARK NO\nLNAME \"Note\"\nSNAME NO\nDBDEND\n";
const char kFullTextRecords[] =
    "$$$DC\n$$$TI\nAlpha\n$$$BO\n$$$FT\n$$$S1\nIntro\n$$$TX\nBeta gamma.\n$$$TX\nOcelot stripes.\n"
    "$$$DC\n$$$TI\nDelta ocelot\n$$$NO\nA gamma note\n"
    "$$$DC\n$$$TI\nEpsilon\n$$$BO\n$$$FT\n$$$TX\nBody text.\n$$$NO\nZanzibar after it\n";

class FullTextStandIn : public NetSearchStandIn {};

// The stand-in serves a full-text database: the database and its field say so, words of the
// unit are found in the full-text field and in number ranges of their elements (and not
// outside them), and the record's parts carry the elements with their codes.
TEST_F(FullTextStandIn, UnitsAreSearchedByStructureNumberAndComeBackAsParts) {
  Serve({{"FULL", kFullTextRecords}}, "", kFullTextDefinition);
  mmHandle h = mmHNULL;
  VDB* v = OpenDatabase("FULL", &h);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(DbItem(v, "!08"), "1");
  FieldTable* table = v->Fields;
  table->Activate();
  ASSERT_EQ(table->Lookup("BO", 1), 1);
  const FieldInfo* body = table->Skipto(0);
  ASSERT_NE(body, nullptr);
  EXPECT_TRUE(body->Flags & cFIELD_FULLTEXT);
  EXPECT_EQ(body->LowNumber, 256u);
  EXPECT_EQ(body->HighNumber, 32767u);
  ASSERT_EQ(table->Lookup("TI", 1), 1);
  EXPECT_FALSE(table->Skipto(0)->Flags & cFIELD_FULLTEXT);
  table->DeActivate();

  SE* se = v->Search;
  RE* re = v->Records;
  se->Activate();
  re->Activate();
  struct Case {
    const char* query;
    uint32_t records;
  } cases[] = {
      {"\"ocelot\"", 2},                      // the unit's words and the title's
      {"IN(\"ocelot\",\"BO\")", 1},           // the full-text field: its unit
      {"IN(\"ocelot\",\"TI\")", 1},           // the title only
      {"IN(\"gamma\",\"BO\")", 1},            // not the note after the body
      {"IN(\"gamma\",\"NO\")", 1},
      {"IN(\"ocelot\",\"#258\")", 1},          // the element that holds it
      {"IN(\"ocelot\",\"#256:#257\")", 0},     // a range that leaves it out
      {"IN(\"gamma\",\"#256:#257\")", 1},      // and one that holds the other block
      {"IN(\"intro\",\"#256:300\")", 1},
      {"WSEQ(1,\"beta\",\"gamma\")", 1},        // proximity within one element
      {"WNEAR(3,\"gamma\",\"ocelot\")", 0},     // not across two elements
      {"IN(\"zanzibar\",\"NO\")", 1},          // a field after the unit is that field
      {"IN(\"zanzibar\",\"BO\")", 0},
  };
  for (const Case& c : cases) {
    se->SetQuery(c.query);
    SearchCounts counts{};
    ASSERT_TRUE(se->Search(&counts, 1, 0)) << c.query << ": " << LastErrorMsg();
    EXPECT_EQ(counts.Records, c.records) << c.query;
  }
  se->SetQuery("IN(\"zanzibar\",\"NO\")");
  SearchCounts after{};
  ASSERT_TRUE(se->Search(&after, 1, 0)) << LastErrorMsg();
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  re->SetFieldList("NO");
  ASSERT_NE(re->GotoRecord(0), nullptr);
  EXPECT_EQ(Read(re), "Zanzibar after it");
  se->SetQuery("IN(\"ocelot\",\"#258\")");
  SearchCounts counts{};
  ASSERT_TRUE(se->Search(&counts, 1, 0)) << LastErrorMsg();
  ASSERT_TRUE(se->LoadResult(nullptr, 0));
  re->SetFieldList("*A");
  // The title, the body's own (empty) text, then the unit's three elements.
  std::vector<std::string> names, texts;
  for (int32_t i = 0;; ++i) {
    FieldInfo* f = re->GotoRecord(i);
    if (f == nullptr) break;
    names.push_back(f->Name);
    texts.push_back(Read(re));
  }
  ASSERT_EQ(names.size(), 5u) << LastErrorMsg();
  EXPECT_EQ(names[1], "BO");
  EXPECT_EQ(texts[1], "");
  EXPECT_EQ(names[0], "TI");
  EXPECT_EQ(texts[0], "Alpha");
  const std::vector<std::string> unit_names(names.end() - 3, names.end());
  const std::vector<std::string> unit_texts(texts.end() - 3, texts.end());
  // Parts named "#n": the client takes the full-text field's record for them.
  EXPECT_EQ(unit_names, (std::vector<std::string>{"BO", "BO", "BO"}));
  // Without markup asked an element is its text alone; with markup, its code comes first.
  EXPECT_EQ(unit_texts, (std::vector<std::string>{"Intro", "Beta gamma.", "Ocelot stripes."}));
  re->SetMarkup(0x20);
  ASSERT_NE(re->GotoRecord(2), nullptr);
  EXPECT_EQ(Read(re), "\x05S1Intro");
  re->SetMarkup(0);
  // The hit lies in element 258.
  int32_t part = -1;
  ASSERT_NE(re->GotoKey("#258", &part), nullptr);
  HitInfo info;
  ASSERT_TRUE(re->GetHitInfo(&info, "#258"));
  EXPECT_EQ(HitInfoCount(&info), 1u);
  if (HitInfoHits(&info) != mmHNULL) mmFree(HitInfoHits(&info));
  // A field list of a number range gives those elements alone.
  re->SetFieldList("#257:#258");
  ASSERT_NE(re->GotoRecord(0), nullptr);
  EXPECT_EQ(Read(re), "Beta gamma.");
  re->DeActivate();
  se->DeActivate();
  CloseDatabase(v, h);
}

}  // namespace
}  // namespace nettest
