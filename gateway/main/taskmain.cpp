// The task roles of the gateway and its main task: start-up, listen loop, handler start,
// the cleanup thread that frees the slots of ended handlers, the message thread and the
// shutdown sequence.
#include <dirent.h>
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "gateway/conn/connhandler.h"
#include "gateway/conn/zquery.h"
#include "gateway/main/gateway.h"
#include "lib/platform/clock.h"
#include "lib/platform/dgram.h"
#include "lib/platform/event.h"
#include "lib/platform/fdpass.h"
#include "lib/platform/ownfile.h"
#include "lib/platform/process.h"
#include "lib/socket/nwapi.h"
#include "lib/ipc/ipc.h"
#include "gateway/conn/gwshared.h"
#include "kuvclient/net/serveraccess.h"

namespace {

struct TaskFlags {
  int mode = cMODE_UI;
  bool continuous = false;
  const char* date = nullptr;
  int slot = -1;
  int control = -1;  // -s: a spare handler's end of its control socket
  bool spareTemplate = false;  // -t: the control socket is the spare template's
  bool debugBreak = false;
};

int gMode = cMODE_UI;
const char* gProgram = "kuvz3950";

// Main task state.
IPCObj gGlobInfo{}, gConnList{};
bool gGlobOpen = false, gConnOpen = false;
Qid gMainQ{};
bool gMainQOpen = false;
std::atomic<bool> gStop{false};
// Set under the CONNLIST lock when the shutdown begins: no connection is handed over after.
std::atomic<bool> gShutting{false};
// A signal asked for the stop (the message thread runs it); the stop has begun.
std::atomic<bool> gShutdownAsked{false};
std::atomic<bool> gShutdownBegun{false};
// Held by the main thread while it starts the threads of the main task, so that a stop
// begins only before that or after it.
std::mutex gStartupLock;

// The main task's threads use the shared objects and queues while the clean-up may unmap
// them: each such use is held shared, and the clean-up sets gStop under the exclusive lock,
// so it waits for the uses under way and no use begins after it.
std::shared_mutex gIpcUseLock;
thread_local bool tHoldsIpcUse = false;

class IpcUse {
 public:
  IpcUse() {
    gIpcUseLock.lock_shared();
    if (gStop.load()) {
      gIpcUseLock.unlock_shared();
      return;
    }
    held_ = tHoldsIpcUse = true;
  }
  ~IpcUse() { End(); }
  IpcUse(const IpcUse&) = delete;
  IpcUse& operator=(const IpcUse&) = delete;
  explicit operator bool() const { return held_; }
  void End() {
    if (!held_) return;
    held_ = tHoldsIpcUse = false;
    gIpcUseLock.unlock_shared();
  }

 private:
  bool held_ = false;
};

// Children of the main task: the pidfd, pid and slot of every live handler.
struct Child {
  int pidfd;
  int pid;
  int slot;
};
std::mutex gChildLock;
std::vector<Child> gChildren;
int gChildWake = -1;
// The pid of the handler started for each slot; -1 while one is being started. A slot is
// handed over to its handler when the handler has recorded itself in it (its ProcInfo and
// CONNQ); it then awakens the main task. Only the shutdown waits for that.
int gSlotOwner[cCONN_SLOTS] = {};
// When each slot was given its connection (NativeClock): which one has waited longest.
uint32_t gSlotSince[cCONN_SLOTS] = {};

// Spare handlers: made ahead by their own thread, each waiting on its control socket
// for a slot and the client's socket (SpareHandlerTask), most as copies of the spare
// template (below). A spare is also a child above, watched through its pidfd, with
// slot -1 until it is handed a connection.
// The files a spare reads before it has a connection, as they were when it was started:
// a spare started before one of them changed (or went) is not used, so that an edited
// configuration applies to the next association as it does without spares.
struct FileStamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileStamp& o) const {
    return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
           mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
using InputStamp = std::vector<FileStamp>;

FileStamp StampOf(const std::string& file) {
  struct stat st;
  if (stat(file.c_str(), &st) != 0) return FileStamp{};
  return FileStamp{true, st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

InputStamp SpareInputs() {
  // The working directory's copy when there is one: one made there, even one that is not
  // used, changes what a handler started now reads or logs.
  InputStamp inputs{StampOf(cGATEWAY_CONFIG), StampOf(GatewayDataFile(cATTRIBUTE_MAP_FILE)),
                    StampOf(GatewayDataFile("v3.tbl"))};
  // The error texts, which a spare reads before its connection comes (in the working
  // directory, where they are looked for); toolerr.err is the server access's own.
  static const std::vector<std::string> errorFiles = [] {
    std::vector<std::string> names = ErrorFileNames();
    if (std::find(names.begin(), names.end(), cNET_ERROR_FILES) == names.end()) names.push_back(cNET_ERROR_FILES);
    return names;
  }();
  for (const std::string& name : errorFiles) inputs.push_back(StampOf(name));
  return inputs;
}

// kuvsrvr.cfg as the start checked it, then as last checked at a connection.
FileStamp gCheckedConfig;

// A server address fault written into kuvsrvr.cfg while the gateway runs (a gap in the
// numbering, say) would drop servers from every handler started after it without a word:
// it is logged at the first connection after each change, as the start's check says it.
// Runs on the listen loop, the thread that uses the core's memory and file layers.
void NoteEditedServerAddresses(const FileStamp& now) {
  if (now == gCheckedConfig) return;
  gCheckedConfig = now;
  if (const std::string fault = GatewayEditedServerAddressFault(); !fault.empty()) {
    IPC_LogMsg(0, "%s - in %s as changed while the gateway runs: connection handlers started now read it so\n",
               fault.c_str(), IPC_ConfigPath());
  }
}

struct Spare {
  int pid;
  int control;  // the main task's end of the control socket
  InputStamp inputs;
};
constexpr int cDEFAULT_SPARES = 4;
constexpr int cMAX_SPARES = 64;
std::mutex gSpareLock;
std::condition_variable gSpareWanted;
std::deque<Spare> gSpares;
int gSpareTarget = 0;
bool gSparesStopped = false;

[[noreturn]] void GatewayUsage(const char* program) {
  std::fprintf(stderr, "\nUsage: %s [-<task flag>] [-w <date>]\n", program);
  std::fprintf(stderr, "task flag is one of:\n");
  std::fprintf(stderr, "    u - user interface task only (default)\n");
  std::fprintf(stderr, "    c - connection handler only\n");
  std::fprintf(stderr, "    C - connection handler only (continuous)\n");
  std::fprintf(stderr, "    m - main task\n");
  std::fprintf(stderr, "    b - debug break at start\n");
  std::fprintf(stderr,
               "-w <day/month/year>: the main task keeps the seconds since that date in its shared\n"
               "    state (nothing reads them)\n"
               "-b: the process shows its pid and waits for Enter, so that a debugger can attach\n"
               "\n"
               "       %s -install [-replace]\n"
               "writes the systemd unit that runs the main task (-replace: in place of one there)\n"
               "       %s -remove\n"
               "deletes that unit\n",
               program, program);
  exit(255);
}

void ShowDebugBreak() {
  std::fprintf(stderr, "Debuf: pid = %d (use 'msdev -p 0x%x' to debug)\nargs = \n", getpid(),
               static_cast<unsigned>(getpid()));
  std::fprintf(stderr, "press Enter to continue\n");
  (void)std::getchar();
}

void FatalErrorHandler() {
  if (gMode == cMODE_UI) {
    // The console's faults are its user's: said on the terminal, not in the service's log.
    std::printf("Fatal error: %s\n", LastErrorText());
    std::fflush(stdout);
    PlatformQuickExit(255);
  }
  IPC_LogMsg(1, "Fatal error: %s\n", LastErrorText());
  if (IPC_GetConfNumber("debug_break") != 0) ShowDebugBreak();
  PlatformQuickExit(255);
}

int DebugPrint(const char* format, va_list args) {
  if (CoreDebug == 0) return 0;
  if (format[0] == '\n') ++format;
  char text[2048];
  std::vsnprintf(text, sizeof text, format, args);
  const size_t n = std::strlen(text);
  std::fputs(text, stdout);
  if (n == 0 || text[n - 1] != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
  return 1;
}

TaskFlags ParseTaskFlags(int argc, char** argv) {
  TaskFlags f;
  optind = 1;
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "ucCmw:n:s:t:b")) != -1) {
    switch (c) {
      case 'u': f.mode = cMODE_UI; break;
      case 'c': f.mode = cMODE_LISTEN; break;
      case 'C': f.mode = cMODE_LISTEN; f.continuous = true; break;
      case 'm': f.mode = cMODE_MAIN; break;
      case 'w': f.date = optarg; break;
      case 'n': {
        char* end = nullptr;
        const long slot = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || slot < 0 || slot >= cCONN_SLOTS) GatewayUsage(argv[0]);
        f.mode = cMODE_SLOT;
        f.slot = static_cast<int>(slot);
        break;
      }
      case 's':
      case 't': {
        // Only the main task starts a spare (or the template), with its end of the
        // control socket.
        char* end = nullptr;
        const long fd = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || fd <= 2 || fd > 1 << 20) GatewayUsage(argv[0]);
        f.mode = cMODE_SLOT;
        f.control = static_cast<int>(fd);
        f.spareTemplate = c == 't';
        break;
      }
      case 'b': f.debugBreak = true; break;
      default: GatewayUsage(argv[0]);
    }
  }
  return f;
}

