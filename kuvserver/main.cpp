// kuvserver: the stand-in KUV database server.
//
//   kuvserver [-c FILE] [-p PORT] [-a ADDRESS] [-l REQUESTLOG] [-f FAULT]... [-w WORKERS]
//
// -c names the configuration file (default kuvserver.cfg in the working directory, when it
// exists); -p, -a and -l override its port, listening address and request log; each -f adds
// a fault rule (faults.h). The server prints "kuvserver: listening on ADDRESS:PORT" once it
// accepts connections and serves until SIGTERM or SIGINT. -w (--workers) serves from that
// many worker processes on the one listening socket (workers.h); "0" or "auto" is the number
// of CPUs; the default 1 serves from this process alone.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kuvserver/config.h"
#include "lib/platform/ownfile.h"
#include "lib/platform/process.h"
#include "kuvserver/net.h"
#include "kuvserver/service.h"
#include "kuvserver/workers.h"
#include "lib/platform/stdfiles.h"

namespace {

kuvserver::NetServer* gServer = nullptr;

void OnStopSignal(int) {
  if (gServer) gServer->Stop();
}

int Usage(const char* why) {
  if (why) std::fprintf(stderr, "kuvserver: %s\n", why);
  std::fprintf(stderr, "usage: kuvserver [-c FILE] [-p PORT] [-a ADDRESS] [-l REQUESTLOG] [-f FAULT]... [-w WORKERS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  PlatformOpenStandardFiles();
  // Its memory holds every user's password in plain text: no core of it, nor of a worker
  // forked from it, and no other process of its user reads it.
  PlatformKeepOutOfCoreDumps();
  std::string config_path, port, address, request_log, workers_text;
  std::vector<std::string> faults;
  bool config_given = false, workers_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "-c" && value(&config_path)) config_given = true;
    else if (arg == "-p" && value(&port)) continue;
    else if (arg == "-a" && value(&address)) continue;
    else if (arg == "-l" && value(&request_log)) continue;
    else if (arg == "-f" && value(&v)) faults.push_back(v);
    else if ((arg == "-w" || arg == "--workers") && value(&workers_text)) workers_given = true;
    else if (arg == "-h" || arg == "--help") return Usage(nullptr), 0;
    else return Usage(("unknown or incomplete option " + arg).c_str());
  }

  int workers = 1;
  if (workers_given && !kuvserver::ParseWorkers(workers_text, &workers))
    return Usage(("-w needs a number of workers from 1 to " + std::to_string(kuvserver::kMaxWorkers) +
                  ", or 0 or auto for one per CPU (not \"" + workers_text + "\")").c_str());

  kuvserver::ServerConfig config;
  if (!config_given && access("kuvserver.cfg", R_OK) == 0) {
    config_path = "kuvserver.cfg";
    config_given = true;
  }
  if (config_given) {
    // It names the files served to every client and who may log in: one another user could
    // change is not used.
    if (const std::string why = PlatformTrustFault(config_path, geteuid()); !why.empty()) {
      std::fprintf(stderr, "kuvserver: %s - kuvserver does not use a configuration another user could change\n",
                   why.c_str());
      return 1;
    }
    const std::string err = kuvserver::LoadServerConfig(config_path, &config);
    if (!err.empty()) {
      std::fprintf(stderr, "kuvserver: %s\n", err.c_str());
      return 1;
    }
    // Its users' passwords stand in it in plain text: for the server's user alone.
    if (!config.users.empty()) {
      if (const std::string why = PlatformSecretFault(config_path, "user passwords", geteuid()); !why.empty()) {
        std::fprintf(stderr, "kuvserver: %s\n", why.c_str());
        return 1;
      }
    }
  }
  if (!port.empty() && !kuvserver::ParseNumber(port, 0, 65535, &config.port)) return Usage("-p needs a port number");
  if (!address.empty()) config.address = address;
  if (!request_log.empty()) config.request_log = request_log;

  kuvserver::Service service(config);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails a write, never ends the server
  std::string err = service.Start(faults);
  if (!err.empty()) {
    std::fprintf(stderr, "kuvserver: %s\n", err.c_str());
    return 1;
  }
  if (workers > 1) {
    // The databases are loaded once, here: every worker is a copy of this process and serves
    // what it loaded, a worker started again as well.
    kuvserver::NetServer server(service);
    err = server.Listen();
    if (!err.empty()) {
      std::fprintf(stderr, "kuvserver: %s\n", err.c_str());
      return 1;
    }
    return kuvserver::SuperviseWorkers(service, server, workers);
  }
  kuvserver::NetServer server(service);
  // Before the port opens: whoever sees it listening may stop the server at once, and the
  // stop then waits on the server's wake pipe for the first turn of Run.
  gServer = &server;
  struct sigaction sa{};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  err = server.Listen();
  if (!err.empty()) {
    gServer = nullptr;
    std::fprintf(stderr, "kuvserver: %s\n", err.c_str());
    return 1;
  }

  std::printf("kuvserver: listening on %s:%d\n", service.config().address.c_str(), server.port());
  std::fflush(stdout);
  server.Run();
  gServer = nullptr;
  return 0;
}
