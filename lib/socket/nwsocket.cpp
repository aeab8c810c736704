// The socket transport over BSD sockets: poll, never select; SO_REUSEADDR on listeners;
// accept4 with SOCK_CLOEXEC; sends with MSG_NOSIGNAL; interrupted calls retried;
// shutdown before close; a non-blocking connect finished by reading SO_ERROR.
#include "lib/socket/nwapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/platform/clock.h"
#include "lib/platform/event.h"
#include "lib/ipc/ipc.h"

NWConnection gConnections[NWMAXCONNECTIONS];

namespace {

constexpr int kMaxSockets = 64;
constexpr int kBusyTries = 6;
constexpr uint32_t kConnectMs = 15000;
constexpr uint32_t kPrepareMs = 250;  // a connection opened ahead is not worth a long wait
const char kSource[] = "srvrso";

// Bytes read from a connection beyond what its reader asked for: a reader that takes a
// message in pieces (a header, then the rest) gets them without a further poll or read.
constexpr int kReadAhead = 8192;
struct ReadAhead {
  int32_t id = 0;  // the connection the bytes came from; 0: none
  int start = 0, end = 0;
  unsigned char bytes[kReadAhead];
};

// The receive time-out last set on a connection's socket (SO_RCVTIMEO), so that a read
// that waits sets it only when it changes.
struct RecvWait {
  int32_t id = 0;  // the connection it was set for; 0: none
  int ms = 0;      // 0: no limit
};

struct State {
  std::recursive_mutex lock;  // the table, the sets and the read-ahead buffers
  ReadAhead ahead[NWMAXCONNECTIONS];  // by index of the connection table
  RecvWait waits[NWMAXCONNECTIONS];   // by index of the connection table
  int read_set[kMaxSockets];
  int reads = 0;
  int listen_set[kMaxSockets];
  int listens = 0;
  int client_state = 1;
  int server_state = 1;
  bool client_started = false;
  char transport_name[81] = "";
  NWServerStatus status{};
};
State& st() {
  static State s;
  return s;
}

void CopyAddress(char out[NWADDRSIZE], const char* text) {
  std::snprintf(out, NWADDRSIZE, "%s", text);
}

bool InSet(const int* set, int count, int fd) {
  for (int i = 0; i < count; ++i) {
    if (set[i] == fd) return true;
  }
  return false;
}

void AddTo(int* set, int* count, int fd) {
  if (!InSet(set, *count, fd) && *count < kMaxSockets) set[(*count)++] = fd;
}

void RemoveFrom(int* set, int* count, int fd) {
  for (int i = 0; i < *count; ++i) {
    if (set[i] == fd) {
      set[i] = set[--*count];
      return;
    }
  }
}

// Milliseconds of a time-out in tenths (-1: no limit).
int TenthsToMs(int tenths) { return tenths < 0 ? -1 : tenths * 100; }

int CloseRetry(int fd) {
  const int rc = close(fd);
  return rc != 0 && errno == EINTR ? 0 : rc;  // Linux closes the descriptor even then
}

// The address text of the socket's own end (or of its peer), or false.
bool AddressText(int fd, bool peer, char out[NWADDRSIZE]) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (rc != 0) return false;
  SockAddrFormat(&a, out);
  return true;
}

// This host's first IPv4 address in dotted form, else its name, else "unknown".
void HostText(char* out, size_t size) {
  char name[256];
  if (gethostname(name, sizeof name) != 0) {
    std::snprintf(out, size, "unknown");
    return;
  }
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res != nullptr) {
    char dotted[INET_ADDRSTRLEN];
    const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) != nullptr) {
      std::snprintf(out, size, "%s", dotted);
      freeaddrinfo(res);
      return;
    }
  }
  if (res != nullptr) freeaddrinfo(res);
  // A cut name would be the address of another host: a name that does not fit is not used.
  const int n = std::snprintf(out, size, "%s", name);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    IPC_LogMsg(0, "Host name %s is too long for the server address; \"unknown\" used\n", name);
    std::snprintf(out, size, "unknown");
  }
}

NWConnection* FreeEntry() { return NW_FindConnection(gConnections, 0, nullptr); }

