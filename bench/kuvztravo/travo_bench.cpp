// Sorts a generated file of fixed-length records with kuvztravo /FIX: and with GNU sort
// (LC_ALL=C, the same memory, one thread), checks that both outputs are identical and prints
// both times and their ratio.
//
//   travo_bench [--sizes 100M,1G] [--record 100] [--mem 32] [--dir DIR] [--travo PATH]
//
// Records are lines: printable random bytes ending in a newline, so that GNU sort and a
// whole-record key order them the same way.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"

using kuvzbench::ParseSize;
using kuvzbench::Timed;

namespace {

// Writes records in blocks of 4096 with one fixed seed, so a given size and record length always
// give the same file. Each record is recordSize - 1 letters or digits and a newline. A failure to
// open or close ends the program with status 1.
void Generate(const std::string& path, uint64_t records, unsigned recordSize) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    exit(1);
  }
  uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<char> block(recordSize * 4096);
  for (uint64_t done = 0; done < records;) {
    // The last block may be partial: 10000 records make two full blocks and one of 1808.
    uint64_t n = std::min<uint64_t>(4096, records - done);
    for (uint64_t r = 0; r < n; ++r) {
      char* rec = &block[r * recordSize];
      for (unsigned i = 0; i + 1 < recordSize; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // state % 62 indexes the 62 letters and digits and never reaches the string's terminator.
        rec[i] = alphabet[state % 62];
      }
      rec[recordSize - 1] = '\n';
    }
    fwrite(block.data(), recordSize, n, f);
    done += n;
  }
  if (fclose(f) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

// Compares the two files in 1 MiB chunks; a file that cannot be opened makes the answer false.
bool Identical(const std::string& a, const std::string& b) {
  FILE* fa = fopen(a.c_str(), "rb");
  FILE* fb = fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    size_t na = fread(ba.data(), 1, ba.size(), fa);
    size_t nb = fread(bb.data(), 1, bb.size(), fb);
    same = na == nb && memcmp(ba.data(), bb.data(), na) == 0;
    // Two files that end together read 0 and 0, which compares equal and stops the loop; a shorter
    // file gives unequal counts first.
    if (na == 0) break;
  }
  if (fa) fclose(fa);
  if (fb) fclose(fb);
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  std::string sizes = "100M,1G", dir, travo = KUVZTRAVO_PROGRAM;
  unsigned recordSize = 100, mem = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--sizes")
      sizes = argv[i + 1];
    else if (opt == "--record")
      recordSize = static_cast<unsigned>(atoi(argv[i + 1]));
    else if (opt == "--mem")
      mem = static_cast<unsigned>(atoi(argv[i + 1]));
    else if (opt == "--dir")
      dir = argv[i + 1];
    else if (opt == "--travo")
      travo = argv[i + 1];
    else {
      fprintf(stderr,
              "usage: %s [--sizes 100M,1G] [--record 100] [--mem 32] [--dir DIR] [--travo PATH]\n",
              argv[0]);
      return 2;
    }
  }
  // recordSize must leave at least one byte before the newline.
  if (recordSize < 2 || recordSize > 21162 || mem < 1) {
    fprintf(stderr, "--record takes 2 to 21162 bytes, --mem at least 1\n");
    return 2;
  }
  bool madeDir = false;
  if (dir.empty()) {
    char tmpl[] = "/tmp/travo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      return 1;
    }
    dir = tmpl;
    madeDir = true;
  } else if (mkdir(dir.c_str(), 0700) == 0) {
    madeDir = true;
  } else if (errno != EEXIST) {
    perror(dir.c_str());
    return 1;
  }
  const std::string input = dir + "/records", outTravo = dir + "/out.travo",
                    outSort = dir + "/out.sort", log = dir + "/run.log";
  printf("kuvztravo /FIX:%u /MEM:%u against LC_ALL=C sort -S%uM --parallel=1, in %s\n", recordSize,
         mem, mem, dir.c_str());
  int status = 0;
  for (size_t at = 0; at < sizes.size();) {
    size_t comma = sizes.find(',', at);
    std::string sizeText =
        sizes.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    at = comma == std::string::npos ? sizes.size() : comma + 1;
    // The size is in bytes: "100M" with 100-byte records gives 1000000 records.
    const uint64_t records = ParseSize(sizeText) / recordSize;
    Generate(input, records, recordSize);
    const std::string memText = std::to_string(mem);
    // The same memory figure goes to kuvztravo's /MEM: and to sort's -S in megabytes, and both
    // keep their temporary files in dir.
    double t =
        Timed({travo, input, outTravo, "/FIX:" + std::to_string(recordSize), "/MEM:" + memText},
              {"TMPDIR=" + dir}, log);
    // LC_ALL=C makes sort compare bytes, and --parallel=1 keeps it to one thread.
    double s = Timed({"sort", "-S", memText + "M", "--parallel=1", "-T", dir, "-o", outSort, input},
                     {"LC_ALL=C"}, log);
    // The outputs are compared only when both sorts succeeded; a failed sort prints -1 seconds and
    // counts as a difference.
    bool same = t >= 0 && s >= 0 && Identical(outTravo, outSort);
    printf(
        "%-6s %10llu records: kuvztravo %8.2f s   GNU sort %8.2f s   ratio sort/kuvztravo %5.2f   "
        "%s\n",
        sizeText.c_str(), static_cast<unsigned long long>(records), t, s, t > 0 ? s / t : 0.0,
        same ? "outputs identical" : "OUTPUTS DIFFER");
    fflush(stdout);
    // A difference sets exit status 1, but the other sizes still run.
    if (!same) status = 1;
    unlink(outTravo.c_str());
    unlink(outSort.c_str());
    unlink(input.c_str());
  }
  unlink(log.c_str());
  // rmdir only removes the directory when it is empty.
  if (madeDir) rmdir(dir.c_str());
  return status;
}
