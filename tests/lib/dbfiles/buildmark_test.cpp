// Build marks: which files belong to one build, and what a reader is told when they do not.
#include "lib/dbfiles/buildmark.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/process.h"

using namespace dbfiles;

namespace {

void Mark(const std::string& file, const std::string& build) {
  std::string text, error;
  ASSERT_TRUE(BuildMarkText(file, build, "kuvzsift", &text, &error)) << error;
  kuvztest::WriteFile(BuildMarkOf(file), text);
}

}  // namespace

TEST(BuildMarks, FilesOfOneBuildOrOfNoneBelongTogether) {
  const std::string a = NewBuildId(), b = NewBuildId();
  ASSERT_NE(a, b);
  const struct {
    const char* what;
    std::function<void(const std::string& x, const std::string& y)> make;
    std::string differ;  // a part of the text, empty when they belong together
    std::string build;
  } cases[] = {
      {"no marks", [](auto&, auto&) {}, "", ""},
      {"one build", [&](auto& x, auto& y) { Mark(x, a), Mark(y, a); }, "", a},
      {"two builds", [&](auto& x, auto& y) { Mark(x, a), Mark(y, b); }, "x is of build " + a + " (written by kuvzsift); ", ""},
      {"one unmarked", [&](auto& x, auto&) { Mark(x, a); }, "y carries no build mark", ""},
      {"replaced since", [&](auto& x, auto& y) { Mark(x, a), Mark(y, b), kuvztest::WriteFile(y, "other text"); }, "", a},
      {"all replaced", [&](auto& x, auto& y) { Mark(x, a), Mark(y, b), kuvztest::WriteFile(x, "1"), kuvztest::WriteFile(y, "2"); },
       "", ""},
      {"not a mark", [&](auto& x, auto& y) { Mark(x, a), kuvztest::WriteFile(BuildMarkOf(y), "kuvzbuild 1 zz\n"); },
       "y.kuvzbuild: not a build mark", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kuvztest::TempDir dir;
    const std::string x = dir / "x", y = dir / "y";
    kuvztest::WriteFile(x, "x text");
    kuvztest::WriteFile(y, "y text");
    c.make(x, y);
    std::string build = "left";
    const std::string differ = DifferentBuilds({x, y}, &build);
    if (c.differ.empty()) {
      EXPECT_EQ(differ, "");
      EXPECT_EQ(build, c.build);
    } else {
      EXPECT_NE(differ.find(c.differ), std::string::npos) << differ;
    }
  }
}

// The mark of a record text names the feature file it was built with; a mark without one (as
// the tools wrote before) reads as before. A feature file turned round by the dictionary
// builder is another one, whose id is known before it is written.
TEST(BuildMarks, TheFeatureFileOfTheRecordTextIsNamed) {
  kuvztest::TempDir dir;
  const std::string txt = dir / "t.txt";
  kuvztest::WriteFile(txt, "text");
  std::string ftr(60, '\0'), turned = ftr, other = ftr;
  ftr[42] = '\xff';
  turned[42] = '\xfd';
  other[42] = '\xff';
  other[50] = 'x';
  EXPECT_NE(FeatureFileId(ftr), FeatureFileId(turned));
  EXPECT_NE(FeatureFileId(ftr), FeatureFileId(other));
  kuvztest::WriteFile(dir / "t.ftr", ftr);
  EXPECT_EQ(FeatureFileIdOf(dir / "t.ftr"), FeatureFileId(ftr));
  EXPECT_EQ(FeatureFileIdOf(dir / "t.ftr", true), FeatureFileId(turned));
  const std::string build = NewBuildId();
  std::string text, error;
  ASSERT_TRUE(BuildMarkText(txt, build, "kuvzsift", &text, &error, FeatureFileId(ftr))) << error;
  kuvztest::WriteFile(BuildMarkOf(txt), text);
  BuildMark m = ReadBuildMark(txt);
  EXPECT_EQ(m.state, BuildMark::kGood) << m.why;
  EXPECT_EQ(m.ftr, FeatureFileId(ftr));
  Mark(txt, build);
  m = ReadBuildMark(txt);
  EXPECT_EQ(m.state, BuildMark::kGood);
  EXPECT_EQ(m.ftr, "");
  kuvztest::WriteFile(BuildMarkOf(txt), text.substr(0, text.size() - 1) + " more\n");
  EXPECT_EQ(ReadBuildMark(txt).state, BuildMark::kBad);
}
