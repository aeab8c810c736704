// Arrays over memory handles: contiguous and windowed forms, window mapping, growth and
// conversion, element copies, searches and sorts across windows, bit-map helpers.
#include "lib/util/array.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "lib/base/object.h"
#include "lib/base/native.h"
#include "lib/util/miscutil.h"
#include "lib/util/sortcore.h"

namespace {

// Besides tagging allocations, this value is stored in ma->locked for contiguous arrays that were
// given no category. It must stay nonzero, because locked == 0 is what marks an array as windowed.
constexpr int kHeaderCategory = 21;
constexpr int kDescriptorCategory = 3;
constexpr int kWindowCategory = 3;
// The extra bytes that a footprint-mode contiguous array asks for when it grows past the
// footprint. Below the footprint it asks for one extra byte instead.
constexpr uint32_t kFootprintSlack = 2048;

// Module-wide figures, read at the first creation.
bool gFiguresRead = false;
// These are read once by ReadFigures; after that they change only through the override below.
uint32_t gMaxLockSize = 0;
uint32_t gFootprint = 0;
// This is set by ArrayUseFootprint; zero means no override, so gFootprint applies.
uint32_t gFootprintOverride = 0;

// Calling this more than once does nothing; every creation and every footprint query calls it
// first, so the figures are ready before SizeLimit or Footprint uses them.
void ReadFigures() {
  if (gFiguresRead) return;
  gFiguresRead = true;
  gMaxLockSize = mmMaxLockSize();
  gFootprint = mmArrayFootprint();
}

// A nonzero override wins. This affects SizeLimit, contiguous growth and HandleAlloc, but not
// ArrayGetFootprint, which reads gFootprint directly.
uint32_t Footprint() { return gFootprintOverride ? gFootprintOverride : gFootprint; }

// For a contiguous array, ma->locked holds the allocation category. CreateHeader sets it to 0,
// which turns the array into a windowed one.
inline bool Windowed(const Array* ma) { return ma->locked == 0; }
// This is only meaningful for windowed arrays; in a contiguous array, dataAddress points at the
// element data itself.
inline ArrayHeader* Hdr(const Array* ma) { return static_cast<ArrayHeader*>(ma->dataAddress); }
// mmHNULL counts as not paged, so callers can pass an empty handle without checking it first.
inline bool Paged(mmHandle h) { return h != mmHNULL && mmGetHType(h) == mmHTYPE_PAGED; }

// The size limit: maxlocksize for lockable arrays, else the footprint; at least one element
// and at least the guarantee.
uint32_t SizeLimit(const Array* ma) {
  // Example: not lockable, footprint 2048, elementSize 16, guarantee 4096 gives a limit of 4096.
  // An element or a guarantee bigger than the footprint always fits in one window.
  uint32_t limit = (ma->usemode & cARRAY_LOCKABLE) ? gMaxLockSize : Footprint();
  return std::max({limit, ma->elementSize, ma->bytesInARow});
}

// The product is taken in 64 bits, so an overflow is caught by the assert rather than wrapping. It
// is then capped at 0xFFFFFFFE, so builds without asserts get the largest size instead of a small
// wrapped one.
uint32_t Bytes(uint64_t count, uint32_t elementSize) {
  uint64_t bytes = count * elementSize;
  CoreAssertText(bytes < 0xFFFFFFFFull, "size < mmMaxLockSize()");
  return static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFEull));
}

// n + 1 + guarantee elements: what a growth for subscript n asks for.
uint32_t Grown(uint32_t n, uint32_t guarantee) {
  // Example: subscript 9 with guarantee 0 asks for 10 elements. The sum is capped the same way as
  // in Bytes.
  uint64_t count = static_cast<uint64_t>(n) + 1 + guarantee;
  CoreAssertText(count < 0xFFFFFFFFull, "size < mmMaxLockSize()");
  return static_cast<uint32_t>(std::min<uint64_t>(count, 0xFFFFFFFEull));
}

// True only when a window is mapped and the whole range [start, start + count) lies in [first,
// end). A true result lets callers work on the window memory directly.
bool InWindow(const Array* ma, uint32_t start, uint32_t count) {
  return ma->window != nullptr && ma->first <= start && start + count <= ma->end && count <= ma->end;
}

// ---- windowed arrays ----

// A header for a windowed array over `data` (which may be null).
void CreateHeader(Array* ma, mmHandle data) {
  // The header is a zeroed block that stays locked for the header's whole life. Example: SizeLimit
  // 4096 and elementSize 24 give windowCapacity 170 and segmentBytes 4080. The caller's ma->data
  // is overwritten here, so it must be saved first, as ConvertToWindowed does.
  mmHandle h = mmAlloc(sizeof(ArrayHeader), mmBLOCK | mmZERO, kHeaderCategory, 0);
  auto* ha = ::new (mmLock(h)) ArrayHeader{};
  ha->data = data;
  ha->usemode = ma->usemode & 0xFF;
  ha->elementSize = ma->elementSize;
  ha->windowBytes = SizeLimit(ma);
  ha->windowCapacity = ha->windowBytes / ma->elementSize;
  ha->segmentBytes = ha->windowCapacity * ma->elementSize;
  ma->locked = 0;
  ma->data = h;
  ma->dataAddress = ha;
  ma->first = ma->end = 0;
  ma->window = nullptr;
}

// This frees the window buffer and the header but not ha->data. The caller frees that handle or
// hands it on, as WindowedResize and ArrayDestroy do.
void FreeHeader(Array* ma) {
  ArrayHeader* ha = Hdr(ma);
  if (ha->windowBuffer != mmHNULL) mmForceFree(ha->windowBuffer);
  mmUnlock(ma->data);
  mmFree(ma->data);
  ma->data = mmHNULL;
  ma->dataAddress = nullptr;
}

// Locks the page of the data handle that holds byte `offset` (the whole block for a
// contiguous data handle); `left` gets the bytes from there to the end of the page.
unsigned char* LockPage(mmHandle data, uint32_t offset, uint32_t* left) {
  // For a block handle, `left` is the remainder of the whole block, so a block acts as one page
  // that starts at offset 0.
  if (Paged(data)) return static_cast<unsigned char*>(mmLockPage(data, offset, left));
  *left = mmGetSize(data) - offset;
  return static_cast<unsigned char*>(mmLock(data)) + offset;
}

// This must be paired with a LockPage on the same handle. readOnly selects the unlock variants
// that mark nothing modified.
void UnlockPage(mmHandle data, bool readOnly) {
  if (Paged(data))
    readOnly ? mmUnlockPageRO(data) : mmUnlockPage(data);
  else
    readOnly ? mmUnlockRO(data) : mmUnlock(data);
}

