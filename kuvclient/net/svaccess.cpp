// The request engine: pending requests, sending, reading and dispatching messages,
// time-outs, busy notices, and the calls to the client's EventHandler.
#include "kuvclient/net/svaccess.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/util/miscutil.h"
#include "kuvclient/net/netaccess_internal.h"
#include "kuvclient/csts/cstslog.h"
#include "lib/ipc/ipc.h"

namespace {

PendingRequest gPending[CSTS_MAXPENDING];
int gPendingCount = 0;
uint32_t gRequestId = 0;
uint32_t gSetId = 0;
bool gAbandonSwitch = true;
bool gStopAll = false;
mmHandle gHandler = mmHNULL;
int gBusyCount = 0;
bool gDispatching = false;
int gDefaultTimeout = CSTS_DEFAULT_TIMEOUT;  // seconds, for requests without CSTS_RQ_TIMEOUT

void Dispatch(uint32_t reqSetID, bool untilRoom);

// Why the requests that end now without an answer end (a lost connection unless said
// otherwise), and the last request that did.
CstsEnding gEnding{0, CSTS_ENDED_LOST, 0, 0, {}};
CstsEnding gLastEnding;

// Gives the requests that end while it lives another cause.
class EndingAs {
 public:
  explicit EndingAs(int kind, int code = 0, int seconds = 0) : saved_(gEnding) { gEnding = {0, kind, code, seconds, {}}; }
  ~EndingAs() { gEnding = saved_; }
  EndingAs(const EndingAs&) = delete;
  EndingAs& operator=(const EndingAs&) = delete;

