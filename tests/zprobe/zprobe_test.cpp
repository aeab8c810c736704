// zprobe as a program: command classification, scripted runs against yaz-ztest, and runs
// against a small scripted target for the answers yaz-ztest does not give.
#include "zprobe/zprobe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "tests/support/localuser.h"
#include "tests/support/process.h"

using namespace zprobe;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<unsigned char>;

// Substring test used for every output check.
bool has(const std::string& out, const std::string& what) {
  return out.find(what) != std::string::npos;
}

// Runs the built program with args after argv[0], the given text on stdin, the given working
// directory and a 60 second limit.
kuvztest::RunResult zprobe_run(const std::vector<std::string>& args, const std::string& input,
                               const std::string& cwd) {
  std::vector<std::string> argv{ZPROBE_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  kuvztest::SpawnOptions opt;
  opt.cwd = cwd;
  return kuvztest::RunProgram(argv, input, 60s, opt);
}

}  // namespace

TEST(ZProbeCommandTest, Classification) {
  struct Case {
    const char* line;
    char cmd;
    const char* arg;
  } cases[] = {
      {"cat", 's', "cat"},          {"c", 0, ""},              {"s cat dog and", 's', "cat dog and"},
      {"S cat", 's', "cat"},        {"s", 's', ""},            {"pb", 'p', ""},
      {"PB", 'p', ""},              {"ob", 0, ""},             {"pbx", 's', "pbx"},
      {"d 3-5", 'd', "3-5"},        {"d", 'd', ""},            {"D 2:1", 'd', "2:1"},
      {"b cat", 'b', "cat"},        {"b ", 0, ""},             {"b", 0, ""},
      {"f", 'f', ""},               {"f Default", 'f', "Default"}, {"q", 'q', ""},
      {"Q", 'q', ""},               {"?", '?', ""},            {"v", 'v', ""},
      {"t 1", 't', "1"},            {"e B", 'e', "B"},         {"r sutrs", 'r', "sutrs"},
      {"x", 0, ""},                 {"x y", 0, "y"},           {"", 0, ""},
      {"dog cat within/5", 's', "dog cat within/5"},
  };
  for (const Case& c : cases) {
    std::string arg;
    // zclassify returns the command letter, or 0 for lines to ignore, and writes the argument.
    // Letters match in either case. A line whose first word is no command is a search for the
    // whole line, as "cat" and "pbx" are. b needs a term.
    EXPECT_EQ(zclassify(c.line, &arg), c.cmd) << c.line;
    // Arguments are compared only for recognised commands; "x y" yields 0, so its argument is not
    // checked.
    if (c.cmd) {
      EXPECT_EQ(arg, c.arg) << c.line;
    }
  }
}

// yaz-ztest in its own directory, with a word file for Scan.
class ZProbeZtestTest : public testing::Test {
 protected:
  // The word file sits in yaz-ztest's working directory. The counts after the colons are what
  // scans print, for example 'CAT' 7.
  void SetUp() override {
    kuvztest::WriteFile(dir_ / "dummy-words",
                        "APPLE:3\nBANANA:5\nCAT:7\nCATALOG:2\nDOG:2\nELEPHANT:4\nFISH:1\n"
                        "GOAT:9\nHORSE:6\nIGLOO:8\nJAGUAR:2\n");
    port_ = kuvztest::FreeTcpPort();
    kuvztest::SpawnOptions opt;
    opt.cwd = dir_.path();
    // yaz-ztest listens on loopback at the chosen port and logs to ztest.log in the temp dir,
    // which the tests read afterwards.
    ztest_ = std::make_unique<kuvztest::Child>(
        std::vector<std::string>{"/usr/bin/yaz-ztest", "-l", dir_ / "ztest.log",
                                 "tcp:127.0.0.1:" + std::to_string(port_)},
        opt);
    // An ASSERT in SetUp ends the test when the port does not open within 10 seconds.
    ASSERT_TRUE(kuvztest::WaitForPort(port_, 10s)) << "yaz-ztest did not start";
  }
  // Stops yaz-ztest before the temp dir is removed.
  void TearDown() override { ztest_.reset(); }
  // Puts -h and -p first, so every run talks to this instance.
  kuvztest::RunResult run(std::vector<std::string> args, const std::string& input) {
    args.insert(args.begin(), {"-h127.0.0.1", "-p" + std::to_string(port_)});
    return zprobe_run(args, input, dir_.path());
  }
  kuvztest::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<kuvztest::Child> ztest_;
};

