// The generic field table: field definitions sorted by name, look-ups of name lists and
// number ranges, virtual-field expansion and the number table.
#include "lib/db/fieldtab.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util/config.h"
#include "lib/util/miscutil.h"
#include "lib/util/pipe.h"

namespace {

// Memory category for the pipe handle, the expansion caches and the table object itself.
constexpr int cFIELD_CATEGORY = 1;
// Memory category for the block that holds TableData.
constexpr int cFIELD_DATA_CATEGORY = 13;
constexpr size_t cNAME_MAX = 26;  // characters of one name of a look-up text
// LookupInto expands only while its depth is below this, so a look-up expands at depths 0 and 1,
// and a virtual field met at depth 2 is answered as itself rather than opened.
constexpr int cEXPAND_DEPTH = 2;  // nesting of virtual-field expansion

// One hit of a look-up. `field` is a position in the name-sorted vector, so every change that can
// reorder the fields must drop these items: Changed clears the results, and Prepare drops the
// expansion caches.
struct ResultItem {
  uint32_t field;  // index into the fields
  int32_t id;
  uint32_t type;
  uint32_t low;
  uint32_t high;
};

// `field` is the position after Prepare's name sort, because Prepare builds this table only once
// that sort is done.
struct NumberEntry {
  uint32_t low;
  uint32_t high;
  uint32_t field;
};

// Copies a text cut to the target's size.
void CopyCut(char* target, size_t size, const char* text) {
  // At most size-1 bytes are copied, so the terminator always fits; a null text leaves an empty
  // string.
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) std::memcpy(target, text, n);
  target[n] = 0;
}

const char* HandleText(mmHandle h) { return h != mmHNULL ? static_cast<const char*>(mmGetPtr(h)) : nullptr; }

mmHandle CopyText(mmHandle h) {
  if (h == mmHNULL) return mmHNULL;
  mmHandle copy = mmDuplicate(h);
  return copy;
}

// Prepare calls this for every field, because a cached expansion holds field positions from before
// the re-sort.
void DropExpansion(FieldInfo* f) {
  if (f->ExpansionCache != mmHNULL) mmFree(f->ExpansionCache);
  f->ExpansionCache = mmHNULL;
  f->ExpansionCount = 0;
}

// A pipe object in a new handle, made by `make` in its memory.
template <class Make>
mmHandle NewPipe(Make make) {
  // The block is zeroed and then handed, locked, to `make` to build the pipe in place;
  // GenericFieldTableCreate passes PipeEmptyPtrCreate.
  mmHandle h = mmAlloc(cPIPE_OBJECT_SIZE, mmBLOCK | mmZERO, cFIELD_CATEGORY, 0);
  make(mmLock(h));
  mmUnlock(h);
  return h;
}

void FreePipe(mmHandle h) {
  if (h == mmHNULL) return;
  static_cast<Pipe*>(mmLock(h))->Destroy();
  mmUnlock(h);
  mmFree(h);
}

// These four handles belong to the record. Each is reset to mmHNULL after freeing, so a later pass
// frees nothing twice.
void FreeFieldHandles(FieldInfo* f) {
  for (mmHandle* h : {&f->Members, &f->Names2, &f->ExpansionCache, &f->Data})
    if (*h != mmHNULL) {
      mmForceFree(*h);
      *h = mmHNULL;
    }
}

// Case-insensitive order. Prepare's sort and FindName's bisection must both use it, or the
// bisection misses names.
int CompareName(const FieldInfo& a, const FieldInfo& b) { return ut_stricmp(a.Name, b.Name); }

// Only database and derived fields enter the number table; virtual and hit fields never do.
bool IsRangeField(const FieldInfo& f) { return f.Type == cDATABASEFIELD || f.Type == cDERIVEDFIELD; }

// Counts the names GetFromDelimittedList reads, stopping at the first empty one. Prepare uses it
// to learn how many following fields a nested field owns.
uint32_t CountItems(const char* list) {
  if (list == nullptr) return 0;
  char name[cNAME_MAX + 1];
  uint32_t n = 0;
  for (size_t at = 0;;) {
    size_t next = at + GetFromDelimittedList(name, list + at, cNAME_MAX);
    if (name[0] == 0) break;
    n++;
    at = next;
  }
  return n;
}

