// The one start of every program: its words checked by the path rule, held open, and the
// program run from the folder checked.
#include "lib/platform/program.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/platform/process.h"
#include "lib/platform/safepath.h"
#include "lib/platform/users.h"

extern char** environ;

namespace {

std::string FdName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// What a command line holds open while it is checked and started: the checked files'
// descriptors (close-on-exec here), and which of them the program must still hold.
struct Held {
  std::vector<int> fds;
  std::vector<int> kept;  // kept across the start: a script's, and every word's
  int program = -1;                // the program's folder
  std::string name;                // and its name there
  std::vector<std::string> words;  // as the program gets them
  std::string path;                // its PATH (TrustedPath), when `pathSet`
  bool pathSet = false;
  ~Held() {
    for (const int fd : fds) ::close(fd);
  }
};

ProgramRun Failed(int error, std::string why) {
  ProgramRun r;
  r.error = error;
  r.why = std::move(why);
  return r;
}

// The file a name runs: a name without "/" is the first regular file of that name in the
// folders `dirs` (PATH's form) that this user may run, as the shell finds it. Empty when
// there is none.
std::string FindInPath(const std::string& name, const std::string& dirs) {
  if (name.find('/') != std::string::npos) return name;
  for (size_t at = 0;;) {
    const size_t colon = dirs.find(':', at);
    const std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    const std::string file = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return file;
    if (colon == std::string::npos) return std::string();
    at = colon + 1;
  }
}

// This process's PATH (the default when unset).
std::string OwnPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/bin:/usr/bin";
}

// PATH as the program gets it: only the folders the rule trusts (root's or the user's,
// writable by no one else, on a way only they can change), so that what it runs by name
// (env, nice, a shell's command) is from folders only they can fill. Unset stays unset.
std::string TrustedPath(uid_t user, bool* set) {
  const char* path = std::getenv("PATH");
  *set = path != nullptr;
  if (path == nullptr) return std::string();
  const std::string dirs = path;
  std::string kept;
  for (size_t at = 0;;) {
    const size_t colon = dirs.find(':', at);
    const std::string dir = dirs.substr(at, colon == std::string::npos ? std::string::npos : colon - at);
    SafePath r = PlatformSafeCheck(dir.empty() ? std::string(".") : dir, true, {.user = user, .folder = true});
    PlatformSafeClose(r);
    if (r.ok()) kept += (kept.empty() ? "" : ":") + (dir.empty() ? std::string(".") : dir);
    if (colon == std::string::npos) return kept;
    at = colon + 1;
  }
}

// The nearest folder that stands above `name` (which names nothing), when others may make
// entries in it (a sticky folder the rule lets a walk pass), else empty.
std::string OpenFolderAbove(const std::string& name) {
  std::string at = name;
  for (;;) {
    const size_t slash = at.find_last_of('/');
    at = slash == std::string::npos ? "." : slash == 0 ? "/" : at.substr(0, slash);
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) return S_ISDIR(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? at : "";
    if (at == "." || at == "/") return "";
  }
}

// Opens what the rule checked at `r` (its folder and name), readable when it may be read,
// and makes sure it is the file that was checked. -1 with errno on failure.
int OpenChecked(const SafePath& r) {
  int fd = ::openat(r.folder, r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) fd = ::openat(r.folder, r.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_dev != r.st.st_dev || st.st_ino != r.st.st_ino) {
    ::close(fd);
    errno = EAGAIN;
    return -1;
  }
  // Never a standard stream's number: those are the program's own.
  if (fd <= 2) {
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    fd = high;
  }
  return fd;
}

