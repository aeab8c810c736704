// RvsBuffer: a snacc generic buffer that BER encoders write backwards into (the last
// octet first), growing as needed up to a limit. Writing past the limit, or running out
// of memory, sets the buffer's write error instead of failing inside the encoder.
#pragma once

#include <cstddef>
#include <string>

#include "z3950/codec/snaccrt.h"

class RvsBuffer {
 public:
  explicit RvsBuffer(size_t limit = static_cast<size_t>(1) << 30);
  ~RvsBuffer();
  RvsBuffer(const RvsBuffer&) = delete;
  RvsBuffer& operator=(const RvsBuffer&) = delete;

  // The generic buffer to pass to snacc's encoders (and to BerEnc*Rvs).
  GenBuf* gen() { return &gen_; }

  // The octets written so far, first octet first.
  const unsigned char* data() const { return size_ == 0 ? reinterpret_cast<const unsigned char*>("") : end_ - size_; }
  size_t size() const { return size_; }
  std::string str() const { return std::string(reinterpret_cast<const char*>(data()), size_); }
  bool writeError() const { return error_; }
  // Empties the buffer and clears the write error.
  void Clear();

 private:
  static void PutByteRvs(void* self, unsigned char byte);
  static void PutSegRvs(void* self, char* data, unsigned long len);
  static int WriteError(void* self);
  static int ReadError(void* self);
  static unsigned char NoByte(void* self);
  static unsigned char* NoSeg(void* self, unsigned long* len);
  static unsigned char* NoPeekSeg(void* self, unsigned long len);
  static long NoCopy(char* dst, void* self, unsigned long len);
  static void NoSkip(void* self, unsigned long len);
  bool Reserve(size_t more);

  GenBuf gen_;
  unsigned char* block_ = nullptr;  // storage; the data sits at its end
  unsigned char* end_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
  size_t limit_;
  bool error_ = false;
};