// Forgets what was read ahead on a connection that goes, and the receive time-out set on its
// socket: its id may come back with a new socket of the same number, which has neither.
// Under the lock.
void ForgetReads(int conn) {
  for (ReadAhead& a : st().ahead) {
    if (a.id == conn) a = ReadAhead{};
  }
  for (RecvWait& w : st().waits) {
    if (w.id == conn) w = RecvWait{};
  }
}

// Copies up to `size` bytes read ahead on `conn` (0: on any connection) into `buffer`:
// the connection they came from, or 0 when none wait. Under the lock.
int TakeAhead(int conn, void* buffer, int size, int* length) {
  for (ReadAhead& a : st().ahead) {
    if (a.id == 0 || a.start >= a.end || (conn != 0 && a.id != conn)) continue;
    const int n = std::min(size, a.end - a.start);
    if (n <= 0) return 0;
    std::memcpy(buffer, a.bytes + a.start, static_cast<size_t>(n));
    a.start += n;
    *length = n;
    const int from = a.id;
    if (a.start >= a.end) a = ReadAhead{};
    return from;
  }
  return 0;
}

// Keeps bytes read beyond the reader's wish for the next read of `conn`. Under the lock.
void KeepAhead(int conn, const unsigned char* bytes, int n) {
  int index = -1;
  if (n <= 0 || NW_FindConnection(gConnections, conn, &index) == nullptr) return;
  ReadAhead& a = st().ahead[index];
  a.id = conn;
  a.start = 0;
  a.end = n;
  std::memcpy(a.bytes, bytes, static_cast<size_t>(n));
}

// Marks a connection whose peer has gone.
void MarkDisconnected(int fd) {
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (NWConnection* c = NW_FindConnection(gConnections, fd + 1, nullptr)) {
    c->disconnected = 1;
    RemoveFrom(s.read_set, &s.reads, fd);
  }
}

bool ConnectedEntryExists() {
  for (const NWConnection& c : gConnections) {
    if (c.id != 0 && !c.disconnected) return true;
  }
  return false;
}

}  // namespace

// ---- addresses ----------------------------------------------------------------

void NW_SplitAddress(const char* address, char* prefix, int* transport, char* host, char* rest) {
  const char* s1 = std::strchr(address, '/');
  const char* s2 = s1 != nullptr ? std::strchr(s1 + 1, '/') : nullptr;
  if (s2 == nullptr) BadEnd(0xFB80, address);
  const char* s3 = std::strchr(s2 + 1, '/');
  const size_t prefix_len = static_cast<size_t>(s1 - address);
  const size_t host_len = static_cast<size_t>((s3 != nullptr ? s3 : s2 + 1 + std::strlen(s2 + 1)) - (s2 + 1));
  const char* rest_text = s3 != nullptr ? s3 + 1 : "";
  if (prefix_len > 9 || host_len > 63 || std::strlen(rest_text) > 63) BadEnd(0xFB80, address);
  if (prefix != nullptr) {
    std::memcpy(prefix, address, prefix_len);
    prefix[prefix_len] = '\0';
  }
  if (transport != nullptr) {
    char digits[32];
    const size_t n = std::min(static_cast<size_t>(s2 - s1 - 1), sizeof digits - 1);
    std::memcpy(digits, s1 + 1, n);
    digits[n] = '\0';
    const long v = std::strtol(digits, nullptr, 10);
    *transport = v < 0 || v > 0x7FFFFFFF ? 0 : static_cast<int>(v);
  }
  if (host != nullptr) {
    std::memcpy(host, s2 + 1, host_len);
    host[host_len] = '\0';
  }
  if (rest != nullptr) std::snprintf(rest, 64, "%s", rest_text);
}

void SockAddrFormat(const void* sockaddr_in_or_other, char out[NWADDRSIZE]) {
  const auto* a = static_cast<const sockaddr*>(sockaddr_in_or_other);
  if (a->sa_family != AF_INET) {
    CopyAddress(out, "/0/unknown/");
    return;
  }
  sockaddr_in in;
  std::memcpy(&in, a, sizeof in);
  char dotted[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &in.sin_addr, dotted, sizeof dotted);
  std::snprintf(out, NWADDRSIZE, "/%u/%s/%u", 2u, dotted, static_cast<unsigned>(ntohs(in.sin_port)));
}

