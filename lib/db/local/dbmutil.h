// The text decomposer: cuts a text into tokens (words and the runs inside them, delimited
// spans, punctuation runs, "<~!" comments, nested markup) with a state machine whose
// character classes come from a database's character-set items, and classifies texts as
// letters, digits, both or neither.
#pragma once

#include <cstdint>

#include "lib/db/local/flddisp.h"
#include "lib/base/mm.h"

struct Config;
struct Array;
struct SArray;
struct Trie;

// Token kinds.
enum : int32_t {
  tdWORD = 0,        // a word (holds its runs)
  tdRUN = 1,         // letters and digits inside a word
  tdSPAN = 2,        // a delimited span inside a word
  tdSPANRUN = 3,     // letters and digits inside a span
  tdPUNCTUATION = 4,
  tdCOMMENT = 5,     // "<~!" up to the next ">"
  tdMARKUP = 6,      // "<" up to its matching ">"
};

// Token flags: what the token holds.
enum : int32_t { tdLETTERS = 0, tdDIGITS = 1, tdBOTH = 2, tdNEITHER = 3 };

// Driver states that end a run.
enum : int32_t { tdEndOfText = 9, tdInvalidCharacter = 10, tdTokenCountError = 11 };

inline constexpr int ecTdInvalidCharacter = 283;  // a text holds a character of class C05
inline constexpr uint32_t cTD_TEXT_MAX = 96;       // bytes of a token's text in the result
inline constexpr uint32_t cTD_CAPACITY = 128;      // tokens a run first makes room for
inline constexpr uint32_t cTD_CLASSES = 5;

struct TdToken {
  int32_t kind;
  int32_t flags;
  const char* start;
  uint32_t offset;  // from the beginning of the text
  uint32_t length;
};

// The record the run operation adds to its Array for each token.
struct TdTokenRecord {
  char text[cTD_TEXT_MAX + 1];
  int32_t flags;
  int32_t kind;
};
static_assert(sizeof(TdTokenRecord) == 108);

struct TdDelimiter {
  FddText parts[3];  // first, middle, last
};

struct Decomposer {
  uint32_t position;
  uint32_t tokenCount;
  TdToken* tokens;
  uint32_t capacity;
  int32_t state;
  uint8_t* classes[cTD_CLASSES];  // letters, digits, separators, punctuation, invalid; null: built in
  FddText beginMarkers, endMarkers;
  uint32_t delimiterCount;
  TdDelimiter delimiters[cFDD_PARTS_MAX];  // longest first part first
  Trie* beginMap;
  Trie* endMap;
  uint32_t patternCount;
  FddText patterns[cFDD_PARTS_MAX];
  Trie* patternMaps[cFDD_PARTS_MAX];
  int32_t flags;        // of the token being built
  uint32_t markupDepth;  // an unclosed "<" carried into the next markup run
};

// Which character set and language of a field display definition a decomposer serves.
struct TdColumn {
  const FddView* view;
  uint32_t charSet;
  uint32_t language;
};

// Fills `dec` (zeroed first) for a character set and language of `view`; true when made.
bool TdBuild(Config* database, const FddView* view, uint32_t charSet, uint32_t language, Decomposer* dec);
void TdDestroy(Decomposer* dec);
// Runs the decomposer over a text and appends a TdTokenRecord per token to `out` (an active
// Array of 108-byte elements, filled from element 0). Answers the token count; 0 with error
// 283 set when the text holds an invalid character. `markup` also cuts out "<" ... ">".
uint32_t TdRun(const char* text, uint32_t length, Decomposer* dec, Array* out, bool markup = false);
// Activates `out`, runs `dec`, or a decomposer built for `column` and destroyed after.
uint32_t TdDecompose(Config* database, const TdColumn* column, const char* text, uint32_t length, Array* out,
                     Decomposer* dec);
// tdLETTERS, tdDIGITS, tdBOTH or tdNEITHER for a text, skipping the characters of `ignore`,
// with the C01 and C02 tables of the single character set that C00 names for `field`.
int32_t TdClassify(mmHandle database, const char* text, uint32_t length, const char* field, const char* ignore);
// The character sets of a field (C00.<field>, else C00.ALL, else "pc-437") into `out`.
uint32_t TdCharSetList(Config* database, const char* field, SArray* out);
