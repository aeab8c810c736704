// The BER parser, the framing and the response parsers on arbitrary bytes: none may read
// outside the input, and a parsed tree must encode to bytes that parse again.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zprobe/berdir.h"
#include "zprobe/zclient.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zprobe;
  if (size == 0 || size > 1 << 20) return 0;
  // A copy of exactly the input, so that the sanitizer sees any read past its end.
  auto* buf = new unsigned char[size];
  std::memcpy(buf, data, size);
  long n = static_cast<long>(size);
  long needed;
  bool complete = ber_complete(buf, n, &needed);
  BerSkipper skip;
  long took = skip.feed(buf, n);
  // Where both frame the element, they agree on its end.
  if (complete && skip.done() && took != needed) __builtin_trap();

  BerDirectory* dir = newdir(20);
  if (bld_dir(buf, n, dir)) {
    std::vector<unsigned char> again = bld_ber(dir);
    BerDirectory* dir2 = newdir(20);
    if (!bld_dir(again.data(), static_cast<long>(again.size()), dir2)) __builtin_trap();
    if (bld_ber(dir2) != again) __builtin_trap();
    freedir(dir2);
    for (BerDirectory* c = dir->cons ? dir->child : nullptr; c; c = c->next) {
      dir_to_int(c);
      oid_to_text(c);
      bits_to_yn(c);
    }
  }
  freedir(dir);
  std::span<const unsigned char> pdu(buf, size);
  zresponse(pdu);
  zprintmarc(buf, n, 75);
  delete[] buf;
  return 0;
}
