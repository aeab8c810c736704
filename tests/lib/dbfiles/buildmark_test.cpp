// Build marks: which files belong to one build, and what a reader is told when they do not.
#include "lib/dbfiles/buildmark.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "tests/support/process.h"

using namespace dbfiles;

namespace {

void Mark(const std::string& file, const std::string& build) {
  std::string text, error;
  ASSERT_TRUE(BuildMarkText(file, build, "kuvzsift", &text, &error)) << error;
  kuvztest::WriteFile(BuildMarkOf(file), text);
}

// Moves `file` (unless not `withFile`) and its mark into a folder beside it and links them
// back; the mark's link is given to `owner`, the file's to `fileOwner`, the folder they are
// moved to to `keeper`.
void MoveAndLink(const std::string& file, uid_t owner, uid_t keeper = 0, bool withFile = true, uid_t fileOwner = 0) {
  const std::string away = file + ".away";
  ASSERT_EQ(mkdir(away.c_str(), 0700), 0);
  for (const std::string& name : {file, BuildMarkOf(file)}) {
    if (!withFile && name == file) continue;
    const std::string to = away + "/" + name.substr(name.rfind('/') + 1);
    ASSERT_EQ(rename(name.c_str(), to.c_str()), 0);
    ASSERT_EQ(symlink(to.c_str(), name.c_str()), 0);
  }
  if (owner != 0) {
    ASSERT_EQ(lchown(BuildMarkOf(file).c_str(), owner, 0), 0);
  }
  if (fileOwner != 0) {
    ASSERT_EQ(lchown(file.c_str(), fileOwner, 0), 0);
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
      // Read by the rule of the file it marks: linked back as its file is, into the folder of
      // another member of a team or one its group may write (built under umask 002).
      {"linked back into another user's folder", [&](auto& x, auto& y) { Mark(x, a), Mark(y, a), MoveAndLink(y, 0, 4242); },
       "", a},
      {"linked back by another member of a team, file and mark alike",
       [&](auto& x, auto& y) { Mark(x, a), Mark(y, a), MoveAndLink(y, 4242, 4242, true, 4242); }, "", a},
      {"linked back into a folder its group writes",
       [&](auto& x, auto& y) { Mark(x, a), Mark(y, a), MoveAndLink(y, 0), chmod((y + ".away").c_str(), 0770); }, "", a},
      // A mark linked elsewhere than its file is held to the path rule.
      {"linked alone into another user's folder",
       [&](auto& x, auto& y) { Mark(x, a), Mark(y, a), MoveAndLink(y, 0, 4242, false); }, "belongs to uid 4242", ""},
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

// The one decision of which files of a database are of its build, for the dictionary
// builder and for the server: a table of databases as the tools and a site leave them.
TEST(BuildMarks, TheBuildOfADatabaseIsJudgedAlikeForTheBuilderAndTheServer) {
  std::string down(60, '\0');
  down[42] = '\xff';
  std::string turned = down;
  turned[42] = '\xfd';
  const std::string b = NewBuildId(), x = NewBuildId();
  struct Db {
    kuvztest::TempDir dir;
    BuildFiles f;
    void Put(std::string BuildFiles::*file, const std::string& bytes, const std::string& build,
             const std::string& ftr = "", const char* tool = "kuvzsift") {
      std::string text, error;
      kuvztest::WriteFile(f.*file, bytes);
      if (build.empty()) return;
      ASSERT_TRUE(BuildMarkText(f.*file, build, tool, &text, &error, ftr)) << error;
      kuvztest::WriteFile(BuildMarkOf(f.*file), text);
    }
  };
  const std::string U = FeatureFileId(down), T = FeatureFileId(turned);
  // A database numbered downward whose dictionary builder turned it round: the text's mark
  // names the feature file as the analyser wrote it, the index's as it was left.
  const auto built = [&](Db& d) {
    d.Put(&BuildFiles::txt, "text", b, U);
    d.Put(&BuildFiles::txi, "index", b, T, "kuvzyub");
    d.Put(&BuildFiles::ftr, turned, b, T, "kuvzyub");
    d.Put(&BuildFiles::ofw, "o", b);
    d.Put(&BuildFiles::olt, "o", b);
    d.Put(&BuildFiles::sfw, "s", b, "", "kuvztravo");
    d.Put(&BuildFiles::slt, "s", b, "", "kuvztravo");
    for (auto dict : {&BuildFiles::ftd, &BuildFiles::ltd, &BuildFiles::inv}) d.Put(dict, "d", b, T, "kuvzyub");
  };
  const struct {
    const char* what;
    std::function<void(Db&)> change;
    std::string build, serve;  // parts of the refusals; empty: none
    bool unturned = false;
    bool taken = false;
  } cases[] = {
      {"as built", [](Db&) {}, "", ""},
      {"F of the same definition", [&](Db& d) { d.Put(&BuildFiles::ftr, down, x); }, "", "run kuvzyub on the database again", true},
      {"the text copied in without its times, then F of the same definition",
       [&](Db& d) {
         kuvztest::WriteFile(d.f.txt, "text");
         d.Put(&BuildFiles::ftr, down, x);
       },
       "", "run kuvzyub on the database again", true},
      {"F of another definition", [&](Db& d) { d.Put(&BuildFiles::ftr, down + "x", x); },
       "(kuvzsift F wrote it since): rebuild", "run kuvzsift CTL F again with the definition it was built with and then kuvzyub"},
      {"F on a build whose marks name no feature file",
       [&](Db& d) {
         d.Put(&BuildFiles::txt, "text", b);
         d.Put(&BuildFiles::txi, "index", b);
         d.Put(&BuildFiles::ftr, turned, x);
       },
       "put back the feature file of the build with its mark (cp -p)", "put back the feature file of the build with its mark"},
      {"feature file touched", [&](Db& d) { d.Put(&BuildFiles::ftr, turned, ""); }, "", ""},
      {"feature file of other bytes, mark stale", [&](Db& d) { d.Put(&BuildFiles::ftr, turned + "x", ""); },
       "its bytes are not those the mark of", "put back the feature file of the build"},
      {"kuvztravo skipped after kuvzsift C",
       [&](Db& d) {
         for (auto f : {&BuildFiles::sfw, &BuildFiles::slt}) d.Put(f, "s", x, "", "kuvztravo");
         for (auto dict : {&BuildFiles::ftd, &BuildFiles::ltd, &BuildFiles::inv}) d.Put(dict, "d", x, T, "kuvzyub");
       },
       "is of build " + x + " (written by kuvztravo); ", "finish the build of the record text: kuvztravo for OFW and OLT"},
      {"sorted words unmarked, of no sort of this build's words",
       [&](Db& d) { std::filesystem::remove(BuildMarkOf(d.f.sfw)); }, "sfw carries no build mark, and ", ""},
      {"sorted words joined for an append",
       [&](Db& d) {
         std::filesystem::remove(BuildMarkOf(d.f.sfw));
         d.Put(&BuildFiles::ofw, "joined", "");
       },
       "", "", false, true},
      {"the append's join skipped",
       [&](Db& d) {
         for (auto f : {&BuildFiles::ofw, &BuildFiles::olt}) d.Put(f, "o", x);
         for (auto f : {&BuildFiles::sfw, &BuildFiles::slt}) d.Put(f, "s", x, "", "kuvztravo");
         for (auto dict : {&BuildFiles::ftd, &BuildFiles::ltd, &BuildFiles::inv}) d.Put(dict, "d", x, T, "kuvzyub");
       },
       "were not joined with these; join the earlier sorted words", "finish the append: join the earlier sorted words"},
      {"index of another build", [&](Db& d) { d.Put(&BuildFiles::txi, "index", x, T); }, "are not of one build", "are not of one build"},
      {"inverted file of another size put in place, its mark left", [&](Db& d) { kuvztest::WriteFile(d.f.inv, "dd"); },
       "", "inv was put in place without its build mark"},
      {"index of another size put in place, its mark left", [&](Db& d) { kuvztest::WriteFile(d.f.txi, "other index"); },
       "txi was put in place without its build mark", ""},
      {"text and index put back with the marks of another build, not their times",
       [&](Db& d) {
         d.Put(&BuildFiles::txt, "text", x, U);
         d.Put(&BuildFiles::txi, "index", x, T, "kuvzyub");
         for (const std::string& f : {d.f.txt, d.f.txi})
           std::filesystem::last_write_time(f, std::filesystem::last_write_time(f) - std::chrono::hours(1));
       },
       "txi were put in place without their build marks", "txi were put in place without their build marks"},
      {"a mark that is none", [&](Db& d) { kuvztest::WriteFile(BuildMarkOf(d.f.inv), "x\n"); kuvztest::WriteFile(BuildMarkOf(d.f.slt), "x\n"); },
       "slt.kuvzbuild: not a build mark: put the mark of its file", "inv.kuvzbuild: not a build mark, so it is not served: put the mark of its file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Db d;
    for (auto [file, ext] : {std::pair{&BuildFiles::ftr, "ftr"}, {&BuildFiles::txt, "txt"}, {&BuildFiles::txi, "txi"},
                             {&BuildFiles::ofw, "ofw"}, {&BuildFiles::olt, "olt"}, {&BuildFiles::sfw, "sfw"},
                             {&BuildFiles::slt, "slt"}, {&BuildFiles::ftd, "ftd"}, {&BuildFiles::ltd, "ltd"},
                             {&BuildFiles::inv, "inv"}})
      d.f.*file = d.dir / (std::string("db.") + ext);
    built(d);
    c.change(d);
    for (const auto& [use, part] : {std::pair{BuildUse::kBuild, c.build}, {BuildUse::kServe, c.serve}}) {
      const BuildVerdict v = JudgeBuild(d.f, use);
      if (part.empty()) {
        EXPECT_EQ(v.refusal, "") << (use == BuildUse::kServe ? "served" : "built");
      } else {
        EXPECT_NE(v.refusal.find(part), std::string::npos) << v.refusal;
        // A mark that cannot be read is mended, not built again around.
        if (std::string(c.what) == "a mark that is none") {
          EXPECT_EQ(v.refusal.find("finish the build"), std::string::npos);
        }
      }
      if (use == BuildUse::kBuild) {
        EXPECT_EQ(v.ftrUnturned, c.unturned);
        EXPECT_EQ(v.wordsTaken, c.taken ? std::vector<std::string>{d.f.sfw} : std::vector<std::string>{});
        if (v.refusal.empty()) {
          EXPECT_EQ(v.ftr, T);
        }
      }
    }
  }
}
