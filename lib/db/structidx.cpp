// Structure-index records: building them from definitions, nested and qualified look-ups,
// and the merging of group members' definitions.
#include "lib/db/structidx.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "lib/db/vdb.h"
#include "lib/base/mm.h"
#include "lib/util/miscutil.h"

namespace {

// Category passed to mmAlloc for both kinds of block this file allocates, texts in NewText and
// records in NewRecord.
constexpr int cSI_CATEGORY = 9;
constexpr char cDEFINITION[] = "StructureDefinition.";
constexpr size_t cDEFINITION_LENGTH = sizeof cDEFINITION - 1;  // 20
constexpr char cRECORD[] = ":SI.";
constexpr char cHAS[] = ":HasStructureIndexes";
// The suffix keeps at most 119 characters of the "L07" item, so with its leading colon it is at
// most 120 characters long.
constexpr size_t cFAMILY_MAX = 119;

// Copies the string with its terminator into a memory-manager block; null in gives null out, so an
// absent Config item leaves the record field null.
char* NewText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  auto* p = static_cast<char*>(mmAlloc(static_cast<uint32_t>(n), mmBLOCK, cSI_CATEGORY, 0));
  std::memcpy(p, text, n);
  return p;
}

// Nulls the reference after freeing, so a second FreeText on the same field does nothing.
void FreeText(char*& text) {
  if (text != nullptr) mmFree(text);
  text = nullptr;
}

// The loops below treat six consecutive text pointers starting at ShortName as an array; slot i
// matches names[i] in BuildRecord.
char** Texts(StructureIndexInfo* r) { return &r->ShortName; }

// Zeroed, so every text pointer is null and Composed is 0 until set.
StructureIndexInfo* NewRecord() {
  return static_cast<StructureIndexInfo*>(mmAlloc(sizeof(StructureIndexInfo), mmBLOCK | mmZERO, cSI_CATEGORY, 0));
}

// For example, "Para" is kept under ":SI.Para".
std::string Tag(const char* name) { return std::string(cRECORD) + name; }

// The Config holds the record's address as pointer-sized bytes, not the record itself; freeing
// goes through SIFreeStructureIndex.
void StoreRecord(Config* config, const char* name, StructureIndexInfo* record) {
  ConfigStoreItem(config, Tag(name).c_str(), &record, sizeof record);
}

// An item whose length is not exactly pointer-sized is treated as absent, so only values written
// by StoreRecord are read back as addresses.
StructureIndexInfo* StoredRecord(Config* config, const char* name) {
  if (ConfigGetItemLength(config, Tag(name).c_str()) != static_cast<int32_t>(sizeof(StructureIndexInfo*)))
    return nullptr;
  const char* v = ConfigGetItem(config, Tag(name).c_str());
  if (v == nullptr) return nullptr;
  StructureIndexInfo* r;
  std::memcpy(&r, v, sizeof r);
  return r;
}

// ":" alone when the "L07" item is absent.
std::string Suffix(Config* config) {
  const char* family = ConfigGetItem(config, "L07");
  std::string s = ":";
  if (family != nullptr) s += std::string(family).substr(0, cFAMILY_MAX);
  return s;
}

// "@@" before every element that lacks "@", the set suffix before every "." or "," and at the end.
std::string RewriteElements(const char* elements, const std::string& suffix) {
  std::string out;
  bool start = true;
  // For example, "a.@b,c" with suffix ":X" gives "@@a:X.@b:X,@@c:X"; an empty list gives just
  // ":X", with no "@@".
  for (const char* p = elements; *p; p++) {
    if (start && *p != '@') out += "@@";
    start = false;
    if (*p == '.' || *p == ',') {
      out += suffix;
      start = true;
    }
    out += *p;
  }
  out += suffix;
  return out;
}

// The value is loaded into a temporary Config with ',' as separator, and the six fields are taken
// from it by name. ShortName defaults to the definition's name. Elements defaults to one element,
// so "Para" with suffix ":X" gives "@@Para:X".
StructureIndexInfo* BuildRecord(const char* name, const char* value, const std::string& suffix) {
  static const char* const names[6] = {"ShortName", "LongName", "Description", "HelpTagName", "Elements", "Universal"};
  StructureIndexInfo* r = NewRecord();
  Config pairs;
  ConfigPtrCreate(&pairs);
  ConfigActivate(&pairs);
  ConfigObjectLoadFromString(&pairs, value, ',');
  for (int i = 0; i < 6; i++) Texts(r)[i] = NewText(ConfigGetItem(&pairs, names[i]));
  ConfigDeActivate(&pairs);
  ConfigDestroy(&pairs);
  if (r->ShortName == nullptr) r->ShortName = NewText(name);
  std::string elements = r->Elements == nullptr ? "@@" + std::string(r->ShortName) + suffix
                                                : RewriteElements(r->Elements, suffix);
  // The unrewritten Elements text is freed and replaced by the rewritten copy.
  FreeText(r->Elements);
  r->Elements = NewText(elements.c_str());
  return r;
}

