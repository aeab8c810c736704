/*
 * Drives FindParser over a test language database and checks, for each search statement, the DXP
 * text it parses to, or the error code, offset and length it fails with. It also covers the
 * display form, references to earlier searches, several statements in one text, split
 * sub-searches, and operator languages with their translations. Each test first calls History,
 * which resets memory management and stores its texts as searches 1, 2, 3 and so on. It then
 * builds a Parser, which creates and activates the database and a parser over it and tears both
 * down in reverse order, and it ends with SrchHistTerminate. Dxp parses one statement and reads
 * back one element's DXP and display, freeing both handles.
 */
#include "lib/db/findpars.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/db/srchhist.h"
#include "lib/db/structidx.h"
#include "tests/lib/db/langdb.h"

namespace {

using kuvztest::LangDB;

// A database in a handle and a parser over it, active for the test's life.
struct Parser {
  // The database handle is created and locked before the parser, because UIFindParserCreate is
  // given it. thesaurus and depth go to the LangDB, and split and multi go to the parser. Both
  // handles stay locked until the destructor.
  explicit Parser(bool thesaurus = false, bool split = false, bool multi = false, int depth = 1) {
    dbh = CoreObjectCreate<LangDB>(1, thesaurus, depth);
    db = static_cast<LangDB*>(mmLock(dbh));
    h = UIFindParserCreate(dbh, split, multi);
    p = static_cast<FindParser*>(mmLock(h));
    p->Activate();
  }
  // Undoes the constructor in reverse order: the parser is deactivated and destroyed, and its
  // handle freed, before the database it was created over is ended and freed.
  ~Parser() {
    p->DeActivate();
    p->Destroy();
    mmFree(h);
    CoreObjectEnd(db);
    mmFree(dbh);
  }
  // Copies a handle's text into a string and frees the handle, so a handle passed here must not be
  // used again; mmHNULL yields an empty string.
  std::string Text(mmHandle t) {
    if (t == mmHNULL) return "";
    std::string s = static_cast<const char*>(mmLock(t));
    mmFree(t);
    return s;
  }
  // The DXP of element n, or "error <code>" when the parse failed.
  std::string Dxp(const std::string& statement, uint32_t n = ~0u) {
    // On failure err holds the code, offset and length that the tests read next, and no element is
    // read.
    if (!p->Parse(statement.c_str(), &err)) return "error " + std::to_string(err.Code);
    SearchElement e{};
    // With n left at ~0u the last element is read; when split terms add sub-searches, the whole
    // statement is that last element.
    p->SkiptoElement(n == ~0u ? p->CountSearchElements() - 1 : n, &e);
    // Display is read before Dxp so both handles are freed; display keeps this element's display
    // form for the display test.
    display = Text(e.Display);
    return Text(e.Dxp);
  }
  mmHandle dbh, h;
  LangDB* db;
  FindParser* p;
  SearchError err{};
  std::string display;
};

// texts[i] becomes search i+1, so History({"cat","dog"}) makes #1 cat and #2 dog. mmInit runs
// here, so each test starts memory management and the history afresh.
void History(const std::vector<std::string>& texts) {
  mmInit(nullptr, nullptr);
  SrchHistInitialize();
  for (size_t i = 0; i < texts.size(); i++) SrchHistSetText(static_cast<uint32_t>(i + 1), texts[i].c_str());
}

// One table row: the statement is parsed on a fresh Parser, with or without the thesaurus, and Dxp
// must return expected.
struct Case {
  const char* statement;
  bool thesaurus;
  const char* expected;  // DXP, or "error N"
};

// With #1 cat, #2 dog and #3 mouse, a leading operator joins the last search, so "AND cat" gives
// AND("mouse","cat"). AND and OR group left to right whichever comes first, and a NEAR count of
// 300 caps at WNEAR(255,...). A count written apart from NEAR, or one after ADJ, is read as words
// of a phrase.
TEST(FindParserTest, StatementsGiveDxpOrTheirError) {
  History({"cat", "dog", "mouse"});
  const Case cases[] = {
      {"cat", false, "\"cat\""},
      {"heart attack", false, "PHRASE(\"heart attack\")"},
      {"\"heart attack\"", false, "PHRASE(\"heart attack\")"},
      {"\"cat\"", false, "PHRASE(\"cat\")"},
      {"cat AND dog OR mouse", false, "OR(AND(\"cat\",\"dog\"),\"mouse\")"},
      {"cat OR dog AND mouse", false, "AND(OR(\"cat\",\"dog\"),\"mouse\")"},
      {"cat AND (dog OR mouse)", false, "AND(\"cat\",OR(\"dog\",\"mouse\"))"},
      {"cat NOT dog", false, "NOT(\"cat\",\"dog\")"},
      {"cat NEAR5 dog", false, "WNEAR(5,\"cat\",\"dog\")"},
      {"cat NEAR dog", false, "SNEAR(\"cat\",\"dog\")"},
      {"cat ADJ dog", false, "WSEQ(1,\"cat\",\"dog\")"},
      {"cat WITH dog", false, "FNEAR(\"cat\",\"dog\")"},
      {"cat near dog and mouse", false, "AND(SNEAR(\"cat\",\"dog\"),\"mouse\")"},
      {"cat NEAR300 dog", false, "WNEAR(255,\"cat\",\"dog\")"},
      {"cat NEAR 5 dog", false, "SNEAR(\"cat\",PHRASE(\"5 dog\"))"},
      {"cat ADJ3 dog", false, "PHRASE(\"cat ADJ3 dog\")"},
      {"cat IN TI, AB", false, "IN(\"cat\",\"TI\",\"AB\")"},
      {"cat IN ti", false, "IN(\"cat\",\"TI\")"},
      {"cat AND dog IN TI", false, "AND(\"cat\",IN(\"dog\",\"TI\"))"},
      {"(cat OR dog) IN AB", false, "IN(OR(\"cat\",\"dog\"),\"AB\")"},
      {"PY > 1990", false, "IN(\"1990^:\",\"PY\")"},
      {"PY <= 1990", false, "IN(\":1990\",\"PY\")"},
      {"PY < 1990", false, "IN(\":^1990\",\"PY\")"},
      {"PY >= 1990", false, "IN(\"1990:\",\"PY\")"},
      {"PY = 1990-1995", false, "IN(\"1990:1995\",\"PY\")"},
      {"LA = eng", false, "IN(\"eng\",\"LA\")"},
      {"1990-1995 IN PY", false, "IN(\"1990:1995\",\"PY\")"},
      {"AND cat", false, "AND(\"mouse\",\"cat\")"},
      {"#1 OR #2", false, "OR(\"cat\",\"dog\")"},
      {"cats & dogs", false, "PHRASE(\"cats and dogs\")"},
      {"cats\t&\ndogs", false, "PHRASE(\"cats and dogs\")"},
      {"cat\tAND\r\n'heart attack'\t", false, "AND(\"cat\",PHRASE(\"heart attack\"))"},
      {"heart [a comment] attack", false, "PHRASE(\"heart attack\")"},
      {"((cat OR dog))", false, "OR(\"cat\",\"dog\")"},
      {"'heart attack'", false, "PHRASE(\"heart attack\")"},
      {"EXACT {a \"b\"}", false, "\"a \\\"b\\\"\""},
      {"exactly", false, "\"exactly\""},
      {"\"a*b\"", false, "PHRASE(\"a\\*b\")"},
      {"cat\\", false, "\"cat\\\\\""},
      {"the cat", false, "PHRASE(\"the cat\")"},
      {"the", false, "\"the\""},
      {"THESAURUSTERM heart attack", true, "THESAURUS(\"TERMSET(Heart Attack),SUBHEAD(All)\")"},
      {"EXPLODE neoplasms", true, "THESAURUS(\"TERMSET(*Neoplasms),SUBHEAD(All)\")"},
      {"EXPLODE heart attack TREE: 2", true, "THESAURUS(\"TERMSET(#C14.907),SUBHEAD(All)\")"},
      {"EXPLODE heart attack TREE: 2 / SU", true, "THESAURUS(\"TERMSET(#C14.907),SUBHEAD(Surgery)\")"},
      {"heart / all subheadings", true, "THESAURUS(\"TERMSET(Heart),SUBHEAD(All)\")"},
      {"heart / NONE", true, "THESAURUS(\"TERMSET(Heart),SUBHEAD(No Subheading)\")"},
      {"heart attack / drug therapy", true, "THESAURUS(\"TERMSET(Heart Attack),SUBHEAD(Drug Therapy)\")"},
      {"heart / DT, SU", true, "THESAURUS(\"TERMSET(Heart),SUBHEAD(Drug Therapy,Surgery)\")"},
      {"THESAURUSTERM heart", false, "PHRASE(\"THESAURUSTERM heart\")"},
      // A list of terms finds any of them.
      {"cat, dog AND mouse", false, "AND(OR(\"cat\",\"dog\"),\"mouse\")"},
      {"(cataloguing, indexing, thesauri) IN TI", false, "IN(OR(OR(\"cataloguing\",\"indexing\"),\"thesauri\"),\"TI\")"},
      // A field name is no term, though it is a stopword (IS).
      {"cat IN IS", false, "IN(\"cat\",\"IS\")"},
      {"5724-6192 IN IS AND dog", false, "AND(IN(\"5724-6192\",\"IS\"),\"dog\")"},
      {"cat IN TI, IS", false, "IN(\"cat\",\"TI\",\"IS\")"},
      {"the IN TI", false, "error 24"},
      {"\x82t\x82 IN TI", false, "error 24"},  // a stopword in small code page 437 letters
      {"\x90T\x90 IN TI", false, "error 24"},  // and in capitals: the list holds it as packed, ETE
      // A numeric field takes numbers.
      {"1990 IN PY", false, "IN(\"1990\",\"PY\")"},
      {"cat IN PY", false, "error 19"},
      {"\"19 90\" IN PY", false, "error 19"},
      // Each field of a list gets the check it gets alone, whatever the order.
      {"cat IN PY, TI", false, "error 19"},
      {"cat IN TI, PY", false, "error 19"},
      {"1990-1995 IN PY, TI", false, "OR(IN(\"1990:1995\",\"PY\"),IN(\"1990-1995\",\"TI\"))"},
      {"1990-1995 IN TI, PY, AB", false, "OR(IN(\"1990-1995\",\"TI\",\"AB\"),IN(\"1990:1995\",\"PY\"))"},
      {"1990 IN TI, PY", false, "IN(\"1990\",\"TI\",\"PY\")"},
      // Errors.
      {"*cat", false, "error 25"},
      {"the of", false, "error 24"},
      {"(cat", false, "error 15"},
      {"cat)", false, "error 15"},
      {"cat IN", false, "error 8"},
      {"\"cat", false, "error 2"},
      {"", false, "error 1"},
      {"[only a comment]", false, "error 1"},
      {"\"\"", false, "error 1"},
      {"cat AND", false, "error 13"},
      {"cat AND OR dog", false, "error 13"},
      {"#", false, "error 4"},
      {"#x", false, "error 5"},
      {"#0", false, "error 5"},
      {"#4", false, "error 6"},
      {"#99999999999999999999", false, "error 6"},
      {"cat IN ZZ", false, "error 9"},
      {"cat IN XX", false, "error 9"},
      {"TI > 5", false, "error 18"},
      {"PY = 19x0", false, "error 19"},
      {"PY =", false, "error 10"},
      {", cat", false, "error 16"},
      {"cat, dog", false, "error 16"},
      {"{raw}", false, "error 17"},
      {"EXACT cat", false, "error 13"},
      {"cat } dog", false, "error 13"},
      {"the AND cat", false, "error 24"},
      {"THESAURUSTERM", true, "error 20"},
      {"THESAURUSTERM kidney", true, "error 21"},
      {"kidney / DT", true, "error 23"},
      {"heart / ZZ", true, "error 22"},
      {"heart /", true, "error 12"},
      {"THESAURUSTERM neoplasms TREE: 1", true, "error 26"},
      {"EXPLODE heart attack TREE: 3", true, "error 26"},
      {"cat TREE: 1", true, "error 14"},
  };
  // A new Parser per row keeps each row's parser state and thesaurus setting from reaching the
  // next; a failing row streams its statement to name itself.
  for (const Case& c : cases) {
    Parser parser(c.thesaurus);
    EXPECT_EQ(parser.Dxp(c.statement), c.expected) << c.statement;
  }
  SrchHistTerminate();
}

// Search i is "#(i-1) OR x<i>", so #20 expands through nineteen references, giving a DXP that
// opens with nested ORs, and #100 through ninety-nine.
TEST(FindParserTest, HostileStatementsAreRefusedNotRecursedInto) {
  std::vector<std::string> chain{"cat"};
  for (int i = 2; i <= 100; i++) chain.push_back("#" + std::to_string(i - 1) + " OR x" + std::to_string(i));
  History(chain);
  Parser parser;
  // Nested too deep for the grammar: said so when the parentheses match, else the "(" left open.
  EXPECT_EQ(parser.Dxp("a AND " + std::string(200, '(') + "b" + std::string(200, ')')), "error 30");
  EXPECT_EQ(parser.err.Offset, 6 + 64);
  EXPECT_EQ(parser.Dxp("a AND " + std::string(65, '(') + "b" + std::string(65, ')')), "error 30");
  EXPECT_EQ(parser.Dxp("x AND " + std::string(64, '(') + "b" + std::string(64, ')')), "AND(\"x\",\"b\")");
  // With one ")" short the error is the unmatched "(" at offset 6, the first parenthesis, not the
  // depth; one ")" too many gets the same code.
  EXPECT_EQ(parser.Dxp("a AND " + std::string(200, '(') + "b" + std::string(199, ')')), "error 15");
  EXPECT_EQ(parser.err.Offset, 6);
  EXPECT_EQ(parser.Dxp("a AND " + std::string(200, '(') + "b" + std::string(201, ')')), "error 15");
  std::string many = "a";
  // 5000 ANDs in one flat chain are refused with a code of their own rather than parsed.
  for (int i = 0; i < 5000; i++) many += " AND a";
  EXPECT_EQ(parser.Dxp(many), "error 27");
  EXPECT_EQ(parser.Dxp("#100"), "error 7");  // a hundred nested references
  EXPECT_EQ(parser.Dxp("#20").substr(0, 6), "OR(OR(");
  SrchHistTerminate();
}

// Only parentheses that enclose the whole statement come off. 250000 pairs around cat still parse,
// "(cat) OR (dog)" keeps both groups, and a quoted ")" does not count towards the matching.
TEST(FindParserTest, ParenthesesAroundTheWholeStatementComeOff) {
  History({});
  Parser parser;
  const std::pair<std::string, std::string> cases[] = {
      {std::string(250000, '(') + "cat" + std::string(250000, ')'), "\"cat\""},
      {" ( ( (cat OR dog) ) ) ", "OR(\"cat\",\"dog\")"},
      {"((cat) OR (dog))", "OR(\"cat\",\"dog\")"},
      {"(cat) OR (dog)", "OR(\"cat\",\"dog\")"},
      {"((\")\" OR dog))", "OR(PHRASE(\")\"),\"dog\")"},
      {"((cat)", "error 15"},
      {"( )", "error 1"},
  };
  for (const auto& [statement, dxp] : cases) {
    SCOPED_TRACE(statement.substr(0, 40));
    EXPECT_EQ(parser.Dxp(statement), dxp);
  }
  SrchHistTerminate();
}

// An empty history leaves a leading operator nothing to join, and the error spans the three
// characters of "AND" at offset 0.
TEST(FindParserTest, LeadingOperatorNeedsAHistory) {
  History({});
  Parser parser;
  EXPECT_EQ(parser.Dxp("AND cat"), "error 3");
  EXPECT_EQ(parser.err.Offset, 0);
  EXPECT_EQ(parser.err.Length, 3);
  SrchHistTerminate();
}

// A leading operator brings in the last search, yet offsets are reported in the statement as
// typed, so ZZ in "AND dog IN ZZ" is at 11.
TEST(FindParserTest, ErrorsAfterALeadingOperatorLieInTheStatement) {
  History({"cat", "dog", "mouse"});
  Parser parser;
  struct {
    const char* statement;
    std::string error;
    int32_t offset, length;
  } named[] = {{"AND dog IN ZZ", "error 9", 11, 2}, {"AND *dog", "error 25", 4, 4}, {"OR", "error 13", 0, 2}};
  for (const auto& c : named) {
    SCOPED_TRACE(c.statement);
    EXPECT_EQ(parser.Dxp(c.statement), c.error);
    EXPECT_EQ(parser.err.Offset, c.offset);
    EXPECT_EQ(parser.err.Length, c.length);
  }
  // However each of these fails, its error span must lie within the statement's own text.
  for (const char* statement :
       {"OR", "AND", "AND dog IN", "OR (dog", "NOT dog)", "WITH cat AND", "AND #9", "NEAR5 cat OR", "OR dog IN TI, ZZ",
        "AND PY <", "ADJ ,", "OR the", "OR dog NOT", "cat IN ZZ", "(cat", "cat AND", "AND cat ("}) {
    SCOPED_TRACE(statement);
    ASSERT_EQ(parser.Dxp(statement).substr(0, 6), "error ");
    EXPECT_GE(parser.err.Offset, 0);
    EXPECT_LE(parser.err.Offset + parser.err.Length, static_cast<int32_t>(std::strlen(statement)));
  }
  SrchHistTerminate();
  // A last search that does not translate: the error names the leading operator.
  History({"cat", "#2"});
  Parser other;
  EXPECT_EQ(other.Dxp("AND dog"), "error 7");
  EXPECT_EQ(other.err.Offset, 0);
  EXPECT_EQ(other.err.Length, 3);
  SrchHistTerminate();
}

// Operators show in lower case and field names in capitals. An operand built with a different
// operator is put in parentheses, as in (cat and dog) or mouse. With the thesaurus, subheading
// abbreviations show spelled out.
TEST(FindParserTest, DisplayShowsOperatorsInLowerCaseAndGroupsOfOtherOperators) {
  History({});
  Parser parser;
  EXPECT_EQ(parser.Dxp("cat AND dog"), "AND(\"cat\",\"dog\")");
  // Any white space between tokens shows as one blank.
  const Case shown[] = {
      {"cat AND dog", false, "cat and dog"},
      {"cat AND dog OR mouse", false, "(cat and dog) or mouse"},
      {"(cat OR dog) AND mouse", false, "(cat or dog) and mouse"},
      {"cat\tAND\tdog", false, "cat and dog"},
      {"cat\nOR\r\ndog", false, "cat or dog"},
      {"cat\tIN\tTI", false, "cat in TI"},
      {"cat\vNEAR5\fdog", false, "cat near5 dog"},
      {"(cat\tOR\tdog)\tAND\tmouse", false, "(cat or dog) and mouse"},
      {"heart\tattack\tAND\tPY\t>\t1990", false, "heart attack and PY > 1990"},
      {"THESAURUSTERM heart-attack", true, "thesaurusterm heart-attack"},
      {"heart\t/\tDT,\tSU\tOR\tcat", true, "heart / drug therapy, surgery or cat"},
  };
  for (const Case& c : shown) {
    // The name p shadows nothing in the fixture, and a fresh parser per row lets the thesaurus
    // setting change.
    Parser p(c.thesaurus);
    EXPECT_NE(p.Dxp(c.statement).substr(0, 6), "error ") << c.statement;
    EXPECT_EQ(p.display, c.expected) << c.statement;
  }
  // This gives the same code as "THESAURUSTERM kidney" does in the table.
  Parser thes(true);
  EXPECT_EQ(thes.Dxp("EXP heart attacks-"), "error 21");
  SrchHistTerminate();
}

// Offsets count in the statement as reformatted before tokenising. A bracketed comment is cut out,
// leading blanks stay, and a lone "&" becomes "\"and\" " with the blank after it kept.
TEST(FindParserTest, ErrorsNameTheTokenInTheReformattedStatement) {
  History({});
  Parser parser;
  EXPECT_EQ(parser.Dxp("cat AND *dog"), "error 25");
  EXPECT_EQ(parser.err.Offset, 8);
  EXPECT_EQ(parser.err.Length, 4);
  EXPECT_EQ(parser.Dxp("cat IN ZZ"), "error 9");
  EXPECT_EQ(parser.err.Offset, 7);
  EXPECT_EQ(parser.err.Length, 2);
  // A comment removed before tokenising shifts what follows.
  EXPECT_EQ(parser.Dxp("cat [x] IN ZZ"), "error 9");
  EXPECT_EQ(parser.err.Offset, 8);
  // Blanks stay: leading ones, and the one after a lone "&", which becomes "\"and\" ".
  EXPECT_EQ(parser.Dxp("  cat IN ZZ"), "error 9");
  EXPECT_EQ(parser.err.Offset, 9);
  EXPECT_EQ(parser.Dxp("cat & dog IN ZZ"), "error 9");
  // "cat & dog IN ZZ" puts ZZ at 15 as typed, but after the rewrite it lies at the length of this
  // string, 19.
  EXPECT_EQ(parser.err.Offset, static_cast<int32_t>(std::strlen("cat \"and\"  dog IN ")));
  EXPECT_EQ(parser.err.Length, 2);
  EXPECT_EQ(parser.Dxp(" (cat OR dog) IN ZZ"), "error 9");
  EXPECT_EQ(parser.err.Offset, 17);
  SrchHistTerminate();
}

// Storing a structure definition for TA with elements TI and AB, then initialising the structure
// index information, turns TA into the target "@@TI:X.@@AB:X". X is the value stored under L07.
TEST(FindParserTest, AStructureIndexIsSearchedInNotCompared) {
  History({});
  Parser parser;
  parser.db->Store("L07", "X");
  parser.db->Store("StructureDefinition.TA", "Elements=TI.AB");
  SIInitializeStructureIndexInformation(parser.db->DI);
  EXPECT_EQ(parser.Dxp("cat IN TA"), "IN(\"cat\",\"@@TI:X.@@AB:X\")");
  // In a field list it is one field among others, in any order.
  EXPECT_EQ(parser.Dxp("cat IN TA, PY"), "error 19");
  EXPECT_EQ(parser.Dxp("cat IN PY, TA"), "error 19");
  EXPECT_EQ(parser.Dxp("1990-1995 IN PY, TA"), "OR(IN(\"1990:1995\",\"PY\"),IN(\"1990-1995\",\"@@TI:X.@@AB:X\"))");
  // A comparison on the structure index gets the same code as "TI > 5" in the table, and the error
  // names TA itself at offset 0, length 2.
  for (const char* statement : {"TA = 1990", "TA >= 1990", "TA < 1990"}) {
    EXPECT_EQ(parser.Dxp(statement), "error 18") << statement;
    EXPECT_EQ(parser.err.Offset, 0);
    EXPECT_EQ(parser.err.Length, 2);
  }
  // The structure information is released before the history, the reverse of its setup.
  SITerminateStructureIndexInformation(parser.db->DI);
  SrchHistTerminate();
}

// With multi set, ";" outside quotes separates statements, so the text "a; \"b;c\"" gives two
// elements.
TEST(FindParserTest, SeveralStatementsCountErrorOffsetsFromTheWholeText) {
  History({});
  Parser parser(false, false, true);
  ASSERT_TRUE(parser.p->Parse("a; \"b;c\"", &parser.err));
  ASSERT_EQ(parser.p->CountSearchElements(), 2u);
  EXPECT_EQ(parser.Dxp("a; \"b;c\"", 1), "PHRASE(\"b;c\")");

  EXPECT_FALSE(parser.p->Parse("cat; dog IN ZZ", &parser.err));
  EXPECT_EQ(parser.err.Code, 9);
  // Offset 4 starts " dog IN ZZ", and ZZ lies 8 further in.
  EXPECT_EQ(parser.err.Offset, 4 + 8);  // the blank after ";" belongs to the second statement
  EXPECT_EQ(parser.p->CountSearchElements(), 1u);  // the first statement stays

  EXPECT_FALSE(parser.p->Parse("cat;", &parser.err));
  EXPECT_EQ(parser.err.Code, 1);
  EXPECT_EQ(parser.err.Offset, 4);
  EXPECT_EQ(parser.p->CountSearchElements(), 1u);
  SrchHistTerminate();
}

// With split set, each term is added as a sub-search element ahead of the element for the whole
// statement, which comes last with SubSearch false.
TEST(FindParserTest, SplitTermsAddSubSearchesBeforeTheStatement) {
  History({});
  Parser parser(false, true);
  auto elements = [&](const char* statement) {
    std::vector<std::string> dxps;
    EXPECT_TRUE(parser.p->Parse(statement, &parser.err)) << statement;
    for (uint32_t i = 0; i < parser.p->CountSearchElements(); i++) {
      SearchElement e{};
      parser.p->SkiptoElement(i, &e);
      dxps.push_back(parser.Text(e.Dxp) + (e.SubSearch ? " sub" : ""));
      // Display is read only so that its handle is freed.
      parser.Text(e.Display);
    }
    return dxps;
  };
  EXPECT_EQ(elements("heart attack AND PY > 1990"),
            (std::vector<std::string>{"\"heart\" sub", "\"attack\" sub", "IN(\"1990^:\",\"PY\") sub",
                                      "AND(PHRASE(\"heart attack\"),IN(\"1990^:\",\"PY\"))"}));
  // The fields of IN are no terms: an IN on a wide index whole, else the terms it limits.
  EXPECT_EQ(elements("cat IN SU AND dog IN TI, AB"),
            (std::vector<std::string>{"IN(\"cat\",\"SU\") sub", "\"dog\" sub",
                                      "AND(IN(\"cat\",\"SU\"),IN(\"dog\",\"TI\",\"AB\"))"}));
  // A one-term statement adds no sub-search, leaving just the statement's own element.
  ASSERT_TRUE(parser.p->Parse("cat", &parser.err));
  EXPECT_EQ(parser.p->CountSearchElements(), 1u);
  SrchHistTerminate();
}

// Translating #2 nests #1's DXP inside and stores the result in search 2's Dxp handle, which is
// read here without locking.
TEST(FindParserTest, HistoryReferencesTranslateNestedAndAreCached) {
  History({"cat", "#1 OR dog", "#3"});
  Parser parser;
  EXPECT_EQ(parser.Dxp("#2 AND mouse"), "AND(OR(\"cat\",\"dog\"),\"mouse\")");
  ASSERT_NE(SrchHistSkipto(2)->Dxp, mmHNULL);
  EXPECT_STREQ(static_cast<const char*>(mmGetPtr(SrchHistSkipto(2)->Dxp)), "OR(\"cat\",\"dog\")");
  // The cached text is used from then on, even when the search's text changes.
  EXPECT_EQ(parser.Dxp("#2"), "OR(\"cat\",\"dog\")");
  // A search that refers to itself or a later one does not translate.
  EXPECT_EQ(parser.Dxp("#3"), "error 7");
  SrchHistTerminate();
}

// A language's operator names are read from the item ILSOPERATOR.<name> as one blank-separated
// list. *SHORT, with three names, is refused and leaves the default names in place. Under *FR only
// its names are operators, so AND is a plain word. TranslateSearch(statement, from, to) reads with
// a null from as the current language and an empty to as the default, and a statement that does
// not parse gives "".
TEST(FindParserTest, OperatorLanguages) {
  History({});
  Parser parser;
  // Read against the translations below, ET stands for AND, PRES for NEAR and DANS for IN.
  std::string fr = "ET OU SAUF AVEC PRES PRES ADJ DANS THESAURUSTERM EXPLODE EXP TREE: / = <= < >= > # ( ) , { } \" TOUT AUCUN EXACT -";
  parser.db->Store("ILSOPERATOR.*FR", fr);
  parser.db->Store("ILSOPERATOR.*SHORT", "ET OU SAUF");
  EXPECT_FALSE(parser.p->SetOperatorLanguage("*SHORT"));
  EXPECT_STREQ(FPOperatorName(0), "AND");
  ASSERT_TRUE(parser.p->SetOperatorLanguage("*FR"));
  EXPECT_STREQ(parser.p->GetOperatorLanguage(), "*FR");
  EXPECT_EQ(parser.Dxp("chat ET chien"), "AND(\"chat\",\"chien\")");
  EXPECT_EQ(parser.Dxp("chat AND chien"), "PHRASE(\"chat AND chien\")");
  EXPECT_STREQ(parser.p->TranslateSearch("chat et chien", nullptr, ""), "chat AND chien");
  // Back to the default language although its item holds only 27 names.
  EXPECT_TRUE(parser.p->SetOperatorLanguage(nullptr));
  EXPECT_STREQ(FPOperatorName(0), "AND");
  EXPECT_STREQ(parser.p->TranslateSearch("cat AND dog", nullptr, ""), "cat and dog");
  EXPECT_STREQ(parser.p->TranslateSearch("cat et dog", "*FR", ""), "cat and dog");
  // "cat AND" does not parse, so there is nothing to translate.
  EXPECT_STREQ(parser.p->TranslateSearch("cat AND", nullptr, ""), "");
  // White space other than blanks separates the translated operator as a blank does.
  const std::string tabbed = parser.p->TranslateSearch("cat\tAND\ndog", nullptr, "*FR");
  EXPECT_EQ(tabbed, "cat ET dog");
  ASSERT_TRUE(parser.p->SetOperatorLanguage("*FR"));
  EXPECT_EQ(parser.Dxp(tabbed), "AND(\"cat\",\"dog\")");
  EXPECT_STREQ(parser.p->TranslateSearch("chat\tET\tchien\tDANS\tTI", nullptr, ""), "chat AND chien IN TI");
  ASSERT_TRUE(parser.p->SetOperatorLanguage(nullptr));
  EXPECT_STREQ(parser.p->GetOperatorLanguage(), "");
  SrchHistTerminate();
}

// A translation searches what the statement searched: NEAR n keeps its count, and a word
// that is an operator name in the target language is quoted. A lone quoted word is a
// phrase of one word, which finds what the word finds.
TEST(FindParserTest, TranslationsSearchWhatTheStatementSearched) {
  // #1 is cat, so the "#1 AND ou" row expects AND("cat",...).
  History({"cat"});
  Parser parser;
  parser.db->Store("ILSOPERATOR.*FR",
                   "ET OU SAUF AVEC PRES PRES ADJ DANS THESAURUSTERM EXPLODE EXP TREE: / = <= < >= > # ( ) , { } \" TOUT AUCUN EXACT -");
  const struct {
    const char* from;  // null: the default language
    const char* to;
    const char* statement;
    const char* translation;
    const char* dxp;  // of the translation, parsed in the target language
    bool same = true;  // the statement's own DXP (a lone word quoted is a phrase of it)
  } cases[] = {
      {nullptr, "*FR", "cat NEAR5 dog", "cat PRES5 dog", "WNEAR(5,\"cat\",\"dog\")"},
      {nullptr, "*FR", "cat near12 dog OR mouse", "(cat PRES12 dog) OU mouse", "OR(WNEAR(12,\"cat\",\"dog\"),\"mouse\")"},
      {nullptr, "*FR", "cat NEAR dog", "cat PRES dog", "SNEAR(\"cat\",\"dog\")"},
      {nullptr, "*FR", "rock et roll", "rock \"et\" roll", "PHRASE(\"rock et roll\")"},
      {nullptr, "*FR", "rock pres5 roll", "rock \"pres5\" roll", "PHRASE(\"rock pres5 roll\")"},
      {nullptr, "*FR", "\"rock et roll\"", "\"rock et roll\"", "PHRASE(\"rock et roll\")"},
      {nullptr, "*FR", "#1 AND ou", "#1 ET \"ou\"", "AND(\"cat\",PHRASE(\"ou\"))", false},
      {nullptr, "*FR", "sauf IN TI", "\"sauf\" DANS TI", "IN(PHRASE(\"sauf\"),\"TI\")", false},
      {"*FR", "", "chat PRES3 chien", "chat NEAR3 chien", "WNEAR(3,\"chat\",\"chien\")"},
      {"*FR", "", "rock and roll", "rock \"and\" roll", "PHRASE(\"rock and roll\")"},
      {"*FR", "", "near2 ET chien", "\"near2\" AND chien", "AND(PHRASE(\"near2\"),\"chien\")", false},
  };
  // Each row parses the statement in the source language, translates it, then parses the
  // translation in the target language. same is false where a bare word became a quoted one-word
  // phrase, whose DXP reads PHRASE("...") instead of the bare word.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement);
    // The source language must be current, since TranslateSearch is called with a null from.
    ASSERT_TRUE(parser.p->SetOperatorLanguage(c.from));
    const std::string source = parser.Dxp(c.statement);
    const std::string translation = parser.p->TranslateSearch(c.statement, nullptr, c.to);
    EXPECT_EQ(translation, c.translation);
    ASSERT_TRUE(parser.p->SetOperatorLanguage(c.to));
    const std::string target = parser.Dxp(translation);
    EXPECT_EQ(target, c.dxp);
    if (c.same) {
      EXPECT_EQ(target, source);
    }
  }
  ASSERT_TRUE(parser.p->SetOperatorLanguage(nullptr));
  SrchHistTerminate();
}

}  // namespace

