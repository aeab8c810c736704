/*
 * Reads a B-tree file of 2048-byte blocks on three levels: a chain of top blocks read once into
 * memory, middle index blocks and leaf blocks, each entry front-compressed against the key before
 * it. A Position pairs a middle entry with an optional leaf entry, and the keys of a leaf come in
 * order before the middle entry that leads to it. Find and Step move such positions; Lookup,
 * First, Last, Next and Prev store the result in pos_ only on success, and Fill reports it. Every
 * query needs the object active, and Usable loads the top level on first use. In fielded mode each
 * key starts with a two-byte field number, and moves stop at the field's edge.
 */
#include "core/local/stndbtree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/local/localfile.h"
#include "core/mmflat/errtrap.h"
#include "core/util/array.h"
#include "core/util/cmporder.h"

namespace {

// Block n starts at byte n * 2048 of the file.
constexpr uint32_t cBlock = 2048;
constexpr int cEntriesEnd = 2038;  // an entry never begins at or after this byte
// Decode rejects any entry whose rebuilt key would be longer than this.
constexpr int cKeyMax = 96;

struct Key {
  uint8_t bytes[cKeyMax];
  int length = 0;
};

// Bytes are compared first, and on a tie the shorter key sorts first, so "ab" comes before "abc".
int CompareKeys(const uint8_t* a, int alen, const uint8_t* b, int blen) {
  int n = alen < blen ? alen : blen;
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c) return c;
  return alen == blen ? 0 : (alen < blen ? -1 : 1);
}

bool IsSentinel(const Key& k) { return k.length >= 2 && k.bytes[0] == 0xF9 && k.bytes[1] == 0xFF; }

// Used for the next-block link in the first three bytes of each top block and for the child block
// number at byte 11 of index entries.
uint32_t BE24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

// One entry of a block, rebuilt against the key before it.
struct Cursor {
  // -1 means the cursor is not in any block.
  int64_t block = -1;
  int offset = 0;  // of the entry in the block
  int size = 0;
  // The child block of an index entry; leaf entries set it to 0.
  uint32_t child = 0;
  Key key;
};

// Decodes the entry at `offset` of `buf`, front-compressed against `previous`.
bool Decode(const uint8_t* buf, int offset, bool index, const Key& previous, Cursor* out) {
  // A zero length byte marks the end of a block's entries.
  if (offset >= cEntriesEnd || buf[offset] == 0) return false;
  int suffix = buf[offset] & 0x3F;
  int prefix = buf[offset + 7] & 0x0F;
  // The key's new bytes follow a 14-byte header in index blocks and an 11-byte header in leaves.
  // For example, with previous key "abcd", prefix 2 and suffix "xy", the key is "abxy" and the
  // entry size in an index block is 16.
  int head = index ? 14 : 11;
  if (offset + head + suffix > static_cast<int>(cBlock)) return false;
  // The shared prefix can't be longer than the previous key, and the whole key must fit in
  // cKeyMax.
  if (prefix > previous.length || prefix + suffix > cKeyMax) return false;
  Key k;
  std::memcpy(k.bytes, previous.bytes, prefix);
  std::memcpy(k.bytes + prefix, buf + offset + head, suffix);
  k.length = prefix + suffix;
  out->offset = offset;
  out->size = head + suffix;
  out->child = index ? BE24(buf + offset + 11) : 0;
  out->key = k;
  return true;
}

// The top level read into memory: every top entry of the block chain in order.
struct TopLevel {
  std::vector<Cursor> entries;
};

// mid is always set; leaf is valid only while inLeaf is true, and then it holds the current key.
struct Position {
  Cursor mid;
  bool inLeaf = false;
  Cursor leaf;
};

