#include "lib/platform/dgram.h"

#include "lib/platform/ownfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/platform/clock.h"

namespace {

// Socket files live in one private directory of the user: $KUVZ_RUN_DIR when set, else
// $XDG_RUNTIME_DIR/kuvz, else /run/kuvz, else /tmp/kuvz-<euid> (see PrivateTmpDir when
// another user made that first). It is made with mode 0700 when missing and
// must be a real directory owned by us with mode 0700: another user can then neither bind
// our names (squat) nor send to them (flood). Every process of the user finds the same
// directory by itself, before its first bind.
struct RunDir {
  std::mutex lock;
  bool done = false;
  int error = 0;
  char path[sizeof(sockaddr_un::sun_path)] = "";
  char why[512] = "";
};

RunDir& runDir() {
  static RunDir d;
  return d;
}

// True when `a` names a socket file that nothing is bound to any more: its process ended
// (or closed its socket) without removing it. Never follows a link.
bool Unbound(const sockaddr_un& a, socklen_t len) {
  struct stat st;
  if (lstat(a.sun_path, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  const int probe = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return false;
  const bool unbound = connect(probe, reinterpret_cast<const sockaddr*>(&a), len) != 0 && errno == ECONNREFUSED;
  close(probe);
  return unbound;
}

// Removes the socket files of directory `dir` whose names begin with `prefix` and that
// nothing is bound to any more.
void Sweep(const char* dir, const char* prefix) {
  DIR* d = opendir(dir);
  if (d == nullptr) return;
  const size_t n = std::strlen(prefix);
  while (dirent* e = readdir(d)) {
    if (std::strncmp(e->d_name, prefix, n) != 0) continue;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const int len = std::snprintf(a.sun_path, sizeof a.sun_path, "%s/%s", dir, e->d_name);
    if (len < 0 || static_cast<size_t>(len) >= sizeof a.sun_path) continue;
    if (Unbound(a, sizeof a)) unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// True when `path` is a real directory (not a link) of this user.
bool OwnDirectory(const std::string& path, struct stat* st) {
  return lstat(path.c_str(), st) == 0 && S_ISDIR(st->st_mode) && st->st_uid == geteuid();
}

// The first directory /tmp/kuvz-<euid>.XXXXXX (`base` and a dot, then anything) of ours with
// mode 0700, in name order; empty when there is none. Another user can make such names too
// but not make them ours.
std::string FirstPrivateTmpDir(const std::string& base) {
  const std::string prefix = base.substr(std::strlen("/tmp/")) + ".";
  std::string best;
  if (DIR* d = opendir("/tmp")) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
      const std::string path = std::string("/tmp/") + e->d_name;
      struct stat st;
      if (!OwnDirectory(path, &st) || (st.st_mode & 07777) != 0700) continue;
      if (best.empty() || path < best) best = path;
    }
    closedir(d);
  }
  return best;
}

// The fallback when /tmp/kuvz-<euid> is not ours (another user made it first): the first
// private directory of ours, made with a name nobody can guess when there is none. Every
// process of this user finds the same one.
std::string PrivateTmpDir(const std::string& base) {
  std::string dir = FirstPrivateTmpDir(base);
  if (!dir.empty()) return dir;
  std::string made = base + ".XXXXXX";
  if (mkdtemp(made.data()) == nullptr) return std::string();
  (void)chmod(made.c_str(), 0700);  // whatever the umask
  // Another process of ours may have made one at the same moment: all take the first.
  dir = FirstPrivateTmpDir(base);
  if (dir != made) rmdir(made.c_str());
  return dir;
}

int SetUpRunDir(RunDir& d) {
  const char* chosen = std::getenv("KUVZ_RUN_DIR");
  // A runtime directory that is not ours was inherited from another user (runuser keeps
  // the caller's XDG_RUNTIME_DIR): it is passed over. /run/kuvz is the directory systemd
  // makes for the gateway's unit, used when it is ours, so that the console menu of the
  // service finds its main task.
  const auto ours = [](const std::string& path) {
    struct stat st;
    return OwnDirectory(path, &st);
  };
  std::string dir;
  const char* from = "KUVZ_RUN_DIR";
  if (chosen != nullptr && *chosen != '\0') {
    dir = chosen;
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && *xdg == '/' && ours(xdg)) {
    dir = std::string(xdg) + "/kuvz";
    from = "XDG_RUNTIME_DIR";
  } else if (ours("/run/kuvz")) {
    dir = "/run/kuvz";
    from = nullptr;
  } else {
    dir = "/tmp/kuvz-" + std::to_string(static_cast<unsigned long>(geteuid()));
    from = nullptr;
    // /tmp is everybody's: a name there that is not a directory of ours was made by
    // another user, and is passed over for a private one. Once one is made it stays the
    // directory, even when the other user's goes, so that later processes of ours find the
    // ones that started in it.
    struct stat st;
    if (const std::string kept = FirstPrivateTmpDir(dir); !kept.empty()) {
      dir = kept;
    } else if (mkdir(dir.c_str(), 0700) != 0 && errno == EEXIST && !OwnDirectory(dir, &st)) {
      const std::string own = PrivateTmpDir(dir);
      if (own.empty()) {
        const int e = errno;
        std::snprintf(d.why, sizeof d.why, "the socket directory %s is another user's, and no directory %s.XXXXXX of "
                      "our own can be made: %s; set KUVZ_RUN_DIR to a directory of %s with mode 0700",
                      dir.c_str(), dir.c_str(), std::strerror(e), PlatformUserText(geteuid()).c_str());
        return e;
      }
      dir = own;
    }
  }
  const std::string user = PlatformUserText(geteuid());
  char advice[160] = "";
  if (from != nullptr) std::snprintf(advice, sizeof advice, " (from %s: set KUVZ_RUN_DIR to another directory, or unset it)", from);
  // Room for "/" and the longest name we bind ("kuvz.ev.<pid>.<nonce>", under 40 bytes).
  if (dir.size() + 41 > sizeof d.path) {
    std::snprintf(d.why, sizeof d.why, "the socket directory %s is too long (at most %zu characters)",
                  dir.c_str(), sizeof d.path - 41);
    return ENAMETOOLONG;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int e = errno;
    std::snprintf(d.why, sizeof d.why, "cannot make the socket directory %s: %s; it must be a directory of %s with mode 0700%s",
                  dir.c_str(), std::strerror(e), user.c_str(), advice);
    return e;
  }
  struct stat st;
  if (lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    // A site's own link to a folder (root's or ours) is followed by the rule of safepath.h.
    SafePath r = PlatformSafeFolder(dir);
    PlatformSafeClose(r);
    if (!r.ok()) {
      std::snprintf(d.why, sizeof d.why, "the socket directory %s is a symbolic link that is not followed: %s%s",
                    dir.c_str(), r.why.c_str(), advice);
      return r.error != 0 ? r.error : EACCES;
    }
    dir = r.path;
    if (dir.size() + 41 > sizeof d.path) {
      std::snprintf(d.why, sizeof d.why, "the socket directory %s (the link %s) is too long (at most %zu characters)",
                    dir.c_str(), (from != nullptr ? from : "KUVZ_RUN_DIR"), sizeof d.path - 41);
      return ENAMETOOLONG;
    }
  }
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::snprintf(d.why, sizeof d.why, "the socket directory %s is not a directory", dir.c_str());
    return ENOTDIR;
  }
  if (st.st_uid != geteuid()) {
    const std::string owner = PlatformUserText(st.st_uid);
    if (PlatformMadeByOwnerOrRoot(dir, st.st_uid)) {
      // A directory that only root or its owner could have made there (the unit's
      // /run/kuvz): the gateway's own, and a console run as another user (root). The way
      // in is to run as its owner.
      const passwd* pw = getpwuid(st.st_uid);
      char as[96];
      if (pw != nullptr) std::snprintf(as, sizeof as, "%s (sudo -u %s ...)", pw->pw_name, pw->pw_name);
      else std::snprintf(as, sizeof as, "uid %lu", static_cast<unsigned long>(st.st_uid));
      std::snprintf(d.why, sizeof d.why, "the socket directory %s belongs to %s, not to %s: run this as %s%s%s",
                    dir.c_str(), owner.c_str(), user.c_str(), as,
                    from != nullptr ? ", or set KUVZ_RUN_DIR to a directory of your own (the path came from " : "",
                    from != nullptr ? (std::string(from) + ")").c_str() : "");
    } else {
      // In a folder others can write: another local user made it first.
      std::snprintf(d.why, sizeof d.why, "the socket directory %s belongs to %s, not to %s: another user made it; "
                    "remove it (as that user or root), or set KUVZ_RUN_DIR to a directory of %s's own with mode 0700",
                    dir.c_str(), owner.c_str(), user.c_str(), PlatformUserName(geteuid()).c_str());
    }
    return EACCES;
  }
  if ((st.st_mode & 07777) != 0700) {
    std::snprintf(d.why, sizeof d.why, "the socket directory %s has mode %04o, not 0700%s", dir.c_str(),
                  static_cast<unsigned>(st.st_mode & 07777), advice);
    return EACCES;
  }
  std::snprintf(d.path, sizeof d.path, "%s", dir.c_str());
  // What a crash of the whole installation left (processes remove their own files).
  Sweep(d.path, "kuvz.");
  return 0;
}

// The directory, set up at the first call; null with the reason kept when it is unusable.
const char* Dir(int* error) {
  RunDir& d = runDir();
  std::lock_guard<std::mutex> g(d.lock);
  if (!d.done) {
    d.error = SetUpRunDir(d);
    d.done = true;
  }
  *error = d.error;
  return d.error == 0 ? d.path : nullptr;
}

// The socket file address of `name`; false (errno set) when the directory is unusable.
bool FileAddress(const char* name, sockaddr_un* a, socklen_t* len) {
  int error;
  const char* dir = Dir(&error);
  if (dir == nullptr) {
    errno = error;
    return false;
  }
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  const int n = std::snprintf(a->sun_path, sizeof a->sun_path, "%s/%s", dir, name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof a->sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
  return true;
}

// A datagram socket connected to `name`, or -1 with errno set.
int ConnectTo(const char* name) {
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return -1;
  sockaddr_un a;
  socklen_t len;
  if (!FileAddress(name, &a, &len)) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  int rc;
  do {
    rc = connect(s, reinterpret_cast<sockaddr*>(&a), len);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

// The names this process has bound and not unbound, so that it removes their files when
// it ends. A forked child inherits its parent's entries: each names the process that bound
// it, and those of another process count as free.
struct OwnName {
  pid_t pid = 0;
  char name[48] = "";
};
struct OwnNames {
  std::mutex lock;
  OwnName names[40];  // the event socket and the queues a process reads, with room
};
// Never destroyed: exit handlers still remove files after the static destructors ran.
OwnNames& own() {
  static OwnNames* o = new OwnNames;
  return *o;
}

void NoteOwn(const char* name) {
  if (std::strlen(name) >= sizeof OwnName::name) return;
  OwnNames& o = own();
  std::lock_guard<std::mutex> g(o.lock);
  const pid_t me = getpid();
  for (OwnName& n : o.names) {
    if (n.pid == me) continue;
    n.pid = me;
    std::snprintf(n.name, sizeof n.name, "%s", name);
    return;
  }
}

void RemoveFile(const char* name) {
  sockaddr_un a;
  socklen_t len;
  if (FileAddress(name, &a, &len)) unlink(a.sun_path);
}

}  // namespace

int PlatformDgramBind(const char* name, int* fd) {
  *fd = -1;
  int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) return errno;
  int on = 1;
  if (setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
    int e = errno;
    close(s);
    return e;
  }
  sockaddr_un a;
  socklen_t len;
  if (!FileAddress(name, &a, &len)) {
    int e = errno;
    close(s);
    return e;
  }
  int rc = bind(s, reinterpret_cast<sockaddr*>(&a), len);
  if (rc != 0 && errno == EADDRINUSE) {
    // A socket file that nothing is bound to is left over: take its place. A name that a
    // live socket holds stays taken.
    if (Unbound(a, len)) {
      unlink(a.sun_path);
      rc = bind(s, reinterpret_cast<sockaddr*>(&a), len);
    } else {
      errno = EADDRINUSE;
    }
  }
  if (rc != 0) {
    int e = errno;
    close(s);
    return e;
  }
  NoteOwn(name);
  *fd = s;
  return 0;
}

bool PlatformDgramBound(const char* name) {
  int s = ConnectTo(name);
  if (s < 0) return false;
  close(s);
  return true;
}

int PlatformDgramSend(const char* name, const void* data, size_t length, int timeout_ms) {
  int s = ConnectTo(name);
  if (s < 0) return errno == ENOENT ? ECONNREFUSED : errno;
  const uint32_t start = PlatformTickMs();
  int result = 0;
  for (;;) {
    if (send(s, data, length, MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || timeout_ms == 0) {
      result = errno;
      break;
    }
    int wait = -1;
    if (timeout_ms > 0) {
      const uint32_t spent = PlatformTickMs() - start;
      if (spent >= static_cast<uint32_t>(timeout_ms)) {
        result = EAGAIN;
        break;
      }
      wait = timeout_ms - static_cast<int>(spent);
    }
    pollfd p{s, POLLOUT, 0};
    if (poll(&p, 1, wait) < 0 && errno != EINTR) {
      result = errno;
      break;
    }
  }
  close(s);
  return result;
}

PlatformDgram PlatformDgramReceive(int fd, void* buffer, size_t capacity, size_t* length,
                                   uid_t* sender_uid) {
  *length = 0;
  iovec io{buffer, capacity};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  ssize_t n;
  do {
    // MSG_TRUNC: the result is the datagram's full length even when it was cut.
    n = recvmsg(fd, &m, MSG_DONTWAIT | MSG_TRUNC | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN ? PlatformDgram::kNone : PlatformDgram::kFailed;
  *length = static_cast<size_t>(n);
  // Without credentials the sender is unknown, which counts as foreign.
  uid_t uid = static_cast<uid_t>(-1);
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
        c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred cr;
      std::memcpy(&cr, CMSG_DATA(c), sizeof cr);
      uid = cr.uid;
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // Nobody sends us descriptors; close any that came along.
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int passed;
        std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
        close(passed);
      }
    }
  }
  if (sender_uid != nullptr) *sender_uid = uid;
  if (uid != geteuid()) return PlatformDgram::kForeign;
  if (static_cast<size_t>(n) > capacity || (m.msg_flags & MSG_TRUNC) != 0) {
    return PlatformDgram::kTooLong;
  }
  return PlatformDgram::kData;
}

const char* PlatformDgramDirectory(const char** why) {
  int error;
  const char* dir = Dir(&error);
  if (why != nullptr) *why = dir == nullptr ? runDir().why : "";
  return dir;
}

void PlatformDgramUnbind(const char* name) {
  OwnNames& o = own();
  std::lock_guard<std::mutex> g(o.lock);
  const pid_t me = getpid();
  for (OwnName& n : o.names) {
    if (n.pid != me || std::strcmp(n.name, name) != 0) continue;
    RemoveFile(n.name);
    n = OwnName{};
  }
}

void PlatformDgramUnbindOwn(void) {
  OwnNames& o = own();
  // At a fatal end the lock may be held by a thread that will never release it.
  std::unique_lock<std::mutex> g(o.lock, std::try_to_lock);
  const pid_t me = getpid();
  for (OwnName& n : o.names) {
    if (n.pid != me) continue;
    RemoveFile(n.name);
    n = OwnName{};
  }
}

void PlatformDgramRemoveUnbound(const char* name) {
  sockaddr_un a;
  socklen_t len;
  if (FileAddress(name, &a, &len) && Unbound(a, len)) unlink(a.sun_path);
}

void PlatformDgramSweep(const char* prefix) {
  int error;
  if (const char* dir = Dir(&error)) Sweep(dir, prefix);
}