// This only forgets the mapping; it neither writes back nor unlocks. Callers release or unlock
// first, as ReleaseWindow and WindowedResize do.
void DropWindow(Array* ma) {
  ma->end = 0;
  ma->first = 0;
  ma->window = nullptr;
  Hdr(ma)->pageLocked = false;
  Hdr(ma)->elementsInWindow = 0;
}

// Releases the window: a page window is unlocked and dropped; a dirty copy window is
// written back (unless the array is read-only) and stays mapped.
void ReleaseWindow(Array* ma) {
  // Dirty is cleared before any work. After this call a copy window keeps first, end and window,
  // so the next ArrayOf hit uses it again and marks it dirty afresh.
  ArrayHeader* ha = Hdr(ma);
  bool wasDirty = ma->dirty;
  ma->dirty = false;
  if (ha->pageLocked) {
    UnlockPage(ha->data, !wasDirty || (ma->usemode & cARRAY_READONLY));
    DropWindow(ma);
    return;
  }
  // The copy is written back for elementsInWindow elements, which may be fewer than the buffer
  // capacity near the end of the data.
  if (wasDirty && ma->end != 0 && ma->window != nullptr && !(ma->usemode & cARRAY_READONLY))
    mmPut(ma->window, ha->data, ma->first * ma->elementSize, ha->elementsInWindow * ma->elementSize);
}

// Resizes a windowed array to `count` elements.
void WindowedResize(Array* ma, uint32_t count, bool keepCount = false) {
  // The early return keeps an unchanged size from disturbing the window. If the new count lies
  // before the window start, the whole window lies past the new end, so it is discarded without
  // writing back. Otherwise it is written back first. In both cases it is then dropped.
  ArrayHeader* ha = Hdr(ma);
  if (count == ha->elementCount && ha->data != mmHNULL) return;
  if (count < ma->first) {
    if (ha->pageLocked) UnlockPage(ha->data, true);
    ma->dirty = false;
  } else {
    ReleaseWindow(ma);
  }
  DropWindow(ma);
  // Here both the data and the header are freed, and locked becomes nonzero again, so the array is
  // contiguous and empty. ArrayOf will grow it anew.
  if (count == 0) {
    // Back to an empty contiguous array, active to the same depth.
    if (ha->data != mmHNULL) mmFree(ha->data);
    ha->data = mmHNULL;
    ha->elementCount = 0;
    ma->dirty = false;
    FreeHeader(ma);
    ma->locked = kHeaderCategory;
    ma->first = ma->end = 0;
    ma->window = nullptr;
    return;
  }
  uint32_t bytes = Bytes(count, ma->elementSize);
  if (ha->data == mmHNULL) {
    // ha->usemode holds only the low byte of usemode. A nonzero low byte together with a guarantee
    // gets one block. A guarantee alone gets default-size pages. With no guarantee, the page size
    // is the window segment size, so elements never straddle a page.
    if (ha->usemode != 0 && ma->bytesInARow != 0) {
      ha->data = mmAlloc(bytes, mmBLOCK, kHeaderCategory, 0);
    } else if (ma->bytesInARow != 0) {
      ha->data = mmAlloc(bytes, mmPAGED, kHeaderCategory, mmSEG_DEFAULT);
      ha->segmentBytes = mmDefaultPageSize();
    } else {
      ha->data = mmAlloc(bytes, mmPAGED, kHeaderCategory, static_cast<int32_t>(ha->segmentBytes));
    }
  } else if (!Paged(ha->data) && bytes > Footprint() && bytes > mmGetSize(ha->data)) {
    mmHandle paged = mmAlloc(bytes, mmPAGED, kHeaderCategory, static_cast<int32_t>(ha->segmentBytes));
    mmCopy(paged, 0, ha->data, 0, mmGetSize(ha->data));
    mmFree(ha->data);
    ha->data = paged;
  } else {
    ha->data = mmSetSize(ha->data, bytes);
  }
  // When the handle rounds its size up, the element count follows the real size. keepCount leaves
  // the count alone, which ArrayDestroy relies on.
  if (!keepCount) ha->elementCount = std::max(count, mmGetSize(ha->data) / ma->elementSize);
}

// Makes sure a copy window can hold the guarantee and one element more.
void FitWindowBuffer(Array* ma) {
  // Example: guarantee 4000, elementSize 100 and windowBytes 4096 give need = 4100. The buffer is
  // freed and reallocated at max(4100, SizeLimit) bytes.
  ArrayHeader* ha = Hdr(ma);
  uint32_t need = ma->bytesInARow + ma->elementSize;
  if (ha->windowBytes < need) {
    ha->windowBytes = std::max(need, SizeLimit(ma));
    ha->windowCapacity = ha->windowBytes / ma->elementSize;
    if (ha->windowBuffer != mmHNULL) {
      mmForceFree(ha->windowBuffer);
      ha->windowBuffer = mmHNULL;
    }
  }
  if (ha->windowBuffer == mmHNULL) ha->windowBuffer = mmAlloc(ha->windowBytes, mmBLOCK, kWindowCategory, 0);
  // The capacity is clipped to what the buffer actually got, so MapWindow never copies more than
  // the buffer holds.
  if (mmGetSize(ha->windowBuffer) / ma->elementSize < ha->windowCapacity)
    ha->windowCapacity = mmGetSize(ha->windowBuffer) / ma->elementSize;
}

