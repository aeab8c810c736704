// Hot links: reading, old-form conversion, database matching and the helper object.
#include "lib/db/hotlink.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/native.h"
#include "lib/util/config.h"
#include "lib/util/objlock.h"

namespace {

constexpr int cHL_CATEGORY = 1;
constexpr char cESC = 0x1B;
// A link's type number is the index in this list of the first letter, taken in list order, whose
// marker appears in the text.
constexpr char kTypeLetters[] = "XYGZxRrA";
// The order must match the Command enum, and the helper's text slots use the same indices.
constexpr const char* kCommands[] = {"SEARCH(", "BOS(", "LITERAL(", "SHOW(", "GOTO("};
enum Command { cSEARCH, cBOS, cLITERAL, cSHOW, cGOTO, cCOMMANDS };
// Width both of the L17 item that is read and of a padded range end.
constexpr size_t cDATE_WIDTH = 36;

using View = std::string_view;

// Offset of the marker ESC `letter` at or after `from`, or npos.
size_t FindMarker(View s, char letter, size_t from = 0) {
  // An ESC followed by ESC or '8' is skipped as a pair, so its second byte never starts a marker.
  // A lone ESC at the very end is never matched.
  for (size_t i = from; i + 1 < s.size(); i++) {
    if (s[i] != cESC) continue;
    if (s[i + 1] == cESC || s[i + 1] == '8') {
      i++;
      continue;
    }
    if (s[i + 1] == letter) return i;
  }
  return View::npos;
}

// The bytes from `from` up to the first of `stops` (or the end), at most `max`.
View Field(View s, size_t from, const char* stops, size_t max) {
  if (from >= s.size()) return {};
  // With an empty stop list, the view includes the terminating zero, so the field stops at a zero
  // byte. Example: Field of "ab\0cd" from 0 with stops "" is "ab".
  size_t end = s.find_first_of(View(stops, std::strlen(stops) + (stops[0] == 0 ? 1 : 0)), from);
  if (end == View::npos) end = s.size();
  return s.substr(from, std::min(end - from, max));
}

// Leading decimal digits as a 32-bit value (0 without any, saturated when too long).
uint32_t Number(View s, size_t* used = nullptr) {
  uint64_t v = 0;
  size_t i = 0;
  // Example: "42x" gives 42 with used 2, and "99999999999" gives 0xFFFFFFFF.
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) v = std::min<uint64_t>(v * 10 + (s[i] - '0'), 0xFFFFFFFFu);
  if (used) *used = i;
  return static_cast<uint32_t>(v);
}

