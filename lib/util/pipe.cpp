// Pipes over a handle, a window of another pipe, a file object, or nothing.
#include "lib/util/pipe.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "lib/util/array.h"
#include "lib/util/qbfileio.h"

namespace {

// Memory category under which every pipe's private record is allocated by NewPrivate.
constexpr int cPipeCategory = 13;
// Handle pipes see their bytes through an array descriptor created with these flags, so they only
// read the handle.
constexpr uint32_t cHandleArrayMode = cARRAY_FOOTPRINT | cARRAY_READONLY;

template <class Data>
Data* NewPrivate(Pipe* p) {
  // Allocates a zeroed record in its own handle, stores the handle in the pipe and constructs Data
  // in the locked memory; each constructor fills the record and then unlocks it.
  p->PrivateHandle = mmAlloc(sizeof(Data), mmBLOCK | mmZERO, cPipeCategory, 0);
  return ::new (mmLock(p->PrivateHandle)) Data();
}

template <class Data>
Data* Priv(Pipe* p) {
  // Private is set only from the first activation to the last deactivation, so this pointer is
  // usable only while the pipe is active.
  return static_cast<Data*>(p->Private);
}

// Resolves an offset (-1: the current position) against a size; false when nothing is there.
bool Place(int32_t offset, uint32_t position, uint32_t size, uint32_t* at) {
  // Example: offset -1 with position 10 and size 16 gives 10 and true; offset 16 gives false; any
  // offset below -1 gives nothing.
  if (offset == -1) {
    *at = position;
  } else if (offset < 0) {
    return false;
  } else {
    *at = static_cast<uint32_t>(offset);
  }
  // With size 0 this is false for every offset, so a sizeless pipe reads and maps nothing.
  return *at < size;
}

// ---- handle pipe ----
struct HandleData {
  // Descriptor over the data bytes; meaningful only when hasArray is set.
  Array bytes;
  // Whether the descriptor was created, so that Destroy destroys it only then.
  bool hasArray;
  // Readable bytes; stays 0 from the zeroed record when the handle is null.
  uint32_t size;
  uint32_t position;
  // Passed to ArrayDestroy as 0 when set and -1 otherwise.
  bool owned;
};

class HandlePipe final : public Pipe {
 public:
  // A null handle leaves the zeroed record as it is: no array and size 0.
  HandlePipe(mmHandle handle, uint32_t size) {
    HandleData* d = NewPrivate<HandleData>(this);
    if (handle != mmHNULL) {
      ArrayPtrCreate(&d->bytes, 1, handle, cHandleArrayMode);
      d->hasArray = true;
      // Example: a requested size of 100 over a 64-byte handle gives 64.
      d->size = std::min(size, mmGetSize(handle));  // never past the handle
    }
    mmUnlock(PrivateHandle);
  }
  // Over a caller's descriptor, which the pipe takes over inactive.
  HandlePipe(const Array& array, uint32_t size, bool owned) {
    HandleData* d = NewPrivate<HandleData>(this);
    d->bytes = array;
    while (d->bytes.ActivateCount > 0) ArrayDeActivate(&d->bytes);
    d->hasArray = true;
    // The element count times the element size gives the byte size that caps `size`.
    d->size = std::min(size, ArrayGetSize(&d->bytes) * d->bytes.elementSize);
    d->owned = owned;
    mmUnlock(PrivateHandle);
  }

