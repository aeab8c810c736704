/*
 * Tests the definition analyser and the feature-file builder on small texts. Dbd_Analyse either
 * returns a Dbd or throws SiftError, whose what() carries the fatal message and whose where()
 * gives the line. Most cases are made by replacing one substring of a minimal accepted definition.
 * Later tests read the stopword, end-of-sentence and field tables out of the Dbd. The last test
 * checks exact bytes of the vector Ftr_Build makes from it. Messages() is shared state: quiet is
 * set once for the whole run, and tests that count warnings reset the counter first.
 */
#include "tools/kuvzsift/dbd.h"
#include "tools/kuvzsift/ftr.h"
#include "tools/kuvzsift/siftmsg.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

using namespace sift;

namespace {

// The database-level tags, one per line; eight lines, which the line-number test relies on.
const std::string kHead =
    "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT N\n";
// One field block of three lines; kAuthor is the second field used for duplicate, pseudo-field and
// marker cases.
const std::string kTitle = "FMARK TI\nLNAME \"Title\"\nSNAME TI\n";
const std::string kAuthor = "FMARK AU\nLNAME \"Author\"\nSNAME AU\n";

// Constructed at namespace scope, so Messages().quiet is set during static initialisation, before
// any test body runs.
struct Quiet {
  Quiet() { Messages().quiet = true; }
};
const Quiet quiet;

// The fatal message of the analysis, or "" when the definition is accepted.
std::string DbdError(const std::string &text, bool packing = true) {
  // Only SiftError is caught; any other exception escapes and fails the test.
  try {
    Dbd_Analyse(text, packing, "t.dbd");
  } catch (const SiftError &e) {
    return e.what();
  }
  return "";
}

std::string Replace(std::string s, const std::string &from, const std::string &to) {
  // Replaces the first occurrence only. `from` must occur in s, since with npos
  // std::string::replace throws std::out_of_range.
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Makes count distinct lines of exactly width characters after the prefix, the index right-aligned
// behind W padding. For example, prefix "  ", width 5 and i = 12 give "  WWW12". The width must be
// at least the digit count of the largest index.
std::string Lines(const std::string &prefix, int count, int width) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    std::string w = std::to_string(i);
    s += prefix + std::string(width - w.size(), 'W') + w + "\n";
  }
  return s;
}

// A definition with `count` user fields, each with its own marker and short name.
std::string ManyFields(int count, bool accession) {
  // QBRNO Y adds the accession-number field, which counts toward the field limit.
  std::string s = accession ? Replace(kHead, "QBRNO N", "QBRNO Y") : kHead;
  const char *digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int i = 0; i < count; ++i) {
    // Markers are two characters from a 36-character alphabet, so i = 0 gives AA and i = 37 gives
    // BB. Index 110 would give DC, the record marker in kHead, so from there each index moves up
    // by one.
    const int k = i < 3 * 36 + 2 ? i : i + 1;  // DC is the record marker
    std::string marker{digits[k / 36], digits[k % 36]};
    s += "FMARK " + marker + "\nLNAME \"F\"\nSNAME F" + marker + "\n";
  }
  // The result has `count` user fields plus, with accession, the accession field, and ends with
  // DBDEND.
  return s + "DBDEND\n";
}

}  // namespace

