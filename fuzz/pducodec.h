// The PDU codec of the fuzz targets: the built table, loaded once; a table that does not
// load ends the run at once.
#pragma once

#include <cstdlib>

#include "z3950/codec/codec.h"

inline const PduCodec& FuzzPduCodec() {
  static PduCodec* codec = [] {
    auto* c = new PduCodec;
    if (!c->Load(KUVZ_V3TBL_PATH)) std::abort();
    return c;
  }();
  return *codec;
}
