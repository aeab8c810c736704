// Array: a growable array of fixed-size elements over memory handles, read and written
// through windows.
//
// ArrayOf (writable) and ArrayOfConst (read-only) return the address of element n and the
// number of elements that follow it contiguously; that address is valid until the next call
// on the same array. Behind the window the elements live either
// - in one contiguous handle (a contiguous array: the window is the whole block), or
// - in a data handle described by an ArrayHeader (a windowed array), of which one window is
//   mapped at a time: a locked page of a paged handle (page window, no guarantee) or a copy
//   in a private buffer that is written back later (copy window, with a guarantee).
// A contiguous array turns windowed when it outgrows its size limit. The guarantee
// (ArraySetGuarantee) is the least number of contiguous bytes a window offers from the
// requested element.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"

// Use modes.
inline constexpr uint32_t cARRAY_LOCKABLE = 0x0001;      // always contiguous; ArrayLockHandle allowed
inline constexpr uint32_t cARRAY_READONLY = 0x0002;      // windowed: never grown or written back
inline constexpr uint32_t cARRAY_FORWARDONLY = 0x0004;   // with READONLY: release data behind each window
inline constexpr uint32_t cARRAY_FILEBACKED = 0x0008;    // not supported (asserts, then ignored)
inline constexpr uint32_t cARRAY_ACTIVATE = 0x0200;      // the creator activates; ArrayDestroy deactivates once
inline constexpr uint32_t cARRAY_FOOTPRINT = 0x1000;     // slack past the footprint; windowed at first resize
inline constexpr uint32_t cARRAY_CHECKRESERVE = 0x2000;  // ArrayOf checks the memory reserve first

// Where a window starts relative to the requested subscript.
inline constexpr uint32_t cARRAY_PLACE_AT = 0;
inline constexpr uint32_t cARRAY_PLACE_CENTRE = 1;
inline constexpr uint32_t cARRAY_PLACE_END = 2;

// Header of a windowed array (a contiguous handle of category 21).
struct ArrayHeader {
  mmHandle data;              // the elements (null until the first growth)
  uint32_t usemode;           // low byte of the descriptor's usemode
  uint32_t elementCount;      // elements the data handle holds
  uint32_t windowCapacity;    // elements per window
  uint32_t elementSize;
  uint32_t windowBytes;       // size of the window buffer
  uint32_t savedGuarantee;    // guarantee parked while a read-only array reads near its end
  uint32_t segmentBytes;      // segment size of a paged data handle of a page-window array
  mmHandle windowBuffer;      // copy-window buffer (null for page windows)
  uint32_t elementsInWindow;  // elements valid in the current window
  uint32_t placement;         // cARRAY_PLACE_*
  bool pageLocked;            // the current window is a locked page of the data handle
};

// Array descriptor, in caller memory (ArrayPtrCreate) or in a handle (ArrayCreate).
struct Array {
  uint32_t first;        // subscript of the first element in the window
  uint32_t end;          // one past the window's last element (0: none); contiguous: capacity
  uint32_t elementSize;
  unsigned char* window;  // address of the window's first element, or null
  bool dirty;            // the window was handed out writable
  uint32_t usemode;
  uint32_t bytesInARow;  // the guarantee (0: none)
  uint32_t locked;       // memory category of a contiguous array's data; 0 marks a windowed array
  mmHandle data;         // contiguous: the data handle; windowed: the ArrayHeader handle
  void* dataAddress;     // locked address of that handle
  uint32_t ActivateCount;
};

using ArrayCompare = int (*)(const void* key, const void* element);

// ---- creation and life ----
void ArrayPtrCreate(Array* ma, uint32_t elementSize, mmHandle data, uint32_t usemode);
void ArrayPtrCategoryCreate(Array* ma, uint32_t elementSize, mmHandle data, uint32_t usemode, int category);
// A descriptor in a contiguous handle of its own (category 3); the caller frees the handle
// with mmFree after ArrayDestroy.
mmHandle ArrayCreate(uint32_t elementSize, mmHandle data, uint32_t usemode);
uint32_t ArrayActivate(Array* ma);
uint32_t ArrayDeActivate(Array* ma);
// Deactivates without writing the window back.
uint32_t ArrayDeActivateRO(Array* ma);
// Windowed array: writes the window back and drops it.
void ArrayReset(Array* ma);
// keep 0 frees the data and returns null; -1 returns the data handle; any other value
// shrinks the data to `keep` elements and returns it.
mmHandle ArrayDestroy(Array* ma, int32_t keep);

