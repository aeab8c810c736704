/*
 * Tests PduCodec on captured client PDUs: decoding into typed values, encoding them back, the
 * error text for broken input, the nesting bound, wrapping a named type in an EXTERNAL, and the
 * trace printer. The Codec fixture derives from ArenaTest, so every decoded or newly built value
 * lives in a fresh arena for each test. Its helpers wrap TestCodec's Decode and Encode and pass on
 * the codec's error text. Values are checked through choiceId and the matching union member, and
 * optional fields absent on the wire come back null. Some tests pair the codec with PduFramer and
 * BerReadHeader from ber.h.
 */
#include "z3950/codec/codec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "tests/z3950/codec/codec_fixture.h"
#include "tests/z3950/codec/deeppdu.h"
#include "z3950/codec/ber.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/value.h"

namespace {

using namespace z3950;

// Builds the string from the explicit octet count, so zero octets inside are kept. A null value
// gives "<absent>", so one EXPECT_EQ can tell a missing field from a present one.
std::string Text(const AsnOcts* o) { return o == nullptr ? "<absent>" : std::string(o->octs, o->octetLen); }

class Codec : public ArenaTest {
 protected:
  // Decodes against the table's "PDU" type. Null means failure, and the reason goes to *error when
  // one is given.
  PDU* DecodePdu(const std::string& bytes, std::string* error = nullptr) {
    return static_cast<PDU*>(TestCodec().Decode("PDU", bytes.data(), bytes.size(), error));
  }
  PDU* DecodeFixture(const char* name) {
    std::string error;
    PDU* pdu = DecodePdu(Fixture(name), &error);
    EXPECT_NE(pdu, nullptr) << name << ": " << error;
    return pdu;
  }
  // A failed encode is recorded as a test failure with the codec's message, and whatever out holds
  // is still returned.
  std::string Encode(void* value, const char* type = "PDU") {
    std::string out, error;
    EXPECT_TRUE(TestCodec().Encode(type, value, &out, &error)) << error;
    return out;
  }
};

// ---- real yaz-client PDUs ----------------------------------------------------------------

TEST_F(Codec, InitWithOpenAuthentication) {
  PDU* pdu = DecodeFixture("init.ber");
  ASSERT_NE(pdu, nullptr);
  ASSERT_EQ(pdu->choiceId, PDU::initRequest_ID);
  const InitializeRequest* r = pdu->a.initRequest;
  EXPECT_TRUE(GetAsnBit(r->protocolVersion, 2));  // version 3
  EXPECT_TRUE(GetAsnBit(r->options, 0));          // search
  EXPECT_TRUE(GetAsnBit(r->options, 7));          // scan
  EXPECT_EQ(*r->preferredMessageSize, 64 * 1024 * 1024);
  EXPECT_EQ(*r->exceptionalRecordSize, 64 * 1024 * 1024);
  ASSERT_NE(r->idAuthentication, nullptr);
  ASSERT_EQ(r->idAuthentication->choiceId, IdAuthentication::open_ID);
  // Open authentication is a single string. TraceMasksPasswords checks that the trace hides the
  // part after the slash.
  EXPECT_EQ(Text(r->idAuthentication->a.open), "kuvz/secret");
  EXPECT_EQ(Text(r->implementationId), "81");
  EXPECT_EQ(r->otherInfo, nullptr);
  EXPECT_EQ(r->userInformationField, nullptr);
}

TEST_F(Codec, InitWithIdPassAndCharacterSetNegotiation) {
  // Indefinite length, and an EXTERNAL whose single-ASN1-type holds real BER.
  PDU* pdu = DecodeFixture("init-charset.ber");
  ASSERT_NE(pdu, nullptr);
  ASSERT_EQ(pdu->choiceId, PDU::initRequest_ID);
  const InitializeRequest* r = pdu->a.initRequest;
  ASSERT_EQ(r->idAuthentication->choiceId, IdAuthentication::idPass_ID);
  EXPECT_EQ(Text(r->idAuthentication->a.idPass->userId), "kuvz");
  EXPECT_EQ(Text(r->idAuthentication->a.idPass->password), "secret");
  EXPECT_EQ(r->idAuthentication->a.idPass->groupId, nullptr);
  ASSERT_NE(r->otherInfo, nullptr);
  ASSERT_EQ(r->otherInfo->count, 1);
  // List nodes hold untyped data pointers, so each element is cast to the type that the schema
  // gives for that list.
  const OtherInformationUnit* unit = static_cast<const OtherInformationUnit*>(r->otherInfo->first->data);
  ASSERT_EQ(unit->information->choiceId, Information::externallyDefinedInfo_ID);
  const External* ext = unit->information->a.externallyDefinedInfo;
  EXPECT_EQ(OidToDotted(*ext->direct_reference), "1.2.840.10003.15.3");
  ASSERT_EQ(ext->encoding->choiceId, ExternalEncoding::single_ASN1_type_ID);
  const AsnOcts* inner = ext->encoding->a.single_ASN1_type;
  // The embedded value as it stands: [1] constructed, 15 octets of content.
  ASSERT_EQ(inner->octetLen, 17u);
  EXPECT_EQ(static_cast<unsigned char>(inner->octs[0]), 0xA1);
  EXPECT_EQ(static_cast<unsigned char>(inner->octs[1]), 0x0F);
  BerHeader h;
  ASSERT_EQ(BerReadHeader(reinterpret_cast<const uint8_t*>(inner->octs), inner->octetLen, &h), BerStatus::kOk);
  // Reading the embedded header confirms that the header plus the content covers the whole stored
  // value, with nothing left over.
  EXPECT_EQ(h.headerLength + h.length, inner->octetLen);
}

TEST_F(Codec, SearchWithAndAndProximity) {
  PDU* pdu = DecodeFixture("search.ber");
  ASSERT_NE(pdu, nullptr);
  ASSERT_EQ(pdu->choiceId, PDU::searchRequest_ID);
  const SearchRequest* s = pdu->a.searchRequest;
  EXPECT_EQ(*s->smallSetUpperBound, 0);
  EXPECT_EQ(*s->largeSetLowerBound, 1);
  EXPECT_EQ(*s->mediumSetPresentNumber, 0);
  EXPECT_TRUE(*s->replaceIndicator);
  EXPECT_EQ(Text(s->resultSetName), "1");
  ASSERT_EQ(s->databaseNames->count, 1);
  EXPECT_EQ(Text(static_cast<AsnOcts*>(s->databaseNames->first->data)), "Default");
  ASSERT_EQ(s->query->choiceId, Query::type_1_ID);
  const RPNQuery* q = s->query->a.type_1;
  EXPECT_EQ(OidToDotted(*q->attributeSet), "1.2.840.10003.3.1");
  ASSERT_EQ(q->rpn->choiceId, RPNStructure::rpnRpnOp_ID);
  const RpnRpnOp* top = q->rpn->a.rpnRpnOp;
  EXPECT_EQ(top->op->choiceId, Operator::and_ID);
  ASSERT_EQ(top->rpn1->choiceId, RPNStructure::op_ID);
  ASSERT_EQ(top->rpn1->a.op->choiceId, Operand::attrTerm_ID);
  const AttributesPlusTerm* apt = top->rpn1->a.op->a.attrTerm;
  ASSERT_EQ(apt->term->choiceId, Term::general_ID);
  EXPECT_EQ(Text(apt->term->a.general), "computer science");
  ASSERT_EQ(apt->attributes->count, 2);  // yaz-client sends them sorted by type, last first
  // last holds the use attribute (type 1, value 4), and first holds the structure attribute (type
  // 4, value 2).
  const AttributeElement* use = static_cast<const AttributeElement*>(apt->attributes->last->data);
  EXPECT_EQ(*use->attributeType, 1);
  ASSERT_EQ(use->attributeValue->choiceId, AttributeValue::numeric_ID);
  EXPECT_EQ(*use->attributeValue->a.numeric, 4);
  const AttributeElement* structure = static_cast<const AttributeElement*>(apt->attributes->first->data);
  EXPECT_EQ(*structure->attributeType, 4);
  EXPECT_EQ(*structure->attributeValue->a.numeric, 2);
  ASSERT_EQ(top->rpn2->choiceId, RPNStructure::rpnRpnOp_ID);
  // The right operand is itself an operation, so the query tree nests through rpnRpnOp.
  const RpnRpnOp* prox = top->rpn2->a.rpnRpnOp;
  ASSERT_EQ(prox->op->choiceId, Operator::prox_ID);
  const ProximityOperator* p = prox->op->a.prox;
  EXPECT_FALSE(*p->exclusion);
  EXPECT_EQ(*p->distance, 2);
  EXPECT_TRUE(*p->ordered);
  EXPECT_EQ(*p->relationType, 2);
  ASSERT_EQ(p->proximityUnitCode->choiceId, ProximityUnitCode::known_ID);
  EXPECT_EQ(*p->proximityUnitCode->a.known, 2);
  EXPECT_EQ(Text(prox->rpn1->a.op->a.attrTerm->term->a.general), "dog");
  // The "dog" term carries an empty attribute list, which has a count of 0 rather than being null.
  EXPECT_EQ(prox->rpn1->a.op->a.attrTerm->attributes->count, 0);
  EXPECT_EQ(Text(prox->rpn2->a.op->a.attrTerm->term->a.general), "cat");
}

TEST_F(Codec, PresentScanSortDeleteClose) {
  PDU* present = DecodeFixture("present.ber");
  ASSERT_NE(present, nullptr);
  ASSERT_EQ(present->choiceId, PDU::presentRequest_ID);
  const PresentRequest* pr = present->a.presentRequest;
  EXPECT_EQ(Text(pr->resultSetId), "1");
  EXPECT_EQ(*pr->resultSetStartPoint, 1);
  EXPECT_EQ(*pr->numberOfRecordsRequested, 2);
  ASSERT_EQ(pr->recordComposition->choiceId, RecordComposition::simple_ID);
  ASSERT_EQ(pr->recordComposition->a.simple->choiceId, ElementSetNames::genericElementSetName_ID);
  EXPECT_EQ(Text(pr->recordComposition->a.simple->a.genericElementSetName), "B");
  EXPECT_EQ(OidToDotted(*pr->preferredRecordSyntax), "1.2.840.10003.5.101");
  // maxSegmentCount is optional and is not sent in present.ber, so the decoder leaves it null.
  EXPECT_EQ(pr->maxSegmentCount, nullptr);

  PDU* scan = DecodeFixture("scan.ber");
  ASSERT_NE(scan, nullptr);
  ASSERT_EQ(scan->choiceId, PDU::scanRequest_ID);
  const ScanRequest* sc = scan->a.scanRequest;
  EXPECT_EQ(Text(static_cast<AsnOcts*>(sc->databaseNames->first->data)), "Default");
  EXPECT_EQ(OidToDotted(*sc->attributeSet), "1.2.840.10003.3.1");
  EXPECT_EQ(Text(sc->termListAndStartPoint->term->a.general), "comp");
  EXPECT_EQ(*sc->stepSize, 1);
  EXPECT_EQ(*sc->numberOfTermsRequested, 5);
  EXPECT_EQ(*sc->preferredPositionInResponse, 2);

  PDU* sort = DecodeFixture("sort.ber");
  ASSERT_NE(sort, nullptr);
  ASSERT_EQ(sort->choiceId, PDU::sortRequest_ID);
  const SortRequest* so = sort->a.sortRequest;
  ASSERT_EQ(so->inputResultSetNames->count, 1);
  EXPECT_EQ(Text(static_cast<AsnOcts*>(so->inputResultSetNames->first->data)), "1");
  EXPECT_EQ(Text(so->sortedResultSetName), "1");
  ASSERT_EQ(so->sortSequence->count, 1);
  const SortKeySpec* key = static_cast<const SortKeySpec*>(so->sortSequence->first->data);
  ASSERT_EQ(key->sortElement->choiceId, SortElement::generic_ID);
  ASSERT_EQ(key->sortElement->a.generic->choiceId, SortKey::sortAttributes_ID);
  const SortAttributes* sa = key->sortElement->a.generic->a.sortAttributes;
  EXPECT_EQ(OidToDotted(*sa->id), "1.2.840.10003.3.1");
  EXPECT_EQ(*static_cast<AttributeElement*>(sa->list->first->data)->attributeValue->a.numeric, 4);
  EXPECT_EQ(*key->sortRelation, 0);
  // missingValueAction is present, and its chosen alternative is null.
  ASSERT_NE(key->missingValueAction, nullptr);
  EXPECT_EQ(key->missingValueAction->choiceId, MissingValueAction::null_ID);

  PDU* del = DecodeFixture("delete.ber");
  ASSERT_NE(del, nullptr);
  ASSERT_EQ(del->choiceId, PDU::deleteResultSetRequest_ID);
  EXPECT_EQ(*del->a.deleteResultSetRequest->deleteFunction, 0);
  EXPECT_EQ(Text(static_cast<AsnOcts*>(del->a.deleteResultSetRequest->resultSetList->first->data)), "default");

  PDU* close = DecodeFixture("close.ber");
  ASSERT_NE(close, nullptr);
  ASSERT_EQ(close->choiceId, PDU::close_ID);
  EXPECT_EQ(*close->a.close->closeReason, 0);
}

TEST_F(Codec, EveryFixtureEncodesBackStably) {
  // Definite-length PDUs come back byte for byte; indefinite ones become definite and
  // then stay the same.
  for (const char* name : {"init.ber", "init-charset.ber", "search.ber", "present.ber", "scan.ber", "sort.ber",
                           "delete.ber", "close.ber"}) {
    const std::string original = Fixture(name);
    PDU* pdu = DecodeFixture(name);
    ASSERT_NE(pdu, nullptr);
    const std::string once = Encode(pdu);
    // search.ber and init-charset.ber have one-octet tags (B4, B6) followed by 80, the indefinite
    // form. These fixtures cannot come back byte for byte, so only the definite ones are compared.
    if (static_cast<unsigned char>(original[1]) != 0x80) {
      EXPECT_EQ(once, original) << name;
    }
    // Decoding the first encoding and encoding it again must give the same bytes: after one pass
    // the encoder's output is stable.
    PDU* again = DecodePdu(once);
    ASSERT_NE(again, nullptr) << name;
    EXPECT_EQ(Encode(again), once) << name;
  }
}

// ---- failures ----------------------------------------------------------------

TEST_F(Codec, GarbledPdusLeaveTheDecoderWhole) {
  // 100 PDUs that do not decode (random damage inside a well-formed frame), each framed
  // from one stream, then a good one: it decodes.
  std::mt19937 random(12345);
  std::string stream;
  int garbled = 0;
  const char* const sources[] = {"init.ber", "search.ber", "present.ber", "scan.ber", "sort.ber"};
  while (garbled < 100) {
    // The fixed seed makes the same fixtures and damage appear on every run.
    std::string pdu = Fixture(sources[random() % 5]);
    BerHeader h;
    BerReadHeader(reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size(), &h);
    // Indefinite fixtures are skipped, because damage to their content could move the EOC that
    // ends the frame.
    if (h.indefinite) continue;  // damage only the content of a definite frame
    const size_t header = h.headerLength;
    // Three random octets are overwritten anywhere after the outer header, so that header, and
    // with it the frame length, stays intact.
    for (int k = 0; k < 3; ++k) pdu[header + random() % (pdu.size() - header)] = static_cast<char>(random());
    // Damaged PDUs that still decode are dropped, so the stream holds exactly 100 that fail.
    if (DecodePdu(pdu) != nullptr) continue;
    stream += pdu;
    ++garbled;
  }
  stream += Fixture("init.ber");
  PduFramer framer(1 << 20);
  framer.Feed(stream.data(), stream.size());
  int failed = 0;
  PDU* last = nullptr;
  std::span<const uint8_t> bytes;
  FrameStatus st;
  // Each frame is decoded on its own. The 100 failures must not stop the framer or spoil the last
  // decode, which is the intact init.ber.
  while ((st = framer.Next(&bytes)) == FrameStatus::kPdu) {
    last = static_cast<PDU*>(TestCodec().Decode("PDU", bytes.data(), bytes.size()));
    if (last == nullptr) ++failed;
  }
  EXPECT_EQ(st, FrameStatus::kNeedMore);
  EXPECT_EQ(failed, 100);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->choiceId, PDU::initRequest_ID);
  EXPECT_EQ(Text(last->a.initRequest->idAuthentication->a.open), "kuvz/secret");
}

