// Finishing the document files: measuring inputs, the in-place reversal, and joins of TXT and
// CTX databases.
#include "tools/kuvzyub/docloc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/hexfixture.h"
#include "tests/tools/kuvzyub/yubtest.h"
#include "tests/support/process.h"

using namespace yub;
using namespace yubtest;
using kuvztest::ReadFile;
using kuvztest::TempDir;
using kuvztest::WriteFile;

namespace {

// Writes the feature, text and index files of one database under root and then measures them. The
// .cti and .ctx paths are passed on but never written here, so an entry made this way has no
// readable CTI unless a test writes one afterwards.
DocLocEntry Store(const TempDir& dir, const std::string& root, const TextDb& db, bool downward) {
  WriteFile(dir / (root + ".ftr"), Ftr(downward));
  WriteFile(dir / (root + ".txt"), db.txt);
  WriteFile(dir / (root + ".txi"), db.Txi());
  return DocLocEntryMake(dir / (root + ".ftr"), dir / (root + ".txi"), dir / (root + ".cti"), dir / (root + ".txt"),
                         dir / (root + ".ctx"));
}

// The five output paths follow the same order Store passes to DocLocEntryMake: feature, text
// index, CTI, text, CTX.
DocFileSet Output(const TempDir& dir, const std::string& root) {
  return DocFileSet{dir / (root + ".ftr"), dir / (root + ".txi"), dir / (root + ".cti"), dir / (root + ".txt"),
                    dir / (root + ".ctx")};
}

// Splits on '\n'. A last line without a newline is kept, a trailing newline adds no empty line,
// and inner blank lines stay as empty strings. For example, "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Each record gets field 1, holding its text followed by the bytes 0x01 0x0A, and field 3, holding
// "more " and the text. This lets the join tests tell every record apart by its text.
TextDb Records(const std::vector<std::string>& texts) {
  TextDb db;
  for (const std::string& t : texts) db.Add({{1, t + "\x01\x0A"}, {3, "more " + t}});
  return db;
}

}  // namespace

TEST(DocFiles, TextHelperWritesTheAnalysersLayout) {
  TextDb db;
  db.Add({{1, "cat\x01\x0A"}});
  // The index begins with 0x1B, which is 27, the length of db.txt above; the joined-database test
  // likewise reads entry 0 as the text's size. The record entry follows it.
  EXPECT_EQ(db.txt, Bytes({0, 5, 2, 'c', 'a', 't', 1, 0x0A, 2, 0, 8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 7, 0, 0, 0, 0}));
  EXPECT_EQ(db.Txi(), Bytes({0, 0, 0, 0x1B, 0, 0, 0, 9}));
}

TEST(DocFiles, InputsAreMeasured) {
  TempDir dir;
  // An upward database measured from its TXI: two records, counting from document 1, and no CTI
  // because Store never writes one.
  DocLocEntry up = Store(dir, "up", Records({"a", "b"}), false);
  EXPECT_EQ(up.doc_count, 2);
  EXPECT_EQ(up.doc_start, 1u);
  EXPECT_FALSE(up.cti_readable);
  // Only the measured start of a downward database is checked here, not how it is reached.
  DocLocEntry down = Store(dir, "down", Records({"a", "b", "c"}), true);
  EXPECT_EQ(down.doc_count, 3);
  EXPECT_EQ(down.doc_start, 0xFFFFFCu);
  // A CTI, when readable, counts the documents.
  WriteFile(dir / "down.cti", std::string(4 * 6, '\0'));
  // The 24-byte CTI holds six 4-byte entries, and the count comes out at 5 rather than the 3
  // records in the TXI, so a readable CTI takes precedence.
  down = DocLocEntryMake(dir / "down.ftr", dir / "down.txi", dir / "down.cti", "", "");
  EXPECT_TRUE(down.cti_readable);
  EXPECT_EQ(down.doc_count, 5);
  // With none of the files present the count is -1 and the start falls back to 1.
  DocLocEntry none = DocLocEntryMake(dir / "x.ftr", dir / "x.txi", "", "", "");
  EXPECT_EQ(none.doc_count, -1);
  EXPECT_EQ(none.doc_start, 1u);
}

