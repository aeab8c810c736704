/*
 * Tests the reader that turns a control file into a table of 14 sift file names, one slot per tag,
 * each starting at a default name. ReadSift runs the two stages in order: CtlParse splits the text
 * into statements, and Ctl_ReadFileNames matches them against kSiftTags. Warnings are gathered in
 * the order they are issued. The cases cover defaults, repeated and bare tags, comment and
 * indented lines, line endings, unknown tags and lines with extra words.
 */
#include "tools/common/ctlfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace toolfiles;

namespace {

struct SiftRead {
  CtlNames names;
  std::vector<std::string> warnings;
};

// Parses under the name t.ctl; the lambda copies each warning into the result, so a test can
// compare the whole sequence at once.
SiftRead ReadSift(const std::string &text) {
  SiftRead r;
  r.names = Ctl_ReadFileNames(dbfiles::CtlParse(text, "t.ctl"), kSiftTags,
                              [&r](const char *w) { r.warnings.emplace_back(w); });
  return r;
}

}  // namespace

TEST(CtlSiftReader, EmptyFileGivesTheDefaultNames) {
  SiftRead r = ReadSift("");
  ASSERT_EQ(r.names.name.size(), 14u);
  const char *defaults[] = {"cvr", "dbd", "ftr", "txt", "txi", "ofw", "olt",
                            "slx", "sld", "ftw", "ftf", "cgi", "hot", "lab"};
  // The defaults array follows the slot order, so index i checks slot i.
  for (int i = 0; i < 14; ++i) EXPECT_EQ(r.names.name[i], defaults[i]);
  EXPECT_TRUE(r.warnings.empty());
}

// In the TXT case, the bare first TXT keeps the default "txt" and warns. The second TXT still
// counts as a repeat, so later.txt is never taken.
TEST(CtlSiftReader, StatementsCommentsAndFaults) {
  struct Case {
    const char *text;
    int slot;
    const char *name;
    std::vector<std::string> warnings;
  } cases[] = {
      {"CVR data.cvr\ncvr other.cvr\n", kSiftCvr, "data.cvr",
       {"Repeated file tag in control file; file tag and file name ignored"}},
      {"TXT\nTXT later.txt\n", kSiftTxt, "txt",
       {"Control file error: file name omitted",
        "Repeated file tag in control file; file tag and file name ignored"}},
      {"  OFW x.ofw\n", kSiftOfw, "ofw", {}},
      {"/* OFW x.ofw\n", kSiftOfw, "ofw", {}},
      {"\tOFW x.ofw\n", kSiftOfw, "ofw", {}},
      {"OFW x.ofw /* words\n", kSiftOfw, "x.ofw", {}},
      {"dbd my.dbd", kSiftDbd, "my.dbd", {}},                 // no line end at all
      {"DBD\tMy.Dbd\r\nFTR f\r\n", kSiftDbd, "My.Dbd", {}},   // case kept, CR LF
      {"DBD a.dbd\rFTR f.ftr\r", kSiftFtr, "f.ftr", {}},      // CR alone ends a line
      {"XYZ q\nDBDX q\nDBD ok\n", kSiftDbd, "ok", {}},        // unknown tags pass silently
      {"\n\n\nLAB  l.lab   \n", kSiftLab, "l.lab", {}},
      {"LAB l.lab trailing words\n", kSiftLab, "lab", {}},  // refused by the program
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    SiftRead r = ReadSift(c.text);
    EXPECT_EQ(r.names.name[c.slot], c.name);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

// The 140-character comment line must be consumed whole: the CVR old.cvr at its end is not read,
// and the 120-character name arrives uncut.
TEST(CtlSiftReader, ALongLineIsReadWhole) {
  const std::string name(120, 'n');
  SiftRead r = ReadSift("/* " + std::string(140, 'x') + " CVR old.cvr\nCVR " + name + "\nDBD d\n");
  EXPECT_EQ(r.names.name[kSiftCvr], name);
  EXPECT_EQ(r.names.name[kSiftDbd], "d");
  EXPECT_TRUE(r.warnings.empty());
}
