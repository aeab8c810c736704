// Connection handler: adopts its slot and socket, runs the message loop of one association
// (which also reads the client's socket), and cleans its slot up when the process ends.
#include "gateway/conn/connhandler.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "gateway/conn/zassn.h"
#include "lib/platform/fdpass.h"
#include "lib/platform/pages.h"
#include "lib/platform/process.h"
#include "lib/platform/safepath.h"
#include "lib/socket/nwapi.h"
#include "kuvclient/net/svaccess.h"
#include "lib/ipc/ipc.h"
#include "lib/platform/ownfile.h"
#include "z3950/codec/arena.h"
#include "z3950/codec/ber.h"
#include "z3950/codec/diag.h"
#include "gateway/conn/gwshared.h"
#include "z3950/codec/value.h"

namespace {

// Payloads (client PDUs, queue messages) that wait for the message loop at most.
constexpr size_t cMESSAGE_NODES = 8;
// The largest PDU the handler buffers (a client's Init may ask for far more), and before
// the Init is accepted: a client that has not logged in holds little of the handler's memory.
constexpr size_t cMAX_PDU = 16u << 20;
constexpr size_t cMAX_PDU_BEFORE_INIT = 1u << 20;
constexpr int cQUEUE_DATA = 1024;
constexpr int cLOOP_WAIT_SECONDS = 60;
constexpr uint32_t cIDLE_QUEUE_HUNDREDTHS = 10;

struct Payload {
  int kind = 0;                  // 0: PDU bytes (none: end of data); 1: queue message
  bool endOfData = false;
  std::vector<uint8_t> pdu;      // exactly one framed PDU
  Qid reply{};
  ProcInfo sender{};
  int32_t length = 0;
  unsigned char data[cQUEUE_DATA] = {};
};

struct HandlerState {
  int slot = -1;
  int mode = cMODE_SLOT;
  Qid connq{};
  bool connqOpen = false;
  int conn = 0;      // the connection's id in this process's socket transport
  int slotConn = 0;  // the connection id the main task wrote into the slot
  IPCObj connlist{};
  IPCObj globinfo{};
  bool connlistOpen = false;
  bool globinfoOpen = false;
  bool cleaned = false;
  ProcInfo self{};

  PduCodec codec;
  std::unique_ptr<NibbleArena> work;
  FILE* trace = nullptr;
  int rawlog = -1;
  int state = cASSN_NEW;
  bool tableLoaded = false;  // the type table and association set-up done ahead (spare)
  bool assnReady = false;

  // At most cMESSAGE_NODES payloads wait in `ready`. The handler has one thread: the
  // message loop fills the list and takes from it.
  std::deque<std::unique_ptr<Payload>> ready;
  bool netStop = false;  // the client's data has ended: its socket is not read
  bool shutdownAsked = false;  // a shutdown message waits in `ready`
  // The client's bytes and their framing. The message loop reads the socket itself: its
  // wait for queue messages also ends when the socket is readable, and while a request
  // waits for the KUV servers the idle hook looks at it now and then.
  PduFramer framer{cMAX_PDU_BEFORE_INIT};
  std::vector<uint8_t> readBuf = std::vector<uint8_t>(16384);
  uint32_t nextQueueLook = 0;  // NativeClock when the idle hook next reads CONNQ and the socket
  uint32_t unreadable = 0;     // PDUs of the association that did not decode
};

// The most PDUs that do not decode logged one by one in an association; the rest are
// counted, and the count is logged at its end, so that a client cannot fill the log.
constexpr uint32_t cUNREADABLE_LOGGED = 10;

HandlerState& H() {
  static HandlerState* h = new HandlerState;  // lives until the process ends
  return *h;
}

ZRequestHandler gHandlers[23] = {};
ZUnreadableHandler gUnreadableHandlers[23] = {};

// Hangs up the association's connection once (a hung-up id is no longer known here).
void HangUpOwn() {
  HandlerState& h = H();
  if (h.conn != 0 && NW_FindConnection(gConnections, h.conn, nullptr) != nullptr) NW_Hangup(h.conn);
}

ConnSlot* LockSlot(int mode) {
  auto* slots = static_cast<ConnSlot*>(IPC_LockObj(&H().connlist, mode));
  return &slots[H().slot];
}

// Zeroes the slot's association fields when it is still ours (same connection).
void FreeOwnSlot(bool hangup) {
  HandlerState& h = H();
  if (!h.connlistOpen || h.slot < 0) return;
  ConnSlot* s = LockSlot(IPC_EXCLUSIVE);
  if (s->conn == h.slotConn && (s->handler.pid == 0 || s->handler.pid == h.self.pid)) {
    if (hangup) HangUpOwn();
    s->conn = 0;
    std::memset(s->user, 0, sizeof s->user);
    std::memset(s->host, 0, sizeof s->host);
    if (h.mode == cMODE_SLOT) std::memset(s, 0, sizeof *s);
  }
  IPC_UnlockObj(&h.connlist, IPC_EXCLUSIVE);
}

void ConnHCleanUp() {
  HandlerState& h = H();
  if (h.cleaned) {
    IPC_Debug("Ignoring redundant ConnHCleanUp call\n");
    return;
  }
  h.cleaned = true;
  IPC_Debug("Starting KUVZ3950 Connection Handler task cleanup..\n");
  if (h.connqOpen) IPC_CloseQ(h.connq, 1);
  h.connqOpen = false;
  if (h.globinfoOpen) IPC_CloseObj(&h.globinfo);
  h.globinfoOpen = false;
  if (h.connlistOpen) {
    FreeOwnSlot(true);
    IPC_CloseObj(&h.connlist);
    h.connlistOpen = false;
  }
  NW_DropPrepared();
  NW_ServerTerm();
  IPC_Term();
  IPC_Debug("Finished KUVZ3950 Connection Handler task cleanup\n");
}

// The client's host name, or its dotted address when the name is not found. Done
// before the slot is locked: a slow resolver must not hold up the other processes.
void ClientHost(int conn, char out[64]) {
  std::snprintf(out, 64, "unknown");
  NWConnStatus st;
  if (!NW_CStatus(conn, &st)) return;
  char host[NWADDRSIZE] = "";
  int transport = 0;
  char prefix[16], rest[NWADDRSIZE];
  // The address text is ours ("/2/<dotted>/<port>"): check its shape before splitting.
  int slashes = 0;
  for (const char* c = st.peer; *c != '\0'; ++c) slashes += *c == '/';
  if (slashes < 3) return;
  NW_SplitAddress(st.peer, prefix, &transport, host, rest);
  std::snprintf(out, 64, "%s", host);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, host, &sa.sin_addr) != 1) return;
  char name[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0,
                  NI_NAMEREQD) == 0) {
    name[63] = '\0';  // a longer name is cut at 63 characters
    std::memcpy(out, name, std::strlen(name) + 1);
  }
}

