// The native file system: the installation root, the volumes directory and its volume
// table, native path texts ("volume id:directory\file", backslashes), link files, the
// devices file, directory streams and wildcard look-up. Native texts keep backslashes;
// NativePathToLinux is the one place that turns a resolved text into a Linux path.
// Process-wide state without locks: one thread per process uses it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "lib/base/mm.h"

inline constexpr int cNATIVE_PATH_CATEGORY = 9;
inline constexpr size_t cNATIVE_MAX_PATH = 260;   // longest path text opened or examined
inline constexpr size_t cNATIVE_VOLID_MAX = 31;   // longest volume id a native path may name
inline constexpr int cMAX_OVERRIDE_DIRS = 5;
inline constexpr int ecTooManyOverrides = 0x0118;
inline constexpr int cDIR_DIRECTORIES = 0x4000;
inline constexpr int cDIR_FILES = 0x8000;
#define NativeFSDirectoryAsNone (reinterpret_cast<const char*>(-1))

// ---- root and volumes directory ----
// The installation root, the preset one until QbRootSet replaces it.
const char* QbRootGet(void);
// The preset root: the parent of the directory that holds the running program (that
// directory itself when its parent is "/").
const char* QbRootPreset(void);
// Replaces the root; returns the old one (valid until the next call).
const char* QbRootSet(const char* root);
const char* VolPathGet(void);
void VolPathSet(const char* path);  // null restores "No volpath set!"

// In place: "/" becomes "\", runs of backslashes become one, except a pair at the start of
// the text or just after the volume id's colon (network paths).
void PathNormalise(char* text);
// Copies an operating-system path text into `out` with every backslash as "/"; false when
// it does not fit.
bool NativePathToLinux(const char* text, char* out, size_t size);

// ---- volume table ----
// Null: home volume only; "": "qbdbvols" under the root; else that directory.
void NativeFSInitialize(const char* volumesPath);
int NativeFSActivate(void);
int NativeFSDeActivate(void);
void NativeFSTerminate(void);
bool NativeFSVolumesChanged(void);
int NativeFSResetVolumes(void);
const char* NativeFSFirstVolume(void);
const char* NativeFSNextVolume(void);
const char* NativeFSCurrentVolume(void);
int NativeFSGetDriveType(void);  // 'H' or 'C'
const char* NativeFSGetDrive(void);  // the four digits of a database volume, null for root
const char* NativeFSLookupVolume(const char* name);
bool NativeFSCompareVolumes(const char* name, const char* id);
int NativeFSVolumeCount(void);

// A new native path handle (category 9): volume id + ":" + directory + file, normalised.
// Null/empty volume: the current one; null directory: the volume's path; -1: none.
mmHandle NativeFSMakePath(const char* volumeId, const char* directory, const char* fileName,
                          bool tryOverrides);
// Adds an override directory (a native path handle the caller keeps) and rebuilds the list
// of files found in the override directories.
void NativeFSSetOverrideDirectory(mmHandle path);

// Wildcard look-up in the current volume's directory; names live in a static buffer.
const char* NativeFSLookupFilename(const char* pattern);
const char* NativeFSFirstFilename(void);
const char* NativeFSNextFilename(void);
const char* NativeFSCurrentFilename(void);

// Directory stream (one per process): the first entry whose type is in the mask, then the
// following ones; null at the end.
const char* NativeFSOpenDirectory(const char* directory, int typeMask);
const char* NativeFSNextDirectoryEntry(void);
void NativeFSCloseDirectory(void);

// ---- opening through volumes ----
// Resolves a native path text to a Linux path after following links; false when it cannot.
bool NativeFSResolve(const char* text, char* out, size_t size);
// Rewrites a Linux path in place following link files (at most 10 passes); the pass count
// (>0) when a file was found, 0 when not.
int LinkFileFollow(char* path, size_t size);
// Opens a native path text with run-time flags (1 write, 2 read-write, 8 append, 0x100
// create, 0x200 truncate, 0x400 exclusive), always close-on-exec; -1 on failure (errno set).
int VolumeFileOpen(const char* text, int flags, int mode);
int VolumeFileStat(const char* text, struct stat* status);
int NativeLinkStat(const char* path, struct stat* status);
// The Linux open flags for run-time flags.
int NativeOpenFlags(int flags);

// ---- devices ----
struct DeviceRecord {
  char label[64];  // volume label, empty when nothing is mounted
  char root[64];   // mount point, ending in a backslash
};
static_assert(sizeof(DeviceRecord) == 128);
// A new contiguous handle of records (the caller frees it) and their count; a copy of the
// cache when it is younger than 1,000 ms. No devices file: null and a count of 0. A null
// count re-reads the file and returns null.
mmHandle DevicesFileLoad(uint32_t* count);
// The mount point of the first device with that label (static buffer), or null.
const char* DeviceFindLabel(const char* label);
