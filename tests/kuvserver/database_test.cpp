// Loading a tool-built database for serving: spoiled files are refused with a message that
// names what is wrong, never followed into a crash; the DXP evaluator's word handling.
#include "kuvserver/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <functional>
#include <set>
#include <thread>

#include "kuvserver/dxp.h"
#include "kuvserver/reference.h"
#include "lib/dbfiles/buildmark.h"
#include "lib/platform/filecommit.h"
#include "tests/support/process.h"
#include "tests/support/tooldb.h"

using namespace kuvserver;

namespace {

class SpoiltDatabase : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kuvztest::TempDir;
    error_ = kuvztest::BuildBibDatabase(dir_->path() + "/good", "BOOKS", &good_);
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override { ASSERT_EQ(error_, ""); }

  // A copy of the good database with one file changed; the error of loading it.
  std::string LoadSpoilt(const std::string& name, const std::function<void(const std::string& dir)>& spoil) {
    const std::string dir = dir_->path() + "/" + name;
    std::filesystem::copy(good_.dir, dir, std::filesystem::copy_options::recursive);
    spoil(dir);
    DatabaseEntry e;
    e.id = "BOOKS";
    e.control = dir;
    std::string err;
    std::unique_ptr<Database> db = Database::Load(e, &err);
    return db ? std::string() : err;
  }

  static kuvztest::TempDir* dir_;
  static kuvztest::ToolDatabase good_;
  static std::string error_;
};

kuvztest::TempDir* SpoiltDatabase::dir_ = nullptr;
kuvztest::ToolDatabase SpoiltDatabase::good_;
std::string SpoiltDatabase::error_;

void Truncate(const std::string& path, size_t size) {
  std::string s = kuvztest::ReadFile(path);
  s.resize(std::min(s.size(), size));
  kuvztest::WriteFile(path, s);
}
void Poke(const std::string& path, size_t at, const std::string& bytes) {
  std::string s = kuvztest::ReadFile(path);
  s.replace(at, bytes.size(), bytes);
  kuvztest::WriteFile(path, s);
}

TEST_F(SpoiltDatabase, SpoiltFilesAreRefusedByName) {
  EXPECT_EQ(LoadSpoilt("intact", [](const std::string&) {}), "");
  const std::vector<std::tuple<std::string, std::function<void(const std::string&)>, std::string>> cases = {
      {"short-ftr", [](const std::string& d) { Truncate(d + "/BOOKS.ftr", 30); }, "shorter than its header"},
      {"ftr-without-last-byte", [](const std::string& d) { Truncate(d + "/BOOKS.ftr", kuvztest::ReadFile(d + "/BOOKS.ftr").size() - 1); }, "BOOKS.ftr: not a feature file (cut short: it holds"},
      {"ftr-cut-in-names", [](const std::string& d) { Truncate(d + "/BOOKS.ftr", kuvztest::ReadFile(d + "/BOOKS.ftr").size() - 10); }, "of the long names of its"},
      {"many-fields", [](const std::string& d) { Poke(d + "/BOOKS.ftr", 40, "\xff"); }, "tables run past its end"},
      {"stop-offsets", [](const std::string& d) { Poke(d + "/BOOKS.ftr", 50, "\xff\xff"); }, "stopword"},
      {"short-inv", [](const std::string& d) { Truncate(d + "/BOOKS.inv", 40); }, "BOOKS.inv: the postings of word"},
      {"new-inv", [](const std::string& d) { Poke(d + "/BOOKS.inv", 0, "QBCI"); }, "bit-packed"},
      {"cut-new-inv",
       [](const std::string& d) {
         Poke(d + "/BOOKS.inv", 0, "QBCI");
         Truncate(d + "/BOOKS.inv", 100);
       },
       "BOOKS.inv: the bit-packed inverted file is shorter"},
      {"odd-ftd", [](const std::string& d) { Truncate(d + "/BOOKS.ftd", 3000); }, "not a multiple of 2,048"},
      {"short-txi", [](const std::string& d) { Truncate(d + "/BOOKS.txi", 6); }, "not a text index"},
      {"no-inv", [](const std::string& d) { kuvztest::WriteFile(d + "/BOOKS.ctl", "FTR BOOKS.ftr\r\nTXT BOOKS.txt\r\n"); }, "names no TXI file"},
      {"two-ctl", [](const std::string& d) { kuvztest::WriteFile(d + "/OTHER.ctl", ""); }, "more than one control file"},
      {"no-ftr", [](const std::string& d) { std::filesystem::remove(d + "/BOOKS.ftr"); }, "BOOKS.ftr: cannot be read: No such file or directory"},
  };
  for (const auto& [name, spoil, reason] : cases) {
    const std::string err = LoadSpoilt(name, spoil);
    EXPECT_NE(err.find(reason), std::string::npos) << name << ": " << err;
    EXPECT_EQ(err.rfind("database BOOKS: ", 0), 0u) << err;
  }
}

// Garbage inside the dictionaries and the postings: either refused or loaded, never a crash
// (the sanitizers watch), and what loads answers searches.
TEST_F(SpoiltDatabase, GarbageInsideTheFilesDoesNotCrash) {
  int refused = 0;
  for (int round = 0; round < 12; ++round) {
    const char* file = round % 3 == 0 ? "/BOOKS.ftd" : round % 3 == 1 ? "/BOOKS.inv" : "/BOOKS.ltd";
    const std::string dir = dir_->path() + "/garbage" + std::to_string(round);
    std::filesystem::copy(good_.dir, dir, std::filesystem::copy_options::recursive);
    std::string s = kuvztest::ReadFile(dir + file);
    uint32_t seed = 2654435761u * static_cast<uint32_t>(round + 1);
    for (size_t i = 3; i < s.size(); i += 1 + seed % 97) {
      seed = seed * 1103515245u + 12345u;
      s[i] = static_cast<char>(seed >> 16);
    }
    kuvztest::WriteFile(dir + file, s);
    DatabaseEntry e;
    e.id = "BOOKS";
    e.control = dir;
    std::string err;
    std::unique_ptr<Database> db = Database::Load(e, &err);
    if (!db) {
      ++refused;
      EXPECT_FALSE(err.empty());
      continue;
    }
    SearchResult r;
    EXPECT_TRUE(EvaluateDxp(*db, "OR(\"cat*\",IN(\"1990:2000\",\"PY\"))", &r, &err)) << err;
    std::vector<RecordPart> parts;
    for (uint32_t doc : db->records()) db->ReadRecord(doc, &parts, &err);
  }
  EXPECT_GT(refused, 0);
}

// A build that puts another database in place while the server reads the files: the read
// that saw some files old and some new is made again, so the server holds the new database
// whole. Every file is put in place once the read has opened the inverted file (having read
// the feature file, the text index and the text), which it then reads as it was.
struct CommitAtOpen {
  static inline std::string inverted;  // the name at whose first open the commit runs
  static inline std::vector<PlatformRename> renames;
  static inline std::string error = "the server never opened the inverted file";
  static void Hook(const std::string& path) {
    if (path != inverted || renames.empty()) return;
    bool started = false;
    error.clear();
    if (!PlatformCommitRenames(renames, &started, &error) && error.empty()) error = "failed";
    renames.clear();
  }
};

TEST_F(SpoiltDatabase, ACommitDuringTheReadGivesAllNewFiles) {
  kuvztest::ToolDatabase articles;
  ASSERT_EQ(kuvztest::BuildBibDatabase(dir_->path() + "/articles", "ARTICLES", &articles), "");
  DatabaseEntry e;
  e.id = "BOOKS";
  std::string err;
  e.control = articles.dir;
  std::unique_ptr<Database> want = Database::Load(e, &err);
  ASSERT_TRUE(want) << err;
  ASSERT_NE(want->records().size(), 0u);

  const std::string dir = dir_->path() + "/committed";
  std::filesystem::copy(good_.dir, dir, std::filesystem::copy_options::recursive);
  CommitAtOpen::inverted = dir + "/BOOKS.inv";
  for (const char* ext : {"ftr", "txt", "txi", "ftd", "ltd", "inv"}) {
    const std::string target = dir + "/BOOKS." + ext;
    CommitAtOpen::renames.push_back({target + ".999999.kuvztmp.commit", target});
    std::filesystem::copy_file(articles.file(ext), CommitAtOpen::renames.back().temp);
  }
  Database::SetOpenedHook(CommitAtOpen::Hook);
  e.control = dir;
  std::unique_ptr<Database> db = Database::Load(e, &err);
  Database::SetOpenedHook(nullptr);
  EXPECT_EQ(CommitAtOpen::error, "");
  ASSERT_TRUE(db) << err;
  EXPECT_EQ(db->records(), want->records());
  EXPECT_EQ(db->free_terms().size(), want->free_terms().size());
  EXPECT_EQ(db->limit_terms().size(), want->limit_terms().size());
  std::vector<std::string> names, wanted;
  for (const FieldDef& f : db->fields()) names.push_back(f.name);
  for (const FieldDef& f : want->fields()) wanted.push_back(f.name);
  EXPECT_EQ(names, wanted);
}

