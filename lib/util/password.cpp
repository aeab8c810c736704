// Password scrambling with a fixed table of eight 32-bit entries; entry i mod 8 serves byte i.
#include "lib/util/password.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Every program that reads or writes the encoded form, and the servers that check the
// checksum, use these values.
constexpr uint32_t kScramble[8] = {0x5A3C96E1u, 0x1F7B2D48u, 0xC4E2097Du, 0x8B31F6A2u,
                                   0x36D95E0Bu, 0xE7084CB3u, 0x92AF13D6u, 0x4D6B7A59u};

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

void pw_encode(const char* password, char* target) {
  static const char kDigits[] = "0123456789ABCDEF";
  char* out = target;
  *out++ = '~';
  *out++ = '~';
  for (size_t i = 0; password[i]; ++i) {
    unsigned byte = (kScramble[i % 8] ^ static_cast<unsigned char>(password[i])) & 0xFF;
    *out++ = kDigits[byte >> 4];
    *out++ = kDigits[byte & 0xF];
  }
  *out = '\0';
}

size_t pw_decode(const char* encoded, char* target, size_t targetSize) {
  if (targetSize == 0) return 0;
  size_t n = 0;
  size_t len = std::strlen(encoded);
  if (len >= 2) {
    for (size_t i = 2; i + 1 < len && n + 1 < targetSize; i += 2) {
      int hi = HexValue(static_cast<unsigned char>(encoded[i]));
      int lo = HexValue(static_cast<unsigned char>(encoded[i + 1]));
      unsigned byte;
      if (lo < 0)
        byte = 0xFF;
      else if (hi < 0)
        byte = 0xF0u | static_cast<unsigned>(lo);
      else
        byte = static_cast<unsigned>(hi << 4 | lo);
      target[n] = static_cast<char>((byte ^ kScramble[n % 8]) & 0xFF);
      ++n;
    }
  }
  target[n] = '\0';
  return n;
}

uint32_t pw_encrypt(const char* password) {
  uint32_t sum = 0;
  for (size_t i = 0; password[i]; ++i)
    sum += static_cast<uint32_t>(std::toupper(static_cast<unsigned char>(password[i]))) * kScramble[i % 8];
  return sum;
}
