// The kuvzsift program as a whole: command line, modes, numbering across runs, file faults.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>

#include "lib/dbfiles/buildmark.h"
#include "tests/tools/kuvzsift/analysis_util.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using kuvztest::ReadFile;
using kuvztest::RunResult;

const std::string kDbd =
    "RMARK DC\nRECSN R\nRECPL Records\nFLDSN F\nFLDPL Fields\nQBRNO Y\nFIFO Y\nPRINT N\n"
    "FMARK TI\nLNAME \"Title\"\nSNAME TI\nDBDEND\n";
const std::string kCtl = "DBD t.dbd\nCVR t.cvr\nFTR t.ftr\nTXT t.txt\nTXI t.txi\nOFW t.ofw\nOLT t.olt\n";

// The program lies beside the test program, in the build tree's bin folder.
std::string Sift() { return (fs::read_symlink("/proc/self/exe").parent_path() / "kuvzsift").string(); }

// A scratch directory with a sample definition, control file and input.
class SiftDir {
 public:
  SiftDir() {
    Put("t.dbd", kDbd);
    Put("t.ctl", kCtl);
    Put("t.cvr", "$$$DC\n$$$TI\nfirst\n$$$DC\n$$$TI\nsecond\n");
  }
  std::string operator/(const std::string &name) const { return dir_ / name; }
  void Put(const std::string &name, const std::string &text) const { kuvztest::WriteFile(dir_ / name, text); }
  void NumberDownward() const { Put("t.dbd", std::string(kDbd).replace(kDbd.find("FIFO Y"), 6, "FIFO N")); }

  // Runs kuvzsift in the directory; with `stdoutPath` its standard output goes there.
  RunResult Sift(std::vector<std::string> args) const {
    args.insert(args.begin(), ::Sift());
    kuvztest::SpawnOptions o;
    o.cwd = dir_.path();
    return kuvztest::RunProgram(args, "", std::chrono::seconds(60), o);
  }

  std::vector<std::uint8_t> Bytes(const std::string &name) const {
    std::string s = ReadFile(dir_ / name);
    return std::vector<std::uint8_t>(s.begin(), s.end());
  }

 private:
  kuvztest::TempDir dir_;
};

std::string FatalLine(const RunResult &r) {
  // The fatal message is the last message; a place may follow it on the next line.
  std::string e = r.err;
  std::size_t at = e.rfind("\n", e.size() - 2);
  std::string last = e.substr(at == std::string::npos ? 0 : at + 1);
  if (last.rfind("  (", 0) == 0) {
    std::size_t before = e.rfind("\n", at - 1);
    last = e.substr(before == std::string::npos ? 0 : before + 1, at - before);
  }
  while (!last.empty() && last.back() == '\n') last.pop_back();
  return last;
}

}  // namespace

TEST(SiftProgram, CommandLine) {
  SiftDir d;
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *fatal;  // nullptr: the run succeeds
    const char *mode;
  } cases[] = {
      {{"t.ctl"}, 1, "The program takes 2 or more parameters: the control file name and the mode and an optional i flag", nullptr},
      {{std::string(129, 'c'), "C"}, 1, "The control file name must not be longer than 128 characters", nullptr},
      {{"missing.ctl", "C"}, 1, "Unable to open control file missing.ctl", nullptr},
      {{"t.ctl", "i"}, 1, "Invalid program mode", nullptr},
      {{"t.ctl", "C", "x"}, 1, "Invalid program mode", nullptr},
      {{"t.ctl", "c"}, 0, nullptr, "   Mode: Database File Creation"},
      {{"t.ctl", "C", "a"}, 0, nullptr, "   Mode: Database File Append"},
      {{"t.ctl", "Create", "I", "u", "F"}, 0, nullptr, "   Mode: Feature File Creation"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunResult r = d.Sift(c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.fatal) {
      EXPECT_EQ(FatalLine(r), c.fatal) << r.err;
    }
    if (c.mode) {
      EXPECT_NE(r.out.find(c.mode), std::string::npos) << r.out;
    }
  }
}