TEST(DxpWords, NormalisedAsTheAnalyserIndexes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Cataloguing,", "CATALOGUING"}, {"(re-entry)", "RE-ENTRY"}, {"-5", "5"}, {"5.", "5"},
      {"4.2", "4.2"}, {"O'Brien", "OBRIEN"}, {"1990s", "1990S"}, {"--", ""}};
  for (const auto& [word, normal] : cases) EXPECT_EQ(NormaliseWord(word), normal) << word;
  EXPECT_EQ(NormaliseWord("catalog*", true), "CATALOG*");
  EXPECT_EQ(CollateKey("7") < CollateKey("12"), true);
  EXPECT_EQ(CollateKey("1998"), "000000001998");
  EXPECT_EQ(CollateKey(std::string(90, '0') + "1998"), "000000001998");  // leading zeros apart
  EXPECT_EQ(CollateKey("Smith"), "SMITH");
  const std::vector<std::tuple<std::string, std::string, bool>> patterns = {
      {"CAT*", "CATALOGUE", true}, {"cat*", "CATALOGUE", true}, {"*LOG*", "CATALOGUE", true},
      {"C?T", "CAT", true}, {"C?T", "COAT", false}, {"[BC]AT", "CAT", true}, {"[A-B]AT", "CAT", false},
      {"CAT", "CATS", false}, {"*", "", true}, {"A$", "ABC", true},
      // "^" or "!" first: a character the class does not name.
      {"[^BC]AT", "CAT", false}, {"[^BC]AT", "HAT", true}, {"[!BC]AT", "CAT", false}, {"[^A-B]AT", "CAT", true},
      {"[^A-C]AT", "CAT", false},
      // A range runs in the index's order, letters before digits, as the gateway checks it.
      {"[A-9]AT", "CAT", true}, {"[A-9]AT", "5AT", true}, {"[^A-9]AT", "CAT", false}, {"[Y-0]AT", "ZAT", true},
      {"[*-A]AT", "-AT", true}, {"[*-A]AT", ".AT", false}};
  for (const auto& [p, t, m] : patterns) EXPECT_EQ(PatternMatch(p, t), m) << p << " " << t;
}

// THESAURUS("TERMSET(...)") forms over the BOOKS thesaurus: each finds what the equivalent
// search of its terms in the thesaurus field (SU) finds.
class ThesaurusDxp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new kuvztest::TempDir;
    kuvztest::ToolDatabase built;
    std::string err = kuvztest::BuildBibDatabase(dir_->path() + "/books", "BOOKS", &built);
    ASSERT_EQ(err, "");
    DatabaseEntry e;
    e.id = "BOOKS";
    e.control = built.control();
    e.thesaurus = kuvztest::FixturePath("thesaurus/books.ths");
    db_ = Database::Load(e, &err).release();
    ASSERT_NE(db_, nullptr) << err;
    ref_ = LoadReference(e, &err).release();
    ASSERT_NE(ref_, nullptr) << err;
  }
  static void TearDownTestSuite() {
    delete db_;
    delete ref_;
    delete dir_;
  }
  static std::set<uint32_t> Found(const std::string& dxp, bool withThesaurus = true) {
    SearchResult r;
    std::string err;
    EXPECT_TRUE(EvaluateDxp(*db_, dxp, &r, &err, withThesaurus ? ref_->thesaurus.get() : nullptr)) << dxp << ": " << err;
    std::set<uint32_t> docs;
    for (const auto& [doc, hits] : r.records) docs.insert(doc);
    return docs;
  }
  static std::string Refused(const std::string& dxp, bool withThesaurus = true) {
    SearchResult r;
    std::string err;
    EXPECT_FALSE(EvaluateDxp(*db_, dxp, &r, &err, withThesaurus ? ref_->thesaurus.get() : nullptr)) << dxp;
    return err;
  }
  static std::string InSubjects(const std::vector<std::string>& terms) {
    std::string any;
    for (const std::string& t : terms) any = any.empty() ? "PHRASE(\"" + t + "\")" : "OR(" + any + ",PHRASE(\"" + t + "\"))";
    return "IN(" + any + ",\"SU\")";
  }

  static kuvztest::TempDir* dir_;
  static Database* db_;
  static Reference* ref_;
};

kuvztest::TempDir* ThesaurusDxp::dir_ = nullptr;
Database* ThesaurusDxp::db_ = nullptr;
Reference* ThesaurusDxp::ref_ = nullptr;