// A leading '-' negates the value, and the result is clamped to int32. So "-4294967295" gives
// INT32_MIN and "4294967295" gives INT32_MAX.
int32_t SignedNumber(View s) {
  bool minus = !s.empty() && s[0] == '-';
  uint32_t v = Number(minus ? s.substr(1) : s);
  int64_t r = minus ? -static_cast<int64_t>(v) : v;
  return static_cast<int32_t>(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
}

// The type marker's offset and the type, or npos and 8.
size_t TypeMarker(View s, int32_t* type) {
  // Letters are tried in table order. An earlier letter found anywhere wins over a later letter
  // whose marker comes first in the text.
  for (int32_t t = 0; t < 8; t++) {
    size_t at = FindMarker(s, kTypeLetters[t]);
    if (at != View::npos) {
      *type = t;
      return at;
    }
  }
  *type = cHL_NO_TYPE;
  return View::npos;
}

// The command list after the type marker: "<n>,<n bytes>", cut to the link's end.
bool CommandList(View s, View* list) {
  int32_t type;
  size_t at = TypeMarker(s, &type);
  if (at == View::npos) return false;
  View rest = s.substr(at + 2);
  // The count must be one or more digits ending at a comma within the first 33 bytes after the
  // marker. Example: "12,..." yields the next 12 bytes, or fewer when the text ends sooner.
  size_t comma = rest.substr(0, 33).find(',');
  if (comma == View::npos || comma == 0) return false;
  size_t used;
  uint32_t n = Number(rest, &used);
  if (used != comma || n == 0) return false;
  *list = rest.substr(comma + 1, n);
  return true;
}

int CommandAt(View list, size_t at) {
  for (int c = 0; c < cCOMMANDS; c++)
    if (list.substr(at).starts_with(kCommands[c])) return c;
  return -1;
}

// The text of the first command `wanted` (or of the first command when -1; its kind to
// `found`); empty when absent or malformed.
bool CommandText(View s, int wanted, View* text, int* found = nullptr) {
  View list;
  if (!CommandList(s, &list)) return false;
  size_t at = 0;
  // Each command is a name, a digit count, a comma, that many bytes, and ')'. Example list
  // "BOS(2,#5)": c is cBOS, p is 4, m is 2, text is "#5". An unknown or malformed command ends the
  // scan with false, even if the wanted one comes later. A wanted command with zero bytes also
  // fails.
  while (at < list.size()) {
    int c = CommandAt(list, at);
    if (c < 0) return false;
    size_t p = at + std::strlen(kCommands[c]);
    size_t used;
    uint32_t m = Number(list.substr(p), &used);
    if (used == 0 || p + used >= list.size() || list[p + used] != ',') return false;
    p += used + 1;
    if (m > list.size() - p) return false;
    if (wanted < 0 || c == wanted) {
      if (m == 0) return false;
      *text = list.substr(p, m);
      if (found) *found = c;
      return true;
    }
    p += m;
    if (p >= list.size() || list[p] != ')') return false;
    at = p + 1;
  }
  return false;
}

bool Starts(View s) { return s.size() >= 4 && s[0] == cESC && static_cast<unsigned char>(s[1]) == 0xF0 && s[2] == cESC && s[3] == 'L'; }

// Prefixes a text with its byte count: "abc" becomes "3,abc".
std::string Numbered(const std::string& command) { return std::to_string(command.size()) + "," + command; }

// Fills a text with '9' to the date width.
std::string Nines(std::string s) {
  // Padding makes a short end bound sort after every longer text that starts with it: "12" is
  // followed by 34 nines.
  if (s.size() < cDATE_WIDTH) s.append(cDATE_WIDTH - s.size(), '9');
  return s;
}

}  // namespace

// Null text reads as empty, which gives no type.
int32_t ut_HLGetHotlinkType(const char* text, uint32_t length) {
  int32_t type;
  TypeMarker(View(text ? text : "", text ? length : 0), &type);
  return type;
}

std::string HotlinkTypeText(const char* text, uint32_t length, size_t max) {
  View s(text ? text : "", text ? length : 0);
  int32_t type;
  const size_t at = TypeMarker(s, &type);
  if (at == View::npos) return "";
  // Copies the bytes after the type marker up to an ESC, a zero byte, the end, or max bytes,
  // whichever comes first.
  size_t end = at + 2;
  while (end < s.size() && s[end] != cESC && s[end] != 0 && end - (at + 2) < max) end++;
  return std::string(s.substr(at + 2, end - (at + 2)));
}

bool HotlinkIsOldStyle(const char* text, uint32_t length) {
  View s(text ? text : "", text ? length : 0);
  int32_t type;
  size_t at = TypeMarker(s, &type);
  if (at == View::npos) return false;
  // After the marker, the bytes up to the first comma, zero or ESC are skipped, along with that
  // stopping byte. The link is old-form when no command name starts there. Text without a type
  // marker is never old-form.
  size_t p = at + 2;
  while (p < s.size() && s[p] != ',' && s[p] != 0 && s[p] != cESC) p++;
  if (p < s.size()) p++;
  return CommandAt(s, p) < 0;
}

