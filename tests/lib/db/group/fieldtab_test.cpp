/*
 * Exercises the generic field table: look-ups by name, number, number range and set suffix,
 * expansion of virtual fields and its cache, the table's pipe, deletion and update, plus the free
 * helpers. Each test builds its table through Table, which creates and activates it and undoes
 * both at scope end. Standard loads five fields that several tests share. Lookup returns how many
 * fields matched and Skipto(i) gives the i-th of them, so Names reads the result back in its
 * order.
 */
#include "lib/db/fieldtab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/util/miscutil.h"
#include "lib/util/pipe.h"
#include "tests/lib/db/group/fakes.h"
#include "tests/support/hooks.h"

namespace {

// The defaults give a database field with flags 0x21. A members list is copied into a new handle,
// which Table::Add frees once AddField returns. The name is cut to fit Name.
FieldInfo Field(const char* name, int32_t id, uint32_t low, uint32_t high, uint32_t flags = 0x21,
                const char* members = nullptr, uint32_t type = cDATABASEFIELD) {
  FieldInfo f{};
  f.Type = type;
  f.Id = id;
  std::snprintf(f.Name, sizeof f.Name, "%s", name);
  f.Flags = flags;
  f.LowNumber = low;
  f.HighNumber = high;
  if (members != nullptr) f.Members = AppendHandle(mmHNULL, members);
  return f;
}

struct Table {
  explicit Table(const char* setId = nullptr) {
    h = GenericFieldTableCreate(setId, nullptr);
    t = static_cast<FieldTable*>(mmLock(h));
    t->Activate();
  }
  ~Table() {
    t->DeActivate();
    t->Destroy();
    mmFree(h);
  }
  void Add(FieldInfo f) {
    t->AddField(&f);
    if (f.Members != mmHNULL) mmFree(f.Members);
  }
  std::vector<std::string> Names(const char* text, uint8_t flag) {
    std::vector<std::string> out;
    int32_t n = t->Lookup(text, flag);
    for (int32_t i = 0; i < n; i++) out.push_back(t->Skipto(i)->Name);
    return out;
  }
  mmHandle h;
  FieldTable* t;
};

using Names = std::vector<std::string>;

// TX, with the extra 0x200 bit and the range 256..32767, is the full-text field whose sub-ranges
// are looked up. ALL is a virtual field made of TI and AU.
void Standard(Table& table) {
  table.Add(Field("TI", 1, 10, 10));
  table.Add(Field("AU", 2, 20, 20));
  table.Add(Field("XTI", 3, 30, 30));
  table.Add(Field("TX", 4, 256, 32767, 0x221));
  table.Add(Field("ALL", 5, 0, 0, 0x21, "TI,AU", cVIRTUALFIELD));
}

TEST(FieldTable, LookupCases) {
  Table table;
  Standard(table);
  struct Case {
    const char* text;
    uint8_t expand;
    Names names;
  } cases[] = {
      {"AU,TI,AU", 0, {"TI", "AU"}},  // sorted by Id, duplicates removed
      {"ALL", 1, {"TI", "AU"}},
      {"ALL", 0, {"ALL"}},
      {"ti", 0, {"TI"}},
      {"NOPE", 0, {}},
      {"#20", 0, {"AU"}},
      {"#21", 0, {}},           // no field covers it
      {"#300:340", 0, {"TX"}},  // inside the full-text field
      {"#30000:40000", 0, {}},  // runs out of the covering field: refused
      {"", 0, {"TI", "AU", "XTI", "TX", "ALL"}},
  };
  // Every case queries the same table, so no result may depend on the lookup before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(table.Names(c.text, c.expand), c.names);
  }
}