// Each row only requires the phrase to appear somewhere in the error text.
TEST_F(Codec, DecodeErrorsNameTheirCause) {
  const struct {
    std::string bytes;
    const char* why;
  } cases[] = {
      {Fixture("close.ber") + std::string("\x00", 1), "bytes left after the value"},
      {std::string("\xBF\x30\x00", 3), "missing closeReason"},
      {std::string("\xBF\x30\x05\x9F\x81\x53\x05\x00", 8), "length runs past"},
      {std::string("\xBF\x30\x07\x9F\x81\x53\x01\x00\x99\x00", 10), "unexpected element [25]"},
      {std::string("\xBF\x31\x00", 3), "no alternative of the choice has tag [49]"},
      {std::string("\xBF\x30\x04\x9F\x81\x53\x00", 7), "malformed INTEGER"},
      {std::string("\xBF\x30\x80\x9F\x81\x53\x01\x00", 8), "value cut off"},
      {std::string("\xBF\x30\x80\x9F\x81\x53\x01\x00\x00", 9), "malformed tag or length at offset 8"},
      {std::string("\xBF\x30\x02\x9F\x81", 5), "malformed tag or length"},
      {std::string(), "missing value of a choice"},
  };
  // In the rows, BF 30 is close and 9F 81 53 is closeReason, [211] (128+83). The tag 99 is context
  // primitive [25], BF 31 is [49], and a zero-length INTEGER is malformed. In the 9-octet row the
  // lone 00 at offset 8 cannot form a header. Empty input has no PDU choice at all.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(DecodePdu(c.bytes, &error), nullptr) << c.why;
    EXPECT_NE(error.find(c.why), std::string::npos) << error;
  }
  std::string error;
  // An unknown type name gives null and an error that names the type.
  EXPECT_EQ(TestCodec().Decode("NoSuchType", "\x05\x00", 2, &error), nullptr);
  EXPECT_NE(error.find("no type NoSuchType"), std::string::npos) << error;
}

