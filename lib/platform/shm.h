// Shared segments: shm_open objects of mode 0600, mapped shared, and the open-file-
// description byte locks that go with them.
//
// A segment "vanishes with the last process that maps it": every mapper holds a shared
// lock on its alive byte, released by the kernel when the process ends however it ends.
// The mapper that finds no holder re-initialises the segment to zeros. Callers serialise
// attaches with a lock of their own (see PlatformRangeLock), so that two first mappers
// never both re-initialise. The last mapper that detaches in order also removes the name
// (PlatformShmLastMapper, PlatformShmUnlink); one that opened the name before it went
// sees so (PlatformShmRemoved) and opens it anew.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

// Opens (creating when absent) the shared memory object of the installation's segment
// `kernel_name`. Its /dev/shm name is `kernel_name`, "." and 16 random hexadecimal digits,
// kept in the record `kernel_name`.shm of the user's private socket directory
// (PlatformDgramDirectory): no other user can work it out or make it first. A new object is
// made with O_EXCL and mode 0600; one at the recorded name that is not ours alone is passed
// over for a new name; objects of ours at names no record holds that no process maps or holds
// open (left by processes killed outright, whose record went with its directory) are removed.
// The descriptor holds a shared lock of the open byte until it is closed: no such removal
// takes it, and it is no mapper (PlatformShmAttach of another still makes the object new).
// Returns 0 and a close-on-exec descriptor, or the errno.
int PlatformShmOpen(const char* kernel_name, int* fd);
// The /dev/shm path of the segment `kernel_name` as its record names it; empty when none.
std::string PlatformShmFile(const char* kernel_name);

// Maps the object behind `fd`. When no other process maps it, it is made new: `new_size`
// zero bytes, and `*fresh` is true. Otherwise its present size is mapped. Returns 0 with
// the address and size, or the errno (EINVAL for a segment that is not a whole number of
// bytes it can be, or 4 GiB or more).
int PlatformShmAttach(int fd, uint32_t new_size, void** base, uint32_t* size, bool* fresh);
// Unmaps and closes: this process no longer counts as a mapper.
void PlatformShmDetach(int fd, void* base, uint32_t size);
// For a fork of a mapper: a new open file description of the object behind `fd`, holding
// a shared lock of the alive byte, made before the fork so that the child counts as a
// mapper of its own from its first instant (the parent closes its copy after the fork).
// Returns 0 and the descriptor, or the errno.
int PlatformShmPrepareChild(int fd, int* prepared);
// In the child: makes `prepared` its descriptor `fd` (the same number, close-on-exec) and
// maps the object again through it over the `size` bytes at `base`. Neither its locks nor
// its mapping then hold its parent's description, which would keep the parent's locks
// while the child lives. Returns 0 or the errno.
int PlatformShmAdoptInChild(int prepared, int fd, void* base, uint32_t size);
// True when this process, which maps the object behind `fd`, is the only one that does.
bool PlatformShmLastMapper(int fd);
// Removes the name of the shared memory object `kernel_name` and its record (those who
// have it open keep it). Returns 0 or the errno (ENOENT: there is none).
int PlatformShmUnlink(const char* kernel_name);
// True when the object behind `fd` has lost its name since it was opened.
bool PlatformShmRemoved(int fd);

enum class PlatformLock { kUnlock, kShared, kExclusive };
// The bytes that PlatformShmAttach (a mapper) and PlatformShmOpen (an opener that may not map
// yet) hold; callers choose other bytes for their own locks.
inline constexpr uint64_t kPlatformShmAliveByte = 1;
inline constexpr uint64_t kPlatformShmOpenByte = 2;

// Sets (or with kUnlock, removes) an open-file-description lock on one byte of `fd`,
// waiting for it when `wait`. Returns 0, EAGAIN when it is held elsewhere and `wait` is
// false, or the errno. Descriptors of one process exclude each other only when opened
// separately: threads sharing a descriptor need their own mutex.
int PlatformRangeLock(int fd, uint64_t byte, PlatformLock kind, bool wait);
// True when some other open file description holds a lock on that byte.
bool PlatformRangeLocked(int fd, uint64_t byte);
