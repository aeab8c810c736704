/*
 * Writes a dictionary as three work files, one per level, and reads one back in key order.
 * DictDest builds each word's key, has InvertDest write its postings and fill the entry header,
 * and packs entries into leaf blocks. A word that does not fit closes its leaf block and becomes a
 * middle entry; a full middle block likewise hands its next key to the top level. Close adds the
 * end sentinel, and Assemble joins top, middle and leaf blocks into the dictionary, turning
 * level-relative child numbers into absolute ones. DictSource walks the same tree: the top chain
 * gives the middle blocks, and each middle entry follows the leaf blocks it closes.
 */
#include "tools/kuvzyub/dict.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/common/outputs.h"
#include "tools/common/wordpack.h"
#include "tools/kuvzyub/buffile.h"
#include "tools/kuvzyub/invert.h"
#include "tools/kuvzyub/yuberr.h"

namespace yub {

namespace {

// Every block except a sentinel-filled top block keeps its last byte zero, so a reader scanning
// entries meets a zero length byte after the used part. A leaf entry fits while the used bytes (3
// for a new block) + 11 + suffix stay at most this.
constexpr size_t cEntryRoom = 2047;  // used bytes + entry size, so a zero byte always follows
// Leaf header: byte 0 (flags and suffix length) and bytes 1 to 10 from the postings header. An
// index entry adds a 24-bit big-endian child block at bytes 11 to 13.
constexpr size_t cLeafHeader = 11;
constexpr size_t cIndexHeader = 14;

// Packs the sentinel text into the format's key bytes. DictSentinelKey keeps one such key in a
// function-local static built on its first call.
struct SentinelKey {
  uint8_t bytes[cDictSentinelLen];
  SentinelKey() {
    static const char kText[] = "@@@@ENDOFFREETEXT";
    toolfiles::compress3to2(bytes, kText, sizeof kText - 1);
  }
};

// 24-bit big-endian values. PutBE24 keeps only the low 24 bits of v, so child numbers and
// top-block links must stay below 2^24.
uint32_t BE24(const uint8_t* p) { return static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2]; }

void PutBE24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

}  // namespace

const uint8_t* DictSentinelKey() {
  static const SentinelKey key;
  return key.bytes;
}

// --- DictDest ---------------------------------------------------------------------------------

namespace {

// The level work files only grow while words arrive. Each Level's byte count is the only record of
// where its current block stands; Used() is that count modulo the block size.
class DictDest : public WordDest {
 public:
  DictDest(const std::string& dict_path, const std::string& inv_path, bool limit, bool new_style, bool carry_over)
      : path_(dict_path), limit_(limit), carry_over_(carry_over), invert_(inv_path, limit, new_style) {
    if (dict_path.empty()) YubFail("Error: no dictionary name given\n");
  }

  // A run that fails before the levels are joined (a full disk, a bad key) leaves no work
  // files behind, and the dictionary under its name stays as it was.
  ~DictDest() override {
    // The dictionary handle is closed before DropOutput discards the staged file. open_ is cleared
    // only by a completed Assemble, so a finished dictionary is kept.
    dict_.reset();
    if (open_) toolfiles::DropOutput(path_);
    for (Level& level : levels_) {
      level.file.reset();
      if (!level.path.empty()) toolfiles::RemoveTemporary(level.path);
    }
  }

  // The three levels are built in work files beside the dictionary (unique names, removed
  // on any end of the run), then joined into it.
  int Open() override {
    std::string why;
    dict_ = YubBufferedFile::OpenOutput(path_, false, "w", &why);
    if (!dict_) YubFail("Unable to open Dictionary \"%s\" for write: %s\n", path_.c_str(), why.c_str());
    open_ = true;
    for (Level& level : levels_) {
      // MakeTemporary creates the unique name. Its descriptor is closed and the file is reopened
      // through the buffered layer in "w+" mode (read-write, truncated) because Assemble reads
      // each level back.
      int fd = toolfiles::MakeTemporary(path_, &level.path, &why);
      if (fd < 0) YubFail("Unable to open Dictionary work file for write: %s\n", why.c_str());
      ::close(fd);
      level.file = YubBufferedFile::Open(level.path, "w+");
      if (!level.file)
        YubFail("Unable to open Dictionary \"%s\" for write: %s\n", level.path.c_str(), std::strerror(errno));
    }
    invert_.Open();
    return 0;
  }