// Lives in the PrivateHandle block: built there by CorePtrConstruct and torn down by the explicit
// destructor call in Destroy.
struct TableData {
  uint32_t shareCount = 0;
  // Whole FieldInfo records in a std::vector (not a paged Array of fixed records with the
  // texts in a handle beside each: see fieldtab.h); sorted by name once prepared.
  std::vector<FieldInfo> fields;
  // Set from GenericFieldTableCreate and cut to 31 characters; empty means the table accepts names
  // of any set.
  char setId[32] = {};
  // False after each change; Prepare then re-sorts the fields and rebuilds `numbers` and `direct`.
  bool prepared = false;
  // Set only by a change to a record flagged nested; Prepare then recomputes every Depth.
  bool needNesting = false;
  uint32_t maxNumber = 0;            // all ones when a field covers a range
  std::vector<NumberEntry> numbers;  // sorted by low
  std::vector<int32_t> direct;       // number to field index, when every number is below 256
  mmHandle pipe = mmHNULL;           // the pipe object that feeds the table
  // The remembered look-up: cleared on every change of the table.
  bool remembered = false;
  std::string lastText;
  uint8_t lastFlag = 0;
  std::vector<ResultItem> results;
  // Position of the last Skipto; FieldInfoFor tries this result before the others.
  uint32_t current = 0;
  // The record Skipto answers; the next Skipto overwrites it, so its pointer holds only until
  // then.
  FieldInfo work{};
  // Set when L34 is I4; FieldInfoFor then names each found number of 256 or more "#n".
  bool i4 = false;
  // Form "set;language;2-;4-;13;11", filled only for an I4 database.
  char charset[64] = {};
};

class GenericFieldTable final : public FieldTable {
 public:
  GenericFieldTable(mmHandle data) { PrivateHandle = data; }

