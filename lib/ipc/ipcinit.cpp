// Starting and stopping the core for a task; configuration items of the task.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/mm.h"
#include "lib/base/native.h"
#include "lib/platform/dgram.h"
#include "lib/platform/trustread.h"
#include "lib/util/nativefs.h"
#include "lib/util/config.h"
#include "lib/util/qbfileio.h"
#include "lib/util/tconfig.h"
#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcstate.h"

namespace {

// The task's exit callback, then the socket files of the process (its event socket and
// any queue still open): they do not vanish with it. They go last, so that the process
// answers as alive (and can still be killed) while its exit callback runs.
void ExitHook() {
  if (IPCTask().callback != nullptr) IPCTask().callback();
  PlatformDgramUnbindOwn();
}

void KeepTaskName(const char* task) {
  if (task == nullptr) return;
  std::strncpy(IPCTask().task, task, sizeof IPCTask().task - 1);
  IPCTask().task[sizeof IPCTask().task - 1] = '\0';
}

// The configuration file path: the working directory, "/" and the name (a name that
// begins with "/" is a full path already).
void SetConfigPath(const char* name) {
  IPCState& s = IPCTask();
  char cwd[128];
  if (name[0] == '/') {
    cwd[0] = '\0';
  } else if (getcwd(cwd, sizeof cwd) == nullptr) {
    SBadEnd("Configuration file %s: the working directory is too long\n", name);
  }
  const size_t dir = std::strlen(cwd);
  const bool slash = dir == 0 || cwd[dir - 1] == '/';
  const int n = std::snprintf(s.config_path, sizeof s.config_path, "%s%s%s", cwd, slash ? "" : "/", name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof s.config_path) {
    s.config_path[0] = '\0';
    SBadEnd("Configuration file path too long (%d characters, at most %zu): %s%s%s\n", n,
            sizeof s.config_path - 1, cwd, slash ? "" : "/", name);
  }
}

// The task's configuration, loaded from its tag file.
Config g_config;
bool g_configLoaded = false;

// The configuration to look in: `config`, else the loaded one (null when there is none).
Config* Source(Config* config) { return config != nullptr ? config : g_configLoaded ? &g_config : nullptr; }

constexpr size_t kQbRootSize = 128;  // qbroot: fewer characters than this
constexpr const char* kMemoryItems[] = {"MM.SPILL_DEVICE", "MM.VM_REQUIRED", "MM.VM_DESIRED", "MM.FAR_REQUIRED",
                                        "MM.FAR_DESIRED"};
struct MemoryItems {
  bool present = false;
  std::string values[5];
};

void FillMemory(Config* config, void* user) {
  const auto* items = static_cast<const MemoryItems*>(user);
  for (size_t i = 0; i < 5; ++i) {
    const std::string& v = items->values[i];
    ConfigStoreItem(config, kMemoryItems[i], v.c_str(), static_cast<uint32_t>(v.size() + 1));
  }
}

// Starts the memory manager, the native file system, the file layer and the configuration
// (loaded from the configuration file when there is one).
void StartCore(const MemoryItems& memory, const char* volpath, bool loadFile) {
  IPCState& s = IPCTask();
  if (memory.present) {
    mmInit(const_cast<MemoryItems*>(&memory), FillMemory);
  } else {
    mmInit(nullptr, nullptr);
  }
  NativeFSInitialize(volpath);
  NativeFSActivate();
  if (volpath != nullptr) {
    std::string dbase = std::string(QbRootGet()) + "/dbase";
    mmHandle over = NativeFSMakePath("root", dbase.c_str(), nullptr, false);
    if (over != mmHNULL) {
      NativeFSSetOverrideDirectory(over);
      mmFree(over);
    }
  }
  QBFileInitialize(0x4000, 0);
  ConfigPtrCreate(&g_config);
  ConfigActivate(&g_config);
  g_configLoaded = true;
  if (loadFile && s.config_path[0] != '\0') {
    s.config_refusal.clear();
    s.config_unread = !IPC_ReadConfigFile(&g_config, &s.config_refusal, &s.config_refusal_owner);
    s.config_error = 0;
    // A file of only blanks or comments holds no items, as an empty one.
    s.config_empty = !s.config_unread && g_config.itemCount == 0;
    if (s.config_unread && s.config_refusal.empty()) {
      // The system's reason, for the fatal end of an item that is then needed. A file of
      // no bytes was read: it holds no items, as one of comments only.
      const int fd = open(s.config_path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // no wait at a FIFO
      struct stat st {};
      s.config_error = fd < 0 ? errno : 0;
      if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
        s.config_unread = false;
        s.config_empty = true;
      }
      if (fd >= 0) close(fd);
      if (s.config_unread) IPC_Debug("Cannot load configuration file %s\n", s.config_path);
    }
  }
}

void StopCore() {
  if (g_configLoaded) {
    ConfigDeActivate(&g_config);
    ConfigDestroy(&g_config);
    g_configLoaded = false;
  }
  QBFileTerminate();
  NativeFSDeActivate();
  NativeFSTerminate();
  mmTerminate();
}

}  // namespace

