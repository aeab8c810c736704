/*
 * Drives TravoReadOptions with built argument lists and checks either the settings it fills in or
 * the failure it reports. Parse puts a program name in front of a word list, runs the reader, and
 * folds its result, usage errors and fatal errors into one Parsed value for the test to inspect.
 * The table cases start from the settings of a plain "in out" line and apply each case's change
 * before comparing field by field. The fixture writes a wordsort control file so that tag names on
 * the command line resolve to file names and key settings.
 */
#include "tools/kuvztravo/travo_options.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

struct Parsed {
  bool files = false;  // two file names were found
  std::string error;   // the failure text, empty when none
  bool usage = false;  // the failure is a wrong command line (the usage text follows it)
  TravoSettings s;
};

// args is taken by value so the char pointers built from it stay valid through the call. A usage
// error sets both error and usage, while any other TravoFatal sets only error; files stays false
// whenever something was thrown.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "kuvztravo");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  Parsed p;
  try {
    p.files = TravoReadOptions(static_cast<int>(argv.size()), argv.data(), p.s);
  } catch (const TravoUsageError& e) {
    p.error = e.what();
    p.usage = true;
  } catch (const TravoFatal& e) {
    p.error = e.what();
  }
  return p;
}

// The settings a case expects: those of "in out", changed by the case.
using Expect = void (*)(TravoSettings&);

// Compares the fields one EXPECT at a time, so a mismatch names its field and the remaining fields
// are still checked.
void ExpectSame(const TravoSettings& got, const TravoSettings& want) {
  EXPECT_EQ(got.input, want.input);
  EXPECT_EQ(got.output, want.output);
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.noSort, want.noSort);
  EXPECT_EQ(got.noMerge, want.noMerge);
  EXPECT_EQ(got.strip, want.strip);
  EXPECT_EQ(got.descending, want.descending);
  EXPECT_EQ(got.kill, want.kill);
  EXPECT_EQ(got.drives, want.drives);
  EXPECT_EQ(got.endKey, want.endKey);
  EXPECT_EQ(got.endKeyFirst, want.endKeyFirst);
  EXPECT_EQ(got.alpha, want.alpha);
  EXPECT_EQ(got.fixedLength, want.fixedLength);
  EXPECT_EQ(got.keyStart, want.keyStart);
  EXPECT_EQ(got.keyLength, want.keyLength);
  EXPECT_EQ(got.memMegs, want.memMegs);
  EXPECT_EQ(got.verify, want.verify);
}

