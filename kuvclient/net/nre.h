// The net record extractor: the RE of one net database. It asks the server for the parts of
// the current record (276), keeps whole answer messages in a cache that all net extractors
// of the process share, and answers the record slots from the cached answers, asking again
// only for parts it does not hold. It also fetches a record's hits (277), the list of its
// parts that hold hits (287), and tells the server which hits to mark (278).
//
// The net search engine (nse.h) shares its state: the result on the server, the query, the
// phrase limit and the result-valid flag live here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "lib/db/group/recext.h"
#include "lib/db/vdb.h"
#include "lib/base/mm.h"

class ServerAccess;

// What a net database gives the search engine and the record extractor it creates.
struct NetPartLink {
  mmHandle database = mmHNULL;      // the database's own handle: the key of the shared caches
  mmHandle serverAccess = mmHNULL;
  int connection = 0;
  int32_t dbHandle = 0;             // DH the server gave when the database was opened
  bool makerServer = false;         // the server's PREFIX is "QB$"
  int32_t version = 0;              // the server's VERSION
  const char* id = nullptr;         // L01
  mmHandle fields = mmHNULL;        // the database's FieldTable, or none
  mmHandle graphics = mmHNULL;      // the database's Graf, or none
  // Where the database keeps its Graf handle, which it makes after the extractor (read when
  // a link is followed, in place of `graphics` when that is none).
  const mmHandle* graphicsSlot = nullptr;
};

// Record information that GetRecordInfo clears (44 bytes); its last 16-bit word is what
// callers loop on.
struct RecordInfo {
  uint32_t Word[10];
  uint16_t Spare;
  uint16_t Last;
};
static_assert(sizeof(RecordInfo) == 44, "record information is 44 bytes");

// The named words of HitInfo (vdb.h): database id in the first 16 bytes, then a word 0; the
// record number is HitInfo::Record; after it -1, 0, the hit count and the hits handle.
inline char* HitInfoDatabaseId(HitInfo* info) { return reinterpret_cast<char*>(info->Word); }
inline uint32_t& HitInfoCount(HitInfo* info) { return info->More[2]; }
inline mmHandle HitInfoHits(const HitInfo* info) {
  mmHandle h;
  __builtin_memcpy(&h, &info->More[3], sizeof h);
  return h;
}

// Hit data (277) begins with a 20-byte header: a process-wide serial number (32 bits), the
// field abbreviation (12 characters, zero-padded) and the number of hit bytes that follow.
inline constexpr uint32_t cNET_HITS_HEADER = 20;
uint32_t NetHitDataLength(mmHandle hits);

// One part (or piece of one) as a record of a 276 answer describes it.
struct NetPartRecord {
  int32_t absRecord = -1;  // absolute record number
  int32_t ordinal = -1;    // result ordinal, from 0 (-1: not in the result)
  int32_t recordHits = 0;
  int32_t parts = 0;       // parts of the record
  int32_t relevance = 0;
  char abbrev[13] = {};
  int32_t part = -1;       // part number within the record, from 0
  int32_t partHits = 0;
  int32_t start = 0;       // offset of this piece of the part's text
  int32_t end = 0;         // start + the bytes of DATA
  uint8_t more = 0;        // the part's text goes on beyond this piece
  uint8_t holdings = 0;
  char fieldType[3] = {};
  int32_t level = 0;
  int32_t hlUsage = 0;     // 0 (HLUSAGE 1 or absent), 2 (HLUSAGE 0), 1 (HLUSAGE 2)
};

// Walks the records of the record answer (276) given to SetResponse, in order, each with
// the record fields carried over from the one before when the server leaves them out, until
// `each` answers false. False, with the error set, when the answer does not unpack.
bool NetREWalkAnswer(int32_t version, const std::function<bool(int index, const NetPartRecord& part)>& each);

// The server's VERSION as the extractor holds it, which the database's other parts ask of
// it: the server's own for the maker's servers (PREFIX "QB$"), 999 for all others.
int32_t NetREVersion(const NetPartLink& link);

// Creates the extractor of a net database (not active). The first one creates the shared
// answer cache. The second form takes the database's private data (ndb.h).
mmHandle NetRECreate(const NetPartLink& link);
struct NetDatabaseData;
mmHandle NetRECreate(NetDatabaseData* db);
// What a net database's private data gives its parts (the DI active: L01 is read from it).
NetPartLink NetPartLinkOf(NetDatabaseData* db);

// What the search engine reaches of the extractor (valid while the extractor is active).
struct NetREShared {
  bool resultValid = false;  // the server holds a result for the query and phrase limit below
  bool resetNeeded = false;  // a hot link opened a file-based record
  int32_t version = 0;
  mmHandle serverAccess = mmHNULL;
  ServerAccess* sa = nullptr;  // while active
  int connection = 0;
  int32_t dbHandle = 0;
};
NetREShared* NetREState(RE* re);
// The search engine's hand-overs: the query (copied) and phrase limit the result was made
// under; the position on a result ordinal (null id: over the whole result); the reset after
// a file-based record; the look-up of a record's result ordinal (-1: not in the result).
void NetRESetQuery(RE* re, const char* query, int32_t phraseLimit);
void NetREPositionOrdinal(RE* re, int32_t ordinal);
void NetREReset(RE* re);
int32_t NetREResultOrdinal(RE* re, int32_t record, uint8_t* isHit);
void NetRESetReadAhead(RE* re, uint32_t count);

// The answer cache, for tests and the memory-pressure path: the entries in use, and the
// requests the extractors have sent (276, 277, 278, 287) since the process began.
uint32_t NetRECacheEntries(void);
uint32_t NetRERequestsSent(void);

// Canonical field list: the names of both texts (separated by ","), characters below "!"
// dropped, upper-cased, each once, in byte order, joined by ",".
std::string NetRECanonicalFieldList(const char* list, const char* second);
