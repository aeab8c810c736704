/*
 * Builds, parses and re-encodes trees of BER elements. Each tree's nodes come from a BerPool of
 * malloc'd blocks handed out in order by take_node, and dir_alloc buffers join the same pool, so
 * freedir releases them all at once. Trees are built with the add_* functions or parsed from bytes
 * by bld_dir. They are encoded by ber_size, which fills each node's enclen bottom-up, followed by
 * put_elem. ber_complete, ber_indefinite and BerSkipper check whether a stream holds a whole
 * element without building a tree.
 */
#include "zprobe/berdir.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

namespace zprobe {

// Every block of a pool (node blocks and content buffers) comes from malloc and is freed
// with the pool; blocks[0] is the first node block, whose first node is the root.
struct BerPool {
  // Node blocks and dir_alloc buffers in the order made; resetdir keeps only blocks[0].
  std::vector<void*> blocks;
  // The next unused node in the current node block; once it passes `last`, take_node starts a new
  // block.
  BerDirectory* next_free = nullptr;
  BerDirectory* last = nullptr;  // last node of the current node block
  int block_count = 0;
  int per_block = 0;
};

namespace {

// Makes a fresh block current; nodes still unused in the previous block are abandoned, not reused.
BerDirectory* node_block(BerPool* pool) {
  void* mem = std::malloc(sizeof(BerDirectory) * static_cast<size_t>(pool->per_block));
  if (!mem) return nullptr;
  pool->blocks.push_back(mem);
  pool->block_count++;
  auto* first = static_cast<BerDirectory*>(mem);
  pool->next_free = first;
  pool->last = first + pool->per_block - 1;
  return first;
}

void clear_node(BerDirectory* n, BerPool* pool, unsigned tag, unsigned cls, bool cons) {
  // Placement-new value-initializes every field, so links, content and count start null or zero
  // before the caller sets tag, class and form.
  new (n) BerDirectory{};
  n->pool = pool;
  n->tag = static_cast<uint16_t>(tag);
  n->cls = static_cast<uint8_t>(cls & 3);
  n->cons = cons ? 1 : 0;
}

BerDirectory* take_node(BerPool* pool) {
  if (pool->next_free == nullptr || pool->next_free > pool->last) {
    if (!node_block(pool)) return nullptr;
  }
  return pool->next_free++;
}

// With a null tail the last child is found by walking the list; parse and dmrgdir pass the known
// tail so appending stays linear.
void link_last(BerDirectory* parent, BerDirectory* n, BerDirectory* tail) {
  n->parent = parent;
  n->next = nullptr;
  if (!tail) {
    tail = parent->child;
    while (tail && tail->next) tail = tail->next;
  }
  n->prev = tail;
  if (tail) tail->next = n;
  else parent->child = n;
  parent->count++;
}

BerDirectory* new_child(BerDirectory* parent, unsigned tag, unsigned cls, bool cons) {
  if (!parent || !parent->cons || !parent->pool) return nullptr;
  BerDirectory* n = take_node(parent->pool);
  if (!n) return nullptr;
  clear_node(n, parent->pool, tag, cls, cons);
  link_last(parent, n, nullptr);
  return n;
}

// Detaches the node from its parent and siblings, but its memory stays in the pool until freedir
// or resetdir.
void unlink_node(BerDirectory* n) {
  BerDirectory* p = n->parent;
  if (n->prev) n->prev->next = n->next;
  else if (p) p->child = n->next;
  if (n->next) n->next->prev = n->prev;
  if (p) p->count--;
  n->parent = n->prev = n->next = nullptr;
}

// Stores the shortest two's-complement form in the inline bytes: a leading 00 or FF is dropped
// while the next byte has the same sign bit. 127 keeps 7F, 128 keeps 00 80, -1 keeps FF, and at
// least one byte always remains.
void store_int(BerDirectory* n, int32_t value) {
  auto u = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) n->inl[i] = static_cast<unsigned char>(u >> (24 - 8 * i));
  int skip = 0;
  while (skip < 3 && ((n->inl[skip] == 0x00 && !(n->inl[skip + 1] & 0x80)) ||
                      (n->inl[skip] == 0xFF && (n->inl[skip + 1] & 0x80))))
    ++skip;
  n->content = n->inl + skip;
  n->count = 4 - skip;
}

// Identifier and length of one element: header size, 0 when incomplete, -1 when malformed.
int header(const unsigned char* p, long avail, unsigned* cls, bool* cons, unsigned* tag,
           long* len) {
  int t = ber_tag(p, avail, tag);
  if (t <= 0) return t;
  // The length octets are read only after a complete tag; a zero or negative result from either is
  // passed straight back.
  int l = ber_len(len, p + t, avail - t);
  if (l <= 0) return l;
  *cls = p[0] >> 6;
  *cons = (p[0] & 0x20) != 0;
  return t + l;
}

// Parses one element of at most `avail` bytes into `node`; the bytes consumed, or -1.
long parse(BerDirectory* node, const unsigned char* p, long avail, int depth) {
  unsigned cls, tag;
  bool cons;
  long len;
  int h = header(p, avail, &cls, &cons, &tag, &len);
  // The depth limit bounds the recursion on nested constructed elements.
  if (h <= 0 || depth > kBerMaxDepth) return -1;
  node->tag = static_cast<uint16_t>(tag);
  node->cls = static_cast<uint8_t>(cls);
  node->cons = cons ? 1 : 0;
  long room = avail - h;
  // A definite length must fit in what the enclosing data leaves.
  if (len >= 0 && len > room) return -1;
  if (!cons) {
    if (len < 0) return -1;  // only constructed elements may be of indefinite length
    node->content = p + h;
    node->count = len;
    node->enclen = len;
    return h + len;
  }
  // An indefinite element may use only what is left of the data; its children are parsed until an
  // end-of-contents pair or that end.
  long end = len >= 0 ? len : room;
  const unsigned char* q = p + h;
  long pos = 0;
  BerDirectory* tail = nullptr;
  bool eoc = false;
  while (pos < end) {
    // The pair is looked for only under an indefinite length, so two zero bytes inside a definite
    // element parse as an empty primitive with tag 0.
    if (len < 0 && end - pos >= 2 && q[pos] == 0 && q[pos + 1] == 0) {
      eoc = true;
      break;
    }
    BerDirectory* c = take_node(node->pool);
    if (!c) return -1;
    clear_node(c, node->pool, 0, 0, false);
    // The child is linked before it is parsed, so after a failure a partly filled subtree stays in
    // the tree and the caller only sees -1.
    link_last(node, c, tail);
    tail = c;
    long n = parse(c, q + pos, end - pos, depth + 1);
    if (n < 0) return -1;
    pos += n;
  }
  // enclen counts the children's octets without the end-of-contents pair.
  node->enclen = pos;
  // An indefinite length ends at its end-of-contents, or at the end of the data at the latest.
  return h + pos + (eoc ? 2 : 0);
}

bool is_text_char(unsigned char c) { return c >= 0x20 && c < 0x7F; }

const int kHexDepthMax = 99;

}  // namespace

