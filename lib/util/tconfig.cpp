// Tag files and feature files.
#include "lib/util/tconfig.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/nativefile.h"
#include "lib/util/miscutil.h"
#include "lib/util/qbfileio.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && Blank(s[a])) ++a;
  while (b > a && (Blank(s[b - 1]) || s[b - 1] == '\r')) --b;
  return s.substr(a, b - a);
}

void BlankComments(std::string& line) {
  size_t at = 0;
  while ((at = line.find("/*", at)) != std::string::npos) {
    size_t end = line.find("*/", at + 2);
    size_t stop = end == std::string::npos ? line.size() : end + 2;
    std::fill(line.begin() + static_cast<long>(at), line.begin() + static_cast<long>(stop), ' ');
    at = stop;
  }
}

// Splits a logical line: a section line sets `prefix`; an item line gives the tag as
// written with the prefix before it and the value as written. False for anything else.
bool SplitLine(std::string line, std::string& prefix, std::string* tag, std::string* value) {
  // Comments are blanked before the '=' is sought, so an '=' inside a comment does not split the
  // line.
  BlankComments(line);
  size_t eq = line.find('=');
  std::string written = Trim(line.substr(0, eq));
  if (written.empty()) return false;
  // "[name]" sets the prefix to "name." (name cut to 79 characters) until the next section; "[]"
  // clears it. Text after the ']' is ignored here.
  if (written[0] == '[') {
    size_t close = written.find(']');
    if (close == std::string::npos) return false;
    std::string name = written.substr(1, close - 1);
    if (name.size() > 79) name.resize(79);
    prefix = name.empty() ? std::string() : name + ".";
    return false;
  }
  // The limit holds for the tag as written; the prefix added to it does not count.
  if (written.size() >= 80) return false;
  *tag = prefix + written;
  *value = eq == std::string::npos ? std::string() : Trim(line.substr(eq + 1));
  return true;
}

