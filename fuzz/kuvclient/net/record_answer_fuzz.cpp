// Fuzz target: any bytes as a record answer (276) from a server, walked part by part as the
// net record extractor reads it, for each server version that changes the items asked.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/base/errtrap.h"
#include "kuvclient/net/nre.h"
#include "kuvclient/csts/ccsts.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < CSTS_RESPHDRLEN || size > CSTS_MAXMSG) return 0;
  std::vector<uint8_t> message(data, data + size);
  message[0] = 0xAB;  // a bad magic ends the process by design; the engine drops such a server first
  message[1] = 0xCD;
  message[2] = static_cast<uint8_t>(size >> 8);
  message[3] = static_cast<uint8_t>(size & 0xFF);
  for (int32_t version : {4, 6, 9}) {
    if (ErrorTrapFollowed([&] { SetResponse(message.data(), static_cast<int>(size)); })) {
      ClearError();
      return 0;
    }
    if (!(GetMsgHeader()->msgtype & CSTS_RESP_BIT)) return 0;
    int64_t bytes = 0;
    NetREWalkAnswer(version, [&](int, const NetPartRecord& part) {
      bytes += part.end - part.start;  // what a reader would copy from this piece
      return bytes < (1 << 20);
    });
    ClearError();
  }
  return 0;
}
