/*
 * Exercises hot-link handling: detecting the type and the old form, converting old links to the
 * current form, reading every field through HotlinkHelper, matching a link's id, family and date
 * range against configurations, and reading data type info. It also covers finding the group
 * member or list entry that serves a link, and saving and restoring one database's search. L turns
 * readable link text into bytes and Shown turns bytes back. Helper wraps one HotlinkHelper; each
 * Set replaces the last link, and the accessors answer a pointer and a length, with null and
 * length 0 when a field is absent.
 */
#include "lib/db/hotlink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/util/config.h"
#include "tests/lib/db/group/fakes.h"
#include "tests/support/hooks.h"

namespace {

// Link texts are written with "~" for ESC, "^" for 0xF0 and "|" for 0xFF.
std::string L(std::string s) {
  for (char& c : s) c = c == '~' ? '\x1b' : c == '^' ? '\xf0' : c == '|' ? '\xff' : c;
  return s;
}

// Reverses L so converted bytes can be compared with readable expectations.
std::string Shown(std::string s) {
  for (char& c : s) c = c == '\x1b' ? '~' : c == '\xf0' ? '^' : c == '\xff' ? '|' : c;
  return s;
}

// The converted link comes back as a new handle with its length in n. The byte at n must be NUL,
// and the handle is freed here.
std::string Convert(const std::string& link) {
  uint32_t n = 0;
  mmHandle h = HotlinkConvertOldStyle(link.data(), static_cast<uint32_t>(link.size()), &n);
  std::string out(static_cast<const char*>(mmGetPtr(h)), n);
  EXPECT_EQ(static_cast<const char*>(mmGetPtr(h))[n], 0);
  mmFree(h);
  return out;
}

// The type follows from the first marker after the head: X is 0, Y 1, G 2, Z 3, r 6, A 7, and 8
// when there is none.
TEST(Hotlink, TypesAndOldForm) {
  const struct {
    const char* link;
    int32_t type;
    bool old;
  } cases[] = {
      {"~^~L~DMED~X12,BOS(5,#1234)", 0, false},
      {"~^~L~DMED~G1234~P..text", 2, true},
      {"~^~L~DMED~G12,BOS(5,#1234)", 2, false},
      {"~^~L~M2;~X42,SEARCH(16,RECORDS(ALL,\"7\"))GOTO(7,8,10,11)", 0, false},
      {"~^~L~A77", 7, true},
      {"~^~L~r9,LITERAL(1,x)", 6, false},
      {"~^~L~Z", 3, true},               // the type marker at the very end
      {"~^~L~DNOTYPE~Ptext", 8, false},  // no type marker: not old
      {"~^~L~~X~8G~Y3,GOTO", 1, true},   // ESC ESC and ESC 8 start no marker
      {"~^~L~X1234", 0, true},
  };
  for (const auto& c : cases) {
    std::string link = L(c.link);
    SCOPED_TRACE(c.link);
    EXPECT_EQ(ut_HLGetHotlinkType(link.data(), static_cast<uint32_t>(link.size())), c.type);
    EXPECT_EQ(HotlinkIsOldStyle(link.data(), static_cast<uint32_t>(link.size())), c.old);
  }
  // Markers past the length given are not seen.
  std::string link = L("~^~L~DMED~X1,2");
  // X sits at byte 10, so a length of 10 leaves it out and gives type 8, while 11 takes it in and
  // gives 0.
  EXPECT_EQ(ut_HLGetHotlinkType(link.data(), 10), 8);
  EXPECT_EQ(ut_HLGetHotlinkType(link.data(), 11), 0);
}

// Each argument carries its byte count and each list its total. #1234 is 5 bytes, which gives
// BOS(5,#1234); that command is 12 bytes, which gives G12. In the search form, GOTO's 7 counts the
// bytes of 8,10,11. Anything after ~l is dropped, and ~l~| ends every converted link.
TEST(Hotlink, ConvertOldForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"~^~L~DMED~G1234", "~^~L~DMED~M1;~G12,BOS(5,#1234)~l~|"},
      {"~^~L~DMED~G1234~Ppxpayload~lrest", "~^~L~DMED~M1;~G12,BOS(5,#1234)~Ppxpayload~l~|"},
      {"~^~L~A5~Pxx", "~^~L~D~M1;~G9,BOS(2,#5)~Q0~Pxx~l~|"},
      {"~^~L~DART~X7,8,9,10,11", "~^~L~DART~M2;~X42,SEARCH(16,RECORDS(ALL,\"7\"))GOTO(7,8,10,11)~l~|"},
      {"~^~L~X7,8", "~^~L~D~M2;~X40,SEARCH(16,RECORDS(ALL,\"7\"))GOTO(5,8,0,0)~l~|"},  // missing numbers read as 0
      {"~^~L~DMED~G12,BOS(5,#1234)", "~^~L~DMED~G12,BOS(5,#1234)"},  // current form: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(Shown(Convert(L(c.in))), c.out) << c.in;
}

