/*
 * Cuts and normalises index words. BuildClasses turns the field flags into a 256-entry class
 * table. SearchWords rewrites escapes and negation marks, cuts words where the table says they
 * start and end, classes each word, trims it with KeptLength and normalises it with NormAlpha
 * (after CollapseHyphens) or NormNum. StopList stores each word's StopForm and finds it through
 * its StopKey bucket. The number helpers drop leading zeros and pad to NumberWidth, and ClassFault
 * checks bracket classes by their packing weights.
 */
#include "lib/pack/words.h"

#include "lib/pack/base40.h"

namespace indexwords {

namespace {

// The bytes SearchWords keeps as wildcards; a backslash before one of them makes it plain text.
bool IsWildcard(unsigned char c) { return c == '*' || c == '?' || c == '$' || c == '[' || c == ']'; }
// The mark of a negated class: "^" (or "!") just after "[".
bool IsNegation(unsigned char c) { return c == '^' || c == '!'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsLetter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0x80 && c <= 0x9A) || (c >= 0xA0 && c <= 0xA7);
}

unsigned char FoldCase(unsigned char c) {
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
  // Only these eight small letters have a capital in the range; any other byte, 0x85 for one, is
  // returned unchanged.
  switch (c) {
    case 0x87: return 0x80;
    case 0x81: return 0x9A;
    case 0x82: return 0x90;
    case 0x84: return 0x8E;
    case 0x86: return 0x8F;
    case 0x91: return 0x92;
    case 0x94: return 0x99;
    case 0xA4: return 0xA5;
    default: return c;
  }
}

std::string PackedLetters(std::string_view text) {
  static constexpr base40::Weights kWeights = base40::PresetWeights();
  std::string out(text);
  for (char& c : out)
    if (const unsigned w = kWeights.w[static_cast<unsigned char>(c)]; w != 0) c = base40::kAlphabet[w];
  return out;
}

std::string StopForm(std::string_view word, bool packed) {
  // A number of digits alone is the number it is: its limit term is padded from it, so
  // 01998 is the term of 1998.
  if (!word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos)
    return std::string(SignificantDigits(word));
  if (packed) return PackedLetters(word);
  std::string out(word);
  // Only short words are upper-cased, the same length cap (kStopFoldChars) that StopKey uses.
  if (out.size() <= kStopFoldChars)
    for (char& c : out) c = Upper(c);
  return out;
}

std::uint8_t StopKey(std::string_view word) {
  if (word.empty()) return 0;
  const unsigned f = static_cast<unsigned char>(word.front()), l = static_cast<unsigned char>(word.back());
  const unsigned len = word.size() <= kStopFoldChars ? static_cast<unsigned>(word.size()) : 0;
  // For "THE": 3 * 16 = 48; 'T' (84) * 4 = 336, and 336 & 0x0F = 0; 'E' (69) & 3 = 1; the key is
  // 49. Words longer than 15 share the length part 0.
  return static_cast<std::uint8_t>((len * 16) | ((f * 4) & 0x0F) | (l & 3));
}

StopList::StopList(const std::vector<std::string>& words, bool packed) : packed_(packed) {
  forms_.reserve(words.size());
  for (const std::string& w : words) {
    forms_.push_back(StopForm(w, packed));
    // Each bucket keeps list order, so when a word appears twice, Find returns the earlier
    // position.
    buckets_[StopKey(forms_.back())].push_back(static_cast<std::uint16_t>(forms_.size() - 1));
  }
}

int StopList::Find(std::string_view word) const {
  const std::string form = StopForm(word, packed_);
  // Find forms the word as the constructor did, so it needs to scan only one bucket.
  for (std::uint16_t i : buckets_[StopKey(form)])
    if (forms_[i] == form) return i;
  return -1;
}

Classes BuildClasses(FieldRules rules, bool wildcards) {
  const bool ce = rules.commaEnds, np = rules.keepPunct, mp = rules.atParts;
  Classes t{};
  for (unsigned c = 0; c < 256; ++c) {
    const bool letter = IsLetter(static_cast<unsigned char>(c));
    const bool digit = c >= '0' && c <= '9';
    const bool punct = c >= 0x21 && c <= 0x7E && !letter && !digit;
    std::uint16_t k = 0;
    const bool alone = c == 0xFE || c == 0xFF;  // start and end a word: they stand alone
    if (letter || digit || alone ||
        (punct && c != '(' && c != ')' && c != '-' && c != '/' && c != '\\' && !(ce && c == ',')))
      k |= kStart;
    // "." and "," (without CE) do not end a word; they stay inside it and are dropped later by
    // kDropA or kDropN.
    if (c == '\t' || c == '\n' || c == '\f' || c == ' ' || c == '(' || c == ')' || c == '/' || alone ||
        (ce && c == ','))
      k |= kEnd;
    if (c == '(' || c == ')' || c == '/' || (ce && c == ',')) k |= kBlocker;
    if (letter) k |= kAlpha;
    if (digit) k |= kDigit;
    // Without NP, "." is dropped from alphabetic words, so "U.S.A." gives USA; "-" is always kept
    // inside a word.
    if (!(letter || digit || c == '-' || (np && c == '.') || (mp && c == '@'))) k |= kDropA;
    if (!(letter || digit || (np && c == '-') || (mp && c == '@'))) k |= kLeadA;
    // In numeric words "," is dropped ("1,234" gives 1234), while "." and "-" are kept.
    if (!(digit || c == '.' || c == '-')) k |= kDropN;
    if (!(digit || c == '!' || c == '.' || (np && c == '-'))) k |= kLeadN;
    if (!(digit || c == '!' || c == '-' || (np && c == '.'))) k |= kTrimN;
    if (wildcards && (IsWildcard(static_cast<unsigned char>(c)) || c == '^'))
      k = static_cast<std::uint16_t>((k | kWild) & ~(kDropA | kLeadA | kDropN | kLeadN | kTrimN));
    t[c] = k;
  }
  return t;
}

WordKind KindOf(const Classes& cls, std::string_view word, bool atParts) {
  WordKind kind;
  for (char ch : word) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '-' || (atParts && c == '@')) ++kind.hyphens;
    kind.alpha = kind.alpha || (cls[c] & kAlpha);
    kind.numeric = kind.numeric || (cls[c] & kDigit);
  }
  // A word with digits and a hyphen, such as "19-20", is treated as alphabetic, so NormAlpha keeps
  // it as "19-20".
  if (kind.hyphens && kind.numeric) kind.alpha = true;
  return kind;
}

