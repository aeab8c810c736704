// The builder's copy of the base-40 word packing: three characters of
// " .-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@" in each big-endian 16-bit unit.
#pragma once

#include <cstddef>
#include <cstdint>

namespace yub {

// Packs length characters (case folded, accented code page 437 letters folded to their base
// letter, anything outside the alphabet as blank); answers the byte count 2 * ceil(length / 3).
size_t compress3to2(uint8_t* target, const char* text, size_t length);

// Unpacks count bytes into text with trailing blanks removed and a terminator; target needs
// count / 2 * 3 + 1 bytes. Answers the text length, or -1 for an odd count.
long decompress2to3(char* target, const uint8_t* packed, size_t count);

}  // namespace yub
