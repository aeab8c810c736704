// The gateway when things go wrong: a KUV server killed, slow, sending spoilt messages or
// not reachable at all, a login refused (the refusal as libyaz, yaz-client, zprobe and
// tshark read it), a client gone in the middle of a Present, a handler killed, a shutdown
// under load. kuvz3950 runs in front of kuvserver serving the bibliographic sample.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <yaz/oid_util.h>
#include <yaz/z-oclcui.h>

#include "tests/gateway/conn/origin.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/tooldb.h"
#include "tests/support/tshark.h"
#include "lib/ipc/ipc.h"
#include "gateway/conn/gwshared.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool ProcessGone(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

bool WaitGone(int pid, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!ProcessGone(pid)) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The diagnostic of a Search response that failed, 0 when it succeeded, -1 when the
// answer is not a Search response.
int SearchDiagnostic(const Z_APDU* a) {
  if (a == nullptr || a->which != Z_APDU_searchResponse) return -1;
  const Z_SearchResponse* r = a->u.searchResponse;
  if (*r->searchStatus && r->records == nullptr) return 0;
  if (r->records == nullptr || r->records->which != Z_Records_NSD) return -1;
  return static_cast<int>(*r->records->u.nonSurrogateDiagnostic->condition);
}

// The additional information of a failed Search's diagnostic ("" without one).
std::string SearchAddinfo(const Z_APDU* a) {
  if (SearchDiagnostic(a) <= 0) return "";
  const Z_DefaultDiagFormat* d = a->u.searchResponse->records->u.nonSurrogateDiagnostic;
  const char* info = d->which == Z_DefaultDiagFormat_v2Addinfo ? d->u.v2Addinfo : d->u.v3Addinfo;
  return info != nullptr ? info : "";
}

int Hits(const Z_APDU* a) {
  return a != nullptr && a->which == Z_APDU_searchResponse ? static_cast<int>(*a->u.searchResponse->resultCount) : -1;
}

constexpr const char* kQuery = "@attr 1=4 libraries";

constexpr const char* kLoginFailed = "Login to the KUV database servers failed";
constexpr const char* kNoServer = "No KUV database server could be reached";

// The user information of a refused Init decoded by libyaz as the registered form of its
// OID, which must take every byte: the failReason and the text.
struct Refusal {
  bool decoded = false;
  bool failReason = false;
  std::string text;
  int databases = -1;
};
Refusal DecodeUserInformation(const Z_InitResponse* r) {
  Refusal out;
  const Z_External* ext = r != nullptr ? r->userInformationField : nullptr;
  if (ext == nullptr || ext->which != Z_External_single) return out;
  char dotted[OID_STR_MAX];
  if (std::string(oid_oid_to_dotstring(ext->direct_reference, dotted)) != "1.2.840.10003.10.1000.17.1") return out;
  ODR dec = odr_createmem(ODR_DECODE);
  odr_setbuf(dec, ext->u.single_ASN1_type->buf, ext->u.single_ASN1_type->len, 0);
  Z_OCLC_UserInformation* ui = nullptr;
  if (z_OCLC_UserInformation(dec, &ui, 0, nullptr) && odr_geterror(dec) == 0 &&
      odr_offset(dec) == ext->u.single_ASN1_type->len) {
    out.decoded = true;
    out.failReason = ui->failReason != nullptr && *ui->failReason;
    out.text = ui->text != nullptr ? ui->text : "";
    out.databases = ui->num_dblist;
  }
  odr_destroy(dec);
  return out;
}

// A TCP port that accepts connections (the kernel completes them) and never answers. With
// Accept(), a thread takes them, reads what comes and notes when the first bytes came: when
// the gateway sent its first request (its spare handlers connect ahead, long before).
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
  }
  ~SilentListener() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }
  void Accept() {
    reader_ = std::thread([this] {
      std::vector<pollfd> fds{{fd_, POLLIN, 0}};
      while (!stop_) {
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = fds.size(); i-- > 0;) {
          if (fds[i].revents == 0) continue;
          if (i == 0) {
            const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) fds.push_back({c, POLLIN, 0});
            continue;
          }
          char buf[1024];
          if (recv(fds[i].fd, buf, sizeof buf, 0) > 0) {
            if (!asked_) firstRequest_ = Clock::now();
            asked_ = true;
          } else {
            close(fds[i].fd);
            fds.erase(fds.begin() + static_cast<long>(i));
          }
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
    });
  }
  // When the first request came (Accept), and whether one came.
  Clock::time_point firstRequest() const { return firstRequest_; }
  bool asked() const { return asked_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false}, asked_{false};
  std::atomic<Clock::time_point> firstRequest_{};
};

std::string Address(int port) { return "/2/127.0.0.1/" + std::to_string(port); }