// Fewer than two nodes per block are raised to two, so the root and a first child fit in the first
// block; the root is that block's first node.
BerDirectory* newdir(int nodes_per_block) {
  if (nodes_per_block < 2) nodes_per_block = 2;
  auto* pool = new (std::nothrow) BerPool;
  if (!pool) return nullptr;
  pool->per_block = nodes_per_block;
  BerDirectory* root = node_block(pool);
  if (!root) {
    delete pool;
    return nullptr;
  }
  pool->next_free = root + 1;
  clear_node(root, pool, 0, 0, true);
  return root;
}

// The root lives in blocks[0] and is freed with it, so no node of the tree may be used afterwards.
void freedir(BerDirectory* root) {
  if (!root || !root->pool) return;
  BerPool* pool = root->pool;
  for (void* b : pool->blocks) std::free(b);
  delete pool;
}

BerDirectory* initdir(unsigned tag, unsigned cls, int nodes_per_block) {
  BerDirectory* root = newdir(nodes_per_block);
  if (root) resetdir(root, tag, cls);
  return root;
}

// Frees every block but the first and rewinds next_free to just after the root: all old nodes and
// dir_alloc buffers become invalid while the root pointer stays usable.
void resetdir(BerDirectory* root, unsigned tag, unsigned cls) {
  BerPool* pool = root->pool;
  for (size_t i = 1; i < pool->blocks.size(); ++i) std::free(pool->blocks[i]);
  pool->blocks.resize(1);
  pool->block_count = 1;
  auto* first = static_cast<BerDirectory*>(pool->blocks[0]);
  pool->next_free = first + 1;
  pool->last = first + pool->per_block - 1;
  clear_node(first, pool, tag, cls, true);
}

