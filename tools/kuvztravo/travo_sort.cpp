#include "tools/kuvztravo/travo_sort.h"

#include <sched.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/common/ctlfile.h"
#include "tools/kuvztravo/travo_file.h"

namespace {

// One partition step of the quicksort of lo..hi (lo < hi): answers false when the range is
// already in order; otherwise the middle element is the pivot and split is set so that
// lo..split-1 sort at or before it and split..hi at or after it.
bool Partition(uint32_t* a, ptrdiff_t lo, ptrdiff_t hi, const uint8_t* base,
               const TravoComparator& cmp, ptrdiff_t& split) {
  ptrdiff_t k = lo;
  while (k < hi && cmp(base + a[k], base + a[k + 1]) <= 0) ++k;  // mostly stops at once
  if (k == hi) return false;
  const uint8_t* pivot = base + a[lo + (hi - lo) / 2];
  ptrdiff_t i = lo, j = hi;
  // The scans read the records in table order from both ends: fetching the keys some
  // places ahead hides most of the cache misses.
  const uint8_t* keys = base + cmp.KeyOffset();
  auto fetch = [&](ptrdiff_t at) { __builtin_prefetch(keys + a[at]); };
  while (i < j) {
    while (i < j && (fetch(std::min(i + 16, hi)), cmp(base + a[i], pivot) < 0)) ++i;
    while (i < j && (fetch(std::max(j - 16, lo)), cmp(base + a[j], pivot) > 0)) --j;
    if (i < j) {
      std::swap(a[i], a[j]);
      ++i;
      --j;
    }
  }
  if (i == j && cmp(base + a[i], pivot) < 0) ++i;
  split = i;
  return true;
}

// Quicksort of the offset table: a range already in order is left alone. The smaller part
// is sorted by recursion and the larger one by the loop, so the depth stays logarithmic.
void SortRange(uint32_t* a, ptrdiff_t lo, ptrdiff_t hi, const uint8_t* base,
               const TravoComparator& cmp) {
  ptrdiff_t i;
  while (lo < hi && Partition(a, lo, hi, base, cmp, i)) {
    if (i - lo < hi - i + 1) {
      if (i - 1 > lo) SortRange(a, lo, i - 1, base, cmp);
      lo = i;
    } else {
      if (hi > i) SortRange(a, i, hi, base, cmp);
      hi = i - 1;
    }
  }
}

// The same quicksort on several threads. Every range is partitioned exactly as SortRange
// does it and the two parts never overlap, so the order in which threads take the parts
// does not matter: the table ends exactly as one thread would leave it (records that
// compare equal included). Parts of at most minTask pointers are sorted by SortRange.
class ParallelSort {
 public:
  ParallelSort(uint32_t* a, const uint8_t* base, const TravoComparator& cmp, size_t minTask)
      : a_(a), base_(base), cmp_(cmp), minTask_(static_cast<ptrdiff_t>(std::max<size_t>(minTask, 2))) {}

  void Run(ptrdiff_t lo, ptrdiff_t hi, unsigned threads) {
    tasks_.push_back({lo, hi});
    std::vector<std::thread> workers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        workers.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; the caller's own share still sorts everything
      }
    }
    Work();
    for (std::thread& w : workers) w.join();
  }

 private:
  struct Range {
    ptrdiff_t lo, hi;
  };

  void Work() {
    std::unique_lock<std::mutex> lock(m_);
    for (;;) {
      wake_.wait(lock, [this] { return !tasks_.empty() || busy_ == 0; });
      if (tasks_.empty()) return;  // nothing queued and nobody left to queue more
      Range r = tasks_.back();
      tasks_.pop_back();
      ++busy_;
      lock.unlock();
      Sort(r.lo, r.hi);
      lock.lock();
      if (--busy_ == 0 && tasks_.empty()) wake_.notify_all();
    }
  }

  // Splits large ranges, handing one part to the other threads and keeping the other.
  void Sort(ptrdiff_t lo, ptrdiff_t hi) {
    ptrdiff_t i;
    while (hi - lo + 1 > minTask_) {
      if (!Partition(a_, lo, hi, base_, cmp_, i)) return;
      if (i - 1 > lo) {
        std::lock_guard<std::mutex> g(m_);
        tasks_.push_back({lo, i - 1});
        wake_.notify_one();
      }
      lo = i;
    }
    SortRange(a_, lo, hi, base_, cmp_);
  }

  uint32_t* a_;
  const uint8_t* base_;
  const TravoComparator& cmp_;
  const ptrdiff_t minTask_;
  std::mutex m_;
  std::condition_variable wake_;
  std::vector<Range> tasks_;
  unsigned busy_ = 0;
};

