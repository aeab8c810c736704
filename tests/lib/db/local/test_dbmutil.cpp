// The text decomposer: tokens of words, runs, spans, punctuation, comments and markup; the
// retry on too many tokens; invalid characters; classification of texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/db/local/dbmutil.h"
#include "lib/base/errtrap.h"
#include "lib/util/array.h"
#include "lib/util/sarray.h"
#include "tests/lib/db/local/textcfg.h"
#include "tests/support/hooks.h"

namespace {

using localtest::DbConfig;

struct Tok {
  int32_t kind, flags;
  std::string text;
  bool operator==(const Tok& o) const { return kind == o.kind && flags == o.flags && text == o.text; }
};
std::ostream& operator<<(std::ostream& os, const Tok& t) { return os << t.kind << "/" << t.flags << "'" << t.text << "'"; }

// A decomposer for field TI in language "eng" of set PC-437, with the given language items.
struct Column {
  DbConfig db;
  mmHandle packed = mmHNULL;
  FddView view{};
  Decomposer dec{};
  Column(const std::string& endMarkers, const std::string& beginMarkers = "", const std::string& delimiter = "",
         const std::string& invalid = "") {
    db.Set("C00.ALL", "PC-437").Set("N03.ALL", "eng");
    if (!endMarkers.empty()) db.Set("N11.TI.eng", endMarkers);
    if (!beginMarkers.empty()) db.Set("N10.TI.eng", beginMarkers);
    if (!delimiter.empty()) {
      db.Set("N13.TI.eng", "1");
      ConfigStoreItem(db.c, "N09.TI.eng.0", delimiter.data(), static_cast<uint32_t>(delimiter.size()));
    }
    if (!invalid.empty()) {
      std::string table(257, '\0');
      for (unsigned char ch : invalid) table[ch] = 1;
      ConfigStoreItem(db.c, "C05.PC-437", table.data(), 257);
    }
    packed = FddBuild(db.c, "TI");
    EXPECT_TRUE(FddUnpack(packed, &view));
    EXPECT_TRUE(TdBuild(db.c, &view, 0, 0, &dec));
  }
  ~Column() {
    TdDestroy(&dec);
    FddFreeView(&view);
    mmFree(packed);
  }
  std::vector<Tok> Run(const std::string& text, bool markup = false) {
    Array out;
    ArrayPtrCreate(&out, sizeof(TdTokenRecord), mmHNULL, 0);
    ArrayActivate(&out);
    uint32_t n = TdRun(text.data(), static_cast<uint32_t>(text.size()), &dec, &out, markup);
    std::vector<Tok> toks;
    for (uint32_t i = 0; i < n; ++i) {
      TdTokenRecord r;
      ArrayGet(&out, i, &r);
      toks.push_back({r.kind, r.flags, r.text});
    }
    ArrayDeActivate(&out);
    ArrayDestroy(&out, 0);
    return toks;
  }
};

TEST(Decomposer, TokensOfTexts) {
  const std::string span = std::string("(\0\0)", 4);
  struct Case {
    std::string endMarkers, delimiter, text;
    std::vector<Tok> tokens;
  } cases[] = {
      {"", "", "ab12", {{tdWORD, tdBOTH, "ab12"}, {tdRUN, tdBOTH, "ab12"}}},
      {"", "", "ab", {{tdWORD, tdLETTERS, "ab"}, {tdRUN, tdLETTERS, "ab"}}},
      {"", "", "42", {{tdWORD, tdDIGITS, "42"}, {tdRUN, tdDIGITS, "42"}}},
      // Without markers a word runs to the end; a blank end marker cuts it.
      {"", "", "ab cd", {{tdWORD, tdLETTERS, "ab cd"}, {tdRUN, tdLETTERS, "ab cd"}}},
      {" ", "", "ab cd",
       {{tdWORD, tdLETTERS, "ab"}, {tdRUN, tdLETTERS, "ab"}, {tdWORD, tdLETTERS, "cd"}, {tdRUN, tdLETTERS, "cd"}}},
      {" ", "", "  --  ", {{tdPUNCTUATION, tdNEITHER, "--"}}},
      {" ", "", "<~!note>ab", {{tdCOMMENT, tdNEITHER, "<~!note>"}, {tdWORD, tdLETTERS, "ab"}, {tdRUN, tdLETTERS, "ab"}}},
      {" ", "", "<~!open", {{tdCOMMENT, tdNEITHER, "<~!open"}}},
      // A span from the delimiter's first part to its last, its run nested; the word combines them.
      {" ", span, "a(b1) d",
       {{tdWORD, tdBOTH, "a(b1)"},
        {tdRUN, tdLETTERS, "a"},
        {tdSPAN, tdBOTH, "(b1)"},
        {tdSPANRUN, tdBOTH, "b1"},
        {tdWORD, tdLETTERS, "d"},
        {tdRUN, tdLETTERS, "d"}}},
      {" ", span, "(x", {{tdWORD, tdLETTERS, "(x"}, {tdSPAN, tdLETTERS, "(x"}, {tdSPANRUN, tdLETTERS, "x"}}},
      // Punctuation inside a word after a span.
      {" ", span, "(x).", {{tdWORD, tdLETTERS, "(x)."}, {tdSPAN, tdLETTERS, "(x)"}, {tdSPANRUN, tdLETTERS, "x"},
                           {tdPUNCTUATION, tdNEITHER, "."}}},
      {" ", "", "", {}},
      {" ", "", "\x90t\x82 \x8F", {{tdWORD, tdLETTERS, "\x90t\x82"}, {tdRUN, tdLETTERS, "\x90t\x82"},
                                  {tdWORD, tdLETTERS, "\x8F"}, {tdRUN, tdLETTERS, "\x8F"}}},  // code page 437 letters
  };
  for (const Case& c : cases) {
    Column col(c.endMarkers, "", c.delimiter);
    EXPECT_EQ(col.Run(c.text), c.tokens) << "'" << c.text << "'";
  }
}

TEST(Decomposer, BeginMarkersStartANewWord) {
  Column col(" ", "Q");
  std::vector<Tok> want = {{tdWORD, tdLETTERS, "abc"}, {tdRUN, tdLETTERS, "abc"},
                           {tdWORD, tdLETTERS, "Qde"}, {tdRUN, tdLETTERS, "Qde"}};
  EXPECT_EQ(col.Run("abcQde"), want);
  // A marker byte of 0xFF in the text is not a marker unless the list has one.
  std::vector<Tok> one = {{tdWORD, tdLETTERS, "a\xff" "b"}, {tdRUN, tdLETTERS, "a\xff" "b"}};
  EXPECT_EQ(col.Run("a\xff" "b"), one);
}

TEST(Decomposer, MarkupNestsAndCarriesItsDepth) {
  Column col(" ");
  std::vector<Tok> nested = {{tdMARKUP, tdNEITHER, "<a<b>c>"}, {tdWORD, tdLETTERS, "x"}, {tdRUN, tdLETTERS, "x"}};
  EXPECT_EQ(col.Run("<a<b>c>x", true), nested);
  // Without the markup driver "<" is punctuation.
  EXPECT_EQ(col.Run("<b>", false)[0], (Tok{tdPUNCTUATION, tdNEITHER, "<"}));
  // An unclosed "<" keeps its depth for the next call of the markup driver.
  EXPECT_EQ(col.Run("x <a<b", true).back(), (Tok{tdMARKUP, tdNEITHER, "<a<b"}));
  EXPECT_EQ(col.dec.markupDepth, 2u);
  std::vector<Tok> rest = {{tdMARKUP, tdNEITHER, "c>>"}, {tdWORD, tdLETTERS, "y"}, {tdRUN, tdLETTERS, "y"}};
  EXPECT_EQ(col.Run("c>>y", true), rest);
  EXPECT_EQ(col.dec.markupDepth, 0u);
}

TEST(Decomposer, ManyTokensAreCompleteAfterTheRetry) {
  Column col(" ");
  std::string text;
  for (int i = 0; i < 300; ++i) text += "w" + std::to_string(i) + " ";
  std::vector<Tok> toks = col.Run(text);
  ASSERT_EQ(toks.size(), 600u);
  EXPECT_EQ(toks[598], (Tok{tdWORD, tdBOTH, "w299"}));
  EXPECT_EQ(col.dec.capacity, 600u);
  // A capacity above 2,048 falls back to 128 after the run.
  std::string big;
  for (int i = 0; i < 1500; ++i) big += "a ";
  EXPECT_EQ(col.Run(big).size(), 3000u);
  EXPECT_EQ(col.dec.capacity, cTD_CAPACITY);
}

TEST(Decomposer, LongTokensAreCutToNinetySixBytes) {
  Column col(" ");
  // Backslashes count: a token of 100 bytes with 10 backslashes is still cut to 96 bytes.
  std::string word = std::string(90, 'a') + std::string(10, '\\');
  std::vector<Tok> toks = col.Run(word);
  ASSERT_EQ(toks.size(), 2u);
  EXPECT_EQ(toks[0].text, word.substr(0, cTD_TEXT_MAX));
}

TEST(Decomposer, InvalidCharacterFailsOnlyThatText) {
  Column col(" ", "", "", "#");
  ClearError();
  EXPECT_TRUE(col.Run("ab #cd").empty());
  EXPECT_EQ(LastErrorCode(), ecTdInvalidCharacter);
  ClearError();
  EXPECT_EQ(col.Run("ab cd").size(), 4u);
  EXPECT_EQ(LastErrorCode(), 0);
}

TEST(Decomposer, ClassTablesComeFromTheDatabase) {
  Column col(" ");
  // "_" a letter of the set: one word; the built-in classes make it punctuation.
  std::string letters(257, '\0');
  for (int b = 'a'; b <= 'z'; ++b) letters[b] = 1;
  letters['_'] = 1;
  ConfigStoreItem(col.db.c, "C01.PC-437", letters.data(), 257);
  Decomposer dec;
  ASSERT_TRUE(TdBuild(col.db.c, &col.view, 0, 0, &dec));
  Array out;
  ArrayPtrCreate(&out, sizeof(TdTokenRecord), mmHNULL, 0);
  TdColumn column{&col.view, 0, 0};
  EXPECT_EQ(TdDecompose(col.db.c, &column, "_b", 2, &out, &dec), 2u);
  EXPECT_EQ(TdDecompose(col.db.c, &column, "_b", 2, &out, nullptr), 2u);  // a temporary one
  TdTokenRecord r;
  ArrayGet(&out, 0, &r);
  EXPECT_STREQ(r.text, "_b");
  ArrayDeActivate(&out);
  ArrayDeActivate(&out);
  ArrayDestroy(&out, 0);
  TdDestroy(&dec);
  EXPECT_EQ(col.Run("_b").size(), 3u);  // built before the table: "_" is punctuation
}

TEST(Decomposer, ClassifyTexts) {
  DbConfig db;
  db.Set("C00.ALL", "PC-437");
  struct Case {
    const char* text;
    const char* ignore;
    int32_t result;
  } cases[] = {{"abc", "", tdLETTERS}, {"123", "", tdDIGITS}, {"a1", "", tdBOTH}, {"--", "", tdNEITHER},
               {"1-2", "-", tdDIGITS}, {"a1", "1", tdLETTERS}, {"", "", tdNEITHER},
               {"\x90t\x82", "", tdLETTERS}, {"\x9A" "1", "", tdBOTH}};  // code page 437 letters
  for (const Case& c : cases)
    EXPECT_EQ(TdClassify(db.handle, c.text, static_cast<uint32_t>(strlen(c.text)), nullptr, c.ignore), c.result)
        << c.text;
  EXPECT_EQ(ConfigGetItemLength(db.c, "C01.PC-437"), 257);  // stored from the built-in classes
  db.Set("C00.TI", "A,B");
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(TdClassify(db.handle, "abc", 3, "TI", ""), tdNEITHER);
  ASSERT_EQ(asserts.seen().size(), 1u);
  EXPECT_EQ(asserts.seen()[0], "nmOfCharSets == 1");
}

TEST(Decomposer, CharacterSetLists) {
  DbConfig db;
  SArray sets;
  SArrayPtrCreate(&sets);
  SArrayActivate(&sets);
  EXPECT_EQ(TdCharSetList(db.c, "TI", &sets), 1u);
  EXPECT_STREQ(SArrayOf(&sets, 0), "pc-437");
  db.Set("C00.ALL", "ANSI");
  EXPECT_EQ(TdCharSetList(db.c, "TI", &sets), 1u);
  EXPECT_STREQ(SArrayOf(&sets, 0), "ANSI");
  db.Set("C00.TI", "X, Y");
  EXPECT_EQ(TdCharSetList(db.c, "TI", &sets), 2u);
  EXPECT_STREQ(SArrayOf(&sets, 1), "Y");
  SArrayDeActivate(&sets);
  SArrayDestroy(&sets);
}

}  // namespace
