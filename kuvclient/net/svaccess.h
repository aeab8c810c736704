// The request engine and the conversations with a server as such.
//
// Engine: a sender builds a request (ccsts.h) in a buffer from CstsAllocRequestBuffer and
// hands it to CstsSendRequest with a callback; the engine keeps a PendingRequest (at most 3),
// sends it through the server access, and DispatchResponse later reads what the servers
// send and gives each message to the callback of the request it answers (matched by server
// and request id), reports errors, warnings and server messages to the registered
// EventHandler, watches time-outs and recovers from protocol errors and lost connections.
// Senders wait with DispatchResponse(0) in a loop until their callback marks them done,
// inside busy notices. Single-threaded; DispatchResponse is not re-entrant.
//
// Server conversations: server information (256), login (257, with a salt first in modes 2
// and 3, and a password change 10005 when the password has expired), logout (280), server
// date (10099) and the database list (262) into database-information Config objects.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "lib/base/mm.h"
#include "kuvclient/net/eventhandler.h"
#include "kuvclient/net/serveraccess.h"
#include "kuvclient/csts/ccsts.h"

// ---- request engine ----------------------------------------------------------------

// The connection to a server was lost, or given up after its time-out.
inline constexpr int ecCstsLost = 0xFB23;
// A server answered a request with an error (the argument is its code).
inline constexpr int ecCstsServerError = 0xFB28;
// A server refused the database list; the message names the server, "'NAME' (ADDRESS)",
// and its error in words.
inline constexpr int ecCstsListRefused = 0xFB29;

// Completion states of a sender's conversation.
enum { SV_WAITING = 0, SV_DONE = 1, SV_FAILED = 2, SV_REFUSED = 3 };

// A request's callback: the message for it, or null when the request ends without one.
// True ends the request; false keeps it pending (more messages of a response follow).
typedef bool (*CstsCallback)(void* user, const CstsMsgHeader* header);

// Request flags.
inline constexpr uint16_t CSTS_RQ_TIMEOUT = 0x1000;   // the low 12 bits are the time-out in seconds
inline constexpr uint16_t CSTS_RQ_PROGRESS = 0x2000;  // progress (275) and other messages to the callback
inline constexpr uint16_t CSTS_RQ_ERRORS = 0x4000;    // errors (type 1) to the callback
inline constexpr uint16_t CSTS_RQ_WARNINGS = 0x8000;  // warnings (type 2) to the callback
inline constexpr int CSTS_DEFAULT_TIMEOUT = 30;       // seconds, without CSTS_RQ_TIMEOUT
inline constexpr int CSTS_MAXPENDING = 3;

// The time-out of the requests sent without CSTS_RQ_TIMEOUT, for the process: seconds
// from 1 to 4095; 0 or a value out of range restores CSTS_DEFAULT_TIMEOUT.
void CstsSetDefaultTimeout(int seconds);
int CstsDefaultTimeout();

struct PendingRequest {
  mmHandle sa;          // the server access whose Send was used
  int connection;       // 0: the slot is free
  uint32_t reqID;
  uint32_t setID;
  uint16_t type;
  uint32_t timeout;     // hundredths of a second, 0: none
  uint32_t deadline;    // NativeClock value
  uint16_t flags;
  void* user;
  CstsCallback callback;
  bool continued;       // the response began in an earlier message
  CstsRespState state;
};

inline constexpr uint32_t CSTS_POLL = 0xFFFFFFFFu;  // DispatchResponse: poll once

// Whether an address text can be called: "prefix/2/host/port" with the parts in bounds
// and a port from 1 to 65535 (the form of the server_addrN items). `*portOutOfRange`, when
// given, is set when that port is the only fault.
bool ValidServerAddress(const char* address, bool* portOutOfRange = nullptr);

ServerAccess* ServerAccessLock(mmHandle sa);
void ServerAccessUnlock(ServerAccess* sa);
// DeActivate, Destroy and free.
void ServerAccessDestroy(mmHandle sa);

// Installs the client's handler (null removes it), clears the stop-all flag, answers the
// previous handle.
mmHandle RegisterEventHandler(mmHandle handler);
// The registered handler's handle (null: none).
mmHandle RegisteredEventHandler(void);
// The stop-all flag: set when the user stops all logins.
bool CstsStopAll(void);
void CstsSetStopAll(void);

// A locked buffer of `size` bytes (1,024 for requests and receive buffers).
uint8_t* CstsAllocRequestBuffer(int size, mmHandle* handle);
void CstsFreeRequestBuffer(mmHandle handle);

