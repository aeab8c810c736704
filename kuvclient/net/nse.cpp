// The net search engine (see nse.h).
#include "kuvclient/net/nse.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/db/charset.h"
#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/db/dxptool.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/svaccess.h"
#include "kuvclient/net/nprogress.h"


namespace {

// Passed to CoreObjectCreate as the category of every engine NetSECreate makes.
constexpr int cSE_CATEGORY = 1;
// The initial phrase limit, sent as PHRASELIMIT until SetPhraseLimit gives another.
constexpr int32_t cNO_PHRASE_LIMIT = -1;
// The most characters of a progress number that are kept; the digits buffer has one more for its
// terminating zero.
constexpr uint32_t cPROGRESS_DIGITS = 9;
constexpr int32_t cNORMALISE_UP_TO = 8;  // servers of this VERSION or below get the older dialect

// Request states.
enum { kWaiting = 0, kIdle = 1, kFailed = 2 };

// Holds the query and phrase limit and shares resultValid with the record extractor through
// NetREShared. Search sends the query in pieces, then pumps responses until QueryResponse moves
// requestState_ out of kWaiting.
class NetSE final : public SE {
 public:
  NetSE(const NetPartLink& link, mmHandle re) : re_(re), database_(link.database) {}

  // Only the first activation locks and activates the extractor and takes its shared state; nested
  // activations only count.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      reObject_ = static_cast<RE*>(mmLock(re_));
      reObject_->Activate();
      state_ = NetREState(reObject_);
    }
    return ActivateCount;
  }

  // Only the last deactivation undoes those steps; state_ is null afterwards, so every method that
  // reads it first checks CoreAssertActive.
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      reObject_->DeActivate();
      mmUnlock(re_);
      reObject_ = nullptr;
      state_ = nullptr;
    }
    return ActivateCount;
  }

  // The engine must be inactive; it is activated just for the cancel of a request still pending,
  // then ended.
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    Activate();
    CancelPending();
    DeActivate();
    CoreObjectEnd(this);
  }

  void SetPhraseLimit(int32_t limit) override {
    if (!CoreAssertActive(this)) return;
    // Only a changed limit invalidates the server's result, so the next Search sends the query
    // again; setting the same limit keeps it.
    if (limit != phraseLimit_) state_->resultValid = false;
    phraseLimit_ = limit;
  }
  int32_t GetPhraseLimit() override { return CoreAssertActive(this) ? phraseLimit_ : 0; }

  void SetCallBack(CallBack* progress) override {
    if (!CoreAssertActive(this)) return;
    CoreAssertText(registration_ == 0, "seData->reg_number == 0");
    callback_ = progress;
  }
  CallBack* GetCallBack() override { return CoreAssertActive(this) ? callback_ : nullptr; }

  bool Register() override {
    if (!CoreAssertActive(this)) return false;
    // The check-in number is kept plus one so that 0 means unregistered; a second Register keeps
    // the first number.
    if (registration_ == 0 && callback_ != nullptr) registration_ = NetProgressCheckIn(callback_) + 1;
    return true;
  }
  bool Unregister() override {
    if (!CoreAssertActive(this)) return false;
    if (registration_ != 0 && callback_ != nullptr) NetProgressCheckOut(callback_, registration_ - 1);
    registration_ = 0;
    return true;
  }

  void SetQuery(const char* text) override;
  void GetQuery(char* buffer, uint32_t size) override {
    if (!CoreAssertActive(this) || buffer == nullptr || size == 0) return;
    // Zero-filled and copied up to size-1 bytes, so the text always ends in a zero: with size 4, a
    // query of "TITLE" comes back as "TIT".
    std::memset(buffer, 0, size);
    std::memcpy(buffer, query_.data(), std::min<size_t>(query_.size(), size - 1));
  }
  bool Search(SearchCounts* counts, uint8_t run, int32_t pass) override;
  bool LoadResult(const char* id, int32_t ordinal) override;
  int32_t RecordOrdinal(const char* id, int32_t record, uint8_t* isHit) override {
    (void)id;
    // Cleared before the active check, so an inactive call still leaves 0 in isHit while returning
    // cNOT_FOUND.
    if (isHit != nullptr) *isHit = 0;
    if (!CoreAssertActive(this)) return cNOT_FOUND;
    return NetREResultOrdinal(reObject_, record, isHit);
  }
  void SetReadAhead(uint32_t count) override {
    if (CoreAssertActive(this)) NetRESetReadAhead(reObject_, count);
  }

 private:
  static bool QueryResponse(void* user, const CstsMsgHeader* h);
  void StartSearch();
  void SendPiece(const std::string& piece, bool more, bool last);
  void Progress(int32_t percent, int32_t records) {
    if (registration_ != 0 && callback_ != nullptr) NetProgressReport(callback_, registration_ - 1, percent, records);
  }
  void CancelPending() {
    // Cancels only a request still waiting and pending at the server layer; the state ends idle in
    // every case.
    if (requestState_ == kWaiting && CstsRequestPending(requestId_)) CstsCancelRequests(requestId_);
    requestState_ = kIdle;
  }

  mmHandle re_;
  mmHandle database_;
  RE* reObject_ = nullptr;
  NetREShared* state_ = nullptr;
  CallBack* callback_ = nullptr;
  uint32_t registration_ = 0;
  std::string query_;
  bool haveQuery_ = false;
  int32_t phraseLimit_ = cNO_PHRASE_LIMIT;
  uint32_t records_ = 0, hits_ = 0;
  uint8_t broadened_ = 0;
  // kWaiting between a send and its final answer, kFailed when building, sending or the answer
  // fails, kIdle otherwise.
  int requestState_ = kIdle;
  uint32_t requestId_ = 0;
};