  // Only the first activation locks the data block and the pipe; later ones just raise the count.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      d_ = static_cast<TableData*>(mmLock(PrivateHandle));
      Private = d_;
      d_->shareCount++;
      LockPipe();
    }
    return ActivateCount;
  }

  // The last deactivation undoes Activate in reverse order: the pipe first, then the data block.
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      UnlockPipe();
      d_->shareCount--;
      mmUnlock(PrivateHandle);
      d_ = nullptr;
      Private = nullptr;
    }
    return ActivateCount;
  }

  // Runs only on an inactive table. Because d_ is null then, it locks the block itself to free
  // each field's handles and the pipe before the destructor and the free.
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    auto* d = static_cast<TableData*>(mmLock(PrivateHandle));
    for (auto& f : d->fields) FreeFieldHandles(&f);
    FreePipe(d->pipe);
    d->~TableData();
    mmUnlock(PrivateHandle);
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }

  // A null `names` is read as "", which means every field. A nonzero `flag` opens virtual fields
  // into their members. The table must be active.
  int32_t Lookup(const char* names, uint8_t flag) override {
    if (!CoreAssertActive(this)) return 0;
    d_->current = 0;
    if (d_->fields.empty()) return 0;
    if (names == nullptr) names = "";
    Prepare();
    // The same text, compared without case, with the same flag answers the kept results unchanged.
    // Changed drops them, so they never outlive a change.
    if (d_->remembered && d_->lastFlag == flag && ut_stricmp(d_->lastText.c_str(), names) == 0)
      return static_cast<int32_t>(d_->results.size());
    d_->results.clear();
    LookupInto(names, flag != 0, 0, &d_->results);
    // Duplicates arise when virtual fields share members. For example, "AB" with members "A,B"
    // looked up together with "A" yields A twice; unique keeps one of the items that are equal in
    // all five values.
    if (d_->results.size() > 1) {
      std::stable_sort(d_->results.begin(), d_->results.end(), [](const ResultItem& a, const ResultItem& b) {
        if (a.id != b.id) return a.id < b.id;
        if (a.field != b.field) return a.field < b.field;
        return a.low < b.low;
      });
      auto same = [](const ResultItem& a, const ResultItem& b) {
        return a.id == b.id && a.field == b.field && a.low == b.low && a.high == b.high && a.type == b.type;
      };
      d_->results.erase(std::unique(d_->results.begin(), d_->results.end(), same), d_->results.end());
    }
    d_->remembered = true;
    d_->lastText = names;
    d_->lastFlag = flag;
    return static_cast<int32_t>(d_->results.size());
  }

  // An out-of-range index answers null and leaves `current` alone. The record answered carries the
  // result's range, not the field's own.
  FieldInfo* Skipto(int32_t index) override {
    if (!CoreAssertActive(this)) return nullptr;
    if (index < 0 || static_cast<size_t>(index) >= d_->results.size()) return nullptr;
    d_->current = static_cast<uint32_t>(index);
    Materialise(d_->results[index], &d_->work);
    LastInfo = &d_->work;
    return &d_->work;
  }

  bool Update(int32_t index, const FieldInfo* field) override {
    if (!CoreAssertActive(this) || field == nullptr) return false;
    if (index < 0 || static_cast<size_t>(index) >= d_->results.size()) {
      CoreAssertText(false, "which < fd->NumberOfSubs");
      return false;
    }
    const ResultItem& item = d_->results[index];
    // AddRange types a range hit on a full-text field as virtual, although the field itself is
    // not; such an item is refused here.
    if (item.type == cVIRTUALFIELD && d_->fields[item.field].Type != cVIRTUALFIELD) {
      CoreAssertText(false, "subs->type != cVIRTUALFIELD");
      return false;
    }
    FieldInfo& f = d_->fields[item.field];
    FieldInfo copy = *field;
    // The table keeps duplicates of the given lists, so the caller keeps its own handles. The
    // duplicates are made before FreeFieldHandles runs, so passing back the very record Skipto
    // answered, whose handles are the table's, is valid.
    TakeHandles(&copy, f);
    FreeFieldHandles(&f);
    f = copy;
    // All result indexes become invalid after this; the caller must look up again before the next
    // Update.
    Changed(copy.Flags & cFIELD_NESTED);
    return true;
  }

  // The table stores duplicates of the lists, so the caller keeps its handles. A cached expansion
  // is never taken over. The name is cut to 15 characters.
  bool AddField(const FieldInfo* field) override {
    if (!CoreAssertActive(this) || field == nullptr) return false;
    FieldInfo copy = *field;
    copy.Name[sizeof copy.Name - 1] = 0;
    copy.Members = CopyText(field->Members);
    copy.Names2 = CopyText(field->Names2);
    copy.Data = CopyText(field->Data);
    copy.ExpansionCache = mmHNULL;
    copy.ExpansionCount = 0;
    // Id -1 becomes the count before adding, so with 3 fields it becomes 3.
    if (copy.Id == -1) copy.Id = static_cast<int32_t>(d_->fields.size());
    // The search is linear because the vector may be unsorted until Prepare runs. A same-named
    // field, compared without case, is replaced and its handles freed.
    auto it = std::find_if(d_->fields.begin(), d_->fields.end(),
                           [&](const FieldInfo& f) { return ut_stricmp(f.Name, copy.Name) == 0; });
    if (it != d_->fields.end()) {
      FreeFieldHandles(&*it);
      *it = copy;
    } else {
      d_->fields.push_back(copy);
    }
    Changed(copy.Flags & cFIELD_NESTED);
    return true;
  }

  // Removes each field whose name is a whole item of `names`, and answers true only when something
  // was removed.
  bool Delete(const char* names) override {
    if (!CoreAssertActive(this) || names == nullptr) return false;
    size_t before = d_->fields.size();
    for (auto it = d_->fields.begin(); it != d_->fields.end();) {
      if (FieldListHasItem(names, it->Name)) {
        FreeFieldHandles(&*it);
        it = d_->fields.erase(it);
      } else {
        ++it;
      }
    }
    if (d_->fields.size() != before) Changed(false);
    return d_->fields.size() != before;
  }

  // The table's number lookup for GenericGetFieldinfo.
  bool FieldInfoFor(uint32_t number, FieldInfo* out) {
    Prepare();
    FieldInfo found{};
    bool ok = false;
    // Hit fields never count, nor do results with range 0..0, which AddField gives to fields of
    // kind 3 and 4.
    auto covers = [&](const ResultItem& r) {
      return (r.type == cDATABASEFIELD || r.type == cVIRTUALFIELD || r.type == cDERIVEDFIELD) && r.low <= number &&
             number <= r.high && !(r.low == 0 && r.high == 0);
    };
    // Order of search: the result Skipto last chose, then any result of the last look-up, then the
    // number table.
    if (d_->current < d_->results.size() && covers(d_->results[d_->current])) {
      Materialise(d_->results[d_->current], &found);
      ok = true;
    }
    for (size_t i = 0; !ok && i < d_->results.size(); i++)
      if (covers(d_->results[i])) {
        Materialise(d_->results[i], &found);
        ok = true;
      }
    if (!ok) {
      std::vector<ResultItem> one;
      if (AddRange(number, number, &one) && !one.empty()) {
        Materialise(one[0], &found);
        ok = true;
      }
    }
    // On an I4 table, a match for 300 is named "#300". On any other table, a full-text field
    // matching 5 is named "#5", while number 0 keeps the field's name.
    if (ok && ((d_->i4 && number >= 256) || (!d_->i4 && number != 0 && (found.Flags & cFIELD_FULLTEXT))))
      std::snprintf(found.Name, sizeof found.Name, "#%u", number);
    if (out != nullptr) *out = ok ? found : FieldInfo{};
    return ok;
  }

  // Null while the table is inactive.
  TableData* Data() { return d_; }

  // The current pipe goes (deactivated, destroyed, freed); `pipe` takes its place, active
  // while the table is.
  void TakePipe(mmHandle pipe) {
    // The block is locked here rather than read through d_, because d_ is null while the table is
    // inactive.
    auto* d = static_cast<TableData*>(mmLock(PrivateHandle));
    // Pipe locking goes through d_, so it is done only while active, when d_ is set.
    if (ActivateCount > 0) UnlockPipe();
    FreePipe(d->pipe);
    d->pipe = pipe;
    if (ActivateCount > 0) LockPipe();
    mmUnlock(PrivateHandle);
  }

 private:
  void LockPipe() {
    if (d_->pipe == mmHNULL) return;
    // Feed stays valid only while the pipe handle is locked.
    Feed = static_cast<Pipe*>(mmLock(d_->pipe));
    Feed->Activate();
  }

  void UnlockPipe() {
    if (Feed == nullptr) return;
    Feed->DeActivate();
    mmUnlock(d_->pipe);
    Feed = nullptr;
  }

  // Every change goes through here, so no result, cache or remembered look-up survives a change.
  void Changed(bool nested) {
    d_->prepared = false;
    d_->remembered = false;
    d_->results.clear();
    d_->current = 0;
    if (nested) d_->needNesting = true;
  }

  // Handles of an updated record: the new record's lists are copied, the old ones freed.
  static void TakeHandles(FieldInfo* copy, const FieldInfo& old) {
    copy->Members = copy->Members == old.Members ? CopyText(old.Members) : CopyText(copy->Members);
    copy->Names2 = copy->Names2 == old.Names2 ? CopyText(old.Names2) : CopyText(copy->Names2);
    copy->Data = copy->Data == old.Data ? CopyText(old.Data) : CopyText(copy->Data);
    copy->ExpansionCache = mmHNULL;
    copy->ExpansionCount = 0;
  }

  void Prepare() {
    if (d_->prepared) return;
    auto& fs = d_->fields;
    if (d_->needNesting) {
      // Nesting is computed in Id order: a nested field at position i gives the next k fields (k =
      // its member count) its depth plus one. Example: a depth-0 field with members "A,B" puts the
      // two fields after it at depth 1. A nested member deepens the fields after it in turn.
      std::stable_sort(fs.begin(), fs.end(), [](const FieldInfo& a, const FieldInfo& b) {
        return a.Id != b.Id ? a.Id < b.Id : CompareName(a, b) < 0;
      });
      for (auto& f : fs) f.Depth = 0;
      for (size_t i = 0; i < fs.size(); i++) {
        if (!(fs[i].Flags & cFIELD_NESTED)) continue;
        uint32_t k = CountItems(HandleText(fs[i].Members));
        for (size_t j = i + 1; j <= i + k && j < fs.size(); j++) fs[j].Depth = fs[i].Depth + 1;
      }
      d_->needNesting = false;
    }
    // FindName's bisection depends on this case-insensitive name order; it is redone on every
    // prepare because AddField only appends.
    std::stable_sort(fs.begin(), fs.end(), [](const FieldInfo& a, const FieldInfo& b) { return CompareName(a, b) < 0; });
    d_->numbers.clear();
    d_->maxNumber = 0;
    for (uint32_t i = 0; i < fs.size(); i++) {
      // Kinds 3 and 4 have no number range, so they are skipped.
      if (!IsRangeField(fs[i]) || fs[i].Kind == 3 || fs[i].Kind == 4) continue;
      d_->numbers.push_back({fs[i].LowNumber, fs[i].HighNumber, i});
      // A single true range turns the direct table off. Example: single numbers 3, 7 and 200 give
      // maxNumber 200 and a direct table of 201 entries; adding a field with 10..20 switches to
      // bisection.
      if (fs[i].LowNumber != fs[i].HighNumber) d_->maxNumber = 0xFFFFFFFFu;
      else if (d_->maxNumber != 0xFFFFFFFFu) d_->maxNumber = std::max(d_->maxNumber, fs[i].HighNumber);
    }
    std::stable_sort(d_->numbers.begin(), d_->numbers.end(),
                     [](const NumberEntry& a, const NumberEntry& b) { return a.low < b.low; });
    // Single numbers below 256 index the fields directly; of two fields with one number the
    // later stands, as the bisection finds it.
    d_->direct.clear();
    if (!d_->numbers.empty() && d_->maxNumber < 256) {
      d_->direct.assign(d_->maxNumber + 1, -1);
      for (const auto& e : d_->numbers) d_->direct[e.low] = static_cast<int32_t>(e.field);
    }
    for (auto& f : fs) DropExpansion(&f);
    d_->prepared = true;
  }

  // The field covering `low`; a range that runs out of it is refused.
  bool AddRange(uint32_t low, uint32_t high, std::vector<ResultItem>* out) {
    // The direct path needs `low` to be some field's single number and `high` no higher than it;
    // for example, with field 7 only, 7..9 is refused.
    if (high < low) return false;
    if (!d_->direct.empty()) {
      if (low >= d_->direct.size() || d_->direct[low] < 0) return false;
      const auto field = static_cast<uint32_t>(d_->direct[low]);
      const FieldInfo& f = d_->fields[field];
      if (high > f.HighNumber) return false;
      out->push_back({field, f.Id, (f.Flags & cFIELD_FULLTEXT) ? cVIRTUALFIELD : f.Type, low, high});
      return true;
    }
    auto& ns = d_->numbers;
    // upper_bound finds the first entry starting after `low`. The walk back takes the nearest
    // start whose range holds `low`. Example: with 1..10 and 5..5, number 8 skips 5..5 and finds
    // 1..10.
    auto it = std::upper_bound(ns.begin(), ns.end(), low, [](uint32_t v, const NumberEntry& e) { return v < e.low; });
    while (it != ns.begin()) {
      --it;
      if (it->low <= low && low <= it->high) {
        if (high > it->high) return false;
        const FieldInfo& f = d_->fields[it->field];
        uint32_t type = (f.Flags & cFIELD_FULLTEXT) ? cVIRTUALFIELD : f.Type;
        out->push_back({it->field, f.Id, type, low, high});
        return true;
      }
    }
    return false;
  }

  void AddField(uint32_t index, std::vector<ResultItem>* out) {
    const FieldInfo& f = d_->fields[index];
    // Fields of kind 3 and 4 get range 0..0, which FieldInfoFor then ignores.
    bool ranged = f.Kind != 3 && f.Kind != 4;
    out->push_back({index, f.Id, f.Type, ranged ? f.LowNumber : 0, ranged ? f.HighNumber : 0});
  }

  // Bisection over the name-sorted fields, so Prepare must have run; answers -1 when the name is
  // absent.
  int32_t FindName(const char* name) {
    auto& fs = d_->fields;
    size_t lo = 0, hi = fs.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      int c = ut_stricmp(fs[mid].Name, name);
      if (c == 0) return static_cast<int32_t>(mid);
      if (c < 0) lo = mid + 1;
      else hi = mid;
    }
    return -1;
  }

  void LookupInto(const char* text, bool expand, int depth, std::vector<ResultItem>* out) {
    std::vector<std::string> names;
    char name[cNAME_MAX + 1];
    for (size_t at = 0;;) {
      size_t next = at + GetFromDelimittedList(name, text + at, cNAME_MAX);
      if (name[0] == 0) break;
      at = next;
      // "name:set": the name, for a table of that set or of none; other sets drop it.
      char* colon = std::strchr(name, ':');
      // A name starting with "#", or a colon followed by "#", is a number range and is left whole
      // for VirtualFieldRanger. Example: on a table of set "ABC", "TI:abc" becomes "TI"; on set
      // "XYZ" it is dropped.
      if (colon != nullptr && colon[1] != '#' && name[0] != '#') {
        *colon = 0;
        const char* set = colon + 1;
        if (set[0] != 0 && d_->setId[0] != 0 && ut_stricmp(set, d_->setId) != 0) continue;
      }
      if (name[0] != 0) names.push_back(name);
    }
    if (names.empty()) {
      if (text[0] != 0) return;  // every name was dropped
      names.push_back("");
    }
    // This de-duplication is case-sensitive, so "ti" and "TI" both stay; Lookup's unique later
    // removes the twice-found field.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const auto& n : names) {
      if (n.empty()) {
        for (uint32_t i = 0; i < d_->fields.size(); i++) AddField(i, out);
      } else if (n[0] == '#') {
        uint32_t low = 0, high = 0;
        VirtualFieldRanger(n.c_str(), &low, &high);
        // A range no field covers adds nothing and is not reported.
        AddRange(low, high, out);
      } else {
        int32_t i = FindName(n.c_str());
        if (i < 0) continue;
        const char* members = HandleText(d_->fields[i].Members);
        // Expands only when asked, when the field has members, and while the depth allows;
        // otherwise the field is answered as itself.
        if (expand && members != nullptr && members[0] != 0 && depth < cEXPAND_DEPTH) {
          Expand(static_cast<uint32_t>(i), depth, out);
        } else {
          AddField(static_cast<uint32_t>(i), out);
        }
      }
    }
  }

  // The members of virtual field `index`, looked up with expansion. An expansion from the
  // top is kept in the field until the table changes; a nested one is cut by its depth and
  // is not kept.
  void Expand(uint32_t index, int depth, std::vector<ResultItem>* out) {
    FieldInfo& f = d_->fields[index];
    if (depth == 0 && f.ExpansionCache != mmHNULL) {
      const auto* items = static_cast<const ResultItem*>(mmLock(f.ExpansionCache));
      out->insert(out->end(), items, items + f.ExpansionCount);
      mmUnlock(f.ExpansionCache);
      return;
    }
    std::string members = HandleText(f.Members);  // a copy: the look-up below reads the fields
    std::vector<ResultItem> items;
    LookupInto(members.c_str(), true, depth + 1, &items);
    out->insert(out->end(), items.begin(), items.end());
    if (depth != 0) return;
    // At least one item's room is allocated, so an expansion that found nothing is still cached,
    // with count 0.
    const auto bytes = static_cast<uint32_t>(std::max<size_t>(items.size(), 1) * sizeof(ResultItem));
    f.ExpansionCache = mmAlloc(bytes, mmBLOCK | mmZERO, cFIELD_CATEGORY, 0);
    f.ExpansionCount = static_cast<uint32_t>(items.size());
    if (items.empty()) return;
    std::memcpy(mmLock(f.ExpansionCache), items.data(), items.size() * sizeof(ResultItem));
    mmUnlock(f.ExpansionCache);
  }

  void Materialise(const ResultItem& r, FieldInfo* out) {
    *out = d_->fields[r.field];
    out->ExpansionCache = mmHNULL;  // the table's own
    out->ExpansionCount = 0;
    out->LowNumber = r.low;
    out->HighNumber = r.high;
    // Empty labels take the name, cut to 12 characters.
    if (out->Label[0] == 0) CopyCut(out->Label, sizeof out->Label, out->Name);
    if (out->Label2[0] == 0) CopyCut(out->Label2, sizeof out->Label2, out->Name);
  }

  TableData* d_ = nullptr;
};

}  // namespace

