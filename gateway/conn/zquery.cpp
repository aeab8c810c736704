// RPN query to DXP text: operators, operands, attribute checks and the use-attribute map.
#include "gateway/conn/zquery.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "lib/pack/words.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/value.h"

using namespace z3950;

namespace {

// Bib-1 codes of the refusals.
constexpr int cDIAG_UNSUPPORTED_SEARCH = 3;
constexpr int cDIAG_TOO_MANY_OPERATORS = 6;
constexpr int cDIAG_TERM_TOO_LONG = 11;
constexpr int cDIAG_NO_RESULT_SET = 30;
constexpr int cDIAG_QUERY_TYPE = 107;
constexpr int cDIAG_OPERATOR = 110;
constexpr int cDIAG_ATTRIBUTE_TYPE = 113;
constexpr int cDIAG_USE = 114;
constexpr int cDIAG_RELATION = 117;
constexpr int cDIAG_STRUCTURE = 118;
constexpr int cDIAG_POSITION = 119;
constexpr int cDIAG_TRUNCATION = 120;
constexpr int cDIAG_COMPLETENESS = 122;
constexpr int cDIAG_COMBINATION = 123;
constexpr int cDIAG_MALFORMED_TERM = 125;
constexpr int cDIAG_PROX_RELATION = 131;
constexpr int cDIAG_PROX_UNIT = 132;
constexpr int cDIAG_PROX_DISTANCE = 202;
constexpr int cDIAG_PROX_ORDERED = 203;
constexpr int cDIAG_TERM_TYPE = 229;

// Widest proximity distance taken (keeps the counts far from overflow).
constexpr int32_t cMAX_DISTANCE = 100000;

// Code points of the bytes 0x80 to 0xFF of code page 437 and of code page 850.
constexpr uint16_t kPc437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};
constexpr uint16_t kPc850[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0, 0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE, 0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE, 0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8, 0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};
// The byte of code point `cp` in the character set: its UTF-8 bytes, or one byte of
// Latin-1 or of a code page. False when the set lacks it.
bool AppendInSet(std::string* out, UChar32 cp, std::string_view set) {
  // Code points below 0x80 are written as their own byte whatever the set, so ASCII text looks the
  // same in all four sets.
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (set == "UTF-8" || set == "UTF8") {
    char bytes[U8_MAX_LENGTH];
    int32_t n = 0;
    UBool failed = false;
    // U8_APPEND writes one to four bytes and advances n; for a code point UTF-8 cannot encode it
    // sets failed instead, and the character then goes to the Latin-base fallback.
    U8_APPEND(reinterpret_cast<uint8_t*>(bytes), n, U8_MAX_LENGTH, cp, failed);
    if (failed) return false;
    out->append(bytes, static_cast<size_t>(n));
  } else if (set.rfind("ISO-8859-1", 0) == 0 || set.rfind("ISO8859-1", 0) == 0 || set == "ANSI" ||
             set == "LATIN-1" || set == "LATIN1") {
    // Latin-1 bytes equal the code points U+0000 to U+00FF, so the code point itself is the byte;
    // anything higher is missing from the set.
    if (cp >= 0x100) return false;
    out->push_back(static_cast<char>(cp));
  } else {
    // Code page 437, the servers' default, or 850.
    const uint16_t* page = set == "PC-850" || set == "PC850" || set == "CP850" ? kPc850 : kPc437;
    // The tables hold 16-bit values, so a code point above 0xFFFF is refused before the cast; cast
    // down, it would wrap and could match an unrelated table entry.
    if (cp > 0xFFFF) return false;
    const uint16_t* at = std::find(page, page + 128, static_cast<uint16_t>(cp));
    if (at == page + 128) return false;
    // The table is searched in reverse: a code point found at position k is written as byte 0x80 +
    // k. Position 5, for example, gives 0x85.
    out->push_back(static_cast<char>(0x80 + (at - page)));
  }
  return true;
}

// True for any character of Unicode general category M (Mn, Mc or Me).
bool IsMark(UChar32 cp) { return (U_GET_GC_MASK(cp) & U_GC_M_MASK) != 0; }
// True for letters (category L) and numbers (category N); only these are given a Latin base form.
bool HasLetterForm(UChar32 cp) { return (U_GET_GC_MASK(cp) & (U_GC_L_MASK | U_GC_N_MASK)) != 0; }

