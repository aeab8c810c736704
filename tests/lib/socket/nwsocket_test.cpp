// The socket transport over loopback: exchange and status, peer close, waits on one
// connection and on several, a full table, a refused connect, a hand-off to a child process,
// and a real Z39.50 peer (yaz-ztest).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/process.h"
#include "lib/socket/nwapi.h"
#include "lib/ipc/ipc.h"
#include "tests/support/process.h"
#include "tests/support/workdir.h"

using namespace std::chrono_literals;

namespace {

class Socket : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(kuvztest::SourceDir() + "/lib/base/qbcore.err", "qbcore.err");
    log_path_ = dir_.path() + "/nw.log";
    log_ = std::fopen(log_path_.c_str(), "a");
    IPC_Init("*kuvsrvr.cfg", "nwtest", log_, nullptr);
    NW_ServerInit();
    NW_ClientInit();
  }
  void TearDown() override {
    NW_ServerTerm();
    NW_ClientTerm();
    IPC_Term();
    std::fclose(log_);
  }
  std::string Log() const { return kuvztest::ReadFile(log_path_); }
  static std::string Loopback(int port) { return "/2/127.0.0.1/" + std::to_string(port); }

  kuvztest::WorkDir dir_;
  std::string log_path_;
  FILE* log_ = nullptr;
};

// A plain client socket connected to 127.0.0.1:port, and its own address text.
int RawConnect(int port, std::string* local = nullptr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  if (local != nullptr) {
    sockaddr_in me{};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    *local = "/2/127.0.0.1/" + std::to_string(ntohs(me.sin_port));
  }
  return fd;
}

// What arrives on a plain socket within the time-out ("" for end of stream).
std::string RawReceive(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return "(nothing)";
  char buf[256];
  const ssize_t n = recv(fd, buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

TEST(SplitAddress, PrefixTransportHostAndRest) {
  struct Case {
    const char* address;
    const char* prefix;
    int transport;
    const char* host;
    const char* rest;
  } cases[] = {
      {"/2/localhost/210", "", 2, "localhost", "210"},
      {"2/x/1", "2", 0, "1", ""},
      {"tcp/2/10.0.0.1/210/extra", "tcp", 2, "10.0.0.1", "210/extra"},
      {"//h/", "", 0, "h", ""},
  };
  for (const Case& c : cases) {
    char prefix[16], host[64], rest[64];
    int transport = -1;
    NW_SplitAddress(c.address, prefix, &transport, host, rest);
    EXPECT_STREQ(prefix, c.prefix) << c.address;
    EXPECT_EQ(transport, c.transport) << c.address;
    EXPECT_STREQ(host, c.host) << c.address;
    EXPECT_STREQ(rest, c.rest) << c.address;
  }
  NW_SplitAddress("/2/h/1", nullptr, nullptr, nullptr, nullptr);  // every output optional
  const std::vector<std::string> bad_addresses = {
      "nohost", "/2", "/2/" + std::string(64, 'h') + "/210", "prefix1234/2/h/1",
      "/2/h/" + std::string(64, '1')};
  for (const std::string& bad : bad_addresses) {
    EXPECT_EXIT(NW_SplitAddress(bad.c_str(), nullptr, nullptr, nullptr, nullptr),
                testing::ExitedWithCode(0x80), "")
        << bad;
  }
}

TEST_F(Socket, ExchangeStatusAndPeerClose) {
  const int port = kuvztest::FreeTcpPort();
  ASSERT_EQ(NW_RegisterPort(3, port), port);
  NWServerStatus status;
  ASSERT_EQ(NW_RStatus(0, &status), 1);
  EXPECT_EQ(status.transport, 2);
  const std::string address = status.address;
  EXPECT_EQ(address.substr(0, 3), "/2/");
  EXPECT_EQ(address.substr(address.size() - std::to_string(port).size() - 1), "/" + std::to_string(port));

  const int client = NW_Call(Loopback(port).c_str(), 5);
  ASSERT_NE(client, 0);
  const int server = NW_Listen(0, 50, 9);
  ASSERT_NE(server, 0);
  NWConnStatus cs, ss;
  ASSERT_TRUE(NW_CStatus(client, &cs));
  ASSERT_TRUE(NW_CStatus(server, &ss));
  EXPECT_EQ(cs.user, 5);
  EXPECT_EQ(ss.user, 9);
  EXPECT_EQ(std::string(cs.peer), Loopback(port));
  EXPECT_EQ(std::string(ss.local), Loopback(port));
  EXPECT_EQ(std::string(ss.peer), std::string(cs.local));

  char buf[64];
  int length = 0;
  EXPECT_EQ(NW_Read(server, 0, buf, sizeof buf, &length), 0);  // only looks
  ASSERT_TRUE(NW_Write(client, "hello", 5));
  ASSERT_EQ(NW_Read(server, 50, buf, sizeof buf, &length), server);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "hello");
  ASSERT_TRUE(NW_Write(server, "back", 4));
  ASSERT_EQ(NW_Read(0, 50, buf, sizeof buf, &length), client);  // any connection
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "back");

  // The peer closes: -1 once, then the entry stays, disconnected, until hung up.
  EXPECT_EQ(NW_Hangup(client), 0);
  ASSERT_EQ(NW_Read(server, 50, buf, sizeof buf, &length), server);
  EXPECT_EQ(length, -1);
  EXPECT_FALSE(NW_CStatus(server, &ss));
  EXPECT_FALSE(NW_Write(server, "x", 1));
  EXPECT_EQ(NW_Read(0, 10, buf, sizeof buf, &length), 0);  // nothing connected: at once
  EXPECT_EQ(NW_Hangup(server), 0);
  EXPECT_EQ(NW_Hangup(server), 0);  // not in the table any more
  EXPECT_EQ(NW_FindConnection(gConnections, server, nullptr), nullptr);
}