// A query of as many operators as the gateway takes decodes, nested in one another; one
// nested deeper is refused as too deep, and its PDU choice and referenceId can still be
// read for the answer. Other faults are not "too deep".
TEST_F(Codec, NestingIsBoundedAndTheRefusalSaysSo) {
  // Depths up to and including cQUERY_MAX_OPERATORS must decode, keep the referenceId and trace to
  // /dev/null without failing.
  for (int levels : {100, 1000, cQUERY_MAX_OPERATORS}) {
    SCOPED_TRACE(levels);
    std::string error;
    const std::string bytes = kuvztest::DeepSearch(levels);
    PDU* ok = DecodePdu(bytes, &error);
    ASSERT_NE(ok, nullptr) << error;
    EXPECT_EQ(ok->choiceId, PDU::searchRequest_ID);
    EXPECT_EQ(Text(ok->a.searchRequest->referenceId), "ref");
    // The PDU trace prints it whole (snacc's printer recurses too).
    FILE* trace = std::fopen("/dev/null", "w");
    ASSERT_NE(trace, nullptr);
    TestCodec().TracePdu(trace, reinterpret_cast<AVal*>(ok), "#in");
    std::fclose(trace);
  }
  // Exceeding the bound by 100 fails with tooDeep set and a message that says so.
  const std::string deep = kuvztest::DeepSearch(cQUERY_MAX_OPERATORS + 100);
  std::string error;
  bool tooDeep = false;
  EXPECT_EQ(TestCodec().Decode("PDU", deep.data(), deep.size(), &error, &tooDeep), nullptr);
  EXPECT_TRUE(tooDeep);
  EXPECT_NE(error.find("nested too deeply"), std::string::npos) << error;
  AsnOcts* ref = nullptr;
  // PduChoice reads only the outer choice and the referenceId, so an answer can still be built for
  // a PDU that does not decode.
  EXPECT_EQ(TestCodec().PduChoice(deep.data(), deep.size(), &ref), PDU::searchRequest_ID);
  EXPECT_EQ(Text(ref), "ref");

  // A scanRequest whose term is an OCTET STRING cut into segments nested 5,000 deep.
  const std::string scan = std::string("\xBF\x23\x80", 3) + std::string("\xA3\x80\x9F\x69\x01" "B", 6) +
                           std::string(2, '\0') + std::string("\xBF\x66\x80\xBF\x2C\x00\xBF\x2D\x80", 9) +
                           kuvztest::DeepOctets(5000) + std::string(4, '\0') + std::string("\x86\x01\x05", 3) +
                           std::string(2, '\0');
  // Deep nesting of constructed OCTET STRING segments is refused as too deep too, not only deep
  // operators.
  EXPECT_EQ(TestCodec().Decode("PDU", scan.data(), scan.size(), &error, &tooDeep), nullptr);
  EXPECT_TRUE(tooDeep) << error;
  EXPECT_EQ(TestCodec().PduChoice(scan.data(), scan.size(), &ref), PDU::scanRequest_ID);
  // ref stays null for this scanRequest.
  EXPECT_EQ(ref, nullptr);

  // Half of a valid PDU fails for being cut off, and tooDeep stays false, so the flag is set only
  // for nesting.
  const std::string cut = deep.substr(0, deep.size() / 2);
  EXPECT_EQ(TestCodec().Decode("PDU", cut.data(), cut.size(), &error, &tooDeep), nullptr);
  EXPECT_FALSE(tooDeep) << error;
  // A lone NULL is not a PDU, so PduChoice gives -1.
  EXPECT_EQ(TestCodec().PduChoice("\x05\x00", 2, &ref), -1);
}