void NetSE::SetQuery(const char* text) {
  if (!CoreAssertActive(this)) return;
  if (text == nullptr) text = "";
  std::string q = text;
  // The query is translated to the database's character set only when the database has a DI; if
  // translation gives no handle, the text stays as given.
  VDB* vdb = database_ != mmHNULL ? static_cast<VDB*>(mmLock(database_)) : nullptr;
  if (vdb != nullptr && vdb->DI != nullptr) {
    mmHandle t = VDBTranslateToDatabaseCharset(vdb->DI, q.c_str());
    if (t != mmHNULL) {
      q = static_cast<const char*>(mmGetPtr(t));
      mmFree(t);
    }
  }
  if (vdb != nullptr) mmUnlock(database_);
  // Normalising only runs for servers of the older dialect and for a non-empty query.
  if (state_->version <= cNORMALISE_UP_TO && !q.empty()) {
    mmHandle n = DxpNormalise(q.c_str(), static_cast<uint32_t>(q.size()), database_);
    // Text the normaliser cannot read goes out as it is: the server answers it with an
    // error of its own rather than the search failing here unseen.
    if (n != mmHNULL) {
      q = static_cast<const char*>(mmLock(n));
      mmUnlock(n);
      mmFree(n);
    } else {
      ClearError();
    }
    // After normalising, a query beginning "IN" that contains `","@@` is replaced whole by
    // IN("@@","@@").
    if (q.compare(0, 2, "IN") == 0 && q.find("\",\"@@") != std::string::npos) q = "IN(\"@@\",\"@@\")";
  }
  // The first query, or a different one, invalidates the result; the same query again keeps it, so
  // Search does not send it.
  if (!haveQuery_ || q != query_) state_->resultValid = false;
  query_ = std::move(q);
  haveQuery_ = true;
}

bool NetSE::Search(SearchCounts* counts, uint8_t run, int32_t pass) {
  (void)pass;
  // A run of 0 fails without touching the server.
  if (!CoreAssertActive(this) || run == 0) return false;
  if (counts != nullptr) *counts = SearchCounts{};
  if (requestState_ == kIdle) {
    // An error left over from before does not fail this search; one the callback sets does.
    ClearError();
    Progress(0, 0);
    if (LastErrorCode() != 0) return false;
  }
  // With a valid result the server is not asked again, and the counts held are returned.
  if (!state_->resultValid) {
    if (requestState_ == kIdle) StartSearch();
    while (requestState_ == kWaiting && CstsRequestPending(requestId_)) DispatchResponse(0);
    if (requestState_ == kWaiting) requestState_ = kFailed;  // nothing left to wait for
    // The busy end is reported whether the search succeeded or failed.
    ServerAccessNotifyBusy(BUSY_END, state_->sa, state_->connection);
    if (requestState_ == kFailed) {
      requestState_ = kIdle;
      // A failure that set no error is reported as ecCstsLost.
      if (LastErrorCode() == 0) SetError(ecCstsLost);
      return false;
    }
    state_->resultValid = true;
  }
  Progress(100, static_cast<int32_t>(records_));
  if (counts != nullptr) *counts = SearchCounts{records_, hits_, broadened_};
  return true;
}