class GatewayFault : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ToolDatabase db;
    const std::string why = BuildBibDatabase(dir_->path(), "BOOKS", &db);
    ASSERT_EQ(why, "") << why;
    db_ = {"BOOKS", db.control(), "name = BOOKS\n[user alice]\npassword = secret\n"};
    hits_ = 0;
    for (const FixtureRecord& r : ReadBibFixture("books.cvr")) {
      if (r.count("TI") == 0) continue;
      for (const std::string& w : FixtureTokens(r.at("TI"))) {
        if (w == "LIBRARIES") {
          ++hits_;
          break;
        }
      }
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // kuvserver with the fault options, then the gateway in front of it.
  bool StartAll(const std::vector<std::string>& faults = {}, const ServedDatabase* db = nullptr) {
    std::vector<std::string> args;
    for (const std::string& f : faults) {
      args.push_back("-f");
      args.push_back(f);
    }
    const std::string why = server_->Start(serverDir_->path(), {db != nullptr ? *db : db_}, "login_mode = 1\n", args);
    EXPECT_EQ(why, "") << why;
    if (!why.empty()) return false;
    return StartGateway({{"server_addr1", Address(server_->port())}});
  }
  // The gateway with the configuration items given (the server addresses among them).
  bool StartGateway(const std::map<std::string, std::string>& items) {
    gw_->conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
    for (const auto& [item, value] : items) gw_->conf()[item] = value;
    gw_->Start();
    return gw_->listening();
  }

  // An association logged in to the KUV servers (at version 3 when asked).
  std::unique_ptr<Origin> Associate(bool version3 = false) {
    auto o = std::make_unique<Origin>(gw_->port());
    if (version3) o->OfferVersion3();
    Z_InitResponse* r = o->Init("alice/secret");
    EXPECT_TRUE(r != nullptr && *r->result);
    return o;
  }

  // Waits until the request log holds `text`.
  bool WaitRequest(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto end = Clock::now() + timeout;
    while (server_->RequestLog().find(text) == std::string::npos) {
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The gateway still takes associations and searches.
  void ExpectServing(const char* what) {
    EXPECT_TRUE(gw_->main().Running()) << what;
    auto o = Associate();
    EXPECT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_) << what;
  }

  void TearDown() override {
    EXPECT_EQ(gw_->Log().find("Fatal error"), std::string::npos) << gw_->Log();
    if (!HasFailure()) return;
    std::cerr << "---- gateway log\n" << gw_->Log() << "\n---- requests (type, id, flags)\n";
    std::istringstream lines(server_->RequestLog());
    for (std::string line; std::getline(lines, line);) std::cerr << line.substr(0, line.find(" pairs=")) << "\n";
  }

  static TempDir* dir_;
  static ServedDatabase db_;
  static int hits_;
  // A new server and gateway in place of the old ones (stopped first).
  void Fresh() {
    gw_.reset();
    server_.reset();
    serverDir_ = std::make_unique<TempDir>();
    server_ = std::make_unique<KuvserverRun>();
    gw_ = std::make_unique<Gateway>();
  }

  std::unique_ptr<TempDir> serverDir_ = std::make_unique<TempDir>();  // its configuration and request log
  std::unique_ptr<KuvserverRun> server_ = std::make_unique<KuvserverRun>();
  std::unique_ptr<Gateway> gw_ = std::make_unique<Gateway>();
};
TempDir* GatewayFault::dir_ = nullptr;
ServedDatabase GatewayFault::db_;
int GatewayFault::hits_ = 0;

// A refused login: the Init's user information is the registered form of its OID, which
// libyaz, yaz-client, zprobe and tshark's dissector decode; the log names the user, the
// server and the reason, never the password.
TEST_F(GatewayFault, RefusedLoginDecodesForEveryClientAndTheLogSaysWhy) {
  ASSERT_TRUE(StartAll());
  std::string refusal;
  {
    Origin o(gw_->port());
    Z_InitResponse* r = o.Init("alice/Wr0ngPass");
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(*r->result);
    const Refusal ui = DecodeUserInformation(r);
    EXPECT_TRUE(ui.decoded);
    EXPECT_TRUE(ui.failReason);
    EXPECT_EQ(ui.text, kLoginFailed);
    EXPECT_EQ(ui.databases, 0);
    refusal = o.raw();
  }
  EXPECT_TRUE(gw_->WaitLog("Init refused for user 'alice': login to KUV server '"));
  const std::string log = gw_->Log();
  // The server by its name and its address: two servers of one name are told apart.
  EXPECT_NE(log.find("login to KUV server 'Stand-in KUV server' (" + Address(server_->port()) +
                     ") failed: user name or password invalid\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("kind "), std::string::npos) << log;
  EXPECT_EQ(log.find("Wr0ngPass"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not be reached"), std::string::npos) << log;  // the server answered

  // yaz-client takes the user information as it is and prints it on its standard error.
  const RunResult yaz = RunProgram(
      {"/usr/bin/yaz-client", "-u", "alice/Wr0ngPass", "tcp:127.0.0.1:" + std::to_string(gw_->port())}, "quit\n", 60s);
  EXPECT_NE(yaz.out.find("Connection rejected"), std::string::npos) << yaz.out;
  EXPECT_NE(yaz.out.find("\nOCLC UserInformation:\n"), std::string::npos) << yaz.out;
  EXPECT_NE(yaz.err.find(std::string("failReason TRUE\n  text '") + kLoginFailed + "'"), std::string::npos) << yaz.err;
  EXPECT_EQ((yaz.out + yaz.err).find("Bad OCLC"), std::string::npos) << yaz.out << yaz.err;

  const RunResult probe = RunProgram(
      {ProgramPath("zprobe"), "-h127.0.0.1", "-p" + std::to_string(gw_->port()), "-ualice/Wr0ngPass"}, "q\n", 60s);
  EXPECT_NE(probe.out.find(std::string("Init failure: ") + kLoginFailed + "\n"), std::string::npos) << probe.out;

  if (!TsharkInstalled()) GTEST_SKIP() << "tshark is not installed: its check of the refusal's bytes is skipped";
  const RunResult dissected = DissectZ3950(refusal, gw_->port());
  EXPECT_EQ(dissected.status, 0) << dissected.err;
  EXPECT_NE(dissected.out.find("initResponse"), std::string::npos) << dissected.out;
  EXPECT_NE(dissected.out.find(std::string("failReason: True\n") + std::string(20, ' ') + "text: " + kLoginFailed),
            std::string::npos)
      << dissected.out;
  EXPECT_EQ(dissected.out.find("BER Error"), std::string::npos) << dissected.out;
  EXPECT_EQ(dissected.out.find("Malformed"), std::string::npos) << dissected.out;
}

// KUV servers that cannot be reached: each is named in the log with the reason; with one
// left the Init goes on with it, with none it is refused in the form clients decode.
TEST_F(GatewayFault, ServersThatCannotBeReachedAreLoggedAndNoneLeftRefusesTheInit) {
  ASSERT_TRUE(StartAll());
  const int dead = FreeTcpPort();
  const int dead2 = FreeTcpPort();
  SilentListener silent;
  ASSERT_GT(silent.port(), 0);
  struct Case {
    const char* name;
    std::map<std::string, std::string> items;
    const char* refusal;              // the text of the refusal; null: accepted
    std::vector<std::string> logged;  // lines the log must hold
  };
  const std::string live = Address(server_->port());
  auto down = [](int port, const std::string& why) {
    return "KUV server " + Address(port) + " could not be reached: " + why + "\n";
  };
  const std::string none = "Init refused for user 'alice': no KUV server could be reached\n";
  const std::vector<Case> cases = {
      {"one of two down", {{"server_addr1", Address(dead)}, {"server_addr2", live}}, nullptr,
       {down(dead, "connection refused")}},
      {"all down", {{"server_addr1", Address(dead)}, {"server_addr2", Address(dead2)}}, kNoServer,
       {down(dead, "connection refused"), down(dead2, "connection refused"), none}},
      // A connection was made: the server was reached, though it could not be used.
      {"connected but silent", {{"server_addr1", Address(silent.port())}, {"KUV.TIMEOUT", "1"}},
       "No KUV database server could be used",
       {"KUV server " + Address(silent.port()) + " did not answer the server information request within 1 s\n",
        "Init refused for user 'alice': no KUV server that was reached could be used\n"}},
      {"misspelled address item", {{"server_adr1", live}}, "No KUV database server is configured",
       {"Init refused for user 'alice': no KUV server is configured (item server_addr1)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gw_ = std::make_unique<Gateway>();
    ASSERT_TRUE(StartGateway(c.items));
    Origin o(gw_->port());
    Z_InitResponse* r = o.Init("alice/secret");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(*r->result != 0, c.refusal == nullptr);
    if (c.refusal == nullptr) {
      EXPECT_NE(o.raw().find("BOOKS"), std::string::npos);
      EXPECT_EQ(Hits(o.Search("BOOKS", kQuery)), hits_);
    } else {
      const Refusal ui = DecodeUserInformation(r);
      EXPECT_TRUE(ui.decoded);
      EXPECT_TRUE(ui.failReason);
      EXPECT_EQ(ui.text, c.refusal);
    }
    for (const std::string& line : c.logged) EXPECT_TRUE(gw_->WaitLog(line)) << line << gw_->Log();
    if (c.refusal == nullptr) {
      EXPECT_EQ(gw_->Log().find("Init refused"), std::string::npos) << gw_->Log();
    }
    EXPECT_EQ(gw_->Log().find("Fatal error"), std::string::npos) << gw_->Log();
  }
}

// The KUV server killed while it holds a search: the client gets a diagnostic at once, the
// handler then ends the association in order (a lost server ends it after the answer),
// the main task goes on, and once the server is back on its port searches work again.
TEST_F(GatewayFault, ServerKilledMidSearchGivesADiagnosticAndARestartedServerIsUsedAgain) {
  ASSERT_TRUE(StartAll({"type=272 delay=3000 times=1"}));
  ASSERT_GT(hits_, 0);
  auto o = Associate();
  const std::map<int, std::string> handlers = gw_->Handlers();
  ASSERT_EQ(handlers.size(), 1u);
  ASSERT_TRUE(o->SendSearch("BOOKS", kQuery));
  ASSERT_TRUE(WaitRequest("type=272"));
  server_->child()->Signal(SIGKILL);
  const auto killed = Clock::now();
  EXPECT_GT(SearchDiagnostic(o->Receive(20s)), 0);
  EXPECT_LT(Clock::now() - killed, 3s);
  EXPECT_EQ(o->Receive(5s), nullptr);
  EXPECT_TRUE(WaitGone(handlers.begin()->first, 5s));
  EXPECT_TRUE(gw_->WaitLog("Search failed (error 0xfb23)"));

  // While the server is down a new association finds no database; after the restart all
  // is well.
  {
    Origin down(gw_->port());
    Z_InitResponse* r = down.Init("alice/secret");
    ASSERT_NE(r, nullptr);
    if (*r->result) {
      EXPECT_GT(SearchDiagnostic(down.Search("BOOKS", kQuery)), 0);
    }
  }
  ASSERT_EQ(server_->Restart(), "");
  ExpectServing("after the restart");
}

// The condition of a diagnostic record and its additional information; -1 when it is
// not a bib-1 default-format record.
int DiagRecCondition(const Z_DiagRec* d, std::string* info) {
  if (d == nullptr || d->which != Z_DiagRec_defaultFormat) return -1;
  const Z_DefaultDiagFormat* f = d->u.defaultFormat;
  const char* text = f->which == Z_DefaultDiagFormat_v2Addinfo ? f->u.v2Addinfo : f->u.v3Addinfo;
  *info = text != nullptr ? text : "";
  return static_cast<int>(*f->condition);
}

// The condition of the one diagnostic of a failed Scan and its additional information; -1
// when the answer is not such a Scan response.
int ScanDiagnostic(const Z_APDU* a, std::string* info) {
  if (a == nullptr || a->which != Z_APDU_scanResponse) return -1;
  const Z_ScanResponse* r = a->u.scanResponse;
  if (*r->scanStatus != Z_Scan_failure || r->entries == nullptr || r->entries->num_nonsurrogateDiagnostics != 1)
    return -1;
  return DiagRecCondition(r->entries->nonsurrogateDiagnostics[0], info);
}

// The KUV server lost (killed, or closing in the middle of a Present) or too slow while the
// association holds a set: a Scan, a Sort, a Present or a Search that then needs it fails with
// diagnostic 109 naming the server, never an empty list, a success or a bare system error, and
// the log says what failed and why; a Present that had records already gives them, the 109 in
// place of the next. A lost server then ends the association once the answer is out: the log
// says so, and a version-3 client reads a Close (systemProblem) that names the server.
TEST_F(GatewayFault, EveryRequestWithTheServerLostFailsNamingTheServer) {
  enum Op { kScan, kSort, kSearch, kPresent };
  struct Case {
    const char* name;
    Op op;
    const char* fault;  // a rule for the server, or none; without one the server is killed
    bool searchFirst;   // a set is searched before the server goes
    const char* logged;
    int records = 0;    // of a Present: records given before the 109 in place of the next
    bool version2 = false;  // the association agreed version 2: no Close
  };
  const std::string named = "Stand-in KUV server [KUVSTAND]";
  const Case cases[] = {
      {"scan, server killed", kScan, nullptr, true, "Scan of *F from 'libraries' failed (error 0xfb23): "},
      {"scan, server slower than KUV.TIMEOUT", kScan, "type=270 delay=9000 times=1", true, "Scan of *F from 'libraries' failed (error 0x"},
      {"sort, server killed", kSort, nullptr, true, "Sort by TI,a failed (error 0xfb23): "},
      {"sort, server killed, version 2", kSort, nullptr, true, "Sort by TI,a failed (error 0xfb23): ", 0, true},
      {"search, server killed after the Init", kSearch, nullptr, false, "Database BOOKS cannot be opened"},
      {"present, server killed", kPresent, nullptr, true, "Present of result set position 1 failed (error 0xfb23): "},
      // The server's 14th request is the Present's second record request.
      {"present, server gone at the second record", kPresent, "type=276 nth=14 close=before", true,
       "Present of result set position 2 failed (error 0xfb23): ", 1},
      // That answer unreadable: the server is given up as lost.
      {"present, the second record's answer unreadable", kPresent, "type=276 nth=14 malformed=magic", true,
       "Present of result set position 2 failed (error 0xfb18): the answer of the KUV server could not be read (", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    gw_->conf()["KUV.TIMEOUT"] = "3";
    ASSERT_TRUE(StartAll(c.fault != nullptr ? std::vector<std::string>{c.fault} : std::vector<std::string>{}));
    auto o = Associate(!c.version2);
    const std::map<int, std::string> handlers = gw_->Handlers();
    ASSERT_EQ(handlers.size(), 1u);
    if (c.searchFirst) {
      ASSERT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);
    }
    if (c.fault == nullptr) {
      server_->child()->Signal(SIGKILL);
      ASSERT_TRUE(server_->child()->Wait(5s).has_value());
    }
    const auto sent = Clock::now();
    int diagnostic = -1;
    std::string info;
    if (c.op == kScan) {
      Z_APDU* a = o->Scan("BOOKS", "@attr 1=4 libraries", 5);
      ASSERT_TRUE(a != nullptr && a->which == Z_APDU_scanResponse);
      const Z_ScanResponse* r = a->u.scanResponse;
      EXPECT_EQ(*r->scanStatus, Z_Scan_failure);
      EXPECT_EQ(*r->numberOfEntriesReturned, 0);
      ASSERT_TRUE(r->entries != nullptr && r->entries->num_nonsurrogateDiagnostics == 1);
      diagnostic = DiagRecCondition(r->entries->nonsurrogateDiagnostics[0], &info);
    } else if (c.op == kSort) {
      Z_APDU* a = o->Sort({"default"}, "default", "1=4 a");
      ASSERT_TRUE(a != nullptr && a->which == Z_APDU_sortResponse);
      const Z_SortResponse* r = a->u.sortResponse;
      EXPECT_EQ(*r->sortStatus, Z_SortResponse_failure);
      ASSERT_EQ(r->num_diagnostics, 1);
      diagnostic = DiagRecCondition(r->diagnostics[0], &info);
    } else if (c.op == kPresent) {
      Z_APDU* a = o->Present(1, 3);
      ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
      const Z_PresentResponse* r = a->u.presentResponse;
      ASSERT_NE(r->records, nullptr);
      if (c.records == 0) {
        EXPECT_EQ(*r->presentStatus, Z_PresentStatus_failure);
        ASSERT_EQ(r->records->which, Z_Records_NSD);
        Z_DiagRec d{Z_DiagRec_defaultFormat, {r->records->u.nonSurrogateDiagnostic}};
        diagnostic = DiagRecCondition(&d, &info);
      } else {
        ASSERT_EQ(r->records->which, Z_Records_DBOSD);
        const Z_NamePlusRecordList* list = r->records->u.databaseOrSurDiagnostics;
        EXPECT_EQ(*r->numberOfRecordsReturned, c.records + 1);
        ASSERT_EQ(list->num_records, c.records + 1);
        for (int i = 0; i < c.records; ++i) EXPECT_EQ(list->records[i]->which, Z_NamePlusRecord_databaseRecord);
        const Z_NamePlusRecord* last = list->records[c.records];
        ASSERT_EQ(last->which, Z_NamePlusRecord_surrogateDiagnostic);
        diagnostic = DiagRecCondition(last->u.surrogateDiagnostic, &info);
      }
    } else {
      Z_APDU* a = o->Search("BOOKS", kQuery);
      diagnostic = SearchDiagnostic(a);
      info = SearchAddinfo(a);
    }
    EXPECT_LT(Clock::now() - sent, 8s);
    EXPECT_EQ(diagnostic, 109);
    const std::string server = named + " (BOOKS)";
    EXPECT_NE(info.find(server), std::string::npos) << info;
    EXPECT_TRUE(gw_->WaitLog(c.logged)) << gw_->Log();
    const std::string log = gw_->Log();
    const size_t line = log.find(c.logged);
    if (line != std::string::npos) {
      const std::string text = log.substr(line, log.find('\n', line) - line);
      EXPECT_NE(text.find(server), std::string::npos) << text;
      EXPECT_EQ(text.find("(error 0x0)"), std::string::npos) << text;
    }
    {
      // The lost server (also one given up at its time-out) ends the association after the
      // answer, with a Close that names it by its name, never its address (the log has it).
      const std::string lost = "KUV server Stand-in KUV server (" + Address(server_->port()) + ") lost";
      if (!c.version2) {
        Z_APDU* close = o->Receive(10s);
        ASSERT_TRUE(close != nullptr && close->which == Z_APDU_close);
        EXPECT_EQ(*close->u.close->closeReason, Z_Close_systemProblem);
        ASSERT_NE(close->u.close->diagnosticInformation, nullptr);
        EXPECT_EQ(std::string(close->u.close->diagnosticInformation), "KUV server Stand-in KUV server lost");
      }
      EXPECT_EQ(o->Search("BOOKS", kQuery), nullptr);
      EXPECT_TRUE(WaitGone(handlers.begin()->first, 10s));
      EXPECT_EQ(gw_->Count("association ended: " + lost + "\n"), 1u) << gw_->Log();
    }
    EXPECT_TRUE(gw_->main().Running());
    if (HasFailure()) break;
  }
}

// A KUV server slower than the request time-out is given up at the time-out; one slower
// than a search's progress or below the default time-out is waited for.
TEST_F(GatewayFault, SlowServerIsGivenUpAtTheConfiguredTimeOut) {
  struct Case {
    const char* fault;
    const char* timeout;  // KUV.TIMEOUT, or none
    bool found;
  };
  const Case cases[] = {
      // Open database: given up at the configured time-out.
      {"type=263 delay=9000 times=1", "2", false},
      {"type=263 delay=3000 times=1", nullptr, true},  // the default (30 s) is kept
      {"type=272 delay=4000 times=1", "2", true},   // a search has no time-out of its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Fresh();
    if (c.timeout != nullptr) gw_->conf()["KUV.TIMEOUT"] = c.timeout;
    ASSERT_TRUE(StartAll({c.fault}));
    auto o = Associate();
    const auto sent = Clock::now();
    Z_APDU* a = o->Search("BOOKS", kQuery);
    const auto took = Clock::now() - sent;
    if (c.found) {
      EXPECT_EQ(Hits(a), hits_);
    } else {
      EXPECT_GT(SearchDiagnostic(a), 0);
      EXPECT_LT(took, 8s);
    }
    ExpectServing("the next association");
  }
}

// CPU seconds (user and system) a process has used, from /proc; -1 when it has gone.
double ProcessCpuSeconds(int pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stol(field);  // utime, stime
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// KUV.TIMEOUT holds to within a second, with one KUV server or two: a server that accepts and
// never answers refuses the Init when it is the only one, and is given up while the Init goes
// on with the other when there are two (first or second in the table). The time runs from the
// gateway's request to the silent server: at least the time-out from the Init's send, which
// comes before that request, and less than a second more from when the silent server saw
// it, which comes after (a loaded machine delays either sighting, never the other way). The
// handler's wait takes no CPU, whatever error an earlier give-up left set.
TEST_F(GatewayFault, ASilentServerIsGivenUpAtKuvTimeoutWithoutSpinning) {
  ASSERT_TRUE(StartAll());
  const std::string live = Address(server_->port());
  struct Case {
    const char* name;
    bool silentFirst, two;
    int timeout;
  };
  const Case cases[] = {
      {"alone", true, false, 1}, {"alone", true, false, 2},         {"alone", true, false, 3},
      {"alone", true, false, 7}, {"first of two", true, true, 2}, {"second of two", false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", KUV.TIMEOUT " + std::to_string(c.timeout));
    Clock::time_point sent, asked, answered;
    double cpu = -1;
    {
      SilentListener silent;  // one for each gateway
      ASSERT_GT(silent.port(), 0);
      silent.Accept();
      const std::string quiet = Address(silent.port());
      std::map<std::string, std::string> items{{"server_addr1", c.silentFirst ? quiet : live}};
      if (c.two) items["server_addr2"] = c.silentFirst ? live : quiet;
      gw_ = std::make_unique<Gateway>();
      gw_->conf()["KUV.TIMEOUT"] = std::to_string(c.timeout);
      ASSERT_TRUE(StartGateway(items));
      Origin o(gw_->port());
      sent = Clock::now();
      Z_InitResponse* r = o.Init("alice/secret");
      answered = Clock::now();
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(*r->result != 0, c.two);
      EXPECT_TRUE(gw_->WaitLog("KUV server " + quiet + " did not answer the server information request")) << gw_->Log();
      const std::map<int, std::string> handlers = gw_->Handlers();
      ASSERT_EQ(handlers.size(), 1u);
      if (c.two) {
        // The association searches on, its answers not held up by the silent server's socket.
        EXPECT_EQ(Hits(o.Search("BOOKS", kQuery)), hits_);
      }
      // The whole life of the handler, its start included.
      cpu = ProcessCpuSeconds(handlers.begin()->first);
      EXPECT_TRUE(silent.asked());
      asked = silent.firstRequest();
    }
    EXPECT_GE(answered - sent, std::chrono::seconds(c.timeout));
    // Given up at its own time-out, not at a multiple of it nor at a longer one (the
    // database list's 60 s), with room for a loaded machine's scheduling.
    EXPECT_LT(answered - asked, std::chrono::seconds(c.timeout * 2 + 3));
    EXPECT_GE(cpu, 0);
    EXPECT_LT(cpu, 0.8) << "CPU seconds of a handler that waited " << c.timeout << " seconds";
  }
}

// Every fault that kuvserver can inject on the way of a search (the search itself, or the
// opening of its database, whose first answer message is the response): the client gets a
// Search response (the hits, or a diagnostic), the association goes on or ends in order,
// and the gateway serves the next association.
TEST_F(GatewayFault, EachInjectedFaultOnASearchGetsAnAnswer) {
  struct Case {
    const char* rule;
    bool found;
    const char* said = nullptr;  // what the diagnostic and the log tell of the server's refusal
  };
  const Case cases[] = {
      {"type=272 delay=300", true},
      {"type=272 message='server going down'", true},
      {"type=272 progress=50/7", true},
      {"type=272 warning=5 text='slow'", true},
      {"type=272 error=27 text='cannot read'", false, "Server error 27: cannot read"},
      {"type=272 error=7", false},  // an error the servers keep silent about
      {"type=272 close=before", false},
      {"type=272 close=mid", false},
      {"type=272 malformed=flag", true},  // spoils the progress message, which has no error flag
      {"type=263 silent", false},
      {"type=263 malformed=magic", false},
      {"type=263 malformed=length", false},
      {"type=263 malformed=short", false},
      {"type=263 malformed=flag", false},
      {"type=263 malformed=type", false},
      {"type=263 malformed=tag", false},
      {"type=263 malformed=trailer", false},
      // The field table keeps the fields read before the records promised ran out.
      {"type=266 malformed=count", true},
      {"type=263 malformed=overrun", false},
      // A spoilt answer later in the open: the server is given up, the database not opened.
      {"type=265 malformed=magic", false},
      {"type=10100 malformed=magic", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Fresh();
    gw_->conf()["KUV.TIMEOUT"] = "3";
    ASSERT_TRUE(StartAll({std::string(c.rule) + " times=1"}));
    auto o = Associate();
    Z_APDU* a = o->Search("BOOKS", kQuery);
    if (c.found) {
      EXPECT_EQ(Hits(a), hits_);
    } else {
      EXPECT_GT(SearchDiagnostic(a), 0) << Hits(a);
    }
    if (c.said != nullptr) {
      EXPECT_EQ(SearchDiagnostic(a), 3);
      EXPECT_NE(SearchAddinfo(a).find(c.said), std::string::npos) << SearchAddinfo(a);
      EXPECT_TRUE(gw_->WaitLog(std::string("Search failed (error 0xfb28): ") + c.said)) << gw_->Log();
    }
    // The same association searches again, or has been ended by the gateway.
    Z_APDU* again = o->Search("BOOKS", kQuery);
    if (again != nullptr) {
      const int d = SearchDiagnostic(again);
      EXPECT_TRUE(d > 0 || (d == 0 && Hits(again) == hits_)) << d << " " << Hits(again);
    }
    ExpectServing("a new association");
    if (HasFailure()) break;
  }
}

// A search answered with a message that cannot be read: the server is given up, so the
// search itself is answered as a server lost, 109 naming it, with the reason in the log.
TEST_F(GatewayFault, ASearchAnswerThatCannotBeReadIsAnsweredAsTheServerLost) {
  // Whether the stream is left unreadable, so that the server is given up: a message of the
  // wrong type is read whole, and the server stays.
  const struct {
    const char* rule;
    bool givenUp;
  } cases[] = {{"type=272 malformed=magic", true},
               {"type=272 malformed=type", false},
               {"type=272 malformed=length", true},
               {"type=272 malformed=short", true},
               {"type=272 malformed=minus", false},
               {"type=272 malformed=huge", false},
               {"type=272 malformed=huge63", false}};
  for (const auto& [rule, givenUp] : cases) {
    SCOPED_TRACE(rule);
    Fresh();
    WriteFile(gw_->dir() / "qbcore.err", ReadFile(BinaryDir() + "/bin/qbcore.err"));
    gw_->conf()["KUV.TIMEOUT"] = "3";
    ASSERT_TRUE(StartAll({std::string(rule) + " times=1"}));
    auto o = Associate();
    Z_APDU* a = o->Search("BOOKS", kQuery);
    EXPECT_EQ(SearchDiagnostic(a), 109) << Hits(a);
    EXPECT_NE(SearchAddinfo(a).find("Stand-in KUV server [KUVSTAND] (BOOKS)"), std::string::npos) << SearchAddinfo(a);
    EXPECT_TRUE(gw_->WaitLog("Search failed (error 0xfb")) << gw_->Log();
    EXPECT_TRUE(gw_->WaitLog("): the answer of the KUV server could not be read (FB")) << gw_->Log();
    EXPECT_TRUE(gw_->WaitLog("): Stand-in KUV server [KUVSTAND] (BOOKS)\n")) << gw_->Log();
    // A server given up is lost to the association, which ends once the answer is out.
    if (givenUp) {
      EXPECT_TRUE(gw_->WaitLog("association ended: KUV server Stand-in KUV server")) << gw_->Log();
    }
    ExpectServing("a new association");
    if (HasFailure()) break;
  }
}

// A term-list answer of a Scan that cannot be read: the Scan fails with 109 naming the
// server, never an empty list, and the log says why.
TEST_F(GatewayFault, AScanAnswerThatCannotBeReadFailsTheScanNamingTheServer) {
  const struct {
    const char* rule;
    const char* why;
  } cases[] = {{"type=270 malformed=tag", "FB06 Undefined CSTS item tag"},
               {"type=270 malformed=count", "FB0B CSTS records missing from a response"},
               {"type=270 malformed=trailer", "FB09 CSTS record has a wrong trailing length"},
               {"type=270 malformed=overrun", "FB03 CSTS error response, or an item runs past its message"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Fresh();
    WriteFile(gw_->dir() / "qbcore.err", ReadFile(BinaryDir() + "/bin/qbcore.err"));
    ASSERT_TRUE(StartAll({std::string(c.rule) + " times=1"}));
    auto o = Associate();
    std::string info;
    EXPECT_EQ(ScanDiagnostic(o->Scan("BOOKS", "@attr 1=4 libraries", 5), &info), 109);
    EXPECT_NE(info.find("Stand-in KUV server [KUVSTAND] (BOOKS)"), std::string::npos) << info;
    EXPECT_TRUE(gw_->WaitLog(std::string("): the answer of the KUV server could not be read (") + c.why +
                             "): Stand-in KUV server [KUVSTAND] (BOOKS)\n"))
        << gw_->Log();
    ExpectServing("a new association");
    if (HasFailure()) break;
  }
}

// A stopword list that cannot be read: the database opens with the stopwords read before,
// and the log names the database, the server and why.
TEST_F(GatewayFault, AStopwordListThatCannotBeReadIsLogged) {
  const struct {
    const char* rule;
    const char* why;
  } cases[] = {{"type=267 malformed=tag", "Undefined CSTS item tag"},
               {"type=267 malformed=trailer", "CSTS record has a wrong trailing length"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Fresh();
    ASSERT_TRUE(StartAll({c.rule}));
    auto o = Associate();
    EXPECT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);
    EXPECT_TRUE(gw_->WaitLog("Stopword list of database BOOKS from KUV server Stand-in KUV server (" +
                             Address(server_->port()) + ") could not be read: " + c.why + " (0 stopwords kept)\n"))
        << gw_->Log();
    if (HasFailure()) break;
  }
}

// Database tags under the names the client core keeps its own references in (structure
// indexes, compiled character maps), with values of a reference's size: each is left out
// with a log line, and the database is searched, left for another and closed as usual.
TEST_F(GatewayFault, DatabaseTagsUnderTheCoresOwnNamesAreLeftOut) {
  for (const char* tag : {":SI.XY", "CT.A.B", ":HASSTRUCTUREINDEXES"}) {
    SCOPED_TRACE(tag);
    Fresh();
    const std::string extra = "name = BOOKS\ntag." + std::string(tag) + " = 1234567\n[user alice]\npassword = secret\n";
    const ServedDatabase books{"BOOKS", db_.control, extra}, other{"OTHER", db_.control, "name = OTHER\n"};
    const std::string why = server_->Start(serverDir_->path(), {books, other}, "login_mode = 1\n");
    ASSERT_EQ(why, "") << why;
    ASSERT_TRUE(StartGateway({{"server_addr1", Address(server_->port())}}));
    {
      auto o = Associate();
      EXPECT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);
      EXPECT_EQ(Hits(o->Search("OTHER", kQuery)), hits_);  // BOOKS is let go
      EXPECT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);
    }
    EXPECT_TRUE(gw_->WaitLog(std::string("Database tag '") + tag + "' of database BOOKS from KUV server Stand-in KUV "
                             "server (" + Address(server_->port()) + ") left out: the name is one the client keeps "
                             "for itself\n"));
    ExpectServing("a new association");
    if (HasFailure()) break;
  }
}

// A field table that cannot be read (refused, or answered unreadably): the database opens
// all the same, the log says once for the association why its fields are missing, naming
// the server, and each search and scan that then finds no field gets 114 with that reason.
TEST_F(GatewayFault, AFieldTableThatCannotBeReadIsLoggedOnceAndExplainsThe114) {
  const struct {
    const char* rule;
    const char* cause;
  } cases[] = {
      {"type=266 error=26 text=NoFields", "server error 26: NoFields"},
      {"type=266 malformed=trailer", ": FB09 CSTS record has a wrong trailing length"},
      {"type=266 malformed=tag", ": FB06 Undefined CSTS item tag"},
  };
  const std::string why = "field table of database BOOKS could not be read from KUV server Stand-in KUV server [KUVSTAND]: ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Fresh();
    // The error texts, as an installation has them in the working directory.
    WriteFile(gw_->dir() / "qbcore.err", ReadFile(BinaryDir() + "/bin/qbcore.err"));
    ASSERT_TRUE(StartAll({c.rule}));
    auto o = Associate();
    for (int i = 0; i < 2; ++i) {
      Z_APDU* a = o->Search("BOOKS", kQuery);
      EXPECT_EQ(SearchDiagnostic(a), 114);
      EXPECT_NE(SearchAddinfo(a).find(why), std::string::npos) << SearchAddinfo(a);
      EXPECT_NE(SearchAddinfo(a).find(c.cause), std::string::npos) << SearchAddinfo(a);
    }
    std::string info;
    EXPECT_EQ(ScanDiagnostic(o->Scan("BOOKS", "@attr 1=4 libraries", 5), &info), 114);
    EXPECT_NE(info.find(why), std::string::npos) << info;
    EXPECT_TRUE(gw_->WaitLog("Database BOOKS opened without its fields: " + why)) << gw_->Log();
    EXPECT_EQ(gw_->Count(why), 1u) << gw_->Log();
    EXPECT_NE(gw_->Log().find(c.cause), std::string::npos) << gw_->Log();
    if (HasFailure()) break;
  }
}

// A database's information (265) or tags (10100) answered with what cannot be read: the
// database cannot be opened, diagnostic 109 names the server, and the log says why, naming
// the server, as for a field table.
TEST_F(GatewayFault, ADatabaseDescriptionThatCannotBeReadNamesTheServerAndWhy) {
  const struct {
    const char* rule;
    const char* cause;
  } cases[] = {
      {"type=265 malformed=tag", "FB06 Undefined CSTS item tag"},
      {"type=265 malformed=magic", "FB18 Bad CSTS magic number"},
      {"type=10100 malformed=tag", "FB06 Undefined CSTS item tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Fresh();
    WriteFile(gw_->dir() / "qbcore.err", ReadFile(BinaryDir() + "/bin/qbcore.err"));
    ASSERT_TRUE(StartAll({std::string(c.rule) + " times=1"}));
    auto o = Associate();
    Z_APDU* a = o->Search("BOOKS", kQuery);
    EXPECT_EQ(SearchDiagnostic(a), 109);
    EXPECT_NE(SearchAddinfo(a).find("Stand-in KUV server [KUVSTAND] (BOOKS)"), std::string::npos) << SearchAddinfo(a);
    EXPECT_TRUE(gw_->WaitLog("Database BOOKS cannot be opened (error 0x")) << gw_->Log();
    EXPECT_TRUE(gw_->WaitLog(std::string("): the answer of the KUV server could not be read (") + c.cause +
                             "): Stand-in KUV server [KUVSTAND] (BOOKS)\n"))
        << gw_->Log();
    EXPECT_EQ(gw_->Log().find("was not answered"), std::string::npos) << gw_->Log();
    ExpectServing("a new association");
    if (HasFailure()) break;
  }
}

// A mapping file whose read the server never answers: the record is mapped by the default
// mapping, and the note says that the read timed out, not that the connection was lost.
TEST_F(GatewayFault, AMappingFileReadThatTimesOutIsLoggedAsATimeOut) {
  ServedDatabase db = db_;
  db.extra = "name = BOOKS\ntag.FL.MFF = 1\n[file coretag:MFF]\npath = server.mff\n[user alice]\npassword = secret\n";
  WriteFile(serverDir_->path() + "/server.mff", std::string(3000, 'x'));
  gw_->conf()["KUV.TIMEOUT"] = "3";
  ASSERT_TRUE(StartAll({"type=261 silent times=1"}, &db));
  auto o = Associate();
  ASSERT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);
  Z_APDU* a = o->Present(1, 1, "default", yaz_oid_recsyn_usmarc);
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
  EXPECT_TRUE(gw_->WaitLog("USMARC records of database BOOKS: its mapping file on the server, the server's MFF file of "
                           "BOOKS (read failed after "))
      << gw_->Log();
  EXPECT_TRUE(gw_->WaitLog(" of 3000 bytes: No answer from the server within 3 s), is not used: mapped by ")) << gw_->Log();
  EXPECT_EQ(gw_->Log().find("Connection to the server lost"), std::string::npos) << gw_->Log();
}

// The KUV server lost (closing before its answer or in the middle of it) or answering with an
// error, at each request that opening a database sends, as a fault-free open sends them (the
// database has a thesaurus, so its subheadings are read too). A lost server: diagnostic 109
// naming the server, a log line, then the association ends in order. An error answer to what
// the database cannot do without: diagnostic 109 and the association goes on; one to a part
// (fields, stopwords, subheadings) leaves that part as far as it was read. No handler ends
// fatally (checked for every test in TearDown).
TEST_F(GatewayFault, EachRequestOfOpeningADatabaseLostOrRefusedIsAnswered) {
  ServedDatabase db = db_;
  db.extra = "name = BOOKS\n" + BibReferenceLines("BOOKS") + "[user alice]\npassword = secret\n";
  // The requests of the open: after the Init's, before the search. The server numbers the
  // requests it receives from 1 (nth), one request log line each.
  struct Request {
    int nth;
    int type;
  };
  std::vector<Request> opening;
  {
    ASSERT_TRUE(StartAll({}, &db));
    auto o = Associate();
    const std::string before = server_->RequestLog();
    const size_t init = std::count(before.begin(), before.end(), '\n');
    ASSERT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);
    std::istringstream lines(server_->RequestLog());
    int nth = 0;
    for (std::string line; std::getline(lines, line);) {
      ++nth;
      const size_t at = line.find(" type=");
      ASSERT_NE(at, std::string::npos) << line;
      const int type = std::atoi(line.c_str() + at + 6);
      if (static_cast<size_t>(nth) <= init) continue;
      if (type == 272) break;
      opening.push_back({nth, type});
    }
  }
  std::set<int> types;
  for (const Request& r : opening) types.insert(r.type);
  for (int type : {256, 263, 265, 10100, 266, 267, 284}) EXPECT_EQ(types.count(type), 1u) << type;
  // What the database cannot be opened without; the rest are its parts.
  const std::set<int> essential = {256, 263, 265, 10100};

  for (const Request& r : opening) {
    for (const char* action : {"close=before", "close=mid", "error=26 text='not now'"}) {
      const std::string rule = "nth=" + std::to_string(r.nth) + " " + action;
      SCOPED_TRACE(rule + " (type " + std::to_string(r.type) + ")");
      Fresh();
      ASSERT_TRUE(StartAll({rule}, &db));
      auto o = Associate();
      const std::map<int, std::string> handlers = gw_->Handlers();
      ASSERT_EQ(handlers.size(), 1u);
      Z_APDU* a = o->Search("BOOKS", kQuery);
      ASSERT_GE(SearchDiagnostic(a), 0) << "no Search response";
      if (std::string(action).starts_with("close")) {
        EXPECT_EQ(SearchDiagnostic(a), 109);
        const std::string info = SearchAddinfo(a);
        EXPECT_NE(info.find("lost"), std::string::npos) << info;
        EXPECT_NE(info.find("Stand-in KUV server [KUVSTAND] (BOOKS)"), std::string::npos) << info;
        EXPECT_TRUE(gw_->WaitLog("Database BOOKS cannot be opened (error 0xfb23): KUV server lost or not answering: "
                                 "Stand-in KUV server [KUVSTAND] (BOOKS)"));
        // The answer went first; then the association ended and its handler with it.
        EXPECT_EQ(o->Search("BOOKS", kQuery), nullptr);
        EXPECT_TRUE(WaitGone(handlers.begin()->first, 10s));
      } else if (essential.count(r.type) != 0) {
        EXPECT_EQ(SearchDiagnostic(a), 109);
        EXPECT_TRUE(gw_->WaitLog("Database BOOKS cannot be opened (error 0x"));
        EXPECT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);  // the association goes on
      } else {
        // A part without its answer: the search runs, or fails as the part leaves it.
        EXPECT_TRUE(SearchDiagnostic(a) > 0 || Hits(a) == hits_) << Hits(a);
        EXPECT_GE(SearchDiagnostic(o->Search("BOOKS", kQuery)), 0);  // the association goes on
      }
      EXPECT_TRUE(gw_->main().Running());
      if (HasFailure()) return;
    }
  }
}

// The same faults on the record requests of a Present: three SUTRS records, or a Present
// response that says what failed (a failed status or a surrogate diagnostic in place of a
// record); never three records made of a spoilt answer.
TEST_F(GatewayFault, EachInjectedFaultOnAPresentGetsAnAnswer) {
  struct Case {
    const char* rule;
    bool records;
  };
  const Case cases[] = {
      {"delay=300", true},           {"warning=5", true},          {"error=12 text='no such record'", false},
      {"close=mid", false},          {"malformed=magic", false},   {"malformed=short", false},
      {"malformed=type", false},     {"malformed=tag", false},     {"malformed=trailer", false},
      {"malformed=overrun", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    Fresh();
    gw_->conf()["KUV.TIMEOUT"] = "3";
    ASSERT_TRUE(StartAll({std::string("type=276 times=1 ") + c.rule}));
    auto o = Associate();
    ASSERT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);
    Z_APDU* a = o->Present(1, 3);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
    const Z_PresentResponse* r = a->u.presentResponse;
    int good = 0;
    if (r->records != nullptr && r->records->which == Z_Records_DBOSD) {
      const Z_NamePlusRecordList* list = r->records->u.databaseOrSurDiagnostics;
      for (int i = 0; i < list->num_records; ++i) good += list->records[i]->which == Z_NamePlusRecord_databaseRecord;
    }
    if (c.records) {
      EXPECT_EQ(*r->presentStatus, Z_PresentStatus_success);
      EXPECT_EQ(good, 3);
    } else {
      EXPECT_TRUE(*r->presentStatus != Z_PresentStatus_success || good < 3) << good;
    }
    ExpectServing("a new association");
    if (HasFailure()) break;
  }
}

// A client that goes away while its Present waits on the KUV server: the handler ends
// soon, its slot is free for the next association.
TEST_F(GatewayFault, ClientGoneMidPresentEndsItsHandler) {
  ASSERT_TRUE(StartAll({"type=276 delay=1500"}));
  auto o = Associate();
  ASSERT_EQ(Hits(o->Search("BOOKS", kQuery)), hits_);
  const std::map<int, std::string> handlers = gw_->Handlers();
  ASSERT_EQ(handlers.size(), 1u);
  ASSERT_TRUE(o->SendPresent(1, 10));
  ASSERT_TRUE(WaitRequest("type=276"));
  o->Disconnect();
  EXPECT_TRUE(WaitGone(handlers.begin()->first, 6s));
  // It asked for no more records once the client had gone (ten were wanted).
  const std::string log = server_->RequestLog();
  size_t records = 0;
  for (size_t at = log.find("type=276"); at != std::string::npos; at = log.find("type=276", at + 1)) ++records;
  EXPECT_LE(records, 2u);
  auto next = Associate();
  EXPECT_EQ(gw_->HandlerSlots(), std::vector<int>{0});
  EXPECT_TRUE(gw_->main().Running());
}

// A client that goes away while its Init or its search waits on a slow but healthy KUV
// server: what the handler gave up is logged as cancelled by the client, and the server is
// never called lost or unreachable.
TEST_F(GatewayFault, AClientLeavingIsNotBlamedOnTheServer) {
  const struct {
    const char* rule;
    bool search;  // the client leaves during a search, else during its Init
    const char* logged;
  } cases[] = {
      {"type=256 delay=3000", false, "Init of user 'alice' cancelled: the client closed the connection\n"},
      {"type=257 delay=3000", false, "Init of user 'alice' cancelled: the client closed the connection\n"},
      {"type=259 delay=3000", false, "Init of user 'alice' cancelled: the client closed the connection\n"},
      {"type=262 delay=3000", false, "Init of user 'alice' cancelled: the client closed the connection\n"},
      {"type=272 delay=3000", true, "Search failed: the request was cancelled: the client closed the connection\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    Fresh();
    ASSERT_TRUE(StartAll({std::string(c.rule) + " times=1"}));
    std::unique_ptr<Origin> o;
    if (c.search) {
      o = Associate();
      ASSERT_TRUE(o->SendSearch("BOOKS", kQuery));
      ASSERT_TRUE(WaitRequest("type=272"));
    } else {
      o = std::make_unique<Origin>(gw_->port());
      ASSERT_TRUE(o->SendInit("alice/secret"));
      ASSERT_TRUE(WaitRequest(std::string(c.rule).substr(0, 9)));
    }
    std::this_thread::sleep_for(500ms);
    o->Disconnect();
    EXPECT_TRUE(gw_->WaitLog(c.logged)) << gw_->Log();
    const std::string log = gw_->Log();
    for (const char* blame : {"could not be reached", "lost or not answering", "Operation interrupted", "Init refused"})
      EXPECT_EQ(log.find(blame), std::string::npos) << blame << "\n" << log;
    ExpectServing("a new association");
    if (HasFailure()) break;
  }
}

// A stop while a search waits on the KUV server: the client still connected is told that
// the gateway is stopping (in the search's diagnostic, and by a Close at version 3), never
// that the server was lost.
TEST_F(GatewayFault, AStopIsToldAsTheGatewayStopping) {
  for (const bool version3 : {true, false}) {
    SCOPED_TRACE(version3 ? "version 3" : "version 2");
    Fresh();
    ASSERT_TRUE(StartAll({"type=272 delay=5000"}));
    auto o = Associate(version3);
    ASSERT_TRUE(o->SendSearch("BOOKS", kQuery));
    ASSERT_TRUE(WaitRequest("type=272"));
    gw_->main().Signal(SIGTERM);
    Z_APDU* a = o->Receive(10s);
    ASSERT_NE(SearchDiagnostic(a), -1);
    EXPECT_EQ(SearchDiagnostic(a), 2);
    EXPECT_NE(SearchAddinfo(a).find("the gateway is stopping"), std::string::npos) << SearchAddinfo(a);
    a = o->Receive(10s);
    if (version3) {
      ASSERT_TRUE(a != nullptr && a->which == Z_APDU_close);
      EXPECT_EQ(*a->u.close->closeReason, Z_Close_shutdown);
      ASSERT_NE(a->u.close->diagnosticInformation, nullptr);
      EXPECT_EQ(std::string(a->u.close->diagnosticInformation), "the gateway is stopping");
      a = o->Receive(10s);
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_TRUE(gw_->main().Wait(40s).has_value());
    const std::string log = gw_->Log();
    EXPECT_NE(log.find("Search failed: the request was cancelled: the gateway is stopping\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("lost or not answering"), std::string::npos) << log;
    if (HasFailure()) break;
  }
}

// A stop while the Init waits on the KUV server, at each of its requests: the Init is
// refused as the gateway stopping and logged as cancelled; the server is never left out,
// called unreachable, or its empty list accepted.
TEST_F(GatewayFault, AStopDuringTheInitRefusesItAtEveryStep) {
  for (const char* type : {"256", "257", "259", "262"}) {
    SCOPED_TRACE(type);
    Fresh();
    ASSERT_TRUE(StartAll({std::string("type=") + type + " delay=8000"}));
    Origin o(gw_->port());
    ASSERT_TRUE(o.SendInit("alice/secret"));
    ASSERT_TRUE(WaitRequest(std::string("type=") + type));
    gw_->main().Signal(SIGTERM);
    Z_APDU* a = o.Receive(20s);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_initResponse) << gw_->Log();
    EXPECT_FALSE(*a->u.initResponse->result);
    const Refusal ui = DecodeUserInformation(a->u.initResponse);
    EXPECT_EQ(ui.text, "The gateway is stopping");
    EXPECT_TRUE(gw_->main().Wait(40s).has_value());
    const std::string log = gw_->Log();
    EXPECT_NE(log.find("Init of user 'alice' cancelled: the gateway is stopping\n"), std::string::npos) << log;
    for (const char* blame : {"could not be reached", "did not answer", "Init refused", "lost or not answering"})
      EXPECT_EQ(log.find(blame), std::string::npos) << blame << "\n" << log;
    if (HasFailure()) break;
  }
}

// A stop while Inits wait on a KUV server that holds its answer: each handler's wait ends
// at the stop, not when the request's time-out would end (far beyond the wait for the
// answers here, so that an answer at all is the stop's), and each Init is refused as the
// gateway stopping.
TEST_F(GatewayFault, AStopEndsEveryInitsWaitAtOnce) {
  gw_->conf()["KUV.TIMEOUT"] = "600";
  ASSERT_TRUE(StartAll({"type=257 silent"}));
  std::vector<std::unique_ptr<Origin>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<Origin>(gw_->port()));
    ASSERT_TRUE(clients.back()->SendInit("alice/secret"));
  }
  const auto end = Clock::now() + 20s;
  auto logins = [&] {
    const std::string log = server_->RequestLog();
    size_t n = 0;
    for (size_t at = log.find("type=257"); at != std::string::npos; at = log.find("type=257", at + 1)) ++n;
    return n;
  };
  while (logins() < clients.size() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(logins(), clients.size()) << server_->RequestLog();
  gw_->main().Signal(SIGTERM);
  for (auto& o : clients) {
    Z_APDU* a = o->Receive(60s);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_initResponse) << gw_->Log();
    EXPECT_FALSE(*a->u.initResponse->result);
    EXPECT_EQ(DecodeUserInformation(a->u.initResponse).text, "The gateway is stopping");
  }
  EXPECT_TRUE(gw_->main().Wait(40s).has_value());
}

// A server that answers the opening of a database but holds what follows, and the close:
// given up at the request's time-out, it is sent nothing more (no close to wait for
// again), so the search's 109 comes at that time-out.
TEST_F(GatewayFault, AServerGivenUpIsSentNothingMore) {
  for (const char* type : {"265", "266", "267"}) {
    SCOPED_TRACE(type);
    Fresh();
    gw_->conf()["KUV.TIMEOUT"] = "3";
    ASSERT_TRUE(StartAll({std::string("type=") + type + " silent times=1", "type=264 silent"}));
    auto o = Associate();
    Z_APDU* a = o->Search("BOOKS", kQuery);
    EXPECT_EQ(SearchDiagnostic(a), 109) << Hits(a);
    EXPECT_TRUE(gw_->WaitLog("KUV server lost or not answering")) << gw_->Log();
    std::this_thread::sleep_for(1s);  // what the gateway would still send
    // Nothing after the request it held: no close, no further part of the database.
    const std::string log = server_->RequestLog();
    const size_t held = log.find(std::string(" type=") + type + " ");
    ASSERT_NE(held, std::string::npos) << log;
    EXPECT_EQ(log.find('\n', held) + 1, log.size()) << log;
    ExpectServing("a new association");
    if (HasFailure()) break;
  }
}

// Requests a client sends while the one before waits on the KUV server are read meanwhile
// and answered after it, in order; a Close sent last ends the association.
TEST_F(GatewayFault, RequestsSentDuringAWaitAreAnsweredInOrder) {
  ASSERT_TRUE(StartAll({"type=272 times=1 delay=600"}));
  auto o = Associate();
  ASSERT_TRUE(o->SendSearch("BOOKS", kQuery));
  ASSERT_TRUE(WaitRequest("type=272"));
  ASSERT_TRUE(o->SendPresent(1, 2));
  ASSERT_TRUE(o->SendPresent(3, 1));
  Z_APDU* a = o->Receive();
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse);
  EXPECT_EQ(*a->u.searchResponse->resultCount, hits_);
  a = o->Receive();
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
  EXPECT_EQ(*a->u.presentResponse->numberOfRecordsReturned, 2);
  a = o->Receive();
  ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse);
  EXPECT_EQ(*a->u.presentResponse->numberOfRecordsReturned, 1);
  EXPECT_EQ(*a->u.presentResponse->nextResultSetPosition, 4);
}

// A handler killed with SIGKILL: its client is hung up, its slot freed and taken again by
// the next association; the other associations and the main task go on.
TEST_F(GatewayFault, HandlerKilledFreesItsSlot) {
  ASSERT_TRUE(StartAll());
  auto first = Associate();
  auto second = Associate();
  int victim = 0;
  for (const auto& [pid, cmd] : gw_->Handlers()) {
    if (cmd.find(" -n 0") != std::string::npos) victim = pid;
  }
  ASSERT_NE(victim, 0);
  ASSERT_EQ(kill(victim, SIGKILL), 0);
  ASSERT_TRUE(WaitGone(victim, 10s));
  EXPECT_EQ(first->Receive(10s), nullptr);
  const auto end = Clock::now() + 10s;
  while (gw_->HandlerSlots() != std::vector<int>{1} && Clock::now() < end) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(gw_->HandlerSlots(), std::vector<int>{1});
  EXPECT_EQ(Hits(second->Search("BOOKS", kQuery)), hits_);
  auto third = Associate();
  std::vector<int> slots = gw_->HandlerSlots();
  std::sort(slots.begin(), slots.end());
  EXPECT_EQ(slots, (std::vector<int>{0, 1}));
  EXPECT_EQ(Hits(third->Search("BOOKS", kQuery)), hits_);
}

// Shutdown (SIGTERM to the main task) while ten associations are open, four of them
// waiting on searches the KUV server never answers: every handler ends at once, every
// client is hung up, the main task ends, and no process of the gateway is left.
TEST_F(GatewayFault, ShutdownEndsTenActiveAssociations) {
  ASSERT_TRUE(StartAll({"type=272 silent times=4"}));
  std::vector<std::unique_ptr<Origin>> clients;
  for (int i = 0; i < 10; ++i) clients.push_back(Associate());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(clients[i]->SendSearch("BOOKS", kQuery));
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    const std::string log = server_->RequestLog();
    size_t searches = 0;
    for (size_t at = log.find("type=272"); at != std::string::npos; at = log.find("type=272", at + 1)) ++searches;
    if (searches == 4) break;
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 4; i < 10; ++i) ASSERT_EQ(Hits(clients[i]->Search("BOOKS", kQuery)), hits_);
  ASSERT_TRUE(gw_->WaitAccepted(11));
  const std::map<int, std::string> handlers = gw_->Handlers();
  ASSERT_EQ(handlers.size(), 10u);
  const auto begin = Clock::now();
  gw_->main().Signal(SIGTERM);
  const std::optional<int> status = gw_->main().Wait(40s);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(Clock::now() - begin, 20s);  // no handler needed the 30-second kill
  for (const auto& [pid, cmd] : handlers) EXPECT_TRUE(WaitGone(pid, 5s)) << cmd;
  for (auto& c : clients) {
    // A search still open gets its answer first; then the gateway hangs up.
    Z_APDU* a = c->Receive(5s);
    if (a != nullptr) {
      EXPECT_EQ(a->which, Z_APDU_searchResponse);
      a = c->Receive(5s);
    }
    EXPECT_EQ(a, nullptr);
  }
  EXPECT_NE(gw_->Log().find("KUVZ3950 shut down"), std::string::npos);
  EXPECT_EQ(gw_->Log().find("failed to cleanup"), std::string::npos);
}

// A slot that names a live handler without its queue (a handler ending just as the
// shutdown looks at the slots): the shutdown logs the missing queue and goes on.
TEST_F(GatewayFault, ShutdownGoesOnPastAHandlerWhoseQueueHasGone) {
  ASSERT_TRUE(StartAll());
  SyncPipe ready;
  const std::string dir = gw_->dir().path();
  Forked ending([&] {
    if (chdir(dir.c_str()) != 0) return 1;
    IPC_Init(cGATEWAY_CONFIG, "z3950conn", nullptr, nullptr);
    IPCObj list{};
    IPC_OpenObj(cCONNLIST, &list, 0);
    ConnSlot& slot = static_cast<ConnSlot*>(IPC_LockObj(&list, IPC_EXCLUSIVE))[200];
    slot.conn = 999;
    IPC_GetPID(&slot.handler);
    std::snprintf(slot.queue.name, sizeof slot.queue.name, "%s", cCONNQ);
    slot.queue.index = 201 + 1;  // the queue of slot 200, never opened
    slot.queue.window = 1;
    IPC_UnlockObj(&list, IPC_EXCLUSIVE);
    ready.Send('r');
    std::this_thread::sleep_for(3s);  // alive through the shutdown's first look
    return 0;
  });
  char r = 0;
  ASSERT_TRUE(ready.Receive(&r, 10s));
  gw_->main().Signal(SIGTERM);
  EXPECT_TRUE(gw_->main().Wait(25s).has_value());
  EXPECT_EQ(ending.Wait(10s), 0);
  EXPECT_TRUE(gw_->WaitLog("CONNQ_201 not found"));
  EXPECT_TRUE(gw_->WaitLog("KUVZ3950 shut down"));
}

}  // namespace
}  // namespace kuvztest
