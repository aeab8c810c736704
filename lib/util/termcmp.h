// Loose comparison and compact writing of thesaurus terms: case does not matter, commas are
// ignored, a blank and a hyphen are the same separator.
//
// TermCompare is NOT a strict weak order (a blank equals a hyphen, yet a character between
// them sorts between them), so it must never be given to std::sort or to a sorted container:
// use it only for the look-ups and merges that walk terms in order.
#pragma once

#include <cstddef>

int TermCompare(const char* a, const char* b);
// Writes the compact form of `source` (hyphens as separators), NUL-terminated, and answers
// its length. `destination` must hold at least strlen(source) + 1 bytes.
size_t TermNormalize(char* destination, const char* source, bool commaFlag);