mmHandle GenericFieldTableCreate(const char* setId, Config* database) {
  mmHandle data = mmAlloc(sizeof(TableData), mmBLOCK | mmZERO, cFIELD_DATA_CATEGORY, 0);
  auto* d = CorePtrConstruct<TableData>(mmLock(data));
  // The set is cut to 31 characters; a null setId leaves it empty.
  if (setId != nullptr) std::snprintf(d->setId, sizeof d->setId, "%s", setId);
  d->pipe = NewPipe(PipeEmptyPtrCreate);
  if (database != nullptr) {
    ConfigActivate(database);
    const char* l34 = ConfigGetStringValue(database, "L34", "");
    // Only an L34 of I4, compared without case, turns on I4 naming and builds the charset.
    if (l34 != nullptr && ut_stricmp(l34, "I4") == 0) {
      d->i4 = true;
      std::string set = ConfigGetStringValue(database, "C00.ALL", "PC");
      std::string lang = ConfigGetStringValue(database, "N03.ALL", "PC");
      // Any value starting with "PC" is replaced: C00.ALL "PC850" becomes "pc-437", giving
      // "pc-437;eng;2-;4-;13;11" when N03.ALL is also a PC value.
      if (ut_strnicmp(set.c_str(), "PC", 2) == 0) set = "pc-437";
      if (ut_strnicmp(lang.c_str(), "PC", 2) == 0) lang = "eng";
      std::snprintf(d->charset, sizeof d->charset, "%s;%s;2-;4-;13;11", set.c_str(), lang.c_str());
    }
    ConfigDeActivate(database);
  }
  mmUnlock(data);
  return CoreObjectCreate<GenericFieldTable>(cFIELD_CATEGORY, data);
}