  int Put(WordEntry& e) override {
    uint8_t key[cKeyRecordMax + 8];
    size_t len = 0;
    // A limit key starts with the entry's field as 16 bits big-endian, so entries sort by field
    // first and then by word.
    if (limit_) {
      uint16_t field = e.Field();
      key[0] = static_cast<uint8_t>(field >> 8);
      key[1] = static_cast<uint8_t>(field);
      len = 2;
    }
    std::memcpy(key + len, e.key, e.key_len);
    len += e.key_len;
    CheckKey(key, len, e);

    // The postings are written and the header filled before the leaf decision, so a word that
    // becomes a middle entry carries its postings too.
    PostingsHeader header{};
    invert_.Put(e, header);

    // Without carry-over, the top and middle levels forget their last key. Prefix then answers 0
    // and their entries are stored whole.
    if (!carry_over_) levels_[kTop].has_last = levels_[kMiddle].has_last = false;
    Level& leaf = levels_[kLeaf];
    size_t p = Prefix(leaf, key, len);
    size_t used = leaf.Used();
    // A new block needs its 3 zero bytes first. Example: 2030 bytes used and a 20-byte key sharing
    // 5 bytes with the last key gives 2030 + 11 + 15 = 2056 > 2047, so the block is closed. An
    // empty block always takes a word, since suffixes are at most 63 bytes.
    if ((used == 0 ? 3 : used) + cLeafHeader + len - p <= cEntryRoom) {
      if (used == 0) BeginBlock(leaf);
      Emit(leaf, key, len, header, -1, p);
    } else {
      // The word closes the leaf block and becomes the middle entry after it.
      Pad(leaf);
      // After Pad, bytes / cDictBlock - 1 is the leaf block just closed, numbered within the leaf
      // work file. The next word sees Used() 0 and starts a new leaf block.
      AddIndexEntry(key, len, header, leaf.bytes / cDictBlock - 1);
    }
    // The order check in CheckKey compares against the last word of any level, leaf or middle.
    std::memcpy(last_key_, key, len);
    last_len_ = len;
    has_last_ = true;
    return 0;
  }

  int Close() override {
    invert_.Close();
    Level& leaf = levels_[kLeaf];
    Level& middle = levels_[kMiddle];
    Level& top = levels_[kTop];
    // When the last leaf block already precedes a middle entry (or there is none), an empty
    // leaf block follows so that the sentinel's child is a block of its own and an in-order
    // walk never steps past the end of the file.
    if (leaf.Used() == 0) BeginBlock(leaf);
    Pad(leaf);
    if (!carry_over_) top.has_last = middle.has_last = false;
    PostingsHeader zero{};
    const uint8_t* sentinel = DictSentinelKey();
    // If the sentinel would overflow the current middle block, that block is closed and listed in
    // the top level under the sentinel key, and the sentinel starts a new middle block.
    if (middle.Used() != 0 && middle.Used() + cIndexHeader + cDictSentinelLen > cEntryRoom) {
      Pad(middle);
      AddTopEntry(sentinel, cDictSentinelLen, zero, middle.bytes / cDictBlock - 1, true);
    }
    size_t p = Prefix(middle, sentinel, cDictSentinelLen);
    if (middle.Used() == 0) {
      BeginBlock(middle);
      p = 0;
    }
    // The sentinel's child is the last leaf block, possibly the empty one begun above, so a reader
    // reaches the sentinel only after every leaf word.
    Emit(middle, sentinel, cDictSentinelLen, zero, leaf.bytes / cDictBlock - 1, p);
    Pad(middle);
    // The closing top entry points to the last middle block. As a sentinel it may fill the top
    // block to its last byte.
    AddTopEntry(sentinel, cDictSentinelLen, zero, middle.bytes / cDictBlock - 1, true);
    Pad(top);
    Assemble();
    return 0;
  }

