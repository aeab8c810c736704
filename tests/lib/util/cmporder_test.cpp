// Collation weights, base-40 packing and the comparisons by weight.
#include "lib/util/cmporder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/base/mm.h"

namespace {

// The buffer holds one 2-byte unit for every three characters, rounded up, plus two spare bytes of
// 0xEE, so the length check shows compress3to2 reports exactly the units it wrote; e.g. "caf\x82"
// gives 2 * 2 = 4 bytes.
std::vector<unsigned char> Pack(const std::string& text) {
  std::vector<unsigned char> out(2 * ((text.size() + 2) / 3) + 2, 0xEE);
  int n = compress3to2(out.data(), text.data(), static_cast<int>(text.size()));
  EXPECT_EQ(static_cast<size_t>(n), 2 * ((text.size() + 2) / 3));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string Unpack(const std::vector<unsigned char>& packed) {
  // The output is three characters per two bytes plus one for a terminator. Filling it with '#'
  // lets the strlen check prove that decompress2to3 wrote a terminator at n.
  std::string out(3 * packed.size() / 2 + 1, '#');
  int n = decompress2to3(out.data(), packed.data(), static_cast<int>(packed.size()));
  EXPECT_EQ(n, static_cast<int>(std::strlen(out.c_str())));
  // A negative n marks input that was rejected, and it gives an empty result.
  out.resize(static_cast<size_t>(n < 0 ? 0 : n));
  return out;
}

// Reduces a comparison to -1, 0 or 1, since CmpOrderCompare returns a weight difference (see {"A",
// "Z", 3 - 28}).
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CmpOrderTest, PackingExamples) {
  struct Case {
    std::string text;
    std::vector<unsigned char> packed;
    std::string unpacked;
  } cases[] = {
      {"CAT", {0x1F, 0xCE}, "CAT"},                  // 5*1600 + 3*40 + 22 = 8142
      {"AB", {0x13, 0x60}, "AB"},                    // 3*1600 + 4*40, trailing blank dropped
      {"cat", {0x1F, 0xCE}, "CAT"},                  // lower case packs like upper case
      {"caf\x82", {0x1F, 0xC0, 0x2B, 0xC0}, "CAFE"},  // e acute packs as E
      {"A#B", {0x12, 0xC4}, "A B"},                  // '#' is outside the alphabet: a blank
      {"", {}, ""},
      {"   ", {0x00, 0x00}, ""},
      {"@@@", {0xF9, 0xFF}, "@@@"},                  // 63,999: the largest unit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Pack(c.text), c.packed) << c.text;
    EXPECT_EQ(Unpack(c.packed), c.unpacked) << c.text;
  }
}

TEST(CmpOrderTest, RoundTripsAndOrderProperty) {
  std::mt19937 rng(7);
  // Starting one past cCmpAlphabet[0] leaves the blank out, because unpacking drops trailing
  // blanks ("AB" comes back without its padding), which would spoil the exact round trip.
  const std::string letters = std::string(cCmpAlphabet + 1) + "abcxyz\x80\x82\x94";  // no blank
  auto word = [&] {
    std::string w(rng() % 20, 'A');
    for (char& c : w) c = letters[rng() % letters.size()];
    return w;
  };
  auto canonical = [](const std::string& w) {
    // Maps each character through its weight back to the alphabet, giving the text a pack and
    // unpack should return, e.g. "caf\x82" becomes "CAFE".
    std::string out;
    for (unsigned char c : w) out += cCmpAlphabet[CmpWeight(c)];
    return out;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string a = word(), b = word();
    EXPECT_EQ(Unpack(Pack(a)), canonical(a));
    // Packed byte order (shorter prefix first) equals collation order.
    std::vector<unsigned char> pa = Pack(a), pb = Pack(b);
    // std::lexicographical_compare ranks a shorter prefix first, which is the rule the packed form
    // has to match in collation order.
    int bytes = Sign(std::lexicographical_compare(pa.begin(), pa.end(), pb.begin(), pb.end()) ? -1
                     : pa == pb                                                               ? 0
                                                                                              : 1);
    ASSERT_EQ(bytes, Sign(CmpOrderCompare(a.c_str(), b.c_str()))) << a << " / " << b;
  }
}

TEST(CmpOrderTest, UnitsOutsideTheAlphabetAreRejected) {
  const unsigned char bad[] = {0x13, 0x60, 0xFA, 0x00};  // second unit 64,000
  char out[16] = "x";
  // The rejection returns -1 and still leaves an empty string in place of "x".
  EXPECT_EQ(decompress2to3(out, bad, 4), -1);
  EXPECT_STREQ(out, "");
}

TEST(CmpOrderTest, OddByteCountEndsTheProcess) {
  const unsigned char packed[] = {0x13, 0x60, 0x00};
  char out[16];
  // The process must exit with a non-zero status and print "0105"; it must not return.
  EXPECT_EXIT(decompress2to3(out, packed, 3), [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; },
              "0105");
}

TEST(CmpOrderTest, Comparisons) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"abc", "ABC", 0}, {"AB", "ABC", -1}, {"ABC", "AB", 1}, {"B", "A", 1},
      {"", "", 0},       {"a#", "A!", 0},   {"\x82", "e", 0},  {"A", "Z", 3 - 28},
  };
  for (const auto& c : cases) EXPECT_EQ(CmpOrderCompare(c.a, c.b), c.expected) << c.a << " " << c.b;
  EXPECT_EQ(CmpOrderNCompare("ABCD", "abCX", 3), 0);
  EXPECT_LT(CmpOrderNCompare("ABCD", "abCX", 4), 0);
  // At n = 3, "AB" ends before "ABC" and so sorts first; at n = 2 only the common part is
  // compared.
  EXPECT_EQ(CmpOrderNCompare("AB", "ABC", 2), 0);
  EXPECT_EQ(CmpOrderNCompare("AB", "ABC", 3), -1);

  mmHandle a = mmAlloc(4, mmBLOCK, 2, 0), b = mmAlloc(4, mmBLOCK, 2, 0);
  std::strcpy(static_cast<char*>(mmLock(a)), "abc");
  std::strcpy(static_cast<char*>(mmLock(b)), "ABD");
  // Qcompare takes pointers to two handles, as qsort would pass them; Bcompare takes a plain key
  // and a pointer to a handle, as bsearch would.
  EXPECT_LT(CmpOrderQcompare(&a, &b), 0);
  EXPECT_EQ(CmpOrderBcompare("ABC", &a), 0);
  mmFree(a);
  mmFree(b);
}

