// The record mapper end to end over fake databases: where the mapping file is found, what
// Open refuses, golden bytes, the shipped mappings, the field and record limits, records
// mapped back to back, the formatters, and the output stream. Every record built here is
// also read by yaz-marcdump.
#include "lib/recmap/recmappr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "lib/recmap/rmentry.h"
#include "tests/lib/recmap/mapfakes.h"
#include "tests/lib/recmap/marcdump.h"
#include "tests/support/hooks.h"
#include "tests/support/marccheck.h"
#include "tests/support/process.h"

namespace {

using kuvztest::FakeGroup;
using kuvztest::FakeMember;
using kuvztest::Part;
using kuvztest::TempDir;

class FileLayer : public testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(QBFileInitialize(16384, 64)); }
};
const auto* const kFiles = testing::AddGlobalTestEnvironment(new FileLayer);

// A USMARC mapping of the sample fields; `chunk` is the chunk size of every output buffer.
std::string UsMarc(int chunk = 0, const std::string& extra = "") {
  std::string c = std::to_string(chunk);
  return "HAVE.RS = \"08\\00010\\000\"\n"
         "[RS.10]\n23 = 3\n"
         "[RS.10.1]\n22 = 3\n23 = " + c + "\n24 = 2\nRSDIR.22 = 2\nRSDIR.23 = " + c +
         "\nRSDIR.4 = \"\\x1e\"\n4 = \"\\x1d\"\n"
         "[RS.10.1.1]\n2 = 008\n4 = \"\\x1e\"\n1.1 = \"000000s\"\n1.5 = PY\n1.11 = 1\n"
         "2.9 = \"    xx                  und d\"\n2.11 = 2\n"
         "[RS.10.1.2]\n2 = 100\n1 = \"1 \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = AU\n1.6 = \"; \\000\"\n1.7 = 1\n"
         "[RS.10.1.3]\n2 = 245\n1 = \"1*\"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = TI\n1.8 = \".\\000 \\000\"\n"
         "[RS.10.1.4]\n2 = 260\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fb\"\n1.5 = PU\n2.1 = \"\\x1fc\"\n2.5 = PY\n"
         "[RS.10.1.5]\n2 = 520\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = AB\n"
         "[RS.10.1.6]\n2 = 650\n1 = \" 0\"\n3 = 1\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = SU\n1.6 = \"; \\000\"\n1.7 = 1\n"
         "[RS.10.1.7]\n2 = 700\n1 = \"1 \"\n3 = 1\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = AU\n1.6 = \"; \\000\"\n1.7 = 2\n" +
         extra +
         "[RS.10.2]\n22 = 1\n23 = " + c + "\n"
         "[RS.10.2.1]\n2 = LDR\n1.11 = 3\n2.1 = \"nam  22\"\n2.11 = 4\n3.9 = \" a 4500\"\n3.11 = 2\n";
}

// A record as yaz-marcdump reads it.
struct Dump {
  std::string leader;
  std::vector<std::string> fields;
};

Dump Yaz(const std::string& record) {
  std::vector<std::string> lines = kuvztest::MarcDump(record);
  Dump d;
  if (!lines.empty()) {
    d.leader = lines[0];
    d.fields.assign(lines.begin() + 1, lines.end());
  }
  return d;
}

std::vector<std::string> Tagged(const Dump& d, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& f : d.fields)
    if (f.compare(0, 3, tag) == 0) out.push_back(f);
  return out;
}

// A mapper over a group of one member; the member's information and the mapping files are
// the test's.
struct Rig {
  TempDir dir;
  std::string first = dir / "default/";
  std::string second = dir / "local/";
  mmHandle groupHandle;
  FakeGroup* group;
  FakeMember member;
  alignas(16) unsigned char memory[sizeof(RMapper)];
  RMapper* mapper = nullptr;

