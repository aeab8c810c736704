// DXP request text: any bytes through the normaliser, with and without stopwords.
#include <cstddef>
#include <cstdint>

#include "lib/base/errtrap.h"
#include "lib/db/dxptool.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  mmHandle h = DxpNormalise(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), mmHNULL);
  mmFree(h);
  ClearError();
  return 0;
}
