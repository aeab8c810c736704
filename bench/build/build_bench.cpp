// Builds a database of M generated catalogue records with the three tools and prints records per
// second for each step: kuvzsift (analysis), kuvztravo (both word files) and kuvzyub (dictionaries
// and inverted file).
//
//   build_bench [--records 10000,100000] [--dir DIR]
//
// Records have a title of 3 to 9 words, one to three authors, a year and a short abstract, drawn
// from a fixed pseudo-random vocabulary so that runs are repeatable.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"

namespace {

using kuvzbench::Rng;
using kuvzbench::Vocabulary;

// Database description written before every size; the control file below names bench.dbd and the
// files each tool reads or writes.
const char kDbd[] =
    "RMARK DC\r\nRECSN BK\r\nRECPL Books\r\nFLDSN Fld\r\nFLDPL Fields\r\nQBRNO Y\r\nFIFO Y\r\n"
    "PRINT Y\r\nSTOPW the of a\r\nFMARK TI\r\nLNAME \"Title\"\r\nSNAME TI\r\nFLAGS QB DP\r\n"
    "FMARK AU\r\nLNAME \"Author\"\r\nSNAME AU\r\nFLAGS LA NA\r\nFMARK YR\r\nLNAME \"Year\"\r\n"
    "SNAME YR\r\nFLAGS LN NN\r\nFMARK AB\r\nLNAME \"Abstract\"\r\nSNAME AB\r\nFLAGS QB\r\n"
    "DBDEND\r\n";

const char kCtl[] =
    "DBD bench.dbd\r\nCVR bench.cvr\r\nFTR bench.ftr\r\nTXT bench.txt\r\nTXI bench.txi\r\n"
    "OFW bench.ofw\r\nOLT bench.olt\r\nSFW bench.sfw\r\nSLT bench.slt\r\nFTD bench.ftd\r\n"
    "LTD bench.ltd\r\nINV bench.inv\r\n";

// Answers false, with the reason on stderr, when the file cannot be opened, written or closed; a
// close failure counts because buffered data is flushed then.
bool WriteText(const std::string& path, const std::string& text) {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    return false;
  }
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  if (fclose(f) != 0) ok = false;
  if (!ok) perror(path.c_str());
  return ok;
}

// Each call starts a fresh Rng with the fixed seed, so a run of 10000 records repeats the first
// 10000 records of a run of 100000.
bool Generate(const std::string& path, uint64_t records) {
  Rng rng;
  const std::vector<std::string> words = Vocabulary(rng, 5000);
  const std::vector<std::string> names = Vocabulary(rng, 800);
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    return false;
  }
  std::string rec;
  for (uint64_t r = 0; r < records; ++r) {
    rec = "$$$DC\r\n$$$TI\r\n";
    // 3 + Below(7) gives 3 to 9 title words; below come 1 to 3 authors, years 1900 to 2025 and 20
    // to 59 abstract words.
    unsigned n = 3 + rng.Below(7);
    for (unsigned i = 0; i < n; ++i) rec += (i ? " " : "") + words[rng.Below(5000)];
    rec += "\r\n$$$AU\r\n";
    n = 1 + rng.Below(3);
    for (unsigned i = 0; i < n; ++i)
      rec += (i ? "\r\n" : "") + names[rng.Below(800)] + ", " + static_cast<char>('A' + rng.Below(26)) + ".";
    rec += "\r\n$$$YR\r\n" + std::to_string(1900 + rng.Below(126)) + "\r\n$$$AB\r\n";
    n = 20 + rng.Below(40);
    for (unsigned i = 0; i < n; ++i) rec += (i ? " " : "") + words[rng.Below(5000)];
    rec += ".\r\n";
    // A short write stops the loop, and ferror then reports it as a failure.
    if (fwrite(rec.data(), 1, rec.size(), f) != rec.size()) break;
  }
  bool failed = ferror(f) != 0;
  if (fclose(f) != 0 || failed) {
    perror(path.c_str());
    return false;
  }
  return true;
}

