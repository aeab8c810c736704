// kuvserver -w: worker processes on one listening socket. Clients served at once by
// separate workers get the answers one process gives, the shared request log keeps every
// line whole, a new connection wakes one worker, a killed worker is started again, and a
// stop ends every worker.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "lib/util/password.h"
#include "tests/kuvserver/client.h"
#include "tests/support/tooldb.h"

using namespace kuvserver;
using namespace std::chrono_literals;

namespace {

// The processes whose parent is `parent`.
std::set<pid_t> ChildrenOf(pid_t parent) {
  std::set<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.insert(pid);
  }
  closedir(d);
  return out;
}

// Waits until `parent` has `n` children other than those in `not_these`.
std::set<pid_t> AwaitWorkers(pid_t parent, size_t n, const std::set<pid_t>& not_these = {}) {
  std::set<pid_t> now;
  for (int i = 0; i < 100; ++i) {
    now = ChildrenOf(parent);
    bool fresh = now.size() == n;
    for (pid_t p : not_these) fresh = fresh && !now.count(p);
    if (fresh) return now;
    std::this_thread::sleep_for(50ms);
  }
  return now;
}

// How often `pid` has gone to sleep (its voluntary context switches): each time an idle
// worker is woken, it ends in one more.
long Sleeps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = "voluntary_ctxt_switches:";
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  ADD_FAILURE() << "no " << key << " for " << pid;
  return 0;
}

// The sleeps of all of `pids` once none has woken for 100 ms, so that the wake-ups of what
// was sent before are all counted.
long SettledSleeps(const std::set<pid_t>& pids) {
  auto sum = [&] {
    long n = 0;
    for (pid_t p : pids) n += Sleeps(p);
    return n;
  };
  long last = sum();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    const long now = sum();
    if (now == last) break;
    last = now;
  }
  return last;
}

// The sockets that `pid` holds open.
int Sockets(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    char target[64] = {};
    const ssize_t len = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    n += len > 0 && std::string(target, static_cast<size_t>(len)).rfind("socket:", 0) == 0;
  }
  closedir(d);
  return n;
}

std::string Hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}

