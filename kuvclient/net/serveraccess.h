// ServerAccess: a process's access to the KUV servers: the server table (configured
// addresses, each of which may list further servers in the file "cfile:kuvclnt.cfg" it
// serves), one socket per server, numbered connection slots that share those sockets, the
// login on first contact, and the database lists the servers offer.
//
// The network implementation (NetServerAccess, sanet.cpp) is the one a process creates with
// NetServerAccessCreate; its handle is gNetSA. Use it between ServerAccessLock and
// ServerAccessUnlock (svaccess.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/base/mm.h"
#include "lib/base/native.h"

struct Config;
class ServerAccess;

// What a server says of itself (request 256), kept per server.
struct ServerInfo {
  char serverId[32];
  char serverName[80];
  int32_t serverType;
  char serverDesc[40];
  char siteId[16];
  char siteName[80];
  char orgId[16];
  char orgName[80];
  char prefix[6];
  int32_t version;
  int32_t loginReq;  // the password mode: 0 none, 1, 2, 3
};
static_assert(sizeof(ServerInfo) == 364, "ServerInfo is 364 bytes");

// Flags of a server.
inline constexpr uint32_t SA_LOGINREQ = 0x001;     // the server wants a login
inline constexpr uint32_t SA_LOGGEDIN = 0x100;
inline constexpr uint32_t SA_LOGINFAILED = 0x200;
inline constexpr uint32_t SA_GAVEUP = 0x400;       // the user gave up connecting

inline constexpr int SA_MAXSERVERS = 32;
inline constexpr int SA_NAMESIZE = 64;
// Room for a database's short name (L01: up to 16 characters) and a NUL.
inline constexpr int SA_SHORTNAMESIZE = 17;
// Fields of the credentials kept per server (terminator included). The password field
// takes what the event handler gives: 16 characters, or the scrambled form of a configured
// password (2 + 2 x 16), so that nothing is ever cut.
inline constexpr int SA_USERSIZE = 32;
inline constexpr int SA_PASSWORDSIZE = 35;
inline constexpr int SA_ADDRESSSIZE = 52;

// The record trace hook (SALogTo): called once per record a record extractor reads.
typedef bool (*SALogHook)(ServerAccess* sa, int connection, int length, const void* data, const char* text);

class ServerAccess {
 public:
  virtual ~ServerAccess() = default;
  virtual int Activate() { CoreNotOffered(); return 0; }
  virtual int DeActivate() { CoreNotOffered(); return 0; }
  virtual int Destroy() { CoreNotOffered(); return 0; }
  // Builds the server table (see sanet.cpp) and answers its size.
  virtual int FindServers() { CoreNotOffered(); return 0; }
  virtual int ServerCount() { CoreNotOffered(); return 0; }
  // Copies the name (address) of server n into a 64-byte buffer.
  virtual bool GetServerName(int, char*) { CoreNotOffered(); return false; }
  virtual void DropServers() { CoreNotOffered(); }
  // A connection slot on server n (connecting when needed), 0 when none.
  virtual int Connect(int) { CoreNotOffered(); return 0; }
  virtual int ConnectByName(const char*) { CoreNotOffered(); return 0; }
  // -1: every slot (logging out of each server); 0: hangs up servers no slot uses.
  virtual void Release(int) { CoreNotOffered(); }
  virtual int RefreshDBLists(int, int*) { CoreNotOffered(); return 0; }
  virtual int ConnectDatabase(int) { CoreNotOffered(); return 0; }
  virtual bool Send(int, const void*, int, int*) { CoreNotOffered(); return false; }
  // Reads what a server sent: from server *server, or from any when *server is -1; answers
  // the byte count, 0 when nothing came in time, -1 when the peer closed; *server becomes
  // the server that delivered.
  virtual int Receive(int*, void*, int, int) { CoreNotOffered(); return 0; }
  virtual bool IsConnected(int) { CoreNotOffered(); return false; }
  virtual void KillConnection(int, bool) { CoreNotOffered(); }
  virtual uint32_t SetServerInfo(int, const ServerInfo*, uint32_t, const char*, const char*, const char*) {
    CoreNotOffered();
    return 0;
  }
  virtual uint32_t GetConnectionInfo(int, char*, char*, char*, int32_t*) { CoreNotOffered(); return 0; }
  virtual uint32_t GetServerInfo(int, ServerInfo*) { CoreNotOffered(); return 0; }
  // The short name into SA_SHORTNAMESIZE bytes, the long name into 43.
  virtual void GetDatabaseName(int, char*, char*) { CoreNotOffered(); }
  virtual void SetServerList(const char (*)[SA_NAMESIZE], int) { CoreNotOffered(); }

