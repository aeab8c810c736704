// Init: who logs in to the KUV servers, the agreed version, options and sizes, the server
// access with the gateway's event handler, and the database list of the Init response.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/base/native.h"
#include "lib/recmap/recmappr.h"
#include "lib/util/miscutil.h"
#include "gateway/conn/connhandler.h"
#include "gateway/conn/zassn.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/svaccess.h"
#include "lib/ipc/ipc.h"
#include "z3950/codec/diag.h"
#include "gateway/conn/gwshared.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/value.h"

using namespace z3950;


namespace {

constexpr const char* cIMPLEMENTATION_ID = "26";
constexpr const char* cIMPLEMENTATION_NAME = "KUVZ3950 Z39.50 gateway to the KUV database servers";

// Option bits the gateway serves.
constexpr int cAGREED_BITS[] = {0, 1, 2, 7, 8, 11, 12, 14};

std::string Text(const AsnOcts* o) { return o == nullptr || o->octs == nullptr ? std::string() : std::string(o->octs, o->octetLen); }

struct InitGlobals {
  int failure = kLoginOk;
  std::string failedServer;  // the KUV server that refused the login, its address, and why in words
  std::string failedAddress;
  std::string failedWhy;
  std::set<std::string> keptFrom;  // addresses of listed servers that were not given the Init user
  bool announced = false;  // "requires a login" written once per process
  mmHandle handler = mmHNULL;
  mmHandle clientConfig = mmHNULL;
  FILE* dxplog = nullptr;
  bool exitRegistered = false;
  std::string serverError;  // the KUV server error that the error state records, in words
  std::string lastAnswered;  // the last error or warning a KUV server answered, "server error N: TEXT"
};
InitGlobals& G() {
  static InitGlobals g;
  return g;
}

// Notes why the login to a server failed, for the log line of the refused Init; answers
// the Login slot's result. The first refusal is the one the Init names: a server that
// accepts later does not undo it.
int Failed(int failure, const char* server, const char* address, const char* why, int result) {
  if (G().failure != kLoginOk) return result;
  G().failure = failure;
  G().failedServer = server != nullptr ? server : "";
  G().failedAddress = address;
  G().failedWhy = why;
  return result;
}

// The gateway's event handler: credentials of the Init user on the first login request,
// everything else only to the debug output. Credentials are never written anywhere.
class GatewayEventHandler : public EventHandler {
 public:
  int Activate() override { return ++ActivateCount; }
  int DeActivate() override {
    if (ActivateCount == 0) {
      NativeAssert("eh->ActivateCount > 0", "init", 703);
      return 0;
    }
    return --ActivateCount;
  }
  int Destroy() override {
    if (ActivateCount != 0) NativeAssert("eh->ActivateCount == 0", "init", 712);
    CoreObjectEnd(this);
    return 0;
  }
  int Login(const char* server, int kind, const ServerInfo*) override {
    const ZAssn& a = Assn();
    const char* u = a.user.c_str();
    const char* at = serverAddress;
    // The Init user is the user of the gateway's own servers: a server that only another
    // server's client file names is called without credentials, and refuses if it wants some.
    if (foreign != 0) {
      if (G().keptFrom.insert(at).second && IPC_FirstInTable(cKEPTNOTED, cKEPT_NOTED_SLOTS, cKEPT_NOTED_ROOM, at))
        IPC_LogMsg(0, "KUV server '%s' (%s), listed by another KUV server, is not one of server_addrN: "
                      "it was sent no user name or password\n", server, at);
      return 1;
    }
    switch (kind) {
      case EH_LOGIN_FIRST:
        if (!G().announced) NativeDebug("\nServer '%s' requires a login", server);
        G().announced = true;
        if (a.user.empty()) {
          NativeDebug("\nCancelled");
          return Failed(kLoginInvalidUser, server, at, "no user name was given", 1);
        }
        if (a.user == "*") {
          NativeDebug("\nAll cancelled");
          return Failed(kLoginError, server, at, "the user cancelled every login", 2);
        }
        // Whole or not at all: a cut user or password is somebody else's.
        if (!UtCopyToField(user, sizeof user, u) || !UtCopyToField(password, sizeof password, a.password.c_str())) {
          std::memset(password, 0, sizeof password);
          NativeDebug("\nCancelled: credentials too long");
          return Failed(kLoginInvalidUser, server, at, "the user name or password is too long", 1);
        }
        UtCopyToField(address, sizeof address, SlotHost().c_str());  // a host name may be cut
        G().lastAnswered.clear();  // what this server answers the login with, not another's
        return 0;
      case 1:
        NativeDebug("\nUsername '%s' is invalid on server '%s'.", u, server);
        return Failed(kLoginInvalidUser, server, at, "user name or password invalid", 1);
      case 2:
        NativeDebug("\nPassword incorrect");
        return Failed(kLoginBadPassword, server, at, "password incorrect", 1);
      case 3:
        NativeDebug("\nUsername '%s' on server '%s' is busy.", u, server);
        return Failed(kLoginBusyOrExpired, server, at, "the user is busy", 1);
      case 4:
        NativeDebug("\nPassword expired for username '%s' on server '%s'.", u, server);
        return Failed(kLoginBusyOrExpired, server, at, "password expired", 1);
      default: {
        NativeDebug("\nError %d logging user '%s' in to server '%s'.", kind, u, server);
        // The server's own code and text, which it answered the login with just before.
        const std::string why = G().lastAnswered.empty() ? "the server refused the login" : G().lastAnswered;
        return Failed(kLoginError, server, at, why.c_str(), 1);
      }
    }
  }
  void Message(const char* server, const char* text) override {
    NativeDebug("\nMessage received from server '%s':", server);
    NativeDebug("\n  %s\n", text);
  }
  void DxpError(const char* server, const char* shortName, const char* longName, uint32_t reqId, bool isError,
                int code, const char* um, const char* dm) override {
    // The error becomes the error state only when none is set: its text goes with it.
    const char* text = um != nullptr && *um != '\0' ? um : dm != nullptr ? dm : "";
    const std::string said = std::to_string(code) + (*text != '\0' ? ": " : "") + text;
    if (isError && LastErrorCode() == 0) G().serverError = "Server error " + said;
    G().lastAnswered = "server error " + said;
    NativeDebug("\n\n!!!! DXP %s, code %02x, reqID %lu", isError ? "error" : "warning", code,
                static_cast<unsigned long>(reqId));
    NativeDebug("\n  Server: %s", server);
    if (shortName != nullptr && *shortName != '\0') NativeDebug("\n  Database: %s (%s)", shortName, longName ? longName : "");
    NativeDebug("\n  User msg: %s", um ? um : "");
    NativeDebug("\n  Dev msg : %s\n", dm ? dm : "");
  }
  void CstsError(const char* server, int code, const CstsMsgHeader*) override {
    NativeDebug("\n\n!!!! CSTS protocol error on server '%s', code %02x", server, code);
  }
  bool NotResponding(const char* server, const char* shortName, const char* longName, bool) override {
    if (shortName != nullptr && *shortName != '\0') NativeDebug("\nDatabase: %s (%s)", shortName, longName ? longName : "");
    NativeDebug("\nServer '%s' not responding", server);
    return true;
  }
};

}  // namespace

