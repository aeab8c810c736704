// Configuration objects: items in one byte store chained in insertion order, a sorted hash
// index, and a collision table for tags that share a hash.
#include "lib/util/config.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/object.h"
#include "lib/base/native.h"
#include "lib/util/miscutil.h"

namespace {

// Item header in the store; then the tag text (tagLength bytes), three spare bytes (the
// first keeps the first tag character of a deleted item), and the value space.
struct ItemHead {
  uint32_t tagLength;    // bytes of tag space (normalised tag and terminator)
  uint32_t valueLength;  // value bytes (0 allowed)
  uint32_t valueOffset;  // where the value lies in the store
  uint32_t next;         // next item in insertion order (0: none; the first item is at 0)
};
constexpr uint32_t kHeadBytes = sizeof(ItemHead);
// The value of an item starts right after its tag space and these spare bytes, so a value offset
// has no alignment. For example, tag "AB" (tagLength 3) at offset 100 puts its value at 122.
constexpr uint32_t kSpareBytes = 3;
static_assert(kHeadBytes == 16);

// There is one entry per distinct hash, kept sorted by hash so that ArrayBsearch can find it. A
// non-negative offset names the only item with that hash.
struct IndexEntry {
  uint32_t hash;
  int32_t offset;  // ~offset: more than one tag has this hash
};
static_assert(sizeof(IndexEntry) == 8);

// Holds a normalised tag of up to 31 characters plus its terminator, and the store offset of its
// item. Lookup scans these records one by one.
struct Collision {
  char tag[32];
  uint32_t offset;
};
static_assert(sizeof(Collision) == 36);

struct Tag {
  char text[cCONFIG_TAG_MAX + 1];
  uint32_t length;
};

// Copies at most cCONFIG_TAG_MAX characters and upper-cases each one through toupper unless
// mixedCase is set. For example, "ab-c" becomes "AB-C" with length 4. The zero-initialised Tag
// keeps the bytes after the terminator defined.
Tag Normalise(const Config* config, const char* tag) {
  Tag t{};
  uint32_t n = 0;
  while (n < cCONFIG_TAG_MAX && tag[n]) {
    unsigned char c = static_cast<unsigned char>(tag[n]);
    t.text[n] = static_cast<char>(config->mixedCase ? c : std::toupper(c));
    ++n;
  }
  t.text[n] = '\0';
  t.length = n;
  return t;
}

// The store can move whenever Reserve grows it, so every helper asks for the base again instead of
// keeping a pointer.
unsigned char* Store(Config* config) {
  return static_cast<unsigned char*>(config->items.window);
}

// Item offsets are arbitrary byte positions, so the header is copied out with memcpy instead of
// being read through a cast pointer.
ItemHead Head(Config* config, uint32_t offset) {
  ItemHead h;
  std::memcpy(&h, Store(config) + offset, sizeof h);
  return h;
}

void SetHead(Config* config, uint32_t offset, const ItemHead& h) {
  std::memcpy(Store(config) + offset, &h, sizeof h);
}

char* ItemTag(Config* config, uint32_t offset) {
  return reinterpret_cast<char*>(Store(config) + offset + kHeadBytes);
}

// Uses the tagLength recorded in the header, not the current tag length. When a dead item is
// reused by a shorter tag, the spare bytes stay where they were.
unsigned char* ItemSpare(Config* config, uint32_t offset) {
  return Store(config) + offset + kHeadBytes + Head(config, offset).tagLength;
}

// Deleting an item zeroes only the first byte of its tag, which keeps the rest of the text for
// TagEquals.
bool Dead(Config* config, uint32_t offset) { return ItemTag(config, offset)[0] == '\0'; }

// Whether the item holds `tag`; a deleted item is compared with the tag it had.
bool TagEquals(Config* config, uint32_t offset, const Tag& tag) {
  const char* text = ItemTag(config, offset);
  if (text[0] != '\0') return std::strcmp(text, tag.text) == 0;
  return tag.length > 0 && static_cast<char>(ItemSpare(config, offset)[0]) == tag.text[0] &&
         std::strcmp(text + 1, tag.text + 1) == 0;
}

// Makes the store hold at least `bytes` bytes (the data may move).
void Reserve(Config* config, uint32_t bytes) {
  // Asks for element bytes - 1 so that the byte store covers offsets 0 to bytes - 1. Callers write
  // through Store() afterwards, because the data may have moved.
  if (bytes > ArrayGetSize(&config->items)) ArrayOf(&config->items, bytes - 1);
  ArrayOf(&config->items, 0);
}

// Compares with less-than instead of subtraction, so hashes on either side of 2^31 still order
// correctly as unsigned values.
int CompareHash(const void* key, const void* element) {
  uint32_t k = *static_cast<const uint32_t*>(key);
  IndexEntry e;
  std::memcpy(&e, element, sizeof e);
  return k < e.hash ? -1 : (k > e.hash ? 1 : 0);
}

Collision* Collisions(Config* config) { return static_cast<Collision*>(config->collisions); }

// indexPos is either the entry for the hash or, when hashPresent is false, the position where a
// new entry keeps the index sorted.
struct Found {
  bool hashPresent;
  uint32_t indexPos;
  int64_t item;  // offset, or -1 when absent
};

// First finds the hash entry by binary search. A sole owner is returned when it matches or when it
// is dead, which lets ConfigStoreItem reuse a dead item of another tag with the same hash. A
// shared hash checks its first item, then the collision records. Those records keep their own tag
// copy, so deletion does not hide them.
Found Lookup(Config* config, const Tag& tag, uint32_t hash) {
  Found f{false, 0, -1};
  // With no items the index is not searched, and indexPos 0 is the insertion point.
  if (config->itemCount == 0) return f;
  bool present = false;
  f.indexPos = ArrayBsearch(&config->index, &hash, 0, config->indexCount, CompareHash, &present);
  if (!present) return f;
  f.hashPresent = true;
  IndexEntry e;
  ArrayGet(&config->index, f.indexPos, &e);
  if (e.offset >= 0) {
    uint32_t off = static_cast<uint32_t>(e.offset);
    if (Dead(config, off) || TagEquals(config, off, tag)) f.item = off;
    return f;
  }
  uint32_t primary = ~static_cast<uint32_t>(e.offset);
  if (TagEquals(config, primary, tag)) {
    f.item = primary;
    return f;
  }
  Collision* table = Collisions(config);
  for (uint32_t i = 0; i < config->collisionCount; ++i) {
    if (std::strcmp(table[i].tag, tag.text) == 0) {
      f.item = table[i].offset;
      return f;
    }
  }
  return f;
}

// The live item of a tag, or -1.
int64_t LiveItem(Config* config, const char* tag) {
  // Lookup can return a dead item for reuse, so this helper filters dead items out for the
  // readers.
  if (!CoreAssertActive(config)) return -1;
  Tag t = Normalise(config, tag);
  Found f = Lookup(config, t, ConfigTagHash(t.text));
  if (f.item < 0 || Dead(config, static_cast<uint32_t>(f.item))) return -1;
  return f.item;
}

// Every value has length + 1 bytes reserved, so the trailing zero fits even when length is 0.
void WriteValue(Config* config, uint32_t at, const void* value, uint32_t length) {
  if (length) std::memcpy(Store(config) + at, value, length);
  Store(config)[at + length] = 0;  // a zero always follows a value
}

void AddCollision(Config* config, const Tag& tag, uint32_t offset) {
  // The table grows by exactly one record per collision, starting with a zero-filled allocation.
  uint32_t bytes = (config->collisionCount + 1) * static_cast<uint32_t>(sizeof(Collision));
  if (config->collisions == mmHNULL)
    config->collisions = mmAlloc(bytes, mmBLOCK | mmZERO, cCONFIG_CATEGORY, 0);
  else
    config->collisions = mmSetSize(config->collisions, bytes);
  Collision* rec = Collisions(config) + config->collisionCount;
  // Zeroes the record first so that the bytes after the copied terminator are defined. tag.length
  // + 1 is never more than 32.
  std::memset(rec, 0, sizeof *rec);
  std::memcpy(rec->tag, tag.text, tag.length + 1);
  rec->offset = offset;
  ++config->collisionCount;
}

void InsertIndex(Config* config, uint32_t pos, uint32_t hash, uint32_t offset) {
  // Makes room for one more element. ArrayMove then shifts the entries from pos upward by one to
  // keep hash order. For example, hashes [5, 9] plus 7 at pos 1 give [5, 7, 9].
  ArrayOf(&config->index, config->indexCount);
  ArrayMove(&config->index, pos + 1, pos, config->indexCount - pos);
  IndexEntry e{hash, static_cast<int32_t>(offset)};
  ArrayPut(&config->index, pos, &e);
  ++config->indexCount;
}

// The list value of a tag as text and length (bounded by its first zero).
bool ListValue(Config* config, const char* tag, const char** text, size_t* length) {
  int64_t item = LiveItem(config, tag);
  if (item < 0) return false;
  ItemHead h = Head(config, static_cast<uint32_t>(item));
  if (h.valueLength == 0) return false;
  *text = reinterpret_cast<const char*>(Store(config) + h.valueOffset);
  *length = strnlen(*text, h.valueLength);
  return true;
}

// Builds the one-character separator set that UtNextToken and UtCountTokens expect.
const char* kSeparators(char separator, char* buffer) {
  buffer[0] = separator;
  buffer[1] = '\0';
  return buffer;
}

// Element `index` of a list: its offset and length.
bool ListElement(const char* text, size_t length, int index, char separator, size_t* start, size_t* len) {
  char seps[2];
  kSeparators(separator, seps);
  bool skip = separator == ' ';
  size_t pos = 0;
  for (int k = 0; pos <= length; ++k) {
    size_t s, l;
    size_t end = pos + UtNextToken(text + pos, length - pos, seps, skip, &s, &l);
    if (k == index) {
      *start = pos + s;
      *len = l;
      return true;
    }
    // The last token reached the end of the text before `index` was reached.
    if (end >= length) return false;
    pos = end + 1;
  }
  return false;
}

// ---- the allocator's view of a Config (the memory manager reads its settings from one) ----

Config* OpsCreate() {
  // The memory manager receives a locked, activated Config.
  mmHandle h = ConfigCreate();
  auto* c = static_cast<Config*>(mmLock(h));
  ConfigActivate(c);
  return c;
}

const char* OpsGet(Config* config, const char* tag) { return ConfigGetItem(config, tag); }

// ConfigDestroy refuses an active Config, so deactivation must come first. The handle is unlocked
// and freed only after the contents are released.
void OpsDestroy(Config* config) {
  ConfigDeActivate(config);
  ConfigDestroy(config);
  mmHandle h = config;
  mmUnlock(h);
  mmFree(h);
}

const mmConfigOps kMemoryOps = {OpsCreate, OpsGet, OpsDestroy};
// The comma expression calls mmSetConfigOps while this file's namespace-scope objects are
// initialised.
const bool kMemoryOpsSet = (mmSetConfigOps(&kMemoryOps), true);

}  // namespace

