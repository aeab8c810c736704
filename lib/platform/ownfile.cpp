#include "lib/platform/ownfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool PlatformMadeByOwnerOrRoot(const std::string& path, uid_t owner) {
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

OwnFileResult Refused(OwnFileFault fault, std::string why, int fd = -1) {
  if (fd >= 0) close(fd);
  OwnFileResult r;
  r.fault = fault;
  r.why = std::move(why);
  return r;
}

OwnFileResult SystemRefused(int error, int fd = -1) {
  OwnFileResult r = Refused(OwnFileFault::system, std::strerror(error), fd);
  r.error = error;
  return r;
}

// The fault of what stands at `path`, from lstat: a link, not a regular file, another
// user's file; none when it is a plain file of ours (or nothing).
OwnFileResult Classify(const struct stat& st, bool devices) {
  if (S_ISLNK(st.st_mode)) {
    return Refused(OwnFileFault::link, "it is a symbolic link (made by " + PlatformUserText(st.st_uid) + ")");
  }
  if (devices && S_ISCHR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode)) {
    const char* kind = S_ISFIFO(st.st_mode) ? "a FIFO" : S_ISDIR(st.st_mode) ? "a directory" : "a device or socket";
    return Refused(OwnFileFault::notRegular, std::string("it is not a regular file but ") + kind + " (made by " +
                                                 PlatformUserText(st.st_uid) + ")");
  }
  if (st.st_uid != geteuid()) {
    OwnFileResult r = Refused(OwnFileFault::otherOwner, "it belongs to " + PlatformUserText(st.st_uid) +
                                                            ", not to " + PlatformUserText(geteuid()));
    r.owner = st.st_uid;
    return r;
  }
  if (st.st_nlink != 1) {
    return Refused(OwnFileFault::hardLink, "it has " + std::to_string(static_cast<unsigned long>(st.st_nlink)) +
                                               " names (a hard link)");
  }
  return {};
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// The fault of the folder named before the file, or none.
OwnFileResult FolderFault(const char* path) {
  // A link there would move the file anywhere its maker chose, and a folder others can write
  // without the sticky bit lets them swap the file after the checks.
  const std::string folder = FolderOf(path);
  struct stat dir;
  if (lstat(folder.c_str(), &dir) == 0) {
    if (S_ISLNK(dir.st_mode) && dir.st_uid != geteuid() && dir.st_uid != 0) {
      return Refused(OwnFileFault::folderLink, "its folder " + folder + " is a symbolic link made by " +
                                                   PlatformUserText(dir.st_uid));
    }
    // A link of ours or root's is followed: the folder it names must be closed as well.
    if (S_ISLNK(dir.st_mode) && ::stat(folder.c_str(), &dir) != 0) return {};
    if (S_ISDIR(dir.st_mode) && (dir.st_mode & S_IWOTH) != 0 && (dir.st_mode & S_ISVTX) == 0) {
      return Refused(OwnFileFault::folderOpen, "its folder " + folder + " has mode " + Octal(dir.st_mode) +
                                                   ": anyone may replace files there (it has no sticky bit)");
    }
  }
  return {};
}

}  // namespace

OwnFileResult PlatformCheckOwnFile(const char* path) {
  if (OwnFileResult r = FolderFault(path); r.fault != OwnFileFault::none) return r;
  struct stat st;
  if (lstat(path, &st) == 0) return Classify(st, false);
  return {};
}

OwnFileResult PlatformOpenOwnFile(const char* path, const OwnFileOptions& options) {
  const bool replace = options.replace;
  if (OwnFileResult r = FolderFault(path); r.fault != OwnFileFault::none) return r;
  const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (replace ? 0 : O_APPEND),
                      options.mode);
  const int error = errno;
  struct stat st;
  if (fd < 0) {
    // In a sticky folder the kernel may answer a link or another's file with EACCES:
    // what stands there says more than the errno.
    if (lstat(path, &st) == 0) {
      OwnFileResult r = Classify(st, options.devices);
      if (r.fault != OwnFileFault::none) return r;
    }
    return SystemRefused(error);
  }
  if (fstat(fd, &st) != 0) return SystemRefused(errno, fd);
  if (OwnFileResult r = Classify(st, options.devices); r.fault != OwnFileFault::none) {
    close(fd);
    return r;
  }
  if (replace && S_ISREG(st.st_mode) && st.st_size != 0 && ftruncate(fd, 0) != 0) return SystemRefused(errno, fd);
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  if (options.narrow && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)fchmod(fd, st.st_mode & 07700);
  OwnFileResult r;
  r.fd = fd;
  return r;
}

namespace {

// The fault of one name as it stands (lstat), or empty.
std::string NameTrustFault(const std::string& path, const struct stat& st, uid_t user, bool folder) {
  const bool trusted = st.st_uid == 0 || st.st_uid == user;
  const std::string fix = "; give it to root or " + PlatformUserName(user) + " (chown) and let no one else write it";
  if (S_ISLNK(st.st_mode)) {
    if (!trusted) return path + " is a symbolic link made by " + PlatformUserText(st.st_uid) + ", another user: it is not followed; remove it" ;
    return "";
  }
  if (!trusted) return path + " belongs to " + PlatformUserText(st.st_uid) + ", not to root or " + PlatformUserText(user) + fix;
  if (S_ISDIR(st.st_mode) && folder) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return "its folder " + path + " has mode " + Octal(st.st_mode) +
             ": others can replace what it holds (chmod go-w " + path + ", or chmod +t)";
    }
    return "";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return path + " has mode " + Octal(st.st_mode) + ": others can change it (chmod go-w " + path + ")";
  }
  return "";
}

}  // namespace

std::string PlatformTrustFault(const std::string& named, uid_t user) {
  std::string path = named;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "";
  if (std::string why = NameTrustFault(path, st, user, false); !why.empty()) return why;
  struct stat dir;
  const std::string folder = FolderOf(path);
  if (lstat(folder.c_str(), &dir) == 0) {
    if (std::string why = NameTrustFault(folder, dir, user, true); !why.empty()) return why;
  }
  if (!S_ISLNK(st.st_mode)) return "";
  // A link of a trusted maker: what it names must be trusted as well.
  char real[4096];
  if (realpath(path.c_str(), real) == nullptr) return "";
  return PlatformTrustFault(real, user);
}
