// State of the IPC layer shared by its source files (not for callers of the core).
#pragma once

#include <cstdio>
#include <string>

struct IPCState {
  char task[32] = "";          // task name (31 characters)
  char config_path[128] = "";  // configuration file path, "" without one
  bool rooted = false;         // IPC_Init set the installation root (QbRootGet, also $QBROOT)
  char volpath[128] = "";      // volume path
  FILE* log = nullptr;         // log file, or none
  bool own_log = false;        // opened here (closed by IPC_Term)
  void (*callback)(void) = nullptr;
  int show_debug = 0;
  int show_debugn = 0;
  bool started = false;        // IPC_Init ran and IPC_Term did not
  bool map_segments = false;   // the configuration file name did not begin with "*"
  bool config_unread = false;  // the configuration file could not be read
  int config_error = 0;        // then the system's reason (errno), 0 when not known
  std::string config_refusal;  // or why it may not be trusted (its owner or mode, the fix)
  uid_t config_refusal_owner = 0;  // and the owner of what was refused
  bool config_empty = false;   // the configuration file was read and holds nothing
};

IPCState& IPCTask(void);

// Waits as IPC_Sleep (`seconds`, -1 no limit), also for `extra_fd` and `watch_fd` to become
// readable when they are not -1. True when woken (event, alarm, either descriptor), false on
// time-out; `*extra_ready` and `*watch_ready` (may be null) say which descriptor was
// readable. A kill event ends the process with status 0.
bool IPCWait(int seconds, int extra_fd, bool* extra_ready, int watch_fd = -1, bool* watch_ready = nullptr);

// Maps segment 1 and every segment chained after it; unmaps them all.
void IPCMapSegments(void);
void IPCUnmapSegments(void);

// Opens the named log file for appending (mode 0600, narrowed to 0600 when it exists), or
// none with errno set. A link, anything but a regular file, or a file of another user ends
// the process with a message that names it and the fix.
FILE* IPCOpenLog(const char* name);
