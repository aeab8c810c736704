// The group thesaurus and its routed parts: term detail, tree and subheadings. A routed
// call that names a database goes to the member holding it; one without a name asks the
// members in turn. The member that answers becomes current, and the calls that follow run
// on its part until the next routed call.
#include <cstring>

#include "lib/db/group/groupdb.h"
#include "lib/base/errtrap.h"
#include "lib/util/cmporder.h"

namespace {

// Category passed to CoreObjectCreate for the group thesaurus and for each of its three routed
// parts.
constexpr int cPART_CATEGORY = 1;

// Maps the group handle to its VDB without locking it. A null handle gives null, and every caller
// checks for null before asking for members.
VDB* Group(mmHandle group) { return group != mmHNULL ? static_cast<VDB*>(mmGetPtr(group)) : nullptr; }

// The group's own thesaurus owns the four part objects created for the group. While it is active,
// it keeps them locked and keeps each member's thesaurus active as well.
class GroupThesaurus final : public Thesaurus {
 public:
  // The parts are created in this order but stored by slot. Activate, DeActivate and Destroy all
  // rely on the slot order: permuted, term detail, tree, subheading.
  explicit GroupThesaurus(mmHandle group) : group_(group) {
    parts_[3] = GroupSubheadingCreate(group);
    parts_[1] = GroupTermDetailCreate(group);
    parts_[0] = GroupPermutedCreate(group);
    parts_[2] = GroupTreeCreate(group);
  }
  uint32_t Activate() override {
    // Only the first activation locks the parts and publishes their pointers; later nested
    // activations only count.
    if (CoreActivateFirst(this)) {
      Index = static_cast<Permuted*>(mmLock(parts_[0]));
      Detail = static_cast<TermDetail*>(mmLock(parts_[1]));
      Hierarchy = static_cast<Tree*>(mmLock(parts_[2]));
      Subheads = static_cast<Subheading*>(mmLock(parts_[3]));
      // Each member's thesaurus is activated too, so the routers can read a member's Detail,
      // Hierarchy and Subheads through it. The loop stops at the first index with no member.
      VDB* g = Group(group_);
      for (uint32_t i = 0; g != nullptr && g->GetMember(i) != nullptr; i++)
        if (Thesaurus* t = g->GetMember(i)->Thes) t->Activate();
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    // On the last deactivation, members are deactivated first, then the parts are unlocked and the
    // published pointers cleared, so no pointer to an unlocked part stays reachable.
    if (CoreDeActivateLastText(this, "th->ActivateCount > 0")) {
      VDB* g = Group(group_);
      for (uint32_t i = 0; g != nullptr && g->GetMember(i) != nullptr; i++)
        if (Thesaurus* t = g->GetMember(i)->Thes) t->DeActivate();
      for (mmHandle h : parts_) mmUnlock(h);
      Index = nullptr;
      Detail = nullptr;
      Hierarchy = nullptr;
      Subheads = nullptr;
    }
    return ActivateCount;
  }
  // The group thesaurus itself never looks a term up; it always answers false.
  bool LookupTerm(const char*) override { return false; }
  void Destroy() override {
    // Destroying while still active is refused with an assertion, and everything is left in place.
    if (ActivateCount != 0) {
      CoreAssertText(false, "th->ActivateCount == 0");
      return;
    }
    // Each part is locked to reach its Destroy, and then all four handles are force-freed.
    static_cast<Permuted*>(mmLock(parts_[0]))->Destroy();
    static_cast<TermDetail*>(mmLock(parts_[1]))->Destroy();
    static_cast<Tree*>(mmLock(parts_[2]))->Destroy();
    static_cast<Subheading*>(mmLock(parts_[3]))->Destroy();
    for (mmHandle h : parts_) mmForceFree(h);
    CoreObjectEnd(this);
  }

 private:
  mmHandle group_;
  mmHandle parts_[4] = {};  // permuted, term detail, tree, subheading
};

// What the three routed parts share: the member part taken over, and the routing.
template <class Part>
class Router {
 public:
  explicit Router(mmHandle group) : group_(group) {}
  // The member part currently taken over and activated; null before the first routed call and
  // after Release.
  Part* current = nullptr;