// ---- state ----------------------------------------------------------------

void SetTransportName(const char* name) { std::snprintf(st().transport_name, sizeof st().transport_name, "%s", name); }
const char* NW_GetTransportName(void) { return st().transport_name; }
const char* NWErrorString(int error) { return std::strerror(error); }
void SetClientState(int state) { st().client_state = state; }
int GetClientState(void) { return st().client_state; }
void SetServerState(int state) { st().server_state = state; }
int GetServerState(void) { return st().server_state; }

void ZeroGlobals(void) {
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  std::memset(gConnections, 0, sizeof gConnections);
  for (ReadAhead& a : s.ahead) a = ReadAhead{};
  s.reads = 0;
  s.listens = 0;
}

void StandardServerInitialise(void) {
  if (GetServerState() != 1) return;
  ZeroGlobals();
  SetClientState(0);
  SetServerState(0);
}

void StandardClientInitialise(void) {
  if (GetClientState() != 1) return;
  ZeroGlobals();
  SetClientState(0);
  SetServerState(0);
}

void StandardServerTerminate(NWConnection* table) {
  for (int i = 0; i < NWMAXCONNECTIONS; ++i) {
    if (table[i].id != 0) NW_Hangup(table[i].id);
  }
  // The listening sockets go too, so that the port is free again.
  State& s = st();
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (int i = 0; i < s.listens; ++i) CloseRetry(s.listen_set[i]);
    s.listens = 0;
  }
  SetClientState(1);
  SetServerState(1);
}

void StandardClientTerminate(NWConnection* table) {
  for (int i = 0; i < NWMAXCONNECTIONS; ++i) {
    if (table[i].id != 0) NW_Hangup(table[i].id);
  }
  SetClientState(1);
  SetServerState(1);
}

void NW_WakeUp(void) {}
void NW_DeRegister(void) {}

NWConnection* NW_FindConnection(NWConnection* table, int conn, int* index) {
  for (int i = 0; i < NWMAXCONNECTIONS; ++i) {
    if (table[i].id == conn) {
      if (index != nullptr) *index = i;
      return &table[i];
    }
  }
  return nullptr;
}

int nwsopenbind(int transport, int port) { return nwsopenbindat(transport, port, nullptr); }

int nwsopenbindat(int transport, int port, const char* address) {
  if (transport != NWTRANSPORT_TCP) SBadEnd("Unsupported transport: %i\n", transport);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) SBadEnd("socket: %d - %s\n", errno, std::strerror(errno));
  if (port != 0) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (address != nullptr && *address != '\0' && inet_pton(AF_INET, address, &a.sin_addr) != 1) {
    CloseRetry(fd);
    SBadEnd("Configuration item tcpip_address is not an IPv4 address: %s\n", address);
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  const char* where = address != nullptr && *address != '\0' ? address : "every address";
  for (int tries = 1;; ++tries) {
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno != EADDRINUSE) {
      const int e = errno;
      const bool privileged = (e == EACCES || e == EPERM) && port > 0 && port < 1024;
      SBadEnd("Cannot listen on %s port %d: %s%s\n", where, port, std::strerror(e),
              privileged ? " (a port below 1024 needs root or the capability CAP_NET_BIND_SERVICE, which a"
                           " systemd unit grants with AmbientCapabilities=CAP_NET_BIND_SERVICE)"
                         : "");
    }
    if (tries >= kBusyTries) {
      CloseRetry(fd);
      BadEnd(0xFB84, port, where);
    }
    if (tries == 1) {
      char line[200];
      std::snprintf(line, sizeof line, "Server port (%i) on %s is in use: waiting up to %d seconds for it, then giving up\n",
                    port, where, (kBusyTries - 1) * 10);
      std::fputs(line, stderr);
      IPC_LogMsg(0, "%s", line);
    }
    std::fprintf(stderr, "Server port (%i) is busy, waiting...\n", port);
    IPC_LogMsg(0, "Server port (%i) is busy, waiting...\n", port);
    // Ten seconds whatever awakens the process meanwhile: an awakening meant for another
    // of its threads does not use up a try.
    PlatformSleepMs(10000);
  }
}

