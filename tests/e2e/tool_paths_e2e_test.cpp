// The build tools on the paths the operator's guide offers, and what they say when a run
// cannot go on: a downward-numbered (FIFO N) database built again, an append to one, the
// largest database, long words anywhere in the text, and messages that name the file and
// the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char kDbdHead[] = "RMARK DC\nRECSN RC\nRECPL Records\nFLDSN Fld\nFLDPL Fields\nQBRNO Y\n";
const char kDbdFields[] =
    "PRINT Y\nFMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK AU\nLNAME \"Author\"\nSNAME AU\nFLAGS LA\nDBDEND\n";
const char kRecords[] = "$$$DC\n$$$TI\nThe harbour at Kessock\n$$$AU\nMunro\n"
                        "$$$DC\n$$$TI\nFerries of the firth\n$$$AU\nRoss\n"
                        "$$$DC\n$$$TI\nThe mill lade\n$$$AU\nGrant\n";

std::string Dbd(const char* fifo) { return std::string(kDbdHead) + "FIFO " + fifo + "\n" + kDbdFields; }

RunResult Tool(const std::string& dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{ProgramPath(args[0])};
  argv.insert(argv.end(), args.begin() + 1, args.end());
  SpawnOptions o;
  o.cwd = dir;
  return RunProgram(argv, "", 120s, o);
}

