#include "lib/platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/platform/dgram.h"
#include "lib/platform/event.h"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace {

// The event socket of this process, and the eventfd through which its own threads wake
// it. A forked child drops the parent's (see AtFork*).
struct Self {
  std::mutex lock;
  int fd = -1;
  ProcInfo info{};
  int wake = -1;
  std::atomic<bool> killed{false};  // a soft kill sent to itself
};
Self& self() {
  static Self s;
  return s;
}

void AtForkPrepare() { self().lock.lock(); }
void AtForkParent() { self().lock.unlock(); }
void AtForkChild() {
  Self& s = self();
  if (s.fd >= 0) close(s.fd);
  if (s.wake >= 0) close(s.wake);
  s.fd = -1;
  s.wake = -1;
  s.info = ProcInfo{};
  s.killed = false;
  s.lock.unlock();
}

// "kuvz.ev.<pid>.<nonce>": every event socket file of one pid begins with
// "kuvz.ev.<pid>.".
void EventName(const ProcInfo& p, char* out, size_t size) {
  std::snprintf(out, size, "kuvz.ev.%d.%08x", static_cast<int>(p.pid), p.nonce);
}

// Binds the event socket under the lock; 0 or errno.
int BindSelf(Self& s) {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
  if (s.fd >= 0) return 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    ProcInfo p{static_cast<int32_t>(getpid()), 0, 0};
    if (getrandom(&p.nonce, sizeof p.nonce, 0) != static_cast<ssize_t>(sizeof p.nonce)) {
      return errno ? errno : EIO;
    }
    char name[64];
    EventName(p, name, sizeof name);
    int fd;
    int rc = PlatformDgramBind(name, &fd);
    if (rc == EADDRINUSE) continue;  // a nonce drawn twice: draw again
    if (rc != 0) return rc;
    s.fd = fd;
    s.info = p;
    return 0;
  }
  return EADDRINUSE;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

// The wake eventfd, made under the lock at first use; -1 when none can be made.
int WakeLocked(Self& s) {
  if (s.wake < 0) s.wake = PlatformEventCreate();
  return s.wake;
}

// Takes what the process's own threads sent it.
PlatformEvents TakeWake(Self& s, int wake) {
  PlatformEvents ev;
  if (wake >= 0 && PlatformEventTake(wake)) ev.awaken = true;
  if (s.killed.exchange(false)) ev.kill = true;
  return ev;
}

}  // namespace

int PlatformSelfProcInfo(ProcInfo* out) {
  Self& s = self();
  std::lock_guard<std::mutex> g(s.lock);
  const int rc = BindSelf(s);
  *out = s.info;
  return rc;
}

int PlatformEventSocket(void) {
  Self& s = self();
  std::lock_guard<std::mutex> g(s.lock);
  return BindSelf(s) == 0 ? s.fd : -1;
}

int PlatformWakeEvent(void) {
  Self& s = self();
  std::lock_guard<std::mutex> g(s.lock);
  return WakeLocked(s);
}

int PlatformSignalProcess(const ProcInfo& target, char code) {
  if (target.pid <= 0) return ESRCH;
  {
    // A thread of this process wakes it in-process: no socket, no credentials.
    Self& s = self();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.fd >= 0 && target.pid == s.info.pid && target.nonce == s.info.nonce) {
      const int wake = WakeLocked(s);
      if (wake >= 0) {
        if (code == kPlatformSoftKill) s.killed = true;
        if (PlatformEventSet(wake)) return 0;
        return errno != 0 ? errno : EIO;
      }
    }
  }
  char name[64];
  EventName(target, name, sizeof name);
  // An awaken never waits: a full queue already holds one. A kill waits a little for room.
  const int rc = PlatformDgramSend(name, &code, 1, code == kPlatformAwaken ? 0 : 2000);
  if (rc == ECONNREFUSED) return ESRCH;
  if (rc == EAGAIN && code == kPlatformAwaken) return 0;
  return rc;
}

bool PlatformProcessAnswers(const ProcInfo& target) {
  if (target.pid <= 0) return false;
  char name[64];
  EventName(target, name, sizeof name);
  return PlatformDgramBound(name);
}

PlatformEvents PlatformTakeWake(void) {
  Self& s = self();
  int wake;
  {
    std::lock_guard<std::mutex> g(s.lock);
    wake = s.wake;
  }
  return TakeWake(s, wake);
}

PlatformEvents PlatformDrainEvents(void) {
  PlatformEvents ev = PlatformTakeWake();
  const PlatformEvents more = PlatformDrainEventSocket();
  ev.awaken = ev.awaken || more.awaken;
  ev.kill = ev.kill || more.kill;
  ev.foreign += more.foreign;
  return ev;
}

PlatformEvents PlatformDrainEventSocket(void) {
  PlatformEvents ev;
  const int fd = PlatformEventSocket();
  if (fd < 0) return ev;
  for (;;) {
    char buf[64];
    size_t n;
    const PlatformDgram r = PlatformDgramReceive(fd, buf, sizeof buf, &n, nullptr);
    if (r == PlatformDgram::kNone || r == PlatformDgram::kFailed) break;
    if (r == PlatformDgram::kForeign) {
      ++ev.foreign;
      continue;
    }
    if (r != PlatformDgram::kData) continue;
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == kPlatformAwaken) ev.awaken = true;
      if (buf[i] == kPlatformSoftKill) ev.kill = true;
    }
  }
  return ev;
}

