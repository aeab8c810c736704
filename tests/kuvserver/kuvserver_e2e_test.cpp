// The kuvserver program over real sockets: requests in flight answered by id, several
// clients at once, cancels, refused headers, stopping on SIGTERM.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "kuvserver/service.h"
#include "kuvserver/wire.h"
#include "tests/kuvserver/client.h"
#include "tests/support/localuser.h"
#include "tests/support/process.h"

using namespace kuvserver;
using namespace std::chrono_literals;

namespace {

class KuvserverProcess : public ::testing::Test {
 protected:
  void Start(const std::string& config) {
    port_ = kuvztest::FreeTcpPort();
    kuvztest::WriteFile(dir_ / "kuvserver.cfg", "request_log = requests.log\n" + config);
    ASSERT_EQ(chmod((dir_ / "kuvserver.cfg").c_str(), 0600), 0);
    child_ = std::make_unique<kuvztest::Child>(std::vector<std::string>{
        kuvztest::ProgramPath("kuvserver"), "-c", dir_ / "kuvserver.cfg", "-p", std::to_string(port_)});
    ASSERT_TRUE(kuvztest::WaitForPort(port_, 10s)) << child_->Stderr();
  }
  std::string Log() { return kuvztest::ReadFile(dir_ / "requests.log"); }

  kuvztest::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<kuvztest::Child> child_;
};

TEST_F(KuvserverProcess, ThreeInFlightAnsweredById) {
  Start("fault = type=10099 delay=400\n");
  Client c(port_);
  ASSERT_TRUE(c.connected());
  // A slow request does not hold up the two after it.
  c.Send(RequestMessage(10099, 1, ">DATE;TIME") + RequestMessage(256, 2, ">SERVERID") + RequestMessage(4242, 3, ""));
  std::vector<uint32_t> order;
  for (int i = 0; i < 3; ++i) order.push_back(IdOf(c.Message()));
  EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1}));

  // With three slow requests in flight, a fourth waits for one of them.
  c.Send(RequestMessage(10099, 4, ">DATE") + RequestMessage(10099, 5, ">DATE") + RequestMessage(10099, 6, ">DATE") + RequestMessage(256, 7, ">SERVERID"));
  order.clear();
  for (int i = 0; i < 4; ++i) order.push_back(IdOf(c.Message()));
  EXPECT_EQ(order, (std::vector<uint32_t>{4, 5, 6, 7}));
}

TEST_F(KuvserverProcess, ClientsAreServedAtOnce) {
  Start("fault = type=10099 delay=500\n");
  Client slow(port_), quick(port_);
  slow.Send(RequestMessage(10099, 1, ">DATE"));
  quick.Send(RequestMessage(256, 1, ">SERVERID"));
  const std::string first = quick.Message(2s);
  EXPECT_EQ(TypeOf(first), 0x8000 | 256);
  EXPECT_EQ(slow.Read(1, 100ms), "");  // still waiting
  EXPECT_EQ(TypeOf(slow.Message()), 0x8000 | 10099);
}

TEST_F(KuvserverProcess, CancelledRequestIsNotAnswered) {
  Start("fault = type=10099 delay=300\n");
  Client c(port_);
  c.Send(RequestMessage(10099, 8, ">DATE"));
  c.Send(RequestMessage(kTypeCancel, 8, ""));
  c.Send(RequestMessage(256, 9, ">SERVERID"));
  EXPECT_EQ(IdOf(c.Message()), 9u);
  EXPECT_EQ(c.Message(800ms), "");
  EXPECT_NE(Log().find("id=8 type=3 flags=0x0000 pairs= wanted= cancel"), std::string::npos);
}

TEST_F(KuvserverProcess, OverlongHeaderDropsTheConnection) {
  Start("");
  Client c(port_);
  std::string bad = RequestMessage(256, 1, "");
  bad[2] = 0x04;  // length 1038
  bad[3] = 0x0e;
  c.Send(bad);
  EXPECT_EQ(c.Read(1, 3s), "");
  EXPECT_TRUE(c.closed());
  EXPECT_NE(Log().find("refused: length 1038 above 1024"), std::string::npos);
  // The server goes on serving others.
  Client next(port_);
  next.Send(RequestMessage(256, 2, ">SERVERID"));
  EXPECT_EQ(TypeOf(next.Message()), 0x8000 | 256);
}