BerDirectory* add_prim(BerDirectory* parent, unsigned tag, unsigned cls, const void* content,
                       long length) {
  BerDirectory* n = new_child(parent, tag, cls, false);
  if (!n) return nullptr;
  n->content = static_cast<const unsigned char*>(content);
  // A null content gives count 0 whatever length is passed; the bytes are not copied, so they must
  // outlive the tree, as dir_alloc buffers do.
  n->count = content ? length : 0;
  return n;
}

// Width 1 reads an unsigned byte, 2 a signed 16-bit value, any other width 32 bits; memcpy sets no
// alignment requirement on address.
BerDirectory* add_int(BerDirectory* parent, unsigned tag, unsigned cls, const void* address,
                      int width) {
  int32_t v;
  if (width == 1) {
    v = *static_cast<const unsigned char*>(address);
  } else if (width == 2) {
    int16_t s;
    std::memcpy(&s, address, sizeof s);
    v = s;
  } else {
    std::memcpy(&v, address, sizeof v);
  }
  BerDirectory* n = new_child(parent, tag, cls, false);
  if (n) store_int(n, v);
  return n;
}

BerDirectory* add_int32(BerDirectory* parent, unsigned tag, unsigned cls, int32_t value) {
  return add_int(parent, tag, cls, &value, 4);
}

BerDirectory* set_int(BerDirectory* node, int32_t value) {
  if (!node || node->cons) return nullptr;
  store_int(node, value);
  return node;
}

BerDirectory* add_cons(BerDirectory* parent, unsigned tag, unsigned cls) {
  return new_child(parent, tag, cls, true);
}

// The tree is linked as the last child and keeps its own pool; nothing is copied.
BerDirectory* add_dir(BerDirectory* parent, BerDirectory* tree) {
  if (!parent || !parent->cons || !tree) return nullptr;
  link_last(parent, tree, nullptr);
  return tree;
}

// Each character is one bit, set for y, Y, t, T or 1; the first content byte counts unused bits.
// "yny" gives 3 bits in 2 bytes: 05 A0.
BerDirectory* add_bits(BerDirectory* parent, unsigned tag, unsigned cls, const char* text) {
  if (!parent || !text) return nullptr;
  size_t bits = std::strlen(text);
  long size = 1 + static_cast<long>((bits + 7) / 8);
  unsigned char* buf = dir_alloc(parent, size);
  if (!buf) return nullptr;
  std::memset(buf, 0, static_cast<size_t>(size));
  buf[0] = static_cast<unsigned char>((8 - bits % 8) % 8);
  for (size_t i = 0; i < bits; ++i) {
    char c = text[i];
    if (c == 'y' || c == 'Y' || c == 't' || c == 'T' || c == '1')
      buf[1 + i / 8] |= static_cast<unsigned char>(0x80 >> (i % 8));
  }
  return add_prim(parent, tag, cls, buf, size);
}

