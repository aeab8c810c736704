/*
 * Turns a record's raw text into ESC-coded text. Control bytes become spaces, newlines, word and
 * sentence boundaries; embedded graphics and hot-link objects become hot links in the old form;
 * marks built from search hits are written before the words they point at. A TextfileCooker is
 * created, activated, given a recipe of cCOOK_ flags, and filled with raw text, which discards
 * earlier marks. It may then be spiced with marks and is cooked last, with Cooking making one pass
 * over a copy of the raw bytes. TextfileCookerFT instead strips a leading part code from the raw
 * text in place.
 */
#include "lib/db/local/cooker.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"

namespace {

constexpr char cEsc = 0x1B;
constexpr unsigned char cRefOpen = 0xF0, cRefClose = 0xFF;

// A mark's position is its sentence and word byte. When `first` is set, the mark is written as ESC
// first ESC second ESC 0xFF, otherwise as ESC second. A nonzero `closing` is written as ESC
// closing when the mark is closed.
struct Mark {
  uint8_t first, second, closing, sentence, word;
};
static_assert(sizeof(Mark) == 5, "marks are 5 bytes");

// Orders marks by sentence, then by word. Apply depends on this ascending order to skip past marks
// with a single forward index.
int CompareMarks(const void* a, const void* b) {
  const auto* x = static_cast<const Mark*>(a);
  const auto* y = static_cast<const Mark*>(b);
  if (x->sentence != y->sentence) return x->sentence < y->sentence ? -1 : 1;
  if (x->word != y->word) return x->word < y->word ? -1 : 1;
  return 0;
}

// Little-endian reads: the bytes 0x34 0x12 give 0x1234.
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24); }

// Without a raw array the copy keeps RawTextLength zero bytes, which Run turns into spaces.
std::vector<uint8_t> RawBytes(TextfileCooker* tc) {
  std::vector<uint8_t> raw(tc->RawTextLength);
  if (tc->raw && !raw.empty()) ArrayMemcpyFrom(tc->raw, 0, raw.data(), static_cast<uint32_t>(raw.size()));
  return raw;
}

class Cooking {
 public:
  Cooking(TextfileCooker* tc, bool from1, bool upper) : tc_(tc), upper_(upper) {
    // Only the sentence counter and the first sentence's word counter depend on from1, because
    // SentenceStart always resets word_ to 1.
    sentence_ = word_ = from1 ? 1 : 0;
    if (tc->haveMarks)
      for (uint32_t i = 0; i < tc->markCount; ++i) {
        Mark m;
        ArrayGet(&tc->marks, i, &m);
        marks_.push_back(m);
      }
  }

