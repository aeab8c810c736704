/*
 * Converts text to and from base-40 packed words. Pack maps each byte through the caller's weight
 * table and folds each three weights into one 16-bit unit, written high byte first. Unpack splits
 * each unit back into alphabet characters and refuses malformed input.
 */
#include "lib/pack/base40.h"

namespace base40 {

std::size_t Pack(std::uint8_t *target, const char *text, std::size_t length,
                 const std::uint8_t *weights) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < length; i += 3) {
    unsigned unit = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // A short last group is padded with weight 0 (blank): "AB" packs as 3 * 1600 + 4 * 40 + 0 =
      // 4960, the bytes 0x13 0x60.
      unsigned code = i + k < length ? weights[static_cast<unsigned char>(text[i + k])] : 0;
      unit = unit * 40 + (code < 40 ? code : 0);
    }
    target[out++] = static_cast<std::uint8_t>(unit >> 8);
    target[out++] = static_cast<std::uint8_t>(unit & 0xFF);
  }
  return out;
}

long Unpack(char *target, const std::uint8_t *packed, std::size_t count) {
  target[0] = '\0';
  if (count % 2 != 0) return -1;
  std::size_t len = 0;
  for (std::size_t i = 0; i < count; i += 2) {
    unsigned unit = static_cast<unsigned>(packed[i]) << 8 | packed[i + 1];
    if (unit > kMaxUnit) {
      target[0] = '\0';
      return -1;
    }
    target[len++] = kAlphabet[unit / 1600];
    target[len++] = kAlphabet[unit / 40 % 40];
    target[len++] = kAlphabet[unit % 40];
  }
  while (len > 0 && target[len - 1] == ' ') --len;
  target[len] = '\0';
  return static_cast<long>(len);
}

}  // namespace base40
