// The search history, its text files and the reader of the older binary files.
#include "lib/db/srchhist.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/util/nativefile.h"
#include "lib/util/cmporder.h"
#include "lib/db/findpars.h"
#include "lib/util/qbfileio.h"

namespace {

constexpr int cHIST_CATEGORY = 1;
constexpr size_t cREF_DIGITS = 11;
constexpr size_t cMAX_EXPANSION = cSRCHHIST_MAX_TEXT;

struct History {
  std::vector<SrchHistEntry> entries;
  int notifyId = 0;
  bool ready = false;
  uint32_t activations = 0;
};
History g_hist;

mmHandle NewText(const std::string& s) {
  void* at = nullptr;
  mmHandle h = CoreHandleCreate(&at, s.c_str(), static_cast<uint32_t>(s.size() + 1), cHIST_CATEGORY);
  mmUnlock(h);
  return h;
}

std::string TextOf(const SrchHistEntry& e) {
  if (e.Text == mmHNULL) return "";
  std::string s = static_cast<const char*>(mmLock(e.Text));
  mmUnlock(e.Text);
  return s;
}

void FreeEntry(SrchHistEntry* e) {
  if (e->Text != mmHNULL) mmFree(e->Text);
  if (e->Dxp != mmHNULL) {
    mmNotifyMe(e->Dxp, 0);
    mmFree(e->Dxp);
  }
  *e = SrchHistEntry{};
}

void Reclaim(void*, int, mmHandle h) {
  for (SrchHistEntry& e : g_hist.entries)
    if (e.Dxp == h) e.Dxp = mmHNULL;
  mmFree(h);
}

void Ensure() {
  if (!g_hist.ready) SrchHistInitialize();
}

bool Blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

struct Ref {
  size_t at, end;  // "#" and the byte after its digits
  uint64_t number;
};

// The references "#n" of a statement outside quotes (at most cREF_DIGITS digits are read).
// Blanks may stand between "#" and the number, as the parser reads them.
std::vector<Ref> RefsOf(const std::string& s) {
  std::vector<Ref> refs;
  if (s.find('#') == std::string::npos) return refs;
  const std::vector<bool> quoted = FPTermBytes(s);
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '#' || quoted[i]) continue;
    size_t digits = i + 1;
    while (digits < s.size() && Blank(static_cast<unsigned char>(s[digits]))) digits++;
    size_t j = digits;
    uint64_t v = 0;
    while (j < s.size() && j - digits < cREF_DIGITS && std::isdigit(static_cast<unsigned char>(s[j]))) {
      v = v * 10 + static_cast<uint64_t>(s[j] - '0');
      j++;
    }
    if (j == digits) continue;
    refs.push_back({i, j, v});
    i = j - 1;
  }
  return refs;
}

// Rewrites every reference through `map` (answering the new text of reference v).
std::string MapRefs(const std::string& s, const std::function<std::string(uint64_t)>& map) {
  std::string out;
  size_t from = 0;
  for (const Ref& r : RefsOf(s)) {
    out.append(s, from, r.at - from);
    out += map(r.number);
    from = r.end;
  }
  out.append(s, from, std::string::npos);
  return out;
}

std::string Renumber(const std::string& s, uint64_t threshold, int64_t amount) {
  return MapRefs(s, [&](uint64_t v) {
    int64_t n = v < threshold ? static_cast<int64_t>(v) : static_cast<int64_t>(v) + amount;
    return "#" + std::to_string(n < 0 ? 0 : n);
  });
}

bool HasRef(const std::string& s, const std::function<bool(uint64_t)>& pick) {
  for (const Ref& r : RefsOf(s))
    if (pick(r.number)) return true;
  return false;
}

size_t Digits(uint64_t v) { return std::to_string(v).size(); }

// A text with each reference that `pick` takes replaced by the text of the search it names,
// in parentheses, whose own references are followed the same way. A reference names a
// search's text only below the search that holds it (so the expansion ends); one that names
// no text (a later, missing or blank search) becomes "()" and makes the result unsound.
// The length is measured first, each search once, and nothing longer than
// cMAX_EXPANSION is built; neither step recurses, however long a chain of references is.
class Expansion {
 public:
  explicit Expansion(std::function<bool(uint64_t)> pick) : pick_(std::move(pick)) {}