  std::string Run(const std::vector<uint8_t>& raw) {
    // A pending start emits ESC S before any text.
    if (tc_->pendingStart) Esc('S');
    size_t objectEnd = SIZE_MAX;  // where the text of a written reference ends
    for (size_t i = 0; i < raw.size();) {
      // When the text of a written object ends, its link is closed with ESC 0xF0 ESC l ESC 0xFF.
      if (i == objectEnd) {
        Esc(char(cRefOpen)), Esc('l'), Esc(char(cRefClose));
        objectEnd = SIZE_MAX;
      }
      uint8_t c = raw[i];
      switch (c) {
        case 0x00: case 0x03: case 0x04: case 0x07: case 0x08: case 0x09: case ' ':
          out_ += ' ';
          inWord_ = false;
          ++i;
          break;
        // Only 0x01 advances the word counter. Spaces end a word for StartsWord but keep its
        // number, so marks count words by 0x01 separators.
        case 0x01:
          Close();
          ++word_;
          inWord_ = false;
          ++i;
          break;
        case 0x02:
          i = SentenceStart(raw, i + 1);
          break;
        case 0x05:
          ++i;
          break;
        case 0x06:
          i = Object(raw, i, &objectEnd);
          break;
        case 0x0A: case 0x0D: {
          out_ += '\n';
          inWord_ = false;
          size_t n = i + 1;
          // A CR LF or LF CR pair gives one newline, while CR CR gives two. In line mode 1, every
          // line starts a new sentence.
          if (n < raw.size() && (raw[n] == 0x0A || raw[n] == 0x0D) && raw[n] != c) ++n;
          i = tc_->lineMode == 1 ? SentenceStart(raw, n) : n;
          break;
        }
        case uint8_t(cEsc): {
          // ESC codes are copied whole; a reference runs up to its ESC 0xFF.
          size_t n = i + 2;
          // A reference is copied through its closing ESC 0xFF. Other ESC codes are copied as two
          // bytes. Either is clipped at the raw text's end.
          if (i + 1 < raw.size() && raw[i + 1] == cRefOpen) {
            while (n + 1 < raw.size() && !(raw[n] == uint8_t(cEsc) && raw[n + 1] == cRefClose)) ++n;
            n += 2;
          }
          if (n > raw.size()) n = raw.size();
          out_.append(reinterpret_cast<const char*>(raw.data() + i), n - i);
          i = n;
          break;
        }
        default:
          if (!inWord_ && StartsWord(c)) {
            inWord_ = true;
            Apply();
          }
          out_ += char(c);
          ++i;
      }
    }
    // An object text that runs to the end of the raw text still gets its closing link.
    if (objectEnd != SIZE_MAX) Esc(char(cRefOpen)), Esc('l'), Esc(char(cRefClose));
    Close();
    return out_;
  }

 private:
  void Esc(char code) {
    out_ += cEsc;
    out_ += code;
  }

  bool StartsWord(uint8_t c) const {
    if (c < 0x80) return std::isalnum(c) != 0;
    // Bytes from 0x80 upward start a word, except 0xB0..0xDF when upperRange is set.
    return !(upper_ && c >= 0xB0 && c <= 0xDF);
  }

  size_t SentenceStart(const std::vector<uint8_t>& raw, size_t i) {
    ++sentence_;
    word_ = 1;
    inWord_ = false;
    // Without cCOOK_SENTENCES, nothing is written and the following spaces and newlines are kept.
    if (tc_->recipe & cCOOK_SENTENCES) {
      while (i < raw.size() && (raw[i] == ' ' || raw[i] == 0x0A || raw[i] == 0x0D)) ++i;
      Esc('S');
    }
    return i;
  }

  // The mark of this word, if any, then the word mark.
  void Apply() {
    // First skips the marks of earlier words. Then it writes at most one mark for this word,
    // passing over hit marks ('H') unless cCOOK_HITMARKS is set. Any further marks at this
    // position are skipped by the next call.
    while (next_ < marks_.size() && (marks_[next_].sentence < sentence_ ||
                                     (marks_[next_].sentence == sentence_ && marks_[next_].word < word_)))
      ++next_;
    while (next_ < marks_.size() && marks_[next_].sentence == sentence_ && marks_[next_].word == word_) {
      const Mark& m = marks_[next_++];
      if (m.second == 'H' && !(tc_->recipe & cCOOK_HITMARKS)) continue;
      // A mark still open from an earlier word is closed first, so marks never nest.
      Close();
      if (m.first) Esc(char(m.first));
      Esc(char(m.second));
      if (m.first) Esc(char(cRefClose));
      closing_ = m.closing;
      open_ = true;
      break;
    }
    if (tc_->recipe & cCOOK_WORDS) Esc('W');
  }

  void Close() {
    if (!open_) return;
    if (closing_) Esc(char(closing_));
    open_ = false;
  }