// Reads records into the sort memory from its start while their offsets are pushed onto a
// table that grows down from its end.
class ChunkLoader {
 public:
  ChunkLoader(TravoFile& in, const TravoSortMemory& mem, const TravoComparator& cmp,
              const TravoSettings& s, TravoRun& run)
      : in_(in), buf_(mem.data), size_(mem.size & ~size_t{3}), cmp_(cmp), s_(s), run_(run) {}

  // Loads the next chunk; answers its number of records (0 when the input is exhausted).
  // Their offsets are Table()[0..n) in input order.
  size_t LoadChunk() {
    size_t rp = 0, pp = 0;
    start_ = in_.Position();  // where the chunk begins in the input, for messages
    top_ = size_;  // the table's low end, in bytes
    while (!eof_ && top_ - rp > cTRAVO_READ_GAP) {
      long long got = in_.Read(buf_ + rp, cTRAVO_BLOCK, s_.verify & cVERIFY_READS);
      if (got < 0) TravoFail("Error reading from input file %s: %s\n", s_.input.c_str(), in_.Reason().c_str());
      if (static_cast<size_t>(got) < cTRAVO_BLOCK) eof_ = true;
      Consumed(buf_ + rp, static_cast<size_t>(got));
      rp += static_cast<size_t>(got);
      while (pp < rp) {
        size_t len = RecordLength(pp);
        if (pp + len > rp) break;
        Push(pp, rp);
        pp += len;
      }
    }
    if (pp < rp) {
      // Complete the record that the last block cut.
      size_t len = RecordLength(pp);
      if (eof_) CutAtEnd(pp, len, rp - pp);
      size_t lack = pp + len - rp;
      if (rp + lack + sizeof(uint32_t) > top_)
        TravoFail("Error, small records caused overflow of pointer table\n");
      long long got = in_.Read(buf_ + rp, lack, s_.verify & cVERIFY_READS);
      if (got < 0) TravoFail("Error reading from input file %s: %s\n", s_.input.c_str(), in_.Reason().c_str());
      if (static_cast<size_t>(got) < lack) CutAtEnd(pp, len, rp - pp + static_cast<size_t>(got));
      Consumed(buf_ + rp, lack);
      rp += lack;
      Push(pp, rp);
    }
    size_t n = (size_ - top_) / sizeof(uint32_t);
    std::reverse(Table(), Table() + n);
    return n;
  }

  uint32_t* Table() { return reinterpret_cast<uint32_t*>(buf_ + top_); }

 private:
  size_t RecordLength(size_t at) const {
    size_t len = cmp_.Length(buf_ + at);
    if (cmp_.TooShort(len)) TravoFailShortRecord(s_.input, start_ + at, len, cmp_);
    return len;
  }

  [[noreturn]] void CutAtEnd(size_t at, size_t len, size_t left) const {
    TravoFailCutRecord(s_.input, start_ + at, len, left);
  }

  void Push(size_t at, size_t rp) {
    if (top_ < rp + sizeof(uint32_t))
      TravoFail("Error, small records caused overflow of pointer table\n");
    top_ -= sizeof(uint32_t);
    *reinterpret_cast<uint32_t*>(buf_ + top_) = static_cast<uint32_t>(at);
  }

  void Consumed(const uint8_t* p, size_t n) {
    run_.SumInput(s_.verify, p, n);
    run_.bytesProcessed += n;
    if (run_.bytesProcessed >= cTRAVO_DATA_LIMIT)
      TravoFail("Input file %s is 4 GiB or more; offsets are 32-bit\n", s_.input.c_str());
  }