 private:
  enum { kTop = 0, kMiddle = 1, kLeaf = 2 };
  // last and last_len hold the level's previous whole key for front compression. Emit sets them,
  // and Prefix ignores them at a block start.
  struct Level {
    std::string path;
    std::unique_ptr<YubBufferedFile> file;
    uint64_t bytes = 0;  // written to the work file
    uint8_t last[cDictKeyMax];
    size_t last_len = 0;
    bool has_last = false;
    size_t Used() const { return static_cast<size_t>(bytes % cDictBlock); }
  };

  // Keys the readers cannot take are refused here rather than written unreadable. A key of
  // plain (unpacked) bytes may have an odd length: the servers read it as it is.
  void CheckKey(const uint8_t* key, size_t len, const WordEntry& e) {
    auto word = [&e] { return WordDisplayText(e, 119); };
    if (len > cDictKeyMax) YubFail("Word too long! (%u) \"%s\"\n", static_cast<unsigned>(len), word().c_str());
    // At a block start the prefix is 0 and the whole key is the suffix, so a key longer than 63
    // bytes could not always be written; it is refused here.
    if (len > cDictSuffixMax)
      YubFail("Error: the key of \"%s\", %u bytes, does not fit a dictionary entry (at most %u bytes)\n",
              word().c_str(), static_cast<unsigned>(len), static_cast<unsigned>(cDictSuffixMax));
    // Keys must rise strictly, so a duplicate is refused as out of order. Any key at or after the
    // sentinel is also refused, since the sentinel must stay the last key of the tree.
    if (has_last_ && KeyCompare(key, len, last_key_, last_len_) <= 0)
      YubFail("Error: dictionary words out of order at \"%s\"\n", word().c_str());
    if (KeyCompare(key, len, DictSentinelKey(), cDictSentinelLen) >= 0)
      YubFail("Error: the word \"%s\" sorts at or after the dictionary's end key \"@@@@ENDOFFREETEXT\"\n",
              word().c_str());
  }

  // Shared prefix with the level's last key: at most 15 bytes, 0 at the start of a block.
  static size_t Prefix(const Level& level, const uint8_t* key, size_t len) {
    if (!level.has_last || level.Used() == 0) return 0;
    // The prefix length goes into the low 4 bits of entry byte 7, hence the cap of 15. Example:
    // with last key ABCDEF, the key ABCXYZ shares 3 bytes.
    size_t n = std::min<size_t>({15, len, level.last_len});
    size_t p = 0;
    while (p < n && key[p] == level.last[p]) ++p;
    return p;
  }

  void WriteBytes(Level& level, const uint8_t* bytes, size_t n) {
    errno = 0;
    if (level.file->Write(bytes, n) != static_cast<long>(n))
      YubFail("Error writing to temp dictionary file \"%s\": %s\n", level.path.c_str(), YubWriteReason().c_str());
    // bytes counts every byte written, padding included. So bytes / cDictBlock is the number of
    // finished blocks and bytes % cDictBlock is the fill of the current one.
    level.bytes += n;
  }

  void BeginBlock(Level& level) {
    // Every block starts with 3 bytes. They stay zero in leaf and middle blocks and become the
    // next-block link of top blocks in Assemble; readers start entries at offset 3.
    static const uint8_t kZero[3] = {0, 0, 0};
    WriteBytes(level, kZero, 3);
  }

  void Pad(Level& level) {
    static const uint8_t kZero[cDictBlock] = {};
    // The zeros also mark the end of the block's entries. A block with Used() 0 is already closed
    // and gets nothing.
    if (level.Used() != 0) WriteBytes(level, kZero, cDictBlock - level.Used());
  }

