// The Init over two KUV servers, one good and one that fails in a chosen way, in both orders
// of server_addrN: a server that refuses the login refuses the Init, naming it with its own
// reason; one that cannot be reached, or whose login, client file or database list gets no
// answer, is lost or cannot be read, is left out with a log line that names it, its address,
// what it did and to which request ("could not be reached" only for a connection that
// failed), and the Init goes on with the other server's databases.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <yaz/oid_util.h>
#include <yaz/z-oclcui.h>

#include "tests/gateway/conn/cstsproxy.h"
#include "tests/gateway/conn/origin.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

using namespace std::chrono_literals;

std::string Address(int port) { return "/2/127.0.0.1/" + std::to_string(port); }

// The Init's answer: accepted, and the databases it offers (accepted) or its refusal text.
struct InitOutcome {
  bool answered = false;
  bool accepted = false;
  std::vector<std::string> databases;
  std::string refusal;
};

// An Init as `auth`, its answer waited for up to `wait` (a database list waits 60 s).
InitOutcome Init(Origin& o, const char* auth, std::chrono::milliseconds wait) {
  InitOutcome out;
  Z_APDU* init = zget_APDU(o.odr(), Z_APDU_initRequest);
  auto* id = static_cast<Z_IdAuthentication*>(odr_malloc(o.odr(), sizeof(Z_IdAuthentication)));
  id->which = Z_IdAuthentication_open;
  id->u.open = odr_strdup(o.odr(), auth);
  init->u.initRequest->idAuthentication = id;
  if (!o.Send(init)) return out;
  Z_APDU* a = o.Receive(wait);
  if (a == nullptr || a->which != Z_APDU_initResponse) return out;
  const Z_InitResponse* r = a->u.initResponse;
  out.answered = true;
  out.accepted = *r->result != 0;
  const Z_External* ext = r->userInformationField;
  if (ext == nullptr || ext->which != Z_External_single) return out;
  ODR dec = odr_createmem(ODR_DECODE);
  odr_setbuf(dec, ext->u.single_ASN1_type->buf, ext->u.single_ASN1_type->len, 0);
  Z_OCLC_UserInformation* ui = nullptr;
  if (z_OCLC_UserInformation(dec, &ui, 0, nullptr) && ui != nullptr) {
    for (int i = 0; i < ui->num_dblist; ++i) out.databases.emplace_back(ui->dblist[i]);
    if (ui->text != nullptr) out.refusal = ui->text;
  }
  odr_destroy(dec);
  return out;
}

int Hits(const Z_APDU* a) {
  return a != nullptr && a->which == Z_APDU_searchResponse ? static_cast<int>(*a->u.searchResponse->resultCount) : -1;
}

// Starts the gateway over the KUV servers on `ports`, in that order of server_addrN.
void StartOver(Gateway& gw, const std::vector<int>& ports, const char* timeout = nullptr) {
  gw.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
  if (timeout != nullptr) gw.conf()["KUV.TIMEOUT"] = timeout;
  for (size_t i = 0; i < ports.size(); ++i) gw.conf()["server_addr" + std::to_string(i + 1)] = Address(ports[i]);
  gw.Start();
}

class GatewayServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    control_ = SharedBibDatabase("BOOKS", &why);
    ASSERT_EQ(why, "") << why;
  }
  static std::string control_;
};
std::string GatewayServers::control_;

// Server one (DB1) and Server two (DB2) of `control`, both knowing alice; `twoArgs` for the
// second (its -f rules). Start: empty once both serve, else why not.
struct TwoServers {
  TempDir oneDir, twoDir;
  KuvserverRun one, two;
  std::string Start(const std::string& control, const std::vector<std::string>& twoArgs = {}) {
    const std::string alice = "[user alice]\npassword = secret\n";
    std::string why = one.Start(oneDir.path(), {{"DB1", control, alice}}, "login_mode = 1\nserver_name = Server one\n");
    if (why.empty()) {
      why = two.Start(twoDir.path(), {{"DB2", control, alice}}, "login_mode = 1\nserver_name = Server two\n", twoArgs);
    }
    return why;
  }
};