TEST_F(ZProbeZtestTest, SessionOfEveryCommand) {
  // The script runs each command: a search before and after choosing Default, displays in MARC and
  // SUTRS, piggyback on and off, two scans, syntax changes including an unknown one, element set,
  // status, query type, a search by a plain word, an ignored c, help, verbose twice, q, and a line
  // after q that must never run.
  kuvztest::RunResult r = run({}, "s cat\nf Default\ns cat\nd\nr sutrs\nd 1-2\nd 2:3\n"
                                  "pb\ns horse\npb\nb cat\nb -3 dog\nr\nr xyz\nr OPAC\ne B\n"
                                  "f\nt 1\ncat\nc\n?\nv\nv\nq\ns never\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string& o = r.out;
  EXPECT_TRUE(has(o, "z39.50 Demo Client V3.0"));
  EXPECT_TRUE(has(o, "Talking to port " + std::to_string(port_) + " of host '127.0.0.1'\n"));
  EXPECT_TRUE(has(o, "Connecting to server at: 127.0.0.1\n"));
  EXPECT_TRUE(has(o, "I don't know if you can access any databases here.\n"));
  EXPECT_FALSE(has(o, "This server doesn't support the Scan Facility"));
  // The first search goes to "None Chosen", which yaz-ztest refuses.
  EXPECT_TRUE(has(o, "Result 1: 0 records found.\nSearch Failed! :-(\nError_code=109, message='None Chosen'\n"));
  EXPECT_TRUE(has(o, "Now searching database 'Default'\n"));
  EXPECT_TRUE(std::regex_search(o, std::regex("Result 2: [0-9]+ records found.\nSearch Successful! :-\\)\n")));
  // d alone: record 1 of the last result set, in MARC.
  EXPECT_TRUE(has(o, "1 records returned\nPresent successful\nrecordSyntax='1.2.840.10003.5.10'\n"
                     "001    11224466 \n"));
  EXPECT_TRUE(has(o, "245 10  $aHow to program a computer\n"));
  EXPECT_TRUE(has(o, "Display records in SUTRS format\n"));
  EXPECT_TRUE(has(o, "2 records returned\nPresent successful\nrecordSyntax='1.2.840.10003.5.101'\n"
                     "This is dummy SUTRS record number 1\nThis is dummy SUTRS record number 2\n"));
  EXPECT_TRUE(has(o, "This is dummy SUTRS record number 3\n"));  // d 2:3
  EXPECT_TRUE(has(o, "Will request piggyback present.\n"));
  EXPECT_TRUE(std::regex_search(o, std::regex("Result 3: [0-9]+ records found.\nSearch Successful! :-\\)\n"
                                              "2 records returned\n")));
  EXPECT_TRUE(has(o, "Will not request piggyback present.\n"));
  // Each scan is checked against the word file. b -3 dog returns three terms, starting at DOG.
  EXPECT_TRUE(has(o, "'APPLE' 3\n'BANANA' 5\n'CAT' 7\n"));
  EXPECT_TRUE(has(o, "Scan Successful!  3 terms returned :-)\n'DOG' 2\n'ELEPHANT' 4\n'FISH' 1\n"));
  EXPECT_TRUE(has(o, "I can currently handle MARC, SUTRS, BER and OPAC records\n"));
  EXPECT_TRUE(has(o, "Unrecognized record syntax: switching to MARC.\n"));
  EXPECT_TRUE(has(o, "Display records in OPAC format\n"));
  EXPECT_TRUE(has(o, "ElementSetName is set to 'B'\n"));
  EXPECT_TRUE(has(o, "You are currently searching the 'Default' database\n"));
  EXPECT_TRUE(has(o, "Query type set to type-1\n"));
  EXPECT_TRUE(std::regex_search(o, std::regex("Result 4: [0-9]+ records found.")));  // "cat"
  EXPECT_FALSE(has(o, "Result 5"));  // "c" is ignored; nothing runs after "q"
  EXPECT_TRUE(has(o, "  Search is the default command, so the 's' is unnecessary\n"));
  EXPECT_TRUE(has(o, "verbose mode ON\n"));
  EXPECT_TRUE(has(o, "verbose mode OFF\n"));
  // yaz-ztest's own log shows the query zprobe built and the Present it received.
  std::string log = kuvztest::ReadFile(dir_ / "ztest.log");
  EXPECT_TRUE(has(log, "RPN @attrset Bib-1 @attr 3=3 horse"));
  EXPECT_TRUE(has(log, "Present OK"));
}

TEST_F(ZProbeZtestTest, RawOutputLogAndDefaultName) {
  // -o writes raw records to records.bin, and -l makes z3950.log in the working directory. With -d
  // the search output lacks the "Result N:" prefix.
  kuvztest::RunResult r = run({"-o" + (dir_ / "records.bin"), "-l", "-d"}, "f Default\ns dog\nd 1-2\nq\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n[0-9]+ records found.\nSearch Successful")));
  EXPECT_FALSE(has(r.out, "Result 1:"));
  std::string raw = kuvztest::ReadFile(dir_ / "records.bin");
  ASSERT_GT(raw.size(), 24u);
  // An ISO 2709 record starts with its five-digit total length. The first record's length
  // therefore marks where the second begins, and the second's length must end the file exactly.
  size_t first = std::stoul(raw.substr(0, 5));
  ASSERT_LT(first, raw.size());
  EXPECT_EQ(raw[first - 1], '\x1D');  // two whole ISO 2709 records, end to end
  EXPECT_EQ(first + std::stoul(raw.substr(first, 5)), raw.size());
  struct stat st;
  ASSERT_EQ(stat((dir_ / "z3950.log").c_str(), &st), 0);
  // The log is made readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string log = kuvztest::ReadFile(dir_ / "z3950.log");
  EXPECT_TRUE(has(log, "node[0].type=OPERAND, .term='dog'\n"));
  EXPECT_TRUE(has(log, "building type-1 query\n"));
  EXPECT_TRUE(has(log, "tag=24, Class=2, form=1"));  // the present request's dump
  EXPECT_TRUE(has(log, "tag=25, Class=2, form=1"));  // and its response
  std::string ztest_log = kuvztest::ReadFile(dir_ / "ztest.log");
  EXPECT_TRUE(has(ztest_log, "Search Default OK"));
}

