// Character translation settings of a database's members (the client's character set and
// compiled maps keyed by the pair of sets, kept in each member's information Config), and
// the scanning of cooked text (ESC and a one-byte tag start an item).
#pragma once

#include <cstdint>

#include "lib/db/vdb.h"
#include "lib/util/xcmap.h"

inline constexpr char cCOOKED_ESCAPE = 27;

// Compiles `definition` once and keeps it in every member under "ct.<from>.<to>", replacing
// an earlier map of that pair. Answers the member count.
uint32_t VDBSetClientTransformation(VDB* vdb, const char* from, const char* to, const char* definition);
// Stores "CurrentCharset" in every member (deletes it for a null or empty name).
uint32_t VDBSetCurrentCharset(VDB* vdb, const char* name);
// Releases and deletes every "ct." map of every member.
void VDBFreeTransformations(VDB* vdb);
// The text in the database's character set, in a new handle, or null when there is nothing
// to translate.
mmHandle VDBTranslateToDatabaseCharset(Config* info, const char* text);

const char* CookedTextNextTag(const char* text);
// The text of the first item of `tag` and its length (to the next ESC; for tag 4 to the next
// ESC "h"; else to the end), or null and 0.
const char* CookedTextNextItem(const char* text, char tag, uint32_t* length);
