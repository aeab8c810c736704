// Mapping entries: an entry writes one output buffer (and optionally a directory) from its
// field definitions; a field definition writes one field from its subfield definitions; a
// subfield definition takes one text (a source field or a piece of it, a literal, a year, or
// one of the record's lengths), formats it and hands it to its field.
#pragma once

#include <cstdint>

#include "lib/recmap/recmappr.h"
#include "lib/recmap/rmtext.h"

class FieldTable;

// Subfield flags.
inline constexpr uint8_t cRM_SUB_REPEAT = 0x1;      // repeat while it produces pieces
inline constexpr uint8_t cRM_SUB_SPLITTING = 0x2;   // a split of this subfield is under way
inline constexpr uint8_t cRM_SUB_DELIMITERS = 0x4;  // delimiters present

// Formatters (item 11).
inline constexpr int32_t cRM_FORMAT_TEXT = 0;
inline constexpr int32_t cRM_FORMAT_YEAR = 1;
inline constexpr int32_t cRM_FORMAT_LITERAL = 2;
inline constexpr int32_t cRM_FORMAT_LENGTH = 3;
inline constexpr int32_t cRM_FORMAT_BASE = 4;
// A fixed-width code: the replacement of the first replace pair whose search text is the
// source text's first word (without case), else the literal (item 9); after the prefix.
// Without a source text a subfield with a prefix yields nothing, one without gives the literal.
inline constexpr int32_t cRM_FORMAT_CODE = 5;

// A list value as stored (NUL-separated strings ended by an empty one), a private copy.
struct RMBytes {
  char* data;
  uint32_t length;
};

struct RMSubfieldDef;
using RMFormatter = int (*)(RMSubfieldDef* definition);

struct RMSubfieldDef {
  RMapper* mapper;
  RMTextBuffer* work;
  RMSplitter* splitter;
  RMList* subfields;  // the field's list, held to repeat this subfield
  char* prefix;
  RMBytes delimiters;
  RMBytes strip;
  RMBytes replace;
  char* source;
  char* literal;
  uint8_t flags;
  int8_t piece;
  uint8_t item12;  // read and kept; nothing reads it
  RMFormatter formatter;

  void Destroy();
  void Reset() {}
  uint32_t PrefixLength() const;
};

struct RMFieldDef {
  RMTextBuffer* output;
  RMTextBuffer* work;
  RMList* fields;     // the entry's list, held to repeat this field
  RMList* subfields;  // of RMSubfieldDef, owned
  RMDirectory* directory;
  char* terminator;
  char* indicators;
  char* tag;
  uint32_t flags;  // bit 0: repeat

  void Destroy();
  void Reset();
  int Run();
};

struct RMEntry {
  RMTextBuffer* work;
  RMTextBuffer* output;
  RMSplitter* splitter;
  RMDirectory* directory;  // owned, or null
  RMList* fields;          // of RMFieldDef, owned
  char* trailing;

  int Run();
  void Destroy();
  void Reset();
};

// The formatter of item 11; the text formatter for 0 and for any number it does not know.
RMFormatter RMFormatterFor(int32_t number);

// The non-filing digit of a text that starts `prefixLength` bytes into `work`: the count of
// characters before the first letter or digit (of code page 437), plus a leading article ("a ", "an ", "the "
// and their capitalised forms); 0 when that reaches 10.
int RMNonFilingDigit(RMTextBuffer* work, uint32_t prefixLength);

// Private copies of item texts (null for none), freed with RMFreeText.
char* RMCopyText(const char* text);
RMBytes RMCopyBytes(const char* data, int32_t length);
void RMFreeText(char* text);