TEST(DbdDiagnostics, TableOfSnippets) {
  // kHead, one field and DBDEND is the smallest accepted text; each case below changes one thing
  // in it.
  const std::string ok = kHead + kTitle + "DBDEND\n";
  struct Case {
    std::string text;
    const char *message;
  } cases[] = {
      {"", "Unexpected end of DDF; analysis of DDF aborted"},
      {kHead + kTitle, "Unexpected end of DDF; analysis of DDF aborted"},
      {"RMARK DC\n" + std::string(88, 'x') + "\n", "Line is too long (88 characters, at most 87); the definition is refused"},
      {kHead + "DBDEND\n", "No field definitions present"},
      {Replace(ok, "PRINT N\n", ""), "Missing compulsory tag: PRINT"},
      {Replace(ok, "RECSN R\n", ""), "Missing compulsory tag: RECSN"},
      {Replace(ok, "FIFO Y\n", "FIFO Y\nFIFO N\n"), "Repeated tag FIFO; the definition is refused"},
      {Replace(ok, "FIFO Y\n", "COLOUR red\n"), "Unidentified tag COLOUR; the definition is refused"},
      {Replace(ok, "FIFO Y\n", " FIFO Y\n"), "Unexpected text searching for tag in column 1"},
      {Replace(ok, "RECPL Records\n", "RECPL Records x\n"), "Unexpected text searching for tag in column 1"},
      {Replace(ok, "QBRNO N", "QBRNO X"), "Data string must be Y or N"},
      {Replace(ok, "QBRNO N", "QBRNO NO"), "Data string must be Y or N"},
      {Replace(ok, "RMARK DC", "RMARK D-"), "Non-alphanumeric in data string restricted to alphanumerics"},
      {Replace(ok, "RMARK DC", "RMARK DCX"), "Data string is wrong size"},
      {Replace(ok, "RECPL Records", "RECPL ThirteenChars"), "Data string is wrong size"},
      {Replace(ok, "RECPL Records", "RECPL"), "Compulsory data string omitted"},
      // End-of-sentence lists.
      {Replace(ok, "PRINT N\n", "PRINT N\nEOS1 \".\"\n"), "End of sentence marker wrong size"},
      {Replace(ok, "PRINT N\n", "PRINT N\nEOS1 \"abc \"\n"), "End of sentence marker wrong size"},
      {Replace(ok, "PRINT N\n", "PRINT N\nEOS1 \".x\"\n"), "End of sentence markers must end with space; the definition is refused"},
      {Replace(ok, "PRINT N\n", "PRINT N\nEOS1 \". \" \". \"\n"), "Repeated end of sentence marker; the definition is refused"},
      {Replace(ok, "PRINT N\n", "PRINT N\nEOS1 \"a \" \"b \" \"c \"\n  \"d \" \"e \" \"f \" \"g \"\n"),
       "Too many end of sentence markers in list; the definition is refused"},
      {Replace(ok, "PRINT N\n", "PRINT N\nEOS3\n"), "No end of sentence markers present for EOS3 "},
      {Replace(ok, "PRINT N\n", "PRINT N\nEOS1 . \n"), "Unexpected data searching for quoted data string"},
      {Replace(ok, "PRINT N\n", "PRINT N\nEOS1 \". \n"), "Newline within quoted string not allowed here"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nEOSEN EOS2\n"), "End of sentence marker list has not been defined"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nEOSEN EOS7\n"), "End of sentence marker list name is not recognised"},
      // Stopwords.
      {Replace(ok, "PRINT N\n", "PRINT N\nSTOPW an x#y\n"), "Illegal character in stopword; the definition is refused"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSTOPW an\n  " + std::string(85, 's') + "\n"),
       "Stopword is wrong size; the definition is refused"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSTOPW\n" + Lines("  ", 513, 5)),
       "Too many stopwords in list; the definition is refused"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSTOPW\n" + Lines("  ", 73, 84)),
       "Not enough space for stopwords; the definition is refused"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSTOPW\n"), "No stopwords present"},
      // Super field.
      {Replace(ok, "PRINT N\n", "PRINT N\nSUPER ALL\n"), "Super-field definition must contain field names"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSUPER ALL TI ALL\n"), "Field name already used as super-field name"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSUPER ALL TI TI\n"), "Duplicate field name in super-field definition"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSUPER ALL TITLE\n"), "Field name within super-field definition wrong size"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSUPER ALL\n" + Lines("  ", 51, 4)),
       "Too many fields in super-field definition; the definition is refused"},
      {Replace(ok, "PRINT N\n", "PRINT N\nSUPER ALL TI XX\n"), "Missing field definition; super-field includes: XX "},
      {Replace(ok, "PRINT N\n", "PRINT N\nSUPER TI AU\n"), "Field short name is already used as super-field name"},
      // Fields.
      {kHead + kTitle + Replace(kAuthor, "FMARK AU", "FMARK TI") + "DBDEND\n", "Field marker is already defined"},
      {kHead + kTitle + Replace(kAuthor, "SNAME AU", "SNAME ti") + "DBDEND\n", "Field short name is already defined"},
      {Replace(ok, "LNAME \"Title\"\n", ""), "Missing compulsory tag: LNAME"},
      {Replace(ok, "SNAME TI\n", ""), "Missing compulsory tag: SNAME"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nSNAME TJ\n"), "Repeated tag SNAME; the definition is refused"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nRECSN X\n"), "Unidentified tag RECSN; the definition is refused"},
      {Replace(ok, "SNAME TI\n", "SNAME TITLE\n"), "Data string is wrong size"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nFLAGS LA XX\n"), "Unrecognised flag in field data: XX; the definition is refused"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nFLAGS LA\n  la\n"), "Duplicate flag"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nFLAGS LAX\n"), "Flag is wrong size"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nFLAGS L-\n"), "Non-alphanumeric in data string restricted to alphanumerics"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nMXSEN 256\n"), "Maximum number of indexed sentences is too high"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nMXSEN 1a\n"), "Maximum number of indexed sentences must be numeric"},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nMXSEN 0\n"), "Maximum number of indexed sentences must be at least 1"},
      {Replace(ok, "LNAME \"Title\"", "LNAME Title"), "Unexpected data searching for quoted data string"},
      {Replace(ok, "LNAME \"Title\"", "LNAME"), "Unexpected data in column 1 searching for quoted data string"},
      {Replace(ok, "LNAME \"Title\"", "LNAME\n  \"Title\""), ""},
      {Replace(ok, "LNAME \"Title\"", "LNAME \"" + std::string(73, 'x') + "\""), "Data string is wrong size"},
      {Replace(ok, "LNAME \"Title\"", "LNAME \"\""), "Data string is wrong size"},
      // Pseudo fields.
      {kHead + kTitle + kAuthor + "PSEUDO TI\nLOFLD TI\nHIFLD AU\nDBDEND\n", "Pseudo field name is already defined"},
      {kHead + kTitle + kAuthor + "PSEUDO KW\nLOFLD TI\nHIFLD AU\nPSEUDO KW\nLOFLD TI\nHIFLD AU\nDBDEND\n",
       "Pseudo field name is already defined"},
      {Replace(kHead, "PRINT N\n", "PRINT N\nSUPER ALL TI\n") + kTitle + kAuthor +
           "PSEUDO ALL\nLOFLD TI\nHIFLD AU\nDBDEND\n",
       "Pseudo field name is already used as super-field name"},
      {kHead + kTitle + kAuthor + "PSEUDO KW\nLOFLD TI\nHIFLD ZZ\nDBDEND\n",
       "Unrecognised field short name in pseudo field definition"},
      {kHead + kAuthor + kTitle + "PSEUDO KW\nLOFLD TI\nHIFLD AU\nDBDEND\n", "Field in LOFLD must precede field in HIFLD"},
      {kHead + kTitle + kAuthor + "PSEUDO KW\nLOFLD TI\nDBDEND\n", "Missing compulsory tag: HIFLD"},
      {kHead + kTitle + kAuthor + "PSEUDO KW\nLOFLD TI\nHIFLD AU\nSNAME XX\nDBDEND\n",
       "Unidentified tag SNAME; the definition is refused"},
      {kHead + kTitle + kAuthor + "PSEUDO KW\nLNAME \"Key\nwords\"\nLOFLD TI\nHIFLD AU\nDBDEND\n",
       "Newline within quoted string not allowed here"},
      // The full-text block.
      {"FTEXT T\n" + ok, "Ftext statement incorrect in DBD file"},
      {"FTEXT TX\nFTEXT TX\n" + ok, "Unknown error condition"},
      {"FTEXT TX\nGMARK\n" + ok, "Statement without value"},
      {"FTEXT TX\nGNAME x\n" + ok, "Full-text attribute statement before its group or section statement"},
      {"FTEXT TX\nGMARK " + std::string(70, 'g') + "\n" + [] {
         // A 70-character GMARK followed by 13 GNAME lines of 75 characters each; this much
         // full-text attribute text draws the buffer message.
         std::string many;
         for (int i = 0; i < 13; ++i) many += "GNAME " + std::string(75, 'n') + "\n";
         return many;
       }() + ok,
       "Buffer over run in df_ft_text; the definition is refused"},
      {"FTEXT TX\n" + [] {
         std::string many;
         // 129 RNAME statements draw the data-objects message.
         for (int i = 0; i < 129; ++i) many += "RNAME r\n";
         return many;
       }() + ok,
       "Too may data objects; the definition is refused"},
      // Markers the full text takes wherever they stand cannot start a field; hot links
      // name documents by numbers that a downward database loses.
      {"FTEXT TX\n" + Replace(ok, "FMARK TI", "FMARK FT"),
       "Field marker FT of field TI is the marker that starts the full text of the full-text definition (FTEXT): "
       "give the field another marker"},
      {"FTEXT TX\n" + kHead + kAuthor + "FMARK TX\nLNAME \"Title\"\nSNAME TI\nDBDEND\n",
       "Field marker TX of field TI is the text marker of the full-text definition (FTEXT): give the field "
       "another marker"},
      // Every other meaning of a marker, named with the field or the other meaning.
      {Replace(ok, "FMARK TI", "FMARK DC"),
       "Field marker DC of field TI is the record marker (RMARK): give the field another marker"},
      {"HLINK HL\n" + Replace(ok, "FMARK TI", "FMARK LB"),
       "Field marker LB of field TI is the label marker (LABEL): give the field another marker"},
      {"HLINK TI\n" + ok, "Field marker TI of field TI is the hot-link marker (HLINK): give the field another marker"},
      {"GLINK GR\n" + Replace(ok, "FMARK TI", "FMARK GR"),
       "Field marker GR of field TI is the graphics marker (GLINK): give the field another marker"},
      {"TABLE TB\n" + Replace(ok, "FMARK TI", "FMARK TB"),
       "Field marker TB of field TI is the table marker (TABLE): give the field another marker"},
      {"HLINK HL\nLABEL HL\n" + ok,
       "Marker HL is both the hot-link marker (HLINK) and the label marker (LABEL): give one of them another "
       "marker"},
      {"GLINK DC\n" + ok,
       "Marker DC is both the record marker (RMARK) and the graphics marker (GLINK): give one of them another "
       "marker"},
      {"FTEXT TX\nTABLE TX\n" + ok,
       "Marker TX is both the text marker of the full-text definition (FTEXT) and the table marker (TABLE): give "
       "one of them another marker"},
      {"FTEXT TX\nFNOTE TX\n" + ok,
       "Marker TX is both the text marker of the full-text definition (FTEXT) and the footnote marker of the "
       "full-text definition (FTEXT): give one of them another marker"},
      {Replace(ok, "FMARK TI", "FMARK HL"), ""},                  // no hot links: HL is a field's
      {"FTEXT TX\n" + Replace(ok, "FMARK TI", "FMARK S1"), ""},  // no section levels: S1 is a field's
      {Replace(ok, "FMARK TI", "FMARK FT"), ""},                  // no full text: FT is a field's
      {"HLINK HL\n" + Replace(ok, "FIFO Y", "FIFO N"),
       "Hot links (HLINK) need FIFO Y: a link names its target by document number, which kuvzyub changes in a "
       "database numbered downward (FIFO N)"},
      // Accepted.
      {ok, ""},
      {Replace(ok, "SNAME TI\n", "SNAME TI\nMXSEN 255\n"), ""},
      {"/* comment\r\n\r\nNOCPR N\r\nHINDX Y\r\n" + Replace(ok, "\n", "\r\n"), ""},
      {Replace(ok, "RMARK DC", "RMARK D-"), ""},  // checked only when packing (below: packing off)
  };
  // Numbers each case, and the trace keeps only the first 200 characters, since some texts run to
  // thousands.
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE("case " + std::to_string(i++) + ": " + c.text.substr(0, 200));
    // The address comparison runs only the final case with packing off. The D- record marker case
    // must therefore stay last, or another case would run unpacked.
    bool packing = &c != &cases[std::size(cases) - 1];
    EXPECT_EQ(DbdError(c.text, packing), c.message);
  }
}