// A query of type 104 (an external, CQL among them) decodes; where a request does not,
// the failure names the field of the request it stopped in.
TEST_F(Codec, ExternalQueriesDecodeAndAFailureNamesItsField) {
  using kuvztest::BerElement;
  // The query is a [104] element holding an OID and a [0] that contains a GeneralString (1B) with
  // "title=x".
  const std::string cql = BerElement("\xBF\x68", std::string("\x06\x07\x2A\x86\x48\xCE\x13\x10\x02", 9) +
                                                       BerElement("\xA0", BerElement("\x1B", "title=x")));
  PduCodec::Failure failure;
  const std::string search = kuvztest::SearchPdu(cql, "B", "r");
  auto* pdu = static_cast<PDU*>(TestCodec().Decode("PDU", search.data(), search.size(), &failure));
  ASSERT_NE(pdu, nullptr) << failure.why;
  const Query* q = pdu->a.searchRequest->query;
  ASSERT_EQ(q->choiceId, Query::type_104_ID);
  ASSERT_NE(q->a.type_104->encoding, nullptr);
  EXPECT_EQ(q->a.type_104->encoding->choiceId, ExternalEncoding::single_ASN1_type_ID);
  // The single-ASN1-type keeps the inner element whole: 1B, length 07, then the 7 characters, 9
  // octets in all.
  EXPECT_EQ(Text(q->a.type_104->encoding->a.single_ASN1_type), std::string("\x1B\x07title=x", 9));

  const struct {
    std::string pdu;
    std::string field;
  } cases[] = {
      {kuvztest::SearchPdu(BerElement("\xBF\x6A", "\x04\x01x"), "B", "r"), "query"},  // no such query type
      {kuvztest::SearchPdu(cql, "B", "r", std::string("\x8D\x00", 2) + kuvztest::kSearchBounds.substr(3)),
       "smallSetUpperBound"},
      {kuvztest::SearchPdu(cql, "B", "r", kuvztest::kSearchBounds.substr(3)), "smallSetUpperBound"},  // missing
      {std::string("\xBF\x63\x00", 3), ""},                                                            // no such PDU
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TestCodec().Decode("PDU", c.pdu.data(), c.pdu.size(), &failure), nullptr) << c.field;
    EXPECT_FALSE(failure.tooDeep);
    EXPECT_EQ(failure.field, c.field) << failure.why;
  }
}