// The program of the first word, checked and held: ENOENT when nothing stands there,
// EACCES for what is not a regular file this user may run, EPERM for what the rule refuses.
ProgramRun HoldProgram(const std::string& word, uid_t user, Held* held, std::string* file) {
  *file = FindInPath(word, OwnPath());
  if (file->empty()) return Failed(ENOENT, "there is no program " + word + " in PATH");
  SafePath r = PlatformSafeCheck(*file, true, {.user = user, .folder = true, .anyType = true, .keepFolder = true});
  if (r.fault == OwnFileFault::missing) return Failed(ENOENT, "there is no such file " + *file);
  if (!r.ok()) {
    const int error = r.fault == OwnFileFault::system ? (r.error != 0 ? r.error : EIO) : EPERM;
    return Failed(error, r.why);
  }
  if (!S_ISREG(r.st.st_mode)) {
    PlatformSafeClose(r);
    return Failed(EACCES, r.path + " is not a program but " + (S_ISDIR(r.st.st_mode) ? "a folder" : "no regular file"));
  }
  const bool runs = ::faccessat(r.folder, r.name.c_str(), X_OK, 0) == 0;
  const int fd = runs ? OpenChecked(r) : -1;
  const int error = runs ? errno : EACCES;
  if (fd < 0) {
    PlatformSafeClose(r);
    return Failed(error, error == EACCES ? r.path + " is not a file that this user may run" : std::strerror(error));
  }
  // The program runs from its checked folder, held open, by its name there: a name that only
  // root or the user can change (the folder is theirs and no one else may write it, or, in a
  // sticky folder, the file is theirs), and the one the process is known by (ps, top).
  int folder = r.folder;
  r.folder = -1;
  if (folder <= 2) {  // never a standard stream's number
    const int high = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
    ::close(folder);
    folder = high;
  }
  held->fds.push_back(folder);
  held->program = folder;
  held->name = r.name;
  // A script is read by its interpreter through that name: the folder must stay open.
  char head[2] = {};
  if (::pread(fd, head, sizeof head, 0) == 2 && head[0] == '#' && head[1] == '!') held->kept.push_back(held->program);
  ::close(fd);
  return {};
}

ProgramRun HoldWord(const std::string& word, uid_t user, Held* held, std::string* out);

// Whether `word` is NAME=VALUE: an "=" after something, before any "/".
bool Assignment(const std::string& word) {
  const size_t equals = word.find('=');
  return equals != std::string::npos && equals > 0 && word.find('/') > equals;
}

// A piece of `word` checked as a word by itself, and passed as written: a refusal names both.
ProgramRun CheckPiece(const std::string& word, const std::string& piece, uid_t user) {
  Held scratch;
  std::string ignored;
  ProgramRun bad = HoldWord(piece, user, &scratch, &ignored);
  if (bad.error != 0) {
    const std::string own = "the word " + piece + ": ";
    if (bad.why.rfind(own, 0) == 0) bad.why.erase(0, own.size());
    bad.why = "the word " + word + " (its part " + piece + "): " + bad.why;
  }
  return bad;
}

