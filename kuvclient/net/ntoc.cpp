// The net table of contents (see ntoc.h).
#include "kuvclient/net/ntoc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nutils.h"
#include "kuvclient/net/svaccess.h"

namespace {

constexpr int cTOC_CATEGORY = 1;
constexpr int cMESSAGE_CATEGORY = 5;
constexpr int32_t cALL_RECORDS = 32767;

enum TocMove { kTop = 1, kDownFirst = 2, kFind = 3, kUp = 4, kDown = 5 };
enum TocMode { kModeList = 0, kModeFind = 1, kModeUp = 2 };

// One record of a 279 answer.
struct TocRecord {
  TocEntry entry;
  TocPath path;
  uint32_t nterms;
};

// Reads the record the codec is positioned on; false when it does not unpack (the error
// is cleared: server data that does not read is no record).
bool UnpackRecord(TocRecord* r) {
  *r = TocRecord{};
  // The fixed buffers are one byte longer than the longest text they can receive (hierarchy 3,
  // abbreviation 9, index 32), so each unpacked text keeps its terminator and the later parsing
  // stays inside the buffer.
  char hierarchy[3] = {}, abbrev[9] = {}, index[32] = {};
  // These items follow the order of the Want list in NetTOC::Send (HIERARCHY through NTERMS). If
  // one list changes without the other, every later field is read into the wrong place.
  RESP_ITEM items[] = {{hierarchy, RespText(3), 0, 0},          {&r->entry.Level, RESP_ULONG, 0, 0},
                       {r->entry.Text, RespText(160), 0, 0},    {&r->entry.More, RESP_ULONG, 0, 0},
                       {&r->entry.Related, RESP_ULONG, 0, 0},   {&r->entry.Record, RESP_ULONG, 0, 0},
                       {abbrev, RespText(9), 0, 0},             {index, RespText(32), 0, 0},
                       {&r->nterms, RESP_ULONG, 0, 0},          {nullptr, RESP_END, 0, 0}};
  if (ErrorTrapFollowed([&] { UnpackRespRec(items); })) {
    ClearError();
    return false;
  }
  // Kind 2 marks the records that carry a record and subfield. Only these can answer a find, and
  // only these widen a cache entry's record range.
  r->entry.Kind = hierarchy[0] == 'D' ? 1 : 2;
  // The abbreviation becomes a subfield. Empty gives 0, "#12" gives 12, and any other
  // abbreviation, such as "*R", gives 1, which is the same value FieldSubfield gives the "*R" a
  // find sends.
  if (abbrev[0] == 0) r->entry.Subfield = 0;
  else if (abbrev[0] == '#') r->entry.Subfield = static_cast<uint32_t>(std::strtoul(abbrev + 1, nullptr, 10));
  else r->entry.Subfield = 1;
  // An index that does not parse leaves an empty path with count 0 rather than rejecting the
  // record. Such a record matches only a wanted path that is also empty.
  if (!TocPathParse(index, &r->path)) r->path = TocPath{};
  // Number is the last component of the path: "1.0.3" gives 3, and an empty path gives 0.
  r->entry.Number = r->path.count > 0 ? r->path.part[r->path.count - 1] : 0;
  return true;
}

// Record n of the codec's current response.
bool ReadRecord(int n, TocRecord* r) {
  int found = RECORD_NONE;
  // Any error FindRespRec raises is trapped and cleared, so a missing or unreadable record n is
  // only a false result, never a raised error.
  if (ErrorTrapFollowed([&] { found = FindRespRec(n); })) {
    ClearError();
    return false;
  }
  return found == RECORD_FOUND && UnpackRecord(r);
}

// (record, subfield) in the order of a find.
int CompareRecord(uint32_t ra, uint32_t sa, uint32_t rb, uint32_t sb) {
  // Orders by record first and by subfield only when the records are equal: (7, 3) sorts before
  // (8, 1), and (8, 1) sorts before (8, 2).
  if (ra != rb) return ra < rb ? -1 : 1;
  if (sa != sb) return sa < sb ? -1 : 1;
  return 0;
}

// The subfield a field text names: the number after "#", else 1.
uint32_t FieldSubfield(const char* field) {
  // "#7" gives 7, and a bare "#" gives 0. A null text, "*R" or any other text gives 1.
  if (field != nullptr && field[0] == '#') return static_cast<uint32_t>(std::strtoul(field + 1, nullptr, 10));
  return 1;
}

// ---- the cache ----

struct CacheEntry {
  bool inUse = false;
  // The owner_ of the NetTOC that stored the answer. Lookups and UpLevels skip entries that belong
  // to another object.
  uint64_t owner = 0;
  // A private copy of the message, response header included, which CacheWalk later hands back to
  // the codec with SetResponse.
  mmHandle response = mmHNULL;  // the whole message
  uint32_t length = 0;
  int mode = kModeList;
  // The clock stamp of the last store or hit. When every slot is in use, CacheStore evicts the
  // entry with the smallest stamp.
  uint32_t age = 0;
  // Both ranges are inclusive and are only pre-tests. Encloses uses them to choose which entries
  // CacheWalk searches record by record.
  TocPath firstPath{};         // of the first record
  TocPath lowPath{}, highPath{};  // the range of the records' paths
  bool hasRecords = false;     // records of kind 2, whose (record, subfield) range follows
  uint32_t lowRecord = 0, lowSub = 0, highRecord = 0, highSub = 0;
  uint32_t records = 0;
};

// There is one instance per process. The first CacheUse creates it, and the CacheUnuse that drops
// users to 0 frees every entry and deletes it.
struct TocCache {
  CacheEntry entries[cNTOC_CACHE_SIZE];
  uint32_t users = 0;
  // The clock only grows, so a newer store or hit always carries a larger age than any older one.
  uint32_t clock = 0;
  int notifyId = 0;
  uint32_t lastHit = 0;       // entry index + 1 of the last answer, 0 none
  uint32_t lastPosition = 0;  // its record
  // CacheWalk sets this while it reads an entry's copy through the codec. CacheReclaim then skips
  // that slot, so the bytes being read are not freed under it.
  int reading = -1;           // the entry being read: memory pressure leaves it
};

TocCache* gCache = nullptr;
// Each NetTOC takes the next value, so owners start at 1 and no two objects share cache entries.
uint64_t gNextOwner = 0;
uint32_t gRequestsSent = 0;

// Does nothing for a free slot. The memory notification is switched off before the copy is freed.
// A lastHit pointing here is cleared, so CacheLookup never starts from an emptied slot.
void FreeEntry(uint32_t i) {
  CacheEntry& e = gCache->entries[i];
  if (!e.inUse) return;
  if (e.response != mmHNULL) {
    mmNotifyMe(e.response, 0);
    mmFree(e.response);
  }
  e = CacheEntry{};
  if (gCache->lastHit == i + 1) gCache->lastHit = 0;
}

// Memory pressure: the entry holding `h`, or every entry when none is named.
void CacheReclaim(void*, int, mmHandle h) {
  if (gCache == nullptr) return;
  for (uint32_t i = 0; i < cNTOC_CACHE_SIZE; i++) {
    const CacheEntry& e = gCache->entries[i];
    if (!e.inUse || static_cast<int>(i) == gCache->reading) continue;
    if (h == mmHNULL || e.response == h) {
      FreeEntry(i);
      if (h != mmHNULL) return;
    }
  }
}

// Calls must pair one to one with CacheUnuse. The reclaim callback is registered only when the
// cache is created.
void CacheUse() {
  if (gCache == nullptr) {
    gCache = new TocCache;
    gCache->notifyId = mmCheckInNotify(2, nullptr, CacheReclaim);
  }
  gCache->users++;
}

// This owner's answers are freed on every call. The whole cache is freed only once the last user
// leaves.
void CacheUnuse(uint64_t owner) {
  if (gCache == nullptr) return;
  for (uint32_t i = 0; i < cNTOC_CACHE_SIZE; i++)
    if (gCache->entries[i].inUse && gCache->entries[i].owner == owner) FreeEntry(i);
  if (--gCache->users > 0) return;
  for (uint32_t i = 0; i < cNTOC_CACHE_SIZE; i++) FreeEntry(i);
  mmCheckOutNotify(gCache->notifyId);
  delete gCache;
  gCache = nullptr;
}

// Keeps the message now given to the codec, whose records `first` to `last` (over the whole
// answer) are complete in it.
void CacheStore(uint64_t owner, int mode, const CstsMsgHeader* h, int first, int last) {
  // Rejects a missing cache or body, an empty record range, and a length outside the header size
  // to CSTS_MAXMSG. The length counts the response header, which the copy below includes.
  if (gCache == nullptr || h == nullptr || h->body == nullptr || last < first) return;
  if (h->length < CSTS_RESPHDRLEN || h->length > CSTS_MAXMSG) return;
  // The ranges over every record: a server need not send them in path order.
  CacheEntry e;
  // The records are read with the numbers they have over the whole answer (first to last).
  // CacheWalk later numbers the kept records from 0 to records - 1.
  for (int n = first; n <= last; n++) {
    TocRecord r;
    // Nothing has been evicted or allocated yet, so leaving here changes no cache state.
    if (!ReadRecord(n, &r)) return;  // an answer that does not read is not kept
    // The path range is the minimum and maximum over all records, not the first and last. For
    // paths 1.2, 1.0, 1.1 the range is 1.0 to 1.2, and firstPath is 1.2.
    if (n == first || TocPathCompare(r.path, e.lowPath) < 0) e.lowPath = r.path;
    if (n == first || TocPathCompare(r.path, e.highPath) > 0) e.highPath = r.path;
    if (n == first) e.firstPath = r.path;
    // Only kind 2 records widen the record range. If an answer has none, hasRecords stays false
    // and no find ever searches this entry.
    if (r.entry.Kind != 2) continue;
    if (!e.hasRecords || CompareRecord(r.entry.Record, r.entry.Subfield, e.lowRecord, e.lowSub) < 0) {
      e.lowRecord = r.entry.Record;
      e.lowSub = r.entry.Subfield;
    }
    if (!e.hasRecords || CompareRecord(r.entry.Record, r.entry.Subfield, e.highRecord, e.highSub) > 0) {
      e.highRecord = r.entry.Record;
      e.highSub = r.entry.Subfield;
    }
    e.hasRecords = true;
  }
  // Takes the first free slot. Otherwise the oldest entry is evicted before the allocation, so an
  // allocation that then fails leaves that slot empty.
  uint32_t slot = cNTOC_CACHE_SIZE;
  for (uint32_t i = 0; i < cNTOC_CACHE_SIZE && slot == cNTOC_CACHE_SIZE; i++)
    if (!gCache->entries[i].inUse) slot = i;
  if (slot == cNTOC_CACHE_SIZE) {
    slot = 0;
    for (uint32_t i = 1; i < cNTOC_CACHE_SIZE; i++)
      if (gCache->entries[i].age < gCache->entries[slot].age) slot = i;
    FreeEntry(slot);
  }
  const mmHandle copy = mmTAlloc(h->length, mmBLOCK, cMESSAGE_CATEGORY, 0);
  if (copy == mmHNULL) return;
  // body points just past the response header, so stepping back CSTS_RESPHDRLEN bytes copies the
  // whole message of h->length bytes.
  std::memcpy(mmGetPtr(copy), h->body - CSTS_RESPHDRLEN, h->length);
  e.inUse = true;
  e.owner = owner;
  e.response = copy;
  e.length = h->length;
  e.mode = mode;
  e.age = ++gCache->clock;
  e.records = static_cast<uint32_t>(last - first + 1);
  gCache->entries[slot] = e;
  // Registered only after the entry is in place, so a reclaim for this handle can find and free
  // it.
  mmNotifyMe(copy, gCache->notifyId);
}

// What a lookup looks for.
struct Wanted {
  int move;
  TocPath position;
  uint32_t record;
  uint32_t subfield;
};

// Walks entry i from record `start` round to the record before it: true with `out` filled
// and the place remembered.
bool CacheWalk(uint32_t i, const Wanted& w, uint32_t start, TocRecord* out) {
  CacheEntry& e = gCache->entries[i];
  bool hit = false;
  gCache->reading = static_cast<int>(i);
  const bool broken = ErrorTrapFollowed([&] {
    SetResponse(static_cast<const uint8_t*>(mmGetPtr(e.response)), static_cast<int>(e.length));
  });
  if (!broken) {
    // A start at or past the end wraps to 0. A lastPosition left over from a larger entry
    // therefore still walks the whole entry.
    if (start >= e.records) start = 0;
    for (uint32_t k = 0; k < e.records && !hit; k++) {
      // Each record is visited exactly once, starting at start: with 5 records and start 3 the
      // order is 3, 4, 0, 1, 2.
      const uint32_t n = (start + k) % e.records;
      TocRecord r;
      if (!ReadRecord(static_cast<int>(n), &r)) continue;
      // A find matches a kind 2 record with the same record and subfield. Every other move needs a
      // path equal to the wanted position, component for component.
      const bool mine = w.move == kFind ? r.entry.Kind == 2 && r.entry.Record == w.record && r.entry.Subfield == w.subfield
                                        : TocPathCompare(r.path, w.position) == 0;
      if (!mine) continue;
      *out = r;
      gCache->lastPosition = n;
      hit = true;
    }
  } else {
    ClearError();
  }
  // Cleared before the broken entry is freed, because FreeEntry's own checks do not look at
  // reading.
  gCache->reading = -1;
  if (broken) {
    FreeEntry(i);
    return false;
  }
  if (hit) {
    // A hit refreshes the entry's age against eviction. It also makes this entry, at position n,
    // the first place the next kDown or kFind lookup tries.
    e.age = ++gCache->clock;
    gCache->lastHit = i + 1;
  }
  return hit;
}

// A true result only means the target falls inside the entry's inclusive ranges. The target may
// still be absent, and CacheWalk then reports no hit.
bool Encloses(const CacheEntry& e, const Wanted& w) {
  if (w.move == kFind)
    return e.hasRecords && CompareRecord(e.lowRecord, e.lowSub, w.record, w.subfield) <= 0 &&
           CompareRecord(w.record, w.subfield, e.highRecord, e.highSub) <= 0;
  return TocPathCompare(e.lowPath, w.position) <= 0 && TocPathCompare(w.position, e.highPath) <= 0;
}

// kDown and kFind first retry the last entry that answered, starting from its last record, because
// consecutive moves tend to land close together. After that, every entry of this owner is searched
// from record 0 in slot order.
bool CacheLookup(uint64_t owner, const Wanted& w, TocRecord* out) {
  if (gCache == nullptr) return false;
  if ((w.move == kDown || w.move == kFind) && gCache->lastHit != 0) {
    const uint32_t i = gCache->lastHit - 1;
    const CacheEntry& e = gCache->entries[i];
    if (e.inUse && e.owner == owner && Encloses(e, w) && CacheWalk(i, w, gCache->lastPosition, out)) return true;
  }
  for (uint32_t i = 0; i < cNTOC_CACHE_SIZE; i++) {
    const CacheEntry& e = gCache->entries[i];
    if (e.inUse && e.owner == owner && Encloses(e, w) && CacheWalk(i, w, 0, out)) return true;
  }
  return false;
}

// The levels to ask for on an Up that the cache did not answer: none for a place of depth
// 1 or 2; otherwise the depth less 1 less the leading prefixes that cached lists cover.
int UpLevels(uint64_t owner, const TocPath& position) {
  if (position.count <= 2) return 0;
  int covered = 1;  // the top level always counts
  for (uint16_t length = 2; length < position.count; length++) {
    TocPath prefix = position;
    prefix.count = length;
    bool found = false;
    for (CacheEntry& e : gCache->entries) {
      // Find answers are skipped. An entry counts for a depth only when its first record lies at
      // that depth.
      if (!e.inUse || e.owner != owner || e.mode == kModeFind || e.firstPath.count != length) continue;
      if (TocPathCompare(e.lowPath, prefix) <= 0 && TocPathCompare(prefix, e.highPath) <= 0) {
        // An entry that covers a prefix has its age refreshed, so the lists above the current
        // place outlast other answers.
        e.age = ++gCache->clock;
        found = true;
      }
    }
    // Counting stops at the first depth without a cover. Deeper covered lists then add nothing.
    if (!found) break;
    covered++;
  }
  return position.count - 1 - covered;
}

// ---- the object ----

class NetTOC final : public TOC {
 public:
  // position_ stays invalid until Top or a successful find, so Down, DownFirst and Up fail before
  // then. CacheUse here pairs with CacheUnuse in Destroy.
  explicit NetTOC(NetDatabaseData* db)
      : saHandle_(db->sa), connection_(db->connection), dbHandle_(db->dbHandle), di_(db->diHandle),
        owner_(++gNextOwner) {
    // The database's "L01" text is copied into the Label of every entry Move returns.
    NetCopyText(label_, db->di != nullptr ? ConfigGetItem(db->di, "L01") : nullptr, sizeof label_);
    Hierarchical = 1;
    position_.count = kInvalid;
    CacheUse();
  }

