// String arrays: one handle per string, or all strings packed in one byte array.
#include "lib/util/sarray.h"

#include <algorithm>
#include <cstring>

#include "lib/base/object.h"
#include "lib/base/native.h"

namespace {

// Memory categories given to mmAlloc: string texts in SArraySet when no neighbour handle is found,
// the temporary copy in SArrayStrcat, and the SArray descriptor in SArrayCreate.
constexpr int kStringCategory = 9;
constexpr int kStrcatCategory = 3;
constexpr int kDescriptorCategory = 3;

// Only asserts. The handle-kind functions still test Type afterwards, so a flat array that reaches
// them returns early with a null or zero result.
#define CHECK_HANDLE_KIND(sa) CoreAssertText((sa)->Type == cHandleSArray, "sa->Type == cHandleSArray")

// h starts as mmHNULL, so the result is null if ArrayGet does not write it.
mmHandle GetSlot(SArray* sa, uint32_t i) {
  mmHandle h = mmHNULL;
  ArrayGet(&sa->array, i, &h);
  return h;
}

void PutSlot(SArray* sa, uint32_t i, mmHandle h) { ArrayPut(&sa->array, i, &h); }

// table points straight into the handle array only while that array is locked with a window and
// the SArray is activated; otherwise it is null. Every step that resizes or moves slots calls this
// afterwards so table never keeps an old address.
void RefreshTable(SArray* sa) {
  Array* a = &sa->array;
  sa->table = (a->locked != 0 && a->window != nullptr && sa->ActivateCount > 0)
                  ? reinterpret_cast<mmHandle*>(a->window)
                  : nullptr;
}

// current is the one string kept locked so that the pointer returned by SArrayOf, SArraySet or
// SArrayStrcat stays usable. Each new lookup unlocks it first, so these calls hold at most one
// lock per array.
void UnlockCurrent(SArray* sa) {
  if (sa->current != mmHNULL) mmUnlock(sa->current);
  sa->current = mmHNULL;
}

// Handle kind: makes room for `count` slots, the new ones empty.
void Grow(SArray* sa, uint32_t count) {
  // ArrayOf on the last wanted index makes the array reach it, and the new slots are set empty.
  // For example, with 3 strings and count 5, index 4 is touched, slots 3 and 4 are nulled, and
  // NumberOfStrings becomes 5.
  if (count <= sa->NumberOfStrings) return;
  ArrayOf(&sa->array, count - 1);
  for (uint32_t i = sa->NumberOfStrings; i < count; ++i) PutSlot(sa, i, mmHNULL);
  sa->NumberOfStrings = count;
  RefreshTable(sa);
}

// If the string being freed is the current one, it is unlocked first, so current never names a
// freed handle.
void FreeSlot(SArray* sa, uint32_t i) {
  mmHandle h = GetSlot(sa, i);
  if (h == mmHNULL) return;
  if (h == sa->current) UnlockCurrent(sa);
  mmFree(h);
  PutSlot(sa, i, mmHNULL);
}

// ---- flat kind ----

// Length with terminator of the string at byte `offset`, or 0 when no terminator lies
// before the end of the array.
uint32_t FlatLength(SArray* sa, uint32_t offset) {
  // ArrayOfConst may give only a contiguous run of got bytes, so the scan goes run by run, and
  // each run is clipped to the logical size. For example, with bytes "ab\0cd\0" and offset 3, the
  // terminator is found 2 bytes in, so the result is 0 + 2 + 1 = 3.
  uint32_t size = ArrayGetSize(&sa->array);
  uint32_t at = offset;
  while (at < size) {
    uint32_t got = 0;
    const auto* p = static_cast<const char*>(ArrayOfConst(&sa->array, at, &got));
    if (p == nullptr || got == 0) return 0;
    got = std::min(got, size - at);
    if (const void* zero = std::memchr(p, 0, got))
      return at - offset + static_cast<uint32_t>(static_cast<const char*>(zero) - p) + 1;
    at += got;
  }
  return 0;
}

// The string at `offset` of length `length` as one contiguous text.
const char* FlatFetch(SArray* sa, uint32_t offset, uint32_t length) {
  // When the contiguous run at offset is shorter than the string, the array's guarantee is raised
  // to length if bytesInARow is below it, and the pointer is fetched again, so the caller sees the
  // whole string in one piece.
  uint32_t got = 0;
  const void* p = ArrayOfConst(&sa->array, offset, &got);
  if (p != nullptr && got < length) {
    if (sa->array.bytesInARow < length) ArraySetGuarantee(&sa->array, length);
    p = ArrayOfConst(&sa->array, offset, &got);
  }
  return static_cast<const char*>(p);
}

const char* FlatOf(SArray* sa, uint32_t index) {
  if (sa->NumberOfStrings <= index) {
    NativeAssert("sa->NumberOfStrings > Subscript", __FILE__, __LINE__);
    return nullptr;
  }
  // The cursor caches the last string found. Asking for that same index again reuses it.
  if (sa->cursorLength != 0 && sa->cursorIndex == index)
    return FlatFetch(sa, sa->cursorOffset, sa->cursorLength);
  uint32_t i = 0, offset = 0;
  // Asking for a later index resumes the scan just after the cursor; asking for an earlier one
  // rescans from byte 0. For example, with the cursor at index 2, offset 10 and length 4, index 4
  // starts at i = 3 and offset 14, and only one string is skipped. This is what makes index-order
  // reads cheap.
  if (sa->cursorLength != 0 && sa->cursorIndex < index) {
    i = sa->cursorIndex + 1;
    offset = sa->cursorOffset + sa->cursorLength;
  }
  for (;;) {
    uint32_t length = FlatLength(sa, offset);
    if (length == 0) return nullptr;  // the strings do not reach this index
    if (i == index) {
      sa->cursorIndex = index;
      sa->cursorOffset = offset;
      sa->cursorLength = length;
      return FlatFetch(sa, offset, length);
    }
    offset += length;
    ++i;
  }
}

// Index NumberOfStrings appends. A smaller index writes at the end of the string before it, over
// whatever bytes follow, and the count stays the same. A null text is stored as an empty string of
// length 1.
const char* FlatSet(SArray* sa, uint32_t index, const char* text) {
  if (index > sa->NumberOfStrings) {
    NativeAssert("sa->NumberOfStrings >= Subscript", __FILE__, __LINE__);
    return nullptr;
  }
  if (text == nullptr) text = "";
  uint32_t offset = 0;
  if (index > 0) {
    // FlatOf leaves the cursor on index - 1, and the new string starts at that cursor's end.
    if (FlatOf(sa, index - 1) == nullptr) return nullptr;
    offset = sa->cursorOffset + sa->cursorLength;
  }
  uint32_t length = static_cast<uint32_t>(std::strlen(text)) + 1;
  ArrayMemcpyTo(&sa->array, offset, text, length);
  if (index == sa->NumberOfStrings) ++sa->NumberOfStrings;
  sa->cursorIndex = index;
  sa->cursorOffset = offset;
  sa->cursorLength = length;
  return FlatFetch(sa, offset, length);
}

}  // namespace

