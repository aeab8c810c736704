// Our encoded responses decoded by an independent decoder: libyaz's z_APDU.
#include <gtest/gtest.h>

#include <yaz/odr.h>
#include <yaz/oid_util.h>
#include <yaz/proto.h>
#include <yaz/z-oclcui.h>

#include <string>

#include "tests/z3950/codec/codec_fixture.h"
#include "z3950/codec/asn1text.h"
#include "z3950/codec/diag.h"
#include "z3950/codec/value.h"

namespace {

using namespace z3950;

// Gives "<absent>" for a missing OID, so a missing field prints as text in a failed expectation.
std::string Dotted(const Odr_oid* oid) {
  char buf[OID_STR_MAX];
  return oid == nullptr ? "<absent>" : oid_oid_to_dotstring(oid, buf);
}

// Builds the string from len, so octets containing NUL bytes compare in full; a null pointer gives
// "<absent>".
std::string Bytes(const Odr_oct* o) { return o == nullptr ? "<absent>" : std::string(o->buf, o->len); }

// Pairs our codec with libyaz. odr_ is one decoding stream reused by every RoundTrip, ber_ keeps
// the last encoding for the whole test, and pending_ is the diagnostic slot that Diag fills. The
// destructor clears the slot and destroys the stream.
class YazCheck : public ArenaTest {
 protected:
  YazCheck() : odr_(odr_createmem(ODR_DECODE)) {}
  ~YazCheck() override {
    ClearDiagnostic(&pending_);
    odr_destroy(odr_);
  }

  // Encodes the PDU with our codec and decodes it with libyaz, which must use every byte.
  Z_APDU* RoundTrip(PDU* pdu) {
    std::string error;
    // Encodes into the member ber_, so the buffer handed to libyaz stays alive for the rest of the
    // test.
    if (!TestCodec().Encode("PDU", pdu, &ber_, &error)) {
      ADD_FAILURE() << error;
      return nullptr;
    }
    // Reset first, so that one stream can decode one PDU per call within a test.
    odr_reset(odr_);
    odr_setbuf(odr_, ber_.data(), static_cast<int>(ber_.size()), 0);
    Z_APDU* apdu = nullptr;
    // opt 0 makes the APDU required, and a decode error reports libyaz's own message.
    if (!z_APDU(odr_, &apdu, 0, nullptr)) {
      ADD_FAILURE() << "libyaz cannot decode it: " << odr_errmsg(odr_geterror(odr_));
      return nullptr;
    }
    // Decoding stops after one APDU, so the offset check shows libyaz read the whole encoding and
    // nothing trails it.
    EXPECT_EQ(odr_offset(odr_), static_cast<int>(ber_.size()));
    return apdu;
  }

  // Sets the code and builds its record at once, so the slot is empty again after each call.
  DefaultDiagFormat* Diag(int code) {
    SetDiagnostic(&pending_, code);
    return BuildDiagRecord(&pending_);
  }

  // Builds a database record with the syntax OID as its direct reference. The data goes in as
  // single-ASN1-type when ber is true, and must then be one complete BER element; otherwise it
  // goes in as octet-aligned bytes. A null db leaves the name absent.
  NamePlusRecord* Record(const char* db, const char* syntax, bool ber, const std::string& data) {
    External* ext = NewValue<External>();
    ext->direct_reference = NewOid(syntax);
    ext->encoding = NewValue<ExternalEncoding>();
    if (ber) {
      ext->encoding->choiceId = ExternalEncoding::single_ASN1_type_ID;
      ext->encoding->a.single_ASN1_type = NewOcts(data);
    } else {
      ext->encoding->choiceId = ExternalEncoding::octet_aligned_ID;
      ext->encoding->a.octet_aligned = NewOcts(data);
    }
    NamePlusRecord* npr = NewValue<NamePlusRecord>();
    if (db != nullptr) npr->name = NewOcts(db);
    npr->record = NewValue<NamePlusRecordContent>();
    npr->record->choiceId = NamePlusRecordContent::retrievalRecord_ID;
    npr->record->a.retrievalRecord = ext;
    return npr;
  }

