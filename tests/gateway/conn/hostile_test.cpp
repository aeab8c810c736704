// The gateway against hostile clients: credentials with a NUL or a control byte, names and
// passwords of 15, 16 and 17 characters on the first login and on a listed server that is
// one of the gateway's own, a listed server that is not never given the Init user,
// clients that never finish their Init or stay silent, a file-size limit on the main task,
// configuration removed or garbled.
// After each attack a fresh association still searches and shows a record, and no handler
// is left.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <yaz/odr.h>
#include <yaz/proto.h>

#include "lib/ipc/ipc.h"
#include "tests/gateway/conn/origin.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/localuser.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

const std::string k15(15, 'u'), k16(16, 'v'), k17(17, 'w');
const std::string kP15 = "Pw3456789012345", kP16 = "Pw34567890123456", kP17 = "Pw345678901234567";

// An Init whose open text carries `user` and `password` exactly, NUL and control bytes
// included: libyaz takes C texts, so placeholders of the same length are encoded and
// replaced in the BER bytes.
Z_InitResponse* RawInit(Origin& o, const std::string& user, const std::string& password) {
  std::string u(user.size(), 'U'), p(password.size(), 'P');
  const std::string text = u + "/" + p;
  Z_APDU* init = zget_APDU(o.odr(), Z_APDU_initRequest);
  auto* id = static_cast<Z_IdAuthentication*>(odr_malloc(o.odr(), sizeof(Z_IdAuthentication)));
  id->which = Z_IdAuthentication_open;
  id->u.open = odr_strdup(o.odr(), text.c_str());
  init->u.initRequest->idAuthentication = id;
  if (!z_APDU(o.odr(), &init, 0, nullptr)) return nullptr;
  int len = 0;
  char* buf = odr_getbuf(o.odr(), &len, nullptr);
  std::string bytes(buf, static_cast<size_t>(len));
  odr_reset(o.odr());
  const size_t at = bytes.find(text);
  if (at == std::string::npos) return nullptr;
  bytes.replace(at, text.size(), user + "/" + password);
  if (!o.SendBytes(bytes)) return nullptr;
  Z_APDU* a = o.Receive();
  return a != nullptr && a->which == Z_APDU_initResponse ? a->u.initResponse : nullptr;
}

class Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ToolDatabase db;
    const std::string why = BuildBibDatabase(dir_->path(), "BOOKS", &db);
    ASSERT_EQ(why, "") << why;
    books_ = {"BOOKS", db.control(), "name = BOOKS"};
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static std::string Users() {
    std::string u;
    for (const auto& [user, pw] : std::vector<std::pair<std::string, std::string>>{
             {"alice", "secret"}, {k15, kP15}, {k16, kP16}, {k17, kP17}}) {
      u += "[user " + user + "]\npassword = " + pw + "\n";
    }
    return u;
  }

  // kuvserver with BOOKS and the users; with `listed`, a first server that lists it in its
  // client file, BOOKS's server being one of the gateway's own too (so that it is given the
  // Init user).
  bool StartAll(bool listed = false, const std::string& serverConf = "") {
    const std::string users = Users();
    std::vector<ServedDatabase> dbs{books_};
    dbs.back().extra += "\n" + users;
    std::string why = server_.Start(serverDir_.path(), dbs, "login_mode = 1\n" + serverConf);
    EXPECT_EQ(why, "") << why;
    if (!why.empty()) return false;
    const std::string address = "/2/127.0.0.1/" + std::to_string(server_.port());
    if (listed) {
      why = lister_.Start(listerDir_.path(), {},
                          "login_mode = 1\n" + users + "[file cfile:kuvclnt.cfg]\ntext = \"server_addr1 = " + address + "\\n\"\n");
      EXPECT_EQ(why, "") << why;
      if (!why.empty()) return false;
      gw_.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(lister_.port());
      gw_.conf()["server_addr2"] = address;
    } else {
      gw_.conf()["server_addr1"] = address;
    }
    gw_.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
    gw_.Start();
    return gw_.listening();
  }

  // A fresh association logs in, searches and shows a record.
  void ExpectServing(int port) {
    Origin o(port);
    EXPECT_EQ(SearchAndShowOne(o, "alice/secret", "BOOKS", "@attr 1=4 history"), "");
  }

  void TearDown() override {
    if (HasFailure()) std::cerr << "---- gateway log\n" << gw_.Log() << "\n";
  }

  static TempDir* dir_;
  static ServedDatabase books_;
  // Logins the stand-in server answered.
  size_t Logins() const {
    const std::string log = server_.RequestLog();
    size_t n = 0;
    for (size_t at = log.find("type=257 "); at != std::string::npos; at = log.find("type=257 ", at + 1)) ++n;
    return n;
  }
  void CredentialCases(bool listed);

  TempDir serverDir_, listerDir_;
  KuvserverRun server_, lister_;
  Gateway gw_;
};
TempDir* Hostile::dir_ = nullptr;
ServedDatabase Hostile::books_;