mmHandle HotlinkConvertOldStyle(const char* text, uint32_t length, uint32_t* newLength) {
  View s(text ? text : "", text ? length : 0);
  std::string out;
  if (!HotlinkIsOldStyle(text, length)) {
    // Text not in the old form is copied unchanged.
    out.assign(s);
  } else {
    // The new form is built part by part: the old D text, then M. M is followed either by value 1
    // and a G marker for a record jump, or by value 2 and an X marker for a search.
    out = "\x1b\xf0\x1bL\x1b" "D";
    size_t d = FindMarker(s, 'D');
    if (d != View::npos) out += Field(s, d + 2, "\x1b", s.size());
    out += "\x1bM";
    size_t g = FindMarker(s, 'G');
    size_t a = g == View::npos ? FindMarker(s, 'A') : View::npos;
    // A G marker takes precedence over A. Its leading number n becomes BOS of "#n", and the A form
    // also gets Q0.
    if (g != View::npos || a != View::npos) {
      size_t at = g != View::npos ? g : a;
      std::string target = "#" + std::to_string(Number(s.substr(at + 2)));
      out += "1;\x1bG" + Numbered("BOS(" + Numbered(target) + ")");
      if (g == View::npos) out += "\x1bQ0";
    } else {
      // Up to five comma-separated numbers are read after X; missing ones stay 0. Example:
      // "7,3,0,4,9" gives a SEARCH of RECORDS(ALL,"7") and a GOTO of "3,4,9"; the third number is
      // not used.
      uint32_t n[5] = {};
      size_t x = FindMarker(s, 'X');
      if (x != View::npos) {
        View rest = s.substr(x + 2);
        for (int k = 0; k < 5; k++) {
          size_t used;
          n[k] = Number(rest, &used);
          if (used >= rest.size() || rest[used] != ',') break;
          rest = rest.substr(used + 1);
        }
      }
      std::string search = "RECORDS(ALL,\"" + std::to_string(n[0]) + "\")";
      std::string jump = std::to_string(n[1]) + "," + std::to_string(n[3]) + "," + std::to_string(n[4]);
      out += "2;\x1bX" + Numbered("SEARCH(" + Numbered(search) + ")" + "GOTO(" + Numbered(jump) + ")");
    }
    // The P part is carried over up to the next ESC l marker, or to the end of the text.
    size_t p = FindMarker(s, 'P');
    if (p != View::npos) {
      size_t end = FindMarker(s, 'l', p);
      out += s.substr(p, (end == View::npos ? s.size() : end) - p);
    }
    out += "\x1bl\x1b\xff";
  }
  // The length excludes the terminating zero that the handle also holds; the handle is returned
  // unlocked.
  if (newLength) *newLength = static_cast<uint32_t>(out.size());
  void* address = nullptr;
  mmHandle h = CoreHandleCreate(&address, out.c_str(), static_cast<uint32_t>(out.size() + 1), cHL_CATEGORY);
  if (h != mmHNULL) mmUnlock(h);
  return h;
}

bool HotlinkMatchesDatabase(Config* config, const char* id, const char* family, const char* range) {
  if (config == nullptr) return false;
  ConfigActivate(config);
  // Items are read into fixed buffers while the config is active. L17 is taken as a start, a zero
  // byte, and an end, within cDATE_WIDTH bytes.
  char l01[17] = {}, l07[9] = {};
  ConfigGetItem(config, "L01", l01, sizeof l01);
  ConfigGetItem(config, "L07", l07, sizeof l07);
  std::string dbStart, dbEnd;
  const int32_t l17Length = ConfigGetItemLength(config, "L17");
  if (l17Length > 0) {
    const char* v = ConfigGetItem(config, "L17");
    View l17(v, std::min<size_t>(static_cast<size_t>(l17Length), cDATE_WIDTH));
    size_t nul = l17.find('\0');
    dbStart = l17.substr(0, nul);
    if (nul != View::npos) dbEnd = Field(l17, nul + 1, "", l17.size());
  }
  ConfigDeActivate(config);

  // An exact L01 match with a non-empty id accepts at once. Otherwise the family must equal L07,
  // and with no range or no L17 item, any database of that family accepts.
  if (id != nullptr && id[0] != 0 && std::strcmp(l01, id) == 0) return true;
  if (family == nullptr || family[0] == 0 || std::strcmp(l07, family) != 0) return false;
  if (range == nullptr || range[0] == 0 || l17Length < 0) return true;

  View r(range);
  size_t dash = r.find('-');
  std::string start(r.substr(0, dash)), end(dash == View::npos ? r : r.substr(dash + 1));
  // Missing bounds are filled from the others; for example, an open start takes the database end.
  // Example: range "5-8" against database "3" to "9". Both ends are padded with nines, "3" sorts
  // before "5", and the padded "9" sorts after the padded "8", so the result is true.
  if (start.empty()) {
    if (end.empty() && dbStart.empty() && dbEnd.empty()) return true;
    start = dbEnd;
  }
  if (dbStart.empty()) dbStart = end;
  if (end.empty()) end = dbStart;
  if (dbEnd.empty()) dbEnd = start;
  end = Nines(end);
  dbEnd = Nines(dbEnd);
  // A range whose start sorts at or after its end serves nothing.
  if (start >= end || dbStart >= dbEnd) return false;
  return dbStart <= start && dbEnd >= end;
}

