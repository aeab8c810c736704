// kuvztravo (TRAVO386): settings, run counters, checksums and the fatal-error path shared
// by the phases of the sort and merge utility.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

// Verification letters of /V:.
constexpr unsigned cVERIFY_SORT = 0x01;         // S: sort order while writing
constexpr unsigned cVERIFY_WRITES = 0x02;       // W: re-read what was written
constexpr unsigned cVERIFY_READS = 0x04;        // R: read everything twice
constexpr unsigned cVERIFY_INPUT_SUM4 = 0x08;   // I: 4-byte checksum of the input
constexpr unsigned cVERIFY_OUTPUT_SUM4 = 0x10;  // O: 4-byte checksum of the output
constexpr unsigned cVERIFY_DATA = 0x20;         // D: 1-byte checksums of input and output, compared

constexpr int cTRAVO_DEFAULT_ALPHA = 5760;          // 360000 bytes/s * 0.016 s
constexpr int cTRAVO_DEFAULT_MEM = 32;              // megabytes
constexpr int cTRAVO_MAX_MEM = 4095;                // buffer offsets are 32-bit
constexpr int cTRAVO_MAX_FIXED = 21162;             // largest /FIX: record length
constexpr size_t cTRAVO_BLOCK = 63488;              // 0xF800: every block read and written
constexpr size_t cTRAVO_READ_GAP = 126976;          // 0x1F000: room kept before a block read
constexpr uint64_t cTRAVO_DATA_LIMIT = 1ull << 32;  // data files must stay below 4 GiB

// Trailing key bytes of the word records: document, field, sentence and word number of a
// free-text word; document, sentence and word number of a limit term.
constexpr int cFREEWORD_TAIL = 7;
constexpr int cLIMITTERM_TAIL = 5;

struct TravoSettings {
  std::string input;   // input file (or input tag before /WS:)
  std::string output;  // output file (or output tag before /WS:)
  std::string offset;  // named offset file, empty when none
  bool noSort = false;
  bool noMerge = false;
  bool strip = false;
  bool descending = false;
  bool kill = false;
  std::string drives;  // /USE:, kept but unused
  int endKey = 0;      // E
  bool endKeyFirst = false;
  int alpha = cTRAVO_DEFAULT_ALPHA;
  int fixedLength = 0;  // R, 0 for length-prefixed records
  int keyStart = 0;     // S
  int keyLength = 0;    // K
  int memMegs = cTRAVO_DEFAULT_MEM;
  unsigned verify = 0;
  std::vector<std::string> args;  // the whole command line, for the report
  // Where the input and output names come from, for messages: the control-file line of /WS:,
  // else the argument.
  std::string inputOrigin, outputOrigin;
  std::string control;  // the /WS: control file, empty without one
};

// Running 4-byte checksum: the data as little-endian 32-bit words aligned to the start of
// the stream, the last word padded with zeros. Blocks may be fed in any pieces.
struct Checksum4 {
  uint32_t sum = 0;
  uint64_t count = 0;
  void Add(const uint8_t* p, size_t n);
};
uint32_t Checksum1Add(uint32_t sum, const uint8_t* p, size_t n);
uint32_t BlockSum(const uint8_t* p, size_t n);  // Checksum4 of one block on its own

struct TravoRun {
  uint64_t bytesProcessed = 0;
  uint64_t recordsProcessed = 0;
  uint64_t bytesStripped = 0;
  uint64_t recordsStripped = 0;
  unsigned mergePasses = 0;
  unsigned mergeOrder = 0;
  uint64_t sortMemory = 0;
  time_t start = 0;
  long sortSeconds = 0;
  long mergeSeconds = 0;
  bool inputSummed = false;   // the sort phase read the whole input
  bool outputSummed = false;  // a final merge pass or copy wrote the output
  // Files named on the command line that /K deletes: only once the output is in place.
  std::vector<std::string> killAfter;
  Checksum4 input4, output4;
  uint32_t input1 = 0, output1 = 0;

  void SumInput(unsigned verify, const uint8_t* p, size_t n);
  void SumOutput(unsigned verify, const uint8_t* p, size_t n);
};

// A failure of the run: its text (one line, with its newline) goes to standard output and
// the program ends with status 1 after the temporary files are removed.
class TravoFatal : public std::runtime_error {
 public:
  explicit TravoFatal(const std::string& text) : std::runtime_error(text) {}
};
[[noreturn]] void TravoFail(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The file ends inside the record at `offset`, of `length` bytes, after `left` of them: "Error,
// short record at end of file", with the file, the offset and the lengths.
[[noreturn]] void TravoFailCutRecord(const std::string& file, uint64_t offset, size_t length, size_t left);
// A wrong command line: the message, then the usage text.
class TravoUsageError : public TravoFatal {
 public:
  explicit TravoUsageError(const std::string& text) : TravoFatal(text) {}
};

// Runs the whole program; answers the exit status.
int TravoMain(int argc, char** argv);