TEST_F(Socket, ReadsInPiecesGetWhatArrivedAtOnceAndNothingOfAnEarlierSocket) {
  const int port = kuvztest::FreeTcpPort();
  NW_RegisterPort(3, port);
  const int raw = RawConnect(port);
  const int server = NW_Listen(0, 50, 0);
  ASSERT_NE(server, 0);
  // Two messages in one send, read as a header and a rest each: every byte in order,
  // the later pieces from what the first read took, even by a read of any connection.
  const std::string sent = "HEADER:body-one|HEADER:body-two|";
  ASSERT_EQ(send(raw, sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
  std::string got;
  char buf[64];
  int length = 0;
  for (int piece : {7, 9, 7}) {
    ASSERT_EQ(NW_Read(server, 50, buf, piece, &length), server);
    got.append(buf, static_cast<size_t>(length));
  }
  ASSERT_EQ(NW_Read(0, 0, buf, 9, &length), server);  // no wait: it is here already
  got.append(buf, static_cast<size_t>(length));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(NW_Read(server, 0, buf, sizeof buf, &length), 0);
  // Bytes read ahead on a connection that is hung up are not given to a later connection
  // that gets the same socket number.
  ASSERT_EQ(send(raw, "0123456789", 10, 0), 10);
  ASSERT_EQ(NW_Read(server, 50, buf, 2, &length), server);
  NW_Hangup(server);
  close(raw);
  const int raw2 = RawConnect(port);
  const int again = NW_Listen(0, 50, 0);
  ASSERT_NE(again, 0);
  EXPECT_EQ(NW_Read(again, 0, buf, sizeof buf, &length), 0);
  ASSERT_EQ(send(raw2, "new", 3, 0), 3);
  ASSERT_EQ(NW_Read(again, 50, buf, sizeof buf, &length), again);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "new");
  NW_Hangup(again);
  close(raw2);
}

TEST_F(Socket, AWaitOnOneConnectionEndsAtItsTimeOutOrWithWhatArrives) {
  const int port = kuvztest::FreeTcpPort();
  NW_RegisterPort(3, port);
  const int raw = RawConnect(port);
  const int server = NW_Listen(0, 50, 0);
  ASSERT_NE(server, 0);
  char buf[64];
  int length = -2;
  // Silence: a wait of two tenths ends with nothing, and one without waiting at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(NW_Read(server, 2, buf, sizeof buf, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  EXPECT_EQ(NW_Read(server, 0, buf, sizeof buf, &length), 0);
  // Bytes that come during a longer wait end it with them; a short wait before does not
  // shorten the next one.
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    (void)!send(raw, "abcdef", 6, 0);
  });
  ASSERT_EQ(NW_Read(server, 100, buf, 2, &length), server);
  late.join();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "ab");
  // The rest was read ahead: counted, and handed over without waiting.
  EXPECT_EQ(NW_Pending(server), 4);
  EXPECT_EQ(NW_Pending(0), 4);
  ASSERT_EQ(NW_Read(server, 0, buf, sizeof buf, &length), server);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "cdef");
  EXPECT_EQ(NW_Pending(server), 0);
  // The peer's close ends a wait without limit.
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    close(raw);
  });
  NW_Read(server, -1, buf, sizeof buf, &length);
  closer.join();
  EXPECT_EQ(length, -1);
  NW_Hangup(server);
}

