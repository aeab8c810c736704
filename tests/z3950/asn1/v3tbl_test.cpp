// The loaded v3.tbl against the generated value header: every field and alternative that
// the codec and the gateway address through z3950/codec/pdu.h sits, by name in the table, at
// the position the header gives it. Add the fields new code uses to these lists.
#include <gtest/gtest.h>

#include <cstddef>

#include "tests/z3950/codec/codec_fixture.h"
#include "z3950/codec/pdu.h"

namespace {

// A SEQUENCE field: its index in the table equals its slot in the struct.
#define SEQ_FIELD(T, f, name)                                                            \
  EXPECT_EQ(c.FieldIndex(#T, name), static_cast<int>(offsetof(z3950::T, f) / sizeof(AVal*))) \
      << #T "." name
// A CHOICE alternative: its index in the table equals the header's enum value.
#define ALT(T, f, name) EXPECT_EQ(c.FieldIndex(#T, name), static_cast<int>(z3950::T::f##_ID)) << #T "." name
// Every field of a SEQUENCE struct is in the table, none more.
#define SEQ_SIZE(T) EXPECT_EQ(c.FieldCount(#T), static_cast<int>(sizeof(z3950::T) / sizeof(AVal*))) << #T

// Checks the PDU CHOICE as a whole: the table's alternative count, each alternative the header
// names against its enum value, and then fixed indexes. The shared codec from TestCodec is used
// read-only, as in every test below.
TEST(V3Table, PduAlternativesInProtocolOrder) {
  const PduCodec& c = TestCodec();
  // Stops here if the table did not load, since every lookup below would then fail for the same
  // single reason. Only this test asserts it; the later tests take a loaded table for granted.
  ASSERT_TRUE(c.Loaded());
  // Fifteen alternatives are checked by name below, but the table has 23. This count catches an
  // alternative added to or dropped from the table that none of the ALT lines names.
  EXPECT_EQ(c.FieldCount("PDU"), 23);
  ALT(PDU, initRequest, "initRequest");
  ALT(PDU, initResponse, "initResponse");
  ALT(PDU, searchRequest, "searchRequest");
  ALT(PDU, searchResponse, "searchResponse");
  ALT(PDU, presentRequest, "presentRequest");
  ALT(PDU, presentResponse, "presentResponse");
  ALT(PDU, deleteResultSetRequest, "deleteResultSetRequest");
  ALT(PDU, deleteResultSetResponse, "deleteResultSetResponse");
  ALT(PDU, triggerResourceControlRequest, "triggerResourceControlRequest");
  ALT(PDU, scanRequest, "scanRequest");
  ALT(PDU, scanResponse, "scanResponse");
  ALT(PDU, sortRequest, "sortRequest");
  ALT(PDU, sortResponse, "sortResponse");
  ALT(PDU, segmentRequest, "segmentRequest");
  ALT(PDU, close, "close");
  // The indexes the PDU dispatch is written against.
  EXPECT_EQ(c.FieldIndex("PDU", "initRequest"), 0);
  // ALT only compares table and header, so both could shift together and still agree. These fixed
  // values catch that. Requests and responses alternate at the start (initRequest 0, searchRequest
  // 2, presentRequest 4), while later gaps such as 6 to 12 hold alternatives this test does not
  // name.
  EXPECT_EQ(c.FieldIndex("PDU", "searchRequest"), 2);
  EXPECT_EQ(c.FieldIndex("PDU", "presentRequest"), 4);
  EXPECT_EQ(c.FieldIndex("PDU", "deleteResultSetRequest"), 6);
  EXPECT_EQ(c.FieldIndex("PDU", "triggerResourceControlRequest"), 12);
  EXPECT_EQ(c.FieldIndex("PDU", "scanRequest"), 15);
  EXPECT_EQ(c.FieldIndex("PDU", "sortRequest"), 17);
  EXPECT_EQ(c.FieldIndex("PDU", "segmentRequest"), 19);
  EXPECT_EQ(c.FieldIndex("PDU", "close"), 22);
}

// Checks the Init request and response, the authentication choice and the user-info sequence.
// SEQ_SIZE runs before each struct's fields, so a table field with no struct slot fails here
// rather than only as shifted indexes.
TEST(V3Table, InitFields) {
  const PduCodec& c = TestCodec();
  SEQ_SIZE(InitializeRequest);
  SEQ_FIELD(InitializeRequest, referenceId, "referenceId");
  SEQ_FIELD(InitializeRequest, protocolVersion, "protocolVersion");
  SEQ_FIELD(InitializeRequest, options, "options");
  SEQ_FIELD(InitializeRequest, preferredMessageSize, "preferredMessageSize");
  SEQ_FIELD(InitializeRequest, exceptionalRecordSize, "exceptionalRecordSize");
  SEQ_FIELD(InitializeRequest, idAuthentication, "idAuthentication");
  SEQ_FIELD(InitializeRequest, implementationId, "implementationId");
  SEQ_FIELD(InitializeRequest, otherInfo, "otherInfo");
  // idAuthentication: 0 and 1 text forms, 2 idPass, 3 anonymous.
  ALT(IdAuthentication, open, "open");
  // Each alternative's table index must equal the header's `_ID` enum value. The fixed indexes
  // that follow catch a shift in which both sides move together.
  ALT(IdAuthentication, openText, "openText");
  ALT(IdAuthentication, idPass, "idPass");
  ALT(IdAuthentication, anonymous, "anonymous");
  ALT(IdAuthentication, other, "other");
  // The fixed values pin the first four positions. `other` is checked only against the header, not
  // given a fixed index.
  EXPECT_EQ(c.FieldIndex("IdAuthentication", "open"), 0);
  EXPECT_EQ(c.FieldIndex("IdAuthentication", "openText"), 1);
  EXPECT_EQ(c.FieldIndex("IdAuthentication", "idPass"), 2);
  EXPECT_EQ(c.FieldIndex("IdAuthentication", "anonymous"), 3);
  SEQ_SIZE(IdPass);
  SEQ_FIELD(IdPass, groupId, "groupId");
  SEQ_FIELD(IdPass, userId, "userId");
  SEQ_FIELD(IdPass, password, "password");
  SEQ_SIZE(InitializeResponse);
  SEQ_FIELD(InitializeResponse, referenceId, "referenceId");
  SEQ_FIELD(InitializeResponse, protocolVersion, "protocolVersion");
  SEQ_FIELD(InitializeResponse, options, "options");
  SEQ_FIELD(InitializeResponse, preferredMessageSize, "preferredMessageSize");
  SEQ_FIELD(InitializeResponse, exceptionalRecordSize, "exceptionalRecordSize");
  SEQ_FIELD(InitializeResponse, result, "result");
  SEQ_FIELD(InitializeResponse, implementationId, "implementationId");
  SEQ_FIELD(InitializeResponse, implementationName, "implementationName");
  SEQ_FIELD(InitializeResponse, implementationVersion, "implementationVersion");
  SEQ_FIELD(InitializeResponse, userInformationField, "userInformationField");
  SEQ_SIZE(UXTAUserInfo);
  SEQ_FIELD(UXTAUserInfo, databaseList, "databaseList");
  // Fixed at 1, so slot 0 of UXTAUserInfo holds a field this test does not name. SEQ_SIZE above
  // still counts it.
  EXPECT_EQ(c.FieldIndex("UXTAUserInfo", "databaseList"), 1);
  SEQ_FIELD(UXTAUserInfo, failReason, "failReason");
  SEQ_FIELD(UXTAUserInfo, failText, "failText");
}

// Walks the search request and the type-1 query tree down to attribute values, then the search
// response. Only SearchRequest and SearchResponse get SEQ_SIZE here, so the query structs are
// checked for the listed fields' positions but not for extra table fields.
TEST(V3Table, SearchAndQueryFields) {
  const PduCodec& c = TestCodec();
  SEQ_SIZE(SearchRequest);
  SEQ_FIELD(SearchRequest, smallSetUpperBound, "smallSetUpperBound");
  SEQ_FIELD(SearchRequest, largeSetLowerBound, "largeSetLowerBound");
  SEQ_FIELD(SearchRequest, mediumSetPresentNumber, "mediumSetPresentNumber");
  SEQ_FIELD(SearchRequest, replaceIndicator, "replaceIndicator");
  SEQ_FIELD(SearchRequest, resultSetName, "resultSetName");
  SEQ_FIELD(SearchRequest, databaseNames, "databaseNames");
  SEQ_FIELD(SearchRequest, smallSetElementSetNames, "smallSetElementSetNames");
  SEQ_FIELD(SearchRequest, mediumSetElementSetNames, "mediumSetElementSetNames");
  SEQ_FIELD(SearchRequest, preferredRecordSyntax, "preferredRecordSyntax");
  SEQ_FIELD(SearchRequest, query, "query");
  // The table names use hyphens (`type-1`), the members underscores. Each ALT pairs them
  // explicitly, so the macro never derives one from the other.
  ALT(Query, type_1, "type-1");
  ALT(Query, type_101, "type-101");
  // Query alternatives 1, 4 and 6 are fixed. Alternatives at 0, 2, 3 and 5 exist in the table
  // without being checked here.
  EXPECT_EQ(c.FieldIndex("Query", "type-1"), 1);
  EXPECT_EQ(c.FieldIndex("Query", "type-101"), 4);
  ALT(Query, type_104, "type-104");
  EXPECT_EQ(c.FieldIndex("Query", "type-104"), 6);
  // RPNQuery has no SEQ_SIZE, so a field added to it in the table passes unless it moves one of
  // the fields listed here.
  SEQ_FIELD(RPNQuery, attributeSet, "attributeSet");
  SEQ_FIELD(RPNQuery, rpn, "rpn");
  ALT(RPNStructure, op, "op");
  ALT(RPNStructure, rpnRpnOp, "rpnRpnOp");
  SEQ_FIELD(RpnRpnOp, rpn1, "rpn1");
  SEQ_FIELD(RpnRpnOp, rpn2, "rpn2");
  SEQ_FIELD(RpnRpnOp, op, "op");
  ALT(Operator, and, "and");
  ALT(Operator, or, "or");
  ALT(Operator, and_not, "and-not");
  ALT(Operator, prox, "prox");
  SEQ_FIELD(ProximityOperator, exclusion, "exclusion");
  SEQ_FIELD(ProximityOperator, distance, "distance");
  SEQ_FIELD(ProximityOperator, ordered, "ordered");
  SEQ_FIELD(ProximityOperator, relationType, "relationType");
  SEQ_FIELD(ProximityOperator, proximityUnitCode, "proximityUnitCode");
  ALT(ProximityUnitCode, known, "known");
  ALT(ProximityUnitCode, private, "private");
  ALT(Operand, attrTerm, "attrTerm");
  ALT(Operand, resultSet, "resultSet");
  SEQ_FIELD(AttributesPlusTerm, attributes, "attributes");
  SEQ_FIELD(AttributesPlusTerm, term, "term");
  ALT(Term, general, "general");
  ALT(Term, numeric, "numeric");
  ALT(Term, characterString, "characterString");
  ALT(Term, oid, "oid");
  ALT(Term, dateTime, "dateTime");
  ALT(Term, null, "null");
  SEQ_FIELD(AttributeElement, attributeSet, "attributeSet");
  SEQ_FIELD(AttributeElement, attributeType, "attributeType");
  SEQ_FIELD(AttributeElement, attributeValue, "attributeValue");
  ALT(AttributeValue, numeric, "numeric");
  ALT(AttributeValue, complex, "complex");
  SEQ_FIELD(ComplexAttributeValue, list, "list");
  ALT(StringOrNumeric, string, "string");
  ALT(StringOrNumeric, numeric, "numeric");
  // SearchResponse is sized and checked field by field, like the request.
  SEQ_SIZE(SearchResponse);
  SEQ_FIELD(SearchResponse, resultCount, "resultCount");
  SEQ_FIELD(SearchResponse, numberOfRecordsReturned, "numberOfRecordsReturned");
  SEQ_FIELD(SearchResponse, nextResultSetPosition, "nextResultSetPosition");
  SEQ_FIELD(SearchResponse, searchStatus, "searchStatus");
  SEQ_FIELD(SearchResponse, resultSetStatus, "resultSetStatus");
  SEQ_FIELD(SearchResponse, presentStatus, "presentStatus");
  SEQ_FIELD(SearchResponse, records, "records");
  ALT(ElementSetNames, genericElementSetName, "genericElementSetName");
}

// Covers present request and response, segments, records and diagnostics, and the EXTERNAL
// wrapper. Sequences without SEQ_SIZE here, such as NamePlusRecord, are checked only for the
// listed fields.
TEST(V3Table, PresentRecordsAndDiagnosticFields) {
  const PduCodec& c = TestCodec();
  SEQ_SIZE(PresentRequest);
  SEQ_FIELD(PresentRequest, resultSetId, "resultSetId");
  SEQ_FIELD(PresentRequest, resultSetStartPoint, "resultSetStartPoint");
  SEQ_FIELD(PresentRequest, numberOfRecordsRequested, "numberOfRecordsRequested");
  SEQ_FIELD(PresentRequest, recordComposition, "recordComposition");
  SEQ_FIELD(PresentRequest, preferredRecordSyntax, "preferredRecordSyntax");
  SEQ_FIELD(PresentRequest, maxSegmentCount, "maxSegmentCount");
  SEQ_FIELD(PresentRequest, maxRecordSize, "maxRecordSize");
  ALT(RecordComposition, simple, "simple");
  // Struct slot count must equal the table's field count, otherwise every later field index could
  // be off.
  SEQ_SIZE(PresentResponse);
  SEQ_FIELD(PresentResponse, numberOfRecordsReturned, "numberOfRecordsReturned");
  SEQ_FIELD(PresentResponse, nextResultSetPosition, "nextResultSetPosition");
  SEQ_FIELD(PresentResponse, presentStatus, "presentStatus");
  SEQ_FIELD(PresentResponse, records, "records");
  SEQ_SIZE(Segment);
  SEQ_FIELD(Segment, numberOfRecordsReturned, "numberOfRecordsReturned");
  SEQ_FIELD(Segment, segmentRecords, "segmentRecords");
  ALT(Records, responseRecords, "responseRecords");
  ALT(Records, nonSurrogateDiagnostic, "nonSurrogateDiagnostic");
  SEQ_FIELD(NamePlusRecord, name, "name");
  SEQ_FIELD(NamePlusRecord, record, "record");
  ALT(NamePlusRecordContent, retrievalRecord, "retrievalRecord");
  ALT(NamePlusRecordContent, surrogateDiagnostic, "surrogateDiagnostic");
  ALT(DiagRec, defaultFormat, "defaultFormat");
  SEQ_SIZE(DefaultDiagFormat);
  SEQ_FIELD(DefaultDiagFormat, diagnosticSetId, "diagnosticSetId");
  SEQ_FIELD(DefaultDiagFormat, condition, "condition");
  SEQ_FIELD(DefaultDiagFormat, addinfo, "addinfo");
  ALT(DiagAddinfo, v2Addinfo, "v2Addinfo");
  SEQ_SIZE(External);
  // The table spells this field `direct-reference`; the struct member uses an underscore.
  // SEQ_FIELD pairs the two by hand.
  SEQ_FIELD(External, direct_reference, "direct-reference");
  SEQ_FIELD(External, encoding, "encoding");
  // The same naming split applies to CHOICE alternatives. These two encodings are the alternatives
  // named here; others in the table are unchecked.
  ALT(ExternalEncoding, single_ASN1_type, "single-ASN1-type");
  ALT(ExternalEncoding, octet_aligned, "octet-aligned");
}

// Scan, sort, delete-result-set and close. Response structs and ScanRequest/SortRequest are sized.
// SortKeySpec, SortAttributes, ListEntries, TermInfo and ListStatus are checked only for the
// listed fields.
TEST(V3Table, ScanSortDeleteCloseFields) {
  const PduCodec& c = TestCodec();
  SEQ_SIZE(ScanRequest);
  SEQ_FIELD(ScanRequest, databaseNames, "databaseNames");
  SEQ_FIELD(ScanRequest, attributeSet, "attributeSet");
  SEQ_FIELD(ScanRequest, termListAndStartPoint, "termListAndStartPoint");
  SEQ_FIELD(ScanRequest, stepSize, "stepSize");
  SEQ_FIELD(ScanRequest, numberOfTermsRequested, "numberOfTermsRequested");
  SEQ_FIELD(ScanRequest, preferredPositionInResponse, "preferredPositionInResponse");
  SEQ_SIZE(ScanResponse);
  SEQ_FIELD(ScanResponse, stepSize, "stepSize");
  SEQ_FIELD(ScanResponse, scanStatus, "scanStatus");
  SEQ_FIELD(ScanResponse, numberOfEntriesReturned, "numberOfEntriesReturned");
  SEQ_FIELD(ScanResponse, positionOfTerm, "positionOfTerm");
  SEQ_FIELD(ScanResponse, entries, "entries");
  SEQ_FIELD(ScanResponse, attributeSet, "attributeSet");
  SEQ_FIELD(ListEntries, entries, "entries");
  SEQ_FIELD(ListEntries, nonsurrogateDiagnostics, "nonsurrogateDiagnostics");
  ALT(Entry, termInfo, "termInfo");
  SEQ_FIELD(TermInfo, term, "term");
  SEQ_FIELD(TermInfo, displayTerm, "displayTerm");
  SEQ_FIELD(TermInfo, globalOccurrences, "globalOccurrences");
  SEQ_SIZE(SortRequest);
  SEQ_FIELD(SortRequest, inputResultSetNames, "inputResultSetNames");
  SEQ_FIELD(SortRequest, sortedResultSetName, "sortedResultSetName");
  SEQ_FIELD(SortRequest, sortSequence, "sortSequence");
  SEQ_FIELD(SortKeySpec, sortElement, "sortElement");
  SEQ_FIELD(SortKeySpec, sortRelation, "sortRelation");
  SEQ_FIELD(SortKeySpec, missingValueAction, "missingValueAction");
  ALT(MissingValueAction, null, "null");
  ALT(SortElement, generic, "generic");
  ALT(SortElement, datbaseSpecific, "datbaseSpecific");
  ALT(SortKey, sortfield, "sortfield");
  ALT(SortKey, elementSpec, "elementSpec");
  ALT(SortKey, sortAttributes, "sortAttributes");
  SEQ_FIELD(SortAttributes, id, "id");
  SEQ_FIELD(SortAttributes, list, "list");
  SEQ_SIZE(SortResponse);
  SEQ_FIELD(SortResponse, sortStatus, "sortStatus");
  SEQ_FIELD(SortResponse, resultSetStatus, "resultSetStatus");
  SEQ_FIELD(SortResponse, diagnostics, "diagnostics");
  // DeleteResultSetRequest has no SEQ_SIZE, unlike its response below. Only these two field
  // positions are checked.
  SEQ_FIELD(DeleteResultSetRequest, deleteFunction, "deleteFunction");
  SEQ_FIELD(DeleteResultSetRequest, resultSetList, "resultSetList");
  SEQ_SIZE(DeleteResultSetResponse);
  SEQ_FIELD(DeleteResultSetResponse, deleteOperationStatus, "deleteOperationStatus");
  SEQ_FIELD(DeleteResultSetResponse, deleteListStatuses, "deleteListStatuses");
  SEQ_FIELD(DeleteResultSetResponse, numberNotDeleted, "numberNotDeleted");
  SEQ_FIELD(ListStatus, id, "id");
  SEQ_FIELD(ListStatus, status, "status");
  SEQ_SIZE(Close);
  SEQ_FIELD(Close, closeReason, "closeReason");
}

// Lookups report a missing type or field as -1 rather than failing. A caller can therefore test
// the result without a separate existence check.
TEST(V3Table, LookupOfUnknownNames) {
  const PduCodec& c = TestCodec();
  EXPECT_EQ(c.FieldIndex("PDU", "noSuchAlternative"), -1);
  EXPECT_EQ(c.FieldIndex("NoSuchType", "close"), -1);
  EXPECT_EQ(c.FieldIndex("DatabaseNameList", "x"), -1);  // a SEQUENCE OF has no named fields
  // FieldCount uses the same -1 for an unknown type as FieldIndex does for an unknown name.
  EXPECT_EQ(c.FieldCount("NoSuchType"), -1);
}

// Reaches into the loaded table directly. It takes the first element of ExternalEncoding's element
// list and the first tag of that element.
TEST(V3Table, SingleAsn1TypeTagIsConstructedAfterLoading) {
  const PduCodec& c = TestCodec();
  const TBLTypeDef* td = c.FindType("ExternalEncoding");
  ASSERT_NE(td, nullptr);
  const TBLType* field = static_cast<const TBLType*>(td->type->content->a.elmts->first->data);
  // Makes sure the first element really is `single-ASN1-type` before its tag is judged. A
  // reordered table would otherwise make the tag checks below test the wrong alternative.
  ASSERT_EQ(std::string(field->fieldName.octs, field->fieldName.octetLen), "single-ASN1-type");
  const TBLTag* tag = static_cast<const TBLTag*>(field->tagList->first->data);
  // Both the form and the full encoded tag must be constructed. The expected tag is a
  // context-class, constructed tag number 0.
  EXPECT_EQ(tag->form, CONS);
  EXPECT_EQ(tag->encTag, MAKE_TAG_ID(CNTX, CONS, 0));
}

// Uses its own fresh PduCodec rather than the shared one, so the failed loads cannot disturb the
// other tests.
TEST(V3Table, LoadFailsClearly) {
  PduCodec c;
  std::string error;
  // A missing file makes Load return false. The error names the path, and the codec stays
  // unloaded.
  EXPECT_FALSE(c.Load("/nonexistent/v3.tbl", &error));
  EXPECT_NE(error.find("cannot open /nonexistent/v3.tbl"), std::string::npos) << error;
  EXPECT_FALSE(c.Loaded());
  // A file that is BER but no type table, and an empty one.
  kuvztest::TempDir dir;
  // Two files that open but hold no type table: a BER fixture (valid encoding, wrong content) and
  // an empty file.
  kuvztest::WriteFile(dir / "pdu.tbl", Fixture("init.ber"));
  kuvztest::WriteFile(dir / "empty.tbl", "");
  for (const char* name : {"pdu.tbl", "empty.tbl"}) {
    // Cleared on each pass, so the search below sees only this file's message and not one left
    // from the previous file or the missing-path case.
    error.clear();
    // The same codec is reused after its failed loads. Each further Load is expected to fail with
    // a type-table error rather than a leftover state.
    EXPECT_FALSE(c.Load((dir / name).c_str(), &error)) << name;
    EXPECT_NE(error.find("is not a type table"), std::string::npos) << error;
  }
}

}  // namespace
