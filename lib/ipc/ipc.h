// The IPC layer of the core: how the processes of one installation (the gateway's main
// task, its connection handlers and its user-interface task) start the core for a task,
// read their configuration, log, know and signal each other, start new processes, pass
// messages through named queues and share small named objects in shared segments.
//
// Installation: every queue and segment name begins with the directory of the
// configuration file (see IPC_GetKey), so installations in different directories never
// meet. Everything is the user's own: datagrams and segments of other users are refused.
//
// Waits: a process waits (IPC_Sleep, IPC_ReadQ) for its wakeup and kill events and for
// up to 6 alarm events (IPC_SetAlarm); a queue reader also for its queue. Seconds, -1
// without limit.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/process.h"  // ProcInfo: pid, nonce, 0
#include "lib/platform/program.h"  // ProgramRun

struct Config;

// An alarm event of the wait set: a descriptor from PlatformEventCreate (lib/platform/event.h).
typedef int IPCHandle;

// ---- task, configuration and logging ----------------------------------------------------
// Starts the core for `task` with the configuration file `config_file` (in the working
// directory unless it begins with "/"; a leading "*" is dropped and then no shared
// segment is mapped) and `log` (or none: configuration item logfile), and registers the
// exit hook that calls `exit_callback`. A later call while the core runs changes only
// the callback and (when given) the task name. Returns 1.
int IPC_Init(const char* config_file, const char* task, FILE* log, void (*exit_callback)(void));
// Unmaps the segments and stops the core.
void IPC_Term(void);
// Unmaps the shared segments only.
void IPC_FTerm(void);
[[noreturn]] void IPC_Abort(void);