// A wait on several connections is one poll over them: it ends with the first that has
// something, bytes read ahead before what waits in a socket, or at its time-out; a connection
// not listed is not read, and a listed one whose peer has gone ends the wait too.
TEST_F(Socket, AWaitOnSeveralConnectionsIsOnePollOverThem) {
  const int port = kuvztest::FreeTcpPort();
  NW_RegisterPort(3, port);
  int raws[3], conns[3];
  for (int i = 0; i < 3; ++i) {
    raws[i] = RawConnect(port);
    conns[i] = NW_Listen(0, 50, 0);
    ASSERT_NE(conns[i], 0);
  }
  const int listed[] = {conns[0], conns[1]};
  char buf[64];
  int length = -2;
  ASSERT_EQ(send(raws[2], "c", 1, 0), 1);  // on the connection not listed
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(NW_ReadAny(listed, 2, 2, buf, sizeof buf, &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
  std::thread late([&] {
    std::this_thread::sleep_for(200ms);
    (void)!send(raws[1], "bbbb", 4, 0);
  });
  const auto t1 = std::chrono::steady_clock::now();
  ASSERT_EQ(NW_ReadAny(listed, 2, 300, buf, 2, &length), conns[1]);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 15s);  // not the whole wait of 30 seconds
  late.join();
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "bb");
  ASSERT_EQ(send(raws[0], "aa", 2, 0), 2);
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(NW_ReadAny(listed, 2, 50, buf, sizeof buf, &length), conns[1]);  // read ahead
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "bb");
  ASSERT_EQ(NW_ReadAny(listed, 2, 50, buf, sizeof buf, &length), conns[0]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "aa");
  close(raws[0]);
  ASSERT_EQ(NW_ReadAny(listed, 2, 50, buf, sizeof buf, &length), conns[0]);
  EXPECT_EQ(length, -1);
  ASSERT_EQ(NW_Read(conns[2], 0, buf, sizeof buf, &length), conns[2]);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(length)), "c");
  for (int i = 0; i < 3; ++i) NW_Hangup(conns[i]);
  close(raws[1]);
  close(raws[2]);
}