TEST_F(ZProbeZtestTest, FailedWriteToTheOutputFileFailsTheRun) {
  // /dev/full opens but fails every write with ENOSPC. The two displays give two chances to fail,
  // yet the message must appear once, and the exit status must be 1.
  kuvztest::RunResult r = run({"-o/dev/full"}, "f Default\ns dog\nd 1-2\nd 3\nq\n");
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string failed = "Unable to write to file '/dev/full': No space left on device\n";
  size_t at = r.out.find(failed);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(failed, at + 1), std::string::npos) << "reported once";
  // The records are still shown.
  EXPECT_TRUE(has(r.out, "1 records returned\nPresent successful\n"));
  // The records still appear after the error message.
  EXPECT_TRUE(has(r.out.substr(at), "245 10  $aHow to program a computer\n"));
}

TEST_F(ZProbeZtestTest, VerboseDumpsHideThePassword) {
  // -u sends user/secret in the init, and -v dumps each PDU; the dump must show the password only
  // as asterisks.
  kuvztest::RunResult r = run({"-uuser/secret", "-v"}, "q\n");
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "data=user/********\n"));
  EXPECT_TRUE(has(r.out, "\ndata read\n"));
  EXPECT_TRUE(has(r.out, "tag=21, Class=2, form=1"));
  EXPECT_FALSE(has(r.out, "secret"));
  // yaz-ztest's log shows that the credentials still reached the target.
  EXPECT_TRUE(has(kuvztest::ReadFile(dir_ / "ztest.log"), "Auth open user"));
}

TEST_F(ZProbeZtestTest, BackgroundEchoesInput) {
  // With -b0 the program prints Sleep Time = 0 and shows each input line after a banner, before
  // that command's output.
  kuvztest::RunResult r = run({"-b0"}, "f Default\nq\n");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(has(r.out, "Sleep Time = 0\n"));
  EXPECT_TRUE(has(r.out, "****USER INPUT****\nf Default\nNow searching database 'Default'\n"));
}