 private:
  CstsEnding saved_;
};

bool Abandoning() { return gAbandonSwitch && LastErrorCode() == 1; }

void FreeSlot(PendingRequest& slot) {
  if (slot.connection == 0) return;
  slot = PendingRequest{};
  --gPendingCount;
}

// The slot still holds the request with this id.
bool StillPending(const PendingRequest& slot, uint32_t id) { return slot.connection != 0 && slot.reqID == id; }

// Requests that ended without their answer (cancelled, timed out, lost, unreadable), with
// the server they went to (-1: not known): an answer that comes later is dropped by its id,
// never taken for another request's answer or error. The last few are kept; a server that
// answers a request given up longer ago than that has been given up itself.
struct GivenUp {
  uint32_t reqID = 0;
  int server = -1;
};
constexpr int cGIVEN_UP_KEPT = 32;
GivenUp gGivenUp[cGIVEN_UP_KEPT];
int gGivenUpNext = 0;

void NoteGivenUp(const PendingRequest& slot) {
  gGivenUp[gGivenUpNext] = {slot.reqID, NetServerAccessSlotServer(slot.sa, slot.connection)};
  gGivenUpNext = (gGivenUpNext + 1) % cGIVEN_UP_KEPT;
}

bool WasGivenUp(uint32_t reqID, int server) {
  if (reqID == 0) return false;
  for (const GivenUp& g : gGivenUp)
    if (g.reqID == reqID && (g.server < 0 || server < 0 || g.server == server)) return true;
  return false;
}

// Calls the callback with no message and frees the slot (unless the callback freed it).
void EndWithoutMessage(PendingRequest& slot) {
  const uint32_t id = slot.reqID;
  NoteGivenUp(slot);
  gLastEnding = gEnding;
  gLastEnding.reqID = id;
  if (slot.callback) slot.callback(slot.user, nullptr);
  if (StillPending(slot, id)) FreeSlot(slot);
}

// Runs `call` on the registered handler, locked and active; false when there is none.
template <class Call>
bool WithHandler(Call&& call) {
  if (gHandler == mmHNULL) return false;
  const mmHandle h = gHandler;
  EventHandler* handler = static_cast<EventHandler*>(mmLock(h));
  handler->Activate();
  call(handler);
  handler->DeActivate();
  mmUnlock(h);
  return true;
}

// Reports the server's error or warning to the handler (an error also becomes the error
// state); answers it in words.
std::string ReportServerError(const CstsMsgHeader* h, const char* server, const char* dbShort, const char* dbLong) {
  char um[80], dm[80];
  const int code = CstsGetErrorText(um, dm);
  const bool isError = h->msgtype == CSTS_MSG_ERROR;
  const std::string words = CstsServerErrorWords(code, um, dm);
  if (isError && code == 7) return words;
  EventDxpError(server, dbShort, dbLong, h->reqID, isError, code, um, dm);
  if (isError) SetError(ecCstsServerError, code);
  return words;
}

void DispatchErrorResponse(PendingRequest* slot, const CstsMsgHeader* h, const char* server) {
  char dbShort[SA_SHORTNAMESIZE] = "", dbLong[43] = "";
  if (ServerAccess* sa = ServerAccessLock(slot->sa)) {
    sa->GetDatabaseName(slot->connection, dbShort, dbLong);
    ServerAccessUnlock(sa);
  }
  const bool isError = h->msgtype == CSTS_MSG_ERROR;
  const uint32_t id = slot->reqID;
  const bool toCallback = isError ? (slot->flags & CSTS_RQ_ERRORS) : (slot->flags & CSTS_RQ_WARNINGS);
  bool taken = false;
  if (toCallback && slot->callback) taken = slot->callback(slot->user, h);
  const std::string words = taken ? std::string() : ReportServerError(h, server, dbShort, dbLong);
  if (isError && StillPending(*slot, id)) {
    if (!(slot->flags & CSTS_RQ_ERRORS) && slot->callback) {
      // The request ends without its answer: refused, which its sender may tell.
      gLastEnding = CstsEnding{id, CSTS_ENDED_REFUSED, 0, 0, words};
      slot->callback(slot->user, nullptr);
    }
    if (StillPending(*slot, id)) FreeSlot(*slot);
  }
}

void DispatchServerMessage(const char* server) {
  const char* end;
  const char* v = FindReqKeyword(kwMESSAGE, &end);
  char text[160];
  StripDupQuotes(v, end, text, sizeof text);
  EventMessage(server, text);
}

// Marks server `from` as the sender of an answer that could not be read (`why` empty: of
// one that could).
void MarkUnreadable(int from, const std::string& why) {
  if (from < 0) return;
  if (ServerAccess* sa = ServerAccessLock(gNetSA)) {
    NetServerAccessMarkUnreadable(sa, from, why.c_str());
    ServerAccessUnlock(sa);
  }
}

// What a failure trapped while reading or dispatching a message of server `from` (-1: not
// known) leads to. An answer that could not be read (a codec code) is that server's
// failure: the requests on that server end unreadable, with the code as their reason, the
// server is marked as the one whose answer could not be read, and the other servers'
// requests go on; the error stays set for the sender of the request that failed. Another
// code is a callback's own (a client that gives up from its progress function) and
// follows the caller's trap; with none to follow it is taken as that server's failure too,
// never the end of the process.
void DispatchTrappedError(const CstsMsgHeader* h, const char* server, int from) {
  const int code = LastErrorCode();
  if (code == 0 || code == 1) return;
  if (code == ecCstsLost) {
    ServerAccessKill(gNetSA, 0, false);
    return;
  }
  if (!CstsUnreadable(code) && NErrorTraps() > 0) {
    gDispatching = false;
    NextErrorTrap();
  }
  {
    const EndingAs unreadable(CSTS_ENDED_UNREADABLE, code);
    for (PendingRequest& slot : gPending)
      if (slot.connection && (from < 0 || NetServerAccessSlotServer(slot.sa, slot.connection) == from))
        EndWithoutMessage(slot);
  }
  MarkUnreadable(from, CstsTrapText(code));
  WithHandler([&](EventHandler* e) { e->CstsError(server ? server : "", code, h); });
}

// An error, warning or answer for no request pending (an id never used, 0, or one given
// up longer ago than is kept): logged with its server and dropped, never another
// request's error or answer.
void DropUnrequested(const CstsMsgHeader* h, const char* server) {
  const char* name = server != nullptr && *server != '\0' ? server : "(unknown)";
  const unsigned long id = h->reqID;
  if (h->msgtype & CSTS_RESP_BIT) {
    IPC_LogMsg(0, "KUV server %s sent an answer of type %u for request id %lu, which is not pending (dropped)\n", name,
               static_cast<unsigned>(h->msgtype & ~CSTS_RESP_BIT), id);
    return;
  }
  char um[80], dm[80];
  const int code = CstsGetErrorText(um, dm);
  IPC_LogMsg(0, "KUV server %s sent %s for request id %lu, which is not pending (dropped): %s\n", name,
             h->msgtype == CSTS_MSG_ERROR ? "an error" : "a warning", id, CstsServerErrorWords(code, um, dm).c_str());
}

// A send that failed lost its connection, whatever error was set before it: the dead
// connections are given up (their requests end without a message), and nothing follows
// the caller's trap, which an earlier error would do (ending a process without one).
void SendFailed() {
  if (LastErrorCode() == 1) return;  // abandoning: nothing was sent
  ServerAccessKill(gNetSA, 0, false);
}

// A pending request still waited for: any when set is 0, else one of that set.
bool AnyWaitedFor(uint32_t set) {
  for (const PendingRequest& slot : gPending)
    if (slot.connection && (set == 0 || slot.setID == set)) return true;
  return false;
}

uint32_t Advance(uint32_t v) { return v + 1 == 0xFFFFFFFFu ? 1 : v + 1; }

// The longest wait of one read for a message, in tenths: between two reads the idle hook
// is run, so that a stop or a client that has gone ends the wait within a second.
constexpr int cREAD_WAIT_TENTHS = 5;

// How long a read that waits may take, in tenths: up to the earliest deadline of a pending
// request (0 once one has passed), so that a silent server is given up at its request's
// time-out and not at the end of a longer read.
int ReadWait() {
  int tenths = cREAD_WAIT_TENTHS;
  const uint32_t now = NativeClock();
  for (const PendingRequest& slot : gPending) {
    if (!slot.connection || !slot.timeout) continue;
    if (NativeClockReached(now, slot.deadline)) return 0;
    const uint32_t left = (slot.deadline - now + 9) / 10;  // hundredths to tenths, rounded up
    if (left < static_cast<uint32_t>(tenths)) tenths = static_cast<int>(left);
  }
  return tenths;
}

// Whether a pending request's deadline has passed. The deadline is its time-out from when
// it was sent, and the messages of its answer do not move it: the whole answer comes within
// the time-out, so a server that sends message after message (progress, warnings, parts
// that say more follow) cannot hold a request past it.
bool ADeadlinePassed() {
  const uint32_t now = NativeClock();
  for (const PendingRequest& slot : gPending)
    if (slot.connection && slot.timeout && NativeClockReached(now, slot.deadline)) return true;
  return false;
}

// Gives server `server` up while its answer is read: what it sent overran what was asked
// (codec trap `code`), or did not come whole within `seconds` (code 0). The requests on it
// end so, and the trap is followed with the error that says why.
[[noreturn]] void GiveUpAnswer(ServerAccess* sa, int server, int code, int seconds) {
  if (code != 0) {
    {
      const EndingAs unreadable(CSTS_ENDED_UNREADABLE, code);
      NetServerAccessDropServer(sa, server, (cSERVER_UNREADABLE_DOWN + CstsTrapText(code)).c_str());
    }
    FollowErrorTrap(code);
  }
  // What was set before belongs to another step: the give-up ends with this server lost,
  // in the words its drop set ("No answer from the server within N s").
  if (LastErrorCode() != 1) ClearError();
  {
    const EndingAs timedOut(CSTS_ENDED_TIMEOUT, 0, seconds);
    NetServerAccessDropServer(sa, server, (cSERVER_TIMEOUT_DOWN + std::to_string(seconds) + " s").c_str());
  }
  FollowCurrentError(ecCstsLost);
}

// How long the rest of a message from server `server` may take once its first bytes have
// come, in hundredths: the longest time-out of the requests pending on that server (the
// default time-out when none has one), so that an answer that stops part way is given up
// as one that never came.
uint32_t MessageLimit(int server) {
  uint32_t limit = 0;
  for (const PendingRequest& slot : gPending)
    if (slot.connection && slot.timeout > limit && NetServerAccessSlotServer(slot.sa, slot.connection) == server)
      limit = slot.timeout;
  return limit != 0 ? limit : static_cast<uint32_t>(gDefaultTimeout) * 100u;
}

// The longest wait of one read for the rest of a message, in tenths: between two reads the
// idle hook is run, so that a client that has gone ends the wait.
constexpr int cPIECE_WAIT_TENTHS = 5;

// Reads one message, waiting at most `wait` tenths for its first bytes; its server's number
// goes to `*server`. With `bufferedOnly` only a message whose bytes were already read ahead
// is taken: nothing more is asked of the sockets (what arrives later is read by the next
// dispatch).
int ReadMessage(mmHandle saHandle, uint8_t* buffer, char* serverName, int* server, int wait,
                bool bufferedOnly = false) {
  ServerAccess* sa = ServerAccessLock(saHandle);
  if (!sa) return 0;
  int result = 0;
  *server = -1;
  if (bufferedOnly && !NetServerAccessBuffered(sa)) {
    serverName[0] = '\0';
    ServerAccessUnlock(sa);
    return 0;
  }
  const bool trapped = ErrorTrapFollowed([&] {
    serverName[0] = '\0';
    int from = -1;
    int got = sa->Receive(&from, buffer, CSTS_REQHDRLEN, wait);
    if (got < 0) FollowErrorTrap(ecCstsLost);
    if (got == 0) return;
    *server = from;
    NetServerAccessServerName(sa, from, serverName);
    // The rest comes from the server that sent the first bytes. A server that stops inside a
    // message, or sends what cannot be a message, is given up: the stream can no longer be read.
    auto giveUp = [&](int code) { GiveUpAnswer(sa, from, code, 0); };
    // The whole message comes within its request's time-out (the server is then given up
    // as one that never answered). A cancel that comes meanwhile (the idle hook: the client
    // has gone, or a stop) ends the requests as cancelled and hangs the stream, broken now,
    // up without blame. False then.
    const uint32_t limit = MessageLimit(from);
    const uint32_t end = NativeClock() + limit;
    auto more = [&](int wanted) {
      for (;;) {
        const uint32_t now = NativeClock();
        if (NativeClockReached(now, end)) GiveUpAnswer(sa, from, 0, static_cast<int>(limit / 100));
        const uint32_t left = (end - now + 9) / 10;
        const int tenths = left < static_cast<uint32_t>(cPIECE_WAIT_TENTHS) ? static_cast<int>(left) : cPIECE_WAIT_TENTHS;
        const int n = sa->Receive(&from, buffer + got, wanted, tenths);
        if (n < 0) FollowErrorTrap(ecCstsLost);
        if (n > 0) {
          got += n;
          return true;
        }
        NativeIdle();
        if (Abandoning()) {
          CstsCancelRequests(0);
          NetServerAccessHangUp(sa, from);
          return false;
        }
      }
    };
    while (got < CSTS_REQHDRLEN)
      if (!more(CSTS_REQHDRLEN - got)) return;
    if (GetBEWord(buffer) != CSTS_MAGICVAL) giveUp(ecCstsMagic);
    const uint16_t length = GetBEWord(buffer + 2);
    const bool response = (GetBEWord(buffer + 6) & CSTS_RESP_BIT) != 0;
    if (length > CSTS_MAXMSG || length < CSTS_REQHDRLEN || (response && length < CSTS_RESPHDRLEN))
      giveUp(ecCstsShort);
    while (got < length)
      if (!more(length - got)) return;
    CoreAssertText(got <= length, "bytes_read <= bytes_needed");
    if (sa->log) CSTSLogMsg(sa->log, buffer, got);
    SetResponse(buffer, got);
    result = got;
  });
  ServerAccessUnlock(sa);
  if (trapped) NextErrorTrap();
  return result;
}

}  // namespace

