// Configuration files from outside: the first byte chooses a tag file or a feature file;
// a feature file is also tried at an offset and with its checksum made right, so that the
// structure checks behind the checksum are reached.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/base/mm.h"
#include "lib/util/tconfig.h"

namespace {

// Walks every item and traps when one reports a positive length but no value.
void Walk(Config* c) {
  const char* value;
  uint32_t length;
  for (const char* tag = ConfigFirstItem(c, &value, &length); tag; tag = ConfigNextItem(c, &value, &length)) {
    if (length > 0 && value == nullptr) __builtin_trap();
  }
}

void LoadFeature(const uint8_t* data, size_t size) {
  // A block of exactly the input's size, so that any read past the end lands outside it.
  mmHandle h = mmAlloc(static_cast<uint32_t>(size), mmBLOCK, 5, 0);
  std::memcpy(mmLock(h), data, size);
  mmUnlock(h);
  Config c;
  ConfigPtrCreate(&c);
  ConfigActivate(&c);
  ConfigLoadFeatureFile(&c, h);
  ConfigAddFeatureFile(&c, h);
  // All three loaders read the same block into the same configuration; the block load starts at
  // offset 3 when there are more than 3 bytes, otherwise at 0.
  ConfigLoadFeatureBlock(&c, h, size > 3 ? 3 : 0);
  Walk(&c);
  ConfigDeActivate(&c);
  ConfigDestroy(&c);
  mmFree(h);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    mmInit(nullptr, nullptr);
    return true;
  }();
  (void)ready;
  // Empty inputs and inputs over 64 KiB are skipped; the first byte selects the mode and is not
  // part of the body.
  if (size == 0 || size > 1 << 16) return 0;
  const uint8_t* body = data + 1;
  size_t n = size - 1;
  if (data[0] & 1) {
    Config c;
    ConfigPtrCreate(&c);
    ConfigActivate(&c);
    TagFileParse(&c, reinterpret_cast<const char*>(body), static_cast<uint32_t>(n));
    // Every item line is numbered within the text.
    for (const TagFileItem& item : TagFileItems(reinterpret_cast<const char*>(body), static_cast<uint32_t>(n))) {
      // n bytes hold at most n + 1 lines: for example, three newlines in 3 bytes make 4 lines, so
      // any line number from 1 to 4 is accepted.
      if (item.line == 0 || item.line > n + 1) __builtin_trap();
    }
    Walk(&c);
    // Bit 1 chooses the sort direction (1 or -1); the items are walked both before and after
    // sorting.
    ConfigSortTags(&c, (data[0] & 2) ? 1 : -1);
    Walk(&c);
    ConfigDeActivate(&c);
    ConfigDestroy(&c);
    return 0;
  }
  // The body is first loaded unchanged; the header-fixed copy follows only when the body is at
  // least a header long.
  LoadFeature(body, n);
  if (n >= cFEATURE_HEADER) {
    std::vector<uint8_t> fixed(body, body + n);
    std::memcpy(fixed.data(), "QBTF0100", 8);
    uint32_t dataSize = static_cast<uint32_t>(n - cFEATURE_HEADER);
    // With bit 1 set, bytes 20 to 23 receive the real data size, big-endian: 300 bytes past the
    // header becomes 00 00 01 2C.
    if (data[0] & 2) {
      fixed[20] = static_cast<uint8_t>(dataSize >> 24);
      fixed[21] = static_cast<uint8_t>(dataSize >> 16);
      fixed[22] = static_cast<uint8_t>(dataSize >> 8);
      fixed[23] = static_cast<uint8_t>(dataSize);
    }
    uint32_t declared = static_cast<uint32_t>(fixed[20]) << 24 | static_cast<uint32_t>(fixed[21]) << 16 |
                        static_cast<uint32_t>(fixed[22]) << 8 | fixed[23];
    // Capping at the actual data size keeps the checksum inside the copy whatever size bytes 20 to
    // 23 declare.
    if (declared > dataSize) declared = dataSize;
    uint32_t sum = FeatureChecksum(fixed.data() + cFEATURE_HEADER, declared);
    // The checksum goes into bytes 8 to 11, big-endian, in the same layout as the size.
    fixed[8] = static_cast<uint8_t>(sum >> 24);
    fixed[9] = static_cast<uint8_t>(sum >> 16);
    fixed[10] = static_cast<uint8_t>(sum >> 8);
    fixed[11] = static_cast<uint8_t>(sum);
    LoadFeature(fixed.data(), fixed.size());
  }
  return 0;
}
