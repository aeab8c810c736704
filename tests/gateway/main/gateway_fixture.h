// A gateway installation for end-to-end tests: a temporary directory, a free port, the
// configuration items the tasks read, and the main task started there.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cctype>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/ipc/ipc.h"
#include "lib/platform/names.h"
#include "tests/support/process.h"

namespace kuvztest {

class Gateway {
 public:
  Gateway() : port_(FreeTcpPort()) {
    conf_["tcpip_port"] = std::to_string(port_);
    conf_["kuvzconn"] = program_;
    conf_["logfile"] = dir_ / "kuvz.log";
    env_["ASAN_OPTIONS"] = "detect_leaks=0";
  }
  ~Gateway() { KillHandlers(); }

  static std::string Program() { return ProgramPath("kuvz3950"); }
  // The program this installation runs (and names as kuvzconn): this build's, or the same
  // build installed where another user can run it (ProgramRootFor, tests/support/localuser.h).
  const std::string& program() const { return program_; }
  void UseProgramsIn(const std::string& root) {
    program_ = root + "/bin/kuvz3950";
    conf_["kuvzconn"] = program_;
  }
  int port() const { return port_; }
  const TempDir& dir() const { return dir_; }
  std::map<std::string, std::string>& env() { return env_; }
  // Items of the installation's kuvsrvr.cfg, written before each start.
  std::map<std::string, std::string>& conf() { return conf_; }
  // A whole kuvsrvr.cfg written as it is, in place of conf() when not empty.
  std::string& confText() { return confText_; }
  // Put before the program's path on every command line (setpriv ...: another user).
  std::vector<std::string>& prefix() { return prefix_; }
  // Standard descriptors (of 0, 1, 2) the gateway is started with closed.
  std::vector<int>& closed() { return closed_; }
  SpawnOptions Options(const std::string& stdin_file = "") const {
    std::string cfg = confText_;
    if (cfg.empty()) {
      for (const auto& [item, value] : conf_) cfg += item + " = \"" + value + "\"\n";
    }
    WriteFile(dir_ / "kuvsrvr.cfg", cfg);
    // A password in it is for the gateway's user alone, as the start demands.
    if (cfg.find("KUV.PASSWORD") != std::string::npos) chmod((dir_ / "kuvsrvr.cfg").c_str(), 0600);
    SpawnOptions o;
    o.cwd = dir_.path();
    o.env = env_;
    o.stdin_file = stdin_file;
    o.closed = closed_;
    return o;
  }