// Latin letters in ASCII for letters of every script, as the records were converted for the
// databases (ș s, ǫ o, ễ e, ﬁ fi, ß ss, Москва Moskva). Made once per process; null when
// ICU lacks its data, and then a letter the set lacks is a word break.
icu::Transliterator* ToLatinBase() {
  // A function-local static is built once, on the first call, and C++ makes that thread-safe; the
  // object is never freed and serves every later call.
  static icu::Transliterator* const latin = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::Transliterator* t =
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status);
    // On failure the instance is deleted (delete of null is harmless) and null is cached, so the
    // ICU data lookup is never retried in this process.
    if (U_FAILURE(status)) {
      delete t;
      return static_cast<icu::Transliterator*>(nullptr);
    }
    return t;
  }();
  return latin;
}

// Appends the Latin base form of a letter (or number) and the marks that join it, as far as
// the set holds it; false when it has none.
bool AppendLatinBase(std::string* out, icu::UnicodeString letter, std::string_view set) {
  icu::Transliterator* latin = ToLatinBase();
  // Only the first code point decides; the caller never passes a cluster that starts with a mark,
  // but punctuation and symbols return false here and become a blank.
  if (latin == nullptr || !HasLetterForm(letter.char32At(0))) return false;
  // transliterate rewrites the string in place, and the result may be longer than the input ("ß"
  // gives "ss"), so the whole result is walked below.
  latin->transliterate(letter);
  bool any = false;
  for (int32_t k = 0; k < letter.length(); k = letter.moveIndex32(k, 1)) {
    const UChar32 b = letter.char32At(k);
    // Marks that survive transliteration are dropped, and characters the set still lacks are
    // skipped one by one; the call counts as a success when at least one byte was written.
    if (!IsMark(b) && AppendInSet(out, b, set)) any = true;
  }
  return any;
}

// The text as client input: UTF-8 when it is valid UTF-8, else Latin-1, normalised to NFC.
icu::UnicodeString ClientText(std::string_view text) {
  // Caps the length so that the 32-bit ICU lengths below cannot overflow.
  text = text.substr(0, INT32_MAX / 4);  // ICU's lengths are 32-bit; a PDU is capped far below
  const auto size = static_cast<int32_t>(text.size());
  icu::UnicodeString u;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  // A preflight call with no buffer: valid UTF-8 returns the needed length, with
  // U_BUFFER_OVERFLOW_ERROR or a success code, while invalid UTF-8 fails, which selects the
  // Latin-1 branch below.
  u_strFromUTF8(nullptr, 0, &length, text.data(), size, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status)) {
    status = U_ZERO_ERROR;
    if (UChar* buffer = u.getBuffer(length); buffer == nullptr) {
      status = U_MEMORY_ALLOCATION_ERROR;
    } else {
      u_strFromUTF8(buffer, length, nullptr, text.data(), size, &status);
      // Releasing with length 0 after a failed second pass leaves an empty string, and the Latin-1
      // fallback below then replaces it.
      u.releaseBuffer(U_SUCCESS(status) ? length : 0);
    }
  }
  if (U_FAILURE(status)) {
    u.remove();
    // Each byte becomes the code point of the same value, which is exactly Latin-1 decoding. A
    // lone 0xE9 byte, invalid as UTF-8, becomes U+00E9.
    for (char c : text) u.append(static_cast<UChar>(static_cast<unsigned char>(c)));
  }
  status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // When the NFC data cannot be loaded, or normalising fails, the text goes back unnormalised
  // instead of being refused.
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(u, status);
    if (U_SUCCESS(status)) return composed;
  }
  return u;
}

}  // namespace

std::string TermInCharset(std::string_view text, std::string_view charset) {
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // Pure ASCII, the empty text included, is returned byte for byte, with no NFC and no charset
  // step; the ASCII range has the same bytes in every set handled here.
  if (ascii) return std::string(text);
  std::string set;
  // Upper-cases the name once so that AppendInSet can compare it with fixed upper-case spellings.
  for (char c : charset) set.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const icu::UnicodeString u = ClientText(text);
  std::string out;
  for (int32_t i = 0; i < u.length();) {
    // A letter and the marks after it, which join it: those that NFC could not compose
    // with it are left out.
    const UChar32 cp = u.char32At(i);
    // end moves past cp and then past every mark that follows it. For "e" plus a combining mark
    // NFC could not compose, the cluster holds two code points, but only "e" is written by
    // AppendInSet.
    int32_t end = u.moveIndex32(i, 1);
    while (end < u.length() && IsMark(u.char32At(end))) end = u.moveIndex32(end, 1);
    // A mark with no letter before it is left out; a character the set lacks is its Latin
    // base form, or a word break when it has none.
    if (!IsMark(cp) && !AppendInSet(&out, cp, set) && !AppendLatinBase(&out, icu::UnicodeString(u, i, end - i), set))
      out.push_back(' ');
    i = end;
  }
  return out;
}

