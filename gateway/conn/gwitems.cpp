// The configuration items the gateway's tasks read, and the check of kuvsrvr.cfg that the
// main task runs at start.
#include <sys/stat.h>
#include <unistd.h>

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

std::string GatewayTrustFault(uid_t user) {
  // kuvsrvr.cfg names the program each connection runs (kuvzconn); the mapping folders and
  // the attribute map say what records and searches are made of. None may be left for
  // another user to change.
  std::vector<std::string> trusted = {IPC_ConfigPath()};
  for (const char* item : {"RECMAP", "LOCALRECMAP"}) {
    const char* value = IPC_GetTaskConfItem("z3950conn", item);
    const std::string directory = value != nullptr ? value : std::strcmp(item, "RECMAP") == 0 ? cRECMAP_DEFAULT : "";
    if (!directory.empty()) trusted.push_back(directory);
  }
  if (access(cATTRIBUTE_MAP_FILE, F_OK) == 0) trusted.push_back(cATTRIBUTE_MAP_FILE);
  for (const std::string& path : trusted) {
    if (std::string why = PlatformTrustFault(path, user); !why.empty()) {
      return why + " - the gateway does not use what another user could change";
    }
  }
  return std::string();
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
  IPC_LogConfigMistakes(cGATEWAY_TASKS, cGATEWAY_ITEMS);
  // The handlers read the mapping directories: check them as they see them.
  for (const char* item : {"RECMAP", "LOCALRECMAP"}) {
    const char* value = IPC_GetTaskConfItem("z3950conn", item);
    const std::string directory = value != nullptr ? value : std::strcmp(item, "RECMAP") == 0 ? cRECMAP_DEFAULT : "";
    if (directory.empty()) continue;
    if (const int error = RMapperDirectoryError(directory.c_str()); error != 0) {
      IPC_LogMsg(1, "Mapping directory %s (%s) cannot be read: %s\n", directory.c_str(), item, std::strerror(error));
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
  // end each association, so the main task does not start with it.
  if (const std::string fault = GatewayServerAddressFault(); !fault.empty()) SBadEnd("%s\n", fault.c_str());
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
