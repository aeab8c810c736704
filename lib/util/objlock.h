// Activation of objects whose private data handle is locked into `Private` while active,
// for kinds whose assertions carry their own texts.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/native.h"

// The first activation locks the private data.
template <class T>
uint32_t PrivateLockActivate(T* object) {
  if (object->ActivateCount++ == 0) object->Private = mmLock(object->PrivateHandle);
  return object->ActivateCount;
}

// The last deactivation unlocks it; deactivating an inactive object asserts `text`.
template <class T>
uint32_t PrivateLockDeActivate(T* object, const char* text) {
  if (object->ActivateCount == 0) {
    NativeAssert(text, __FILE__, __LINE__);
    return 0;
  }
  if (--object->ActivateCount == 0) {
    mmUnlock(object->PrivateHandle);
    object->Private = nullptr;
  }
  return object->ActivateCount;
}

// True when the object may be destroyed (inactive); otherwise asserts `text`.
template <class T>
bool PrivateLockInactive(T* object, const char* text) {
  if (object->ActivateCount == 0) return true;
  NativeAssert(text, __FILE__, __LINE__);
  return false;
}
