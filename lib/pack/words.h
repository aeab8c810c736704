// The rules that cut text into index words and normalise them: which bytes start a word,
// which end it, which a word drops, which letters and digits class it. The text analyser
// builds the index with them and the gateway forms the words of a search term with them, so
// that every word the index holds is found as it is written. The rules read bytes of the
// databases' character set: A to Z, a to z and the code page 437 letters 0x80 to 0x9A and
// 0xA0 to 0xA7 are letters, 0 to 9 digits; every other byte is punctuation or a blank.
// Packing (base40.h) then folds those letters to their base letter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace indexwords {

// At most this many characters of a word are kept.
inline constexpr std::size_t kMaxWordChars = 84;
// Unpacked (plain) words keep at most this many bytes; limit terms 2 fewer, so that the
// 2-byte field number and the term fit the 63 key bytes of a dictionary entry.
inline constexpr std::size_t kMaxPlainWordBytes = 63;
inline constexpr std::size_t kMaxPlainLimitTermBytes = kMaxPlainWordBytes - 2;

// A numeric limit term of digits alone is right-aligned with "0" so that it sorts as a
// number: to 12 characters, or, when longer, to the longest term a dictionary entry holds
// (kMaxWordChars packed, kMaxPlainLimitTermBytes unpacked). The width for a number of
// `digits` characters, or 0 when it is longer than that.
std::size_t NumberWidth(std::size_t digits, bool packed);
// `digits` without its leading "0"s (one kept for zero): the number it is, whose length
// decides the width, so that 0123456789012 is the term of 123456789012.
std::string_view SignificantDigits(std::string_view digits);
// `digits` padded as the index holds it: SignificantDigits padded to NumberWidth; empty
// when it cannot be held.
std::string PadNumber(std::string_view digits, bool packed);
// The characters a free-text word holds: kMaxWordChars packed, kMaxPlainWordBytes unpacked.
inline std::size_t WordRoom(bool packed) { return packed ? kMaxWordChars : kMaxPlainWordBytes; }
// Whether the index can hold `word` (of SearchWords or a normaliser) whole: as a free-text
// word (WordRoom), or, a number of digits alone, as a padded limit term. Only a number (digits,
// "." and "-") can fail: other words are cut, a number never is, since a cut number is
// another number. The analyser stops at one that does not fit; a search for one is refused.
bool NumberFits(std::string_view word, bool packed);

// Character classes, one bit each. A byte of both kStart and kEnd (0xFE, and 0xFF where it
// is not ignored) stands alone: it ends the word before it and starts none, so it separates
// words like a blank; StartsWord tells the bytes a word begins with.
enum : std::uint16_t {
  kStart = 1 << 0,    // a word starts here
  kEnd = 1 << 1,      // ends a word
  kBlocker = 1 << 2,  // a separator that never ends a sentence
  kAlpha = 1 << 3,
  kDigit = 1 << 4,
  kDropA = 1 << 5,    // left out of alphabetic words
  kLeadA = 1 << 6,    // skipped at the front of alphabetic words
  kDropN = 1 << 7,    // left out of numeric words
  kLeadN = 1 << 8,    // skipped at the front of numeric words
  kTrimN = 1 << 9,    // trimmed from the end of numeric words
  kWild = 1 << 10,    // a wildcard of a search term: kept wherever it stands
};

using Classes = std::array<std::uint16_t, 256>;

// The field flags that change the rules: CE (a comma ends a word), NP (words keep "." and
// "-" where they would drop or skip them), MP ("@" joins a word and counts as a hyphen).
struct FieldRules {
  bool commaEnds = false;
  bool keepPunct = false;
  bool atParts = false;
};

// The class of every byte for a field with `rules`; with `wildcards` (search terms) the
// characters "*", "?", "$", "[", "]" and "^" (a class's negation, SearchWords) are kWild and
// never dropped, skipped or trimmed.
Classes BuildClasses(FieldRules rules, bool wildcards = false);

// A word begins at `c`: a byte of kStart that does not also end a word.
inline bool StartsWord(const Classes& cls, unsigned char c) { return (cls[c] & (kStart | kEnd)) == kStart; }