void NetSE::StartSearch() {
  ServerAccessNotifyBusy(BUSY_SEARCH, state_->sa, state_->connection);
  // The state stays kIdle, so Search marks the result valid with the earlier counts.
  if (query_.empty()) return;  // nothing to send: the counts held stay
  std::vector<std::string> pieces = NetSEQueryPieces(query_.c_str());
  for (size_t i = 0; i < pieces.size(); i++) {
    const bool last = i + 1 == pieces.size();
    SendPiece(pieces[i], !last, last);
    // A failed earlier piece stops the sending; a failure of the last piece is left to Search's
    // wait loop.
    if (!last && requestState_ == kFailed) return;
  }
}

void NetSE::SendPiece(const std::string& piece, bool more, bool last) {
  // Set before sending so the response callback can move it on.
  requestState_ = kWaiting;
  mmHandle bh = mmHNULL;
  uint8_t* buffer = CstsAllocRequestBuffer(CSTS_MAXMSG, &bh);
  requestId_ = CstsNewRequestId(3);
  InitRequest(buffer, CSTS_PROTOCOL, CSTS_REQ_SEARCH, requestId_, 0);
  AppendReqKeyword(kwDBHANDLE);
  AppendReqNumber(state_->dbHandle);
  AppendReqKeyword(kwSEARCHREQ);
  AppendReqString(piece.c_str());
  AppendReqKeyword(kwPHRASELIMIT);
  AppendReqNumber(phraseLimit_);
  // Every piece but the last carries MORE 1; only the last piece is sent with QueryResponse as
  // callback, so an earlier piece fails only through the error code.
  if (more) {
    AppendReqKeyword(kwMORE);
    AppendReqNumber(1);
  }
  // Asks for the hit count, the record count and the broadened flag, in the order QueryResponse
  // unpacks them.
  StartInfoList();
  AppendReqKeyword(kwNHITS);
  AppendReqKeyword(kwNRECS);
  AppendReqKeyword(kwBROADENED);
  const int length = EndRequest();
  // A length of 0 means the request could not be built; nothing is sent.
  if (length == 0) {
    requestState_ = kFailed;
  } else if (last) {
    CstsSendRequest(state_->sa, state_->connection, buffer, length, CSTS_RQ_TIMEOUT | CSTS_RQ_PROGRESS, this,
                    QueryResponse);
  } else {
    CstsSendRequest(state_->sa, state_->connection, buffer, length, CSTS_RQ_TIMEOUT | CSTS_RQ_PROGRESS, nullptr,
                    nullptr);
    if (LastErrorCode() != 0) requestState_ = kFailed;
  }
  // The buffer is freed on every branch, after any send.
  CstsFreeRequestBuffer(bh);
}

// The number of a progress pair: at most 9 characters, apostrophes removed, decimal.
int32_t ProgressNumber(CstsKeyword key) {
  const char* end = nullptr;
  const char* value = FindReqKeyword(key, &end);
  char digits[cPROGRESS_DIGITS + 1] = {};
  uint32_t n = 0;
  // Apostrophes are skipped before counting, so "1'234" becomes 1234; a missing key leaves the
  // buffer empty and gives 0.
  for (const char* p = value; p != nullptr && p < end && n < cPROGRESS_DIGITS; ++p)
    if (*p != '\'') digits[n++] = *p;
  return static_cast<int32_t>(std::strtol(digits, nullptr, 10));
}

