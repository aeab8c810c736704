// Maps generated records shaped like the bibliographic sample (title, three authors, four
// subjects, year, publisher, ISBN, language and an abstract of about 1,000 bytes) with the
// shipped ARTICLES.mff, reads each whole from the output stream, and prints records and
// megabytes of USMARC per second.
//
//   recmap_bench [--records 100000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/common/benchutil.h"
#include "lib/recmap/recmappr.h"
#include "tests/lib/recmap/mapfakes.h"

int main(int argc, char** argv) {
  uint64_t records = 100000;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "--records") == 0) records = kuvzbench::ParseSize(argv[i + 1]);
  QBFileInitialize(16384, 64);
  kuvztest::FakeMember member({{"L01", "ARTICLES"}, {"L07", "ARTICLES"}});
  mmHandle gh = CoreObjectCreate<kuvztest::FakeGroup>(1);
  auto* group = static_cast<kuvztest::FakeGroup*>(mmGetPtr(gh));
  group->members.push_back(&member);
  alignas(16) unsigned char memory[sizeof(RMapper)];
  RMapper* mapper = RMapperPtrCreate(memory, KUVZ_RECMAP_DIR, nullptr);
  if (mapper->Open("10", gh, 0) != 0) {
    std::fprintf(stderr, "recmap_bench: cannot open the shipped mapping in %s\n", KUVZ_RECMAP_DIR);
    return 1;
  }
  std::string abstract;
  while (abstract.size() < 1000) abstract += "Case studies from three academic libraries are presented. ";
  uint64_t bytes = 0;
  char buffer[4096];
  auto start = std::chrono::steady_clock::now();
  for (uint64_t n = 0; n < records; ++n) {
    std::string k = std::to_string(n);
    group->records.parts = {{"QB", k},
                            {"TI", "The future of cataloguing, part " + k},
                            {"AU", "Underwood, D.; Petrov, H.; Yamamoto, C."},
                            {"SU", "Cataloguing; Publishing history; Metadata; Book history"},
                            {"PY", std::to_string(1970 + n % 50)},
                            {"PU", "Meridian Academic"},
                            {"IB", "978696625" + std::to_string(1000 + n % 9000)},
                            {"LA", n % 2 ? "English" : "French"},
                            {"AB", abstract}};
    if (mapper->MapRecord() != 0) {
      std::fprintf(stderr, "recmap_bench: record %llu failed\n", static_cast<unsigned long long>(n));
      return 1;
    }
    for (int32_t got; (got = mapper->Stream.Read(-1, buffer, sizeof buffer)) > 0;) bytes += static_cast<uint64_t>(got);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("records %llu  seconds %.3f  records/s %.0f  MB/s %.1f  bytes/record %.0f\n",
              static_cast<unsigned long long>(records), seconds, records / seconds, bytes / seconds / 1e6,
              static_cast<double>(bytes) / static_cast<double>(records));
  mapper->Destroy();
  group->~FakeGroup();
  mmFree(gh);
  return 0;
}
