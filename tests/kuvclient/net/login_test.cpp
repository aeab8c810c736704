// Server login against kuvserver in each password mode, refusals by error code, expired
// passwords, the password forms (mode 2 against perl's crypt), logout and server date.
#include <gtest/gtest.h>

#include "lib/util/password.h"
#include "tests/kuvclient/net/harness.h"

namespace nettest {
namespace {

const char* kUsers =
    "[user alice]\npassword = secret\n"
    "[user olga]\npassword = old\nexpired = 1\n";

class Login : public NetTest {
 protected:
  // A server in `mode` with the users above; the access connected to it.
  int Start(int mode, const std::string& extra = "") {
    server = std::make_unique<KuvServer>(dir, "s" + std::to_string(++n_),
                                         "login_mode = " + std::to_string(mode) + "\n" + extra + kUsers);
    Open({server->address()});
    return sa->Connect(0);
  }
  uint32_t Flags(int conn) {
    ServerInfo info;
    return sa->GetServerInfo(conn, &info);
  }
  std::vector<int> Kinds() {
    std::vector<int> k;
    for (const auto& l : handler->logins) k.push_back(l.second);
    return k;
  }
  std::unique_ptr<KuvServer> server;

 private:
  int n_ = 0;
};

TEST_F(Login, EachPasswordMode) {
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    handler->logins.clear();
    handler->busy.clear();
    const int conn = Start(mode);
    ASSERT_GT(conn, 0);
    handler->credentials = {{0, "alice", "secret"}};
    char user[SA_USERSIZE], password[SA_PASSWORDSIZE], address[SA_ADDRESSSIZE];
    EXPECT_EQ(UserLogin(sa, conn, user, password, address), 0);
    EXPECT_STREQ(user, "alice");
    EXPECT_EQ(Kinds(), std::vector<int>{EH_LOGIN_FIRST});
    // Busy notices: connecting, the server information, the login (salt and all), each ended.
    EXPECT_EQ(handler->busy, (std::vector<int>{BUSY_CONNECT, BUSY_END, BUSY_SERVER, BUSY_END, BUSY_SERVER, BUSY_END}));
    EXPECT_EQ(Flags(conn) & (SA_LOGINREQ | SA_LOGGEDIN | SA_LOGINFAILED), SA_LOGINREQ | SA_LOGGEDIN);
    // Logged in: no second login, and the server now answers database requests.
    EXPECT_EQ(UserLogin(sa, conn, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(handler->logins.size(), 1u);
    mmHandle list = mmHNULL;
    int32_t count = 0;
    EXPECT_EQ(ReadDatabaseList(sa, conn, &list, &count, "x", 1), 0);
    EXPECT_EQ(server->Count("type=262"), 1);
    EXPECT_TRUE(handler->errors.empty());  // not refused for want of a login
    // The request log holds no password; modes 2 and 3 asked for a salt first.
    EXPECT_EQ(server->Count("PASSWORD=*;"), 1);
    EXPECT_EQ(server->Count("wanted=SALT"), mode == 1 ? 0 : 1);
    UserLogout(sa, conn);
    EXPECT_EQ(Flags(conn) & SA_LOGGEDIN, 0u);
    EXPECT_EQ(server->Count("type=280"), 1);
    sa->Release(conn);
    CloseAccess();
  }
}

TEST_F(Login, ServersWithoutLoginAreNotAsked) {
  const int conn = Start(0);
  EXPECT_EQ(UserLogin(sa, conn, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(handler->logins.empty());
  EXPECT_EQ(server->Count("type=257"), 0);
  int32_t date = 0, time = 0;
  EXPECT_TRUE(ServerDate(sa, conn, 0, 0, &date, &time));
  EXPECT_GT(date, 19800101);
  EXPECT_TRUE(ServerDate(sa, conn, 1, 0, &date, &time));
  EXPECT_EQ(server->Count("pairs=DAYINC=1; wanted=DATE;TIME"), 1);
  sa->Release(conn);
}

TEST_F(Login, RefusalsByErrorCode) {
  struct Case {
    const char* what;
    std::string fault;
    std::deque<RecordingHandler::Credentials> given;
    std::vector<int> kinds;
    int result;
  } cases[] = {
      {"wrong password, then right", "", {{0, "alice", "wrong"}, {0, "alice", "secret"}}, {0, 1}, 0},
      {"unknown user, then the user stops", "", {{0, "bob", "x"}, {5, "", ""}}, {0, 1}, 5},
      {"busy server", "fault = type=257 error=18 times=1\n", {{0, "alice", "secret"}, {0, "alice", "secret"}}, {0, 3}, 0},
      {"other code: reported", "fault = type=257 error=42 times=1\n", {{0, "alice", "secret"}, {0, "alice", "secret"}},
       {0, 999}, 0},
      {"expired: changed", "", {{0, "olga", "old"}, {0, "olga", "new"}}, {0, 4}, 0},
      {"expired: the user refuses", "", {{0, "olga", "old"}, {2, "", ""}}, {0, 4}, 2},
      {"stopped at once", "", {{3, "", ""}}, {0}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    handler->logins.clear();
    handler->errors.clear();
    const int conn = Start(1, c.fault);
    handler->credentials = c.given;
    EXPECT_EQ(UserLogin(sa, conn, nullptr, nullptr, nullptr), c.result);
    EXPECT_EQ(Kinds(), c.kinds);
    const bool loggedIn = (Flags(conn) & SA_LOGGEDIN) != 0;
    EXPECT_EQ(loggedIn, c.result == 0);
    EXPECT_EQ((Flags(conn) & SA_LOGINFAILED) != 0, c.result != 0);
    if (c.kinds.back() == 999) {
      ASSERT_EQ(handler->errors.size(), 1u);
      EXPECT_EQ(handler->errors[0].code, 42);
    }
    if (std::string(c.what).rfind("expired", 0) == 0) {
      EXPECT_EQ(server->Count("type=10005"), c.result == 0 ? 1 : 0);
      EXPECT_EQ(server->Count("type=280"), c.result == 0 ? 0 : 1);  // a refusal logs out
    }
    // A failed login is not tried again.
    if (c.result != 0) {
      const size_t asked = handler->logins.size();
      EXPECT_EQ(UserLogin(sa, conn, nullptr, nullptr, nullptr), 1);
      EXPECT_EQ(handler->logins.size(), asked);
    }
    ClearError();
    sa->Release(conn);
    CloseAccess();
  }
}

TEST_F(Login, NoEventHandlerFailsOnlyThatServer) {
  KuvServer locked(dir, "locked", std::string("login_mode = 1\n") + kUsers), open(dir, "open", "login_mode = 0\n");
  Open({locked.address(), open.address()});
  RegisterEventHandler(mmHNULL);
  int count = 0;
  EXPECT_EQ(sa->RefreshDBLists(0, &count), 0);
  EXPECT_FALSE(CstsStopAll());
  EXPECT_EQ(open.Count("type=262"), 1);  // the other server was still asked
  EXPECT_EQ(locked.Count("type=262"), 0);
  const int conn = sa->Connect(0);
  EXPECT_NE(Flags(conn) & SA_LOGINFAILED, 0u);
  sa->Release(conn);
}

TEST_F(Login, PasswordForms) {
  char out[64];
  // Mode 2 is the traditional DES crypt, as perl computes it.
  const auto perl = kuvztest::RunProgram({"/usr/bin/perl", "-e", "print crypt('secret', 'ab')"}, "", 20s);
  ASSERT_EQ(perl.status, 0);
  ASSERT_TRUE(LoginPasswordForm(2, "secret", "ab", out, sizeof out));
  EXPECT_EQ(out, perl.out);
  char scrambled[64];
  pw_encode("secret", scrambled);
  ASSERT_TRUE(LoginPasswordForm(2, scrambled, "ab", out, sizeof out));
  EXPECT_EQ(out, perl.out);
  for (const char* bad : {"", "a", "abc", "a!", "a:"}) EXPECT_FALSE(LoginPasswordForm(2, "secret", bad, out, sizeof out)) << bad;

  // Mode 1: the checksum; a "~" password is the checksum already.
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08lx", static_cast<unsigned long>(pw_encrypt("secret")));
  ASSERT_TRUE(LoginPasswordForm(1, "secret", "", out, sizeof out));
  EXPECT_STREQ(out, hex);
  ASSERT_TRUE(LoginPasswordForm(1, scrambled, "", out, sizeof out));
  EXPECT_STREQ(out, hex);
  ASSERT_TRUE(LoginPasswordForm(1, (std::string("~") + hex).c_str(), "", out, sizeof out));
  EXPECT_STREQ(out, hex);

  // Mode 3: checksum of (checksum of the checksum, then the salt); the "~" form starts one step in.
  char h2[16], h3[16];
  std::snprintf(h2, sizeof h2, "%08lx", static_cast<unsigned long>(pw_encrypt(hex)));
  std::snprintf(h3, sizeof h3, "%08lx", static_cast<unsigned long>(pw_encrypt((std::string(h2) + "s4lt").c_str())));
  ASSERT_TRUE(LoginPasswordForm(3, "secret", "s4lt", out, sizeof out));
  EXPECT_STREQ(out, h3);
  ASSERT_TRUE(LoginPasswordForm(3, scrambled, "s4lt", out, sizeof out));
  EXPECT_STREQ(out, h3);
  ASSERT_TRUE(LoginPasswordForm(3, (std::string("~") + hex).c_str(), "s4lt", out, sizeof out));
  EXPECT_STREQ(out, h3);
}

}  // namespace
}  // namespace nettest