class StndBtreeImpl final : public Access {
 public:
  StndBtreeImpl(const char* path, int keyMode, bool uncompressed) : mode_(keyMode), uncompressed_(uncompressed) {
    if (!file_.Open(path, cQBFILE_SEQUENTIAL_OFF | 2)) {
      SetError(291, "standard B-Tree file");
      SBadEnd("Cannot open standard B-Tree file: %s", path);
    }
  }
  // The copy shares the loaded top level and takes over the position, but opens its own descriptor
  // and starts inactive. Its block buffers start empty because midBlock_ and leafBlock_ keep their
  // default of -1, so the first read reloads them.
  StndBtreeImpl(const StndBtreeImpl& from)
      : mode_(from.mode_), uncompressed_(from.uncompressed_), field_(from.field_), top_(from.top_), copy_(true) {
    ActivateCount = 0;
    firstMid_ = from.firstMid_;
    lastMid_ = from.lastMid_;
    pos_ = from.pos_;
    placed_ = from.placed_;
    file_.CopyFrom(from.file_);
  }

  int Activate() override {
    (void)CoreActivateFirst(this);
    return 1;
  }
  int DeActivate() override {
    if (CoreDeActivateLast(this)) {
      // Forgetting the held blocks makes the first read after the next activation go to the file
      // again.
      midBlock_ = leafBlock_ = -1;
    }
    return 1;
  }
  int Destroy() override {
    if (!CoreAssertInactive(this)) return 0;
    file_.Close();
    top_.reset();
    CoreObjectEnd(this);
    return 1;
  }

  // The text is packed the way stored keys are; Find then settles on that key or the first greater
  // one.
  bool Lookup(const char* text, int length, int, BtreeResult* out) override {
    if (!CoreAssertActive(this) || !Usable()) return false;
    Key k;
    if (!Pack(text, length, &k)) return false;
    Position p;
    if (!Find(k, &p)) return false;
    pos_ = p;
    Fill(out);
    return true;
  }

  bool First(BtreeResult* out) override {
    if (!CoreAssertActive(this) || !Usable()) return false;
    Position p;
    // The bare two-byte field key sorts before every longer key of the field, so Find lands on the
    // field's first key. The call fails when that key belongs to another field.
    if (mode_ == cBTREE_FIELDED) {
      Key k;
      FieldKey(field_, &k);
      if (!Find(k, &p) || FieldOf(Current(p)) != field_) return false;
    } else if (!Start(&p)) {
      return false;
    }
    pos_ = p;
    Fill(out);
    return true;
  }

  bool Last(BtreeResult* out) override {
    if (!CoreAssertActive(this) || !Usable()) return false;
    Position p;
    // The start of the next field is found and one step back is taken; when no key lies at or
    // after the next field, the dictionary's last key is used. Field 0xFFFF has no next field, so
    // End is used directly.
    if (mode_ == cBTREE_FIELDED && field_ < 0xFFFF) {
      Key k;
      FieldKey(field_ + 1, &k);
      if (Find(k, &p)) {
        if (!Step(&p, false)) return false;
      } else if (!End(&p)) {
        return false;
      }
      if (FieldOf(Current(p)) != field_) return false;
    } else if (!End(&p)) {
      return false;
    }
    pos_ = p;
    Fill(out);
    return true;
  }

  bool Next(BtreeResult* out) override { return Move(true, out); }
  bool Prev(BtreeResult* out) override { return Move(false, out); }

  void Curr(BtreeResult* out) override {
    if (!CoreAssertActive(this) || !placed_) return;
    Fill(out);
  }

  // Counts only the keys that Walk keeps for this level.
  int32_t CountKeys(int level) override {
    if (!CoreAssertActive(this)) return 0;
    int32_t n = 0;
    Walk(level, [&](const Key&) { ++n; return true; });
    return n;
  }