TEST(DbdDiagnostics, FieldCountLimits) {
  // 1,022 entries counting the accession-number field.
  EXPECT_EQ(DbdError(ManyFields(1021, true)), "");
  // With QBRNO Y, 1021 user fields pass and 1022 are refused. Without the accession field, 1022
  // pass, so that field takes one of the allowed entries.
  EXPECT_EQ(DbdError(ManyFields(1022, true)), "Maximum number of field definitions exceeded");
  EXPECT_EQ(DbdError(ManyFields(1022, false)), "");

  // The feature file counts its field records in one byte.
  Dbd fits = Dbd_Analyse(ManyFields(255, false), true, "t.dbd");
  // Byte 40 holds the field-record count: 255 fits. With 256 the analysis itself passes, and only
  // Ftr_Build refuses.
  EXPECT_EQ(Ftr_Build(fits)[40], 255);
  Dbd over = Dbd_Analyse(ManyFields(256, false), true, "t.dbd");
  try {
    Ftr_Build(over);
    ADD_FAILURE() << "256 field records accepted";
  } catch (const SiftError &e) {
    EXPECT_STREQ(e.what(), "Too many fields for the feature file: 256 fields and pseudo fields, at most 255");
  }
}

TEST(DbdDiagnostics, FatalMessagesTellTheLine) {
  try {
    Dbd_Analyse(kHead + kTitle + "FLAGS XX\nDBDEND\n", true, "t.dbd");
    FAIL();
  } catch (const SiftError &e) {
    EXPECT_EQ(e.where(), "line 12 of t.dbd");
  }
}