  // An embedded object: header, reference number, for a hot link four more numbers, then its
  // text. A header or text running past the raw text ends it there.
  size_t Object(const std::vector<uint8_t>& raw, size_t i, size_t* objectEnd) {
    if (i + 1 >= raw.size()) return raw.size();
    uint8_t type = raw[i + 1];
    if (type != 'G' && type != 'H') BadEnd(288);
    // Header layout: 0x06, type, a text length at offset 5, a reference at offset 7. A hot link
    // ('H') adds two 16-bit values and two bytes at offsets 11 to 16.
    size_t head = type == 'G' ? 11 : 17;
    if (i + head > raw.size()) return raw.size();
    uint16_t textLength = LE16(&raw[i + 5]);
    uint32_t reference = LE32(&raw[i + 7]);
    bool write = (tc_->recipe & (type == 'G' ? cCOOK_GRAPHICS : cCOOK_HOTLINKS)) != 0;
    // When the recipe leaves this kind out, only the header is dropped, and the object's text is
    // then cooked as ordinary text.
    if (!write) return i + head;
    char number[16];
    Esc(char(cRefOpen)), Esc('L'), Esc('D');
    out_ += tc_->name;
    Esc(type == 'G' ? 'G' : 'X');
    std::snprintf(number, sizeof number, "%lu", static_cast<unsigned long>(reference));
    out_ += number;
    if (type == 'H') {
      // For example, reference 42 with values 1, 2, 3, 4 writes ESC X "42,1,2,3,4". This is the
      // old form that HotlinkConvertOldStyle rewrites.
      unsigned values[4] = {LE16(&raw[i + 11]), LE16(&raw[i + 13]), raw[i + 15], raw[i + 16]};
      for (unsigned v : values) {
        std::snprintf(number, sizeof number, ",%u", v);
        out_ += number;
      }
    }
    size_t text = i + head;
    // An empty text closes the link at once. Otherwise ESC P opens a payload, and Run closes it at
    // objectEnd.
    if (textLength == 0 || text >= raw.size()) {
      Esc('l'), Esc(char(cRefClose));
    } else {
      Esc('P'), Esc(char(cRefClose));
      *objectEnd = text + textLength < raw.size() ? text + textLength : raw.size();
    }
    return text;
  }

  TextfileCooker* tc_;
  bool upper_;
  std::vector<Mark> marks_;
  size_t next_ = 0;
  uint32_t sentence_, word_;
  bool inWord_ = false, open_ = false;
  uint8_t closing_ = 0;
  std::string out_;
};

}  // namespace

void TextfileCookerPtrCreate(TextfileCooker* tc, const char* name, int lineMode) {
  std::memset(static_cast<void*>(tc), 0, sizeof *tc);
  tc->lineMode = lineMode;
  // The name is cut to at most 75 characters.
  if (name) std::snprintf(tc->name, sizeof tc->name, "%.75s", name);
}

mmHandle TextfileCookerCreate(const char* name, int lineMode) {
  mmHandle h = mmAlloc(sizeof(TextfileCooker), mmBLOCK | mmZERO, 13, 0);
  if (h == mmHNULL) return mmHNULL;
  TextfileCookerPtrCreate(static_cast<TextfileCooker*>(mmLock(h)), name, lineMode);
  mmUnlock(h);
  return h;
}

void TextfileCookerActivate(TextfileCooker* tc) { ++tc->ActivateCount; }

static void DropMarks(TextfileCooker* tc) {
  if (!tc->haveMarks) return;
  ArrayDeActivate(&tc->marks);
  ArrayDestroy(&tc->marks, 0);
  tc->haveMarks = false;
  tc->markCount = 0;
}

void TextfileCookerDeActivate(TextfileCooker* tc) {
  (void)CoreDeActivateLast(tc);
  DropMarks(tc);
}

void TextfileCookerDestroy(TextfileCooker* tc) {
  if (!CoreAssertInactive(tc)) return;
  DropMarks(tc);
}

void TextfileCookerSetRecipe(TextfileCooker* tc, uint32_t flags, uint32_t value) {
  if (!CoreAssertActive(tc)) return;
  tc->recipe = flags;
  tc->recipeValue = value;
}

