// The net permuted index: every word of the thesaurus terms, and under each word the terms
// that hold it. Moves only record what is wanted; reading the current entry resolves them
// through the process's shared permuted response cache, asking the server (281) on a miss.
// A term scroller over the terms of the current word comes from a term scroll (271).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/util/cmporder.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/ndccache.h"
#include "kuvclient/net/nthes.h"
#include "kuvclient/net/nutils.h"

namespace {

constexpr int cPRM_CATEGORY = 1;
constexpr uint32_t cWORD = 96;                 // characters of a word in a move key
constexpr uint32_t cKEY = cWORD + 1 + 2 + 6;   // word, flag digit and five-digit number, each ended
constexpr uint32_t cTEXT = 119;                // characters kept of a term, search term or collation text
constexpr int32_t cCOLLATE_FROM = 9;           // servers of this VERSION and above send COLLATE
constexpr size_t cASKED_WORDS = 64;            // request words remembered for the answers' records
constexpr uint32_t cLAST_TERM_NUMBER = 99999;  // the largest term number a key holds
enum { kWaiting = 0, kIdle = 1, kAnswered = 2 };
enum { kOnEntry = 0, kOffStart = 1, kOffEnd = 2, kNoEntry = 3 };

std::unique_ptr<NetDCCache> gCache;
uint32_t gCacheUsers = 0;

// While on, keys of equal words and flags compare by their term numbers as well: only while
// a single term is fetched or an answer is stored.
bool gTermOrder = false;
class TermOrder {
 public:
  TermOrder() : saved_(gTermOrder) { gTermOrder = true; }
  ~TermOrder() { gTermOrder = saved_; }
  TermOrder(const TermOrder&) = delete;
  TermOrder& operator=(const TermOrder&) = delete;

