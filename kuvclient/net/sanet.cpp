// The network server access: server table, sockets, connection slots, login on first
// contact, server lists served by the servers, database lists.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/platform/clock.h"
#include "lib/util/config.h"
#include "lib/util/miscutil.h"
#include "lib/socket/nwapi.h"
#include "kuvclient/net/netaccess_internal.h"
#include "kuvclient/net/svaccess.h"
#include "lib/ipc/ipc.h"

mmHandle gNetSA = mmHNULL;

namespace {

constexpr int kCategory = 5;

// A client file's servers are read from server_addr1 up to the first number that is not
// there: one listed past such a gap would be left out without a word, so it is logged, as
// a gap in kuvsrvr.cfg is.
void LogClientFileGap(const std::string& text, int missing, const char* lister) {
  for (int m = missing + 1; m <= missing + SA_MAXSERVERS; ++m) {
    char key[32];
    std::snprintf(key, sizeof key, "%s%d", "server_addr", m);
    std::string value;
    if (!LookupClientFileKey(text, key, &value)) continue;
    IPC_LogMsg(0, "Item %s of the client file cfile:kuvclnt.cfg of KUV server %s is not read: server_addr%d is "
                  "missing (the servers are read from server_addr1 up to the first number that is not there)\n",
               key, lister, missing);
    return;
  }
}

// One server of the table.
struct ServerEntry {
  char name[SA_NAMESIZE];  // its address, "/2/host/port"
  int32_t conn;            // socket connection id, 0 when not connected
  int32_t unused1;
  uint32_t flags;          // SA_LOGINREQ ...
  mmHandle info;           // its ServerInfo, or none
  int32_t unused2;
  char user[SA_USERSIZE];  // the credentials last used with it
  char password[SA_PASSWORDSIZE];
  char address[SA_ADDRESSSIZE];
  int32_t usage;           // connection slots using it
  uint8_t failed;          // could not be reached, or given up
  uint8_t listed;          // came from another server's client file (during expansion)
  uint8_t trusted;         // may be given the credentials of the server that listed it
  uint8_t foreign;         // listed by another server and neither known nor trusted locally
  char down[192];          // why it cannot be used ("connection refused", ...); empty while it can
  char said[224];          // what a log says it did ("did not answer the login request ..."), or empty
  char unreadable[160];    // why the last answer it sent could not be read; empty once one could
};

// Addresses said to be listed more than once, for the installation.
constexpr uint32_t kTwiceNotedSlots = 64;

// Records why a server cannot be used; the first reason stays until it is used again.
void MarkDown(ServerEntry& e, const char* why) {
  if (e.down[0] == '\0') UtCopyToField(e.down, sizeof e.down, why);
}

// A request given up by the caller (error 1: its client has gone, or a stop): what is being
// done stops, and no server is blamed or left out for it.
bool Cancelled() { return LastErrorCode() == 1; }

// Clears the error that the losses of servers left, which leaving them out accounts for;
// a cancel stays for the caller.
void ClearUnlessCancelled() {
  if (!Cancelled()) ClearError();
}

// One connection slot.
struct ConnSlot {
  uint8_t inuse;
  char shortName[SA_SHORTNAMESIZE];
  char longName[43];
  int32_t server;
  uint8_t dead;
};

// Private data.
struct SAData {
  uint8_t dummy;       // the transport is the dummy one
  int32_t nServers;
  uint8_t listGiven;   // the table came from SetServerList
  mmHandle serverlist;
  ServerEntry* servers;  // while active
  int32_t maxconn;
  int32_t refreshCount;
  int32_t inUse;
  mmHandle slotlist;   // maxconn slots (at least one), numbered from 1
  ConnSlot* slots;     // while active
};

class NetServerAccess : public ServerAccess {
 public:
  NetServerAccess(FILE* stream, mmHandle clientConfig) {
    log = stream;
    data = mmAlloc(sizeof(SAData), mmBLOCK | mmZERO, kCategory, 0);
    SAData* d = static_cast<SAData*>(mmLock(data));
    d->dummy = std::strcmp(NW_GetTransportName(), "Dummy") == 0;
    d->maxconn = 1;
    d->slotlist = mmAlloc(sizeof(ConnSlot), mmBLOCK | mmZERO, kCategory, 0);
    mmUnlock(data);
    config = ConfigCreate();
    if (clientConfig != mmHNULL) {
      Config* from = static_cast<Config*>(mmLock(clientConfig));
      Config* to = static_cast<Config*>(mmLock(config));
      ConfigActivate(from);
      ConfigActivate(to);
      const char* value;
      uint32_t length;
      for (const char* tag = ConfigFirstItem(from, &value, &length); tag; tag = ConfigNextItem(from, &value, &length))
        ConfigStoreItem(to, tag, value, length);
      ConfigDeActivate(to);
      ConfigDeActivate(from);
      mmUnlock(config);
      mmUnlock(clientConfig);
    }
  }

  int Activate() override {
    if (CoreActivateFirst(this)) {
      dataAddr = mmLock(data);
      SAData& d = D();
      d.slots = static_cast<ConnSlot*>(mmLock(d.slotlist));
      d.servers = d.serverlist ? static_cast<ServerEntry*>(mmLock(d.serverlist)) : nullptr;
      configAddr = static_cast<Config*>(mmLock(config));
      ConfigActivate(configAddr);
    }
    return ActivateCount;
  }

