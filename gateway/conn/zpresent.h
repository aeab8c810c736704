// Record building for Present and Search responses: records fetched one by one and
// gathered into NamePlusRecords; when the gathered records and the next one would exceed
// the message size, the gathered ones go out first in a Segment PDU, up to a limit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "z3950/codec/pdu.h"

// Record syntaxes the gateway knows, by index.
enum RecordSyntax {
  kSyntaxUsmarc = 0,
  kSyntaxExplain = 1,
  kSyntaxSutrs = 2,
  kSyntaxOpac = 3,
  kSyntaxSummary = 4,
  kSyntaxGrs1 = 5,
  kSyntaxEs = 6,
};
inline constexpr int cSYNTAX_COUNT = 7;
extern const char* const cSYNTAX_OIDS[cSYNTAX_COUNT];
// The index of a syntax OID, or -1 when the gateway does not know it.
int SyntaxIndex(const AsnOid* oid);

// Syntaxes whose OID names a structured ASN.1 type (Explain, OPAC, summary, GRS-1, ES):
// their records go out as BER only, never as plain bytes.
bool StructuredSyntax(int syntax);
// Whether `ber` is one whole, well-formed BER value (definite lengths, constructed parts
// checked to the last byte) whose outer tag is the one the syntax's type begins with.
bool RecordBerFits(int syntax, const std::string& ber);

struct FetchedRecord {
  std::string data;       // BER when `ber`, else the record's own bytes
  bool ber = false;
  std::string label;      // the database that holds the record
  int diagnostic = 0;     // for a diagnostic record
  std::string info;       // its additional information, when it has its own
};
// Fetches record `index` (from 0): 0 a record, 1 a diagnostic record in its place, -2 a
// diagnostic that ends the response.
using RecordFetcher = std::function<int(uint32_t index, FetchedRecord* out)>;
// Sends one Segment PDU holding `records` (`count` of them).
using SegmentSender = std::function<void(z3950::NamePlusRecordList* records, int count)>;

struct BuildRequest {
  uint32_t first = 0;       // record index (from 0)
  int count = 0;
  int syntax = kSyntaxUsmarc;
  int32_t messageSize = 0;
  int32_t room = 0;         // of one record
  int segmentLimit = 0;     // Segment PDUs that may be sent before the response
};

// Gathers the records into *records. Answers the records handled (those sent in segments
// included), or -1 when the first record already failed fatally (its diagnostic is
// then in *diagnostic).
int BuildNamePlusRecords(const BuildRequest& rq, const RecordFetcher& fetch, const SegmentSender& send,
                         z3950::NamePlusRecordList** records, int* diagnostic);

// A record's text in the BER text notation: SUTRS (one line per displayable part,
// "<description>: <text>") and GRS-1 (a TaggedElement per part). Parts are given in order.
struct RecordPart {
  std::string name;          // field name
  std::string description;
  std::string text;
};
std::string SutrsText(const std::vector<RecordPart>& parts, const std::string& label);
std::string Grs1Text(const std::vector<RecordPart>& parts, const std::string& label);
