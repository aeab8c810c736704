/*
 * Runs the merge passes over a data file of sorted chunks, whose start offsets sit as 4-byte
 * little-endian words in an offset file. Each MergePass reads the offsets, making them first by
 * scanning the data for descents when none are given. With fewer than two chunks it copies the
 * data to the output; otherwise it merges each group of k consecutive chunks through GroupMerger
 * sources and a tournament tree into MergeOutput, writing one offset per group. A pass whose k
 * covers every chunk writes the final output; earlier passes write temporaries that the next pass
 * reads, and TravoMergePhase repeats passes until one is final.
 */
#include "tools/kuvztravo/travo_merge.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <vector>

#include "tools/kuvztravo/travo_file.h"

namespace {

// Answers null instead of throwing, so each caller can fail with its own message.
uint8_t* NewBuffer(size_t n) { return new (std::nothrow) uint8_t[n]; }

// Little-endian: the byte order GetWord reads and the offset files hold.
void PutWord(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// base to the power p, stopping once it reaches limit.
uint64_t PowerUpTo(uint64_t base, unsigned p, uint64_t limit) {
  // Multiplication stops once r reaches limit: base 10, p 5 and limit 250 answer 1000 after three
  // steps.
  uint64_t r = 1;
  for (unsigned i = 0; i < p && r < limit; ++i) r *= base;
  return r;
}

// Longest record that a file of these settings can hold.
size_t LongestRecord(const TravoComparator& cmp) {
  // A length-prefixed record is at most 255 bytes after its length byte, plus that byte.
  return cmp.fixedLength > 0 ? static_cast<size_t>(cmp.fixedLength) : 256;
}

// Sequential reader of whole records, for the scan that finds the runs of a data file.
class RecordReader {
 public:
  RecordReader(TravoFile& f, uint8_t* buf, const TravoComparator& cmp)
      : f_(f), buf_(buf), cmp_(cmp) {}

  // The next whole record and its file position; null at the end of the file.
  const uint8_t* Next(uint64_t& position) {
    // Steps past the record answered last. Its bytes are still in the buffer because refills
    // happen only below, so a pointer answered earlier is good only until the next call.
    if (started_) cur_ += cmp_.Length(buf_ + cur_);
    started_ = true;
    if (!Whole()) {
      size_t left = have_ - cur_;
      // The partial record moves to the front and base_ follows it, so base_ stays the file offset
      // of buf_[0]. For a 200-byte record at 63400 of a full block, 88 bytes move and 63400 more
      // are read at base_ + 88.
      memmove(buf_, buf_ + cur_, left);
      base_ += cur_;
      cur_ = 0;
      have_ = left;
      long long got = f_.ReadAt(base_ + left, buf_ + left, cTRAVO_BLOCK - left, false);
      if (got < 0) TravoFail("Cannot read input file %s: %s\n", f_.Name().c_str(), f_.Reason().c_str());
      have_ += static_cast<size_t>(got);
      if (have_ == 0) return nullptr;
      // Nothing read means the file ended on a record boundary. A record still not whole after a
      // refill means the file ends inside it.
      if (!Whole()) TravoFailCutRecord(f_.Name(), base_ + cur_, cmp_.Length(buf_ + cur_), have_ - cur_);
    }
    // The end-key comparisons need endKey below the record's length, so a shorter record ends the
    // run here.
    if (cmp_.TooShort(cmp_.Length(buf_ + cur_))) TravoFailShortRecord(f_.Name(), base_ + cur_, cmp_.Length(buf_ + cur_), cmp_);
    position = base_ + cur_;
    return buf_ + cur_;
  }

 private:
  bool Whole() const { return cur_ < have_ && cur_ + cmp_.Length(buf_ + cur_) <= have_; }

  TravoFile& f_;
  uint8_t* buf_;
  const TravoComparator& cmp_;
  size_t have_ = 0, cur_ = 0;
  uint64_t base_ = 0;
  bool started_ = false;
};

void CopyFile(const std::string& from, const std::string& to, const TravoSettings& s,
              TravoRun& run) {
  TravoFile in, out;
  // The input named by a control file is opened under the path rule, as in the other opens of the
  // data file here.
  if (!in.OpenRead(from, !s.control.empty() && from == s.input)) TravoFail("Cannot open input file %s: %s\n", from.c_str(), in.Why().c_str());
  if (!out.CreateOutput(to)) TravoFail("Cannot open output file %s: %s\n", to.c_str(), out.Why().c_str());
  std::unique_ptr<uint8_t[]> buf(NewBuffer(cTRAVO_BLOCK));
  if (!buf) TravoFail("Error allocating copyfile memory\n");
  for (;;) {
    // Blocks are copied whole without parsing records, so only the output sums are taken here.
    long long got = in.Read(buf.get(), cTRAVO_BLOCK, s.verify & cVERIFY_READS);
    if (got < 0) TravoFail("Cannot read input file %s: %s\n", from.c_str(), in.Reason().c_str());
    if (got == 0) break;
    if (!out.Write(buf.get(), static_cast<size_t>(got), s.verify & cVERIFY_WRITES))
      TravoFail("Error doing file copy to %s: %s\n", to.c_str(), out.Reason().c_str());
    run.SumOutput(s.verify, buf.get(), static_cast<size_t>(got));
  }
  out.Close();
  TravoFinishOutput(to);
  // Tells Report that the output sums cover the whole output, which it needs before comparing the
  // 1-byte sums.
  run.outputSummed = true;
}

// One chunk of the group being merged, read through its own buffer of B bytes.
struct MergeSource {
  // Invariant: buf + cur holds the record at file position pos, and the buffer never holds bytes
  // at or past end.
  uint8_t* buf = nullptr;
  size_t have = 0;   // bytes in the buffer
  size_t cur = 0;    // current record in the buffer
  uint64_t pos = 0;  // file position of the current record
  uint64_t end = 0;  // end of the chunk
};

struct TreeNode {
  // A null rec marks a source whose chunk is exhausted; source is its index in the group.
  const uint8_t* rec;
  unsigned source;
};

class GroupMerger {
 public:
  GroupMerger(const TravoSettings& s, const TravoComparator& cmp, TravoFile& data,
              size_t bufferSize)
      : s_(s), cmp_(cmp), data_(data), b_(bufferSize) {}

  // Makes the source's first record current; answers it, or null for an empty chunk.
  const uint8_t* Start(MergeSource& src, uint64_t start, uint64_t end) {
    src.pos = start;
    src.end = end;
    src.have = src.cur = 0;
    // An empty chunk, such as one between two equal offsets, reads nothing.
    if (start >= end) return nullptr;
    Refill(src);
    return Current(src);
  }

  // Moves the source to its next record; answers it, or null when the chunk is exhausted.
  const uint8_t* Advance(MergeSource& src) {
    size_t len = cmp_.Length(src.buf + src.cur);
    src.pos += len;
    // At end, the next bytes belong to the following chunk, so they are never taken as this
    // source's records.
    if (src.pos >= src.end) return nullptr;
    src.cur += len;
    if (!Whole(src)) Refill(src);
    return Current(src);
  }

 private:
  bool Whole(const MergeSource& src) const {
    return src.cur < src.have && src.cur + cmp_.Length(src.buf + src.cur) <= src.have;
  }

  void Refill(MergeSource& src) {
    size_t left = src.have - src.cur;
    memmove(src.buf, src.buf + src.cur, left);
    src.cur = 0;
    uint64_t from = src.pos + left;
    // Reads stop at the chunk's end. With b_ 4096, 100 bytes kept and 1000 left in the chunk, 1000
    // bytes are requested.
    size_t want = static_cast<size_t>(std::min<uint64_t>(b_ - left, src.end - from));
    long long got = data_.ReadAt(from, src.buf + left, want, s_.verify & cVERIFY_READS);
    if (got != static_cast<long long>(want))
      TravoFail("Error reading data file %s: %s\n", data_.Name().c_str(),
                got < 0 ? data_.Reason().c_str() : "it ends before its chunk");
    src.have = left + want;
  }

  const uint8_t* Current(const MergeSource& src) const {
    // After a refill, a record still not whole means the chunk's end cuts it. The buffer can hold
    // any record, because MergePass checked b against the longest.
    if (!Whole(src))
      TravoFail("Error, short record at end of chunk in %s at offset %llu\n", data_.Name().c_str(),
                static_cast<unsigned long long>(src.pos));
    const uint8_t* rec = src.buf + src.cur;
    if (cmp_.TooShort(cmp_.Length(rec))) TravoFailShortRecord(data_.Name(), src.pos, cmp_.Length(rec), cmp_);
    return rec;
  }

  const TravoSettings& s_;
  const TravoComparator& cmp_;
  TravoFile& data_;
  size_t b_;
};

// The pass's output: the save buffer, the record written last, the progress figures.
class MergeOutput {
 public:
  MergeOutput(const TravoSettings& s, const TravoComparator& cmp, TravoRun& run, TravoFile& out,
              uint8_t* save, size_t saveSize, bool final, uint64_t dataSize, uint64_t chunks)
      : s_(s),
        cmp_(cmp),
        run_(run),
        out_(out),
        save_(save),
        size_(saveSize),
        final_(final),
        dataSize_(dataSize),
        chunks_(chunks),
        keepPrevious_(s.strip || (s.verify & cVERIFY_SORT)) {
    // Stripping and the sort check both compare each record with the one before it, so a copy of
    // that record is kept.
    if (keepPrevious_) previous_.resize(LongestRecord(cmp));
  }

  void StartGroup(uint64_t first, uint64_t last) {
    // Each group's output is a chunk of its own, so its first record is compared with nothing from
    // the group before.
    first_ = true;
    groupFirst_ = first;
    groupLast_ = last;
    ShowProgress(0);
  }

  void Put(const uint8_t* rec) {
    size_t len = cmp_.Length(rec);
    if (keepPrevious_) {
      if (!first_) {
        // Below 0 means rec sorts before the previous record in the settings' direction, since the
        // comparator already reverses descending order.
        int c = cmp_(rec, previous_.data());
        // A record equal to the previous one under the comparator is dropped. For fixed records
        // only the key bytes count, so records with equal keys are stripped even when their other
        // bytes differ.
        if (s_.strip && c == 0) {
          run_.bytesStripped += len;
          ++run_.recordsStripped;
          return;
        }
        if ((s_.verify & cVERIFY_SORT) && c < 0)
          TravoFail("Sort order verify failed during merge\n");
      }
      memcpy(previous_.data(), rec, len);
    }
    first_ = false;
    if (fill_ + len <= size_) {
      memcpy(save_ + fill_, rec, len);
      fill_ += len;
      return;
    }
    // A record that does not fit is split: its first part fills the buffer, which is written, and
    // the rest starts the next buffer. With size 1024, fill 1000 and a 50-byte record, 24 bytes go
    // before the write and 26 after; the buffer must hold a whole record, which MergePass checks.
    size_t part = size_ - fill_;
    memcpy(save_ + fill_, rec, part);
    fill_ = size_;
    Flush();
    // Percent of the data size written, with a divisor of at least 1 for files under 100 bytes: a
    // 1,000,000-byte file shows 25% after 250,000 bytes. The figure changes only at buffer writes.
    unsigned pct = static_cast<unsigned>(written_ / std::max<uint64_t>(1, dataSize_ / 100));
    if (pct != pct_) ShowProgress(pct);
    memcpy(save_, rec + part, len - part);
    fill_ = len - part;
  }

  void Flush() {
    if (!out_.Write(save_, fill_, s_.verify & cVERIFY_WRITES))
      TravoFail(final_ ? "Error writing to output file %s: %s\n" : "Error writing to data file %s: %s\n",
                final_ ? s_.output.c_str() : out_.Name().c_str(), out_.Reason().c_str());
    // Only the final pass adds to the output sums, so they cover the output exactly once.
    if (final_) run_.SumOutput(s_.verify, save_, fill_);
    written_ += fill_;
    fill_ = 0;
  }

  // Counts bytes not yet written too, so it is the output position of the next record, which the
  // group offsets need.
  uint64_t Written() const { return written_ + fill_; }

  // The pass has written everything: the progress line says so.
  void EndPass() {
    // Stripped records keep the written total below the data size, so the line may not have
    // reached 100% on its own. A groupLast_ of 0 means no group was started.
    if (groupLast_ > 0 && pct_ != 100) ShowProgress(100);
  }

 private:
  void ShowProgress(unsigned pct) {
    pct_ = pct;
    fprintf(stderr, "Merging chunks %llu->%llu of %llu   %u%%   \r",
            static_cast<unsigned long long>(groupFirst_),
            static_cast<unsigned long long>(groupLast_), static_cast<unsigned long long>(chunks_),
            pct);
    fflush(stderr);
  }

  const TravoSettings& s_;
  const TravoComparator& cmp_;
  TravoRun& run_;
  TravoFile& out_;
  uint8_t* save_;
  size_t size_;
  size_t fill_ = 0;
  bool final_;
  uint64_t dataSize_, chunks_;
  uint64_t written_ = 0;
  unsigned pct_ = 0;
  uint64_t groupFirst_ = 0, groupLast_ = 0;
  bool keepPrevious_;
  bool first_ = true;
  std::vector<uint8_t> previous_;
};

// Reads and checks the offsets: c starts from 0, rising, none beyond the data; the data
// size is added as the last entry.
std::vector<uint32_t> ReadOffsets(TravoFile& off, uint64_t chunks, uint64_t dataSize,
                                  const TravoSettings& s, const std::string& dataName) {
  std::vector<uint32_t> offsets;
  std::vector<uint8_t> raw;
  try {
    // One entry per chunk plus the data size, so chunk i spans offsets[i] to offsets[i + 1].
    offsets.resize(chunks + 1);
    raw.resize(chunks * 4);
  } catch (const std::bad_alloc&) {
    TravoFail("Not enough memory for offset buffer\n");
  }
  if (chunks > 0 && off.ReadAt(0, raw.data(), raw.size(), s.verify & cVERIFY_READS) !=
                        static_cast<long long>(raw.size()))
    TravoFail("Error reading offset file\n");
  // No chunks at all is accepted only for an empty data file.
  bool good = chunks > 0 || dataSize == 0;
  for (uint64_t i = 0; i < chunks && good; ++i) {
    offsets[i] = GetWord(&raw[i * 4]);
    // Equal neighbours are allowed: 0, 500, 500, 1200 over 2000 bytes gives chunks 0-500, an empty
    // one at 500, 500-1200 and 1200-2000.
    good = (i == 0 ? offsets[i] == 0 : offsets[i] >= offsets[i - 1]) && offsets[i] <= dataSize;
  }
  if (!good)
    TravoFail("Offset file %s does not fit data file %s\n", off.Name().c_str(), dataName.c_str());
  offsets[chunks] = static_cast<uint32_t>(dataSize);
  return offsets;
}

// The files named on the command line go with /K only once the output is in place.
void RemovePassInput(const TravoChunkFiles& files, const TravoSettings& s, TravoRun& run) {
  // Files this run made are deleted at once. The command-line files stay until the output is
  // committed, and then go only with /K.
  if (!files.dataIsInput) TravoRemove(files.data);
  else if (s.kill) run.killAfter.push_back(files.data);
  if (!files.offsetIsNamed) TravoRemove(files.offset);
  else if (s.kill) run.killAfter.push_back(files.offset);
}

}  // namespace

unsigned ComputeMergeOrder(uint64_t c, uint64_t memory, int alpha, unsigned* passes) {
  const uint64_t a = alpha > 0 ? static_cast<uint64_t>(alpha) : cTRAVO_DEFAULT_ALPHA;
  // m is the order the memory allows: half the memory in alpha-sized buffers, or in 512-byte
  // buffers when alpha-sized ones would be smaller, and at least 2. p is the fewest passes for
  // which m to the power p reaches c, and k is the smallest order from 2 that reaches c in p
  // passes. 32 MiB with alpha 5760 gives m 2912; 10000 chunks need p 2 and k 100, and the next
  // pass's 100 chunks need p 1 and k 100.
  uint64_t m = (memory / 2) / a;
  if (m < 2) m = 2;
  if ((memory / 2) / m < 512) m = memory / 1024;
  if (m < 2) m = 2;
  unsigned p = 1;
  while (PowerUpTo(m, p, c) < c) ++p;
  uint64_t k = 2;
  while (k < 1499 && PowerUpTo(k, p, c) < c) ++k;
  if (passes) *passes = p;
  return static_cast<unsigned>(k);
}

std::string CreateOffsetFile(const std::string& dataName, const TravoSettings& s,
                             const TravoComparator& cmp) {
  fprintf(stderr, "Scanning input file to create offset file.\n");
  TravoFile data;
  if (!data.OpenRead(dataName, !s.control.empty() && dataName == s.input)) TravoFail("Cannot open input file %s: %s\n", dataName.c_str(), data.Why().c_str());
  TravoFile off = TravoTempCreate(s);
  std::unique_ptr<uint8_t[]> buf(NewBuffer(cTRAVO_BLOCK));
  std::unique_ptr<uint8_t[]> previous(NewBuffer(LongestRecord(cmp)));
  if (!buf || !previous) TravoFail("Not enough memory to create offset file\n");
  uint8_t word[4];
  // The first entry is 0 even for empty data, which then counts as one chunk and is copied.
  PutWord(word, 0);
  if (!off.Write(word, 4, false))
    TravoFail("\nError writing self created offset file %s\n", off.Name().c_str());
  RecordReader reader(data, buf.get(), cmp);
  bool havePrevious = false;
  uint64_t pos = 0;
  while (const uint8_t* rec = reader.Next(pos)) {
    // A new chunk starts at each record that sorts before its predecessor, so each chunk is a
    // longest non-descending run: keys A C B D give offsets 0 and the position of B.
    if (havePrevious && cmp(previous.get(), rec) > 0) {
      PutWord(word, static_cast<uint32_t>(pos));
      if (!off.Write(word, 4, false))
        TravoFail("Error writing self created offset file %s\n", off.Name().c_str());
    }
    memcpy(previous.get(), rec, cmp.Length(rec));
    havePrevious = true;
  }
  // off's destructor closes the file on return; MergePass reopens it by this name.
  return off.Name();
}

// With /NOSORT the merge reads the input: a single chunk copied whole has its records counted
// here, as the sort phase counts the records it reads.
void CountInput(TravoFile& data, const TravoComparator& cmp, TravoRun& run) {
  std::unique_ptr<uint8_t[]> buf(NewBuffer(cTRAVO_BLOCK));
  if (!buf) TravoFail("Not enough memory to read input file %s\n", data.Name().c_str());
  RecordReader reader(data, buf.get(), cmp);
  uint64_t pos = 0;
  while (const uint8_t* rec = reader.Next(pos)) {
    ++run.recordsProcessed;
    run.bytesProcessed += cmp.Length(rec);
  }
}

bool MergePass(TravoChunkFiles& files, const TravoSettings& s, const TravoComparator& cmp,
               TravoRun& run) {
  TravoFile data;
  if (!data.OpenRead(files.data, !s.control.empty() && files.data == s.input))
    TravoFail("Cannot open input file %s: %s\n", files.data.c_str(), data.Why().c_str());
  const uint64_t dataSize = data.Size();
  // Chunk and group offsets are stored as 32-bit words.
  if (dataSize >= cTRAVO_DATA_LIMIT)
    TravoFail("Data file %s is 4 GiB or more; offsets are 32-bit\n", files.data.c_str());
  if (files.offset.empty()) {
    files.offset = CreateOffsetFile(files.data, s, cmp);
    files.offsetIsNamed = false;
  }
  TravoFile off;
  if (!off.OpenRead(files.offset))
    TravoFail("Cannot open offset file %s: %s\n", files.offset.c_str(), off.Why().c_str());
  const uint64_t offSize = off.Size();
  if (offSize % 4 != 0)
    TravoFail("Offset file %s does not fit data file %s\n", files.offset.c_str(),
              files.data.c_str());
  const uint64_t c = offSize / 4;
  std::vector<uint32_t> offsets = ReadOffsets(off, c, dataSize, s, files.data);

  const bool countInput = files.dataIsInput;
  // Fewer than two chunks are already in order, so the data is copied to the output as it is, with
  // merge order 1.
  if (c < 2) {
    run.mergeOrder = 1;
    if (countInput) CountInput(data, cmp, run);
    data.Close();
    off.Close();
    CopyFile(files.data, s.output, s, run);
    RemovePassInput(files, s, run);
    return true;
  }

  const uint64_t memory = run.sortMemory;
  const unsigned k = ComputeMergeOrder(c, memory, s.alpha);
  run.mergeOrder = k;
  // When one group holds every chunk, this pass writes the output itself.
  const bool final = k >= c;
  TravoFile newData, newOff;
  if (final) {
    if (!newData.CreateOutput(s.output))
      TravoFail("Cannot open temporary merge file %s: %s\n", s.output.c_str(), newData.Why().c_str());
    // The single group's offset entry is not needed, so it goes to the null device.
    if (!newOff.Create("nul")) TravoFail("Cannot Open Temporary Offset File %s: %s\n", "nul", newOff.Why().c_str());
  } else {
    newData = TravoTempCreate(s);
    newOff = TravoTempCreate(s);
  }

  // Memory: the save buffer takes half of what is left after the offsets, the k sources share
  // the rest in multiples of 512 bytes.
  const long long v = static_cast<long long>(memory) + static_cast<long long>(cTRAVO_BLOCK) -
                      4 * static_cast<long long>(c + 1);
  // With 32 MiB, 10000 chunks and k 100, v is 33577916, the save buffer is 16788480 bytes and each
  // source buffer is 167424.
  long long saveSize = v > 0 ? (v / 2048) * 1024 : 0;
  const long long b = v > 0 ? ((v - saveSize) / k / 512) * 512 : 0;
  fprintf(stderr, "\nOriginal save size: %lld bytes\n", saveSize);
  long long taken = 0;
  // While the k source buffers would not fit in the memory beside the save buffer, the save buffer
  // shrinks by 2 KiB. In the example above, 16765952 bytes remain for 16742400, so nothing is
  // taken.
  while (static_cast<long long>(memory) - saveSize < b * k && saveSize - 2048 > 0) {
    saveSize -= 2048;
    taken += 2048;
  }
  fprintf(stderr, "Saving: %lld bytes, (adjusted %lld bytes)\n", saveSize, taken);
  const long long longest = static_cast<long long>(LongestRecord(cmp));
  // Each source buffer must hold a whole record for Current, and the save buffer must hold one for
  // the split in Put.
  if (b < longest || saveSize < longest)
    TravoFail(
        "Merge buffer of %lld bytes for each of %u chunks is smaller than a record; "
        "give /MEM: more or /ALPHA: a larger value\n",
        b, k);
  std::unique_ptr<uint8_t[]> save(NewBuffer(static_cast<size_t>(saveSize)));
  if (!save) TravoFail("Not enough memory for save buffer\n");
  std::vector<std::unique_ptr<uint8_t[]>> buffers(k);
  for (unsigned i = 0; i < k; ++i) {
    buffers[i].reset(NewBuffer(static_cast<size_t>(b)));
    if (!buffers[i])
      TravoFail(
          "Error allocating merge buffers...\n(Error allocating merge buffer %u of %u, "
          "Size: = %lld)\n",
          i, k, b);
  }
  fprintf(stderr, "Merge Order: %u   Chunk Size: %llu\n", k,
          static_cast<unsigned long long>(dataSize / c));

  GroupMerger merger(s, cmp, data, static_cast<size_t>(b));
  MergeOutput output(s, cmp, run, newData, save.get(), static_cast<size_t>(saveSize), final,
                     dataSize, c);
  std::vector<MergeSource> sources(k);
  // Leaves sit at n to 2n - 1 and node i's parent is i / 2, so node 1 holds the winner and node 0
  // is unused. With n 1, the single leaf is node 1 itself and no pairs are played.
  std::vector<TreeNode> tree(2 * static_cast<size_t>(k));
  for (uint64_t g = 0; g < c; g += k) {
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(k, c - g));
    uint8_t word[4];
    // The group's entry is where its first record will land in the new data file.
    PutWord(word, static_cast<uint32_t>(output.Written()));
    if (!newOff.Write(word, 4, false))
      TravoFail("Error writing to offset file %s\n", newOff.Name().c_str());
    output.StartGroup(g + 1, g + n);

    for (unsigned i = 0; i < n; ++i) {
      sources[i].buf = buffers[i].get();
      tree[n + i] = {merger.Start(sources[i], offsets[g + i], offsets[g + i + 1]), i};
    }
    // Winners of each pair, from the last pair up: on a tie the left (lower) source wins.
    for (size_t node = 2 * static_cast<size_t>(n) - 2; node >= 2; node -= 2) {
      const TreeNode& l = tree[node];
      const TreeNode& r = tree[node + 1];
      tree[node / 2] = !l.rec ? r : !r.rec ? l : cmp(r.rec, l.rec) < 0 ? r : l;
    }
    while (tree[1].rec) {
      const unsigned src = tree[1].source;
      if (countInput) {
        ++run.recordsProcessed;
        run.bytesProcessed += cmp.Length(tree[1].rec);
      }
      output.Put(tree[1].rec);
      size_t node = n + src;
      // Every node that holds this source lies on its leaf's path, so replaying that path also
      // replaces any pointer into the buffer that Advance may have moved.
      tree[node].rec = merger.Advance(sources[src]);
      // Replay the source's path: here a tie goes to the right (higher) source.
      while (node > 1) {
        // Clearing the low bit gives the left node of the pair.
        node &= ~size_t{1};
        const TreeNode& l = tree[node];
        const TreeNode& r = tree[node + 1];
        tree[node / 2] = !r.rec ? l : !l.rec ? r : cmp(l.rec, r.rec) < 0 ? l : r;
        node /= 2;
      }
    }
  }
  output.Flush();
  output.EndPass();
  if (final) run.outputSummed = true;
  data.Close();
  off.Close();
  newData.Close();
  newOff.Close();
  if (final) TravoFinishOutput(s.output);
  // This pass's inputs are removed only after its outputs are closed.
  RemovePassInput(files, s, run);
  if (!final) {
    // The next pass reads this pass's temporaries and deletes them when it ends.
    files.data = newData.Name();
    files.offset = newOff.Name();
    files.dataIsInput = false;
    files.offsetIsNamed = false;
  }
  fprintf(stderr, "\n");
  return final;
}

void TravoMergePhase(const TravoChunkFiles& sorted, const TravoSettings& s,
                     const TravoComparator& cmp, TravoRun& run) {
  fprintf(stderr, "Beginning merge\n");
  const time_t started = time(nullptr);
  TravoChunkFiles files = sorted;
  // Each pass cuts the chunk count by about k until one is final; a copy of fewer than two chunks
  // counts as a pass.
  for (run.mergePasses = 1; !MergePass(files, s, cmp, run); ++run.mergePasses) {
  }
  fprintf(stderr, "Merge finished\n");
  run.mergeSeconds = static_cast<long>(time(nullptr) - started);
}