// ---- the client's socket ----------------------------------------------------------------

// Queues a payload for the message loop.
void QueueHere(std::unique_ptr<Payload> p) { H().ready.push_back(std::move(p)); }

bool HaveRoom() { return H().ready.size() < cMESSAGE_NODES; }

// Room for a PDU: before the Init is accepted one waits at most, so that what a client
// sends ahead stays in its socket.
bool PduRoom() {
  HandlerState& h = H();
  if (!HaveRoom()) return false;
  if (h.state == cASSN_OPEN) return true;
  for (const auto& p : h.ready) {
    if (p->kind == 0) return false;
  }
  return true;
}

// The end of the client's data: nothing more is read.
void EndOfClientData() {
  HandlerState& h = H();
  auto end = std::make_unique<Payload>();
  end->endOfData = true;
  h.netStop = true;
  QueueHere(std::move(end));
}

// Queues the whole PDUs the framer holds while the ready list has room; false once the
// client's data is not BER or announces a PDU over the limit.
bool HandOutPdus() {
  HandlerState& h = H();
  while (PduRoom()) {
    std::span<const uint8_t> pdu;
    const FrameStatus fs = h.framer.Next(&pdu);
    if (fs == FrameStatus::kNeedMore) return true;
    if (fs == FrameStatus::kTooLarge) {
      // The connection is closed: skipping the announced bytes as they come would hold the
      // handler for as long as the client likes.
      const char* when = h.state == cASSN_OPEN ? "" : " before its Init was accepted";
      if (const size_t length = h.framer.TooLargeLength(); length != 0) {
        IPC_LogMsg(0, "PDU of %zu bytes from client %s%s, over %zu bytes - closing connection\n", length,
                   SlotHost().c_str(), when, h.framer.MaxPdu());
      } else {
        IPC_LogMsg(0, "PDU from client %s%s ran over %zu bytes - closing connection\n", SlotHost().c_str(), when,
                   h.framer.MaxPdu());
      }
      return false;
    }
    if (fs == FrameStatus::kMalformed) {
      IPC_LogMsg(0, "Data from client %s is not BER - closing connection\n", SlotHost().c_str());
      return false;
    }
    auto p = std::make_unique<Payload>();
    p->pdu.assign(pdu.begin(), pdu.end());
    QueueHere(std::move(p));
  }
  return true;
}

// Queues the PDUs framed earlier that did not fit the ready list then.
void HandOutFramed() {
  if (!H().netStop && !HandOutPdus()) EndOfClientData();
}