// Whether what the handler gives up is given up because its client has gone (not for a
// stop, whose client is still told).
static bool ClientGone() {
  const char* reason = HandlerAbandonReason();
  return reason != nullptr && std::strcmp(reason, cGATEWAY_STOPPING) != 0;
}

std::string TakeServerErrorText() {
  std::string text = std::move(G().serverError);
  G().serverError.clear();
  return text;
}

namespace {

bool ReadData(ServerAccess*, int kind, int, const void* data, const char* text) {
  if (kind != 1) return true;
  const char* absrec = text != nullptr ? text : "";
  const char* fields = absrec + std::strlen(absrec) + 1;
  NativeDebug("\nReadData: DBID=%s, User=%s,  Absrec=%s, Fields=%s", static_cast<const char*>(data),
              Assn().user.c_str(), absrec, text != nullptr ? fields : "");
  return true;
}

void DestroyServerAccess() {
  InitGlobals& g = G();
  if (gNetSA != mmHNULL) ServerAccessDestroy(gNetSA);
  RegisterEventHandler(mmHNULL);
  if (g.handler != mmHNULL) {
    auto* eh = static_cast<EventHandler*>(mmLock(g.handler));
    eh->Destroy();
    mmUnlock(g.handler);
    mmFree(g.handler);
    g.handler = mmHNULL;
  }
  if (g.clientConfig != mmHNULL) {
    auto* c = static_cast<Config*>(mmLock(g.clientConfig));
    ConfigDestroy(c);
    mmUnlock(g.clientConfig);
    mmFree(g.clientConfig);
    g.clientConfig = mmHNULL;
  }
  if (g.dxplog != nullptr) std::fclose(g.dxplog);
  g.dxplog = nullptr;
}

mmHandle CreateServerAccess() {
  InitGlobals& g = G();
  if (const char* dxplog = IPC_GetConfItem("dxplog")) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%04x.dxp", static_cast<unsigned>(getpid()));
    const std::string name = std::string(dxplog) + tail;
    std::string why;
    g.dxplog = CreateTrace(name, "w", &why);
    if (g.dxplog == nullptr) IPC_LogMsg(0, "Can't open CSTS message log file %s: %s.\n", name.c_str(), why.c_str());
  }
  g.handler = CoreObjectCreate<GatewayEventHandler>(2);
  static_cast<EventHandler*>(mmLock(g.handler))->self = g.handler;
  mmUnlock(g.handler);
  RegisterEventHandler(g.handler);
  if (g.clientConfig == mmHNULL) g.clientConfig = ConfigCreate();
  auto* cfg = static_cast<Config*>(mmLock(g.clientConfig));
  ConfigActivate(cfg);
  const std::string id = std::string("QB$Z3950$") + cGATEWAY_VERSION;
  ConfigStoreItem(cfg, "KUV.ClientID", id.c_str(), static_cast<uint32_t>(id.size() + 1));
  ConfigDeActivate(cfg);
  mmUnlock(g.clientConfig);
  // KUV.TIMEOUT: seconds a KUV server may take over a request that has no time-out of its own.
  CstsSetDefaultTimeout(IPC_GetConfNumber("KUV.TIMEOUT"));
  if (NetServerAccessCreate(g.dxplog, g.clientConfig, "") == mmHNULL) return mmHNULL;
  if (CoreDebug != 0 && gNetSA != mmHNULL) {
    ServerAccess* sa = ServerAccessLock(gNetSA);
    SALogTo(sa, ReadData);
    ServerAccessUnlock(sa);
  }
  return NetDBListCreate(g.clientConfig);
}

