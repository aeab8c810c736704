// kuvztravo record comparison: one comparator, chosen once from the settings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "tools/kuvztravo/travo.h"

enum class TravoKey { cWHOLE, cEND_KEY, cEND_KEY_FIRST, cFIXED };

struct TravoComparator {
  TravoKey kind = TravoKey::cWHOLE;
  int endKey = 0;       // E
  int fixedLength = 0;  // R (0: length-prefixed records)
  int keyStart = 0;     // S
  int keyLength = 0;    // K
  bool descending = false;

  // Length of the record that starts at rec: R, or its length byte plus one.
  size_t Length(const uint8_t* rec) const {
    return fixedLength > 0 ? static_cast<size_t>(fixedLength) : static_cast<size_t>(rec[0]) + 1;
  }

  // Where the compared bytes of a record begin.
  size_t KeyOffset() const { return kind == TravoKey::cFIXED ? static_cast<size_t>(keyStart) : 0; }

  // A record too short to hold the end key (the program refuses it before any comparison).
  bool TooShort(size_t length) const {
    return (kind == TravoKey::cEND_KEY || kind == TravoKey::cEND_KEY_FIRST) &&
           static_cast<size_t>(endKey) >= length;
  }

  // Below, at or above 0 as a sorts before, with or after b.
  int operator()(const uint8_t* a, const uint8_t* b) const {
    int r = Ascending(a, b);
    return descending ? (r < 0) - (r > 0) : r;
  }

  // memcmp, with the first 8 bytes compared as one big-endian word: most keys differ there.
  static int Bytes(const uint8_t* a, const uint8_t* b, size_t n) {
    if (n >= 8) {
      uint64_t x, y;
      memcpy(&x, a, 8);
      memcpy(&y, b, 8);
      if (x != y) return __builtin_bswap64(x) < __builtin_bswap64(y) ? -1 : 1;
      return memcmp(a + 8, b + 8, n - 8);
    }
    return memcmp(a, b, n);
  }

  int Ascending(const uint8_t* a, const uint8_t* b) const {
    if (kind == TravoKey::cFIXED)
      return Bytes(a + keyStart, b + keyStart, static_cast<size_t>(keyLength));
    const int l1 = a[0], l2 = b[0];
    if (kind == TravoKey::cWHOLE) {
      int r = memcmp(a + 1, b + 1, static_cast<size_t>(l1 < l2 ? l1 : l2));
      return r != 0 ? r : l1 - l2;
    }
    if (kind == TravoKey::cEND_KEY_FIRST) {
      int r = memcmp(a + 1 + l1 - endKey, b + 1 + l2 - endKey, static_cast<size_t>(endKey));
      if (r != 0) return r;
    }
    if (l1 == l2) return memcmp(a + 1, b + 1, static_cast<size_t>(l1));
    int r = memcmp(a + 1, b + 1, static_cast<size_t>((l1 < l2 ? l1 : l2) - endKey));
    return r != 0 ? r : l1 - l2;
  }
};

// Fixed records when R is above 0; else the whole record when E is 0 or below; else the
// end key, or the end key first.
TravoComparator TravoChooseComparator(const TravoSettings& settings);

// The record at `offset` of `file`, of `length` bytes, is too short for the end key: "Error:
// short record found", with the file, the offset and the lengths.
[[noreturn]] void TravoFailShortRecord(const std::string& file, uint64_t offset, size_t length,
                                       const TravoComparator& cmp);
