// The net table of contents: the TOC of one net database. It walks the server's tree of
// entries (request 279) through a process-wide cache of the answers, and at its first
// activation reads the level names (269) into the database information ("D50" the number
// of levels, "D51" the level records).
#pragma once

#include <cstdint>

#include "lib/db/vdb.h"

inline constexpr uint32_t cNTOC_CACHE_SIZE = 130;  // answers kept, and messages one answer may take
inline constexpr uint32_t cNTOC_LEVELS = 12;       // level records kept
inline constexpr uint32_t cNTOC_PATH_PARTS = 11;

// A place in the tree: components from the top, "1.0.3" as text.
struct TocPath {
  uint16_t count;
  uint16_t part[cNTOC_PATH_PARTS];
};
// Parses "a.b.c" (decimal components; at most 11 are kept, each at most 65535). False for an
// empty or malformed text.
bool TocPathParse(const char* text, TocPath* path);
// Writes the text form into `text` (at least 72 bytes).
void TocPathText(const TocPath& path, char* text);
// Orders component by component: a path sorts directly before the paths below it.
int TocPathCompare(const TocPath& a, const TocPath& b);

// One level record of "D51".
struct TocLevel {
  uint32_t level;
  uint32_t kind;  // 2 when HIERARCHY begins with "R", else 1
  uint8_t context;
  char singular[80];
  char plural[80];
};
static_assert(sizeof(TocLevel) == 172, "a level record is 172 bytes");

// For tests: the answers the cache holds now, and the 279 requests sent since the process began.
uint32_t NetTOCCacheEntries(void);
uint32_t NetTOCRequestsSent(void);
// Frees every cached answer, as memory pressure without a named handle does.
void NetTOCCacheRelease(void);
