// BER directory library of the test client: every PDU is held as a tree of BER elements
// (a BerDirectory) whose nodes come from a pool of fixed-size node blocks. Parsing copies no
// content: primitive nodes point into the caller's bytes, which must outlive the tree.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace zprobe {

enum BerClass : uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

struct BerPool;

struct BerDirectory {
  BerPool* pool = nullptr;
  BerDirectory* parent = nullptr;
  BerDirectory* prev = nullptr;
  BerDirectory* next = nullptr;
  BerDirectory* child = nullptr;          // first child (constructed)
  const unsigned char* content = nullptr;  // content address (primitive)
  long enclen = 0;  // encoded content length (filled by ber_size, and by bld_dir)
  long count = 0;   // children (constructed) or content length (primitive)
  long spare = 0;
  unsigned char inl[4] = {0, 0, 0, 0};  // inline storage of integer contents
  uint16_t tag = 0;
  uint8_t cls = 0;
  uint8_t cons = 0;
};

// Deepest nesting the parser and the framing accept; deeper data are refused as malformed.
constexpr int kBerMaxDepth = 256;

// Pools and trees.
BerDirectory* newdir(int nodes_per_block);
void freedir(BerDirectory* root);
BerDirectory* initdir(unsigned tag, unsigned cls, int nodes_per_block);
void resetdir(BerDirectory* root, unsigned tag, unsigned cls);

// Building: each returns the new node, or null when the parent is missing or not
// constructed or the pool cannot grow.
BerDirectory* add_prim(BerDirectory* parent, unsigned tag, unsigned cls, const void* content,
                       long length);
BerDirectory* add_int(BerDirectory* parent, unsigned tag, unsigned cls, const void* address,
                      int width);
BerDirectory* set_int(BerDirectory* node, int32_t value);
BerDirectory* add_cons(BerDirectory* parent, unsigned tag, unsigned cls);
BerDirectory* add_dir(BerDirectory* parent, BerDirectory* tree);
BerDirectory* add_bits(BerDirectory* parent, unsigned tag, unsigned cls, const char* text);
BerDirectory* add_oid(BerDirectory* parent, unsigned tag, unsigned cls, const char* dotted);
BerDirectory* insert_cons(BerDirectory* node, unsigned tag, unsigned cls);
BerDirectory* wrapdir(BerDirectory* node, unsigned tag, unsigned cls);
// A content buffer of `size` bytes owned by the node's pool (null when memory is short).
unsigned char* dir_alloc(BerDirectory* node, long size);
// Convenience: an INTEGER child from a value.
BerDirectory* add_int32(BerDirectory* parent, unsigned tag, unsigned cls, int32_t value);

// Reading.
// Resets the pool of `root` and parses one element of at most `avail` bytes into it.
bool bld_dir(const unsigned char* bytes, long avail, BerDirectory* root);
int32_t dir_to_int(const BerDirectory* node);
const char* bits_to_yn(BerDirectory* node);
const char* oid_to_text(BerDirectory* node);
bool has_child(const BerDirectory* node, unsigned tag, unsigned cls);
// The first child of that tag and class, or null.
BerDirectory* find_child(const BerDirectory* node, unsigned tag, unsigned cls);

// Encoding and lengths.
std::vector<unsigned char> bld_ber(BerDirectory* root);
long put_ber(BerDirectory* node, unsigned char* target);
long ber_size(BerDirectory* node);
// Total size of an element from its identifier and definite length; -1 when that cannot be
// told from the `avail` bytes (incomplete, indefinite or malformed header).
long ber_elem_len(const unsigned char* bytes, long avail);
// True when the bytes hold one whole element (its size in *needed). Otherwise *needed is the
// number of bytes still missing, -1 when that cannot be told yet, or -2 when the bytes can
// never make an element (malformed header, too deep).
bool ber_complete(const unsigned char* bytes, long length, long* needed);
// Identifier and length: their sizes, 0 when incomplete, -1 when malformed.
int ber_tag(const unsigned char* bytes, long length, unsigned* tag);
int ber_len(long* length, const unsigned char* bytes, long avail);
// Whether the bytes start with an element of indefinite length, or one whose header is not
// complete yet.
bool ber_indefinite(const unsigned char* bytes, long length);

// Dumps, merge and copy.
void hex_dir(const BerDirectory* node, int depth, FILE* stream);
bool dmrgdir(BerDirectory* target, BerDirectory* source);
BerDirectory* copydir(const BerDirectory* tree, BerDirectory* parent);

// Frames one element arriving in pieces without keeping it: fed the stream from the
// element's first byte on, it tells where the element ends. Used to skip a PDU too large
// for the receive buffer while keeping the stream in step.
class BerSkipper {
 public:
  // Consumes bytes up to the end of the element; returns how many of `n` it took.
  long feed(const unsigned char* p, long n);
  bool done() const { return done_; }
  bool bad() const { return bad_; }

 private:
  struct Frame {
    bool indefinite;
    bool primitive;
    uint64_t end;
  };
  void pop_finished();
  std::vector<Frame> frames_;
  unsigned char hdr_[16] = {};
  int hlen_ = 0;
  uint64_t off_ = 0;
  bool started_ = false, done_ = false, bad_ = false;
};

}  // namespace zprobe