namespace {
// Stores the bib-1 code and returns false, so callers can refuse with one statement; a later Fail
// overwrites an earlier code.
bool Fail(QueryContext* ctx, int code) {
  ctx->diagnostic = code;
  return false;
}

// A null value, or one with no octets, reads as the empty view, so callers never need to test for
// null.
std::string_view Octs(const AsnOcts* o) {
  return o == nullptr || o->octs == nullptr ? std::string_view() : std::string_view(o->octs, o->octetLen);
}

// Skips to the first byte that starts an index word, a comma apart.
std::string_view FromTermChar(std::string_view s) {
  // The character classes are built on the first call and reused for the life of the process.
  static const indexwords::Classes kClasses = indexwords::BuildClasses({}, true);
  size_t i = 0;
  while (i < s.size() && (s[i] == ',' || !indexwords::StartsWord(kClasses, static_cast<unsigned char>(s[i])))) ++i;
  return s.substr(i);
}

// Operator and its words: the words alone when there is only one.
void Sequence(std::string* out, const char* op, std::string_view text) {
  // No words gives an empty quoted term, "", and one word gives that word with no operator. Words
  // a and b with op "WSEQ(1," give WSEQ(1,"a","b").
  std::string words;
  const int n = QuoteTerm(&words, text);
  if (n <= 1) {
    out->append(n == 0 ? "\"\"" : words);
    return;
  }
  out->append(op);
  out->append(words);
  out->push_back(')');
}

bool CheckAttribute(QueryContext* ctx, std::string* fieldList, const AttributeElement* e, const AsnOid* set,
                    const char* quote, int* structure) {
  // A missing type or value is refused as an unsupported attribute type, like an unknown type.
  if (e == nullptr || e->attributeType == nullptr || e->attributeValue == nullptr) return Fail(ctx, cDIAG_ATTRIBUTE_TYPE);
  const int type = static_cast<int>(*e->attributeType);
  const bool numeric = ChoiceIndex(e->attributeValue) == AttributeValue::numeric_ID && e->attributeValue->a.numeric != nullptr;
  // A value that is not numeric becomes -1, which none of types 2 to 6 accepts; type 1 reads the
  // element itself and ignores this value.
  const int32_t value = numeric ? static_cast<int32_t>(*e->attributeValue->a.numeric) : -1;
  switch (type) {
    case 1: {
      std::string mapping;
      if (!MapUseAttribute(*ctx, e, set, &mapping)) return Fail(ctx, cDIAG_USE);
      // The all-fields mapping appends nothing, so the term gets no IN( restriction, unless
      // another use attribute adds fields.
      if (mapping == cALL_FIELDS) return true;
      std::string fields;
      // The term is refused when no fields callback is set, when it refuses the names, or when it
      // finds no searchable field.
      if (!ctx->fields || !ctx->fields(mapping.c_str(), quote, &fields) || fields.empty()) {
        // Why the field may be missing when a field table could not be read; else the field
        // that no database of the search holds.
        ctx->diagnosticInfo = !ctx->fieldsUnread.empty() ? ctx->fieldsUnread
                                                         : "no database searched has a searchable field " + mapping;
        return Fail(ctx, cDIAG_USE);
      }
      // Fields of several use attributes on one term are joined into one comma list.
      if (!fieldList->empty()) fieldList->push_back(',');
      fieldList->append(fields);
      return true;
    }
    case 2:
      return value == 3 ? true : Fail(ctx, cDIAG_RELATION);
    case 3:
      return value == 3 ? true : Fail(ctx, cDIAG_POSITION);
    case 4:
      if ((value >= 1 && value <= 6) || (value >= 100 && value <= 102) || value == 108 || value == 109) {
        *structure = value;
        return true;
      }
      return Fail(ctx, cDIAG_STRUCTURE);
    case 5:
      return value == 100 ? true : Fail(ctx, cDIAG_TRUNCATION);
    case 6:
      return value == 1 ? true : Fail(ctx, cDIAG_COMPLETENESS);
    default:
      return Fail(ctx, cDIAG_ATTRIBUTE_TYPE);
  }
}

std::string SetPrefix(const AttributeElement* e, const AsnOid* querySet) {
  // The element's own attribute set overrides the query's. With neither, the prefix is ".", so a
  // numeric value 4 looks up the tag ".4", a form MapTagGood accepts.
  const AsnOid* set = e->attributeSet != nullptr ? e->attributeSet : querySet;
  return set == nullptr ? std::string(".") : OidToDotted(*set) + ".";
}

// The map's item for "<prefix><number>", or null.
const char* MapItem(const QueryContext& ctx, const std::string& prefix, int32_t number) {
  // Null when no map is loaded as well as when the tag has no item.
  if (ctx.attributeMap == nullptr) return nullptr;
  const std::string tag = prefix + std::to_string(number);
  return ConfigGetItem(ctx.attributeMap, tag.c_str());
}

bool ProximityOpener(QueryContext* ctx, const ProximityOperator* p, std::string* out) {
  if (p == nullptr || p->distance == nullptr || p->ordered == nullptr || p->relationType == nullptr ||
      p->proximityUnitCode == nullptr) {
    return Fail(ctx, cDIAG_COMBINATION);
  }
  // Exclusion is refused only when present and true; when it is absent it counts as false.
  if (p->exclusion != nullptr && *p->exclusion) return Fail(ctx, cDIAG_COMBINATION);
  const int32_t distance = static_cast<int32_t>(*p->distance);
  // Bounding the distance keeps distance - 1 and the decimal text in range.
  if (distance < 0 || distance > cMAX_DISTANCE) return Fail(ctx, cDIAG_PROX_DISTANCE);
  // The widest distance taken: WSEQ(n and WNEAR(n find words 1 to n apart (ADJ is WSEQ(1).
  int32_t n;
  switch (static_cast<int>(*p->relationType)) {
    // Relation 1 gives n = distance - 1 and relation 2 gives n = distance. Distance 2 with
    // relation 1, and distance 1 with relation 2, both give n = 1, so an ordered word proximity
    // writes "WSEQ(1,".
    case 1: n = distance - 1; break;
    case 2: n = distance; break;
    default: return Fail(ctx, cDIAG_PROX_RELATION);
  }
  if (ChoiceIndex(p->proximityUnitCode) != ProximityUnitCode::known_ID || p->proximityUnitCode->a.known == nullptr) {
    return Fail(ctx, cDIAG_PROX_UNIT);
  }
  switch (static_cast<int>(*p->proximityUnitCode->a.known)) {
    case 2:
      // Distance 1 with relation 1 gives n = 0 and is refused here.
      if (n < 1) return Fail(ctx, cDIAG_PROX_DISTANCE);  // two words are never 0 apart
      out->append(*p->ordered ? "WSEQ(" : "WNEAR(");
      out->append(std::to_string(n));
      out->push_back(',');
      return true;
    case 3:
      // SNEAR: in one sentence, in either order.
      if (n != 0) return Fail(ctx, cDIAG_PROX_DISTANCE);
      if (*p->ordered) return Fail(ctx, cDIAG_PROX_ORDERED);
      out->append("SNEAR(");
      return true;
    default:
      return Fail(ctx, cDIAG_PROX_UNIT);
  }
}

}  // namespace

