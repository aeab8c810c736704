// Character transformation maps: a short definition text compiled once into a Trie and then
// applied to many strings. Single bytes map to other bytes, ranges to shifted ranges, byte
// sequences to replacement strings; bytes can be dropped, one byte can be an escape, and
// fixed texts are stripped from the start and the end. Compiled maps are shared by count.
//
// Definition: [begin strings] rules "identity bytes" [end strings]. A byte is one or two hex
// digits or quoted ('a', 'abc' for several). Rules: src=target, lo:hi=target, lo:hi>byte,
// src- (drop), byte# (escape); a source of several bytes maps a multi-byte input.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int cXCMAP_REFUSED = 0xFC60;  // definition refused (error text names why)
inline constexpr size_t cXCMAP_TARGET_MAX = 31;
inline constexpr size_t cXCMAP_STRINGS_MAX = 30;
inline constexpr size_t cXCMAP_LEVELS_MAX = 32;

struct Trie;

// The compiled map, reference count 0; null with error cXCMAP_REFUSED for a definition that
// exceeds the limits.
Trie* XcMapCompile(const char* definition);
// Translates `source` into `destination` (at most size - 1 bytes and a NUL; nothing at all
// for size 0). The source is not changed. Answers `destination`.
char* XcMapTranslate(Trie* map, char* destination, const char* source, size_t size);
void XcMapAddRef(Trie* map);
// Subtracts one from a positive count; frees the map when the count was 0 or 1.
void XcMapRelease(Trie* map);
bool XcMapIsOneToOne(const Trie* map);
