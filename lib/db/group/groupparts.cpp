// The remaining group parts: the table of contents (the members' tables one after the
// other), the help (that of the first member with topics), the stopwords (the words every
// member stops) and the graphics (routed to the member that owns the database id).
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/base/errtrap.h"
#include "lib/util/sarray.h"

namespace {

constexpr int cPART_CATEGORY = 1;

VDB* Group(mmHandle group) { return static_cast<VDB*>(mmGetPtr(group)); }

// ---- table of contents ----

// The place of the group's contents. It outlives deactivation, as a member's does: a group
// that is a member of another is deactivated between the outer group's calls.
struct TocPosition {
  VDB* member;      // the current member, while active
  int32_t offset;   // top-level entries of the members before it
  uint32_t index;   // its index in the group
  bool placed;      // `entry` is the current member's current entry
  TocEntry entry;
};

class GroupTOC final : public TOC {
 public:
  explicit GroupTOC(mmHandle group) : group_(group) {
    hCurrentData = mmAlloc(sizeof(TocPosition), mmBLOCK | mmZERO, cPART_CATEGORY, 0);
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      pos_ = static_cast<TocPosition*>(mmLock(hCurrentData));
      Private = pos_;
      pos_->member = nullptr;
      // Hierarchical when any member's contents are; a member group knows only once active.
      Hierarchical = 0;
      VDB* g = Group(group_);
      for (uint32_t i = 0; g->GetMember(i) != nullptr; i++) {
        TOC* t = g->GetMember(i)->Contents;
        if (t == nullptr) continue;
        t->Activate();
        if (t->Hierarchical != 0) Hierarchical = 1;
        t->DeActivate();
      }
      if (!MakeCurrent(pos_->index, pos_->offset)) {
        pos_->placed = false;
        MakeCurrent(0, 0);
      }
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      Leave();
      mmUnlock(hCurrentData);
      pos_ = nullptr;
      Private = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (hCurrentData == mmHNULL) {
      CoreAssertText(false, "TOC->hCurrentData != mmHNULL");
    } else {
      mmFree(hCurrentData);
      hCurrentData = mmHNULL;
    }
    CoreObjectEnd(this);
  }

  // Every member with contents goes to its top; the first that has an entry is current,
  // and its first entry is the answer.
  bool Top(TocEntry* entry) override {
    if (!CoreAssertActive(this)) return false;
    Leave();
    pos_->placed = false;
    VDB* g = Group(group_);
    uint32_t first = UINT32_MAX;
    TocEntry found{};
    for (uint32_t i = 0; g->GetMember(i) != nullptr; i++) {
      TOC* t = g->GetMember(i)->Contents;
      if (t == nullptr) continue;
      t->Activate();
      TocEntry e{};
      if (t->Hierarchical != 0 && t->Top(&e) && first == UINT32_MAX) {
        first = i;
        found = e;
      }
      t->DeActivate();
    }
    // The members before the first hold no entries: its offset is 0.
    if (first == UINT32_MAX || !MakeCurrent(first, 0)) {
      MakeCurrent(0, 0);
      return false;
    }
    Place(found);
    if (entry != nullptr) *entry = found;
    return true;
  }

