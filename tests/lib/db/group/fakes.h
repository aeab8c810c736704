// Scripted member objects for the group tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/util/pipe.h"

namespace kuvztest {

// A member database: its DI holds the items given; Activate answers as scripted.
class FakeVDB : public VDB {
 public:
  // Type becomes cVDB_REMOTE and each item is stored in info_ with its closing zero, so the value
  // "A" takes 2 bytes. info_ is left inactive, so FindMember and Id open it for each read. log,
  // when given, gets one entry on Destroy.
  explicit FakeVDB(const std::vector<std::pair<std::string, std::string>>& items, std::vector<std::string>* log = nullptr)
      : log_(log) {
    Type = cVDB_REMOTE;
    ConfigPtrCreate(&info_);
    ConfigActivate(&info_);
    for (auto& [t, v] : items) ConfigStoreItem(&info_, t.c_str(), v.c_str(), static_cast<uint32_t>(v.size() + 1));
    ConfigDeActivate(&info_);
  }
  // These reach Records, Search and Dictionary only on a first activation. Set them before
  // Activate; otherwise a change is seen only after a full deactivation and a new Activate.
  RE* records = nullptr;  // the member's extractor (the test's)
  SE* search = nullptr;   // the member's search engine (the test's)
  DC* dictionary = nullptr;
  // When false, a first Activate fails and sets nothing. Nested calls still succeed, because the
  // existing count is checked before this flag.
  bool activateAnswer = true;
  bool connected = true;
  // Nested calls raise only ActivateCount: calling Activate twice gives activations 1 and
  // ActivateCount 2.
  int activations = 0;  // successful first activations
  int destroyed = 0;