  explicit Rig(const std::map<std::string, std::string>& items = {{"L01", "BOOKS"}, {"L07", "BIB"}},
               bool withLocal = true)
      : member(items) {
    std::filesystem::create_directories(first);
    std::filesystem::create_directories(second);
    groupHandle = CoreObjectCreate<FakeGroup>(1);
    group = static_cast<FakeGroup*>(mmGetPtr(groupHandle));
    group->members.push_back(&member);
    mapper = RMapperPtrCreate(memory, first.c_str(), withLocal ? second.c_str() : nullptr);
  }
  ~Rig() {
    mapper->Destroy();
    group->~FakeGroup();
    mmFree(groupHandle);
  }
  void Write(const std::string& path, const std::string& text) {
    std::string bytes = kuvztest::MappingBytes(text, dir / "scratch.mff");
    ASSERT_FALSE(bytes.empty());
    kuvztest::WriteFile(path, bytes);
  }
  int Open(const char* syntax = "10") { return mapper->Open(syntax, groupHandle, 0); }
  void Record(const std::vector<Part>& parts) { group->records.parts = parts; }
  std::string Read() {
    std::string out;
    char buf[7];  // small reads cross every buffer seam
    for (int32_t n; (n = mapper->Stream.Read(-1, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  // Maps the current record; its bytes.
  std::string Map(uint8_t* status = nullptr) {
    uint8_t s = mapper->MapRecord();
    if (status) {
      *status = s;
    } else {
      EXPECT_EQ(s, 0);
    }
    return Read();
  }
};

const std::vector<Part> kBook = {
    {"QB", "17"},
    {"TI", "The future of cataloguing."},
    {"AU", "Underwood, D.; Petrov, H.; Yamamoto, C."},
    {"SU", "Cataloguing; Publishing history"},
    {"PY", "c1998."},
    {"PU", "Meridian Academic"},
    {"AB", "A survey of twelve librarians."},
};

TEST(RMapper, GoldenSmallRecord) {
  Rig r;
  r.Write(r.second + "BIB.mff", UsMarc());
  ASSERT_EQ(r.Open(), 0);
  r.Record({{"TI", "The cat"}, {"AU", "Smith, J."}});
  std::string rec = r.Map();
  const std::string golden =
      "00129nam  2200061 a 4500"
      "008004100000100001400041245001200055\x1e"
      "000000s        xx                  und d\x1e"
      "1 \x1f" "aSmith, J.\x1e"
      "14\x1f" "aThe cat\x1e"
      "\x1d";
  EXPECT_EQ(rec, golden);
  int32_t length = 0, base = 0;
  EXPECT_EQ(r.mapper->GetRecordLength(&length), 0);
  EXPECT_EQ(r.mapper->GetBaseAddress(&base), 0);
  EXPECT_EQ(length, static_cast<int32_t>(rec.size()));
  EXPECT_EQ(base, 61);
  Dump d = Yaz(rec);
  EXPECT_EQ(d.leader, "00129nam  2200061 a 4500");
  EXPECT_EQ(d.fields, (std::vector<std::string>{"008 000000s        xx                  und d", "100 1  $a Smith, J.",
                                                "245 14 $a The cat"}));
}

TEST(RMapper, SampleRecordThroughSeams) {
  // The same record through tiny and default chunks comes out byte for byte the same.
  std::string reference;
  for (int chunk : {0, 1, 3, 7}) {
    SCOPED_TRACE("chunk " + std::to_string(chunk));
    Rig r;
    r.Write(r.second + "BIB.mff", UsMarc(chunk));
    ASSERT_EQ(r.Open(), 0);
    r.Record(kBook);
    std::string rec = r.Map();
    if (reference.empty()) {
      reference = rec;
      Dump d = Yaz(rec);
      EXPECT_EQ(d.fields, (std::vector<std::string>{
                              "008 000000s1998    xx                  und d",
                              "100 1  $a Underwood, D.",
                              "245 14 $a The future of cataloguing",
                              "260    $b Meridian Academic $c c1998.",
                              "520    $a A survey of twelve librarians.",
                              "650  0 $a Cataloguing",
                              "650  0 $a Publishing history",
                              "700 1  $a Petrov, H.",
                              "700 1  $a Yamamoto, C.",
                          }));
    }
    EXPECT_EQ(rec, reference);
  }
}

// A USMARC mapping whose field 500 holds `where`: which file mapped the record.
std::string PlaceMapping(const std::string& where) {
  return UsMarc(0, "[RS.10.1.8]\n2 = 500\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.9 = " + where + "\n1.11 = 2\n");
}

TEST(RMapper, LookUpOrder) {
  // Each place holds a mapping whose 500 field names the place.
  // A server file whose read fails part way is no file: the next place maps, and the note
  // says why the server's file was not used.
  constexpr size_t kWhole = std::string::npos;
  struct Case {
    bool local, server, serverOpens, fallback;
    const char* want;  // the place used, or null for no syntax
    size_t readable = kWhole;  // bytes of the server file a read delivers
    const char* why = "";      // in the note (or the failure) when the server file is not used
  } cases[] = {
      {true, true, true, true, "local"},
      {false, true, true, true, "server"},
      {false, false, true, true, "default"},
      {false, true, false, true, "default", kWhole, "cannot be opened"},
      {false, false, false, false, nullptr},
      {false, true, true, true, "default", 960, "read failed after 960 of "},
      {false, true, true, true, "default", 0, "read failed after 0 of "},
      {false, true, true, false, nullptr, 960, "read failed after 960 of "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("expect ") + (c.want ? c.want : "none"));
    std::map<std::string, std::string> items{{"L01", "BOOKS"}, {"L07", "BIB"}};
    if (c.server) items["FL.MFF"] = "1";
    Rig r(items);
    if (c.local) r.Write(r.second + "BIB.mff", PlaceMapping("local"));
    if (c.fallback) r.Write(r.first + "BIB.mff", PlaceMapping("default"));
    r.member.serverFile = kuvztest::MappingBytes(PlaceMapping("server"), r.dir / "s.mff");
    ASSERT_GT(r.member.serverFile.size(), 960u);
    r.member.serverFileOpens = c.serverOpens;
    r.member.serverFileReadable = c.readable;
    // The reason ends with the file layer's message.
    const std::string why = c.readable != kWhole ? c.why + std::to_string(r.member.serverFile.size()) + " bytes: " : c.why;
    if (c.want == nullptr) {
      EXPECT_EQ(r.Open(), RM_NO_SYNTAX);
      EXPECT_EQ(r.mapper->MapRecord(), cRM_NOT_OPEN);
      EXPECT_NE(r.mapper->OpenFailure().find(why), std::string::npos) << r.mapper->OpenFailure();
      EXPECT_EQ(LastErrorCode(), 0);
      continue;
    }
    ASSERT_EQ(r.Open(), 0);
    EXPECT_EQ(LastErrorCode(), 0);  // the failed read is handled, not left behind
    if (why.empty()) {
      EXPECT_EQ(r.mapper->OpenNote(), "");
    } else {
      const std::string note = r.mapper->OpenNote();
      EXPECT_EQ(note.rfind("its mapping file on the server, the server's MFF file of BOOKS (" + why, 0), 0u) << note;
      EXPECT_NE(note.find("), is not used: mapped by "), std::string::npos) << note;
      EXPECT_NE(note.find("default/BIB.mff"), std::string::npos) << note;  // the first directory's file
    }
    r.Record({{"TI", "x"}});
    Dump d = Yaz(r.Map());
    EXPECT_EQ(Tagged(d, "500"), std::vector<std::string>{std::string("500    $a ") + c.want});
    if (c.server && !c.local) {
      std::vector<std::string> want{"open BOOKS MFF", "cache mode 0", "destroyed"};
      EXPECT_EQ(r.member.log, want);
    }
    if (c.local) {
      EXPECT_TRUE(r.member.log.empty());  // the local file wins: the server is not asked
    }
  }
  // Without the second directory the server file is the first place.
  Rig noLocal({{"L01", "BOOKS"}, {"L07", "BIB"}, {"FL.MFF", "1"}}, false);
  noLocal.member.serverFile = kuvztest::MappingBytes(PlaceMapping("server"), noLocal.dir / "s.mff");
  ASSERT_EQ(noLocal.Open(), 0);
  noLocal.Record({{"TI", "x"}});
  EXPECT_EQ(Tagged(Yaz(noLocal.Map()), "500"), std::vector<std::string>{"500    $a server"});
}

// A mapping directory is the same with or without its final "/": the local one and the
// default one are both found without it. A directory that cannot be read says why.
TEST(RMapper, DirectoriesWithoutTheirFinalSlash) {
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "local" : "default");
    Rig r;
    if (local) r.Write(r.second + "BIB.mff", PlaceMapping("local"));
    r.Write(r.first + "BIB.mff", PlaceMapping("default"));
    r.mapper->Destroy();
    const std::string first = r.first.substr(0, r.first.size() - 1), second = r.second.substr(0, r.second.size() - 1);
    r.mapper = RMapperPtrCreate(r.memory, first.c_str(), second.c_str());
    ASSERT_EQ(r.Open(), 0);
    r.Record({{"TI", "x"}});
    EXPECT_EQ(Tagged(Yaz(r.Map()), "500"), std::vector<std::string>{std::string("500    $a ") + (local ? "local" : "default")});
    EXPECT_EQ(RMapperDirectoryError(first.c_str()), 0);
    EXPECT_EQ(RMapperDirectoryError(r.first.c_str()), 0);
    EXPECT_EQ(RMapperDirectoryError((r.dir / "none").c_str()), ENOENT);
    EXPECT_EQ(RMapperDirectoryError((r.first + "BIB.mff").c_str()), ENOTDIR);
  }
}

// A mapping name (L07) that cannot name a file (a path, over 64 characters) is never
// looked up, and one that names no file has none: both map by default.mff, and the mapper
// says so. A name that names its file maps by it, whatever its length.
TEST(RMapper, NamesWithoutAFileOfTheirOwnMapByTheDefault) {
  const std::string b40(40, 'B'), b64(64, 'B'), b65(65, 'B');
  const std::string none = "no mapping file ", bad = "its mapping name (L07) \"";
  const struct {
    std::string name;
    bool ownFile;
    std::string note;  // how the note begins; empty: no note
  } cases[] = {
      {"BIBLIOGRAPHICAL", true, ""},  // 15 characters
      {"BIBLIOGRAPHICAL1", true, ""},
      {b40, true, ""},
      {b64, true, ""},
      {"default", false, ""},
      {"BIBLIOGRAPHICAL", false, none + "BIBLIOGRAPHICAL.mff: mapped by "},
      {"BIBLIOGRAPHICAL1", false, none + "BIBLIOGRAPHICAL1.mff: mapped by "},
      {b40, false, none + b40 + ".mff: mapped by "},
      {"../local/BIB", true, bad + "../local/BIB\" cannot name a mapping file: mapped by "},
      {"BI/B", false, bad + "BI/B\" cannot name a mapping file: mapped by "},
      {b65, true, bad + b64 + "...\" cannot name a mapping file: mapped by "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r({{"L01", "B"}, {"L07", c.name}});
    r.Write(r.first + "default.mff", PlaceMapping("default"));
    r.Write(r.second + "BIB.mff", PlaceMapping("bib"));  // where "../local/BIB" leads
    if (c.ownFile) r.Write(r.first + c.name + ".mff", PlaceMapping("own"));
    ASSERT_EQ(r.Open(), 0) << r.mapper->OpenFailure();
    r.Record({{"TI", "x"}});
    const bool own = c.ownFile && c.note.empty();
    EXPECT_EQ(Tagged(Yaz(r.Map()), "500"), std::vector<std::string>{std::string("500    $a ") + (own ? "own" : "default")});
    if (c.note.empty()) {
      EXPECT_EQ(r.mapper->OpenNote(), "");
    } else {
      EXPECT_EQ(r.mapper->OpenNote().rfind(c.note, 0), 0u) << r.mapper->OpenNote();
      EXPECT_NE(r.mapper->OpenNote().find("default.mff"), std::string::npos) << r.mapper->OpenNote();
    }
  }
}

TEST(RMapper, OpenRefusesBadNamesAndMappings) {
  kuvztest::AssertRecorder asserts;
  struct Case {
    std::map<std::string, std::string> items;
    std::string mapping;  // written as BIB.mff in the local directory
    const char* syntax;
    const char* why;
  } cases[] = {
      {{{"L01", "B"}}, UsMarc(), "10", "no L07"},
      {{{"L01", "B"}, {"L07", "BIB"}}, UsMarc(), "1", "syntax 1 against 08 and 10"},
      {{{"L01", "B"}, {"L07", "BIB"}}, UsMarc(), "100", "syntax 100"},
      {{{"L01", "B"}, {"L07", "BIB"}}, "HAVE.RS = \"10\\000\"\n", "10", "no buffer count"},
      {{{"L01", "B"}, {"L07", "BIB"}}, UsMarc() + "[RS.10]\n23 = 0\n", "10", "zero buffers"},
      {{{"L01", "B"}, {"L07", "BIB"}}, UsMarc() + "[RS.10.2]\n22 = 4\n", "10", "buffer outside the count"},
      {{{"L01", "B"}, {"L07", "BIB"}}, UsMarc() + "[RS.10.1.2]\n1.6 = \"1\\0002\\0003\\0004\\0005\\0006\\0007\\0008\\0009\\000\"\n",
       "10", "nine delimiters"},
      {{{"L01", "B"}, {"L07", "BIB"}}, UsMarc() + "[RS.10.1.2]\n2 = 24\n", "10", "a two-character tag in a directory"},
      {{{"L01", "B"}, {"L07", "BIB"}}, UsMarc() + "[RS.10.1.3]\n1 = \"1*X\"\n", "10", "three indicators in a directory"},
      {{{"L01", "B"}, {"L07", "BIB"}}, UsMarc() + "[RS.10.1]\n23 = 100000000\n", "10", "a huge chunk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Rig r(c.items);
    r.Write(r.second + "BIB.mff", c.mapping);
    r.Write(r.first + "default.mff", UsMarc());
    EXPECT_EQ(r.Open(c.syntax), RM_NO_SYNTAX);
    EXPECT_EQ(r.mapper->MapRecord(), cRM_NOT_OPEN);
  }
  // A file that is not a feature file, and a member that does not exist.
  Rig r;
  kuvztest::WriteFile(r.second + "BIB.mff", "QBTF0100 this is not a mapping");
  EXPECT_EQ(r.Open(), RM_NO_SYNTAX);
  EXPECT_NE(r.mapper->OpenFailure().find("BIB.mff: not a mapping file"), std::string::npos) << r.mapper->OpenFailure();
  EXPECT_EQ(r.mapper->Open("10", r.groupHandle, 5), RM_NO_SYNTAX);
  // A refused Open leaves the mapper ready for the next one.
  r.Write(r.second + "BIB.mff", UsMarc());
  EXPECT_EQ(r.Open("10"), 0);
  EXPECT_EQ(r.mapper->OpenFailure(), "");
  // No mapping file anywhere: the reason names each place looked in.
  Rig none;
  EXPECT_EQ(none.Open(), RM_NO_SYNTAX);
  for (const std::string& place : {none.second + "BIB.mff", none.first + "BIB.mff", none.first + "default.mff"})
    EXPECT_NE(none.mapper->OpenFailure().find(place + " (No such file or directory)"), std::string::npos)
        << none.mapper->OpenFailure();
  EXPECT_TRUE(asserts.seen().empty()) << asserts.seen()[0];
}

TEST(RMapper, ShippedMappings) {
  const std::string dir = kuvztest::BinaryDir() + "/bin/recmap/";
  std::vector<Part> article = kBook;
  article[6].text = "A survey of twelve\r\nlibrarians\nof three countries.";  // line breaks become blanks
  article.push_back({"IB", "9786966259694"});
  article.push_back({"IS", "5724-6192"});
  article.push_back({"LA", "French"});
  {
    Rig r({{"L01", "ARTICLES"}, {"L07", "ARTICLES"}});
    r.mapper->Destroy();
    r.mapper = RMapperPtrCreate(r.memory, dir.c_str(), nullptr);
    ASSERT_EQ(r.Open(), 0);
    r.Record(article);
    Dump d = Yaz(r.Map());
    EXPECT_EQ(d.fields, (std::vector<std::string>{
                            "001 17",
                            "008 000000s1998    xx                  fre d",
                            "020    $a 9786966259694",
                            "022    $a 5724-6192",
                            "041 0  $a fre",
                            "100 1  $a Underwood, D.",
                            "245 14 $a The future of cataloguing.",
                            "260    $b Meridian Academic $c c1998.",
                            "520    $a A survey of twelve librarians of three countries.",
                            "546    $a French",
                            "650  0 $a Cataloguing",
                            "650  0 $a Publishing history",
                            "700 1  $a Petrov, H.",
                            "700 1  $a Yamamoto, C.",
                        }));
    EXPECT_EQ(d.leader.substr(5, 7), "nam  22");
    EXPECT_EQ(d.leader.substr(17), " a 4500");
  }
  {
    // 008 keeps its 40 bytes whatever LA holds: a listed name gives its code, any other
    // text (or none) "und"; 041 carries the code only when the record has a language.
    struct Case {
      const char* la;  // null: no LA
      const char* code;
      std::vector<std::string> f041;
    } cases[] = {
        {"Dutch", "dut", {"041 0  $a dut"}},       {"swedish", "swe", {"041 0  $a swe"}},
        {"Italian; English", "ita", {"041 0  $a ita"}}, {"Hungarian", "und", {"041 0  $a und"}},
        {nullptr, "und", {}},
        {"\x8E" "Dutch", "und", {"041 0  $a und"}},  // a word begins with its code page 437 letter
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.la != nullptr ? c.la : "no LA");
      Rig r({{"L01", "BOOKS"}, {"L07", "BOOKS"}});
      r.mapper->Destroy();
      r.mapper = RMapperPtrCreate(r.memory, dir.c_str(), nullptr);
      ASSERT_EQ(r.Open(), 0);
      std::vector<Part> parts = kBook;
      if (c.la != nullptr) parts.push_back({"LA", c.la});
      r.Record(parts);
      Dump d = Yaz(r.Map());
      EXPECT_EQ(Tagged(d, "008"), std::vector<std::string>{std::string("008 000000s1998    xx                  ") + c.code + " d"});
      EXPECT_EQ(Tagged(d, "041"), c.f041);
    }
  }
  {
    // default.mff: the syntax list of a database without a family, and the same fields.
    Rig r({{"L01", "OTHER"}, {"L07", "default"}});
    r.mapper->Destroy();
    r.mapper = RMapperPtrCreate(r.memory, dir.c_str(), nullptr);
    Config info;
    ConfigPtrCreate(&info);
    mmHandle list = r.mapper->GetSyntaxList(&info);
    ASSERT_NE(list, mmHNULL);
    EXPECT_EQ(std::string(static_cast<const char*>(mmGetPtr(list)), mmGetSize(list) >= 4 ? 4 : 0), std::string("10\0\0", 4));
    mmFree(list);
    ConfigDestroy(&info);
    ASSERT_EQ(r.Open(), 0);
    r.Record(article);
    Dump d = Yaz(r.Map());
    EXPECT_EQ(Tagged(d, "008"), std::vector<std::string>{"008 000000s1998    xx                  und d"});
    EXPECT_TRUE(Tagged(d, "041").empty());
    EXPECT_EQ(Tagged(d, "546"), std::vector<std::string>{"546    $a French"});
  }
}

TEST(RMapper, FieldAndRecordLimits) {
  Rig r;
  r.Write(r.second + "BIB.mff", UsMarc(5));
  ASSERT_EQ(r.Open(), 0);

  // A 20,000-byte abstract is cut to a field of exactly 9,999 bytes.
  r.Record({{"TI", "Long"}, {"AB", std::string(20000, 'x')}});
  std::string rec = r.Map();
  Dump d = Yaz(rec);
  auto ab = Tagged(d, "520");
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0], "520    $a " + std::string(9999 - 2 - 2 - 1, 'x'));
  EXPECT_NE(rec.find("5209999"), std::string::npos);
  EXPECT_EQ(r.mapper->CutFields(), "520 of 20005 bytes");  // indicators, prefix and terminator too

  // Subjects of 9,000 bytes each: fields are dropped once the record would pass 99,999
  // bytes, and the record is still closed. The leader's entry runs last and succeeds, so the
  // record is complete (status 0); the mapper names the first field dropped.
  std::string subjects;
  for (int i = 0; i < 12; ++i) subjects += (i ? "; " : "") + std::string(9000, static_cast<char>('a' + i));
  r.Record({{"TI", "Many"}, {"SU", subjects}, {"AU", "Smith, J.; Doe, A."}});
  uint8_t status = 0xEE;
  rec = r.Map(&status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(r.mapper->DroppedFields(), "650");
  EXPECT_EQ(std::stoul(rec.substr(0, 5)), rec.size());
  EXPECT_LE(rec.size(), cRM_MAX_RECORD);
  EXPECT_EQ(rec.back(), '\x1d');
  d = Yaz(rec);
  EXPECT_EQ(Tagged(d, "650").size(), 11u);
  EXPECT_TRUE(Tagged(d, "700").empty());  // the entry stops at the first field that did not fit
  EXPECT_EQ(r.mapper->CutFields(), "");     // dropped, not cut

  // The split that was cut short does not leak into the next record.
  r.Record({{"TI", "Next"}, {"SU", "X; Y"}});
  d = Yaz(r.Map());
  EXPECT_EQ(Tagged(d, "650"), (std::vector<std::string>{"650  0 $a X", "650  0 $a Y"}));
  EXPECT_EQ(r.mapper->DroppedFields(), "");
}

// ISO 2709's delimiters in record text would end a field or the record inside its data:
// each becomes a blank, and the lengths count what is written.
TEST(RMapper, DelimitersInTextBecomeBlanks) {
  Rig r;
  r.Write(r.second + "BIB.mff", UsMarc());
  ASSERT_EQ(r.Open(), 0);
  r.Record({{"TI", "Field\x1emark, subfield\x1fmark, record\x1dmark"},
            {"SU", "One\x1d; Two\x1e"},
            {"PY", "1999\x1f"}});
  const std::string rec = r.Map();
  EXPECT_EQ(std::stoul(rec.substr(0, 5)), rec.size());
  EXPECT_EQ(rec.find('\x1d'), rec.size() - 1);  // the record terminator alone
  Dump d = Yaz(rec);
  EXPECT_EQ(Tagged(d, "245"), std::vector<std::string>{"245 10 $a Field mark, subfield mark, record mark"});
  EXPECT_EQ(Tagged(d, "650"), (std::vector<std::string>{"650  0 $a One ", "650  0 $a Two "}));
  EXPECT_EQ(Tagged(d, "260"), std::vector<std::string>{"260    $c 1999 "});
  const size_t base = std::stoul(rec.substr(12, 5));
  size_t terminators = 0;
  for (size_t i = base; i < rec.size(); ++i) terminators += rec[i] == '\x1e';
  EXPECT_EQ(terminators, d.fields.size());  // one a field, none inside one
}

// The cut at 9,999 bytes falls after the publisher (260 $b) or inside it: the year's
// subfield ($c, from "c1998.") keeps its code and some text, or is left out whole; never a
// delimiter without its code, nor a code without text.
TEST(RMapper, CutFieldsStayWellFormed) {
  const std::string dir = kuvztest::BinaryDir() + "/bin/recmap/";
  const struct {
    size_t publisher;  // bytes
    const char* year;  // what is left of 260 $c, or null for none
  } cases[] = {{9990, "c1"}, {9991, "c"}, {9992, nullptr}, {9993, nullptr}, {9994, nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE("publisher of " + std::to_string(c.publisher) + " bytes");
    Rig r({{"L01", "BOOKS"}, {"L07", "BOOKS"}});
    r.mapper->Destroy();
    r.mapper = RMapperPtrCreate(r.memory, dir.c_str(), nullptr);
    ASSERT_EQ(r.Open(), 0);
    std::vector<Part> parts = kBook;
    parts[5] = {"PU", std::string(c.publisher - 4, 'w') + " wor"};
    r.Record(parts);
    const std::string rec = r.Map();
    EXPECT_EQ(kuvztest::MarcFault(rec), "");
    std::vector<std::string> subfields;
    const std::vector<std::string> lines = kuvztest::MarcDump(rec, &subfields);
    std::vector<std::string> f260;
    for (size_t i = 1; i < lines.size(); ++i)
      if (lines[i].rfind("260", 0) == 0) f260.push_back(lines[i]);
    ASSERT_EQ(f260.size(), 1u);
    const size_t kept = std::min<size_t>(c.publisher, 9999 - 2 - 2 - 1);  // indicators, "$b", terminator
    const std::string head = "260    $b " + std::string(kept - 4, 'w');
    ASSERT_EQ(f260[0].compare(0, head.size(), head), 0);
    EXPECT_EQ(f260[0].substr(head.size()), std::string(" wor") + (c.year != nullptr ? std::string(" $c ") + c.year : ""));
    for (const std::string& s : subfields) EXPECT_GT(s.size(), 2u) << "a subfield of its code alone";
    EXPECT_EQ(r.mapper->CutFields(), "260 of " + std::to_string(c.publisher + 2 + 2 + 2 + 6 + 1) + " bytes");
  }
}

TEST(RMapper, RecordOfExactly99999Bytes) {
  // Ten fields without indicators or prefix: record = 24 + (10 * 12 + 1) + (texts + 10) + 1.
  std::string map = "HAVE.RS = \"10\\000\"\n[RS.10]\n23 = 3\n[RS.10.1]\n22 = 3\n24 = 2\nRSDIR.22 = 2\n"
                    "RSDIR.4 = \"\\x1e\"\n4 = \"\\x1d\"\n";
  for (int i = 1; i <= 10; ++i)
    map += "[RS.10.1." + std::to_string(i) + "]\n2 = 5" + std::to_string(10 + i) + "\n4 = \"\\x1e\"\n1.5 = F" +
           std::to_string(i) + "\n";
  map += "[RS.10.2]\n22 = 1\n[RS.10.2.1]\n2 = LDR\n1.11 = 3\n2.1 = \"nam  22\"\n2.11 = 4\n3.9 = \" a 4500\"\n3.11 = 2\n";
  for (int over : {0, 1}) {
    SCOPED_TRACE(over ? "one byte over" : "exactly the limit");
    Rig r;
    r.Write(r.second + "BIB.mff", map);
    ASSERT_EQ(r.Open(), 0);
    std::vector<Part> parts;
    uint32_t texts = cRM_MAX_RECORD - 24 - 121 - 10 - 1 + static_cast<uint32_t>(over);
    for (int i = 1; i <= 10; ++i) {
      uint32_t n = i < 10 ? 9998 : texts - 9 * 9998;
      parts.push_back({"F" + std::to_string(i), std::string(n, static_cast<char>('a' + i))});
    }
    r.Record(parts);
    uint8_t status = 0;
    std::string rec = r.Map(&status);
    Dump d = Yaz(rec);
    int32_t length = 0;
    if (!over) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(rec.size(), cRM_MAX_RECORD);
      EXPECT_EQ(r.mapper->GetRecordLength(&length), 0);
      EXPECT_EQ(length, 99999);
      EXPECT_EQ(rec.substr(0, 5), "99999");
      EXPECT_EQ(d.fields.size(), 10u);
    } else {
      EXPECT_EQ(status, 0);  // the last field is left out; the record is whole without it
      EXPECT_EQ(r.mapper->DroppedFields(), "520");
      EXPECT_EQ(d.fields.size(), 9u);
      EXPECT_EQ(r.mapper->GetRecordLength(&length), 0);
      EXPECT_EQ(static_cast<size_t>(length), rec.size());
    }
  }
}

TEST(RMapper, DirectoryEntries) {
  RMTextBuffer b;
  b.Create(5);
  RMDirectory dir{0, &b, nullptr, 0};
  EXPECT_EQ(dir.AddEntry("520", 9999), 0);
  EXPECT_EQ(dir.AddEntry("520", 10000), RM_FIELD_TOO_LONG);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dir.AddEntry("650", 9999), 0);
  EXPECT_EQ(dir.AddEntry("650", 9999), RM_RECORD_TOO_LONG);  // 24 + directory + data > 99,999
  std::string text(b.Length(), '\0');
  b.Read(0, text.data(), b.Length());
  EXPECT_EQ(text.substr(0, 24), "520999900000650999909999");
  EXPECT_EQ(b.Length(), 9u * 12);
  dir.Reset();
  EXPECT_EQ(b.Length(), 0u);
  EXPECT_EQ(dir.AddEntry("100", 5), 0);
  b.Read(0, text.data(), 12);
  EXPECT_EQ(text.substr(0, 12), "100000500000");
  b.Destroy();
}

TEST(RMapper, BackToBackRecords) {
  Rig r;
  r.Write(r.second + "BIB.mff", UsMarc(3));
  ASSERT_EQ(r.Open(), 0);
  r.Record(kBook);
  std::string first = r.Map();
  r.Record({{"TI", "Zoology"}, {"PY", "2001"}});
  std::string second = r.Map();
  Dump d = Yaz(second);
  EXPECT_EQ(d.fields, (std::vector<std::string>{"008 000000s2001    xx                  und d", "245 10 $a Zoology",
                                                "260    $c 2001"}));
  EXPECT_EQ(second.find("Underwood"), std::string::npos);
  EXPECT_EQ(second.size(), std::stoul(second.substr(0, 5)));
  // And the first again: the same bytes as before.
  r.Record(kBook);
  EXPECT_EQ(r.Map(), first);
  // Close and open again for the same database.
  r.mapper->Close();
  ASSERT_EQ(r.Open(), 0);
  r.Record(kBook);
  EXPECT_EQ(r.Map(), first);
}

TEST(RMapper, Formatters) {
  const std::string fields =
      // 090: the year alone; 091: a subfield whose text strips to nothing; 092: a field whose
      // subfields all yield nothing; 093: replacements; 094: the non-filing digit.
      "[RS.10.1.8]\n2 = 090\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = YR\n1.11 = 1\n"
      "[RS.10.1.9]\n2 = 091\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = DOTS\n1.8 = \".\\000\"\n"
      "2.1 = \"\\x1fb\"\n2.9 = kept\n2.11 = 2\n"
      "[RS.10.1.10]\n2 = 092\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = NONE\n"
      "[RS.10.1.11]\n2 = 093\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = LA\n"
      "1.10 = \"English\\000eng\\000a\\000A\\000\"\n"
      "[RS.10.1.12]\n2 = 094\n1 = \"0*\"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = NF\n"
      // 095: a repeating subfield over pieces; 096 and 097: repeat flags without a split run
      // once (and do not hang).
      "[RS.10.1.13]\n2 = 095\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = NAMES\n1.6 = \"; \\000\"\n"
      "1.7 = 1\n1.3 = 1\n2.1 = \"\\x1fz\"\n2.9 = end\n2.11 = 2\n"
      "[RS.10.1.14]\n2 = 096\n1 = \"  \"\n3 = 1\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = TI\n"
      "[RS.10.1.15]\n2 = 097\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = TI\n1.3 = 1\n"
      // 098: a formatter number this mapper does not know formats as text (strip list too).
      "[RS.10.1.16]\n2 = 098\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = DOTTED\n1.8 = \".\\000\"\n1.11 = 7\n"
      // 099: a code list entry matches record text in either case, code page 437 letters too.
      "[RS.10.1.17]\n2 = 099\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = LANG\n"
      "1.9 = und\n1.10 = \"Espa\\xa4ol\\000spa\\000\"\n1.11 = 5\n";
  struct Case {
    std::string year, nonfiling;
    const char* wantYear;
    const char* wantDigit;
  } cases[] = {
      {"c1998.", "The cat", "1998", "04"}, {"n.d.", "[The cat]", "    ", "05"},
      {"98", "Thesis", "    ", "00"},      {"", "An apple", "    ", "03"},
      {"19xx 2001", "a b", "    ", "02"},  {"1999", "...........z", "1999", "00"},
      // Record text is code page 437: its accented letters are letters, its other signs not.
      {"1999", "\x8fngstr\x94m units", "1999", "00"}, {"1999", "\x90l\x82ments de g\x82om\x82trie", "1999", "00"},
      {"1999", "[\x8e" "a]", "1999", "01"}, {"1999", "\x9c" "5 notes", "1999", "01"},
  };
  Rig r;
  r.Write(r.second + "BIB.mff", UsMarc(2, fields));
  ASSERT_EQ(r.Open(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.year + " / " + c.nonfiling);
    std::vector<Part> parts = {{"TI", "T"}, {"DOTS", "..."}, {"LA", "English"}, {"NF", c.nonfiling},
                               {"NAMES", "; Smith, John; Doe, Jane"}, {"DOTTED", "Text."}, {"LANG", "ESPA\xA5OL"}};
    if (!c.year.empty()) parts.push_back({"YR", c.year});
    r.Record(parts);
    Dump d = Yaz(r.Map());
    EXPECT_EQ(Tagged(d, "090"), std::vector<std::string>{std::string("090    $a ") + c.wantYear});
    EXPECT_EQ(Tagged(d, "091"), std::vector<std::string>{"091    $b kept"});  // no empty $a
    EXPECT_TRUE(Tagged(d, "092").empty());
    EXPECT_EQ(Tagged(d, "093"), std::vector<std::string>{"093    $a eng"});  // the prefix's "a" stays
    EXPECT_EQ(Tagged(d, "094"), std::vector<std::string>{"094 " + std::string(c.wantDigit) + " $a " + c.nonfiling});
    EXPECT_EQ(Tagged(d, "095"), std::vector<std::string>{"095    $a Smith, John $a Doe, Jane $z end"});
    EXPECT_EQ(Tagged(d, "096"), std::vector<std::string>{"096    $a T"});
    EXPECT_EQ(Tagged(d, "097"), std::vector<std::string>{"097    $a T"});
    EXPECT_EQ(Tagged(d, "098"), std::vector<std::string>{"098    $a Text"});
    EXPECT_EQ(Tagged(d, "099"), std::vector<std::string>{"099    $a spa"});
  }
}

// Replace pairs are read pair by pair: an empty replacement deletes its search text, and
// the pairs after it still apply, in either order.
TEST(RMapper, EmptyReplacementsDelete) {
  const struct {
    const char* pairs;  // item 10 as written in the source
    const char* want;   // "a x b" after them
  } cases[] = {
      {"x\\000\\000 \\000_\\000", "a__b"},
      {" \\000_\\000x\\000\\000", "a__b"},
      {"x\\000\\000", "a  b"},
      {"x\\000\\000\\000 \\000_\\000", "a  b"},  // an empty search text ends the list
      {"x\\000y\\000", "a y b"},
      {"a\\000b\\000x\\000", "b x b"},  // x, with no replacement after it, ends the list
  };
  // Field n of entry 1 (from 8 on) is tag 500 + n.
  std::string fields;
  int n = 8;
  for (const auto& c : cases) {
    fields += "[RS.10.1." + std::to_string(n) + "]\n2 = " + std::to_string(500 + n) +
              "\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = TX\n1.10 = \"" + c.pairs + "\"\n";
    ++n;
  }
  Rig r;
  r.Write(r.second + "BIB.mff", UsMarc(0, fields));
  ASSERT_EQ(r.Open(), 0);
  r.Record({{"TI", "T"}, {"TX", "a x b"}});
  const Dump d = Yaz(r.Map());
  n = 8;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pairs);
    const std::string tag = std::to_string(500 + n++);
    EXPECT_EQ(Tagged(d, tag), std::vector<std::string>{tag + "    $a " + c.want});
  }
}