// Credential forms x lengths x paths: whole up to 16 characters, refused beyond, never cut;
// a NUL or a control byte refuses the Init.
void Hostile::CredentialCases(bool listed) {
  const struct {
    std::string user, password;
    bool accepted;
  } cases[] = {
      {k15, kP15, true},
      {k16, kP16, true},
      {k16, kP16.substr(0, 15), false},  // its first 15 characters are not its password
      {k17, kP17, false},
      {k16, kP17, false},
      {std::string("alice\0xyz", 9), "secret", false},
      {"alice", std::string("secret\0Sekr1t", 13), false},
      {"alice", "secret\n", false},
      {"ali\x1b" "ce", "secret", false},
  };
  ASSERT_TRUE(StartAll(listed));
  size_t accepted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.user) + " / " + testing::PrintToString(c.password));
    Origin o(gw_.port());
    Z_InitResponse* r = RawInit(o, c.user, c.password);
    ASSERT_TRUE(r != nullptr);
    EXPECT_EQ(*r->result != 0, c.accepted);
    if (c.accepted) {
      ++accepted;
      Z_APDU* s = o.Search("BOOKS", "@attr 1=4 history");
      ASSERT_TRUE(s != nullptr && s->which == Z_APDU_searchResponse);
      EXPECT_GT(*s->u.searchResponse->resultCount, 0);
    }
  }
  ExpectServing(gw_.port());
  ++accepted;
  // One login a good association (and, first hand, one for the wrong password): on the
  // listed server too the password arrived whole at once (a cut one fails and needs a
  // second login).
  EXPECT_EQ(Logins(), accepted + 1);
  EXPECT_EQ(gw_.Log().find("Sekr1t"), std::string::npos);
  EXPECT_NE(gw_.Log().find("Init refused: user name or password holds a control character"), std::string::npos);
  EXPECT_TRUE(gw_.WaitNoHandlers(20s));
}

TEST_F(Hostile, CredentialsOnTheFirstLogin) { CredentialCases(false); }
TEST_F(Hostile, CredentialsOnATrustedListedServer) { CredentialCases(true); }

// Slow and silent clients lose their slot after the configured time and the log says so.
TEST_F(Hostile, InitAndIdleTimeOutsFreeTheSlots) {
  gw_.conf()["init_timeout"] = "2";
  gw_.conf()["idle_timeout"] = "3";
  ASSERT_TRUE(StartAll());
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<RawClient>(gw_.port()));
    ASSERT_TRUE(slow.back()->Send({0xb4, 0x81, 0x90, 0x83, 0x01, 0x00, 0xa4}));  // 7 bytes of an Init
  }
  Origin idle(gw_.port());
  ASSERT_TRUE(idle.Init("alice/secret") != nullptr);
  for (auto& c : slow) EXPECT_TRUE(c->ClosedWithin(15s));
  EXPECT_TRUE(gw_.WaitLog("Init time-out: no Init within 2 seconds - closing connection"));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.Receive(20s), nullptr);  // closed, nothing sent
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  EXPECT_TRUE(gw_.WaitLog("Idle time-out: no request for 3 seconds - closing connection"));
  EXPECT_TRUE(gw_.WaitNoHandlers(20s));
  ExpectServing(gw_.port());
  EXPECT_TRUE(gw_.WaitNoHandlers(20s));
}

