// Password encoding: the printable scrambled form that stands in configuration text
// ("~~" and two hexadecimal digits a byte), and the weighted checksum sent at login.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes "~~" and "%02X" of (table entry XOR byte) for each password byte, terminated.
// `target` needs 2 * strlen(password) + 3 bytes.
void pw_encode(const char* password, char* target);

// Reverses pw_encode: skips the first two characters and reads hexadecimal pairs (either
// case); a non-hexadecimal high digit sets the high half to ones, a non-hexadecimal low digit
// the whole byte. A lone digit at the end is ignored. At most targetSize - 1 bytes are written,
// then a terminator; returns the number of bytes decoded.
size_t pw_decode(const char* encoded, char* target, size_t targetSize);

// Sum, with 32-bit wrap-around, of toupper(byte i) * table entry (i mod 8); bytes unsigned.
uint32_t pw_encrypt(const char* password);
