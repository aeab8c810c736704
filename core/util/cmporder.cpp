// Collation order table, base-40 packing and comparisons by weight.
#include "core/util/cmporder.h"

#include <climits>
#include <cstring>
#include <initializer_list>

#include "core/mmflat/mm.h"
#include "core/mmflat/errtrap.h"

// The index is the base-40 code: 0 blank, 1 '.', 2 '-', 3-28 'A'-'Z', 29-38 '0'-'9', 39 '@'.
// decompress2to3 maps each code back through it, and the 41st byte holds the terminator.
const char cCmpAlphabet[41] = " .-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@";

namespace {

// The preset table: letters 3..28 (both cases), digits 29..38, '.' 1, '-' 2, '@' 39, the
// accented letters of code page 437 folded to their base letter, every other byte 0.
struct OrderTable {
  unsigned char w[256];
  constexpr OrderTable() : w() {
    for (int c = 'A'; c <= 'Z'; ++c) {
      w[c] = static_cast<unsigned char>(c - 'A' + 3);
      w[c - 'A' + 'a'] = static_cast<unsigned char>(c - 'A' + 3);
    }
    for (int c = '0'; c <= '9'; ++c) w[c] = static_cast<unsigned char>(c - '0' + 29);
    w['.'] = 1;
    w['-'] = 2;
    w['@'] = 39;
    auto fold = [this](std::initializer_list<int> codes, char base) {
      for (int code : codes) w[code] = static_cast<unsigned char>(base - 'A' + 3);
    };
    fold({0x80, 0x87}, 'C');
    fold({0x81, 0x96, 0x97, 0x9A, 0xA3}, 'U');
    fold({0x82, 0x88, 0x89, 0x8A, 0x90}, 'E');
    fold({0x83, 0x84, 0x85, 0x86, 0x8E, 0x8F, 0x91, 0x92, 0xA0, 0xA6}, 'A');
    fold({0x8B, 0x8C, 0x8D, 0xA1}, 'I');
    fold({0x93, 0x94, 0x95, 0x99, 0xA2, 0xA7}, 'O');
    fold({0x98}, 'Y');
    fold({0xA4, 0xA5}, 'N');
  }
};

OrderTable gOrder;

// Weights of 40 and up become 0, which keeps each code below 40. The largest unit is then
// 39*1600+39*40+39 = 63999, which fits in 16 bits.
inline unsigned Code(char c) {
  unsigned w = gOrder.w[static_cast<unsigned char>(c)];
  return w < 40 ? w : 0;  // a replaced table may hold weights outside the alphabet
}

}  // namespace

const unsigned char* CmpOrderTable() { return gOrder.w; }

void CmpOrderSet(const unsigned char* table) { std::memcpy(gOrder.w, table, sizeof gOrder.w); }

void CmpOrderGet(unsigned char* target) {
  std::memcpy(target, gOrder.w, sizeof gOrder.w);
  // Only the copy has 'a'..'z' zeroed; the live table keeps its lower-case weights.
  std::memset(target + 'a', 0, 'z' - 'a' + 1);
}

// Packs three codes per unit as c0*1600+c1*40+c2, high byte first, and answers 2*ceil(length/3)
// bytes with no terminator. For example, "CAT" gives 5*1600+3*40+22 = 8142, the bytes 0x1F 0xCE; a
// short last group packs blanks in its missing places.
int compress3to2(unsigned char* target, const char* text, int length) {
  int out = 0;
  for (int i = 0; i < length; i += 3) {
    unsigned unit = Code(text[i]) * 1600;
    if (i + 1 < length) unit += Code(text[i + 1]) * 40;
    if (i + 2 < length) unit += Code(text[i + 2]);
    target[out++] = static_cast<unsigned char>(unit >> 8);
    target[out++] = static_cast<unsigned char>(unit & 0xFF);
  }
  return out;
}

