// The one reader of control files: the statements and faults every program reads alike.
#include "lib/dbfiles/ctlfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

#include "tests/support/localuser.h"
#include "tests/support/process.h"

using namespace dbfiles;

namespace {

// The statements as "TAG=name@line", and the faults as "kind@line".
struct Read {
  std::vector<std::string> statements, faults;
};

Read ReadText(const std::string& text) {
  const CtlFile f = CtlParse(text, "t.ctl");
  Read r;
  for (const CtlStatement& s : f.statements) r.statements.push_back(s.tag + "=" + s.name + "@" + std::to_string(s.line));
  static const char* kKinds[] = {"repeated", "noname", "indented", "trailing", "toolong", "control"};
  for (const CtlFault& x : f.faults) r.faults.push_back(std::string(kKinds[x.kind]) + "@" + std::to_string(x.line));
  return r;
}

}  // namespace

TEST(CtlReader, StatementsAndFaults) {
  const std::string longComment = "/* " + std::string(140, 'x') + " SFW old.sfw";
  const std::string longName(120, 'n');
  const struct {
    std::string text;
    std::vector<std::string> statements, faults;
  } cases[] = {
      {"TXT T.txt /* text */\n", {"TXT=T.txt@1"}, {}},
      {"OFW x.ofw/* words\n", {"OFW=x.ofw@1"}, {}},
      {"FTD a.ftd\nftd b.ftd\n", {"FTD=a.ftd@1"}, {"repeated@2"}},
      {"  FTD x.ftd\n\tINV y.inv\nLTD l.ltd\n", {"LTD=l.ltd@3"}, {"indented@1", "indented@2"}},
      {"   /* an indented comment */\n  \t \nSFW s.sfw\n", {"SFW=s.sfw@3"}, {}},
      // The rest of a long line is part of that line.
      {longComment + "\nSFW T.sfw\n", {"SFW=T.sfw@2"}, {}},
      {"SFW " + longName + "   \n", {"SFW=" + longName + "@1"}, {}},
      {"SFW " + std::string(129, 'n') + "\n", {}, {"toolong@1"}},
      {"SFW my words.sfw\n", {}, {"trailing@1"}},
      {"SFW my words.sfw\nSFW ok.sfw\n", {"SFW=ok.sfw@2"}, {"trailing@1"}},
      // A control byte in a name would cut it where the system reads it, or hide in messages.
      {std::string("FTD BOOKS.ftd\0.x\nLTD ok.ltd\n", 28), {"LTD=ok.ltd@2"}, {"control@1"}},
      {"TXT a\x1b" "b.txt\nINV x\x7f\n", {}, {"control@1", "control@2"}},
      {"TXT\nTXT later.txt\n", {}, {"noname@1", "repeated@2"}},
      {"dbd My.Dbd\r\nFTR f.ftr\rCVR c\n", {"DBD=My.Dbd@1", "FTR=f.ftr@2", "CVR=c@3"}, {}},
      {"XYZ q\nSFWX a.sfw\nSFW ok", {"XYZ=q@1", "SFWX=a.sfw@2", "SFW=ok@3"}, {}},
      {"", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Read r = ReadText(c.text);
    EXPECT_EQ(r.statements, c.statements);
    EXPECT_EQ(r.faults, c.faults);
  }
}

// A control file of many lines is read in a time that grows with its size, not its square:
// every tag repeated, and as many tags of their own.
// Repeated and distinct tags by the hundred thousand are read whole (a reader that compared
// each line with every earlier one would not finish within the test's time-out).
TEST(CtlReader, AFileOfManyLinesIsReadWhole) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "SFW x.sfw\r\n";
  for (int i = 0; i < 100000; ++i) text += "T" + std::to_string(i) + " x\r\n";
  const dbfiles::CtlFile f = dbfiles::CtlParse(text, "big.ctl");
  EXPECT_EQ(f.statements.size(), 100001u);
  EXPECT_EQ(f.faults.size(), 99999u);
}

TEST(CtlReader, RefusalsNameTheFileAndTheLineOfTheTagsAProgramTakes) {
  const CtlFile f = CtlParse("FTD a\nFTD b\n  INV i\nSFW my words\nTXT\n", "d/X.ctl");
  const std::string mine[] = {"ftd", "INV", "TXT"};
  EXPECT_EQ(f.Refusals(mine), (std::vector<std::string>{
                                  "d/X.ctl line 3: the statement INV i is indented: a statement begins in column 1 "
                                  "(a comment begins with /*)",
                                  "d/X.ctl line 5: TXT names no file"}));
  EXPECT_EQ(f.Refusals(mine, false).size(), 1u);
  const std::string other[] = {"SFW"};
  ASSERT_EQ(f.Refusals(other).size(), 1u);
  EXPECT_EQ(f.Refusals(other)[0].rfind("d/X.ctl line 4: SFW my is followed by \"words\"", 0), 0u);
  const std::string cvr[] = {"CVR"};
  EXPECT_EQ(CtlParse(std::string("CVR in\0.cvr\n", 12), "X.ctl").Refusals(cvr),
            (std::vector<std::string>{"X.ctl line 1: the file name in\\x00.cvr of CVR holds the control byte \\x00 at "
                                      "character 3: a file name holds no control bytes"}));
  ASSERT_NE(f.Find("ftd"), nullptr);
  EXPECT_EQ(f.Origin(*f.Find("FTD")), "FTD a (line 1 of d/X.ctl)");
}

TEST(CtlReader, AFileThatCannotBeReadGivesItsReason) {
  kuvztest::TempDir dir;
  EXPECT_EQ(CtlRead(dir / "none.ctl").openError, ENOENT);
  EXPECT_EQ(CtlRead(dir.path()).openError, EISDIR);
  kuvztest::WriteFile(dir / "a.ctl", "SFW a.sfw\n");
  const CtlFile f = CtlRead(dir / "a.ctl");
  EXPECT_EQ(f.openError, 0);
  ASSERT_NE(f.Find("SFW"), nullptr);
  EXPECT_EQ(f.Find("SFW")->name, "a.sfw");
}

// A control file decides which files a build writes and the server serves: it is read as
// configuration, by the path rule. Another user's, one that others may write, and one held
// by a FIFO (the read never waits) are refused, naming the file, whose or what it is, and
// nothing of them is read.
TEST(CtlReader, AFileAnotherUserCouldChangeIsRefused) {
  kuvztest::LocalUser other("kuvzctlr");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  kuvztest::TempDir dir;
  const std::string ctl = dir / "X.ctl";
  const struct {
    const char* what;
    std::function<bool()> make;
    std::string says;
  } cases[] = {
      {"theirs", [&] { kuvztest::WriteFile(ctl, "TXT /etc/shadow\n"); return other.Own(ctl); },
       ctl + " belongs to " + other.name()},
      {"open to all", [&] { kuvztest::WriteFile(ctl, "TXT /etc/shadow\n"); return chmod(ctl.c_str(), 0666) == 0; },
       ctl + " has mode 0666"},
      {"a FIFO", [&] { return mkfifo(ctl.c_str(), 0600) == 0; }, ctl + " is not a regular file but a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(ctl.c_str());
    ASSERT_TRUE(c.make());
    const CtlFile f = CtlRead(ctl);
    EXPECT_EQ(f.openError, EACCES);
    EXPECT_NE(f.why.find(c.says), std::string::npos) << f.why;
    EXPECT_TRUE(f.statements.empty());
  }
}
