#include "z3950/codec/asn1text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "z3950/codec/rvsbuf.h"

namespace {

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

struct Case {
  const char* text;
  long result;      // characters consumed (-1: the whole text) or the error code
  const char* ber;  // expected octets in hex when the result is not an error
};

TEST(Asn1TextEncode, TextToBytesAndReturnCodes) {
  const Case cases[] = {
      {"!ASN1![U27]\"hello\"", -1, "1B 05 68 65 6C 6C 6F"},
      // Items are written backwards: the last element of the SEQUENCE comes first in the text.
      {"!ASN1![U16]{[2]<5>[1]T}", -1, "30 06 81 01 FF 82 01 05"},
      {"!ASN1![6]|1.2.840.10003.5.10|", -1, "86 07 2A 86 48 CE 13 05 0A"},
      {"!ASN1![4]\"say \"\"hi\"\"\"", -1, "84 08 73 61 79 20 22 68 69 22"},
      {"!ASN1! [a3] 'DEadbe' ", -1, "43 03 DE AD BE"},
      {"!ASN1![P0x10]<-129>", -1, "D0 02 FF 7F"},
      {"!ASN1![C010]<0>", -1, "88 01 00"},
      {"!ASN1![U1]F", -1, "01 01 00"},
      {"!ASN1![3]%12'ABC0'", -1, "83 03 04 AB C0"},
      {"!ASN1![9]#0#", -1, "89 00"},
      // High tag numbers: 31 and above take the multi-octet form.
      {"!ASN1![31]T", -1, "9F 1F 01 FF"},
      {"!ASN1![201]T", -1, "9F 81 49 01 FF"},
      {"!ASN1![A16384]T", -1, "5F 81 80 00 01 FF"},
      // A group right after an opening bracket is a SEQUENCE; ( ) works like { }.
      {"!ASN1![1]{{[0]T}}", -1, "A1 05 30 03 80 01 FF"},
      {"!ASN1![1]([2]<1>)", -1, "A1 03 82 01 01"},
      // A tag followed by a tag, or by the end of its group, is an empty constructed element.
      {"!ASN1![U16]{[1][2]T}", -1, "30 05 82 01 FF A1 00"},
      {"!ASN1![U16]{[1]T[2]}", -1, "30 05 A2 00 81 01 FF"},
      // A closing bracket that no group opened ends the encoding there.
      {"!ASN1![1]T}[2]T", 10, "81 01 FF"},
      // Errors.
      {"!ASN1!<5>", -3, nullptr},
      {"!ASN1!{[1]T}", -3, nullptr},
      {"!ASN1!?", -4, nullptr},
      {"!ASN1![U27]\"open", -2, nullptr},
      {"!ASN1![U16]{[1]T", -2, nullptr},
      {"!ASN1![U16]{[1]T)", -2, nullptr},
      {"!ASN1![U16]([1]T}", -2, nullptr},
      {"!ASN1![2", -2, nullptr},
      {"!ASN1![2]<5", -2, nullptr},
      {"!ASN1![2]#1.5", -2, nullptr},
      {"!ASN1![2]|1.2", -2, nullptr},
      {"!ASN1![2]'AB", -2, nullptr},
      {"!ASN1", -2, nullptr},
      {"!ASN1![x]T", -4, nullptr},
      {"!ASN1![2]<5x>", -4, nullptr},
      {"!ASN1![2]<99999999999999999999>", -4, nullptr},
      {"!ASN1![2]'ABC'", -4, nullptr},
      {"!ASN1![2]'ZZ'", -4, nullptr},
      {"!ASN1![2]%9'FF'", -4, nullptr},
      {"!ASN1![2]|1.99.3|", -4, nullptr},
      {"!ASN1![2]#nan#", -4, nullptr},
      {"!ASN1![268435456]T", -4, nullptr},
  };
  for (const Case& c : cases) {
    const std::string text = c.text;
    RvsBuffer buf;
    unsigned long written = 0;
    const long rc = Asn1TextEncode(text.data(), text.size(), buf.gen(), &written);
    const long expected = c.result == -1 && c.ber != nullptr ? static_cast<long>(text.size()) : c.result;
    EXPECT_EQ(rc, expected) << text;
    if (c.ber != nullptr && rc >= 0) {
      EXPECT_EQ(Hex(buf.str()), c.ber) << text;
      EXPECT_EQ(written, buf.size()) << text;
    }
  }
}

TEST(Asn1TextEncode, EveryScanStopsAtTheGivenLength) {
  // The same bytes with a terminator only beyond the length: nothing past it is read.
  const std::string full = "!ASN1![2]<5>";
  for (size_t cut : {7u, 8u, 10u, 11u}) {
    RvsBuffer buf;
    unsigned long written = 0;
    EXPECT_EQ(Asn1TextEncode(full.data(), cut, buf.gen(), &written), -2) << cut;
  }
  // A heap copy without a terminating zero, so that the sanitizer sees any over-read.
  const std::string quoted = "!ASN1![U27]\"abc";
  std::unique_ptr<char[]> exact(new char[quoted.size()]);
  std::memcpy(exact.get(), quoted.data(), quoted.size());
  RvsBuffer buf;
  unsigned long written = 0;
  EXPECT_EQ(Asn1TextEncode(exact.get(), quoted.size(), buf.gen(), &written), -2);
}

TEST(Asn1TextEncode, WriteErrorOfTheBuffer) {
  const std::string text = "!ASN1![U27]\"a longer text than four octets\"";
  RvsBuffer small(4);
  unsigned long written = 0;
  EXPECT_EQ(Asn1TextEncode(text.data(), text.size(), small.gen(), &written), -1);
}

TEST(Asn1TextEncode, GroupsNestedTooDeeply) {
  std::string text = "!ASN1![U16]";
  for (int i = 0; i < 80; ++i) text += "{";
  for (int i = 0; i < 80; ++i) text += "}";
  RvsBuffer buf;
  unsigned long written = 0;
  EXPECT_EQ(Asn1TextEncode(text.data(), text.size(), buf.gen(), &written), -2);
}

TEST(Asn1TextToBer, ReplacesTheTextByItsBer) {
  char text[] = "!ASN1![U16]{[2]<5>[1]T}";
  size_t len = sizeof text - 1;
  ASSERT_EQ(Asn1TextToBer(text, &len), 0);
  EXPECT_EQ(Hex(std::string(text, len)), "30 06 81 01 FF 82 01 05");

  const struct {
    const char* text;
    int result;
  } cases[] = {
      {"!ASN1", -1},               // not longer than 5 bytes
      {"ASN1![1]T", -1},           // no prefix
      {"!ASN1![1]", 0},            // a lone tag: an empty element
      {"!ASN1!?", -1},             // does not encode
      {"!ASN1![1]T}", -1},         // stray closing bracket: not encoded as a whole
      {"!ASN1![1]{[2]{[3]{}}}", 0},
      {"!ASN1![1]''", 0},
      {"!ASN1!", 0},               // nothing after the prefix: no octets
      {"!ASN1! !note! ", 0},
  };
  for (const auto& c : cases) {
    std::string s = c.text;
    size_t n = s.size();
    EXPECT_EQ(Asn1TextToBer(s.data(), &n), c.result) << c.text;
  }
}

TEST(Asn1TextToBer, EncodingLongerThanTheText) {
  // A REAL such as 1.1 takes a 7-octet mantissa: "[1]#1.1#" (8 characters) gives 11 octets.
  std::string text = "!ASN1![U16]{";
  for (int i = 0; i < 20; ++i) text += "[1]#1.1#";
  text += "}";
  const std::string before = text;
  size_t n = text.size();
  EXPECT_EQ(Asn1TextToBer(text.data(), &n), -2);
  EXPECT_EQ(n, before.size());
  EXPECT_EQ(text, before);  // left as it was
}

}  // namespace
