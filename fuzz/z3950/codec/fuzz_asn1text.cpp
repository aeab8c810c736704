// The BER text notation and dotted OIDs on arbitrary text (held in a buffer of exactly the
// input's length, so that any read past it is caught).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "z3950/codec/asn1text.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/rvsbuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> text(new char[size > 0 ? size : 1]);
  if (size > 0) std::memcpy(text.get(), data, size);
  size_t n = size;
  const int rc = Asn1TextToBer(text.get(), &n);
  if (rc == 0 && n > size) std::abort();
  RvsBuffer buf;
  unsigned long written = 0;
  const long consumed = Asn1TextEncode(reinterpret_cast<const char*>(data), size, buf.gen(), &written);
  if (consumed > static_cast<long>(size) || (consumed >= 0 && written != buf.size())) std::abort();
  std::string oid;
  if (OidEncodeDotted(reinterpret_cast<const char*>(data), size, &oid)) {
    AsnOid value{oid.size(), oid.data()};
    const std::string dotted = OidToDotted(value);
    std::string again;
    if (!OidEncodeDotted(dotted.data(), dotted.size(), &again) || again != oid) std::abort();
  }
  return 0;
}
