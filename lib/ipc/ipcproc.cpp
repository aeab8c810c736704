// Process identity, waits, wake-ups, kills, alarms, logging, object names and process start.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/platform/clock.h"
#include "lib/platform/dgram.h"
#include "lib/platform/event.h"
#include "lib/platform/ownfile.h"
#include "lib/platform/process.h"
#include "lib/platform/program.h"
#include "lib/util/nativefs.h"
#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcstate.h"

namespace {

constexpr int kMaxAlarms = 6;

struct Alarms {
  std::mutex lock;
  IPCHandle handles[kMaxAlarms];
  int count = 0;
};
Alarms& alarms() {
  static Alarms a;
  return a;
}

std::mutex& log_lock() {
  static std::mutex m;
  return m;
}

// The platform's 24-character date text: "Tue Dec  5 03:07:09 2026".
void DateText(char out[32]) {
  const time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  strftime(out, 32, "%a %b %e %H:%M:%S %Y", &t);
}

// Logs an unreachable process the way the core always has.
void LogUnreachable(int rc, const ProcInfo* p, const char* caller) {
  if (rc == ESRCH) {
    IPC_LogMsg(0, "Process %d not found in %s\n", static_cast<int>(p->pid), caller);
  } else {
    IPC_LogMsg(0, "Cannot set event in process %d in %s, error %d\n", static_cast<int>(p->pid),
               caller, rc);
  }
}

int SignalProcess(const ProcInfo* p, char code, const char* caller) {
  if (p == nullptr || p->pid == 0) return cFALSE;
  const int rc = PlatformSignalProcess(*p, code);
  if (rc != 0) {
    LogUnreachable(rc, p, caller);
    return cFALSE;
  }
  return cTRUE;
}

}  // namespace

IPCState& IPCTask(void) {
  static IPCState s;
  return s;
}

ProcInfo* IPC_GetPID(ProcInfo* out) {
  const int rc = PlatformSelfProcInfo(out);
  CoreAssertText(rc == 0, "moi.events [WAKEUP_EVENT]");
  return out;
}

uint32_t IPC_Interval(uint32_t* ms) {
  const uint64_t now = PlatformTickMs64();
  if (ms != nullptr) *ms = static_cast<uint32_t>(now % 1000);
  return static_cast<uint32_t>(now / 1000);
}

bool IPCWait(int seconds, int extra_fd, bool* extra_ready, int watch_fd, bool* watch_ready) {
  if (extra_ready != nullptr) *extra_ready = false;
  if (watch_ready != nullptr) *watch_ready = false;
  const int events = PlatformEventSocket();
  const int wake = PlatformWakeEvent();
  CoreAssertText(events >= 0 && wake >= 0, "moi.events [WAKEUP_EVENT]");
  const uint32_t start = PlatformTickMs();
  const int64_t limit = seconds < 0 ? -1 : static_cast<int64_t>(seconds) * 1000;
  for (;;) {
    // One poll tells what is there: nothing is read that has not arrived.
    pollfd fds[4 + kMaxAlarms];
    int n = 0;
    fds[n++] = pollfd{wake, POLLIN, 0};
    fds[n++] = pollfd{events, POLLIN, 0};
    const int extra = extra_fd >= 0 ? n : -1;
    if (extra_fd >= 0) fds[n++] = pollfd{extra_fd, POLLIN, 0};
    const int watch = watch_fd >= 0 ? n : -1;
    if (watch_fd >= 0) fds[n++] = pollfd{watch_fd, POLLIN, 0};
    const int first_alarm = n;
    {
      Alarms& a = alarms();
      std::lock_guard<std::mutex> g(a.lock);
      for (int i = 0; i < a.count; ++i) fds[n++] = pollfd{a.handles[i], POLLIN, 0};
    }
    int wait = -1;
    if (limit >= 0) {
      const int64_t spent = PlatformTickMs() - start;
      if (spent >= limit) wait = 0;
      else wait = static_cast<int>(limit - spent);
    }
    const int ready = PlatformPoll(fds, n, wait);
    if (ready < 0) return false;
    if (ready == 0) {
      if (wait == 0) return false;
      continue;  // the clock decides
    }
    bool woken = false;
    if (fds[0].revents != 0) {
      const PlatformEvents ev = PlatformTakeWake();
      if (ev.kill) exit(0);
      woken = ev.awaken;
    }
    if (fds[1].revents != 0) {
      const PlatformEvents ev = PlatformDrainEventSocket();
      if (ev.foreign > 0) IPC_Debug("IPC: %d event(s) of another user dropped\n", ev.foreign);
      if (ev.kill) exit(0);
      woken = woken || ev.awaken;
    }
    if (extra >= 0 && fds[extra].revents != 0) {
      if (extra_ready != nullptr) *extra_ready = true;
      woken = true;
    }
    if (watch >= 0 && fds[watch].revents != 0) {
      if (watch_ready != nullptr) *watch_ready = true;
      woken = true;
    }
    for (int i = first_alarm; i < n; ++i) {
      if (fds[i].revents != 0 && PlatformEventTake(fds[i].fd)) woken = true;
    }
    if (woken) return true;
  }
}

