// The text-file cooker: raw record text as the analyser stores it (in-line codes for word ends,
// sentence and field starts, embedded objects) becomes display text with ESC-coded marks:
// sentence starts, word marks, hit highlighting, graphics and hot-link references, a frame.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/util/array.h"

inline constexpr uint32_t cCOOK_WORDS = 0x1;        // ESC "W" at every word start
inline constexpr uint32_t cCOOK_SENTENCES = 0x2;    // ESC "S" at sentence starts, blanks after them dropped
inline constexpr uint32_t cCOOK_HITMARKS = 0x4;     // marks whose second code is "H" apply
inline constexpr uint32_t cCOOK_HOTLINKS = 0x20;    // hot-link references written
inline constexpr uint32_t cCOOK_GRAPHICS = 0x40;    // graphics references written

struct TextfileCooker {
  int32_t ActivateCount;
  uint32_t recipe;
  uint32_t recipeValue;
  bool pendingStart;
  int lineMode;               // 1: a line end also starts a sentence; 2: it does not
  Array* raw;
  uint32_t RawTextLength;
  Array marks;                // 5-byte marks: first, second, closing code, sentence, word
  uint32_t markCount;
  bool haveMarks;
  char name[76];              // the database name written in references
};

// The full-text part that TextfileCookerFT reads.
struct FtPart {
  int section;
  bool table;
};

void TextfileCookerPtrCreate(TextfileCooker* tc, const char* name, int lineMode);
mmHandle TextfileCookerCreate(const char* name, int lineMode);  // memory category 13
void TextfileCookerActivate(TextfileCooker* tc);
void TextfileCookerDeActivate(TextfileCooker* tc);
void TextfileCookerDestroy(TextfileCooker* tc);
void TextfileCookerSetRecipe(TextfileCooker* tc, uint32_t flags, uint32_t value);
// Hands over the raw text (a byte Array and its length); drops all marks.
void TextfileCookerFill(TextfileCooker* tc, Array* raw, uint32_t length);
// Adds a mark for each hit from `start` on while the hits' key (their first 32-bit word) stays
// that of the first and the index is below `end`; bytes 4 and 5 of a hit are its sentence and
// word numbers.
void TextfileCookerSpice(TextfileCooker* tc, uint8_t first, uint8_t second, uint8_t closing, uint32_t start,
                         uint32_t end, Array* hits);
// Writes the display text into `out` (a byte Array) and its length; answers the length.
uint32_t TextfileCookerCook(TextfileCooker* tc, Array* out, uint32_t* length, bool countFrom1, bool frame,
                            bool upperRange);
// Reads and removes the full-text part code at the start of the raw text.
void TextfileCookerFT(TextfileCooker* tc, FtPart* part);
