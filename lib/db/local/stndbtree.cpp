#include "lib/db/local/stndbtree.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/local/localfile.h"
#include "lib/base/errtrap.h"
#include "lib/util/array.h"
#include "lib/util/cmporder.h"

namespace {

constexpr uint32_t cBlock = 2048;
constexpr int cEntriesEnd = 2038;  // an entry never begins at or after this byte
constexpr int cKeyMax = 96;

struct Key {
  uint8_t bytes[cKeyMax];
  int length = 0;
};

bool IsSentinel(const Key& k) { return k.length >= 2 && k.bytes[0] == 0xF9 && k.bytes[1] == 0xFF; }

uint32_t BE24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

// One entry of a block, rebuilt against the key before it.
struct Cursor {
  int64_t block = -1;
  int offset = 0;  // of the entry in the block
  int size = 0;
  uint32_t child = 0;
  Key key;
};

// Decodes the entry at `offset` of `buf`, front-compressed against `previous`.
bool Decode(const uint8_t* buf, int offset, bool index, const Key& previous, Cursor* out) {
  if (offset >= cEntriesEnd || buf[offset] == 0) return false;
  int suffix = buf[offset] & 0x3F;
  int prefix = buf[offset + 7] & 0x0F;
  int head = index ? 14 : 11;
  if (offset + head + suffix > static_cast<int>(cBlock)) return false;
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

// ---- the block pool: level buffers shared by every tree of the process ----
//
// A tree's middle and leaf buffers are 2,048-byte handles lent by the pool. A buffer that no
// tree is using at the moment may be taken back when the memory manager runs short; the
// tree then reads its block again on the next use. The buffer that holds a tree's current
// entry stays in use between calls, so that the entry handed out stays readable.
struct PoolEntry {
  int32_t owner = 0;  // 0: free
  mmHandle handle = mmHNULL;  // null: given back under memory pressure (or never taken)
  uint32_t stamp = 0;
  bool inUse = false;
};

struct BlockPool {
  std::vector<PoolEntry> entries;
  std::vector<bool> owners;  // owner ids in use, id - 1
  uint32_t ownerCount = 0;
  int notifyId = 0;
  uint32_t clock = 0;
};

BlockPool& Pool() {
  static BlockPool pool;
  return pool;
}

constexpr int cPoolCategory = 13;

void PoolReclaim(void*, int, mmHandle h) {
  for (PoolEntry& e : Pool().entries)
    if (e.handle == h) {
      if (e.inUse) return;
      mmFree(h);
      e.handle = mmHNULL;
      return;
    }
}

int32_t PoolTakeOwner() {
  BlockPool& p = Pool();
  if (p.ownerCount == 0) {
    p.entries.reserve(30);
    p.owners.assign(10, false);
    // Without a started memory manager there is no pressure to answer.
    p.notifyId = mmStarted() ? mmCheckInNotify(2, nullptr, PoolReclaim) : 0;
  }
  size_t i = 0;
  while (i < p.owners.size() && p.owners[i]) ++i;
  if (i == p.owners.size()) p.owners.resize(p.owners.size() + 10, false);
  p.owners[i] = true;
  ++p.ownerCount;
  return static_cast<int32_t>(i + 1);
}

// Gives the owner's buffers back to the pool (they stay allocated for the next taker).
void PoolRelease(int32_t owner) {
  for (PoolEntry& e : Pool().entries)
    if (e.owner == owner) {
      e.owner = 0;
      e.inUse = false;
    }
}

void PoolGiveOwner(int32_t owner) {
  BlockPool& p = Pool();
  if (owner <= 0 || static_cast<size_t>(owner) > p.owners.size() || !p.owners[owner - 1]) return;
  PoolRelease(owner);
  p.owners[owner - 1] = false;
  if (--p.ownerCount > 0) return;
  // The last owner went: the pool goes with it.
  for (PoolEntry& e : p.entries)
    if (e.handle != mmHNULL) mmFree(e.handle);
  if (p.notifyId != 0) mmCheckOutNotify(p.notifyId);
  p = BlockPool();
}

// A tree's hold on one pool buffer and the block read into it.
struct LevelSlot {
  int32_t entry = -1;
  int64_t block = -1;
};

// The slot's buffer, taken from the pool or allocated again when it was given back (the
// block it held is then forgotten); null when no memory can be had.
uint8_t* PoolBuffer(int32_t owner, LevelSlot* s) {
  BlockPool& p = Pool();
  if (s->entry < 0 || static_cast<size_t>(s->entry) >= p.entries.size() || p.entries[s->entry].owner != owner) {
    s->entry = -1;
    s->block = -1;
    // A free entry that still has its buffer, else any free one, else a new one.
    for (size_t i = 0; i < p.entries.size() && s->entry < 0; ++i)
      if (p.entries[i].owner == 0 && p.entries[i].handle != mmHNULL) s->entry = static_cast<int32_t>(i);
    for (size_t i = 0; i < p.entries.size() && s->entry < 0; ++i)
      if (p.entries[i].owner == 0) s->entry = static_cast<int32_t>(i);
    if (s->entry < 0) {
      if (p.entries.size() == p.entries.capacity()) p.entries.reserve(p.entries.size() + 10);
      p.entries.emplace_back();
      s->entry = static_cast<int32_t>(p.entries.size() - 1);
    }
    p.entries[s->entry].owner = owner;
  }
  PoolEntry& e = p.entries[s->entry];
  e.inUse = true;
  if (e.handle == mmHNULL) {
    s->block = -1;
    e.handle = mmTAlloc(cBlock, mmBLOCK, cPoolCategory, 0);
    if (e.handle == mmHNULL) return nullptr;
  }
  if (p.notifyId != 0) mmNotifyMe(e.handle, p.notifyId);
  e.stamp = ++p.clock;
  return static_cast<uint8_t*>(mmLock(e.handle));
}

void PoolSetInUse(int32_t owner, const LevelSlot& s, bool inUse) {
  BlockPool& p = Pool();
  if (s.entry >= 0 && static_cast<size_t>(s.entry) < p.entries.size() && p.entries[s.entry].owner == owner)
    p.entries[s.entry].inUse = inUse;
}

// The top level read into memory: every top entry of the block chain in order.
struct TopLevel {
  std::vector<Cursor> entries;
};

struct Position {
  Cursor mid;
  bool inLeaf = false;
  Cursor leaf;
};

class StndBtreeImpl final : public Access {
 public:
  StndBtreeImpl(const char* path, int keyMode, bool uncompressed, mmHandle fields = mmHNULL)
      : mode_(keyMode), uncompressed_(uncompressed) {
    fieldsHandle_ = fields;
    owner_ = PoolTakeOwner();
    if (!file_.Open(path, cQBFILE_SEQUENTIAL_OFF | 2)) {
      SetError(291, "standard B-Tree file");
      SBadEnd("Cannot open standard B-Tree file: %s", path);
    }
  }
  StndBtreeImpl(const StndBtreeImpl& from)
      : mode_(from.mode_), uncompressed_(from.uncompressed_), field_(from.field_), top_(from.top_), copy_(true),
        fieldsHandle_(from.fieldsHandle_) {
    ActivateCount = 0;
    owner_ = PoolTakeOwner();
    firstMid_ = from.firstMid_;
    lastMid_ = from.lastMid_;
    pos_ = from.pos_;
    placed_ = from.placed_;
    file_.CopyFrom(from.file_);
  }

  int Activate() override {
    if (CoreActivateFirst(this) && fieldsHandle_ != mmHNULL) fields_ = static_cast<FieldTable*>(mmLock(fieldsHandle_));
    return 1;
  }
  int DeActivate() override {
    if (CoreDeActivateLast(this)) {
      // The level buffers go back to the pool.
      PoolRelease(owner_);
      mid_ = LevelSlot();
      leaf_ = LevelSlot();
      if (fields_) mmUnlock(fieldsHandle_);
      fields_ = nullptr;
    }
    return 1;
  }
  int Destroy() override {
    if (!CoreAssertInactive(this)) return 0;
    PoolGiveOwner(owner_);
    file_.Close();
    top_.reset();
    CoreObjectEnd(this);
    return 1;
  }

  bool Lookup(const char* text, int length, int, BtreeResult* out) override {
    if (!CoreAssertActive(this) || !Usable()) return false;
    Busy busy(this);
    if (length < 0) length = static_cast<int>(std::strlen(text));
    Key k;
    if (!Pack(text, length, &k)) return false;
    Position p;
    if (!Find(k, &p)) return false;
    // A special key ("@...") searched or found without a match: the key before it answers.
    if (Cmp(k, Current(p)) < 0) {
      BtreeResult found;
      Text(Current(p), &found);
      if (Special(text, length) || Special(found.key, found.length)) {
        Position q = p;
        if (Step(&q, false)) p = q;
      }
    }
    pos_ = p;
    Fill(out);
    return true;
  }

  bool First(BtreeResult* out) override {
    if (!CoreAssertActive(this) || !Usable()) return false;
    Busy busy(this);
    Position p;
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
    Busy busy(this);
    Position p;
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
    Busy busy(this);
    Fill(out);
  }

  int32_t CountKeys(int level) override {
    if (!CoreAssertActive(this) || !Countable()) return 0;
    Busy busy(this);
    int32_t n = 0;
    Walk(level, [&](const Key&) { ++n; return true; });
    return n;
  }

  int32_t CollectKeys(Array* into, int32_t n, int level) override {
    if (!CoreAssertActive(this) || !Countable() || n <= 0) return 0;
    Busy busy(this);
    int32_t count = CountKeys(level);
    if (count <= 0) return 0;
    if (n > count) n = count;
    // Ordinals 0, k * count / (n - 1) ..., count - 1; with one sample only the first.
    std::vector<int32_t> wanted;
    wanted.push_back(0);
    for (int32_t k = 1; k + 1 < n; ++k) wanted.push_back(static_cast<int32_t>(int64_t(k) * count / (n - 1)));
    if (n > 1) wanted.push_back(count - 1);
    int32_t ordinal = 0, stored = 0;
    size_t next = 0;
    Walk(level, [&](const Key& k) {
      while (next < wanted.size() && wanted[next] == ordinal) {
        uint8_t element[cBTREE_SAMPLE_SIZE] = {};
        BtreeResult r;
        Text(k, &r);
        std::memcpy(element, r.key, r.length < 95 ? r.length : 95);
        size_t cl = std::strlen(reinterpret_cast<char*>(r.compare));
        std::memcpy(element + 96, r.compare, cl < 95 ? cl : 95);
        void* slot = ArrayOf(into, static_cast<uint32_t>(stored));
        if (!slot) return false;
        std::memcpy(slot, element, sizeof element);
        ++stored;
        ++next;
      }
      ++ordinal;
      return next < wanted.size();
    });
    return stored;
  }

  void SetField(uint16_t field) override { field_ = field; }

 private:
  // Every buffer of the tree is in use while a slot runs; afterwards only the one that
  // holds the current entry.
  struct Busy {
    StndBtreeImpl* t;
    explicit Busy(StndBtreeImpl* tree) : t(tree) {
      PoolSetInUse(t->owner_, t->mid_, true);
      PoolSetInUse(t->owner_, t->leaf_, true);
    }
    ~Busy() {
      bool leaf = t->placed_ && t->pos_.inLeaf;
      PoolSetInUse(t->owner_, t->mid_, t->placed_ && !leaf);
      PoolSetInUse(t->owner_, t->leaf_, leaf);
    }
  };

  bool Usable() { return LastErrorCode() < 2 && LoadTop(); }

  // Counting walks the word keys of the current layouts only.
  bool Countable() {
    if (mode_ == cBTREE_CALLNUMBER || mode_ == cBTREE_OLDLIMIT) {
      NativeAssert("index->KeyMode < 2", __FILE__, __LINE__);
      return false;
    }
    return true;
  }

  // The entry at `offset`: an index entry on the top and middle levels (`index`), or in the
  // old limit layout whenever the top bit of its first byte is set.
  bool Dec(const uint8_t* buf, int offset, bool index, const Key& previous, Cursor* out) const {
    if (offset < 0 || offset >= cEntriesEnd) return false;
    if (mode_ == cBTREE_OLDLIMIT) index = (buf[offset] & 0x80) != 0;
    return Decode(buf, offset, index, previous, out);
  }

  // ---- blocks ----
  // Block `block` in the slot's pool buffer; a slot reads nothing for the block it holds.
  const uint8_t* ReadBlock(int64_t block, LevelSlot* slot) {
    if (block < 0 || uint64_t(block + 1) * cBlock > file_.Size()) return nullptr;
    uint8_t* buf = PoolBuffer(owner_, slot);
    if (!buf) return nullptr;
    if (slot->block == block) return buf;
    slot->block = -1;
    if (!file_.ReadAll(uint64_t(block) * cBlock, buf, cBlock)) {
      if (LastErrorCode() != 0) SetError(294);
      return nullptr;
    }
    slot->block = block;
    return buf;
  }

  // Reads the chain of top blocks once; the chain is bounded by the file's block count.
  bool LoadTop() {
    if (top_) return !top_->entries.empty();
    auto top = std::make_shared<TopLevel>();
    uint64_t blocks = file_.Size() / cBlock;
    uint8_t buf[cBlock];
    uint64_t block = 0;
    for (uint64_t seen = 0; seen < blocks; ++seen) {
      if (!file_.ReadAll(block * cBlock, buf, cBlock)) {
        if (LastErrorCode() != 0) SetError(294);
        break;
      }
      Key previous;
      Cursor c;
      for (int off = 3; Dec(buf, off, true, previous, &c); off += c.size) {
        c.block = int64_t(block);
        top->entries.push_back(c);
        previous = c.key;
      }
      block = BE24(buf);
      if (block == 0 || block >= blocks) break;
    }
    top_ = top;
    if (!top_->entries.empty()) {
      firstMid_ = top_->entries.front().child;
      lastMid_ = top_->entries.back().child;
    }
    return !top_->entries.empty();
  }

  const uint8_t* Mid(int64_t block) { return ReadBlock(block, &mid_); }
  const uint8_t* Leaf(int64_t block) { return ReadBlock(block, &leaf_); }

  // ---- middle level, as one sequence over its blocks ----
  bool MidFirstIn(int64_t block, Cursor* c) {
    if (block < firstMid_ || block > lastMid_) return false;
    const uint8_t* b = Mid(block);
    if (!b || !Dec(b, 3, true, Key(), c)) return false;
    c->block = block;
    return true;
  }
  bool MidNext(Cursor* c) {
    const uint8_t* b = Mid(c->block);
    Cursor n;
    if (b && Dec(b, c->offset + c->size, true, c->key, &n)) {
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
    for (int off = 3; off < c->offset && Dec(b, off, index, found ? last.key : Key(), &walk); off += walk.size) {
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
    if (MidPrev(&before) && before.child >= m.child) return -1;
    if (int64_t(m.child) <= lastMid_) return -1;
    return m.child;
  }
  bool LeafFirst(int64_t block, Cursor* c) {
    if (block < 0) return false;
    const uint8_t* b = Leaf(block);
    if (!b || !Dec(b, 3, false, Key(), c)) return false;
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
    if (!IsSentinel(p->mid.key)) return true;
    return Step(p, false);
  }

  // One key forward or back in key order; false (and `p` unchanged) at either end.
  bool Step(Position* p, bool forward) {
    Position q = *p;
    if (forward) {
      if (q.inLeaf) {
        const uint8_t* b = Leaf(q.leaf.block);
        Cursor n;
        if (b && Dec(b, q.leaf.offset + q.leaf.size, false, q.leaf.key, &n)) {
          n.block = q.leaf.block;
          q.leaf = n;
        } else {
          if (IsSentinel(q.mid.key)) return false;
          q.inLeaf = false;
        }
      } else {
        if (!MidNext(&q.mid)) return false;
        q.inLeaf = LeafFirst(LeafOf(q.mid), &q.leaf);
        if (!q.inLeaf && IsSentinel(q.mid.key)) return false;
      }
    } else {
      if (q.inLeaf) {
        const uint8_t* b = Leaf(q.leaf.block);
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
    while (i + 1 < top.size() && Cmp(k, top[i].key) > 0) ++i;
    if (!MidFirstIn(top[i].child, &p->mid)) return false;
    while (Cmp(k, p->mid.key) > 0) {
      if (IsSentinel(p->mid.key) || !MidNext(&p->mid)) break;
    }
    p->inLeaf = false;
    Cursor leaf;
    if (LeafFirst(LeafOf(p->mid), &leaf)) {
      const uint8_t* b = Leaf(leaf.block);
      for (;;) {
        if (Cmp(k, leaf.key) <= 0) {
          p->inLeaf = true;
          p->leaf = leaf;
          break;
        }
        Cursor n;
        if (!Dec(b, leaf.offset + leaf.size, false, leaf.key, &n)) break;
        n.block = leaf.block;
        leaf = n;
      }
    }
    if (!p->inLeaf && (IsSentinel(p->mid.key) ||
                       Cmp(k, p->mid.key) > 0))
      return false;
    placed_ = true;
    return true;
  }

  bool Move(bool forward, BtreeResult* out) {
    if (!CoreAssertActive(this) || !Usable() || !placed_) return false;
    Busy busy(this);
    Position p = pos_;
    if (!Step(&p, forward)) return false;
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
        const char* t = r.key + (mode_ == cBTREE_FIELDED ? 5 : 0);
        if (*t == '@') return false;
      }
      return true;
    };
    if (level == 0) {
      for (const Cursor& c : top_->entries) {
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
    k->bytes[0] = uint8_t(field >> 8);
    k->bytes[1] = uint8_t(field);
    k->length = 2;
  }
  static int FieldOf(const Key& k) { return k.length >= 2 ? (k.bytes[0] << 8) | k.bytes[1] : -1; }

  // Packs `length` characters of `text` into at most `room` bytes at `out` (copies them
  // for an uncompressed tree); answers the bytes written.
  int PackInto(uint8_t* out, int room, const char* text, int length) const {
    if (room <= 0 || length <= 0) return 0;
    if (uncompressed_) {
      if (length > room) length = room;
      std::memcpy(out, text, static_cast<size_t>(length));
      return length;
    }
    int chars = room / 2 * 3;
    if (length > chars) length = chars;
    return compress3to2(out, text, length);
  }
  // The text of `n` stored bytes into `out` (room for 3 * n / 2 + 1); answers its length.
  int UnpackFrom(char* out, const uint8_t* bytes, int n) const {
    if (n <= 0) {
      *out = 0;
      return 0;
    }
    if (uncompressed_) return UCD_decompress2to3(out, bytes, n);
    if (n % 2 != 0) {
      *out = 0;  // packed keys are whole units
      return 0;
    }
    int got = decompress2to3(out, bytes, n);
    if (got < 0) {
      *out = 0;
      return 0;
    }
    return got;
  }

  // Reads the leading field number (up to 5 digits) of a text form; false on a non-digit.
  static bool FieldNumber(const char** text, int* length, uint32_t* field) {
    int digits = *length < 5 ? *length : 5;
    *field = 0;
    for (int i = 0; i < digits; ++i) {
      if ((*text)[i] < '0' || (*text)[i] > '9') return false;
      *field = *field * 10 + uint32_t((*text)[i] - '0');
    }
    *text += digits;
    *length -= digits;
    return true;
  }

  bool Pack(const char* text, int length, Key* k) {
    if (length < 0) length = static_cast<int>(std::strlen(text));
    k->length = 0;
    if (mode_ == cBTREE_OLDLIMIT) return PackOldLimit(text, length, k);
    if (mode_ == cBTREE_CALLNUMBER) {
      // The first part packed, then the call-number text as it is.
      int split = CallNumberSplit(text, length);
      k->length = PackInto(k->bytes, cKeyMax, text, split);
      if (split < length) {
        int raw = std::min(length - split - 1, cKeyMax - k->length);
        std::memcpy(k->bytes + k->length, text + split + 1, static_cast<size_t>(raw));
        k->length += raw;
      }
      return true;
    }
    int at = 0;
    if (mode_ == cBTREE_FIELDED) {
      uint32_t field;
      if (!FieldNumber(&text, &length, &field)) return false;
      if (field > 0xFFFF) field = 0xFFFF;
      FieldKey(field, k);
      at = 2;
    }
    k->length = at + PackInto(k->bytes + at, cKeyMax - at, text, length);
    return true;
  }

  // Where "@Call Number" or "@CN" starts in a call-number text form (the length when nowhere).
  static int CallNumberSplit(const char* text, int length) {
    for (int i = 0; i < length; ++i) {
      if (text[i] != '@') continue;
      if ((length - i - 1 >= 11 && std::memcmp(text + i + 1, "Call Number", 11) == 0) ||
          (length - i - 1 >= 2 && text[i + 1] == 'C' && text[i + 2] == 'N'))
        return i;
    }
    return length;
  }

  // Where the unpacked call-number text of a stored key starts (its length when it has none).
  int FirstPart(const Key& k) const {
    if (mode_ != cBTREE_CALLNUMBER) return k.length;
    int step = uncompressed_ ? 1 : 2;
    for (int i = 0; i + 2 <= k.length; i += step) {
      if (k.length - i >= 11 && std::memcmp(k.bytes + i, "Call Number", 11) == 0) return i;
      if (k.bytes[i] == 'C' && k.bytes[i + 1] == 'N') return i;
    }
    return k.length;
  }

  // Keys compare byte by byte, then by length; call-number keys on their first part only.
  int Cmp(const Key& a, const Key& b) const {
    int la = FirstPart(a), lb = FirstPart(b);
    int n = la < lb ? la : lb;
    int c = n ? std::memcmp(a.bytes, b.bytes, static_cast<size_t>(n)) : 0;
    if (c) return c;
    return la == lb ? 0 : (la < lb ? -1 : 1);
  }

  // A text form whose term begins with "@" names a special key.
  bool Special(const char* text, int length) const {
    int skip = (mode_ == cBTREE_FIELDED || mode_ == cBTREE_OLDLIMIT) ? 5 : 0;
    return length > skip && text[skip] == '@';
  }

  // Old limit keys: "@", the field's name, blanks up to a whole packing unit, then the term,
  // packed as one text.
  bool PackOldLimit(const char* text, int length, Key* k) {
    if (length == 0) return true;  // the empty key: before every key
    uint32_t number;
    if (!FieldNumber(&text, &length, &number)) return false;
    FieldInfo info{};
    bool known = false;
    if (fields_) {
      fields_->Activate();
      known = GenericGetFieldinfo(fields_, number, &info);
      fields_->DeActivate();
    }
    if (!known) {
      NativeAssert("fieldinfo != NULL", __FILE__, __LINE__);
      return false;
    }
    std::string prefix = "@" + std::string(info.Name, strnlen(info.Name, sizeof info.Name)) + " ";
    while (prefix.size() % 3 != 0) prefix += ' ';
    std::string whole = prefix + std::string(text, static_cast<size_t>(length));
    k->length = PackInto(k->bytes, cKeyMax, whole.c_str(), static_cast<int>(whole.size()));
    return true;
  }

  // The field number of a field name (0 when the table has none).
  uint32_t NumberOf(const std::string& name) {
    if (!fields_) return 0;
    fields_->Activate();
    uint32_t n = 0;
    if (fields_->Lookup(name.c_str(), 0) > 0)
      if (const FieldInfo* f = fields_->Skipto(0)) n = f->LowNumber;
    fields_->DeActivate();
    return n;
  }

  void Text(const Key& k, BtreeResult* r) {
    char* out = r->key;
    int n = 0;
    if (mode_ == cBTREE_OLDLIMIT) {
      char whole[cKeyMax * 3 / 2 + 1];
      int len = UnpackFrom(whole, k.bytes, k.length);
      std::string name, term(whole, static_cast<size_t>(len));
      if (len > 0 && whole[0] == '@') {
        size_t blank = term.find(' ');
        name = term.substr(1, blank == std::string::npos ? std::string::npos : blank - 1);
        size_t t = blank == std::string::npos ? term.size() : term.find_first_not_of(' ', blank);
        term = t == std::string::npos ? std::string() : term.substr(t);
      }
      uint32_t number = name.empty() ? 0 : NumberOf(name);
      n = std::snprintf(out, sizeof r->key, "%5.5u%s", unsigned(number > 99999 ? 99999 : number), term.c_str());
      if (n < 0) n = 0;
      if (n >= static_cast<int>(sizeof r->key)) n = static_cast<int>(sizeof r->key) - 1;
    } else if (mode_ == cBTREE_CALLNUMBER) {
      int first = FirstPart(k);
      n = UnpackFrom(out, k.bytes, first);
      if (first < k.length) {
        out[n++] = '@';
        for (int i = first; i < k.length && k.bytes[i] != 0 && n + 1 < static_cast<int>(sizeof r->key); ++i)
          out[n++] = static_cast<char>(k.bytes[i]);
        out[n] = 0;
      }
    } else {
      int at = 0;
      if (mode_ == cBTREE_FIELDED && k.length >= 2) {
        std::snprintf(out, 6, "%5.5u", unsigned(FieldOf(k)));
        out += 5;
        at = 2;
      }
      n = static_cast<int>(out - r->key) + UnpackFrom(out, k.bytes + at, k.length - at);
    }
    r->length = n;
    std::memset(r->compare, 0, sizeof r->compare);
    CmpConvertWord(r->compare, r->key);
  }

  void Fill(BtreeResult* out) {
    if (!out) return;
    const Key& k = Current(pos_);
    Text(k, out);
    const uint8_t* b = pos_.inLeaf ? Leaf(pos_.leaf.block) : Mid(pos_.mid.block);
    out->entry = b ? b + (pos_.inLeaf ? pos_.leaf.offset : pos_.mid.offset) : nullptr;
    out->headerSize = 11;
  }

  LocalFile file_;
  int mode_;
  bool uncompressed_;
  uint16_t field_ = 0;
  std::shared_ptr<TopLevel> top_;
  bool copy_ = false;
  mmHandle fieldsHandle_ = mmHNULL;  // key mode 3: the field table (not owned)
  FieldTable* fields_ = nullptr;     // while active
  int64_t firstMid_ = 0, lastMid_ = -1;
  LevelSlot mid_, leaf_;
  int32_t owner_ = 0;
  Position pos_;
  bool placed_ = false;

  friend Access* ::StndBtreeTempCopyCreate(Access*, void*);
};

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

size_t StndBtreeSize() { return sizeof(StndBtreeImpl) > sizeof(EmptyBtree) ? sizeof(StndBtreeImpl) : sizeof(EmptyBtree); }

Access* StndBtreePtrCreate(void* memory, const char* path, int keyMode) {
  return CorePtrConstruct<StndBtreeImpl>(memory, path, keyMode, false);
}

Access* StndBtreeUncompressedPtrCreate(void* memory, const char* path, int keyMode) {
  return CorePtrConstruct<StndBtreeImpl>(memory, path, keyMode, true);
}

Access* StndBtreeOldLimitPtrCreate(void* memory, const char* path, mmHandle fieldTable) {
  return CorePtrConstruct<StndBtreeImpl>(memory, path, cBTREE_OLDLIMIT, false, fieldTable);
}

Access* StndBtreeEmptyPtrCreate(void* memory) { return CorePtrConstruct<EmptyBtree>(memory); }

Access* StndBtreeTempCopyCreate(Access* tree, void* memory) {
  auto* from = dynamic_cast<StndBtreeImpl*>(tree);
  if (!from) return StndBtreeEmptyPtrCreate(memory);
  from->LoadTop();  // shared with the copy
  return CorePtrConstruct<StndBtreeImpl>(memory, *from);
}

mmHandle StndBtreeCreate(const char* path, int keyMode) {
  return CoreObjectCreate<StndBtreeImpl>(2, path, keyMode, false);
}
