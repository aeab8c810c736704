// The net thesaurus tree and subheadings. The tree walks the server's thesaurus hierarchy
// entry by entry (283) through the process's shared tree response cache and shows the
// entries of the current level through a tree scroller. The subheadings are fetched whole
// once (284 for the "P" and the "S" kinds), kept sorted by abbreviation, and selected by
// abbreviation, kind or name; the text of the selected one is read from its server file.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/db/group/scrollers.h"
#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/util/cmporder.h"
#include "lib/util/miscutil.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/ndccache.h"
#include "kuvclient/net/nqbfile.h"
#include "kuvclient/net/nthes.h"
#include "kuvclient/net/nutils.h"

namespace {

// cKEY_READ fixes CacheUnpack's key buffer at 109 bytes, so any longer KEY is cut to 108
// characters.
constexpr int cTREE_CATEGORY = 1;
constexpr uint32_t cKEY_READ = 108;  // characters of a KEY read into the cache's key buffer
// kWaiting means a request is out. kAnswered means a reply came, or nothing could be sent, without
// an answer being stored. Move treats kAnswered as the end of the list.
enum { kWaiting = 0, kIdle = 1, kAnswered = 2 };
// Move compares the result of the cache's Lookup against these values, and any other result counts
// as off the end.
enum { kOnEntry = 0, kOffStart = 1, kOffEnd = 2 };

// Shared by every NetTree. The first constructor creates it, and the Destroy that drops
// gCacheUsers to 0 frees it.
std::unique_ptr<NetDCCache> gCache;
uint32_t gCacheUsers = 0;

// Returns the key's size including its terminator. With a null destination it only measures.
uint32_t KeyCopy(void* destination, const void* key) {
  const size_t n = std::strlen(static_cast<const char*>(key)) + 1;
  if (destination != nullptr) std::memcpy(destination, key, n);
  return static_cast<uint32_t>(n);
}
int KeyCompare(const void* a, const void* b) {
  const char* x = static_cast<const char*>(a);
  const char* y = static_cast<const char*>(b);
  // An empty key sorts after every non-empty key, and two empty keys are equal. Non-empty keys
  // follow CmpOrderCompare.
  if (x[0] == 0 || y[0] == 0) return x[0] == y[0] ? 0 : x[0] == 0 ? 1 : -1;  // no key: after all
  return CmpOrderCompare(x, y);
}
bool CacheUnpack(int, void* context, uint32_t) {
  auto* c = static_cast<NetDCUnpackContext*>(context);
  char key[cKEY_READ + 1] = {};
  TreeEntry e{};
  // These items follow the request's info list: KEY, TERM, LEVEL, then COLLATE into Code.
  RESP_ITEM items[] = {{key, RespText(sizeof key), 0, 0},
                       {e.Term, RespText(sizeof e.Term), 0, 0},
                       {&e.Level, RESP_ULONG, 0, 0},
                       {e.Code, RespText(sizeof e.Code), 0, 0},
                       {nullptr, RESP_END, 0, 0}};
  UnpackRespRec(items);
  // The key is always handed back through the context. The entry is filled only when one is asked
  // for, with its Key taken from the same text.
  NetCopyText(c->key, key, sizeof key);
  if (c->entry != nullptr) {
    NetCopyText(e.Key, key, sizeof e.Key);
    std::memcpy(c->entry, &e, sizeof e);
  }
  return true;
}

class NetTree final : public Tree {
 public:
  explicit NetTree(const NetPartLink& link) : link_(link), owner_(NetDCCacheNewOwner()) {
    if (gCacheUsers++ == 0) gCache = std::make_unique<NetDCCache>(cNDC_ENTRIES, CacheUnpack, KeyCompare, KeyCopy);
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      sa_ = link_.serverAccess != mmHNULL ? ServerAccessLock(link_.serverAccess) : nullptr;
      // The scroller lives in this zero-filled block from the first activation until the last
      // deactivation, which deactivates and destroys it.
      block_.assign(TreeScrollerSize(), 0);
      Thumb = TreeScrollerPtrCreate(block_.data(), this);
      Thumb->Activate();
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      // A pending tree request is cancelled, and state_ is forced idle so a later Move does not
      // wait on it.
      if (state_ == kWaiting && CstsRequestPending(requestId_)) CstsCancelRequests(requestId_);
      state_ = kIdle;
      if (sa_ != nullptr) ServerAccessUnlock(sa_);
      sa_ = nullptr;
      if (Thumb != nullptr) {
        Thumb->DeActivate();
        Thumb->Destroy();
        Thumb = nullptr;
      }
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    if (--gCacheUsers == 0) gCache.reset();
    CoreObjectEnd(this);
  }

