/*
 * Tests for the sort/merge tool's command-line reader. Parse puts a program name first, runs
 * TravoReadOptions over the argument vector and catches TravoFatal, so a refusal comes back as
 * text. One table checks every setting field for accepted command lines, and a second checks that
 * bad values raise the expected message. Further tests cover too few file names and a wordsort
 * control file whose tags choose the input, the output and the end key.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "sortmerge/travo_options.h"
#include "tests/sortmerge/travo_test_dir.h"

namespace {

struct Parsed {
  bool files = false;       // two file names were found
  std::string error;        // the failure text, empty when none
  TravoSettings s;
};

// args is taken by value, so the strings that argv points into stay alive and writable until Parse
// returns.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kuvztravo");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  Parsed p;
  try {
    p.files = TravoReadOptions(static_cast<int>(argv.size()), argv.data(), p.s);
  } catch (const TravoFatal& e) {
    p.error = e.what();
  }
  return p;
}

// One accepted command line and the full settings it must give. The defaults row shows alpha 5760,
// memory 32 and verify 0 when no option sets them.
struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  // Expected settings, checked when no error is expected.
  std::string input, output, offset;
  bool noSort, noMerge, strip, descending, kill;
  int endKey;
  bool endKeyFirst;
  int alpha, fixedLength, keyStart, keyLength, memMegs;
  unsigned verify;
};

TEST(TravoOptions, Table) {
  // /FIX takes a record length, then an optional key start and key length. With no start the key
  // is the whole record, and with a start alone it runs to the record's end, so /FIX:10:8 gives
  // key length 2. Each /V: clears the earlier bits before setting its own.
  const OptionCase cases[] = {
    {"defaults", {"in", "out"}, "in", "out", "", false, false, false, false, false, 0, false,
     5760, 0, 0, 0, 32, 0},
    {"offset file and switches", {"in", "out", "off", "/NOSORT", "/nomerge", "-strip", "/d", "-K"},
     "in", "out", "off", true, true, true, true, true, 0, false, 5760, 0, 0, 0, 32, 0},
    // Absolute paths are file names: "/K..." and "/D..." are not the switches /K and /D.
    {"paths are not switches", {"/Kuvz/in.ofw", "/Data/out.sfw", "/Kill/off"}, "/Kuvz/in.ofw",
     "/Data/out.sfw", "/Kill/off", false, false, false, false, false, 0, false, 5760, 0, 0, 0, 32,
     0},
    {"end key, lower case", {"in", "out", "/ek:7"}, "in", "out", "", false, false, false, false,
     false, 7, false, 5760, 0, 0, 0, 32, 0},
    {"later option overrides", {"in", "out", "-EK:7", "/EKF:5"}, "in", "out", "", false, false,
     false, false, false, 5, true, 5760, 0, 0, 0, 32, 0},
    {"alpha 0 becomes 1", {"in", "out", "/ALPHA:0"}, "in", "out", "", false, false, false, false,
     false, 0, false, 1, 0, 0, 0, 32, 0},
    {"fixed record", {"in", "out", "/FIX:100"}, "in", "out", "", false, false, false, false, false,
     0, false, 5760, 100, 0, 100, 32, 0},
    {"fixed with start", {"in", "out", "/FIX:10:8"}, "in", "out", "", false, false, false, false,
     false, 0, false, 5760, 10, 8, 2, 32, 0},
    {"fixed with start and length", {"in", "out", "/fix:16:4:6"}, "in", "out", "", false, false,
     false, false, false, 0, false, 5760, 16, 4, 6, 32, 0},
    {"memory", {"in", "out", "/MEM:4095"}, "in", "out", "", false, false, false, false, false, 0,
     false, 5760, 0, 0, 0, 4095, 0},
    {"verify letters", {"in", "out", "/V:rwsiod"}, "in", "out", "", false, false, false, false,
     false, 0, false, 5760, 0, 0, 0, 32, 0x3F},
    {"verify clears first", {"in", "out", "/V:D", "/V:sx"}, "in", "out", "", false, false, false,
     false, false, 0, false, 5760, 0, 0, 0, 32, 0x01},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.args);
    // ASSERT ends a failing case before its fields are compared, which would only add noise.
    ASSERT_EQ(p.error, "");
    ASSERT_TRUE(p.files);
    EXPECT_EQ(p.s.input, c.input);
    EXPECT_EQ(p.s.output, c.output);
    EXPECT_EQ(p.s.offset, c.offset);
    EXPECT_EQ(p.s.noSort, c.noSort);
    EXPECT_EQ(p.s.noMerge, c.noMerge);
    EXPECT_EQ(p.s.strip, c.strip);
    EXPECT_EQ(p.s.descending, c.descending);
    EXPECT_EQ(p.s.kill, c.kill);
    EXPECT_EQ(p.s.endKey, c.endKey);
    EXPECT_EQ(p.s.endKeyFirst, c.endKeyFirst);
    EXPECT_EQ(p.s.alpha, c.alpha);
    EXPECT_EQ(p.s.fixedLength, c.fixedLength);
    EXPECT_EQ(p.s.keyStart, c.keyStart);
    EXPECT_EQ(p.s.keyLength, c.keyLength);
    EXPECT_EQ(p.s.memMegs, c.memMegs);
    EXPECT_EQ(p.s.verify, c.verify);
  }
}

TEST(TravoOptions, Refused) {
  // Messages are matched by substring because some also carry the option text. After the two file
  // names only one more name, the offset file, is taken. So "/Kill" after "off", a name after
  // "/D", or a fourth name is an unknown option.
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
    {{"in", "out", "/MEM:0"}, "/MEM: takes 1 to 4095 megabytes"},
    {{"in", "out", "/MEM:-3"}, "/MEM: takes 1 to 4095 megabytes"},
    {{"in", "out", "/MEM:70000"}, "/MEM: takes 1 to 4095 megabytes"},
    {{"in", "out", "/MEM:12x"}, "Bad number in option /MEM:12x"},
    {{"in", "out", "/FIX:21163"}, "Fixed length record size too large"},
    {{"in", "out", "/FIX:0"}, "Fixed length record size must be at least 1"},
    {{"in", "out", "/FIX:10:4:7"}, "Fixed length key beyond the record"},
    {{"in", "out", "/FIX:10:11"}, "Fixed length key beyond the record"},
    {{"in", "out", "/FIX:10:1:2:3"}, "Bad number in option"},
    {{"in", "out", "off", "/Kill"}, "Unknown option /Kill"},
    {{"in", "out", "/D", "late-file"}, "Unknown option late-file"},
    {{"in", "out", "off", "fourth"}, "Unknown option fourth"},
    {{"in", "out", "/WS:/nonexistent/x.ctl"}, "Cannot open wordsort control file /nonexistent/x.ctl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Parsed p = Parse(c.args);
    EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
  }
}

// The two file names must come first. Fewer names, or a switch ahead of them, makes the reader
// return false.
TEST(TravoOptions, FewerThanTwoFilesAsksForUsage) {
  EXPECT_FALSE(Parse({}).files);
  EXPECT_FALSE(Parse({"in"}).files);
  EXPECT_FALSE(Parse({"in", "/NOSORT", "out"}).files);  // file names come first
  EXPECT_FALSE(Parse({"-D", "in", "out"}).files);
}

// Writes a control file with a commented-out OLT line, an indented OLT line, lower-case and
// tab-separated tags, a trailing unclosed comment and a second OLT line, in mixed line ends. Tests
// then name tags instead of files.
class TravoControlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.Made());
    ctl_ = dir_.Path("build.ctl");
    std::ofstream(ctl_, std::ios::binary)
        << "/* OLT commented.olt\r\n"
        << "  OLT indented.olt\n"
        << "cvr data.cvr\n"
        << "olt words.olt /* limit terms\r\n"
        << "SLT\tsorted.slt\n"
        << "OLT second.olt\n";
  }
  TravoTestDir dir_;
  std::string ctl_;
};

TEST_F(TravoControlFile, TagsGiveNamesAndKey) {
  // The lookup finds words.olt, so the commented and indented OLT lines are skipped and the
  // unclosed comment after the name is ignored. The lower-case names in the second parse show that
  // tags match whatever their case.
  Parsed p = Parse({"OLT", "SLT", "/WS:" + ctl_});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.s.input, "words.olt");
  EXPECT_EQ(p.s.output, "sorted.slt");
  EXPECT_EQ(p.s.endKey, 5);
  EXPECT_FALSE(p.s.endKeyFirst);

  // A later key option replaces the tag's key.
  p = Parse({"olt", "slt", "-ws:" + ctl_, "/EKF:3"});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.s.endKey, 3);
  EXPECT_TRUE(p.s.endKeyFirst);

  // SLT as input sorts by the end key first; each tag takes its first line.
  p = Parse({"SLT", "OLT", "/WS:" + ctl_});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.s.input, "sorted.slt");
  EXPECT_EQ(p.s.output, "words.olt");
  EXPECT_EQ(p.s.endKey, 5);
  EXPECT_TRUE(p.s.endKeyFirst);

  // An unknown tag leaves the key as it is.
  p = Parse({"CVR", "OLT", "/EK:7", "/WS:" + ctl_});
  ASSERT_EQ(p.error, "");
  EXPECT_EQ(p.s.input, "data.cvr");
  EXPECT_EQ(p.s.endKey, 7);
}

// OFW has no line in the control file, so parsing throws with exactly this text, newline included.
TEST_F(TravoControlFile, MissingTag) {
  Parsed p = Parse({"OFW", "SLT", "/WS:" + ctl_});
  EXPECT_EQ(p.error, "Cannot find requested TAG in wordsort control file\n");
}

}  // namespace
