// The supervising parent and its worker processes.
#include "kuvserver/workers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>

#include "lib/util/nativefile.h"

namespace kuvserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRestartPause = std::chrono::seconds(1);  // between two starts of one worker
constexpr auto kStopGrace = std::chrono::seconds(10);    // SIGTERM to SIGKILL at the end
constexpr int kStartTries = 3;                           // starts in a row that fail, then given up

volatile sig_atomic_t gStopSignal = 0;
volatile sig_atomic_t gChildEnded = 0;
NetServer* gWorkerServer = nullptr;

void OnParentStop(int sig) { gStopSignal = sig; }
void OnChild(int) { gChildEnded = 1; }
void OnWorkerStop(int) {
  if (gWorkerServer) gWorkerServer->Stop();
}

// SIGTERM and SIGINT to `stop`, SIGCHLD to `child` (with `childFlags`).
void Handle(void (*stop)(int), void (*child)(int), int childFlags) {
  struct sigaction sa{};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = child;
  sa.sa_flags = childFlags;
  sigaction(SIGCHLD, &sa, nullptr);
}

struct Worker {
  int index = 0;
  pid_t pid = 0;      // 0: not running
  int ready = -1;     // read end of the start-up pipe: "R" once started, else why not
  int failures = 0;   // starts in a row that failed
  bool given_up = false;
  Clock::time_point started{};
  Clock::time_point restart_at{};
};

std::string Describe(int status) {
  if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    const char* name = strsignal(sig);
    return "was killed by signal " + std::to_string(sig) + (name ? std::string(" (") + name + ")" : std::string());
  }
  return "ended (status " + std::to_string(status) + ")";
}