// info is zeroed first, so every field not found stays empty. D61.n is a comma-separated list of
// KEY=value pairs. Each recognised key is copied and cut to its field, later repeats overwrite
// earlier ones, and unknown pairs are ignored. An absent item gives false; an empty one gives true
// with nothing set.
bool ut_HLGetDataTypeInfo(int32_t n, Config* config, DataTypeInfo* info) {
  if (info == nullptr) return false;
  *info = DataTypeInfo{};
  if (config == nullptr) return false;
  char tag[24];
  std::snprintf(tag, sizeof tag, "D61.%d", n);
  ConfigActivate(config);
  const int32_t length = ConfigGetItemLength(config, tag);
  std::string value = length > 0 ? std::string(ConfigGetItem(config, tag), static_cast<size_t>(length)) : "";
  ConfigDeActivate(config);
  if (length < 0) return false;
  value = value.substr(0, value.find('\0'));
  const struct {
    const char* key;
    char* field;
    size_t width;
  } keys[] = {{"FAM=", info->Family, sizeof info->Family},          {"FMT=", info->Format, sizeof info->Format},
              {"STOR=", info->Storage, sizeof info->Storage},       {"CHRSET=", info->CharacterSet, sizeof info->CharacterSet},
              {"LANG=", info->Language, sizeof info->Language},     {"VER=", info->Version, sizeof info->Version}};
  View v(value);
  size_t at = 0;
  // After a trailing comma, at may equal v.size(), giving one empty pair before the loop ends.
  while (at <= v.size()) {
    size_t comma = v.find(',', at);
    View pair = v.substr(at, comma == View::npos ? View::npos : comma - at);
    for (const auto& k : keys)
      if (pair.starts_with(k.key)) {
        View text = pair.substr(std::strlen(k.key));
        size_t len = std::min(text.size(), k.width - 1);
        std::memcpy(k.field, text.data(), len);
        k.field[len] = 0;
      }
    if (comma == View::npos) break;
    at = comma + 1;
  }
  return true;
}

// The database is activated only around the read, and its config is taken from DI.
bool GetDataTypeInfo(VDB* database, int32_t n, DataTypeInfo* info) {
  if (database == nullptr || !database->Activate()) return false;
  bool found = ut_HLGetDataTypeInfo(n, database->DI, info);
  database->DeActivate();
  return found;
}

namespace {

struct TextSlot {
  mmHandle handle;
  uint32_t length;
  bool locked;
};

// The first five slots share the Command indices, so Read stores command c in texts[c]; sPAYLOAD
// follows them.
enum Slot { sSEARCH, sBOS, sLITERAL, sSHOW, sGOTO, sPAYLOAD, sSLOTS };

// Held behind the helper's PrivateHandle. The fixed text fields are zero-terminated copies cut to
// their widths.
struct HelperData {
  char databaseId[18];
  char family[10];
  char dateRange[40];
  int32_t linkType;
  int32_t mValue;
  int32_t qValue;
  int32_t commandKind;
  bool gotoFound;
  uint32_t gotoNumbers[3];
  TextSlot texts[sSLOTS];
  mmHandle savedQuery;
  HitInfo savedHit;
  uint32_t savedMarkup;
  int32_t sourceFormat;
};

// Unlocks any slot that Text locked, frees the texts and the saved query, then restores the
// defaults that the getters also report while inactive.
void Reset(HelperData* d) {
  for (TextSlot& t : d->texts) {
    if (t.locked) mmUnlock(t.handle);
    mmFree(t.handle);
  }
  mmFree(d->savedQuery);
  *d = HelperData{};
  d->linkType = cHL_NO_TYPE;
  d->mValue = -1;
  d->qValue = 3;
  d->commandKind = cHL_KIND_NONE;
  d->sourceFormat = -1;
  HitInfoClear(&d->savedHit);
}

// The stored copy ends in a zero byte; length stays 0 when no handle could be made.
void Keep(TextSlot* slot, View text) {
  void* address = nullptr;
  std::string copy(text);
  slot->handle = CoreHandleCreate(&address, copy.c_str(), static_cast<uint32_t>(copy.size() + 1), cHL_CATEGORY);
  if (slot->handle != mmHNULL) mmUnlock(slot->handle);
  slot->length = slot->handle != mmHNULL ? static_cast<uint32_t>(copy.size()) : 0;
}

// width must be at least 1 to leave room for the terminator.
void CopyText(char* field, size_t width, View text) {
  size_t n = std::min(text.size(), width - 1);
  if (n > 0) std::memcpy(field, text.data(), n);  // an empty field may have no bytes at all
  field[n] = 0;
}

class Helper final : public HotlinkHelper {
 public:
  // The block is zeroed before Reset, so Reset finds only empty handles.
  Helper() {
    PrivateHandle = mmAlloc(sizeof(HelperData), mmBLOCK | mmZERO, cHL_CATEGORY, 0);
    Reset(Data());
  }