bool IsLetter(unsigned char c);
// A letter (IsLetter) or a digit 0 to 9: the test every reader of record text asks.
inline bool IsLetterOrDigit(unsigned char c) { return IsLetter(c) || (c >= '0' && c <= '9'); }
// The one case fold of record text and terms: a to z as A to Z and each code page 437 small
// letter that has a capital as that capital (0x87 as 0x80, 0x81 as 0x9A, 0x82 as 0x90, 0x84 as
// 0x8E, 0x86 as 0x8F, 0x91 as 0x92, 0x94 as 0x99, 0xA4 as 0xA5); every other byte as it is.
// Texts compared without case compare their folded bytes (ut_stricmp, TermCompare).
unsigned char FoldCase(unsigned char c);
// `text` as the index packs its characters: a to z as A to Z, a code page 437 letter as its
// base letter (é and É as E); bytes outside the packing alphabet as they are. Stop lists hold
// their words so (packed), and a word is looked up in one in this form.
std::string PackedLetters(std::string_view text);
// The form in which a stop list holds its words and a word is looked up in it: the form the
// index keeps a word in. A packed database keeps PackedLetters (no case, no accents: FÜR, für
// and fur are one word); an unpacked one keeps the bytes as written, and a stopword there
// ignores the case of A to Z in a word of up to kStopFoldChars characters, a longer one is
// matched exactly. A number of digits alone is its SignificantDigits, as its limit term is.
inline constexpr std::size_t kStopFoldChars = 15;
std::string StopForm(std::string_view word, bool packed);

// A database's stopwords, the one test of the build, the server and the core: a word is a
// stopword when its StopForm is that of one of the list. Looked up in one of 256 buckets keyed
// on the form's length and its first and last byte (StopKey).
class StopList {
 public:
  StopList() = default;
  StopList(const std::vector<std::string>& words, bool packed);
  // The position in the list given of the stopword `word` is, or -1.
  int Find(std::string_view word) const;
  bool Has(std::string_view word) const { return Find(word) >= 0; }
  bool packed() const { return packed_; }

 private:
  bool packed_ = true;
  std::vector<std::string> forms_;
  std::array<std::vector<std::uint16_t>, 256> buckets_{};
};
// The bucket of a word: ((L when L <= 15, else 0) x 16) | ((f x 4) & 0x0F) | (l & 3) for its
// length L, first byte f and last byte l.
std::uint8_t StopKey(std::string_view word);

// Bytes that never take part in text: 0x00 to 0x08 and 0xFF.
inline bool Ignored(unsigned char c) { return c <= 0x08 || c == 0xFF; }

// What one cut word is: it holds letters, digits, hyphens ("-", and "@" with MP). A word
// with digits and hyphens counts as alphabetic.
struct WordKind {
  bool alpha = false;
  bool numeric = false;
  int hyphens = 0;
};

// The kind of the cut word `word` (from its first byte to the one before the byte that ends it):
// letters make it alphabetic, digits numeric, "-" (and "@" with `atParts`) count as hyphens.
WordKind KindOf(const Classes& cls, std::string_view word, bool atParts = false);
// The number the index reads from a cut word of `kind`: NormNum of it when it is numeric and not
// alphabetic (no letter and no hyphen), else empty. "1998." reads 1998, "2e3", "19--" and
// "VOL-2" no number.
std::string ReadNumber(const Classes& cls, std::string_view word, WordKind kind);

// The length of `word` without its trailing punctuation: an alphabetic word drops the
// bytes of kDropA at its end, a numeric one those of kDropN or kTrimN.
std::size_t KeptLength(const Classes& cls, std::string_view word, WordKind kind);

// An alphabetic word: leading kLeadA bytes skipped, kDropA bytes left out, A to Z upper-cased
// when `upper` (packed words), at most kMaxWordChars kept.
std::string NormAlpha(const Classes& cls, std::string_view word, bool upper);
// A numeric word: trailing kTrimN and leading kLeadN bytes removed, "0" before a leading
// ".", kDropN bytes left out; kept whole, however long (NumberFits).
std::string NormNum(const Classes& cls, std::string_view word);
// Each run of "-" made one, at most kMaxWordChars kept; `collapsed` tells whether a run was.
std::string CollapseHyphens(std::string_view word, bool* collapsed);

// The index words of a search text, cut, classed and normalised as the analyser indexes the
// words of a field with `rules` in a packed database (upper-cased): "baker's" gives BAKERS,
// "co-operate" CO-OPERATE, "U.S.A." USA, "1,234" 1234. A word of punctuation alone gives
// nothing. With `wildcards`, "*", "?", "$", "[" and "]" stay where they stand in a word, and
// one after a backslash is taken as the plain character (which words drop); a "^" or "!"
// just after a "[" (a negated class) stays as "^", elsewhere it is punctuation.
std::vector<std::string> SearchWords(std::string_view text, FieldRules rules = {}, bool wildcards = true);

// A class of characters in a search word ("[" up to the next "]"; "^" first negates it)
// names letters and digits, and ranges of them ("A-C"), whatever else it holds. The first
// class of `word` that names no letter or digit, or holds a range whose end weighs less than
// its start (an empty range), is a fault: what is wrong with it ("names no letter or digit",
// "holds the empty range C-A"); else empty.
std::string ClassFault(std::string_view word);

}  // namespace indexwords