BerDirectory* add_oid(BerDirectory* parent, unsigned tag, unsigned cls, const char* dotted) {
  if (!parent || !dotted || !std::isdigit(static_cast<unsigned char>(dotted[0]))) return nullptr;
  std::vector<uint64_t> arcs;
  const char* s = dotted;
  for (;;) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return nullptr;
    uint64_t v = 0;
    while (std::isdigit(static_cast<unsigned char>(*s))) {
      v = v * 10 + static_cast<uint64_t>(*s++ - '0');
      // Arcs are capped at 2^56, so arcs[0] * 40 + arcs[1] stays within 64 bits.
      if (v > (uint64_t{1} << 56)) return nullptr;
    }
    arcs.push_back(v);
    if (*s == '\0') break;
    if (*s++ != '.') return nullptr;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return nullptr;
  unsigned char tmp[90];
  long len = 0;
  for (size_t i = 1; i < arcs.size(); ++i) {
    // The loop starts at index 1 because the first two arcs merge into one subidentifier:
    // "1.2.840" gives 42 and then 840.
    uint64_t v = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
    unsigned char groups[10];
    int g = 0;
    do {
      groups[g++] = static_cast<unsigned char>(v & 0x7F);
      v >>= 7;
    } while (v);
    // An encoding longer than the 90-byte tmp fails instead of writing past it.
    if (len + g > static_cast<long>(sizeof tmp)) return nullptr;
    while (g > 0) {
      --g;
      tmp[len++] = static_cast<unsigned char>(groups[g] | (g ? 0x80 : 0));
    }
  }
  unsigned char* buf = dir_alloc(parent, len);
  if (!buf) return nullptr;
  std::memcpy(buf, tmp, static_cast<size_t>(len));
  return add_prim(parent, tag, cls, buf, len);
}

// Puts a new empty constructed node just before `node` among its siblings; the root has no parent,
// so nothing can be put before it.
BerDirectory* insert_cons(BerDirectory* node, unsigned tag, unsigned cls) {
  if (!node || !node->cons || !node->parent) return nullptr;
  BerDirectory* n = take_node(node->pool);
  if (!n) return nullptr;
  clear_node(n, node->pool, tag, cls, true);
  n->parent = node->parent;
  n->prev = node->prev;
  n->next = node;
  if (node->prev) node->prev->next = n;
  else node->parent->child = n;
  node->prev = n;
  node->parent->count++;
  return n;
}

// Without a parent, node becomes w's only child. With one, w takes over all of the parent's
// children, node's siblings included, and becomes the parent's only child.
BerDirectory* wrapdir(BerDirectory* node, unsigned tag, unsigned cls) {
  if (!node) return nullptr;
  BerDirectory* w = take_node(node->pool);
  if (!w) return nullptr;
  clear_node(w, node->pool, tag, cls, true);
  BerDirectory* p = node->parent;
  if (!p) {
    node->prev = node->next = nullptr;
    node->parent = w;
    w->child = node;
    w->count = 1;
    return w;
  }
  w->child = p->child;
  w->count = p->count;
  for (BerDirectory* c = w->child; c; c = c->next) c->parent = w;
  p->child = w;
  p->count = 1;
  w->parent = p;
  return w;
}

// Size 0 still allocates one byte so a usable pointer comes back; the buffer belongs to the node's
// pool.
unsigned char* dir_alloc(BerDirectory* node, long size) {
  if (!node || !node->pool || size < 0) return nullptr;
  void* mem = std::malloc(static_cast<size_t>(size ? size : 1));
  if (!mem) return nullptr;
  node->pool->blocks.push_back(mem);
  return static_cast<unsigned char*>(mem);
}

bool bld_dir(const unsigned char* bytes, long avail, BerDirectory* root) {
  if (!bytes || !root || avail <= 0) return false;
  // The root is reset first, so any earlier tree on this pool is gone even when parsing fails.
  resetdir(root, 0, 0);
  // Success means only that the first element parsed; bytes after it are ignored.
  return parse(root, bytes, avail, 0) > 0;
}

int32_t dir_to_int(const BerDirectory* node) {
  if (!node || node->cons || node->count <= 0 || node->count > 4 || !node->content) return 0;
  // The first byte's sign bit selects sign extension: content FF 7F starts from FFFFFFFF and gives
  // FFFFFF7F, that is -129. Content over 4 bytes answers 0.
  uint32_t v = (node->content[0] & 0x80) ? 0xFFFFFFFFu : 0u;
  for (long i = 0; i < node->count; ++i) v = (v << 8) | node->content[i];
  return static_cast<int32_t>(v);
}

