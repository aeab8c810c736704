/*
 * Packs a field's configuration items into one byte string (FddBuild) and parses that string back
 * into an FddView (FddUnpack). Packer appends single bytes, counted texts (a length byte, at most
 * 255 bytes) and zero-terminated texts. Reader walks the same forms with bounds checks, and its
 * `ok` stays false after the first overrun. The layout is the counted label, the display flag, the
 * ":59" flag, the set count and a zeroed set area. Each set then follows with its name, its
 * language count, a zeroed language area and each language's block. The view's texts point into
 * the packed handle, which stays locked until FddFreeView.
 */
#include "lib/db/local/flddisp.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/base/native.h"
#include "lib/util/config.h"
#include "lib/util/miscutil.h"

namespace {

constexpr int cFDD_CATEGORY = 13;
constexpr uint32_t cSET_HEADER = 24, cSET_BLOCK = 40, cLANGUAGE_HEADER = 20, cLANGUAGE_BLOCK = 68;
constexpr size_t cLIST_NAME = 13;

// The order in which each F and G block's twelve items are packed; FddUnpack reads them back into
// codes[block][0..11] in this order, so codes[b][1] holds item 05.
const char* const kCodeItems[12] = {"01", "05", "09", "02", "06", "10", "03", "07", "11", "04", "08", "12"};

// Splits at commas and drops blanks around items and empty items: " a, ,b " gives {"a", "b"}; null
// gives an empty list.
std::vector<std::string> SplitList(const char* text) {
  std::vector<std::string> out;
  if (text == nullptr) return out;
  std::string s(text), item;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == ',') {
      while (!item.empty() && item.back() == ' ') item.pop_back();
      if (!item.empty()) out.push_back(item);
      item.clear();
    } else if (!(item.empty() && s[i] == ' ')) {
      item.push_back(s[i]);
    }
  }
  return out;
}

// The value of an item without a final terminator, empty when absent.
std::string Value(Config* c, const std::string& tag) {
  int32_t n = ConfigGetItemLength(c, tag.c_str());
  // A length of zero or less (absent item) gives an empty text; a trailing zero counted in the
  // length is trimmed.
  if (n <= 0) return std::string();
  std::string v(ConfigGetItem(c, tag.c_str()), static_cast<size_t>(n));
  if (!v.empty() && v.back() == 0) v.pop_back();
  return v;
}

// The item for the field, else for "all"; `found` false when neither exists.
std::vector<std::string> FieldOrAll(Config* c, const char* code, const std::string& field, bool* found) {
  std::string tag = std::string(code) + "." + field;
  // A negative length marks an absent item, so the field's own item wins even when it is empty.
  if (ConfigGetItemLength(c, tag.c_str()) < 0) tag = std::string(code) + ".all";
  *found = ConfigGetItemLength(c, tag.c_str()) >= 0;
  return SplitList(ConfigGetItem(c, tag.c_str()));
}

bool InNameList(Config* c, const char* tag, const std::string& field) {
  for (const std::string& name : SplitList(ConfigGetItem(c, tag))) {
    // Only the first 13 characters are compared, case-insensitively, so two names sharing those
    // characters match.
    std::string a = name.substr(0, cLIST_NAME), b = field.substr(0, cLIST_NAME);
    if (ut_stricmp(a.c_str(), b.c_str()) == 0) return true;
  }
  return false;
}

