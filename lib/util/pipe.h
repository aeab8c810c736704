// Pipe: a read-only byte stream with a current position, over a memory handle, a window of
// another pipe, a QBFile, or nothing. Readers do not know where the bytes live.
//
// Read and Map take an offset (-1: the current position); an offset at or past the end
// gives nothing; afterwards the position is the offset plus the bytes read or mapped. A
// handle pipe and a window pipe cut the length to the bytes left; a file pipe leaves that
// to the file. A file pipe maps nothing (Map answers null and length 0): read it.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"

struct Array;
class QBFile;

class Pipe {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  // Bytes copied into `buffer`.
  virtual uint32_t Read(int32_t offset, void* buffer, uint32_t length) {
    (void)offset, (void)buffer, (void)length;
    CoreNotOffered();
    return 0;
  }
  // The longest contiguous run of bytes at `offset`, its length in `length`; null and 0
  // when there is none.
  virtual const void* Map(int32_t offset, uint32_t* length) {
    (void)offset;
    CoreNotOffered();
    if (length) *length = 0;
    return nullptr;
  }

  void* Private = nullptr;             // the private data while active
  mmHandle PrivateHandle = mmHNULL;    // 0 for an empty pipe
  uint32_t ActivateCount = 0;
};

// Room for any pipe kind in caller memory.
inline constexpr uint32_t cPIPE_OBJECT_SIZE = 32;

// Over the first `size` bytes of `handle` (not owned; size 0: no data).
Pipe* PipeHandlePtrCreate(void* pipe, mmHandle handle, uint32_t size);
Pipe* PipeEmptyPtrCreate(void* pipe);
// A window of `length` bytes from `offset` of `base` (not owned).
Pipe* PipePipePtrCreate(void* pipe, Pipe* base, uint32_t offset, uint32_t length);
// Over a file object; a file that does not open gives an empty stream.
Pipe* PipeFilePtrCreate(void* pipe, QBFile* file);
// Over the file object in `fileHandle`, locked while the pipe is active.
Pipe* PipeFileHandlePtrCreate(void* pipe, mmHandle fileHandle);

// New data for a pipe, which keeps its activation count and goes back to position 0. The
// old data is let go (freed when the pipe owned it).
void PipeHandleReset(Pipe* pipe, mmHandle handle, uint32_t size);
// As PipeHandleReset; the pipe then owns `handle`.
void PipeHandleResetGift(Pipe* pipe, mmHandle handle, uint32_t size);
// The pipe takes a copy of the descriptor `array` (the caller's copy is no longer used).
void PipeArrayReset(Pipe* pipe, const Array* array, uint32_t size, bool owned);
// The pipe reads a copy of `text` (without its NUL).
void PipeHandleStringReset(Pipe* pipe, const char* text);
