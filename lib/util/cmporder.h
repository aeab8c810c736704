// Collation order and base-40 word packing.
//
// Index words are stored packed three characters to a big-endian 16-bit unit in the
// 40-letter alphabet " .-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@" (unit = c1*1600 + c2*40 + c3),
// and terms are compared by the weight that the process-wide order table gives each byte.
// Packed byte order equals collation order for words without blanks.
#pragma once

#include <cstdint>

// The 40 letters of the packing alphabet, by code.
extern const char cCmpAlphabet[41];
// Largest valid packed unit (39*1600 + 39*40 + 39).
constexpr unsigned cCmpMaxUnit = 63999;

// Packs `length` characters of `text` (weights from the order table; bytes outside the
// alphabet pack as blank) into `target`; returns the byte count 2 * ceil(length / 3).
int compress3to2(unsigned char* target, const char* text, int length);

// Unpacks `bytes` bytes of packed units into alphabet characters, drops trailing blanks,
// terminates the text and returns its length. `target` needs 3 * bytes / 2 + 1 bytes.
// An odd byte count ends the process (BadEnd 0x0105). A unit above 63,999 is not a packed
// word (bad file data): the target is left empty and the result is -1.
int decompress2to3(char* target, const unsigned char* packed, int bytes);

// The same for words stored unpacked: copy `length` bytes, terminate, return `length`.
int UCD_compress3to2(unsigned char* target, const char* text, int length);
int UCD_decompress2to3(char* target, const unsigned char* text, int length);

// Replaces the 256-byte order table.
void CmpOrderSet(const unsigned char* table);
// Copies the order table out, with the entries of the lower-case letters 'a'..'z' as 0.
void CmpOrderGet(unsigned char* target);
// The order table itself.
const unsigned char* CmpOrderTable();
// Weight of one byte.
inline unsigned CmpWeight(unsigned char c) { return CmpOrderTable()[c]; }

// Compares two texts by weight: the difference of the first unequal weights; when one text
// ends, 0 if both end together, 1 when `a` is longer, -1 when `b` is.
int CmpOrderCompare(const char* a, const char* b);
// The same over at most `n` characters.
int CmpOrderNCompare(const char* a, const char* b, int n);
// Sort callback: CmpOrderCompare of the texts held in two memory handles (arguments are the
// addresses of the handles).
int CmpOrderQcompare(const void* handleA, const void* handleB);
// Search callback: a text and the address of a handle holding a text.
int CmpOrderBcompare(const void* text, const void* handle);

// Writes weight + 1 for each character of `word`; writes no terminator.
void CmpConvertWord(unsigned char* target, const char* word);
// Copies `text` with its terminator; returns its size including the terminator.
int StrCopySize(char* target, const char* text);
// Prepares a term for packing: letters and digits upper-cased, blank, hyphen and full stop
// kept only after a letter or digit, trailing blanks dropped, blanks turned into hyphens,
// one hyphen appended when there is none. Returns the number of hyphens in the term before
// the appended one. `target` needs strlen(text) + 2 bytes.
int Cmp3To2Normalize(char* target, const char* text);
