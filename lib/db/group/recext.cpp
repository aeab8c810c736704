// The base record extractor, the group record extractor and the hit moves.
#include "lib/db/group/recext.h"

#include <cstring>

#include "lib/db/group/groupdb.h"
#include "lib/base/errtrap.h"

namespace {
constexpr int cRE_CATEGORY = 1;
constexpr int cTEXT_CATEGORY = 9;
}  // namespace

void REBase::ReleaseLists() {
  for (mmHandle* h : {&FieldListText, &LinkNames, &LinkTargets})
    if (*h != mmHNULL) {
      mmFree(*h);
      *h = mmHNULL;
    }
}

void REBase::Destroy() {
  ReleaseLists();
  CoreObjectEnd(this);
}

void REBase::SetFieldList(const char* list) {
  if (list == nullptr) list = "";
  uint32_t n = static_cast<uint32_t>(std::strlen(list) + 1);
  if (FieldListText != mmHNULL && mmGetSize(FieldListText) < n) {
    mmFree(FieldListText);
    FieldListText = mmHNULL;
  }
  if (FieldListText == mmHNULL) FieldListText = mmAlloc(n, mmBLOCK, cTEXT_CATEGORY, 0);
  std::memcpy(mmGetPtr(FieldListText), list, n);
}

mmHandle REBase::GetFieldList() { return FieldListText != mmHNULL ? mmDuplicate(FieldListText) : mmHNULL; }

mmHandle RECreate(void*, void*, void*) { return CoreObjectCreate<REBase>(cRE_CATEGORY); }

FieldInfo* RecordExtractorLast(RE* re, int32_t* last) {
  int32_t n = re->RecordCount();
  if (last != nullptr) *last = n > 0 ? n - 1 : 0;
  return n > 0 ? re->GotoRecord(n - 1) : nullptr;
}

namespace {

FieldInfo* HitHere(RE* re, int32_t direction, int32_t* position) {
  int32_t figure = 0;
  uint32_t markup = re->GetMarkup() | cMARKUP_HITS;
  FieldInfo* f = re->FindHit(0, cHIT_MARKER, markup, position, &figure);
  if (figure != 0) return f;
  return re->FindHit(direction, cHIT_MARKER, markup, position, nullptr);
}

FieldInfo* HitFrom(RE* re, int32_t direction, int32_t* position) {
  if (position == nullptr) return nullptr;
  re->GotoRecord(*position);
  return re->FindHit(direction, cHIT_MARKER, re->GetMarkup() | cMARKUP_HITS, position, nullptr);
}

}  // namespace

FieldInfo* RecordExtractorFirstHit(RE* re, int32_t* position) {
  re->GotoRecord(0);
  return HitHere(re, +1, position);
}

FieldInfo* RecordExtractorLastHit(RE* re, int32_t* position) {
  RecordExtractorLast(re, nullptr);
  return HitHere(re, -1, position);
}

FieldInfo* RecordExtractorNextHit(RE* re, int32_t* position) { return HitFrom(re, +1, position); }
FieldInfo* RecordExtractorPreviousHit(RE* re, int32_t* position) { return HitFrom(re, -1, position); }

namespace {

// The group extractor: after SetMember it forwards the record slots to the member's extractor.
class GroupRE final : public REBase {
 public:
  explicit GroupRE(mmHandle group) : group_(group) {}

  uint32_t Activate() override {
    if (CoreActivateFirst(this)) vdb_ = static_cast<VDB*>(mmLock(group_));
    return ActivateCount;
  }