  VDB* GetMember(uint32_t index) override { return index == 0 ? this : nullptr; }
  uint32_t Count() override { return 1; }
  bool CheckConnection() override { return connected; }
  // A case-sensitive match on L01; a member without L01 is never found.
  int32_t FindMember(const char* id) override {
    ConfigActivate(&info_);
    const char* l01 = ConfigGetItem(&info_, "L01");
    bool mine = l01 != nullptr && std::strcmp(l01, id) == 0;
    ConfigDeActivate(&info_);
    return mine ? 0 : cNOT_FOUND;
  }
  bool Activate() override {
    if (ActivateCount > 0) {
      ActivateCount++;
      return true;
    }
    if (!activateAnswer) return false;
    ActivateCount = 1;
    activations++;
    DI = &info_;
    Fields = fields_ != mmHNULL ? static_cast<FieldTable*>(mmGetPtr(fields_)) : nullptr;
    Records = records;
    Search = search;
    Dictionary = dictionary;
    return true;
  }
  uint32_t DeActivate() override {
    // DI and Fields are dropped only when CoreDeActivateLast returns true; Records, Search and
    // Dictionary keep their values.
    if (CoreDeActivateLast(this)) {
      DI = nullptr;
      Fields = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    destroyed++;
    // Logged before ConfigDestroy, since Id reads L01 from info_.
    if (log_) log_->push_back("member " + std::string(Id()));
    ConfigDestroy(&info_);
    if (fields_ != mmHNULL) {
      static_cast<FieldTable*>(mmGetPtr(fields_))->Destroy();
      mmFree(fields_);
    }
    CoreObjectEnd(this);
  }
  std::string Id() {
    ConfigActivate(&info_);
    const char* l01 = ConfigGetItem(&info_, "L01");
    std::string s = l01 ? l01 : "";
    ConfigDeActivate(&info_);
    return s;
  }
  // Gives the member a field table of the set `setId` holding `fields`.
  void SetFields(const std::vector<FieldInfo>& fields, const char* setId = nullptr) {
    fields_ = GenericFieldTableCreate(setId, nullptr);
    auto* t = static_cast<FieldTable*>(mmGetPtr(fields_));
    t->Activate();
    for (const auto& f : fields) t->AddField(&f);
    t->DeActivate();
    // Activate sets Fields only on a first activation, so an already active member is pointed at
    // the new table here.
    if (ActivateCount > 0) Fields = t;
  }
  Config info_;
  mmHandle fields_ = mmHNULL;

 private:
  std::vector<std::string>* log_;
};

// A pipe object in a new handle reading its own copy of `text`.
inline mmHandle TextPipe(const char* text) {
  // The pipe is built in the zeroed block while it is locked. The handle comes back unlocked,
  // ready to be handed on, for instance to GenericGiveFieldTableAPipe.
  mmHandle h = mmAlloc(cPIPE_OBJECT_SIZE, mmBLOCK | mmZERO, 1, 0);
  PipeHandleStringReset(PipeEmptyPtrCreate(mmLock(h)), text);
  mmUnlock(h);
  return h;
}

// What `pipe` holds from its start.
inline std::string ReadAll(Pipe* pipe) {
  std::string out;
  char buf[64];
  // The first read is at offset 0 and later ones pass -1. The loop stops at the first empty read,
  // so "help text" takes one read of 9 bytes and one of 0.
  for (uint32_t n = pipe->Read(0, buf, sizeof buf); n > 0; n = pipe->Read(-1, buf, sizeof buf)) out.append(buf, n);
  return out;
}

// The caller keeps the handle until it hands it on, for instance to AddMember; *out is there for
// scripting the object.
template <class T, class... A>
mmHandle Make(T** out, A&&... args) {
  mmHandle h = CoreObjectCreate<T>(1, std::forward<A>(args)...);
  *out = static_cast<T*>(mmGetPtr(h));
  return h;
}

// A member's extractor: record r of the set has parts whose hit figures are scripted.
class FakeRE : public RE {
 public:
  FakeRE() { Reader = &textReader; }
  std::vector<std::vector<int32_t>> records;  // hit figure per part
  std::string text;  // what Reader reads as the text of every part
  struct TextReader final : Ranger {
    explicit TextReader(FakeRE* re) : re_(re) {}
    // A negative from continues at read_, and the copy stops at the end of text. With text
    // "abcdef", ReadText(4, buf, 10) copies "ef", returns 2 and sets read_ to 6; a following
    // ReadText(-1, ...) returns 0.
    int32_t ReadText(int32_t from, char* buffer, uint32_t length) override {
      size_t at = from < 0 ? read_ : static_cast<size_t>(from);
      size_t n = at < re_->text.size() ? std::min<size_t>(length, re_->text.size() - at) : 0;
      std::memcpy(buffer, re_->text.data() + at, n);
      read_ = at + n;
      return static_cast<int32_t>(n);
    }
    FakeRE* re_;
    size_t read_ = 0;
  } textReader{this};
  int32_t record = -1, part = 0;
  std::string lastList;
  // GotoRecord and FindHit return this one object with only Id changed, so each call overwrites
  // what an earlier one returned.
  FieldInfo info{};

  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  void SetFieldList(const char* list) override { lastList = list ? list : ""; }
  void SetMarkup(uint32_t flags) override { Markup = flags; }
  uint32_t GetMarkup() override { return Markup; }
  HitInfo hit{};           // what GetHitInfo gives
  std::string lastId;      // of the last SetRecordSet
  std::string lastPattern;
  bool GetHitInfo(HitInfo* out, const char* pattern) override {
    lastPattern = pattern ? pattern : "";
    *out = hit;
    return true;
  }
  bool SetRecordSet(const RecordLocator* locator) override {
    // Reads DatabaseId up to its first zero or its full size, and part goes back to 0. The answer
    // tells whether record indexes an entry of records.
    lastId = std::string(locator->DatabaseId, strnlen(locator->DatabaseId, sizeof locator->DatabaseId));
    record = locator->Record;
    part = 0;
    return record >= 0 && static_cast<size_t>(record) < records.size();
  }
  int32_t RecordCount() override {
    return record >= 0 && static_cast<size_t>(record) < records.size() ? static_cast<int32_t>(records[record].size()) : 0;
  }
  FieldInfo* GotoRecord(int32_t p) override {
    int32_t n = RecordCount();
    // -1 means the last part: with 3 parts it becomes 2. An index out of range gives null and
    // keeps part.
    if (p == -1) p = n - 1;
    if (p < 0 || p >= n) return nullptr;
    part = p;
    info.Id = p;
    return &info;
  }
  FieldInfo* FindHit(int32_t direction, const char*, uint32_t, int32_t* p, int32_t* figure) override {
    int32_t n = RecordCount();
    if (direction == 0) {
      if (figure) *figure = records[record][part];
      if (p) *p = part;
      return &info;
    }
    // Steps from the neighbour of part, in the given direction, to the first nonzero figure. For
    // figures {0,5,0,7}, part 1 and direction +1, part 2 is skipped and part 3 is chosen. If none
    // is found, the result is null and part is kept.
    for (int32_t q = part + direction; q >= 0 && q < n; q += direction)
      if (records[record][q] != 0) {
        part = q;
        if (p) *p = q;
        info.Id = q;
        return &info;
      }
    return nullptr;
  }
};

// A member's engine with a scripted result (records, twice as many hits); it logs what
// reaches it.
class FakeSE : public SE {
 public:
  // log must be non-null, because Search, Register and Unregister push to it without a check.
  FakeSE(std::string id, uint32_t records, std::vector<std::string>* log) : id_(std::move(id)), records_(records), log_(log) {}
  int failWith = 0;  // error set by Search
  int searches = 0;
  std::string query;
  int32_t limit = 0;
  CallBack* progress = nullptr;
  uint32_t readAhead = 0;
  std::string loaded;  // "id:ordinal" of the last LoadResult
  bool broadened = false;
  uint8_t lastRun = 0;
  int inactiveCalls = 0;  // searches and loads that came while not active

  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return CoreDeActivateLast(this), ActivateCount; }
  void SetPhraseLimit(int32_t l) override { limit = l; }
  int32_t GetPhraseLimit() override { return limit; }
  void SetCallBack(CallBack* cb) override { progress = cb; }
  CallBack* GetCallBack() override { return progress; }
  void SetQuery(const char* q) override { query = q; }
  void GetQuery(char* buffer, uint32_t length) override {
    if (length == 0) return;
    // The copy is cut to length-1 characters and closed with a zero: "abcdef" with length 4 gives
    // "abc".
    size_t n = std::min<size_t>(query.size(), length - 1);
    std::memcpy(buffer, query.data(), n);
    buffer[n] = 0;
  }
  bool Search(SearchCounts* counts, uint8_t run, int32_t pass) override {
    lastRun = run;
    if (ActivateCount == 0) inactiveCalls++;
    searches++;
    // Logged before the failure check, so failed searches appear too.
    log_->push_back("search " + id_ + " " + std::to_string(pass));
    if (failWith != 0) {
      SetError(failWith);
      return false;
    }
    *counts = SearchCounts{records_, records_ > UINT32_MAX / 2 ? UINT32_MAX : records_ * 2, broadened};
    return true;
  }
  bool LoadResult(const char* id, int32_t ordinal) override {
    if (ActivateCount == 0) inactiveCalls++;
    // A null id is kept as "-", so LoadResult(nullptr, 3) gives "-:3". Success needs 0 <= ordinal
    // < records.
    loaded = std::string(id ? id : "-") + ":" + std::to_string(ordinal);
    return ordinal >= 0 && static_cast<uint32_t>(ordinal) < records_;
  }
  int32_t RecordOrdinal(const char*, int32_t local, uint8_t* isHit) override {
    if (isHit) *isHit = 1;
    // A local number in range maps to itself and anything else to -1; a hit is always reported.
    return local >= 0 && static_cast<uint32_t>(local) < records_ ? local : -1;
  }
  void SetReadAhead(uint32_t n) override { readAhead = n; }
  bool Register() override { return log_->push_back("register " + id_), true; }
  bool Unregister() override { return log_->push_back("unregister " + id_), true; }

 private:
  std::string id_;
  uint32_t records_;
  std::vector<std::string>* log_;
};

}  // namespace kuvztest
