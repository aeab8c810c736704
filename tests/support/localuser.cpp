/*
 * Makes and removes a throw-away local user and runs programs as that user. The constructor only
 * calls useradd when the process is root and both tools exist; otherwise it leaves name_ empty and
 * says why in why_. Every later member checks name_ first, so an unmade user turns As into a
 * pass-through and Drop into a no-op. UserMay and ProgramRootFor check, through a forked child,
 * whether the user can reach this build's programs, and install the build once per process when it
 * cannot. PlantedPortLocks builds on LocalUser to plant port lock folders that belong to the other
 * user.
 */
#include "tests/support/localuser.h"

#include <pwd.h>
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/support/process.h"

namespace kuvztest {

LocalUser::LocalUser(const std::string& prefix, const std::string& home) {
  if (geteuid() != 0) {
    why_ = "the test does not run as root";
    return;
  }
  if (access("/usr/sbin/useradd", X_OK) != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    why_ = "useradd or setpriv is not available";
    return;
  }
  static std::atomic<int> serial{0};
  // The first user of a process is prefix plus pid, and later ones add a serial. With prefix "kt"
  // and pid 4242 this gives "kt4242", then "kt4242x2", then "kt4242x3".
  const std::string name = prefix + std::to_string(getpid()) + (serial++ == 0 ? "" : "x" + std::to_string(serial.load()));
  const RunResult r = RunProgram({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                  home, "--shell", "/usr/sbin/nologin", name});
  // getpwnam is only asked after useradd exits with 0. When it finds no entry, why_ keeps
  // useradd's own output.
  const passwd* pw = r.status == 0 ? getpwnam(name.c_str()) : nullptr;
  if (pw == nullptr) {
    why_ = "useradd: " + r.out + r.err;
    return;
  }
  name_ = name;
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
}

LocalUser::~LocalUser() { Drop(); }

void LocalUser::Drop() {
  // An empty name_ means the user was never made or was already dropped, so the destructor's call
  // after an explicit Drop does nothing.
  if (name_.empty()) return;
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 10s;
  // The first round sends SIGTERM and every later round sends SIGKILL, with Processes rescanned
  // 200 ms apart and for at most 10 s in all.
  for (int sig = SIGTERM; !Processes().empty() && std::chrono::steady_clock::now() < end; sig = SIGKILL) {
    for (const pid_t pid : Processes()) kill(pid, sig);
    std::this_thread::sleep_for(200ms);
  }
  const RunResult r = RunProgram({"/usr/sbin/userdel", name_});
  // A failing userdel is only reported. name_ is cleared anyway, so nothing tries to remove the
  // user again.
  if (r.status != 0) std::cerr << "userdel " << name_ << ": " << r.out << r.err << "\n";
  name_.clear();
}

std::vector<pid_t> LocalUser::Processes() const {
  std::vector<pid_t> pids;
  if (name_.empty()) return pids;
  std::error_code ec;
  // The error_code form turns an unreadable /proc into an empty list instead of an exception. Only
  // all-digit entries (the process folders) are counted, by the owner of /proc/<pid>.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    struct stat st {};
    if (name.find_first_not_of("0123456789") == std::string::npos && stat(e.path().c_str(), &st) == 0 &&
        st.st_uid == uid_) {
      pids.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return pids;
}

std::vector<std::string> LocalUser::As(std::vector<std::string> argv) const {
  if (name_.empty()) return argv;
  // --init-groups gives the program the user's own supplementary groups, not those of the test.
  std::vector<std::string> as{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                              "--init-groups", "--"};
  as.insert(as.end(), argv.begin(), argv.end());
  return as;
}

// lchown changes a symbolic link itself rather than the file it points to.
bool LocalUser::Own(const std::string& path) const { return lchown(path.c_str(), uid_, gid_) == 0; }

bool UserMay(uid_t uid, gid_t gid, const std::string& path, int mode) {
  // access(2) asks as the real user: a child that has become the user asks for it. Only
  // system calls between fork and _exit, so other threads of the test cannot deadlock it.
  const pid_t pid = fork();
  // A failed fork counts as "may not".
  if (pid < 0) return false;
  if (pid == 0) {
    // The groups are dropped and the gid set before setuid, because once the uid is no longer root
    // the child can no longer change either.
    const bool may = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 &&
                     access(path.c_str(), mode) == 0;
    _exit(may ? 0 : 1);
  }
  int status = 0;
  // waitpid is repeated while a signal interrupts it, so a stray signal is not read as a refusal.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ProgramRootFor(uid_t uid, gid_t gid, std::string* why) {
  const auto reaches = [uid, gid](const std::string& root) {
    return UserMay(uid, gid, root + "/bin/kuvz3950", X_OK) && UserMay(uid, gid, root + "/bin/kuvzsift", X_OK) &&
           UserMay(uid, gid, root + "/lib/libkuvzcore.so", R_OK);
  };
  // The build tree is used when the test cannot make users anyway, when the user is ourselves, or
  // when the user can already reach all three files there.
  if (geteuid() != 0 || uid == geteuid() || reaches(BinaryDir())) return BinaryDir();
  // These statics make the installation at most once per process and share it under the mutex. A
  // recorded fault is returned to every later caller, for any uid.
  static std::mutex lock;
  static std::unique_ptr<TempDir> installed;
  static std::string fault;
  std::lock_guard<std::mutex> hold(lock);
  if (installed == nullptr && fault.empty()) {
    installed = std::make_unique<TempDir>();
    const std::string root = *installed / "kuvz";
    const RunResult r = RunProgram({KUVZ_CMAKE_COMMAND, "--install", BinaryDir(), "--prefix", root}, "", std::chrono::minutes(5));
    // mkdtemp makes the folder 0700. Opening it to 0755 lets other users enter it to reach the
    // installed tree.
    if (chmod(installed->path().c_str(), 0755) != 0 || r.status != 0) {
      fault = "cmake --install of " + BinaryDir() + " into " + root + " failed: " + r.out + r.err;
    }
  }
  const std::string root = installed != nullptr ? *installed / "kuvz" : "";
  // Reachability is checked again on every call, because the same installation serves whatever uid
  // is asked about.
  if (fault.empty() && !reaches(root)) {
    fault = "user " + std::to_string(uid) + " can reach neither the build tree " + BinaryDir() +
            " nor its installation in " + root + " (is $TMPDIR open to all?)";
  }
  if (!fault.empty()) {
    if (why != nullptr) *why = fault;
    return "";
  }
  return root;
}

PlantedPortLocks::PlantedPortLocks(const LocalUser& other)
    : locks_(tmp_ / ("kuvz-test-ports-" + std::to_string(getuid()))), elsewhere_(tmp_ / "elsewhere") {
  (void)chmod(tmp_.path().c_str(), 0777);
  (void)mkdir(elsewhere_.c_str(), 0700);
  // The paths are copied into the lambdas because those lambdas outlive the constructor. `other`
  // is captured by reference, so the LocalUser must outlive the plants.
  const std::string locks = locks_, elsewhere = elsewhere_;
  plants_ = {
      {"another user's folder",
       [locks, &other] {
         // Each plant first removes whatever the previous one left under the lock folder's name.
         std::filesystem::remove_all(locks);
         return mkdir(locks.c_str(), 0777) == 0 && other.Own(locks) && chmod(locks.c_str(), 0777) == 0;
       },
       locks},
      {"a link to a folder of ours",
       [locks, elsewhere, &other] {
         std::filesystem::remove_all(locks);
         return symlink(elsewhere.c_str(), locks.c_str()) == 0 && other.Own(locks);
       },
       elsewhere},
  };
}

}  // namespace kuvztest