int decompress2to3(char* target, const unsigned char* packed, int bytes) {
  if (bytes & 1) BadEnd(0x0105);
  int n = 0;
  for (int i = 0; i + 1 < bytes; i += 2) {
    unsigned unit = (static_cast<unsigned>(packed[i]) << 8) | packed[i + 1];
    // A unit beyond cCmpMaxUnit answers -1 with target emptied, whatever was unpacked before it.
    if (unit > cCmpMaxUnit) {
      target[0] = '\0';
      return -1;
    }
    target[n++] = cCmpAlphabet[unit / 1600];
    target[n++] = cCmpAlphabet[unit / 40 % 40];
    target[n++] = cCmpAlphabet[unit % 40];
  }
  while (n > 0 && target[n - 1] == ' ') --n;
  // Trailing blanks were dropped just before, including those padding a short last group, so the
  // answer is the trimmed length. Target needs bytes/2*3+1 bytes.
  target[n] = '\0';
  return n;
}

int UCD_compress3to2(unsigned char* target, const char* text, int length) {
  std::memcpy(target, text, static_cast<size_t>(length));
  target[length] = 0;
  return length;
}

int UCD_decompress2to3(char* target, const unsigned char* text, int length) {
  std::memcpy(target, text, static_cast<size_t>(length));
  target[length] = '\0';
  return length;
}

int CmpOrderNCompare(const char* a, const char* b, int n) {
  const auto* x = reinterpret_cast<const unsigned char*>(a);
  const auto* y = reinterpret_cast<const unsigned char*>(b);
  for (; n > 0; --n, ++x, ++y) {
    // When either string ends, equal ends tie; otherwise the longer string is greater, so "ab"
    // sorts before "abc".
    if (*x == 0 || *y == 0) return *x == *y ? 0 : (*x ? 1 : -1);
    // Bytes of equal weight tie, so "Cat" equals "CAT", and two unlisted bytes (both weight 0)
    // compare equal.
    int d = gOrder.w[*x] - gOrder.w[*y];
    if (d) return d;
  }
  return 0;
}

int CmpOrderCompare(const char* a, const char* b) { return CmpOrderNCompare(a, b, INT_MAX); }

// Suits qsort: both arguments point at mmHandles whose text is locked for the compare and unlocked
// after it.
int CmpOrderQcompare(const void* handleA, const void* handleB) {
  mmHandle a = *static_cast<const mmHandle*>(handleA);
  mmHandle b = *static_cast<const mmHandle*>(handleB);
  int r = CmpOrderCompare(static_cast<const char*>(mmLock(a)), static_cast<const char*>(mmLock(b)));
  mmUnlockRO(a);
  mmUnlockRO(b);
  return r;
}

int CmpOrderBcompare(const void* text, const void* handle) {
  mmHandle h = *static_cast<const mmHandle*>(handle);
  int r = CmpOrderCompare(static_cast<const char*>(text), static_cast<const char*>(mmLock(h)));
  mmUnlockRO(h);
  return r;
}

// Writes weight+1 for each byte, so preset weights give 1..40 and never a zero byte. No terminator
// is written, so target needs strlen(word) bytes.
void CmpConvertWord(unsigned char* target, const char* word) {
  for (const auto* p = reinterpret_cast<const unsigned char*>(word); *p; ++p)
    *target++ = static_cast<unsigned char>(gOrder.w[*p] + 1);
}

int StrCopySize(char* target, const char* text) {
  size_t n = std::strlen(text) + 1;
  std::memcpy(target, text, n);
  return static_cast<int>(n);
}

int Cmp3To2Normalize(char* target, const char* text) {
  auto alnum = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  int n = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    unsigned char c = *p;
    // Letters and digits are kept, with lower case raised to upper. A blank, '-' or '.' is kept
    // only right after one of them, so leading separators and runs of separators vanish.
    if (alnum(c)) {
      target[n++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else if ((c == ' ' || c == '-' || c == '.') && n > 0 &&
               alnum(static_cast<unsigned char>(target[n - 1]))) {
      target[n++] = static_cast<char>(c);
    }
  }
  while (n > 0 && target[n - 1] == ' ') --n;
  // After trailing blanks go, inner blanks become '-' and are counted. For example, " new york."
  // gives "NEW-YORK." and answers 1.
  int hyphens = 0;
  for (int i = 0; i < n; ++i) {
    if (target[i] == ' ') target[i] = '-';
    if (target[i] == '-') ++hyphens;
  }
  // With no hyphen, one is appended and 0 is answered, so "abc " gives "ABC-". Target needs
  // strlen(text)+2 bytes.
  if (hyphens == 0) target[n++] = '-';
  target[n] = '\0';
  return hyphens;
}
