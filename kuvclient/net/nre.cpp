// The net record extractor (see nre.h).
#include "kuvclient/net/nre.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/base/object.h"
#include "lib/db/hotlink.h"
#include "lib/util/pipe.h"
#include "lib/util/qbfileio.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nutils.h"
#include "kuvclient/net/svaccess.h"

namespace {

constexpr int cRE_CATEGORY = 1;
constexpr int cMESSAGE_CATEGORY = 2;
constexpr uint32_t cCACHE_ENTRIES = 50;
constexpr uint32_t cHOTLINK_TEXT = 127;
constexpr uint32_t cHOTLINK_SEARCH = 34;  // characters of a search link after ESC X
constexpr uint32_t cMARK_PIECE = 448;     // hit bytes in one 278 request: 896 hex digits fit the buffer
constexpr int32_t cPARTS_WITH_HITS = 4196;
constexpr uint32_t cREAD_AHEAD_LIMIT = 9;
constexpr int32_t cNOT_MAKER_VERSION = 999;
constexpr int ecBadRecordAnswer = 0xFB3A;  // a 276 answer that cannot describe what was asked

// Pair flags of a cache entry.
constexpr uint8_t kPairEnd = 2;      // the last record of a complete list
constexpr uint8_t kPairMissing = 4;  // a record known not to exist

struct CachePair {
  int32_t number;
  uint8_t kind;  // 0 absolute record number, 1 result ordinal
  uint8_t flags;
};

// One whole 276 answer message and what it was asked under.
struct CacheEntry {
  bool inUse = false;
  uintptr_t database = 0;  // the key of the database asked
  mmHandle message = mmHNULL;
  uint32_t length = 0;
  uint32_t age = 0;
  uint32_t recordSet = 0;  // 0: asked under the query below
  std::string query;
  int32_t phraseLimit = -1;
  std::string fieldList;
  uint32_t markup = 0;
  std::string hotlink;  // the link asked for (a find by hot link)
  std::string abbrev;   // the abbreviation asked for (FLDABBREV)
  std::vector<CachePair> pairs;
  // The message's records as they were unpacked when it was stored, in order: a find walks
  // these, and only a read of a part's text goes back to the message for DATA.
  std::vector<NetPartRecord> records;
};

struct SharedCache {
  CacheEntry entries[cCACHE_ENTRIES];
  uint32_t users = 0;
  uint32_t clock = 0;    // age stamps
  uint32_t changes = 0;  // goes up whenever an entry is dropped
  int notifyId = 0;
  int reading = -1;      // the entry whose message is being read
};

SharedCache* gCache = nullptr;
uint32_t gRequestsSent = 0;
uint32_t gHitSerial = 0;

void DropEntry(CacheEntry& e) {
  if (e.message != mmHNULL) {
    mmNotifyMe(e.message, 0);
    mmFree(e.message);
  }
  // As a new entry, keeping the room of its texts and lists for the next answer stored.
  e.inUse = false;
  e.database = 0;
  e.message = mmHNULL;
  e.length = 0;
  e.age = 0;
  e.recordSet = 0;
  e.query.clear();
  e.phraseLimit = -1;
  e.fieldList.clear();
  e.markup = 0;
  e.hotlink.clear();
  e.abbrev.clear();
  e.pairs.clear();
  e.records.clear();
  gCache->changes++;
}

// Memory pressure: give the message back and drop its entry (not the one being read).
void CacheReclaim(void*, int, mmHandle h) {
  if (gCache == nullptr) return;
  for (uint32_t i = 0; i < cCACHE_ENTRIES; i++) {
    CacheEntry& e = gCache->entries[i];
    if (e.inUse && e.message == h && static_cast<int>(i) != gCache->reading) {
      DropEntry(e);
      return;
    }
  }
}

bool SameText(const std::string& a, const std::string& b) { return a == b; }

enum Target { kByRecord, kByOrdinal, kByHotlink };
enum Selector { kAnyPart, kPart, kAbbrev, kOffset };

struct FindSpec {
  Target target = kByRecord;
  int32_t number = -1;
  std::string hotlink;
  Selector selector = kAnyPart;
  int32_t part = 0;
  std::string abbrev;
  int32_t offset = 0;
};

enum FindResult { kFound, kNotFound, kUnknown };

class NetRE final : public REBase {
 public:
  explicit NetRE(const NetPartLink& link)
      : reader_(this, ReadProc),
        fileReader_(this, FileReadProc),
        database_(link.database != mmHNULL ? reinterpret_cast<uintptr_t>(link.database) : reinterpret_cast<uintptr_t>(this)),
        fields_(link.fields),
        graphics_(link.graphics),
        graphicsSlot_(link.graphicsSlot) {
    shared_.serverAccess = link.serverAccess;
    shared_.connection = link.connection;
    shared_.dbHandle = link.dbHandle;
    shared_.version = NetREVersion(link);
    std::snprintf(id_, sizeof id_, "%s", link.id != nullptr ? link.id : "");
    Reader = NetNullReader();
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      shared_.sa = shared_.serverAccess != mmHNULL ? ServerAccessLock(shared_.serverAccess) : nullptr;
      if (fields_ != mmHNULL) {
        table_ = static_cast<FieldTable*>(mmLock(fields_));
        table_->Activate();
      }
      if (filePipe_ != nullptr) filePipe_->Activate();
      Reader = filePipe_ != nullptr ? &fileReader_ : &reader_;
    }
    return ActivateCount;
  }

  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      if (table_ != nullptr) {
        table_->DeActivate();
        mmUnlock(fields_);
        table_ = nullptr;
      }
      if (filePipe_ != nullptr) filePipe_->DeActivate();
      if (shared_.sa != nullptr) ServerAccessUnlock(shared_.sa);
      shared_.sa = nullptr;
      Reader = NetNullReader();
    }
    return ActivateCount;
  }

  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    if (gCache != nullptr) {
      for (CacheEntry& e : gCache->entries)
        if (e.inUse && e.database == database_) DropEntry(e);
      if (--gCache->users == 0) {
        mmCheckOutNotify(gCache->notifyId);
        delete gCache;
        gCache = nullptr;
      }
    }
    if (recordSetHits_ != mmHNULL) mmFree(recordSetHits_);
    recordSetHits_ = mmHNULL;
    DropLinkFile();
    ReleaseLists();
    CoreObjectEnd(this);  // this class's members too
  }

  void SetFieldList(const char* list) override {
    if (!CoreAssertActive(this)) return;
    // The same text again (every record of a Present sets it) gives the same list.
    const char* text = list != nullptr ? list : "";
    if (givenFieldList_ == text) return;
    givenFieldList_ = text;
    std::string canonical = NetRECanonicalFieldList(list, nullptr);
    if (canonical == fieldList_) return;
    fieldList_ = canonical;
    REBase::SetFieldList(canonical.c_str());
    ResetPart();
  }

  void SetMarkup(uint32_t flags) override {
    if (!CoreAssertActive(this) || flags == Markup) return;
    Markup = flags;
    ResetPart();
  }

  int32_t RecordCount() override {
    if (!CoreAssertActive(this)) return 0;
    if (!HaveRecord()) return 0;
    if (cur_.part < 0 || cur_.parts == 0) {
      NetPartRecord r;
      FindSpec s = RecordSpec(kAnyPart);
      if (Find(s, &r) != kFound) return 0;
      return r.parts;
    }
    return cur_.parts;
  }

  FieldInfo* GotoRecord(int32_t part) override {
    if (!CoreAssertActive(this) || !HaveRecord()) return nullptr;
    if (part < 0) {
      const int32_t n = RecordCount();
      if (n <= 0) return nullptr;
      part = n - 1;
    }
    FindSpec s = RecordSpec(kPart);
    s.part = part;
    NetPartRecord r;
    if (Find(s, &r) != kFound) return nullptr;
    Take(r);
    return Info();
  }

  FieldInfo* GotoKey(const char* abbreviation, int32_t* part) override {
    if (!CoreAssertActive(this)) return nullptr;
    if (abbreviation == nullptr || abbreviation[0] == '\0') {
      if (part != nullptr) *part = cur_.part;
      return cur_.part >= 0 ? Info() : nullptr;
    }
    if (!HaveRecord()) return nullptr;
    if (cur_.part >= 0 && std::strcmp(cur_.abbrev, abbreviation) == 0) {
      if (part != nullptr) *part = cur_.part;
      return Info();
    }
    FindSpec s = RecordSpec(kAbbrev);
    s.abbrev = abbreviation;
    NetPartRecord r;
    if (Find(s, &r) != kFound) return nullptr;
    Take(r);
    if (part != nullptr) *part = cur_.part;
    return Info();
  }

  FieldInfo* FindHit(int32_t direction, const char* marker, uint32_t markup, int32_t* part, int32_t* figure) override;

  uint8_t GetRecordInfo(RecordInfo* info) override {
    if (!CoreAssertActive(this)) return 0;
    if (info != nullptr) std::memset(info, 0, sizeof *info);
    if (!HaveRecord()) return 0;
    if (cur_.part < 0) {
      NetPartRecord r;
      if (Find(RecordSpec(kAnyPart), &r) != kFound) return 0;
      Take(r);
    }
    return cur_.holdings;
  }

  int32_t RecordHint(const char*, int32_t, int32_t) override { return 0; }

  bool SetRecordSet(const RecordLocator* locator) override {
    if (!CoreAssertActive(this) || locator == nullptr) return false;
    ResetPosition();
    shared_.resultValid = false;
    query_.clear();
    byOrdinal_ = false;
    record_ = locator->Record;
    if (recordSetHits_ != mmHNULL) mmFree(recordSetHits_);
    recordSetHits_ = mmHNULL;
    hitsSent_ = true;
    recordSet_ = ++gHitSerial;
    if (locator->Owned != mmHNULL && mmGetSize(locator->Owned) >= cNET_HITS_HEADER) {
      recordSetHits_ = mmDuplicate(locator->Owned);
      hitsSent_ = NetHitDataLength(recordSetHits_) == 0;
    }
    return true;
  }

  bool GetHitInfo(HitInfo* info, const char* pattern) override;

  int32_t FollowHotlink(const char* link, int32_t length) override;

  int32_t ReadAheadStep(int32_t) override {
    if (!CoreAssertActive(this)) return 0;
    const uint32_t previous = readAhead_++;
    return previous >= cREAD_AHEAD_LIMIT ? 2 : 0;
  }
  int32_t ResetReadAhead(int32_t) override {
    if (CoreAssertActive(this)) readAhead_ = 0;
    return 0;
  }
  int32_t Reserved18() override { return 2; }
  bool SetMember(uint32_t) override { return true; }

  // ---- what the search engine and the reader reach ----
  NetREShared shared_;

  void SetQuery(const char* query, int32_t limit) {
    if (query_ != query || phraseLimit_ != limit || recordSet_ != 0) ResetPosition();
    query_ = query;
    phraseLimit_ = limit;
    recordSet_ = 0;
  }
  void PositionOrdinal(int32_t ordinal) {
    if (!byOrdinal_ || ordinal_ != ordinal) ResetPart();
    byOrdinal_ = true;
    ordinal_ = ordinal;
    record_ = -1;
  }
  void Reset() {
    shared_.resetNeeded = false;
    ResetPosition();
  }
  int32_t ResultOrdinal(int32_t record, uint8_t* isHit);
  void SetReadAheadCount(uint32_t n) { readAhead_ = n; }
  int32_t ReadPart(int32_t offset, char* buffer, uint32_t length);

 private:
  bool HaveRecord() const { return byOrdinal_ ? ordinal_ >= 0 : record_ >= 0; }
  FindSpec RecordSpec(Selector selector) const {
    FindSpec s;
    s.target = byOrdinal_ ? kByOrdinal : kByRecord;
    s.number = byOrdinal_ ? ordinal_ : record_;
    s.selector = selector;
    return s;
  }
  void ResetPart() {
    cur_ = NetPartRecord{};
    FreePartsWithHits();
    DropLinkFile();
  }
  void ResetPosition() {
    ResetPart();
    record_ = -1;
    ordinal_ = -1;
  }
  void Take(const NetPartRecord& r) {
    DropLinkFile();  // a record's part is read again, not the file a link opened
    if (r.absRecord != cur_.absRecord) FreePartsWithHits();
    // A read that goes on (offset -1) after a move starts at the new part's beginning.
    if (r.absRecord != cur_.absRecord || r.part != cur_.part) reader_ = NetReader(this, ReadProc);
    cur_ = r;
    if (byOrdinal_) ordinal_ = r.ordinal;
  }
  void FreePartsWithHits() {
    partsWithHits_.clear();
    partsWithHitsFor_ = -1;
  }

  FieldInfo* Info();
  FindResult Find(const FindSpec& spec, NetPartRecord* out);
  FindResult SearchCache(const FindSpec& spec, NetPartRecord* out);
  FindResult SearchEntry(int index, const FindSpec& spec, NetPartRecord* out);
  bool EntryQualifies(const CacheEntry& e, const FindSpec& spec) const;
  bool RequestRecord(const FindSpec& spec);
  int32_t PartsWindow(const FindSpec& spec, bool* backward);
  bool SendMarks();
  bool ReadPartsWithHits();
  mmHandle FetchHits(const char* abbrev);
  static bool RecordResponse(void* user, const CstsMsgHeader* h);

  static int32_t ReadProc(void* owner, int32_t offset, char* buffer, uint32_t length) {
    return static_cast<NetRE*>(owner)->ReadPart(offset, buffer, length);
  }
  static int32_t FileReadProc(void* owner, int32_t offset, char* buffer, uint32_t length) {
    Pipe* pipe = static_cast<NetRE*>(owner)->filePipe_;
    return pipe != nullptr && pipe->ActivateCount > 0 ? static_cast<int32_t>(pipe->Read(offset, buffer, length)) : 0;
  }
  bool OpenLinkFile(const std::string& target);
  void DropLinkFile();

  NetReader reader_;  // reads the current part's text through the answer cache
  NetReader fileReader_;  // reads the file a hot link opened, through its pipe
  uintptr_t database_;  // the key of this database in the shared cache
  mmHandle fields_;
  FieldTable* table_ = nullptr;
  char id_[cDATABASE_ID_ROOM] = {};  // L01 whole
  mmHandle graphics_;
  const mmHandle* graphicsSlot_;

  // The file a graphics or file link opened (its QBFile handle, owned) and the pipe the
  // reader reads it through, active while the extractor is.
  mmHandle linkFile_ = mmHNULL;
  alignas(std::max_align_t) unsigned char filePipeMemory_[cPIPE_OBJECT_SIZE] = {};
  Pipe* filePipe_ = nullptr;

  // Position.
  int32_t record_ = -1;   // absolute record number (absolute mode)
  int32_t ordinal_ = -1;  // result ordinal (record-set mode)
  bool byOrdinal_ = false;
  NetPartRecord cur_;

  std::string query_;
  int32_t phraseLimit_ = -1;
  std::string fieldList_;
  std::string givenFieldList_;  // the text fieldList_ was made from
  uint32_t readAhead_ = 0;

  uint32_t recordSet_ = 0;  // serial of the record set chosen by SetRecordSet (0: none)
  mmHandle recordSetHits_ = mmHNULL;
  bool hitsSent_ = true;

  std::vector<int32_t> partsWithHits_;
  int32_t partsWithHitsFor_ = -1;

  int lastEntry_ = -1;
  int foundIndex_ = -1;  // the record of the last entry that a find matched
  uint32_t seenChanges_ = 0;

  FieldInfo info_{};
  char hotlink_[cHOTLINK_TEXT + 1] = {};  // the text of the last link followed

};