// Reads what the client has sent, without a wait, and queues its whole PDUs; nothing is
// read while the ready list is full (the socket holds the rest) or once the data has ended.
void TakeArrivedPdus() {
  HandlerState& h = H();
  HandOutFramed();
  if (h.netStop || !PduRoom()) return;
  int length = 0;
  const int id = NW_Read(h.conn, 0, h.readBuf.data(), static_cast<int>(h.readBuf.size()), &length);
  if (length < 0) {
    EndOfClientData();
    return;
  }
  if (id == 0 || length == 0) return;
  h.framer.Feed(h.readBuf.data(), static_cast<size_t>(length));
  if (!HandOutPdus()) EndOfClientData();
}

// ---- message loop ----------------------------------------------------------------

bool ReadyEmpty() { return H().ready.empty(); }

// Reads one CONNQ message into the ready list, waiting at most `wait` seconds (0: not at
// all); with `client`, the wait also ends when the client's socket is readable, which is
// then read. True when a message came.
bool ReadQueueMessage(int wait, bool client) {
  HandlerState& h = H();
  auto p = std::make_unique<Payload>();
  p->kind = 1;
  bool readable = false;
  const int watch = client && !h.netStop ? h.conn - 1 : -1;
  const int n = IPC_ReadQ(h.connq, &p->reply, p->data, cQUEUE_DATA, wait, &p->sender, watch, &readable);
  if (readable) TakeArrivedPdus();
  if (n <= 0) return false;
  p->length = n < cQUEUE_DATA ? n : cQUEUE_DATA;
  int32_t type = 0;
  if (p->length >= 4) std::memcpy(&type, p->data, sizeof type);
  if (type == cMSG_SHUTDOWN) h.shutdownAsked = true;
  QueueHere(std::move(p));
  return true;
}

// Waits (at most `wait` seconds, 0: not at all) for a queue message or the client's data
// while nothing is ready.
void ReadIpcMessages(int wait) {
  HandOutFramed();  // what the idle hook framed while the list was full
  while (ReadyEmpty()) {
    if (!ReadQueueMessage(wait, true) || wait != 0) return;
  }
}

// Whether a request of this choice may come in the association's state; logs why not.
bool ExpectedNow(int choice) {
  HandlerState& h = H();
  if (h.state == cASSN_REFUSED) {
    IPC_LogMsg(0, "Data received after returning error - exiting\n");
    return false;
  }
  if (h.state == cASSN_NEW && choice != cPDU_INIT_REQUEST) {
    IPC_LogMsg(0, "Inappropriate PDU received: expecting Init, got %d\n", choice);
    return false;
  }
  if (h.state == cASSN_OPEN && choice == cPDU_INIT_REQUEST) {
    IPC_LogMsg(0, "Redundant Init received\n");
    return false;
  }
  return true;
}

bool DispatchPdu(AVal* pdu) {
  const int choice = ChoiceIndex(pdu);
  if (!ExpectedNow(choice)) return false;
  ClearDiagnostic(&Assn().st.diagnostic);  // a code left by the previous request
  ZRequestHandler handler =
      choice >= 0 && choice < static_cast<int>(std::size(gHandlers)) ? gHandlers[choice] : nullptr;
  if (handler == nullptr) {
    IPC_LogMsg(0, "Illegal PDU received: %d\n", choice);
    return false;
  }
  const bool go_on = handler(pdu);
  return go_on && choice != cPDU_CLOSE;
}

// A PDU that does not decode. A request of a kind that expects an answer is answered as
// its kind's handler says, when its kind can be read, so that the client is not left
// waiting; any other PDU is dropped. Either is logged.
bool AnswerUnreadable(const std::vector<uint8_t>& bytes, const PduCodec::Failure& failure) {
  HandlerState& h = H();
  AsnOcts* referenceId = nullptr;
  const int choice = h.codec.PduChoice(bytes.data(), bytes.size(), &referenceId);
  if (h.state == cASSN_REFUSED) return ExpectedNow(choice);
  if (h.state != cASSN_OPEN) {
    // Before its Init is accepted, what is no Init closes the connection, as a PDU of
    // another kind does: a line for every few bytes a client sends would fill the log.
    IPC_LogMsg(0, "PDU from client %s (choice %d, %zu bytes) before its Init was accepted cannot be read: %s - closing connection\n",
               SlotHost().c_str(), choice, bytes.size(), failure.why.c_str());
    return false;
  }
  const bool logged = ++h.unreadable <= cUNREADABLE_LOGGED;
  ZUnreadableHandler handler = choice >= 0 && choice < static_cast<int>(std::size(gUnreadableHandlers))
                                   ? gUnreadableHandlers[choice]
                                   : nullptr;
  if (handler == nullptr) {
    if (logged)
      IPC_LogMsg(0, "PDU from client %s (choice %d, %zu bytes) dropped: %s\n", SlotHost().c_str(), choice, bytes.size(),
                 failure.why.c_str());
    return true;
  }
  if (!ExpectedNow(choice)) return false;
  ClearDiagnostic(&Assn().st.diagnostic);
  const char* kind = choice == cPDU_SEARCH_REQUEST    ? "Search"
                   : choice == cPDU_PRESENT_REQUEST   ? "Present"
                   : choice == cPDU_DELETE_REQUEST    ? "DeleteResultSet"
                   : choice == cPDU_SCAN_REQUEST      ? "Scan"
                   : choice == cPDU_SORT_REQUEST      ? "Sort"
                                                      : "Request";
  if (logged)
    IPC_LogMsg(0, "%s request of %zu bytes %s, answered with a diagnostic: %s%s%s\n", kind, bytes.size(),
               failure.tooDeep ? "too complex to read" : "not readable", failure.why.c_str(),
               failure.field.empty() ? "" : " in ", failure.field.c_str());
  return handler(referenceId, failure);
}

