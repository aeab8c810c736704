// Reading a file the system trusts (a configuration, message texts, a mapping file) at a
// name another local user may reach, whole: opened by the rule (PlatformSafeRead, safepath.h)
// each time it is read, not only at the start, and read from the descriptor checked.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct TrustedText {
  enum Status { read, missing, refused, failed };
  Status status = failed;
  std::string text;  // the whole file, when read
  std::string why;   // refused: the file, its owner or mode and the fix; failed: the system's reason
  int error = 0;     // errno, for missing and failed
  uid_t owner = 0;   // refused: the owner of what was refused (the file, or a folder or link on the way)
};

// Reads the whole of `path` when the rule lets `user` trust it and it is a regular file of
// at most `limit` bytes; the open never waits on a FIFO.
TrustedText PlatformReadTrusted(const std::string& path, uid_t user, size_t limit = 64u << 20);

// Reads the whole of `path` as it stands, whoever's it is (an installer reads the
// configuration it then checks for the service's user): a regular file of at most `limit`
// bytes, else refused, naming it; the open never waits on a FIFO.
TrustedText PlatformReadAsItStands(const std::string& path, size_t limit = 64u << 20);
