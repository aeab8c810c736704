/*
 * Encodes a bracketed text notation of ASN.1 values as BER into a reverse buffer, so each
 * element's content is written before its length and tag, which puts the tag first in the output.
 * TextEncoder::Items walks the text: "[class number]" sets a pending tag, "{...}" or "(...)"
 * encodes a constructed group by recursion, and a primitive item (quoted string, 'hex',
 * %bits'hex', <integer>, #real#, T or F, |dotted oid|) uses the pending tag. "!...!" is a comment.
 * Results are the index where encoding stopped or a negative code. Asn1TextToBer replaces a text
 * beginning "!ASN1!" with its BER in place.
 */
#include "z3950/codec/asn1text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "z3950/codec/ber.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/rvsbuf.h"

namespace {

// Negative results of Items and Asn1TextEncode; any result of zero or more is an index into the
// text.
constexpr long kWriteError = -1;
constexpr long kUnterminated = -2;
constexpr long kNoTag = -3;
constexpr long kBadItem = -4;
constexpr int kMaxGroupDepth = 64;

bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index of the first `c` in s[from..n), or n.
size_t Find(const char* s, size_t n, size_t from, char c) {
  for (size_t i = from; i < n; ++i) {
    if (s[i] == c) return i;
  }
  return n;
}

// Parses an unsigned C integer (decimal, 0x hex, 0 octal) at s[*i..n); false without digits
// or beyond `max`.
bool ParseUnsigned(const char* s, size_t n, size_t* i, uint64_t max, uint64_t* out) {
  size_t k = *i;
  unsigned base = 10;
  // As in C, "0x" selects hex and a bare leading "0" octal; that 0 is itself read as an octal
  // digit, so "0" parses as zero.
  if (k + 1 < n && s[k] == '0' && (s[k + 1] == 'x' || s[k + 1] == 'X')) {
    base = 16;
    k += 2;
  } else if (k < n && s[k] == '0') {
    base = 8;
  }
  const size_t digitsAt = k;
  uint64_t v = 0;
  for (; k < n; ++k) {
    const int d = HexValue(static_cast<unsigned char>(s[k]));
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    v = v * base + static_cast<unsigned>(d);
    if (v > max) return false;
  }
  // Fails when no digit follows the prefix, e.g. "0x" alone.
  if (k == digitsAt) return false;
  *out = v;
  *i = k;
  return true;
}

// A C integer filling s[from..to) (white space around it allowed).
bool ParseInteger(const char* s, size_t from, size_t to, int64_t* out) {
  size_t i = from;
  while (i < to && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  bool negative = false;
  if (i < to && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  uint64_t v = 0;
  // The negative limit is one larger so that INT64_MIN, whose magnitude 2^63 exceeds INT64_MAX,
  // still parses; 0 - v then wraps back to it.
  if (!ParseUnsigned(s, to, &i, negative ? static_cast<uint64_t>(INT64_MAX) + 1 : INT64_MAX, &v)) return false;
  while (i < to && IsSpace(static_cast<unsigned char>(s[i]))) ++i;
  if (i != to) return false;
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

bool ParseReal(const char* s, size_t from, size_t to, double* out) {
  // strtod needs a NUL-terminated string, so at most 64 characters are copied into a local buffer;
  // longer reals are refused.
  if (to - from > 64) return false;
  char text[72];
  std::memcpy(text, s + from, to - from);
  text[to - from] = '\0';
  char* end = nullptr;
  *out = std::strtod(text, &end);
  if (end == text) return false;
  while (IsSpace(static_cast<unsigned char>(*end))) ++end;
  // Only white space may follow the number, and results that are not finite are refused, e.g.
  // "#1e999#" overflows to infinity and fails.
  return *end == '\0' && std::isfinite(*out);
}

// Octets from pairs of hexadecimal digits in s[from..to).
bool ParseHex(const char* s, size_t from, size_t to, std::string* out) {
  // An odd number of digits cannot form whole octets, e.g. "'ABC'" fails.
  if ((to - from) % 2 != 0) return false;
  for (size_t i = from; i < to; i += 2) {
    const int hi = HexValue(static_cast<unsigned char>(s[i]));
    const int lo = HexValue(static_cast<unsigned char>(s[i + 1]));
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Writes the two's-complement octets of v, least significant first, into the reverse buffer, so
// they come out most significant first. It stops at the shortest form whose top bit still shows
// the sign: 127 gives 7F, 128 gives 00 80, -128 gives 80, -129 gives FF 7F.
unsigned long IntegerContent(GenBuf* b, int64_t v) {
  unsigned long n = 0;
  for (;;) {
    BufPutByteRvs(b, static_cast<unsigned char>(v & 0xFF));
    ++n;
    const int64_t rest = v >> 8;  // arithmetic shift keeps the sign
    if ((rest == 0 && (v & 0x80) == 0) || (rest == -1 && (v & 0x80) != 0)) return n;
    v = rest;
  }
}

// A tag read from "[...]" that waits for the item it applies to; pending is cleared once an
// element uses it.
struct Tag {
  bool pending = false;
  int tagClass = cBER_CONTEXT;
  uint32_t number = 0;
};

class TextEncoder {
 public:
  TextEncoder(const char* s, size_t n, GenBuf* b) : s_(s), n_(n), b_(b) {}

  // Encodes items from s_[i] up to the end of the text or a closing bracket; answers the
  // index where it stopped or a negative code. *written gets the octets written.
  long Items(size_t i, int depth, bool groupStart, unsigned long* written) {
    Tag tag;
    *written = 0;
    bool first = groupStart;
    for (;;) {
      while (i < n_ && IsSpace(static_cast<unsigned char>(s_[i]))) ++i;
      if (i >= n_ || s_[i] == '}' || s_[i] == ')') break;
      const char c = s_[i];
      const bool atGroupStart = first;
      first = false;
      if (c == '!') {
        const size_t end = Find(s_, n_, i + 1, '!');
        if (end == n_) return kUnterminated;
        i = end + 1;
        first = atGroupStart;  // a comment does not count as an item
        continue;
      }
      if (c == '[') {
        // A second tag arriving before any item closes the first one as an empty element: "[1] [2]
        // "x"" writes [1] with length 0, then [2] holding "x".
        if (tag.pending) *written += EmptyElement(tag);
        const size_t end = Find(s_, n_, i + 1, ']');
        if (end == n_) return kUnterminated;
        if (!ParseTag(i + 1, end, &tag)) return kBadItem;
        i = end + 1;
        continue;
      }
      if (c == '{' || c == '(') {
        if (!tag.pending) {
          // An untagged group is allowed only as the first item of a group and then becomes
          // universal 16 (SEQUENCE); anywhere else, including the top level, it fails with kNoTag.
          if (!atGroupStart) return kNoTag;
          tag = Tag{true, cBER_UNIVERSAL, 16};
        }
        // Nesting deeper than 64 levels stops the recursion and is reported as unterminated.
        if (depth >= kMaxGroupDepth) return kUnterminated;
        unsigned long inner = 0;
        // The inner call stops at the first closing bracket of either kind; the check below
        // rejects a mismatch such as "{ ... )".
        const long stop = Items(i + 1, depth + 1, true, &inner);
        if (stop < 0) return stop;
        const size_t close = static_cast<size_t>(stop);
        if (close >= n_ || s_[close] != (c == '{' ? '}' : ')')) return kUnterminated;
        *written += inner + BerEncLengthRvs(b_, inner) + BerEncTagRvs(b_, tag.tagClass, true, tag.number);
        tag.pending = false;
        i = close + 1;
        continue;
      }
      std::string content;
      size_t next = i;
      const long rc = Primitive(i, &content, &next);
      if (rc < 0) return rc;
      if (!tag.pending) return kNoTag;
      BufPutSegRvs(b_, content.data(), content.size());
      *written += content.size() + BerEncLengthRvs(b_, content.size()) +
                  BerEncTagRvs(b_, tag.tagClass, false, tag.number);
      tag.pending = false;
      i = next;
    }
    // A tag left over at the end of a group becomes an empty element, e.g. "{[1]}" holds a single
    // [1] of length zero.
    if (tag.pending) *written += EmptyElement(tag);
    return static_cast<long>(i);
  }

 private:
  unsigned long EmptyElement(Tag& tag) {
    tag.pending = false;
    return BerEncLengthRvs(b_, 0) + BerEncTagRvs(b_, tag.tagClass, true, tag.number);
  }

  // The inside of "[...]": class letter and number; the rest up to "]" is skipped.
  bool ParseTag(size_t i, size_t end, Tag* tag) {
    while (i < end && IsSpace(static_cast<unsigned char>(s_[i]))) ++i;
    int cls = cBER_CONTEXT;
    if (i < end) {
      switch (s_[i]) {
        case 'U': case 'u': cls = cBER_UNIVERSAL; ++i; break;
        case 'A': case 'a': cls = cBER_APPLICATION; ++i; break;
        case 'C': case 'c': cls = cBER_CONTEXT; ++i; break;
        case 'P': case 'p': cls = cBER_PRIVATE; ++i; break;
        default: break;
      }
    }
    while (i < end && IsSpace(static_cast<unsigned char>(s_[i]))) ++i;
    uint64_t number = 0;
    // The number must not exceed cBER_MAX_TAG; any text after it up to "]" is ignored.
    if (!ParseUnsigned(s_, end, &i, cBER_MAX_TAG, &number)) return false;
    *tag = Tag{true, cls, static_cast<uint32_t>(number)};
    return true;
  }

  // The content octets of a primitive item starting at s_[i]; *next is the index after it.
  long Primitive(size_t i, std::string* out, size_t* next) {
    const char c = s_[i];
    switch (c) {
      case '"': {
        size_t k = i + 1;
        for (;;) {
          if (k >= n_) return kUnterminated;
          if (s_[k] == '"') {
            // Inside a quoted string a doubled quote stands for one quote, so "a""b" gives a"b.
            if (k + 1 < n_ && s_[k + 1] == '"') {
              out->push_back('"');
              k += 2;
              continue;
            }
            break;
          }
          out->push_back(s_[k++]);
        }
        *next = k + 1;
        return 0;
      }
      case '\'': {
        const size_t end = Find(s_, n_, i + 1, '\'');
        if (end == n_) return kUnterminated;
        if (!ParseHex(s_, i + 1, end, out)) return kBadItem;
        *next = end + 1;
        return 0;
      }
      case '%': {
        size_t k = i + 1;
        uint64_t bits = 0;
        // %bits'hex' is a bit string. The hex must give exactly (bits+7)/8 octets, and the first
        // content octet counts the unused bits, e.g. %12'ABC0' gives 04 AB C0.
        if (!ParseUnsigned(s_, n_, &k, 1u << 24, &bits)) return kBadItem;
        // A missing quote after the bit count is reported as unterminated at the end of the text
        // and as a bad item anywhere else.
        if (k >= n_ || s_[k] != '\'') return k >= n_ ? kUnterminated : kBadItem;
        const size_t end = Find(s_, n_, k + 1, '\'');
        if (end == n_) return kUnterminated;
        std::string bytes;
        if (!ParseHex(s_, k + 1, end, &bytes) || bytes.size() != (bits + 7) / 8) return kBadItem;
        out->push_back(static_cast<char>((8 - bits % 8) % 8));
        *out += bytes;
        *next = end + 1;
        return 0;
      }
      case '<': {
        const size_t end = Find(s_, n_, i + 1, '>');
        if (end == n_) return kUnterminated;
        int64_t v = 0;
        if (!ParseInteger(s_, i + 1, end, &v)) return kBadItem;
        RvsBuffer tmp;
        IntegerContent(tmp.gen(), v);
        *out = tmp.str();
        *next = end + 1;
        return 0;
      }
      case '#': {
        const size_t end = Find(s_, n_, i + 1, '#');
        if (end == n_) return kUnterminated;
        double d = 0;
        if (!ParseReal(s_, i + 1, end, &d)) return kBadItem;
        RvsBuffer tmp;
        BEncAsnRealContent(tmp.gen(), &d);
        if (tmp.writeError()) return kWriteError;
        *out = tmp.str();
        *next = end + 1;
        return 0;
      }
      case 'T':
      case 'F':
        // T is the single octet FF and F the single octet 00.
        out->push_back(c == 'T' ? static_cast<char>(0xFF) : '\0');
        *next = i + 1;
        return 0;
      case '|': {
        const size_t end = Find(s_, n_, i + 1, '|');
        if (end == n_) return kUnterminated;
        if (!OidEncodeDotted(s_ + i + 1, end - i - 1, out)) return kBadItem;
        *next = end + 1;
        return 0;
      }
      default:
        return kBadItem;
    }
  }

  const char* s_;
  size_t n_;
  GenBuf* b_;
};

}  // namespace

// Fills *encodedLength only on success. The result is the index where encoding stopped, which
// falls short of length when a stray closing bracket ends the top level.
long Asn1TextEncode(const char* text, size_t length, GenBuf* b, unsigned long* encodedLength) {
  unsigned long written = 0;
  if (encodedLength != nullptr) *encodedLength = 0;
  if (text == nullptr) return kBadItem;
  TextEncoder encoder(text, length, b);
  const long rc = encoder.Items(0, 0, false, &written);
  if (rc < 0) return rc;
  if (BufWriteError(b)) return kWriteError;
  if (encodedLength != nullptr) *encodedLength = written;
  return rc;
}

int Asn1TextToBer(char* text, size_t* length) {
  // The "!ASN1!" marker is itself a comment in the notation, so the whole text, marker included,
  // goes to the encoder.
  if (text == nullptr || *length < 6 || std::memcmp(text, "!ASN1!", 6) != 0) return -1;
  RvsBuffer ber;
  unsigned long written = 0;
  const long rc = Asn1TextEncode(text, *length, ber.gen(), &written);
  // Text left unconsumed, e.g. after a stray "}", fails the conversion with -1.
  if (rc < 0 || static_cast<size_t>(rc) != *length) return -1;
  // The BER overwrites the text in place, so it may be no longer than the text; -2 reports that it
  // would not fit.
  if (ber.size() > *length) return -2;
  if (ber.size() > 0) std::memcpy(text, ber.data(), ber.size());
  *length = ber.size();
  return 0;
}