int PlatformHardKill(const ProcInfo& target) {
  if (target.pid <= 0) return EINVAL;
  const int pidfd = PidfdOpen(target.pid);
  if (pidfd < 0) return errno == EINVAL ? ESRCH : errno;
  // The pidfd was opened first: if the process it names still answers to the ProcInfo
  // now, it is the one the ProcInfo names (its event socket dies with it).
  int rc = 0;
  if (!PlatformProcessAnswers(target)) {
    rc = ESRCH;
  } else if (syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
    rc = errno;
  }
  close(pidfd);
  return rc;
}

void PlatformRemoveProcessFiles(int32_t pid) {
  if (pid <= 0) return;
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "kuvz.ev.%d.", static_cast<int>(pid));
  PlatformDgramSweep(prefix);
}

namespace {
std::atomic<void (*)(void)> gQuickExitHook{nullptr};
}  // namespace

void PlatformSetQuickExitHook(void (*hook)(void)) { gQuickExitHook = hook; }

void PlatformQuickExit(int status) {
  if (void (*hook)(void) = gQuickExitHook.exchange(nullptr); hook != nullptr) hook();
  PlatformDgramUnbindOwn();
  _exit(status);
}

bool PlatformPidAlive(int32_t pid) {
  if (pid <= 0) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

bool PlatformSplitCommandLine(const char* line, std::vector<std::string>* words) {
  words->clear();
  const char* p = line;
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
    if (*p == '\0') break;
    std::string word;
    bool quoted = false;
    for (; *p != '\0'; ++p) {
      if (!quoted && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) break;
      if (*p == '\\' && p[1] == '"') {
        word += '"';
        ++p;
      } else if (*p == '"') {
        quoted = !quoted;
      } else {
        word += *p;
      }
    }
    if (quoted) return false;
    words->push_back(word);
  }
  return !words->empty();
}

int PlatformProcessWait(int pidfd, int timeout_ms, int* status) {
  pollfd p{pidfd, POLLIN, 0};
  const int n = PlatformPoll(&p, 1, timeout_ms);
  if (n < 0) return -1;
  if (n == 0) return 0;
  siginfo_t info{};
  int rc;
  do {
    rc = waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && errno == ECHILD) {
    if (status != nullptr) *status = -1;  // it ended (the pidfd said so) as another's child
    return 1;
  }
  if (rc != 0) return -1;
  if (status != nullptr) {
    *status = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
  }
  return 1;
}

void PlatformSetProcessName(const char* name) {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  (void)prctl(PR_SET_NAME, cut, 0, 0, 0);
}

void PlatformKeepOutOfCoreDumps(void) { (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

pid_t PlatformForkCopy(void) { return fork(); }

int PlatformOwnOpenFile(int fd) {
  const int status = fcntl(fd, F_GETFL);
  const int fdFlags = fcntl(fd, F_GETFD);
  if (status < 0 || fdFlags < 0) return errno;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // The descriptor's entry in /proc opens the file it holds, not the name it was opened by.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const int fresh = open(self.c_str(), (status & (O_ACCMODE | O_APPEND)) | O_CLOEXEC);
  if (fresh < 0) return errno;
  int err = 0;
  if (at >= 0 && lseek(fresh, at, SEEK_SET) != at) err = errno;
  if (err == 0 && dup3(fresh, fd, (fdFlags & FD_CLOEXEC) ? O_CLOEXEC : 0) < 0) err = errno;
  close(fresh);
  return err;
}

namespace {

void NoteChild(int) {}

// SIGCHLD is blocked but while PlatformWaitReaping waits, so that a child's end either
// comes before the wait's reaping or ends the wait.
sigset_t gReapingWaitMask;
bool gReaping = false;

// Reaps the children that have ended, each after removing the socket files it left (while
// it is a zombie its pid is not given to another process).
void ReapEnded() {
  for (;;) {
    siginfo_t info{};
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
    PlatformRemoveProcessFiles(info.si_pid);
    int status;
    while (waitpid(info.si_pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int PlatformWaitReaping(int fd) {
  if (!gReaping) {
    struct sigaction sa {};
    sa.sa_handler = NoteChild;  // no SA_RESTART: the wait ends
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGCHLD, &sa, nullptr) != 0) return errno;
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    if (sigprocmask(SIG_BLOCK, &chld, &gReapingWaitMask) != 0) return errno;
    sigdelset(&gReapingWaitMask, SIGCHLD);
    gReaping = true;
  }
  for (;;) {
    ReapEnded();
    pollfd p{fd, POLLIN, 0};
    const int n = ppoll(&p, 1, nullptr, &gReapingWaitMask);
    if (n > 0) {
      ReapEnded();
      return 0;
    }
    if (n < 0 && errno != EINTR) return errno;
  }
}

void PlatformEndReaping(void) {
  if (!gReaping) return;
  gReaping = false;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  (void)sigaction(SIGCHLD, &sa, nullptr);
  (void)sigprocmask(SIG_SETMASK, &gReapingWaitMask, nullptr);
}

int PlatformSelfPidfd(void) { return PidfdOpen(getpid()); }

void PlatformProcessClose(int pidfd) {
  if (pidfd >= 0) close(pidfd);
}

int PlatformChildSignal(int pidfd, int sig) {
  if (pidfd < 0) return EINVAL;
  return syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 0 : errno;
}

int PlatformChildKill(int pidfd) { return PlatformChildSignal(pidfd, SIGKILL); }