  int DeActivate() override {
    if (CoreDeActivateLast(this)) {
      SAData& d = D();
      ConfigDeActivate(configAddr);
      mmUnlock(config);
      configAddr = nullptr;
      if (d.serverlist) mmUnlock(d.serverlist);
      d.servers = nullptr;
      mmUnlock(d.slotlist);
      d.slots = nullptr;
      mmUnlock(data);
      dataAddr = nullptr;
    }
    return ActivateCount;
  }

  int Destroy() override {
    if (!CoreAssertInactive(this)) return 0;
    Activate();
    Release(-1);
    DropServers();
    DropLists();
    DeActivate();
    Config* c = static_cast<Config*>(mmLock(config));
    ConfigDestroy(c);
    mmUnlock(config);
    mmFree(config);
    SAData* d = static_cast<SAData*>(mmLock(data));
    mmFree(d->slotlist);
    mmUnlock(data);
    mmFree(data);
    if (gNetSA == self) gNetSA = mmHNULL;
    CoreObjectEnd(this);
    return 0;
  }

  // ---- servers ----------------------------------------------------------------

  int FindServers() override {
    if (!Active()) return 0;
    SAData& d = D();
    if (d.inUse > 0) return d.nServers;
    if (!d.listGiven) {
      DropServers();
      char names[SA_MAXSERVERS][NWADDRSIZE];
      const int n = NW_FindServers(0, 0, SA_MAXSERVERS, names);
      std::vector<std::string> list;
      for (int i = 0; i < n; ++i) list.emplace_back(names[i]);
      BuildTable(list);
    }
    if (d.nServers > 0) ExpandServerLists();
    return d.nServers;
  }

  int ServerCount() override {
    if (!Active()) return 0;
    if (D().nServers == 0) FindServers();
    return D().nServers;
  }

  bool GetServerName(int n, char* buffer) override {
    if (!Active()) return false;
    CoreAssertText(n >= 0 && n < D().nServers, "servernum < saData->nServers");
    if (n < 0 || n >= D().nServers) return false;
    UtCopyToField(buffer, SA_NAMESIZE, Server(n).name);
    return true;
  }

  void DropServers() override {
    if (!Active()) return;
    SAData& d = D();
    if (!d.serverlist) {
      d.nServers = 0;
      return;
    }
    for (int c = 1; c <= d.maxconn; ++c)
      if (d.slots[c - 1].inuse) d.slots[c - 1].dead = 1;
    for (int i = 0; i < d.nServers; ++i) {
      ServerEntry& e = Server(i);
      if (e.conn) NW_Hangup(e.conn);
      if (e.info) mmFree(e.info);
      std::memset(e.password, 0, sizeof e.password);
    }
    mmUnlock(d.serverlist);
    mmFree(d.serverlist);
    d.serverlist = mmHNULL;
    d.servers = nullptr;
    d.nServers = 0;
  }

  void SetServerList(const char (*names)[SA_NAMESIZE], int count) override {
    if (!Active()) return;
    DropServers();
    D().listGiven = 1;
    std::vector<std::string> list;
    for (int i = 0; i < count && i < SA_MAXSERVERS; ++i) list.emplace_back(std::string(names[i], strnlen(names[i], SA_NAMESIZE)));
    BuildTable(list);
  }

  // ---- connections ----------------------------------------------------------------

  int Connect(int n) override {
    if (!Active()) return 0;
    SAData& d = D();
    if (n < 0 || n >= d.nServers) return 0;
    ServerEntry* e = &Server(n);
    if (e->failed || (e->flags & SA_GAVEUP)) return 0;
    NWConnStatus status;
    if (e->conn && !NW_CStatus(e->conn, &status)) {
      NW_Hangup(e->conn);
      e->conn = 0;
      e->flags &= 0xFF;
    }
    if (!e->conn) {
      if (!ValidServerAddress(e->name)) {
        e->failed = 1;
        MarkDown(*e, "not a valid server address");
        return 0;
      }
      ServerAccessNotifyConnecting(e->name);
      int id = 0;
      while (true) {
        id = NW_Call(e->name, 0);
        if (id) break;
        e->down[0] = '\0';
        e->said[0] = '\0';
        MarkDown(*e, NW_CallError());
        if (RegisteredEventHandler() == mmHNULL) break;
        if (EventNotResponding(e->name, "", "", true)) {
          e = &Server(n);
          e->failed = 1;
          e->flags |= SA_GAVEUP;
          break;
        }
        PlatformSleepMs(1000);  // a second between attempts, whatever error is set
        e = &Server(n);
      }
      ServerAccessNotifyBusy(BUSY_END, this, 0);
      if (!id) return 0;
      e = &Server(n);
      e->conn = id;
      e->down[0] = '\0';
      e->said[0] = '\0';
    }
    // The lowest free slot, or a new one.
    int c = 1;
    while (c <= d.maxconn && d.slots[c - 1].inuse) ++c;
    if (c > d.maxconn) ResizeSlots(c);
    ConnSlot& s = D().slots[c - 1];
    s = ConnSlot{};
    s.inuse = 1;
    s.server = n;
    ++e->usage;
    ++D().inUse;
    return c;
  }

  int ConnectByName(const char* address) override {
    if (!Active()) return 0;
    for (int i = 0; i < D().nServers; ++i)
      if (std::strcmp(Server(i).name, address) == 0) return Connect(i);
    return 0;
  }

