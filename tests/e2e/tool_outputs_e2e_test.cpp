// The build tools never destroy their input nor leave a half-built database that looks
// finished: an output named like an input (a typo in the control file) is refused before
// anything is written, and a run killed at any point leaves the previous outputs as they were;
// the next run then builds what a clean build would.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

Files Snapshot(const std::string& dir) {
  Files files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().filename().string()] = ReadFile(e.path().string());
  return files;
}

RunResult Tool(const std::string& dir, const std::string& tool, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> argv{ProgramPath(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions o;
  o.cwd = dir;
  o.env = env;
  return RunProgram(argv, "", 120s, o);
}

std::string Sample(int copies) {
  std::string cvr;
  for (int i = 0; i < copies; ++i) cvr += ReadFile(FixturePath("bib/books.cvr"));
  return cvr + ReadFile(FixturePath("bib/demo-books.cvr"));
}

// BuildToolDatabase's control file, line by line: DBD, CVR, FTR, TXT, TXI, OFW, OLT, SFW, SLT,
// FTD, LTD, INV (lines 1 to 12).
int LineOf(const std::string& tag) {
  const char* tags[] = {"DBD", "CVR", "FTR", "TXT", "TXI", "OFW", "OLT", "SFW", "SLT", "FTD", "LTD", "INV"};
  for (int i = 0; i < 12; ++i)
    if (tag == tags[i]) return i + 1;
  return 0;
}

void SetTag(const std::string& dir, const std::string& tag, const std::string& name) {
  std::string ctl = ReadFile(dir + "/DB.ctl");
  const size_t at = ctl.find(tag + " ");
  ASSERT_NE(at, std::string::npos);
  ctl.replace(at, ctl.find('\r', at) - at, tag + " " + name);
  WriteFile(dir + "/DB.ctl", ctl);
}

class ToolsBuilt : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    built_ = new TempDir;
    ASSERT_EQ(BuildToolDatabase(built_->path(), "DB", ReadFile(FixturePath("bib/books.dbd")), Sample(1), nullptr), "");
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  // A copy of the built database in `dir`.
  static void CopyBuilt(const TempDir& dir) {
    for (const auto& e : fs::directory_iterator(built_->path()))
      fs::copy_file(e.path(), dir / e.path().filename().string());
  }
  static TempDir* built_;
};
TempDir* ToolsBuilt::built_ = nullptr;

// Each tool with each output aliased to each input it reads (and to another output): by the
// same name, by another path to the same file, by a hard link.
TEST_F(ToolsBuilt, AnOutputThatIsAnInputIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
    int status;
    const char* output;
    const char* other;
    bool otherIsOutput;
  };
  const std::vector<std::string> sift{"DB.ctl", "C"}, travo{"OFW", "SFW", "/WS:DB.ctl"}, yub{"DB"};
  std::vector<Case> cases;
  for (const char* out : {"FTR", "TXT", "TXI", "OFW", "OLT"})
    for (const char* in : {"CVR", "DBD"}) cases.push_back({"kuvzsift", sift, 1, out, in, false});
  cases.push_back({"kuvzsift", sift, 1, "OLT", "OFW", true});
  cases.push_back({"kuvztravo", travo, 1, "SFW", "OFW", false});
  cases.push_back({"kuvztravo", {"OLT", "SLT", "/WS:DB.ctl", "/NOMERGE"}, 1, "SLT", "OLT", false});
  for (const char* out : {"FTD", "LTD", "INV"})
    for (const char* in : {"SFW", "SLT", "TXT", "FTR"}) cases.push_back({"kuvzyub", yub, 255, out, in, false});
  cases.push_back({"kuvzyub", yub, 255, "LTD", "FTD", true});

  for (const Case& c : cases) {
    for (const char* way : {"name", "path", "link"}) {
      SCOPED_TRACE(std::string(c.tool) + " " + c.output + " = " + c.other + " by " + way);
      TempDir dir;
      CopyBuilt(dir);
      std::string ext = c.other;
      for (char& ch : ext) ch = static_cast<char>(tolower(ch));
      std::string alias = "DB." + ext;
      if (std::string(way) == "path") alias = dir / ("DB." + ext);
      if (std::string(way) == "link") {
        alias = "alias." + ext;
        ASSERT_EQ(::link((dir / ("DB." + ext)).c_str(), (dir / alias).c_str()), 0);
      }
      SetTag(dir.path(), c.output, alias);
      const Files before = Snapshot(dir.path());
      const RunResult r = Tool(dir.path(), c.tool, c.args);
      const std::string said = r.out + r.err;
      EXPECT_EQ(r.status, c.status) << said;
      const std::string both = std::string("The output ") + c.output + " " + alias;
      EXPECT_NE(said.find(both), std::string::npos) << said;
      EXPECT_NE(said.find(std::string(" and the ") + (c.otherIsOutput ? "output " : "input ") + c.other + " DB." + ext),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("(line " + std::to_string(LineOf(c.output)) + " of "), std::string::npos) << said;
      EXPECT_NE(said.find("(line " + std::to_string(LineOf(c.other)) + " of "), std::string::npos) << said;
      EXPECT_NE(said.find("are the same file; nothing was written"), std::string::npos) << said;
      EXPECT_TRUE(Snapshot(dir.path()) == before) << "the directory changed";
    }
  }
}

