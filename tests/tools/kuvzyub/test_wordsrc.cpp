// Word sources and destinations: word files in and out, renumbering, merging, the word dump
// and progress lines.
#include "tools/kuvzyub/wordsrc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/tools/kuvzyub/yubtest.h"
#include "tests/support/process.h"

using namespace yub;
using namespace yubtest;
using kuvztest::ReadFile;
using kuvztest::TempDir;
using kuvztest::WriteFile;

namespace {

// Opens a word file as a source and drains every word from it, so each test can compare whole
// files. A count of -1 leaves the number of documents unknown, which a merge refuses (see the
// CountsAndRangesAreChecked test).
std::vector<Word> ReadWords(const std::string& path, bool limit, uint32_t start = 1, int32_t count = -1) {
  WordSourcePtr s = WordFileSourceCreate(path, limit, start, count);
  return Drain(*s);
}

// Lists the document numbers of a word's instances in list order, so renumbering can be checked
// without the other instance fields.
std::vector<uint32_t> Docs(const Word& w) {
  std::vector<uint32_t> d;
  for (const auto& in : w.list) d.push_back(in.doc);
  return d;
}

}  // namespace

TEST(WordFiles, RecordsOfOneWordBecomeOneEntry) {
  TempDir dir;
  std::string the = Pack("THE"), them = Pack("THEM");
  // Consecutive free records of one packed word are gathered into a single word. `occ` counts its
  // three instances, while `docs` counts only the distinct documents 1 and 2.
  WriteFile(dir / "a.sfw", FreeRec(the, 1, 2, 1, 1) + FreeRec(the, 1, 2, 1, 3) + FreeRec(the, 2, 2, 1, 1) +
                                FreeRec(them, 1, 3, 2, 1));
  std::vector<Word> words = ReadWords(dir / "a.sfw", false);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0], MakeWord(the, {{1, 2, 1, 1}, {1, 2, 1, 3}, {2, 2, 1, 1}}));
  EXPECT_EQ(words[0].occ, 3u);
  EXPECT_EQ(words[0].docs, 2u);
  EXPECT_EQ(words[1], MakeWord(them, {{1, 3, 2, 1}}));

  // The first argument of LimitRec is the field. One term under fields 1 and 2 gives two entries,
  // and each instance carries its entry's field, e.g. LimitRec(2, the, 3) reads back as {3, 2, 1,
  // 1}.
  WriteFile(dir / "a.slt", LimitRec(1, the, 4) + LimitRec(2, the, 1) + LimitRec(2, the, 3) + LimitRec(2, them, 1));
  words = ReadWords(dir / "a.slt", true);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], MakeWord(the, {{4, 1, 1, 1}}, 1));
  EXPECT_EQ(words[1], MakeWord(the, {{1, 2, 1, 1}, {3, 2, 1, 1}}, 2));
  EXPECT_EQ(words[2], MakeWord(them, {{1, 2, 1, 1}}, 2));
}