  uint32_t Activate() override { return PrivateLockActivate(this); }
  uint32_t DeActivate() override { return PrivateLockDeActivate(this, "hlhObj->ActivateCount > 0"); }
  void Destroy() override {
    if (!PrivateLockInactive(this, "hlhObj->ActivateCount == 0")) return;
    Reset(Data());
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }

  bool SetLink(const char* text, uint32_t length) override {
    if (!CoreAssertActive(this)) return false;
    HelperData* d = Data();
    // State is reset before any check, so a rejected link leaves the defaults. The text must begin
    // with the four bytes checked by Starts and stay under the largest lockable size.
    Reset(d);
    View s(text ? text : "", text ? length : 0);
    if (!Starts(s) || static_cast<uint64_t>(length) + 1 >= mmMaxLockSize()) return false;
    mmHandle converted = mmHNULL;
    if (HotlinkIsOldStyle(s.data(), static_cast<uint32_t>(s.size()))) {
      uint32_t n = 0;
      converted = HotlinkConvertOldStyle(s.data(), static_cast<uint32_t>(s.size()), &n);
      s = View(static_cast<const char*>(mmGetPtr(converted)), n);
      d->sourceFormat = cHL_SOURCE_OLD;
    } else {
      d->sourceFormat = cHL_SOURCE_CURRENT;
    }
    // Read copies everything it keeps, so the converted text can be freed right after.
    Read(d, s);
    mmFree(converted);
    return true;
  }

  const char* DatabaseId(uint32_t* length) override { return Fixed(Data()->databaseId, length); }
  const char* Family(uint32_t* length) override { return Fixed(Data()->family, length); }
  const char* DateRange(uint32_t* length) override { return Fixed(Data()->dateRange, length); }
  int32_t LinkType() override { return Active() ? Data()->linkType : cHL_NO_TYPE; }
  int32_t MValue() override { return Active() ? Data()->mValue : -1; }
  int32_t QValue() override { return Active() ? Data()->qValue : 3; }
  int32_t CommandKind() override { return Active() ? Data()->commandKind : cHL_KIND_NONE; }
  int32_t SourceFormat() override { return Active() ? Data()->sourceFormat : -1; }

  bool GotoTriple(uint32_t* a, uint32_t* b, uint32_t* c) override {
    if (!Active()) return false;
    HelperData* d = Data();
    if (a) *a = d->gotoNumbers[0];
    if (b) *b = d->gotoNumbers[1];
    if (c) *c = d->gotoNumbers[2];
    return d->gotoFound;
  }

  const char* SearchText(uint32_t* length) override { return Text(sSEARCH, length); }
  const char* BosText(uint32_t* length) override { return Text(sBOS, length); }
  const char* LiteralText(uint32_t* length) override { return Text(sLITERAL, length); }
  const char* ShowText(uint32_t* length) override { return Text(sSHOW, length); }
  const char* GotoText(uint32_t* length) override { return Text(sGOTO, length); }
  const char* Payload(uint32_t* length) override { return Text(sPAYLOAD, length); }

  // Only a link naming a database id or family is looked up. The index of the first member whose
  // config matches is returned, or -1.
  int32_t FindInDatabase(VDB* database) override {
    if (!Active() || database == nullptr || !Targeted()) return -1;
    if (!database->Activate()) return -1;
    int32_t found = -1;
    const uint32_t n = database->Count();
    for (uint32_t i = 0; i < n && found < 0; i++) {
      VDB* m = database->GetMember(i);
      if (m != nullptr && Matches(m->DI)) found = static_cast<int32_t>(i);
    }
    database->DeActivate();
    return found;
  }