// Each case must parse without error and find both file names. Six verify letters set six bits,
// 0x3F, and a second /V: replaces the first, so "/V:D" then "/V:sx" leaves 1.
TEST(TravoOptions, Table) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    Expect expect;
  } cases[] = {
      {"defaults", {"in", "out"}, [](TravoSettings&) {}},
      {"offset file and switches",
       {"in", "out", "off", "/NOSORT", "/nomerge", "-strip", "/d", "-K"},
       [](TravoSettings& s) {
         // A third plain word is the offset file, and switches are accepted with "/" or "-" in any
         // letter case.
         s.offset = "off";
         s.noSort = s.noMerge = s.strip = s.descending = s.kill = true;
       }},
      // Absolute paths are file names: "/K..." and "/D..." are not the switches /K and /D.
      {"paths are not switches",
       {"/Kuvz/in.ofw", "/Data/out.sfw", "/Kill/off"},
       [](TravoSettings& s) {
         s.input = "/Kuvz/in.ofw";
         s.output = "/Data/out.sfw";
         s.offset = "/Kill/off";
       }},
      {"end key, lower case", {"in", "out", "/ek:7"}, [](TravoSettings& s) { s.endKey = 7; }},
      {"later option overrides",
       {"in", "out", "-EK:7", "/EKF:5"},
       [](TravoSettings& s) {
         // /EK:7 is replaced by the later /EKF:5, which also sets endKeyFirst.
         s.endKey = 5;
         s.endKeyFirst = true;
       }},
      {"drives kept upper-cased",
       {"in", "out", "/use:cd"},
       [](TravoSettings& s) { s.drives = "CD"; }},
      {"alpha 0 becomes 1", {"in", "out", "/ALPHA:0"}, [](TravoSettings& s) { s.alpha = 1; }},
      {"fixed record",
       {"in", "out", "/FIX:100"},
       [](TravoSettings& s) {
         // Without a start the key is the whole record: keyStart keeps its default and keyLength
         // equals the record size, 100.
         s.fixedLength = 100;
         s.keyLength = 100;
       }},
      {"fixed with start",
       {"in", "out", "/FIX:10:8"},
       [](TravoSettings& s) {
         // With only a start, the key runs to the end of the record: 10 - 8 gives a key length of
         // 2.
         s.fixedLength = 10;
         s.keyStart = 8;
         s.keyLength = 2;
       }},
      {"fixed with start and length",
       {"in", "out", "/fix:16:4:6"},
       [](TravoSettings& s) {
         // Start 4 plus length 6 ends the key at byte 10, inside the 16-byte record.
         s.fixedLength = 16;
         s.keyStart = 4;
         s.keyLength = 6;
       }},
      {"memory", {"in", "out", "/MEM:4095"}, [](TravoSettings& s) { s.memMegs = 4095; }},
      {"verify letters", {"in", "out", "/V:rwsiod"}, [](TravoSettings& s) { s.verify = 0x3F; }},
      {"verify clears first",
       {"in", "out", "/V:D", "/V:sx"},
       [](TravoSettings& s) { s.verify = 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p = Parse(c.args);
    // An ASSERT inside the loop ends the whole test at the first failing case, and the trace names
    // that case.
    ASSERT_EQ(p.error, "");
    ASSERT_TRUE(p.files);
    TravoSettings want;
    want.input = "in";
    want.output = "out";
    c.expect(want);
    ExpectSame(p.s, want);
  }
}

// The expected text is matched as a substring, so the message may carry more. /FIX:10:4:7 fails
// because 4 + 7 = 11 passes the 10-byte record. After a switch or after the offset file, a further
// plain word is an unknown option, not a file name.
TEST(TravoOptions, Refused) {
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
      {{"in", "out", "/WS:/nonexistent/x.ctl"},
       "Cannot open wordsort control file /nonexistent/x.ctl: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Parsed p = Parse(c.args);
    EXPECT_NE(p.error.find(c.error), std::string::npos) << p.error;
  }
}

// With fewer than two leading file names the result is false; a switch before or between them ends
// the names.
TEST(TravoOptions, FewerThanTwoFilesAsksForUsage) {
  EXPECT_FALSE(Parse({}).files);
  EXPECT_FALSE(Parse({"in"}).files);
  EXPECT_FALSE(Parse({"in", "/NOSORT", "out"}).files);  // file names come first
  EXPECT_FALSE(Parse({"-D", "in", "out"}).files);
}

class TravoControlFile : public ::testing::Test {
 protected:
  // The file mixes CR LF and LF line ends, a tab separator, a lower-case tag, commented lines and
  // a second OLT line. Binary mode keeps the CRs, and the temporary stream closes the file before
  // any test parses it.
  void SetUp() override {
    ctl_ = dir_ / "build.ctl";
    std::ofstream(ctl_, std::ios::binary) << "/* OLT commented.olt\r\n"
                                          << "  /* OLT indented.olt */\n"
                                          << "cvr data.cvr\n"
                                          << "olt words.olt /* limit terms\r\n"
                                          << "SLT\tsorted.slt\n"
                                          << "OLT second.olt\n";
  }
  kuvztest::TempDir dir_;
  std::string ctl_;
};

// Tags match in any case, and the comment trailing the olt line is dropped from the name. OLT as
// input gives end key 5 without endKeyFirst, and SLT as input gives it with endKeyFirst. Only the
// first line of a tag counts, so the second OLT line is never used.
TEST_F(TravoControlFile, TagsGiveNamesAndKey) {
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

TEST_F(TravoControlFile, MissingTag) {
  // No line begins with OFW, so the error names the control file and the missing input tag.
  Parsed p = Parse({"OFW", "SLT", "/WS:" + ctl_});
  EXPECT_EQ(p.error, "Cannot find requested TAG in wordsort control file " + ctl_ +
                         ": no line begins with the input tag OFW\n");
}

TEST_F(TravoControlFile, AnIndentedStatementIsRefusedNamingItsLine) {
  std::ofstream(ctl_, std::ios::app) << "  SFW indented.sfw\n";
  Parsed p = Parse({"OFW", "SFW", "/WS:" + ctl_});
  EXPECT_EQ(p.error.rfind(ctl_ + " line 7: the statement SFW indented.sfw is indented", 0), 0u) << p.error;
}

}  // namespace

// Every option in each letter case and with "-" is taken; its prefixes, longer words that
// begin with it and unknown words are usage errors, never a file name or another option.
TEST(TravoOptions, OnlyWholeKnownOptionsInAnyCase) {
  // The OFW and SFW lines let /WS: resolve the two tags; every other option parses with OFW and
  // SFW as plain file names.
  kuvztest::TempDir dir;
  kuvztest::WriteFile(dir / "w.ctl", "OFW a.ofw\nSFW a.sfw\n");
  const std::vector<std::pair<std::string, std::string>> options = {
      {"/NOMERGE", ""}, {"/USE:", "cd"}, {"/NOSORT", ""}, {"/EK:", "7"},  {"/EKF:", "5"},
      {"/K", ""},       {"/ALPHA:", "9"}, {"/WS:", dir / "w.ctl"}, {"/FIX:", "8"}, {"/D", ""},
      {"/STRIP", ""},   {"/MEM:", "2"},   {"/V:", "SD"}};
  auto isOption = [&](const std::string& word) {
    for (const auto& [name, value] : options)
      if (strcasecmp(word.c_str(), name.c_str()) == 0) return true;
    return false;
  };
  for (const auto& [name, value] : options) {
    // There are four spellings: as listed, all lower case, odd-indexed characters lowered
    // ("/NOSORT" gives "/nOsOrT"), and with "-" in place of the leading "/".
    std::string lower = name, mixed = name, dash = "-" + name.substr(1);
    for (size_t i = 0; i < name.size(); ++i) {
      lower[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
      if (i % 2) mixed[i] = lower[i];
    }
    for (const std::string& spelt : {name, lower, mixed, dash}) {
      SCOPED_TRACE(spelt + value);
      Parsed p = Parse({"OFW", "SFW", spelt + value});
      EXPECT_EQ(p.error, "");
      EXPECT_TRUE(p.files);
    }
    const bool takesValue = name.back() == ':';
    const std::string word = takesValue ? name.substr(0, name.size() - 1) : name;
    // The wrong forms are the word lengthened by X, keeping its value ("/EKX:7"), and the
    // lower-case name with x before the value ("/ek:x7").
    std::vector<std::string> wrong = {word + "X" + (takesValue ? ":" + value : ""),
                                      lower + "x" + value};
    // Drops the last letter only when more than one letter follows the slash: "/EKF:" gives
    // "/EK:5", while /K, /D and /V get none.
    if (word.size() > 2) wrong.push_back(word.substr(0, word.size() - 1) + (takesValue ? ":" + value : ""));
    // The colon left out (a value with a "/" would make it a path: "/WS/tmp/w.ctl").
    if (takesValue && value.find('/') == std::string::npos) wrong.push_back(word + value);
    for (const std::string& arg : wrong) {
      // A form whose text up to its first colon is itself an option is skipped: "/ek:x7" is /EK:
      // with a bad value and "/EK:5" is valid, so neither is an unknown option.
      if (isOption(arg.substr(0, arg.find(':') == std::string::npos ? arg.size() : arg.find(':') + 1)) &&
          arg.find(':') != std::string::npos)
        continue;  // "/EK:" is a prefix of "/EKF:" and an option of its own
      SCOPED_TRACE(arg);
      Parsed p = Parse({"in", "out", arg});
      EXPECT_TRUE(p.usage) << p.error;
      // The message repeats the word exactly as typed, followed by a newline.
      EXPECT_EQ(p.error, "Unknown option " + arg + "\n");
      // Also where the offset file could stand.
      p = Parse({"in", "out", "off", arg});
      EXPECT_TRUE(p.usage) << p.error;
    }
  }
  for (const std::string arg : {"/KEEP", "/BOGUS", "-keep", "/NOSORTED"}) {
    Parsed p = Parse({"in", "out", arg});
    EXPECT_TRUE(p.usage) << arg;
    EXPECT_EQ(p.error, "Unknown option " + arg + "\n");
  }
  // A path is never an option: "/kuvz/data.off" and "-1.off" are offset files.
  Parsed p = Parse({"in", "out", "/kuvz/data.off", "/K"});
  EXPECT_EQ(p.s.offset, "/kuvz/data.off");
  EXPECT_TRUE(p.s.kill);
  p = Parse({"in", "out", "-1.off"});
  EXPECT_EQ(p.s.offset, "-1.off");
}