// Pairs each byte with its mirror from the other end, using the byte alone at the middle. Each
// value is shifted left by s, which cycles through 0 to 27, and the XOR of each byte with its
// right-hand neighbour is added, shifted by (8 - s) mod 32. Bytes are read as signed, so bytes at
// or above 0x80 sign-extend. For "AB": 3 + (3 << 8) + (3 << 1) = 777. An empty tag hashes to 0.
uint32_t ConfigTagHash(const char* tag) {
  const auto* b = reinterpret_cast<const signed char*>(tag);
  int n = static_cast<int>(std::strlen(tag));
  uint32_t sum = 0;
  unsigned s = 0;
  for (int i = 0; n - 1 - i >= 0; ++i) {
    int j = n - 1 - i;
    uint32_t v = static_cast<uint32_t>(i == j ? b[i] : (b[j] ^ b[i]));
    sum += v << s;
    if (j > 0) sum += static_cast<uint32_t>(b[i + 1] ^ b[i]) << ((8u - s) & 31u);
    s = (s + 1 == 28) ? 0 : s + 1;
  }
  return sum;
}

void ConfigPtrCreate(Config* config) {
  (void)kMemoryOpsSet;
  // Zeroing gives usedBytes 0, so the first item lands at offset 0, which ConfigFirstItem and the
  // next-link convention rely on.
  std::memset(static_cast<void*>(config), 0, sizeof *config);
  ArrayPtrCategoryCreate(&config->items, 1, mmHNULL, cARRAY_LOCKABLE, cCONFIG_CATEGORY);
  ArrayPtrCategoryCreate(&config->index, sizeof(IndexEntry), mmHNULL, 0, cCONFIG_CATEGORY);
}

