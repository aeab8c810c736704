// kuvztravo sort phase: the input is read in chunks that fill the sort memory, each chunk is
// sorted through a table of 32-bit record offsets and written to one data file, and the start
// of every chunk goes to the offset file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/kuvztravo/travo.h"
#include "tools/kuvztravo/travo_compare.h"

// A data file of sorted chunks and its offset file, as the merge takes them.
struct TravoChunkFiles {
  std::string data;
  std::string offset;          // empty: none yet (the merge scans the data for its runs)
  bool dataIsInput = false;    // the input file named on the command line (kept unless /K)
  bool offsetIsNamed = false;  // the offset file named on the command line (kept unless /K)
};

// Runs the sort phase; answers the files that the merge reads.
TravoChunkFiles TravoSortPhase(const TravoSettings& settings, const TravoComparator& cmp,
                               TravoRun& run);

// Sorts n record offsets (into base) by the comparator, in place.
void SortPointers(uint32_t* table, size_t n, const uint8_t* base, const TravoComparator& cmp);

// The same sort on up to the given number of threads, with a result identical to
// SortPointers (the order of records that compare equal included). Ranges of at most
// minTask offsets are left to one thread.
constexpr size_t cTRAVO_SORT_TASK = 16384;
void SortPointersParallel(uint32_t* table, size_t n, const uint8_t* base,
                          const TravoComparator& cmp, unsigned threads,
                          size_t minTask = cTRAVO_SORT_TASK);

// Threads for the chunk sort: the processors this process may run on, or KUVZTRAVO_THREADS
// (1 to cTRAVO_MAX_SORT_THREADS) when set, and at most one for each
// cTRAVO_MEMORY_PER_THREAD bytes of sort memory, so that a small /MEM: stays on one thread.
constexpr int cTRAVO_MAX_SORT_THREADS = 64;
constexpr size_t cTRAVO_MEMORY_PER_THREAD = 1 << 20;
unsigned TravoSortThreads(size_t sortMemory);

// Sort memory: the largest block of at most the given megabytes that can be had.
struct TravoSortMemory {
  uint8_t* data = nullptr;
  size_t size = 0;
  ~TravoSortMemory();
};
void TravoAllocateSortMemory(int megs, TravoSortMemory& memory);
