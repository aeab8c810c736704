#include "lib/db/local/textindex.h"

#include <cstring>
#include <vector>

#include "lib/db/local/localfile.h"
#include "lib/base/errtrap.h"
#include "lib/util/array.h"
#include "lib/util/config.h"

namespace {

constexpr uint32_t cHighest = 16777214;  // the first number of a database numbered downward
constexpr uint32_t cIndexBlock = 4096;   // the index is read in blocks of this size
constexpr uint32_t cReadAhead = 4048;

uint32_t BE32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint32_t LE32(const uint8_t* p) { return (uint32_t(p[3]) << 24) | (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0]; }
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

class TextIndexImpl final : public TextIndex {
 public:
  TextIndexImpl(Config* db, bool littleEndian) : little_(littleEndian) {
    char path[1024];
    if (!ConfigGetItem(db, ":20", path, sizeof path)) BadEnd(275, ":20");
    if (!file_.Open(path, cQBFILE_SEQUENTIAL_OFF | 4)) SBadEnd("Cannot open file %s", path);
    size_ = file_.Size();
    if (size_ == 0) BadEnd(276);
    count_ = static_cast<uint32_t>(size_ / 4 > 0 ? size_ / 4 - 1 : 0);
    downward_ = ConfigGetNumericValue(db, ":55", 0) != 0;
    if (count_ > cHighest) count_ = cHighest;  // more entries than numbers: the rest are unreachable
    if (downward_) {
      high_ = cHighest;
      low_ = cHighest + 1 - count_;
    } else {
      low_ = 1;
      high_ = count_;
    }
    ConfigStoreNumericValue(db, "D01", static_cast<int32_t>(count_));
    ConfigStoreNumericValue(db, "D53", static_cast<int32_t>(high_));
    ConfigStoreNumericValue(db, "D54", static_cast<int32_t>(low_));
  }

  int Activate() override {
    if (CoreActivateFirst(this)) calls_ = 0;
    return 1;
  }
  int DeActivate() override {
    (void)CoreDeActivateLast(this);
    return 1;
  }
  int Destroy() override {
    if (!CoreAssertInactive(this)) return 0;
    file_.Close();
    CoreObjectEnd(this);
    return 1;
  }

  uint32_t GetRecord(uint32_t record, uint32_t* size, bool* hint) override {
    if (!CoreAssertActive(this)) return 0;
    if (count_ == 0 || record < low_ || record > high_) {
      NativeAssert("RecordNumber >= TiData->LowRecord && RecordNumber <= TiData->HighRecord", __FILE__, __LINE__);
      return 0;
    }
    fromFile_ = false;
    uint32_t result = 0, distance = 0;
    if (!downward_) {
      // Entry k and, for k > 1, entry k - 1; the first record's size is its own entry.
      result = Entry(record);
      distance = record == 1 ? result : result - Entry(record - 1);
    } else {
      // Entry p = 16,777,215 - k and its neighbour p + 1; the last entry has none, and the
      // index's first word (the text file's size) stands in for it.
      uint32_t p = cHighest + 1 - record;
      result = Entry(p);
      uint32_t other = p < count_ ? Entry(p + 1) : Entry(0);
      distance = other > result ? other - result : result - other;
    }
    if (size) *size = distance;
    ++calls_;
    if (hint) {
      if (fromFile_) {
        *hint = true;
        calls_ = 0;
      } else {
        *hint = calls_ > 100;
      }
    }
    return result;
  }

 private:
  // Entry i (0 <= i <= count_), through a one-block cache of the index.
  uint32_t Entry(uint32_t i) {
    uint64_t at = uint64_t(i) * 4;
    uint64_t block = at / cIndexBlock;
    if (block != block_) {
      block_ = UINT64_MAX;
      held_ = file_.Read(block * cIndexBlock, buffer_, cIndexBlock);
      fromFile_ = true;
      block_ = block;
    }
    uint32_t in = static_cast<uint32_t>(at % cIndexBlock);
    if (in + 4 > held_) return 0;
    return little_ ? LE32(buffer_ + in) : BE32(buffer_ + in);
  }

  LocalFile file_;
  uint64_t size_ = 0;
  uint32_t count_ = 0, low_ = 0, high_ = 0;
  bool little_, downward_ = false;
  uint32_t calls_ = 0;
  bool fromFile_ = false;
  uint64_t block_ = UINT64_MAX;
  uint32_t held_ = 0;
  uint8_t buffer_[cIndexBlock];
};

class TxtFileImpl final : public TxtFile {
 public:
  explicit TxtFileImpl(const char* path) {
    if (!file_.Open(path, cQBFILE_SEQUENTIAL_OFF | 1)) SetError(291, path);
  }

  int Activate() override {
    if (CoreActivateFirst(this)) {
      uint32_t stream = QBFileGetStreamSize();
      readAhead_ = stream <= cQBFILE_BLOCK ? cReadAhead : stream;
    }
    return 1;
  }
  int DeActivate() override {
    if (CoreDeActivateLast(this)) Forget();
    return 1;
  }
  int Destroy() override {
    if (!CoreAssertInactive(this)) return 0;
    Forget();
    file_.Close();
    CoreObjectEnd(this);
    return 1;
  }

