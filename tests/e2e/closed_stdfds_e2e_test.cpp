// Every program started with one of its standard descriptors (0, 1 or 2) closed, as a
// supervisor, a shell script or cron may start it: each does its work as with all three open,
// and no file it writes holds what it prints (a file opened later gets the lowest free
// descriptor, and would take the program's messages).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/process.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kStandard[] = {0, 1, 2};

// The regular files under `dir` by their path relative to it, with their bytes (a build
// mark by its name only: its id and times are those of each build).
std::map<std::string, std::string> Files(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).string()] =
          e.path().extension() == ".kuvzbuild" ? std::string() : ReadFile(e.path().string());
  }
  return out;
}

// The first line of a log that is not of the log's own form, or "" when every line is.
std::string StrayLine(const std::string& log, const std::regex& form) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!std::regex_search(line, form)) return line.empty() ? "(an empty line)" : line;
  }
  return "";
}

// Started with the descriptors `closed` closed (the core's programs keep some memory to
// their end, as their build rules run them).
SpawnOptions Closed(const std::vector<int>& closed) {
  SpawnOptions o;
  o.closed = closed;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  return o;
}

// The build tools, each in turn with one descriptor closed, build the sample database, and the
// mapping compiler compiles the sample's mapping: every file as with all three open.
TEST(ClosedStandardDescriptor, ToolsWriteWhatTheyWriteWithAllOpen) {
  TempDir top;
  ToolDatabase ref;
  ASSERT_EQ(BuildBibDatabase(top / "ref", "BOOKS", &ref), "");
  const std::map<std::string, std::string> want = Files(ref.dir);
  const std::vector<std::vector<std::string>> steps = {{"kuvzsift", "BOOKS.ctl", "C"},
                                                       {"kuvztravo", "OFW", "SFW", "/WS:BOOKS.ctl"},
                                                       {"kuvztravo", "OLT", "SLT", "/WS:BOOKS.ctl"},
                                                       {"kuvzyub", "BOOKS"}};
  for (const char* tool : {"kuvzsift", "kuvztravo", "kuvzyub"}) {
    for (int fd : kStandard) {
      SCOPED_TRACE(std::string(tool) + " with descriptor " + std::to_string(fd) + " closed");
      const std::string dir = top / (tool + std::to_string(fd));
      fs::create_directories(dir);
      for (const char* ext : {"ctl", "dbd", "cvr"}) fs::copy_file(ref.file(ext), dir + "/BOOKS." + ext);
      for (const std::vector<std::string>& step : steps) {
        SpawnOptions o = Closed(step[0] == tool ? std::vector<int>{fd} : std::vector<int>{});
        o.cwd = dir;
        std::vector<std::string> argv = step;
        argv[0] = ProgramPath(step[0]);
        const RunResult r = RunProgram(argv, "", 60s, o);
        ASSERT_EQ(r.status, 0) << step[0] << ":\n" << r.out << r.err;
      }
      EXPECT_TRUE(Files(dir) == want) << "the database differs from the one built with all open";
    }
  }

  const std::string mft = SourceDir() + "/lib/recmap/mff/bib.mft";
  ASSERT_EQ(RunProgram({ProgramPath("kuvzmff"), mft, top / "ref.mff"}, "", 60s, Closed({})).status, 0);
  for (int fd : kStandard) {
    const std::string out = top / ("closed" + std::to_string(fd) + ".mff");
    const RunResult r = RunProgram({ProgramPath("kuvzmff"), mft, out}, "", 60s, Closed({fd}));
    EXPECT_EQ(r.status, 0) << "kuvzmff with descriptor " << fd << " closed:\n" << r.out << r.err;
    EXPECT_TRUE(ReadFile(out) == ReadFile(top / "ref.mff")) << "kuvzmff with descriptor " << fd << " closed";
  }
}