  // Writes one entry: a leaf entry for child -1, else an index entry with that child block.
  void Emit(Level& level, const uint8_t* key, size_t len, const PostingsHeader& header, int64_t child, size_t p) {
    uint8_t e[cIndexHeader + cDictKeyMax];
    size_t s = len - p;
    if (s > cDictSuffixMax) YubFail("Word too long!\n");
    size_t head = child >= 0 ? cIndexHeader : cLeafHeader;
    // Byte 0 has its top two bits 11 for an index entry and 00 for a leaf entry; the low six bits
    // are the suffix length.
    e[0] = static_cast<uint8_t>((child >= 0 ? 0xC0 : 0x00) | s);
    for (size_t i = 1; i <= 10; ++i) e[i] = header[i];
    // The prefix length shares byte 7 with the header's high nibble; the header's low nibble there
    // is dropped.
    e[7] = static_cast<uint8_t>((header[7] & 0xF0) | p);
    if (child >= 0) PutBE24(e + 11, static_cast<uint32_t>(child));
    std::memcpy(e + head, key + p, s);
    WriteBytes(level, e, head + s);
    // The level keeps the whole key, not the suffix, so the next entry's prefix is measured
    // against it.
    std::memcpy(level.last, key, len);
    level.last_len = len;
    level.has_last = true;
  }

  // A middle entry; when the middle block is full it is closed and the key also goes to the top.
  void AddIndexEntry(const uint8_t* key, size_t len, const PostingsHeader& header, uint64_t child) {
    Level& middle = levels_[kMiddle];
    size_t p = Prefix(middle, key, len);
    // A full middle block is padded and its number handed to the top level under this key. The key
    // then opens the next middle block, stored whole.
    if (middle.Used() != 0 && middle.Used() + cIndexHeader + len - p > cEntryRoom) {
      Pad(middle);
      AddTopEntry(key, len, header, middle.bytes / cDictBlock - 1, false);
    }
    if (middle.Used() == 0) {
      BeginBlock(middle);
      p = 0;
    }
    Emit(middle, key, len, header, static_cast<int64_t>(child), p);
  }

  // A top entry; the end sentinel may fill its block exactly.
  void AddTopEntry(const uint8_t* key, size_t len, const PostingsHeader& header, uint64_t child, bool sentinel) {
    Level& top = levels_[kTop];
    // Ordinary top entries leave the final byte zero. The sentinel may use all 2048 bytes, because
    // a reader also stops when fewer than 11 bytes remain.
    size_t room = sentinel ? cDictBlock : cEntryRoom;
    size_t p = Prefix(top, key, len);
    // A full top block simply continues in a new top block; Assemble links the top blocks through
    // their first 3 bytes.
    if (top.Used() != 0 && top.Used() + cIndexHeader + len - p > room) {
      Pad(top);
      p = 0;
    }
    if (top.Used() == 0) {
      BeginBlock(top);
      p = 0;
    }
    Emit(top, key, len, header, static_cast<int64_t>(child), p);
  }

  // Adds to every child number of an index block; any other entry is a fault.
  static void PatchChildren(uint8_t* block, uint32_t add) {
    // Entries start at offset 3 and end at the first zero byte or at the block end. Each index
    // entry takes 14 bytes plus the suffix length from byte 0.
    size_t off = 3;
    while (off < cDictBlock && block[off] != 0) {
      size_t size = cIndexHeader + (block[off] & 0x3F);
      if ((block[off] >> 6) != 3 || off + size > cDictBlock)
        YubFail("Error patching: dictionary record has invalid child length!\n");
      PutBE24(block + off + 11, BE24(block + off + 11) + add);
      off += size;
    }
  }

