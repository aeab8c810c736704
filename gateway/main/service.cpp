// Program entry and the service stand-in: there is no service control manager, so
// "-install" writes a systemd unit that runs the main task and "-remove" deletes it;
// stopping "the service" is sending the shutdown message to the running main task.
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "gateway/main/gateway.h"
#include "lib/ipc/ipc.h"
#include "gateway/conn/gwshared.h"
#include "lib/platform/ownfile.h"

namespace {

constexpr const char* cSERVICE_NAME = "KUVZ3950";
constexpr const char* cDISPLAY_NAME = "KUV Z39.50 Gateway";

// The configuration only: no shared segment is mapped, and the log is standard error, so
// that an installer run by root does not create the log file the service's user must write.
void ReadConfiguration() {
  const std::string config = std::string("*") + cGATEWAY_CONFIG;
  IPC_Init(config.c_str(), "z3950svc", stderr, nullptr);
}

// The unit's path (configuration item unit_dir, default /etc/systemd/system).
std::string UnitPath() {
  const char* dir = IPC_GetConfItem("unit_dir");
  std::string path = dir != nullptr ? dir : "/etc/systemd/system";
  return path + "/kuvz3950.service";
}

std::string ProgramPath(const char* argv0) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return argv0;
  exe[n] = '\0';
  return exe;
}

// A unit file is lines of UTF-8 text: a value with a control character or a byte
// sequence that is not UTF-8 cannot be written in one.
bool UnitText(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return false;
    const size_t n = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : c & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
      return false;
    }
    i += n;
  }
  return true;
}

// "%" starts a specifier in every value systemd reads: a "%" of the text is written "%%".
std::string NoSpecifiers(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// WorkingDirectory= takes its path as written, without quotes: it must be absolute and
// normalised (no "." or ".." part); blanks at its end would be cut and a backslash there
// would join the next line. Empty when systemd cannot take the path, with *why set.
std::string WorkingDirectoryValue(const std::string& path, const char** why) {
  *why = nullptr;
  if (path.empty() || path[0] != '/') *why = "is not an absolute path";
  else if (!UnitText(path)) *why = "holds a control character or is not UTF-8";
  else if (path.back() == ' ' || path.back() == '\\') *why = "ends with a blank or a backslash";
  else if (("/" + path + "/").find("/./") != std::string::npos || ("/" + path + "/").find("/../") != std::string::npos) {
    *why = "holds a \".\" or \"..\" part";
  }
  return *why != nullptr ? std::string() : NoSpecifiers(path);
}

// The program of ExecStart=, in double quotes (a blank stays in the path) with "%" doubled;
// empty when systemd takes no such program path: it refuses a quote, an apostrophe or a
// backslash there (and "$" stays as it is: the program path is not expanded).
std::string ExecProgram(const std::string& path) {
  if (!UnitText(path) || path.find_first_of("\"'\\") != std::string::npos) return std::string();
  return "\"" + NoSpecifiers(path) + "\"";
}

// A user name systemd's User= takes: letters, digits, "_", "." and "-", not first.
bool UnitUserName(const std::string& user) {
  if (user.empty() || user[0] == '-' || user.size() > 31) return false;
  return std::all_of(user.begin(), user.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
  });
}

[[noreturn]] void Refuse(const std::string& why) {
  std::printf("Unable to install %s - %s\n", cDISPLAY_NAME, why.c_str());
  exit(1);
}

// The directories systemd reads system units from; a unit written elsewhere must be
// linked into one of them before systemctl knows it.
bool InSystemdSearchPath(const std::string& dir) {
  static const char* const kDirs[] = {"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
                                      "/usr/lib/systemd/system", "/lib/systemd/system"};
  char real[PATH_MAX];
  const std::string target = realpath(dir.c_str(), real) != nullptr ? std::string(real) : dir;
  for (const char* d : kDirs) {
    char known[PATH_MAX];
    if (target == d || (realpath(d, known) != nullptr && target == known)) return true;
  }
  return false;
}

// The log file of item `logfile` (relative names from the working directory `root`), and
// its folder; empty when the item is not set.
std::string LogPath(const std::string& root, const char* logfile) {
  if (logfile == nullptr || *logfile == '\0') return std::string();
  return logfile[0] == '/' ? logfile : root + "/" + logfile;
}
// How UserCannot begins when the rule refuses what stands at the log or on its path.
const std::string kLogRefused = "cannot use the log ";

std::string LogFolder(const std::string& log) { return log.substr(0, std::max<size_t>(log.rfind('/'), 1)); }