TEST_F(ThesaurusDxp, TermSetsFindTheirTermsInTheThesaurusField) {
  const std::vector<std::string> family = {"Library science", "Academic libraries", "Digital libraries",
                                           "Public libraries", "Archives"};
  const struct {
    const char* dxp;
    std::vector<std::string> terms;
  } cases[] = {
      {"THESAURUS(\"TERMSET(Library science)\")", {"Library science"}},
      {"THESAURUS(\"TERMSET(library SCIENCE)\")", {"Library science"}},  // without case
      {"THESAURUS(\"TERMSET(*Library science)\")", family},              // exploded down the tree
      {"THESAURUS(\"TERMSET(#L01)\")", family},                          // the tree from a place
      {"THESAURUS(\"TERMSET(#L01.03)\")", {"Public libraries"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dxp);
    const std::set<uint32_t> found = Found(c.dxp);
    EXPECT_FALSE(found.empty());
    EXPECT_EQ(found, Found(InSubjects(c.terms)));
  }
  EXPECT_GT(Found(cases[2].dxp).size(), Found(cases[0].dxp).size());
  // Inside other operators like any term.
  EXPECT_EQ(Found("AND(THESAURUS(\"TERMSET(Cataloguing)\"),\"reading\")"),
            Found("AND(" + InSubjects({"Cataloguing"}) + ",\"reading\")"));
  // A subheading qualifier: by abbreviation (its name) or as written.
  EXPECT_EQ(Found("THESAURUS(\"TERMSET(Cataloguing),SUBHEAD(hi)\")"),
            Found("IN(AND(PHRASE(\"Cataloguing\"),PHRASE(\"History\")),\"SU\")"));
  const std::set<uint32_t> qualified = Found("THESAURUS(\"TERMSET(Public libraries),SUBHEAD(Metadata,Thesauri)\")");
  EXPECT_FALSE(qualified.empty());
  EXPECT_EQ(qualified, Found("IN(AND(PHRASE(\"Public libraries\"),OR(\"Metadata\",\"Thesauri\")),\"SU\")"));
  // A term the thesaurus does not hold finds nothing.
  EXPECT_TRUE(Found("THESAURUS(\"TERMSET(Unicorns)\")").empty());
}

// The subheading entries that stand for all and for none (types A and N), named by
// abbreviation or name as the client writes them.
TEST_F(ThesaurusDxp, SubheadingsThatStandForAllAndForNone) {
  for (const char* term : {"Cataloguing", "*Library science", "#B01"}) {
    SCOPED_TRACE(term);
    const std::string set = std::string("TERMSET(") + term + ")";
    const std::set<uint32_t> bare = Found("THESAURUS(\"" + set + "\")");
    ASSERT_FALSE(bare.empty());
    for (const char* all : {"All subheadings", "AL", "all SUBHEADINGS", "hi,AL"})
      EXPECT_EQ(Found("THESAURUS(\"" + set + ",SUBHEAD(" + all + ")\")"), bare) << all;
    // None: the term's records whose field holds no ordinary subheading.
    std::set<uint32_t> none = bare;
    for (uint32_t doc : Found("IN(OR(OR(OR(OR(PHRASE(\"EDUCATION\"),PHRASE(\"HISTORY\")),PHRASE(\"ECONOMICS\")),"
                              "PHRASE(\"STANDARDS\")),PHRASE(\"METHODS\")),\"SU\")"))
      none.erase(doc);
    EXPECT_EQ(Found("THESAURUS(\"" + set + ",SUBHEAD(No subheading)\")"), none);
    EXPECT_EQ(Found("THESAURUS(\"" + set + ",SUBHEAD(NO)\")"), none);
  }
  // An ordinary subheading named by its name stands for its search text, as by its abbreviation.
  EXPECT_EQ(Found("THESAURUS(\"TERMSET(Cataloguing),SUBHEAD(history)\")"),
            Found("THESAURUS(\"TERMSET(Cataloguing),SUBHEAD(hi)\")"));
  EXPECT_EQ(Found("THESAURUS(\"TERMSET(Copyright),SUBHEAD(Economic aspects)\")"),
            Found("IN(AND(PHRASE(\"Copyright\"),PHRASE(\"ECONOMICS\")),\"SU\")"));
}

TEST_F(ThesaurusDxp, BadFormsAndNoThesaurusAreRefused) {
  EXPECT_EQ(Refused("THESAURUS(\"TERMSET(Archives)\")", false), "the database has no thesaurus");
  for (const char* bad : {"THESAURUS(\"Archives\")", "THESAURUS(\"TERMSET(Archives\")",
                          "THESAURUS(\"TERMSET()\")", "THESAURUS(\"TERMSET(Archives)SUBHEAD(hi)\")",
                          "THESAURUS(\"TERMSET(Archives),SUBHEAD(hi\")", "THESAURUS(\"TERMSET(Archives)\"",
                          "THESAURUS(\"TERMSET(Archives)"}) {
    const std::string why = Refused(bad);
    EXPECT_NE(why.find(" at byte "), std::string::npos) << bad << ": " << why;
  }
}

// Searches nested as deep as a translated query nests them (and far deeper than recursion
// on the process's stack would take) are read and evaluated whole, in every kind of
// operator; past the limit they are refused by name.
class DeepDxp : public ThesaurusDxp {};

TEST_F(DeepDxp, ChainsNestedThousandsDeepAreEvaluated) {
  const std::set<uint32_t> history = Found("\"history\""), subjects = Found("IN(\"history\",\"SU\")");
  ASSERT_FALSE(subjects.empty());
  ASSERT_GT(history.size(), subjects.size());
  // n operators nested to the right, op(history, op(history, ...)), taken in turn from `ops`.
  auto right = [](const std::vector<std::string>& ops, size_t n) {
    std::string dxp;
    for (size_t i = 0; i < n; ++i) dxp += ops[i % ops.size()] + "(\"history\",";
    return dxp + "\"history\"" + std::string(n, ')');
  };
  std::string left = "\"history\"", fields = "\"history\"";
  for (size_t i = 0; i < 2000; ++i) left = (i % 2 ? "OR(" : "AND(") + left + ",\"history\")";
  for (size_t i = 0; i < 5000; ++i) fields = "IN(" + fields + ",\"SU\")";
  const struct {
    std::string dxp;
    std::set<uint32_t> found;
  } cases[] = {
      {right({"NOT"}, 300), history},  // an even count of NOTs keeps every record
      {right({"NOT"}, 1000), history},
      {right({"NOT"}, 2001), {}},
      {right({"AND", "OR"}, 1000), history},
      {right({"OR", "FNEAR", "AND", "SNEAR", "NOT", "NOT"}, 3000), history},
      {left, history},
      {fields, subjects},
      {right({"AND", "OR"}, 20000), history},  // the deepest search taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dxp.substr(0, 40) + " ... " + std::to_string(c.dxp.size()) + " bytes");
    EXPECT_EQ(Found(c.dxp), c.found);
  }
  EXPECT_NE(Refused(right({"OR"}, 20001)).find("the search is nested too deeply (over 20000 levels)"),
            std::string::npos);
}

// A bit-packed ("QBCI") inverted file, made from a tool-built one: the one word with an
// instance list (TABBY, in three records) gets a delta-coded list, or a bitmap, at offset
// 144, and its dictionary entry points there. The server reads both as the tools' file.
class BitPackedInverted : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dbd =
        "RMARK DC\nRECSN RC\nRECPL Records\nFLDSN Fld\nFLDPL Fields\nQBRNO Y\nFIFO Y\nPRINT Y\n"
        "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK AB\nLNAME \"Abstract\"\nSNAME AB\nDBDEND\n";
    const std::string cvr = "$$$DC\n$$$TI\ntabby one\n$$$AB\nalpha\n$$$DC\n$$$TI\nsecond tabby\n$$$AB\nbeta\n"
                            "$$$DC\n$$$TI\nthird\n$$$AB\ngamma tabby\n";
    ASSERT_EQ(kuvztest::BuildToolDatabase(dir_.path() + "/db", "CATS", dbd, cvr, &built_), "");
    entry_.id = "CATS";
    entry_.control = built_.control();
    std::string err;
    std::unique_ptr<Database> db = Database::Load(entry_, &err);
    ASSERT_NE(db, nullptr) << err;
    ASSERT_TRUE(EvaluateDxp(*db, "\"tabby\"", &old_, &err)) << err;
    ASSERT_EQ(old_.records.size(), 3u);
    // The entry: offset 0, three documents, three occurrences.
    std::string ftd = kuvztest::ReadFile(built_.file("ftd"));
    for (size_t i = 0; i + 10 <= ftd.size(); ++i) {
      const auto b = [&](size_t k) { return static_cast<uint8_t>(ftd[i + k]); };
      if (b(0) == 0 && b(1) == 0 && b(2) == 0 && b(3) == 0 && b(4) == 0 && b(5) == 0 && (b(6) & 0xF0) == 0x30 &&
          b(7) == 0 && b(8) == 0 && b(9) == 0)
        entries_.push_back(i);
    }
    ASSERT_EQ(entries_.size(), 1u);
    ftd[entries_[0] + 3] = static_cast<char>(144);
    Put("ftd", ftd);
  }
  // The file `ext` of the database with `bytes`, marked with the build as the tools mark theirs.
  void Put(const char* ext, const std::string& bytes) {
    kuvztest::WriteFile(built_.file(ext), bytes);
    const dbfiles::BuildMark dictionary = dbfiles::ReadBuildMark(built_.file("txi"));
    std::string mark, error;
    ASSERT_TRUE(dbfiles::BuildMarkText(built_.file(ext), dictionary.build, "kuvzyub", &mark, &error)) << error;
    kuvztest::WriteFile(dbfiles::BuildMarkOf(built_.file(ext)), mark);
  }
  // The INV: header with coding set 1 {1 unit; widths 8, 16, 8, 8}, then `block` at 144.
  void WriteInverted(const std::string& block) {
    std::string inv(144, '\0');
    inv.replace(0, 4, "QBCI");
    inv[64] = 1;
    inv[66] = 8;
    inv[67] = 16;
    inv[68] = 8;
    inv[69] = 8;
    Put("inv", inv + block);
  }
  // Bits, most significant first, padded to whole bytes.
  static std::string Code(const std::string& bits) {
    std::string out((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i] == '1') out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
  }
  static std::string Bin(uint32_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s += (v >> i) & 1 ? '1' : '0';
    return s;
  }

  kuvztest::TempDir dir_;
  kuvztest::ToolDatabase built_;
  DatabaseEntry entry_;
  SearchResult old_;
  std::vector<size_t> entries_;
};

