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

// Thesaurus, table of contents, help and graphics (handlers_reference.cpp).
void HandleHelpTopics(Context& c);      // 268
void HandleTocLevels(Context& c);       // 269
void HandleToc(Context& c);             // 279
void HandlePermuted(Context& c);        // 281
void HandleTermDetail(Context& c);      // 282
void HandleTree(Context& c);            // 283
void HandleSubheadings(Context& c);     // 284
void HandleHelpKeywords(Context& c);    // 285
void HandleGraphic(Context& c);         // 286

// The open database that the request's DBHANDLE names; null (and an error answered) when
// it is not open on this connection, or when `records` asks for one with records and it
// has none (a database that only holds reference files).
OpenDatabase* DatabaseOf(Context& c, bool records);
const DatabaseEntry& EntryOf(const OpenDatabase& h);
// The terms under a word of the permuted index of the request's database, in order.
std::vector<std::string> PermutedTerms(Context& c, const std::string& word);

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