// ---- server ----------------------------------------------------------------

void NW_ServerInit(void) {
  SetTransportName("Linux TCP/IP sockets");
  IPC_Debug("Winsock: %s\n", NW_GetTransportName());
  StandardServerInitialise();
}

void NW_ServerTerm(void) { StandardServerTerminate(gConnections); }

int NW_PortNumber(const char* text) {
  char* end;
  const long port = std::strtol(text, &end, 10);
  return end == text || *end != '\0' || port < 1 || port > 65535 ? 0 : static_cast<int>(port);
}

int NW_Register(int server_type, int inquiry) {
  CoreAssertText(server_type != NWS_CLIENT, "servertype != NWS_CLIENT");
  const char* text = IPC_NeedConfItem("tcpip_port");
  const int port = NW_PortNumber(text);
  if (port == 0) SBadEnd("Configuration item tcpip_port is not a port number: %s\n", text);
  if (inquiry == -1) {
    IPC_LogMsg(0, "Warning NW_Register Inquiry not implemented");
    return static_cast<int>(port);
  }
  return NW_RegisterPort(server_type, static_cast<int>(port));
}

int NW_RegisterPort(int server_type, int port) {
  CoreAssertText(server_type != NWS_CLIENT, "servertype != NWS_CLIENT");
  State& s = st();
  // Room for the host in "/2/<host>/<port>" with a port of five digits.
  char host[NWADDRSIZE - sizeof "/2//65535" + 1];
  HostText(host, sizeof host);
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    std::memset(&s.status, 0, sizeof s.status);
    s.status.transport = NWTRANSPORT_TCP;
    std::snprintf(s.status.address, sizeof s.status.address, "/%u/%s/%u", 2u, host,
                  static_cast<unsigned>(port));
  }
  // tcpip_address: the one local address to listen on (every interface without it).
  const int fd = nwsopenbindat(NWTRANSPORT_TCP, port, IPC_GetConfItem("tcpip_address"));
  // The system's largest backlog: a burst of clients waits to be accepted instead of
  // being refused.
  if (listen(fd, SOMAXCONN) != 0) {
    const int e = errno;
    IPC_LogMsg(0, " %s :%s(%d)\n", "listen failed", kSource, __LINE__);
    SBadEnd("listen: %d - %s\n", e, std::strerror(e));
  }
  std::lock_guard<std::recursive_mutex> g(s.lock);
  AddTo(s.listen_set, &s.listens, fd);
  return port;
}

int NW_RStatus(int, NWServerStatus* status) {
  std::lock_guard<std::recursive_mutex> g(st().lock);
  *status = st().status;
  return 1;
}

int NW_Listen(int, int timeout, int user) {
  State& s = st();
  pollfd fds[kMaxSockets];
  int n;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    n = s.listens;
    for (int i = 0; i < n; ++i) fds[i] = pollfd{s.listen_set[i], POLLIN, 0};
  }
  if (n == 0) return 0;  // nothing registered to listen on
  const int ready = poll(fds, static_cast<nfds_t>(n), TenthsToMs(timeout));
  if (ready < 0) {
    if (errno == EINTR) return 0;
    const int e = errno;
    IPC_LogMsg(0, " %s :%s(%d)\n", "Select Failed", kSource, __LINE__);
    SBadEnd("select: %d - %s\n", e, std::strerror(e));
  }
  if (ready == 0) return 0;
  int lfd = -1;
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents != 0 && (lfd < 0 || fds[i].fd < lfd)) lfd = fds[i].fd;
  }
  if (lfd < 0) {
    IPC_LogMsg(0, "select() reports %d connections, none found!\n", ready);
    return 0;
  }
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  int fd;
  do {
    fd = accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    IPC_LogMsg(0, "accept failed: %d - %s\n", errno, std::strerror(errno));
    return 0;
  }
  IPC_Debug("SOCK_ACCEPT\n");
  char local[NWADDRSIZE], remote[NWADDRSIZE];
  if (!AddressText(fd, false, local)) {
    IPC_LogMsg(0, "getsockname failed : %d - %s\n", errno, std::strerror(errno));
    CloseRetry(fd);
    return 0;
  }
  SockAddrFormat(&peer, remote);
  std::lock_guard<std::recursive_mutex> g(s.lock);
  NWConnection* c = FreeEntry();
  if (c == nullptr) {
    IPC_LogMsg(0, "Too many connections - closing %s\n", remote);
    shutdown(fd, SHUT_RDWR);
    CloseRetry(fd);
    return 0;
  }
  c->id = fd + 1;
  c->listener = lfd + 1;
  c->user = user;
  CopyAddress(c->local, local);
  CopyAddress(c->peer, remote);
  c->disconnected = 0;
  AddTo(s.read_set, &s.reads, fd);
  IPC_Debug("Connection accepted from %s on %s\n", c->peer, c->local);
  return c->id;
}

