/*
 * Two helpers over the memory manager, each giving back both the new handle and its locked
 * address.
 */
#include "lib/base/object.h"

#include <cstring>

mmHandle CoreHandleCreate(void** address, const void* source, uint32_t size, int category) {
  mmHandle h = mmAlloc(size, mmBLOCK, category, 0);
  // A failed allocation yields a null handle and a null address, and the copy is skipped then, or
  // when source is null or size is 0.
  void* p = h != mmHNULL ? mmLock(h) : nullptr;
  if (p != nullptr && source != nullptr && size > 0) memcpy(p, source, size);
  if (address != nullptr) *address = p;
  return h;
}

void* CoreLockAlloc(mmHandle* handle, uint32_t size, int flags, int category, int32_t segmentSize) {
  mmHandle h = mmAlloc(size, flags, category, segmentSize);
  if (handle != nullptr) *handle = h;
  return h != mmHNULL ? mmLock(h) : nullptr;
}
