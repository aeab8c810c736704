/*
 * Builds a QBFile in place in `object_`. Open and CopyFrom create, open and cache-configure it
 * there, and record its size and mode. Close fully closes and destroys it. The reads refuse an
 * offset at or past the size, an offset above 0x7FFFFFFF, or a zero length.
 */
#include "lib/db/local/localfile.h"

bool LocalFile::Open(const char* path, int cacheMode) {
  // Any file already held is closed first; on failure the new object is destroyed and `file_`
  // stays null.
  Close();
  QBFile* f = PhysicalFilePtrCreate(object_, path);
  if (!f->Open()) {
    f->Destroy();
    return false;
  }
  f->SetCacheMode(cacheMode);
  file_ = f;
  size_ = f->Size();
  mode_ = cacheMode;
  return true;
}

bool LocalFile::CopyFrom(const LocalFile& other) {
  Close();
  if (!other.file_) return false;
  other.file_->Copy(object_);
  auto* f = reinterpret_cast<QBFile*>(object_);
  if (!f->Open()) {
    f->Destroy();
    return false;
  }
  f->SetCacheMode(other.mode_);
  file_ = f;
  size_ = f->Size();
  mode_ = other.mode_;
  return true;
}

void LocalFile::Close() {
  if (!file_) return;
  while (file_->OpenCount() > 0) file_->Close();
  file_->Destroy();
  file_ = nullptr;
  size_ = 0;
}

uint32_t LocalFile::Read(uint64_t offset, void* buffer, uint32_t length) const {
  // The file layer addresses 31 bits: nothing lies beyond.
  if (!file_ || offset >= size_ || offset > 0x7FFFFFFF || length == 0) return 0;
  return file_->Read(buffer, static_cast<int32_t>(offset), length, 0);
}

uint32_t LocalFile::ReadToHandle(uint64_t offset, mmHandle handle, uint32_t handleOffset, uint32_t length) const {
  if (!file_ || handle == mmHNULL || offset >= size_ || offset > 0x7FFFFFFF || length == 0) return 0;
  return file_->ReadToHandle(handle, handleOffset, static_cast<int32_t>(offset), length, 0);
}

void LocalFile::Warm(uint64_t offset, uint32_t length) const {
  if (!file_ || offset >= size_ || offset > 0x7FFFFFFF || length == 0) return;
  // A null buffer makes the file layer load the range without copying it out.
  file_->Read(nullptr, static_cast<int32_t>(offset), length, 0);
}