void SArrayPtrCreate(SArray* sa) {
  std::memset(static_cast<void*>(sa), 0, sizeof *sa);
  sa->Type = cHandleSArray;
  // Handle kind: the elements are mmHandle slots.
  ArrayPtrCreate(&sa->array, sizeof(mmHandle), mmHNULL, 0);
}

void FlatSArrayPtrCreate(SArray* sa) {
  std::memset(static_cast<void*>(sa), 0, sizeof *sa);
  sa->Type = cFlatSArray;
  // Flat kind: the elements are single bytes holding the packed texts.
  ArrayPtrCreate(&sa->array, 1, mmHNULL, cARRAY_FOOTPRINT);
}

mmHandle SArrayCreate(void) {
  // The descriptor is created zeroed and initialised under a short lock. The caller owns the
  // returned handle.
  mmHandle h = mmAlloc(sizeof(SArray), mmBLOCK | mmZERO, kDescriptorCategory, 0);
  SArrayPtrCreate(static_cast<SArray*>(mmLock(h)));
  mmUnlock(h);
  return h;
}

void SArrayDestroy(SArray* sa) {
  // Only the handle kind owns one allocation per string. The array is activated just long enough
  // to read and free every non-empty slot.
  if (sa->Type == cHandleSArray && sa->NumberOfStrings > 0) {
    UnlockCurrent(sa);
    ArrayActivate(&sa->array);
    for (uint32_t i = 0; i < sa->NumberOfStrings; ++i) {
      mmHandle h = GetSlot(sa, i);
      if (h != mmHNULL) mmFree(h);
    }
    ArrayDeActivateRO(&sa->array);
  }
  ArrayDestroy(&sa->array, 0);
  // The count, table and cursor are reset so the descriptor reads as an empty list afterwards.
  sa->NumberOfStrings = 0;
  sa->table = nullptr;
  sa->cursorLength = 0;
}