int QuoteTerm(std::string* out, std::string_view text) {
  // Returns the word count; empty text, or text with no index words, appends nothing and returns
  // 0.
  int words = 0;
  for (const std::string& word : indexwords::SearchWords(text)) {
    // The comma goes before every word but the first, so the list has no trailing comma.
    if (words++ > 0) out->push_back(',');
    out->push_back('"');
    for (char c : word) {
      if (c == '\\' || c == '"') out->push_back('\\');  // words hold neither; kept safe all the same
      out->push_back(c);
    }
    out->push_back('"');
  }
  return words;
}

bool MapUseAttribute(const QueryContext& ctx, const AttributeElement* e, const AsnOid* set, std::string* out) {
  out->clear();
  if (e == nullptr || e->attributeValue == nullptr) return false;
  const std::string prefix = SetPrefix(e, set);
  // A numeric value maps to exactly one item, and a missing item refuses the attribute.
  if (ChoiceIndex(e->attributeValue) == AttributeValue::numeric_ID) {
    if (e->attributeValue->a.numeric == nullptr) return false;
    const char* item = MapItem(ctx, prefix, static_cast<int32_t>(*e->attributeValue->a.numeric));
    if (item == nullptr) return false;
    out->assign(item);
    return true;
  }
  const ComplexAttributeValue* cv = e->attributeValue->a.complex;
  if (cv == nullptr) return false;
  // A complex value joins its parts with commas: a numeric part through the map, a string part as
  // given. Parts that are null, unmapped or empty are skipped. With 4 mapped to TI, [4, "AU"]
  // gives "TI,AU".
  ListForEach(cv->list, [&](void* v) {
    const auto* sn = static_cast<const StringOrNumeric*>(v);
    if (sn == nullptr) return;
    if (ChoiceIndex(sn) == StringOrNumeric::numeric_ID) {
      if (sn->a.numeric == nullptr) return;
      const char* item = MapItem(ctx, prefix, static_cast<int32_t>(*sn->a.numeric));
      if (item == nullptr) return;
      out->append(item);
    } else {
      const std::string_view s = Octs(sn->a.string);
      if (s.empty()) return;
      out->append(s);
    }
    out->push_back(',');
  });
  // Fails only when no part produced text; otherwise the comma after the last part is removed.
  if (out->empty()) return false;
  out->pop_back();
  return true;
}

