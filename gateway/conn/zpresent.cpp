// NamePlusRecords with segmentation, and the SUTRS and GRS-1 texts of a record.
#include "gateway/conn/zpresent.h"

#include <algorithm>

#include "z3950/codec/ber.h"
#include "z3950/codec/diag.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/value.h"

using namespace z3950;

// Indexed by RecordSyntax, so the entries must stay in the same order as that enum's values;
// SyntaxIndex and RecordEntry both rely on this.
const char* const cSYNTAX_OIDS[cSYNTAX_COUNT] = {
    "1.2.840.10003.5.10",  "1.2.840.10003.5.100", "1.2.840.10003.5.101", "1.2.840.10003.5.102",
    "1.2.840.10003.5.103", "1.2.840.10003.5.105", "1.2.840.10003.5.106",
};

int SyntaxIndex(const AsnOid* oid) {
  if (oid == nullptr) return -1;
  // The OID is compared in its dotted text form, so an unknown or null OID simply finds no match
  // and gives -1.
  const std::string dotted = OidToDotted(*oid);
  for (int i = cSYNTAX_COUNT - 1; i >= 0; --i) {
    if (dotted == cSYNTAX_OIDS[i]) return i;
  }
  return -1;
}

bool StructuredSyntax(int syntax) {
  return syntax == kSyntaxExplain || syntax == kSyntaxOpac || syntax == kSyntaxSummary || syntax == kSyntaxGrs1 ||
         syntax == kSyntaxEs;
}

bool RecordBerFits(int syntax, const std::string& ber) {
  if (ber.empty()) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(ber.data());
  // The outer element's length must account for every byte, so trailing bytes after one complete
  // value make the record unfit.
  if (BerDefiniteElementSize(b, ber.size()) != ber.size()) return false;
  // Explain-Record is a CHOICE of context-tagged constructed values; the others are SEQUENCEs
  // (GRS-1 a SEQUENCE OF).
  if (syntax == kSyntaxExplain) return (b[0] & 0xE0) == 0xA0;
  // Structured syntaxes other than Explain must start with the universal constructed SEQUENCE tag
  // 0x30; every other syntax passes once the size check holds.
  if (StructuredSyntax(syntax)) return b[0] == 0x30;
  return true;
}

namespace {

NamePlusRecord* RecordEntry(const FetchedRecord& r, int syntax, const std::string& previousLabel) {
  NamePlusRecord* npr = NewValue<NamePlusRecord>();
  // The name is set only when the database changes, so consecutive records from the same database
  // carry it once.
  if (r.label != previousLabel) npr->name = NewOcts(r.label);
  npr->record = NewValue<NamePlusRecordContent>();
  External* ext = NewValue<External>();
  ext->direct_reference = NewOid(cSYNTAX_OIDS[syntax]);
  ext->encoding = NewValue<ExternalEncoding>();
  ext->encoding->choiceId = r.ber ? ExternalEncoding::single_ASN1_type_ID : ExternalEncoding::octet_aligned_ID;
  ext->encoding->a.single_ASN1_type = NewOcts(r.data.data(), r.data.size());
  npr->record->choiceId = NamePlusRecordContent::retrievalRecord_ID;
  npr->record->a.retrievalRecord = ext;
  return npr;
}

NamePlusRecord* DiagnosticEntry(const FetchedRecord& r, const std::string& previousLabel) {
  NamePlusRecord* npr = NewValue<NamePlusRecord>();
  // A diagnostic with no database label never gets a name.
  if (!r.label.empty() && r.label != previousLabel) npr->name = NewOcts(r.label);
  npr->record = NewValue<NamePlusRecordContent>();
  npr->record->choiceId = NamePlusRecordContent::surrogateDiagnostic_ID;
  DiagRec* d = NewValue<DiagRec>();
  d->choiceId = DiagRec::defaultFormat_ID;
  char* pending = nullptr;
  // Its own additional information, when present, is attached; otherwise only the code is set, and
  // BuildDiagRecord then builds the record from the pending state.
  if (!r.info.empty()) SetDiagnosticInfo(&pending, r.diagnostic, r.info);
  else SetDiagnostic(&pending, r.diagnostic);
  d->a.defaultFormat = BuildDiagRecord(&pending);
  npr->record->a.surrogateDiagnostic = d;
  return npr;
}

// Appends text with every double quote doubled, between double quotes.
void Quoted(std::string* out, const std::string& text) {
  // For example, a"b becomes "a""b": the first pass appends a" and then one more quote, and the
  // tail b and the closing quote follow.
  out->reserve(out->size() + text.size() + 2);
  out->push_back('"');
  size_t from = 0;
  for (size_t q = text.find('"'); q != std::string::npos; q = text.find('"', q + 1)) {
    out->append(text, from, q + 1 - from);
    out->push_back('"');
    from = q + 1;
  }
  out->append(text, from, std::string::npos);
  out->push_back('"');
}

}  // namespace

