// Files that the running user writes at a name another local user may reach first (a log or
// an output file in a shared or world-writable folder).
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/platform/users.h"


// True when nobody but root and `owner` can make entries in the directory that holds `path`:
// what is there was put there by them, not by some other local user.
bool PlatformMadeByOwnerOrRoot(const std::string& path, uid_t owner);

// What `PlatformOpenOwnFile` found wrong, for callers that word their own advice.
enum class OwnFileFault {
  none,
  folderLink,      // the folder named before the file is a symbolic link
  folderOpen,      // the folder is writable by others and not sticky
  link,            // the name is a symbolic link
  notRegular,      // a FIFO, device, socket or directory
  hardLink,        // a regular file with more than one name
  otherOwner,      // a file of another user
  system,          // the system refused, for the reason in errno's text
};

struct OwnFileResult {
  int fd = -1;                       // the descriptor, or -1
  OwnFileFault fault = OwnFileFault::none;
  uid_t owner = 0;                   // the owner, for otherOwner
  int error = 0;                     // errno, for system
  std::string why;                   // the cause in words, for every fault
};

// How PlatformOpenOwnFile opens a file.
struct OwnFileOptions {
  bool replace = false;  // empty an existing file (once it is known to be ours), else append
  mode_t mode = 0600;    // of a file made new
  bool narrow = false;   // clear the bits of group and others on an existing file
  bool devices = false;  // a character device (/dev/null, a terminal) may be written too
};

// Opens `path` for writing as a regular file of the running user's own, made when missing:
// never through a symbolic link (at the file, or at the folder that holds it), never a FIFO
// or a device unless `devices` (the open does not wait for a reader), never a file of a
// second name or of another user, never in a folder that others can write without the
// sticky bit. An existing file is emptied only once it is known to be ours (the file may be
// another's). The descriptor is blocking and close-on-exec.
OwnFileResult PlatformOpenOwnFile(const char* path, const OwnFileOptions& options);
// What PlatformOpenOwnFile would refuse at `path` as it stands now, without making or
// opening anything (fd stays -1; fault none when it would open or make the file).
OwnFileResult PlatformCheckOwnFile(const char* path);

// Why `path`, a file or folder the system trusts (a configuration that names a program to
// run, a mapping folder, a unit folder), may not be trusted; empty when it may, or when
// nothing is there (the caller says so in its own words). It, and the folder that holds it,
// must belong to root or to `user` and be writable by no one else; a folder that others may
// write counts only with the sticky bit, and a link counts only when root or `user` made it
// (then what it names is checked the same way). The text names the owner or the mode and
// the fix.
std::string PlatformTrustFault(const std::string& path, uid_t user);