TEST_F(BitPackedInverted, DeltaListsAndBitmapsAreRead) {
  // Delta-coded: one group of two units from the first record, then two more in a group of
  // one unit each; each instance its document offset, field, sentence and word.
  std::vector<Hit> hits;
  for (const auto& [doc, h] : old_.records) hits.insert(hits.end(), h.begin(), h.end());
  ASSERT_EQ(hits.size(), 3u);
  std::string block = std::string{1, 0, 0} + Code("11" + Bin(2, 10) + Bin(hits[0].doc, 28));
  for (const Hit& h : hits)
    block += Code("1" + Bin(h.doc - hits[0].doc, 8) + Bin(h.field, 16) + Bin(h.sentence, 8) + Bin(h.word, 8));
  WriteInverted(block);
  std::string err;
  std::unique_ptr<Database> db = Database::Load(entry_, &err);
  ASSERT_NE(db, nullptr) << err;
  SearchResult now;
  ASSERT_TRUE(EvaluateDxp(*db, "\"tabby\"", &now, &err)) << err;
  EXPECT_EQ(now.records, old_.records);
  ASSERT_TRUE(EvaluateDxp(*db, "IN(\"tabby\",\"AB\")", &now, &err)) << err;
  EXPECT_EQ(now.records.size(), 1u);

  // A raw bitmap of the three records: found, their places unknown (no field matches).
  WriteInverted(std::string{3, 0, 0} + std::string(1, static_cast<char>(0xE0)));
  db = Database::Load(entry_, &err);
  ASSERT_NE(db, nullptr) << err;
  ASSERT_TRUE(EvaluateDxp(*db, "\"tabby\"", &now, &err)) << err;
  EXPECT_EQ(now.records.size(), 3u);
  ASSERT_TRUE(EvaluateDxp(*db, "IN(\"tabby\",\"TI\")", &now, &err)) << err;
  EXPECT_TRUE(now.records.empty());
  // Run-length coded, 8-bit counts: one byte repeated once.
  WriteInverted(std::string{4, 0, 0, 0} + std::string(1, static_cast<char>(0xE0)));
  db = Database::Load(entry_, &err);
  ASSERT_NE(db, nullptr) << err;
  ASSERT_TRUE(EvaluateDxp(*db, "\"tabby\"", &now, &err)) << err;
  EXPECT_EQ(now.records.size(), 3u);
}

TEST_F(BitPackedInverted, ListsThatDoNotDecodeAreRefusedByName) {
  const struct {
    const char* what;
    std::string inv_block;
    const char* why;
  } cases[] = {
      {"unknown block type", std::string{7, 0, 0}, "unknown postings block type 7"},
      {"list cut short", std::string{1, 0, 0} + Code("11" + Bin(2, 10)), "a delta-coded list that does not decode"},
      {"bitmap of two records", std::string{3, 0, 0} + std::string(1, static_cast<char>(0xC0)),
       "a document bitmap that does not decode"},
      {"no block", std::string(), "lie outside the file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteInverted(c.inv_block);
    std::string err;
    EXPECT_EQ(Database::Load(entry_, &err), nullptr);
    EXPECT_NE(err.find("TABBY"), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
  // A header too short, and a coding set wider than its field.
  Put("inv", "QBCI");
  std::string err;
  EXPECT_EQ(Database::Load(entry_, &err), nullptr);
  EXPECT_NE(err.find("shorter than its 144-byte header"), std::string::npos) << err;
  std::string wide(144, '\0');
  wide.replace(0, 4, "QBCI");
  wide[67] = 17;
  Put("inv", wide);
  EXPECT_EQ(Database::Load(entry_, &err), nullptr);
  EXPECT_NE(err.find("coding set 1"), std::string::npos) << err;
}

}  // namespace

namespace {

// The analyser's full-text sample (tests/fixtures/kuvzsift/fulltext.*) built by the three
// tools: record 1 holds a unit of a heading and a text block with a hot link, record 2 none.
class FullTextUnits : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string dbd = kuvztest::ReadFile(kuvztest::FixturePath("kuvzsift/fulltext.dbd"));
    const std::string cvr = kuvztest::ReadFile(kuvztest::FixturePath("kuvzsift/fulltext.cvr"));
    ASSERT_EQ(kuvztest::BuildToolDatabase(dir_.path() + "/db", "FULL", dbd, cvr, &built_), "");
    entry_.id = "FULL";
    entry_.control = built_.control();
    txt_ = kuvztest::ReadFile(built_.file("txt"));
    ASSERT_EQ(txt_.size(), 0xcau);
    ASSERT_EQ(txt_.substr(0x68, 4), std::string("\x02\0\0\0", 4));  // the offset table, as the sample has it
  }
  // Record `doc` of the database with the text file as given; the error when it is refused.
  std::string Read(const std::string& txt, uint32_t doc, std::vector<RecordPart>* parts) {
    kuvztest::WriteFile(built_.file("txt"), txt);
    std::string err;
    std::unique_ptr<Database> db = Database::Load(entry_, &err);
    if (!db) return "load: " + err;
    return db->ReadRecord(doc, parts, &err) ? std::string() : err;
  }

  kuvztest::TempDir dir_;
  kuvztest::ToolDatabase built_;
  DatabaseEntry entry_;
  std::string txt_;
};

TEST_F(FullTextUnits, ElementsFollowTheFieldsByStructureNumber) {
  std::vector<RecordPart> parts;
  ASSERT_EQ(Read(txt_, 1, &parts), "");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "TI");
  EXPECT_EQ(parts[0].code, "");
  EXPECT_EQ(parts[1].field, 256);
  EXPECT_EQ(parts[1].name, "#256");
  EXPECT_EQ(parts[1].code, "S1");
  EXPECT_EQ(parts[1].raw, "Intro\x01\x0a");
  EXPECT_EQ(parts[2].field, 257);
  EXPECT_EQ(parts[2].code, "TX");
  EXPECT_EQ(parts[2].raw.substr(0, 14), "Beta\x01 gamma\x01.\x02");
  EXPECT_EQ(parts[2].raw.substr(parts[2].raw.size() - 4), "see\x01");  // the hot link's display text
  ASSERT_EQ(Read(txt_, 2, &parts), "");
  ASSERT_EQ(parts.size(), 1u);  // no unit
  EXPECT_EQ(parts[0].name, "TI");

  // The unit's words are found under their structure numbers; the database is full text.
  std::string err;
  std::unique_ptr<Database> db = Database::Load(entry_, &err);
  ASSERT_NE(db, nullptr) << err;
  EXPECT_TRUE(db->full_text());
  SearchResult r;
  ASSERT_TRUE(EvaluateDxp(*db, "\"gamma\"", &r, &err)) << err;
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records.begin()->second.at(0).field, 257);
  // Ranges of structure numbers, though no field of this sample is a full-text field.
  for (const char* in : {"#256", "#256:#300", "#256:257"}) {
    ASSERT_TRUE(EvaluateDxp(*db, std::string("IN(\"intro\",\"") + in + "\")", &r, &err)) << in << ": " << err;
    EXPECT_EQ(r.records.size(), 1u) << in;
  }
  ASSERT_TRUE(EvaluateDxp(*db, "IN(\"intro\",\"#257:#300\")", &r, &err)) << err;
  EXPECT_EQ(r.records.size(), 0u);
  // Numbers no field has, and texts that are not numbers, name no field.
  for (const char* in : {"#3", "#0", "#250:256", "#300:256", "#40000", "#1x", "#"}) {
    EXPECT_FALSE(EvaluateDxp(*db, std::string("IN(\"intro\",\"") + in + "\")", &r, &err)) << in;
    EXPECT_NE(err.find("no field"), std::string::npos) << in << ": " << err;
  }
}

// A unit whose tree, table or elements do not hold together is refused with what is wrong.
TEST_F(FullTextUnits, SpoiltUnitsAreRefusedNotFollowed) {
  struct Case {
    size_t at;
    std::string bytes;
    const char* error;
  } cases[] = {
      {0x68, std::string("\xff\xff\0\0", 4), "offset table longer than the unit"},
      {0x6c, std::string("\x02\0\0\0", 4), "element offsets out of order"},
      {0x70, std::string("\x0c\0\0\0", 4), "element offsets out of order"},
      {0x3c, std::string("\x1f\0\0\0", 4), "section tree that loops"},
      {0x3c, std::string("\xff\xff\xff\x7f", 4), "section list outside the unit"},
      {0x50, std::string("\xff\xff\0\0", 4), "section heading outside the unit"},
      {0x20, std::string("\xff\xff\xff\x0f", 4), "section list longer than the unit"},
      {0x74, std::string("\0", 1), "does not begin as it must"},
  };
  for (const Case& c : cases) {
    std::string txt = txt_;
    txt.replace(c.at, c.bytes.size(), c.bytes);
    std::vector<RecordPart> parts;
    const std::string err = Read(txt, 1, &parts);
    EXPECT_NE(err.find(c.error), std::string::npos) << c.at << ": " << err;
    EXPECT_NE(err.find("full-text unit of record 1"), std::string::npos) << err;
  }
}

}  // namespace

