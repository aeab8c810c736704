// The network server access against kuvserver: server lists served by the servers, the
// 32-entry cap, shared sockets, releasing with logouts, dead servers, a cancel at each step
// of reading the servers, database lists and the CSTS message log.
#include <gtest/gtest.h>

#include "lib/base/native.h"
#include "lib/util/password.h"
#include "kuvclient/net/netaccess_internal.h"
#include "tests/kuvclient/net/harness.h"

namespace nettest {
namespace {

const char* kAlice = "login_mode = 1\n[user alice]\npassword = secret\n";

// A server whose client file lists `listed`.
std::string Lister(const std::vector<std::string>& listed) {
  std::string text = "/* servers */\\n";
  for (size_t i = 0; i < listed.size(); ++i) text += "server_addr" + std::to_string(i + 1) + " = " + listed[i] + "\\n";
  return std::string(kAlice) + "[file cfile:kuvclnt.cfg]\ntext = \"" + text + "\"\n";
}

class Access : public NetTest {
 protected:
  std::vector<std::string> Table() {
    std::vector<std::string> names;
    char name[SA_NAMESIZE];
    for (int i = 0; i < sa->ServerCount(); ++i) {
      sa->GetServerName(i, name);
      names.push_back(name);
    }
    return names;
  }
};

TEST_F(Access, ServersListedByAServerReplaceIt) {
  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted);
    const std::string run = trusted ? "t" : "u";
    KuvServer b(dir, "b" + run, kAlice), c(dir, "c" + run, "login_mode = 0\n");
    KuvServer a(dir, "a" + run, Lister({b.address(), c.address()}));
    std::vector<std::pair<std::string, std::string>> items;
    if (trusted) items.push_back({"CORE.TrustListedServers", b.address()});
    Open({a.address()}, items);
    handler->credentials = {{0, "alice", "secret"}};
    handler->logins.clear();
    EXPECT_EQ(sa->FindServers(), 2);
    EXPECT_EQ(Table(), (std::vector<std::string>{b.address(), c.address()}));
    EXPECT_EQ(handler->logins.size(), 1u);  // for the listing server only
    EXPECT_EQ(a.Count("TAG='cfile:kuvclnt.cfg'"), 1);
    // The listed server gets the lister's credentials only when the configuration trusts it.
    EXPECT_EQ(b.Count("type=257"), trusted ? 1 : 0);
    EXPECT_EQ(c.Count("type=257"), 0);  // no login wanted there
    const int conn = sa->Connect(0);
    ServerInfo info;
    EXPECT_EQ((sa->GetServerInfo(conn, &info) & SA_LOGGEDIN) != 0, trusted);
    // Untrusted, the user is asked when the server is used.
    handler->credentials = {{0, "alice", "secret"}};
    EXPECT_EQ(UserLogin(sa, conn, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(handler->logins.size(), trusted ? 1u : 2u);
    sa->Release(conn);
    CloseAccess();
  }
}

TEST_F(Access, ListedServersStopAtThirtyTwo) {
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back("/2/127.0.0.1/" + std::to_string(kuvztest::FreeTcpPort()));
  many[3] = "not an address";  // kept, never called
  KuvServer a(dir, "a", Lister(many));
  Open({a.address()});
  handler->credentials = {{0, "alice", "secret"}};
  EXPECT_EQ(sa->FindServers(), 32);
  std::vector<std::string> expected(many.begin(), many.begin() + 32);
  EXPECT_EQ(Table(), expected);
  // Nobody listens there: each is given up, and not called again.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(sa->Connect(i), 0);
}

TEST_F(Access, EmptyOrMissingClientFiles) {
  KuvServer empty(dir, "e", std::string(kAlice) + "[file cfile:kuvclnt.cfg]\ntext = \"\"\n");
  KuvServer none(dir, "n", kAlice);
  Open({empty.address(), none.address()});
  handler->credentials = {{0, "alice", "secret"}, {0, "alice", "secret"}};
  // An empty file drops its server; a server without one is kept as it is.
  EXPECT_EQ(sa->FindServers(), 1);
  EXPECT_EQ(Table(), std::vector<std::string>{none.address()});
}

TEST_F(Access, TwoConnectsShareOneSocket) {
  KuvServer s(dir, "s", "");
  Open({s.address()});
  const int one = sa->Connect(0), two = sa->Connect(0);
  EXPECT_GT(one, 0);
  EXPECT_GT(two, 0);
  EXPECT_NE(one, two);
  ServerInfo info;
  EXPECT_TRUE(ReadServerInfo(sa, one, &info));
  EXPECT_TRUE(ReadServerInfo(sa, two, &info));
  sa->Release(one);
  EXPECT_TRUE(sa->IsConnected(two));
  EXPECT_TRUE(ReadServerInfo(sa, two, &info));
  // All on one connection (the server's first was the harness's probe of the port).
  EXPECT_EQ(s.Count("conn=2 "), 3);
  EXPECT_EQ(s.Count("conn=3 "), 0);
  // The lowest free slot is taken again.
  EXPECT_EQ(sa->Connect(0), one);
  sa->Release(one);
  EXPECT_EXIT(sa->Release(one), ::testing::ExitedWithCode(0x22), "");  // not in use: a fatal fault
  sa->Release(two);
}

TEST_F(Access, ReleaseAllLogsOutOncePerServer) {
  KuvServer a(dir, "a", kAlice), b(dir, "b", kAlice);
  Open({a.address(), b.address()});
  handler->credentials = {{0, "alice", "secret"}, {0, "alice", "secret"}};
  const int a1 = sa->Connect(0), a2 = sa->Connect(0), b1 = sa->Connect(1);
  EXPECT_EQ(UserLogin(sa, a1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(UserLogin(sa, b1, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(UserLogin(sa, a2, nullptr, nullptr, nullptr), 0);  // same server: already in
  sa->Release(-1);
  EXPECT_EQ(a.Count("type=280"), 1);
  EXPECT_EQ(b.Count("type=280"), 1);
  // Hung up: the next connect calls again.
  const int again = sa->Connect(0);
  ServerInfo info;
  EXPECT_TRUE(ReadServerInfo(sa, again, &info));
  EXPECT_EQ(a.Count("conn=3 "), 1);
  sa->Release(again);
}

TEST_F(Access, DeadServers) {
  KuvServer live(dir, "live", "[database MEDL]\nname = Medline\n");
  const std::string dead = "/2/127.0.0.1/" + std::to_string(kuvztest::FreeTcpPort());
  Open({dead, live.address()});
  handler->waitAnswers = {false, true};  // retry once, then give up
  EXPECT_EQ(sa->FindServers(), 2);
  EXPECT_EQ(handler->notResponding.size(), 2u);
  EXPECT_EQ(sa->Connect(0), 0);  // given up: not called again
  EXPECT_EQ(handler->notResponding.size(), 2u);
  int count = 0;
  EXPECT_EQ(sa->RefreshDBLists(0, &count), 0);
  EXPECT_EQ(count, 1);

  // A server that goes away under a connection: the request fails, the server is given up.
  const int conn = sa->Connect(1);
  ASSERT_GT(conn, 0);
  live.Kill();
  ServerInfo info;
  EXPECT_FALSE(ReadServerInfo(sa, conn, &info));
  EXPECT_FALSE(sa->IsConnected(conn));
  ClearError();
  sa->Release(conn);
  EXPECT_EQ(sa->Connect(1), 0);
}

// A server the user gave up while connecting stays skipped until the refresh after the
// first one, which tries it again: then it is called, connected and reported usable.
TEST_F(Access, AServerGivenUpComesBackAtALaterRefresh) {
  const int port = kuvztest::FreeTcpPort();
  Open({"/2/127.0.0.1/" + std::to_string(port)});
  handler->waitAnswers = {true};
  EXPECT_EQ(sa->Connect(0), 0);
  ASSERT_EQ(handler->notResponding.size(), 1u);
  KuvServer s(dir, "s", "[database MEDL]\nname = Medline\n", port);
  EXPECT_EQ(sa->Connect(0), 0);  // given up: not called
  int count = 0;
  EXPECT_EQ(sa->RefreshDBLists(0, &count), 0);  // the first refresh keeps the mark
  EXPECT_EQ(count, 0);
  EXPECT_NE(NetServerAccessServerStates(sa)[0].down, "");
  EXPECT_EQ(sa->RefreshDBLists(0, &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(NetServerAccessServerStates(sa)[0].down, "");
  const int conn = sa->Connect(0);
  EXPECT_GT(conn, 0);
  EXPECT_EQ(handler->notResponding.size(), 1u);
  if (conn > 0) sa->Release(conn);
}

// The request type the idle hook gives up once it is pending (error 1), as a connection
// handler does when its client leaves or a stop comes.
uint16_t gCancelType = 0;
bool gCancelled = false;
int CancelWhenPending() {
  for (int i = 0; i < CSTS_MAXPENDING; ++i) {
    const PendingRequest p = CstsPendingSlot(i);
    if (p.connection != 0 && p.type == gCancelType && LastErrorCode() != 1) {
      ClearError();
      SetError(1);
      gCancelled = true;
    }
  }
  return 0;
}

// A request given up by the caller at any step of reading the servers (their information,
// the login, the client file, the database list): the whole read stops at once with the
// cancel kept for the caller, the next server is not asked, and no server is left out or
// said to be down for it.
TEST_F(Access, ACancelAtAnyStepStopsAndLeavesNoServerOut) {
  KuvServer other(dir, "other", std::string(kAlice) + "[database BOOKS]\nname = Books\n");
  for (const uint16_t type : {256, 257, 259, 261, 260, 262}) {
    SCOPED_TRACE(type);
    const std::string name = "slow" + std::to_string(type);
    // Its client file lists itself, so that every request of reading that file is asked.
    const int port = kuvztest::FreeTcpPort();
    KuvServer slow(dir, name,
                   "fault = type=" + std::to_string(type) + " delay=3000\n" + kAlice +
                       "[file cfile:kuvclnt.cfg]\ntext = \"server_addr1 = /2/127.0.0.1/" + std::to_string(port) +
                       "\\n\"\n[database MEDL]\nname = Medline\n",
                   port);
    Open({slow.address(), other.address()});
    handler->credentials = {{0, "alice", "secret"}, {0, "alice", "secret"}};
    const int before = other.Count("type=262");
    gCancelType = type;
    gCancelled = false;
    NativeSetIdleHandler(CancelWhenPending);
    int count = -1;
    sa->FindServers();
    sa->RefreshDBLists(0, &count);  // a cancel still set: nothing is read
    NativeSetIdleHandler(nullptr);
    EXPECT_EQ(LastErrorCode(), 1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(other.Count("type=262"), before);  // not asked for its list
    EXPECT_TRUE(gCancelled);  // the step was reached
    for (const NetServerState& st : NetServerAccessServerStates(sa))
      EXPECT_EQ(st.down, "") << st.address << ": " << st.said;
    ClearError();
    CloseAccess();
  }
}

TEST_F(Access, DatabaseLists) {
  std::string dbs = "server_id = KUVA\nserver_name = Alpha\nprefix = QB$\nversion = 10\norg_id = O1\norg_name = Org\n"
                    "site_id = S1\nsite_name = Site\n"
                    "[database $GRP]\nname = Group heading\nsetid = $GROUP\nindent = 0\n"
                    "[database MEDL]\nname = Medline\ndates = 1990-1995\nindent = 2\ntype = 7\nipname = NLM\n";
  for (int i = 0; i < 40; ++i) dbs += "[database DB" + std::to_string(i) + "]\nname = \"Database number " + std::to_string(i) + "\"\n";
  KuvServer s(dir, "s", dbs);
  Open({s.address()}, {{"CORE.StructuredDBList", "1"}});
  int count = 0;
  EXPECT_EQ(sa->RefreshDBLists(0, &count), 0);
  // The server's own entry, the heading, MEDL and forty more, read over several messages.
  ASSERT_EQ(count, 43);
  EXPECT_EQ(s.Count("pairs=FIRST=1;MAXRECS=32767;STRUCTUREDLIST=1; wanted=DBID;DBNAME;IPNAME;PUBLISHER;DETAILS;"
                    "DATESCOVERED;QB$DBSETID;INDENT;QB$DATABASETYPE"),
            1);
  auto item = [&](int i, const char* tag) -> std::string {
    mmHandle h = static_cast<mmHandle*>(mmLock(sa->dbConfigs))[i];
    mmUnlock(sa->dbConfigs);
    Config* c = static_cast<Config*>(mmLock(h));
    ConfigActivate(c);
    const char* v = ConfigGetItem(c, tag);
    std::string out = v ? v : "<none>";
    ConfigDeActivate(c);
    mmUnlock(h);
    return out;
  };
  EXPECT_EQ(item(0, "L07"), "$SERVER");
  EXPECT_EQ(item(0, "L01"), "KUVA");
  EXPECT_EQ(item(0, "L18"), "Org (O1)\n\r\n\rSite (S1)");
  EXPECT_EQ(item(0, "L32"), "0");
  EXPECT_EQ(item(1, "L07"), "$GROUP");
  EXPECT_EQ(item(1, "L32"), "0");
  EXPECT_EQ(item(1, "L23"), "<none>");
  EXPECT_EQ(item(2, "L01"), "MEDL");
  EXPECT_EQ(item(2, "L03"), "Medline");
  EXPECT_EQ(item(2, "L04"), "NLM");
  EXPECT_EQ(item(2, "L17"), "1990");
  EXPECT_EQ(item(2, "L31"), "2");
  EXPECT_EQ(item(2, "L32"), "1");
  EXPECT_EQ(item(2, "L23"), "7");
  EXPECT_EQ(item(2, ":N01"), s.address());
  EXPECT_EQ(item(2, ":N10"), "KUVA");
  EXPECT_EQ(item(2, ":N11"), "Alpha");
  EXPECT_EQ(item(2, ":N12"), "QB$");
  EXPECT_EQ(item(2, ":N13"), "10");
  EXPECT_EQ(item(42, "L03"), "Database number 39");
  EXPECT_EQ(item(42, "D23"), "<none>");  // empty texts are not stored
  // A database's connection carries its names.
  const int conn = sa->ConnectDatabase(2);
  ASSERT_GT(conn, 0);
  char shortName[SA_SHORTNAMESIZE], longName[43];
  sa->GetDatabaseName(conn, shortName, longName);
  EXPECT_STREQ(shortName, "MEDL");
  EXPECT_STREQ(longName, "Medline");
  sa->Release(conn);
}

TEST_F(Access, OldServersAreAskedLess) {
  KuvServer s(dir, "s", "prefix = QB$\nversion = 8\n[database MEDL]\nname = Medline\ntype = 7\n");
  Open({s.address()});
  int count = 0;
  EXPECT_EQ(sa->RefreshDBLists(0, &count), 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(s.Count("wanted=DBID;DBNAME;IPNAME;PUBLISHER;DETAILS;DATESCOVERED;QB$DBSETID;INDENT\n"), 1);
  mmHandle h = static_cast<mmHandle*>(mmLock(sa->dbConfigs))[0];
  mmUnlock(sa->dbConfigs);
  Config* c = static_cast<Config*>(mmLock(h));
  ConfigActivate(c);
  EXPECT_STREQ(ConfigGetItem(c, "L23"), "0");
  ConfigDeActivate(c);
  mmUnlock(h);
}

TEST_F(Access, MessageLogMasksPasswords) {
  KuvServer s(dir, "s", "fault = type=256 warning=9 text='Busy day'\n" + std::string(kAlice));
  FILE* log = std::fopen((dir / "csts.log").c_str(), "w+");
  Open({s.address()}, {}, log);
  handler->credentials = {{0, "alice", "secret"}};
  const int conn = sa->Connect(0);
  EXPECT_EQ(UserLogin(sa, conn, nullptr, nullptr, nullptr), 0);
  sa->Release(conn);
  CloseAccess();
  std::fclose(log);
  const std::string text = kuvztest::ReadFile(dir / "csts.log");
  EXPECT_NE(text.find("## len="), std::string::npos);
  EXPECT_NE(text.find("PREFIX=QB$;\nMARKUPVERSION=1;\n>SERVERID;"), std::string::npos);
  EXPECT_NE(text.find("EC=9;\nUM='Busy day';"), std::string::npos);  // the warning came in
  EXPECT_NE(text.find("PASSWORD=*;"), std::string::npos);
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(pw_encrypt("secret")));
  EXPECT_EQ(text.find(hex), std::string::npos);
  EXPECT_EQ(handler->errors.size(), 1u);  // the warning, reported; the request went on
}

TEST(ClientFile, KeyLookup) {
  const std::string text =
      "/* server_addr1 = /2/commented/1\n"
      "   server_addr1   =   /2/first/210   /* the first */  \n"
      "server_addr10=/2/tenth/1\r"
      "server_addr1 = /2/second/2\n"
      "server_addr2 /2/no-equals/3\n"
      "server_addr3 =\n" +
      std::string(80, 'x') + "server_addr4 = /2/wrapped/4\n";
  std::string v;
  ASSERT_TRUE(LookupClientFileKey(text, "server_addr1", &v));
  EXPECT_EQ(v, "/2/first/210");
  ASSERT_TRUE(LookupClientFileKey(text, "server_addr10", &v));
  EXPECT_EQ(v, "/2/tenth/1");
  EXPECT_FALSE(LookupClientFileKey(text, "server_addr2", &v));
  ASSERT_TRUE(LookupClientFileKey(text, "server_addr3", &v));
  EXPECT_EQ(v, "");
  ASSERT_TRUE(LookupClientFileKey(text, "server_addr4", &v));  // the line broke after 80 characters
  EXPECT_EQ(v, "/2/wrapped/4");
  EXPECT_FALSE(LookupClientFileKey(text, "SERVER_ADDR1", &v));

  for (const char* good : {"/2/127.0.0.1/7001", "tcp/2/host.example/210", "/2/h/1", "/2/h/65535", "/2/h/00080"})
    EXPECT_TRUE(ValidServerAddress(good)) << good;
  for (const char* bad : {"", "/2/host", "/3/host/1", "/2//1", "/2/host/", "/2/host/12x", "toolongprefix/2/h/1",
                          "/2/h/1/2", "/2/h/0", "/2/h/000", "/2/h/65536", "/2/h/99999", "/2/h/18446744073709551617"})
    EXPECT_FALSE(ValidServerAddress(bad)) << bad;
}

}  // namespace
}  // namespace nettest
