// The configuration items the gateway's tasks read, and the check of kuvsrvr.cfg that the
// main task runs at start.
#include <arpa/inet.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gateway/conn/connhandler.h"
#include "gateway/conn/gwshared.h"
#include "gateway/conn/zquery.h"
#include "kuvclient/net/serveraccess.h"
#include "kuvclient/net/svaccess.h"
#include "lib/base/errtrap.h"
#include "lib/ipc/ipc.h"
#include "lib/platform/ownfile.h"
#include "lib/socket/nwapi.h"
#include "lib/util/config.h"
#include "lib/recmap/recmappr.h"

// Keep in step with the readers: a test looks for every name they pass.
const char* const cGATEWAY_TASKS[] = {"z3950main", "z3950conn", "z3950ui", "z3950svc", nullptr};
const char* const cGATEWAY_ITEMS[] = {
    // The main task (gateway/main): handlers, spares, fatal ends; the menu; the unit.
    "kuvzconn", "spare_handlers", "debug_break", "pager", "unit_dir", "service_user",
    // The connection handler (connhandler.cpp): time-outs and traces.
    "init_timeout", "idle_timeout", "msglog", "rawlog",
    // Init (zinit.cpp): the KUV servers' log, time-out and default login; the mapper.
    "dxplog", "KUV.TIMEOUT", "defaultlogin", "KUV.USERNAME", "KUV.PASSWORD", "RECMAP", "LOCALRECMAP",
    // Search, Present and Sort (zsearch.cpp, zsort.cpp).
    "resultsets", "explaindb", "maxrecordbuffer", "sortlimit",
    nullptr};

std::string GatewayEmptyConfigurationFault() {
  const char* empty = IPC_ConfigEmpty();
  if (empty == nullptr) return std::string();
  struct stat st {};
  const bool blank = stat(empty, &st) == 0 && st.st_size > 0;
  return std::string("Configuration file ") + empty + (blank ? " holds no items (only blanks or comments)" : " is empty") +
         ": the gateway needs at least the items tcpip_port (the port it listens on) and kuvzconn (the program of its "
         "connection handlers)";
}

namespace {

// The mapping folders the handlers read (RECMAP, by default recmap/; LOCALRECMAP when set).
std::vector<std::string> MappingFolders() {
  std::vector<std::string> out;
  for (const char* item : {"RECMAP", "LOCALRECMAP"}) {
    const char* value = IPC_GetTaskConfItem("z3950conn", item);
    const std::string directory = value != nullptr ? value : std::strcmp(item, "RECMAP") == 0 ? cRECMAP_DEFAULT : "";
    if (!directory.empty()) out.push_back(directory);
  }
  return out;
}

}  // namespace

std::string GatewayDataFile(const char* name) {
  struct stat st {};
  if (lstat(name, &st) == 0) return name;
  // None in the working directory: the program's copy, as GatewayFile finds it.
  if (errno == ENOENT && !GatewayProgramFolder().empty()) return GatewayProgramFolder() + name;
  return GatewayFile(name);
}

std::vector<std::string> GatewayTrustedFiles() {
  // kuvsrvr.cfg names the program each connection runs (kuvzconn); the error texts, the
  // type table, the attribute map and the mapping files say what every answer is made of.
  std::vector<std::string> trusted = {IPC_ConfigPath()};
  if (const std::string program = IPC_ProgramFile("kuvzconn"); !program.empty()) trusted.push_back(program);
  struct stat st {};
  if (lstat("qbcore.err", &st) == 0) trusted.push_back("qbcore.err");
  trusted.push_back(GatewayDataFile("v3.tbl"));
  trusted.push_back(GatewayDataFile(cATTRIBUTE_MAP_FILE));
  for (const std::string& folder : MappingFolders()) {
    trusted.push_back(folder);
    if (DIR* d = opendir(folder.c_str())) {
      std::vector<std::string> files;
      while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".mff") == 0) files.push_back(name);
      }
      closedir(d);
      std::sort(files.begin(), files.end());
      const std::string prefix = folder.back() == '/' ? folder : folder + "/";
      for (const std::string& name : files) trusted.push_back(prefix + name);
    }
  }
  return trusted;
}

std::string GatewayTrustFault(uid_t user) {
  for (const std::string& path : GatewayTrustedFiles()) {
    // One that cannot be reached at all is no one's to change: its readers say so.
    const SafePath r = PlatformSafeCheck(path, true, {.user = user, .folder = true, .anyType = true});
    if (!r.ok() && r.fault != OwnFileFault::missing && r.fault != OwnFileFault::system) {
      return r.why + " - the gateway does not use what another user could change";
    }
  }
  // A login the gateway gives every Init (defaultlogin): a file others may read hands the
  // password to every local user.
  if (IPC_GetTaskConfItem("z3950conn", "KUV.PASSWORD") != nullptr) {
    if (std::string secret = PlatformSecretFault(IPC_ConfigPath(), "KUV.PASSWORD", user); !secret.empty()) return secret;
  }
  return std::string();
}