  uint32_t Activate() override {
    // Only the first activation locks the record and activates the array; further calls only
    // change the count.
    if (CoreActivateFirst(this)) {
      Private = mmLock(PrivateHandle);
      HandleData* d = Priv<HandleData>(this);
      // The array is activated only when size is nonzero, the same test DeActivate uses, so the
      // two calls stay paired.
      if (d->size) ArrayActivate(&d->bytes);
      d->position = 0;
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      HandleData* d = Priv<HandleData>(this);
      if (d->size) ArrayDeActivateRO(&d->bytes);
      d->position = 0;
      mmUnlock(PrivateHandle);
      Private = nullptr;
    }
    return ActivateCount;
  }
  void Destroy() override {
    // Destroying an active pipe does nothing.
    if (!CoreAssertInactive(this)) return;
    auto* d = static_cast<HandleData*>(mmLock(PrivateHandle));
    if (d->hasArray) ArrayDestroy(&d->bytes, d->owned ? 0 : -1);
    mmFree(PrivateHandle);
    CoreObjectEnd(this);
  }
  uint32_t Read(int32_t offset, void* buffer, uint32_t length) override {
    if (!CoreAssertActive(this)) return 0;
    HandleData* d = Priv<HandleData>(this);
    uint32_t at;
    if (!Place(offset, d->position, d->size, &at)) return 0;
    // Example: size 10, read at 7 with length 5 gives 3 bytes and leaves the position at 10.
    length = std::min(length, d->size - at);
    ArrayMemcpyFrom(&d->bytes, at, buffer, length);
    d->position = at + length;
    return length;
  }
  const void* Map(int32_t offset, uint32_t* length) override {
    uint32_t dummy;
    // The length pointer is optional; a local absorbs the result when it is null.
    if (!length) length = &dummy;
    *length = 0;
    if (!CoreAssertActive(this)) return nullptr;
    HandleData* d = Priv<HandleData>(this);
    uint32_t at, run = 0;
    if (!Place(offset, d->position, d->size, &at)) return nullptr;
    // ArrayOfConst reports the contiguous run from `at`, which can reach past `size` and is cut
    // below.
    const void* p = ArrayOfConst(&d->bytes, at, &run);
    if (!p) return nullptr;
    *length = std::min(run, d->size - at);
    d->position = at + *length;
    return p;
  }
  // The pipe frees its data handle with itself.
  void Own() { static_cast<HandleData*>(mmLock(PrivateHandle))->owned = true; }
  // Forgets a data handle that is about to be handed in again, so that it is not freed.
  void Disown(mmHandle handle) {
    auto* d = static_cast<HandleData*>(mmLock(PrivateHandle));
    // Only when the new data handle is the one this pipe holds is ownership dropped, so Rebuild's
    // Destroy leaves that handle alive.
    if (d->hasArray && d->bytes.data == handle) d->owned = false;
  }
};

// A pipe whose private data is a plain record in its handle, locked while active.
template <class Data>
class RecordPipe : public Pipe {
 public:
  // The record holds no data of its own, so Destroy frees only the record's handle.
  void Destroy() override {
    if (!CoreAssertInactive(this)) return;
    mmFree(PrivateHandle);
    CoreObjectEnd(this);
  }