  // False when the text would be longer than cMAX_EXPANSION (nothing built then).
  bool Of(const std::string& text, uint64_t owner, std::string* out, bool* unsound) {
    const Size top = Measure(text, owner);
    if (top.length > cMAX_EXPANSION) return false;
    *unsound = top.bad;
    Build(text, owner, out);
    return true;
  }

 private:
  struct Size {
    uint64_t length = 0;  // held at cMAX_EXPANSION + 1 when longer
    bool bad = false;     // a reference in it names no text
  };
  std::function<bool(uint64_t)> pick_;
  std::unordered_map<uint64_t, Size> sizes_;  // of search v's text in parentheses

  static bool Named(uint64_t v, uint64_t owner) { return v != 0 && v < owner && v <= g_hist.entries.size(); }

  // The size of `text` (held by search `owner`) expanded, when every search it names is measured;
  // else false, with those not measured yet added to `todo`.
  bool SizeOf(const std::string& text, uint64_t owner, Size* size, std::vector<uint64_t>* todo) {
    uint64_t length = text.size();
    bool ready = true, bad = false;
    for (const Ref& r : RefsOf(text)) {
      length -= r.end - r.at;  // the reference as written; what stands for it is added
      if (!pick_(r.number)) {
        length += 1 + Digits(r.number);
      } else if (!Named(r.number, owner)) {
        length += 2;
        bad = true;
      } else if (auto at = sizes_.find(r.number); at != sizes_.end()) {
        length += at->second.length;
        bad = bad || at->second.bad;
      } else {
        todo->push_back(r.number);
        ready = false;
      }
    }
    *size = {std::min<uint64_t>(length, cMAX_EXPANSION + 1), bad};
    return ready;
  }

  Size Measure(const std::string& text, uint64_t owner) {
    Size size;
    std::vector<uint64_t> todo;
    while (!SizeOf(text, owner, &size, &todo)) {
      while (!todo.empty()) {
        const uint64_t v = todo.back();
        if (sizes_.count(v) != 0) {
          todo.pop_back();
          continue;
        }
        const std::string inner = TextOf(g_hist.entries[v - 1]);
        Size s;
        if (!SizeOf(inner, v, &s, &todo)) continue;  // what it names first
        todo.pop_back();
        const bool blank = inner.find_first_not_of(' ') == std::string::npos;
        sizes_[v] = {std::min<uint64_t>(s.length + 2, cMAX_EXPANSION + 1), s.bad || blank};
      }
    }
    return size;
  }

  void Build(const std::string& text, uint64_t owner, std::string* out) {
    struct Frame {
      std::string text;
      uint64_t owner;
      std::vector<Ref> refs;
      size_t next = 0, from = 0;
    };
    std::vector<Frame> frames;
    frames.push_back({text, owner, RefsOf(text)});
    out->clear();
    while (!frames.empty()) {
      Frame& f = frames.back();
      if (f.next == f.refs.size()) {
        out->append(f.text, f.from, std::string::npos);
        frames.pop_back();
        if (!frames.empty()) *out += ")";
        continue;
      }
      const Ref r = f.refs[f.next++];
      out->append(f.text, f.from, r.at - f.from);
      f.from = r.end;
      if (!pick_(r.number)) {
        *out += "#" + std::to_string(r.number);
      } else if (!Named(r.number, f.owner)) {
        *out += "()";
      } else {
        *out += "(";
        std::string inner = TextOf(g_hist.entries[r.number - 1]);
        std::vector<Ref> refs = RefsOf(inner);
        frames.push_back({std::move(inner), r.number, std::move(refs)});
      }
    }
  }
};

void SetTextAt(uint32_t n, const std::string& s) {
  SrchHistEntry& e = g_hist.entries[n - 1];
  if (e.Text != mmHNULL) mmFree(e.Text);
  e.Text = NewText(s);
}

std::string RemoveBlanksAfterHash(const std::string& s) {
  const std::vector<bool> quoted = FPTermBytes(s);
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    out += s[i];
    if (s[i] != '#' || quoted[i]) continue;
    size_t j = i + 1;
    while (j < s.size() && s[j] == ' ') j++;
    if (j > i + 1 && j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) i = j - 1;
  }
  return out;
}

// ---- binary files ----

class BinaryReader {
 public:
  BinaryReader(const unsigned char* data, size_t size) : d_(data), size_(size) {}

