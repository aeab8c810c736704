#include "tools/kuvztravo/travo_compare.h"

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
