// Marked records: the records (and places within them) a user picked out, across
// databases, kept sorted by database id (byte-wise) and record number (unsigned) so that
// they can be counted, found, copied and handed in order to a record sorter.
//
// A mark text is a comma-separated list of items: "#a" (one place), "#a: b" (places a to
// b), any other text, or nothing. The kind of an entry follows its mark text: 1 "#" without
// ":", 2 "#" with ":", 3 other text, 4 empty.
#pragma once

#include <cstdint>

#include "lib/db/vdb.h"
#include "lib/base/mm.h"
#include "lib/util/array.h"

inline constexpr int cMARK_MAX = 39;  // characters of a mark text kept

struct MarkedText {
  uint32_t ActivateCount;
  Array Entries;   // entry handles
  uint32_t Count;  // entries
};

// Count kinds.
inline constexpr int cMARKCOUNT_ENTRIES = 2;
inline constexpr int cMARKCOUNT_PLACES = 3;
inline constexpr int cMARKCOUNT_RECORDS = 4;
inline constexpr int cMARKCOUNT_DATABASES = 5;

mmHandle MarkedTextCreate(void);
void MarkedTextPtrCreate(MarkedText* mt);
// Frees every entry (and its locator's handle); the holder frees a Create'd handle.
void MarkedTextDestroy(MarkedText* mt);
uint32_t MarkedTextActivate(MarkedText* mt);
uint32_t MarkedTextDeActivate(MarkedText* mt);

// Adds an entry (the entry takes over the locator's handle) and keeps the list sorted;
// false when the entry could not be allocated.
bool MarkedTextAdd(MarkedText* mt, const RecordLocator* locator, const char* markText);
// Entry n (with its locator's handle), or every entry for n = -1.
void MarkedTextDelete(MarkedText* mt, int32_t n);
// Index of the first entry of the locator's database and record whose mark text matches
// `markText` (any mark when null), or -1.
int32_t MarkedTextFind(MarkedText* mt, const RecordLocator* locator, const char* markText);
// Copies entry n's locator and (when `markText` is given, cMARK_MAX + 1 bytes) its mark
// text; n, or -1 when n is outside the list.
int32_t MarkedTextGet(MarkedText* mt, int32_t n, RecordLocator* locator, char* markText);
// Counts by kind (cMARKCOUNT_...). A locator (may be null) with a non-empty database id
// selects that database, and a record number other than -1 one record in it (not for the
// record and database counts).
int32_t MarkedTextCount(MarkedText* mt, int kind, const RecordLocator* locator);
// A new list (handle) with copies of all entries and their locators' handles; null when an
// addition fails.
mmHandle MarkedTextDuplicate(MarkedText* mt);