// What the failing server does, and what the Init and the log must show. "%A" in a line
// stands for the failing server's address.
struct Case {
  const char* name;
  std::vector<std::string> faults;  // kuvserver -f rules of the failing server
  bool running;                     // the failing server runs at all
  const char* auth;
  bool accepted;
  std::string logged;  // the line of the log that says what happened to the failing server
};

std::string Filled(std::string text, const std::string& address) {
  for (size_t at = text.find("%A"); at != std::string::npos; at = text.find("%A")) text.replace(at, 2, address);
  return text;
}

// The start of the line for a server that answered its server information: named.
const std::string kNamed = "KUV server 'Failing server' (%A) ";
const std::string kListsFailed = "reading the KUV servers' database lists failed";

// Each case runs with the failing server first and second: the outcome is the same.
void RunCase(const Case& c, bool failingFirst, const std::string& control) {
  SCOPED_TRACE(std::string(c.name) + (failingFirst ? ", failing server first" : ", failing server second"));
  TempDir goodDir, badDir;
  KuvserverRun good, bad;
  // The good server knows solo, the failing one only alice.
  ASSERT_EQ(good.Start(goodDir.path(), {{"DB2", control, "[user alice]\npassword = secret\n[user solo]\npassword = solopw\n"}},
                       "login_mode = 1\nserver_name = Good server\n"),
            "");
  std::vector<std::string> args;
  for (const std::string& f : c.faults) {
    args.push_back("-f");
    args.push_back(f);
  }
  ASSERT_EQ(bad.Start(badDir.path(), {{"DB1", control, "[user alice]\npassword = secret\n"}},
                      "login_mode = 1\nserver_name = Failing server\n", args),
            "");
  const std::string badAddress = Address(bad.port());
  if (!c.running) bad.child()->Stop();
  Gateway gw;
  StartOver(gw, failingFirst ? std::vector<int>{bad.port(), good.port()} : std::vector<int>{good.port(), bad.port()}, "2");
  ASSERT_TRUE(gw.listening());

  Origin o(gw.port());
  const InitOutcome init = Init(o, c.auth, 90s);
  ASSERT_TRUE(init.answered) << gw.Log();
  const std::string line = Filled(c.logged, badAddress) + "\n";
  EXPECT_TRUE(gw.WaitLog(line, 5s)) << line << gw.Log();
  EXPECT_EQ(init.accepted, c.accepted) << gw.Log();
  const std::string log = gw.Log();
  if (c.accepted) {
    // The failing server's database is not offered, the good one's is, and searched.
    EXPECT_EQ(init.databases, std::vector<std::string>{"DB2"});
    EXPECT_GT(Hits(o.Search("DB2", "@attr 1=4 libraries")), 0) << gw.Log();
    EXPECT_EQ(log.find("Init refused"), std::string::npos) << log;
  } else {
    EXPECT_EQ(init.databases, std::vector<std::string>{});
    EXPECT_EQ(init.refusal, "Login to the KUV database servers failed");
  }
  // A time-out or an unreadable answer is not a lost connection, and the association does
  // not end as if a server it used were lost.
  EXPECT_EQ(log.find("Connection to the server lost"), std::string::npos) << log;
  EXPECT_EQ(log.find("association ended"), std::string::npos) << log;
  if (c.logged.find(kListsFailed) == std::string::npos) {
    EXPECT_EQ(log.find(kListsFailed), std::string::npos) << log;
  }
}