// The output file named in a folder open to all: another user's link there is not followed
// (its target keeps its bytes), nor is another user's file written.
TEST(ZProbeProgramTest, AnOutputFileAnotherUserPlantedIsRefused) {
  // LocalUser makes a second account; when that fails, the test is skipped with the reason.
  kuvztest::LocalUser other("kuvzzpo");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  kuvztest::TempDir dir;
  const std::string shared = dir / "shared", out = shared + "/out.ber", victim = dir / "victim";
  // 01777 makes the folder writable by all, with the sticky bit, as /tmp is. mkdir's mode is
  // masked by the umask, so chmod sets it exactly.
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  const struct {
    const char* what;
    std::function<bool()> plant;
    const char* says;
  } cases[] = {
      {"a link", [&] { return symlink(victim.c_str(), out.c_str()) == 0 && lchown(out.c_str(), other.uid(), other.gid()) == 0; },
       "it is a symbolic link"},
      {"a file of theirs", [&] { kuvztest::WriteFile(out, "theirs\n"); return other.Own(out) && chmod(out.c_str(), 0666) == 0; },
       "it belongs to "},
  };
  // Each case resets the victim file, removes any earlier out and plants the other user's object
  // before zprobe runs with -o out.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    kuvztest::WriteFile(victim, "victim\n");
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    std::filesystem::remove(out);
    ASSERT_TRUE(c.plant());
    // The run must end with status 1, name the reason in the message, and leave the victim's bytes
    // unchanged.
    const kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-o" + out}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Unable to open file '" + out + "': " + c.says)) << r.out;
    EXPECT_EQ(kuvztest::ReadFile(victim), "victim\n");
  }
  // Higher up the path: their link to a folder of ours, and our link to a folder of theirs.
  const std::string ours = dir / "vict2", theirs = dir / "gm";
  // One path crosses the other user's link to a folder of ours. The other crosses our own link to
  // the other user's folder. Neither folder may gain a file.
  ASSERT_EQ(mkdir(ours.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((ours + "/b").c_str(), 0700), 0);
  ASSERT_EQ(symlink(ours.c_str(), (shared + "/a").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/a").c_str(), other.uid(), other.gid()), 0);
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_TRUE(other.Own(theirs));
  ASSERT_EQ(symlink(theirs.c_str(), (dir / "rlink").c_str()), 0);
  for (const std::string& path : {shared + "/a/b/out.ber", dir / "rlink/out.ber"}) {
    SCOPED_TRACE(path);
    const kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-o" + path}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Unable to open file '" + path + "': ")) << r.out;
    // The message names the other user.
    EXPECT_TRUE(has(r.out, other.name())) << r.out;
  }
  EXPECT_TRUE(std::filesystem::is_empty(ours + "/b"));
  EXPECT_TRUE(std::filesystem::is_empty(theirs));
  // What the system made (root's link /dev/stdout, a folder) is refused, never to be removed.
  for (const std::string& path : {std::string("/dev/stdout"), dir.path() + "/"}) {
    SCOPED_TRACE(path);
    const kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-o" + path}, "", dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has(r.out, "Unable to open file '" + path + "': ")) << r.out;
    EXPECT_FALSE(has(r.out, "remove it")) << r.out;
  }
  // The user's own link is refused too, but it is theirs: no advice to remove it.
  std::string why;
  // Needs a copy of the program that the other user can run; when none is found, the rest is
  // skipped.
  const std::string programs = kuvztest::ProgramRootFor(other.uid(), other.gid(), &why);
  if (programs.empty()) GTEST_SKIP() << why;
  const std::string home = dir / "home", link = home + "/mine.ber";
  // dir becomes 0755 so that the other user can reach home, which is theirs and 0700.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_TRUE(other.Own(home));
  ASSERT_EQ(symlink((home + "/elsewhere").c_str(), link.c_str()), 0);
  ASSERT_TRUE(other.Own(link));
  kuvztest::SpawnOptions opt;
  opt.cwd = home;
  // other.As runs the command as the other user, so the link at -o belongs to the one running
  // zprobe.
  const kuvztest::RunResult mine =
      kuvztest::RunProgram(other.As({programs + "/bin/zprobe", "-h127.0.0.1", "-o" + link}), "", 60s, opt);
  EXPECT_EQ(mine.status, 1);
  EXPECT_TRUE(has(mine.out, "Unable to open file '" + link + "': ")) << mine.out;
  EXPECT_FALSE(has(mine.out, "remove it")) << mine.out;
}

TEST(ZProbeProgramTest, CommandLineAndConnectionFailures) {
  kuvztest::TempDir dir;
  // With no arguments the usage text is printed and the exit status is 99. The status is the same
  // for an unknown option, a stray word and a port above 65535.
  kuvztest::RunResult r = zprobe_run({}, "", dir.path());
  EXPECT_EQ(r.status, 99);
  EXPECT_TRUE(has(r.out, "usage: zprobe -h[<hostname>] [-p<port#>] [-u<userid/password>]\n"));
  EXPECT_EQ(zprobe_run({"-h127.0.0.1", "-x"}, "", dir.path()).status, 99);
  EXPECT_EQ(zprobe_run({"-h127.0.0.1", "plain"}, "", dir.path()).status, 99);
  EXPECT_EQ(zprobe_run({"-h127.0.0.1", "-p70000"}, "", dir.path()).status, 99);
  // A path inside missing folders fails to open, with status 1.
  r = zprobe_run({"-h127.0.0.1", "-o" + (dir / "no/such/dir/file")}, "", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "Unable to open file '"));
  // FreeTcpPort gives a port nothing listens on, so the connection fails. The upper-case -H and -P
  // are taken as host and port too.
  int port = kuvztest::FreeTcpPort();  // nobody listens there
  r = zprobe_run({"-H127.0.0.1", "-P" + std::to_string(port)}, "", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "unable to connect to host 127.0.0.1\n"));
  // -h without a value asks for the host.
  r = zprobe_run({"-h", "-p" + std::to_string(port)}, "localhost\n", dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "Enter server name: "));
  EXPECT_TRUE(has(r.out, "Talking to port " + std::to_string(port) + " of host 'localhost'\n"));
}

