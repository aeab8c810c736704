#include "lib/util/termcmp.h"

#include <gtest/gtest.h>

#include <string>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(TermCompare, Cases) {
  struct {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"heart-attack", "HEART ATTACK", 0}, {"a,b", "ab", 0},  {"ab", "abc", -1}, {"abc", "ab", 1},
      {"", "", 0},                         {"b", "a", 1},     {",,", "", 0},     {"a b", "a-b", 0},
      // Not a strict weak order: " " equals "-", yet "!" lies between them.
      {" ", "-", 0},                       {" ", "!", -1},    {"!", "-", -1},
      // Code page 437 letters of both cases fold as the index folds them.
      {"\x82t\x82", "\x90T\x90", 0},       {"\x81" "ber", "\x9A" "BER", 0}, {"Espa\xA4ol", "ESPA\xA5OL", 0},
      {"gar\x87on", "GAR\x80ON", 0},    {"\x85", "A", 1},  // a grave has no capital: not A
  };
  for (const auto& c : cases) EXPECT_EQ(Sign(TermCompare(c.a, c.b)), c.sign) << c.a << " | " << c.b;
}

TEST(TermNormalize, Cases) {
  struct {
    const char* source;
    bool comma;
    const char* out;
  } cases[] = {
      {"Heart  attack", false, "Heart-attack"},
      {"heart (+12)", false, "heart"},
      {"(a) b", false, "a-b"},
      {"-x", false, "-x"},
      {"x-", false, "x-"},
      {"x ", false, "x"},
      {"abc-)", false, "abc"},
      {"a-)", false, "a"},
      {"1,2", true, "1 2"},
      {"a,b", true, "ab"},
      {"a], b", false, "a-b"},
      {"a[b]c", false, "abc"},
      {"x (+1a)", false, "x-1a"},
      {"\x8Fngstr\x94m  units", false, "\x8Fngstr\x94m-units"},  // code page 437 letters are letters
      {"", false, ""},
  };
  for (const auto& c : cases) {
    std::string buffer(std::string(c.source).size() + 1, '\x7f');
    size_t n = TermNormalize(buffer.data(), c.source, c.comma);
    EXPECT_EQ(std::string(buffer.c_str()), c.out) << c.source;
    EXPECT_EQ(n, std::string(c.out).size()) << c.source;
  }
}

}  // namespace
