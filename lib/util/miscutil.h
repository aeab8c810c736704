// String and list utilities shared by the whole core: case-blind comparisons, searching,
// sorting and de-duplication of fixed-size elements, delimited lists, growing text handles,
// case changes and escapes. All work on caller buffers and are re-entrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lib/base/mm.h"

// Compare callback: (key or first element, element) -> negative, 0 or positive.
using UtCompare = int (*)(const void* key, const void* element);

// ---- Comparison (each byte case-folded by indexwords::FoldCase: ASCII and code page 437) ----
int ut_stricmp(const char* a, const char* b);
int ut_strnicmp(const char* a, const char* b, size_t n);
// Exactly n bytes; terminators are not special.
int ut_memicmp(const void* a, const void* b, size_t n);
// Number of leading bytes (at most n) equal ignoring case.
size_t ut_memicmp_len(const void* a, const void* b, size_t n);
// ut_stricmp in callback form (both arguments are texts).
int GenericStrCompare(const void* a, const void* b);

// ---- Search and sort over fixed-size elements ----
// Binary search over [start, start + count). On a match sets *found and returns the first
// of the run of equal elements (walking back, possibly below start but never below 0);
// otherwise clears *found and returns the insertion index. Count 0 returns 0.
uint32_t ut_bsearch(const void* key, const void* base, size_t size, uint32_t start, uint32_t count,
                    UtCompare compare, bool* found);
// Binary search that returns the address of an equal element, or null.
const void* ut_bfind(const void* key, const void* base, size_t size, uint32_t count, UtCompare compare);
// Linear search from start: first equal element (found), else the first that sorts after the
// key, else start + count.
uint32_t ut_lsearch(const void* key, const void* base, size_t size, uint32_t start, uint32_t count,
                    UtCompare compare, bool* found);
// Linear search for an equal element only: its index (found) or start + count.
uint32_t ut_search(const void* key, const void* base, size_t stride, uint32_t start, uint32_t count,
                   UtCompare compare, bool* found);
// In-place quicksort (middle pivot, ranges already in order left at once). Not stable.
// The compare callback receives two element addresses.
void ut_qsort(void* base, size_t size, uint32_t count, UtCompare compare);
// Removes every element equal to its predecessor; returns the new count.
uint32_t ut_dedupe(void* base, size_t size, uint32_t count, UtCompare compare);

// ---- Delimited lists and fields ----
// Finds the next token of text[0, length) (a NUL also ends the text): skips leading
// separators when asked, then the token runs to the next separator. Stores the token's
// offset and length; returns the offset just past the token (at its separator).
size_t UtNextToken(const char* text, size_t length, const char* separators, bool skipLeading,
                   size_t* tokenStart, size_t* tokenLength);
// Counts the tokens of text[0, length), not counting an empty token at the end; stores the
// longest token's length when asked. With skipLeading, runs of separators count as one.
uint32_t UtCountTokens(const char* text, size_t length, const char* separators, bool skipLeading,
                       size_t* longest);
// Skips blanks and commas, copies the next token (at most `maximum` characters, then a
// terminator; target needs maximum + 1 bytes) and returns the offset just after the token.
size_t GetFromDelimittedList(char* target, const char* list, size_t maximum);
// Copies `text` (null: empty) into the fixed field out[0, size): always terminated, the rest
// of the field zeroed. Returns false when the text did not fit and was cut (or size is 0):
// a caller whose text may be too long checks it, since a cut name or password is another one.
bool UtCopyToField(char* out, size_t size, const char* text);
// Copies field[0, fieldLength) without leading and trailing blanks, at most targetSize - 1
// characters plus a terminator; returns the copied length.
size_t UtCopyTrimmed(char* target, size_t targetSize, const char* field, size_t fieldLength);
// First occurrence of bytes[0, count) lying wholly within buffer[0, length), or null.
const void* UtFindBytes(const void* buffer, const void* bytes, size_t length, size_t count);

// ---- Text handles ----
// Null: a new contiguous handle (category 9) holding the text; otherwise the handle grows
// and the text is appended. Returns the (possibly new) handle.
mmHandle AppendHandle(mmHandle handle, const char* text);
// Appends "," and the name (shorter than 100 characters), or starts a handle with the name.
mmHandle AppendField(mmHandle handle, const char* name);

// ---- Case and escapes ----
// Copies the text lower-cased (-1), unchanged (0) or upper-cased (1), terminator included;
// target and source may overlap.
void UtCopyCase(char* target, const char* source, int caseMode);
void ut_ucase_str(char* text);
// Upper-cases only 'a'..'z'.
void UtUpperCaseAscii(char* text);
void ut_strrev(char* text);
// Copies the text with a backslash before each of \*-$@[],:^"'#? ("\Q" is copied as it
// stands); the result is cut to fit targetSize with its terminator, never between a
// backslash and the character it escapes. Returns the length written.
size_t UtEscapeSearchText(const char* source, char* target, size_t targetSize);
// Copies `length` bytes of source resolving C escapes (\a \b \f \n \r \t \v, up to three
// octal digits, \x and up to two hexadecimal digits, \ before any other character); returns
// the number of bytes written.
size_t UtUnescape(char* target, const char* source, size_t length);
// Doubles every occurrence of `c` in place (the buffer must have room); returns the new length.
size_t UtDoubleChar(char* text, char c);

// ---- Configured files ----
// Finds a file: the configuration item `name` (which must exist), else `name` itself when
// absolute or under the working directory, else root + "/files/" + name. Returns `path`
// (PATH_MAX bytes) or null.
char* FindConfiguredFile(char* path, const char* name);
// fopen for reading of the file FindConfiguredFile finds (close-on-exec), or null. A mode
// that writes is refused (EINVAL): files are written through NativeSaveFile, by the path rule.
FILE* qbfopen(const char* name, const char* mode);
// The next line that is not empty once cut at a newline or "#" and trimmed of blanks and
// tabs, or null at the end of the stream.
char* fgetscfg(char* buffer, int size, FILE* stream);
