// Compressed text files from outside: the first two bytes give the length of the model file
// that follows; the rest is the compressed file. Every record offset from the end is loaded
// and each field in its directory decoded.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/db/local/ctxfile.h"
#include "lib/base/errtrap.h"
#include "lib/util/qbfileio.h"

namespace {

std::string Write(const char* name, const uint8_t* data, size_t size) {
  std::string path = "/tmp/kuvz-fuzz-" + std::to_string(getpid()) + "-" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return path;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = QBFileInitialize(16384, 16);
  (void)ready;
  if (size < 2) return 0;
  size_t model = static_cast<size_t>(data[0] | (data[1] << 8));
  if (model > size - 2) model = size - 2;
  std::string m = Write("model", data + 2, model);
  std::string t = Write("text", data + 2 + model, size - 2 - model);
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
  std::remove(m.c_str());
  std::remove(t.c_str());
  return 0;
}