// ---- reading the cached answers ----

// Unpacks record `n` of the current message into `r`, carrying the record fields over
// from `previous` when its ABSREC is 0. `data` (when given) receives DATA from `from` on.
// Answers the codec's FindRespRec result.
int UnpackPart(int n, int32_t version, const NetPartRecord& previous, NetPartRecord* r, RespBlock* data) {
  const int found = FindRespRec(n);
  if (found != RECORD_FOUND) return found;
  int32_t abs = 0, rel = 0, rhits = 0, nflds = 0, relevance = 0, relfld = 0, fhits = 0, start = 0, hl = 1;
  int32_t level = 0;
  uint8_t more = 0, holdings = 0;
  char abbrev[13] = {}, type[3] = {};
  char scratch[1];
  RespBlock none{scratch, 0, 0};  // DATA measured only
  constexpr int kData = 10;
  RESP_ITEM items[16] = {{&abs, RESP_LONG, 0, 0},      {&rel, RESP_LONG, 0, 0},
                         {&rhits, RESP_LONG, 0, 0},    {&nflds, RESP_LONG, 0, 0},
                         {&relevance, RESP_LONG, 0, 0}, {abbrev, RespText(sizeof abbrev), 0, 0},
                         {&relfld, RESP_LONG, 0, 0},   {&fhits, RESP_LONG, 0, 0},
                         {&start, RESP_LONG, 0, 0},    {&more, RESP_BOOL, 0, 0},
                         {data != nullptr ? data : &none, RESP_BLOCK, 0, 0}};
  int count = kData + 1;
  if (version > 4) items[count++] = {&holdings, RESP_BOOL, 0, 0};
  if (version > 6) {
    items[count++] = {&level, RESP_LONG, 0, 0};
    items[count++] = {type, RespText(sizeof type), 0, 0};
  }
  const int hlAt = count;
  if (version > 8) items[count++] = {&hl, RESP_LONG, 0, 0};
  items[count] = {nullptr, RESP_END, 0, 0};
  UnpackRespRec(items);
  const uint16_t dataLength = items[kData].length;
  if (abs == 0) {
    if (previous.absRecord < 0) FollowErrorTrap(ecBadRecordAnswer);  // continues no record
    *r = previous;
  } else {
    *r = NetPartRecord{};
    r->absRecord = abs;
    r->ordinal = rel - 1;
    r->recordHits = rhits;
    r->parts = nflds;
    r->relevance = relevance;
    if (version > 4) r->holdings = holdings;
  }
  std::memcpy(r->abbrev, abbrev, sizeof r->abbrev);
  r->part = relfld - 1;
  r->partHits = fhits;
  if (start < 0 || start > INT32_MAX - 0xFFFF) FollowErrorTrap(ecBadRecordAnswer);
  r->start = start;
  r->end = start + dataLength;
  r->more = more;
  std::memcpy(r->fieldType, type, sizeof r->fieldType);
  r->level = level;
  const bool hlGiven = version > 8 && items[hlAt].status == RESP_STORED;
  r->hlUsage = hlGiven ? (hl == 0 ? 2 : hl == 2 ? 1 : 0) : 0;
  if (r->hlUsage == 1) r->abbrev[0] = '\0';
  return RECORD_FOUND;
}

