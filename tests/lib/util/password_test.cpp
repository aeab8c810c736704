// Password encoding, decoding and checksum.
#include "lib/util/password.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

std::string Encode(const std::string& p) {
  // Room for the "~~" prefix, two hex digits per byte and the NUL; the '#' fill makes strlen stop
  // only at the terminator the encoder wrote.
  std::string out(2 * p.size() + 3, '#');
  pw_encode(p.c_str(), out.data());
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string Decode(const std::string& e, size_t size = 256) {
  std::string out(size, '#');
  size_t n = pw_decode(e.c_str(), out.data(), size);
  // The returned length must match the terminated text actually written.
  EXPECT_EQ(n, std::strlen(out.c_str()));
  out.resize(n);
  return out;
}

TEST(PasswordTest, RoundTripsByLength) {
  std::mt19937 rng(3);
  for (size_t len = 0; len <= 20; ++len) {
    std::string p(len, 'x');
    // Bytes run from 1 to 255 and never 0, since a NUL would end the password.
    for (char& c : p) c = static_cast<char>(1 + rng() % 255);  // high bytes included
    std::string e = Encode(p);
    EXPECT_EQ(e.size(), 2 * len + 2);
    EXPECT_EQ(e.substr(0, 2), "~~");
    EXPECT_EQ(e.find_first_not_of("0123456789ABCDEF", 2), std::string::npos) << e;
    EXPECT_EQ(Decode(e), p) << len;
    std::string lower = e;
    for (size_t i = 2; i < lower.size(); ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    EXPECT_EQ(Decode(lower), p) << "lower-case digits";
  }
}

TEST(PasswordTest, TableRepeatsEveryEightBytes) {
  // Eighteen equal bytes: digits for bytes 0–7 repeat for 8–15, while bytes 0 and 1 encode
  // differently.
  std::string e = Encode("AAAAAAAAAAAAAAAAAA");
  EXPECT_EQ(e.substr(2, 16), e.substr(18, 16));
  EXPECT_NE(e.substr(2, 2), e.substr(4, 2));
}

TEST(PasswordTest, BadDigitsAndShortTexts) {
  EXPECT_EQ(Decode("~"), "");
  EXPECT_EQ(Decode(""), "");
  EXPECT_EQ(Decode("~~"), "");
  EXPECT_EQ(Decode("~~G1"), Decode("~~F1"));  // bad high digit: high half all ones
  EXPECT_EQ(Decode("~~1G"), Decode("~~FF"));  // bad low digit: the whole byte
  EXPECT_EQ(Decode("~~41A"), Decode("~~41"));  // a lone digit at the end is ignored
  // The target size bounds the output.
  std::string e = Encode("secretpassword");
  EXPECT_EQ(Decode(e, 5), "secr");
  char one[1] = {'#'};
  EXPECT_EQ(pw_decode(e.c_str(), one, 1), 0u);
  EXPECT_EQ(one[0], '\0');
}

TEST(PasswordTest, ChecksumIgnoresCaseAndReadsBytesUnsigned) {
  EXPECT_EQ(pw_encrypt("Secret9"), pw_encrypt("SECRET9"));
  EXPECT_NE(pw_encrypt("SECRET9"), pw_encrypt("SECRET8"));
  EXPECT_EQ(pw_encrypt(""), 0u);
  // The checksum sums each byte times an entry for its position, and 0xE9 counts as 233, which a
  // signed char would not give.
  uint32_t entry0 = pw_encrypt("\x01");
  EXPECT_EQ(pw_encrypt("\xE9"), 0xE9u * entry0);
  uint32_t entry1 = pw_encrypt("\x01\x01") - entry0;
  EXPECT_EQ(pw_encrypt("\x02\x03"), 2u * entry0 + 3u * entry1);
}

}  // namespace