bool GenericGiveFieldTableAPipe(FieldTable* table, mmHandle pipe) {
  auto* t = dynamic_cast<GenericFieldTable*>(table);
  if (t == nullptr) return false;
  t->TakePipe(pipe);
  return true;
}

// Activating around the call keeps d_ set whether or not the caller has the table active; the
// count makes the nested activation harmless.
bool GenericGetFieldinfo(FieldTable* table, uint32_t number, FieldInfo* out) {
  auto* t = dynamic_cast<GenericFieldTable*>(table);
  if (t == nullptr) {
    if (out != nullptr) *out = FieldInfo{};
    return false;
  }
  t->Activate();
  bool ok = t->FieldInfoFor(number, out);
  t->DeActivate();
  return ok;
}

// Examples: "#3:7" and "#3:#7" give (3, 7), and "#5" gives (5, 5). "#5:" gives (5, 0), which
// AddRange then refuses because high is below low.
void VirtualFieldRanger(const char* text, uint32_t* first, uint32_t* second) {
  uint32_t a = 0, b = 0;
  if (text != nullptr && text[0] == '#') {
    char* end = nullptr;
    a = static_cast<uint32_t>(std::strtoul(text + 1, &end, 10));
    b = a;
    if (end != nullptr && *end == ':') {
      if (end[1] == '#') end++;
      b = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
    }
  }
  if (first != nullptr) *first = a;
  if (second != nullptr) *second = b;
}