const char* IPC_ConfigUnread(void) {
  const IPCState& s = IPCTask();
  return s.config_unread ? s.config_path : nullptr;
}

int IPC_ConfigUnreadError(void) {
  const IPCState& s = IPCTask();
  return s.config_unread ? s.config_error : 0;
}

const char* IPC_ConfigPath(void) { return IPCTask().config_path; }

const char* IPC_ConfigRefusal(void) {
  const IPCState& s = IPCTask();
  return s.config_unread && !s.config_refusal.empty() ? s.config_refusal.c_str() : nullptr;
}

bool IPC_ReadConfigFile(Config* config, std::string* refusal, uid_t* owner) {
  const char* path = IPCTask().config_path;
  if (path[0] == '\0') return false;
  // The configuration names the programs the task runs: read only when no other user could
  // have changed it, each time it is read. An installer (no shared segments) reads it
  // as it stands and checks it for the user it installs for.
  const TrustedText t = IPCTask().map_segments ? PlatformReadTrusted(path, geteuid()) : PlatformReadAsItStands(path);
  if (t.status == TrustedText::refused && refusal != nullptr) *refusal = t.why;
  if (t.status == TrustedText::refused && owner != nullptr) *owner = t.owner;
  if (t.status != TrustedText::read) return false;
  TagFileParse(config, t.text.data(), static_cast<uint32_t>(t.text.size()));
  return true;
}

const char* IPC_ConfigEmpty(void) {
  const IPCState& s = IPCTask();
  return s.config_empty ? s.config_path : nullptr;
}

void IPC_NeedConfiguration(void) {
  const IPCState& s = IPCTask();
  if (!s.config_unread) return;
  if (!s.config_refusal.empty()) SBadEnd("%s - it is not used\n", s.config_refusal.c_str());
  if (s.config_error != 0) SBadEnd("cannot read %s: %s\n", s.config_path, std::strerror(s.config_error));
  SBadEnd("cannot read %s\n", s.config_path);
}

int IPC_Init(const char* config_file, const char* task, FILE* log, void (*exit_callback)(void)) {
  IPCState& s = IPCTask();
  IPC_Debug("IPC_Init\n");
  static std::once_flag hook;
  std::call_once(hook, [] {
    atexit(ExitHook);
    // Under a file-size limit a write past it fails with EFBIG instead of ending the
    // process: the log notes it and serving goes on.
    signal(SIGXFSZ, SIG_IGN);
  });
  s.callback = exit_callback;
  KeepTaskName(task);
  // The file layer logs and reads configuration through these hooks.
  NativeSetLogHandler([](const char* text) { IPC_LogMsg(0, "%s", text); });
  NativeSetConfigHandler(IPC_GetConfItem);
  if (s.started) return cTRUE;

  // Queues and process events are socket files in the user's private directory: refuse to
  // start without a sound one rather than fall back to names anybody could take.
  const char* why = nullptr;
  if (PlatformDgramDirectory(&why) == nullptr) {
    // A long reason, with its paths, goes to standard error as well.
    char full[768];
    std::snprintf(full, sizeof full, "Cannot start %s (task %s): %s", program_invocation_short_name, task ? task : "", why);
    if (std::strlen(full) >= static_cast<size_t>(ERRMSGSIZE)) std::fprintf(stderr, "%s\n", full);
    SBadEnd("%s\n", full);
  }

  Nativity();
  s.map_segments = true;
  s.config_path[0] = '\0';
  if (config_file != nullptr) {
    if (config_file[0] == '*') {
      s.map_segments = false;
      ++config_file;
    }
    SetConfigPath(config_file);
  }
  // First start: the configuration file with the default memory settings, to learn the
  // task's memory items, the installation root and the volume path.
  StartCore(MemoryItems{}, nullptr, config_file != nullptr);
  s.started = true;
  MemoryItems memory;
  if (IPC_GetConfItem("MM.SPILL_DEVICE") != nullptr) {
    memory.present = true;
    const char* texts[] = {"spill", "vmr", "vmd", "farr", "fard"};
    for (size_t i = 0; i < 5; ++i) {
      const char* v = IPC_GetConfItem(kMemoryItems[i]);
      CoreAssertText(v != nullptr, texts[i]);
      memory.values[i] = v != nullptr ? v : "128000";
    }
  }
  // One installation root for the core's own files (files/, qbdbvols, dbase) and $QBROOT:
  // qbroot when set, else the preset one beside the program.
  const char* root = IPC_GetConfItem("qbroot");
  if (root != nullptr) CoreAssertText(std::strlen(root) < kQbRootSize, "strlen (p) < sizeof (qbroot)");
  QbRootSet(root != nullptr ? std::string(root).substr(0, kQbRootSize - 1).c_str() : QbRootPreset());
  s.rooted = true;
  s.volpath[0] = '\0';
  bool haveVolpath = false;
  if (const char* vol = IPC_GetConfItem("volpath")) {
    CoreAssertText(std::strlen(vol) < sizeof s.volpath, "strlen (p) < sizeof (volpath)");
    std::snprintf(s.volpath, sizeof s.volpath, "%s", vol);
    haveVolpath = true;
  }
  // Second start: the task's own memory settings and the volume path.
  StopCore();
  StartCore(memory, haveVolpath ? s.volpath : nullptr, config_file != nullptr);

  CoreDebug = IPC_GetConfNumber("CORE.DEBUG");
  if (config_file != nullptr) {
    s.show_debug = IPC_GetConfNumber("show_debug");
    s.show_debugn = IPC_GetConfNumber("show_debugn");
  } else {
    s.show_debug = 1;
    s.show_debugn = 0;
  }
  s.own_log = false;
  s.log = log;
  if (s.log == nullptr) {
    if (const char* name = IPC_GetConfItem("logfile")) {
      s.log = IPCOpenLog(name);
      if (s.log == nullptr) BadEnd(0xFBA4, name, errno, std::strerror(errno));
      s.own_log = true;
    }
  }
  if (s.task[0] != '\0') {
    IPC_Debug("%s started, qbroot = %s, volpath = %s\n", s.task, QbRootGet(), s.volpath);
  }
  if (s.map_segments) IPCMapSegments();
  return cTRUE;
}

