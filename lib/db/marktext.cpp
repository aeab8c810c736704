// Marked records, sorted by database id and record number.
#include "lib/db/marktext.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/base/object.h"
#include "lib/util/miscutil.h"

namespace {

constexpr int cEntryCategory = 13;
constexpr uint32_t cArrayMode = cARRAY_LOCKABLE;

// The mark's kind is computed once on adding, from the mark after truncation to cMARK_MAX
// characters.
struct Entry {
  int32_t kind;
  RecordLocator locator;
  char mark[cMARK_MAX + 1];
};

// Kinds: 4 empty, 3 text, 1 "#a", 2 any "#" mark holding a colon.
int KindOf(const char* mark) {
  if (mark[0] == 0) return 4;
  if (mark[0] != '#') return 3;
  return std::strchr(mark, ':') ? 2 : 1;
}

// The locator's database id, bounded by its field.
std::string IdOf(const RecordLocator& l) {
  // strnlen bounds the read because an id may fill its whole field without a NUL.
  return std::string(l.DatabaseId, strnlen(l.DatabaseId, sizeof l.DatabaseId));
}

// Byte-wise id, then unsigned record number.
int Order(const RecordLocator& a, const RecordLocator& b) {
  int c = IdOf(a).compare(IdOf(b));
  if (c) return c < 0 ? -1 : 1;
  // Records compare unsigned, so -1 sorts after every other number.
  uint32_t ra = static_cast<uint32_t>(a.Record), rb = static_cast<uint32_t>(b.Record);
  return ra == rb ? 0 : (ra < rb ? -1 : 1);
}

mmHandle HandleAt(MarkedText* mt, uint32_t n) {
  mmHandle h;
  ArrayGet(&mt->Entries, n, &h);
  return h;
}
Entry* EntryAt(MarkedText* mt, uint32_t n) { return static_cast<Entry*>(mmLock(HandleAt(mt, n))); }

void FreeEntry(mmHandle h) {
  auto* e = static_cast<Entry*>(mmLock(h));
  // Each entry owns its locator's Owned handle, so it is freed along with the entry.
  if (e->locator.Owned != mmHNULL) mmFree(e->locator.Owned);
  mmFree(h);
}

// "#a" gives (a, a), "#a: b" (a, b); an item not starting with "#" gives false.
bool ItemRange(const char* item, long* a, long* b) {
  if (item[0] != '#') return false;
  char* end = nullptr;
  *a = std::strtol(item + 1, &end, 10);
  *b = *a;
  // "#5" gives (5, 5) and "#3: 9" gives (3, 9), since strtol skips the blank after the colon.
  const char* colon = std::strchr(item, ':');
  if (colon) *b = std::strtol(colon + 1, nullptr, 10);
  return true;
}

// Calls `visit` with each comma-separated item of `mark` (leading blanks skipped).
template <class Visit>
bool AnyItem(const char* mark, Visit visit) {
  std::string s(mark);
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = item.find_first_not_of(' ');
    // "a, b" visits "a" and "b"; a blank item visits an empty string. The walk stops at the first
    // true answer.
    if (visit(b == std::string::npos ? std::string() : item.substr(b))) return true;
    if (comma == std::string::npos) return false;
    start = comma + 1;
  }
}

bool Matches(const char* entryMark, const char* q) {
  int kind = KindOf(q);
  long a = 0, dummy;
  // Only a "#a" query tests ranges; any other query, "#a: b" included, is compared as text with
  // whole items.
  if (kind == 1) ItemRange(q, &a, &dummy);
  return AnyItem(entryMark, [&](const std::string& item) {
    if (kind == 1) {
      long x, y;
      return ItemRange(item.c_str(), &x, &y) && x <= a && a <= y;
    }
    return ut_stricmp(item.c_str(), q) == 0;
  });
}

// Places an entry marks: one per "#a" or text item, b - a + 1 per range "#a: b" (at least one).
int64_t Places(const Entry& e) {
  if (e.kind == 4) return 0;
  int64_t n = 0;
  AnyItem(e.mark, [&](const std::string& item) {
    long a, b;
    if (item.empty()) return false;
    if (ItemRange(item.c_str(), &a, &b) && b > a)
      n += b - a + 1 > 0x7FFFFFF ? 0x7FFFFFF : b - a + 1;
    else
      ++n;
    return false;
  });
  return n;
}

