// A scripted database for the record suppliers and the sorter: records of named parts, a
// search engine and a dictionary entry over them, a real generic field table.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/vdb.h"
#include "lib/util/miscutil.h"

namespace rectest {

using Record = std::vector<std::pair<std::string, std::string>>;  // (field, text) per part

// Reads part text for the records fake: GotoKey points `text` at the found part's string, and Load
// clears it, so a read before any GotoKey returns 0 bytes.
class FakeRanger : public Ranger {
 public:
  const std::string* text = nullptr;
  int32_t ReadText(int32_t from, char* buffer, uint32_t length) override {
    if (!text) return 0;
    // A negative start reads from the beginning; the group test passes -1 and gets the whole part.
    size_t at = from < 0 ? 0 : static_cast<size_t>(from);
    if (at >= text->size()) return 0;
    // Copies at most `length` bytes and adds no terminator. For example, text "Apple" read from -1
    // with length 63 gives at 0 and n 5, so the caller must leave room for its own zero.
    size_t n = std::min<size_t>(length, text->size() - at);
    std::memcpy(buffer, text->data() + at, n);
    return static_cast<int32_t>(n);
  }
};

// Scripted record supplier: Load picks the current record, GotoKey finds a part in it by name, and
// SetRecordSet logs each request before loading.
class FakeRecords : public RE {
 public:
  std::vector<Record> records;
  // Stays -1 until a Load succeeds, and GotoKey finds nothing while it is -1.
  int32_t current = -1;
  std::string list;
  // Keeps a null list apart from an empty one, so GetFieldList can return a null handle only when
  // no list was set.
  bool hasList = false;
  std::vector<std::string> log;  // record sets asked for, "db/record"
  FakeRanger ranger;
  FieldInfo info{};
  uint32_t flags = 0;  // of every part

  // The base class reads part text through `Reader`, which is always this object's own ranger.
  FakeRecords() { Reader = &ranger; }
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  void SetFieldList(const char* l) override {
    hasList = l != nullptr;
    list = l ? l : "";
  }
  // Each call allocates a new block holding the list with its terminator.
  mmHandle GetFieldList() override {
    if (!hasList) return mmHNULL;
    mmHandle h = mmAlloc(static_cast<uint32_t>(list.size() + 1), mmBLOCK, 3, 0);
    std::memcpy(mmLock(h), list.c_str(), list.size() + 1);
    return h;
  }
  void SetMarkup(uint32_t flags) override { Markup = flags; }
  uint32_t GetMarkup() override { return Markup; }
  // Logs "database/record" first, so a request for a record that does not exist is still logged.
  bool SetRecordSet(const RecordLocator* locator) override {
    log.push_back(std::string(locator->DatabaseId) + "/" + std::to_string(locator->Record));
    return Load(locator->Record);
  }
  // The first part whose name matches without regard to case wins, and `part` is its position in
  // the record. strncpy copies at most sizeof-1 bytes and never writes the last byte of the
  // zero-initialised name, so the name stays terminated.
  FieldInfo* GotoKey(const char* name, int32_t* part) override {
    if (current < 0) return nullptr;
    const Record& r = records[static_cast<size_t>(current)];
    for (size_t i = 0; i < r.size(); ++i)
      if (ut_stricmp(r[i].first.c_str(), name) == 0) {
        ranger.text = &r[i].second;
        if (part) *part = static_cast<int32_t>(i);
        std::strncpy(info.Name, r[i].first.c_str(), sizeof info.Name - 1);
        info.Flags = flags;
        return &info;
      }
    return nullptr;
  }
  // Rejects ordinals outside the records, leaving `current` as it was.
  bool Load(int32_t n) {
    if (n < 0 || static_cast<size_t>(n) >= records.size()) return false;
    current = n;
    ranger.text = nullptr;
    return true;
  }
};

// Search engine over the records fake: a search counts every record, and results load by local
// ordinal.
class FakeSE : public SE {
 public:
  explicit FakeSE(FakeRecords* re) : re_(re) {}
  uint32_t hits = 0;
  bool fails = false;
  uint32_t readAhead = 0;
  int32_t failAt = -1;  // an ordinal that does not load
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // Records is always the full record count, and Hits is whatever the test set.
  bool Search(SearchCounts* c, uint8_t, int32_t) override {
    if (fails) return false;
    c->Records = static_cast<uint32_t>(re_->records.size());
    c->Hits = hits;
    return true;
  }
  // Loads only local results (null id). failAt refuses one ordinal even when it exists: with
  // failAt 6 and 10 records, LoadResult(nullptr, 6) is false.
  bool LoadResult(const char* id, int32_t n) override { return !id && n != failAt && re_->Load(n); }
  void SetReadAhead(uint32_t n) override { readAhead = n; }
  // What a group engine asks of its members.
  void SetQuery(const char* q) override { query = q ? q : ""; }
  // Always terminates and copies at most length-1 characters; a zero length writes nothing.
  void GetQuery(char* buffer, uint32_t length) override {
    if (length == 0) return;
    size_t n = std::min<size_t>(query.size(), length - 1);
    std::memcpy(buffer, query.data(), n);
    buffer[n] = 0;
  }
  void SetPhraseLimit(int32_t) override {}
  int32_t GetPhraseLimit() override { return 0; }
  void SetCallBack(CallBack*) override {}
  CallBack* GetCallBack() override { return nullptr; }
  bool Register() override { return true; }
  bool Unregister() override { return true; }
  // The local ordinal is its own global ordinal when it is in range, and otherwise -1; it is
  // always marked a hit.
  int32_t RecordOrdinal(const char*, int32_t local, uint8_t* isHit) override {
    if (isHit) *isHit = 1;
    return local >= 0 && static_cast<size_t>(local) < re_->records.size() ? local : -1;
  }
  std::string query;

