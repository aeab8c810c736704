#include "lib/db/srchhist.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/cmporder.h"
#include "lib/util/nativefile.h"
#include "lib/db/findpars.h"
#include "tests/lib/db/langdb.h"
#include "tests/support/localuser.h"
#include "tests/support/planted.h"
#include "tests/support/workdir.h"

namespace {

class SrchHistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mmInit(nullptr, nullptr);
    SrchHistInitialize();
  }
  void TearDown() override { SrchHistTerminate(); }

  static void Fill(const std::vector<std::string>& texts) {
    for (const std::string& t : texts) SrchHistSetText(SrchHistGetCount() + 1, t.c_str());
  }
  static std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (uint32_t n = 1; n <= SrchHistGetCount(); n++) out.push_back(SrchHistText(n) ? SrchHistText(n) : "");
    return out;
  }
  kuvztest::WorkDir dir_;
};

using List = std::vector<std::string>;

TEST_F(SrchHistTest, DeletingRewritesLaterReferences) {
  Fill({"cat", "dog", "#1 AND #2"});
  SrchHistDeleteRange(1, 1);
  EXPECT_EQ(Texts(), (List{"dog", "(cat) AND #1"}));

  SrchHistInitialize();
  Fill({"a", "#1 OR b", "#2 NOT c", "#3 AND #1"});
  SrchHistDeleteRange(2, 3);
  EXPECT_EQ(Texts(), (List{"a", "((#1 OR b) NOT c) AND #1"}));
}

TEST_F(SrchHistTest, DeletingNeverLoopsOnReferencesToLaterSearches) {
  // Loaded files can hold anything: 2 refers to 3 and 3 to 2.
  Fill({"a", "#3 OR b", "#2 AND c", "#2 NOT #3"});
  SrchHistDeleteRange(2, 3);
  EXPECT_EQ(SrchHistGetCount(), 2u);
  EXPECT_EQ(Texts()[0], "a");
}

TEST_F(SrchHistTest, InsertRenumbersLaterReferences) {
  Fill({"cat", "dog", "#2 OR #1"});
  SrchHistEntry* e = SrchHistInsert(1);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Text, mmHNULL);
  EXPECT_EQ(SrchHistGetCount(), 4u);
  EXPECT_EQ(Texts(), (List{"cat", "", "dog", "#3 OR #1"}));
  SrchHistInsert(9);
  EXPECT_EQ(SrchHistGetCount(), 5u);
}

TEST_F(SrchHistTest, RedundantSearchesAndRangeChecks) {
  Fill({"cat", "dog", "#3", "cat", "#1 AND #2"});
  EXPECT_TRUE(SrchHistCheckRange(1, 2));
  EXPECT_FALSE(SrchHistCheckRange(3, 4));
  SrchHistDeleteRedundant();
  EXPECT_EQ(Texts(), (List{"cat", "dog", "#1 AND #2"}));
}