TEST(WordFiles, DisorderAndBadRecordsEndTheRun) {
  TempDir dir;
  std::string a = Pack("A"), b = Pack("B");
  std::string fb = FreeRec(b, 1, 1);
  std::string lb = LimitRec(1, b, 1);
  struct Case {
    bool limit;
    std::string file, message;
  } cases[] = {
      {false, FreeRec(b, 1, 1) + FreeRec(a, 1, 1), "Error: free words file out of order! (offset=10)\n"},
      {false, FreeRec(a, 2, 1) + FreeRec(a, 1, 1), "Error: free words file out of order! (offset=10)\n"},
      {false, FreeRec(a, 1, 1, 2) + FreeRec(a, 1, 1, 1), "Error: free words file out of order! (offset=10)\n"},
      {true, LimitRec(2, a, 1) + LimitRec(1, b, 1), "Error: limit words file out of order! (offset=10)\n"},
      {true, LimitRec(1, a, 3) + LimitRec(1, a, 2), "Error: limit words file out of order! (offset=10)\n"},
      {false, Bytes({7, 0, 0, 1, 0, 1, 1, 1}), "Error: First Free Word to short!\n"},
      {false, fb + Bytes({5, 0, 0, 1, 0, 1, 1}), "Error: Free Word to short!\n"},
      {true, Bytes({7, 0, 1, 0, 0, 1, 1, 1}), "Error: limit term to short!\n"},
      {true, lb + Bytes({0}), "Error: limit Word to short!\n"},
      {false, fb.substr(0, 2), "Error: reading free word\n"},
      {false, fb.substr(0, 4), "Error: reading free word - doc\n"},
      {false, fb.substr(0, 7), "Error: reading free word - field\n"},
      {false, fb.substr(0, 8), "Error: reading free word - sentence\n"},
      {false, fb.substr(0, 9), "Error: reading free word - word number\n"},
      {true, lb.substr(0, 2), "Error: reading limit word - index\n"},
      {true, lb.substr(0, 4), "Error: reading limit term\n"},
      {true, lb.substr(0, 7), "Error: reading free word doc\n"},
      {true, lb.substr(0, 8), "Error: reading free word sentence\n"},
      {true, lb.substr(0, 9), "Error: reading free word - word number\n"},
  };
  // A message containing ')' is compared only up to it, because the failure then goes on to name
  // the file. The second check requires that file suffix on every failure in this table.
  for (const Case& c : cases) {
    WriteFile(dir / "bad", c.file);
    const std::string got = FailureOf([&] { ReadWords(dir / "bad", c.limit); });
    EXPECT_TRUE(Says(got, c.message.substr(0, c.message.find(')') == std::string::npos ? std::string::npos
                                                                                          : c.message.find(')'))))
        << got;
    EXPECT_NE(got.find("(file \"" + (dir / "bad") + "\")"), std::string::npos) << got;
  }
  // A file that cannot be opened is reported with the system's error text and without the file
  // suffix.
  EXPECT_EQ(FailureOf([&] { ReadWords(dir / "missing", false); }),
            "Error: unable to open free words file \"" + (dir / "missing") + "\": No such file or directory\n");
}

TEST(WordFiles, WrittenRecordsAreTheRecordsRead) {
  TempDir dir;
  // The values above one byte (document 0x123456, field 300, word number 200) show that writing
  // keeps every field wide enough to reproduce the input byte for byte.
  std::string sfw = FreeRec(Pack("ALPHA"), 1, 2, 1, 1) + FreeRec(Pack("ALPHA"), 7, 300, 9, 200) +
                    FreeRec(Pack("BETA"), 0x123456, 1, 1, 1);
  std::string slt = LimitRec(2, Pack("000000000042"), 3) + LimitRec(5, Pack("X"), 1, 2, 3);
  WriteFile(dir / "in.sfw", sfw);
  WriteFile(dir / "in.slt", slt);
  for (bool limit : {false, true}) {
    std::string in = dir / (limit ? "in.slt" : "in.sfw");
    std::string out = dir / (limit ? "out.slt" : "out.sfw");
    // PumpWords returns 0 once every word of the source has reached the destination.
    ASSERT_EQ(PumpWords(WordFileSourceCreate(in, limit, 1, -1), WordFileDestCreate(out, limit)), 0);
    EXPECT_EQ(ReadFile(out), ReadFile(in));
  }
}

TEST(Renumbering, MergeOfTenAndFiveDocuments) {
  TempDir dir;
  std::string x = Pack("X"), y = Pack("Y"), z = Pack("Z");
  WriteFile(dir / "a.sfw", FreeRec(x, 1, 1) + FreeRec(x, 10, 1) + FreeRec(y, 3, 1));
  WriteFile(dir / "b.sfw", FreeRec(x, 3, 1) + FreeRec(z, 5, 1));
  // The second source's documents move up by the first's count of 10, so the merge holds 15
  // documents starting at 1. Document 3 of b becomes 13 and document 5 becomes 15.
  WordSourcePtr m = MergeSourceCreate(WordFileSourceCreate(dir / "a.sfw", false, 1, 10),
                                      WordFileSourceCreate(dir / "b.sfw", false, 1, 5), false);
  EXPECT_EQ(m->doc_count, 15);
  EXPECT_EQ(m->doc_start, 1u);
  std::vector<Word> words = Drain(*m);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], MakeWord(x, {{1, 1, 1, 1}, {10, 1, 1, 1}, {13, 1, 1, 1}}));
  EXPECT_EQ(words[1], MakeWord(y, {{3, 1, 1, 1}}));
  EXPECT_EQ(words[2], MakeWord(z, {{15, 1, 1, 1}}));

  // Limit terms merge by field first.
  WriteFile(dir / "a.slt", LimitRec(1, z, 2) + LimitRec(3, x, 4));
  WriteFile(dir / "b.slt", LimitRec(2, x, 1) + LimitRec(3, x, 2));
  // Field 3 has X in both files. Its instances join, with a's document 4 first and then b's
  // document 2 renumbered to 12, while b's field-2 X stands alone as document 11.
  m = MergeSourceCreate(WordFileSourceCreate(dir / "a.slt", true, 1, 10),
                        WordFileSourceCreate(dir / "b.slt", true, 1, 5), true);
  words = Drain(*m);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], MakeWord(z, {{2, 1, 1, 1}}, 1));
  EXPECT_EQ(words[1], MakeWord(x, {{11, 2, 1, 1}}, 2));
  EXPECT_EQ(words[2], MakeWord(x, {{4, 3, 1, 1}, {12, 3, 1, 1}}, 3));
}