// A feature file is whole when it holds what its counts say: cut anywhere, it is told what
// it lacks.
TEST(DocFiles, EveryCutOfAFeatureFileIsMissingSomething) {
  // The analyser's golden feature file: hex pairs, each line's comment after "#".
  std::string hex;
  // line.find('#') is npos on a line without a comment, and substr then keeps the whole line.
  for (std::string line : Lines(ReadFile(kuvztest::FixturePath("kuvzsift/sample.ftr.hex"))))
    hex += line.substr(0, line.find('#')) + "\n";
  const std::string sample = kuvztest::HexToBytes(hex);
  ASSERT_GT(sample.size(), 50u);
  // Both the analyser's fixture and the helper's Ftr(false) must pass whole, while every proper
  // prefix, down to the empty one, must be reported.
  for (const std::string& whole : {sample, Ftr(false)}) {
    const std::vector<uint8_t> bytes(whole.begin(), whole.end());
    EXPECT_EQ(FeatureFileMissing(bytes), "");
    for (size_t n = 0; n < bytes.size(); ++n)
      EXPECT_NE(FeatureFileMissing(std::vector<uint8_t>(bytes.begin(), bytes.begin() + n)), "") << n;
  }
  const std::vector<uint8_t> bytes(sample.begin(), sample.end());
  // A prefix one byte short of 50 is reported as a short header, not as any later table.
  EXPECT_EQ(FeatureFileMissing(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 49)), "its header takes 50 bytes");
  // Dropping only the last byte leaves the header and earlier tables intact, so the report has to
  // reach the long names.
  const std::string names = FeatureFileMissing(std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
  EXPECT_NE(names.find("long names"), std::string::npos) << names;
  // A stopword table of no offsets, which the server refuses too.
  std::vector<uint8_t> none = bytes;
  // Only these two bytes of the whole fixture are cleared, and that alone must produce the
  // stopword message.
  none[38] = none[39] = 0;
  EXPECT_EQ(FeatureFileMissing(none), "its stopword table has no offsets");
}

TEST(DocFiles, DownwardDatabaseIsReversedInPlace) {
  TempDir dir;
  TextDb db = Records({"one", "two", "three"});
  DocLocEntry in = Store(dir, "db", db, true);
  // A file already named db.tx~ must survive the reversal unchanged, so the reversal cannot use
  // that name for its own work.
  WriteFile(dir / "db.tx~", "a file of the user's");  // no name beside the index is taken
  testing::internal::CaptureStdout();
  FinishDocLoc({in}, Output(dir, "db"), false);
  std::string out = testing::internal::GetCapturedStdout();
  // After reversal, entry 0 still holds the text size and the record entries run last to first,
  // while the record bytes themselves do not move.
  EXPECT_EQ(ReadFile(dir / "db.txi"), BE32(static_cast<uint32_t>(db.txt.size())) + BE32(db.entries[2]) +
                                          BE32(db.entries[1]) + BE32(db.entries[0]));
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(dir / "db.ftr")[42]), 253);
  EXPECT_EQ(ReadFile(dir / "db.txt"), db.txt);  // the record text stays
  // Both lines name the same path on each side, since the feature file and index are rewritten
  // where they lie.
  EXPECT_EQ(out, "Patching " + (dir / "db.ftr") + " -> " + (dir / "db.ftr") + "\nReversing " + (dir / "db.txi") + "\n");
  EXPECT_EQ(ReadFile(dir / "db.tx~"), "a file of the user's");

  // An upward database is left alone.
  DocLocEntry up = Store(dir, "up", db, false);
  // An upward input produces neither a patch nor a reversal: the index and the feature file keep
  // their bytes.
  std::string before = ReadFile(dir / "up.txi");
  FinishDocLoc({up}, Output(dir, "up"), false);
  EXPECT_EQ(ReadFile(dir / "up.txi"), before);
  EXPECT_EQ(ReadFile(dir / "up.ftr"), Ftr(false));
}

TEST(DocFiles, ReversalThatCannotRunFailsBeforeTheFeatureFileIsPatched) {
  TempDir dir;
  DocLocEntry in = Store(dir, "db", Records({"a", "b", "c"}), true);
  // Only the index is redirected to an absent file; the feature file stays at db.ftr and must
  // still hold its downward bytes afterwards.
  in.txi = dir / "gone.txi";
  EXPECT_EQ(FailureOf([&] { FinishDocLoc({in}, Output(dir, "db"), false); }),
            "Error: unable to reverse the index \"" + (dir / "gone.txi") + "\": No such file or directory\n");
  // Ftr(true) is exactly what Store wrote, so a failed reversal leaves the feature file untouched.
  EXPECT_EQ(ReadFile(dir / "db.ftr"), Ftr(true));
}

