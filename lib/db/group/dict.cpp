// The merged dictionary, the group dictionary and the dictionary scroller.
#include "lib/db/group/dict.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/db/group/scrollers.h"
#include "lib/util/miscutil.h"

namespace {

// Allocator category for the dictionary objects made by MergedDCCreate and GroupDCCreate.
constexpr int cDC_CATEGORY = 1;
// Allocator category for the zeroed block that holds a group dictionary's scroller.
constexpr int cDC_DATA_CATEGORY = 2;

// One member of a merged dictionary. records is set only by Take and Fold, so it is nonzero just
// for members sitting on the current merged entry; owned is non-null only for members added by
// handle.
struct MemberDC {
  uint32_t records;  // the member's records at the merged entry; 0 when it lacks the entry
  mmHandle owned;
  DC* dc;
  uint32_t groupMember;  // the member's index in the group (members without a dictionary are not here)
};

// A scroll item holds its term in the first cSCROLL_KEY bytes and the text that sampling compares
// from that offset on.
const char* ItemKey(const void* item) { return static_cast<const char*>(item) + cSCROLL_KEY; }

// Each member keeps its own cursor; m_ is the merged entry built from them, and supplier_ is the
// member that last supplied or folded into it.
class MergedDC final : public DC {
 public:
  explicit MergedDC(mmHandle group) : group_(group) { m_.Status = cDC_BEFORE_FIRST; }

  // The member is activated here, and Destroy balances that. With a negative groupMember the index
  // is the member's position, so two members added with -1 get 0 and 1.
  void Add(DC* dc, mmHandle owned, int32_t groupMember) {
    dc->Activate();
    uint32_t index = groupMember >= 0 ? static_cast<uint32_t>(groupMember) : static_cast<uint32_t>(members_.size());
    members_.push_back({0, owned, dc, index});
  }

