// The group database and the group database list.
#include "lib/db/group/groupdb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/structidx.h"
#include "lib/base/errtrap.h"
#include "lib/util/miscutil.h"

namespace {

// address is null while the group is inactive; handle is kept at all times.
struct Member {
  VDB* address;  // while the group is active
  mmHandle handle;
};

// Returns fallback when the tag is absent.
const char* Text(Config* c, const char* tag, const char* fallback) {
  const char* v = ConfigGetItem(c, tag);
  return v != nullptr ? v : fallback;
}

// Stores the text with its terminator.
void StoreText(Config* c, const char* tag, const char* text) {
  ConfigStoreItem(c, tag, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// Returns the item's first byte, or 0 when the item is absent.
uint8_t ByteItem(Config* c, const char* tag) {
  const char* v = ConfigGetItem(c, tag);
  return v != nullptr ? static_cast<uint8_t>(v[0]) : 0;
}

// Tags starting with '!' or with one of these prefixes (compared without case) are copied from
// members.
bool CopiedTag(const char* tag) {
  return tag[0] == '!' || ut_strnicmp(tag, "CORE.", 5) == 0 || ut_strnicmp(tag, "ILSOPERATOR", 11) == 0 ||
         ut_strnicmp(tag, "I1.DEF", 6) == 0;
}

// Merges the settings of `m` (the member's DI) into `g` (the group's); `first` for the first member.
void MergeSettings(Config* g, Config* m, bool first) {
  // 1. Character set, while the group has not found a mix.
  if (ConfigGetNumericValue(g, "D101", 0) == 0) {
    // A missing character set counts as PC-437. The group keeps the first member's set; a later
    // different set sets D101 unless the pair is PC-437 and ISO-8859-1 either way round. Once D101
    // is set, this step is skipped for every later member.
    std::string gs = Text(g, "C00.ALL", "PC-437");
    std::string ms = Text(m, "C00.ALL", "PC-437");
    if (first) {
      StoreText(g, "C00.ALL", ms.c_str());
    } else if (ut_stricmp(gs.c_str(), ms.c_str()) != 0) {
      bool compatible = (ut_stricmp(gs.c_str(), "PC-437") == 0 && ut_stricmp(ms.c_str(), "ISO-8859-1") == 0) ||
                        (ut_stricmp(gs.c_str(), "ISO-8859-1") == 0 && ut_stricmp(ms.c_str(), "PC-437") == 0);
      if (!compatible) ConfigStoreNumericValue(g, "D101", 1);
    }
  }
  // 2. Numbering settings.
  if (ConfigGetNumericValue(g, "D100", 0) == 0) {
    // A missing N06 reads as 0xFFFF. The first member's :56 byte, N06 and N02.<N06> text are
    // copied to the group. A later member sets D100 when its :56 byte differs from the group's.
    // When both bytes are 0, it also sets D100 when exactly one side lacks N06, or when both N02
    // texts differ without case. For example, group N06 3 and member N06 5 compare N02.3 with
    // N02.5.
    uint8_t m56 = ByteItem(m, ":56");
    uint32_t mN06 = static_cast<uint32_t>(ConfigGetNumericValue(m, "N06", 0xFFFF));
    if (first) {
      char b[2] = {static_cast<char>(m56), 0};
      ConfigStoreItem(g, ":56", b, 2);
      ConfigStoreNumericValue(g, "N06", static_cast<int32_t>(mN06));
      if (mN06 != 0xFFFF) {
        char tag[32];
        std::snprintf(tag, sizeof tag, "N02.%u", mN06);
        StoreText(g, tag, Text(m, tag, ""));
      }
    } else {
      uint8_t g56 = ByteItem(g, ":56");
      uint32_t gN06 = static_cast<uint32_t>(ConfigGetNumericValue(g, "N06", 0xFFFF));
      if (m56 != g56) {
        ConfigStoreNumericValue(g, "D100", 1);
      } else if (m56 == 0) {
        if (mN06 != gN06 && (mN06 == 0xFFFF || gN06 == 0xFFFF)) {
          ConfigStoreNumericValue(g, "D100", 1);
        } else if (mN06 != 0xFFFF && gN06 != 0xFFFF) {
          char gt[32], mt[32];
          std::snprintf(gt, sizeof gt, "N02.%u", gN06);
          std::snprintf(mt, sizeof mt, "N02.%u", mN06);
          std::string gv = Text(g, gt, "");
          std::string mv = Text(m, mt, "");
          if (ut_stricmp(gv.c_str(), mv.c_str()) != 0) ConfigStoreNumericValue(g, "D100", 1);
        }
      }
    }
  }
  // 3. Copied items.
  std::vector<std::pair<std::string, std::string>> copied;
  // The member's copied items are gathered first and stored afterwards.
  const char* value;
  uint32_t length;
  for (const char* tag = ConfigFirstItem(m, &value, &length); tag; tag = ConfigNextItem(m, &value, &length))
    if (CopiedTag(tag)) copied.emplace_back(tag, std::string(value ? value : "", value ? length : 0));
  // A member's item fills a gap in the group, or overrides the group's value when it reads "1".
  // Other existing group values stay as they are. The comparison is on C strings, so a stored
  // terminator does not matter.
  for (const auto& [tag, v] : copied) {
    bool one = std::strcmp(v.c_str(), "1") == 0;
    if (ConfigGetItemLength(g, tag.c_str()) < 0 || one)
      ConfigStoreItem(g, tag.c_str(), v.data(), static_cast<uint32_t>(v.size()));
  }
  // 4. Subheading depth.
  uint32_t gd = static_cast<uint32_t>(ConfigGetNumericValue(g, "D08", 0));
  // The group's depth is the deepest member's: group 2 and member 3 give 3. It is also stored when
  // the group lacks D08.
  uint32_t md = static_cast<uint32_t>(ConfigGetNumericValue(m, "D08", 0));
  if (md > gd || ConfigGetItemLength(g, "D08") < 0) ConfigStoreNumericValue(g, "D08", static_cast<int32_t>(std::max(gd, md)));
}

// A database whose parts are group versions built over its members; owning_ decides whether
// Destroy also destroys the members.
class GroupDatabase final : public VDB {
 public:
  GroupDatabase(bool owning) : owning_(owning) { Type = cVDB_GROUP; }

  // The DI is locked while the field table is created from it. A non-null name is stored as L03.
  void SetParts(mmHandle self, const char* name) {
    parts_[0] = GroupDICreate(self);
    auto* di = static_cast<Config*>(mmLock(parts_[0]));
    parts_[1] = GroupFieldTableCreate(self, di);
    parts_[2] = GroupStopwordsCreate(self);
    parts_[7] = GroupDBHelpCreate(self);
    parts_[3] = GroupDCCreate(self);
    parts_[6] = GroupThesaurusCreate(self);
    parts_[5] = GroupRECreate(self);
    parts_[4] = GroupSECreate(self);
    parts_[8] = GroupTOCCreate(self);
    if (name != nullptr) {
      ConfigActivate(di);
      ConfigStoreItem(di, "L03", name, static_cast<uint32_t>(std::strlen(name) + 1));
      ConfigDeActivate(di);
    }
    mmUnlock(parts_[0]);
  }

  // The address is valid only while the group is active; it is null out of range.
  VDB* GetMember(uint32_t index) override {
    if (!CoreAssertActive(this)) return nullptr;
    return index < members_.size() ? members_[index].address : nullptr;
  }

  uint32_t Count() override { return static_cast<uint32_t>(members_.size()); }

  // A member whose Activate fails is refused and stays the caller's.
  bool AddMember(mmHandle member) override {
    if (!CoreAssertActive(this) || member == mmHNULL) return false;
    auto* m = static_cast<VDB*>(mmLock(member));
    if (!m->Activate()) {
      mmUnlock(member);
      return false;
    }
    // The accepted member stays active and locked for the group. Its settings are merged only when
    // it has a DI, with first true for the group's first member.
    members_.push_back({m, member});
    ConfigActivate(DI);
    bool first = members_.size() == 1;
    if (m->DI != nullptr) {
      ConfigActivate(m->DI);
      MergeSettings(DI, m->DI, first);
      ConfigDeActivate(m->DI);
    }
    SIInitializeGroupStructureIndexInformation(DI, m);
    ConfigDeActivate(DI);
    return true;
  }

  // Fails at the first member that fails; a group with no members passes.
  bool CheckConnection() override {
    if (!CoreAssertActive(this)) return false;
    for (auto& m : members_)
      if (!m.address->CheckConnection()) return false;
    return true;
  }

  // The group itself answers 0 when its DI has L02 and L01 equals id. Otherwise the result is the
  // index of the first member whose own FindMember finds id.
  int32_t FindMember(const char* id) override {
    if (!CoreAssertActive(this) || id == nullptr) return cNOT_FOUND;
    ConfigActivate(DI);
    bool own = ConfigGetItemLength(DI, "L02") >= 0 && ConfigGetItem(DI, "L01") != nullptr &&
               std::strcmp(ConfigGetItem(DI, "L01"), id) == 0;
    ConfigDeActivate(DI);
    if (own) return 0;
    for (size_t i = 0; i < members_.size(); i++)
      if (members_[i].address->FindMember(id) != cNOT_FOUND) return static_cast<int32_t>(i);
    return cNOT_FOUND;
  }

  QBFile* OpenFile(const char* id, const char* tag) override {
    int32_t which = FindMember(id);
    if (which == cNOT_FOUND) {
      CoreAssertText(false, "which != HIGHVAL(which)");
      return nullptr;
    }
    VDB* child = GetMember(static_cast<uint32_t>(which));
    if (child == nullptr) {
      CoreAssertText(false, "childvdb != NULL");
      return nullptr;
    }
    return child->OpenFile(id, tag);
  }

  // The clone is an owning group with no name. It is activated only so that AddMember accepts
  // members; members whose Clone returns null are skipped. The caller gets the unlocked handle.
  mmHandle Clone() override {
    if (!CoreAssertActive(this)) return mmHNULL;
    mmHandle h = GroupDatabaseCreate(nullptr);
    auto* g = static_cast<VDB*>(mmLock(h));
    g->Activate();
    for (auto& m : members_) {
      mmHandle c = m.address->Clone();
      if (c == mmHNULL) continue;
      if (!g->AddMember(c)) {
        // A clone that cannot be activated is not kept.
        auto* cv = static_cast<VDB*>(mmLock(c));
        cv->Destroy();
        mmFree(c);
      }
    }
    g->DeActivate();
    mmUnlock(h);
    return h;
  }

  bool Activate() override {
    // Nested activations only count. The first one locks the parts and then locks and activates
    // every member in order.
    if (ActivateCount++ > 0) return true;
    LockParts();
    for (size_t i = 0; i < members_.size(); i++) {
      auto* m = static_cast<VDB*>(mmLock(members_[i].handle));
      members_[i].address = m;
      if (!m->Activate()) {
        // Roll back: no member stays active, nothing stays locked.
        mmUnlock(members_[i].handle);
        members_[i].address = nullptr;
        // Members before the failed one are undone in reverse: if the third fails, the second and
        // then the first are deactivated and unlocked.
        for (size_t j = i; j-- > 0;) {
          members_[j].address->DeActivate();
          mmUnlock(members_[j].handle);
          members_[j].address = nullptr;
        }
        UnlockParts();
        ActivateCount = 0;
        return false;
      }
    }
    return true;
  }

  uint32_t DeActivate() override {
    // The last deactivation undoes Activate: members are deactivated and unlocked, their addresses
    // cleared, then the parts are unlocked.
    if (CoreDeActivateLast(this)) {
      for (auto& m : members_) {
        m.address->DeActivate();
        mmUnlock(m.handle);
        m.address = nullptr;
      }
      UnlockParts();
    }
    return ActivateCount;
  }

  // The parts go before the members: a part may still hold a member's part.
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    // Structure index information is released from the DI before the other parts go. The DI itself
    // is destroyed last, then the members, and only when the group owns them.
    auto* di = static_cast<Config*>(mmLock(parts_[0]));
    SITerminateStructureIndexInformation(di);
    for (int i = 1; i < 9; i++) {
      if (parts_[i] == mmHNULL) continue;
      DestroyPart(i, mmLock(parts_[i]));
      mmForceFree(parts_[i]);
      parts_[i] = mmHNULL;
    }
    ConfigDestroy(di);
    mmUnlock(parts_[0]);
    mmFree(parts_[0]);
    parts_[0] = mmHNULL;
    if (owning_) {
      for (auto& m : members_) {
        auto* v = static_cast<VDB*>(mmLock(m.handle));
        v->Destroy();
        mmFree(m.handle);
      }
    }
    members_.clear();
    CoreObjectEnd(this);
  }

  // Read by GroupDatabaseGetMemberHandle; mmHNULL when inactive or out of range.
  mmHandle MemberHandle(uint32_t index) {
    if (!CoreAssertActive(this)) return mmHNULL;
    return index < members_.size() ? members_[index].handle : mmHNULL;
  }

 private:
  // The VDB part pointers come from locking the part handles and stay valid until UnlockParts.
  void LockParts() {
    DI = static_cast<Config*>(mmLock(parts_[0]));
    Fields = static_cast<FieldTable*>(mmLock(parts_[1]));
    Stopwords = static_cast<SortedList*>(mmLock(parts_[2]));
    Dictionary = static_cast<DC*>(mmLock(parts_[3]));
    Search = static_cast<SE*>(mmLock(parts_[4]));
    Records = static_cast<RE*>(mmLock(parts_[5]));
    Thes = static_cast<Thesaurus*>(mmLock(parts_[6]));
    Help = static_cast<DBHelp*>(mmLock(parts_[7]));
    Contents = static_cast<TOC*>(mmLock(parts_[8]));
  }

  void UnlockParts() {
    for (mmHandle h : parts_) mmUnlock(h);
    ClearParts();
  }

  // Index 0, the DI, is not handled here: Destroy releases it with ConfigDestroy.
  static void DestroyPart(int i, void* p) {
    switch (i) {
      case 1: static_cast<FieldTable*>(p)->Destroy(); break;
      case 2: static_cast<SortedList*>(p)->Destroy(); break;
      case 3: static_cast<DC*>(p)->Destroy(); break;
      case 4: static_cast<SE*>(p)->Destroy(); break;
      case 5: static_cast<RE*>(p)->Destroy(); break;
      case 6: static_cast<Thesaurus*>(p)->Destroy(); break;
      case 7: static_cast<DBHelp*>(p)->Destroy(); break;
      case 8: static_cast<TOC*>(p)->Destroy(); break;
      default: break;
    }
  }

  // True from GroupDatabaseCreate and false from GroupDatabaseNotAGiftCreate.
  bool owning_;
  mmHandle parts_[9] = {};  // DI, field table, stopwords, DC, SE, RE, thesaurus, help, TOC
  std::vector<Member> members_;
};

// The parts are created after the object, because each one takes the group's own handle.
mmHandle CreateGroup(const char* name, bool owning) {
  mmHandle h = CoreObjectCreate<GroupDatabase>(cGROUP_CATEGORY, owning);
  static_cast<GroupDatabase*>(mmLock(h))->SetParts(h, name);
  mmUnlock(h);
  return h;
}

// Several database lists seen as one. Indexes run across the lists in the order they were added,
// and the added lists are owned.
class GroupDBList final : public DBList {
 public:
  uint32_t Activate() override {
    if (CoreActivateFirst(this))
      for (uint32_t i = 0; i < count_; i++) {
        lists_[i].address = static_cast<DBList*>(mmLock(lists_[i].handle));
        lists_[i].address->Activate();
      }
    return ActivateCount;
  }

  // Deactivating an inactive list only raises an assertion. The last deactivation deactivates and
  // unlocks every list.
  uint32_t DeActivate() override {
    if (ActivateCount == 0) {
      CoreAssertText(false, "dbl->ActivateCount > 0");
      return 0;
    }
    if (--ActivateCount == 0)
      for (uint32_t i = 0; i < count_; i++) {
        lists_[i].address->DeActivate();
        mmUnlock(lists_[i].handle);
        lists_[i].address = nullptr;
      }
    return ActivateCount;
  }

  // An active list is not destroyed. Otherwise every added list is destroyed and freed.
  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "dbl->ActivateCount == 0");
      return;
    }
    for (uint32_t i = 0; i < count_; i++) {
      static_cast<DBList*>(mmLock(lists_[i].handle))->Destroy();
      mmFree(lists_[i].handle);
    }
    count_ = 0;
    CoreObjectEnd(this);
  }

  // The list stays locked and active from here on. Adding past cGROUP_MAX_LISTS ends through
  // BadEnd.
  void AddList(mmHandle list) override {
    if (!CoreAssertActive(this) || list == mmHNULL) return;
    if (count_ >= cGROUP_MAX_LISTS) BadEnd(cBADEND_TOO_MANY_LISTS);
    lists_[count_].handle = list;
    lists_[count_].address = static_cast<DBList*>(mmLock(list));
    lists_[count_].address->Activate();
    count_++;
  }

  uint32_t Count() override {
    if (!CoreAssertActive(this)) return 0;
    uint32_t n = 0;
    for (uint32_t i = 0; i < count_; i++) n += lists_[i].address->Count();
    return n;
  }

  mmHandle GetConfig(uint32_t index) override {
    DBList* l = Reduce(&index);
    return l ? l->GetConfig(index) : mmHNULL;
  }

  mmHandle Open(uint32_t index, int32_t pass) override {
    DBList* l = Reduce(&index);
    return l ? l->Open(index, pass) : mmHNULL;
  }

  // The first list that finds the entry answers, offset by the counts of the lists before it. For
  // example, with 4 entries in the first list and a find at 2 in the second, the answer is 6.
  int32_t Find(int32_t a, int32_t b) override {
    return FirstFound([&](DBList* l) { return l->Find(a, b); });
  }

  int32_t FindByID(const char* id) override {
    return FirstFound([&](DBList* l) { return l->FindByID(id); });
  }

  bool Refresh() override {
    if (!CoreAssertActive(this)) return false;
    bool any = false;
    // Refresh is called before the or, so every list is refreshed. The result is true if any
    // refresh returned true.
    for (uint32_t i = 0; i < count_; i++) any = lists_[i].address->Refresh() || any;
    return any;
  }

 private:
  // Turns a global index into a list and that list's own index. For example, with counts 4 and 6,
  // index 7 becomes index 3 of the second list. An index past the total asserts and gives null.
  DBList* Reduce(uint32_t* index) {
    if (!CoreAssertActive(this) || count_ == 0) return nullptr;
    for (uint32_t i = 0; i < count_; i++) {
      uint32_t n = lists_[i].address->Count();
      if (*index < n) return lists_[i].address;
      *index -= n;
    }
    CoreAssertText(false, "i < GroupDBL->NumberDBLs");
    return nullptr;
  }

  template <class F>
  int32_t FirstFound(F ask) {
    if (!CoreAssertActive(this)) return cNOT_FOUND;
    uint32_t before = 0;
    for (uint32_t i = 0; i < count_; i++) {
      int32_t r = ask(lists_[i].address);
      if (r != cNOT_FOUND) return r + static_cast<int32_t>(before);
      before += lists_[i].address->Count();
    }
    return cNOT_FOUND;
  }

  struct Entry {
    DBList* address;
    mmHandle handle;
  };
  uint32_t count_ = 0;
  Entry lists_[cGROUP_MAX_LISTS + 1] = {};
};

}  // namespace

mmHandle GroupDatabaseCreate(const char* name) { return CreateGroup(name, true); }
mmHandle GroupDatabaseNotAGiftCreate(const char* name) { return CreateGroup(name, false); }

// Returns mmHNULL for a VDB that is not a group, or for an inactive group.
mmHandle GroupDatabaseGetMemberHandle(VDB* group, uint32_t index) {
  auto* g = dynamic_cast<GroupDatabase*>(group);
  return g != nullptr ? g->MemberHandle(index) : mmHNULL;
}

// The group's DI is a plain new configuration; the group handle is not used.
mmHandle GroupDICreate(mmHandle) { return ConfigCreate(); }

mmHandle GroupDBListCreate(void) { return CoreObjectCreate<GroupDBList>(cGROUP_CATEGORY); }