// A copy of `h`, or null when memory runs out (instead of ending the process).
mmHandle DuplicateOrNull(mmHandle h) {
  uint32_t size = mmGetSize(h);
  // The copy keeps the block or paged type of the original.
  int flags = mmGetHType(h) == mmHTYPE_BLOCK ? mmBLOCK : mmPAGED;
  mmHandle copy = mmTAlloc(size, flags, cEntryCategory, mmSEG_DEFAULT);
  if (copy != mmHNULL) mmCopy(copy, 0, h, 0, size);
  return copy;
}

}  // namespace

void MarkedTextPtrCreate(MarkedText* mt) {
  // Zeroing also clears Count and ActivateCount, so a fresh list starts empty and inactive.
  std::memset(static_cast<void*>(mt), 0, sizeof *mt);
  ArrayPtrCreate(&mt->Entries, sizeof(mmHandle), mmHNULL, cArrayMode);
}

mmHandle MarkedTextCreate(void) {
  mmHandle h = mmAlloc(sizeof(MarkedText), mmBLOCK | mmZERO, cEntryCategory, 0);
  MarkedTextPtrCreate(static_cast<MarkedText*>(mmLock(h)));
  mmUnlock(h);
  return h;
}

void MarkedTextDestroy(MarkedText* mt) {
  if (!CoreAssertInactive(mt)) return;
  // The array is activated only long enough to read each entry's handle; the list itself must
  // already be inactive.
  ArrayActivate(&mt->Entries);
  for (uint32_t i = 0; i < mt->Count; ++i) FreeEntry(HandleAt(mt, i));
  ArrayDeActivate(&mt->Entries);
  ArrayDestroy(&mt->Entries, 0);
  mt->Count = 0;
}

uint32_t MarkedTextActivate(MarkedText* mt) {
  if (CoreActivateFirst(mt)) ArrayActivate(&mt->Entries);
  return mt->ActivateCount;
}

uint32_t MarkedTextDeActivate(MarkedText* mt) {
  if (CoreDeActivateLast(mt)) ArrayDeActivate(&mt->Entries);
  return mt->ActivateCount;
}

bool MarkedTextAdd(MarkedText* mt, const RecordLocator* locator, const char* markText) {
  if (!CoreAssertActive(mt) || !locator) return false;
  if (!markText) markText = "";
  mmHandle h = mmTAlloc(sizeof(Entry), mmBLOCK | mmZERO, cEntryCategory, 0);
  if (h == mmHNULL) return false;
  auto* e = static_cast<Entry*>(mmLock(h));
  e->locator = *locator;
  std::strncpy(e->mark, markText, cMARK_MAX);
  e->mark[cMARK_MAX] = 0;
  e->kind = KindOf(e->mark);
  // After the last entry that does not sort after it: the list stays sorted.
  uint32_t at = mt->Count;
  while (at > 0 && Order(EntryAt(mt, at - 1)->locator, e->locator) > 0) --at;
  // With (A, 1) and (A, 3) present, adding (A, 2) stops at 1; equal keys go after existing ones,
  // keeping insertion order.
  ArraySetSize(&mt->Entries, mt->Count + 1);
  ArrayMove(&mt->Entries, at + 1, at, mt->Count - at);
  ArrayPut(&mt->Entries, at, &h);
  ++mt->Count;
  return true;
}

void MarkedTextDelete(MarkedText* mt, int32_t n) {
  if (!CoreAssertActive(mt)) return;
  if (n == -1) {
    // Clearing rebuilds the list and restores the same activation depth, so the caller's activate
    // and deactivate calls still balance.
    uint32_t depth = mt->ActivateCount;
    while (mt->ActivateCount > 0) MarkedTextDeActivate(mt);
    MarkedTextDestroy(mt);
    MarkedTextPtrCreate(mt);
    for (uint32_t i = 0; i < depth; ++i) MarkedTextActivate(mt);
    return;
  }
  if (n < 0 || static_cast<uint32_t>(n) >= mt->Count) return;
  FreeEntry(HandleAt(mt, static_cast<uint32_t>(n)));
  // The entries above n move down one, overwriting the freed handle.
  ArrayMove(&mt->Entries, static_cast<uint32_t>(n), static_cast<uint32_t>(n) + 1, mt->Count - n - 1);
  --mt->Count;
}