const char* bits_to_yn(BerDirectory* node) {
  if (!node || node->cons) return nullptr;
  long used = 0;
  // The first content byte is the unused-bit count: 05 A0 gives (2 - 1) * 8 - 5 = 3 bits, "yny". A
  // count of 8 or more, or no bit bytes, gives an empty text.
  if (node->count > 1 && node->content[0] < 8) used = (node->count - 1) * 8 - node->content[0];
  char* text = reinterpret_cast<char*>(dir_alloc(node, used + 1));
  if (!text) return nullptr;
  for (long i = 0; i < used; ++i)
    text[i] = (node->content[1 + i / 8] & (0x80 >> (i % 8))) ? 'y' : 'n';
  text[used] = '\0';
  return text;
}

const char* oid_to_text(BerDirectory* node) {
  if (!node || node->cons || node->count <= 0 || !node->content) return nullptr;
  std::vector<uint64_t> subs;
  uint64_t v = 0;
  int groups = 0;
  for (long i = 0; i < node->count; ++i) {
    unsigned char b = node->content[i];
    if (++groups > 9) return nullptr;  // beyond 63 bits
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      subs.push_back(v);
      v = 0;
      groups = 0;
    }
  }
  if (groups) return nullptr;  // the last group is cut off
  // Each sub-identifier takes at most 20 digits and a dot; the first makes two arcs.
  char* text = reinterpret_cast<char*>(dir_alloc(node, static_cast<long>(subs.size()) * 21 + 24));
  if (!text) return nullptr;
  // Values below 80 split by 40 into first arc 0 or 1; anything else has first arc 2, e.g. 130
  // gives "2.50".
  uint64_t first = subs[0] < 80 ? subs[0] / 40 : 2;
  int n = std::sprintf(text, "%llu.%llu", static_cast<unsigned long long>(first),
                       static_cast<unsigned long long>(subs[0] - first * 40));
  for (size_t i = 1; i < subs.size(); ++i)
    n += std::sprintf(text + n, ".%llu", static_cast<unsigned long long>(subs[i]));
  return text;
}

bool has_child(const BerDirectory* node, unsigned tag, unsigned cls) {
  return find_child(node, tag, cls) != nullptr;
}

// Answers the first child matching both tag and class; later duplicates are not reached.
BerDirectory* find_child(const BerDirectory* node, unsigned tag, unsigned cls) {
  if (!node || !node->cons) return nullptr;
  for (BerDirectory* c = node->child; c; c = c->next)
    if (c->tag == tag && c->cls == cls) return c;
  return nullptr;
}

namespace {

// Tags up to 30 fit in the identifier octet; larger ones take 0x1F plus base-128 groups, so tag
// 200 takes three bytes.
int tag_bytes(unsigned tag) {
  if (tag <= 30) return 1;
  int n = 2;
  for (unsigned t = tag >> 7; t; t >>= 7) ++n;
  return n;
}

// Lengths below 128 take one octet; otherwise a count octet and the length's bytes, so 200 becomes
// 0x81 0xC8.
int len_bytes(long len) {
  if (len < 128) return 1;
  int n = 1;
  for (unsigned long l = static_cast<unsigned long>(len); l; l >>= 8) ++n;
  return n;
}

// Reads enclen as ber_size left it, so ber_size must run first; `out` must hold the size ber_size
// answered.
long put_elem(const BerDirectory* node, unsigned char* out) {
  unsigned char* p = out;
  unsigned char first = static_cast<unsigned char>((node->cls << 6) | (node->cons ? 0x20 : 0));
  if (node->tag <= 30) {
    *p++ = static_cast<unsigned char>(first | node->tag);
  } else {
    *p++ = static_cast<unsigned char>(first | 0x1F);
    for (int g = tag_bytes(node->tag) - 2; g >= 0; --g)
      *p++ = static_cast<unsigned char>(((node->tag >> (7 * g)) & 0x7F) | (g ? 0x80 : 0));
  }
  // Constructed nodes are always written with a definite length, even when they were parsed from
  // an indefinite one.
  long len = node->enclen;
  if (len < 128) {
    *p++ = static_cast<unsigned char>(len);
  } else {
    int n = len_bytes(len) - 1;
    *p++ = static_cast<unsigned char>(0x80 | n);
    for (int i = n - 1; i >= 0; --i) *p++ = static_cast<unsigned char>(len >> (8 * i));
  }
  if (node->cons) {
    for (const BerDirectory* c = node->child; c; c = c->next) p += put_elem(c, p);
  } else if (len > 0) {
    std::memcpy(p, node->content, static_cast<size_t>(len));
    p += len;
  }
  return p - out;
}

}  // namespace

