// EventHandler: the client program's object through which the core asks for login
// credentials and tells of server messages, errors, unreachable servers and busy states.
// The request engine keeps the registered handler's handle and locks and activates it
// around every call.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/native.h"

struct CstsMsgHeader;
struct ServerInfo;

// Failure kinds given to Login.
inline constexpr int EH_LOGIN_FIRST = 0;
inline constexpr int EH_LOGIN_INVALID = 1;   // server codes 11, 12
inline constexpr int EH_LOGIN_BUSY = 3;      // 18
inline constexpr int EH_LOGIN_EXPIRED = 4;   // 3: a new password is wanted
inline constexpr int EH_LOGIN_OTHER = 999;

// Busy kinds: 0 ends the busy state.
enum BusyKind {
  BUSY_END = 0,
  BUSY_CONNECT = 1,
  BUSY_DBLIST = 2,
  BUSY_SERVER = 3,    // server information, login, logout, date
  BUSY_OPEN = 4,      // open or describe a database
  BUSY_SEARCH = 5,
  BUSY_DATABASE = 6,  // other database requests
  BUSY_CLOSE = 7,
};

// The credentials that Login fills (copied out of the handler).
struct LoginCredentials {
  char user[32];
  char password[35];
  char address[48];
  uint8_t secure;
  uint8_t relogin;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  virtual int Activate() { CoreNotOffered(); return 0; }
  virtual int DeActivate() { CoreNotOffered(); return 0; }
  virtual int Destroy() { CoreNotOffered(); return 0; }
  // Asks for the credentials for a server; fills user, password, address, secure and relogin.
  // 0 goes on with them; non-zero stops (3 stops talking to all servers).
  virtual int Login(const char*, int, const ServerInfo*) { CoreNotOffered(); return 1; }
  // An unsolicited message from a server.
  virtual void Message(const char*, const char*) { CoreNotOffered(); }
  // An error or warning a server answered.
  virtual void DxpError(const char*, const char*, const char*, uint32_t, bool, int, const char*, const char*) {
    CoreNotOffered();
  }
  // A protocol error (codes 0xFB00-0xFB17).
  virtual void CstsError(const char*, int, const CstsMsgHeader*) { CoreNotOffered(); }
  // A server cannot be reached or does not answer in time: true gives up. With `mayWait`
  // false the answer is not used.
  virtual bool NotResponding(const char*, const char*, const char*, bool) { CoreNotOffered(); return true; }
  // Busy notices; optional (the base does nothing).
  virtual void Busy(int, const char*, const char*, const char*) {}

  mmHandle self = mmHNULL;
  uint16_t ActivateCount = 0;
  // The credentials Login fills.
  char user[32] = {};
  char password[35] = {};
  char address[48] = {};
  uint8_t secure = 0;
  uint8_t relogin = 0;
  // Set by the core before each Login: the address of the server that asks, and whether it
  // came from another server's client file with the local configuration neither naming nor
  // trusting it (a handler that hands out credentials of its own keeps them from it).
  char serverAddress[64] = {};
  uint8_t foreign = 0;
};
