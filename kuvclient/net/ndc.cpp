// The net dictionary: the DC of one net database. It walks the database's ordered term list
// with term look-ups (270) through the process's shared list response cache, hands the
// records of the current term to the database's record extractor, and offers a scroller over
// the terms that match its pattern (271).
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "lib/db/charset.h"
#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/util/miscutil.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/ndc.h"
#include "kuvclient/net/ndccache.h"
#include "kuvclient/net/nre.h"
#include "kuvclient/net/nutils.h"

namespace {

constexpr int cDC_CATEGORY = 1;
constexpr int32_t cKEYEXP_FROM = 9;  // servers of this VERSION and above give KEYEXP and read RANGE
constexpr uint32_t cTEXT = 95;       // characters kept of a term, pattern or key
enum { kWaiting = 0, kIdle = 1, kAnswered = 2 };

// The shared cache of every net dictionary of the process.
std::unique_ptr<NetDCCache> gCache;
uint32_t gCacheUsers = 0;
uint32_t gLookupsSent = 0;

// The cache key: collation key and field abbreviation, each NUL-terminated.
uint32_t KeyCopy(void* destination, const void* key) {
  const char* co = static_cast<const char*>(key);
  const size_t a = std::strlen(co) + 1;
  const size_t n = a + std::strlen(co + a) + 1;
  if (destination != nullptr) std::memcpy(destination, key, n);
  return static_cast<uint32_t>(n);
}
int KeyCompare(const void* a, const void* b) {
  const char* x = static_cast<const char*>(a);
  const char* y = static_cast<const char*>(b);
  const int d = std::strcmp(x, y);  // unsigned bytes
  if (d != 0) return d;
  return std::strcmp(x + std::strlen(x) + 1, y + std::strlen(y) + 1);
}
void MakeKey(char* key, const char* co, const char* fa) {
  const size_t a = std::min<size_t>(std::strlen(co), cTEXT);
  std::memcpy(key, co, a);
  key[a] = 0;
  const size_t b = std::min<size_t>(std::strlen(fa), 15);
  std::memcpy(key + a + 1, fa, b);
  key[a + 1 + b] = 0;
}
void FillEmptyCollate(DictEntry* e) {
  if (e->CO[0] == 0) {
    std::memset(e->CO, 0xFF, cTEXT);
    e->CO[cTEXT] = 0;
  }
}

// Reads the record the codec is positioned on into an entry.
bool UnpackEntry(DictEntry* e, int32_t version) {
  *e = DictEntry{};
  RESP_ITEM items[] = {{e->TM, RespText(cTEXT + 1), 0, 0},
                       {e->FA, RespText(13), 0, 0},
                       {e->CO, RespText(cTEXT + 1), 0, 0},
                       {&e->NH, RESP_ULONG, 0, 0},
                       {&e->NR, RESP_ULONG, 0, 0},
                       {version >= cKEYEXP_FROM ? e->KE : nullptr, RespText(cTEXT + 1), 0, 0},
                       {nullptr, RESP_END, 0, 0}};
  if (version < cKEYEXP_FROM) items[5] = {nullptr, RESP_END, 0, 0};
  UnpackRespRec(items);
  FillEmptyCollate(e);
  return true;
}

bool CacheUnpack(int n, void* context, uint32_t userValue) {
  (void)n;
  auto* c = static_cast<NetDCUnpackContext*>(context);
  DictEntry e;
  UnpackEntry(&e, static_cast<int32_t>(userValue));
  MakeKey(c->key, e.CO, e.FA);
  if (c->entry != nullptr) std::memcpy(c->entry, &e, sizeof e);
  return true;
}

bool IsPattern(const char* text) { return std::strpbrk(text, "*?$[:^") != nullptr; }

class NetDC final : public DC {
 public:
  explicit NetDC(const NetPartLink& link, mmHandle re)
      : link_(link), version_(NetREVersion(link)), re_(re), owner_(NetDCCacheNewOwner()), scroller_(this) {
    if (gCacheUsers++ == 0) gCache = std::make_unique<NetDCCache>(cNDC_ENTRIES, CacheUnpack, KeyCompare, KeyCopy);
    ScrollHelperPtrCreate(&scroll_);
    scroll_.range = 100;
    current_ = DictEntry{};
    Thumb = &scroller_;
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      sa_ = link_.serverAccess != mmHNULL ? ServerAccessLock(link_.serverAccess) : nullptr;
      ScrollHelperActivate(&scroll_);
      if (re_ != mmHNULL) {
        reObject_ = static_cast<RE*>(mmLock(re_));
        reObject_->Activate();
      }
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      if (sa_ != nullptr) ServerAccessUnlock(sa_);
      sa_ = nullptr;
      ScrollHelperDeActivate(&scroll_);
      if (reObject_ != nullptr) {
        reObject_->DeActivate();
        mmUnlock(re_);
        reObject_ = nullptr;
      }
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    if (state_ == kWaiting && CstsRequestPending(requestId_)) CstsCancelRequests(requestId_);
    ScrollHelperDestroy(&scroll_);
    if (--gCacheUsers == 0) gCache.reset();
    CoreObjectEnd(this);
  }

