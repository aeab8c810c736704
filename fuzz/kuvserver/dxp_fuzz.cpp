// Fuzz target: any bytes as the search text of a search request. The reader either takes
// them or says why not; it never follows them into a crash or an endless descent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kuvserver/dxp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (!kuvserver::CheckDxp(text, &error) && error.empty()) __builtin_trap();
  return 0;
}