  bool Skipto(const char*, const char* key, void* entry) override {
    if (!CoreAssertActive(this)) return false;
    // Up to 80 characters of the key are copied. The cached ends are dropped first, so a seek is
    // not answered as a move past the first or last entry.
    NetCopyText(moveKey_, key != nullptr ? key : "", 80);
    if (gCache != nullptr) gCache->DropEnds();
    return Move(kMoveSeek, entry);
  }
  bool First(void* entry) override { return CoreAssertActive(this) && Move(kMoveFirst, entry); }
  bool Last(void* entry) override { return CoreAssertActive(this) && Move(kMoveLast, entry); }
  bool Next(void* entry) override { return CoreAssertActive(this) && Move(kMoveNext, entry); }
  bool Previous(void* entry) override { return CoreAssertActive(this) && Move(kMovePrevious, entry); }
  bool Current(void* entry) override { return CoreAssertActive(this) && Move(kMoveCurrent, entry); }

 private:
  bool Move(int move, void* entry);
  void Send(int move);
  static bool Response(void* user, const CstsMsgHeader* h);

  NetPartLink link_;
  ServerAccess* sa_ = nullptr;
  uint64_t owner_;
  std::vector<char> block_;  // the scroller while active
  int position_ = kOnEntry;
  bool have_ = false;           // an entry was ever reached
  TreeEntry current_{};
  char moveKey_[cNDC_KEY_BUFFER * 2] = {};  // the current entry's key, whole
  int state_ = kIdle;
  uint32_t requestId_ = 0;
  int requestMove_ = kMoveCurrent;
  char requestKey_[cNDC_KEY_BUFFER * 2] = {};
};

bool NetTree::Move(int move, void* entry) {
  // Next from before the start, or Previous from past the end, returns to the current entry
  // instead of moving.
  if (move == kMoveNext && position_ == kOffStart) move = kMoveCurrent;
  if (move == kMovePrevious && position_ == kOffEnd) move = kMoveCurrent;
  if (move == kMoveCurrent) {
    position_ = kOnEntry;
    // Current never contacts the server. It succeeds only once some entry has been reached.
    if (have_ && entry != nullptr) std::memcpy(entry, &current_, sizeof current_);
    return have_;
  }
  if (gCache == nullptr) return false;
  TreeEntry found{};
  char key[sizeof moveKey_];
  // Lookup works on a copy of the key. Only a hit writes it back as the current entry's key.
  std::memcpy(key, moveKey_, sizeof key);
  int r = cNDC_NOT_CACHED;
  for (int misses = 0;;) {
    if (state_ == kWaiting) {
      while (state_ == kWaiting && CstsRequestPending(requestId_)) DispatchResponse(0);
      ServerAccessNotifyBusy(BUSY_END, sa_, link_.connection);
    }
    if (state_ == kAnswered) {  // no usable answer: the end of the list
      state_ = kIdle;
      r = kOffEnd;
      break;
    }
    r = gCache->Lookup(owner_, move, key, nullptr, nullptr, &found);
    if (r != cNDC_NOT_CACHED) break;
    // At most one request is sent per move. A miss after that answer counts as the end of the
    // list.
    if (++misses > 1) {
      r = kOffEnd;
      break;
    }
    Send(move);
  }
  if (r == kOnEntry) {
    current_ = found;
    have_ = true;
    std::memcpy(moveKey_, key, sizeof moveKey_);
    if (entry != nullptr) std::memcpy(entry, &found, sizeof found);
  }
  // Any result that is neither on an entry nor off the start leaves the tree off the end.
  position_ = r == kOnEntry ? kOnEntry : r == kOffStart ? kOffStart : kOffEnd;
  return r == kOnEntry;
}

void NetTree::Send(int move) {
  state_ = kWaiting;
  requestMove_ = move;
  // The move and key are recorded here because Response files the answer under them, and moveKey_
  // may change before the reply arrives.
  std::memcpy(requestKey_, moveKey_, sizeof requestKey_);
  mmHandle bh = mmHNULL;
  uint8_t* buffer = CstsAllocRequestBuffer(CSTS_MAXMSG, &bh);
  requestId_ = CstsNewRequestId(3);
  InitRequest(buffer, CSTS_PROTOCOL, CSTS_REQ_THTREE, requestId_, 0);
  AppendReqKeyword(kwDBHANDLE);
  AppendReqNumber(link_.dbHandle);
  AppendReqKeyword(kwPOSITION);
  // "F" and "L" ask for the first and last entries. Every other move asks from the given key with
  // "G", going backward ("P") for Previous and Last.
  AppendReqString(move == kMoveFirst ? "F" : move == kMoveLast ? "L" : "G");
  AppendReqKeyword(kwKEY);
  AppendReqString(moveKey_);
  if (move == kMovePrevious || move == kMoveLast) {
    AppendReqKeyword(kwDIRECTION);
    AppendReqString("P");
  }
  StartInfoList();
  AppendReqKeyword(kwKEY);
  AppendReqKeyword(kwTERM);
  AppendReqKeyword(kwLEVEL);
  AppendReqKeyword(kwCOLLATE);
  const int length = EndRequest();
  ServerAccessNotifyBusy(BUSY_DATABASE, sa_, link_.connection);
  NetThesaurusCountRequest(CSTS_REQ_THTREE);
  // A request that could not be built counts as answered with nothing, so Move ends the list
  // instead of waiting.
  if (length == 0) {
    state_ = kAnswered;
  } else {
    CstsSendRequest(sa_, link_.connection, buffer, length, CSTS_RQ_ERRORS, this, Response);
  }
  CstsFreeRequestBuffer(bh);
}

bool NetTree::Response(void* user, const CstsMsgHeader* h) {
  auto* t = static_cast<NetTree*>(user);
  // kAnswered is set before anything is read. Only a successfully stored answer returns the state
  // to idle below.
  t->state_ = kAnswered;
  if (h == nullptr) return true;
  if (h->msgtype == CSTS_MSG_ERROR) {
    char um[80] = {}, dm[80] = {};
    // "No such key": the move finds no entry, without a report.
    return CstsGetErrorText(um, dm) == 12 && std::strcmp(dm, "KEY") == 0;
  }
  if (!(h->msgtype & CSTS_RESP_BIT) || gCache == nullptr) return false;
  // When Store fails, the state stays at kAnswered, and Move reports the end of the list.
  if (!gCache->Store(t->owner_, t->requestMove_, t->requestKey_, nullptr, nullptr, h, 0))
    return true;  // an answer that does not read: no usable answer
  t->state_ = kIdle;
  return true;
}

// ---- subheadings ----

constexpr int cSH_CATEGORY = 1;
// kModeOne comes from selecting by abbreviation, and Current refuses to step in that mode.
enum { kModeAll = 0, kModeP = 1, kModeS = 2, kModeOne = 3 };
constexpr int cMOST_SUBHEADINGS = 32767;  // of one kind (MAXRECS)
// A, N and neither are exclusive and come from the type letters. P and S can combine with them.
constexpr uint32_t cFLAG_A = 1, cFLAG_N = 2, cFLAG_NEITHER = 4, cFLAG_P = 8, cFLAG_S = 0x10;

struct SubEntry {
  uint32_t flags = 0;
  char abbrev[5] = {};
  std::string name, searchName;
  // The hash of the name lets SelectName skip most entries before the case-insensitive compare.
  uint32_t hash = 0;
  char fileTag[128] = {};
};

class NetSubheading final : public Subheading {
 public:
  // Both kinds are fetched once, here, with server access locked only for the fetch. Without
  // server access the list stays empty.
  explicit NetSubheading(const NetPartLink& link) : link_(link), reader_(this, ReadProc) {
    TextStream = static_cast<Ranger*>(NetNullStream());
    ServerAccess* sa = link_.serverAccess != mmHNULL ? ServerAccessLock(link_.serverAccess) : nullptr;
    if (sa != nullptr) {
      Fetch(sa, "P", cFLAG_P);
      Fetch(sa, "S", cFLAG_S);
      ServerAccessUnlock(sa);
    }
    entries_.shrink_to_fit();
  }