// 2 records upward and 3 downward: the downward one is copied from its last record back, every
// directory is re-based to the joined file, and entry 0 is the joined text's size.
TEST(DocFiles, JoinedDatabasesFollowOneAnother) {
  TempDir dir;
  TextDb a = Records({"a1", "a2"});
  TextDb b = Records({"b1", "b2", "b3"});
  // The first input is upward, the second downward, and both are joined into the new root "c".
  std::vector<DocLocEntry> in = {Store(dir, "a", a, false), Store(dir, "b", b, true)};
  testing::internal::CaptureStdout();
  FinishDocLoc(in, Output(dir, "c"), false);
  testing::internal::GetCapturedStdout();
  std::string txt = ReadFile(dir / "c.txt"), txi = ReadFile(dir / "c.txi");
  // Six 4-byte entries: the size word followed by one entry for each of the 2 + 3 records.
  ASSERT_EQ(txi.size(), 4u * 6);
  EXPECT_EQ(GetBE32(txi, 0), txt.size());
  // a's records keep their order, while b's follow from its last record back to its first.
  std::vector<std::string> expect = {a.regions[0], a.regions[1], b.regions[2], b.regions[1], b.regions[0]};
  // RecordAt counts records from 1, so k = 1 reads the entry at byte 4.
  for (size_t k = 1; k <= 5; ++k) EXPECT_EQ(RecordAt(txt, txi, k), expect[k - 1]) << k;
  // The directory pairs are copied as they were.
  uint32_t d5 = GetBE32(txi, 20);
  // Entry 5 lies at byte 20 (5 × 4). Its directory is b's first record, which the join writes
  // last, so the joined text must end with those 16 bytes.
  EXPECT_EQ(txt.substr(d5 + 6), b.txt.substr(b.entries[0] + 6, 16));
  EXPECT_EQ(static_cast<uint8_t>(ReadFile(dir / "c.ftr")[42]), 1);
}

TEST(DocFiles, AnInputThatIsAlsoTheOutputIsReadWhileItsSuccessorIsWritten) {
  TempDir dir;
  TextDb a = Records({"a1", "a2"});
  TextDb b = Records({"b1"});
  std::vector<DocLocEntry> in = {Store(dir, "a", a, false), Store(dir, "b", b, false)};
  testing::internal::CaptureStdout();
  // The output root "a" is also the first input's root.
  std::string message = FailureOf([&] { FinishDocLoc(in, Output(dir, "a"), false); });
  std::string out = testing::internal::GetCapturedStdout();
  ASSERT_EQ(message, "");
  // The inputs are read under their names while the joined files are written beside them.
  EXPECT_EQ(out.find("temp copy"), std::string::npos) << out;
  std::string txt = ReadFile(dir / "a.txt"), txi = ReadFile(dir / "a.txi");
  EXPECT_EQ(RecordAt(txt, txi, 1), a.regions[0]);
  EXPECT_EQ(RecordAt(txt, txi, 2), a.regions[1]);
  EXPECT_EQ(RecordAt(txt, txi, 3), b.regions[0]);
  // No backup names beside the index are left behind once the join is done.
  EXPECT_FALSE(std::filesystem::exists(dir / "a.tx~"));
  EXPECT_FALSE(std::filesystem::exists(dir / "a.tx~~"));
}

