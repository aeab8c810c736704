// The build tools never destroy their input nor leave a half-built database that looks
// finished: an output named like an input (a typo in the control file) is refused before
// anything is written, and a run killed at any point leaves the previous outputs as they were;
// the next run then builds what a clean build would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/localuser.h"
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

Files WithoutMarkTexts(Files files) {
  for (auto& [name, bytes] : files)
    if (fs::path(name).extension() == ".kuvzbuild") bytes.clear();
  return files;
}

RunResult Tool(const std::string& dir, const std::string& tool, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}, const LocalUser* as = nullptr) {
  // Another user runs this build's programs where that user can reach them.
  std::vector<std::string> argv{as ? ProgramRootFor(as->uid(), as->gid()) + "/bin/" + tool : ProgramPath(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions o;
  o.cwd = dir;
  o.env = env;
  return RunProgram(as ? as->As(argv) : argv, "", 120s, o);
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

// Each tool with each output aliased to each input it reads (and to another output, and to
// the control file): by the same name, by another path to the same file, by a hard link.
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
  // The control file itself is read by each tool.
  cases.push_back({"kuvzsift", sift, 1, "TXT", "CTL", false});
  cases.push_back({"kuvztravo", travo, 1, "SFW", "CTL", false});
  cases.push_back({"kuvzyub", yub, 255, "INV", "CTL", false});

  for (const Case& c : cases) {
    const bool control = std::string(c.other) == "CTL";
    for (const char* way : {"name", "path", "link"}) {
      if (control && std::string(way) == "link") continue;  // a control file of two names is not read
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
      EXPECT_NE(said.find(control ? std::string(" and the input control file ")
                                  : std::string(" and the ") + (c.otherIsOutput ? "output " : "input ") + c.other +
                                        " DB." + ext),
                std::string::npos)
          << said;
      EXPECT_NE(said.find("(line " + std::to_string(LineOf(c.output)) + " of "), std::string::npos) << said;
      if (!control) {
        EXPECT_NE(said.find("(line " + std::to_string(LineOf(c.other)) + " of "), std::string::npos) << said;
      }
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
  // The same files, byte for byte; build marks only name the same files (their ids and
  // times are those of each build).
  EXPECT_TRUE(WithoutMarkTexts(Snapshot(work.path())) == WithoutMarkTexts(Snapshot(clean.path())));
}

constexpr const char* kStrace = "/usr/bin/strace";

// Runs a tool under strace, which does `fault` to its `n`-th rename: "signal=N" sends it
// signal N as it enters the call, "error=EPERM" has the call fail so.
// strace counts each call on its own: `calls` names those whose n-th one is faulted.
RunResult ToolFaultedAtRename(const std::string& dir, const std::string& tool, const std::vector<std::string>& args,
                              int n, const std::string& fault, const std::string& calls = "rename,renameat,renameat2") {
  std::vector<std::string> argv{kStrace, "-qq", "-o", "/dev/null", "-e", "trace=" + calls,
                                "-e", "inject=" + calls + ":" + fault + ":when=" + std::to_string(n),
                                ProgramPath(tool)};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions o;
  o.cwd = dir;
  // The leak check at the end stops the process with ptrace, which a traced one cannot.
  const char* asan = std::getenv("ASAN_OPTIONS");
  o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":detect_leaks=0";
  return RunProgram(argv, "", 120s, o);
}

void Restore(const std::string& dir, const Files& files) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
  for (const auto& [name, bytes] : files) WriteFile(dir + "/" + name, bytes);
}

Files Only(const Files& all, const std::vector<std::string>& names) {
  Files out;
  for (const std::string& n : names)
    if (all.count(n)) out[n] = all.at(n);
  return out;
}

// The stages of a build after kuvzsift's record text changed, each with the outputs it puts in
// place and the next program to open them: the next tool, and kuvserver after kuvzyub.
struct Stage {
  const char* tool;
  std::vector<std::string> args;
  std::vector<std::string> outputs;
  const char* opener;  // null: kuvserver
  std::vector<std::string> openerArgs;
};
const std::vector<Stage>& Stages() {
  static const std::vector<Stage> stages = {
      {"kuvzsift", {"DB.ctl", "C"}, {"DB.ftr", "DB.txt", "DB.txi", "DB.ofw", "DB.olt"},
       "kuvztravo", {"OFW", "SFW", "/WS:DB.ctl"}},
      {"kuvztravo", {"OFW", "SFW", "/WS:DB.ctl"}, {"DB.sfw"}, "kuvztravo", {"OLT", "SLT", "/WS:DB.ctl"}},
      {"kuvztravo", {"OLT", "SLT", "/WS:DB.ctl"}, {"DB.slt"}, "kuvzyub", {"DB"}},
      {"kuvzyub", {"DB"}, {"DB.ftd", "DB.ltd", "DB.inv", "DB.ftr", "DB.txi"}, nullptr, {}},
  };
  return stages;
}

// Stage `stage` of a rebuild of a database over a new record text, its tool killed (and,
// apart, sent TERM) as it enters each of the renames that put its outputs in place: once the
// files are next opened, its outputs are byte for byte all as before or all as a whole run
// makes them, and kuvserver serves the database whose outputs are new. Both ends are reached:
// a kill before the unit's deciding record undoes it, one after completes it.
void KillAtEveryRename(const std::string& dbd, size_t stage) {
  ASSERT_EQ(RunProgram({kStrace, "-V"}).status, 0) << "strace is missing (scripts/deps installs it)";
  TempDir work;
  ASSERT_EQ(BuildToolDatabase(work.path(), "DB", dbd, Sample(1), nullptr), "");
  WriteFile(work / "DB.cvr", Sample(2));
  for (size_t i = 0; i < stage; ++i) {
    const RunResult r = Tool(work.path(), Stages()[i].tool, Stages()[i].args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const Stage& s = Stages()[stage];
  const Files old = Snapshot(work.path());
  const RunResult whole = Tool(work.path(), s.tool, s.args);
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const Files fresh = Only(Snapshot(work.path()), s.outputs), before = Only(old, s.outputs);
  ASSERT_FALSE(fresh == before);
  int outcomes[2] = {0, 0};
  for (int sig : {SIGKILL, SIGTERM}) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 40) << "no end of renames";
      SCOPED_TRACE(std::string(s.tool) + " signal " + std::to_string(sig) + " at rename " + std::to_string(n));
      Restore(work.path(), old);
      const RunResult r = ToolFaultedAtRename(work.path(), s.tool, s.args, n, "signal=" + std::to_string(sig));
      if (r.status == 0) break;  // past the last rename
      ASSERT_EQ(r.status, 128 + sig) << r.out << r.err;
      std::string served;
      if (s.opener) {
        const RunResult next = Tool(work.path(), s.opener, s.openerArgs);
        EXPECT_EQ(next.status, 0) << next.out << next.err;
      } else {
        KuvserverRun server;
        served = server.Start(work.path(), {{"DB", work.path() + "/DB.ctl", ""}});
      }
      const Files now = Only(Snapshot(work.path()), s.outputs);
      const bool isNew = now == fresh;
      EXPECT_TRUE(isNew || now == before) << "a mix of old and new outputs";
      ++outcomes[isNew];
      // (The old dictionaries need not fit the new text; the new database is served.)
      if (isNew) {
        EXPECT_EQ(served, "");
      }
    }
  }
  EXPECT_GT(outcomes[0], 0);
  EXPECT_GT(outcomes[1], 0);
  // A whole run leaves no commit record.
  for (const auto& [name, bytes] : Snapshot(work.path()))
    EXPECT_EQ(name.find(".kuvzcommit"), std::string::npos) << name;
}

std::string FifoN() {
  std::string dbd = ReadFile(FixturePath("bib/books.dbd"));
  dbd.replace(dbd.find("FIFO Y"), 6, "FIFO N");
  return dbd;
}

TEST_F(ToolsBuilt, SiftKilledAtAnyRenameLeavesItsOutputsAllOldOrAllNew) {
  KillAtEveryRename(ReadFile(FixturePath("bib/books.dbd")), 0);
}
TEST_F(ToolsBuilt, TravoKilledAtAnyRenameLeavesItsOutputOldOrNew) {
  KillAtEveryRename(ReadFile(FixturePath("bib/books.dbd")), 2);
}
TEST_F(ToolsBuilt, YubKilledAtAnyRenameLeavesItsOutputsAllOldOrAllNew) {
  KillAtEveryRename(ReadFile(FixturePath("bib/books.dbd")), 3);
}
// FIFO N: kuvzyub also finishes the feature file and the text index in place.
TEST_F(ToolsBuilt, YubKilledAtAnyRenameOfADownwardDatabaseLeavesAllOldOrAllNew) { KillAtEveryRename(FifoN(), 3); }

// kuvzsift and kuvzyub with one rename of their commit refused (EPERM, by strace), at each
// rename in turn: the tool fails naming the file and the reason, and the renames it made are
// taken back: every file as before, no commit record and no temporary left.
TEST_F(ToolsBuilt, ARenameRefusedPartWayIsTakenBack) {
  ASSERT_EQ(RunProgram({kStrace, "-V"}).status, 0) << "strace is missing (scripts/deps installs it)";
  for (const size_t stage : {size_t{0}, size_t{3}}) {
    TempDir work;
    ASSERT_EQ(BuildToolDatabase(work.path(), "DB", ReadFile(FixturePath("bib/books.dbd")), Sample(1), nullptr), "");
    WriteFile(work / "DB.cvr", Sample(2));
    for (size_t i = 0; i < stage; ++i) ASSERT_EQ(Tool(work.path(), Stages()[i].tool, Stages()[i].args).status, 0);
    const Stage& s = Stages()[stage];
    const Files old = Snapshot(work.path());
    int refused = 0;
    for (const char* call : {"rename", "renameat", "renameat2"}) {
      for (int n = 1;; ++n) {
        ASSERT_LT(n, 40) << "no end of renames";
        SCOPED_TRACE(std::string(s.tool) + " refused at " + call + " " + std::to_string(n));
        Restore(work.path(), old);
        const RunResult r = ToolFaultedAtRename(work.path(), s.tool, s.args, n, "error=EPERM", call);
        if (r.status == 0) break;  // past the last call
        ++refused;
        EXPECT_NE((r.out + r.err).find("Operation not permitted"), std::string::npos) << r.out << r.err;
        EXPECT_TRUE(Snapshot(work.path()) == old) << "the run left files changed or behind";
      }
    }
    EXPECT_GT(refused, static_cast<int>(s.outputs.size()));  // a record and an output each, at least
  }
}

// A database in a shared sticky folder, built by root; another user runs a tool on it that
// must replace some of root's files, which that user may not do there: kuvzyub after root's
// kuvzsift and kuvztravo on a FIFO N database (its dictionaries new, the feature file and the
// text index root's) and kuvzsift C with its first output missing. The tool finds it before
// any rename and fails naming the file and its owner; every file is as before, and nothing of
// its run is left.
TEST_F(ToolsBuilt, AnotherUsersRunThatCannotReplaceEveryOutputChangesNothing) {
  LocalUser other("kuvzto");
  if (!other.made()) GTEST_SKIP() << other.why();
  if (std::string why; ProgramRootFor(other.uid(), other.gid(), &why).empty()) GTEST_SKIP() << why;
  const struct {
    const char* tool;
    std::vector<std::string> args;
    std::string dbd;
    size_t stage;  // the stages of a build run by root first
    std::vector<std::string> missing;
    std::vector<std::string> trusted;  // what the run reads as the build's: root's, writable by root alone
  } runs[] = {{"kuvzyub", {"DB"}, FifoN(), 3, {"DB.ftd", "DB.ltd", "DB.inv"},
               {"DB.ctl", "DB.sfw", "DB.slt"}},
              {"kuvzsift", {"DB.ctl", "C"}, ReadFile(FixturePath("bib/books.dbd")), 0, {"DB.ftr"}, {"DB.ctl"}}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.tool);
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    ASSERT_EQ(BuildToolDatabase(dir.path(), "DB", run.dbd, Sample(1), nullptr), "");
    for (size_t i = 0; i < run.stage; ++i) ASSERT_EQ(Tool(dir.path(), Stages()[i].tool, Stages()[i].args).status, 0);
    // Writable by all, as a shared database's files are by its group: the other user may
    // rewrite them, but not replace them in that folder. The control file and the files the
    // run takes as the build's stay writable by root alone, as the run trusts only such.
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (std::find(run.trusted.begin(), run.trusted.end(), e.path().filename().string()) == run.trusted.end())
        fs::permissions(e.path(), fs::perms(0666));
    for (const std::string& name : run.missing) fs::remove(dir / name);
    const Files before = Snapshot(dir.path());
    const RunResult r = Tool(dir.path(), run.tool, run.args, {}, &other);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said;
    EXPECT_NE(said.find("is refused before anything is written: it belongs to root (uid 0), not to " + other.name()),
              std::string::npos)
        << said;
    EXPECT_TRUE(Snapshot(dir.path()) == before) << "the run left files changed or behind";
  }
}

// A symbolic link at an output's name is followed when the site made it (the running user's
// or root's own link), so that an output may live on another disk; another user's link is
// refused, in a folder others can write or not, naming the link and its owner, and the file
// it points to is untouched.
TEST_F(ToolsBuilt, AnOutputLinkIsFollowedOnlyWhenTheSiteMadeIt) {
  LocalUser other("kuvzln");
  if (!other.made()) GTEST_SKIP() << other.why();
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* output;
    bool theirs, shared, followed;
  } cases[] = {
      {"kuvzyub", {"DB"}, "DB.ltd", true, true, false},
      {"kuvzsift", {"DB.ctl", "C"}, "DB.txt", true, true, false},
      {"kuvzyub", {"DB"}, "DB.ltd", false, true, true},
      {"kuvzyub", {"DB"}, "DB.ltd", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.output + (c.theirs ? " their link" : " our link") +
                 (c.shared ? " in a shared folder" : " in our folder"));
    TempDir dir, safe;
    CopyBuilt(dir);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.shared ? 01777 : 0755), 0);
    const std::string victim = safe / "precious", link = dir / c.output;
    WriteFile(victim, "precious");
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    fs::remove(link);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    if (c.theirs) {
      ASSERT_TRUE(other.Own(link));
    }
    const RunResult r = Tool(dir.path(), c.tool, c.args);
    const std::string said = r.out + r.err;
    EXPECT_TRUE(fs::is_symlink(link));
    if (c.followed) {
      EXPECT_EQ(r.status, 0) << said;
      EXPECT_NE(ReadFile(victim), "precious");
    } else {
      EXPECT_NE(r.status, 0) << said;
      EXPECT_NE(said.find(std::string(c.output) + " is a symbolic link of " + other.name() + " (uid " +
                          std::to_string(other.uid()) + ") in " + dir.path() +
                          (c.shared ? ", a folder others can write" : ": it is not followed")),
                std::string::npos)
          << said;
      EXPECT_EQ(ReadFile(victim), "precious");
    }
  }
}