// Seconds from the -w date (day/month/year at the current time of day) to now.
int32_t DateOffset(const char* date) {
  if (date == nullptr) return 0;
  int d = 0, m = 0, y = 0;
  if (std::sscanf(date, "%d/%d/%d", &d, &m, &y) != 3 || m < 1 || m > 12 || d < 1 || d > 31) return 0;
  const time_t now = time(nullptr);
  tm t{};
  localtime_r(&now, &t);
  t.tm_mday = d;
  t.tm_mon = m - 1;
  t.tm_year = y < 100 ? y : y - 1900;
  t.tm_isdst = -1;
  const time_t then = mktime(&t);
  return then == static_cast<time_t>(-1) ? 0 : static_cast<int32_t>(now - then);
}

// The user of process `pid` when it is this program (a main task recorded in GLOBINFO that
// still runs); empty when it is not, or has ended.
std::string MainTaskUser(int pid) {
  if (pid <= 0) return std::string();
  const std::string proc = "/proc/" + std::to_string(pid);
  char mine[4096], its[4096];
  const ssize_t a = readlink("/proc/self/exe", mine, sizeof mine - 1);
  const ssize_t b = readlink((proc + "/exe").c_str(), its, sizeof its - 1);
  if (a <= 0 || b != a || std::memcmp(mine, its, static_cast<size_t>(a)) != 0) return std::string();
  struct stat st;
  if (stat(proc.c_str(), &st) != 0) return std::string();
  return PlatformUserName(st.st_uid);
}

// A main task of another installation (another working folder) whose queue answers in
// this console's socket directory.
struct OtherMainTask {
  int pid = 0;
  std::string user;
  std::string folder;  // its working folder
};

// Whether process `pid` was started as a main task: a flag argument "-m" ("-bm" too).
bool StartedAsMainTask(int pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), "re");
  if (f == nullptr) return false;
  std::string line;
  char buf[1024];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) line.append(buf, n);
  std::fclose(f);
  bool first = true, main = false;
  for (size_t at = 0; at < line.size();) {
    const size_t end = std::min(line.find('\0', at), line.size());
    const std::string arg = line.substr(at, end - at);
    at = end + 1;
    if (first) {  // the program
      first = false;
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-' && arg.find_first_not_of("bm", 1) == std::string::npos && arg.find('m') != std::string::npos) {
      main = true;
    }
  }
  return main;
}

// The main task of this program that runs in this console's working folder, found by its
// process (its shared segments, whose names only its socket directory holds, are not
// visible from another); 0 when none is seen.
int MainTaskInThisFolder() {
  char here[4096];
  if (getcwd(here, sizeof here) == nullptr) return 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  int found = 0;
  while (const dirent* e = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0 || pid == getpid()) continue;
    if (MainTaskUser(static_cast<int>(pid)).empty() || !StartedAsMainTask(static_cast<int>(pid))) continue;
    char cwd[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0 || std::string(cwd, static_cast<size_t>(n)) != here) continue;
    found = static_cast<int>(pid);
    break;
  }
  closedir(d);
  return found;
}

// The main tasks of this program that answer in socket directory `dir` for an installation
// other than this console's: each process of an installation has its event socket there
// ("kuvz.ev.PID.NONCE"); the one started as a main task whose working folder's
// installation has its MAINTQUE reader open there is that installation's main task.
std::vector<OtherMainTask> OtherMainTasks(const char* dir) {
  std::vector<OtherMainTask> found;
  if (dir == nullptr) return found;
  DIR* d = opendir(dir);
  if (d == nullptr) return found;
  std::vector<int> pids;
  while (const dirent* e = readdir(d)) {
    int pid = 0;
    unsigned nonce = 0;
    if (std::sscanf(e->d_name, "kuvz.ev.%d.%x", &pid, &nonce) != 2 || pid <= 0 || pid == getpid()) continue;
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  closedir(d);
  std::sort(pids.begin(), pids.end());
  for (int pid : pids) {
    OtherMainTask m;
    m.pid = pid;
    m.user = MainTaskUser(pid);
    if (m.user.empty() || !StartedAsMainTask(pid)) continue;  // not a main task of this program, or ended
    char cwd[4096];
    const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/cwd").c_str(), cwd, sizeof cwd - 1);
    if (n <= 0) continue;  // ended meanwhile: its executable was readable a moment ago
    m.folder.assign(cwd, static_cast<size_t>(n));
    const std::string config = (m.folder == "/" ? "" : m.folder) + "/" + cGATEWAY_CONFIG;
    if (!IPC_QueueReaderOf(config.c_str(), cMAINTQUE, 0)) continue;  // a handler, or another's
    found.push_back(m);
  }
  return found;
}

// The lines of a console that found no main task of its own installation but found others
// in its socket directory: what runs where, and where to run the console.
void SayWhichMainTasksRun(const std::vector<OtherMainTask>& others, const char* dir, const char* program) {
  char here[4096];
  const std::string folder = getcwd(here, sizeof here) != nullptr ? here : "this folder";
  const char* unread = IPC_ConfigUnread();
  const bool noConfig = unread != nullptr && IPC_ConfigUnreadError() == ENOENT;
  // The program as the operator can run it in another folder.
  std::string run = program;
  if (run.find('/') != std::string::npos && run[0] != '/') {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) run.assign(self, static_cast<size_t>(n));
  }
  for (const OtherMainTask& m : others) {
    std::printf("A main task runs in this socket directory %s for the gateway in %s (pid %d, user %s); this folder "
                "(%s) %s: run %s -u in %s\n",
                dir, m.folder.c_str(), m.pid, m.user.c_str(), folder.c_str(),
                noConfig ? "has no kuvsrvr.cfg of its own"
                         : "has a kuvsrvr.cfg of its own, of another installation than the one running",
                run.c_str(), m.folder.c_str());
  }
}

