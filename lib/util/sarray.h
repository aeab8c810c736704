// SArray: a list of NUL-terminated strings addressed by index, over an Array.
//
// - Handle kind (cHandleSArray): one memory handle per string in an array of handles; slots
//   may be empty (null). Supports sorting, searching, merging, moving and packing.
// - Flat kind (cFlatSArray): the strings packed one after another in one byte array, for
//   lists written once in index order and read back (sequential reads are amortised O(1)).
//
// A text returned by SArrayOf stays valid until the next SArrayOf, SArraySet, SArrayStrcat
// or SArrayRemove on the same array.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/util/array.h"

inline constexpr uint32_t cHandleSArray = 0;
inline constexpr uint32_t cFlatSArray = 1;

struct SArray {
  uint32_t ActivateCount;
  uint32_t Type;              // cHandleSArray or cFlatSArray
  Array array;                // handle kind: string handles; flat kind: bytes
  uint32_t NumberOfStrings;
  mmHandle current;           // handle kind: the string locked by the last SArrayOf
  mmHandle* table;            // handle kind: the handle table while contiguous and active
  uint32_t cursorIndex;       // flat kind: index of the cursor string
  uint32_t cursorOffset;      // flat kind: its byte offset
  uint32_t cursorLength;      // flat kind: its length with terminator (0: no cursor)
};

using SArrayCompare = int (*)(const void* a, const void* b);

void SArrayPtrCreate(SArray* sa);
void FlatSArrayPtrCreate(SArray* sa);
// A handle-kind SArray in a contiguous handle of its own (category 3).
mmHandle SArrayCreate(void);
// Frees every string (handle kind) and the embedded array; the descriptor stays its owner's.
void SArrayDestroy(SArray* sa);
uint32_t SArrayActivate(SArray* sa);
uint32_t SArrayDeActivate(SArray* sa);

// The string at index, or null for an empty slot. Handle kind: an index past the end grows
// the array with empty slots. Flat kind: the index must exist.
const char* SArrayOf(SArray* sa, uint32_t index);
// Stores a copy of `text` at index and returns the stored copy (null for a null text, which
// leaves a handle-kind slot empty). Flat kind: index NumberOfStrings appends; setting an
// earlier index overwrites what follows it.
const char* SArraySet(SArray* sa, uint32_t index, const char* text);
// Handle kind: appends `text` to the string at index.
const char* SArrayStrcat(SArray* sa, uint32_t index, const char* text);
// Handle kind: detaches the string handle (now the caller's) and leaves the slot empty.
mmHandle SArrayRemove(SArray* sa, uint32_t index);
uint32_t SArrayGetSize(const SArray* sa);
// Flat kind: sets the count only. Handle kind: adds empty slots or frees the strings past count.
void SArraySetSize(SArray* sa, uint32_t count);
// Handle kind: locks / unlocks one string without touching the current string.
const char* SArrayLock(SArray* sa, uint32_t index);
void SArrayUnlock(SArray* sa, uint32_t index);
// Handle kind: moves `count` slots from src to dst (the strings overwritten are freed, the
// vacated slots emptied).
void SArrayMove(SArray* sa, uint32_t dst, uint32_t src, uint32_t count);
// Handle kind: removes empty slots, keeping the order; returns the new count.
uint32_t SArrayPack(SArray* sa);
// Handle kind: sorts or searches the slots with callbacks on handle addresses.
void SArrayQsort(SArray* sa, uint32_t count, SArrayCompare compare);
// Handle kind: sorts the strings by compare and keeps one of each run of equal ones, empty
// slots removed (what a look-up by SArrayBsearch needs); returns the new count.
uint32_t SArraySortUnique(SArray* sa, SArrayCompare compare);
uint32_t SArrayBsearch(SArray* sa, const void* key, uint32_t start, uint32_t count, SArrayCompare compare,
                       bool* found);
uint32_t SArraySearch(SArray* sa, const void* key, uint32_t start, uint32_t count, SArrayCompare compare,
                      bool* found);
uint32_t SArrayLsearch(SArray* sa, const void* key, uint32_t start, uint32_t count, SArrayCompare compare,
                       bool* found);
// Merges `source` (sorted by compare, without duplicates) into `destination` (likewise) and
// destroys the source; strings equal to one already present are freed with the source.
void SArrayPtrMerge(SArray* destination, SArray* source, SArrayCompare compare);
// SArrayPtrMerge of the SArray held in `source`, then frees that handle.
void SArrayMerge(SArray* destination, mmHandle source, SArrayCompare compare);

// Byte-wise (unsigned) comparison of the texts of two string handles, given their addresses.
int SArrayQcompare(const void* handleA, const void* handleB);
// The same for a key text and the address of a string handle.
int SArrayBcompare(const void* key, const void* handle);