// Maps a window of a windowed array that holds subscript n.
unsigned char* MapWindow(Array* ma, uint32_t n, uint32_t* count) {
  // Releasing first writes back a dirty copy window before the window moves, so no edits are lost.
  NativeIdle();
  ReleaseWindow(ma);
  ArrayHeader* ha = Hdr(ma);
  if (static_cast<uint64_t>(n) + ma->bytesInARow < ha->elementCount) {
    // Reading back before the window start brings back a guarantee that was set aside at the
    // read-only tail.
    if (n < ma->first && ha->savedGuarantee != 0) {
      ma->bytesInARow = ha->savedGuarantee;
      ha->savedGuarantee = 0;
    }
  } else if (ma->usemode & cARRAY_READONLY) {
    if (n >= ha->elementCount) {
      NativeAssert("!((ma->usemode & cARRAY_READONLY) && Subscript >= (ha->elementCount))", __FILE__, __LINE__);
      if (count) *count = 0;
      return nullptr;
    }
    if (ma->bytesInARow != 0) ha->savedGuarantee = ma->bytesInARow;
    ma->bytesInARow = 0;
  } else {
    // Writable access beyond the data grows the array to n + 1 + guarantee. This may turn a block
    // into a paged handle, so the header is fetched again.
    WindowedResize(ma, Grown(n, ma->bytesInARow));
    ha = Hdr(ma);
  }
  // A page window was already dropped by ReleaseWindow; a copy window that is still mapped is
  // dropped here.
  if (ma->window != nullptr && !ha->pageLocked) DropWindow(ma);

  // Page windows need pages that hold whole elements; otherwise (and with a guarantee,
  // also a parked one) the window is a copy.
  bool copy = ma->bytesInARow != 0 || ha->savedGuarantee != 0 ||
              (Paged(ha->data) && (ha->segmentBytes == 0 || ha->segmentBytes % ma->elementSize != 0));
  if (copy) FitWindowBuffer(ma);
  uint32_t cap = ha->windowCapacity;
  uint32_t first;
  // Example with cap 100 and n 250: END gives first 151, so n is the last slot. CENTRE gives first
  // 200. The default places n at slot 0.
  switch (ha->placement) {
    case cARRAY_PLACE_END: first = n < cap ? 0 : n - cap + 1; break;
    case cARRAY_PLACE_CENTRE: first = n < cap / 2 ? 0 : n - cap / 2; break;
    default: first = n;
  }
  uint32_t es = ma->elementSize;
  if (copy) {
    // first never exceeds n, and n lies below elementCount on every path that reaches here, so the
    // subtraction cannot wrap.
    uint32_t elems = std::min(ha->elementCount - first, cap);
    ma->window = static_cast<unsigned char*>(mmLock(ha->windowBuffer));
    mmGet(ma->window, ha->data, first * es, elems * es);
    // Forward-only: give back what lies before the window. (Not up to its last element: a
    // reader near the end of this window, short of the guarantee, gets its next window from
    // inside this one.)
    if ((ha->usemode & (cARRAY_READONLY | cARRAY_FORWARDONLY)) == (cARRAY_READONLY | cARRAY_FORWARDONLY) &&
        Paged(ha->data) && first > 0)
      mmFreeUpto(ha->data, first * es);
    ha->elementsInWindow = elems;
    ha->pageLocked = false;
  } else {
    // A page window never straddles a page: start no earlier than the page that holds n.
    uint32_t left = 0;
    unsigned char* page = LockPage(ha->data, first * es, &left);
    // If the page from `first` ends before n, first is moved back to the page boundary that holds
    // n. Example: segment 4096 and elementSize 16 with n 300 give byte 4800, which lies in page 1,
    // so first becomes 256. A block uses size + elementSize as its segment, so first becomes 0.
    if (first + left / es <= n) {
      UnlockPage(ha->data, true);
      uint64_t segment = Paged(ha->data) ? ha->segmentBytes : static_cast<uint64_t>(mmGetSize(ha->data)) + es;
      first = static_cast<uint32_t>(static_cast<uint64_t>(n) * es / segment * segment / es);
      page = LockPage(ha->data, first * es, &left);
    }
    ma->window = page;
    ha->elementsInWindow = left / es;
    ha->pageLocked = true;
    if ((ha->usemode & (cARRAY_READONLY | cARRAY_FORWARDONLY)) == (cARRAY_READONLY | cARRAY_FORWARDONLY) &&
        Paged(ha->data) && first > 0)
      mmFreeUpto(ha->data, (first - 1) * es);
  }
  ma->first = first;
  ma->end = first + ha->elementsInWindow;
  // count is the number of elements from n to the end of the window, which the byte-copy helpers
  // use as their chunk size.
  if (count) *count = ma->end - n;
  return ma->window + static_cast<size_t>(n - first) * es;
}

// ---- contiguous arrays ----

void ContiguousResize(Array* ma, uint32_t count, bool growth);

// Turns a contiguous array into a windowed one; its old block becomes the first window
// (with a guarantee) or is copied into the new data handle (without one).
void ConvertToWindowed(Array* ma, uint32_t count, bool growth) {
  // ma->end of a contiguous array is its capacity in elements, read before CreateHeader clears it.
  uint32_t oldCapacity = ma->end;
  mmHandle old = ma->data;
  uint32_t es = ma->elementSize;
  CreateHeader(ma, mmHNULL);
  ArrayHeader* ha = Hdr(ma);
  if (old != mmHNULL && oldCapacity > 0) {
    // With a guarantee, the old locked block becomes the first copy window as it stands. Because
    // it is marked dirty, its contents go into the new data handle at the next release.
    if (ma->bytesInARow != 0) {
      WindowedResize(ma, oldCapacity);
      ha->windowBuffer = old;
      ha->windowBytes = oldCapacity * es;
      ha->windowCapacity = oldCapacity;
      ha->elementsInWindow = oldCapacity;
      ma->window = static_cast<unsigned char*>(mmLock(old));
      ma->first = 0;
      ma->end = oldCapacity;
      ma->dirty = true;
    } else {
      WindowedResize(ma, oldCapacity);
      mmCopy(ha->data, 0, old, 0, oldCapacity * es);
      mmUnlock(old);
      mmFree(old);
    }
  } else if (old != mmHNULL) {
    mmUnlock(old);
    mmFree(old);
  }
  // On growth the size is left as it is: ArrayOf's next round maps the window for n, and MapWindow
  // grows the array to fit.
  if (!growth) WindowedResize(ma, count);
}