TEST_F(GatewayServers, EachWayAServerFailsGivesTheSameInitInEitherOrder) {
  const std::vector<Case> cases = {
      {"refuses the user", {}, true, "solo/solopw", false,
       "Init refused for user 'solo': login to KUV server 'Failing server' (%A) failed: user name or password invalid"},
      {"refuses with its own error", {"type=257 error=20 text=Later"}, true, "alice/secret", false,
       "Init refused for user 'alice': login to KUV server 'Failing server' (%A) failed: server error 20: Later"},
      {"not running", {}, false, "alice/secret", true, "KUV server %A could not be reached: connection refused"},
      // Before it has answered the server information request a server has no name to give.
      {"server information not answered", {"type=256 silent"}, true, "alice/secret", true,
       "KUV server %A did not answer the server information request within 2 s"},
      {"server information answer of the wrong type", {"type=256 malformed=type"}, true, "alice/secret", true,
       "KUV server %A sent an unreadable server information answer: CSTS response does not answer its request"},
      {"server information answer with a bad magic number", {"type=256 malformed=magic"}, true, "alice/secret", true,
       "KUV server %A sent an unreadable server information answer: Bad CSTS magic number"},
      {"login not answered", {"type=257 silent"}, true, "alice/secret", true,
       kNamed + "did not answer the login request within 2 s"},
      {"login answer of the wrong type", {"type=257 malformed=type"}, true, "alice/secret", true,
       kNamed + "sent an unreadable login answer: CSTS response does not answer its request"},
      {"server information refused", {"type=256 error=20 text=Nope"}, true, "alice/secret", true,
       "KUV server %A refused the server information request: server error 20: Nope"},
      // An error answer to the list refuses the Init, saying which server and what it said.
      {"database list refused", {"type=262 error=20 text=Nope"}, true, "alice/secret", false,
       "Init refused for user 'alice': " + kListsFailed +
           ": error 0xfb29 KUV server 'Failing server' (%A) refused the database list: server error 20: Nope"},
      {"login answer with a bad magic number", {"type=257 malformed=magic"}, true, "alice/secret", true,
       kNamed + "sent an unreadable login answer: Bad CSTS magic number"},
      {"lost during the login", {"type=257 close=mid"}, true, "alice/secret", true,
       kNamed + "lost its connection during the login request"},
      {"lost during the database list", {"type=262 close=mid"}, true, "alice/secret", true,
       kNamed + "lost its connection during the database list request"},
      {"database list with an undefined tag", {"type=262 malformed=tag"}, true, "alice/secret", true,
       kNamed + "sent an unreadable database list: Undefined CSTS item tag"},
      {"database list of the wrong type", {"type=262 malformed=type"}, true, "alice/secret", true,
       kNamed + "sent an unreadable database list: CSTS response does not answer its request"},
      // Its one record is read before the missing ones are found: it is not offered either.
      {"database list promising more records than it holds", {"type=262 malformed=count"}, true, "alice/secret",
       true, kNamed + "sent an unreadable database list: CSTS records missing from a response"},
      // A server slow on its client file is left out of the Init (as a server that timed out
      // once is); its late answer, which comes while the other server's list is read, is
      // not taken for that list's.
      {"client file request not answered in time", {"type=259 delay=3000", "type=262 delay=4000"}, true,
       "alice/secret", true,
       kNamed + "did not answer the client file request within 2 s; its client file is not read"},
  };
  for (const Case& c : cases) {
    for (bool first : {true, false}) RunCase(c, first, control_);
  }
}

// A database list that never comes is given up at its 60 s: the server is left out, the
// line saying which request it did not answer. Once, the wait being long.
TEST_F(GatewayServers, ADatabaseListNeverAnsweredLeavesItsServerOut) {
  RunCase({"database list not answered", {"type=262 silent"}, true, "alice/secret", true,
           kNamed + "did not answer the database list request within 60 s"},
          true, control_);
}

