// Scroller: the thumb over an ordered term list. It counts the entries of a window of the
// list, finds the entry nearest a key and jumps to an entry by index. Every scroller keeps
// the entries it knows in a ScrollHelper: a sorted list of fixed 192-byte items whose bytes
// 0-95 belong to the scroller that adds them and bytes 96-191 hold the NUL-terminated key.
#pragma once

#include <cstdint>

#include "core/mmflat/mm.h"
#include "core/mmflat/object.h"
#include "core/util/array.h"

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
