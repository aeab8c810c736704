// Cache: memory-manager handles kept under keys (a 32-bit key and a fixed number of key
// bytes) with an age clock and priorities. The lowest-scored entry goes when the cache is
// full or the memory manager asks for memory back. A cache of 0 entries is disabled.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"

inline constexpr int cCACHE_CATEGORY = 5;
inline constexpr int ecCacheCheckInWrap = 262;
inline constexpr int ecCacheNoSuchHandle = 263;

struct Cache {
  uint32_t ageClock;
  uint32_t ActivateCount;
  uint32_t checkIns;
  uint32_t capacity;
  mmHandle table;
  uint8_t* entries;
  uint32_t count;
  uint32_t bytesUsed;
  uint32_t keyCompared;
  uint32_t keyStored;
  uint32_t entrySize;
  int notify2;
  int notify1;
  bool restart;
  mmHandle self;        // the cache's own handle (memory-pressure user data)
  mmHandle panicFreed;  // a data handle the memory manager freed, being forgotten
};

mmHandle CacheCreate(uint32_t maximum, uint32_t keyCompared, uint32_t keyStored);
void CacheDestroy(mmHandle cache);
int CacheActivate(mmHandle cache);
int CacheDeActivate(mmHandle cache);
uint32_t CacheCheckIn(mmHandle cache);
void CacheCheckOut(mmHandle cache, uint32_t user);
void CachePutPtr(mmHandle cache, uint32_t key, void* keyBytes, const void* data, uint32_t size, uint32_t priority);
// Copies the entry's data into `destination` (or zero-fills it when the entry has none);
// returns the destination, the cache when none is given, or null when the key is absent.
void* CacheGetPtr(mmHandle cache, uint32_t key, void* keyBytes, void* destination, uint32_t size);
void CachePutHandle(mmHandle cache, uint32_t key, void* keyBytes, mmHandle data, uint32_t priority);
mmHandle CacheGetHandle(mmHandle cache, uint32_t key, void* keyBytes);
bool CacheFree(mmHandle cache, mmHandle data);
uint32_t CacheCount(mmHandle cache);
// The memory manager's callback (user data: the cache handle).
void CachePanicFree(void* cacheHandle, int level, mmHandle h);
