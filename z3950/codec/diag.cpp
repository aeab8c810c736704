/*
 * Maps bib-1 diagnostic codes to their texts and keeps at most one pending diagnostic in a
 * caller-owned char* slot, so a later step can report it as a DefaultDiagFormat record. The texts
 * sit in three arrays, each covering a run of consecutive codes, and Bib1DiagText tries them in
 * turn. SetDiagnostic and SetDiagnosticInfo store the code as decimal text in a memory-manager
 * block, and PendingDiagnostic parses it back. BuildDiagRecord reads the code and info, frees the
 * block, then builds the record in the nibble arena. Each setter clears the old block first, so a
 * slot never holds two diagnostics.
 */
#include "z3950/codec/diag.h"

#include <cstdio>
#include <cstring>

#include "lib/base/mm.h"
#include "z3950/codec/value.h"

namespace {

// Texts of the bib-1 set, in three runs of consecutive codes.
const char* const kGeneral[] = {  // codes 0 to 33
    "",
    "Permanent system error",
    "temporary system error",
    "unsupported search",
    "Terms only exclusion (stop) words",
    "Too many argument words",
    "Too many boolean operators",
    "Too many truncated words",
    "Too many incomplete subfields",
    "Truncated words too short",
    "Invalid format for record number (search term)",
    "Too many characters in search statement",
    "Too many records retrieved",
    "Present request out-of-range",
    "System error in presenting records",
    "Record not authorized to be sent intersystem",
    "Record exceeds Preferred-message-size",
    "Record exceeds Exceptional-record-size",
    "Result set not supported as a search term",
    "Only single result set as search term supported",
    "Only ANDing of a single result set as search term",
    "Result set exists and replace indicator off",
    "Result set naming not supported",
    "Specified combination of databases not supported",
    "Element set names not supported",
    "Specified element set name not valid for specified database",
    "Only generic form of element set name supported",
    "Result set no longer exists - unilaterally deleted by target",
    "Result set is in use",
    "One of the specified databases is locked",
    "Specified result set does not exist",
    "Resources exhausted - no results available",
    "Resources exhausted - unpredictable partial results available",
    "Resources exhausted - valid subset of results available",
};

// Index i holds code 100 + i; for example code 107 is index 7, "Query type not supported".
const char* const kAccessAndQuery[] = {  // codes 100 to 132
    "Unspecified error",
    "Access-control failure",
    "Challenge required, could not be issued - operation terminated",
    "Challenge required, could not be issued - record not included",
    "Challenge faild - record not included",
    "Terminated at origin request",
    "No abstract syntaxes agreed to for this record",
    "Query type not supported",
    "Malformed query",
    "Database unavailable",
    "Operator unsupported",
    "Too many databases specified",
    "Too many result sets created",
    "Unsupported attribute type",
    "Unsupported Use attribute",
    "Unsupported term value for Use attribute",
    "Use attribute required but not supplied",
    "Unsupported Relation attribute",
    "Unsupported Structure attribute",
    "Unsupported Position attribute",
    "Unsupported Truncation attribute",
    "Unsupported Attribute Set",
    "Unsupported Completeness attribute",
    "Unsupported attribute combination",
    "Unsupported coded value for term",
    "Malformed search term",
    "Illegal term value for attribute",
    "Unparsable format for un-normalized value",
    "Illegal result set name",
    "Proximity search of sets not supported",
    "Illegal result set in proximity search",
    "Unsupported proximity relation",
    "Unsupported proximity unit code",
};

// Index i holds code 200 + i; the empty entries at 200 and 204 are returned as they stand, not
// replaced by "Unknown Error".
const char* const kServices[] = {  // codes 200 to 247
    "",
    "Proximity not supported with this attribute combination",
    "Unsupported distance for proximity",
    "Ordered flag not supported for proximity",
    "",
    "Only zero step size supported for Scan",
    "Specified step size not supported for Scan",
    "Cannot sort according to sequence",
    "No result set name supplied on Sort",
    "Generic sort not supported (database specific sort only supported)",
    "Database specific sort not supported",
    "Too many sort keys",
    "Duplicate sort keys",
    "Unsupported missing data action",
    "Illegal sort relation",
    "Illegal case value",
    "Illegal missing data action",
    "Segmentation: Cannot guarantee records will fit in specified segments",
    "ES: Package name already in use",
    "ES: no such package, on modify/delete",
    "ES: quota exceeded",
    "ES: extended service type not supported",
    "ES: permission denied on ES - id not authorized",
    "ES: permission denied on ES - cannot modify or delete",
    "ES: immediate execution failed",
    "ES: immediate execution not supported for this service",
    "ES: immediate execution not supported for these parameters",
    "No data available in requested record syntax",
    "Scan: malformed scan",
    "Term type not supported",
    "Sort: too many input results",
    "Sort: incompatible record formats",
    "Scan: term list not supported",
    "Scan: unsupported value of position-in-response",
    "Too many index terms processed",
    "Database does not exist",
    "Access to specified database denied",
    "Sort: illegal sort",
    "Record not available in requested syntax",
    "Record syntax not supported",
    "Scan: Resources exhausted looking for satisfying terms",
    "Scan: Beginning or end of term list",
    "Segmentation: max-segment-size too small to segment record",
    "Present:  additional ranges parameter not supported",
    "Present:  comp spec parameter not supported",
    "Type-1 query: restriction ('resultAttr') operand not supported",
    "Type-1 query: 'complex' attributeValue not supported",
    "Type-1 query: 'attributeSet' as part of AttributeElement not supported",
};

// These counts tie each array to the code range in its comment and to the ranges Lookup accepts,
// so adding or dropping a text without moving a range fails to compile.
static_assert(sizeof kGeneral / sizeof kGeneral[0] == 34);
static_assert(sizeof kAccessAndQuery / sizeof kAccessAndQuery[0] == 33);
static_assert(sizeof kServices / sizeof kServices[0] == 48);

constexpr int kDiagCategory = 30;  // memory category of the association's data
// Room for the decimal code with its sign and a terminating NUL: snprintf gets this many bytes, so
// the code text is at most 11 characters.
constexpr int kPendingSize = 12;

// Answers null when the code falls outside [first, first + N), so the caller can try the next run;
// for code 105, kGeneral rejects it (105 is not below 34) while kAccessAndQuery gives index 5.
template <size_t N>
const char* Lookup(const char* const (&run)[N], int first, int code) {
  if (code < first || code - first >= static_cast<int>(N)) return nullptr;
  return run[code - first];
}

}  // namespace