void ContiguousResize(Array* ma, uint32_t count, bool growth) {
  uint32_t bytes = Bytes(count, ma->elementSize);
  // Example: 3000 bytes with footprint 2048 asks for 5048; 100 bytes asks for 101.
  if (growth && (ma->usemode & cARRAY_FOOTPRINT)) bytes += bytes > Footprint() ? kFootprintSlack : 1;
  // Zero bytes frees the block but leaves the array contiguous, with locked kept as its category.
  if (bytes == 0) {
    if (ma->data != mmHNULL) {
      mmUnlock(ma->data);
      mmFree(ma->data);
    }
    ma->first = ma->end = 0;
    ma->window = nullptr;
    ma->data = mmHNULL;
    ma->dataAddress = nullptr;
    return;
  }
  uint32_t limit = SizeLimit(ma);
  // Footprint-mode arrays that are not lockable, have no guarantee and have a limit under 65535 go
  // windowed right away, whatever size is asked for.
  if (limit < 65535 && ma->bytesInARow == 0 && (ma->usemode & cARRAY_FOOTPRINT) &&
      !(ma->usemode & cARRAY_LOCKABLE)) {
    ConvertToWindowed(ma, count, growth);
    return;
  }
  // When the request fits the limit, the block is resized or allocated with ma->locked as its
  // category. Capacity is taken from the size the handle reports, so end may exceed count.
  if (bytes <= limit) {
    uint32_t got;
    if (ma->data != mmHNULL) {
      ma->data = mmSetSize(ma->data, bytes);
      got = mmSizeSet();
    } else {
      ma->data = mmAlloc(bytes, mmBLOCK, static_cast<int>(ma->locked), 0);
      got = mmGetSize(ma->data);
    }
    ma->dataAddress = mmLock(ma->data);
    ma->window = static_cast<unsigned char*>(ma->dataAddress);
    ma->first = 0;
    ma->end = got / ma->elementSize;
    return;
  }
  ConvertToWindowed(ma, count, growth);
}

// ---- cross-window sort ----

struct ArrayStore {
  // This adapter lets CoreQuickSort work on a windowed array by subscript. pivot, a and b are
  // scratch slots of one element each.
  Array* ma;
  ArrayCompare compare;
  unsigned char* pivot;
  unsigned char* a;
  unsigned char* b;

  const void* At(int64_t i) const { return ArrayOfConst(ma, static_cast<uint32_t>(i)); }
  int ComparePivot(int64_t i) const { return compare(At(i), pivot); }
  // Element i is copied out first, because mapping i + 1 can move the window and leave a pointer
  // to i stale.
  int CompareNext(int64_t i) const {
    ArrayGet(ma, static_cast<uint32_t>(i), a);
    return compare(a, At(i + 1));
  }
  void TakePivot(int64_t i) const { ArrayGet(ma, static_cast<uint32_t>(i), pivot); }
  // Both elements are copied to scratch before either is written, so the swap still works when i
  // and j lie in different windows.
  void Swap(int64_t i, int64_t j) const {
    ArrayGet(ma, static_cast<uint32_t>(i), a);
    ArrayGet(ma, static_cast<uint32_t>(j), b);
    ArrayPut(ma, static_cast<uint32_t>(i), b);
    ArrayPut(ma, static_cast<uint32_t>(j), a);
  }
};

// Contiguous arrays have no header, so for them this does nothing.
void SetPlacement(Array* ma, uint32_t placement) {
  if (Windowed(ma)) Hdr(ma)->placement = placement;
}

}  // namespace

// ---- creation and life ----

void ArrayPtrCategoryCreate(Array* ma, uint32_t elementSize, mmHandle data, uint32_t usemode, int category) {
  // The figures must be read before SizeLimit is used by CreateHeader.
  ReadFigures();
  CoreAssert(elementSize > 0);
  // An element size of zero is forced to 1 after the assert, so the divisions below cannot divide
  // by zero.
  if (elementSize == 0) elementSize = 1;
  if (usemode & cARRAY_FILEBACKED) {
    NativeAssert("!(usemode & cARRAY_FILEBACKED)", __FILE__, __LINE__);
    usemode &= ~cARRAY_FILEBACKED;
  }
  // The descriptor is cleared whole, which resets the activation count, dirty and the window.
  std::memset(static_cast<void*>(ma), 0, sizeof *ma);
  ma->elementSize = elementSize;
  ma->usemode = usemode;
  ma->locked = static_cast<uint32_t>(category);
  if (data == mmHNULL) {
    // An array with no data stays contiguous and empty; ArrayOf grows it on first access.
    if (ma->locked == 0) ma->locked = kHeaderCategory;
  } else if (!Paged(data) || (usemode & cARRAY_LOCKABLE)) {
    // Given data now belongs to the array: a paged handle is replaced by a block copy and freed.
    if (Paged(data)) {
      // A lockable array is one block: take the paged contents into one.
      uint32_t size = mmGetSize(data);
      mmHandle block = mmAlloc(size, mmBLOCK, category ? category : kHeaderCategory, 0);
      mmCopy(block, 0, data, 0, size);
      mmFree(data);
      data = block;
    }
    if (ma->locked == 0) ma->locked = kHeaderCategory;
    ma->data = data;
    ma->dataAddress = mmLock(data);
    ma->window = static_cast<unsigned char*>(ma->dataAddress);
    ma->end = mmGetSize(data) / elementSize;
  } else {
    // Page windows need elements that never straddle a page.
    uint32_t segment = 0;
    // Locking page 0 is only a way to learn the page size.
    mmLockPage(data, 0, &segment);
    mmUnlockPageRO(data);
    // A guarantee of one byte forces copy windows whenever an element could straddle a page.
    if (segment % elementSize != 0) ma->bytesInARow = 1;
    CreateHeader(ma, data);
    Hdr(ma)->segmentBytes = segment;
    Hdr(ma)->elementCount = mmGetSize(data) / elementSize;
  }
  if (usemode & cARRAY_ACTIVATE) ArrayActivate(ma);
}

void ArrayPtrCreate(Array* ma, uint32_t elementSize, mmHandle data, uint32_t usemode) {
  ArrayPtrCategoryCreate(ma, elementSize, data, usemode, kHeaderCategory);
}

mmHandle ArrayCreate(uint32_t elementSize, mmHandle data, uint32_t usemode) {
  // The descriptor lives in its own zeroed block and is unlocked before returning, so callers lock
  // the handle to get the Array.
  mmHandle h = mmAlloc(sizeof(Array), mmBLOCK | mmZERO, kDescriptorCategory, 0);
  ArrayPtrCreate(static_cast<Array*>(mmLock(h)), elementSize, data, usemode);
  mmUnlock(h);
  return h;
}

uint32_t ArrayActivate(Array* ma) {
  // Work is done only when CoreActivateFirst returns true. Then a contiguous block is locked
  // again; windowed arrays map lazily on first access.
  if (CoreActivateFirst(ma)) {
    ma->dirty = false;
    NativeIdle();
    if (!Windowed(ma) && ma->data != mmHNULL) {
      ma->dataAddress = mmLock(ma->data);
      ma->window = static_cast<unsigned char*>(ma->dataAddress);
    }
  }
  return ma->ActivateCount;
}