  // Only the first activation locks the group; with a null group vdb_ stays null and LoadRecords
  // routes no records.
  uint32_t Activate() override {
    if (CoreActivateFirst(this) && group_ != mmHNULL) vdb_ = static_cast<VDB*>(mmLock(group_));
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this) && group_ != mmHNULL) {
      mmUnlock(group_);
      vdb_ = nullptr;
    }
    return ActivateCount;
  }
  // Every member is deactivated, but only members added by handle are destroyed and freed; the
  // others stay the caller's.
  void Destroy() override {
    for (auto& m : members_) {
      m.dc->DeActivate();
      if (m.owned != mmHNULL) {
        m.dc->Destroy();
        mmFree(m.owned);
      }
    }
    members_.clear();
    CoreObjectEnd(this);
  }

  // All members move, then Lowest picks the lowest of their entries as the merged one.
  bool SetIndex(const char* start, const char* index) override {
    StartAll([&](DC* dc) { dc->SetIndex(start, index); });
    Lowest(nullptr);
    return m_.Status == cDC_ENTRY;
  }
  // Passing the term lets a member that sits exactly on it win over members on lower entries.
  bool Seek(const char* term) override {
    StartAll([&](DC* dc) { dc->Seek(term); });
    Lowest(term);
    return m_.Status == cDC_ENTRY;
  }
  bool First() override {
    StartAll([](DC* dc) { dc->First(); });
    Lowest(nullptr);
    return m_.Status == cDC_ENTRY;
  }
  bool Last() override {
    StartAll([](DC* dc) { dc->Last(); });
    Highest();
    return m_.Status == cDC_ENTRY;
  }
  // Only members at or before the merged entry advance. Members already beyond it keep their
  // place, because their entry is still ahead. For example, with members on "apple" and "banana"
  // and the merged entry "apple", only the first one moves.
  bool Next() override {
    for (auto& m : members_) {
      DictEntry e;
      m.dc->Current(&e, true);
      if (e.Status == cDC_AFTER_LAST) continue;
      if (e.Status != cDC_BEFORE_FIRST && DictEntryCompare(&e, &m_) > 0) continue;
      m.dc->Next();
      m.dc->Current(nullptr, false);
    }
    Lowest(nullptr);
    return m_.Status == cDC_ENTRY;
  }
  // This mirrors Next: only members at or after the merged entry step back, and Highest then picks
  // the new merged entry.
  bool Previous() override {
    for (auto& m : members_) {
      DictEntry e;
      m.dc->Current(&e, true);
      if (e.Status == cDC_BEFORE_FIRST) continue;
      if (e.Status != cDC_AFTER_LAST && DictEntryCompare(&e, &m_) < 0) continue;
      m.dc->Previous();
      m.dc->Current(nullptr, false);
    }
    Highest();
    return m_.Status == cDC_ENTRY;
  }
  // The merged entry is already computed, so the wait flag is not used.
  int32_t Current(DictEntry* entry, bool) override {
    if (entry != nullptr) *entry = m_;
    return m_.Status;
  }
  // n indexes the records of the current entry as if the members' records were laid end to end.
  // For example, with 3 records in member 0 and 5 in member 2, n = 4 loads record 1 of member 2.
  // The call returns false when n is at or past the total.
  bool LoadRecords(uint32_t n) override {
    uint64_t before = 0;
    for (size_t i = 0; i < members_.size(); i++) {
      uint64_t upto = before + members_[i].records;
      if (n < upto) {
        if (vdb_ != nullptr && vdb_->Records != nullptr && vdb_->Records->ActivateCount > 0)
          vdb_->Records->SetMember(members_[i].groupMember);
        members_[i].dc->SetReadAhead(readAhead_);
        return members_[i].dc->LoadRecords(static_cast<uint32_t>(n - before));
      }
      before = upto;
    }
    return false;
  }
  void SetReadAhead(uint32_t count) override { readAhead_ = count; }
  // The value goes to the member that last supplied or folded into the current entry; it returns 0
  // when there are no members.
  int32_t ForwardToMember(int32_t value) override {
    if (supplier_ >= members_.size()) return 0;
    return members_[supplier_].dc->ForwardToMember(value);
  }
  // The sum of the members' scroller counts; a member without a scroller adds nothing.
  uint32_t TotalCount() override {
    uint32_t total = 0;
    for (auto& m : members_)
      if (m.dc->Thumb != nullptr) total += static_cast<uint32_t>(m.dc->Thumb->Count());
    return total;
  }
  uint32_t SampleKeys(Array* keys, uint32_t wanted) override;

 private:
  // Gives the move to every member and starts each member's fetch without waiting.
  template <class Move>
  void StartAll(Move move) {
    for (auto& m : members_) {
      move(m.dc);
      m.dc->Current(nullptr, false);
    }
  }

  // Taking an entry clears every member's record count, so that LoadRecords sees only this
  // member's records.
  void Take(const DictEntry& e, size_t i) {
    m_ = e;
    supplier_ = i;
    for (auto& m : members_) m.records = 0;
    members_[i].records = e.NR;
  }

  // The lowest of the members' entries after a forward move; with `sought`, a member on that
  // exact term wins over lower ones.
  void Lowest(const char* sought) {
    // With no members the merged dictionary is at its end after any forward move.
    if (members_.empty()) {
      m_ = DictEntry{};
      m_.Status = cDC_AFTER_LAST;
      return;
    }
    bool exact = false;
    for (size_t i = 0; i < members_.size(); i++) {
      DictEntry e;
      members_[i].dc->Current(&e, true);
      // The first member, or any member while no real entry has been found, replaces the merged
      // entry. If no member is on an entry, m_ keeps the state of the last member examined.
      if (i == 0 || m_.Status != cDC_ENTRY) {
        Take(e, i);
        continue;
      }
      if (e.Status != cDC_ENTRY) continue;
      int c = DictEntryCompare(&e, &m_);
      // Equal entries (same CO and FA) fold into one, with their counts summed.
      if (c == 0) {
        Fold(e, i);
      } else if (c > 0) {
        // A higher entry wins only when its term matches the sought term exactly and with case.
        // After such a match, lower entries no longer replace it.
        if (sought != nullptr && std::strcmp(e.TM, sought) == 0) {
          Take(e, i);
          exact = true;
        }
      } else if (!exact) {
        Take(e, i);
      }
    }
  }

  void Highest() {
    // With no members the merged dictionary is before its start after any backward move.
    if (members_.empty()) {
      m_ = DictEntry{};
      m_.Status = cDC_BEFORE_FIRST;
      return;
    }
    for (size_t i = 0; i < members_.size(); i++) {
      DictEntry e;
      members_[i].dc->Current(&e, true);
      if (i == 0 || m_.Status != cDC_ENTRY) {
        Take(e, i);
        continue;
      }
      if (e.Status != cDC_ENTRY) continue;
      int c = DictEntryCompare(&e, &m_);
      if (c == 0) Fold(e, i);
      else if (c > 0) Take(e, i);
    }
  }

  // Counts are added with GroupAddCounts. The folded member becomes the supplier and keeps its
  // record count, so LoadRecords can reach its records.
  void Fold(const DictEntry& e, size_t i) {
    m_.NH = GroupAddCounts(m_.NH, e.NH);
    m_.NR = GroupAddCounts(m_.NR, e.NR);
    members_[i].records = e.NR;
    supplier_ = i;
  }

  mmHandle group_;
  VDB* vdb_ = nullptr;
  DictEntry m_{};
  size_t supplier_ = 0;
  // Handed to the member whose record LoadRecords reads.
  uint32_t readAhead_ = 0;
  std::vector<MemberDC> members_;
};

