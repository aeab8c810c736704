// Wildcard patterns: the matching rules and patterns chosen to make a backtracking matcher
// take exponential time.
#include "core/util/pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Folding, chosen by PatternMatch's third argument, ignores case and accent weight: the cafe rows
// match only with it.
enum Kind { kIMatch, kFold, kExact };

struct Case {
  Kind kind;
  std::string pattern;
  std::string text;
  bool matches;
};

// The final return is reached only by a kind outside the three enumerators.
bool Matches(const Case& c) {
  switch (c.kind) {
    case kIMatch: return PatternIMatch(c.pattern.c_str(), c.text.c_str());
    case kFold: return PatternMatch(c.pattern.c_str(), c.text.c_str(), true);
    case kExact: return PatternMatch(c.pattern.c_str(), c.text.c_str(), false);
  }
  return false;
}

// In PatternIMatch "?" takes zero or one character ("A?C" matches AC and ABC, not ABBC) while "$"
// takes exactly one; "[...]" lists comma-separated alternatives that may be empty or hold
// wildcards, and a backslash is ordinary. In PatternMatch a backslash escapes "*", "$", "\\", ","
// and "]", and one at the end stands for itself.
TEST(PatternTest, Table) {
  const Case cases[] = {
      {kIMatch, "*.DAT", "file.dat", true},
      {kIMatch, "*.DAT", "file.dax", false},
      {kIMatch, "A?C", "AC", true},
      {kIMatch, "A?C", "ABC", true},
      {kIMatch, "A?C", "ABBC", false},
      {kIMatch, "??", "", true},
      {kIMatch, "??", "X", true},
      {kIMatch, "??", "XY", true},
      {kIMatch, "??", "XYZ", false},
      {kIMatch, "[a,b]x", "ax", true},
      {kIMatch, "[a,b]x", "BX", true},
      {kIMatch, "[a,b]x", "cx", false},
      {kIMatch, "[a,b]x", "x", false},
      {kIMatch, "[a,b]x", "[a,b]x", true},  // a "[" also matches itself
      {kIMatch, "[,x]y", "y", true},         // an empty alternative
      {kIMatch, "[,x]y", "xy", true},
      {kIMatch, "[*.c,*.h]", "main.H", true},
      {kIMatch, "[*.c,*.h]", "main.o", false},
      {kIMatch, "[a,b", "[A,B", true},       // no "]": an ordinary "["
      {kIMatch, "[a,b", "a", false},
      {kIMatch, "$$", "ab", true},
      {kIMatch, "$$", "a", false},
      {kIMatch, "a$*", "a", false},
      {kIMatch, "*", "", true},
      {kIMatch, "a\\b", "A\\B", true},       // no escapes in file names
      {kExact, "CAFE", "CAF\x82", false},
      {kFold, "CAFE", "CAF\x82", true},      // e acute has the weight of E
      {kFold, "cafe", "CAFE", true},
      {kExact, "cafe", "CAFE", false},
      {kExact, "\\*", "*", true},
      {kExact, "\\*", "x", false},
      {kExact, "\\*", "ab", false},
      {kExact, "\\*", "\\x", false},
      {kExact, "\\$", "$", true},
      {kExact, "\\$", "a", false},
      {kExact, "\\\\", "\\", true},
      {kExact, "a\\", "a\\", true},          // a backslash at the end is itself
      {kExact, "[ab\\,c,d]x", "ab,cx", true},
      {kExact, "[ab\\,c,d]x", "dx", true},
      {kExact, "[ab\\,c,d]x", "abx", false},
      {kExact, "[a\\],b]", "a]", true},
      {kExact, "x[a,b]y[c,d]z", "xbydz", true},
      {kExact, "x[a,b]y[c,d]z", "xbyez", false},
      {kFold, "IR-Explain-1", "ir-explain-1", true},
      {kFold, "#*", "#Z39", true},
      {kFold, "A?", "AB", true},
      {kFold, "?A", "BA", true},
      {kFold, "?A", "BB", false},
  };
  // The kind prints as its enumerator's number: 0 for kIMatch, 1 for kFold, 2 for kExact.
  for (const auto& c : cases)
    EXPECT_EQ(Matches(c), c.matches) << "pattern \"" << c.pattern << "\" text \"" << c.text << "\" kind " << c.kind;
}

// 127 stars still match anything, but a 128-character pattern matches nothing in either function,
// even one made only of stars.
TEST(PatternTest, LongPatternsMatchNothing) {
  std::string stars127(127, '*'), stars128(128, '*');
  EXPECT_TRUE(PatternMatch(stars127.c_str(), "anything", false));
  EXPECT_FALSE(PatternMatch(stars128.c_str(), "anything", false));
  EXPECT_FALSE(PatternIMatch(stars128.c_str(), "anything"));
}

// Each of these takes exponential time in a backtracking matcher; here they answer at once.
TEST(PatternTest, PathologicalPatternsAnswerAtOnce) {
  // Forty "*A" pairs give a backtracking matcher countless ways to place the As before the final B
  // fails; with a closing "*" instead, any placement matches.
  std::string text(20000, 'A');
  std::string starA;
  for (int i = 0; i < 40; ++i) starA += "*A";
  EXPECT_FALSE(PatternMatch((starA + "B").c_str(), text.c_str(), true));
  EXPECT_TRUE(PatternMatch((starA + "*").c_str(), text.c_str(), true));

  // Since "?" takes at most one character, 120 of them accept 120 As but not 121, and a trailing
  // B, absent from the text, always fails.
  std::string queries(120, '?');
  EXPECT_FALSE(PatternMatch((queries + "B").c_str(), std::string(120, 'A').c_str(), false));
  EXPECT_TRUE(PatternMatch(queries.c_str(), std::string(120, 'A').c_str(), false));
  EXPECT_FALSE(PatternMatch(queries.c_str(), std::string(121, 'A').c_str(), false));

  // Each group takes any run of characters through "*A" or "A*", or at most one through "?", so
  // twelve groups split 20000 As in a great many ways; the B, which no character of the text
  // matches, must make every split fail.
  std::string alternatives;
  for (int i = 0; i < 12; ++i) alternatives += "[*A,A*,?]";
  EXPECT_FALSE(PatternIMatch((alternatives + "B").c_str(), text.c_str()));
}

}  // namespace
