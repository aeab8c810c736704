// The server access over the servers of the client's configuration file: the numbered
// server addresses of kuvclnt.cfg, found without a server list and logged in to.
#include <gtest/gtest.h>

#include <memory>

#include "tests/kuvclient/net/harness.h"
#include "tests/support/workdir.h"

namespace nettest {
namespace {

// A kuvserver, and a working directory whose kuvclnt.cfg names it (and a second server of
// the same transport that never answers). The process starts the core from that file
// before the fixture does, so the fixture's own start is a second one and reads nothing.
class ConfiguredServers : public NetTest {
 protected:
  void SetUp() override {
    server = std::make_unique<KuvServer>(dir, "s1", "login_mode = 1\n[user alice]\npassword = secret\n");
    work_ = std::make_unique<kuvztest::WorkDir>();
    absent_ = "/2/127.0.0.1/" + std::to_string(kuvztest::FreeTcpPort());
    kuvztest::WriteFile(work_->path() + "/kuvclnt.cfg",
                        "server_addr1 = " + server->address() + "\n"
                        "server_addr2 = " + absent_ + "\n");
    IPC_Init("*kuvclnt.cfg", "cfgnet", nullptr, nullptr);
    NetTest::SetUp();
  }
  std::unique_ptr<KuvServer> server;
  std::string absent_;

 private:
  std::unique_ptr<kuvztest::WorkDir> work_;
};

// Finding the servers connects to each and logs in (to learn the server lists they hold):
// the configured kuvserver is asked once, the silent one is kept but marked failed.
TEST_F(ConfiguredServers, FindsThemAndLogsIn) {
  Open({});
  handler->credentials = {{0, "alice", "secret"}};
  ASSERT_EQ(sa->ServerCount(), 2);
  char name[SA_NAMESIZE];
  ASSERT_TRUE(sa->GetServerName(0, name));
  EXPECT_EQ(std::string(name), server->address());
  ASSERT_TRUE(sa->GetServerName(1, name));
  EXPECT_EQ(std::string(name), absent_);
  ASSERT_EQ(handler->logins.size(), 1u);
  EXPECT_EQ(handler->logins[0].second, EH_LOGIN_FIRST);
  EXPECT_EQ(server->Count("type=257"), 1);
  EXPECT_EQ(sa->Connect(1), 0);

  // The server found is logged in: no second login, and it answers database requests.
  const int conn = sa->Connect(0);
  ASSERT_GT(conn, 0);
  EXPECT_EQ(UserLogin(sa, conn, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(handler->logins.size(), 1u);
  ServerInfo info;
  EXPECT_EQ(sa->GetServerInfo(conn, &info) & (SA_LOGINREQ | SA_LOGGEDIN), SA_LOGINREQ | SA_LOGGEDIN);
  mmHandle list = mmHNULL;
  int32_t count = 0;
  EXPECT_EQ(ReadDatabaseList(sa, conn, &list, &count, "x", 1), 0);
  EXPECT_EQ(server->Count("type=262"), 1) << server->Log();
  EXPECT_TRUE(handler->errors.empty());
  sa->Release(conn);
}

}  // namespace
}  // namespace nettest