  static Part* PartOf(VDB* member);

  // Releases whatever was current before taking the new member's part, so at most one member part
  // is held active through a router at a time. A null member, or one without this part, leaves
  // nothing current and gives null.
  Part* TakeOver(VDB* member) {
    Release();
    Part* p = member != nullptr ? PartOf(member) : nullptr;
    if (p == nullptr) return nullptr;
    p->Activate();
    current = p;
    return p;
  }
  void Release() {
    if (current != nullptr) current->DeActivate();
    current = nullptr;
  }
  // True when a member's part is taken over; a call before that is not offered.
  bool On() {
    // Reads of a term or position depend on an earlier routed call. With none current, they report
    // not offered, and the caller returns its zero value.
    if (current != nullptr) return true;
    CoreNotOffered();
    return false;
  }
  // Members are indexed from 0, and every loop stops at the first null, so a gap ends the walk.
  VDB* Member(uint32_t i) { return Group(group_) != nullptr ? Group(group_)->GetMember(i) : nullptr; }
  int32_t Find(const char* id) { return Group(group_) != nullptr ? Group(group_)->FindMember(id) : cNOT_FOUND; }

  // SetTerm and Skipto: routed by id, else the first member that answers.
  template <class Call>
  bool Route(const char* id, Call call) {
    // Any earlier member part is released first, so a failed route leaves nothing current. An id
    // that names no member fails without asking anyone.
    Release();
    if (id != nullptr) {
      int32_t which = Find(id);
      if (which == cNOT_FOUND) return false;
      Part* p = TakeOver(Member(static_cast<uint32_t>(which)));
      return p != nullptr && call(p, id);
    }
    // Without an id, members are tried in index order and each is given a null id. The first one
    // whose call succeeds stays current, and the others are released. Example: members 0 and 1
    // fail and member 2 succeeds, so member 2's part stays current.
    for (uint32_t i = 0; Member(i) != nullptr; i++) {
      Part* p = TakeOver(Member(i));
      if (p == nullptr) continue;
      if (call(p, nullptr)) return true;
      Release();
    }
    return false;
  }