TEST(SiftProgram, FatalMessagesReachATerminalOnStandardOutput) {
  SiftDir d;
  RunResult r = d.Sift({"t.ctl"});
  EXPECT_EQ(r.out, "");  // standard output is a file: the message goes to the error stream only
  EXPECT_NE(r.err.find("The program takes 2 or more parameters"), std::string::npos);

  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  kuvztest::SpawnOptions o;
  o.cwd = d / "";
  o.stdout_file = ptsname(master);
  kuvztest::Child child({Sift(), "t.ctl"}, o);
  EXPECT_EQ(child.Wait(std::chrono::seconds(60)), 1);
  std::string seen;
  char buf[512];
  fcntl(master, F_SETFL, O_NONBLOCK);
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) seen.append(buf, static_cast<std::size_t>(n));
  close(master);
  EXPECT_NE(seen.find("The program takes 2 or more parameters"), std::string::npos) << seen;
}

TEST(SiftProgram, ControlFileWarningsAreCounted) {
  SiftDir d;
  d.Put("t.ctl", kCtl + "DBD other.dbd\nTXT\n");
  RunResult r = d.Sift({"t.ctl", "F"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Repeated file tag in control file; file tag and file name ignored\n"), std::string::npos);
  EXPECT_NE(r.out.find("   Warnings: 2\n"), std::string::npos);
  EXPECT_NE(r.out.find("Totals for File t.dbd\nRecords Read    12\nBytes Read      114\n"), std::string::npos);
  EXPECT_NE(r.out.find("Fields          2\nSuper Fields    0\nPseudo Fields   0\nStopwords       31"),
            std::string::npos);
}

// An append numbers on upward; a database numbered downward takes no append (the dictionary
// builder turns its numbering round), and its files stay as they were.
TEST(SiftProgram, AppendContinuesNumberingUpwardAndDownwardIsRefused) {
  for (bool upward : {true, false}) {
    SCOPED_TRACE(upward ? "FIFO Y" : "FIFO N");
    SiftDir d;
    if (!upward) d.NumberDownward();
    ASSERT_EQ(d.Sift({"t.ctl", "C"}).status, 0);
    std::vector<std::uint8_t> ftr = d.Bytes("t.ftr");
    EXPECT_EQ(ftr[42], upward ? 1 : 255);
    d.Put("t.cvr", "$$$DC\n$$$TI\nthird\n");
    if (!upward) {
      const std::vector<std::uint8_t> txt = d.Bytes("t.txt"), txi = d.Bytes("t.txi");
      RunResult r = d.Sift({"t.ctl", "A"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(FatalLine(r), "An append run takes no records into a database numbered downward (FIFO N): rebuild "
                              "it with mode C from all its records");
      EXPECT_EQ(d.Bytes("t.txt"), txt);
      EXPECT_EQ(d.Bytes("t.txi"), txi);
      continue;
    }
    RunResult r = d.Sift({"t.ctl", "A"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(d.Bytes("t.ftr"), ftr);
    // The append run's word files hold only its own record, numbered on from the TXI.
    std::uint32_t third = upward ? 3 : 0xFFFFFC;  // after two documents: 0xFFFFFE - 2
    EXPECT_EQ(DecodeFreeWords(d.Bytes("t.ofw"), true),
              std::vector<std::string>{"THIRD " + std::to_string(third) + " 2 1 1"});
    std::string number = std::to_string(third);
    EXPECT_EQ(DecodeLimitTerms(d.Bytes("t.olt"), true),
              std::vector<std::string>{"1 " + std::string(12 - number.size(), '0') + number + " " + number + " 1 1"});
    std::vector<std::uint8_t> txi = d.Bytes("t.txi");
    std::vector<std::uint8_t> txt = d.Bytes("t.txt");
    ASSERT_EQ(txi.size(), 16u);  // three documents
    EXPECT_EQ(static_cast<std::size_t>(txi[0] << 24 | txi[1] << 16 | txi[2] << 8 | txi[3]), txt.size());
    std::string text(txt.begin(), txt.end());
    EXPECT_NE(text.find("\x05\x02" + number + "\x01\n\x05\x02third\x01\n\x02"), std::string::npos);
    EXPECT_NE(r.out.find("Totals for File t.txi\nBlocks Written  1\nRecords Written 2\nBytes Written   8\n"),
              std::string::npos);
  }
}

// An append run again before kuvzyub has finished the build its records went into (killed as
// it ended, or a second batch before the first was built) is refused and changes nothing:
// its records would be added twice, or the first batch's words never indexed. Once kuvzyub
// has marked the feature file with that build, the next append is taken, and so it is after
// kuvzsift F has written the feature file since.
TEST(SiftProgram, AppendRunAgainBeforeItsBuildIsFinishedIsRefused) {
  SiftDir d;
  const auto finish = [&] {  // the feature file as kuvzyub leaves it when it finishes the build
    std::string mark, error;
    ASSERT_TRUE(dbfiles::BuildMarkText(d / "t.ftr", dbfiles::ReadBuildMark(d / "t.txt").build, "kuvzyub", &mark, &error))
        << error;
    d.Put("t.ftr.kuvzbuild", mark);
  };
  ASSERT_EQ(d.Sift({"t.ctl", "C"}).status, 0);
  d.Put("a.ctl", "DBD t.dbd\nCVR a.cvr\nFTR t.ftr\nTXT t.txt\nTXI t.txi\nOFW a.ofw\nOLT a.olt\n");
  d.Put("a.cvr", "$$$DC\n$$$TI\nthird\n");
  ASSERT_EQ(d.Sift({"a.ctl", "A"}).status, 0);
  const std::vector<std::uint8_t> txt = d.Bytes("t.txt"), txi = d.Bytes("t.txi"), ofw = d.Bytes("a.ofw");
  RunResult r = d.Sift({"a.ctl", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FatalLine(r), "The records of the append that wrote a.ofw (build " + dbfiles::ReadBuildMark(d / "t.txt").build +
                              ") are in t.txt already, and that build is not finished: finish it (join the earlier "
                              "sorted words with a.ofw and its OLT, sort them with kuvztravo, run kuvzyub), then "
                              "append the next records; nothing was written");
  EXPECT_EQ(d.Bytes("t.txt"), txt);
  EXPECT_EQ(d.Bytes("t.txi"), txi);
  EXPECT_EQ(d.Bytes("a.ofw"), ofw);
  finish();
  r = d.Sift({"a.ctl", "A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(d.Bytes("t.txi").size(), txi.size() + 4);
  finish();
  ASSERT_EQ(d.Sift({"t.ctl", "F"}).status, 0);
  r = d.Sift({"a.ctl", "A"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(d.Bytes("t.txi").size(), txi.size() + 8);
}

TEST(SiftProgram, AppendRefusesFilesThatDoNotMatch) {
  SiftDir d;
  RunResult r = d.Sift({"t.ctl", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FatalLine(r), "Failure opening file: t.txt Mode = 2 ");
  ASSERT_EQ(d.Sift({"t.ctl", "C"}).status, 0);
  d.Put("t.txt", ReadFile(d / "t.txt") + "x");
  r = d.Sift({"t.ctl", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(FatalLine(r).find("Text index t.txi does not match text file t.txt"), std::string::npos);
  d.Put("t.txi", "abc");
  r = d.Sift({"t.ctl", "A"});
  EXPECT_EQ(FatalLine(r), "Text index t.txi is not a text index (size 3)");
}

// Full-text location indexes and hot-link targets hold what one run saw of every record: an
// append is refused before any file changes, naming the rebuild. The database's own feature
// file decides, whatever definition the append is given, and a definition other than the
// one the database was built with is refused.
TEST(SiftProgram, AppendRefusesFullTextAndHotLinks) {
  const struct {
    std::string dbd, ctl, records, fatal;
    std::string appendDbd;  // the definition the append is given, when another
  } cases[] = {
      {"FTEXT TX\nSMARK Chapter\n" + kDbd, kCtl + "SLX t.slx\nSLD t.sld\nFTW t.ftw\nFTF t.ftf\n",
       "$$$DC\n$$$TI\ntitle\n$$$FT\n$$$TX\nwords\n",
       "An append run takes no records into a database with full text (its location indexes SLD and SLX hold every "
       "record): rebuild it with mode C from all its records",
       ""},
      {"HLINK HL\n" + kDbd, kCtl, "$$$DC\n$$$TI\ntitle\n$$$LB 7\n$$$DC\n$$$TI\nmore\n$$$HL 7 = back\n",
       "An append run takes no records into a database with hot links (labels are resolved within one run): "
       "rebuild it with mode C from all its records",
       ""},
      {"HLINK HL\n" + kDbd, kCtl, "$$$DC\n$$$TI\ntitle\n$$$LB 7\n$$$DC\n$$$TI\nmore\n$$$HL 7 = back\n",
       "An append run takes no records into a database with hot links (labels are resolved within one run): "
       "rebuild it with mode C from all its records",
       kDbd},
      {kDbd, kCtl, "$$$DC\n$$$TI\ntitle\n",
       "The definition t.dbd does not make the feature file t.ftr of the database: append with the definition the "
       "database was built with, or rebuild it with mode C from all its records",
       std::string(kDbd).replace(kDbd.find("FMARK TI"), 0, "FMARK ED\nLNAME \"Edition\"\nSNAME ED\n")},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fatal);
    SiftDir d;
    d.Put("t.dbd", c.dbd);
    d.Put("t.ctl", c.ctl);
    d.Put("t.cvr", c.records);
    RunResult r = d.Sift({"t.ctl", "C"});
    ASSERT_EQ(r.status, 0) << r.err;
    if (!c.appendDbd.empty()) d.Put("t.dbd", c.appendDbd);
    std::map<std::string, std::string> before;
    for (const auto &e : fs::directory_iterator(d / "")) before[e.path().filename()] = ReadFile(e.path());
    r = d.Sift({"t.ctl", "A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FatalLine(r), c.fatal) << r.err;
    std::map<std::string, std::string> after;
    for (const auto &e : fs::directory_iterator(d / "")) after[e.path().filename()] = ReadFile(e.path());
    EXPECT_TRUE(after == before);
  }
}

// Entry k of a text index.
std::uint64_t Entry(const std::string &txi, std::size_t k) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(txi[4 * k + i]);
  return v;
}

// A text index that is not the whole index of its text file, though its first entry holds the
// text's size, is refused before anything is written: cut short, naming no directory, or with
// entries not in order; the message says where the text it does not index lies.
TEST(SiftProgram, AppendRefusesATextIndexNotWholeForItsText) {
  SiftDir d;
  d.Put("t.cvr", "$$$DC\n$$$TI\nfirst\n$$$DC\n$$$TI\nsecond\n$$$DC\n$$$TI\nthird\n");
  ASSERT_EQ(d.Sift({"t.ctl", "C"}).status, 0);
  const std::string txi = ReadFile(d / "t.txi");
  ASSERT_EQ(txi.size(), 16u);
  const std::string txt = ReadFile(d / "t.txt");
  const struct {
    std::string index;
    std::string fatal;
  } cases[] = {
      {txi.substr(0, 12), "it indexes 2 documents, and the text file holds " + std::to_string(txt.size() - Entry(txi, 2) - 22) +
                              " bytes of record text that no entry indexes, from offset " + std::to_string(Entry(txi, 2) + 22)},
      {txi.substr(0, 4), "it indexes 0 documents, and the text file holds " + std::to_string(txt.size() - 1) +
                             " bytes of record text that no entry indexes, from offset 1 (where"},
      {txi.substr(0, 12) + std::string("\x00\x10\x00\x00", 4), "its last entry (document 3) gives offset 1048576"},
      {txi.substr(0, 12) + txi.substr(4, 4), "its entry for document 3 gives offset " + std::to_string(Entry(txi, 1)) +
                                                 ", not after the offset " + std::to_string(Entry(txi, 2)) + " of document 2"},
      // Padded with a copy of its last entry: every other check holds, the order does not.
      {txi + txi.substr(12, 4), "its entry for document 4 gives offset " + std::to_string(Entry(txi, 3)) +
                                    ", not after the offset " + std::to_string(Entry(txi, 3)) + " of document 3"},
  };
  d.Put("t.cvr", "$$$DC\n$$$TI\nfourth\n");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fatal);
    d.Put("t.txi", c.index);
    RunResult r = d.Sift({"t.ctl", "A"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(FatalLine(r).find("Text index t.txi does not match text file t.txt: "), std::string::npos) << r.err;
    EXPECT_NE(FatalLine(r).find(c.fatal), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(d / "t.txi"), c.index);
    EXPECT_EQ(ReadFile(d / "t.txt"), txt);
  }
  d.Put("t.txi", txi);
  ASSERT_EQ(d.Sift({"t.ctl", "A"}).status, 0);
  EXPECT_EQ(ReadFile(d / "t.txi").size(), 20u);
}

// A record text of no record, empty or not, is refused like one that does not begin with a
// record marker, in both modes that read it, and the database stays as it was.
TEST(SiftProgram, TextOfNoRecordIsRefusedAndTheDatabaseKept) {
  SiftDir d;
  ASSERT_EQ(d.Sift({"t.ctl", "C"}).status, 0);
  std::map<std::string, std::vector<std::uint8_t>> before;
  for (const char *f : {"t.ftr", "t.txt", "t.txi", "t.ofw", "t.olt"}) before[f] = d.Bytes(f);
  const struct {
    const char *text;
    const char *mode;
    const char *where;
  } cases[] = {
      {"", "C", "(file t.cvr is empty)"},
      {"", "A", "(file t.cvr is empty)"},
      {"\n \t\n\n", "C", "(file t.cvr holds no record)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " '" + c.text + "'");
    d.Put("t.cvr", c.text);
    RunResult r = d.Sift({"t.ctl", c.mode});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FatalLine(r), "Input text must begin with a record marker line ($$$DC)");
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
    for (const auto &[f, bytes] : before) EXPECT_EQ(d.Bytes(f), bytes) << f;
  }
}

TEST(SiftProgram, MaximumNumberOfRecords) {
  SiftDir d;
  // An empty text file whose index already counts the most documents a database holds
  // (sparse files).
  ASSERT_EQ(d.Sift({"t.ctl", "F"}).status, 0);  // the database's feature file
  d.Put("t.txt", "");
  d.Put("t.txi", "");
  fs::resize_file(d / "t.txi", 4 * (0xFFFFFEull + 1));
  RunResult r = d.Sift({"t.ctl", "A"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FatalLine(r), "Maximum number of records exceeded: a database holds at most 16777214 records");
}

TEST(SiftProgram, ShortWritesAreFatal) {
  SiftDir d;
  d.Put("t.ctl", "DBD t.dbd\nFTR /dev/full\n");
  RunResult r = d.Sift({"t.ctl", "F"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FatalLine(r), "Problem writing to file");
  EXPECT_NE(r.err.find("(file /dev/full: No space left on device)"), std::string::npos);

  d.Put("t.ctl", "DBD t.dbd\nCVR t.cvr\nFTR t.ftr\nTXT t.txt\nTXI t.txi\nOFW /dev/full\nOLT t.olt\n");
  r = d.Sift({"t.ctl", "C"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(FatalLine(r), "Problem writing to file");
}

TEST(SiftProgram, FaultsNameTheirPlace) {
  SiftDir d;
  d.Put("t.cvr", "$$$DC\n$$$TI\nfine\n$$$DC\n$$$TI\nok\n$$$ZZ\n");
  RunResult r = d.Sift({"t.ctl", "C"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Unrecognised CVR marker - skipped to next marker\n  (line 7 of t.cvr, record 2 (document 2))"),
            std::string::npos)
      << r.err;
  d.Put("t.dbd", "RMARK DC\nFTEXT TX\n");
  r = d.Sift({"t.ctl", "C"});
  EXPECT_EQ(r.status, 1);
  // Everything before RMARK is the feature pre-pass; FTEXT after RMARK is just an unknown tag.
  EXPECT_EQ(FatalLine(r), "Unidentified tag FTEXT; the definition is refused");
  // Full text numbers its documents upward only.
  d.Put("t.dbd", "FTEXT TX\n" + std::string(kDbd).replace(kDbd.find("FIFO Y"), 6, "FIFO N"));
  r = d.Sift({"t.ctl", "F"});
  EXPECT_EQ(FatalLine(r), "Unknown Error Condition");
}

namespace {

// Every file of the directory with its content, the input text left out.
std::map<std::string, std::string> Files(const SiftDir &d) {
  std::map<std::string, std::string> files;
  for (const auto &e : fs::directory_iterator(d / ""))
    if (e.path().filename() != "t.cvr") files[e.path().filename().string()] = ReadFile(e.path());
  return files;
}

}  // namespace

// A full-text unit numbers its elements from 256 up in the 16-bit field of the word records;
// a unit with more elements than 65,535 allows ends the run and commits nothing.
TEST(SiftProgram, TooManyFullTextFieldsLeaveTheOutputsAsTheyWere) {
  SiftDir d;
  d.Put("t.dbd", "FTEXT TX\nSMARK Chapter\n" + kDbd);
  d.Put("t.ctl", kCtl + "SLX t.slx\nSLD t.sld\nFTW t.ftw\nFTF t.ftf\n");
  auto unit = [](int elements) {
    std::string cvr = "$$$DC\n$$$TI\ntitle\n$$$FT\n";
    for (int i = 0; i < elements; ++i) cvr += "$$$TX\nw\n";
    return cvr + "$$$DC\n$$$TI\nnext\n";
  };
  auto expectFatal = [&d](const std::map<std::string, std::string> &before) {
    RunResult r = d.Sift({"t.ctl", "C"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(FatalLine(r).rfind("Too many full-text fields", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("(line 130565 of t.cvr, record 1 (document 1))"), std::string::npos) << r.err;
    // No output written, none replaced, no temporary left (names only in the note: the
    // files are large).
    const std::map<std::string, std::string> after = Files(d);
    std::string names;
    for (const auto &[name, content] : after) names += name + " (" + std::to_string(content.size()) + " bytes) ";
    EXPECT_TRUE(after == before) << names;
  };

  d.Put("t.cvr", unit(65281));
  const std::map<std::string, std::string> inputs = Files(d);
  expectFatal(inputs);

  d.Put("t.cvr", unit(65280));
  RunResult r = d.Sift({"t.ctl", "C"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> words = DecodeFreeWords(d.Bytes("t.ofw"), true);
  ASSERT_EQ(words.size(), 65282u);
  EXPECT_EQ(words[1], "W 1 256 1 1");
  EXPECT_EQ(words[65280], "W 1 65535 1 1");
  EXPECT_EQ(words[65281], "NEXT 2 2 1 1");
  const std::map<std::string, std::string> built = Files(d);
  ASSERT_GT(built.size(), inputs.size() + 5);

  d.Put("t.cvr", unit(65281));
  expectFatal(built);
}