// Bit 2 advances the set id, bit 1 the request id (each skipping 0xFFFFFFFF: after
// 0xFFFFFFFE comes 1); answers the request id when bit 1 was given, else the set id.
uint32_t CstsNewRequestId(int which);
uint32_t CstsCurrentRequestId(void);
uint32_t CstsCurrentSetId(void);
// Sets both counters (for tests of the wrap).
void CstsSetRequestIds(uint32_t requestId, uint32_t setId);

// Sends a request built by the caller (`length` 0: the request failed to build; it ends at
// once). Without a callback nothing is kept pending.
void CstsSendRequest(ServerAccess* sa, int connection, const uint8_t* message, int length, uint16_t flags,
                     void* user, CstsCallback callback);
// 0 waits for any pending request, CSTS_POLL polls once, another value waits for the
// requests of that set.
void DispatchResponse(uint32_t reqSetID);
// Cancels the pending requests with that id (0: all): a cancel message (type 3) goes out,
// the callback is told with no message, the slot is freed.
void CstsCancelRequests(uint32_t reqID);
// Ends every pending request on the connection (sa null or connection 0: all) with no message.
void CstsEndConnectionRequests(ServerAccess* sa, int connection);
// Reads one whole message into `buffer` (CSTS_MAXMSG bytes); its server's name (64 bytes)
// into `serverName`. Answers its length, 0 when nothing arrived.
int CstsReadMessage(mmHandle sa, uint8_t* buffer, char* serverName, bool wait);
// The number of pending requests; whether the request with that id is one of them.
int CstsPendingCount(void);
bool CstsRequestPending(uint32_t reqID);
// A copy of pending slot i (0-2) for inspection.
PendingRequest CstsPendingSlot(int i);

// While on (the default) and the error code is 1 (the user's cancel), nothing is sent and
// pending requests are cancelled. Answers the old value.
bool CstsSetAbandon(bool on);

SALogHook SALogTo(ServerAccess* sa, SALogHook hook);
// Gives `length` bytes of `data` (and `text`) to the record trace hook, nothing when
// `length` is 0; false when no hook is set.
bool SALogCall(ServerAccess* sa, int connection, int length, const void* data, const char* text);
void ServerAccessKill(mmHandle sa, int connection, bool mayWait);

// Busy notices to the handler's Busy: kind 0 ends a busy state (when one was begun);
// kinds 2-7 take the names from the connection. Kind 1 names the server being connected.
void ServerAccessNotifyBusy(int kind, ServerAccess* sa, int connection);
void ServerAccessNotifyConnecting(const char* serverName);

// The current text message's UM (79 characters), DM (79) and EC; answers EC as a number.
int CstsGetErrorText(char* userMessage, char* developerMessage);
// An error or warning the server answered, in words: "server error 20: TEXT" (its user
// message, else its developer message).
std::string CstsServerErrorWords(int code, const char* userMessage, const char* developerMessage);

// ---- senders ----------------------------------------------------------------
// One request of a sender: built in its own buffer under a new request and set id, sent,
// and waited for until the callback settles the sender's state (SV_* below). A request still
// pending when the wait ends is cancelled, so that its callback never sees a finished sender.
class CstsRequest {
 public:
  explicit CstsRequest(int type);
  ~CstsRequest();
  CstsRequest(const CstsRequest&) = delete;
  CstsRequest& operator=(const CstsRequest&) = delete;

  void Text(CstsKeyword key, const char* value);
  void Number(CstsKeyword key, int32_t value);
  // Starts the wanted list with these keys; Want(key) adds one more.
  void Want(std::initializer_list<CstsKeyword> keys);
  void Want(CstsKeyword key);
  void SendAndWait(ServerAccess* sa, int connection, uint16_t flags, void* context, CstsCallback callback,
                   int* state);

 private:
  mmHandle handle_ = mmHNULL;
  uint8_t* buffer_ = nullptr;
};
// For a callback given no message: a sender still waiting has failed. Answers true.
bool CstsNoAnswer(int* state);