// A text of a line for a message: a control byte (a NUL cuts a message) as "\xNN".
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) {
      static const char kHex[] = "0123456789abcdef";
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Why the reader passes over `line`, which SplitLine takes for no item: "" for a blank
// line or a section.
std::string UnreadLine(std::string line) {
  BlankComments(line);
  const std::string written = Trim(line.substr(0, line.find('=')));
  if (written.empty()) return line.find('=') == std::string::npos ? "" : "an item without a tag";
  if (written[0] == '[') {
    const size_t close = line.find(']');
    if (close == std::string::npos) return "a section name without \"]\"";
    const std::string after = Trim(line.substr(close + 1));
    return after.empty() ? "" : "text after the section name: " + Printable(after);
  }
  return "a tag of " + std::to_string(written.size()) + " characters, longer than the 79 a tag may have";
}

void ParseLine(Config* config, const std::string& line, std::string& prefix) {
  std::string stored, value;
  if (!SplitLine(line, prefix, &stored, &value)) return;
  // An empty value is stored with length 0; every other value is stored with its terminating NUL
  // counted in the length.
  if (value.empty()) {
    ConfigStoreItem(config, stored.c_str(), "", 0);
    return;
  }
  // One closing quote goes unless a backslash stands right before it, then one opening quote, each
  // on its own: "abc and abc" both lose their quote. UtUnescape's count n makes the stored length
  // n + 1.
  if (value.size() >= 1 && value.back() == '"' && !(value.size() >= 2 && value[value.size() - 2] == '\\')) {
    value.pop_back();
  }
  if (!value.empty() && value[0] == '"') value.erase(0, 1);
  std::vector<char> out(value.size() + 1);
  size_t n = UtUnescape(out.data(), value.data(), value.size());
  out.resize(n);
  out.push_back('\0');
  ConfigStoreItem(config, stored.c_str(), out.data(), static_cast<uint32_t>(out.size()));
}

// Calls `line`(logical line, number of its first physical line) for each logical line
// of tag-file text, however long. A line ends at LF, CR LF or a lone CR.
template <class F>
void ForEachLine(const char* text, uint32_t length, F&& line) {
  std::string logical;
  uint32_t at = 0, number = 1, first = 1;
  while (at < length) {
    uint32_t end = at;
    while (end < length && text[end] != '\r' && text[end] != '\n') ++end;
    std::string physical(text + at, end - at);
    uint32_t next = end, ended = 0;
    for (; next < length && (text[next] == '\r' || text[next] == '\n'); ++next) {
      if (text[next] == '\n' || next + 1 == length || text[next + 1] != '\n') ++ended;
    }
    if (logical.empty()) first = number;
    number += ended;
    // A trailing backslash joins the next physical line, but only when at least two bytes remain
    // from the line's end on; first keeps the number of the line where the join began.
    if (!physical.empty() && physical.back() == '\\' && length - end >= 2) {
      physical.pop_back();
      logical += physical;
    } else {
      logical += physical;
      line(logical, first);
      logical.clear();
    }
    at = next;
  }
  if (!logical.empty()) line(logical, first);
}

// The same for the lines that are not too long: a longer line is passed over.
template <class F>
void ForEachLogicalLine(const char* text, uint32_t length, F&& line) {
  // Longer lines are dropped silently; TagFileFaults walks ForEachLine itself so that it can
  // report them.
  ForEachLine(text, length, [&](const std::string& logical, uint32_t first) {
    if (logical.size() <= cTAG_LINE_MAX) line(logical, first);
  });
}

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

struct FeatureItem {
  std::string tag;
  const uint8_t* value;
  uint32_t length;
};

// Checks a feature file at `bytes` (at most `available` bytes) and lists its items; the
// file's total size, or 0 when it is not valid. Every item is checked against the data
// size whatever the checksum says.
uint32_t ParseFeature(const uint8_t* bytes, uint32_t available, std::vector<FeatureItem>* items) {
  // The header: "QBTF" and "0100" at 0 and 4, the checksum at 8, the item count at 16 and the data
  // size at 20, all big-endian. The first check keeps available - cFEATURE_HEADER from wrapping.
  if (available < cFEATURE_HEADER) return 0;
  if (std::memcmp(bytes, "QBTF", 4) != 0 || std::memcmp(bytes + 4, "0100", 4) != 0) return 0;
  uint32_t count = Get32(bytes + 16), dataSize = Get32(bytes + 20);
  if (dataSize > available - cFEATURE_HEADER) return 0;
  const uint8_t* data = bytes + cFEATURE_HEADER;
  if (FeatureChecksum(data, dataSize) != Get32(bytes + 8)) return 0;
  uint32_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // Each item is a 2-byte big-endian length l and l bytes holding the tag, a NUL and the value:
    // l 7 over AB, NUL, wxyz gives tag AB and value wxyz. An empty tag, a missing NUL, an item
    // past the data or bytes left after count items fail the whole file.
    if (dataSize - at < 2) return 0;
    uint32_t l = static_cast<uint32_t>(data[at]) << 8 | data[at + 1];
    at += 2;
    if (dataSize - at < l) return 0;
    const void* nul = std::memchr(data + at, '\0', l);
    if (nul == nullptr) return 0;
    uint32_t tagLen = static_cast<uint32_t>(static_cast<const uint8_t*>(nul) - (data + at));
    if (tagLen == 0) return 0;
    items->push_back({std::string(reinterpret_cast<const char*>(data + at), tagLen), data + at + tagLen + 1, l - tagLen - 1});
    at += l;
  }
  if (at != dataSize) return 0;
  return dataSize + cFEATURE_HEADER;
}

uint32_t LoadFeature(Config* config, mmHandle handle, uint32_t offset, bool onlyNew, uint32_t* total) {
  *total = 0;
  if (handle == mmHNULL) return 0;
  uint32_t size = mmGetSize(handle);
  if (offset >= size) return 0;
  // The rest of the block from offset is copied out; the file may be shorter, and total reports
  // the bytes it took.
  std::vector<uint8_t> bytes(size - offset);
  mmGet(bytes.data(), handle, offset, size - offset);
  std::vector<FeatureItem> items;
  *total = ParseFeature(bytes.data(), static_cast<uint32_t>(bytes.size()), &items);
  if (*total == 0) return 0;
  // Items are stored only after the whole file checked out, so an invalid file changes nothing.
  // With onlyNew a tag already present (ConfigGetItemLength not negative) keeps its value. A valid
  // file with no items also answers 0.
  ConfigActivate(config);
  for (const FeatureItem& it : items) {
    if (onlyNew && ConfigGetItemLength(config, it.tag.c_str()) >= 0) continue;
    ConfigStoreItem(config, it.tag.c_str(), it.value, it.length);
  }
  ConfigDeActivate(config);
  return static_cast<uint32_t>(items.size());
}