std::string ReadNumber(const Classes& cls, std::string_view word, WordKind kind) {
  if (kind.alpha || !kind.numeric) return std::string();
  return NormNum(cls, word);
}

std::size_t KeptLength(const Classes& cls, std::string_view word, WordKind kind) {
  // A word of punctuation alone trims nothing. In "1998." the "." is kTrimN (without NP), so 4
  // bytes are kept.
  const std::uint16_t trim = kind.alpha ? kDropA : kind.numeric ? (kDropN | kTrimN) : 0;
  std::size_t keep = word.size();
  while (trim && keep > 0 && (cls[static_cast<unsigned char>(word[keep - 1])] & trim)) --keep;
  return keep;
}

std::string NormAlpha(const Classes& cls, std::string_view s, bool upper) {
  std::size_t i = 0;
  while (i < s.size() && (cls[static_cast<unsigned char>(s[i])] & kLeadA)) ++i;
  std::string out;
  for (; i < s.size() && out.size() < kMaxWordChars; ++i) {
    if (cls[static_cast<unsigned char>(s[i])] & kDropA) continue;
    // In "baker's" the apostrophe is kDropA and is skipped, which gives BAKERS. The limit counts
    // output characters, not input bytes.
    out += upper ? Upper(s[i]) : s[i];
  }
  return out;
}

std::string NormNum(const Classes& cls, std::string_view s) {
  std::size_t e = s.size();
  while (e > 0 && (cls[static_cast<unsigned char>(s[e - 1])] & kTrimN)) --e;
  std::size_t i = 0;
  while (i < e && (cls[static_cast<unsigned char>(s[i])] & kLeadN)) ++i;
  std::string out;
  // ".5" keeps its "." because "." is neither kLeadN nor kDropN, so the result is "0.5". No length
  // limit is applied here.
  if (i < e && s[i] == '.') out.push_back('0');
  for (; i < e; ++i)
    if (!(cls[static_cast<unsigned char>(s[i])] & kDropN)) out += s[i];
  return out;
}

std::size_t NumberWidth(std::size_t digits, bool packed) {
  constexpr std::size_t kShortWidth = 12;
  // "1998" gets width 12. A 13-digit number gets 84 packed or 61 unpacked. A longer one gets 0.
  const std::size_t width = digits <= kShortWidth ? kShortWidth : packed ? kMaxWordChars : kMaxPlainLimitTermBytes;
  return digits <= width ? width : 0;
}

std::string_view SignificantDigits(std::string_view digits) {
  const std::size_t first = digits.find_first_not_of('0');
  // "007" gives "7", "000" gives "0", and "" stays "".
  return first == std::string_view::npos ? digits.substr(0, digits.empty() ? 0 : 1) : digits.substr(first);
}

std::string PadNumber(std::string_view digits, bool packed) {
  digits = SignificantDigits(digits);
  const std::size_t width = NumberWidth(digits.size(), packed);
  if (width == 0) return std::string();
  // "01998" becomes "1998", padded to "000000001998".
  return std::string(width - digits.size(), '0') + std::string(digits);
}

bool NumberFits(std::string_view word, bool packed) {
  // A word that has any byte other than a digit, "." or "-" fits, because it can be cut; so does
  // any word within WordRoom. An over-long number with "." or "-" never fits.
  if (word.size() <= WordRoom(packed) || word.find_first_not_of("0123456789.-") != std::string_view::npos) return true;
  if (word.find_first_not_of("0123456789") != std::string_view::npos) return false;
  return NumberWidth(SignificantDigits(word).size(), packed) != 0;
}