  // Starts "kuvz3950 -m" and waits until it listens and (with `settle`) until the
  // handler of the probing connection has ended and its slot is free again.
  Child& Start(bool settle = true) {
    std::vector<std::string> argv = prefix_;
    argv.insert(argv.end(), {program_, "-m"});
    main_ = std::make_unique<Child>(argv, Options());
    listening_ = WaitForPort(port_, std::chrono::seconds(20));
    if (listening_ && settle) {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // The main task accepts a second after it listens: the probe's handler comes first.
      WaitLog("Connection handler started", std::chrono::seconds(20));
      while (!Handlers().empty() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return *main_;
  }
  bool listening() const { return listening_; }
  Child& main() { return *main_; }
  void Forget() { main_.reset(); }

  RunResult Run(const std::vector<std::string>& args, const std::string& input = "") const {
    std::vector<std::string> argv = prefix_;
    argv.push_back(program_);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, input, std::chrono::seconds(60), Options());
  }

  std::string Log() const { return ReadFile(dir_ / "kuvz.log"); }
  // Waits until the log holds `text`.
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }
  // Waits until the log holds `text` with "%H" as the client's host as its slot names it:
  // its name or its address.
  bool WaitLogFromClient(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const size_t at = text.find("%H");
    const auto as = [&](const char* host) { return text.substr(0, at) + host + text.substr(at + 2); };
    const std::string byName = as("localhost"), byAddress = as("127.0.0.1");
    const auto end = std::chrono::steady_clock::now() + timeout;
    do {
      const std::string log = Log();
      if (log.find(byName) != std::string::npos || log.find(byAddress) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

  // How often the log holds `text`.
  size_t Count(const std::string& text) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until `n` associations have been accepted since the start (the port probe's
  // included) and have recorded themselves in their slots.
  bool WaitAccepted(size_t n) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Count("KUVZ3950 accepted connection") < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Waits until no handler of the main task lives.
  bool WaitNoHandlers(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!Handlers().empty()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  // Waits until the main task holds its full pool of idle spares (spare_handlers, default
  // 4), so that its descriptors (a control socket and a pidfd for each) can be counted.
  bool WaitSparesReady(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    const auto it = conf_.find("spare_handlers");
    const size_t want = it == conf_.end() ? 4 : static_cast<size_t>(std::atoi(it->second.c_str()));
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (Spares().size() != want) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last one's pidfd
    return true;
  }

  // The handlers of the main task: pid and command line ("... -n <slot>", or
  // "... -s <fd> -n <slot>" for a spare started ahead that was given a connection). Idle
  // spares are not handlers: Spares() lists them.
  std::map<int, std::string> Handlers() const { return Children(true); }
  std::map<int, std::string> Spares() const { return Children(false); }
  // Every child of the main task, idle spares included.
  std::map<int, std::string> AllChildren() const {
    std::map<int, std::string> all = Children(true);
    all.merge(Children(false));
    return all;
  }

  // The children of the main task that serve a connection (or the idle spares). The
  // spares the spare template makes are its children; the template itself is neither.
  // A template that ended (let go, or killed) leaves its copies to another parent: they
  // are known by the template's command line and this installation's directory.
  std::map<int, std::string> Children(bool serving) const {
    std::map<int, std::string> out;
    if (!main_) return out;
    const std::map<int, Proc> procs = Processes();
    std::set<int> parents{main_->pid()};
    for (const auto& [pid, p] : procs) {
      if (IsTemplateOf(p, main_->pid())) parents.insert(pid);
    }
    const auto ours = [&](int pid, const Proc& p) {
      if (parents.count(p.ppid) != 0) return true;
      if (p.cmd.find(" -t ") == std::string::npos || p.cmd.rfind(program_ + " ", 0) != 0) return false;
      std::error_code ec;
      const std::filesystem::path cwd = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
      return !ec && cwd == std::filesystem::weakly_canonical(dir_.path(), ec);
    };
    for (const auto& [pid, p] : procs) {
      // A copy not yet announced still bears the template's name.
      if (p.comm == kTemplateName || !ours(pid, p)) continue;
      std::string cmd = p.cmd;
      // A spare given a connection names itself after its slot.
      if (cmd.find(" -s ") != std::string::npos || cmd.find(" -t ") != std::string::npos) {
        if (p.comm.rfind("kuvz3950 -n ", 0) != 0) {
          if (!serving) out[pid] = cmd;
          continue;
        }
        cmd += p.comm.substr(8);  // " -n <slot>"
      }
      if (serving) out[pid] = cmd;
    }
    return out;
  }
  // The slot numbers of the live handlers.
  std::vector<int> HandlerSlots() const {
    std::vector<int> slots;
    for (const auto& [pid, cmd] : Handlers()) {
      const size_t at = cmd.find(" -n ");
      if (at != std::string::npos) slots.push_back(std::atoi(cmd.c_str() + at + 4));
    }
    return slots;
  }
  void KillHandlers() {
    for (const auto& [pid, cmd] : AllChildren()) kill(pid, SIGKILL);
    if (const int t = SpareTemplatePid(); t > 0) kill(t, SIGKILL);
  }
  // The pid of the main task's spare template ("kuvz3950 -t"), 0 when it has none.
  int SpareTemplatePid() const {
    if (!main_) return 0;
    for (const auto& [pid, p] : Processes()) {
      if (IsTemplateOf(p, main_->pid())) return pid;
    }
    return 0;
  }
  // The live processes (zombies left out) whose parent is `ppid`, with their command lines.
  static std::map<int, std::string> ChildrenOf(int ppid) {
    std::map<int, std::string> out;
    for (const auto& [pid, p] : Processes()) {
      if (p.ppid == ppid) out[pid] = p.cmd;
    }
    return out;
  }
  // The parent of a process, 0 when it has gone.
  static int ParentOf(int pid) {
    Proc p;
    return Stat(pid, &p) ? p.ppid : 0;
  }

 private:
  static constexpr const char* kTemplateName = "kuvz3950 -t";
  struct Proc {
    char state = 0;
    int ppid = 0;
    std::string cmd, comm;
  };
  static bool IsTemplateOf(const Proc& p, int main) { return p.ppid == main && p.comm == kTemplateName; }
  // The state and parent of a process; false when it has gone.
  static bool Stat(int pid, Proc* p) {
    const std::string all = ProcFile(pid, "stat");
    const size_t close = all.rfind(')');
    return close != std::string::npos && std::sscanf(all.c_str() + close + 1, " %c %d", &p->state, &p->ppid) == 2;
  }
  // Every live process (zombies left out), with its command line and name.
  static std::map<int, Proc> Processes() {
    std::map<int, Proc> out;
    DIR* d = opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
      const int pid = std::atoi(e->d_name);
      Proc p;
      if (pid <= 0 || !Stat(pid, &p) || p.state == 'Z') continue;
      p.cmd = ProcFile(pid, "cmdline");
      for (char& c : p.cmd) if (c == '\0') c = ' ';
      p.comm = ProcFile(pid, "comm");
      while (!p.comm.empty() && p.comm.back() == '\n') p.comm.pop_back();
      out[pid] = std::move(p);
    }
    closedir(d);
    return out;
  }
  // A /proc file of a process that may end while it is read: what could be read.
  static std::string ProcFile(int pid, const std::string& name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
  }

  TempDir dir_;
  int port_;
  std::string program_ = Program();
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> conf_;
  std::string confText_;
  std::vector<int> closed_;
  std::vector<std::string> prefix_;
  std::unique_ptr<Child> main_;
  bool listening_ = false;
};

// The /dev/shm files of an installation's shared segments that stand now (their names begin
// with its directory's own names, so that other installations' segments do not count; the
// rest is random).
inline std::vector<std::string> SegmentFiles(const std::string& dir) {
  char real[PATH_MAX];
  const std::string config = std::string(realpath(dir.c_str(), real) != nullptr ? real : dir.c_str()) + "/kuvsrvr.cfg";
  std::vector<std::string> files;
  for (const char* seg : {"IPC_SEG1", "IPC_SEG2", "IPC_SEG3", "IPC_SEG4"}) {
    char kernel[kPlatformNameSize];
    PlatformKernelName(IPC_GetKeyOf(config.c_str(), seg, 0), kernel);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) {
      if (e.path().filename().string().rfind(std::string(kernel) + ".", 0) == 0) files.push_back(e.path().string());
    }
  }
  return files;
}

// The /dev/shm file that follows from an installation's directory for its first segment:
// what another user can work out, and make first.
inline std::string GuessedSegmentFile(const std::string& dir) {
  char real[PATH_MAX];
  const std::string config = std::string(realpath(dir.c_str(), real) != nullptr ? real : dir.c_str()) + "/kuvsrvr.cfg";
  char kernel[kPlatformNameSize];
  PlatformKernelName(IPC_GetKeyOf(config.c_str(), "IPC_SEG1", 0), kernel);
  return std::string("/dev/shm/") + kernel;
}

// A plain TCP client on 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ConnectLoopback(port);
    connected_ = fd_ >= 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Closes with a reset, as a load balancer's health check does.
  void Reset() {
    const linger reset{1, 0};
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
  }
  bool Send(const std::vector<uint8_t>& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // True when the server closed the connection within the time-out (bytes are dropped).
  bool ClosedWithin(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[512];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace kuvztest
