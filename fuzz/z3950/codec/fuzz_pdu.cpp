// Framer and decoder on arbitrary bytes: the input is fed in pieces (their size taken from
// the first byte) through a PduFramer, and every framed PDU, and the whole input, is
// decoded as "PDU". A value that decodes must encode, decode again and encode the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/pducodec.h"
#include "z3950/codec/ber.h"
#include "z3950/codec/codec.h"

namespace {

void DecodeOne(const uint8_t* data, size_t size) {
  AVal* v = FuzzPduCodec().Decode("PDU", data, size);
  if (v == nullptr) return;
  std::string once, twice;
  if (!FuzzPduCodec().Encode("PDU", v, &once)) std::abort();
  AVal* again = FuzzPduCodec().Decode("PDU", once.data(), once.size());
  if (again == nullptr || !FuzzPduCodec().Encode("PDU", again, &twice) || once != twice) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static NibbleArena arena;
  ArenaScope scope(arena);
  const size_t piece = size > 0 ? data[0] % 29 + 1 : 1;
  PduFramer framer(16384);
  for (size_t at = 0; at < size; at += piece) {
    framer.Feed(data + at, at + piece < size ? piece : size - at);
    std::span<const uint8_t> pdu;
    FrameStatus st;
    while ((st = framer.Next(&pdu)) != FrameStatus::kNeedMore && st != FrameStatus::kMalformed) {
      if (st == FrameStatus::kPdu) DecodeOne(pdu.data(), pdu.size());
    }
  }
  DecodeOne(data, size);
  arena.Reset();
  return 0;
}