bool TermToDxp(QueryContext* ctx, const AttributesPlusTerm* apt, const AsnOid* set, std::string* operand,
               std::string* fieldList, const char* quote, int* structureOut) {
  operand->clear();
  fieldList->clear();
  if (apt == nullptr || apt->term == nullptr) return Fail(ctx, cDIAG_TERM_TYPE);
  std::string text;
  const Term* t = apt->term;
  switch (ChoiceIndex(t)) {
    // General and character-string terms are converted to the database character set, while date,
    // numeric and OID terms are used as plain text; a null term leaves the text empty.
    case Term::general_ID: text = TermInCharset(Octs(t->a.general), ctx->charset); break;
    case Term::characterString_ID: text = TermInCharset(Octs(t->a.characterString), ctx->charset); break;
    case Term::dateTime_ID: text = Octs(t->a.dateTime); break;
    case Term::numeric_ID:
      if (t->a.numeric == nullptr) return Fail(ctx, cDIAG_TERM_TYPE);
      text = std::to_string(static_cast<int32_t>(*t->a.numeric));
      break;
    case Term::oid_ID:
      if (t->a.oid == nullptr) return Fail(ctx, cDIAG_TERM_TYPE);
      text = OidToDotted(*t->a.oid);
      break;
    case Term::null_ID: break;
    default: return Fail(ctx, cDIAG_TERM_TYPE);
  }
  int structure = 0;
  bool failed = false;
  // ListForEach cannot stop early, so the flag skips the remaining elements and keeps the
  // diagnostic of the first bad attribute.
  ListForEach(apt->attributes, [&](void* v) {
    if (!failed && !CheckAttribute(ctx, fieldList, static_cast<const AttributeElement*>(v), set, quote, &structure)) {
      failed = true;
    }
  });
  if (failed) return false;
  // CheckAttribute puts commas only between field groups, so a trailing comma can come only from
  // the fields callback's own text.
  if (!fieldList->empty() && fieldList->back() == ',') fieldList->pop_back();
  if (structureOut != nullptr) *structureOut = structure;

  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  std::string_view body = FromTermChar(text);
  // A number no index term holds is refused whole: cut, it would find another number. A
  // class of characters that can match nothing is refused, not searched as no hits.
  for (const std::string& word : indexwords::SearchWords(body)) {
    if (!indexwords::NumberFits(word, true)) {
      ctx->diagnosticInfo = word;
      return Fail(ctx, cDIAG_TERM_TOO_LONG);
    }
    if (const std::string fault = indexwords::ClassFault(word); !fault.empty()) {
      ctx->diagnosticInfo = "the class of characters in \"" + std::string(body) + "\" " + fault;
      return Fail(ctx, cDIAG_MALFORMED_TERM);
    }
  }
  // The default is adjacency: the words in their order, one apart.
  const char* op = "WSEQ(1,";
  if (structure == cSTRUCTURE_WORDLIST) {
    op = "FNEAR(";
  } else if (structure == cSTRUCTURE_PERSONAL_NAME || structure == cSTRUCTURE_CORPORATE_NAME) {
    // Only the first comma splits the name. "Smith, John" writes WSEQ(1, then the words of "John",
    // then those of "Smith", then ")"; the name case never uses FNEAR( because op changes only for
    // word lists.
    const size_t comma = body.find(',');
    if (comma != std::string_view::npos) {
      const std::string_view surname = body.substr(0, comma);
      const std::string_view forenames = FromTermChar(body.substr(comma + 1));
      std::string s, f;
      const bool hasSurname = QuoteTerm(&s, surname) > 0;
      const bool hasForenames = QuoteTerm(&f, forenames) > 0;
      if (hasSurname && hasForenames) {
        // Forenames first: the servers index a name as it reads.
        operand->append(op);
        operand->append(f);
        operand->push_back(',');
        operand->append(s);
        operand->push_back(')');
        return true;
      }
      // With one side empty, the other is searched alone; with both empty, Sequence writes "".
      body = hasForenames ? forenames : surname;
    }
  }
  Sequence(operand, op, body);
  return true;
}

