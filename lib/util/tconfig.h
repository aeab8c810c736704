// Configuration files: text tag files (tag = value lines with sections, comments,
// continuation lines, quotes and C escapes) and binary "QBTF" feature files (a sorted dump
// of a Config with a checksum; numbers big-endian).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/mm.h"
#include "lib/util/config.h"

inline constexpr uint32_t cFEATURE_HEADER = 24;
inline constexpr uint32_t cTAG_LINE_MAX = 12000;

// Loads a tag file (native path text) into the Config; false when it cannot be read.
bool TagFileLoad(Config* config, const char* fileName);
// Parses tag-file text held in memory into the Config.
void TagFileParse(Config* config, const char* text, uint32_t length);
// One item line of a tag file: its tag as written, after its section's prefix, its value
// as written (comments blanked, blanks around it dropped, quotes and escapes kept) and the
// number of the line that holds it (the first, for a line continued on the next).
struct TagFileItem {
  std::string tag;
  std::string value;
  uint32_t line;
};
// The item lines of tag-file text in file order, as TagFileParse reads them.
std::vector<TagFileItem> TagFileItems(const char* text, uint32_t length);
// What TagFileParse passes over without a word: a line longer than cTAG_LINE_MAX (dropped),
// a comment that its line does not close (the rest of the line is blank), a value that opens
// a quote and does not close it or has text after its closing quote, a section name without
// "]" or with text after it, an item without "=" or without a tag, a tag too long, a NUL byte
// before the "=" (the reader would cut the tag there). Each with the number of its line; the
// line's text in it shows control bytes as "\xNN".
struct TagFileFault {
  uint32_t line;
  std::string what;
};
std::vector<TagFileFault> TagFileFaults(const char* text, uint32_t length);
// Saves the items with non-empty values as "tag=value" lines, sorted.
bool ConfigSaveTagFile(Config* config, const char* fileName);

// A whole feature file in `handle`: the item count, or 0 (nothing loaded) when it is not a
// valid feature file.
uint32_t ConfigLoadFeatureFile(Config* config, mmHandle handle);
// As ConfigLoadFeatureFile, storing only tags the Config does not have.
uint32_t ConfigAddFeatureFile(Config* config, mmHandle handle);
// A feature file at `offset` inside `handle`: its total size, or 0 when invalid or empty.
uint32_t ConfigLoadFeatureBlock(Config* config, mmHandle handle, uint32_t offset);
// Writes the Config as a feature file; false on any failure (create, write, reopen, or a
// value too long for an item's 16-bit length).
bool ConfigSaveFeatureFile(Config* config, const char* fileName);
// The checksum of feature-file data: big-endian 32-bit words (the last padded), summed.
uint32_t FeatureChecksum(const uint8_t* data, uint32_t length);

// Reorders the items by tag: 0 nothing, positive ascending, negative descending.
void ConfigSortTags(Config* config, int order);
