// TCP transport of the test client (plain blocking sockets) and its trace log.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "lib/platform/ownfile.h"
#include "zprobe/zclient.h"

namespace zprobe {

ZSettings& zsettings() {
  static ZSettings settings;
  return settings;
}

namespace {

struct Trace {
  int level = 0;
  FILE* file = nullptr;
};
Trace& trace() {
  static Trace t;
  return t;
}

// The receive buffer: `have` bytes read, of which the first `used` are the response handed
// out last; the rest arrived after it unasked.
struct RecvBuffer {
  std::vector<unsigned char> buf;
  long have = 0;
  long used = 0;
};
RecvBuffer& recvbuf() {
  static RecvBuffer r;
  return r;
}

// Waits until the socket is readable and reads at most `n` bytes: the count, 0 at the end of
// the stream, -1 on an error.
long read_some(int sock, unsigned char* p, long n) {
  for (;;) {
    pollfd pfd{sock, POLLIN, 0};
    int r = poll(&pfd, 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    ssize_t got = recv(sock, p, static_cast<size_t>(n), 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// Reads and drops the rest of a response too large for the buffer, to its last byte. Bytes
// after it stay in the buffer as unsolicited ones.
void skip_oversized(int sock) {
  RecvBuffer& rb = recvbuf();
  BerSkipper skip;
  long dropped = skip.feed(rb.buf.data(), rb.have);
  long rest = rb.have - dropped;
  for (;;) {
    if (skip.done() || skip.bad()) break;
    long n = read_some(sock, rb.buf.data(), static_cast<long>(rb.buf.size()));
    if (n <= 0) {
      std::printf("Read no bytes!  Probably lost connection.\n");
      rest = 0;
      break;
    }
    long took = skip.feed(rb.buf.data(), n);
    dropped += took;
    rest = n - took;
    if (rest > 0) std::memmove(rb.buf.data(), rb.buf.data() + took, static_cast<size_t>(rest));
  }
  if (skip.bad()) {
    std::printf("malformed response: %ld bytes dropped\n", dropped);
    rest = 0;
  } else if (skip.done()) {
    std::printf("skipped the whole response of %ld bytes\n", dropped);
  }
  rb.have = skip.done() ? rest : 0;
  rb.used = 0;
}

// One request is outstanding at a time, so what the target sent after the last complete
// response and before the next request (a second copy of an answer, a few stray bytes)
// answers nothing: it is reported and dropped, never read as the start of the next response.
void drop_unsolicited(int sock) {
  RecvBuffer& rb = recvbuf();
  unsigned char* buf = rb.buf.data();
  long dropped = rb.have - rb.used;
  if (dropped > 0 && zsettings().verbose) zhexdump(buf + rb.used, dropped, "unsolicited data");
  rb.have = 0;
  rb.used = 0;
  for (;;) {
    pollfd pfd{sock, POLLIN, 0};
    int r = poll(&pfd, 1, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t got = recv(sock, buf, rb.buf.size(), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the end of the stream or an error: the exchange reports it
    if (zsettings().verbose) zhexdump(buf, got, "unsolicited data");
    dropped += got;
  }
  if (dropped > 0)
    std::printf("dropped %ld unsolicited bytes that came after the last response\n", dropped);
}

}  // namespace

int zconnect(const char* host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (!host || getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
    std::printf("unable to resolve server name '%s'\n", host ? host : "");
    return -1;
  }
  sockaddr_in addr;
  std::memcpy(&addr, res->ai_addr, sizeof addr);
  freeaddrinfo(res);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  char dotted[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
  std::printf("Connecting to server at: %s\n", dotted);
  int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    std::printf("Couldn't create client socket\n");
    return -1;
  }
  int r;
  do {
    r = connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    std::printf("unable to open tcp connection to '%s'\n", host);
    close(sock);
    return -1;
  }
  zrecv_reset();
  return sock;
}

void zdisconnect(int sock) {
  if (sock >= 0) {
    shutdown(sock, SHUT_RDWR);
    close(sock);
  }
}

void zrecv_reset() {
  recvbuf().have = 0;
  recvbuf().used = 0;
}

std::span<const unsigned char> zsendrecv(std::vector<unsigned char> request, int sock) {
  RecvBuffer& rb = recvbuf();
  long capacity = zsettings().recv_capacity > 64 ? zsettings().recv_capacity : 64;
  if (rb.buf.empty()) rb.buf.resize(static_cast<size_t>(capacity));
  drop_unsolicited(sock);
  if (static_cast<long>(rb.buf.size()) != capacity) rb.buf.resize(static_cast<size_t>(capacity));
  unsigned char* buf = rb.buf.data();

  size_t off = 0;
  while (off < request.size()) {
    ssize_t n = send(sock, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::printf("Error writing to server\n");
      return {};
    }
    std::printf("%d bytes sent\n", static_cast<int>(n));
    off += static_cast<size_t>(n);
  }
  request.clear();

  long n = read_some(sock, buf, capacity);
  if (n <= 0) {
    std::printf("Read no bytes!  Probably lost connection.\n");
    return {};
  }
  std::printf("read %ld bytes\n", n);
  if (zsettings().verbose) zhexdump(buf, n, "data read");
  rb.have = n;
  long needed;
  while (!ber_complete(buf, rb.have, &needed)) {
    if (needed == -2) {
      std::printf("malformed response: %ld bytes dropped\n", rb.have);
      rb.have = 0;
      return {};
    }
    if (zsettings().verbose) zhexdump(buf, rb.have, "Read this much");
    long want = needed > 0 ? needed : capacity - rb.have;
    if (want <= 0 || rb.have + want > capacity) {
      std::printf("overflowing input buffer!\n");
      skip_oversized(sock);
      return {};
    }
    std::printf("reading another %ld bytes\n", want);
    n = read_some(sock, buf + rb.have, want);
    if (n <= 0) {
      std::printf("Read no bytes!  Probably lost connection.\n");
      rb.have = 0;
      return {};
    }
    rb.have += n;
    std::printf("read %ld bytes altogether\n", rb.have);
  }
  rb.used = needed;
  return {buf, static_cast<size_t>(needed)};
}

void zlog(int level) {
  Trace& t = trace();
  if (level == 666) {
    if (t.file) std::fclose(t.file);
    t.file = nullptr;
    t.level = 0;
    return;
  }
  if (level != 0 && !t.file) {
    // The trace holds the searched terms and what the target sent: a file of our own, mode
    // 0600, by the path rule: an earlier trace of ours is emptied, while whatever another user
    // put at the name (a file, a link, a FIFO) is neither written through nor removed.
    const OwnFileResult r = PlatformOpenOwnFile("z3950.log", {.replace = true, .mode = 0600, .narrow = true});
    if (r.fd >= 0) t.file = fdopen(r.fd, "w");
    if (!t.file) {
      const int e = errno;
      if (r.fd >= 0) close(r.fd);
      const bool theirs = r.owner != 0 && r.owner != geteuid() &&
                          (r.fault == OwnFileFault::otherOwner || r.fault == OwnFileFault::folderOwner || r.fault == OwnFileFault::link ||
                           r.fault == OwnFileFault::notRegular || r.fault == OwnFileFault::hardLink);
      std::fprintf(stderr, "unable to open the log file 'z3950.log': %s; the trace is not written%s\n",
                   r.fd >= 0 ? std::strerror(e) : r.why.c_str(), theirs ? ": run zprobe in a folder of your own" : "");
    }
  }
  t.level = level;
}

int zlog_level() { return trace().level; }
FILE* zlog_file() { return trace().level ? trace().file : nullptr; }

void zlogf(const char* fmt, ...) {
  Trace& t = trace();
  if (!t.level || !t.file) return;
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(t.file, fmt, ap);
  va_end(ap);
}

void ztrace_dir(const BerDirectory* dir) {
  if ((trace().level & 2) && !trace().file) hex_dir(dir, 0, stdout);
}

void zhexdump(const unsigned char* bytes, long length, const char* label) {
  std::printf("\n%s\nData at %lX, Data Length=%d(%X)\n", label,
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(bytes)),
              static_cast<int>(length), static_cast<unsigned>(length));
  for (long row = 0; row < length; row += 16) {
    std::printf("\n%4.4X- ", static_cast<unsigned>(row));
    long n = length - row < 16 ? length - row : 16;
    for (long i = 0; i < 16; ++i) {
      if (i < n) std::printf("%2.2X ", bytes[row + i]);
      else std::printf("   ");
    }
    std::printf(" ");
    for (long i = 0; i < n; ++i) {
      unsigned char c = bytes[row + i];
      std::putchar(c >= 0x20 && c < 0x7F ? c : '.');
    }
  }
  std::printf("\n");
}

void zmask_auth(BerDirectory* init_request) {
  BerDirectory* auth = find_child(init_request, 7, kContext);
  BerDirectory* text = auth ? auth->child : nullptr;
  if (!text || text->cons || !text->content) return;
  const void* slash = std::memchr(text->content, '/', static_cast<size_t>(text->count));
  if (!slash) return;
  long keep = static_cast<const unsigned char*>(slash) - text->content + 1;
  static const char stars[] = "********";
  unsigned char* masked = dir_alloc(text, keep + 8);
  if (!masked) {
    text->content = nullptr;
    text->count = 0;
    return;
  }
  std::memcpy(masked, text->content, static_cast<size_t>(keep));
  std::memcpy(masked + keep, stars, 8);
  text->content = masked;
  text->count = keep + 8;
}

}  // namespace zprobe
