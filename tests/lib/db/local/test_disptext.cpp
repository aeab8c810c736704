// The display-text reader: runs of plain text and the attributes in force for each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/db/local/disptext.h"
#include "tests/support/hooks.h"

namespace {

class StringReader : public DtByteReader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  bool Read(uint32_t position, uint8_t* destination, uint32_t count) override {
    if (count != 1 || position >= text_.size()) return false;
    *destination = static_cast<uint8_t>(text_[position]);
    return true;
  }
  uint32_t Activate() override { return ++active; }
  uint32_t DeActivate() override { return --active; }
  uint32_t active = 0;

 private:
  std::string text_;
};

struct TextRun {
  std::string text, attributes;
  bool operator==(const TextRun& o) const { return text == o.text && attributes == o.attributes; }
};
std::ostream& operator<<(std::ostream& os, const TextRun& r) { return os << "'" << r.text << "' [" << r.attributes << "]"; }

std::vector<TextRun> Runs(const std::string& text, uint32_t size = 64) {
  StringReader reader(text);
  DisplayText dt;
  DisplayTextPtrCreate(&dt, &reader);
  DisplayTextActivate(&dt);
  std::vector<TextRun> runs;
  char buffer[64];
  DtState s;
  for (uint32_t n; (n = DisplayTextNextRun(&dt, buffer, size, &s)) > 0;)
    runs.push_back({std::string(buffer, n), std::string(reinterpret_cast<char*>(s.attributes), s.length)});
  DisplayTextDeActivate(&dt);
  EXPECT_EQ(reader.active, 0u);
  DisplayTextDestroy(&dt);
  return runs;
}

const std::string E = "\x1b";

TEST(DisplayText, RunsAndTheirAttributes) {
  const std::string sec1 = E + "\xf0", sec2 = E + "\xf1", sub = E + "\xe0";
  struct Case {
    std::string text;
    std::vector<TextRun> runs;
  } cases[] = {
      {"plain", {{"plain", ""}}},
      {"a" + E + "Bbold" + E + "bc", {{"a", ""}, {"bold", "B"}, {"c", ""}}},
      {E + "B" + E + "Ix" + E + "by", {{"x", "BI"}, {"y", "I"}}},
      // Codes of no meaning are skipped inside a run.
      {"a" + E + "?b", {{"ab", ""}}},
      // Field-level codes only in a level-1 section outside subsections.
      {sec1 + E + "Fx" + E + "fy", {{"x", "\xf0" "F"}, {"y", "\xf0"}}},
      {sec2 + E + "Fx", {{"x", "\xf1"}}},
      {sec1 + sub + E + "Tx", {{"x", "\xf0\xe0"}}},
      {sec1 + sub + "a" + E + "\xef" + E + "Lb", {{"a", "\xf0\xe0"}, {"b", "\xf0L"}}},
      // Closing a section drops it and what was opened in it.
      {E + "U" + sec1 + E + "Bx" + E + "\xffy", {{"x", "U\xf0" "B"}, {"y", "U"}}},
      // Words and sentences; a blank starting a run closes the word.
      {E + "Wab" + E + "W cd", {{"ab", "W"}, {" cd", ""}}},
      {E + "Wa" + E + "Sb", {{"a", "W"}, {"b", "S"}}},
      {E + "H" + E + "Wa" + E + "hb", {{"a", "HW"}, {"b", ""}}},
      {E + "K" + E + "^a" + E + "[b" + E + "kc", {{"a", "K^"}, {"b", "K"}, {"c", ""}}},
      {E + "1" + E + "B" + E + "^" + E + "Wa" + E + "9b", {{"a", "1B^W"}, {"b", "W"}}},
      // A lone escape at the end.
      {"a" + E, {{"a", ""}}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Runs(c.text), c.runs) << c.text;
  // A small buffer cuts runs; the attributes stay.
  std::vector<TextRun> cut = {{"abc", "B"}, {"de", "B"}};
  EXPECT_EQ(Runs(E + "Babcde", 3), cut);
}

TEST(DisplayText, AttributeStringIsBoundedAndLevelsAreFound) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += E + "B";
  text += E + "\xf2" + E + "\xe3" + "x";
  StringReader reader(text);
  DisplayText dt;
  DisplayTextPtrCreate(&dt, &reader);
  DisplayTextActivate(&dt);
  char buffer[8];
  DtState s;
  EXPECT_EQ(DisplayTextNextRun(&dt, buffer, sizeof buffer, &s), 1u);
  EXPECT_EQ(s.length, cDT_ATTRIBUTES_MAX);
  EXPECT_EQ(DtSectionLevel(&s), 0u);  // no room was left for the section
  DisplayTextDeActivate(&dt);
  DtState levels{};
  levels.attributes[0] = 0xF0, levels.attributes[1] = 0xE1, levels.attributes[2] = 0xF2;
  levels.length = 3;
  EXPECT_EQ(DtSectionLevel(&levels), 3u);
  EXPECT_EQ(DtSubsectionLevel(&levels), 2u);
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(DisplayTextNextRun(&dt, buffer, sizeof buffer, &s), 0u);  // not active
  EXPECT_EQ(asserts.seen().size(), 1u);
  DisplayTextDestroy(&dt);
}

}  // namespace
