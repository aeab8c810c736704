// The group field table: one generic table built from the field tables of all members at
// its first activation; its look-ups are the generic table's. Its pipe reads a field's help
// through the member whose table has that field with a help tag.
#include <cstring>
#include <string>

#include "lib/db/group/groupdb.h"
#include "lib/util/miscutil.h"
#include "lib/util/pipe.h"

namespace {

constexpr int cPART_CATEGORY = 1;
// A member's field adds any of these flags to the merged field, while the flags in cANDED stay
// only when both fields carry them; for example DISPLAY|HIDDEN merged with SEARCH|RANGE gives
// DISPLAY|SEARCH.
constexpr uint32_t cORED = cFIELD_DISPLAY | cFIELD_PRINT | cFIELD_DOWNLOAD | cFIELD_INDEX | cFIELD_SEARCH |
                           cFIELD_LIMIT | cFIELD_UNIVERSAL | cFIELD_MULTIPLE;
constexpr uint32_t cANDED = cFIELD_RANGE | cFIELD_HIDDEN | cFIELD_STOPWORDS;

// A null handle reads as a null string, so callers can test for an absent list without locking
// anything.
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

// Serves the field last returned by the group table's Skipto: the help tag served last
// time is answered by the member table remembered for it (kept active); another one by the
// first member whose table finds the field's name with a non-empty help tag, else nothing.
class GroupFieldPipe final : public Pipe {
 public:
  GroupFieldPipe(mmHandle table, mmHandle group) : table_(table), group_(group) {}

  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) Release();
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CoreObjectEnd(this);
  }
  // The member is chosen again only on the first read or when the help tag differs from the one
  // served last, so repeated reads for the same tag reuse the locked member.
  uint32_t Read(int32_t offset, void* buffer, uint32_t length) override {
    if (!CoreAssertActive(this)) return 0;
    // LastInfo is what the group table's Skipto stored, so this read follows the table's last
    // step.
    const FieldInfo* f = static_cast<FieldTable*>(mmGetPtr(table_))->LastInfo;
    if (f == nullptr) return 0;
    // The name and help tag are fixed arrays that may fill up without a terminator, hence strnlen.
    const std::string help(f->HelpTag, strnlen(f->HelpTag, sizeof f->HelpTag));
    if (!served_ || help != help_) {
      served_ = true;
      help_ = help;
      // The old member must be released before choosing, since Choose overwrites the fields that
      // Release uses to unlock it.
      Release();
      Choose(std::string(f->Name, strnlen(f->Name, sizeof f->Name)));
    }
    // When no member has the field with a help tag, the read returns 0 bytes.
    return fields_ != nullptr && fields_->Feed != nullptr ? fields_->Feed->Read(offset, buffer, length) : 0;
  }
  const void* Map(int32_t, uint32_t* length) override {
    if (length) *length = 0;
    return nullptr;
  }

 private:
  // On success the member stays locked and active with its table active until Release; each failed
  // member has those steps undone in reverse order before the next is tried.
  void Choose(const std::string& name) {
    auto* g = static_cast<VDB*>(mmGetPtr(group_));
    // An inactive group counts as having no members, since member handles are only given for an
    // active group.
    const uint32_t n = g->ActivateCount > 0 ? g->Count() : 0;
    for (uint32_t i = 0; i < n; i++) {
      const mmHandle h = GroupDatabaseGetMemberHandle(g, i);
      if (h == mmHNULL) continue;
      auto* m = static_cast<VDB*>(mmLock(h));
      if (!m->Activate()) {
        mmUnlock(h);
        continue;
      }
      if (FieldTable* t = m->Fields; t != nullptr) {
        t->Activate();
        // As in Take, the field found by Lookup is then read with Skipto(0).
        const FieldInfo* mf = t->Lookup(name.c_str(), 0) > 0 ? t->Skipto(0) : nullptr;
        if (mf != nullptr && mf->HelpTag[0] != 0) {
          member_ = h;
          vdb_ = m;
          fields_ = t;
          return;
        }
        t->DeActivate();
      }
      m->DeActivate();
      mmUnlock(h);
    }
  }

  void Release() {
    if (fields_ == nullptr) return;
    fields_->DeActivate();
    vdb_->DeActivate();
    mmUnlock(member_);
    fields_ = nullptr;
    vdb_ = nullptr;
    member_ = mmHNULL;
  }

  mmHandle table_;
  mmHandle group_;
  bool served_ = false;
  std::string help_;             // the help tag served last
  mmHandle member_ = mmHNULL;    // the member that serves it, locked and active
  VDB* vdb_ = nullptr;
  FieldTable* fields_ = nullptr;  // its field table, active
};