// Sets enclen on every node of the subtree, children before parents, and answers the element's
// full encoded size.
long ber_size(BerDirectory* node) {
  long content = 0;
  if (node->cons) {
    for (BerDirectory* c = node->child; c; c = c->next) content += ber_size(c);
  } else {
    content = node->content ? node->count : 0;
  }
  node->enclen = content;
  return tag_bytes(node->tag) + len_bytes(content) + content;
}

long put_ber(BerDirectory* node, unsigned char* target) {
  ber_size(node);
  return put_elem(node, target);
}

std::vector<unsigned char> bld_ber(BerDirectory* root) {
  std::vector<unsigned char> out;
  if (!root) return out;
  // ber_size both sizes the vector and prepares the enclen values that put_elem reads.
  out.resize(static_cast<size_t>(ber_size(root)));
  put_elem(root, out.data());
  return out;
}

int ber_tag(const unsigned char* bytes, long length, unsigned* tag) {
  if (length < 1) return 0;
  if ((bytes[0] & 0x1F) != 0x1F) {
    *tag = bytes[0] & 0x1F;
    return 1;
  }
  unsigned v = 0;
  for (long i = 1;; ++i) {
    if (i >= length) return 0;
    v = (v << 7) | (bytes[i] & 0x7F);
    if (v > 0xFFFF) return -1;  // tags are kept in 16 bits
    if (!(bytes[i] & 0x80)) {
      *tag = v;
      return static_cast<int>(i + 1);
    }
  }
}

int ber_len(long* length, const unsigned char* bytes, long avail) {
  if (avail < 1) return 0;
  unsigned char b = bytes[0];
  if (b < 0x80) {
    *length = b;
    return 1;
  }
  // 0x80 is the indefinite form, reported as length -1.
  if (b == 0x80) {
    *length = -1;
    return 1;
  }
  int n = b & 0x7F;
  // More than four length octets is malformed; 0 is answered while those octets have not all
  // arrived.
  if (n > 4) return -1;
  if (avail < 1 + n) return 0;
  long v = 0;
  for (int i = 1; i <= n; ++i) v = (v << 8) | bytes[i];
  *length = v;
  return 1 + n;
}

// Indefinite lengths answer -1, just as malformed or incomplete headers do.
long ber_elem_len(const unsigned char* bytes, long avail) {
  unsigned cls, tag;
  bool cons;
  long len;
  int h = header(bytes, avail, &cls, &cons, &tag, &len);
  if (h <= 0 || len < 0) return -1;
  return h + len;
}

namespace {

// 1: complete, *out its size; 0: incomplete, *out the missing count or -1; -2: malformed.
int frame(const unsigned char* p, long avail, int depth, long* out) {
  unsigned cls, tag;
  bool cons;
  long len;
  int h = header(p, avail, &cls, &cons, &tag, &len);
  if (h == 0) {
    *out = -1;
    return 0;
  }
  if (h < 0) return -2;
  // A definite length makes this arithmetic: a 2-byte header, length 10 and 6 bytes at hand give
  // total 12 and 6 missing.
  if (len >= 0) {
    long total = h + len;
    *out = total <= avail ? total : total - avail;
    return total <= avail ? 1 : 0;
  }
  // Indefinite lengths are walked child by child until the end-of-contents pair; a primitive
  // indefinite element or too deep nesting is malformed.
  if (!cons || depth >= kBerMaxDepth) return -2;
  long pos = h;
  for (;;) {
    if (avail - pos >= 2 && p[pos] == 0 && p[pos + 1] == 0) {
      *out = pos + 2;
      return 1;
    }
    long n;
    int r = pos < avail ? frame(p + pos, avail - pos, depth + 1, &n) : 0;
    if (r == 1) {
      pos += n;
      continue;
    }
    // An incomplete inner element leaves the missing count unknown, so -1 is reported.
    if (r == 0) *out = -1;
    return r;
  }
}

}  // namespace