void CstsAnswerUnreadable(ServerAccess* sa, int connection, int code) {
  if (sa == nullptr) return;
  NetServerAccessMarkUnreadable(sa, NetServerAccessSlotServer(sa->self, connection), CstsTrapText(code).c_str());
}

void CstsAnswerOverran(ServerAccess* sa, int connection, int code, int seconds) {
  GiveUpAnswer(sa, NetServerAccessSlotServer(sa->self, connection), code, seconds);
}

// ---- locking, handler, ids, buffers ----------------------------------------------------

ServerAccess* ServerAccessLock(mmHandle sa) {
  if (sa == mmHNULL) return nullptr;
  ServerAccess* object = static_cast<ServerAccess*>(mmLock(sa));
  object->Activate();
  return object;
}

void ServerAccessUnlock(ServerAccess* sa) {
  if (!sa) return;
  const mmHandle h = sa->self;
  sa->DeActivate();
  mmUnlock(h);
}

void ServerAccessDestroy(mmHandle handle) {
  if (handle == mmHNULL) return;
  ServerAccess* sa = static_cast<ServerAccess*>(mmLock(handle));
  if (sa->ActivateCount > 0) sa->DeActivate();
  sa->Destroy();
  mmUnlock(handle);
  mmFree(handle);
}

mmHandle RegisterEventHandler(mmHandle handler) {
  const mmHandle old = gHandler;
  gHandler = handler;
  gStopAll = false;
  return old;
}