// What the service's user could not do of what the gateway needs at its start: enter its
// working directory, read kuvsrvr.cfg there, and write the log (or make it in its
// directory). Checked by a child that takes the user's ids, so that groups and access
// lists count as they will for the service. Empty when the user can do all of it.
std::string UserCannot(const passwd& pw, const std::string& root, const char* logfile) {
  const std::string config = root + "/" + cGATEWAY_CONFIG;
  const std::string log = LogPath(root, logfile);
  const auto check = [&]() -> std::string {
    if (access(root.c_str(), R_OK | X_OK) != 0) return "cannot enter or list the working directory " + root;
    if (access(config.c_str(), R_OK) != 0) return "cannot read " + config;
    // The handler program as the start meets it (a "!" marks the start's own words).
    if (const std::string program = IPC_ProgramFault("kuvzconn"); !program.empty()) return "!" + program;
    if (log.empty()) return "";
    // What the start refuses at the log (a link, a FIFO, a second name, another's file),
    // checked as the start checks it.
    if (const OwnFileResult r = PlatformCheckOwnFile(log.c_str()); r.fault != OwnFileFault::none) {
      return kLogRefused + log + " (logfile): " + r.why;
    }
    if (access(log.c_str(), F_OK) == 0) return access(log.c_str(), W_OK) == 0 ? "" : "cannot write the log " + log;
    // A folder that is not there was refused before (-install says to make it).
    const std::string dir = LogFolder(log);
    if (access(dir.c_str(), W_OK | X_OK) != 0) return "cannot make the log " + log + " (its directory " + dir + " is not writable)";
    return "";
  };
  if (pw.pw_uid == geteuid()) return check();
  int fds[2];
  if (geteuid() != 0 || pipe(fds) != 0) return "";  // only root can check for another user
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    std::string why = "cannot take the user's ids to check what it may do";
    if (initgroups(pw.pw_name, pw.pw_gid) == 0 && setgid(pw.pw_gid) == 0 && setuid(pw.pw_uid) == 0) why = check();
    (void)!write(fds[1], why.data(), why.size());
    _exit(0);
  }
  close(fds[1]);
  std::string why;
  char buf[512];
  for (ssize_t n; child > 0 && (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    why.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (child > 0) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  return why;
}

// The folder the unit runs in: the working directory, where the configuration was read,
// or qbroot.
std::string InstallationRoot() {
  const char* qbroot = IPC_GetConfItem("qbroot");
  char cwd[4096];
  return qbroot != nullptr ? qbroot : getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

// That the unit at `unit` runs another installation (its WorkingDirectory= is not
// `directory`, as a unit of ours writes it), or empty: that one is not ours to replace or
// remove.
std::string OtherInstallation(const std::string& unit, const std::string& directory) {
  FILE* f = std::fopen(unit.c_str(), "r");
  if (f == nullptr) return std::string();
  std::string theirs;
  char line[8192];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string text = line;
    if (text.rfind("WorkingDirectory=", 0) != 0) continue;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    theirs = text.substr(std::strlen("WorkingDirectory="));
    break;
  }
  std::fclose(f);
  if (theirs.empty() || theirs == directory) return std::string();
  return "the unit " + unit + " belongs to the installation in " + theirs +
         ": remove or replace it from there, or set unit_dir to another folder for this one";
}

// What in the configuration would stop the gateway at once: a missing item it needs, a
// line that is not an item it reads (each printed), a server address it cannot call.
// Empty when there is nothing.
std::string ConfigurationFault() {
  if (std::string empty = GatewayEmptyConfigurationFault(); !empty.empty()) return empty;
  std::string missing;
  for (const char* item : {"tcpip_port", "kuvzconn"}) {
    if (IPC_GetTaskConfItem("z3950main", item) == nullptr) missing += std::string(missing.empty() ? "" : " and ") + item;
  }
  if (!missing.empty()) return std::string(cGATEWAY_CONFIG) + " has no " + missing + ": the gateway would stop at once";
  if (std::string port = GatewayPortFault(); !port.empty()) return port;
  if (std::string address = GatewayAddressFault(); !address.empty()) return address;
  if (IPC_LogConfigMistakes(cGATEWAY_TASKS, cGATEWAY_ITEMS) != 0) {
    return std::string(cGATEWAY_CONFIG) + " holds the lines above, which are not items the gateway reads: mend them first";
  }
  return GatewayItemFault();
}

[[noreturn]] void ServiceInstall(const char* argv0, bool replace) {
  ReadConfiguration();
  // The configuration first: the rest of what is checked is read from it.
  if (const char* unread = IPC_ConfigUnread()) {
    const std::string path = unread;
    const int e = IPC_ConfigUnreadError();
    if (e == ENOENT) {
      Refuse(std::string("no ") + cGATEWAY_CONFIG + " in " + path.substr(0, path.rfind('/')) +
             ": run -install where the gateway's configuration is");
    }
    if (const char* refusal = IPC_ConfigRefusal(); refusal != nullptr) Refuse(refusal);  // a FIFO, say
    Refuse("cannot read " + path + (e != 0 ? std::string(": ") + std::strerror(e) : std::string()));
  }
  if (const std::string fault = ConfigurationFault(); !fault.empty()) Refuse(fault);
  const std::string unit = UnitPath();
  const std::string unitDir = unit.substr(0, unit.rfind('/'));
  const std::string user = IPC_ServiceUser();
  const std::string root = InstallationRoot();
  const std::string program = ProgramPath(argv0);
  if (!UnitUserName(user)) Refuse("the user name \"" + user + "\" (service_user) cannot be written in a unit");
  const passwd* pw = getpwnam(user.c_str());
  if (pw == nullptr) {
    std::printf("The %s user does not exist.\n", user.c_str());
    exit(1);
  }
  const passwd account_entry = *pw;
  const char* why = nullptr;
  const std::string directory = WorkingDirectoryValue(root, &why);
  if (why != nullptr) Refuse("the installation directory \"" + root + "\" " + why);
  const std::string exec = ExecProgram(program);
  if (exec.empty()) {
    Refuse("the program path \"" + program + "\" holds a quote, an apostrophe, a backslash or a control character, or is not UTF-8");
  }
  // The service reads its configuration in its working directory: installed from a
  // directory without one, it would start with none.
  struct stat st {};
  const std::string config = root + "/" + cGATEWAY_CONFIG;
  if (stat(config.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Refuse(config + " is not there: run -install in the gateway's working directory, which holds its " +
           cGATEWAY_CONFIG + " (or set qbroot in it to that directory)");
  }
  // A log folder that is not there is made by the site, for the service's user.
  if (const std::string log = LogPath(root, IPC_GetConfItem("logfile")); !log.empty()) {
    const std::string folder = LogFolder(log);
    struct stat fs {};
    if (stat(folder.c_str(), &fs) != 0 && errno == ENOENT) {
      Refuse("the log folder " + folder + " of " + log + " (logfile) does not exist: create it, owned by the " + user +
             " user (mkdir -p " + folder + " && chown " + user + " " + folder + ")");
    }
  }
  // What the service's user will trust at its start, checked for that user now.
  if (const std::string trust = GatewayTrustFault(account_entry.pw_uid); !trust.empty()) Refuse(trust);
  // Anyone who may change the unit folder could put a unit of their own in its place.
  if (const std::string trust = PlatformTrustFault(unitDir, geteuid()); !trust.empty()) {
    Refuse("the unit directory " + unitDir + " (unit_dir) is not safe for a unit: " + trust);
  }
  if (const std::string theirs = OtherInstallation(unit, directory); !theirs.empty()) Refuse(theirs);
  const std::string cannot = UserCannot(account_entry, root, IPC_GetConfItem("logfile"));
  if (!cannot.empty() && cannot[0] == '!') Refuse(cannot.substr(1));
  if (cannot.rfind(kLogRefused, 0) == 0) {
    // What stands at the log is refused as the start refuses it: access would not help.
    Refuse("the " + user + " user " + cannot + ": remove it, or set logfile to a file in a folder of " + user + "'s own");
  }
  if (!cannot.empty()) {
    Refuse("the " + user + " user " + cannot + ": give that user the access (chown " + user + " or chmod), or set service_user to the user that owns the installation");
  }
  if (!replace && access(unit.c_str(), F_OK) == 0) {
    Refuse("the unit " + unit + " is there already: run -remove first, or -install -replace to write it anew");
  }
  // Written beside the unit and put in place whole: a unit is never left half written, and
  // without -replace a unit made meanwhile is not overwritten either.
  std::string temporary = unit + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  FILE* f = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (f == nullptr) {
    const int e = errno;
    if (fd >= 0) close(fd);
    if (e == ENOENT) Refuse("the unit directory " + unitDir + " (unit_dir) does not exist");
    std::printf("Unable to install %s - %s: %s (0x%x)\n", cDISPLAY_NAME, unitDir.c_str(), std::strerror(e), e);
    exit(1);
  }
  (void)fchmod(fd, 0644);
  // The main task stops the gateway in order on SIGTERM, its handlers, spares and menu
  // included, and then exits with status 255: that is the unit's success, and only the
  // main task is sent SIGTERM. The stop may take up to some 100 seconds when handlers do
  // not answer (two 30-second waits, the menu's 20). The socket files go in a directory
  // that systemd makes for the service's user at each start (/run/kuvz) and removes after.
  std::fprintf(f,
               "[Unit]\nDescription=%s v%s\nAfter=network.target\n\n"
               "[Service]\nType=simple\nUser=%s\nWorkingDirectory=%s\nExecStart=%s -m\n"
               "# The gateway's socket files: /run/kuvz, the service user's, made at each start.\n"
               "RuntimeDirectory=kuvz\nRuntimeDirectoryMode=0700\nEnvironment=KUVZ_RUN_DIR=%%t/kuvz\n"
               "# The main task stops every process of the gateway on SIGTERM, then exits with 255.\n"
               "KillMode=mixed\nKillSignal=SIGTERM\nSuccessExitStatus=255\nTimeoutStopSec=120\nRestart=no\n\n"
               "[Install]\nWantedBy=multi-user.target\n",
               cDISPLAY_NAME, cGATEWAY_VERSION, user.c_str(), directory.c_str(), exec.c_str());
  bool ok = std::fflush(f) == 0 && fsync(fd) == 0;
  int e = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && (replace ? rename(temporary.c_str(), unit.c_str()) : link(temporary.c_str(), unit.c_str())) != 0) {
    ok = false;
    e = errno;
  }
  if (!replace || !ok) unlink(temporary.c_str());
  if (!ok) {
    if (e == EEXIST) Refuse("the unit " + unit + " is there already: run -remove first, or -install -replace to write it anew");
    std::printf("Unable to install %s - %s: %s (0x%x)\n", cDISPLAY_NAME, unit.c_str(), std::strerror(e), e);
    exit(1);
  }
  std::printf("%s installed.\n", cDISPLAY_NAME);
  std::printf("The unit is %s.\n", unit.c_str());
  std::printf("Service will be started as %s user\n", user.c_str());
  if (InSystemdSearchPath(unitDir)) {
    std::printf("Start it with: systemctl daemon-reload && systemctl enable --now kuvz3950.service\n");
  } else {
    std::printf("systemd reads no units from %s: link the unit into its search path with: systemctl link %s\n"
                "then start it with: systemctl daemon-reload && systemctl enable --now kuvz3950.service\n",
                unitDir.c_str(), unit.c_str());
  }
  exit(0);
}

[[noreturn]] void ServiceRemove() {
  ReadConfiguration();
  const std::string unit = UnitPath();
  // As -install checks it: in a folder others can change, what stands at the unit's name
  // may be another user's (a file, a FIFO that would hold the read), not ours to remove.
  const std::string unitDir = unit.substr(0, unit.rfind('/'));
  if (const std::string trust = PlatformTrustFault(unitDir, geteuid()); !trust.empty()) {
    std::printf("Unable to remove %s - the unit directory %s (unit_dir) is not safe for a unit: %s\n", cDISPLAY_NAME,
                unitDir.c_str(), trust.c_str());
    exit(1);
  }
  const char* why = nullptr;
  if (const std::string theirs = OtherInstallation(unit, WorkingDirectoryValue(InstallationRoot(), &why)); !theirs.empty()) {
    std::printf("Unable to remove %s - %s\n", cDISPLAY_NAME, theirs.c_str());
    exit(1);
  }
  if (unlink(unit.c_str()) != 0) {
    if (errno == ENOENT) {
      std::printf("No unit is installed: there is no %s\n", unit.c_str());
      exit(1);
    }
    std::printf("DeleteService failed - %s: %s (0x%x)\n", unit.c_str(), std::strerror(errno), errno);
    exit(1);
  }
  std::printf("%s removed.\n", cDISPLAY_NAME);
  std::printf("Then run: systemctl daemon-reload\n");
  exit(0);
}

}  // namespace

void GatewayMain(int argc, char** argv) {
  if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
    const char* word = argv[1] + 1;
    if (strcasecmp(word, "install") == 0) {
      // "-install -replace" writes the unit anew where one is already.
      const bool replace = argc > 2 && (argv[2][0] == '-' || argv[2][0] == '/') && strcasecmp(argv[2] + 1, "replace") == 0;
      if (argc > 2 && !replace) {
        std::printf("Unknown option %s of -install: the one option is -replace\n", argv[2]);
        exit(1);
      }
      ServiceInstall(argv[0], replace);
    }
    if (strcasecmp(word, "remove") == 0) ServiceRemove();
    // "/m" and "/u" are taken as the flags they stand for.
    if (argv[1][0] == '/' && std::strlen(argv[1]) == 2) argv[1][0] = '-';
    TaskMain(argc, argv);
  }
  std::printf("Checking to see if running as a service...\n");
  std::printf("Try using %s -u next time, it's faster...\n", argv[0]);
  std::fflush(stdout);
  char* args[] = {argv[0], const_cast<char*>("-u"), nullptr};
  TaskMain(2, args);
}