uint32_t ArrayDeActivate(Array* ma) {
  if (CoreDeActivateLast(ma)) {
    if (!Windowed(ma)) {
      // A read-only contiguous block is unlocked with the variant that marks nothing modified.
      if (ma->data != mmHNULL) (ma->usemode & cARRAY_READONLY) ? mmUnlockRO(ma->data) : mmUnlock(ma->data);
    } else {
      // For a windowed array the window is written back, its buffer freed and its mapping dropped,
      // so the next activation starts with nothing mapped.
      ReleaseWindow(ma);
      ArrayHeader* ha = Hdr(ma);
      if (ha->windowBuffer != mmHNULL) {
        mmForceFree(ha->windowBuffer);
        ha->windowBuffer = mmHNULL;
      }
      DropWindow(ma);
    }
  }
  return ma->ActivateCount;
}

uint32_t ArrayDeActivateRO(Array* ma) {
  // With dirty cleared, ReleaseWindow writes nothing back and unlocks a page as read-only.
  ma->dirty = false;
  return ArrayDeActivate(ma);
}

void ArrayReset(Array* ma) {
  if (!Windowed(ma)) return;
  ReleaseWindow(ma);
  DropWindow(ma);
}

// keep 0 frees the data and returns mmHNULL. keep -1 returns the data handle unchanged. Any other
// value resizes the data to keep elements and returns it. The caller then owns the returned
// handle.
mmHandle ArrayDestroy(Array* ma, int32_t keep) {
  // An auto-activated array is deactivated once here, so CoreAssertInactive can pass.
  if ((ma->usemode & cARRAY_ACTIVATE) && ma->ActivateCount != 0) ArrayDeActivate(ma);
  if (!CoreAssertInactive(ma)) return mmHNULL;
  mmHandle result = mmHNULL;
  if (!Windowed(ma)) {
    if (ma->data != mmHNULL) {
      mmUnlock(ma->data);
      if (keep == 0) {
        mmFree(ma->data);
      } else if (keep == -1) {
        result = ma->data;
      } else {
        result = mmSetSize(ma->data, Bytes(static_cast<uint32_t>(keep), ma->elementSize));
      }
    }
  } else {
    ArrayHeader* ha = Hdr(ma);
    if (keep == 0) {
      if (ha->data != mmHNULL) mmFree(ha->data);
    } else if (keep == -1) {
      result = ha->data;
    } else {
      CoreAssertText(ha->usemode < cARRAY_LOCKABLE, "ha->usemode < cARRAY_LOCKABLE");
      // Resizing to zero turns the array contiguous and frees the header inside WindowedResize, so
      // the result stays mmHNULL and FreeHeader is skipped.
      WindowedResize(ma, static_cast<uint32_t>(keep), true);
      if (Windowed(ma)) result = Hdr(ma)->data;
    }
    if (Windowed(ma)) FreeHeader(ma);
  }
  ma->data = mmHNULL;
  ma->dataAddress = nullptr;
  ma->window = nullptr;
  ma->first = ma->end = 0;
  return result;
}

// ---- windows and elements ----

void* ArrayOf(Array* ma, uint32_t n, uint32_t* count) {
  if (!CoreAssertActive(ma)) return nullptr;
  // A hit needs the window to hold n plus at least the guarantee in bytes. Example: elementSize 8,
  // guarantee 64 and end 100 make n = 95 a miss, since 5 × 8 = 40 bytes is less than 64.
  for (int round = 0;; ++round) {
    if (ma->window != nullptr && ma->first <= n && n < ma->end &&
        static_cast<uint64_t>(ma->end - n) * ma->elementSize >= ma->bytesInARow) {
      // Every hit is treated as a possible write, so a copy window is written back at release.
      ma->dirty = true;
      if (count) *count = ma->end - n;
      return ma->window + static_cast<size_t>(n - ma->first) * ma->elementSize;
    }
    if ((ma->usemode & cARRAY_CHECKRESERVE) && !ArrayCheckReserve()) return nullptr;
    // A contiguous array grows once, to n + 1 + guarantee. The second round then finds n in the
    // block, maps a window if growth turned the array windowed, or gives up.
    if (!Windowed(ma) && round == 0) {
      ContiguousResize(ma, Grown(n, ma->bytesInARow), true);
      continue;
    }
    if (!Windowed(ma)) return nullptr;  // a contiguous array that could not grow
    unsigned char* p = MapWindow(ma, n, count);
    if (p != nullptr) ma->dirty = true;
    return p;
  }
}

const void* ArrayOfConst(Array* ma, uint32_t n, uint32_t* count) {
  if (!CoreAssertActive(ma)) return nullptr;
  // A contiguous array never grows for reads; reading past capacity asserts and returns null.
  if (!Windowed(ma)) {
    if (ma->window == nullptr || n >= ma->end) {
      NativeAssert("!(ma->locked)", __FILE__, __LINE__);
      if (count) *count = 0;
      return nullptr;
    }
    if (count) *count = ma->end - n;
    return ma->window + static_cast<size_t>(n) * ma->elementSize;
  }
  // A hit here leaves dirty unchanged.
  if (ma->window != nullptr && ma->first <= n && n < ma->end &&
      static_cast<uint64_t>(ma->end - n) * ma->elementSize >= ma->bytesInARow) {
    if (count) *count = ma->end - n;
    return ma->window + static_cast<size_t>(n - ma->first) * ma->elementSize;
  }
  return MapWindow(ma, n, count);
}

void ArrayGet(Array* ma, uint32_t n, void* element) {
  uint32_t es = ma->elementSize;
  // The window is used when it holds n. Otherwise a windowed array reads straight from the data
  // handle without moving the window. A contiguous array that is out of range asserts and leaves
  // element unchanged.
  if (ma->window != nullptr && ma->first <= n && n < ma->end) {
    std::memcpy(element, ma->window + static_cast<size_t>(n - ma->first) * es, es);
  } else if (!Windowed(ma)) {
    NativeAssert("!(ma->locked)", __FILE__, __LINE__);
  } else if (n < Hdr(ma)->elementCount) {
    mmGet(element, Hdr(ma)->data, n * es, es);
  } else {
    CoreAssertText(false, "Subscript < ha->elementCount");
  }
}

void ArrayPut(Array* ma, uint32_t n, const void* element) {
  uint32_t es = ma->elementSize;
  if (ma->window != nullptr && ma->first <= n && n < ma->end) {
    // Only a window write sets dirty; a direct mmPut outside the window already lands in the data
    // handle.
    std::memcpy(ma->window + static_cast<size_t>(n - ma->first) * es, element, es);
    ma->dirty = true;
  } else if (!Windowed(ma)) {
    NativeAssert("!(ma->locked)", __FILE__, __LINE__);
  } else if (n < Hdr(ma)->elementCount) {
    mmPut(element, Hdr(ma)->data, n * es, es);
  } else {
    CoreAssertText(false, "Subscript < ha->elementCount");
  }
}