class Workers : public ::testing::Test {
 protected:
  explicit Workers(int workers = 2, std::string config = "") : workers_(workers), config_(std::move(config)) {}
  static void SetUpTestSuite() {
    dir_ = new kuvztest::TempDir;
    error_ = kuvztest::BuildBibDatabase(dir_->path(), "BOOKS", &books_);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    ASSERT_EQ(server_.Start(dir_->path(), {{"BOOKS", books_.control(), ""}},
                            config_ + "login_mode = 1\n[user alice]\npassword = secret\n",
                            {"-w", std::to_string(workers_)}),
              "");
    // The port listens at once; the line comes when every worker has loaded.
    for (int i = 0; i < 200 && server_.child()->Stdout().find("listening on") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_NE(server_.child()->Stdout().find("listening on"), std::string::npos) << server_.child()->Stderr();
  }

  // Login, open, a search and the title of its first record, `rounds` times, checked
  // against the fixture text; the search text is long so that log lines are long too.
  static void Session(int port, int rounds) {
    static const std::vector<kuvztest::FixtureRecord> books = kuvztest::ReadBibFixture("books.cvr");
    int64_t expected = 0;
    for (const kuvztest::FixtureRecord& r : books)
      if (r.count("TI")) {
        const std::vector<std::string> t = kuvztest::FixtureTokens(r.at("TI"));
        expected += std::count(t.begin(), t.end(), "CATALOGUING") > 0;
      }
    ASSERT_GT(expected, 0);
    std::string dxp = "IN(OR(\"cataloguing\"";
    for (int i = 0; dxp.size() < 700; ++i) dxp += ",\"nosuchword" + std::to_string(i) + "\"";
    dxp += "),\"TI\")";

    Conversation talk(port);
    ASSERT_TRUE(talk.connected());
    auto login = talk.Ask(257, "USERNAME=alice;PASSWORD=" + Hex8(pw_encrypt("secret")) + ";");
    ASSERT_EQ(login.size(), 1u);
    ASSERT_NE(login[0].header.type, kTypeError) << login[0].Text("UM");
    const uint32_t h = talk.Open("BOOKS");
    ASSERT_NE(h, 0u);
    const std::string handle = "DBHANDLE=" + std::to_string(h) + ";";
    for (int i = 0; i < rounds; ++i) {
      auto found = talk.Records(272, handle + "SEARCHREQ=" + QuoteValue(dxp) + ";>NRECS");
      ASSERT_EQ(found.size(), 1u);
      EXPECT_EQ(found[0][0].number, expected);
      auto record = talk.Records(276, handle + "POSITION=R;RELREC=1;FLDLIST=TI;>ABSREC;DATA");
      ASSERT_EQ(record.size(), 1u);
      const int64_t abs = record[0][0].number;
      ASSERT_TRUE(abs >= 1 && abs <= static_cast<int64_t>(books.size()));
      const std::string& title = books[static_cast<size_t>(abs - 1)].at("TI");
      EXPECT_FALSE(record[0][1].bytes.empty());
      EXPECT_EQ(title.substr(0, record[0][1].bytes.size()), record[0][1].bytes);
    }
  }

  static kuvztest::TempDir* dir_;
  static kuvztest::ToolDatabase books_;
  static std::string error_;
  const int workers_;
  const std::string config_;
  kuvztest::KuvserverRun server_;
};

kuvztest::TempDir* Workers::dir_ = nullptr;
kuvztest::ToolDatabase Workers::books_;
std::string Workers::error_;

TEST_F(Workers, ClientsAtOnceGetTheAnswersAndTheLogLinesStayWhole) {
  const pid_t parent = server_.child()->pid();
  ASSERT_EQ(AwaitWorkers(parent, 2).size(), 2u);
  const int rounds = 150;
  std::thread a(Session, server_.port(), rounds), b(Session, server_.port(), rounds);
  a.join();
  b.join();

  // Every line whole; the two sessions' connections numbered apart, each with all its lines.
  const std::regex line(R"(conn=(\d+) id=\d+ type=(\d+) flags=0x[0-9a-f]{4} pairs=[^\n]* wanted=[A-Z;]*)");
  std::istringstream log(server_.RequestLog());
  std::map<std::string, int> per_conn;
  std::string text;
  while (std::getline(log, text)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    ++per_conn[m[1].str()];
  }
  ASSERT_EQ(per_conn.size(), 2u);
  for (const auto& [conn, n] : per_conn) EXPECT_EQ(n, 2 + 2 * rounds) << "conn=" << conn;
}

TEST_F(Workers, AKilledWorkerIsStartedAgainAndAStopEndsThemAll) {
  kuvztest::Child* child = server_.child();
  const std::set<pid_t> first = AwaitWorkers(child->pid(), 2);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(kill(*first.begin(), SIGKILL), 0);
  std::set<pid_t> gone = {*first.begin()};
  const std::set<pid_t> second = AwaitWorkers(child->pid(), 2, gone);
  ASSERT_EQ(second.size(), 2u) << child->Stderr();
  EXPECT_FALSE(second.count(*first.begin()));
  // New connections are served, whichever worker takes them.
  for (int i = 0; i < 4; ++i) Session(server_.port(), 1);

  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(15s), 0) << child->Stderr();
  for (pid_t p : second) EXPECT_TRUE(kill(p, 0) != 0 && errno == ESRCH) << "worker " << p << " still there";
  EXPECT_NE(child->Stderr().find("was killed by signal 9"), std::string::npos) << child->Stderr();
  EXPECT_NE(child->Stderr().find("starting it again"), std::string::npos) << child->Stderr();
}

