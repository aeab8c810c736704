// The value layout of the Z39.50 type table "v3.tbl": typed views of the values that the
// codec decodes and encodes. A SEQUENCE is an array of value pointers in field order (null
// when absent), a CHOICE is {choiceId, value} with the alternatives numbered in their
// ASN.1 order, a SEQUENCE OF is an AsnList whose nodes hold the element pointers, an
// INTEGER or ENUMERATED is a 32-bit AsnInt. The structs come from mkchdr (asn1/), with
// ASN.1 hyphens turned into underscores and C++ keywords given a trailing underscore
// (Operator::and_, Operator::or_, ProximityUnitCode::private_).
#pragma once

#include "z3950/codec/snaccrt.h"

namespace z3950 {
#include "z3950/asn1/v3tbl.h"
}  // namespace z3950