ConnSlot* LockSlots(int mode) { return static_cast<ConnSlot*>(IPC_LockObj(&gConnList, mode)); }

// ---- cleanup thread ----------------------------------------------------------------

void AddChildProcess(int pidfd, int pid, int slot) {
  {
    std::lock_guard<std::mutex> g(gChildLock);
    gChildren.push_back(Child{pidfd, pid, slot});
  }
  PlatformEventSet(gChildWake);
}

// Frees the slot of an ended handler, unless the slot went to another connection since.
void ChildHandler(int pid, int slot) {
  const IpcUse use;
  if (!use) return;  // the main task is ending: its slots go with it
  IPC_Debug("Starting Child Handler for child process 0x%02x\n", pid);
  bool found = false;
  ConnSlot* slots = LockSlots(IPC_EXCLUSIVE);
  {
    std::lock_guard<std::mutex> g(gChildLock);
    if (slot >= 0 && gSlotOwner[slot] == pid) {
      std::memset(&slots[slot], 0, sizeof slots[slot]);
      gSlotOwner[slot] = 0;
      found = true;
      // A handler that was killed leaves its CONNQ file; no other handler of the slot can
      // have begun while the slot was its.
      IPC_RemoveDeadQ(cCONNQ, slot + 1);
    }
  }
  IPC_UnlockObj(&gConnList, IPC_EXCLUSIVE);
  IPC_Debug("ChildHandler: connection %s \n", found ? "found" : "not found, don't panic");
  IPC_Debug("Finished Child Handler\n");
}

// ---- spare handlers ----------------------------------------------------------------

// The configuration item spare_handlers: 0 to 64, default 4.
int ReadSpareTarget() {
  const char* v = IPC_GetConfItem("spare_handlers");
  if (v == nullptr) return cDEFAULT_SPARES;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 0 || n > cMAX_SPARES) {
    IPC_LogMsg(0, "Configuration item spare_handlers is not a number from 0 to %d: %s (using %d)\n",
               cMAX_SPARES, v, cDEFAULT_SPARES);
    return cDEFAULT_SPARES;
  }
  return static_cast<int>(n);
}

// A spare that ended before it was handed a connection leaves the pool.
void ForgetSpare(int pid) {
  std::lock_guard<std::mutex> g(gSpareLock);
  for (size_t i = 0; i < gSpares.size(); ++i) {
    if (gSpares[i].pid == pid) {
      close(gSpares[i].control);
      gSpares.erase(gSpares.begin() + static_cast<long>(i));
      gSpareWanted.notify_all();
      return;
    }
  }
}

// Takes the oldest spare (the one most likely ready) out of the pool.
// The inputs as the last hand-over found them, for the spare made in the place of the one it
// took: a stamp older than the files can only make a spare be passed over later, never one
// made of other files be used.
std::optional<InputStamp> gHandedInputs;

bool TakeSpare(Spare* out, const InputStamp& now) {
  std::lock_guard<std::mutex> g(gSpareLock);
  gHandedInputs = now;
  if (gSparesStopped || gSpares.empty()) return false;
  *out = gSpares.front();
  gSpares.pop_front();
  gSpareWanted.notify_all();
  return true;
}

// Ends the hand-out of spares: the closed control sockets end the idle ones.
void StopSpares() {
  std::lock_guard<std::mutex> g(gSpareLock);
  gSparesStopped = true;
  for (const Spare& sp : gSpares) close(sp.control);
  gSpares.clear();
  gSpareWanted.notify_all();
}

// The spare template: a prepared spare that makes each new spare as a copy of itself,
// in a fork, where starting the program costs tens of milliseconds of CPU. The spare
// thread starts it and keeps the pool full through it; the listen loop asks it for a
// spare when the pool is empty. When it cannot be used, spares and handlers are started
// as programs, and another template is tried some seconds later.
struct SpareTemplate {
  int pid = 0;
  int control = -1;  // the main task's end of its control socket; -1: none
  InputStamp inputs;
  time_t retryAfter = 0;
};
std::mutex gTemplateLock;
SpareTemplate gTemplate;
constexpr int cTEMPLATE_RETRY_SECONDS = 10;
constexpr int cSPARE_HELLO_MS = 10000;      // the spare thread's wait for a new spare
constexpr int cLISTEN_HELLO_MS = 2000;      // the listen loop's
constexpr size_t cSPARES_ASKED_AT_ONCE = 4;  // copies preparing themselves side by side

// Lets the template go (under gTemplateLock): end of file on its control socket ends it.
void DropTemplateLocked(bool failed) {
  if (gTemplate.control >= 0) close(gTemplate.control);
  gTemplate.control = -1;
  gTemplate.pid = 0;
  if (failed) gTemplate.retryAfter = time(nullptr) + cTEMPLATE_RETRY_SECONDS;
}

void DropTemplate() {
  std::lock_guard<std::mutex> g(gTemplateLock);
  DropTemplateLocked(false);
}

// Whether `pid` is the template in use.
bool IsTemplate(int pid) {
  std::lock_guard<std::mutex> g(gTemplateLock);
  return gTemplate.pid == pid;
}

// Template `used` made no spare: unless it was let go already, spares are started as
// programs for a while.
void TemplateFailed(int used, int rc) {
  std::lock_guard<std::mutex> g(gTemplateLock);
  if (gTemplate.pid != used) return;
  IPC_LogMsg(0, "Spare template 0x%02x made no spare (error %d): spares are started as programs for %d s\n", used,
             rc, cTEMPLATE_RETRY_SECONDS);
  DropTemplateLocked(true);
}

// Starts a program with the control socket's other end as `flag`: the pid, with *control
// and *pidfd set, -1 when no socket could be made, or 0 when the main task is ending.
int StartSpareProgram(const char* flag, int* control, int* pidfd) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    IPC_LogMsg(0, "Cannot create a spare handler's control socket, error %d\n", errno);
    return -1;
  }
  char args[24];
  std::snprintf(args, sizeof args, " %s %d", flag, pair[1]);
  int pid = 0;
  {
    const IpcUse use;
    if (use) pid = IPC_NewProcess("kuvzconn", args, pidfd, pair[1]);
  }
  close(pair[1]);
  if (pid <= 0) {
    close(pair[0]);
    return 0;
  }
  *control = pair[0];
  return pid;
}

// A spare asked of the template that has not announced itself yet.
struct AskedSpare {
  int control = -1;  // the main task's end of the new spare's control socket
  int maker = 0;     // the template that was asked
  InputStamp inputs;
};

// Asks the template for a spare. With `start` (the spare thread), a template is started
// when there is none or the files it read have changed; without (the listen loop), only a
// template that is there and free is asked. False when no template took the request.
bool AskTemplate(const InputStamp& inputs, bool start, AskedSpare* out) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return false;
  int used = 0;
  InputStamp stamp;
  int rc = 0;
  {
    std::unique_lock<std::mutex> g(gTemplateLock, std::defer_lock);
    if (start) g.lock(); else (void)g.try_lock();
    if (g.owns_lock()) {
      if (gTemplate.control >= 0 && !(gTemplate.inputs == inputs)) DropTemplateLocked(false);
      if (gTemplate.control < 0 && start && time(nullptr) >= gTemplate.retryAfter) {
        int pidfd = -1;
        const int pid = StartSpareProgram("-t", &gTemplate.control, &pidfd);
        if (pid > 0) {
          AddChildProcess(pidfd, pid, -1);
          gTemplate.pid = pid;
          gTemplate.inputs = inputs;
        }
      }
      used = gTemplate.pid;
      stamp = gTemplate.inputs;
      const char request = 'S';
      if (gTemplate.control >= 0) rc = PlatformSendDescriptor(gTemplate.control, &request, sizeof request, pair[1]);
    }
  }
  close(pair[1]);
  if (used == 0) {
    close(pair[0]);
    return false;
  }
  if (rc != 0) {
    close(pair[0]);
    TemplateFailed(used, rc);
    return false;
  }
  *out = AskedSpare{pair[0], used, stamp};
  return true;
}

