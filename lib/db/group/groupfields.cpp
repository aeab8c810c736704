// The group field table: one generic table built from the field tables of all members at
// its first activation; its look-ups are the generic table's.
#include <cstring>
#include <string>

#include "lib/db/group/groupdb.h"
#include "lib/util/miscutil.h"

namespace {

constexpr int cPART_CATEGORY = 1;
constexpr uint32_t cORED = cFIELD_DISPLAY | cFIELD_PRINT | cFIELD_DOWNLOAD | cFIELD_INDEX | cFIELD_SEARCH |
                           cFIELD_LIMIT | cFIELD_UNIVERSAL | cFIELD_MULTIPLE;
constexpr uint32_t cANDED = cFIELD_RANGE | cFIELD_HIDDEN | cFIELD_STOPWORDS;

const char* Text(mmHandle h) { return h != mmHNULL ? static_cast<const char*>(mmGetPtr(h)) : nullptr; }

// `list` with the items of `more` that it lacks appended; a new handle.
mmHandle MergedList(const char* list, const char* more) {
  std::string out = list;
  char name[100];
  for (size_t at = 0;;) {
    size_t next = at + GetFromDelimittedList(name, more + at, sizeof name - 1);
    if (name[0] == 0) break;
    at = next;
    if (!FieldListHasItem(out.c_str(), name)) {
      if (!out.empty()) out += ",";
      out += name;
    }
  }
  return AppendHandle(mmHNULL, out.c_str());
}

class GroupFieldTable final : public FieldTable {
 public:
  GroupFieldTable(mmHandle group, Config* info) : group_(group) { generic_ = GenericFieldTableCreate(nullptr, info); }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      table_ = static_cast<FieldTable*>(mmLock(generic_));
      table_->Activate();
      Private = table_->Private;
      if (!built_) Build();
    }
    return ActivateCount;
  }

  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      table_->DeActivate();
      mmUnlock(generic_);
      table_ = nullptr;
      Private = nullptr;
    }
    return ActivateCount;
  }

  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    static_cast<FieldTable*>(mmLock(generic_))->Destroy();
    mmFree(generic_);
    CoreObjectEnd(this);
  }

  int32_t Lookup(const char* names, uint8_t flag) override {
    return CoreAssertActive(this) ? table_->Lookup(names, flag) : 0;
  }
  FieldInfo* Skipto(int32_t index) override {
    if (!CoreAssertActive(this)) return nullptr;
    LastInfo = table_->Skipto(index);
    return LastInfo;
  }
  bool Update(int32_t index, const FieldInfo* field) override {
    return CoreAssertActive(this) && table_->Update(index, field);
  }
  bool AddField(const FieldInfo* field) override { return CoreAssertActive(this) && table_->AddField(field); }
  bool Delete(const char* names) override { return CoreAssertActive(this) && table_->Delete(names); }

 private:
  void Build() {
    built_ = true;
    auto* g = static_cast<VDB*>(mmLock(group_));
    uint32_t n = g->ActivateCount > 0 ? g->Count() : 0;
    // One family: every member's L07 (first 17 bytes) equals the first member's.
    bool oneFamily = true;
    std::string family;
    for (uint32_t i = 0; i < n; i++) {
      VDB* m = g->GetMember(i);
      std::string f;
      if (m != nullptr && m->DI != nullptr) {
        ConfigActivate(m->DI);
        const char* v = ConfigGetItem(m->DI, "L07");
        f = std::string(v ? v : "").substr(0, 17);
        ConfigDeActivate(m->DI);
      }
      if (i == 0) family = f;
      else if (f != family) oneFamily = false;
    }
    int32_t running = 1;
    for (uint32_t i = 0; i < n; i++) {
      VDB* m = g->GetMember(i);
      if (m == nullptr || m->Fields == nullptr) continue;
      FieldTable* t = m->Fields;
      t->Activate();
      int32_t count = t->Lookup("", 0);
      for (int32_t k = 0; k < count; k++) {
        FieldInfo* f = t->Skipto(k);
        if (f != nullptr) Take(*f, i, oneFamily, &running);
      }
      t->DeActivate();
    }
    mmUnlock(group_);
  }

  void Take(const FieldInfo& f, uint32_t member, bool oneFamily, int32_t* running) {
    if (table_->Lookup(f.Name, 0) == 0) {
      FieldInfo copy = f;
      copy.Flags &= ~cFIELD_NESTED;
      copy.Id = (*running)++;
      copy.Definer = member;
      table_->AddField(&copy);  // the table copies the lists
      return;
    }
    if (oneFamily) return;
    FieldInfo* have = table_->Skipto(0);
    if (have == nullptr) {
      CoreAssertText(false, "groupFi != NULL");
      return;
    }
    FieldInfo merged = *have;
    merged.Flags = (have->Flags | (f.Flags & cORED)) & ~(cANDED & ~(have->Flags & f.Flags));
    if (f.HelpTag[0] != 0) std::memcpy(merged.HelpTag, f.HelpTag, sizeof merged.HelpTag);
    if (merged.Kind != f.Kind) merged.Kind = 0;
    if (merged.Type != f.Type) merged.Type = 0;
    if (merged.IndexKind == 0) merged.IndexKind = f.IndexKind;
    else if (f.IndexKind != 0 && merged.IndexKind != f.IndexKind) merged.IndexKind = 3;
    mmHandle members = mmHNULL, names = mmHNULL;
    if (Text(have->Members) != nullptr && Text(f.Members) != nullptr) {
      members = MergedList(Text(have->Members), Text(f.Members));
      merged.Members = members;
    } else {
      merged.Members = mmHNULL;
    }
    if (Text(f.Names2) != nullptr) {
      names = MergedList(Text(have->Names2) ? Text(have->Names2) : "", Text(f.Names2));
      merged.Names2 = names;
    }
    bool changed = merged.Flags != have->Flags || std::memcmp(merged.HelpTag, have->HelpTag, sizeof merged.HelpTag) ||
                   merged.Kind != have->Kind || merged.Type != have->Type || merged.IndexKind != have->IndexKind ||
                   ListChanged(have->Members, merged.Members) || ListChanged(have->Names2, merged.Names2);
    if (changed) table_->Update(0, &merged);
    if (members != mmHNULL) mmFree(members);
    if (names != mmHNULL) mmFree(names);
  }

  static bool ListChanged(mmHandle a, mmHandle b) {
    const char* x = Text(a);
    const char* y = Text(b);
    if (x == nullptr || y == nullptr) return x != y;
    return std::strcmp(x, y) != 0;
  }

  mmHandle group_;
  mmHandle generic_;
  FieldTable* table_ = nullptr;
  bool built_ = false;
};

}  // namespace

mmHandle GroupFieldTableCreate(mmHandle group, Config* info) {
  return CoreObjectCreate<GroupFieldTable>(cPART_CATEGORY, group, info);
}