// A control file decides what a run reads and replaces, so it is read as configuration:
// another user's (naming a file of root's as an output) is refused before anything is read
// or written, naming it and its owner. So is another user's file where our control file
// names a file of the build that the run takes as it is.
TEST_F(ToolsBuilt, AControlFileOrABuildsFileAnotherUserCouldChangeIsRefused) {
  LocalUser other("kuvzcf");
  if (!other.made()) GTEST_SKIP() << other.why();
  const std::string them = other.Named();
  TempDir vault;
  const std::string victim = vault / "VICTIM";
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* output;  // pointed at the victim in their control file B.ctl, when the case runs on it
    const char* theirs;  // the file given to them
  } cases[] = {
      {"kuvzsift", {"B.ctl", "C"}, "TXT", "B.ctl"},
      {"kuvztravo", {"OFW", "SFW", "/WS:B.ctl"}, "SFW", "B.ctl"},
      {"kuvzyub", {"B"}, "FTD", "B.ctl"},
      {"kuvztravo", {"OFW", "SFW", "/WS:DB.ctl"}, nullptr, "DB.ofw"},
      {"kuvzyub", {"DB"}, nullptr, "DB.slt"},
      {"kuvzsift", {"DB.ctl", "A"}, nullptr, "DB.ftr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.theirs);
    TempDir dir;
    CopyBuilt(dir);
    WriteFile(victim, "root's own\n");
    if (c.output) {
      const std::string ctl = ReadFile(dir / "DB.ctl");
      SetTag(dir.path(), c.output, victim);
      fs::rename(dir / "DB.ctl", dir / "B.ctl");
      WriteFile(dir / "DB.ctl", ctl);
    }
    const std::string at = dir / c.theirs;
    ASSERT_TRUE(other.Own(at));
    const Files before = Snapshot(dir.path());
    const RunResult r = Tool(dir.path(), c.tool, c.args);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said;
    EXPECT_NE(said.find(at + " belongs to " + them), std::string::npos) << said;
    EXPECT_EQ(ReadFile(victim), "root's own\n");
    EXPECT_TRUE(Snapshot(dir.path()) == before) << "a file was changed or left behind";
  }
}