TEST(DocFiles, JoinRefusesDirectoriesItCannotHold) {
  TempDir dir;
  TextDb big;
  std::vector<std::pair<uint16_t, std::string>> fields;
  // 129 fields give the record 129 directory pairs, one more than the join accepts.
  for (int i = 0; i < 129; ++i) fields.push_back({static_cast<uint16_t>(i + 1), "x"});
  big.Add(fields);
  // The oversized database is the second input, so the error names big.txt and not a.txt.
  std::vector<DocLocEntry> in = {Store(dir, "a", Records({"a"}), false), Store(dir, "big", big, false)};
  testing::internal::CaptureStdout();
  std::string message = FailureOf([&] { FinishDocLoc(in, Output(dir, "c"), false); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Error: the record at offset 185 of \"" + (dir / "big.txt") +
                         "\" has 129 directory pairs, more than 128\n");
  // A directory pointing outside its file.
  TextDb bad = Records({"x"});
  // Entry 0 is moved to 5000, past the end of this small text file.
  bad.entries[0] = 5000;
  // Only the second input is replaced; the first stays the good one-record database.
  in[1] = Store(dir, "bad", bad, false);
  testing::internal::CaptureStdout();
  message = FailureOf([&] { FinishDocLoc(in, Output(dir, "c"), false); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Error: bad record directory at offset 1388 of \"" + (dir / "bad.txt") + "\"\n");
}

namespace {

// Low byte first. For example, LE16(0x1234) gives 0x34 0x12, and LE32 puts the low 16 bits before
// the high ones.
std::string LE16(uint32_t v) { return Bytes({static_cast<int>(v & 0xFF), static_cast<int>(v >> 8 & 0xFF)}); }
std::string LE32(uint32_t v) { return LE16(v) + LE16(v >> 16); }

// A CTX and CTI: a 100-byte head, then records of text bytes and a directory of
// (field, bit count) entries; CTI entries are little-endian.
struct CtxDb {
  // The head is 100 'H' bytes, so the first record's text starts at offset 100.
  std::string ctx = std::string(100, 'H');
  std::vector<uint32_t> entries;
  // Appends the text, records the offset where the directory starts, then writes the directory's
  // byte length (3 per field) and each field as 1 byte plus an LE16 bit count. For a fresh
  // database with 8 bytes of text, the entry is 108.
  void Add(const std::string& text, const std::vector<std::pair<uint8_t, uint32_t>>& fields) {
    ctx += text;
    entries.push_back(static_cast<uint32_t>(ctx.size()));
    ctx += LE16(static_cast<uint32_t>(3 * fields.size()));
    for (const auto& f : fields) ctx += std::string(1, static_cast<char>(f.first)) + LE16(f.second);
    ctx += "TRAILER";  // data after a directory is not copied
  }
  // The leading word is an arbitrary value; the joined CTI below begins with zero instead, so it
  // is not copied.
  std::string Cti() const {
    std::string cti = LE32(0xC0FFEE);
    for (uint32_t e : entries) cti += LE32(e);
    return cti;
  }
};

}  // namespace

TEST(DocFiles, CtxDatabasesAreJoinedWithTheirHead) {
  TempDir dir;
  CtxDb a, b;
  a.Add("abcdefgh", {{1, 30}, {2, 34}});  // 64 bits: 8 bytes
  b.Add("xyz", {{1, 17}});                 // 17 bits: 3 bytes
  b.Add("pq", {{4, 9}});
  for (auto [name, db] : {std::pair{"a", &a}, std::pair{"b", &b}}) {
    WriteFile(dir / (std::string(name) + ".ftr"), Ftr(false));
    WriteFile(dir / (std::string(name) + ".ctx"), db->ctx);
    WriteFile(dir / (std::string(name) + ".cti"), db->Cti());
  }
  std::vector<DocLocEntry> in;
  for (const char* name : {"a", "b"}) {
    std::string r = dir / name;
    // Only the feature, CTI and CTX files exist for these roots; the TXI and TXT paths name
    // nothing.
    in.push_back(DocLocEntryMake(r + ".ftr", r + ".txi", r + ".cti", r + ".txt", r + ".ctx"));
    EXPECT_TRUE(in.back().cti_readable);
  }
  testing::internal::CaptureStdout();
  // The last argument set to true makes the join cover the CTX and CTI files.
  FinishDocLoc(in, Output(dir, "c"), true);
  testing::internal::GetCapturedStdout();
  std::string ctx = ReadFile(dir / "c.ctx");
  // The head is written once. Each record's text is followed by its own directory, while b's head
  // and every TRAILER are dropped.
  std::string expect = std::string(100, 'H') + "abcdefgh" + LE16(6) + "\x01" + LE16(30) + "\x02" + LE16(34) + "xyz" +
                       LE16(3) + "\x01" + LE16(17) + "pq" + LE16(3) + "\x04" + LE16(9);
  EXPECT_EQ(ctx, expect);
  // The entries are worked from the layout: 108 = 100 + 8 bytes of text; 119 adds a's 8-byte
  // directory (2 + 2 × 3) and "xyz"; 126 adds b's first 5-byte directory and "pq".
  EXPECT_EQ(ReadFile(dir / "c.cti"), LE32(0) + LE32(108) + LE32(100 + 8 + 8 + 3) + LE32(100 + 8 + 8 + 3 + 5 + 2));

  CtxDb many;
  std::vector<std::pair<uint8_t, uint32_t>> fields(129, {1, 8});
  many.Add(std::string(129, 'm'), fields);
  // b's files are replaced in place, so the entries made above now read the 129-field record.
  WriteFile(dir / "b.ctx", many.ctx);
  WriteFile(dir / "b.cti", many.Cti());
  testing::internal::CaptureStdout();
  std::string message = FailureOf([&] { FinishDocLoc(in, Output(dir, "c"), true); });
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(message, "Fatal error: Field count (129) exceeds 128\n");
}