// Walks the records of the message given to SetResponse (see NetREWalkAnswer); the
// errors of the codec follow the caller's trap.
template <class Each>
void WalkAnswer(int32_t version, Each&& each) {
  NetPartRecord previous, r;
  for (int n = 0; UnpackPart(n, version, previous, &r, nullptr) == RECORD_FOUND; n++) {
    previous = r;
    if (!each(n, r)) break;
  }
}

}  // namespace

bool NetREWalkAnswer(int32_t version, const std::function<bool(int, const NetPartRecord&)>& each) {
  return !ErrorTrapFollowed([&] { WalkAnswer(version, each); });
}

namespace {

bool NetRE::EntryQualifies(const CacheEntry& e, const FindSpec& spec) const {
  if (!e.inUse || e.database != database_) return false;
  // The cheap tests first: the pairs, then the texts the entry was asked under.
  if (spec.target != kByHotlink) {
    if (!e.hotlink.empty() || e.markup != Markup) return false;
    const uint8_t kind = spec.target == kByOrdinal ? 1 : 0;
    bool covered = false;
    for (const CachePair& p : e.pairs)
      if (p.kind == kind && p.number == spec.number) covered = true;
    // A target beyond the end of a complete list: the entry says it does not exist.
    for (const CachePair& p : e.pairs)
      if (p.kind == kind && (p.flags & kPairEnd) && spec.number > p.number) covered = true;
    if (!covered) return false;
  }
  if (recordSet_ != 0) {
    if (e.recordSet != recordSet_) return false;
  } else if (e.recordSet != 0 || e.phraseLimit != phraseLimit_ || !SameText(e.query, query_)) {
    return false;
  }
  if (spec.target == kByHotlink) return e.hotlink == spec.hotlink;
  return e.fieldList == fieldList_;
}

FindResult NetRE::SearchEntry(int index, const FindSpec& spec, NetPartRecord* out) {
  CacheEntry& e = gCache->entries[index];
  const uint8_t kind = spec.target == kByOrdinal ? 1 : 0;
  if (spec.target != kByHotlink) {
    for (const CachePair& p : e.pairs) {
      if (p.kind != kind) continue;
      if (p.number == spec.number && (p.flags & kPairMissing)) return kNotFound;
      if ((p.flags & kPairEnd) && spec.number > p.number) return kNotFound;
    }
  }
  // The records were unpacked when the answer was stored (an answer that did not unpack
  // was never stored): the walk needs no second look at the message.
  FindResult result = kUnknown;
  std::set<int32_t> seen;
  bool contiguous = true;
  const int count = static_cast<int>(e.records.size());
  for (int n = 0; n < count && result == kUnknown; n++) {
    const NetPartRecord& r = e.records[static_cast<size_t>(n)];
    const bool mine =
        spec.target == kByHotlink || (kind == 1 ? r.ordinal == spec.number : r.absRecord == spec.number);
    if (!mine) continue;
    if (r.part < 0) {
      // The record has none of the listed fields: it exists, with no part to go to.
      if (spec.selector == kAnyPart) {
        result = kFound;
        *out = r;
        foundIndex_ = n;
      } else if (r.parts <= 0) {
        result = kNotFound;
      }
      continue;
    }
    if (spec.selector != kAbbrev && spec.selector != kAnyPart && r.parts > 0 && spec.part >= r.parts) {
      result = kNotFound;
      continue;
    }
    bool found = false;
    switch (spec.selector) {
      case kAnyPart:
        found = true;
        break;
      case kPart:
        found = r.part == spec.part;
        break;
      case kOffset:
        found = r.part == spec.part && r.start <= spec.offset &&
                (spec.offset < r.end || (spec.offset == r.end && !r.more));
        break;
      case kAbbrev:
        for (int32_t p = 0; p < r.part && contiguous; p++)
          if (!seen.count(p)) contiguous = false;
        found = std::strcmp(r.abbrev, spec.abbrev.c_str()) == 0 && (contiguous || e.abbrev == spec.abbrev);
        seen.insert(r.part);
        break;
    }
    if (!found) continue;
    result = kFound;
    *out = r;
    foundIndex_ = n;
  }
  if (result == kFound) {
    e.age = ++gCache->clock;
    lastEntry_ = index;
    seenChanges_ = gCache->changes;
  }
  return result;
}

FindResult NetRE::SearchCache(const FindSpec& spec, NetPartRecord* out) {
  if (gCache == nullptr) return kUnknown;
  // The entry last used first, then the others in order.
  const int first = lastEntry_ >= 0 && seenChanges_ == gCache->changes ? lastEntry_ : -1;
  for (int k = first >= 0 ? -1 : 0; k < static_cast<int>(cCACHE_ENTRIES); k++) {
    const int i = k < 0 ? first : k;
    if (k >= 0 && i == first) continue;
    if (!EntryQualifies(gCache->entries[i], spec)) continue;
    FindResult r = SearchEntry(i, spec, out);
    if (r != kUnknown) return r;
  }
  return kUnknown;
}


// ---- asking the server ----

struct RecordRequest {
  NetRE* re;
  FindSpec spec;
  int state = SV_WAITING;
  bool abbrevRefused = false;
  bool backward = false;  // the window of parts was asked backwards (DIRECTION "P")
  // What one answer may bring: the records asked for (MAXDBRECS and the read-ahead), within
  // the request's time-out from when it was sent, however many messages it takes.
  int32_t asked = 1;
  uint32_t sent = 0;  // NativeClock
  int32_t records = 0;  // the records of the answer so far
  int32_t last = -1;    // the record its last message ended in
};

// The time-out of a record request, in seconds: its answer is whole within it.
constexpr int cRECORD_TIMEOUT = 120;

// How far past the part asked the window looks for a part the cache already holds.
constexpr int32_t kWindowLook = 64;

// A free entry, or else the least recently used one, cleared.
CacheEntry& TakeEntry() {
  CacheEntry* best = nullptr;
  for (CacheEntry& e : gCache->entries) {
    if (!e.inUse) {
      best = &e;
      break;
    }
    if (best == nullptr || static_cast<int32_t>(e.age - best->age) < 0) best = &e;
  }
  if (best->inUse) DropEntry(*best);
  return *best;
}

std::string MarkupLetters(uint32_t flags, const char* letters, std::initializer_list<uint32_t> bits) {
  std::string out;
  size_t i = 0;
  for (uint32_t b : bits) {
    if (flags & b) out.push_back(letters[i]);
    i++;
  }
  return out;
}

bool NetRE::RecordResponse(void* user, const CstsMsgHeader* h) {
  RecordRequest* q = static_cast<RecordRequest*>(user);
  NetRE* re = q->re;
  if (h == nullptr) return CstsNoAnswer(&q->state);
  if (h->msgtype == CSTS_MSG_ERROR) {
    char um[80] = {}, dm[80] = {};
    const int code = CstsGetErrorText(um, dm);
    q->state = SV_FAILED;
    // "No such field" answering a find by abbreviation: the find fails without a report.
    if (code == 12 && std::strcmp(dm, "FLDABBREV") == 0 && q->spec.selector == kAbbrev) {
      q->abbrevRefused = true;
      return true;
    }
    return false;
  }
  if (!(h->msgtype & CSTS_RESP_BIT)) return false;
  // Each message of an answer is read by itself, as the cache reads it again: the records
  // of a later message are numbered from its own first.
  SetResponse(h->body - CSTS_RESPHDRLEN, h->length);
  // Walk the records first: an answer that does not unpack fails this request (the error
  // set) before anything is stored.
  // Scratch lists, kept from answer to answer (the client is single-threaded).
  static std::vector<CachePair> pairs;
  static std::vector<NetPartRecord> records;
  pairs.clear();
  records.clear();
  int32_t lastRecord = -1;
  const bool walked = !ErrorTrapFollowed([&] {
    WalkAnswer(re->shared_.version, [&](int, const NetPartRecord& r) {
      if (r.absRecord != lastRecord) {
        pairs.push_back({r.absRecord, 0, 0});
        if (r.ordinal >= 0) pairs.push_back({r.ordinal, 1, 0});
        lastRecord = r.absRecord;
      }
      if (r.absRecord != q->last) {
        ++q->records;
        q->last = r.absRecord;
      }
      records.push_back(r);
      return true;
    });
  });
  if (!walked) {
    CstsAnswerUnreadable(re->shared_.sa, re->shared_.connection, LastErrorCode());
    q->state = SV_FAILED;
    return true;
  }
  // An answer that brings more records than were asked for, or goes on past its time-out,
  // is a server that cannot be read on: given up, before anything is stored.
  if (q->records > q->asked) CstsAnswerOverran(re->shared_.sa, re->shared_.connection, ecCstsTooMany, 0);
  if ((h->flags & CSTS_FLAG_MORE) && NativeClockReached(NativeClock(), q->sent + cRECORD_TIMEOUT * 100u))
    CstsAnswerOverran(re->shared_.sa, re->shared_.connection, 0, cRECORD_TIMEOUT);
  // The record trace: "<number>,<abbreviation>,..." once per record.
  if (re->shared_.sa != nullptr && SALogCall(re->shared_.sa, re->shared_.connection, 0, nullptr, nullptr)) {
    std::string t;
    auto trace = [&] {
      if (!t.empty()) SALogCall(re->shared_.sa, re->shared_.connection, static_cast<int>(t.size()), t.data(), t.c_str());
    };
    for (size_t i = 0; i < records.size(); i++) {
      if (i == 0 || records[i].absRecord != records[i - 1].absRecord) {
        trace();
        t = std::to_string(records[i].absRecord);
      }
      t += ",";
      t += records[i].abbrev;
    }
    trace();
  }

  CacheEntry& e = TakeEntry();
  e.inUse = true;
  e.database = re->database_;
  e.length = h->length;
  e.message = mmAlloc(e.length, mmBLOCK, cMESSAGE_CATEGORY, 0);
  std::memcpy(mmGetPtr(e.message), h->body - CSTS_RESPHDRLEN, e.length);
  e.age = ++gCache->clock;
  e.recordSet = re->recordSet_;
  if (re->recordSet_ == 0) {
    e.query = re->query_;
    e.phraseLimit = re->phraseLimit_;
  }
  e.fieldList = re->fieldList_;
  e.markup = re->Markup;
  if (q->spec.target == kByHotlink) e.hotlink = q->spec.hotlink;
  if (q->spec.selector == kAbbrev) e.abbrev = q->spec.abbrev;
  e.pairs.assign(pairs.begin(), pairs.end());
  e.records.assign(records.begin(), records.end());
  const uint8_t kind = q->spec.target == kByOrdinal ? 1 : 0;
  // No records: the record does not exist; known only when its first part was asked (a
  // part beyond a record's last one gets no records either).
  const bool firstPart = q->spec.selector == kAnyPart || (q->spec.selector == kPart && q->spec.part == 0);
  if (lastRecord < 0 && q->spec.target != kByHotlink && firstPart) {
    e.pairs.push_back({q->spec.number, kind, kPairMissing});
  } else if (kind == 1 && !q->backward && !(h->flags & CSTS_FLAG_MOREDATA) && !(h->flags & CSTS_FLAG_MORE)) {
    // A complete answer by result ordinal: its last record is the last of the result.
    for (auto p = e.pairs.rbegin(); p != e.pairs.rend(); ++p)
      if (p->kind == 1) {
        p->flags |= kPairEnd;
        break;
      }
  }
  mmNotifyMe(e.message, gCache->notifyId);
  if (h->flags & CSTS_FLAG_MORE) return false;  // the answer goes on in the next message
  q->state = SV_DONE;
  return true;
}

bool NetRE::RequestRecord(const FindSpec& spec) {
  if (shared_.sa == nullptr) return false;
  RecordRequest q{this, spec};
  const int32_t v = shared_.version;
  {
    NetBusy busy(BUSY_DATABASE, shared_.sa, shared_.connection);
    CstsRequest r(CSTS_REQ_RECORD);
    r.Number(kwDBHANDLE, shared_.dbHandle);
    if (spec.target == kByHotlink) {
      r.Text(kwPOSITION, "L");
      r.Text(kwQB_HOTLINK, spec.hotlink.c_str());
    } else if (spec.target == kByOrdinal && recordSet_ == 0) {
      r.Text(kwPOSITION, "R");
      r.Number(kwRELREC, spec.number + 1);
    } else {
      r.Text(kwPOSITION, "A");
      r.Number(kwABSREC, spec.number);
    }
    if (query_.size() > 1 && query_[0] == '>') {
      const char* word = query_.c_str() + 1;
      const char* colon = std::strchr(word, ':');
      if (v < 7 && colon != nullptr) word = colon + 1;
      r.Text(kwQB_DICTWORD, word);
    }
    r.Text(kwFLDLIST, fieldList_.c_str());
    if (readAhead_ != 0) {
      r.Number(kwQB_READAHEAD, static_cast<int32_t>(readAhead_));
      q.asked += static_cast<int32_t>(readAhead_);
      readAhead_ = 0;
    }
    const bool withHits = recordSet_ != 0 && recordSetHits_ != mmHNULL;
    if (withHits) r.Number(kwMAXFLDS, 1);
    const int32_t window = withHits ? 0 : PartsWindow(spec, &q.backward);
    if (q.backward) r.Text(kwDIRECTION, "P");
    if (window > 0) r.Number(kwMAXFLDS, window);
    if (spec.target != kByHotlink) {
      if (spec.selector == kAbbrev)
        r.Text(kwFLDABBREV, spec.abbrev.c_str());
      else
        r.Number(kwRELFLD, spec.selector == kAnyPart ? 0 : spec.part + 1);
    }
    r.Number(kwSTARTOFFSET, spec.selector == kOffset ? spec.offset : 0);
    const std::string ml = MarkupLetters(Markup, "WSHC", {0x1, 0x2, 0x4, 0x10});
    const std::string qml = MarkupLetters(Markup, "TXFBGD", {0x8, 0x20, 0x100, 0x80, 0x40, 0x200});
    if (!ml.empty()) r.Text(kwMARKUPLEVEL, ml.c_str());
    if (!qml.empty()) r.Text(kwQB_MARKUPLEVEL, qml.c_str());
    const int32_t maxRecords = spec.target == kByOrdinal && !withHits && window == 0 ? 8 : 1;
    r.Number(kwMAXDBRECS, maxRecords);
    q.asked += maxRecords - 1;
    r.Want({kwABSREC, kwRELREC, kwRHITS, kwNFLDS, kwRELEVANCE, kwFLDABBREV, kwRELFLD, kwFHITS, kwSTARTOFFSET, kwMORE,
            kwDATA});
    if (v > 4) r.Want(kwHOLDINGS);
    if (v > 6) {
      r.Want(kwLEVEL);
      r.Want(kwFLDTYPE);
    }
    if (v > 8) r.Want(kwHLUSAGE);
    gRequestsSent++;
    q.sent = NativeClock();
    r.SendAndWait(shared_.sa, shared_.connection, CSTS_RQ_TIMEOUT | CSTS_RQ_ERRORS | cRECORD_TIMEOUT, &q,
                  RecordResponse, &q.state);
  }
  if (q.abbrevRefused) ClearError();
  return q.state == SV_DONE;
}

// The window of parts a find by record or ordinal asks for, so that an answer does not
// bring again what the cache holds: backwards (`*backward`) when the part asked is the
// record's last known part or beyond, or when the cache holds the part after it; else, when
// the cache holds a later part, the number of parts up to that one (0: no window).
int32_t NetRE::PartsWindow(const FindSpec& spec, bool* backward) {
  *backward = false;
  if (spec.target == kByHotlink || spec.selector != kPart) return 0;
  const bool sameRecord = spec.target == kByOrdinal ? cur_.ordinal == spec.number : cur_.absRecord == spec.number;
  const int32_t last = sameRecord && cur_.parts > 0 ? cur_.parts - 1 : -1;
  if (last >= 0 && spec.part >= last) {
    *backward = spec.part > 0;
    return 0;
  }
  FindSpec later = spec;
  NetPartRecord probe;
  const int32_t end = last >= 0 ? std::min(last, spec.part + kWindowLook) : spec.part + 1;
  for (int32_t j = spec.part + 1; j <= end; j++) {
    later.part = j;
    if (SearchCache(later, &probe) != kFound) continue;
    if (j == spec.part + 1) {
      *backward = true;
      return 0;
    }
    return j - spec.part;
  }
  return 0;
}

FindResult NetRE::Find(const FindSpec& spec, NetPartRecord* out) {
  if (spec.target != kByHotlink && spec.number < 0) return kNotFound;
  FindResult r = SearchCache(spec, out);
  if (r != kUnknown) return r == kFound ? kFound : kNotFound;
  if (!hitsSent_) SendMarks();
  if (!RequestRecord(spec)) return kNotFound;
  r = SearchCache(spec, out);
  return r == kFound ? kFound : kNotFound;
}

// ---- record slots ----

FieldInfo* NetRE::Info() {
  FieldInfo* found = nullptr;
  if (table_ != nullptr && cur_.abbrev[0] != '\0' && cur_.abbrev[0] != '#' && table_->Lookup(cur_.abbrev, 1) > 0)
    found = table_->Skipto(0);
  if (found == nullptr && table_ != nullptr && cur_.abbrev[0] == '#') {
    // A reference part takes the table's first reference field as its template.
    const int32_t n = table_->Lookup("", 0);
    for (int32_t i = 0; i < n && found == nullptr; i++) {
      FieldInfo* f = table_->Skipto(i);
      if (f != nullptr && (f->Flags & 0x200)) found = f;
    }
  }
  if (found != nullptr) {
    info_ = *found;
  } else {
    info_ = FieldInfo{};
    std::snprintf(info_.Name, sizeof info_.Name, "%s", cur_.abbrev);
    std::snprintf(info_.Label, sizeof info_.Label, "%s", cur_.abbrev);
    std::snprintf(info_.Label2, sizeof info_.Label2, "%s", cur_.abbrev);
    info_.Flags = 0x1;
  }
  if (shared_.version > 6) {
    info_.Carried1[0] = static_cast<uint32_t>(cur_.level);
    info_.Carried1[1] = std::strcmp(cur_.fieldType, "W") == 0 ? 1 : 0;
  }
  return &info_;
}

FieldInfo* NetRE::FindHit(int32_t direction, const char* marker, uint32_t markup, int32_t* part, int32_t* figure) {
  (void)markup;
  if (!CoreAssertActive(this)) return nullptr;
  if (figure != nullptr) *figure = 0;
  int32_t at = part != nullptr ? *part : cur_.part;
  if (marker == nullptr || marker[0] == '\0') {
    FieldInfo* f = GotoRecord(at + direction);
    if (f != nullptr && part != nullptr) *part = cur_.part;
    if (f != nullptr && figure != nullptr) *figure = cur_.partHits;
    return f;
  }
  if (std::strcmp(marker, cHIT_MARKER) != 0) {
    CoreAssertText(false, "strcmp (Pattern, cTXT_HIT_S) == 0");
    return nullptr;
  }
  if (direction == 0) {
    if (cur_.part != at && GotoRecord(at) == nullptr) return nullptr;
    if (cur_.part < 0) return nullptr;
    if (part != nullptr) *part = cur_.part;
    if (figure != nullptr) *figure = cur_.partHits;
    return Info();
  }
  int32_t target = -1;
  if (shared_.version > 6 && ReadPartsWithHits()) {
    if (direction > 0) {
      for (int32_t p : partsWithHits_)
        if (p > at && (target < 0 || p < target)) target = p;
    } else {
      for (int32_t p : partsWithHits_)
        if (p < at && p > target) target = p;
    }
    if (target < 0) return nullptr;
    FieldInfo* f = GotoRecord(target);
    if (f != nullptr && part != nullptr) *part = cur_.part;
    return f;
  }
  // Without the list: walk the parts and look at their hit counts.
  const NetPartRecord keep = cur_;
  const int32_t n = RecordCount();
  for (int32_t p = at + direction; p >= 0 && p < n; p += direction) {
    FieldInfo* f = GotoRecord(p);
    if (f == nullptr) break;
    if (cur_.partHits > 0) {
      if (part != nullptr) *part = cur_.part;
      return f;
    }
  }
  cur_ = keep;
  return nullptr;
}

// ---- hits ----

struct ListRequest {
  int state = SV_WAITING;
  std::vector<int32_t> values;
  std::string bytes;  // 277: the hit bytes
};

bool PartsWithHitsResponse(void* user, const CstsMsgHeader* h) {
  ListRequest* q = static_cast<ListRequest*>(user);
  if (h == nullptr) return CstsNoAnswer(&q->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return false;
  bool result = true;
  while (NetNextListRecord(static_cast<int>(q->values.size()), &q->state, &result)) {
    int32_t relfld = 0;
    RESP_ITEM items[] = {{&relfld, RESP_LONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    q->values.push_back(relfld);
  }
  return result;
}

bool NetRE::ReadPartsWithHits() {
  if (cur_.absRecord < 0 && GetRecordInfo(nullptr) == 0 && cur_.absRecord < 0) return false;
  if (partsWithHitsFor_ == cur_.absRecord) return true;
  if (cur_.ordinal < 0 || shared_.sa == nullptr) return false;  // the list is asked by result ordinal
  ListRequest q;
  {
    NetBusy busy(BUSY_DATABASE, shared_.sa, shared_.connection);
    CstsRequest r(CSTS_REQ_PARTSWITHHITS);
    r.Number(kwDBHANDLE, shared_.dbHandle);
    r.Text(kwDIRECTION, "N");
    r.Number(kwMAXRECS, cPARTS_WITH_HITS);
    if (recordSet_ == 0) r.Number(kwRELREC, cur_.ordinal + 1);
    r.Text(kwFLDLIST, fieldList_.c_str());
    r.Want({kwRELFLD});
    gRequestsSent++;
    r.SendAndWait(shared_.sa, shared_.connection, CSTS_RQ_TIMEOUT | 120, &q, PartsWithHitsResponse, &q.state);
  }
  if (q.state != SV_DONE) return false;
  partsWithHits_.clear();
  for (int32_t v : q.values)
    if (v > 0) partsWithHits_.push_back(v - 1);
  partsWithHitsFor_ = cur_.absRecord;
  return true;
}

bool HitsResponse(void* user, const CstsMsgHeader* h) {
  ListRequest* q = static_cast<ListRequest*>(user);
  if (h == nullptr) return CstsNoAnswer(&q->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return false;
  bool result = true;
  while (NetNextListRecord(static_cast<int>(q->values.size()), &q->state, &result)) {
    RespHandle item{mmHNULL, nullptr, 0};
    RESP_ITEM items[] = {{&item, RESP_HANDLE, 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    if (items[0].status == RESP_STORED && item.length > 0)
      q->bytes.append(static_cast<const char*>(item.address), item.length);
    DestroyRespRec(items);
    q->values.push_back(0);
  }
  return result;
}

mmHandle NetRE::FetchHits(const char* abbrev) {
  if (shared_.sa == nullptr || cur_.absRecord < 0) return mmHNULL;
  ListRequest q;
  {
    NetBusy busy(BUSY_DATABASE, shared_.sa, shared_.connection);
    CstsRequest r(CSTS_REQ_HITS);
    r.Number(kwDBHANDLE, shared_.dbHandle);
    r.Number(kwABSREC, cur_.absRecord);
    if (abbrev != nullptr && abbrev[0] != '\0') r.Text(kwFLDABBREV, abbrev);
    r.Want({kwHITS});
    gRequestsSent++;
    r.SendAndWait(shared_.sa, shared_.connection, CSTS_RQ_TIMEOUT | 120, &q, HitsResponse, &q.state);
  }
  if (q.state != SV_DONE) return mmHNULL;
  const uint32_t length = static_cast<uint32_t>(q.bytes.size());
  mmHandle hits = mmAlloc(cNET_HITS_HEADER + length, mmBLOCK | mmZERO, cMESSAGE_CATEGORY, 0);
  uint8_t* p = static_cast<uint8_t*>(mmGetPtr(hits));
  const uint32_t serial = ++gHitSerial;
  std::memcpy(p, &serial, sizeof serial);
  // The header's field is 12 bytes, NUL-padded, with no terminator when full; the request
  // above carried the abbreviation whole.
  if (abbrev != nullptr) std::memcpy(p + 4, abbrev, strnlen(abbrev, 12));
  std::memcpy(p + 16, &length, sizeof length);
  std::memcpy(p + cNET_HITS_HEADER, q.bytes.data(), length);
  return hits;
}

bool NetRE::GetHitInfo(HitInfo* info, const char* marker) {
  if (!CoreAssertActive(this) || info == nullptr) return false;
  HitInfoClear(info);
  // The database id comes first, so that a record that cannot be found still tells where
  // it was looked for (with its number when it was set by number).
  // 16 bytes: a label of 16 characters fills them, and the word 0 after them ends it.
  std::memcpy(HitInfoDatabaseId(info), id_, strnlen(id_, 16));
  if (!hitsSent_) SendMarks();
  if (cur_.absRecord < 0) {
    NetPartRecord r;
    if (!HaveRecord() || Find(RecordSpec(kAnyPart), &r) != kFound) {
      if (!byOrdinal_) info->Record = record_;
      return false;
    }
    Take(r);
  }
  info->Record = cur_.absRecord;
  info->More[0] = 0xFFFFFFFFu;
  const bool whole = marker == nullptr || std::strncmp(marker, "*A", 2) == 0;
  HitInfoCount(info) = static_cast<uint32_t>(whole ? cur_.recordHits : cur_.partHits);
  if (marker != nullptr) {
    const char* abbrev = whole ? nullptr : (marker[0] == 0x1B ? cur_.abbrev : marker);
    mmHandle hits = FetchHits(abbrev);
    std::memcpy(&info->More[3], &hits, sizeof hits);
  }
  return true;
}

bool NetRE::SendMarks() {
  hitsSent_ = true;
  if (recordSetHits_ == mmHNULL || shared_.sa == nullptr) return false;
  const uint32_t total = NetHitDataLength(recordSetHits_);
  if (total == 0) return true;
  // The caller's handle, duplicated: a block or a paged handle, so copied out whole.
  std::vector<uint8_t> bytes(cNET_HITS_HEADER + total);
  mmGet(bytes.data(), recordSetHits_, 0, static_cast<uint32_t>(bytes.size()));
  const uint8_t* data = bytes.data();
  char abbrev[13] = {};
  std::memcpy(abbrev, data + 4, 12);
  for (uint32_t at = 0; at < total; at += cMARK_PIECE) {
    const uint32_t n = std::min(cMARK_PIECE, total - at);
    CstsRequest r(CSTS_REQ_MARKHITS);
    r.Number(kwDBHANDLE, shared_.dbHandle);
    r.Number(kwABSREC, record_);
    if (abbrev[0] != '\0') r.Text(kwFLDABBREV, abbrev);
    if (at + n < total) r.Number(kwMORE, 1);
    AppendReqKeyword(kwHITS);
    AppendReqHexData(data + cNET_HITS_HEADER + at, n);
    gRequestsSent++;
    int ignored = SV_DONE;
    r.SendAndWait(shared_.sa, shared_.connection, 0, nullptr, nullptr, &ignored);
  }
  return true;
}

// ---- hot links ----

// The database's graphics object fetches the file that `target` names; on success the
// reader reads that file from now on, in place of a record.
bool NetRE::OpenLinkFile(const std::string& target) {
  const mmHandle g = graphics_ != mmHNULL ? graphics_ : graphicsSlot_ != nullptr ? *graphicsSlot_ : mmHNULL;
  if (g == mmHNULL) return false;
  const int before = LastErrorCode();
  Graf* graf = static_cast<Graf*>(mmLock(g));
  graf->Activate();
  GrafFile file{0, mmHNULL};
  const bool fetched = graf->Fetch(id_, target.c_str(), &file) && file.File != mmHNULL;
  graf->DeActivate();
  mmUnlock(g);
  // A target the server does not know is no failure of the link: it is then looked up.
  if (!fetched) {
    if (file.File != mmHNULL) {
      static_cast<QBFile*>(mmGetPtr(file.File))->Destroy();
      mmFree(file.File);
    }
    if (before == 0 && LastErrorCode() != ecCstsLost) ClearError();
    return false;
  }
  ResetPosition();
  query_.clear();
  shared_.resultValid = false;
  shared_.resetNeeded = true;
  linkFile_ = file.File;
  filePipe_ = PipeFileHandlePtrCreate(filePipeMemory_, linkFile_);
  filePipe_->Activate();
  fileReader_ = NetReader(this, FileReadProc);
  Reader = &fileReader_;
  return true;
}

void NetRE::DropLinkFile() {
  if (filePipe_ != nullptr) {
    while (filePipe_->ActivateCount > 0) filePipe_->DeActivate();
    filePipe_->Destroy();
    filePipe_ = nullptr;
    if (ActivateCount > 0) Reader = &reader_;
  }
  if (linkFile_ != mmHNULL) {
    static_cast<QBFile*>(mmGetPtr(linkFile_))->Destroy();
    mmFree(linkFile_);
    linkFile_ = mmHNULL;
  }
}

int32_t NetRE::FollowHotlink(const char* link, int32_t length) {
  if (!CoreAssertActive(this) || link == nullptr || length <= 0) return 2;
  const uint32_t n = static_cast<uint32_t>(length);
  const int32_t type = ut_HLGetHotlinkType(link, n);
  // Graphics and file links (ESC G, ESC A) name a file: fetched through the graphics object.
  if (type == 2 || type == 7) {
    const std::string target = HotlinkTypeText(link, n, cHOTLINK_TEXT);
    if (!target.empty() && OpenLinkFile(target)) return 1;
  }
  std::string text;
  if (type == 0) {
    // A search link: the text after ESC X, at most 34 characters, asked for as "X...".
    for (uint32_t i = 0; i + 1 < n; i++)
      if (link[i] == 0x1B && link[i + 1] == 'X') {
        uint32_t end = i + 2;
        while (end < n && link[end] != 0x1B && link[end] != '\0' && end - (i + 2) < cHOTLINK_SEARCH) end++;
        text = "X" + std::string(link + i + 2, end - (i + 2));
        break;
      }
  }
  if (text.empty()) text.assign(link, strnlen(link, std::min<uint32_t>(n, cHOTLINK_TEXT)));
  if (text.size() > cHOTLINK_TEXT) text.resize(cHOTLINK_TEXT);
  FindSpec s;
  s.target = kByHotlink;
  s.hotlink = text;
  s.selector = kAnyPart;
  NetPartRecord r;
  if (Find(s, &r) != kFound) return 2;  // the place stays as it was
  // The record found becomes the current one, by its number.
  byOrdinal_ = false;
  record_ = r.absRecord;
  Take(r);
  std::snprintf(hotlink_, sizeof hotlink_, "%s", text.c_str());
  return 1;
}

// ---- result ordinals and text ----

int32_t NetRE::ResultOrdinal(int32_t record, uint8_t* isHit) {
  if (isHit != nullptr) *isHit = 0;
  FindSpec s;
  s.target = kByRecord;
  s.number = record;
  s.selector = kAnyPart;
  const bool mode = byOrdinal_;
  byOrdinal_ = false;
  NetPartRecord r;
  const FindResult found = Find(s, &r);
  byOrdinal_ = mode;
  if (found != kFound || r.ordinal < 0) return cNOT_FOUND;
  if (isHit != nullptr) *isHit = r.recordHits > 0 ? 1 : 0;
  return r.ordinal;
}

int32_t NetRE::ReadPart(int32_t offset, char* buffer, uint32_t length) {
  if (cur_.part < 0 || buffer == nullptr || offset < 0) return 0;
  uint32_t copied = 0;
  while (copied < length) {
    FindSpec s = RecordSpec(kOffset);
    s.number = byOrdinal_ ? cur_.ordinal : cur_.absRecord;
    s.part = cur_.part;
    s.offset = offset;
    NetPartRecord r;
    if (Find(s, &r) != kFound) {
      // The part is there, but no piece of it holds the offset: the server's answer does
      // not hold together.
      if (LastErrorCode() == 0) SetError(ecBadRecordAnswer);
      break;
    }
    if (r.start > offset || r.end < offset) {
      SetError(ecBadRecordAnswer);
      break;
    }
    if (offset == r.end) break;  // the end of the part's text
    CacheEntry& e = gCache->entries[lastEntry_];
    RespBlock block{buffer + copied, length - copied, static_cast<uint32_t>(offset - r.start)};
    gCache->reading = lastEntry_;
    const uint8_t* message = static_cast<const uint8_t*>(mmLock(e.message));
    const int index = foundIndex_;
    const bool failed = ErrorTrapFollowed([&] {
      SetResponse(message, static_cast<int>(e.length));
      NetPartRecord unused;
      if (UnpackPart(index, shared_.version, r, &unused, &block) != RECORD_FOUND)
        FollowErrorTrap(ecBadRecordAnswer);
    });
    mmUnlock(e.message);
    gCache->reading = -1;
    if (failed) break;
    if (block.size == 0) break;
    copied += block.size;
    offset += static_cast<int32_t>(block.size);
    if (offset >= r.end && !r.more) break;
  }
  return static_cast<int32_t>(copied);
}

}  // namespace

std::string NetRECanonicalFieldList(const char* list, const char* second) {
  std::set<std::string> names;
  for (const char* text : {list, second}) {
    if (text == nullptr) continue;
    std::string name;
    for (const char* p = text;; ++p) {
      if (*p == ',' || *p == '\0') {
        if (!name.empty()) names.insert(name);
        name.clear();
        if (*p == '\0') break;
        continue;
      }
      const unsigned char c = static_cast<unsigned char>(*p);
      if (c < '!') continue;
      name.push_back(static_cast<char>(std::toupper(c)));
    }
  }
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

int32_t NetREVersion(const NetPartLink& link) { return link.makerServer ? link.version : cNOT_MAKER_VERSION; }

mmHandle NetRECreate(const NetPartLink& link) {
  if (gCache == nullptr) {
    gCache = new SharedCache;
    gCache->notifyId = mmCheckInNotify(2, nullptr, CacheReclaim);
  }
  gCache->users++;
  return CoreObjectCreate<NetRE>(cRE_CATEGORY, link);
}

NetPartLink NetPartLinkOf(NetDatabaseData* db) {
  NetPartLink link;
  link.database = db->self;
  link.serverAccess = db->sa;
  link.connection = db->connection;
  link.dbHandle = static_cast<int32_t>(db->dbHandle);
  link.makerServer = db->maker != 0;
  link.version = db->version;
  link.id = db->di != nullptr ? ConfigGetItem(db->di, "L01") : nullptr;
  link.fields = db->fields;
  link.graphics = db->graf;
  link.graphicsSlot = &db->graf;  // the private data is a block: its address holds
  return link;
}

mmHandle NetRECreate(NetDatabaseData* db) { return NetRECreate(NetPartLinkOf(db)); }

NetREShared* NetREState(RE* re) { return &static_cast<NetRE*>(re)->shared_; }
void NetRESetQuery(RE* re, const char* query, int32_t phraseLimit) {
  static_cast<NetRE*>(re)->SetQuery(query != nullptr ? query : "", phraseLimit);
}
void NetREPositionOrdinal(RE* re, int32_t ordinal) { static_cast<NetRE*>(re)->PositionOrdinal(ordinal); }
void NetREReset(RE* re) { static_cast<NetRE*>(re)->Reset(); }
int32_t NetREResultOrdinal(RE* re, int32_t record, uint8_t* isHit) {
  return static_cast<NetRE*>(re)->ResultOrdinal(record, isHit);
}
void NetRESetReadAhead(RE* re, uint32_t count) { static_cast<NetRE*>(re)->SetReadAheadCount(count); }

uint32_t NetHitDataLength(mmHandle hits) {
  if (hits == mmHNULL) return 0;
  const uint32_t size = mmGetSize(hits);
  if (size < cNET_HITS_HEADER) return 0;
  uint32_t length = 0;
  mmGet(&length, hits, 16, sizeof length);
  return length <= size - cNET_HITS_HEADER ? length : size - cNET_HITS_HEADER;
}

uint32_t NetRECacheEntries(void) {
  uint32_t n = 0;
  if (gCache != nullptr)
    for (const CacheEntry& e : gCache->entries) n += e.inUse ? 1 : 0;
  return n;
}
uint32_t NetRERequestsSent(void) { return gRequestsSent; }