// Waits up to `ms` for an asked spare to announce itself, and takes it as a child. The
// template (at first still preparing itself) answers through the new spare.
bool AwaitAskedSpare(const AskedSpare& a, int ms, Spare* out) {
  SpareHello hello{};
  int pidfd = -1;
  pollfd p{a.control, POLLIN, 0};
  const ssize_t n = PlatformPoll(&p, 1, ms) == 1 ? PlatformReceiveDescriptor(a.control, &hello, sizeof hello, &pidfd) : -1;
  if (n != static_cast<ssize_t>(sizeof hello) || hello.pid <= 0) {
    if (pidfd >= 0) close(pidfd);
    close(a.control);
    TemplateFailed(a.maker, n < 0 ? ETIMEDOUT : EPROTO);
    return false;
  }
  if (!IsTemplate(a.maker)) {
    // Made by a template let go meanwhile (it failed to answer in time, or its files
    // changed): the copy is not used. It sees end of file and ends.
    close(pidfd);
    close(a.control);
    return false;
  }
  AddChildProcess(pidfd, hello.pid, -1);
  *out = Spare{hello.pid, a.control, a.inputs};
  return true;
}

// Makes one spare through the template, for the listen loop when the pool is empty.
bool SpareFromTemplate(const InputStamp& inputs, Spare* out) {
  AskedSpare a;
  return AskTemplate(inputs, false, &a) && AwaitAskedSpare(a, cLISTEN_HELLO_MS, out);
}

// Puts a new spare in the pool; false (and the spare let go) when spares have stopped.
bool PoolSpare(const Spare& sp) {
  std::lock_guard<std::mutex> g(gSpareLock);
  if (gSparesStopped) {
    close(sp.control);  // the spare sees end of file and ends
    return false;
  }
  gSpares.push_back(sp);
  return true;
}

// Keeps the pool full; a start never holds up the listen loop. The spares missing are
// asked of the template together, so that the copies prepare themselves side by side.
void SpareThread() {
  bool stopped = false;
  while (!stopped) {
    size_t wanted = 0;
    {
      std::unique_lock<std::mutex> g(gSpareLock);
      gSpareWanted.wait(g, [] {
        return gSparesStopped || static_cast<int>(gSpares.size()) < gSpareTarget;
      });
      if (gSparesStopped) break;
      wanted = std::min<size_t>(static_cast<size_t>(gSpareTarget) - gSpares.size(), cSPARES_ASKED_AT_ONCE);
    }
    InputStamp inputs;
    {
      std::lock_guard<std::mutex> g(gSpareLock);
      if (gHandedInputs) inputs = std::move(*gHandedInputs);
      gHandedInputs.reset();
    }
    if (inputs.empty()) inputs = SpareInputs();
    std::vector<AskedSpare> asked;
    for (AskedSpare a; asked.size() < wanted && AskTemplate(inputs, true, &a);) asked.push_back(a);
    if (asked.empty()) {
      Spare sp{};
      int pidfd = -1;
      const int pid = StartSpareProgram("-s", &sp.control, &pidfd);
      if (pid < 0) {
        IPC_Sleep(1);
        continue;
      }
      if (pid == 0) break;  // the main task is ending
      AddChildProcess(pidfd, pid, -1);
      sp.pid = pid;
      sp.inputs = inputs;
      stopped = !PoolSpare(sp);
      continue;
    }
    for (const AskedSpare& a : asked) {
      Spare sp{};
      // Once the template is let go, the rest it was asked for are not waited for.
      if (stopped || !IsTemplate(a.maker)) close(a.control);
      else if (AwaitAskedSpare(a, cSPARE_HELLO_MS, &sp)) stopped = !PoolSpare(sp);
    }
  }
  DropTemplate();
}

// Records spare `pid` as the handler of `slot` (or, with `to` -1, as idle again): the
// slot's owner and the spare's entry among the children.
void SetSpareSlot(int pid, int slot, int to) {
  std::lock_guard<std::mutex> g(gChildLock);
  gSlotOwner[slot] = to < 0 ? -1 : pid;
  for (Child& c : gChildren) {
    if (c.pid == pid) c.slot = to;
  }
}

// Sends spare `sp` the connection of `slot`, and lets go of its control socket.
bool GiveToSpare(const Spare& sp, int slot, int conn) {
  // The spare is the slot's owner from now: when it ends before it has recorded itself
  // in the slot, ChildHandler frees the slot.
  SetSpareSlot(sp.pid, slot, slot);
  const SpareHandOver msg{slot, conn};
  const int rc = PlatformSendDescriptor(sp.control, &msg, sizeof msg, conn - 1);
  close(sp.control);
  if (rc == 0) return true;
  IPC_Debug("Spare connection handler 0x%02x did not take slot %d, error %d\n", sp.pid, slot, rc);
  SetSpareSlot(sp.pid, slot, -1);
  return false;
}

// Gives the connection of `slot` to a spare: one of the pool, or else one the template
// makes now. False when there is none: the caller starts a handler then.
bool HandToSpare(int slot, int conn) {
  Spare sp{};
  const InputStamp now = SpareInputs();
  NoteEditedServerAddresses(now[0]);
  while (TakeSpare(&sp, now)) {
    if (!(sp.inputs == now)) {
      IPC_Debug("Spare connection handler 0x%02x read files changed since: not used\n", sp.pid);
      close(sp.control);  // it sees end of file and ends; a fresh one takes its place
      continue;
    }
    if (GiveToSpare(sp, slot, conn)) return true;
  }
  {
    std::lock_guard<std::mutex> g(gSpareLock);
    if (gSparesStopped) return false;
  }
  return SpareFromTemplate(now, &sp) && GiveToSpare(sp, slot, conn);
}

void CleanupThread() {
  while (!gStop.load()) {
    std::vector<pollfd> fds{pollfd{gChildWake, POLLIN, 0}};
    {
      std::lock_guard<std::mutex> g(gChildLock);
      for (const Child& c : gChildren) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
    }
    if (PlatformPoll(fds.data(), static_cast<int>(fds.size()), -1) < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) PlatformEventTake(gChildWake);
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      int pid = 0;
      {
        std::lock_guard<std::mutex> g(gChildLock);
        for (const Child& c : gChildren) {
          if (c.pidfd == fds[i].fd) pid = c.pid;
        }
      }
      // It has ended; until it is reaped below its pid is not given to another process.
      // The socket files it could not remove (killed, say) go first.
      PlatformRemoveProcessFiles(pid);
      int status = 0;
      if (PlatformProcessWait(fds[i].fd, 0, &status) != 1) continue;
      Child ended{-1, 0, -1};
      {
        std::lock_guard<std::mutex> g(gChildLock);
        for (size_t k = 0; k < gChildren.size(); ++k) {
          if (gChildren[k].pidfd == fds[i].fd) {
            ended = gChildren[k];
            gChildren.erase(gChildren.begin() + static_cast<long>(k));
            break;
          }
        }
      }
      if (ended.pidfd < 0) continue;
      PlatformProcessClose(ended.pidfd);
      if (ended.slot < 0) ForgetSpare(ended.pid);
      ChildHandler(ended.pid, ended.slot);
    }
  }
}

// ---- shutdown ----------------------------------------------------------------

