// A request message as a client sends it, built by hand for the server's tests.
#pragma once

#include <cstdint>
#include <string>

#include "kuvserver/wire.h"

namespace kuvserver {

inline std::string RequestMessage(uint16_t type, uint32_t id, const std::string& body, uint16_t flags = 0) {
  std::string m(kHeaderLength, '\0');
  m += body;
  Header h;
  h.length = static_cast<uint16_t>(m.size());
  h.type = type;
  h.id = id;
  h.flags = flags;
  EncodeHeader(h, reinterpret_cast<uint8_t*>(m.data()));
  return m;
}

}  // namespace kuvserver