  bool LoadRecord(uint32_t offset, uint32_t sizeHint) override {
    if (!CoreAssertActive(this)) return false;
    if (loaded_ && offset == offset_) return true;
    Forget();
    // Warm the file layer with the record's text before its directory.
    file_.Warm(offset > sizeHint ? offset - sizeHint : 0, TxtWarmUpLength(sizeHint, readAhead_));
    uint64_t fileSize = file_.Size();
    uint8_t head[6];
    if (!file_.ReadAll(offset, head, 6)) return false;
    uint32_t length = BE16(head);
    uint32_t start = BE32(head + 2);
    // A directory holds pair 0 and whole pairs, lies inside the file and follows its text.
    if (length < 4 || length % 4 != 0 || uint64_t(offset) + length + 6 > fileSize || start >= offset) return false;
    dir_.resize(length + 6);
    if (!file_.ReadAll(offset, dir_.data(), length + 6)) {
      dir_.clear();
      return false;
    }
    offset_ = offset;
    start_ = start;
    loaded_ = true;
    // The analyser keeps a record's fields in the order they stand in its input; only a
    // record whose codes ascend lets a look-up stop at the first larger code.
    ascending_ = true;
    for (uint32_t i = 2; i < Pairs() && ascending_; ++i) ascending_ = Code(i - 1) <= Code(i);
    return true;
  }

  mmHandle GetFieldText(uint16_t code, uint32_t* length) override {
    if (length) *length = 0;
    if (!CoreAssertActive(this) || !loaded_) return mmHNULL;
    uint64_t at = 0, size = 0;
    if (!Locate(code, &at, &size, nullptr)) return mmHNULL;
    if (at + size > offset_) return mmHNULL;  // pieces longer than the text: not this file's directory
    // An array data handle: past the footprint it is paged, so it is written and read
    // through the memory manager, never as one block.
    const uint32_t n = static_cast<uint32_t>(size);
    mmHandle h = ArrayHandleAlloc(n + 1, 3);
    if (h == mmHNULL) return mmHNULL;
    if (file_.ReadToHandle(at, h, 0, n) != n) {
      mmFree(h);
      return mmHNULL;
    }
    // A final line feed is not part of the text; an empty field has no last byte.
    uint8_t last = 0;
    if (n > 0) mmGet(&last, h, n - 1, 1);
    const uint8_t zero = 0;
    mmPut(&zero, h, n, 1);
    if (length) *length = n > 0 && last == '\n' ? n - 1 : n;
    return h;
  }

  uint32_t GetFieldLength(uint16_t code, int32_t* next) override {
    if (next) *next = -1;
    if (!CoreAssertActive(this) || !loaded_) return 0;
    uint32_t pairs = Pairs();
    uint32_t sum = 0;
    for (uint32_t i = 1; i < pairs; ++i) {
      uint16_t c = Code(i);
      if (c > code && ascending_) {
        if (next && i + 1 < pairs) *next = c;
        return 0;
      }
      if (c == code) {
        uint32_t j = i;
        for (; j < pairs && Code(j) == code; ++j) sum += Length(j);
        if (next && j < pairs) *next = Code(j);
        return sum;
      }
    }
    return 0;
  }

 private:
  uint32_t Pairs() const { return loaded_ ? static_cast<uint32_t>((dir_.size() - 6) / 4) : 0; }
  uint16_t Code(uint32_t i) const { return BE16(&dir_[6 + 4 * i]); }
  uint16_t Length(uint32_t i) const { return BE16(&dir_[8 + 4 * i]); }

  // Where field `code` starts and how long it is: its pieces' lengths, or up to the directory
  // when no later field follows them. A record out of the definition's order is walked whole.
  bool Locate(uint16_t code, uint64_t* at, uint64_t* size, int32_t* next) {
    uint32_t pairs = Pairs();
    uint64_t o = start_;
    for (uint32_t i = 1; i < pairs; ++i) {
      uint16_t c = Code(i);
      if (c > code && ascending_) return false;
      if (c == code) {
        uint64_t sum = 0;
        uint32_t j = i;
        for (; j < pairs && Code(j) == code; ++j) sum += Length(j);
        *at = o;
        *size = j < pairs ? sum : (offset_ > o ? offset_ - o : 0);
        if (next) *next = j < pairs ? Code(j) : -1;
        return true;
      }
      o += Length(i);
    }
    return false;
  }

  void Forget() {
    loaded_ = false;
    dir_.clear();
    dir_.shrink_to_fit();
  }

  LocalFile file_;
  bool loaded_ = false;
  bool ascending_ = true;  // the loaded directory's codes never go down
  uint32_t offset_ = 0, start_ = 0;
  std::vector<uint8_t> dir_;
  uint32_t readAhead_ = cReadAhead;
};

}  // namespace

uint32_t TxtWarmUpLength(uint32_t hint, uint32_t readAhead) {
  uint32_t room = readAhead > 3048 ? readAhead - 3048 : 0;
  return (hint < room ? hint : room) + 1000;
}

size_t TextIndexSize() { return sizeof(TextIndexImpl); }
TextIndex* TextIndexPtrCreate(void* memory, Config* database, bool littleEndian) {
  return CorePtrConstruct<TextIndexImpl>(memory, database, littleEndian);
}

size_t TxtFileSize() { return sizeof(TxtFileImpl); }
TxtFile* TxtFilePtrCreate(void* memory, const char* path) { return CorePtrConstruct<TxtFileImpl>(memory, path); }