  // Reads the searches after the header; each goes to `out`.
  void Read(std::vector<std::string>* out) {
    size_t cr = kHeader;
    while (cr < size_ && d_[cr] != '\r') cr++;
    size_t pos = cr + 3;
    while (pos + 2 < size_) {
      pos += 2;
      bad_ = false;
      std::string text = Node(&pos, -1, false, 0, *out);
      while (!text.empty() && text.back() == ' ') text.pop_back();
      if (!text.empty()) out->push_back(text);
      if (bad_) return;
    }
  }

 private:
  static constexpr size_t kHeader = cSRCHHIST_HEADER;
  const unsigned char* d_;
  size_t size_;
  bool bad_ = false;

  uint32_t U32(size_t at) const {
    return static_cast<uint32_t>(d_[at]) | static_cast<uint32_t>(d_[at + 1]) << 8 | static_cast<uint32_t>(d_[at + 2]) << 16 |
           static_cast<uint32_t>(d_[at + 3]) << 24;
  }
  static std::string Unpack(const unsigned char* p, size_t bytes) {
    bytes &= ~static_cast<size_t>(1);  // whole 16-bit units only
    if (bytes == 0) return "";
    std::vector<char> buf(bytes * 2 + 4, 0);
    int n = decompress2to3(buf.data(), p, static_cast<int>(bytes));
    if (n < 0) n = 0;
    if (static_cast<size_t>(n) > buf.size() - 1) n = static_cast<int>(buf.size() - 1);
    std::string s(buf.data(), static_cast<size_t>(n));
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
  }
  static std::string StripZeros(std::string v) {
    size_t k = 0;
    while (k + 1 < v.size() && v[k] == '0') k++;
    return v.substr(k);
  }
  std::string Field(size_t at) const {
    std::string f;
    for (size_t k = 0; k < 4 && d_[at + k] != 0; k++) f += static_cast<char>(d_[at + k]);
    return f;
  }
  static const char* OpWord(int code) {
    static const char* const kWords[] = {"and", "or", "not", "with", "near", "near"};
    return code >= 0 && code <= 5 ? kWords[code] : "";
  }

