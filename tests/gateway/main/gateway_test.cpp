// The gateway's main task, menu and service stand-in, end to end on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <sstream>
#include <chrono>
#include <climits>
#include <optional>
#include <set>
#include <thread>

#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/localuser.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F&& done, std::chrono::milliseconds timeout = 20s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// The names in a directory.
std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.insert(e->d_name);
    }
    closedir(d);
  }
  return out;
}

std::string Listing(const std::set<std::string>& names) {
  std::string t;
  for (const std::string& n : names) t += n + "\n";
  return t;
}

std::string ThisUser() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "root";
}

// Handlers, spares and template started through a script that first sleeps `seconds`.
void SlowStart(Gateway& gw, int seconds) {
  const std::string slow = gw.dir() / "slow-start";
  WriteFile(slow, "#!/bin/sh\nsleep " + std::to_string(seconds) + "\nexec " + Gateway::Program() + " \"$@\"\n");
  ASSERT_EQ(chmod(slow.c_str(), 0700), 0);
  gw.conf()["kuvzconn"] = slow;
}

TEST(GatewayMain, SecondMainRefusedUntilTheFirstIsGone) {
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  RunResult second = gw.Run({"-m"});
  EXPECT_EQ(second.status, 255);
  EXPECT_NE(second.out.find("is already running (as process 0x"), std::string::npos) << second.out;
  EXPECT_TRUE(gw.main().Running());
  // With its socket files elsewhere (a login's XDG_RUNTIME_DIR, not the unit's directory), it
  // shares no segment with the first, which is found by its process.
  const std::string elsewhere = gw.dir() / "elsewhere";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  gw.env()["KUVZ_RUN_DIR"] = elsewhere;
  second = gw.Run({"-m"});
  gw.env().erase("KUVZ_RUN_DIR");
  EXPECT_EQ(second.status, 255) << gw.Log();
  EXPECT_NE(second.out.find("is already running (as process 0x"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("with another socket directory than " + elsewhere), std::string::npos) << second.out;
  EXPECT_TRUE(gw.main().Running());

  gw.main().Signal(SIGKILL);
  gw.main().Wait(10s);
  gw.Forget();
  gw.Start();
  EXPECT_TRUE(gw.listening()) << gw.Log();
  EXPECT_TRUE(gw.main().Running());
}

// A socket listening on every address at `port`, which a main task then waits for; -1 on failure.
int ListenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 || listen(fd, 4) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

// A port in use is waited for: each wait is logged as well as written to standard error,
// the first line saying for how long, and the gateway listens once the port is free.
TEST(GatewayMain, ABusyPortIsLoggedAndWaitedFor) {
  Gateway gw;
  const int blocker = ListenOn(gw.port());
  ASSERT_GE(blocker, 0);
  gw.Start(false);  // the blocker answers its wait for the port
  const std::string busy = "Server port (" + std::to_string(gw.port()) + ") is busy, waiting...\n";
  EXPECT_TRUE(gw.WaitLog(busy, 10s)) << gw.Log();
  EXPECT_NE(gw.main().Stderr().find(busy), std::string::npos) << gw.main().Stderr();
  // The first line says how long the wait lasts.
  const std::string first = "Server port (" + std::to_string(gw.port()) +
                            ") on every address is in use: waiting up to 50 seconds for it, then giving up\n";
  EXPECT_LT(gw.Log().find(first), gw.Log().find(busy)) << gw.Log();
  EXPECT_NE(gw.main().Stderr().find(first), std::string::npos) << gw.main().Stderr();
  close(blocker);
  ASSERT_TRUE(WaitForPort(gw.port(), 30s)) << gw.Log();
  EXPECT_TRUE(gw.WaitLog("Connection handler started")) << gw.Log();  // that probe's: all is set up
  gw.main().Signal(SIGTERM);
  const auto status = gw.main().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
}

// A port that stays busy ends the start: the fatal line names the address and the port,
// as the first line of the wait did.
TEST(GatewayMain, APortThatStaysBusyEndsTheStartNamingAddressAndPort) {
  Gateway gw;
  gw.conf()["tcpip_address"] = "127.0.0.1";
  // The error texts, as the README's install puts them in the working directory.
  const std::string beside = Gateway::Program().substr(0, Gateway::Program().rfind('/') + 1);
  WriteFile(gw.dir() / "qbcore.err", ReadFile(beside + "qbcore.err"));
  const int blocker = ListenOn(gw.port());
  ASSERT_GE(blocker, 0);
  gw.Start(false);
  const auto status = gw.main().Wait(120s);  // six tries ten seconds apart
  close(blocker);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  const std::string fatal = "Server port " + std::to_string(gw.port()) + " on 127.0.0.1 is busy\n";
  EXPECT_NE(gw.Log().find(fatal), std::string::npos) << gw.Log();
  EXPECT_NE(gw.main().Stdout().find(fatal), std::string::npos) << gw.main().Stdout();
  gw.Forget();
}

// A stop while the main task waits for its port is a stop like any other: the log says
// it, the exit status is the unit's success, and no socket file is left.
TEST(GatewayMain, ASignalWhileThePortIsBusyStopsInOrder) {
  Gateway gw;
  const std::string run = gw.dir() / "run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  gw.env()["KUVZ_RUN_DIR"] = run;
  const int blocker = ListenOn(gw.port());
  ASSERT_GE(blocker, 0);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string busy = "Server port (" + std::to_string(gw.port()) + ") is busy, waiting...\n";
    const size_t waits = gw.Count(busy);
    gw.Start(false);
    ASSERT_TRUE(WaitFor([&] { return gw.Count(busy) > waits; }, 10s)) << gw.Log();
    const size_t stops = gw.Count("KUVZ3950 shut down");
    gw.main().Signal(sig);
    const auto status = gw.main().Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 255);
    EXPECT_EQ(gw.Count("KUVZ3950 shut down"), stops + 1) << gw.Log();
    EXPECT_EQ(Listing(Entries(run)), "");
    gw.Forget();
  }
  close(blocker);
}

