#include "lib/platform/safepath.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <vector>

#include "lib/platform/users.h"

void PlatformSafeClose(SafePath& p) {
  if (p.fd >= 0) ::close(p.fd);
  if (p.folder >= 0) ::close(p.folder);
  p.fd = p.folder = -1;
}

namespace {

constexpr int kMaxLinks = 40;

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

uid_t UserOf(uid_t user) { return user == kSafeRunningUser ? ::geteuid() : user; }

bool Trusted(uid_t owner, uid_t user) { return owner == 0 || owner == user; }

// "root" or "root or NAME": whose files count.
std::string Owners(uid_t user) { return user == 0 ? "root" : "root or " + PlatformUserName(user); }

// The advice to run as the owner of a site's file or folder.
std::string RunAs(uid_t owner) {
  const std::string name = PlatformUserName(owner);
  if (name.rfind("uid ", 0) == 0) return "run it as " + name;
  return "run it as " + name + " (runuser -u " + name + " -- ...)";
}

bool OpenToOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

std::string Kind(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  return "a regular file";
}

SafePath Fault(OwnFileFault fault, std::string why, uid_t owner = 0) {
  SafePath r;
  r.fault = fault;
  r.owner = owner;
  r.why = std::move(why);
  return r;
}

SafePath SystemFault(int error, const std::string& what) {
  SafePath r = Fault(OwnFileFault::system, what + ": " + std::strerror(error));
  r.error = error;
  return r;
}

// One checked folder of the walk: its descriptor, its path, and whether others may make
// entries in it (sticky: then each entry used must be root's or the user's).
struct Level {
  int fd;  // open for the last level only (-1: opened again by its path when needed)
  std::string path;
  bool sticky;
  dev_t dev;
  ino_t ino;
};

std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

class Walk {
 public:
  // `trust`: refusals name the file (a file the system trusts), else say "it" of it.
  Walk(uid_t user, const std::string& named, bool trust = false) : user_(user), named_(named), trust_(trust) {}
  ~Walk() {
    for (Level& l : levels_)
      if (l.fd >= 0) ::close(l.fd);
  }