// The live items in insertion order, tags as stored.
std::vector<std::pair<std::string, std::string>> Items(Config* config) {
  std::vector<std::pair<std::string, std::string>> out;
  ConfigActivate(config);
  const char* value;
  uint32_t length;
  for (const char* tag = ConfigFirstItem(config, &value, &length); tag != nullptr;
       tag = ConfigNextItem(config, &value, &length)) {
    out.emplace_back(tag, std::string(value != nullptr ? value : "", length));
  }
  ConfigDeActivate(config);
  return out;
}

}  // namespace

// Adds the data as big-endian 32-bit words modulo 2^32, a short last word padded with zero bytes
// at its low end: 01 02 03 04 05 sums to 0x01020304 + 0x05000000 = 0x06020304.
uint32_t FeatureChecksum(const uint8_t* data, uint32_t length) {
  uint32_t sum = 0;
  uint32_t i = 0;
  for (; i + 4 <= length; i += 4) sum += Get32(data + i);
  if (i < length) {
    uint8_t last[4] = {0, 0, 0, 0};
    std::memcpy(last, data + i, length - i);
    sum += Get32(last);
  }
  return sum;
}

void TagFileParse(Config* config, const char* text, uint32_t length) {
  ConfigActivate(config);
  std::string prefix;
  // One prefix serves the whole text, so a section applies to every line up to the next one.
  ForEachLogicalLine(text, length, [&](const std::string& line, uint32_t) { ParseLine(config, line, prefix); });
  ConfigDeActivate(config);
}

// The items as written: the value keeps its quotes and escapes and nothing is stored; number is
// the first physical line of the logical line.
std::vector<TagFileItem> TagFileItems(const char* text, uint32_t length) {
  std::vector<TagFileItem> items;
  std::string prefix;
  ForEachLogicalLine(text, length, [&](const std::string& line, uint32_t number) {
    std::string tag, value;
    if (SplitLine(line, prefix, &tag, &value)) items.push_back({tag, value, number});
  });
  return items;
}

std::vector<TagFileFault> TagFileFaults(const char* text, uint32_t length) {
  std::vector<TagFileFault> faults;
  std::string prefix;
  // Checks in order: line length, comments, a NUL in the tag part, lines the reader passes over, a
  // missing '=', then the quoted value; only an open comment lets the later checks run too.
  ForEachLine(text, length, [&](const std::string& line, uint32_t number) {
    if (line.size() > cTAG_LINE_MAX) {
      faults.push_back({number, "a line of " + std::to_string(line.size()) + " bytes, longer than the " +
                                    std::to_string(cTAG_LINE_MAX) + " a line may hold"});
      return;
    }
    for (size_t at = 0; (at = line.find("/*", at)) != std::string::npos; at += 2) {
      at = line.find("*/", at + 2);
      if (at == std::string::npos) {
        faults.push_back({number, "a comment not closed on its line"});
        break;
      }
    }
    // The reader keeps a tag up to its first NUL byte: it would store another tag.
    if (const size_t nul = line.substr(0, line.find('=')).find('\0'); nul != std::string::npos) {
      faults.push_back({number, "a NUL byte at column " + std::to_string(nul + 1) + ", outside a value"});
      return;
    }
    std::string tag, value;
    if (!SplitLine(line, prefix, &tag, &value)) {
      if (const std::string why = UnreadLine(line); !why.empty()) faults.push_back({number, why});
      return;
    }
    if (line.find('=') == std::string::npos) {
      faults.push_back({number, "an item without \"=\": " + Printable(Trim(line))});
      return;
    }
    if (value.empty() || value[0] != '"') return;
    // The first quote that no backslash escapes closes the value; nothing may follow it.
    size_t close = 1;
    while (close < value.size() && value[close] != '"') close += value[close] == '\\' ? 2 : 1;
    if (close + 1 < value.size()) {
      faults.push_back({number, "text after the quoted value: " + Printable(Trim(value.substr(close + 1)))});
    } else if (value.size() < 2 || value.back() != '"' || value[value.size() - 2] == '\\') {
      faults.push_back({number, "a quoted value not closed"});
    }
  });
  return faults;
}

bool TagFileLoad(Config* config, const char* fileName) {
  uint32_t size = 0;
  // The whole file is read into one block and parsed while locked; false only when it cannot be
  // loaded.
  mmHandle h = QBLoadFile(fileName, cCONFIG_CATEGORY, 1, &size);
  if (h == mmHNULL) return false;
  const char* text = static_cast<const char*>(mmLock(h));
  TagFileParse(config, text, size);
  mmUnlock(h);
  mmFree(h);
  return true;
}