TEST(DbdTables, DefaultsAndValues) {
  Dbd d = Dbd_Analyse(kHead + kTitle + "DBDEND\n", true, "t.dbd");
  // With no STOPW, the built-in list of 31 words is used, sorted, from "also" to "with".
  ASSERT_EQ(d.stopwords.size(), 31u);
  EXPECT_EQ(d.stopwords.front().text, "also");
  EXPECT_EQ(d.stopwords.back().text, "with");
  // eos[0] is the default marker list, with four markers.
  EXPECT_EQ(d.eos[0].count, 4);
  EXPECT_EQ(d.fields.size(), 1u);
  // A field with no FLAGS, EOSEN or MXSEN gets both free flags and the 255-sentence maximum, the
  // highest MXSEN accepts.
  EXPECT_EQ(d.fields[0].flags, kFlagAlphaFree | kFlagNumFree);
  EXPECT_EQ(d.fields[0].maxSentences, 255);
  // StopKey ignores case: AND and and give the same key.
  EXPECT_EQ(indexwords::StopKey("AND"), 0x34);
  EXPECT_EQ(indexwords::StopKey("and"), 0x34);

  // STOPW words are stored uppercase and sorted, so OF comes before THE. Each EOS1 marker drops
  // its space and is kept as a byte pair. A one-character marker has a 0 in front, so ". " becomes
  // {0, '.'} and ".) " becomes {'.', ')'}. EOSEN eos1, in lower case, selects list 1, and a quoted
  // LNAME may span a newline, kept as is.
  d = Dbd_Analyse(Replace(kHead, "PRINT N\n", "PRINT N\nSTOPW The OF\nEOS1 \". \" \".) \"\n") +
                      Replace(kTitle, "LNAME \"Title\"", "LNAME \"Main\ntitle\"") + "EOSEN eos1\nDBDEND\n",
                  true, "t.dbd");
  ASSERT_EQ(d.stopwords.size(), 2u);
  EXPECT_EQ(d.stopwords[0].text, "OF");
  EXPECT_EQ(d.stopwords[1].text, "THE");
  ASSERT_TRUE(d.eos[1].defined);
  EXPECT_EQ(d.eos[1].count, 2);
  EXPECT_EQ(d.eos[1].pairs[0], (std::array<std::uint8_t, 2>{0, '.'}));
  EXPECT_EQ(d.eos[1].pairs[1], (std::array<std::uint8_t, 2>{'.', ')'}));
  EXPECT_EQ(d.fields[0].eosList, 1);
  EXPECT_EQ(d.fields[0].longName, "Main\ntitle");

  // Stopword lookup folds A to Z for words up to 15 characters and counts.
  EXPECT_TRUE(d.IsStopword("the", 3));
  EXPECT_TRUE(d.IsStopword("The", 3));
  EXPECT_FALSE(d.IsStopword("then", 4));
  EXPECT_EQ(d.stopwords[1].count, 2u);
}