  // A surrogate diagnostic has no database name; its DefaultDiagFormat comes from Diag.
  NamePlusRecord* Surrogate(int code) {
    NamePlusRecord* npr = NewValue<NamePlusRecord>();
    npr->record = NewValue<NamePlusRecordContent>();
    npr->record->choiceId = NamePlusRecordContent::surrogateDiagnostic_ID;
    DiagRec* rec = NewValue<DiagRec>();
    rec->choiceId = DiagRec::defaultFormat_ID;
    rec->a.defaultFormat = Diag(code);
    npr->record->a.surrogateDiagnostic = rec;
    return npr;
  }

  // Asn1TextToBer converts the text in place. n goes in as the text's length and comes out as the
  // BER's length, and 0 means success, so substr keeps only the BER.
  static std::string Ber(std::string text) {
    size_t n = text.size();
    EXPECT_EQ(Asn1TextToBer(text.data(), &n), 0) << text;
    return text.substr(0, n);
  }

  ODR odr_;
  std::string ber_;
  char* pending_ = nullptr;
};

// An Init response whose user information is an External from EncodeNamedType holding a database
// list. It is checked field by field through libyaz, then its content is decoded again as its own
// type.
TEST_F(YazCheck, InitResponseWithDatabaseList) {
  InitializeResponse* r = NewValue<InitializeResponse>();
  r->referenceId = NewOcts("ref-1");
  r->protocolVersion = NewBits(3);
  for (int bit : {0, 1, 2}) SetAsnBit(r->protocolVersion, bit);
  r->options = NewBits(15);
  // 15 option bits with eight set; the loop below also checks that the seven unset bits stay
  // clear.
  for (int bit : {0, 1, 2, 7, 8, 11, 12, 14}) SetAsnBit(r->options, bit);
  r->preferredMessageSize = NewInt(1048576);
  r->exceptionalRecordSize = NewInt(4194304);
  r->result = NewBool(true);
  r->implementationId = NewOcts("26");
  r->implementationName = NewOcts("kuvz Z39.50 gateway");
  r->implementationVersion = NewOcts("4.0");
  UXTAUserInfo* info = NewValue<UXTAUserInfo>();
  info->databaseList = NewList();
  ListAppend(info->databaseList, NewOcts("BOOKS"));
  ListAppend(info->databaseList, NewOcts("IR-Explain-1"));
  // The External's direct reference is the given OID, which is checked below as
  // 1.2.840.10003.10.1000.17.1.
  r->userInformationField = TestCodec().EncodeNamedType(info, "UXTAUserInfo", *NewOid(cUXTA_USERINFO_OID));
  ASSERT_NE(r->userInformationField, nullptr);
  PDU* pdu = NewValue<PDU>();
  pdu->choiceId = PDU::initResponse_ID;
  pdu->a.initResponse = r;

  Z_APDU* apdu = RoundTrip(pdu);
  ASSERT_NE(apdu, nullptr);
  ASSERT_EQ(apdu->which, Z_APDU_initResponse);
  const Z_InitResponse* y = apdu->u.initResponse;
  EXPECT_EQ(Bytes(y->referenceId), "ref-1");
  for (int bit : {0, 1, 2}) EXPECT_TRUE(ODR_MASK_GET(y->protocolVersion, bit)) << bit;
  for (int bit = 0; bit < 15; ++bit) {
    const bool set = bit == 0 || bit == 1 || bit == 2 || bit == 7 || bit == 8 || bit == 11 || bit == 12 || bit == 14;
    EXPECT_EQ(ODR_MASK_GET(y->options, bit) != 0, set) << bit;
  }
  EXPECT_EQ(*y->preferredMessageSize, 1048576);
  // Our exceptionalRecordSize is the field libyaz names maximumRecordSize.
  EXPECT_EQ(*y->maximumRecordSize, 4194304);
  EXPECT_TRUE(*y->result);
  EXPECT_STREQ(y->implementationId, "26");
  EXPECT_STREQ(y->implementationName, "kuvz Z39.50 gateway");
  EXPECT_STREQ(y->implementationVersion, "4.0");
  ASSERT_NE(y->userInformationField, nullptr);
  EXPECT_EQ(Dotted(y->userInformationField->direct_reference), "1.2.840.10003.10.1000.17.1");
  ASSERT_EQ(y->userInformationField->which, Z_External_single);
  const AsnOcts* ours = r->userInformationField->encoding->a.single_ASN1_type;
  // The External's content must reach libyaz unchanged, byte for byte.
  EXPECT_EQ(Bytes(y->userInformationField->u.single_ASN1_type), std::string(ours->octs, ours->octetLen));
  // Clients decode this OID's content as a database list.
  ODR dec = odr_createmem(ODR_DECODE);
  odr_setbuf(dec, ours->octs, static_cast<int>(ours->octetLen), 0);
  Z_OCLC_UserInformation* ui = nullptr;
  ASSERT_TRUE(z_OCLC_UserInformation(dec, &ui, 0, nullptr));
  ASSERT_EQ(ui->num_dblist, 2);
  EXPECT_STREQ(ui->dblist[0], "BOOKS");
  EXPECT_STREQ(ui->dblist[1], "IR-Explain-1");
  odr_destroy(dec);
}

// A refused Init's user information: failReason TRUE and the text in [2], as the
// registered form of the OID has them, so that clients show why.
TEST_F(YazCheck, RefusedInitUserInformation) {
  // Encodes only the user information, without a PDU. libyaz must consume all of its bytes and
  // find failReason and text set, with no database list and no motd.
  UXTAUserInfo* info = NewValue<UXTAUserInfo>();
  info->failReason = NewBool(true);
  info->failText = NewOcts("Login to the KUV database servers failed");
  External* ext = TestCodec().EncodeNamedType(info, "UXTAUserInfo", *NewOid(cUXTA_USERINFO_OID));
  ASSERT_NE(ext, nullptr);
  const AsnOcts* ours = ext->encoding->a.single_ASN1_type;
  ODR dec = odr_createmem(ODR_DECODE);
  odr_setbuf(dec, ours->octs, static_cast<int>(ours->octetLen), 0);
  Z_OCLC_UserInformation* ui = nullptr;
  ASSERT_TRUE(z_OCLC_UserInformation(dec, &ui, 0, nullptr)) << odr_errmsg(odr_geterror(dec));
  EXPECT_EQ(odr_offset(dec), static_cast<int>(ours->octetLen));
  ASSERT_NE(ui->failReason, nullptr);
  EXPECT_TRUE(*ui->failReason);
  EXPECT_STREQ(ui->text, "Login to the KUV database servers failed");
  EXPECT_EQ(ui->num_dblist, 0);
  EXPECT_EQ(ui->motd, nullptr);
  odr_destroy(dec);
}

// Four records, one per encoding path: SUTRS and GRS-1 as single-ASN1-type built from the text
// notation, USMARC as octet-aligned with no database name, and a surrogate diagnostic.
TEST_F(YazCheck, SearchResponseWithRecordsOfEverySyntaxKind) {
  SearchResponse* r = NewValue<SearchResponse>();
  r->resultCount = NewInt(4);
  r->numberOfRecordsReturned = NewInt(4);
  r->nextResultSetPosition = NewInt(5);
  r->searchStatus = NewBool(true);
  r->presentStatus = NewInt(0);
  r->records = NewValue<Records>();
  r->records->choiceId = Records::responseRecords_ID;
  AsnList* list = NewList();
  r->records->a.responseRecords = list;
  // SUTRS from the text notation (quotes doubled there, single in the record).
  ListAppend(list, Record("BOOKS", "1.2.840.10003.5.101", true,
                          Ber("!ASN1![U27]\"TI: A \"\"quoted\"\" title\nAU: Smith, J.\n\"")));
  // USMARC as it comes from the record mapper: octet-aligned.
  ListAppend(list, Record(nullptr, "1.2.840.10003.5.10", false, "00026nam  2200025   4500\x1e\x1d"));
  // GRS-1 from the text notation: two tagged elements, written last first.
  ListAppend(list, Record("PAPERS", "1.2.840.10003.5.105", true,
                          Ber("!ASN1![U16]{"
                              "[U16]{[5]{[6]\"Author\"[4]\"AU\"}[4]{[U27]\"Smith, J.\"}[2]{[1]\"AU\"}[1]<3>}"
                              "[U16]{[5]{[6]\"Title\"[4]\"TI\"}[4]{[U27]\"Cats\"}[2]{[1]\"TI\"}[1]<3>}"
                              "}")));
  // The text for code 32 must come back as v2Addinfo at the end of this test.
  ListAppend(list, Surrogate(32));
  PDU* pdu = NewValue<PDU>();
  pdu->choiceId = PDU::searchResponse_ID;
  pdu->a.searchResponse = r;

  Z_APDU* apdu = RoundTrip(pdu);
  ASSERT_NE(apdu, nullptr);
  ASSERT_EQ(apdu->which, Z_APDU_searchResponse);
  const Z_SearchResponse* y = apdu->u.searchResponse;
  EXPECT_EQ(*y->resultCount, 4);
  EXPECT_EQ(*y->numberOfRecordsReturned, 4);
  EXPECT_EQ(*y->nextResultSetPosition, 5);
  EXPECT_TRUE(*y->searchStatus);
  EXPECT_EQ(*y->presentStatus, 0);
  // Our responseRecords choice is what libyaz calls Z_Records_DBOSD.
  ASSERT_EQ(y->records->which, Z_Records_DBOSD);
  const Z_NamePlusRecordList* recs = y->records->u.databaseOrSurDiagnostics;
  ASSERT_EQ(recs->num_records, 4);

  const Z_NamePlusRecord* sutrs = recs->records[0];
  EXPECT_STREQ(sutrs->databaseName, "BOOKS");
  ASSERT_EQ(sutrs->which, Z_NamePlusRecord_databaseRecord);
  ASSERT_EQ(sutrs->u.databaseRecord->which, Z_External_sutrs);
  // libyaz knows the SUTRS OID and decodes the content as a string, so the quotes doubled in the
  // text notation arrive single.
  EXPECT_EQ(Bytes(sutrs->u.databaseRecord->u.sutrs), "TI: A \"quoted\" title\nAU: Smith, J.\n");

  const Z_NamePlusRecord* marc = recs->records[1];
  EXPECT_EQ(marc->databaseName, nullptr);
  EXPECT_EQ(Dotted(marc->u.databaseRecord->direct_reference), "1.2.840.10003.5.10");
  ASSERT_EQ(marc->u.databaseRecord->which, Z_External_octet);
  // Octet-aligned content stays raw, including the trailing 0x1E and 0x1D.
  EXPECT_EQ(Bytes(marc->u.databaseRecord->u.octet_aligned), "00026nam  2200025   4500\x1e\x1d");

  const Z_NamePlusRecord* grs = recs->records[2];
  ASSERT_EQ(grs->u.databaseRecord->which, Z_External_grs1);
  const Z_GenericRecord* g = grs->u.databaseRecord->u.grs1;
  ASSERT_EQ(g->num_elements, 2);
  // The text wrote AU before TI, yet elements[0] is TI. In each element, [1] gives tagType 3,
  // [2]{[1]} the string tag and [4] the content; inside the [5] metadata, [4] is displayName and
  // [6] is message.
  const char* const names[] = {"TI", "AU"};
  const char* const texts[] = {"Cats", "Smith, J."};
  const char* const descriptions[] = {"Title", "Author"};
  for (int i = 0; i < 2; ++i) {
    const Z_TaggedElement* e = g->elements[i];
    EXPECT_EQ(*e->tagType, 3);
    ASSERT_EQ(e->tagValue->which, Z_StringOrNumeric_string);
    EXPECT_STREQ(e->tagValue->u.string, names[i]);
    ASSERT_EQ(e->content->which, Z_ElementData_string);
    EXPECT_STREQ(e->content->u.string, texts[i]);
    ASSERT_NE(e->metaData, nullptr);
    EXPECT_STREQ(e->metaData->displayName, names[i]);
    EXPECT_STREQ(e->metaData->message, descriptions[i]);
  }

  const Z_NamePlusRecord* diag = recs->records[3];
  ASSERT_EQ(diag->which, Z_NamePlusRecord_surrogateDiagnostic);
  ASSERT_EQ(diag->u.surrogateDiagnostic->which, Z_DiagRec_defaultFormat);
  const Z_DefaultDiagFormat* d = diag->u.surrogateDiagnostic->u.defaultFormat;
  // The surrogate carries the Bib-1 set OID that BuildDiagRecord puts in every record.
  EXPECT_EQ(Dotted(d->diagnosticSetId), "1.2.840.10003.4.1");
  EXPECT_EQ(*d->condition, 32);
  ASSERT_EQ(d->which, Z_DefaultDiagFormat_v2Addinfo);
  EXPECT_STREQ(d->u.v2Addinfo, "Resources exhausted - unpredictable partial results available");
}

// A failed search carries a non-surrogate diagnostic; the same pdu is then reused for a Segment.
TEST_F(YazCheck, FailedSearchAndSegment) {
  SearchResponse* r = NewValue<SearchResponse>();
  r->resultCount = NewInt(1);
  r->numberOfRecordsReturned = NewInt(0);
  r->nextResultSetPosition = NewInt(0);
  r->searchStatus = NewBool(false);
  r->resultSetStatus = NewInt(3);
  r->records = NewValue<Records>();
  r->records->choiceId = Records::nonSurrogateDiagnostic_ID;
  r->records->a.nonSurrogateDiagnostic = BuildDiagRecord(&pending_);  // nothing pending: 2
  PDU* pdu = NewValue<PDU>();
  pdu->choiceId = PDU::searchResponse_ID;
  pdu->a.searchResponse = r;
  Z_APDU* apdu = RoundTrip(pdu);
  ASSERT_NE(apdu, nullptr);
  const Z_SearchResponse* y = apdu->u.searchResponse;
  EXPECT_FALSE(*y->searchStatus);
  EXPECT_EQ(*y->resultSetStatus, 3);
  ASSERT_EQ(y->records->which, Z_Records_NSD);
  EXPECT_EQ(*y->records->u.nonSurrogateDiagnostic->condition, 2);
  EXPECT_STREQ(y->records->u.nonSurrogateDiagnostic->u.v2Addinfo, "temporary system error");

  // Segment records go through the same NamePlusRecord path. Only the second record's SUTRS is
  // checked, and that record has no database name.
  Segment* s = NewValue<Segment>();
  s->numberOfRecordsReturned = NewInt(2);
  s->segmentRecords = NewList();
  ListAppend(s->segmentRecords, Record("BOOKS", "1.2.840.10003.5.101", true, Ber("!ASN1![U27]\"one\"")));
  ListAppend(s->segmentRecords, Record(nullptr, "1.2.840.10003.5.101", true, Ber("!ASN1![U27]\"two\"")));
  pdu->choiceId = PDU::segmentRequest_ID;
  pdu->a.segmentRequest = s;
  apdu = RoundTrip(pdu);
  ASSERT_NE(apdu, nullptr);
  ASSERT_EQ(apdu->which, Z_APDU_segmentRequest);
  EXPECT_EQ(*apdu->u.segmentRequest->numberOfRecordsReturned, 2);
  ASSERT_EQ(apdu->u.segmentRequest->num_segmentRecords, 2);
  EXPECT_EQ(Bytes(apdu->u.segmentRequest->segmentRecords[1]->u.databaseRecord->u.sutrs), "two");
}

// Scan, Sort, Delete and Close responses are sent in turn through one pdu, each overwriting
// choiceId and the alternative.
TEST_F(YazCheck, ScanSortDeleteAndClose) {
  ScanResponse* scan = NewValue<ScanResponse>();
  scan->stepSize = NewInt(0);
  scan->scanStatus = NewInt(0);
  scan->numberOfEntriesReturned = NewInt(2);
  scan->positionOfTerm = NewInt(1);
  scan->attributeSet = NewOid("1.2.840.10003.3.1");
  scan->entries = NewValue<ListEntries>();
  scan->entries->entries = NewList();
  // Two termInfo entries with general terms; each repeats its term as displayTerm and has 17
  // occurrences.
  for (const char* term : {"computer", "computers"}) {
    TermInfo* info = NewValue<TermInfo>();
    info->term = NewValue<Term>();
    info->term->choiceId = Term::general_ID;
    info->term->a.general = NewOcts(term);
    info->displayTerm = NewOcts(term);
    info->globalOccurrences = NewInt(17);
    Entry* e = NewValue<Entry>();
    e->choiceId = Entry::termInfo_ID;
    e->a.termInfo = info;
    ListAppend(scan->entries->entries, e);
  }
  PDU* pdu = NewValue<PDU>();
  pdu->choiceId = PDU::scanResponse_ID;
  pdu->a.scanResponse = scan;
  Z_APDU* apdu = RoundTrip(pdu);
  ASSERT_NE(apdu, nullptr);
  ASSERT_EQ(apdu->which, Z_APDU_scanResponse);
  const Z_ScanResponse* ys = apdu->u.scanResponse;
  EXPECT_EQ(*ys->numberOfEntriesReturned, 2);
  EXPECT_EQ(*ys->positionOfTerm, 1);
  EXPECT_EQ(Dotted(ys->attributeSet), "1.2.840.10003.3.1");
  ASSERT_EQ(ys->entries->num_entries, 2);
  // entries[1] is the second term appended, "computers".
  const Z_TermInfo* t = ys->entries->entries[1]->u.termInfo;
  ASSERT_EQ(t->term->which, Z_Term_general);
  EXPECT_EQ(Bytes(t->term->u.general), "computers");
  EXPECT_STREQ(t->displayTerm, "computers");
  EXPECT_EQ(*t->globalOccurrences, 17);

  // Sort status 2 with one diagnostic for code 230, whose text must survive libyaz decoding.
  SortResponse* sort = NewValue<SortResponse>();
  sort->sortStatus = NewInt(2);
  sort->resultSetStatus = NewInt(4);
  sort->diagnostics = NewList();
  DiagRec* rec = NewValue<DiagRec>();
  rec->choiceId = DiagRec::defaultFormat_ID;
  rec->a.defaultFormat = Diag(230);
  ListAppend(sort->diagnostics, rec);
  pdu->choiceId = PDU::sortResponse_ID;
  pdu->a.sortResponse = sort;
  apdu = RoundTrip(pdu);
  ASSERT_NE(apdu, nullptr);
  ASSERT_EQ(apdu->which, Z_APDU_sortResponse);
  EXPECT_EQ(*apdu->u.sortResponse->sortStatus, 2);
  EXPECT_EQ(*apdu->u.sortResponse->resultSetStatus, 4);
  ASSERT_EQ(apdu->u.sortResponse->num_diagnostics, 1);
  EXPECT_EQ(*apdu->u.sortResponse->diagnostics[0]->u.defaultFormat->condition, 230);
  EXPECT_STREQ(apdu->u.sortResponse->diagnostics[0]->u.defaultFormat->u.v2Addinfo, "Sort: too many input results");

  DeleteResultSetResponse* del = NewValue<DeleteResultSetResponse>();
  del->deleteOperationStatus = NewInt(9);
  del->numberNotDeleted = NewInt(1);
  del->deleteListStatuses = NewList();
  // Two named statuses; libyaz lists them in elements, with num as their count, in the order
  // appended.
  for (const auto& [name, status] : {std::pair{"one", 0}, std::pair{"none", 1}}) {
    ListStatus* s = NewValue<ListStatus>();
    s->id = NewOcts(name);
    s->status = NewInt(status);
    ListAppend(del->deleteListStatuses, s);
  }
  pdu->choiceId = PDU::deleteResultSetResponse_ID;
  pdu->a.deleteResultSetResponse = del;
  apdu = RoundTrip(pdu);
  ASSERT_NE(apdu, nullptr);
  ASSERT_EQ(apdu->which, Z_APDU_deleteResultSetResponse);
  const Z_DeleteResultSetResponse* yd = apdu->u.deleteResultSetResponse;
  EXPECT_EQ(*yd->deleteOperationStatus, 9);
  EXPECT_EQ(*yd->numberNotDeleted, 1);
  ASSERT_EQ(yd->deleteListStatuses->num, 2);
  EXPECT_STREQ(yd->deleteListStatuses->elements[1]->id, "none");
  EXPECT_EQ(*yd->deleteListStatuses->elements[1]->status, 1);

  Close* close = NewValue<Close>();
  close->closeReason = NewInt(0);
  pdu->choiceId = PDU::close_ID;
  pdu->a.close = close;
  apdu = RoundTrip(pdu);
  ASSERT_NE(apdu, nullptr);
  ASSERT_EQ(apdu->which, Z_APDU_close);
  // Reason 0 is what libyaz names Z_Close_finished.
  EXPECT_EQ(*apdu->u.close->closeReason, Z_Close_finished);
}

}  // namespace
