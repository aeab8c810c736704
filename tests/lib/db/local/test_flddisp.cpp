// Field display definitions: packing a field's configuration and unpacking the view.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include "lib/db/fieldtab.h"
#include "lib/db/local/flddisp.h"
#include "lib/base/native.h"
#include "tests/lib/db/local/textcfg.h"
#include "tests/support/hooks.h"

namespace {

using localtest::DbConfig;

// Collects every debug message the handler receives while it is installed; it is cleared just
// before the capture so only the messages of one FddBuild call are searched.
std::string gDebug;
// Formats each message into a 512-byte buffer, so vsnprintf cuts any longer message to its first
// 511 characters before it is appended; the return value is always 0.
int Capture(const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  gDebug += text;
  return 0;
}

// FddText carries a byte pointer and a length with no terminator, so the string is built from
// exactly `length` bytes.
std::string Text(const FddText& t) { return std::string(reinterpret_cast<const char*>(t.text), t.length); }

TEST(FieldDisplay, PacksAndUnpacksTheFieldsConfiguration) {
  DbConfig db;
  db.Set("D60.TI", "Title").Set("D67", "AU,TI").Set(":59.TI", "1").Set("C00.TI", "PC-437, ANSI");
  db.Set("N03.ALL", "eng,french");
  db.Set("N14.TI.eng", "1").Set("N09.TI.eng.0", "xy").Set("N09.TI.eng.1", "zz").Set("N09.TI.eng.2", "w");
  db.Set("N13.TI.eng", "5");  // more than three: cut to three with the debug message
  db.Set("N10.TI.eng", "A,B").Set("N11.TI.eng", " ").Set("F01L.TI.eng", "7").Set("F05L.TI.eng", "8");
  db.Set("G12L.TI.eng", "9");
  gDebug.clear();
  // The handler is swapped in only around FddBuild and the old one is put back at once, so debug
  // output from the rest of the test is not collected.
  NativeDebugHandler old = NativeSetDebugHandler(Capture);
  mmHandle packed = FddBuild(db.c, "TI");
  NativeSetDebugHandler(old);
  ASSERT_NE(packed, mmHNULL);
  EXPECT_NE(gDebug.find("TOO MANY BPDELIMITER"), std::string::npos);
  EXPECT_EQ(gDebug.find("TOO MANY EOBPT"), std::string::npos);

  FddView v;
  ASSERT_TRUE(FddUnpack(packed, &v));
  EXPECT_EQ(std::string(v.label, v.labelLength), "Title");
  EXPECT_EQ(v.display, 1);
  EXPECT_EQ(v.flag59, 1);
  // Both character sets come from "PC-437, ANSI" with the blank after the comma gone, and each
  // carries the two languages stored under N03.ALL.
  ASSERT_EQ(v.charSetCount, 2);
  EXPECT_STREQ(v.charSets[0].name, "PC-437");
  EXPECT_STREQ(v.charSets[1].name, "ANSI");
  ASSERT_EQ(v.charSets[1].languageCount, 2);
  EXPECT_STREQ(v.charSets[1].languages[1].name, "fre");  // names keep three characters
  // The TI.eng settings are checked on the first character set's first language.
  const FddLanguage& eng = v.charSets[0].languages[0];
  EXPECT_STREQ(eng.name, "eng");
  ASSERT_EQ(eng.patternCount, 1);
  EXPECT_EQ(Text(eng.patterns[0]), "xy");
  ASSERT_EQ(eng.delimiterCount, 3);
  EXPECT_EQ(Text(eng.delimiters[2]), "w");
  EXPECT_EQ(Text(eng.beginMarkers), "A,B");
  EXPECT_EQ(Text(eng.endMarkers), " ");
  // Codes are indexed by block and byte: F01L lands at [0][0], F05L at [0][1] and G12L at [1][11].
  EXPECT_EQ(eng.codes[0][0], 7u);
  EXPECT_EQ(eng.codes[0][1], 8u);  // F05L is the second byte of the block
  EXPECT_EQ(eng.codes[1][11], 9u);
  const FddLanguage& fre = v.charSets[0].languages[1];
  // No setting names french, so its pattern count, delimiter count and begin-marker length are all
  // zero.
  EXPECT_EQ(fre.patternCount + fre.delimiterCount + fre.beginMarkers.length, 0u);
  FddFreeView(&v);

  // Cut packed bytes never unpack past their end.
  uint32_t size = mmGetSize(packed);
  // Each cut length (1, 10, half and one short of the whole) is copied into a fresh block;
  // unpacking must fail and leave the view with no character sets.
  for (uint32_t cut : {1u, 10u, size / 2, size - 1}) {
    mmHandle part = mmAlloc(cut, mmBLOCK, 3, 0);
    std::memcpy(mmLock(part), mmLock(packed), cut);
    mmUnlock(packed);
    mmUnlock(part);
    EXPECT_FALSE(FddUnpack(part, &v)) << cut;
    EXPECT_EQ(v.charSetCount, 0);
    mmFree(part);
  }
  mmFree(packed);
}

// An empty configuration and one with a character set but no languages both build nothing, and
// each raises one assertion; once N03.TI names a language, the build succeeds with an empty label
// and display 0.
TEST(FieldDisplay, MissingCharacterSetsOrLanguagesAssert) {
  DbConfig db;
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(FddBuild(db.c, "TI"), mmHNULL);
  db.Set("C00.ALL", "PC-437");
  EXPECT_EQ(FddBuild(db.c, "TI"), mmHNULL);
  ASSERT_EQ(asserts.seen().size(), 2u);
  EXPECT_EQ(asserts.seen()[1], "len != HIGHVAL(len)");
  db.Set("N03.TI", "eng");
  mmHandle packed = FddBuild(db.c, "TI");
  FddView v;
  ASSERT_TRUE(FddUnpack(packed, &v));
  EXPECT_EQ(v.labelLength, 0);
  EXPECT_EQ(v.display, 0);
  EXPECT_EQ(v.charSets[0].languageCount, 1);
  FddFreeView(&v);
  mmFree(packed);
}

TEST(FieldDisplay, FieldTypeFlags) {
  // Bits 19 and 20 have no named constant here and are passed as raw flag bits.
  constexpr uint32_t b19 = 1u << 19, b20 = 1u << 20;
  struct Case {
    uint32_t type, flags, indexKind;
    uint8_t bytes[6];
  } cases[] = {
      {cHITFIELD, cFIELD_INDEX, 2, {1, 0, 0, 0, 0, 0}},
      {cHITFIELD, cFIELD_SORT | b19 | b20, 2, {0, 1, 1, 0, 0, 0}},
      {cHITFIELD, b19, 0, {0, 0, 0, 0, 0, 0}},
      {cHITFIELD, 0, 0, {1, 1, 1, 0, 0, 0}},
      {cVIRTUALFIELD, 0, 1, {0, 0, 0, 0, 1, 0}},
      {cDERIVEDFIELD, cFIELD_INDEX, 2, {0, 0, 0, 1, 0, 0}},
      {cDATABASEFIELD, cFIELD_INDEX | cFIELD_SORT, 0, {0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    FieldInfo f{};
    f.Type = c.type;
    f.Flags = c.flags;
    f.IndexKind = c.indexKind;
    FddView v{};
    // Every byte starts at 7, so any of the six bytes that FddFieldTypeFlags leaves unwritten
    // fails the comparison.
    std::memset(v.displayType, 7, sizeof v.displayType);
    FddFieldTypeFlags(&v, &f);
    EXPECT_EQ(std::memcmp(v.displayType, c.bytes, 6), 0) << c.type << " " << c.flags;
  }
}

}  // namespace