bool FieldTableHitField(FieldTable* table, const char* name, const char* description, const char* label,
                        uint32_t low, uint32_t high) {
  FieldInfo f{};
  f.Type = cHITFIELD;
  f.Kind = 2;
  // Id -1 lets AddField number the field; the name is cut to 15 characters.
  f.Id = -1;
  f.Flags = cFIELD_DISPLAY | cFIELD_PRINT | cFIELD_DOWNLOAD;
  std::snprintf(f.Name, sizeof f.Name, "%s", name ? name : "");
  std::snprintf(f.Description, sizeof f.Description, "%s", description ? description : "");
  std::snprintf(f.Label, sizeof f.Label, "%s", label ? label : "");
  f.LowNumber = low;
  f.HighNumber = high;
  return table->AddField(&f);
}

// Example: members "A,B" with suffix "X" and quoting give "A:X","B:X", each name in its own
// quotes.
mmHandle FieldExpandApplicationDefined(const FieldInfo* field, const char* suffix, bool quote) {
  const char* members = field ? HandleText(field->Members) : nullptr;
  if (members == nullptr) return mmHNULL;
  std::string out;
  char name[cNAME_MAX + 1];
  for (size_t at = 0;;) {
    size_t next = at + GetFromDelimittedList(name, members + at, cNAME_MAX);
    if (name[0] == 0) break;
    at = next;
    if (!out.empty()) out += ",";
    if (quote) out += "\"";
    out += name;
    if (suffix != nullptr) {
      out += ":";
      out += suffix;
    }
    if (quote) out += "\"";
  }
  return AppendHandle(mmHNULL, out.c_str());
}