// The records of the Config, in item order: {tag, record}.
std::vector<std::pair<std::string, StructureIndexInfo*>> Records(Config* config) {
  std::vector<std::pair<std::string, StructureIndexInfo*>> out;
  const char* value;
  uint32_t length;
  // Same filter as StoredRecord. The snapshot lets SITerminateStructureIndexInformation delete
  // items after the walk rather than during it.
  for (const char* tag = ConfigFirstItem(config, &value, &length); tag; tag = ConfigNextItem(config, &value, &length)) {
    if (std::strncmp(tag, cRECORD, 4) != 0 || length != sizeof(StructureIndexInfo*)) continue;
    StructureIndexInfo* r;
    std::memcpy(&r, value, sizeof r);
    out.emplace_back(tag, r);
  }
  return out;
}

}  // namespace

// Takes every item whose tag is longer than 20 characters and begins, in any case, with
// "StructureDefinition."; the rest of the tag is the definition's name. Records are built only
// after the walk ends, so no ":SI." items are added while walking.
void SIInitializeStructureIndexInformation(Config* config) {
  ConfigActivate(config);
  std::vector<std::pair<std::string, std::string>> definitions;
  const char* value;
  uint32_t length;
  for (const char* tag = ConfigFirstItem(config, &value, &length); tag; tag = ConfigNextItem(config, &value, &length)) {
    if (std::strlen(tag) <= cDEFINITION_LENGTH || ut_strnicmp(tag, cDEFINITION, cDEFINITION_LENGTH) != 0) continue;
    if (value == nullptr || length == 0) continue;
    // The value is copied only up to its first NUL within length, so a value without a terminator
    // still ends at length.
    definitions.emplace_back(tag + cDEFINITION_LENGTH, std::string(value, strnlen(value, length)));
  }
  std::string suffix = Suffix(config);
  bool any = false;
  for (const auto& [name, text] : definitions) {
    StructureIndexInfo* r = BuildRecord(name.c_str(), text.c_str(), suffix);
    // Records are keyed by ShortName, not by the definition's name, so a later definition with the
    // same ShortName frees and replaces the earlier record.
    StructureIndexInfo* old = StoredRecord(config, r->ShortName);
    if (old != nullptr) SIFreeStructureIndex(old);
    StoreRecord(config, r->ShortName, r);
    any = true;
  }
  // Stored with length 2 so that the NUL is kept. Without this marker, SILookupStructureIndex
  // answers null at once.
  if (any) ConfigStoreItem(config, cHAS, "1", 2);
  ConfigDeActivate(config);
}

// Frees every stored record, composed ones included, and removes their items and the marker.
void SITerminateStructureIndexInformation(Config* config) {
  ConfigActivate(config);
  for (auto& [tag, r] : Records(config)) {
    SIFreeStructureIndex(r);
    ConfigDeleteItem(config, tag.c_str());
  }
  ConfigDeleteItem(config, cHAS);
  ConfigDeActivate(config);
}

// The answer points at a record held by a Config, not a copy. A plain name is looked up directly.
// A name with a "." is split into parts, even if it also has a colon. Otherwise, a name with a
// colon is resolved here when its part after the colon matches "L07"; if not, it is looked for in
// the other members of the database.
StructureIndexInfo* SILookupStructureIndex(Config* config, const char* name, VDB* database, int* error) {
  int ignored;
  if (error == nullptr) error = &ignored;
  *error = 0;
  if (config == nullptr || name == nullptr) return nullptr;
  ConfigActivate(config);
  StructureIndexInfo* answer = nullptr;
  if (ConfigGetItem(config, cHAS) == nullptr) {
    ConfigDeActivate(config);
    return nullptr;
  }
  answer = StoredRecord(config, name);
  if (answer == nullptr) {
    const char* colon = std::strchr(name, ':');
    if (std::strchr(name, '.') != nullptr) {
      std::string joined;
      std::string whole = name;
      size_t at = 0;
      bool ok = true;
      while (ok) {
        size_t dot = whole.find('.', at);
        std::string part = whole.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        // Each part may itself be a colon-qualified name. On failure, the error is the first
        // failing part's, or cSI_NOT_FOUND.
        StructureIndexInfo* r = SILookupStructureIndex(config, part.c_str(), database, error);
        if (r == nullptr) {
          if (*error == 0) *error = cSI_NOT_FOUND;
          ok = false;
        } else if (!SIIsNestable(r)) {
          *error = cSI_NOT_NESTABLE;
          ok = false;
        } else {
          if (!joined.empty()) joined += ".";
          // For example, "A.B" with elements "@@A:X" and "@@B:X" gives "@@A:X.@@B:X".
          joined += r->Elements;
        }
        if (dot == std::string::npos) break;
        at = dot + 1;
      }
      if (ok) {
        answer = NewRecord();
        answer->ShortName = NewText(name);
        answer->Elements = NewText(joined.c_str());
        answer->Composed = 1;
        // Cached under the whole name and marked Composed, so a repeated look-up finds it directly
        // and enumeration skips it.
        StoreRecord(config, name, answer);
      }
    } else if (colon != nullptr) {
      const char* family = ConfigGetItem(config, "L07");
      std::string own = family ? family : "";
      if (ut_stricmp(colon + 1, own.c_str()) == 0) {
        std::string part(name, colon - name);
        answer = SILookupStructureIndex(config, part.c_str(), database, error);
      } else if (database != nullptr && database->Count() > 1) {
        for (uint32_t i = 0; i < database->Count() && answer == nullptr; i++) {
          VDB* m = database->GetMember(i);
          if (m == nullptr || m->DI == nullptr || m->DI == config) continue;
          int e = 0;
          answer = SILookupStructureIndex(m->DI, name, nullptr, &e);
        }
        *error = answer ? 0 : cSI_NOT_FOUND;
      } else {
        *error = cSI_NOT_FOUND;
      }
    } else {
      *error = cSI_NOT_FOUND;
    }
  }
  ConfigDeActivate(config);
  return answer;
}