// With no other server, a server left out leaves none: the Init is refused, with the line
// that says why and the line that says none is left. So also when its client file, which
// names the servers in its place, names none, or only one that wants a login (a listed
// server that is not one of server_addrN is sent no credentials).
TEST_F(GatewayServers, TheOnlyServerLeftOutRefusesTheInitWithItsReason) {
  TempDir listedDir;
  KuvserverRun listed;
  ASSERT_EQ(listed.Start(listedDir.path(), {{"DB2", control_, "[user alice]\npassword = secret\n"}},
                         "login_mode = 1\nserver_name = Listed server\n"),
            "");
  const std::string listedAddress = Address(listed.port());
  auto clientFile = [](const std::string& text) { return "[file cfile:kuvclnt.cfg]\ntext = \"" + text + "\"\n"; };
  const std::string listsListed = clientFile("server_addr1 = " + listedAddress + "\\n");
  struct Alone {
    const char* name;
    const char* fault;   // a kuvserver -f rule, or none
    std::string config;  // more of the server's configuration
    std::string logged;  // "%A": its address
  };
  const std::vector<Alone> cases = {
      // Connected to, it never said who it is: reached all the same.
      {"server information not answered", "type=256 silent", "",
       "KUV server %A did not answer the server information request within 2 s"},
      {"server information answer of the wrong type", "type=256 malformed=type", "",
       "KUV server %A sent an unreadable server information answer: CSTS response does not answer its request"},
      {"lost during the server information", "type=256 close=mid", "",
       "KUV server %A lost its connection during the server information request"},
      {"login not answered", "type=257 silent", "", kNamed + "did not answer the login request within 2 s"},
      {"login answer of the wrong type", "type=257 malformed=type", "",
       kNamed + "sent an unreadable login answer: CSTS response does not answer its request"},
      {"lost during the database list", "type=262 close=mid", "",
       kNamed + "lost its connection during the database list request"},
      {"client file that lists no server", nullptr, clientFile(""),
       kNamed + "lists no KUV server in its client file cfile:kuvclnt.cfg"},
      {"client file that lists only a server that wants a login", nullptr, listsListed,
       "KUV server 'Listed server' (" + listedAddress +
           ") wants a login: listed only by another KUV server, it is sent no user name or password"},
      // A client file that cannot be read whole is not used: the servers it lists are not.
      {"client file read not answered", "type=261 delay=3000", listsListed,
       kNamed + "did not answer the client file request within 2 s; its client file is not read"},
      {"client file close not answered", "type=260 delay=3000", listsListed,
       kNamed + "did not answer the client file request within 2 s; its client file is not read"},
      {"lost during the client file", "type=261 close=mid", listsListed,
       kNamed + "lost its connection during the client file request"},
      {"client file answer of the wrong type", "type=261 malformed=type", listsListed,
       kNamed + "sent an unreadable client file: CSTS response does not answer its request"},
  };
  for (const Alone& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    KuvserverRun server;
    ASSERT_EQ(server.Start(dir.path(), {{"DB1", control_, "[user alice]\npassword = secret\n"}},
                           "login_mode = 1\nserver_name = Failing server\n" + c.config,
                           c.fault != nullptr ? std::vector<std::string>{"-f", c.fault} : std::vector<std::string>{}),
              "");
    Gateway gw;
    StartOver(gw, {server.port()}, "2");
    ASSERT_TRUE(gw.listening());
    Origin o(gw.port());
    const InitOutcome init = Init(o, "alice/secret", 60s);
    ASSERT_TRUE(init.answered) << gw.Log();
    EXPECT_FALSE(init.accepted);
    // Each server was reached (a connection was made): the refusal does not say otherwise.
    EXPECT_EQ(init.refusal, "No KUV database server could be used");
    EXPECT_TRUE(gw.WaitLog(Filled(c.logged, Address(server.port())) + "\n", 5s)) << gw.Log();
    EXPECT_TRUE(gw.WaitLog("Init refused for user 'alice': no KUV server that was reached could be used\n", 5s))
        << gw.Log();
    EXPECT_EQ(gw.Log().find("association ended"), std::string::npos) << gw.Log();
  }
}

