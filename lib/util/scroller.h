// Scroller: the thumb over an ordered term list. It counts the entries of a window of the
// list, finds the entry nearest a key and jumps to an entry by index. Every scroller keeps
// the entries it knows in a ScrollHelper: a sorted list of fixed 192-byte items whose bytes
// 0-95 belong to the scroller that adds them and bytes 96-191 hold the NUL-terminated key.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"
#include "lib/util/array.h"

inline constexpr uint32_t cSCROLL_ITEM = 192;
inline constexpr uint32_t cSCROLL_KEY = 96;  // offset of the key text in an item

class Scroller {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual int32_t Count() { CoreNotOffered(); return 0; }
  virtual int32_t GetIndexCollating(const char* key) { (void)key; CoreNotOffered(); return 0; }
  virtual void* Skipto(int32_t index) { (void)index; CoreNotOffered(); return nullptr; }
  virtual int32_t GetKeys(Array* keys) { (void)keys; CoreNotOffered(); return 0; }
  virtual uint32_t SetRange(uint32_t range) { (void)range; CoreNotOffered(); return 0; }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

struct ScrollHelper {
  uint32_t ActivateCount;
  uint32_t count;  // items held
  Array items;     // 192-byte items in key order
  uint32_t range;  // entries a scroller loads around a position
};

void ScrollHelperPtrCreate(ScrollHelper* scroll);
void ScrollHelperDestroy(ScrollHelper* scroll);
uint32_t ScrollHelperActivate(ScrollHelper* scroll);
uint32_t ScrollHelperDeActivate(ScrollHelper* scroll);
// Appends a copy of the 192-byte item; answers the stored item.
void* ScrollHelperAddItem(ScrollHelper* scroll, const void* item);
void ScrollHelperReplaceItem(ScrollHelper* scroll);
uint32_t ScrollHelperCount(ScrollHelper* scroll);
// -1 when empty; the index of the item whose key equals `key`, else of the last item that
// sorts before it (-1 when it sorts before all). At most 95 bytes of the key count.
int32_t ScrollHelperGetIndexCollating(ScrollHelper* scroll, const char* key);
// The item at `index` (null when empty or out of range); an item whose byte 0 is "@" is cut to "@".
void* ScrollHelperSkipto(ScrollHelper* scroll, int32_t index);
// Copies every item into `keys` at the same index; answers the count.
int32_t ScrollHelperGetKeys(ScrollHelper* scroll, Array* keys);
uint32_t ScrollHelperSetRange(ScrollHelper* scroll, uint32_t range);
// Items by their key texts, as unsigned bytes (-1, 0, 1).
int ScrollHelperCompareKeys(const void* a, const void* b);
