// The compressed text file: record texts stored field by field as arithmetic-coded bit strings,
// each field coded with the frequency model its field number selects. A model's alphabet is
// the 256 byte values and phrases (whole strings one symbol stands for). The model file gives
// the field-to-model map, the phrases and the cumulative frequencies.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"

inline constexpr int ecCtxModelTooLong = 257;       // the model file is longer than 65,534 bytes
inline constexpr int ecCtxModelInconsistent = 258;  // the model file does not hold together
inline constexpr uint32_t cCTX_MODEL_MAX = 65534;
inline constexpr uint32_t cCTX_FIELDS = 256;        // field numbers are one byte in a directory
inline constexpr uint32_t cCTX_TOTAL = 0x8000;      // the total of every model's frequencies
inline constexpr uint32_t cCTX_OUTPUT_MAX = 1u << 20;  // decoded bytes of one field at most
inline constexpr uint16_t cCTX_CONTINUED = 0xFFFF;  // a directory length continued by the next entry

class CompressedText {
 public:
  virtual ~CompressedText() = default;
  virtual int Activate() { CoreNotOffered(); return 0; }
  virtual int DeActivate() { CoreNotOffered(); return 0; }
  virtual int Destroy() { CoreNotOffered(); return 0; }
  // Loads the directory of the record at `offset`; false when it cannot be read.
  virtual bool LoadRecord(uint32_t offset, uint32_t sizeHint) {
    (void)offset, (void)sizeHint;
    CoreNotOffered();
    return false;
  }
  // The decoded text of a field in a new Array data handle (its length to `length`), or null.
  virtual mmHandle GetField(uint32_t field, uint32_t* length) {
    (void)field, (void)length;
    CoreNotOffered();
    return mmHNULL;
  }
  // The field's bit length (continued entries added) and the field number of the entry that
  // follows it (-1 when none).
  virtual uint32_t GetFieldLength(uint32_t field, int32_t* next) {
    (void)field, (void)next;
    CoreNotOffered();
    return 0;
  }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  int32_t ActivateCount = 0;
};

// Opens the compressed file and reads the model file. Any failure leaves the object without
// private data (every load then fails) with the error set: the file layer's, or 257 / 258 for
// a model file too long or inconsistent.
CompressedText* CompressedTextPtrCreate(void* memory, const char* path, const char* modelPath);
mmHandle CompressedTextCreate(const char* path, const char* modelPath);
