// The group search engine: gives the query and settings to every member's engine, searches
// the members one at a time (kind 0 first, then groups, then remote databases), sums their
// counts and routes a record ordinal over the whole result to the member that holds it.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/db/dxptool.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"

namespace {

constexpr int cSE_CATEGORY = 1;
constexpr uint32_t kKindOrder[3] = {0, cVDB_GROUP, cVDB_REMOTE};

// Adds a member's counts to the total; a sum past 32 bits stays at the largest count.
void AddCounts(SearchCounts* total, const SearchCounts& member) {
  total->Records = GroupAddCounts(total->Records, member.Records);
  total->Hits = GroupAddCounts(total->Hits, member.Hits);
  total->Broadened |= member.Broadened;
}

struct GroupSEData {
  mmHandle query;      // NUL-terminated text of the last SetQuery, or none
  mmHandle counts;     // one SearchCounts per member, valid for the current query, or none
  uint32_t countsSize; // members the counts table covers
  int32_t phraseLimit;
  uint32_t readAhead;
  SE* current;         // the member engine kept active between loads
  int32_t currentIndex;
  VDB* group;          // while active
};

class GroupSE final : public SE {
 public:
  explicit GroupSE(mmHandle group) : group_(group) {
    PrivateHandle = mmAlloc(sizeof(GroupSEData), mmBLOCK | mmZERO, cSE_CATEGORY, 0);
    auto* d = static_cast<GroupSEData*>(mmGetPtr(PrivateHandle));
    d->phraseLimit = -1;
    d->currentIndex = -1;
  }

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      d_ = static_cast<GroupSEData*>(mmLock(PrivateHandle));
      Private = d_;
      d_->group = static_cast<VDB*>(mmLock(group_));
      d_->current = nullptr;
      d_->currentIndex = -1;
    }
    return ActivateCount;
  }

  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      Release();
      mmUnlock(group_);
      d_->group = nullptr;
      mmUnlock(PrivateHandle);
      d_ = nullptr;
      Private = nullptr;
    }
    return ActivateCount;
  }

  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    auto* d = static_cast<GroupSEData*>(mmGetPtr(PrivateHandle));
    mmFree(d->query);
    mmFree(d->counts);
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }

  // A new limit invalidates the counts: the members search again with it.
  void SetPhraseLimit(int32_t limit) override {
    if (!CoreAssertActive(this)) return;
    if (limit != d_->phraseLimit) DropCounts();
    d_->phraseLimit = limit;
    Broadcast([&](SE* se) { se->SetPhraseLimit(limit); });
  }

  int32_t GetPhraseLimit() override {
    if (!CoreAssertActive(this)) return 0;
    return d_->phraseLimit;
  }

  void SetCallBack(CallBack* progress) override {
    if (!CoreAssertActive(this)) return;
    Broadcast([&](SE* se) { se->SetCallBack(progress); });
  }

  CallBack* GetCallBack() override {
    if (!CoreAssertActive(this)) return nullptr;
    SE* first = MemberSE(0);
    if (first == nullptr) return nullptr;
    first->Activate();
    CallBack* cb = first->GetCallBack();
    first->DeActivate();
    return cb;
  }

  void SetQuery(const char* query) override {
    if (!CoreAssertActive(this) || query == nullptr) return;
    if (d_->query != mmHNULL && std::strcmp(static_cast<const char*>(mmGetPtr(d_->query)), query) != 0) {
      mmFree(d_->query);
      d_->query = mmHNULL;
      DropCounts();
    }
    if (d_->query == mmHNULL) {
      void* address = nullptr;
      d_->query = CoreHandleCreate(&address, query, static_cast<uint32_t>(std::strlen(query) + 1), cSE_CATEGORY);
      mmUnlock(d_->query);
    }
    // Each member gets the text its fields can search: a field of the group another member
    // holds is left out of an IN( for this one, and a member that can then find nothing is
    // not asked (it adds no records), rather than failing the whole search.
    Release();
    const uint32_t n = d_->group->Count();
    findsNothing_.assign(n, 0);
    for (uint32_t i = 0; i < n; i++) {
      SE* se = MemberSE(i);
      if (se == nullptr) continue;
      const std::optional<std::string> own = MemberQuery(d_->group->GetMember(i), query);
      if (!own) {
        findsNothing_[i] = 1;
        NativeDebug("\n  Group search: member %u has none of the fields searched", i);
        continue;
      }
      se->Activate();
      se->SetQuery(own->c_str());
      se->DeActivate();
    }
  }

  void GetQuery(char* buffer, uint32_t length) override {
    if (buffer == nullptr || length == 0) return;
    buffer[0] = 0;
    if (Private == nullptr) {
      CoreAssertText(false, "core_privatePtr(se) != NULL");
      return;
    }
    if (d_->query == mmHNULL) return;
    const char* q = static_cast<const char*>(mmGetPtr(d_->query));
    size_t n = std::min<size_t>(std::strlen(q), length - 1);
    std::memcpy(buffer, q, n);
    buffer[n] = 0;
  }

  bool Search(SearchCounts* counts, uint8_t, int32_t pass) override {
    SearchCounts scratch{};
    if (counts == nullptr) counts = &scratch;
    *counts = SearchCounts{};
    if (!CoreAssertActive(this)) return false;
    // An error left from before this search is not this search's failure; a pending
    // interruption stays and stops it.
    if (LastErrorCode() != 0 && LastErrorCode() != 1) {
      NativeDebug("\n  Group search: earlier error %d cleared", LastErrorCode());
      ClearError();
    }
    if (d_->counts != mmHNULL) {
      Sum(counts);
      return LastErrorCode() == 0;
    }
    Release();
    VDB* g = d_->group;
    const uint32_t n = g->Count();
    d_->counts = mmAlloc(std::max<uint32_t>(n, 1) * static_cast<uint32_t>(sizeof(SearchCounts)), mmBLOCK | mmZERO,
                         cSE_CATEGORY, 0);
    d_->countsSize = n;
    for (uint32_t kind : kKindOrder) {
      for (uint32_t i = 0; i < n && LastErrorCode() == 0; i++) {
        VDB* m = g->GetMember(i);
        if (m == nullptr || m->Type != kind) continue;
        if (!m->Activate()) continue;  // its parts cannot be reached: it adds nothing
        SearchCounts mc{};
        if (m->Search != nullptr && !FindsNothing(i)) {
          m->Search->Activate();
          m->Search->Search(&mc, 1, pass);  // a failure is the error it sets
          m->Search->DeActivate();
        }
        Table()[i] = mc;
        AddCounts(counts, mc);
        m->DeActivate();
      }
      if (LastErrorCode() != 0) break;
    }
    if (LastErrorCode() != 0) {
      DropCounts();
      return false;
    }
    return true;
  }

  bool LoadResult(const char* id, int32_t ordinal) override {
    if (!CoreAssertActive(this) || !Searched()) return false;
    VDB* g = d_->group;
    if (id != nullptr) {
      int32_t which = g->FindMember(id);
      if (which == cNOT_FOUND) {
        CoreAssertText(false, "0");
        return false;
      }
      if (FindsNothing(static_cast<uint32_t>(which))) return false;
      SE* se = MakeCurrent(static_cast<uint32_t>(which));
      if (se == nullptr) return false;
      se->SetReadAhead(d_->readAhead);
      return se->LoadResult(id, ordinal);
    }
    if (ordinal < 0) return false;
    uint64_t before = 0;
    for (uint32_t i = 0; i < d_->countsSize; i++) {
      uint64_t records = Table()[i].Records;
      if (static_cast<uint64_t>(ordinal) < before + records) {
        SE* se = MakeCurrent(i);
        return se != nullptr && se->LoadResult(nullptr, static_cast<int32_t>(ordinal - before));
      }
      before += records;
    }
    return false;
  }

  int32_t RecordOrdinal(const char* id, int32_t local, uint8_t* isHit) override {
    if (isHit != nullptr) *isHit = 0;
    if (!CoreAssertActive(this) || id == nullptr || !Searched()) return cNOT_FOUND;
    int32_t which = d_->group->FindMember(id);
    if (which == cNOT_FOUND || static_cast<uint32_t>(which) >= d_->countsSize) return cNOT_FOUND;
    if (FindsNothing(static_cast<uint32_t>(which))) return cNOT_FOUND;
    int64_t before = 0;
    for (int32_t i = 0; i < which; i++) before += Table()[i].Records;
    SE* se = MakeCurrent(static_cast<uint32_t>(which), false);
    if (se == nullptr) return cNOT_FOUND;
    int32_t own = se->RecordOrdinal(id, local, isHit);
    if (own < 0) return cNOT_FOUND;
    int64_t whole = before + own;
    return whole <= INT32_MAX ? static_cast<int32_t>(whole) : cNOT_FOUND;
  }

  void SetReadAhead(uint32_t count) override {
    if (!CoreAssertActive(this)) return;
    d_->readAhead = count;
  }

  bool Register() override {
    if (!CoreAssertActive(this)) return false;
    bool all = true;
    Broadcast([&](SE* se) { all = se->Register() && all; });
    return all;
  }

  bool Unregister() override {
    if (!CoreAssertActive(this)) return false;
    bool all = true;
    Broadcast([&](SE* se) { all = se->Unregister() && all; });
    return all;
  }

 private:
  SearchCounts* Table() { return static_cast<SearchCounts*>(mmGetPtr(d_->counts)); }

  void DropCounts() {
    auto* d = static_cast<GroupSEData*>(mmGetPtr(PrivateHandle));
    mmFree(d->counts);
    d->counts = mmHNULL;
    d->countsSize = 0;
  }

  void Sum(SearchCounts* counts) {
    for (uint32_t i = 0; i < d_->countsSize; i++) AddCounts(counts, Table()[i]);
  }

  // A counts table for the current query, searching first when there is none.
  bool Searched() {
    if (d_->counts != mmHNULL) return true;
    SearchCounts scratch{};
    return Search(&scratch, 1, 0);
  }

  SE* MemberSE(uint32_t i) {
    VDB* m = d_->group->GetMember(i);
    return m != nullptr ? m->Search : nullptr;
  }

  template <class Call>
  void Broadcast(Call&& call) {
    Release();
    const uint32_t n = d_->group->Count();
    for (uint32_t i = 0; i < n; i++) {
      SE* se = MemberSE(i);
      if (se == nullptr) continue;
      se->Activate();
      call(se);
      se->DeActivate();
    }
  }

  void Release() {
    if (d_ != nullptr && d_->current != nullptr) {
      d_->current->DeActivate();
      d_->current = nullptr;
      d_->currentIndex = -1;
    }
  }

  // Makes member i's engine the current one (and, for a load, the member the group
  // extractor reads from); answers it, active, or null.
  SE* MakeCurrent(uint32_t i, bool extractor = true) {
    VDB* g = d_->group;
    if (extractor && g->Records != nullptr) {
      g->Records->Activate();
      g->Records->SetMember(i);
      g->Records->DeActivate();
    }
    if (d_->currentIndex == static_cast<int32_t>(i) && d_->current != nullptr) return d_->current;
    Release();
    SE* se = MemberSE(i);
    if (se == nullptr) return nullptr;
    se->Activate();
    d_->current = se;
    d_->currentIndex = static_cast<int32_t>(i);
    return se;
  }

  bool FindsNothing(uint32_t i) const { return i < findsNothing_.size() && findsNothing_[i] != 0; }

  // The query for member `m`: fields it does not hold left out, or nullopt when it can then
  // find nothing. A member whose field table is empty (not read) gets the query as it is,
  // for its server to judge.
  static std::optional<std::string> MemberQuery(VDB* m, const char* query) {
    if (m == nullptr || !m->Activate()) return std::string(query);
    FieldTable* ft = m->Fields;
    std::optional<std::string> own = std::string(query);
    if (ft != nullptr) {
      ft->Activate();
      if (ft->Lookup("", 0) > 0)
        own = DxpForFields(query, [ft](std::string_view name) {
          return ft->Lookup(std::string(name).c_str(), 0) > 0;
        });
      ft->DeActivate();
    }
    m->DeActivate();
    return own;
  }

  mmHandle group_;
  GroupSEData* d_ = nullptr;
  std::vector<uint8_t> findsNothing_;  // per member, for the current query
};

}  // namespace

mmHandle GroupSECreate(mmHandle group) { return CoreObjectCreate<GroupSE>(cSE_CATEGORY, group); }
