/*
 * Checks the Bib-1 diagnostic texts and the pending-diagnostic slot. SetDiagnostic writes a code
 * into a char* slot as decimal text, and PendingDiagnostic reads it back as a number.
 * BuildDiagRecord turns the slot into a DefaultDiagFormat holding the Bib-1 set OID, the code and
 * its text as v2Addinfo, and leaves the slot null. An empty slot builds code 2, a second
 * SetDiagnostic replaces the first, and the last test encodes the record with TestCodec to pin its
 * exact BER.
 */
#include "z3950/codec/diag.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/z3950/codec/codec_fixture.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/value.h"

namespace {

// The texts are compared byte for byte, so every spelling and double space in this table must
// match the lookup exactly. Codes 0, 200 and 204 lie inside a run but map to an empty string, not
// to "Unknown Error".
TEST(Bib1DiagText, TextsAndTheBoundedLookup) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, ""},
      {2, "temporary system error"},
      {3, "unsupported search"},
      {14, "System error in presenting records"},
      {21, "Result set exists and replace indicator off"},
      {23, "Specified combination of databases not supported"},
      {30, "Specified result set does not exist"},
      {31, "Resources exhausted - no results available"},
      {32, "Resources exhausted - unpredictable partial results available"},
      {33, "Resources exhausted - valid subset of results available"},
      {100, "Unspecified error"},
      {104, "Challenge faild - record not included"},
      {109, "Database unavailable"},
      {110, "Operator unsupported"},
      {113, "Unsupported attribute type"},
      {114, "Unsupported Use attribute"},
      {117, "Unsupported Relation attribute"},
      {118, "Unsupported Structure attribute"},
      {119, "Unsupported Position attribute"},
      {120, "Unsupported Truncation attribute"},
      {122, "Unsupported Completeness attribute"},
      {123, "Unsupported attribute combination"},
      {131, "Unsupported proximity relation"},
      {132, "Unsupported proximity unit code"},
      {200, ""},
      {202, "Unsupported distance for proximity"},
      {204, ""},
      {206, "Specified step size not supported for Scan"},
      {207, "Cannot sort according to sequence"},
      {208, "No result set name supplied on Sort"},
      {210, "Database specific sort not supported"},
      {213, "Unsupported missing data action"},
      {214, "Illegal sort relation"},
      {227, "No data available in requested record syntax"},
      {228, "Scan: malformed scan"},
      {229, "Term type not supported"},
      {230, "Sort: too many input results"},
      {233, "Scan: unsupported value of position-in-response"},
      {237, "Sort: illegal sort"},
      {239, "Record syntax not supported"},
      {243, "Present:  additional ranges parameter not supported"},
      {244, "Present:  comp spec parameter not supported"},
      {247, "Type-1 query: 'attributeSet' as part of AttributeElement not supported"},
      // Codes between and beyond the three runs have no text of their own.
      {34, "Unknown Error"},
      {99, "Unknown Error"},
      {133, "Unknown Error"},
      {150, "Unknown Error"},
      {199, "Unknown Error"},
      {248, "Unknown Error"},
      {299, "Unknown Error"},
      {300, "Unknown Error"},
      {1000, "Unknown Error"},
      {-1, "Unknown Error"},
  };
  // Streaming c.code into the expectation names the failing code, since every row is checked by
  // this one line.
  for (const auto& c : cases) EXPECT_STREQ(Bib1DiagText(c.code), c.text) << c.code;
}

// Each test owns one slot. The destructor passes anything still pending to ClearDiagnostic, which
// covers a test that ends after SetDiagnostic without reaching BuildDiagRecord.
class DiagRecord : public ArenaTest {
 protected:
  ~DiagRecord() override { ClearDiagnostic(&pending_); }
  char* pending_ = nullptr;
};

TEST_F(DiagRecord, ReportsThePendingCodeAndFreesIt) {
  SetDiagnostic(&pending_, 114);
  ASSERT_NE(pending_, nullptr);
  EXPECT_STREQ(pending_, "114");
  EXPECT_EQ(PendingDiagnostic(&pending_), 114);
  z3950::DefaultDiagFormat* d = BuildDiagRecord(&pending_);
  ASSERT_NE(d, nullptr);
  // BuildDiagRecord consumes the slot and leaves it null, so a later build without a new
  // SetDiagnostic falls back to code 2.
  EXPECT_EQ(pending_, nullptr);
  EXPECT_EQ(OidToDotted(*d->diagnosticSetId), "1.2.840.10003.4.1");
  EXPECT_EQ(*d->condition, 114);
  ASSERT_EQ(ChoiceIndex(d->addinfo), z3950::DiagAddinfo::v2Addinfo_ID);
  EXPECT_EQ(std::string(d->addinfo->a.v2Addinfo->octs, d->addinfo->a.v2Addinfo->octetLen), "Unsupported Use attribute");
}

// With pending_ still null, the record carries condition 2 and the text of that code.
TEST_F(DiagRecord, NoPendingCodeGivesTemporarySystemError) {
  z3950::DefaultDiagFormat* d = BuildDiagRecord(&pending_);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(*d->condition, 2);
  EXPECT_STREQ(d->addinfo->a.v2Addinfo->octs, "temporary system error");
}

// Only the last code survives: 243 overwrites 23 in the slot.
TEST_F(DiagRecord, TheLastOfTwoFailuresIsReported) {
  SetDiagnostic(&pending_, 23);
  SetDiagnostic(&pending_, 243);
  z3950::DefaultDiagFormat* d = BuildDiagRecord(&pending_);
  EXPECT_EQ(*d->condition, 243);
  EXPECT_STREQ(d->addinfo->a.v2Addinfo->octs, "Present:  additional ranges parameter not supported");
}

// 150 falls between the runs, so the condition keeps 150 while the text falls back.
TEST_F(DiagRecord, UnknownCodeKeepsItsNumber) {
  SetDiagnostic(&pending_, 150);
  z3950::DefaultDiagFormat* d = BuildDiagRecord(&pending_);
  EXPECT_EQ(*d->condition, 150);
  EXPECT_STREQ(d->addinfo->a.v2Addinfo->octs, "Unknown Error");
}

TEST_F(DiagRecord, EncodesAsADiagRec) {
  SetDiagnostic(&pending_, 30);
  z3950::DiagRec* rec = NewValue<z3950::DiagRec>();
  rec->choiceId = z3950::DiagRec::defaultFormat_ID;
  rec->a.defaultFormat = BuildDiagRecord(&pending_);
  std::string ber, error;
  ASSERT_TRUE(TestCodec().Encode("DiagRec", rec, &ber, &error)) << error;
  // Worked bytes: a SEQUENCE 0x30 of 0x31 = 49 octets. It holds the OID (06 07 plus 7 octets, 9 in
  // all), INTEGER 30 (02 01 1E, 3 octets) and the text under universal tag 26 (0x1A 0x23 plus 35
  // characters, 37 octets): 9 + 3 + 37 = 49.
  const std::string expected =
      std::string("\x30\x31\x06\x07\x2A\x86\x48\xCE\x13\x04\x01\x02\x01\x1E\x1A\x23", 16) +
      "Specified result set does not exist";
  EXPECT_EQ(ber, expected);
}

}  // namespace