  int32_t CollectKeys(Array* into, int32_t n, int level) override {
    if (!CoreAssertActive(this) || n <= 0) return 0;
    int32_t count = CountKeys(level);
    if (count <= 0) return 0;
    if (n > count) n = count;
    // Ordinals 0, k * count / (n - 1) ..., count - 1; with one sample only the first.
    std::vector<int32_t> wanted;
    wanted.push_back(0);
    // For example, with count 10 and n 4, the wanted ordinals are 0, 3, 6 and 9.
    for (int32_t k = 1; k + 1 < n; ++k) wanted.push_back(static_cast<int32_t>(int64_t(k) * count / (n - 1)));
    if (n > 1) wanted.push_back(count - 1);
    int32_t ordinal = 0, stored = 0;
    size_t next = 0;
    Walk(level, [&](const Key& k) {
      while (next < wanted.size() && wanted[next] == ordinal) {
        // Each sample has the key text at byte 0 and the compare form at byte 96, both cut to 95
        // bytes over a zeroed element.
        uint8_t element[cBTREE_SAMPLE_SIZE] = {};
        BtreeResult r;
        Text(k, &r);
        std::memcpy(element, r.key, r.length < 95 ? r.length : 95);
        size_t cl = std::strlen(reinterpret_cast<char*>(r.compare));
        std::memcpy(element + 96, r.compare, cl < 95 ? cl : 95);
        void* slot = ArrayOf(into, static_cast<uint32_t>(stored));
        // If the array gives no slot, the walk stops and the samples stored so far are answered.
        if (!slot) return false;
        std::memcpy(slot, element, sizeof element);
        ++stored;
        ++next;
      }
      ++ordinal;
      // Returning false ends the walk once the last wanted ordinal has been stored.
      return next < wanted.size();
    });
    return stored;
  }

  void SetField(uint16_t field) override { field_ = field; }

 private:
  bool Usable() { return LastErrorCode() < 2 && LoadTop(); }

  // ---- blocks ----
  bool ReadBlock(int64_t block, uint8_t* buf, int64_t* held) {
    // A hit on the held block costs no I/O. held is cleared before the read, so a failed read
    // leaves no block marked as loaded.
    if (*held == block) return true;
    *held = -1;
    // A block that reaches past the end of the file is refused.
    if (block < 0 || uint64_t(block + 1) * cBlock > file_.Size()) return false;
    if (!file_.ReadAll(uint64_t(block) * cBlock, buf, cBlock)) {
      if (LastErrorCode() != 0) SetError(294);
      return false;
    }
    *held = block;
    return true;
  }

  // Reads the chain of top blocks once; the chain is bounded by the file's block count.
  bool LoadTop() {
    // Later calls answer from top_, including an empty result, so a load that found nothing is not
    // tried again.
    if (top_) return !top_->entries.empty();
    auto top = std::make_shared<TopLevel>();
    uint64_t blocks = file_.Size() / cBlock;
    uint8_t buf[cBlock];
    int64_t held = -1;
    uint64_t block = 0;
    // seen limits the loop to the file's block count, so a chain of links that loops back still
    // ends.
    for (uint64_t seen = 0; seen < blocks; ++seen) {
      if (!ReadBlock(int64_t(block), buf, &held)) break;
      Key previous;
      Cursor c;
      // Entries begin after the three-byte link, and each top block's keys are rebuilt starting
      // from an empty key.
      for (int off = 3; Decode(buf, off, true, previous, &c); off += c.size) {
        c.block = int64_t(block);
        top->entries.push_back(c);
        previous = c.key;
      }
      block = BE24(buf);
      if (block == 0 || block >= blocks) break;
    }
    top_ = top;
    if (!top_->entries.empty()) {
      // The children of the first and last top entries bound the middle level, and MidFirstIn
      // refuses any block outside that range.
      firstMid_ = top_->entries.front().child;
      lastMid_ = top_->entries.back().child;
    }
    return !top_->entries.empty();
  }

  // The middle and leaf blocks have separate buffers, so reading a leaf doesn't evict the middle
  // block the same position uses.
  const uint8_t* Mid(int64_t block) { return ReadBlock(block, mid_, &midBlock_) ? mid_ : nullptr; }
  const uint8_t* Leaf(int64_t block) { return ReadBlock(block, leaf_, &leafBlock_) ? leaf_ : nullptr; }