  void Release(int connection) override {
    if (!Active()) return;
    SAData& d = D();
    if (connection == -1) {
      for (int c = 1; c <= D().maxconn; ++c) {
        if (!D().slots[c - 1].inuse) continue;
        const int n = D().slots[c - 1].server;
        const bool last = n >= 0 && n < D().nServers && Server(n).usage == 1;
        if (last && !GivenUp(c)) UserLogout(this, c);
        ReleaseSlot(c);
        if (last) HangUp(n);
      }
    } else if (connection == 0) {
      for (int i = 0; i < d.nServers; ++i)
        if (Server(i).usage == 0 && Server(i).conn) HangUp(i);
    } else {
      CoreAssertText(connection <= d.maxconn, "connection <= saData->maxconn");
      if (connection > d.maxconn || connection < 0) return;
      ReleaseSlot(connection);
    }
    // Trailing free slots go.
    int keep = D().maxconn;
    while (keep > 1 && !D().slots[keep - 1].inuse) --keep;
    if (keep != D().maxconn) ResizeSlots(keep);
  }

  bool Send(int connection, const void* bytes, int length, int* timeout) override {
    ConnSlot* s = CheckedSlot(connection);
    if (!s) return false;
    const int n = s->server;
    if (s->dead || n < 0 || n >= D().nServers || !Server(n).conn) {
      SetError(ecCstsLost);
      return false;
    }
    if (D().dummy && timeout) *timeout = 5;
    if (!NW_Write(Server(n).conn, bytes, length)) {
      SetError(ecCstsLost);
      return false;
    }
    return true;
  }

  int Receive(int* server, void* buffer, int size, int timeout) override {
    if (!Active()) return 0;
    SAData& d = D();
    int length = 0;
    if (*server >= 0) {
      CoreAssertText(*server < d.nServers, "*servernum < saData->nServers");
      if (*server >= d.nServers || !Server(*server).conn) return -1;
      if (!NW_Read(Server(*server).conn, timeout, buffer, size, &length)) return 0;
      return length;
    }
    // Any server: a single connected one is waited on directly, several with one poll over
    // all their sockets, the server after the one that delivered last looked at first so
    // that a busy server does not keep the others waiting.
    int conns[SA_MAXSERVERS], servers[SA_MAXSERVERS];
    int count = 0;
    for (int k = 0; k < d.nServers; ++k) {
      const int i = (k + rotation_) % d.nServers;
      if (!Server(i).conn) continue;
      conns[count] = Server(i).conn;
      servers[count++] = i;
    }
    if (count == 0) return 0;
    const int from = count == 1 ? NW_Read(conns[0], timeout, buffer, size, &length)
                                : NW_ReadAny(conns, count, timeout, buffer, size, &length);
    if (from == 0) return 0;
    for (int k = 0; k < count; ++k) {
      if (conns[k] != from) continue;
      *server = servers[k];
      rotation_ = static_cast<unsigned>(servers[k] + 1);
      return length;
    }
    return 0;
  }

  bool IsConnected(int connection) override {
    ConnSlot* s = CheckedSlot(connection);
    if (!s) return false;
    if (CstsStopAll() || s->dead) return false;
    return ServerAlive(s->server);
  }

  void KillConnection(int connection, bool mayWait) override {
    if (!Active()) return;
    int only = -1;
    if (connection > 0) {
      CoreAssertText(connection <= D().maxconn, "kill_connection <= saData->maxconn");
      if (connection > D().maxconn || !D().slots[connection - 1].inuse) return;
      only = D().slots[connection - 1].server;
      if (only >= 0 && only < D().nServers && Server(only).conn && ServerAlive(only)) {
        if (!GiveUpSlot(connection, mayWait)) return;  // the user waits on
        const CstsEnding now = CstsCurrentEnding();
        if (now.kind == CSTS_ENDED_TIMEOUT)
          MarkDown(Server(only), (cSERVER_TIMEOUT_DOWN + std::to_string(now.seconds) + " s").c_str());
      }
    }
    for (int i = 0; i < D().nServers; ++i) {
      if (only >= 0 && i != only) continue;
      if (!Server(i).conn) continue;
      if (!CstsStopAll() && ServerAlive(i)) continue;
      DropServer(i);
    }
  }

  // Gives server n up at once; `why` is what the table says of it.
  void DropServer(int n, const char* why = cSERVER_LOST_DOWN) {
    bool users = false;
    for (int c = 1; c <= D().maxconn; ++c) {
      ConnSlot& s = D().slots[c - 1];
      if (!s.inuse || s.server != n || s.dead) continue;
      users = true;
      GiveUpSlot(c, false);
      D().slots[c - 1].dead = 1;
    }
    if (!users && LastErrorCode() == ecCstsLost) ClearError();
    ServerEntry& e = Server(n);
    if (e.conn) NW_Hangup(e.conn);
    e.conn = 0;
    e.failed = 1;
    MarkDown(e, why);
    e.flags &= 0xFF;
  }

  // Leaves the server of the connection out: hung up, not called again until a later
  // refresh, with `why` (and what the log says it did, `said`) in place of any earlier reason.
  void LeaveOut(int connection, const char* why, const char* said = "") {
    const int n = SlotServerNumber(connection);
    if (n < 0 || n >= D().nServers) return;
    for (int c = 1; c <= D().maxconn; ++c)
      if (D().slots[c - 1].inuse && D().slots[c - 1].server == n) D().slots[c - 1].dead = 1;
    ServerEntry& e = Server(n);
    if (e.conn) NW_Hangup(e.conn);
    e.conn = 0;
    e.failed = 1;
    e.flags &= 0xFF;
    UtCopyToField(e.down, sizeof e.down, why);
    UtCopyToField(e.said, sizeof e.said, said != nullptr ? said : "");
  }