// True while a handler still answers after up to n + 1 checks one second apart.
bool WaitHandlersGone(int seconds) {
  for (int check = 0; check <= seconds; ++check) {
    if (check > 0) IPC_Sleep(1);
    ConnSlot* slots = LockSlots(IPC_NOLOCK);
    bool alive = false;
    for (int i = 0; i < cCONN_SLOTS && !alive; ++i) {
      if (slots[i].handler.pid == 0) continue;
      if (IPC_Awaken(&slots[i].handler)) alive = true;
      else slots[i].handler.pid = 0;
    }
    IPC_UnlockObj(&gConnList, IPC_NOLOCK);
    if (!alive) return false;
  }
  return true;
}

// The slots handed to a handler that has not yet recorded itself there (nor ended), with
// the pidfd of that handler (-1 while it is being started).
std::vector<std::pair<int, int>> PendingHandOvers() {
  std::vector<std::pair<int, int>> pending;
  ConnSlot* slots = LockSlots(IPC_SHARED);
  {
    std::lock_guard<std::mutex> g(gChildLock);
    for (int i = 0; i < cCONN_SLOTS; ++i) {
      if (gSlotOwner[i] == 0 || slots[i].conn == 0 || slots[i].handler.pid != 0) continue;
      int pidfd = -1;
      for (const Child& c : gChildren) {
        if (c.slot == i && c.pid == gSlotOwner[i]) pidfd = c.pidfd;
      }
      pending.emplace_back(i, pidfd);
    }
  }
  IPC_UnlockObj(&gConnList, IPC_SHARED);
  return pending;
}

// Stops the hand-over of new connections and waits until every handler started has
// taken its slot (so that the shutdown message reaches it) or has ended. A handler that
// has done neither after `seconds` is ended.
void WaitHandOvers(int seconds) {
  IPC_LockObj(&gConnList, IPC_EXCLUSIVE);
  gShutting = true;
  IPC_UnlockObj(&gConnList, IPC_EXCLUSIVE);
  StopSpares();
  const uint32_t until = NativeClock() + static_cast<uint32_t>(seconds) * 100;
  for (;;) {
    const std::vector<std::pair<int, int>> pending = PendingHandOvers();
    if (pending.empty()) return;
    if (NativeClockReached(NativeClock(), until)) {
      for (const auto& [slot, pidfd] : pending) {
        IPC_LogMsg(0, "KUVZ3950 connection handler of slot %d did not take its connection\n", slot);
        if (pidfd >= 0) PlatformChildKill(pidfd);
      }
      return;
    }
    IPC_Sleep(1);  // a handler that takes its slot awakens the main task
  }
}

// Waits up to `seconds` for the spares that were never handed a connection to end (their
// control sockets are closed); those still there are killed.
void WaitSparesGone(int seconds) {
  const uint32_t until = NativeClock() + static_cast<uint32_t>(seconds) * 100;
  for (;;) {
    std::vector<int> idle;
    {
      std::lock_guard<std::mutex> g(gChildLock);
      for (const Child& c : gChildren) {
        if (c.slot < 0) idle.push_back(c.pidfd);
      }
    }
    if (idle.empty()) return;
    if (NativeClockReached(NativeClock(), until)) {
      std::lock_guard<std::mutex> g(gChildLock);
      for (const Child& c : gChildren) {
        if (c.slot < 0) PlatformChildKill(c.pidfd);
      }
      return;
    }
    pollfd p{idle.front(), POLLIN, 0};
    (void)PlatformPoll(&p, 1, 50);
  }
}

void KillHandlers(const char* message, int hard) {
  ConnSlot* slots = LockSlots(IPC_SHARED);
  std::vector<ProcInfo> live;
  for (int i = 0; i < cCONN_SLOTS; ++i) {
    if (slots[i].handler.pid != 0) live.push_back(slots[i].handler);
  }
  IPC_UnlockObj(&gConnList, IPC_SHARED);
  // Only processes that still answer to their ProcInfo are signalled: our own children.
  for (const ProcInfo& p : live) {
    IPC_LogMsg(0, message, p.pid);
    IPC_Kill(&p, hard);
  }
}

void WaitTaskGone(const ProcInfo& task, const char* label, int tries) {
  for (int round = 0; round < 2; ++round) {
    for (int check = 0; check <= tries; ++check) {
      if (check > 0) IPC_Sleep(1);
      if (!PlatformProcessAnswers(task)) return;
    }
    IPC_LogMsg(0, round == 0 ? "%s task (0x%02x) failed to cleanup\n" : "%s task (0x%02x) would not die\n",
               label, task.pid);
    IPC_Kill(&task, round);
  }
}

// Removes the socket files that the installation's processes killed by the shutdown
// could not remove: their event sockets, once they have ended (waited for up to
// `seconds` in all), and every queue of the installation that has no reader left.
void RemoveFilesLeft(const ProcInfo& ui, int seconds) {
  const uint32_t until = NativeClock() + static_cast<uint32_t>(seconds) * 100;
  const auto msLeft = [until] {
    const uint32_t now = NativeClock();
    return NativeClockReached(now, until) ? 0 : static_cast<int>((until - now) * 10);
  };
  {
    // Held, so that the cleanup thread neither reaps them nor closes their pidfds meanwhile.
    std::lock_guard<std::mutex> g(gChildLock);
    for (const Child& c : gChildren) {
      pollfd p{c.pidfd, POLLIN, 0};
      (void)PlatformPoll(&p, 1, msLeft());
      PlatformRemoveProcessFiles(c.pid);
    }
  }
  if (ui.pid != 0) {
    while (PlatformProcessAnswers(ui) && msLeft() > 0) PlatformSleepMs(50);
    PlatformRemoveProcessFiles(ui.pid);
  }
  for (int index = 1; index <= cCONN_SLOTS; ++index) IPC_RemoveDeadQ(cCONNQ, index);
  IPC_RemoveDeadQ(cUSRIFQUE, 0);
}

void MainTaskCleanUp();

// The children still running once the shutdown has told and waited for every handler it
// could reach: those whose socket files are gone (a run directory removed under the
// gateway) cannot be told or seen through them, only through their pidfds. Each is given
// SIGTERM, and SIGKILL when it has not ended `seconds` later.
void EndChildrenLeft(int seconds) {
  std::lock_guard<std::mutex> g(gChildLock);
  const auto running = [](const Child& c) {
    pollfd p{c.pidfd, POLLIN, 0};
    return PlatformPoll(&p, 1, 0) == 0;
  };
  const auto waitAll = [&](int ms) {
    const uint32_t until = NativeClock() + static_cast<uint32_t>(ms / 10);
    for (const Child& c : gChildren) {
      const uint32_t now = NativeClock();
      pollfd p{c.pidfd, POLLIN, 0};
      if (!NativeClockReached(now, until)) (void)PlatformPoll(&p, 1, static_cast<int>((until - now) * 10));
    }
  };
  waitAll(2000);  // those that were told are ending
  bool any = false;
  for (const Child& c : gChildren) {
    if (!running(c)) continue;
    IPC_LogMsg(0, "KUVZ3950 process 0x%02x could not be told to stop (its socket files are gone) - ending it\n", c.pid);
    PlatformChildSignal(c.pidfd, SIGTERM);
    any = true;
  }
  if (!any) return;
  waitAll(seconds * 1000);
  for (const Child& c : gChildren) {
    if (running(c)) PlatformChildKill(c.pidfd);
  }
}

