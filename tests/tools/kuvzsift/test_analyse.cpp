#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/kuvzsift/analysis_util.h"

namespace {

using Lines = std::vector<std::string>;

const std::string kHead =
    "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT N\n";

// A definition with one field TI (record field number 1) and the given FLAGS and more.
std::string OneField(const std::string &flags, const std::string &more = "") {
  std::string s = kHead + "FMARK TI\nLNAME \"Title\"\nSNAME TI\n";
  if (!flags.empty()) s += "FLAGS " + flags + "\n";
  return s + more + "DBDEND\n";
}

std::string OneRecord(const std::string &text) { return "$$$DC\n$$$TI\n" + text + "\n"; }

std::string Txt(const AnalysisOutput &o) { return std::string(o.txt.begin(), o.txt.end()); }

}  // namespace

TEST(WordRecordsFromText, TableOfFieldTexts) {
  struct Case {
    std::string flags, more, text;
    Lines words, limits;
    bool packing = true;
  } cases[] = {
      // Sentences: "The" is a stopword; the full stop ends sentence 1.
      {"", "", "The end. Next", {"END 1 1 1 2", "NEXT 1 1 2 1"}, {}},
      // An initial does not end a sentence.
      {"", "", "J. Smith went.", {"J 1 1 1 1", "SMITH 1 1 1 2", "WENT 1 1 1 3"}, {}},
      {"", "", "end.\r\nNext", {"END 1 1 1 1", "NEXT 1 1 2 1"}, {}},  // the CR before LF
      {"", "", "ab (cd.) ef? gh; ij", {"AB 1 1 1 1", "CD 1 1 1 2", "EF 1 1 2 1", "GH 1 1 3 1", "IJ 1 1 4 1"}, {}},
      {"", "", "a (b. c) d", {"A 1 1 1 1", "B 1 1 1 2", "C 1 1 1 3", "D 1 1 1 4"}, {}},  // b. is an initial
      // Hyphens and parts.
      {"", "", "co-operate", {"CO-OPERATE 1 1 1 1"}, {}},
      {"DP", "", "co-operate", {"CO-OPERATE 1 1 1 1", "CO 1 1 1 1", "OPERATE 1 1 1 1"}, {}},
      {"DP", "", "1990-1995", {"1990-1995 1 1 1 1", "1990 1 1 1 1", "1995 1 1 1 1"}, {}},
      {"", "", "a--b", {}, {}},  // a collapsed run of hyphens: the whole word is not indexed
      {"DP", "", "a--b", {"A 1 1 1 1", "B 1 1 1 1"}, {}},
      {"NP", "", "a--b", {"A-B 1 1 1 1"}, {}},
      {"MP DP", "", "john@example", {"JOHN@EXAMPLE 1 1 1 1", "JOHN 1 1 1 1", "@EXAMPLE 1 1 1 1"}, {}},
      {"", "", "well-known (see) don't", {"WELL-KNOWN 1 1 1 1", "SEE 1 1 1 2", "DONT 1 1 1 3"}, {}},
      // Numbers.
      {"", "", "1,234", {"1234 1 1 1 1"}, {}},
      {"CE", "", "1,234", {"1 1 1 1 1", "234 1 1 1 2"}, {}},
      {"", "", ".5 #7 1990.", {"0.5 1 1 1 1", "7 1 1 1 2", "1990 1 1 1 3"}, {}},
      {"LN", "", "42 4.2 1-2", {"42 1 1 1 1", "4.2 1 1 1 2", "1-2 1 1 1 3"}, {"1 000000000042 1 1 1", "1 4.2 1 1 2"}},
      {"LN NN", "", "1234567890123", {}, {"1 " + std::string(71, '0') + "1234567890123 1 1 1"}},
      {"LN NN", "", "0123456789012", {}, {"1 123456789012 1 1 1"}},  // a number, leading zeros apart
      {"NN", "", "abc 123 x9", {"ABC 1 1 1 1", "X9 1 1 1 3"}, {}},
      {"NA", "", "abc 123 x9", {"123 1 1 1 2"}, {}},
      // Limit terms, single-word fields, indexing switches.
      {"LA NA", "", "Alpha beta", {}, {"1 ALPHA 1 1 1", "1 BETA 1 1 2"}},
      {"LA SI NA", "", "Alpha beta", {}, {"1 ALPHA 1 1 1"}},
      {"W0", "", "one two. three", {"ONE 1 1 1 0", "TWO 1 1 1 0", "THREE 1 1 2 0"}, {}},
      {"", "MXSEN 1\n", "One. Two.", {"ONE 1 1 1 1"}, {}},
      {"NS", "", "Some words here", {}, {}},
      // Phrases: stopwords take part; a one-word sentence makes no phrase.
      {"QB", "", "Big red dog. Cat", {"BIG 1 1 1 1", "RED 1 1 1 2", "DOG 1 1 1 3", "BIG-RED-DOG 1 1 1 0", "CAT 1 1 2 1"}, {}},
      {"QB", "", "The cat", {"CAT 1 1 1 2", "THE-CAT 1 1 1 0"}, {}},
      {"QB LA NA NN", "", "Big red", {}, {"1 BIG 1 1 1", "1 RED 1 1 2", "1 BIG-RED 1 1 0"}},
      {"QB W0", "", "Big red", {"BIG 1 1 1 0", "RED 1 1 1 0"}, {}},
      // Kept punctuation, lengths, letters of code page 437, plain words.
      {"NP", "", "U.S.A. today", {"U.S.A. 1 1 1 1", "TODAY 1 1 2 1"}, {}},
      {"", "", "U.S.A. today", {"USA 1 1 1 1", "TODAY 1 1 2 1"}, {}},
      {"", "", std::string(90, 'x'), {std::string(84, 'X') + " 1 1 1 1"}, {}},
      {"", "", "caf\x82 ca\x01t", {"CAFE 1 1 1 1", "CAT 1 1 1 2"}, {}},
      {"", "", "The Cat", {"Cat 1 1 1 2"}, {}, false},
      {"", "", "cat \xfe dog", {"CAT 1 1 1 1", "DOG 1 1 1 2"}, {}},  // 0xFE does not end the input
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("flags \"" + c.flags + "\" text \"" + c.text + "\"");
    AnalysisOutput o = AnalyseText(OneField(c.flags, c.more), OneRecord(c.text), c.packing);
    EXPECT_EQ(o.fatal, "");
    EXPECT_EQ(o.words, c.words);
    EXPECT_EQ(o.limits, c.limits);
  }
}

