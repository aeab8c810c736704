// The parts of a net database that its information switches off: the thesaurus parts
// (permuted index, term detail, tree and subheadings), table of contents and
// graphics. Each exists so that callers and group parts can reach it: Activate, DeActivate
// and Destroy do nothing, and every look-up answers false, 0 or null without asserting, so
// that a group over switched-off members simply finds nothing in them.
#include "lib/base/object.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nthes.h"
#include "kuvclient/net/nutils.h"

namespace {

// Activate always returns 1 and DeActivate always 0. No count is kept, so nested activations are
// not tracked.
class OffPermuted final : public Permuted {
 public:
  uint32_t Activate() override { return 1; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  bool Skipto(const char*) override { return false; }
  bool Next() override { return false; }
  bool Previous() override { return false; }
  bool First() override { return false; }
  bool Last() override { return false; }
  // The count is zeroed when asked for, so a caller that reads it after the null result sees 0
  // terms.
  const char* CurrentTerm(uint32_t* count) override {
    if (count) *count = 0;
    return nullptr;
  }
  const char* CurrentText() override { return nullptr; }
  bool GetTerm(uint32_t, void*) override { return false; }
  // This returns cNOT_FOUND rather than 0, because 0 can be a real term index.
  int32_t FindTerm(const char*) override { return cNOT_FOUND; }
  uint32_t KeyCount(int32_t, int32_t) override { return 0; }
  // The array is neither activated nor written; the caller gets 0 keys.
  uint32_t GetKeys(Array*, uint32_t, int32_t) override { return 0; }
};

// Every count is 0 and every getter returns 0, so a caller looping up to a count runs no
// iterations.
class OffTermDetail final : public TermDetail {
 public:
  uint32_t Activate() override { return 1; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  bool SetTerm(const char*, const char*, void*) override { return false; }
  int32_t GetTerm(void*) override { return 0; }
  int32_t RelatedCount(void*) override { return 0; }
  int32_t GetRelated(int32_t, void*) override { return 0; }
  int32_t SubheadCount() override { return 0; }
  int32_t GetSubhead(int32_t, void*) override { return 0; }
  int32_t XSubheadCount() override { return 0; }
  int32_t GetXSubhead(int32_t, void*) override { return 0; }
  int32_t TextCount() override { return 0; }
  int32_t GetText(int32_t, void*) override { return 0; }
  int32_t SubtreeCount() override { return 0; }
  // Both output pointers are ignored and nothing is written through them.
  int32_t GetSubtree(int32_t, void*, void*) override { return 0; }
  int32_t BroaderCount(void*) override { return 0; }
  int32_t GetBroader(int32_t, void*) override { return 0; }
  int32_t NarrowerCount(void*) override { return 0; }
  int32_t GetNarrower(int32_t, void*) override { return 0; }
};

// Every move fails, so there is never a current node, and Current fails as well.
class OffTree final : public Tree {
 public:
  uint32_t Activate() override { return 1; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  bool Skipto(const char*, const char*, void*) override { return false; }
  bool First(void*) override { return false; }
  bool Last(void*) override { return false; }
  bool Next(void*) override { return false; }
  bool Previous(void*) override { return false; }
  bool Current(void*) override { return false; }
};

// Selection by key or by name both fail, so Current never has a subheading to report.
class OffSubheading final : public Subheading {
 public:
  uint32_t Activate() override { return 1; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  bool Select(const char*, const char*, void*) override { return false; }
  bool SelectName(const char*, const char*, void*) override { return false; }
  bool Current(void*) override { return false; }
};

}  // namespace

// The thesaurus parts that the database information switches off.
mmHandle NetOffPermutedCreate(void) { return CoreObjectCreate<OffPermuted>(cNETDB_CATEGORY); }
// Each call makes a new object in cNETDB_CATEGORY. NetPermutedCreate falls back on the permuted
// one when its switch is off.
mmHandle NetOffTermDetailCreate(void) { return CoreObjectCreate<OffTermDetail>(cNETDB_CATEGORY); }
mmHandle NetOffTreeCreate(void) { return CoreObjectCreate<OffTree>(cNETDB_CATEGORY); }
mmHandle NetOffSubheadingCreate(void) { return CoreObjectCreate<OffSubheading>(cNETDB_CATEGORY); }

namespace {

// Top fails, so there is no entry to move down or up from. EntryCount stays 0.
class OffTOC final : public TOC {
 public:
  uint32_t Activate() override { return 1; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  bool Top(TocEntry*) override { return false; }
  bool Down(TocEntry*, int32_t) override { return false; }
  bool DownFirst(TocEntry*) override { return false; }
  bool Up(TocEntry*) override { return false; }
  bool FindRecord(const char*, int32_t, const char*, TocEntry*) override { return false; }
  int32_t EntryCount() override { return 0; }
  // The output buffers are left untouched, so a caller must not read them after this false result.
  bool CurrentEntry(char*, int32_t*, char*) override { return false; }
};

// Fetch returns false without writing the GrafFile. NetGraf's Fetch clears it first, so a caller
// that reads Type or File after a false result must set them itself.
class OffGraf final : public Graf {
 public:
  uint32_t Activate() override { return 1; }
  uint32_t DeActivate() override { return 0; }
  void Destroy() override {}
  bool Fetch(const char*, const char*, GrafFile*) override { return false; }
};

}  // namespace

// NetGrafCreate returns this object when the database information is missing or its numeric value
// "!13" is not 1.
mmHandle NetOffGrafCreate(void) { return CoreObjectCreate<OffGraf>(cNETDB_CATEGORY); }
mmHandle NetOffTOCCreate(void) { return CoreObjectCreate<OffTOC>(cNETDB_CATEGORY); }