bool ProcessNextMessage() {
  HandlerState& h = H();
  std::unique_ptr<Payload> p;
  if (h.ready.empty()) return true;
  p = std::move(h.ready.front());
  h.ready.pop_front();
  bool go_on = true;
  if (p->kind == 0) {
    if (p->endOfData) {
      go_on = false;
    } else {
      PduCodec::Failure failure;
      AVal* pdu = h.codec.Decode("PDU", p->pdu.data(), p->pdu.size(), &failure);
      if (pdu == nullptr) {
        go_on = AnswerUnreadable(p->pdu, failure);
      } else {
        if (h.trace != nullptr) {
          h.codec.TracePdu(h.trace, pdu, "#Message in from client");
          std::fflush(h.trace);  // the trace holds each PDU whole as soon as it is read
        }
        go_on = DispatchPdu(pdu);
      }
      h.work->Reset();  // the request and everything built for its answer
    }
  } else {
    int32_t type = 0;
    if (p->length >= 4) std::memcpy(&type, p->data, sizeof type);
    go_on = type != cMSG_SHUTDOWN;
  }
  return go_on && LastErrorCode() != cERR_SERVER_LOST;
}

// The type table.
bool LoadTable(std::string* why) {
  const std::string path = GatewayFile("v3.tbl");
  if (std::string distrust = PlatformTrustFault(path, geteuid()); !distrust.empty()) {
    if (why != nullptr) *why = distrust + " - the gateway does not use what another user could change";
    return false;
  }
  return H().codec.Load(path.c_str(), why);
}

// A pause for attaching a debugger: holds for the whole time, whatever wakes it.
void DebugPause() {
  const char* pause = std::getenv("KZTPAUSE");
  const int seconds = pause != nullptr ? std::atoi(pause) : 0;
  if (seconds <= 0) return;
  std::printf("Entering Sleep for %d seconds!\n", seconds);
  std::fflush(stdout);
  const uint32_t until = NativeClock() + static_cast<uint32_t>(seconds) * 100;
  while (!NativeClockReached(NativeClock(), until)) {
    IPC_Sleep(static_cast<int>((until - NativeClock()) / 100) + 1);
  }
  std::printf("Exiting Sleep!\n");
  std::fflush(stdout);
}

// Why what the handler waits for is given up: its client has gone, or a stop has come.
const char* AbandonReason() {
  const HandlerState& h = H();
  if (h.shutdownAsked) return cGATEWAY_STOPPING;
  return h.netStop ? "the client closed the connection" : nullptr;
}

// The request engine's idle hook while the association runs. Once the client has gone,
// or a shutdown message has come, what the handler still waits for from the KUV servers
// is abandoned (error 1 makes the engine cancel its pending requests and send no new
// ones), so the handler ends at once. Queue messages and client PDUs read here wait in the
// ready list. The engine calls the hook on every turn of its loop, several times a
// request: CONNQ and the client's socket are looked at only once a tenth of a second, so
// that a request costs no reads of either.
int AbandonWhenClientGone() {
  HandlerState& h = H();
  const uint32_t now = NativeClock();
  if (NativeClockReached(now, h.nextQueueLook)) {
    h.nextQueueLook = now + cIDLE_QUEUE_HUNDREDTHS;
    TakeArrivedPdus();  // the client's end, or what it sent meanwhile
    if (h.connqOpen && HaveRoom()) ReadQueueMessage(0, false);
  }
  if (AbandonReason() != nullptr && LastErrorCode() != 1) {
    ClearError();
    SetError(1);
  }
  return 0;
}

}  // namespace

const char* HandlerAbandonReason() { return AbandonReason(); }

