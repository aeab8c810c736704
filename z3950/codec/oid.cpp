/*
 * Converts object identifiers between dotted text and BER content octets. OidEncodeDotted parses
 * and checks the arcs, merges the first two into one subidentifier and writes each subidentifier
 * in base 128. OidFromDotted copies that encoding into arena memory, OidToDotted reverses it, and
 * OidCompare tests two encodings for byte equality.
 */
#include "z3950/codec/oid.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "z3950/codec/arena.h"

namespace {

// Writes v in base 128, most significant group first, with the high bit set on every octet but the
// last; 840 = 6 * 128 + 72 becomes 0x86 0x48. Ten groups cover any 64-bit value.
void PutSubidentifier(std::string* out, uint64_t v) {
  unsigned char tmp[10];
  int n = 0;
  tmp[n++] = static_cast<unsigned char>(v & 0x7F);
  for (v >>= 7; v != 0; v >>= 7) tmp[n++] = static_cast<unsigned char>(0x80 | (v & 0x7F));
  while (n > 0) out->push_back(static_cast<char>(tmp[--n]));
}

}  // namespace

bool OidEncodeDotted(const char* dotted, size_t length, std::string* out) {
  uint32_t arcs[cOID_MAX_ARCS];
  int count = 0;
  size_t i = 0;
  if (dotted == nullptr) return false;
  for (;;) {
    // Checked before each arc is read, so text with more than cOID_MAX_ARCS arcs fails.
    if (count == cOID_MAX_ARCS) return false;
    if (i >= length || dotted[i] < '0' || dotted[i] > '9') return false;
    uint64_t v = 0;
    while (i < length && dotted[i] >= '0' && dotted[i] <= '9') {
      v = v * 10 + static_cast<uint64_t>(dotted[i] - '0');
      if (v > UINT32_MAX) return false;
      ++i;
    }
    arcs[count++] = static_cast<uint32_t>(v);
    if (i == length) break;
    if (dotted[i] != '.') return false;
    ++i;
  }
  // Every check runs before any octet is appended, so a false answer leaves `out` unchanged.
  if (count < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
  if (arcs[0] == 2 && arcs[1] > UINT32_MAX - 80) return false;  // the first subidentifier holds 80 + the second arc
  // The first two arcs share one subidentifier: "1.2" gives 1 * 40 + 2 = 42, the single octet
  // 0x2A.
  PutSubidentifier(out, static_cast<uint64_t>(arcs[0]) * 40 + arcs[1]);
  for (int k = 2; k < count; ++k) PutSubidentifier(out, arcs[k]);
  return true;
}

bool OidFromDotted(const char* dotted, size_t length, AsnOid* oid) {
  oid->octetLen = 0;
  oid->octs = nullptr;
  std::string bytes;
  if (!OidEncodeDotted(dotted, length, &bytes)) return false;
  // One byte more than octetLen is allocated; it is not part of the value.
  char* p = static_cast<char*>(ArenaAlloc(bytes.size() + 1));
  if (p == nullptr) return false;
  std::memcpy(p, bytes.data(), bytes.size());
  oid->octs = p;
  oid->octetLen = bytes.size();
  return true;
}

bool OidFromDotted(const char* dotted, AsnOid* oid) {
  return OidFromDotted(dotted, dotted == nullptr ? 0 : std::strlen(dotted), oid);
}

std::string OidToDotted(const AsnOid& oid) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(oid.octs);
  const size_t n = oid.octs == nullptr ? 0 : oid.octetLen;
  std::string text;
  size_t i = 0;
  bool first = true;
  if (n == 0) return text;
  while (i < n) {
    uint64_t v = 0;
    for (;;) {
      if (i >= n) return std::string();  // cut off inside a subidentifier
      const unsigned char b = p[i++];
      v = (v << 7) | (b & 0x7F);
      if (v > UINT32_MAX) return std::string();
      if ((b & 0x80) == 0) break;
    }
    char part[32];
    if (first) {
      // Example: 42 gives "1.2"; 130 has quotient 3, capped to 2, so it gives "2.50".
      const uint32_t a = v / 40 > 2 ? 2 : static_cast<uint32_t>(v / 40);
      std::snprintf(part, sizeof part, "%u.%u", a, static_cast<unsigned>(v - 40u * a));
      first = false;
    } else {
      std::snprintf(part, sizeof part, ".%u", static_cast<unsigned>(v));
    }
    text += part;
  }
  return text;
}

// Only equality is reported: unequal OIDs give 1 whatever their order, and two empty ones are
// equal even with different pointers.
int OidCompare(const AsnOid& a, const AsnOid& b) {
  if (a.octetLen != b.octetLen) return 1;
  if (a.octetLen == 0) return 0;
  if (a.octs == nullptr || b.octs == nullptr) return a.octs == b.octs ? 0 : 1;
  return std::memcmp(a.octs, b.octs, a.octetLen) == 0 ? 0 : 1;
}
