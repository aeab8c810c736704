// Reads fuzzed word files and dictionaries with their inverted files. Byte 0 chooses what the
// input is: a free or limit word file, or a free or limit dictionary whose INV follows it (the
// dictionary's length in blocks is byte 1). Every failure must be a clean YubError.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/scratch.h"
#include "tools/kuvzyub/dict.h"
#include "tools/kuvzyub/wordsrc.h"
#include "tools/kuvzyub/yuberr.h"

namespace {

std::string Put(const char* name, const uint8_t* data, size_t n) {
  std::string path = FuzzScratch::Get().Write(name, data, n);
  if (path.empty()) abort();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int mode = data[0] % 4;
  bool limit = mode % 2 == 1;
  yub::WordSourcePtr source;
  if (mode < 2) {
    source = yub::WordFileSourceCreate(Put("words", data + 1, size - 1), limit, 1, -1);
  } else {
    size_t dict_len = static_cast<size_t>(data[1]) * 2048;
    size_t body = size - 2;
    if (dict_len > body) dict_len = body;
    std::string dict = Put("dict", data + 2, dict_len);
    source = yub::DictSourceCreate(dict, Put("inv", data + 2 + dict_len, body - dict_len), limit, 1, 64);
  }
  try {
    source->Open();
    for (int i = 0; i < 100000 && source->Next() == 0; ++i) {
    }
    source->Close();
  } catch (const yub::YubError&) {
  }
  return 0;
}