  uint32_t Activate() override {
    // Server access is locked only by the first activation. levelsRead_ is set before ReadLevels
    // runs, so level names are requested at most once per object, even when that attempt fails.
    if (CoreActivateFirst(this)) {
      sa_ = saHandle_ != mmHNULL ? ServerAccessLock(saHandle_) : nullptr;
      if (!levelsRead_) {
        levelsRead_ = true;
        ReadLevels();
      }
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLastText(this, "toc->ActivateCount > 0")) {
      if (sa_ != nullptr) ServerAccessUnlock(sa_);
      sa_ = nullptr;
    }
    return ActivateCount;
  }
  // Destroying an active object asserts and does nothing. Otherwise the object's cached answers go
  // with it.
  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "toc->ActivateCount == 0");
      return;
    }
    CacheUnuse(owner_);
    CoreObjectEnd(this);
  }

  bool Top(TocEntry* entry) override {
    if (!Active()) return false;
    // A cleared path with count 1 is the single component 0, whose text is "0".
    position_ = TocPath{};
    position_.count = 1;
    return Move(kTop, entry);
  }
  bool Down(TocEntry* entry, int32_t n) override {
    if (!Active() || !Positioned()) return false;
    // n must be below the current entry's nterms and must fit a 16-bit component. The position
    // changes before Move runs, so a failed move still leaves the new place in position_.
    if (n < 0 || static_cast<uint32_t>(n) >= current_.nterms || n > 0xFFFF) return false;
    position_.part[position_.count - 1] = static_cast<uint16_t>(n);
    return Move(kDown, entry);
  }
  bool DownFirst(TocEntry* entry) override {
    if (!Active() || !Positioned()) return false;
    // At 11 components there is no room left for another part.
    if (position_.count >= cNTOC_PATH_PARTS) return false;  // no deeper place can be named
    position_.part[position_.count++] = 0;
    return Move(kDownFirst, entry);
  }
  bool Up(TocEntry* entry) override {
    if (!Active() || !Positioned()) return false;
    if (position_.count <= 1) return false;
    // The top level (count 1) has nothing above it. The removed component is zeroed.
    position_.part[--position_.count] = 0;
    return Move(kUp, entry);
  }
  bool FindRecord(const char*, int32_t record, const char* field, TocEntry* entry) override {
    if (!Active()) return false;
    position_.count = kInvalid;
    findRecord_ = static_cast<uint32_t>(record);
    // With no field given, "*R" is used, which FieldSubfield turns into subfield 1.
    NetCopyText(findField_, field != nullptr ? field : "*R", sizeof findField_);
    return Move(kFind, entry);
  }
  int32_t EntryCount() override {
    if (!Active()) return 0;
    return static_cast<int32_t>(current_.nterms);
  }
  bool CurrentEntry(char*, int32_t* record, char* field) override {
    if (!Active()) return false;
    // The record is written even when the current entry is not kind 2. For a kind 1 entry the
    // record is whatever that entry holds.
    if (record != nullptr) *record = static_cast<int32_t>(current_.entry.Record);
    if (current_.entry.Kind != 2) {
      if (field != nullptr) field[0] = 0;
      return false;
    }
    if (field != nullptr) {
      // Subfields below 256 are reported as "*R". Larger ones are written in the "#n" form, for
      // example 300 as "#300". The caller's field buffer must hold 16 bytes.
      if (current_.entry.Subfield < 256) std::strcpy(field, "*R");
      else std::snprintf(field, 16, "#%u", current_.entry.Subfield);
    }
    return true;
  }

 private:
  // The largest 16-bit count, far above cNTOC_PATH_PARTS, so it can never be a real depth.
  static constexpr uint16_t kInvalid = 0xFFFF;

  bool Active() { return CoreAssertActive(this); }
  bool Positioned() {
    if (position_.count != kInvalid) return true;
    CoreAssertText(false, "ptocdata->current_pos.valid != tocINDEXNOTVALID");
    return false;
  }

  // On a cache miss, exactly one request is sent. Answer stores its messages into the cache, so
  // the second lookup reads from what just arrived. A second miss fails the move.
  bool Move(int move, TocEntry* entry) {
    const Wanted w{move, position_, findRecord_, FieldSubfield(findField_)};
    TocRecord found;
    bool hit = CacheLookup(owner_, w, &found);
    if (!hit) {
      Send(move, move == kUp ? UpLevels(owner_, position_) : 0);
      hit = CacheLookup(owner_, w, &found);
    }
    if (!hit) return false;
    NetCopyText(found.entry.Label, label_, sizeof found.entry.Label);
    current_ = found;
    // A find adopts the path of the record it found, so later Down, DownFirst and Up moves work
    // from there.
    if (move == kFind) position_ = found.path;
    if (entry != nullptr) *entry = found.entry;
    return true;
  }

  void Send(int move, int levels) {
    // With no server access nothing is sent, so the second lookup in Move simply misses again.
    if (sa_ == nullptr) return;
    state_ = SV_WAITING;
    records_ = 0;
    messages_ = 0;
    mode_ = move == kFind ? kModeFind : move == kUp ? kModeUp : kModeList;
    backward_ = false;
    // The text form needs at most 66 bytes for 11 parts, so 80 is enough. For a find, position_ is
    // invalid, and TocPathText then writes 11 parts, which is still within the buffer.
    char path[80];
    TocPathText(position_, path);
    NetBusy busy(BUSY_DATABASE, sa_, connection_);
    CstsRequest r(CSTS_REQ_TOC);
    r.Number(kwDBHANDLE, static_cast<int32_t>(dbHandle_));
    if (move == kFind) {
      const uint32_t n = FieldSubfield(findField_);
      r.Text(kwPOSITION, "A");
      r.Number(kwABSREC, static_cast<int32_t>(findRecord_));
      r.Text(kwFLDABBREV, findField_);
      r.Text(kwTOCRESPTYPE, "M");
      // A find for a subfield other than 1 that lies below the previous find's subfield searches
      // backward. For example, "#3" after "#5" is sent with direction "P", while "#1" never is.
      if (n != 1 && n < lastSubfield_) {
        r.Text(kwDIRECTION, "P");
        backward_ = true;
      }
      lastSubfield_ = n;
    } else if (move == kUp) {
      r.Text(kwPOSITION, "I");
      r.Text(kwTOCINDEX, path);
      // The response type carries the level count from UpLevels, for example "P2" for two levels.
      r.Text(kwTOCRESPTYPE, ("P" + std::to_string(levels)).c_str());
      r.Number(kwMAXRECS, cALL_RECORDS);
    } else {
      r.Text(kwPOSITION, "I");
      r.Text(kwTOCINDEX, path);
      r.Text(kwTOCRESPTYPE, "L");
      r.Number(kwMAXRECS, cALL_RECORDS);
    }
    r.Want({kwHIERARCHY, kwLEVEL, kwENTRYTEXT, kwMORE, kwRELTERM, kwABSREC, kwFLDABBREV, kwTOCINDEX, kwNTERMS});
    ++gRequestsSent;
    r.SendAndWait(sa_, connection_, 0, this, Answer, &state_);
  }

  static bool Answer(void* user, const CstsMsgHeader* h) {
    auto* t = static_cast<NetTOC*>(user);
    if (h == nullptr) return CstsNoAnswer(&t->state_);
    // Non-response messages are passed over. first is the number of records received in earlier
    // messages of this answer.
    if (!(h->msgtype & CSTS_RESP_BIT)) return true;
    const int first = static_cast<int>(t->records_);
    CstsRespState s{};
    if (ErrorTrapFollowed([&] { GetRespState(&s); })) {
      ClearError();
      t->state_ = SV_FAILED;
      return true;
    }
    // A message that begins inside a record split from the one before cannot be read alone.
    if (!t->splitBefore_) CacheStore(t->owner_, t->mode_, h, first, static_cast<int>(s.recordsBefore) - 1);
    if (static_cast<int>(s.recordsBefore) > first) {
      TocRecord last;
      // The subfield of the last record in this message is remembered. The end-of-find rewrite
      // below uses it.
      if (ReadRecord(static_cast<int>(s.recordsBefore) - 1, &last)) t->lastAnswered_ = last.entry.Subfield;
    }
    t->records_ = s.recordsBefore;
    t->splitBefore_ = (h->flags & CSTS_FLAG_CONTINUED) != 0;
    // A false return keeps the exchange waiting for the next message. After 130 messages the
    // answer is marked failed.
    if (h->flags & CSTS_FLAG_MORE) {
      if (++t->messages_ >= cNTOC_CACHE_SIZE) {  // more messages than the cache could ever hold
        t->state_ = SV_FAILED;
        t->splitBefore_ = false;
        return true;
      }
      return false;
    }
    t->state_ = SV_DONE;
    t->messages_ = 0;
    t->splitBefore_ = false;
    // After a backward find, or a find answered by exactly one record, findField_ is rewritten to
    // "#n" using the last answered subfield. For example, subfield 4 gives "#4".
    if (t->mode_ == kModeFind && (t->backward_ || t->records_ == 1))
      std::snprintf(t->findField_, sizeof t->findField_, "#%u", t->lastAnswered_);
    return true;
  }

  // Request 269: the level names into "D50" and "D51".
  void ReadLevels() {
    if (sa_ == nullptr) return;
    levels_ = 0;
    levelNext_ = 0;
    levelState_ = SV_WAITING;
    {
      NetBusy busy(BUSY_DATABASE, sa_, connection_);
      CstsRequest r(CSTS_REQ_TOCLEVELS);
      r.Number(kwDBHANDLE, static_cast<int32_t>(dbHandle_));
      r.Number(kwFIRST, 1);
      r.Number(kwMAXRECS, static_cast<int32_t>(cNTOC_LEVELS));
      r.Want({kwHIERARCHY, kwLEVEL, kwSLNAME, kwPLNAME, kwQB_CONTEXT});
      r.SendAndWait(sa_, connection_, 0, this, LevelAnswer, &levelState_);
    }
    // On failure "D50" and "D51" are left untouched. An ecCstsEarlier error is cleared, and any
    // other error is left in place.
    if (levelState_ != SV_DONE) {
      if (LastErrorCode() == ecCstsEarlier) ClearError();
      return;
    }
    if (di_ == mmHNULL) return;
    Config* di = static_cast<Config*>(mmLock(di_));
    ConfigActivate(di);
    // "D50" is always written, even as 0. "D51" is written only when at least one level was read,
    // as the raw 172-byte records.
    ConfigStoreNumericValue(di, "D50", static_cast<int32_t>(levels_));
    if (levels_ > 0) ConfigStoreItem(di, "D51", levelBuffer_, levels_ * sizeof(TocLevel));
    ConfigDeActivate(di);
    mmUnlock(di_);
  }

  static bool LevelAnswer(void* user, const CstsMsgHeader* h) {
    auto* t = static_cast<NetTOC*>(user);
    if (h == nullptr) return CstsNoAnswer(&t->levelState_);
    if (!(h->msgtype & CSTS_RESP_BIT)) return true;
    // The lambda unpacks one level record per call. It reports done without unpacking once 12
    // records are held.
    return NetReadListMessage(&t->levelNext_, &t->levelState_, [t] {
      if (t->levels_ >= cNTOC_LEVELS) {  // the buffer holds 12: the rest are not read
        t->levelState_ = SV_DONE;
        return false;
      }
      TocLevel& l = t->levelBuffer_[t->levels_];
      l = TocLevel{};
      char hierarchy[3] = {};
      RESP_ITEM items[] = {{hierarchy, RespText(3), 0, 0},
                           {&l.level, RESP_ULONG, 0, 0},
                           {l.singular, RespText(80), 0, 0},
                           {l.plural, RespText(80), 0, 0},
                           {&l.context, RESP_BYTE, 0, 0},
                           {nullptr, RESP_END, 0, 0}};
      UnpackRespRec(items);
      // Kind 2 for a hierarchy beginning with 'R', else 1, as the header states for TocLevel.
      l.kind = hierarchy[0] == 'R' ? 2 : 1;
      t->levels_++;
      return true;
    });
  }

  // Locked into sa_ between the first activation and the last deactivation.
  mmHandle saHandle_;
  int connection_;
  uint32_t dbHandle_;
  mmHandle di_;
  uint64_t owner_;
  ServerAccess* sa_ = nullptr;
  char label_[cDATABASE_ID_ROOM] = {};  // L01 whole
  TocPath position_{};
  uint32_t findRecord_ = 0;
  char findField_[16] = {};
  uint32_t lastSubfield_ = 0;  // of the last find sent
  uint32_t lastAnswered_ = 0;  // subfield of the last record of the answer
  bool backward_ = false;
  TocRecord current_{};
  // state_ through splitBefore_ describe the answer currently arriving. Send resets records_ and
  // messages_, and Answer advances them.
  int state_ = SV_DONE;
  // The number of records received so far over the whole answer. It is the first record number of
  // the next message.
  uint32_t records_ = 0;
  uint32_t messages_ = 0;
  bool splitBefore_ = false;
  int mode_ = kModeList;
  bool levelsRead_ = false;
  int levelState_ = SV_DONE;
  int levelNext_ = 0;
  uint32_t levels_ = 0;
  TocLevel levelBuffer_[cNTOC_LEVELS] = {};
};

}  // namespace