// Logs each KUV server left out (one that could not be reached, or whose server
// information, login, client file or database list got no answer, was refused or could not
// be read), by its name when it gave one, its address, and what it did to which request;
// answers how many servers are left to serve the association, through `known` how many
// the table holds, and through `reached` how many a connection was made to (the state says
// "could not be reached" of the others only).
constexpr const char* cUNREACHED_SAID = "could not be reached";
int LogServersDown(size_t* known, size_t* reached) {
  *known = 0;
  *reached = 0;
  ServerAccess* sa = gNetSA != mmHNULL ? ServerAccessLock(gNetSA) : nullptr;
  if (sa == nullptr) return 0;
  int up = 0;
  const std::vector<NetServerState> servers = NetServerAccessServerStates(sa);
  ServerAccessUnlock(sa);
  for (const NetServerState& s : servers) {
    // One that was connected to and then did not answer, answered what cannot be read or
    // hung up was reached all the same.
    if (!s.name.empty() || s.said.rfind(cUNREACHED_SAID, 0) != 0) ++*reached;
    if (s.down.empty()) ++up;
    else if (s.name.empty()) IPC_LogMsg(0, "KUV server %s %s\n", s.address.c_str(), s.said.c_str());
    else IPC_LogMsg(0, "KUV server '%s' (%s) %s\n", s.name.c_str(), s.address.c_str(), s.said.c_str());
  }
  *known = servers.size();
  return up;
}

