// Compressed text files from outside: the first two bytes give the length of the model file
// that follows; the rest is the compressed file. Every record offset from the end is loaded
// and each field in its directory decoded.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/scratch.h"
#include "lib/db/local/ctxfile.h"
#include "lib/base/errtrap.h"
#include "lib/util/qbfileio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = QBFileInitialize(16384, 16);
  (void)ready;
  if (size < 2) return 0;
  size_t model = static_cast<size_t>(data[0] | (data[1] << 8));
  if (model > size - 2) model = size - 2;
  std::string m = FuzzScratch::Get().Write("model", data + 2, model);
  std::string t = FuzzScratch::Get().Write("text", data + 2 + model, size - 2 - model);
  alignas(16) unsigned char memory[256];
  CompressedText* ctx = CompressedTextPtrCreate(memory, t.c_str(), m.c_str());
  ctx->Activate();
  uint32_t textSize = static_cast<uint32_t>(size - 2 - model);
  for (uint32_t back = 5; back <= 17 && back <= textSize; back += 3) {  // directories of 1 to 5 entries
    if (!ctx->LoadRecord(textSize - back, 64)) continue;
    for (uint32_t field = 0; field < 256; ++field) {
      int32_t next = -1;
      if (ctx->GetFieldLength(field, &next) == 0) continue;
      uint32_t length = 0;
      mmHandle h = ctx->GetField(field, &length);
      if (h != mmHNULL) mmFree(h);
    }
  }
  ctx->DeActivate();
  ctx->Destroy();
  ClearError();
  return 0;
}