// Clients that connect and reset at once, before their handler has taken the connection:
// no fatal end, at most one plain line each, and the gateway serves on.
TEST_F(Hostile, ClientsThatResetAtOnceAreNoFaultOfTheGateway) {
  ASSERT_TRUE(StartAll());
  constexpr size_t kResets = 40;
  for (size_t i = 0; i < kResets; ++i) RawClient(gw_.port()).Reset();
  ExpectServing(gw_.port());
  EXPECT_TRUE(gw_.WaitNoHandlers(20s));
  const std::string log = gw_.Log();
  EXPECT_EQ(log.find("Fatal error"), std::string::npos) << log;
  EXPECT_LE(gw_.Count("the client had gone before it was served\n"), kResets);
}

// Before its Init is accepted a client may send a PDU of at most 1 MB: a longer one ends
// the connection at once, logged with the client and the size; once accepted, larger PDUs
// are read. Fifty Inits at once from one address are all answered.
TEST_F(Hostile, BeforeItsInitIsAcceptedAClientSendsAtMostOneMegabyte) {
  ASSERT_TRUE(StartAll());
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::string logged;  // after the client's host
  } cases[] = {
      {"an Init announced at 2 MB", {0xb4, 0x83, 0x20, 0x00, 0x00, 0x83, 0x01, 0x00},
       "PDU of 2097157 bytes from client %H before its Init was accepted, over 1048576 bytes - closing connection\n"},
      {"a Search announced at 1 MB and 1 byte", {0xb6, 0x83, 0x0f, 0xff, 0xfc},
       "PDU of 1048577 bytes from client %H before its Init was accepted, over 1048576 bytes"},
      {"an Init of indefinite length", {0xb4, 0x80},
       "PDU from client %H before its Init was accepted ran over 1048576 bytes - closing connection\n"},
  };
  for (const auto& c : cases) {
    RawClient client(gw_.port());
    ASSERT_TRUE(client.Send(c.bytes)) << c.what;
    // The rest of the PDU as the client goes on: an element of 64 KB after another.
    std::vector<uint8_t> chunk(65535 + 4, 0);
    chunk[0] = 0x04;
    chunk[1] = 0x82;
    chunk[2] = 0xff;
    chunk[3] = 0xff;
    for (int i = 0; i < 20 && client.Send(chunk); ++i) {
    }
    EXPECT_TRUE(client.ClosedWithin(10s)) << c.what;
    EXPECT_TRUE(gw_.WaitLogFromClient(c.logged)) << c.what;
  }
  // Accepted: a Search of 2 MB is read (and answered).
  Origin big(gw_.port());
  ASSERT_TRUE(big.Init("alice/secret", 1 << 24) != nullptr);
  const std::string term(2 << 20, 'x');
  Z_APDU* r = big.Search("BOOKS", ("@attr 1=4 " + term).c_str());
  ASSERT_TRUE(r != nullptr && r->which == Z_APDU_searchResponse);
  // One announced over 16 MB closes the connection, logged so, with the client.
  ASSERT_TRUE(big.SendBytes(std::string("\xb6\x84\x01\x00\x00\x01", 6)));
  EXPECT_EQ(big.Receive(10s), nullptr);
  EXPECT_TRUE(gw_.WaitLogFromClient("PDU of 16777223 bytes from client %H, over 16777216 bytes - closing connection\n"))
      << gw_.Log();

  std::vector<std::unique_ptr<Origin>> burst;
  for (int i = 0; i < 50; ++i) {
    burst.push_back(std::make_unique<Origin>(gw_.port()));
    ASSERT_TRUE(burst.back()->SendInit("alice/secret")) << i;
  }
  for (auto& o : burst) {
    Z_APDU* a = o->Receive();
    EXPECT_TRUE(a != nullptr && a->which == Z_APDU_initResponse && *a->u.initResponse->result);
  }
}

