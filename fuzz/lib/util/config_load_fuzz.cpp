// Configuration text from outside: load it, walk it and read every item in every form.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/util/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte is the separator, used both for loading and for the FindListElement call; the
  // remaining bytes are the text.
  char separator = static_cast<char>(data[0]);
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  Config c;
  ConfigPtrCreate(&c);
  ConfigActivate(&c);
  ConfigObjectLoadFromString(&c, text.c_str(), separator);
  const char* value;
  uint32_t length;
  for (const char* tag = ConfigFirstItem(&c, &value, &length); tag; tag = ConfigNextItem(&c, &value, &length)) {
    // The tag is copied so that the calls, the delete among them, do not use the item's own
    // storage.
    std::string t(tag);
    char buffer[16];
    ConfigGetItem(&c, t.c_str(), buffer, sizeof buffer);
    ConfigGetNumericValue(&c, t.c_str(), 0);
    int n = ConfigCountListElements(&c, t.c_str(), ',');
    // The loop goes one index past the count, so a request just beyond the last element is always
    // made.
    for (int i = 0; i <= n; ++i) ConfigGetListElement(&c, t.c_str(), i, ',');
    ConfigGetListElement(&c, t.c_str(), 0, ' ');
    ConfigFindListElement(&c, t.c_str(), "X", separator);
    // The current item is deleted, so ConfigNextItem always continues from an item that has been
    // removed.
    ConfigDeleteItem(&c, t.c_str());
  }
  ConfigDeActivate(&c);
  ConfigDestroy(&c);
  return 0;
}
