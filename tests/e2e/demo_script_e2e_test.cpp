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
      "demo: the port lock folder " + locks + " is not a folder of root with mode 0700 (it is " + other.name() +
          " (uid " + std::to_string(other.uid()) + "), mode 777): another user may have made it; remove it, or set "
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