struct Packer {
  std::vector<uint8_t> bytes;
  void Byte(uint32_t b) { bytes.push_back(static_cast<uint8_t>(b)); }
  void Zeros(size_t n) { bytes.insert(bytes.end(), n, 0); }
  void Counted(const std::string& s) {
    // Texts longer than 255 bytes are cut to fit the single length byte.
    size_t n = s.size() < 255 ? s.size() : 255;
    Byte(static_cast<uint32_t>(n));
    bytes.insert(bytes.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Terminated(const std::string& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    Byte(0);
  }
};

// A count of patterns or delimiters, cut to three with the debug message.
uint32_t PartCount(Config* c, const std::string& tag, const char* message) {
  int32_t n = ConfigGetNumericValue(c, tag.c_str(), 0);
  // Negative counts become 0; counts over 3 become 3 after the debug message.
  if (n < 0) n = 0;
  if (n > static_cast<int32_t>(cFDD_PARTS_MAX)) {
    NativeDebug("\n*******************************************************************************");
    NativeDebug("%s", message);
    NativeDebug("\n*******************************************************************************");
    n = cFDD_PARTS_MAX;
  }
  return static_cast<uint32_t>(n);
}

void PackLanguage(Packer& p, Config* c, const std::string& field, const std::string& language) {
  const std::string fl = field + "." + language;
  p.Terminated(language);
  uint32_t patterns =
      PartCount(c, "N14." + fl, "\n******************************* TOO MANY EOBPT ******************************");
  p.Byte(patterns);
  for (uint32_t i = 0; i < patterns; ++i) p.Counted(Value(c, "N09." + fl + "." + std::to_string(i)));
  uint32_t delimiters =
      PartCount(c, "N13." + fl, "\n**************************** TOO MANY BPDELIMITER ***************************");
  p.Byte(delimiters);
  for (uint32_t i = 0; i < delimiters; ++i) p.Counted(Value(c, "N09." + fl + "." + std::to_string(i)));
  p.Counted(Value(c, "N10." + fl));
  p.Counted(Value(c, "N11." + fl));
  for (char block : {'F', 'G'})
    for (const char* code : kCodeItems) {
      std::string tag = std::string(1, block) + code + "L." + fl;
      // Only the low byte of each numeric value is kept; for example, 300 packs as 44.
      p.Byte(static_cast<uint32_t>(ConfigGetNumericValue(c, tag.c_str(), 0)) & 0xFF);
    }
}

// Reads the packed bytes with bounds.
struct Reader {
  const uint8_t* p;
  size_t size, at = 0;
  bool ok = true;
  uint8_t Byte() {
    if (at >= size) return ok = false, 0;
    return p[at++];
  }
  bool Skip(size_t n) {
    // Comparing against `size - at` cannot overflow, because Byte and Skip never move `at` past
    // `size`.
    if (n > size - at) return ok = false;
    at += n;
    return true;
  }
  FddText Counted() {
    uint32_t n = Byte();
    FddText t{p + at, n};
    // On an overrun the text is null; a failed length byte gives length 0 with `ok` already false.
    if (!Skip(n)) t = {nullptr, 0};
    return t;
  }
  // A terminated text copied into `out` (cut to its size).
  void Terminated(char* out, size_t room) {
    // A text without a terminator fails the parse. A text longer than `room - 1` is cut in `out`,
    // while `at` still moves past all of it.
    const void* end = at < size ? std::memchr(p + at, 0, size - at) : nullptr;
    if (end == nullptr) {
      ok = false;
      out[0] = 0;
      return;
    }
    size_t n = static_cast<const uint8_t*>(end) - (p + at);
    std::snprintf(out, room, "%.*s", static_cast<int>(n), reinterpret_cast<const char*>(p + at));
    at += n + 1;
  }
};

}  // namespace

mmHandle FddBuild(Config* c, const char* fieldName) {
  const std::string field = fieldName ? fieldName : "";
  Packer p;
  p.Counted(Value(c, "D60." + field));
  // The display flag is 1 when the field is named in either the D62 or the D67 list.
  p.Byte(InNameList(c, "D62", field) || InNameList(c, "D67", field) ? 1 : 0);
  p.Byte(ConfigGetItemLength(c, (":59." + field).c_str()) >= 0 ? 1 : 0);
  bool found = false;
  std::vector<std::string> sets = FieldOrAll(c, "C00", field, &found);
  if (!found) {
    NativeAssert("len != HIGHVAL(len)", __FILE__, __LINE__);
    return mmHNULL;
  }
  // The set count has to fit one byte, so sets past the 255th are dropped.
  if (sets.size() > 255) sets.resize(255);
  p.Byte(static_cast<uint32_t>(sets.size()));
  // Reserves 24 bytes plus 40 per set, all zero; FddUnpack skips this area unread.
  p.Zeros(cSET_HEADER + cSET_BLOCK * sets.size());
  for (const std::string& set : sets) {
    // The name is cut to 32 characters to fit FddCharSet::name.
    p.Terminated(set.substr(0, 32));
    // The language list does not depend on the set, so each set gets the same N03 languages.
    std::vector<std::string> languages = FieldOrAll(c, "N03", field, &found);
    if (!found) {
      NativeAssert("len != HIGHVAL(len)", __FILE__, __LINE__);
      return mmHNULL;
    }
    if (languages.size() > 255) languages.resize(255);
    p.Byte(static_cast<uint32_t>(languages.size()));
    p.Zeros(cLANGUAGE_HEADER + cLANGUAGE_BLOCK * languages.size());
    // Language names are cut to 3 characters to fit FddLanguage::name.
    for (const std::string& language : languages) PackLanguage(p, c, field, language.substr(0, 3));
  }
  mmHandle h = mmAlloc(static_cast<uint32_t>(p.bytes.size()), mmBLOCK, cFDD_CATEGORY, 0);
  // The returned handle is unlocked and holds exactly the packed bytes.
  std::memcpy(mmLock(h), p.bytes.data(), p.bytes.size());
  mmUnlock(h);
  return h;
}

bool FddUnpack(mmHandle packed, FddView* view) {
  std::memset(view, 0, sizeof *view);
  if (packed == mmHNULL) return false;
  Reader r{static_cast<const uint8_t*>(mmLock(packed)), mmGetSize(packed)};
  FddText label = r.Counted();
  uint8_t display = r.Byte(), flag59 = r.Byte(), setCount = r.Byte();
  r.Skip(cSET_HEADER + cSET_BLOCK * size_t(setCount));
  // First pass: the language counts, to size the records.
  std::vector<FddCharSet> sets(setCount);
  std::vector<std::vector<FddLanguage>> languages(setCount);
  for (uint32_t s = 0; s < setCount && r.ok; ++s) {
    r.Terminated(sets[s].name, sizeof sets[s].name);
    sets[s].languageCount = r.Byte();
    r.Skip(cLANGUAGE_HEADER + cLANGUAGE_BLOCK * size_t(sets[s].languageCount));
    languages[s].resize(sets[s].languageCount);
    for (FddLanguage& l : languages[s]) {
      if (!r.ok) break;
      r.Terminated(l.name, sizeof l.name);
      l.patternCount = r.Byte();
      // Counts above 3 fail the parse instead of overrunning the fixed arrays.
      if (l.patternCount > cFDD_PARTS_MAX) r.ok = false;
      for (uint32_t i = 0; i < l.patternCount && r.ok; ++i) l.patterns[i] = r.Counted();
      l.delimiterCount = r.Byte();
      if (l.delimiterCount > cFDD_PARTS_MAX) r.ok = false;
      for (uint32_t i = 0; i < l.delimiterCount && r.ok; ++i) l.delimiters[i] = r.Counted();
      l.beginMarkers = r.Counted();
      l.endMarkers = r.Counted();
      for (auto& block : l.codes)
        for (uint32_t& code : block) code = r.Byte();
    }
  }
  // Any overrun in either pass unlocks the packed handle and zeroes the view.
  if (!r.ok) {
    mmUnlock(packed);
    std::memset(view, 0, sizeof *view);
    return false;
  }
  // One block holds all sets, followed by all languages in set order; each set's `languages`
  // points at its own run in that block.
  size_t total = sizeof(FddCharSet) * setCount;
  for (auto& l : languages) total += sizeof(FddLanguage) * l.size();
  // At least 1 byte is allocated when there are no sets; the records handle stays locked until
  // FddFreeView.
  view->records = mmAlloc(static_cast<uint32_t>(total ? total : 1), mmBLOCK | mmZERO, cFDD_CATEGORY, 0);
  auto* base = static_cast<uint8_t*>(mmLock(view->records));
  view->charSets = reinterpret_cast<FddCharSet*>(base);
  auto* next = reinterpret_cast<FddLanguage*>(base + sizeof(FddCharSet) * setCount);
  for (uint32_t s = 0; s < setCount; ++s) {
    view->charSets[s] = sets[s];
    view->charSets[s].languages = next;
    for (const FddLanguage& l : languages[s]) *next++ = l;
  }
  // The packed handle stays locked, because `label` and every FddText point into it.
  view->packed = packed;
  view->labelLength = static_cast<uint8_t>(label.length);
  view->label = reinterpret_cast<const char*>(label.text);
  view->display = display;
  view->flag59 = flag59;
  view->charSetCount = setCount;
  return true;
}

void FddFreeView(FddView* view) {
  if (view->records != mmHNULL) {
    mmUnlock(view->records);
    mmFree(view->records);
  }
  // The packed handle is only unlocked, never freed here; the records handle is freed.
  if (view->packed != mmHNULL) mmUnlock(view->packed);
  std::memset(view, 0, sizeof *view);
}

void FddFieldTypeFlags(FddView* view, const FieldInfo* field) {
  std::memset(view->displayType, 0, sizeof view->displayType);
  if (field == nullptr) return;
  // Hit fields fill bytes 0 to 2 and virtual or derived fields bytes 3 to 5; any other type leaves
  // all six at zero.
  int base = field->Type == cHITFIELD ? 0 : (field->Type == cVIRTUALFIELD || field->Type == cDERIVEDFIELD) ? 3 : -1;
  if (base < 0) return;
  constexpr uint32_t kBoth = (1u << 20) | (1u << 19);
  uint8_t* d = view->displayType + base;
  d[0] = (field->Flags & cFIELD_INDEX) ? 1 : 0;
  d[1] = (field->Flags & cFIELD_SORT) ? 1 : 0;
  d[2] = (field->Flags & kBoth) == kBoth ? 1 : 0;
  // With neither bit 20 nor bit 19 set, IndexKind 0 sets all three bytes and IndexKind 1 sets the
  // sort byte.
  if ((field->Flags & kBoth) == 0) {
    if (field->IndexKind == 0) d[0] = d[1] = d[2] = 1;
    else if (field->IndexKind == 1) d[1] = 1;
  }
}