  // Walks `named`: every folder checked and opened from the one before; a site's link at the
  // last step followed when `followLast`. On success the answer holds the last folder (kept
  // open when `keep`), the last step and what stands there.
  SafePath Run(bool followLast, bool keep) {
    std::deque<std::string> steps;
    std::string start = named_;
    if (start.empty()) return SystemFault(ENOENT, "cannot use an empty file name");
    if (start[0] != '/') {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return SystemFault(errno, "cannot find the working directory");
      start = Join(cwd, start);
    }
    absolute_ = start;
    if (start.back() == '/') start += ".";
    Split(start, &steps, /*front=*/false);
    if (SafePath r = Root(); !r.ok()) return r;
    int links = 0;
    while (!steps.empty()) {
      const std::string step = steps.front();
      steps.pop_front();
      const bool last = steps.empty();
      if (step == ".." || step == ".") {
        if (step == ".." && levels_.size() > 1) Pop();
        if (last) return Here(keep);
        continue;
      }
      const std::string here = Join(levels_.back().path, step);
      if (Top() < 0) return SystemFault(errno, "cannot reach " + levels_.back().path);
      int fd = ::openat(Top(), step.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0 && errno == EMFILE) {
        // One descriptor is all there is: the folder checked is given up and the step opened
        // by its path, which holds only checked folders that nobody else can change.
        Drop();
        fd = ::open(here.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      }
      const Level& at = levels_.back();
      if (fd < 0) {
        const int error = errno;
        if (last && error == ENOENT) return Leaf(step, here, nullptr, keep);
        return SystemFault(error, "cannot reach " + here + (here == named_ ? "" : " (on the way to " + named_ + ")"));
      }
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return SystemFault(error, "cannot look at " + here);
      }
      if (S_ISLNK(st.st_mode) && (!last || followLast)) {
        if (!Trusted(st.st_uid, user_)) {
          ::close(fd);
          return Fault(last ? OwnFileFault::link : OwnFileFault::folderLink,
                       (last && !trust_ ? "it is a symbolic link (made by " + PlatformUserText(st.st_uid) + ")"
                             : last ? here + " is a symbolic link made by " + PlatformUserText(st.st_uid)
                                    : Called(here) + " is a symbolic link made by " + PlatformUserText(st.st_uid)) +
                           ", not by " + Owners(user_) + ": it is not followed; remove it, or name the file by a path without it",
                       st.st_uid);
        }
        if (at.sticky && st.st_nlink != 1) {
          // A second name that another user gave a link of ours (where hard links are not
          // guarded): it leads where we chose for our own folder, not for this one.
          ::close(fd);
          return Fault(last ? OwnFileFault::link : OwnFileFault::folderLink,
                       (last ? here : Called(here)) + " is a symbolic link with " +
                           std::to_string(static_cast<unsigned long>(st.st_nlink)) + " names in " + at.path +
                           ", a sticky folder others may write: it is not followed; remove it (as root), or name the file by a path without it",
                       st.st_uid);
        }
        if (++links > kMaxLinks) {
          ::close(fd);
          return SystemFault(ELOOP, "cannot reach " + named_);
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlinkat(fd, "", target, sizeof target - 1);
        const int error = errno;
        ::close(fd);
        if (n <= 0) return SystemFault(n < 0 ? error : ENOENT, "cannot read the link " + here);
        const std::string to(target, static_cast<size_t>(n));
        if (to[0] == '/') {
          while (levels_.size() > 1) Pop();
        }
        const size_t before = steps.size();
        Split(to, &steps, /*front=*/true);
        if (steps.size() == before) steps.push_front(".");  // a link to "/"
        continue;
      }
      if (!last && at.sticky && !Trusted(st.st_uid, user_)) {
        // Another user's entry, maybe a folder the team shares: it is theirs, not to remove.
        ::close(fd);
        return Fault(OwnFileFault::folderOwner,
                     Called(here) + " is " + Kind(st) + " of " + PlatformUserText(st.st_uid) + " in " + at.path +
                         ", a sticky folder others may write, where only an entry of " + Owners(user_) +
                         " is used: it is " + PlatformUserName(st.st_uid) + "'s, and " + PlatformUserName(user_) +
                         " cannot use it; name a file in a folder of " + Owners(user_) + "'s own",
                     st.st_uid);
      }
      if (last) {
        ::close(fd);
        return Leaf(step, here, &st, keep);
      }
      if (!S_ISDIR(st.st_mode)) {
        ::close(fd);
        return SystemFault(ENOTDIR, "cannot reach " + named_ + " through " + here);
      }
      if (SafePath r = FolderFault(here, st); !r.ok()) {
        ::close(fd);
        return r;
      }
      Drop();
      levels_.push_back({fd, here, OpenToOthers(st), st.st_dev, st.st_ino});
    }
    // "/" by itself.
    return Fault(OwnFileFault::notRegular, named_ + " names a folder, not a file");
  }

  // The folder itself (a path that names a folder): walked like the folders before it.
  SafePath RunFolder() {
    while (named_.size() > 1 && named_.back() == '/') named_.pop_back();
    if (named_ == "/") {
      if (SafePath r = Root(); !r.ok()) return r;
      SafePath r;
      r.path = "/";
      r.folder = levels_.back().fd;
      levels_.clear();
      return r;
    }
    SafePath r = Run(/*followLast=*/true, /*keep=*/true);
    if (!r.ok()) return r;
    if (r.st.st_mode == 0) {
      ::close(r.folder);
      return SystemFault(ENOENT, "cannot use the folder " + named_);
    }
    if (!S_ISDIR(r.st.st_mode)) {
      ::close(r.folder);
      return Fault(OwnFileFault::notRegular, r.path + " is not a folder but " + Kind(r.st) + " of " +
                                                 PlatformUserText(r.st.st_uid) + ": remove it, or name a folder");
    }
    SafePath bad = FolderFault(r.path, r.st);
    if (!bad.ok()) {
      ::close(r.folder);
      return bad;
    }
    const int fd = ::openat(r.folder, r.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(r.folder);
    r.folder = -1;
    if (fd < 0) return SystemFault(error, "cannot open the folder " + r.path);
    struct stat st;
    if (::fstat(fd, &st) != 0 || st.st_dev != r.st.st_dev || st.st_ino != r.st.st_ino) {
      ::close(fd);
      return SystemFault(EAGAIN, "the folder " + r.path + " changed while it was checked");
    }
    r.folder = fd;
    return r;
  }

 private:
  void Split(const std::string& text, std::deque<std::string>* steps, bool front) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < text.size()) {
      const size_t slash = text.find('/', i);
      const size_t end = slash == std::string::npos ? text.size() : slash;
      if (end > i) parts.push_back(text.substr(i, end - i));
      i = end + 1;
    }
    if (front)
      steps->insert(steps->begin(), parts.begin(), parts.end());
    else
      steps->insert(steps->end(), parts.begin(), parts.end());
  }