// Leading commas and blanks and trailing blanks of each item are ignored. Example: list "TI, AU
// ,PY" holds "au" but not "A", whose length differs. An empty item never matches.
bool FieldListHasItem(const char* list, const char* item) {
  if (list == nullptr || item == nullptr || item[0] == 0) return false;
  size_t n = std::strlen(item);
  for (const char* p = list; *p;) {
    while (*p == ',' || *p == ' ') p++;
    const char* e = p;
    while (*e && *e != ',') e++;
    const char* t = e;
    while (t > p && t[-1] == ' ') t--;
    if (static_cast<size_t>(t - p) == n && ut_strnicmp(p, item, n) == 0) return true;
    p = e;
  }
  return false;
}

bool FieldMatchEvery(const FieldInfo*, void*) { return true; }
bool FieldMatchEveryRef(const FieldInfo* f, void*) { return !(f->Flags & cFIELD_FULLTEXT); }
bool FieldMatchEveryDisplayable(const FieldInfo* f, void*) {
  return !(f->Flags & cFIELD_FULLTEXT) && (f->Flags & (cFIELD_DISPLAY | cFIELD_PRINT | cFIELD_DOWNLOAD));
}
bool FieldMatchEverySortable(const FieldInfo* f, void*) { return (f->Flags & cFIELD_SORT) != 0; }
// IndexKind 1 is free text and 3 is free text with limit terms.
bool FieldMatchEveryFreeText(const FieldInfo* f, void*) { return f->IndexKind == 1 || f->IndexKind == 3; }
// Names starting with "*" are left out by the three predicates below, except on hit fields.
static bool Starred(const FieldInfo* f) { return f->Name[0] == '*' && f->Type != cHITFIELD; }
bool FieldMatchDisplayableFields(const FieldInfo* f, void* x) { return !Starred(f) && FieldMatchEveryDisplayable(f, x); }
bool FieldMatchSortableFields(const FieldInfo* f, void* x) { return !Starred(f) && FieldMatchEverySortable(f, x); }
bool FieldMatchDisplayableIndexes(const FieldInfo* f, void*) {
  return !Starred(f) && !(f->Flags & cFIELD_FULLTEXT) && (f->Flags & cFIELD_INDEX);
}

bool FieldTableMakeFieldset(FieldTable* table, FieldInfo* fieldset, void* x, FieldPredicate predicate) {
  bool added = false;
  // The table must be active. "" looks up every field, each as itself.
  int32_t n = table->Lookup("", 1);
  std::vector<FieldInfo> accepted;
  for (int32_t i = 0; i < n; i++) {
    FieldInfo* f = table->Skipto(i);
    // Records are copied out because Skipto reuses one record and AddField clears the results.
    if (f != nullptr && predicate(f, x)) accepted.push_back(*f);
  }
  for (const auto& f : accepted) {
    if (!(f.Flags & cFIELD_HIDDEN)) fieldset->Names2 = AppendField(fieldset->Names2, f.Name);
    // Only fields without member lists join Members; hidden fields stay out of Names2 only.
    if (f.Members == mmHNULL) {
      fieldset->Members = AppendField(fieldset->Members, f.Name);
      added = true;
    }
  }
  // AddField duplicates the lists, so the fieldset's handles stay the caller's.
  if (added) table->AddField(fieldset);
  // Only the last of these look-ups, "ALL" without expansion, stays remembered.
  table->Lookup("TI", 1);
  table->Lookup("ALL", 1);
  table->Lookup("ALL", 0);
  return added;
}