namespace {

// Counts `n` more operators of the query; false (diagnostic 6) past the limit.
bool CountOperators(QueryContext* ctx, size_t n) {
  // Comparing with the room left, not with operators + n, keeps the sum from overflowing, and a
  // refused count adds nothing, so the total never passes the limit.
  if (n > static_cast<size_t>(cQUERY_MAX_OPERATORS - ctx->operators)) {
    ctx->diagnosticInfo = "query too complex: more than " + std::to_string(cQUERY_MAX_OPERATORS) + " operators";
    return Fail(ctx, cDIAG_TOO_MANY_OPERATORS);
  }
  ctx->operators += static_cast<int>(n);
  return true;
}

// The operator of an RPN structure that is an operation with both operands, or -1.
int OperatorOf(const RPNStructure* rpn) {
  // Operands and incomplete operations give -1, so a chain stops at them; RpnToDxp later reports
  // them when they are translated as operands.
  if (rpn == nullptr || ChoiceIndex(rpn) != RPNStructure::rpnRpnOp_ID) return -1;
  const RpnRpnOp* r = rpn->a.rpnRpnOp;
  if (r == nullptr || r->op == nullptr || r->rpn1 == nullptr || r->rpn2 == nullptr) return -1;
  return ChoiceIndex(r->op);
}

// The operands, left to right, of the chain of `op` operations that `rpn` heads (walked
// without recursion: a chain may be as long as the query), and how deep the chain nests.
void ChainOperands(const RPNStructure* rpn, int op, std::vector<const RPNStructure*>* operands, int* depth) {
  *depth = 0;
  // A stack of nodes with their levels. rpn2 is pushed before rpn1, so the left side is popped
  // first and the operands come out left to right. For (a AND b) AND c the operands are a, b, c
  // and the depth is 2.
  std::vector<std::pair<const RPNStructure*, int>> todo{{rpn, 0}};
  while (!todo.empty()) {
    const auto [node, level] = todo.back();
    todo.pop_back();
    if (OperatorOf(node) != op) {
      operands->push_back(node);
      continue;
    }
    *depth = std::max(*depth, level + 1);
    todo.push_back({node->a.rpnRpnOp->rpn2, level + 1});
    todo.push_back({node->a.rpnRpnOp->rpn1, level + 1});
  }
}

// Operands [from, to) joined by `op` as a balanced tree.
bool BalancedChain(QueryContext* ctx, const char* op, const std::vector<const RPNStructure*>& operands, size_t from,
                   size_t to, const AsnOid* set, std::string* out) {
  // A single operand is translated by RpnToDxp, so it may itself be any structure, a chain of
  // another operator included.
  if (to - from == 1) return RpnToDxp(ctx, operands[from], set, out);
  // The left half takes the larger share: five operands split 3 and 2, giving
  // AND(AND(AND(a,b),c),AND(d,e)), four operators in all, the count CountOperators charged up
  // front.
  const size_t middle = from + (to - from + 1) / 2;
  out->append(op);
  if (!BalancedChain(ctx, op, operands, from, middle, set, out)) return false;
  out->push_back(',');
  if (!BalancedChain(ctx, op, operands, middle, to, set, out)) return false;
  out->push_back(')');
  return true;
}

}  // namespace

