// The vocabulary map: turns a user's free word or phrase into a database's controlled
// vocabulary. It searches the term, reads the records found, gathers the index terms those
// records carry in chosen fields, ranks them by how many of the records carry them, and
// offers each as a ready statement ("THESAURUSTERM" with the term on a thesaurus database,
// else the term restricted to the term fields). It answers the first six find-parser slots:
// Parse maps, CountSearchElements and SkiptoElement hand out the suggestions.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/db/findpars.h"

inline constexpr int32_t cVOCMAP_NOT_A_TERM = 28;

// `searchFields` and `termFields` (comma lists) default to the database's L27 and L26;
// `cutOff` (1 to 99, else none) drops suggestions carried by that percentage of the records
// read or fewer; `stopCount` stops the reading once a term reaches it in every record read;
// `callBack` (a CallBack handle or null) hears the progress.
mmHandle uiMapCreate(mmHandle database, const char* searchFields, const char* termFields, uint32_t maxRecords,
                     uint32_t cutOff, uint32_t stopCount, mmHandle callBack);
FindParser* uiMapPtrCreate(void* object, mmHandle database, const char* searchFields, const char* termFields,
                           uint32_t maxRecords, uint32_t cutOff, uint32_t stopCount, mmHandle callBack);

void NLMapTakeAnything(FindParser* map);
void NLMapDoRelevanceRanking(FindParser* map);
void NLMapDedupeList(FindParser* map);
void NLMapAddInPermutedTerms(FindParser* map, bool flag);
void NLMapSetMaxTime(FindParser* map, uint32_t seconds);