// Logs in to the KUV servers and reads their database lists; false (with the log line and
// `*refusal`, the text for the client) when the Init is refused. The one rule, whatever the
// order of the servers: a server that refuses the login refuses the Init; one that cannot
// be reached, or whose login or database list gets no answer or cannot be read, is left out
// (the core has marked it down with the reason, and cleared the error its loss set); with
// none left the Init is refused.
bool OpenServerAccess(ZAssn& a, std::string* refusal) {
  G().failure = kLoginOk;
  G().failedServer.clear();
  G().failedAddress.clear();
  G().failedWhy.clear();
  G().lastAnswered.clear();
  *refusal = "Login to the KUV database servers failed";
  const mmHandle list = CreateServerAccess();
  if (list == mmHNULL) {
    NativeDebug("Closing shop, create_server_access failed\n");
    IPC_LogMsg(0, "Init refused for user '%s': the access to the KUV servers could not be made\n", a.user.c_str());
    DestroyServerAccess();
    G().failure = kLoginNoServerAccess;
    a.st.state = cASSN_REFUSED;
    return false;
  }
  auto* dbl = static_cast<DBList*>(mmLock(list));
  dbl->Activate();
  a.be.dbListHandle = list;
  a.be.dbList = dbl;
  // A client gone or a stop before or during any step: the Init is cancelled, whatever the
  // steps left behind (a stop never accepts an Init), and no server is to blame.
  if (HandlerAbandonReason() == nullptr) dbl->Refresh();
  const int error = LastErrorCode();
  const std::string message = error != 0 ? LastErrorText() : "";
  if (error == 1 || HandlerAbandonReason() != nullptr) {
    const char* reason = HandlerAbandonReason();
    IPC_LogMsg(0, "Init of user '%s' cancelled: %s\n", a.user.c_str(), reason != nullptr ? reason : "given up");
    if (reason != nullptr && std::strcmp(reason, cGATEWAY_STOPPING) == 0) *refusal = "The gateway is stopping";
    ClearError();
    a.st.state = cASSN_REFUSED;
    return false;
  }
  size_t known = 0, reached = 0;
  const int up = LogServersDown(&known, &reached);
  if (G().failure != kLoginOk) {
    IPC_LogMsg(0, "Init refused for user '%s': login to KUV server '%s' (%s) failed: %s\n", a.user.c_str(),
               G().failedServer.c_str(), G().failedAddress.c_str(), G().failedWhy.c_str());
    a.st.state = cASSN_REFUSED;
    return false;
  }
  if (error != 0) {
    IPC_LogMsg(0, "Init refused for user '%s': reading the KUV servers' database lists failed: error 0x%x %s\n",
               a.user.c_str(), static_cast<unsigned>(error), message.c_str());
    a.st.state = cASSN_REFUSED;
    return false;
  }
  // No server to serve the association: every search would fail as if its database names
  // were wrong, so the Init says so at once.
  if (up == 0) {
    if (known == 0) {
      IPC_LogMsg(0, "Init refused for user '%s': no KUV server is configured (item server_addr1)\n", a.user.c_str());
      *refusal = "No KUV database server is configured";
    } else if (reached == 0) {
      IPC_LogMsg(0, "Init refused for user '%s': no KUV server could be reached\n", a.user.c_str());
      *refusal = "No KUV database server could be reached";
    } else {
      // Reached, and left out for what the lines above say: it did not answer or could not
      // be read, was not logged in to, or its lists were not read.
      IPC_LogMsg(0, "Init refused for user '%s': no KUV server that was reached could be used\n", a.user.c_str());
      *refusal = "No KUV database server could be used";
    }
    G().failure = kLoginNoServer;
    a.st.state = cASSN_REFUSED;
    return false;
  }
  a.st.state = cASSN_OPEN;
  if (a.be.mapper == nullptr) {
    std::string first = IPC_GetConfItem("RECMAP") != nullptr ? IPC_GetConfItem("RECMAP") : cRECMAP_DEFAULT;
    const char* local = IPC_GetConfItem("LOCALRECMAP");
    const std::string second = local != nullptr ? local : "";
    a.be.mapperHandle = RMapperCreate(first.c_str(), local != nullptr ? second.c_str() : nullptr);
    a.be.mapper = a.be.mapperHandle != mmHNULL ? mmLock(a.be.mapperHandle) : nullptr;
    a.be.mapperOpen = false;
  }
  return true;
}

// A server of the database list as a log line names it: "'NAME' (ADDRESS)".
std::string ListedServer(Config* c) {
  const std::string name = ConfigGetStringValue(c, ":N11", "");
  const std::string address = ConfigGetStringValue(c, ":N01", "");
  return name.empty() ? address : "'" + name + "' (" + address + ")";
}

