// The search history: the process-wide numbered list of a user's searches (from 1). Each
// search keeps its statement text and, as a cache the memory manager may take back, the
// DXP text the parser made of it. A statement refers to search n as "#n"; deleting or
// inserting searches rewrites those references. The history is saved as a text file and
// read back from it or from the older binary form.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/base/mm.h"

class FindParser;

struct SrchHistEntry {
  uint32_t Caller[3];  // the callers' words
  mmHandle Text;       // NUL-terminated statement, owned by the history
  mmHandle Dxp;        // cached DXP text or null; the memory manager may reclaim it
  uint32_t Spare;
};

struct SrchHistRange {
  uint32_t LowSearch;
  uint32_t HighSearch;
};

inline constexpr char cSRCHHIST_MAKER[] = "Quillonbarrow";
inline constexpr uint32_t cSRCHHIST_HEADER = 26;  // maker, form, version, "WIN", "N"
inline constexpr size_t cSRCHHIST_LANGUAGE = 4;    // an operator language's name: "*" and 3 more
// The longest text that a search's references are written out into (deleting the searches
// they name, saving without them); a longer one is refused with error cSRCHHIST_TOO_LONG.
inline constexpr size_t cSRCHHIST_MAX_TEXT = 1u << 20;
inline constexpr int cSRCHHIST_TOO_LONG = 6;  // "The search text is too long to be held"

void SrchHistInitialize(void);
void SrchHistTerminate(void);
void SrchHistActivate(void);
void SrchHistDeActivate(void);
uint32_t SrchHistGetCount(void);
// Entry n (from 1); entries up to n are created empty when n is beyond the count. The
// address holds until the next call that changes the history.
SrchHistEntry* SrchHistSkipto(uint32_t n);
// Replaces the text of search n (created when beyond the count); drops its cached DXP.
void SrchHistSetText(uint32_t n, const char* text);
// The text of search n, or null (empty, or no such search).
const char* SrchHistText(uint32_t n);
// Stores `dxp` as search n's cached DXP (n non-zero) and offers it to the memory manager.
void SrchHistCacheSearch(uint32_t n, mmHandle dxp);
// Takes the handle off the reclaim list while it is used.
void SrchHistCacheInUse(mmHandle dxp);
// Deletes searches low to high; a later search's references to them are written out as
// their texts. Nothing is deleted, and the error is cSRCHHIST_TOO_LONG, when a text written
// out so would be longer than cSRCHHIST_MAX_TEXT.
void SrchHistDeleteRange(uint32_t low, uint32_t high);
void SrchHistDeleteRedundant(void);
// True when a search after `high` refers to one from `low` to `high`.
bool SrchHistCheckRange(uint32_t low, uint32_t high);
// Makes room for an empty search n + 1 and answers it.
SrchHistEntry* SrchHistInsert(uint32_t n);
// The description of a history file in a new handle, or null.
mmHandle SrchHistGetDescription(const char* fileName);
// Appends the file's searches; answers the number of the first one, 0 when none.
uint32_t SrchHistLoad(const char* fileName);
uint32_t SrchHistLoadAs(FindParser* parser, const char* fileName);
bool SrchHistSave(const char* fileName, uint32_t rangeCount, const SrchHistRange* ranges, const char* description);
// Writes the searches of the ranges, translated into `language` with a parser: "" or null
// for the default, else a name of 4 characters beginning with "*" (any other: false).
// Answers true when the file was written.
bool SrchHistSaveAs(FindParser* parser, const char* language, const char* fileName, uint32_t rangeCount,
                    const SrchHistRange* ranges, const char* description);