  // ---- middle level, as one sequence over its blocks ----
  bool MidFirstIn(int64_t block, Cursor* c) {
    if (block < firstMid_ || block > lastMid_) return false;
    const uint8_t* b = Mid(block);
    if (!b || !Decode(b, 3, true, Key(), c)) return false;
    c->block = block;
    return true;
  }
  // The middle blocks form one sequence, so after a block's last entry the walk goes on to the
  // first entry of the next block.
  bool MidNext(Cursor* c) {
    const uint8_t* b = Mid(c->block);
    Cursor n;
    if (b && Decode(b, c->offset + c->size, true, c->key, &n)) {
      n.block = c->block;
      *c = n;
      return true;
    }
    return MidFirstIn(c->block + 1, c);
  }
  // The entry before `c` in its block (rescanned from the block start), or the last of the
  // block before.
  bool BlockPrev(const uint8_t* b, bool index, Cursor* c) {
    Cursor walk, last;
    bool found = false;
    // Front compression means entries can only be decoded forward, so the block is scanned from
    // its start up to c's offset.
    for (int off = 3; off < c->offset && Decode(b, off, index, found ? last.key : Key(), &walk); off += walk.size) {
      last = walk;
      found = true;
    }
    if (!found) return false;
    last.block = c->block;
    *c = last;
    return true;
  }
  bool BlockLast(const uint8_t* b, bool index, int64_t block, Cursor* c) {
    Cursor end;
    end.block = block;
    // An offset of cBlock lets BlockPrev scan the whole block, which leaves it on the block's last
    // entry.
    end.offset = cBlock;
    if (!BlockPrev(b, index, &end)) return false;
    *c = end;
    return true;
  }
  bool MidPrev(Cursor* c) {
    const uint8_t* b = Mid(c->block);
    if (b && BlockPrev(b, true, c)) return true;
    if (c->block - 1 < firstMid_) return false;
    b = Mid(c->block - 1);
    return b && BlockLast(b, true, c->block - 1, c);
  }
  // The leaf block that precedes middle entry `m` in key order, or -1: its child, unless the
  // entry before it already led to that block.
  int64_t LeafOf(const Cursor& m) {
    Cursor before = m;
    // If middle entries m1 and m2 both have child 500, only m1 leads to that leaf, and m2 gets -1.
    // Children at or below lastMid_ are middle blocks, not leaves.
    if (MidPrev(&before) && before.child >= m.child) return -1;
    if (int64_t(m.child) <= lastMid_) return -1;
    return m.child;
  }
  bool LeafFirst(int64_t block, Cursor* c) {
    if (block < 0) return false;
    const uint8_t* b = Leaf(block);
    if (!b || !Decode(b, 3, false, Key(), c)) return false;
    c->block = block;
    return true;
  }
  bool LeafLast(int64_t block, Cursor* c) {
    if (block < 0) return false;
    const uint8_t* b = Leaf(block);
    return b && BlockLast(b, false, block, c);
  }

  // ---- positions ----
  static const Key& Current(const Position& p) { return p.inLeaf ? p.leaf.key : p.mid.key; }

  // The first key of the dictionary.
  bool Start(Position* p) {
    if (!MidFirstIn(firstMid_, &p->mid)) return false;
    // The first key is the first leaf key when the first middle entry has a leaf of its own;
    // otherwise it is that middle key, unless it is the sentinel.
    p->inLeaf = LeafFirst(LeafOf(p->mid), &p->leaf);
    if (!p->inLeaf && IsSentinel(p->mid.key)) return false;
    placed_ = true;
    return true;
  }
  // The last key of the dictionary: the one before the middle level's sentinel.
  bool End(Position* p) {
    const uint8_t* b = Mid(lastMid_);
    if (!b || !BlockLast(b, true, lastMid_, &p->mid)) return false;
    p->inLeaf = false;
    // When the last middle entry is the sentinel, one step back gives the last real key, which may
    // be in the sentinel's own leaf.
    if (!IsSentinel(p->mid.key)) return true;
    return Step(p, false);
  }