// ---- windows and elements ----
void* ArrayOf(Array* ma, uint32_t n, uint32_t* count = nullptr);
const void* ArrayOfConst(Array* ma, uint32_t n, uint32_t* count = nullptr);
void ArrayGet(Array* ma, uint32_t n, void* element);
void ArrayPut(Array* ma, uint32_t n, const void* element);
// Contiguous: element capacity; windowed: the element count.
uint32_t ArrayGetSize(const Array* ma);
void ArraySetSize(Array* ma, uint32_t count);
void ArraySetGuarantee(Array* ma, uint32_t bytes);
// Moves `count` elements from `src` to `dst`; the ranges may overlap.
void ArrayMove(Array* ma, uint32_t dst, uint32_t src, uint32_t count);
// Whole data handle of a contiguous or lockable array (null without data).
void* ArrayLockHandle(Array* ma);
void ArrayUnlockHandle(Array* ma);

// ---- byte copies across windows (byte arrays) ----
void ArrayMemcpyTo(Array* ma, uint32_t sub, const void* buffer, uint32_t length);
void ArrayMemcpyFrom(Array* ma, uint32_t sub, void* buffer, uint32_t length);
// From when `from` is non-zero, else To.
void ArrayMemcpy(Array* ma, uint32_t sub, void* buffer, uint32_t length, char from);
// Copies the text without its terminator; returns its length.
uint32_t ArrayStrcpyTo(Array* ma, uint32_t sub, const char* text);
// Copies the bytes from `sub` up to the first zero (at most bufferSize - 1 of them) into
// `buffer` and terminates it. The scan stops at the end of the array. Returns the subscript
// of the zero (or the array size when there is none).
uint32_t ArrayStrcpyFrom(char* buffer, uint32_t bufferSize, Array* ma, uint32_t sub);

// ---- search, sort, de-duplication over [start, start + count) ----
// First index whose element does not sort below the key (found when equal), or start + count.
uint32_t ArrayLsearch(Array* ma, const void* key, uint32_t start, uint32_t count, ArrayCompare compare,
                      bool* found);
// First equal element (found), or the insertion index.
uint32_t ArrayBsearch(Array* ma, const void* key, uint32_t start, uint32_t count, ArrayCompare compare,
                      bool* found);
// First equal element (found), or start + count.
uint32_t ArraySearch(Array* ma, const void* key, uint32_t start, uint32_t count, ArrayCompare compare,
                     bool* found);
// Sorts [0, count); the callback receives two element addresses. Not stable.
void ArrayQsort(Array* ma, uint32_t count, ArrayCompare compare);
// Removes adjacent equal elements of [0, count); returns the new count.
uint32_t ArrayDeDupe(Array* ma, uint32_t count, ArrayCompare compare);

// ---- memory ----
bool ArrayCheckReserve(void);
// A paged handle with footprint segments when size exceeds the footprint, else contiguous.
mmHandle ArrayHandleAlloc(uint32_t size, int category);
// The same, null when the memory manager cannot give it (mmTAlloc).
mmHandle ArrayHandleTAlloc(uint32_t size, int category);
uint32_t ArrayGetFootprint(void);
// Accepted; nothing reads them.
void ArraySetFootprint(uint32_t value);
void ArraySetPageAverage(uint32_t value);
// Sets the footprint that new size limits and windows use (tests use a small one to make
// arrays change windows often). 0 goes back to the memory manager's figure. Returns the
// previous setting.
uint32_t ArrayUseFootprint(uint32_t bytes);

// ---- bit maps (arrays of 32-bit words; bit i is bit i mod 32 of word i / 32) ----
// Lowest i in [start, start + length - n] with bits i .. i + n - 1 clear, or -1.
int32_t FindGap(const uint32_t* map, uint32_t start, uint32_t length, uint32_t n);
// FindGap over [hint, hi), then from lo up to min(hi, hint + n) when that found nothing.
int32_t FindGapAt(const uint32_t* map, uint32_t lo, uint32_t hi, uint32_t hint, uint32_t n);
// Sets (set true) or clears `count` bits from `bit`.
void SetBits(uint32_t* map, uint32_t bit, uint32_t count, bool set);
// Number of consecutive set bits from `bit`, looking at no more than `limit` bits.
uint32_t CountBits(const uint32_t* map, uint32_t bit, uint32_t limit);
// Index of the first of `count` words that differs from / equals `value`, or -1. Neither
// reads past the range.
int32_t ScanWordNE(const uint32_t* words, uint32_t count, uint32_t value);
int32_t ScanShortEQ(const uint16_t* shorts, uint32_t count, uint16_t value);
