#include "lib/db/fieldtab.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/util/miscutil.h"
#include "tests/support/hooks.h"

namespace {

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
  ASSERT_TRUE(GenericGetFieldinfo(table.t, 320, &out));
  EXPECT_STREQ(out.Name, "#320");
  EXPECT_FALSE(GenericGetFieldinfo(table.t, 21, &out));
  EXPECT_EQ(out.Type, 0u);
  EXPECT_EQ(out.Name[0], 0);
}

TEST(FieldTable, SetSuffixes) {
  Table x("X");
  Table y("Y");
  for (Table* t : {&x, &y}) t->Add(Field("TI", 1, 10, 10));
  EXPECT_EQ(x.Names("TI:X", 0), Names{"TI"});
  EXPECT_EQ(y.Names("TI:X", 0), Names{});
  EXPECT_EQ(y.Names("TI:", 0), Names{"TI"});
}

TEST(FieldTable, RememberedLookupIsClearedOnEveryChange) {
  Table table;
  Standard(table);
  EXPECT_EQ(table.Names("TI,NEW", 0), Names{"TI"});
  table.Add(Field("NEW", 9, 90, 90));
  EXPECT_EQ(table.Names("TI,NEW", 0), (Names{"TI", "NEW"}));
  // Delete matches whole items: removing "XTI" leaves "TI".
  EXPECT_TRUE(table.t->Delete("XTI,NEW"));
  EXPECT_EQ(table.Names("TI,XTI,NEW", 0), Names{"TI"});
  EXPECT_FALSE(table.t->Delete("T"));
  EXPECT_EQ(table.Names("TI,XTI,NEW", 0), Names{"TI"});
}

TEST(FieldTable, UpdateReplacesAndRefusesOutOfRange) {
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
  mmHandle h = FieldExpandApplicationDefined(&f, "S", true);
  EXPECT_STREQ(static_cast<const char*>(mmGetPtr(h)), "\"A:S\",\"B:S\"");
  mmFree(h);
  mmFree(f.Members);
  f.Members = mmHNULL;
  EXPECT_EQ(FieldExpandApplicationDefined(&f, nullptr, false), mmHNULL);
  EXPECT_TRUE(FieldListHasItem("AU,TI", "ti"));
  EXPECT_FALSE(FieldListHasItem("AU,XTI", "TI"));
  EXPECT_FALSE(FieldListHasItem("AU,TIX", "TI"));
}

}  // namespace
