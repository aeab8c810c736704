// Reader of the three-level B-tree dictionaries that the dictionary builder writes: look-up,
// ordered walk in both directions, key counts and evenly spaced sample keys, straight from
// the file. Blocks are 2,048 bytes; top blocks chain through their first three bytes; middle
// entries sit between the leaf blocks they follow in key order; the end sentinel (packed
// key F9 FF ...) closes the middle and top levels and is never handed out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"

struct Array;

// One key handed out by a look-up or a move.
struct BtreeResult {
  char key[160];              // text form, terminated
  int32_t length;             // its length
  const uint8_t* entry;       // the entry in the block buffer (valid until the next move)
  int32_t headerSize;         // 11: the postings header follows byte 0 of the entry
  unsigned char compare[160];  // the comparison text (CmpConvertWord), terminated
};

// Key modes: 0 packed word; 1 field number (16-bit big-endian) then packed term, handed in
// and out as "%5.5u" and the term; 2 a packed first part then the call-number text as it is
// (beginning "Call Number" or "CN"), handed in and out as the first part, "@" and that text,
// compared on the first part only; 3 the old limit layout: "@", the field's name, blanks to a
// whole packing unit and the term, packed as one text, handed in and out as "%5.5u" and the
// term (the field table turns numbers into names), index entries marked by the top bit of
// their first byte. Modes 2 and 3 are not counted (CountKeys and CollectKeys assert).
//
// A look-up that finds no equal key and where either the text or the key found begins with
// "@" (after the field number in modes 1 and 3) answers the key before the one found.
inline constexpr int cBTREE_WORDS = 0;
inline constexpr int cBTREE_FIELDED = 1;
inline constexpr int cBTREE_CALLNUMBER = 2;
inline constexpr int cBTREE_OLDLIMIT = 3;

// The index-access interface.
class Access {
 public:
  virtual ~Access() = default;
  virtual int Activate() { CoreNotOffered(); return 0; }
  virtual int DeActivate() { CoreNotOffered(); return 0; }
  virtual int Destroy() { CoreNotOffered(); return 0; }
  virtual bool Lookup(const char* /*key*/, int /*length*/, int /*ignored*/, BtreeResult* /*out*/) {
    CoreNotOffered(); return false;
  }
  virtual bool First(BtreeResult*) { CoreNotOffered(); return false; }
  virtual bool Last(BtreeResult*) { CoreNotOffered(); return false; }
  virtual bool Next(BtreeResult*) { CoreNotOffered(); return false; }
  virtual bool Prev(BtreeResult*) { CoreNotOffered(); return false; }
  virtual void Curr(BtreeResult*) { CoreNotOffered(); }
  virtual int Reserved() { return -1; }
  virtual int32_t CountKeys(int /*level*/) { CoreNotOffered(); return 0; }
  virtual int32_t CollectKeys(Array* /*into*/, int32_t /*n*/, int /*level*/) { CoreNotOffered(); return 0; }
  // Key mode 1: the field that First, Last and counting keep to (field number as stored).
  virtual void SetField(uint16_t /*field*/) {}

  int32_t ActivateCount = 0;
};

// Size of the memory that the PtrCreate forms construct a tree in.
size_t StndBtreeSize();
// A tree on the dictionary at `path`. An unopenable file ends the process ("Cannot open
// standard B-Tree file: %s", error 291).
Access* StndBtreePtrCreate(void* memory, const char* path, int keyMode);
Access* StndBtreeUncompressedPtrCreate(void* memory, const char* path, int keyMode);
// Key mode 3 over `fieldTable` (a FieldTable handle, not owned; a number without a field
// fails an assertion).
Access* StndBtreeOldLimitPtrCreate(void* memory, const char* path, mmHandle fieldTable);
// An index that holds nothing.
Access* StndBtreeEmptyPtrCreate(void* memory);
// A tree of its own position and files on the dictionary of `tree`.
Access* StndBtreeTempCopyCreate(Access* tree, void* memory);
// The tree in a new handle (memory category 2).
mmHandle StndBtreeCreate(const char* path, int keyMode);

// Size of one element of the array that CollectKeys fills: key text, then from byte 96 the
// comparison text.
inline constexpr uint32_t cBTREE_SAMPLE_SIZE = 192;