  // One key forward or back in key order; false (and `p` unchanged) at either end.
  bool Step(Position* p, bool forward) {
    // The step works on a copy, so p stays unchanged when it fails.
    Position q = *p;
    if (forward) {
      if (q.inLeaf) {
        const uint8_t* b = Leaf(q.leaf.block);
        Cursor n;
        if (b && Decode(b, q.leaf.offset + q.leaf.size, false, q.leaf.key, &n)) {
          n.block = q.leaf.block;
          q.leaf = n;
        } else {
          // After a leaf's last key, the position goes up to the middle entry that owns the leaf,
          // except when that entry is the sentinel, which ends the dictionary.
          if (IsSentinel(q.mid.key)) return false;
          q.inLeaf = false;
        }
      } else {
        if (!MidNext(&q.mid)) return false;
        // The next middle entry is entered at its leaf's first key, if it has a leaf.
        q.inLeaf = LeafFirst(LeafOf(q.mid), &q.leaf);
        if (!q.inLeaf && IsSentinel(q.mid.key)) return false;
      }
    } else {
      if (q.inLeaf) {
        const uint8_t* b = Leaf(q.leaf.block);
        // Before a leaf's first key comes the previous middle entry itself, not its leaf.
        if (!b || !BlockPrev(b, false, &q.leaf)) {
          if (!MidPrev(&q.mid)) return false;
          q.inLeaf = false;
        }
      } else if (LeafLast(LeafOf(q.mid), &q.leaf)) {
        q.inLeaf = true;
      } else if (!MidPrev(&q.mid)) {
        return false;
      }
    }
    *p = q;
    return true;
  }

  // Positions at `k` or the first key after it; false when `k` lies after the last key.
  bool Find(const Key& k, Position* p) {
    const std::vector<Cursor>& top = top_->entries;
    size_t i = 0;
    while (i + 1 < top.size() && CompareKeys(k.bytes, k.length, top[i].key.bytes, top[i].key.length) > 0) ++i;
    if (!MidFirstIn(top[i].child, &p->mid)) return false;
    while (CompareKeys(k.bytes, k.length, p->mid.key.bytes, p->mid.key.length) > 0) {
      if (IsSentinel(p->mid.key) || !MidNext(&p->mid)) break;
    }
    p->inLeaf = false;
    Cursor leaf;
    // The leaf of the chosen middle entry holds keys just below it, and the first of them not
    // below k is the answer.
    if (LeafFirst(LeafOf(p->mid), &leaf)) {
      // leaf_ holds the block that LeafFirst just read, and the scan below never reads another
      // block.
      const uint8_t* b = leaf_;
      for (;;) {
        if (CompareKeys(k.bytes, k.length, leaf.key.bytes, leaf.key.length) <= 0) {
          p->inLeaf = true;
          p->leaf = leaf;
          break;
        }
        Cursor n;
        if (!Decode(b, leaf.offset + leaf.size, false, leaf.key, &n)) break;
        n.block = leaf.block;
        leaf = n;
      }
    }
    // Without a leaf match, the middle key is the answer unless it is the sentinel or still below
    // k.
    if (!p->inLeaf && (IsSentinel(p->mid.key) ||
                       CompareKeys(k.bytes, k.length, p->mid.key.bytes, p->mid.key.length) > 0))
      return false;
    placed_ = true;
    return true;
  }

  bool Move(bool forward, BtreeResult* out) {
    if (!CoreAssertActive(this) || !Usable() || !placed_) return false;
    Position p = pos_;
    if (!Step(&p, forward)) return false;
    // In fielded mode a step into another field fails and pos_ stays as it was.
    if (mode_ == cBTREE_FIELDED && FieldOf(Current(p)) != FieldOf(Current(pos_))) return false;
    pos_ = p;
    Fill(out);
    return true;
  }

