// Structure indexes: named groups of record elements that a search can address as one unit,
// possibly nested (an index whose parts are other indexes, written with dots). Definitions
// arrive as "StructureDefinition.<name>" items of a database's information; the records
// built from them are kept in that Config under ":SI.<name>" and owned by it until
// SITerminateStructureIndexInformation.
#pragma once

#include <cstdint>

#include "lib/util/config.h"

class VDB;

inline constexpr int cSI_NOT_FOUND = 30;
inline constexpr int cSI_NOT_NESTABLE = 31;

struct StructureIndexInfo {
  char* ShortName;  // each text owned by the record, or null
  char* LongName;
  char* Description;
  char* HelpTagName;
  char* Elements;
  char* Universal;
  uint8_t Composed;  // made by a nested look-up
};

void SIInitializeStructureIndexInformation(Config* config);
void SITerminateStructureIndexInformation(Config* config);
// The record for `name`, or null with *error 30 (not found) or 31 (a part of a dotted name
// is not nestable); *error is 0 first. `database` (or null) lets "name:family" reach members.
StructureIndexInfo* SILookupStructureIndex(Config* config, const char* name, VDB* database, int* error);
StructureIndexInfo* SICopyStructureIndex(const StructureIndexInfo* record);
void SIFreeStructureIndex(StructureIndexInfo* record);
StructureIndexInfo* SIFirstStructureIndex(Config* config);
StructureIndexInfo* SINextStructureIndex(Config* config);
const char* SIGetShortName(const StructureIndexInfo* record);
const char* SIGetLongName(const StructureIndexInfo* record);
const char* SIGetDescription(const StructureIndexInfo* record);
const char* SIGetHelpTopicName(const StructureIndexInfo* record);
const char* SIGetElements(const StructureIndexInfo* record);
bool SIIsNestable(const StructureIndexInfo* record);
bool SIIsUniversal(const StructureIndexInfo* record);
// Merges the member's records into the group's Config.
void SIInitializeGroupStructureIndexInformation(Config* group, VDB* member);