// A number longer than its field's words or terms hold stops the run naming the field; it is
// never cut to a shorter number that a search for that number would find.
TEST(WordRecordsFromText, NumbersTooLongForTheirFieldStopTheRun) {
  const std::string n84 = "1" + std::string(83, '4'), n85 = "1" + std::string(84, '5');
  struct Case {
    std::string flags, text;
    bool packing;
    std::string fatal;  // a part of the message, or "" for none
  } cases[] = {
      {"LN NN", n84, true, ""},
      {"LN NN", "0" + n84, true, ""},
      {"LN NN", n85, true, "Numeric limit term of 85 digits in field TI is longer than the 84"},
      {"", n85, true, "Number of 85 characters in field TI is longer than the 84"},
      {"", "4." + n85, true, "Number of 87 characters in field TI"},
      {"", "1-" + std::string(82, '4'), true, ""},
      {"", "1-" + n84, true, "Number of 86 characters in field TI"},  // hyphenated, a number all the same
      {"", "1--" + n84, true, ""},  // a collapsed run: the whole is not indexed
      {"NP", "1--" + n84, true, "Number of 86 characters in field TI"},
      {"LN NN", std::string(62, '9'), false, "of 62 digits in field TI is longer than the 61"},
      {"", std::string(64, '9'), false, "Number of 64 characters in field TI is longer than the 63"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.flags + " " + c.text);
    const AnalysisOutput o = AnalyseText(OneField(c.flags), OneRecord("x " + c.text), c.packing);
    if (c.fatal.empty()) {
      EXPECT_EQ(o.fatal, "");
    } else {
      EXPECT_NE(o.fatal.find(c.fatal), std::string::npos) << o.fatal;
    }
  }
}

TEST(WordRecordsFromText, SentenceTextAndSingleNotice) {
  AnalysisOutput o = AnalyseText(OneField(""), OneRecord("The end. Next"));
  EXPECT_NE(Txt(o).find(std::string("\x05\x02The\x01 end\x01.\x02 Next\x01\n\x02", 19)), std::string::npos);
  o = AnalyseText(OneField("LA SI"), OneRecord("Alpha beta gamma"));
  EXPECT_EQ(o.info.find("More than one word in field define as SINGLE\nMore than one word"),
            o.info.find("More than one word"));
  // 0xFE stays in the text as a character.
  o = AnalyseText(OneField(""), OneRecord("cat \xfe dog"));
  EXPECT_NE(Txt(o).find("\x01 \xfe dog"), std::string::npos);
  // It ends a word as a blank does, and stands in the text between the two words.
  o = AnalyseText(OneField(""), OneRecord("abc\xfe" "def \xfe" "1990\xfe"));
  EXPECT_EQ(o.words, (Lines{"ABC 1 1 1 1", "DEF 1 1 1 2", "1990 1 1 1 3"}));
  EXPECT_NE(Txt(o).find("abc\x01\xfe" "def\x01 \xfe" "1990\x01\xfe"), std::string::npos);
}