  // Visits the keys of a level in order (2: every key; 1: the middle entries; 0: the top
  // entries), in key mode 1 only those of the current field, packed keys only up to the first
  // special key ("@..."); the position is kept.
  template <class Visit>
  void Walk(int level, Visit visit) {
    if (!Usable()) return;
    auto keep = [&](const Key& k) {
      if (IsSentinel(k)) return false;
      if (mode_ == cBTREE_FIELDED && FieldOf(k) != field_) return false;
      if (!uncompressed_) {
        BtreeResult r;
        Text(k, &r);
        // In fielded mode the text starts with the five field digits, so the '@' test looks past
        // them.
        const char* t = r.key + (mode_ == cBTREE_FIELDED ? 5 : 0);
        if (*t == '@') return false;
      }
      return true;
    };
    if (level == 0) {
      for (const Cursor& c : top_->entries) {
        // Earlier fields are skipped here, while keep's false at the first later-field key ends
        // the walk.
        if (mode_ == cBTREE_FIELDED && FieldOf(c.key) < field_) continue;
        if (!keep(c.key) || !visit(c.key)) return;
      }
      return;
    }
    if (level == 1) {
      Cursor c;
      for (bool ok = MidFirstIn(firstMid_, &c); ok; ok = MidNext(&c)) {
        if (mode_ == cBTREE_FIELDED && FieldOf(c.key) < field_) continue;
        if (!keep(c.key) || !visit(c.key)) return;
      }
      return;
    }
    Position p;
    bool ok;
    if (mode_ == cBTREE_FIELDED) {
      Key k;
      FieldKey(field_, &k);
      ok = Find(k, &p);
    } else {
      ok = Start(&p);
    }
    for (; ok; ok = Step(&p, true))
      if (!keep(Current(p)) || !visit(Current(p))) return;
  }

  // ---- key texts ----
  static void FieldKey(uint32_t field, Key* k) {
    // The field number is stored big-endian, so keys sort by field first.
    k->bytes[0] = uint8_t(field >> 8);
    k->bytes[1] = uint8_t(field);
    k->length = 2;
  }
  static int FieldOf(const Key& k) { return k.length >= 2 ? (k.bytes[0] << 8) | k.bytes[1] : -1; }

  // A length below zero means the text is NUL-terminated. In fielded mode the first five
  // characters must be digits; for example, "00012abc" gives field 12 and then the packed "abc",
  // while "12abc" fails.
  bool Pack(const char* text, int length, Key* k) {
    if (length < 0) length = static_cast<int>(std::strlen(text));
    int at = 0;
    if (mode_ == cBTREE_FIELDED) {
      int digits = length < 5 ? length : 5;
      uint32_t field = 0;
      for (int i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        field = field * 10 + uint32_t(text[i] - '0');
      }
      // Field numbers above 0xFFFF are clamped to 0xFFFF.
      if (field > 0xFFFF) field = 0xFFFF;
      FieldKey(field, k);
      text += digits;
      length -= digits;
      at = 2;
    }
    int room = cKeyMax - at;
    if (uncompressed_) {
      if (length > room) length = room;
      std::memcpy(k->bytes + at, text, length);
      k->length = at + length;
    } else {
      // compress3to2 packs three characters into two bytes, so with no field the 96 bytes hold at
      // most 144 characters.
      int chars = room / 2 * 3;
      if (length > chars) length = chars;
      k->length = at + compress3to2(k->bytes + at, text, length);
    }
    return true;
  }