TEST_F(Codec, SegmentedStringsAndLongIntegers) {
  // Close with diagnosticInformation as a constructed [3] of two segments, and a
  // closeReason with redundant sign octets and one too large for 32 bits.
  const std::string pdu("\xBF\x30\x13\x9F\x81\x53\x03\x00\x00\x04\xA3\x0A\x04\x03" "abc" "\x04\x03" "def", 22);
  std::string error;
  PDU* p = DecodePdu(pdu, &error);
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(*p->a.close->closeReason, 4);
  EXPECT_EQ(Text(p->a.close->diagnosticInformation), "abcdef");
  // closeReason 01 00 00 00 00 is 2^32, which does not fit in 32 bits. The decode still succeeds,
  // giving INT32_MAX.
  const std::string big("\xBF\x30\x09\x9F\x81\x53\x05\x01\x00\x00\x00\x00", 12);
  p = DecodePdu(big, &error);
  ASSERT_NE(p, nullptr) << error;
  EXPECT_EQ(*p->a.close->closeReason, INT32_MAX);
}

// ---- encoding ----------------------------------------------------------------

TEST_F(Codec, EncodeRefusesIncompleteValues) {
  // NewValue gives a Close with every field absent, and encoding it fails because closeReason is
  // required.
  PDU* pdu = NewValue<PDU>();
  pdu->choiceId = PDU::close_ID;
  pdu->a.close = NewValue<Close>();
  std::string out, error;
  EXPECT_FALSE(TestCodec().Encode("PDU", pdu, &out, &error));
  EXPECT_NE(error.find("closeReason is absent"), std::string::npos) << error;
  pdu->a.close->closeReason = NewInt(0);
  EXPECT_TRUE(TestCodec().Encode("PDU", pdu, &out, &error)) << error;
  // With closeReason set to 0, the encoding matches the captured close PDU exactly.
  EXPECT_EQ(out, Fixture("close.ber"));
  const int bad = 23;
  // Overwriting the value's leading int with 23 makes the encoder reject it as an out-of-range
  // choice index.
  std::memcpy(pdu, &bad, sizeof bad);
  EXPECT_FALSE(TestCodec().Encode("PDU", pdu, &out, &error));
  EXPECT_NE(error.find("choice index out of range"), std::string::npos) << error;
  EXPECT_FALSE(TestCodec().Encode("PDU", nullptr, &out, &error));
}

