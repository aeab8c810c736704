// The whole build chain on the analyser's sample database: kuvzsift, kuvztravo on both word
// files, kuvzyub; then the dictionaries read back into word files identical to the sorted ones.
// Also the three tools' messages for files they cannot open.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tools/kuvzyub/dict.h"
#include "tests/tools/kuvzyub/yubtest.h"
#include "tests/support/process.h"

using namespace yub;
using namespace yubtest;
using kuvztest::FixturePath;
using kuvztest::ProgramPath;
using kuvztest::ReadFile;
using kuvztest::RunProgram;
using kuvztest::RunResult;
using kuvztest::TempDir;
using kuvztest::WriteFile;

namespace {

RunResult RunIn(const TempDir& dir, const std::vector<std::string>& argv) {
  kuvztest::SpawnOptions options;
  options.cwd = dir.path();
  return RunProgram(argv, "", std::chrono::seconds(120), options);
}

// The sample database in a fresh directory, its control file naming the sorted word files and
// the dictionaries too (CR LF line ends, as the fixture has them).
void Prepare(const TempDir& dir, bool downward) {
  std::string dbd = ReadFile(FixturePath("kuvzsift/sample.dbd"));
  if (downward) dbd.replace(dbd.find("FIFO Y"), 6, "FIFO N");
  WriteFile(dir / "sample.dbd", dbd);
  WriteFile(dir / "sample.cvr", ReadFile(FixturePath("kuvzsift/sample.cvr")));
  WriteFile(dir / "sample.ctl", ReadFile(FixturePath("kuvzsift/sample.ctl")) +
                                    "SFW sample.sfw\r\nSLT sample.slt\r\nFTD sample.ftd\r\nLTD sample.ltd\r\n"
                                    "INV sample.inv\r\n");
}

void BuildChain(const TempDir& dir) {
  RunResult r = RunIn(dir, {ProgramPath("kuvzsift"), "sample.ctl", "C"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (auto [in, out] : {std::pair{"OFW", "SFW"}, std::pair{"OLT", "SLT"}}) {
    r = RunIn(dir, {ProgramPath("kuvztravo"), in, out, "/WS:sample.ctl"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  r = RunIn(dir, {ProgramPath("kuvzyub"), "sample"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

std::vector<Word> Words(WordSourcePtr source) { return Drain(*source); }

// The documents of a free word, looked up in the dictionary.
std::vector<uint32_t> Lookup(const TempDir& dir, const std::string& word) {
  for (const Word& w : Words(DictSourceCreate(dir / "sample.ftd", dir / "sample.inv", false, 1, -1)))
    if (w.key == Pack(word)) {
      std::vector<uint32_t> docs;
      for (const auto& in : w.list) docs.push_back(in.doc);
      return docs;
    }
  return {};
}

std::string RecordText(const TempDir& dir, uint32_t k) {
  return RecordAt(ReadFile(dir / "sample.txt"), ReadFile(dir / "sample.txi"), k);
}

}  // namespace

TEST(Chain, SampleDatabaseBuildsAndItsDictionariesReadBackIntoTheSortedWordFiles) {
  TempDir dir;
  Prepare(dir, false);
  BuildChain(dir);
  if (HasFatalFailure()) return;
  for (const char* file : {"sample.ftd", "sample.ltd", "sample.inv", "sample.ftr", "sample.txt", "sample.txi",
                           "sample.sfw", "sample.slt"})
    std::printf("%-12s %6zu bytes\n", file, ReadFile(dir / file).size());
  EXPECT_EQ(ReadFile(dir / "sample.ftd").size() % 2048, 0u);
  EXPECT_FALSE(std::filesystem::exists(dir / "sample.ft0"));

  // The dictionaries hold exactly the words of the sorted files.
  EXPECT_EQ(Words(DictSourceCreate(dir / "sample.ftd", dir / "sample.inv", false, 1, -1)),
            Words(WordFileSourceCreate(dir / "sample.sfw", false, 1, -1)));
  EXPECT_EQ(Words(DictSourceCreate(dir / "sample.ltd", dir / "sample.inv", true, 1, -1)),
            Words(WordFileSourceCreate(dir / "sample.slt", true, 1, -1)));
  // A word found in the dictionary leads to its record.
  EXPECT_EQ(Lookup(dir, "CAT"), std::vector<uint32_t>{1});
  EXPECT_NE(RecordText(dir, 1).find("Cat"), std::string::npos);
  EXPECT_EQ(Lookup(dir, "DOGS"), std::vector<uint32_t>{2});

  RunResult r = RunIn(dir, {ProgramPath("kuvzyub"), "-id:sample.ftd;sample.ltd;sample.inv", "-ow:rt.sfw;rt.slt"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(RunIn(dir, {"/usr/bin/cmp", "rt.sfw", "sample.sfw"}).status, 0);
  EXPECT_EQ(RunIn(dir, {"/usr/bin/cmp", "rt.slt", "sample.slt"}).status, 0);
}

// Numbered downward, the same chain gives dictionaries numbered 1..N and an index reversed to
// match, so a word still leads to its own record.
TEST(Chain, DownwardSampleIsRenumberedToMatchItsReversedIndex) {
  TempDir dir;
  Prepare(dir, true);
  BuildChain(dir);
  if (HasFatalFailure()) return;
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(dir / "sample.ftr")[42]), 253);
  std::vector<uint32_t> cat = Lookup(dir, "CAT");
  ASSERT_EQ(cat, std::vector<uint32_t>{2});  // the first record, once 0xFFFFFE
  EXPECT_NE(RecordText(dir, 2).find("Cat"), std::string::npos);
  std::vector<uint32_t> dogs = Lookup(dir, "DOGS");
  ASSERT_EQ(dogs, std::vector<uint32_t>{1});
  EXPECT_NE(RecordText(dir, 1).find("Dogs"), std::string::npos);
}

// A file name with a blank, which the sort utility and the analyser would read up to the blank
// and the dictionary builder whole: each tool refuses the statement, naming the line, and
// builds nothing from the old file of the whole name lying there.
TEST(Chain, ANameTheToolsWouldReadDifferentlyIsRefusedByEachTool) {
  TempDir dir;
  Prepare(dir, false);
  BuildChain(dir);
  if (HasFatalFailure()) return;
  const std::string ftd = ReadFile(dir / "sample.ftd");
  WriteFile(dir / "my words.sfw", ReadFile(dir / "sample.sfw"));
  WriteFile(dir / "my words.ofw", ReadFile(dir / "sample.ofw"));
  const std::string ctl = ReadFile(dir / "sample.ctl");
  WriteFile(dir / "bad.ctl", "SFW my words.sfw\r\n" + ctl);
  WriteFile(dir / "badsift.ctl", "OFW my words.ofw\r\n" + ctl);
  const struct {
    std::vector<std::string> args;
    bool onStdout;
    int status;
    std::string message;
  } cases[] = {
      {{ProgramPath("kuvzsift"), "badsift.ctl", "C"}, false, 1,
       "badsift.ctl line 1: OFW my is followed by \"words.ofw\": a file name ends at the first blank"},
      {{ProgramPath("kuvztravo"), "OFW", "SFW", "/WS:bad.ctl"}, true, 1, "bad.ctl line 1: SFW my is followed by"},
      {{ProgramPath("kuvzyub"), "bad"}, true, 255, "Error: " + (dir / "bad.ctl") + " line 1: SFW my is followed by"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = RunIn(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE((c.onStdout ? r.out : r.err).find(c.message), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir / "my"));
  }
  EXPECT_EQ(ReadFile(dir / "sample.ftd"), ftd);
}


// A file a tool cannot open or create, or a control-file tag it cannot find: the message keeps
// the tool's own text, names the file (or tag) and says why, on the tool's stream for errors,
// with the tool's exit status (kuvzsift: the error stream, 1; kuvztravo: standard output, 1;
// kuvzyub: standard output, -1, and its control-file messages on the error stream).
TEST(Chain, OpenFailuresNameTheFileAndTheReason) {
  TempDir dir;
  const std::string dbd =
      "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nQBRNO Y\nFIFO Y\nPRINT N\n"
      "FMARK TI\nLNAME \"Title\"\nSNAME TI\nDBDEND\n";
  WriteFile(dir / "t.dbd", dbd);
  WriteFile(dir / "ft.dbd", "FTEXT TX\n" + dbd);
  WriteFile(dir / "nodbd.ctl", "DBD none.dbd\n");
  WriteFile(dir / "noftr.ctl", "DBD t.dbd\nFTR nodir/x.ftr\n");
  WriteFile(dir / "noftf.ctl", "DBD ft.dbd\nFTR x.ftr\nFTF nodir/x.ftf\n");
  WriteFile(dir / "nosfw.ctl", "OFW two.rec\n");
  WriteFile(dir / "two.rec", "\x01" "B" "\x01" "A");  // two records out of order: two chunks
  WriteFile(dir / "e.sfw", "");
  WriteFile(dir / "e.slt", "");
  const std::string absent = "No such file or directory";
  const std::string sift = ProgramPath("kuvzsift"), travo = ProgramPath("kuvztravo"), yub = ProgramPath("kuvzyub");
  struct Case {
    std::vector<std::string> args;
    std::string tmpdir;  // kuvztravo's TMPDIR, in the directory
    bool onStdout;
    int status;
    std::string message, reason;
  } cases[] = {
      {{sift, "missing.ctl", "C"}, "", false, 1, "Unable to open control file missing.ctl", absent},
      {{sift, "t.dbd/x.ctl", "C"}, "", false, 1, "Unable to open control file t.dbd/x.ctl", "Not a directory"},
      {{sift, "nodbd.ctl", "F"}, "", false, 1, "Failure opening file: none.dbd", absent},
      {{sift, "noftr.ctl", "F"}, "", false, 1, "Failure creating file: nodir/x.ftr", absent},
      {{sift, "noftf.ctl", "F"}, "", false, 1, "Could not open full-text feature file nodir/x.ftf", absent},
      {{travo, "OFW", "SFW", "/WS:missing.ctl"}, "", true, 1, "Cannot open wordsort control file missing.ctl: ", absent},
      {{travo, "OFW", "SFW", "/WS:nosfw.ctl"}, "", true, 1,
       "Cannot find requested TAG in wordsort control file nosfw.ctl: ", "no line begins with the output tag SFW"},
      {{travo, "SFW", "OFW", "/WS:t.dbd"}, "", true, 1, "Cannot find requested TAG in wordsort control file t.dbd: ",
       "no line begins with the input tag SFW nor with the output tag OFW"},
      {{travo, "none.ofw", "x.sfw"}, ".", true, 1, "Error opening input file none.ofw: ", absent},
      {{travo, "none.ofw", "x.sfw", "/NOSORT"}, ".", true, 1, "Cannot open input file none.ofw: ", absent},
      {{travo, "two.rec", "nodir/x.sfw", "/NOMERGE"}, ".", true, 1, "Error opening output file nodir/x.sfw: ", absent},
      {{travo, "two.rec", "x.sfw", "nodir/x.off", "/NOMERGE"}, ".", true, 1, "Error opening offset file nodir/x.off: ",
       absent},
      {{travo, "e.sfw", "nodir/x.sfw"}, ".", true, 1, "Cannot open output file nodir/x.sfw: ", absent},
      {{travo, "two.rec", "nodir/x.sfw", "/NOSORT"}, ".", true, 1, "Cannot open temporary merge file nodir/x.sfw: ",
       absent},
      {{travo, "two.rec", "x.sfw"}, "nodir", true, 1, "Error, cannot make a temporary file in ", "nodir/: " + absent},
      {{yub, "missing"}, "", false, 255, "Error, cannot open control file \"" + (dir / "missing.ctl") + "\": ", absent},
      {{yub, "-iw:none.sfw;none.slt"}, "", true, 255,
       "Error: unable to open free words file \"" + (dir / "none.sfw") + "\": ", absent},
      {{yub, "-iw:e.sfw;e.slt", "-od:nodir/c.ftd;nodir/c.ltd;nodir/c.inv"}, "", true, 255,
       "Unable to open Dictionary \"" + (dir / "nodir/c.ftd") + "\" for write: ", absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    kuvztest::SpawnOptions options;
    options.cwd = dir.path();
    if (!c.tmpdir.empty()) options.env["TMPDIR"] = dir / c.tmpdir;
    RunResult r = RunProgram(c.args, "", std::chrono::seconds(60), options);
    EXPECT_EQ(r.status, c.status);
    const std::string& stream = c.onStdout ? r.out : r.err;
    const std::string& other = c.onStdout ? r.err : r.out;
    // The reason follows the name, on the same line or the next.
    const std::size_t at = stream.find(c.message);
    EXPECT_NE(at, std::string::npos) << stream;
    if (at == std::string::npos) continue;
    const std::size_t end = stream.find('\n', stream.find('\n', at) + 1);
    EXPECT_NE(stream.substr(at, end - at).find(c.reason), std::string::npos) << stream;
    EXPECT_EQ(other.find(c.message), std::string::npos) << other;
  }
}
