// The net thesaurus and its term detail. The thesaurus holds the four remote parts and
// answers whether a term exists. The term detail asks the server once per term (282) for
// everything it holds on it, in the order of the object's item-type string, keeps the
// answers of the last ten terms and hands the items out by type and index; scope texts are
// read through its text stream. Kept terms are given back under memory pressure.
#include "kuvclient/net/nthes.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/util/miscutil.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nutils.h"

namespace {

constexpr int cTD_CATEGORY = 1;
constexpr uint32_t cTERM_ENTRIES = 10;
constexpr uint32_t cTERM = 119;   // characters of a term
constexpr uint32_t cTITLE = 80;   // characters of a title
constexpr uint32_t cDATA = 1024;  // a DATA item fits one message
constexpr uint32_t cFIRST_PIECE = 0xFFFFFFFFu;
constexpr int cMOST_RECORDS = 32767;  // records of one term's answer  // a text walk that wants the text's first record

std::map<int, uint32_t> gSent;

// One record of a term-detail answer.
struct DetailRecord {
  uint32_t ntext = 0, nbroader = 0, nnarrower = 0, nrelated = 0, nsubtrees = 0, reltree = 0;
  uint8_t preexplode = 0;
  uint32_t nsubheads = 0, nxsubheads = 0;
  int position = -1;  // of its type letter in the item-type string; -1 unknown
  std::string term, title;
  uint32_t startOffset = 0;
  bool more = false;
  uint32_t dataFrom = 0, dataLength = 0;  // its DATA in the entry's text handle
};

// The answer kept for one term.
struct TermEntry {
  bool inUse = false;
  uint32_t age = 0;
  std::string requested, canonical;
  uint32_t requestedHash = 0, canonicalHash = 0;
  std::vector<DetailRecord> records;
  mmHandle text = mmHNULL;  // the DATA bytes of the answer, offered to the memory manager
};

class NetTermDetail;

// One memory-pressure participant for every term detail of the process, registered while
// any exists: a notice frees the kept term whose text it names, or the oldest one.
std::vector<NetTermDetail*> gDetails;
int gNotifyId = 0;
uint32_t gClock = 0;
void Reclaim(void*, int, mmHandle h);

class NetTermDetail final : public TermDetail {
 public:
  NetTermDetail(const NetPartLink& link, const NetThesaurusSwitches& on)
      : link_(link), reader_(this, ReadProc) {
    NetCopyText(label_, on.label, sizeof label_);
    types_ = on.tree ? "XTSRbnHE" : "XTBNRHE";
    TextStream = static_cast<Ranger*>(NetNullStream());
    if (gDetails.empty() && mmStarted()) gNotifyId = mmCheckInNotify(1, nullptr, Reclaim);
    gDetails.push_back(this);
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      sa_ = link_.serverAccess != mmHNULL ? ServerAccessLock(link_.serverAccess) : nullptr;
      TextStream = static_cast<Ranger*>(&reader_);
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      if (sa_ != nullptr) ServerAccessUnlock(sa_);
      sa_ = nullptr;
      TextStream = static_cast<Ranger*>(NetNullStream());
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    for (TermEntry& e : entries_) Free(&e);
    gDetails.erase(std::remove(gDetails.begin(), gDetails.end(), this), gDetails.end());
    if (gDetails.empty() && gNotifyId != 0) {
      mmCheckOutNotify(gNotifyId);
      gNotifyId = 0;
    }
    CoreObjectEnd(this);
  }

