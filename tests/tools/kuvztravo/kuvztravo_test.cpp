// End-to-end runs of kuvztravo: results checked against GNU sort, merge plans, the files a
// run leaves behind, and its failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/localuser.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using kuvztest::ReadFile;
using kuvztest::RunProgram;
using kuvztest::SpawnOptions;
using kuvztest::WriteFile;
using Result = kuvztest::RunResult;

// --- records ----------------------------------------------------------------------------

using Records = std::vector<std::string>;

// Concatenates records into the file image a run reads or writes; comparing Join of the split
// output with the output itself shows that the split accounted for every byte.
std::string Join(const Records& recs) {
  std::string s;
  for (const std::string& r : recs) s += r;
  return s;
}

// Each record's first byte counts the bytes after it, so a record spans that count plus one:
// "\x02AB" is 3 bytes. substr stops at the end of the data, so a last record cut short comes out
// shorter.
Records SplitPrefixed(const std::string& data) {
  Records recs;
  for (size_t i = 0; i < data.size();) {
    size_t len = static_cast<unsigned char>(data[i]) + 1;
    recs.push_back(data.substr(i, len));
    i += len;
  }
  return recs;
}

// Cuts the data into records of r bytes; bytes left over at the end, fewer than r, are dropped.
Records SplitFixed(const std::string& data, size_t r) {
  Records recs;
  for (size_t i = 0; i + r <= data.size(); i += r) recs.push_back(data.substr(i, r));
  return recs;
}

// The length byte is the body's size as a char; the bodies made in this file stay under 256 bytes,
// so the byte holds the whole length.
std::string Prefixed(const std::string& body) { return std::string(1, char(body.size())) + body; }

// With an empty alphabet every byte is drawn from the generator's low 8 bits, so any value 0 to
// 255 appears; otherwise each byte is a character of the alphabet.
std::string RandomBytes(std::mt19937& rng, size_t n, const std::string& alphabet = "") {
  std::string s(n, '\0');
  for (char& c : s)
    c = alphabet.empty() ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
  return s;
}

// The record shapes that Generate makes, each paired in the cases below with the kuvztravo options
// that sort it.
enum class Gen { cFREE_WORDS, cFEW_WORDS, cLIMIT_TERMS, cWHOLE, cFIXED16 };

// About `bytes` bytes of records of the given kind.
Records Generate(Gen gen, size_t bytes, unsigned seed) {
  // A fixed seed gives the same records on every run, so a failing case can be repeated.
  std::mt19937 rng(seed);
  Records recs;
  size_t total = 0;
  // Word bytes include high values, to check that bytes compare unsigned.
  const std::string letters = "ABCDEFGH\x80\xfe";
  // Records are added until the total reaches the target, so the data overshoots it by at most one
  // record.
  while (total < bytes) {
    std::string r;
    switch (gen) {
      // The body is 1 to 10 word bytes followed by 7 trailing bytes, which is what /EK:7 treats as
      // the end key.
      case Gen::cFREE_WORDS:  // word, document (3), field (2), sentence, word number
        r = Prefixed(RandomBytes(rng, 1 + rng() % 10, letters) +
                     RandomBytes(rng, 7, "\x00\x01\x02"));
        break;
      // Words are 1 to 3 letters of A and B (2 + 4 + 8 = 14 words) and the 7 trailing bytes each
      // take one of two values (128 endings), so at most 1,792 distinct records occur and /STRIP
      // has many duplicates to remove.
      case Gen::cFEW_WORDS:  // many identical records
        r = Prefixed(RandomBytes(rng, 1 + rng() % 3, "AB") + RandomBytes(rng, 7, "\x01\x02"));
        break;
      // The body is 2 field bytes, 1 to 12 term bytes and 5 trailing bytes, matching the 5-byte
      // end key of /EK:5.
      case Gen::cLIMIT_TERMS:  // field (2), term, document (3), sentence, word number
        r = Prefixed(RandomBytes(rng, 2, "\x00\x01") + RandomBytes(rng, 1 + rng() % 12, letters) +
                     RandomBytes(rng, 5, "\x00\x07"));
        break;
      // Bodies of 0 to 29 bytes, half from "ab" and half of any byte; a body of 0 bytes makes a
      // record that is only its length byte.
      case Gen::cWHOLE:
        r = Prefixed(RandomBytes(rng, rng() % 30, rng() % 2 ? "" : "ab"));
        break;
      // Fixed records of 16 bytes with no length byte; bytes 4 to 9 come from three letters, so
      // 3^6 = 729 different keys occur.
      case Gen::cFIXED16:  // the key bytes 4..9 repeat often
        r = RandomBytes(rng, 4) + RandomBytes(rng, 6, "xyz") + RandomBytes(rng, 6);
        break;
    }
    total += r.size();
    recs.push_back(r);
  }
  return recs;
}