[[noreturn]] void ShutdownAll(int /*grace*/) {
  gShutdownBegun = true;
  { const std::lock_guard<std::mutex> started(gStartupLock); }  // the threads are all there, or none will be
  WaitHandOvers(10);
  if (WaitHandlersGone(0)) {
    ConnSlot* slots = LockSlots(IPC_EXCLUSIVE);
    std::vector<int> queues;
    for (int i = 0; i < cCONN_SLOTS; ++i) {
      if (slots[i].handler.pid != 0 && slots[i].queue.name[0] != '\0') queues.push_back(i + 1);
    }
    for (int index : queues) SendShutdownTo(cCONNQ, index);
    IPC_UnlockObj(&gConnList, IPC_EXCLUSIVE);
    if (WaitHandlersGone(30)) {
      KillHandlers("KUVZ3950 connection handler 0x%02x failed to cleanup\n", 0);
      if (WaitHandlersGone(30)) KillHandlers("KUVZ3950 connection handler 0x%02x would not die\n", 1);
    }
  }
  WaitSparesGone(5);
  EndChildrenLeft(5);
  auto* g = static_cast<GlobInfo*>(IPC_LockObj(&gGlobInfo, IPC_SHARED));
  const ProcInfo ui = g->ui;
  IPC_UnlockObj(&gGlobInfo, IPC_SHARED);
  if (ui.pid != 0 && PlatformProcessAnswers(ui)) {
    SendShutdownTo(cUSRIFQUE, 0);
    WaitTaskGone(ui, "KUVZ3950 User interface", 10);
  }
  RemoveFilesLeft(ui, 5);
  // The listening thread is still running: do the exit clean-up here and end at once, so no
  // static destructor of exit() runs under it. The shared segments go with the clean-up
  // when no other process maps them, the main task's own socket files with its end.
  MainTaskCleanUp();
  std::fflush(nullptr);
  PlatformQuickExit(255);
}

void MessageThread() {
  while (!gStop.load()) {
    if (gShutdownAsked.load()) ShutdownAll(0);
    unsigned char data[1024];
    Qid reply{};
    ProcInfo sender{};
    const int n = IPC_ReadQ(gMainQ, &reply, data, sizeof data, -1, &sender);
    if (gShutdownAsked.load()) ShutdownAll(0);
    if (n < 4) continue;
    int32_t type = 0;
    std::memcpy(&type, data, sizeof type);
    if (type != cMSG_SHUTDOWN) continue;
    uint16_t grace = 0;
    if (n >= 6) std::memcpy(&grace, data + 4, sizeof grace);
    ShutdownAll(grace);
  }
}

// SIGINT, SIGTERM, SIGQUIT and SIGHUP (a closed terminal, a supervisor's hang-up) reach a
// thread through a self-pipe from the main task's first moment on; it has the message thread run the shutdown, in this process, without a
// message through the queue's socket file (which may be gone). A signal that comes while
// the main task starts (its port busy, say) waits until the message thread runs.
int gSignalPipe[2] = {-1, -1};
std::mutex gMessageThreadLock;
std::condition_variable gMessageThreadStarted;
bool gMessageThreadUp = false;

void StartMessageThread() {
  std::thread(MessageThread).detach();
  const std::lock_guard<std::mutex> g(gMessageThreadLock);
  gMessageThreadUp = true;
  gMessageThreadStarted.notify_all();
}

void OnSignal(int) {
  const char c = 'S';
  const int saved = errno;
  (void)!write(gSignalPipe[1], &c, 1);
  errno = saved;
}

void SignalThread() {
  char c;
  for (;;) {
    const ssize_t n = read(gSignalPipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    if (gShutdownAsked.exchange(true)) continue;  // already asked
    std::printf("Stopping %s.\n", "KUV Z39.50 Gateway");
    std::fflush(stdout);
    {
      std::unique_lock<std::mutex> g(gMessageThreadLock);
      gMessageThreadStarted.wait(g, [] { return gMessageThreadUp; });
    }
    // The message thread waits on the main queue and the process's wake event; other
    // threads may take an awakening meant for it, so it is repeated until the stop begins.
    ProcInfo self{};
    IPC_GetPID(&self);
    while (!gShutdownBegun.load()) {
      IPC_Awaken(&self);
      PlatformSleepMs(100);
    }
  }
}

void InstallSignalThread() {
  if (pipe2(gSignalPipe, O_CLOEXEC) != 0) SBadEnd("Cannot create signal pipe, error %d", errno);
  struct sigaction sa{};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  std::thread(SignalThread).detach();
}

void MainTaskCleanUp() {
  if (gMode != cMODE_MAIN || !gGlobOpen) {
    IPC_Term();
    return;
  }
  IPC_Debug("Starting KUVZ3950 Main task cleanup..\n");
  if (tHoldsIpcUse) {
    gStop = true;  // a fatal error within a use: the other uses cannot be waited for
  } else {
    const std::unique_lock<std::shared_mutex> ending(gIpcUseLock);
    gStop = true;
  }
  NW_ServerTerm();
  if (gMainQOpen) IPC_CloseQ(gMainQ, 1);
  gMainQOpen = false;
  if (gConnOpen) IPC_DeleteObj(&gConnList);
  if (gGlobOpen) {
    // The next main task must not take this process for a live one.
    auto* g = static_cast<GlobInfo*>(IPC_LockObj(&gGlobInfo, IPC_EXCLUSIVE));
    std::memset(g, 0, sizeof *g);
    IPC_UnlockObj(&gGlobInfo, IPC_EXCLUSIVE);
    IPC_DeleteObj(&gGlobInfo);
  }
  gConnOpen = gGlobOpen = false;
  IPC_FTerm();
  IPC_Debug("Finished KUVZ3950 Main task cleanup\n");
  IPC_LogMsg(1, "KUVZ3950 shut down\n");
}

// ---- one-process modes (-c, -C) --------------------------------------------------------

// With -c and -C the listening process serves each connection itself. SIGINT, SIGTERM,
// SIGQUIT and SIGHUP end it in order, so that its exit clean-up removes its socket files and the
// shared segments: between associations at once, during one when it has ended (a shutdown
// message to its own CONNQ ends it as the main task's shutdown would).
constexpr int cLISTENER_IDLE = -1;    // waiting for a connection
constexpr int cLISTENER_TAKING = -2;  // a connection accepted, its slot not yet known
std::mutex gListenerLock;
bool gListenerEnding = false;
int gListenerSlot = cLISTENER_IDLE;  // else the slot being served
pthread_t gListenerThread;

void WakeListener(int) {}

void ListenerSignalThread(sigset_t ending) {
  int sig = 0;
  while (sigwait(&ending, &sig) != 0) {
  }
  bool told = false;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(gListenerLock);
      gListenerEnding = true;
      // The wait for a connection returns on a signal; repeated, in case it came just
      // before the wait began.
      if (gListenerSlot == cLISTENER_IDLE) pthread_kill(gListenerThread, SIGUSR2);
      else if (gListenerSlot >= 0 && !told) told = SendShutdownTo(cCONNQ, gListenerSlot + 1);
    }
    PlatformSleepMs(100);
  }
}

void InstallListenerSignals() {
  gListenerThread = pthread_self();
  struct sigaction sa{};
  sa.sa_handler = WakeListener;  // without SA_RESTART: the wait returns
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR2, &sa, nullptr);
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGQUIT);
  sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);  // taken by the signal thread alone
  std::thread(ListenerSignalThread, ending).detach();
}

[[noreturn]] void EndListener(int conn) {
  if (conn != 0) NW_Hangup(conn);
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &wake, nullptr);  // the clean-up's waits are not cut short
  exit(0);
}

// Sets what the listening process is doing (a slot, taking, idle); ends it instead when
// a signal has asked for that.
void ListenerState(int slot, int conn) {
  std::unique_lock<std::mutex> g(gListenerLock);
  if (!gListenerEnding) {
    gListenerSlot = slot;
    return;
  }
  g.unlock();
  EndListener(conn);
}

