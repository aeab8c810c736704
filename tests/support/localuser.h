// A throw-away local user for tests that need a second user on the machine (another user
// who makes names first, the service user of a gateway): made with useradd while the test
// runs as root, its processes ended and the user removed at the end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kuvztest {

class LocalUser {
 public:
  // A system user named `prefix` followed by a number of this process, with that home
  // (not made); none when the test is not root or no user can be made (why() says so).
  explicit LocalUser(const std::string& prefix, const std::string& home = "/nonexistent");
  ~LocalUser();
  LocalUser(const LocalUser&) = delete;
  LocalUser& operator=(const LocalUser&) = delete;

  // Ends what still runs as the user, then removes it (userdel refuses a user with processes).
  void Drop();
  bool made() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& why() const { return why_; }
  // The user as the programs name one: "NAME (uid N)".
  std::string Named() const { return name_ + " (uid " + std::to_string(uid_) + ")"; }
  // The processes that run as the user.
  std::vector<pid_t> Processes() const;
  // `argv` run as the user (through setpriv); unchanged when no user was made.
  std::vector<std::string> As(std::vector<std::string> argv) const;
  // Gives `path` to the user (chown, not through a link).
  bool Own(const std::string& path) const;

 private:
  std::string name_, why_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// The installation root of this build's programs (ROOT/bin/kuvz3950, ROOT/lib/libkuvzcore.so)
// where the user `uid` can run them: the build tree itself when every folder to its bin and
// lib is open to that user, else an installation of the build (cmake --install) in a folder
// of ours that every user may enter, made once for the process. A clone in a folder only its
// owner can enter (mktemp -d, /root) needs the second. Empty, with `why`, when neither serves.
std::string ProgramRootFor(uid_t uid, gid_t gid, std::string* why = nullptr);
// Whether `uid` (with `gid` and no other groups) may open `path` with `mode` (access(2) bits).
bool UserMay(uid_t uid, gid_t gid, const std::string& path, int mode);

// A $TMPDIR that every user may write, and the ways `other` can plant our port lock folder
// (kuvz-test-ports-<uid>) there first: each plant() makes one, and nothing of ours may then
// be made in `watched`.
class PlantedPortLocks {
 public:
  struct Plant {
    const char* what;
    std::function<bool()> plant;
    std::string watched;
  };
  explicit PlantedPortLocks(const LocalUser& other);
  const std::string& tmp() const { return tmp_.path(); }
  const std::string& locks() const { return locks_; }
  // Another user's folder open to all; a link of that user to a folder of ours.
  const std::vector<Plant>& plants() const { return plants_; }

 private:
  TempDir tmp_;
  std::string locks_, elsewhere_;
  std::vector<Plant> plants_;
};

}  // namespace kuvztest