  // Hangs up server n, neither left out nor down: the next connect calls it again.
  void HangUpServer(int n) { HangUp(n); }

  // ---- database lists ----------------------------------------------------------------

  int RefreshDBLists(int connection, int* count) override {
    if (!Active()) return 0;
    if (CstsStopAll()) return 3;
    DropLists();
    int result = 0;
    if (connection > 0) {
      ConnSlot* s = CheckedSlot(connection);
      if (s && s->server >= 0 && s->server < D().nServers) {
        if (D().refreshCount > 0) ClearFailed(Server(s->server));
        const std::string address = Server(s->server).name;
        result = ReadDatabaseList(this, connection, &dbConfigs, &nDBConfigs, address.c_str(),
                                  static_cast<int>(address.size()));
      }
    } else {
      if (D().nServers == 0) FindServers();
      for (int i = 0; i < D().nServers && result < 2 && !Cancelled(); ++i) {
        if (D().refreshCount > 0) ClearFailed(Server(i));
        const std::string address = Server(i).name;
        const int c = ConnectByName(address.c_str());
        if (!c) continue;
        result = ReadDatabaseList(this, c, &dbConfigs, &nDBConfigs, address.c_str(), static_cast<int>(address.size()));
        Release(c);
        if (result == 3) {
          DropLists();
          CstsSetStopAll();
          KillConnection(0, false);
        }
      }
    }
    ++D().refreshCount;
    if (count) *count = nDBConfigs;
    return result;
  }

  int ConnectDatabase(int index) override {
    if (!Active()) return 0;
    mmHandle cfgHandle = mmHNULL;
    if (index >= 0 && index < nDBConfigs && dbConfigs) cfgHandle = static_cast<mmHandle*>(mmLock(dbConfigs))[index];
    if (dbConfigs && index >= 0 && index < nDBConfigs) mmUnlock(dbConfigs);
    CoreAssertText(cfgHandle != mmHNULL, "cfgHandle != mmHNULL");
    if (cfgHandle == mmHNULL) return 0;
    Config* cfg = static_cast<Config*>(mmLock(cfgHandle));
    ConfigActivate(cfg);
    char address[64], shortName[SA_SHORTNAMESIZE], longName[40];
    ConfigGetItem(cfg, ":N01", address, sizeof address);
    ConfigGetItem(cfg, "L01", shortName, sizeof shortName);
    ConfigGetItem(cfg, "L03", longName, sizeof longName);
    ConfigDeActivate(cfg);
    mmUnlock(cfgHandle);
    const int c = ConnectByName(address);
    if (c) {
      UtCopyToField(D().slots[c - 1].shortName, sizeof D().slots[c - 1].shortName, shortName);
      UtCopyToField(D().slots[c - 1].longName, sizeof D().slots[c - 1].longName, longName);
    }
    return c;
  }

  // ---- server information ----------------------------------------------------------------

  uint32_t SetServerInfo(int connection, const ServerInfo* info, uint32_t flags, const char* user,
                         const char* password, const char* address) override {
    CoreAssertText(connection > 0, "connection");
    CoreAssertText(Active() && D().serverlist, "saData->serverlist");
    ServerEntry* e = SlotServer(connection);
    if (!e) return 0;
    uint32_t low = e->flags & 0xFF;
    if (info) {
      if (!e->info) e->info = mmAlloc(sizeof(ServerInfo), mmBLOCK | mmZERO, kCategory, 0);
      std::memcpy(mmLock(e->info), info, sizeof *info);
      mmUnlock(e->info);
      if (info->loginReq != 0) low = SA_LOGINREQ;
    }
    // Credentials are kept whole or not at all: a cut one would log in as somebody else
    // when a listed server inherits them.
    if (user || password || address) {
      const bool whole = (!user || UtCopyToField(e->user, sizeof e->user, user)) &&
                         (!password || UtCopyToField(e->password, sizeof e->password, password)) &&
                         (!address || UtCopyToField(e->address, sizeof e->address, address));
      if (!whole) {
        std::memset(e->user, 0, sizeof e->user);
        std::memset(e->password, 0, sizeof e->password);
        std::memset(e->address, 0, sizeof e->address);
      }
    }
    e->flags = (flags & ~0xFFu) | low;
    return e->flags;
  }

  uint32_t GetConnectionInfo(int connection, char* serverId, char* serverName, char* prefix,
                             int32_t* version) override {
    CoreAssertText(connection != 0, "connection");
    CoreAssertText(Active() && D().serverlist, "saData->serverlist");
    ServerEntry* e = SlotServer(connection);
    if (!e) return 0;
    if (e->info) {
      const ServerInfo* i = static_cast<const ServerInfo*>(mmLock(e->info));
      UtCopyToField(serverId, sizeof i->serverId, i->serverId);
      UtCopyToField(serverName, sizeof i->serverName, i->serverName);
      UtCopyToField(prefix, sizeof i->prefix, i->prefix);
      if (version) *version = i->version;
      mmUnlock(e->info);
    } else {
      UtCopyToField(serverName, 80, e->name);
    }
    return e->flags;
  }

  uint32_t GetServerInfo(int connection, ServerInfo* out) override {
    std::memset(out, 0, sizeof *out);
    ServerEntry* e = SlotServer(connection);
    if (!e) return 0;
    if (e->info) {
      std::memcpy(out, mmLock(e->info), sizeof *out);
      mmUnlock(e->info);
    } else {
      UtCopyToField(out->serverName, sizeof out->serverName, e->name);
    }
    return e->flags;
  }

