// Character transformation maps: compiling definitions and translating through them.
#include "lib/util/xcmap.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"

namespace {

// kDrop removes the byte and kChar writes ch. kNode writes the replacement string of the level it
// names. kLink with a nonzero level leads to the level holding the next byte of a sequence; with
// level 0 it is the escape.
constexpr uint8_t kDrop = 0, kChar = 1, kLink = 2, kNode = 3;
// Memory category passed to mmAlloc for compiled maps.
constexpr int cMAP_CATEGORY = 13;

struct Cell {
  uint8_t ch;
  uint8_t kind;
  uint16_t level;  // link or node: the level it leads to (0 for the escape)
};

// Level 0 is the full byte table. Every other level either holds the next bytes of sequences
// sharing a prefix, or is a node that holds only a replacement string.
struct Level {
  std::vector<Cell> cells;  // level 0: 256 by byte; deeper: sorted by character
  std::string node;         // a node level: its replacement string
  // Used when input stops matching after the link's byte; only a kNode fallback produces output
  // then.
  Cell fallback{0, kLink, 0};  // the pair the link cell had before it became a link
};

// Where `b` stands (or belongs) in cells sorted by character.
size_t CellIndex(const std::vector<Cell>& cells, uint8_t b, bool* found) {
  // Binary search that answers the insertion point on a miss. Example: cells 'a','c' and byte 'b'
  // give index 1 with found false.
  size_t lo = 0, hi = cells.size();
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (cells[mid].ch == b) {
      *found = true;
      return mid;
    }
    if (cells[mid].ch < b) lo = mid + 1;
    else hi = mid;
  }
  *found = false;
  return lo;
}

}  // namespace

// Shared through refCount by XcMapAddRef and XcMapRelease; table is filled only when oneToOne is
// set.
struct Trie {
  std::vector<Level> levels;
  std::vector<std::string> begins, ends;
  bool oneToOne = false;
  uint8_t table[256] = {};
  uint16_t refCount = 0;
};

namespace {

class Parser {
 public:
  explicit Parser(const char* text) : p_(text ? text : "") {}

  // Starts from the identity map at level 0. It then reads begin strings, rules, identity bytes
  // and end strings in that order; nothing after the end strings is read.
  bool Compile(Trie* t) {
    t_ = t;
    t->levels.resize(1);
    t->levels[0].cells.resize(256);
    for (int b = 0; b < 256; b++) t->levels[0].cells[b] = {static_cast<uint8_t>(b), kChar, 0};
    Blanks();
    if (*p_ == '[' && !Strings(&t->begins)) return false;
    if (!Rules()) return false;
    Blanks();
    if (*p_ == '"') {
      p_++;
      while (*p_ && *p_ != '"') {
        uint8_t b = static_cast<uint8_t>(*p_++);
        // Each byte listed in quotes maps to itself again, undoing any rule given for it earlier.
        t->levels[0].cells[b] = {b, kChar, 0};
      }
      if (*p_ == '"') p_++;
    }
    Blanks();
    if (*p_ == '[' && !Strings(&t->ends)) return false;
    // The map is one-to-one only when no level-0 cell drops, escapes, links or expands its byte;
    // translation then uses the flat table alone.
    t->oneToOne = true;
    for (const Cell& c : t->levels[0].cells)
      if (c.kind != kChar) t->oneToOne = false;
    if (t->oneToOne)
      for (int b = 0; b < 256; b++) t->table[b] = t->levels[0].cells[b].ch;
    return true;
  }

  std::string why;

 private:
  void Blanks() {
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n') p_++;
  }

  static bool Hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
  static uint8_t HexValue(const char* s, size_t n) {
    // Only ever given one or two hex digits, so the conversion has a value for every input.
    return static_cast<uint8_t>(std::stoul(std::string(s, n), nullptr, 16));
  }