// A FIFO at a file of the build that kuvzyub reads (the feature file, the text index, the
// record text) never holds the run: it is refused naming it, and nothing is written.
TEST_F(ToolsBuilt, AFifoAtAFileKuvzyubReadsIsRefused) {
  for (const char* name : {"DB.ftr", "DB.txi", "DB.txt"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    CopyBuilt(dir);
    const std::string at = dir / name;
    fs::remove(at);
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    const Files before = Snapshot(dir.path());
    const RunResult r = Tool(dir.path(), "kuvzyub", {"DB"});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 255) << said;
    EXPECT_NE(said.find(at + " is a FIFO"), std::string::npos) << said;
    EXPECT_TRUE(Snapshot(dir.path()) == before) << "a file was changed or left behind";
  }
}

// What another user puts at an output's name in a shared sticky folder (a FIFO, a device, a
// folder, a file of theirs, a second name of a file of ours) is refused before anything is
// written, naming it and its owner: the tool fails, never waits on the FIFO, and what stands
// there is as it was. An output of the tools follows the umask (0644 under 022), kuvztravo's too.
TEST_F(ToolsBuilt, WhatStandsAtAnOutputNameThatIsNotOurFileIsRefused) {
  LocalUser other("kuvzff");
  if (!other.made()) GTEST_SKIP() << other.why();
  const std::string them = other.Named();
  enum Kind { fifo, device, folder, theirs, twoNames };
  const struct {
    const char* tool;
    std::vector<std::string> args;
    const char* output;
    Kind kind;
    const char* says;
  } cases[] = {
      {"kuvzsift", {"DB.ctl", "C"}, "DB.txt", fifo, "a FIFO"},
      {"kuvzsift", {"DB.ctl", "C"}, "DB.ftr", fifo, "a FIFO"},
      {"kuvzyub", {"DB"}, "DB.ftd", fifo, "a FIFO"},
      {"kuvzyub", {"DB"}, "DB.inv", device, "a device"},
      {"kuvztravo", {"OFW", "SFW", "/WS:DB.ctl"}, "DB.sfw", fifo, "a FIFO"},
      {"kuvztravo", {"OLT", "SLT", "/WS:DB.ctl"}, "DB.slt", folder, "a directory"},
      {"kuvzsift", {"DB.ctl", "C"}, "DB.olt", theirs, "belongs to"},
      {"kuvzyub", {"DB"}, "DB.ltd", twoNames, "2 names"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.output + " " + c.says);
    TempDir dir;
    CopyBuilt(dir);
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    const std::string at = dir / c.output;
    fs::remove(at);
    switch (c.kind) {
      case fifo: ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0); break;
      case device: ASSERT_EQ(::mknod(at.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0); break;
      case folder: ASSERT_EQ(::mkdir(at.c_str(), 0777), 0); break;
      case theirs: WriteFile(at, "theirs"); ASSERT_EQ(::chmod(at.c_str(), 0666), 0); break;
      case twoNames: ASSERT_EQ(::link((dir / "DB.cvr").c_str(), at.c_str()), 0); break;
    }
    if (c.kind != twoNames && c.kind != device) {
      ASSERT_TRUE(other.Own(at));
    }
    struct stat before {};
    ASSERT_EQ(::lstat(at.c_str(), &before), 0);
    const Files files = Snapshot(dir.path());
    const RunResult r = Tool(dir.path(), c.tool, c.args);
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said;
    EXPECT_NE(said.find(at), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    if (c.kind != twoNames && c.kind != device) {
      EXPECT_NE(said.find(them), std::string::npos) << said;
    }
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_TRUE(Snapshot(dir.path()) == files) << "a file was changed or left behind";
  }
  // Our own run in our own folder: every output made new follows the umask.
  TempDir dir;
  CopyBuilt(dir);
  for (const char* name : {"DB.sfw", "DB.slt", "DB.txt"}) fs::remove(dir / name);
  const mode_t mask = ::umask(022);
  const RunResult sift = Tool(dir.path(), "kuvzsift", {"DB.ctl", "C"});
  const RunResult ofw = Tool(dir.path(), "kuvztravo", {"OFW", "SFW", "/WS:DB.ctl"});
  const RunResult olt = Tool(dir.path(), "kuvztravo", {"OLT", "SLT", "/WS:DB.ctl"});
  ::umask(mask);
  ASSERT_EQ(sift.status, 0) << sift.out + sift.err;
  ASSERT_EQ(ofw.status, 0) << ofw.out + ofw.err;
  ASSERT_EQ(olt.status, 0) << olt.out + olt.err;
  for (const char* name : {"DB.sfw", "DB.slt", "DB.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir / name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << name;
  }
}

// The race of a shared folder: while kuvzsift runs again and again, another user swaps a FIFO
// and a link to a file of ours outside the folder in and out at an output's name. No run
// writes through the link: the file outside stays as it was, whatever each run answered.
TEST_F(ToolsBuilt, AnOutputNameSwappedDuringTheRunNeverReachesAFileOutside) {
  LocalUser other("kuvzrc");
  if (!other.made()) GTEST_SKIP() << other.why();
  TempDir dir, safe;
  CopyBuilt(dir);
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string victim = safe / "VICTIM";
  WriteFile(victim, "precious\n");
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::chmod(safe.path().c_str(), 0755), 0);
  fs::remove(dir / "DB.txt");
  // The other user's loop, bounded: about 400 swaps a run, ended when the runs are over.
  const std::string script = "cd '" + dir.path() + "' || exit 1; i=0; while [ $i -lt 200000 ]; do "
                             "mkfifo f 2>/dev/null; mv -f f DB.txt 2>/dev/null; ln -sf '" + victim +
                             "' l 2>/dev/null; mv -f l DB.txt 2>/dev/null; i=$((i+1)); done";
  Child swapper(other.As({"/bin/sh", "-c", script}));
  for (int run = 0; run < 40; ++run) {
    const RunResult r = Tool(dir.path(), "kuvzsift", {"DB.ctl", "C"});
    ASSERT_NE(r.status, -1) << r.out + r.err;
    if (r.status == 0) {  // a run that said it succeeded put a file of ours in place
      struct stat st {};
      if (::lstat((dir / "DB.txt").c_str(), &st) == 0 && st.st_uid == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode));
      }
    }
  }
  swapper.Stop();
  EXPECT_EQ(ReadFile(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// kuvztravo's work files in TMPDIR: those that killed runs left go at the next run, while one
// of a process still alive stays.
TEST_F(ToolsBuilt, WorkFilesThatKilledTravoRunsLeftGoAtTheNextRun) {
  TempDir dir, tmp;
  CopyBuilt(dir);
  const std::vector<std::string> args{"OFW", "SFW", "/WS:DB.ctl", "/MEM:1"};
  for (int n : {2, 4}) {
    const RunResult r = Tool(dir.path(), "kuvztravo", args, {{"TMPDIR", tmp.path()}, {"KUVZ_TOOLS_KILL_AFTER_WRITES", std::to_string(n)}});
    ASSERT_EQ(r.status, 128 + SIGKILL) << r.out << r.err;
  }
  ASSERT_FALSE(fs::is_empty(tmp.path()));
  const std::string live = "kuvztravo." + std::to_string(::getpid()) + ".kuvztmp.AbCdEf";
  WriteFile(tmp / live, "in use");
  const RunResult r = Tool(dir.path(), "kuvztravo", args, {{"TMPDIR", tmp.path()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Snapshot(tmp.path()) == (Files{{live, "in use"}}));
}

// The temporaries of commit records (of an output and of its build mark) that a killed run
// left beside the output go at the next run that writes it; a live process's stay.
TEST_F(ToolsBuilt, CommitRecordTemporariesThatKilledRunsLeftGoAtTheNextRun) {
  TempDir dir;
  CopyBuilt(dir);
  const std::string live = "DB.sfw.kuvzcommit." + std::to_string(::getpid()) + ".kuvztmp.AbCdEf";
  const std::vector<std::string> dead = {"DB.sfw.kuvzcommit.999999999.kuvztmp.AbCdEf",
                                         "DB.sfw.kuvzbuild.kuvzcommit.999999999.kuvztmp.AbCdEf"};
  for (const std::string& name : dead) WriteFile(dir / name, "left");
  WriteFile(dir / live, "in use");
  const RunResult r = Tool(dir.path(), "kuvztravo", {"OFW", "SFW", "/WS:DB.ctl"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& name : dead) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::exists(dir / live));
}

// kuvztravo's work files go by the path rule too: a TMPDIR another user could change is
// refused naming it, and nothing is made in it.
TEST_F(ToolsBuilt, WorkFilesAreNotMadeInAFolderAnotherUserCanChange) {
  const struct {
    const char* what;
    uid_t owner;
    mode_t mode;
    const char* says;
  } cases[] = {
      {"another user's folder", 4242, 0755, "belongs to uid 4242"},
      {"a folder all may write", 0, 0777, "has mode 0777"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, tmp;
    CopyBuilt(dir);
    const std::string work = tmp / "work";
    ASSERT_EQ(::mkdir(work.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(work.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(work.c_str(), c.owner, 0), 0);
    const RunResult r = Tool(dir.path(), "kuvztravo", {"OFW", "SFW", "/WS:DB.ctl", "/MEM:1"}, {{"TMPDIR", work}});
    const std::string said = r.out + r.err;
    EXPECT_NE(r.status, 0) << said;
    EXPECT_NE(said.find(work), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_TRUE(fs::is_empty(work));
  }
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