struct Helper {
  Helper() : h(HotlinkHelperCreate()), hl(static_cast<HotlinkHelper*>(mmLock(h))) { hl->Activate(); }
  ~Helper() {
    while (hl->ActivateCount > 0) hl->DeActivate();
    hl->Destroy();
    mmFree(h);
  }
  bool Set(const std::string& link) { return hl->SetLink(link.data(), static_cast<uint32_t>(link.size())); }
  std::string Text(const char* (HotlinkHelper::*slot)(uint32_t*)) {
    uint32_t n = 99;
    const char* t = (hl->*slot)(&n);
    if (t == nullptr) return n == 0 ? "<none>" : "<bad length>";
    return std::string(t, n);
  }
  mmHandle h;
  HotlinkHelper* hl;
};

// The family is the text of E before the parenthesis and the date range the text inside it.
// Command texts lose their length prefix; SHOW's quotes are stripped, while SEARCH's text is kept
// as written.
TEST(HotlinkHelper, ReadsEveryField) {
  Helper t;
  ASSERT_TRUE(t.Set(L("~^~L~DMEDLINE~EMED(1991-1993)~Q5~M7;~X61,SEARCH(6,TI=\"x\")SHOW(7,\"Title\")GOTO(5,1,2,3)BOS(1,z)"
                      "~Pabpayload~^~L")));
  EXPECT_EQ(t.Text(&HotlinkHelper::DatabaseId), "MEDLINE");
  EXPECT_EQ(t.Text(&HotlinkHelper::Family), "MED");
  EXPECT_EQ(t.Text(&HotlinkHelper::DateRange), "1991-1993");
  EXPECT_EQ(t.hl->QValue(), 5);
  EXPECT_EQ(t.hl->MValue(), 7);
  EXPECT_EQ(t.hl->LinkType(), 0);
  EXPECT_EQ(t.hl->CommandKind(), cHL_KIND_SEARCH);
  EXPECT_EQ(t.hl->SourceFormat(), cHL_SOURCE_CURRENT);
  EXPECT_EQ(t.Text(&HotlinkHelper::SearchText), "TI=\"x\"");
  EXPECT_EQ(t.Text(&HotlinkHelper::ShowText), "Title");
  EXPECT_EQ(t.Text(&HotlinkHelper::GotoText), "1,2,3");
  EXPECT_EQ(t.Text(&HotlinkHelper::BosText), "z");
  EXPECT_EQ(t.Text(&HotlinkHelper::LiteralText), "<none>");
  EXPECT_EQ(t.Text(&HotlinkHelper::Payload), "payload");
  uint32_t a, b, c;
  EXPECT_TRUE(t.hl->GotoTriple(&a, &b, &c));
  EXPECT_EQ((std::vector<uint32_t>{a, b, c}), (std::vector<uint32_t>{1, 2, 3}));

  // A new link forgets the last one; an old-form link is read converted.
  ASSERT_TRUE(t.Set(L("~^~L~DART~G1234")));
  EXPECT_EQ(t.hl->SourceFormat(), cHL_SOURCE_OLD);
  EXPECT_EQ(t.Text(&HotlinkHelper::Family), "<none>");
  EXPECT_EQ(t.Text(&HotlinkHelper::BosText), "#1234");
  EXPECT_EQ(t.Text(&HotlinkHelper::SearchText), "<none>");
  EXPECT_EQ(t.hl->CommandKind(), cHL_KIND_RECORD);
  EXPECT_EQ(t.hl->MValue(), 1);
  EXPECT_EQ(t.hl->QValue(), 3);
  // The converted record link has no GOTO, so GotoTriple answers false.
  EXPECT_FALSE(t.hl->GotoTriple(&a, &b, &c));
}