  // A run of bytes written without blanks: hex digits (one or two for a lone byte, pairs
  // otherwise) and quoted texts. False when no byte starts here.
  bool Run(std::string* out) {
    // Adjacent pieces join into one run: "41424" gives bytes 41, 42 and 04. A quote that never
    // closes takes the rest of the text.
    out->clear();
    const char* start = p_;
    for (;;) {
      if (*p_ == '\'') {
        const char* q = std::strchr(p_ + 1, '\'');
        if (q == nullptr) q = p_ + std::strlen(p_);
        out->append(p_ + 1, q);
        p_ = *q ? q + 1 : q;
      } else if (Hex(*p_)) {
        const char* q = p_;
        while (Hex(*q)) q++;
        size_t n = static_cast<size_t>(q - p_);
        if (n <= 2) {
          out->push_back(static_cast<char>(HexValue(p_, n)));
        } else {
          for (size_t i = 0; i + 1 < n; i += 2) out->push_back(static_cast<char>(HexValue(p_ + i, 2)));
          if (n % 2) out->push_back(static_cast<char>(HexValue(p_ + n - 1, 1)));
        }
        p_ = q;
      } else {
        break;
      }
    }
    return p_ != start;
  }

  bool Strings(std::vector<std::string>* list) {
    // Runs separated only by blanks join into one string, commas separate strings, and empty
    // strings are skipped. Each string counts its length plus one against the limit, so ['ab',
    // 'cd'] uses 6 of 30 bytes; a missing "]" is accepted.
    p_++;  // "["
    size_t bytes = 0;
    for (;;) {
      Blanks();
      std::string s, piece;
      while (Run(&piece)) {
        s += piece;
        Blanks();
      }
      if (!s.empty()) {
        bytes += s.size() + 1;
        if (bytes > cXCMAP_STRINGS_MAX) return Refuse("begin or end strings longer than 30 bytes");
        list->push_back(s);
      }
      if (*p_ == ',') {
        p_++;
        continue;
      }
      if (*p_ == ']') p_++;
      return true;
    }
  }

  bool Refuse(const char* text) {
    why = text;
    return false;
  }

  Cell& Cell0(uint8_t b) { return t_->levels[0].cells[b]; }

  // The cell of `b` in level `level`, made (kind 1 to itself) when missing.
  Cell* Find(uint16_t level, uint8_t b, bool make) {
    // Level-0 cells are indexed directly by byte; deeper levels stay sorted by character so
    // CellIndex and Lookup can search them.
    auto& cells = t_->levels[level].cells;
    if (level == 0) return &cells[b];
    bool found;
    size_t lo = CellIndex(cells, b, &found);
    if (found) return &cells[lo];
    if (!make) return nullptr;
    return &*cells.insert(cells.begin() + static_cast<long>(lo), Cell{b, kChar, 0});
  }

  bool NewLevel(uint16_t* index) {
    // Level 0 counts toward the limit, so links and nodes together get at most 31 levels.
    if (t_->levels.size() >= cXCMAP_LEVELS_MAX) return Refuse("more than 32 levels");
    t_->levels.emplace_back();
    *index = static_cast<uint16_t>(t_->levels.size() - 1);
    return true;
  }

  // Follows (or makes) the links of every byte of `seq` but the last; answers the level
  // that holds the last byte.
  bool Descend(const std::string& seq, uint16_t* level) {
    *level = 0;
    for (size_t i = 0; i + 1 < seq.size(); i++) {
      Cell* c = Find(*level, static_cast<uint8_t>(seq[i]), true);
      // Sequences with the same prefix share an existing link; an escape cell at this point is
      // replaced by a new link.
      if (c->kind == kLink && c->level != 0) {
        *level = c->level;
        continue;
      }
      // The cell's previous meaning becomes the new level's fallback, used when input goes no
      // further along the sequence.
      Cell former = *c;
      uint16_t next;
      if (!NewLevel(&next)) return false;
      c = Find(*level, static_cast<uint8_t>(seq[i]), true);  // the insert may have moved it
      c->kind = kLink;
      c->level = next;
      t_->levels[next].fallback = former;  // one fallback per link: each keeps its own
      *level = next;
    }
    return true;
  }

  // Each replacement string occupies a level of its own, so node rules count against the level
  // limit too.
  bool SetNode(Cell* c, const std::string& target) {
    uint16_t node;
    if (!NewLevel(&node)) return false;
    t_->levels[node].node = target;
    c->kind = kNode;
    c->level = node;
    return true;
  }

