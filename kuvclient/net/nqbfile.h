// Remote files and the file cache. A remote file is a QBFile (Type cREMOTEFILE) that a
// database server keeps (help texts, graphics, "cfile:kuvclnt.cfg"), named by a tag and read
// through requests 258 (information), 259 (open), 261 (read, pieces of at most 960 bytes)
// and 260 (close). Reads of a database's files can go through the file cache: 960-byte
// blocks shared by all net databases of the process, which the memory manager may empty.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/util/qbfileio.h"

class ServerAccess;

inline constexpr int cNETFILE_CATEGORY = 13;
inline constexpr uint32_t cNETFILE_PIECE = 960;  // bytes of one read request and of one cache block
inline constexpr uint32_t cNETFILE_TAGSIZE = 128;
inline constexpr uint32_t cNET_FILECACHE_ENTRIES = 64;  // the net databases' shared cache

// Cache modes (SetCacheMode): any non-zero mode reads through the cache; bit 0x4 stores the
// blocks at release level 1 (given back first), otherwise at level 2. Bit 0x8000 is ignored.
inline constexpr int cNETFILE_NOCACHE = 0;
inline constexpr int cNETFILE_CACHE = 2;
inline constexpr int cNETFILE_CACHE_CHEAP = 4;

// A file of the net database `database` (its VDB handle): the tag as given when it holds
// ":", else "coretag:<tag>". Null with the error set for too long a tag. The handle is the
// caller's: Destroy the file (closed) and free it.
mmHandle NetQBFileCreate(mmHandle database, const char* tag);
// A file of the server itself (no database, no cache); the tag is used as given.
mmHandle NetQBFileNoDBCreate(mmHandle sa, int connection, const char* tag);

// Reads a remote file from its start into `buffer` (at most `size` bytes): opens, reads,
// closes. Answers the bytes read (0 when it could not be opened).
uint32_t NetQBFileReadWhole(QBFile* file, void* buffer, uint32_t size);
// Writes `size` bytes as the whole of a remote file: opens it for writing (with `user` when
// given), sends the data in pieces of at most 480 bytes without waiting for answers, and
// closes it. False when the file could not be opened for writing.
bool NetQBFileWrite(QBFile* file, const void* data, uint32_t size, const char* user);

// ---- the file cache ----
// A cache of n entries, checked in for memory-pressure notices.
mmHandle NetFileCacheCreate(uint32_t n);
void NetFileCacheDestroy(mmHandle cache);
uint32_t NetFileCacheActivate(mmHandle cache);
uint32_t NetFileCacheDeActivate(mmHandle cache);
// Stores a copy of `size` bytes under (key, tag, version): replaces the entry with the same
// three, or else the oldest (free entries first). Level 1 or 2: what memory pressure frees.
void NetFileCachePut(mmHandle cache, uint64_t key, const char* tag, int32_t version, const void* data,
                     uint32_t size, int level);
// The version of the first entry with that key, tag (any when null) and version (any when
// -1), or -1; copies at most `size` bytes of its data into `buffer` when given.
int32_t NetFileCacheGet(mmHandle cache, uint64_t key, const char* tag, int32_t version, void* buffer,
                        uint32_t size);
// Frees every entry of that key.
void NetFileCacheDrop(mmHandle cache, uint64_t key);
// A memory-pressure notice: frees the entry holding `data` when its level is at least
// `level`; with no handle every entry at or above the level. Answers the entries freed.
uint32_t NetFileCacheRelease(mmHandle cache, mmHandle data, int level);
// Entries in use (for tests and traces).
uint32_t NetFileCacheCount(mmHandle cache);

// The shared cache of the net databases: the first user creates it, the last destroys it.
mmHandle NetFileCacheShare(void);
void NetFileCacheUnshare(mmHandle cache, uint64_t key);
