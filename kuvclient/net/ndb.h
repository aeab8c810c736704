// The net database: the remote VDB over one database of one server. Creating it opens the
// database on the server (263), gathers its database information (the DI Config) from the
// database-list entry and the information requests (265, and for the maker's servers a
// second 265 and the tags 10100), and makes its parts in a fixed order; destroying it
// destroys the parts, closes the database (264) and releases its connection.
//
// Parts: every part creator below takes the database's private data, locked, with the DI
// active, and answers the part's handle (null fails the creation, the error state set).
// A part that keeps the database keeps `privateHandle` (a contiguous handle whose address
// does not move) and locks it while it is active; it reaches the server through
// ServerAccessLock(sa) / ServerAccessUnlock around each conversation, on `connection`,
// naming the database by `dbHandle` (DBHANDLE). The thesaurus parts, table of contents and
// graphics that the information switches off exist as switched-off parts (nparts.cpp):
// Activate, DeActivate and Destroy do nothing and every look-up answers false.
#pragma once

#include <cstdint>

#include "lib/db/vdb.h"
#include "lib/base/mm.h"
#include "lib/util/config.h"

class ServerAccess;

// Errors of the creation and of remote files.
inline constexpr int ecNetNoServerInfo = 0xFB31;  // the server information could not be read
inline constexpr int ecNetNotOpened = 0xFB32;     // the server gave no database handle
inline constexpr int ecNetNoDBInfo = 0xFB33;      // the information request was not answered
inline constexpr int ecNetNoMakerInfo = 0xFB34;   // the maker's information or tags were not answered
inline constexpr int ecNetNoFileHandle = 0xFB35;  // the server gave no handle for a file (argument: tag)
inline constexpr int ecNetFileNotFound = 0xFFFE;  // the server has no such file (argument: tag)

inline constexpr int cNETDB_CATEGORY = 1;
inline constexpr int cNETDB_DATA_CATEGORY = 2;

// The private data of a net database, in its own contiguous handle (`privateHandle`).
struct NetDatabaseData {
  mmHandle self;           // the VDB's own handle
  mmHandle privateHandle;  // this block's handle
  mmHandle sa;             // the server access
  int32_t connection;      // its connection slot
  uint32_t dbHandle;       // DH the server gave; 0 before opening
  uint8_t maker;           // the server's PREFIX is exactly "QB$"
  int32_t version;         // the server's VERSION
  mmHandle fileCache;      // the process's shared file cache
  uint64_t cacheKey;       // this database's key in the file cache (unique in the process)
  mmHandle diHandle;       // the DI Config
  Config* di;              // its address while the database is active or being made
  mmHandle connectionUsers;  // shared with clones: how many databases use the connection
  // The parts.
  mmHandle fields, stopwords, dc, se, re, thesaurus, help, toc, graf;
};

// Opens the database `info` names (a database-list entry or one the caller made; L32 0 gives
// null) on `connection` of the server access (locked by the caller) and answers the new VDB
// handle, not active, or null with the error state set. The database takes the connection
// over: a failed creation releases it at once, a database releases it when destroyed.
mmHandle NetDatabaseCreate(ServerAccess* sa, int connection, mmHandle info);

// The private data of an active net database (null for any other VDB).
NetDatabaseData* NetDatabaseDataOf(VDB* vdb);

// Item of the DI: why the field table (266) could not be read, "server error 26: text" or
// the error's message ("FB09 CSTS record has a wrong trailing length"), with the number of fields read when some were; absent when it was
// read whole. The database is made all the same, its table as far as it was read.
inline constexpr const char* cNET_FIELDS_UNREAD = ":N05";

// ---- part creators, called in this order ----
mmHandle NetDBHelpCreate(NetDatabaseData* db);      // help topics and keywords (nhelp.cpp)
mmHandle NetFieldTableCreate(NetDatabaseData* db);  // request 266 (nfields.cpp)
mmHandle NetStopwordsCreate(NetDatabaseData* db);   // request 267 (nfields.cpp)
mmHandle NetRECreate(NetDatabaseData* db);          // record extractor (nre.cpp)
mmHandle NetDCCreate(NetDatabaseData* db);          // net dictionary (ndc.cpp)
mmHandle NetThesaurusCreate(NetDatabaseData* db);   // with its four parts (nthes.cpp, nperm.cpp, ntree.cpp)
mmHandle NetSECreate(NetDatabaseData* db);          // search engine (nse.cpp)
mmHandle NetGrafCreate(NetDatabaseData* db);        // graphics, when !13 is 1 (ngraph.cpp)
mmHandle NetTOCCreate(NetDatabaseData* db);         // table of contents, when !10 is set (ntoc.cpp)
// The switched-off table of contents and graphics (nparts.cpp).
mmHandle NetOffTOCCreate(void);
mmHandle NetOffGrafCreate(void);

// The net database list: the databases that the servers of the network server access
// (gNetSA) offer. Every item of `clientConfig` (may be null) is copied into the server
// access's Config; the refresh switch is turned on. Not active when returned.
mmHandle NetDBListCreate(mmHandle clientConfig);
// Sets the process-wide refresh switch; answers its previous value.
bool NetDBListSetRefresh(bool on);

// The process-wide guard shared by a database's CheckConnection and the net database list's
// Refresh: true while one of them runs.
bool NetConnectionCheckRunning(void);
void NetSetConnectionCheckRunning(bool running);
