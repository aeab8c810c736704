// Collation order table, base-40 packing and comparisons by weight.
#include "lib/util/cmporder.h"

#include <climits>
#include <cstring>

#include "lib/base/mm.h"
#include "lib/base/errtrap.h"
#include "lib/pack/base40.h"

const char cCmpAlphabet[41] = " .-ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@";
// Keeps the exported alphabet the same length as the packing library's.
static_assert(sizeof cCmpAlphabet == sizeof base40::kAlphabet);

namespace {

// The process-wide order table, preset to the packing weights.
constinit base40::Weights gOrder = base40::PresetWeights();

}  // namespace

const unsigned char* CmpOrderTable() { return gOrder.w; }

// Copies the whole table, so `table` must hold that many bytes.
void CmpOrderSet(const unsigned char* table) { std::memcpy(gOrder.w, table, sizeof gOrder.w); }

void CmpOrderGet(unsigned char* target) {
  std::memcpy(target, gOrder.w, sizeof gOrder.w);
  // Only the copy is changed; the live table keeps its lower-case weights.
  std::memset(target + 'a', 0, 'z' - 'a' + 1);
}

int compress3to2(unsigned char* target, const char* text, int length) {
  // Packing reads the live order table, so words packed before and after CmpOrderSet may differ.
  return static_cast<int>(base40::Pack(target, text, static_cast<size_t>(length), gOrder.w));
}

int decompress2to3(char* target, const unsigned char* packed, int bytes) {
  if (bytes & 1) BadEnd(0x0105);
  return static_cast<int>(base40::Unpack(target, packed, static_cast<size_t>(bytes)));
}

int UCD_compress3to2(unsigned char* target, const char* text, int length) {
  std::memcpy(target, text, static_cast<size_t>(length));
  // Writes a terminator after the copied bytes, so `target` needs length + 1 bytes.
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
    // Whichever text ends first decides; "AB" against "A" answers 1 at the second byte.
    if (*x == 0 || *y == 0) return *x == *y ? 0 : (*x ? 1 : -1);
    // Bytes are compared only by weight, so two different bytes with equal weights compare as
    // equal.
    int d = gOrder.w[*x] - gOrder.w[*y];
    if (d) return d;
  }
  return 0;
}

// The INT_MAX bound means only a terminator ends the comparison.
int CmpOrderCompare(const char* a, const char* b) { return CmpOrderNCompare(a, b, INT_MAX); }

int CmpOrderQcompare(const void* handleA, const void* handleB) {
  mmHandle a = *static_cast<const mmHandle*>(handleA);
  mmHandle b = *static_cast<const mmHandle*>(handleB);
  // Both texts are locked for the comparison and unlocked read-only afterwards.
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
    if (alnum(c)) {
      target[n++] = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    } else if ((c == ' ' || c == '-' || c == '.') && n > 0 &&
               alnum(static_cast<unsigned char>(target[n - 1]))) {
      target[n++] = static_cast<char>(c);
    }
  }
  while (n > 0 && target[n - 1] == ' ') --n;
  int hyphens = 0;
  for (int i = 0; i < n; ++i) {
    if (target[i] == ' ') target[i] = '-';
    if (target[i] == '-') ++hyphens;
  }
  // "abc" becomes "ABC-" and the function answers 0.
  if (hyphens == 0) target[n++] = '-';
  target[n] = '\0';
  return hyphens;
}