  // The text of the node at *pos and its children; sets bad_ for a node that is malformed.
  std::string Node(size_t* pos, int parentCode, bool underOne, int depth, const std::vector<std::string>& done) {
    if (bad_) return "";
    size_t at = *pos;
    if (depth > 200 || at + 2 > size_) {
      bad_ = true;
      return "";
    }
    unsigned type = d_[at];
    size_t n = d_[at + 1];
    if (type > 18 || n <= 3 || at + n > size_) {
      bad_ = true;
      return "";
    }
    *pos = at + n;
    const unsigned char* p = d_ + at;
    auto need = [&](size_t bytes) {
      if (n < bytes) bad_ = true;
      return !bad_;
    };
    auto child = [&](int code, bool one) { return Node(pos, code, one, depth + 1, done); };
    std::string t;
    switch (type) {
      case 0:
      case 1: {
        if (!need(4)) return "";
        int code = p[2];
        std::string left = child(code, underOne || type == 1);
        std::string right = child(code, underOne || type == 1);
        if (type == 1 || underOne) {
          t = left + right;
        } else {
          std::string word = OpWord(code);
          if (code == 5 && p[3] != 0) word += std::to_string(p[3]);
          t = left + word + " " + right;
        }
        while (!t.empty() && t.back() == ' ') t.pop_back();
        if (parentCode >= 0 && parentCode != code) t = "(" + t + ")";
        break;
      }
      case 2: {
        if (!need(8)) return "";
        bool quoted = p[2] != 0;
        bool further = U32(at + 3) != 0;
        t = (quoted ? "\"" : "") + Unpack(p + 7, n - 7);
        if (further) {
          std::string f = child(-1, underOne);
          while (!f.empty() && f.back() == ' ') f.pop_back();
          t += " " + f;
        }
        if (quoted) t += "\"";
        break;
      }
      case 3: {
        if (!need(9)) return "";
        std::string v = Unpack(p + 8, n - 8);
        t = Field(at + 4) + "=" + (p[3] ? StripZeros(v) : v);
        break;
      }
      case 5: {
        if (!need(7)) return "";
        size_t l = p[6];
        if (7 + l > n) {
          bad_ = true;
          return "";
        }
        std::string fields(reinterpret_cast<const char*>(p + 7), l);
        std::string c = child(-1, underOne);
        while (!c.empty() && c.back() == ' ') c.pop_back();
        t = c + " in " + fields;
        if (parentCode >= 0 && parentCode != p[2]) t = "(" + t + ")";
        break;
      }
      case 6: {
        if (!need(6)) return "";
        uint32_t index = U32(at + 2);
        if (underOne && index < done.size()) {
          t = done[index];
        } else {
          t = "#" + std::to_string(static_cast<uint64_t>(index) + 1);
        }
        break;
      }
      case 7: {
        if (!need(8)) return "";
        bool further = U32(at + 4) != 0;
        t = n == 8 ? "\"...\"" : "\"" + Unpack(p + 8, n - 8) + "\"";
        if (further) {
          std::string f = child(-1, underOne);
          while (!f.empty() && f.back() == ' ') f.pop_back();
          t += " " + f;
        }
        break;
      }
      case 9: {
        if (!need(10)) return "";
        size_t l1 = p[8], l2 = p[9];
        if (10 + l1 + l2 > n) {
          bad_ = true;
          return "";
        }
        static const char* const kCmp[] = {"=", "<", ">", "<=", ">=", "!="};
        int code = p[2];
        std::string v1 = Unpack(p + 10, l1), v2 = Unpack(p + 10 + l1, l2);
        if (p[3]) {
          v1 = StripZeros(v1);
          v2 = StripZeros(v2);
        }
        std::string f = Field(at + 4);
        if (l2 != 0) {
          t = f + "=" + v2 + "-" + v1;
        } else {
          t = f + (code >= 6 && code <= 11 ? kCmp[code - 6] : "=") + v1;
        }
        break;
      }
      case 11:
      case 13: {
        if (!need(27)) return "";
        size_t m = p[25], k = p[26];
        if (27 + m + k > n) {
          bad_ = true;
          return "";
        }
        if (type == 13) t = "explode ";
        for (size_t flag : {size_t{6}, size_t{21}}) {
          if (U32(at + flag) == 0) continue;
          std::string c = child(-1, underOne);
          while (!c.empty() && c.back() == ' ') c.pop_back();
          t += c;
        }
        t += "/";
        for (size_t j = 0; j < m + k; j++) {
          char sep = j == 0 ? ' ' : (k != 0 && j == m ? '/' : ',');
          t += " ";
          t += sep;
          unsigned code = p[27 + j];
          if (code == 0) {
            t += "ALL";
          } else if (n > 28 && p[28] == 1) {
            t += "NONE";
          } else {
            t += "\\" + std::to_string(code);
          }
        }
        break;
      }
      case 12: {
        if (!need(13)) return "";
        bool further = U32(at + 2) != 0;
        bool hasChild = U32(at + 8) != 0;
        t = Unpack(p + 13, n - 13);
        if (hasChild) {
          std::string c = child(-1, underOne);
          while (!c.empty() && c.back() == ' ') c.pop_back();
          t += c;
        } else {
          t += "*";
        }
        if (further) {
          std::string f = child(-1, underOne);
          while (!f.empty() && f.back() == ' ') f.pop_back();
          t += " " + f;
        }
        break;
      }
      case 15: {
        if (!need(4)) return "";
        size_t q = p[2], l = p[3];
        if (4 + l > n) {
          bad_ = true;
          return "";
        }
        t = std::string(q, '?') + std::string(reinterpret_cast<const char*>(p + 4), l);
        break;
      }
      case 18:
        t = Unpack(p + 2, n - 2);
        break;
      default:  // 4, 8, 10, 14, 16, 17: no text
        break;
    }
    return t + " ";
  }
};