 protected:
  // Valid only while active, like Private itself.
  Data* D() { return static_cast<Data*>(Private); }
  // The last deactivation: the record is unlocked.
  void Unlock() {
    mmUnlock(PrivateHandle);
    Private = nullptr;
  }
};

// ---- window pipe ----
struct WindowData {
  Pipe* base;
  uint32_t start;
  uint32_t length;
  uint32_t position;
};

class WindowPipe final : public RecordPipe<WindowData> {
 public:
  // The base pipe is not owned; start and length are fixed here and the position starts at 0 in
  // the zeroed record.
  WindowPipe(Pipe* base, uint32_t offset, uint32_t length) {
    WindowData* d = NewPrivate<WindowData>(this);
    d->base = base;
    d->start = offset;
    d->length = length;
    mmUnlock(PrivateHandle);
  }
  uint32_t Activate() override {
    // Each window activation also activates the base, and DeActivate deactivates it once per call,
    // so the base stays active as long as the window is.
    auto* d = static_cast<WindowData*>(mmLock(PrivateHandle));
    if (d->base) d->base->Activate();
    if (CoreActivateFirst(this)) {
      Private = d;
      d->position = 0;
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    // DeActivate on an inactive window returns 0 without touching the base.
    if (!CoreAssertActive(this)) return 0;
    WindowData* d = D();
    if (d->base) d->base->DeActivate();
    if (CoreDeActivateLast(this)) Unlock();
    return ActivateCount;
  }
  uint32_t Read(int32_t offset, void* buffer, uint32_t length) override {
    if (!CoreAssertActive(this)) return 0;
    WindowData* d = D();
    uint32_t at;
    // A window without a base yields nothing.
    if (!d->base || !Place(offset, d->position, d->length, &at)) return 0;
    length = std::min(length, d->length - at);
    // The base reads at an absolute offset, never -1; it may return fewer bytes, and only those
    // advance the window position.
    uint32_t n = d->base->Read(Base(d, at), buffer, length);
    d->position = at + n;
    return n;
  }
  const void* Map(int32_t offset, uint32_t* length) override {
    uint32_t dummy;
    if (!length) length = &dummy;
    *length = 0;
    if (!CoreAssertActive(this)) return nullptr;
    WindowData* d = D();
    uint32_t at;
    if (!d->base || !Place(offset, d->position, d->length, &at)) return nullptr;
    // The base maps its own longest run from the window's start plus `at`.
    const void* p = d->base->Map(Base(d, at), length);
    if (!p) {
      *length = 0;
      return nullptr;
    }
    *length = std::min(*length, d->length - at);
    d->position = at + *length;
    return p;
  }

 private:
  // The base offset of window offset `at`; past the 31-bit range the base has nothing.
  static int32_t Base(const WindowData* d, uint32_t at) {
    // The sum is taken in 64 bits and is never negative, so the base never treats it as its
    // current position; 0x7FFFFFF0 plus 0x20 becomes 0x7FFFFFFF.
    uint64_t o = uint64_t(d->start) + at;
    return o > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(o);
  }
};

// ---- file pipe ----
struct FileData {
  // Whether the file opened at the first activation; reads give nothing when it did not.
  bool open;
  // For a handle-based pipe this pointer is set only while the handle is locked during activation.
  QBFile* file;
  mmHandle fileHandle;
  // File size taken at the first activation; 0 when the file did not open.
  uint32_t size;
  uint32_t position;
};

class FilePipe final : public RecordPipe<FileData> {
 public:
  FilePipe(QBFile* file, mmHandle fileHandle) {
    FileData* d = NewPrivate<FileData>(this);
    d->file = file;
    d->fileHandle = fileHandle;
    mmUnlock(PrivateHandle);
  }
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      Private = mmLock(PrivateHandle);
      FileData* d = D();
      // A file held in a handle is locked for the whole activation and unlocked in DeActivate.
      if (d->fileHandle != mmHNULL) d->file = static_cast<QBFile*>(mmLock(d->fileHandle));
      d->open = d->file && d->file->Open();
      d->size = d->open ? d->file->Size() : 0;
      d->position = 0;
    }
    return ActivateCount;
  }
  uint32_t DeActivate() override {
    if (CoreDeActivateLast(this)) {
      FileData* d = D();
      // Close is called only after a successful Open, keeping the file's open count balanced.
      if (d->open) d->file->Close();
      d->open = false;
      if (d->fileHandle != mmHNULL) {
        mmUnlock(d->fileHandle);
        // The pointer into the unlocked handle is dropped so it is not used while inactive.
        d->file = nullptr;
      }
      d->position = 0;
      Unlock();
    }
    return ActivateCount;
  }
  uint32_t Read(int32_t offset, void* buffer, uint32_t length) override {
    if (!CoreAssertActive(this)) return 0;
    FileData* d = D();
    uint32_t at;
    if (!d->open || !Place(offset, d->position, d->size, &at)) return 0;
    // Read-ahead 0 is passed; the file itself decides how many bytes are left.
    uint32_t n = d->file->Read(buffer, static_cast<int32_t>(at), length, 0);
    if (n > length) n = length;  // a file never answers more than asked
    d->position = at + n;
    return n;
  }
  // Files are not mapped: answer nothing rather than leave readers an unusable slot.
  const void* Map(int32_t, uint32_t* length) override {
    if (length) *length = 0;
    return nullptr;
  }
};

// ---- empty pipe ----
class EmptyPipe final : public Pipe {
 public:
  // An empty pipe has no record: activation only counts.
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override {
    (void)CoreDeActivateLast(this);
    return ActivateCount;
  }
  // Nothing to free: PrivateHandle stays null for an empty pipe.
  void Destroy() override { CoreObjectEnd(this); }
  uint32_t Read(int32_t, void*, uint32_t) override { return 0; }
  const void* Map(int32_t, uint32_t* length) override {
    if (length) *length = 0;
    return nullptr;
  }
};

// Every constructor runs in caller memory of cPIPE_OBJECT_SIZE bytes, so each kind must fit.
static_assert(sizeof(HandlePipe) <= cPIPE_OBJECT_SIZE && sizeof(WindowPipe) <= cPIPE_OBJECT_SIZE &&
                  sizeof(FilePipe) <= cPIPE_OBJECT_SIZE && sizeof(EmptyPipe) <= cPIPE_OBJECT_SIZE,
              "every pipe fits the caller's 32 bytes");

