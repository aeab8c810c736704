// The thesaurus of a net database and its four parts: the permuted index (281, through the
// shared permuted response cache, with a term scroller over 271), the term detail (282, the
// answers of the last ten terms kept in the object), the thesaurus tree (283, through the
// shared tree response cache) and the subheadings (284, the whole list fetched once, texts
// read from the server's files). A part that the database information switches off ("!01"
// permuted index and term detail, "!03" tree, "D08" subheadings) is the inert part of
// nparts.cpp: it asks the server nothing and finds nothing.
#pragma once

#include <cstdint>

#include "lib/db/vdb.h"
#include "lib/base/mm.h"
#include "kuvclient/net/nre.h"

// Term-detail texts that the slots write: terms at most 119 characters (a subtree's 79),
// titles 80, subheading codes 4.
inline constexpr uint32_t cNET_TERM_TEXT = 120;
inline constexpr uint32_t cNET_SUBTREE_TEXT = 80;
inline constexpr uint32_t cNET_TITLE_TEXT = 81;
inline constexpr uint32_t cNET_SUBHEAD_TEXT = 5;

// The switches and names a thesaurus takes from the database information.
struct NetThesaurusSwitches {
  bool permuted = false;      // "!01": permuted index and term detail
  bool tree = false;          // "!03"
  int32_t subheadings = 0;    // "D08": their depth, 0 none
  const char* label = "";     // "L01"
};

mmHandle NetPermutedCreate(const NetPartLink& link, const NetThesaurusSwitches& on);
mmHandle NetTermDetailCreate(const NetPartLink& link, const NetThesaurusSwitches& on);
mmHandle NetTreeCreate(const NetPartLink& link, const NetThesaurusSwitches& on);
// Fetches the whole subheading list (two 284) when the part is on.
mmHandle NetSubheadingCreate(const NetPartLink& link, const NetThesaurusSwitches& on);
// Creates the four parts in the order permuted index, term detail, tree, subheadings.
mmHandle NetThesaurusCreate(const NetPartLink& link, const NetThesaurusSwitches& on);

// The inert parts (nparts.cpp).
mmHandle NetOffPermutedCreate(void);
mmHandle NetOffTermDetailCreate(void);
mmHandle NetOffTreeCreate(void);
mmHandle NetOffSubheadingCreate(void);

// For tests: requests sent since the process began, by type (281 to 284); cache entries in
// use of the shared permuted and tree caches.
uint32_t NetThesaurusRequestsSent(int type);
uint32_t NetPermutedCacheEntries(void);
uint32_t NetTreeCacheEntries(void);
void NetThesaurusCountRequest(int type);
