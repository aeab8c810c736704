// The merged dictionary: the dictionaries of several members browsed as one ordered list
// (ordering text without case, then field abbreviation), equal entries folded into one with
// summed counts. The group dictionary is the DC of a group database built over it.
#pragma once

#include "lib/db/vdb.h"

// Entry order: CO without case, then FA byte by byte.
int DictEntryCompare(const DictEntry* a, const DictEntry* b);

// A merged dictionary in a handle of its own, for `group` (or null: no record routing).
mmHandle MergedDCCreate(mmHandle group);
// Adds a member dictionary by address (activated; the caller keeps it) or by handle (owned:
// deactivated and destroyed with the merged dictionary). `groupMember` is the member's index
// in the group, which loading its records routes the group's extractor to; -1 takes its place
// among the merged dictionaries.
void MergedDCAddMember(DC* merged, DC* member, int32_t groupMember = -1);
void MergedDCAddOwnedMember(DC* merged, mmHandle member);