  TravoFile& in_;
  uint8_t* buf_;
  size_t size_;
  size_t top_ = 0;
  uint64_t start_ = 0;
  bool eof_ = false;
  const TravoComparator& cmp_;
  const TravoSettings& s_;
  TravoRun& run_;
};

// Writes the sorted records of a chunk through the output buffer; answers the bytes written.
uint64_t WriteChunk(const uint32_t* table, size_t n, const uint8_t* base,
                    const TravoComparator& cmp, uint8_t* obuf, TravoFile& out,
                    const TravoSettings& s, TravoRun& run) {
  const bool verifyWrites = s.verify & cVERIFY_WRITES;
  size_t fill = 0;
  uint64_t written = 0;
  auto flush = [&] {
    if (!out.Write(obuf, fill, verifyWrites))
      TravoFail(s.noMerge ? "Error writing to output file %s: %s\n" : "Error writing to data file %s: %s\n",
                out.Name().c_str(), out.Reason().c_str());
    written += fill;
    fill = 0;
  };
  const uint8_t* prev = nullptr;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* rec = base + table[i];
    size_t len = cmp.Length(rec);
    if (prev) {
      int c = cmp(rec, prev);
      if (s.strip && c == 0) {
        run.bytesStripped += len;
        ++run.recordsStripped;
        continue;
      }
      if ((s.verify & cVERIFY_SORT) && c < 0) TravoFail("Sort order verify failed\n");
    }
    prev = rec;
    while (len > 0) {
      size_t part = std::min(len, cTRAVO_BLOCK - fill);
      memcpy(obuf + fill, rec, part);
      fill += part;
      rec += part;
      len -= part;
      if (fill == cTRAVO_BLOCK) flush();
    }
  }
  if (fill > 0) flush();
  return written;
}

void Progress(const TravoRun& run, uint64_t inputSize, const char* end) {
  fprintf(stderr, "Bytes Read:  %llu of %llu   Records Read: %llu   %llu%%%s",
          static_cast<unsigned long long>(run.bytesProcessed),
          static_cast<unsigned long long>(inputSize),
          static_cast<unsigned long long>(run.recordsProcessed),
          static_cast<unsigned long long>(
              inputSize == 0 ? 100 : std::min<uint64_t>(100, run.bytesProcessed * 100 / inputSize)),
          end);
  fflush(stderr);
}

}  // namespace

TravoSortMemory::~TravoSortMemory() { free(data); }

void TravoAllocateSortMemory(int megs, TravoSortMemory& mem) {
  fprintf(stderr, "\nAllocating maximum memory...\n");
  size_t size = static_cast<size_t>(megs) * 1048576;
  while (size >= cTRAVO_READ_GAP + cTRAVO_BLOCK) {
    mem.data = static_cast<uint8_t*>(malloc(size));
    if (mem.data) break;
    size -= 2048;
  }
  if (!mem.data) TravoFail("Not enough memory to sort\n");
  mem.size = size;
  fprintf(stderr, "Sort memory available: %zu\n", size);
}

void SortPointers(uint32_t* table, size_t n, const uint8_t* base, const TravoComparator& cmp) {
  SortPointersParallel(table, n, base, cmp, 1);
}

void SortPointersParallel(uint32_t* table, size_t n, const uint8_t* base,
                          const TravoComparator& cmp, unsigned threads, size_t minTask) {
  if (n < 2) return;
  if (threads <= 1 || n <= minTask) {
    SortRange(table, 0, static_cast<ptrdiff_t>(n) - 1, base, cmp);
    return;
  }
  ParallelSort(table, base, cmp, minTask).Run(0, static_cast<ptrdiff_t>(n) - 1, threads);
}

