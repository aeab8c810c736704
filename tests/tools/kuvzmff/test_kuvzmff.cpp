// The kuvzmff program: a source the tag-file reader would read only in part or not at all, or
// whose replace pairs the mapper would read otherwise than written, is refused with its file,
// line and fault; a file that cannot be read or written is named with the reason, and an
// output name made first is never written through.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/localuser.h"
#include "tests/support/planted.h"
#include "tests/support/process.h"

using kuvztest::RunProgram;
using kuvztest::RunResult;
using kuvztest::TempDir;
using kuvztest::WriteFile;

namespace {

const std::string kHead = "/* a mapping */\nHAVE.RS = \"10\\000\"\n";

RunResult Mff(const std::string& source, const std::string& target) {
  return RunProgram({kuvztest::ProgramPath("kuvzmff"), source, target}, "", std::chrono::seconds(60));
}

}  // namespace

TEST(Kuvzmff, SourcesReadInPartAreRefused) {
  TempDir dir;
  const std::string src = dir / "m.mft", out = dir / "m.mff";
  struct Case {
    const char* name;
    std::string text;    // the source; empty: the shipped mapping named by `shipped`
    const char* shipped;
    std::string target;  // empty: out
    int status;
    std::string message;  // on the error stream, after "kuvzmff: "
  } cases[] = {
      {"good", kHead + "[RS.10]\n23 = 3\n", nullptr, "", 0, ""},
      {"shipped bib", "", "bib.mft", "", 0, ""},
      {"shipped default", "", "default.mft", "", 0, ""},
      {"line too long", kHead + "A = " + std::string(11997, 'a') + "\nB = b\n", nullptr, "", 1,
       src + ", line 3: a line of 12001 bytes, longer"},
      {"line too long, continued", kHead + "A = " + std::string(6000, 'a') + "\\\n" + std::string(6000, 'a') + "\n",
       nullptr, "", 1, src + ", line 3: a line of 12004 bytes, longer than the 12000 a line may hold\n"},
      {"longest line", kHead + "A = " + std::string(11996, 'a') + "\n", nullptr, "", 0, ""},
      {"comment open", kHead + "A = 1 /* to the end\nB = 2\n", nullptr, "", 1,
       src + ", line 3: a comment not closed on its line\n"},
      {"quote open", kHead + "[S]\nA = \"abc\"\nB = \"d\\\"\"\nC = \"e\\\"\n", nullptr, "", 1,
       src + ", line 6: a quoted value not closed\n"},
      {"replace pairs deleting a text", kHead + "[RS.10.1.1]\n1.10 = \"x\\000\\000 \\000_\\000\"\n", nullptr, "", 0, ""},
      {"replace pairs ended by an empty string", kHead + "[RS.10.1.1]\n1.10 = \"x\\000y\\000\\000\"\n", nullptr, "", 0, ""},
      {"a search text without its replacement", kHead + "[RS.10.1.1]\n2 = 500\n1.10 = \"a\\000b\\000\\r\\n\\000\"\n",
       nullptr, "", 1,
       src + ", line 5: RS.10.1.1.1.10: the replace pairs (item 10) end with the search text \"\\x0d\\x0a\" and no "
             "replacement; to delete a text, give it an empty one: \"\\x0d\\x0a\\000\\000\"\n"},
      {"an empty search text before pairs", kHead + "[RS.10.2.3]\n4.10 = \"a\\000b\\000\\000\\000c\\000d\\000\"\n",
       nullptr, "", 1,
       src + ", line 4: RS.10.2.3.4.10: an empty search text ends the replace pairs (item 10): the pairs after it are never "
             "applied\n"},
      {"section not closed", kHead + "[RS.10.1.5\n2 = 100\n", nullptr, "", 1,
       src + ", line 3: a section name without \"]\"\n"},
      {"item without =", kHead + "[RS.10.1.5]\n2 245\n3 = 1\n", nullptr, "", 1,
       src + ", line 4: an item without \"=\": 2 245\n"},
      {"item without a tag", kHead + "= 245\n", nullptr, "", 1, src + ", line 3: an item without a tag\n"},
      {"tag too long", kHead + std::string(80, 'T') + " = 1\n", nullptr, "", 1,
       src + ", line 3: a tag of 80 characters, longer than the 79 a tag may have\n"},
      {"text after the quote", kHead + "A = \"x\" junk\nB = \"y\\\"z\"\n", nullptr, "", 1,
       src + ", line 3: text after the quoted value: junk\n"},
      {"text after a section", kHead + "[RS.10.1.5] 2 = 100\n[RS.10.1.6] /* note */\n", nullptr, "", 1,
       src + ", line 3: text after the section name: 2 = 100\n"},
      {"NUL in a tag", kHead + std::string("A\0B = \"x\"\n[S\0T]\n", 16), nullptr, "", 1,
       src + ", line 3: a NUL byte at column 2, outside a value\nkuvzmff: " + src + ", line 4: a NUL byte at column 3, outside a value\n"},
      {"NUL after a value", kHead + std::string("A = \"x\" \0y\nB\0\n", 14), nullptr, "", 1,
       src + ", line 3: text after the quoted value: \\x00y\nkuvzmff: " + src + ", line 4: a NUL byte at column 2, outside a value\n"},
      {"CR LF lines", "HAVE.RS = \"10\\000\"\r\n[RS.10]\r\n23 = 3\r\n2 245\r\n", nullptr, "", 1,
       src + ", line 4: an item without \"=\": 2 245\n"},
      {"cannot write", kHead, nullptr, (dir / "nodir/m.mff"), 1,
       "cannot write " + (dir / "nodir/m.mff") + ": No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(out);
    std::string source = src;
    if (c.shipped)
      source = kuvztest::SourceDir() + "/lib/recmap/mff/" + c.shipped;
    else
      WriteFile(src, c.text);
    RunResult r = Mff(source, c.target.empty() ? out : c.target);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(std::filesystem::exists(out));
    } else {
      EXPECT_NE(r.err.find("kuvzmff: " + c.message), std::string::npos) << r.err;
      EXPECT_FALSE(std::filesystem::exists(out));
    }
  }
  RunResult r = Mff(dir / "none.mft", out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kuvzmff: cannot read " + (dir / "none.mft") + ": No such file or directory\n");
}

// The output at a name made first (another user's link to a file of root's in a shared
// sticky folder, their file, a second name of ours) is refused, naming it; nothing is written.
TEST(Kuvzmff, OutputAtANameMadeFirstIsRefused) {
  kuvztest::LocalUser other("kuvzmfo");
  kuvztest::PlantedNames names(other);
  const std::string source = kuvztest::SourceDir() + "/lib/recmap/mff/default.mft";
  for (const auto& p : names.plants()) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(names.Plant(p));
    RunResult r = Mff(source, names.target());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("kuvzmff: cannot write " + names.target() + ": ", 0), 0u) << r.err;
    EXPECT_TRUE(names.Untouched());
  }
  if (!other.made()) GTEST_SKIP() << "the links and files of another user were not tried: " << other.why();
}

// The compiled mapping never replaces its source: the same name, or a link of ours to it.
TEST(Kuvzmff, TheSourceIsNeverTheOutput) {
  TempDir dir;
  const std::string source = dir / "map.mft", link = dir / "link.mff";
  WriteFile(source, kHead);
  std::filesystem::create_symlink(source, link);
  for (const std::string& target : {source, link, dir.path() + "/./map.mft"}) {
    SCOPED_TRACE(target);
    const RunResult r = Mff(source, target);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is the source " + source + " itself"), std::string::npos) << r.err;
    EXPECT_EQ(kuvztest::ReadFile(source), kHead);
  }
  EXPECT_EQ(Mff(source, dir / "map.mff").status, 0);
}