// A fresh Helper reads each link. Without an M item, M answers -1. A command list that is empty,
// too short, malformed or runs past the link's end gives kind none. An M value too large for int32
// reads as 2147483647.
TEST(HotlinkHelper, KindsAndNeutralAnswers) {
  const struct {
    const char* link;
    int32_t type, kind, m;
  } cases[] = {
      {"~^~L~Y12,LITERAL(1,x)", 1, cHL_KIND_RECORD, -1},
      {"~^~L~Z11,SEARCH(1,x)", 3, cHL_KIND_NONE, -1},   // not an X, Y or G link
      {"~^~L~M42;~G11,SEARCH(1,x)", 2, cHL_KIND_M42, 42},
      {"~^~L~DX", 8, cHL_KIND_NONE, -1},              // no type marker
      {"~^~L~X0,SEARCH(1,x)", 0, cHL_KIND_NONE, -1},  // list length 0
      {"~^~L~X9,FIND(1,x)", 0, cHL_KIND_SEARCH, 2},   // no command name: read as an old link
      {"~^~L~X22,SEARCH(1,x)FIND(1,y)", 0, cHL_KIND_SEARCH, -1},
      {"~^~L~X99,SEARCH(9999,x)", 0, cHL_KIND_NONE, -1},  // lengths past the link's end
      {"~^~L~X5,SEARCH(1,x)", 0, cHL_KIND_NONE, -1},  // the list ends inside the command
      {"~^~L~X20,SEARCH(0,)SHOW(1,\")", 0, cHL_KIND_NONE, -1},
      {"~^~L~M123456789012345678901234", 8, cHL_KIND_NONE, 2147483647},  // terminator missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    Helper t;
    ASSERT_TRUE(t.Set(L(c.link)));
    EXPECT_EQ(t.hl->LinkType(), c.type);
    EXPECT_EQ(t.hl->CommandKind(), c.kind);
    EXPECT_EQ(t.hl->MValue(), c.m);
  }
  Helper t;
  ASSERT_TRUE(t.Set(L("~^~L~X20,SEARCH(0,)SHOW(1,\")")));
  EXPECT_EQ(t.Text(&HotlinkHelper::ShowText), "");  // a lone quote shows nothing
  EXPECT_EQ(t.Text(&HotlinkHelper::SearchText), "<none>");
  // Set refuses text without the link head and a bare head; after the refusal SourceFormat answers
  // -1.
  EXPECT_FALSE(t.Set(L("~L~DX")));  // does not start a hot link
  EXPECT_FALSE(t.Set(L("~^~")));
  EXPECT_EQ(t.hl->SourceFormat(), -1);
}

// A configuration with the given items; L17 holds start and end NUL-separated.
struct Cfg {
  // The Config is left deactivated once filled, so tests that add items activate it again. end
  // must not be null when start is given.
  Cfg(const char* l01, const char* l07, const char* start, const char* end) {
    ConfigPtrCreate(&c);
    ConfigActivate(&c);
    if (l01) ConfigStoreItem(&c, "L01", l01, static_cast<uint32_t>(std::strlen(l01) + 1));
    if (l07) ConfigStoreItem(&c, "L07", l07, static_cast<uint32_t>(std::strlen(l07) + 1));
    if (start) {
      std::string v = std::string(start) + '\0' + end + '\0';
      ConfigStoreItem(&c, "L17", v.data(), static_cast<uint32_t>(v.size()));
    }
    ConfigDeActivate(&c);
  }
  ~Cfg() { ConfigDestroy(&c); }
  Config c;
};