mmHandle ConfigCreate(void) {
  // The block is locked only long enough to initialise it in place.
  mmHandle h = mmAlloc(sizeof(Config), mmBLOCK | mmZERO, cCONFIG_CATEGORY, 0);
  ConfigPtrCreate(static_cast<Config*>(mmLock(h)));
  mmUnlock(h);
  return h;
}

void ConfigActivate(Config* config) {
  // Only the first activation activates the arrays.
  if (CoreActivateFirst(config)) {
    ArrayActivate(&config->items);
    ArrayActivate(&config->index);
  }
}

void ConfigDeActivate(Config* config) {
  if (CoreDeActivateLast(config)) {
    // Work done only on the last deactivation. Arrays that were written to, including by a
    // deletion, take the full deactivation. Arrays that were only read take the read-only one.
    // stored is then cleared for the next activation.
    std::free(config->valueCopy);
    config->valueCopy = nullptr;
    if (config->stored) {
      ArrayDeActivate(&config->items);
      ArrayDeActivate(&config->index);
    } else {
      ArrayDeActivateRO(&config->items);
      ArrayDeActivateRO(&config->index);
    }
    config->stored = false;
  }
}

void ConfigDestroy(Config* config) {
  // An active Config is left untouched. Only the owned parts are released, and the Config itself
  // stays with the caller.
  if (!CoreAssertInactive(config)) return;
  if (config->collisions != mmHNULL) mmFree(config->collisions);
  config->collisions = mmHNULL;
  config->collisionCount = 0;
  std::free(config->valueCopy);
  config->valueCopy = nullptr;
  ArrayDestroy(&config->items, 0);
  ArrayDestroy(&config->index, 0);
}

