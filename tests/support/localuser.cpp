#include "tests/support/localuser.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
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
  const std::string name = prefix + std::to_string(getpid()) + (serial++ == 0 ? "" : "x" + std::to_string(serial.load()));
  const RunResult r = RunProgram({"/usr/sbin/useradd", "--system", "--user-group", "--no-create-home", "--home-dir",
                                  home, "--shell", "/usr/sbin/nologin", name});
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
  if (name_.empty()) return;
  using namespace std::chrono_literals;
  const auto end = std::chrono::steady_clock::now() + 10s;
  for (int sig = SIGTERM; !Processes().empty() && std::chrono::steady_clock::now() < end; sig = SIGKILL) {
    for (const pid_t pid : Processes()) kill(pid, sig);
    std::this_thread::sleep_for(200ms);
  }
  const RunResult r = RunProgram({"/usr/sbin/userdel", name_});
  if (r.status != 0) std::cerr << "userdel " << name_ << ": " << r.out << r.err << "\n";
  name_.clear();
}

std::vector<pid_t> LocalUser::Processes() const {
  std::vector<pid_t> pids;
  if (name_.empty()) return pids;
  std::error_code ec;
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
  std::vector<std::string> as{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                              "--init-groups", "--"};
  as.insert(as.end(), argv.begin(), argv.end());
  return as;
}

bool LocalUser::Own(const std::string& path) const { return lchown(path.c_str(), uid_, gid_) == 0; }

PlantedPortLocks::PlantedPortLocks(const LocalUser& other)
    : locks_(tmp_ / ("kuvz-test-ports-" + std::to_string(getuid()))), elsewhere_(tmp_ / "elsewhere") {
  (void)chmod(tmp_.path().c_str(), 0777);
  (void)mkdir(elsewhere_.c_str(), 0700);
  const std::string locks = locks_, elsewhere = elsewhere_;
  plants_ = {
      {"another user's folder",
       [locks, &other] {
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