  // Joins the levels into the dictionary, top first, with absolute child numbers.
  void Assemble() {
    // Final layout: t top blocks, then m middle blocks, then l leaf blocks. Example: with t = 2
    // and m = 5, top children gain 2 and middle children gain 7, while leaf blocks need no change.
    uint64_t t = levels_[kTop].bytes / cDictBlock;
    uint64_t m = levels_[kMiddle].bytes / cDictBlock;
    uint64_t l = levels_[kLeaf].bytes / cDictBlock;
    if (t + m + l > cDocMax) YubFail("Error: dictionary \"%s\" has too many blocks\n", path_.c_str());
    uint8_t block[cDictBlock];
    for (int i = 0; i < 3; ++i) {
      Level& level = levels_[i];
      errno = 0;
      // Each work file is flushed, then reread from its start through the same buffered handle,
      // one whole block at a time.
      if (level.file->Flush() != 0)
        YubFail("Error writing to temp dict file \"%s\": %s\n", level.path.c_str(), YubWriteReason().c_str());
      if (level.file->Seek(0, SEEK_SET) != 0) YubFail("Error re-opening temp dict file for read\n");
      uint64_t n = level.bytes / cDictBlock;
      for (uint64_t b = 0; b < n; ++b) {
        if (level.file->Read(block, cDictBlock) != static_cast<long>(cDictBlock))
          YubFail("Error rereading temp dict file\n");
        if (i == kTop) {
          PatchChildren(block, static_cast<uint32_t>(t));
          // Top blocks are linked in order, and the last one links to 0. With t = 2, block 0 holds
          // 1 and block 1 holds 0.
          PutBE24(block, b + 1 < t ? static_cast<uint32_t>(b + 1) : 0);
        } else if (i == kMiddle) {
          PatchChildren(block, static_cast<uint32_t>(t + m));
        }
        errno = 0;
        if (dict_->Write(block, cDictBlock) != static_cast<long>(cDictBlock))
          YubFail("Error writing to dictionary \"%s\": %s\n", path_.c_str(), YubWriteReason().c_str());
      }
    }
    errno = 0;
    // The dictionary must close cleanly before the work files are removed and FinishOutput renames
    // it into place.
    if (dict_->Close() != 0) YubFail("Error writing to dictionary \"%s\": %s\n", path_.c_str(), YubWriteReason().c_str());
    for (Level& level : levels_) {
      level.file->Close();
      level.file.reset();
      toolfiles::RemoveTemporary(level.path);
      level.path.clear();
    }
    std::string why;
    if (!YubBufferedFile::FinishOutput(path_, &why)) YubFail("Error writing to dictionary: %s\n", why.c_str());
    open_ = false;
  }

  std::string path_;
  bool limit_;
  bool carry_over_;
  bool open_ = false;  // the dictionary is staged and not yet finished
  InvertDest invert_;
  std::unique_ptr<YubBufferedFile> dict_;
  Level levels_[3];
  uint8_t last_key_[cDictKeyMax];
  size_t last_len_ = 0;
  bool has_last_ = false;
};

// --- DictSource -------------------------------------------------------------------------------

class DictSource : public WordSource {
 public:
  // doc_start and doc_count go both to InvertSource and to the WordSource fields that callers
  // read.
  DictSource(const std::string& dict_path, const std::string& inv_path, bool limit, uint32_t doc_start,
             int32_t doc_count)
      : path_(dict_path), inv_path_(inv_path), limit_(limit), invert_(inv_path, doc_start, doc_count) {
    this->doc_start = doc_start;
    this->doc_count = doc_count;
  }

  int Open() override {
    invert_.Open();
    // The dictionary is opened "rt" as a trusted build file. blocks_ counts whole blocks only, so
    // a trailing partial block is never loaded.
    file_ = YubBufferedFile::Open(path_, "rt");
    if (!file_) YubFail("Error: unable to open dictionary \"%s\": %s\n", path_.c_str(),
                        YubBufferedFile::OpenReason().c_str());
    int64_t size = file_->Size();
    if (size < 0) YubFailIn(path_, "Error: seek fail in dictionary\n");
    blocks_ = static_cast<uint64_t>(size) / cDictBlock;
    // Top block 0 gives the first middle block. Its first entry, kept in pending_, closes the
    // first leaf block, where the leaf cursor starts and, as leaf_end_, also stops.
    Load(top_, 0);
    uint32_t child;
    if (!NextTop(&child)) YubFailIn(path_, "Error: premature end of dictionary\n");
    Load(middle_, child);
    if (!NextMiddle()) YubFailIn(path_, "Error: premature end of dictionary\n");
    leaf_end_ = pending_.child;
    Load(leaf_, pending_.child);
    in_leaf_ = true;
    return 0;
  }