mmHandle RegisteredEventHandler(void) { return gHandler; }
bool CstsStopAll(void) { return gStopAll; }
void CstsSetStopAll(void) { gStopAll = true; }

uint8_t* CstsAllocRequestBuffer(int size, mmHandle* handle) {
  *handle = mmAlloc(static_cast<uint32_t>(size), mmBLOCK | mmZERO, 2, 0);
  return static_cast<uint8_t*>(mmLock(*handle));
}

void CstsFreeRequestBuffer(mmHandle handle) {
  if (handle == mmHNULL) return;
  mmUnlock(handle);
  mmFree(handle);
}

uint32_t CstsNewRequestId(int which) {
  if (which & 2) gSetId = Advance(gSetId);
  if (which & 1) gRequestId = Advance(gRequestId);
  return (which & 1) ? gRequestId : gSetId;
}

uint32_t CstsCurrentRequestId(void) { return gRequestId; }
uint32_t CstsCurrentSetId(void) { return gSetId; }
void CstsSetRequestIds(uint32_t requestId, uint32_t setId) {
  gRequestId = requestId;
  gSetId = setId;
}

bool CstsSetAbandon(bool on) {
  const bool old = gAbandonSwitch;
  gAbandonSwitch = on;
  if (on && LastErrorCode() == 1) ClearError();
  return old;
}

