// Build marks: which files belong to one build, and what a reader is told when they do not.
#include "lib/dbfiles/buildmark.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "tests/support/process.h"

using namespace dbfiles;

namespace {

void Mark(const std::string& file, const std::string& build) {
  std::string text, error;
  ASSERT_TRUE(BuildMarkText(file, build, "kuvzsift", &text, &error)) << error;
  kuvztest::WriteFile(BuildMarkOf(file), text);
}

// Moves `file` and its mark into a folder beside it and links both back; the mark's link is
// given to `owner`, the folder they are moved to to `keeper`.
void MoveAndLink(const std::string& file, uid_t owner, uid_t keeper = 0) {
  const std::string away = file + ".away";
  ASSERT_EQ(mkdir(away.c_str(), 0700), 0);
  for (const std::string& name : {file, BuildMarkOf(file)}) {
    const std::string to = away + "/" + name.substr(name.rfind('/') + 1);
    ASSERT_EQ(rename(name.c_str(), to.c_str()), 0);
    ASSERT_EQ(symlink(to.c_str(), name.c_str()), 0);
  }
  if (owner != 0) {
    ASSERT_EQ(lchown(BuildMarkOf(file).c_str(), owner, 0), 0);
  }
  if (keeper != 0) {
    ASSERT_EQ(lchown(away.c_str(), keeper, 0), 0);
  }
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
      // A file and its mark moved to another disk and linked back by the site: one build.
      {"moved and linked back", [&](auto& x, auto& y) { Mark(x, a), Mark(y, a), MoveAndLink(y, 0); }, "", a},
      {"linked back by another user", [&](auto& x, auto& y) { Mark(x, a), Mark(y, a), MoveAndLink(y, 4242); },
       "y.kuvzbuild: it is a symbolic link made by uid 4242", ""},
      {"linked back into another user's folder", [&](auto& x, auto& y) { Mark(x, a), Mark(y, a), MoveAndLink(y, 0, 4242); },
       "belongs to uid 4242", ""},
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