// Parsing rules with examples: "1.0.3" gives count 3. "1..2", "1.", "x" and "70000" give false.
// From a 12th component on, each is still checked but dropped. Any failure leaves the path
// cleared.
bool TocPathParse(const char* text, TocPath* path) {
  *path = TocPath{};
  if (text == nullptr || *text == 0) return false;
  const char* p = text;
  while (*p != 0) {
    if (*p < '0' || *p > '9') return false;
    unsigned long v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned long>(*p - '0');
      if (v > 0xFFFF) return false;
      ++p;
    }
    if (path->count < cNTOC_PATH_PARTS) path->part[path->count++] = static_cast<uint16_t>(v);
    if (*p == '.') {
      ++p;
      if (*p == 0) return false;
    } else if (*p != 0) {
      return false;
    }
  }
  return true;
}

// Each part takes at most 6 characters (a dot and 5 digits), which fits the 8 bytes allowed per
// part. A count above 11 writes only 11 parts.
void TocPathText(const TocPath& path, char* text) {
  size_t at = 0;
  text[0] = 0;
  for (uint16_t i = 0; i < path.count && i < cNTOC_PATH_PARTS; i++)
    at += static_cast<size_t>(std::snprintf(text + at, 8, i == 0 ? "%u" : ".%u", path.part[i]));
}

