// The connection handler end to end: a real main task starts a handler per connection;
// clients are yaz-client and raw sockets on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

// close { closeReason [211] 0 }
const std::vector<uint8_t> kClose = {0xBF, 0x30, 0x05, 0x9F, 0x81, 0x53, 0x01, 0x00};
// A framed element with the close tag whose content is no Close.
const std::vector<uint8_t> kGarbled = {0xBF, 0x30, 0x03, 0x02, 0x01, 0x05};
// initRequest { protocolVersion 1-3, options search, preferredMessageSize and
// exceptionalRecordSize 16384 }: accepted by a gateway with no KUV server.
const std::vector<uint8_t> kInit = {0xB4, 0x10, 0x83, 0x02, 0x05, 0xE0, 0x84, 0x02, 0x07,
                                    0x80, 0x85, 0x02, 0x40, 0x00, 0x86, 0x02, 0x40, 0x00};
// 16,384 framed elements of 4 bytes, [APPLICATION 128] of no content: no PDU.
std::vector<uint8_t> Junk() {
  std::vector<uint8_t> junk;
  for (int i = 0; i < 16384; ++i) junk.insert(junk.end(), {0x7F, 0x81, 0x00, 0x00});
  return junk;
}

// A gateway over a stand-in KUV server that asks for no login, so that kInit is accepted.
struct ServedGateway {
  ServedGateway() {
    EXPECT_EQ(server.Start(dir.path(), {}, "login_mode = 0\n"), "");
    gw.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server.port());
  }
  TempDir dir;
  KuvserverRun server;
  Gateway gw;
};

// How many times `what` stands in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// How many times `what` stands in `text` with "%H" as the client's host, as its slot names
// it: its name or its address.
size_t CountFromClient(const std::string& text, const std::string& what) {
  const size_t at = what.find("%H");
  size_t n = 0;
  for (const char* host : {"localhost", "127.0.0.1"}) n += Count(text, what.substr(0, at) + host + what.substr(at + 2));
  return n;
}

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
  ServedGateway served;
  Gateway& gw = served.gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  RawClient c(gw.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(kInit));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Send(kGarbled));
  ASSERT_FALSE(c.ClosedWithin(1500ms));  // still served
  // The good PDU arrives in two pieces: they are joined.
  ASSERT_TRUE(c.Send({kClose.begin(), kClose.begin() + 3}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(c.Send({kClose.begin() + 3, kClose.end()}));
  EXPECT_TRUE(c.ClosedWithin(10s));
  EXPECT_TRUE(gw.WaitNoHandlers(10s));
  EXPECT_EQ(CountFromClient(gw.Log(), "PDU from client %H (choice 22, 6 bytes) dropped: "), 3u) << gw.Log();
  EXPECT_EQ(gw.Log().find("Inappropriate PDU"), std::string::npos) << gw.Log();
}

// A client that sends no Init cannot fill the log: the first PDU that does not decode
// closes its connection after one line. After an accepted Init such PDUs are dropped, the
// first ten logged and the others counted in one line at the association's end.
TEST(ConnHandler, PdusThatDoNotDecodeLogABoundedNumberOfLines) {
  ServedGateway served;
  Gateway& gw = served.gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  const std::vector<uint8_t> junk = Junk();
  {
    RawClient c(gw.port());
    ASSERT_TRUE(c.connected());
    const size_t before = gw.Log().size();
    // The client goes on sending for up to 3 s, or until the gateway closes on it.
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < end && c.Send(junk)) {
    }
    EXPECT_TRUE(c.ClosedWithin(10s));
    EXPECT_TRUE(gw.WaitNoHandlers(10s));
    const std::string log = gw.Log();
    EXPECT_EQ(Count(log, "before its Init was accepted cannot be read: "), 1u) << log.substr(0, 4000);
    EXPECT_LT(log.size() - before, 2000u) << log.substr(before, 4000);
    EXPECT_EQ(log.find("dropped: "), std::string::npos) << log.substr(0, 4000);
  }
  RawClient c(gw.port());
  ASSERT_TRUE(c.Send(kInit));
  ASSERT_TRUE(c.Send(junk));
  ASSERT_TRUE(c.Send(kClose));
  EXPECT_TRUE(c.ClosedWithin(60s));
  EXPECT_TRUE(gw.WaitNoHandlers(10s));
  const std::string log = gw.Log();
  EXPECT_EQ(CountFromClient(log, "PDU from client %H (choice -1, 4 bytes) dropped: "), 10u) << log.substr(0, 4000);
  EXPECT_EQ(Count(log, "16384 PDUs from client "), 1u) << log.substr(0, 4000);
  EXPECT_NE(log.find(" could not be read in this association; the first 10 were logged\n"), std::string::npos)
      << log.substr(0, 4000);
}

// Bytes that are not BER, and a PDU announced longer than the handler takes, close the
// connection at once (well before the Init time-out), each with its log line.
TEST(ConnHandler, BytesThatAreNotBerOrAPduOverTheLimitEndTheAssociation) {
  const struct {
    std::vector<uint8_t> bytes;
    const char* log;
  } cases[] = {
      {{0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, "Data from client %H is not BER"},  // tag number too large
      // An Init of 16 MB and one byte, its first content bytes only: over what a client may
      // send before its Init is accepted.
      {{0xB4, 0x84, 0x01, 0x00, 0x00, 0x01, 0x83, 0x01, 0x00}, "PDU of 16777223 bytes from client %H "},
  };
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  for (const auto& c : cases) {
    RawClient client(gw.port());
    ASSERT_TRUE(client.Send(c.bytes)) << c.log;
    EXPECT_TRUE(client.ClosedWithin(10s)) << c.log;
    const std::string line = c.log;
    EXPECT_TRUE(gw.WaitLog(line.substr(0, line.find("%H")))) << gw.Log();
    EXPECT_EQ(CountFromClient(gw.Log(), line), 1u) << gw.Log();  // the client named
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
  std::vector<uint8_t> many = kInit;
  for (int i = 0; i < 12; ++i) many.insert(many.end(), kGarbled.begin(), kGarbled.end());
  many.insert(many.end(), kClose.begin(), kClose.end());
  const Case cases[] = {
      {"a Close", kClose, "Inappropriate PDU received: expecting Init, got 22\n"},
      // All twelve are read before the Close, which ends the association.
      {"an Init, twelve dropped PDUs, then a Close", many, "12 PDUs from client "},
      {"bytes that are not BER", {0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x01}, "is not BER"},
  };
  for (const Case& c : cases) {
    ServedGateway served;
    Gateway& gw = served.gw;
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
