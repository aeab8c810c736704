// The scroll helper: the sorted item list behind every scroller.
#include "lib/util/scroller.h"

#include <cstring>

namespace {
// This is the starting range; ScrollHelperSetRange replaces it and returns the old value.
constexpr uint32_t cDEFAULT_RANGE = 100;
}

void ScrollHelperPtrCreate(ScrollHelper* scroll) {
  std::memset(scroll, 0, sizeof *scroll);
  // items holds fixed cSCROLL_ITEM-byte records, and count tracks how many are in use.
  ArrayPtrCreate(&scroll->items, cSCROLL_ITEM, mmHNULL, 0);
  scroll->range = cDEFAULT_RANGE;
}

void ScrollHelperDestroy(ScrollHelper* scroll) {
  if (!CoreAssertInactive(scroll)) return;
  ArrayDestroy(&scroll->items, 0);
  scroll->count = 0;
}

uint32_t ScrollHelperActivate(ScrollHelper* scroll) {
  if (CoreActivateFirst(scroll)) ArrayActivate(&scroll->items);
  return scroll->ActivateCount;
}

uint32_t ScrollHelperDeActivate(ScrollHelper* scroll) {
  if (CoreDeActivateLast(scroll)) ArrayDeActivate(&scroll->items);
  return scroll->ActivateCount;
}

void* ScrollHelperAddItem(ScrollHelper* scroll, const void* item) {
  if (!CoreAssertActive(scroll)) return nullptr;
  // Each record is appended at slot count with no sorting, so the binary search in
  // ScrollHelperGetIndexCollating relies on items being added in key order.
  void* stored = ArrayOf(&scroll->items, scroll->count++);
  std::memcpy(stored, item, cSCROLL_ITEM);
  return stored;
}

void ScrollHelperReplaceItem(ScrollHelper*) {}

uint32_t ScrollHelperCount(ScrollHelper* scroll) {
  if (!CoreAssertActive(scroll)) return 0;
  return scroll->count;
}

int ScrollHelperCompareKeys(const void* a, const void* b) {
  // Records are compared as text starting at byte cSCROLL_KEY.
  int c = std::strcmp(static_cast<const char*>(a) + cSCROLL_KEY, static_cast<const char*>(b) + cSCROLL_KEY);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int32_t ScrollHelperGetIndexCollating(ScrollHelper* scroll, const char* key) {
  if (!CoreAssertActive(scroll) || scroll->count == 0) return -1;
  // The probe record is zero-filled, so the copied key always ends with a terminator.
  char probe[cSCROLL_ITEM] = {};
  if (key != nullptr) {
    size_t n = strnlen(key, cSCROLL_ITEM - cSCROLL_KEY - 1);  // at most 95 bytes
    std::memcpy(probe + cSCROLL_KEY, key, n);
  }
  bool found = false;
  uint32_t at = ArrayBsearch(&scroll->items, probe, 0, scroll->count, ScrollHelperCompareKeys, &found);
  // When the key is not found, at is the insertion point, and the result is the item just before
  // it. For example, with keys "b" and "d", key "c" gives at 1 and a result of 0, while key "a"
  // gives -1.
  return found ? static_cast<int32_t>(at) : static_cast<int32_t>(at) - 1;
}

void* ScrollHelperSkipto(ScrollHelper* scroll, int32_t index) {
  if (!CoreAssertActive(scroll) || scroll->count == 0) return nullptr;
  if (index < 0 || static_cast<uint32_t>(index) >= scroll->count) {
    CoreAssertText(false, "index < scroll->count");
    return nullptr;
  }
  auto* item = static_cast<char*>(ArrayOf(&scroll->items, static_cast<uint32_t>(index)));
  if (item[0] == '@') item[1] = 0;
  return item;
}

int32_t ScrollHelperGetKeys(ScrollHelper* scroll, Array* keys) {
  if (!CoreAssertActive(scroll) || keys == nullptr) return 0;
  ArrayActivate(keys);
  for (uint32_t i = 0; i < scroll->count; i++)
    std::memcpy(ArrayOf(keys, i), ArrayOf(&scroll->items, i), cSCROLL_ITEM);
  ArrayDeActivate(keys);
  return static_cast<int32_t>(scroll->count);
}

uint32_t ScrollHelperSetRange(ScrollHelper* scroll, uint32_t range) {
  if (!CoreAssertActive(scroll)) return 0;
  uint32_t old = scroll->range;
  scroll->range = range;
  return old;
}