TEST(RMapper, DropsUnknownSourcesWithRSDM) {
  const std::string fields =
      "[RS.10.1.8]\n2 = 500\n1 = \"  \"\n4 = \"\\x1e\"\n1.1 = \"\\x1fa\"\n1.5 = XX\n2.1 = \"\\x1fb\"\n2.5 = TI\n";
  Rig r;
  r.member.SetFields({"TI", "PY"});
  r.Write(r.second + "BIB.mff", "RSDM = 1\n" + UsMarc(0, fields + "[RS.10.1.1]\n3.5 = XX\n"));
  ASSERT_EQ(r.Open(), 0);
  // XX is unknown to the field table: its subfield of 500 is gone, that of 008 stays.
  r.Record({{"TI", "Title"}, {"XX", "extra"}, {"PY", "1990"}});
  Dump d = Yaz(r.Map());
  EXPECT_EQ(Tagged(d, "500"), std::vector<std::string>{"500    $b Title"});
  EXPECT_EQ(Tagged(d, "008"), std::vector<std::string>{"008 000000s1990    xx                  und dextra"});
  EXPECT_TRUE(Tagged(d, "100").empty());  // AU is unknown too
}

TEST(RMapper, StreamReads) {
  Rig r;
  r.Write(r.second + "BIB.mff", UsMarc(4));
  ASSERT_EQ(r.Open(), 0);
  r.Record(kBook);
  std::string whole = r.Map();
  RMapperStream& s = r.mapper->Stream;
  char buf[64];
  EXPECT_EQ(s.Read(0, buf, 0), 0);
  EXPECT_EQ(s.Read(-1, buf, sizeof buf), 0);  // after the last byte
  EXPECT_EQ(s.Read(static_cast<int32_t>(whole.size()), buf, 1), 0);
  // From the middle of the directory (buffer 2) on into the fields (buffer 3).
  int32_t base = 0;
  r.mapper->GetBaseAddress(&base);
  int32_t from = (24 + base) / 2;
  ASSERT_EQ(s.Read(from, buf, sizeof buf), static_cast<int32_t>(sizeof buf));
  EXPECT_EQ(std::string(buf, sizeof buf), whole.substr(static_cast<size_t>(from), sizeof buf));
  ASSERT_GT(s.Read(-1, buf, 10), 0);
  EXPECT_EQ(std::string(buf, 10), whole.substr(static_cast<size_t>(from) + sizeof buf, 10));
  // Reads of every size give the record back whole.
  for (uint32_t size : {1u, 2u, 13u, 4096u}) {
    std::string back;
    std::vector<char> b(size);
    for (int32_t n = s.Read(0, b.data(), size); n > 0; n = s.Read(-1, b.data(), size)) back.append(b.data(), static_cast<size_t>(n));
    EXPECT_EQ(back, whole) << "reads of " << size;
  }
}

}  // namespace

