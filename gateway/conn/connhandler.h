// The connection handler: one process (or, with -c/-C, the listening process itself)
// serves one Z39.50 association on one TCP connection. Its message loop frames whole PDUs
// out of the socket's bytes, decodes them, hands each to its request handler through one
// dispatch table, and sends the answers.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "kuvclient/net/svaccess.h"
#include "z3950/codec/codec.h"

// Task modes of the gateway's command line.
inline constexpr int cMODE_MAIN = 0;
inline constexpr int cMODE_UI = 1;
inline constexpr int cMODE_LISTEN = 2;
inline constexpr int cMODE_SLOT = 3;

// Association states: before Init, after an accepted Init, after a refused Init.
inline constexpr int cASSN_NEW = 0;
inline constexpr int cASSN_OPEN = 1;
inline constexpr int cASSN_REFUSED = 13;

// Lost connection to a KUV server: ends the association after the current step.
inline constexpr int cERR_SERVER_LOST = ecCstsLost;

// Why the handler gives up what it waits for from the KUV servers (error 1, a request
// cancelled): "the client closed the connection" or "the gateway is stopping"; null while
// it gives up nothing.
const char* HandlerAbandonReason();
// What the client is told of a stop, and the log says of it.
inline constexpr const char* cGATEWAY_STOPPING = "the gateway is stopping";

// PDU choice indexes the loop dispatches.
inline constexpr int cPDU_INIT_REQUEST = 0;
inline constexpr int cPDU_SEARCH_REQUEST = 2;
inline constexpr int cPDU_PRESENT_REQUEST = 4;
inline constexpr int cPDU_DELETE_REQUEST = 6;
inline constexpr int cPDU_TRIGGER_RC = 12;
inline constexpr int cPDU_SCAN_REQUEST = 15;
inline constexpr int cPDU_SORT_REQUEST = 17;
inline constexpr int cPDU_CLOSE = 22;

// A request handler: answers the request (through SendPdu) and returns false when the
// association must end after it.
typedef bool (*ZRequestHandler)(AVal* pdu);

// Installs the handler of a PDU choice index (one of those above); null: not served.
void SetRequestHandler(int choice, ZRequestHandler handler);

// Answers a request of its kind whose value does not decode (nested deeper than
// cDECODE_MAX_DEPTH, a query of an unknown type, a malformed field): a failure with a
// diagnostic, carrying the request's referenceId (null when it has none or it cannot be
// read); `failure` says what went wrong. Returns false when the association must end
// after it.
typedef bool (*ZUnreadableHandler)(AsnOcts* referenceId, const PduCodec::Failure& failure);
// Installs it for a PDU choice index; a PDU of a kind without one is dropped (logged).
void SetUnreadableHandler(int choice, ZUnreadableHandler handler);

// Serves slot `slot` (mode 3: the main task's child; mode 2: in the listening process).
// Mode 3 and mode 2 without `continuous` end the process; mode 2 continuous returns
// once the association is over.
void ConnHandlerTask(int slot, int mode, bool continuous);

// The message from the main task to a spare handler, sent with the client's socket: the
// slot and the connection id the main task wrote into it.
struct SpareHandOver {
  int32_t slot;
  int32_t conn;
};

// What a spare made by the spare template sends first on its control socket, with a
// pidfd of itself: the main task watches it through that pidfd as it does the spares it
// starts.
struct SpareHello {
  int32_t pid;
};

// A spare handler started ahead by the main task (-s): prepares everything that needs no
// connection, then waits on `control` for a slot and its socket and serves that one
// association. End of file on `control` (the main task ended or shuts down) ends the
// process at once, touching no slot. Never returns.
[[noreturn]] void SpareHandlerTask(int control);
// The spare template: prepares itself as a spare does, then serves no client. Each
// message on `control` brings the control socket of a new spare; the template makes a
// copy of itself for it (PlatformForkCopy), which sends a SpareHello there and waits for
// its hand-over as SpareHandlerTask does. The copies are the template's children, which
// it reaps. End of file on `control` ends the template; the spares it made live
// on. Never returns.
[[noreturn]] void SpareTemplateTask(int control);

// What the message loop offers the request handlers.
int AssociationState();
void SetAssociationState(int state);
const PduCodec& HandlerCodec();
// Encodes one PDU and writes it to the client; a PDU that does not encode is not sent.
// True when it was sent.
bool SendPdu(AVal* pdu);

// A trace or log file of this handler: a fresh file of mode 0600, opened with `mode`
// (fdopen), never one that exists, made in a folder that passes the path rule
// (lib/platform/safepath.h); null when it cannot be made, with the cause in `why`.
FILE* CreateTrace(const std::string& path, const char* mode, std::string* why = nullptr);
// The same, as a descriptor (-1 when it cannot be made).
int CreateTraceFd(const std::string& path, std::string* why = nullptr);

// Where the gateway reads one of its data files (v3.tbl, kuvzbib1.cfg): the file of that
// name in the working directory when it can be read there, else the one beside the program
// (a file there that cannot be read is logged once in each process).
std::string GatewayFile(const char* name);
// The folder of the running program, with its trailing "/" ("" when it cannot be read).
const std::string& GatewayProgramFolder();

// The client host recorded in this handler's CONNLIST slot.
std::string SlotHost();
// Records the association's user name in the slot (cut to the slot's 31 characters).
void SetSlotUser(const char* user);

// Seconds a client may take to complete its Init, or to send anything after a refused one
// (configuration item init_timeout), and an association may stay without a request
// (idle_timeout); 0 means no limit (a refused association then has idle_timeout). A limit
// that passes closes the connection and is logged.
struct AssociationTimeouts {
  int init = 30;
  int idle = 1800;
};
AssociationTimeouts ReadAssociationTimeouts();