  bool SetTerm(const char*, const char* term, void* out) override {
    if (!CoreAssertActive(this)) return false;
    NetCopyText(current_, term != nullptr ? term : "", sizeof current_);
    const DetailRecord* r = Read('X', 0, 0);
    if (r != nullptr && out != nullptr) NetCopyText(static_cast<char*>(out), r->term.c_str(), cNET_TERM_TEXT);
    return r != nullptr;
  }
  int32_t GetTerm(void* out) override {
    if (!CoreAssertActive(this)) return 0;
    const DetailRecord* r = Read('X', 0, 0);
    if (out != nullptr) NetCopyText(static_cast<char*>(out), r != nullptr ? r->term.c_str() : "", cNET_TERM_TEXT);
    return r != nullptr;
  }
  // Related terms belong to the term, not to a place in the tree: their count is the term's.
  int32_t RelatedCount(void* title) override {
    Title('R', title);
    return static_cast<int32_t>(XCounts().nrelated);
  }
  int32_t GetRelated(int32_t n, void* out) override { return Term('R', n, out, cNET_TERM_TEXT); }
  int32_t SubheadCount() override { return static_cast<int32_t>(XCounts().nsubheads); }
  int32_t GetSubhead(int32_t n, void* out) override { return Term('H', n, out, cNET_SUBHEAD_TEXT); }
  int32_t XSubheadCount() override { return static_cast<int32_t>(XCounts().nxsubheads); }
  int32_t GetXSubhead(int32_t n, void* out) override { return Term('E', n, out, cNET_SUBHEAD_TEXT); }
  int32_t TextCount() override { return static_cast<int32_t>(XCounts().ntext); }
  int32_t GetText(int32_t n, void* out) override {
    if (!CoreAssertActive(this) || n < 0) return 0;
    reader_ = NetReader(this, ReadProc);  // rewound
    text_ = n;
    const DetailRecord* r = Read('T', n, cFIRST_PIECE);
    if (out != nullptr) NetCopyText(static_cast<char*>(out), r != nullptr ? r->title.c_str() : "", cNET_TITLE_TEXT);
    return r != nullptr;
  }
  int32_t SubtreeCount() override { return static_cast<int32_t>(XCounts().nsubtrees); }
  int32_t GetSubtree(int32_t n, void* out, void* title) override {
    if (!CoreAssertActive(this) || n < 0 || types_.find('S') == std::string::npos) return 0;
    subtree_ = static_cast<uint32_t>(n) + 1;
    const DetailRecord* r = Read('S', 0, 0);
    if (out != nullptr) NetCopyText(static_cast<char*>(out), r != nullptr ? r->term.c_str() : "", cNET_SUBTREE_TEXT);
    if (title != nullptr) NetCopyText(static_cast<char*>(title), r != nullptr ? r->title.c_str() : "", cNET_TITLE_TEXT);
    return r != nullptr;
  }
  int32_t BroaderCount(void* title) override {
    Title('B', title);
    return static_cast<int32_t>(Counts().nbroader);
  }
  int32_t GetBroader(int32_t n, void* out) override { return Term('B', n, out, cNET_TERM_TEXT); }
  int32_t NarrowerCount(void* title) override {
    Title('N', title);
    return static_cast<int32_t>(Counts().nnarrower);
  }
  int32_t GetNarrower(int32_t n, void* out) override { return Term('N', n, out, cNET_TERM_TEXT); }

  // The term exists and is marked for explosion.
  bool Lookup(const char* term) {
    Activate();
    char saved[cTERM + 1];
    std::memcpy(saved, current_, sizeof saved);
    const bool found = SetTerm(nullptr, term, nullptr) && last_.preexplode != 0;
    std::memcpy(current_, saved, sizeof saved);
    DeActivate();
    return found;
  }

  // Memory pressure: frees the kept term whose text is `h` (none: the oldest of all).
  static void Release(mmHandle h) {
    TermEntry* oldest = nullptr;
    for (NetTermDetail* d : gDetails)
      for (TermEntry& e : d->entries_) {
        if (!e.inUse || &e == d->filling_) continue;
        if (h != mmHNULL && e.text == h) {
          Free(&e);
          return;
        }
        if (oldest == nullptr || e.age < oldest->age) oldest = &e;
      }
    if (h == mmHNULL && oldest != nullptr) Free(oldest);
  }

