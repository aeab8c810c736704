// The list response cache (see ndccache.h).
#include "kuvclient/net/ndccache.h"

#include <cstring>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "kuvclient/net/nutils.h"

namespace {
constexpr int cRESPONSE_CATEGORY = 5;
uint64_t gNextOwner = 0;

std::vector<uint8_t> KeyBytes(NetDCCopy copy, const void* key) {
  const uint32_t n = copy(nullptr, key);
  std::vector<uint8_t> bytes(n);
  if (n > 0) copy(bytes.data(), key);
  return bytes;
}
}  // namespace

uint64_t NetDCCacheNewOwner(void) { return ++gNextOwner; }

NetDCCache::NetDCCache(uint32_t entries, NetDCUnpack unpack, NetDCCompare compare, NetDCCopy copy)
    : unpack_(unpack), compare_(compare), copy_(copy), entries_(entries) {
  notifyId_ = mmCheckInNotify(1, this, Reclaim);
}

NetDCCache::~NetDCCache() {
  mmCheckOutNotify(notifyId_);
  Clear();
}

void NetDCCache::Reclaim(void* cache, int, mmHandle h) {
  auto* c = static_cast<NetDCCache*>(cache);
  for (size_t i = 0; i < c->entries_.size(); i++) {
    const Entry& e = c->entries_[i];
    if (!e.inUse || static_cast<int>(i) == c->reading_) continue;
    if (h == mmHNULL || e.response == h) {
      c->Free(i);
      if (h != mmHNULL) return;
    }
  }
}

uint32_t NetDCCache::InUse() const {
  uint32_t n = 0;
  for (const Entry& e : entries_) n += e.inUse ? 1 : 0;
  return n;
}

void NetDCCache::Free(size_t i) {
  if (entries_[i].response != mmHNULL) mmFree(entries_[i].response);  // off the condemned list too
  entries_[i] = Entry{};
  if (lastHit_ == i + 1) lastHit_ = 0;
}

void NetDCCache::DropEnds() {
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].inUse && (entries_[i].atStart || entries_[i].atEnd)) Free(i);
}

void NetDCCache::Clear() {
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].inUse) Free(i);
}

// Reads record n of the current response; a record that does not unpack reads as absent,
// its error left set to say why.
bool NetDCCache::ReadKey(const Entry& e, int n, NetDCUnpackContext* c) {
  bool ok = false;
  if (ErrorTrapFollowed([&] { ok = FindRespRec(n) == RECORD_FOUND && unpack_(n, c, e.userValue); })) return false;
  return ok;
}

// Walks the current response for a move from record `start`: 0 positioned, 1 or 2 at an
// end of the list, -1 when this entry does not answer.
int NetDCCache::Walk(Entry& e, int move, void* key, uint32_t start, void* entry, uint32_t* position) {
  NetDCUnpackContext c{};
  const int last = static_cast<int>(e.records) - 1;
  auto found = [&](int n) {
    std::memset(&c, 0, sizeof c);
    c.entry = entry;
    if (!ReadKey(e, n, &c)) return -1;
    *position = static_cast<uint32_t>(n);
    copy_(key, c.key);
    return 0;
  };
  switch (move) {
    case kMoveFirst: return found(0);
    case kMoveLast: return found(last);
    case kMoveNext:
      for (int n = static_cast<int>(start); n <= last; n++) {
        c.entry = nullptr;
        if (!ReadKey(e, n, &c)) return -1;
        if (compare_(c.key, key) > 0) return found(n);
      }
      return e.atEnd ? 2 : -1;
    case kMovePrevious:
      for (int n = start == 0 ? last : static_cast<int>(start); n >= 0; n--) {
        c.entry = nullptr;
        if (!ReadKey(e, n, &c)) return -1;
        if (compare_(c.key, key) < 0) return found(n);
      }
      return e.atStart ? 1 : -1;
    default:  // seek and current: the first record that does not sort below the key
      for (uint32_t from = start;; from = 0) {
        for (int n = static_cast<int>(from); n <= last; n++) {
          c.entry = nullptr;
          if (!ReadKey(e, n, &c)) return -1;
          const int d = compare_(c.key, key);
          if (d == 0 || (d > 0 && from == 0)) return found(n);
          if (d > 0) break;  // began past the key: walk again from record 0
        }
        if (from == 0) break;
      }
      return e.atEnd ? 2 : -1;
  }
}