namespace {

// A database built by the tools in `dir` as NAME from a definition and records, loaded for
// serving; null with the reason (the tool's output, or the load's error) in `*err`.
std::unique_ptr<Database> BuildAndLoad(const std::string& dir, const std::string& name, const std::string& dbd,
                                       const std::string& cvr, kuvztest::ToolDatabase* built, std::string* err) {
  *err = kuvztest::BuildToolDatabase(dir, name, dbd, cvr, built);
  if (!err->empty()) return nullptr;
  DatabaseEntry e;
  e.id = name;
  e.control = built->control();
  return Database::Load(e, err);
}

// A database of unpacked words (NOCPR Y): the tools build it, keys of odd length and mixed
// case among them, and the server searches it as it searches packed words: case and accents
// do not matter, limit terms by field.
TEST(UnpackedWords, BuiltAndSearchedLikePackedWords) {
  kuvztest::TempDir dir;
  const std::string dbd =
      "NOCPR Y\nRMARK DC\nRECSN RC\nRECPL Records\nFLDSN Fld\nFLDPL Fields\nQBRNO Y\nFIFO Y\nPRINT Y\n"
      "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK AU\nLNAME \"Author\"\nSNAME AU\nFLAGS LA\nDBDEND\n";
  const std::string cvr = "$$$DC\n$$$TI\nThe Cat sat\n$$$AU\nM\x81ller\n$$$DC\n$$$TI\nA cat and a dog\n$$$AU\nRoss\n"
                          "$$$DC\n$$$TI\n" + std::string(70, 'w') + " word\n$$$AU\n" + std::string(70, 'q') + "\n";
  kuvztest::ToolDatabase built;
  std::string err;
  std::unique_ptr<Database> db = BuildAndLoad(dir.path() + "/db", "PLAIN", dbd, cvr, &built, &err);
  ASSERT_NE(db, nullptr) << err;
  const struct {
    std::string dxp;
    size_t records;
  } cases[] = {{"\"cat\"", 2},  {"\"CAT\"", 2},           {"\"sat\"", 1},          {"\"dog\"", 1},
               {"\"muller\"", 1}, {"IN(\"Muller\",\"AU\")", 1}, {"IN(\"ross\",\"AU\")", 1}, {"\"ca*\"", 2},
               {"\"word\"", 1},  {"\"" + std::string(70, 'w') + "\"", 1},
               {"IN(\"" + std::string(70, 'q') + "\",\"AU\")", 1}};
  for (const auto& c : cases) {
    SearchResult found;
    ASSERT_TRUE(EvaluateDxp(*db, c.dxp, &found, &err)) << c.dxp << ": " << err;
    EXPECT_EQ(found.records.size(), c.records) << c.dxp;
  }
  // Reading such dictionaries back is refused with the reason and the file.
  const kuvztest::RunResult r = kuvztest::RunProgram(
      {kuvztest::ProgramPath("kuvzyub"), "-id:" + built.file("ftd") + ";" + built.file("ltd") + ";" + built.file("inv"),
       "-ow:" + dir.path() + "/x.sfw;" + dir.path() + "/x.slt"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error: uneven word length in dictionary!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("PLAIN.ftd\")"), std::string::npos) << r.out;
}

// In a database of unpacked words the build leaves out only the forms of a stopword its test
// takes (the case of A to Z ignored up to 15 characters, a longer one as written), and a search
// folds case and accents: a stopword's other forms that the index holds are found by it, in
// whatever case the term comes (a gateway sends it in capitals); next to another word it is any
// word, and it limits no AND or NOT; one whose every form was left out is a stopword.
TEST(UnpackedWords, AStopwordFindsTheFormsTheBuildKept) {
  kuvztest::TempDir dir;
  const std::string dbd =
      "NOCPR Y\nRMARK DC\nRECSN RC\nRECPL Records\nFLDSN Fld\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT Y\n"
      "STOPW abcdefghijklmnop f\x81r ete\nFMARK TI\nLNAME \"Title\"\nSNAME TI\nDBDEND\n";
  const std::string cvr = "$$$DC\n$$$TI\nabcdefghijklmnop one\n$$$DC\n$$$TI\nABCDEFGHIJKLMNOP two\n"
                          "$$$DC\n$$$TI\nf\x81r three\n$$$DC\n$$$TI\nF\x9aR four\n$$$DC\n$$$TI\nEte five\n";
  kuvztest::ToolDatabase built;
  std::string err;
  std::unique_ptr<Database> db = BuildAndLoad(dir.path() + "/db", "PLAIN", dbd, cvr, &built, &err);
  ASSERT_NE(db, nullptr) << err;
  const struct {
    std::string word;
    std::set<uint32_t> records;
    bool stopword;
  } cases[] = {{"ABCDEFGHIJKLMNOP", {1}, false}, {"abcdefghijklmnop", {1}, false}, {"F\x81R", {4}, false},
               {"fur", {4}, false},              {"ETE", {}, true},                 {"\x82t\x82", {}, false},
               // Next to another word it is any word: the build left out some of its places.
               {"ABCDEFGHIJKLMNOP two", {2}, false}, {"F\x81R three", {3}, false},  {"F\x81R four", {4}, false},
               // It limits no AND or NOT, and adds its records to an OR.
               {"AND(\"F\x81R\",\"three\")", {3}, false}, {"NOT(OR(\"three\",\"four\"),\"F\x81R\")", {3, 4}, false},
               {"OR(\"F\x81R\",\"three\")", {3, 4}, false}};
  for (const auto& c : cases) {
    SearchResult found;
    const std::string dxp = c.word.find('(') == std::string::npos ? "\"" + c.word + "\"" : c.word;
    ASSERT_TRUE(EvaluateDxp(*db, dxp, &found, &err)) << c.word << ": " << err;
    std::set<uint32_t> records;
    for (const auto& [doc, hits] : found.records) records.insert(doc);
    EXPECT_EQ(records, c.records) << c.word;
    EXPECT_EQ(found.stopword, c.stopword) << c.word;
  }
}

}  // namespace

namespace {

// Numbers longer than 12 digits in a numeric limit field (ISBN-13s), packed and unpacked:
// each is found by itself, never by another number of its length; a range over them keeps
// their order. A number longer than an unpacked term holds is refused, naming field and record.
TEST(LongNumbers, EachFindsOnlyTheRecordsThatHoldIt) {
  kuvztest::TempDir dir;
  const std::string fields =
      "RMARK DC\nRECSN RC\nRECPL Records\nFLDSN Fld\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT Y\n"
      "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK IS\nLNAME \"Number\"\nSNAME IS\nFLAGS LN\nDBDEND\n";
  const std::string cvr = "$$$DC\n$$$TI\nOne\n$$$IS\n9781234567897\n$$$DC\n$$$TI\nTwo\n$$$IS\n9780000000002\n"
                          "$$$DC\n$$$TI\nThree\n$$$IS\n" + std::string(40, '7') + "\n$$$DC\n$$$TI\nFour\n$$$IS\n42\n";
  for (const std::string packing : {"NOCPR N\n", "NOCPR Y\n"}) {
    SCOPED_TRACE(packing);
    kuvztest::ToolDatabase built;
    std::string err;
    std::unique_ptr<Database> db =
        BuildAndLoad(dir.path() + "/" + packing.substr(6, 1), "NUM", packing + fields, cvr, &built, &err);
    ASSERT_NE(db, nullptr) << err;
    const struct {
      std::string dxp;
      std::set<uint32_t> records;
    } cases[] = {{"IN(\"9781234567897\",\"IS\")", {1}},
                 {"IN(\"9780000000002\",\"IS\")", {2}},
                 {"IN(\"9999999999999\",\"IS\")", {}},
                 {"IN(\"" + std::string(40, '7') + "\",\"IS\")", {3}},
                 {"IN(\"" + std::string(39, '7') + "\",\"IS\")", {}},
                 {"IN(\"42\",\"IS\")", {4}},
                 {"IN(\"9780000000000:9781300000000\",\"IS\")", {1, 2}},
                 {"IN(\"9781000000000:\",\"IS\")", {1, 3}}};
    for (const auto& c : cases) {
      SearchResult found;
      ASSERT_TRUE(EvaluateDxp(*db, c.dxp, &found, &err)) << c.dxp << ": " << err;
      std::set<uint32_t> records;
      for (const auto& [doc, hits] : found.records) records.insert(doc);
      EXPECT_EQ(records, c.records) << c.dxp;
    }
  }
  const std::string cut = "$$$DC\n$$$TI\nOne\n$$$IS\n42\n$$$DC\n$$$TI\nTwo\n$$$IS\n" + std::string(62, '1') + "\n";
  kuvztest::ToolDatabase refused;
  const std::string why = kuvztest::BuildToolDatabase(dir.path() + "/cut", "NUM", "NOCPR Y\n" + fields, cut, &refused);
  EXPECT_NE(why.find("kuvzsift"), std::string::npos) << why;
  EXPECT_NE(why.find("62 digits"), std::string::npos) << why;
  EXPECT_NE(why.find("field IS"), std::string::npos) << why;
  EXPECT_NE(why.find("record 2"), std::string::npos) << why;
}

// A number compares as a number whatever its leading zeros, on both sides of 12 digits; one
// longer than a packed term holds (84) is refused at build and at search, never cut, and a
// word of letters in an unpacked database is still cut as before.
TEST(LongNumbers, LeadingZerosDoNotCountAndNoNumberIsCut) {
  kuvztest::TempDir dir;
  const std::string dbd =
      "RMARK DC\nRECSN RC\nRECPL Records\nFLDSN Fld\nFLDPL Fields\nQBRNO N\nFIFO Y\nPRINT Y\n"
      "FMARK TI\nLNAME \"Title\"\nSNAME TI\nFMARK IS\nLNAME \"Number\"\nSNAME IS\nFLAGS LN\nDBDEND\n";
  const std::string n84 = "1" + std::string(83, '4');
  const std::string cvr = "$$$DC\n$$$TI\nOne\n$$$IS\n" + n84 + "\n$$$DC\n$$$TI\nTwo\n$$$IS\n123456789012\n"
                          "$$$DC\n$$$TI\nThree\n$$$IS\n9781234567897\n$$$DC\n$$$TI\nFour\n$$$IS\n0042\n"
                          "$$$DC\n$$$TI\nFive\n$$$IS\n1-" + std::string(82, '4') + "\n";
  kuvztest::ToolDatabase built;
  std::string err;
  std::unique_ptr<Database> db = BuildAndLoad(dir.path() + "/z", "NUM", dbd, cvr, &built, &err);
  ASSERT_NE(db, nullptr) << err;
  const struct {
    std::string term;
    std::set<uint32_t> records;
  } found[] = {{n84, {1}},
               {"0" + n84, {1}},
               {"0123456789012", {2}},
               {"000000000000123456789012", {2}},
               {"0009781234567897", {3}},
               {"42", {4}},
               {"1-" + std::string(82, '4'), {5}},
               {"1" + std::string(83, '5'), {}}};
  for (const auto& c : found) {
    SearchResult result;
    ASSERT_TRUE(EvaluateDxp(*db, "IN(\"" + c.term + "\",\"IS\")", &result, &err)) << c.term << ": " << err;
    std::set<uint32_t> records;
    for (const auto& [doc, hits] : result.records) records.insert(doc);
    EXPECT_EQ(records, c.records) << c.term;
  }
  const struct {
    std::string term, why;
  } tooLong[] = {{n84 + "0", "85 digits"},
                 {"1" + std::string(84, '5') + "6", "86 digits"},
                 {"1-" + std::string(84, '4'), "86 characters"}};  // never cut to the 84 of record 5
  for (const auto& c : tooLong) {
    SearchResult result;
    err.clear();
    EXPECT_FALSE(EvaluateDxp(*db, "IN(\"" + c.term + "\",\"IS\")", &result, &err)) << c.term;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
  }
  const std::string longer = "$$$DC\n$$$TI\nOne\n$$$IS\n42\n$$$DC\n$$$TI\nTwo\n$$$IS\n1" + std::string(84, '5') + "\n";
  kuvztest::ToolDatabase refused;
  const std::string why = kuvztest::BuildToolDatabase(dir.path() + "/long", "NUM", dbd, longer, &refused);
  EXPECT_NE(why.find("Number of 85 characters in field IS"), std::string::npos) << why;
  EXPECT_NE(why.find("record 2"), std::string::npos) << why;
}

}  // namespace

// A database rebuilt in place (its records in the other order, so that files of the two
// builds disagree) by the four steps of the guide, run in every order with one of them
// skipped, or failed (killed at its first write): the database loads as one build whole, every
// word it finds in the records that hold it, or is refused, naming its files.
class RebuildOrders : public ::testing::Test {
 protected:
  enum Step { kSift, kSortFree, kSortLimit, kYub };