// Workers of a database that is rebuilt in place while they serve it: the sample rebuilt
// from its records in reverse order holds the same words under other record numbers.
class RebuiltWorkers : public Workers {
 protected:
  RebuiltWorkers() : Workers(4) {}
  void SetUp() override {
    ASSERT_EQ(kuvztest::BuildBibDatabase(own_.path(), "BOOKS", &db_), "");
    ASSERT_EQ(server_.Start(own_.path(), {{"BOOKS", db_.control(), ""}},
                            "login_mode = 1\n[user alice]\npassword = secret\n", {"-w", std::to_string(workers_)}),
              "");
    for (int i = 0; i < 200 && server_.child()->Stdout().find("listening on") == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_NE(server_.child()->Stdout().find("listening on"), std::string::npos) << server_.child()->Stderr();
  }
  void RebuildReversed() {
    const std::string marker = "$$$DC\n";
    const std::string text = kuvztest::ReadFile(db_.file("cvr"));
    std::vector<std::string> records;
    for (size_t at = text.find(marker); at != std::string::npos;) {
      const size_t next = text.find(marker, at + marker.size());
      records.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
      at = next;
    }
    ASSERT_GT(records.size(), 10u);
    std::string reversed;
    for (auto r = records.rbegin(); r != records.rend(); ++r) reversed += *r;
    kuvztest::WriteFile(db_.file("cvr"), reversed);
    for (const std::vector<std::string>& step : {std::vector<std::string>{"kuvzsift", "BOOKS.ctl", "C"},
                                                 {"kuvztravo", "OFW", "SFW", "/WS:BOOKS.ctl"},
                                                 {"kuvztravo", "OLT", "SLT", "/WS:BOOKS.ctl"},
                                                 {"kuvzyub", "BOOKS"}}) {
      const kuvztest::RunResult r = kuvztest::RunTool(db_, step);
      ASSERT_EQ(r.status, 0) << step[0] << ": " << r.out << r.err;
    }
  }
  kuvztest::TempDir own_;
  kuvztest::ToolDatabase db_;
};

// A worker killed after the rebuild is started again serving what the others serve: every
// answer is the one of the build the server loaded.
TEST_F(RebuiltWorkers, AWorkerStartedAgainServesWhatTheOthersServe) {
  kuvztest::Child* child = server_.child();
  const std::set<pid_t> first = AwaitWorkers(child->pid(), 4);
  ASSERT_EQ(first.size(), 4u);
  RebuildReversed();
  if (HasFatalFailure()) return;
  ASSERT_EQ(kill(*first.begin(), SIGKILL), 0);
  ASSERT_EQ(AwaitWorkers(child->pid(), 4, {*first.begin()}).size(), 4u) << child->Stderr();
  for (int i = 0; i < 20; ++i) Session(server_.port(), 1);
}

// Eight workers, with the room for clients of `extra` (the default when empty).
class EightWorkers : public Workers {
 protected:
  explicit EightWorkers(const char* extra = "") : Workers(8, extra) {}
  void SetUp() override {
    Workers::SetUp();
    if (HasFatalFailure()) return;
    pids_ = AwaitWorkers(server_.child()->pid(), 8);
    ASSERT_EQ(pids_.size(), 8u);
  }
  static bool Answered(Conversation& talk) {
    const std::vector<Decoded> date = talk.Ask(10099, ">DATE");
    return date.size() == 1 && date[0].header.type == (kResponseBit | 10099);
  }
  // Opens `n` connections one after another, each answered, and holds them.
  std::vector<std::unique_ptr<Conversation>> Hold(int n) {
    std::vector<std::unique_ptr<Conversation>> held;
    for (int i = 0; i < n; ++i) {
      held.push_back(std::make_unique<Conversation>(server_.port()));
      EXPECT_TRUE(held.back()->connected() && Answered(*held.back())) << "connection " << i;
    }
    return held;
  }
  std::set<pid_t> pids_;
};

class OneClientPerWorker : public EightWorkers {
 protected:
  OneClientPerWorker() : EightWorkers("max_clients = 1\n") {}
};

// A new connection wakes one idle worker, not every worker that waits on the shared socket,
// and a worker with no room leaves the next connections to the others.
TEST_F(OneClientPerWorker, ANewConnectionWakesOneWorkerAndAFullOneLeavesItToTheOthers) {
  {
    // Held at once, they are all answered only when each is on a worker of its own.
    const auto held = Hold(8);
    for (pid_t w : pids_) EXPECT_EQ(Sockets(w), 2) << "worker " << w << ": the listener and one client";
  }
  // One after another: a connection wakes the worker that takes it, for the accept, the
  // request and the end, about three times; a herd wakes all eight for each accept.
  const long before = SettledSleeps(pids_);
  const int n = 50;
  for (int i = 0; i < n; ++i) {
    Conversation talk(server_.port());
    ASSERT_TRUE(talk.connected());
    EXPECT_TRUE(Answered(talk)) << "connection " << i;
  }
  const long woken = SettledSleeps(pids_) - before;
  EXPECT_GE(woken, n);
  EXPECT_LT(woken, n * 8 / 2) << "the workers woke " << woken << " times for " << n << " connections";
}

// Connections opened one after another while the workers are idle go round the workers:
// the one woken for a connection waits behind the others for the next.
TEST_F(EightWorkers, IdleWorkersTakeNewConnectionsInTurn) {
  const auto held = Hold(8);
  int most = 0;
  for (pid_t w : pids_) most = std::max(most, Sockets(w) - 1);
  EXPECT_LE(most, 2) << "one worker took " << most << " of 8 connections";
}

TEST(KuvserverWorkers, BadCountsAndWorkersThatCannotStartAreRefused) {
  for (const char* bad : {"-1", "abc", "100000", "", "2x"}) {
    auto r = kuvztest::RunProgram({kuvztest::ProgramPath("kuvserver"), "-p", "0", "-w", bad}, "", 10s);
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_NE(r.err.find("-w needs a number of workers from 1 to 256"), std::string::npos) << r.err;
  }
  // A worker that cannot load its databases stops the start with its reason.
  kuvztest::TempDir dir;
  kuvztest::WriteFile(dir / "kuvserver.cfg", "[database GONE]\ncontrol = " + (dir / "GONE.ctl") + "\n");
  auto r = kuvztest::RunProgram({kuvztest::ProgramPath("kuvserver"), "-c", dir / "kuvserver.cfg", "-p", "0",
                                 "--workers", "3"}, "", 20s);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("GONE"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("listening"), std::string::npos) << r.out;
}

}  // namespace