// On true *needed is the element's size; on false it is the missing count, -1 when unknown, or -2
// for malformed data. Null or empty input counts as incomplete.
bool ber_complete(const unsigned char* bytes, long length, long* needed) {
  long out = -1;
  int r = bytes && length > 0 ? frame(bytes, length, 0, &out) : 0;
  *needed = r == -2 ? -2 : out;
  return r == 1;
}

bool ber_indefinite(const unsigned char* bytes, long length) {
  unsigned cls, tag;
  bool cons;
  long len;
  int h = header(bytes, length, &cls, &cons, &tag, &len);
  // A header that is not yet complete also counts as indefinite, so callers keep reading.
  return h == 0 || (h > 0 && len < 0);
}

void hex_dir(const BerDirectory* node, int depth, FILE* stream) {
  if (!node) {
    std::fputs("hex_dir passed a NULL directory pointer\n", stream);
    return;
  }
  // Depth is clamped to 0..99 so the indentation fits the fixed buffer of 2 * 99 + 1 bytes.
  if (depth > kHexDepthMax) depth = kHexDepthMax;
  if (depth < 0) depth = 0;
  char indent[2 * kHexDepthMax + 1];
  std::memset(indent, ' ', static_cast<size_t>(2 * depth));
  indent[2 * depth] = '\0';
  std::fprintf(stream, "%stag=%d, Class=%d, form=%d, count=%ld\n", indent, node->tag, node->cls,
               node->cons, node->count);
  if (node->cons) {
    for (const BerDirectory* c = node->child; c; c = c->next) hex_dir(c, depth + 1, stream);
    return;
  }
  if (node->count <= 0 || !node->content) {
    std::fprintf(stream, "%sdata=NONE\n", indent);
    return;
  }
  // Rows narrow by two bytes per level and jump to 64 below 32: depth 5 gives 60 bytes, depth 20
  // gives 64.
  long row = 70 - 2 * depth;
  if (row < 32) row = 64;
  static const char hex[] = "0123456789ABCDEF";
  for (long start = 0; start < node->count; start += row) {
    long n = node->count - start < row ? node->count - start : row;
    const unsigned char* b = node->content + start;
    // Each row prints the bytes as text (non-printing ones as '.'), then the high nibbles, then
    // the low nibbles, one column per byte.
    std::fprintf(stream, start == 0 ? "%sdata=" : "%s     ", indent);
    for (long i = 0; i < n; ++i) std::fputc(is_text_char(b[i]) ? b[i] : '.', stream);
    std::fprintf(stream, "\n%s     ", indent);
    for (long i = 0; i < n; ++i) std::fputc(hex[b[i] >> 4], stream);
    std::fprintf(stream, "\n%s     ", indent);
    for (long i = 0; i < n; ++i) std::fputc(hex[b[i] & 0xF], stream);
    std::fputc('\n', stream);
  }
}

// Moves all of source's children to the end of target, then folds constructed children of target
// that share tag and class: each later duplicate is merged into the first, recursively, and
// unlinked.
bool dmrgdir(BerDirectory* target, BerDirectory* source) {
  if (!target || !target->cons) return true;  // a primitive target is left alone
  if (!source || !source->cons || !source->child) {
    std::fputs("dmrgdir: attempt to merge in dir without children\n", stdout);
    std::fputs("         NO merge done at this level\n", stdout);
    return false;
  }
  BerDirectory* moved = source->child;
  source->child = nullptr;
  source->count = 0;
  BerDirectory* tail = target->child;
  while (tail && tail->next) tail = tail->next;
  for (BerDirectory* c = moved; c;) {
    BerDirectory* nx = c->next;
    link_last(target, c, tail);
    tail = c;
    c = nx;
  }
  for (BerDirectory* c = target->child; c; c = c->next) {
    if (!c->cons) continue;
    for (BerDirectory* d = c->next; d;) {
      BerDirectory* nx = d->next;
      if (d->cons && d->tag == c->tag && d->cls == c->cls) {
        // A duplicate with no children is simply unlinked; one with children is merged first.
        if (d->child && !dmrgdir(c, d)) {
          std::fputs("dmrgdir error recursing\n", stdout);
          return false;
        }
        // The duplicate must still hang under target when it is unlinked.
        if (d->parent != target) {
          std::fputs("dmrgdir error deleting todeldir\n", stdout);
          return false;
        }
        unlink_node(d);
      }
      d = nx;
    }
  }
  return true;
}

