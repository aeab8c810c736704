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

// Databases the build tools wrote (handlers_database.cpp).
void HandleOpenDatabase(Context& c);    // 263
void HandleCloseDatabase(Context& c);   // 264
void HandleDatabaseInfo(Context& c);    // 265
void HandleFieldTable(Context& c);      // 266
void HandleStopwords(Context& c);       // 267
void HandleTermLookup(Context& c);      // 270
void HandleTermList(Context& c);        // 271
void HandleSearch(Context& c);          // 272
void HandleRecord(Context& c);          // 276
void HandleRecordHits(Context& c);      // 277
void HandleMarkHits(Context& c);        // 278
void HandlePartsWithHits(Context& c);   // 287
void HandleDatabaseTags(Context& c);    // 10100

// A text item, or "empty" for an empty text.
Value TextOrEmpty(const std::string& s);
// The items of a database-list entry: DBID, DBNAME, IPNAME, PUBLISHER, DETAILS,
// DATESCOVERED, QB$DBSETID, INDENT, QB$DATABASETYPE.
Record DatabaseEntryItems(const DatabaseEntry& d);

// The login proper's check of a password as the server's mode wants it (true when it
// matches). `salt` is the one handed out before (modes 2 and 3).
bool CheckPassword(int mode, const UserEntry& user, const std::string& sent, const std::string& salt);
// The traditional DES crypt of `password` with `salt`, or empty when crypt refuses.
std::string DesCrypt(const std::string& password, const std::string& salt);

}  // namespace kuvserver
