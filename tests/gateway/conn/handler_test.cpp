// The connection handler end to end: a real main task starts a handler per connection;
// clients are yaz-client and raw sockets on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/gateway/main/gateway_fixture.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

// close { closeReason [211] 0 }
const std::vector<uint8_t> kClose = {0xBF, 0x30, 0x05, 0x9F, 0x81, 0x53, 0x01, 0x00};
// A framed element with the close tag whose content is no Close.
const std::vector<uint8_t> kGarbled = {0xBF, 0x30, 0x03, 0x02, 0x01, 0x05};

TEST(ConnHandler, YazClientInitReachesTheLoopAndIsTracedWithoutPassword) {
  Gateway gw;
  gw.conf()["msglog"] = gw.dir() / "trace";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  RunResult yaz = RunProgram({"/usr/bin/yaz-client", "-u", "reader/s3cret-pw", "tcp:127.0.0.1:" + std::to_string(gw.port())},
                             "quit\n", 30s);
  EXPECT_NE(yaz.out.find("Connecting...OK"), std::string::npos) << yaz.out;
  EXPECT_NE(yaz.out.find("Sent initrequest"), std::string::npos) << yaz.out;
  // The Init is answered (no KUV server is configured: no databases to offer).
  EXPECT_NE(yaz.out.find("by v3 target"), std::string::npos) << yaz.out;
  EXPECT_NE(gw.Log().find("KUVZ3950 Connection handler started, connection "), std::string::npos);

  // One trace per handler: the port probe's (empty) and yaz-client's.
  std::string trace;
  int traces = 0;
  for (const auto& e : std::filesystem::directory_iterator(gw.dir().path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("trace", 0) != 0) continue;
    ++traces;
    EXPECT_EQ(name.substr(name.size() - 4), ".pdu") << name;
    struct stat st{};
    ASSERT_EQ(stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    trace += ReadFile(e.path().string());
  }
  EXPECT_GE(traces, 1);
  EXPECT_NE(trace.find("#Message in from client"), std::string::npos) << trace;
  EXPECT_NE(trace.find("#Message out to client"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("s3cret-pw"), std::string::npos) << trace;
}

// The traces are files at configured names another user may reach: a folder of another
// user's on the way is refused by the path rule, with the log saying why, and nothing is made.
TEST(ConnHandler, TracesAreNotMadeInAFolderOfAnotherUser) {
  Gateway gw;
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another uid";
  const std::string theirs = gw.dir() / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(chown(theirs.c_str(), 4242, 0), 0);
  gw.conf()["msglog"] = theirs + "/trace";
  gw.conf()["rawlog"] = theirs + "/raw";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  {
    RawClient c(gw.port());
    ASSERT_TRUE(gw.WaitAccepted(2));
  }
  EXPECT_TRUE(gw.WaitLog("belongs to uid 4242")) << gw.Log();
  EXPECT_TRUE(std::filesystem::is_empty(theirs));
}

TEST(ConnHandler, GarbledPduIsDroppedAndASplitGoodOneIsServed) {
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  RawClient c(gw.port());
  ASSERT_TRUE(c.connected());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Send(kGarbled));
  ASSERT_FALSE(c.ClosedWithin(1500ms));  // still served
  // The good PDU arrives in two pieces: they are joined.
  ASSERT_TRUE(c.Send({kClose.begin(), kClose.begin() + 3}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.Send({kClose.begin() + 3, kClose.end()}));
  EXPECT_TRUE(c.ClosedWithin(10s));
  EXPECT_TRUE(gw.WaitLog("Inappropriate PDU received: expecting Init, got 22\n")) << gw.Log();
}

// Bytes that are not BER, and a PDU announced longer than the handler takes, close the
// connection at once (well before the Init time-out), each with its log line.
TEST(ConnHandler, BytesThatAreNotBerOrAPduOverTheLimitEndTheAssociation) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* log;
  } cases[] = {
      {{0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, "is not BER"},  // tag number too large
      // An Init of 16 MB and one byte, its first content bytes only: over what a client may
      // send before its Init is accepted.
      {{0xB4, 0x84, 0x01, 0x00, 0x00, 0x01, 0x83, 0x01, 0x00}, "PDU of 16777223 bytes from client "},
  };
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  for (const auto& c : cases) {
    RawClient client(gw.port());
    ASSERT_TRUE(client.Send(c.bytes)) << c.log;
    EXPECT_TRUE(client.ClosedWithin(10s)) << c.log;
    EXPECT_TRUE(gw.WaitLog(c.log)) << gw.Log();
  }
  EXPECT_TRUE(gw.WaitNoHandlers(10s));
}

TEST(ConnHandler, ClientThatClosesEndsTheHandler) {
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  {
    RawClient c(gw.port());
    ASSERT_TRUE(gw.WaitAccepted(2));  // the port probe's and this one
  }
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!gw.Handlers().empty() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(gw.Handlers().empty());
}

// What a client sends before its handler is ready (here a handler that takes a second to
// start) is taken at once when the association begins; more PDUs than the ready list holds
// wait in the socket until there is room, and the order holds throughout.
TEST(ConnHandler, WhatCameBeforeTheHandlerStartedIsServed) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* log;  // what the handler logs for them
  };
  std::vector<uint8_t> many;
  for (int i = 0; i < 12; ++i) many.insert(many.end(), kGarbled.begin(), kGarbled.end());
  many.insert(many.end(), kClose.begin(), kClose.end());
  const Case cases[] = {
      {"a Close", kClose, "Inappropriate PDU received: expecting Init, got 22\n"},
      {"twelve dropped PDUs, then a Close", many, "Inappropriate PDU received: expecting Init, got 22\n"},
      {"bytes that are not BER", {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, "is not BER"},
  };
  for (const Case& c : cases) {
    Gateway gw;
    const std::string slow = gw.dir() / "slow-handler";
    WriteFile(slow, "#!/bin/sh\nsleep 1\nexec " + Gateway::Program() + " \"$@\"\n");
    ASSERT_EQ(chmod(slow.c_str(), 0700), 0);
    gw.conf()["kuvzconn"] = slow;
    gw.conf()["spare_handlers"] = "0";
    gw.Start();
    ASSERT_TRUE(gw.listening()) << c.name;
    RawClient client(gw.port());
    ASSERT_TRUE(client.Send(c.bytes)) << c.name;
    EXPECT_TRUE(client.ClosedWithin(20s)) << c.name;
    EXPECT_TRUE(gw.WaitLog(c.log)) << c.name << "\n" << gw.Log();
  }
}

}  // namespace
}  // namespace kuvztest