  // A rule is a source, optionally ":" and a high byte, then an operator, plus a target for "="
  // and ">". Example: 61:63=41 maps 61, 62 and 63 to 41, 42 and 43.
  bool Rules() {
    for (;;) {
      Blanks();
      if (*p_ == ',') {
        p_++;
        continue;
      }
      std::string source;
      const char* save = p_;
      if (!Run(&source)) return true;
      Blanks();
      bool range = false;
      std::string hiText;
      if (*p_ == ':') {
        p_++;
        Blanks();
        if (!Run(&hiText) || source.size() != 1 || hiText.size() != 1) return Refuse("bad range");
        range = true;
        Blanks();
      }
      char op = *p_;
      if (op != '=' && op != '>' && op != '-' && op != '#') {
        // Not a rule: the position goes back to where this text began, so Compile can read it as
        // identity bytes or end strings.
        p_ = save;
        return true;
      }
      p_++;
      std::string target;
      if (op == '=' || op == '>') {
        Blanks();
        Run(&target);
        if (target.size() > cXCMAP_TARGET_MAX) return Refuse("target longer than 31 bytes");
      }
      uint8_t lo = static_cast<uint8_t>(source[0]);
      uint8_t hi = range ? static_cast<uint8_t>(hiText[0]) : lo;
      // Single bytes and ranges are written directly into the level-0 cells.
      if (range || source.size() == 1) {
        if (hi < lo) return Refuse("bad range");
        for (int b = lo; b <= hi; b++) {
          Cell& c = Cell0(static_cast<uint8_t>(b));
          if (op == '-') {
            c = {static_cast<uint8_t>(b), kDrop, 0};
          } else if (op == '#') {
            c = {static_cast<uint8_t>(b), kLink, 0};
          } else if (op == '>') {
            // An empty target leaves these cells as they were.
            if (!target.empty()) c = {static_cast<uint8_t>(target[0]), kChar, 0};
          } else if (target.size() == 1) {
            // The target byte shifts along with the source byte, wrapping past 255.
            c = {static_cast<uint8_t>(static_cast<uint8_t>(target[0]) + (b - lo)), kChar, 0};
          } else if (target.empty()) {
            c = {static_cast<uint8_t>(b), kDrop, 0};
          } else if (!SetNode(&Cell0(static_cast<uint8_t>(b)), target)) {
            return false;
          }
        }
        continue;
      }
      // A sequence: links for all bytes but the last, which takes the rule.
      uint16_t level;
      // Trace of 'ab'='xyz': a becomes a link to level 1, with its old identity cell as fallback.
      // Then b is inserted into level 1 and made a node for level 2, so three levels are in use.
      if (!Descend(source, &level)) return false;
      Cell* last = Find(level, static_cast<uint8_t>(source.back()), true);
      if (op == '-') {
        last->kind = kDrop;
      } else if (op == '=' || op == '>') {
        if (!SetNode(last, target)) return false;
      }
    }
  }

  const char* p_;
  Trie* t_ = nullptr;
};

// Never writes past room. A string that does not fit whole is skipped, while shorter output after
// it may still be written.
struct Output {
  char* d;
  size_t room;  // bytes that may still be written before the NUL
  size_t n = 0;
  void Put(char c) {
    if (n < room) d[n++] = c;
  }
  void Put(const std::string& s) {
    if (s.size() <= room - n) {
      std::memcpy(d + n, s.data(), s.size());
      n += s.size();
    }
  }
};

// The cell of b in a deeper level, or null when that level has none.
const Cell* Lookup(const Trie* t, uint16_t level, uint8_t b) {
  const auto& cells = t->levels[level].cells;
  bool found;
  size_t at = CellIndex(cells, b, &found);
  return found ? &cells[at] : nullptr;
}

// The longest match of `p` in `level`: its output and the bytes it consumed.
bool Match(const Trie* t, uint16_t level, const char* p, std::string* out, size_t* used) {
  // At the end of the text nothing matches, which makes the caller fall back.
  const Cell* c = *p ? Lookup(t, level, static_cast<uint8_t>(*p)) : nullptr;
  if (c != nullptr) {
    switch (c->kind) {
      case kChar: *out = std::string(1, static_cast<char>(c->ch)); *used = 1; return true;
      case kDrop: out->clear(); *used = 1; return true;
      case kNode: *out = t->levels[c->level].node; *used = 1; return true;
      default:
        // Tries the deeper level first. If that fails, only a node fallback of this link matches
        // here; otherwise the failure passes up to the caller.
        if (c->level != 0) {
          size_t deeper = 0;
          if (Match(t, c->level, p + 1, out, &deeper)) {
            *used = 1 + deeper;
            return true;
          }
          const Cell& f = t->levels[c->level].fallback;
          if (f.kind == kNode) {
            *out = t->levels[f.level].node;
            *used = 1;
            return true;
          }
        }
        return false;
    }
  }
  return false;
}

}  // namespace