// Clients that connect and send nothing hold no connection to the KUV server: with more
// of them than the server has places, an Init is still served.
TEST_F(Hostile, SilentClientsHoldNoConnectionOfTheKuvServer) {
  gw_.conf()["KUV.TIMEOUT"] = "5";
  ASSERT_TRUE(StartAll(false, "max_clients = 8\nlogin_timeout = 0\n"));
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 16; ++i) silent.push_back(std::make_unique<RawClient>(gw_.port()));
  ASSERT_TRUE(gw_.WaitAccepted(1 + silent.size()));
  ASSERT_TRUE(gw_.WaitSparesReady());
  ExpectServing(gw_.port());
  ExpectServing(gw_.port());
}

// Clients whose Init was refused: those that stay silent are closed once init_timeout has
// passed, as clients that send no Init are, and their handlers end; one that sends a PDU
// ends its association at once with its line.
TEST_F(Hostile, RefusedClientsEndAtTheirNextPduOrAfterTheInitTimeOut) {
  gw_.conf()["init_timeout"] = "3";
  ASSERT_TRUE(StartAll());
  std::vector<std::unique_ptr<Origin>> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(std::make_unique<Origin>(gw_.port()));
    Z_InitResponse* r = silent.back()->Init("alice/wrong");
    ASSERT_TRUE(r != nullptr && !*r->result) << i;
  }
  const auto refused = std::chrono::steady_clock::now();
  {
    Origin talking(gw_.port());
    Z_InitResponse* r = talking.Init("alice/wrong");
    ASSERT_TRUE(r != nullptr && !*r->result);
    ASSERT_TRUE(talking.SendSearch("BOOKS", "@attr 1=4 history"));
    EXPECT_EQ(talking.Receive(2s), nullptr);  // closed, nothing sent
    EXPECT_TRUE(gw_.WaitLog("Data received after returning error - exiting\n", 2s)) << gw_.Log();
  }
  const auto deadline = refused + 10s;
  for (auto& o : silent) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    EXPECT_EQ(o->Receive(std::max(left, 1ms)), nullptr);
  }
  EXPECT_LT(std::chrono::steady_clock::now(), deadline);
  EXPECT_TRUE(gw_.WaitNoHandlers(5s));
  EXPECT_EQ(gw_.Count("Init time-out: nothing within 3 seconds of a refused Init - closing connection\n"), 8u)
      << gw_.Log();
}

// A handler that dies with a core (SIGABRT under an unlimited core size) leaves no core
// that holds the password of its client's Init.
TEST_F(Hostile, AHandlerCoreHoldsNoInitPassword) {
  std::string pattern = ReadFile("/proc/sys/kernel/core_pattern");
  if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
    GTEST_SKIP() << "the system does not write cores into the working directory (core_pattern " << pattern << ")";
  }
  ASSERT_TRUE(StartAll());
  gw_.main().Stop();
  SpawnOptions options = gw_.Options();
  options.env["ASAN_OPTIONS"] = "detect_leaks=0:disable_coredump=0";  // a sanitizer would keep every core out
  Child main({"/usr/bin/prlimit", "--core=unlimited", Gateway::Program(), "-m"}, options);
  ASSERT_TRUE(WaitForPort(gw_.port(), 20s));
  Origin o(gw_.port());
  Z_InitResponse* r = o.Init((k16 + "/" + kP16).c_str());
  ASSERT_TRUE(r != nullptr && *r->result) << gw_.Log();
  const std::map<int, std::string> handlers = gw_.Handlers();
  ASSERT_FALSE(handlers.empty());
  for (const auto& [pid, command] : handlers) ASSERT_EQ(kill(pid, SIGABRT), 0) << command;
  EXPECT_TRUE(gw_.WaitNoHandlers(20s));
  std::this_thread::sleep_for(500ms);  // a core is written before the parent reaps
  for (const auto& e : std::filesystem::directory_iterator(gw_.dir().path())) {
    if (e.path().filename().string().rfind("core", 0) != 0) continue;
    EXPECT_EQ(ReadFile(e.path().string()).find(kP16), std::string::npos) << e.path() << " holds the Init password";
    std::filesystem::remove(e.path());
  }
  main.Stop();
}