 private:
  static void Free(TermEntry* e) {
    if (e->text != mmHNULL) {
      mmNotifyMe(e->text, 0);
      mmFree(e->text);
    }
    *e = TermEntry{};
  }

  int Position(char letter) const {
    size_t p = types_.find(letter);
    if (p == std::string::npos) p = types_.find(static_cast<char>(std::tolower(static_cast<unsigned char>(letter))));
    return p == std::string::npos ? -1 : static_cast<int>(p);
  }

  TermEntry* FindEntry() {
    const uint32_t hash = NetStringHash(current_);
    auto matches = [&](const TermEntry& e) {
      return e.inUse && ((e.requestedHash == hash && ut_stricmp(e.requested.c_str(), current_) == 0) ||
                         (e.canonicalHash == hash && ut_stricmp(e.canonical.c_str(), current_) == 0));
    };
    if (lastUsed_ != 0 && matches(entries_[lastUsed_ - 1])) return &entries_[lastUsed_ - 1];
    for (uint32_t i = 0; i < cTERM_ENTRIES; i++)
      if (matches(entries_[i])) {
        lastUsed_ = i + 1;
        return &entries_[i];
      }
    return nullptr;
  }

  // The k-th item of type `letter` (of the selected subtree for S, b and n); for scope
  // texts the piece of text k that holds `offset` (cFIRST_PIECE: its first piece).
  // `*cached` tells whether the term is kept at all.
  const DetailRecord* Walk(int p, int32_t k, uint32_t offset, bool* cached) {
    TermEntry* e = FindEntry();
    *cached = e != nullptr;
    if (e == nullptr || k < 0) return nullptr;
    e->age = ++gClock;
    const char type = types_[static_cast<size_t>(p)];
    const bool bySubtree = type == 'S' || type == 'b' || type == 'n';
    int32_t seen = -1;
    bool inText = false;  // the previous scope-text piece ran on (MORE)
    for (const DetailRecord& r : e->records) {
      if (r.position < p) continue;
      if (r.position > p) break;
      if (bySubtree && r.reltree < subtree_) continue;
      if (bySubtree && r.reltree > subtree_) break;
      if (type != 'T') {
        if (++seen == k) return &r;
        continue;
      }
      if (!inText) ++seen;
      inText = r.more;
      if (seen < k) continue;
      if (seen > k) break;
      if (offset == cFIRST_PIECE) return &r;
      if (offset < r.startOffset) return nullptr;  // a piece that does not hold the offset
      if (offset < r.startOffset + r.dataLength) return &r;
      if (!r.more) return offset == r.startOffset + r.dataLength ? &r : nullptr;
    }
    return nullptr;
  }

  // Reads an item, asking the server once when the term is not kept. The record read (or a
  // cleared one) is the source of the counts.
  const DetailRecord* Read(char letter, int32_t k, uint32_t offset) {
    last_ = DetailRecord{};
    const int p = Position(letter);
    if (p < 0) return nullptr;
    bool cached = false;
    const DetailRecord* r = Walk(p, k, offset, &cached);
    if (r == nullptr && !cached && Ask()) r = Walk(p, k, offset, &cached);
    if (r != nullptr) last_ = *r;
    return r;
  }

  int32_t Term(char letter, int32_t n, void* out, uint32_t size) {
    if (!CoreAssertActive(this)) return 0;
    const DetailRecord* r = Read(letter, n, 0);
    if (out != nullptr) NetCopyText(static_cast<char*>(out), r != nullptr ? r->term.c_str() : "", size);
    return r != nullptr;
  }
  // The title of the first item of a kind (of the selected subtree for broader and narrower
  // with a tree), empty when there is none.
  void Title(char letter, void* out) {
    if (out == nullptr) return;
    const DetailRecord* r = CoreAssertActive(this) ? Read(letter, 0, 0) : nullptr;
    NetCopyText(static_cast<char*>(out), r != nullptr ? r->title.c_str() : "", cNET_TITLE_TEXT);
  }
  // The counts of the term: from its own record, or from the subtree's with a tree.
  const DetailRecord& Counts() {
    if (CoreAssertActive(this)) Read(types_.find('S') != std::string::npos ? 'S' : 'X', 0, 0);
    return last_;
  }
  const DetailRecord& XCounts() {
    if (CoreAssertActive(this)) Read('X', 0, 0);
    return last_;
  }