void NW_Parent(int conn) {
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  NWConnection* cptr = conn != 0 ? NW_FindConnection(gConnections, conn, nullptr) : nullptr;
  CoreAssert(cptr);
  if (cptr == nullptr) return;
  std::memset(cptr, 0, sizeof *cptr);
  ForgetReads(conn);
  RemoveFrom(s.read_set, &s.reads, conn - 1);
  // No shutdown: the child holds the same connection.
  const int status = CloseRetry(conn - 1);
  CoreAssert(status != -1);
}

bool NW_Child(int conn) {
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  NWConnection* c = FreeEntry();
  if (c == nullptr || conn <= 0) BadEnd(0xFB85);
  const int fd = conn - 1;
  // The inherited descriptor goes to no further child.
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  std::memset(c, 0, sizeof *c);
  if (!AddressText(fd, false, c->local)) SBadEnd("getsockname failed in NW_Child, error %d", errno);
  c->id = conn;
  if (!AddressText(fd, true, c->peer)) {
    if (errno != ENOTCONN) SBadEnd("getpeername failed in NW_Child, error %d", errno);
    // The client reset the connection before this process took it: not a fault of ours.
    CopyAddress(c->peer, "/0/unknown/");
    c->disconnected = 1;
    return false;
  }
  AddTo(s.read_set, &s.reads, fd);
  return true;
}

// ---- both ----------------------------------------------------------------

// Sets the socket's receive time-out for a read that waits `ms` (0: no limit), unless it
// is already set. Under the lock.
static void SetRecvWait(int index, int conn, int ms) {
  RecvWait& w = st().waits[index];
  if (w.id == conn && w.ms == ms) return;
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  if (setsockopt(conn - 1, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    w = RecvWait{};
    return;
  }
  w.id = conn;
  w.ms = ms;
}

// Receives from `fd`, which a poll found ready (`events`, its revents) or which a direct
// read receives from at once (`direct`, with `recvFlags`): the id read from, with the count
// in `*length` (-1 when the peer has gone), or 0 when nothing came.
static int ReceiveFrom(int fd, short events, bool direct, int recvFlags, void* buffer, int size, int* length) {
  State& s = st();
  ssize_t got = -1;
  if ((events & POLLNVAL) == 0) {
    // A small read takes what has arrived, up to a buffer's worth; the rest waits for the
    // next read. A large one reads straight into the caller's buffer.
    bool ahead = size > 0 && size < kReadAhead;
    if (ahead) {
      std::lock_guard<std::recursive_mutex> g(s.lock);
      ahead = NW_FindConnection(gConnections, fd + 1, nullptr) != nullptr;
    }
    unsigned char local[kReadAhead];
    do {
      got = ahead ? recv(fd, local, sizeof local, recvFlags)
                  : recv(fd, buffer, static_cast<size_t>(size > 0 ? size : 0), recvFlags);
    } while (got < 0 && errno == EINTR && !direct);
    if (got < 0 && direct && errno == EINTR) return 0;  // like an interrupted wait
    if (got < 0 && direct && errno == EBADF) events = POLLNVAL;
    if (ahead && got > 0) {
      const int mine = std::min(size, static_cast<int>(got));
      std::memcpy(buffer, local, static_cast<size_t>(mine));
      if (got > mine) {
        std::lock_guard<std::recursive_mutex> g(s.lock);
        KeepAhead(fd + 1, local + mine, static_cast<int>(got) - mine);
      }
      got = mine;
    }
  }
  if (got > 0) {
    *length = static_cast<int>(got);
    return fd + 1;
  }
  if (got < 0 && errno == EAGAIN) return 0;
  IPC_Debug("SOCK_DISCONN (read)\n");
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (NW_FindConnection(gConnections, fd + 1, nullptr) != nullptr || (events & POLLNVAL) != 0) {
      MarkDisconnected(fd);
      *length = -1;
    }
  }
  return fd + 1;
}