// The labels of the database list as the Init response names them, each once: a label
// that an earlier server offers too is the earlier one's (a Search chooses the first), and
// the log says so once for the main task's life.
AsnList* ListDatabases(ZAssn& a) {
  AsnList* names = NewList();
  DBList* dbl = a.be.dbList;
  if (dbl == nullptr) return names;
  std::vector<std::pair<std::string, std::string>> listed;  // label, its server
  const uint32_t n = dbl->Count();
  for (uint32_t i = 0; i < n; ++i) {
    const mmHandle h = dbl->GetConfig(i);
    if (h == mmHNULL) continue;
    auto* c = static_cast<Config*>(mmLock(h));
    ConfigActivate(c);
    const std::string label = ConfigGetStringValue(c, "L01", "");
    const std::string server = ListedServer(c);
    const std::string key = label + " " + ConfigGetStringValue(c, ":N01", "");
    ConfigDeActivate(c);
    mmUnlock(h);
    // Compared without case, as the database choice of a Search compares it.
    const bool explain = ut_stricmp(label.c_str(), a.explainLabel.c_str()) == 0;
    if (!explain && (label.empty() || label[0] == '#' || label[0] == '$')) continue;
    const auto first = std::find_if(listed.begin(), listed.end(),
                                    [&](const auto& l) { return ut_stricmp(l.first.c_str(), label.c_str()) == 0; });
    if (first != listed.end()) {
      if (IPC_FirstInTable(cLABEL_TWICE, cLABEL_TWICE_SLOTS, cLABEL_TWICE_ROOM, key.c_str()))
        IPC_LogMsg(0, "Database %s of KUV server %s is not offered: KUV server %s offers %s, which is searched\n",
                   label.c_str(), server.c_str(), first->second.c_str(), first->first.c_str());
      continue;
    }
    listed.emplace_back(label, server);
    ListAppend(names, NewOcts(explain ? std::string(cEXPLAIN_NAME) : label));
  }
  return names;
}

void CopySlotUser(const std::string& user) { SetSlotUser(user.c_str()); }

}  // namespace

void ZEndServerAccess() { DestroyServerAccess(); }

InitCredentials CredentialsFromInit(const IdAuthentication* auth) {
  InitCredentials c;
  if (auth == nullptr) return c;
  switch (ChoiceIndex(auth)) {
    case IdAuthentication::open_ID:
    case IdAuthentication::openText_ID: {
      const std::string text = Text(ChoiceIndex(auth) == IdAuthentication::open_ID ? auth->a.open : auth->a.openText);
      const size_t slash = text.find('/');
      c.user = text.substr(0, slash);
      if (slash != std::string::npos) c.password = text.substr(slash + 1);
      c.given = true;
      break;
    }
    case IdAuthentication::idPass_ID:
      if (auth->a.idPass == nullptr) return c;
      c.user = Text(auth->a.idPass->userId);
      c.password = Text(auth->a.idPass->password);
      c.given = true;
      break;
    case IdAuthentication::anonymous_ID:
      c.user = "anonymous";
      c.given = true;
      break;
    default:
      return c;
  }
  c.tooLong = c.user.size() > static_cast<size_t>(cINIT_USER_MAX) || c.password.size() > static_cast<size_t>(cINIT_USER_MAX);
  // The credentials travel on as C texts: a NUL would cut them, so would log in as another
  // user; no control byte belongs in a name or a password.
  for (const std::string* s : {&c.user, &c.password}) {
    for (unsigned char ch : *s) c.control = c.control || ch < 0x20 || ch == 0x7f;
  }
  return c;
}

void AgreeOptions(const AsnBits* asked, bool agreed[cOPTION_BITS]) {
  for (int i = 0; i < cOPTION_BITS; ++i) agreed[i] = false;
  if (asked == nullptr) return;
  for (int bit : cAGREED_BITS) {
    if (bit < static_cast<int>(asked->bitLen) && GetAsnBit(const_cast<AsnBits*>(asked), bit)) agreed[bit] = true;
  }
}

int VersionIndex(const AsnBits* offered) {
  auto has = [&](int bit) {
    return offered != nullptr && bit < static_cast<int>(offered->bitLen) && GetAsnBit(const_cast<AsnBits*>(offered), bit);
  };
  return has(2) ? 2 : has(1) ? 1 : 0;
}

