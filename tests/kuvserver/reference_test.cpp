// Loading the thesaurus, contents, help and graphics files: what a file must hold, and the
// message that names the line when it does not.
#include <unistd.h>

#include <gtest/gtest.h>

#include "kuvserver/reference.h"
#include "kuvserver/service.h"
#include "tests/support/process.h"

using namespace kuvserver;

namespace {

// Holds the four reference texts in the order ParseReference takes them; the defaulted parameters
// let a case give only the leading files, so a help case passes empty thesaurus and contents texts
// before its own.
struct Texts {
  Texts(std::string th, std::string tc = {}, std::string hl = {}, std::string gr = {})
      : thesaurus(std::move(th)), toc(std::move(tc)), help(std::move(hl)), graphics(std::move(gr)) {}
  std::string thesaurus, toc, help, graphics;
};

// Parses against the base folder "/fixtures" and returns "loaded" whenever a Reference comes back,
// so a case that should fail but loads shows "loaded" as what it got; otherwise it returns what
// ParseReference wrote into error.
std::string LoadError(const Texts& t) {
  std::string error;
  std::unique_ptr<Reference> ref = ParseReference(t.thesaurus, t.toc, t.help, t.graphics, "/fixtures", &error);
  return ref ? "loaded" : error;
}

// Each case but the last leaves every file other than the faulty one empty, so the file named at
// the front of the message is the one that holds the fault.
TEST(ReferenceFiles, FaultsNameTheFileAndLine) {
  struct Case {
    Texts texts;
    // Compared as a prefix only, so entries such as "a tree key is" and "an entry's path is" match
    // whatever rule text follows them.
    const char* error;
  } cases[] = {
      {{"[term A]\nbroader = B\n"}, "thesaurus: line 2: no term \"B\""},
      {{"[term A]\n[term a]\n"}, "thesaurus: line 2: the term \"a\" is there twice"},
      {{"[term A]\ntree = X01.02\n"}, "thesaurus: the tree key \"X01.02\" has no parent \"X01\""},
      {{"[term A]\ntree = X01\n[term B]\ntree = x01\n"}, "thesaurus: the tree key \"x01\" is there twice"},
      {{"[term A]\ntree = 'X 1'\n"}, "thesaurus: line 2: a tree key is"},
      {{"[term A]\nsubheading = zz\n"}, "thesaurus: line 2: no subheading \"zz\""},
      {{"[subheading TOOLONG]\ntype = P\nname = x\n"}, "thesaurus: line 1: the name is longer than 4 characters"},
      {{"[subheading ab]\ntype = A\nname = x\n"}, "thesaurus: line 1: a subheading's type holds P or S"},
      {{"[subheading ab]\ntype = P\nname = x\ntext = hello\n"}, "thesaurus: line 1: [subheading ab] needs a tag"},
      {{"[term A]\ncolour = red\n"}, "thesaurus: line 2: unknown item \"colour\" in [term A]"},
      {{"[term A]\nexplode = 2\n"}, "thesaurus: line 2: explode must be a number from 0 to 1"},
      {{"[term A\n"}, "thesaurus: line 1: section line without \"]\""},
      {{"[term A]\nscope = \"open\n"}, "thesaurus: line 2: unterminated quoted value"},
      {{"", "[entry 0.0]\n"}, "table of contents: the entry 0.0 has no parent"},
      {{"", "[entry 0]\n[entry 2]\n"}, "table of contents: the entry 2 comes without the one before it"},
      {{"", "[entry 0]\nrecord = 5\n[entry 0.0]\n"}, "table of contents: the entry 0.0 lies below a record"},
      {{"", "[entry 0.x]\n"}, "table of contents: line 1: an entry's path is"},
      {{"", "[entry 0]\nfield = #2\n"}, "table of contents: line 1: field belongs to an entry with a record"},
      {{"", "[entry 0]\nrecord = 1\nfield = TI\n"}, "table of contents: line 3: field is *R or #n"},
      {{"", "[level 13]\n"}, "table of contents: line 1: a level is a number from 1 to 12"},
      {{"", "", "[topic A]\ntype = L\n"}, "help: line 1: [topic A] needs a tag"},
      {{"", "", "[topic A]\ntype = T\ntag = a\n[topic B]\ntype = T\ntag = b\n"}, "help: line 4: a second default topic"},
      {{"", "", "[keyword k]\ntopic = Nowhere\n"}, "help: line 2: no topic \"Nowhere\" before it"},
      {{"", "", "[topic A]\ntag = a\nfiletype = X\n"}, "help: line 3: filetype is G, M, P or N"},
      {{"", "", "", "[graphic g]\ntype = B\n"}, "graphics: line 1: [graphic g] needs a tag"},
      {{"", "", "", "[picture g]\n"}, "graphics: line 1: unknown section kind \"picture\""},
      {{"", "", "[topic A]\ntag = same\ntext = x\n", "[graphic g]\ntag = same\ntext = y\n"},
       "the file tag \"same\" is named twice"},
  };
  for (const Case& k : cases) {
    const std::string error = LoadError(k.texts);
    // rfind starting at 0 can only match at position 0, so it yields 0 exactly when the message
    // begins with the wanted text and npos otherwise.
    EXPECT_EQ(error.rfind(k.error, 0), 0u) << "got: " << error << "\nwanted: " << k.error;
  }
}

// The server does not start on reference files it cannot read or another user could
// change, and says which.
TEST(ReferenceFiles, StartNamesTheFileThatIsMissing) {
  kuvztest::TempDir dir;
  kuvztest::WriteFile(dir.path() + "/h.hlp", "[topic A]\ntag = help:a\npath = gone.txt\n");
  kuvztest::WriteFile(dir.path() + "/theirs.ths", "[term A]\n");
  // Changing the owner to uid 4242 succeeds only for root, so for any other user root stays false
  // and the case for a file owned by someone else is skipped below.
  const bool root = geteuid() == 0 && chown((dir.path() + "/theirs.ths").c_str(), 4242, 0) == 0;
  struct Case {
    std::string section;
    std::string error;
  } cases[] = {
      {"thesaurus = none.ths\n", "database D: " + dir.path() + "/none.ths: No such file"},
      {"help = h.hlp\n", "database D: " + dir.path() + "/gone.txt (file help:a): No such file"},
      {"thesaurus = theirs.ths\n", "database D: " + dir.path() + "/theirs.ths belongs to uid 4242, not to root"},
  };
  for (const Case& k : cases) {
    if (!root && k.section.find("theirs") != std::string::npos) continue;  // only root gives a file away
    ServerConfig cfg;
    // Paths in the database section are relative to dir, so the expected messages carry dir.path()
    // before none.ths and gone.txt; in the help case the help file loads and only the path its
    // topic names is missing.
    ASSERT_EQ(ParseServerConfig("[database D]\n" + k.section, dir.path(), &cfg), "");
    Service service(cfg);
    const std::string error = service.Start({});
    EXPECT_EQ(error.rfind(k.error, 0), 0u) << error;
  }
}

TEST(ReferenceFiles, PermutedIndexAndTreeAreBuiltInOrder) {
  std::string error;
  std::unique_ptr<Reference> ref = ParseReference(
      "[term Zebra crossings]\ntree = A01.01\n[term road safety]\ntree = A01\n[term Road signs]\ntree = A01.02\n"
      "[term Crossings, zebra]\n",
      "", "", "", ".", &error);
  ASSERT_TRUE(ref) << error;
  const Thesaurus& th = *ref->thesaurus;
  std::vector<std::string> words;
  // One entry per word, upper-cased and sorted; ROAD counts two terms because "road safety" and
  // "Road signs" both hold it, and CROSSINGS and ZEBRA each come from "Zebra crossings" and
  // "Crossings, zebra".
  for (const PermutedWord& w : th.permuted) words.push_back(w.word + ":" + std::to_string(w.terms.size()));
  EXPECT_EQ(words, (std::vector<std::string>{"CROSSINGS:2", "ROAD:2", "SAFETY:1", "SIGNS:1", "ZEBRA:2"}));
  // Terms under a word by collation, whatever their case.
  EXPECT_EQ(th.permuted[1].terms[0]->term, "road safety");
  EXPECT_EQ(th.permuted[1].terms[1]->term, "Road signs");
  // Only the three terms with a tree key make nodes, and A01 comes first though its term is given
  // second, so nodes follow key order; its children 1 and 2 are A01.01 and A01.02, and node 2 sits
  // one level below it.
  ASSERT_EQ(th.tree.size(), 3u);
  EXPECT_EQ(th.tree[0].key, "A01");
  EXPECT_EQ(th.tree[0].children, (std::vector<size_t>{1, 2}));
  EXPECT_EQ(th.tree[2].parent, 0);
  EXPECT_EQ(th.tree[2].level, 2);
  EXPECT_EQ(th.Find("ROAD SIGNS")->term, "Road signs");
  // Words split at spaces, the apostrophe, the brackets and the hyphen, keep their order and are
  // upper-cased.
  EXPECT_EQ(PermutedWords("Ships' logs (log-books)"), (std::vector<std::string>{"SHIPS", "LOGS", "LOG", "BOOKS"}));
  // Code page 437 letters belong to their words, folded as record text is: "Müller, Ångström units".
  EXPECT_EQ(PermutedWords("M\x81ller, \x8Fngstr\x94m units"),
            (std::vector<std::string>{"M\x9ALLER", "\x8FNGSTR\x99M", "UNITS"}));
  // A term written with code page 437 letters must load and be found by its upper-cased form.
  std::unique_ptr<Reference> accented = ParseReference("[term \x82t\x82]\n", "", "", "", ".", &error);
  ASSERT_TRUE(accented) << error;
  EXPECT_NE(accented->thesaurus->Find("\x90T\x90"), nullptr);  // "ÉTÉ" finds "été"
}

}  // namespace
