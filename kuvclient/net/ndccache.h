// The list response cache: the last responses of one kind of remote ordered list (the
// dictionary shares one per process), each kept whole with the key range it covers and
// whether it reaches the start or the end of the list, so that moving back and forth over
// the same stretch of a list asks the server nothing. Reading an entry out of a response
// record, comparing keys and copying them are the list's own callbacks.
//
// Entries belong to an owner: a generation id that each list object takes once and that is
// never given again in the process, so a new object never reads a dead object's responses.
// A response is kept only when it is one whole message.
//
// Each stored response lives in its own memory handle offered to the memory manager: under
// memory pressure the cache gives that response back and forgets its entry (the list then
// asks the server again).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/mm.h"
#include "kuvclient/csts/ccsts.h"

// Move types, stored with each response.
enum NetMove : int { kMoveCurrent = 0, kMoveNext = 1, kMovePrevious = 2, kMoveFirst = 3, kMoveLast = 4, kMoveSeek = 5 };

// Lookup answers besides the positioned 0 and the list ends 1 and 2.
inline constexpr int cNDC_NOT_CACHED = 127;
inline constexpr uint32_t cNDC_ENTRIES = 30;
inline constexpr uint32_t cNDC_KEY_BUFFER = 112;

// Reads record n of the current response into `context` (key text first, then the caller's
// entry or null when only the key is wanted); false when the record does not unpack.
typedef bool (*NetDCUnpack)(int n, void* context, uint32_t userValue);
// Keys as the list lays them out.
typedef int (*NetDCCompare)(const void* a, const void* b);
// Size of the key in bytes; copies it when `destination` is given.
typedef uint32_t (*NetDCCopy)(void* destination, const void* key);

// The unpack context: the key buffer, then the caller's full entry (null: key only).
struct NetDCUnpackContext {
  char key[cNDC_KEY_BUFFER * 2];
  void* entry;
};

class NetDCCache {
 public:
  NetDCCache(uint32_t entries, NetDCUnpack unpack, NetDCCompare compare, NetDCCopy copy);
  ~NetDCCache();
  NetDCCache(const NetDCCache&) = delete;
  NetDCCache& operator=(const NetDCCache&) = delete;

  // 0 positioned (`entry` filled, `key` gets the entry's key), 1 nothing before, 2 nothing
  // after, cNDC_NOT_CACHED. Qualifiers null count as empty.
  int Lookup(uint64_t owner, int move, void* key, const char* q1, const char* q2, void* entry);
  // Keeps the response now given to the codec (`header`); a response longer than one
  // message is not kept. False when a record of it does not read: nothing is kept and the
  // error that says why stays set.
  bool Store(uint64_t owner, int move, const void* requestKey, const char* q1, const char* q2,
             const CstsMsgHeader* header, uint32_t userValue);
  // Frees every entry that reaches the start or the end of its list.
  void DropEnds();
  // Frees every entry (memory pressure).
  void Clear();
  uint32_t InUse() const;

 private:
  struct Entry {
    bool inUse = false;
    uint64_t owner = 0;
    int move = kMoveCurrent;  // the move the response answered
    uint32_t userValue = 0;
    mmHandle response = mmHNULL;  // the whole message, header included
    uint32_t responseLength = 0;
    uint32_t age = 0;
    std::string q1, q2;
    std::vector<uint8_t> low, high;
    uint32_t hash1 = 0, hash2 = 0;
    uint32_t records = 0;
    bool atStart = false, atEnd = false;
  };
  bool ReadKey(const Entry& e, int n, NetDCUnpackContext* c);
  int Walk(Entry& e, int move, void* key, uint32_t start, void* entry, uint32_t* position);
  void Free(size_t i);
  // The memory manager wants `h` back (mmHNULL: everything it can have).
  static void Reclaim(void* cache, int kind, mmHandle h);

  NetDCUnpack unpack_;
  NetDCCompare compare_;
  NetDCCopy copy_;
  std::vector<Entry> entries_;
  uint32_t counter_ = 0;
  uint32_t lastHit_ = 0;       // 1 + index of the entry of the last answer, 0 none
  uint32_t lastPosition_ = 0;  // record where that answer ended
  int notifyId_ = 0;
  int reading_ = -1;  // the entry whose response is being read: never given back meanwhile
};

// A new owner id for a list object: never 0, never given twice in the process.
uint64_t NetDCCacheNewOwner(void);
