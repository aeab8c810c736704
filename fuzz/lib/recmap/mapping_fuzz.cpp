// A mapping file from outside (a server's FL.MFF, a local file): its tag-file text is loaded
// as the mapping of a database, and a fixed record is mapped and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/scratch.h"
#include "lib/base/native.h"
#include "lib/recmap/recmappr.h"
#include "tests/lib/recmap/mapfakes.h"

namespace {

std::string Scratch() {
  static std::string dir;
  if (dir.empty()) {
    dir = FuzzScratch::Get().Path("");
    QBFileInitialize(16384, 64);
    // No assertion may be reachable from a mapping file: make one a crash the fuzzer sees.
    NativeSetAssertHandler([](const char* expression, const char* file, int line) {
      std::fprintf(stderr, "assertion %s at %s:%d\n", expression, file, line);
      std::abort();
    });
  }
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = Scratch();
  std::string bytes = kuvztest::MappingBytes(std::string(reinterpret_cast<const char*>(data), size), dir + "x.mff");
  if (bytes.empty()) return 0;
  kuvztest::FakeMember member({{"L01", "BOOKS"}, {"L07", "BIB"}, {"FL.MFF", "1"}});
  member.serverFile = bytes;
  mmHandle gh = CoreObjectCreate<kuvztest::FakeGroup>(1);
  auto* group = static_cast<kuvztest::FakeGroup*>(mmGetPtr(gh));
  group->members.push_back(&member);
  group->records.parts = {{"TI", "The title; of it."}, {"AU", "A, B.; C, D.; E, F."}, {"PY", "c1999"},
                          {"SU", std::string(300, 's') + "; x; ; y"}};
  alignas(16) unsigned char memory[sizeof(RMapper)];
  RMapper* m = RMapperPtrCreate(memory, (dir + "none/").c_str(), nullptr);
  if (m->Open("10", gh, 0) == 0) {
    for (int round = 0; round < 2; ++round) {
      m->MapRecord();
      char buffer[512];
      while (m->Stream.Read(-1, buffer, sizeof buffer) > 0) {
      }
    }
  }
  m->Destroy();
  group->~FakeGroup();
  mmFree(gh);
  return 0;
}