namespace {

// A scripted target: answers each request PDU with what `answer` builds for it (a tree
// encoded to bytes), on one connection. Requests are kept for the test to look at.
class FakeTarget {
 public:
  using Answer = std::function<Bytes(BerDirectory* request)>;
  // Binds to loopback port 0 so that the kernel picks a free port, which getsockname reads back.
  // The backlog of one fits the single connection served.
  explicit FakeTarget(Answer answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 1);
    // serve runs on its own thread and calls answer_, whose lambda may capture test variables by
    // reference.
    thread_ = std::thread([this] { serve(); });
  }
  // serve checks stop_ after each 100 ms poll, so join returns soon after. The listener is closed
  // only once the thread has ended.
  ~FakeTarget() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  // Waits in 100 ms polls for one connection, then reads until EOF, an error or stop. Bytes
  // collect in buf, and each complete PDU found there is cut off, parsed and answered in order.
  void serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 100) == 0) {
    }
    if (stop_) return;
    int c = accept(listener_, nullptr, nullptr);
    Bytes buf;
    unsigned char chunk[4096];
    for (;;) {
      pollfd q{c, POLLIN, 0};
      // A poll timeout ends the loop only when stop_ is set.
      if (poll(&q, 1, 100) == 0) {
        if (stop_) break;
        continue;
      }
      ssize_t n = read(c, chunk, sizeof chunk);
      // read returns 0 once zprobe closes the connection.
      if (n <= 0) break;
      buf.insert(buf.end(), chunk, chunk + n);
      long size;
      // On success, size is the first PDU's whole length. Several PDUs in one read are answered
      // one by one, and a partial PDU waits in buf for more bytes.
      while (!buf.empty() && ber_complete(buf.data(), static_cast<long>(buf.size()), &size)) {
        Bytes req(buf.begin(), buf.begin() + size);
        buf.erase(buf.begin(), buf.begin() + size);
        BerDirectory* dir = newdir(20);
        // The parse result is not checked; the answer gets whatever bld_dir filled in.
        bld_dir(req.data(), size, dir);
        Bytes resp = answer_(dir);
        freedir(dir);
        // A failed write ends serving.
        if (write(c, resp.data(), resp.size()) < 0) break;
      }
    }
    close(c);
  }
  Answer answer_;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Copies s into memory from dir_alloc for parent, so the node does not refer to s, which callers
// often pass as a temporary.
BerDirectory* text(BerDirectory* parent, unsigned tag, unsigned cls, const std::string& s) {
  unsigned char* b = dir_alloc(parent, static_cast<long>(s.size()));
  std::memcpy(b, s.data(), s.size());
  return add_prim(parent, tag, cls, b, static_cast<long>(s.size()));
}

// Builds an init answer: option bits, the integer 16384, result 1 or 0, and an EXTERNAL of
// kOidUxtaUserInfo. The EXTERNAL holds a message, a reason code and a list of database names.
Bytes init_response(bool ok, int reason, const std::vector<std::string>& dbs, const char* options) {
  BerDirectory* r = initdir(21, kContext, 16);
  add_bits(r, 4, kContext, options);
  add_int32(r, 5, kContext, 16384);
  add_int32(r, 12, kContext, ok ? 1 : 0);
  BerDirectory* ext = add_cons(add_cons(r, 11, kContext), 8, kUniversal);
  add_oid(ext, 6, kUniversal, kOidUxtaUserInfo);
  BerDirectory* seq = add_cons(add_cons(ext, 0, kContext), 16, kUniversal);
  text(seq, 1, kContext, ok ? "Welcome to the fake target" : "Go away");
  // The tests show reason 2 printed as "Unmatched authorization/password" after the message.
  add_int32(add_cons(seq, 3, kContext), 1, kContext, reason);
  BerDirectory* names = add_cons(seq, 16, kUniversal);
  // Each name is its own tag-2 string, which zprobe shows quoted.
  for (const std::string& d : dbs) text(names, 2, kContext, d);
  Bytes out = bld_ber(r);
  freedir(r);
  return out;
}

