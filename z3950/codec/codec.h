// The PDU codec: the type table "v3.tbl", decoding of framed BER into values of the table
// by type name ("PDU", "UXTAUserInfo", ...), encoding of values back into BER, EXTERNAL
// wrapping of a value of a named type, and the trace print of a PDU.
//
// Decoding is done by our own walker over the table's public structures, not by snacc's
// TblDecode: it reads exactly the bytes it is given (one PDU cut out by PduFramer), keeps
// no state between calls (any number of failed decodes leave the next one unharmed),
// accepts definite and indefinite lengths and segmented strings, bounds its nesting, and
// takes the content of a single-ASN1-type (the embedded value's BER) as it stands.
// Encoding checks the value against the table (mandatory fields present, choice indexes
// in range) and then runs snacc's TblEncode.
//
// Values live in the current nibble arena (z3950/codec/arena.h); the table in an arena of
// its own that lives as long as the codec. Not thread-safe: use it from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "z3950/codec/arena.h"
#include "z3950/codec/pdu.h"
#include "z3950/codec/rvsbuf.h"
#include "z3950/codec/snaccrt.h"

// OID of the gateway's user information in the Init response.
inline constexpr const char* cUXTA_USERINFO_OID = "1.2.840.10003.10.1000.17.1";

// Most operators a type-1 query may hold, nested in one another or not: a query of
// 1,000 ORed terms holds 999. The gateway refuses a larger one with a diagnostic.
inline constexpr int cQUERY_MAX_OPERATORS = 2000;
// Deepest nesting of types the decoder follows: each operator of an RPN query is two
// levels (the RPNStructure choice and the operator's SEQUENCE), so a query of
// cQUERY_MAX_OPERATORS operators nested in one another decodes with room to spare for the
// PDU around it. Each level takes under 1 KB of stack, also in a sanitized build.
inline constexpr int cDECODE_MAX_DEPTH = 2 * cQUERY_MAX_OPERATORS + 64;

class PduCodec {
 public:
  PduCodec();
  ~PduCodec();
  PduCodec(const PduCodec&) = delete;
  PduCodec& operator=(const PduCodec&) = delete;

  // Loads the type table file and adjusts it for the coder: the tag of every field named
  // "single-ASN1-type" becomes constructed, so that TblEncode writes "A0 len <BER>". False
  // (with a reason in *error) when the file cannot be read, is not a type table, holds a
  // dangling type reference, or lacks the types "PDU" and "UXTAUserInfo".
  bool Load(const char* path, std::string* error = nullptr);
  bool Loaded() const { return table_ != nullptr; }
  TBL* Table() const { return table_; }

  // The definition of a type by name (in any module of the table), or null.
  TBLTypeDef* FindType(const char* typeName) const;
  // Position of a field of a SEQUENCE or SET type, or of an alternative of a CHOICE type,
  // found by name; -1 when the type or the name is not there. A type defined as another
  // type (A ::= B) is followed to B.
  int FieldIndex(const char* typeName, const char* fieldName) const;
  // Number of fields or alternatives of such a type, or -1.
  int FieldCount(const char* typeName) const;

  // Decodes `length` bytes holding exactly one BER value of the named type. The value is
  // allocated in the current nibble arena. Null on failure, with the reason and the
  // offset where decoding stopped in *error.
  // *tooDeep (when given) tells whether the value was refused only for nesting deeper
  // than cDECODE_MAX_DEPTH.
  AVal* Decode(const char* typeName, const void* data, size_t length, std::string* error = nullptr,
               bool* tooDeep = nullptr) const;
  // Why a value did not decode.
  struct Failure {
    std::string why;       // the reason and the offset where decoding stopped
    bool tooDeep = false;  // refused only for nesting deeper than cDECODE_MAX_DEPTH
    // The field of the outermost SEQUENCE or SET in whose value decoding stopped, or that
    // is missing ("query" for a Search whose query is of an unknown type); "" when none.
    std::string field;
    // When that field is a CHOICE: the alternative whose value did not decode ("type-1" of
    // a Search's query); "" when the field is none or no alternative has the value's tag.
    std::string alternative;
  };
  // The same, with what went wrong in *failure (when given).
  AVal* Decode(const char* typeName, const void* data, size_t length, Failure* failure) const;

  // The PDU choice index that the outer tag of a framed PDU selects, or -1 when no
  // alternative of "PDU" has that tag; *referenceId gets the request's referenceId (its
  // first field, when the alternative's type has one of that name and the PDU holds it),
  // else null. Reads nothing past that field: for answering a PDU whose whole value does
  // not decode.
  int PduChoice(const void* data, size_t length, AsnOcts** referenceId) const;

  // Encodes a value of the named type into `out` (written backwards; its data() is the
  // BER). False (with *error) when the value does not fit the table or the encoder fails.
  bool Encode(const char* typeName, AVal* value, RvsBuffer* out, std::string* error = nullptr) const;
  // The same into a byte string.
  bool Encode(const char* typeName, AVal* value, std::string* out, std::string* error = nullptr) const;

  // Encodes `value` by the named type and wraps the octets as an EXTERNAL whose
  // direct-reference is `oid` and whose encoding is single-ASN1-type holding them. The
  // result lives in the current arena; null when the value does not encode.
  z3950::External* EncodeNamedType(AVal* value, const char* typeName, const AsnOid& oid,
                                   std::string* error = nullptr) const;

  // Writes "<label> <local time in the 24-character ctime form>\n", the table-driven print
  // of the PDU value, "\n\n", and flushes. Passwords in an Init request are printed as
  // "****" (the value itself is not changed).
  void TracePdu(FILE* file, AVal* pdu, const char* label) const;

 private:
  std::unique_ptr<NibbleArena> arena_;
  TBL* table_ = nullptr;
  // The table's types by name (the first of a name, in module order), made by Load: the
  // coder asks for types and fields by name for every PDU it builds.
  std::unordered_map<std::string_view, TBLTypeDef*> types_;
};

// Writes each byte as "%02x " and then "\n" (the trace of an outgoing PDU's octets).
void TraceBytes(FILE* file, const void* data, size_t length);