  bool SetIndex(const char* start, const char* index) override;
  bool Seek(const char* term) override {
    if (!CoreAssertActive(this)) return false;
    Record(kMoveSeek, Translate(term != nullptr ? term : "").c_str());
    return true;
  }
  bool First() override { return Move(kMoveFirst); }
  bool Last() override { return Move(kMoveLast); }
  bool Next() override { return Move(kMoveNext); }
  bool Previous() override { return Move(kMovePrevious); }
  int32_t Current(DictEntry* entry, bool wait) override;
  bool LoadRecords(uint32_t ordinal) override;
  void SetReadAhead(uint32_t count) override {
    if (CoreAssertActive(this) && reObject_ != nullptr) NetRESetReadAhead(reObject_, count);
  }
  int32_t ForwardToMember(int32_t) override {
    CoreNotOffered();
    return 2;
  }
  uint32_t TotalCount() override { return 0; }
  uint32_t SampleKeys(Array*, uint32_t) override { return 0; }

  // Scroller.
  bool Empty() const { return empty_; }
  void SeekItem(const char* term) { Seek(term); }
  ScrollHelper* LoadedList() {
    if (!loaded_) LoadList();
    return &scroll_;
  }
  void Unload(uint32_t range) {
    loaded_ = false;
    scroll_.range = range;
  }

 private:
  bool Move(int move) {
    if (!CoreAssertActive(this)) return false;
    Record(move, nullptr);
    return true;
  }
  std::string Translate(const char* text);
  void Record(int move, const char* term);
  void SendLookup();
  static bool LookupResponse(void* user, const CstsMsgHeader* h);
  void LoadList();