std::string GatewayAddressFault() {
  const char* text = IPC_GetTaskConfItem("z3950main", "tcpip_address");
  in_addr a {};
  if (text == nullptr || *text == '\0' || inet_pton(AF_INET, text, &a) == 1) return std::string();
  return std::string("Configuration item tcpip_address is not an IPv4 address: ") + text;
}

std::string GatewayItemFault() {
  if (std::string port = GatewayPortFault(); !port.empty()) return port;
  if (std::string address = GatewayAddressFault(); !address.empty()) return address;
  return GatewayServerAddressFault();
}

std::string GatewayPortFault() {
  const char* text = IPC_GetTaskConfItem("z3950main", "tcpip_port");
  if (text == nullptr || NW_PortNumber(text) != 0) return std::string();
  return std::string("Configuration item tcpip_port is not a port number: ") + text;
}

void GatewayCheckConfiguration() {
  // The cause first: a file that cannot be read, or one without a single item, before
  // anything that follows from it (the default mapping directory, say).
  IPC_NeedConfiguration();
  if (const std::string empty = GatewayEmptyConfigurationFault(); !empty.empty()) SBadEnd("%s\n", empty.c_str());
  if (const std::string trust = GatewayTrustFault(geteuid()); !trust.empty()) SBadEnd("%s\n", trust.c_str());
  if (const std::string port = GatewayPortFault(); !port.empty()) SBadEnd("%s\n", port.c_str());
  if (const std::string address = GatewayAddressFault(); !address.empty()) SBadEnd("%s\n", address.c_str());
  IPC_LogConfigMistakes(cGATEWAY_TASKS, cGATEWAY_ITEMS);
  // The handlers read the mapping directories: check them as they see them.
  const std::vector<std::string> folders = MappingFolders();
  for (size_t i = 0; i < folders.size(); ++i) {
    if (const int error = RMapperDirectoryError(folders[i].c_str()); error != 0) {
      IPC_LogMsg(1, "Mapping directory %s (%s) cannot be read: %s\n", folders[i].c_str(),
                 i == 0 ? "RECMAP" : "LOCALRECMAP", std::strerror(error));
    }
  }
  // A data file of the working directory that cannot be read is passed over (logged).
  (void)GatewayFile(cATTRIBUTE_MAP_FILE);
  (void)GatewayFile("v3.tbl");
  if (access("qbcore.err", R_OK) != 0 && errno != ENOENT) {
    IPC_LogMsg(1, "qbcore.err in the working directory cannot be read: %s - error messages read \"Unknown error, code XXXX\"\n",
               std::strerror(errno));
  }
  // Every handler calls the KUV servers at these addresses: one it could not call would
  // end each association, so the main task does not start with it. Nor with a handler
  // program it could not start.
  if (const std::string fault = GatewayServerAddressFault(); !fault.empty()) SBadEnd("%s\n", fault.c_str());
  if (const std::string fault = IPC_ProgramFault("kuvzconn"); !fault.empty()) SBadEnd("%s\n", fault.c_str());
}

std::string GatewayServerAddressFault(Config* config) {
  // The handlers read server_addr1, server_addr2 ... up to the first number that is not
  // there, and at most SA_MAXSERVERS of them: a server configured past that would be left
  // out without a word, so it is a fault.
  const std::vector<std::string> numbers = IPC_NumberedConfItems("z3950conn", "server_addr", config);
  int expected = 1;
  for (const std::string& number : numbers) {
    const std::string item = "server_addr" + number;
    if (number[0] == '0') {
      return "Configuration item " + item + " is not read: the KUV servers are numbered server_addr1, server_addr2 ... "
             "without leading zeros";
    }
    if (number != std::to_string(expected)) {
      return "Configuration item " + item + " is not read: server_addr" + std::to_string(expected) +
             " is missing (the KUV servers are read from server_addr1 up to the first number that is not there)";
    }
    if (expected > SA_MAXSERVERS) {
      return "Configuration item " + item + " is not read: at most " + std::to_string(SA_MAXSERVERS) +
             " KUV servers are configured (server_addr1 to server_addr" + std::to_string(SA_MAXSERVERS) + ")";
    }
    ++expected;
  }
  for (int n = 1; n < expected; ++n) {
    const std::string item = "server_addr" + std::to_string(n);
    const char* value = IPC_GetTaskConfItem("z3950conn", item.c_str(), config);
    bool portOutOfRange = false;
    if (value == nullptr || ValidServerAddress(value, &portOutOfRange)) continue;
    const std::string address = value;
    if (portOutOfRange) {
      return "Configuration item " + item + " is \"" + address + "\": its port " + address.substr(address.rfind('/') + 1) +
             " is not one from 1 to 65535";
    }
    return "Configuration item " + item + " is \"" + address +
           "\": a KUV server's address has the form /2/HOST/PORT (for example /2/kuv1.example.org/7001)";
  }
  return std::string();
}

std::string GatewayEditedServerAddressFault() {
  Config edited;
  ConfigPtrCreate(&edited);
  ConfigActivate(&edited);
  // One that cannot be read is said apart; handlers started now refuse every Init then.
  const std::string fault = IPC_ReadConfigFile(&edited) ? GatewayServerAddressFault(&edited) : std::string();
  ConfigDeActivate(&edited);
  ConfigDestroy(&edited);
  return fault;
}
