// DXP search text: the prefix-notation request line sent to the database servers, and the
// normaliser that rewrites a request into the dialect of earlier server generations (each
// PHRASE("w1 w2 ...") becomes a chain of WNEAR over normalised words; everything is
// upper-cased).
//
// Forms the normaliser reads: "term" (backslash escapes the next byte), AND( OR( NOT( IN(
// FNEAR( SNEAR( RECORDS( with comma-separated operands, WNEAR(n, and WSEQ(n, with two or
// more operands, THESAURUS("..."), PHRASE("..."), ALL, "," and ")". No blanks outside
// quotes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/mm.h"

// Error set when a request is not DXP the normaliser can read.
inline constexpr int cDXP_BAD_REQUEST = 269;

// Normal form of one phrase word (at most 96 characters; the rest is dropped) into `out`
// (at least 97 bytes); answers its length (0: the word vanishes).
uint32_t DxpNormaliseWord(const char* word, uint32_t length, char* out);

class SortedList;
// The core's stop test: whether the first 96 characters of `word` are a stopword of a
// database's `list` (null: none). The list holds its words as a packed index keeps them, and
// the word is looked up in that form (indexwords::StopForm). `list` is active.
bool DxpIsStopword(SortedList* list, const char* word, uint32_t length);

// Rewrites the `length` bytes of `request`. `database` is the handle of the VDB whose
// stopword list decides the phrase chains (mmHNULL: no stopwords). Answers a new
// contiguous, NUL-terminated handle that the caller frees, or mmHNULL with error 269 set
// when the text holds bytes that are no DXP token, an unterminated quote, or one of the
// server-side result forms QB$BITMAP( and QB$BUFFER(.
mmHandle DxpNormalise(const char* request, uint32_t length, mmHandle database);

// The request as a database that holds only the fields `has` answers true for can search
// it: each quoted field of an IN( that `has` denies is left out, and an IN( left with none
// finds nothing. What finds nothing makes nothing of an AND(, a proximity operator, an
// IN( or the left of a NOT(; an OR( and the right of a NOT( go on without it. Answers
// nullopt when the whole request finds nothing; a number range ("#n...") is kept, and
// text that is not DXP of balanced parentheses and closed quotes is answered as it is.
std::optional<std::string> DxpForFields(std::string_view request, const std::function<bool(std::string_view)>& has);
