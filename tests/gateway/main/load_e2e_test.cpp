// The gateway under load: 64 concurrent associations (the load driver, bench/load) each running
// a fixed count of Search/Present loops against kuvserver serving the bibliographic sample.
// No request fails, the handlers' memory does not grow from the first loop to the last, every
// handler ends after its Close and every CONNLIST slot is free again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/tooldb.h"
#include "gateway/conn/gwshared.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

// The CONNLIST slots of the installation in `dir` that are not all zero, read by a forked
// process attached to the installation's shared objects; -1 when CONNLIST does not exist.
int BusySlots(const std::string& dir) {
  Forked reader([&] {
    if (chdir(dir.c_str()) != 0) return 255;
    IPC_Init(cGATEWAY_CONFIG, "loadtest", nullptr, nullptr);
    IPCObj list{};
    if (IPC_OpenObj(cCONNLIST, &list, cCONNLIST_SIZE) != 0) return 254;  // made here: none was there
    const auto* slots = static_cast<const unsigned char*>(IPC_LockObj(&list, IPC_SHARED));
    int busy = 0;
    for (int i = 0; i < cCONN_SLOTS; ++i) {
      const unsigned char* s = slots + i * sizeof(ConnSlot);
      for (size_t k = 0; k < sizeof(ConnSlot); ++k) {
        if (s[k] != 0) {
          ++busy;
          break;
        }
      }
    }
    IPC_UnlockObj(&list, IPC_SHARED);
    IPC_CloseObj(&list);
    IPC_Term();
    return busy;
  });
  const std::optional<int> status = reader.Wait(20s);
  return status && *status < 254 ? *status : -1;
}

// Open descriptors of a process.
long OpenFds(int pid) {
  std::error_code ec;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long Figure(const std::string& out, const std::string& pattern, int group = 1) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(pattern))) return -1;
  return std::stol(m[group]);
}

TEST(GatewayLoad, SixtyFourAssociationsLoopWithoutFailureLeakOrGrowth) {
  TempDir data;
  ToolDatabase books;
  ASSERT_EQ(BuildBibDatabase(data.path(), "BOOKS", &books), "");
  KuvserverRun server;
  // Every handler holds its own connection to the server (at most 256 by default).
  const std::string why = server.Start(data.path(), {{"BOOKS", books.control(), "name = BOOKS"}},
                                       "login_mode = 1\n[user alice]\npassword = secret\n");
  ASSERT_EQ(why, "") << why;

  Gateway gw;
  gw.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server.port());
  gw.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
  // Without the sanitizer's quarantine freed heap is reused at once: growth is memory kept.
  gw.env()["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  gw.Start();
  ASSERT_TRUE(gw.listening()) << gw.Log();
  {
    // The slot reader sees a held association.
    RawClient idle(gw.port());
    ASSERT_TRUE(gw.WaitAccepted(2));
    EXPECT_EQ(BusySlots(gw.dir().path()), 1);
  }
  ASSERT_TRUE(gw.WaitNoHandlers());
  ASSERT_TRUE(gw.WaitSparesReady());
  const long fdsBefore = OpenFds(gw.main().pid());

  const int clients = 64;
  const int loops = std::getenv("KUVZ_LOAD_LOOPS") ? std::atoi(std::getenv("KUVZ_LOAD_LOOPS")) : 10;
  const RunResult run = RunProgram(
      {ProgramPath("load_bench"), "--target", "127.0.0.1:" + std::to_string(gw.port()), "--db", "BOOKS",
       "--query", "@attr 1=4 libraries", "--syntax", "sutrs", "--user", "alice", "--password", "secret",
       "--clients", std::to_string(clients), "--rounds", "1", "--loops", std::to_string(loops), "--watch",
       std::to_string(gw.main().pid()), "--timeout", "120"},
      "", 240s);
  const std::string out = run.out + run.err;
  EXPECT_EQ(run.status, 0) << out;
  EXPECT_EQ(Figure(out, R"(\n\s+64\s+64\s.*\s(\d+)\n)"), 0) << "failed rounds\n" << out;
  EXPECT_EQ(Figure(out, R"(handlers left (\d+))"), 0) << out;

  // All 64 associations were held at both samples.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(rss handlers (\d+) (\d+) (\d+) (\d+))"))) << out;
  EXPECT_EQ(std::stol(m[1]), clients) << out;
  EXPECT_EQ(std::stol(m[3]), clients) << out;
  const long before = std::stol(m[2]), after = std::stol(m[4]);
  // Memory a handler keeps for its association is made in the first loop; later loops reuse
  // it (a few tens of kilobytes of growth in all are page-cache noise).
  EXPECT_LE(after - before, clients * 128L) << out;
  EXPECT_LE(Figure(out, R"(rss handler growth max (\d+))"), 512) << out;
  const long mainBefore = Figure(out, R"(rss main (\d+) \d+)"), mainAfter = Figure(out, R"(rss main \d+ (\d+))");
  EXPECT_GT(mainBefore, 0) << out;
  EXPECT_LE(mainAfter - mainBefore, 512) << out;

  EXPECT_TRUE(gw.WaitNoHandlers(0s));
  EXPECT_TRUE(gw.WaitSparesReady());
  // Nothing of the 64 associations stays open in the main task (sockets, process handles).
  EXPECT_EQ(OpenFds(gw.main().pid()), fdsBefore);
  EXPECT_EQ(BusySlots(gw.dir().path()), 0);
  // The port probe, the idle client and the load.
  EXPECT_EQ(gw.Count("KUVZ3950 accepted connection"), static_cast<size_t>(clients + 2));
  std::cout << out;  // the figures
  if (HasFailure()) std::cerr << "---- gateway log\n" << gw.Log() << "\n";
}

}  // namespace
}  // namespace kuvztest