  uint32_t Activate() override {
    // Reads go to the reader only while active. At other times the text stream is the null stream.
    if (CoreActivateFirst(this)) TextStream = static_cast<Ranger*>(&reader_);
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      TextStream = static_cast<Ranger*>(NetNullStream());
      CloseFile();
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CloseFile();
    CoreObjectEnd(this);
  }

  bool Select(const char*, const char* selector, void* item) override {
    if (!CoreAssertActive(this)) return false;
    // Each Select starts over at the first entry. null selects all entries, "*AT" the "P" kind and
    // "*AA" the "S" kind.
    position_ = 0;
    if (selector == nullptr) {
      mode_ = kModeAll;
    } else if (std::strcmp(selector, "*AT") == 0) {
      mode_ = kModeP;
    } else if (std::strcmp(selector, "*AA") == 0) {
      mode_ = kModeS;
    } else {
      mode_ = kModeOne;
      // Any other selector is an abbreviation matched without case, and a selector beginning with
      // a backslash looks up "*AT" instead. The first match in sorted order wins.
      const char* abbrev = selector[0] == '\\' ? "*AT" : selector;
      for (size_t i = 0; i < entries_.size(); i++)
        if (ut_stricmp(entries_[i].abbrev, abbrev) == 0) return Found(i, item);
      return false;
    }
    for (size_t i = 0; i < entries_.size(); i++)
      if (Passes(entries_[i])) return Found(i, item);
    return false;
  }
  bool SelectName(const char* id, const char* name, void* item) override {
    if (!CoreAssertActive(this)) return false;
    if (name == nullptr) return Select(id, nullptr, item);
    char wanted[50];
    NetCopyText(wanted, name, sizeof wanted);
    // The name is cut to 49 characters and hyphens become spaces ("a-b" is sought as "a b"). Only
    // entries passing the mode of the last Select are considered.
    std::replace(wanted, wanted + std::strlen(wanted), '-', ' ');
    const uint32_t hash = NetStringHash(wanted);
    for (size_t i = 0; i < entries_.size(); i++)
      if (Passes(entries_[i]) && entries_[i].hash == hash && ut_stricmp(entries_[i].name.c_str(), wanted) == 0)
        return Found(i, item);
    return false;
  }
  bool Current(void* item) override {
    if (!CoreAssertActive(this) || mode_ == kModeOne) return false;
    // Returns the next passing entry after the selected one and makes it the selected entry.
    for (size_t i = position_ + 1; i < entries_.size(); i++)
      if (Passes(entries_[i])) return Found(i, item);
    return false;
  }