  bool Down(TocEntry* entry, int32_t n) override {
    TOC* t = Current();
    if (t == nullptr || entry == nullptr) return false;
    if (!pos_->placed && t->Hierarchical != 0) {
      // No place yet: the walk starts from the top.
      TocEntry top{};
      if (!t->Top(&top)) return false;
      Place(top);
    }
    if (pos_->placed && t->Hierarchical != 0 && !TocTopLevel(&pos_->entry)) {
      if (!t->Down(entry, n)) return false;
      Place(*entry);
      return true;
    }
    if (n < 0) return false;
    uint32_t startIndex = pos_->index;
    int32_t startOffset = pos_->offset;
    bool ok = false;
    if (n >= pos_->offset) {
      ok = t->Down(entry, n - pos_->offset);
      while (!ok) {
        int32_t offset = pos_->offset + TopCount(pos_->index);
        if (Group(group_)->GetMember(pos_->index + 1) == nullptr || n < offset) break;
        if (!MakeCurrent(pos_->index + 1, offset)) break;
        t = Current();
        ok = t->Top(entry) && t->Down(entry, n - pos_->offset);
      }
    } else {
      while (pos_->index > 0 && pos_->offset > n) {
        uint32_t previous = pos_->index - 1;
        int32_t count = TopCount(previous);
        if (!MakeCurrent(previous, pos_->offset - count)) break;
        Current()->Top(entry);
      }
      t = Current();
      ok = t != nullptr && n >= pos_->offset && t->Down(entry, n - pos_->offset);
    }
    if (!ok) {
      // A failed walk leaves the place where it was.
      if (pos_->index != startIndex) MakeCurrent(startIndex, startOffset);
      return false;
    }
    entry->Number = n;
    Place(*entry);
    return true;
  }

  bool DownFirst(TocEntry* entry) override {
    TOC* t = Current();
    if (t == nullptr || (!pos_->placed && t->Hierarchical != 0) || !t->DownFirst(entry)) return false;
    Place(*entry);
    return true;
  }

  bool Up(TocEntry* entry) override {
    TOC* t = Current();
    if (t == nullptr || (!pos_->placed && t->Hierarchical != 0) || !t->Up(entry)) return false;
    if (TocTopLevel(entry)) entry->Number += pos_->offset;
    Place(*entry);
    return true;
  }

  bool FindRecord(const char* id, int32_t record, const char* field, TocEntry* entry) override {
    if (!CoreAssertActive(this)) return false;
    VDB* g = Group(group_);
    uint32_t which = pos_->index;
    if (id != nullptr) {
      int32_t w = g->FindMember(id);
      if (w == cNOT_FOUND) return false;
      which = static_cast<uint32_t>(w);
    }
    const uint32_t old = pos_->index;
    const int32_t oldOffset = pos_->offset;
    if (which != old && (g->GetMember(which) == nullptr || !MakeCurrent(which, 0))) {
      MakeCurrent(old, oldOffset);
      return false;
    }
    TOC* t = Current();
    if (t == nullptr || !t->FindRecord(id, record, field, entry)) {
      // Another member's failed find leaves the old place; the current member's loses its own.
      if (which != old) MakeCurrent(old, oldOffset);
      else pos_->placed = false;
      return false;
    }
    // The offset stays what it means: the top-level entries of the members before.
    if (which != old) pos_->offset = EntriesBefore(which);
    if (TocTopLevel(entry)) entry->Number += pos_->offset;
    Place(*entry);
    return true;
  }

  // The entries of the current list: below the top, the current member's; at the top, every
  // member's. The place stays where it is.
  int32_t EntryCount() override {
    TOC* t = Current();
    if (t == nullptr) return 0;
    if (pos_->placed && t->Hierarchical != 0 && !TocTopLevel(&pos_->entry)) return t->EntryCount();
    return EntriesBefore(UINT32_MAX);
  }

  bool CurrentEntry(char* id, int32_t* record, char* field) override {
    TOC* t = Current();
    if (t == nullptr) return false;
    if (id != nullptr && pos_->member->DI != nullptr) {
      ConfigActivate(pos_->member->DI);
      const char* l01 = ConfigGetItem(pos_->member->DI, "L01");
      if (l01 != nullptr) std::strcpy(id, l01);
      ConfigDeActivate(pos_->member->DI);
    }
    return t->CurrentEntry(id, record, field);
  }

 private:
  mmHandle group_;
  TocPosition* pos_ = nullptr;