// Under a file-size limit the main task's log writes fail; it says so once and serves on.
TEST_F(Hostile, FileSizeLimitOnTheMainTaskDoesNotEndIt) {
  ASSERT_TRUE(StartAll());
  gw_.main().Stop();
  // The limit must leave room for the shared segments (files of their own, 128 KB); the log
  // is filled to a few lines below it, so that the main task's writes soon fail.
  const rlim_t limit = 1 << 20;
  std::string log = gw_.Log();
  while (log.size() < limit - 200) log += std::string(99, '.') + "\n";
  WriteFile(gw_.dir() / "kuvz.log", log);
  auto options = gw_.Options();
  Child main({"/usr/bin/prlimit", "--fsize=" + std::to_string(limit), Gateway::Program(), "-m"}, options);
  ASSERT_TRUE(WaitForPort(gw_.port(), 20s));
  for (int i = 0; i < 6; ++i) ExpectServing(gw_.port());
  EXPECT_TRUE(main.Running());
  EXPECT_LE(gw_.Log().size(), limit);
  // Its shutdown line cannot be written either: a notice on standard error, a normal end.
  EXPECT_NE(main.Stop(), 128 + SIGXFSZ);
  EXPECT_NE(main.Stderr().find("the log file cannot be written (File too large); serving goes on"), std::string::npos)
      << main.Stderr();
}

// A handler that cannot read kuvsrvr.cfg (removed, made a link that loops, or made
// unreadable while the gateway runs) refuses the Init instead of accepting it with no
// servers and no login; the main task logs it once, with the file and the system's
// reason, and once more when the file can be read again. A FIFO put at its name (the file
// moved away for a moment) holds neither the main task nor a handler.
TEST_F(Hostile, ConfigurationUnreadableWhileRunningRefusesTheInitAndIsLoggedOnce) {
  ASSERT_TRUE(StartAll());
  const std::string file = gw_.dir() / "kuvsrvr.cfg";
  const std::string path = std::filesystem::canonical(file).string();
  const std::string cfg = ReadFile(file);
  const auto unreadable = [&](const char* reason) {
    return "Configuration file " + path + " cannot be read: " + reason + " - connection handlers started now refuse every Init";
  };
  const std::string readAgain = "Configuration file " + path + " can be read again\n";
  const struct {
    const char* what;
    std::function<void()> spoil;
    std::string logged, again;
  } cases[] = {
      {"removed", [&] { ASSERT_EQ(std::remove(file.c_str()), 0); }, unreadable("No such file or directory"), readAgain},
      {"a link to itself", [&] {
         ASSERT_EQ(std::remove(file.c_str()), 0);
         ASSERT_EQ(symlink("kuvsrvr.cfg", file.c_str()), 0);
       }, unreadable("Too many levels of symbolic links"), readAgain},
      {"mode 000", [&] { ASSERT_EQ(chmod(file.c_str(), 0), 0); }, unreadable("Permission denied"), readAgain},
      {"a FIFO", [&] {
         ASSERT_EQ(std::remove(file.c_str()), 0);
         ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
       }, "Configuration file " + path + " is not used: " + path + " is not a regular file but a FIFO",
       "Configuration file " + path + " can be used again\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.logged.find("Permission denied") != std::string::npos && geteuid() == 0) continue;  // root reads it all the same
    const size_t logged = gw_.Count(c.logged), back = gw_.Count(c.again);
    c.spoil();
    for (int i = 0; i < 2; ++i) {
      Origin o(gw_.port());
      Z_InitResponse* r = o.Init("alice/secret");
      EXPECT_TRUE(r != nullptr && !*r->result);
      EXPECT_NE(o.raw().find("cannot read its configuration"), std::string::npos);
    }
    EXPECT_EQ(gw_.Count(c.logged), logged + 1) << gw_.Log();
    // A reader that waits at a FIFO is let go, so that a fault ends the test, not the run.
    if (const int w = open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); w >= 0) close(w);
    std::filesystem::remove(file);
    WriteFile(file, cfg);
    ExpectServing(gw_.port());
    EXPECT_EQ(gw_.Count(c.again), back + 1) << gw_.Log();
    EXPECT_TRUE(gw_.WaitNoHandlers(20s));
  }
}