class Supervisor {
 public:
  Supervisor(Service& service, NetServer& server, int count)
      : service_(service), server_(server), workers_(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) workers_[static_cast<size_t>(i)].index = i + 1;
  }

  int Run() {
    void* shared = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      std::fprintf(stderr, "kuvserver: shared memory for the workers: %s\n", std::strerror(errno));
      return 1;
    }
    numbers_ = new (shared) std::atomic<int>(1);

    // The parent takes its signals only while it waits (ppoll), so that no flag is missed.
    sigset_t mine;
    sigemptyset(&mine);
    sigaddset(&mine, SIGTERM);
    sigaddset(&mine, SIGINT);
    sigaddset(&mine, SIGCHLD);
    sigprocmask(SIG_BLOCK, &mine, &original_mask_);
    waiting_mask_ = original_mask_;
    sigdelset(&waiting_mask_, SIGTERM);
    sigdelset(&waiting_mask_, SIGINT);
    sigdelset(&waiting_mask_, SIGCHLD);
    Handle(OnParentStop, OnChild, SA_NOCLDSTOP);

    for (Worker& w : workers_)
      if (!Spawn(w)) return Shutdown(1);
    if (!AwaitReady()) return Shutdown(1);

    std::printf("kuvserver: listening on %s:%d\n", service_.config().address.c_str(), server_.port());
    std::fflush(stdout);

    while (!gStopSignal) {
      int timeout = -1;
      const auto now = Clock::now();
      bool left = false;
      for (const Worker& w : workers_) left = left || !w.given_up;
      if (!left) {
        std::fprintf(stderr, "kuvserver: no worker is left; stopping\n");
        return Shutdown(1);
      }
      for (const Worker& w : workers_) {
        if (w.pid != 0 || w.given_up) continue;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(w.restart_at - now).count();
        const int t = ms <= 0 ? 0 : static_cast<int>(ms);
        if (timeout < 0 || t < timeout) timeout = t;
      }
      Wait(timeout);
      Reap(true);
      if (gStopSignal) break;
      for (Worker& w : workers_)
        if (w.pid == 0 && !w.given_up && w.restart_at <= Clock::now()) Spawn(w);
    }
    return Shutdown(0);
  }

 private:
  // Forks one worker; false when fork fails (then it is tried again after a pause).
  bool Spawn(Worker& w) {
    int ready[2] = {-1, -1};
    if (pipe2(ready, O_CLOEXEC) != 0) {
      std::fprintf(stderr, "kuvserver: pipe: %s\n", std::strerror(errno));
      w.restart_at = Clock::now() + kRestartPause;
      return false;
    }
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      std::fprintf(stderr, "kuvserver: worker %d: fork: %s\n", w.index, std::strerror(errno));
      if (ready[0] >= 0) close(ready[0]), close(ready[1]);
      w.restart_at = Clock::now() + kRestartPause;
      return false;
    }
    if (pid == 0) RunWorker(ready[1], ready[0], parent);
    w.pid = pid;
    w.started = Clock::now();
    status_.erase(w.index);
    close(ready[1]);
    w.ready = ready[0];
    return true;
  }

  // What a worker said on its start-up pipe, to its end: "R" once started, else "E" and why
  // it could not start; empty when it ended before either.
  static std::string Said(int fd) {
    std::string said;
    char buf[512];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || said.size() > 4096) break;
      said.append(buf, static_cast<size_t>(n));
    }
    return said;
  }

  [[noreturn]] void RunWorker(int ready_write, int ready_read, pid_t parent) {
    if (ready_read >= 0) close(ready_read);
    for (const Worker& o : workers_)
      if (o.ready >= 0) close(o.ready);
    // End with the parent, even when it is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    // Why it cannot start goes to the parent, which says it in one line.
    auto tell = [ready_write](const std::string& what) {
      [[maybe_unused]] ssize_t n = write(ready_write, what.data(), what.size());
    };
    std::string err = server_.BecomeWorker(numbers_);
    // The databases' files are the parent's: each worker reads them through files of its own.
    if (const int e = err.empty() ? NativeOwnOpenFiles() : 0; e != 0)
      err = std::string("cannot open the databases' files anew: ") + std::strerror(e);
    if (!err.empty()) {
      tell("E" + err);
      _exit(1);
    }
    gWorkerServer = &server_;
    Handle(OnWorkerStop, SIG_DFL, 0);
    sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
    tell("R");
    close(ready_write);
    server_.Run();
    std::fflush(nullptr);
    _exit(0);
  }

  // Waits until every worker has loaded its databases; false when one could not (it said
  // why on standard error) or a stop was asked.
  bool AwaitReady() {
    while (!gStopSignal) {
      std::vector<pollfd> fds;
      std::vector<Worker*> owners;
      for (Worker& w : workers_)
        if (w.ready >= 0) {
          fds.push_back({w.ready, POLLIN, 0});
          owners.push_back(&w);
        }
      if (fds.empty()) return true;
      const int n = ppoll(fds.data(), fds.size(), nullptr, &waiting_mask_);
      if (n < 0 && errno != EINTR) {
        std::fprintf(stderr, "kuvserver: poll: %s\n", std::strerror(errno));
        return false;
      }
      for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        Worker& w = *owners[i];
        const std::string said = Said(w.ready);
        close(w.ready);
        w.ready = -1;
        if (said == "R") continue;
        // Ended before it was ready: its own error stops the start; a worker killed from
        // outside is started again.
        int status = 0;
        if (waitpid(w.pid, &status, 0) == w.pid) w.pid = 0;
        if (w.pid == 0 && said.empty() && WIFSIGNALED(status) && !gStopSignal) {
          std::fprintf(stderr, "kuvserver: worker %d %s while starting; starting it again\n", w.index,
                       Describe(status).c_str());
          if (Spawn(w)) continue;
        }
        std::fprintf(stderr, "kuvserver: worker %d did not start: %s\n", w.index,
                     said.size() > 1 ? said.c_str() + 1 : Describe(status).c_str());
        return false;
      }
    }
    return false;
  }

  void Wait(int timeout_ms) {
    if (gStopSignal || gChildEnded) return;
    timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
    ppoll(nullptr, 0, timeout_ms < 0 ? nullptr : &ts, &waiting_mask_);
  }

  // Collects the workers that ended; while serving, each is logged and given a restart time.
  void Reap(bool serving) {
    gChildEnded = 0;
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
      for (Worker& w : workers_) {
        if (w.pid != pid) continue;
        w.pid = 0;
        status_[w.index] = status;
        const std::string said = w.ready >= 0 ? Said(w.ready) : "R";
        if (w.ready >= 0) close(w.ready), w.ready = -1;
        if (!serving || gStopSignal) continue;
        w.restart_at = std::max(Clock::now(), w.started + kRestartPause);
        if (said == "R" || (said.empty() && WIFSIGNALED(status))) {
          w.failures = 0;
          std::fprintf(stderr, "kuvserver: worker %d (pid %d) %s; starting it again\n", w.index, static_cast<int>(pid),
                       Describe(status).c_str());
          continue;
        }
        const std::string why = said.size() > 1 ? said.substr(1) : Describe(status);
        w.given_up = ++w.failures >= kStartTries;
        if (w.given_up)
          std::fprintf(stderr, "kuvserver: worker %d could not start: %s; given up after %d tries\n", w.index,
                       why.c_str(), kStartTries);
        else
          std::fprintf(stderr, "kuvserver: worker %d could not start: %s; starting it again\n", w.index, why.c_str());
      }
    }
  }

  // Stops every worker, waits for them, and works out the exit status.
  int Shutdown(int status) {
    for (Worker& w : workers_) {
      if (w.ready >= 0) close(w.ready), w.ready = -1;
      if (w.pid != 0) kill(w.pid, SIGTERM);
    }
    const auto deadline = Clock::now() + kStopGrace;
    bool killed = false;
    for (;;) {
      Reap(false);
      bool running = false;
      for (const Worker& w : workers_) running = running || w.pid != 0;
      if (!running) break;
      if (!killed && Clock::now() >= deadline) {
        for (const Worker& w : workers_)
          if (w.pid != 0) {
            std::fprintf(stderr, "kuvserver: worker %d (pid %d) did not stop; killing it\n", w.index, static_cast<int>(w.pid));
            kill(w.pid, SIGKILL);
          }
        killed = true;
      }
      gChildEnded = 0;
      timespec ts{0, 100 * 1000000L};
      ppoll(nullptr, 0, &ts, &waiting_mask_);
    }
    if (status == 0) {
      for (const auto& [index, st] : status_)
        if (!(WIFEXITED(st) && WEXITSTATUS(st) == 0)) {
          std::fprintf(stderr, "kuvserver: worker %d %s at the stop\n", index, Describe(st).c_str());
          status = 1;
        }
    }
    return status;
  }

  Service& service_;
  NetServer& server_;
  std::vector<Worker> workers_;
  std::map<int, int> status_;  // the last status of each worker, by index
  std::atomic<int>* numbers_ = nullptr;
  sigset_t original_mask_{};
  sigset_t waiting_mask_{};
};

}  // namespace

bool ParseWorkers(const std::string& value, int* out) {
  if (value == "auto" || value == "0") {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    *out = n < 1 ? 1 : static_cast<int>(std::min<long>(n, kMaxWorkers));
    return true;
  }
  return ParseNumber(value, 1, kMaxWorkers, out);
}

int SuperviseWorkers(Service& service, NetServer& server, int workers) {
  return Supervisor(service, server, workers).Run();
}

}  // namespace kuvserver