bool RpnToDxp(QueryContext* ctx, const RPNStructure* rpn, const AsnOid* set, std::string* out) {
  if (rpn == nullptr) return Fail(ctx, cDIAG_UNSUPPORTED_SEARCH);
  if (ChoiceIndex(rpn) == RPNStructure::rpnRpnOp_ID) {
    const RpnRpnOp* r = rpn->a.rpnRpnOp;
    if (r == nullptr || r->op == nullptr) return Fail(ctx, cDIAG_OPERATOR);
    const int op = OperatorOf(rpn);
    // Short chains of AND or OR fall through to the nested translation below, which recurses once
    // per operator as the query is nested.
    if (op == Operator::and_ID || op == Operator::or_ID) {
      std::vector<const RPNStructure*> operands;
      int depth = 0;
      ChainOperands(rpn, op, &operands, &depth);
      if (depth > cDXP_KEEP_CHAIN_DEPTH) {
        if (!CountOperators(ctx, operands.size() - 1)) return false;
        return BalancedChain(ctx, op == Operator::and_ID ? "AND(" : "OR(", operands, 0, operands.size(), set, out);
      }
    }
    if (op == Operator::and_not_ID) {
      // ((a NOT b) NOT c) ... is a NOT (b OR c OR ...): a long chain becomes one NOT of a
      // balanced OR of what is taken away, in the order given.
      std::vector<const RPNStructure*> takenAway;
      const RPNStructure* base = rpn;
      // Walks down the left side: ((a NOT b) NOT c) collects c and then b, with base a; reversing
      // restores b, c, and the result is NOT(a,OR(b,c)).
      for (; OperatorOf(base) == Operator::and_not_ID; base = base->a.rpnRpnOp->rpn1)
        takenAway.push_back(base->a.rpnRpnOp->rpn2);
      if (takenAway.size() > static_cast<size_t>(cDXP_KEEP_CHAIN_DEPTH)) {
        // One NOT plus one fewer ORs than operands taken away is exactly takenAway.size()
        // operators.
        if (!CountOperators(ctx, takenAway.size())) return false;
        std::reverse(takenAway.begin(), takenAway.end());
        out->append("NOT(");
        if (!RpnToDxp(ctx, base, set, out)) return false;
        out->push_back(',');
        if (!BalancedChain(ctx, "OR(", takenAway, 0, takenAway.size(), set, out)) return false;
        out->push_back(')');
        return true;
      }
    }
    // Each operation written as it is nested counts as one operator.
    if (!CountOperators(ctx, 1)) return false;
    switch (ChoiceIndex(r->op)) {
      case Operator::and_ID: out->append("AND("); break;
      case Operator::or_ID: out->append("OR("); break;
      case Operator::and_not_ID: out->append("NOT("); break;
      case Operator::prox_ID:
        if (!ProximityOpener(ctx, r->op->a.prox, out)) return false;
        break;
      default: return Fail(ctx, cDIAG_OPERATOR);
    }
    // The operands keep their order, and a refusal deep inside stops the whole translation with
    // partial text already in out.
    if (!RpnToDxp(ctx, r->rpn1, set, out)) return false;
    out->push_back(',');
    if (!RpnToDxp(ctx, r->rpn2, set, out)) return false;
    out->push_back(')');
    return true;
  }
  const Operand* op = rpn->a.op;
  if (op == nullptr) return Fail(ctx, cDIAG_UNSUPPORTED_SEARCH);
  switch (ChoiceIndex(op)) {
    case Operand::attrTerm_ID: {
      std::string term, fields;
      if (!TermToDxp(ctx, op->a.attrTerm, set, &term, &fields, "\"")) return false;
      // A term with no field restriction, because it has no use attribute or maps to all fields,
      // is written alone; otherwise it becomes IN(term,fields).
      if (fields.empty()) {
        out->append(term);
      } else {
        out->append("IN(");
        out->append(term);
        out->push_back(',');
        out->append(fields);
        out->push_back(')');
      }
      return true;
    }
    case Operand::resultSet_ID: {
      // The stored DXP text of the named set is pasted in as it is; with no callback every
      // result-set operand is refused.
      const char* stored = ctx->storedSet ? ctx->storedSet(Octs(op->a.resultSet)) : nullptr;
      if (stored == nullptr) return Fail(ctx, cDIAG_NO_RESULT_SET);
      out->append(stored);
      return true;
    }
    default:
      return Fail(ctx, cDIAG_UNSUPPORTED_SEARCH);
  }
}

