// Page source of the Linux layer: private anonymous mappings, read-write and zero-filled.
#pragma once

#include <cstddef>

// Maps `bytes` (rounded up to whole pages) of zeroed read-write memory; null on failure.
void* PlatformPagesAlloc(size_t bytes);

// Unmaps memory that PlatformPagesAlloc gave for the same `bytes`.
void PlatformPagesFree(void* p, size_t bytes);

// Maps in now every page of the program and its loaded libraries (code and constants
// read, data written), so that their first use later costs no page fault. A process
// started ahead of its work calls it once it is ready, taking those faults off the
// path of the work. Best effort: a kernel without page population does nothing.
void PlatformPrefaultImage();

// In a copy made by fork: gives the process its own copy now of every private writable
// page (heap, stacks, data) that it shares with its parent, so that the copy-on-write
// faults of its first writes are not left for its work. Best effort.
void PlatformPrefaultCopy();