// For a contiguous array this is its capacity, which can exceed the size last set.
uint32_t ArrayGetSize(const Array* ma) { return Windowed(ma) ? Hdr(ma)->elementCount : ma->end; }

void ArraySetSize(Array* ma, uint32_t count) {
  if (Windowed(ma))
    WindowedResize(ma, count);
  else
    ContiguousResize(ma, count, false);
}

void ArraySetGuarantee(Array* ma, uint32_t bytes) {
  ReadFigures();
  CoreAssertText(bytes < gMaxLockSize, "bytesInARow < maxlocksize");
  if (bytes == ma->bytesInARow) return;
  uint32_t oldLimit = SizeLimit(ma);
  ma->bytesInARow = bytes;
  // Only a guarantee that exceeds the old limit forces a remap. The depth is set to 1 so that the
  // deactivate and activate pair actually runs, and it is restored afterwards.
  if (bytes > oldLimit && ma->ActivateCount > 0) {
    uint32_t depth = ma->ActivateCount;
    ma->ActivateCount = 1;
    ArrayDeActivate(ma);
    ArrayActivate(ma);
    ma->ActivateCount = depth;
  }
}

void ArrayMove(Array* ma, uint32_t dst, uint32_t src, uint32_t count) {
  if (count == 0) return;
  uint32_t es = ma->elementSize;
  for (int round = 0;; ++round) {
    // memmove handles overlapping ranges within one window.
    if (InWindow(ma, dst, count) && InWindow(ma, src, count)) {
      std::memmove(ma->window + static_cast<size_t>(dst - ma->first) * es,
                   ma->window + static_cast<size_t>(src - ma->first) * es, static_cast<size_t>(count) * es);
      ma->dirty = true;
      return;
    }
    if (Windowed(ma)) break;
    // A contiguous array grows at most once, to dst + count. This works only if the source already
    // lies within the capacity or within that new size.
    if (round > 0 || static_cast<uint64_t>(src) + count > std::max(ma->end, dst + count)) {
      NativeAssert("!(ma->locked)", __FILE__, __LINE__);
      return;
    }
    ContiguousResize(ma, dst + count, true);
  }
  ArrayHeader* ha = Hdr(ma);
  if (ha->usemode >= cARRAY_LOCKABLE) {
    NativeAssert("ha->usemode < cARRAY_LOCKABLE", __FILE__, __LINE__);
    return;
  }
  // The source range must already exist; only the target may extend the array.
  if (static_cast<uint64_t>(src) + count > ha->elementCount) {
    CoreAssertText(false, "Subscript < ha->elementCount");
    return;
  }
  ReleaseWindow(ma);
  // A page window, or a window that may cover the target, is dropped so it cannot hold stale
  // copies of the bytes being moved.
  if (ha->pageLocked || dst < ma->end) {
    if (ha->pageLocked) UnlockPage(ha->data, true);
    DropWindow(ma);
  }
  if (dst + count > ha->elementCount) {
    WindowedResize(ma, dst + count);
    ha = Hdr(ma);
  }
  // Copy through a small buffer in the direction that never overwrites bytes still to be read.
  unsigned char buffer[4096];
  const uint32_t bytes = count * es;
  const uint32_t from = src * es, to = dst * es;
  for (uint32_t done = 0; done < bytes;) {
    uint32_t k = std::min<uint32_t>(sizeof buffer, bytes - done);
    // Moving down copies ascending; moving up copies descending. Example: 10000 bytes moved up
    // copy chunks at offsets 5904, 1808 and 0, with sizes 4096, 4096 and 1808.
    uint32_t at = dst < src ? done : bytes - done - k;
    mmGet(buffer, ha->data, from + at, k);
    mmPut(buffer, ha->data, to + at, k);
    done += k;
  }
  // The window was released above and then either dropped or left holding only unmodified copies,
  // so nothing is left to write back.
  ma->dirty = false;
}

void* ArrayLockHandle(Array* ma) {
  mmHandle data = Windowed(ma) ? Hdr(ma)->data : ma->data;
  if (data == mmHNULL) return nullptr;
  // Windowed arrays hand out a lock only when lockable; otherwise CoreNotOffered is called and
  // null is returned.
  if (!Windowed(ma) || (ma->usemode & cARRAY_LOCKABLE)) return mmLock(data);
  CoreNotOffered();
  return nullptr;
}

void ArrayUnlockHandle(Array* ma) {
  mmHandle data = Windowed(ma) ? Hdr(ma)->data : ma->data;
  if (data != mmHNULL) mmUnlock(data);
}

// ---- byte copies ----

void ArrayMemcpyTo(Array* ma, uint32_t sub, const void* buffer, uint32_t length) {
  // Bytes are copied window by window, and ArrayOf grows the array as needed. Copying stops
  // without notice when no window can be had.
  const auto* in = static_cast<const unsigned char*>(buffer);
  uint32_t es = ma->elementSize;
  while (length > 0) {
    uint32_t got = 0;
    auto* p = static_cast<unsigned char*>(ArrayOf(ma, sub, &got));
    if (p == nullptr || got == 0) return;
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(length, static_cast<uint64_t>(got) * es));
    std::memcpy(p, in, k);
    in += k;
    length -= k;
    // The next chunk starts at an element boundary. Example: elementSize 4 with 10 bytes copied
    // advances sub by 3.
    sub += (k + es - 1) / es;
  }
}

void ArrayMemcpyFrom(Array* ma, uint32_t sub, void* buffer, uint32_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t es = ma->elementSize;
  while (length > 0) {
    uint32_t got = 0;
    const auto* p = static_cast<const unsigned char*>(ArrayOfConst(ma, sub, &got));
    if (p == nullptr || got == 0) return;
    uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(length, static_cast<uint64_t>(got) * es));
    std::memcpy(out, p, k);
    out += k;
    length -= k;
    sub += (k + es - 1) / es;
  }
}

void ArrayMemcpy(Array* ma, uint32_t sub, void* buffer, uint32_t length, char from) {
  if (from)
    ArrayMemcpyFrom(ma, sub, buffer, length);
  else
    ArrayMemcpyTo(ma, sub, buffer, length);
}

uint32_t ArrayStrcpyTo(Array* ma, uint32_t sub, const char* text) {
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  ArrayMemcpyTo(ma, sub, text, n);
  return n;
}

