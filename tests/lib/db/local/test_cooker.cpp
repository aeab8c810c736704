// The text-file cooker: raw record text to ESC-coded display text.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <vector>

#include "lib/db/local/cooker.h"

namespace {

// Escape byte that opens every display code in the expected cooked texts.
const std::string E = "\x1b";

// A byte Array holding a text.
struct Bytes {
  Array a;
  explicit Bytes(const std::string& s = "") {
    ArrayPtrCreate(&a, 1, mmHNULL, 0);
    ArrayActivate(&a);
    if (!s.empty()) ArrayMemcpyTo(&a, 0, s.data(), static_cast<uint32_t>(s.size()));
  }
  ~Bytes() {
    ArrayDeActivate(&a);
    ArrayDestroy(&a, 0);
  }
  // Copies the first n bytes back; an n of zero skips the copy and yields an empty string.
  std::string Text(uint32_t n) {
    std::string s(n, '\0');
    if (n) ArrayMemcpyFrom(&a, 0, s.data(), n);
    return s;
  }
};

struct Cooker {
  TextfileCooker tc;
  Bytes raw;
  // The recipe is set before Fill hands over the raw bytes, and name reappears in reference codes,
  // so the default "DB" shows up as E+"DDB".
  Cooker(const std::string& text, uint32_t recipe, int lineMode = 2, const char* name = "DB") : raw(text) {
    TextfileCookerPtrCreate(&tc, name, lineMode);
    TextfileCookerActivate(&tc);
    TextfileCookerSetRecipe(&tc, recipe, 0);
    TextfileCookerFill(&tc, &raw.a, static_cast<uint32_t>(text.size()));
  }
  ~Cooker() {
    TextfileCookerDeActivate(&tc);
    TextfileCookerDestroy(&tc);
  }
  std::string Cook(bool from1 = false, bool frame = false) {
    Bytes out;
    uint32_t n = 0;
    // The count TextfileCookerCook returns must equal the length it writes to n, and that length
    // decides how much Text copies back.
    EXPECT_EQ(TextfileCookerCook(&tc, &out.a, &n, from1, frame, false), n);
    return out.Text(n);
  }
};

// Joins pieces so that a hex escape such as "\x02" cannot merge with following letters like "ab"
// into one longer escape.
std::string Raw(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}

TEST(Cooker, CodesBecomeDisplayText) {
  // The same raw text cooks to "ab cd" under recipe 0 and to one E+"W" code per word under
  // cCOOK_WORDS; later cases turn tabs and \x03 into blanks, CR/LF pairs into one newline, and
  // keep existing escape codes unchanged.
  const std::string raw = Raw({"\x05\x02", "ab\x01", " cd\x01\x02"});
  struct Case {
    uint32_t recipe;
    int lineMode;
    std::string raw, cooked;
  } cases[] = {
      {0, 2, raw, "ab cd"},
      {cCOOK_WORDS, 2, raw, E + "Wab " + E + "Wcd"},
      {cCOOK_SENTENCES, 2, Raw({"\x02", "  ab\x01.\x02", " cd"}), E + "Sab." + E + "Scd"},
      {0, 2, Raw({"a\t", "b\x03", "c\r\nd\n\re"}), "a b c\nd\ne"},
      {cCOOK_SENTENCES, 1, Raw({"a\n", "b"}), "a\n" + E + "Sb"},
      {0, 2, Raw({"a", E, "\xf0", "xyz", E, "\xff", "b"}), Raw({"a", E, "\xf0", "xyz", E, "\xff", "b"})},
  };
  for (const Case& c : cases) {
    Cooker k(c.raw, c.recipe, c.lineMode);
    EXPECT_EQ(k.Cook(), c.cooked) << c.recipe;
  }
  Cooker framed("ab", 0);
  EXPECT_EQ(framed.Cook(false, true), E + "Eab" + E + "e");
}

// Hits: 32-bit key, sentence, word (and padding to 8 bytes).
struct Hit {
  uint32_t key;
  uint8_t sentence, word, pad[2];
};

TEST(Cooker, MarksHighlightOnlyTheirWord) {
  Array hits;
  ArrayPtrCreate(&hits, sizeof(Hit), mmHNULL, 0);
  ArrayActivate(&hits);
  Hit h[] = {{7, 1, 2, {}}, {7, 2, 1, {}}, {8, 1, 1, {}}};
  for (uint32_t i = 0; i < 3; ++i) *static_cast<Hit*>(ArrayOf(&hits, i)) = h[i];
  // Sentence 1 is "one two three" and sentence 2 is "four two", so hit (1,2) marks the first
  // "two", hit (2,1) marks "four", and the second "two" stays plain.
  Cooker k(Raw({"\x05\x02", "one\x01 two\x01 three\x01\x02", "four\x01 two\x01"}), 0);
  // The first two hits share key 7; the third has another key and is left out.
  TextfileCookerSpice(&k.tc, 0, 'B', 'b', 0, 3, &hits);
  EXPECT_EQ(k.Cook(), "one " + E + "Btwo" + E + "b three" + E + "Bfour" + E + "b two");
  // "H" marks apply only with their recipe flag.
  Cooker m(Raw({"\x02", "one\x01 two\x01"}), 0);
  // Only the first hit is passed (count 1); 'R' shows up as E+"R" ahead of the mark in the cooked
  // text.
  TextfileCookerSpice(&m.tc, 'R', 'H', 'h', 0, 1, &hits);
  EXPECT_EQ(m.Cook(), "one two");
  // The recipe can change after Fill, and the next Cook on the same cooker follows it.
  TextfileCookerSetRecipe(&m.tc, cCOOK_HITMARKS, 0);
  EXPECT_EQ(m.Cook(), "one " + E + "R" + E + "H" + E + "\xff" + "two" + E + "h");
  ArrayDeActivate(&hits);
  ArrayDestroy(&hits, 0);
}

TEST(Cooker, ReferencesAreWrittenByTheirRecipe) {
  // Graphics 12 without text; hot link 300 with four numbers and the text "see".
  std::string g = Raw({"\x06G", std::string(3, '\0'), std::string("\0\0", 2), std::string("\x0c\0\0\0", 4)});
  // Each header is \x06, a type letter, three zero bytes, a 16-bit text length and a 32-bit
  // number, little-endian, so "\x2c\x01" is 0x012C = 300; the hot link then adds 1 and 2 as 16-bit
  // values and 3 and 4 as single bytes.
  std::string hl = Raw({"\x06H", std::string(3, '\0'), std::string("\x03\0", 2), std::string("\x2c\x01\0\0", 4),
                        std::string("\x01\0\x02\0\x03\x04", 6), "see"});
  std::string raw = "a " + g + "b " + hl + " c";
  Cooker none(raw, 0);
  // With no reference flags the headers are dropped and only the hot link's own text remains.
  EXPECT_EQ(none.Cook(), "a b see c");
  Cooker both(raw, cCOOK_GRAPHICS | cCOOK_HOTLINKS);
  EXPECT_EQ(both.Cook(), "a " + E + "\xf0" + E + "L" + E + "DDB" + E + "G12" + E + "l" + E + "\xff" + "b " + E +
                             "\xf0" + E + "L" + E + "DDB" + E + "X300,1,2,3,4" + E + "P" + E + "\xff" + "see" + E +
                             "\xf0" + E + "l" + E + "\xff" + " c");
  // A header cut short by the end of the text ends the text there.
  Cooker cut("a \x06H\x01", cCOOK_HOTLINKS);
  EXPECT_EQ(cut.Cook(), "a ");
}

// EXPECT_EXIT runs the block in a child process, which must exit with a nonzero status and print
// text matching "0120" on stderr.
TEST(Cooker, UnknownObjectEndsTheProcess) {
  EXPECT_EXIT(
      {
        Cooker k("\x06Z" + std::string(20, '\0'), 0);
        k.Cook();
      },
      [](int status) { return WIFEXITED(status) && WEXITSTATUS(status) != 0; }, "0120");
}

TEST(Cooker, FullTextPartCodeIsReadAndRemoved) {
  struct Case {
    std::string raw;
    int section;
    bool table;
    std::string rest;
  } cases[] = {
      {"xS7abc", 7, false, "abc"},  // not "T" first: the code and the byte before it go
      {"TBabc", 0, true, "abc"},
      {"TXabc", 0, false, "abc"},
  };
  for (const Case& c : cases) {
    Cooker k(c.raw, 0);
    // Zeroed so that the "TXabc" case can show an unknown letter after "T" sets nothing.
    FtPart part{0, false};
    TextfileCookerFT(&k.tc, &part);
    EXPECT_EQ(part.section, c.section) << c.raw;
    EXPECT_EQ(part.table, c.table) << c.raw;
    // Reading the code shortens RawTextLength, so Cook sees only the rest.
    EXPECT_EQ(k.tc.RawTextLength, c.rest.size()) << c.raw;
    EXPECT_EQ(k.Cook(), c.rest) << c.raw;
  }
}

}  // namespace
