#include "tools/common/ctlfile.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

#include <cstdio>
#include <string>
#include <vector>

using namespace toolfiles;

namespace {

// A control file in a private temporary directory.
class CtlFile {
 public:
  explicit CtlFile(const std::string &text) : path_(dir_ / "t.ctl") { kuvztest::WriteFile(path_, text); }
  const std::string &path() const { return path_; }

 private:
  kuvztest::TempDir dir_;
  std::string path_;
};

struct SiftRead {
  CtlNames names;
  std::vector<std::string> warnings;
};

SiftRead ReadSift(const std::string &text) {
  SiftRead r;
  std::FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "rb");
  if (text.empty()) f = std::fopen("/dev/null", "rb");
  EXPECT_NE(f, nullptr);
  r.names = Ctl_ReadFileNames(f, kSiftTags, [&r](const char *w) { r.warnings.emplace_back(w); });
  std::fclose(f);
  return r;
}

}  // namespace

TEST(CtlSiftReader, EmptyFileGivesTheDefaultNames) {
  SiftRead r = ReadSift("");
  ASSERT_EQ(r.names.name.size(), 14u);
  const char *defaults[] = {"cvr", "dbd", "ftr", "txt", "txi", "ofw", "olt",
                            "slx", "sld", "ftw", "ftf", "cgi", "hot", "lab"};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(r.names.name[i], defaults[i]);
  EXPECT_TRUE(r.warnings.empty());
}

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
      {"\n\n\nLAB  l.lab   trailing words\n", kSiftLab, "l.lab", {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    SiftRead r = ReadSift(c.text);
    EXPECT_EQ(r.names.name[c.slot], c.name);
    EXPECT_EQ(r.warnings, c.warnings);
  }
}

TEST(CtlSiftReader, LongLineKeepsItsFirst87Characters) {
  // 100 characters: the name is cut where the 87th character ends.
  std::string line = "CVR " + std::string(96, 'n');
  SiftRead r = ReadSift(line + "\nDBD d\n");
  EXPECT_EQ(r.names.name[kSiftCvr], std::string(83, 'n'));
  EXPECT_EQ(r.names.name[kSiftDbd], "d");
  EXPECT_EQ(r.warnings,
            std::vector<std::string>{"Control file line is too long; extra characters ignored"});
}

TEST(CtlYubReader, RulesOfTheDictionaryBuilder) {
  CtlFile f(
      "  OFW x.ofw /* words\n"
      "/* SFW hidden\n"
      "sfw s.sfw\r\n"
      "FTRX extra\n"
      "TXT\n"
      "CDF cdf.x\n"
      "CDF second\n");
  CtlTagValue v;
  EXPECT_EQ(CtlReadTag("OFW", f.path(), v), CtlTagResult::kFound);
  EXPECT_EQ(v.value, "X.OFW ");
  EXPECT_EQ(v.asWritten, "x.ofw ");
  EXPECT_EQ(CtlReadTag("SFW", f.path(), v), CtlTagResult::kFound);
  EXPECT_EQ(v.value, "S.SFW");  // the CR of a CR LF line is not part of the value
  EXPECT_EQ(CtlReadTag("FTR", f.path(), v), CtlTagResult::kFound);
  EXPECT_EQ(v.value, "EXTRA");  // only three characters are compared
  EXPECT_EQ(CtlReadTag("TXT", f.path(), v), CtlTagResult::kFound);
  EXPECT_EQ(v.value, "");
  EXPECT_EQ(CtlReadTag("CDF", f.path(), v), CtlTagResult::kFound);
  EXPECT_EQ(v.value, "CDF.X");
  EXPECT_EQ(CtlReadTag("INV", f.path(), v), CtlTagResult::kNotFound);
  EXPECT_EQ(CtlReadTag("INV", "/nonexistent/ctl", v), CtlTagResult::kCannotOpen);
}

TEST(CtlYubReader, ValueIsCutAt128Characters) {
  CtlFile f("SFW " + std::string(130, 'a') + "\n");
  CtlTagValue v;
  ASSERT_EQ(CtlReadTag("SFW", f.path(), v), CtlTagResult::kFound);
  EXPECT_EQ(v.value, std::string(128, 'A'));
}

TEST(CtlWordsortReader, FindsBothTagsOrFails) {
  CtlFile f(
      "  OFW indented.ofw\n"
      "/* SFW comment\n"
      "ofw x.ofw /* words\r\n"
      "OFW again.ofw\n"
      "SFW\tsorted.sfw\n");
  std::string in, out;
  EXPECT_EQ(ReadWordsortCtl(f.path(), "OFW", "SFW", in, out), WordsortCtlResult::kFound);
  EXPECT_EQ(in, "x.ofw");
  EXPECT_EQ(out, "sorted.sfw");
  EXPECT_EQ(ReadWordsortCtl(f.path(), "OLT", "SLT", in, out), WordsortCtlResult::kTagMissing);
  // Two lines of the input tag do not stand in for the missing output tag.
  EXPECT_EQ(ReadWordsortCtl(f.path(), "OFW", "SLT", in, out), WordsortCtlResult::kTagMissing);
  EXPECT_EQ(ReadWordsortCtl("/nonexistent/ctl", "OFW", "SFW", in, out),
            WordsortCtlResult::kCannotOpen);
}

// Statements whose file name the three readers would read differently are told, naming the
// line; those all three read alike are not.
TEST(CtlAmbiguousNames, StatementsTheReadersWouldReadDifferently) {
  const std::string tags[] = {"SFW", "OFW"};
  const struct {
    std::string text;
    std::vector<std::string> faults;  // each after "<path> line N: "
  } cases[] = {
      {"SFW my words.sfw\n", {"1: SFW my is followed by \"words.sfw\""}},
      {"DBD d.dbd\r\nsfw my\twords.sfw \r\n", {"2: SFW my is followed by \"words.sfw \""}},
      {"SFW a.sfw\rOFW b.ofw\n", {"1: SFW a.sfw is followed by \"\\rOFW b.ofw\""}},
      {"OFW x.ofw/* words\n", {"1: the file name x.ofw/* of OFW holds \"/*\""}},
      {"OFW " + std::string(90, 'o') + "\n", {"1: the file name of OFW runs past the 87th character"}},
      // Only the analyser cuts lines, and it takes no SFW: a long name of it reads alike.
      {"SFW " + std::string(90, 's') + "\n", {}},
      {"SFWX a.sfw\n", {"1: SFWX is no tag, but the dictionary builder and the sort utility read the line as SFW"}},
      {"SFW a b\nOFW c d\n", {"1: SFW a is followed by \"b\"", "2: OFW c is followed by \"d\""}},
      // Read alike: a comment or blanks after the name, other tags, comments. An indented
      // line is the readers' own rule, which the guide tells: the analyser and the sort
      // utility pass over it, the dictionary builder reads it.
      {"SFW x.sfw   /* sorted words\n", {}},
      {"SFW x.sfw \t\r\nOFW y.ofw", {}},
      {"TXT my words.txt\n/* SFW my words.sfw\n  SFW indented words\n", {}},
      {"SFW\n", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    CtlFile f(c.text);
    const std::vector<std::string> got = CtlAmbiguousNames(f.path(), tags);
    ASSERT_EQ(got.size(), c.faults.size());
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].rfind(f.path() + " line " + c.faults[i], 0), 0u) << got[i];
  }
  EXPECT_TRUE(CtlAmbiguousNames("/nonexistent/ctl", tags).empty());
}