namespace {

TEST(RMapper, SyntaxLists) {
  Rig r;
  r.Write(r.first + "BIB.mff", UsMarc());
  auto list = [&](const std::map<std::string, std::string>& items) {
    Config info;
    ConfigPtrCreate(&info);
    ConfigActivate(&info);
    for (auto& [t, v] : items) ConfigStoreItem(&info, t.c_str(), v.data(), static_cast<uint32_t>(v.size()));
    ConfigDeActivate(&info);
    mmHandle h = r.mapper->GetSyntaxList(&info);
    ConfigDestroy(&info);
    std::string out = h != mmHNULL ? std::string(static_cast<const char*>(mmGetPtr(h)), mmGetSize(h)) : "<none>";
    mmFree(h);
    return out;
  };
  EXPECT_EQ(list({{"HAVE.RS", std::string("05\0\0", 4)}}), std::string("05\0\0", 4));  // the database's own
  EXPECT_EQ(list({{"L07", std::string("BIB\0", 4)}}), std::string("08\0" "10\0\0", 7));
  EXPECT_EQ(list({{"L07", std::string("../BIB\0", 7)}}), "<none>");  // not a name of a file
  EXPECT_EQ(list({{"L07", std::string("NONE\0", 5)}}), "<none>");
  EXPECT_EQ(list({}), "<none>");  // no default.mff in this directory
}

}  // namespace