  void GetDatabaseName(int connection, char* shortName, char* longName) override {
    ConnSlot* s = CheckedSlot(connection);
    UtCopyToField(shortName, SA_SHORTNAMESIZE, s ? s->shortName : "");
    UtCopyToField(longName, 43, s ? s->longName : "");
  }

  // ---- for the engine ----------------------------------------------------------------

  ServerEntry* ServerAt(int n) { return Active() && n >= 0 && n < D().nServers ? &Server(n) : nullptr; }
  // The servers of the table, then those its last expansion dropped for a client file that
  // lists none.
  std::vector<NetServerState> States() {
    std::vector<NetServerState> out;
    for (int n = 0; ServerAt(n) != nullptr; ++n) out.push_back(StateOf(Server(n)));
    out.insert(out.end(), listedNone_.begin(), listedNone_.end());
    return out;
  }
  int SlotServerNumber(int connection) {
    if (!Active() || connection <= 0 || connection > D().maxconn || !D().slots[connection - 1].inuse) return -1;
    return D().slots[connection - 1].server;
  }
  bool Buffered() {
    if (!Active()) return false;
    for (int i = 0; i < D().nServers; ++i)
      if (Server(i).conn && NW_Pending(Server(i).conn) > 0) return true;
    return false;
  }
  // Marks server n as the sender of an answer that could not be read (`why` empty: one
  // could be read since).
  void MarkUnreadable(int n, const char* why) {
    if (n >= 0 && n < D().nServers) UtCopyToField(Server(n).unreadable, sizeof Server(n).unreadable, why);
  }
  void ClearUnreadable() {
    for (int n = 0; n < D().nServers; ++n) Server(n).unreadable[0] = '\0';
  }
  // Whether the server of the connection has been given up (lost, unreadable, or without an
  // answer at a request's time-out): nothing more is sent to it, nor waited for again.
  bool GivenUp(int connection) {
    const ServerEntry* e = SlotServer(connection);
    return e == nullptr || !e->conn || D().slots[connection - 1].dead || NetServerGivenUp(StateOf(*e));
  }
  bool HasInfo(int connection) {
    ServerEntry* e = SlotServer(connection);
    return e && e->info;
  }
  bool Foreign(int connection, std::string* address) {
    ServerEntry* e = SlotServer(connection);
    if (address) *address = e ? e->name : "";
    return e && e->foreign;
  }

 private:
  SAData& D() { return *static_cast<SAData*>(dataAddr); }
  ServerEntry& Server(int n) { return D().servers[n]; }
  bool Active() {
    CoreAssertText(ActivateCount > 0, "sa->ActivateCount > 0");
    return ActivateCount > 0;
  }

  ConnSlot* CheckedSlot(int connection) {
    if (!Active()) return nullptr;
    CoreAssertText(connection > 0 && connection <= D().maxconn, "connection > 0 && connection <= saData->maxconn");
    if (connection <= 0 || connection > D().maxconn) return nullptr;
    ConnSlot* s = &D().slots[connection - 1];
    CoreAssertText(s->inuse, "c->inuse");
    return s->inuse ? s : nullptr;
  }

  ServerEntry* SlotServer(int connection) {
    if (!Active() || connection <= 0 || connection > D().maxconn) return nullptr;
    const ConnSlot& s = D().slots[connection - 1];
    if (!s.inuse || s.server < 0 || s.server >= D().nServers || !D().servers) return nullptr;
    return &Server(s.server);
  }

  bool ServerAlive(int n) {
    if (n < 0 || n >= D().nServers || !Server(n).conn) return false;
    NWConnStatus status;
    return NW_CStatus(Server(n).conn, &status) != 0;
  }

  // Step 1 of giving up a slot: the user is asked (when a handler is registered and the
  // stop-all flag is clear); false when the user waits on. Otherwise the requests on it end.
  bool GiveUpSlot(int connection, bool mayWait) {
    if (RegisteredEventHandler() != mmHNULL && !CstsStopAll()) {
      const ConnSlot& s = D().slots[connection - 1];
      const std::string dbShort = s.shortName, dbLong = s.longName;
      char name[80];
      NetServerAccessServerName(this, s.server, name);
      const bool giveUp = EventNotResponding(name, dbShort.c_str(), dbLong.c_str(), mayWait);
      if (mayWait && !giveUp) return false;
    }
    // Lost, or given up at a request's time-out: the error says which.
    const CstsEnding now = CstsCurrentEnding();
    if (now.kind == CSTS_ENDED_TIMEOUT) {
      SetErrorText(ecCstsLost, ("No answer from the server within " + std::to_string(now.seconds) + " s").c_str());
    } else {
      SetError(ecCstsLost);
    }
    CstsEndConnectionRequests(this, connection);
    return true;
  }

  void ReleaseSlot(int c) {
    ConnSlot& s = D().slots[c - 1];
    if (!s.inuse) BadEnd(0xFB22, c);
    if (s.server >= 0 && s.server < D().nServers) {
      ServerEntry& e = Server(s.server);
      CoreAssertText(e.usage, "server->usage");
      if (e.usage > 0) --e.usage;
    }
    s = ConnSlot{};
    --D().inUse;
  }

  // A later database-list refresh tries a failed server again, also one the user gave up
  // while connecting.
  static void ClearFailed(ServerEntry& e) {
    e.failed = 0;
    e.flags &= ~SA_GAVEUP;
    e.down[0] = '\0';
    e.said[0] = '\0';
  }