  // The last deactivation deactivates the current member's extractor and forgets it, so
  // that nothing later runs on an extractor that is no longer active.
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      Release();
      mmUnlock(group_);
      vdb_ = nullptr;
    }
    return ActivateCount;
  }

  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    Release();
    REBase::Destroy();
  }

  void SetFieldList(const char* list) override {
    REBase::SetFieldList(list);
    if (current_ != nullptr) current_->SetFieldList(list);
  }

  void SetMarkup(uint32_t flags) override {
    Markup = flags;
    if (current_ != nullptr) current_->SetMarkup(flags);
  }

  bool SetRecordSet(const RecordLocator* locator) override {
    if (!CoreAssertActive(this) || locator == nullptr) return false;
    char id[sizeof locator->DatabaseId + 1] = {};
    std::memcpy(id, locator->DatabaseId, sizeof locator->DatabaseId);
    int32_t which = vdb_->FindMember(id);
    if (which == cNOT_FOUND) BadEnd(cBADEND_NO_MEMBER);
    if (!SetMember(static_cast<uint32_t>(which))) return false;
    bool ok = current_->SetRecordSet(locator);
    Follow();  // an inner group has only now chosen the member that holds the record
    return ok;
  }

  int32_t RecordHint(const char* id, int32_t a, int32_t b) override {
    if (!CoreAssertActive(this)) return 0;
    if (id != nullptr) {
      int32_t which = vdb_->FindMember(id);
      VDB* m = which != cNOT_FOUND ? vdb_->GetMember(static_cast<uint32_t>(which)) : nullptr;
      if (m == nullptr || m->Records == nullptr) return 0;  // names no member: nothing to hint
      m->Records->Activate();
      int32_t r = m->Records->RecordHint(id, a, b);
      m->Records->DeActivate();
      return r;
    }
    if (current_ == nullptr) {
      CoreAssertText(false, "REDATA(current_handle) != mmHNULL");
      return 0;
    }
    return current_->RecordHint(nullptr, a, b);
  }

  int32_t FollowHotlink(const char* a, int32_t b) override {
    if (!CoreAssertActive(this)) return 2;
    for (uint32_t i = 0; i < vdb_->Count(); i++) {
      if (!SetMember(i)) continue;
      int32_t r = current_->FollowHotlink(a, b);
      Follow();  // a followed link may have given the member another reader
      ClearError();
      if (r != 2) return r;
    }
    return 2;
  }

  bool SetMember(uint32_t index) override {
    if (!CoreAssertActive(this)) return false;
    VDB* m = vdb_->GetMember(index);
    // A member that is itself a group gives its own extractor, which routes a record to
    // the inner member that holds it.
    RE* re = m != nullptr ? m->Records : nullptr;
    if (re == nullptr) return false;
    if (re != current_) {
      Release();
      re->Activate();
      current_ = re;
    }
    Follow();
    re->SetMarkup(Markup);
    if (re->LinkNames != mmHNULL || re->LinkTargets != mmHNULL) {
      for (mmHandle* h : {&LinkNames, &LinkTargets})
        if (*h != mmHNULL) mmFree(*h);
      LinkNames = re->LinkNames != mmHNULL ? mmDuplicate(re->LinkNames) : mmHNULL;
      LinkTargets = re->LinkTargets != mmHNULL ? mmDuplicate(re->LinkTargets) : mmHNULL;
    }
    if (FieldListText != mmHNULL) re->SetFieldList(static_cast<const char*>(mmGetPtr(FieldListText)));
    return true;
  }

  // The record slots: the current member's, once SetMember has chosen one.
  int32_t RecordCount() override {
    return Through(0, [&] { return current_->RecordCount(); });
  }
  FieldInfo* GotoRecord(int32_t part) override {
    return Through<FieldInfo*>(nullptr, [&] { return current_->GotoRecord(part); });
  }
  FieldInfo* GotoKey(const char* abbreviation, int32_t* part) override {
    return Through<FieldInfo*>(nullptr, [&] { return current_->GotoKey(abbreviation, part); });
  }
  FieldInfo* FindHit(int32_t direction, const char* marker, uint32_t markup, int32_t* part, int32_t* figure) override {
    return Through<FieldInfo*>(nullptr, [&] { return current_->FindHit(direction, marker, markup, part, figure); });
  }
  uint8_t GetRecordInfo(RecordInfo* info) override {
    return Through<uint8_t>(0, [&] { return current_->GetRecordInfo(info); });
  }
  bool GetHitInfo(HitInfo* info, const char* pattern) override {
    if (current_ == nullptr) {
      if (info != nullptr) HitInfoClear(info);
      return false;
    }
    return current_->GetHitInfo(info, pattern);
  }
  int32_t ReadAheadStep(int32_t a) override {
    return Through(0, [&] { return current_->ReadAheadStep(a); });
  }
  int32_t ResetReadAhead(int32_t a) override {
    return Through(0, [&] { return current_->ResetReadAhead(a); });
  }

 private:
  // Runs a record slot of the current member (`none` before SetMember). A member that is a
  // group changes its reader and data whenever it routes a record to another of its
  // members, so they are taken again after each call, not only when the member is set.
  template <class R, class F>
  R Through(R none, F&& slot) {
    if (current_ == nullptr) {
      CoreNotOffered();
      return none;
    }
    R r = slot();
    Follow();
    return r;
  }

  void Follow() {
    Reader = current_->Reader;
    Private = current_->Private;
  }

  void Release() {
    if (current_ != nullptr) current_->DeActivate();
    current_ = nullptr;
    Reader = nullptr;
    Private = nullptr;
  }

  mmHandle group_;
  VDB* vdb_ = nullptr;
  RE* current_ = nullptr;
};

}  // namespace

mmHandle GroupRECreate(mmHandle group) { return CoreObjectCreate<GroupRE>(cRE_CATEGORY, group); }