  // Same matching as FindInDatabase, over the list's configs.
  int32_t FindInDBList(DBList* list) override {
    if (!Active() || list == nullptr || !Targeted()) return -1;
    list->Activate();
    int32_t found = -1;
    const uint32_t n = list->Count();
    for (uint32_t i = 0; i < n && found < 0; i++) {
      mmHandle h = list->GetConfig(i);
      if (h != mmHNULL && Matches(static_cast<Config*>(mmGetPtr(h)))) found = static_cast<int32_t>(i);
    }
    list->DeActivate();
    return found;
  }

  // Works only on a database of exactly one member. The query is saved first, then the hit info
  // and markup of its record extractor.
  bool SaveSearch(VDB* database) override {
    if (!Active() || !Single(database)) return false;
    HelperData* d = Data();
    if (!database->Activate()) return false;
    SE* se = database->Search;
    RE* re = database->Records;
    mmFree(d->savedQuery);
    d->savedQuery = mmHNULL;
    if (se != nullptr) {
      se->Activate();
      // Grow the buffer until the query leaves its last two bytes unused.
      for (uint32_t size = 1024; size <= (1u << 24); size += 1024) {
        // Sizes grow in steps of 1024 bytes up to 16 MiB. If the query never fits, no query is
        // saved.
        mmHandle h = mmAlloc(size, mmBLOCK | mmZERO, cHL_CATEGORY, 0);
        auto* b = static_cast<char*>(mmGetPtr(h));
        se->GetQuery(b, size);
        if (b[size - 2] == 0) {
          d->savedQuery = h;
          break;
        }
        mmFree(h);
      }
      se->DeActivate();
    }
    if (re != nullptr) {
      re->Activate();
      re->GetHitInfo(&d->savedHit, "*A");
      d->savedMarkup = re->GetMarkup();
      re->DeActivate();
    }
    database->DeActivate();
    return true;
  }

  // The saved query is run again only when non-empty. The saved hit's Word and Record then rebuild
  // a locator, with the id cut and terminated to the locator's width, and the saved markup is put
  // back.
  bool RestoreSearch(VDB* database) override {
    if (!Active() || !Single(database)) return false;
    HelperData* d = Data();
    if (!database->Activate()) return false;
    SE* se = database->Search;
    RE* re = database->Records;
    const char* query = d->savedQuery != mmHNULL ? static_cast<const char*>(mmGetPtr(d->savedQuery)) : "";
    if (se != nullptr && query[0] != 0) {
      se->Activate();
      se->SetQuery(query);
      se->Register();
      SearchCounts counts{};
      se->Search(&counts, 1, 0);
      se->Unregister();
      se->DeActivate();
    }
    if (re != nullptr) {
      re->Activate();
      RecordLocator locator{};
      std::memcpy(locator.DatabaseId, d->savedHit.Word, std::min(sizeof locator.DatabaseId, sizeof d->savedHit.Word));
      locator.DatabaseId[sizeof locator.DatabaseId - 1] = 0;
      locator.Record = d->savedHit.Record;
      re->SetRecordSet(&locator);
      re->SetMarkup(d->savedMarkup);
      re->DeActivate();
    }
    database->DeActivate();
    return true;
  }

 private:
  HelperData* Data() { return static_cast<HelperData*>(mmGetPtr(PrivateHandle)); }
  bool Active() { return CoreAssertActive(this); }

  bool Single(VDB* database) {
    if (database == nullptr) return false;
    bool one = database->Count() == 1;
    CoreAssertText(one, "vdbObj->Count(vdbObj) == 1");
    return one;
  }

  bool Targeted() {
    HelperData* d = Data();
    return d->databaseId[0] != 0 || d->family[0] != 0;
  }

  bool Matches(Config* config) {
    HelperData* d = Data();
    return HotlinkMatchesDatabase(config, d->databaseId, d->family, d->dateRange);
  }

  // An empty field reads as null with length 0, the same as when inactive.
  const char* Fixed(const char* text, uint32_t* length) {
    if (length) *length = 0;
    if (!Active() || text[0] == 0) return nullptr;
    if (length) *length = static_cast<uint32_t>(std::strlen(text));
    return text;
  }