  void Text(const Key& k, BtreeResult* r) {
    int at = 0;
    char* out = r->key;
    if (mode_ == cBTREE_FIELDED && k.length >= 2) {
      // The field is printed as five zero-padded digits, for example 12 becomes "00012"; a size of
      // 6 leaves room for the NUL.
      std::snprintf(out, 6, "%5.5u", unsigned(FieldOf(k)));
      out += 5;
      at = 2;
    }
    int n;
    if (uncompressed_) {
      n = UCD_decompress2to3(out, k.bytes + at, k.length - at);
    } else if ((k.length - at) % 2 != 0) {
      n = 0;  // packed keys are whole units
      *out = 0;
    } else {
      n = decompress2to3(out, k.bytes + at, k.length - at);
      if (n < 0) {
        n = 0;
        *out = 0;
      }
    }
    // The length counts the five field digits, when present, plus the decoded text.
    r->length = static_cast<int32_t>(out - r->key) + n;
    std::memset(r->compare, 0, sizeof r->compare);
    CmpConvertWord(r->compare, r->key);
  }

  void Fill(BtreeResult* out) {
    if (!out) return;
    const Key& k = Current(pos_);
    Text(k, out);
    // The entry pointer points into the held block buffer, so it is valid only until that buffer
    // is read again.
    out->entry = pos_.inLeaf ? leaf_ + pos_.leaf.offset : mid_ + pos_.mid.offset;
    // The entry's block is the one held after the last step of this position.
    if (pos_.inLeaf) Leaf(pos_.leaf.block); else Mid(pos_.mid.block);
    out->headerSize = 11;
  }

  LocalFile file_;
  int mode_;
  bool uncompressed_;
  uint16_t field_ = 0;
  std::shared_ptr<TopLevel> top_;
  bool copy_ = false;
  // These defaults give an empty middle range until LoadTop sets it.
  int64_t firstMid_ = 0, lastMid_ = -1;
  uint8_t mid_[cBlock];
  uint8_t leaf_[cBlock];
  int64_t midBlock_ = -1, leafBlock_ = -1;
  Position pos_;
  // Set by Start and Find; Next, Prev and Curr do nothing until it is set.
  bool placed_ = false;

  friend Access* ::StndBtreeTempCopyCreate(Access*, void*);
};

// Answers every lookup with false and every count with -1.
class EmptyBtree final : public Access {
 public:
  int Activate() override { return 1; }
  int DeActivate() override { return 1; }
  int Destroy() override { CoreObjectEnd(this); return 1; }
  bool Lookup(const char*, int, int, BtreeResult*) override { return false; }
  bool First(BtreeResult*) override { return false; }
  bool Last(BtreeResult*) override { return false; }
  bool Next(BtreeResult*) override { return false; }
  bool Prev(BtreeResult*) override { return false; }
  void Curr(BtreeResult*) override {}
  int32_t CountKeys(int) override { return -1; }
  int32_t CollectKeys(Array*, int32_t, int) override { return -1; }
};

}  // namespace

// Callers give one block of memory for either kind, so it must fit the larger one.
size_t StndBtreeSize() { return sizeof(StndBtreeImpl) > sizeof(EmptyBtree) ? sizeof(StndBtreeImpl) : sizeof(EmptyBtree); }

Access* StndBtreePtrCreate(void* memory, const char* path, int keyMode) {
  return CorePtrConstruct<StndBtreeImpl>(memory, path, keyMode, false);
}

Access* StndBtreeUncompressedPtrCreate(void* memory, const char* path, int keyMode) {
  return CorePtrConstruct<StndBtreeImpl>(memory, path, keyMode, true);
}

Access* StndBtreeEmptyPtrCreate(void* memory) { return CorePtrConstruct<EmptyBtree>(memory); }

Access* StndBtreeTempCopyCreate(Access* tree, void* memory) {
  auto* from = dynamic_cast<StndBtreeImpl*>(tree);
  // A tree of any other kind yields an empty tree.
  if (!from) return StndBtreeEmptyPtrCreate(memory);
  // The top level is loaded first so that the copy shares it instead of reading its own.
  from->LoadTop();  // shared with the copy
  return CorePtrConstruct<StndBtreeImpl>(memory, *from);
}

mmHandle StndBtreeCreate(const char* path, int keyMode) {
  return CoreObjectCreate<StndBtreeImpl>(2, path, keyMode, false);
}
