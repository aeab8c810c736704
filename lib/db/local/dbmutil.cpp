/*
 * Splits text into nested tokens for indexing. TdBuild fills a Decomposer from a character set's
 * class tables in the configuration and from a language's word markers, delimiter spans and
 * patterns. TdRun drives the Driver state machine over the text, which records words, punctuation,
 * letter-digit runs, delimited spans, comments and markup in the Decomposer's token buffer in the
 * order they start. TdRun then copies them as TdTokenRecords into an Array. The depth of open
 * markup lives in the Decomposer and carries over to the next text; TdDestroy releases the tables
 * and maps that TdBuild made.
 */
#include "lib/db/local/dbmutil.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/local/transenv.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/pack/words.h"
#include "lib/util/array.h"
#include "lib/util/config.h"
#include "lib/util/miscutil.h"
#include "lib/util/sarray.h"
#include "lib/util/xcmap.h"

namespace {

constexpr int cTD_CATEGORY = 13;
// The number of bytes Marker shows its map at once; a marker is found only if the map marks it
// within these first five bytes.
constexpr uint32_t cLOOK_AHEAD = 5;
// A token buffer that a retry grew above this size is shrunk back to the default after each run.
constexpr uint32_t cCAPACITY_LIMIT = 2048;
const char* const kClassItems[cTD_CLASSES] = {"C01", "C02", "C03", "C04", "C05"};

// Splits a comma list into its items and drops empty ones: "ab,,c" gives "ab" and "c".
std::vector<std::string> Markers(const FddText& list) {
  std::vector<std::string> out;
  std::string item;
  for (uint32_t i = 0; i <= list.length; ++i) {
    if (i == list.length || list.text[i] == ',') {
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else {
      item.push_back(static_cast<char>(list.text[i]));
    }
  }
  return out;
}

// A map in which every marker of the list maps to 0xFF; null for an empty list.
Trie* MarkerMap(const FddText& list) {
  // Each marker is written as hex byte pairs that map to FF: the markers "ab" and "." give the
  // definition 6162=FF,2E=FF.
  std::string definition;
  for (const std::string& marker : Markers(list)) {
    if (!definition.empty()) definition += "=FF,";
    char hex[3];
    for (unsigned char c : marker) {
      std::snprintf(hex, sizeof hex, "%02X", c);
      definition += hex;
    }
  }
  if (definition.empty()) return nullptr;
  definition += "=FF";
  return XcMapCompile(definition.c_str());
}

// A 256-byte class table from a 257-byte item, deriving it from a transformation when absent.
uint8_t* ReadClass(Config* c, const std::string& tag) {
  // An item shorter than 256 bytes is derived first by CteClassTable; a tag that is still short
  // answers null, so the caller can fall back.
  if (ConfigGetItemLength(c, tag.c_str()) < 256) CteClassTable(c, tag.c_str());
  if (ConfigGetItemLength(c, tag.c_str()) < 256) return nullptr;
  // The copy lives in its own locked block, which FreeBlock later unlocks and frees.
  auto* table = static_cast<uint8_t*>(mmLock(mmAlloc(256, mmBLOCK, cTD_CATEGORY, 0)));
  std::memcpy(table, ConfigGetItem(c, tag.c_str()), 256);
  return table;
}

void FreeBlock(void* p) {
  if (p == nullptr) return;
  mmUnlock(p);
  mmFree(p);
}

// Merges two letter/digit verdicts: tdLETTERS with tdDIGITS gives tdBOTH, and tdNEITHER with
// anything gives the other verdict.
int32_t Combine(int32_t a, int32_t b) {
  bool letters = a == tdLETTERS || a == tdBOTH || b == tdLETTERS || b == tdBOTH;
  bool digits = a == tdDIGITS || a == tdBOTH || b == tdDIGITS || b == tdBOTH;
  return letters && digits ? tdBOTH : letters ? tdLETTERS : digits ? tdDIGITS : tdNEITHER;
}

// One run of the state machine over a text.
class Driver {
 public:
  Driver(Decomposer* d, const char* text, uint32_t length, bool markup)
      : d_(d), text_(reinterpret_cast<const uint8_t*>(text)), length_(length), markup_(markup) {}

  // Tokens are kept on a stack of open ones, and each gets its index when it starts, so a parent
  // always comes before its children in the buffer.
  void Run() {
    d_->tokenCount = 0;
    pos_ = 0;
    int32_t state = 0;
    // The resumed markup token begins at offset 0, and state 8 goes on counting from the saved
    // depth.
    if (markup_ && d_->markupDepth > 0) {  // markup left open by the previous text
      Start(tdMARKUP, 0);
      state = 8;
    }
    while (state < tdEndOfText) {
      // In the text states, a character of the fifth class table stops the run as invalid; with no
      // such table Is(4, ...) is false, so no character is invalid.
      if (state <= 6 && pos_ < length_ && Is(4, text_[pos_])) {
        state = tdInvalidCharacter;
        break;
      }
      state = Step(state);
    }
    d_->position = pos_;
    // A count equal to the capacity still fits; a higher count makes TdRun retry with a larger
    // buffer.
    if (state == tdEndOfText && d_->tokenCount > d_->capacity) state = tdTokenCountError;
    d_->state = state;
  }

 private:
  struct Open {
    uint32_t index;
    TdToken token;
    int32_t back;       // state to return to (comments and markup)
    int32_t delimiter;  // the span's delimiter
  };

  // States: 0 between tokens, 1 inside a word, 2 punctuation on its own, 3 punctuation inside a
  // word, 4 a letter-digit run in a word, 5 a delimited span in a word, 6 a run inside a span, 7 a
  // comment, 8 markup. Each call handles the character at pos_ and answers the next state.
  int32_t Step(int32_t state) {
    const bool end = pos_ >= length_;
    const uint8_t c = end ? 0 : text_[pos_];
    uint32_t n = 0;
    int32_t delimiter = -1;
    switch (state) {
      case 0:
        if (end) return tdEndOfText;
        if (Comment()) return Enter(tdCOMMENT, 0, 3, 7);
        if (Markup()) return Enter(tdMARKUP, 0, 1, 8);
        // A word starts at a letter, a digit or a delimiter's opening part; it is entered without
        // consuming, so state 1 sees the same character again.
        if (LetterOrDigit(c) || DelimiterFirst() >= 0) return Enter(tdWORD, 0, 0, 1);
        if (Punctuation(c)) return Enter(tdPUNCTUATION, 0, 1, 2);
        ++pos_;  // separators and characters of no class lie between tokens
        return 0;
      case 1:
        if (end) return End(), 0;
        // A begin marker ends the word before it (not the word it starts).
        if (pos_ > stack_.back().token.offset && Marker(d_->beginMap, d_->beginMarkers)) return End(), 0;
        // A letter or digit opens a run token inside the word and is consumed into it; a delimiter
        // opens a span past its opening part.
        if (LetterOrDigit(c)) return Enter(tdRUN, 1, 0, 4), Consume(), 4;
        if ((delimiter = DelimiterFirst()) >= 0) {
          Enter(tdSPAN, 1, d_->delimiters[delimiter].parts[0].length, 5);
          stack_.back().delimiter = delimiter;
          return 5;
        }
        // An end marker ends the word and is then skipped, so it belongs to neither token.
        if ((n = EndOfWord()) > 0) return End(), pos_ += n, 0;
        if (Comment()) return Enter(tdCOMMENT, 1, 3, 7);
        if (Markup()) return Enter(tdMARKUP, 1, 1, 8);
        if (Punctuation(c)) return Enter(tdPUNCTUATION, 1, 1, 3);
        return End(), 0;
      case 2:
      case 3:
        // A punctuation token runs over consecutive punctuation, and inside a word (state 3) a
        // begin or end marker also stops it. The state then falls back to 0 or 1.
        if (end || !Punctuation(c) || DelimiterFirst() >= 0 || Comment() || Markup() ||
            (state == 3 && (Marker(d_->beginMap, d_->beginMarkers) || EndOfWord())))
          return End(), state == 2 ? 0 : 1;
        ++pos_;
        return state;
      case 4:
        if (end || EndOfWord() || Marker(d_->beginMap, d_->beginMarkers) || Comment() || Markup() ||
            DelimiterFirst() >= 0)
          return End(), 1;
        Consume();
        return 4;
      case 5: {
        if (end) return End(), 1;
        const TdDelimiter& span = d_->delimiters[stack_.back().delimiter];
        // A closing part is taken into the span before the span ends; a matching middle part is
        // skipped as a unit, so it cannot end the span.
        if ((n = Prefix(span.parts[2])) > 0) return pos_ += n, End(), 1;
        if ((n = Prefix(span.parts[1])) > 0) return pos_ += n, 5;
        if (EndOfWord() || Marker(d_->beginMap, d_->beginMarkers)) return End(), 1;
        if (LetterOrDigit(c)) return Enter(tdSPANRUN, 5, 0, 6), Consume(), 6;
        ++pos_;
        return 5;
      }
      case 6: {
        // The innermost token is the run; its parent span holds the delimiter.
        const TdDelimiter& span = d_->delimiters[stack_[stack_.size() - 2].delimiter];
        if (end || Prefix(span.parts[1]) || Prefix(span.parts[2]) || EndOfWord() ||
            Marker(d_->beginMap, d_->beginMarkers))
          return End(), 5;
        Consume();
        return 6;
      }
      case 7: {
        // A comment runs from "<~!" through the next '>', or to the end of the text; comments do
        // not nest.
        const void* close = end ? nullptr : std::memchr(text_ + pos_, '>', length_ - pos_);
        pos_ = close ? static_cast<uint32_t>(static_cast<const uint8_t*>(close) - text_) + 1 : length_;
        int32_t back = stack_.back().back;
        End();
        return back;
      }
      case 8: {
        // When markup is entered fresh, the '<' is already skipped and counts as depth 1: for
        // "<a<b>>" the depth goes 1, 2, 1, 0 and the token ends after the last '>'. If the text
        // ends first, markupDepth stays above 0 for the next run.
        if (d_->markupDepth == 0) d_->markupDepth = 1;
        while (pos_ < length_ && d_->markupDepth > 0) {
          if (text_[pos_] == '<') ++d_->markupDepth;
          else if (text_[pos_] == '>') --d_->markupDepth;
          ++pos_;
        }
        int32_t back = stack_.back().back;
        End();
        return back;
      }
    }
    return tdInvalidCharacter;
  }

  // A class table from the configuration wins; otherwise letters use the word-packing test, digits
  // are '0'-'9', separators use isspace, and classes 3 and 4 hold no characters.
  bool Is(int k, uint8_t c) const {
    if (d_->classes[k] != nullptr) return d_->classes[k][c] != 0;
    switch (k) {
      case 0: return indexwords::IsLetter(c);
      case 1: return c >= '0' && c <= '9';
      case 2: return std::isspace(c) != 0;
      default: return false;
    }
  }
  bool LetterOrDigit(uint8_t c) const { return Is(0, c) || Is(1, c); }
  bool Punctuation(uint8_t c) const {
    if (d_->classes[3] != nullptr) return d_->classes[3][c] != 0;
    // Without a table, punctuation is any nonzero byte that is neither a letter, a digit nor a
    // separator.
    return c != 0 && !Is(0, c) && !Is(1, c) && !Is(2, c);
  }
  bool Comment() const { return length_ - pos_ >= 3 && std::memcmp(text_ + pos_, "<~!", 3) == 0; }
  bool Markup() const { return markup_ && pos_ < length_ && text_[pos_] == '<'; }

  uint32_t Prefix(const FddText& t) const {
    // Empty parts never match, so a delimiter with fewer than three parts simply lacks the missing
    // ones.
    if (t.length == 0 || t.length > length_ - pos_) return 0;
    return std::memcmp(text_ + pos_, t.text, t.length) == 0 ? t.length : 0;
  }
  int32_t DelimiterFirst() const {
    if (pos_ >= length_) return -1;
    for (uint32_t i = 0; i < d_->delimiterCount; ++i)
      if (Prefix(d_->delimiters[i].parts[0])) return static_cast<int32_t>(i);
    return -1;
  }
  // The length of the marker of `list` at the position, when the map marks it (0: none). The
  // look-ahead stops at the end of the text.
  uint32_t Marker(Trie* map, const FddText& list) const {
    // in is zero-padded past the look-ahead. The map only tells whether some marker starts here,
    // and the longest marker of the list that is a prefix at this position gives the length.
    if (map == nullptr || pos_ >= length_) return 0;
    char in[cLOOK_AHEAD + 1] = {}, out[64];
    uint32_t look = std::min<uint32_t>(cLOOK_AHEAD, length_ - pos_);
    std::memcpy(in, text_ + pos_, look);
    if (static_cast<uint8_t>(*XcMapTranslate(map, out, in, sizeof out)) != 0xFF) return 0;
    uint32_t best = 0;
    for (const std::string& m : Markers(list))
      if (m.size() > best && Prefix(FddText{reinterpret_cast<const uint8_t*>(m.data()), uint32_t(m.size())}))
        best = static_cast<uint32_t>(m.size());
    return best;
  }
  uint32_t EndOfWord() const {
    uint32_t n = Marker(d_->endMap, d_->endMarkers);
    // The language's end markers are tried first; patterns count only when no end marker matched.
    for (uint32_t i = 0; n == 0 && i < d_->patternCount; ++i) n = Marker(d_->patternMaps[i], d_->patterns[i]);
    return n;
  }

  void Start(int32_t kind, int32_t back) {
    TdToken t{kind, tdNEITHER, reinterpret_cast<const char*>(text_ + pos_), pos_, 0};
    stack_.push_back(Open{d_->tokenCount++, t, back, -1});
  }
  // Starts a token, skips `skip` bytes of it and answers `next`.
  int32_t Enter(int32_t kind, int32_t back, uint32_t skip, int32_t next) {
    Start(kind, back);
    pos_ += skip;
    return next;
  }
  // Takes the character at the position into the innermost token.
  void Consume() {
    uint8_t c = text_[pos_++];
    int32_t& f = stack_.back().token.flags;
    // A character that is in no class is consumed but leaves the flags as they are.
    if (Is(0, c)) f = Combine(f, tdLETTERS);
    else if (Is(1, c)) f = Combine(f, tdDIGITS);
  }
  void End() {
    Open o = stack_.back();
    stack_.pop_back();
    o.token.length = pos_ - o.token.offset;
    // Tokens beyond the capacity are counted but not stored, so Run can report the count that is
    // needed.
    if (o.index < d_->capacity) d_->tokens[o.index] = o.token;
    if (!stack_.empty()) {
      TdToken& parent = stack_.back().token;
      // A finished child's letters and digits show in an enclosing word or span.
      if (parent.kind == tdWORD || parent.kind == tdSPAN) parent.flags = Combine(parent.flags, o.token.flags);
    }
  }

  Decomposer* d_;
  const uint8_t* text_;
  uint32_t length_;
  bool markup_;
  uint32_t pos_ = 0;
  std::vector<Open> stack_;
};

void SetCapacity(Decomposer* d, uint32_t capacity) {
  // Replaces the token buffer; tokens stored in the old one are not kept.
  FreeBlock(d->tokens);
  d->capacity = capacity;
  // Room for at least one token is allocated, even for capacity 0.
  d->tokens = static_cast<TdToken*>(
      mmLock(mmAlloc(static_cast<uint32_t>(capacity ? capacity : 1) * sizeof(TdToken), mmBLOCK, cTD_CATEGORY, 0)));
}

}  // namespace

bool TdBuild(Config* c, const FddView* view, uint32_t charSet, uint32_t language, Decomposer* d) {
  // The structure is zeroed first, so a failed build leaves nothing to free.
  std::memset(d, 0, sizeof *d);
  if (view == nullptr || charSet >= view->charSetCount || language >= view->charSets[charSet].languageCount)
    return false;
  const FddCharSet& set = view->charSets[charSet];
  const FddLanguage& lang = set.languages[language];
  ConfigActivate(c);
  std::string prefix;
  const char* all = ConfigGetItem(c, "C00.ALL");
  const char* l34 = ConfigGetItem(c, "L34");
  bool i4 = l34 != nullptr && ut_stricmp(l34, "I4") == 0;
  // For an I4 configuration whose C00.ALL names a PC set, the classes are read from the default
  // set's items.
  if (i4 && all != nullptr && ut_strnicmp(all, "PC", 2) == 0) prefix = "I1.DEF.";
  // A class the set does not define comes from the default set, else from the built-in classes.
  for (uint32_t k = 0; k < cTD_CLASSES; ++k) {
    // Tags read like C01.<set name>. A missing one falls back to I1.DEF.C0k.PC-437 and, failing
    // that, stays null, so Is uses the built-in tests.
    d->classes[k] = ReadClass(c, prefix + kClassItems[k] + "." + set.name);
    if (d->classes[k] == nullptr) d->classes[k] = ReadClass(c, std::string("I1.DEF.") + kClassItems[k] + ".PC-437");
  }
  ConfigDeActivate(c);
  d->beginMarkers = lang.beginMarkers;
  d->endMarkers = lang.endMarkers;
  d->beginMap = MarkerMap(lang.beginMarkers);
  d->endMap = MarkerMap(lang.endMarkers);
  d->delimiterCount = std::min<uint32_t>(lang.delimiterCount, cFDD_PARTS_MAX);
  for (uint32_t i = 0; i < d->delimiterCount; ++i) {
    const FddText& t = lang.delimiters[i];
    uint32_t part = 0, from = 0;
    // A delimiter's text holds up to three NUL-separated parts: the opening, a part skipped inside
    // the span, and the closing. "[" NUL NUL "]" gives "[", an empty part and "]".
    for (uint32_t j = 0; j <= t.length && part < 3; ++j) {
      if (j == t.length || t.text[j] == 0) {
        d->delimiters[i].parts[part++] = FddText{t.text + from, j - from};
        from = j + 1;
      }
    }
  }
  // Longest opening part first, so DelimiterFirst picks the longest match; the stable sort keeps
  // the language's order among equal lengths.
  std::stable_sort(d->delimiters, d->delimiters + d->delimiterCount,
                   [](const TdDelimiter& a, const TdDelimiter& b) { return a.parts[0].length > b.parts[0].length; });
  d->patternCount = std::min<uint32_t>(lang.patternCount, cFDD_PARTS_MAX);
  for (uint32_t i = 0; i < d->patternCount; ++i) {
    d->patterns[i] = lang.patterns[i];
    d->patternMaps[i] = MarkerMap(lang.patterns[i]);
  }
  return true;
}

void TdDestroy(Decomposer* d) {
  for (uint8_t*& table : d->classes) FreeBlock(table);
  // Entries of patternMaps beyond patternCount stay null from the zeroing.
  for (Trie* map : {d->beginMap, d->endMap, d->patternMaps[0], d->patternMaps[1], d->patternMaps[2]})
    if (map != nullptr) XcMapRelease(map);
  FreeBlock(d->tokens);
  std::memset(d, 0, sizeof *d);
}

uint32_t TdRun(const char* text, uint32_t length, Decomposer* d, Array* out, bool markup) {
  if (text == nullptr) length = 0;
  // A fresh Decomposer gets the default buffer on first use.
  if (d->tokens == nullptr) SetCapacity(d, d->capacity ? d->capacity : cTD_CAPACITY);
  // Run changes markupDepth, so the retry starts from the depth the text began with.
  const uint32_t depth = d->markupDepth;
  Driver(d, text, length, markup).Run();
  if (d->state == tdTokenCountError) {
    // The retry sizes the buffer to the count the first run found.
    SetCapacity(d, d->tokenCount);
    d->markupDepth = depth;
    Driver(d, text, length, markup).Run();
    if (d->state == tdTokenCountError) {
      NativeAssert("!(currDecomposer->state == tdTokenCountError)", __FILE__, __LINE__);
      // Should the retry overflow again, only the tokens that were stored are copied.
      d->tokenCount = d->capacity;
    }
  }
  uint32_t count = d->tokenCount;
  // An invalid character yields no records, even though tokens were found up to it.
  if (d->state == tdInvalidCharacter) {
    SetError(ecTdInvalidCharacter);
    count = 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const TdToken& t = d->tokens[i];
    TdTokenRecord r{};
    // Token text longer than cTD_TEXT_MAX is cut; flags and kind are copied whole.
    uint32_t n = std::min(t.length, cTD_TEXT_MAX);  // the cut counts every byte written
    std::memcpy(r.text, t.start, n);
    r.flags = t.flags;
    r.kind = t.kind;
    void* slot = ArrayOf(out, i);
    // The answer is then the number of records written so far.
    if (slot == nullptr) return i;  // the array could not grow
    std::memcpy(slot, &r, sizeof r);
  }
  if (d->capacity > cCAPACITY_LIMIT) SetCapacity(d, cTD_CAPACITY);
  return count;
}

uint32_t TdDecompose(Config* database, const TdColumn* column, const char* text, uint32_t length, Array* out,
                     Decomposer* dec) {
  ArrayActivate(out);
  uint32_t count = 0;
  // A caller's Decomposer keeps the markup depth between calls. A temporary one is built and
  // destroyed for each text, and the answer is 0 when the column cannot be built.
  if (dec != nullptr) {
    count = TdRun(text, length, dec, out);
  } else {
    Decomposer temporary;
    if (column != nullptr && TdBuild(database, column->view, column->charSet, column->language, &temporary)) {
      count = TdRun(text, length, &temporary, out);
      TdDestroy(&temporary);
    }
  }
  return count;
}

uint32_t TdCharSetList(Config* c, const char* field, SArray* out) {
  ConfigActivate(c);
  std::string value;
  if (field != nullptr) {
    std::string tag = std::string("C00.") + field;
    if (const char* v = ConfigGetItem(c, tag.c_str())) value = v;
  }
  // The field's own C00 item wins, then C00.ALL, then pc-437.
  if (value.empty()) {
    const char* v = ConfigGetItem(c, "C00.ALL");
    value = v ? v : "pc-437";
  }
  ConfigDeActivate(c);
  uint32_t count = 0;
  std::string item;
  // Items are split on commas, with leading and trailing blanks dropped: " pc-437 , ,x" gives
  // "pc-437" and "x".
  for (size_t i = 0; i <= value.size(); ++i) {
    if (i == value.size() || value[i] == ',') {
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (!item.empty()) SArraySet(out, count++, item.c_str());
      item.clear();
    } else if (!(item.empty() && value[i] == ' ')) {
      item.push_back(value[i]);
    }
  }
  return count;
}

int32_t TdClassify(mmHandle database, const char* text, uint32_t length, const char* field, const char* ignore) {
  auto* c = static_cast<Config*>(mmLock(database));
  SArray sets;
  SArrayPtrCreate(&sets);
  SArrayActivate(&sets);
  uint32_t count = TdCharSetList(c, field, &sets);
  std::string set = count == 1 ? SArrayOf(&sets, 0) : "";
  SArrayDeActivate(&sets);
  SArrayDestroy(&sets);
  int32_t result = tdNEITHER;
  // Classification needs exactly one character set; with any other count it answers tdNEITHER.
  if (count != 1) {
    NativeAssert("nmOfCharSets == 1", __FILE__, __LINE__);
    mmUnlock(database);
    return result;
  }
  ConfigActivate(c);
  uint8_t tables[2][256];
  for (int k = 0; k < 2; ++k) {
    std::string tag = std::string(kClassItems[k]) + "." + set;
    // Missing letter and digit items are stored as 257-byte tables of 0 and 1 built from the
    // built-in tests, so later calls find them.
    if (ConfigGetItemLength(c, tag.c_str()) < 256) {  // made once from the built-in classification
      uint8_t item[257] = {};
      for (int b = 0; b < 256; ++b)
        item[b] = (k == 0 ? indexwords::IsLetter(static_cast<unsigned char>(b)) : b >= '0' && b <= '9') ? 1 : 0;
      ConfigStoreItem(c, tag.c_str(), item, sizeof item);
    }
    std::memcpy(tables[k], ConfigGetItem(c, tag.c_str()), 256);
  }
  ConfigDeActivate(c);
  mmUnlock(database);
  for (uint32_t i = 0; i < length; ++i) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    // Bytes listed in ignore are skipped; byte 0 is tested apart because strchr would find the
    // string's terminator.
    if (ignore != nullptr && b != 0 && std::strchr(ignore, b) != nullptr) continue;
    if (tables[0][b]) result = Combine(result, tdLETTERS);
    else if (tables[1][b]) result = Combine(result, tdDIGITS);
  }
  return result;
}