int CstsPendingCount(void) { return gPendingCount; }
bool CstsRequestPending(uint32_t reqID) {
  for (const PendingRequest& slot : gPending)
    if (StillPending(slot, reqID)) return true;
  return false;
}
PendingRequest CstsPendingSlot(int i) { return i >= 0 && i < CSTS_MAXPENDING ? gPending[i] : PendingRequest{}; }

// ---- sending ----------------------------------------------------------------

void CstsSendRequest(ServerAccess* sa, int connection, const uint8_t* message, int length, uint16_t flags,
                     void* user, CstsCallback callback) {
  // A full table waits for a slot (on the sockets, not by polling in turn); a callback
  // inside the dispatcher cannot wait.
  while (gPendingCount >= CSTS_MAXPENDING) {
    if (gDispatching) BadEnd(0xFB21);
    Dispatch(0, true);
  }
  if (!callback) {
    if (length <= 0) return;  // the request failed to build; its error is set
    if (sa->log) CSTSLogMsg(sa->log, message, length);
    const bool sent = !Abandoning() && sa->Send(connection, message, length, nullptr);
    if (!sent) SendFailed();
    return;
  }
  PendingRequest* slot = nullptr;
  for (PendingRequest& s : gPending)
    if (s.connection == 0) {
      slot = &s;
      break;
    }
  if (!slot) BadEnd(0xFB21);
  *slot = PendingRequest{};
  slot->sa = sa->self;
  slot->connection = connection;
  slot->reqID = gRequestId;
  slot->setID = gSetId;
  slot->type = length >= CSTS_REQHDRLEN ? GetBEWord(message + 6) : 0;
  slot->flags = flags;
  slot->user = user;
  slot->callback = callback;
  ++gPendingCount;
  const uint32_t id = slot->reqID;
  if (length <= 0) {
    EndWithoutMessage(*slot);
    return;
  }
  if (sa->log) CSTSLogMsg(sa->log, message, length);
  int timeout = (flags & CSTS_RQ_TIMEOUT) ? (flags & 0xFFF) : gDefaultTimeout;
  const bool sent = !Abandoning() && sa->Send(connection, message, length, &timeout);
  if (sent) {
    if (StillPending(*slot, id) && timeout > 0) {
      slot->timeout = static_cast<uint32_t>(timeout) * 100;
      slot->deadline = NativeClock() + slot->timeout;
    }
    return;
  }
  if (StillPending(*slot, id)) {
    // Not sent because it was given up (its client has gone, or a stop): cancelled, not lost.
    if (Abandoning()) {
      const EndingAs cancelled(CSTS_ENDED_CANCELLED);
      EndWithoutMessage(*slot);
    } else {
      EndWithoutMessage(*slot);
    }
  }
  SendFailed();
}