// Waits at most `timeout` tenths (-1: no limit) with one poll over `fds` and receives from
// the first of them, in their order, that is ready: ReceiveFrom's answer, 0 when none is.
static int PollAndReceive(pollfd* fds, int n, int timeout, void* buffer, int size, int* length) {
  if (n == 0) return 0;
  const int ready = poll(fds, static_cast<nfds_t>(n), TenthsToMs(timeout));
  if (ready == 0) return 0;
  if (ready < 0) {
    if (errno == EINTR) return 0;
    SBadEnd("select: %d - %s\n", errno, std::strerror(errno));
  }
  for (int i = 0; i < n; ++i) {
    if (fds[i].revents != 0) return ReceiveFrom(fds[i].fd, fds[i].revents, false, 0, buffer, size, length);
  }
  return 0;
}

int NW_Read(int conn, int timeout, void* buffer, int size, int* length) {
  State& s = st();
  *length = 0;
  pollfd fds[kMaxSockets];
  int n = 0;
  // A read of one known connection is a single receive: without waiting (MSG_DONTWAIT), or
  // bounded by the socket's receive time-out, in place of a poll and then a receive.
  bool direct = false;
  int recvFlags = 0;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (size > 0) {
      const int from = TakeAhead(conn, buffer, size, length);
      if (from != 0) return from;
    }
    int index = -1;
    if (conn != 0 && size > 0 && NW_FindConnection(gConnections, conn, &index) != nullptr) {
      direct = true;
      if (timeout == 0)
        recvFlags = MSG_DONTWAIT;
      else
        SetRecvWait(index, conn, timeout < 0 ? 0 : TenthsToMs(timeout));
    } else if (conn != 0) {
      fds[n++] = pollfd{conn - 1, POLLIN, 0};
    } else {
      if (!ConnectedEntryExists()) return 0;
      // The lowest descriptor first, as the one connection a wait on all of them serves.
      for (int i = 0; i < s.reads; ++i) fds[n++] = pollfd{s.read_set[i], POLLIN, 0};
      std::sort(fds, fds + n, [](const pollfd& a, const pollfd& b) { return a.fd < b.fd; });
    }
  }
  if (direct) return ReceiveFrom(conn - 1, 0, true, recvFlags, buffer, size, length);
  return PollAndReceive(fds, n, timeout, buffer, size, length);
}

int NW_ReadAny(const int* conns, int count, int timeout, void* buffer, int size, int* length) {
  State& s = st();
  *length = 0;
  pollfd fds[NWMAXCONNECTIONS];
  int n = 0;
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    for (int i = 0; i < count; ++i) {
      if (conns[i] == 0 || NW_FindConnection(gConnections, conns[i], nullptr) == nullptr) continue;
      if (size > 0) {
        const int from = TakeAhead(conns[i], buffer, size, length);
        if (from != 0) return from;
      }
      if (n < NWMAXCONNECTIONS) fds[n++] = pollfd{conns[i] - 1, POLLIN, 0};
    }
  }
  return PollAndReceive(fds, n, timeout, buffer, size, length);
}

int NW_Pending(int conn) {
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  int n = 0;
  for (const ReadAhead& a : s.ahead)
    if (a.id != 0 && (conn == 0 || a.id == conn) && a.end > a.start) n += a.end - a.start;
  return n;
}