// Returns how many keys were written into keys, sorted and with duplicates removed; a null array
// gives 0.
uint32_t MergedDC::SampleKeys(Array* keys, uint32_t wanted) {
  if (keys == nullptr) return 0;
  std::vector<uint32_t> counts;
  uint64_t total = 0;
  for (auto& m : members_) {
    uint32_t c = m.dc->Thumb != nullptr ? static_cast<uint32_t>(m.dc->Thumb->Count()) : 0;
    counts.push_back(c);
    total += c;
  }
  ArrayActivate(keys);
  uint32_t out = 0;
  char largest[cSCROLL_ITEM] = {};
  bool haveLargest = false;
  for (size_t i = 0; i < members_.size(); i++) {
    // Quotas in 64 bits: wanted x count overflows 32 bits for large dictionaries.
    uint64_t quota = wanted < total ? static_cast<uint64_t>(wanted) * counts[i] / total : counts[i];
    if (quota == 0 || members_[i].dc->Thumb == nullptr) continue;
    Array work;
    ArrayPtrCreate(&work, cSCROLL_ITEM, mmHNULL, 0);
    ArrayActivate(&work);
    uint32_t k = static_cast<uint32_t>(members_[i].dc->Thumb->GetKeys(&work));
    for (uint64_t j = 0; j < quota && j < k; j++) {
      // Evenly spaced picks: with k = 30 keys and a quota of 3, the picks are 0, 10 and 20.
      uint64_t at = j * k / quota;
      CoreAssertText(at < k, "((memberTotalKeys * j) / memberTotalOfKeys[i]) < memberTotalKeys");
      std::memcpy(ArrayOf(keys, out), ArrayOf(&work, static_cast<uint32_t>(at)), cSCROLL_ITEM);
      out++;
    }
    // The highest last key over all members is remembered, because spaced picks can miss a
    // dictionary's end.
    if (k > 0) {
      const void* lastItem = ArrayOf(&work, k - 1);
      if (!haveLargest || ut_stricmp(ItemKey(lastItem), ItemKey(largest)) > 0) {
        std::memcpy(largest, lastItem, cSCROLL_ITEM);
        haveLargest = true;
      }
    }
    ArrayDeActivate(&work);
    ArrayDestroy(&work, 0);
  }
  // The sample is always sorted, whichever member had keys.
  if (out > 1) ArrayQsort(keys, out, ScrollHelperCompareKeys);
  // The largest key is appended only when it sorts after the sample's last key, so the sample
  // stays sorted and reaches the end of the merged list.
  if (haveLargest && (out == 0 || ut_stricmp(ItemKey(largest), ItemKey(ArrayOf(keys, out - 1))) > 0)) {
    std::memcpy(ArrayOf(keys, out), largest, cSCROLL_ITEM);
    out++;
  }
  if (out > 1) out = ArrayDeDupe(keys, out, ScrollHelperCompareKeys);
  ArrayDeActivate(keys);
  return out;
}

// The dictionary scroller.
class DictScroller final : public Scroller {
 public:
  // Keeps a scroll helper filled lazily from the dictionary's SampleKeys; stale_ asks for a refill
  // before the next count, lookup or skip.
  explicit DictScroller(DC* dc) : dc_(dc) { ScrollHelperPtrCreate(&helper_); }

