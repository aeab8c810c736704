// The net dictionary: the DC of one net database (term look-ups 270 through the shared list
// response cache, the term list 271 behind its scroller).
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "kuvclient/net/nre.h"

// Creates the dictionary of a net database over its record extractor (not active).
mmHandle NetDCCreate(const NetPartLink& link, mmHandle recordExtractor);
// For tests: the term look-ups sent since the process began; the cache entries in use.
uint32_t NetDCLookupsSent(void);
uint32_t NetDCCacheEntries(void);