  void HangUp(int n) {
    ServerEntry& e = Server(n);
    if (e.conn) NW_Hangup(e.conn);
    e.conn = 0;
    e.flags &= ~SA_LOGGEDIN;
  }

  void ResizeSlots(int count) {
    SAData& d = D();
    const int old = d.maxconn;
    mmUnlock(d.slotlist);
    d.slotlist = mmSetSize(d.slotlist, static_cast<uint32_t>(count) * sizeof(ConnSlot));
    d.slots = static_cast<ConnSlot*>(mmLock(d.slotlist));
    for (int c = old; c < count; ++c) d.slots[c] = ConnSlot{};
    d.maxconn = count;
  }

  void BuildTable(const std::vector<std::string>& names) {
    std::vector<std::string> once;
    for (const std::string& n : names) {
      if (std::find(once.begin(), once.end(), n) == once.end()) once.push_back(n);
      else WarnTwice(n.c_str());
    }
    BuildTable(once, {});
  }

  // The same server twice would be asked twice for everything and its databases offered
  // twice: it is used once, and said once for the installation's life (the shared table
  // TWICENOT of addresses, as long as there is room), not for each server access.
  void WarnTwice(const char* address) {
    if (std::find(warnedTwice_.begin(), warnedTwice_.end(), address) != warnedTwice_.end()) return;
    warnedTwice_.emplace_back(address);
    if (IPC_FirstInTable("TWICENOT", kTwiceNotedSlots, SA_NAMESIZE + 1, address))
      IPC_LogMsg(0, "KUV server %s is listed more than once: it is used once\n", address);
  }

  // Keeps the first entry of each address. An entry from the local configuration takes the
  // place of a listed one of the same address, so that it keeps its own login.
  void DropTwice(std::vector<ServerEntry>* entries) {
    std::vector<ServerEntry> once;
    for (const ServerEntry& e : *entries) {
      auto same = std::find_if(once.begin(), once.end(),
                               [&](const ServerEntry& o) { return std::strcmp(o.name, e.name) == 0; });
      if (same == once.end()) {
        once.push_back(e);
        continue;
      }
      WarnTwice(e.name);
      if (same->listed && !e.listed) *same = e;
    }
    *entries = std::move(once);
  }
  void BuildTable(const std::vector<std::string>& names, const std::vector<ServerEntry>& entries) {
    SAData& d = D();
    const size_t n = names.empty() ? entries.size() : names.size();
    if (n == 0) {
      d.nServers = 0;
      return;
    }
    d.serverlist = mmAlloc(static_cast<uint32_t>(n * sizeof(ServerEntry)), mmBLOCK | mmZERO, kCategory, 0);
    d.servers = static_cast<ServerEntry*>(mmLock(d.serverlist));
    for (size_t i = 0; i < n; ++i) {
      if (!names.empty()) {
        d.servers[i] = ServerEntry{};
        UtCopyToField(d.servers[i].name, SA_NAMESIZE, names[i].c_str());
      } else {
        d.servers[i] = entries[i];
      }
    }
    d.nServers = static_cast<int32_t>(n);
  }

  // Whether the local configuration lets a listed server have the credentials of the
  // server that listed it: it is one of the locally known servers, or CORE.TrustListedServers
  // names it ("*": all).
  bool TrustedListed(const char* address, const std::vector<std::string>& local) {
    for (const std::string& l : local)
      if (l == address) return true;
    const char* trusted = configAddr ? ConfigGetItem(configAddr, "CORE.TrustListedServers") : nullptr;
    if (!trusted) return false;
    std::string list = trusted;
    size_t at = 0;
    while (at <= list.size()) {
      size_t end = list.find(',', at);
      if (end == std::string::npos) end = list.size();
      std::string item = list.substr(at, end - at);
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (item == "*" || item == address) return true;
      at = end + 1;
    }
    return false;
  }