  // The first activation rebuilds the helper but keeps its range, and marks it stale so that the
  // first use samples again.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      uint32_t range = helper_.range;
      ScrollHelperPtrCreate(&helper_);
      helper_.range = range;
      ScrollHelperActivate(&helper_);
      stale_ = true;
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      ScrollHelperDeActivate(&helper_);
      ScrollHelperDestroy(&helper_);
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CoreObjectEnd(this);
  }
  int32_t Count() override {
    if (!CoreAssertActive(this)) return 0;
    Refresh();
    return static_cast<int32_t>(ScrollHelperCount(&helper_));
  }
  // With a null key: the dictionary's current ordering text, whole.
  int32_t GetIndexCollating(const char* key) override {
    if (!CoreAssertActive(this)) return -1;
    Refresh();
    DictEntry e{};
    if (key == nullptr) {
      dc_->Current(&e, true);
      e.CO[sizeof e.CO - 1] = 0;
      key = e.CO;
    }
    return ScrollHelperGetIndexCollating(&helper_, key);
  }
  // The item's term is copied into a terminated buffer and sought in the dictionary. The item is
  // returned only when that seek lands on an entry.
  void* Skipto(int32_t index) override {
    if (!CoreAssertActive(this)) return nullptr;
    Refresh();
    auto* item = static_cast<char*>(ScrollHelperSkipto(&helper_, index));
    if (item == nullptr) return nullptr;
    char term[cSCROLL_KEY + 1] = {};
    std::memcpy(term, item, cSCROLL_KEY);
    return dc_->Seek(term) ? item : nullptr;
  }
  int32_t GetKeys(Array* keys) override {
    if (!CoreAssertActive(this)) return 0;
    return ScrollHelperGetKeys(&helper_, keys);
  }
  // A new range marks the sample stale, so the next Count, Skipto or GetIndexCollating samples
  // again with it.
  uint32_t SetRange(uint32_t range) override {
    if (!CoreAssertActive(this)) return 0;
    stale_ = true;
    return ScrollHelperSetRange(&helper_, range);
  }

 private:
  // Rebuilds the helper from nothing with the same range, then adds the keys that SampleKeys
  // returns when asked for that many.
  void Refresh() {
    if (!stale_) return;
    stale_ = false;
    uint32_t range = helper_.range;
    ScrollHelperDeActivate(&helper_);
    ScrollHelperDestroy(&helper_);
    ScrollHelperPtrCreate(&helper_);
    helper_.range = range;
    ScrollHelperActivate(&helper_);
    Array sample;
    ArrayPtrCreate(&sample, cSCROLL_ITEM, mmHNULL, 0);
    uint32_t n = dc_->SampleKeys(&sample, range);
    ArrayActivate(&sample);
    for (uint32_t i = 0; i < n; i++) ScrollHelperAddItem(&helper_, ArrayOf(&sample, i));
    ArrayDeActivate(&sample);
    ArrayDestroy(&sample, 0);
  }

  DC* dc_;
  ScrollHelper helper_;
  bool stale_ = true;
};

// The group dictionary: a merged dictionary over the members' dictionaries, built at the
// first activation from the members present then.
class GroupDC final : public DC {
 public:
  explicit GroupDC(mmHandle group) : group_(group) {}