TEST(GatewayMain, FlagsAndUserInterfaceWithoutMainTask) {
  Gateway gw;
  RunResult ui = gw.Run({"-u"});
  EXPECT_EQ(ui.status, 255);
  EXPECT_NE(ui.out.find("Run main kuvz3950 server process (" + Gateway::Program() + " -m) first"),
            std::string::npos) << ui.out;
  RunResult bad = gw.Run({"-x"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(bad.err.find("Usage: "), std::string::npos);
  EXPECT_NE(bad.err.find("    m - main task\n"), std::string::npos);
  // Every way in is named, with the program as it was started.
  for (const std::string& line : {Gateway::Program() + " -install [-replace]\n", Gateway::Program() + " -remove\n",
                                  std::string("-w <day/month/year>: "), std::string("-b: ")}) {
    EXPECT_NE(bad.err.find(line), std::string::npos) << line << bad.err;
  }
  RunResult none = gw.Run({});
  EXPECT_EQ(none.status, 255);
  EXPECT_NE(none.out.find("Try using " + Gateway::Program() + " -u next time"), std::string::npos) << none.out;
}

// A misspelt item is named at start with its file and line, on standard output too (so it
// shows when the log item itself is misspelt), and the gateway still starts; a mapping
// directory that the handlers cannot read is named with its path, and so is a data file of
// the working directory that cannot be read, with the copy used in its place. Known items, bare or for
// a task, are not named.
TEST(GatewayMain, ItemsNothingReadsAndUnreadableMappingDirectoriesAreLoggedAtStart) {
  Gateway gw;
  gw.conf()["tcpip_adress"] = "127.0.0.1";
  gw.conf()["log_file"] = "other.log";
  gw.conf()["z3950conn.msglg"] = "trace";
  gw.conf()["z3950conn.KUV.TIMEOUT"] = "5";
  gw.conf()["spare_handlers"] = "0";
  gw.conf()["RECMAP"] = gw.dir() / "missing";
  gw.conf()["LOCALRECMAP"] = gw.dir() / "kuvsrvr.cfg";
  // Data files of the site's that cannot be read (a link to itself, as root can read any).
  for (const char* file : {"kuvzbib1.cfg", "v3.tbl", "qbcore.err"}) {
    ASSERT_EQ(symlink(file, (gw.dir() / file).c_str()), 0);
  }
  gw.Start(false);
  ASSERT_TRUE(gw.listening()) << gw.Log();
  const std::string beside = Gateway::Program().substr(0, Gateway::Program().rfind('/') + 1);
  for (const std::string file : {"kuvzbib1.cfg", "v3.tbl"}) {
    EXPECT_TRUE(gw.WaitLog(file + " in " + std::filesystem::canonical(gw.dir().path()).string() +
                           " cannot be read: Too many levels of symbolic links - " + beside + file + " is used in its place\n"))
        << gw.Log();
  }
  EXPECT_NE(gw.Log().find("qbcore.err in the working directory cannot be read: Too many levels of symbolic links"),
            std::string::npos) << gw.Log();
  // The handler of the start's probe, with the type table beside the program, served it.
  EXPECT_TRUE(gw.WaitLog("KUVZ3950 accepted connection")) << gw.Log();
  const std::string cfg = ReadFile(gw.dir() / "kuvsrvr.cfg");
  auto lineOf = [&](const std::string& item) {
    const size_t at = cfg.find("\n" + item + " = ");
    return at == std::string::npos ? 0 : 2 + std::count(cfg.begin(), cfg.begin() + static_cast<long>(at), '\n');
  };
  const std::string log = gw.Log();
  const std::string out = gw.main().Stdout();
  for (const char* item : {"tcpip_adress", "log_file", "z3950conn.msglg"}) {
    const std::string line = "kuvsrvr.cfg line " + std::to_string(lineOf(item)) + ": unknown item " + item + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << line << log;
    EXPECT_NE(out.find(line), std::string::npos) << line << out;
  }
  EXPECT_EQ(gw.Count("unknown item"), 3u) << log;
  EXPECT_NE(log.find("Mapping directory " + gw.dir() / "missing (RECMAP) cannot be read: No such file or directory"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Mapping directory " + gw.dir() / "kuvsrvr.cfg (LOCALRECMAP) cannot be read: Not a directory"),
            std::string::npos) << log;
}

// A configuration the main task cannot serve with stops its start and says why, the whole
// line however long its paths: a file it cannot read is not taken for one without items,
// and a server address of another form is named with the form it must have (else every
// association would end unanswered). No such start leaves its shared segments behind.
TEST(GatewayMain, AConfigurationItCannotServeWithStopsTheStartSayingWhy) {
  Gateway gw;
  // A long directory: the fatal line is longer than an error text.
  const std::string work = gw.dir() / std::string(80, 'w');
  std::filesystem::create_directories(work);
  ASSERT_EQ(chmod(gw.dir().path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(work.c_str(), 0755), 0);
  const std::string config = work + "/kuvsrvr.cfg";
  // Mappings where the file says: the default recmap/, which only a configuration that was
  // not read leaves, is not there.
  std::filesystem::create_directories(work + "/maps");
  const std::string runnable = "tcpip_port = \"" + std::to_string(gw.port()) + "\"\nkuvzconn = \"" + Gateway::Program() +
                               "\"\nRECMAP = \"" + work + "/maps\"\n";
  std::string servers33;
  for (int n = 1; n <= 33; ++n) servers33 += "server_addr" + std::to_string(n) + " = \"/2/127.0.0.1/" + std::to_string(7000 + n) + "\"\n";
  struct Case {
    const char* what;
    std::optional<std::string> text;  // none: no kuvsrvr.cfg
    bool asNobody;                    // run as nobody, the file root's with mode 0600
    std::string message;              // the first line after the start's
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false, "Fatal error: cannot read " + config + ": No such file or directory\n"},
      {"a file the user cannot read", runnable, true, "Fatal error: cannot read " + config + ": Permission denied\n"},
      {"an empty file", "", false,
       "Fatal error: Configuration file " + config + " is empty: the gateway needs at least the items tcpip_port (the "
       "port it listens on) and kuvzconn (the program of its connection handlers)\n"},
      // Only blanks and comments: the missing items are the cause, before anything that follows from them.
      {"only comments and blanks", "/* the gateway */\n\n   \n/* nothing yet */\n", false,
       "Fatal error: Configuration file " + config + " holds no items (only blanks or comments): the gateway needs at "
       "least the items tcpip_port (the port it listens on) and kuvzconn (the program of its connection handlers)\n"},
      {"host:port", runnable + "server_addr1 = \"/2/127.0.0.1/7001\"\nserver_addr2 = \"127.0.0.1:31936\"\n", false,
       "Fatal error: Configuration item server_addr2 is \"127.0.0.1:31936\": a KUV server's address has the form "
       "/2/HOST/PORT (for example /2/kuv1.example.org/7001)\n"},
      {"a port above 65535", runnable + "server_addr1 = \"/2/127.0.0.1/99999\"\n", false,
       "Fatal error: Configuration item server_addr1 is \"/2/127.0.0.1/99999\": its port 99999 is not one from 1 to 65535\n"},
      {"port 0", runnable + "server_addr1 = \"/2/127.0.0.1/7001\"\nz3950conn.server_addr2 = \"/2/127.0.0.1/0\"\n", false,
       "Fatal error: Configuration item server_addr2 is \"/2/127.0.0.1/0\": its port 0 is not one from 1 to 65535\n"},
      {"a gap in the numbering", runnable + "server_addr1 = \"/2/127.0.0.1/7001\"\nserver_addr3 = \"/2/127.0.0.1/7003\"\n", false,
       "Fatal error: Configuration item server_addr3 is not read: server_addr2 is missing (the KUV servers are read from "
       "server_addr1 up to the first number that is not there)\n"},
      {"no server_addr1", runnable + "SERVER_ADDR2 = \"/2/127.0.0.1/7002\"\n", false,
       "Fatal error: Configuration item server_addr2 is not read: server_addr1 is missing"},
      {"a leading zero", runnable + "server_addr01 = \"/2/127.0.0.1/7001\"\n", false,
       "Fatal error: Configuration item server_addr01 is not read: the KUV servers are numbered server_addr1, "
       "server_addr2 ... without leading zeros\n"},
      {"more servers than are read", runnable + servers33, false,
       "Fatal error: Configuration item server_addr33 is not read: at most 32 KUV servers are configured (server_addr1 "
       "to server_addr32)\n"},
      {"no such handler program", "tcpip_port = \"" + std::to_string(gw.port()) + "\"\nkuvzconn = \"" + work +
           "/none\"\nRECMAP = \"" + work + "/maps\"\n", false,
       "Fatal error: Cannot start process kuvzconn (" + work + "/none), error 2 (No such file or directory): check "
       "configuration item kuvzconn\n"},
  };
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  std::string notAsNobody;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(config);
    if (c.text) WriteFile(config, *c.text);
    std::vector<std::string> argv{Gateway::Program(), "-m"};
    if (c.asNobody) {
      if (geteuid() != 0) continue;  // root's file cannot be made unreadable to root
      const std::string programs = ProgramRootFor(65534, 65534, &notAsNobody);
      if (programs.empty()) continue;  // nobody cannot run the program here: said at the end
      argv[0] = programs + "/bin/kuvz3950";
      ASSERT_EQ(chmod(config.c_str(), 0600), 0);
      argv.insert(argv.begin(), nobody.begin(), nobody.end());
    }
    SpawnOptions o;
    o.cwd = work;
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const RunResult r = RunProgram(argv, "", 60s, o);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    // The cause is the first line after the start's, not what follows from it.
    const size_t started = r.out.find("Started\n");
    ASSERT_NE(started, std::string::npos) << r.out;
    const size_t second = r.out.find(": ", started) + 2;
    EXPECT_EQ(r.out.compare(second, c.message.size(), c.message), 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("is missing from"), std::string::npos) << r.out;
    EXPECT_FALSE(WaitForPort(gw.port(), 100ms));
    // A start that ends so removes the shared segments it made.
    for (const std::string& f : SegmentFiles(work)) {
      EXPECT_NE(access(f.c_str(), F_OK), 0) << f << " left behind";
      std::filesystem::remove(f);  // so that the next case, as another user, is not refused it
    }
  }
  rmdir("/tmp/kuvz-65534");  // nobody's socket directory, left empty
  if (!notAsNobody.empty()) GTEST_SKIP() << "the case as nobody was not run: " << notAsNobody;
}

// A server address fault written into kuvsrvr.cfg while the gateway runs is logged at the
// next connection, once for each change of the file, in the words of the start's check: the
// handlers started after it read the file so.
TEST(GatewayMain, AServerAddressFaultEditedInWhileRunningIsLoggedOnceAtTheNextConnection) {
  Gateway gw;
  gw.conf()["server_addr1"] = "/2/127.0.0.1/7001";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  const std::string edited = " - in " + gw.dir() / "kuvsrvr.cfg" + " as changed while the gateway runs";
  struct Edit {
    const char* what;
    std::map<std::string, std::string> items;  // set in kuvsrvr.cfg
    std::string logged;                        // the fault logged, or empty
  };
  const std::vector<Edit> edits = {
      {"a gap", {{"server_addr3", "/2/127.0.0.1/7003"}},
       "Configuration item server_addr3 is not read: server_addr2 is missing (the KUV servers are read from "
       "server_addr1 up to the first number that is not there)" + edited},
      {"the gap mended", {{"server_addr2", "/2/127.0.0.1/7002"}}, ""},
      {"an address of another form", {{"server_addr2", "127.0.0.1:7002"}},
       "Configuration item server_addr2 is \"127.0.0.1:7002\": a KUV server's address has the form /2/HOST/PORT (for "
       "example /2/kuv1.example.org/7001)" + edited},
  };
  size_t accepted = 1, faults = 0;
  for (const Edit& e : edits) {
    SCOPED_TRACE(e.what);
    for (const auto& [item, value] : e.items) gw.conf()[item] = value;
    (void)gw.Options();  // writes the configuration file again
    for (int i = 0; i < 2; ++i) {
      RawClient c(gw.port());
      ASSERT_TRUE(c.connected());
      ASSERT_TRUE(gw.WaitAccepted(++accepted)) << gw.Log();
    }
    if (!e.logged.empty()) {
      ++faults;
      EXPECT_EQ(gw.Count(e.logged), 1u) << gw.Log();
    }
    EXPECT_EQ(gw.Count(edited), faults) << gw.Log();
  }
  EXPECT_EQ(gw.Log().find("Fatal error"), std::string::npos) << gw.Log();
}

TEST(GatewayMain, ShutdownWithoutHandlers) {
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  gw.main().Signal(SIGTERM);
  const auto status = gw.main().Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  EXPECT_NE(gw.Log().find("KUVZ3950 shut down"), std::string::npos) << gw.Log();
  // The installation is free again for a new main task.
  gw.Forget();
  gw.Start();
  EXPECT_TRUE(gw.listening());
}

TEST(GatewayMain, ShutdownTellsHandlersAndKillsOneThatIgnoresIt) {
  Gateway gw;
  gw.env()["KZTPAUSE"] = "600";  // handlers hold in their start-up pause
  gw.Start(false);
  ASSERT_TRUE(gw.listening());
  RawClient client(gw.port());
  ASSERT_TRUE(client.connected());
  // The port probe's handler and the client's.
  ASSERT_TRUE(WaitFor([&] { return gw.Handlers().size() == 2; }));
  std::this_thread::sleep_for(1500ms);  // it has recorded itself in its slot
  gw.main().Signal(SIGINT);
  const auto status = gw.main().Wait(90s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  EXPECT_NE(gw.Log().find("failed to cleanup"), std::string::npos) << gw.Log();
  EXPECT_TRUE(client.ClosedWithin(10s));
}

TEST(GatewayMain, ShutdownEndsAnsweringHandlersAtOnce) {
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  RawClient a(gw.port()), b(gw.port());
  ASSERT_TRUE(gw.WaitAccepted(3));
  const auto t0 = std::chrono::steady_clock::now();
  gw.main().Signal(SIGTERM);
  const auto status = gw.main().Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // no soft kill was needed
  EXPECT_EQ(gw.Log().find("failed to cleanup"), std::string::npos) << gw.Log();
  EXPECT_TRUE(a.ClosedWithin(5s));
  EXPECT_TRUE(b.ClosedWithin(5s));
}

TEST(GatewayMain, ShutdownReachesAHandlerThatIsStillStarting) {
  Gateway gw;
  // Handlers that take two seconds to start: the shutdown comes while the client's handler
  // has its slot but has not yet recorded itself there. Without spares, so that no spare
  // made ahead takes the connection.
  SlowStart(gw, 2);
  gw.conf()["spare_handlers"] = "0";
  gw.Start(false);
  ASSERT_TRUE(gw.listening());
  ASSERT_TRUE(gw.WaitLog("Connection handler started"));  // the port probe's
  ASSERT_TRUE(WaitFor([&] { return gw.Handlers().empty(); }));
  RawClient client(gw.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(WaitFor([&] { return gw.Handlers().size() == 1; })) << [&] {
    std::string t;
    for (const auto& [pid, cmd] : gw.Handlers()) t += std::to_string(pid) + " " + cmd + "\n";
    t += "spares:\n";
    for (const auto& [pid, cmd] : gw.Spares()) t += std::to_string(pid) + " " + cmd + "\n";
    return t + gw.Log();
  }();
  gw.main().Signal(SIGTERM);
  const auto status = gw.main().Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  // It took its slot, got the shutdown message and ended in order before the main task.
  EXPECT_EQ(gw.Count("Connection handler started"), 2u) << gw.Log();
  EXPECT_EQ(gw.Log().find("Fatal error"), std::string::npos) << gw.Log();
  EXPECT_EQ(gw.Log().find("failed to cleanup"), std::string::npos) << gw.Log();
  EXPECT_TRUE(client.ClosedWithin(5s));
  EXPECT_TRUE(gw.Handlers().empty());
}

TEST(GatewayMain, LowestFreeSlotIsReused) {
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  auto first = std::make_unique<RawClient>(gw.port());
  ASSERT_TRUE(WaitFor([&] { return gw.HandlerSlots() == std::vector<int>{0}; }))
      << gw.Log();
  RawClient second(gw.port());
  ASSERT_TRUE(WaitFor([&] { return gw.Handlers().size() == 2; }));
  for (int round = 0; round < 3; ++round) {
    first.reset();  // its handler ends and the main task frees slot 0
    ASSERT_TRUE(WaitFor([&] { return gw.HandlerSlots() == std::vector<int>{1}; })) << round;
    std::this_thread::sleep_for(200ms);
    first = std::make_unique<RawClient>(gw.port());
    ASSERT_TRUE(WaitFor([&] {
      std::vector<int> s = gw.HandlerSlots();
      std::sort(s.begin(), s.end());
      return s == std::vector<int>{0, 1};
    })) << round;
  }
}

// Every slot taken by a connection whose Init has not been accepted: a newcomer takes the
// slot of the one open longest, whose handler ends (and its client is closed), logged each.
TEST(GatewayMain, ConnectionBeyondTheLastSlotTakesTheSlotOfTheLongestWaiting) {
  Gateway gw;
  // Cheap stand-in handlers that hold their slot and never accept an Init:
  // "tail -f /dev/null -n <slot>".
  gw.conf()["kuvzconn"] = "tail -f /dev/null";
  gw.conf()["spare_handlers"] = "0";  // a stand-in spare would never take its connection
  gw.Start(false);
  ASSERT_TRUE(gw.listening());
  // The port probe holds slot 0: 255 clients take the rest.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 255; ++i) {
    clients.push_back(std::make_unique<RawClient>(gw.port()));
    ASSERT_TRUE(clients.back()->connected()) << i;
    // Each its own moment, so that which waited longest is plain.
    if (i < 3) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitFor([&] { return gw.Handlers().size() == 256; }, 60s)) << gw.Handlers().size();
  const std::string taken = "All 256 connection slots are in use: the connection of slot ";
  std::vector<std::unique_ptr<RawClient>> newcomers;
  for (int i = 0; i < 3; ++i) {
    newcomers.push_back(std::make_unique<RawClient>(gw.port()));
    ASSERT_TRUE(gw.WaitLog(taken + std::to_string(i) + " from ")) << i << gw.Log();
    if (i > 0) {
      EXPECT_TRUE(clients[static_cast<size_t>(i - 1)]->ClosedWithin(10s)) << i;
    }
  }
  EXPECT_TRUE(WaitFor([&] { return gw.Handlers().size() == 256; }));
  EXPECT_FALSE(clients[2]->ClosedWithin(200ms));
  for (auto& n : newcomers) EXPECT_FALSE(n->ClosedWithin(200ms));
  EXPECT_EQ(gw.Count(taken), 3u) << gw.Log();
  EXPECT_EQ(gw.Count("new connections are hung up"), 0u) << gw.Log();
  gw.KillHandlers();
}

// The pids of the processes that logged `text`, in log order.
std::vector<int> LoggedPids(const std::string& log, const std::string& text) {
  std::vector<int> pids;
  size_t line = 0;
  while (line < log.size()) {
    size_t end = log.find('\n', line);
    if (end == std::string::npos) end = log.size();
    if (log.substr(line, end - line).find(text) != std::string::npos) pids.push_back(std::atoi(log.c_str() + line));
    line = end + 1;
  }
  return pids;
}

bool ProcessGone(int pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  return WaitFor([&] { return access(stat.c_str(), F_OK) != 0; }, 10s);
}

// Associations one after another: each has a process of its own that logs one handler
// start, with spares started ahead (the default) and without them (0).
TEST(GatewaySpares, EachAssociationHasItsOwnProcessWithOrWithoutSpares) {
  for (const char* spares : {"4", "0"}) {
    SCOPED_TRACE(spares);
    Gateway gw;
    gw.conf()["spare_handlers"] = spares;
    gw.Start();
    ASSERT_TRUE(gw.listening());
    const size_t want = std::string(spares) == "0" ? 0 : 4;
    ASSERT_TRUE(WaitFor([&] { return gw.Spares().size() == want; })) << gw.Spares().size();
    std::map<int, std::string> ready = gw.Spares();
    constexpr size_t kAssociations = 50;
    for (size_t i = 0; i < kAssociations; ++i) {
      RawClient c(gw.port());
      ASSERT_TRUE(c.connected()) << i;
      ASSERT_TRUE(gw.WaitAccepted(i + 2)) << i << gw.Log();
    }
    ASSERT_TRUE(gw.WaitNoHandlers());
    const std::string log = gw.Log();
    const std::vector<int> started = LoggedPids(log, "KUVZ3950 Connection handler started");
    const std::vector<int> accepted = LoggedPids(log, "KUVZ3950 accepted connection");
    ASSERT_EQ(started.size(), kAssociations + 1) << log;  // the port probe's first
    EXPECT_EQ(started, accepted);
    EXPECT_EQ(std::set<int>(started.begin(), started.end()).size(), started.size()) << log;
    // The first association after the probe went to a spare that was waiting for it.
    if (want > 0) {
      EXPECT_EQ(ready.count(started[1]), 1u) << log;
    }
    EXPECT_EQ(log.find("Fatal error"), std::string::npos) << log;
    EXPECT_TRUE(WaitFor([&] { return gw.Spares().size() == want; }));
  }
}

// The shutdown ends the association and the idle spares; no spare outlives the main task.
TEST(GatewaySpares, ShutdownEndsIdleSparesAndTheLiveAssociation) {
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  ASSERT_TRUE(WaitFor([&] { return gw.Spares().size() == 4; }));
  RawClient client(gw.port());
  ASSERT_TRUE(gw.WaitAccepted(2));
  ASSERT_TRUE(WaitFor([&] { return gw.Handlers().size() == 1 && gw.Spares().size() == 4; }));
  std::map<int, std::string> all = gw.AllChildren();
  ASSERT_GT(gw.SpareTemplatePid(), 0);
  all[gw.SpareTemplatePid()] = "the spare template";
  const auto t0 = std::chrono::steady_clock::now();
  gw.main().Signal(SIGTERM);
  const auto status = gw.main().Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_TRUE(client.ClosedWithin(5s));
  for (const auto& [pid, cmd] : all) EXPECT_TRUE(ProcessGone(pid)) << pid << " " << cmd;
  EXPECT_EQ(gw.Log().find("failed to cleanup"), std::string::npos) << gw.Log();
  EXPECT_NE(gw.Log().find("KUVZ3950 shut down"), std::string::npos) << gw.Log();
}

// Spares killed while they wait: the next connections are still served, and the pool is
// filled again. A spare_handlers value out of range is logged and the default used.
TEST(GatewaySpares, KilledIdleSparesAreReplacedAndABadCountIsLogged) {
  Gateway gw;
  gw.conf()["spare_handlers"] = "65";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  EXPECT_NE(gw.Log().find("Configuration item spare_handlers is not a number from 0 to 64: 65 (using 4)"),
            std::string::npos) << gw.Log();
  ASSERT_TRUE(WaitFor([&] { return gw.Spares().size() == 4; }));
  const std::map<int, std::string> killed = gw.Spares();
  for (const auto& [pid, cmd] : killed) ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Reaped by the main task, which has dropped them from its pool.
  for (const auto& [pid, cmd] : killed) ASSERT_TRUE(ProcessGone(pid));
  for (size_t i = 0; i < 3; ++i) {
    RawClient c(gw.port());
    ASSERT_TRUE(c.connected()) << i;
    ASSERT_TRUE(gw.WaitAccepted(i + 2)) << i << gw.Log();
  }
  ASSERT_TRUE(gw.WaitNoHandlers());
  for (int pid : LoggedPids(gw.Log(), "KUVZ3950 accepted connection")) EXPECT_EQ(killed.count(pid), 0u);
  ASSERT_TRUE(WaitFor([&] { return gw.Spares().size() == 4; }));
  for (const auto& [pid, cmd] : gw.Spares()) EXPECT_EQ(killed.count(pid), 0u);
  EXPECT_TRUE(gw.main().Running());
}

// Spares are copies of one spare template. Killed, the template leaves its spares to
// serve; connections are served still, and a new template takes over some seconds
// later. An edited configuration file retires the template and its spares alike.
TEST(GatewaySpares, SparesAreCopiesOfATemplateReplacedWhenKilledOrStale) {
  Gateway gw;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  ASSERT_TRUE(WaitFor([&] { return gw.Spares().size() == 4; }));
  const int first = gw.SpareTemplatePid();
  ASSERT_GT(first, 0);
  for (const auto& [pid, cmd] : gw.Spares()) EXPECT_EQ(Gateway::ParentOf(pid), first) << cmd;

  const std::map<int, std::string> made = gw.Spares();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  ASSERT_TRUE(ProcessGone(first));
  EXPECT_EQ(gw.Spares(), made);  // another process is their parent now
  size_t accepted = 1;
  const auto serveOne = [&] {
    RawClient c(gw.port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(gw.WaitAccepted(++accepted)) << gw.Log();
  };
  serveOne();
  EXPECT_EQ(made.count(LoggedPids(gw.Log(), "KUVZ3950 accepted connection").back()), 1u) << gw.Log();
  for (int i = 0; i < 5; ++i) serveOne();
  ASSERT_TRUE(gw.WaitNoHandlers());
  EXPECT_NE(gw.Log().find("made no spare"), std::string::npos) << gw.Log();
  // A new template after the pause, when the pool is next filled: one association a
  // second keeps it in use meanwhile (each one's spare is replaced).
  auto served = std::chrono::steady_clock::now();
  const auto now = [] { return std::chrono::steady_clock::now(); };
  const auto serveNowAndThen = [&] {
    if (now() - served < 1s) return;
    serveOne();
    served = now();
  };
  int second = 0;
  ASSERT_TRUE(WaitFor([&] {
    second = gw.SpareTemplatePid();
    if (second > 0 && second != first) return true;
    serveNowAndThen();
    return false;
  }, 40s)) << gw.Log();
  // Spares come from it again (those started as programs meanwhile are used first).
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& [pid, cmd] : gw.Spares()) {
      if (Gateway::ParentOf(pid) == second) return true;
    }
    serveNowAndThen();
    return false;
  }, 40s)) << gw.Log();
  ASSERT_TRUE(gw.WaitNoHandlers());

  // What a spare read before its connection came: the configuration, and the error texts
  // it keeps from its template.
  const std::function<void()> edits[] = {
      [&] {
        gw.conf()["comment"] = "edited";
        (void)gw.Options();  // writes the configuration file again
      },
      [&] {
        const std::string beside = Gateway::Program().substr(0, Gateway::Program().rfind('/') + 1);
        WriteFile(gw.dir() / "qbcore.err", ReadFile(beside + "qbcore.err"));
      },
  };
  int current = second;
  for (const auto& edit : edits) {
    ASSERT_TRUE(WaitFor([&] { return gw.Spares().size() == 4; })) << gw.Log();
    const std::map<int, std::string> stale = gw.Spares();
    edit();
    serveOne();
    ASSERT_TRUE(gw.WaitNoHandlers());
    const std::vector<int> pids = LoggedPids(gw.Log(), "KUVZ3950 accepted connection");
    EXPECT_EQ(stale.count(pids.back()), 0u);
    int next = 0;
    ASSERT_TRUE(WaitFor([&] {
      next = gw.SpareTemplatePid();
      return next > 0 && next != current;
    }, 60s)) << gw.Log();
    EXPECT_TRUE(ProcessGone(current));
    current = next;
  }
  EXPECT_EQ(gw.Log().find("Fatal error"), std::string::npos) << gw.Log();
}