void CstsSetDefaultTimeout(int seconds) {
  gDefaultTimeout = seconds > 0 && seconds <= 0xFFF ? seconds : CSTS_DEFAULT_TIMEOUT;
}

int CstsDefaultTimeout() { return gDefaultTimeout; }

void CstsCancelRequests(uint32_t reqID) {
  for (PendingRequest& slot : gPending) {
    if (!slot.connection || (reqID != 0 && slot.reqID != reqID)) continue;
    uint8_t cancel[CSTS_MAXMSG];
    InitRequest(cancel, CSTS_PROTOCOL, CSTS_MSG_CANCEL, slot.reqID, 0);
    const int len = EndRequest();
    if (ServerAccess* sa = ServerAccessLock(slot.sa)) {
      if (sa->log) CSTSLogMsg(sa->log, cancel, len);
      sa->Send(slot.connection, cancel, len, nullptr);
      ServerAccessUnlock(sa);
    }
    const EndingAs cancelled(CSTS_ENDED_CANCELLED);
    EndWithoutMessage(slot);
  }
}

void CstsEndConnectionRequests(ServerAccess* sa, int connection) {
  for (PendingRequest& slot : gPending) {
    if (!slot.connection) continue;
    if (sa && slot.sa != sa->self) continue;
    if (connection != 0 && slot.connection != connection) continue;
    EndWithoutMessage(slot);
  }
}

// ---- dispatching ----------------------------------------------------------------

int CstsReadMessage(mmHandle sa, uint8_t* buffer, char* serverName, bool wait) {
  int server;
  return ReadMessage(sa, buffer, serverName, &server, wait ? cREAD_WAIT_TENTHS : 0);
}

void DispatchResponse(uint32_t reqSetID) { Dispatch(reqSetID, false); }

namespace {

// DispatchResponse; with `untilRoom`, waits only until the table of pending requests has
// a free slot (reqSetID 0).
void Dispatch(uint32_t reqSetID, bool untilRoom) {
  if (gDispatching) {
    CoreAssertText(reqSetID == CSTS_POLL, "reqSetID == HIGHVAL (reqSetID)");
    return;
  }
  gDispatching = true;
  bool wait = reqSetID != CSTS_POLL;
  const uint32_t set = reqSetID == CSTS_POLL ? 0 : reqSetID;
  auto waitedFor = [&] { return untilRoom ? gPendingCount >= CSTS_MAXPENDING : AnyWaitedFor(set); };
  bool received = false;
  mmHandle bufferHandle = mmHNULL;
  uint8_t* buffer = nullptr;
  char server[SA_NAMESIZE + 16] = "";
  CstsMsgHeader last{};
  bool haveLast = false;
  int from = -1;  // the server of the message being read or dispatched

  bool again = true;
  while (again) {
    again = ErrorTrapFollowed([&] {
      while (true) {
        if (!buffer) buffer = CstsAllocRequestBuffer(CSTS_MAXMSG, &bufferHandle);
        // The idle hook may give up what is waited for (error 1): before a read waits.
        NativeIdle();
        if (Abandoning()) {
          CstsCancelRequests(0);
          return;
        }
        if (wait && !waitedFor()) wait = false;
        from = -1;
        // Once nothing is waited for, the messages already here are drained: the ones
        // read ahead with the last one (the usual case is none, and no system call).
        const int n = gNetSA ? ReadMessage(gNetSA, buffer, server, &from, wait ? ReadWait() : 0, received && !wait) : 0;
        if (n == 0) return;
        received = true;
        const CstsMsgHeader* h = GetMsgHeader();
        last = *h;
        haveLast = true;
        const bool isText = !(h->msgtype & CSTS_RESP_BIT);
        if (h->msgtype == CSTS_MSG_USER) {
          DispatchServerMessage(server);
        } else {
          PendingRequest* slot = nullptr;
          if (h->reqID != 0 && gPendingCount > 0)
            for (PendingRequest& s : gPending)
              if (s.connection && s.reqID == h->reqID && NetServerAccessSlotServer(s.sa, s.connection) == from) {
                slot = &s;
                break;
              }
          if (slot) {
            const uint32_t id = slot->reqID;
            if (!isText) {
              if (h->msgtype != (slot->type | CSTS_RESP_BIT)) FollowErrorTrap(ecCstsWrongType);
              if (slot->continued) ContinuedResponse(&slot->state);
              MarkUnreadable(from, "");  // read whole: unless the callback finds it cannot be
              const bool done = slot->callback(slot->user, h);
              if (StillPending(*slot, id)) {
                if (done) {
                  FreeSlot(*slot);
                } else {
                  GetRespState(&slot->state);
                  slot->continued = true;
                }
              }
            } else if (h->msgtype == CSTS_MSG_ERROR || h->msgtype == CSTS_MSG_WARNING) {
              DispatchErrorResponse(slot, h, server);
            } else if (slot->flags & CSTS_RQ_PROGRESS) {
              slot->callback(slot->user, h);
            }
          } else if (WasGivenUp(h->reqID, from)) {
            // The late answer of a request given up: it answers nothing now.
          } else if (!isText || h->msgtype == CSTS_MSG_ERROR || h->msgtype == CSTS_MSG_WARNING) {
            DropUnrequested(h, server);
          }
        }
        if (!waitedFor()) wait = false;
        // A request past its time-out is given up below, however busy its server is; what
        // had come in time was dispatched first.
        if (ADeadlinePassed()) return;
      }
    });
    if (again) {
      CstsFreeRequestBuffer(bufferHandle);
      bufferHandle = mmHNULL;
      buffer = nullptr;
      DispatchTrappedError(haveLast ? &last : nullptr, server, from);
      wait = false;
    }
  }
  CstsFreeRequestBuffer(bufferHandle);

  // Requests whose deadline has passed (nothing came in time, or not the whole answer) are
  // put to the user.
  if (gPendingCount > 0) {
    for (PendingRequest& slot : gPending) {
      if (!slot.connection || !slot.timeout || !NativeClockReached(NativeClock(), slot.deadline)) continue;
      const uint32_t id = slot.reqID;
      const EndingAs timedOut(CSTS_ENDED_TIMEOUT, 0, static_cast<int>(slot.timeout / 100));
      ServerAccessKill(slot.sa, slot.connection, true);
      if (StillPending(slot, id)) slot.deadline = NativeClock() + slot.timeout;
    }
  }
  gDispatching = false;
}

}  // namespace

