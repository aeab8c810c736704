// Object identifiers: dotted text ("1.2.840.10003.5.10") to BER OID values and back.
#pragma once

#include <string>

#include "z3950/codec/snaccrt.h"

// The most arcs a dotted OID may have.
inline constexpr int cOID_MAX_ARCS = 20;

// Encodes the dotted text into `oid`, its octets allocated in the current nibble arena.
// The text is numbers (each below 2^32) separated by single dots: at least two and at most
// cOID_MAX_ARCS arcs, the first 0, 1 or 2, the second below 40 unless the first is 2.
// Answers false (leaving `oid` empty) for any other text.
bool OidFromDotted(const char* dotted, AsnOid* oid);
// The same for text that need not end in a zero byte.
bool OidFromDotted(const char* dotted, size_t length, AsnOid* oid);

// Encodes the dotted text into BER content octets (appended to `out`); false as above.
bool OidEncodeDotted(const char* dotted, size_t length, std::string* out);

// The dotted text of an OID value: "%u.%u" for the first subidentifier (its value divided
// by 40, at most 2, and the rest), then ".%u" for each further one. An empty text when the
// octets are not a well-formed OID (empty, cut off inside a subidentifier, or a
// subidentifier beyond 32 bits).
std::string OidToDotted(const AsnOid& oid);

// 0 when both OIDs have the same length and octets, else non-zero.
int OidCompare(const AsnOid& a, const AsnOid& b);