uint32_t SArrayActivate(SArray* sa) {
  // Only the first activation, as reported by CoreActivateFirst, activates the array and sets up
  // table; nested calls just count.
  if (CoreActivateFirst(sa)) {
    ArrayActivate(&sa->array);
    if (sa->Type == cHandleSArray && sa->NumberOfStrings > 0) RefreshTable(sa);
  }
  return sa->ActivateCount;
}

uint32_t SArrayDeActivate(SArray* sa) {
  // The last deactivation also unlocks the current string, so a text returned earlier is no longer
  // valid after it.
  if (CoreDeActivateLast(sa)) {
    UnlockCurrent(sa);
    ArrayDeActivate(&sa->array);
    sa->table = nullptr;
  }
  return sa->ActivateCount;
}

const char* SArrayOf(SArray* sa, uint32_t index) {
  if (sa->Type == cFlatSArray) return FlatOf(sa, index);
  // An index past the end grows the list with empty slots, so the result for it is null.
  if (index >= sa->NumberOfStrings) Grow(sa, index + 1);
  UnlockCurrent(sa);
  mmHandle h = GetSlot(sa, index);
  if (h == mmHNULL) return nullptr;
  sa->current = h;
  return static_cast<const char*>(mmLock(h));
}

const char* SArraySet(SArray* sa, uint32_t index, const char* text) {
  if (sa->Type == cFlatSArray) return FlatSet(sa, index, text);
  if (index >= sa->NumberOfStrings) Grow(sa, index + 1);
  // The handle passed to mmAllocFriend is the previous slot's string, or, if that slot is empty,
  // the current string.
  mmHandle neighbour = index > 0 ? GetSlot(sa, index - 1) : mmHNULL;
  if (neighbour == mmHNULL) neighbour = sa->current;
  UnlockCurrent(sa);
  mmHandle old = GetSlot(sa, index);
  if (old != mmHNULL) {
    // The neighbour may be the very handle about to be freed (for example, the current string
    // being replaced). It is dropped so mmAllocFriend never gets a freed handle.
    if (old == neighbour) neighbour = mmHNULL;
    mmFree(old);
    PutSlot(sa, index, mmHNULL);
  }
  // A null text leaves the slot empty after freeing the old string.
  if (text == nullptr) return nullptr;
  uint32_t size = static_cast<uint32_t>(std::strlen(text)) + 1;
  mmHandle h = neighbour != mmHNULL ? mmAllocFriend(neighbour, size) : mmAlloc(size, mmBLOCK, kStringCategory, 0);
  char* p = static_cast<char*>(mmLock(h));
  std::memcpy(p, text, size);
  PutSlot(sa, index, h);
  sa->current = h;
  return p;
}