// ---- hooks, kill, busy, errors ----------------------------------------------------------

SALogHook SALogTo(ServerAccess* sa, SALogHook hook) {
  const SALogHook old = sa->logHook;
  sa->logHook = hook;
  return old;
}

bool SALogCall(ServerAccess* sa, int connection, int length, const void* data, const char* text) {
  if (!sa->logHook) return false;
  if (length != 0) sa->logHook(sa, connection, length, data, text);
  return true;
}

void ServerAccessKill(mmHandle handle, int connection, bool mayWait) {
  if (handle == mmHNULL) return;
  ServerAccess* sa = ServerAccessLock(handle);
  sa->KillConnection(connection, mayWait);
  ServerAccessUnlock(sa);
}

void ServerAccessNotifyBusy(int kind, ServerAccess* sa, int connection) {
  if (kind == BUSY_END) {
    if (gBusyCount == 0) return;
    gBusyCount = 0;
    WithHandler([](EventHandler* e) { e->Busy(BUSY_END, "", "", ""); });
    return;
  }
  ++gBusyCount;
  char server[81] = "", dbShort[SA_SHORTNAMESIZE] = "", dbLong[43] = "";
  if (sa && connection > 0) {
    sa->GetConnectionInfo(connection, nullptr, server, nullptr, nullptr);
    if (kind >= BUSY_OPEN) sa->GetDatabaseName(connection, dbShort, dbLong);
  }
  WithHandler([&](EventHandler* e) { e->Busy(kind, server, dbShort, dbLong); });
}

void ServerAccessNotifyConnecting(const char* serverName) {
  ++gBusyCount;
  char server[80];
  std::snprintf(server, sizeof server, "%s", serverName ? serverName : "");
  WithHandler([&](EventHandler* e) { e->Busy(BUSY_CONNECT, server, "", ""); });
}

int CstsGetErrorText(char* userMessage, char* developerMessage) {
  const char* end;
  const char* v = FindReqKeyword(kwUSERMSG, &end);
  StripDupQuotes(v, end, userMessage, 80);
  v = FindReqKeyword(kwDEVMSG, &end);
  StripDupQuotes(v, end, developerMessage, 80);
  char code[8];
  v = FindReqKeyword(kwERRORCODE, &end);
  StripDupQuotes(v, end, code, sizeof code);
  return std::atoi(code);
}