// Normalise reads this flag on every call, so changing it after items exist makes earlier tags
// normalise differently from new lookups.
void ConfigSetMixedCaseTags(Config* config, bool mixed) { config->mixedCase = mixed; }

void ConfigStoreItem(Config* config, const char* tag, const void* value, uint32_t length) {
  if (!CoreAssertActive(config)) return;
  config->stored = true;
  Tag t = Normalise(config, tag);
  uint32_t hash = ConfigTagHash(t.text);
  Found f = Lookup(config, t, hash);

  // The tag is already present, either live or as a dead item found by Lookup.
  if (f.item >= 0) {
    uint32_t off = static_cast<uint32_t>(f.item);
    ItemHead h = Head(config, off);
    // The new tag fits the old tag space, so the item is reused in place. Copying the tag also
    // brings a dead item back to life.
    if (t.length + 1 <= h.tagLength) {
      // A value no longer than the recorded length is overwritten in place. A longer one gets
      // fresh space at the end of the store, and the old bytes stay unused.
      if (length > h.valueLength) {
        uint32_t at = config->usedBytes;
        Reserve(config, at + length + 1);
        h.valueOffset = at;
        config->usedBytes = at + length + 1;
      }
      std::memcpy(ItemTag(config, off), t.text, t.length + 1);
      h.valueLength = length;
      SetHead(config, off, h);
      WriteValue(config, h.valueOffset, value, length);
      return;
    }
    // A deleted item whose tag space is too small for this tag: store as a new tag.
  }

  // From here on, a new item is appended at the end of the store.
  uint32_t off = config->usedBytes;
  if (f.hashPresent) {
    IndexEntry e;
    ArrayGet(&config->index, f.indexPos, &e);
    // The first collision on a hash flips its entry to ~offset, and later collisions only add
    // records.
    if (e.offset >= 0) {
      e.offset = ~e.offset;
      ArrayPut(&config->index, f.indexPos, &e);
    }
    AddCollision(config, t, off);
  } else {
    InsertIndex(config, f.indexPos, hash, off);
  }
  // Tag "AB" at offset 100 with a 5-byte value gives tagLength 3 and valueOffset 122, and
  // usedBytes becomes 128.
  ItemHead h{t.length + 1, length, off + kHeadBytes + t.length + 1 + kSpareBytes, 0};
  // The store is grown before any write, because growth may move the data and the tail link is
  // written next.
  Reserve(config, h.valueOffset + length + 1);
  // The first item sits at offset 0 and nothing links to it. itemCount also counts dead items.
  if (config->itemCount > 0) {
    ItemHead tail = Head(config, config->lastItem);
    tail.next = off;
    SetHead(config, config->lastItem, tail);
  }
  SetHead(config, off, h);
  std::memcpy(ItemTag(config, off), t.text, t.length + 1);
  std::memset(ItemSpare(config, off), 0, kSpareBytes);
  WriteValue(config, h.valueOffset, value, length);
  config->lastItem = off;
  ++config->itemCount;
  config->usedBytes = h.valueOffset + length + 1;
}