int NetDCCache::Lookup(uint64_t owner, int move, void* key, const char* q1, const char* q2, void* entry) {
  if (q1 == nullptr) q1 = "";
  if (q2 == nullptr) q2 = "";
  const uint32_t h1 = NetStringHash(q1), h2 = NetStringHash(q2);
  auto candidate = [&](const Entry& e) {
    if (!e.inUse || e.owner != owner || e.hash1 != h1 || e.hash2 != h2 || e.q1 != q1 || e.q2 != q2) return false;
    if (move == kMoveFirst) return e.atStart;
    if (move == kMoveLast) return e.atEnd;
    if (!e.atStart) {
      const int d = compare_(key, e.low.data());
      if (move == kMovePrevious ? d <= 0 : d < 0) return false;
    }
    if (!e.atEnd) {
      const int d = compare_(key, e.high.data());
      if (move == kMoveNext ? d >= 0 : d > 0) return false;
    }
    return true;
  };
  auto answer = [&](size_t i, uint32_t start) {
    Entry& e = entries_[i];
    if (e.records == 0) {
      // An empty answer to a move from a key says nothing about the far end of a list that
      // has entries: only an empty first or last answer tells that the list is empty.
      const bool ends = e.move == kMoveFirst || e.move == kMoveLast;
      if (move == kMoveFirst || move == kMoveLast) return ends ? (move == kMoveFirst ? 1 : 2) : -1;
      if (e.atStart && move == kMovePrevious) return 1;
      if (e.atEnd && move == kMoveNext) return 2;
      return -1;
    }
    if (e.response == mmHNULL || e.responseLength < CSTS_RESPHDRLEN) return -1;
    // The whole message lies in the first page of its handle.
    uint32_t room = 0;
    const auto* message = static_cast<const uint8_t*>(mmLockPage(e.response, 0, &room));
    if (room < e.responseLength) {
      CoreAssertText(false, "size >= c.respLen");
      mmUnlockPage(e.response);
      return -1;
    }
    reading_ = static_cast<int>(i);
    int r = -1;
    uint32_t position = start;
    // A stored response that no longer reads answers nothing; its error stays set.
    if (!ErrorTrapFollowed([&] { SetResponse(message, static_cast<int>(e.responseLength)); }))
      r = Walk(e, move, key, start, entry, &position);
    reading_ = -1;
    mmUnlockPage(e.response);
    if (r >= 0) {
      e.age = ++counter_;
      lastHit_ = static_cast<uint32_t>(i) + 1;
      lastPosition_ = position;
    }
    return r;
  };
  if (move != kMoveFirst && move != kMoveLast && lastHit_ != 0 && candidate(entries_[lastHit_ - 1])) {
    const int r = answer(lastHit_ - 1, lastPosition_);
    if (r >= 0) return r;
  }
  for (size_t i = 0; i < entries_.size(); i++) {
    if (!candidate(entries_[i])) continue;
    const int r = answer(i, 0);
    if (r >= 0) return r;
  }
  return cNDC_NOT_CACHED;
}

bool NetDCCache::Store(uint64_t owner, int move, const void* requestKey, const char* q1, const char* q2,
                       const CstsMsgHeader* header, uint32_t userValue) {
  if (header == nullptr || header->body == nullptr) return true;
  // Only a response that is one whole message can be read back from the cache.
  if (header->flags & (CSTS_FLAG_MORE | CSTS_FLAG_CONTINUED)) return true;
  if (header->length < CSTS_RESPHDRLEN || header->length > CSTS_MAXMSG) return true;
  // A response whose records do not all read is never kept (its error stays set).
  Entry probe;
  probe.userValue = userValue;
  for (int n = 0; n < static_cast<int>(header->nrecs); n++) {
    NetDCUnpackContext c{};
    if (!ReadKey(probe, n, &c)) {
      if (LastErrorCode() == 0) SetError(ecCstsMissing);
      return false;
    }
  }
  size_t slot = entries_.size();
  for (size_t i = 0; i < entries_.size() && slot == entries_.size(); i++)
    if (!entries_[i].inUse) slot = i;
  if (slot == entries_.size()) {
    slot = 0;
    for (size_t i = 1; i < entries_.size(); i++)
      if (entries_[i].age < entries_[slot].age) slot = i;
    Free(slot);
  }
  if (entries_.empty()) return true;
  Entry e;
  e.owner = owner;
  e.move = move;
  e.userValue = userValue;
  e.low = KeyBytes(copy_, requestKey);
  e.high = e.low;
  e.records = header->nrecs;
  const uint8_t* message = header->body - CSTS_RESPHDRLEN;
  if (e.records > 0) {
    // Short of memory: the response is simply not kept.
    e.response = mmTAlloc(header->length, mmPAGED, cRESPONSE_CATEGORY, mmSEG_FIT);
    if (e.response == mmHNULL) return true;
    uint32_t room = 0;
    void* page = mmLockPage(e.response, 0, &room);
    if (room < header->length) {
      CoreAssertText(false, "size >= c.respLen");
      mmUnlockPage(e.response);
      mmFree(e.response);
      return true;
    }
    std::memcpy(page, message, header->length);
    mmUnlockPage(e.response);
    e.responseLength = header->length;
    NetDCUnpackContext c{};
    const bool ends = move == kMoveFirst || move == kMoveLast;
    // The response is the codec's current one: its first and last records widen the range.
    if (ReadKey(e, 0, &c) && (ends || compare_(c.key, requestKey) < 0)) e.low = KeyBytes(copy_, c.key);
    std::memset(&c, 0, sizeof c);
    if (ReadKey(e, static_cast<int>(e.records) - 1, &c) && (ends || compare_(c.key, requestKey) > 0))
      e.high = KeyBytes(copy_, c.key);
  }
  e.q1 = q1 != nullptr ? q1 : "";
  e.q2 = q2 != nullptr ? q2 : "";
  e.hash1 = NetStringHash(e.q1.c_str());
  e.hash2 = NetStringHash(e.q2.c_str());
  e.atStart = move == kMoveFirst;
  e.atEnd = move == kMoveLast;
  if (e.records == 0 || !(header->flags & CSTS_FLAG_MOREDATA)) {
    if (move == kMovePrevious || move == kMoveLast) e.atStart = true;
    else e.atEnd = true;
  }
  e.age = ++counter_;
  e.inUse = true;
  const mmHandle response = e.response;
  entries_[slot] = std::move(e);
  // Offered to the memory manager only once the entry is complete.
  if (response != mmHNULL) mmNotifyMe(response, notifyId_);
  return true;
}