// Replaces whatever `pipe` is by what `make` builds in its memory, keeping the activation
// count.
template <class Make>
void Rebuild(Pipe* pipe, Make make) {
  // Example: at depth 2 the pipe is deactivated twice, destroyed, rebuilt and activated twice,
  // ending at position 0 over the new data.
  uint32_t depth = pipe->ActivateCount;
  while (pipe->ActivateCount > 0) pipe->DeActivate();
  pipe->Destroy();
  // `make` constructs the new pipe in the same memory the old one occupied.
  Pipe* fresh = make(static_cast<void*>(pipe));
  for (uint32_t i = 0; i < depth; ++i) fresh->Activate();
}

}  // namespace

Pipe* PipeHandlePtrCreate(void* pipe, mmHandle handle, uint32_t size) {
  // The whole 32 bytes are cleared before construction, and each create function below does the
  // same.
  std::memset(pipe, 0, cPIPE_OBJECT_SIZE);
  return CorePtrConstruct<HandlePipe>(pipe, handle, size);
}

Pipe* PipeEmptyPtrCreate(void* pipe) {
  std::memset(pipe, 0, cPIPE_OBJECT_SIZE);
  return CorePtrConstruct<EmptyPipe>(pipe);
}

Pipe* PipePipePtrCreate(void* pipe, Pipe* base, uint32_t offset, uint32_t length) {
  std::memset(pipe, 0, cPIPE_OBJECT_SIZE);
  return CorePtrConstruct<WindowPipe>(pipe, base, offset, length);
}

Pipe* PipeFilePtrCreate(void* pipe, QBFile* file) {
  std::memset(pipe, 0, cPIPE_OBJECT_SIZE);
  return CorePtrConstruct<FilePipe>(pipe, file, mmHNULL);
}

Pipe* PipeFileHandlePtrCreate(void* pipe, mmHandle fileHandle) {
  std::memset(pipe, 0, cPIPE_OBJECT_SIZE);
  return CorePtrConstruct<FilePipe>(pipe, nullptr, fileHandle);
}

void PipeHandleReset(Pipe* pipe, mmHandle handle, uint32_t size) {
  // Only a handle pipe can already hold this handle; any other kind has nothing to disown.
  if (auto* h = dynamic_cast<HandlePipe*>(pipe)) h->Disown(handle);
  Rebuild(pipe, [&](void* m) { return PipeHandlePtrCreate(m, handle, size); });
}

void PipeHandleResetGift(Pipe* pipe, mmHandle handle, uint32_t size) {
  if (auto* h = dynamic_cast<HandlePipe*>(pipe)) h->Disown(handle);
  Rebuild(pipe, [&](void* m) {
    auto* p = static_cast<HandlePipe*>(PipeHandlePtrCreate(m, handle, size));
    // Ownership is set on the freshly built pipe, after Rebuild destroyed the old one.
    p->Own();
    return p;
  });
}

void PipeArrayReset(Pipe* pipe, const Array* array, uint32_t size, bool owned) {
  // The lambda builds the new pipe from this local copy of the descriptor.
  Array copy = *array;
  Rebuild(pipe, [&](void* m) {
    // Cleared here because this path constructs directly instead of through PipeHandlePtrCreate.
    std::memset(m, 0, cPIPE_OBJECT_SIZE);
    return CorePtrConstruct<HandlePipe>(m, copy, size, owned);
  });
}

void PipeHandleStringReset(Pipe* pipe, const char* text) {
  // A null text reads as an empty stream.
  if (!text) text = "";
  uint32_t n = static_cast<uint32_t>(std::strlen(text));
  Array bytes;
  // Example "abc": four bytes including the NUL are stored, but the pipe size is 3, so the NUL is
  // never read.
  ArrayPtrCreate(&bytes, 1, mmHNULL, cARRAY_FOOTPRINT);
  ArraySetGuarantee(&bytes, n + 1);
  ArrayActivate(&bytes);
  ArraySetSize(&bytes, n + 1);
  ArrayMemcpyTo(&bytes, 0, text, n + 1);
  ArrayDeActivate(&bytes);
  // The pipe owns the new array and frees it when it is destroyed or reset.
  PipeArrayReset(pipe, &bytes, n, true);
}