const char* ConfigGetItem(Config* config, const char* tag, char* buffer, uint32_t size) {
  int64_t item = LiveItem(config, tag);
  if (item < 0) return nullptr;
  ItemHead h = Head(config, static_cast<uint32_t>(item));
  if (h.valueLength == 0) return nullptr;
  const char* value = reinterpret_cast<const char*>(Store(config) + h.valueOffset);
  if (buffer == nullptr) return value;
  // With size 0 the buffer is returned without being written.
  if (size == 0) return buffer;
  std::memset(buffer, 0, size);
  // For example, a 10-byte value with size 4 copies 3 bytes, and the earlier zero fill terminates
  // the text.
  std::memcpy(buffer, value, h.valueLength < size ? h.valueLength : size - 1);
  return buffer;
}

int32_t ConfigGetItemLength(Config* config, const char* tag) {
  int64_t item = LiveItem(config, tag);
  if (item < 0) return -1;
  // A value stored through the string helpers counts its terminator in this length.
  return static_cast<int32_t>(Head(config, static_cast<uint32_t>(item)).valueLength);
}

void ConfigDeleteItem(Config* config, const char* tag) {
  int64_t item = LiveItem(config, tag);
  if (item < 0) return;
  config->stored = true;
  auto off = static_cast<uint32_t>(item);
  // The first character is saved in the spare byte before it is zeroed. The index and any
  // collision record stay, so a later store of this tag finds and revives the item.
  ItemSpare(config, off)[0] = static_cast<unsigned char>(ItemTag(config, off)[0]);
  ItemTag(config, off)[0] = '\0';
}

namespace {

// With here set, the item at off is examined first. Otherwise the walk follows next. At the end
// the cursor stays on the tail item and walking stays set, so further ConfigNextItem calls keep
// returning null.
const char* WalkFrom(Config* config, uint32_t off, bool here, const char** value, uint32_t* length) {
  for (;;) {
    if (!here) {
      uint32_t next = Head(config, off).next;
      if (next == 0) break;
      off = next;
    }
    here = false;
    if (!Dead(config, off)) {
      ItemHead h = Head(config, off);
      config->walkCursor = off;
      config->walking = true;
      if (value) *value = reinterpret_cast<const char*>(Store(config) + h.valueOffset);
      if (length) *length = h.valueLength;
      return ItemTag(config, off);
    }
  }
  config->walkCursor = off;
  config->walking = true;
  if (value) *value = nullptr;
  if (length) *length = 0;
  return nullptr;
}

}  // namespace

const char* ConfigFirstItem(Config* config, const char** value, uint32_t* length) {
  if (!CoreAssertActive(config) || config->itemCount == 0) {
    if (value) *value = nullptr;
    if (length) *length = 0;
    return nullptr;
  }
  return WalkFrom(config, 0, true, value, length);
}

const char* ConfigNextItem(Config* config, const char** value, uint32_t* length) {
  // Before any walk, this starts one.
  if (!config->walking) return ConfigFirstItem(config, value, length);
  if (!CoreAssertActive(config)) return nullptr;
  return WalkFrom(config, config->walkCursor, false, value, length);
}

int32_t ConfigGetNumericValue(Config* config, const char* tag, int32_t fallback) {
  const char* v = ConfigGetItem(config, tag);
  if (v == nullptr) return fallback;
  // Base 0 reads "0x10" as 16 and "010" as 8. Values outside 32 bits clamp, for example
  // "5000000000" becomes INT32_MAX.
  long long n = std::strtoll(v, nullptr, 0);
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(n);
}

void ConfigStoreNumericValue(Config* config, const char* tag, int32_t number) {
  char text[16];
  // The length includes the terminator, so 42 is stored as "42" with length 3.
  int n = std::snprintf(text, sizeof text, "%u", static_cast<uint32_t>(number));
  ConfigStoreItem(config, tag, text, static_cast<uint32_t>(n + 1));
}

const char* ConfigGetStringValue(Config* config, const char* tag, const char* fallback) {
  const char* v = ConfigGetItem(config, tag);
  return v ? v : fallback;
}

const char* ConfigGetListElement(Config* config, const char* tag, int index, char separator) {
  // Each thread has its own buffer, and each call on that thread overwrites the previous result.
  static thread_local char element[64];
  element[0] = '\0';
  const char* text;
  size_t length, start, len;
  if (index < 0 || !ListValue(config, tag, &text, &length)) return element;
  if (!ListElement(text, length, index, separator, &start, &len)) return element;
  if (len > sizeof element - 1) len = sizeof element - 1;
  std::memcpy(element, text + start, len);
  element[len] = '\0';
  return element;
}