TEST_F(KuvserverProcess, FaultsAtTheSocket) {
  Start("fault = type=258 close=before\nfault = type=260 close=mid\n");
  Client before(port_);
  before.Send(RequestMessage(258, 1, "TAG=x;>FILESIZE"));
  EXPECT_EQ(before.Read(1, 3s), "");
  EXPECT_TRUE(before.closed());
  Client mid(port_);
  mid.Send(RequestMessage(260, 2, "FILEHANDLE=1;"));
  const std::string half = mid.Read(kMaxMessage, 3s);
  EXPECT_TRUE(mid.closed());
  EXPECT_GT(half.size(), 0u);
  EXPECT_LT(half.size(), DecodeHeader(reinterpret_cast<const uint8_t*>(half.data())).length);
}

// A connection that has not logged in within login_timeout (without logins: that has sent no
// request) is closed, so that silent connections do not keep the places of max_clients; a
// client waiting for a place then gets one. A connection that logged in stays.
TEST_F(KuvserverProcess, ConnectionsThatDoNotLogInAreClosed) {
  for (const int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(dir_ / "requests.log");
    ASSERT_NO_FATAL_FAILURE(
        Start("login_mode = " + std::to_string(mode) + "\nmax_clients = 3\nlogin_timeout = 1\n[user alice]\npassword = secret\n"));
    Client silent(port_), asking(port_), member(port_);
    asking.Send(RequestMessage(256, 1, ">SERVERID"));  // allowed before a login
    EXPECT_EQ(TypeOf(asking.Message()), 0x8000 | 256);
    member.Send(RequestMessage(257, 2, "USERNAME=alice;PASSWORD=" + ChecksumHex("secret") + ";"));
    EXPECT_EQ(TypeOf(member.Message()), 0x8000 | 257);
    Client late(port_);  // waits for a place
    late.Send(RequestMessage(256, 3, ">SERVERID"));
    EXPECT_EQ(TypeOf(late.Message(30s)), 0x8000 | 256);
    EXPECT_EQ(silent.Read(1, 10s), "");
    EXPECT_TRUE(silent.closed());
    EXPECT_EQ(asking.Read(1, mode == 0 ? 100ms : 10s), "");
    EXPECT_EQ(asking.closed(), mode != 0);
    member.Send(RequestMessage(256, 4, ">SERVERID"));
    EXPECT_EQ(TypeOf(member.Message()), 0x8000 | 256);
    const std::string log = Log();
    size_t closed = 0;
    for (size_t at = 0; (at = log.find("refused: no login within 1 s", at)) != std::string::npos; ++at) ++closed;
    EXPECT_EQ(closed, mode == 0 ? 1u : 2u) << log;
    child_.reset();
  }
}

TEST_F(KuvserverProcess, StopsOnSigterm) {
  Start("");
  child_->Signal(SIGTERM);
  EXPECT_EQ(child_->Wait(5s), 0);
}

TEST(KuvserverProgram, RefusesABadConfiguration) {
  kuvztest::TempDir dir;
  kuvztest::WriteFile(dir / "bad.cfg", "port = 1\nlogin_mode = 9\n");
  auto r = kuvztest::RunProgram({kuvztest::ProgramPath("kuvserver"), "-c", dir / "bad.cfg"}, "", 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("line 2: login_mode must be a number from 0 to 3"), std::string::npos) << r.err;
  r = kuvztest::RunProgram({kuvztest::ProgramPath("kuvserver"), "-p", "0", "-f", "type=1"}, "", 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("a rule needs an action"), std::string::npos) << r.err;
}

