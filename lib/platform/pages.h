// Page source of the Linux layer: private anonymous mappings, read-write and zero-filled.
#pragma once

#include <cstddef>

// Maps `bytes` (rounded up to whole pages) of zeroed read-write memory; null on failure.
void* PlatformPagesAlloc(size_t bytes);

// Unmaps memory that PlatformPagesAlloc gave for the same `bytes`.
void PlatformPagesFree(void* p, size_t bytes);