  bool Ask();
  static bool Answer(void* user, const CstsMsgHeader* h);
  bool TakeRecords();
  static int32_t ReadProc(void* owner, int32_t offset, char* buffer, uint32_t length);

  NetPartLink link_;
  ServerAccess* sa_ = nullptr;
  char label_[17] = {};
  std::string types_;
  uint32_t subtree_ = 0;
  int32_t text_ = 0;
  NetReader reader_;
  DetailRecord last_;
  char current_[cTERM + 1] = {};
  uint32_t lastUsed_ = 0;
  TermEntry entries_[cTERM_ENTRIES];
  // The answer being received.
  int state_ = SV_DONE;
  int listState_ = SV_WAITING;
  int received_ = 0;
  TermEntry* filling_ = nullptr;
  std::string text_bytes_;
};

void Reclaim(void*, int, mmHandle h) { NetTermDetail::Release(h); }

bool NetTermDetail::Ask() {
  received_ = 0;
  filling_ = nullptr;
  text_bytes_.clear();
  listState_ = SV_WAITING;
  state_ = SV_WAITING;
  {
    CstsRequest r(CSTS_REQ_TERMDETAIL);
    r.Number(kwDBHANDLE, link_.dbHandle);
    r.Text(kwTERM, current_);
    r.Text(kwITEMTYPE, types_.c_str());
    r.Want({kwNTEXT, kwNBROADER, kwNNAROWER, kwNRELATED, kwNSUBTREES, kwRELTREE, kwPREEXPLODE, kwNSUBHEADS,
            kwNXSUBHEADS, kwITEMTYPE, kwTERM, kwTITLE, kwSTARTOFFSET, kwMORE, kwDATA});
    NetThesaurusCountRequest(CSTS_REQ_TERMDETAIL);
    NetBusy busy(BUSY_DATABASE, sa_, link_.connection);
    if (ErrorTrapFollowed([&] { r.SendAndWait(sa_, link_.connection, CSTS_RQ_ERRORS, this, Answer, &state_); }))
      ClearError();
  }
  if (filling_ != nullptr && state_ != SV_DONE) Free(filling_);  // an answer cut short is not kept
  const bool kept = filling_ != nullptr && state_ == SV_DONE;
  filling_ = nullptr;
  return kept;
}

// Reads the records of this message into the entry being filled; false when a record does
// not read (the answer is then dropped).
bool NetTermDetail::TakeRecords() {
  bool result = true;
  while (NetNextListRecord(received_, &listState_, &result)) {
    if (received_ >= cMOST_RECORDS) {  // more than any term holds: the answer is not kept
      listState_ = SV_FAILED;
      return true;
    }
    DetailRecord r;
    char type[2] = {}, term[cTERM + 1] = {}, title[cTITLE + 1] = {};
    char data[cDATA];
    RespBlock block{data, sizeof data, 0};
    RESP_ITEM items[] = {{&r.ntext, RESP_ULONG, 0, 0},      {&r.nbroader, RESP_ULONG, 0, 0},
                         {&r.nnarrower, RESP_ULONG, 0, 0},  {&r.nrelated, RESP_ULONG, 0, 0},
                         {&r.nsubtrees, RESP_ULONG, 0, 0},  {&r.reltree, RESP_ULONG, 0, 0},
                         {&r.preexplode, RESP_BOOL, 0, 0},  {&r.nsubheads, RESP_ULONG, 0, 0},
                         {&r.nxsubheads, RESP_ULONG, 0, 0}, {type, RespText(sizeof type), 0, 0},
                         {term, RespText(sizeof term), 0, 0}, {title, RespText(sizeof title), 0, 0},
                         {&r.startOffset, RESP_ULONG, 0, 0}, {&r.more, RESP_BOOL, 0, 0},
                         {&block, RESP_BLOCK, 0, 0},        {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    r.term = term;
    r.title = title;
    r.position = type[0] != 0 ? static_cast<int>(types_.find(type[0])) : -1;
    if (r.position == static_cast<int>(std::string::npos)) r.position = -1;
    if (items[14].status == RESP_STORED || items[14].status == RESP_CUT) {
      r.dataFrom = static_cast<uint32_t>(text_bytes_.size());
      r.dataLength = block.size;
      text_bytes_.append(data, block.size);
    }
    if (filling_->records.empty()) {
      filling_->canonical = r.term;
      filling_->canonicalHash = NetStringHash(r.term.c_str());
    }
    filling_->records.push_back(std::move(r));
    ++received_;
  }
  return result;
}

bool NetTermDetail::Answer(void* user, const CstsMsgHeader* h) {
  auto* td = static_cast<NetTermDetail*>(user);
  if (h == nullptr) return CstsNoAnswer(&td->state_);
  if (h->msgtype == CSTS_MSG_ERROR) {
    char um[80] = {}, dm[80] = {};
    const int code = CstsGetErrorText(um, dm);
    td->state_ = SV_FAILED;
    // "No such term": the term is unknown, which reads as not found without a report.
    return code == 12 && std::strcmp(dm, "TERM") == 0;
  }
  if (!(h->msgtype & CSTS_RESP_BIT)) return false;
  if (td->filling_ == nullptr && h->nrecs > 0) {
    TermEntry* slot = nullptr;
    for (TermEntry& e : td->entries_)
      if (!e.inUse) {
        slot = &e;
        break;
      }
    if (slot == nullptr) {
      slot = &td->entries_[0];
      for (TermEntry& e : td->entries_)
        if (e.age < slot->age) slot = &e;
      Free(slot);
    }
    slot->inUse = true;
    slot->age = ++gClock;
    slot->requested = td->current_;
    slot->requestedHash = NetStringHash(td->current_);
    td->filling_ = slot;
    td->lastUsed_ = static_cast<uint32_t>(slot - td->entries_) + 1;
  }
  if (td->filling_ == nullptr) {  // no records: the term has nothing
    td->state_ = SV_FAILED;
    return true;
  }
  bool more = false;
  if (ErrorTrapFollowed([&] { more = !td->TakeRecords(); })) {
    ClearError();
    td->state_ = SV_FAILED;
    return true;
  }
  if (more) return false;  // the rest comes in the next message
  if (td->listState_ == SV_FAILED) {
    td->state_ = SV_FAILED;
    return true;
  }
  if (!td->text_bytes_.empty()) {
    mmHandle t = mmTAlloc(static_cast<uint32_t>(td->text_bytes_.size()), mmBLOCK, cNET_CATEGORY, 0);
    if (t == mmHNULL) {
      td->state_ = SV_FAILED;
      return true;
    }
    std::memcpy(mmLock(t), td->text_bytes_.data(), td->text_bytes_.size());
    mmUnlock(t);
    td->filling_->text = t;
    if (gNotifyId != 0) mmNotifyMe(t, gNotifyId);  // complete before it is offered
  }
  td->text_bytes_.clear();
  td->state_ = SV_DONE;
  return true;
}

// The text stream: the bytes of the current text from `offset` on, across its pieces.
int32_t NetTermDetail::ReadProc(void* owner, int32_t offset, char* buffer, uint32_t length) {
  auto* td = static_cast<NetTermDetail*>(owner);
  if (offset < 0 || td->ActivateCount == 0) return 0;
  uint32_t got = 0;
  while (got < length) {
    const uint32_t at = static_cast<uint32_t>(offset) + got;
    const DetailRecord* r = td->Read('T', td->text_, at);
    TermEntry* e = r != nullptr ? td->FindEntry() : nullptr;
    if (e == nullptr || e->text == mmHNULL || at - r->startOffset >= r->dataLength) break;
    const uint32_t from = at - r->startOffset;
    const uint32_t n = std::min(length - got, r->dataLength - from);
    const bool more = r->more;
    const char* bytes = static_cast<const char*>(mmLock(e->text));
    std::memcpy(buffer + got, bytes + r->dataFrom + from, n);
    mmUnlock(e->text);
    got += n;
    if (!more) break;
  }
  return static_cast<int32_t>(got);
}

class NetThesaurus final : public Thesaurus {
 public:
  NetThesaurus(mmHandle permuted, mmHandle detail, mmHandle tree, mmHandle subheads)
      : parts_{permuted, detail, tree, subheads} {
    Publish();
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      for (mmHandle h : parts_) mmLock(h);
      Publish();
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      for (mmHandle h : parts_) mmUnlock(h);
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    DestroyPart<Permuted>(parts_[0]);
    DestroyPart<TermDetail>(parts_[1]);
    DestroyPart<Tree>(parts_[2]);
    DestroyPart<Subheading>(parts_[3]);
    CoreObjectEnd(this);
  }
  bool LookupTerm(const char* term) override {
    auto* td = dynamic_cast<NetTermDetail*>(static_cast<TermDetail*>(mmLock(parts_[1])));
    const bool found = td != nullptr && term != nullptr && td->Lookup(term);
    mmUnlock(parts_[1]);
    return found;
  }

 private:
  template <class T>
  static void DestroyPart(mmHandle h) {
    if (h == mmHNULL) return;
    static_cast<T*>(mmLock(h))->Destroy();
    mmUnlock(h);
    mmFree(h);
  }
  // The parts' blocks do not move: their addresses stay published from creation on, so
  // that a holder that reaches them without activating the thesaurus finds them.
  void Publish() {
    Index = static_cast<Permuted*>(mmGetPtr(parts_[0]));
    Detail = static_cast<TermDetail*>(mmGetPtr(parts_[1]));
    Hierarchy = static_cast<Tree*>(mmGetPtr(parts_[2]));
    Subheads = static_cast<Subheading*>(mmGetPtr(parts_[3]));
  }
  mmHandle parts_[4];
};

}  // namespace

mmHandle NetTermDetailCreate(const NetPartLink& link, const NetThesaurusSwitches& on) {
  if (!on.permuted) return NetOffTermDetailCreate();
  return CoreObjectCreate<NetTermDetail>(cTD_CATEGORY, link, on);
}

mmHandle NetThesaurusCreate(const NetPartLink& link, const NetThesaurusSwitches& on) {
  const mmHandle permuted = NetPermutedCreate(link, on);
  const mmHandle detail = NetTermDetailCreate(link, on);
  const mmHandle tree = NetTreeCreate(link, on);
  const mmHandle subheads = NetSubheadingCreate(link, on);
  return CoreObjectCreate<NetThesaurus>(cTD_CATEGORY, permuted, detail, tree, subheads);
}

mmHandle NetThesaurusCreate(NetDatabaseData* db) {
  NetThesaurusSwitches on;
  on.permuted = ConfigGetNumericValue(db->di, "!01", 0) != 0;
  on.tree = ConfigGetNumericValue(db->di, "!03", 0) != 0;
  on.subheadings = ConfigGetNumericValue(db->di, "D08", 0);
  const char* label = ConfigGetItem(db->di, "L01");
  on.label = label != nullptr ? label : "";
  return NetThesaurusCreate(NetPartLinkOf(db), on);
}

void NetThesaurusCountRequest(int type) { ++gSent[type]; }
uint32_t NetThesaurusRequestsSent(int type) {
  auto it = gSent.find(type);
  return it != gSent.end() ? it->second : 0;
}
