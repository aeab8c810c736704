// The group permuted index, which merges the permuted indexes of the members that have
// their own thesaurus (one per D18 name), and the permuted scroller.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/db/group/scrollers.h"
#include "lib/util/cmporder.h"
#include "lib/util/termcmp.h"

namespace {

// Category passed to CoreObjectCreate when a group permuted index is made.
constexpr int cPART_CATEGORY = 1;
// A scroll item's term is cut to cTERM - 1 bytes, so the zeroed item keeps a terminating NUL.
constexpr size_t cTERM = 96;
// Refresh keeps at most this many bytes of the current term so it can return there after sampling.
constexpr size_t cSAVED_TERM = 120;

// ---- the permuted scroller ----

class PermutedScroller final : public Scroller {
 public:
  // The scroller samples `index` but does not own it: Destroy never destroys it.
  explicit PermutedScroller(Permuted* index) : index_(index) {}

  // Only the first activation creates the helper, and it marks the sample stale so the first
  // Count, GetIndexCollating or Skipto fills it.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      ScrollHelperPtrCreate(&helper_);
      ScrollHelperActivate(&helper_);
      stale_ = true;
    }
    return ActivateCount;
  }
  // Only the last deactivation tears the helper down; earlier calls just lower the count.
  uint32_t DeActivate() override {
    if (CoreDeActivateLastText(this, "thumb->ActivateCount")) {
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
  // A null key means the index's current term; with no current term there is nothing to place, so
  // the answer is -1.
  int32_t GetIndexCollating(const char* key) override {
    if (!CoreAssertActive(this)) return -1;
    Refresh();
    if (key == nullptr) key = index_->CurrentTerm(nullptr);
    if (key == nullptr) return -1;
    return ScrollHelperGetIndexCollating(&helper_, key);
  }
  // An item begins with its NUL-terminated term, so the index can be moved to the chosen item's
  // term.
  void* Skipto(int32_t index) override {
    if (!CoreAssertActive(this)) return nullptr;
    Refresh();
    void* item = ScrollHelperSkipto(&helper_, index);
    if (item != nullptr) index_->Skipto(static_cast<const char*>(item));
    return item;
  }
  int32_t GetKeys(Array* keys) override {
    if (!CoreAssertActive(this)) return 0;
    return ScrollHelperGetKeys(&helper_, keys);
  }
  // A new range invalidates the sample; the next call that refreshes rebuilds it with this range.
  uint32_t SetRange(uint32_t range) override {
    stale_ = true;
    return ScrollHelperSetRange(&helper_, range);
  }

 private:
  Permuted* index_;
  ScrollHelper helper_{};
  bool stale_ = true;

  // The zeroed item gets the term at offset 0 and the text at cSCROLL_KEY, each truncated so it
  // stays NUL-terminated.
  void AddItem(const char* term, const char* text) {
    unsigned char item[cSCROLL_ITEM] = {};
    std::strncpy(reinterpret_cast<char*>(item), term != nullptr ? term : "", cTERM - 1);
    std::strncpy(reinterpret_cast<char*>(item) + cSCROLL_KEY, text != nullptr ? text : "", cSCROLL_ITEM - cSCROLL_KEY - 1);
    ScrollHelperAddItem(&helper_, item);
  }

  // Samples the index into the helper. Without a current term there is nothing to show
  // around, and the sample stays empty.
  void Refresh() {
    // A sample is rebuilt only after activation or SetRange has marked it stale.
    if (!stale_) return;
    stale_ = false;
    // The range is read before the helper is destroyed and set again on the new one, so a rebuild
    // keeps it.
    uint32_t range = helper_.range;
    ScrollHelperDeActivate(&helper_);
    ScrollHelperDestroy(&helper_);
    ScrollHelperPtrCreate(&helper_);
    ScrollHelperActivate(&helper_);
    ScrollHelperSetRange(&helper_, range);
    const char* now = index_->CurrentTerm(nullptr);
    if (now == nullptr) return;
    // Sampling moves the index, and the group's CurrentTerm points at a string that Merge
    // overwrites, so a copy is kept for the return at the end.
    std::string saved = std::string(now).substr(0, cSAVED_TERM);
    uint32_t count = 0;
    int32_t level = 0;
    // Picks the lowest level from 0 to 2 whose key count reaches the range. For range 50 with
    // counts 10, 40 and 200, level 2 is chosen with count 200; with counts 10, 40 and 45, the loop
    // ends at level 2 with count 45.
    for (int32_t l = 0; l <= 2; l++) {
      level = l;
      count = index_->KeyCount(1, l);
      if (count >= range) break;
    }
    // Keys are sampled when a level had enough keys or level 2 has more than the range. Otherwise
    // every term is listed: range 50 with 45 terms at level 2 walks all 45.
    if (count > range || level != 2) {
      Array keys;
      ArrayPtrCreate(&keys, cSCROLL_ITEM, mmHNULL, 0);
      ArrayActivate(&keys);
      uint32_t n = index_->GetKeys(&keys, range, level);
      for (uint32_t i = 0; i < n; i++) ScrollHelperAddItem(&helper_, ArrayOf(&keys, i));
      std::string lastKey;
      // The text of the last sampled key, so the index's final entry is not added twice.
      if (n > 0) lastKey = static_cast<const char*>(ArrayOf(&keys, n - 1)) + cSCROLL_KEY;
      ArrayDeActivate(&keys);
      ArrayDestroy(&keys, 0);
      // Appends the index's last entry so the sample reaches the end of the index.
      if (index_->Last()) {
        const char* text = index_->CurrentText();
        if (text != nullptr && lastKey != text) AddItem(index_->CurrentTerm(nullptr), text);
      }
    } else {
      for (bool on = index_->First(); on && index_->CurrentTerm(nullptr) != nullptr; on = index_->Next())
        AddItem(index_->CurrentTerm(nullptr), index_->CurrentText());
    }
    // Returns the index to the term it was on before sampling.
    index_->Skipto(saved.c_str());
  }
};

// ---- the group permuted index ----

struct MemberIndex {
  // Null while the group is inactive or when the member has no thesaurus index.
  Permuted* index = nullptr;
  uint32_t member = 0;  // index in the group
  // Set by BuildOrder for members whose current term equals the merged term; termCount and record
  // are only meaningful then.
  bool matches = false;
  uint32_t termCount = 0;
  uint32_t next = 0;  // the next of its records to merge
  // The member's term record numbered `next`, which is compared during the merge.
  PermutedTerm record{};
};

class GroupPermuted final : public Permuted {
 public:
  explicit GroupPermuted(mmHandle group) : group_(group) {}

  // Members are chosen only on the first activation of the object's life, keeping the first member
  // for each distinct D18 value. Members without DI or without a D18 item are skipped. Every first
  // activation then activates each chosen member's thesaurus and index again.
  uint32_t Activate() override {
    if (!CoreActivateFirst(this)) return ActivateCount;
    VDB* g = static_cast<VDB*>(mmGetPtr(group_));
    if (!chosen_) {
      chosen_ = true;
      std::vector<std::string> names;
      for (uint32_t i = 0; g->GetMember(i) != nullptr; i++) {
        VDB* m = g->GetMember(i);
        if (m->DI == nullptr) continue;
        char d18[17] = {};
        ConfigActivate(m->DI);
        const char* v = ConfigGetItem(m->DI, "D18", d18, sizeof d18);
        ConfigDeActivate(m->DI);
        if (v == nullptr || std::find(names.begin(), names.end(), d18) != names.end()) continue;
        names.push_back(d18);
        MemberIndex e;
        e.member = i;
        members_.push_back(e);
      }
    }
    for (MemberIndex& e : members_) {
      VDB* m = g->GetMember(e.member);
      e.index = nullptr;
      if (m == nullptr || m->Thes == nullptr) continue;
      m->Thes->Activate();
      e.index = m->Thes->Index;
      if (e.index != nullptr) e.index->Activate();
    }
    // Exactly one chosen member means its index (possibly null) stands in directly and lends its
    // Thumb and Private. With two or more, a PermutedScroller is built in scroller_ over this
    // object.
    single_ = members_.size() < 2 ? (members_.empty() ? nullptr : members_[0].index) : nullptr;
    if (single_ != nullptr) {
      Thumb = single_->Thumb;
      Private = single_->Private;
    } else if (members_.size() >= 2) {
      Thumb = CorePtrConstruct<PermutedScroller>(scroller_, this);
      Thumb->Activate();
    }
    // -1 means no merged current term until a positioning call merges one.
    hotcount_ = -1;
    return ActivateCount;
  }

  uint32_t DeActivate() override {
    if (!CoreDeActivateLast(this)) return ActivateCount;
    // Only a scroller this object built is deactivated and destroyed; a borrowed thumb is just
    // dropped.
    if (single_ == nullptr && members_.size() >= 2 && Thumb != nullptr) {
      Thumb->DeActivate();
      Thumb->Destroy();
    }
    Thumb = nullptr;
    Private = nullptr;
    VDB* g = static_cast<VDB*>(mmGetPtr(group_));
    for (MemberIndex& e : members_) {
      if (e.index != nullptr) e.index->DeActivate();
      VDB* m = g->GetMember(e.member);
      if (m != nullptr && m->Thes != nullptr) m->Thes->DeActivate();
      e.index = nullptr;
    }
    single_ = nullptr;
    // order_ holds member positions, which no longer hold once the indexes are deactivated.
    order_.clear();
    return ActivateCount;
  }

  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CoreObjectEnd(this);
  }

  // Every member skips to the term, then the lowest of their current terms becomes the merged one.
  bool Skipto(const char* term) override {
    if (Single()) return single_ != nullptr ? single_->Skipto(term) : false;
    for (MemberIndex& e : members_)
      if (e.index) e.index->Skipto(term);
    return Merge(true);
  }
  bool First() override {
    if (Single()) return single_ != nullptr ? single_->First() : false;
    for (MemberIndex& e : members_)
      if (e.index) e.index->First();
    return Merge(true);
  }
  bool Last() override {
    if (Single()) return single_ != nullptr ? single_->Last() : false;
    for (MemberIndex& e : members_)
      if (e.index) e.index->Last();
    // After Last, the merged term is the highest of the members' last terms.
    return Merge(false);
  }
  bool Next() override {
    if (Single()) return single_ != nullptr ? single_->Next() : false;
    for (MemberIndex& e : members_) {
      if (!e.index) continue;
      const char* t = e.index->CurrentTerm(nullptr);
      // Advances only members at or behind the merged term, plus those with no term or when
      // nothing is merged. With merged "b", a member at "b" steps on while one at "c" stays, so
      // "c" can become the next merged term.
      if (t == nullptr || hotcount_ < 0 || CmpOrderCompare(t, term_.c_str()) <= 0) e.index->Next();
    }
    return Merge(true);
  }
  bool Previous() override {
    if (Single()) return single_ != nullptr ? single_->Previous() : false;
    for (MemberIndex& e : members_) {
      if (!e.index) continue;
      const char* t = e.index->CurrentTerm(nullptr);
      // The mirror of Next: only members at or ahead of the merged term step back.
      if (t == nullptr || hotcount_ < 0 || CmpOrderCompare(t, term_.c_str()) >= 0) e.index->Previous();
    }
    return Merge(false);
  }
  const char* CurrentTerm(uint32_t* count) override {
    if (Single()) {
      if (single_ != nullptr) return single_->CurrentTerm(count);
      if (count) *count = 0;
      return nullptr;
    }
    if (hotcount_ < 0) {
      if (count) *count = 0;
      return nullptr;
    }
    // The count is the sum over every member holding the merged term.
    if (count) *count = static_cast<uint32_t>(hotcount_);
    return term_.c_str();
  }
  const char* CurrentText() override {
    if (Single()) return single_ != nullptr ? single_->CurrentText() : nullptr;
    return hotcount_ < 0 ? nullptr : text_.c_str();
  }
  // Numbers run over the merged term's records from all members. order_ is built on first use
  // after a merge and maps each number to a member and its own record number.
  bool GetTerm(uint32_t number, void* term) override {
    if (Single()) return single_ != nullptr ? single_->GetTerm(number, term) : false;
    if (hotcount_ < 0) {
      CoreAssertText(false, "pidata->hotcount != HIGHVAL(pidata->hotcount)");
      return false;
    }
    if (number >= static_cast<uint32_t>(hotcount_)) {
      CoreAssertText(false, "tnumber < pidata->hotcount");
      return false;
    }
    if (order_.empty()) BuildOrder();
    if (number >= order_.size()) return false;
    auto [which, n] = order_[number];
    return members_[which].index->GetTerm(n, term);
  }
  int32_t FindTerm(const char* text) override {
    if (Single()) return single_ != nullptr ? single_->FindTerm(text) : cNOT_FOUND;
    if (hotcount_ < 0) return cNOT_FOUND;
    // A linear scan that returns the first record whose text is not below `text` under
    // TermCompare, relying on BuildOrder having interleaved the records in that order.
    for (uint32_t n = 0; n < static_cast<uint32_t>(hotcount_); n++) {
      PermutedTerm r{};
      if (GetTerm(n, &r) && TermCompare(r.Text, text) >= 0) return static_cast<int32_t>(n);
    }
    return cNOT_FOUND;
  }
  // The members' own keys: their thumbs may list something else (a net index's thumb holds
  // the terms of its current word).
  uint32_t KeyCount(int32_t flag, int32_t level) override {
    if (Single()) return single_ != nullptr ? single_->KeyCount(flag, level) : 0;
    uint32_t total = 0;
    for (MemberIndex& e : members_)
      if (e.index) total += e.index->KeyCount(flag, level);
    return total;
  }
  // Each member gives keys in proportion to its share of all keys, then the union is sorted and
  // duplicates are dropped. With wanted 10 and totals 30 and 70, the quotas are 3 and 7; the first
  // member fetches all 30 keys and keeps positions 0, 10 and 20. When wanted is at least the
  // total, every key is kept.
  uint32_t GetKeys(Array* keys, uint32_t wanted, int32_t level) override {
    if (Single()) return single_ != nullptr ? single_->GetKeys(keys, wanted, level) : 0;
    // Fetching keys can move the members, so the merged term is saved; with none, the empty string
    // is used for the final Skipto.
    std::string saved = hotcount_ >= 0 ? term_ : "";
    std::vector<uint32_t> totals;
    uint64_t all = 0;
    for (MemberIndex& e : members_) {
      uint32_t k = e.index ? e.index->KeyCount(1, level) : 0;
      totals.push_back(k);
      all += k;
    }
    std::vector<std::vector<unsigned char>> items;
    for (size_t i = 0; i < members_.size(); i++) {
      uint32_t k = totals[i];
      if (k == 0) continue;
      uint32_t quota = wanted < all ? static_cast<uint32_t>(uint64_t{wanted} * k / all) : k;
      Array work;
      ArrayPtrCreate(&work, cSCROLL_ITEM, mmHNULL, 0);
      ArrayActivate(&work);
      // A member may return more keys than it counted; at most k are used.
      uint32_t have = std::min(members_[i].index->GetKeys(&work, k, level), k);
      for (uint32_t j = 0; j < quota && have > 0; j++) {
        uint64_t at = uint64_t{j} * k / quota;
        if (at >= have) break;
        const auto* item = static_cast<const unsigned char*>(ArrayOf(&work, static_cast<uint32_t>(at)));
        items.emplace_back(item, item + cSCROLL_ITEM);
      }
      ArrayDeActivate(&work);
      ArrayDestroy(&work, 0);
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return ScrollHelperCompareKeys(a.data(), b.data()) < 0; });
    items.erase(std::unique(items.begin(), items.end(),
                            [](const auto& a, const auto& b) { return ScrollHelperCompareKeys(a.data(), b.data()) == 0; }),
                items.end());
    ArrayActivate(keys);
    for (size_t i = 0; i < items.size(); i++) std::memcpy(ArrayOf(keys, static_cast<uint32_t>(i)), items[i].data(), cSCROLL_ITEM);
    ArrayDeActivate(keys);
    // Restores every member's position and the merged term after sampling.
    Skipto(saved.c_str());
    return static_cast<uint32_t>(items.size());
  }

 private:
  mmHandle group_;
  bool chosen_ = false;
  std::vector<MemberIndex> members_;
  Permuted* single_ = nullptr;
  // The merged current term, and the text of the first member (in member order) that holds it.
  std::string term_, text_;
  int32_t hotcount_ = -1;
  std::vector<std::pair<size_t, uint32_t>> order_;  // (member entry, its term number)
  // Raw storage for the PermutedScroller built in place by Activate when there are two or more
  // members.
  alignas(16) unsigned char scroller_[sizeof(PermutedScroller)] = {};

  // One member (or none): that member's index answers. None: nothing to stand for.
  bool Single() { return single_ != nullptr || members_.size() < 2; }

  // The lowest (or highest) current term of the members, with the counts of equal terms summed.
  bool Merge(bool lowest) {
    // Clears order_ because the current term changes. With members at "cat" (count 2), "ant" (3)
    // and "ant" (1), a lowest merge gives "ant" with hotcount_ 4 and the text of the second
    // member.
    order_.clear();
    hotcount_ = -1;
    bool have = false;
    for (MemberIndex& e : members_) {
      if (!e.index) continue;
      uint32_t c = 0;
      const char* t = e.index->CurrentTerm(&c);
      if (t == nullptr) continue;
      // The first member with a term always wins, since the seeded comparison favours it in either
      // direction.
      int cmp = have ? CmpOrderCompare(t, term_.c_str()) : (lowest ? -1 : 1);
      if (lowest ? cmp < 0 : cmp > 0) {
        term_ = t;
        const char* x = e.index->CurrentText();
        text_ = x != nullptr ? x : "";
        hotcount_ = static_cast<int32_t>(c);
        have = true;
      } else if (cmp == 0) {
        hotcount_ += static_cast<int32_t>(c);
      }
    }
    return have;
  }

  // Interleaves the term records of the members that hold the current term.
  void BuildOrder() {
    // Marks the members holding the merged term and loads the first record of each.
    for (MemberIndex& e : members_) {
      e.matches = false;
      if (!e.index) continue;
      uint32_t c = 0;
      const char* t = e.index->CurrentTerm(&c);
      if (t == nullptr || CmpOrderCompare(t, term_.c_str()) != 0) continue;
      e.matches = true;
      e.termCount = c;
      e.next = 0;
      e.record = PermutedTerm{};
      if (c > 0) e.index->GetTerm(0, &e.record);
    }
    auto left = [](const MemberIndex& e) { return e.matches && e.next < e.termCount; };
    // A merge of hotcount_ records across the marked members, taking the lowest text each step; a
    // tie goes to the earlier member because only a strictly lower text replaces the winner.
    for (int32_t k = 0; k < hotcount_; k++) {
      size_t winner = 0;
      for (size_t i = 1; i < members_.size(); i++) {
        const MemberIndex& w = members_[winner];
        const MemberIndex& c = members_[i];
        if (!left(w) || (left(c) && TermCompare(c.record.Text, w.record.Text) < 0)) winner = i;
      }
      MemberIndex& w = members_[winner];
      // The members ran out before hotcount_ records, so the counts disagree with the records; the
      // merge stops with order_ partly filled.
      if (!left(w)) {
        CoreAssertText(false, "pidata->merge[winner].curtermNumber < pidata->merge[winner].termCount");
        return;
      }
      order_.push_back({winner, w.next});
      // Loads the winner's next record only while it has more, so `left` turns false once it is
      // spent.
      if (++w.next < w.termCount) {
        w.record = PermutedTerm{};
        w.index->GetTerm(w.next, &w.record);
      }
    }
  }
};

}  // namespace

mmHandle GroupPermutedCreate(mmHandle group) { return CoreObjectCreate<GroupPermuted>(cPART_CATEGORY, group); }

// Builds a scroller in a caller-supplied block, which must be at least PermutedScrollerSize bytes.
Scroller* PermutedScrollerPtrCreate(void* block, Permuted* index) { return CorePtrConstruct<PermutedScroller>(block, index); }
size_t PermutedScrollerSize(void) { return sizeof(PermutedScroller); }
