/*
 * Builds the preset base-40 weight table once, then hands packing (with that table) and unpacking
 * to base40.
 */
#include "tools/common/wordpack.h"

#include "lib/pack/base40.h"

namespace toolfiles {

namespace {
// Initialized once; PackOrderTable returns its w array for the program's lifetime.
const base40::Weights kOrderTable = base40::PresetWeights();
}  // namespace

const std::uint8_t *PackOrderTable() { return kOrderTable.w; }

std::size_t compress3to2(std::uint8_t *target, const char *text, std::size_t length) {
  return base40::Pack(target, text, length, kOrderTable.w);
}

long decompress2to3(char *target, const std::uint8_t *packed, std::size_t count) {
  return base40::Unpack(target, packed, count);
}

}  // namespace toolfiles