const char* SArrayStrcat(SArray* sa, uint32_t index, const char* text) {
  CHECK_HANDLE_KIND(sa);
  if (sa->Type != cHandleSArray) return nullptr;
  uint32_t add = static_cast<uint32_t>(std::strlen(text));
  // In the empty-slot case, this copy becomes the slot's string; otherwise it is freed after the
  // append.
  mmHandle tmp = mmAlloc(add + 1, mmBLOCK, kStrcatCategory, 0);
  std::memcpy(mmLock(tmp), text, add + 1);
  mmUnlock(tmp);
  if (index >= sa->NumberOfStrings) Grow(sa, index + 1);
  UnlockCurrent(sa);
  mmHandle h = GetSlot(sa, index);
  if (h == mmHNULL) {
    h = tmp;
  } else {
    // strnlen is bounded by the handle size, in case no terminator lies within it. For example,
    // "ab" plus "cd" gives have 2 and add 2, so the handle is resized to 5 and "cd\0" is copied at
    // byte 2.
    size_t have = strnlen(static_cast<const char*>(mmLock(h)), mmGetSize(h));
    mmUnlock(h);
    h = mmSetSize(h, static_cast<uint32_t>(have + add + 1));
    std::memcpy(static_cast<char*>(mmLock(h)) + have, text, add + 1);
    mmUnlock(h);
    mmFree(tmp);
  }
  PutSlot(sa, index, h);
  sa->current = h;
  return static_cast<const char*>(mmLock(h));
}

mmHandle SArrayRemove(SArray* sa, uint32_t index) {
  if (index >= sa->NumberOfStrings) {
    NativeAssert("sa->NumberOfStrings > Subscript", __FILE__, __LINE__);
    return mmHNULL;
  }
  // The handle passes to the caller unlocked if it was current. NumberOfStrings is left unchanged.
  mmHandle h = GetSlot(sa, index);
  if (h != mmHNULL && h == sa->current) UnlockCurrent(sa);
  PutSlot(sa, index, mmHNULL);
  return h;
}

uint32_t SArrayGetSize(const SArray* sa) { return sa->NumberOfStrings; }

void SArraySetSize(SArray* sa, uint32_t count) {
  // Flat kind: the bytes are untouched. The cursor is dropped when it lies at or past the new
  // count, so FlatOf does not reuse it.
  if (sa->Type == cFlatSArray) {
    sa->NumberOfStrings = count;
    if (sa->cursorIndex >= count) sa->cursorLength = 0;
    return;
  }
  if (count > sa->NumberOfStrings) {
    Grow(sa, count);
    return;
  }
  UnlockCurrent(sa);
  // Strings past the new count are freed before the array shrinks, otherwise their handles would
  // be lost.
  for (uint32_t i = count; i < sa->NumberOfStrings; ++i) FreeSlot(sa, i);
  ArraySetSize(&sa->array, count);
  sa->NumberOfStrings = count;
  RefreshTable(sa);
}

// These locks are separate from current, so each SArrayLock needs a matching SArrayUnlock.
const char* SArrayLock(SArray* sa, uint32_t index) {
  CHECK_HANDLE_KIND(sa);
  if (sa->Type != cHandleSArray || index >= sa->NumberOfStrings) return nullptr;
  mmHandle h = GetSlot(sa, index);
  return h == mmHNULL ? nullptr : static_cast<const char*>(mmLock(h));
}

void SArrayUnlock(SArray* sa, uint32_t index) {
  CHECK_HANDLE_KIND(sa);
  if (sa->Type != cHandleSArray || index >= sa->NumberOfStrings) return;
  mmHandle h = GetSlot(sa, index);
  if (h != mmHNULL) mmUnlock(h);
}

