#include "lib/platform/pages.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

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

void PlatformPrefaultCopy() {
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  constexpr uintptr_t kLargest = uintptr_t{1} << 30;  // reservations (sanitizer shadows) are left alone
  std::vector<unsigned char> resident;
  char line[512];
  bool lineStart = true;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    // A long path name comes in several pieces: only a line's first piece is read.
    const bool first = lineStart;
    lineStart = std::strchr(line, '\n') != nullptr;
    unsigned long start = 0, end = 0;
    char perms[8] = "";
    if (!first || std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) continue;
    if (std::strcmp(perms, "rw-p") != 0 || end <= start || end - start > kLargest) continue;
    // Only the pages that are there (shared with the parent): the others cost no copy.
    resident.assign((end - start) / page, 0);
    if (mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) continue;
    for (size_t i = 0; i < resident.size();) {
      if ((resident[i] & 1) == 0) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < resident.size() && (resident[j] & 1) != 0) ++j;
      Populate(start + i * page, start + j * page, MADV_POPULATE_WRITE);
      i = j;
    }
  }
  std::fclose(maps);
}