  // Replaces servers that list others in their client file by those servers. A server that
  // does not answer one of its requests in time, or is lost or unreadable, is left out (until
  // a later refresh), saying which request; a cancel (error 1) stops it all at once, leaving
  // the table as it is and the error set, and no server left out for it.
  void ExpandServerLists() {
    SAData& d = D();
    std::vector<std::string> local;
    for (int i = 0; i < d.nServers; ++i) local.emplace_back(Server(i).name);
    std::vector<ServerEntry> fresh;
    listedNone_.clear();
    bool anyFile = false;
    const int count = d.nServers;
    for (int i = 0; i < count; ++i) {
      if (Cancelled()) return;
      int c = Connect(i);
      ServerInfo info;
      ServerFault why;
      if (!c || !ReadServerInfo(this, c, &info, &why)) {
        if (Cancelled()) {
          if (c) Release(c);
          return;
        }
        if (c) {
          LeaveOut(c, why.down.c_str(), why.said.c_str());
          Release(c);
        } else {
          Server(i).failed = 1;
          MarkDown(Server(i), "no connection could be made");
        }
        ClearError();  // what the server's failure left: leaving it out accounts for it
        fresh.push_back(Server(i));
        continue;
      }
      char user[SA_USERSIZE] = "", password[SA_PASSWORDSIZE] = "", address[SA_ADDRESSSIZE] = "";
      const int login = UserLogin(this, c, user, password, address);
      Release(c);
      if (Cancelled()) return;
      if (login == 3) {
        DropLists();
        CstsSetStopAll();
        KillConnection(0, false);
        for (int j = i; j < count; ++j) {
          Server(j).failed = 1;
          fresh.push_back(Server(j));
        }
        break;
      }
      if (login >= 2) {
        for (int j = i; j < count; ++j) fresh.push_back(Server(j));
        break;
      }
      if (login == 1) {
        // Kept in the table, so that the reason it cannot be used is still there to say.
        ClearError();
        HangUp(i);
        fresh.push_back(Server(i));
        continue;
      }
      c = Connect(i);
      std::string text;
      const uint32_t before = CstsCurrentRequestId();
      const bool opened = c && ReadServerFile(this, c, "cfile:kuvclnt.cfg", &text);
      if (Cancelled()) {
        if (c) Release(c);
        return;
      }
      // Not answered in time, lost or unreadable: left out, its client file (or what was read
      // of it) not used. A file it does not have is no fault.
      const CstsEnding ending = CstsLastEnding();
      const bool failed = c && ending.kind != 0 && ending.kind != CSTS_ENDED_REFUSED &&
                          ending.reqID - before - 1 < CstsCurrentRequestId() - before;
      if (failed) {
        ServerFault why = CstsEndingFault(ending, "the client file request", "the client file");
        if (ending.kind == CSTS_ENDED_TIMEOUT) why.said += "; its client file is not read";
        LeaveOut(c, why.down.c_str(), why.said.c_str());
      }
      if (c) Release(c);
      // The client file's step ends here: a file the server does not have, or a failure
      // that leaves the server out, fails no later step of another server.
      ClearError();
      if (failed || !opened) {
        fresh.push_back(Server(i));
        continue;
      }
      anyFile = true;
      const size_t listedFrom = fresh.size();
      if (!text.empty()) {
        const ServerEntry lister = Server(i);
        for (int n = 1; fresh.size() < SA_MAXSERVERS; ++n) {
          char key[32];
          std::snprintf(key, sizeof key, "%s%d", "server_addr", n);
          std::string value;
          if (!LookupClientFileKey(text, key, &value)) {
            LogClientFileGap(text, n, lister.name);
            break;
          }
          ServerEntry e{};
          e.listed = 1;
          // A cut address would be another server: never called, like any invalid one.
          if (!UtCopyToField(e.name, SA_NAMESIZE, value.c_str()) || !ValidServerAddress(e.name)) {
            e.failed = 1;
            MarkDown(e, "not a valid server address");
          }
          e.foreign = 1;
          if (TrustedListed(e.name, local)) {
            e.trusted = 1;
            e.foreign = 0;
            std::memcpy(e.user, lister.user, sizeof e.user);
            std::memcpy(e.password, lister.password, sizeof e.password);
            std::memcpy(e.address, lister.address, sizeof e.address);
          }
          fresh.push_back(e);
        }
      }
      // A client file that lists no server drops its server: what happened is kept to say.
      if (fresh.size() == listedFrom)
        listedNone_.push_back(StateOf(Server(i), cSERVER_LISTS_NONE_DOWN, cSERVER_LISTS_NONE_SAID));
      HangUp(i);
    }
    ClearUnlessCancelled();
    if (!anyFile || Cancelled()) return;
    DropTwice(&fresh);
    // The new table replaces the old.
    for (int i = 0; i < D().nServers; ++i) {
      if (Server(i).conn) {
        bool kept = false;
        for (const ServerEntry& f : fresh) kept = kept || f.conn == Server(i).conn;
        if (!kept) NW_Hangup(Server(i).conn);
      }
      bool keptInfo = false;
      for (const ServerEntry& f : fresh) keptInfo = keptInfo || (f.info && f.info == Server(i).info);
      if (Server(i).info && !keptInfo) mmFree(Server(i).info);
    }
    mmUnlock(D().serverlist);
    mmFree(D().serverlist);
    D().serverlist = mmHNULL;
    D().servers = nullptr;
    D().nServers = 0;
    BuildTable({}, fresh);
    // Listed servers: contacted now, logged in with the inherited credentials when trusted.
    for (int i = 0; i < D().nServers && !Cancelled(); ++i) {
      if (!Server(i).listed) continue;
      Server(i).listed = 0;
      const int c = Connect(i);
      if (!c) continue;
      ServerInfo info;
      ServerFault why;
      if (ReadServerInfo(this, c, &info, &why)) {
        const uint32_t flags = GetServerInfo(c, &info);
        if (Server(i).trusted && (flags & (SA_LOGINREQ | SA_LOGGEDIN)) == SA_LOGINREQ && Server(i).user[0]) {
          int state = SV_WAITING, kind = 0;
          const std::string user = Server(i).user, password = Server(i).password, address = Server(i).address;
          ServerAccessNotifyBusy(BUSY_SERVER, this, c);
          SendLoginRequest(this, c, user.c_str(), password.c_str(), address.c_str(), false, false, &state, &kind, &why);
          ServerAccessNotifyBusy(BUSY_END, this, c);
          if (state == SV_DONE)
            SetServerInfo(c, nullptr, GetServerInfo(c, &info) | SA_LOGGEDIN, nullptr, nullptr, nullptr);
          else if (state == SV_FAILED && !Cancelled())
            LeaveOut(c, why.down.c_str(), why.said.c_str());
          else if (!Cancelled())
            UserLogout(this, c);
        }
      } else if (!Cancelled()) {
        LeaveOut(c, why.down.c_str(), why.said.c_str());
      }
      Release(c);
    }
    ClearUnlessCancelled();
  }