// Why a request ended without an answer: its connection was lost (or could not be sent on),
// its time-out passed, what the server sent could not be read (`code`: the codec's trap
// code), or it was cancelled.
enum { CSTS_ENDED_LOST = 1, CSTS_ENDED_TIMEOUT, CSTS_ENDED_UNREADABLE, CSTS_ENDED_CANCELLED, CSTS_ENDED_REFUSED };
struct CstsEnding {
  uint32_t reqID = 0;
  int kind = 0;
  int code = 0;     // CSTS_ENDED_UNREADABLE: the codec's trap code; CSTS_ENDED_REFUSED: the server's
  int seconds = 0;  // CSTS_ENDED_TIMEOUT: the request's time-out
  std::string refusal;  // CSTS_ENDED_REFUSED: the server's error in words (CstsServerErrorWords)
};
// The last request that ended without an answer, and why.
CstsEnding CstsLastEnding(void);
// Why the requests that end now end (kind and time-out; no request id).
CstsEnding CstsCurrentEnding(void);
// That ending in words for a log, `request` naming the request ("the login request") and
// `answer` its answer ("the login answer"): "no answer to the login request within 30 s",
// "the login answer could not be read: CSTS response does not answer its request", "the
// connection was lost while waiting for the login answer", "the login request was refused:
// server error 20: TEXT" (an error answer to a request that leaves errors to the engine).
std::string CstsEndingText(const CstsEnding& ending, const char* request, const char* answer);
// For a response callback whose answer overran what its request asked: more records
// (`code`, the codec's trap code, the answer unreadable) or more time (`seconds`, code 0,
// the request timed out). The server of `connection` is given up, its requests end so, and
// the trap is followed with the error that says why.
[[noreturn]] void CstsAnswerOverran(ServerAccess* sa, int connection, int code, int seconds);
// For a response callback that found its answer unreadable (codec trap `code`) and ends the
// request itself: the server of `connection` is marked as the one whose answer could not be
// read, as the engine marks it for a trap that crosses it.
void CstsAnswerUnreadable(ServerAccess* sa, int connection, int code);
// Why a server is left out: `down`, the cause in words (CstsEndingText), kept as the
// server's reason; `said`, what the log says the server did, after its name: "did not
// answer the login request within 30 s", "refused the server information request: server
// error 20: TEXT", "sent an unreadable login answer: ...", "lost its connection during the
// login request".
struct ServerFault {
  std::string down;
  std::string said;
};
ServerFault CstsEndingFault(const CstsEnding& ending, const char* request, const char* answer);

// ---- the handler, called by the engine and the server access ----------------------------
// Each locks and activates the registered handler around the call; false when none.
bool EventLogin(const char* server, int kind, const ServerInfo* info, int* result, LoginCredentials* credentials,
                const char* address = "", bool foreign = false);
void EventMessage(const char* server, const char* text);
void EventDxpError(const char* server, const char* dbShort, const char* dbLong, uint32_t reqID, bool isError,
                   int code, const char* user, const char* dev);
bool EventNotResponding(const char* server, const char* dbShort, const char* dbLong, bool mayWait);

// ---- server conversations ----------------------------------------------------------------
// Request 256: fills `info` and stores it with the server. True on success.
bool ReadServerInfo(ServerAccess* sa, int connection, ServerInfo* info, ServerFault* why = nullptr);
// Logs in when the server wants it: 0 logged in (or no login needed), 1 failed (also without
// an event handler), or the non-zero value with which the user stopped. The credentials used
// go to the outputs given (SA_USERSIZE, SA_PASSWORDSIZE and SA_ADDRESSSIZE bytes).
int UserLogin(ServerAccess* sa, int connection, char* user, char* password, char* address);
// Request 280, only when logged in.
void UserLogout(ServerAccess* sa, int connection);
// Request 10099. True when answered.
bool ServerDate(ServerAccess* sa, int connection, int32_t dayIncrement, int32_t periodIncrement, int32_t* date,
                int32_t* time);
// Request 262 into Config objects appended to the list handle (an array of Config handles,
// made when null). Answers 0 or the login's result.
int ReadDatabaseList(ServerAccess* sa, int connection, mmHandle* list, int32_t* count, const char* address,
                     int addressLength);
// Builds and sends the login (with the salt request first in modes 2 and 3); `*state` goes
// to SV_DONE, SV_FAILED (with `*why`, when given, saying why) or SV_REFUSED (with `*kind`
// the failure kind). Waits for the answer.
void SendLoginRequest(ServerAccess* sa, int connection, const char* user, const char* password,
                      const char* address, bool secure, bool relogin, int* state, int* kind,
                      ServerFault* why = nullptr);
// The password as sent in mode 1, 2 or 3 (empty: none can be made). `salt` is the server's.
// Exposed for tests; no password is logged.
bool LoginPasswordForm(int mode, const char* password, const char* salt, char* out, size_t size);