// One word after the program, as the program gets it: each file it names (the word, or the
// parts of what follows "=" in NAME=VALUE, or the pieces of a word of several) checked by
// the rule; a regular file held and named by its descriptor; a folder, a device of root's or
// the user's, or a name where nothing stands (its folders checked, none above it open to
// others) left as written.
ProgramRun HoldWord(const std::string& word, uid_t user, Held* held, std::string* out) {
  *out = word;
  std::vector<std::pair<size_t, size_t>> parts;  // offset and length of each name in the word
  struct stat whole {};
  const bool named = ::lstat(word.c_str(), &whole) == 0;
  constexpr const char* kBetween = " \t\n\r;|&()<>`'\"";
  if (!named && !Assignment(word) && word.find_first_of(kBetween) != std::string::npos) {
    // A word of several that names nothing whole (a shell's command line, env -S): each of
    // its pieces is checked as a word would be, and the word is passed as written.
    for (size_t at = 0; at < word.size();) {
      const size_t end = std::min(word.find_first_of(kBetween, at), word.size());
      if (end > at) {
        if (ProgramRun bad = CheckPiece(word, word.substr(at, end - at), user); bad.error != 0) return bad;
      }
      at = end + 1;
    }
    return {};
  }
  if (!named && Assignment(word)) {
    // The loader parts such lists at ":" and at blanks (LD_PRELOAD) or ";" (LD_LIBRARY_PATH);
    // a shell's command line that begins with one (X=1 && prog) at the rest of kBetween too.
    constexpr const char* kParts = ": \t\n\r;|&()<>`'\"";
    for (size_t at = word.find('=') + 1; at <= word.size();) {
      const size_t colon = std::min(word.find_first_of(kParts, at), word.size());
      parts.emplace_back(at, colon - at);
      at = colon + 1;
    }
  } else {
    parts.emplace_back(0, word.size());
  }
  std::string built;
  size_t copied = 0;
  for (const auto& [at, length] : parts) {
    const std::string name = word.substr(at, length);
    struct stat st {};
    if (name.find_first_not_of('/') == std::string::npos) continue;  // nothing, or "/" (root's)
    // Another NAME=VALUE among the parts (X=1 LD_PRELOAD=lib prog): a word by itself.
    if (parts.size() > 1 && Assignment(name) && ::lstat(name.c_str(), &st) != 0) {
      if (ProgramRun bad = CheckPiece(word, name, user); bad.error != 0) return bad;
      continue;
    }
    if (name.find('/') == std::string::npos && ::lstat(name.c_str(), &st) != 0) {
      // A word by itself may be a program that the program runs by name (env VAR=x prog,
      // nice prog): what PATH finds for it is checked as the program is.
      const std::string found = parts.size() == 1 ? FindInPath(name, OwnPath()) : "";
      if (found.empty()) continue;
      SafePath r = PlatformSafeCheck(found, true, {.user = user});
      PlatformSafeClose(r);
      if (!r.ok() && r.fault != OwnFileFault::missing) {
        return Failed(r.fault == OwnFileFault::system ? (r.error != 0 ? r.error : EIO) : EPERM,
                      "the word " + word + " (" + found + " by PATH): " + r.why);
      }
      continue;
    }
    SafePath r = PlatformSafeCheck(name, true, {.user = user, .folder = true, .anyType = true, .keepFolder = true});
    if (r.fault == OwnFileFault::missing) {
      // Nothing stands there yet: left as written only where no one else can put a file
      // there once it is checked, else the program would run what another user made.
      if (const std::string open = OpenFolderAbove(name); !open.empty()) {
        return Failed(EPERM, "the word " + word + ": nothing stands at " + name + ", and " + open +
                                 " is a folder others may write: another user could put a file there once it is "
                                 "checked; name a file in a folder of " +
                                 (user == 0 ? std::string("root") : "root or " + PlatformUserName(user)) + "'s own");
      }
      continue;
    }
    // A device, FIFO or socket of root's or the user's (/dev/null) is no file that runs.
    if (r.fault == OwnFileFault::notRegular && r.st.st_mode != 0 && !S_ISLNK(r.st.st_mode) &&
        !S_ISREG(r.st.st_mode) && !S_ISDIR(r.st.st_mode) && (r.st.st_uid == 0 || r.st.st_uid == user)) {
      continue;
    }
    if (!r.ok()) {
      return Failed(r.fault == OwnFileFault::system ? (r.error != 0 ? r.error : EIO) : EPERM,
                    "the word " + word + ": " + r.why);
    }
    if (!S_ISREG(r.st.st_mode)) {
      PlatformSafeClose(r);
      continue;
    }
    const int fd = OpenChecked(r);
    const int error = errno;
    PlatformSafeClose(r);
    if (fd < 0) return Failed(error, "the word " + word + ": cannot open " + r.path + ": " + std::strerror(error));
    held->fds.push_back(fd);
    held->kept.push_back(fd);
    built += word.substr(copied, at - copied) + FdName(fd);
    copied = at + length;
  }
  *out = built + word.substr(copied);
  return {};
}

ProgramRun Hold(const std::vector<std::string>& words, uid_t user, Held* held) {
  if (words.empty() || words[0].empty()) return Failed(EINVAL, "no program named");
  held->path = TrustedPath(user, &held->pathSet);
  std::string program;
  ProgramRun run = HoldProgram(words[0], user, held, &program);
  run.program = program;
  if (run.error != 0) return run;
  held->words.push_back(words[0]);
  for (size_t i = 1; i < words.size(); ++i) {
    std::string word;
    if (ProgramRun bad = HoldWord(words[i], user, held, &word); bad.error != 0) {
      bad.program = run.program;
      return bad;
    }
    held->words.push_back(word);
  }
  return run;
}

}  // namespace

