// Files put in place as one unit: a commit, and what the next opener does with the records
// that a killed commit left (completes it after its decision, undoes it before), and with a
// record that is not a commit's own or not this user's.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/platform/filecommit.h"
#include "tests/support/localuser.h"
#include "tests/support/process.h"

namespace kuvztest {
namespace {

std::string Counted(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A record as a commit writes it, for the pairs (temporary, target).
std::string RecordText(const std::vector<PlatformRename>& pairs) {
  std::string t = "kuvz commit 1\n999999.1.1\n" + std::to_string(pairs.size()) + "\n";
  for (const PlatformRename& p : pairs) t += Counted(p.temp) + Counted(p.target) + "\n";
  return t + "end\n";
}

// A record of a unit in `state`, whose first target was there before and is kept beside its
// temporary as `kept` (device and inode), the others new.
std::string StateRecordText(const std::vector<PlatformRename>& pairs, const char* state, const struct stat& kept) {
  std::string t = "kuvz commit 2\n999999.1.2\n" + std::string(state) + "\n" + std::to_string(pairs.size()) + "\n";
  for (size_t i = 0; i < pairs.size(); ++i)
    t += Counted(pairs[i].temp) + Counted(pairs[i].target) + " " +
         (i == 0 ? std::to_string(kept.st_dev) + "." + std::to_string(kept.st_ino) : "-") + "\n";
  return t + "end\n";
}

class FileCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_ / "DB.txt";
    b_ = dir_ / "DB.txi";
    WriteFile(a_, "old a");
    WriteFile(b_, "old b");
    pairs_ = {{a_ + ".999999.kuvztmp.aaaaaa", a_}, {b_ + ".999999.kuvztmp.bbbbbb", b_}};
    WriteFile(pairs_[0].temp, "new a");
    WriteFile(pairs_[1].temp, "new b");
  }
  std::vector<std::string> Files() const { return {a_, b_}; }
  bool Exists(const std::string& p) const { return std::filesystem::exists(p); }

  TempDir dir_;
  std::string a_, b_;
  std::vector<PlatformRename> pairs_;
};

TEST_F(FileCommit, RenamesEveryTemporaryAndLeavesNoRecord) {
  bool started = true;
  std::string error;
  ASSERT_TRUE(PlatformCommitRenames(pairs_, &started, &error)) << error;
  EXPECT_EQ(ReadFile(a_), "new a");
  EXPECT_EQ(ReadFile(b_), "new b");
  EXPECT_FALSE(Exists(a_ + kPlatformCommitSuffix));
  EXPECT_FALSE(Exists(b_ + kPlatformCommitSuffix));
}

// A writer that died after its last record (its decision) is completed; one that died before
// is undone: all new or all old, the temporaries and records gone.
TEST_F(FileCommit, AKilledCommitIsCompletedAfterItsDecisionAndUndoneBefore) {
  for (const bool decided : {true, false}) {
    SCOPED_TRACE(decided);
    SetUp();
    WriteFile(a_ + kPlatformCommitSuffix, RecordText(pairs_));
    if (decided) WriteFile(b_ + kPlatformCommitSuffix, RecordText(pairs_));
    std::vector<std::string> done;
    std::string error;
    ASSERT_TRUE(PlatformFinishCommits(Files(), &done, &error)) << error;
    EXPECT_EQ(ReadFile(a_), decided ? "new a" : "old a");
    EXPECT_EQ(ReadFile(b_), decided ? "new b" : "old b");
    EXPECT_EQ(done.size(), decided ? 1u : 0u);
    for (const PlatformRename& p : pairs_) EXPECT_FALSE(Exists(p.temp)) << p.temp;
    EXPECT_FALSE(Exists(a_ + kPlatformCommitSuffix));
    EXPECT_FALSE(Exists(b_ + kPlatformCommitSuffix));
  }
}

// A writer killed before its decision (nothing renamed, the old target kept), after it (every
// rename made) or while it took back the renames of a refused one (both made, the last record
// saying so): the opener leaves every target old, new, or old, a target that had no file
// before gone again, and nothing of the unit behind. A file put at the kept target's name
// that is not the one kept is refused.
TEST_F(FileCommit, AnOpenerGoesForwardOrTakesBackAsTheLastRecordSays) {
  const struct {
    const char* state;
    bool renamed, planted, ok, isNew;
  } cases[] = {
      {"pending", false, false, true, false},
      {"go", true, false, true, true},
      {"undo", true, false, true, false},
      {"undo", true, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.planted ? ", another file at the kept name" : ""));
    SetUp();
    std::filesystem::remove(b_);  // the second target is new
    const std::string kept = pairs_[0].temp + ".old";
    ASSERT_EQ(::link(a_.c_str(), kept.c_str()), 0);
    struct stat old;
    ASSERT_EQ(::stat(a_.c_str(), &old), 0);
    if (c.renamed)
      for (const PlatformRename& p : pairs_) std::filesystem::rename(p.temp, p.target);
    if (c.planted) {
      WriteFile(kept + ".x", "planted");
      std::filesystem::rename(kept + ".x", kept);
    }
    for (const PlatformRename& p : pairs_)
      WriteFile(p.target + kPlatformCommitSuffix, StateRecordText(pairs_, "pending", old));
    WriteFile(b_ + kPlatformCommitSuffix, StateRecordText(pairs_, c.state, old));
    std::vector<std::string> done;
    std::string error;
    EXPECT_EQ(PlatformFinishCommits(Files(), &done, &error), c.ok) << error;
    if (!c.ok) {
      EXPECT_NE(error.find("is not obeyed"), std::string::npos) << error;
      EXPECT_EQ(ReadFile(kept), "planted");
      continue;
    }
    EXPECT_EQ(ReadFile(a_), c.isNew ? "new a" : "old a");
    EXPECT_EQ(Exists(b_), c.isNew);
    if (c.isNew) {
      EXPECT_EQ(ReadFile(b_), "new b");
    }
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename();
      EXPECT_TRUE(name == "DB.txt" || name == "DB.txi") << name;
    }
  }
}