  // "its folder F" for the folder that holds the file named, else "the folder F on the way to NAMED".
  std::string Called(const std::string& here) const {
    const size_t slash = absolute_.rfind('/');
    const std::string parent = slash == 0 ? "/" : absolute_.substr(0, slash);
    if (here == parent || here == absolute_) return "its folder " + here;
    return "the folder " + here + " on the way to " + named_;
  }

  SafePath FolderFault(const std::string& here, const struct stat& st) const {
    if (!Trusted(st.st_uid, user_)) {
      // Made or given away by a user the site trusts (the folder above passed): a folder of
      // the site's, such as the service user's working folder; it stays that user's.
      return Fault(OwnFileFault::folderOwner,
                   Called(here) + " belongs to " + PlatformUserText(st.st_uid) + ", not to " + Owners(user_) +
                       ": its owner could put anything in its place; " + RunAs(st.st_uid) +
                       ", or name a file in a folder of " + Owners(user_) + "'s own",
                   st.st_uid);
    }
    if (OpenToOthers(st) && (st.st_mode & S_ISVTX) == 0) {
      return Fault(OwnFileFault::folderOpen, Called(here) + " has mode " + Octal(st.st_mode) +
                                                 ": others can replace what it holds (chmod go-w " + here +
                                                 ", or chmod +t), or name a file in a folder of " + Owners(user_) +
                                                 "'s own",
                   st.st_uid);
    }
    return {};
  }

  SafePath Root() {
    const int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SystemFault(errno, "cannot open /");
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      const int error = errno;
      ::close(fd);
      return SystemFault(error, "cannot look at /");
    }
    if (SafePath r = FolderFault("/", st); !r.ok()) {
      ::close(fd);
      return r;
    }
    levels_.push_back({fd, "/", OpenToOthers(st), st.st_dev, st.st_ino});
    return {};
  }

