// Program entry and the service stand-in: there is no service control manager, so
// "-install" writes a systemd unit that runs the main task and "-remove" deletes it;
// stopping "the service" is sending the shutdown message to the running main task.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gateway/main/gateway.h"
#include "lib/ipc/ipc.h"
#include "gateway/conn/gwshared.h"

namespace {

constexpr const char* cSERVICE_NAME = "KUVZ3950";
constexpr const char* cDISPLAY_NAME = "KUV Z39.50 Gateway";

// The unit's directory (configuration item unit_dir, default /etc/systemd/system).
std::string UnitPath() {
  // The configuration only: no shared segment is mapped for this.
  const std::string config = std::string("*") + cGATEWAY_CONFIG;
  IPC_Init(config.c_str(), "z3950svc", nullptr, nullptr);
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

[[noreturn]] void ServiceInstall(const char* argv0) {
  const std::string unit = UnitPath();
  const char* account = IPC_GetConfItem("service_user");
  const std::string user = account != nullptr ? account : "kuv";
  const std::string root = IPC_Root();
  const std::string program = ProgramPath(argv0);
  // The unit's values go between quotes: a path with a blank stays one word.
  for (const std::string* v : {&root, &program, &user}) {
    if (v->find_first_of("\"\n\\") != std::string::npos) {
      std::printf("Unable to install %s - %s\n", cDISPLAY_NAME, "path or user holds a quote, backslash or line end");
      exit(1);
    }
  }
  FILE* f = std::fopen(unit.c_str(), "w");
  if (f == nullptr) {
    std::printf("Unable to install %s - %s (0x%x)\n", cDISPLAY_NAME, std::strerror(errno), errno);
    exit(1);
  }
  std::fprintf(f,
               "[Unit]\nDescription=%s v%s\nAfter=network.target\n\n"
               "[Service]\nType=simple\nUser=%s\nWorkingDirectory=\"%s\"\nExecStart=\"%s\" -m\n"
               "KillSignal=SIGTERM\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n",
               cDISPLAY_NAME, cGATEWAY_VERSION, user.c_str(), root.c_str(), program.c_str());
  const bool ok = std::fclose(f) == 0;
  if (!ok) {
    std::printf("Unable to install %s - %s\n", cDISPLAY_NAME, std::strerror(errno));
    exit(1);
  }
  std::printf("%s installed.\n", cDISPLAY_NAME);
  std::printf("Start it with: systemctl daemon-reload && systemctl enable --now kuvz3950.service\n");
  exit(0);
}

[[noreturn]] void ServiceRemove() {
  const std::string unit = UnitPath();
  if (unlink(unit.c_str()) != 0) {
    std::printf("DeleteService failed - %s (0x%x)\n", std::strerror(errno), errno);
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
    if (strcasecmp(word, "install") == 0) ServiceInstall(argv[0]);
    if (strcasecmp(word, "remove") == 0) ServiceRemove();
    // "/m" and "/u" are taken as the flags they stand for.
    if (argv[1][0] == '/' && std::strlen(argv[1]) == 2) argv[1][0] = '-';
    TaskMain(argc, argv);
  }
  std::printf("Checking to see if running as a service...\n");
  std::printf("Try using dbserver -u next time, it's faster...\n");
  std::fflush(stdout);
  char* args[] = {argv[0], const_cast<char*>("-u"), nullptr};
  TaskMain(2, args);
}
