#include "lib/platform/ownfile.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

bool PlatformMadeByOwnerOrRoot(const std::string& path, uid_t owner) {
  const size_t slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  struct stat st;
  if (stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

OwnFileResult PlatformCheckOwnFile(const char* path) { return PlatformSafeCheck(path, false); }

OwnFileResult PlatformOpenOwnFile(const char* path, const OwnFileOptions& options) {
  return PlatformSafeWrite(path, {.replace = options.replace,
                                  .mode = options.mode,
                                  .narrow = options.narrow,
                                  .devices = options.devices});
}

std::string PlatformTrustFault(const std::string& path, uid_t user) {
  const SafePath r = PlatformSafeCheck(path, true, {.user = user, .folder = true, .anyType = true});
  return r.fault == OwnFileFault::missing ? "" : r.why;
}

namespace {

// The users other than `user` and root that group `gid` lets read a file: its listed members
// and the users whose own group it is, by name.
std::vector<std::string> GroupReaders(gid_t gid, uid_t user) {
  std::vector<std::string> names;
  const auto add = [&](uid_t uid, const char* name) {
    if (uid == 0 || uid == user) return;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  std::vector<char> buffer(1 << 16);
  group g{};
  group* found = nullptr;
  if (getgrgid_r(gid, &g, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    for (char** m = g.gr_mem; *m != nullptr; ++m) {
      passwd p{};
      passwd* who = nullptr;
      std::vector<char> room(1 << 14);
      if (getpwnam_r(*m, &p, room.data(), room.size(), &who) == 0 && who != nullptr) add(who->pw_uid, who->pw_name);
    }
  }
  setpwent();
  while (const passwd* p = getpwent()) {
    if (p->pw_gid == gid) add(p->pw_uid, p->pw_name);
  }
  endpwent();
  return names;
}

}  // namespace

std::string PlatformSecretFault(const std::string& path, const std::string& holds, uid_t user) {
  SafePath r = PlatformSafeCheck(path, true, {.user = user});
  if (!r.ok()) return std::string();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.st.st_mode & 07777));
  std::string who;
  if ((r.st.st_mode & S_IROTH) != 0) {
    who = "other local users can read it";
  } else if ((r.st.st_mode & S_IRGRP) != 0) {
    // A group of the user's alone (root's file, read by the service user through it) hands
    // it to no one else.
    const std::vector<std::string> readers = GroupReaders(r.st.st_gid, user);
    if (readers.empty()) return std::string();
    std::string group;
    if (const struct group* g = getgrgid(r.st.st_gid); g != nullptr) group = g->gr_name;
    else group = "gid " + std::to_string(static_cast<unsigned long>(r.st.st_gid));
    std::string list;
    for (size_t i = 0; i < readers.size() && i < 3; ++i) list += (i == 0 ? "" : ", ") + readers[i];
    if (readers.size() > 3) list += " ...";
    who = "its group " + group + " can read it, and " + group + " holds other local users (" + list + ")";
  } else {
    return std::string();
  }
  const std::string name = PlatformUserName(user);
  // The user reads root's file through its group or its mode: a mode of 0600 would shut the
  // user out.
  const std::string fix = r.st.st_uid == user || user == 0
                              ? "chmod 600 " + r.path
                              : "chown " + name + " " + r.path + " && chmod 600 " + r.path +
                                    ", or give it a group of " + name + "'s alone and chmod 640 " + r.path;
  return r.path + " holds " + holds + " and has mode " + mode + ": " + who + "; " + fix;
}