bool ConfigSaveTagFile(Config* config, const char* fileName) {
  auto items = Items(config);
  // Sorted by tag, then value. Each value is cut at its first NUL, which drops the terminator
  // ParseLine stores; empty values are left out, so such tags do not come back on reload. Every
  // backslash in the line, tag included, is doubled: tag a\b with value c is written a\\b=c.
  std::sort(items.begin(), items.end());
  std::string text;
  for (const auto& [tag, value] : items) {
    std::string v(value.c_str());  // the value as text, without its terminator
    if (v.empty()) continue;
    for (char c : tag + "=" + v + "\n") {
      text += c;
      if (c == '\\') text += c;
    }
  }
  return NativeSaveFile(fileName, text.data(), static_cast<uint32_t>(text.size()));
}

uint32_t ConfigLoadFeatureFile(Config* config, mmHandle handle) {
  uint32_t total;
  return LoadFeature(config, handle, 0, false, &total);
}

uint32_t ConfigAddFeatureFile(Config* config, mmHandle handle) {
  uint32_t total;
  return LoadFeature(config, handle, 0, true, &total);
}

// Answers the byte size of the file at offset, not the item count, and 0 when it holds no items or
// is not valid.
uint32_t ConfigLoadFeatureBlock(Config* config, mmHandle handle, uint32_t offset) {
  uint32_t total;
  uint32_t n = LoadFeature(config, handle, offset, false, &total);
  return n == 0 ? 0 : total;
}

bool ConfigSaveFeatureFile(Config* config, const char* fileName) {
  // Tags are upper-cased into a map, so tags differing only in case merge and the later in
  // insertion order wins. Values keep their full length, NULs included. An item whose tag, NUL and
  // value pass 0xFFFF bytes fails the save with ecNativeIO.
  std::map<std::string, std::string> sorted;
  for (auto& [tag, value] : Items(config)) {
    std::string up = tag;
    ut_ucase_str(up.data());
    sorted[up] = value;
  }
  std::vector<uint8_t> file(cFEATURE_HEADER);
  for (const auto& [tag, value] : sorted) {
    const size_t l = tag.size() + 1 + value.size();
    if (l > 0xFFFF || file.size() + 2 + l > 0xFFFFFFFFu) {
      SetError(ecNativeIO);
      return false;
    }
    file.push_back(static_cast<uint8_t>(l >> 8));
    file.push_back(static_cast<uint8_t>(l & 0xFF));
    file.insert(file.end(), tag.begin(), tag.end());
    file.push_back(0);
    file.insert(file.end(), value.begin(), value.end());
  }
  const uint32_t dataSize = static_cast<uint32_t>(file.size() - cFEATURE_HEADER);
  uint8_t* header = file.data();
  std::memcpy(header, "QBTF", 4);
  std::memcpy(header + 4, "0100", 4);
  Put32(header + 8, FeatureChecksum(header + cFEATURE_HEADER, dataSize));
  Put32(header + 16, static_cast<uint32_t>(sorted.size()));
  Put32(header + 20, dataSize);
  return NativeSaveFile(fileName, file.data(), static_cast<uint32_t>(file.size()));
}

// order above 0 sorts tags ascending and below 0 descending; the sort is stable, so equal tags
// keep their insertion order. The config is rebuilt in place because Items answers insertion
// order: every activation is undone, the config destroyed and recreated with its mixed-case
// setting, the items stored in sorted order, and the caller's activation depth restored.
void ConfigSortTags(Config* config, int order) {
  if (order == 0) return;
  auto items = Items(config);
  std::stable_sort(items.begin(), items.end(), [order](const auto& a, const auto& b) {
    return order > 0 ? a.first < b.first : b.first < a.first;
  });
  uint32_t depth = config->ActivateCount;
  bool mixed = config->mixedCase;
  for (uint32_t i = 0; i < depth; ++i) ConfigDeActivate(config);
  ConfigDestroy(config);
  ConfigPtrCreate(config);
  ConfigSetMixedCaseTags(config, mixed);
  ConfigActivate(config);
  for (const auto& [tag, value] : items) {
    ConfigStoreItem(config, tag.c_str(), value.data(), static_cast<uint32_t>(value.size()));
  }
  ConfigDeActivate(config);
  for (uint32_t i = 0; i < depth; ++i) ConfigActivate(config);
}