int NW_Write(int conn, const void* data, int length) {
  {
    State& s = st();
    std::lock_guard<std::recursive_mutex> g(s.lock);
    const NWConnection* c = conn != 0 ? NW_FindConnection(gConnections, conn, nullptr) : nullptr;
    if (c == nullptr || c->disconnected || !InSet(s.read_set, s.reads, conn - 1)) return cFALSE;
  }
  const char* p = static_cast<const char*>(data);
  size_t left = length > 0 ? static_cast<size_t>(length) : 0;
  while (left > 0) {
    const ssize_t sent = send(conn - 1, p, left, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) {
      IPC_Debug("SOCK_DISCONN (write)\n");
      MarkDisconnected(conn - 1);
      return cFALSE;
    }
    p += sent;
    left -= static_cast<size_t>(sent);
  }
  return cTRUE;
}

int NW_Hangup(int conn) {
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  NWConnection* c = conn != 0 ? NW_FindConnection(gConnections, conn, nullptr) : nullptr;
  if (c == nullptr) return 0;
  std::memset(c, 0, sizeof *c);
  ForgetReads(conn);
  RemoveFrom(s.read_set, &s.reads, conn - 1);
  shutdown(conn - 1, SHUT_RDWR);
  return CloseRetry(conn - 1);
}

int NW_CStatus(int conn, NWConnStatus* status) {
  CoreAssert(conn != 0);
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  const NWConnection* cptr = conn != 0 ? NW_FindConnection(gConnections, conn, nullptr) : nullptr;
  CoreAssert(cptr != NULL);
  if (cptr == nullptr) return cFALSE;
  status->user = cptr->user;
  std::memcpy(status->local, cptr->local, NWADDRSIZE);
  std::memcpy(status->peer, cptr->peer, NWADDRSIZE);
  return !cptr->disconnected && InSet(s.read_set, s.reads, conn - 1);
}

// ---- client ----------------------------------------------------------------

void NW_ClientInit(void) {
  State& s = st();
  if (!s.client_started) {
    s.client_started = true;
    SetTransportName("Linux TCP/IP sockets");
  }
  StandardClientInitialise();
}

void NW_ClientTerm(void) {
  StandardClientTerminate(gConnections);
  st().client_started = false;
}

namespace {

// Why this thread's last connect failed, for NW_CallError.
thread_local char tCallError[96];

int CallFailed(const char* format, ...) __attribute__((format(printf, 1, 2)));
int CallFailed(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vsnprintf(tCallError, sizeof tCallError, format, args);
  va_end(args);
  return -1;
}

// The C library's text of a connect error, in lower case as the middle of a sentence wants it
// ("connection refused", "no route to host").
int ConnectFailed(int error) {
  CallFailed("%s", std::strerror(error));
  tCallError[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(tCallError[0])));
  return -1;
}

// Opens a TCP connection to "/2/host/port" within `ms`: the socket, or -1 with the reason
// for NW_CallError.
int ConnectTo(const char* address, uint32_t ms) {
  tCallError[0] = '\0';
  int transport;
  char host[64], rest[64];
  NW_SplitAddress(address, nullptr, &transport, host, rest);
  if (transport != NWTRANSPORT_TCP) SBadEnd("Unsupported transport: %d\n", transport);
  char* end;
  const long port = std::strtol(rest, &end, 10);
  if (end == rest || port < 1 || port > 65535) return CallFailed("not a valid port");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (std::isdigit(static_cast<unsigned char>(host[0]))) {
    if (inet_pton(AF_INET, host, &a.sin_addr) != 1) return CallFailed("not a valid IPv4 address");
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int found = getaddrinfo(host, nullptr, &hints, &res);
    if (found == EAI_NONAME || found == EAI_NODATA || (found == 0 && res == nullptr)) {
      return CallFailed("host name not found");
    }
    if (found != 0) return CallFailed("host name look-up failed: %s", gai_strerror(found));
    a.sin_addr = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
  }
  // Not bound first: connect picks a local port for this address and port, where a bind
  // wants one no socket holds, and fails while every port is in use towards another server.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ConnectFailed(errno);
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
    const int e = errno;
    CloseRetry(fd);
    return ConnectFailed(e);
  }
  if (rc != 0) {
    // Wait for the connect to finish, then ask the socket how it ended.
    pollfd p{fd, POLLOUT, 0};
    const int ready = PlatformPoll(&p, 1, static_cast<int>(ms));
    if (ready <= 0) {
      const int e = errno;
      CloseRetry(fd);
      if (ready < 0) return ConnectFailed(e);
      return CallFailed("no answer within %u seconds", static_cast<unsigned>(ms / 1000));
    }
    int error = 0;
    socklen_t elen = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &elen) != 0) error = errno;
    if (error != 0) {
      CloseRetry(fd);
      return ConnectFailed(error);
    }
  }
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The connection opened ahead by NW_Prepare, and the address it goes to.
struct Prepared {
  std::mutex lock;
  int fd = -1;
  char address[NWADDRSIZE] = "";
};
Prepared& prepared() {
  static Prepared p;
  return p;
}