void SArrayMove(SArray* sa, uint32_t dst, uint32_t src, uint32_t count) {
  CHECK_HANDLE_KIND(sa);
  if (sa->Type != cHandleSArray || count == 0 || dst == src) return;
  UnlockCurrent(sa);
  // Destination slots outside the source range are freed before the move, and source slots outside
  // the destination range are nulled after it, so no handle ends up in two slots. For example, dst
  // 0, src 2, count 3 frees slots 0 and 1, moves slots 2 to 4 down to 0 to 2, and nulls slots 3
  // and 4.
  if (dst < src) {
    Grow(sa, src + count);
    for (uint32_t i = dst; i < std::min(src, dst + count); ++i) FreeSlot(sa, i);
    ArrayMove(&sa->array, dst, src, count);
    for (uint32_t i = std::max(src, dst + count); i < src + count; ++i) PutSlot(sa, i, mmHNULL);
  } else {
    // For example, dst 4, src 1, count 2 grows the list to 6, frees slots 4 and 5, moves the two
    // slots, and nulls slots 1 and 2.
    Grow(sa, dst + count);
    for (uint32_t i = std::max(src + count, dst); i < dst + count; ++i) FreeSlot(sa, i);
    ArrayMove(&sa->array, dst, src, count);
    for (uint32_t i = src; i < std::min(dst, src + count); ++i) PutSlot(sa, i, mmHNULL);
  }
  RefreshTable(sa);
}

uint32_t SArrayPack(SArray* sa) {
  uint32_t kept = 0;
  // A stable compaction: each non-empty handle moves down to kept and its old slot is nulled, so
  // the truncation only drops empty slots. For example, [A, null, B] becomes [A, B] with a result
  // of 2.
  for (uint32_t i = 0; i < sa->NumberOfStrings; ++i) {
    mmHandle h = GetSlot(sa, i);
    if (h == mmHNULL) continue;
    if (kept != i) {
      PutSlot(sa, kept, h);
      PutSlot(sa, i, mmHNULL);
    }
    ++kept;
  }
  sa->NumberOfStrings = kept;
  ArraySetSize(&sa->array, kept);
  RefreshTable(sa);
  return kept;
}

void SArrayQsort(SArray* sa, uint32_t count, SArrayCompare compare) {
  CHECK_HANDLE_KIND(sa);
  if (sa->Type != cHandleSArray) return;
  ArrayQsort(&sa->array, count, compare);
}

uint32_t SArraySortUnique(SArray* sa, SArrayCompare compare) {
  CHECK_HANDLE_KIND(sa);
  if (sa->Type != cHandleSArray) return 0;
  const uint32_t n = SArrayPack(sa);
  ArrayQsort(&sa->array, n, compare);
  // The scan runs from the back, comparing each slot with the one before it and freeing the later
  // one when equal, so the first of each run survives. For example, A, A, A frees slot 2 and then
  // slot 1; the final pack closes the gaps.
  for (uint32_t i = n; i-- > 1;) {
    const mmHandle before = GetSlot(sa, i - 1), here = GetSlot(sa, i);
    if (compare(&before, &here) == 0) FreeSlot(sa, i);
  }
  return SArrayPack(sa);
}

uint32_t SArrayBsearch(SArray* sa, const void* key, uint32_t start, uint32_t count, SArrayCompare compare,
                       bool* found) {
  CHECK_HANDLE_KIND(sa);
  return ArrayBsearch(&sa->array, key, start, count, compare, found);
}

uint32_t SArraySearch(SArray* sa, const void* key, uint32_t start, uint32_t count, SArrayCompare compare,
                      bool* found) {
  CHECK_HANDLE_KIND(sa);
  return ArraySearch(&sa->array, key, start, count, compare, found);
}

uint32_t SArrayLsearch(SArray* sa, const void* key, uint32_t start, uint32_t count, SArrayCompare compare,
                       bool* found) {
  CHECK_HANDLE_KIND(sa);
  return ArrayLsearch(&sa->array, key, start, count, compare, found);
}