// Deep copy of the six texts and the Composed flag.
StructureIndexInfo* SICopyStructureIndex(const StructureIndexInfo* record) {
  if (record == nullptr) return nullptr;
  StructureIndexInfo* r = NewRecord();
  for (int i = 0; i < 6; i++) Texts(r)[i] = NewText((&record->ShortName)[i]);
  r->Composed = record->Composed;
  return r;
}

// Removes no Config item; callers that keep records in a Config delete or overwrite the item
// themselves.
void SIFreeStructureIndex(StructureIndexInfo* record) {
  if (record == nullptr) return;
  for (int i = 0; i < 6; i++) FreeText(Texts(record)[i]);
  mmFree(record);
}

namespace {

// Carries on the Config's item walk from the given item. Non-record items and Composed records are
// skipped, so enumeration yields only built or merged records. Answers null at the end.
StructureIndexInfo* WalkFrom(Config* config, const char* tag, const char* value, uint32_t length) {
  for (; tag; tag = ConfigNextItem(config, &value, &length)) {
    if (std::strncmp(tag, cRECORD, 4) != 0 || length != sizeof(StructureIndexInfo*)) continue;
    StructureIndexInfo* r;
    std::memcpy(&r, value, sizeof r);
    if (!r->Composed) return r;
  }
  return nullptr;
}

}  // namespace

StructureIndexInfo* SIFirstStructureIndex(Config* config) {
  const char* value;
  uint32_t length;
  const char* tag = ConfigFirstItem(config, &value, &length);
  return WalkFrom(config, tag, value, length);
}

// Resumes from the Config's current item, so it follows SIFirstStructureIndex or an earlier
// SINextStructureIndex on the same Config.
StructureIndexInfo* SINextStructureIndex(Config* config) {
  const char* value;
  uint32_t length;
  const char* tag = ConfigNextItem(config, &value, &length);
  return WalkFrom(config, tag, value, length);
}

const char* SIGetShortName(const StructureIndexInfo* r) { return r ? r->ShortName : nullptr; }
const char* SIGetLongName(const StructureIndexInfo* r) { return r ? r->LongName : nullptr; }
const char* SIGetDescription(const StructureIndexInfo* r) { return r ? r->Description : nullptr; }
const char* SIGetHelpTopicName(const StructureIndexInfo* r) { return r ? r->HelpTagName : nullptr; }
const char* SIGetElements(const StructureIndexInfo* r) { return r ? r->Elements : nullptr; }
// Nestable means exactly one comma-free element list; "@@A:X" is nestable, "@@A:X,@@B:Y" is not.
bool SIIsNestable(const StructureIndexInfo* r) { return r && r->Elements && std::strchr(r->Elements, ',') == nullptr; }
bool SIIsUniversal(const StructureIndexInfo* r) { return r && r->Universal && r->Universal[0] == '1'; }

// For each member record with the same ShortName as a group record, the member's elements are
// appended after a ","; "@@P:X" and "@@P:Y" give "@@P:X,@@P:Y", which is no longer nestable. Other
// records are copied into the group. Merging the same member twice appends its elements again.
void SIInitializeGroupStructureIndexInformation(Config* group, VDB* member) {
  if (group == nullptr || member == nullptr || member->DI == nullptr) return;
  ConfigActivate(group);
  ConfigActivate(member->DI);
  auto records = Records(member->DI);
  for (auto& [tag, r] : records) {
    // Composed records, made by dotted look-ups, are not merged.
    if (r->Composed || r->ShortName == nullptr) continue;
    StructureIndexInfo* mine = StoredRecord(group, r->ShortName);
    if (mine != nullptr) {
      std::string elements = std::string(mine->Elements ? mine->Elements : "") + "," + (r->Elements ? r->Elements : "");
      FreeText(mine->Elements);
      mine->Elements = NewText(elements.c_str());
    } else {
      StoreRecord(group, r->ShortName, SICopyStructureIndex(r));
      ConfigStoreItem(group, cHAS, "1", 2);
    }
  }
  ConfigDeActivate(member->DI);
  ConfigDeActivate(group);
}