// The additional information of a failed Search's diagnostic 109 ("" for another answer).
std::string LostAddinfo(const Z_APDU* a) {
  if (a == nullptr || a->which != Z_APDU_searchResponse) return "";
  const Z_Records* r = a->u.searchResponse->records;
  if (r == nullptr || r->which != Z_Records_NSD || *r->u.nonSurrogateDiagnostic->condition != 109) return "";
  const Z_DefaultDiagFormat* d = r->u.nonSurrogateDiagnostic;
  const char* info = d->which == Z_DefaultDiagFormat_v2Addinfo ? d->u.v2Addinfo : d->u.v3Addinfo;
  return info != nullptr ? info : "";
}

// The log line that holds `text` names Server two's DB2 and not Server one.
void ExpectLineNamesServerTwoAlone(Gateway& gw, const std::string& text) {
  ASSERT_TRUE(gw.WaitLog(text, 10s)) << gw.Log();
  const std::string log = gw.Log();
  const size_t at = log.find(text);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("Server two [KUVSTAND] (DB2)"), std::string::npos) << line;
  EXPECT_EQ(line.find("Server one"), std::string::npos) << line;
}

// A search of "libraries" in DB1 and DB2 together.
Z_APDU* SearchBoth(Origin& o) {
  return o.Search("DB1", "@attr 1=4 libraries", "default", [&](Z_SearchRequest* sr) {
    sr->num_databaseNames = 2;
    sr->databaseNames = static_cast<char**>(odr_malloc(o.odr(), 2 * sizeof(char*)));
    sr->databaseNames[0] = odr_strdup(o.odr(), "DB1");
    sr->databaseNames[1] = odr_strdup(o.odr(), "DB2");
  });
}

// A search over the databases of two servers, one of which is lost under it: the 109 and
// the log name the lost server alone, not the one that answered.
TEST_F(GatewayServers, AServerLostUnderASearchIsNamedAlone) {
  TwoServers servers;
  ASSERT_EQ(servers.Start(control_, {"-f", "type=272 close=before"}), "");
  Gateway gw;
  StartOver(gw, {servers.one.port(), servers.two.port()});
  ASSERT_TRUE(gw.listening());
  Origin o(gw.port());
  const InitOutcome init = Init(o, "alice/secret", 60s);
  ASSERT_TRUE(init.accepted) << gw.Log();
  Z_APDU* a = SearchBoth(o);
  const std::string info = LostAddinfo(a);
  EXPECT_EQ(info, "Database unavailable: KUV server lost or not answering: Server two [KUVSTAND] (DB2)") << gw.Log();
  ExpectLineNamesServerTwoAlone(gw, "Search failed (error 0xfb23): KUV server lost or not answering: ");
}

// The additional information of the first diagnostic 109 of a response of any kind: of the
// response, of a record in place, of a sort or of a scan ("" when there is none).
std::string Addinfo109(const Z_APDU* a) {
  auto info = [](const Z_DefaultDiagFormat* d) -> std::string {
    if (d == nullptr || *d->condition != 109) return "";
    const char* t = d->which == Z_DefaultDiagFormat_v2Addinfo ? d->u.v2Addinfo : d->u.v3Addinfo;
    return t != nullptr ? t : "";
  };
  auto rec = [&](Z_DiagRec* r) { return r != nullptr && r->which == Z_DiagRec_defaultFormat ? info(r->u.defaultFormat) : ""; };
  auto records = [&](const Z_Records* r) -> std::string {
    if (r == nullptr) return "";
    if (r->which == Z_Records_NSD) return info(r->u.nonSurrogateDiagnostic);
    if (r->which == Z_Records_multipleNSD) return r->u.multipleNonSurDiagnostics->num_diagRecs > 0
                                                      ? rec(r->u.multipleNonSurDiagnostics->diagRecs[0])
                                                      : "";
    for (int i = 0; i < r->u.databaseOrSurDiagnostics->num_records; ++i) {
      const Z_NamePlusRecord* npr = r->u.databaseOrSurDiagnostics->records[i];
      if (npr->which == Z_NamePlusRecord_surrogateDiagnostic) return rec(npr->u.surrogateDiagnostic);
    }
    return "";
  };
  if (a == nullptr) return "";
  switch (a->which) {
    case Z_APDU_searchResponse: return records(a->u.searchResponse->records);
    case Z_APDU_presentResponse: return records(a->u.presentResponse->records);
    case Z_APDU_sortResponse:
      return a->u.sortResponse->num_diagnostics > 0 ? rec(a->u.sortResponse->diagnostics[0]) : "";
    case Z_APDU_scanResponse: {
      const Z_ScanResponse* s = a->u.scanResponse;
      if (s->entries != nullptr && s->entries->num_nonsurrogateDiagnostics > 0)
        return rec(s->entries->nonsurrogateDiagnostics[0]);
      return "";
    }
    default: return "";
  }
}

