// The word rules shared by the text analyser and the gateway: the words a search text
// gives are the words the analyser indexes of the same text.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "lib/pack/base40.h"
#include "lib/pack/words.h"

namespace {

using indexwords::FieldRules;
using indexwords::SearchWords;
using Words = std::vector<std::string>;

TEST(WordRules, SearchTextsGiveTheIndexWords) {
  const struct {
    const char* text;
    Words words;
  } cases[] = {
      // Apostrophes and other punctuation inside a word are dropped, not word breaks.
      {"The baker's daughter", {"THE", "BAKERS", "DAUGHTER"}},
      {"o'neill", {"ONEILL"}},
      {"Rock 'n' roll", {"ROCK", "N", "ROLL"}},
      {"don't", {"DONT"}},
      {"U.S.A.", {"USA"}},
      {"AT&T C++", {"ATT", "C"}},
      {"\"quoted\" words;", {"QUOTED", "WORDS"}},
      // Blanks, parentheses and slashes end words; hyphens and backslashes do not.
      {"  ((cat)) ", {"CAT"}},
      {"and/or", {"AND", "OR"}},
      {"a-b.c d\\e", {"A-BC", "DE"}},
      {"co-operate", {"CO-OPERATE"}},
      {"e--mail", {"E-MAIL"}},
      {"well-", {"WELL-"}},
      // Numbers keep "." and "-" inside, drop commas; a leading "." gains a "0".
      {"1,234", {"1234"}},
      {"3.14.", {"3.14"}},
      {".5", {"0.5"}},
      {"1990-2000 1990s", {"1990-2000", "1990S"}},
      // Code page 437 letters stay (packing folds them); its other bytes are dropped.
      {"M\x81ller", {"M\x81LLER"}},
      {"Stra\xE1" "e", {"STRAE"}},
      {"L'\x82t\x82", {"L\x82T\x82"}},
      {"\xE1\xE1 & ' --", {}},
      // Bytes 0x00 to 0x08 and 0xFF never take part; 0xFE ends a word and starts none.
      {"ca\x01t\xFF", {"CAT"}},
      {"abc\xFF" "def", {"ABCDEF"}},
      {"abc\xFE" "def", {"ABC", "DEF"}},
      {"\xFE" "abc\xFE\xFE" "1990\xFE", {"ABC", "1990"}},
      {"\xFE", {}},
      // Wildcards stay where they stand; an escaped one is a plain character.
      {"comput*", {"COMPUT*"}},
      {"baker's*", {"BAKERS*"}},
      {"o'ne?ll wom[ae]n $ly", {"ONE?LL", "WOM[AE]N", "$LY"}},
      {"199*", {"199*"}},
      {"*", {"*"}},
      {"a\\*b c\\?", {"AB", "C"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(SearchWords(c.text), c.words) << c.text;
}

TEST(WordRules, FieldFlagsChangeTheRules) {
  FieldRules ce;
  ce.commaEnds = true;
  EXPECT_EQ(SearchWords("1,234", ce), (Words{"1", "234"}));
  FieldRules np;
  np.keepPunct = true;
  EXPECT_EQ(SearchWords("U.S.A.", np), (Words{"U.S.A."}));
  FieldRules mp;
  mp.atParts = true;
  EXPECT_EQ(SearchWords("info@kuv", mp), (Words{"INFO@KUV"}));
  EXPECT_EQ(SearchWords("info@kuv"), (Words{"INFOKUV"}));
  // Without wildcards, "*" is punctuation like any other.
  EXPECT_EQ(SearchWords("comput*", {}, false), (Words{"COMPUT"}));
}

TEST(WordRules, NormalisersKeepCaseUnlessPackingAndCutAt84) {
  const indexwords::Classes cls = indexwords::BuildClasses({});
  EXPECT_EQ(indexwords::NormAlpha(cls, "'Baker's", false), "Bakers");
  EXPECT_EQ(indexwords::NormAlpha(cls, "'Baker's", true), "BAKERS");
  EXPECT_EQ(indexwords::NormAlpha(cls, std::string(100, 'x'), true).size(), indexwords::kMaxWordChars);
  EXPECT_EQ(indexwords::NormNum(cls, "#12!"), "12");
  EXPECT_EQ(indexwords::NormNum(cls, "12;"), "12");
  bool collapsed = true;
  EXPECT_EQ(indexwords::CollapseHyphens("a-b", &collapsed), "a-b");
  EXPECT_FALSE(collapsed);
  EXPECT_EQ(indexwords::CollapseHyphens("a---b", &collapsed), "a-b");
  EXPECT_TRUE(collapsed);
}

// A number is kept whole and compares as a number: its leading zeros never decide the width
// it is padded to, and one longer than an index term holds is refused, never cut.
TEST(WordRules, NumbersAreKeptWholeAndPaddedAsNumbers) {
  const indexwords::Classes cls = indexwords::BuildClasses({});
  const std::string n85 = "1" + std::string(84, '5');
  EXPECT_EQ(indexwords::NormNum(cls, n85 + "."), n85);
  EXPECT_EQ(SearchWords("isbn " + n85), (Words{"ISBN", n85}));
  const std::string d12 = "123456789012", d13 = "9781234567897";
  struct Case {
    std::string in;
    bool packed;
    std::string out;
  } cases[] = {
      {"0" + d12, true, d12},
      {"000" + d12, false, d12},
      {"0000000000042", true, "000000000042"},
      {"000" + d13, true, std::string(71, '0') + d13},
      {std::string(90, '0') + "7", true, "000000000007"},
      {std::string(20, '0'), true, "000000000000"},
      {"1" + std::string(83, '4'), true, "1" + std::string(83, '4')},
      {n85, true, ""},
      {"0" + std::string(61, '9'), false, std::string(61, '9')},
      {std::string(62, '9'), false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(indexwords::PadNumber(c.in, c.packed), c.out) << c.in;
  // What the index holds whole: a longer word of letters is cut, so it fits.
  EXPECT_TRUE(indexwords::NumberFits(std::string(70, 'W'), false));
  EXPECT_TRUE(indexwords::NumberFits("000" + std::string(84, '9'), true));
  EXPECT_TRUE(indexwords::NumberFits(std::string(63, '9'), false));
  EXPECT_FALSE(indexwords::NumberFits(n85, true));
  EXPECT_FALSE(indexwords::NumberFits("4." + std::string(83, '9'), true));
}

// The case fold pairs each code page 437 small letter with its capital and keeps every other
// byte: a fold never changes the letter the index packs it as, and folding twice is folding once.
TEST(WordRules, CaseFoldPairsSmallLettersWithTheirCapitals) {
  const std::pair<unsigned char, unsigned char> pairs[] = {{'a', 'A'},   {'z', 'Z'},   {0x87, 0x80}, {0x81, 0x9A},
                                                           {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F}, {0x91, 0x92},
                                                           {0x94, 0x99}, {0xA4, 0xA5}};
  for (const auto& [small, capital] : pairs) {
    EXPECT_EQ(indexwords::FoldCase(small), capital) << int(small);
    EXPECT_EQ(indexwords::FoldCase(capital), capital) << int(capital);
  }
  constexpr base40::Weights kWeights = base40::PresetWeights();
  for (unsigned c = 0; c < 256; ++c) {
    const unsigned char f = indexwords::FoldCase(static_cast<unsigned char>(c));
    EXPECT_EQ(kWeights.w[f], kWeights.w[c]) << c;
    EXPECT_EQ(indexwords::FoldCase(f), f) << c;
    if (!indexwords::IsLetter(static_cast<unsigned char>(c))) {
      EXPECT_EQ(f, c) << c;
    }
  }
  // Letters without a capital in the code page stay: a grave, e grave, u circumflex.
  for (unsigned char c : {0x85, 0x8A, 0x96}) EXPECT_EQ(indexwords::FoldCase(c), c);
}

// A class keeps its negation ("^", or "!" written as "^"); a "^" elsewhere is punctuation. A
// class that names no letter or digit, or an empty range, is a fault.
TEST(WordRules, ClassesKeepTheirNegationAndFaultsAreNamed) {
  EXPECT_EQ(SearchWords("li[^x]raries"), Words{"LI[^X]RARIES"});
  EXPECT_EQ(SearchWords("li[!x]raries"), Words{"LI[^X]RARIES"});
  EXPECT_EQ(SearchWords("a^b c!"), (Words{"AB", "C"}));
  EXPECT_EQ(SearchWords("li[^x]raries", {}, false), Words{"LIXRARIES"});
  const struct {
    const char* word;
    const char* fault;
  } cases[] = {
      {"LI[BX]RARIES", ""},       {"LI[^X]RARIES", ""},         {"[A-C]AT", ""},
      {"[C-C]AT", ""},            {"[^A-C9]AT", ""},            {"[A-]", ""},
      {"LI[-]RARIES", "names no letter or digit"},              {"[*]", "names no letter or digit"},
      {"[?]X", "names no letter or digit"},                     {"[$]", "names no letter or digit"},
      {"[]", "names no letter or digit"},                       {"[^]X", "names no letter or digit"},
      {"LI[C-A]RARIES", "holds the empty range C-A"},           {"[AB][Z-X]", "holds the empty range Z-X"},
      {"[\x90-A]", "holds the empty range \x90-A"},  // capital e acute weighs as E
  };
  for (const auto& c : cases) EXPECT_EQ(indexwords::ClassFault(c.word), c.fault) << c.word;
}

// The kind of a cut word and the number the index reads from it: a number is a word of
// digits without letters or hyphens.
TEST(WordRules, OnlyAWordOfDigitsReadsAsANumber) {
  const indexwords::Classes cls = indexwords::BuildClasses({});
  const struct {
    const char* word;
    const char* number;
  } cases[] = {
      {"1998.", "1998"}, {"1,234", "1234"}, {".5", "0.5"}, {"[1999]", "1999"},
      {"2e3", ""},       {"19--", ""},      {"VOL-2", ""}, {"12-5", ""}, {"abc", ""}, {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(indexwords::ReadNumber(cls, c.word, indexwords::KindOf(cls, c.word)), c.number) << c.word;
  EXPECT_EQ(indexwords::KindOf(cls, "a@b", true).hyphens, 1);
  EXPECT_EQ(indexwords::KindOf(cls, "a@b").hyphens, 0);
}

// One stop test for every reader of a database: its StopForm.
TEST(WordRules, StopListsCompareTheIndexForm) {
  const indexwords::StopList packed({"f\x81r", "the"}, true), plain({"f\x81r", "the"}, false);
  EXPECT_EQ(packed.Find("FUR"), 0);
  EXPECT_EQ(packed.Find("F\x9aR"), 0);
  EXPECT_EQ(packed.Find("th\x82"), 1);
  EXPECT_EQ(packed.Find("then"), -1);
  EXPECT_EQ(plain.Find("F\x81R"), 0);
  EXPECT_EQ(plain.Find("fur"), -1);
  EXPECT_EQ(plain.Find("THE"), 1);
  EXPECT_EQ(plain.Find("th\x82"), -1);
  const indexwords::StopList numbers({"1998", "0"}, true);
  EXPECT_EQ(numbers.Find("01998"), 0);
  EXPECT_EQ(numbers.Find("000"), 1);
  EXPECT_EQ(numbers.Find("19980"), -1);
  EXPECT_EQ(indexwords::StopForm(std::string(16, 'a'), false), std::string(16, 'a'));
  EXPECT_EQ(indexwords::StopForm(std::string(16, 'a'), true), std::string(16, 'A'));
}

}  // namespace
