/*
 * Checks OidFromDotted and OidToDotted, which convert between dotted text and BER content octets.
 * It also checks that malformed text or octets are refused, and that OidCompare compares by
 * content.
 */
#include "z3950/codec/oid.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/z3950/codec/codec_fixture.h"

namespace {

class Oid : public ArenaTest {};

TEST_F(Oid, RoundTrips) {
  // Edge cases: after first arc 2 the second arc may exceed 39. 2.4294967215 makes the first
  // subidentifier 80 + 4294967215 = 4294967295, the 32-bit maximum. 127/128 and 16383/16384 cross
  // 7-bit boundaries, and twenty arcs are accepted.
  const char* const texts[] = {
      "1.2.840.10003.3.1",      "1.2.840.10003.4.1",   "1.2.840.10003.5.10",
      "1.2.840.10003.5.101",    "1.2.840.10003.10.1000.17.1", "0.0",
      "1.39",                   "2.999.1",             "2.4294967215",
      "1.2.4294967295.0.127.128.16383.16384",
      "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20",
  };
  for (const char* text : texts) {
    AsnOid oid;
    ASSERT_TRUE(OidFromDotted(text, &oid)) << text;
    EXPECT_EQ(OidToDotted(oid), text);
  }
}

TEST_F(Oid, KnownEncodings) {
  AsnOid oid;
  ASSERT_TRUE(OidFromDotted("1.2.840.10003.5.10", &oid));
  // 1.2 packs to 40 + 2 = 0x2A, and 840 = 6 * 128 + 72 becomes 0x86 0x48. For 2.999 the first
  // subidentifier is 80 + 999 = 1079 = 8 * 128 + 55, so 0x88 0x37.
  EXPECT_EQ(std::string(oid.octs, oid.octetLen), std::string("\x2A\x86\x48\xCE\x13\x05\x0A", 7));
  ASSERT_TRUE(OidFromDotted("2.999.3", &oid));
  EXPECT_EQ(std::string(oid.octs, oid.octetLen), std::string("\x88\x37\x03", 3));
}

TEST_F(Oid, RejectsWhatIsNoOid) {
  const char* const texts[] = {
      "",     "1",        "1.",      ".1.2",         "1..2",        "1.2.",  "3.1",  "1.40",
      "1.2x", "1.2 .3",   "-1.2",    "1.4294967296", "2.4294967216",
      "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21",
  };
  for (const char* text : texts) {
    AsnOid oid;
    EXPECT_FALSE(OidFromDotted(text, &oid)) << '"' << text << '"';
    // A rejected text leaves the OID empty. "1.40" fails because the second arc under 0 or 1 must
    // stay below 40. "2.4294967216" fails because 80 plus it overflows 32 bits, and 21 arcs are
    // one more than accepted.
    EXPECT_EQ(oid.octetLen, 0u);
  }
  // The length bounds the scan: "1.2" of "1.2.3".
  AsnOid oid;
  ASSERT_TRUE(OidFromDotted("1.2.3", 3, &oid));
  EXPECT_EQ(OidToDotted(oid), "1.2");
}

TEST_F(Oid, DottedTextOfMalformedOctets) {
  const std::string cases[] = {
      std::string(),                           // empty
      std::string("\x2A\x86", 2),              // cut off inside a subidentifier
      std::string("\x2A\x90\x80\x80\x80\x00", 6),  // beyond 32 bits
  };
  for (const std::string& bytes : cases) {
    AsnOid oid{bytes.size(), const_cast<char*>(bytes.data())};
    EXPECT_EQ(OidToDotted(oid), "");
  }
  // 0x81 0x00 is subidentifier 128, and 128 - 80 = 48 gives 2.48.
  AsnOid big{2, const_cast<char*>("\x81\x00")};  // first subidentifier 128: 2.48
  EXPECT_EQ(OidToDotted(big), "2.48");
}

TEST_F(Oid, Compare) {
  AsnOid a, b, c;
  ASSERT_TRUE(OidFromDotted("1.2.840.10003.3.1", &a));
  ASSERT_TRUE(OidFromDotted("1.2.840.10003.3.1", &b));
  ASSERT_TRUE(OidFromDotted("1.2.840.10003.3.2", &c));
  // a and b hold equal octets in different buffers, so equality here shows OidCompare compares
  // contents, not pointers.
  EXPECT_NE(a.octs, b.octs);
  EXPECT_EQ(OidCompare(a, b), 0);
  EXPECT_NE(OidCompare(a, c), 0);
  AsnOid prefix{a.octetLen - 1, a.octs};
  EXPECT_NE(OidCompare(a, prefix), 0);
  AsnOid empty{0, nullptr};
  EXPECT_EQ(OidCompare(empty, empty), 0);
  EXPECT_NE(OidCompare(a, empty), 0);
}

}  // namespace
