// Field tables: which fields a database has (names, numbers, kinds, display texts). A
// look-up takes a comma-separated list of names and number ranges ("#n" or "#n:m"),
// expands virtual fields into their members and answers the sorted, de-duplicated fields
// found, each then read as a FieldInfo.
#pragma once

#include <cstdint>

#include "lib/base/mm.h"
#include "lib/base/object.h"

class Pipe;  // byte stream that feeds a table

inline constexpr uint32_t cDATABASEFIELD = 0;
inline constexpr uint32_t cVIRTUALFIELD = 1;
inline constexpr uint32_t cHITFIELD = 2;
inline constexpr uint32_t cDERIVEDFIELD = 3;

// Field flags.
inline constexpr uint32_t cFIELD_DISPLAY = 0x1;
inline constexpr uint32_t cFIELD_PRINT = 0x2;
inline constexpr uint32_t cFIELD_DOWNLOAD = 0x4;
inline constexpr uint32_t cFIELD_SORT = 0x8;
inline constexpr uint32_t cFIELD_INDEX = 0x10;
inline constexpr uint32_t cFIELD_SEARCH = 0x20;
inline constexpr uint32_t cFIELD_LIMIT = 0x40;
inline constexpr uint32_t cFIELD_RANGE = 0x80;
inline constexpr uint32_t cFIELD_FULLTEXT = 0x200;
inline constexpr uint32_t cFIELD_UNIVERSAL = 0x400;
inline constexpr uint32_t cFIELD_HIDDEN = 0x1000;
inline constexpr uint32_t cFIELD_STOPWORDS = 0x2000;
inline constexpr uint32_t cFIELD_NESTED = 0x40000;
inline constexpr uint32_t cFIELD_MULTIPLE = 0x200000;

struct FieldInfo {
  uint32_t Type;
  int32_t Id;       // AddField with -1 assigns the field count
  uint32_t Depth;   // nesting under a virtual field
  char Name[16];    // compared without case
  uint32_t Flags;
  uint32_t Kind;       // 0, 1, 3, 4; 2 for a hit field; 3 and 4 carry no number range
  uint32_t IndexKind;  // 0 none, 1 free text, 2 limit terms, 3 both
  uint32_t Carried1[4];
  mmHandle Members;  // comma-separated member names of a virtual field
  uint32_t LowNumber;
  uint32_t HighNumber;
  uint32_t Carried2[2];
  mmHandle Names2;   // second name list, merged across group members
  uint32_t Carried3;
  uint32_t Definer;  // in a group table: index of the member that defined the field
  uint32_t ExpansionCount;
  mmHandle ExpansionCache;
  char Description[81];
  char Label[13];
  char Label2[13];
  char Text4[20];
  char Mask[13];
  char ThesaurusName[17];
  char HelpTag[23];
  mmHandle Data;
};

class FieldTable {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  // Number of fields that `names` finds.
  virtual int32_t Lookup(const char* names, uint8_t flag) { (void)names, (void)flag; CoreNotOffered(); return 0; }
  // Field `index` of the last look-up, or null.
  virtual FieldInfo* Skipto(int32_t index) { (void)index; CoreNotOffered(); return nullptr; }
  virtual bool Update(int32_t index, const FieldInfo* field) { (void)index, (void)field; CoreNotOffered(); return false; }
  virtual bool AddField(const FieldInfo* field) { (void)field; CoreNotOffered(); return false; }
  virtual bool Delete(const char* names) { (void)names; CoreNotOffered(); return false; }

  FieldInfo* LastInfo = nullptr;
  Pipe* Feed = nullptr;  // the table's pipe while the table is active
  void* Spare = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// A new empty generic table. It keeps its fields in memory of its own (a std::vector of
// whole FieldInfo records, texts included), not in a paged Array of fixed records with
// the texts in a handle beside each: the same look-ups and records, without the paging.
// A name with a ":set" suffix is found by a table of that set
// (without case) and by a table whose `setId` is null or empty, and dropped by any other.
// `database` supplies L34, C00.ALL and N03.ALL. Its pipe is an empty pipe.
struct Config;
mmHandle GenericFieldTableCreate(const char* setId, Config* database);
// The table's current pipe is deactivated, destroyed and freed; `pipe` (the handle of a
// Pipe object) takes its place, locked and activated while the table is active, and is the
// table's to destroy. False when `table` is not a generic table (the pipe stays the caller's).
bool GenericGiveFieldTableAPipe(FieldTable* table, mmHandle pipe);

// True when a field covers `number`; `out` (when given) gets its record, all zero when none.
bool GenericGetFieldinfo(FieldTable* table, uint32_t number, FieldInfo* out);
// "#n" gives (n, n), "#n:m" (n, m); a text not starting with "#" or null gives (0, 0).
void VirtualFieldRanger(const char* text, uint32_t* first, uint32_t* second);
// Adds a hit field: Type 2, Kind 2, flags 0x7, the given range.
bool FieldTableHitField(FieldTable* table, const char* name, const char* description, const char* label,
                        uint32_t low, uint32_t high);
// The members of `field` joined by ",", each followed by ":" and `suffix` when given and
// quoted when asked; null when the field has no members.
mmHandle FieldExpandApplicationDefined(const FieldInfo* field, const char* suffix, bool quote);

using FieldPredicate = bool (*)(const FieldInfo* field, void* x);
bool FieldTableMakeFieldset(FieldTable* table, FieldInfo* fieldset, void* x, FieldPredicate predicate);
bool FieldMatchEvery(const FieldInfo* field, void* x);
bool FieldMatchEveryRef(const FieldInfo* field, void* x);
bool FieldMatchEveryDisplayable(const FieldInfo* field, void* x);
bool FieldMatchEverySortable(const FieldInfo* field, void* x);
bool FieldMatchEveryFreeText(const FieldInfo* field, void* x);
bool FieldMatchDisplayableFields(const FieldInfo* field, void* x);
bool FieldMatchSortableFields(const FieldInfo* field, void* x);
bool FieldMatchDisplayableIndexes(const FieldInfo* field, void* x);

// True when `item` is one whole item of the comma-separated `list` (without case).
bool FieldListHasItem(const char* list, const char* item);