  TOC* Current() {
    if (!CoreAssertActive(this) || pos_->member == nullptr) return nullptr;
    return pos_->member->Contents;
  }
  void Leave() {
    if (pos_->member != nullptr && pos_->member->Contents != nullptr) pos_->member->Contents->DeActivate();
    pos_->member = nullptr;
  }
  void Place(const TocEntry& e) {
    pos_->entry = e;
    pos_->placed = true;
  }
  // The top-level entries of member `index`. The current member is counted where it stands
  // when that is its top level; any other is first sent to its top, which moves nothing the
  // group relies on (a member becomes current only through its top or a find).
  int32_t TopCount(uint32_t index) {
    if (index == pos_->index && pos_->member != nullptr && pos_->placed &&
        (pos_->member->Contents->Hierarchical == 0 || TocTopLevel(&pos_->entry)))
      return pos_->member->Contents->EntryCount();
    VDB* m = Group(group_)->GetMember(index);
    TOC* t = m != nullptr ? m->Contents : nullptr;
    if (t == nullptr) return 0;
    t->Activate();
    int32_t n = 0;
    TocEntry e{};
    if (t->Hierarchical == 0) n = t->EntryCount();
    else if (t->Top(&e)) n = t->EntryCount();
    t->DeActivate();
    if (index == pos_->index) pos_->placed = false;  // the current member moved to its top
    return n;
  }
  int32_t EntriesBefore(uint32_t index) {
    int32_t total = 0;
    VDB* g = Group(group_);
    for (uint32_t i = 0; i < index && g->GetMember(i) != nullptr; i++) total += TopCount(i);
    return total;
  }
  // Member `index` becomes current with `offset`, its contents active; what it leaves is
  // deactivated.
  bool MakeCurrent(uint32_t index, int32_t offset) {
    VDB* m = Group(group_)->GetMember(index);
    if (m == nullptr || m->Contents == nullptr) return false;
    Leave();
    m->Contents->Activate();
    pos_->member = m;
    pos_->offset = offset;
    pos_->index = index;
    return true;
  }
};

// ---- help ----

class GroupDBHelp final : public DBHelp {
 public:
  explicit GroupDBHelp(mmHandle group) : group_(group) {
    PrivateHandle = mmAlloc(16, mmBLOCK | mmZERO, cPART_CATEGORY, 0);
  }
  uint32_t Activate() override {
    if (ActivateCount > 0) return ++ActivateCount;
    VDB* g = Group(group_);
    if (member_ == mmHNULL) {
      if (GroupDatabaseGetMemberHandle(g, 0) == mmHNULL) {
        CoreAssertText(false, "0");
        return 0;
      }
      member_ = Choose(g);
    }
    m_ = static_cast<VDB*>(mmLock(member_));
    if (!m_->Activate() || m_->Help == nullptr) {
      if (m_->ActivateCount > 0) m_->DeActivate();
      mmUnlock(member_);
      m_ = nullptr;
      return 0;
    }
    m_->Help->Activate();
    Data = m_->Help->Data;
    Private = m_->Help->Private;
    return ++ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this) && m_ != nullptr) {
      m_->Help->DeActivate();
      m_->DeActivate();
      mmUnlock(member_);
      m_ = nullptr;
      Data = nullptr;
      Private = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (PrivateHandle == mmHNULL) {
      CoreAssertText(false, "dh->PrivateHandle != mmHNULL");
    } else {
      mmFree(PrivateHandle);
      PrivateHandle = mmHNULL;
    }
    CoreObjectEnd(this);
  }
  int32_t TextLength(const void* a) override { return On() ? m_->Help->TextLength(a) : 0; }
  int32_t TopicCount() override { return On() ? m_->Help->TopicCount() : 0; }
  int32_t GetTopic(int32_t n, HelpTopic* out) override { return On() ? m_->Help->GetTopic(n, out) : 0; }
  int32_t KeywordCount() override { return On() ? m_->Help->KeywordCount() : 0; }
  int32_t GetKeyword(int32_t n, HelpKeyword* out) override { return On() ? m_->Help->GetKeyword(n, out) : 0; }
  int32_t FindKeyword(const char* k) override { return On() ? m_->Help->FindKeyword(k) : cNOT_FOUND; }
  int32_t GetKeywordTopic(int32_t n, int32_t i) override { return On() ? m_->Help->GetKeywordTopic(n, i) : 0; }
  int32_t SetFileType(int32_t type) override { return On() ? m_->Help->SetFileType(type) : 0; }
  int32_t SelectFileTypeTopic(int32_t n) override { return On() ? m_->Help->SelectFileTypeTopic(n) : 0; }
  int32_t DefaultTopic() override { return On() ? m_->Help->DefaultTopic() : 0; }