// A bib-1 DefaultDiagFormat under `parent`.
void diag_format(BerDirectory* parent, int condition, const std::string& addinfo) {
  // An OID, the condition as an INTEGER and, when given, addinfo as tag-26 text. Where a test
  // leaves addinfo empty, zprobe shows None provided.
  add_oid(parent, 6, kUniversal, "1.2.840.10003.4.1");
  add_int32(parent, 2, kUniversal, condition);
  if (!addinfo.empty()) text(parent, 26, kUniversal, addinfo);
}

// A SearchResponse; a non-zero `present_status` is that of a piggybacked present.
Bytes search_response(bool ok, int count, int diag, int present_status = 0,
                      const std::string& addinfo = "") {
  // Tag 23 holds the count, 24 a zero and 22 the ok flag. Tag 27 holds the present status only
  // when it is non-zero. A non-zero diag adds one diagnostic under tag 130.
  BerDirectory* r = initdir(23, kContext, 16);
  add_int32(r, 23, kContext, count);
  add_int32(r, 24, kContext, 0);
  add_int32(r, 22, kContext, ok ? 1 : 0);
  if (present_status) add_int32(r, 27, kContext, present_status);
  if (diag) diag_format(add_cons(r, 130, kContext), diag, addinfo);
  Bytes out = bld_ber(r);
  freedir(r);
  return out;
}

// A successful PresentResponse whose every record is a surrogate diagnostic.
Bytes present_of_diagnostics(const std::vector<std::pair<int, std::string>>& diags) {
  // Tag 24 holds diags.size(). Each record is a sequence of the name "ONE" and a diagnostic nested
  // under tags 1 and 2 and a SEQUENCE.
  BerDirectory* r = initdir(25, kContext, 32);
  add_int32(r, 24, kContext, static_cast<int32_t>(diags.size()));
  add_int32(r, 27, kContext, 0);
  BerDirectory* recs = add_cons(r, 28, kContext);
  for (const auto& [condition, addinfo] : diags) {
    BerDirectory* npr = add_cons(recs, 16, kUniversal);
    text(npr, 0, kContext, "ONE");
    diag_format(add_cons(add_cons(add_cons(npr, 1, kContext), 2, kContext), 16, kUniversal),
                condition, addinfo);
  }
  Bytes out = bld_ber(r);
  freedir(r);
  return out;
}

// Reads child 17's content as the result set name, or "" when it is absent.
std::string result_set_name(BerDirectory* req) {
  BerDirectory* n = find_child(req, 17, kContext);
  return n ? std::string(reinterpret_cast<const char*>(n->content), static_cast<size_t>(n->count)) : "";
}

// The tag of the first child under child 21 is taken as the query type (1 or 101 in these tests),
// or -1 when absent.
int query_type(BerDirectory* req) {
  BerDirectory* q = find_child(req, 21, kContext);
  return q && q->child ? q->child->tag : -1;
}

}  // namespace

TEST(ZProbeFakeTargetTest, Type101RefusedFallsBackToType1ForGood) {
  std::vector<int> types;
  FakeTarget target([&](BerDirectory* req) {
    // Tag 20 requests get the init answer; all others are taken as searches, and their query types
    // are recorded.
    if (req->tag == 20) return init_response(true, 0, {"ONE"}, "yynnnnnn");
    types.push_back(query_type(req));
    // Type 101 is refused with diagnostic 107, which zprobe answers by falling back to type 1.
    return query_type(req) == 101 ? search_response(false, 0, 107) : search_response(true, 5, 0);
  });
  kuvztest::TempDir dir;
  kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-p" + std::to_string(target.port())},
                                     "cat dog within/5\nfish\nb cat\nq\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Welcome to the fake target\n"));
  EXPECT_TRUE(has(r.out, "You may search the following databases:\n'ONE' \n"));
  EXPECT_TRUE(has(r.out, "This server doesn't support the Scan Facility\n"));
  EXPECT_TRUE(has(r.out, "Query Type101 not supported by server.\nDegrading to Type1 and retrying.\n"
                         "All future queries will be of Type1.\n"));
  EXPECT_TRUE(has(r.out, "5 records found.\nSearch Successful! :-)\n"));
  EXPECT_TRUE(has(r.out, "This server doesn't support the Scan facility\n"));
  // The type-1 retry of a proximity query is ill formed there (within/5 is a term): it is not
  // sent; the next query goes as type 1 at once.
  EXPECT_EQ(types, (std::vector<int>{101, 1}));
}

