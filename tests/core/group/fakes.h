// Scripted member objects for the group tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "core/group/fieldtab.h"
#include "core/group/vdb.h"

namespace kuvztest {

// A member database: its DI holds the items given; Activate answers as scripted.
class FakeVDB : public VDB {
 public:
  // Stores each tag/value pair in the member's own configuration, with the value's terminating
  // zero (size + 1), then deactivates it, so FindMember and Id each activate it around their
  // reads; when log is given, Destroy adds a line to it.
  explicit FakeVDB(const std::vector<std::pair<std::string, std::string>>& items, std::vector<std::string>* log = nullptr)
      : log_(log) {
    Type = cVDB_REMOTE;
    ConfigPtrCreate(&info_);
    ConfigActivate(&info_);
    for (auto& [t, v] : items) ConfigStoreItem(&info_, t.c_str(), v.c_str(), static_cast<uint32_t>(v.size() + 1));
    ConfigDeActivate(&info_);
  }
  RE* records = nullptr;  // the member's extractor (the test's)
  SE* search = nullptr;   // the member's search engine (the test's)
  DC* dictionary = nullptr;
  bool activateAnswer = true;
  bool connected = true;
  int activations = 0;  // successful first activations
  int destroyed = 0;

  // A group of one: index 0 answers the fake itself and any other index no member, in step with
  // Count's 1.
  VDB* GetMember(uint32_t index) override { return index == 0 ? this : nullptr; }
  uint32_t Count() override { return 1; }
  bool CheckConnection() override { return connected; }
  // Compares id with the stored L01 by strcmp, so case counts; with no L01 stored nothing matches
  // and the answer is cNOT_FOUND.
  int32_t FindMember(const char* id) override {
    ConfigActivate(&info_);
    const char* l01 = ConfigGetItem(&info_, "L01");
    bool mine = l01 != nullptr && std::strcmp(l01, id) == 0;
    ConfigDeActivate(&info_);
    return mine ? 0 : cNOT_FOUND;
  }
  // Only a first activation consults activateAnswer: a refusal leaves ActivateCount at 0, while
  // success counts in activations and publishes info_, the field table (null if SetFields was
  // never called) and the test's three pointers. Nested calls only raise ActivateCount, even after
  // activateAnswer turns false.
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
  // DI and Fields are cleared only when CoreDeActivateLast returns true; Records, Search and
  // Dictionary keep their values.
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      DI = nullptr;
      Fields = nullptr;
    }
    return ActivateCount;
  }
  // The log line reads L01 through Id, so it must come before ConfigDestroy; the table SetFields
  // made is destroyed and freed before CoreObjectEnd.
  void Destroy() override {
    destroyed++;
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
  // Gives the member a field table holding `fields`.
  void SetFields(const std::vector<FieldInfo>& fields) {
    // Fields go in between the table's own Activate and DeActivate; only the handle is kept, and
    // Activate turns it into the Fields pointer.
    fields_ = GenericFieldTableCreate(nullptr, nullptr);
    auto* t = static_cast<FieldTable*>(mmGetPtr(fields_));
    t->Activate();
    for (const auto& f : fields) t->AddField(&f);
    t->DeActivate();
  }
  Config info_;
  mmHandle fields_ = mmHNULL;

 private:
  std::vector<std::string>* log_;
};

template <class T, class... A>
mmHandle Make(T** out, A&&... args) {
  mmHandle h = CoreObjectCreate<T>(1, std::forward<A>(args)...);
  *out = static_cast<T*>(mmGetPtr(h));
  return h;
}

// A member's extractor: record r of the set has parts whose hit figures are scripted.
class FakeRE : public RE {
 public:
  // records[r][p] is the figure of part p of record r; FindHit passes over parts whose figure is
  // 0.
  std::vector<std::vector<int32_t>> records;  // hit figure per part
  int32_t record = -1, part = 0;
  std::string lastList;
  FieldInfo info{};

  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  void SetFieldList(const char* list) override { lastList = list ? list : ""; }
  void SetMarkup(uint32_t flags) override { Markup = flags; }
  uint32_t GetMarkup() override { return Markup; }
  bool SetRecordSet(const RecordLocator* locator) override {
    record = locator->Record;
    part = 0;
    return record >= 0 && static_cast<size_t>(record) < records.size();
  }
  int32_t RecordCount() override {
    return record >= 0 && static_cast<size_t>(record) < records.size() ? static_cast<int32_t>(records[record].size()) : 0;
  }
  // A p of -1 means the last part: with three parts it becomes 2. Out of range, null comes back
  // and part is unchanged.
  FieldInfo* GotoRecord(int32_t p) override {
    int32_t n = RecordCount();
    if (p == -1) p = n - 1;
    if (p < 0 || p >= n) return nullptr;
    part = p;
    info.Id = p;
    return &info;
  }
  // Direction 0 reports the current part and its figure without moving. Otherwise it steps from
  // part to the next non-zero figure: with {0,5,0,7}, part 1 and direction 1, part 2 is skipped
  // and 3 returned. Running off either end returns null and leaves part as it was.
  FieldInfo* FindHit(int32_t direction, const char*, uint32_t, int32_t* p, int32_t* figure) override {
    int32_t n = RecordCount();
    if (direction == 0) {
      if (figure) *figure = records[record][part];
      if (p) *p = part;
      return &info;
    }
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

}  // namespace kuvztest