// The gateway, kuvserver and zprobe over the sample database: a search through all three.
class ClosedStandardDescriptorServing : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ASSERT_EQ(BuildBibDatabase(*dir_ / "books", "BOOKS", &books_), "");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // kuvserver serving the sample from a directory of its own (its configuration and request
  // log), started as `options` say.
  static std::string StartServer(KuvserverRun& server, const std::string& dir, const SpawnOptions& options) {
    fs::create_directories(dir);
    server.spawn() = options;
    return server.Start(dir, {{"BOOKS", books_.control(), "name = Books"}});
  }
  static void StartGateway(Gateway& gw, int kuv_port, const std::vector<int>& closed) {
    gw.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(kuv_port);
    gw.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
    gw.env()["ASAN_OPTIONS"] = "detect_leaks=0";
    gw.closed() = closed;
    gw.Start();
  }
  // A title search of BOOKS through the gateway that shows two records, by zprobe started as
  // `options` say, writing the records it shows to `records` (none: no such file).
  static RunResult Search(int gw_port, const std::string& records, const SpawnOptions& options = {}) {
    std::vector<std::string> argv{ProgramPath("zprobe"), "-h127.0.0.1", "-p" + std::to_string(gw_port)};
    if (!records.empty()) argv.push_back("-o" + records);
    return RunProgram(argv, "f BOOKS\nr marc\nlibraries/4\nd 1-2\nq\n", 20s, options);
  }

  // The gateway's log lines: "<pid>: <date> - <text>"; kuvserver's request log: one request a line.
  static inline const std::regex kGatewayLog{R"(^\d+: \w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} - )"};
  static inline const std::regex kRequestLog{R"(^conn=\d+ id=\d+ type=\d+ )"};
  static constexpr const char* kFound = "Result 1: 11 records found.";

  static inline TempDir* dir_ = nullptr;
  static inline ToolDatabase books_;
};

TEST_F(ClosedStandardDescriptorServing, GatewayServesAndLogsOnlyLogLines) {
  KuvserverRun server;
  ASSERT_EQ(StartServer(server, *dir_ / "gateway-server", {}), "");
  for (int fd : kStandard) {
    SCOPED_TRACE("kuvz3950 -m with descriptor " + std::to_string(fd) + " closed");
    Gateway gw;
    StartGateway(gw, server.port(), {fd});
    ASSERT_TRUE(gw.listening()) << gw.Log();
    const RunResult r = Search(gw.port(), gw.dir() / "records");
    EXPECT_NE(r.out.find(kFound), std::string::npos) << r.out << gw.Log();
    EXPECT_TRUE(gw.WaitNoHandlers());
    EXPECT_EQ(gw.main().Stop(), 255) << gw.Log();  // the main task's end, as with all open
    EXPECT_EQ(StrayLine(gw.Log(), kGatewayLog), "") << gw.Log();
    EXPECT_NE(gw.Log().find("KUVZ3950 shut down"), std::string::npos) << gw.Log();
  }
}

TEST_F(ClosedStandardDescriptorServing, KuvserverServesAndLogsOnlyRequests) {
  for (int fd : kStandard) {
    SCOPED_TRACE("kuvserver with descriptor " + std::to_string(fd) + " closed");
    const std::string dir = *dir_ / ("server" + std::to_string(fd));
    KuvserverRun server;
    ASSERT_EQ(StartServer(server, dir, Closed({fd})), "");
    Gateway gw;
    StartGateway(gw, server.port(), {});
    ASSERT_TRUE(gw.listening()) << gw.Log();
    const RunResult r = Search(gw.port(), dir + "/records");
    EXPECT_NE(r.out.find(kFound), std::string::npos) << r.out << gw.Log();
    gw.main().Stop();
    EXPECT_EQ(server.child()->Stop(), 0);
    EXPECT_EQ(StrayLine(server.RequestLog(), kRequestLog), "") << server.RequestLog();
    EXPECT_NE(server.RequestLog().find("type=272 "), std::string::npos) << "no search request";
  }
}

TEST_F(ClosedStandardDescriptorServing, ZprobeSearchesAndWritesOnlyRecords) {
  KuvserverRun server;
  ASSERT_EQ(StartServer(server, *dir_ / "zprobe-server", {}), "");
  Gateway gw;
  StartGateway(gw, server.port(), {});
  ASSERT_TRUE(gw.listening()) << gw.Log();
  const std::string want = *dir_ / "records";
  const RunResult ref = Search(gw.port(), want);
  ASSERT_NE(ref.out.find(kFound), std::string::npos) << ref.out;
  ASSERT_FALSE(ReadFile(want).empty());
  for (int fd : kStandard) {
    SCOPED_TRACE("zprobe with descriptor " + std::to_string(fd) + " closed");
    // With standard input closed, no records file: the connection is the first descriptor.
    const std::string records = fd == 0 ? "" : *dir_ / ("records" + std::to_string(fd));
    const RunResult r = Search(gw.port(), records, Closed({fd}));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (fd == 0) {
      // No commands to read: the Init alone, then the end of input ends the run.
      EXPECT_NE(r.out.find("Talking to port"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("'BOOKS'"), std::string::npos) << r.out;  // the Init's database list
      EXPECT_EQ(r.out.find("unable"), std::string::npos) << r.out;
    } else {
      if (fd != 1) {
        EXPECT_NE(r.out.find(kFound), std::string::npos) << r.out;
      }
      EXPECT_TRUE(ReadFile(records) == ReadFile(want)) << "the records file differs from the one written with all open";
    }
  }
}

}  // namespace
}  // namespace kuvztest