Trie* XcMapCompile(const char* definition) {
  // The zeroed block is constructed as a Trie in place, so refCount starts at 0. On refusal the
  // error takes the parser's reason, then the Trie is destroyed and freed.
  auto* t = CorePtrConstruct<Trie>(mmAlloc(sizeof(Trie), mmBLOCK | mmZERO, cMAP_CATEGORY, 0));
  Parser parser(definition);
  if (!parser.Compile(t)) {
    SetError(cXCMAP_REFUSED, parser.why.c_str());
    t->~Trie();
    mmFree(t);
    return nullptr;
  }
  return t;
}

char* XcMapTranslate(Trie* t, char* destination, const char* source, size_t size) {
  if (destination == nullptr || size == 0) return destination;
  if (t == nullptr || source == nullptr) {
    destination[0] = 0;
    return destination;
  }
  // Work on a copy: the caller's text stays as it was.
  std::string text = source;
  size_t start = 0;
  // Begin strings are stripped repeatedly and in any order: begins ["ab"] on "ababx" leave the
  // work starting at "x".
  for (bool again = true; again;) {
    again = false;
    for (const auto& b : t->begins)
      if (!b.empty() && text.compare(start, b.size(), b) == 0) {
        start += b.size();
        again = true;
      }
  }
  // End strings are stripped the same way, but never into the part already stripped at the start.
  for (bool again = true; again;) {
    again = false;
    for (const auto& e : t->ends)
      if (!e.empty() && text.size() - start >= e.size() && text.compare(text.size() - e.size(), e.size(), e) == 0) {
        text.resize(text.size() - e.size());
        again = true;
      }
  }
  // One byte of size is kept back for the NUL written at the end.
  Output out{destination, size - 1};
  const char* p = text.c_str() + start;
  if (t->oneToOne) {
    for (; *p; p++) out.Put(static_cast<char>(t->table[static_cast<uint8_t>(*p)]));
  } else {
    while (*p) {
      const Cell& c = t->levels[0].cells[static_cast<uint8_t>(*p)];
      if (c.kind == kChar) {
        out.Put(static_cast<char>(c.ch));
        p++;
      } else if (c.kind == kDrop) {
        p++;
      } else if (c.kind == kNode) {
        out.Put(t->levels[c.level].node);
        p++;
      } else if (c.level == 0) {
        // The escape: the next byte goes through unchanged; a trailing escape ends the text.
        p++;
        if (*p) out.Put(*p++);
      } else {
        // Start of a possible sequence. With 'ab'='xyz', "abc" gives "xyzc", while "ac" gives
        // "ac", the lone "a" being written from the link cell.
        std::string matched;
        size_t used = 0;
        if (Match(t, c.level, p + 1, &matched, &used)) {
          out.Put(matched);
          p += 1 + used;
        } else {
          const Cell& f = t->levels[c.level].fallback;
          // Without a node fallback, the link cell's ch is written; Descend left it holding the
          // character the byte mapped to before it became a link.
          if (f.kind == kNode) out.Put(t->levels[f.level].node);
          else out.Put(static_cast<char>(c.ch));
          p++;
        }
      }
    }
  }
  destination[out.n] = 0;
  return destination;
}

void XcMapAddRef(Trie* t) {
  if (t != nullptr) t->refCount++;
}

// Frees at a count of 0 or 1, so a map never passed to XcMapAddRef is freed by its first release.
void XcMapRelease(Trie* t) {
  if (t == nullptr) return;
  if (t->refCount > 1) {
    t->refCount--;
    return;
  }
  t->~Trie();
  mmFree(t);
}

bool XcMapIsOneToOne(const Trie* t) { return t != nullptr && t->oneToOne; }
