// Fuzz target: any bytes as a request to the stand-in server. The body parser sees them
// whole; then they go, as one message, through the service (parse, handler, faults) of a
// server with a login, a file and a database configured.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "kuvserver/service.h"

using namespace kuvserver;

namespace {

Service& TheService() {
  static std::unique_ptr<Service> service = [] {
    ServerConfig cfg;
    ParseServerConfig(
        "login_mode = 0\nfault = type=10099 malformed=tag\n"
        "[file cfile:kuvclnt.cfg]\ntext = \"server_addr1 = /2/127.0.0.1/7001\"\n"
        "[database MEDL]\nname = Medline\n",
        ".", &cfg);
    auto s = std::make_unique<Service>(cfg);
    s->Start({});
    return s;
  }();
  return *service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RequestBody body;
  ParseRequestBody(std::string_view(reinterpret_cast<const char*>(data), size), &body);

  if (size < kHeaderLength || size > kMaxMessage) return 0;
  std::string message(reinterpret_cast<const char*>(data), size);
  Header h = DecodeHeader(reinterpret_cast<const uint8_t*>(message.data()));
  h.length = static_cast<uint16_t>(size);
  h.type &= static_cast<uint16_t>(~kResponseBit);
  EncodeHeader(h, reinterpret_cast<uint8_t*>(message.data()));
  static Session session;
  session.number = 1;
  uint32_t cancel = 0;
  TheService().Serve(session, reinterpret_cast<const uint8_t*>(message.data()), message.size(), &cancel);
  return 0;
}
