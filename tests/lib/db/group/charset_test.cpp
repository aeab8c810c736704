#include "lib/db/charset.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/db/group/groupdb.h"
#include "tests/lib/db/group/fakes.h"

namespace {

using kuvztest::FakeVDB;
using kuvztest::Make;
using Items = std::vector<std::pair<std::string, std::string>>;

std::string Translated(Config* info, const char* text) {
  mmHandle h = VDBTranslateToDatabaseCharset(info, text);
  if (h == mmHNULL) return "<none>";
  std::string s = static_cast<const char*>(mmGetPtr(h));
  mmFree(h);
  return s;
}

TEST(Charset, MembersGetTheirTranslationAndCharacterSet) {
  mmHandle gh = GroupDatabaseCreate("ALL");
  auto* g = static_cast<VDB*>(mmLock(gh));
  g->Activate();
  FakeVDB *a, *b;
  g->AddMember(Make(&a, Items{{"C00.ALL", "PC-437"}}));
  g->AddMember(Make(&b, Items{{"C00.ALL", "PC-437"}}));
  EXPECT_EQ(Translated(a->DI, "abc"), "<none>");  // no client set yet
  // The map "E9=82" sends byte E9 to 82; the 2 returned matches the group's two members.
  EXPECT_EQ(VDBSetClientTransformation(g, "ISO-8859-1", "PC-437", "E9=82"), 2u);
  EXPECT_EQ(Translated(a->DI, "caf\xe9"), "<none>");
  EXPECT_EQ(VDBSetCurrentCharset(g, "ISO-8859-1"), 2u);
  EXPECT_EQ(Translated(a->DI, "caf\xe9"), "caf\x82");
  EXPECT_EQ(Translated(b->DI, ""), "");
  // Setting the pair again replaces the map.
  VDBSetClientTransformation(g, "ISO-8859-1", "PC-437", "E9='e'");
  EXPECT_EQ(Translated(b->DI, "caf\xe9"), "cafe");
  VDBSetCurrentCharset(g, "");
  EXPECT_EQ(Translated(b->DI, "caf\xe9"), "<none>");
  VDBFreeTransformations(g);
  VDBSetCurrentCharset(g, "ISO-8859-1");
  EXPECT_EQ(Translated(b->DI, "caf\xe9"), "<none>");
  g->DeActivate();
  g->Destroy();
  mmFree(gh);
}

TEST(CookedText, Items) {
  const std::string text = "\x1b" "Aabc\x1b" "Bde";
  uint32_t n = 99;
  // Tag A's item starts two bytes in, after ESC A, and runs three bytes to the ESC before B; B's
  // item runs two bytes to the end.
  EXPECT_EQ(CookedTextNextItem(text.c_str(), 'A', &n), text.c_str() + 2);
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(CookedTextNextItem(text.c_str(), 'B', &n), text.c_str() + 7);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(CookedTextNextItem(text.c_str(), 'C', &n), nullptr);
  EXPECT_EQ(n, 0u);
  const std::string four = "x\x1b\x04hit \x1bXin\x1bhz";
  EXPECT_EQ(CookedTextNextItem(four.c_str(), 4, &n), four.c_str() + 3);
  EXPECT_EQ(n, 8u);  // runs over ESC X up to ESC h
  EXPECT_EQ(CookedTextNextTag(text.c_str()), text.c_str() + 1);
  EXPECT_EQ(CookedTextNextTag("plain"), nullptr);
}

}  // namespace