// A stopword is tested in the form the index keeps a word: packed, without case or accents
// (FÜR, für and fur are one word); unpacked, ignoring the case of A to Z in words up to 15
// characters, a longer one matched exactly.
TEST(DbdTables, StopwordsMatchAsTheIndexKeepsAWord) {
  // One past the 15-character limit, so unpacked it matches only exactly.
  const std::string longWord = "EXTRAORDINARILYX";  // 16 characters
  const struct {
    bool packing;
    const char* word;
    bool stop;
  } cases[] = {
      {true, "FUR", true},           {true, "F\x9aR", true},  {true, "f\x81r", true},
      {true, "FURS", false},         {true, "\x82T\x82", true}, {true, "Extraordinarilyx", true},
      {false, "F\x81R", true},       {false, "f\x81r", true},  {false, "FUR", false},
      {false, "F\x9aR", false},      {false, "ete", true},     {false, "\x82T\x82", false},
      {false, "EXTRAORDINARILYX", true}, {false, "Extraordinarilyx", false},
  };
  // A fresh Dbd per case, with the packing setting from the case. Packed, FURS fails because the
  // whole word must match. Unpacked, Extraordinarilyx fails where EXTRAORDINARILYX matches,
  // because case folding stops at 15 characters.
  for (const auto& c : cases) {
    Dbd d = Dbd_Analyse(Replace(kHead, "PRINT N\n", "PRINT N\nSTOPW f\x81r ETE " + longWord + "\n") + kTitle +
                            "DBDEND\n",
                        c.packing, "t.dbd");
    EXPECT_EQ(d.IsStopword(c.word, std::strlen(c.word)), c.stop) << c.word << (c.packing ? " packed" : " unpacked");
  }
}