class GroupFieldTable final : public FieldTable {
 public:
  // The generic table holds the merged fields; every look-up and edit is passed on to it while
  // active.
  GroupFieldTable(mmHandle group, Config* info) : group_(group) { generic_ = GenericFieldTableCreate(nullptr, info); }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      table_ = static_cast<FieldTable*>(mmLock(generic_));
      table_->Activate();
      Private = table_->Private;
      // built_ keeps the merge to the first activation, so only the members present then are
      // merged.
      if (!built_) Build();
      Feed = table_->Feed;
    }
    return ActivateCount;
  }

  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      table_->DeActivate();
      mmUnlock(generic_);
      table_ = nullptr;
      Private = nullptr;
      Feed = nullptr;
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
  // built_ is set before anything can fail, so a merge is never retried.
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
    // Ids are numbered from 1 across the merged table, in the order fields are first met.
    int32_t running = 1;
    for (uint32_t i = 0; i < n; i++) {
      VDB* m = g->GetMember(i);
      if (m == nullptr || m->Fields == nullptr) continue;
      FieldTable* t = m->Fields;
      t->Activate();
      // Lookup with an empty name is taken as the member table's field count.
      int32_t count = t->Lookup("", 0);
      for (int32_t k = 0; k < count; k++) {
        FieldInfo* f = t->Skipto(k);
        if (f != nullptr) Take(*f, i, oneFamily, &running);
      }
      t->DeActivate();
    }
    mmUnlock(group_);
    // The pipe refers to self_, which must already be set; GroupFieldTableCreate does so before
    // the table can be activated.
    GenericGiveFieldTableAPipe(table_, GroupFieldTablePipeCreate(self_, group_));
  }

  void Take(const FieldInfo& f, uint32_t member, bool oneFamily, int32_t* running) {
    // A field not yet present is copied as new: it loses cFIELD_NESTED and records the index of
    // the member that defined it.
    if (table_->Lookup(f.Name, 0) == 0) {
      FieldInfo copy = f;
      copy.Flags &= ~cFIELD_NESTED;
      copy.Id = (*running)++;
      copy.Definer = member;
      table_->AddField(&copy);  // the table copies the lists
      return;
    }
    // In one family the first member's definition of each field stands unchanged.
    if (oneFamily) return;
    FieldInfo* have = table_->Skipto(0);
    if (have == nullptr) {
      CoreAssertText(false, "groupFi != NULL");
      return;
    }
    FieldInfo merged = *have;
    merged.Flags = (have->Flags | (f.Flags & cORED)) & ~(cANDED & ~(have->Flags & f.Flags));
    if (f.HelpTag[0] != 0) std::memcpy(merged.HelpTag, f.HelpTag, sizeof merged.HelpTag);
    // Kinds or types that disagree become 0; an unset index kind takes the other's, and two
    // different set ones become 3.
    if (merged.Kind != f.Kind) merged.Kind = 0;
    if (merged.Type != f.Type) merged.Type = 0;
    if (merged.IndexKind == 0) merged.IndexKind = f.IndexKind;
    else if (f.IndexKind != 0 && merged.IndexKind != f.IndexKind) merged.IndexKind = 3;
    mmHandle members = mmHNULL, names = mmHNULL;
    // Members stay only when both fields list them; Names2 is merged whenever the new field has
    // one.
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
    // The table is updated only when something differs; the temporary lists are freed after the
    // update either way.
    if (changed) table_->Update(0, &merged);
    if (members != mmHNULL) mmFree(members);
    if (names != mmHNULL) mmFree(names);
  }

  // Two absent lists count as equal, one absent and one present as changed.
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

 public:
  mmHandle self_ = mmHNULL;  // the table's own handle, which its pipe reads
};

}  // namespace

// self_ is filled right after creation, because Build hands the table's own handle to its pipe.
mmHandle GroupFieldTableCreate(mmHandle group, Config* info) {
  const mmHandle h = CoreObjectCreate<GroupFieldTable>(cPART_CATEGORY, group, info);
  if (h != mmHNULL) static_cast<GroupFieldTable*>(mmGetPtr(h))->self_ = h;
  return h;
}

mmHandle GroupFieldTablePipeCreate(mmHandle table, mmHandle group) {
  return CoreObjectCreate<GroupFieldPipe>(cPART_CATEGORY, table, group);
}