int IPC_Sleep(int seconds) { return IPCWait(seconds, -1, nullptr) ? seconds : 0; }

int IPC_Awaken(const ProcInfo* process) {
  return SignalProcess(process, kPlatformAwaken, "IPC_Awaken");
}

int IPC_Kill(const ProcInfo* process, int hard) {
  if (!hard) return SignalProcess(process, kPlatformSoftKill, "IPC_Kill");
  if (process == nullptr) return cFALSE;
  const int rc = PlatformHardKill(*process);
  if (rc == ESRCH) LogUnreachable(rc, process, "IPC_Kill");
  return rc == 0 ? cTRUE : cFALSE;
}

void IPC_SetAlarm(IPCHandle alarm) {
  Alarms& a = alarms();
  std::lock_guard<std::mutex> g(a.lock);
  for (int i = 0; i < a.count; ++i) {
    if (a.handles[i] == alarm) return;
  }
  const int free = a.count < kMaxAlarms ? a.count : -1;
  CoreAssert(free >= 0);
  if (free < 0) return;
  a.handles[a.count++] = alarm;
}

void IPC_ClearAlarm(IPCHandle alarm, int die_on_error) {
  Alarms& a = alarms();
  std::unique_lock<std::mutex> g(a.lock);
  for (int i = 0; i < a.count; ++i) {
    if (a.handles[i] == alarm) {
      for (int j = i + 1; j < a.count; ++j) a.handles[j - 1] = a.handles[j];
      --a.count;
      return;
    }
  }
  g.unlock();
  if (die_on_error) CoreAssert(!die_on_error);
}

