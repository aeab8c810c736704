// Field display definitions: what a database's configuration says about showing one field
// and cutting its text into words (label, display-list membership, character sets and, per
// set and language, end-of-word patterns, break delimiters, begin and end markers and display
// codes), packed into one byte string and unpacked into a view the text decomposer reads.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"

struct Config;
struct FieldInfo;

inline constexpr uint32_t cFDD_PARTS_MAX = 3;  // end-of-word patterns and break delimiters per language

// A text of the packed definition (not terminated): its bytes and length.
struct FddText {
  const uint8_t* text;
  uint32_t length;
};

struct FddLanguage {
  char name[4];
  uint8_t patternCount;
  FddText patterns[cFDD_PARTS_MAX];
  uint8_t delimiterCount;
  FddText delimiters[cFDD_PARTS_MAX];  // each "first\0middle\0last"
  FddText beginMarkers;                // N10
  FddText endMarkers;                  // N11
  uint32_t codes[2][12];               // the F and G code blocks
};

struct FddCharSet {
  char name[33];
  uint8_t languageCount;
  FddLanguage* languages;
};

// The unpacked view. Its addresses point into the packed definition, which stays locked until
// FddFreeView; the records live in a handle of the view's own (64-bit addresses do not fit the
// room the packed bytes keep for them).
struct FddView {
  mmHandle packed;
  uint8_t labelLength;
  const char* label;
  uint8_t display;   // the field is in D62 or D67
  uint8_t flag59;    // ":59" exists for the field
  uint8_t charSetCount;
  FddCharSet* charSets;
  uint8_t displayType[6];  // set by FddFieldTypeFlags
  mmHandle records;
};

// The packed definition of field `field` (a byte handle), or null when the configuration
// lacks the C00 or N03 items (after the assertion "len != HIGHVAL(len)").
mmHandle FddBuild(Config* database, const char* field);
// Fills `view` from a packed definition; false (view zeroed) when the bytes do not parse.
bool FddUnpack(mmHandle packed, FddView* view);
void FddFreeView(FddView* view);
// Sets the display-type bytes from a field-table entry: bytes 0 to 2 for a hit field, 3 to 5
// for a virtual or derived field, from its flags 0x10, 0x8 and both of 1 << 20 and 1 << 19;
// other types clear them.
void FddFieldTypeFlags(FddView* view, const FieldInfo* field);
