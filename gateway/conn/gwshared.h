// What the gateway's processes share: the objects GLOBINFO and CONNLIST, the queues
// MAINTQUE, CONNQ and USRIFQUE and the shutdown message that travels on them.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/process.h"
#include "lib/ipc/ipc.h"

inline constexpr const char* cGATEWAY_VERSION = "4.0";
inline constexpr const char* cGATEWAY_CONFIG = "kuvsrvr.cfg";
// The directory of the shipped mapping files when RECMAP is not set.
inline constexpr const char* cRECMAP_DEFAULT = "recmap/";

// The gateway's task names and the items its tasks read (null-terminated; the core's own
// are cIPC_CORE_ITEMS).
extern const char* const cGATEWAY_TASKS[];
extern const char* const cGATEWAY_ITEMS[];
// Logs every item of kuvsrvr.cfg that nothing reads, a value that ends in a "#" comment,
// a mapping directory (RECMAP, LOCALRECMAP) and a data file of the working directory that
// the handlers cannot read; ends the process on a server_addrN that is not a server's
// address. Run by the main task at start.
void GatewayCheckConfiguration();
// The first server_addrN (as the handlers read them) that they would leave out (after a
// gap in the numbering, past the last they read) or could not call (not of the form
// /2/HOST/PORT, a port outside 1 to 65535), named with its value and what is wrong; empty
// when there is none.
// With `config`, in that reading of kuvsrvr.cfg (IPC_ReadConfigFile).
std::string GatewayServerAddressFault(Config* config = nullptr);
// The same fault in kuvsrvr.cfg as it is now on disk, read anew (what handlers started now
// read), or empty; from the thread that uses the core.
std::string GatewayEditedServerAddressFault();
// That kuvsrvr.cfg is empty (or holds only blanks and comments) and what it needs, or empty
// when it is not.
std::string GatewayEmptyConfigurationFault();
// The data file `name` (v3.tbl, the attribute map) as it stands: the working directory's
// when there is one (readable or not, trusted or not), else the program's copy.
std::string GatewayDataFile(const char* name);
// The files the gateway runs or reads as configuration, as a process started now finds
// them: kuvsrvr.cfg, the program kuvzconn names, qbcore.err, v3.tbl, the attribute map, the
// mapping folders and each mapping file in them.
std::vector<std::string> GatewayTrustedFiles();
// The first of GatewayTrustedFiles that is not root's or `user`'s, or that others can
// change (PlatformTrustFault), named with the owner or mode and the fix; else a kuvsrvr.cfg
// that holds KUV.PASSWORD and that others may read (PlatformSecretFault); empty when all
// may be trusted.
std::string GatewayTrustFault(uid_t user);
// That tcpip_port is not a port number, or empty.
std::string GatewayPortFault();
// That tcpip_address is not an IPv4 address (as the listener reads it), or empty.
std::string GatewayAddressFault();
// What of the items the start ends on before it listens: the port, the address, the server
// addresses (in the start's words); empty when none.
std::string GatewayItemFault();

inline constexpr const char* cGLOBINFO = "GLOBINFO";
inline constexpr const char* cCONNLIST = "CONNLIST";
inline constexpr const char* cMAINTQUE = "MAINTQUE";
inline constexpr const char* cCONNQ = "CONNQ";
inline constexpr const char* cUSRIFQUE = "USRIFQUE";
// MAPNOTED: for each database, the USMARC mapping note ("mapped by default.mff") met last
// (cMAP_NOTED_ROOM bytes each, NUL-padded; an empty slot is free; 8 hex digits of FNV-1a-64
// over the label, then 8 over the note, empty when none), made by the first handler that
// meets one; it lives as long as the main task, so that a note is logged each time the cause
// changes, not once per handler. With every slot taken, each handler weighs its own.
inline constexpr const char* cMAPNOTED = "MAPNOTED";
inline constexpr uint32_t cMAP_NOTED_SLOTS = 256;
inline constexpr uint32_t cMAP_NOTED_ROOM = 17;
// KEPTNOTE: the addresses (cKEPT_NOTED_ROOM bytes each) of the listed KUV servers said to be
// sent no credentials, so that the line is logged once for the main task's life, as MAPNOTED.
inline constexpr const char* cKEPTNOTED = "KEPTNOTE";
inline constexpr uint32_t cKEPT_NOTED_SLOTS = 64;
inline constexpr uint32_t cKEPT_NOTED_ROOM = 65;
// LABELTWO: "LABEL ADDRESS" (cLABEL_TWICE_ROOM bytes each) of each database not offered
// because a server before its own offers one of that label, logged once as MAPNOTED.
inline constexpr const char* cLABEL_TWICE = "LABELTWO";
inline constexpr uint32_t cLABEL_TWICE_SLOTS = 64;
inline constexpr uint32_t cLABEL_TWICE_ROOM = 96;

// GLOBINFO: sixteen 32-bit words.
struct GlobInfo {
  ProcInfo main;        // words 0-2
  uint32_t zero1[3];    // words 3-5
  ProcInfo ui;          // words 6-8
  uint32_t zero2[6];    // words 9-14
  int32_t dateOffset;   // word 15: the -w offset in seconds
};
static_assert(sizeof(GlobInfo) == 64, "GLOBINFO is 64 bytes");

inline constexpr int cCONN_SLOTS = 256;

struct ConnSlot {
  int32_t conn;         // connection id (socket + 1); 0: slot free
  int32_t initAccepted; // 1 once the association's Init is accepted: its slot is never taken
  ProcInfo handler;     // pid 0: no handler process
  Qid queue;            // the handler's CONNQ
  char user[32];        // user name of the association (NUL-terminated)
  char host[64];        // client host name or dotted address (NUL-terminated)
};
static_assert(sizeof(ConnSlot) == 136, "a CONNLIST slot is 136 bytes");
static_assert(offsetof(ConnSlot, handler) == 8 && offsetof(ConnSlot, queue) == 20 &&
                  offsetof(ConnSlot, user) == 40 && offsetof(ConnSlot, host) == 72,
              "CONNLIST slot layout");
inline constexpr uint32_t cCONNLIST_SIZE = cCONN_SLOTS * sizeof(ConnSlot);
static_assert(cCONNLIST_SIZE == 0x8800, "CONNLIST is 0x8800 bytes");

// Queue message type 12: shut down (MAINTQUE, CONNQ, USRIFQUE).
inline constexpr int32_t cMSG_SHUTDOWN = 12;
#pragma pack(push, 1)
struct ShutdownMessage {
  int32_t type;
  uint16_t grace;  // minutes; every sender sends 0
};
#pragma pack(pop)
static_assert(sizeof(ShutdownMessage) == 6, "the shutdown message is 6 bytes");

// Sends {12, 0} to queue `name` number `index` with no reply queue. True when delivered;
// a queue whose reader has gone (a handler that just ended) is logged and skipped.
inline bool SendShutdownTo(const char* name, int index) {
  Qid q{}, none{};
  if (!IPC_TryOpenQ(&q, name, index)) return false;
  IPC_NullQ(&none);
  const ShutdownMessage m{cMSG_SHUTDOWN, 0};
  const int ok = IPC_WriteQ(q, none, &m, sizeof m);
  IPC_CloseQ(q, 0);
  return ok != 0;
}
