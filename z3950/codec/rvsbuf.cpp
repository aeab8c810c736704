/*
 * Implements a write-only snacc generic buffer whose data grows backwards from the end of a malloc
 * block, as reverse BER encoders emit the last octet first. The read callbacks yield nothing, and
 * ReadError always reports 1. Both put callbacks go through Reserve, which reallocates or sets
 * error_ when the limit or memory runs out.
 */
#include "z3950/codec/rvsbuf.h"

#include <cstdlib>
#include <cstring>

RvsBuffer::RvsBuffer(size_t limit) : limit_(limit) {
  gen_.getByte = NoByte;
  gen_.getSeg = NoSeg;
  gen_.copy = NoCopy;
  gen_.skip = NoSkip;
  gen_.peekByte = NoByte;
  gen_.peekSeg = NoPeekSeg;
  gen_.peekCopy = NoCopy;
  gen_.putByteRvs = PutByteRvs;
  gen_.putSegRvs = PutSegRvs;
  gen_.readError = ReadError;
  gen_.writeError = WriteError;
  gen_.bufInfo = this;
  gen_.spare = nullptr;
}

RvsBuffer::~RvsBuffer() { std::free(block_); }

void RvsBuffer::Clear() {
  size_ = 0;
  error_ = false;
}

bool RvsBuffer::Reserve(size_t more) {
  if (error_) return false;
  // Written as a subtraction so that size_ + more cannot overflow; once error_ is set, every later
  // write is dropped until Clear.
  if (more > limit_ - size_) {
    error_ = true;
    return false;
  }
  if (size_ + more <= capacity_) return true;
  size_t cap = capacity_ < 256 ? 256 : capacity_;
  while (cap < size_ + more) cap = cap > limit_ / 2 ? limit_ : cap * 2;
  unsigned char* fresh = static_cast<unsigned char*>(std::malloc(cap));
  if (fresh == nullptr) {
    error_ = true;
    return false;
  }
  if (size_ > 0) std::memcpy(fresh + cap - size_, end_ - size_, size_);
  std::free(block_);
  block_ = fresh;
  end_ = fresh + cap;
  capacity_ = cap;
  return true;
}

void RvsBuffer::PutByteRvs(void* self, unsigned char byte) {
  RvsBuffer* b = static_cast<RvsBuffer*>(self);
  if (!b->Reserve(1)) return;
  b->size_++;
  *(b->end_ - b->size_) = byte;
}

void RvsBuffer::PutSegRvs(void* self, char* data, unsigned long len) {
  RvsBuffer* b = static_cast<RvsBuffer*>(self);
  if (len == 0 || !b->Reserve(len)) return;
  b->size_ += len;
  std::memcpy(b->end_ - b->size_, data, len);
}

int RvsBuffer::WriteError(void* self) { return static_cast<RvsBuffer*>(self)->error_ ? 1 : 0; }
int RvsBuffer::ReadError(void*) { return 1; }
unsigned char RvsBuffer::NoByte(void*) { return 0; }
unsigned char* RvsBuffer::NoSeg(void*, unsigned long* len) {
  *len = 0;
  return nullptr;
}
unsigned char* RvsBuffer::NoPeekSeg(void*, unsigned long) { return nullptr; }
long RvsBuffer::NoCopy(char*, void*, unsigned long) { return 0; }
void RvsBuffer::NoSkip(void*, unsigned long) {}