unsigned TravoSortThreads(size_t sortMemory) {
  unsigned cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<unsigned>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  unsigned threads = std::max(cpus, 1u);
  if (const char* text = getenv("KUVZTRAVO_THREADS"); text && *text) {
    char* end = nullptr;
    long want = strtol(text, &end, 10);
    if (*end != '\0' || want < 1 || want > cTRAVO_MAX_SORT_THREADS)
      TravoFail("KUVZTRAVO_THREADS must be a number from 1 to %d\n", cTRAVO_MAX_SORT_THREADS);
    threads = static_cast<unsigned>(want);
  }
  threads = std::min(threads, static_cast<unsigned>(cTRAVO_MAX_SORT_THREADS));
  const size_t byMemory = std::max<size_t>(sortMemory / cTRAVO_MEMORY_PER_THREAD, 1);
  return static_cast<unsigned>(std::min<size_t>(threads, byMemory));
}

TravoChunkFiles TravoSortPhase(const TravoSettings& s, const TravoComparator& cmp, TravoRun& run) {
  const time_t started = time(nullptr);
  fprintf(stderr, "Beginning sort\n");
  TravoFile in;
  if (!in.OpenRead(s.input, !s.control.empty())) {
    const std::string note = s.control.empty() ? std::string() : toolfiles::CtlRelativeNote(s.control, s.input);
    TravoFail("Error opening input file %s: %s%s%s\n", s.input.c_str(), in.Why().c_str(), note.empty() ? "" : "; ",
              note.c_str());
  }
  const uint64_t inputSize = in.Size();
  if (inputSize >= cTRAVO_DATA_LIMIT)
    TravoFail("Input file %s is 4 GiB or more; offsets are 32-bit\n", s.input.c_str());

  TravoChunkFiles files;
  TravoFile data, offsets;
  if (s.noMerge) {
    files.data = s.output;
    files.offset = s.offset.empty() ? std::string("nul") : s.offset;
    if (!data.CreateOutput(files.data)) TravoFail("Error opening output file %s: %s\n", files.data.c_str(), data.Why().c_str());
    if (!offsets.CreateOutput(files.offset))
      TravoFail("Error opening offset file %s: %s\n", files.offset.c_str(), offsets.Why().c_str());
  } else {
    data = TravoTempCreate(s);
    offsets = TravoTempCreate(s);
    files.data = data.Name();
    files.offset = offsets.Name();
  }

  std::unique_ptr<uint8_t[]> obuf(new (std::nothrow) uint8_t[cTRAVO_BLOCK]);
  if (!obuf) TravoFail("Not enough memory to save... (%d bytes)\n", static_cast<int>(cTRAVO_BLOCK));
  TravoSortMemory mem;
  TravoAllocateSortMemory(s.memMegs, mem);
  run.sortMemory = mem.size;
  const unsigned threads = TravoSortThreads(mem.size);
  fprintf(stderr, "Sort threads: %u\n", threads);

  ChunkLoader loader(in, mem, cmp, s, run);
  uint64_t dataPos = 0;
  for (;;) {
    size_t n = loader.LoadChunk();
    if (n == 0) break;
    run.recordsProcessed += n;
    Progress(run, inputSize, "\r");
    uint32_t* table = loader.Table();
    SortPointersParallel(table, n, mem.data, cmp, threads);
    uint8_t word[4] = {static_cast<uint8_t>(dataPos), static_cast<uint8_t>(dataPos >> 8),
                       static_cast<uint8_t>(dataPos >> 16), static_cast<uint8_t>(dataPos >> 24)};
    if (!offsets.Write(word, sizeof word, false))
      TravoFail("Error writing to offset file %s\n", files.offset.c_str());
    dataPos += WriteChunk(table, n, mem.data, cmp, obuf.get(), data, s, run);
  }
  Progress(run, inputSize, "\n");
  in.Close();
  data.Close();
  offsets.Close();
  if (s.noMerge) {
    TravoFinishOutput(files.data);
    TravoFinishOutput(files.offset);
  }
  fprintf(stderr, "Sort finished\n");
  if (s.kill) run.killAfter.push_back(s.input);  // once the output is in place
  run.inputSummed = true;
  run.sortSeconds = static_cast<long>(time(nullptr) - started);
  return files;
}
