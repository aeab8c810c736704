// Wildcard patterns: the matching rules and patterns chosen to make a backtracking matcher
// take exponential time.
#include "lib/util/pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Kind picks the entry point Matches calls: kIMatch calls PatternIMatch, and kFold and kExact call
// PatternMatch with its third argument true and false.
enum Kind { kIMatch, kFold, kExact };

// One table row: the entry point, pattern, text and expected answer.
struct Case {
  Kind kind;
  std::string pattern;
  std::string text;
  bool matches;
};

// The final return only runs for a kind outside the enum.
bool Matches(const Case& c) {
  switch (c.kind) {
    case kIMatch: return PatternIMatch(c.pattern.c_str(), c.text.c_str());
    case kFold: return PatternMatch(c.pattern.c_str(), c.text.c_str(), true);
    case kExact: return PatternMatch(c.pattern.c_str(), c.text.c_str(), false);
  }
  return false;
}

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
      {kIMatch, "\x90T\x90*", "\x82t\x82.dat", true},  // code page 437 letters fold too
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
  // Each row is checked on its own, and a failure names its pattern, text and kind so the row can
  // be found.
  for (const auto& c : cases)
    EXPECT_EQ(Matches(c), c.matches) << "pattern \"" << c.pattern << "\" text \"" << c.text << "\" kind " << c.kind;
}

// The rules read literally: each alternative is put before the rest of the pattern and the
// whole is matched again. Exponential, so only for short inputs.
bool Reference(const std::string& p, const std::string& t, bool escapes) {
  // An empty pattern matches only empty text; every branch of the recursion ends here.
  if (p.empty()) return t.empty();
  char c = p[0];
  // A trailing lone backslash fails the size test and falls to the literal comparison at the
  // bottom, so "a\\" matches "a\\".
  if (escapes && c == '\\' && p.size() > 1) return !t.empty() && t[0] == p[1] && Reference(p.substr(2), t.substr(1), escapes);
  // Each '*' tries both branches, skipping itself or taking one character and staying, so the cost
  // grows exponentially with the number of stars.
  if (c == '*') return Reference(p.substr(1), t, escapes) || (!t.empty() && Reference(p, t.substr(1), escapes));
  if (c == '?') return Reference(p.substr(1), t, escapes) || (!t.empty() && Reference(p.substr(1), t.substr(1), escapes));
  if (c == '$') return !t.empty() && Reference(p.substr(1), t.substr(1), escapes);
  // Only the first ']' closes the list, and a second '[' inside it is an ordinary character.
  if (c == '[') {
    size_t close = std::string::npos;
    std::vector<size_t> commas;
    for (size_t i = 1; i < p.size(); ++i) {
      // With escapes on, the character after a backslash is skipped, so an escaped ',' or ']'
      // neither splits nor closes the list ("[a\\],b]" gives "a\\]" and "b").
      if (escapes && p[i] == '\\' && i + 1 < p.size()) {
        ++i;
        continue;
      }
      if (p[i] == ',') commas.push_back(i);
      if (p[i] == ']') {
        close = i;
        break;
      }
    }
    if (close != std::string::npos) {
      std::string rest = p.substr(close + 1);
      size_t from = 1;
      // Adding close as the last separator lets the loop cover the final alternative. For
      // "[a,b]x", commas is {2} and becomes {2,4}, giving substr(1,1)="a" and substr(3,1)="b",
      // each retried before rest "x".
      commas.push_back(close);
      for (size_t end : commas) {
        // The alternative is spliced in as pattern text, so its wildcards and escapes keep
        // working, as in "[*.c,*.h]".
        if (Reference(p.substr(from, end - from) + rest, t, escapes)) return true;
        from = end + 1;
      }
      // If no alternative fits, the '[' may match a literal '[' and matching goes on after it,
      // which is why "[a,b]x" matches its own text.
      return !t.empty() && t[0] == '[' && Reference(p.substr(1), t.substr(1), escapes);
    }
  }
  // This comparison is exact, with no case folding.
  return !t.empty() && t[0] == c && Reference(p.substr(1), t.substr(1), escapes);
}

TEST(PatternTest, AgreesWithTheRulesReadLiterally) {
  // The fixed seed makes the same 20000 cases run every time.
  std::mt19937 rng(21);
  // Both alphabets hold only lowercase letters, so the case-insensitive PatternIMatch can be
  // checked against the exact reference.
  const std::string patternChars = "ab*?$[],\\", textChars = "ab[]*,\\";
  int compared = 0;
  while (compared < 20000) {
    // Patterns are 0 to 7 characters and texts 0 to 6, which keeps the exponential reference
    // quick.
    std::string p(rng() % 8, 'a'), t(rng() % 7, 'a');
    for (char& c : p) c = patternChars[rng() % patternChars.size()];
    for (char& c : t) c = textChars[rng() % textChars.size()];
    // A skipped pair does not count toward the 20000.
    if (std::count(p.begin(), p.end(), '[') > 1) continue;  // nested brackets have no one reading
    ++compared;
    // PatternMatch is compared with escapes on and PatternIMatch with escapes off. An ASSERT stops
    // at the first pair that disagrees.
    ASSERT_EQ(PatternMatch(p.c_str(), t.c_str(), false), Reference(p, t, true)) << "\"" << p << "\" \"" << t << "\"";
    ASSERT_EQ(PatternIMatch(p.c_str(), t.c_str()), Reference(p, t, false)) << "\"" << p << "\" \"" << t << "\"";
  }
}

TEST(PatternTest, LongPatternsMatchNothing) {
  // By the rules any run of stars matches any text. The 127-star pattern still does, but at 128
  // both entry points answer false.
  std::string stars127(127, '*'), stars128(128, '*');
  EXPECT_TRUE(PatternMatch(stars127.c_str(), "anything", false));
  EXPECT_FALSE(PatternMatch(stars128.c_str(), "anything", false));
  EXPECT_FALSE(PatternIMatch(stars128.c_str(), "anything"));
}

// Each of these takes exponential time in a backtracking matcher; here they answer at once.
TEST(PatternTest, PathologicalPatternsAnswerAtOnce) {
  std::string text(20000, 'A');
  std::string starA;
  // The pattern is 40 "*A" pairs against 20000 'A's, which gives a backtracker a very large number
  // of ways to split the text.
  for (int i = 0; i < 40; ++i) starA += "*A";
  // The final 'B' never occurs in the text, so every split has to fail.
  EXPECT_FALSE(PatternMatch((starA + "B").c_str(), text.c_str(), true));
  EXPECT_TRUE(PatternMatch((starA + "*").c_str(), text.c_str(), true));

  // Each '?' matches zero or one character, so 120 of them match any text of 0 to 120 characters
  // and no longer text.
  std::string queries(120, '?');
  EXPECT_FALSE(PatternMatch((queries + "B").c_str(), std::string(120, 'A').c_str(), false));
  EXPECT_TRUE(PatternMatch(queries.c_str(), std::string(120, 'A').c_str(), false));
  EXPECT_FALSE(PatternMatch(queries.c_str(), std::string(121, 'A').c_str(), false));

  std::string alternatives;
  // There are twelve groups, each of three alternatives that overlap on an 'A' text, followed by a
  // 'B' the text lacks.
  for (int i = 0; i < 12; ++i) alternatives += "[*A,A*,?]";
  EXPECT_FALSE(PatternIMatch((alternatives + "B").c_str(), text.c_str()));
}

}  // namespace
