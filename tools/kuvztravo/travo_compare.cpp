/*
 * Builds the comparator once from the settings. A fixed length above 0 wins over any end key, and
 * an end key of 0 or below compares whole records.
 */
#include "tools/kuvztravo/travo_compare.h"

#include <string>

TravoComparator TravoChooseComparator(const TravoSettings& s) {
  TravoComparator c;
  c.descending = s.descending;
  c.fixedLength = s.fixedLength;
  c.endKey = s.endKey;
  if (s.fixedLength > 0) {
    c.kind = TravoKey::cFIXED;
    c.keyStart = s.keyStart;
    c.keyLength = s.keyLength;
  } else if (s.endKey <= 0) {
    c.kind = TravoKey::cWHOLE;
  } else {
    c.kind = s.endKeyFirst ? TravoKey::cEND_KEY_FIRST : TravoKey::cEND_KEY;
  }
  return c;
}

void TravoFailShortRecord(const std::string& file, uint64_t offset, size_t length, const TravoComparator& cmp) {
  // length counts the length byte, so the message reports length - 1.
  TravoFail("Error: short record found in %s at offset %llu: %zu bytes after its length byte, fewer than the end "
            "key's %d\n",
            file.c_str(), static_cast<unsigned long long>(offset), length - 1, cmp.endKey);
}