// The connection opened ahead to `address`, when there is one and the server has not
// closed it or sent anything on it meanwhile; -1 otherwise.
int TakePrepared(const char* address) {
  Prepared& p = prepared();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.fd < 0 || std::strcmp(p.address, address) != 0) return -1;
  const int fd = p.fd;
  p.fd = -1;
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return fd;
  CloseRetry(fd);  // closed, failed, or not silent: a fresh connection is made
  return -1;
}

}  // namespace

bool NW_Prepare(const char* address) {
  // Only "/2/<dotted address>/<port>": a name look-up has no bound of its own, so it waits
  // for the call; and text of another shape is left for the call to refuse, not ended on
  // here, in a process that has no work yet.
  const char* host = std::strncmp(address, "/2/", 3) == 0 ? address + 3 : nullptr;
  const char* port = host != nullptr ? std::strchr(host, '/') : nullptr;
  if (port == nullptr || port == host || port - host > 15 ||
      std::strspn(host, "0123456789.") != static_cast<size_t>(port - host) || port[1] == '\0' ||
      std::strlen(port + 1) > 5 || std::strspn(port + 1, "0123456789") != std::strlen(port + 1)) {
    return false;
  }
  Prepared& p = prepared();
  {
    std::lock_guard<std::mutex> g(p.lock);
    if (p.fd >= 0) return std::strcmp(p.address, address) == 0;
  }
  const int fd = ConnectTo(address, kPrepareMs);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> g(p.lock);
  if (p.fd >= 0) {
    CloseRetry(fd);
    return std::strcmp(p.address, address) == 0;
  }
  p.fd = fd;
  CopyAddress(p.address, address);
  return true;
}

void NW_DropPrepared(void) {
  Prepared& p = prepared();
  std::lock_guard<std::mutex> g(p.lock);
  if (p.fd >= 0) CloseRetry(p.fd);
  p.fd = -1;
}

const char* NW_CallError(void) { return tCallError; }

int NW_Call(const char* address, int user) {
  int fd = TakePrepared(address);
  if (fd < 0) fd = ConnectTo(address, kConnectMs);
  if (fd < 0) return 0;
  tCallError[0] = '\0';
  State& s = st();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  NWConnection* c = FreeEntry();
  if (c == nullptr) {
    CloseRetry(fd);
    BadEnd(0xFB85);
  }
  std::memset(c, 0, sizeof *c);
  if (!AddressText(fd, false, c->local)) SBadEnd("getsockname: %d - %s\n", errno, std::strerror(errno));
  CopyAddress(c->peer, address);
  c->id = fd + 1;
  c->user = user;
  AddTo(s.read_set, &s.reads, fd);
  return c->id;
}

int NW_FindServers(int transport, int, int maximum, char (*servers)[NWADDRSIZE]) {
  int kept = 0;
  for (int i = 1; i <= maximum; ++i) {
    char item[32];
    std::snprintf(item, sizeof item, "%s%d", "server_addr", i);
    const char* value = IPC_GetConfItem(item);
    if (value == nullptr) break;
    int t;
    NW_SplitAddress(value, nullptr, &t, nullptr, nullptr);
    if (transport != 0 && t != transport) continue;
    CopyAddress(servers[kept++], value);
  }
  return kept;
}