void SArrayPtrMerge(SArray* destination, SArray* source, SArrayCompare compare) {
  CHECK_HANDLE_KIND(destination);
  CHECK_HANDLE_KIND(source);
  if (!CoreAssertActive(destination)) return;
  SArrayActivate(source);
  // After the descriptors are exchanged, the loop inserts the shorter list into the longer one.
  // The activation counts are swapped back so each descriptor's depth still matches its own
  // holder's calls.
  if (destination->NumberOfStrings < source->NumberOfStrings) {
    // Merge into the larger list: exchange the descriptors, each holder keeping its own
    // activation depth (both lists are active here).
    SArray t = *destination;
    *destination = *source;
    *source = t;
    std::swap(destination->ActivateCount, source->ActivateCount);
    std::swap(destination->array.ActivateCount, source->array.ActivateCount);
  }
  UnlockCurrent(destination);
  UnlockCurrent(source);
  // i only moves forward, because both lists are sorted. Each source string either skips smaller
  // destination strings, stays behind when it is equal, is inserted before a larger one, or is
  // appended at the end. For example, destination [a, c, d] and source [b, d] give [a, b, c, d],
  // and the source's d is freed by SArrayDestroy.
  uint32_t i = 0;
  for (uint32_t j = 0; j < source->NumberOfStrings; ++j) {
    mmHandle s = GetSlot(source, j);
    if (s == mmHNULL) continue;
    for (;;) {
      if (i >= destination->NumberOfStrings) {
        Grow(destination, i + 1);
        PutSlot(destination, i, s);
        PutSlot(source, j, mmHNULL);
        ++i;
        break;
      }
      mmHandle d = GetSlot(destination, i);
      if (d == mmHNULL) {
        NativeAssert("*toptr != mmHNULL", __FILE__, __LINE__);
        ++i;
        continue;
      }
      int c = compare(&d, &s);
      if (c == 0) break;  // already present: freed with the source
      if (c > 0) {
        uint32_t n = destination->NumberOfStrings;
        // Inserting takes one extra slot; the tail [i, n) is then shifted right by one.
        ArrayOf(&destination->array, n);
        ArrayMove(&destination->array, i + 1, i, n - i);
        destination->NumberOfStrings = n + 1;
        PutSlot(destination, i, s);
        PutSlot(source, j, mmHNULL);
        RefreshTable(destination);
        ++i;
        break;
      }
      ++i;
    }
  }
  // Whatever is left in the source, meaning the duplicates, is freed here. The descriptor itself
  // stays its holder's.
  SArrayDeActivate(source);
  SArrayDestroy(source);
}

void SArrayMerge(SArray* destination, mmHandle source, SArrayCompare compare) {
  SArrayPtrMerge(destination, static_cast<SArray*>(mmLock(source)), compare);
  mmUnlock(source);
  mmFree(source);
}

namespace {

int CompareTexts(const char* a, const char* b) {
  // Null texts compare as empty strings, and the sign of strcmp is reduced to -1, 0 or 1.
  int c = std::strcmp(a ? a : "", b ? b : "");
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

const char* TextOf(const void* handleAddress) {
  // An empty slot reads as an empty string.
  mmHandle h = *static_cast<const mmHandle*>(handleAddress);
  return h == mmHNULL ? "" : static_cast<const char*>(mmLock(h));
}

}  // namespace

// Both arguments are addresses of string handles, which is the form ArrayQsort passes.
int SArrayQcompare(const void* handleA, const void* handleB) {
  return CompareTexts(TextOf(handleA), TextOf(handleB));
}

// The first argument is a plain key text and the second a handle address, which is the pairing
// used with SArrayBsearch and the other searches.
int SArrayBcompare(const void* key, const void* handle) {
  return CompareTexts(static_cast<const char*>(key), TextOf(handle));
}
