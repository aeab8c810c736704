// The whole build chain on the analyser's sample database: kuvzsift, kuvztravo on both word
// files, kuvzyub; then the dictionaries read back into word files identical to the sorted ones.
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
