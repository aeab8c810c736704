/*
 * Tests the comparator that TravoChooseComparator picks for whole-record, end-key and fixed-field
 * settings. A table runs pairs of bodies through each comparator in both orders and checks only
 * the sign of the result. Variable-length bodies are first wrapped as length-prefixed records,
 * while fixed-length ones go in as raw bytes. A second test checks which record sizes TooShort
 * rejects.
 */
#include "tools/kuvztravo/travo_compare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// A length-prefixed record of the given body.
std::vector<uint8_t> Rec(const std::string& body) {
  // The length byte counts only the body, not itself: "ABC" becomes the four bytes 3, 'A', 'B',
  // 'C'.
  std::vector<uint8_t> r(body.size() + 1);
  r[0] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), r.begin() + 1);
  return r;
}

// Reduces a comparator result to -1, 0 or 1 so the table can state just the expected sign.
int Sign(int v) { return (v > 0) - (v < 0); }

TravoComparator Make(int endKey, bool first, int fixed, int start, int len, bool desc) {
  TravoSettings s;
  s.endKey = endKey;
  s.endKeyFirst = first;
  s.fixedLength = fixed;
  s.keyStart = start;
  s.keyLength = len;
  s.descending = desc;
  return TravoChooseComparator(s);
}

TEST(TravoCompare, Table) {
  // Make's arguments in order: endKey, endKeyFirst, fixedLength, keyStart, keyLength, descending.
  const TravoComparator whole = Make(0, false, 0, 0, 0, false);
  const TravoComparator wholeDesc = Make(0, false, 0, 0, 0, true);
  const TravoComparator negativeEnd = Make(-3, false, 0, 0, 0, false);
  const TravoComparator end3 = Make(3, false, 0, 0, 0, false);
  // With the end key first, "ZZZ111" against "AA222" compares the tails "111" and "222" before the
  // words, giving -1.
  const TravoComparator first3 = Make(3, true, 0, 0, 0, false);
  const TravoComparator fixed = Make(7, false, 6, 2, 3, false);  // /FIX: wins over an end key
  const TravoComparator fixedDesc = Make(0, false, 6, 2, 3, true);
  const struct {
    const char* name;
    // A reference to the comparators above, which outlive the table.
    const TravoComparator& cmp;
    std::string a, b;
    int sign;
  } cases[] = {
      {"whole: prefix first", whole, "AB", "ABC", -1},
      {"whole: by bytes", whole, "ABC", "ABD", -1},
      {"whole: equal", whole, "ABC", "ABC", 0},
      {"whole: unsigned bytes", whole, "A\x80", "A\x7f", 1},
      {"whole: empty body first", whole, "", "A", -1},
      {"whole descending", wholeDesc, "AB", "ABC", 1},
      {"end key 0 or below is whole", negativeEnd, "ABzz", "ABCaa", 1},
      // Equal lengths: every byte, so the end key decides last.
      {"end key: equal length by word", end3, "ABD111", "ABC999", 1},
      {"end key: equal length by tail", end3, "ABC112", "ABC111", 1},
      // Different lengths: the word prefix, then the shorter first, whatever the tails.
      {"end key: shorter word first", end3, "AB999", "ABC111", -1},
      {"end key: prefix decides", end3, "AC999", "ABC111", 1},
      {"end key: word only", end3, "111", "222", -1},
      {"end key first: tail decides", first3, "ZZZ111", "AA222", -1},
      {"end key first: tie goes to words", first3, "ABC111", "AB111", 1},
      {"end key first: equal", first3, "AB111", "AB111", 0},
      {"fixed: key bytes only", fixed, "zzABCz", "aaABDa", -1},
      {"fixed: outside the key ignored", fixed, "zzABCz", "aaABCa", 0},
      {"fixed descending", fixedDesc, "..AAA.", "..AAB.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> a, b;
    // Fixed-length comparators read raw bytes, so only the other cases get a length byte.
    if (c.cmp.fixedLength > 0) {
      a.assign(c.a.begin(), c.a.end());
      b.assign(c.b.begin(), c.b.end());
    } else {
      a = Rec(c.a);
      b = Rec(c.b);
    }
    // Checking both orders shows that swapping the records flips the sign and that equal stays 0.
    EXPECT_EQ(Sign(c.cmp(a.data(), b.data())), c.sign);
    EXPECT_EQ(Sign(c.cmp(b.data(), a.data())), -c.sign);
  }
}

// TooShort takes a record's size including the length byte, and fixed-length settings are not
// rejected by the end key.
TEST(TravoCompare, ShortRecordsForTheEndKey) {
  const TravoComparator end7 = Make(7, false, 0, 0, 0, false);
  EXPECT_TRUE(end7.TooShort(7));  // length byte 6: no byte before the key
  EXPECT_FALSE(end7.TooShort(8));
  EXPECT_FALSE(Make(0, false, 0, 0, 0, false).TooShort(1));
  EXPECT_FALSE(Make(7, false, 4, 0, 4, false).TooShort(4));  // fixed records use no end key
}

}  // namespace