  static std::vector<std::string> Argv(Step s) {
    switch (s) {
      case kSift: return {"kuvzsift", "BOOKS.ctl", "C"};
      case kSortFree: return {"kuvztravo", "OFW", "SFW", "/WS:BOOKS.ctl"};
      case kSortLimit: return {"kuvztravo", "OLT", "SLT", "/WS:BOOKS.ctl"};
      case kYub: return {"kuvzyub", "BOOKS"};
    }
    return {};
  }
  // The step's exit status; `fail` kills it at its first write.
  static int Run(const std::string& dir, Step s, bool fail) {
    std::vector<std::string> argv = Argv(s);
    argv[0] = kuvztest::ProgramPath(argv[0]);
    kuvztest::SpawnOptions o;
    o.cwd = dir;
    if (fail) o.env["KUVZ_TOOLS_KILL_AFTER_WRITES"] = "1";
    return kuvztest::RunProgram(argv, "", std::chrono::seconds(120), o).status;
  }

  // Letters and digits only, upper-cased: a word or term compared with a record's text.
  static std::string Plain(const std::string& text) {
    std::string out;
    for (char c : text)
      if (std::isalnum(static_cast<unsigned char>(c))) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  // The terms (of those that `db` finds) whose hits name a record that does not hold them.
  static std::vector<std::string> StrayTerms(const Database& db) {
    std::map<uint32_t, std::string> texts;
    for (uint32_t doc : db.records()) {
      std::vector<RecordPart> parts;
      std::string err;
      if (!db.ReadRecord(doc, &parts, &err)) return {"record " + std::to_string(doc) + ": " + err};
      for (const RecordPart& p : parts) texts[doc] += Plain(p.raw) + " ";
    }
    std::vector<std::string> stray;
    for (const std::vector<Term>* terms : {&db.free_terms(), &db.limit_terms()})
      for (const Term& t : *terms) {
        std::string want = Plain(t.text);
        if (want.find_first_not_of("0123456789") == std::string::npos) want.erase(0, want.find_first_not_of('0'));
        if (want.empty()) continue;
        for (const Hit& h : t.hits)
          if (!texts.count(h.doc) || texts[h.doc].find(want) == std::string::npos) {
            stray.push_back(t.text + " in record " + std::to_string(h.doc));
            break;
          }
      }
    return stray;
  }
  // Empty when the database in `dir` is refused naming its files or loads whole; else what
  // is wrong.
  static std::string ServedWhole(const std::string& dir) {
    DatabaseEntry e;
    e.id = "BOOKS";
    e.control = dir + "/BOOKS.ctl";
    std::string err;
    const std::unique_ptr<Database> db = Database::Load(e, &err);
    if (!db)
      return err.find("not of one build") != std::string::npos && err.find(dir + "/BOOKS.") != std::string::npos
                 ? ""
                 : "refused without naming the files: " + err;
    const std::vector<std::string> stray = StrayTerms(*db);
    if (db->free_terms().empty() || db->records().empty()) return "served without words or records";
    return stray.empty() ? "" : "served " + std::to_string(stray.size()) + " terms of another build, e.g. " + stray[0];
  }

  // The sample built, or built without its last three records and then given them by the
  // guide's append (its own control file, kuvzsift A, the earlier sorted words joined with
  // the new ones, both sorts, kuvzyub); then rebuilt from all its records in every order.
  void EveryOrder(bool appended);
};

void RebuildOrders::EveryOrder(bool appended) {
  kuvztest::TempDir tmp;
  kuvztest::ToolDatabase base;
  const std::string whole = kuvztest::ReadFile(kuvztest::FixturePath("bib/books.cvr"));
  size_t cut = whole.size();
  for (int i = 0; appended && i < 3; ++i) cut = whole.rfind("\n$$$DC\n", cut - 1);
  ASSERT_NE(cut, std::string::npos);
  ASSERT_EQ(kuvztest::BuildToolDatabase(tmp.path() + "/base", "BOOKS", kuvztest::ReadFile(kuvztest::FixturePath("bib/books.dbd")),
                                        appended ? whole.substr(0, cut + 1) : whole, &base),
            "");
  if (appended) {
    kuvztest::WriteFile(base.dir + "/ADD.cvr", whole.substr(cut + 1));
    kuvztest::WriteFile(base.dir + "/ADD.ctl",
                        "DBD BOOKS.dbd\nCVR ADD.cvr\nFTR BOOKS.ftr\nTXT BOOKS.txt\nTXI BOOKS.txi\nOFW ADD.ofw\nOLT ADD.olt\n");
    const kuvztest::RunResult r = kuvztest::RunProgram(
        {"/bin/sh", "-ec",
         "\"$1/kuvzsift\" ADD.ctl A; cat BOOKS.sfw ADD.ofw > BOOKS.ofw; cat BOOKS.slt ADD.olt > BOOKS.olt; "
         "\"$1/kuvztravo\" OFW SFW /WS:BOOKS.ctl; \"$1/kuvztravo\" OLT SLT /WS:BOOKS.ctl; \"$1/kuvzyub\" BOOKS; rm ADD.*",
         "sh", kuvztest::BinaryDir() + "/bin"},
        "", std::chrono::seconds(120), [&] {
          kuvztest::SpawnOptions o;
          o.cwd = base.dir;
          return o;
        }());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    kuvztest::WriteFile(base.file("cvr"), whole);
  }
  ASSERT_EQ(ServedWhole(base.dir), "");
  // The records in the other order, for the rebuild.
  const std::string cvr = kuvztest::ReadFile(base.file("cvr"));
  std::vector<std::string> records;
  for (size_t at = 0; at < cvr.size();) {
    size_t next = cvr.find("\n$$$DC\n", at);
    next = next == std::string::npos ? cvr.size() : next + 1;
    records.push_back(cvr.substr(at, next - at));
    at = next;
  }
  ASSERT_GT(records.size(), 2u);
  if (records.back().back() != '\n') records.back() += '\n';
  std::string reversed;
  for (auto it = records.rbegin(); it != records.rend(); ++it) reversed += *it;
  kuvztest::WriteFile(base.file("cvr"), reversed);

  struct Case {
    std::vector<Step> order;
    int failed = -1;  // the step of `order` killed at its first write
  };
  std::vector<Case> cases;
  for (int left = kSift; left <= kYub; ++left) {  // one skipped, the others in every order
    std::vector<Step> rest;
    for (int s = kSift; s <= kYub; ++s)
      if (s != left) rest.push_back(static_cast<Step>(s));
    do cases.push_back({rest, -1});
    while (std::next_permutation(rest.begin(), rest.end()));
  }
  std::vector<Step> all = {kSift, kSortFree, kSortLimit, kYub};
  do
    for (int f = 0; f < 4; ++f) cases.push_back({all, f});
  while (std::next_permutation(all.begin(), all.end()));
  ASSERT_EQ(cases.size(), 24u + 96u);

  // The cases run side by side, each in a copy of the database; then each is loaded.
  std::vector<int> copied(cases.size(), -1);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < cases.size();) {
        const std::string dir = tmp.path() + "/case" + std::to_string(i);
        copied[i] = kuvztest::RunProgram({"/bin/cp", "-a", base.dir, dir}).status;  // the marks' times kept
        for (size_t k = 0; k < cases[i].order.size(); ++k) Run(dir, cases[i].order[k], static_cast<int>(k) == cases[i].failed);
      }
    });
  for (std::thread& t : workers) t.join();
  const char* names[] = {"kuvzsift C", "kuvztravo OFW", "kuvztravo OLT", "kuvzyub"};
  int served = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    std::string what;
    for (size_t k = 0; k < c.order.size(); ++k)
      what += std::string(k ? ", " : "") + names[c.order[k]] + (static_cast<int>(k) == c.failed ? " (failed)" : "");
    SCOPED_TRACE(what);
    const std::string dir = tmp.path() + "/case" + std::to_string(i);
    ASSERT_EQ(copied[i], 0);
    EXPECT_EQ(ServedWhole(dir), "");
    DatabaseEntry e;
    e.id = "BOOKS";
    e.control = dir + "/BOOKS.ctl";
    std::string err;
    served += Database::Load(e, &err) != nullptr;
  }
  // The orders that leave the old build whole (the rebuild failed at kuvzsift, or skipped it
  // with kuvzyub after both sorts) are served.
  EXPECT_GT(served, 0);
}