TEST(DbdTables, PrePassStatements) {
  // Reset because the counter in Messages() keeps counting across tests.
  Messages().warnings = 0;
  // Analysed with packing requested, yet NOCPR Y turns packing off and sets kDbPlainWords.
  Dbd d = Dbd_Analyse("NOCPR Y\nHTEXT no quote\nLABEL\nGTEXT \"x\"\n" + kHead + kTitle + "DBDEND\n",
                      true, "t.dbd");
  EXPECT_FALSE(d.packing);
  EXPECT_EQ(d.dbFlags, kDbPlainWords);
  // HTEXT and LABEL without a proper value draw two warnings each; GTEXT before GLINK is
  // reported on standard output only.
  EXPECT_EQ(Messages().warnings, 4);
}

TEST(DbdTables, ObjectFeatures) {
  Messages().warnings = 0;
  // Order matters here. GINDX Y comes before GLINK and GINDX N after it, so graphics indexing ends
  // off. HINDX takes a lower-case y, and the 70-character HTEXT is cut.
  Dbd d = Dbd_Analyse("GINDX Y\nHLINK HX\nLABEL LX\nHTEXT \"" + std::string(70, 'h') +
                          "\"\nHINDX y\nGLINK GX\nGTEXT \"A picture\nGINDX N\nTABLE TX\n" + kHead +
                          kTitle + "DBDEND\n",
                      true, "t.dbd");
  EXPECT_TRUE(d.hotLinks && d.graphics && d.tables);
  // The four two-character markers are joined so that one comparison checks all of them.
  EXPECT_EQ(d.hotMarker + d.labelMarker + d.graphicMarker + d.tableMarker, "HXLXGXTX");
  EXPECT_EQ(d.hotText, std::string(59, 'h'));  // cut to 59
  EXPECT_EQ(d.graphicText, "A picture");       // no closing quote: the rest of the line
  EXPECT_TRUE(d.hotIndex);
  EXPECT_FALSE(d.graphicIndex);  // GINDX Y came before GLINK and was not applied
  EXPECT_EQ(d.dbFlags, kDbHotLinks | kDbGraphics | kDbTables);
  EXPECT_EQ(Messages().warnings, 0);
  // Without HLINK, LABEL only sets the marker: labels are recognised only with hot links.
  d = Dbd_Analyse("LABEL LX\n" + kHead + kTitle + "DBDEND\n", true, "t.dbd");
  EXPECT_FALSE(d.hotLinks);
  EXPECT_EQ(d.dbFlags, 0);
}