// A FIFO N database built once and then again from the same sorted word files gets the same
// dictionaries, and its document files stay as the first build finished them.
TEST(ToolPaths, DownwardDatabaseBuildsAgainFromItsWordFiles) {
  TempDir dir;
  ToolDatabase db;
  ASSERT_EQ(BuildToolDatabase(dir.path(), "DOWN", Dbd("N"), kRecords, &db), "");
  std::vector<std::string> first;
  for (const char* ext : {"ftd", "ltd", "inv", "txi", "ftr", "txt"}) first.push_back(ReadFile(db.file(ext)));
  const RunResult again = Tool(dir.path(), {"kuvzyub", "DOWN"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.err.find("Total docs: 3"), std::string::npos) << again.err;
  size_t i = 0;
  for (const char* ext : {"ftd", "ltd", "inv", "txi", "ftr", "txt"})
    EXPECT_EQ(ReadFile(db.file(ext)), first[i++]) << ext << " differs after the second build";
  // A third build from word files the dictionaries wrote (numbered 1 up) agrees too.
  const RunResult dump = Tool(dir.path(), {"kuvzyub", "-id:DOWN.ftd;DOWN.ltd;DOWN.inv", "-ow:DOWN.sfw;DOWN.slt"});
  ASSERT_EQ(dump.status, 0) << dump.out;
  const RunResult third = Tool(dir.path(), {"kuvzyub", "DOWN"});
  ASSERT_EQ(third.status, 0) << third.out;
  EXPECT_EQ(ReadFile(db.file("ftd")), first[0]);
  EXPECT_EQ(ReadFile(db.file("inv")), first[2]);
}

// An append to a FIFO N database is refused before anything is written.
TEST(ToolPaths, AppendToDownwardDatabaseIsRefusedUpFront) {
  TempDir dir;
  ToolDatabase db;
  ASSERT_EQ(BuildToolDatabase(dir.path(), "DOWN", Dbd("N"), kRecords, &db), "");
  WriteFile(dir / "ADD.cvr", "$$$DC\n$$$TI\nLifeboat log books\n$$$AU\nMackay\n");
  WriteFile(dir / "ADD.ctl", "DBD DOWN.dbd\nCVR ADD.cvr\nFTR DOWN.ftr\nTXT DOWN.txt\nTXI DOWN.txi\nOFW ADD.ofw\nOLT ADD.olt\n");
  const std::string txt = ReadFile(db.file("txt")), txi = ReadFile(db.file("txi"));
  const RunResult r = Tool(dir.path(), {"kuvzsift", "ADD.ctl", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("An append run takes no records into a database numbered downward (FIFO N)"), std::string::npos)
      << r.err;
  EXPECT_EQ(ReadFile(db.file("txt")), txt);
  EXPECT_EQ(ReadFile(db.file("txi")), txi);
  EXPECT_FALSE(fs::exists(dir / "ADD.ofw"));
}

// A database holds at most 16,777,214 records (the dictionaries' limit): the analyser stops
// at the next one, here an append to a text index that already counts 16,777,213 (a sparse
// file: only its first entry, the text's size, is read).
TEST(ToolPaths, RecordLimitIsTheDictionariesLimit) {
  TempDir dir;
  WriteFile(dir / "BIG.dbd", Dbd("Y"));
  // One record's text and directory at the end of TXT, named by the last of 16,777,213 TXI
  // entries (the others a sparse hole), as an append checks them.
  const std::string txt = std::string("\0\x05\x02one\x01\n\x02", 9) +
                          std::string("\0\x08\0\0\0\x01\0\0\0\0\0\x01\0\x07\0\0\0\0", 18);
  WriteFile(dir / "BIG.txt", txt);
  {
    std::string head("\0\0\0\x1b", 4);
    WriteFile(dir / "BIG.txi", head);
    fs::resize_file(dir / "BIG.txi", 16777213ull * 4);
    std::ofstream(dir / "BIG.txi", std::ios::binary | std::ios::app) << std::string("\0\0\0\x09", 4);
  }
  WriteFile(dir / "ADD.ctl", "DBD BIG.dbd\nCVR ADD.cvr\nFTR BIG.ftr\nTXT BIG.txt\nTXI BIG.txi\nOFW ADD.ofw\nOLT ADD.olt\n");
  WriteFile(dir / "ADD.cvr", "$$$DC\n$$$TI\none\n$$$DC\n$$$TI\ntwo\n");
  ASSERT_EQ(Tool(dir.path(), {"kuvzsift", "ADD.ctl", "F"}).status, 0);  // the database's feature file
  const RunResult r = Tool(dir.path(), {"kuvzsift", "ADD.ctl", "A"});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.err.find("Maximum number of records exceeded: a database holds at most 16777214 records"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(fs::file_size(dir / "BIG.txi"), (16777213ull + 1) * 4);
  EXPECT_EQ(ReadFile(dir / "BIG.txt"), txt);
}

// A word of 900 characters is taken wherever it falls in the text buffer: after 1,018 lines
// of 8 bytes each in the text it starts just short of the buffer's first block.
TEST(ToolPaths, LongWordIsTakenWhereverItFalls) {
  for (int before : {1010, 1018, 2042}) {
    TempDir dir;
    std::string cvr = "$$$DC\n$$$TI\n";
    for (int i = 0; i < before; ++i) cvr += "ab cd\n";
    cvr += std::string(900, 'x') + "\nend\n";
    ToolDatabase db;
    EXPECT_EQ(BuildToolDatabase(dir.path(), "LONG", Dbd("Y"), cvr, &db), "") << before << " short lines first";
  }
}

// Every fault of a definition stops the run; the message says so and names what is wrong.
TEST(ToolPaths, DefinitionFaultsSayTheRunStops) {
  struct Case {
    std::string dbd, says;
  } cases[] = {
      {std::string(kDbdHead) + "FIFO Y\n" + std::string(kDbdFields).replace(std::string(kDbdFields).find("FLAGS LA"), 8,
                                                                            "FLAGS LA XX"),
       "Unrecognised flag in field data: XX; the definition is refused"},
      {std::string(kDbdHead) + "FIFO Y\nSTOPW " + std::string(90, 'a') + "\n" + kDbdFields,
       "Line is too long (96 characters, at most 87); the definition is refused"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    WriteFile(dir / "BAD.dbd", c.dbd);
    WriteFile(dir / "BAD.ctl", "DBD BAD.dbd\nFTR BAD.ftr\n");
    const RunResult r = Tool(dir.path(), {"kuvzsift", "BAD.ctl", "F"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ignored"), std::string::npos) << r.err;
  }
}

// Messages that name the file and the reason.
class ToolMessages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    error_ = BuildToolDatabase(dir_->path(), "OWN", Dbd("Y"), kRecords, &db_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(error_, ""); }
  static TempDir* dir_;
  static ToolDatabase db_;
  static std::string error_;
};
TempDir* ToolMessages::dir_ = nullptr;
ToolDatabase ToolMessages::db_;
std::string ToolMessages::error_;

TEST_F(ToolMessages, TravoNamesTheFileTheControlFileAndTheReason) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  RunResult r = Tool(dir.path(), {"kuvztravo", "folder", "out.sfw"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Error reading from input file folder: Is a directory"), std::string::npos) << r.out;

  WriteFile(dir / "T.ctl", "OFW\nSFW x.sfw\n");
  r = Tool(dir.path(), {"kuvztravo", "OFW", "SFW", "/WS:T.ctl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("No file name for tag OFW in wordsort control file T.ctl (line 1)"), std::string::npos) << r.out;
}

TEST_F(ToolMessages, TravoShowsAllOfItsInputRead) {
  TempDir dir;
  for (const auto& e : fs::directory_iterator(db_.dir)) fs::copy_file(e.path(), dir / e.path().filename().string());
  const RunResult r = Tool(dir.path(), {"kuvztravo", "OFW", "SFW", "/WS:OWN.ctl"});
  ASSERT_EQ(r.status, 0) << r.out;
  const size_t last = r.err.rfind("Bytes Read:");
  ASSERT_NE(last, std::string::npos) << r.err;
  EXPECT_NE(r.err.substr(last, r.err.find('\n', last) - last).find(" 100%"), std::string::npos) << r.err;
}

TEST_F(ToolMessages, YubNamesTheWordFileOfAFault) {
  TempDir dir;
  for (const auto& e : fs::directory_iterator(db_.dir)) fs::copy_file(e.path(), dir / e.path().filename().string());
  // The unsorted words in place of the sorted ones: out of order.
  fs::copy_file(dir / "OWN.ofw", dir / "OWN.sfw", fs::copy_options::overwrite_existing);
  RunResult r = Tool(dir.path(), {"kuvzyub", "OWN"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error: free words file out of order! (offset="), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("OWN.sfw\")"), std::string::npos) << r.out;
  // A record cut short.
  const std::string sfw = ReadFile(db_.file("sfw"));
  WriteFile(dir / "OWN.sfw", sfw.substr(0, sfw.size() - 1));
  r = Tool(dir.path(), {"kuvzyub", "OWN"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error: reading free word - word number (file \""), std::string::npos) << r.out;
}

// A full disk while the dictionary's levels are written: the work file and the reason. Words
// that occur once keep their postings in the dictionary, so its levels fill first.
TEST(ToolPaths, YubNamesTheDictionaryWorkFileThatFilled) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  TempDir dir;
  std::string cvr;
  for (int r = 0, w = 0; r < 100; ++r) {
    cvr += "$$$DC\n$$$TI\n";
    for (int i = 0; i < 20; ++i, ++w) cvr += "w" + std::to_string(10000 + w) + " ";
    cvr += "\n";
  }
  ToolDatabase db;
  ASSERT_EQ(BuildToolDatabase(dir.path(), "MANY", Dbd("Y"), cvr, &db), "");
  SpawnOptions o;
  o.cwd = dir.path();
  const RunResult r = RunProgram(
      {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=4096 -- \"$0\" MANY", ProgramPath("kuvzyub")}, "",
      120s, o);
  EXPECT_EQ(r.status, 255);
  // "temp dictionary file" while a level is written, "temp dict file" when it is flushed.
  const size_t at = r.out.find("Error writing to temp dict");
  ASSERT_NE(at, std::string::npos) << r.out;
  const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
  EXPECT_NE(line.find(" file \"" + dir.path() + "/MANY.ftd"), std::string::npos) << line;
  EXPECT_NE(line.find("\": File too large"), std::string::npos) << line;
}

// Standard output and standard error on one pipe get the banner once.
TEST_F(ToolMessages, YubBannerComesOnceOnOnePipe) {
  TempDir dir;
  for (const auto& e : fs::directory_iterator(db_.dir)) fs::copy_file(e.path(), dir / e.path().filename().string());
  SpawnOptions o;
  o.cwd = dir.path();
  const RunResult r = RunProgram({"/bin/sh", "-c", "exec \"$0\" OWN 2>&1", ProgramPath("kuvzyub")}, "", 120s, o);
  ASSERT_EQ(r.status, 0) << r.out;
  size_t banners = 0;
  for (size_t at = r.out.find("YUB v1.0n"); at != std::string::npos; at = r.out.find("YUB v1.0n", at + 1)) ++banners;
  EXPECT_EQ(banners, 1u) << r.out;
}

// Names in a control file are relative to the current folder: run elsewhere, a tool says so.
TEST_F(ToolMessages, NamesRelativeToTheCurrentFolderAreExplained) {
  TempDir elsewhere;
  const std::string ctl = db_.control();
  RunResult r = Tool(elsewhere.path(), {"kuvzsift", ctl, "F"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Failure opening file: OWN.dbd"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("names in " + ctl + " are relative to the current folder"), std::string::npos) << r.err;
  r = Tool(elsewhere.path(), {"kuvztravo", "OFW", "SFW", "/WS:" + ctl});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("names in " + ctl + " are relative to the current folder"), std::string::npos) << r.out;
  r = Tool(elsewhere.path(), {"kuvzyub", db_.dir + "/OWN"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("are relative to the current folder"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kuvztest
