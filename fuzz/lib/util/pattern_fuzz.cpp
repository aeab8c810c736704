// Wildcard patterns chosen by a client: any pattern against any text, in every mode.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/util/pattern.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  if (cut == std::string::npos) return 0;
  std::string pattern = input.substr(0, cut);
  std::string text = input.substr(cut + 1);
  PatternMatch(pattern.c_str(), text.c_str(), true);
  PatternMatch(pattern.c_str(), text.c_str(), false);
  PatternIMatch(pattern.c_str(), text.c_str());
  return 0;
}
