/*
 * Process, file and port helpers for the tests. Paths come from environment variables with
 * build-time defaults, and temporary folders are removed unless KUVZ_KEEP_TMP is set. Child starts
 * a program with posix_spawn in a process group of its own, with stdin from a file and stdout and
 * stderr into files. Child and Forked both reap through WaitFor, which caches the decoded exit
 * status. RunProgram combines a TempDir, a Child and a timeout into one call. FreeTcpPort picks
 * loopback ports from a pool beside the kernel's ephemeral range, and parallel test processes keep
 * apart by holding a flock on one file per port.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kuvztest {
namespace fs = std::filesystem;

static std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // An empty variable counts as unset, so the fallback is used.
  return v && *v ? std::string(v) : fallback;
}

std::string BinaryDir() { return EnvOr("KUVZ_BINARY_DIR", KUVZ_DEFAULT_BINARY_DIR); }
std::string SourceDir() { return EnvOr("KUVZ_SOURCE_DIR", KUVZ_DEFAULT_SOURCE_DIR); }
std::string ProgramPath(const std::string& name) { return BinaryDir() + "/bin/" + name; }
std::string FixturePath(const std::string& relative) {
  return SourceDir() + "/tests/fixtures/" + relative;
}

TempDir::TempDir() {
  std::string base = EnvOr("TMPDIR", "/tmp") + "/kuvztest.XXXXXX";
  std::vector<char> buf(base.begin(), base.end());
  buf.push_back('\0');
  // mkdtemp makes the folder with mode 0700. The folder holds nothing yet when its path is stored.
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (std::getenv("KUVZ_KEEP_TMP")) return;
  std::error_code ec;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  // A missing file gives an empty string, not an error, and callers such as ReadHexFixture test
  // for that.
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

namespace {
// Binding to port 0 lets the kernel choose. The socket is closed right away, so the port is only
// likely to be free, not reserved.
int UnusedTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}
}  // namespace

// The ports the kernel hands out itself (to bind(0) and to a connection's own end) lie in
// ip_local_port_range; the tests' servers get theirs from a pool beside it, so none of them
// is taken between its choice and its server's listen.
static bool PortPool(int* first, int* count) {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 0, hi = 0;
  if (!(in >> lo >> hi)) return false;
  // With the usual range 32768–60999, the pool is 22768–32767, just below it.
  if (lo >= 11024) {
    *first = lo - 10000;
    *count = 10000;
    return true;
  }
  // Otherwise, with a range such as 1024–40000, the pool is 40001–50000, just above it. When
  // neither side has room for 10000 ports, there is no pool and the kernel's choice is used.
  if (hi <= 55535) {
    *first = hi + 1;
    *count = 10000;
    return true;
  }
  return false;
}

static bool Bindable(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the servers bind
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // The socket is closed at once, so this only checks that no server holds the port now.
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The folder of the port lock files that the tests and the demo share, opened: the caller
// closes it. $TMPDIR/kuvz-test-ports-<uid> must be a folder of ours with mode 0700 and not
// a link (TMPDIR may be a folder other users write). -1 when it is not: the ports are then
// the kernel's choice, as where no lock file can be made.
static int OpenPortLockFolder() {
  const std::string dir = EnvOr("TMPDIR", "/tmp") + "/kuvz-test-ports-" + std::to_string(getuid());
  // mkdir fails harmlessly when the folder exists. What counts is the check on what is then
  // opened.
  mkdir(dir.c_str(), 0700);
  // O_NOFOLLOW makes the open fail on a symbolic link. The owner and mode check below then refuses
  // a folder planted by someone else.
  const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (d >= 0 && fstat(d, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 07777) == 0700) return d;
  // The warning is printed once per process, however many ports are asked for.
  static bool told = false;
  if (!told) {
    told = true;
    char what[96];
    if (d < 0) std::snprintf(what, sizeof what, "it cannot be opened as a folder (%s)", std::strerror(errno));
    else std::snprintf(what, sizeof what, "it has owner uid %lu and mode %04o", static_cast<unsigned long>(st.st_uid),
                       static_cast<unsigned>(st.st_mode & 07777));
    std::fprintf(stderr, "the port lock folder %s is not a folder of uid %lu with mode 0700: %s; no port lock files "
                 "are used (remove it, or set TMPDIR to a folder of your own)\n",
                 dir.c_str(), static_cast<unsigned long>(geteuid()), what);
  }
  if (d >= 0) close(d);
  return -1;
}

int FreeTcpPort() {
  // A port handed out before may not be listened on yet (a server still to start): it is
  // not given twice. Test processes run side by side: each holds a lock file for every port
  // it was given until it ends, so no two of them get the same one.
  static std::mutex lock;
  static std::set<int> given;
  std::lock_guard<std::mutex> g(lock);
  int first = 0, count = 0;
  if (PortPool(&first, &count)) {
    const int dir = OpenPortLockFolder();
    // Starting at a random offset lets parallel processes try different ports first instead of all
    // contending for the same lowest ones.
    const int start = static_cast<int>(std::random_device{}() % static_cast<unsigned>(count));
    for (int i = 0; dir >= 0 && i < count; ++i) {
      const int port = first + (start + i) % count;
      if (given.count(port) != 0) continue;
      // Opening a lock file that already exists is expected, because its flock, not its existence,
      // marks the port as taken.
      const int fd = openat(dir, std::to_string(port).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) break;  // no lock files here: the kernel's choice below
      // A port whose lock is free may still be in use by an unrelated program, so it must also
      // bind.
      if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !Bindable(port)) {
        close(fd);
        continue;
      }
      given.insert(port);  // the lock stays held: the descriptor is kept open
      close(dir);
      return port;
    }
    if (dir >= 0) close(dir);
  }
  int port = UnusedTcpPort();
  // The kernel may hand back a port given earlier in this process, so up to 100 draws are tried
  // before one is accepted regardless.
  for (int tries = 0; given.count(port) != 0 && tries < 100; ++tries) port = UnusedTcpPort();
  given.insert(port);
  return port;
}

int ConnectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    // The port is probed every 20 ms. The do-while makes at least one attempt even with a zero
    // timeout.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

static int DecodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  // A signal is mapped the way shells report it, so SIGKILL (9) gives 137. -1 means neither an
  // exit nor a signal.
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& o) {
  if (argv.empty()) throw std::runtime_error("Child: empty argument vector");
  // The private folder is only made when one of the two output files was not named by the caller.
  if (o.stdout_file.empty() || o.stderr_file.empty()) {
    std::string base = EnvOr("TMPDIR", "/tmp") + "/kuvzchild.XXXXXX";
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    own_dir_ = buf.data();
  }
  out_path_ = o.stdout_file.empty() ? own_dir_ + "/stdout" : o.stdout_file;
  err_path_ = o.stderr_file.empty() ? own_dir_ + "/stderr" : o.stderr_file;

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const auto standard = [&](int fd, const char* path, int flags) {
    // A descriptor listed in `closed` is closed in the child instead of redirected, so a program
    // can be tested without it.
    if (std::find(o.closed.begin(), o.closed.end(), fd) != o.closed.end()) {
      posix_spawn_file_actions_addclose(&fa, fd);
    } else {
      posix_spawn_file_actions_addopen(&fa, fd, path, flags, 0600);
    }
  };
  standard(0, o.stdin_file.empty() ? "/dev/null" : o.stdin_file.c_str(), O_RDONLY);
  standard(1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  standard(2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Process group 0 makes the child lead a group of its own, which lets Stop signal it and
  // whatever it started. The signal mask is emptied and every signal reset to its default, so the
  // test's own handlers and blocks are not inherited.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);

  std::map<std::string, std::string> env;
  // Entries without '=' are skipped. Collecting into a map lets o.env override inherited values
  // and passes the result on sorted by name.
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
  }
  for (auto& [k, v] : o.env) env[k] = v;
  std::vector<std::string> envs;
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argcopy = argv;
  for (auto& s : argcopy) args.push_back(s.data());
  args.push_back(nullptr);

  // posix_spawn takes args[0] as a path and does not search PATH.
  int rc = posix_spawn(&pid_, args[0], &fa, &at, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(rc));
  }
}

Child::~Child() {
  // A child that is still running when its Child object goes away is stopped with a two-second
  // grace.
  if (pid_ > 0 && !status_) Stop(std::chrono::milliseconds(2000));
  if (!own_dir_.empty() && !std::getenv("KUVZ_KEEP_TMP")) {
    std::error_code ec;
    fs::remove_all(own_dir_, ec);
  }
}

// Reaps `pid` into `status` when it ends within `timeout`.
static std::optional<int> WaitFor(pid_t pid, std::optional<int>& status,
                                  std::chrono::milliseconds timeout) {
  // Once reaped, the cached status is returned without calling waitpid again, because the pid may
  // by then belong to another process.
  if (status) return status;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = DecodeStatus(st);
      return status;
    }
    // Any waitpid error other than EINTR, such as the child already reaped elsewhere, is recorded
    // as status -1.
    if (r < 0 && errno != EINTR) {
      status = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  return WaitFor(pid_, status_, timeout);
}

// A zero timeout polls once without blocking.
bool Child::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void Child::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

int Child::Stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  // -pid_ reaches the whole process group that the spawn attributes created. The direct kill also
  // covers a child that has left its group.
  kill(-pid_, SIGTERM);
  kill(pid_, SIGTERM);
  if (auto s = Wait(grace)) {
    kill(-pid_, SIGKILL);  // whatever the child left in its group
    return *s;
  }
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  return Wait(std::chrono::seconds(10)).value_or(-1);
}

std::string Child::Stdout() const { return ReadFile(out_path_); }
std::string Child::Stderr() const { return ReadFile(err_path_); }

Forked::Forked(const std::function<int()>& body) {
  // Buffered output is flushed before fork so it is not written once by each process.
  std::fflush(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed: " + std::string(strerror(errno)));
  // _exit skips the parent's destructors and atexit handlers in the child. An exception, or a body
  // that never returns a code, gives 99.
  if (pid_ == 0) {
    int rc = 99;
    try {
      rc = body();
    } catch (...) {
      rc = 99;
    }
    std::fflush(nullptr);
    _exit(rc);
  }
}

Forked::~Forked() {
  // A child not yet reaped is killed and waited for, so no zombie is left behind.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

std::optional<int> Forked::Wait(std::chrono::milliseconds timeout) {
  return WaitFor(pid_, status_, timeout);
}

void Forked::Signal(int sig) {
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

SyncPipe::SyncPipe() {
  if (pipe2(fd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

SyncPipe::~SyncPipe() {
  close(fd_[0]);
  close(fd_[1]);
}

// A partial write is continued from where it stopped. A zero or failed write other than EINTR
// returns false.
bool SyncPipe::Send(const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd_[1], p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool SyncPipe::Receive(void* data, size_t length, std::chrono::milliseconds timeout) {
  char* p = static_cast<char*>(data);
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (length > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed each round, so the whole read shares a single deadline.
    if (left.count() < 0) return false;
    pollfd q{fd_[0], POLLIN, 0};
    int r = poll(&q, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = read(fd_[0], p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds timeout, const SpawnOptions& options) {
  // `dir` outlives the Child, so the stdin file exists for the whole run.
  TempDir dir;
  SpawnOptions o = options;
  // The stdin file is only written from `input` when the caller named none.
  if (o.stdin_file.empty()) {
    o.stdin_file = dir / "stdin";
    WriteFile(o.stdin_file, input);
  }
  RunResult r;
  Child c(argv, o);
  auto s = c.Wait(timeout);
  // On timeout the child is stopped with 500 ms of grace and the status is -1, even though its
  // output read below is still returned.
  r.status = s ? *s : (c.Stop(std::chrono::milliseconds(500)), -1);
  r.out = c.Stdout();
  r.err = c.Stderr();
  return r;
}

}  // namespace kuvztest
