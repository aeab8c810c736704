// The net search engine: the SE of one net database. It keeps the DXP query, sends it to the
// server as search request 272 in pieces (each piece's quoted form at most 896 bytes, so
// that every request fits the 1,024-byte buffer), waits for the hit and record counts,
// forwards the server's progress messages (275) to the progress callback, and positions the
// database's record extractor on a record of the result. The result lives on the server and
// in the extractor's state, which the search engine shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/mm.h"
#include "kuvclient/net/nre.h"

inline constexpr uint32_t cNET_QUERY_PIECE = 896;  // quoted bytes of SEARCHREQ in one request

// Creates the search engine of a net database over its record extractor (not active).
mmHandle NetSECreate(const NetPartLink& link, mmHandle recordExtractor);
// The same over a net database's private data, whose extractor is made first.
mmHandle NetSECreate(NetDatabaseData* db);

// The pieces a query is sent in: consecutive cuts of the text whose quoted forms (as a
// request writes a string value) are each at most `limit` bytes.
std::vector<std::string> NetSEQueryPieces(const char* query, uint32_t limit = cNET_QUERY_PIECE);