AssociationTimeouts ReadAssociationTimeouts() {
  AssociationTimeouts t;
  auto item = [](const char* name, int fallback) {
    const char* v = IPC_GetConfItem(name);
    if (v == nullptr) return fallback;
    char* end;
    const long n = std::strtol(v, &end, 10);
    if (end == v || *end != '\0' || n < 0 || n > 24L * 3600 * 365) {
      IPC_LogMsg(0, "Configuration item %s is not a number of seconds: %s (using %d)\n", name, v, fallback);
      return fallback;
    }
    return static_cast<int>(n);
  };
  t.init = item("init_timeout", t.init);
  t.idle = item("idle_timeout", t.idle);
  return t;
}

namespace {

int RunAssociation(int conn) {
  HandlerState& h = H();
  DebugPause();
  std::string why;
  if (!h.tableLoaded && !LoadTable(&why)) {
    IPC_LogMsg(1, "Failed to load v3.tbl, can't process connection\n");
    IPC_Debug("%s\n", why.c_str());
    return 0;
  }
  h.tableLoaded = true;
  if (h.work == nullptr) h.work = std::make_unique<NibbleArena>(1024);
  ArenaScope working(*h.work);

  if (const char* msglog = IPC_GetConfItem("msglog")) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%04x.pdu", static_cast<unsigned>(getpid()));
    const std::string name = std::string(msglog) + tail;
    std::string why;
    h.trace = CreateTrace(name, "w", &why);
    if (h.trace == nullptr) IPC_LogMsg(0, "Can't open PDU log file %s: %s.\n", name.c_str(), why.c_str());
    // Buffered, and flushed after each PDU: written a byte at a time, a large PDU (of a
    // length the client chooses) would take one system call per byte of its trace.
    else setvbuf(h.trace, nullptr, _IOFBF, 1 << 16);
  }
  if (const char* rawlog = IPC_GetConfItem("rawlog")) {
    const std::string name = std::string(rawlog) + "." + std::to_string(getpid());
    std::string why;
    h.rawlog = CreateTraceFd(name, &why);
    if (h.rawlog < 0) IPC_LogMsg(0, "Can't open raw log file %s: %s.\n", name.c_str(), why.c_str());
  }
  IPC_LogMsg(1, "KUVZ3950 accepted connection\n");
  h.conn = conn;
  h.state = cASSN_NEW;
  h.netStop = false;
  h.shutdownAsked = false;
  h.nextQueueLook = NativeClock();
  h.unreadable = 0;

  if (!h.assnReady) ZAssnBegin();
  h.assnReady = false;
  h.framer = PduFramer(cMAX_PDU_BEFORE_INIT);
  TakeArrivedPdus();  // the Init, mostly: a client sends it as soon as it has connected
  // The KUV connection opened ahead is kept for an Init that has come; a client that has
  // sent none holds no connection of the servers' (the Init's login connects afresh).
  if (h.ready.empty() || h.ready.front()->kind != 0 || h.ready.front()->endOfData) NW_DropPrepared();
  NativeSetIdleHandler(AbandonWhenClientGone);
  // A client that holds a slot without completing its Init, or an association that stays
  // silent, is closed: otherwise slow or idle clients could take every slot for ever.
  const AssociationTimeouts limits = ReadAssociationTimeouts();
  uint32_t since = NativeClock();  // start, then the end of the last request
  do {
    // A refused association ends at its next PDU; one that sends none is closed as a
    // client that sends no Init is.
    const bool waitingInit = h.state == cASSN_NEW;
    const bool refused = h.state == cASSN_REFUSED && limits.init > 0;
    const int limit = waitingInit || refused ? limits.init : limits.idle;
    int wait = cLOOP_WAIT_SECONDS;
    if (limit > 0) {
      const uint32_t deadline = since + static_cast<uint32_t>(limit) * 100u;
      const uint32_t now = NativeClock();
      if (NativeClockReached(now, deadline)) {
        if (ReadyEmpty()) {
          IPC_LogMsg(0,
                     waitingInit ? "Init time-out: no Init within %d seconds - closing connection\n"
                     : refused   ? "Init time-out: nothing within %d seconds of a refused Init - closing connection\n"
                                 : "Idle time-out: no request for %d seconds - closing connection\n",
                     limit);
          break;
        }
        wait = 0;
      } else {
        const int left = static_cast<int>((deadline - now + 99) / 100);
        if (left < wait) wait = left;
      }
    }
    ReadIpcMessages(wait);
    if (ReadyEmpty() && h.state == cASSN_OPEN) {
      // Keeps the KUV connections alive: server messages and time-outs are handled here.
      DispatchResponse(CSTS_POLL);
      if (LastErrorCode() == cERR_SERVER_LOST) break;
    }
    const bool request = !h.ready.empty() && h.ready.front()->kind == 0;
    if (!ProcessNextMessage()) break;
    if (request) since = NativeClock();
  } while (true);
  if (h.unreadable > cUNREADABLE_LOGGED)
    IPC_LogMsg(0, "%u PDUs from client %s could not be read in this association; the first %u were logged\n",
               h.unreadable, SlotHost().c_str(), cUNREADABLE_LOGGED);
  if (LastErrorCode() == cERR_SERVER_LOST) ZCloseServerLost();
  else if (h.shutdownAsked && !h.netStop) ZCloseStopping();
  // The tear-down closes the databases on the servers: nothing is abandoned any more.
  NativeSetIdleHandler(nullptr);
  if (LastErrorCode() == 1) ClearError();