  // Members without a dictionary are skipped, so the merged member positions can differ from the
  // group indexes that are passed along. Private is shared with the merged dictionary.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      auto* g = static_cast<VDB*>(mmLock(group_));
      merged_ = MergedDCCreate(group_);
      m_ = static_cast<DC*>(mmLock(merged_));
      m_->Activate();
      for (uint32_t i = 0; i < g->Count(); i++) {
        VDB* member = g->GetMember(i);
        if (member != nullptr && member->Dictionary != nullptr)
          MergedDCAddMember(m_, member->Dictionary, static_cast<int32_t>(i));
      }
      mmUnlock(group_);
      Private = m_->Private;
      MakeScroller();
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    // The scroller is dropped before the merged dictionary, because it reads it.
    if (CoreDeActivateLast(this)) {
      DropScroller();
      if (index_ != mmHNULL) mmFree(index_);
      index_ = mmHNULL;
      m_->DeActivate();
      m_->Destroy();
      mmUnlock(merged_);
      mmFree(merged_);
      merged_ = mmHNULL;
      m_ = nullptr;
      Private = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CoreObjectEnd(this);
  }
  bool SetIndex(const char* start, const char* index) override {
    if (!CoreAssertActive(this)) return false;
    // A different ordering name (compared without case), or a null one, rebuilds the scroller so
    // that its sample is not taken in the old order. For example, "A" then "a" keeps the scroller,
    // while "B" rebuilds it and remembers "B".
    if (index_ != mmHNULL && (index == nullptr || ut_stricmp(index, static_cast<const char*>(mmGetPtr(index_))) != 0)) {
      DropScroller();
      MakeScroller();
      mmFree(index_);
      index_ = mmHNULL;
    }
    if (index_ == mmHNULL && index != nullptr) index_ = AppendHandle(mmHNULL, index);
    return m_->SetIndex(start, index);
  }
  // Each forwarder asserts that the object is active; when it is not, it returns false, 0 or
  // cDC_AFTER_LAST.
  bool Seek(const char* term) override { return CoreAssertActive(this) && m_->Seek(term); }
  bool First() override { return CoreAssertActive(this) && m_->First(); }
  bool Last() override { return CoreAssertActive(this) && m_->Last(); }
  bool Next() override { return CoreAssertActive(this) && m_->Next(); }
  bool Previous() override { return CoreAssertActive(this) && m_->Previous(); }
  int32_t Current(DictEntry* entry, bool wait) override {
    return CoreAssertActive(this) ? m_->Current(entry, wait) : cDC_AFTER_LAST;
  }
  bool LoadRecords(uint32_t n) override { return CoreAssertActive(this) && m_->LoadRecords(n); }
  void SetReadAhead(uint32_t count) override {
    if (CoreAssertActive(this)) m_->SetReadAhead(count);
  }
  uint32_t TotalCount() override { return CoreAssertActive(this) ? m_->TotalCount() : 0; }
  uint32_t SampleKeys(Array* keys, uint32_t wanted) override {
    return CoreAssertActive(this) ? m_->SampleKeys(keys, wanted) : 0;
  }

 private:
  // The scroller is built in place in a zeroed block over the merged dictionary. As Thumb, it is
  // what a dictionary's Count and GetKeys expose to an enclosing merged dictionary.
  void MakeScroller() {
    scroller_ = mmAlloc(static_cast<uint32_t>(DictScrollerSize()), mmBLOCK | mmZERO, cDC_DATA_CATEGORY, 0);
    Thumb = DictScrollerPtrCreate(mmLock(scroller_), m_);
    Thumb->Activate();
  }
  void DropScroller() {
    Thumb->DeActivate();
    Thumb->Destroy();
    mmUnlock(scroller_);
    mmFree(scroller_);
    scroller_ = mmHNULL;
    Thumb = nullptr;
  }

  mmHandle group_;
  mmHandle merged_ = mmHNULL;
  DC* m_ = nullptr;
  mmHandle index_ = mmHNULL;
  mmHandle scroller_ = mmHNULL;
};

}  // namespace

int DictEntryCompare(const DictEntry* a, const DictEntry* b) {
  // Each CO is copied into a zeroed buffer one byte longer, so a CO that fills its array still
  // compares as terminated text. Ties are broken by FA, bounded by its size.
  char ca[sizeof a->CO + 1] = {}, cb[sizeof b->CO + 1] = {};
  std::memcpy(ca, a->CO, sizeof a->CO);
  std::memcpy(cb, b->CO, sizeof b->CO);
  int c = ut_stricmp(ca, cb);
  if (c != 0) return c;
  return std::strncmp(a->FA, b->FA, sizeof a->FA);
}

mmHandle MergedDCCreate(mmHandle group) { return CoreObjectCreate<MergedDC>(cDC_CATEGORY, group); }

void MergedDCAddMember(DC* merged, DC* member, int32_t groupMember) {
  // A dictionary that is not a merged one is left unchanged.
  if (auto* m = dynamic_cast<MergedDC*>(merged)) m->Add(member, mmHNULL, groupMember);
}

void MergedDCAddOwnedMember(DC* merged, mmHandle member) {
  // The handle stays locked for the merged dictionary's life and takes its position as its index.
  if (auto* m = dynamic_cast<MergedDC*>(merged)) m->Add(static_cast<DC*>(mmLock(member)), member, -1);
}

Scroller* DictScrollerPtrCreate(void* block, DC* dc) { return CorePtrConstruct<DictScroller>(block, dc); }
// Gives the block size that a scroller built with DictScrollerPtrCreate needs.
size_t DictScrollerSize(void) { return sizeof(DictScroller); }

mmHandle GroupDCCreate(mmHandle group) { return CoreObjectCreate<GroupDC>(cDC_CATEGORY, group); }