// A template slower to start (4 s here) than the first connection's wait for a spare is let
// go, and so are the copies it makes late: they end without an error, and the pool fills
// with spares started as programs.
TEST(GatewaySpares, ATemplateTooSlowForTheFirstConnectionIsLetGoQuietly) {
  Gateway gw;
  SlowStart(gw, 4);
  gw.Start();
  ASSERT_TRUE(gw.listening());
  ASSERT_TRUE(gw.WaitLog("made no spare")) << gw.Log();
  ASSERT_TRUE(WaitFor([&] {
    if (gw.SpareTemplatePid() != 0) return false;
    for (const auto& [pid, cmd] : gw.AllChildren()) {
      if (cmd.find(" -t ") != std::string::npos) return false;
    }
    return true;
  })) << gw.Log();
  ASSERT_TRUE(gw.WaitSparesReady());
  const std::string log = gw.Log();
  EXPECT_EQ(log.find("bad hand-over"), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot announce"), std::string::npos) << log;
  EXPECT_EQ(log.find("Fatal error"), std::string::npos) << log;
}

// The pid of an event socket file ("kuvz.ev.<pid>.<nonce>"), 0 for another file.
int EventFilePid(const std::string& name) {
  return name.rfind("kuvz.ev.", 0) == 0 ? std::atoi(name.c_str() + 8) : 0;
}


// Each process of the installation removes its socket files when it ends, and whoever
// reaps one that was killed removes what it left: after 200 associations, some of them
// killed, the socket directory holds what it held before, a file for each live process
// (main task, spare template, idle spares) and queue. A stop leaves neither socket files
// nor shared segments.
TEST(GatewayFiles, EndedProcessesLeaveNoSocketFilesAndAStopLeavesNone) {
  Gateway gw;
  const std::string run = gw.dir() / "run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  gw.env()["KUVZ_RUN_DIR"] = run;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  ASSERT_TRUE(gw.WaitSparesReady());
  const std::set<std::string> before = Entries(run);
  // The records of the shared segments' names (NAME.shm) stay while the gateway runs.
  const auto record = [](const std::string& n) { return n.size() > 4 && n.compare(n.size() - 4, 4, ".shm") == 0; };
  std::set<std::string> queues;
  for (const std::string& n : before) {
    if (EventFilePid(n) == 0 && !record(n)) queues.insert(n);
  }
  ASSERT_EQ(queues.size(), 1u) << Listing(before);  // MAINTQUE
  // The files are the queues' and one for each live process, no other.
  std::string trouble;
  const auto accounted = [&] {
    std::set<int> live{gw.main().pid()};
    for (const auto& [pid, cmd] : gw.Spares()) live.insert(pid);
    if (const int t = gw.SpareTemplatePid(); t > 0) live.insert(t);
    const std::set<std::string> files = Entries(run);
    std::set<std::string> q;
    std::multiset<int> pids;
    for (const std::string& n : files) {
      if (const int pid = EventFilePid(n); pid != 0) pids.insert(pid);
      else if (!record(n)) q.insert(n);
    }
    trouble = Listing(files);
    return q == queues && pids == std::multiset<int>(live.begin(), live.end());
  };
  ASSERT_TRUE(accounted()) << trouble;
  const std::string shm = SegmentFiles(gw.dir().path()).front();
  ASSERT_EQ(access(shm.c_str(), F_OK), 0) << shm;

  // 20 rounds of 10 associations at once; in each, two handlers are killed outright.
  size_t accepted = 1, killed = 0;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 10; ++i) {
      clients.push_back(std::make_unique<RawClient>(gw.port()));
      ASSERT_TRUE(clients.back()->connected()) << round;
    }
    accepted += clients.size();
    ASSERT_TRUE(gw.WaitAccepted(accepted)) << round << gw.Log();
    int n = 0;
    for (const auto& [pid, cmd] : gw.Handlers()) {
      if (n++ < 2 && kill(pid, SIGKILL) == 0) ++killed;
    }
  }
  EXPECT_GE(killed, 30u);
  ASSERT_TRUE(gw.WaitNoHandlers(60s));
  ASSERT_TRUE(gw.WaitSparesReady());
  // The files of a process that has just ended go when it is reaped.
  EXPECT_TRUE(WaitFor(accounted, 10s)) << "before:\n" << Listing(before) << "after:\n" << trouble;

  gw.main().Signal(SIGTERM);
  const auto status = gw.main().Wait(60s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
  EXPECT_EQ(Listing(Entries(run)), "");
  for (const std::string& f : SegmentFiles(gw.dir().path())) EXPECT_NE(access(f.c_str(), F_OK), 0) << f;
  EXPECT_EQ(gw.Log().find("Fatal error"), std::string::npos) << gw.Log();
}

