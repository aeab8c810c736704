// The configuration items the gateway's tasks read, and the check of kuvsrvr.cfg that the
// main task runs at start.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "gateway/conn/connhandler.h"
#include "gateway/conn/gwshared.h"
#include "gateway/conn/zquery.h"
#include "kuvclient/net/svaccess.h"
#include "lib/base/errtrap.h"
#include "lib/ipc/ipc.h"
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

void GatewayCheckConfiguration() {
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

std::string GatewayServerAddressFault() {
  for (int n = 1;; ++n) {
    char item[32];
    std::snprintf(item, sizeof item, "server_addr%d", n);
    const char* value = IPC_GetTaskConfItem("z3950conn", item);
    if (value == nullptr) return std::string();
    if (!ValidServerAddress(value)) {
      return std::string("Configuration item ") + item + " is \"" + value +
             "\": a KUV server's address has the form /2/HOST/PORT (for example /2/kuv1.example.org/7001)";
    }
  }
}