// The runs do not overlap, so the first hit is the only one; code 50 misses all three and gives
// "Unknown Error".
const char* Bib1DiagText(int code) {
  const char* text = Lookup(kGeneral, 0, code);
  if (text == nullptr) text = Lookup(kAccessAndQuery, 100, code);
  if (text == nullptr) text = Lookup(kServices, 200, code);
  return text != nullptr ? text : "Unknown Error";
}

// With empty info, BuildDiagRecord finds no additional information and reports only the code's own
// text.
void SetDiagnostic(char** pending, int code) { SetDiagnosticInfo(pending, code, ""); }

// The pending text is the code, a NUL, then the additional information (empty for the
// code's own text) and a NUL.
void SetDiagnosticInfo(char** pending, int code, const std::string& info) {
  // The previous block is freed first, so a repeated call replaces the diagnostic rather than
  // keeping both.
  ClearDiagnostic(pending);
  // Example: code 1004 with info "host" asks for 12 + 1 + 4 + 1 = 18 bytes, laid out as "1004",
  // NUL, "host", NUL.
  const uint32_t size = static_cast<uint32_t>(kPendingSize + 1 + info.size() + 1);
  mmHandle h = mmAlloc(size, mmBLOCK | mmZERO, kDiagCategory, 0);
  char* text = static_cast<char*>(mmLock(h));
  std::snprintf(text, kPendingSize, "%d", code);
  // The info goes right after the code's NUL, whatever the code's length, which is exactly where
  // BuildDiagRecord looks for it.
  std::memcpy(text + std::strlen(text) + 1, info.data(), info.size());
  *pending = text;
}

// Does nothing when no diagnostic is pending; otherwise unlocks and frees the block and nulls the
// slot so later calls see none.
void ClearDiagnostic(char** pending) {
  if (*pending == nullptr) return;
  mmUnlock(*pending);
  mmFree(*pending);
  *pending = nullptr;
}

// Parses only the code part, up to its first NUL: an optional leading minus, then one to nine
// decimal digits. Anything else, including an empty text or a tenth digit, answers 0, the same as
// no diagnostic. Example: "-12" starts at index 1, builds 12 and returns -12.
int PendingDiagnostic(char* const* pending) {
  const char* text = *pending;
  if (text == nullptr) return 0;
  int i = text[0] == '-' ? 1 : 0;
  long long code = 0;
  if (text[i] == '\0') return 0;
  // Nine digits keep the value below 10^9, inside int.
  for (int digits = 0; text[i] != '\0'; ++i, ++digits) {
    if (text[i] < '0' || text[i] > '9' || digits == 9) return 0;
    code = code * 10 + (text[i] - '0');
  }
  return static_cast<int>(text[0] == '-' ? -code : code);
}

// The additional information is copied into a std::string before ClearDiagnostic runs, because
// `more` points into the block that call frees.
z3950::DefaultDiagFormat* BuildDiagRecord(char** pending) {
  int code = PendingDiagnostic(pending);
  // A zero result is a real code only when the text begins with '0'; a null slot or unparsable
  // text such as "-0" or "abc" becomes code 2.
  if (*pending == nullptr || (code == 0 && (*pending)[0] != '0')) code = 2;
  std::string info;
  if (*pending != nullptr) {
    // The additional information starts one byte past the code's NUL, as SetDiagnosticInfo laid it
    // out; an empty info leaves a zero byte there.
    const char* more = *pending + std::strlen(*pending) + 1;
    // With code 2 and info "host" this gives "temporary system error: host".
    if (*more != '\0') info = std::string(Bib1DiagText(code)) + ": " + more;
  }
  ClearDiagnostic(pending);
  z3950::DefaultDiagFormat* d = NewValue<z3950::DefaultDiagFormat>();
  z3950::DiagAddinfo* add = NewValue<z3950::DiagAddinfo>();
  // The pending diagnostic was already freed above, so a failed allocation here loses it.
  if (d == nullptr || add == nullptr) return nullptr;
  d->diagnosticSetId = NewOid(cBIB1_DIAG_OID);
  d->condition = NewInt(code);
  add->choiceId = z3950::DiagAddinfo::v2Addinfo_ID;
  // Without additional information the addinfo is just the code's text, e.g. "Malformed query" for
  // 108.
  add->a.v2Addinfo = info.empty() ? NewOcts(Bib1DiagText(code)) : NewOcts(info);
  d->addinfo = add;
  // Any failed builder allocation makes the answer null rather than a partly filled record.
  if (d->diagnosticSetId == nullptr || d->condition == nullptr || add->a.v2Addinfo == nullptr) return nullptr;
  return d;
}
