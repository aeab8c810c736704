// Base-40 word packing of the build tools over the preset weights: three characters of the
// 40-letter alphabet " .-A..Z0..9@" in each big-endian 16-bit unit. The packing itself is
// lib/pack/base40.h, the one the core library reads with.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/pack/base40.h"

namespace toolfiles {

// The 40 characters by code.
inline constexpr const char *kPackAlphabet = base40::kAlphabet;

// Largest value of a valid unit (39 * 1600 + 39 * 40 + 39).
inline constexpr unsigned kMaxPackedUnit = base40::kMaxUnit;

// Weight (0 to 39) of every byte value: letters of both cases, code page 437 accented
// letters folded to their base letter, digits, ".", "-" and "@"; every other byte 0.
const std::uint8_t *PackOrderTable();

inline std::uint8_t PackWeight(unsigned char c) { return PackOrderTable()[c]; }

// Number of packed bytes for a word of `chars` characters: 2 * ceil(chars / 3).
inline constexpr std::size_t PackedSize(std::size_t chars) { return base40::PackedSize(chars); }

// Packs `length` characters of `text` into `target` (PackedSize(length) bytes) and returns
// the byte count. Characters outside the alphabet pack as blank.
std::size_t compress3to2(std::uint8_t *target, const char *text, std::size_t length);

// Unpacks `count` packed bytes into `target` (room for count / 2 * 3 + 1 bytes), drops
// trailing blanks, terminates the text and returns its length. An odd count or a unit
// above kMaxPackedUnit is not a packed word: the answer is -1 and target holds "".
long decompress2to3(char *target, const std::uint8_t *packed, std::size_t count);

}  // namespace toolfiles