bool QueryToDxp(QueryContext* ctx, const Query* query, std::string* out) {
  out->clear();
  // Resets the operator count, so one context can translate one query after another.
  ctx->operators = 0;
  if (query == nullptr) return Fail(ctx, cDIAG_QUERY_TYPE);
  const RPNQuery* rpn = nullptr;
  if (ChoiceIndex(query) == Query::type_1_ID) rpn = query->a.type_1;
  else if (ChoiceIndex(query) == Query::type_101_ID) rpn = query->a.type_101;
  // A null query, or any query type other than 1 and 101, is refused with code 107.
  if (rpn == nullptr) return Fail(ctx, cDIAG_QUERY_TYPE);
  if (!RpnToDxp(ctx, rpn->rpn, rpn->attributeSet, out)) return false;
  for (char& c : *out) {
    // Only ASCII a to z are upper-cased, so bytes at or above 0x80 in the term's character set
    // stay as they are; field names and stored set texts are upper-cased too.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return true;
}

namespace {
bool MapTagGood(std::string_view tag) {
  // "<digits>(.<digits>)*" or empty (no attribute set), then ".<digits>".
  const size_t dot = tag.rfind('.');
  // The tag needs a last dot with something after it: "4" and "1.2." fail.
  if (dot == std::string_view::npos || dot + 1 == tag.size()) return false;
  bool digit = false;
  for (size_t i = 0; i < tag.size(); ++i) {
    const char c = tag[i];
    if (c == '.') {
      // A dot must follow a digit, except a dot at the very start, which allows an empty set:
      // "1.2.4" and ".4" pass, "1..4" fails.
      if (i != 0 && !digit) return false;
      digit = false;
    } else if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      digit = true;
    } else {
      return false;
    }
  }
  return digit;
}

bool MapValueGood(std::string_view value) {
  if (value == cALL_FIELDS) return true;
  size_t start = 0;
  while (true) {
    // A value with no comma is checked as one name, because find's npos is clamped to the size.
    const size_t comma = std::min(value.find(',', start), value.size());
    std::string_view name = value.substr(start, comma - start);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    // An empty name fails, so a value such as "TI,,AU", a trailing comma or an empty value is
    // refused.
    if (name.empty()) return false;
    for (char c : name) {
      if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '_') return false;
    }
    if (comma == value.size()) return true;
    start = comma + 1;
  }
}

std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

unsigned FirstBadMapEntry(std::string_view text, std::string* why) {
  why->clear();
  unsigned lineNo = 0, entryLine = 0;
  std::string entry;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view physical = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    if (!physical.empty() && physical.back() == '\r') physical.remove_suffix(1);
    // An entry is reported by the line it starts on, even when backslashes continue it over
    // several lines.
    if (entry.empty()) entryLine = lineNo;
    // A trailing backslash joins the next line only when more text follows; on the last line the
    // backslash stays in the entry.
    if (!physical.empty() && physical.back() == '\\' && at < text.size()) {
      entry.append(physical.substr(0, physical.size() - 1));
      continue;
    }
    entry.append(physical);
    std::string line = std::move(entry);
    entry.clear();
    for (size_t c = line.find("/*"); c != std::string::npos; c = line.find("/*", c)) {
      const size_t close = line.find("*/", c + 2);
      const size_t stop = close == std::string::npos ? line.size() : close + 2;
      std::fill(line.begin() + static_cast<long>(c), line.begin() + static_cast<long>(stop), ' ');
      c = stop;
    }
    const std::string_view l = TrimBlank(line);
    // A "#" comments out the entry only as its first character after leading blanks.
    if (l.empty() || l.front() == '#') continue;
    if (l.front() == '[') {
      *why = "a section has no place in the attribute map";
      return entryLine;
    }
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) {
      *why = "no \"=\" in the entry";
      return entryLine;
    }
    const std::string_view tag = TrimBlank(l.substr(0, eq));
    std::string_view value = TrimBlank(l.substr(eq + 1));
    if (!MapTagGood(tag)) {
      *why = "the tag \"" + std::string(tag) + "\" is not <set OID>.<use value>";
      return entryLine;
    }
    // One pair of surrounding double quotes is removed before the value is checked, so "\"TI,AU\""
    // is taken.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (!MapValueGood(value)) {
      *why = "the value of " + std::string(tag) + " is not *F or a list of field names";
      return entryLine;
    }
  }
  // Empty text, or text of only blank and comment lines, gives 0.
  return 0;
}
