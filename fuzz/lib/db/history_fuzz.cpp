// History files from disk: any bytes read as a text or binary history.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/scratch.h"
#include "lib/db/srchhist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = (mmInit(nullptr, nullptr), true);
  (void)ready;
  SrchHistInitialize();
  // Form 0 is the input behind the fixed 29-byte header and form 1 is the input alone, so both
  // load paths see the same bytes.
  std::string bytes = std::string("QuillonbarrowBINARY3.0WINN\r\n\x1a", 29) + std::string(reinterpret_cast<const char*>(data), size);
  for (int form = 0; form < 2; form++) {
    const std::string& b = form == 0 ? bytes : std::string(reinterpret_cast<const char*>(data), size);
    const std::string path = FuzzScratch::Get().Write("history", reinterpret_cast<const uint8_t*>(b.data()), b.size());
    // A failed scratch write skips the remaining forms.
    if (path.empty()) break;
    SrchHistLoad(path.c_str());
  }
  // The deletion runs only when more than one entry loaded; terminating each run leaves nothing
  // behind for the next input.
  if (SrchHistGetCount() > 1) SrchHistDeleteRange(1, 1);
  SrchHistTerminate();
  return 0;
}