namespace {

// Log writes that failed since the last one that worked, and why the first failed.
struct LogTrouble {
  unsigned lost = 0;
  int error = 0;
};
LogTrouble& log_trouble() {
  static LogTrouble t;
  return t;
}

// Writes all of `text` to `fd`; 0 or the errno of the failure.
int WriteAll(int fd, const char* text, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, text, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    text += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

std::string IPC_EscapeControlBytes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string IPC_EscapeLogText(const char* text) {
  size_t n = std::strlen(text);
  size_t ends = 0;  // the line's own end: the newlines it finishes with
  while (ends < n && text[n - 1 - ends] == '\n') ++ends;
  n -= ends;
  std::string out = IPC_EscapeControlBytes(std::string_view(text, n));
  out.append(ends, '\n');
  return out;
}

void IPC_LogMsg(int echo, const char* format, ...) {
  const int pid = static_cast<int>(getpid());
  va_list args;
  va_start(args, format);
  char small[1024];
  std::string message;
  const int need = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (need < 0) return;
  if (static_cast<size_t>(need) < sizeof small) {
    message = small;
  } else {
    message.resize(static_cast<size_t>(need) + 1);
    va_start(args, format);
    std::vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    message.resize(static_cast<size_t>(need));
  }
  // Messages carry names and texts from clients and servers: a control byte in them must
  // not start a line of its own in the log or on the console.
  const std::string text = IPC_EscapeLogText(message.c_str());
  std::lock_guard<std::mutex> g(log_lock());
  if (echo) {
    std::printf("%d: %s", pid, text.c_str());
    std::fflush(stdout);
  }
  FILE* log = IPCTask().log;
  if (log == nullptr) return;
  char date[32];
  DateText(date);
  char head[64];
  std::snprintf(head, sizeof head, "%d: %s - ", pid, date);
  LogTrouble& t = log_trouble();
  std::string line;
  if (t.lost != 0) {
    char note[160];
    std::snprintf(note, sizeof note, "%s%u log line(s) could not be written (%s)\n", head, t.lost,
                  std::strerror(t.error));
    line = note;
  }
  line += head;
  line += text;
  // One write of the whole line on the descriptor (opened for appending): nothing of it
  // waits in a stream buffer to be written half later, and lines of several processes do
  // not mix.
  std::fflush(log);
  const int rc = WriteAll(fileno(log), line.data(), line.size());
  if (rc == 0) {
    t.lost = 0;
    return;
  }
  // A full disk or a file-size limit: serving goes on; one notice now, a count later.
  if (t.lost++ == 0) {
    t.error = rc;
    std::fprintf(stderr, "%d: the log file cannot be written (%s); serving goes on\n", pid, std::strerror(rc));
  }
}

void IPC_Debug(const char* format, ...) {
  if (IPCTask().show_debug == 0) return;
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "%d: ", static_cast<int>(getpid()));
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void IPC_DebugN(int level, const char* format, ...) {
  if (level != IPCTask().show_debugn) return;
  va_list args;
  va_start(args, format);
  std::fprintf(stderr, "%d: ", static_cast<int>(getpid()));
  std::vfprintf(stderr, format, args);
  va_end(args);
}

char* IPC_GetKey(const char* tag, int index) { return IPC_GetKeyOf(IPCTask().config_path, tag, index); }

char* IPC_GetKeyOf(const char* config_path, const char* tag, int index) {
  static thread_local char key[128 + 24 + 8];
  CoreAssertText(std::strlen(tag) < 24 && static_cast<unsigned>(index) <= 999,
                 "strlen (tagname) < 24 && (DWORD) index <= 999");
  // The root: the configuration path up to and with its last separator, as it is spelled.
  // Nothing is folded (case, "/" against "_"): on a case-sensitive file system two folders
  // that differ only so are two installations, and must never share a queue or a segment.
  // The separator kept before the tag makes root and tag apart unambiguous.
  const char* path = config_path;
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (*p == '\\' || *p == '/') last = p;
  }
  size_t n = 0;
  if (last != nullptr) {
    n = std::min<size_t>(static_cast<size_t>(last - path) + 1, 127);
    std::memcpy(key, path, n);
  }
  std::snprintf(key + n, sizeof key - n, "%.23s", tag);
  const unsigned i = static_cast<unsigned>(index) <= 999 ? static_cast<unsigned>(index) : 0;
  if (i != 0) {
    const size_t len = std::strlen(key);
    std::snprintf(key + len, sizeof key - len, "_%u", i);
  }
  return key;
}

const char* IPC_Root(void) { return IPCTask().rooted ? QbRootGet() : ""; }
const char* IPC_TaskName(void) { return IPCTask().task; }

const char* IPC_ServiceUser(void) {
  static std::string user;  // kept for the caller until the next call
  const char* item = IPC_GetConfItem("service_user");
  user = item != nullptr ? item : "kuv";
  return user.c_str();
}

FILE* IPCOpenLog(const char* file) {
  // A copy: the name may stand in the buffer that the next configuration item reuses.
  const std::string kept = file;
  const char* name = kept.c_str();
  // The log may lie in a folder other users can write: it is never opened through a link
  // (nor a FIFO that would hold the start), and a file there must be our own. A log kept
  // from an older run may have been made readable by others; the log can carry user names
  // and queries, so it is narrowed to the owner like a new one.
  const OwnFileResult r = PlatformOpenOwnFile(name, {.narrow = true});
  const std::string self = PlatformUserName(geteuid());
  switch (r.fault) {
    case OwnFileFault::none: break;
    case OwnFileFault::folderOwner: {
      // A log of another user in that user's own folder: the live log of a gateway run as
      // that user (a root console is told whose it is, not to remove it).
      struct stat st {};
      if (lstat(name, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == r.owner && PlatformMadeByOwnerOrRoot(name, r.owner)) {
        const std::string owner = PlatformUserName(r.owner);
        SBadEnd("Cannot open log file %s: it belongs to %s (uid %lu), not to %s, in a folder only that user or root "
                "can write: it is that user's log; run this as %s\n", name, owner.c_str(),
                static_cast<unsigned long>(r.owner), self.c_str(), owner.c_str());
      }
    }
      [[fallthrough]];
    case OwnFileFault::folderLink:
    case OwnFileFault::folderOpen:
      SBadEnd("Cannot open log file %s: %s; the log is kept only in a folder that others cannot change: set logfile "
              "to a file in a folder of %s's own\n", name, r.why.c_str(), self.c_str());
    case OwnFileFault::link:
      SBadEnd("Cannot open log file %s: it is a symbolic link; the log is never written through a link: remove it, "
              "or set logfile to a file in a folder of %s's own\n", name, self.c_str());
    case OwnFileFault::notRegular:
      SBadEnd("Cannot open log file %s: it is not a regular file: remove it, or set logfile to a file in a folder of "
              "%s's own\n", name, self.c_str());
    case OwnFileFault::hardLink:
      // A second name (a hard link) is a link too: the file may be another's.
      SBadEnd("Cannot open log file %s: it is not a regular file of one name: remove it, or set logfile to a file in a "
              "folder of %s's own\n", name, self.c_str());
    case OwnFileFault::otherOwner: {
      const std::string owner = PlatformUserName(r.owner);
      const unsigned long uid = static_cast<unsigned long>(r.owner);
      if (owner == IPC_ServiceUser()) {
        // The log of this installation's gateway, and a console run as another user (root).
        SBadEnd("Cannot open log file %s: it belongs to %s (uid %lu), the gateway's service user, not to %s: run this "
                "as %s\n", name, owner.c_str(), uid, self.c_str(), owner.c_str());
      }
      if (PlatformMadeByOwnerOrRoot(name, r.owner)) {
        // Only its owner or root could have made it there: the live log of a gateway run as
        // that user.
        SBadEnd("Cannot open log file %s: it belongs to %s (uid %lu), not to %s, in a folder only that user or root "
                "can write: it is that user's log; run this as %s\n", name, owner.c_str(), uid, self.c_str(),
                owner.c_str());
      }
      SBadEnd("Cannot open log file %s: it belongs to %s (uid %lu), not to %s: another user made it; remove it, or set "
              "logfile to a file in a folder of %s's own\n",
              name, owner.c_str(), uid, self.c_str(), self.c_str());
    }
    case OwnFileFault::openMode:
    case OwnFileFault::missing:
    case OwnFileFault::system:
      break;
  }
  if (r.fd < 0) {
    errno = r.error;
    return nullptr;
  }
  FILE* f = fdopen(r.fd, "a");
  if (f == nullptr) close(r.fd);
  return f;
}

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The words of item `item`'s value, or false (an unterminated quote, no program).
bool ValueWords(const char* item, std::vector<std::string>* words) {
  const char* value = IPC_GetConfItem(item);
  return value != nullptr && IPC_CommandWords(value, words);
}

std::string StartFault(const char* item, const std::string& program, int rc, const std::string& why) {
  return std::string("Cannot start process ") + item + " (" + program + "), error " + std::to_string(rc) + " (" + why +
         "): check configuration item " + item;
}

// How a start or a check that did not start is told, naming the item.
std::string Refusal(const char* item, const std::string& program, const ProgramRun& run) {
  if (run.error == EPERM) {
    return std::string("Configuration item ") + item + " names a program another user could change: " + run.why +
           " - it is not run";
  }
  std::string why = std::strerror(run.error);
  if (run.error == EACCES) why += ": " + run.why;
  return StartFault(item, program, run.error, why);
}

}  // namespace

bool IPC_CommandWords(const char* value, std::vector<std::string>* words) {
  if (!PlatformSplitCommandLine(value, words)) return false;
  // A value without quotes whose first word names no program file, but which names one
  // whole (a program under a folder with a blank, written as a path): that file, without
  // arguments. A folder is not a program: "/opt/kq rB/bin/kuvz3950" beside /opt/kq is the
  // whole.
  if (words->size() < 2 || std::strchr(value, '"') != nullptr) return true;
  struct stat st {};
  if (stat((*words)[0].c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  std::string whole = value;
  while (!whole.empty() && Blank(whole.back())) whole.pop_back();
  whole.erase(0, whole.find_first_not_of(" \t\n\r"));
  if (stat(whole.c_str(), &st) == 0 && S_ISREG(st.st_mode)) *words = {whole};
  return true;
}

std::string IPC_ProgramFile(const char* item) {
  std::vector<std::string> words;
  if (!ValueWords(item, &words)) return std::string();
  return PlatformCheckProgram(words).program;
}

std::string IPC_ProgramTrustFault(const char* item, uid_t user) {
  std::vector<std::string> words;
  if (!ValueWords(item, &words)) return std::string();
  const ProgramRun run = PlatformCheckProgram(words, user);
  return run.error == EPERM ? Refusal(item, words[0], run) : std::string();
}

std::string IPC_ProgramFault(const char* item) {
  const char* value = IPC_GetConfItem(item);
  if (value == nullptr) return std::string();
  std::vector<std::string> words;
  if (!IPC_CommandWords(value, &words)) return StartFault(item, value, EINVAL, "an unterminated quote, or no program");
  // What the start would meet: the program missing, not one this user may run, or a word
  // the rule refuses.
  const ProgramRun run = PlatformCheckProgram(words, geteuid());
  return run.error == 0 ? std::string() : Refusal(item, words[0], run);
}

int IPC_NewProcess(const char* item, const char* arguments, int* process, int inherit_fd) {
  if (process != nullptr) *process = -1;
  const char* value = IPC_NeedConfItem(item);
  ProgramStart start;
  if (!IPC_CommandWords(value, &start.words)) {
    SBadEnd("%s\n", StartFault(item, value, EINVAL, "an unterminated quote, or no program").c_str());
  }
  if (arguments != nullptr) (void)PlatformSplitCommandLine(arguments, &start.arguments);
  const IPCState& s = IPCTask();
  start.keep_fd = inherit_fd;
  start.ownStreams = s.show_debug != 0 || s.show_debugn != 0;
  const ProgramRun run = PlatformStartProgram(start);
  // The system's reason and the item to mend, naming the program that was tried.
  if (run.error != 0) {
    PlatformProcessClose(run.pidfd);
    SBadEnd("%s\n", Refusal(item, start.words[0], run).c_str());
  }
  if (process != nullptr) *process = run.pidfd;
  else PlatformProcessClose(run.pidfd);
  return static_cast<int>(run.pid);
}

ProgramRun IPC_RunProgram(const char* item, const std::vector<std::string>& words, const std::string& input) {
  ProgramStart start;
  start.words = words;
  start.ownStreams = true;
  start.session = false;
  start.input = &input;
  ProgramRun run = PlatformStartProgram(start);
  if (words.empty()) run.why = StartFault(item, "", EINVAL, "an unterminated quote, or no program");
  else if (run.error != 0) run.why = Refusal(item, words[0], run);
  return run;
}

void IPC_Abort(void) { abort(); }
