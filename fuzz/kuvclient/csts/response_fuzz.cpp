// Fuzz target: any bytes as a message from a server, read by the client's codec (under an
// error trap, as the request engine reads it): header, every record through several
// descriptor sets, the text body's keys, and the message log.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/config.h"
#include "kuvclient/csts/ccsts.h"
#include "kuvclient/csts/cstslog.h"

namespace {

int32_t n1 = 0, n2 = 0;
uint8_t b = 0;
uint16_t w = 0;
char text[12], buffer[8];
RespBlock block{buffer, sizeof buffer, 2};
RespHandle handle{mmHNULL, nullptr, 0};
RESP_ITEM sets[3][6] = {
      {{&n1, RESP_LONG, 0, 0}, {text, RespText(sizeof text), 0, 0}, {&b, RESP_BYTE, 0, 0}, {nullptr, RESP_END, 0, 0}},
      {{&block, RESP_BLOCK, 0, 0}, {&handle, RESP_HANDLE, 0, 0}, {nullptr, RESP_END, 0, 0}},
      {{const_cast<char*>("A01"), RESP_CONFIG, 0, 0},
       {const_cast<char*>("A02"), RESP_CONFIG1, 0, 0},
       {&w, RESP_WORD, 0, 0},
       {&n2, RESP_BOOL, 0, 0},
       {nullptr, RESP_END, 0, 0}}};

void ReadRecords(Config* cfg) {
  for (int n = 0; n < 64; ++n) {
    block = RespBlock{buffer, sizeof buffer, 2};
    const int found = FindRespRec(n);
    if (found == RECORD_NONE || found == RECORD_EARLIER) break;
    RespConfigObject(cfg);
    RESP_ITEM* rest = nullptr;
    UnpackRespRec(sets[n % 3], found == RECORD_NEXT ? &rest : nullptr);
    DestroyRespRec(sets[1]);
    if (found == RECORD_NEXT) break;
  }
  CstsRespState state;
  GetRespState(&state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  static Config cfg;
  static bool made = false;
  if (!made) {
    ConfigPtrCreate(&cfg);
    made = true;
  }
  if (size < CSTS_REQHDRLEN || size > CSTS_MAXMSG) return 0;
  std::vector<uint8_t> message(data, data + size);
  message[0] = 0xAB;  // a bad magic ends the process by design; the reader drops such a server first
  message[1] = 0xCD;
  CSTSLogMsg(sink, message.data(), static_cast<int>(size));
  ConfigActivate(&cfg);
  ErrorTrapFollowed([&] {
    if (SetResponse(message.data(), static_cast<int>(size)) != 0) return;
    if (GetMsgHeader()->msgtype & CSTS_RESP_BIT) {
      ReadRecords(&cfg);
    } else {
      const char* end;
      char out[80];
      for (CstsKeyword k : {kwERRORCODE, kwUSERMSG, kwMESSAGE, kwQB_DBSETID, kwPERCENT}) {
        const char* v = FindReqKeyword(k, &end);
        StripDupQuotes(v, end, out, sizeof out);
      }
    }
  });
  ClearError();
  DestroyRespRec(sets[1]);  // a handle left by a record that trapped half way
  ConfigDeActivate(&cfg);
  return 0;
}
