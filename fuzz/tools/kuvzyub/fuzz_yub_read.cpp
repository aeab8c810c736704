// Reads fuzzed word files and dictionaries with their inverted files. Byte 0 chooses what the
// input is: a free or limit word file, or a free or limit dictionary whose INV follows it (the
// dictionary's length in blocks is byte 1). Every failure must be a clean YubError.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "tools/kuvzyub/dict.h"
#include "tools/kuvzyub/wordsrc.h"
#include "tools/kuvzyub/yuberr.h"

namespace {

std::string Dir() {
  static std::string dir = [] {
    char t[] = "/tmp/fuzz_yub.XXXXXX";
    if (!mkdtemp(t)) abort();
    return std::string(t);
  }();
  return dir;
}

void Put(const std::string& path, const uint8_t* data, size_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) abort();
  if (n) std::fwrite(data, 1, n, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int mode = data[0] % 4;
  bool limit = mode % 2 == 1;
  std::string words = Dir() + "/words", dict = Dir() + "/dict", inv = Dir() + "/inv";
  yub::WordSourcePtr source;
  if (mode < 2) {
    Put(words, data + 1, size - 1);
    source = yub::WordFileSourceCreate(words, limit, 1, -1);
  } else {
    size_t dict_len = static_cast<size_t>(data[1]) * 2048;
    size_t body = size - 2;
    if (dict_len > body) dict_len = body;
    Put(dict, data + 2, dict_len);
    Put(inv, data + 2 + dict_len, body - dict_len);
    source = yub::DictSourceCreate(dict, inv, limit, 1, 64);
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
