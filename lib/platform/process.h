// Processes of the installation: their identity, their events, hard kill and start.
//
// A process is named by a ProcInfo: its pid and a random nonce drawn when the process
// first asks for its identity. At that moment it also binds its event socket, a
// datagram socket file named from the pid and the nonce in the user's private socket
// directory (dgram.h). The process removes that file when it ends (PlatformQuickExit, or
// PlatformDgramUnbindOwn from its exit hook); whoever reaps it removes what it left
// (PlatformRemoveProcessFiles). The nonce keeps a later process with the same pid from
// answering to a file left over.
// Other processes of the same user send it one-byte events: "W" (awaken) and "K" (soft
// kill). A process forked from one that had an identity draws a new one at first use.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// The identity of a process as it travels in queue messages and shared objects.
struct ProcInfo {
  int32_t pid;
  uint32_t nonce;
  uint32_t reserved;  // always 0
};
static_assert(sizeof(ProcInfo) == 12, "ProcInfo is 12 bytes");

inline constexpr char kPlatformAwaken = 'W';
inline constexpr char kPlatformSoftKill = 'K';

// This process's identity, binding its event socket at first use. Returns 0 or the errno.
int PlatformSelfProcInfo(ProcInfo* out);
// The descriptor of this process's event socket (bound at first use), or -1.
int PlatformEventSocket(void);

// Sends event `code` to the process. Returns 0 when it was delivered (or an awaken is
// pending there already), ESRCH when no such process answers, or another errno. An event
// that a process sends to itself (from any of its threads) goes through its wake eventfd.
int PlatformSignalProcess(const ProcInfo& target, char code);
// The eventfd of the events this process sends itself (made at first use), or -1. A
// waiter polls it beside the event socket.
int PlatformWakeEvent(void);

// True while the process named by `target` is alive.
bool PlatformProcessAnswers(const ProcInfo& target);

struct PlatformEvents {
  bool awaken = false;
  bool kill = false;
  int foreign = 0;  // datagrams of another user dropped
};
// Takes every event queued for this process without waiting: both of the parts below.
PlatformEvents PlatformDrainEvents(void);
// Takes the events this process sent itself (one read of the wake eventfd).
PlatformEvents PlatformTakeWake(void);
// Takes the events queued on the event socket (other processes' events).
PlatformEvents PlatformDrainEventSocket(void);

// Ends the process with SIGKILL, acting only through a pidfd of the process that still
// answers to `target`. Returns 0, EINVAL for a pid <= 0, ESRCH when it is gone, or errno.
int PlatformHardKill(const ProcInfo& target);

// Removes the event socket files that process `pid` left when it ended without removing
// them (killed, say); files that a live socket holds stay. Called by whoever reaps it,
// before reaping it, while no new process can have the pid.
void PlatformRemoveProcessFiles(int32_t pid);
// Runs the quick-exit hook (below), removes the socket files of this process
// (PlatformDgramUnbindOwn), then _exit(status): the end of a process that runs no exit
// handlers.
[[noreturn]] void PlatformQuickExit(int status);
// The one hook PlatformQuickExit runs first: the IPC layer's, which removes the names of
// the shared segments that no other process maps, as a clean end would.
void PlatformSetQuickExitHook(void (*hook)(void));

// True while some process has this pid (a zombie included).
bool PlatformPidAlive(int32_t pid);

// Splits a command line into words at blanks and tabs; double quotes group blanks into a
// word and \" stands for a quote. Returns false for an unterminated quote or no word.
bool PlatformSplitCommandLine(const char* line, std::vector<std::string>* words);

// Starts argv[0] (searched in PATH when it holds no "/") with the arguments in a new
// session, through PlatformStartProgram (program.h): argv[0] is checked by the path rule
// and run through the descriptor checked (EPERM when refused), the arguments passed as they
// are. Its standard streams are /dev/null unless `debug_output`, when they are this
// process's. Every descriptor is closed in the child except the standard streams and
// `keep_fd` (-1: none), which keeps its number. Returns 0 with the pid and a pidfd of
// the child, or the errno of the failure.
int PlatformSpawn(const std::vector<std::string>& argv, int keep_fd, bool debug_output,
                  pid_t* pid, int* pidfd);

// Names the calling process in /proc/<pid>/comm (what ps and top show; cut at 15 bytes).
// A spare handler is renamed after the slot it is given, so it can be told from an idle one.
void PlatformSetProcessName(const char* name);
// Keeps the calling process's memory out of core dumps, and from other processes of its
// user (not from root): for a process that holds the credentials its clients send.
void PlatformKeepOutOfCoreDumps(void);

// Waits up to `timeout_ms` (-1: no limit) for the child behind `pidfd` to end and reaps
// it. Returns 1 with its exit status (128 + signal for a killed one), 0 when it still
// runs, -1 on failure (errno). A process that ended but is not this one's child to reap
// (a copy another process made) also gives 1, with status -1.
int PlatformProcessWait(int pidfd, int timeout_ms, int* status);
// Makes a copy of the calling process, which must have one thread. Returns 0 in the
// copy, the copy's pid in the caller, or -1 with errno. Flush buffered output first.
pid_t PlatformForkCopy(void);
// In a copy: gives the descriptor `fd`, which it shares with the process it was copied from,
// an open file of its own on the same file (even one renamed over or removed since), with
// the same position, access and close-on-exec, so that the reads of one process no longer
// move the other's position. 0, or the errno of the failure (`fd` is then as it was).
int PlatformOwnOpenFile(int fd);

// Waits until `fd` is readable, reaping meanwhile the children that end (so that their
// times count to this process, as for any child waited for), each after removing the
// socket files it left (PlatformRemoveProcessFiles). For a process with one
// thread whose copies another process watches through pidfds (PlatformProcessWait gives
// it 1 with status -1 for them). Returns 0, or the errno of the failure.
int PlatformWaitReaping(int fd);
// In a copy made by a process that used PlatformWaitReaping: SIGCHLD as it was before.
void PlatformEndReaping(void);

// A pidfd of the calling process, to hand to the process that is to watch it; -1 with
// errno on failure.
int PlatformSelfPidfd(void);

void PlatformProcessClose(int pidfd);
// Ends the child behind `pidfd` with SIGKILL (it is reaped by PlatformProcessWait).
// Returns 0 or the errno.
int PlatformChildKill(int pidfd);
// Sends `sig` to the child behind `pidfd`. Returns 0 or the errno.
int PlatformChildSignal(int pidfd, int sig);