 private:
  bool Passes(const SubEntry& e) const {
    // The all and one modes let every entry pass.
    return mode_ == kModeP ? (e.flags & cFLAG_P) != 0 : mode_ == kModeS ? (e.flags & cFLAG_S) != 0 : true;
  }
  bool Found(size_t i, void* item) {
    position_ = i;
    if (item != nullptr) {
      auto* out = static_cast<SubheadingItem*>(item);
      *out = SubheadingItem{};
      NetCopyText(out->Abbreviation, entries_[i].abbrev, sizeof out->Abbreviation);
      out->Flags = entries_[i].flags;
      NetCopyText(out->Name, entries_[i].name.c_str(), sizeof out->Name);
      NetCopyText(out->SearchName, entries_[i].searchName.c_str(), sizeof out->SearchName);
    }
    // The previous entry's file is closed and the reader is rewound. The next read then opens the
    // newly selected entry's file from offset 0.
    CloseFile();
    reader_ = NetReader(this, ReadProc);  // rewound
    return true;
  }
  void CloseFile() {
    if (file_ == mmHNULL) return;
    auto* f = static_cast<QBFile*>(mmLock(file_));
    while (f->OpenCount() > 0) f->Close();
    f->Destroy();
    mmUnlock(file_);
    mmFree(file_);
    file_ = mmHNULL;
  }

  struct FetchContext {
    NetSubheading* sh;
    uint32_t requestFlags;
    int state = SV_WAITING;
    int next = 0;
  };
  void Fetch(ServerAccess* sa, const char* type, uint32_t requestFlags);
  static bool FetchResponse(void* user, const CstsMsgHeader* h);
  void Insert(SubEntry e);
  static int32_t ReadProc(void* owner, int32_t offset, char* buffer, uint32_t length);

