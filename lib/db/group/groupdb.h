// The group database: a VDB that stands for several member databases at once ("ALL" in the
// gateway). It owns one group object for every part of a database; those parts reach the
// members through the group's GetMember slot and merge the members' answers. Adding a
// member merges its settings into the group's database information. The group database
// list presents several database lists as one.
#pragma once

#include "lib/db/vdb.h"

inline constexpr int cGROUP_CATEGORY = 1;
inline constexpr uint32_t cGROUP_MAX_LISTS = 9;

// The sum of two members' counts, or the largest count when it does not fit.
inline uint32_t GroupAddCounts(uint32_t a, uint32_t b) { return b > UINT32_MAX - a ? UINT32_MAX : a + b; }

// A new group VDB with no members, not active; `name` (or null) becomes its L03.
mmHandle GroupDatabaseCreate(const char* name);
// The same, but Destroy leaves the members to the caller.
mmHandle GroupDatabaseNotAGiftCreate(const char* name);
// The handle of member `index`, or null; the group must be active.
mmHandle GroupDatabaseGetMemberHandle(VDB* group, uint32_t index);
// The empty database-information Config, in a new handle.
mmHandle GroupDICreate(mmHandle group);
mmHandle GroupDBListCreate(void);

// The group parts; each takes the group's handle and resolves it when activated.
mmHandle GroupFieldTableCreate(mmHandle group, Config* info);
// The pipe of the group field table `table` (a handle) over `group`: it reads the help of the
// field last returned by the table's Skipto through the member whose table has that field
// with a help tag.
mmHandle GroupFieldTablePipeCreate(mmHandle table, mmHandle group);
mmHandle GroupStopwordsCreate(mmHandle group);
mmHandle GroupDBHelpCreate(mmHandle group);
mmHandle GroupDCCreate(mmHandle group);
mmHandle GroupThesaurusCreate(mmHandle group);
mmHandle GroupPermutedCreate(mmHandle group);
mmHandle GroupTermDetailCreate(mmHandle group);
mmHandle GroupTreeCreate(mmHandle group);
mmHandle GroupSubheadingCreate(mmHandle group);
mmHandle GroupRECreate(mmHandle group);
mmHandle GroupSECreate(mmHandle group);
mmHandle GroupTOCCreate(mmHandle group);
// The group graphics object routes a fetch to the member owning the database id; the group
// database does not create one.
mmHandle GroupGrafCreate(mmHandle group);