TEST_F(RebuildOrders, EveryOrderWithAStepSkippedOrFailedServesOneBuildOrRefuses) { EveryOrder(false); }
TEST_F(RebuildOrders, EveryOrderAfterTheGuidesAppendServesOneBuildOrRefuses) { EveryOrder(true); }

// A record text or index of another build put back without its mark (cp of the file alone):
// the index's first word, the size of its text, tells them apart, and the database is refused
// naming both; a text longer than its index records, or shorter with entries that name no
// record directory in it.
TEST(CopiedDatabase, ATextOrIndexOfAnotherBuildIsRefusedNamingBoth) {
  const std::string dbd = kuvztest::ReadFile(kuvztest::FixturePath("bib/books.dbd"));
  const std::string cvr = kuvztest::ReadFile(kuvztest::FixturePath("bib/books.cvr"));
  kuvztest::TempDir tmp;
  kuvztest::ToolDatabase all, fewer;
  ASSERT_EQ(kuvztest::BuildToolDatabase(tmp.path() + "/all", "BOOKS", dbd, cvr, &all), "");
  ASSERT_EQ(kuvztest::BuildToolDatabase(tmp.path() + "/fewer", "BOOKS", dbd, cvr.substr(cvr.find("\n$$$DC\n", 4) + 1), &fewer), "");
  for (const auto& [from, to, ext] : {std::tuple{&all, &fewer, "txt"}, {&fewer, &all, "txt"}, {&all, &fewer, "txi"}}) {
    SCOPED_TRACE(std::string(ext) + " into " + to->dir);
    kuvztest::TempDir site;
    kuvztest::ToolDatabase db{site.path() + "/db", "BOOKS"};
    std::filesystem::create_directory(db.dir);
    for (const auto& e : std::filesystem::directory_iterator(to->dir)) {  // as built: the marks match
      const std::string copy = db.dir + "/" + e.path().filename().string();
      std::filesystem::copy_file(e.path(), copy);
      std::filesystem::last_write_time(copy, std::filesystem::last_write_time(e.path()));
    }
    DatabaseEntry entry;
    entry.id = "BOOKS";
    entry.control = db.control();
    std::string err;
    ASSERT_NE(Database::Load(entry, &err), nullptr) << err;
    std::filesystem::copy_file(from->file(ext), db.file(ext), std::filesystem::copy_options::overwrite_existing);
    EXPECT_EQ(Database::Load(entry, &err), nullptr);
    EXPECT_NE(err.find(db.file("txi") + " does not match the record text " + db.file("txt")), std::string::npos) << err;
  }
}