// Elements are read as chars until a zero or the array end. At most bufferSize − 1 chars are kept,
// and the buffer is always terminated when bufferSize > 0. The result is the subscript of the
// zero, or the array size if none was found.
uint32_t ArrayStrcpyFrom(char* buffer, uint32_t bufferSize, Array* ma, uint32_t sub) {
  uint32_t size = ArrayGetSize(ma);
  uint32_t copied = 0;
  while (sub < size) {
    uint32_t got = 0;
    const auto* p = static_cast<const char*>(ArrayOfConst(ma, sub, &got));
    if (p == nullptr || got == 0) break;
    // The count is clipped to the array size, because a window can reach past the element count.
    got = std::min(got, size - sub);
    const void* zero = std::memchr(p, 0, got);
    uint32_t run = zero ? static_cast<uint32_t>(static_cast<const char*>(zero) - p) : got;
    if (bufferSize > 0 && copied < bufferSize - 1) {
      uint32_t k = std::min(run, bufferSize - 1 - copied);
      std::memcpy(buffer + copied, p, k);
      copied += k;
    }
    sub += run;
    if (zero) break;
  }
  if (bufferSize > 0) buffer[copied] = '\0';
  return sub;
}

// ---- searches ----

namespace {

// Linear search: the first element that compares equal, or (ordered) the first that does not
// sort below the key. Works in the window when the range lies in it, else element by element.
uint32_t LinearSearch(Array* ma, const void* key, uint32_t start, uint32_t count, ArrayCompare compare,
                      bool* found, bool ordered) {
  *found = false;
  // An empty range returns 0, not start.
  if (count == 0) return 0;
  if (InWindow(ma, start, count)) {
    auto search = ordered ? ut_lsearch : ut_search;
    // The helpers work on offsets within the window, so the window start is added back to give a
    // subscript.
    return search(key, ma->window, ma->elementSize, start - ma->first, count, compare, found) + ma->first;
  }
  if (!Windowed(ma)) {
    NativeAssert("!(ma->locked)", __FILE__, __LINE__);
    return start + count;
  }
  for (uint32_t i = start; i < start + count; ++i) {
    const void* e = ArrayOfConst(ma, i);
    if (e == nullptr) break;
    // The comparison order is key first, element second. A negative result in ordered mode means
    // the key sorts before this element.
    int c = compare(key, e);
    if (c == 0 || (ordered && c < 0)) {
      *found = c == 0;
      return i;
    }
  }
  // Not found reports start + count, the end of the range.
  return start + count;
}

}  // namespace

uint32_t ArrayLsearch(Array* ma, const void* key, uint32_t start, uint32_t count, ArrayCompare compare,
                      bool* found) {
  return LinearSearch(ma, key, start, count, compare, found, true);
}

uint32_t ArraySearch(Array* ma, const void* key, uint32_t start, uint32_t count, ArrayCompare compare,
                     bool* found) {
  return LinearSearch(ma, key, start, count, compare, found, false);
}

uint32_t ArrayBsearch(Array* ma, const void* key, uint32_t start, uint32_t count, ArrayCompare compare,
                      bool* found) {
  *found = false;
  if (count == 0) return 0;
  if (InWindow(ma, start, count)) {
    // The run of equal elements is walked back no further than start.
    const unsigned char* base = ma->window + static_cast<size_t>(start - ma->first) * ma->elementSize;
    // Here the walk back over equal elements cannot go below start, because base begins at start.
    return ut_bsearch(key, base, ma->elementSize, 0, count, compare, found) + start;
  }
  if (!Windowed(ma)) {
    NativeAssert("!(ma->locked)", __FILE__, __LINE__);
    return start + count;
  }
  // Short ranges are searched linearly, since probing them could remap the window for each
  // element.
  if (count < 4) return ArrayLsearch(ma, key, start, count, compare, found);
  // During probing the windows are centred on mid. During the walk back over equal elements they
  // end at mid, so earlier elements are already mapped.
  SetPlacement(ma, cARRAY_PLACE_CENTRE);
  uint32_t lo = start, hi = start + count;  // the answer lies in [lo, hi]
  uint32_t result = hi;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const void* e = ArrayOfConst(ma, mid);
    if (e == nullptr) break;
    int c = compare(key, e);
    if (c == 0) {
      *found = true;
      SetPlacement(ma, cARRAY_PLACE_END);
      while (mid > start) {
        const void* prev = ArrayOfConst(ma, mid - 1);
        if (prev == nullptr || compare(key, prev) != 0) break;
        --mid;
      }
      lo = hi = mid;
      break;
    }
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  // On a miss, lo is the insertion point. Example: 10, 20, 30, 40, 50 with key 35 probes 30, 50,
  // 40 and returns 3.
  result = lo;
  SetPlacement(ma, cARRAY_PLACE_AT);
  return result;
}

// ---- sort and de-duplication ----

void ArrayQsort(Array* ma, uint32_t count, ArrayCompare compare) {
  if (count <= 1) return;
  uint32_t es = ma->elementSize;
  // A range held wholly in one window is sorted in place and marked dirty.
  if (InWindow(ma, 0, count)) {
    ut_qsort(ma->window, es, count, compare);
    ma->dirty = true;
    return;
  }
  if (!Windowed(ma)) {
    NativeAssert("!(ma->locked)", __FILE__, __LINE__);
    return;
  }
  // The three scratch slots serve as pivot, a and b for ArrayStore.
  std::unique_ptr<unsigned char[]> scratch(new unsigned char[3 * static_cast<size_t>(es)]);
  ArrayStore s{ma, compare, scratch.get(), scratch.get() + es, scratch.get() + 2 * es};
  // END placement keeps the elements before each accessed one mapped.
  SetPlacement(ma, cARRAY_PLACE_END);
  CoreQuickSort(s, 0, static_cast<int64_t>(count) - 1);
  SetPlacement(ma, cARRAY_PLACE_AT);
}

