// The core object convention, used by every object of the core and of the gateway.
//
// - An object interface is an abstract class whose virtual functions are its method slots
//   in the order the interface lists them (for most kinds Activate, DeActivate, Destroy
//   first). A slot that an implementation does not offer keeps the base version, which
//   calls CoreNotOffered() (assertion "cFALSE") and answers 0, false or null.
// - Creators are free functions: XxxPtrCreate(memory, ...) constructs the object in memory
//   the caller provides (placement new; nothing is allocated for the object block) and
//   allocates its private data; XxxCreate(...) allocates a contiguous handle with the
//   memory manager (mmAlloc with mmBLOCK in the kind's category), initialises it through
//   XxxPtrCreate, unlocks it and returns the handle (CoreObjectCreate does this).
// - ActivateCount: the first Activate (0 to 1) locks what the object works on, the last
//   DeActivate (1 to 0) releases it; every other operation asserts the object is active
//   ("<name>->ActivateCount > 0"), Destroy that it is not ("<name>->ActivateCount == 0").
//   Use CoreActivateFirst / CoreDeActivateLast / CoreAssertActive / CoreAssertInactive.
// - Destroy frees what the object owns and ends it (runs its destructor, CoreObjectEnd),
//   but not the object block: the holder of a Create'd handle frees it with mmFree after.
//
//   class Thing {                       // the interface
//    public:
//     virtual int Activate() { CoreNotOffered(); return 0; }
//     ...
//   };
//   mmHandle ThingCreate(int n) { return CoreObjectCreate<ThingImpl>(1, n); }
#pragma once

#include <cstdint>
#include <new>
#include <utility>

#include "lib/base/mm.h"
#include "lib/base/native.h"

// A new contiguous handle of `size` bytes in `category` holding a copy of `size` bytes
// from `source`; its locked address goes to `address`.
mmHandle CoreHandleCreate(void** address, const void* source, uint32_t size, int category);

// mmAlloc with these arguments; the handle goes to `handle`, the locked address is returned.
void* CoreLockAlloc(mmHandle* handle, uint32_t size, int flags, int category, int32_t segmentSize);

// Constructs `Impl` in caller memory (the body of an XxxPtrCreate).
template <class Impl, class... Args>
Impl* CorePtrConstruct(void* memory, Args&&... args) {
  return ::new (memory) Impl(std::forward<Args>(args)...);
}

// Allocates a contiguous handle of sizeof(Impl) in `category`, constructs `Impl` in it,
// unlocks it and returns the handle (the body of an XxxCreate).
template <class Impl, class... Args>
mmHandle CoreObjectCreate(int category, Args&&... args) {
  static_assert(alignof(Impl) <= 16, "handles are 16-byte aligned");
  mmHandle h = mmAlloc(sizeof(Impl), mmBLOCK | mmZERO, category, 0);
  if (h == mmHNULL) return mmHNULL;
  CorePtrConstruct<Impl>(mmLock(h), std::forward<Args>(args)...);
  mmUnlock(h);
  return h;
}

// Ends an object in place (runs its destructor); its memory stays the holder's.
template <class T>
void CoreObjectEnd(T* object) {
  object->~T();
}

// Counts an activation: true when it is the first (the caller then takes its resources).
#define CoreActivateFirst(obj) ((obj)->ActivateCount++ == 0)
// Counts a deactivation, asserting "<obj>->ActivateCount > 0": true when it was the last.
#define CoreDeActivateLast(obj)                                                   \
  ((obj)->ActivateCount > 0 ? (--(obj)->ActivateCount == 0)                       \
                            : (NativeAssert(#obj "->ActivateCount > 0", __FILE__, __LINE__), false))
// The same for kinds whose assertion names the object otherwise ("tree->ActivateCount > 0").
#define CoreDeActivateLastText(obj, text) \
  ((obj)->ActivateCount > 0 ? (--(obj)->ActivateCount == 0) : (NativeAssert(text, __FILE__, __LINE__), false))
// Assert the object active / inactive; each answers whether it holds, so that a slot can
// leave safely when no assertion handler ends the process: if (!CoreAssertActive(x)) return 0;
#define CoreAssertActive(obj) \
  ((obj)->ActivateCount > 0 ? true : (NativeAssert(#obj "->ActivateCount > 0", __FILE__, __LINE__), false))
#define CoreAssertInactive(obj) \
  ((obj)->ActivateCount == 0 ? true : (NativeAssert(#obj "->ActivateCount == 0", __FILE__, __LINE__), false))