  // A slot is locked on first read and stays locked until Reset, so the pointer stays valid until
  // the next SetLink or Destroy.
  const char* Text(int slot, uint32_t* length) {
    if (length) *length = 0;
    if (!Active()) return nullptr;
    TextSlot& t = Data()->texts[slot];
    if (t.handle == mmHNULL) return nullptr;
    if (!t.locked) {
      mmLock(t.handle);
      t.locked = true;
    }
    if (length) *length = t.length;
    return static_cast<const char*>(mmGetPtr(t.handle));
  }

  static void Read(HelperData* d, View s) {
    size_t at = FindMarker(s, 'D');
    // The D text runs to the next ESC. The E text runs to '(' or ESC, and a following '(' opens
    // the date range up to ')' or ESC.
    if (at != View::npos) CopyText(d->databaseId, sizeof d->databaseId, Field(s, at + 2, "\x1b", s.size()));
    at = FindMarker(s, 'E');
    if (at != View::npos) {
      View family = Field(s, at + 2, "(\x1b", s.size());
      CopyText(d->family, sizeof d->family, family);
      size_t open = at + 2 + family.size();
      if (open < s.size() && s[open] == '(')
        CopyText(d->dateRange, sizeof d->dateRange, Field(s, open + 1, ")\x1b", s.size()));
    }
    at = FindMarker(s, 'Q');
    // Q is read from at most 11 bytes and M from at most 15, with M also ending at ';'.
    if (at != View::npos) d->qValue = SignedNumber(Field(s, at + 2, "\x1b", 11));
    at = FindMarker(s, 'M');
    if (at != View::npos) d->mValue = SignedNumber(Field(s, at + 2, ";\x1b", 15));
    TypeMarker(s, &d->linkType);

    for (int c = 0; c < cCOMMANDS; c++) {
      View text;
      if (!CommandText(s, c, &text)) continue;
      // A SHOW text starting with a quote loses its first and last byte: "\"ab\"" becomes "ab",
      // and a lone quote becomes empty.
      if (c == cSHOW && !text.empty() && text[0] == '"') text = text.size() >= 2 ? text.substr(1, text.size() - 2) : View{};
      Keep(&d->texts[c], text);
      if (c == cGOTO) {
        View rest = text;
        d->gotoFound = true;
        // GOTO must hold three comma-separated numbers; "3,4,9" sets the triple and gotoFound. A
        // missing number or comma clears gotoFound but keeps the numbers read so far.
        for (int k = 0; k < 3; k++) {
          size_t used;
          d->gotoNumbers[k] = Number(rest, &used);
          bool last = k == 2;
          if (used == 0 || (!last && (used >= rest.size() || rest[used] != ','))) {
            d->gotoFound = false;
            break;
          }
          rest = rest.substr(std::min(used + 1, rest.size()));
        }
      }
    }
    at = FindMarker(s, 'P');
    // The payload starts four bytes after the P marker and runs to the next ESC 0xF0 pair or to
    // the end.
    if (at != View::npos && at + 4 <= s.size()) {
      View payload = s.substr(at + 4);
      size_t end = payload.find("\x1b\xf0");
      Keep(&d->texts[sPAYLOAD], payload.substr(0, end));
    }

    View first;
    int kind = -1;
    // The command kind comes from the first command, and only for link types 0 to 2. An M value of
    // 42 overrides it.
    if (d->linkType <= 2 && CommandText(s, -1, &first, &kind))
      d->commandKind = kind == cSEARCH ? cHL_KIND_SEARCH : (kind == cBOS || kind == cLITERAL) ? cHL_KIND_RECORD : cHL_KIND_NONE;
    if (d->mValue == 42) d->commandKind = cHL_KIND_M42;
  }
};

// Helper adds no data of its own; its state lives in the block behind PrivateHandle.
static_assert(sizeof(Helper) == sizeof(HotlinkHelper), "a helper lives in the caller's object");

}  // namespace

// Constructs a helper in caller memory of HotlinkHelper's size, while HotlinkHelperCreate
// allocates one instead.
HotlinkHelper* HotlinkHelperPtrCreate(void* object) { return CorePtrConstruct<Helper>(object); }

mmHandle HotlinkHelperCreate(void) { return CoreObjectCreate<Helper>(cHL_CATEGORY); }