  h.netStop = true;
  HangUpOwn();
  ZAssnEnd();
  h.ready.clear();
  h.work->Reset();
  if (h.trace != nullptr) std::fclose(h.trace);
  h.trace = nullptr;
  if (h.rawlog >= 0) close(h.rawlog);
  h.rawlog = -1;
  return 0;
}

}  // namespace

const std::string& GatewayProgramFolder() {
  // The program's file does not move while it runs: read once for the process.
  static const std::string folder = [] {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    const std::string path(exe, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/') + 1);
  }();
  return folder;
}

std::string GatewayFile(const char* name) {
  // One that another user could have changed is passed over as one that cannot be read.
  std::string distrust;
  if (access(name, R_OK) == 0) {
    distrust = PlatformTrustFault(name, geteuid());
    if (distrust.empty()) return name;
  }
  const int why = distrust.empty() ? errno : EPERM;
  const std::string& folder = GatewayProgramFolder();
  if (folder.empty()) return name;
  const std::string copy = folder + name;
  // A file the site put in the working directory but that cannot be read is passed over
  // for the program's copy: said once in each process, so that the site knows.
  if (why != ENOENT) {
    static std::mutex lock;
    static std::set<std::string> said;
    const std::lock_guard<std::mutex> g(lock);
    if (said.insert(name).second) {
      char cwd[4096];
      IPC_LogMsg(0, "%s in %s %s%s - %s is used in its place\n", name, getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".",
                 distrust.empty() ? "cannot be read: " : "is not used: ",
                 distrust.empty() ? std::strerror(why) : distrust.c_str(), copy.c_str());
    }
  }
  return copy;
}

int CreateTraceFd(const std::string& path, std::string* why) {
  SafePath r = PlatformSafeCheck(path, false, {.keepFolder = true});
  int fd = -1;
  if (r.ok()) fd = openat(r.folder, r.name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  const int error = errno;
  PlatformSafeClose(r);
  if (fd < 0 && why) *why = r.ok() ? std::strerror(error) : r.why;
  return fd;
}

FILE* CreateTrace(const std::string& path, const char* mode, std::string* why) {
  const int fd = CreateTraceFd(path, why);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) close(fd);
  return f;
}

void SetRequestHandler(int choice, ZRequestHandler handler) {
  if (choice >= 0 && choice < static_cast<int>(std::size(gHandlers))) gHandlers[choice] = handler;
}

void SetUnreadableHandler(int choice, ZUnreadableHandler handler) {
  if (choice >= 0 && choice < static_cast<int>(std::size(gUnreadableHandlers))) gUnreadableHandlers[choice] = handler;
}

int AssociationState() { return H().state; }

std::string SlotHost() {
  HandlerState& h = H();
  if (!h.connlistOpen || h.slot < 0) return std::string();
  ConnSlot* s = LockSlot(IPC_SHARED);
  const std::string host(s->host, strnlen(s->host, sizeof s->host));
  IPC_UnlockObj(&h.connlist, IPC_SHARED);
  return host;
}

void SetSlotUser(const char* user) {
  HandlerState& h = H();
  if (!h.connlistOpen || h.slot < 0) return;
  ConnSlot* s = LockSlot(IPC_EXCLUSIVE);
  if (s->conn == h.slotConn) std::snprintf(s->user, sizeof s->user, "%s", user);
  IPC_UnlockObj(&h.connlist, IPC_EXCLUSIVE);
}
void SetAssociationState(int state) {
  HandlerState& h = H();
  h.state = state;
  if (state != cASSN_OPEN) return;
  h.framer.SetMaxPdu(cMAX_PDU);
  // Marked in the slot before the Init is answered: from now the main task never gives
  // this slot to a newcomer.
  if (!h.connlistOpen || h.slot < 0) return;
  ConnSlot* s = LockSlot(IPC_EXCLUSIVE);
  if (s->conn == h.slotConn) s->initAccepted = 1;
  IPC_UnlockObj(&h.connlist, IPC_EXCLUSIVE);
}
const PduCodec& HandlerCodec() { return H().codec; }

bool SendPdu(AVal* pdu) {
  HandlerState& h = H();
  std::string ber, why;
  const bool ok = h.codec.Encode("PDU", pdu, &ber, &why);
  if (!ok) {
    // Half-made bytes would desynchronise the client: nothing is sent.
    IPC_Debug("%s, line %d: %s - %s\n", "msgloop", __LINE__, "\"TblEncode\"", "Failed");
    IPC_Debug("%s\n", why.c_str());
  } else {
    if (h.trace != nullptr) {
      h.codec.TracePdu(h.trace, pdu, "#Message out to client");
      TraceBytes(h.trace, ber.data(), ber.size());
      std::fflush(h.trace);
    }
  }
  const bool sent = ok && NW_Write(h.conn, ber.data(), static_cast<int>(ber.size())) != 0;
  if (LastErrorCode() != cERR_SERVER_LOST) ClearError();
  return sent;
}

namespace {

// Opens what every handler uses before it has a connection: the shared objects, the
// socket transport and this process's identity.
void OpenHandlerObjects(int mode) {
  HandlerState& h = H();
  h.cleaned = false;
  h.mode = mode;
  IPC_Init(cGATEWAY_CONFIG, "z3950conn", nullptr, ConnHCleanUp);
  IPC_OpenObj(cCONNLIST, &h.connlist, 0);
  h.connlistOpen = true;
  IPC_OpenObj(cGLOBINFO, &h.globinfo, 0);
  h.globinfoOpen = true;
  if (mode != cMODE_LISTEN) NW_ServerInit();
}

// Serves the connection of slot h.slot (id `slotConn` there, `conn` here) and ends the
// process, or, in mode 2 continuous, frees the slot and returns.
void ServeSlot(int slotConn, int conn, bool continuous) {
  HandlerState& h = H();
  h.slotConn = slotConn;
  h.conn = conn;
  IPC_OpenQ(&h.connq, cCONNQ, h.slot + 1, 1);
  h.connqOpen = true;
  IPC_GetPID(&h.self);
  // A client that reset its connection before it was served (a health check, say) is no
  // fault of the gateway's: one plain line, and no association.
  const bool present = h.mode == cMODE_LISTEN || NW_Child(conn);
  // The hand-over's acknowledgement: the slot names this process and its CONNQ, so the
  // main task's shutdown reaches it. The main task waits for it only while shutting down,
  // and is awakened for that; the host name look-up follows.
  ConnSlot* s = LockSlot(IPC_EXCLUSIVE);
  const bool taken = s->conn == slotConn;
  if (taken) {
    s->handler = h.self;
    s->queue = h.connq;
  }
  IPC_UnlockObj(&h.connlist, IPC_EXCLUSIVE);
  if (taken && h.mode == cMODE_SLOT) {
    const auto* g = static_cast<const GlobInfo*>(IPC_LockObj(&h.globinfo, IPC_NOLOCK));
    const ProcInfo main = g->main;
    IPC_UnlockObj(&h.globinfo, IPC_NOLOCK);
    if (main.pid != 0) IPC_Awaken(&main);
  }
  if (present) {
    char host[64];
    ClientHost(conn, host);
    s = LockSlot(IPC_EXCLUSIVE);
    if (s->conn == slotConn && s->handler.pid == h.self.pid) std::memcpy(s->host, host, sizeof s->host);
    IPC_UnlockObj(&h.connlist, IPC_EXCLUSIVE);
    IPC_LogMsg(1, "KUVZ3950 Connection handler started, connection %d\n", slotConn);
    RunAssociation(conn);
  } else {
    IPC_LogMsg(0, "Connection %d: the client had gone before it was served\n", slotConn);
  }
  if (h.mode == cMODE_SLOT || !continuous) exit(0);
  FreeOwnSlot(true);
  // The next association opens the queue of its own slot and logs in afresh.
  IPC_CloseQ(h.connq, 1);
  h.connqOpen = false;
  ZEndServerAccess();
  IPC_LogMsg(0, "KUVZ3950 Connection handler ended, connection %d\n", slotConn);
}

// Ends a spare that got no connection: nothing of a slot is touched.
[[noreturn]] void EndIdleSpare() {
  ConnHCleanUp();
  exit(0);
}

}  // namespace

void ConnHandlerTask(int slot, int mode, bool continuous) {
  HandlerState& h = H();
  h.slot = slot;
  OpenHandlerObjects(mode);
  if (slot < 0 || slot >= cCONN_SLOTS) SBadEnd("Connection slot %d out of range\n", slot);
  ConnSlot* s = LockSlot(IPC_SHARED);
  const int conn = s->conn;
  IPC_UnlockObj(&h.connlist, IPC_SHARED);
  if (conn <= 0) SBadEnd("Connection slot %d holds no connection\n", slot);
  ServeSlot(conn, conn, continuous);
}

namespace {

// The C library reads its time zone and resolver configuration at their first use: done
// here, the association's log lines and host name look-up do not wait for those files.
void WarmUpLibraries() {
  tzset();
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char name[NI_MAXHOST];
  (void)getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, name, sizeof name, nullptr, 0, NI_NAMEREQD);
}

// Everything an association needs that does not depend on the client, done before
// there is one.
void PrepareSpare() {
  HandlerState& h = H();
  h.slot = -1;
  OpenHandlerObjects(cMODE_SLOT);
  IPC_GetPID(&h.self);
  std::string why;
  h.tableLoaded = LoadTable(&why);  // a failure is logged when a connection comes
  h.work = std::make_unique<NibbleArena>(1024);
  {
    ArenaScope working(*h.work);
    ZAssnBegin();
    h.assnReady = true;
  }
  // The error texts, read now by the rule, so that an Init does not walk to them again:
  // the spares are copies of this one (and the main task makes new ones when its inputs
  // change).
  KeepErrorFiles(cNET_ERROR_FILES);
  WarmUpLibraries();
  PlatformPrefaultImage();
}

// A spare's connection to the first KUV server, opened while it waits: its association's
// login then starts without a connect. The template opens none (its copies would share it).
void PrepareServerConnection() {
  if (const char* first = IPC_GetConfItem("server_addr1")) (void)NW_Prepare(first);
}

// A prepared spare waits on `control` for its slot and client socket, then serves them.
[[noreturn]] void AwaitHandOver(int control) {
  HandlerState& h = H();
  SpareHandOver msg{};
  int fd = -1;
  const ssize_t n = PlatformReceiveDescriptor(control, &msg, sizeof msg, &fd);
  const int err = n < 0 ? errno : 0;
  close(control);
  // End of file, or a reset when the main task let go of it before reading its announcement:
  // the main task has gone or does not want this spare.
  if (n == 0 || err == ECONNRESET) {
    IPC_Debug("Spare connection handler: let go by the main task\n");
    EndIdleSpare();
  }
  if (n != static_cast<ssize_t>(sizeof msg) || msg.slot < 0 || msg.slot >= cCONN_SLOTS || msg.conn <= 0) {
    if (fd >= 0) close(fd);
    IPC_LogMsg(0, "Spare connection handler: bad hand-over from the main task (%zd bytes, error %d)\n", n, err);
    EndIdleSpare();
  }
  h.slot = msg.slot;
  char name[16];
  std::snprintf(name, sizeof name, "kuvz3950 -n %d", static_cast<int>(msg.slot));
  PlatformSetProcessName(name);
  ServeSlot(msg.conn, fd + 1, false);
  exit(0);
}

// The copy made for a spare: it announces itself on its control socket, then waits there.
[[noreturn]] void ServeAsCopy(int control) {
  PlatformPrefaultCopy();  // its pages of its own before its connection comes
  // Its own identity too (a copy draws a new one): event socket, nonce and wake event.
  IPC_GetPID(&H().self);
  (void)PlatformWakeEvent();
  PrepareServerConnection();
  const SpareHello hello{static_cast<int32_t>(getpid())};
  const int self = PlatformSelfPidfd();
  const int rc = self < 0 ? errno : PlatformSendDescriptor(control, &hello, sizeof hello, self);
  if (self >= 0) close(self);
  if (rc != 0) {
    if (rc != EPIPE) IPC_LogMsg(0, "Spare connection handler: cannot announce itself, error %d\n", rc);
    EndIdleSpare();
  }
  PlatformSetProcessName("kuvz3950 -s");  // a spare from now, no longer taken for the template
  AwaitHandOver(control);
}

}  // namespace