TEST(Renumbering, DownwardDatabaseOfThreeRecordsRunsFromOne) {
  TempDir dir;
  std::string w = Pack("W");
  WriteFile(dir / "d.sfw", FreeRec(w, 0xFFFFFC, 1) + FreeRec(w, 0xFFFFFD, 1) + FreeRec(w, 0xFFFFFE, 1));
  // A source that starts at 0xFFFFFC with 3 documents is renumbered from 1 (0xFFFFFC becomes 1 and
  // 0xFFFFFE becomes 3), and the second argument 0 adds nothing further.
  WordSourcePtr r = RenumberSourceCreate(WordFileSourceCreate(dir / "d.sfw", false, 0xFFFFFC, 3), 0);
  EXPECT_EQ(r->doc_start, 1u);
  std::vector<Word> words = Drain(*r);
  ASSERT_EQ(words.size(), 1u);
  EXPECT_EQ(Docs(words[0]), (std::vector<uint32_t>{1, 2, 3}));
  // As the second of a merge it follows the first.
  WriteFile(dir / "u.sfw", FreeRec(w, 1, 1) + FreeRec(w, 2, 1));
  // As the second source, its documents move up past the first's two, so 1 to 3 become 3 to 5.
  WordSourcePtr m = MergeSourceCreate(WordFileSourceCreate(dir / "u.sfw", false, 1, 2),
                                      WordFileSourceCreate(dir / "d.sfw", false, 0xFFFFFC, 3), false);
  words = Drain(*m);
  EXPECT_EQ(Docs(words[0]), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
}

TEST(Renumbering, EmptySecondSourceWarnsAndTheFirstPassesThrough) {
  TempDir dir;
  WriteFile(dir / "a.sfw", FreeRec(Pack("A"), 1, 1) + FreeRec(Pack("B"), 2, 1));
  WriteFile(dir / "b.sfw", "");
  // The second source has a count of 0 and no records. The warning on stdout names it by its index
  // 1, and the merge yields exactly the words of the first file.
  WordSourcePtr m = MergeSourceCreate(WordFileSourceCreate(dir / "a.sfw", false, 1, 2),
                                      WordFileSourceCreate(dir / "b.sfw", false, 1, 0), false);
  testing::internal::CaptureStdout();
  std::vector<Word> words = Drain(*m);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Merge Warning: WordSource[1] has no data!\n");
  EXPECT_EQ(words, ReadWords(dir / "a.sfw", false));
}

TEST(Renumbering, CountsAndRangesAreChecked) {
  TempDir dir;
  WriteFile(dir / "a.sfw", FreeRec(Pack("A"), 4, 1));
  auto source = [&](uint32_t start, int32_t count) { return WordFileSourceCreate(dir / "a.sfw", false, start, count); };
  EXPECT_EQ(FailureOf([&] { MergeSourceCreate(source(1, -1), source(1, 5), false); }),
            "Error: Need DocCount for merging!  (invalid CTI/TXI?)\n");
  // 0xFFFFFE + 1 = 16777215 documents, one more than the 16777214 a merge allows.
  EXPECT_EQ(FailureOf([&] { MergeSourceCreate(source(1, 0xFFFFFE), source(1, 1), false); }),
            "Error: the merged databases hold 16777215 documents, more than 16777214\n");
  // Word files whose documents the database does not hold.
  EXPECT_EQ(FailureOf([&] {
              // With a count of 3 starting at 1, document 4 falls outside the range. The error
              // names the record's offset 0 and its word; with a count of 4 the same file drains
              // without error.
              WordSourcePtr r = RenumberSourceCreate(source(1, 3), 0);
              Drain(*r);
            }),
            "Error: document 4 lies outside the database's documents 1 to 3 (do the word files belong to these "
            "document files?) (file \"" + (dir / "a.sfw") + "\", offset 0, word \"A\")\n");
  WordSourcePtr r = RenumberSourceCreate(source(1, 4), 0);
  EXPECT_EQ(Drain(*r).size(), 1u);
  // The offset is that of the record itself, not of its word's first one.
  const std::string a = FreeRec(Pack("A"), 1, 1), b = FreeRec(Pack("BB"), 2, 1), bad = FreeRec(Pack("BB"), 5, 1);
  // The bad record is the third one, at a.size() + b.size(), not at a.size() where the first BB
  // record begins.
  WriteFile(dir / "b.sfw", a + b + bad);
  EXPECT_EQ(FailureOf([&] {
              WordSourcePtr r = RenumberSourceCreate(WordFileSourceCreate(dir / "b.sfw", false, 1, 3), 0);
              Drain(*r);
            }),
            "Error: document 5 lies outside the database's documents 1 to 3 (do the word files belong to these "
            "document files?) (file \"" + (dir / "b.sfw") + "\", offset " + std::to_string(a.size() + b.size()) +
                ", word \"BB\")\n");
}

TEST(WordDump, OneRecordPerInstanceFreeThenLimit) {
  TempDir dir;
  std::string path = dir / "db.uwf";
  // The second creation on the same path adds its records after the first's, so the file holds the
  // free dump followed by the limit dump.
  WordDestPtr free_dump = WordDumpDestCreate(path, false, true);
  PutAll(*free_dump, {MakeWord(Pack("CAT"), {{5, 0x0102, 3, 4}, {6, 1, 1, 1}})});
  WordDestPtr limit_dump = WordDumpDestCreate(path, true, true);
  PutAll(*limit_dump, {MakeWord(Pack("DOG"), {{7, 2, 1, 1}}, 2)});
  // Each instance is its own record, led by the byte count that follows (13). The field 0x0102
  // appears as 1, 2 after the document, and its low byte 0x02 also appears in the second byte
  // because the third argument is true.
  EXPECT_EQ(ReadFile(path), Bytes({13, 0x02, 'C', 'A', 'T', 0, 0, 0, 0, 5, 1, 2, 3, 4,  //
                                   13, 0x01, 'C', 'A', 'T', 0, 0, 0, 0, 6, 0, 1, 1, 1,  //
                                   13, 0x02, 'D', 'O', 'G', 0, 0, 0, 0, 7, 0, 2, 1, 1}));
  WordDestPtr plain = WordDumpDestCreate(dir / "p.uwf", false, false);
  PutAll(*plain, {MakeWord(Pack("CAT"), {{5, 0x0102, 3, 4}})});
  // With the third argument false, the second byte is 0 rather than the field's low byte.
  EXPECT_EQ(ReadFile(dir / "p.uwf")[1], 0);
}

TEST(Status, ProgressLinesEveryIntervalAndTheTotal) {
  std::vector<Word> words = {MakeWord(Pack("ONE"), {{1, 2, 3, 4}}), MakeWord(Pack("TWO"), {{2, 1, 1, 1}}),
                             MakeWord(Pack("SIX"), {{3, 1, 1, 1}})};
  testing::internal::CaptureStderr();
  // Progress goes to stderr. With an interval of 1, each line shows the instance count,
  // occurrences, documents and the instance as doc.field.sentence.word before the word, ends with
  // a newline, and is followed by the total.
  WordDestPtr every = StatusDestCreate(1);
  PutAll(*every, {words[0]});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "00000000 o:0000001 d:0000001 i:000001.0002.03.04 ONE\nTotal Instances: 1 \n");
  // Every second instance, words of one instance each: the words at counts 0 and 2.
  testing::internal::CaptureStderr();
  // An interval of 2 prints only the instances counted 0 and 2. Those lines leave out the instance
  // part and end with a carriage return, so they overwrite one another until the total.
  WordDestPtr second = StatusDestCreate(2);
  PutAll(*second, words);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "00000000 o:0000001 d:0000001 ONE \r00000002 o:0000001 d:0000001 SIX \rTotal Instances: 3 \n");
}
