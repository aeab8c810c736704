// Handlers of the requests the stand-in server answers. Each is a function of a Context
// (service.h); the table in handlers.cpp maps request types to them.
#pragma once

#include "kuvserver/service.h"

namespace kuvserver {

// Conversations with the server as such (handlers_server.cpp).
void HandleServerInfo(Context& c);      // 256
void HandleLogin(Context& c);           // 257, also the salt form
void HandleSetPassword(Context& c);     // 10005
void HandleLogout(Context& c);          // 280
void HandleServerDate(Context& c);      // 10099
void HandleDatabaseList(Context& c);    // 262

// Remote files (handlers_files.cpp).
void HandleFileInfo(Context& c);   // 258
void HandleFileOpen(Context& c);   // 259
void HandleFileClose(Context& c);  // 260
void HandleFileRead(Context& c);   // 261
void HandleFileWrite(Context& c);  // 288

// The login proper's check of a password as the server's mode wants it (true when it
// matches). `salt` is the one handed out before (modes 2 and 3).
bool CheckPassword(int mode, const UserEntry& user, const std::string& sent, const std::string& salt);
// The traditional DES crypt of `password` with `salt`, or empty when crypt refuses.
std::string DesCrypt(const std::string& password, const std::string& salt);

}  // namespace kuvserver