 private:
  mmHandle group_;
  mmHandle member_ = mmHNULL;  // the member whose help is shown, for the life of the object
  VDB* m_ = nullptr;

  // The first member whose help has topics; member 0 when none has.
  static mmHandle Choose(VDB* g) {
    for (uint32_t i = 0;; i++) {
      const mmHandle h = GroupDatabaseGetMemberHandle(g, i);
      if (h == mmHNULL) return GroupDatabaseGetMemberHandle(g, 0);
      VDB* m = static_cast<VDB*>(mmLock(h));
      bool topics = false;
      if (m->Activate()) {
        if (m->Help != nullptr) {
          m->Help->Activate();
          topics = m->Help->TopicCount() > 0;
          m->Help->DeActivate();
        }
        m->DeActivate();
      }
      mmUnlock(h);
      if (topics) return h;
    }
  }
  bool On() {
    if (m_ != nullptr) return true;
    CoreNotOffered();
    return false;
  }
};

// ---- stopwords ----

class GroupStopwords final : public SortedList {
 public:
  explicit GroupStopwords(mmHandle group) : group_(group) {}

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      prefix_.clear();
      for (SortedList* l : Lists()) l->Activate();
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      for (SortedList* l : Lists()) l->DeActivate();
      Drop();
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    Drop();
    CoreObjectEnd(this);
  }

  bool Seek(const char* key, uint32_t length, const char* prefix, SortedListItem* item) override {
    if (!CoreAssertActive(this)) return false;
    if (prefix != nullptr) prefix_ = std::string(prefix).substr(0, 100);
    std::vector<SortedList*> lists = Lists();
    if (lists.empty()) return false;
    SortedListItem scratch{};
    if (item == nullptr) item = &scratch;
    for (SortedList* l : lists) {
      if (!prefix_.empty()) Drop();
      if (!l->Seek(key, length, Prefix(), item)) return false;
    }
    remembered_ = item->key != nullptr ? std::string(item->key, item->keyLength) : std::string(key, length);
    hasKey_ = true;
    // The shared list, once made, stands where the seek found the word.
    if (list_ != nullptr) {
      SortedListItem at{};
      list_->Seek(remembered_.c_str(), static_cast<uint32_t>(remembered_.size()), Prefix(), &at);
    }
    return true;
  }
  bool First(SortedListItem* item) override { return Build() && list_->First(item); }
  bool Last(SortedListItem* item) override { return Build() && list_->Last(item); }
  bool Next(SortedListItem* item) override { return Position() && list_->Next(item); }
  bool Previous(SortedListItem* item) override { return Position() && list_->Previous(item); }
  void Current(SortedListItem* item) override {
    if (list_ != nullptr) {
      list_->Current(item);
      return;
    }
    *item = SortedListItem{};
    item->key = remembered_.c_str();
    item->keyLength = static_cast<uint32_t>(remembered_.size());
  }
  uint32_t Count() override {
    uint32_t n = 0;
    SortedListItem item{};
    for (bool on = First(&item); on; on = Next(&item)) n++;
    return n;
  }

 private:
  mmHandle group_;
  std::string prefix_;
  std::string remembered_;
  bool hasKey_ = false;
  mmHandle listHandle_ = mmHNULL;
  SortedList* list_ = nullptr;

  const char* Prefix() const { return prefix_.empty() ? nullptr : prefix_.c_str(); }

  std::vector<SortedList*> Lists() {
    std::vector<SortedList*> out;
    VDB* g = Group(group_);
    for (uint32_t i = 0; g->GetMember(i) != nullptr; i++)
      if (SortedList* l = g->GetMember(i)->Stopwords) out.push_back(l);
    return out;
  }

  void Drop() {
    if (list_ == nullptr) return;
    list_->DeActivate();
    list_->Destroy();
    mmUnlock(listHandle_);
    mmFree(listHandle_);
    list_ = nullptr;
    listHandle_ = mmHNULL;
  }

  // The words of the first member's list that every other member's list holds.
  bool Build() {
    if (!CoreAssertActive(this)) return false;
    if (list_ != nullptr) return true;
    std::vector<SortedList*> lists = Lists();
    if (lists.empty()) return false;
    SArray words;
    SArrayPtrCreate(&words);
    SArrayActivate(&words);
    uint32_t n = 0;
    SortedListItem item{};
    std::vector<std::string> first;
    for (bool on = lists[0]->First(&item); on; on = lists[0]->Next(&item))
      first.emplace_back(item.key, item.keyLength);
    for (const std::string& w : first) {
      bool everywhere = true;
      for (size_t k = 1; k < lists.size() && everywhere; k++) {
        SortedListItem scratch{};
        everywhere = lists[k]->Seek(w.c_str(), static_cast<uint32_t>(w.size()), Prefix(), &scratch);
      }
      if (everywhere) SArraySet(&words, n++, w.c_str());
    }
    SArrayDeActivate(&words);
    listHandle_ = SortedListCreate(words, nullptr);
    list_ = static_cast<SortedList*>(mmLock(listHandle_));
    list_->Activate();
    return true;
  }

  bool Position() {
    if (list_ == nullptr) {
      if (!hasKey_) return false;
      if (!Build()) return false;
      SortedListItem scratch{};
      list_->Seek(remembered_.c_str(), static_cast<uint32_t>(remembered_.size()), Prefix(), &scratch);
    }
    return true;
  }
};