// What the handlers read after the start is checked when it is read: a kuvsrvr.cfg made
// open to all and rewritten by another user refuses every Init, and an attribute map that
// another user made in the (sticky) working folder is passed over for the program's copy,
// each logged with the file, its owner or mode.
TEST_F(Hostile, FilesAnotherUserCouldChangeAfterTheStartAreNotUsed) {
  LocalUser other("kuvzlate");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  ASSERT_TRUE(StartAll());
  ASSERT_EQ(chmod(gw_.dir().path().c_str(), 01777), 0);
  const std::string dir = std::filesystem::canonical(gw_.dir().path()).string();
  const std::string them = other.Named();
  const std::string map = dir + "/kuvzbib1.cfg";
  ASSERT_EQ(RunProgram(other.As({"/bin/sh", "-c", "echo 'bib1.1003 = 1' > '" + map + "'"})).status, 0);
  ExpectServing(gw_.port());
  EXPECT_TRUE(gw_.WaitLog("kuvzbib1.cfg in " + dir + " is not used: " + map + " belongs to " + them)) << gw_.Log();
  std::filesystem::remove(map);

  const std::string file = dir + "/kuvsrvr.cfg";
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(RunProgram(other.As({"/bin/sh", "-c", "echo 'defaultlogin = 1' >> '" + file + "'"})).status, 0);
  Origin o(gw_.port());
  Z_InitResponse* r = o.Init("alice/secret");
  ASSERT_TRUE(r != nullptr);
  EXPECT_FALSE(*r->result);
  EXPECT_NE(o.raw().find("cannot read its configuration"), std::string::npos);
  EXPECT_TRUE(gw_.WaitLog("is not used: " + file + " has mode 0666: others can change it")) << gw_.Log();
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
}

// A KUV server's client file read from server_addr1 up to the first number missing: a
// server listed past such a gap is not used, and the log names the item, as for a gap in
// kuvsrvr.cfg.
TEST_F(Hostile, AGapInAServersClientFileIsLogged) {
  const std::string users = Users();
  std::vector<ServedDatabase> dbs{books_};
  dbs.back().extra += "\n" + users;
  ASSERT_EQ(server_.Start(serverDir_.path(), dbs, "login_mode = 1\n"), "");
  const std::string address = "/2/127.0.0.1/" + std::to_string(server_.port());
  ASSERT_EQ(lister_.Start(listerDir_.path(), {},
                          "login_mode = 1\n" + users + "[file cfile:kuvclnt.cfg]\ntext = \"server_addr1 = " + address +
                              "\\nserver_addr3 = /2/127.0.0.1/1\\n\"\n"),
            "");
  const std::string lister = "/2/127.0.0.1/" + std::to_string(lister_.port());
  gw_.conf()["server_addr1"] = lister;
  gw_.conf()["server_addr2"] = address;  // one of the gateway's own: given the Init user
  gw_.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
  gw_.Start();
  ASSERT_TRUE(gw_.listening());
  ExpectServing(gw_.port());
  EXPECT_TRUE(gw_.WaitLog("Item server_addr3 of the client file cfile:kuvclnt.cfg of KUV server " + lister +
                          " is not read: server_addr2 is missing"))
      << gw_.Log();
}