int ConfigCountListElements(Config* config, const char* tag, char separator) {
  const char* text;
  size_t length;
  if (!ListValue(config, tag, &text, &length)) return 0;
  char seps[2];
  // UtCountTokens does not count an empty token at the very end, so "a," counts 1.
  return static_cast<int>(UtCountTokens(text, length, kSeparators(separator, seps), separator == ' ', nullptr));
}

int ConfigFindListElement(Config* config, const char* tag, const char* name, char separator) {
  const char* text;
  size_t length;
  if (!ListValue(config, tag, &text, &length)) return -1;
  size_t nameLength = std::strlen(name);
  for (int k = 0;; ++k) {
    size_t start, len;
    if (!ListElement(text, length, k, separator, &start, &len)) return -1;
    // An empty element reached only after a trailing separator marks the end of the list and is
    // not compared.
    if (len == 0 && start >= length && k > 0) return -1;  // the empty end of the list
    // Matches when the element is a prefix of name, so element "AB" matches name "ABC".
    if (len <= nameLength && std::memcmp(text + start, name, len) == 0) return k;
  }
}

void ConfigObjectLoadFromString(Config* config, const char* text, char separator) {
  size_t pos = 0;
  size_t total = std::strlen(text);
  std::string clean;
  std::string literal;  // per character of `clean`: '1' when taken literally (after a backslash)
  while (pos < total) {
    // 1. The item runs to the next separator outside double quotes.
    size_t end = pos;
    bool quoted = false;
    // Separators inside double quotes belong to the item.
    while (end < total && (quoted || text[end] != separator)) {
      if (text[end] == '"') quoted = !quoted;
      ++end;
    }
    // 2. Clean it: leading blanks, comments and backslashes.
    clean.clear();
    literal.clear();
    size_t equals = std::string::npos;
    quoted = false;
    size_t i = pos;
    while (i < end && text[i] == ' ') ++i;
    while (i < end) {
      char c = text[i];
      if (c == '\\') {
        // A backslash that ends an item is dropped. An escaped character is marked literal, so
        // later trimming and unquoting leave it alone.
        if (i + 1 < end) {
          clean += text[i + 1];
          literal += '1';
        }
        i += 2;
        continue;
      }
      if (!quoted && c == '/' && i + 1 < end && text[i + 1] == '*') {
        size_t close = std::string_view(text + i + 2, end - i - 2).find("*/");
        i = close == std::string_view::npos ? end : i + 2 + close + 2;
        continue;
      }
      if (!quoted && c == '/' && i + 1 < end && text[i + 1] == '/') break;
      if (c == '"') quoted = !quoted;
      // Records the first unescaped '=' as an index into clean. An escaped '=' goes through the
      // backslash branch, so it never splits tag from value.
      if (c == '=' && equals == std::string::npos) equals = clean.size();
      clean += c;
      literal += '0';
      ++i;
    }
    // Steps past the separator that ended this item.
    pos = end + 1;
    // 3. The tag: before the first '=', without trailing blanks.
    size_t tagEnd = equals == std::string::npos ? clean.size() : equals;
    while (tagEnd > 0 && clean[tagEnd - 1] == ' ') --tagEnd;
    // Items that are blank or hold only a comment have no tag and are skipped.
    if (tagEnd == 0) continue;
    std::string tag = clean.substr(0, tagEnd);
    // 4. The value: after the '=', trimmed, unquoted.
    std::string value;
    if (equals != std::string::npos) {
      size_t a = equals + 1, b = clean.size();
      while (a < b && clean[a] == ' ') ++a;
      while (b > a && (clean[b - 1] == ' ' || clean[b - 1] == '\r') && literal[b - 1] == '0') --b;
      // Each end loses one unescaped quote on its own. For example, name = "a b" stores the value
      // a b.
      if (b > a && clean[b - 1] == '"' && literal[b - 1] == '0') --b;
      if (b > a && clean[a] == '"' && literal[a] == '0') ++a;
      value = clean.substr(a, b - a);
    }
    // 5. Store it.
    if (value.empty())
      ConfigStoreItem(config, tag.c_str(), "", 0);
    else
      ConfigStoreItem(config, tag.c_str(), value.c_str(), static_cast<uint32_t>(value.size() + 1));
  }
}