// Each tool killed (SIGKILL, by the tools' write hook) at several points of a run over a new
// record text: the previous outputs stay byte for byte; the run after that builds the same
// files as a clean build, and no temporary file is left.
TEST_F(ToolsBuilt, AKilledRunLeavesThePreviousOutputsAndTheNextRunFinishes) {
  const std::string v2 = Sample(2);
  TempDir clean;
  ASSERT_EQ(BuildToolDatabase(clean.path(), "DB", ReadFile(FixturePath("bib/books.dbd")), v2, nullptr), "");
  TempDir work, tmp;
  CopyBuilt(work);
  WriteFile(work / "DB.cvr", v2);
  const std::map<std::string, std::string> tmpdir{{"TMPDIR", tmp.path()}};
  struct Stage {
    const char* tool;
    std::vector<std::string> args;
    std::vector<int> kills;
    std::vector<std::string> outputs;
  } stages[] = {
      {"kuvzsift", {"DB.ctl", "C"}, {1, 10, 40}, {"DB.ftr", "DB.txt", "DB.txi", "DB.ofw", "DB.olt"}},
      {"kuvztravo", {"OFW", "SFW", "/WS:DB.ctl", "/MEM:1"}, {1, 3, 5}, {"DB.sfw"}},
      {"kuvztravo", {"OLT", "SLT", "/WS:DB.ctl", "/NOMERGE", "/MEM:1"}, {1, 2}, {"DB.slt"}},
      {"kuvzyub", {"DB"}, {1, 6, 10}, {"DB.ftd", "DB.ltd", "DB.inv", "DB.ftr", "DB.txi"}},
  };
  for (const Stage& s : stages) {
    for (int n : s.kills) {
      SCOPED_TRACE(std::string(s.tool) + " killed at write " + std::to_string(n));
      const Files before = Snapshot(work.path());
      std::map<std::string, std::string> env = tmpdir;
      env["KUVZ_TOOLS_KILL_AFTER_WRITES"] = std::to_string(n);
      const RunResult r = Tool(work.path(), s.tool, s.args, env);
      ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
      Files after = Snapshot(work.path());
      // (Temporaries of an earlier kill may go: each run removes those of dead runs.)
      for (const auto& [name, bytes] : before)
        if (name.find(".kuvztmp.") == std::string::npos) {
          EXPECT_TRUE(after.count(name) && after[name] == bytes) << name;
        }
    }
    SCOPED_TRACE(std::string(s.tool) + " run again");
    const RunResult r = Tool(work.path(), s.tool, s.args, tmpdir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& name : s.outputs) EXPECT_TRUE(ReadFile(work / name) == ReadFile(clean / name)) << name;
    for (const auto& [name, bytes] : Snapshot(work.path())) EXPECT_EQ(name.find(".kuvztmp."), std::string::npos) << name;
  }
  EXPECT_TRUE(Snapshot(work.path()) == Snapshot(clean.path()));
}

// A run ended by a signal that can be caught (TERM, INT, HUP) removes its temporaries itself.
TEST_F(ToolsBuilt, ASignalledRunRemovesItsTemporaries) {
  TempDir dir, tmp;
  CopyBuilt(dir);
  WriteFile(dir / "DB.cvr", Sample(2));
  const Files before = Snapshot(dir.path());
  const struct {
    const char* tool;
    std::vector<std::string> args;
    int writes;
  } runs[] = {{"kuvzsift", {"DB.ctl", "C"}, 5}, {"kuvztravo", {"OFW", "SFW", "/WS:DB.ctl"}, 2}, {"kuvzyub", {"DB"}, 4}};
  for (const auto& run : runs) {
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      SCOPED_TRACE(std::string(run.tool) + " signal " + std::to_string(sig));
      const RunResult r = Tool(dir.path(), run.tool, run.args,
                               {{"TMPDIR", tmp.path()},
                                {"KUVZ_TOOLS_KILL_AFTER_WRITES", std::to_string(run.writes)},
                                {"KUVZ_TOOLS_KILL_SIGNAL", std::to_string(sig)}});
      EXPECT_EQ(r.status, 128 + sig) << r.out << r.err;
      EXPECT_TRUE(Snapshot(dir.path()) == before);
      EXPECT_TRUE(fs::is_empty(tmp.path()));
    }
  }
}

// A fatal message says what went wrong, also for a record text of one 100 MB line; nothing of
// the previous database is touched.
TEST_F(ToolsBuilt, AHugeLineStopsTheAnalyserWithAMessageThatSaysWhy) {
  TempDir dir;
  CopyBuilt(dir);
  Files before = Snapshot(dir.path());
  before.erase("DB.cvr");
  WriteFile(dir / "DB.cvr", "$$$DC\n$$$TI\n" + std::string(100 << 20, 'x') + "\n");
  const RunResult r = Tool(dir.path(), "kuvzsift", {"DB.ctl", "C"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Text File buffer overflow: a word, or the text between two words, is longer than 9032 bytes; "
                       "break it with blanks or line ends\n  (line 3 of DB.cvr, record 1 (document 1))"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(fs::file_size(dir / "DB.cvr"), (100u << 20) + 13);
  fs::remove(dir / "DB.cvr");
  EXPECT_TRUE(Snapshot(dir.path()) == before);
}

// kuvztravo's unknown options end the run with the usage text before any file is touched.
TEST_F(ToolsBuilt, UnknownTravoOptionsTouchNothing) {
  TempDir dir;
  CopyBuilt(dir);
  const Files before = Snapshot(dir.path());
  for (const char* option : {"/KEEP", "/BOGUS", "/k:", "/NOSORTX", "-nomerg", "/MEM"}) {
    SCOPED_TRACE(option);
    const RunResult r = Tool(dir.path(), "kuvztravo", {"DB.ofw", "DB.sfw", option});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(std::string("Unknown option ") + option + "\nSyntax:  TRAVO386"), std::string::npos) << r.out;
    EXPECT_TRUE(Snapshot(dir.path()) == before);
  }
}

}  // namespace
}  // namespace kuvztest
