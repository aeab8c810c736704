// The one start of every program the system runs: a handler and its spares, the console's
// pager and administration program, anything a configuration names. Before anything starts,
// every word of the command line that names a file is checked by the path rule (safepath.h)
// and held open, and what starts is what was checked: the program is run by its name in its
// checked folder, reached through the folder's descriptor (a name only root or the user can
// change; the process keeps its name for ps), and a file a word names (a script for an
// interpreter, a preload library) is given to it as its checked descriptor's /proc/self/fd
// name.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// How PlatformStartProgram starts a program.
struct ProgramStart {
  // The command line as configured: the program (a name without "/" is looked for in PATH,
  // the first regular file there that this user may run), then its words. Every word that
  // names a file is checked: the word itself, or what follows "=" in NAME=VALUE (each part
  // between ":", ";" or blanks, as the loader reads its lists; a word that names a file as a whole is that name), when it holds a "/" or
  // something stands at it; a word by itself that names nothing here but a program in PATH
  // (env VAR=x prog, nice prog) is checked as found there, and left as written; a name where
  // nothing stands is refused when the folder above it is one others may write; a word of
  // several that names nothing whole (a shell's command line, env -S) has each piece checked
  // as a word, and is passed as written. The program
  // gets PATH with only the folders the rule trusts, so what it runs by name is from them.
  std::vector<std::string> words;
  std::vector<std::string> arguments;  // the caller's own, passed after the words as they are
  uid_t user = static_cast<uid_t>(-1); // whose files count besides root's (-1: the running user)
  int keep_fd = -1;                    // a descriptor the program gets under the same number
  bool ownStreams = false;             // this process's standard streams, else /dev/null
  bool session = true;                 // a new session of its own
  // When set: the program gets this text on its standard input (its output streams are this
  // process's), and the start waits for it to end.
  const std::string* input = nullptr;
};

// What a start (or a check) came to.
struct ProgramRun {
  // 0, or why it did not start: EPERM when the rule refused a word (why says which, its owner
  // or mode and the fix), ENOENT when there is no such program, EACCES when what stands there
  // is not a regular file (a folder is not a program) that this user may run, EINVAL for no
  // words, else the system's errno.
  int error = 0;
  std::string why;      // the refusal or the system's reason, for every error
  std::string program;  // the file run for the first word, once found
  pid_t pid = -1;       // started without input: the child, and a pidfd of it
  int pidfd = -1;
  int status = -1;      // with input: its exit status (128 + signal for a killed one)
};

// Checks and starts `start.words` followed by `start.arguments`: nothing starts unless
// every word that names a file passed the rule for `start.user`. The program holds no
// descriptor but its streams, `keep_fd` and those of the checked files a script or a word
// needs; signals as at a fresh start.
ProgramRun PlatformStartProgram(const ProgramStart& start);

// What PlatformStartProgram would refuse of `words` for `user` as things stand, without
// starting anything (-install checks so as the service user). pid and pidfd stay -1.
ProgramRun PlatformCheckProgram(const std::vector<std::string>& words, uid_t user = static_cast<uid_t>(-1));