TEST_F(Codec, UserInformationAsANamedTypeInAnExternal) {
  UXTAUserInfo* info = NewValue<UXTAUserInfo>();
  info->databaseList = NewList();
  ListAppend(info->databaseList, NewOcts("BOOKS"));
  ListAppend(info->databaseList, NewOcts("IR-Explain-1"));
  std::string error;
  // EncodeNamedType encodes info as the named type and wraps it in an EXTERNAL with the given OID.
  // The BER is stored as single-ASN1-type octets.
  External* ext = TestCodec().EncodeNamedType(info, "UXTAUserInfo", *NewOid(cUXTA_USERINFO_OID), &error);
  ASSERT_NE(ext, nullptr) << error;
  EXPECT_EQ(OidToDotted(*ext->direct_reference), "1.2.840.10003.10.1000.17.1");
  ASSERT_EQ(ext->encoding->choiceId, ExternalEncoding::single_ASN1_type_ID);
  const std::string ber = Text(ext->encoding->a.single_ASN1_type);
  // The names: an untagged SEQUENCE OF [2] strings.
  EXPECT_EQ(ber, std::string("\x30\x17\x30\x15\x82\x05", 6) + "BOOKS" + std::string("\x82\x0C", 2) + "IR-Explain-1");

  // In an EXTERNAL on the wire: "A0 len <BER>", and it decodes back.
  const std::string wire = Encode(ext, "External");
  // 28 27 is the EXTERNAL, constructed, with 39 content octets, starting with a 10-octet OID. A0
  // 19 at offset 14 is the [0] wrapper around the 25 octets of BER (30 17 plus 23). 16 + 25 = 41 =
  // 2 + 39.
  EXPECT_EQ(wire.substr(0, 11), std::string("\x28\x27\x06\x0A\x2A\x86\x48\xCE\x13\x0A\x87", 11));
  EXPECT_EQ(wire.substr(14, 2), std::string("\xA0\x19", 2));
  EXPECT_EQ(wire.substr(16), ber);
  const External* back = static_cast<External*>(TestCodec().Decode("External", wire.data(), wire.size(), &error));
  ASSERT_NE(back, nullptr) << error;
  const AsnOcts* inner = back->encoding->a.single_ASN1_type;
  // The stored octets decode on their own as UXTAUserInfo, giving back both names.
  const UXTAUserInfo* again = static_cast<UXTAUserInfo*>(TestCodec().Decode("UXTAUserInfo", inner->octs, inner->octetLen));
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->databaseList->count, 2);
  EXPECT_EQ(Text(static_cast<AsnOcts*>(again->databaseList->last->data)), "IR-Explain-1");
}