TEST(CmpOrderTest, TableReplacementAndCopy) {
  unsigned char saved[256];
  // CmpOrderSet replaces the live table that every other comparison uses, so it is copied here and
  // put back at the end.
  std::memcpy(saved, CmpOrderTable(), 256);
  unsigned char copy[256];
  CmpOrderGet(copy);
  // The copy handed out gives lower case 0, while the live table weighs 'a' as 'A' (3).
  EXPECT_EQ(copy['a'], 0);
  EXPECT_EQ(copy['z'], 0);
  EXPECT_EQ(copy['A'], 3);
  EXPECT_EQ(copy[0x94], CmpWeight('O'));
  EXPECT_EQ(CmpWeight('a'), 3);  // the table itself keeps lower case

  unsigned char table[256] = {};
  table['X'] = 5;
  table['Y'] = 5;
  // Every byte except X and Y now weighs 0, so X equals Y and A equals B until the saved table
  // returns.
  CmpOrderSet(table);
  EXPECT_EQ(CmpOrderCompare("X", "Y"), 0);
  EXPECT_EQ(CmpOrderCompare("A", "B"), 0);
  CmpOrderSet(saved);
  EXPECT_LT(CmpOrderCompare("A", "B"), 0);
}

TEST(CmpOrderTest, NormaliseAndHelpers) {
  struct Case {
    const char* in;
    const char* out;
    int hyphens;
  } cases[] = {
      {" new  york.", "NEW-YORK.", 1},
      {"abc", "ABC-", 0},
      {"--x", "X-", 0},
      {"a-b c", "A-B-C", 2},
      {"x!y", "XY-", 0},
      {"", "-", 0},
      {"ab   ", "AB-", 0},
  };
  // The count is that of hyphens between words: a hyphen added at the end, as in "abc" to "ABC-",
  // is not counted. Leading blanks, leading hyphens and characters such as '!' are dropped.
  for (const auto& c : cases) {
    char out[64];
    EXPECT_EQ(Cmp3To2Normalize(out, c.in), c.hyphens) << c.in;
    EXPECT_STREQ(out, c.out) << c.in;
  }

  unsigned char weights[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // One weight is written per character, with no terminator; the 0xFF in weights[3] shows nothing
  // was written past the third.
  CmpConvertWord(weights, "aZ9");
  EXPECT_EQ(weights[0], 4);
  EXPECT_EQ(weights[1], 29);
  EXPECT_EQ(weights[2], 39);
  EXPECT_EQ(weights[3], 0xFF);  // no terminator

  char copy[8];
  // The count includes the terminator: three letters give 4.
  EXPECT_EQ(StrCopySize(copy, "abc"), 4);
  EXPECT_STREQ(copy, "abc");

  unsigned char plain[8];
  // These variants move the bytes unchanged: four in, four out, and "word" comes back as it went
  // in.
  EXPECT_EQ(UCD_compress3to2(plain, "word", 4), 4);
  char back[8];
  EXPECT_EQ(UCD_decompress2to3(back, plain, 4), 4);
  EXPECT_STREQ(back, "word");
}

}  // namespace