void Report(const char* step, double seconds, uint64_t records) {
  // Negative seconds mark a failed step; zero seconds prints a rate of 0 instead of dividing by
  // zero.
  if (seconds < 0)
    printf("  %-26s FAILED\n", step);
  else
    printf("  %-26s %8.2f s  %10.0f records/s\n", step, seconds, seconds > 0 ? records / seconds : 0.0);
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string counts = "10000,100000", dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--records")
      counts = argv[i + 1];
    else if (opt == "--dir")
      dir = argv[i + 1];
    else {
      fprintf(stderr, "usage: %s [--records 10000,100000] [--dir DIR]\n", argv[0]);
      return 2;
    }
  }
  // An even argc means one argument is unpaired: "build_bench --dir" has argc 2 and gets the usage
  // text.
  if (argc % 2 == 0) {
    fprintf(stderr, "usage: %s [--records 10000,100000] [--dir DIR]\n", argv[0]);
    return 2;
  }
  // Only a directory made by mkdtemp is removed at the end; a --dir directory stays.
  bool madeDir = false;
  if (dir.empty()) {
    char tmpl[] = "/tmp/build-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    madeDir = true;
  } else if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    perror(dir.c_str());
    return 1;
  }
  const std::string log = dir + "/run.log";
  printf("database build with kuvzsift, kuvztravo and kuvzyub, in %s\n", dir.c_str());
  int status = 0;
  // Splits the comma list: "10000,100000" gives "10000", then "100000", after which at reaches
  // counts.size().
  for (size_t at = 0; at < counts.size();) {
    size_t comma = counts.find(',', at);
    std::string text = counts.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? counts.size() : comma + 1;
    const uint64_t records = kuvzbench::ParseSize(text);
    // Any failure here returns at once and leaves the directory and its files.
    if (!WriteText(dir + "/bench.dbd", kDbd) || !WriteText(dir + "/bench.ctl", kCtl) ||
        !Generate(dir + "/bench.cvr", records))
      return 1;
    std::error_code ec;
    printf("%llu records (%.1f MB of record text):\n", static_cast<unsigned long long>(records),
           std::filesystem::file_size(dir + "/bench.cvr", ec) / 1e6);
    // Each tool runs in dir with its output appended to run.log; Timed gives -1 when it fails.
    double sift = kuvzbench::Timed({KUVZSIFT_PROGRAM, "bench.ctl", "C"}, {}, log, dir);
    Report("kuvzsift", sift, records);
    double travo = -1;
    if (sift >= 0) {
      // kuvztravo runs twice, once per pair of word files, with its temporary files in dir. The
      // second run is skipped when the first fails, and travo is the sum only when both succeed.
      double a = kuvzbench::Timed({KUVZTRAVO_PROGRAM, "OFW", "SFW", "/WS:bench.ctl"}, {"TMPDIR=" + dir}, log, dir);
      double b = a < 0 ? -1
                       : kuvzbench::Timed({KUVZTRAVO_PROGRAM, "OLT", "SLT", "/WS:bench.ctl"},
                                          {"TMPDIR=" + dir}, log, dir);
      travo = b < 0 ? -1 : a + b;
    }
    Report("kuvztravo (both files)", travo, records);
    double yub = travo < 0 ? -1 : kuvzbench::Timed({KUVZYUB_PROGRAM, "bench"}, {}, log, dir);
    Report("kuvzyub", yub, records);
    // A failure ends the remaining sizes with status 1 and keeps run.log and the directory.
    if (yub < 0) {
      status = 1;
      break;
    }
    Report("whole build", sift + travo + yub, records);
    // Removes this size's outputs and records; bench.dbd and bench.ctl are rewritten by the next
    // pass.
    for (const char* ext : {"ftr", "txt", "txi", "ofw", "olt", "sfw", "slt", "ftd", "ltd", "inv", "cvr"})
      std::filesystem::remove(dir + "/bench." + ext, ec);
  }
  if (status == 0) {
    std::filesystem::remove(log);
    if (madeDir) std::filesystem::remove_all(dir);
  }
  return status;
}
