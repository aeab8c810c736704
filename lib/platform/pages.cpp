#include "lib/platform/pages.h"

#include <sys/mman.h>

void* PlatformPagesAlloc(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void PlatformPagesFree(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}