// Whether the record count of the search answer being unpacked (unpacked as a number with
// `status`) is a number: present, not empty, its text digits. Without one the answer cannot
// be read; taken as 0 it would be a search that found nothing.
bool RecordCountGiven(uint16_t status) {
  if (status != RESP_STORED) return false;
  char text[16] = {};
  RespBlock block{text, sizeof text - 1, 0};
  // The first response record is unpacked again with its second item as text, up to 15 characters;
  // the first and third items go into a zero-length block.
  RESP_ITEM again[] = {{nullptr, RESP_BLOCK, 0, 0}, {&block, RESP_BLOCK, 0, 0}, {nullptr, RESP_BLOCK, 0, 0},
                       {nullptr, RESP_END, 0, 0}};
  RespBlock none{text, 0, 0};
  again[0].dest = again[2].dest = &none;
  if (FindRespRec(0) != RECORD_FOUND) return false;
  UnpackRespRec(again);
  const char* p = text;
  while (*p == ' ') ++p;
  if (*p == '+') ++p;
  return *p >= '0' && *p <= '9';
}

bool NetSE::QueryResponse(void* user, const CstsMsgHeader* h) {
  NetSE* se = static_cast<NetSE*>(user);
  // A null header ends the request as failed; returning true marks the callback as finished.
  if (h == nullptr) {
    se->requestState_ = kFailed;
    return true;
  }
  if (h->msgtype & CSTS_RESP_BIT) {
    // Marked failed before unpacking and idle only once every check has passed.
    se->requestState_ = kFailed;
    if (FindRespRec(0) != RECORD_FOUND) FollowErrorTrap(ecCstsMissing);
    int32_t hits = 0, records = 0;
    uint8_t broadened = 0;
    RESP_ITEM items[] = {{&hits, RESP_LONG, 0, 0},
                         {&records, RESP_LONG, 0, 0},
                         {&broadened, RESP_BYTE, 0, 0},
                         {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    if (hits < 0 || records < 0) FollowErrorTrap(ecCstsBadCount);
    if (!RecordCountGiven(items[1].status)) FollowErrorTrap(ecCstsNoCount);
    se->hits_ = static_cast<uint32_t>(hits);
    se->records_ = static_cast<uint32_t>(records);
    se->broadened_ = broadened;
    se->requestState_ = kIdle;
    return true;
  }
  // Any other message keeps the request waiting; returning false asks for further messages.
  se->requestState_ = kWaiting;
  if (h->msgtype == CSTS_MSG_PROGRESS) se->Progress(ProgressNumber(kwPERCENT), ProgressNumber(kwNRECS));
  return false;
}

bool NetSE::LoadResult(const char* id, int32_t ordinal) {
  (void)id;  // one database: its own ordinals are those of the whole result
  if (!CoreAssertActive(this)) return false;
  // A hot link that opened a file-based record makes the extractor reset first.
  if (state_->resetNeeded) NetREReset(reObject_);
  NetRESetQuery(reObject_, query_.c_str(), phraseLimit_);
  SearchCounts counts{};
  // Search reuses a valid result, so positioning usually sends nothing.
  if (!Search(&counts, 1, 0)) return false;
  NetREPositionOrdinal(reObject_, ordinal);
  return true;
}

}  // namespace

// With limit 5, "AB'CD" is written as A=1, B=2, the apostrophe as 2 (total 4), C=5; D would make
// 6, so the pieces are "AB'C" and "D". A null query or a limit of 0 gives no pieces.
std::vector<std::string> NetSEQueryPieces(const char* query, uint32_t limit) {
  std::vector<std::string> pieces;
  if (query == nullptr || limit == 0) return pieces;
  // A piece grows while its written form (apostrophes doubled) stays within the limit; the
  // enclosing apostrophes of a quoted value are the request's own and fit its buffer.
  std::string piece;
  uint32_t written = 0;
  for (const char* p = query; *p != '\0'; ++p) {
    const uint32_t w = *p == '\'' ? 2 : 1;
    if (written + w > limit) {
      pieces.push_back(std::move(piece));
      piece.clear();
      written = 0;
    }
    piece.push_back(*p);
    written += w;
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

mmHandle NetSECreate(const NetPartLink& link, mmHandle recordExtractor) {
  return CoreObjectCreate<NetSE>(cSE_CATEGORY, link, recordExtractor);
}

// Builds the link from the database's private data and uses the extractor the database already
// holds.
mmHandle NetSECreate(NetDatabaseData* db) { return NetSECreate(NetPartLinkOf(db), db->re); }