 private:
  bool saved_;
};

// The word each request asked from: the fallback for an answer whose first record has none.
std::map<uint32_t, std::string> gAskedWord;

// One entry of the list as an answer record gives it.
struct PermEntry {
  char word[cWORD + 1];
  uint32_t nterms;
  uint32_t relterm;
  char term[cTEXT + 1];
  char searchTerm[cTEXT + 1];
  char collate[cTEXT + 1];
};

// The key: word, flag digit, five-digit term number, each NUL-terminated.
void MakeKey(char* key, const char* word, char flag, uint32_t number) {
  const size_t n = std::min<size_t>(std::strlen(word), cWORD);
  std::memcpy(key, word, n);
  key[n] = 0;
  key[n + 1] = flag;
  key[n + 2] = 0;
  std::snprintf(key + n + 3, 6, "%05u", number % 100000u);
}
const char* KeyFlag(const char* key) { return key + std::strlen(key) + 1; }
const char* KeyNumber(const char* key) {
  const char* f = KeyFlag(key);
  return f + std::strlen(f) + 1;
}
uint32_t KeyTermNumber(const char* key) { return static_cast<uint32_t>(std::strtoul(KeyNumber(key), nullptr, 10)); }

uint32_t KeyCopy(void* destination, const void* key) {
  const char* k = static_cast<const char*>(key);
  const char* number = KeyNumber(k);
  const size_t n = static_cast<size_t>(number - k) + std::strlen(number) + 1;
  if (destination != nullptr) std::memcpy(destination, key, n);
  return static_cast<uint32_t>(n);
}

int KeyCompare(const void* a, const void* b) {
  const char* x = static_cast<const char*>(a);
  const char* y = static_cast<const char*>(b);
  if (x[0] == 0 || y[0] == 0) return x[0] == y[0] ? 0 : x[0] == 0 ? 1 : -1;  // no word: after all
  int d = CmpOrderCompare(x, y);
  if (d != 0) return d;
  d = static_cast<unsigned char>(*KeyFlag(x)) - static_cast<unsigned char>(*KeyFlag(y));
  if (d != 0 || !gTermOrder) return d;
  return std::strcmp(KeyNumber(x), KeyNumber(y));
}

// The records of one answer that share a word: the server names it only in the first.
struct WordMemo {
  const uint8_t* body = nullptr;
  uint32_t reqID = 0;
  int first = -1, last = -1;
  std::string word;
  uint32_t nterms = 0;
};
WordMemo gMemo;

// Reads the positioned record as it comes: whether it named the word, NTERMS and COLLATE.
struct RawStatus {
  bool word, nterms, collate;
};
RawStatus UnpackRaw(PermEntry* e, int32_t version) {
  *e = PermEntry{};
  RESP_ITEM items[] = {{e->word, RespText(cWORD), 0, 0},
                       {&e->nterms, RESP_ULONG, 0, 0},
                       {&e->relterm, RESP_ULONG, 0, 0},
                       {e->term, RespText(cTEXT + 1), 0, 0},
                       {e->searchTerm, RespText(cTEXT + 1), 0, 0},
                       {e->collate, RespText(cTEXT + 1), 0, 0},
                       {nullptr, RESP_END, 0, 0}};
  if (version < cCOLLATE_FROM) items[5] = {nullptr, RESP_END, 0, 0};
  UnpackRespRec(items);
  return {items[0].status == RESP_STORED && e->word[0] != 0, items[1].status == RESP_STORED,
          version >= cCOLLATE_FROM && items[5].status == RESP_STORED && e->collate[0] != 0};
}

// Unpacks record n of the current answer (the codec stands on it).
bool UnpackEntry(int n, PermEntry* e, int32_t version) {
  const RawStatus got = UnpackRaw(e, version);
  const CstsMsgHeader* h = GetMsgHeader();
  const uint8_t* body = h != nullptr ? h->body : nullptr;
  const uint32_t reqID = h != nullptr ? h->reqID : 0;
  const bool sameAnswer = body != nullptr && gMemo.body == body && gMemo.reqID == reqID;
  if (got.word) {
    gMemo = {body, reqID, n, n, e->word, e->nterms};
  } else if (sameAnswer && gMemo.first <= n && n <= gMemo.last + 1) {
    NetCopyText(e->word, gMemo.word.c_str(), sizeof e->word);
    if (!got.nterms) e->nterms = gMemo.nterms;
    if (n > gMemo.last) gMemo.last = n;
  } else {
    // Walk back to the record that names the word; none: the word the request asked from.
    std::string word;
    uint32_t nterms = e->nterms;
    int m = n - 1;
    for (; m >= 0; m--) {
      PermEntry before;
      if (FindRespRec(m) != RECORD_FOUND) return false;
      const RawStatus b = UnpackRaw(&before, version);
      if (b.word) {
        word = before.word;
        if (!got.nterms && b.nterms) nterms = before.nterms;
        break;
      }
    }
    if (m < 0) {
      m = 0;
      auto it = gAskedWord.find(reqID);
      if (it != gAskedWord.end()) word = it->second;
    }
    NetCopyText(e->word, word.c_str(), sizeof e->word);
    e->nterms = nterms;
    gMemo = {body, reqID, m, n, word, nterms};
  }
  if (!got.collate) NetCopyText(e->collate, e->word[0] != 0 ? e->word : e->term, sizeof e->collate);
  return true;
}

bool CacheUnpack(int n, void* context, uint32_t userValue) {
  auto* c = static_cast<NetDCUnpackContext*>(context);
  PermEntry e;
  if (!UnpackEntry(n, &e, static_cast<int32_t>(userValue))) return false;
  MakeKey(c->key, e.word, '1', e.relterm > 0 ? e.relterm - 1 : 0);
  if (c->entry != nullptr) std::memcpy(c->entry, &e, sizeof e);
  return true;
}

// The pointer an inactive object shows: three slots that do nothing, the rest assert.
class InertScroller final : public Scroller {
 public:
  uint32_t Activate() override { return 0; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
};
InertScroller gInertScroller;

class NetPermuted final : public Permuted {
 public:
  NetPermuted(const NetPartLink& link, const char* label)
      : link_(link), owner_(NetDCCacheNewOwner()), scroller_(this) {
    if (gCacheUsers++ == 0) gCache = std::make_unique<NetDCCache>(cNDC_ENTRIES, CacheUnpack, KeyCompare, KeyCopy);
    NetCopyText(label_, label, sizeof label_);
    MakeKey(moveKey_, "", '1', 0);
    current_ = PermEntry{};
    ScrollHelperPtrCreate(&scroll_);
    scroll_.range = 100;
    Thumb = &gInertScroller;
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      sa_ = link_.serverAccess != mmHNULL ? ServerAccessLock(link_.serverAccess) : nullptr;
      ScrollHelperActivate(&scroll_);
      Thumb = &scroller_;
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      CancelPending();
      if (sa_ != nullptr) ServerAccessUnlock(sa_);
      sa_ = nullptr;
      ScrollHelperDeActivate(&scroll_);
      Thumb = &gInertScroller;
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

  bool Skipto(const char* word) override {
    if (!CoreAssertActive(this)) return false;
    Record(kMoveSeek, word != nullptr && word[0] != 0 ? word : "A");
    return true;
  }
  bool Next() override { return Move(kMoveNext); }
  bool Previous() override { return Move(kMovePrevious); }
  bool First() override { return Move(kMoveFirst); }
  bool Last() override { return Move(kMoveLast); }

  const char* CurrentTerm(uint32_t* count) override {
    if (count != nullptr) *count = 0;
    if (!CoreAssertActive(this) || !Resolve()) return nullptr;
    if (count != nullptr) *count = current_.nterms;
    return current_.word;
  }
  const char* CurrentText() override {
    if (!CoreAssertActive(this) || !Resolve()) return nullptr;
    return current_.collate;
  }
  bool GetTerm(uint32_t number, void* out) override;
  int32_t FindTerm(const char* text) override;
  // The keys of the index are its words (the thumb lists the terms of one word instead).
  uint32_t KeyCount(int32_t, int32_t) override {
    if (!CoreAssertActive(this)) return 0;
    return static_cast<uint32_t>(Words().size());
  }
  // `wanted` evenly spaced words (all when there are fewer), as scroller items: the word,
  // its collation text as the key.
  uint32_t GetKeys(Array* keys, uint32_t wanted, int32_t) override {
    if (!CoreAssertActive(this) || keys == nullptr) return 0;
    const std::vector<std::pair<std::string, std::string>>& words = Words();
    const uint64_t k = words.size();
    const uint32_t q = static_cast<uint32_t>(std::min<uint64_t>(wanted, k));
    ArrayActivate(keys);
    for (uint32_t j = 0; j < q; j++) {
      const auto& [word, collate] = words[static_cast<size_t>(uint64_t{j} * k / q)];
      auto* item = static_cast<char*>(ArrayOf(keys, j));
      std::memset(item, 0, cSCROLL_ITEM);
      NetCopyText(item, word.c_str(), cSCROLL_KEY);
      NetCopyText(item + cSCROLL_KEY, collate.c_str(), cSCROLL_ITEM - cSCROLL_KEY);
    }
    ArrayDeActivate(keys);
    return q;
  }

  // Scroller.
  ScrollHelper* LoadedList() {
    if (!loaded_) LoadList();
    return &scroll_;
  }
  void Unload(uint32_t range) {
    loaded_ = false;
    scroll_.range = range;
  }
  bool Empty() const { return false; }
  void SeekItem(const char* word) { Skipto(word); }

 private:
  bool Move(int move) {
    if (!CoreAssertActive(this)) return false;
    Record(move, nullptr);
    return true;
  }
  void CancelPending() {
    if (state_ != kWaiting) return;
    if (CstsRequestPending(requestId_)) CstsCancelRequests(requestId_);
    state_ = kIdle;
    ServerAccessNotifyBusy(BUSY_END, sa_, link_.connection);
  }
  void Record(int move, const char* word);
  bool Resolve();
  int Lookup(int move, char* key, PermEntry* out);
  void Send(int move, const char* key);
  static bool Response(void* user, const CstsMsgHeader* h);
  void LoadList();
  const std::vector<std::pair<std::string, std::string>>& Words();

  NetPartLink link_;
  ServerAccess* sa_ = nullptr;
  uint64_t owner_;
  char label_[cPERMUTED_SKIP] = {};
  int pending_ = kMoveCurrent;
  bool unresolved_ = false;
  int position_ = kNoEntry;  // where the last resolved move left the list
  char moveKey_[cKEY + 8] = {};
  PermEntry current_;
  int state_ = kIdle;
  uint32_t requestId_ = 0;
  int requestMove_ = kMoveCurrent;
  char requestKey_[cKEY + 8] = {};
  uint32_t lastTerm_ = 0;  // the term number last fetched
  // The words of the index with their collation texts, read once.
  std::vector<std::pair<std::string, std::string>> words_;
  bool wordsRead_ = false;
  // Scroller.
  NetListScroller<NetPermuted> scroller_;
  ScrollHelper scroll_{};
  bool loaded_ = false;
};

// Walks the index from its first word with the moves of the object (through the cache),
// then puts the place back as it was, a move still unresolved included.
const std::vector<std::pair<std::string, std::string>>& NetPermuted::Words() {
  if (wordsRead_) return words_;
  wordsRead_ = true;
  const int pending = pending_, position = position_;
  const bool unresolved = unresolved_;
  char moveKey[sizeof moveKey_];
  std::memcpy(moveKey, moveKey_, sizeof moveKey);
  const PermEntry current = current_;
  Record(kMoveFirst, nullptr);
  for (size_t guard = 0; guard < 1000000 && Resolve(); guard++) {
    words_.emplace_back(current_.word, current_.collate);
    Record(kMoveNext, nullptr);
  }
  pending_ = pending;
  position_ = position;
  unresolved_ = unresolved;
  std::memcpy(moveKey_, moveKey, sizeof moveKey_);
  current_ = current;
  return words_;
}

void NetPermuted::Record(int move, const char* word) {
  auto turn = [&] {
    if (move == kMoveNext && position_ == kOffStart) move = kMoveCurrent;
    if (move == kMovePrevious && position_ == kOffEnd) move = kMoveCurrent;
  };
  if ((move == kMoveNext || move == kMovePrevious) && unresolved_) {
    Resolve();
    turn();
  } else if (move == kMoveNext || move == kMovePrevious) {
    turn();
  } else {
    CancelPending();
  }
  pending_ = move;
  unresolved_ = true;
  char kept[cWORD + 1];
  NetCopyText(kept, word != nullptr ? word : moveKey_, sizeof kept);
  MakeKey(moveKey_, kept, move == kMoveSeek ? '0' : '1', 0);
}

// Answers the lookup: 0 found, 1 start, 2 end, -1 nothing usable came.
int NetPermuted::Lookup(int move, char* key, PermEntry* out) {
  if (gCache == nullptr) return -1;
  int misses = 0;
  for (;;) {
    if (state_ == kWaiting) {
      while (state_ == kWaiting && CstsRequestPending(requestId_)) DispatchResponse(0);
      ServerAccessNotifyBusy(BUSY_END, sa_, link_.connection);
      if (state_ != kIdle) {
        state_ = kIdle;
        return -1;
      }
    }
    const int r = gCache->Lookup(owner_, move, key, nullptr, nullptr, out);
    if (r != cNDC_NOT_CACHED) return r;
    if (++misses > 1) return -1;
    Send(move, key);
  }
}

bool NetPermuted::Resolve() {
  if (!unresolved_) return position_ == kOnEntry;
  PermEntry found{};
  const int r = Lookup(pending_, moveKey_, &found);
  unresolved_ = false;
  position_ = r == 0 ? kOnEntry : r == 1 ? kOffStart : r == 2 ? kOffEnd : kNoEntry;
  if (r == 0) current_ = found;
  return r == 0;
}

bool NetPermuted::GetTerm(uint32_t number, void* out) {
  if (!CoreAssertActive(this) || out == nullptr) return false;
  if (!Resolve()) return false;
  // The count comes from the server: a number beyond it is a failed read.
  if (number >= current_.nterms) return false;
  TermOrder order;
  char key[cKEY + 8];
  MakeKey(key, current_.word, '1', number);
  PermEntry e{};
  const int r = Lookup(kMoveSeek, key, &e);
  if (r != 0 || e.relterm != number + 1 || CmpOrderCompare(e.word, current_.word) != 0) return false;
  lastTerm_ = number;
  auto* record = static_cast<PermutedTerm*>(out);
  *record = PermutedTerm{};
  NetCopyText(record->Lead, label_, sizeof record->Lead);
  NetCopyText(record->Text, e.term, sizeof record->Text);
  NetCopyText(record->SearchTerm, e.searchTerm, sizeof record->SearchTerm);
  NetCopyText(record->Collate, e.collate, sizeof record->Collate);
  return true;
}

void NetPermuted::Send(int move, const char* key) {
  state_ = kWaiting;
  requestMove_ = move;
  std::memcpy(requestKey_, key, KeyCopy(nullptr, key));
  const uint32_t number = KeyTermNumber(key);
  mmHandle bh = mmHNULL;
  uint8_t* buffer = CstsAllocRequestBuffer(CSTS_MAXMSG, &bh);
  requestId_ = CstsNewRequestId(3);
  InitRequest(buffer, CSTS_PROTOCOL, CSTS_REQ_PERMUTED, requestId_, 0);
  AppendReqKeyword(kwDBHANDLE);
  AppendReqNumber(link_.dbHandle);
  AppendReqKeyword(kwPOSITION);
  AppendReqString(move == kMoveNext ? "N" : move == kMovePrevious ? "P" : move == kMoveFirst ? "F"
                  : move == kMoveLast ? "L" : "G");
  const bool termFetch = gTermOrder && move == kMoveSeek;
  if (move == kMovePrevious || move == kMoveLast || (termFetch && number < lastTerm_)) {
    AppendReqKeyword(kwDIRECTION);
    AppendReqString("P");
  }
  if (move != kMoveFirst && move != kMoveLast) {
    AppendReqKeyword(kwWORD);
    AppendReqString(key);
  }
  AppendReqKeyword(kwRELTERM);
  AppendReqNumber(move == kMovePrevious || move == kMoveLast ? 1 : static_cast<int32_t>(number) + 1);
  StartInfoList();
  AppendReqKeyword(kwWORD);
  AppendReqKeyword(kwNTERMS);
  AppendReqKeyword(kwRELTERM);
  AppendReqKeyword(kwTERM);
  AppendReqKeyword(kwSEARCHTERM);
  if (link_.version >= cCOLLATE_FROM) AppendReqKeyword(kwCOLLATE);
  const int length = EndRequest();
  gAskedWord[requestId_] = key;
  while (gAskedWord.size() > cASKED_WORDS) gAskedWord.erase(gAskedWord.begin());
  ServerAccessNotifyBusy(BUSY_DATABASE, sa_, link_.connection);
  NetThesaurusCountRequest(CSTS_REQ_PERMUTED);
  if (length == 0) {
    state_ = kAnswered;
  } else {
    CstsSendRequest(sa_, link_.connection, buffer, length, 0, this, Response);
  }
  CstsFreeRequestBuffer(bh);
}

bool NetPermuted::Response(void* user, const CstsMsgHeader* h) {
  auto* p = static_cast<NetPermuted*>(user);
  p->state_ = kAnswered;
  if (h == nullptr || !(h->msgtype & CSTS_RESP_BIT) || gCache == nullptr) return true;
  TermOrder order;  // the answer's key range includes the term numbers
  // A next answer begins at the word after the one asked from and holds none of that word's
  // terms: the range it covers begins past the last of them, so that a term of the word is
  // never looked for in it.
  char from[sizeof p->requestKey_];
  std::memcpy(from, p->requestKey_, KeyCopy(nullptr, p->requestKey_));
  if (p->requestMove_ == kMoveNext) MakeKey(from, p->requestKey_, '1', cLAST_TERM_NUMBER);
  if (!gCache->Store(p->owner_, p->requestMove_, from, nullptr, nullptr, h, static_cast<uint32_t>(p->link_.version)))
    return true;  // an answer that does not read: no usable answer
  p->state_ = kIdle;
  return true;
}

struct FindContext {
  int state = SV_WAITING;
  uint32_t relterm = 0;
};
bool FindResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<FindContext*>(user);
  if (h == nullptr) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  if (h->nrecs > 0 && FindRespRec(0) == RECORD_FOUND) {
    RESP_ITEM items[] = {{&c->relterm, RESP_ULONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
  }
  c->state = SV_DONE;
  return true;
}

int32_t NetPermuted::FindTerm(const char* text) {
  if (!CoreAssertActive(this) || text == nullptr) return cNOT_FOUND;
  Resolve();
  FindContext c;
  {
    NetBusy busy(BUSY_DATABASE, sa_, link_.connection);
    CstsRequest r(CSTS_REQ_PERMUTED);
    r.Number(kwDBHANDLE, link_.dbHandle);
    r.Text(kwPOSITION, "G");
    r.Text(kwWORD, moveKey_);
    r.Text(kwTERM, text);
    r.Number(kwMAXWORDS, 1);
    r.Number(kwMAXTERMS, 1);
    r.Want({kwRELTERM});
    NetThesaurusCountRequest(CSTS_REQ_PERMUTED);
    if (ErrorTrapFollowed([&] { r.SendAndWait(sa_, link_.connection, 0, &c, FindResponse, &c.state); })) ClearError();
  }
  if (c.state != SV_DONE || c.relterm == 0) return cNOT_FOUND;
  return static_cast<int32_t>(c.relterm - 1);
}

void NetPermuted::LoadList() {
  Resolve();
  NetTermScrollAsk ask;
  ask.dbHandle = link_.dbHandle;
  ask.index = "*P";
  ask.pattern = moveKey_;
  ask.sendRange = !(link_.makerServer && link_.version < cCOLLATE_FROM);
  ask.collate = link_.version >= cCOLLATE_FROM;
  NetThesaurusCountRequest(CSTS_REQ_TERMSCROLL);
  NetLoadTermScroll(sa_, link_.connection, ask, &scroll_);
  loaded_ = true;  // a failed list stays as far as it came until the range changes
}

}  // namespace

mmHandle NetPermutedCreate(const NetPartLink& link, const NetThesaurusSwitches& on) {
  if (!on.permuted) return NetOffPermutedCreate();
  return CoreObjectCreate<NetPermuted>(cPRM_CATEGORY, link, on.label);
}

uint32_t NetPermutedCacheEntries(void) { return gCache ? gCache->InUse() : 0; }