// Copies under `parent` within that parent's pool; every copied node's class is set to kContext,
// whatever the original class.
BerDirectory* copydir(const BerDirectory* tree, BerDirectory* parent) {
  if (!tree) {
    std::fputs("\ncopydir passed a NULL pointer\n", stdout);
    return nullptr;
  }
  if (!tree->cons) {
    BerDirectory* n = add_prim(parent, tree->tag, kContext, tree->content, tree->count);
    // Content held in the source's inline bytes, as store_int leaves it, is copied into the new
    // node's own inline bytes; other content is shared, not copied.
    if (n && tree->content >= tree->inl && tree->content < tree->inl + sizeof tree->inl) {
      std::memcpy(n->inl, tree->inl, sizeof n->inl);
      n->content = n->inl + (tree->content - tree->inl);
    }
    return n;
  }
  BerDirectory* n = add_cons(parent, tree->tag, kContext);
  if (!n) return nullptr;
  for (const BerDirectory* c = tree->child; c; c = c->next)
    if (!copydir(c, n)) return nullptr;
  return n;
}

// Consumes up to n bytes and answers how many it used, stopping early once the outermost element
// ends or the data is malformed. Headers are gathered byte by byte in hdr_ because they may be
// split across calls; primitive content is skipped in bulk up to the current frame's end offset.
long BerSkipper::feed(const unsigned char* p, long n) {
  long i = 0;
  while (i < n && !done_ && !bad_) {
    if (!frames_.empty() && frames_.back().primitive) {
      uint64_t left = frames_.back().end - off_;
      long take = static_cast<long>(left < static_cast<uint64_t>(n - i) ? left : n - i);
      i += take;
      off_ += static_cast<uint64_t>(take);
      pop_finished();
      continue;
    }
    hdr_[hlen_++] = p[i++];
    off_++;
    unsigned cls, tag;
    bool cons;
    long len;
    int h = header(hdr_, hlen_, &cls, &cons, &tag, &len);
    if (h == 0) {
      // A header that fills hdr_ and is still incomplete is malformed.
      if (hlen_ == static_cast<int>(sizeof hdr_)) bad_ = true;
      continue;
    }
    hlen_ = 0;
    if (h < 0) {
      bad_ = true;
      break;
    }
    // A header (an end-of-contents too) may not run past the end of a definite parent.
    for (const Frame& outer : frames_)
      if (!outer.indefinite && off_ > outer.end) bad_ = true;
    if (bad_) break;
    bool eoc = h == 2 && hdr_[0] == 0 && hdr_[1] == 0;  // exactly the two zero bytes
    if (eoc && !frames_.empty() && frames_.back().indefinite) {
      frames_.pop_back();
      pop_finished();
      continue;
    }
    if (frames_.size() >= static_cast<size_t>(kBerMaxDepth) || (len < 0 && !cons)) {
      bad_ = true;
      break;
    }
    // An empty primitive gets nothing to skip, and because its end equals off_, pop_finished drops
    // it at once.
    Frame f{len < 0, !cons && len > 0, len < 0 ? 0 : off_ + static_cast<uint64_t>(len)};
    // Nor may its content.
    for (const Frame& outer : frames_)
      if (!outer.indefinite && !f.indefinite && f.end > outer.end) bad_ = true;
    if (bad_) break;
    started_ = true;
    frames_.push_back(f);
    pop_finished();
  }
  return i;
}

// Pops every definite frame whose end has been reached, so nested elements ending at the same
// offset close together; done_ is set once an element has started and no frame remains.
void BerSkipper::pop_finished() {
  while (!frames_.empty() && !frames_.back().indefinite && off_ >= frames_.back().end)
    frames_.pop_back();
  if (started_ && frames_.empty()) done_ = true;
}

}  // namespace zprobe
