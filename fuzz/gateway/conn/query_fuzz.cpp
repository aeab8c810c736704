// Queries from a client: any bytes decoded as "Query" and, when they decode, translated to
// DXP with the shipped attribute map. A query the gateway accepts must be DXP that the
// server side reads whole: no term may end its string or open an operator of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "fuzz/pducodec.h"
#include "lib/base/mm.h"
#include "lib/util/config.h"
#include "lib/util/tconfig.h"
#include "kuvserver/dxp.h"
#include "gateway/conn/zquery.h"
#include "tests/support/process.h"
#include "z3950/codec/ber.h"
#include "z3950/codec/codec.h"

namespace {

QueryContext& Context() {
  static QueryContext* ctx = [] {
    static Config map;
    ConfigPtrCreate(&map);
    ConfigActivate(&map);
    const std::string text = kuvztest::ReadFile(KUVZ_ATTRIBUTE_MAP);
    if (text.empty()) std::abort();
    TagFileParse(&map, text.data(), static_cast<uint32_t>(text.size()));
    auto* c = new QueryContext;
    c->attributeMap = &map;
    // Every field is searchable but one, so that lists with and without it are made.
    c->fields = [](const char* names, const char* quote, std::string* out) {
      std::string list(names), name;
      bool any = false;
      for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',') {
          name.push_back(list[i]);
          continue;
        }
        if (!name.empty() && name != "AB") {
          if (any) out->push_back(',');
          *out += std::string(quote) + name + quote;
          any = true;
        }
        name.clear();
      }
      return any;
    };
    c->storedSet = [](std::string_view name) -> const char* { return name == "1" ? "\"OLD\"" : nullptr; };
    return c;
  }();
  return *ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    mmInit(nullptr, nullptr);
    return true;
  }();
  (void)ready;
  if (size > 1 << 16) return 0;
  static NibbleArena arena;
  ArenaScope scope(arena);
  std::string why;
  auto* query = static_cast<z3950::Query*>(FuzzPduCodec().Decode("Query", data, size, &why));
  if (query != nullptr) {
    QueryContext& ctx = Context();
    ctx.diagnostic = 0;
    std::string dxp;
    if (QueryToDxp(&ctx, query, &dxp)) {
      std::string error;
      if (!kuvserver::CheckDxp(dxp, &error)) {
        std::fprintf(stderr, "DXP refused: %s\n%s\n", error.c_str(), dxp.c_str());
        std::abort();
      }
    }
  }
  arena.Reset();
  return 0;
}
