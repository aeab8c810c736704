// The native file table: process-wide slots that name files by their native path text, 400
// at first and more as they are needed (each of the first 400 has the stopwatch of its number).
// Descriptors are opened on demand; when the system runs out of them the least recently used
// read-only file is closed, and a closed file is reopened with its last flags (without
// create, truncate or exclusive) by the next seek or write.
#pragma once

#include <cstdint>
#include <ctime>

typedef int NativeFileHandle;

inline constexpr int cNATIVE_FILES = 400;
inline constexpr int ecNativeIO = 0x0002;

// Run-time open flags (always binary).
inline constexpr int cNF_WRONLY = 0x001;
inline constexpr int cNF_RDWR = 0x002;
inline constexpr int cNF_APPEND = 0x008;
inline constexpr int cNF_CREAT = 0x100;
inline constexpr int cNF_TRUNC = 0x200;
inline constexpr int cNF_EXCL = 0x400;

NativeFileHandle NativeFileHandleCreate(const char* path);
NativeFileHandle NativeFileHandleShareableCreate(const char* path);
NativeFileHandle NativeFileHandleCopyCreate(NativeFileHandle slot);
void NativeFileHandleDestroy(NativeFileHandle slot);
// The slot's native path text (valid while the slot lives), or null for a free slot.
const char* NativeFileName(NativeFileHandle slot);

// Opens the slot's file. With a flag that writes or creates, the file is opened by the path
// rule (PlatformSafeWrite): a link at the name is never written through, nor a file of
// another user's, a FIFO or a file of several names; a refusal sets ecNativeIO with its text.
bool NativeOpen(NativeFileHandle slot, int flags);
// Writes `length` bytes as the whole new content of the file at the native path text `path`:
// a temporary made beside it by the path rule (PlatformSafeTemp: what stands at the name must
// be nothing or a regular file of the user's of one name; a site's link is followed), written,
// flushed and renamed into place, so no name another user made is written through and a
// failed save leaves the old file whole. A new file has mode 0644 less the umask, a
// replaced one keeps its permissions and group (the temporary is 0600 until then). False with ecNativeIO set
// (its text names the file and the reason) and errno kept; the temporary is removed.
bool NativeSaveFile(const char* path, const void* data, uint32_t length);
int NativeClose(NativeFileHandle slot);
// Closes the least recently used open read-only file: close's result, or -1 when none.
int NativeCloseOne(void);
bool NativeSeek(NativeFileHandle slot, uint32_t offset);
uint32_t NativeRead(NativeFileHandle slot, void* buffer, uint32_t size);
int32_t NativeWrite(NativeFileHandle slot, const void* data, uint32_t length);
uint32_t NativeTell(NativeFileHandle slot);
uint32_t NativeGetSize(NativeFileHandle slot);
bool NativeGetUpdateTime(NativeFileHandle slot, time_t* time);
bool NativeDeleteFile(NativeFileHandle slot);
// True when the slot's descriptor is open.
bool NativeIsOpen(NativeFileHandle slot);
// In a process copied from another (fork): every open slot gets an open file of its own on
// the same file (PlatformOwnOpenFile), so that the two processes' reads keep their own
// positions. 0, or the errno of the first failure.
int NativeOwnOpenFiles(void);
