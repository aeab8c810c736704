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

std::string PlatformSecretFault(const std::string& path, const std::string& holds, uid_t user) {
  SafePath r = PlatformSafeCheck(path, true, {.user = user});
  if (!r.ok() || (r.st.st_mode & (S_IRGRP | S_IROTH)) == 0) return std::string();
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(r.st.st_mode & 07777));
  return r.path + " holds " + holds + " and has mode " + mode + ": other local users can read it; chmod 600 " + r.path;
}