TEST(FeatureFile, LayoutDetails) {
  // QBRNO Y with fields AB and TI: three records, AB, QB, TI; FIFO N: byte 42 = 255;
  // no SUPER: byte 43 and bytes 46 to 49 zero; default stopwords: 32 offsets, 90 bytes of text.
  std::string text = Replace(Replace(kHead, "QBRNO N", "QBRNO Y"), "FIFO Y", "FIFO N") +
                     Replace(Replace(kTitle, "FMARK TI", "FMARK AB"), "SNAME TI", "SNAME AB") + "FLAGS LA NS FT\n" +
                     kTitle + "DBDEND\n";
  Dbd d = Dbd_Analyse(text, true, "t.dbd");
  // The expected layout: byte 40 is the record count, byte 42 holds 255 for FIFO N, and the
  // stopword offsets start at byte 50.
  std::vector<std::uint8_t> f = Ftr_Build(d);
  // Bytes 38 and 39, low byte first: 31 default stopwords give 32 offsets.
  EXPECT_EQ(f[38] | f[39] << 8, 32);
  EXPECT_EQ(f[40], 3);
  EXPECT_EQ(f[42], 255);
  EXPECT_EQ(f[43], 0);
  EXPECT_EQ(std::vector<std::uint8_t>(f.begin() + 46, f.begin() + 50), std::vector<std::uint8_t>(4, 0));
  // The offsets take 2 × 32 bytes, so the 12-byte field records start at byte 114, each opening
  // with its two-character short name.
  const std::size_t offsets = 50, records = offsets + 2 * 32;
  // Entry 31 of the offset table, the one past the last stopword, gives the 90-byte length of the
  // stopword text.
  EXPECT_EQ(f[offsets + 62] | f[offsets + 63] << 8, 90);  // entry S: the text length
  const char *names[] = {"AB", "QB", "TI"};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[records + 12 * i]), 2), names[i]);
  // AB: field 2, FT makes its high number 32,767; LA sets A 0x02; NS clears B 0x01.
  const std::uint8_t *ab = &f[records];
  EXPECT_EQ(ab[4] | ab[5] << 8, 2);
  EXPECT_EQ(ab[6] | ab[7] << 8, 32767);
  EXPECT_EQ(ab[10], 0x02);
  EXPECT_EQ(ab[11], 0x00);
  // The accession record QB is field 1, with bytes 10 and 11 both set to 1.
  const std::uint8_t *qb = &f[records + 12];
  EXPECT_EQ(qb[4] | qb[5] << 8, 1);
  EXPECT_EQ(qb[10], 1);
  EXPECT_EQ(qb[11], 1);
  // The file is the header and offsets, the records, the stopword text and, last, the long-name
  // pool.
  EXPECT_EQ(f.size(), records + 3 * 12 + 90 + d.longNamePool.size());

  // Packing off: the stopwords are stored as their characters.
  Dbd plain = Dbd_Analyse(kHead + kTitle + "DBDEND\n", false, "t.dbd");
  f = Ftr_Build(plain);
  // Byte 41 holds the database flags.
  EXPECT_EQ(f[41], kDbPlainWords);
  // One field record, so the stopword text starts at 50 + 64 + 12 = 126. Unpacked, the words are
  // stored back to back as plain characters: also, an, and.
  std::size_t textAt = 50 + 2 * 32 + 12;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(&f[textAt]), 9), "alsoanand");
}
