#include "tests/support/process.h"

#include <gtest/gtest.h>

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