// After a search over the databases of two servers, the second is lost under a Present, a
// Sort or a Scan: the 109 and the log line of the step name it alone.
TEST_F(GatewayServers, AServerLostUnderEveryStepIsNamedAlone) {
  const struct {
    const char* step;
    const char* fault;  // of server two
  } cases[] = {{"present", "type=276 close=before"}, {"sort", "type=276 close=before"}, {"scan", "type=270 close=before"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    TwoServers servers;
    ASSERT_EQ(servers.Start(control_, {"-f", c.fault}), "");
    Gateway gw;
    StartOver(gw, {servers.one.port(), servers.two.port()});
    ASSERT_TRUE(gw.listening());
    Origin o(gw.port());
    ASSERT_TRUE(Init(o, "alice/secret", 60s).accepted) << gw.Log();
    const int hits = Hits(SearchBoth(o));
    ASSERT_GT(hits, 1) << gw.Log();
    const std::string step = c.step;
    Z_APDU* a = step == "present" ? o.Present(1, hits)
                : step == "sort"  ? o.Sort({"default"}, "sorted", "1=4 a")
                                  : o.Scan("DB2", "@attr 1=4 libraries", 5);
    const std::string info = Addinfo109(a);
    EXPECT_NE(info.find("Server two [KUVSTAND] (DB2)"), std::string::npos) << info << "\n" << gw.Log();
    EXPECT_EQ(info.find("Server one"), std::string::npos) << info;
    ExpectLineNamesServerTwoAlone(gw, "KUV server lost or not answering: ");
  }
}

// The second server stops half way through an answer of the Init (its first 15 bytes, then
// nothing) after the first has answered that it keeps no client file: the second is left
// out at KUV.TIMEOUT, and the Init goes on with the first's databases (the first's "file
// not found" ends no request of the other's).
TEST_F(GatewayServers, AnAnswerStoppedHalfWayLeavesOnlyItsServerOut) {
  // The message held: the answer to the server information or the login request, or the
  // error that answers the client file request of a server that keeps none (type 1).
  const struct {
    uint16_t type;
    std::string logged;  // "%A": the held server's address
  } cases[] = {{0x8000 | 256, "KUV server %A did not answer the server information request within 3 s"},
               {0x8000 | 257, "KUV server 'Server two' (%A) did not answer the login request within 3 s"},
               {1, "KUV server 'Server two' (%A) did not answer the client file request within 3 s; its client "
                   "file is not read"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TwoServers servers;
    ASSERT_EQ(servers.Start(control_), "");
    CstsProxy proxy(servers.two.port(), {{c.type, "", 15}});
    Gateway gw;
    StartOver(gw, {servers.one.port(), proxy.port()}, "3");
    ASSERT_TRUE(gw.listening());
    Origin o(gw.port());
    const InitOutcome init = Init(o, "alice/secret", 60s);
    ASSERT_TRUE(init.answered) << gw.Log();
    EXPECT_TRUE(init.accepted) << init.refusal << "\n" << gw.Log();
    EXPECT_EQ(init.databases, std::vector<std::string>{"DB1"});
    EXPECT_TRUE(gw.WaitLog(Filled(c.logged, Address(proxy.port())) + "\n", 5s)) << gw.Log();
    EXPECT_GT(Hits(o.Search("DB1", "@attr 1=4 libraries")), 0) << gw.Log();
    for (const char* never : {"Fatal error", "Unknown error", "Init refused"})
      EXPECT_EQ(gw.Log().find(never), std::string::npos) << never << "\n" << gw.Log();
  }
}

// An error message or an answer (of no records) for a request id the gateway never used
// (77777, and 0), sent just before the real answer to the database list or to a search:
// logged with its server and dropped, and the real answer taken.
TEST_F(GatewayServers, AnErrorForNoPendingRequestIsLoggedAndDropped) {
  TempDir dir;
  KuvserverRun server;
  ASSERT_EQ(server.Start(dir.path(), {{"DB1", control_, "[user alice]\npassword = secret\n"}},
                         "login_mode = 1\nserver_name = Server one\n"),
            "");
  for (const uint16_t type : {262, 272}) {
    for (const uint32_t id : {77777u, 0u}) {
      for (const bool answer : {false, true}) {
        SCOPED_TRACE(std::to_string(type) + ", request id " + std::to_string(id) + (answer ? ", answer" : ", error"));
        const uint16_t response = static_cast<uint16_t>(type | 0x8000);
        const std::string stray = answer ? CstsProxy::Message(response, id, std::string(2, '\0'))
                                         : CstsProxy::ErrorMessage(id, 20, "Stray");
        CstsProxy proxy(server.port(), {{response, stray, -1}});
        Gateway gw;
        StartOver(gw, {proxy.port()});
        ASSERT_TRUE(gw.listening());
        Origin o(gw.port());
        const InitOutcome init = Init(o, "alice/secret", 60s);
        ASSERT_TRUE(init.accepted) << init.refusal << "\n" << gw.Log();
        EXPECT_EQ(init.databases, std::vector<std::string>{"DB1"});
        EXPECT_GT(Hits(o.Search("DB1", "@attr 1=4 libraries")), 0) << gw.Log();
        const std::string what = answer ? "an answer of type " + std::to_string(type) : std::string("an error");
        const std::string line = "KUV server Server one sent " + what + " for request id " + std::to_string(id) +
                                 ", which is not pending (dropped)" + (answer ? "\n" : ": server error 20: Stray\n");
        EXPECT_TRUE(gw.WaitLog(line, 5s)) << gw.Log();
        for (const char* never : {"Search failed", "Init refused"})
          EXPECT_EQ(gw.Log().find(never), std::string::npos) << never << "\n" << gw.Log();
      }
    }
  }
}

// An answer of the second server that cannot be read, under a search over both servers'
// databases or a Scan or Sort after it: the server is marked as the one that sent it, and
// the 109 and the log line name it alone.
TEST_F(GatewayServers, AnUnreadableAnswerNamesItsServerAlone) {
  const struct {
    const char* step;
    const char* fault;  // of server two
  } cases[] = {{"search", "type=272 malformed=huge"}, {"search", "type=272 malformed=minus"},
               {"search", "type=272 malformed=type"}, {"scan", "type=270 malformed=huge"},
               {"scan", "type=270 malformed=tag"},    {"sort", "type=276 malformed=huge"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + ": " + c.fault);
    TwoServers servers;
    ASSERT_EQ(servers.Start(control_, {"-f", std::string(c.fault) + " times=1"}), "");
    Gateway gw;
    StartOver(gw, {servers.one.port(), servers.two.port()});
    ASSERT_TRUE(gw.listening());
    Origin o(gw.port());
    ASSERT_TRUE(Init(o, "alice/secret", 60s).accepted) << gw.Log();
    const std::string step = c.step;
    Z_APDU* a = SearchBoth(o);
    if (step != "search") {
      ASSERT_GT(Hits(a), 1) << gw.Log();
      a = step == "sort" ? o.Sort({"default"}, "sorted", "1=4 a") : o.Scan("DB2", "@attr 1=4 libraries", 5);
    }
    const std::string info = Addinfo109(a);
    EXPECT_NE(info.find("KUV server answer not readable: Server two [KUVSTAND] (DB2)"), std::string::npos)
        << info << "\n" << gw.Log();
    EXPECT_EQ(info.find("Server one"), std::string::npos) << info;
    ExpectLineNamesServerTwoAlone(gw, "): the answer of the KUV server could not be read (");
  }
}

// A database list that names one database twice: the database is offered once, and the
// log says so.
TEST_F(GatewayServers, ADatabaseListedTwiceIsOfferedOnce) {
  TempDir dir;
  KuvserverRun server;
  const std::string alice = "[user alice]\npassword = secret\n";
  ASSERT_EQ(server.Start(dir.path(), {{"DB1", control_, alice}, {"DB2", control_, ""}, {"DB1", control_, ""}},
                         "login_mode = 1\nserver_name = Doubling server\n"),
            "");
  Gateway gw;
  StartOver(gw, {server.port()});
  ASSERT_TRUE(gw.listening());
  Origin o(gw.port());
  const InitOutcome init = Init(o, "alice/secret", 60s);
  ASSERT_TRUE(init.accepted) << gw.Log();
  EXPECT_EQ(init.databases, (std::vector<std::string>{"DB1", "DB2"}));
  EXPECT_TRUE(gw.WaitLog("KUV server 'Doubling server' (" + Address(server.port()) +
                             ") lists database DB1 more than once: it is used once\n",
                         5s))
      << gw.Log();
  EXPECT_GT(Hits(o.Search("DB1", "@attr 1=4 libraries")), 0) << gw.Log();
}

// A database of one label from two servers, in the same case or another: offered once,
// the first server's (the one a Search chooses, alone), and the log says so once however
// many Inits list it.
TEST_F(GatewayServers, ADatabaseOfOneLabelFromTwoServersIsOfferedOnce) {
  for (const char* second : {"DB1", "db1"}) {
    SCOPED_TRACE(second);
    TempDir oneDir, twoDir;
    KuvserverRun one, two;
    const std::string alice = "[user alice]\npassword = secret\n";
    ASSERT_EQ(one.Start(oneDir.path(), {{"DB1", control_, alice}, {"DB2", control_, ""}},
                        "login_mode = 1\nserver_name = Server one\n"),
              "");
    ASSERT_EQ(two.Start(twoDir.path(), {{"DB3", control_, alice}, {second, control_, ""}},
                        "login_mode = 1\nserver_name = Server two\n"),
              "");
    Gateway gw;
    StartOver(gw, {one.port(), two.port()});
    ASSERT_TRUE(gw.listening());
    const std::string line = "Database " + std::string(second) + " of KUV server 'Server two' (" +
                             Address(two.port()) + ") is not offered: KUV server 'Server one' (" +
                             Address(one.port()) + ") offers DB1, which is searched\n";
    for (int i = 0; i < 2; ++i) {
      Origin o(gw.port());
      const InitOutcome init = Init(o, "alice/secret", 60s);
      ASSERT_TRUE(init.accepted) << gw.Log();
      EXPECT_EQ(init.databases, (std::vector<std::string>{"DB1", "DB2", "DB3"}));
      EXPECT_TRUE(gw.WaitLog(line, 5s)) << gw.Log();
      // One database of the same records as DB2: the second server's is not searched too.
      const int alone = Hits(o.Search("DB2", "@attr 1=4 libraries"));
      EXPECT_GT(alone, 0) << gw.Log();
      EXPECT_EQ(Hits(o.Search("db1", "@attr 1=4 libraries")), alone) << gw.Log();
    }
    EXPECT_EQ(gw.Count(line), 1u) << gw.Log();
  }
}

}  // namespace
}  // namespace kuvztest
