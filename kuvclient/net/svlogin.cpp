// Conversations with a server as such: server information, login (with salt and password
// change), logout, server date and the database list.
#include <crypt.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "lib/base/errtrap.h"
#include "lib/ipc/ipc.h"
#include "lib/util/config.h"
#include "lib/util/miscutil.h"
#include "lib/util/password.h"
#include "kuvclient/net/netaccess_internal.h"
#include "kuvclient/net/nutils.h"
#include "kuvclient/net/svaccess.h"

namespace {

// Formats a 32-bit value as eight lower-case hex digits, zero-padded, so 0x1A2B gives "00001a2b";
// the buffer holds the eight digits and the terminator.
std::string Hex8(uint32_t v) {
  char b[9];
  std::snprintf(b, sizeof b, "%08lx", static_cast<unsigned long>(v));
  return b;
}

// ---- server information ----------------------------------------------------------------

struct InfoContext {
  // Stays SV_WAITING until the callback settles it; ReadServerInfo counts only SV_DONE as success.
  int state = SV_WAITING;
  // The caller's ServerInfo, filled in place by ServerInfoResponse.
  ServerInfo* info;
};

// Fills the ServerInfo from record 0 of the response. With no message, CstsNoAnswer fails a sender
// that is still waiting. A message that is not a response ends the request but leaves the state as
// it is, so the caller does not see success.
bool ServerInfoResponse(void* user, const CstsMsgHeader* h) {
  InfoContext* c = static_cast<InfoContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  // A response without record 0 cannot fill the info, so it is followed as an error trap instead
  // of leaving the fields empty.
  if (FindRespRec(0) != RECORD_FOUND) FollowErrorTrap(ecCstsMissing);
  ServerInfo* i = c->info;
  // The items must keep the order of the keys ReadServerInfo passes to Want, because the record is
  // unpacked by position. Text fields are bounded by the size of their own array.
  RESP_ITEM items[] = {{i->serverId, RespText(sizeof i->serverId), 0, 0},
                       {i->serverName, RespText(sizeof i->serverName), 0, 0},
                       {&i->serverType, RESP_LONG, 0, 0},
                       {i->serverDesc, RespText(sizeof i->serverDesc), 0, 0},
                       {i->prefix, RespText(sizeof i->prefix), 0, 0},
                       {&i->version, RESP_LONG, 0, 0},
                       {&i->loginReq, RESP_LONG, 0, 0},
                       {i->orgId, RespText(sizeof i->orgId), 0, 0},
                       {i->orgName, RespText(sizeof i->orgName), 0, 0},
                       {i->siteId, RespText(sizeof i->siteId), 0, 0},
                       {i->siteName, RespText(sizeof i->siteName), 0, 0},
                       {nullptr, RESP_END, 0, 0}};
  UnpackRespRec(items);
  c->state = SV_DONE;
  return true;
}

// ---- login ----------------------------------------------------------------

struct LoginContext {
  // Set to SV_DONE, SV_REFUSED or, through CstsNoAnswer, failed; SendLoginRequest reads it after
  // each wait.
  int state = SV_WAITING;
  // The login failure kind from KindOf; it is passed back to the event handler on the next try.
  int kind = 0;
  // Set only for the salt request, so that the login request itself never overwrites the salt.
  bool saltForm = false;
  // Eight characters and a terminator. An empty salt after the salt request means the server gave
  // none.
  char salt[9] = "";
  // The server name used in EventDxpError reports; it points into the caller's ServerInfo.
  const char* server = "";
};

// Maps a server error code to a login failure kind: 3 means expired, 11 and 12 mean invalid, 18
// means busy, and any other code is EH_LOGIN_OTHER.
int KindOf(int code) {
  switch (code) {
    case 3: return EH_LOGIN_EXPIRED;
    case 11:
    case 12: return EH_LOGIN_INVALID;
    case 18: return EH_LOGIN_BUSY;
    default: return EH_LOGIN_OTHER;
  }
}

// Callback for both the salt request and the login request. These requests are sent with
// CSTS_RQ_ERRORS and CSTS_RQ_WARNINGS, so errors and warnings reach this callback. Either one
// refuses the login.
bool LoginResponse(void* user, const CstsMsgHeader* h) {
  LoginContext* c = static_cast<LoginContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (h->msgtype == CSTS_MSG_ERROR || h->msgtype == CSTS_MSG_WARNING) {
    char um[80], dm[80];
    const int code = CstsGetErrorText(um, dm);
    c->kind = KindOf(code);
    // Only unclassified codes are reported to the handler here. For the known kinds, UserLogin
    // asks the user again and passes the kind.
    if (c->kind == EH_LOGIN_OTHER) EventDxpError(c->server, "", "", h->reqID, h->msgtype == CSTS_MSG_ERROR, code, um, dm);
    c->state = SV_REFUSED;
    return true;
  }
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  // The salt is unpacked only for the salt request and only when record 0 is present. Otherwise
  // c->salt stays empty and SendLoginRequest fails with "gave no salt".
  if (c->saltForm && FindRespRec(0) == RECORD_FOUND) {
    RESP_ITEM items[] = {{c->salt, RespText(sizeof c->salt), 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
  }
  c->state = SV_DONE;
  return true;
}

// Accepts '.', '/', the digits and the ASCII letters, which is the salt alphabet of traditional
// crypt.
bool IsSaltChar(char ch) {
  return (ch >= '.' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z');
}

struct PlainContext {
  // Starts as SV_WAITING; only a message, or its absence through CstsNoAnswer, changes it.
  int state = SV_WAITING;
};

// Any message answers (a password change, a logout).
bool AnyAnswer(void* user, const CstsMsgHeader* h) {
  // Any message settles the sender as done. Only an ending without a message fails it, through
  // CstsNoAnswer.
  PlainContext* c = static_cast<PlainContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  c->state = SV_DONE;
  return true;
}

// A response answers; anything else does not.
bool ResponseAnswers(void* user, const CstsMsgHeader* h) {
  // A message that is not a response still ends the request, but leaves the state SV_WAITING.
  // SendLogout then reports false.
  PlainContext* c = static_cast<PlainContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (h->msgtype & CSTS_RESP_BIT) c->state = SV_DONE;
  return true;
}

// Request 280; true when a response answered it.
bool SendLogout(ServerAccess* sa, int connection) {
  // The busy notices bracket the wait, so the handler shows the server as busy only while the
  // logout is pending.
  PlainContext c;
  CstsRequest r(CSTS_REQ_LOGOUT);
  ServerAccessNotifyBusy(BUSY_SERVER, sa, connection);
  r.SendAndWait(sa, connection, 0, &c, ResponseAnswers, &c.state);
  ServerAccessNotifyBusy(BUSY_END, sa, connection);
  return c.state == SV_DONE;
}

// Sends the new password as the checksum of the hex checksum of the password. This is the same h1
// and h2 chain that mode 3 of LoginPasswordForm uses before it adds the salt.
bool SetPassword(ServerAccess* sa, int connection, const char* password) {
  // Precondition: the server access must already be activated by the caller.
  CoreAssertText(sa->ActivateCount > 0, "sa->ActivateCount > 0");
  const std::string h1 = Hex8(pw_encrypt(password));
  const std::string h2 = Hex8(pw_encrypt(h1.c_str()));
  PlainContext c;
  CstsRequest r(CSTS_REQ_SETPASSWORD);
  r.Text(kwPASSWORD, h2.c_str());
  // CSTS_RQ_ERRORS routes an error answer to AnyAnswer rather than to the engine's error
  // reporting.
  r.SendAndWait(sa, connection, CSTS_RQ_ERRORS, &c, AnyAnswer, &c.state);
  return c.state == SV_DONE;
}

// ---- database list ----------------------------------------------------------------

struct ListContext {
  // Settled by NetNextListRecord and CstsNoAnswer; ReadDatabaseList checks it for SV_FAILED.
  int state = SV_WAITING;
  // Counted across messages, so a list split over several messages keeps numbering its records. It
  // is checked against cDBLIST_MAX.
  int next = 0;  // the next record to read
  // These decide whether the indent and database-type items are unpacked. They must match what
  // ReadDatabaseList asked for with Want.
  bool wantIndent = false, wantType = false;
  ServerInfo info{};
  // Points into ReadDatabaseList's local copy of the address, which lives as long as this context.
  const char* address = "";
  mmHandle* list;
  int32_t* count;
  // Database ids already appended for this server. Non-database entries are never inserted.
  std::set<std::string> databases;  // the ids of the databases listed so far
};

// Grows the handle array by exactly one entry per call. For example, with *count 2 it resizes to
// three handles, stores the new handle at index 2 and sets *count to 3. The first call allocates
// zeroed memory.
void AppendConfig(mmHandle* list, int32_t* count, mmHandle config) {
  const uint32_t bytes = static_cast<uint32_t>(*count + 1) * sizeof(mmHandle);
  if (*list == mmHNULL)
    *list = mmAlloc(bytes, mmBLOCK | mmZERO, 5, 0);
  else
    *list = mmSetSize(*list, bytes);
  mmHandle* entries = static_cast<mmHandle*>(mmLock(*list));
  entries[*count] = config;
  mmUnlock(*list);
  ++*count;
}

// Destroys the entries of the list from `keep` on.
void DropEntries(mmHandle* list, int32_t* count, int32_t keep) {
  // Nothing to do without a list or when no entry lies past `keep`. Null entries are skipped, but
  // *count is still cut back to `keep`.
  if (*list == mmHNULL || *count <= keep) return;
  mmHandle* entries = static_cast<mmHandle*>(mmLock(*list));
  for (int32_t i = keep; i < *count; ++i) {
    if (entries[i] == mmHNULL) continue;
    Config* c = static_cast<Config*>(mmLock(entries[i]));
    ConfigDestroy(c);
    mmUnlock(entries[i]);
    mmFree(entries[i]);
    entries[i] = mmHNULL;
  }
  mmUnlock(*list);
  *count = keep;
}

// Empty or null text is not stored at all. The stored length includes the terminator.
void StoreText(Config* c, const char* tag, const char* text) {
  if (text && *text) ConfigStoreItem(c, tag, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// The server items every database entry of a server carries.
void StoreServerItems(Config* c, const ListContext& ctx) {
  // Every entry, database or not, carries the address, server id, name, prefix and the version
  // written as decimal text.
  StoreText(c, ":N01", ctx.address);
  StoreText(c, ":N10", ctx.info.serverId);
  StoreText(c, ":N11", ctx.info.serverName);
  StoreText(c, ":N12", ctx.info.prefix);
  char v[16];
  std::snprintf(v, sizeof v, "%d", ctx.info.version);
  StoreText(c, ":N13", v);
}

// The same database twice in one server's list would be offered twice: it is used once,
// and said once for the installation's life (the shared table DBTWICE, while it has room).
void WarnListedTwice(const ListContext& c, const char* id) {
  // The key pairs the address with the id, so the same id listed by two different servers is not
  // treated as a repeat.
  const std::string key = std::string(c.address) + " " + id;
  // Nothing is logged unless the shared table reports this key as new. This keeps the message to
  // once per address and id.
  if (!IPC_FirstInTable("DBTWICE", 64, 96, key.c_str())) return;
  // The name is bounded by strnlen because serverName may fill its array without a terminator.
  // Without a name, only the address is used.
  const std::string server = c.info.serverName[0] != '\0'
                                 ? "'" + std::string(c.info.serverName, strnlen(c.info.serverName, sizeof c.info.serverName)) +
                                       "' (" + c.address + ")"
                                 : std::string(c.address);
  IPC_LogMsg(0, "KUV server %s lists database %s more than once: it is used once\n", server.c_str(), id);
}

// The most database-list entries asked of one server (MAXRECS).
constexpr int32_t cDBLIST_MAX = 32767;

// Turns each record NetNextListRecord gives into one Config. The value NetNextListRecord leaves in
// `result` is returned: true ends the request, false keeps it pending for further messages of the
// list.
bool DBListResponse(void* user, const CstsMsgHeader* h) {
  ListContext* c = static_cast<ListContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  bool result = true;
  while (NetNextListRecord(c->next, &c->state, &result)) {
    // An answer that goes on past what was asked cannot be read as a list.
    if (c->next >= cDBLIST_MAX) FollowErrorTrap(ecCstsTooMany);
    const mmHandle handle = ConfigCreate();
    Config* cfg = static_cast<Config*>(mmLock(handle));
    ConfigActivate(cfg);
    char dates[80] = "";
    int32_t indent = 1, type = 0;
    RESP_ITEM items[12];
    int n = 0;
    // Positions follow the Want order in ReadDatabaseList. RESP_CONFIG items are stored in the
    // Config named by RespConfigObject under the given tag. The dates covered, the indent and the
    // type are unpacked into locals instead.
    items[n++] = {const_cast<char*>("L01"), RESP_CONFIG, 0, 0};
    items[n++] = {const_cast<char*>("L03"), RESP_CONFIG, 0, 0};
    items[n++] = {const_cast<char*>("L04"), RESP_CONFIG, 0, 0};
    items[n++] = {const_cast<char*>("D23"), RESP_CONFIG, 0, 0};
    items[n++] = {const_cast<char*>("L18"), RESP_CONFIG, 0, 0};
    items[n++] = {dates, RespText(sizeof dates), 0, 0};
    items[n++] = {const_cast<char*>("L07"), RESP_CONFIG, 0, 0};
    if (c->wantIndent) items[n++] = {&indent, RESP_LONG, 0, 0};
    if (c->wantType) items[n++] = {&type, RESP_LONG, 0, 0};
    // At most ten of the twelve slots are used, and the list ends with RESP_END.
    items[n] = {nullptr, RESP_END, 0, 0};
    // The target Config is set only for this unpack and then cleared, so later unpacks cannot
    // write into a Config that has already been released.
    RespConfigObject(cfg);
    UnpackRespRec(items);
    RespConfigObject(nullptr);
    // The indent item is at index 7 only when wantIndent is set. An indent the server did not send
    // falls back to 1.
    if (c->wantIndent && items[7].status != RESP_STORED) indent = 1;
    // Only the part before the first dash is kept as L17; for example, "1990-2020" is stored as
    // "1990".
    if (char* dash = std::strchr(dates, '-')) *dash = '\0';
    StoreText(cfg, "L17", dates);
    const char* setid = ConfigGetItem(cfg, "L07");
    // An entry whose set id starts with '$' is not a database. L32 records this, and L23 (the
    // type) is stored only for databases, as 0 when the type was not asked for.
    const bool database = !(setid && setid[0] == '$');
    ConfigStoreNumericValue(cfg, "L31", indent);
    ConfigStoreNumericValue(cfg, "L32", database ? 1 : 0);
    if (database) ConfigStoreNumericValue(cfg, "L23", c->wantType ? type : 0);
    StoreServerItems(cfg, *c);
    const char* id = ConfigGetItem(cfg, "L01");
    // A repeat is a database whose id is already in the set. insert returns false for the second
    // copy. Entries without an id are never counted as repeats.
    const bool again = database && id != nullptr && !c->databases.insert(id).second;
    if (again) WarnListedTwice(*c, id);
    ConfigDeActivate(cfg);
    mmUnlock(handle);
    // A repeat is destroyed and freed instead of appended. It is still counted in c->next, so the
    // record numbering stays aligned with the list.
    if (again) {
      ConfigDestroy(static_cast<Config*>(mmLock(handle)));
      mmUnlock(handle);
      mmFree(handle);
    } else {
      AppendConfig(c->list, c->count, handle);
    }
    ++c->next;
  }
  return result;
}

// While the database lists are read, a server whose login or list got no answer, or could
// not be read, counts as one that could not be reached: it is left out with its reason, and
// the error its loss set is cleared, since leaving it out accounts for it.
void ClearLoss() {
  // Only a lost connection or an unreadable answer is cleared. Other errors, including a user's
  // cancel, stay for the caller.
  const int code = LastErrorCode();
  if (code == ecCstsLost || CstsUnreadable(code)) ClearError();
}

// Why the request with id `id` got no answer; empty when it did not end so.
ServerFault EndedWithoutAnswer(uint32_t id, const char* request, const char* answer) {
  // The id check keeps an ending left by another request from being reported for this one. A kind
  // of 0 means no ending was recorded.
  const CstsEnding ending = CstsLastEnding();
  return ending.reqID == id && ending.kind != 0 ? CstsEndingFault(ending, request, answer) : ServerFault{};
}

// A fault in the words given, when the ending did not say.
ServerFault Otherwise(ServerFault fault, const char* down, const char* said) {
  // The fallback is used only when the ending gave no cause in words.
  if (fault.down.empty()) fault = {down, said};
  return fault;
}

}  // namespace

// ---- exported conversations ----------------------------------------------------------------

ServerFault CstsEndingFault(const CstsEnding& ending, const char* request, const char* answer) {
  // Strips a leading "the " from the answer name, so "the login answer" yields "sent an unreadable
  // login answer: ...".
  const std::string bare = std::strncmp(answer, "the ", 4) == 0 ? answer + 4 : answer;
  std::string said;
  switch (ending.kind) {
    case CSTS_ENDED_TIMEOUT:
      said = std::string("did not answer ") + request + " within " + std::to_string(ending.seconds) + " s";
      break;
    case CSTS_ENDED_UNREADABLE:
      said = "sent an unreadable " + bare + ": " + CstsTrapText(ending.code);
      break;
    case CSTS_ENDED_CANCELLED:
      said = std::string("was given up: ") + request + " was cancelled";
      break;
    case CSTS_ENDED_REFUSED:
      said = std::string("refused ") + request + ": " + ending.refusal;
      break;
    default:
      // Covers lost connections and any kind not listed above.
      said = std::string("lost its connection during ") + request;
  }
  return {CstsEndingText(ending, request, answer), said};
}

bool ReadServerInfo(ServerAccess* sa, int connection, ServerInfo* info, ServerFault* why) {
  // The info is zeroed first, so the fields the server does not send stay empty.
  std::memset(info, 0, sizeof *info);
  InfoContext c;
  c.info = info;
  // The prefix sent comes from KUV.ClientID in the configuration, or defaults to "QB$".
  const char* prefix = sa->configAddr ? ConfigGetItem(sa->configAddr, "KUV.ClientID") : nullptr;
  CstsRequest r(CSTS_REQ_SERVERINFO);
  r.Text(kwPREFIX, prefix ? prefix : "QB$");
  r.Number(kwMARKUPVERSION, 1);
  r.Want({kwSERVERID, kwSERVERNAME, kwSERVERTYPE, kwSERVERDESC, kwPREFIX, kwVERSION, kwLOGINREQ, kwORGID, kwORGNAME,
          kwSITEID, kwSITENAME});
  ServerAccessNotifyBusy(BUSY_SERVER, sa, connection);
  // Taken after the request has been built, so that EndedWithoutAnswer can match the ending to
  // this request.
  const uint32_t id = CstsCurrentRequestId();
  r.SendAndWait(sa, connection, 0, &c, ServerInfoResponse, &c.state);
  ServerAccessNotifyBusy(BUSY_END, sa, connection);
  if (c.state != SV_DONE) {
    if (why != nullptr)
      *why = Otherwise(EndedWithoutAnswer(id, "the server information request", "the server information answer"),
                       "no answer to the server information request",
                       "did not answer the server information request");
    return false;
  }
  // The server's stored flags are kept, and only its info is replaced by the new answer.
  ServerInfo current;
  const uint32_t flags = sa->GetServerInfo(connection, &current);
  sa->SetServerInfo(connection, info, flags, nullptr, nullptr, nullptr);
  return true;
}

// Builds the password field for login mode 1, 2 or 3. An "~~" password is decoded first. A
// password with a single leading '~' is taken to be the checksum already, so the rest is used as
// the checksum instead of computing it.
bool LoginPasswordForm(int mode, const char* password, const char* salt, char* out, size_t size) {
  if (size == 0) return false;
  out[0] = '\0';
  char plain[64];
  const char* pw = password ? password : "";
  // The scrambled form of a configuration file is turned back into the password first.
  if (std::strncmp(pw, "~~", 2) == 0) {
    pw_decode(pw, plain, sizeof plain);
    pw = plain;
  }
  const bool checksumForm = password && password[0] == '~' && password[1] != '~';
  switch (mode) {
    case 2: {
      // Mode 2 needs a two-character salt from the crypt alphabet. Anything else gives no password
      // form.
      if (!salt || std::strlen(salt) != 2 || !IsSaltChar(salt[0]) || !IsSaltChar(salt[1])) return false;
      // crypt_r needs its crypt_data zeroed before first use. Allocating it keeps the large struct
      // off the stack.
      auto data = std::make_unique<crypt_data>();
      std::memset(data.get(), 0, sizeof(crypt_data));
      const char* hashed = crypt_r(pw, salt, data.get());
      // A null, empty or '*'-prefixed result means crypt could not hash with this salt.
      if (!hashed || hashed[0] == '*' || hashed[0] == '\0') return false;
      return UtCopyToField(out, size, hashed);
    }
    case 3: {
      // Mode 3 chains three checksums: h1 of the password (or the given checksum), h2 of h1's hex
      // text, and h3 of h2 with the salt appended. For example, with salt "ab", h3 is the checksum
      // of h2 followed by "ab".
      const std::string h1 = checksumForm ? std::string(password + 1) : Hex8(pw_encrypt(pw));
      const std::string h2 = Hex8(pw_encrypt(h1.c_str()));
      const std::string h3 = Hex8(pw_encrypt((h2 + (salt ? salt : "")).c_str()));
      return UtCopyToField(out, size, h3.c_str());
    }
    default: {  // mode 1, and any other mode that asks for a login: the checksum
      return UtCopyToField(out, size, checksumForm ? password + 1 : Hex8(pw_encrypt(pw)).c_str());
    }
  }
}

void SendLoginRequest(ServerAccess* sa, int connection, const char* user, const char* password,
                      const char* address, bool secure, bool relogin, int* state, int* kind, ServerFault* why) {
  // Marks the sender failed and passes the fault to the caller, when a fault output was given.
  auto failed = [&](const ServerFault& fault) {
    *state = SV_FAILED;
    if (why) *why = fault;
  };
  ServerInfo info;
  sa->GetServerInfo(connection, &info);
  // The login mode is the loginReq value of the server info stored with the server.
  const int mode = info.loginReq;
  LoginContext c;
  c.server = info.serverName;
  *kind = 0;
  // Modes 2 and 3 first ask the server for a salt for this user, using a separate login request.
  // The same callback stores the salt in c.salt.
  if (mode == 2 || mode == 3) {
    c.saltForm = true;
    CstsRequest s(CSTS_REQ_LOGIN);
    if (secure) s.Number(kwSECURE, 1);
    s.Text(kwUSERNAME, user);
    s.Want({kwSALT});
    const uint32_t saltId = CstsCurrentRequestId();
    s.SendAndWait(sa, connection, CSTS_RQ_ERRORS | CSTS_RQ_WARNINGS, &c, LoginResponse, &c.state);
    // Refusing the salt request refuses the login. The kind goes back so UserLogin can ask the
    // user again.
    if (c.state == SV_REFUSED) {
      *state = SV_REFUSED;
      *kind = c.kind;
      return;
    }
    if (c.state != SV_DONE) {
      failed(Otherwise(EndedWithoutAnswer(saltId, "the salt request", "the salt answer"),
                       "the salt request got no answer", "did not answer the salt request"));
      return;
    }
    if (c.salt[0] == '\0') {
      failed({"the server gave no salt for the login", "gave no salt for the login"});
      return;
    }
  }
  // In modes other than 2 and 3, c.salt is still empty when the password form is made.
  char sent[64];
  if (!LoginPasswordForm(mode, password, c.salt, sent, sizeof sent)) {
    failed({"the password could not be put in the form the server asks for",
            "asks for a password form that cannot be made"});
    return;
  }
  LoginContext l;
  l.server = info.serverName;
  CstsRequest r(CSTS_REQ_LOGIN);
  // RELOGIN is sent only to servers above version 9, and CHECKIP only to servers above version 8.
  if (relogin && info.version > 9) r.Number(kwRELOGIN, 1);
  if (secure) r.Number(kwSECURE, 1);
  if (address && *address && info.version > 8) r.Text(kwCHECKIP, address);
  r.Text(kwUSERNAME, user);
  r.Text(kwPASSWORD, sent);
  const uint32_t loginId = CstsCurrentRequestId();
  r.SendAndWait(sa, connection, CSTS_RQ_ERRORS | CSTS_RQ_WARNINGS, &l, LoginResponse, &l.state);
  // The sent password form is wiped as soon as the wait ends.
  std::memset(sent, 0, sizeof sent);
  *state = l.state;
  *kind = l.kind;
  // Only a failure gets a fault. SV_DONE and SV_REFUSED are passed back as the state and kind.
  if (l.state == SV_FAILED) {
    failed(Otherwise(EndedWithoutAnswer(loginId, "the login request", "the login answer"),
                     "the login request got no answer", "did not answer the login request"));
  }
}

// Asks the handler for credentials and tries them until the server accepts them, the user stops,
// or the server fails to answer. A refusal asks again and passes its kind. An expired password
// leads to a password change.
int UserLogin(ServerAccess* sa, int connection, char* userOut, char* passwordOut, char* addressOut) {
  ServerInfo info;
  uint32_t flags = sa->GetServerInfo(connection, &info);
  if (!NetServerAccessHasInfo(sa, connection)) {
    // Without stored info, the server info is read first, because the login mode and the login
    // flags come from it.
    if (!ReadServerInfo(sa, connection, &info)) return 1;
    flags = sa->GetServerInfo(connection, &info);
  }
  // Returns 0 unless the server wants a login and is not yet logged in. For example, with both
  // SA_LOGINREQ and SA_LOGGEDIN set, the masked value is not SA_LOGINREQ, so no login is tried.
  if ((flags & (SA_LOGINREQ | SA_LOGGEDIN)) != SA_LOGINREQ) return 0;
  // Without a handler nobody can give credentials: this server fails, the others go on.
  if (RegisteredEventHandler() == mmHNULL || (flags & SA_LOGINFAILED)) {
    // A server already marked SA_LOGINFAILED also returns 1 at once, so the user is not asked
    // again.
    sa->SetServerInfo(connection, nullptr, flags | SA_LOGINFAILED, nullptr, nullptr, nullptr);
    return 1;
  }
  const char* server = info.serverName[0] ? info.serverName : info.serverId;
  std::string address;
  const bool foreign = NetServerAccessForeign(sa, connection, &address);
  LoginCredentials cred{};
  int result = 1;
  // The first question carries EH_LOGIN_FIRST. Later questions carry the kind of the last refusal.
  int kind = EH_LOGIN_FIRST;
  while (true) {
    int answer = 0;
    // A handler that cannot be asked ends the loop with result 1. A non-zero answer means the user
    // stopped, and that value is returned.
    if (!EventLogin(server, kind, &info, &answer, &cred, address.c_str(), foreign)) break;
    if (answer != 0) {
      result = answer;
      break;
    }
    int state = SV_WAITING;
    ServerFault why;
    ServerAccessNotifyBusy(BUSY_SERVER, sa, connection);
    SendLoginRequest(sa, connection, cred.user, cred.password, cred.address, cred.secure != 0, cred.relogin != 0,
                     &state, &kind, &why);
    ServerAccessNotifyBusy(BUSY_END, sa, connection);
    if (state == SV_DONE) {
      // On success, the credentials that worked are stored with the server together with
      // SA_LOGGEDIN.
      sa->SetServerInfo(connection, nullptr, flags | SA_LOGGEDIN, cred.user, cred.password, cred.address);
      result = 0;
      break;
    }
    if (state != SV_REFUSED) {
      // Not refused: the server did not answer, or could not be read. It is not used
      // again until a later refresh; the error stays for the caller to judge. A request
      // the caller gave up (error 1) says nothing of the server.
      if (LastErrorCode() != 1) NetServerAccessLeaveOut(sa, connection, why.down.c_str(), why.said.c_str());
      result = 1;
      break;
    }
    // Refusals other than an expired password loop back and ask the user again with that kind.
    if (kind != EH_LOGIN_EXPIRED) continue;  // ask again, telling why
    // The password has expired: the user gives a new one, which replaces it.
    if (!EventLogin(server, EH_LOGIN_EXPIRED, &info, &answer, &cred, address.c_str(), foreign)) break;
    // The server let the session in to change the password: leaving, it logs out.
    if (answer != 0) {
      // The user stopped at the expiry question; the server is logged out and the user's value is
      // returned.
      SendLogout(sa, connection);
      result = answer;
      break;
    }
    ServerAccessNotifyBusy(BUSY_SERVER, sa, connection);
    const bool changed = SetPassword(sa, connection, cred.password);
    ServerAccessNotifyBusy(BUSY_END, sa, connection);
    if (!changed) {
      SendLogout(sa, connection);
      result = 1;
      break;
    }
    // The session the server opened for the password change counts as logged in, with the new
    // password stored.
    sa->SetServerInfo(connection, nullptr, flags | SA_LOGGEDIN, cred.user, cred.password, cred.address);
    result = 0;
    break;
  }
  // A login given up (error 1: the caller stops) says nothing of the server.
  if (result != 0 && LastErrorCode() != 1) {
    // The flags are read again, because the login may have changed them, before SA_LOGINFAILED is
    // added.
    sa->SetServerInfo(connection, nullptr, sa->GetServerInfo(connection, &info) | SA_LOGINFAILED, nullptr, nullptr,
                      nullptr);
  } else {
    // The credentials fields are as large as the event handler's: nothing is cut.
    static_assert(sizeof cred.user <= SA_USERSIZE && sizeof cred.password <= SA_PASSWORDSIZE &&
                  sizeof cred.address <= SA_ADDRESSSIZE);
    // Reached on success, or when the caller gave up with error 1. The outputs receive the
    // credentials last given.
    if (userOut) UtCopyToField(userOut, SA_USERSIZE, cred.user);
    if (passwordOut) UtCopyToField(passwordOut, SA_PASSWORDSIZE, cred.password);
    if (addressOut) UtCopyToField(addressOut, SA_ADDRESSSIZE, cred.address);
  }
  // The password is wiped from the local credentials on every path out.
  std::memset(cred.password, 0, sizeof cred.password);
  return result;
}

void UserLogout(ServerAccess* sa, int connection) {
  ServerInfo info;
  const uint32_t flags = sa->GetServerInfo(connection, &info);
  // Only a logged-in session is logged out. The flag is cleared only when the logout got a
  // response.
  if (!(flags & SA_LOGGEDIN)) return;
  if (SendLogout(sa, connection))
    sa->SetServerInfo(connection, nullptr, sa->GetServerInfo(connection, &info) & ~SA_LOGGEDIN, nullptr, nullptr,
                      nullptr);
}

namespace {
struct DateContext {
  // Stays SV_WAITING unless record 0 is unpacked or CstsNoAnswer fails it.
  int state = SV_WAITING;
  int32_t date = 0, time = 0;
};
bool DateResponse(void* user, const CstsMsgHeader* h) {
  DateContext* c = static_cast<DateContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  // A response without record 0 is trapped as missing, the same way as for server information.
  if (FindRespRec(0) != RECORD_FOUND) FollowErrorTrap(ecCstsMissing);
  // The date and then the time, in the order ServerDate passes to Want.
  RESP_ITEM items[] = {{&c->date, RESP_LONG, 0, 0}, {&c->time, RESP_LONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
  UnpackRespRec(items);
  c->state = SV_DONE;
  return true;
}
}  // namespace

bool ServerDate(ServerAccess* sa, int connection, int32_t dayIncrement, int32_t periodIncrement, int32_t* date,
                int32_t* time) {
  DateContext c;
  CstsRequest r(CSTS_REQ_SERVERDATE);
  // Zero increments are left out of the request.
  if (dayIncrement) r.Number(kwDAYINC, dayIncrement);
  if (periodIncrement) r.Number(kwPERINC, periodIncrement);
  r.Want({kwDATE, kwTIME});
  ServerAccessNotifyBusy(BUSY_SERVER, sa, connection);
  r.SendAndWait(sa, connection, 0, &c, DateResponse, &c.state);
  ServerAccessNotifyBusy(BUSY_END, sa, connection);
  if (c.state != SV_DONE) return false;
  // The outputs are written only when the request was answered. Null outputs are skipped.
  if (date) *date = c.date;
  if (time) *time = c.time;
  return true;
}

int ReadDatabaseList(ServerAccess* sa, int connection, mmHandle* list, int32_t* count, const char* address,
                     int addressLength) {
  // Once the user has stopped all logins, nothing is sent and no entries are added.
  if (CstsStopAll()) return 0;
  const int login = UserLogin(sa, connection, nullptr, nullptr, nullptr);
  if (login != 0) {
    // A listed server that wants a login is sent no credentials: it is left out, saying why.
    std::string listed;
    // Only a plain login failure (1) that the caller did not give up (error 1) leaves out a server
    // that was listed on another's behalf.
    if (login == 1 && LastErrorCode() != 1 && NetServerAccessForeign(sa, connection, &listed))
      NetServerAccessLeaveOut(sa, connection, cSERVER_FOREIGN_LOGIN_DOWN, cSERVER_FOREIGN_LOGIN_SAID);
    // A loss or unreadable answer during the login is cleared here, because leaving the server out
    // accounts for it.
    ClearLoss();
    return login;
  }
  // Taken before the server's own entry is appended. This means a dropped list also removes that
  // entry.
  const int32_t before = *count;  // entries of the servers read before this one
  ListContext c;
  c.list = list;
  c.count = count;
  // Takes exactly addressLength bytes and then cuts them at the first NUL. For example, "abc\0xx"
  // with length 6 becomes "abc".
  std::string addr(address ? address : "", address ? static_cast<size_t>(addressLength) : 0);
  addr = addr.substr(0, std::strlen(addr.c_str()));
  c.address = addr.c_str();
  sa->GetServerInfo(connection, &c.info);
  const bool oldPrefix = std::strcmp(c.info.prefix, "QB$") == 0;
  const bool structured = sa->configAddr && ConfigGetNumericValue(sa->configAddr, "CORE.StructuredDBList", 0) != 0;
  // Servers with the "QB$" prefix are not asked for the indent before version 7, or for the type
  // before version 9.
  c.wantIndent = !(oldPrefix && c.info.version < 7);
  c.wantType = !(oldPrefix && c.info.version < 9);

  if (structured) {
    // The server's own entry first: not a database.
    const mmHandle handle = ConfigCreate();
    Config* cfg = static_cast<Config*>(mmLock(handle));
    ConfigActivate(cfg);
    char details[400];
    // The details text puts the organization and the site on separate lines, each followed by its
    // id in parentheses.
    std::snprintf(details, sizeof details, "%s (%s)\n\r\n\r%s (%s)", c.info.orgName, c.info.orgId, c.info.siteName,
                  c.info.siteId);
    StoreText(cfg, "L03", c.info.serverName);
    StoreText(cfg, "L18", details);
    StoreText(cfg, "L04", c.info.orgName);
    StoreText(cfg, "L07", "$SERVER");
    StoreText(cfg, "L01", c.info.serverId);
    ConfigStoreNumericValue(cfg, "L32", 0);
    ConfigStoreNumericValue(cfg, "L31", 0);
    StoreServerItems(cfg, c);
    ConfigDeActivate(cfg);
    mmUnlock(handle);
    AppendConfig(list, count, handle);
  }

  ServerAccessNotifyBusy(BUSY_DBLIST, sa, connection);
  if (sa->IsConnected(connection)) {
    CstsRequest r(CSTS_REQ_DBLIST);
    r.Number(kwFIRST, 1);
    r.Number(kwMAXRECS, cDBLIST_MAX);
    // The structured list is asked for only from servers that are not old "QB$" servers of version
    // 6 or lower.
    if (structured && !(oldPrefix && c.info.version <= 6)) r.Number(kwSTRUCTUREDLIST, 1);
    r.Want({kwDBID, kwDBNAME, kwIPNAME, kwPUBLISHER, kwDETAILS, kwDATESCOVERED, kwQB_DBSETID});
    if (c.wantIndent) r.Want(kwINDENT);
    if (c.wantType) r.Want(kwQB_DATABASETYPE);
    const uint32_t id = CstsCurrentRequestId();
    // The list request has a 60-second time-out instead of the default.
    r.SendAndWait(sa, connection, CSTS_RQ_TIMEOUT | 60, &c, DBListResponse, &c.state);
    const CstsEnding ending = CstsLastEnding();
    // A refusal is an ending of this request with kind CSTS_ENDED_REFUSED. Any other failure is
    // treated as lost, silent or unreadable.
    const bool refused = c.state == SV_FAILED && ending.reqID == id && ending.kind == CSTS_ENDED_REFUSED;
    // Lost, silent or unreadable: none of its databases is offered, not the part of its list
    // read before. An error the server answered is the caller's to judge: the error names
    // the server and what it said. A request the handler gave up (error 1) blames no server.
    const ServerFault why = c.state == SV_FAILED && !refused
                                ? EndedWithoutAnswer(id, "the database list request", "the database list")
                                : ServerFault{};
    // A refusal that raised ecCstsServerError is replaced by ecCstsListRefused. Its text names the
    // server and what it said.
    if (refused && LastErrorCode() == ecCstsServerError) {
      const std::string named =
          c.info.serverName[0] != '\0'
              ? "'" + std::string(c.info.serverName, strnlen(c.info.serverName, sizeof c.info.serverName)) + "' (" +
                    addr + ")"
              : addr;
      ClearError();
      SetErrorText(ecCstsListRefused, ("KUV server " + named + " refused the database list: " + ending.refusal).c_str());
    }
    // Only unanswered failures that the caller did not give up drop this server's entries, leave
    // it out and clear its loss.
    if (!why.down.empty() && LastErrorCode() != 1) {
      DropEntries(list, count, before);
      NetServerAccessLeaveOut(sa, connection, why.down.c_str(), why.said.c_str());
      ClearLoss();
    }
  }
  ServerAccessNotifyBusy(BUSY_END, sa, connection);
  // A list that ended up empty is freed and the handle is set to null, so the caller never
  // receives an empty array.
  if (*count == 0 && *list != mmHNULL) {
    mmFree(*list);
    *list = mmHNULL;
  }
  // Errors are left for the caller to read; the return value is 0 here.
  return 0;
}
