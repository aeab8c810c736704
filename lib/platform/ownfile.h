// Files that the running user writes at a name another local user may reach first (a log or
// an output file in a shared or world-writable folder).
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/platform/safepath.h"
#include "lib/platform/users.h"


// True when nobody but root and `owner` can make entries in the directory that holds `path`:
// what is there was put there by them, not by some other local user.
bool PlatformMadeByOwnerOrRoot(const std::string& path, uid_t owner);

// How PlatformOpenOwnFile opens a file.
struct OwnFileOptions {
  bool replace = false;  // empty an existing file (once it is known to be ours), else append
  mode_t mode = 0600;    // of a file made new
  bool narrow = false;   // clear the bits of group and others on an existing file
  bool devices = false;  // a character device (/dev/null, a terminal) may be written too
};

// Opens `path` for writing as a regular file of the running user's own, made when missing:
// PlatformSafeWrite (safepath.h), the whole path by the rule. The descriptor is blocking and
// close-on-exec.
OwnFileResult PlatformOpenOwnFile(const char* path, const OwnFileOptions& options);
// What PlatformOpenOwnFile would refuse at `path` as it stands now, without making or
// opening anything (fd stays -1; fault none when it would open or make the file).
OwnFileResult PlatformCheckOwnFile(const char* path);

// Why `path`, a file or folder the system trusts (a configuration that names a program to
// run, a mapping folder, a unit folder), may not be trusted; empty when it may, or when
// nothing is there (the caller says so in its own words). PlatformSafeCheck (safepath.h) for
// `user`: the whole path by the rule, and the file or folder root's or `user`'s and writable
// by no one else. The text names the step, its owner or mode and the fix.
std::string PlatformTrustFault(const std::string& path, uid_t user);

// Why `path`, a file the system trusts that holds a secret (`holds`: "KUV.PASSWORD", "user
// passwords"), may not be used by `user`: others may read it, or its group, which holds a
// user other than `user` and root. Empty when no one else can, or when the rule refuses it
// anyway (PlatformTrustFault says why) or nothing is there. The fix keeps `user` a reader.
std::string PlatformSecretFault(const std::string& path, const std::string& holds, uid_t user);
