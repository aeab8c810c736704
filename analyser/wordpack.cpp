/*
 * Packs text into two bytes per three characters and unpacks it again. Each byte gets a weight
 * from 0 to 39 from the order table, and three weights form one base-40 unit of at most 63999,
 * which fits in two bytes. compress3to2 and decompress2to3 are the two directions, and
 * PackOrderTable hands the same weights to other code.
 */
#include "analyser/wordpack.h"

#include <array>

namespace toolfiles {

namespace {

constexpr std::array<std::uint8_t, 256> MakeOrderTable() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) {
    t[c] = static_cast<std::uint8_t>(c - 'A' + 3);
    // Lower case gets the weight of upper case, so packing ignores case.
    t[c - 'A' + 'a'] = t[c];
  }
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0' + 29);
  t['.'] = 1;
  t['-'] = 2;
  t['@'] = 39;
  // Accented letters of code page 437 weigh as their base letter.
  const auto fold = [&t](std::initializer_list<int> codes, char base) {
    for (int c : codes) t[c] = static_cast<std::uint8_t>(base - 'A' + 3);
  };
  fold({0x80, 0x87}, 'C');
  fold({0x81, 0x96, 0x97, 0x9A, 0xA3}, 'U');
  fold({0x82, 0x88, 0x89, 0x8A, 0x90}, 'E');
  fold({0x83, 0x84, 0x85, 0x86, 0x8E, 0x8F, 0x91, 0x92, 0xA0, 0xA6}, 'A');
  fold({0x8B, 0x8C, 0x8D, 0xA1}, 'I');
  fold({0x93, 0x94, 0x95, 0x99, 0xA2, 0xA7}, 'O');
  fold({0x98}, 'Y');
  fold({0xA4, 0xA5}, 'N');
  return t;
}

constexpr std::array<std::uint8_t, 256> kOrderTable = MakeOrderTable();

}  // namespace

const std::uint8_t *PackOrderTable() { return kOrderTable.data(); }

std::size_t compress3to2(std::uint8_t *target, const char *text, std::size_t length) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < length; i += 3) {
    unsigned unit = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // Past the end of the text the weight is 0, so "AB" packs as 3*1600 + 4*40 + 0 = 4960, the
      // bytes 0x13 0x60.
      unsigned code = i + k < length ? kOrderTable[static_cast<unsigned char>(text[i + k])] : 0;
      unit = unit * 40 + code;
    }
    // The high byte of the unit comes first.
    target[out++] = static_cast<std::uint8_t>(unit >> 8);
    target[out++] = static_cast<std::uint8_t>(unit & 0xFF);
  }
  return out;
}

long decompress2to3(char *target, const std::uint8_t *packed, std::size_t count) {
  target[0] = '\0';
  // An odd count cannot hold whole units, so the target is left empty.
  if (count % 2 != 0) return -1;
  std::size_t len = 0;
  for (std::size_t i = 0; i < count; i += 2) {
    unsigned unit = static_cast<unsigned>(packed[i]) << 8 | packed[i + 1];
    if (unit > kMaxPackedUnit) {
      target[0] = '\0';
      return -1;
    }
    target[len++] = kPackAlphabet[unit / 1600];
    target[len++] = kPackAlphabet[unit / 40 % 40];
    target[len++] = kPackAlphabet[unit % 40];
  }
  while (len > 0 && target[len - 1] == ' ') --len;
  target[len] = '\0';
  return static_cast<long>(len);
}

}  // namespace toolfiles