void SpareHandlerTask(int control) {
  PrepareSpare();
  PrepareServerConnection();
  AwaitHandOver(control);
}

void SpareTemplateTask(int control) {
  PrepareSpare();
  PlatformSetProcessName("kuvz3950 -t");
  for (;;) {
    // The copies are reaped here as they end; the main task watches them by pidfd.
    if (const int rc = PlatformWaitReaping(control); rc != 0) {
      IPC_LogMsg(0, "Spare template: cannot wait for requests, error %d\n", rc);
      EndIdleSpare();
    }
    char request = 0;
    int spare = -1;
    const ssize_t n = PlatformReceiveDescriptor(control, &request, sizeof request, &spare);
    if (n == 0) EndIdleSpare();  // the main task has gone or wants no more spares
    if (n < 0) {
      if (errno == EINTR) continue;
      IPC_LogMsg(0, "Spare template: bad request from the main task, error %d\n", errno);
      EndIdleSpare();
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t made = PlatformForkCopy();
    if (made == 0) {
      close(control);
      PlatformEndReaping();
      ServeAsCopy(spare);
    }
    if (made < 0) IPC_LogMsg(0, "Spare template: cannot make a spare, error %d\n", errno);
    close(spare);  // the main task sees end of file when no copy holds it
  }
}
