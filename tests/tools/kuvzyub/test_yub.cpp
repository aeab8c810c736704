// The kuvzyub program: command lines, control files, a downward-numbered database finished in
// place, merges and a dictionary read back into word files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include "tools/kuvzyub/dict.h"
#include "tools/kuvzyub/yub.h"
#include "tests/tools/kuvzyub/yubtest.h"
#include "tests/support/process.h"

using namespace yub;
using namespace yubtest;
using kuvztest::ReadFile;
using kuvztest::RunProgram;
using kuvztest::RunResult;
using kuvztest::TempDir;
using kuvztest::WriteFile;

namespace {

// With `open_files` the program may hold at most that many descriptors (prlimit).
RunResult Yub(const TempDir& dir, const std::vector<std::string>& args, int open_files = 0) {
  std::vector<std::string> argv;
  if (open_files > 0) argv = {"/usr/bin/prlimit", "--nofile=" + std::to_string(open_files)};
  argv.push_back(kuvztest::ProgramPath("kuvzyub"));
  argv.insert(argv.end(), args.begin(), args.end());
  kuvztest::SpawnOptions options;
  options.cwd = dir.path();
  return RunProgram(argv, "", std::chrono::seconds(120), options);
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A small database: records of words (lower case in the text, packed upper case in the word
// files), numbered upward from 1 or downward from 0xFFFFFE. Each word is also a limit term of
// field 2.
void WriteDatabase(const TempDir& dir, const std::string& root, const std::vector<std::vector<std::string>>& records,
                   bool downward) {
  TextDb db;
  std::vector<std::tuple<std::string, std::string, std::string>> free_recs, limit_recs;  // key, trailer, record
  for (size_t k = 0; k < records.size(); ++k) {
    std::string text;
    uint32_t doc = downward ? 0xFFFFFE - static_cast<uint32_t>(k) : 1 + static_cast<uint32_t>(k);
    for (size_t w = 0; w < records[k].size(); ++w) {
      std::string word = records[k][w];
      text += word + "\x01 ";
      for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      std::string f = FreeRec(Pack(word), doc, 1, 1, static_cast<uint8_t>(w + 1));
      std::string l = LimitRec(2, Pack(word), doc, 1, static_cast<uint8_t>(w + 1));
      free_recs.push_back({Pack(word), f.substr(f.size() - 7), f});
      limit_recs.push_back({l.substr(1, l.size() - 6), l.substr(l.size() - 5), l});
    }
    db.Add({{1, text}});
  }
  std::sort(free_recs.begin(), free_recs.end());
  std::sort(limit_recs.begin(), limit_recs.end());
  std::string sfw, slt;
  for (auto& r : free_recs) sfw += std::get<2>(r);
  for (auto& r : limit_recs) slt += std::get<2>(r);
  WriteFile(dir / (root + ".sfw"), sfw);
  WriteFile(dir / (root + ".slt"), slt);
  WriteFile(dir / (root + ".txt"), db.txt);
  WriteFile(dir / (root + ".txi"), db.Txi());
  WriteFile(dir / (root + ".ftr"), Ftr(downward));
  std::string ctl;
  for (const char* tag : {"SFW", "SLT", "FTR", "TXI", "TXT", "FTD", "LTD", "INV"}) {
    std::string ext = tag;
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ctl += std::string(tag) + " " + root + "." + ext + "\n";
  }
  WriteFile(dir / (root + ".ctl"), ctl);
}

// The dictionary as word -> documents.
std::map<std::string, std::vector<uint32_t>> Dictionary(const std::string& dict, const std::string& inv, bool limit) {
  std::map<std::string, std::vector<uint32_t>> words;
  WordSourcePtr s = DictSourceCreate(dict, inv, limit, 1, -1);
  for (const Word& w : Drain(*s)) {
    char text[200];
    toolfiles::decompress2to3(text, reinterpret_cast<const uint8_t*>(w.key.data()), w.key.size());
    for (const auto& in : w.list) words[text].push_back(in.doc);
  }
  return words;
}

// Every document a word lists is a record, found through the index, whose text holds the word.
void ExpectDictionaryMatchesRecords(const std::map<std::string, std::vector<uint32_t>>& dict, const std::string& txt,
                                    const std::string& txi) {
  uint32_t records = static_cast<uint32_t>(txi.size() / 4 - 1);
  for (const auto& [word, docs] : dict) {
    std::string lower = word;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (uint32_t d : docs) {
      ASSERT_GE(d, 1u);
      ASSERT_LE(d, records) << word;
      EXPECT_TRUE(Has(RecordAt(txt, txi, d), lower + "\x01")) << word << " in document " << d;
    }
  }
}

}  // namespace

// FIFO N, three records: the dictionaries number them 1 to 3, the index is reversed to match and
// the feature file says upward from now on. A second run finds word files that no longer match.
TEST(Yub, DownwardDatabaseOfThreeRecordsIsFinishedInPlace) {
  TempDir dir;
  WriteDatabase(dir, "db", {{"alpha", "gamma"}, {"gamma"}, {"beta"}}, true);
  std::string old_txi = ReadFile(dir / "db.txi");
  RunResult r = Yub(dir, {"db"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Source Word Files:\n\t\"" + (dir / "db.sfw") + "\"\n\t\"" + (dir / "db.slt") + "\".\n"));
  EXPECT_TRUE(Has(r.out, "\tDocStart: FFFFFC -> 1\n"));
  EXPECT_TRUE(Has(r.out, "Destination Dictionary:\n\t\"" + (dir / "db.ftd") + "\"\n\t\"" + (dir / "db.ltd") +
                             "\"\n\t\"" + (dir / "db.inv") + "\".\n"));
  EXPECT_TRUE(Has(r.out, "kuvzyub started: ") && Has(r.out, "kuvzyub ended: "));
  EXPECT_TRUE(Has(r.err, "Total docs: 3\n"));
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(dir / "db.ftr")[42]), 253);
  std::string txi = ReadFile(dir / "db.txi");
  EXPECT_EQ(txi, old_txi.substr(0, 4) + old_txi.substr(12, 4) + old_txi.substr(8, 4) + old_txi.substr(4, 4));
  auto free_words = Dictionary(dir / "db.ftd", dir / "db.inv", false);
  EXPECT_EQ(free_words["ALPHA"], std::vector<uint32_t>{3});
  EXPECT_EQ(free_words["BETA"], std::vector<uint32_t>{1});
  EXPECT_EQ(free_words["GAMMA"], (std::vector<uint32_t>{2, 3}));
  ExpectDictionaryMatchesRecords(free_words, ReadFile(dir / "db.txt"), txi);
  ExpectDictionaryMatchesRecords(Dictionary(dir / "db.ltd", dir / "db.inv", true), ReadFile(dir / "db.txt"), txi);