// A range matches only inside the configured years, ends included, and a single year counts as
// both ends. An empty id and family with no range match nothing.
TEST(Hotlink, DatabaseMatching) {
  Cfg med("MED9095", "MED", "1990", "1995");
  Cfg open("MEDNEW", "MED", "1996", "");
  Cfg plain("ART", "ART", nullptr, nullptr);
  const struct {
    Config* c;
    const char* id;
    const char* family;
    const char* range;
    bool match;
  } cases[] = {
      {&med.c, nullptr, "MED", "1991-1993", true},
      {&med.c, nullptr, "MED", "1989-1993", false},
      {&med.c, nullptr, "MED", "1993-1997", false},
      {&med.c, nullptr, "MED", nullptr, true},
      {&med.c, nullptr, "MED", "1992", true},
      {&med.c, nullptr, "MED", "1995", true},
      {&med.c, nullptr, "ART", "1991-1993", false},
      {&med.c, "MED9095", "ART", nullptr, true},  // the id decides first
      {&med.c, nullptr, "MED", "1994-1992", false},  // a reversed range serves nothing
      {&open.c, nullptr, "MED", "1997", true},  // no end: the link's start stands for it
      {&open.c, nullptr, "MED", "1997-2001", false},
      {&open.c, nullptr, "MED", "1995", false},
      {&plain.c, nullptr, "ART", "1991-1993", true},  // no L17
      {&plain.c, "", "", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + (c.range ? c.range : "-"));
    EXPECT_EQ(HotlinkMatchesDatabase(c.c, c.id, c.family, c.range), c.match);
  }
}

// Fields are read from item D61.3 by key. The unknown X is passed over and Storage stays empty
// because no key sets it. The language is cut to the field's size, and number 4 has no item, so
// the call answers false.
TEST(Hotlink, DataTypeInfo) {
  Cfg cfg(nullptr, nullptr, nullptr, nullptr);
  ConfigActivate(&cfg.c);
  const char v[] = "FAM=BIB,FMT=USMARC,CHRSET=ISO-8859-1,LANG=averyveryverylonglanguagename,X=1,VER=2";
  ConfigStoreItem(&cfg.c, "D61.3", v, sizeof v);
  ConfigDeActivate(&cfg.c);
  DataTypeInfo info;
  ASSERT_TRUE(ut_HLGetDataTypeInfo(3, &cfg.c, &info));
  EXPECT_STREQ(info.Family, "BIB");
  EXPECT_STREQ(info.Format, "USMARC");
  EXPECT_STREQ(info.Storage, "");
  EXPECT_STREQ(info.CharacterSet, "ISO-8859-1");
  EXPECT_STREQ(info.Language, "averyveryverylon");  // cut to the field
  EXPECT_STREQ(info.Version, "2");
  EXPECT_FALSE(ut_HLGetDataTypeInfo(4, &cfg.c, &info));
}

}  // namespace

namespace {

using kuvztest::FakeRE;
using kuvztest::FakeSE;
using kuvztest::FakeVDB;
using Items = std::vector<std::pair<std::string, std::string>>;

// Joins start and end with one NUL inside a std::string, so the NUL is kept.
std::string Dates(const char* start, const char* end) { return std::string(start) + '\0' + end; }

// Members are tried in order, each matching by id or by family and range. 1991-1993 lies within
// MED90's years and 1985 within MED80's, while MED with no range stops at MED80, member 1.
// 1975-1995 spans both, so no member serves it. D MED90 with E ART stops at ART, member 0.
TEST(HotlinkHelper, FindsTheMemberThatServesTheLink) {
  mmHandle gh = GroupDatabaseCreate("ALL");
  auto* g = static_cast<VDB*>(mmLock(gh));
  g->Activate();
  const Items members[] = {
      {{"L01", "ART"}, {"L07", "ART"}},
      {{"L01", "MED80"}, {"L07", "MED"}, {"L17", Dates("1980", "1989")}},
      {{"L01", "MED90"}, {"L07", "MED"}, {"L17", Dates("1990", "1999")}},
  };
  for (const Items& items : members) {
    FakeVDB* m;
    g->AddMember(kuvztest::Make(&m, items));
  }
  const struct {
    const char* link;
    int32_t member;
  } cases[] = {
      {"~^~L~EMED(1991-1993)~X8,BOS(1,x)", 2}, {"~^~L~EMED(1985)~X8,BOS(1,x)", 1}, {"~^~L~EMED~X8,BOS(1,x)", 1},
      {"~^~L~EMED(1975-1995)~X8,BOS(1,x)", -1}, {"~^~L~DMED90~EART~X8,BOS(1,x)", 0}, {"~^~L~DMED90~X8,BOS(1,x)", 2},
      {"~^~L~X8,BOS(1,x)", -1},  // names no database
  };
  Helper t;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_TRUE(t.Set(L(c.link)));
    EXPECT_EQ(t.hl->FindInDatabase(g), c.member);
  }
  g->DeActivate();
  g->Destroy();
  mmFree(gh);
}