// A record that names files no commit of its unit would (a temporary elsewhere, or not named
// after its target; a record that is not its targets') is refused, and nothing is touched.
TEST_F(FileCommit, ARecordThatNamesOtherFilesIsNotObeyed) {
  TempDir elsewhere;
  const std::string victim = elsewhere / "precious";
  WriteFile(victim, "keep");
  const std::vector<std::vector<PlatformRename>> records = {
      {{victim, a_}, pairs_[1]},                           // a temporary elsewhere
      {{a_ + ".999999.other", a_}, pairs_[1]},             // not named as a temporary
      {{victim + ".1.kuvztmp.cccccc", victim}},            // the record of no target it names
      {{victim + ".1.kuvztmp.cccccc", victim}, pairs_[1]}, // a target in another folder
  };
  WriteFile(victim + ".1.kuvztmp.cccccc", "swap");
  for (const auto& pairs : records) {
    SCOPED_TRACE(pairs[0].temp);
    WriteFile(b_ + kPlatformCommitSuffix, RecordText(pairs));
    std::string error;
    EXPECT_FALSE(PlatformFinishCommits(Files(), nullptr, &error));
    EXPECT_NE(error.find("is not obeyed"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(victim), "keep");
    EXPECT_EQ(ReadFile(a_), "old a");
    EXPECT_TRUE(Exists(victim + ".1.kuvztmp.cccccc"));
    EXPECT_TRUE(Exists(pairs_[1].temp));
  }
}

// A unit that another user left (or planted) is not obeyed by this one, root included: not
// its record, not its temporary, not a link of theirs at a record's name. The refusal names
// the owner and how to clear it; nothing is touched.
TEST_F(FileCommit, AnotherUsersRecordOrTemporaryIsNotObeyed) {
  LocalUser other("kuvzfc");
  if (!other.made()) GTEST_SKIP() << other.why();
  TempDir elsewhere;
  const std::string ours = elsewhere / "DB.txi.kuvzcommit";
  const struct {
    const char* what;
    std::function<bool()> plant;
  } cases[] = {
      {"their record", [&] { return other.Own(b_ + kPlatformCommitSuffix); }},
      {"their temporary", [&] { return other.Own(pairs_[0].temp); }},
      {"their link to a record of ours",
       [&] {
         std::filesystem::rename(b_ + kPlatformCommitSuffix, ours);
         return ::symlink(ours.c_str(), (b_ + kPlatformCommitSuffix).c_str()) == 0 &&
                other.Own(b_ + kPlatformCommitSuffix);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    std::filesystem::remove(b_ + kPlatformCommitSuffix);
    WriteFile(a_ + kPlatformCommitSuffix, RecordText(pairs_));
    WriteFile(b_ + kPlatformCommitSuffix, RecordText(pairs_));  // decided, its writer gone
    ASSERT_TRUE(c.plant());
    std::string error;
    EXPECT_FALSE(PlatformFinishCommits(Files(), nullptr, &error));
    EXPECT_NE(error.find("is not obeyed"), std::string::npos) << error;
    EXPECT_NE(error.find(other.name()), std::string::npos) << error;
    EXPECT_NE(error.find("remove"), std::string::npos) << error;
    EXPECT_EQ(ReadFile(a_), "old a");
    EXPECT_EQ(ReadFile(b_), "old b");
    for (const PlatformRename& p : pairs_) EXPECT_TRUE(Exists(p.temp)) << p.temp;
  }
}

// In a forked child: becomes `u` for good, with no other groups.
bool Become(const LocalUser& u) {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(u.gid(), u.gid(), u.gid()) == 0 &&
         ::setresuid(u.uid(), u.uid(), u.uid()) == 0;
}

// The commit of `pairs`, its error written to `errorFile`: 0 made, 1 refused before its
// first rename, 2 failed after it.
int CommitSaying(const std::vector<PlatformRename>& pairs, const std::string& errorFile) {
  bool started = true;
  std::string error;
  const bool ok = PlatformCommitRenames(pairs, &started, &error);
  WriteFile(errorFile, error);
  return ok ? 0 : started ? 2 : 1;
}

// Another user commits in a shared sticky folder where a target is somebody else's (root's),
// which they may not replace: the commit is refused before its first rename, naming that file,
// its owner and the reason, with the first target absent or theirs. Every target is as
// before and no record is left.
TEST(FileCommitAsAnotherUser, ACommitThatCannotReplaceEveryTargetChangesNothing) {
  LocalUser other("kuvzfc");
  if (!other.made()) GTEST_SKIP() << other.why();
  for (const bool firstThere : {false, true}) {
    SCOPED_TRACE(firstThere ? "first target theirs" : "first target absent");
    TempDir dir, said;
    ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
    ASSERT_EQ(::chmod(said.path().c_str(), 0777), 0);
    const std::string first = dir / "DB.ftr", second = dir / "DB.txt";
    const std::vector<PlatformRename> pairs = {{first + ".1.kuvztmp.aaaaaa", first}, {second + ".1.kuvztmp.bbbbbb", second}};
    if (firstThere) {
      WriteFile(first, "old a");
      ASSERT_TRUE(other.Own(first));
    }
    WriteFile(second, "old b");
    for (const PlatformRename& p : pairs) {
      WriteFile(p.temp, "new");
      ASSERT_TRUE(other.Own(p.temp));
    }
    Forked commit([&] { return Become(other) ? CommitSaying(pairs, said / "error") : 9; });
    EXPECT_EQ(commit.Wait(std::chrono::seconds(30)), 1);
    const std::string error = ReadFile(said / "error");
    EXPECT_NE(error.find(second), std::string::npos) << error;
    EXPECT_NE(error.find("root"), std::string::npos) << error;
    EXPECT_NE(error.find("nothing was put in place"), std::string::npos) << error;
    EXPECT_EQ(std::filesystem::exists(first), firstThere);
    if (firstThere) {
      EXPECT_EQ(ReadFile(first), "old a");
    }
    EXPECT_EQ(ReadFile(second), "old b");
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
      EXPECT_EQ(e.path().string().find(kPlatformCommitSuffix), std::string::npos) << e.path();
  }
}

// In a sticky folder open to all, another user may make any name first: a record of theirs
// beside our files (junk, a unit naming our files, a link to a record of ours) is passed over
// with a note naming them, and our files are read as they are, at the first try.
TEST(FileCommitAsAnotherUser, WhatAnotherUserPlantsInAStickyFolderIsPassedOver) {
  LocalUser other("kuvzfp");
  if (!other.made()) GTEST_SKIP() << other.why();
  TempDir dir, elsewhere;
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  const std::string a = dir / "DB.txt", b = dir / "DB.txi", record = b + kPlatformCommitSuffix;
  const std::vector<PlatformRename> pairs = {{a + ".999999.kuvztmp.aaaaaa", a}, {b + ".999999.kuvztmp.bbbbbb", b}};
  const std::string ours = elsewhere / "DB.txi.kuvzcommit";
  WriteFile(ours, RecordText(pairs));
  const struct {
    const char* what;
    std::function<bool()> plant;
  } cases[] = {
      {"junk", [&] { WriteFile(record, "junk\n"); return other.Own(record); }},
      {"a decided unit of our files", [&] { WriteFile(record, RecordText(pairs)); return other.Own(record); }},
      {"a link to a record of ours",
       [&] { return ::symlink(ours.c_str(), record.c_str()) == 0 && ::lchown(record.c_str(), other.uid(), other.gid()) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(a, "old a");
    WriteFile(b, "old b");
    for (const PlatformRename& p : pairs) WriteFile(p.temp, "new");
    std::filesystem::remove(record);
    ASSERT_TRUE(c.plant());
    std::vector<std::string> done;
    std::string error;
    int reads = 0;
    EXPECT_TRUE(PlatformReadUnit({a, b}, [&] { ++reads; }, &done, &error)) << error;
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_NE(done[0].find("passed over " + record), std::string::npos) << done[0];
    EXPECT_NE(done[0].find(other.name()), std::string::npos) << done[0];
    EXPECT_EQ(ReadFile(a), "old a");
    EXPECT_EQ(ReadFile(b), "old b");
    for (const PlatformRename& p : pairs) EXPECT_TRUE(std::filesystem::exists(p.temp)) << p.temp;
    EXPECT_TRUE(std::filesystem::is_symlink(record) || std::filesystem::exists(record));
  }
}

// Another user took a record's name first in a sticky folder (a file, a FIFO, a link, a
// folder). Root, who may replace any entry there, writes its record over what is not a
// folder and the unit is made, leaving nothing at the name; a committer who may not (the
// targets' owner in root's folder) is refused naming the planter and who can remove it, and
// its targets are as before with no record of its own left.
TEST(FileCommitAsAnotherUser, ARecordsNameAnotherUserTookFirstInAStickyFolder) {
  LocalUser planter("kuvzrp"), owner("kuvzro");
  if (!planter.made() || !owner.made()) GTEST_SKIP() << planter.why() << owner.why();
  const struct {
    const char* what;
    std::function<int(const std::string&)> plant;
    bool folder;
  } plants[] = {
      {"a file", [](const std::string& at) { WriteFile(at, "junk\n"); return 0; }, false},
      {"a FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0666); }, false},
      {"a link", [](const std::string& at) { return ::symlink("/etc/passwd", at.c_str()); }, false},
      {"a folder", [](const std::string& at) { return ::mkdir(at.c_str(), 0755); }, true},
  };
  for (const auto& plant : plants)
    for (const bool asRoot : {true, false}) {
      SCOPED_TRACE(std::string(plant.what) + (asRoot ? ", root commits" : ", the targets' owner commits"));
      TempDir dir, said;
      ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
      ASSERT_EQ(::chmod(said.path().c_str(), 0777), 0);
      const std::string a = dir / "DB.txt", b = dir / "DB.txi", taken = b + kPlatformCommitSuffix;
      const std::vector<PlatformRename> pairs = {{a + ".1.kuvztmp.aaaaaa", a}, {b + ".1.kuvztmp.bbbbbb", b}};
      WriteFile(a, "old a");
      WriteFile(b, "old b");
      for (const PlatformRename& p : pairs) WriteFile(p.temp, "new");
      if (!asRoot) {
        for (const std::string& f : {a, b, pairs[0].temp, pairs[1].temp}) ASSERT_TRUE(owner.Own(f));
      }
      Forked planting([&] { return !Become(planter) ? 9 : plant.plant(taken) == 0 ? 0 : 1; });
      ASSERT_EQ(planting.Wait(std::chrono::seconds(10)), 0);
      Forked commit([&] { return asRoot || Become(owner) ? CommitSaying(pairs, said / "error") : 9; });
      const bool made = asRoot && !plant.folder;
      EXPECT_EQ(commit.Wait(std::chrono::seconds(30)), made ? 0 : 1);
      const std::string error = ReadFile(said / "error");
      EXPECT_EQ(ReadFile(a), made ? "new" : "old a");
      EXPECT_EQ(ReadFile(b), made ? "new" : "old b");
      std::vector<std::string> records;
      for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().string().find(kPlatformCommitSuffix) != std::string::npos) records.push_back(e.path());
      EXPECT_EQ(records, made ? std::vector<std::string>{} : std::vector<std::string>{taken});
      if (!made) {
        EXPECT_NE(error.find("cannot write the commit record " + taken), std::string::npos) << error;
        EXPECT_NE(error.find(planter.name()), std::string::npos) << error;
        EXPECT_NE(error.find("its owner or root can remove it"), std::string::npos) << error;
      }
    }
}

// A read of two files that a commit replaces between them is made again; a commit during
// every run gives up with a reason, never a mix.
TEST_F(FileCommit, AReadDuringACommitIsMadeAgain) {
  struct Case {
    int commits;  // runs during which a commit puts new files in place
    bool ok;
    int runs;
  };
  for (const Case& c : {Case{0, true, 1}, Case{1, true, 2}, Case{1000, false, 10}}) {
    SCOPED_TRACE(c.commits);
    SetUp();
    int runs = 0;
    std::string a, b;
    auto read = [&] {
      a = ReadFile(a_);
      if (runs++ < c.commits) {
        const std::string n = std::to_string(runs);
        for (const PlatformRename& p : pairs_) WriteFile(p.temp, "new " + n);
        bool started = false;
        std::string error;
        ASSERT_TRUE(PlatformCommitRenames(pairs_, &started, &error)) << error;
      }
      b = ReadFile(b_);
    };
    std::string error;
    EXPECT_EQ(PlatformReadUnit(Files(), read, nullptr, &error), c.ok) << error;
    EXPECT_EQ(runs, c.runs);
    if (c.ok) EXPECT_TRUE((a == "old a" && b == "old b") || (a == b && a.rfind("new ", 0) == 0)) << a << " / " << b;
    else EXPECT_NE(error.find("put in place anew while they were read"), std::string::npos) << error;
  }
}

// A commit that has written its records but put nothing in place when the read ends: the
// names still hold the files they held, yet the read is made again once the unit is done.
TEST_F(FileCommit, AReadWhileACommitHasBegunIsMadeAgainOnceItIsDone) {
  int runs = 0;
  std::string a, b;
  auto read = [&] {
    a = ReadFile(a_);
    if (runs++ == 0) {
      WriteFile(a_ + kPlatformCommitSuffix, RecordText(pairs_));
      WriteFile(b_ + kPlatformCommitSuffix, RecordText(pairs_));  // decided, its writer gone
    }
    b = ReadFile(b_);
  };
  std::string error;
  EXPECT_TRUE(PlatformReadUnit(Files(), read, nullptr, &error)) << error;
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(a, "new a");
  EXPECT_EQ(b, "new b");
}

void Nothing(int) {}

// An opener waits for a writer that still lives by the clock: sleeps cut short by signals
// (here a timer every half millisecond) do not shorten the wait, so a writer that holds its
// unit for a few seconds is waited for and its unit then finished.
TEST_F(FileCommit, AnOpenerWaitsForALiveWriterByTheClock) {
  WriteFile(a_ + kPlatformCommitSuffix, RecordText(pairs_));
  SyncPipe locked;
  Forked writer([&] {
    const int fd = ::open((a_ + kPlatformCommitSuffix).c_str(), O_RDONLY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    locked.Send('L');
    ::sleep(6);
    return 0;  // its end releases the lock, before its decision: the unit is undone
  });
  char c = 0;
  ASSERT_TRUE(locked.Receive(&c, std::chrono::seconds(10)));
  struct sigaction sa, old;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = Nothing;  // no SA_RESTART: every tick ends the sleep in progress
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGALRM, &sa, &old), 0);
  struct itimerval tick = {{0, 500}, {0, 500}}, off = {};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &tick, nullptr), 0);
  std::string error;
  const bool ok = PlatformFinishCommits(Files(), nullptr, &error);
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(ok) << error;
  EXPECT_EQ(writer.Wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(ReadFile(a_), "old a");
  EXPECT_FALSE(Exists(pairs_[0].temp));
  EXPECT_FALSE(Exists(a_ + kPlatformCommitSuffix));
}

}  // namespace
}  // namespace kuvztest
