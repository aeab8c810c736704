// Character translation settings and cooked text.
#include "lib/db/charset.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/util/miscutil.h"

namespace {

constexpr int cTEXT_CATEGORY = 9;
constexpr size_t cCHARSET_MAX = 30;

// Config item name of the map translating set `from` to set `to`, for example "ct.A.B" for A and
// B.
std::string PairTag(const char* from, const char* to) { return std::string("ct.") + from + "." + to; }

// The map pointer is stored as the item's raw bytes, so an item of any other length is not taken
// for a map.
Trie* StoredMap(Config* c, const std::string& tag) {
  if (ConfigGetItemLength(c, tag.c_str()) != static_cast<int32_t>(sizeof(Trie*))) return nullptr;
  const char* v = ConfigGetItem(c, tag.c_str());
  if (v == nullptr) return nullptr;
  Trie* t;
  std::memcpy(&t, v, sizeof t);
  return t;
}

// An absent item gives an empty name, and a longer value is cut to 30 characters.
std::string Charset(Config* c, const char* tag) {
  const char* v = ConfigGetItem(c, tag);
  return v ? std::string(v).substr(0, cCHARSET_MAX) : std::string();
}

}  // namespace

uint32_t VDBSetClientTransformation(VDB* vdb, const char* from, const char* to, const char* definition) {
  uint32_t n = vdb->Count();
  if (n == 0) return 0;
  // With no members nothing is compiled, and a definition that fails to compile changes no member
  // and answers 0.
  Trie* map = XcMapCompile(definition);
  if (map == nullptr) return 0;
  std::string tag = PairTag(from, to);
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    VDB* m = vdb->GetMember(i);
    if (m == nullptr || m->DI == nullptr) continue;
    ConfigActivate(m->DI);
    // An existing map of the same pair is released before its item is replaced.
    if (Trie* old = StoredMap(m->DI, tag)) {
      XcMapRelease(old);
      ConfigDeleteItem(m->DI, tag.c_str());
    }
    ConfigStoreItem(m->DI, tag.c_str(), &map, sizeof map);
    ConfigDeActivate(m->DI);
    // Each member that stores the map takes a reference on it.
    XcMapAddRef(map);
    kept++;
  }
  if (kept == 0) XcMapRelease(map);  // nobody holds it
  return n;
}

uint32_t VDBSetCurrentCharset(VDB* vdb, const char* name) {
  uint32_t n = vdb->Count();
  for (uint32_t i = 0; i < n; i++) {
    VDB* m = vdb->GetMember(i);
    if (m == nullptr || m->DI == nullptr) continue;
    ConfigActivate(m->DI);
    if (name == nullptr || name[0] == 0) ConfigDeleteItem(m->DI, "CurrentCharset");
    else ConfigStoreItem(m->DI, "CurrentCharset", name, static_cast<uint32_t>(std::strlen(name) + 1));
    ConfigDeActivate(m->DI);
  }
  return n;
}

void VDBFreeTransformations(VDB* vdb) {
  uint32_t n = vdb->Count();
  for (uint32_t i = 0; i < n; i++) {
    VDB* m = vdb->GetMember(i);
    if (m == nullptr || m->DI == nullptr) continue;
    ConfigActivate(m->DI);
    // Tags are gathered first and deleted after the walk, so no item is deleted while
    // ConfigFirstItem and ConfigNextItem step through the items; the prefix match ignores case.
    std::vector<std::string> tags;
    const char* value;
    uint32_t length;
    for (const char* tag = ConfigFirstItem(m->DI, &value, &length); tag; tag = ConfigNextItem(m->DI, &value, &length))
      if (ut_strnicmp(tag, "ct.", 3) == 0) tags.push_back(tag);
    for (const auto& tag : tags) {
      if (Trie* t = StoredMap(m->DI, tag)) XcMapRelease(t);
      ConfigDeleteItem(m->DI, tag.c_str());
    }
    ConfigDeActivate(m->DI);
  }
}

mmHandle VDBTranslateToDatabaseCharset(Config* info, const char* text) {
  if (info == nullptr || text == nullptr) return mmHNULL;
  ConfigActivate(info);
  std::string database = Charset(info, "C00.ALL");
  std::string client = Charset(info, "CurrentCharset");
  Trie* map = nullptr;
  // The map is looked up as "ct.<client>.<database>", and either name missing means no
  // translation.
  if (!database.empty() && !client.empty()) map = StoredMap(info, PairTag(client.c_str(), database.c_str()));
  ConfigDeActivate(info);
  if (map == nullptr) return mmHNULL;
  // Room for twice the text and its NUL (an empty text still gets its terminator).
  uint32_t size = static_cast<uint32_t>(2 * std::strlen(text) + 1);
  mmHandle h = mmAlloc(size, mmBLOCK, cTEXT_CATEGORY, 0);
  XcMapTranslate(map, static_cast<char*>(mmGetPtr(h)), text, size);
  return h;
}

const char* CookedTextNextTag(const char* text) {
  if (text == nullptr) return nullptr;
  const char* e = std::strchr(text, cCOOKED_ESCAPE);
  return e ? e + 1 : nullptr;
}

const char* CookedTextNextItem(const char* text, char tag, uint32_t* length) {
  if (length != nullptr) *length = 0;
  if (text == nullptr || tag == 0) return nullptr;
  // Each ESC is tried in turn until the byte after it equals tag; an ESC as the last byte sees the
  // NUL, which never matches a non-zero tag.
  for (const char* p = std::strchr(text, cCOOKED_ESCAPE); p; p = std::strchr(p + 1, cCOOKED_ESCAPE)) {
    if (p[1] != tag) continue;
    const char* start = p + 2;
    if (length != nullptr) {
      const char* end = start;
      // For example tag 'A' on ESC "Ahi" ESC "Bx" returns the text from "hi" with length 2; with
      // tag 4 an ESC not followed by 'h' stays inside the item.
      for (; *end; end++)
        if (*end == cCOOKED_ESCAPE && (tag != 4 || end[1] == 'h')) break;
      *length = static_cast<uint32_t>(end - start);
    }
    return start;
  }
  return nullptr;
}
