// Shared segments: shm_open objects of mode 0600, mapped shared, and the open-file-
// description byte locks that go with them.
//
// A segment "vanishes with the last process that maps it": every mapper holds a shared
// lock on its alive byte, released by the kernel when the process ends however it ends.
// The mapper that finds no holder re-initialises the segment to zeros. Callers serialise
// attaches with a lock of their own (see PlatformRangeLock), so that two first mappers
// never both re-initialise.
#pragma once

#include <cstdint>

// Opens (creating when absent) the shared memory object `kernel_name` with mode 0600.
// Returns 0 and a close-on-exec descriptor, EPERM when the object belongs to another
// user or is open to others, or the errno.
int PlatformShmOpen(const char* kernel_name, int* fd);

// Maps the object behind `fd`. When no other process maps it, it is made new: `new_size`
// zero bytes, and `*fresh` is true. Otherwise its present size is mapped. Returns 0 with
// the address and size, or the errno (EINVAL for a segment that is not a whole number of
// bytes it can be, or 4 GiB or more).
int PlatformShmAttach(int fd, uint32_t new_size, void** base, uint32_t* size, bool* fresh);
// Unmaps and closes: this process no longer counts as a mapper.
void PlatformShmDetach(int fd, void* base, uint32_t size);

enum class PlatformLock { kUnlock, kShared, kExclusive };
// The byte that PlatformShmAttach uses; callers choose other bytes for their own locks.
inline constexpr uint64_t kPlatformShmAliveByte = 1;

// Sets (or with kUnlock, removes) an open-file-description lock on one byte of `fd`,
// waiting for it when `wait`. Returns 0, EAGAIN when it is held elsewhere and `wait` is
// false, or the errno. Descriptors of one process exclude each other only when opened
// separately: threads sharing a descriptor need their own mutex.
int PlatformRangeLock(int fd, uint64_t byte, PlatformLock kind, bool wait);
// True when some other open file description holds a lock on that byte.
bool PlatformRangeLocked(int fd, uint64_t byte);
