// Base-40 word packing: three characters of the alphabet " .-A..Z0..9@" in one big-endian
// 16-bit unit (c1 * 1600 + c2 * 40 + c3). The one implementation of the format: the build
// tools write packed words with it and the core library reads them with it. It has no state
// and no dependencies, so the stand-alone tools link it as well as kuvzcore.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace base40 {

// The 40 characters by code.
constexpr char kAlphabet[41] = " .-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@";

// Largest value of a valid unit (39 * 1600 + 39 * 40 + 39).
constexpr unsigned kMaxUnit = 63999;

// Number of packed bytes for a word of `chars` characters: 2 * ceil(chars / 3).
constexpr std::size_t PackedSize(std::size_t chars) { return (chars + 2) / 3 * 2; }

// The preset weight (0 to 39) of every byte: letters of both cases 3..28, digits 29..38,
// "." 1, "-" 2, "@" 39, code page 437 accented letters folded to their base letter, every
// other byte 0 (blank).
struct Weights {
  std::uint8_t w[256];
};
constexpr Weights PresetWeights() {
  Weights t{};
  for (int c = 'A'; c <= 'Z'; ++c) {
    t.w[c] = static_cast<std::uint8_t>(c - 'A' + 3);
    t.w[c - 'A' + 'a'] = t.w[c];
  }
  for (int c = '0'; c <= '9'; ++c) t.w[c] = static_cast<std::uint8_t>(c - '0' + 29);
  t.w['.'] = 1;
  t.w['-'] = 2;
  t.w['@'] = 39;
  // Accented letters of code page 437 weigh as their base letter.
  const auto fold = [&t](std::initializer_list<int> codes, char base) {
    for (int c : codes) t.w[c] = static_cast<std::uint8_t>(base - 'A' + 3);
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

// Packs `length` characters of `text` into `target` (PackedSize(length) bytes) by the
// weights given (a weight above 39 packs as blank) and returns the byte count.
std::size_t Pack(std::uint8_t *target, const char *text, std::size_t length,
                 const std::uint8_t *weights);

// Unpacks `count` bytes into alphabet characters (`target` needs count / 2 * 3 + 1 bytes),
// drops trailing blanks, terminates the text and returns its length. An odd count or a
// unit above kMaxUnit is not a packed word: the answer is -1 and `target` holds "".
long Unpack(char *target, const std::uint8_t *packed, std::size_t count);

}  // namespace base40