  int Next() override {
    for (;;) {
      // Leaf entries come first, block after block up to leaf_end_; then the pending middle entry
      // is delivered as a word of its own.
      if (in_leaf_) {
        Decoded d;
        if (Decode(leaf_, false, &d)) return Deliver(d);
        if (leaf_.block < leaf_end_) {
          Load(leaf_, leaf_.block + 1);
          continue;
        }
        in_leaf_ = false;
      }
      // After the leaf blocks comes the middle entry whose child is the last of them.
      if (IsSentinel(pending_)) return -1;
      Decoded d = pending_;
      Deliver(d);
      uint32_t child = d.child;
      if (!NextMiddle()) YubFailIn(path_, "Error: premature end of dictionary\n");
      // Children of successive middle entries never fall. A larger child means leaf blocks child +
      // 1 through the new child lie between the two entries. An equal child means none do, and the
      // next call delivers the following middle entry directly.
      if (pending_.child < child) YubFailIn(path_, "Error: bad child block in dictionary\n");
      if (pending_.child > child) {
        leaf_end_ = pending_.child;
        Load(leaf_, child + 1);
        in_leaf_ = true;
      }
      return 0;
    }
  }

  int Close() override {
    if (file_) file_->Close();
    invert_.Close();
    return 0;
  }

  std::string Where(size_t) const override {
    return "dictionary \"" + path_ + "\", inverted file \"" + inv_path_ + "\"";
  }

 private:
  // off starts at 3, past the block's link bytes. key holds the last decoded key, from which the
  // next entry takes its prefix.
  struct Cursor {
    uint64_t block = 0;
    uint8_t buf[cDictBlock];
    size_t off = 3;
    uint8_t key[cDictKeyMax];
    size_t key_len = 0;
  };
  struct Decoded {
    PostingsHeader header{};
    uint8_t key[cDictKeyMax];
    size_t len = 0;
    uint32_t child = 0;
  };

  void Load(Cursor& c, uint64_t block) {
    if (block >= blocks_) YubFailIn(path_, "Error: premature end of dictionary\n");
    if (file_->Seek(static_cast<int64_t>(block * cDictBlock), SEEK_SET) < 0) YubFailIn(path_, "Error: seek fail in dictionary\n");
    if (file_->Read(c.buf, cDictBlock) != static_cast<long>(cDictBlock)) YubFailIn(path_, "Error: premature end of dictionary\n");
    c.block = block;
    // key_len is reset, so a block's first entry must have prefix 0, as the writer makes it.
    c.off = 3;
    c.key_len = 0;
  }

  // Decodes the entry at the cursor; false at the end of the block.
  bool Decode(Cursor& c, bool index, Decoded* d) {
    // A zero length byte, or fewer than 11 bytes left, ends the block's entries.
    if (c.off + cLeafHeader > cDictBlock || c.buf[c.off] == 0) return false;
    const uint8_t* e = c.buf + c.off;
    size_t s = e[0] & 0x3F;
    size_t child_bytes = e[0] >> 6;
    size_t head = cLeafHeader + child_bytes;
    size_t p = e[7] & 0x0F;
    // The child bytes must match the level, the entry must lie inside the block, and the prefix
    // may use only what the previous key in this block holds.
    if (child_bytes != (index ? 3u : 0u) || c.off + head + s > cDictBlock || p > c.key_len || p + s > cDictKeyMax)
      YubFailIn(path_, "Error: bad entry in dictionary block %lu\n", static_cast<unsigned long>(c.block));
    // A key of odd length means a dictionary of plain keys, which this reader refuses.
    if ((p + s) % 2 != 0)
      YubFailIn(path_,
                "Error: uneven word length in dictionary! (a key of %u bytes in block %lu: a dictionary of "
                "unpacked words, NOCPR Y, cannot be read back; build from its sorted word files)\n",
                static_cast<unsigned>(p + s), static_cast<unsigned long>(c.block));
    std::memcpy(c.key + p, e + head, s);
    c.key_len = p + s;
    // Header bytes 1 to 10 are handed on as stored; byte 7 still carries the prefix length in its
    // low nibble.
    for (size_t i = 1; i <= 10; ++i) d->header[i] = e[i];
    std::memcpy(d->key, c.key, c.key_len);
    d->len = c.key_len;
    d->child = index ? BE24(e + 11) : 0;
    c.off += head + s;
    return true;
  }