  NetPartLink link_;
  int32_t version_;  // the server's VERSION as the extractor holds it (KEYEXP is asked by it)
  mmHandle re_;
  RE* reObject_ = nullptr;
  ServerAccess* sa_ = nullptr;
  uint64_t owner_;
  std::string fieldList_;
  std::string pattern_ = "*";
  int pending_ = kMoveCurrent;
  int lastResult_ = cDC_ENTRY;  // what the last read reported
  int misses_ = 0;              // lookups of the pending move that the cache could not answer
  bool forcedEnd_ = false;      // the pending move went past the end: report it there
  DictEntry current_;
  DictEntry saved_{};
  bool empty_ = false;
  int state_ = kIdle;
  uint32_t requestId_ = 0;
  int requestMove_ = kMoveCurrent;
  // Scroller.
  NetListScroller<NetDC> scroller_;
  ScrollHelper scroll_{};
  bool loaded_ = false;
};

std::string NetDC::Translate(const char* text) {
  std::string t = text;
  VDB* vdb = link_.database != mmHNULL ? static_cast<VDB*>(mmLock(link_.database)) : nullptr;
  if (vdb != nullptr && vdb->DI != nullptr) {
    mmHandle h = VDBTranslateToDatabaseCharset(vdb->DI, t.c_str());
    if (h != mmHNULL) {
      t = static_cast<const char*>(mmGetPtr(h));
      mmFree(h);
    }
  }
  if (vdb != nullptr) mmUnlock(link_.database);
  return t;
}

bool NetDC::SetIndex(const char* start, const char* index) {
  if (!CoreAssertActive(this)) return false;
  std::string text = Translate(start != nullptr ? start : "");
  if (text.empty()) text = "*";
  std::string names = index != nullptr ? index : "";
  if (names.empty() && link_.database != mmHNULL) {
    VDB* vdb = static_cast<VDB*>(mmLock(link_.database));
    if (vdb->DI != nullptr) names = ConfigGetStringValue(vdb->DI, "L24", "");
    mmUnlock(link_.database);
  }
  std::string list;
  bool matched = true;
  if (!names.empty() && link_.fields != mmHNULL) {
    FieldTable* table = static_cast<FieldTable*>(mmLock(link_.fields));
    table->Activate();
    int32_t count = 0;
    mmHandle h = NetHitListText(table, names.c_str(), &count);
    table->DeActivate();
    mmUnlock(link_.fields);
    if (h != mmHNULL) {
      list = static_cast<const char*>(mmGetPtr(h));
      mmFree(h);
    }
    matched = count > 0;
  } else if (!names.empty()) {
    list = names;
  }
  const bool listChanged = list != fieldList_;
  fieldList_ = list;
  if (!matched) {
    empty_ = true;
    loaded_ = false;
    return true;
  }
  const bool pattern = IsPattern(text.c_str());
  std::string newPattern = pattern ? text.substr(0, cTEXT) : "*";
  const bool patternChanged = newPattern != pattern_;
  if (listChanged || patternChanged) loaded_ = false;
  if (listChanged || patternChanged || (pattern ? text != pattern_ : text != current_.TM)) {
    current_ = DictEntry{};
    empty_ = false;
    lastResult_ = cDC_ENTRY;
  }
  pattern_ = newPattern;
  if (pattern) Record(kMoveFirst, nullptr);
  else Record(kMoveSeek, text.c_str());
  return true;
}

void NetDC::Record(int move, const char* term) {
  if (move == kMoveNext && lastResult_ == cDC_BEFORE_FIRST && pending_ == kMoveCurrent) {
    move = kMoveFirst;  // stepping off the start lands on the first entry
  } else if (move == kMovePrevious && lastResult_ == cDC_AFTER_LAST && pending_ == kMoveCurrent) {
    move = kMoveLast;
  } else if ((move == kMoveNext || move == kMovePrevious) && pending_ != kMoveCurrent) {
    Current(nullptr, true);  // resolve the earlier move first
    if (move == kMoveNext && lastResult_ == cDC_BEFORE_FIRST) move = kMoveFirst;
    if (move == kMovePrevious && lastResult_ == cDC_AFTER_LAST) move = kMoveLast;
  } else if (move != kMoveNext && move != kMovePrevious && state_ == kWaiting) {
    if (CstsRequestPending(requestId_)) CstsCancelRequests(requestId_);
    state_ = kIdle;
    ServerAccessNotifyBusy(BUSY_END, sa_, link_.connection);
  }
  pending_ = move;
  misses_ = 0;
  forcedEnd_ = false;
  if (move == kMoveSeek && term != nullptr && std::strncmp(term, current_.TM, cTEXT) != 0) {
    UtCopyToField(current_.TM, cTEXT + 1, term);
    current_.CO[0] = 0;
  }
}

int32_t NetDC::Current(DictEntry* entry, bool wait) {
  if (!CoreAssertActive(this)) return cDC_AFTER_LAST;
  auto report = [&](int32_t result, const DictEntry& e) {
    DictEntry out = e;
    out.Status = result;
    if (result != cDC_ENTRY) out.TM[0] = 0;
    if (entry != nullptr) *entry = out;
    lastResult_ = result;
    return result;
  };
  if (empty_) return report(cDC_AFTER_LAST, DictEntry{});
  // The misses and the forced end belong to the pending move: a call that does not wait may
  // return while its lookup is out, and the call that reads the answer goes on from there.
  for (;;) {
    if (state_ == kWaiting) {
      if (wait) {
        while (state_ == kWaiting && CstsRequestPending(requestId_)) DispatchResponse(0);
      } else {
        DispatchResponse(CSTS_POLL);
        if (state_ == kWaiting && CstsRequestPending(requestId_)) return cDC_NOT_ARRIVED;
      }
      ServerAccessNotifyBusy(BUSY_END, sa_, link_.connection);
      if (state_ != kIdle) {  // no usable answer
        state_ = kIdle;
        pending_ = kMoveCurrent;
        return report(cDC_AFTER_LAST, DictEntry{});
      }
    }
    if (pending_ == kMoveCurrent) return report(lastResult_, saved_);
    if (pattern_.empty()) pattern_ = "*";
    int r = cNDC_NOT_CACHED;
    DictEntry found{};
    if (current_.CO[0] != 0 || pending_ == kMoveFirst || pending_ == kMoveLast) {
      char key[cNDC_KEY_BUFFER * 2];
      MakeKey(key, current_.CO, current_.FA);
      r = gCache->Lookup(owner_, pending_, key, pattern_.c_str(), fieldList_.c_str(), &found);
    }
    if (r != cNDC_NOT_CACHED) {
      if (r == cDC_ENTRY) {  // also after a forced end: the list stands on its last entry
        current_ = found;
        saved_ = found;
      }
      if (forcedEnd_) r = cDC_AFTER_LAST;
      pending_ = kMoveCurrent;
      return report(r, r == cDC_ENTRY ? found : saved_);
    }
    if (++misses_ == 1) {
      SendLookup();
      continue;
    }
    if (forcedEnd_) {  // not even the last entry came
      pending_ = kMoveCurrent;
      return report(cDC_AFTER_LAST, DictEntry{});
    }
    if (pending_ == kMoveFirst || pending_ == kMoveLast) {  // the list is empty
      empty_ = true;
      pending_ = kMoveCurrent;
      return report(cDC_AFTER_LAST, DictEntry{});
    }
    // The list moved under us: position on its last entry and report the end.
    pending_ = kMoveLast;
    forcedEnd_ = true;
    SendLookup();
  }
}

void NetDC::SendLookup() {
  state_ = kWaiting;
  requestMove_ = pending_;
  mmHandle bh = mmHNULL;
  uint8_t* buffer = CstsAllocRequestBuffer(CSTS_MAXMSG, &bh);
  requestId_ = CstsNewRequestId(3);
  InitRequest(buffer, CSTS_PROTOCOL, CSTS_REQ_TERMLOOKUP, requestId_, 0);
  AppendReqKeyword(kwDBHANDLE);
  AppendReqNumber(link_.dbHandle);
  if (!fieldList_.empty()) {
    AppendReqKeyword(kwFLDABBREV);
    AppendReqString(fieldList_.c_str());
  }
  AppendReqKeyword(kwPOSITION);
  if (pending_ == kMoveFirst) {
    AppendReqString("F");
  } else if (pending_ == kMoveLast) {
    AppendReqString("L");
  } else {
    AppendReqString("G");
    AppendReqKeyword(kwTERM);
    AppendReqString(current_.TM);
  }
  if (pending_ == kMovePrevious || pending_ == kMoveLast) {
    AppendReqKeyword(kwDIRECTION);
    AppendReqString("P");
  }
  AppendReqKeyword(kwPATTERN);
  AppendReqString(pattern_.c_str());
  StartInfoList();
  AppendReqKeyword(kwTERM);
  AppendReqKeyword(kwFLDABBREV);
  AppendReqKeyword(kwCOLLATE);
  AppendReqKeyword(kwNHITS);
  AppendReqKeyword(kwNRECS);
  if (version_ >= cKEYEXP_FROM) AppendReqKeyword(kwKEYEXP);
  const int length = EndRequest();
  ServerAccessNotifyBusy(BUSY_DATABASE, sa_, link_.connection);
  ++gLookupsSent;
  if (length == 0) {
    state_ = kAnswered;
  } else {
    CstsSendRequest(sa_, link_.connection, buffer, length, 0, this, LookupResponse);
  }
  CstsFreeRequestBuffer(bh);
}

bool NetDC::LookupResponse(void* user, const CstsMsgHeader* h) {
  auto* dc = static_cast<NetDC*>(user);
  dc->state_ = kAnswered;
  if (h == nullptr || !(h->msgtype & CSTS_RESP_BIT)) return true;
  const int move = dc->requestMove_;
  if (h->nrecs == 0 && dc->current_.CO[0] == 0) {
    // Nothing at or after a sought term whose key is not known yet: the answer covers no
    // stretch of the list that a key could name, so it is not kept (kept under the empty
    // key it would end every later move at the list's end).
    dc->state_ = kIdle;
    return true;
  }
  // A step from a known entry keeps that entry's key: the answer to a step begins (or ends)
  // at the entry's term in its first (or last) field, which may lie on the other side of the
  // entry, and the lookup from there would give an entry already shown.
  const bool step = (move == kMoveNext || move == kMovePrevious) && dc->current_.CO[0] != 0;
  if (h->nrecs > 0 && !step) {
    const int n = move == kMovePrevious || move == kMoveLast ? h->nrecs - 1 : 0;
    DictEntry e{};
    bool ok = false;
    // An answer that does not read is no answer; its error says why.
    if (ErrorTrapFollowed([&] { ok = FindRespRec(n) == RECORD_FOUND && UnpackEntry(&e, dc->version_); })) return true;
    if (!ok) return true;
    std::memcpy(dc->current_.CO, e.CO, sizeof e.CO);
    std::memcpy(dc->current_.FA, e.FA, sizeof e.FA);
  }
  char key[cNDC_KEY_BUFFER * 2];
  MakeKey(key, dc->current_.CO, dc->current_.FA);
  if (!gCache->Store(dc->owner_, move, key, dc->pattern_.c_str(), dc->fieldList_.c_str(), h,
                     static_cast<uint32_t>(dc->version_)))
    return true;
  dc->state_ = kIdle;
  return true;
}

bool NetDC::LoadRecords(uint32_t ordinal) {
  if (!CoreAssertActive(this) || reObject_ == nullptr) return false;
  std::string query = ">";
  if (fieldList_.find(',') != std::string::npos && current_.FA[0] != 0) query += std::string(current_.FA) + ":";
  query += current_.TM;
  NetRESetQuery(reObject_, query.c_str(), 0);
  NetREPositionOrdinal(reObject_, static_cast<int32_t>(ordinal));
  return true;
}

void NetDC::LoadList() {
  NetTermScrollAsk ask;
  ask.dbHandle = link_.dbHandle;
  ask.index = fieldList_;
  ask.pattern = pattern_;
  ask.sendRange = link_.version >= cKEYEXP_FROM;
  NetLoadTermScroll(sa_, link_.connection, ask, &scroll_);
  loaded_ = true;  // a failed list stays as far as it came until the range or index changes
}

}  // namespace

mmHandle NetDCCreate(const NetPartLink& link, mmHandle recordExtractor) {
  return CoreObjectCreate<NetDC>(cDC_CATEGORY, link, recordExtractor);
}

uint32_t NetDCLookupsSent(void) { return gLookupsSent; }
uint32_t NetDCCacheEntries(void) { return gCache ? gCache->InUse() : 0; }

mmHandle NetDCCreate(NetDatabaseData* db) { return NetDCCreate(NetPartLinkOf(db), db->re); }