TEST(ZProbeFakeTargetTest, NamingRefusedFallsBackToDefault) {
  std::vector<std::string> names;
  FakeTarget target([&](BerDirectory* req) {
    if (req->tag == 20) return init_response(true, 0, {}, "yynnnnny");
    names.push_back(result_set_name(req));
    // Any name but "default" is refused with diagnostic 22. zprobe's first name, "1", therefore
    // causes one retry, and every later search uses default.
    return names.back() == "default" ? search_response(true, 3, 0) : search_response(false, 0, 22);
  });
  kuvztest::TempDir dir;
  kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-p" + std::to_string(target.port())},
                                     "cat\ndog\nq\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Must use ResultSetName of \"default\"\nResetting internal flag and retrying.\n"));
  EXPECT_TRUE(has(r.out, "\n3 records found.\nSearch Successful! :-)\n"));
  EXPECT_EQ(names, (std::vector<std::string>{"1", "default", "default"}));
}

TEST(ZProbeFakeTargetTest, InitRefusedAndDatabaseListWraps) {
  {
    // The refusal carries reason 2, and zprobe exits with status 2 after reporting it.
    FakeTarget target([&](BerDirectory*) { return init_response(false, 2, {}, "yy"); });
    kuvztest::TempDir dir;
    kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-p" + std::to_string(target.port())}, "q\n", dir.path());
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(has(r.out, "init failed\n"));
    EXPECT_TRUE(has(r.out, "Go away\nInit failure: Unmatched authorization/password\n"));
    EXPECT_TRUE(has(r.out, "unable to complete z39.50 init\n"));
  }
  std::vector<std::string> dbs;
  // Twelve long names make the list wrap; each output line must stay within 75 columns.
  for (int i = 0; i < 12; ++i) dbs.push_back("DATABASE_NUMBER_" + std::to_string(i));
  FakeTarget target([&](BerDirectory*) { return init_response(true, 0, dbs, "yynnnnny"); });
  kuvztest::TempDir dir;
  kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-p" + std::to_string(target.port())}, "f\nq\n", dir.path());
  ASSERT_EQ(r.status, 0);
  size_t at = r.out.rfind("You may search the following databases:\n");
  ASSERT_NE(at, std::string::npos);
  std::istringstream list(r.out.substr(at));
  std::string line;
  std::getline(list, line);
  int names = 0;
  // Lines are read until the "You are" line printed by f. Each name has two quotes, hence the
  // division by 2.
  while (std::getline(list, line) && line.rfind("You are", 0) != 0) {
    EXPECT_LE(line.size(), 75u) << line;
    names += static_cast<int>(std::count(line.begin(), line.end(), '\'')) / 2;
  }
  EXPECT_EQ(names, 12);
  // No database has been chosen yet, so f reports None Chosen.
  EXPECT_EQ(line, "You are currently searching the 'None Chosen' database");
}

// Diagnostics in place of records are shown with their code and text: every record of a
// Present a surrogate diagnostic, and a piggybacked present that failed.
TEST(ZProbeFakeTargetTest, DiagnosticsInPlaceOfRecordsAreShown) {
  FakeTarget target([&](BerDirectory* req) {
    if (req->tag == 20) return init_response(true, 0, {"ONE"}, "yynnnnny");
    if (req->tag == 24)
      return present_of_diagnostics({{14, "System error in presenting records"}, {239, "1.2.840.10003.5.10"}});
    // A search with a non-zero child 15 asks for piggybacked records. It gets present status 5
    // with diagnostic 13.
    bool piggyback = dir_to_int(find_child(req, 15, kContext)) > 0;
    return piggyback ? search_response(true, 7, 13, 5, "Present request out-of-range")
                     : search_response(true, 7, 0);
  });
  kuvztest::TempDir dir;
  kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-p" + std::to_string(target.port())},
                                     "s cat\nd 1-2\npb\ns dog\nq\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  for (const char* shown : {
           "2 records returned\nPresent successful\n"
           "\n\nRecord #0 absent from returned records!\n\n"
           "Error_code=14, message='System error in presenting records'\n"
           "\n\nRecord #1 absent from returned records!\n\n"
           "Error_code=239, message='1.2.840.10003.5.10'\n",
           "Result 2: 7 records found.\nSearch Successful! :-)\n0 records returned\n"
           "Present failed\nError_code=13, message='Present request out-of-range'\n",
       })
    EXPECT_TRUE(has(r.out, shown)) << shown << "\n--- in:\n" << r.out;
  // A syntax is missing only where a record could have named one.
  EXPECT_FALSE(has(r.out, "Present successful\nNo recordSyntax")) << r.out;
  // The search without piggyback shows no records part.
  EXPECT_FALSE(has(r.out, "Result 1: 7 records found.\nSearch Successful! :-)\n0 records"));
}