// A connection that gets the socket number of one hung up is read with its own time-out, not
// as if the earlier socket's were set on it (a receive without limit would never end).
TEST_F(Socket, ASocketNumberUsedAgainWaitsNoLongerThanItsTimeOut) {
  const int port = kuvztest::FreeTcpPort();
  NW_RegisterPort(3, port);
  int raw = RawConnect(port);
  const int first = NW_Listen(0, 50, 0);
  ASSERT_NE(first, 0);
  char buf[64];
  int length = -2;
  EXPECT_EQ(NW_Read(first, 2, buf, sizeof buf, &length), 0);
  NW_Hangup(first);
  close(raw);
  raw = RawConnect(port);
  const int again = NW_Listen(0, 50, 0);
  ASSERT_EQ(again, first);  // the same socket number
  std::atomic<bool> done{false};
  std::thread watchdog([&] {  // ends a receive left waiting without limit
    for (int i = 0; i < 60 && !done; ++i) std::this_thread::sleep_for(50ms);
    if (!done) shutdown(again - 1, SHUT_RD);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(NW_Read(again, 2, buf, sizeof buf, &length), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  done = true;
  watchdog.join();
  NW_Hangup(again);
  close(raw);
}

TEST_F(Socket, HangupWakesAReaderInAnotherThread) {
  const int port = kuvztest::FreeTcpPort();
  NW_RegisterPort(3, port);
  const int raw = RawConnect(port);
  const int server = NW_Listen(0, 50, 0);
  ASSERT_NE(server, 0);
  int result = -2, length = -2;
  std::thread reader([&] {
    char buf[16];
    result = NW_Read(server, -1, buf, sizeof buf, &length);
  });
  std::this_thread::sleep_for(100ms);
  NW_Hangup(server);
  reader.join();  // a reader left waiting would hang the test here
  EXPECT_EQ(result, server);
  EXPECT_EQ(RawReceive(raw, 5s), "");  // the peer sees the end too
  close(raw);
}

TEST_F(Socket, SeventeenthConnectionIsClosedAndLogged) {
  const int port = kuvztest::FreeTcpPort();
  NW_RegisterPort(3, port);
  std::vector<int> raws;
  for (int i = 0; i < NWMAXCONNECTIONS; ++i) {
    raws.push_back(RawConnect(port));
    ASSERT_NE(NW_Listen(0, 50, i), 0) << i;
  }
  std::string local;
  const int extra = RawConnect(port, &local);
  EXPECT_EQ(NW_Listen(0, 50, 99), 0);
  EXPECT_NE(Log().find("Too many connections - closing " + local + "\n"), std::string::npos) << Log();
  EXPECT_EQ(RawReceive(extra, 5s), "");
  // The sixteen are unaffected.
  ASSERT_EQ(send(raws[15], "z", 1, 0), 1);
  char c;
  int length;
  EXPECT_NE(NW_Read(0, 50, &c, 1, &length), 0);
  EXPECT_EQ(length, 1);
  close(extra);
  for (int fd : raws) close(fd);
}

TEST_F(Socket, ConnectToAClosedPortFails) {
  const int port = kuvztest::FreeTcpPort();  // nobody listens there
  // Each failure says why, in words the log can carry.
  EXPECT_EQ(NW_Call(Loopback(port).c_str(), 0), 0);
  EXPECT_STREQ(NW_CallError(), "connection refused");
  EXPECT_EQ(NW_Call("/2/127.0.0.1/notaport", 0), 0);
  EXPECT_STREQ(NW_CallError(), "not a valid port");
  EXPECT_EQ(NW_Call("/2/127.0.0.1/70000", 0), 0);
  EXPECT_STREQ(NW_CallError(), "not a valid port");
  EXPECT_EQ(NW_Call("/2/127.0.0.300/210", 0), 0);
  EXPECT_STREQ(NW_CallError(), "not a valid IPv4 address");
  for (const NWConnection& c : gConnections) EXPECT_EQ(c.id, 0);
  EXPECT_EXIT(NW_Call("/3/127.0.0.1/210", 0), testing::ExitedWithCode(0xF4), "Unsupported transport: 3");
}

// Runs `body` in a child process in a network namespace of its own, its loopback up and its
// ephemeral ports narrowed to `ports`: the child's exit status (what `body` answers), 124
// when it did not end within 20 seconds, or -1 when no namespace can be made here.
int InPortStarvedNamespace(const char* ports, const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(77);
    std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << ports << "\n";
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    std::strcpy(lo.ifr_name, "lo");
    lo.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    if (s < 0 || ioctl(s, SIOCSIFFLAGS, &lo) != 0) _exit(77);
    close(s);
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    std::string low, high;
    range >> low >> high;
    if (low + " " + high != ports) _exit(77);
    _exit(body());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  if (WIFSIGNALED(status)) return WTERMSIG(status) == SIGALRM ? 124 : 128 + WTERMSIG(status);
  return WEXITSTATUS(status) == 77 ? -1 : WEXITSTATUS(status);
}

// A listening socket on 127.0.0.1:port.
int ListenOn(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return -1;
  return fd;
}

// Every local port is held by a connection to another server: a call still connects, as a
// plain connect does (it shares a local port towards another address, where taking a port
// before the connect finds none). Once no port is left towards its server either, the call
// fails with the reason, and the process goes on.
TEST_F(Socket, ACallConnectsWhileEveryLocalPortIsInUseTowardsAnotherServer) {
  const int status = InPortStarvedNamespace("40000 40003", [] {
    const int other = ListenOn(5001), server = ListenOn(5002);
    if (other < 0 || server < 0) return 2;
    std::vector<int> held;
    for (int i = 0; i < 16; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(5001);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        break;
      }
      held.push_back(fd);
    }
    if (held.size() != 4) return 3;  // every local port, and no more
    std::vector<int> calls;
    for (int i = 0; i < 8; ++i) {
      const int conn = NW_Call("/2/127.0.0.1/5002", 0);
      if (conn == 0) break;
      calls.push_back(conn);
    }
    if (calls.empty()) return 4;
    if (calls.size() != 4) return 5;
    if (std::strcmp(NW_CallError(), "cannot assign requested address") != 0) {
      std::fprintf(stderr, "reason: %s\n", NW_CallError());
      return 6;
    }
    for (int conn : calls) NW_Hangup(conn);
    return 0;
  });
  if (status < 0) GTEST_SKIP() << "no network namespace can be made here (unshare)";
  // 124: it waited for a port and did not end; 4: no call connected.
  EXPECT_EQ(status, 0);
}

// A port that cannot be taken is named with its address; a port below 1024 refused to a
// user without the right says what it needs.
TEST_F(Socket, AListenThatIsRefusedNamesTheAddressThePortAndWhatALowPortNeeds) {
  const auto asNobody = [] {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
  };
  EXPECT_EXIT((asNobody(), nwsopenbindat(NWTRANSPORT_TCP, 210, "127.0.0.1")), testing::ExitedWithCode(0xF4),
              "Cannot listen on 127.0.0.1 port 210: Permission denied \\(a port below 1024 needs root or the "
              "capability CAP_NET_BIND_SERVICE");
  EXPECT_EXIT((asNobody(), nwsopenbindat(NWTRANSPORT_TCP, 210, nullptr)), testing::ExitedWithCode(0xF4),
              "Cannot listen on every address port 210: Permission denied");
  // Not an address of this machine: no word of rights.
  EXPECT_EXIT(nwsopenbindat(NWTRANSPORT_TCP, kuvztest::FreeTcpPort(), "192.0.2.1"), testing::ExitedWithCode(0xF4),
              "Cannot listen on 192.0.2.1 port [0-9]+: Cannot assign requested address\n");
}

// A plain listening socket on a free port of 127.0.0.1, and whether a connection waits on it.
int RawListen(int* port) {
  *port = kuvztest::FreeTcpPort();
  const int fd = ListenOn(*port);
  EXPECT_GE(fd, 0) << std::strerror(errno);
  return fd;
}
bool Waiting(int listener, int ms) {
  pollfd p{listener, POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

// A connection opened ahead is what the next call to its address gets, while the server
// has neither closed it nor sent anything on it; otherwise the call connects afresh.
TEST_F(Socket, ACallTakesTheConnectionOpenedAheadWhileItIsOpenAndSilent) {
  int port = 0;
  const int listener = RawListen(&port);
  const std::string address = Loopback(port);
  auto writeAndSee = [&](int conn, int on) {
    EXPECT_TRUE(NW_Write(conn, "a", 1));
    EXPECT_EQ(RawReceive(on, 2s), "a");
  };

  ASSERT_TRUE(NW_Prepare(address.c_str()));
  EXPECT_TRUE(NW_Prepare(address.c_str()));  // one is open already
  const int ahead = accept(listener, nullptr, nullptr);
  ASSERT_GE(ahead, 0);
  const int conn = NW_Call(address.c_str(), 0);
  ASSERT_NE(conn, 0);
  EXPECT_FALSE(Waiting(listener, 100)) << "the call connected again";
  writeAndSee(conn, ahead);
  NW_Hangup(conn);
  close(ahead);

  struct Case {
    const char* what;
    std::function<void(int)> server;
  } cases[] = {
      {"closed", [](int fd) { close(fd); }},
      {"sent", [](int fd) { (void)send(fd, "x", 1, MSG_NOSIGNAL); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(NW_Prepare(address.c_str())) << c.what;
    const int first = accept(listener, nullptr, nullptr);
    c.server(first);
    std::this_thread::sleep_for(50ms);
    const int fresh = NW_Call(address.c_str(), 0);
    ASSERT_NE(fresh, 0) << c.what;
    ASSERT_TRUE(Waiting(listener, 2000)) << c.what << ": the call took the connection opened ahead";
    const int second = accept(listener, nullptr, nullptr);
    writeAndSee(fresh, second);
    NW_Hangup(fresh);
    close(second);
    if (std::string(c.what) != "closed") close(first);
  }

  // A call to another address leaves it; dropping it closes it.
  ASSERT_TRUE(NW_Prepare(address.c_str()));
  const int unused = accept(listener, nullptr, nullptr);
  EXPECT_FALSE(NW_Prepare(Loopback(kuvztest::FreeTcpPort()).c_str())) << "one at a time";
  EXPECT_EQ(NW_Call(Loopback(kuvztest::FreeTcpPort()).c_str(), 0), 0);
  EXPECT_EQ(RawReceive(unused, 100ms), "(nothing)");
  NW_DropPrepared();
  EXPECT_EQ(RawReceive(unused, 2s), "");
  close(unused);
  // None for a host name, whose look-up waits for the call, nor for text of another shape
  // (refused, not ended on); none where nobody listens.
  const std::string p = std::to_string(port);
  for (const std::string& other : {"/2/localhost/" + p, std::string("nohost"), std::string("/2/127.0.0.1"),
                                   "/3/127.0.0.1/" + p, std::string("/2/127.0.0.1/x"), "/2//" + p,
                                   "/2/" + std::string(70, '1') + "/" + p, "/2/127.0.0.1/" + std::string(70, '1')}) {
    EXPECT_FALSE(NW_Prepare(other.c_str())) << other;
  }
  EXPECT_FALSE(Waiting(listener, 100));
  close(listener);
  EXPECT_FALSE(NW_Prepare(Loopback(kuvztest::FreeTcpPort()).c_str()));
}

TEST_F(Socket, HandOffToAChildKeepsTheConnection) {
  const int port = kuvztest::FreeTcpPort();
  NW_RegisterPort(3, port);
  const int raw = RawConnect(port);
  const int server = NW_Listen(0, 50, 0);
  ASSERT_NE(server, 0);
  pid_t pid;
  int pidfd;
  ASSERT_EQ(PlatformSpawn({kuvztest::ProgramPath("nw_handoff_child"), std::to_string(server)}, server - 1,
                          true, &pid, &pidfd),
            0);
  NW_Parent(server);  // this process forgets it and closes its copy
  EXPECT_EQ(NW_FindConnection(gConnections, server, nullptr), nullptr);
  ASSERT_EQ(send(raw, "ping", 4, 0), 4);
  EXPECT_EQ(RawReceive(raw, 10s), "PING");
  close(raw);
  int status = -1;
  ASSERT_EQ(PlatformProcessWait(pidfd, 10000, &status), 1);
  EXPECT_EQ(status, 0);
  PlatformProcessClose(pidfd);
}

// A client that resets its connection before the child adopts it: the child takes the
// connection as one whose peer has gone, and goes on.
TEST_F(Socket, AChildAdoptsAConnectionWhosePeerHasReset) {
  const int port = kuvztest::FreeTcpPort();
  NW_RegisterPort(3, port);
  const int raw = RawConnect(port);
  const int server = NW_Listen(0, 50, 0);
  ASSERT_NE(server, 0);
  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(raw, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  close(raw);
  pollfd p{server - 1, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  // What a child inherits: the same socket under another descriptor.
  const int inherited = dup(server - 1);
  NW_Parent(server);
  EXPECT_FALSE(NW_Child(inherited + 1));
  NWConnStatus status;
  EXPECT_FALSE(NW_CStatus(inherited + 1, &status));
  EXPECT_STREQ(status.peer, "/0/unknown/");
  char c;
  int length = 0;
  EXPECT_EQ(NW_Read(inherited + 1, 0, &c, 1, &length), inherited + 1);
  EXPECT_EQ(length, -1);  // the peer has gone
  EXPECT_EQ(NW_Hangup(inherited + 1), 0);
  EXPECT_EQ(NW_FindConnection(gConnections, inherited + 1, nullptr), nullptr);
}

TEST_F(Socket, InitExchangeWithYazZtest) {
  const std::string ztest = "/usr/bin/yaz-ztest";
  if (!std::filesystem::exists(ztest)) GTEST_SKIP() << "yaz-ztest is not installed";
  const int port = kuvztest::FreeTcpPort();
  kuvztest::Child peer({ztest, "tcp:127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(kuvztest::WaitForPort(port, 10s)) << peer.Stderr();
  const std::string init = kuvztest::ReadFile(kuvztest::FixturePath("socket/init-request.ber"));
  ASSERT_EQ(static_cast<unsigned char>(init[0]), 0xB4);  // initRequest [20]

  const int conn = NW_Call(Loopback(port).c_str(), 0);
  ASSERT_NE(conn, 0);
  ASSERT_TRUE(NW_Write(conn, init.data(), static_cast<int>(init.size())));
  // Read until the whole answer (definite short or long form length) is in.
  std::string answer;
  for (int i = 0; i < 20; ++i) {
    char buf[4096];
    int length = 0;
    ASSERT_EQ(NW_Read(conn, 50, buf, sizeof buf, &length), conn);
    ASSERT_GT(length, 0);
    answer.append(buf, static_cast<size_t>(length));
    if (answer.size() < 2) continue;
    size_t header = 2, body = static_cast<unsigned char>(answer[1]);
    if (body & 0x80) {
      const size_t n = body & 0x7F;
      if (answer.size() < 2 + n) continue;
      body = 0;
      for (size_t k = 0; k < n; ++k) body = body << 8 | static_cast<unsigned char>(answer[2 + k]);
      header += n;
    }
    if (answer.size() >= header + body) {
      EXPECT_EQ(answer.size(), header + body);
      break;
    }
  }
  ASSERT_GE(answer.size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>(answer[0]), 0xB5);  // initResponse [21]
  // result [12] BOOLEAN: accepted.
  const size_t at = answer.find(std::string("\x8C\x01", 2));
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(answer[at + 2], '\0');
  NW_Hangup(conn);
}
