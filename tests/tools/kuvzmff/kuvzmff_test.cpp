// kuvzmff run as a program: a source it compiles, and the sources and targets it refuses
// with the file, the line and the reason, leaving no target behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/process.h"

namespace {

using kuvztest::RunProgram;
using kuvztest::TempDir;
using kuvztest::WriteFile;

const std::string kGood = "HAVE.RS = \"USMARC\"\n[245]\nA = \"\\x1fa\"\n";

TEST(MffProgram, CompilesAGoodSource) {
  TempDir t;
  WriteFile(t / "a.mft", kGood);
  // KUVZMFF_PROGRAM is a path given at compile time; only exit status, silence and output size are
  // checked.
  auto r = RunProgram({KUVZMFF_PROGRAM, t / "a.mft", t / "a.mff"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GT(std::filesystem::file_size(t / "a.mff"), 24u);
}

TEST(MffProgram, RefusesWhatItCannotCompileAsWritten) {
  const struct {
    const char* name;
    std::string source;
    std::string message;  // after "kuvzmff: <source>: "
  } cases[] = {
      {"line over the reader's limit", kGood + "LONG = " + std::string(12001, 'x') + "\n",
       "line 4: line of 12008 characters is over the limit of 12000 and is skipped"},
      {"quote left open", "HAVE.RS = \"USMARC\n", "line 1: quoted value of HAVE.RS is not closed"},
      {"comment left open", kGood + "X = 1 /* to the end\n", "line 4: comment is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so a target left by an earlier case cannot pass the check for no
    // output.
    TempDir t;
    WriteFile(t / "a.mft", c.source);
    auto r = RunProgram({KUVZMFF_PROGRAM, t / "a.mft", t / "a.mff"});
    EXPECT_EQ(r.status, 1);
    // A search, not equality, so more text may follow the message.
    EXPECT_NE(r.err.find("kuvzmff: " + (t / "a.mft") + ": " + c.message), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(t / "a.mff"));
  }
}

TEST(MffProgram, FilesItCannotUseAreNamedWithTheReason) {
  TempDir t;
  WriteFile(t / "a.mft", kGood);
  auto r = RunProgram({KUVZMFF_PROGRAM, t / "missing.mft", t / "a.mff"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot read " + (t / "missing.mft") + ": No such file or directory"), std::string::npos)
      << r.err;
  // The target's directory does not exist, so the write fails with the system's reason.
  r = RunProgram({KUVZMFF_PROGRAM, t / "a.mft", t / "nodir/a.mff"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("cannot write " + (t / "nodir/a.mff") + ": No such file or directory"), std::string::npos)
      << r.err;
}

}  // namespace
