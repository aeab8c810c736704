// Starting and stopping the core for a task; configuration items of the task.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/mmflat/errtrap.h"
#include "core/mmflat/mm.h"
#include "core/native/native.h"
#include "shared/tools/ipc.h"
#include "shared/tools/ipcstate.h"

namespace {

// Registered once per process with atexit; calls whichever exit callback the latest IPC_Init
// stored.
void ExitHook() {
  if (IPCTask().callback != nullptr) IPCTask().callback();
}

void KeepTaskName(const char* task) {
  if (task == nullptr) return;
  // Cut to fit and always NUL-terminated.
  std::strncpy(IPCTask().task, task, sizeof IPCTask().task - 1);
  IPCTask().task[sizeof IPCTask().task - 1] = '\0';
}

// The configuration file path: the working directory, "/" and the name (a name that
// begins with "/" is a full path already).
void SetConfigPath(const char* name) {
  IPCState& s = IPCTask();
  // A working directory that does not fit in 128 bytes is reported through SBadEnd.
  char cwd[128];
  if (name[0] == '/') {
    cwd[0] = '\0';
  } else if (getcwd(cwd, sizeof cwd) == nullptr) {
    SBadEnd("Configuration file %s: the working directory is too long\n", name);
  }
  const size_t dir = std::strlen(cwd);
  // Example: working directory /srv and name a.cfg give /srv/a.cfg. For a full path, the empty
  // directory counts as ending in "/", so the name stands alone.
  const bool slash = dir == 0 || cwd[dir - 1] == '/';
  if (dir + (slash ? 0 : 1) + std::strlen(name) >= sizeof s.config_path) {
    SBadEnd("Configuration file path %s/%s is too long\n", cwd, name);
  }
  std::snprintf(s.config_path, sizeof s.config_path, "%s%s%s", cwd, slash ? "" : "/", name);
}

// The item `name` of the loaded configuration, or null. Until the configuration file is
// read here, an item is taken from the environment variable "KUVZ_CONF_<name>" with every
// character but letters and digits turned into "_" (so tests can configure a task).
const char* LookupItem(const char* name) {
  // Example: "CORE.DEBUG" is read from KUVZ_CONF_CORE_DEBUG.
  std::string var = "KUVZ_CONF_";
  for (const char* c = name; *c != '\0'; ++c) {
    const unsigned char u = static_cast<unsigned char>(*c);
    var += (std::isalnum(u) != 0) ? static_cast<char>(u) : '_';
  }
  return std::getenv(var.c_str());
}

}  // namespace

int IPC_Init(const char* config_file, const char* task, FILE* log, void (*exit_callback)(void)) {
  IPCState& s = IPCTask();
  IPC_Debug("IPC_Init\n");
  static std::once_flag hook;
  // The hook is registered only once, but the callback and task name are replaced on every call,
  // even when the core has already started.
  std::call_once(hook, [] { atexit(ExitHook); });
  s.callback = exit_callback;
  KeepTaskName(task);
  if (s.started) return cTRUE;

  Nativity();
  s.map_segments = true;
  s.config_path[0] = '\0';
  if (config_file != nullptr) {
    // A leading "*" leaves the segments unmapped; the name after it is the configuration file.
    if (config_file[0] == '*') {
      s.map_segments = false;
      ++config_file;
    }
    SetConfigPath(config_file);
  }
  mmInit(nullptr, nullptr);
  // The root defaults to the working directory, or is empty when that does not fit;
  // IPC_GetConfItem puts it in place of "$QBROOT".
  if (getcwd(s.root, sizeof s.root) == nullptr) s.root[0] = '\0';
  if (const char* root = IPC_GetConfItem("qbroot")) {
    CoreAssertText(std::strlen(root) < sizeof s.root, "strlen (p) < sizeof (qbroot)");
    std::snprintf(s.root, sizeof s.root, "%s", root);
  }
  if (const char* vol = IPC_GetConfItem("volpath")) {
    CoreAssertText(std::strlen(vol) < sizeof s.volpath, "strlen (p) < sizeof (volpath)");
    std::snprintf(s.volpath, sizeof s.volpath, "%s", vol);
  }
  s.started = true;

  CoreDebug = IPC_GetConfNumber("CORE.DEBUG");
  // Without a configuration file, show_debug is 1 and show_debugn 0; with one, a missing item
  // gives 0.
  if (config_file != nullptr) {
    s.show_debug = IPC_GetConfNumber("show_debug");
    s.show_debugn = IPC_GetConfNumber("show_debugn");
  } else {
    s.show_debug = 1;
    s.show_debugn = 0;
  }
  s.own_log = false;
  s.log = log;
  // A caller's log is used and never closed. Otherwise the "logfile" item is opened here and
  // owned, to be closed by IPC_Term; a failed open goes to BadEnd with errno and its text.
  if (s.log == nullptr) {
    if (const char* name = IPC_GetConfItem("logfile")) {
      s.log = IPCOpenLog(name);
      if (s.log == nullptr) BadEnd(0xFBA4, name, errno, std::strerror(errno));
      s.own_log = true;
    }
  }
  if (s.task[0] != '\0') {
    IPC_Debug("%s started, qbroot = %s, volpath = %s\n", s.task, s.root, s.volpath);
  }
  // Segments are mapped last, and not at all when the file name began with "*".
  if (s.map_segments) IPCMapSegments();
  return cTRUE;
}

// Does nothing unless started. It unmaps, closes only an owned log, calls mmTerminate and clears
// started so that IPC_Init can start again; the task name is kept.
void IPC_Term(void) {
  IPCState& s = IPCTask();
  IPC_Debug("IPC_Term %s\n", s.task);
  if (s.started) {
    IPCUnmapSegments();
    if (s.own_log && s.log != nullptr) std::fclose(s.log);
    s.log = nullptr;
    s.own_log = false;
    mmTerminate();
    s.started = false;
    if (s.task[0] != '\0') IPC_Debug("%s stopped\n", s.task);
  }
}

// Only unmaps the segments; the log, memory and started flag stay as they are.
void IPC_FTerm(void) { IPCUnmapSegments(); }

// Tries "task.name" first, then the plain name: task srv and item "logfile" look at
// KUVZ_CONF_srv_logfile, then KUVZ_CONF_logfile.
const char* IPC_GetConfItem(const char* name) {
  static std::string value;  // one buffer per process, valid until the next call
  if (!IPCTask().started) return nullptr;
  const char* v = nullptr;
  if (IPCTask().task[0] != '\0') {
    const std::string qualified = std::string(IPCTask().task) + "." + name;
    v = LookupItem(qualified.c_str());
  }
  if (v == nullptr) v = LookupItem(name);
  if (v == nullptr) return nullptr;
  value = v;
  const size_t at = value.find("$QBROOT");
  // Only the first "$QBROOT" is replaced.
  if (at != std::string::npos) value.replace(at, 7, IPCTask().root);
  return value.c_str();
}

const char* IPC_NeedConfItem(const char* name) {
  const char* v = IPC_GetConfItem(name);
  // A missing item goes to BadEnd together with the configuration path.
  if (v == nullptr) BadEnd(0xFBA1, name, IPCTask().config_path);
  return v;
}

int32_t IPC_GetConfNumber(const char* name) {
  const char* v = IPC_GetConfItem(name);
  // Read in base 10; a missing item gives 0, as does text that does not begin with a number.
  return v != nullptr ? static_cast<int32_t>(std::strtol(v, nullptr, 10)) : 0;
}