// ---- graphics ----

class GroupGraf final : public Graf {
 public:
  explicit GroupGraf(mmHandle group) : group_(group) {}
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) ForEach([](Graf* g) { g->Activate(); });
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLastText(this, "gp->ActivateCount > 0")) ForEach([](Graf* g) { g->DeActivate(); });
    return ActivateCount;
  }
  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "gp->ActivateCount == 0");
      return;
    }
    CoreObjectEnd(this);
  }
  bool Fetch(const char* id, const char* reference, GrafFile* out) override {
    if (!CoreAssertActive(this)) return false;
    VDB* g = Group(group_);
    int32_t which = id != nullptr ? g->FindMember(id) : cNOT_FOUND;
    VDB* m = which != cNOT_FOUND ? g->GetMember(static_cast<uint32_t>(which)) : nullptr;
    if (m == nullptr || m->Graphics == nullptr) {
      SetError(cBADEND_NO_MEMBER);
      return false;
    }
    return m->Graphics->Fetch(id, reference, out);
  }

 private:
  mmHandle group_;
  template <class F>
  void ForEach(F f) {
    VDB* g = Group(group_);
    for (uint32_t i = 0; g->GetMember(i) != nullptr; i++)
      if (Graf* p = g->GetMember(i)->Graphics) f(p);
  }
};

}  // namespace

mmHandle GroupStopwordsCreate(mmHandle group) { return CoreObjectCreate<GroupStopwords>(cPART_CATEGORY, group); }
mmHandle GroupDBHelpCreate(mmHandle group) { return CoreObjectCreate<GroupDBHelp>(cPART_CATEGORY, group); }
mmHandle GroupTOCCreate(mmHandle group) { return CoreObjectCreate<GroupTOC>(cPART_CATEGORY, group); }
mmHandle GroupGrafCreate(mmHandle group) { return CoreObjectCreate<GroupGraf>(cPART_CATEGORY, group); }