// ---- trace ----------------------------------------------------------------

std::string TraceOf(AVal* pdu, const char* label) {
  // open_memstream gathers the trace in memory. fclose flushes it and sets text and size, and the
  // buffer is then the caller's to free.
  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  TestCodec().TracePdu(f, pdu, label);
  std::fclose(f);
  std::string out(text, size);
  std::free(text);
  return out;
}

TEST_F(Codec, TraceMasksPasswords) {
  PDU* open = DecodeFixture("init.ber");
  const std::string t1 = TraceOf(open, "#Message in from client");
  // The trace starts with the label followed by a space, names the PDU choice, and ends with a
  // blank line.
  EXPECT_EQ(t1.rfind("#Message in from client ", 0), 0u) << t1;
  EXPECT_NE(t1.find("initRequest"), std::string::npos) << t1;
  // Open authentication is printed with the part after the slash replaced by ****. The decoded
  // value itself keeps the real text.
  EXPECT_NE(t1.find("kuvz/****"), std::string::npos) << t1;
  EXPECT_EQ(t1.find("secret"), std::string::npos) << t1;
  EXPECT_EQ(t1.substr(t1.size() - 2), "\n\n");
  EXPECT_EQ(Text(open->a.initRequest->idAuthentication->a.open), "kuvz/secret");  // value untouched

  PDU* pass = DecodeFixture("init-charset.ber");
  const std::string t2 = TraceOf(pass, "#in");
  // For idPass, the user id is printed but the password is not.
  EXPECT_NE(t2.find("kuvz"), std::string::npos) << t2;
  EXPECT_EQ(t2.find("secret"), std::string::npos) << t2;
  EXPECT_EQ(Text(pass->a.initRequest->idAuthentication->a.idPass->password), "secret");

  char* text = nullptr;
  size_t size = 0;
  FILE* f = open_memstream(&text, &size);
  // Prints each octet as two lowercase hex digits and a space, then a newline.
  TraceBytes(f, "\xbf\x30\x05", 3);
  std::fclose(f);
  EXPECT_EQ(std::string(text, size), "bf 30 05 \n");
  std::free(text);
}

}  // namespace