ProgramRun PlatformCheckProgram(const std::vector<std::string>& words, uid_t user) {
  Held held;
  return Hold(words, user == static_cast<uid_t>(-1) ? ::geteuid() : user, &held);
}

ProgramRun PlatformStartProgram(const ProgramStart& start) {
  if (start.keep_fd >= 0 && start.keep_fd <= 2) return Failed(EINVAL, "a standard stream cannot be handed over");
  Held held;
  ProgramRun run = Hold(start.words, start.user == static_cast<uid_t>(-1) ? ::geteuid() : start.user, &held);
  if (run.error != 0) return run;
  std::vector<std::string> argv = held.words;
  argv.insert(argv.end(), start.arguments.begin(), start.arguments.end());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int input[2] = {-1, -1};
  if (start.input != nullptr && ::pipe2(input, O_CLOEXEC) != 0) return Failed(errno, std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  if (start.input != nullptr) {
    posix_spawn_file_actions_adddup2(&fa, input[0], 0);
  } else if (!start.ownStreams) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors are close-on-exec everywhere; those that some library left open are
  // closed here too, so that the program holds nothing but its streams, `keep_fd` and the
  // checked files it needs.
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (dirent* e = ::readdir(d)) {
      char* end;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || end == e->d_name || fd <= 2 || fd == start.keep_fd || fd == own) continue;
      const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
      if (flags >= 0 && (flags & FD_CLOEXEC) == 0) posix_spawn_file_actions_addclose(&fa, static_cast<int>(fd));
    }
    ::closedir(d);
  }
  // dup2 onto itself clears FD_CLOEXEC in the child.
  if (start.keep_fd >= 0) posix_spawn_file_actions_adddup2(&fa, start.keep_fd, start.keep_fd);
  for (const int fd : held.kept) posix_spawn_file_actions_adddup2(&fa, fd, fd);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, (start.session ? POSIX_SPAWN_SETSID : 0) | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The program in its checked folder, through the folder's descriptor: not whatever its
  // path leads to by then.
  const std::string file = FdName(held.program) + "/" + held.name;
  pid_t child = -1;
  // The environment as this process's, but PATH only of folders the rule trusts.
  std::vector<std::string> path;
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "PATH=", 5) != 0) env.push_back(*e);
  }
  if (held.pathSet) {
    path.push_back("PATH=" + held.path);
    env.push_back(path.back().data());
  }
  env.push_back(nullptr);
  const int rc = posix_spawn(&child, file.c_str(), &fa, &attr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (input[0] >= 0) ::close(input[0]);
  if (rc != 0) {
    if (input[1] >= 0) ::close(input[1]);
    run.error = rc;
    run.why = std::strerror(rc);
    return run;
  }
  if (start.input == nullptr) {
    run.pid = child;
    // Our child cannot be reaped behind our back, so the pidfd names it for sure.
    run.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (run.pidfd < 0) {
      run.error = errno;
      run.why = std::strerror(run.error);
    }
    return run;
  }
  // A pager that quits early closes its end: the rest of the text is not wanted.
  const std::string& text = *start.input;
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(input[1], text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(input[1]);
  int st = 0;
  while (::waitpid(child, &st, 0) < 0) {
    if (errno != EINTR) {
      run.error = errno;
      run.why = std::strerror(run.error);
      return run;
    }
  }
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return run;
}

int PlatformSpawn(const std::vector<std::string>& argv, int keep_fd, bool debug_output, pid_t* pid, int* pidfd) {
  *pid = -1;
  *pidfd = -1;
  if (argv.empty()) return EINVAL;
  ProgramStart start;
  start.words = {argv[0]};
  start.arguments.assign(argv.begin() + 1, argv.end());
  start.keep_fd = keep_fd;
  start.ownStreams = debug_output;
  const ProgramRun run = PlatformStartProgram(start);
  if (run.error != 0) {
    PlatformProcessClose(run.pidfd);
    return run.error;
  }
  *pid = run.pid;
  *pidfd = run.pidfd;
  return 0;
}
