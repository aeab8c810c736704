// The user-interface task: a console menu that lists the connected users through the
// pager, runs the administration program and shuts the server down.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errtrap.h"
#include "gateway/main/gateway.h"
#include "lib/platform/event.h"
#include "lib/platform/process.h"
#include "lib/ipc/ipc.h"
#include "gateway/conn/gwshared.h"

namespace {

constexpr int cLINE_SIZE = 144;

// Shared objects of the gateway: gGlob holds the GlobInfo with the menu's process record, and
// gConn the array of connection slots; each flag says the matching handle needs closing.
IPCObj gGlob{}, gConn{};
bool gGlobOpen = false, gConnOpen = false;
Qid gUiQ{};
bool gUiQOpen = false;
int gLineWanted = -1, gLineReadyEvent = -1;
// Shared between the console thread and the menu loop: gLineReady hands over a line, gInputEnded
// marks end of input, and gStop ends the thread's loop.
std::atomic<bool> gLineReady{false}, gInputEnded{false}, gStop{false};
// Written by the console thread before it sets gLineReady, and read by UiWaitInput only after it
// sees gLineReady.
char gLine[cLINE_SIZE];

typedef void (*InputHandler)(const char* line);
InputHandler gHandler = nullptr;
bool gRaw = false;
// 0 while no answer is in, 1 for yes and -1 for no; SetInputHandler sets it back to 0.
int gAnswer = 0;

// Each handle is closed only if its flag is set. The menu's record in GlobInfo is cleared only
// when it still holds this process's id, so the record of a menu task started later stays in
// place.
void UiCleanUp() {
  IPC_Debug("Starting KUVZ3950 User Interface task cleanup..\n");
  if (gUiQOpen) IPC_CloseQ(gUiQ, 1);
  gUiQOpen = false;
  if (gConnOpen) IPC_CloseObj(&gConn);
  gConnOpen = false;
  if (gGlobOpen) {
    auto* g = static_cast<GlobInfo*>(IPC_LockObj(&gGlob, IPC_SHARED));
    ProcInfo self{};
    IPC_GetPID(&self);
    if (g->ui.pid == self.pid) std::memset(&g->ui, 0, sizeof g->ui);
    IPC_UnlockObj(&gGlob, IPC_SHARED);
    IPC_CloseObj(&gGlob);
    gGlobOpen = false;
  }
  IPC_Term();
  IPC_Debug("Finished KUVZ3950 User Interface task cleanup\n");
}

void ConsoleInputThread() {
  char buf[cLINE_SIZE];
  while (!gStop.load()) {
    // Reads only after UiWaitInput asks for a line, so no line is taken from stdin while no
    // handler waits for one.
    PlatformEventWait(gLineWanted, -1);
    if (std::fgets(buf, sizeof buf, stdin) == nullptr) {
      // At end of input gLine keeps its old text, and gLineReady is still set so that the waiting
      // menu wakes and sees gInputEnded.
      gInputEnded = true;
    } else {
      const size_t n = std::strlen(buf);
      if (n > 0 && buf[n - 1] == '\n') buf[n - 1] = '\0';
      else if (n == sizeof buf - 1) {  // an over-long line: the rest is dropped
        int c;
        while ((c = std::getchar()) != EOF && c != '\n') {
        }
      }
      std::memcpy(gLine, buf, sizeof gLine);
    }
    gLineReady = true;
    PlatformEventSet(gLineReadyEvent);
  }
}

[[noreturn]] void LeaveMenu() {
  // gStop stops the console thread's loop at its next check, and exit(0) ends the process even
  // while that thread is blocked in fgets.
  gStop = true;
  std::fflush(stdout);
  usleep(250 * 1000);
  exit(0);
}

void UiWaitInput() {
  PlatformEventSet(gLineWanted);
  while (!gLineReady.load()) {
    unsigned char data[1024];
    Qid reply{};
    ProcInfo sender{};
    // Serves the task's queue until a console line is ready. A message of fewer than 4 bytes is
    // read as type 0, and any type but cMSG_SHUTDOWN ends the task through BadEnd.
    const int n = IPC_ReadQ(gUiQ, &reply, data, sizeof data, -1, &sender);
    if (n <= 0) continue;
    int32_t type = 0;
    if (n >= 4) std::memcpy(&type, data, sizeof type);
    if (type == cMSG_SHUTDOWN) LeaveMenu();
    BadEnd(0xFA04, type);
  }
  gLineReady = false;
  if (gInputEnded.load()) LeaveMenu();  // the console has gone: as option 9
  if (!gRaw) {
    for (char* c = gLine; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  // The line is copied and gLine is cleared before the handler runs. A handler can wait for input
  // again (ShowUsers does, through AskAndWait), and that nested wait overwrites gLine.
  char line[cLINE_SIZE];
  std::memcpy(line, gLine, sizeof line);
  gLine[0] = '\0';
  if (gHandler != nullptr) gHandler(line);
}

void SetInputHandler(const char* prompt, InputHandler handler, bool raw) {
  gHandler = handler;
  gRaw = raw;
  gLine[0] = '\0';
  if (prompt != nullptr) {
    std::fputs(prompt, stdout);
    std::fflush(stdout);
  }
  gAnswer = 0;
}

// Any line that does not start with N counts as yes, the empty line from RETURN among them.
void AnswerHandler(const char* line) { gAnswer = (line[0] == 'N' || line[0] == 'n') ? -1 : 1; }

void AskAndWait(const char* prompt) {
  SetInputHandler(prompt, AnswerHandler, false);
  while (gAnswer == 0) UiWaitInput();
}

// A configured program: an absolute path, a path under the installation root, or a bare
// name found in PATH; run from an argument vector, never through a shell, by the one start
// (IPC_RunProgram), which checks every word that names a file by the path rule.
std::vector<std::string> ProgramWords(const char* command) {
  std::vector<std::string> words;
  if (!PlatformSplitCommandLine(command, &words)) return {};
  // A word with a slash that does not start with one is taken under the installation root.
  // "./kuvzadmin" becomes the root plus "/kuvzadmin", "bin/more" becomes the root plus
  // "/bin/more", and a bare "more" stays as it is.
  if (words[0][0] != '/' && words[0].find('/') != std::string::npos) {
    const std::string& relative = words[0].rfind("./", 0) == 0 ? words[0].substr(2) : words[0];
    words[0] = std::string(IPC_Root()) + "/" + relative;
  }
  return words;
}

int ShowUsers(bool header) {
  if (header) {
    std::printf("\nUsername                          Conn#  Proc ID Hostname or TCP/IP Address\n");
    std::printf("--------------------------------  -----  ------- --------------------------\n");
  }
  std::string text;
  int count = 0;
  auto* slots = static_cast<ConnSlot*>(IPC_LockObj(&gConn, IPC_SHARED));
  for (int i = 0; i < cCONN_SLOTS; ++i) {
    const ConnSlot& s = slots[i];
    // Only slots with both a connection number and a handler process are listed and counted.
    if (s.conn == 0 || s.handler.pid == 0) continue;
    ++count;
    // The fixed-size fields are copied into zeroed buffers one byte longer, so a name that fills
    // its field still ends in a terminator.
    char user[sizeof s.user + 1] = {}, host[sizeof s.host + 1] = {};
    std::memcpy(user, s.user, sizeof s.user);
    std::memcpy(host, s.host, sizeof s.host);
    char row[160];
    std::snprintf(row, sizeof row, " %-32.32s  %d      0x%04x   %.30s\n", user[0] ? user : "unknown",
                  s.conn, static_cast<unsigned>(s.handler.pid), host[0] ? host : "unknown");
    text += row;
  }
  // The lock is released before the pager runs, so the connection list is not held while the user
  // reads.
  IPC_UnlockObj(&gConn, IPC_SHARED);
  if (count == 0) {
    std::printf("\nNo Z39.50 sessions in use\n");
    return 0;
  }
  std::fflush(stdout);
  const char* pager = IPC_GetConfItem("pager");
  const std::vector<std::string> words = ProgramWords(pager != nullptr ? pager : "more");
  const ProgramRun run = IPC_RunProgram("pager", words, text);
  if (run.error != 0) {
    // No pager to be had: why (naming the item), and the list all the same.
    std::printf("%s\n", run.why.c_str());
    std::fputs(text.c_str(), stdout);
  }
  AskAndWait("Press RETURN to continue: ");
  return count;
}

void ShowMenu();

// Option 2 runs the site's own administration program, "kuvzadmin" in the installation
// root; kuvz ships none. When it cannot run, the reason says what to put where.
void RunAdministration() {
  const std::vector<std::string> words = ProgramWords("./kuvzadmin");
  const std::string& path = words[0];
  std::fflush(stdout);
  const ProgramRun run = IPC_RunProgram("kuvzadmin", words, "");
  if (run.error == 0) return;
  const std::string why = run.error == ENOENT   ? "there is no such file"
                          : run.error == EACCES ? "it is not an executable file that this user may run"
                          : run.error == EPERM  ? run.why
                                                : std::strerror(run.error);
  std::printf("\nCannot run %s: %s.\nOption 2 runs the site's own administration program, kuvzadmin in the "
              "installation root (%s); kuvz does not ship one.\n",
              path.c_str(), why.c_str(), IPC_Root());
}

void UiMenuChoice(const char* line) {
  // The line arrives in upper case, so "shutdown" typed in any case matches.
  if (line[0] != '\0' && std::strcmp(line, "SHUTDOWN") == 0) {
    std::printf("\nKUVZ3950 shutting down...\n");
    std::fflush(stdout);
    // No service manager here: the message goes straight to the main task.
    if (SendShutdown()) {
      // After the message is sent, the menu is not shown again. Any later lines only set gAnswer,
      // while the queue loop waits for the shutdown message that ends the task.
      SetInputHandler(nullptr, AnswerHandler, false);
      return;
    }
    ShowMenu();
    return;
  }
  // atoi takes the leading digits: "1X" picks option 1. An empty line gives 0 and shows the menu
  // again without an error.
  const int choice = std::atoi(line);
  if (choice == 1) {
    ShowUsers(true);
  } else if (choice == 2) {
    RunAdministration();
  } else if (choice == 9) {
    LeaveMenu();
  } else if (line[0] != '\0') {
    std::printf("\nInvalid menu option\n");
  }
  ShowMenu();
}

void ShowMenu() {
  // The title names the installation the console serves: its working folder.
  char here[4096];
  std::printf("\n\nKUVZ3950 (%s), V1.0: Menu.\n", getcwd(here, sizeof here) != nullptr ? here : "?");
  std::printf("  %d. Show connected Z39.50 client users\n", 1);
  std::printf("  %d. KUVZ3950 Administration\n", 2);
  std::printf("  %d. Exit from menu\n", 9);
  std::printf("To shutdown the server, type %s\n", "SHUTDOWN");
  SetInputHandler("KUVZ3950> ", UiMenuChoice, false);
}

}  // namespace

void UserInterfaceTask(const char* /*program*/) {
  // UiCleanUp is registered here, and each open sets its flag right away, so cleanup closes only
  // what was opened.
  IPC_Init(cGATEWAY_CONFIG, "z3950ui", nullptr, UiCleanUp);
  IPC_OpenObj(cGLOBINFO, &gGlob, 0);
  gGlobOpen = true;
  IPC_OpenObj(cCONNLIST, &gConn, 0);
  gConnOpen = true;
  IPC_OpenQ(&gUiQ, cUSRIFQUE, 0, 1);
  gUiQOpen = true;
  auto* g = static_cast<GlobInfo*>(IPC_LockObj(&gGlob, IPC_SHARED));
  // Records this process in GlobInfo; UiCleanUp later compares this pid.
  IPC_GetPID(&g->ui);
  IPC_UnlockObj(&gGlob, IPC_SHARED);
  // The events are made before the console thread starts, because that thread waits on gLineWanted
  // at once.
  gLineWanted = PlatformEventCreate();
  gLineReadyEvent = PlatformEventCreate();
  if (gLineWanted < 0 || gLineReadyEvent < 0) SBadEnd("Cannot create console events");
  IPC_SetAlarm(gLineReadyEvent);
  std::thread(ConsoleInputThread).detach();
  // ShowMenu installs UiMenuChoice and its prompt before the first wait for input.
  ShowMenu();
  for (;;) UiWaitInput();
}
