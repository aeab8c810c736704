/*
 * Builds translation environments in memory-manager handles, makes one current, runs text through
 * its maps and frees them by reference count. CteCreate reads the database Config to size a table
 * of numbered plus standard transformations, compiles the standard ones at once and fills the
 * field-text and field lists. CteSelect sets the globals gCurrent and gCurrentHandle and applies
 * "f=" and "t=" settings to the chosen environment. CteTranslate, CteNext and CteReset work on
 * whatever is current, and numbered maps are compiled only when first asked for. CteRelease clears
 * the globals when it frees the current or default environment, and CteClassTable finds an
 * environment through the handle CteStoreHandle put in "CT0".
 */
#include "lib/db/local/transenv.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/object.h"
#include "lib/base/native.h"
#include "lib/util/config.h"
#include "lib/util/xcmap.h"

namespace {

constexpr int cCTE_CATEGORY = 13;
constexpr size_t cNAME_MAX = 27;

// Names of the standard transformations by slot, and the slot each row of ":56" gives them.
const char* const kStandardNames[cCTE_STANDARD] = {"cteNonAlpha", "cteNonNum", "cteLangTrans", "cteIndex", "", ""};
// Row 0 is used when ":56" is 0 and row 1 otherwise; an entry indexes kStandardNames, and -1 or an
// empty name leaves that slot without a map. For example, in row 0 slots 0 and 2 get no map and
// slot 1 compiles "I1.DEF.cteNonNum".
const int kStandardRows[2][cCTE_STANDARD] = {{-1, 1, -1, 3, 4, 5}, {0, 1, 2, 3, 4, 5}};

// gCurrent is the locked environment of gCurrentHandle; CteRelease resets both when it frees that
// environment.
CteEnvironment* gCurrent = nullptr;
mmHandle gCurrentHandle = mmHNULL;
// The first environment CteCreate allocates; returned, with its count raised, for databases
// without numbered transformations.
mmHandle gDefault = mmHNULL;
// Shared by every CteTranslate call that passes no output, so each such call overwrites the last
// result.
char gStatic[cCTE_STATIC_BUFFER];

// Runs `body` with the database Config locked and active.
template <class Body>
auto WithConfig(mmHandle database, Body&& body) {
  // The Config is unlocked before the result is returned, so a body should answer values copied
  // out of it rather than pointers into it.
  Config* config = static_cast<Config*>(mmLock(database));
  ConfigActivate(config);
  auto result = body(config);
  ConfigDeActivate(config);
  mmUnlock(database);
  return result;
}

// The numbers of a comma- or blank-separated list.
std::vector<int32_t> NumberList(const char* text) {
  std::vector<int32_t> out;
  if (text == nullptr) return out;
  const char* p = text;
  while (*p) {
    while (*p == ',' || *p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    char* end = nullptr;
    // For "3, 5x,7" this reads 3, then 5, fails on "x" and skips to the comma, then reads 7,
    // giving {3, 5, 7}; values are cut to 32 bits by the cast.
    long v = std::strtol(p, &end, 10);
    if (end == p) {  // not a number: skip the element
      while (*p && *p != ',') ++p;
      continue;
    }
    out.push_back(static_cast<int32_t>(v));
    p = end;
  }
  return out;
}

// Replaces a list held in a handle by `numbers`.
void SetList(mmHandle* handle, int32_t** list, uint32_t* count, const std::vector<int32_t>& numbers) {
  // The old list is unlocked and freed first; the new one stays locked, and an empty list still
  // gets one zeroed number with a count of 0.
  if (*handle != mmHNULL) {
    mmUnlock(*handle);
    mmFree(*handle);
  }
  size_t n = numbers.empty() ? 1 : numbers.size();
  *list = static_cast<int32_t*>(CoreLockAlloc(handle, static_cast<uint32_t>(n * sizeof(int32_t)), mmBLOCK | mmZERO,
                                             cCTE_CATEGORY, 0));
  if (!numbers.empty()) std::memcpy(*list, numbers.data(), numbers.size() * sizeof(int32_t));
  *count = static_cast<uint32_t>(numbers.size());
}

Trie* CompileItem(Config* config, const char* tag) {
  const char* definition = ConfigGetItem(config, tag);
  if (definition == nullptr || *definition == 0) return nullptr;
  std::string copy(definition);  // the value's address lasts only until the next call
  Trie* map = XcMapCompile(copy.c_str());
  // Each compiled map holds one reference, which FreeEnvironment releases; a missing or empty
  // definition gives null without compiling.
  if (map != nullptr) XcMapAddRef(map);
  return map;
}

// A settings name: up to 27 characters, upper-cased.
std::string SettingName(const char* p, size_t n) {
  // For example "title" becomes "TITLE", and a 30-character name keeps its first 27 characters.
  std::string name(p, n < cNAME_MAX ? n : cNAME_MAX);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

// Releases every map in all noftrans slots, standard ones included, then the three list handles;
// the environment's own handle is freed by CteRelease.
void FreeEnvironment(CteEnvironment* env) {
  for (uint32_t i = 0; i < env->noftrans; ++i)
    if (env->transform[i].map != nullptr) XcMapRelease(env->transform[i].map);
  for (mmHandle h : {env->tableHandle, env->fieldHandle, env->textHandle}) {
    if (h != mmHNULL) {
      mmUnlock(h);
      mmFree(h);
    }
  }
}

}  // namespace

CteEnvironment* CteCurrent(void) { return gCurrent; }

mmHandle CteCreate(mmHandle database) {
  if (CoreDebug) NativeDebug("\nmemory in use=%ld\nCreate a translation environment", static_cast<long>(mmNBytes(0x200)));
  int32_t numbered = database == mmHNULL ? 0 : WithConfig(database, [](Config* c) {
    return ConfigGetNumericValue(c, "N01", 0);
  });
  // Outside 1 to 0x10000 no environment is built; when no default exists yet null is returned and
  // no count changes.
  if (numbered < 1 || numbered > 0x10000) {
    if (gDefault != mmHNULL) static_cast<CteEnvironment*>(mmGetPtr(gDefault))->refCount++;
    if (CoreDebug) NativeDebug("...environment created (default)");
    return gDefault;
  }
  // The environment stays locked until CteRelease, which is why pointers to it are kept in
  // gCurrent.
  mmHandle h = mmAlloc(sizeof(CteEnvironment), mmBLOCK | mmZERO, cCTE_CATEGORY, 0);
  auto* env = static_cast<CteEnvironment*>(mmLock(h));
  env->refCount = 1;
  env->database = database;
  env->numbered = numbered;
  // With N01 = 10 the table has 16 slots: 0 to 9 compiled on demand from "N02.<n>", 10 to 15 the
  // standard ones.
  env->noftrans = static_cast<uint32_t>(numbered) + cCTE_STANDARD;
  env->transform = static_cast<CteTransform*>(CoreLockAlloc(&env->tableHandle, env->noftrans * sizeof(CteTransform),
                                                            mmBLOCK | mmZERO, cCTE_CATEGORY, 0));
  WithConfig(database, [&](Config* c) {
    int32_t row = ConfigGetNumericValue(c, ":56", 1) == 0 ? 0 : 1;
    for (uint32_t s = 0; s < cCTE_STANDARD; ++s) {
      CteTransform& t = env->transform[env->numbered + s];
      // Marked compiled even when it has no name, so CteGetTransformation never looks up "N02.<n>"
      // for a standard slot.
      t.compiled = 1;
      int name = kStandardRows[row][s];
      if (name < 0 || *kStandardNames[name] == 0) continue;
      std::string tag = std::string("I1.DEF.") + kStandardNames[name];
      t.map = CompileItem(c, tag.c_str());
    }
    // The default numbered + 3 is standard slot 3, which both rows give "cteIndex"; with N01 = 10
    // it is 13.
    env->indexValue = ConfigGetNumericValue(c, "N06", numbered + 3);
    // The field-text list: the distinct numbers of the "N03.<name>" lists of CTE.FTXT's names.
    std::vector<int32_t> text;
    std::string names = ConfigGetStringValue(c, "CTE.FTXT", "");
    size_t pos = 0;
    // Using <= lets a final name without a trailing comma be read; an empty list or trailing comma
    // yields an empty name, which is skipped.
    while (pos <= names.size()) {
      size_t comma = names.find(',', pos);
      if (comma == std::string::npos) comma = names.size();
      std::string name = names.substr(pos, comma - pos);
      pos = comma + 1;
      while (!name.empty() && name.front() == ' ') name.erase(0, 1);
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name.empty()) continue;
      std::string tag = "N03." + name;
      for (int32_t v : NumberList(ConfigGetItem(c, tag.c_str()))) {
        bool seen = false;
        for (int32_t w : text) seen = seen || w == v;
        // Duplicates are dropped and at most 128 numbers kept, in order of first appearance.
        if (!seen && text.size() < cCTE_FIELD_LIST_MAX) text.push_back(v);
      }
    }
    // With no list the default is numbered + 2, standard slot 2.
    if (text.empty()) text.push_back(numbered + 2);
    SetList(&env->textHandle, &env->textList, &env->textCount, text);
    SetList(&env->fieldHandle, &env->fieldList, &env->fieldCount, text);
    return 0;
  });
  // "t=" settings in CteSelect replace this starting value.
  env->fieldValue = env->indexValue;
  if (gDefault == mmHNULL) gDefault = h;
  if (CoreDebug) NativeDebug("...environment created ");
  return h;
}

void CteSelect(mmHandle handle, const char* settings) {
  // With no default either, gCurrent becomes null and the settings are ignored.
  if (handle == mmHNULL) handle = gDefault;
  gCurrentHandle = handle;
  gCurrent = handle == mmHNULL ? nullptr : static_cast<CteEnvironment*>(mmGetPtr(handle));
  if (gCurrent == nullptr || settings == nullptr) return;
  CteEnvironment* env = gCurrent;
  const char* p = settings;
  while (*p) {
    while (*p == ',' || *p == ' ') ++p;
    if (!*p) break;
    // The key is the item's first character, and a name is taken only when the second is "=";
    // "f=title,t=x" gives key f with "TITLE", then key t with "X". Other keys are skipped.
    char key = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    const char* end = std::strchr(p, ',');
    size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
    std::string name;
    if (len >= 2 && p[1] == '=') name = SettingName(p + 2, len - 2);
    p += len;
    if (key == 'f') {
      // At most 15 characters are kept, plus the NUL.
      std::snprintf(env->lastField, sizeof env->lastField, "%s", name.c_str());
      std::vector<int32_t> list;
      // A bare "f" or "f=" restores the field-text list built by CteCreate.
      if (name.empty()) {
        list.assign(env->textList, env->textList + env->textCount);
      } else {
        std::string tag = "N03." + name;
        // A name without an "N03." item gives an empty list, so the "l" recipe letter then yields
        // -1.
        list = WithConfig(env->database, [&](Config* c) { return NumberList(ConfigGetItem(c, tag.c_str())); });
      }
      SetList(&env->fieldHandle, &env->fieldList, &env->fieldCount, list);
      // The cycle restarts so CteNext and "l" begin at the new list's first entry.
      env->cycle = 0;
    } else if (key == 't') {
      std::string tag = "N02." + name;
      env->fieldValue = WithConfig(env->database, [&](Config* c) {
        // An unknown "N02." name falls back to the index value.
        return ConfigGetNumericValue(c, tag.c_str(), env->indexValue);
      });
    }
  }
}

bool CteNext(void) {
  CoreAssertText(gCurrent != NULL, "cteCurrent != NULL");
  if (gCurrent == nullptr) return false;
  // With three entries the cycle goes 0 to 1 (true), to 2 (true), back to 0 (false); with zero or
  // one entry it always answers false.
  if (++gCurrent->cycle >= gCurrent->fieldCount) gCurrent->cycle = 0;
  return gCurrent->cycle != 0;
}

void CteReset(void) {
  CoreAssertText(gCurrent != NULL, "cteCurrent != NULL");
  if (gCurrent != nullptr) gCurrent->cycle = 0;
}

Trie* CteGetTransformation(CteEnvironment* env, int32_t number) {
  if (env == nullptr || number < 0 || static_cast<uint32_t>(number) >= env->noftrans) {
    NativeAssert("number >= 0 && number < (sint) env -> noftrans", __FILE__, __LINE__);
    return nullptr;
  }
  CteTransform& t = env->transform[number];
  // Compiled once: a failed or missing definition is also marked compiled, so it is not looked up
  // again.
  if (!t.compiled) {
    t.compiled = 1;
    char tag[32];
    std::snprintf(tag, sizeof tag, "N02.%d", number);
    t.map = WithConfig(env->database, [&](Config* c) { return CompileItem(c, tag); });
  }
  return t.map;
}

char* CteTranslate(char* output, uint32_t length, const char* input, const char* recipe) {
  if (output == nullptr) {
    output = gStatic;
    if (length > sizeof gStatic) length = sizeof gStatic;  // the static buffer is never overrun
  }
  // A zero length leaves the output untouched, without even a NUL.
  if (length == 0) return output;
  std::string text = input ? input : "";
  std::vector<char> work(length);
  for (const char* r = recipe ? recipe : ""; *r;) {
    char letter = *r++;
    int32_t number = -1;
    CteEnvironment* env = gCurrent;
    switch (letter) {
      case 'f': number = env ? env->fieldValue : -1; break;
      case 'i': number = env ? env->indexValue : -1; break;
      case 'l': number = env && env->fieldCount ? env->fieldList[env->cycle] : -1; break;
      case 'n': {
        char* end = nullptr;
        // "n12i" applies transformation 12 and then the index value; "n" without digits gives -1,
        // which CteGetTransformation rejects with an assertion.
        long v = std::strtol(r, &end, 10);
        if (end == r) v = -1;
        r = end;
        number = static_cast<int32_t>(v);
        break;
      }
      default:
        NativeAssert("invalid translation recipe letter", __FILE__, __LINE__);
        // Only the offending letter is skipped; the rest of the recipe still runs.
        continue;
    }
    // Without a current environment the recipe is consumed and the text passes through unchanged.
    if (env == nullptr) continue;
    Trie* map = CteGetTransformation(env, number);
    if (map == nullptr) continue;
    XcMapTranslate(map, work.data(), text.c_str(), length);
    // Each map's output becomes the next step's input, so steps apply in recipe order.
    text = work.data();
  }
  // With length 5, "abcdefg" comes out as "abcd" and a NUL.
  size_t n = text.size() < length - 1 ? text.size() : length - 1;
  std::memcpy(output, text.data(), n);
  output[n] = 0;
  return output;
}

void CteRelease(mmHandle handle) {
  if (handle == mmHNULL) handle = gDefault;
  if (handle == mmHNULL) return;
  auto* env = static_cast<CteEnvironment*>(mmGetPtr(handle));
  // Only the last reference frees anything; earlier releases just count down.
  if (env->refCount > 1) {
    --env->refCount;
    return;
  }
  CoreAssertText(env->transform != NULL, "erase -> transform != NULL");
  FreeEnvironment(env);
  // Clearing the globals keeps CteCurrent and CteTranslate from reaching a freed environment.
  if (gCurrentHandle == handle) {
    gCurrentHandle = mmHNULL;
    gCurrent = nullptr;
  }
  if (gDefault == handle) gDefault = mmHNULL;
  mmUnlock(handle);
  mmFree(handle);
}

void CteStoreHandle(Config* database, mmHandle env) {
  uint64_t word = reinterpret_cast<uintptr_t>(env);
  ConfigStoreItem(database, "CT0", &word, sizeof word);
}

bool CteClassTable(Config* database, const char* item) {
  std::string tag = std::string(item) + ".T";
  // Only numbers above N01 pass, that is the standard slots; a missing "<item>.T" reads as -1 and
  // fails here.
  int32_t numbered = ConfigGetNumericValue(database, "N01", 0);
  int32_t number = ConfigGetNumericValue(database, tag.c_str(), -1);
  if (number <= numbered) return false;
  // "CT0" must be exactly the eight bytes CteStoreHandle writes.
  if (ConfigGetItemLength(database, "CT0") != static_cast<int32_t>(sizeof(uint64_t))) return false;
  uint64_t word = 0;
  std::memcpy(&word, ConfigGetItem(database, "CT0"), sizeof word);
  mmHandle handle = reinterpret_cast<mmHandle>(static_cast<uintptr_t>(word));
  if (handle == mmHNULL) return false;
  auto* env = static_cast<CteEnvironment*>(mmGetPtr(handle));
  if (static_cast<uint32_t>(number) >= env->noftrans) return false;
  Trie* map = CteGetTransformation(env, number);
  // Bytes 0 and 256 stay 0, the last ending the table; a null map sets every byte 1 to 255 to 1.
  unsigned char table[257] = {};
  for (int b = 1; b < 256; ++b) {
    char in[2] = {static_cast<char>(b), 0};
    char out[64];
    table[b] = map == nullptr || *XcMapTranslate(map, out, in, sizeof out) != 0 ? 1 : 0;
  }
  ConfigStoreItem(database, item, table, sizeof table);
  return true;
}
