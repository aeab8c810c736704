// Kernel names of the installation's IPC objects (queue sockets, shared segments).
//
// The core names every object with a text of its own (the configuration directory,
// lower-cased, then a tag and an index). That text can be longer than sun_path or a
// shm_open name allows, so the kernel name is "kuvz." followed by the 16 hexadecimal
// digits of the FNV-1a-64 hash of the text.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes of a kernel name, its terminating NUL included: "kuvz." + 16 digits + NUL.
inline constexpr size_t kPlatformNameSize = 22;

// FNV-1a, 64 bits, over `length` bytes.
uint64_t PlatformFnv1a64(const void* data, size_t length);

// Writes the kernel name of `object_name` into `out`.
void PlatformKernelName(const char* object_name, char out[kPlatformNameSize]);
