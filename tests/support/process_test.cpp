#include "tests/support/process.h"
#include "tests/support/localuser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace kuvztest;
using namespace std::chrono_literals;

TEST(TestSupport, RunCapturesOutputAndStatus) {
  auto r = RunProgram({"/bin/sh", "-c", "cat; echo err >&2; exit 3"}, "hello");
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "hello");
  EXPECT_EQ(r.err, "err\n");
}

TEST(TestSupport, RunStopsAProgramThatOverrunsItsTime) {
  auto r = RunProgram({"/bin/sleep", "30"}, "", 200ms);
  EXPECT_EQ(r.status, -1);
}

TEST(TestSupport, ChildIsStoppedAndPortsAreFree) {
  int port = FreeTcpPort();
  EXPECT_GT(port, 0);
  EXPECT_FALSE(WaitForPort(port, 50ms));
  Child c({"/bin/sleep", "30"});
  EXPECT_TRUE(c.Running());
  EXPECT_EQ(c.Stop(500ms), 128 + 15);
}

// The port lock folder in $TMPDIR, which other users may write, is used only when it is a
// folder of ours with mode 0700: nothing is made in another user's, nor through a link.
TEST(TestSupport, PortLockFilesGoOnlyInAFolderOfOurOwn) {
  LocalUser other("kuvzoth");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  const PlantedPortLocks planted(other);
  for (const PlantedPortLocks::Plant& c : planted.plants()) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.plant());
    // In a copy of the test, so that TMPDIR and the ports given stay this process's own.
    Forked probe([&] {
      setenv("TMPDIR", planted.tmp().c_str(), 1);
      return FreeTcpPort() > 0 ? 0 : 1;
    });
    EXPECT_EQ(probe.Wait(30s), 0);
    EXPECT_TRUE(std::filesystem::is_empty(c.watched)) << c.watched;
  }
}

TEST(TestSupport, ChildStartsWithTheDescriptorsAskedClosed) {
  TempDir dir;
  const std::string seen = dir / "seen";
  for (const std::vector<int>& closed : {std::vector<int>{}, {0}, {1}, {2}, {0, 2}}) {
    SpawnOptions o;
    o.closed = closed;
    const auto r = RunProgram({"/bin/sh", "-c", ": >" + seen + "; for fd in 0 1 2; do [ -e /proc/$$/fd/$fd ] && printf $fd >>" + seen + "; done"},
                              "", 10s, o);
    std::string open;
    for (int fd = 0; fd <= 2; ++fd) {
      if (std::find(closed.begin(), closed.end(), fd) == closed.end()) open += std::to_string(fd);
    }
    EXPECT_EQ(ReadFile(seen), open) << r.err;
  }
}