// The main task read kuvsrvr.cfg at its start; each handler started later reads it again,
// and refuses every Init when it cannot (a handler without its configuration has no log
// either). So at each connection the main task opens the file as they will, and logs once
// when it can no longer be read, with the system's reason, and once when it can again.
void NoteConfigurationReadable() {
  static int lastError = 0;
  static std::string lastDistrust;
  const char* path = IPC_ConfigPath();
  if (path == nullptr || *path == '\0') return;
  // Never waits: a FIFO put at the name (the file moved away by an edit) is refused below.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  const int error = fd < 0 ? errno : 0;
  if (fd >= 0) close(fd);
  // One that another user could have changed since is not used by the handlers either.
  const std::string distrust = error == 0 ? PlatformTrustFault(path, geteuid()) : std::string();
  if (error == lastError && distrust == lastDistrust) return;
  const bool wasDistrusted = !lastDistrust.empty();
  lastError = error;
  lastDistrust = distrust;
  if (!distrust.empty()) {
    IPC_LogMsg(0, "Configuration file %s is not used: %s - connection handlers started now refuse every Init "
                  "(\"The gateway cannot read its configuration\")\n",
               path, distrust.c_str());
  } else if (error == 0 && wasDistrusted) {
    IPC_LogMsg(0, "Configuration file %s can be used again\n", path);
  } else if (error != 0) {
    IPC_LogMsg(0, "Configuration file %s cannot be read: %s - connection handlers started now refuse every Init "
                  "(\"The gateway cannot read its configuration\")\n",
               path, std::strerror(error));
  } else {
    IPC_LogMsg(0, "Configuration file %s can be read again\n", path);
  }
}

// While every slot is in use: ends the handler of the connection open longest whose Init
// has not been accepted (logged), so that its slot goes to the newcomer. Called with
// CONNLIST locked, which the handler takes to mark its Init accepted before it answers
// it: a handler killed here has answered no Init. The slot, or -1 when every association
// has been accepted (or a handler is still being started); `*pidfd` is then the ended
// handler's, to wait for.
int EndLongestWaiting(const ConnSlot* slots, int* pidfd) {
  *pidfd = -1;
  const uint32_t now = NativeClock();
  int slot = -1;
  {
    std::lock_guard<std::mutex> g(gChildLock);
    for (int i = 0; i < cCONN_SLOTS; ++i) {
      if (slots[i].conn == 0 || slots[i].initAccepted != 0 || gSlotOwner[i] <= 0) continue;
      if (slot < 0 || now - gSlotSince[i] > now - gSlotSince[slot]) slot = i;
    }
    for (const Child& c : gChildren) {
      // Its own copy: the cleanup thread closes the child's once it has reaped it.
      if (slot >= 0 && c.slot == slot && c.pid == gSlotOwner[slot]) *pidfd = fcntl(c.pidfd, F_DUPFD_CLOEXEC, 0);
    }
  }
  if (slot < 0 || *pidfd < 0) return -1;
  const std::string host(slots[slot].host, strnlen(slots[slot].host, sizeof slots[slot].host));
  IPC_LogMsg(0,
             "All %d connection slots are in use: the connection of slot %d from %s, open %u seconds without an "
             "accepted Init, is closed for a new one\n",
             cCONN_SLOTS, slot, host.empty() ? "an unknown host" : host.c_str(), (now - gSlotSince[slot]) / 100);
  PlatformChildKill(*pidfd);
  return slot;
}

[[noreturn]] void ListenLoop(const TaskFlags& f) {
  if (f.mode == cMODE_LISTEN) InstallListenerSignals();
  bool slotsFullLogged = false;
  for (;;) {
    if (f.mode == cMODE_LISTEN) ListenerState(cLISTENER_IDLE, 0);
    const int conn = NW_Listen(0, -1, 0);
    if (f.mode == cMODE_LISTEN) ListenerState(cLISTENER_TAKING, conn);
    if (conn == 0) continue;
    IpcUse use;
    if (!use) {
      NW_Hangup(conn);
      continue;
    }
    if (f.mode == cMODE_MAIN) NoteConfigurationReadable();
    ConnSlot* slots = LockSlots(IPC_EXCLUSIVE);
    int slot = -1;
    for (int i = 0; i < cCONN_SLOTS && !gShutting.load(); ++i) {
      if (slots[i].conn == 0) {
        slot = i;
        break;
      }
    }
    if (slot < 0 && !gShutting.load()) {
      int pidfd = -1;
      const int taken = EndLongestWaiting(slots, &pidfd);
      if (taken >= 0) {
        const int32_t was = slots[taken].conn;
        IPC_UnlockObj(&gConnList, IPC_EXCLUSIVE);
        pollfd ended{pidfd, POLLIN, 0};
        const bool gone = PlatformPoll(&ended, 1, 5000) == 1;
        close(pidfd);
        slots = LockSlots(IPC_EXCLUSIVE);
        // Free, or still the ended handler's when the cleanup thread has not yet freed it.
        if (gone && (slots[taken].conn == 0 || slots[taken].conn == was)) {
          std::memset(&slots[taken], 0, sizeof slots[taken]);
          IPC_RemoveDeadQ(cCONNQ, taken + 1);  // the queue file that a killed handler leaves
          slot = taken;
        }
      }
    }
    if (slot < 0) {
      // Once for each run of connections turned away, so that the log shows why they were.
      if (!gShutting.load() && !slotsFullLogged) {
        IPC_LogMsg(0, "All %d connection slots are in use - new connections are hung up\n", cCONN_SLOTS);
        slotsFullLogged = true;
      }
      NW_Hangup(conn);
      IPC_UnlockObj(&gConnList, IPC_EXCLUSIVE);
      continue;
    }
    slotsFullLogged = false;
    std::memset(&slots[slot], 0, sizeof slots[slot]);
    slots[slot].conn = conn;
    {
      std::lock_guard<std::mutex> g(gChildLock);
      gSlotOwner[slot] = -1;
      gSlotSince[slot] = NativeClock();
    }
    IPC_UnlockObj(&gConnList, IPC_EXCLUSIVE);
    if (f.mode == cMODE_MAIN && HandToSpare(slot, conn)) {
      NW_Parent(conn);
    } else if (f.mode == cMODE_MAIN) {
      char args[16];
      std::snprintf(args, sizeof args, " -n %d", slot);
      int pidfd = -1;
      const int pid = IPC_NewProcess("kuvzconn", args, &pidfd, conn - 1);
      {
        std::lock_guard<std::mutex> g(gChildLock);
        gSlotOwner[slot] = pid;
      }
      AddChildProcess(pidfd, pid, slot);
      NW_Parent(conn);
    } else {
      // This process serves the connection itself: the handler's IPC task takes over the
      // running one (IPC_Init changes only the task name and exit callback), so that the
      // shared objects stay mapped. Unmapped, they would vanish: no other process maps them.
      use.End();
      ListenerState(slot, conn);
      ConnHandlerTask(slot, cMODE_LISTEN, f.continuous);
    }
  }
}

}  // namespace

int GatewayTaskMode() { return gMode; }

bool SendShutdown() {
  IPCObj g{};
  IPC_OpenObj(cGLOBINFO, &g, 0);
  IPC_LockObj(&g, IPC_SHARED);
  const bool ok = SendShutdownTo(cMAINTQUE, 0);
  IPC_UnlockObj(&g, IPC_SHARED);
  IPC_CloseObj(&g);
  return ok;
}