bool ZInit(AVal* pdu) {
  ZAssn& a = Assn();
  const InitializeRequest* rq = static_cast<PDU*>(pdu)->a.initRequest;
  bool result = true;
  std::string refusal;

  InitCredentials who = CredentialsFromInit(rq->idAuthentication);
  if (const char* unread = IPC_ConfigUnread()) {
    // Without its configuration the handler knows neither the servers nor who may log in.
    refusal = "The gateway cannot read its configuration";
    if (const char* distrust = IPC_ConfigRefusal()) {
      IPC_LogMsg(0, "Init refused: configuration file %s is not used: %s\n", unread, distrust);
    } else {
      IPC_LogMsg(0, "Init refused: configuration file %s could not be read\n", unread);
    }
    result = false;
  } else if (who.control) {
    refusal = "User name or password holds a control character";
    IPC_LogMsg(0, "Init refused: user name or password holds a control character\n");
    result = false;
  } else if (who.tooLong) {
    // Cutting would log in as somebody else: refused.
    refusal = "User name or password longer than 16 characters";
    IPC_LogMsg(0, "Init refused: user name or password longer than %d characters\n", cINIT_USER_MAX);
    result = false;
  } else if (!who.given) {
    // Only an installation that asks for it lets clients in as its configured KUV user.
    const char* enabled = IPC_GetConfItem("defaultlogin");
    if (enabled != nullptr && std::atoi(enabled) != 0) {
      if (const char* u = IPC_GetConfItem("KUV.USERNAME")) {
        who.user = std::string(u).substr(0, cINIT_USER_MAX);
        const char* p = IPC_GetConfItem("KUV.PASSWORD");
        // The scrambled "~~" form takes two characters a password character: it is cut
        // only past 16 password characters, and turned back at login.
        const std::string configured = p != nullptr ? p : "";
        const size_t keep = configured.rfind("~~", 0) == 0 ? 2 + 2 * cINIT_USER_MAX : cINIT_USER_MAX;
        who.password = configured.substr(0, keep);
        IPC_LogMsg(0, "Init without authentication: logging in as the configured user %s\n", who.user.c_str());
      }
    }
  }
  a.user = who.user;
  a.password = who.password;
  CopySlotUser(a.user);
  a.st.version = VersionIndex(rq->protocolVersion);
  AgreeOptions(rq->options, a.st.options);
  a.st.preferredMessageSize = rq->preferredMessageSize != nullptr ? static_cast<int32_t>(*rq->preferredMessageSize) : 0;
  a.st.exceptionalRecordSize = rq->exceptionalRecordSize != nullptr ? static_cast<int32_t>(*rq->exceptionalRecordSize) : 0;

  if (result) {
    result = OpenServerAccess(a, &refusal);
  } else {
    a.st.state = cASSN_REFUSED;
  }

  PDU* out = NewValue<PDU>();
  out->choiceId = PDU::initResponse_ID;
  InitializeResponse* rs = NewValue<InitializeResponse>();
  out->a.initResponse = rs;
  rs->referenceId = rq->referenceId;
  rs->protocolVersion = NewBits(3);
  SetAsnBit(rs->protocolVersion, 0);
  if (a.st.version >= 1) SetAsnBit(rs->protocolVersion, 1);
  if (a.st.version >= 2) SetAsnBit(rs->protocolVersion, 2);
  rs->options = NewBits(cOPTION_BITS);
  for (int i = 0; i < cOPTION_BITS; ++i) {
    if (a.st.options[i]) SetAsnBit(rs->options, i);
  }
  rs->preferredMessageSize = NewInt(a.st.preferredMessageSize);
  rs->exceptionalRecordSize = NewInt(a.st.exceptionalRecordSize);
  rs->result = NewBool(result);
  rs->implementationId = NewOcts(cIMPLEMENTATION_ID);
  rs->implementationName = NewOcts(cIMPLEMENTATION_NAME);
  rs->implementationVersion = NewOcts(cGATEWAY_VERSION);
  UXTAUserInfo* info = NewValue<UXTAUserInfo>();
  if (result) {
    info->databaseList = ListDatabases(a);
  } else {
    info->failReason = NewBool(true);
    info->failText = NewOcts(refusal);
  }
  AsnOid oid{};
  if (OidFromDotted(cUXTA_USERINFO_OID, &oid)) {
    rs->userInformationField = HandlerCodec().EncodeNamedType(reinterpret_cast<AVal*>(info), "UXTAUserInfo", oid);
  }
  SetAssociationState(a.st.state);
  // A client that has gone is sent nothing.
  if (!ClientGone()) SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}