// A list of two database configurations.
class TwoConfigs : public DBList {
 public:
  // Ids A and B share the family FAM. Each stored length counts the NUL.
  TwoConfigs() {
    for (int i = 0; i < 2; i++) {
      h[i] = ConfigCreate();
      auto* c = static_cast<Config*>(mmGetPtr(h[i]));
      ConfigActivate(c);
      ConfigStoreItem(c, "L01", i ? "B" : "A", 2);
      ConfigStoreItem(c, "L07", "FAM", 4);
      ConfigDeActivate(c);
    }
  }
  ~TwoConfigs() {
    for (mmHandle x : h) {
      ConfigDestroy(static_cast<Config*>(mmGetPtr(x)));
      mmFree(x);
    }
  }
  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  uint32_t Count() override { return 2; }
  mmHandle GetConfig(uint32_t i) override { return i < 2 ? h[i] : mmHNULL; }
  mmHandle h[2];
};

// Id B finds entry 1 and family FAM the first entry, 0, while the unknown id C gives -1. The
// activation count ends at 0.
TEST(HotlinkHelper, FindsTheListEntryThatServesTheLink) {
  TwoConfigs list;
  Helper t;
  ASSERT_TRUE(t.Set(L("~^~L~DB~X8,BOS(1,x)")));
  EXPECT_EQ(t.hl->FindInDBList(&list), 1);
  ASSERT_TRUE(t.Set(L("~^~L~EFAM~X8,BOS(1,x)")));
  EXPECT_EQ(t.hl->FindInDBList(&list), 0);
  ASSERT_TRUE(t.Set(L("~^~L~DC~X8,BOS(1,x)")));
  EXPECT_EQ(t.hl->FindInDBList(&list), -1);
  EXPECT_EQ(list.ActivateCount, 0u);
}

// SaveSearch keeps the query and the record's hit word, record and markup. RestoreSearch replays
// the query through the engine as register, search and unregister, then puts the hit, record and
// markup back. The database ends inactive and no assertion is raised.
TEST(HotlinkHelper, SavesAndRestoresTheSearchOfOneDatabase) {
  kuvztest::AssertRecorder asserts;
  std::vector<std::string> log;
  FakeSE se("A", 3, &log);
  FakeRE re;
  FakeVDB* db;
  mmHandle dh = kuvztest::Make(&db, Items{{"L01", "A"}});
  db->search = &se;
  db->records = &re;
  se.query = std::string(3000, 'q');  // longer than the first buffer
  HitInfoClear(&re.hit);
  std::memcpy(re.hit.Word, "ABC", 4);
  re.hit.Record = 17;
  re.Markup = 8;

  Helper t;
  ASSERT_TRUE(t.hl->SaveSearch(db));
  EXPECT_EQ(re.lastPattern, "*A");
  se.query.clear();
  re.Markup = 0;
  ASSERT_TRUE(t.hl->RestoreSearch(db));
  EXPECT_EQ(se.query, std::string(3000, 'q'));
  EXPECT_EQ(log, (std::vector<std::string>{"register A", "search A 0", "unregister A"}));
  EXPECT_EQ(re.lastId, "ABC");
  EXPECT_EQ(re.record, 17);
  EXPECT_EQ(re.Markup, 8u);
  EXPECT_EQ(db->ActivateCount, 0u);
  EXPECT_TRUE(asserts.seen().empty());

  // A group of several databases is refused.
  mmHandle gh = GroupDatabaseCreate("ALL");
  auto* g = static_cast<VDB*>(mmLock(gh));
  g->Activate();
  FakeVDB* m;
  g->AddMember(kuvztest::Make(&m, Items{{"L01", "X"}}));
  g->AddMember(kuvztest::Make(&m, Items{{"L01", "Y"}}));
  // The refusal also records the one-database assertion, the only one seen.
  EXPECT_FALSE(t.hl->SaveSearch(g));
  EXPECT_EQ(asserts.seen(), std::vector<std::string>{"vdbObj->Count(vdbObj) == 1"});
  g->DeActivate();
  g->Destroy();
  mmFree(gh);
  db->Destroy();
  mmFree(dh);
}

}  // namespace