std::string CstsServerErrorWords(int code, const char* userMessage, const char* developerMessage) {
  const char* text = userMessage != nullptr && *userMessage != '\0' ? userMessage
                     : developerMessage != nullptr                    ? developerMessage
                                                                      : "";
  return "server error " + std::to_string(code) + (*text != '\0' ? ": " : "") + text;
}

bool EventLogin(const char* server, int kind, const ServerInfo* info, int* result, LoginCredentials* credentials,
                const char* address, bool foreign) {
  return WithHandler([&](EventHandler* e) {
    UtCopyToField(e->serverAddress, sizeof e->serverAddress, address != nullptr ? address : "");
    e->foreign = foreign ? 1 : 0;
    *result = e->Login(server, kind, info);
    if (credentials) {
      std::memcpy(credentials->user, e->user, sizeof e->user);
      std::memcpy(credentials->password, e->password, sizeof e->password);
      std::memcpy(credentials->address, e->address, sizeof e->address);
      credentials->user[sizeof e->user - 1] = credentials->password[sizeof e->password - 1] =
          credentials->address[sizeof e->address - 1] = '\0';
      credentials->secure = e->secure;
      credentials->relogin = e->relogin;
    }
  });
}

void EventMessage(const char* server, const char* text) {
  WithHandler([&](EventHandler* e) { e->Message(server, text); });
}

void EventDxpError(const char* server, const char* dbShort, const char* dbLong, uint32_t reqID, bool isError,
                   int code, const char* user, const char* dev) {
  WithHandler([&](EventHandler* e) { e->DxpError(server, dbShort, dbLong, reqID, isError, code, user, dev); });
}

bool EventNotResponding(const char* server, const char* dbShort, const char* dbLong, bool mayWait) {
  bool giveUp = true;
  WithHandler([&](EventHandler* e) { giveUp = e->NotResponding(server, dbShort, dbLong, mayWait); });
  return giveUp;
}

// ---- senders ----------------------------------------------------------------

CstsRequest::CstsRequest(int type) {
  buffer_ = CstsAllocRequestBuffer(CSTS_MAXMSG, &handle_);
  InitRequest(buffer_, CSTS_PROTOCOL, type, CstsNewRequestId(3), 0);
}

CstsRequest::~CstsRequest() { CstsFreeRequestBuffer(handle_); }

void CstsRequest::Text(CstsKeyword key, const char* value) {
  AppendReqKeyword(key);
  AppendReqString(value);
}

void CstsRequest::Number(CstsKeyword key, int32_t value) {
  AppendReqKeyword(key);
  AppendReqNumber(value);
}

void CstsRequest::Want(std::initializer_list<CstsKeyword> keys) {
  StartInfoList();
  for (CstsKeyword k : keys) AppendReqKeyword(k);
}

void CstsRequest::Want(CstsKeyword key) { AppendReqKeyword(key); }

void CstsRequest::SendAndWait(ServerAccess* sa, int connection, uint16_t flags, void* context, CstsCallback callback,
                              int* state) {
  const int length = EndRequest();
  const uint32_t id = CstsCurrentRequestId();
  CstsSendRequest(sa, connection, buffer_, length, flags, context, callback);
  while (*state == SV_WAITING && CstsRequestPending(id)) DispatchResponse(0);
  if (CstsRequestPending(id)) CstsCancelRequests(id);
  if (*state == SV_WAITING) *state = SV_FAILED;
}

bool CstsNoAnswer(int* state) {
  if (*state == SV_WAITING) *state = SV_FAILED;
  return true;
}

CstsEnding CstsLastEnding(void) { return gLastEnding; }

CstsEnding CstsCurrentEnding(void) { return gEnding; }

std::string CstsEndingText(const CstsEnding& ending, const char* request, const char* answer) {
  switch (ending.kind) {
    case CSTS_ENDED_TIMEOUT:
      return std::string("no answer to ") + request + " within " + std::to_string(ending.seconds) + " s";
    case CSTS_ENDED_UNREADABLE:
      return std::string(answer) + " could not be read: " + CstsTrapText(ending.code);
    case CSTS_ENDED_CANCELLED:
      return std::string(request) + " was cancelled";
    case CSTS_ENDED_REFUSED:
      return std::string(request) + " was refused: " + ending.refusal;
    default:
      return std::string("the connection was lost while waiting for ") + answer;
  }
}
