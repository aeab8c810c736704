// Fuzz target: any bytes as the stand-in server's configuration file, and every fault rule
// it holds through the fault table, matched against a few requests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kuvserver/config.h"
#include "kuvserver/faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  kuvserver::ServerConfig cfg;
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!kuvserver::ParseServerConfig(text, "/nonexistent", &cfg).empty()) return 0;
  kuvserver::FaultTable table;
  for (const std::string& rule : cfg.faults) table.Add(rule);
  for (uint16_t type : {256, 272, 276}) {
    for (uint64_t n = 1; n <= 3; ++n) table.Match(type, n);
  }
  return 0;
}
