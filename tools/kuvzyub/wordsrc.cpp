/*
 * Reads and writes the dictionary builder's word streams and chains them into pipelines. A word
 * file source holds one record in a read-ahead slot and gathers every following record with the
 * same key (and, in limit files, the same field) into one entry, checking the sort order as it
 * goes. Word file and dump destinations write one record per instance. Renumber, merge, tee, null
 * and status objects wrap other sources or destinations. PumpWords opens a source and a
 * destination, moves each entry with Next and Put, then closes both; the entry a source exposes is
 * reused by its next Next call.
 */
#include "tools/kuvzyub/wordsrc.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <stdexcept>

#include "tools/common/wordpack.h"
#include "tools/common/wordrec.h"
#include "tools/common/outputs.h"
#include "tools/kuvzyub/buffile.h"
#include "tools/kuvzyub/yuberr.h"

namespace yub {

bool InstanceListReserve(std::vector<WordInstance>& list, size_t more) {
  size_t need = list.size() + more;
  if (need <= list.capacity()) return true;
  // At least 65,536 instances more, and by half the list when it is long, so that a word with
  // millions of occurrences is not copied over and over.
  size_t grow = list.capacity() / 2;
  if (grow < 65536) grow = 65536;
  size_t cap = list.capacity() + grow;
  // When a merge adds a long list at once, need can pass even the grown capacity: 1,000,000 more
  // on a capacity of 65,536 gives a grow of 65,536, so cap becomes need itself.
  if (cap < need) cap = need;
  try {
    list.reserve(cap);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

std::string WordDisplayText(const WordEntry& entry, size_t max_len) {
  std::string text;
  // Odd-length keys are shown byte by byte, with '?' for anything outside printable ASCII;
  // even-length keys go through decompress2to3, and a result of 0 or less leaves the text empty.
  if (entry.key_len % 2 != 0) {
    for (size_t i = 0; i < entry.key_len; ++i) {
      unsigned char c = entry.key[i];
      text.push_back(c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?');
    }
  } else {
    // Room for three characters per two key bytes of the longest key (248 / 2 * 3 = 372), plus
    // slack.
    char unpacked[cKeyRecordMax / 2 * 3 + 8];
    long n = toolfiles::decompress2to3(unpacked, entry.key, entry.key_len);
    if (n > 0) text.assign(unpacked, static_cast<size_t>(n));
  }
  if (text.size() > max_len) text.resize(max_len);
  return text;
}

namespace {

// Limit streams order by field first, so every term of field 2 comes before any term of field 3
// whatever its key; free streams order by key alone.
int CompareEntries(const WordEntry& a, const WordEntry& b, bool limit) {
  if (limit) {
    uint16_t fa = a.Field(), fb = b.Field();
    if (fa != fb) return fa < fb ? -1 : 1;
  }
  return KeyCompare(a.key, a.key_len, b.key, b.key_len);
}

// --- Word files -------------------------------------------------------------------------------

class WordFileSource : public WordSource {
 public:
  WordFileSource(const std::string& path, bool limit, uint32_t doc_start, int32_t doc_count)
      : path_(path), limit_(limit) {
    // The document range goes on the base fields, where a wrapping RenumberSource reads it in its
    // constructor.
    this->doc_start = doc_start;
    this->doc_count = doc_count;
  }

  int Open() override {
    file_ = YubBufferedFile::Open(path_, "rt");
    if (!file_)
      YubFail("Error: unable to open %s words file \"%s\": %s\n", limit_ ? "limit" : "free",
              path_.c_str(), YubBufferedFile::OpenReason().c_str());
    return 0;
  }

  int Next() override { return limit_ ? LimitWordFileNext() : FreeWordFileNext(); }
  // The free and the limit reader are one: their records differ only in layout (ReadAhead).
  int FreeWordFileNext() { return NextWord(); }
  int LimitWordFileNext() { return NextWord(); }

  int Close() override {
    if (file_) file_->Close();
    return 0;
  }

  // The records of one word have one length, and the entry's instances are its records in
  // order.
  std::string Where(size_t i) const override {
    // The offset is computed from the entry's first record and the fixed record length: with
    // records of 20 bytes at offset 1000, instance 3 is at 1060.
    return "file \"" + path_ + "\", offset " + std::to_string(entry_offset_ + static_cast<int64_t>(i * entry_record_));
  }

 private:
  // Each call turns the run of records that share the read-ahead key into one entry, leaving the
  // first record of the next word in the slot.
  int NextWord() {
    if (!started_) {
      started_ = true;
      // The first read is flagged so that a too-short first record gets its own message.
      ReadAhead(true);
    }
    if (!have_) return -1;
    // Saved before the loop, because each ReadAhead overwrites the slot's offset and length.
    entry_offset_ = ahead_offset_;
    entry_record_ = ahead_record_;
    WordEntry& e = current_;
    e.SetKey(ahead_key_, ahead_len_);
    // For limit files the key field is that of the first record, which keeps Field() and
    // CompareAheadWith in agreement.
    e.key_field = limit_ ? ahead_.field : 0;
    e.list.clear();
    uint32_t docs = 0;
    while (have_ && SameKeyAsAhead(e)) {
      // Equal instances pass; only a step backwards within one word is refused.
      if (!e.list.empty() && InstanceCompare(ahead_, e.list.back()) < 0) OutOfOrder();
      // Reserving one at a time costs little because the list grows in steps of at least 65,536.
      if (!InstanceListReserve(e.list, 1)) {
        if (limit_) YubFailIn(path_, "Error: out of memory for InstanceList\n");
        YubFailIn(path_, "Error: out of memory for InstanceList (%lu)\n",
                static_cast<unsigned long>(e.list.size()));
      }
      // Instances arrive in document order, so counting document changes counts distinct
      // documents: documents 5, 5, 7 give 2.
      if (e.list.empty() || ahead_.doc != e.list.back().doc) ++docs;
      e.list.push_back(ahead_);
      ReadAhead(false);
    }
    // The loop ends on a record with another key, which must sort after this word or the file is
    // out of order.
    if (have_ && CompareAheadWith(e) < 0) OutOfOrder();
    e.occ_count = e.Count();
    e.doc_count = docs;
    entry = &e;
    return 0;
  }

  // Reads the next record into the read-ahead slot; have_ tells whether there was one.
  void ReadAhead(bool first) {
    // The offset is taken before the length byte, so messages point at the start of the record.
    ahead_offset_ = file_->Tell();
    int len = file_->ReadByte();
    if (len < 0) {
      have_ = false;
      return;
    }
    have_ = true;
    // The length byte counts the key plus 7 bytes of place, so 7 or less leaves no word at all.
    if (len <= 7) {
      if (limit_) YubFailIn(path_, first ? "Error: limit term to short!\n" : "Error: limit Word to short!\n");
      YubFailIn(path_, first ? "Error: First Free Word to short!\n" : "Error: Free Word to short!\n");
    }
    // The record spans the length byte and len bytes after it; a length of 255 allows the longest
    // key of 248 bytes.
    ahead_record_ = static_cast<size_t>(len) + 1;
    uint8_t rec[256];
    rec[0] = static_cast<uint8_t>(len);
    long got = file_->Read(rec + 1, static_cast<size_t>(len));
    // Only len - 7 of the bytes are the word; ShortRecord uses that to name the part that ended
    // early.
    if (got != len) ShortRecord(got < 0 ? 0 : static_cast<size_t>(got), static_cast<size_t>(len) - 7);
    toolfiles::WordRecordView view;
    if (limit_)
      toolfiles::ParseLimitTermRecord(rec, static_cast<size_t>(len) + 1, view);
    else
      toolfiles::ParseFreeWordRecord(rec, static_cast<size_t>(len) + 1, view);
    ahead_len_ = static_cast<uint8_t>(view.wordBytes);
    std::memcpy(ahead_key_, view.word, view.wordBytes);
    ahead_ = WordInstance{view.place.document, view.place.field, view.place.sentence, view.place.word};
  }

  // A record cut short after got of its bytes (the length byte not counted); n word bytes.
  [[noreturn]] void ShortRecord(size_t got, size_t n) const {
    // The thresholds follow the record layout after the length byte: a free record holds the n
    // word bytes, then 3 document bytes, 2 field bytes, a sentence and a word number; a limit
    // record begins with 2 index bytes before the word, then 3 document bytes, a sentence and a
    // word number.
    if (!limit_) {
      if (got < n) YubFailIn(path_, "Error: reading free word\n");
      if (got < n + 3) YubFailIn(path_, "Error: reading free word - doc\n");
      if (got < n + 5) YubFailIn(path_, "Error: reading free word - field\n");
      if (got < n + 6) YubFailIn(path_, "Error: reading free word - sentence\n");
      YubFailIn(path_, "Error: reading free word - word number\n");
    }
    if (got < 2) YubFailIn(path_, "Error: reading limit word - index\n");
    if (got < n + 2) YubFailIn(path_, "Error: reading limit term\n");
    if (got < n + 5) YubFailIn(path_, "Error: reading free word doc\n");
    if (got < n + 6) YubFailIn(path_, "Error: reading free word sentence\n");
    YubFailIn(path_, "Error: reading free word - word number\n");
  }

  int CompareAheadWith(const WordEntry& e) const {
    // Limit order puts the field before the key, the same order CompareEntries uses.
    if (limit_ && ahead_.field != e.key_field) return ahead_.field < e.key_field ? -1 : 1;
    return KeyCompare(ahead_key_, ahead_len_, e.key, e.key_len);
  }
  bool SameKeyAsAhead(const WordEntry& e) const { return CompareAheadWith(e) == 0; }

  [[noreturn]] void OutOfOrder() const {
    // The temporary entry exists only to reuse WordDisplayText for the offending record's word.
    WordEntry ahead;
    ahead.key_field = ahead_.field;
    ahead.SetKey(ahead_key_, ahead_len_);
    YubFailIn(path_, "Error: %s words file out of order! (offset=%lu, word \"%s\", document %lX)\n",
              limit_ ? "limit" : "free", static_cast<unsigned long>(ahead_offset_),
              WordDisplayText(ahead, 119).c_str(), static_cast<unsigned long>(ahead_.doc));
  }

  std::string path_;
  bool limit_;
  std::unique_ptr<YubBufferedFile> file_;
  WordEntry current_;
  bool started_ = false;
  bool have_ = false;
  WordInstance ahead_{};
  // Holds the key of the slot's record, up to 248 bytes, copied out of the local record buffer.
  uint8_t ahead_key_[256];
  uint8_t ahead_len_ = 0;
  int64_t ahead_offset_ = 0;
  size_t ahead_record_ = 0;
  int64_t entry_offset_ = 0;  // of the current entry's first record
  size_t entry_record_ = 0;   // its records' length
};

class WordFileDest : public WordDest {
 public:
  WordFileDest(const std::string& path, bool limit) : path_(path), limit_(limit) {}
  ~WordFileDest() override {
    // The handle is closed first; an output still marked open here was never finished by Close, so
    // its staged file is dropped.
    file_.reset();
    if (open_) toolfiles::DropOutput(path_);
  }

  int Open() override {
    std::string why;
    file_ = YubBufferedFile::OpenOutput(path_, false, "w", &why);
    if (!file_) YubFail("Error: unable to create words file \"%s\": %s\n", path_.c_str(), why.c_str());
    open_ = true;
    return 0;
  }

  int Put(WordEntry& e) override { return limit_ ? LimitWordFileDestPut(e) : FreeWordFileDestPut(e); }
  // The free and the limit writer are one: the record layout follows limit_.
  int FreeWordFileDestPut(WordEntry& e) { return PutWord(e); }
  int LimitWordFileDestPut(WordEntry& e) { return PutWord(e); }

  int Close() override {
    // errno is cleared so that any value left in it after the close comes from this call.
    errno = 0;
    if (file_ && file_->Close() != 0) YubFailIn(path_, "Error: writing words file: %s\n", YubWriteReason().c_str());
    std::string why;
    // open_ is cleared only after FinishOutput succeeds, so a failure there still lets the
    // destructor drop the output.
    if (open_ && !YubBufferedFile::FinishOutput(path_, &why)) YubFail("Error: writing words file: %s\n", why.c_str());
    open_ = false;
    return 0;
  }

 private:
  int PutWord(WordEntry& e) {
    // The reader refuses records of 7 bytes or fewer, so an empty key could not be read back.
    if (e.key_len == 0) YubFail("Error: an empty word cannot be written to a word file\n");
    // The length byte holds the key plus 7, so keys above 248 bytes would overflow it.
    if (e.key_len > cKeyRecordMax)
      YubFail("Error: word of %u bytes is too long for a word record\n", static_cast<unsigned>(e.key_len));
    uint8_t rec[cKeyRecordMax + 8];
    for (const WordInstance& in : e.list) {
      // Documents take 3 bytes in a record, so anything above 0xFFFFFF is refused, the unknown
      // document value of bitmap postings included.
      if (in.doc > cDocMax)
        YubFail("Error: document %lX does not fit a word record\n", static_cast<unsigned long>(in.doc));
      toolfiles::WordPosition place{in.doc, in.field, in.sentence, in.word};
      size_t size = limit_ ? toolfiles::BuildLimitTermRecord(rec, e.key, e.key_len, place)
                           : toolfiles::BuildFreeWordRecord(rec, e.key, e.key_len, place);
      errno = 0;
      long put = file_->Write(rec, size);
      if (put != static_cast<long>(size)) ShortWrite(put < 0 ? 0 : static_cast<size_t>(put), e.key_len);
    }
    return 0;
  }

  // A record written only up to byte put (n word bytes): the message names the part that
  // failed, the reason and the file.
  [[noreturn]] void ShortWrite(size_t put, size_t n) const {
    const char* part = "free word number";
    if (limit_ ? put >= 1 && put < 3 : put >= n + 4 && put < n + 6) part = "free word field";
    else if (put < n + 3 && !(limit_ ? false : put >= n + 1)) part = "free word";
    else if (put < n + 6) part = "free word doc";
    else if (put < n + 7) part = "free word sentence";
    YubFailIn(path_, "Error: writing %s: %s\n", part, YubWriteReason().c_str());
  }

  std::string path_;
  bool limit_;
  bool open_ = false;
  std::unique_ptr<YubBufferedFile> file_;
};

// --- Combinators ------------------------------------------------------------------------------

class RenumberSource : public WordSource {
 public:
  RenumberSource(WordSourcePtr inner, uint32_t offset) : inner_(std::move(inner)), offset_(offset) {
    int64_t start = inner_->doc_start;
    int64_t count = inner_->doc_count;
    // A downward-numbered source ends at 0xFFFFFF: 100 documents run from 0xFFFF9B to 0xFFFFFE,
    // and the delta maps 0xFFFF9B to offset + 1 and 0xFFFFFE to offset + 100.
    bool downward = count >= 0 && start + count == cDocMax;
    turned_ = inner_->turned && count >= 0;
    // When the downward range cannot lie wholly above 1..count, a first document cannot tell the
    // two numberings apart: a count of 0x800000 gives 0x7FFFFF, which is not above it.
    if (turned_ && cDocMax - count <= count)
      YubFail("Error: a database of %lld documents numbered downward was turned round by an earlier run, and "
              "its word files' numbers cannot be told from the new ones: rebuild it with kuvzsift C\n",
              static_cast<long long>(count));
    if (downward) {
      delta_ = static_cast<int64_t>(offset) + 1 - start;
      doc_start = 1;
    } else {
      // Upward sources keep their numbering and are only shifted: start 1 with offset 100 gives
      // documents from 101.
      delta_ = offset;
      doc_start = static_cast<uint32_t>(start + offset);
    }
    doc_count = inner_->doc_count;
    // An unknown count (-1) turns the range check off; a count of 0 gives hi_ below lo_, so every
    // document is refused.
    check_ = count >= 0;
    lo_ = start;
    hi_ = start + count - 1;
  }

  int Open() override { return inner_->Open(); }

  int Next() override {
    int rc = inner_->Next();
    if (rc != 0) return rc;
    // The inner source's entry is renumbered in place and passed on as this source's current
    // entry.
    entry = inner_->entry;
    for (size_t i = 0; i < entry->list.size(); ++i) {
      WordInstance& in = entry->list[i];
      // Postings with no document number keep the unknown value and skip both the check and the
      // shift.
      if (in.doc == cDocUnknown) continue;
      // Only the first numbered instance decides, since Decide clears turned_.
      if (turned_) Decide(in.doc);
      if (check_ && (in.doc < lo_ || in.doc > hi_)) Outside(in.doc, i);
      in.doc = static_cast<uint32_t>(in.doc + delta_);
    }
    return 0;
  }

  int Close() override { return inner_->Close(); }

 private:
  // Instance i of the current entry names a document the database does not hold: the
  // message names the file and the place it was read from, and the word.
  [[noreturn]] void Outside(uint32_t doc, size_t i) const {
    std::string where = inner_->Where(i);
    where = " (" + where + (where.empty() ? "" : ", ") + "word \"" + WordDisplayText(*entry, 119) + "\")";
    if (hi_ < lo_)
      YubFail("Error: document %lX found in a database of no documents (do the word files belong to "
              "these document files?)%s\n",
              static_cast<unsigned long>(doc), where.c_str());
    YubFail("Error: document %lX lies outside the database's documents %lX to %lX (do the word files "
            "belong to these document files?)%s\n",
            static_cast<unsigned long>(doc), static_cast<unsigned long>(lo_), static_cast<unsigned long>(hi_),
            where.c_str());
  }

  // A turned source's first document tells its numbering: above DocCount, the downward
  // numbers the analyser gave (mapped as on the run that turned the files), else 1 to DocCount.
  void Decide(uint32_t doc) {
    turned_ = false;
    // A first document within 1..count keeps the constructor's mapping; otherwise the range moves
    // down to the top: with a count of 10, 0xFFFFF5 to 0xFFFFFE, and 0xFFFFF5 maps to offset + 1.
    if (doc <= hi_) return;
    int64_t count = inner_->doc_count;
    lo_ = cDocMax - count;
    hi_ = cDocMax - 1;
    delta_ = static_cast<int64_t>(offset_) + 1 - lo_;
  }

  WordSourcePtr inner_;
  uint32_t offset_ = 0;
  int64_t delta_ = 0;
  bool check_ = false;
  bool turned_ = false;
  int64_t lo_ = 0, hi_ = 0;
};

class MergeSource : public WordSource {
 public:
  MergeSource(WordSourcePtr first, WordSourcePtr second, bool limit) : limit_(limit) {
    // The second side's offset and the merged count both need the two document counts.
    if (first->doc_count < 0 || second->doc_count < 0)
      YubFail("Error: Need DocCount for merging!  (invalid CTI/TXI?)\n");
    int64_t total = static_cast<int64_t>(first->doc_count) + second->doc_count;
    // Document 0xFFFFFF is not available, so the merged total may reach 0xFFFFFE at most.
    if (total > static_cast<int64_t>(cDocMax - 1))
      YubFail("Error: the merged databases hold %lld documents, more than %lu\n",
              static_cast<long long>(total), static_cast<unsigned long>(cDocMax - 1));
    doc_start = first->doc_start;
    doc_count = static_cast<int32_t>(total);
    // The second side follows the first: with 100 documents in the first and 50 in the second, the
    // second's documents become 101 to 150.
    uint32_t offset = static_cast<uint32_t>(first->doc_count);
    first_ = std::move(first);
    second_ = RenumberSourceCreate(std::move(second), offset);
  }

  int Open() override {
    if (first_->Open() != 0 || second_->Open() != 0) return -1;
    // Only the second side is read here; the first is read on the first Next, since advance_first_
    // starts true and advance_second_ false.
    if (second_->Next() != 0) {
      std::printf("Merge Warning: WordSource[1] has no data!\n");
      second_done_ = true;
    }
    return 0;
  }

  int Next() override {
    // A side is advanced only on the call after its entry was delivered, so the entry handed out
    // stays valid until the caller asks for the next one.
    if (advance_first_ && !first_done_) first_done_ = first_->Next() != 0;
    if (advance_second_ && !second_done_) second_done_ = second_->Next() != 0;
    advance_first_ = advance_second_ = false;
    if (first_done_ && second_done_) return -1;
    if (second_done_) return Deliver(first_->entry, true, false);
    if (first_done_) return Deliver(second_->entry, false, true);
    WordEntry* a = first_->entry;
    WordEntry* b = second_->entry;
    int c = CompareEntries(*a, *b, limit_);
    if (c < 0) return Deliver(a, true, false);
    if (c > 0) return Deliver(b, false, true);
    // One word in both: the instances of the later documents go after those of the earlier.
    WordEntry* target = a;
    WordEntry* other = b;
    // The list that starts with the lower document takes the other's instances, so the merged list
    // stays in document order.
    if (!a->list.empty() && !b->list.empty() && b->list[0].doc < a->list[0].doc) std::swap(target, other);
    if (!InstanceListReserve(target->list, other->list.size()))
      YubFail("Error: out of memory for %lu InstanceList\n",
              static_cast<unsigned long>(target->list.size() + other->list.size()));
    target->list.insert(target->list.end(), other->list.begin(), other->list.end());
    target->occ_count += other->occ_count;
    // The two sides hold disjoint document ranges after renumbering, so their document counts add.
    target->doc_count += other->doc_count;
    return Deliver(target, true, true);
  }

  int Close() override {
    // Both sides are closed even when the first fails; the first nonzero result is returned.
    int a = first_->Close();
    int b = second_->Close();
    return a != 0 ? a : b;
  }

 private:
  int Deliver(WordEntry* e, bool from_first, bool from_second) {
    entry = e;
    advance_first_ = from_first;
    advance_second_ = from_second;
    return 0;
  }

  bool limit_;
  WordSourcePtr first_, second_;
  bool first_done_ = false, second_done_ = false;
  bool advance_first_ = true, advance_second_ = false;
};

class TeeDest : public WordDest {
 public:
  TeeDest(WordDestPtr a, WordDestPtr b) : a_(std::move(a)), b_(std::move(b)) {}
  // If the first destination fails to open, the second is not opened.
  int Open() override { return a_->Open() != 0 || b_->Open() != 0 ? -1 : 0; }
  int Put(WordEntry& e) override {
    // A failure without a message from either side is turned into one here.
    if (a_->Put(e) != 0 || b_->Put(e) != 0) YubFail("Error putting to destination\n");
    return 0;
  }
  int Close() override {
    int a = a_->Close();
    int b = b_->Close();
    return a != 0 ? a : b;
  }

 private:
  WordDestPtr a_, b_;
};

class NullDest : public WordDest {
 public:
  int Open() override { return 0; }
  int Put(WordEntry&) override { return 0; }
  int Close() override { return 0; }
};

class StatusDest : public WordDest {
 public:
  explicit StatusDest(uint32_t interval) : interval_(interval) {}
  int Open() override {
    count_ = 0;
    return 0;
  }
  int Put(WordEntry& e) override {
    uint32_t c = count_;
    uint32_t n = e.Count();
    uint32_t x = interval_;
    // At a multiple of the interval, or when this word's instances pass one.
    if (x != 0 && (c % x == 0 || (n > 0 && (static_cast<uint64_t>(c) + n - 1) / x != c / x))) {
      std::string word = WordDisplayText(e, 119);
      // An interval of 1 prints one line per instance with its running number; larger intervals
      // overwrite one line with a carriage return.
      if (x == 1) {
        for (uint32_t i = 0; i < n; ++i) {
          const WordInstance& in = e.list[i];
          std::fprintf(stderr, "%.8lX o:%.7lX d:%.7X i:%.6lX.%.4X.%.2X.%.2X %.30s\n",
                       static_cast<unsigned long>(c + i), static_cast<unsigned long>(e.occ_count),
                       e.doc_count, static_cast<unsigned long>(in.doc), in.field, in.sentence, in.word,
                       word.c_str());
        }
      } else {
        std::fprintf(stderr, "%.8lX o:%.7lX d:%.7X %.49s \r", static_cast<unsigned long>(c),
                     static_cast<unsigned long>(e.occ_count), e.doc_count, word.c_str());
      }
    }
    count_ = c + n;
    return 0;
  }
  int Close() override {
    std::fprintf(stderr, "Total Instances: %lu \n", static_cast<unsigned long>(count_));
    return 0;
  }

 private:
  uint32_t interval_;
  uint32_t count_ = 0;
};

class WordDumpDest : public WordDest {
 public:
  WordDumpDest(const std::string& path, bool append, bool store_field)
      : path_(path), append_(append), store_field_(store_field) {}

  ~WordDumpDest() override {
    file_.reset();
    if (open_) toolfiles::DropOutput(path_);
  }

  // The limit terms follow the free words in the one dump file.
  int Open() override {
    std::string why;
    // Append opens the existing file for update and moves to its end, so a second dump destination
    // adds after what the first wrote.
    file_ = YubBufferedFile::OpenOutput(path_, append_, append_ ? "r+" : "w", &why);
    if (file_ && append_ && file_->Seek(0, SEEK_END) < 0) file_.reset();
    if (!file_) YubFail("Error: unable to open word dump \"%s\": %s\n", path_.c_str(), why.c_str());
    open_ = true;
    return 0;
  }

  int Put(WordEntry& e) override {
    if (e.key_len % 2 != 0)
      YubFail("Error: a word of odd length %u cannot be unpacked for the word dump\n",
              static_cast<unsigned>(e.key_len));
    char text[cKeyRecordMax / 2 * 3 + 8];
    long t = toolfiles::decompress2to3(text, e.key, e.key_len);
    // The length byte counts 10 bytes beside the text (field byte, terminating 0, 4 document
    // bytes, 2 field bytes, sentence and word), so the text may have at most 245 characters: 20
    // characters give a length of 30.
    if (t < 0 || t + 10 > 255)
      YubFail("Error: word too long for the word dump (%ld characters)\n", t);
    for (const WordInstance& in : e.list)
      if (!WordDumpRecord(text, static_cast<size_t>(t), in)) YubFail("Error: writing word dump \"%s\"\n", path_.c_str());
    return 0;
  }

  int Close() override {
    if (file_ && file_->Close() != 0) YubFail("Error: writing word dump \"%s\"\n", path_.c_str());
    std::string why;
    if (open_ && !YubBufferedFile::FinishOutput(path_, &why)) YubFail("Error: writing word dump: %s\n", why.c_str());
    open_ = false;
    return 0;
  }

 private:
  // One record of the dump: length, field low byte, the word as text and 0, then the place.
  bool WordDumpRecord(const char* text, size_t t, const WordInstance& in) {
    YubBufferedFile* f = file_.get();
    // Each write is checked in turn; the first that fails ends the record and the caller fails the
    // run.
    return f->WriteU8(static_cast<uint32_t>(t + 10)) == 0 && f->WriteU8(store_field_ ? (in.field & 0xFFu) : 0u) == 0 &&
           f->Write(text, t) == static_cast<long>(t) && f->WriteU8(0) == 0 && f->WriteBE32(in.doc) == 0 &&
           f->WriteBE16(in.field) == 0 && f->WriteU8(in.sentence) == 0 && f->WriteU8(in.word) == 0;
  }

  std::string path_;
  bool append_, store_field_;
  bool open_ = false;
  std::unique_ptr<YubBufferedFile> file_;
};

}  // namespace

WordSourcePtr WordFileSourceCreate(const std::string& path, bool limit, uint32_t doc_start, int32_t doc_count) {
  return std::make_unique<WordFileSource>(path, limit, doc_start, doc_count);
}

WordDestPtr WordFileDestCreate(const std::string& path, bool limit) {
  return std::make_unique<WordFileDest>(path, limit);
}

WordSourcePtr RenumberSourceCreate(WordSourcePtr source, uint32_t offset) {
  return std::make_unique<RenumberSource>(std::move(source), offset);
}

WordSourcePtr MergeSourceCreate(WordSourcePtr first, WordSourcePtr second, bool limit) {
  // With both sides missing the result is empty, which YubMain reports as a usage error.
  if (!first) return second;
  if (!second) return first;
  return std::make_unique<MergeSource>(std::move(first), std::move(second), limit);
}

WordDestPtr TeeDestCreate(WordDestPtr first, WordDestPtr second) {
  // An empty chain plus one destination is that destination, so a chain can be built by adding to
  // an empty pointer.
  if (!first) return second;
  if (!second) return first;
  return std::make_unique<TeeDest>(std::move(first), std::move(second));
}

WordDestPtr NullDestCreate() { return std::make_unique<NullDest>(); }

WordDestPtr StatusDestCreate(uint32_t interval) { return std::make_unique<StatusDest>(interval); }

WordDestPtr WordDumpDestCreate(const std::string& path, bool append, bool store_field) {
  return std::make_unique<WordDumpDest>(path, append, store_field);
}

int PumpWords(WordSourcePtr source, WordDestPtr dest) {
  // A failed Open returns without closing; both objects are destroyed when the pointers go out of
  // scope.
  if (source->Open() != 0 || dest->Open() != 0) return -1;
  int rc = 0;
  while (source->Next() == 0) {
    // The first failing Put stops the pump, but both sides are still closed below.
    if (dest->Put(*source->entry) != 0) {
      rc = -1;
      break;
    }
  }
  if (source->Close() != 0) rc = -1;
  if (dest->Close() != 0) rc = -1;
  return rc;
}

}  // namespace yub