TEST(FieldTable, RangeInsideFullTextFieldIsAVirtualItemWithTheAskedRange) {
  Table table;
  Standard(table);
  ASSERT_EQ(table.t->Lookup("#300:340", 0), 1);
  FieldInfo* f = table.t->Skipto(0);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->LowNumber, 300u);
  EXPECT_EQ(f->HighNumber, 340u);
  FieldInfo out;
  // 320 lies inside TX's 256..32767, so the field comes back named by its number, "#320", and not
  // as "TX".
  ASSERT_TRUE(GenericGetFieldinfo(table.t, 320, &out));
  EXPECT_STREQ(out.Name, "#320");
  EXPECT_FALSE(GenericGetFieldinfo(table.t, 21, &out));
  EXPECT_EQ(out.Type, 0u);
  EXPECT_EQ(out.Name[0], 0);
}

// "TI:X" is TI for a table of set X or of no set, and nothing for a table of another set.
TEST(FieldTable, SetSuffixes) {
  struct Case {
    const char* setId;
    const char* text;
    Names names;
  } cases[] = {
      {"X", "TI:X", {"TI"}}, {"X", "TI:x", {"TI"}},   {"Y", "TI:X", {}},        {"Y", "TI:", {"TI"}},
      {nullptr, "TI:X", {"TI"}}, {"", "TI:X", {"TI"}}, {"", "TI:X,AU:Y", {"TI", "AU"}},
      {"Y", "TI:X,AU:Y", {"AU"}}, {"", "#10:#10", {"TI"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setId ? c.setId : "null") + " " + c.text);
    // A new table is made for each case, since the set id is given at creation.
    Table table(c.setId);
    table.Add(Field("TI", 1, 10, 10));
    table.Add(Field("AU", 2, 20, 20));
    EXPECT_EQ(table.Names(c.text, 0), c.names);
  }
}

// Single numbers below 256 are found through the direct number table, as through the
// sorted one.
TEST(FieldTable, SmallNumbersAndExpansionCache) {
  Table table;
  table.Add(Field("TI", 1, 10, 10));
  table.Add(Field("AU", 2, 20, 20));
  table.Add(Field("PY", 3, 255, 255));
  table.Add(Field("ALL", 4, 0, 0, 0x21, "TI,AU", cVIRTUALFIELD));
  table.Add(Field("BIG", 5, 0, 0, 0x21, "ALL,PY", cVIRTUALFIELD));
  // "#10:11" finds nothing although TI is 10, because TI's 10..10 does not cover 11. "#256" lies
  // past PY, and this table has no full-text field. "#0" meets only the virtual fields' 0..0 and
  // finds none.
  for (const auto& [text, names] : std::vector<std::pair<const char*, Names>>{
           {"#10", {"TI"}}, {"#255", {"PY"}}, {"#15", {}}, {"#256", {}}, {"#10:11", {}}, {"#0", {}}})
    EXPECT_EQ(table.Names(text, 0), names) << text;
  FieldInfo out;
  EXPECT_TRUE(GenericGetFieldinfo(table.t, 20, &out));
  EXPECT_STREQ(out.Name, "AU");
  EXPECT_FALSE(GenericGetFieldinfo(table.t, 300, &out));
  // An expansion is kept and answered again; a change of the table drops it.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(table.Names("BIG", 1), (Names{"TI", "AU", "PY"}));
    EXPECT_EQ(table.Names("AU", 0), Names{"AU"});  // another look-up between
  }
  ASSERT_EQ(table.t->Lookup("BIG", 0), 1);
  EXPECT_EQ(table.t->Skipto(0)->ExpansionCache, mmHNULL);  // the table's own, not handed out
  // ALL is given again with only TI, so BIG's expansion must lose AU.
  table.Add(Field("ALL", 4, 0, 0, 0x21, "TI", cVIRTUALFIELD));
  EXPECT_EQ(table.Names("BIG", 1), (Names{"TI", "PY"}));
}

