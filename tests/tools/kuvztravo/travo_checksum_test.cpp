/*
 * Checks that both checksums give one sum however the input is split across calls, and that they
 * wrap modulo 2^32.
 */
#include <gtest/gtest.h>

#include "tools/kuvztravo/travo.h"

namespace {

TEST(TravoChecksum, FiveBytesInAnyPieces) {
  const uint8_t data[] = {1, 2, 3, 4, 5};
  Checksum4 whole;
  whole.Add(data, 5);
  // Read as little-endian words, 0x04030201 plus the last byte 5 padded with zeros makes
  // 0x04030206.
  EXPECT_EQ(whole.sum, 0x04030206u);
  Checksum4 pieces;
  pieces.Add(data, 3);
  pieces.Add(data + 3, 2);
  EXPECT_EQ(pieces.sum, 0x04030206u);
  Checksum4 bytes;
  for (const uint8_t& b : data) bytes.Add(&b, 1);
  EXPECT_EQ(bytes.sum, 0x04030206u);
  EXPECT_EQ(Checksum1Add(0, data, 5), 15u);
  EXPECT_EQ(Checksum1Add(Checksum1Add(0, data, 3), data + 3, 2), 15u);
}

TEST(TravoChecksum, WrapsModulo32Bits) {
  const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0};
  // 0xffffffff plus 2 overflows to 1.
  EXPECT_EQ(BlockSum(ff, 8), 0x00000001u);
  std::vector<uint8_t> many(1 << 24, 0xff);
  EXPECT_EQ(Checksum1Add(0, many.data(), many.size()), 0xff000000u);
  EXPECT_EQ(Checksum1Add(0xff000000u, many.data(), many.size()), 0xfe000000u);
}

}  // namespace
