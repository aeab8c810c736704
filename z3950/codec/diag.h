// Bib-1 diagnostics: the text of each code and the DefaultDiagFormat record that reports
// an association's pending diagnostic to the client.
//
// The pending diagnostic is the code as decimal text (at most 9 characters), allocated with
// the memory manager, or null: SetDiagnostic replaces it, BuildDiagRecord reports and
// frees it, ClearDiagnostic drops it.
#pragma once

#include <string>

#include "z3950/codec/pdu.h"

// The bib-1 diagnostic set.
inline constexpr const char* cBIB1_DIAG_OID = "1.2.840.10003.4.1";

// The text of a bib-1 code: codes 0 to 33, 100 to 132 and 200 to 247 have theirs (some of
// them empty); every other code gives "Unknown Error".
const char* Bib1DiagText(int code);

// Makes `code` the pending diagnostic (a later code replaces an earlier one).
void SetDiagnostic(char** pending, int code);
// The same with additional information: the record's addinfo is then the code's text, ": "
// and `info` (for example the server that was lost).
void SetDiagnosticInfo(char** pending, int code, const std::string& info);
// Drops the pending diagnostic, if any.
void ClearDiagnostic(char** pending);
// The code of the pending diagnostic, or 0 when none is pending.
int PendingDiagnostic(char* const* pending);

// A DefaultDiagFormat in the current nibble arena: diagnosticSetId bib-1, condition the
// pending code (2, "temporary system error", when none is pending or its text is not a
// number), addinfo the v2Addinfo alternative holding the code's text. The pending
// diagnostic is freed. Null only when the arena runs out of memory.
z3950::DefaultDiagFormat* BuildDiagRecord(char** pending);