  // Fields, in order.
  int32_t nDBConfigs = 0;       // database-information Config objects
  mmHandle dbConfigs = mmHNULL;  // their handles, one after the other
  mmHandle self = mmHNULL;
  uint16_t ActivateCount = 0;
  FILE* log = nullptr;           // CSTS message log, or none
  mmHandle config = mmHNULL;     // the server access's own Config
  Config* configAddr = nullptr;  // while active
  SALogHook logHook = nullptr;
  mmHandle data = mmHNULL;       // private data
  void* dataAddr = nullptr;      // while active
};

// The one network server access of the process (null when none).
extern mmHandle gNetSA;

// The error file the first server access adds to the error files (SetErrorFiles).
inline constexpr const char* cNET_ERROR_FILES = "toolerr.err";
// Creates it (there may be only one): starts the core for the task with "kuvclnt.cfg" (or
// `directory` followed by it) when that has not been done, and the socket client; copies the
// client's Config items into its own Config. `log` is the CSTS message log, or null.
mmHandle NetServerAccessCreate(FILE* log, mmHandle clientConfig, const char* directory);

// Gives up server n at once (used when what it sends can no longer be read): the requests
// on its slots end without a message, its slots are marked dead, its socket is hung up and it
// is marked failed.
void NetServerAccessDropServer(ServerAccess* sa, int server, const char* why = nullptr);
// Leaves the server of a connection out of what follows: hung up, marked failed until a
// later database-list refresh tries it again, `why` recorded as the reason (for a server
// whose login or database list got no answer, or one that could not be read) and `said`
// as what the log says it did (ServerFault). The requests on it must have ended.
void NetServerAccessLeaveOut(ServerAccess* sa, int connection, const char* why, const char* said = "");

// A server of the table as it stands (nothing is looked for or tried): its address and,
// when it cannot be used, why ("connection refused", "no answer within 15 seconds", "host
// name not found", "no answer to the server information request", ...); empty while it
// can, or before it was tried; and the name it gives itself once it was asked. After them
// come the servers that the table no longer holds because their client file lists no server
// (cSERVER_LISTS_NONE_DOWN), so that what happened to them can be said.
// `said` is what a log says of a server that cannot be used, after its name: what it did
// and to which request ("did not answer the login request within 30 s"), or "could not be
// reached: " and why, for a connection that failed. `unreadable` says why the last answer
// it sent could not be read (the codec's reason), empty once one could: the engine marks the
// server whose answer failed, so that a failure is named with the server that caused it.
struct NetServerState {
  std::string address;
  std::string down;
  std::string name;
  std::string said;
  std::string unreadable;
};
std::vector<NetServerState> NetServerAccessServerStates(ServerAccess* sa);
// Whether the server of `connection` has been given up while in use (NetServerGivenUp) or
// its slot is dead: what would be sent to it (the close of a database or a file, a logout)
// is not sent, so that nothing waits on it again.
bool NetServerAccessGivenUp(ServerAccess* sa, int connection);
// The engine's mark of server `server` (`why` empty: its last answer could be read).
void NetServerAccessMarkUnreadable(ServerAccess* sa, int server, const char* why);
// Clears every server's mark: for whoever has reported the failures they stand for.
void NetServerAccessClearUnreadable(ServerAccess* sa);
// The `down` of a server whose connection was lost while in use.
inline constexpr const char* cSERVER_LOST_DOWN = "the connection was lost";
// The start of the `down` of a server given up while in use because what it sent could not
// be read; the codec's reason follows.
inline constexpr const char* cSERVER_UNREADABLE_DOWN = "what it sent could not be read: ";
// The `down` of a server dropped from the table because its client file lists no server to
// use in its place.
inline constexpr const char* cSERVER_LISTS_NONE_DOWN = "its client file cfile:kuvclnt.cfg lists no KUV server";
inline constexpr const char* cSERVER_LISTS_NONE_SAID = "lists no KUV server in its client file cfile:kuvclnt.cfg";
// The `down` of a server that another server's client file lists, that is not one of the
// local servers, and that wants a login: it is sent no credentials, so it cannot be used.
inline constexpr const char* cSERVER_FOREIGN_LOGIN_DOWN =
    "it wants a login: listed only by another KUV server, it is sent no user name or password";
inline constexpr const char* cSERVER_FOREIGN_LOGIN_SAID =
    "wants a login: listed only by another KUV server, it is sent no user name or password";
// The start of the `down` of a server given up while in use because it did not answer a
// request within its time-out; "N s" follows.
inline constexpr const char* cSERVER_TIMEOUT_DOWN = "no answer within ";
// Whether the server was given up while in use: its connection lost, what it sent could
// not be read, or it did not answer in time. An association that used it has lost it.
inline bool NetServerGivenUp(const NetServerState& s) {
  return s.down == cSERVER_LOST_DOWN || s.down.rfind(cSERVER_UNREADABLE_DOWN, 0) == 0 ||
         s.down.rfind(cSERVER_TIMEOUT_DOWN, 0) == 0;
}

// The two names kept with a connection slot (exported under this name).
void nsaGetDatabaseName(ServerAccess* sa, int connection, char* shortName, char* longName);