// Writes "%d: " and the message to standard output when `echo`; to the log file with
// "%d: %s - " (process id and the 24-character local time) first, flushed at once.
void IPC_LogMsg(int echo, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text as a log line shows it: every control byte but a final newline as "\xNN".
// IPC_LogMsg applies it to every message.
std::string IPC_EscapeLogText(const char* text);
// Every control byte of `text` (a NUL and a final newline too) as "\xNN": a value from
// outside, put into a log line, cannot end the line or start another.
std::string IPC_EscapeControlBytes(std::string_view text);
// The path of the configuration file when IPC_Init could not read it (removed, unreadable,
// garbled), else null: a task that cannot run without its configuration refuses to.
const char* IPC_ConfigUnread(void);
// Then the system's reason why it could not be opened (errno); 0 when it opened (garbled)
// or was read.
int IPC_ConfigUnreadError(void);
// Why the configuration file was not read although it is there: another user could change
// it (its owner or mode, the fix); null when it was read or could not be opened.
const char* IPC_ConfigRefusal(void);
// The path of the task's configuration file (empty when it has none).
const char* IPC_ConfigPath(void);
// The path of the configuration file when it was read and holds no items (no bytes, or only
// blanks and comments), else null.
const char* IPC_ConfigEmpty(void);
// Ends the process, naming the file and the system's reason, when the configuration file
// could not be read; returns otherwise.
void IPC_NeedConfiguration(void);
// Writes "%d: " and the message to standard error when show_debug is non-zero.
void IPC_Debug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same when `level` equals show_debugn.
void IPC_DebugN(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Configuration items: "task.name" first, then "name"; the first "$QBROOT" in the value
// is replaced by the installation root. The text lives until the next call. None: null.
const char* IPC_GetConfItem(const char* name);
// The same; an absent item ends the process with BadEnd 0xFBA1.
const char* IPC_NeedConfItem(const char* name);
// The item read as a decimal number, 0 when absent.
int32_t IPC_GetConfNumber(const char* name);
// As IPC_GetConfItem, for the task named `task` (null: the bare name only). With `config`,
// in that reading of the file (IPC_ReadConfigFile) in place of the task's.
const char* IPC_GetTaskConfItem(const char* task, const char* name, Config* config = nullptr);

// The numbers N (as written, in numeric order, each once) of the items `prefix`N of the
// configuration (or of `config`), bare or after `task` and a dot (null: bare only):
// "server_addr" gives the servers configured, whether or not their numbering has gaps.
std::vector<std::string> IPC_NumberedConfItems(const char* task, const char* prefix, Config* config = nullptr);
// Reads the task's configuration file as it is now into `config` (made and activated by
// the caller), as a process started now reads it: for checks of a file edited while the
// task runs. False when it cannot be read, or when another user could have changed it
// (then `refusal`, when given, says why: the file, its owner or mode, the fix). From the
// thread that uses the core.
bool IPC_ReadConfigFile(Config* config, std::string* refusal = nullptr, uid_t* owner = nullptr);

// The names of the items the core reads from a task's configuration (null-terminated); a
// name ending in "#" stands for that name followed by a number ("server_addr#").
extern const char* const cIPC_CORE_ITEMS[];
// Logs, with echo, "FILE line N: unknown item TAG" for every item of the configuration
// file that no reader looks up: one named in cIPC_CORE_ITEMS or `items`, bare or after
// one of `tasks` and a dot (both null-terminated); and each value (not in double quotes)
// that holds a blank and "#", a comment the file does not know ("/* */" is). Returns how
// many lines it logged.
int IPC_LogConfigMistakes(const char* const* tasks, const char* const* items);

// The name of an installation object: the configuration directory as it is spelled, with
// its closing separator (no character folded into another, so two folders give two names),
// then `tag` (under 24 characters) and, for an index from 1 to 999, "_%d". The text lives in a buffer of the calling thread until its next call.
char* IPC_GetKey(const char* tag, int index);
// The same for the installation whose configuration file is `config_path`.
char* IPC_GetKeyOf(const char* config_path, const char* tag, int index);

// The installation root (configuration item qbroot, else the parent of the program's
// directory: QbRootGet), empty before IPC_Init; the task name.
const char* IPC_Root(void);
const char* IPC_TaskName(void);
// The account the gateway's service runs as: configuration item service_user, default "kuv".
const char* IPC_ServiceUser(void);

// ---- processes ----------------------------------------------------------------
// This process's ProcInfo (binding its event socket at first use).
ProcInfo* IPC_GetPID(ProcInfo* out);
// Seconds since the system started, the milliseconds left over in `*ms` when given.
uint32_t IPC_Interval(uint32_t* ms);
// Waits up to `seconds` (-1: no limit). A wakeup or an alarm gives `seconds` back, the
// time-out 0; a kill event ends the process with status 0.
int IPC_Sleep(int seconds);
// Awakens the process: true when the event was delivered; false for pid 0 and for a
// process that no longer answers to the ProcInfo (logged).
int IPC_Awaken(const ProcInfo* process);
// Soft: sends the kill event (result as IPC_Awaken). Hard: ends the process with
// SIGKILL, only through a pidfd of the process that still answers to the ProcInfo; a
// pid <= 0 is refused. True when it was done.
int IPC_Kill(const ProcInfo* process, int hard);
// Adds an alarm event to the wait set (at most 6); removes it. A handle that is not in
// the set asserts when `die_on_error`.
void IPC_SetAlarm(IPCHandle alarm);
void IPC_ClearAlarm(IPCHandle alarm, int die_on_error);

// Starts the command line of configuration item `item` followed by `arguments`, split
// into words (IPC_CommandWords; never through a shell), in a new session, through the one
// start (PlatformStartProgram, lib/platform/program.h): every word of the value that names
// a file checked by the path rule, and the program run through the descriptor checked. Its
// standard streams are /dev/null unless show_debug or show_debugn is set. The child inherits
// no descriptor but its streams, `inherit_fd` (the client socket, -1 for none) under the same
// number, and the checked files a script or a word needs. `*process` gets a pidfd of the
// child (PlatformProcessWait, PlatformProcessClose) when given. Returns the pid; a failure,
// or a word naming a file another user could change, ends the process through SBadEnd.
int IPC_NewProcess(const char* item, const char* arguments, int* process, int inherit_fd = -1);
// Runs the command line `words` of configuration item `item` (the console's pager, its
// administration program) through the same start, with `input` on its standard input and
// this process's output streams, and waits for it. A run that did not start has `why` in
// the words of IPC_ProgramFault, naming the item.
ProgramRun IPC_RunProgram(const char* item, const std::vector<std::string>& words, const std::string& input);
// The words a command line value is run as: split at blanks (PlatformSplitCommandLine),
// except that a value without quotes whose first word names no regular file but which as a
// whole names one is that one program (a path under a folder with a blank; a folder is not a
// program). False for an unterminated quote or no program.
bool IPC_CommandWords(const char* value, std::vector<std::string>* words);
// What IPC_NewProcess would refuse of item `item` as things stand, in its words: a program
// that is not there or that this user may not run, or a word naming a file another user
// could change (IPC_ProgramTrustFault). Empty when it would start (or the item is not set).
std::string IPC_ProgramFault(const char* item);
// The file the command line of item `item` runs (a name without "/" found in PATH), or empty.
std::string IPC_ProgramFile(const char* item);
// Why `user` may not run the command line of item `item`: a file one of its words names (the
// program, a script, a library), or a folder or link on its way, is another user's or open to
// others to change (the owner or mode, the fix). Empty when it may, or when there is no such
// file.
std::string IPC_ProgramTrustFault(const char* item, uid_t user);

// ---- queues ----------------------------------------------------------------
// A queue id, 20 bytes as it travels in messages and shared objects: name, index + 1,
// an opened mark, and for readers the number of their socket in this process.
struct Qid {
  char name[10];
  uint16_t index;
  uint32_t window;
  uint32_t reader;
};
static_assert(sizeof(Qid) == 20, "Qid is 20 bytes");

inline constexpr int MAXMSGDATA = 2048;   // a message with its header
inline constexpr int IPCMSGHEADER = 32;   // reply Qid and sender ProcInfo
inline constexpr int IPCMAXDATA = MAXMSGDATA - IPCMSGHEADER;

// Opens queue `name` (at most 9 characters) number `index` as its reader or a writer.
// A second reader ends the process ("Message queue window %s already exists"); a writer
// of a queue without reader likewise ("Cannot find window").
Qid IPC_OpenQ(Qid* q, const char* name, int index, int reader);
// Opens queue `name` number `index` as a writer when it has a reader; when it has none
// (its process has just ended) logs "Queue %s not found" and answers false.
bool IPC_TryOpenQ(Qid* q, const char* name, int index);
// Whether a reader of queue `name` of the installation whose configuration file is
// `config_path` is open in this user's socket directory now.
bool IPC_QueueReaderOf(const char* config_path, const char* name, int index);
// Closes it; a reader's unread messages are dropped.
void IPC_CloseQ(Qid q, int reader);
// Removes the socket file of queue `name` number `index` when no reader has it open: its
// reader ended without closing it (killed, say). A queue that a reader holds stays.
void IPC_RemoveDeadQ(const char* name, int index);
// The empty Qid (no reply queue).
Qid IPC_NullQ(Qid* q);
// Sends `length` bytes (at most IPCMAXDATA) with the reply queue and this process's
// ProcInfo; the reader's queue thread takes it off the socket at once, so the writer
// waits only while that thread empties a full socket. A queue without reader is logged
// ("queue not found"), an over-long message refused and logged. True when delivered.
int IPC_WriteQ(Qid q, Qid reply, const void* data, int length);
// Takes the oldest message; when there is none and `wait` is not 0, waits once (as
// IPC_Sleep, a message arriving ends the wait) and looks again. Copies at most `size`
// bytes and returns the message's full length, 0 when none came. Datagrams from another
// user or of the wrong size are dropped and logged.
int IPC_ReadQ(Qid q, Qid* reply, void* data, int size, int wait, ProcInfo* sender);
// The same, the wait also ended by `watch_fd` becoming readable (then `*watch_ready` is
// set and no message may have come): a process that also reads a socket of its own waits
// for both at once.
int IPC_ReadQ(Qid q, Qid* reply, void* data, int size, int wait, ProcInfo* sender, int watch_fd, bool* watch_ready);

// ---- shared objects ----------------------------------------------------------------
// The opener's handle of a shared object: open flag (1), directory entry offset, segment.
struct IPCObj {
  uint32_t open;
  uint32_t entry;
  uint32_t segment;
};

inline constexpr int IPC_EXCLUSIVE = 0;
inline constexpr int IPC_SHARED = 1;
inline constexpr int IPC_NOLOCK = 2;

// Finds the object of the 8-byte `name`, or creates it zeroed with `size` bytes (size 0:
// it must exist, else BadEnd 0xFBBC). True when this call created it.
int IPC_OpenObj(const char* name, IPCObj* handle, uint32_t size);
// Locks (mode 0 exclusive, 1 shared, 2 none) and returns the address of its bytes.
// Waits polling every 100 ms; a lock left by a process that died is broken.
void* IPC_LockObj(IPCObj* handle, int mode);
void IPC_UnlockObj(IPCObj* handle, int mode);
// Objects are never deleted; they vanish with the last process that maps the segments.
void IPC_CloseObj(IPCObj* handle);
void IPC_DeleteObj(IPCObj* handle);
// Whether `key` is met for the first time by any process of the installation, in the shared
// object `name`: a table of `slots` texts of `room` bytes each (NUL-padded; an empty slot is
// free), made zeroed by its first user and living as long as the main task. The key is
// entered the first time. True also when the key is empty or does not fit a slot, the
// table is full, or there is no installation to share it (the task has not started IPC):
// then the caller's own weighing stands.
bool IPC_FirstInTable(const char* name, uint32_t slots, uint32_t room, const char* key);
// As IPC_FirstInTable, for a value kept under a name: the first `prefix` bytes of `key` name
// the entry, the rest is its value. True when no entry of that name held this value (it is
// entered in place of the one it had), and in the same cases of not sharing.
bool IPC_ChangedInTable(const char* name, uint32_t slots, uint32_t room, const char* key, size_t prefix);
