// Dictionaries from outside: the bytes become a dictionary file that the B-tree reader
// opens in the key mode the first byte chooses, walks both ways, looks up, counts and
// samples. Every walk must end; nothing may read outside its blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/local/stndbtree.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/util/array.h"
#include "fuzz/scratch.h"

namespace {

// Swallows assertions so that a bad file keeps running through the reader.
void IgnoreAssert(const char*, const char*, int) {}

// Builds two database fields, AU and TI, numbered 1 and 2, for the old-limit reader.
mmHandle Fields() {
  mmHandle h = GenericFieldTableCreate(nullptr, nullptr);
  auto* t = static_cast<FieldTable*>(mmGetPtr(h));
  t->Activate();
  const char* names[] = {"AU", "TI"};
  for (uint32_t i = 0; i < 2; ++i) {
    FieldInfo f{};
    f.Type = cDATABASEFIELD;
    f.Id = static_cast<uint32_t>(-1);
    std::strcpy(f.Name, names[i]);
    f.LowNumber = f.HighNumber = i + 1;
    t->AddField(&f);
  }
  t->DeActivate();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mmHandle fields = [] {
    mmInit(nullptr, nullptr);
    NativeSetAssertHandler(IgnoreAssert);
    return Fields();
  }();
  if (size < 1 || size > 64 * 2048) return 0;
  // The first byte picks the reader; only the bytes after it become the file.
  const std::string path = FuzzScratch::Get().Write("dict", data + 1, size - 1);
  if (path.empty()) return 0;

  // The low two bits give the mode. If that is cBTREE_OLDLIMIT, the old-limit reader is built;
  // otherwise bit 2 chooses uncompressed over standard.
  int mode = data[0] & 3;
  std::vector<uint8_t> memory(StndBtreeSize() + 16);
  // Rounds up to a 16-byte boundary inside the spare 16 bytes: an address ending in 0x8 moves by
  // 8, and one already aligned moves by 0.
  void* at = memory.data() + (16 - reinterpret_cast<uintptr_t>(memory.data()) % 16) % 16;
  Access* t = mode == cBTREE_OLDLIMIT        ? StndBtreeOldLimitPtrCreate(at, path.c_str(), fields)
              : (data[0] & 4) != 0           ? StndBtreeUncompressedPtrCreate(at, path.c_str(), mode)
                                             : StndBtreePtrCreate(at, path.c_str(), mode);
  t->Activate();
  BtreeResult r;
  int steps = 0;
  // The 20000-step cap ends a walk over keys that loop.
  for (bool ok = t->First(&r); ok && steps < 20000; ok = t->Next(&r)) ++steps;
  steps = 0;
  for (bool ok = t->Last(&r); ok && steps < 20000; ok = t->Prev(&r)) ++steps;
  for (const char* probe : {"", "CAT", "@A", "00001CAT", "QA@CN1", "ZZZZ"}) {
    // Only a found key is stepped from, both ways and then back to current.
    if (t->Lookup(probe, -1, 0, &r)) {
      t->Next(&r);
      t->Prev(&r);
      t->Curr(&r);
    }
  }
  t->CountKeys(2);
  Array samples;
  ArrayPtrCreate(&samples, cBTREE_SAMPLE_SIZE, mmHNULL, 0);
  ArrayActivate(&samples);
  t->CollectKeys(&samples, 5, 2);
  ArrayDeActivate(&samples);
  ArrayDestroy(&samples, 0);
  t->DeActivate();
  t->Destroy();
  // Clears any error left by a trapped read before the next input.
  ClearError();
  return 0;
}