int32_t MarkedTextFind(MarkedText* mt, const RecordLocator* locator, const char* markText) {
  if (!CoreAssertActive(mt) || !locator) return -1;
  for (uint32_t i = 0; i < mt->Count; ++i) {
    const Entry* e = EntryAt(mt, i);
    if (Order(e->locator, *locator) != 0) continue;
    // A null mark matches any entry of the record; the first match's index is answered.
    if (!markText || Matches(e->mark, markText)) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t MarkedTextGet(MarkedText* mt, int32_t n, RecordLocator* locator, char* markText) {
  if (!CoreAssertActive(mt)) return -1;
  if (n < 0 || static_cast<uint32_t>(n) >= mt->Count) return -1;
  const Entry* e = EntryAt(mt, static_cast<uint32_t>(n));
  if (locator) *locator = e->locator;
  // Copies all cMARK_MAX + 1 bytes, so the caller's buffer must hold that many.
  if (markText) std::memcpy(markText, e->mark, sizeof e->mark);
  return n;
}

int32_t MarkedTextCount(MarkedText* mt, int kind, const RecordLocator* locator) {
  if (!CoreAssertActive(mt)) return 0;
  std::string db = locator ? IdOf(*locator) : std::string();
  // An empty id counts over all databases; a record number of -1, or kind 4 or 5, drops the record
  // restriction.
  bool oneRecord = locator && !db.empty() && locator->Record != -1 && kind != 4 && kind != 5;
  int64_t n = 0;  // a count past what the answer holds is its largest value
  const Entry* previous = nullptr;
  for (uint32_t i = 0; i < mt->Count; ++i) {
    const Entry* e = EntryAt(mt, i);
    if (!db.empty() && IdOf(e->locator) != db) continue;
    if (oneRecord && e->locator.Record != locator->Record) continue;
    switch (kind) {
      case cMARKCOUNT_ENTRIES: ++n; break;
      case cMARKCOUNT_PLACES: n += Places(*e); break;
      case cMARKCOUNT_RECORDS:
        // A record is a database id and a number: equal numbers in two databases are two.
        if (!previous || Order(previous->locator, e->locator) != 0) ++n;
        break;
      case cMARKCOUNT_DATABASES:
        if (!previous || IdOf(previous->locator) != IdOf(e->locator)) ++n;
        break;
      default: return 0;
    }
    previous = e;
  }
  // Counts beyond INT32_MAX answer INT32_MAX.
  return static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

mmHandle MarkedTextDuplicate(MarkedText* mt) {
  if (!CoreAssertActive(mt)) return mmHNULL;
  mmHandle h = mmTAlloc(sizeof(MarkedText), mmBLOCK | mmZERO, cEntryCategory, 0);
  if (h == mmHNULL) return mmHNULL;
  auto* copy = static_cast<MarkedText*>(mmLock(h));
  MarkedTextPtrCreate(copy);
  MarkedTextActivate(copy);
  bool ok = true;
  for (uint32_t i = 0; ok && i < mt->Count; ++i) {
    // The entry is copied by value, so replacing Owned touches the copy only.
    Entry e = *EntryAt(mt, i);
    if (e.locator.Owned != mmHNULL) {
      e.locator.Owned = DuplicateOrNull(e.locator.Owned);
      if (e.locator.Owned == mmHNULL) ok = false;
    }
    // Entries arrive already sorted, so each add lands at the end.
    if (ok && !MarkedTextAdd(copy, &e.locator, e.mark)) {
      if (e.locator.Owned != mmHNULL) mmFree(e.locator.Owned);
      ok = false;
    }
  }
  MarkedTextDeActivate(copy);
  // Destroy needs an inactive list, hence the deactivation first; it also frees the Owned copies
  // already added.
  if (!ok) {
    MarkedTextDestroy(copy);
    mmFree(h);
    return mmHNULL;
  }
  // The new list is returned unlocked and inactive.
  mmUnlock(h);
  return h;
}