  // Built again from the same word files (still numbered downward): the same dictionaries,
  // and the finished document files are left as they are.
  const std::string ftd = ReadFile(dir / "db.ftd"), inv = ReadFile(dir / "db.inv");
  r = Yub(dir, {"db"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "db.ftd"), ftd);
  EXPECT_EQ(ReadFile(dir / "db.inv"), inv);
  EXPECT_EQ(ReadFile(dir / "db.txi"), txi);
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(dir / "db.ftr")[42]), 253);
}

TEST(Yub, UpwardDatabaseIsLeftAsItIs) {
  TempDir dir;
  WriteDatabase(dir, "db", {{"alpha"}, {"beta"}}, false);
  std::string txi = ReadFile(dir / "db.txi");
  RunResult r = Yub(dir, {(dir / "db.ctl")});  // an absolute name beginning with "/" is a control file
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Has(r.out, "Patching"));
  EXPECT_EQ(ReadFile(dir / "db.txi"), txi);
  EXPECT_EQ(ReadFile(dir / "db.ftr"), Ftr(false));
  EXPECT_EQ(Dictionary(dir / "db.ftd", dir / "db.inv", false)["BETA"], std::vector<uint32_t>{2});
}

// Two databases, the second numbered downward, merge into one: documents follow one another,
// the record texts are joined, and the merged dictionary read back gives the word files of the
// merged numbering.
TEST(Yub, MergedDatabasesAndTheirDictionaryReadBack) {
  TempDir dir;
  WriteDatabase(dir, "a", {{"common", "red"}, {"blue"}}, false);
  WriteDatabase(dir, "b", {{"common"}, {"green"}, {"red", "common"}}, true);
  RunResult r = Yub(dir, {"-iw:a.sfw;a.slt", "/IW:b.sfw;b.slt", "-od:c.ftd;c.ltd;c.inv"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "Patching " + (dir / "a.ftr") + " -> " + (dir / "c.ftr") + "\n"));
  EXPECT_TRUE(Has(r.out, "Copying: \"" + (dir / "b.txt") + "\"->\"" + (dir / "c.txt") + "\"\n"));
  EXPECT_TRUE(Has(r.err, "Total docs: 5\n"));
  std::string txt = ReadFile(dir / "c.txt"), txi = ReadFile(dir / "c.txi");
  ASSERT_EQ(txi.size(), 24u);
  EXPECT_EQ(GetBE32(txi, 0), txt.size());
  auto words = Dictionary(dir / "c.ftd", dir / "c.inv", false);
  EXPECT_EQ(words["COMMON"], (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(words["GREEN"], std::vector<uint32_t>{4});
  EXPECT_EQ(words["RED"], (std::vector<uint32_t>{1, 3}));
  ExpectDictionaryMatchesRecords(words, txt, txi);
  ExpectDictionaryMatchesRecords(Dictionary(dir / "c.ltd", dir / "c.inv", true), txt, txi);

  // The merged dictionaries back to word files: the records of one upward database of 5.
  WriteDatabase(dir, "m", {{"common", "red"}, {"blue"}, {"red", "common"}, {"green"}, {"common"}}, false);
  r = Yub(dir, {"-id:c.ftd;c.ltd;c.inv", "-ow:back.sfw;back.slt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(dir / "back.sfw"), ReadFile(dir / "m.sfw"));
  EXPECT_EQ(ReadFile(dir / "back.slt"), ReadFile(dir / "m.slt"));
}

// Full-text units and hot-link targets follow their own database's text and numbers: a merge
// of such a database is refused, naming it, before anything is written; built alone it is
// finished as ever.
TEST(Yub, MergeOfFullTextOrHotLinksIsRefused) {
  const struct {
    char flag;
    const char* why;
  } cases[] = {{'\x08', "is that of a full-text database, which a merge cannot carry (its full-text units"},
               {'\x02', "is that of a database with hot links, which a merge cannot carry (their targets"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    WriteDatabase(dir, "a", {{"common", "red"}, {"blue"}}, false);
    WriteDatabase(dir, "b", {{"cherry"}}, false);
    std::string ftr = ReadFile(dir / "b.ftr");
    ftr[41] = c.flag;
    WriteFile(dir / "b.ftr", ftr);
    RunResult r = Yub(dir, {"-iw:a.sfw;a.slt", "-iw:b.sfw;b.slt", "-od:c.ftd;c.ltd;c.inv"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r.out, "Error: the FTR \"" + (dir / "b.ftr") + "\" " + c.why)) << r.out;
    EXPECT_TRUE(Has(r.out, "nothing was written. Build the merged database with kuvzsift mode C")) << r.out;
    for (const char* ext : {"ftd", "ltd", "inv", "txt", "txi", "ftr"})
      EXPECT_FALSE(std::filesystem::exists(dir / (std::string("c.") + ext))) << ext;
    r = Yub(dir, {"b"});
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

// A database with hot links numbered downward (a feature file of before kuvzsift refused the
// pair) would keep its links' old numbers when its records are numbered upward: refused.
TEST(Yub, DownwardDatabaseWithHotLinksIsRefused) {
  TempDir dir;
  WriteDatabase(dir, "db", {{"alpha"}, {"beta"}}, true);
  std::string ftr = ReadFile(dir / "db.ftr");
  ftr[41] = '\x02';
  WriteFile(dir / "db.ftr", ftr);
  const std::string txi = ReadFile(dir / "db.txi");
  RunResult r = Yub(dir, {"db"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(Has(r.out, "Error: the FTR \"" + (dir / "db.ftr") + "\" is that of a database with hot links numbered "
                         "downward (FIFO N)")) << r.out;
  EXPECT_TRUE(Has(r.out, "Rebuild it with FIFO Y")) << r.out;
  EXPECT_EQ(ReadFile(dir / "db.ftr"), ftr);
  EXPECT_EQ(ReadFile(dir / "db.txi"), txi);
  for (const char* ext : {"ftd", "ltd", "inv"}) EXPECT_FALSE(std::filesystem::exists(dir / (std::string("db.") + ext))) << ext;
}

TEST(Yub, WrongCommandLinesDrawTheUsage) {
  TempDir dir;
  WriteDatabase(dir, "db", {{"alpha"}}, false);
  WriteFile(dir / "short.ctl", "SFW db.sfw\nFTR db.ftr\nTXI db.txi\nTXT db.txt\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a message on the error stream, when there is one
  } cases[] = {
      {{}, ""},
      {{"-od:c.ftd;c.ltd;c.inv"}, ""},  // no source
      {{"-icp:x"}, ""},
      {{"-iw:db.sfw"}, ""},
      {{"-iw:db.sfw;db.slt;x;y;z"}, ""},
      {{"-iw:db.sfw;"}, ""},
      {{"-dco:1", "-iw:db.sfw;db.slt"}, ""},
      {{"-debug:x", "-iw:db.sfw;db.slt"}, ""},
      {{"-ipw:" + std::string(125, 'r')}, ""},
      {{"short"}, "Error, Required tag \"SLT\" not found in \"" + (dir / "short.ctl") + "\"\n"},
      {{"/icp:x"}, "Error, cannot open control file \"/icp:x.ctl\": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Yub(dir, c.args);
    EXPECT_EQ(r.status, 255) << ::testing::PrintToString(c.args);
    EXPECT_TRUE(Has(r.out, YubUsageText())) << ::testing::PrintToString(c.args);
    if (!c.err.empty()) {
      EXPECT_TRUE(Has(r.err, c.err)) << r.err;
    }
  }
}

TEST(Yub, FailuresEndWithAMessage) {
  TempDir dir;
  WriteDatabase(dir, "db", {{"alpha"}}, false);
  std::string long_name(115, 'n');  // a value of at most 128 characters, a full path of more
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-iw:" + long_name + ";db.slt"}, "Error: the full path \"" + (dir / long_name) + "\" has "},
      {{"-dcmp", "-iw:db.sfw;db.slt", "-od:c.ftd;c.ltd;c.inv"}, "New style Invert not yet supported on write\n"},
      {{"-iw:db.sfw;db.slt", "-ow:db.sfw;x.slt"},
       "Error: The output \"" + (dir / "db.sfw") + "\" (argument -ow:db.sfw;x.slt) and the input \"" + (dir / "db.sfw") +
           "\" (argument -iw:db.sfw;db.slt) are the same file; nothing was written\n"},
      {{"-iw:none.sfw;none.slt"}, "Error: unable to open free words file \"" + (dir / "none.sfw") + "\""},
      {{"-iw:db.sfw;db.slt", "-od:nodir/c.ftd;nodir/c.ltd;nodir/c.inv"},
       "Unable to open Dictionary \"" + (dir / "nodir/c.ftd") + "\" for write: cannot make a temporary file beside "},
  };
  for (const Case& c : cases) {
    RunResult r = Yub(dir, c.args);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
  }
}

// The control file's FTR, TXI and TXT are required: one that cannot be read, a TXI too short
// to count the documents, or an FTR too short to tell their numbering, ends the run naming the
// file before anything is written.
TEST(Yub, MissingOrShortDocumentFilesEndTheRun) {
  struct Case {
    const char* name;
    bool downward;
    const char* file;      // removed, or cut to `keep` bytes
    int keep;              // -1: removed
    std::string message;   // after the file's path
  } cases[] = {
      {"TXI missing", false, "db.txi", -1, "\" named in \"CTL\" cannot be read: No such file or directory\n"},
      {"TXI empty", false, "db.txi", 0, "\" named in \"CTL\" is 0 bytes long, shorter than its first entry"},
      {"TXI of 2 bytes", false, "db.txi", 2, "\" named in \"CTL\" is 2 bytes long, shorter than its first entry"},
      {"FTR missing, FIFO Y", false, "db.ftr", -1, "\" named in \"CTL\" cannot be read: No such file or directory\n"},
      {"FTR missing, FIFO N", true, "db.ftr", -1, "\" named in \"CTL\" cannot be read: No such file or directory\n"},
      {"FTR empty", true, "db.ftr", 0, "\" is 0 bytes long, too short for a feature file: its numbering (byte 42)"},
      {"FTR of 1 byte", false, "db.ftr", 1, "\" is 1 bytes long, too short for a feature file: its numbering (byte 42)"},
      {"FTR of 42 bytes", true, "db.ftr", 42, "\" is 42 bytes long, too short for a feature file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteDatabase(dir, "db", {{"alpha"}, {"beta"}, {"gamma"}}, c.downward);
    if (c.keep < 0)
      std::filesystem::remove(dir / c.file);
    else
      WriteFile(dir / c.file, ReadFile(dir / c.file).substr(0, static_cast<size_t>(c.keep)));
    std::string tag = c.file + 3;
    for (char& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    std::string message = c.message;
    if (message.find("CTL") != std::string::npos) message.replace(message.find("CTL"), 3, dir / "db.ctl");
    RunResult r = Yub(dir, {"db"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r.out, "Error: the " + tag + " \"" + (dir / c.file) + message)) << r.out;
    EXPECT_FALSE(Has(r.err, "Total docs:")) << r.err;
    EXPECT_FALSE(Has(r.out, "ended: "));
    for (const char* out : {"db.ftd", "db.ltd", "db.inv"}) EXPECT_FALSE(std::filesystem::exists(dir / out)) << out;
  }
  // Word files named alone need no document files; their count is then unknown, not a number.
  TempDir dir;
  WriteDatabase(dir, "db", {{"alpha"}}, false);
  std::filesystem::remove(dir / "db.txi");
  RunResult r = Yub(dir, {"-iw:db.sfw;db.slt", "-ow:copy.sfw;copy.slt"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.err, "Total docs: unknown\n")) << r.err;
}

// A text index that is no multiple of 4 bytes, a feature file cut short past its numbering
// byte or one whose numbering byte the analyser never writes: the run ends naming the file and
// what is wrong, before anything is written.
TEST(Yub, SpoiltDocumentFilesEndTheRunNamingThem) {
  const std::string ftr = Ftr(false);
  struct Case {
    const char* name;
    const char* file;
    std::string bytes;    // the file's new content
    std::string message;  // after the file's path
  } cases[] = {
      {"TXI and 2 bytes", "db.txi", "", "\" is 18 bytes long, not a multiple of 4: it is not a text index\n"},
      {"FTR without its last byte", "db.ftr", ftr.substr(0, ftr.size() - 1),
       "\" is 69 bytes long, too short for a feature file: it holds 0 of the long names of its 1 field records whole\n"},
      {"FTR cut in its field record", "db.ftr", ftr.substr(0, 60),
       "\" is 60 bytes long, too short for a feature file: its 1 stopword offsets, 1 field records and 0 super-field "
       "members end at byte 64\n"},
      {"FTR numbering byte 3", "db.ftr", std::string(ftr).replace(42, 1, "\x03"),
       "\" holds 3 in its numbering byte (byte 42), where a feature file holds 1"},
      {"FTR numbering byte 0", "db.ftr", std::string(ftr).replace(42, 1, std::string(1, '\0')),
       "\" holds 0 in its numbering byte (byte 42)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteDatabase(dir, "db", {{"alpha"}, {"beta"}, {"gamma"}}, false);
    WriteFile(dir / c.file, c.bytes.empty() ? ReadFile(dir / c.file) + "ab" : c.bytes);
    std::string tag = c.file + 3;
    for (char& ch : tag) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    RunResult r = Yub(dir, {"db"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(Has(r.out, "Error: the " + tag + " \"" + (dir / c.file) + c.message)) << r.out;
    EXPECT_FALSE(Has(r.err, "Total docs:")) << r.err;
    for (const char* out : {"db.ftd", "db.ltd", "db.inv"}) EXPECT_FALSE(std::filesystem::exists(dir / out)) << out;
  }
}

// Ten databases merge under a limit of 12 descriptors, as word files and as dictionaries: the
// outputs equal those of a run without the limit.
TEST(Yub, MergesMoreDatabasesThanDescriptors) {
  TempDir dir;
  std::vector<std::string> words, dicts;
  for (int i = 0; i < 10; ++i) {
    const std::string db = "m" + std::to_string(i);
    WriteDatabase(dir, db, {{"common", "w" + std::string(1, static_cast<char>('a' + i))}, {"common"}}, false);
    ASSERT_EQ(Yub(dir, {db}).status, 0);
    words.push_back("-iw:" + db + ".sfw;" + db + ".slt");
    dicts.push_back("-id:" + db + ".ftd;" + db + ".ltd;" + db + ".inv");
  }
  for (const auto& [kind, inputs] : {std::pair{"word files", words}, std::pair{"dictionaries", dicts}}) {
    SCOPED_TRACE(kind);
    for (const char* out : {"free", "held"}) {
      std::vector<std::string> args = inputs;
      args.push_back(std::string("-od:") + out + ".ftd;" + out + ".ltd;" + out + ".inv");
      args.push_back(std::string("-ow:") + out + ".sfw;" + out + ".slt");
      RunResult r = Yub(dir, args, std::string(out) == "held" ? 12 : 0);
      ASSERT_EQ(r.status, 0) << out << "\n" << r.out;
    }
    for (const char* ext : {".ftd", ".ltd", ".inv", ".sfw", ".slt", ".ftr", ".txi", ".txt"})
      EXPECT_EQ(ReadFile(dir / ("held" + std::string(ext))), ReadFile(dir / ("free" + std::string(ext)))) << ext;
    EXPECT_EQ(Dictionary(dir / "held.ftd", dir / "held.inv", false)["COMMON"].size(), 20u);
  }
}

// Control-file names keep their case; blanks, tabs and CR after them go; "/*" starts a
// comment anywhere.
TEST(Yub, ControlFileNamesAreTakenAsWritten) {
  TempDir dir;
  WriteDatabase(dir, "Mixed", {{"alpha"}}, false);
  WriteFile(dir / "m.ctl",
            "sfw\tMixed.sfw \t\r\n"
            "SLT Mixed.slt   /* the limit terms */\r\n"
            "/* FTR wrong.ftr */\n"
            "FTR Mixed.ftr\nTXI Mixed.txi\nTXT Mixed.txt\n"
            "FTD out.ftd\nLTD out.ltd\nINV out.inv\n");
  RunResult r = Yub(dir, {"m"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.out, "\t\"" + (dir / "Mixed.sfw") + "\"\n\t\"" + (dir / "Mixed.slt") + "\".\n")) << r.out;
  EXPECT_EQ(Dictionary(dir / "out.ftd", dir / "out.inv", false)["ALPHA"], std::vector<uint32_t>{1});
}

TEST(Yub, WordDumpAndProgress) {
  TempDir dir;
  WriteDatabase(dir, "db", {{"alpha", "beta"}}, false);
  RunResult r = Yub(dir, {"-iw:db.sfw;db.slt", "-opsw:dump", "-debug"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Has(r.err, "00000000 o:0000001 d:0000001 i:000001.0001.01.01 ALPHA\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "Total Instances: 2 \n"));
  std::string dump = ReadFile(dir / "dump.uwf");
  // ALPHA and BETA as free words, then again as limit terms of field 2.
  EXPECT_EQ(dump.size(), 2u * (16 + 15));
  EXPECT_EQ(dump.substr(0, 16), Bytes({15, 1, 'A', 'L', 'P', 'H', 'A', 0, 0, 0, 0, 1, 0, 1, 1, 1}));
  EXPECT_EQ(dump.substr(31, 2), Bytes({15, 2}));
}
