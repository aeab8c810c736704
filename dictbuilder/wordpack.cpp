/*
 * Packs text into big-endian 16-bit units of three base-40 codes and unpacks them again. The
 * weights come from MakeWeights at compile time and match core's preset order table. compress3to2
 * reads cWeights; decompress2to3 maps codes back through cAlphabet; neither function keeps any
 * other state. Unlike the core copy, a unit above 63999 unpacks as three blanks rather than
 * failing, and an odd count answers -1.
 */
#include "dictbuilder/wordpack.h"

#include <array>

namespace yub {

namespace {

constexpr char cAlphabet[] = " .-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@";

constexpr std::array<uint8_t, 256> MakeWeights() {
  std::array<uint8_t, 256> w{};
  for (int c = 'A'; c <= 'Z'; ++c) w[c] = static_cast<uint8_t>(c - 'A' + 3);
  for (int c = 'a'; c <= 'z'; ++c) w[c] = static_cast<uint8_t>(c - 'a' + 3);
  for (int c = '0'; c <= '9'; ++c) w[c] = static_cast<uint8_t>(c - '0' + 29);
  w['.'] = 1;
  w['-'] = 2;
  w['@'] = 39;
  auto fold = [&w](std::initializer_list<int> codes, char base) {
    for (int c : codes) w[c] = static_cast<uint8_t>(base - 'A' + 3);
  };
  fold({0x80, 0x87}, 'C');
  fold({0x81, 0x96, 0x97, 0x9A, 0xA3}, 'U');
  fold({0x82, 0x88, 0x89, 0x8A, 0x90}, 'E');
  fold({0x83, 0x84, 0x85, 0x86, 0x8E, 0x8F, 0x91, 0x92, 0xA0, 0xA6}, 'A');
  fold({0x8B, 0x8C, 0x8D, 0xA1}, 'I');
  fold({0x93, 0x94, 0x95, 0x99, 0xA2, 0xA7}, 'O');
  fold({0x98}, 'Y');
  fold({0xA4, 0xA5}, 'N');
  return w;
}

constexpr std::array<uint8_t, 256> cWeights = MakeWeights();

}  // namespace

size_t compress3to2(uint8_t* target, const char* text, size_t length) {
  size_t out = 0;
  for (size_t i = 0; i < length; i += 3) {
    unsigned unit = 0;
    for (size_t k = 0; k < 3; ++k) {
      // Preset weights are at most 39, so a unit never exceeds 63999; places past length count as
      // blank.
      unsigned code = i + k < length ? cWeights[static_cast<unsigned char>(text[i + k])] : 0;
      // Horner form: "CAT" gives (5*40+3)*40+22 = 8142.
      unit = unit * 40 + code;
    }
    target[out++] = static_cast<uint8_t>(unit >> 8);
    target[out++] = static_cast<uint8_t>(unit);
  }
  return out;
}

long decompress2to3(char* target, const uint8_t* packed, size_t count) {
  if (count % 2 != 0) return -1;
  size_t len = 0;
  for (size_t i = 0; i < count; i += 2) {
    unsigned unit = static_cast<unsigned>(packed[i]) << 8 | packed[i + 1];
    if (unit > 63999) unit = 0;  // not a packed word: shown as blanks
    target[len++] = cAlphabet[unit / 1600];
    target[len++] = cAlphabet[unit / 40 % 40];
    target[len++] = cAlphabet[unit % 40];
  }
  while (len > 0 && target[len - 1] == ' ') --len;
  target[len] = '\0';
  return static_cast<long>(len);
}

}  // namespace yub