std::string CollapseHyphens(std::string_view word, bool* collapsed) {
  std::string w;
  *collapsed = false;
  for (char c : word) {
    // The limit is checked before each append, so the result never exceeds kMaxWordChars.
    if (w.size() == kMaxWordChars) break;
    // "A---B" gives "A-B" and sets *collapsed.
    if (c == '-' && !w.empty() && w.back() == '-') {
      *collapsed = true;
      continue;
    }
    w += c;
  }
  return w;
}

std::vector<std::string> SearchWords(std::string_view text, FieldRules rules, bool wildcards) {
  const Classes cls = BuildClasses(rules, wildcards);
  // The bytes that take part; an escaped wildcard becomes an apostrophe, punctuation of the
  // same classes, so that the word drops it as the analyser drops the character.
  std::string t;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (Ignored(c)) continue;
    if (wildcards && c == '\\' && i + 1 < text.size() && IsWildcard(static_cast<unsigned char>(text[i + 1]))) {
      // "a\*b" becomes "a\'b". Both bytes are kDropA, so NormAlpha gives "AB".
      t += "\\'";
      ++i;
      continue;
    }
    // "^" stays only as the negation of a class (a "!" there becomes one); elsewhere it is
    // an apostrophe, punctuation of the same classes.
    if (wildcards && IsNegation(c) && !t.empty() && t.back() == '[') {
      t += '^';
      continue;
    }
    if (wildcards && c == '^') {
      t += '\'';
      continue;
    }
    t += static_cast<char>(c);
  }
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < t.size()) {
    while (i < t.size() && !StartsWord(cls, static_cast<unsigned char>(t[i]))) ++i;
    if (i >= t.size()) break;
    const std::size_t start = i;
    WordKind kind;
    bool wild = false;
    // This loop repeats KindOf's tests on the fly and also notes wildcards.
    while (i < t.size() && !(cls[static_cast<unsigned char>(t[i])] & kEnd)) {
      const unsigned char c = static_cast<unsigned char>(t[i]);
      if (c == '-' || (rules.atParts && c == '@')) ++kind.hyphens;
      kind.alpha = kind.alpha || (cls[c] & kAlpha);
      kind.numeric = kind.numeric || (cls[c] & kDigit);
      wild = wild || (cls[c] & kWild);
      ++i;
    }
    if (kind.hyphens && kind.numeric) kind.alpha = true;
    std::string_view raw = std::string_view(t).substr(start, i - start);
    raw = raw.substr(0, KeptLength(cls, raw, kind));
    std::string w;
    if (kind.hyphens) {
      bool collapsed = false;
      const std::string whole = kind.hyphens == 1 ? std::string(raw) : CollapseHyphens(raw, &collapsed);
      // A hyphenated word with no letter, digit or wildcard, such as "--", gives nothing.
      if (kind.alpha || wild) w = NormAlpha(cls, whole, true);
    } else if (kind.alpha || (wild && !kind.numeric)) {
      w = NormAlpha(cls, raw, true);
    } else if (kind.numeric) {
      w = NormNum(cls, raw);
    }
    // Words that normalise to nothing are not added to the result.
    if (!w.empty()) words.push_back(std::move(w));
  }
  return words;
}

std::string ClassFault(std::string_view word) {
  static constexpr base40::Weights kWeights = base40::PresetWeights();
  for (std::size_t open = word.find('['); open != std::string_view::npos; open = word.find('[', open + 1)) {
    const std::size_t close = word.find(']', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inside = word.substr(open + 1, close - open - 1);
    // A leading "^" or "!" only negates the class, so it is not tested as a member.
    std::size_t i = !inside.empty() && IsNegation(static_cast<unsigned char>(inside[0])) ? 1 : 0;
    bool named = false;
    for (; i < inside.size(); ++i) {
      const auto c = static_cast<unsigned char>(inside[i]);
      if (!IsLetterOrDigit(c)) continue;
      named = true;
      // A range needs a letter or digit on both sides of "-". Otherwise the "-" is skipped as
      // punctuation.
      if (i + 2 < inside.size() && inside[i + 1] == '-' && IsLetterOrDigit(static_cast<unsigned char>(inside[i + 2]))) {
        // Preset weights ignore case and accents, so "[c-A]" is empty (3 < 5). Digits weigh more
        // than letters, so "[9-A]" is empty too.
        if (kWeights.w[static_cast<unsigned char>(inside[i + 2])] < kWeights.w[c])
          return "holds the empty range " + std::string(inside.substr(i, 3));
        i += 2;
      }
    }
    if (!named) return "names no letter or digit";
    // The next search starts after this class's "]", so a "[" inside the class does not open
    // another class.
    open = close;
  }
  return std::string();
}

}  // namespace indexwords