 private:
  mmHandle group_;
};

// Each specialization picks the matching field of the member's thesaurus. A member without a
// thesaurus has no part, and TakeOver then skips it.
template <>
TermDetail* Router<TermDetail>::PartOf(VDB* m) {
  return m->Thes != nullptr ? m->Thes->Detail : nullptr;
}
template <>
Tree* Router<Tree>::PartOf(VDB* m) {
  return m->Thes != nullptr ? m->Thes->Hierarchy : nullptr;
}
template <>
Subheading* Router<Subheading>::PartOf(VDB* m) {
  return m->Thes != nullptr ? m->Thes->Subheads : nullptr;
}

class GroupTermDetail final : public TermDetail {
 public:
  explicit GroupTermDetail(mmHandle group) : r_(group) {}
  // Activation only counts; member parts are activated by TakeOver, not here.
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override {
    // The last deactivation gives back the taken-over member part and drops the borrowed text
    // stream.
    if (CoreDeActivateLast(this)) {
      r_.Release();
      TextStream = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CoreObjectEnd(this);
  }
  bool SetTerm(const char* id, const char* term, void* out) override {
    bool ok = r_.Route(id, [&](TermDetail* p, const char* i) { return p->SetTerm(i, term, out); });
    // The text stream is borrowed from whichever member answered, and is null when none did.
    TextStream = r_.current != nullptr ? r_.current->TextStream : nullptr;
    return ok;
  }
  // Each read below is forwarded unchanged to the member left current by the last SetTerm, and
  // returns 0 when there is none.
  int32_t GetTerm(void* out) override { return r_.On() ? r_.current->GetTerm(out) : 0; }
  int32_t RelatedCount(void* title) override { return r_.On() ? r_.current->RelatedCount(title) : 0; }
  int32_t GetRelated(int32_t n, void* out) override { return r_.On() ? r_.current->GetRelated(n, out) : 0; }
  int32_t SubheadCount() override { return r_.On() ? r_.current->SubheadCount() : 0; }
  int32_t GetSubhead(int32_t n, void* out) override { return r_.On() ? r_.current->GetSubhead(n, out) : 0; }
  int32_t XSubheadCount() override { return r_.On() ? r_.current->XSubheadCount() : 0; }
  int32_t GetXSubhead(int32_t n, void* out) override { return r_.On() ? r_.current->GetXSubhead(n, out) : 0; }
  int32_t TextCount() override { return r_.On() ? r_.current->TextCount() : 0; }
  int32_t GetText(int32_t n, void* out) override { return r_.On() ? r_.current->GetText(n, out) : 0; }
  int32_t SubtreeCount() override { return r_.On() ? r_.current->SubtreeCount() : 0; }
  int32_t GetSubtree(int32_t n, void* out, void* title) override {
    return r_.On() ? r_.current->GetSubtree(n, out, title) : 0;
  }
  int32_t BroaderCount(void* title) override { return r_.On() ? r_.current->BroaderCount(title) : 0; }
  int32_t GetBroader(int32_t n, void* out) override { return r_.On() ? r_.current->GetBroader(n, out) : 0; }
  int32_t NarrowerCount(void* title) override { return r_.On() ? r_.current->NarrowerCount(title) : 0; }
  int32_t GetNarrower(int32_t n, void* out) override { return r_.On() ? r_.current->GetNarrower(n, out) : 0; }

 private:
  Router<TermDetail> r_;
};

class GroupTree final : public Tree {
 public:
  explicit GroupTree(mmHandle group) : r_(group) {}
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override {
    if (CoreDeActivateLastText(this, "tree->ActivateCount > 0")) {
      r_.Release();
      Thumb = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CoreObjectEnd(this);
  }
  // Without an id the member that holds the key itself is taken; when none does, the first
  // member that answers (with the key it landed on).
  bool Skipto(const char* id, const char* key, void* entry) override {
    // An id, or a null key, goes through the ordinary route. Only a key given without an id
    // searches for the member that holds that exact key.
    bool ok = id != nullptr || key == nullptr ? r_.Route(id, [&](Tree* p, const char* i) { return p->Skipto(i, key, entry); })
                                              : SkiptoHolder(key, entry);
    // The thumb is the current member tree's, or null when no member is current.
    Thumb = r_.current != nullptr ? r_.current->Thumb : nullptr;
    return ok;
  }
  // Moves run on the member tree left current by the last Skipto; with none current they return
  // false.
  bool First(void* e) override { return r_.On() && r_.current->First(e); }
  bool Last(void* e) override { return r_.On() && r_.current->Last(e); }
  bool Next(void* e) override { return r_.On() && r_.current->Next(e); }
  bool Previous(void* e) override { return r_.On() && r_.current->Previous(e); }
  bool Current(void* e) override { return r_.On() && r_.current->Current(e); }

 private:
  Router<Tree> r_;

  // Example with key "K": member 0 lands on "L", member 1 fails, member 2 lands on "K" exactly.
  // Member 2 stays current and its entry is copied out. Had member 2 landed on "M" instead, member
  // 0 would be taken over again and asked once more, writing straight into entry.
  bool SkiptoHolder(const char* key, void* entry) {
    r_.Release();
    int32_t first = -1;
    for (uint32_t i = 0; r_.Member(i) != nullptr; i++) {
      Tree* p = r_.TakeOver(r_.Member(i));
      if (p == nullptr) continue;
      // Each member answers into this local entry, so the caller's entry is written only by the
      // member finally kept.
      TreeEntry e{};
      if (p->Skipto(nullptr, key, &e)) {
        // A zero CmpOrderCompare result counts as holding the key, and the first such member ends
        // the search.
        if (CmpOrderCompare(e.Key, key) == 0) {
          if (entry != nullptr) std::memcpy(entry, &e, sizeof e);
          return true;
        }
        if (first < 0) first = static_cast<int32_t>(i);
      }
      r_.Release();
    }
    if (first < 0) return false;
    // Asked again: a member's place need not outlive its release.
    Tree* p = r_.TakeOver(r_.Member(static_cast<uint32_t>(first)));
    if (p != nullptr && p->Skipto(nullptr, key, entry)) return true;
    r_.Release();
    return false;
  }
};

class GroupSubheading final : public Subheading {
 public:
  explicit GroupSubheading(mmHandle group) : r_(group) {}
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override {
    if (CoreDeActivateLastText(this, "sh->ActivateCount > 0")) {
      r_.Release();
      TextStream = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CoreObjectEnd(this);
  }
  // Select and SelectName differ only in the call made and in how Choose ranks members when no id
  // is given.
  bool Select(const char* id, const char* selector, void* item) override {
    return Choose(id, item, false, [&](Subheading* p, const char* i) { return p->Select(i, selector, item); });
  }
  bool SelectName(const char* id, const char* name, void* item) override {
    return Choose(id, item, true, [&](Subheading* p, const char* i) { return p->SelectName(i, name, item); });
  }
  bool Current(void* item) override {
    return r_.On() && r_.current->Current(item);
  }

 private:
  Router<Subheading> r_;

  // Reads the member's numeric config item D08, activating the config only around the read. It is
  // 0 when the item is absent or the member has no config; Choose uses it as the member's rank.
  static int32_t Depth(VDB* m) {
    if (m->DI == nullptr) return 0;
    ConfigActivate(m->DI);
    int32_t d = ConfigGetNumericValue(m->DI, "D08", 0);
    ConfigDeActivate(m->DI);
    return d;
  }

  // Without an id: Select keeps the deepest successful member (the first of equals),
  // SelectName the last successful one with subheadings. The chosen member is asked once
  // more so that the item out is its own, not the last member's.
  template <class Call>
  bool Choose(const char* id, void* item, bool last, Call call) {
    if (id != nullptr) {
      bool ok = r_.Route(id, call);
      TextStream = r_.current != nullptr ? r_.current->TextStream : nullptr;
      return ok;
    }
    r_.Release();
    // best stays -1 until some member succeeds; asked records the index of the last member
    // actually called.
    int32_t best = -1, bestDepth = 0;
    uint32_t asked = 0;
    for (uint32_t i = 0; r_.Member(i) != nullptr; i++) {
      VDB* m = r_.Member(i);
      Subheading* p = r_.TakeOver(m);
      if (p == nullptr) continue;
      // The depth is read while the part is taken over. The part is then released right after the
      // call, so only the winner is held afterwards.
      int32_t d = Depth(m);
      bool ok = call(p, nullptr);
      r_.Release();
      asked = i;
      if (!ok) continue;
      // For Select, bestDepth starts at 0 and only a strictly greater depth wins, so a successful
      // member of depth 0 is never chosen. When every success has depth 0, the result is false.
      // Example with depths 2, 5, 5, all succeeding: best is 1 and bestDepth is 5.
      if (last ? d != 0 : d > bestDepth) {
        best = static_cast<int32_t>(i);
        bestDepth = d;
      }
    }
    if (best < 0) return false;
    Subheading* p = r_.TakeOver(r_.Member(static_cast<uint32_t>(best)));
    if (p == nullptr) return false;
    // When the winner was the last member called, item already holds its answer and the call is
    // skipped. In the example above, asked is 2 and best is 1, so member 1 is called again.
    if (static_cast<uint32_t>(best) != asked && item != nullptr) call(p, nullptr);
    TextStream = p->TextStream;
    return true;
  }
};

}  // namespace

// Each factory creates its object under the part category with the group handle. The thesaurus
// constructor calls the other three.
mmHandle GroupThesaurusCreate(mmHandle group) { return CoreObjectCreate<GroupThesaurus>(cPART_CATEGORY, group); }
mmHandle GroupTermDetailCreate(mmHandle group) { return CoreObjectCreate<GroupTermDetail>(cPART_CATEGORY, group); }
mmHandle GroupTreeCreate(mmHandle group) { return CoreObjectCreate<GroupTree>(cPART_CATEGORY, group); }
mmHandle GroupSubheadingCreate(mmHandle group) { return CoreObjectCreate<GroupSubheading>(cPART_CATEGORY, group); }