// A subject subdivision written with two hyphens is lost to the index unless the field has
// DP (its parts) or NP (the whole word): the run says so once for each such field.
TEST(WordRecordsFromText, WordLostToARunOfHyphensIsWarnedOncePerField) {
  const std::string dbd = kHead +
                          "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK SU\nLNAME \"Subject\"\nSNAME SU\nFLAGS LA\n"
                          "FMARK NT\nLNAME \"Notes\"\nSNAME NT\nFLAGS DP\nDBDEND\n";
  const std::string cvr =
      "$$$DC\n$$$TI\nco--op\n$$$SU\nVietnam--History\n$$$NT\nRomania--History\n"
      "$$$DC\n$$$TI\nyes--no\n$$$SU\nMoldavia--History\n";
  AnalysisOutput o = AnalyseText(dbd, cvr);
  EXPECT_EQ(o.fatal, "");
  const auto count = [&](const std::string &what) {
    size_t n = 0;
    for (size_t at = o.info.find(what); at != std::string::npos; at = o.info.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("run of hyphens in field TI"), 1u) << o.info;
  EXPECT_EQ(count("run of hyphens in field SU"), 1u) << o.info;
  EXPECT_EQ(count("run of hyphens in field NT"), 0u) << o.info;  // DP indexes its parts
  EXPECT_NE(o.info.find("(\"Vietnam--History\", line 5 of cvr, record 1)"), std::string::npos) << o.info;
  EXPECT_NE(o.info.find("give the field DP"), std::string::npos) << o.info;
  EXPECT_EQ(o.words, (Lines{"ROMANIA 1 3 1 1", "HISTORY 1 3 1 1"}));
  EXPECT_TRUE(o.limits.empty());
}

TEST(WordRecordsFromText, OwnEndOfSentenceList) {
  std::string dbd = OneField("", "EOSEN EOS1\n");
  dbd.replace(dbd.find("PRINT N\n"), 8, "PRINT N\nEOS1 \"! \" \"-) \"\n");
  AnalysisOutput o = AnalyseText(dbd, OneRecord("one! two. three (x-) four"));
  EXPECT_EQ(o.words, (Lines{"ONE 1 1 1 1", "TWO 1 1 2 1", "THREE 1 1 2 2", "X- 1 1 2 3", "FOUR 1 1 3 1"}));
}

TEST(WordRecordsFromText, WordLimitOfASentence) {
  std::string text;
  for (int i = 1; i <= 300; ++i) text += "w" + std::to_string(i) + " ";
  text += "end. Next";
  AnalysisOutput o = AnalyseText(OneField(""), OneRecord(text));
  ASSERT_EQ(o.words.size(), 256u);
  EXPECT_EQ(o.words[254], "W255 1 1 1 255");
  EXPECT_EQ(o.words[255], "NEXT 1 1 2 1");
  // The words past the limit stay in the text.
  EXPECT_NE(Txt(o).find("w300\x01"), std::string::npos);
}

TEST(InputMarkers, FaultsAndNotices) {
  const std::string two = kHead + "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK AU\nLNAME \"Author\"\nSNAME AU\nDBDEND\n";
  struct Case {
    std::string cvr;
    const char *fatal;
  } cases[] = {
      {"$$$DC\nstray words\n$$$TI\nx\n", "Extraneous text identified: rest of line skipped"},
      {"$$$DC\n$$$TI words\nx\n", "Extraneous text identified: rest of line skipped"},
      {"$$$DC\n$$$TI\na\n$$$TI\nb\n", "Field appears more than once in current record"},
      {"$$$DC\n$$$AU\na\n$$$TI\nb\n$$$AU\nc\n", "Field appears more than once in current record"},
      {"$$$DC\n$$$XX\na\n", "Unrecognised CVR marker - skipped to next marker"},
      {"$$$DC\n$$$", "Unrecognised CVR marker - skipped to next marker"},
      {"words first\n$$$DC\n$$$TI\na\n", "Input text must begin with a record marker line ($$$DC)"},
      {"$$$TI\na\n", "Input text must begin with a record marker line ($$$DC)"},
      {"\n\n  \n$$$DC\n \t\n$$$TI\na $$$AU b\n$$$DC\n", ""},  // "$$$" inside a line is a word
      {"", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cvr);
    EXPECT_EQ(AnalyseText(two, c.cvr).fatal, c.fatal);
  }
  AnalysisOutput o = AnalyseText(two, "$$$DC\n$$$AU\nx\n$$$TI\ny\n");
  EXPECT_NE(o.info.find("Unexpected field order\n"), std::string::npos);
  EXPECT_EQ(o.words, (Lines{"X 1 2 1 1", "Y 1 1 1 1"}));
}

TEST(TextFile, EmptyInputAndRecordsWithoutText) {
  // No record: the TXT holds the run's zero byte, the TXI only the size.
  AnalysisOutput o = AnalyseText(OneField(""), "");
  EXPECT_EQ(o.txt, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(o.txi, (std::vector<std::uint8_t>{0, 0, 0, 1}));
  // A record without fields: its region is one 0x02, its directory has no pairs.
  o = AnalyseText(OneField(""), "$$$DC\n");
  EXPECT_EQ(o.txt, (std::vector<std::uint8_t>{0, 2, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // An empty field and a field whose text is not kept (NT): the directory matches the bytes.
  o = AnalyseText(kHead + "FMARK TI\nLNAME \"T\"\nSNAME TI\nFMARK NT\nLNAME \"N\"\nSNAME NT\nFLAGS NT\nDBDEND\n",
                  "$$$DC\n$$$TI\n\n$$$NT\nhidden words\n");
  // TI: its 02, the line end that the end of input adds to the open text, the final 02.
  std::vector<std::uint8_t> expect = {0, 5, 2, '\n', 2,
                                      0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 3, 0, 0, 0, 0};
  EXPECT_EQ(o.txt, expect);
  EXPECT_EQ(o.words, (Lines{"HIDDEN 1 2 1 1", "WORDS 1 2 1 2"}));
}

TEST(TextFile, LongFieldIsSplitIntoContinuedPairs) {
  std::string text;
  while (text.size() < 70000) text += "abcdefg\n";
  AnalysisOutput o = AnalyseText(OneField("NS"), OneRecord(text));
  ASSERT_EQ(o.fatal, "");
  ASSERT_EQ(o.txi.size(), 8u);
  std::size_t dir = static_cast<std::size_t>(o.txi[4]) << 24 | o.txi[5] << 16 | o.txi[6] << 8 | o.txi[7];
  ASSERT_EQ(dir + 22, o.txt.size());  // two pairs: 4 * 2 + 14 bytes
  const std::uint8_t *d = &o.txt[dir];
  EXPECT_EQ(d[0] << 8 | d[1], 12);
  std::size_t first = d[12] << 8 | d[13], second = d[16] << 8 | d[17];
  EXPECT_EQ(d[10] << 8 | d[11], 1);
  EXPECT_EQ(d[14] << 8 | d[15], 1);
  EXPECT_EQ(first, 0xFFFFu);
  // The region: the leading 0x05 and the two pieces.
  EXPECT_EQ(1 + first + second, dir - 1);
}

TEST(TextFile, OneHugeWordOverflowsTheTextBuffer) {
  EXPECT_EQ(AnalyseText(OneField(""), OneRecord(std::string(9000, 'x'))).fatal, "");
  EXPECT_EQ(AnalyseText(OneField(""), OneRecord(std::string(20000, 'x'))).fatal,
            "Text File buffer overflow: a word, or the text between two words, is longer than 9032 bytes; break it "
            "with blanks or line ends");
}

TEST(TextFile, DownwardNumberingAndAccessionNumbers) {
  std::string dbd = OneField("");
  dbd.replace(dbd.find("QBRNO N"), 7, "QBRNO Y");
  dbd.replace(dbd.find("FIFO Y"), 6, "FIFO N");
  AnalysisOutput o = AnalyseText(dbd, "$$$DC\n$$$TI\na\n$$$DC\n$$$TI\nb\n");
  EXPECT_EQ(o.limits, (Lines{"1 000016777214 16777214 1 1", "1 000016777213 16777213 1 1"}));
  EXPECT_EQ(o.words, (Lines{"A 16777214 2 1 1", "B 16777213 2 1 1"}));
  EXPECT_NE(Txt(o).find("\x05\x02" "16777214\x01\n\x05\x02" "a\x01\n\x02"), std::string::npos);
}

namespace {

std::string Le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}
std::string Le16(std::uint32_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

// A definition with hot links, graphics and tables before RMARK, and the fields TI and AB.
std::string ObjectDbd(const std::string &features) {
  return features + kHead + "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK AB\nLNAME \"Abstract\"\nSNAME AB\nDBDEND\n";
}

// A made-up graphics index: head, then 20-byte entries with the name at offset 10.
std::string Cgi(const std::vector<std::string> &names, const std::string &magic = "QCGI", int version = 1) {
  std::string s = magic + Le16(static_cast<std::uint32_t>(version));
  s.resize(64, '\0');
  for (const std::string &n : names) {
    std::string e(10, '\x11');
    e += n + std::string(8 - n.size(), ' ');
    e += std::string(2, '\x22');
    s += e;
  }
  return s;
}

std::string HotHead(const std::string &code, std::uint32_t displayLength, const std::string &target) {
  return "\x06" + code + Le32(27) + Le32(displayLength) + target;
}

std::string Target(std::uint32_t doc, std::uint32_t entries, std::uint32_t field, int sentence, int word) {
  return Le32(doc) + Le32(entries) + Le32(field) + static_cast<char>(sentence) + static_cast<char>(word) +
         std::string(2, '\0');
}

}  // namespace

TEST(ObjectsInText, HotLinkResolvedToALabelDefinedLater) {
  const std::string dbd = ObjectDbd("HLINK HL\nHTEXT \"see there\"\nHINDX Y\n");
  const std::string cvr =
      "$$$DC\n$$$TI\nGo\n$$$HL 7=next page\nnow\n$$$HL 9\n"
      "$$$DC\n$$$TI\nOne two\n$$$AB\nthree four\n$$$LB 7\nfive\n";
  for (bool resolve : {true, false}) {
    SCOPED_TRACE(resolve ? "resolved" : "flag i");
    AnalysisOptions opt;
    opt.resolveLinks = resolve;
    AnalysisOutput o = AnalyseText(dbd, cvr, opt);
    ASSERT_EQ(o.fatal, "");
    // Label 9 is never defined: the run says so, naming the link's document.
    EXPECT_EQ(o.info.find("Hot link to label 9 in document 1: the label is not defined in this run") !=
                  std::string::npos,
              resolve)
        << o.info;
    EXPECT_EQ(o.info.find("label 7"), std::string::npos) << o.info;
    // Label 7: document 2, directory entry 2 (AB), field index 1, sentence 1, word 3.
    const std::string seven = resolve ? Target(2, 2, 1, 1, 3) : std::string(16, '\0');
    const std::string display = "next\x01 page\x01";
    const std::string record1 = std::string("\x00\x05\x02", 3) + "Go\x01" + HotHead("HL", 11, seven) +
                                display + "\nnow\x01" + HotHead("HL", 11, std::string(16, '\0')) +
                                "see\x01 there\x01" + "\n\x02";
    ASSERT_GE(o.txt.size(), record1.size());
    EXPECT_EQ(Txt(o).substr(0, record1.size()), record1);
    // The display words are indexed (HINDX Y) and take word numbers; the label line vanishes.
    EXPECT_EQ(o.words, (Lines{"GO 1 1 1 1", "NEXT 1 1 1 2", "PAGE 1 1 1 3", "NOW 1 1 1 4", "SEE 1 1 1 5",
                              "THERE 1 1 1 6", "ONE 2 1 1 1", "TWO 2 1 1 2", "THREE 2 2 1 1",
                              "FOUR 2 2 1 2", "FIVE 2 2 1 3"}));
    EXPECT_NE(Txt(o).find("four\x01\nfive"), std::string::npos);
  }
}

TEST(ObjectsInText, GraphicsReferences) {
  const std::string dbd = ObjectDbd("GLINK GR\nGTEXT \"A picture\"\n");
  const std::string index = Cgi({"ALPHA", "LONGNAME", "PICTURE", "ZETA"});
  AnalysisOptions opt;
  opt.cgi = index;
  AnalysisOutput o = AnalyseText(dbd, "$$$DC\n$$$TI\nx\n$$$GR picture.tif =  A photo  \n$$$GR longname1.gif\n", opt);
  ASSERT_EQ(o.fatal, "");
  const std::string expect = std::string("x\x01", 2) + "\x06GR" + Le16(13) + Le16(11) + Le16(0) + Le32(2) +
                             "  A\x01 photo\x01" + "\x06GR" + Le16(13) + Le16(11) + Le16(0) + Le32(1) +
                             "A\x01 picture\x01" + "\n";
  EXPECT_NE(Txt(o).find(expect), std::string::npos) << testing::PrintToString(Txt(o));
  EXPECT_EQ(o.words, (Lines{"X 1 1 1 1"}));  // GINDX N: the display texts are not indexed

  // Leading blanks of a given display text stay, trailing ones go.
  // Every entry of a larger index is found, across pages and with the next-entry short cut.
  std::vector<std::string> many;
  std::string cvr = "$$$DC\n$$$TI\n";
  for (int i = 0; i < 5000; ++i) {
    char n[9];
    std::snprintf(n, sizeof n, "P%07d", i);
    many.push_back(n);
    if (i % 7 == 0 || i == 4999) cvr += "$$$GR " + std::string(n) + ".png\n";
  }
  opt.cgi = Cgi(many);
  o = AnalyseText(dbd, cvr, opt);
  EXPECT_EQ(o.fatal, "");
  const std::size_t last = Txt(o).rfind("\x06GR");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(Txt(o).substr(last + 9, 4), Le32(4999));

  // Six entries on four pages of two: the last entry, named like the padding of a short page,
  // is found; a name between it and the one before is not.
  opt.cgi = Cgi({"A", "B", "C", "D", "E", "ZZZZZZZZ"});
  o = AnalyseText(dbd, "$$$DC\n$$$TI\nx\n$$$GR zzzzzzzz.gif\n", opt);
  ASSERT_EQ(o.fatal, "");
  const std::size_t z = Txt(o).find("\x06GR");
  ASSERT_NE(z, std::string::npos);
  EXPECT_EQ(Txt(o).substr(z + 9, 4), Le32(5));
  EXPECT_EQ(AnalyseText(dbd, "$$$DC\n$$$TI\nx\n$$$GR f.gif\n", opt).fatal, "Graphic filename f.gif not found in index");

  struct Case {
    std::string cgi, cvr, fatal;
  } cases[] = {
      {Cgi({"PICTURE"}, "QCGX"), "x", "Not a valid CGI file"},
      {Cgi({"PICTURE"}).substr(0, 70), "x", "Not a valid CGI file"},
      {"QC", "x", "Not a valid CGI file"},
      {Cgi({"PICTURE"}, "QCGI", 2), "x", "CGI file version is not supported"},
      {index, "$$$GR missing.tif\n", "Graphic filename missing.tif not found in index"},
      {index, "$$$GR zz.tif\n", "Graphic filename zz.tif not found in index"},
      {Cgi({}), "$$$GR picture\n", "Graphic filename picture not found in index"},
      {index, "$$$GR " + std::string(261, 'p') + "\n", "Graphic filename name is longer than 260 characters"},
      {index, "$$$GR\n", "Graphic filename name missing after the marker"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fatal);
    opt.cgi = c.cgi;
    EXPECT_EQ(AnalyseText(dbd, "$$$DC\n$$$TI\n" + c.cvr, opt).fatal, c.fatal);
  }
}

TEST(ObjectsInText, MarkerFaultsAndTables) {
  const std::string dbd = ObjectDbd("HLINK HL\nTABLE TB\n");
  struct Case {
    std::string cvr, fatal;
  } cases[] = {
      {"$$$HL 0\n", "Hot link \"0\" does not name a label number from 1 to 16777215"},
      {"$$$HL 16777216\n", "Hot link \"16777216\" does not name a label number from 1 to 16777215"},
      {"$$$HL 99999999999999999999\n", "Hot link \"99999999999999999999\" does not name a label number from 1 to 16777215"},
      {"$$$HL -3\n", "Hot link \"-3\" does not name a label number from 1 to 16777215"},
      {"$$$LB x7\n", "Hot-link label \"x7\" is not a number from 1 to 16777215"},
      {"$$$LB " + std::string(25, '1') + "\n", "Hot-link label name is longer than 24 characters"},
      {"$$$LB 5 extra\n", "Extraneous text identified: rest of line skipped"},
      {"$$$HL 16777215\n$$$LB 16777215\n", ""},
      {"$$$TB\nt\n$$$TB\n$$$TB\n", ""},
      {"$$$GR a\n", "Unrecognised CVR marker - skipped to next marker"},  // no GLINK
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cvr);
    EXPECT_EQ(AnalyseText(dbd, "$$$DC\n$$$TI\nx\n" + c.cvr).fatal, c.fatal);
  }
  EXPECT_EQ(AnalyseText(dbd, "$$$DC\n$$$HL 1\n").fatal,
            "Marker $$$HL stands before the first field marker of the record");
  // Without HLINK, hot-link and label markers are unknown.
  EXPECT_EQ(AnalyseText(ObjectDbd(""), "$$$DC\n$$$TI\nx\n$$$LB 1\n").fatal,
            "Unrecognised CVR marker - skipped to next marker");
  // Table markers write nothing: the text reads as if they were not there.
  AnalysisOutput o = AnalyseText(dbd, "$$$DC\n$$$TI\nx\n$$$TB\ny\n$$$TB\nz\n");
  EXPECT_EQ(o.words, (Lines{"X 1 1 1 1", "Y 1 1 1 2", "Z 1 1 1 3"}));
}

TEST(ObjectsInText, ManyLinksSpillToWorkFiles) {
  // More links and labels than the in-memory tables hold, labels defined after their links.
  const std::string dbd = ObjectDbd("HLINK HL\n");
  std::string cvr = "$$$DC\n$$$TI\nstart\n";
  const int n = 3000;
  for (int i = 1; i <= n; ++i) cvr += "$$$HL " + std::to_string(i) + "\n";
  cvr += "$$$DC\n$$$TI\n";
  for (int i = n; i >= 1; --i) cvr += "w\n$$$LB " + std::to_string(i) + "\n";
  AnalysisOutput o = AnalyseText(dbd, cvr);
  ASSERT_EQ(o.fatal, "");
  const std::string txt = Txt(o);
  std::size_t at = 0;
  for (int i = 1; i <= n; ++i) {
    at = txt.find("\x06HL", at);
    ASSERT_NE(at, std::string::npos);
    // Label i follows n - i + 1 words "w" of document 2.
    ASSERT_EQ(txt.substr(at + 11, 16), Target(2, 1, 0, 1, static_cast<std::uint8_t>(std::min(n - i + 2, 255))))
        << "link " << i;
    at += 27;
  }
}

namespace {

std::string FullTextDbd(const std::string &more = "") {
  return "FTEXT TX\nGMARK Volume\nGMDOC Document\nSMARK Chapter\nSMARK Part\n" + more + kHead +
         "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFLAGS LA\nDBDEND\n";
}

}  // namespace

TEST(FullText, StructureNumbersAndRecordsWithoutUnit) {
  AnalysisOutput o = AnalyseText(FullTextDbd(),
                                 "$$$DC\n$$$TI\nalpha\n$$$FT\n$$$S1\nOne\n$$$S2\nTwo\n$$$TX\nthree. four\n"
                                 "$$$DC\n$$$TI\nfive\n");
  ASSERT_EQ(o.fatal, "");
  // Free words of the unit carry the structure number (256 up); limit terms keep the field.
  EXPECT_EQ(o.words, (Lines{"ALPHA 1 1 1 1", "ONE 1 256 1 1", "TWO 1 257 1 1", "THREE 1 258 1 1",
                            "FOUR 1 258 2 1", "FIVE 2 1 1 1"}));
  EXPECT_EQ(o.limits, (Lines{"1 ALPHA 1 1 1", "1 ONE 1 1 1", "1 TWO 1 1 1", "1 THREE 1 1 1", "1 FOUR 1 2 1",
                             "1 FIVE 2 1 1"}));
  // The last record has no unit: its directory ends the file.
  const std::string txt = Txt(o);
  ASSERT_GE(txt.size(), 18u);
  EXPECT_EQ(txt.substr(txt.size() - 18, 2), std::string("\x00\x08", 2));
  // The S2 heading hangs under S1: the level-2 list's node has the text "Two".
  EXPECT_NE(txt.find(std::string("One\0Two\0", 8)), std::string::npos);
}

TEST(FullText, GroupHeadingsMakeTheSuperLocIndex) {
  std::string cvr = "ignored preface\n";
  for (int v = 0; v < 3; ++v) {
    cvr += "$$$G1 Volume " + std::to_string(v) + "\n";
    for (int d = 0; d < (v == 2 ? 4 : 3); ++d) cvr += "$$$G2 Doc\n$$$TI\nw\n";
  }
  AnalysisOutput o = AnalyseText(FullTextDbd(), cvr);
  ASSERT_EQ(o.fatal, "");
  EXPECT_EQ(o.slx.size(), (3u + 1 + 10 + 1) * 12);
  EXPECT_EQ(o.words.size(), 10u);  // one record per deepest-level heading
  EXPECT_EQ(o.words.back(), "W 10 1 1 1");
  // The level-2 entries carry the flag and the number of the document they start; the texts
  // lie in the SLD in input order ("Volume 0" at 1, the first "Doc" at 10, the last at 64).
  EXPECT_EQ(std::vector<std::uint8_t>(o.slx.begin() + 48, o.slx.begin() + 60),
            (std::vector<std::uint8_t>{10, 0, 0, 0, 0, 0, 0, 0x80, 1, 0, 0, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(o.slx.end() - 24, o.slx.end() - 12),
            (std::vector<std::uint8_t>{1 + 3 * 9 + 9 * 4, 0, 0, 0, 0, 0, 0, 0x80, 10, 0, 0, 0}));

  // A heading over 253 characters keeps 253 and says so.
  o = AnalyseText(FullTextDbd(), "$$$G1 " + std::string(300, 'h') + "\n$$$G2 d\n$$$TI\nw\n");
  ASSERT_EQ(o.fatal, "");
  EXPECT_NE(o.info.find("SUPERLOC entry too long, has been truncated"), std::string::npos);
  EXPECT_EQ(std::string(o.sld.begin() + 1, o.sld.begin() + 255), std::string(253, 'h') + '\0');
}

TEST(FullText, MarkerFaults) {
  struct Case {
    std::string dbd, cvr, fatal;
  } cases[] = {
      {FullTextDbd(), "$$$DC\n$$$TI\nx\n$$$TX\n", "Full text marker in unexpected position"},
      {FullTextDbd(), "$$$DC\n$$$FT\n", "Full text marker in unexpected position"},
      {FullTextDbd(), "$$$DC\n$$$TI\n$$$FT\n$$$S3\n", "Unrecognised CVR marker - skipped to next marker"},
      {FullTextDbd(), "$$$G3 x\n", "Group marker $$$G3 is deeper than the 2 group levels of the definition"},
      {FullTextDbd(), "$$$DC\n$$$TI\n$$$FN\n", "Unrecognised CVR marker - skipped to next marker"},  // no FNOTE
      {FullTextDbd("FNOTE FN\n"), "$$$DC\n$$$TI\n$$$FT\n$$$FN\nnote\n", ""},
      {FullTextDbd("TABLE TB\n"), "$$$DC\n$$$TI\nx\n$$$TB\n", "Table marker in unexpected position"},
      {FullTextDbd("TABLE TB\n"), "$$$DC\n$$$TI\n$$$FT\n$$$TB\nt\n$$$TB\n$$$TX\nu\n", ""},
      {FullTextDbd(), "$$$DC\n$$$TI\n$$$FT\n$$$TX\nx\n$$$S1 words\n", "Extraneous text identified: rest of line skipped"},
      // A token longer than the text buffer is refused, never written past it.
      {OneField(""), "$$$DC\n$$$TI\n" + std::string(20000, 'x') + "\n",
       "Text File buffer overflow: a word, or the text between two words, is longer than 9032 bytes; break it with "
       "blanks or line ends"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.cvr.substr(0, 60));
    EXPECT_EQ(AnalyseText(c.dbd, c.cvr).fatal, c.fatal);
  }
  AnalysisOutput o = AnalyseText(FullTextDbd(), "$$$DC\n$$$TI\n$$$FT\n$$$FT\n$$$TX\nx\n");
  EXPECT_EQ(o.fatal, "");
  EXPECT_NE(o.info.find("Unexpected repeated marker"), std::string::npos);
  // A table inside a unit is a structure element of its own.
  o = AnalyseText(FullTextDbd("TABLE TB\n"), "$$$DC\n$$$TI\n$$$FT\n$$$TX\na\n$$$TB\nb\n$$$TB\nc\n");
  EXPECT_EQ(o.words, (Lines{"A 1 256 1 1", "B 1 257 1 1", "C 1 257 1 2"}));
}

// A field marker after the full text ends the unit: the field's text is stored before the
// record's directory and indexed as that field's; the record holds one unit.
TEST(FullText, AFieldAfterTheUnitIsThatField) {
  std::string dbd = FullTextDbd();
  dbd.insert(dbd.find("DBDEND"), "FMARK NT\nLNAME \"Notes\"\nSNAME NT\n");
  AnalysisOutput o = AnalyseText(dbd, "$$$DC\n$$$TI\nalpha\n$$$FT\n$$$TX\nbody words\n$$$NT\nzanzibar note\n"
                                      "$$$DC\n$$$TI\nnext\n");
  ASSERT_EQ(o.fatal, "");
  EXPECT_EQ(o.words, (Lines{"ALPHA 1 1 1 1", "BODY 1 256 1 1", "WORDS 1 256 1 2", "ZANZIBAR 1 2 1 1",
                            "NOTE 1 2 1 2", "NEXT 2 1 1 1"}));
  const std::string txt = Txt(o);
  ASSERT_NE(txt.find("zanzibar"), std::string::npos);
  EXPECT_LT(txt.find("zanzibar"), txt.find("body"));
  EXPECT_EQ(AnalyseText(dbd, "$$$DC\n$$$TI\nx\n$$$FT\n$$$TX\na\n$$$NT\nn\n$$$FT\n").fatal,
            "Full text marker in unexpected position: the record's full text ended at an earlier field marker, and a "
            "record holds one full-text unit");
  EXPECT_EQ(AnalyseText(dbd, "$$$DC\n$$$TI\nx\n$$$FT\n$$$TX\na\n$$$NT\nn\n$$$TX\n").fatal,
            "Full text marker in unexpected position");
}

// Free words of a unit carry 255 plus the element's number in a 16-bit field: 65,280 elements
// reach 65,535, and one more cannot be numbered (it would wrap to an ordinary field, 0 or TI).
TEST(FullText, StructureNumbersStopAtTheLastNumberOfTheWordRecord) {
  auto unit = [](int elements) {
    std::string cvr = "$$$DC\n$$$TI\ntitle\n$$$FT\n$$$TX\nfirst\n";
    for (int i = 2; i < elements; ++i) cvr += "$$$TX\n";
    return cvr + "$$$TX\nlast\n$$$TX\n$$$TX\n$$$TX\n";
  };
  // The three empty elements at the end stand for any element past the last word.
  AnalysisOutput o = AnalyseText(FullTextDbd(), unit(65280 - 3));
  ASSERT_EQ(o.fatal, "");
  EXPECT_EQ(o.words, (Lines{"TITLE 1 1 1 1", "FIRST 1 256 1 1", "LAST 1 65532 1 1"}));
  o = AnalyseText(FullTextDbd(), unit(65280 - 4) + "$$$TX\nend\n");
  ASSERT_EQ(o.fatal, "");
  EXPECT_EQ(o.words.back(), "END 1 65535 1 1");

  for (const std::string &past : {std::string("$$$TX\n"), std::string("$$$S1\nHeading\n"), std::string("$$$TX\nword\n")}) {
    SCOPED_TRACE(past);
    o = AnalyseText(FullTextDbd(), unit(65280 - 3) + past);
    EXPECT_EQ(o.fatal.rfind("Too many full-text fields", 0), 0u) << o.fatal;
    for (const std::string &w : o.words) EXPECT_EQ(w.find(" 1 0 "), std::string::npos) << w;
  }
}
