// The group parts whose behaviour comes later (stopwords, help, thesaurus and its parts and
// table of contents): created and destroyed with the group database. Their
// slots other than activation keep the base versions until they are built.
#include <cstring>

#include "core/group/groupdb.h"

namespace {

constexpr int cPART_CATEGORY = 1;

// Nested activation over any part interface; Destroy needs it inactive.
template <class Part>
class GroupPart : public Part {
 public:
  explicit GroupPart(mmHandle group) : group_(group) {}
  uint32_t Activate() override {
    ++this->ActivateCount;
    return this->ActivateCount;
  }
  uint32_t DeActivate() override {
    CoreDeActivateLast(this);
    return this->ActivateCount;
  }
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    CoreObjectEnd(this);
  }

 protected:
  mmHandle group_;
};

class GroupThesaurus final : public GroupPart<Thesaurus> {
 public:
  explicit GroupThesaurus(mmHandle group) : GroupPart<Thesaurus>(group) {
    parts_[3] = GroupSubheadingCreate(group);
    parts_[1] = GroupTermDetailCreate(group);
    parts_[0] = GroupPermutedCreate(group);
    parts_[2] = GroupTreeCreate(group);
  }
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      Index = static_cast<Permuted*>(mmLock(parts_[0]));
      Detail = static_cast<TermDetail*>(mmLock(parts_[1]));
      Hierarchy = static_cast<Tree*>(mmLock(parts_[2]));
      Subheads = static_cast<Subheading*>(mmLock(parts_[3]));
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (ActivateCount == 0) {
      CoreAssertText(false, "th->ActivateCount > 0");
      return 0;
    }
    if (--ActivateCount == 0) {
      for (mmHandle h : parts_) mmUnlock(h);
      Index = nullptr;
      Detail = nullptr;
      Hierarchy = nullptr;
      Subheads = nullptr;
    }
    return ActivateCount;
  }
  bool LookupTerm(const char*) override { return false; }
  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "th->ActivateCount == 0");
      return;
    }
    static_cast<Permuted*>(mmLock(parts_[0]))->Destroy();
    static_cast<TermDetail*>(mmLock(parts_[1]))->Destroy();
    static_cast<Tree*>(mmLock(parts_[2]))->Destroy();
    static_cast<Subheading*>(mmLock(parts_[3]))->Destroy();
    for (mmHandle h : parts_) mmForceFree(h);
    CoreObjectEnd(this);
  }

 private:
  mmHandle parts_[4] = {};  // permuted, term detail, tree, subheading
};

class GroupTOC final : public GroupPart<TOC> {
 public:
  explicit GroupTOC(mmHandle group) : GroupPart<TOC>(group) {
    hCurrentData = mmAlloc(16, mmBLOCK | mmZERO, cPART_CATEGORY, 0);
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
};

template <class Part>
mmHandle Make(mmHandle group) {
  return CoreObjectCreate<Part>(cPART_CATEGORY, group);
}

}  // namespace

mmHandle GroupStopwordsCreate(mmHandle group) { return Make<GroupPart<SortedList>>(group); }
mmHandle GroupDBHelpCreate(mmHandle group) { return Make<GroupPart<DBHelp>>(group); }
mmHandle GroupThesaurusCreate(mmHandle group) { return Make<GroupThesaurus>(group); }
mmHandle GroupPermutedCreate(mmHandle group) { return Make<GroupPart<Permuted>>(group); }
mmHandle GroupTermDetailCreate(mmHandle group) { return Make<GroupPart<TermDetail>>(group); }
mmHandle GroupTreeCreate(mmHandle group) { return Make<GroupPart<Tree>>(group); }
mmHandle GroupSubheadingCreate(mmHandle group) { return Make<GroupPart<Subheading>>(group); }
mmHandle GroupTOCCreate(mmHandle group) { return Make<GroupTOC>(group); }
// Built in their own modules later in this file's place: the dictionary, extractor and field table.