// A failed search with several diagnostics shows each; record numbers past what a request
// carries are refused, never wrapped to a record that exists, as is a range that is none
// (other characters, no end, an end before its start).
TEST(ZProbeFakeTargetTest, EveryDiagnosticShownAndRecordNumbersNeverWrap) {
  int presents = 0;
  FakeTarget target([&](BerDirectory* req) {
    if (req->tag == 20) return init_response(true, 0, {"ONE"}, "yynnnnny");
    if (req->tag == 24) {
      ++presents;
      return present_of_diagnostics({{13, "Present request out-of-range"}});
    }
    // Searches fail with two diagnostics grouped under tag 205, each in its own SEQUENCE; the
    // second has no addinfo.
    BerDirectory* r = initdir(23, kContext, 16);
    add_int32(r, 23, kContext, 0);
    add_int32(r, 24, kContext, 0);
    add_int32(r, 22, kContext, 0);
    BerDirectory* many = add_cons(r, 205, kContext);
    diag_format(add_cons(many, 16, kUniversal), 114, "Unsupported use attribute");
    diag_format(add_cons(many, 16, kUniversal), 117, "");
    Bytes out = bld_ber(r);
    freedir(r);
    return out;
  });
  kuvztest::TempDir dir;
  // 4294967297 is 2^32+1, and the other numbers in the first group are larger still; all must be
  // refused as out of range, never wrapped. The next group is not valid ranges, and only d 2-3
  // reaches the target.
  kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-p" + std::to_string(target.port())},
                                     "s cat\nd 4294967297\nd 1-4294967298\nd 99999999999999999999\n"
                                     "d -2-9223372036854775807\nd 1x-3\nd 0x10\nd 2-3x\nd 2-\nd 1--3\nd 1- 3\nd 3-1\n"
                                     "d 2-3\nq\n",
                                     dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Search Failed! :-(\nError_code=114, message='Unsupported use attribute'\n"
                         "Error_code=117, message='None provided'\n")) << r.out;
  for (const char* refused : {"'4294967297' are out of range", "'1-4294967298' are out of range",
                              "'99999999999999999999' are out of range", "'-2-9223372036854775807' are out of range"})
    EXPECT_TRUE(has(r.out, refused)) << refused << "\n--- in:\n" << r.out;
  for (const char* refused : {"'1x-3' are not a number or a range N-M", "'0x10' are not a number or a range N-M",
                              "'2-3x' are not a number or a range N-M", "'2-' are not a number or a range N-M",
                              "'1--3' are not a number or a range N-M", "'1- 3' are not a number or a range N-M",
                              "'3-1' end before they start"})
    EXPECT_TRUE(has(r.out, refused)) << refused << "\n--- in:\n" << r.out;
  EXPECT_EQ(presents, 1);  // d 2-3 alone was sent
}

// A target that sends an answer twice: the copy answers no request and is dropped, so each
// later search shows its own count.
TEST(ZProbeFakeTargetTest, ACopyOfAnAnswerIsDropped) {
  int searches = 0;
  FakeTarget target([&](BerDirectory* req) {
    if (req->tag == 20) return init_response(true, 0, {"ONE"}, "yynnnnny");
    // The first search reports 999 and later ones 5, so if the stale copy were taken as the next
    // answer, 999 would show again.
    Bytes answer = search_response(true, ++searches == 1 ? 999 : 5, 0);
    Bytes twice = answer;
    twice.insert(twice.end(), answer.begin(), answer.end());
    // Both copies go out in one write.
    return twice;
  });
  kuvztest::TempDir dir;
  kuvztest::RunResult r = zprobe_run({"-h127.0.0.1", "-p" + std::to_string(target.port())},
                                     "cat\ndog\nq\n", dir.path());
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(has(r.out, "Result 1: 999 records found.\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Result 2: 5 records found.\n")) << r.out;
  // The copy is reported as unsolicited bytes.
  EXPECT_TRUE(has(r.out, "unsolicited bytes that came after the last response\n")) << r.out;
}