// An operator's rm -rf of the run directory, or a clean-up of /tmp, takes every socket file
// of a running gateway: SIGTERM still stops the main task, its handlers and its spares.
TEST(GatewayFiles, AStopWithTheSocketFilesGoneEndsEveryProcess) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Gateway gw;
  const std::string run = gw.dir() / "run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  gw.env()["KUVZ_RUN_DIR"] = run;
  gw.conf()["spare_handlers"] = "2";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  ASSERT_TRUE(gw.WaitSparesReady());
  RawClient client(gw.port());
  ASSERT_TRUE(gw.WaitAccepted(2));
  ASSERT_TRUE(WaitFor([&] { return !gw.Handlers().empty(); }));
  std::filesystem::remove_all(run);
  gw.main().Signal(SIGTERM);
  const auto status = gw.main().Wait(60s);
  ASSERT_TRUE(status.has_value()) << gw.Log();
  EXPECT_EQ(*status, 255);
  std::map<int, std::string> left;
  EXPECT_TRUE(WaitFor([&] { return (left = Gateway::ChildrenOf(getpid())).empty(); }, 15s)) << [&] {
    std::string t;
    for (const auto& [pid, cmd] : left) t += std::to_string(pid) + " " + cmd + "\n";
    return t;
  }() << gw.Log();
  EXPECT_TRUE(client.ClosedWithin(5s));
  EXPECT_NE(gw.Log().find("KUVZ3950 shut down"), std::string::npos) << gw.Log();
}

TEST(GatewayMenu, ScriptedRunListsUsersAndShutsDown) {
  Gateway gw;
  gw.conf()["pager"] = "cat";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  RawClient client(gw.port());
  ASSERT_TRUE(gw.WaitAccepted(2));
  // The handler looks the client's host name up while its association starts; the list
  // shows the name once it is known, even before any request.
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char name[NI_MAXHOST] = "127.0.0.1";
  (void)getnameinfo(reinterpret_cast<sockaddr*>(&loopback), sizeof loopback, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD);
  std::string listed;
  EXPECT_TRUE(WaitFor([&] {
    listed = gw.Run({"-u"}, "1\n\n9\n").out;
    return listed.find(std::string(" ") + name) != std::string::npos;
  }, 20s)) << listed;

  RunResult menu = gw.Run({"-u"}, "1\n\n7\n9\n");
  EXPECT_EQ(menu.status, 0) << menu.out << menu.err;
  // The title names the installation's folder.
  EXPECT_NE(menu.out.find("KUVZ3950 (" + std::filesystem::canonical(gw.dir().path()).string() + "), V1.0: Menu."),
            std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("Username                          Conn#"), std::string::npos);
  EXPECT_NE(menu.out.find(" unknown                           "), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find(name), std::string::npos) << menu.out;
  EXPECT_NE(menu.out.find("Press RETURN to continue: "), std::string::npos);
  EXPECT_NE(menu.out.find("\nInvalid menu option\n"), std::string::npos);

  client.Close();
  ASSERT_TRUE(WaitFor([&] { return gw.Handlers().empty(); }));
  RunResult empty = gw.Run({"-u"}, "1\n9\n");
  EXPECT_NE(empty.out.find("\nNo Z39.50 sessions in use\n"), std::string::npos) << empty.out;

  // Typed in lower case, sent by the menu itself: there is no service manager.
  RunResult stop = gw.Run({"-u"}, "shutdown\n");
  EXPECT_NE(stop.out.find("\nKUVZ3950 shutting down...\n"), std::string::npos) << stop.out;
  EXPECT_EQ(stop.status, 0);
  const auto status = gw.main().Wait(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 255);
}