// A garbled kuvzbib1.cfg in the working directory: the handler that loads it logs the file
// and the line of the first bad entry; the good entries still serve.
TEST_F(Hostile, GarbledAttributeMapIsLoggedWithFileAndLine) {
  WriteFile(gw_.dir() / "kuvzbib1.cfg",
            "# garbled\n1.2.840.10003.3.1.4 = TI\n1.2.840.10003.3.1.1003 AU\ntitle = TI\n");
  ASSERT_TRUE(StartAll());
  ExpectServing(gw_.port());
  char real[4096];
  ASSERT_NE(realpath(gw_.dir().path().c_str(), real), nullptr);
  const std::string line = "Attribute map " + std::string(real) + "/kuvzbib1.cfg line 3: bad entry (no \"=\"";
  EXPECT_TRUE(gw_.WaitLog(line)) << line;
  EXPECT_EQ(gw_.Count("kuvzbib1.cfg line 4"), 0u);
  EXPECT_TRUE(gw_.WaitNoHandlers(20s));
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Server B's client file lists server C. Named by no server_addrN of the gateway, C is never
// sent the Init user or password: it is called without them, refuses, its database is not
// offered, and the log says so once. Named by server_addr3 too, C is one of the gateway's
// own: it logs in with the Init user, and, listed twice, is used once and said once.
// The same for a server named twice by the gateway's own items.
TEST_F(Hostile, ListedServerIsSentTheInitUserOnlyWhenItIsOneOfTheGatewaysOwn) {
  const std::string demo = "[user demo]\npassword = demo\n";
  enum Setup { kListedOnly, kAlsoOwn, kOwnTwice };
  for (Setup setup : {kListedOnly, kAlsoOwn, kOwnTwice}) {
    SCOPED_TRACE(setup == kListedOnly ? "listed only" : setup == kAlsoOwn ? "listed and server_addr3" : "own twice");
    TempDir aDir, bDir, cDir;
    KuvserverRun a, b, c;
    ServedDatabase books = books_, secret = books_;
    books.extra += "\n" + demo;
    secret.id = "SECRET";
    secret.extra = "name = SECRET\n" + demo;
    ASSERT_EQ(c.Start(cDir.path(), {secret}, "login_mode = 1\n"), "");
    ASSERT_EQ(a.Start(aDir.path(), {books}, "login_mode = 1\n"), "");
    const std::string addressA = "/2/127.0.0.1/" + std::to_string(a.port());
    const std::string addressC = "/2/127.0.0.1/" + std::to_string(c.port());
    ASSERT_EQ(b.Start(bDir.path(), {},
                      "login_mode = 1\n" + demo + "[file cfile:kuvclnt.cfg]\ntext = \"server_addr1 = " + addressC + "\\n\"\n"),
              "");
    Gateway gw;
    gw.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
    gw.conf()["server_addr1"] = addressA;
    gw.conf()["server_addr2"] = setup == kOwnTwice ? addressA : "/2/127.0.0.1/" + std::to_string(b.port());
    if (setup == kAlsoOwn) gw.conf()["server_addr3"] = addressC;
    gw.Start();
    ASSERT_TRUE(gw.listening());
    // Two associations, one after the other: what is said once is said once for the gateway.
    for (int association = 0; association < 2; ++association) {
      {
        Origin o(gw.port());
        Z_InitResponse* r = o.Init("demo/demo");
        ASSERT_TRUE(r != nullptr && *r->result) << gw.Log();
        const std::string offered = o.raw();
        EXPECT_EQ(Occurrences(offered, "BOOKS"), 1u);
        const bool own = setup == kAlsoOwn;
        EXPECT_EQ(Occurrences(offered, "SECRET"), own ? 1u : 0u);
        EXPECT_EQ(c.RequestLog().find("type=257") != std::string::npos, own) << c.RequestLog();
        EXPECT_EQ(c.RequestLog().find("demo") != std::string::npos, own) << c.RequestLog();
        Z_APDU* found = o.Search("SECRET", "@attr 1=4 history");
        ASSERT_TRUE(found != nullptr && found->which == Z_APDU_searchResponse);
        EXPECT_EQ(*found->u.searchResponse->searchStatus != 0, own);
        Z_APDU* books = o.Search("BOOKS", "@attr 1=4 history");
        ASSERT_TRUE(books != nullptr && books->which == Z_APDU_searchResponse);
        EXPECT_GT(*books->u.searchResponse->resultCount, 0);
      }
      ASSERT_TRUE(gw.WaitNoHandlers(20s));
    }
    const std::string kept = "KUV server 'Stand-in KUV server' (" + addressC +
                             "), listed by another KUV server, is not one of server_addrN: it was sent no user name or "
                             "password\n";
    EXPECT_EQ(gw.Count(kept), setup == kListedOnly ? 1u : 0u) << gw.Log();
    const std::string twice = setup == kOwnTwice ? addressA : addressC;
    EXPECT_EQ(gw.Count("KUV server " + twice + " is listed more than once: it is used once\n"),
              setup == kListedOnly ? 0u : 1u)
        << gw.Log();
    EXPECT_EQ(gw.Count("Init refused"), 0u) << gw.Log();
  }
}

// The PDU trace costs a client no more than the PDU's own size in system calls: it is
// buffered, and each PDU is in the file, whole, once it has been handled.
TEST(HostileTrace, ALargePduIsTracedInFewWritesAndWholeAtOnce) {
  Gateway gw;
  gw.conf()["msglog"] = gw.dir() / "trace";
  gw.conf()["spare_handlers"] = "0";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  Origin o(gw.port());
  Z_APDU* init = zget_APDU(o.odr(), Z_APDU_initRequest);
  const std::string name(256 * 1024, 'n');
  init->u.initRequest->implementationName = odr_strdup(o.odr(), name.c_str());
  ASSERT_TRUE(o.Send(init));
  Z_APDU* answer = o.Receive();
  ASSERT_TRUE(answer != nullptr && answer->which == Z_APDU_initResponse);
  // The handler's trace, read while the handler still serves the association.
  std::string trace, file;
  for (const auto& e : std::filesystem::directory_iterator(gw.dir().path())) {
    const std::string t = ReadFile(e.path().string());
    if (e.path().filename().string().rfind("trace", 0) == 0 && t.find(name) != std::string::npos) {
      trace = t;
      file = e.path().filename().string();
    }
  }
  ASSERT_FALSE(file.empty());
  EXPECT_NE(trace.find("#Message out to client"), std::string::npos) << trace.substr(0, 200);
  const int pid = static_cast<int>(std::strtol(file.substr(5, file.size() - 9).c_str(), nullptr, 16));
  const std::string io = ReadFile("/proc/" + std::to_string(pid) + "/io");
  const size_t at = io.find("syscw: ");
  ASSERT_NE(at, std::string::npos) << io;
  const long writes = std::strtol(io.c_str() + at + 7, nullptr, 10);
  EXPECT_LT(writes, 1000) << "write calls for a trace of " << trace.size() << " bytes";
}

TEST(HostileLog, ControlBytesAreEscaped) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain\n", "plain\n"},
      {"user a\nb logged in\n", "user a\\x0ab logged in\n"},
      {"cr\r and esc\x1b[2J\n", "cr\\x0d and esc\\x1b[2J\n"},
      {"no end", "no end"},
      {"tab\tdel\x7f", "tab\\x09del\\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPC_EscapeLogText(c.in), c.out) << c.in;
  // A value put into a line (the stand-in server's request log) keeps no line end or NUL.
  EXPECT_EQ(IPC_EscapeControlBytes(std::string_view("name\n\0x", 7)), "name\\x0a\\x00x");
}

}  // namespace
}  // namespace kuvztest
