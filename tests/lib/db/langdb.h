// A small database for the search-language tests: configuration items, a field table, a
// stopword list and a thesaurus with scripted terms, subtrees and subheadings.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/vdb.h"
#include "lib/util/config.h"
#include "lib/util/sarray.h"
#include "lib/util/sortlist.h"
#include "lib/util/termcmp.h"

namespace kuvztest {

using LangSubhead = SubheadingItem;

// Term detail backed by an in-memory map: SetTerm picks a term and remembers it in current, and
// SubtreeCount and GetSubtree then read that term's subtree list.
class LangTermDetail : public TermDetail {
 public:
  std::map<std::string, std::vector<std::string>> terms;  // canonical term -> subtrees
  std::string current;
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // Scans every term with TermCompare; on a match it copies at most 119 bytes of the stored
  // spelling, not the caller's, into out. Returns false when nothing matches.
  bool SetTerm(const char*, const char* term, void* out) override {
    for (auto& [t, s] : terms)
      if (TermCompare(t.c_str(), term) == 0) {
        current = t;
        std::strncpy(static_cast<char*>(out), t.c_str(), 119);
        return true;
      }
    return false;
  }
  // operator[] adds an empty list for current when it has none, so the count is then 0.
  int32_t SubtreeCount() override { return static_cast<int32_t>(terms[current].size()); }
  int32_t GetSubtree(int32_t n, void* out, void*) override {
    // at() throws std::out_of_range when n is not below SubtreeCount; the copy is at most 79
    // bytes.
    std::strncpy(static_cast<char*>(out), terms[current].at(static_cast<size_t>(n)).c_str(), 79);
    return 1;
  }
};

// Subheading list whose cursor at is shared by Select, SelectName and Current.
class LangSubheading : public Subheading {
 public:
  std::vector<LangSubhead> items;
  size_t at = 0;
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // A null selector matches the first item. The match is compared case-insensitively on
  // Abbreviation, and at stays on it so Current continues after it. Example: Select with "su" sets
  // at to 2; Current then yields NO (at 3), and the next Current returns false.
  bool Select(const char*, const char* selector, void* item) override {
    for (at = 0; at < items.size(); at++)
      if (selector == nullptr || strcasecmp(items[at].Abbreviation, selector) == 0) {
        std::memcpy(item, &items[at], sizeof(LangSubhead));
        return true;
      }
    return false;
  }
  // Same as Select, but matches Name case-insensitively and has no null case.
  bool SelectName(const char*, const char* name, void* item) override {
    for (at = 0; at < items.size(); at++)
      if (strcasecmp(items[at].Name, name) == 0) {
        std::memcpy(item, &items[at], sizeof(LangSubhead));
        return true;
      }
    return false;
  }
  // Advances before copying, so it yields the item after the last one returned; at the end it
  // returns false with at past the last item.
  bool Current(void* item) override {
    if (++at >= items.size()) return false;
    std::memcpy(item, &items[at], sizeof(LangSubhead));
    return true;
  }
};

// A permuted index: terms in order, each with the texts of its term records.
class LangPermuted : public Permuted {
 public:
  std::vector<std::pair<std::string, std::vector<std::string>>> entries;
  size_t at = 0;
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // Leaves at on the first entry not below term case-insensitively; returns false when every entry
  // sorts before term.
  bool Skipto(const char* term) override {
    for (at = 0; at < entries.size() && strcasecmp(entries[at].first.c_str(), term) < 0; at++) {
    }
    return at < entries.size();
  }
  bool Next() override { return ++at < entries.size(); }
  // Returns null past the end; count receives the number of record texts of the current term.
  const char* CurrentTerm(uint32_t* count) override {
    if (at >= entries.size()) return nullptr;
    if (count) *count = static_cast<uint32_t>(entries[at].second.size());
    return entries[at].first.c_str();
  }
  // Zeroes the record first, so the copied text, at most sizeof Text - 1 bytes, always ends in a
  // null. at() throws when n is out of range.
  bool GetTerm(uint32_t n, void* record) override {
    auto* r = static_cast<PermutedTerm*>(record);
    *r = PermutedTerm{};
    std::strncpy(r->Text, entries[at].second.at(n).c_str(), sizeof r->Text - 1);
    return true;
  }
};

class LangThesaurus : public Thesaurus {
 public:
  LangTermDetail detail;
  LangSubheading subheads;
  LangPermuted permuted;
  // Points the base class's Detail, Subheads and Index at the members on every activation, then
  // counts it.
  uint32_t Activate() override {
    Detail = &detail;
    Subheads = &subheads;
    Index = &permuted;
    return ++ActivateCount;
  }
  uint32_t DeActivate() override { return --ActivateCount; }
};

// Builds a database field with Id -1. The name is cut to fit with room for a null; kind defaults
// to 0 and index kind to 1.
inline FieldInfo LangField(const char* name, uint32_t flags, uint32_t kind = 0, uint32_t indexKind = 1) {
  FieldInfo f{};
  f.Type = cDATABASEFIELD;
  f.Id = -1;
  std::strncpy(f.Name, name, sizeof f.Name - 1);
  f.Flags = flags;
  f.Kind = kind;
  f.IndexKind = indexKind;
  return f;
}

// The database: fields TI, AB, AU (searchable), PY (numeric, range), LA and IS (limit only),
// XX (not searchable); stopwords THE, OF, IS, AND, A and ETE (as a packed list holds "été"); with `thesaurus` the items !01 and D08.
class LangDB : public VDB {
 public:
  // The thesaurus items are stored only when thesaurus is set. Example: LangDB(true, 3) stores !01
  // as "1" and D08 as "3".
  explicit LangDB(bool thesaurus = false, int subheadingDepth = 1) {
    ConfigPtrCreate(&info_);
    ConfigActivate(&info_);
    if (thesaurus) {
      Store("!01", "1");
      Store("D08", std::to_string(subheadingDepth));
    }
    ConfigDeActivate(&info_);
    fields_ = GenericFieldTableCreate(nullptr, nullptr);
    auto* t = static_cast<FieldTable*>(mmLock(fields_));
    t->Activate();
    const uint32_t s = cFIELD_SEARCH;
    // Beyond the fields named above, SU gets index kind 2 and ST carries the stopword flag.
    for (const FieldInfo& f : {LangField("TI", s), LangField("AB", s), LangField("AU", s),
                               LangField("PY", s | cFIELD_RANGE, 1), LangField("LA", s | cFIELD_LIMIT),
                               LangField("XX", 0), LangField("SU", s, 0, 2), LangField("ST", s | cFIELD_STOPWORDS),
                               LangField("IS", s | cFIELD_LIMIT)})
      t->AddField(&f);
    t->DeActivate();
    SArray keys;
    SArrayPtrCreate(&keys);
    SArrayActivate(&keys);
    // The words are listed in ascending order.
    const char* words[] = {"A", "AND", "ETE", "IS", "OF", "THE"};
    for (uint32_t i = 0; i < 6; i++) SArraySet(&keys, i, words[i]);
    SArrayDeActivate(&keys);
    stop_ = SortedListCreate(keys, nullptr);
    // The thesaurus data is filled in even without a thesaurus; Activate then just leaves Thes
    // null.
    thes.detail.terms = {{"Heart Attack", {"C14.280", "C14.907"}}, {"Neoplasms", {}}, {"Heart", {}}};
    LangSubhead sh[] = {{"AL", 1 | 8 | 16, "All", "ALL"},
                        {"DT", 8, "Drug Therapy", "DRUG THERAPY"},
                        {"SU", 1 | 8 | 16, "Surgery", "SURGERY"},
                        {"NO", 2, "No Subheading", ""}};
    thes.subheads.items.assign(std::begin(sh), std::end(sh));
    hasThesaurus_ = thesaurus;
  }
  ~LangDB() {
    ConfigDestroy(&info_);
    static_cast<FieldTable*>(mmLock(fields_))->Destroy();
    mmFree(fields_);
    static_cast<SortedList*>(mmLock(stop_))->Destroy();
    mmFree(stop_);
  }
  void Store(const std::string& tag, const std::string& value) {
    ConfigActivate(&info_);
    // The stored length counts the terminating null.
    ConfigStoreItem(&info_, tag.c_str(), value.c_str(), static_cast<uint32_t>(value.size() + 1));
    ConfigDeActivate(&info_);
  }
  // Only the first of nested activations locks the handles and sets the pointers; later calls just
  // count, and every call returns true.
  bool Activate() override {
    if (ActivateCount++ == 0) {
      DI = &info_;
      Fields = static_cast<FieldTable*>(mmLock(fields_));
      Stopwords = static_cast<SortedList*>(mmLock(stop_));
      Thes = hasThesaurus_ ? &thes : nullptr;
      Search = search;
      Records = records;
    }
    return true;
  }
  // Only the last DeActivate unlocks and clears the pointers. A call at zero changes nothing and
  // returns 0. Search and Records are not cleared.
  uint32_t DeActivate() override {
    if (ActivateCount > 0 && --ActivateCount == 0) {
      mmUnlock(fields_);
      mmUnlock(stop_);
      DI = nullptr;
      Fields = nullptr;
      Stopwords = nullptr;
      Thes = nullptr;
    }
    return ActivateCount;
  }
  LangThesaurus thes;
  // Null unless a test sets them; they are copied into Search and Records only on the first
  // activation.
  SE* search = nullptr;
  RE* records = nullptr;

 private:
  Config info_;
  mmHandle fields_;
  mmHandle stop_;
  bool hasThesaurus_;
};

}  // namespace kuvztest