// Option 2 runs the site's administration program from the installation root; when there
// is none, or it cannot be run, the menu says which file it looked for and why.
TEST(GatewayMenu, AdministrationOptionRunsTheSitesProgramOrSaysWhyNot) {
  Gateway gw;
  gw.conf()["qbroot"] = gw.dir().path();
  gw.Start();
  ASSERT_TRUE(gw.listening());
  const std::string admin = gw.dir() / "kuvzadmin";
  RunResult none = gw.Run({"-u"}, "2\n9\n");
  EXPECT_NE(none.out.find("Cannot run " + admin + ": there is no such file.\n"), std::string::npos) << none.out;
  EXPECT_NE(none.out.find("kuvz does not ship one"), std::string::npos) << none.out;
  WriteFile(admin, "#!/bin/sh\necho administration here\n");
  ASSERT_EQ(chmod(admin.c_str(), 0600), 0);
  RunResult plain = gw.Run({"-u"}, "2\n9\n");
  EXPECT_NE(plain.out.find("Cannot run " + admin + ": it is not an executable file"), std::string::npos) << plain.out;
  ASSERT_EQ(chmod(admin.c_str(), 0700), 0);
  RunResult ran = gw.Run({"-u"}, "2\n9\n");
  EXPECT_NE(ran.out.find("administration here"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("Cannot run"), std::string::npos) << ran.out;
}

// The console names itself when it cannot start for want of a socket directory, with the
// owner the directory needs and where its name came from; a runtime directory inherited
// from another user (runuser keeps root's XDG_RUNTIME_DIR) is passed over.
TEST(GatewayMenu, SocketDirectoryFaultsNameTheConsoleAndAForeignRuntimeDirectoryIsPassedOver) {
  Gateway gw;
  gw.env()["KUVZ_RUN_DIR"] = gw.dir() / "no/such/dir";
  RunResult bad = gw.Run({"-u"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_NE(bad.out.find("Fatal error: Cannot start kuvz3950 (task z3950ui): cannot make the socket directory "), std::string::npos)
      << bad.out;
  // The whole reason, longer than a fatal message holds, is on standard error.
  EXPECT_NE(bad.err.find("Cannot start kuvz3950 (task z3950ui): cannot make the socket directory " + gw.dir() / "no/such/dir"),
            std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("it must be a directory of " + ThisUser() + " (uid " + std::to_string(geteuid()) + ") with mode 0700"),
            std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("(from KUVZ_RUN_DIR: set KUVZ_RUN_DIR to another directory, or unset it)"), std::string::npos) << bad.err;

  if (geteuid() != 0) GTEST_SKIP() << "another user's runtime directory needs root to make";
  // As nobody, with a runtime directory of root's that nobody may not enter.
  const std::string xdg = gw.dir() / "root-runtime";
  ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
  ASSERT_EQ(chmod(gw.dir().path().c_str(), 0755), 0);
  std::string why;
  const std::string programs = ProgramRootFor(65534, 65534, &why);
  if (!programs.empty()) gw.UseProgramsIn(programs);
  const std::string probe = "test -x '" + gw.program() + "'";
  if (RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c", probe}).status != 0) {
    GTEST_SKIP() << "nobody cannot run " << gw.program() << (why.empty() ? "" : ": " + why);
  }
  gw.env().erase("KUVZ_RUN_DIR");
  gw.env()["XDG_RUNTIME_DIR"] = xdg;
  gw.conf().erase("logfile");  // in a directory of root's
  SpawnOptions o = gw.Options();
  ASSERT_EQ(chmod((gw.dir() / "kuvsrvr.cfg").c_str(), 0644), 0);
  RunResult as = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", gw.program(), "-u"},
                            "", 60s, o);
  EXPECT_EQ(as.status, 255);
  EXPECT_NE(as.out.find("Run main kuvz3950 server process"), std::string::npos) << as.out << as.err;
  EXPECT_EQ(as.out.find("Cannot start"), std::string::npos) << as.out;
  rmdir("/tmp/kuvz-65534");  // the fallback, left empty by a console that found no gateway
}


// A console that cannot reach the gateway says on its terminal what it found: the main
// task that runs with another socket directory; as root, the gateway user's socket
// directory and shared segment, with the user to run as. None of it goes into the log.
TEST(GatewayMenu, AConsoleThatCannotReachTheGatewaySaysWhatItFoundOnTheTerminal) {
  Gateway gw;
  const std::string run = gw.dir() / "run", other = gw.dir() / "other";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  gw.env()["KUVZ_RUN_DIR"] = run;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  SpawnOptions o = gw.Options();
  // In the same socket directory, from another folder: the console names the folder whose
  // gateway runs there.
  const std::string home = std::filesystem::canonical(gw.dir().path()).string();
  const std::string bare = home + "/bare", own = home + "/own";
  ASSERT_EQ(mkdir(bare.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  WriteFile(own + "/kuvsrvr.cfg", "tcpip_port = \"2100\"\n");
  const struct {
    std::string cwd, says;
  } folders[] = {
      {bare, "this folder (" + bare + ") has no kuvsrvr.cfg of its own"},
      {own, "this folder (" + own + ") has a kuvsrvr.cfg of its own, of another installation than the one running"},
  };
  for (const auto& f : folders) {
    SCOPED_TRACE(f.cwd);
    SpawnOptions in = o;
    in.cwd = f.cwd;
    const RunResult r = RunProgram({Gateway::Program(), "-u"}, "", 60s, in);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("A main task runs in this socket directory " + run + " for the gateway in " + home + " (pid " +
                         std::to_string(gw.main().pid()) + ", user " + ThisUser() + "); " + f.says + ": run " +
                         Gateway::Program() + " -u in " + home + "\n"),
              std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("(no main task answers in the socket directory"), std::string::npos) << r.out;
    // Its handlers and spares, in the same folder, are not main tasks.
    EXPECT_EQ(r.out.find("A main task runs"), r.out.rfind("A main task runs")) << r.out;
  }
  o.env["KUVZ_RUN_DIR"] = other;
  const RunResult elsewhere = RunProgram({Gateway::Program(), "-u"}, "", 60s, o);
  EXPECT_EQ(elsewhere.status, 255);
  EXPECT_NE(elsewhere.out.find("The main task of this installation runs (process " + std::to_string(gw.main().pid()) +
                               ", user " + ThisUser() + "), but not with this console's socket directory " + other +
                               ": run the console as " + ThisUser() + ", with the main task's KUVZ_RUN_DIR"),
            std::string::npos) << elsewhere.out;
  gw.main().Signal(SIGTERM);
  ASSERT_TRUE(gw.main().Wait(30s).has_value());
  gw.Forget();
  const RunResult none = RunProgram({Gateway::Program(), "-u"}, "", 60s, o);
  EXPECT_NE(none.out.find("(no main task answers in the socket directory " + other + ")"), std::string::npos) << none.out;

  if (geteuid() != 0) GTEST_SKIP() << "another user's directory and segment need root to make";
  struct Case {
    const char* what;
    std::string runDir;  // KUVZ_RUN_DIR of the console
    std::string message;
  };
  const std::string theirs = gw.dir() / "theirs";
  ASSERT_EQ(mkdir(theirs.c_str(), 0700), 0);
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  const std::string segment = GuessedSegmentFile(gw.dir().path());
  const std::string nobody = getpwuid(65534) != nullptr ? getpwuid(65534)->pw_name : "uid 65534";
  WriteFile(segment, "");
  ASSERT_EQ(chown(segment.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(segment.c_str(), 0600), 0);
  gw.conf()["service_user"] = nobody;  // the gateway's user: the console is told to run as it
  o = gw.Options();
  const std::vector<Case> cases = {
      {"the service's socket directory", theirs,
       "the socket directory " + theirs + " belongs to " + nobody + " (uid 65534), not to root (uid 0): run this as " + nobody},
      // The segments' names are random, kept in the socket directory: one made at the name
      // the folder gives stands in for nothing, and the console finds no main task.
      {"another user's segment at the name the folder gives", other,
       "(no main task answers in the socket directory " + other + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    o.env["KUVZ_RUN_DIR"] = c.runDir;
    const size_t logged = gw.Log().size();
    const RunResult r = RunProgram({Gateway::Program(), "-u"}, "", 60s, o);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(gw.Log().substr(logged).find("Fatal"), std::string::npos) << gw.Log();
  }
  std::filesystem::remove(segment);
}

// Root's console runs neither a pager nor an administration program that another user could
// change, nor an interpreter with such a script: the list is shown without the pager, and
// each refusal names the file and its owner.
TEST(GatewayLocalUsers, AConsolePagerOrAdministrationProgramAnotherUserCouldChangeIsNotRun) {
  LocalUser other("kuvzpgr");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  Gateway gw;
  gw.conf()["qbroot"] = gw.dir().path();
  const std::string home = std::filesystem::canonical(gw.dir().path()).string();
  const std::string theirs = home + "/theirs", ran = home + "/ran", admin = home + "/kuvzadmin";
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_TRUE(other.Own(theirs));
  for (const std::string& path : {theirs + "/pg", admin}) {
    WriteFile(path, "#!/bin/sh\ntouch " + ran + "\ncat\n");
    ASSERT_TRUE(other.Own(path));
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }
  gw.Start();
  ASSERT_TRUE(gw.listening());
  RawClient client(gw.port());
  ASSERT_TRUE(gw.WaitAccepted(2));
  const std::string them = other.Named();
  const struct {
    const char* what;
    std::string pager, input, says;
  } cases[] = {
      {"the pager", theirs + "/pg", "1\n\n9\n",
       "Configuration item pager names a program another user could change: its folder " + theirs + " belongs to " + them},
      {"the pager's script", "/bin/sh " + theirs + "/pg", "1\n\n9\n",
       "Configuration item pager names a program another user could change: the word " + theirs + "/pg: its folder " +
           theirs + " belongs to " + them},
      {"the administration program", "cat", "2\n9\n",
       "Cannot run " + admin + ": Configuration item kuvzadmin names a program another user could change: " + admin +
           " belongs to " + them},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    gw.conf()["pager"] = c.pager;
    const RunResult r = gw.Run({"-u"}, c.input);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    if (c.input[0] == '1') {
      EXPECT_NE(r.out.find("Username                          Conn#"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" unknown    "), std::string::npos) << r.out;  // the list all the same
    }
    EXPECT_FALSE(std::filesystem::exists(ran));
  }
}

// Two throw-away users: the gateway's (the service user) and another one of the machine;
// the installation's directory is the service user's, mode 0755, with its kuvsrvr.cfg
// readable to both.
struct TwoUsers {
  LocalUser kuv{"kuvzsvc"}, other{"kuvzoth"};
  bool made() const { return kuv.made() && other.made(); }
  std::string why() const { return kuv.made() ? other.why() : kuv.why(); }
  // A directory made as `owner` would make it, with that mode.
  static bool MakeAs(const LocalUser& owner, const std::string& path, mode_t mode) {
    return mkdir(path.c_str(), mode) == 0 && owner.Own(path) && chmod(path.c_str(), mode) == 0;
  }
};

// Gives the installation to `kuv` with programs it can run; false, and why, when it cannot.
bool GiveInstallation(Gateway& gw, const LocalUser& kuv, std::string* why) {
  gw.conf()["service_user"] = kuv.name();
  if (!kuv.Own(gw.dir().path()) || chmod(gw.dir().path().c_str(), 0755) != 0) {
    *why = "cannot give " + gw.dir().path() + " to " + kuv.name();
    return false;
  }
  const std::string programs = ProgramRootFor(kuv.uid(), kuv.gid(), why);
  if (programs.empty()) return false;
  gw.UseProgramsIn(programs);
  if (RunProgram(kuv.As({"/bin/sh", "-c", "test -x '" + gw.program() + "'"})).status == 0) return true;
  *why = kuv.name() + " cannot run " + gw.program();
  return false;
}

// Another user makes /tmp/kuvz-<uid> before the service user starts the gateway without a
// socket directory of its own: the gateway passes it over for a private directory of its
// user (/tmp/kuvz-<uid>.XXXXXX, mode 0700), where its console finds it too.
TEST(GatewayLocalUsers, ASocketDirectoryAnotherUserMadeFirstInTmpIsPassedOver) {
  TwoUsers u;
  if (!u.made()) GTEST_SKIP() << "no second user: " << u.why();
  Gateway gw;
  if (std::string why; !GiveInstallation(gw, u.kuv, &why)) GTEST_SKIP() << why;
  const std::string squatted = "/tmp/kuvz-" + std::to_string(u.kuv.uid());
  ASSERT_TRUE(TwoUsers::MakeAs(u.other, squatted, 0700));
  const auto removeAll = [&] {
    std::error_code ec;
    std::filesystem::remove_all(squatted, ec);
    for (const std::string& n : Entries("/tmp")) {
      if (n.rfind("kuvz-" + std::to_string(u.kuv.uid()) + ".", 0) == 0) std::filesystem::remove_all("/tmp/" + n, ec);
    }
  };
  gw.prefix() = u.kuv.As({});
  gw.env()["KUVZ_RUN_DIR"] = "";
  gw.env()["XDG_RUNTIME_DIR"] = "";
  gw.Start();
  EXPECT_TRUE(gw.listening()) << gw.main().Stdout() << gw.main().Stderr();
  std::string own;
  for (const std::string& n : Entries("/tmp")) {
    struct stat st {};
    if (n.rfind("kuvz-" + std::to_string(u.kuv.uid()) + ".", 0) == 0 && lstat(("/tmp/" + n).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode) && st.st_uid == u.kuv.uid() && (st.st_mode & 07777) == 0700) {
      own = "/tmp/" + n;
    }
  }
  EXPECT_FALSE(own.empty()) << Listing(Entries("/tmp"));
  EXPECT_FALSE(Entries(own).empty()) << "no socket files in " << own;
  EXPECT_TRUE(Entries(squatted).empty()) << Listing(Entries(squatted));
  const RunResult menu = gw.Run({"-u"}, "9\n");
  EXPECT_NE(menu.out.find("V1.0: Menu."), std::string::npos) << menu.out << menu.err;
  // The other user takes its directory away: a later console still finds the gateway.
  std::filesystem::remove_all(squatted);
  const RunResult again = gw.Run({"-u"}, "9\n");
  EXPECT_NE(again.out.find("V1.0: Menu."), std::string::npos) << again.out << again.err;
  gw.main().Signal(SIGTERM);
  EXPECT_TRUE(gw.main().Wait(30s).has_value());
  gw.Forget();
  removeAll();
}

// Another user makes the name in /dev/shm that follows from the installation's folder
// before the service user starts the gateway: it stops nothing. The gateway's segments
// have random names of its own, kept in its socket directory, where its console finds them.
TEST(GatewayLocalUsers, ASegmentNameAnotherUserMadeFirstStopsNothing) {
  TwoUsers u;
  if (!u.made()) GTEST_SKIP() << "no second user: " << u.why();
  Gateway gw;
  if (std::string why; !GiveInstallation(gw, u.kuv, &why)) GTEST_SKIP() << why;
  gw.conf().erase("logfile");
  const std::string run = gw.dir() / "run", guessed = GuessedSegmentFile(gw.dir().path());
  ASSERT_TRUE(TwoUsers::MakeAs(u.kuv, run, 0700));
  std::filesystem::remove(guessed);
  WriteFile(guessed, "");
  ASSERT_TRUE(u.other.Own(guessed));
  ASSERT_EQ(chmod(guessed.c_str(), 0600), 0);
  gw.prefix() = u.kuv.As({});
  gw.env()["KUVZ_RUN_DIR"] = run;
  gw.Start();
  EXPECT_TRUE(gw.listening()) << gw.main().Stdout() << gw.main().Stderr();
  const std::vector<std::string> segments = SegmentFiles(gw.dir().path());
  bool first = false;
  for (const std::string& f : segments) {
    if (f == guessed) continue;
    first = first || f.rfind(guessed + ".", 0) == 0;
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_uid, u.kuv.uid()) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_TRUE(first) << Listing(std::set<std::string>(segments.begin(), segments.end()));
  const RunResult menu = gw.Run({"-u"}, "9\n");
  EXPECT_NE(menu.out.find("V1.0: Menu."), std::string::npos) << menu.out << menu.err;
  gw.main().Signal(SIGTERM);
  EXPECT_TRUE(gw.main().Wait(30s).has_value());
  gw.Forget();
  // The other user's file is left as it was.
  struct stat st {};
  ASSERT_EQ(stat(guessed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, u.other.uid());
  std::filesystem::remove(guessed);
}

// A socket directory that is not ours: the refusal names its owner, and advises running as
// that owner only where it is the installation's own user; another user's gets the fix:
// remove it, or a socket directory of our own.
TEST(GatewayLocalUsers, ANameAnotherUserTookIsRefusedWithTheFixNotTheAdviceToRunAsThem) {
  TwoUsers u;
  if (!u.made()) GTEST_SKIP() << "no second user: " << u.why();
  Gateway gw;
  if (std::string why; !GiveInstallation(gw, u.kuv, &why)) GTEST_SKIP() << why;
  gw.conf().erase("logfile");  // what a console of the other user could not open
  const std::string kuv = u.kuv.Named();
  const std::string other = u.other.Named();
  const std::string shared = gw.dir() / "shared", kuvRun = gw.dir() / "run", otherRun = gw.dir() / "orun";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_TRUE(TwoUsers::MakeAs(u.other, shared + "/run", 0700));
  ASSERT_TRUE(TwoUsers::MakeAs(u.kuv, kuvRun, 0700));
  ASSERT_TRUE(TwoUsers::MakeAs(u.other, otherRun, 0700));
  const std::string segment = GuessedSegmentFile(gw.dir().path());
  const auto segmentOf = [&](const LocalUser& owner) {
    std::filesystem::remove(segment);
    WriteFile(segment, "");
    return owner.Own(segment) && chmod(segment.c_str(), 0600) == 0;
  };
  struct Case {
    const char* what;
    const LocalUser* owner;     // the shared segment's, or none
    const LocalUser* runs;      // who runs kuvz3950
    const char* mode;           // -m or -u
    std::string runDir;         // its KUVZ_RUN_DIR
    std::vector<std::string> says;
    bool runAsAdvice;
  };
  const std::vector<Case> cases = {
      {"a socket directory another user made in a shared folder", nullptr, &u.kuv, "-m", shared + "/run",
       {"the socket directory " + shared + "/run belongs to " + other + ", not to " + kuv + ": another user made it; "
        "remove it (as that user or root), or set KUVZ_RUN_DIR to a directory of " + u.kuv.name() + "'s own"},
       false},
      {"the service user's socket directory, a console of another user", nullptr, &u.other, "-u", kuvRun,
       {"the socket directory " + kuvRun + " belongs to " + kuv + ", not to " + other + ": run this as " +
        u.kuv.name() + " (sudo -u " + u.kuv.name() + " ...)"},
       true},
      // The installation's folder is the service user's: the other user does not use the
      // configuration, and is told whose folder it is; the service user's segments are not
      // in its sight (they are named in the service user's socket directory).
      {"the service user's installation, a console of another user", &u.kuv, &u.other, "-u", otherRun,
       {"The configuration of this folder is not used: its folder " + gw.dir().path() + " is a directory of " + kuv,
        "Run main kuvz3950 server process"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(segment);
    if (c.owner != nullptr) {
      ASSERT_TRUE(segmentOf(*c.owner));
    }
    SpawnOptions o = gw.Options();
    o.env["KUVZ_RUN_DIR"] = c.runDir;
    const RunResult r = RunProgram(c.runs->As({gw.program(), c.mode}), "", 60s, o);
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 255) << said;
    for (const std::string& text : c.says) EXPECT_NE(said.find(text), std::string::npos) << said;
    EXPECT_EQ(said.find("run this as " + u.other.name()), std::string::npos) << said;
    EXPECT_EQ(said.find("run this as") != std::string::npos, c.runAsAdvice) << said;
  }
  std::filesystem::remove(segment);
}

// The log in a folder others can write: another user's link there is never followed (nor
// its target changed), and another user's file or FIFO is not used; the refusal names it.
TEST(GatewayLocalUsers, ALogFileAnotherUserPlantedIsRefusedAndNothingIsWrittenThroughIt) {
  LocalUser other("kuvzoth");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  Gateway gw;
  const std::string shared = gw.dir() / "shared", log = shared + "/kuvz.log", victim = gw.dir() / "victim";
  // Sticky and open to all, as /tmp: the kernel may answer a planted link or file there
  // with EACCES, and the refusal still names what stands there.
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  gw.conf()["logfile"] = log;
  struct Case {
    const char* what;
    std::function<bool()> plant;
    std::string says;
  };
  const std::string them = other.Named();
  const std::vector<Case> cases = {
      {"a link to another file", [&] { return symlink(victim.c_str(), log.c_str()) == 0 && other.Own(log); },
       "Cannot open log file " + log + ": it is a symbolic link; the log is never written through a link: remove it, or "
       "set logfile to a file in a folder of " + ThisUser() + "'s own"},
      {"another user's file open to all",
       [&] { WriteFile(log, ""); return other.Own(log) && chmod(log.c_str(), 0666) == 0; },
       "Cannot open log file " + log + ": it belongs to " + them + ", not to " + ThisUser() +
           ": another user made it; remove it, or set logfile to a file in a folder of " + ThisUser() + "'s own"},
      {"another user's FIFO", [&] { return mkfifo(log.c_str(), 0666) == 0 && other.Own(log); },
       "Cannot open log file " + log + ": it is not a regular file"},
      // A second name of a file of ours: a hard link is followed as surely as a symbolic one.
      {"a hard link to a file of ours", [&] { return link(victim.c_str(), log.c_str()) == 0; },
       "Cannot open log file " + log + ": it is not a regular file of one name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(victim, "victim\n");
    ASSERT_EQ(chmod(victim.c_str(), 0644), 0);
    std::filesystem::remove(log);
    ASSERT_TRUE(c.plant());
    struct stat before {};
    ASSERT_EQ(lstat(log.c_str(), &before), 0);
    const RunResult r = gw.Run({"-u"});
    const std::string said = r.out + r.err;
    EXPECT_EQ(r.status, 255) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_EQ(ReadFile(victim), "victim\n");
    struct stat st {};
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    struct stat after {};
    ASSERT_EQ(lstat(log.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
  }
  // The log of the installation's own service user: a console run as another user is told
  // to run as that one, as for the shared segments.
  std::filesystem::remove(log);
  WriteFile(log, "");
  ASSERT_TRUE(other.Own(log));
  ASSERT_EQ(chmod(log.c_str(), 0600), 0);
  gw.conf()["service_user"] = other.name();
  const RunResult r = gw.Run({"-u"});
  EXPECT_EQ(r.status, 255) << r.out + r.err;
  EXPECT_NE((r.out + r.err).find("Cannot open log file " + log + ": it belongs to " + them +
                                 ", the gateway's service user, not to " + ThisUser() + ": run this as " + other.name()),
            std::string::npos)
      << r.out + r.err;
  EXPECT_EQ(ReadFile(log), "");
  // The live log of a gateway run as another user, in a folder only that user can write:
  // a root console is told to run as the log's owner, not to remove it.
  gw.conf()["service_user"] = ThisUser();
  const std::string own = gw.dir() / "theirs";
  ASSERT_EQ(mkdir(own.c_str(), 0755), 0);
  ASSERT_TRUE(other.Own(own));
  WriteFile(own + "/kuvz.log", "live\n");
  ASSERT_TRUE(other.Own(own + "/kuvz.log"));
  gw.conf()["logfile"] = own + "/kuvz.log";
  const RunResult live = gw.Run({"-u"});
  EXPECT_EQ(live.status, 255);
  EXPECT_NE((live.out + live.err).find("it is that user's log; run this as " + other.name()), std::string::npos)
      << live.out + live.err;
  EXPECT_EQ((live.out + live.err).find("remove it"), std::string::npos) << live.out + live.err;
  EXPECT_EQ(ReadFile(own + "/kuvz.log"), "live\n");
}

// The log's folder itself: another user's link there, or a folder anyone may change without
// the sticky bit, is refused by name before any file is made in it.
TEST(GatewayLocalUsers, ALogFolderAnotherUserCanChangeIsRefused) {
  LocalUser other("kuvzoth");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  Gateway gw;
  const std::string shared = gw.dir() / "shared", target = gw.dir() / "target";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  const std::string planted = shared + "/logs", open = gw.dir() / "open";
  ASSERT_EQ(symlink(target.c_str(), planted.c_str()), 0);
  ASSERT_EQ(lchown(planted.c_str(), other.uid(), other.gid()), 0);
  ASSERT_EQ(mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  const std::string gm = gw.dir() / "gm", rlog = gw.dir() / "rlog", team = gw.dir() / "team";
  ASSERT_EQ(mkdir(gm.c_str(), 0755), 0);
  ASSERT_TRUE(other.Own(gm));
  ASSERT_EQ(symlink(target.c_str(), (gm + "/logs").c_str()), 0);
  ASSERT_EQ(lchown((gm + "/logs").c_str(), other.uid(), other.gid()), 0);
  ASSERT_EQ(symlink((gm + "/logs").c_str(), rlog.c_str()), 0);
  ASSERT_EQ(mkdir(team.c_str(), 0775), 0);
  ASSERT_EQ(chmod(team.c_str(), 0775), 0);
  const struct {
    std::string log, says;
  } cases[] = {
      {planted + "/kuvz.log", "Cannot open log file " + planted + "/kuvz.log: its folder " + planted +
                                  " is a symbolic link made by " + other.name()},
      {open + "/kuvz.log", "Cannot open log file " + open + "/kuvz.log: its folder " + open + " has mode 0777"},
      // Our link to a folder of theirs, in which their link leads to a folder of ours.
      {rlog + "/kuvz.log", "Cannot open log file " + rlog + "/kuvz.log: the folder " + gm + " on the way to " + rlog +
                               "/kuvz.log belongs to " + other.name()},
      {team + "/kuvz.log", "Cannot open log file " + team + "/kuvz.log: its folder " + team + " has mode 0775"},
  };
  for (const auto& c : cases) {
    gw.conf()["logfile"] = c.log;
    const RunResult r = gw.Run({"-u"});
    EXPECT_EQ(r.status, 255) << r.out + r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out + r.err;
  }
  EXPECT_TRUE(std::filesystem::is_empty(target));
  EXPECT_TRUE(std::filesystem::is_empty(open));
  EXPECT_TRUE(std::filesystem::is_empty(team));
}

TEST(GatewayService, InstallWritesAndRemoveDeletesTheUnit) {
  Gateway gw;
  gw.conf()["unit_dir"] = gw.dir().path();
  gw.conf()["service_user"] = ThisUser();  // the user must exist
  RunResult install = gw.Run({"-install"});
  EXPECT_EQ(install.status, 0) << install.out;
  const std::string unit = ReadFile(gw.dir() / "kuvz3950.service");
  EXPECT_NE(unit.find("ExecStart=\"" + Gateway::Program() + "\" -m\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("Description=KUV Z39.50 Gateway v4.0"), std::string::npos);
  // The socket files go in the directory systemd makes for the service, not in /tmp.
  EXPECT_NE(unit.find("\nRuntimeDirectory=kuvz\nRuntimeDirectoryMode=0700\nEnvironment=KUVZ_RUN_DIR=%t/kuvz\n"), std::string::npos)
      << unit;
  RunResult remove = gw.Run({"/REMOVE"});
  EXPECT_EQ(remove.status, 0) << remove.out;
  EXPECT_EQ(access((gw.dir() / "kuvz3950.service").c_str(), F_OK), -1);
}

// The items without which the gateway stops at once, which -install asks for.
// A handler program that is there: -install checks it as the start would.
const std::string kRunnable = "tcpip_port = \"2100\"\nkuvzconn = \"" + Gateway::Program() + "\"\n";

// The unit "-install" writes, run from an installation directory `cwd` whose kuvsrvr.cfg
// holds `items` (and kRunnable); the program is copied into `programDir` first when that is given.
struct Installed {
  RunResult run;
  std::string unit;  // empty when none was written
};
Installed InstallFrom(const TempDir& top, const std::string& cwd, const std::string& items,
                      const std::string& programDir = "") {
  std::string program = Gateway::Program();
  if (!programDir.empty()) {
    std::filesystem::create_directories(programDir);
    program = programDir + "/kuvz3950";
    std::filesystem::copy_file(Gateway::Program(), program, std::filesystem::copy_options::overwrite_existing);
  }
  std::filesystem::create_directories(cwd);
  WriteFile(cwd + "/kuvsrvr.cfg", "unit_dir = \"" + top.path() + "\"\n" + kRunnable + items);
  SpawnOptions o;
  o.cwd = cwd;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  Installed out;
  out.run = RunProgram({program, "-install"}, "", 60s, o);
  const std::string unit = top / "kuvz3950.service";
  if (access(unit.c_str(), F_OK) == 0) out.unit = ReadFile(unit);
  std::filesystem::remove(unit);
  return out;
}


// The value of a unit line "NAME=...", empty when there is none.
std::string UnitValue(const std::string& unit, const std::string& name) {
  std::istringstream in(unit);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(name + "=", 0) == 0) return line.substr(name.size() + 1);
  }
  return "";
}

// systemd's own check of a unit file: 0 and no complaint when it would run the unit. It
// also checks that the program ExecStart names exists, so the quoting of that path is
// checked too.
// systemd-analyze on the PATH, empty when it is not installed.
std::string SystemdAnalyze() {
  std::istringstream path(getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin");
  for (std::string dir; std::getline(path, dir, ':');) {
    const std::string program = dir + "/systemd-analyze";
    if (!dir.empty() && access(program.c_str(), X_OK) == 0) return program;
  }
  return "";
}

RunResult VerifyUnit(const TempDir& top, const std::string& unit) {
  const std::string path = top / "kuvz3950.service";
  WriteFile(path, unit);
  RunResult r = RunProgram({SystemdAnalyze(), "verify", "--man=no", path}, "", 60s);
  std::filesystem::remove(path);
  return r;
}

// Installation directories and program paths with the characters systemd reads in a
// special way: a blank, "%" (specifiers), "$" (variables), ";". The unit names both as
// they are, the service's user is the configured one, and systemd accepts the unit.
TEST(GatewayService, InstalledUnitIsOneSystemdRunsAsItsConfiguredUser) {
  if (SystemdAnalyze().empty()) GTEST_SKIP() << "systemd-analyze is not installed (package systemd): the unit is not checked";
  TempDir top;
  const std::string user = ThisUser();
  struct Case {
    std::string dir, workingDirectory;
  };
  const std::vector<Case> cases = {
      {top / "srv/kuvz", top / "srv/kuvz"},
      {top / "srv/a b%n$HOME;x", top / "srv/a b%%n$HOME;x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string log = c.dir + "/kuvz.log";
    const Installed in = InstallFrom(top, c.dir, "service_user = \"" + user + "\"\nlogfile = \"" + log + "\"\n",
                                     c.dir + "/bin dir");
    ASSERT_EQ(in.run.status, 0) << in.run.out << in.run.err;
    EXPECT_NE(in.run.out.find("Service will be started as " + user + " user\n"), std::string::npos) << in.run.out;
    EXPECT_EQ(UnitValue(in.unit, "User"), user) << in.unit;
    EXPECT_EQ(UnitValue(in.unit, "WorkingDirectory"), c.workingDirectory) << in.unit;
    std::string program = c.workingDirectory + "/bin dir/kuvz3950";
    EXPECT_EQ(UnitValue(in.unit, "ExecStart"), "\"" + program + "\" -m") << in.unit;
    const RunResult verify = VerifyUnit(top, in.unit);
    EXPECT_EQ(verify.status, 0) << verify.out << verify.err << in.unit;
    EXPECT_EQ(verify.out + verify.err, "") << in.unit;
    // An installer run by root leaves no log file that the service's user could not write.
    EXPECT_NE(access(log.c_str(), F_OK), 0);
  }
}

// What systemd cannot take is refused with the reason, and no unit is written.
TEST(GatewayService, InstallRefusesWhatAUnitCannotHold) {
  TempDir top;
  const std::string user = "service_user = \"" + ThisUser() + "\"\n";
  struct Case {
    std::string items, programDir, message;
  };
  const std::vector<Case> cases = {
      {"service_user = \"nosuchuser-kuvz\"\n", "", "The nosuchuser-kuvz user does not exist.\n"},
      {"service_user = \"two words\"\n", "", "the user name \"two words\" (service_user) cannot be written in a unit"},
      {user + "qbroot = \"srv/kuvz\"\n", "", "\"srv/kuvz\" is not an absolute path"},
      {user + "qbroot = \"/srv/../kuvz\"\n", "", "\"/srv/../kuvz\" holds a \".\" or \"..\" part"},
      {user + "qbroot = \"/srv/kuvz \"\n", "", "\"/srv/kuvz \" ends with a blank or a backslash"},
      {user, top / "it's", "it's/kuvz3950\" holds a quote, an apostrophe, a backslash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items + c.programDir);
    const Installed in = InstallFrom(top, top / "work", c.items, c.programDir);
    EXPECT_EQ(in.run.status, 1) << in.run.out;
    EXPECT_NE(in.run.out.find(c.message), std::string::npos) << in.run.out;
    EXPECT_EQ(in.unit, "");
  }
}

// What would give a service that cannot run is refused with the file, folder or user and
// what to do: no configuration where the unit runs, a user that cannot read it or write the
// log, a unit already there (written anew only with -replace). A unit written outside
// systemd's search path is written, and the output says how systemd gets to it.
TEST(GatewayService, InstallRefusesAServiceThatCouldNotRunAndKeepsAUnitThatIsThere) {
  TempDir top;
  const std::string user = "service_user = \"" + ThisUser() + "\"\n";
  const std::string empty = top / "empty";
  std::filesystem::create_directories(empty);
  Installed noConfig = InstallFrom(top, top / "work", user + "qbroot = \"" + empty + "\"\n");
  EXPECT_EQ(noConfig.run.status, 1) << noConfig.run.out;
  EXPECT_NE(noConfig.run.out.find(empty + "/kuvsrvr.cfg is not there: run -install in the gateway's working directory"),
            std::string::npos) << noConfig.run.out;
  EXPECT_EQ(noConfig.unit, "");

  const std::string work = top / "work";
  const std::string unit = top / "kuvz3950.service";
  WriteFile(work + "/kuvsrvr.cfg", "unit_dir = \"" + top.path() + "\"\n" + kRunnable + user);
  SpawnOptions o;
  o.cwd = work;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  RunResult first = RunProgram({Gateway::Program(), "-install"}, "", 60s, o);
  ASSERT_EQ(first.status, 0) << first.out;
  EXPECT_NE(first.out.find("The unit is " + unit + ".\n"), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("systemd reads no units from " + top.path() + ": link the unit into its search path with: systemctl link " + unit),
            std::string::npos) << first.out;
  WriteFile(unit, "# the site's own\n");
  RunResult again = RunProgram({Gateway::Program(), "-install"}, "", 60s, o);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.out.find("the unit " + unit + " is there already: run -remove first, or -install -replace"), std::string::npos)
      << again.out;
  EXPECT_EQ(ReadFile(unit), "# the site's own\n");
  RunResult replaced = RunProgram({Gateway::Program(), "-install", "-replace"}, "", 60s, o);
  EXPECT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_NE(ReadFile(unit).find("ExecStart="), std::string::npos);
  EXPECT_EQ(RunProgram({Gateway::Program(), "-install", "-again"}, "", 60s, o).status, 1);
  std::filesystem::remove(unit);
  RunResult removed = RunProgram({Gateway::Program(), "-remove"}, "", 60s, o);
  EXPECT_EQ(removed.status, 1);
  EXPECT_NE(removed.out.find("No unit is installed: there is no " + unit + "\n"), std::string::npos) << removed.out;

  if (geteuid() != 0) GTEST_SKIP() << "what another user may read is checked only by root";
  // As the user nobody: a configuration of root's 0600, then a log whose folder is root's.
  ASSERT_EQ(chmod(top.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(work.c_str(), 0755), 0);
  // nobody must be able to run the program itself, or -install refuses that first: a clone in
  // a folder only root enters gives it an installation of the build instead.
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "there is no user nobody";
  std::string why;
  const std::string programs = ProgramRootFor(pw->pw_uid, pw->pw_gid, &why);
  if (programs.empty()) GTEST_SKIP() << why;
  const std::string program = programs + "/bin/kuvz3950";
  const std::string runnable = "tcpip_port = \"2100\"\nkuvzconn = \"" + program + "\"\n";
  const std::string nobody = "service_user = \"nobody\"\n";
  struct Case {
    std::string items;
    mode_t mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {nobody, 0600, "the nobody user cannot read " + work + "/kuvsrvr.cfg"},
      {nobody + "logfile = \"logs/kuvz.log\"\n", 0644, "the nobody user cannot make the log " + work + "/logs/kuvz.log"},
  };
  std::filesystem::create_directories(work + "/logs");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    WriteFile(work + "/kuvsrvr.cfg", "unit_dir = \"" + top.path() + "\"\n" + runnable + c.items);
    ASSERT_EQ(chmod((work + "/kuvsrvr.cfg").c_str(), c.mode), 0);
    RunResult r = RunProgram({program, "-install"}, "", 60s, o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(access(unit.c_str(), F_OK), 0);
  }
}

// -install reads the configuration before anything else and refuses one the gateway would
// stop on at once, naming what is missing or not understood; a unit directory or log folder
// that does not exist is said to be missing. Nothing is written, and nothing is said done.
TEST(GatewayService, InstallChecksTheConfigurationFirstAndNamesWhatIsWrong) {
  TempDir top;
  const std::string user = "service_user = \"" + ThisUser() + "\"\n";
  const std::string units = "unit_dir = \"" + top.path() + "\"\n";
  struct Case {
    const char* what;
    std::optional<std::string> config;  // none: no kuvsrvr.cfg at all
    std::string message;
    std::function<void()> prepare = [] {};  // what else stands in the working directory
  };
  const std::string work = top / "work";
  const std::string runnable = units + user + kRunnable;
  const std::string log = work + "/kuvz.log";
  const std::vector<Case> cases = {
      // Without a configuration the default user is asked for, which need not exist.
      {"no configuration", std::nullopt, "no kuvsrvr.cfg in " + work + ": run -install where the gateway's configuration is"},
      // Moved away for a moment by an edit: nothing waits at a FIFO in its place.
      {"a FIFO at the configuration", std::nullopt, work + "/kuvsrvr.cfg is not a regular file but a FIFO",
       [&] { ASSERT_EQ(mkfifo((work + "/kuvsrvr.cfg").c_str(), 0600), 0); }},
      {"no port", units + user + "kuvzconn = \"/x\"\n", "kuvsrvr.cfg has no tcpip_port: the gateway would stop at once"},
      {"neither", units + user, "kuvsrvr.cfg has no tcpip_port and kuvzconn: the gateway would stop at once"},
      {"a line that is not an item", units + user + kRunnable + "tcpip_port: 2100\n",
       "kuvsrvr.cfg holds the lines above, which are not items the gateway reads"},
      {"a server address of another form", units + user + kRunnable + "server_addr1 = \"127.0.0.1:31936\"\n",
       "Configuration item server_addr1 is \"127.0.0.1:31936\": a KUV server's address has the form /2/HOST/PORT"},
      {"an empty file", "", "Configuration file " + work + "/kuvsrvr.cfg is empty: the gateway needs at least the items tcpip_port"},
      {"a port out of range", units + user + kRunnable + "server_addr1 = \"/2/127.0.0.1/65536\"\n",
       "Configuration item server_addr1 is \"/2/127.0.0.1/65536\": its port 65536 is not one from 1 to 65535"},
      {"a gap in the numbering", units + user + kRunnable + "server_addr1 = \"/2/h/1\"\nserver_addr3 = \"/2/h/3\"\n",
       "Configuration item server_addr3 is not read: server_addr2 is missing"},
      {"no log folder", units + user + kRunnable + "logfile = \"" + work + "/none/kuvz.log\"\n",
       "the log folder " + work + "/none of " + work + "/none/kuvz.log (logfile) does not exist: create it, owned by the " +
           ThisUser() + " user (mkdir -p " + work + "/none && chown " + ThisUser() + " " + work + "/none)"},
      {"no unit directory", "unit_dir = \"" + top.path() + "/none\"\n" + user + kRunnable,
       "the unit directory " + top.path() + "/none (unit_dir) does not exist"},
      // What the start refuses at once, -install refuses with the same words.
      {"port 0", units + user + "kuvzconn = \"/x\"\ntcpip_port = \"0\"\n", "Configuration item tcpip_port is not a port number: 0"},
      {"port 80x", units + user + "kuvzconn = \"/x\"\ntcpip_port = \"80x\"\n", "Configuration item tcpip_port is not a port number: 80x"},
      {"port 65536", units + user + "kuvzconn = \"/x\"\ntcpip_port = \"65536\"\n", "tcpip_port is not a port number: 65536"},
      {"port -1", units + user + "kuvzconn = \"/x\"\ntcpip_port = \"-1\"\n", "tcpip_port is not a port number: -1"},
      {"a log that is a link", runnable + "logfile = \"" + log + "\"\n", "cannot use the log " + log + " (logfile): it is a symbolic link",
       [&] { ASSERT_EQ(symlink((top / "elsewhere").c_str(), log.c_str()), 0); }},
      {"a log that is a FIFO", runnable + "logfile = \"" + log + "\"\n", "cannot use the log " + log + " (logfile): it is not a regular file but a FIFO",
       [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }},
      {"a log of two names", runnable + "logfile = \"" + log + "\"\n", "cannot use the log " + log + " (logfile): it has 2 names",
       [&] { WriteFile(top / "other", ""); ASSERT_EQ(link((top / "other").c_str(), log.c_str()), 0); }},
      // A configuration that others can change names the programs the service runs.
      {"a configuration open to all", runnable, work + "/kuvsrvr.cfg has mode 0666: others can change it (chmod go-w",
       [&] { ASSERT_EQ(chmod((work + "/kuvsrvr.cfg").c_str(), 0666), 0); }},
      {"its folder open to all", runnable, "its folder " + work + " has mode 0777: others can replace what it holds",
       [&] { ASSERT_EQ(chmod(work.c_str(), 0777), 0); }},
      {"a unit folder open to all", "unit_dir = \"" + work + "/units\"\n" + user + kRunnable,
       "the unit directory " + work + "/units (unit_dir) is not safe for a unit: " + work + "/units has mode 0777",
       [&] { std::filesystem::create_directories(work + "/units"); ASSERT_EQ(chmod((work + "/units").c_str(), 0777), 0); }},
      {"a unit folder with a folder open to all further up", "unit_dir = \"" + work + "/g/p/units\"\n" + user + kRunnable,
       "the unit directory " + work + "/g/p/units (unit_dir) is not safe for a unit: the folder " + work +
           "/g on the way to " + work + "/g/p/units has mode 0777",
       [&] {
         std::filesystem::create_directories(work + "/g/p/units");
         ASSERT_EQ(chmod((work + "/g").c_str(), 0777), 0);
       }},
      {"a unit folder of another user", "unit_dir = \"" + work + "/units\"\n" + user + kRunnable,
       work + "/units belongs to uid 4242, not to root: its owner could change it; run it as uid 4242, or point the item elsewhere",
       [&] {
         std::filesystem::create_directories(work + "/units");
         ASSERT_EQ(chown((work + "/units").c_str(), 4242, 0), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work);
    if (c.config) WriteFile(work + "/kuvsrvr.cfg", *c.config);
    c.prepare();
    SpawnOptions o;
    o.cwd = work;
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const RunResult r = RunProgram({Gateway::Program(), "-install"}, "", 60s, o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("Unable to install KUV Z39.50 Gateway - "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Service will be started"), std::string::npos) << r.out;
    EXPECT_NE(access((top / "kuvz3950.service").c_str(), F_OK), 0);
    // What stands at the log is refused as the start refuses it: access would not help.
    if (c.message.find("cannot use the log") != std::string::npos) {
      EXPECT_EQ(r.out.find("give that user the access"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("remove it, or set logfile to a file in a folder of"), std::string::npos) << r.out;
    }
  }
}

// kuvsrvr.cfg names the program every connection runs: one that another user owns, or
// that sits in a folder others may change, is refused by the start and by -install alike,
// naming the owner or the mode, and nothing it names is run.
TEST(GatewayLocalUsers, AConfigurationAnotherUserCouldChangeIsNotUsed) {
  LocalUser other("kuvzcfg");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  TempDir top;
  const std::string work = top / "work", ran = top / "ran";
  std::filesystem::create_directories(work);
  const std::string script = top / "theirs.sh";
  WriteFile(script, "#!/bin/sh\ntouch " + ran + "\n");
  ASSERT_EQ(chmod(script.c_str(), 0755), 0);
  WriteFile(work + "/kuvsrvr.cfg", "unit_dir = \"" + top.path() + "\"\nservice_user = \"" + ThisUser() +
                                       "\"\ntcpip_port = \"" + std::to_string(kuvztest::FreeTcpPort()) +
                                       "\"\nkuvzconn = \"" + script + "\"\n");
  ASSERT_TRUE(other.Own(work + "/kuvsrvr.cfg"));
  SpawnOptions o;
  o.cwd = work;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  const std::string says = work + "/kuvsrvr.cfg belongs to " + other.Named() + ", not to root";
  const RunResult install = RunProgram({Gateway::Program(), "-install"}, "", 60s, o);
  EXPECT_EQ(install.status, 1) << install.out;
  EXPECT_NE(install.out.find(says), std::string::npos) << install.out;
  EXPECT_NE(access((top / "kuvz3950.service").c_str(), F_OK), 0);
  const RunResult start = RunProgram({Gateway::Program(), "-m"}, "", 60s, o);
  EXPECT_EQ(start.status, 255) << start.out + start.err;
  EXPECT_NE((start.out + start.err + ReadFile(work + "/kuvz.log")).find(says), std::string::npos)
      << start.out + start.err + ReadFile(work + "/kuvz.log");
  EXPECT_NE(access(ran.c_str(), F_OK), 0);
}

// The start and -install run one check: what the start refuses (an address the listener
// cannot take, a handler program it cannot start, a file the gateway trusts that others
// could change) -install refuses in the same words, and nothing is installed or served.
struct Refusal {
  const char* what;
  std::string items;                      // added to kuvsrvr.cfg
  std::string says;
  std::function<void()> prepare = [] {};  // what else stands there
};

class StartAndInstall {
 public:
  StartAndInstall() { EXPECT_EQ(chmod(top.path().c_str(), 0755), 0); }
  void ExpectRefused(const Refusal& c) const {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(work);
    std::filesystem::create_directories(work + "/maps");
    WriteFile(work + "/maps/default.mff", "");
    std::string config = "unit_dir = \"" + top.path() + "\"\nservice_user = \"" + ThisUser() + "\"\ntcpip_port = \"" +
                         std::to_string(FreeTcpPort()) + "\"\nRECMAP = \"" + work + "/maps\"\n" + c.items;
    if (c.items.find("kuvzconn") == std::string::npos) config += "kuvzconn = \"" + Gateway::Program() + "\"\n";
    WriteFile(work + "/kuvsrvr.cfg", config);
    c.prepare();
    SpawnOptions o;
    o.cwd = work;
    o.env["ASAN_OPTIONS"] = "detect_leaks=0";
    const RunResult install = RunProgram({Gateway::Program(), "-install"}, "", 60s, o);
    EXPECT_EQ(install.status, 1) << install.out;
    EXPECT_NE(install.out.find("Unable to install KUV Z39.50 Gateway - " + c.says), std::string::npos) << install.out;
    EXPECT_NE(access((top / "kuvz3950.service").c_str(), F_OK), 0);
    std::filesystem::remove(top / "kuvz3950.service");
    const RunResult start = RunProgram({Gateway::Program(), "-m"}, "", 20s, o);
    EXPECT_EQ(start.status, 255) << start.out + start.err;
    EXPECT_NE(start.out.find("Fatal error: " + c.says), std::string::npos) << start.out + start.err;
  }
  TempDir top;
  const std::string work = top / "work";
};

TEST(GatewayService, InstallRefusesWhatTheStartRefusesInItsWords) {
  StartAndInstall s;
  const std::string maps = s.work + "/maps", config = s.work + "/kuvsrvr.cfg";
  const std::vector<Refusal> cases = {
      {"a host name", "tcpip_address = \"localhost\"\n", "Configuration item tcpip_address is not an IPv4 address: localhost"},
      {"IPv6", "tcpip_address = \"::1\"\n", "Configuration item tcpip_address is not an IPv4 address: ::1"},
      {"no such address", "tcpip_address = \"127.0.0.300\"\n", "Configuration item tcpip_address is not an IPv4 address: 127.0.0.300"},
      {"no such program", "kuvzconn = \"" + s.work + "/none -x\"\n",
       "Cannot start process kuvzconn (" + s.work + "/none), error 2 (No such file or directory): check configuration item kuvzconn"},
      {"a mapping file open to all", "", maps + "/default.mff has mode 0666: others can change it (chmod go-w",
       [&] { ASSERT_EQ(chmod((maps + "/default.mff").c_str(), 0666), 0); }},
      // The password of the configured login, as OpenSSH refuses a private key others can read.
      {"a password every user may read", "KUV.PASSWORD = \"secret\"\n", config + " holds KUV.PASSWORD and has mode 0644: "
       "other local users can read it; chmod 600 " + config, [&] { ASSERT_EQ(chmod(config.c_str(), 0644), 0); }},
  };
  for (const Refusal& c : cases) s.ExpectRefused(c);
}

// A password the gateway's user reads through a group of its own alone is read by no one
// else: -install writes the unit.
TEST(GatewayService, APasswordOnlyTheGroupOfItsUserMayReadIsInstalled) {
  StartAndInstall s;
  std::filesystem::create_directories(s.work + "/maps");
  WriteFile(s.work + "/maps/default.mff", "");
  WriteFile(s.work + "/kuvsrvr.cfg", "unit_dir = \"" + s.top.path() + "\"\nservice_user = \"" + ThisUser() +
                                         "\"\ntcpip_port = \"" + std::to_string(FreeTcpPort()) + "\"\nRECMAP = \"" +
                                         s.work + "/maps\"\nkuvzconn = \"" + Gateway::Program() +
                                         "\"\nz3950conn.KUV.PASSWORD = \"secret\"\n");
  ASSERT_EQ(chown((s.work + "/kuvsrvr.cfg").c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod((s.work + "/kuvsrvr.cfg").c_str(), 0640), 0);
  SpawnOptions o;
  o.cwd = s.work;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  const RunResult install = RunProgram({Gateway::Program(), "-install"}, "", 60s, o);
  EXPECT_EQ(install.status, 0) << install.out;
  EXPECT_EQ(access((s.top / "kuvz3950.service").c_str(), F_OK), 0) << install.out;
}

// Another user's handler script in a folder open to all, message texts, type table or
// mapping file: the start and -install refuse each, naming it and its owner.
TEST(GatewayLocalUsers, FilesTheGatewayRunsOrTrustsOfAnotherUserAreRefused) {
  LocalUser other("kuvztrf");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  StartAndInstall s;
  const std::string them = other.Named();
  const std::string open = s.top / "open", script = open + "/handler.sh";
  const std::string theirs = s.top / "theirs";
  const auto plant = [&](const std::string& path, const std::string& text, mode_t mode) {
    WriteFile(path, text);
    ASSERT_TRUE(other.Own(path));
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  const std::vector<Refusal> cases = {
      {"a handler script in a folder open to all", "kuvzconn = \"" + script + "\"\n",
       "its folder " + open + " has mode 0777: others can replace what it holds",
       [&] {
         std::filesystem::create_directories(open);
         ASSERT_EQ(chmod(open.c_str(), 0777), 0);
         plant(script, "#!/bin/sh\nexit 0\n", 0755);
       }},
      {"a handler script in a sticky folder", "kuvzconn = \"" + script + "\"\n", script + " belongs to " + them,
       [&] {
         std::filesystem::create_directories(open);
         ASSERT_EQ(chmod(open.c_str(), 01777), 0);
         plant(script, "#!/bin/sh\nexit 0\n", 0755);
       }},
      {"a script in another user's folder, for an interpreter", "kuvzconn = \"/bin/sh " + theirs + "/h.sh\"\n",
       "Configuration item kuvzconn names a program another user could change: the word " + theirs + "/h.sh: its folder " +
           theirs + " belongs to " + them,
       [&] {
         std::filesystem::create_directories(theirs);
         ASSERT_TRUE(other.Own(theirs));
         ASSERT_EQ(chmod(theirs.c_str(), 0755), 0);
         plant(theirs + "/h.sh", "#!/bin/sh\nexit 0\n", 0755);
       }},
      {"a preload library another user made", "kuvzconn = \"env LD_PRELOAD=" + s.top / "x.so " + Gateway::Program() + "\"\n",
       "Configuration item kuvzconn names a program another user could change: the word LD_PRELOAD=" + s.top / "x.so: " +
           s.top / "x.so belongs to " + them,
       [&] { plant(s.top / "x.so", "", 0755); }},
      {"message texts", "", s.work + "/qbcore.err belongs to " + them,
       [&] { plant(s.work + "/qbcore.err", ReadFile(SourceDir() + "/lib/base/qbcore.err"), 0666); }},
      {"a type table", "", s.work + "/v3.tbl belongs to " + them, [&] { plant(s.work + "/v3.tbl", "", 0644); }},
      {"a mapping file", "", s.work + "/maps/BOOKS.mff belongs to " + them,
       [&] { plant(s.work + "/maps/BOOKS.mff", "", 0644); }},
      {"a password a group of another user may read", "z3950conn.KUV.PASSWORD = \"secret\"\n",
       s.work + "/kuvsrvr.cfg holds KUV.PASSWORD and has mode 0640: its group " + other.name() + " can read it",
       [&] {
         ASSERT_EQ(chown((s.work + "/kuvsrvr.cfg").c_str(), 0, other.gid()), 0);
         ASSERT_EQ(chmod((s.work + "/kuvsrvr.cfg").c_str(), 0640), 0);
       }},
  };
  for (const Refusal& c : cases) s.ExpectRefused(c);
}

// Two installations, one unit folder: the second may neither replace nor remove the unit of
// the first, and is told whose it is.
TEST(GatewayService, TheUnitOfAnotherInstallationIsNeitherReplacedNorRemoved) {
  TempDir top;
  const std::string first = top / "first", second = top / "second", unit = top / "kuvz3950.service";
  const std::string items = "unit_dir = \"" + top.path() + "\"\nservice_user = \"" + ThisUser() + "\"\n" + kRunnable;
  SpawnOptions o;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  for (const std::string& dir : {first, second}) {
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/kuvsrvr.cfg", items);
  }
  o.cwd = first;
  ASSERT_EQ(RunProgram({Gateway::Program(), "-install"}, "", 60s, o).status, 0);
  const std::string theirs = ReadFile(unit);
  o.cwd = second;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-install", "-replace"}, {"-remove"}}) {
    std::vector<std::string> argv{Gateway::Program()};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = RunProgram(argv, "", 60s, o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the unit " + unit + " belongs to the installation in " + first), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(unit), theirs);
  }
  o.cwd = first;
  EXPECT_EQ(RunProgram({Gateway::Program(), "-remove"}, "", 60s, o).status, 0);
}

// -remove checks the unit folder as -install does: in one that others can change, what
// stands at the unit's name (another user's file, a FIFO that would hold the read) is left
// there, and the refusal names the folder and its mode.
TEST(GatewayService, RemoveLeavesWhatStandsInAUnitFolderOthersCanChange) {
  TempDir top;
  const std::string work = top / "work", units = top / "units", unit = units + "/kuvz3950.service";
  std::filesystem::create_directories(work);
  std::filesystem::create_directories(units);
  ASSERT_EQ(chmod(units.c_str(), 01777), 0);
  WriteFile(work + "/kuvsrvr.cfg", "unit_dir = \"" + units + "\"\nservice_user = \"" + ThisUser() + "\"\n" + kRunnable);
  SpawnOptions o;
  o.cwd = work;
  o.env["ASAN_OPTIONS"] = "detect_leaks=0";
  const std::vector<std::pair<const char*, std::function<void()>>> plants = {
      {"a file", [&] { WriteFile(unit, "# someone's notes\n"); }},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(unit.c_str(), 0600), 0); }},
  };
  for (const auto& [what, plant] : plants) {
    SCOPED_TRACE(what);
    plant();
    const RunResult r = RunProgram({Gateway::Program(), "-remove"}, "", 60s, o);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the unit directory " + units + " (unit_dir) is not safe for a unit: " + units + " has mode 1777"),
              std::string::npos) << r.out;
    struct stat st {};
    EXPECT_EQ(lstat(unit.c_str(), &st), 0);
    std::filesystem::remove(unit);
  }
}

// SIGTERM to the main task, as systemd stops the unit, or SIGHUP, as a closed terminal or a
// supervisor's hang-up sends it: the gateway stops in order and logs it, no process of it
// is left (handlers, spares, the spare template, and whatever they may have started: as a
// subreaper the test inherits every orphan), no socket file either, and the exit status is
// one the unit counts as success.
TEST(GatewayService, SigtermOrSighupLeavesNoProcessNorFileAndAStatusTheUnitCountsAsSuccess) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Gateway gw;
  const std::string run = gw.dir() / "run";
  ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
  gw.env()["KUVZ_RUN_DIR"] = run;
  gw.conf()["service_user"] = ThisUser();
  gw.conf()["unit_dir"] = gw.dir().path();
  ASSERT_EQ(gw.Run({"-install"}).status, 0);
  const std::string success = UnitValue(ReadFile(gw.dir() / "kuvz3950.service"), "SuccessExitStatus");
  std::istringstream codes(success);
  std::set<int> counted;
  for (int code; codes >> code;) counted.insert(code);
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const size_t stops = gw.Count("KUVZ3950 shut down");
    const size_t accepted = gw.Count("KUVZ3950 accepted connection");
    gw.Start();
    ASSERT_TRUE(gw.listening());
    ASSERT_TRUE(WaitFor([&] { return gw.Spares().size() == 4 && gw.SpareTemplatePid() > 0; }));
    RawClient client(gw.port());
    ASSERT_TRUE(gw.WaitAccepted(accepted + 2));
    gw.main().Signal(sig);
    const auto status = gw.main().Wait(120s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(*status == 0 || counted.count(*status) == 1) << "exit status " << *status << ", SuccessExitStatus=" << success;
    std::map<int, std::string> left;
    EXPECT_TRUE(WaitFor([&] { return (left = Gateway::ChildrenOf(getpid())).empty(); }, 10s)) << [&] {
      std::string t;
      for (const auto& [pid, cmd] : left) t += std::to_string(pid) + " " + cmd + "\n";
      return t;
    }();
    EXPECT_TRUE(client.ClosedWithin(5s));
    EXPECT_EQ(gw.Count("KUVZ3950 shut down"), stops + 1) << gw.Log();
    EXPECT_EQ(Listing(Entries(run)), "");
    gw.Forget();
  }
}

}  // namespace
}  // namespace kuvztest