// Runs of adjacent equal elements are squeezed to their first member. The result is the new count,
// and elements past it keep their old values.
uint32_t ArrayDeDupe(Array* ma, uint32_t count, ArrayCompare compare) {
  if (count < 2) return count;
  uint32_t es = ma->elementSize;
  if (InWindow(ma, 0, count)) {
    ma->dirty = true;
    return ut_dedupe(ma->window, es, count, compare);
  }
  if (!Windowed(ma)) {
    NativeAssert("!(ma->locked)", __FILE__, __LINE__);
    return count;
  }
  std::unique_ptr<unsigned char[]> scratch(new unsigned char[2 * static_cast<size_t>(es)]);
  unsigned char* last = scratch.get();
  unsigned char* cur = scratch.get() + es;
  ArrayGet(ma, 0, last);
  uint32_t kept = 1;
  for (uint32_t i = 1; i < count; ++i) {
    ArrayGet(ma, i, cur);
    // Each element is compared with the last one kept, not with its raw neighbour, so a run of any
    // length collapses to one element.
    if (compare(last, cur) == 0) continue;
    if (kept != i) ArrayPut(ma, kept, cur);
    std::memcpy(last, cur, es);
    ++kept;
  }
  return kept;
}

// ---- memory ----

bool ArrayCheckReserve(void) {
  uint32_t r0, r1, r2, r3;
  mmGetReserve(&r0, &r1, &r2, &r3);
  uint32_t f = ArrayGetFootprint();
  // The first reserve slot is kept at no less than ten footprints. It tries 20, then 10, then 5
  // footprints; the last try uses the footprint read on entry.
  if (r0 < 10 * f) {
    if (!mmSetReserve(20 * f, r1, r2, r3) && !mmSetReserve(10 * f, r1, r2, r3)) {
      ArraySetFootprint(mmArrayFootprint());
      if (!mmSetReserve(5 * f, r1, r2, r3)) return false;
    }
  }
  // The second slot and the free-byte query are checked, then the slot is raised and checked
  // again. Only when all of these fail is false returned, with a debug dump when CoreDebug is set.
  if (r1 >= 25000) return true;
  if (mmNBytes(0x700) > 25000) return true;
  if (mmSetReserve(r0, 75000, r2, 0)) return true;
  mmGetReserve(&r0, &r1, &r2, &r3);
  if (r1 >= 50000) return true;
  if (mmNBytes(0x700) > 25000) return true;
  if (CoreDebug) mmDebug(1, 0);
  return false;
}

namespace {
mmHandle HandleAlloc(uint32_t size, int category, mmHandle (*alloc)(uint32_t, int, int, int32_t)) {
  ReadFigures();
  uint32_t f = Footprint();
  // Above the footprint the handle is paged, with the footprint as its page size; at or below it,
  // the handle is one block.
  if (size > f) return alloc(size, mmPAGED, category, static_cast<int32_t>(f));
  return alloc(size, mmBLOCK, category, 0);
}
}  // namespace

mmHandle ArrayHandleAlloc(uint32_t size, int category) { return HandleAlloc(size, category, mmAlloc); }
mmHandle ArrayHandleTAlloc(uint32_t size, int category) { return HandleAlloc(size, category, mmTAlloc); }

uint32_t ArrayGetFootprint(void) {
  ReadFigures();
  return gFootprint;
}

void ArraySetFootprint(uint32_t) {}
void ArraySetPageAverage(uint32_t) {}

// Zero removes the override. The previous value is returned so callers can restore it.
uint32_t ArrayUseFootprint(uint32_t bytes) {
  ReadFigures();
  uint32_t previous = gFootprintOverride;
  gFootprintOverride = bytes;
  return previous;
}

// ---- bit maps ----

namespace {
// Bit i is bit i % 32 of word i / 32, counting from the least significant bit.
inline bool Bit(const uint32_t* map, uint32_t i) { return (map[i / 32] >> (i % 32)) & 1u; }
}  // namespace

// Returns where the first run of n clear bits in [start, start + length) begins, or -1. Example: n
// = 3 with bits 1, 0, 0, 1, 0, 0, 0 from start 0 returns 4.
int32_t FindGap(const uint32_t* map, uint32_t start, uint32_t length, uint32_t n) {
  if (n > length) return -1;
  if (n == 0) return static_cast<int32_t>(start);
  uint64_t limit = static_cast<uint64_t>(start) + length;
  uint32_t run = 0;
  uint64_t i = start;
  while (i < limit) {
    // Only whole words that are aligned and lie inside the range are skipped. After the skip, i
    // sits at the first word that is not all ones, so bit testing goes on from there.
    if (i % 32 == 0 && i + 32 <= limit && map[i / 32] == 0xFFFFFFFFu) {
      // Whole words of ones end any run.
      uint32_t words = static_cast<uint32_t>((limit - i) / 32);
      int32_t k = ScanWordNE(map + i / 32, words, 0xFFFFFFFFu);
      run = 0;
      if (k < 0) {
        i += static_cast<uint64_t>(words) * 32;
        continue;
      }
      i += static_cast<uint64_t>(k) * 32;
    }
    if (Bit(map, static_cast<uint32_t>(i))) {
      run = 0;
    } else if (++run >= n) {
      return static_cast<int32_t>(i + 1 - n);
    }
    ++i;
  }
  return -1;
}

int32_t FindGapAt(const uint32_t* map, uint32_t lo, uint32_t hi, uint32_t hint, uint32_t n) {
  hint = std::clamp(hint, lo, hi);
  int32_t r = FindGap(map, hint, hi - hint, n);
  // When nothing is found from hint to hi, the search wraps to lo. It reaches up to hint + n, so a
  // run that begins before hint and crosses it is still found.
  if (r < 0 && lo < hint) {
    uint32_t top = static_cast<uint32_t>(std::min<uint64_t>(hi, static_cast<uint64_t>(hint) + n));
    r = FindGap(map, lo, top - lo, n);
  }
  return r;
}

void SetBits(uint32_t* map, uint32_t bit, uint32_t count, bool set) {
  for (uint32_t i = bit; i < bit + count; ++i) {
    if (set)
      map[i / 32] |= 1u << (i % 32);
    else
      map[i / 32] &= ~(1u << (i % 32));
  }
}

// Counts the set bits in a row from `bit`, stopping at the first clear bit or at limit.
uint32_t CountBits(const uint32_t* map, uint32_t bit, uint32_t limit) {
  uint32_t n = 0;
  while (n < limit && Bit(map, bit + n)) ++n;
  return n;
}

// Returns the index of the first word that differs from value, or -1 if all count words match.
int32_t ScanWordNE(const uint32_t* words, uint32_t count, uint32_t value) {
  for (uint32_t i = 0; i < count; ++i)
    if (words[i] != value) return static_cast<int32_t>(i);
  return -1;
}

// Returns the index of the first short equal to value, or -1.
int32_t ScanShortEQ(const uint16_t* shorts, uint32_t count, uint16_t value) {
  for (uint32_t i = 0; i < count; ++i)
    if (shorts[i] == value) return static_cast<int32_t>(i);
  return -1;
}
