#include "lib/platform/pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

void* PlatformPagesAlloc(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void PlatformPagesFree(void* p, size_t bytes) {
  if (p != nullptr) munmap(p, bytes);
}

namespace {

void Populate(uintptr_t start, uintptr_t end, int advice) {
  if (end > start) (void)madvise(reinterpret_cast<void*>(start), end - start, advice);
}

int PrefaultObject(dl_phdr_info* info, size_t, void*) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // The part of the data made read-only after relocation ends on the page boundary
  // below its end: it can only be read in.
  uintptr_t relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) relroEnd = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
    const uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz + page - 1) & ~(page - 1);
    if ((ph.p_flags & PF_W) == 0) {
      Populate(start, end, MADV_POPULATE_READ);
      continue;
    }
    const uintptr_t split = relroEnd <= start ? start : relroEnd >= end ? end : relroEnd;
    Populate(start, split, MADV_POPULATE_READ);
    Populate(split, end, MADV_POPULATE_WRITE);
  }
  return 0;
}

}  // namespace

void PlatformPrefaultImage() { (void)dl_iterate_phdr(PrefaultObject, nullptr); }
