#include "lib/platform/names.h"

#include <cstdio>
#include <cstring>

uint64_t PlatformFnv1a64(const void* data, size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < length; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}

void PlatformKernelName(const char* object_name, char out[kPlatformNameSize]) {
  const uint64_t h = PlatformFnv1a64(object_name, std::strlen(object_name));
  std::snprintf(out, kPlatformNameSize, "kuvz.%016llx", static_cast<unsigned long long>(h));
}
