// A read-only file for the local readers: positioned reads of a file the build tools wrote.
// Kept small on purpose so that the readers can move onto the core's file objects unchanged.
#pragma once

#include <cstdint>

class LocalFile {
 public:
  LocalFile() = default;
  ~LocalFile() { Close(); }
  LocalFile(const LocalFile&) = delete;
  LocalFile& operator=(const LocalFile&) = delete;

  bool Open(const char* path);
  // A second, independent descriptor on the same file.
  bool CopyFrom(const LocalFile& other);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  uint64_t Size() const;
  // Reads up to `length` bytes at `offset`; answers the count read (short at the end), -1 on error.
  int64_t Read(uint64_t offset, void* buffer, uint32_t length) const;
  // True when exactly `length` bytes were read.
  bool ReadAll(uint64_t offset, void* buffer, uint32_t length) const {
    return Read(offset, buffer, length) == static_cast<int64_t>(length);
  }

 private:
  int fd_ = -1;
};