TEST_F(SrchHistTest, SkiptoExtendsAndCachedDxpIsGivenBackUnderPressure) {
  SrchHistEntry* e = SrchHistSkipto(3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(SrchHistGetCount(), 3u);
  void* at = nullptr;
  mmHandle dxp = CoreHandleCreate(&at, "\"cat\"", 6, 1);
  mmUnlock(dxp);
  SrchHistCacheSearch(2, dxp);
  EXPECT_EQ(SrchHistSkipto(2)->Dxp, dxp);
  mmReclaimMemEx(0xFFFFFFF);
  EXPECT_EQ(SrchHistSkipto(2)->Dxp, mmHNULL);
}

TEST_F(SrchHistTest, LoadAppendsAndRenumbers) {
  kuvztest::WriteFile("two.his", std::string(cSRCHHIST_MAKER) + "ASCII 3.0WINNsaved\na\n\n#1 NOT b\n");
  Fill({"1", "2", "3", "4", "5"});
  EXPECT_EQ(SrchHistLoad("two.his"), 6u);
  EXPECT_EQ(Texts()[5], "a");
  EXPECT_EQ(Texts()[6], "#6 NOT b");
  EXPECT_EQ(SrchHistLoad("missing.his"), 0u);
  EXPECT_EQ(SrchHistGetCount(), 7u);
  // "#0" names no search in the file and names none once loaded; "# 1" is the file's first.
  kuvztest::WriteFile("zero.his", std::string(cSRCHHIST_MAKER) + "ASCII 3.0WINN\nc\n#0 AND #00 OR # 1\n");
  EXPECT_EQ(SrchHistLoad("zero.his"), 8u);
  EXPECT_EQ(Texts()[8], "#0 AND #0 OR #8");
}

TEST_F(SrchHistTest, SaveWritesRangesWithReferencesRenumberedOrSubstituted) {
  Fill({"cat", "dog", "mouse", "#1 AND #3", "#2 OR #  1"});
  SrchHistRange ranges[] = {{1, 1}, {3, 5}};
  ASSERT_TRUE(SrchHistSave("out.his", 2, ranges, "my searches"));
  std::string file = kuvztest::ReadFile("out.his");
  EXPECT_EQ(file, std::string(cSRCHHIST_MAKER) + "ASCII 3.0WINNmy searches\ncat\nmouse\n#1 AND #2\n(dog) OR #1\n");
  EXPECT_STREQ(SrchHistText(5), "#2 OR #1");  // blanks after "#" go in the history too

  mmHandle d = SrchHistGetDescription("out.his");
  ASSERT_NE(d, mmHNULL);
  EXPECT_STREQ(static_cast<const char*>(mmGetPtr(d)), "my searches");
  mmFree(d);
  EXPECT_FALSE(SrchHistSave("no/such/dir/out.his", 2, ranges, nullptr));
  EXPECT_EQ(LastErrorCode(), ecNativeIO);
  ClearError();
}

// The DXP of a statement, or "error N".
std::string DxpOf(FindParser* parser, const std::string& statement) {
  SearchError err{};
  if (!parser->Parse(statement.c_str(), &err)) return "error " + std::to_string(err.Code);
  SearchElement e{};
  parser->SkiptoElement(parser->CountSearchElements() - 1, &e);
  std::string dxp = static_cast<const char*>(mmGetPtr(e.Dxp));
  if (e.Display != mmHNULL) mmFree(e.Display);
  mmFree(e.Dxp);
  return dxp;
}

// Ranges in any order, and ranges that overlap: each search is written once, where its
// first range puts it, and a reference keeps a number only to a search on an earlier line;
// loaded back, every search searches what it searched.
TEST_F(SrchHistTest, SavedRangesInAnyOrderLoadBackAsTheyWere) {
  mmHandle dbh = CoreObjectCreate<kuvztest::LangDB>(1, false, 1);
  mmHandle ph = UIFindParserCreate(dbh, false, false);
  auto* parser = static_cast<FindParser*>(mmLock(ph));
  parser->Activate();
  const List history = {"cat", "dog", "#1 OR #2", "#3 AND mouse"};
  const struct {
    std::vector<SrchHistRange> ranges;
    std::vector<uint32_t> searches;  // the search on each line
    List lines;
  } cases[] = {
      {{{3, 3}, {1, 2}}, {3, 1, 2}, {"(cat) OR (dog)", "cat", "dog"}},
      {{{1, 2}, {2, 3}}, {1, 2, 3}, {"cat", "dog", "#1 OR #2"}},
      {{{2, 4}, {1, 1}}, {2, 3, 4, 1}, {"dog", "(cat) OR #1", "#2 AND mouse", "cat"}},
      {{{4, 4}, {1, 4}}, {4, 1, 2, 3}, {"((cat) OR (dog)) AND mouse", "cat", "dog", "#2 OR #3"}},
      {{{1, 4}, {1, 4}}, {1, 2, 3, 4}, history},
  };
  for (const auto& c : cases) {
    SrchHistInitialize();
    Fill(history);
    List searched;
    for (uint32_t n = 1; n <= history.size(); n++) searched.push_back(DxpOf(parser, "#" + std::to_string(n)));
    ASSERT_TRUE(SrchHistSave("r.his", static_cast<uint32_t>(c.ranges.size()), c.ranges.data(), nullptr));
    const std::string file = kuvztest::ReadFile("r.his");
    std::string want = std::string(cSRCHHIST_MAKER) + "ASCII 3.0WINN\n";
    for (const std::string& l : c.lines) want += l + "\n";
    EXPECT_EQ(file, want);
    SrchHistInitialize();
    ASSERT_EQ(SrchHistLoad("r.his"), 1u);
    ASSERT_EQ(SrchHistGetCount(), c.searches.size());
    for (uint32_t line = 1; line <= c.searches.size(); line++)
      EXPECT_EQ(DxpOf(parser, "#" + std::to_string(line)), searched[c.searches[line - 1] - 1]) << "line " << line;
  }
  parser->DeActivate();
  parser->Destroy();
  mmFree(ph);
  CoreObjectEnd(static_cast<kuvztest::LangDB*>(mmGetPtr(dbh)));
  mmFree(dbh);
}

// A find parser whose database also names its operators in French ("*FRE").
struct FrenchParser {
  mmHandle dbh = CoreObjectCreate<kuvztest::LangDB>(1, false, 1);
  kuvztest::LangDB* db = static_cast<kuvztest::LangDB*>(mmLock(dbh));
  mmHandle ph = mmHNULL;
  FindParser* parser = nullptr;
  FrenchParser() {
    db->Store("ILSOPERATOR.*FRE",
              "ET OU SAUF AVEC PRES PRES ADJ DANS THESAURUSTERM EXPLODE EXP TREE: / = <= < >= > # ( ) , { } \" TOUT AUCUN EXACT -");
    ph = UIFindParserCreate(dbh, false, false);
    parser = static_cast<FindParser*>(mmLock(ph));
    parser->Activate();
  }
  ~FrenchParser() {
    parser->DeActivate();
    parser->Destroy();
    mmFree(ph);
    CoreObjectEnd(db);
    mmFree(dbh);
  }
};

TEST_F(SrchHistTest, LanguageFilesRoundTripAndKeepUntranslatableSearches) {
  FrenchParser french;
  FindParser* parser = french.parser;

  // NEAR n keeps its count, and a word that is an operator in French is quoted.
  Fill({"cat AND dog", "cat AND", "#1 OR mouse", "cat NEAR5 dog", "rock et roll"});
  SrchHistRange all[] = {{1, 5}};
  ASSERT_TRUE(SrchHistSaveAs(parser, "*FRE", "fr.his", 1, all, "french"));
  std::string file = kuvztest::ReadFile("fr.his");
  EXPECT_EQ(file.substr(13, 13), "ASCII 3.1WINN");
  EXPECT_EQ(file.substr(26), "*FREfrench\ncat ET dog\ncat AND\n#1 OU mouse\ncat PRES5 dog\nrock \"et\" roll\n");
  mmHandle d = SrchHistGetDescription("fr.his");
  EXPECT_STREQ(static_cast<const char*>(mmGetPtr(d)), "french");
  mmFree(d);

  SrchHistInitialize();
  Fill({"first"});
  EXPECT_EQ(SrchHistLoadAs(parser, "fr.his"), 2u);
  // The untranslatable search was kept as it stood, and in French it is a phrase.
  EXPECT_EQ(Texts(), (List{"first", "cat and dog", "cat \"AND\"", "#2 or mouse", "cat near5 dog", "rock \"et\" roll"}));
  for (uint32_t n : {5u, 6u}) {
    SCOPED_TRACE(Texts()[n - 1]);
    SearchError err{};
    ASSERT_TRUE(parser->Parse(Texts()[n - 1].c_str(), &err));
    SearchElement e{};
    parser->SkiptoElement(parser->CountSearchElements() - 1, &e);
    EXPECT_STREQ(static_cast<const char*>(mmGetPtr(e.Dxp)), n == 5 ? "WNEAR(5,\"cat\",\"dog\")" : "PHRASE(\"rock et roll\")");
    if (e.Display != mmHNULL) mmFree(e.Display);
    mmFree(e.Dxp);
  }
}

// Files load back as they were saved: a file in the default language read by a parser of
// another, references that name lines of the file, empty searches, language names.
TEST_F(SrchHistTest, LanguageFilesLoadBackAsSaved) {
  FrenchParser french;
  FindParser* parser = french.parser;

  // Saved in the default language; read in French it is French.
  Fill({"chat AND chien"});
  SrchHistRange one[] = {{1, 1}};
  ASSERT_TRUE(SrchHistSave("default.his", 1, one, nullptr));
  ASSERT_TRUE(parser->SetOperatorLanguage("*FRE"));
  SrchHistInitialize();
  ASSERT_EQ(SrchHistLoadAs(parser, "default.his"), 1u);
  EXPECT_EQ(Texts(), (List{"chat et chien"}));
  EXPECT_EQ(DxpOf(parser, "#1"), "AND(\"chat\",\"chien\")");
  ASSERT_TRUE(parser->SetOperatorLanguage(nullptr));

  // A reference is translated as the search it names in the history, then numbered by its
  // line; an empty search has no line, and the references after it keep theirs.
  SrchHistInitialize();
  Fill({"cat AND", "dog", "#2 OR mouse"});
  SrchHistSkipto(5);  // search 4 empty
  SrchHistSetText(5, "#3 AND bird");
  Fill({"#5 OR fish"});
  SrchHistRange last[] = {{2, 6}};
  ASSERT_TRUE(SrchHistSaveAs(parser, "*FRE", "fr.his", 1, last, nullptr));
  EXPECT_EQ(kuvztest::ReadFile("fr.his").substr(30), "\ndog\n#1 OU mouse\n#2 ET bird\n#3 OU fish\n");
  ASSERT_TRUE(SrchHistSave("plain.his", 1, last, nullptr));
  SrchHistInitialize();
  ASSERT_EQ(SrchHistLoad("plain.his"), 1u);
  EXPECT_EQ(Texts(), (List{"dog", "#1 OR mouse", "#2 AND bird", "#3 OR fish"}));

  // A lone stopword that is an operator's name in the file's language still searches the
  // word ("and" in French, saved in the default language).
  ASSERT_TRUE(parser->SetOperatorLanguage("*FRE"));
  SrchHistInitialize();
  Fill({"and"});
  const std::string searched = DxpOf(parser, "#1");
  EXPECT_EQ(searched, "\"and\"");
  ASSERT_TRUE(SrchHistSaveAs(parser, "", "stop.his", 1, one, nullptr));
  ASSERT_TRUE(parser->SetOperatorLanguage(nullptr));
  SrchHistInitialize();
  ASSERT_EQ(SrchHistLoad("stop.his"), 1u);
  EXPECT_EQ(DxpOf(parser, "#1"), searched) << Texts()[0];

  // A language name is 4 characters beginning with "*", or the file is not written.
  for (const char* name : {"*FR", "*FRENCH", "FREN", " *FR"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SrchHistSaveAs(parser, name, "bad.his", 1, one, nullptr));
    EXPECT_NE(access("bad.his", F_OK), 0);
  }
}

// Each loaded search searches what it searched when saved, also in a parser of another
// language; what would not load back as it searched is not written.
TEST_F(SrchHistTest, LoadedSearchesSearchWhatTheySearchedAndUnsoundOnesAreNotSaved) {
  FrenchParser french;
  FindParser* parser = french.parser;
  Fill({"chat AND chien", "#1 OR souris", "#2 NOT chat"});
  std::vector<std::string> searched;
  for (const char* n : {"#1", "#2", "#3"}) searched.push_back(DxpOf(parser, n));
  SrchHistRange all[] = {{1, 3}};
  ASSERT_TRUE(SrchHistSave("default.his", 1, all, nullptr));
  ASSERT_TRUE(parser->SetOperatorLanguage("*FRE"));
  for (uint32_t before : {0u, 2u}) {
    SCOPED_TRACE(before);
    SrchHistInitialize();
    for (uint32_t i = 0; i < before; i++) Fill({"w" + std::to_string(i)});
    ASSERT_EQ(SrchHistLoadAs(parser, "default.his"), before + 1);
    for (uint32_t n = 1; n <= 3; n++)
      EXPECT_EQ(DxpOf(parser, "#" + std::to_string(before + n)), searched[n - 1]) << Texts()[before + n - 1];
  }
  ASSERT_TRUE(parser->SetOperatorLanguage(nullptr));

  // A reference to an empty search, and a language the database does not define.
  SrchHistInitialize();
  Fill({"cat"});
  SrchHistSkipto(3);  // search 2 empty
  SrchHistSetText(3, "#2 OR dog");
  SrchHistRange refs[] = {{1, 3}};
  EXPECT_FALSE(SrchHistSave("empty.his", 1, refs, nullptr));
  EXPECT_FALSE(SrchHistSaveAs(parser, "*FRE", "empty.his", 1, refs, nullptr));
  EXPECT_NE(access("empty.his", F_OK), 0);
  SrchHistRange first[] = {{1, 1}};
  EXPECT_FALSE(SrchHistSaveAs(parser, "*XYZ", "xyz.his", 1, first, nullptr));
  EXPECT_NE(access("xyz.his", F_OK), 0);
  EXPECT_TRUE(SrchHistSaveAs(parser, "*FRE", "fre.his", 1, first, nullptr));
}

// A search that starts with an operator is saved with its operator in front, translated, and
// reads back as it was; no reference to whichever search was last is put before it.
TEST_F(SrchHistTest, LeadingOperatorsAreSavedAsTheyStand) {
  FrenchParser french;
  FindParser* parser = french.parser;
  const List history = {"cat", "AND dog", "OR bird NOT fish", "#1 OR #2"};
  Fill(history);
  SrchHistRange all[] = {{1, 4}};
  ASSERT_TRUE(SrchHistSaveAs(parser, "*FRE", "fr.his", 1, all, nullptr));
  EXPECT_EQ(kuvztest::ReadFile("fr.his").substr(30), "\ncat\nET dog\nOU bird SAUF fish\n#1 OU #2\n");
  ASSERT_TRUE(SrchHistSaveAs(parser, "", "plain.his", 1, all, nullptr));
  EXPECT_EQ(kuvztest::ReadFile("plain.his").substr(26), "\ncat\nand dog\nor bird not fish\n#1 or #2\n");
  for (const char* file : {"fr.his", "plain.his"}) {
    SCOPED_TRACE(file);
    SrchHistInitialize();
    ASSERT_EQ(SrchHistLoadAs(parser, file), 1u);
    EXPECT_EQ(Texts(), (List{"cat", "and dog", "or bird not fish", "#1 or #2"}));
  }
  // Read into an empty history too.
  kuvztest::WriteFile("lead.his", std::string(cSRCHHIST_MAKER) + "ASCII 3.1WINN*FRE\nET dog\n");
  SrchHistInitialize();
  ASSERT_EQ(SrchHistLoadAs(parser, "lead.his"), 1u);
  EXPECT_EQ(Texts(), (List{"and dog"}));
}

// References are written out whatever the length of a chain, measured before the text is
// built: too long a text refuses the save or the deletion, which then changes nothing.
TEST_F(SrchHistTest, LongChainsOfReferencesAreWrittenOutWholeOrRefused) {
  std::string whole = "w1";
  Fill({"w1"});
  for (int k = 2; k <= 70; k++) {
    Fill({"#" + std::to_string(k - 1) + " AND w" + std::to_string(k)});
    whole = "(" + whole + ") AND w" + std::to_string(k);
  }
  SrchHistRange last[] = {{70, 70}};
  ASSERT_TRUE(SrchHistSave("chain.his", 1, last, nullptr));
  EXPECT_EQ(kuvztest::ReadFile("chain.his").substr(26), "\n" + whole + "\n");
  SrchHistDeleteRange(1, 69);
  EXPECT_EQ(Texts(), (List{whole}));

  // Each search twice the one before: 2^40 copies of "x".
  SrchHistInitialize();
  Fill({"x"});
  for (int k = 2; k <= 40; k++) Fill({"#" + std::to_string(k - 1) + " OR #" + std::to_string(k - 1)});
  const List before = Texts();
  SrchHistRange top[] = {{40, 40}};
  ClearError();
  EXPECT_FALSE(SrchHistSave("twice.his", 1, top, nullptr));
  EXPECT_EQ(LastErrorCode(), cSRCHHIST_TOO_LONG);
  EXPECT_NE(access("twice.his", F_OK), 0);
  ClearError();
  SrchHistDeleteRange(1, 39);
  EXPECT_EQ(LastErrorCode(), cSRCHHIST_TOO_LONG);
  EXPECT_EQ(Texts(), before);
  ClearError();
  SrchHistDeleteRange(1, 10);  // 2^10 copies: written out
  EXPECT_EQ(LastErrorCode(), 0);
  EXPECT_EQ(SrchHistGetCount(), 30u);
  const std::string eleventh = SrchHistText(1);
  EXPECT_EQ(std::count(eleventh.begin(), eleventh.end(), 'x'), 1024);
  EXPECT_STREQ(SrchHistText(2), "#1 OR #1");
}

// Text in quotes is a term: a "#" in it is no reference to renumber, write out or check.
TEST_F(SrchHistTest, QuotedTextHoldsNoReferences) {
  mmHandle dbh = CoreObjectCreate<kuvztest::LangDB>(1, false, 1);
  mmHandle ph = UIFindParserCreate(dbh, false, false);
  auto* parser = static_cast<FindParser*>(mmLock(ph));
  parser->Activate();
  Fill({"cat", "\"#9 dream\"", "'#1 x' OR #1", "\"say \\\"#2\\\" #3\" AND #2"});
  EXPECT_EQ(DxpOf(parser, Texts()[1]), "PHRASE(\"\\#9 dream\")");
  SrchHistRange all[] = {{1, 4}};
  ASSERT_TRUE(SrchHistSave("q.his", 1, all, nullptr));
  EXPECT_EQ(kuvztest::ReadFile("q.his").substr(26), "\ncat\n\"#9 dream\"\n'#1 x' OR #1\n\"say \\\"#2\\\" #3\" AND #2\n");
  EXPECT_FALSE(SrchHistCheckRange(3, 3));
  SrchHistInsert(0);
  EXPECT_EQ(Texts(), (List{"", "cat", "\"#9 dream\"", "'#1 x' OR #2", "\"say \\\"#2\\\" #3\" AND #3"}));
  SrchHistDeleteRange(1, 2);
  EXPECT_EQ(Texts(), (List{"\"#9 dream\"", "'#1 x' OR (cat)", "\"say \\\"#2\\\" #3\" AND #1"}));
  parser->DeActivate();
  parser->Destroy();
  mmFree(ph);
  CoreObjectEnd(static_cast<kuvztest::LangDB*>(mmGetPtr(dbh)));
  mmFree(dbh);
}

// A reference is what the parser reads as one, however it is written: a blank after "#" is
// one; a "#n" in quotes (a single quote in double quotes too), in braces or in a bracketed
// comment is none. Deleting the first search renumbers the references alone, and every
// search still searches what it searched.
TEST_F(SrchHistTest, ReferencesAreThoseTheParserReads) {
  mmHandle dbh = CoreObjectCreate<kuvztest::LangDB>(1, false, 1);
  mmHandle ph = UIFindParserCreate(dbh, false, false);
  auto* parser = static_cast<FindParser*>(mmLock(ph));
  parser->Activate();
  const List cases[] = {
      {"# 2 OR #3", "#1 OR #2"},
      {"#\t2", "#1"},
      {"[note \"] #2", "[note \"] #1"},
      {"\"a 'b\" #2 x'", "\"a 'b\" #2 x'"},
      {"exact{#2 x} OR #3", "exact{#2 x} OR #2"},
      {"cat [see #2] OR #3", "cat [see #2] OR #2"},
      {"(' #2 x')", "(' #2 x')"},
  };
  for (const List& c : cases) {
    SCOPED_TRACE(c[0]);
    SrchHistInitialize();
    Fill({"cat", "dog", "bird", c[0]});
    const std::string searched = DxpOf(parser, c[0]);
    ASSERT_EQ(searched.rfind("error", 0), std::string::npos) << searched;
    SrchHistDeleteRange(1, 1);
    EXPECT_EQ(Texts(), (List{"dog", "bird", c[1]}));
    EXPECT_EQ(DxpOf(parser, c[1]), searched);
  }
  parser->DeActivate();
  parser->Destroy();
  mmFree(ph);
  CoreObjectEnd(static_cast<kuvztest::LangDB*>(mmGetPtr(dbh)));
  mmFree(dbh);
}

// A text of many bracketed comments is read in one pass: deleting the search it names
// rewrites it at once, its comments kept.
TEST_F(SrchHistTest, ManyCommentsAreReadInOnePass) {
  std::string comments;
  for (int i = 0; i < 300000; i++) comments += "[]";
  Fill({"a", "b", "#2 " + comments + " OR #1"});
  SrchHistDeleteRange(1, 1);
  EXPECT_EQ(Texts(), (List{"b", "#1 " + comments + " OR (a)"}));
}

// The history file is made by the path rule: a name made first is never written through.
TEST_F(SrchHistTest, SavingNeverWritesThroughANameMadeFirst) {
  kuvztest::LocalUser other("kuvzhis");
  kuvztest::PlantedNames names(other);
  Fill({"cat"});
  SrchHistRange one[] = {{1, 1}};
  for (const auto& p : names.plants()) {
    SCOPED_TRACE(p.what);
    ASSERT_TRUE(names.Plant(p));
    ClearError();
    EXPECT_FALSE(SrchHistSave(names.target().c_str(), 1, one, nullptr));
    EXPECT_EQ(LastErrorCode(), ecNativeIO);
    EXPECT_TRUE(names.Untouched());
  }
  ClearError();
  if (!other.made()) GTEST_SKIP() << "the links and files of another user were not tried: " << other.why();
}

// Binary history files: the header line, three bytes from its CR, then per search two
// skipped bytes and a node tree.
struct Binary {
  std::string bytes = std::string(cSRCHHIST_MAKER) + "BINARY3.0WINN\r\n\x1a";
  static std::string Packed(const std::string& text) {
    unsigned char buf[256];
    int n = compress3to2(buf, text.c_str(), static_cast<int>(text.size()));
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  }
  static std::string Node(int type, std::string body) {
    std::string n(1, static_cast<char>(type));
    n += static_cast<char>(body.size() + 2);
    return n + body;
  }
  static std::string Term(const std::string& text, bool quoted = false) {
    return Node(2, std::string(1, quoted ? 1 : 0) + std::string(4, '\0') + Packed(text));
  }
  static std::string Op(int code, int count, const std::string& left, const std::string& right) {
    return Node(0, std::string(1, static_cast<char>(code)) + std::string(1, static_cast<char>(count))) + left + right;
  }
  static std::string Ref(uint32_t index) {
    std::string b(4, '\0');
    b[0] = static_cast<char>(index);
    return Node(6, b);
  }
  void Search(const std::string& tree) { bytes += std::string("\0\0", 2) + tree; }
};

TEST_F(SrchHistTest, BinaryFilesAreRead) {
  Binary b;
  b.Search(Binary::Term("CAT"));
  b.Search(Binary::Op(0, 0, Binary::Ref(0), Binary::Op(1, 0, Binary::Term("DOG"), Binary::Term("MOUSE"))));
  b.Search(Binary::Op(5, 3, Binary::Term("HEART"), Binary::Term("ATTACK")));
  b.Search(Binary::Node(3, std::string(1, '\0') + std::string(1, 1) + std::string("PY\0\0", 4) + Binary::Packed("0019")));
  kuvztest::WriteFile("old.his", b.bytes);
  EXPECT_EQ(SrchHistLoad("old.his"), 1u);
  EXPECT_EQ(Texts(), (List{"CAT", "#1 and (DOG or MOUSE)", "HEART near3 ATTACK", "PY=19"}));
}

TEST_F(SrchHistTest, HostileBinaryFilesEndTheReadingSafely) {
  const std::string good = Binary::Term("CAT");
  std::vector<std::string> hostile = {
      Binary::Node(0, std::string(2, '\0')),                             // an operator without children
      std::string("\x02\x40", 2) + "AB",                                 // size runs past the end
      std::string("\x02\x03", 2),                                        // size 3
      std::string("\x13\x06", 2) + std::string(4, '\0'),                 // type above 18
      Binary::Node(9, std::string(6, '\0') + "\x40\x40"),                 // value lengths beyond the node
      Binary::Node(5, std::string(4, '\0') + "\x7f"),                     // field list beyond the node
      Binary::Node(15, std::string("\x02\x50", 2)),                       // text beyond the node
      Binary::Node(11, std::string(23, '\0') + "\x40\x40"),               // codes beyond the node
      Binary::Node(2, std::string(5, '\0') + "\x01"),                     // odd packed length
      Binary::Node(2, std::string(5, '\0') + "\xff\xff"),                 // unit that is no packed word
  };
  std::string deep;
  for (int i = 0; i < 300; i++) deep += Binary::Node(5, std::string(5, '\0'));
  hostile.push_back(deep);
  for (size_t i = 0; i < hostile.size(); i++) {
    SrchHistInitialize();
    Binary b;
    b.Search(good);
    b.Search(hostile[i]);
    b.Search(good);
    kuvztest::WriteFile("bad.his", b.bytes);
    SrchHistLoad("bad.his");
    ASSERT_GE(SrchHistGetCount(), 1u) << i;
    EXPECT_STREQ(SrchHistText(1), "CAT") << i;
    EXPECT_LE(SrchHistGetCount(), 3u) << i;
  }
  // Too short to be binary: read as lines.
  kuvztest::WriteFile("short.his", std::string(cSRCHHIST_MAKER) + "BINARY");
  SrchHistInitialize();
  EXPECT_EQ(SrchHistLoad("short.his"), 0u);
}

}  // namespace