  // The next top entry's child, following the top blocks' chain; false after the last.
  bool NextTop(uint32_t* child) {
    Decoded d;
    while (!Decode(top_, true, &d)) {
      // At the end of a top block, its first 3 bytes name the next top block, or 0 after the last.
      // A link must point forward, so a damaged chain cannot loop.
      uint32_t next = BE24(top_.buf);
      if (next == 0) return false;
      if (next <= top_.block) YubFailIn(path_, "Error: bad child block in dictionary\n");
      Load(top_, next);
    }
    *child = d.child;
    return true;
  }

  // Steps the middle cursor to the next entry, into pending_.
  bool NextMiddle() {
    while (!Decode(middle_, true, &pending_)) {
      uint32_t child;
      if (!NextTop(&child)) return false;
      // A middle block must lie after the current one, for the same reason.
      if (child <= middle_.block) YubFailIn(path_, "Error: bad child block in dictionary\n");
      Load(middle_, child);
    }
    return true;
  }

  static bool IsSentinel(const Decoded& d) {
    return d.len == cDictSentinelLen && std::memcmp(d.key, DictSentinelKey(), cDictSentinelLen) == 0;
  }

  int Deliver(const Decoded& d) {
    // The reader repeats the writer's order check over the merged stream of leaf and middle
    // entries.
    if (has_last_ && KeyCompare(d.key, d.len, last_key_, last_len_) <= 0)
      YubFail("Error: dictionary \"%s\" is out of order\n", path_.c_str());
    std::memcpy(last_key_, d.key, d.len);
    last_len_ = d.len;
    has_last_ = true;
    WordEntry& e = current_;
    if (limit_) {
      if (d.len < 2) YubFail("Error: bad entry in limit dictionary \"%s\"\n", path_.c_str());
      e.key_field = static_cast<uint16_t>(d.key[0] << 8 | d.key[1]);
      e.SetKey(d.key + 2, d.len - 2);
    } else {
      e.key_field = 0;
      e.SetKey(d.key, d.len);
    }
    invert_.Get(d.header, e);
    // Instances whose field the inverted file leaves unknown take the field from the key.
    if (limit_)
      for (WordInstance& in : e.list)
        if (in.field == cFieldUnknown) in.field = e.key_field;
    entry = &e;
    return 0;
  }

  std::string path_;
  std::string inv_path_;
  bool limit_;
  InvertSource invert_;
  std::unique_ptr<YubBufferedFile> file_;
  uint64_t blocks_ = 0;
  Cursor top_, middle_, leaf_;
  Decoded pending_;  // the middle entry that follows the current leaf blocks
  uint64_t leaf_end_ = 0;
  bool in_leaf_ = false;
  WordEntry current_;
  uint8_t last_key_[cDictKeyMax];
  size_t last_len_ = 0;
  bool has_last_ = false;
};

}  // namespace

WordDestPtr DictDestCreate(const std::string& dict_path, const std::string& inv_path, bool limit, bool new_style,
                           bool carry_over) {
  return std::make_unique<DictDest>(dict_path, inv_path, limit, new_style, carry_over);
}

WordSourcePtr DictSourceCreate(const std::string& dict_path, const std::string& inv_path, bool limit,
                               uint32_t doc_start, int32_t doc_count) {
  return std::make_unique<DictSource>(dict_path, inv_path, limit, doc_start, doc_count);
}

}  // namespace yub