void TextfileCookerFill(TextfileCooker* tc, Array* raw, uint32_t length) {
  if (!CoreAssertActive(tc)) return;
  // The raw array is kept by pointer, not copied. Earlier marks are dropped, so Spice has to
  // follow Fill.
  tc->raw = raw;
  tc->RawTextLength = length;
  DropMarks(tc);
}

void TextfileCookerSpice(TextfileCooker* tc, uint8_t first, uint8_t second, uint8_t closing, uint32_t start,
                         uint32_t end, Array* hits) {
  // Each hit needs at least 6 bytes: a 4-byte key, then the sentence byte and the word byte.
  if (!CoreAssertActive(tc) || end == 0 || !hits || hits->elementSize < 6) return;
  bool existed = tc->haveMarks;
  if (!existed) {
    ArrayPtrCreate(&tc->marks, sizeof(Mark), mmHNULL, 0);
    ArrayActivate(&tc->marks);
    tc->haveMarks = true;
  }
  std::vector<uint8_t> hit(hits->elementSize);
  uint32_t key = 0;
  for (uint32_t i = start; i < end; ++i) {
    ArrayGet(hits, i, hit.data());
    uint32_t k;
    std::memcpy(&k, hit.data(), 4);
    // Only the leading run of hits with the start hit's key is taken. For example, keys 7, 7, 9
    // over hits 0..3 give two marks.
    if (i == start) key = k;
    else if (k != key) break;
    Mark m{first, second, closing, hit[4], hit[5]};
    std::memcpy(ArrayOf(&tc->marks, tc->markCount), &m, sizeof m);
    ++tc->markCount;
  }
  // Marks are sorted only when some already existed before this call, so a first batch stays in
  // hit order.
  if (existed) ArrayQsort(&tc->marks, tc->markCount, CompareMarks);
}

uint32_t TextfileCookerCook(TextfileCooker* tc, Array* out, uint32_t* length, bool countFrom1, bool frame,
                            bool upperRange) {
  // Zeroed first, so an inactive cooker reports length 0.
  if (length) *length = 0;
  if (!CoreAssertActive(tc)) return 0;
  std::string text = Cooking(tc, countFrom1, upperRange).Run(RawBytes(tc));
  // Framing wraps the text in ESC E and ESC e, adding four bytes to the returned length.
  if (frame) text = std::string{cEsc, 'E'} + text + std::string{cEsc, 'e'};
  if (!text.empty()) ArrayMemcpyTo(out, 0, text.data(), static_cast<uint32_t>(text.size()));
  if (length) *length = static_cast<uint32_t>(text.size());
  return static_cast<uint32_t>(text.size());
}

void TextfileCookerFT(TextfileCooker* tc, FtPart* part) {
  if (!CoreAssertActive(tc)) return;
  if (tc->RawTextLength < 3) {
    NativeAssert("tc->RawTextLength >= 3", __FILE__, __LINE__);
    return;
  }
  std::vector<uint8_t> raw = RawBytes(tc);
  // A part code is "T?" at the start, or two bytes after a leading byte: both go.
  bool leading = raw[0] == 'T';
  // For example, "xS3abc" sets section 3 and leaves "abc". "TBabc" sets the table flag and leaves
  // "abc".
  size_t at = leading ? 0 : 1, removed = leading ? 2 : 3;
  char a = char(raw[at]), b = char(raw[at + 1]);
  if (a == 'S') {
    if (std::isdigit(static_cast<unsigned char>(b))) part->section = b - '0';
  } else if (a == 'T' && b == 'B') {
    part->table = true;
  }
  raw.erase(raw.begin(), raw.begin() + removed);
  // The shorter text is written from offset 0. Bytes of the array past the new length are left as
  // they were.
  if (!raw.empty()) ArrayMemcpyTo(tc->raw, 0, raw.data(), static_cast<uint32_t>(raw.size()));
  tc->RawTextLength -= static_cast<uint32_t>(removed);
}
