// The translation environment: recipes, settings, the static buffer and class tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/db/local/transenv.h"
#include "lib/util/config.h"
#include "tests/lib/db/local/textcfg.h"
#include "tests/support/hooks.h"

namespace {

using localtest::DbConfig;

// Two numbered transformations and the index transformation (standard slot 3, number 5).
void Fill(DbConfig& db) {
  db.Set("N01", "2")
      .Set("N02.0", "41=61")
      .Set("N02.1", "30:39>2A")
      .Set("I1.DEF.cteIndex", "'x'-")
      .Set("N02.TITLE", "0")
      .Set("N03.TI", "0,1");
}

struct Env {
  mmHandle h;
  explicit Env(DbConfig& db) : h(CteCreate(db.handle)) {}
  ~Env() { CteRelease(h); }
};

std::string Tr(const std::string& in, const char* recipe) {
  char out[64];
  return CteTranslate(out, sizeof out, in.c_str(), recipe);
}

TEST(TranslationEnvironment, RecipesApplyTransformationsInOrder) {
  DbConfig db;
  Fill(db);
  Env env(db);
  ASSERT_NE(env.h, mmHNULL);
  CteSelect(env.h, "");
  struct Case {
    const char* recipe;
    const char* in;
    const char* out;
  } cases[] = {
      {"", "Ax1", "Ax1"},        {"n0", "ABA1", "aBa1"}, {"n1", "A12", "A**"},  {"n0n1", "A1", "a*"},
      {"i", "xAx", "A"},         {"f", "xAx", "A"},      {"in0", "xAx", "a"},   {"n4", "A", "A"},
  };
  for (const Case& c : cases) EXPECT_EQ(Tr(c.in, c.recipe), c.out) << c.recipe;
  // A recipe letter that names nothing, or a number outside the table, asserts and applies nothing.
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(Tr("A", "q"), "A");
  EXPECT_EQ(Tr("A", "n9"), "A");
  EXPECT_EQ(asserts.seen().size(), 2u);
}

TEST(TranslationEnvironment, SettingsChooseFieldValueAndList) {
  DbConfig db;
  Fill(db);
  Env env(db);
  CteSelect(env.h, "t=title,f=ti");
  EXPECT_EQ(Tr("A1", "f"), "a1");  // N02.TITLE names transformation 0
  CteReset();
  EXPECT_EQ(Tr("A1", "l"), "a1");
  EXPECT_TRUE(CteNext());
  EXPECT_EQ(Tr("A1", "l"), "A*");
  EXPECT_FALSE(CteNext());  // back at the start of the two-entry list
  EXPECT_EQ(Tr("A1", "l"), "a1");
  // An unknown field value falls back to the index transformation; "f=" is the field-text list
  // (without CTE.FTXT the single number n + 2, an empty standard slot).
  CteSelect(env.h, "t=nothing,f=");
  EXPECT_EQ(Tr("xA", "f"), "A");
  EXPECT_EQ(Tr("xA1", "l"), "xA1");
}

TEST(TranslationEnvironment, StaticBufferIsNeverOverrun) {
  DbConfig db;
  Fill(db);
  Env env(db);
  CteSelect(env.h, nullptr);
  std::string in(300, 'A');
  const char* out = CteTranslate(nullptr, 1000, in.c_str(), "n0");
  EXPECT_EQ(std::string(out), std::string(cCTE_STATIC_BUFFER - 1, 'a'));
  char one[1] = {'z'};
  EXPECT_STREQ(CteTranslate(one, 1, "abc", ""), "");
}

TEST(TranslationEnvironment, ClassTableFromTransformation) {
  DbConfig db;
  Fill(db);
  Env env(db);
  CteStoreHandle(db.c, env.h);
  db.Set("C01.X.T", "5");  // the index transformation, which drops "x"
  ASSERT_TRUE(CteClassTable(db.c, "C01.X"));
  ASSERT_EQ(ConfigGetItemLength(db.c, "C01.X"), 257);
  const auto* table = reinterpret_cast<const unsigned char*>(ConfigGetItem(db.c, "C01.X"));
  EXPECT_EQ(table['x'], 0);
  EXPECT_EQ(table['a'], 1);
  EXPECT_EQ(table[0], 0);
  EXPECT_EQ(table[256], 0);
  // A number not above N01, an absent item or a number past the table make nothing.
  for (const char* number : {"1", "2", "99"}) {
    db.Set("C02.X.T", number);
    EXPECT_FALSE(CteClassTable(db.c, "C02.X")) << number;
  }
  EXPECT_FALSE(CteClassTable(db.c, "C03.X"));
  EXPECT_EQ(ConfigGetItemLength(db.c, "C02.X"), -1);
}

TEST(TranslationEnvironment, DefaultEnvironmentIsShared) {
  DbConfig none;
  EXPECT_EQ(CteCreate(none.handle), mmHNULL);  // no numbered transformations, no default yet
  DbConfig db;
  Fill(db);
  mmHandle first = CteCreate(db.handle);
  mmHandle again = CteCreate(none.handle);  // a reference to the default, the first made
  EXPECT_EQ(again, first);
  CteSelect(mmHNULL, "");
  EXPECT_EQ(CteCurrent(), static_cast<CteEnvironment*>(mmGetPtr(first)));
  CteRelease(again);
  EXPECT_EQ(Tr("A", "n0"), "a");  // still alive after one release
  CteRelease(first);
  EXPECT_EQ(CteCurrent(), nullptr);
  EXPECT_EQ(Tr("A", "n0"), "A");  // no current environment: copied
  EXPECT_EQ(CteCreate(none.handle), mmHNULL);
  kuvztest::AssertRecorder asserts;
  EXPECT_FALSE(CteNext());
  CteReset();
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"cteCurrent != NULL", "cteCurrent != NULL"}));
}

}  // namespace