  NetPartLink link_;
  NetReader reader_;
  std::vector<SubEntry> entries_;
  int mode_ = kModeAll;
  size_t position_ = 0;
  mmHandle file_ = mmHNULL;
};

void NetSubheading::Fetch(ServerAccess* sa, const char* type, uint32_t requestFlags) {
  FetchContext c{this, requestFlags};
  CstsRequest r(CSTS_REQ_SUBHEADINGS);
  r.Number(kwDBHANDLE, link_.dbHandle);
  r.Text(kwSHTYPE, type);
  r.Number(kwMAXRECS, 32767);
  r.Want({kwSHTYPE, kwSHABBREV, kwSHNAME, kwSHSRCHNAME, kwFILETAG});
  NetThesaurusCountRequest(CSTS_REQ_SUBHEADINGS);
  NetBusy busy(BUSY_OPEN, sa, link_.connection);
  // Errors raised by the exchange are trapped and cleared. Entries already inserted stay in the
  // list.
  if (ErrorTrapFollowed([&] { r.SendAndWait(sa, link_.connection, 0, &c, FetchResponse, &c.state); })) ClearError();
}

bool NetSubheading::FetchResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<FetchContext*>(user);
  if (h == nullptr) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  bool result = true;
  while (NetNextListRecord(c->next, &c->state, &result)) {
    // Reading stops after 32767 records, the MAXRECS the request sent.
    if (c->next >= cMOST_SUBHEADINGS) {  // more than was asked for: the rest is left out
      c->state = SV_DONE;
      return true;
    }
    char type[4] = {}, name[50] = {}, searchName[50] = {};
    SubEntry e;
    RESP_ITEM items[] = {{type, RespText(sizeof type), 0, 0},
                         {e.abbrev, RespText(sizeof e.abbrev), 0, 0},
                         {name, RespText(sizeof name), 0, 0},
                         {searchName, RespText(sizeof searchName), 0, 0},
                         {e.fileTag, RespText(sizeof e.fileTag), 0, 0},
                         {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    ++c->next;
    const char* an = std::strpbrk(type, "AN");
    // The first of the letters A or N in the type sets the flag, for example "AP" gives cFLAG_A,
    // then cFLAG_P.
    e.flags = an == nullptr ? cFLAG_NEITHER : *an == 'A' ? cFLAG_A : cFLAG_N;
    if (std::strchr(type, 'P') != nullptr) e.flags |= cFLAG_P;
    if (std::strchr(type, 'S') != nullptr) e.flags |= cFLAG_S;
    // In the "S" fetch, an entry whose type also has 'P' is skipped, so an entry that both fetches
    // return is kept once.
    if (c->requestFlags == cFLAG_S && (e.flags & cFLAG_P)) continue;  // listed with the "P" ones
    e.flags |= c->requestFlags;
    e.name = name;
    e.searchName = searchName;
    e.hash = NetStringHash(name);
    c->sh->Insert(std::move(e));
  }
  return result;
}

// Keeps the list sorted by abbreviation (without case): before the first that does not sort below.
void NetSubheading::Insert(SubEntry e) {
  // An equal abbreviation is inserted before the existing entries with that abbreviation, so
  // abbreviation lookup finds the most recently inserted one.
  auto at = std::find_if(entries_.begin(), entries_.end(),
                         [&](const SubEntry& x) { return ut_stricmp(x.abbrev, e.abbrev) >= 0; });
  entries_.insert(at, std::move(e));
}

int32_t NetSubheading::ReadProc(void* owner, int32_t offset, char* buffer, uint32_t length) {
  auto* sh = static_cast<NetSubheading*>(owner);
  // Returns 0 when inactive, with no selected entry, or at a negative offset. Before any Select,
  // the first entry is the one read.
  if (offset < 0 || sh->ActivateCount == 0 || sh->position_ >= sh->entries_.size()) return 0;
  const SubEntry& e = sh->entries_[sh->position_];
  if (e.fileTag[0] == 0) return 0;
  // The file is created and opened lazily on the first read, and is kept until CloseFile. A failed
  // creation clears the error and reads nothing.
  if (sh->file_ == mmHNULL) {
    sh->file_ = NetQBFileCreate(sh->link_.database, e.fileTag);
    if (sh->file_ == mmHNULL) {
      ClearError();
      return 0;
    }
    auto* f = static_cast<QBFile*>(mmLock(sh->file_));
    f->SetCacheMode(cNETFILE_CACHE_CHEAP);
    f->Open();
    mmUnlock(sh->file_);
  }
  auto* f = static_cast<QBFile*>(mmLock(sh->file_));
  uint32_t n = 0;
  // A file that did not open reads as 0 bytes.
  if (f->OpenCount() > 0) n = f->Read(buffer, offset, length, 0);
  mmUnlock(sh->file_);
  return static_cast<int32_t>(n);
}

}  // namespace

mmHandle NetTreeCreate(const NetPartLink& link, const NetThesaurusSwitches& on) {
  // With the tree switch off, the offline tree is made instead.
  if (!on.tree) return NetOffTreeCreate();
  return CoreObjectCreate<NetTree>(cTREE_CATEGORY, link);
}

mmHandle NetSubheadingCreate(const NetPartLink& link, const NetThesaurusSwitches& on) {
  if (on.subheadings == 0) return NetOffSubheadingCreate();
  return CoreObjectCreate<NetSubheading>(cSH_CATEGORY, link);
}

// Returns 0 while no NetTree exists, because the cache exists only while there is one.
uint32_t NetTreeCacheEntries(void) { return gCache ? gCache->InUse() : 0; }
