// Hot-link text from record data: type and old-form tests, conversion and every helper slot.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/db/hotlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  // Start most inputs as a link so that the helper reads them.
  std::string link = size > 0 && data[0] == 'L' ? std::string("\x1b\xf0\x1bL") : std::string();
  link.append(reinterpret_cast<const char*>(data), size);
  const uint32_t n = static_cast<uint32_t>(link.size());
  ut_HLGetHotlinkType(link.data(), n);
  HotlinkIsOldStyle(link.data(), n);
  uint32_t converted = 0;
  mmFree(HotlinkConvertOldStyle(link.data(), n, &converted));
  mmHandle h = HotlinkHelperCreate();
  auto* hl = static_cast<HotlinkHelper*>(mmLock(h));
  hl->Activate();
  if (hl->SetLink(link.data(), n)) {
    uint32_t len, a, b, c;
    hl->DatabaseId(&len);
    hl->Family(&len);
    hl->DateRange(&len);
    hl->GotoTriple(&a, &b, &c);
    for (auto slot : {&HotlinkHelper::SearchText, &HotlinkHelper::BosText, &HotlinkHelper::LiteralText,
                      &HotlinkHelper::ShowText, &HotlinkHelper::GotoText, &HotlinkHelper::Payload})
      (hl->*slot)(&len);
  }
  hl->DeActivate();
  hl->Destroy();
  mmFree(h);
  return 0;
}
