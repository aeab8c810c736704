/*
 * The shared failure path and checksums of the sort and merge. TravoFail formats a message and
 * throws TravoFatal, which TravoMain catches to print the message and end with status 1. The
 * phases pass each block they read or write to SumInput or SumOutput, which add it only to the
 * 1-byte and 4-byte sums that the /V: letters select.
 */
#include "tools/kuvztravo/travo.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void TravoFail(const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // vsnprintf cuts a message longer than the buffer at 1023 characters.
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  throw TravoFatal(text);
}

void TravoFailCutRecord(const std::string& file, uint64_t offset, size_t length, size_t left) {
  TravoFail("Error, short record at end of file %s: the record at offset %llu has %zu bytes, the file ends after %zu\n",
            file.c_str(), static_cast<unsigned long long>(offset), length, left);
}

void Checksum4::Add(const uint8_t* p, size_t n) {
  // Bytes up to the next word boundary of the stream.
  while (n > 0 && (count & 3) != 0) {
    // count & 3 is the byte's place in its stream word. Bytes 01 02 03 and then 04 05, fed in two
    // calls, give 0x04030201 + 0x05, as one call would.
    sum += static_cast<uint32_t>(*p++) << (8 * (count & 3));
    ++count;
    --n;
  }
  size_t words = n / 4;
  uint32_t s = sum;
  for (size_t i = 0; i < words; ++i, p += 4)
    s += static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  sum = s;
  count += words * 4;
  for (n -= words * 4; n > 0; --n, ++count) sum += static_cast<uint32_t>(*p++) << (8 * (count & 3));
}

uint32_t Checksum1Add(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return sum;
}

uint32_t BlockSum(const uint8_t* p, size_t n) {
  Checksum4 c;
  c.Add(p, n);
  return c.sum;
}

void TravoRun::SumInput(unsigned verify, const uint8_t* p, size_t n) {
  if (verify & cVERIFY_DATA) input1 = Checksum1Add(input1, p, n);
  if (verify & cVERIFY_INPUT_SUM4) input4.Add(p, n);
}

void TravoRun::SumOutput(unsigned verify, const uint8_t* p, size_t n) {
  if (verify & cVERIFY_DATA) output1 = Checksum1Add(output1, p, n);
  if (verify & cVERIFY_OUTPUT_SUM4) output4.Add(p, n);
}
