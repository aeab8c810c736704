// scripts/demo's own checks: the port lock folder it shares with the tests, and the
// messages of a step that fails once the ports are taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/localuser.h"
#include "tests/support/process.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

RunResult Demo(const std::string& build, const std::string& run, const std::string& tmpdir) {
  SpawnOptions o;
  o.env["TMPDIR"] = tmpdir;
  return RunProgram({SourceDir() + "/scripts/demo", "--once", "--build-dir", build, "--run-dir", run}, "", 200s, o);
}

// In a TMPDIR others write, the demo takes no lock folder that is not its user's own with
// mode 0700 and follows no link there: it stops and says so before it makes anything.
TEST(DemoScript, APortLockFolderNotOurOwnIsRefused) {
  LocalUser other("kuvzoth");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  const PlantedPortLocks planted(other);
  const std::string& locks = planted.locks();
  // What the demo says of each plant, in their order.
  const std::vector<std::string> says = {
      "demo: the port lock folder " + locks + " is not a folder of root with mode 0700 (it is " + other.Named() +
          ", mode 777): another user may have made it; remove it, or set "
          "TMPDIR to a folder of your own",
      "demo: the port lock folder " + locks + " is a symbolic link"};
  ASSERT_EQ(says.size(), planted.plants().size());
  for (size_t i = 0; i < says.size(); ++i) {
    const PlantedPortLocks::Plant& c = planted.plants()[i];
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.plant());
    const RunResult r = Demo(BinaryDir(), planted.tmp() + "/run", planted.tmp());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(says[i]), std::string::npos) << r.err;
    EXPECT_TRUE(std::filesystem::is_empty(c.watched)) << c.watched;
  }
}

// The run folder is checked by the rule before the demo runs its stop script or empties it:
// a folder others may write on the way, another user's folder or link in a sticky folder
// is refused, naming it; nothing in it runs and nothing it leads to is removed.
TEST(DemoScript, ARunFolderAnotherUserCouldChangeIsRefused) {
  TempDir top, tmp;
  const std::string open = top / "open";
  std::filesystem::create_directories(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const RunResult mode = Demo(BinaryDir(), open + "/run", tmp.path());
  EXPECT_EQ(mode.status, 1) << mode.out << mode.err;
  EXPECT_NE(mode.err.find("demo: the run folder " + open + "/run: " + open +
                          " has mode 777: others can replace what it holds (chmod go-w " + open +
                          "), or name another folder with --run-dir"),
            std::string::npos) << mode.err;
  EXPECT_FALSE(std::filesystem::exists(open + "/run"));

  LocalUser other("kuvzrun");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  const std::string shared = top / "shared", mine = top / "mine", ran = top / "ran";
  std::filesystem::create_directories(shared);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  std::filesystem::create_directories(mine);
  ASSERT_EQ(chmod(mine.c_str(), 0700), 0);
  WriteFile(mine + "/keep", "root's own\n");
  const std::string them = other.Named();
  const struct {
    const char* what;
    std::vector<std::string> plant;  // run as the other user
    std::string says;
  } cases[] = {
      {"another user's run folder with its stop script",
       {"/bin/sh", "-c", "mkdir " + shared + "/run && printf '#!/bin/sh\\ntouch " + ran + "\\n' >" + shared +
                             "/run/stop && chmod 755 " + shared + "/run/stop"},
       shared + "/run is a directory of " + them + " in " + shared + ", a sticky folder others may write: remove it (as "
                "root), or name another folder with --run-dir"},
      {"another user's link to a folder of ours", {"/bin/ln", "-s", mine, shared + "/run"},
       shared + "/run is a symbolic link of " + them + " in " + shared + ", a sticky folder others may write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(shared + "/run");
    ASSERT_EQ(RunProgram(other.As(c.plant)).status, 0);
    const RunResult r = Demo(BinaryDir(), shared + "/run", tmp.path());
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("demo: the run folder " + shared + "/run: " + c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(ran));
    EXPECT_EQ(ReadFile(mine + "/keep"), "root's own\n");
  }
}

// A step that fails after the demo has taken its ports still says why on standard error.
TEST(DemoScript, AStepThatFailsAfterThePortsAreTakenIsReported) {
  TempDir build;
  const std::string bin = build / "bin";
  std::filesystem::create_directory(bin);
  for (const auto& e : std::filesystem::directory_iterator(BinaryDir() + "/bin")) {
    std::filesystem::create_symlink(std::filesystem::canonical(e.path()), bin + "/" + e.path().filename().string());
  }
  std::filesystem::remove(bin + "/kuvserver");
  WriteFile(bin + "/kuvserver", "#!/bin/sh\nexit 3\n");
  ASSERT_EQ(chmod((bin + "/kuvserver").c_str(), 0755), 0);
  TempDir tmp;
  const RunResult r = Demo(build.path(), build / "run", tmp.path());
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("demo: the stand-in KUV server did not start"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kuvztest
