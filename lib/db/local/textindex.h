// Readers of the analyser's record files: the text index (TXI) turns a record number into the
// offset of the record's directory in the record text file (TXT); the text file reader loads a
// directory and hands out the text of a field.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"

struct Config;

class TextIndex {
 public:
  virtual ~TextIndex() = default;
  virtual int Activate() { CoreNotOffered(); return 0; }
  virtual int DeActivate() { CoreNotOffered(); return 0; }
  virtual int Destroy() { CoreNotOffered(); return 0; }
  // The directory offset of a record; `size` (may be null) the distance to the neighbouring
  // entry, `hint` (may be null) true when the index had to be read from the file or 100 calls
  // went by since it last was. A number outside the index fails an assertion and answers 0.
  virtual uint32_t GetRecord(uint32_t record, uint32_t* size, bool* hint) {
    (void)record; (void)size; (void)hint;
    CoreNotOffered();
    return 0;
  }
  int32_t ActivateCount = 0;
};

// Size of the memory TextIndexPtrCreate constructs in.
size_t TextIndexSize();
// The index named by the database item ":20" (absent: BadEnd 275; unopenable: "Cannot open
// file %s"; empty: BadEnd 276). Records run 1..n, or with ":55" non-zero 16,777,215 - n to
// 16,777,214; n goes into "D01", the highest number into "D53", the lowest into "D54".
// Entries are big-endian as the analyser writes them, little-endian when asked.
TextIndex* TextIndexPtrCreate(void* memory, Config* database, bool littleEndian);

class TxtFile {
 public:
  virtual ~TxtFile() = default;
  virtual int Activate() { CoreNotOffered(); return 0; }
  virtual int DeActivate() { CoreNotOffered(); return 0; }
  virtual int Destroy() { CoreNotOffered(); return 0; }
  // Loads the directory at `offset` (nothing when it is the loaded one); false when it cannot
  // be read or is not a directory.
  virtual bool LoadRecord(uint32_t offset, uint32_t sizeHint) {
    (void)offset; (void)sizeHint;
    CoreNotOffered();
    return false;
  }
  // The text of field `code` (field number + 1) in a new array data handle (category 3; paged
  // past the array footprint, so read it with mmGet, not mmLock) and its length without a
  // final line feed; null when the record has no such field or a read fails. A field is found
  // wherever it stands in the record, also out of the definition's order.
  virtual mmHandle GetFieldText(uint16_t code, uint32_t* length) {
    (void)code; (void)length;
    CoreNotOffered();
    return mmHNULL;
  }
  // The total length of the field's pieces; `next` (may be null) the code of the field that
  // follows it in the directory, -1 when none. For a field the record lacks, 0 and, when the
  // record's codes ascend, the first larger code (-1 when that is the last pair or none is
  // larger; always -1 in a record out of order).
  virtual uint32_t GetFieldLength(uint16_t code, int32_t* next) {
    (void)code; (void)next;
    CoreNotOffered();
    return 0;
  }
  int32_t ActivateCount = 0;
};

size_t TxtFileSize();
// A reader of the record text file at `path`; when it cannot be opened an error is set and
// the reader holds no file (every load then fails).
TxtFile* TxtFilePtrCreate(void* memory, const char* path);

// Bytes to read ahead of a directory so that the record's text comes with it: the hint
// bounded by the read-ahead amount less 3,048, plus 1,000; never negative.
uint32_t TxtWarmUpLength(uint32_t hint, uint32_t readAhead);