// A text index that records more text than there is (a text cut short, or an index made by
// hand) whose first entry lies within 2 bytes of 4 GB: that is where the text is cut, never
// a place its length word is read from. The database is served as far as the cut, and the
// record there is refused as outside the text.
TEST(CopiedDatabase, AnIndexEntryNearFourGigabytesIsTheCutNotReadThere) {
  kuvztest::TempDir tmp;
  kuvztest::ToolDatabase db;
  ASSERT_EQ(kuvztest::BuildToolDatabase(tmp.path() + "/db", "BOOKS", kuvztest::ReadFile(kuvztest::FixturePath("bib/books.dbd")),
                                        kuvztest::ReadFile(kuvztest::FixturePath("bib/books.cvr")), &db),
            "");
  const uint64_t text = kuvztest::ReadFile(db.file("txt")).size();
  const auto be32 = [](uint64_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  DatabaseEntry entry;
  entry.id = "BOOKS";
  entry.control = db.control();
  for (const uint64_t at : {uint64_t(0xFFFFFFFE), uint64_t(0xFFFFFFFF)}) {
    SCOPED_TRACE(at);
    kuvztest::WriteFile(db.file("txi"), be32(text + 100) + be32(at) + be32(0));
    std::string err;
    const std::unique_ptr<Database> served = Database::Load(entry, &err);
    ASSERT_NE(served, nullptr) << err;
    std::vector<RecordPart> parts;
    EXPECT_FALSE(served->HasRecord(1) && served->ReadRecord(1, &parts, &err));
  }
}

// Files kept before an append (cp -p BOOKS.* before/) put back over the appended database
// without their marks, with cp or cp -p of the files alone, or with their marks copied but
// not their times: refused, naming them (the dictionaries by the inverted file, whose size
// the added record changed); a touch, a copy of the whole database, and the kept
// files put back whole are served.
TEST(CopiedDatabase, FilesFromBeforeAnAppendPutBackWithoutTheirMarksAreRefusedNamingThem) {
  kuvztest::TempDir tmp;
  kuvztest::ToolDatabase base;
  const std::string whole = kuvztest::ReadFile(kuvztest::FixturePath("bib/books.cvr"));
  const size_t cut = whole.rfind("\n$$$DC\n");
  ASSERT_NE(cut, std::string::npos);
  ASSERT_EQ(kuvztest::BuildToolDatabase(tmp.path() + "/base", "BOOKS", kuvztest::ReadFile(kuvztest::FixturePath("bib/books.dbd")),
                                        whole.substr(0, cut + 1), &base),
            "");
  const auto shell = [](const std::string& dir, const std::string& script) {
    kuvztest::SpawnOptions o;
    o.cwd = dir;
    return kuvztest::RunProgram({"/bin/sh", "-ec", script, "sh", kuvztest::BinaryDir() + "/bin"}, "",
                                std::chrono::seconds(120), o);
  };
  kuvztest::WriteFile(base.dir + "/ADD.cvr", whole.substr(cut + 1));
  kuvztest::WriteFile(base.dir + "/ADD.ctl",
                      "DBD BOOKS.dbd\nCVR ADD.cvr\nFTR BOOKS.ftr\nTXT BOOKS.txt\nTXI BOOKS.txi\nOFW ADD.ofw\nOLT ADD.olt\n");
  kuvztest::RunResult r = shell(
      base.dir, "mkdir before; cp -p BOOKS.* before/; \"$1/kuvzsift\" ADD.ctl A; cat BOOKS.sfw ADD.ofw > BOOKS.ofw; "
                "cat BOOKS.slt ADD.olt > BOOKS.olt; \"$1/kuvztravo\" OFW SFW /WS:BOOKS.ctl; "
                "\"$1/kuvztravo\" OLT SLT /WS:BOOKS.ctl; \"$1/kuvzyub\" BOOKS; rm ADD.*");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const struct {
    const char* put;
    std::vector<std::string> named;  // empty: served
    const char* why;
  } cases[] = {
      {"cp before/BOOKS.txt .", {"txi", "txt"}, "the text ends where document"},
      {"cp -p before/BOOKS.txt .", {"txi", "txt"}, "the text ends where document"},
      {"cp before/BOOKS.txi .", {"txi", "txt"}, "does not match the record text"},
      {"cp before/BOOKS.txt before/BOOKS.txi .", {"txi", "ftd"}, "put in place without its build mark"},
      {"cp -p before/BOOKS.txt before/BOOKS.txi .", {"txi", "ftd"}, "put in place without its build mark"},
      {"cp before/BOOKS.ftd before/BOOKS.ltd before/BOOKS.inv .", {"inv", "txi"}, "without its build mark"},
      {"cp -p before/BOOKS.ftd before/BOOKS.ltd before/BOOKS.inv .", {"inv", "txi"}, "without its build mark"},
      {"cp -p before/BOOKS.inv .", {"inv", "txi"}, "without its build mark"},
      {"cp before/BOOKS.txt before/BOOKS.txi .; cp -p before/BOOKS.txt.kuvzbuild before/BOOKS.txi.kuvzbuild .",
       {"txt", "txi", "ftd"}, "without their build marks"},
      {"cp before/BOOKS.ftd before/BOOKS.ltd before/BOOKS.inv .; cp -p before/*.ftd.* before/*.ltd.* before/*.inv.* .",
       {"ftd", "txt"}, "without their build marks"},
      {"touch BOOKS.*", {}, ""},
      {"mkdir copy; cp BOOKS.* copy/; cp copy/* .", {}, ""},
      {"cp -p before/BOOKS.txt before/BOOKS.txi before/BOOKS.ftd before/BOOKS.ltd before/BOOKS.inv .", {}, ""},
      {"cp -p before/BOOKS.* .", {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.put);
    kuvztest::ToolDatabase db{tmp.path() + "/case" + std::to_string(++n), "BOOKS"};
    r = shell(tmp.path(), "cp -a base " + db.dir + "; cd " + db.dir + "; sleep 0.01; " + c.put);
    ASSERT_EQ(r.status, 0) << r.err;
    DatabaseEntry entry;
    entry.id = "BOOKS";
    entry.control = db.control();
    std::string err;
    const std::unique_ptr<Database> loaded = Database::Load(entry, &err);
    if (c.named.empty()) {
      EXPECT_NE(loaded, nullptr) << err;
      continue;
    }
    EXPECT_EQ(loaded, nullptr);
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    for (const std::string& ext : c.named) EXPECT_NE(err.find(db.file(ext)), std::string::npos) << ext << ": " << err;
  }
}

// A database copied without its files' times (cp -r) carries marks that no longer match
// their files: it is served as it is, numbered upward or turned round by kuvzyub. A feature
// file of another definition copied over that of a database whose text is as marked is
// refused, naming it.
TEST(CopiedDatabase, ServedWithItsOwnFeatureFileOnly) {
  const std::string dbd = kuvztest::ReadFile(kuvztest::FixturePath("bib/books.dbd"));
  const std::string cvr = kuvztest::ReadFile(kuvztest::FixturePath("bib/books.cvr"));
  for (const char* fifo : {"FIFO Y", "FIFO N"}) {
    SCOPED_TRACE(fifo);
    kuvztest::TempDir tmp;
    std::string own = dbd;
    own.replace(own.find("FIFO Y"), 6, fifo);
    kuvztest::ToolDatabase db;
    ASSERT_EQ(kuvztest::BuildToolDatabase(tmp.path() + "/built", "BOOKS", own, cvr, &db), "");
    kuvztest::ToolDatabase copy{tmp.path() + "/copy", "BOOKS"};
    std::filesystem::copy(db.dir, copy.dir);  // new times: every mark is stale
    DatabaseEntry e;
    e.id = "BOOKS";
    e.control = copy.control();
    std::string err;
    EXPECT_NE(Database::Load(e, &err), nullptr) << err;
    std::string other = own;
    other.insert(other.find("FMARK AU"), "FMARK ED\nLNAME \"Edition\"\nSNAME ED\n");
    kuvztest::WriteFile(copy.file("dbd"), other);
    ASSERT_EQ(kuvztest::RunTool(copy, {"kuvzsift", "BOOKS.ctl", "F"}).status, 0);
    std::filesystem::copy_file(copy.file("ftr"), db.file("ftr"), std::filesystem::copy_options::overwrite_existing);
    e.control = db.control();
    EXPECT_EQ(Database::Load(e, &err), nullptr);
    EXPECT_NE(err.find("the feature file " + db.file("ftr") + " is not the one the record text " + db.file("txt") +
                       " was built with"),
              std::string::npos)
        << err;
  }
}