void IPC_Term(void) {
  IPCState& s = IPCTask();
  IPC_Debug("IPC_Term %s\n", s.task);
  if (s.started) {
    IPCUnmapSegments();
    if (s.own_log && s.log != nullptr) std::fclose(s.log);
    s.log = nullptr;
    s.own_log = false;
    StopCore();
    s.started = false;
    if (s.task[0] != '\0') IPC_Debug("%s stopped\n", s.task);
  }
}

void IPC_FTerm(void) { IPCUnmapSegments(); }

const char* IPC_GetConfItem(const char* name) {
  return IPC_GetTaskConfItem(IPCTask().task[0] != '\0' ? IPCTask().task : nullptr, name);
}

const char* IPC_GetTaskConfItem(const char* task, const char* name, Config* config) {
  // One buffer for each thread (the main task reads items on two), valid until its next call.
  static thread_local std::string value;
  Config* source = Source(config);
  if (!IPCTask().started || source == nullptr) return nullptr;
  const char* v = nullptr;
  if (task != nullptr) {
    const std::string qualified = std::string(task) + "." + name;
    v = ConfigGetItem(source, qualified.c_str());
  }
  if (v == nullptr) v = ConfigGetItem(source, name);
  if (v == nullptr) return nullptr;
  value = v;
  const size_t at = value.find("$QBROOT");
  if (at != std::string::npos) value.replace(at, 7, QbRootGet());
  return value.c_str();
}

std::vector<std::string> IPC_NumberedConfItems(const char* task, const char* prefix, Config* config) {
  std::vector<std::string> found;
  Config* source = Source(config);
  if (source == nullptr) return found;
  // Tags are compared without case: the walk gives them as they were stored.
  auto upper = [](std::string t) {
    for (char& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return t;
  };
  std::vector<std::string> heads{upper(prefix)};
  if (task != nullptr) heads.push_back(upper(std::string(task) + "." + prefix));
  uint32_t length = 0;
  const char* value = nullptr;
  for (const char* tag = ConfigFirstItem(source, &value, &length); tag != nullptr;
       tag = ConfigNextItem(source, &value, &length)) {
    if (length == 0) continue;  // a value of length 0 reads as absent
    const std::string t = upper(tag);
    for (const std::string& head : heads) {
      if (t.size() <= head.size() || t.compare(0, head.size(), head) != 0) continue;
      const std::string number = t.substr(head.size());
      if (number.find_first_not_of("0123456789") != std::string::npos) continue;
      if (std::find(found.begin(), found.end(), number) == found.end()) found.push_back(number);
    }
  }
  // In numeric order (a number of more digits after a shorter one).
  std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    const size_t za = a.find_first_not_of('0'), zb = b.find_first_not_of('0');
    const std::string na = za == std::string::npos ? "" : a.substr(za), nb = zb == std::string::npos ? "" : b.substr(zb);
    if (na.size() != nb.size()) return na.size() < nb.size();
    if (na != nb) return na < nb;
    return a.size() < b.size();
  });
  return found;
}

const char* IPC_NeedConfItem(const char* name) {
  const char* v = IPC_GetConfItem(name);
  const IPCState& s = IPCTask();
  // An item of a file that was not read is not missing from it: the fatal end says why.
  if (v == nullptr) IPC_NeedConfiguration();
  if (v == nullptr && s.config_empty) SBadEnd("Configuration file %s is empty: item %s is missing\n", s.config_path, name);
  if (v == nullptr) BadEnd(0xFBA1, name, s.config_path);
  return v;
}

int32_t IPC_GetConfNumber(const char* name) {
  const char* v = IPC_GetConfItem(name);
  if (v == nullptr) return 0;
  // Read as a 32-bit long: a number beyond its range is the nearest one it holds.
  const long long n = std::strtoll(v, nullptr, 10);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}