 private:
  FakeRecords* re_;
};

// Dictionary fake: its entry counts every record, and its loads go through the records fake.
class FakeDC : public DC {
 public:
  explicit FakeDC(FakeRecords* re) : re_(re) {}
  uint32_t readAhead = 0;
  int32_t status = cDC_ENTRY;
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // Fills NR only while `status` is cDC_ENTRY, so a test can script another status with no count.
  int32_t Current(DictEntry* e, bool) override {
    if (e && status == cDC_ENTRY) e->NR = static_cast<uint32_t>(re_->records.size());
    return status;
  }
  bool LoadRecords(uint32_t n) override { return re_->Load(static_cast<int32_t>(n)); }
  void SetReadAhead(uint32_t n) override { readAhead = n; }

 private:
  FakeRecords* re_;
};

// The database: its parts are the fakes above and a generic field table of `fields`.
class FakeDB : public VDB {
 public:
  // Members are built in declaration order, so `re` exists before `se` and `dc` take its address.
  FakeDB() : se(&re), dc(&re) {
    ConfigPtrCreate(&info);
    fieldsHandle = GenericFieldTableCreate(nullptr, nullptr);
  }
  FakeRecords re;
  FakeSE se;
  FakeDC dc;
  Config info;
  mmHandle fieldsHandle;

  // An Id of -1 goes in with each field, and the table is activated only around the one AddField.
  void AddField(const char* name, uint32_t kind = 0, uint32_t flags = 0) {
    FieldInfo f{};
    f.Type = cDATABASEFIELD;
    f.Id = static_cast<uint32_t>(-1);
    std::strncpy(f.Name, name, sizeof f.Name - 1);
    f.Kind = kind;
    f.Flags = flags;
    Table()->Activate();
    Table()->AddField(&f);
    Table()->DeActivate();
  }
  // A virtual field whose members (already added) form a group.
  void AddGroup(const char* name, const char* members) {
    FieldInfo f{};
    f.Type = cVIRTUALFIELD;
    f.Id = static_cast<uint32_t>(-1);
    std::strncpy(f.Name, name, sizeof f.Name - 1);
    f.Flags = cFIELD_NESTED;
    // The member list is copied with its terminator into its own block for the field.
    f.Members = mmAlloc(static_cast<uint32_t>(std::strlen(members) + 1), mmBLOCK, 3, 0);
    std::memcpy(mmLock(f.Members), members, std::strlen(members) + 1);
    Table()->Activate();
    Table()->AddField(&f);
    Table()->DeActivate();
    mmFree(f.Members);
  }
  void Item(const char* tag, const void* value, uint32_t length) {
    ConfigActivate(&info);
    ConfigStoreItem(&info, tag, value, length);
    ConfigDeActivate(&info);
  }
  FieldTable* Table() { return static_cast<FieldTable*>(mmGetPtr(fieldsHandle)); }

  // Wires the parts in on the first activation only; nested calls just raise the count.
  bool Activate() override {
    if (ActivateCount++ == 0) {
      DI = &info;
      Fields = Table();
      Records = &re;
      Search = &se;
      Dictionary = &dc;
    }
    return true;
  }
  // DI is cleared when CoreDeActivateLast returns true.
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) DI = nullptr;
    return ActivateCount;
  }
  // Frees the config, then the table and its handle, then ends the core object.
  void Destroy() override {
    ConfigDestroy(&info);
    Table()->Destroy();
    mmFree(fieldsHandle);
    CoreObjectEnd(this);
  }
};

}  // namespace rectest