int BuildNamePlusRecords(const BuildRequest& rq, const RecordFetcher& fetch, const SegmentSender& send,
                         NamePlusRecordList** records, int* diagnostic) {
  NamePlusRecordList* list = NewList();
  *records = list;
  // The effective limit is the larger of the message size and one record's room.
  const int64_t limit = std::max<int64_t>(rq.messageSize, rq.room);
  int handled = 0, inList = 0, segments = 0;
  int count = rq.count;
  int64_t bytes = 0;
  uint32_t index = rq.first;
  std::string previous;
  while (inList < count) {
    FetchedRecord r;
    const int got = fetch(index, &r);
    if (got == 0) {
      // A segment is cut only when something is already gathered, so a single record larger than
      // the limit still goes into the list. For example, with a limit of 1000, 800 bytes gathered
      // and a 300-byte record, 1100 exceeds the limit and the gathered records are sent first.
      if (bytes > 0 && limit < bytes + static_cast<int64_t>(r.data.size())) {
        // Once the segment limit is reached, the current record is dropped and the records
        // gathered so far stay in *records as the response.
        if (segments >= rq.segmentLimit) return handled;
        send(list, inList);
        ++segments;
        list = NewList();
        *records = list;
        // count is reduced by the records already sent, so inList < count still stops after
        // rq.count records in all.
        count -= inList;
        inList = 0;
        bytes = 0;
        // Clearing the label makes the first record of each new list carry its database name.
        previous.clear();
      }
      ListAppend(list, RecordEntry(r, rq.syntax, previous));
      previous = r.label;
    } else {
      if (got == -2 && handled == 0) {
        *diagnostic = r.diagnostic;
        return -1;
      }
      ListAppend(list, DiagnosticEntry(r, previous));
      // An unlabelled diagnostic keeps the previous label, so the next record is named only if its
      // database differs.
      if (!r.label.empty()) previous = r.label;
      if (got == -2) return handled + 1;
    }
    ++handled;
    ++inList;
    ++index;
    bytes += static_cast<int64_t>(r.data.size());
  }
  return handled;
}

std::string SutrsText(const std::vector<RecordPart>& parts, const std::string&) {
  size_t size = 0;
  // The 3 covers ": " and the newline added for each part.
  for (const RecordPart& p : parts) size += p.description.size() + p.text.size() + 3;
  std::string body;
  body.reserve(size);
  for (const RecordPart& p : parts) {
    body += p.description;
    body += ": ";
    body += p.text;
    body += '\n';
  }
  // The whole body becomes one quoted value after the notation prefix.
  std::string out = "!ASN1![U27]";
  Quoted(&out, body);
  return out;
}

// The label is the same for every element; each element quotes the part's description, the label,
// its text and its name.
std::string Grs1Text(const std::vector<RecordPart>& parts, const std::string& label) {
  // The notation is encoded backwards: the last element comes first in the text.
  std::string out = "!ASN1![U16]{";
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    out += "[U16]{[5]{[6]";
    Quoted(&out, it->description);
    out += "[4]";
    Quoted(&out, label);
    out += "}[4]{[U27]";
    Quoted(&out, it->text);
    out += "}[2]{[1]";
    Quoted(&out, it->name);
    out += "}[1]<3>}";
  }
  out += "}";
  return out;
}
