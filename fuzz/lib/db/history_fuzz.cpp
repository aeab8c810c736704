// History files from disk: any bytes read as a text or binary history.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/db/srchhist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string path;
  if (path.empty()) {
    mmInit(nullptr, nullptr);
    path = "/tmp/fuzz_history_" + std::to_string(getpid()) + ".his";
  }
  SrchHistInitialize();
  std::string bytes = std::string("QuillonbarrowBINARY3.0WINN\r\n\x1a", 29) + std::string(reinterpret_cast<const char*>(data), size);
  for (int form = 0; form < 2; form++) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    const std::string& b = form == 0 ? bytes : std::string(reinterpret_cast<const char*>(data), size);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    SrchHistLoad(path.c_str());
  }
  if (SrchHistGetCount() > 1) SrchHistDeleteRange(1, 1);
  SrchHistTerminate();
  return 0;
}