void TaskMain(int argc, char** argv) {
  gProgram = argv[0];
  NativeSetReaperHandler(FatalErrorHandler);
  NativeSetDebugHandler(DebugPrint);
  NativeSetIdleHandler(nullptr);
  NativeSetSleep(100);
  SetErrorFiles("dbserr.err,toolerr.err");

  const TaskFlags f = ParseTaskFlags(argc, argv);
  gMode = f.mode;
  if (f.debugBreak) ShowDebugBreak();
  // A connection handler holds the user name and password of its client's Init (and what
  // its logins to the KUV servers keep for a new login): a core of it, or another process
  // of the service user, never reads them. A debug break is for a debugger to attach.
  else if (f.mode == cMODE_SLOT || f.mode == cMODE_LISTEN) PlatformKeepOutOfCoreDumps();
  if (f.mode == cMODE_SLOT && f.control >= 0 && f.spareTemplate) SpareTemplateTask(f.control);
  if (f.mode == cMODE_SLOT && f.control >= 0) SpareHandlerTask(f.control);
  if (f.mode == cMODE_SLOT) {
    // The slot holds the connection already; the handler acknowledges the hand-over by
    // recording itself in the slot (ConnHandlerTask), so nothing here waits.
    ConnHandlerTask(f.slot, cMODE_SLOT, false);
    exit(0);
  }
  if (f.mode == cMODE_MAIN) InstallSignalThread();
  IPC_Init(cGATEWAY_CONFIG, f.mode == cMODE_UI ? "z3950ui" : "z3950main", nullptr, MainTaskCleanUp);
  if (f.mode == cMODE_MAIN) {
    IPC_LogMsg(1, "KUV Database Server v%s Started\n", cGATEWAY_VERSION);
    GatewayCheckConfiguration();
    gCheckedConfig = StampOf(cGATEWAY_CONFIG);
  }
  CoreDebug = IPC_GetConfNumber("CORE.DEBUG");

  const bool globCreated = IPC_OpenObj(cGLOBINFO, &gGlobInfo, sizeof(GlobInfo)) != 0;
  if (!globCreated && (f.mode == cMODE_MAIN || f.mode == cMODE_UI)) {
    auto* g = static_cast<GlobInfo*>(IPC_LockObj(&gGlobInfo, IPC_NOLOCK));
    const ProcInfo other = f.mode == cMODE_MAIN ? g->main : g->ui;
    IPC_UnlockObj(&gGlobInfo, IPC_NOLOCK);
    if (other.pid != 0 && PlatformProcessAnswers(other)) {
      std::printf("%s is already running (as process 0x%02x)\n", argv[0], other.pid);
      std::fflush(stdout);
      IPC_CloseObj(&gGlobInfo);
      exit(255);
    }
  }
  if (globCreated && f.mode == cMODE_MAIN) {
    // New segments: a main task of this folder that keeps its socket files elsewhere (another
    // KUVZ_RUN_DIR or XDG_RUNTIME_DIR, another user) is found by its process.
    if (const int other = MainTaskInThisFolder(); other != 0) {
      const char* why = nullptr;
      const char* dir = PlatformDgramDirectory(&why);
      std::printf("%s is already running (as process 0x%02x, user %s), with another socket directory than %s: stop it "
                  "first\n",
                  argv[0], other, MainTaskUser(other).c_str(), dir != nullptr ? dir : "(none)");
      std::fflush(stdout);
      IPC_CloseObj(&gGlobInfo);
      exit(255);
    }
  }
  gGlobOpen = f.mode == cMODE_MAIN;
  if (f.mode == cMODE_UI) {
    auto* g = static_cast<GlobInfo*>(IPC_LockObj(&gGlobInfo, IPC_NOLOCK));
    const ProcInfo main = g->main;
    const bool mainRuns = !globCreated && main.pid != 0 && PlatformProcessAnswers(main);
    IPC_UnlockObj(&gGlobInfo, IPC_NOLOCK);
    if (!mainRuns) {
      const char* why = nullptr;
      const char* dir = PlatformDgramDirectory(&why);
      int mainPid = main.pid;
      std::string owner = globCreated ? std::string() : MainTaskUser(main.pid);
      if (owner.empty() && (mainPid = MainTaskInThisFolder()) != 0) owner = MainTaskUser(mainPid);
      if (!owner.empty()) {
        // It runs, but its socket files are elsewhere: another KUVZ_RUN_DIR, another user.
        std::printf("The main task of this installation runs (process %d, user %s), but not with this console's "
                    "socket directory %s: run the console as %s, with the main task's KUVZ_RUN_DIR (the unit's is "
                    "/run/kuvz)\n",
                    mainPid, owner.c_str(), dir != nullptr ? dir : "(none)", owner.c_str());
      } else {
        // A configuration this console does not use may be why it finds no gateway.
        if (const char* refusal = IPC_ConfigRefusal(); refusal != nullptr) {
          std::printf("The configuration of this folder is not used: %s\n", refusal);
        }
        std::printf("Run main kuvz3950 server process (%s -m) first\n", argv[0]);
        const std::vector<OtherMainTask> others = OtherMainTasks(dir);
        if (others.empty()) {
          std::printf("(no main task answers in the socket directory %s)\n", dir != nullptr ? dir : "(none)");
        } else {
          // Gateways run, but for other working folders: the console's folder decides
          // which installation it looks for.
          SayWhichMainTasksRun(others, dir, argv[0]);
        }
      }
      std::fflush(stdout);
      IPC_CloseObj(&gGlobInfo);
      exit(255);
    }
    IPC_CloseObj(&gGlobInfo);
    UserInterfaceTask(argv[0]);
  }

  const bool connCreated = IPC_OpenObj(cCONNLIST, &gConnList, cCONNLIST_SIZE) != 0;
  gConnOpen = f.mode == cMODE_MAIN;
  if (f.mode == cMODE_MAIN) {
    IPC_OpenQ(&gMainQ, cMAINTQUE, 0, 1);
    gMainQOpen = true;
  }
  // The shared objects are set before the port is taken, which may wait: meanwhile the
  // main task is known as the running one, and a stop reaches it.
  if (f.mode == cMODE_MAIN || connCreated) {
    std::memset(IPC_LockObj(&gConnList, IPC_NOLOCK), 0, cCONNLIST_SIZE);
    IPC_UnlockObj(&gConnList, IPC_NOLOCK);
  }
  if (f.mode == cMODE_MAIN || globCreated) {
    auto* g = static_cast<GlobInfo*>(IPC_LockObj(&gGlobInfo, IPC_EXCLUSIVE));
    std::memset(g, 0, sizeof *g);
    IPC_GetPID(&g->main);
    g->dateOffset = DateOffset(f.date);
    IPC_UnlockObj(&gGlobInfo, IPC_EXCLUSIVE);
  }
  if (f.mode == cMODE_MAIN) StartMessageThread();
  NW_ServerInit();
  NW_Register(3, 0);
  if (f.mode == cMODE_MAIN) {
    std::unique_lock<std::mutex> starting(gStartupLock);
    if (gShutdownBegun.load()) {
      starting.unlock();
      for (;;) pause();  // the stop under way ends the process
    }
    gSpareTarget = ReadSpareTarget();
    // Spares bind every symbol when they load: they are started ahead of their connections,
    // so none of that work is left for an association. Set before any thread runs.
    if (gSpareTarget > 0) setenv("LD_BIND_NOW", "1", 0);
    gChildWake = PlatformEventCreate();
    if (gChildWake < 0) SBadEnd("Cannot create cleanup event, error %d", errno);
    std::thread(CleanupThread).detach();
    if (gSpareTarget > 0) std::thread(SpareThread).detach();
    starting.unlock();
    sleep(1);
  }
  ListenLoop(f);
}