  void DropLists() {
    if (dbConfigs != mmHNULL) {
      mmHandle* list = static_cast<mmHandle*>(mmLock(dbConfigs));
      for (int i = 0; i < nDBConfigs; ++i) {
        if (!list[i]) continue;
        Config* c = static_cast<Config*>(mmLock(list[i]));
        ConfigDestroy(c);
        mmUnlock(list[i]);
        mmFree(list[i]);
      }
      mmUnlock(dbConfigs);
      mmFree(dbConfigs);
    }
    dbConfigs = mmHNULL;
    nDBConfigs = 0;
  }

  // The state of a table entry; `down` and `said`, when given, in place of its own.
  static NetServerState StateOf(const ServerEntry& e, const char* down = nullptr, const char* said = nullptr) {
    std::string name;
    if (e.info) {
      const auto* info = static_cast<const ServerInfo*>(mmLock(e.info));
      name.assign(info->serverName, strnlen(info->serverName, sizeof info->serverName));
      mmUnlock(e.info);
    }
    NetServerState state{e.name, down != nullptr ? down : e.down[0] != '\0' ? e.down : e.failed ? "given up" : "", name,
                         said != nullptr ? said : e.said, e.unreadable};
    // Without words of its own: given up while in use, or a connection that failed.
    if (state.said.empty() && !state.down.empty())
      state.said = (NetServerGivenUp(state) ? "was given up: " : "could not be reached: ") + state.down;
    return state;
  }

  unsigned rotation_ = 0;
  std::vector<std::string> warnedTwice_;  // addresses said to be listed more than once
  std::vector<NetServerState> listedNone_;  // dropped by the last expansion: their client file lists none
};

NetServerAccess* Net(ServerAccess* sa) { return static_cast<NetServerAccess*>(sa); }

bool gCoreStarted = false;

void StopClient() { NW_ClientTerm(); }

}  // namespace

mmHandle NetServerAccessCreate(FILE* log, mmHandle clientConfig, const char* directory) {
  CoreAssertText(gNetSA == mmHNULL, "gNetSA == mmHNULL");
  if (gNetSA != mmHNULL) return mmHNULL;
  if (!gCoreStarted) {
    gCoreStarted = true;
    SetErrorFiles(cNET_ERROR_FILES);
    // A task that started the core already keeps its configuration and exit callback.
    if (IPC_Root()[0] == '\0') {
      std::string file = std::string(directory ? directory : "") + "kuvclnt.cfg";
      IPC_Init(file.c_str(), nullptr, log, nullptr);
      std::atexit(IPC_Term);
    }
    NW_ClientInit();
    std::atexit(StopClient);
  }
  const mmHandle h = CoreObjectCreate<NetServerAccess>(kCategory, log, clientConfig);
  ServerAccess* sa = static_cast<ServerAccess*>(mmLock(h));
  sa->self = h;
  mmUnlock(h);
  gNetSA = h;
  return h;
}

void NetServerAccessHangUp(ServerAccess* sa, int server) {
  if (sa && Net(sa)->ServerAt(server)) Net(sa)->HangUpServer(server);
}

void NetServerAccessDropServer(ServerAccess* sa, int server, const char* why) {
  if (!sa || !Net(sa)->ServerAt(server)) return;
  Net(sa)->DropServer(server, why != nullptr ? why : cSERVER_LOST_DOWN);
}

void NetServerAccessLeaveOut(ServerAccess* sa, int connection, const char* why, const char* said) {
  if (sa) Net(sa)->LeaveOut(connection, why, said);
}

void nsaGetDatabaseName(ServerAccess* sa, int connection, char* shortName, char* longName) {
  sa->GetDatabaseName(connection, shortName, longName);
}

void NetServerAccessServerName(ServerAccess* sa, int server, char* out) {
  out[0] = '\0';
  if (!sa) return;
  ServerEntry* e = Net(sa)->ServerAt(server);
  if (!e) return;
  if (e->info) {
    const ServerInfo* i = static_cast<const ServerInfo*>(mmLock(e->info));
    UtCopyToField(out, 80, i->serverName[0] ? i->serverName : e->name);
    mmUnlock(e->info);
  } else {
    UtCopyToField(out, 80, e->name);
  }
}

int NetServerAccessSlotServer(mmHandle handle, int connection) {
  ServerAccess* sa = ServerAccessLock(handle);
  if (!sa) return -1;
  const int n = Net(sa)->SlotServerNumber(connection);
  ServerAccessUnlock(sa);
  return n;
}

bool NetServerAccessGivenUp(ServerAccess* sa, int connection) { return sa == nullptr || Net(sa)->GivenUp(connection); }

void NetServerAccessMarkUnreadable(ServerAccess* sa, int server, const char* why) {
  if (sa && Net(sa)->ServerAt(server)) Net(sa)->MarkUnreadable(server, why != nullptr ? why : "");
}

void NetServerAccessClearUnreadable(ServerAccess* sa) {
  if (sa) Net(sa)->ClearUnreadable();
}

std::vector<NetServerState> NetServerAccessServerStates(ServerAccess* sa) {
  return sa != nullptr ? Net(sa)->States() : std::vector<NetServerState>{};
}

bool NetServerAccessHasInfo(ServerAccess* sa, int connection) { return Net(sa)->HasInfo(connection); }

bool NetServerAccessForeign(ServerAccess* sa, int connection, std::string* address) {
  return Net(sa)->Foreign(connection, address);
}

bool NetServerAccessBuffered(ServerAccess* sa) { return sa != nullptr && Net(sa)->Buffered(); }