std::vector<std::string> SplitLines(const char* data, size_t size) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < size; i++) {
    char c = data[i];
    if (c == '\r' || c == '\n' || c == 0) {
      if (!cur.empty()) lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

}  // namespace

void SrchHistInitialize(void) {
  if (g_hist.ready) SrchHistTerminate();
  g_hist.entries.clear();
  g_hist.notifyId = mmCheckInNotify(1, nullptr, Reclaim);
  g_hist.ready = true;
}

void SrchHistTerminate(void) {
  if (!g_hist.ready) return;
  mmCheckOutNotify(g_hist.notifyId);
  for (SrchHistEntry& e : g_hist.entries) {
    if (e.Text != mmHNULL) mmFree(e.Text);
    if (e.Dxp != mmHNULL) mmFree(e.Dxp);
  }
  g_hist.entries.clear();
  g_hist.ready = false;
}

void SrchHistActivate(void) {
  Ensure();
  g_hist.activations++;
}
void SrchHistDeActivate(void) {
  if (g_hist.activations > 0) g_hist.activations--;
}

uint32_t SrchHistGetCount(void) { return static_cast<uint32_t>(g_hist.entries.size()); }

SrchHistEntry* SrchHistSkipto(uint32_t n) {
  Ensure();
  if (n == 0) {
    CoreAssertText(false, "SearchNumber > 0");
    return nullptr;
  }
  if (n > g_hist.entries.size()) g_hist.entries.resize(n);
  return &g_hist.entries[n - 1];
}

void SrchHistSetText(uint32_t n, const char* text) {
  SrchHistEntry* e = SrchHistSkipto(n);
  if (e == nullptr) return;
  if (e->Dxp != mmHNULL) {
    mmNotifyMe(e->Dxp, 0);
    mmFree(e->Dxp);
    e->Dxp = mmHNULL;
  }
  if (e->Text != mmHNULL) mmFree(e->Text);
  e->Text = text != nullptr ? NewText(text) : mmHNULL;
}

const char* SrchHistText(uint32_t n) {
  if (n == 0 || n > g_hist.entries.size() || g_hist.entries[n - 1].Text == mmHNULL) return nullptr;
  return static_cast<const char*>(mmGetPtr(g_hist.entries[n - 1].Text));
}

void SrchHistCacheSearch(uint32_t n, mmHandle dxp) {
  Ensure();
  if (dxp == mmHNULL) return;
  if (n != 0) {
    SrchHistEntry* e = SrchHistSkipto(n);
    if (e->Dxp != mmHNULL && e->Dxp != dxp) {
      mmNotifyMe(e->Dxp, 0);
      mmFree(e->Dxp);
    }
    e->Dxp = dxp;
  }
  mmNotifyMe(dxp, g_hist.notifyId);
}

void SrchHistCacheInUse(mmHandle dxp) {
  if (dxp != mmHNULL) mmNotifyMe(dxp, 0);
}

void SrchHistDeleteRange(uint32_t low, uint32_t high) {
  Ensure();
  uint32_t count = SrchHistGetCount();
  if (high > count) {
    CoreAssertText(false, "HighSearch <= shdata.NumberOfSearches");
    return;
  }
  if (low == 0 || low > high) {
    CoreAssertText(false, "LowSearch > 0 && LowSearch <= HighSearch");
    return;
  }
  // Every later text is rewritten before any is changed: one too long refuses the whole.
  Expansion expand([&](uint64_t v) { return v >= low && v <= high; });
  std::vector<std::pair<uint32_t, std::string>> rewritten;
  for (uint32_t s = high + 1; s <= count; s++) {
    std::string t = TextOf(g_hist.entries[s - 1]);
    if (t.find('#') == std::string::npos) continue;
    std::string x;
    bool unsound = false;
    if (!expand.Of(t, s, &x, &unsound)) {
      SetError(cSRCHHIST_TOO_LONG);
      return;
    }
    x = Renumber(x, low, -static_cast<int64_t>(high - low + 1));
    if (x != t) rewritten.emplace_back(s, std::move(x));
  }
  for (const auto& [s, x] : rewritten) {
    SetTextAt(s, x);
    SrchHistEntry& e = g_hist.entries[s - 1];
    if (e.Dxp != mmHNULL) {
      mmNotifyMe(e.Dxp, 0);
      mmFree(e.Dxp);
      e.Dxp = mmHNULL;
    }
  }
  for (uint32_t s = low; s <= high; s++) FreeEntry(&g_hist.entries[s - 1]);
  g_hist.entries.erase(g_hist.entries.begin() + (low - 1), g_hist.entries.begin() + high);
}

void SrchHistDeleteRedundant(void) {
  Ensure();
  for (uint32_t n = SrchHistGetCount(); n >= 1; n--) {
    std::string t = TextOf(g_hist.entries[n - 1]);
    bool bare = t.size() > 1 && t[0] == '#' && t.find_first_not_of("0123456789", 1) == std::string::npos;
    bool repeat = false;
    for (uint32_t k = 1; k < n && !repeat && !bare; k++) repeat = TextOf(g_hist.entries[k - 1]) == t;
    if (bare || repeat) SrchHistDeleteRange(n, n);
  }
}

bool SrchHistCheckRange(uint32_t low, uint32_t high) {
  for (uint32_t s = high + 1; s <= SrchHistGetCount(); s++)
    if (HasRef(TextOf(g_hist.entries[s - 1]), [&](uint64_t v) { return v >= low && v <= high; })) return true;
  return false;
}

SrchHistEntry* SrchHistInsert(uint32_t n) {
  Ensure();
  uint32_t count = SrchHistGetCount();
  if (n >= count) return SrchHistSkipto(count + 1);
  for (uint32_t s = n + 1; s <= count; s++) {
    std::string t = TextOf(g_hist.entries[s - 1]);
    if (t.find('#') != std::string::npos) SetTextAt(s, Renumber(t, n + 1, 1));
  }
  g_hist.entries.insert(g_hist.entries.begin() + n, SrchHistEntry{});
  return &g_hist.entries[n];
}

mmHandle SrchHistGetDescription(const char* fileName) {
  uint32_t size = 0;
  mmHandle h = QBLoadPartOfFile(fileName, cHIST_CATEGORY, 1, 0, 512, &size);
  if (h == mmHNULL) h = QBLoadFile(fileName, cHIST_CATEGORY, 1, &size);
  if (h == mmHNULL) return mmHNULL;
  std::string data(static_cast<const char*>(mmLock(h)), size);
  mmUnlock(h);
  mmFree(h);
  if (data.size() > 512) data.resize(512);
  if (data.size() < cSRCHHIST_HEADER) return mmHNULL;
  std::string line = data.substr(0, data.find_first_of("\r\n"));
  if (line.compare(0, std::strlen(cSRCHHIST_MAKER), cSRCHHIST_MAKER) != 0 || line.size() < cSRCHHIST_HEADER) return mmHNULL;
  std::string text = line.substr(cSRCHHIST_HEADER);
  if (text.size() > 3 && text[0] == '*' && text[1] != ' ') text = text.substr(4);
  return NewText(text);
}

uint32_t SrchHistLoad(const char* fileName) { return SrchHistLoadAs(nullptr, fileName); }

uint32_t SrchHistLoadAs(FindParser* parser, const char* fileName) {
  Ensure();
  uint32_t size = 0;
  mmHandle h = QBLoadFile(fileName, cHIST_CATEGORY, 1, &size);
  if (h == mmHNULL) return 0;
  std::string data(static_cast<const char*>(mmLock(h)), size);
  mmUnlock(h);
  mmFree(h);
  size_t makerLen = std::strlen(cSRCHHIST_MAKER);
  bool maker = data.size() >= makerLen && data.compare(0, makerLen, cSRCHHIST_MAKER) == 0;
  std::string language;
  if (maker && data.size() >= 30 && data.compare(19, 3, "3.1") == 0) language = data.substr(cSRCHHIST_HEADER, cSRCHHIST_LANGUAGE);
  std::vector<std::string> texts;
  if (data.size() >= 27 && maker && data.compare(13, 6, "BINARY") == 0) {
    BinaryReader(reinterpret_cast<const unsigned char*>(data.data()), data.size()).Read(&texts);
  } else {
    texts = SplitLines(data.data(), data.size());
    if (!texts.empty() && texts[0].compare(0, makerLen, cSRCHHIST_MAKER) == 0) texts.erase(texts.begin());
  }
  if (texts.empty()) return 0;
  if (parser != nullptr) parser->Activate();
  uint32_t k = SrchHistGetCount();
  std::string current = parser != nullptr ? parser->GetOperatorLanguage() : "";
  for (const std::string& original : texts) {
    std::string t = original;
    if (parser != nullptr) {
      // A search that does not translate keeps its own text, so that later numbers hold. A
      // file without a language is in the default one (""), whatever the parser's is.
      std::string tr = parser->TranslateSearch(t.c_str(), language.c_str(), current.c_str());
      if (!tr.empty()) t = tr;
    }
    // "#0" names no search, in the file or after it.
    if (k > 0 && original.find('#') != std::string::npos) t = Renumber(t, 1, k);
    SrchHistSetText(SrchHistGetCount() + 1, t.c_str());
  }
  if (parser != nullptr) parser->DeActivate();
  return k + 1;
}

bool SrchHistSave(const char* fileName, uint32_t rangeCount, const SrchHistRange* ranges, const char* description) {
  return SrchHistSaveAs(nullptr, nullptr, fileName, rangeCount, ranges, description);
}

bool SrchHistSaveAs(FindParser* parser, const char* language, const char* fileName, uint32_t rangeCount,
                    const SrchHistRange* ranges, const char* description) {
  Ensure();
  uint32_t count = SrchHistGetCount();
  for (uint32_t j = 0; j < rangeCount; j++) {
    if (ranges[j].HighSearch > count) {
      CoreAssertText(false, "Ranges[j].HighSearch <= shdata.NumberOfSearches");
      return false;
    }
    if (ranges[j].LowSearch > ranges[j].HighSearch || ranges[j].LowSearch == 0) {
      CoreAssertText(false, "Ranges[j].LowSearch <= Ranges[j].HighSearch");
      return false;
    }
  }
  bool lang = language != nullptr && language[0] != 0;
  // The file holds the language's name in 4 characters, and its reader takes them for a name
  // only when the first is "*": any other name would not read back.
  if (lang && (std::strlen(language) != cSRCHHIST_LANGUAGE || language[0] != '*')) return false;
  // A file labelled with a language holds its operator words: one the parser cannot set
  // (the database defines no such names) is not written as if it did.
  if (lang && parser != nullptr) {
    parser->Activate();
    const std::string was = parser->GetOperatorLanguage();
    const bool known = parser->SetOperatorLanguage(language);
    parser->SetOperatorLanguage(was.empty() ? nullptr : was.c_str());
    parser->DeActivate();
    if (!known) return false;
  }
  std::string out = cSRCHHIST_MAKER;
  out += "ASCII ";
  out += lang ? "3.1" : "3.0";
  out += "WIN";
  out += "N";
  if (lang) out += language;
  if (description != nullptr) {
    for (const char* c = description; *c; c++) out += (*c == '\r' || *c == '\n') ? ' ' : *c;
  }
  out += "\n";
  if (parser != nullptr) parser->Activate();
  std::string current = parser != nullptr ? parser->GetOperatorLanguage() : "";
  // The searches in file order: each range in the order given, a search that an earlier
  // range holds already written there. place[s] is its line in the file (from 1), 0 for none.
  // An empty search has no line (the reader drops empty lines), so that the lines after it
  // keep their numbers.
  std::vector<uint32_t> order, place(static_cast<size_t>(count) + 1, 0);
  for (uint32_t j = 0; j < rangeCount; j++)
    for (uint32_t s = ranges[j].LowSearch; s <= ranges[j].HighSearch; s++)
      if (place[s] == 0 && !TextOf(g_hist.entries[s - 1]).empty()) {
        order.push_back(s);
        place[s] = static_cast<uint32_t>(order.size());
      }
  for (uint32_t s : order) {
    std::string t = TextOf(g_hist.entries[s - 1]);
    std::string tight = RemoveBlanksAfterHash(t);
    if (tight != t) SetTextAt(s, tight);
    // A reference keeps its number only to a search on an earlier line of the file (a
    // file's search refers only to those before it); any other is written out.
    const uint32_t line = place[s];
    auto written = [&](uint64_t v) { return v >= 1 && v <= count && place[v] != 0 && place[v] < line; };
    // A reference to no search's text would load back as another search: nothing is written.
    bool unsound = false;
    if (!Expansion([&](uint64_t v) { return !written(v); }).Of(tight, s, &t, &unsound)) {
      SetError(cSRCHHIST_TOO_LONG);
      unsound = true;
    }
    if (unsound) {
      if (parser != nullptr) parser->DeActivate();
      return false;
    }
    // Translated while its references still name searches of the history, which the
    // parser reads them as; then renumbered to lines of the file.
    if (parser != nullptr) {
      std::string tr = parser->TranslateSearch(t.c_str(), current.empty() ? nullptr : current.c_str(), lang ? language : "");
      if (!tr.empty()) t = tr;
    }
    t = MapRefs(t, [&](uint64_t v) { return "#" + std::to_string(written(v) ? place[v] : v); });
    for (char& c : t)
      if (c == '\r' || c == '\n') c = ' ';
    out += t + "\n";
  }
  if (parser != nullptr) parser->DeActivate();
  if (out.size() > UINT32_MAX) return false;
  return NativeSaveFile(fileName, out.data(), static_cast<uint32_t>(out.size()));
}
