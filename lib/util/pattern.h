// Wildcard patterns: database names against labels, file names against directory entries.
//
//   *      any run of characters, also empty
//   ?      one optional character (nothing or one)
//   $      exactly one character
//   [a,b]  each alternative in turn, followed by the rest of the pattern after "]"
//          (without a later "]" the "[" is an ordinary character)
//   \c     the character c exactly (PatternMatch only)
// A "[" also matches a "[" in the text literally. Other characters match themselves: with
// case folding, any character of equal collation weight. Patterns of 128 characters or more
// match nothing. Matching takes time proportional to pattern length times text length.
#pragma once

// Whether the whole `text` matches `pattern`; `fold` compares by collation weight.
bool PatternMatch(const char* pattern, const char* text, bool fold);
// The same without the backslash escape, comparing characters without case (indexwords::FoldCase).
bool PatternIMatch(const char* pattern, const char* text);