// A path sorts before its extensions, and sibling paths sort by their differing component: 1.2 <
// 1.2.0 < 1.3. Counts are clamped to 11.
int TocPathCompare(const TocPath& a, const TocPath& b) {
  const uint16_t na = a.count < cNTOC_PATH_PARTS ? a.count : cNTOC_PATH_PARTS;
  const uint16_t nb = b.count < cNTOC_PATH_PARTS ? b.count : cNTOC_PATH_PARTS;
  for (uint16_t i = 0; i < na && i < nb; i++)
    if (a.part[i] != b.part[i]) return a.part[i] < b.part[i] ? -1 : 1;
  return na == nb ? 0 : na < nb ? -1 : 1;
}

uint32_t NetTOCCacheEntries(void) {
  if (gCache == nullptr) return 0;
  uint32_t n = 0;
  for (const CacheEntry& e : gCache->entries) n += e.inUse ? 1 : 0;
  return n;
}
uint32_t NetTOCRequestsSent(void) { return gRequestsSent; }
// The entry being walked, if any, survives this call.
void NetTOCCacheRelease(void) { CacheReclaim(nullptr, 0, mmHNULL); }

mmHandle NetTOCCreate(NetDatabaseData* db) {
  // With no database information, or with "!10" zero or absent, the offline TOC is made instead of
  // a NetTOC.
  if (db->di == nullptr || ConfigGetNumericValue(db->di, "!10", 0) == 0) return NetOffTOCCreate();
  return CoreObjectCreate<NetTOC>(cTOC_CATEGORY, db);
}