  // A path that ends in "." or "..": the folder checked last, as the entry of the one above
  // it (a folder named with a trailing "/" is the folder itself).
  SafePath Here(bool keep) {
    if (levels_.size() == 1) return Fault(OwnFileFault::notRegular, named_ + " names a folder, not a file");
    const std::string path = levels_.back().path;
    const std::string name = path.substr(path.rfind('/') + 1);
    Pop();
    if (Top() < 0) return SystemFault(errno, "cannot reach " + levels_.back().path);
    struct stat st;
    if (::fstatat(Top(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SystemFault(errno, "cannot look at " + path);
    return Leaf(name, path, &st, keep);
  }

  SafePath Leaf(const std::string& step, const std::string& here, const struct stat* st, bool keep) {
    SafePath r;
    r.path = here;
    r.name = step;
    if (st) r.st = *st;
    if (keep) {
      r.folder = Top();
      if (r.folder < 0) return SystemFault(errno, "cannot keep the folder of " + here);
      levels_.back().fd = -1;  // handed over
    }
    r.shared = levels_.back().sticky;
    return r;
  }

  // The last level's descriptor, opened again by its path when it was given up (the same
  // folder, by device and inode), or -1.
  int Top() {
    Level& l = levels_.back();
    if (l.fd >= 0) return l.fd;
    l.fd = ::open(l.path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (l.fd >= 0 && (::fstat(l.fd, &st) != 0 || st.st_dev != l.dev || st.st_ino != l.ino)) {
      ::close(l.fd);
      l.fd = -1;
      errno = EAGAIN;
    }
    return l.fd;
  }

  // Gives up the last level's descriptor (it is opened again when needed).
  void Drop() {
    if (levels_.back().fd >= 0) ::close(levels_.back().fd);
    levels_.back().fd = -1;
  }

  void Pop() {
    Drop();
    levels_.pop_back();
  }

  uid_t user_;
  std::string named_, absolute_;
  bool trust_;
  std::vector<Level> levels_;
};

// The fault of what stands at a name to be written as the user's own file, or none. The text
// says "it ...": callers name the file and add their advice.
SafePath WriteFault(const SafePath& at, uid_t me, bool devices) {
  const struct stat& st = at.st;
  if (st.st_mode == 0) return {};
  if (S_ISLNK(st.st_mode)) {
    return Fault(OwnFileFault::link, "it is a symbolic link (made by " + PlatformUserText(st.st_uid) + ")", st.st_uid);
  }
  if (devices && S_ISCHR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) {
    return Fault(OwnFileFault::notRegular,
                 "it is not a regular file but " + Kind(st) + " (made by " + PlatformUserText(st.st_uid) + ")", st.st_uid);
  }
  if (st.st_uid != me) {
    return Fault(OwnFileFault::otherOwner,
                 "it belongs to " + PlatformUserText(st.st_uid) + ", not to " + PlatformUserText(me), st.st_uid);
  }
  if (st.st_nlink != 1) {
    return Fault(OwnFileFault::hardLink,
                 "it has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " names (a hard link)", st.st_uid);
  }
  return {};
}

// The fault of a file the system trusts, or none.
SafePath TrustFault(const SafePath& at, uid_t user, const SafeReadOptions& options) {
  const struct stat& st = at.st;
  if (st.st_mode == 0) {
    SafePath r = SystemFault(ENOENT, "cannot read " + at.path);
    r.fault = OwnFileFault::missing;
    return r;
  }
  if (S_ISLNK(st.st_mode)) {
    return Fault(OwnFileFault::link, at.path + " is a symbolic link of " + PlatformUserText(st.st_uid) +
                                         ": it is not followed; remove it, or point the item elsewhere", st.st_uid);
  }
  const bool dir = S_ISDIR(st.st_mode);
  if (!(S_ISREG(st.st_mode) || (dir && options.folder))) {
    return Fault(OwnFileFault::notRegular, at.path + " is not a regular file but " + Kind(st) + " of " +
                                               PlatformUserText(st.st_uid) + ": remove it, or point the item elsewhere",
                 st.st_uid);
  }
  if (options.folder && !options.anyType && !dir) {
    return Fault(OwnFileFault::notRegular, at.path + " is not a folder but " + Kind(st) +
                                               ": remove it, or point the item elsewhere", st.st_uid);
  }
  if (!Trusted(st.st_uid, user)) {
    // In a folder others may write, another user made it: giving it to us would trust their
    // texts. Elsewhere the site put it there for its owner.
    if (at.shared) {
      return Fault(OwnFileFault::otherOwner, at.path + " belongs to " + PlatformUserText(st.st_uid) + ", not to " +
                                                 Owners(user) + ", in a folder others may write: another user made it; remove it, or point the item elsewhere",
                   st.st_uid);
    }
    return Fault(OwnFileFault::otherOwner, at.path + " belongs to " + PlatformUserText(st.st_uid) + ", not to " +
                                               Owners(user) + ": its owner could change it; " + RunAs(st.st_uid) +
                                               ", or point the item elsewhere",
                 st.st_uid);
  }
  if (OpenToOthers(st)) {
    return Fault(OwnFileFault::openMode, at.path + " has mode " + Octal(st.st_mode) + ": others can change it (chmod go-w " +
                                             at.path + ")", st.st_uid);
  }
  // A second name elsewhere cannot change a file no one else may write; only a name in a
  // folder others may write could be another user's choice of which file we trust.
  if (!dir && st.st_nlink != 1 && at.shared) {
    return Fault(OwnFileFault::hardLink, at.path + " has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) +
                                             " names (a hard link) and lies in a folder others may write: another user may have given it this name; remove it, or point the item elsewhere",
                 st.st_uid);
  }
  return {};
}

// A refusal of what stands at the name keeps where it was found.
SafePath At(SafePath bad, const SafePath& r) {
  bad.path = r.path;
  bad.name = r.name;
  bad.st = r.st;
  return bad;
}

// The descriptor opened at the name is the file that was looked at.
bool Same(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

void ClearNonBlock(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

SafePath Moved(SafePath& r, int fd) {
  if (fd >= 0) ::close(fd);
  PlatformSafeClose(r);
  return SystemFault(EAGAIN, r.path + " changed while it was opened");
}

}  // namespace

SafePath PlatformSafeWrite(const std::string& path, const SafeWriteOptions& options) {
  const uid_t me = ::geteuid();
  // A link at the name itself is never written through (a log, a request log).
  SafePath r = Walk(me, path).Run(/*followLast=*/false, /*keep=*/true);
  if (!r.ok()) return r;
  if (SafePath bad = WriteFault(r, me, options.devices); !bad.ok()) {
    PlatformSafeClose(r);
    return At(bad, r);
  }
  if (r.st.st_mode == 0 && !options.create) {
    PlatformSafeClose(r);
    SafePath missing = SystemFault(ENOENT, "cannot open " + r.path);
    missing.fault = OwnFileFault::missing;
    return missing;
  }
  if (r.st.st_mode != 0 && options.exclusive) {
    PlatformSafeClose(r);
    return SystemFault(EEXIST, "cannot make " + r.path);
  }
  const int flags = (options.readWrite ? O_RDWR : O_WRONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK |
                    (options.replace || options.seekable ? 0 : O_APPEND);
  // A new file is made with O_EXCL: what is made is ours; an existing one is opened as it was seen.
  int fd = r.st.st_mode == 0 ? ::openat(r.folder, r.name.c_str(), flags | O_CREAT | O_EXCL, options.mode)
                             : ::openat(r.folder, r.name.c_str(), flags);
  if (fd < 0) {
    const int error = errno;
    if (error == EEXIST || error == ELOOP || error == ENXIO || error == ENOENT) return Moved(r, -1);
    PlatformSafeClose(r);
    return SystemFault(error, "cannot open " + r.path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    PlatformSafeClose(r);
    return SystemFault(error, "cannot look at " + r.path);
  }
  if (r.st.st_mode != 0 && !Same(st, r.st)) return Moved(r, fd);
  r.st = st;
  if (SafePath bad = WriteFault(r, me, options.devices); !bad.ok()) {
    ::close(fd);
    PlatformSafeClose(r);
    return bad;
  }
  if (options.replace && S_ISREG(st.st_mode) && st.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    PlatformSafeClose(r);
    return SystemFault(error, "cannot empty " + r.path);
  }
  ClearNonBlock(fd);
  if (options.narrow && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::fchmod(fd, st.st_mode & 07700);
  r.fd = fd;
  if (!options.keepFolder) {
    ::close(r.folder);
    r.folder = -1;
  }
  return r;
}

namespace {

// A folder on the way that is not there: the file is missing too.
SafePath MissingAsSuch(SafePath r) {
  if (r.fault == OwnFileFault::system && (r.error == ENOENT || r.error == ENOTDIR)) r.fault = OwnFileFault::missing;
  return r;
}

// Where a folder may be named, "recmap/" is the folder recmap: the final slashes dropped,
// and what stands there must then be a folder.
std::string FolderNamed(const std::string& path, const SafeReadOptions& options, bool* slash) {
  *slash = false;
  if (!options.folder) return path;
  std::string named = path;
  while (named.size() > 1 && named.back() == '/') {
    named.pop_back();
    *slash = true;
  }
  return named;
}

// A name written with a final slash that is not a folder.
SafePath NotAFolder(const SafePath& r) {
  return At(Fault(OwnFileFault::notRegular, r.path + " is not a folder but " + Kind(r.st) +
                                                ": name it without the final slash, or point the item elsewhere",
                  r.st.st_uid),
            r);
}

}  // namespace

SafePath PlatformSafeRead(const std::string& path, const SafeReadOptions& options) {
  const uid_t user = UserOf(options.user);
  bool slash;
  SafePath r = Walk(user, FolderNamed(path, options, &slash), true).Run(/*followLast=*/true, /*keep=*/true);
  if (!r.ok()) return MissingAsSuch(r);
  if (SafePath bad = TrustFault(r, user, options); !bad.ok()) {
    PlatformSafeClose(r);
    return At(bad, r);
  }
  if (slash && !S_ISDIR(r.st.st_mode)) {
    PlatformSafeClose(r);
    return NotAFolder(r);
  }
  const bool dir = S_ISDIR(r.st.st_mode);
  const int fd = ::openat(r.folder, r.name.c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (dir ? O_DIRECTORY : 0));
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP || error == ENOENT) return Moved(r, -1);
    PlatformSafeClose(r);
    return SystemFault(error, "cannot read " + r.path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !Same(st, r.st)) return Moved(r, fd);
  r.st = st;
  if (SafePath bad = TrustFault(r, user, options); !bad.ok()) {
    ::close(fd);
    PlatformSafeClose(r);
    return bad;
  }
  ClearNonBlock(fd);
  r.fd = fd;
  if (!options.keepFolder) {
    ::close(r.folder);
    r.folder = -1;
  }
  return r;
}

int PlatformSafeReadFd(const std::string& path, std::string* refused, SafePath* opened) {
  SafePath p = PlatformSafeRead(path);
  const int fd = p.fd;
  p.fd = -1;
  PlatformSafeClose(p);
  refused->clear();
  if (p.fault == OwnFileFault::missing || p.fault == OwnFileFault::system) {
    errno = p.error != 0 ? p.error : ENOENT;
  } else if (!p.ok()) {
    *refused = p.why;
    errno = EACCES;
  }
  if (opened != nullptr) *opened = std::move(p);
  return fd;
}

SafePath PlatformSafeCheck(const std::string& path, bool trusted, const SafeReadOptions& options) {
  const uid_t user = UserOf(options.user);
  bool slash;
  SafePath r = Walk(user, FolderNamed(path, options, &slash), trusted)
                   .Run(/*followLast=*/trusted || options.followLink, /*keep=*/options.keepFolder);
  if (!r.ok()) return trusted ? MissingAsSuch(r) : r;
  SafePath bad = trusted ? TrustFault(r, user, options) : WriteFault(r, user, false);
  if (!bad.ok()) {
    PlatformSafeClose(r);
    return At(bad, r);
  }
  if (slash && r.st.st_mode != 0 && !S_ISDIR(r.st.st_mode)) {
    PlatformSafeClose(r);
    return NotAFolder(r);
  }
  return r;
}

SafePath PlatformSafeTemp(const std::string& final, const std::string& infix, mode_t mode) {
  const uid_t me = ::geteuid();
  SafePath r = Walk(me, final).Run(/*followLast=*/true, /*keep=*/true);
  if (!r.ok()) return r;
  if (SafePath bad = WriteFault(r, me, false); !bad.ok()) {
    PlatformSafeClose(r);
    return At(bad, r);
  }
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int tries = 0; tries < 100; ++tries) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      for (unsigned char& c : random) c = static_cast<unsigned char>(std::rand());
    }
    std::string name = r.name + infix;
    for (unsigned char c : random) name += kLetters[c % (sizeof kLetters - 1)];
    const size_t slash = r.path.rfind('/');
    const std::string temp = Join(slash == 0 ? "/" : r.path.substr(0, slash), name);
    int fd = ::openat(r.folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno == EMFILE && r.folder >= 0) {
      // One descriptor is all there is: made by its path in the checked folder, which
      // nobody else can change; the caller renames by paths (folder -1).
      ::close(r.folder);
      r.folder = -1;
      fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    }
    if (fd >= 0) {
      r.fd = fd;
      r.tempName = name;
      r.temp = temp;
      return r;
    }
    if (errno != EEXIST) {
      const int error = errno;
      PlatformSafeClose(r);
      return SystemFault(error, "cannot make a temporary file beside " + r.path);
    }
  }
  PlatformSafeClose(r);
  return SystemFault(EEXIST, "cannot make a temporary file beside " + final);
}

mode_t PlatformUmasked(mode_t mode) {
  // The kernel tells the umask in /proc/self/status; else it is set and set back.
  mode_t mask = 0;
  bool found = false;
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned value = 0;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) found = std::sscanf(line, "Umask: %o", &value) == 1;
    std::fclose(f);
    mask = static_cast<mode_t>(value);
  }
  if (!found) {
    mask = ::umask(022);
    ::umask(mask);
  }
  return mode & ~mask & 07777;
}

SafePath PlatformSafeFolder(const std::string& path, uid_t user) {
  return Walk(UserOf(user), path, true).RunFolder();
}

bool PlatformPlantedEntry(const std::string& path, const struct stat& st) {
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return false;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat at;
  return ::stat(folder.c_str(), &at) == 0 && (at.st_mode & S_ISVTX) != 0;
}
