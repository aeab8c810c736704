// A read-only file object for the local readers: a physical QBFile opened on a file the
// build tools wrote, read at given offsets through the core's file layer (stream buffer and
// block cache as its cache mode says). The object lives in the reader's own memory.
#pragma once

#include <cstdint>

#include "lib/util/qbfileio.h"

class LocalFile {
 public:
  LocalFile() = default;
  ~LocalFile() { Close(); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  // Opens `path` (a native path text; a Linux path also resolves) with `cacheMode`.
  bool Open(const char* path, int cacheMode);
  // A second, independent file object on the same file (QBFile Copy), opened.
  bool CopyFrom(const LocalFile& other);
  void Close();
  bool IsOpen() const { return file_ != nullptr; }
  uint32_t Size() const { return size_; }
  // Reads up to `length` bytes at `offset`; answers the count read (short at the end).
  uint32_t Read(uint64_t offset, void* buffer, uint32_t length) const;
  // Reads up to `length` bytes at `offset` into `handle` from `handleOffset` on, a block or
  // a paged handle alike; answers the count read.
  uint32_t ReadToHandle(uint64_t offset, mmHandle handle, uint32_t handleOffset, uint32_t length) const;
  // Reads `length` bytes at `offset` into the file layer only (nothing is copied out).
  void Warm(uint64_t offset, uint32_t length) const;
  // True when exactly `length` bytes were read.
  bool ReadAll(uint64_t offset, void* buffer, uint32_t length) const { return Read(offset, buffer, length) == length; }

 private:
  alignas(16) unsigned char object_[cQBFILE_OBJECT_SIZE];
  QBFile* file_ = nullptr;
  uint32_t size_ = 0;
  int mode_ = 0;
};