// A table's pipe is an empty pipe until another is given; it is active while the table is.
TEST(FieldTable, Pipe) {
  Table table;
  ASSERT_NE(table.t->Feed, nullptr);
  EXPECT_EQ(kuvztest::ReadAll(table.t->Feed), "");
  ASSERT_TRUE(GenericGiveFieldTableAPipe(table.t, kuvztest::TextPipe("help text")));
  ASSERT_NE(table.t->Feed, nullptr);
  // A count of 1 matches the table's single activation from Table.
  EXPECT_EQ(table.t->Feed->ActivateCount, 1u);
  EXPECT_EQ(kuvztest::ReadAll(table.t->Feed), "help text");
  table.t->DeActivate();
  EXPECT_EQ(table.t->Feed, nullptr);
  ASSERT_TRUE(GenericGiveFieldTableAPipe(table.t, kuvztest::TextPipe("second")));  // given while inactive
  // Reactivating brings back a pipe and restores the count that Table's destructor deactivates.
  table.t->Activate();
  EXPECT_EQ(kuvztest::ReadAll(table.t->Feed), "second");
}

TEST(FieldTable, RememberedLookupIsClearedOnEveryChange) {
  Table table;
  Standard(table);
  // This result is remembered. Adding NEW below must clear it, or NEW would stay missing.
  EXPECT_EQ(table.Names("TI,NEW", 0), Names{"TI"});
  table.Add(Field("NEW", 9, 90, 90));
  EXPECT_EQ(table.Names("TI,NEW", 0), (Names{"TI", "NEW"}));
  // Delete matches whole items: removing "XTI" leaves "TI".
  EXPECT_TRUE(table.t->Delete("XTI,NEW"));
  EXPECT_EQ(table.Names("TI,XTI,NEW", 0), Names{"TI"});
  // "T" matches no whole item, so Delete reports false and the next lookup is unchanged.
  EXPECT_FALSE(table.t->Delete("T"));
  EXPECT_EQ(table.Names("TI,XTI,NEW", 0), Names{"TI"});
}

TEST(FieldTable, UpdateReplacesAndRefusesOutOfRange) {
  // rec collects failed assertions. Index 5 is one past the five fields of Standard, so Update
  // refuses it and trips exactly one assertion.
  kuvztest::AssertRecorder rec;
  Table table;
  Standard(table);
  ASSERT_EQ(table.t->Lookup("AU", 0), 1);
  FieldInfo f = *table.t->Skipto(0);
  f.Flags |= cFIELD_SORT;
  EXPECT_TRUE(table.t->Update(0, &f));
  ASSERT_EQ(table.t->Lookup("AU", 0), 1);
  EXPECT_TRUE(table.t->Skipto(0)->Flags & cFIELD_SORT);
  EXPECT_FALSE(table.t->Update(5, &f));
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"which < fd->NumberOfSubs"});
}

TEST(FieldTable, Helpers) {
  uint32_t a, b;
  struct {
    const char* text;
    uint32_t a, b;
  } ranges[] = {{"#7", 7, 7}, {"#7:9", 7, 9}, {"7", 0, 0}, {nullptr, 0, 0}};
  for (const auto& r : ranges) {
    VirtualFieldRanger(r.text, &a, &b);
    EXPECT_EQ(a, r.a);
    EXPECT_EQ(b, r.b);
  }
  FieldInfo f = Field("ALL", 1, 0, 0, 0, "A,B", cVIRTUALFIELD);
  // Each member is quoted with ":S" appended. With no members and no suffix, mmHNULL comes back.
  mmHandle h = FieldExpandApplicationDefined(&f, "S", true);
  EXPECT_STREQ(static_cast<const char*>(mmGetPtr(h)), "\"A:S\",\"B:S\"");
  mmFree(h);
  mmFree(f.Members);
  f.Members = mmHNULL;
  EXPECT_EQ(FieldExpandApplicationDefined(&f, nullptr, false), mmHNULL);
  // Items match whole and without regard to case: "ti" finds TI, but XTI and TIX do not match TI.
  EXPECT_TRUE(FieldListHasItem("AU,TI", "ti"));
  EXPECT_FALSE(FieldListHasItem("AU,XTI", "TI"));
  EXPECT_FALSE(FieldListHasItem("AU,TIX", "TI"));
}

}  // namespace