// Two lowercase hex digits per byte: comparing hex strings in the C locale orders them as the
// bytes compare unsigned, prefixes first, and no blank or newline can appear inside a column.
std::string Hex(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string h;
  for (unsigned char c : s) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

// How a record becomes a line for GNU sort: columns separated by one blank.
struct LineView {
  // cWHOLE gives the body without its length byte as one column; cEND_KEY splits the body into the
  // bytes before the last e and the last e bytes; cFIXED_KEY gives the len key bytes from start,
  // then the whole record.
  enum Kind { cWHOLE, cEND_KEY, cFIXED_KEY } kind;
  // e is the end-key length; start and len place the key inside a fixed record.
  int e = 0, start = 0, len = 0;

  // For cEND_KEY with e = 7, a body of "AB" plus seven trailing bytes becomes "4142", a blank,
  // then the 14 hex digits of the trailing bytes.
  std::string Line(const std::string& rec) const {
    if (kind == cWHOLE) return Hex(rec.substr(1));
    if (kind == cFIXED_KEY) return Hex(rec.substr(start, len)) + " " + Hex(rec);
    const std::string body = rec.substr(1);
    return Hex(body.substr(0, body.size() - e)) + " " + Hex(body.substr(body.size() - e));
  }
};

// The text before the first blank; a line without a blank is returned whole.
std::string KeyColumn(const std::string& line) { return line.substr(0, line.find(' ')); }

// Each line ends in a newline, as in sort's output; the newline is not kept, and empty lines stay
// as empty strings.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

// Parses the decimal number right after the first occurrence of the label (strtol skips the
// blank); -1 when the label is absent, so comparisons with expected counts fail visibly.
long ReportValue(const std::string& report, const std::string& label) {
  size_t at = report.find(label);
  if (at == std::string::npos) return -1;
  return strtol(report.c_str() + at + label.size(), nullptr, 10);
}

// Finds the nth occurrence of the label, counting from 0, each search starting one byte past the
// last match, and returns the rest of its line; "" if there are fewer occurrences.
std::string ReportText(const std::string& report, const std::string& label, int nth = 0) {
  size_t at = 0;
  for (int i = 0; i <= nth; ++i) {
    at = report.find(label, i == 0 ? 0 : at + 1);
    if (at == std::string::npos) return "";
  }
  at += label.size();
  return report.substr(at, report.find('\n', at) - at);
}

// --- fixture ----------------------------------------------------------------------------

class Travo : public ::testing::Test {
 protected:
  // The temporary folder lies inside the test folder, so Run can check after every run that
  // nothing was left in it; the program's path comes from the KUVZTRAVO_PROGRAM macro.
  void SetUp() override {
    dir_ = folder_.path();
    tmp_ = folder_ / "tmp";
    fs::create_directory(tmp_);
    program_ = KUVZTRAVO_PROGRAM;
  }

  // Runs start in the test folder with TMPDIR set to tmp_, so the program's temporary files land
  // where the test can count them.
  SpawnOptions InFolder() const {
    SpawnOptions o;
    o.cwd = dir_;
    o.env["TMPDIR"] = tmp_;
    return o;
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  // Runs kuvztravo in the test folder with TMPDIR set to an empty folder, which must be empty
  // again afterwards, whatever the outcome.
  Result Run(const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{program_};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions options = InFolder();
    // Extra variables are set after TMPDIR, so a case can replace TMPDIR itself, as the case
    // without a temporary directory does.
    for (const auto& [name, value] : env) options.env[name] = value;
    Result r = RunProgram(argv, "", std::chrono::seconds(240), options);
    // Checked after every run, whether it succeeded or failed.
    EXPECT_TRUE(fs::is_empty(tmp_)) << "temporary files left behind";
    // A plain file named nul in the working folder would mean output meant for the null device was
    // written as an ordinary file.
    EXPECT_FALSE(fs::exists(Path("nul"))) << "\"nul\" must be the null device";
    return r;
  }

  // GNU sort over the lines of the records, in the C locale.
  std::vector<std::string> GnuSort(const Records& recs, const LineView& view,
                                   const std::vector<std::string>& sortArgs) {
    // One line per input record goes to a file that /usr/bin/sort sorts with a blank as column
    // separator; LC_ALL=C makes it compare bytes rather than by locale collation.
    std::string text;
    for (const std::string& r : recs) text += view.Line(r) + "\n";
    WriteFile(Path("lines"), text);
    std::vector<std::string> argv{"/usr/bin/sort", "-t", " "};
    argv.insert(argv.end(), sortArgs.begin(), sortArgs.end());
    argv.insert(argv.end(), {"-o", Path("lines.sorted"), Path("lines")});
    SpawnOptions o;
    o.env["LC_ALL"] = "C";
    Result r = RunProgram(argv, "", std::chrono::seconds(120), o);
    EXPECT_EQ(r.status, 0) << r.err;
    return Lines(ReadFile(Path("lines.sorted")));
  }

  kuvztest::TempDir folder_;
  std::string dir_, tmp_, program_;
};

// --- against GNU sort ---------------------------------------------------------------------

struct SortCase {
  const char* name;
  Gen gen;
  std::vector<std::string> options;
  LineView view;
  std::vector<std::string> sortArgs;
  bool keyOnly;  // the key is part of the record: equal keys may come in any order
  // The fewest merge passes the report must show for the case.
  int minPasses;
};

// gtest prints the case by its name instead of dumping its fields.
void PrintTo(const SortCase& c, std::ostream* os) { *os << c.name; }

class TravoAgainstGnuSort : public Travo, public ::testing::WithParamInterface<SortCase> {};

TEST_P(TravoAgainstGnuSort, SameOrder) {
  const SortCase& c = GetParam();
  // 2,500,000 bytes with /MEM:1 in the options make several chunks, which the merge-order check
  // below relies on.
  const Records input = Generate(c.gen, 2500000, 11);
  WriteFile(Path("in"), Join(input));
  std::vector<std::string> args{Path("in"), Path("out")};
  args.insert(args.end(), c.options.begin(), c.options.end());
  Result r = Run(args);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_GE(ReportValue(r.out, "Merge Passes:"), c.minPasses) << r.out;
  EXPECT_GT(ReportValue(r.out, "Merge Order:"), 1) << "the input must make several chunks";
  EXPECT_EQ(ReportValue(r.out, "Records Processed:"), static_cast<long>(input.size()));

  const std::string out = ReadFile(Path("out"));
  // Fixed-length output is cut into 16-byte records; every other kind is split by its length
  // bytes.
  const Records got = c.gen == Gen::cFIXED16 ? SplitFixed(out, 16) : SplitPrefixed(out);
  ASSERT_EQ(Join(got), out);
  std::vector<std::string> ours;
  for (const std::string& rec : got) ours.push_back(c.view.Line(rec));
  std::vector<std::string> theirs = GnuSort(input, c.view, c.sortArgs);
  ASSERT_EQ(ours.size(), theirs.size());
  // Where the key is the whole line, ties are identical lines, so the complete order must equal
  // sort's.
  if (!c.keyOnly) {
    EXPECT_TRUE(ours == theirs);
    return;
  }
  // Only the key column is compared: records with equal keys may come in another order than sort
  // gives them.
  for (size_t i = 0; i < ours.size(); ++i)
    ASSERT_EQ(KeyColumn(ours[i]), KeyColumn(theirs[i])) << "record " << i;
  // Nothing lost or invented: every record written is one of the input.
  std::vector<std::string> in = input, written = got;
  std::sort(in.begin(), in.end());
  std::sort(written.begin(), written.end());
  // Without /STRIP the sorted input and output hold the same records; with it, std::includes on
  // the sorted lists checks that the output is a sub-multiset of the input.
  if (ours.size() == input.size())
    EXPECT_TRUE(in == written);
  else
    EXPECT_TRUE(std::includes(in.begin(), in.end(), written.begin(), written.end()));
}

// Aggregate order is kind, e, start, len.
const LineView kEnd7{LineView::cEND_KEY, 7};
const LineView kEnd5{LineView::cEND_KEY, 5};
const LineView kWhole{LineView::cWHOLE};
// The key is the six bytes 4 to 9 of each 16-byte record.
const LineView kFixedKey{LineView::cFIXED_KEY, 0, 4, 6};
// The key is all 16 bytes, so both columns of a line hold the same hex.
const LineView kFixedAll{LineView::cFIXED_KEY, 0, 0, 16};

// Each case pairs kuvztravo options with sort options that order the lines alike: /D with -r,
// /STRIP with -u, and /EKF's end key first with -k2,2 before -k1,1. The last argument names each
// test after its case.
INSTANTIATE_TEST_SUITE_P(
    Keys, TravoAgainstGnuSort,
    ::testing::Values(SortCase{"FreeWordsEndKey",
                               Gen::cFREE_WORDS,
                               {"/EK:7", "/MEM:1"},
                               kEnd7,
                               {"-k1,1", "-k2,2"},
                               false,
                               1},
                      SortCase{"LimitTermsEndKeyDashOptions",
                               Gen::cLIMIT_TERMS,
                               {"-ek:5", "-mem:1"},
                               kEnd5,
                               {"-k1,1", "-k2,2"},
                               false,
                               1},
                      SortCase{"EndKeyFirst",
                               Gen::cFREE_WORDS,
                               {"/EKF:7", "/MEM:1"},
                               kEnd7,
                               {"-k2,2", "-k1,1"},
                               false,
                               1},
                      SortCase{"WholeRecord", Gen::cWHOLE, {"/MEM:1"}, kWhole, {}, false, 1},
                      SortCase{"Descending",
                               Gen::cFREE_WORDS,
                               {"/EK:7", "/D", "/MEM:1"},
                               kEnd7,
                               {"-r", "-k1,1", "-k2,2"},
                               false,
                               1},
                      SortCase{"Strip",
                               Gen::cFEW_WORDS,
                               {"/EK:7", "/STRIP", "/MEM:1"},
                               kEnd7,
                               {"-u", "-k1,1", "-k2,2"},
                               false,
                               1},
                      SortCase{"StripDescendingWhole",
                               Gen::cWHOLE,
                               {"/STRIP", "/D", "/MEM:1"},
                               kWhole,
                               {"-u", "-r"},
                               false,
                               1},
                      SortCase{"FixedPartialKey",
                               Gen::cFIXED16,
                               {"/FIX:16:4:6", "/MEM:1"},
                               kFixedKey,
                               {"-k1,1"},
                               true,
                               1},
                      SortCase{"FixedPartialKeyDescendingStrip",
                               Gen::cFIXED16,
                               {"/FIX:16:4:6", "/D", "/STRIP", "/MEM:1"},
                               kFixedKey,
                               {"-r", "-u", "-k1,1"},
                               true,
                               1},
                      // A large ALPHA makes the merge binary, so three chunks take two passes.
                      SortCase{"FixedSeveralPasses",
                               Gen::cFIXED16,
                               {"/FIX:16", "/MEM:1", "/ALPHA:300000"},
                               kFixedAll,
                               {"-k1,1"},
                               false,
                               2},
                      SortCase{"StripSeveralPassesVerified",
                               Gen::cFEW_WORDS,
                               {"/EK:7", "/STRIP", "/MEM:1", "/ALPHA:300000", "/V:RWS"},
                               kEnd7,
                               {"-u", "-k1,1", "-k2,2"},
                               false,
                               2}),
    [](const ::testing::TestParamInfo<SortCase>& info) { return std::string(info.param.name); });

// --- merge plans --------------------------------------------------------------------------

// /NOSORT on fixed 4-byte records in falling order: every record is a run of its own, so the
// scan finds one chunk per record.
TEST_F(Travo, NoSortMergeOrders) {
  const struct {
    int chunks;
    std::vector<std::string> options;
    // With no chunks at all the report still shows one pass of order 1.
    long passes, order;  // the order reported is the last pass's
  } cases[] = {{0, {}, 1, 1},
               {1, {}, 1, 1},
               {10, {}, 1, 10},
               {5000, {}, 2, 71},
               {5000, {"/MEM:1"}, 2, 71},
               {5000, {"/MEM:1", "/ALPHA:1"}, 2, 71},
               // 32 MB and a tiny ALPHA plan one pass, but the order stops at 1499: four
               // chunks are left for a second pass.
               {5000, {"/ALPHA:1"}, 2, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.chunks << " chunks " << ::testing::PrintToString(c.options));
    std::string data, sorted;
    // Numbers from chunks down to 1 are written as 4-byte records, while sorted is built by
    // prepending, so it ends up rising: for 3 chunks the data holds 3, 2, 1 and sorted holds 1, 2,
    // 3.
    for (int i = c.chunks; i >= 1; --i) {
      // Big-endian bytes make byte comparison agree with numeric order.
      const char rec[4] = {char(i >> 24), char(i >> 16), char(i >> 8), char(i)};
      data.append(rec, 4);
      sorted.insert(0, rec, 4);
    }
    WriteFile(Path("runs"), data);
    // With no offset file given, the chunks come from the scan of /NOSORT.
    std::vector<std::string> args{Path("runs"), Path("out"), "/NOSORT", "/FIX:4"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(ReportValue(r.out, "Merge Passes:"), c.passes);
    EXPECT_EQ(ReportValue(r.out, "Merge Order:"), c.order);
    // The merge read the input: its records are the ones processed.
    EXPECT_EQ(ReportValue(r.out, "Bytes Processed:"), 4 * c.chunks);
    EXPECT_EQ(ReportValue(r.out, "Records Processed:"), c.chunks);
    EXPECT_TRUE(ReadFile(Path("out")) == sorted);
    EXPECT_TRUE(fs::exists(Path("runs")));  // the input stays without /K
  }
}

TEST_F(Travo, SingleChunkAndEmptyInput) {
  // Three short records make a single chunk, so the run sorts in memory and merges once with order
  // 1.
  WriteFile(Path("in"), Prefixed("BB") + Prefixed("A") + Prefixed("C"));
  Result r = Run({Path("in"), Path("out")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(Path("out")), Prefixed("A") + Prefixed("BB") + Prefixed("C"));
  EXPECT_EQ(ReportValue(r.out, "Merge Passes:"), 1);
  EXPECT_EQ(ReportValue(r.out, "Merge Order:"), 1);
  EXPECT_NE(r.out.find("TRAVO386 started: "), std::string::npos);
  EXPECT_NE(r.out.find("Command Line: " + program_ + " " + Path("in")), std::string::npos);

  // An empty input still replaces the old output with an empty file.
  WriteFile(Path("empty"), "");
  WriteFile(Path("out"), "old contents");
  r = Run({Path("empty"), Path("out")});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(Path("out")));
  EXPECT_EQ(fs::file_size(Path("out")), 0u);
  EXPECT_EQ(ReportValue(r.out, "Merge Order:"), 1);
}

// /NOMERGE leaves the sorted chunks and their offsets; /NOSORT with that offset file merges
// them into the same result as one whole run.
TEST_F(Travo, NoMergeThenNoSort) {
  const Records input = Generate(Gen::cFREE_WORDS, 2500000, 5);
  WriteFile(Path("in"), Join(input));
  // The result of sorting and merging in one run, which the two-step run must reproduce.
  Result whole = Run({Path("in"), Path("whole"), "/EK:7", "/MEM:1"});
  ASSERT_EQ(whole.status, 0) << whole.out;

  // The third file name receives the chunk offsets.
  Result sorted = Run({Path("in"), Path("chunks"), Path("offsets"), "/EK:7", "/MEM:1", "/NOMERGE"});
  ASSERT_EQ(sorted.status, 0) << sorted.out;
  const std::string offsets = ReadFile(Path("offsets"));
  // Offsets are 4 bytes each; at least two of them means at least two chunks.
  ASSERT_GE(offsets.size(), 8u);  // several chunks
  ASSERT_EQ(offsets.size() % 4, 0u);
  EXPECT_EQ(offsets.substr(0, 4), std::string(4, '\0'));
  // Sorting each chunk reorders records without adding or dropping bytes.
  EXPECT_EQ(fs::file_size(Path("chunks")), fs::file_size(Path("in")));

  // The merge runs without /MEM, since the offsets already fix the chunks.
  Result merged = Run({Path("chunks"), Path("merged"), Path("offsets"), "/EK:7", "/NOSORT"});
  ASSERT_EQ(merged.status, 0) << merged.out;
  // One offset per chunk, and the merge takes all chunks in one pass.
  EXPECT_EQ(ReportValue(merged.out, "Merge Order:"), static_cast<long>(offsets.size() / 4));
  EXPECT_TRUE(ReadFile(Path("merged")) == ReadFile(Path("whole")));
  EXPECT_TRUE(fs::exists(Path("chunks")) && fs::exists(Path("offsets")));

  // Without an offset file the offsets go to the null device.
  Result lost = Run({Path("in"), Path("chunks2"), "/EK:7", "/MEM:1", "/NOMERGE"});
  ASSERT_EQ(lost.status, 0) << lost.out;
  // The chunks do not depend on whether their offsets are kept.
  EXPECT_TRUE(ReadFile(Path("chunks2")) == ReadFile(Path("chunks")));
}

// The chunks are sorted on several threads, and the files are exactly those that one thread
// writes: also where records with equal keys differ (a partial fixed key, whose order among
// equals is the quicksort's own) and with /NOMERGE, whose chunks and offsets are the output.
TEST_F(Travo, ThreadsWriteTheSameFiles) {
  const struct {
    const char* name;
    Gen gen;
    std::vector<std::string> options;
    bool noMerge;
  } cases[] = {
      {"free words", Gen::cFREE_WORDS, {"/EK:7"}, false},
      {"free words, no merge", Gen::cFREE_WORDS, {"/EK:7", "/NOMERGE"}, true},
      {"partial fixed key, strip", Gen::cFIXED16, {"/FIX:16:4:6", "/STRIP"}, false},
      {"partial fixed key, no merge", Gen::cFIXED16, {"/FIX:16:4:6", "/NOMERGE"}, true},
      {"limit terms, end key first, descending", Gen::cLIMIT_TERMS, {"/EKF:5", "/D"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 6,000,000 bytes with /MEM:4 give more than one chunk for the threads to share.
    WriteFile(Path("in"), Join(Generate(c.gen, 6000000, 17)));
    std::string files[2];
    // The same input sorted with 1 and then 4 threads, and the two results compared byte for byte.
    for (int threads : {1, 4}) {
      const std::string n = std::to_string(threads);
      std::vector<std::string> args{Path("in"), Path("out" + n)};
      if (c.noMerge) args.push_back(Path("offsets" + n));
      args.push_back("/MEM:4");  // two chunks of about 300,000 records
      args.insert(args.end(), c.options.begin(), c.options.end());
      // The thread count is taken from KUVZTRAVO_THREADS and echoed on the error stream.
      Result r = Run(args, {{"KUVZTRAVO_THREADS", n}});
      ASSERT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.err.find("Sort threads: " + n + "\n"), std::string::npos) << r.err;
      // Output and offsets are joined with "|" so a single comparison covers both.
      files[threads == 1 ? 0 : 1] = ReadFile(Path("out" + n)) + "|" +
                                    (c.noMerge ? ReadFile(Path("offsets" + n)) : "");
    }
    EXPECT_GT(files[0].size(), 10000u);  // /STRIP keeps one record of each of 729 keys
    EXPECT_TRUE(files[0] == files[1]);
  }
  // A value that is not a number ends the run with status 1 and a message on standard output.
  Result bad = Run({Path("in"), Path("out"), "/MEM:4"}, {{"KUVZTRAVO_THREADS", "many"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("KUVZTRAVO_THREADS must be a number from 1 to 64\n"), std::string::npos)
      << bad.out;
}

TEST_F(Travo, KillRemovesInputs) {
  WriteFile(Path("in"), Join(Generate(Gen::cWHOLE, 300000, 3)));
  const std::string expect = ReadFile(Path("in"));
  // /K removes the input once the sorted output is written.
  Result r = Run({Path("in"), Path("out"), "/K", "/MEM:1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(Path("in")));
  EXPECT_EQ(fs::file_size(Path("out")), expect.size());

  WriteFile(Path("runs"), Prefixed("B") + Prefixed("C") + Prefixed("A"));
  // Two offsets, 0 and 4, little-endian: the chunk "\x01B\x01C" takes bytes 0 to 3 and the chunk
  // "\x01A" starts at byte 4.
  WriteFile(Path("runs.off"), std::string("\0\0\0\0\4\0\0\0", 8));
  // -k is the dash form of /K, and it removes the offset file as well as the data.
  r = Run({Path("runs"), Path("out"), Path("runs.off"), "/NOSORT", "-k"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(Path("out")), Prefixed("A") + Prefixed("B") + Prefixed("C"));
  EXPECT_FALSE(fs::exists(Path("runs")));
  EXPECT_FALSE(fs::exists(Path("runs.off")));

  // An input another user put at the name (in a shared folder) is sorted but not removed.
  kuvztest::LocalUser other("kuvztrk");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  WriteFile(Path("theirs"), Join(Generate(Gen::cWHOLE, 1000, 3)));
  // The file is handed to the second user while the test still writes the folder, so only its
  // owner differs.
  ASSERT_TRUE(other.Own(Path("theirs")));
  r = Run({Path("theirs"), Path("out"), "/K", "/MEM:1"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(Path("theirs")));
  EXPECT_NE(r.out.find("is not removed: it is not the running user's own"), std::string::npos) << r.out;
}

TEST_F(Travo, WordsortControlFile) {
  WriteFile(Path("words.ofw"), Join(Generate(Gen::cFREE_WORDS, 200000, 9)));
  WriteFile(Path("build.ctl"), "/* build of the test database\nCVR data.cvr\nofw " +
                                   Path("words.ofw") + " /* free-text words\r\nSFW " +
                                   Path("words.sfw") + "\n");
  Result r = Run({"OFW", "SFW", "/WS:" + Path("build.ctl")});
  ASSERT_EQ(r.status, 0) << r.out;
  Result direct = Run({Path("words.ofw"), Path("direct"), "/EK:7"});
  ASSERT_EQ(direct.status, 0) << direct.out;
  EXPECT_TRUE(ReadFile(Path("words.sfw")) == ReadFile(Path("direct")));
}

// --- checksums ------------------------------------------------------------------------------

uint32_t Sum4(const std::string& data) {
  // Byte k is shifted by 8 * (k % 4), which sums the data as little-endian 32-bit words, wrapping
  // at 2^32: "\x01\x02" sums to 0x0201.
  uint32_t sum = 0;
  for (size_t k = 0; k < data.size(); ++k)
    sum += static_cast<uint32_t>(static_cast<unsigned char>(data[k])) << (8 * (k % 4));
  return sum;
}

// The plain sum of all bytes, wrapping at 2^32.
uint32_t Sum1(const std::string& data) {
  uint32_t sum = 0;
  for (unsigned char c : data) sum += c;
  return sum;
}

TEST_F(Travo, ChecksumsOfInputAndOutput) {
  WriteFile(Path("in"), Join(Generate(Gen::cLIMIT_TERMS, 1500000, 4)));
  Result r = Run({Path("in"), Path("out"), "/EK:5", "/MEM:1", "/V:IOD"});
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string in = ReadFile(Path("in")), out = ReadFile(Path("out"));
  // The report gives checksums in hex, those of the input first and of the output second, hence
  // occurrences 0 and 1.
  EXPECT_EQ(strtoul(ReportText(r.out, "Checksum4:", 0).c_str(), nullptr, 16), Sum4(in));
  EXPECT_EQ(strtoul(ReportText(r.out, "Checksum1:", 0).c_str(), nullptr, 16), Sum1(in));
  EXPECT_EQ(strtoul(ReportText(r.out, "Checksum4:", 1).c_str(), nullptr, 16), Sum4(out));
  EXPECT_EQ(strtoul(ReportText(r.out, "Checksum1:", 1).c_str(), nullptr, 16), Sum1(out));
  EXPECT_EQ(r.out.find("did not match"), std::string::npos);
}

// --- failures -----------------------------------------------------------------------------

TEST_F(Travo, Failures) {
  const std::string valid = Join(Generate(Gen::cFREE_WORDS, 2500000, 2));
  // 100 runs of one record of the largest fixed length.
  std::string bigRecords;
  // Fill values fall from 100 to 1, so with /NOSORT every record is lower than the one before it
  // and forms a run of its own.
  for (int i = 100; i > 0; --i) bigRecords += std::string(21162, char(i));
  // In the first case "\x02A" is cut from "\x02AB": its length byte promises 3 bytes and only 2
  // are there. In the second, "\x20" promises 32 bytes after it, 33 in all, while 4 remain after
  // the valid data. The 1-byte case is 444,416 records that are only a length byte of 0. With
  // /STRIP one of the two equal records is dropped, so the output's byte sum cannot equal the
  // input's.
  const struct {
    const char* name;
    std::string data;
    std::vector<std::string> options;
    std::string message;
    // When set, the output path given is the input's own.
    bool outputIsInput = false;
    std::map<std::string, std::string> env = {};
  } cases[] = {
      // The file, the record's offset and its lengths are named.
      {"record cut at the end",
       Prefixed("AB").substr(0, 2),
       {},
       "Error, short record at end of file " + Path("in") + ": the record at offset 0 has 3 bytes, the file ends after 2\n"},
      // The last record is cut after several chunks have gone to temporary files.
      {"record cut after chunks",
       valid + "\x20"
               "ABC",
       {"/EK:7", "/MEM:1"},
       "Error, short record at end of file " + Path("in") + ": the record at offset " + std::to_string(valid.size()) +
           " has 33 bytes, the file ends after 4\n"},
      {"record cut, found by the scan",
       Prefixed("ABCDEFGH") + Prefixed("ABCDEFGH").substr(0, 5),
       {"/EK:7", "/NOSORT"},
       "Error, short record at end of file " + Path("in") + ": the record at offset 9 has 9 bytes, the file ends after 5\n"},
      {"too short for the end key",
       Prefixed("ABCDEFGH") + Prefixed("ABCDEF"),
       {"/EK:7"},
       "Error: short record found in " + Path("in") + " at offset 9: 6 bytes after its length byte, fewer than the end key's 7\n"},
      {"too short, found by the scan",
       Prefixed("ABCDEFGH") + Prefixed("ABCDEF"),
       {"/EK:7", "/NOSORT"},
       "Error: short record found in " + Path("in") + " at offset 9: 6 bytes after its length byte, fewer than the end key's 7\n"},
      {"1-byte records",
       std::string(7 * 63488, '\0'),
       {"/MEM:2"},
       "Error, small records caused overflow of pointer table\n"},
      // With 1 MB and a tiny ALPHA the order is 100, which leaves 5,120 bytes for each chunk.
      {"merge buffer below one record",
       bigRecords,
       {"/NOSORT", "/FIX:21162", "/MEM:1", "/ALPHA:1"},
       "is smaller than a record"},
      {"strip breaks the 1-byte sums",
       Prefixed("A") + Prefixed("A"),
       {"/STRIP", "/V:D"},
       "Error - 1 byte checksum did not match.\n"},
      {"input is output", Prefixed("A"), {"/NOSORT"}, "are the same file", true},
      {"unknown option", Prefixed("A"), {"/D", "/NOSORTED"}, "Unknown option /NOSORTED\n"},
      // The reason a temporary file cannot be made, not a want of space.
      {"no temporary directory", Prefixed("A"), {}, "Error, cannot make a temporary file in /nonexistent.kuvz/: No such file or directory\n",
       false, {{"TMPDIR", "/nonexistent.kuvz"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in"), c.data);
    // Each case writes its data to "in" afresh; only the output-is-input case names "in" twice.
    std::vector<std::string> args{Path("in"), c.outputIsInput ? Path("in") : Path("out")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    Result r = Run(args, c.env);
    EXPECT_EQ(r.status, 1);
    // Every failure ends with status 1 and its message on standard output.
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
  }
}

TEST_F(Travo, DamagedOffsetFile) {
  // Two records in 4 bytes, "\x01B" at offset 0 and "\x01A" at offset 2.
  WriteFile(Path("in"), Prefixed("B") + Prefixed("A"));
  const struct {
    std::string offsets;
    // Offsets are little-endian 4-byte values: a first offset of 1, an offset of 7 past the 4 data
    // bytes, 2 followed by 1, 3 bytes that make no whole offset, and no offset at all.
    const char* name;
  } cases[] = {{std::string("\1\0\0\0", 4), "first not 0"},
               {std::string("\0\0\0\0\7\0\0\0", 8), "beyond the data"},
               {std::string("\0\0\0\0\2\0\0\0\1\0\0\0", 12), "falling"},
               {std::string("\0\0\0", 3), "cut"},
               {"", "none for data"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("in.off"), c.offsets);
    Result r = Run({Path("in"), Path("out"), Path("in.off"), "/NOSORT"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("does not fit data file"), std::string::npos) << r.out;
  }
}

TEST_F(Travo, RefusesDataOf4GiB) {
  { std::ofstream(Path("big")) << ""; }
  // 2^32 bytes, exactly the size the message refuses.
  ASSERT_EQ(truncate(Path("big").c_str(), 1ll << 32), 0);  // sparse: costs no disk
  Result r = Run({Path("big"), Path("out")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("4 GiB or more"), std::string::npos) << r.out;
  // The refusal holds for the merge-only path too.
  r = Run({Path("big"), Path("out"), "/NOSORT"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("4 GiB or more"), std::string::npos) << r.out;
}

TEST_F(Travo, UsageWithoutFiles) {
  Result r = Run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Syntax:  TRAVO386 <input_file> <output_file> [offset_file] [options]\n"),
            std::string::npos);
  // 360,000 * 0.016 = 5,760, the figure the usage text states.
  EXPECT_NE(r.out.find("default ALPHA == 360000 * .016 == 5760\n"), std::string::npos);
  EXPECT_NE(r.out.find("Max memory in megabytes to use (default=32)\n"), std::string::npos);
}

// A signal while the run waits for input removes its temporary files.
TEST_F(Travo, SignalRemovesTemporaryFiles) {
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  // The run opens the FIFO for reading; the open for writing below waits until it has.
  kuvztest::Child run({program_, Path("fifo"), Path("out")}, InFolder());
  int writer = open(Path("fifo").c_str(), O_WRONLY);  // kept open: the run blocks reading
  ASSERT_GE(writer, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t temps = 0;
  // Polls for up to 30 seconds until two temporary files exist in tmp_, which shows the run has
  // made them before it is signalled.
  while (temps < 2 && std::chrono::steady_clock::now() < deadline) {
    temps = static_cast<size_t>(std::distance(fs::directory_iterator(tmp_), {}));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(temps, 2u);
  run.Signal(SIGTERM);
  // The status expected for a run ended by SIGTERM: 128 + 15 = 143.
  EXPECT_EQ(run.Wait(std::chrono::seconds(30)), 128 + SIGTERM);
  close(writer);
  // The temporary files made before the signal are gone once the run has ended.
  EXPECT_TRUE(fs::is_empty(tmp_));
}

}  // namespace