// A configuration another user could change names the files served and who logs in: it is
// refused, naming its owner, whatever file it names. A served file that others may change
// is refused at the start as well.
TEST(KuvserverProgram, RefusesAConfigurationOrAServedFileAnotherUserCouldChange) {
  kuvztest::LocalUser other("kuvzsrvc");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  kuvztest::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
  const std::string cfg = dir / "theirs.cfg", served = dir / "served.txt";
  kuvztest::WriteFile(cfg, "port = 0\n[file secret]\npath = /etc/shadow\n");
  ASSERT_TRUE(other.Own(cfg));
  ASSERT_EQ(chmod(cfg.c_str(), 0666), 0);
  auto r = kuvztest::RunProgram({kuvztest::ProgramPath("kuvserver"), "-c", cfg}, "", 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(cfg + " belongs to " + other.Named()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("kuvserver does not use a configuration another user could change"), std::string::npos) << r.err;
  const std::string ours = dir / "ours.cfg";
  kuvztest::WriteFile(ours, "port = 0\n[file notes]\npath = " + served + "\n");
  kuvztest::WriteFile(served, "notes\n");
  ASSERT_EQ(chmod(served.c_str(), 0666), 0);
  r = kuvztest::RunProgram({kuvztest::ProgramPath("kuvserver"), "-c", ours}, "", 10s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("file notes: " + served + " has mode 0666"), std::string::npos) << r.err;
}

// Its users' passwords stand in its configuration in plain text: a file that others, or a
// group that holds another user, may read is refused at the start, naming it and the fix;
// one without users is not, nor one its group of the server's user alone may read.
TEST(KuvserverProgram, RefusesPasswordsOthersCanRead) {
  kuvztest::LocalUser other("kuvzsrg");
  const gid_t own = getegid(), theirs = other.made() ? other.gid() : static_cast<gid_t>(-1);
  const struct {
    const char* what;
    const char* text;
    mode_t mode;
    gid_t group;
    std::string says;  // empty: it starts
  } cases[] = {
      {"passwords, 0644", "[user alice]\npassword = \"pw\"\n", 0644, own, "holds user passwords and has mode 0644: other local users can read it; chmod 600 "},
      {"passwords, 0640, a group of another user", "[user alice]\npassword = \"pw\"\n", 0640, theirs,
       "holds user passwords and has mode 0640: its group " + other.name() + " can read it"},
      {"passwords, 0640, the server's user's group", "[user alice]\npassword = \"pw\"\n", 0640, own, ""},
      {"passwords, 0600", "[user alice]\npassword = \"pw\"\n", 0600, own, ""},
      {"no users, 0644", "login_mode = 0\n", 0644, own, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.group == static_cast<gid_t>(-1)) {
      std::printf("skipped %s: no second user: %s\n", c.what, other.why().c_str());
      continue;
    }
    kuvztest::TempDir dir;
    const std::string cfg = dir / "kuvserver.cfg";
    kuvztest::WriteFile(cfg, c.text);
    ASSERT_EQ(chown(cfg.c_str(), geteuid(), c.group), 0);
    ASSERT_EQ(chmod(cfg.c_str(), c.mode), 0);
    const int port = kuvztest::FreeTcpPort();
    kuvztest::Child server({kuvztest::ProgramPath("kuvserver"), "-c", cfg, "-p", std::to_string(port)});
    if (c.says.empty()) {
      EXPECT_TRUE(kuvztest::WaitForPort(port, 10s)) << server.Stderr();
      continue;
    }
    EXPECT_EQ(server.Wait(10s), 1);
    EXPECT_NE(server.Stderr().find("kuvserver: " + cfg + " " + c.says), std::string::npos) << server.Stderr();
    if (c.mode == 0644) {
      EXPECT_NE(server.Stderr().find("chmod 600 " + cfg), std::string::npos) << server.Stderr();
    }
  }
}

// Whether a process of the process group `group` still runs: one that dumps its core runs
// until the core is written.
bool GroupRuns(pid_t group) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = kuvztest::ReadFile(e.path().string() + "/stat");
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// The server holds every user's password in plain text: one killed with a core under an
// unlimited core size leaves none that holds them, a worker neither.
TEST(KuvserverProgram, LeavesNoCoreThatHoldsThePasswords) {
  const std::string pattern = kuvztest::ReadFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "the system does not write cores into the working directory (core_pattern " << pattern << ")";
  }
  const std::string secret = "Pw-of-alice-in-no-core-4711";
  for (const char* workers : {"1", "2"}) {
    SCOPED_TRACE(std::string("workers ") + workers);
    kuvztest::TempDir dir;
    const std::string cfg = dir / "kuvserver.cfg";
    kuvztest::WriteFile(cfg, "[user alice]\npassword = \"" + secret + "\"\n");
    ASSERT_EQ(chmod(cfg.c_str(), 0600), 0);
    const int port = kuvztest::FreeTcpPort();
    kuvztest::SpawnOptions o;
    o.cwd = dir.path();
    o.env["ASAN_OPTIONS"] = "detect_leaks=0:disable_coredump=0";  // a sanitizer would keep every core out
    kuvztest::Child server({"/usr/bin/prlimit", "--core=unlimited", kuvztest::ProgramPath("kuvserver"), "-c", cfg,
                            "-p", std::to_string(port), "-w", workers},
                           o);
    ASSERT_TRUE(kuvztest::WaitForPort(port, 10s)) << server.Stderr();
    // Every process of the server (its own process group): the one started and its workers.
    ASSERT_EQ(::kill(-server.pid(), SIGABRT), 0);
    server.Wait(10s);
    for (int i = 0; i < 1200 && GroupRuns(server.pid()); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(GroupRuns(server.pid())) << "a process of the server still runs";
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind("core", 0) != 0) continue;
      EXPECT_EQ(kuvztest::ReadFile(e.path().string()).find(secret), std::string::npos) << e.path() << " holds a password";
    }
  }
}

}  // namespace
