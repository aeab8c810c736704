// Names made first where a writer of ours is about to make a file (`target`, in a sticky
// folder open to all): a link of another user's to a 0600 file of ours, a file of theirs
// open to all, and a second name of a file of ours (a hard link, no second user needed).
// After each plant the writer must refuse, and `Untouched` says that the file planted on and
// the planted name are as they were.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/localuser.h"
#include "tests/support/process.h"

namespace kuvztest {

class PlantedNames {
 public:
  struct Plant {
    const char* what;
    std::function<bool()> plant;  // false: it could not be made
  };

  explicit PlantedNames(const LocalUser& other) : shared_(dir_ / "shared"), victim_(dir_ / "victim") {
    std::filesystem::create_directory(shared_);
    ::chmod(shared_.c_str(), 01777);
    target_ = shared_ + "/out";
    const std::string out = target_, victim = victim_;
    plants_.push_back({"a second name of a file of ours", [out, victim] { return ::link(victim.c_str(), out.c_str()) == 0; }});
    if (!other.made()) return;
    const uid_t uid = other.uid();
    const gid_t gid = other.gid();
    plants_.push_back({"a link of another user's", [out, victim, uid, gid] {
                         return ::symlink(victim.c_str(), out.c_str()) == 0 && ::lchown(out.c_str(), uid, gid) == 0;
                       }});
    plants_.push_back({"a file of another user's", [out, uid, gid] {
                         WriteFile(out, "theirs\n");
                         return ::chown(out.c_str(), uid, gid) == 0 && ::chmod(out.c_str(), 0666) == 0;
                       }});
  }

  const std::string& target() const { return target_; }
  const std::vector<Plant>& plants() const { return plants_; }

  // Makes the victim afresh and plants `p` at the target.
  bool Plant(const struct Plant& p) {
    std::filesystem::remove(target_);
    WriteFile(victim_, kVictim);
    if (::chmod(victim_.c_str(), 0600) != 0 || !p.plant()) return false;
    if (::lstat(target_.c_str(), &planted_) != 0) return false;
    plantedBytes_ = ReadFile(target_);
    return true;
  }

  bool Untouched() const {
    struct stat now {};
    return ReadFile(victim_) == kVictim && ::lstat(target_.c_str(), &now) == 0 && now.st_ino == planted_.st_ino &&
           now.st_uid == planted_.st_uid && ReadFile(target_) == plantedBytes_;
  }

 private:
  static constexpr const char* kVictim = "victim\n";
  TempDir dir_;
  std::string shared_, victim_, target_, plantedBytes_;
  std::vector<struct Plant> plants_;
  struct stat planted_ {};
};

}  // namespace kuvztest
