// The database objects: a database (VDB) and the parts it carries, as every layer above
// the core sees them. Remote objects and group objects implement the same slots; callers
// reach an implementation only through them, so a group can hold remote members, other
// groups or anything else that implements VDB.
//
// Rules common to all kinds: Activate nests (the first locks, the last DeActivate
// releases); every other slot but Destroy needs the object active; Destroy frees what the
// object owns but not its block (the holder frees the handle). A slot that an
// implementation does not offer asserts "cFALSE" and answers 0, false or null. Database ids
// are the text of a database's L01 item. Counts, indexes and ordinals are 32-bit.
#pragma once

#include <cstdint>

#include "lib/db/fieldtab.h"
#include "lib/base/mm.h"
#include "lib/base/object.h"
#include "lib/util/array.h"
#include "lib/util/config.h"
#include "lib/util/scroller.h"
#include "lib/util/sortlist.h"

class QBFile;    // file object
class CallBack;  // progress object

inline constexpr uint32_t cVDB_REMOTE = 1;
inline constexpr uint32_t cVDB_GROUP = 2;
inline constexpr int32_t cNOT_FOUND = -1;
// Room for a database id (L01): the 16 characters a label may have and a NUL.
inline constexpr uint32_t cDATABASE_ID_ROOM = 17;

// Fatal ends of the group objects.
inline constexpr int cBADEND_TOO_MANY_LISTS = 264;  // a tenth list given to a group list
inline constexpr int cBADEND_NO_MEMBER = 265;       // a record asked of an id outside the group

// One dictionary entry. Texts are NUL-terminated; CO is all 0xFF when the server gives none.
struct DictEntry {
  char Unfilled[17];  // no dictionary fills it
  char TM[96];        // term as stored
  char CO[96];        // ordering text
  char KE[96];        // key expression
  uint32_t NH;        // hits
  uint32_t NR;        // records
  char FA[16];        // field abbreviation
  int32_t Status;     // as Current answers
};

// Status of DC::Current.
inline constexpr int32_t cDC_ENTRY = 0;
inline constexpr int32_t cDC_BEFORE_FIRST = 1;
inline constexpr int32_t cDC_AFTER_LAST = 2;
inline constexpr int32_t cDC_NOT_ARRIVED = 5;

struct SearchCounts {
  uint32_t Records;  // the range of result ordinals
  uint32_t Hits;
  uint8_t Broadened;
};

// Names one record for RE::SetRecordSet: database id text, record number, owned handle.
struct RecordLocator {
  char DatabaseId[28];
  int32_t Record;
  mmHandle Owned;
};
static_assert(sizeof(RecordLocator) == 40, "a record locator is 40 bytes");

// RecordInfo and HitInfo belong to the remote extractor; the group and base code need only:
// an empty HitInfo is all zero but its sixth word (the record number), which is -1, and
// GetRecordInfo loops while the last 16-bit word of RecordInfo is below 2.
// The remote extractor names the words of HitInfo; the group needs only the record number.
struct RecordInfo;
struct HitInfo {
  uint32_t Word[5];
  int32_t Record;  // -1 in an empty HitInfo
  uint32_t More[10];
};
inline void HitInfoClear(HitInfo* info) {
  *info = HitInfo{};
  info->Record = -1;
}

class DC;
class SE;
class RE;
class Thesaurus;
class DBHelp;
class TOC;
class Graf;

class VDB {
 public:
  virtual VDB* GetMember(uint32_t index) { (void)index; CoreNotOffered(); return nullptr; }
  virtual uint32_t Count() { CoreNotOffered(); return 0; }
  virtual bool AddMember(mmHandle member) { (void)member; CoreNotOffered(); return false; }
  virtual bool CheckConnection() { CoreNotOffered(); return false; }
  virtual int32_t FindMember(const char* id) { (void)id; CoreNotOffered(); return cNOT_FOUND; }
  virtual QBFile* OpenFile(const char* id, const char* tag) {
    (void)id, (void)tag;
    CoreNotOffered();
    return nullptr;
  }
  virtual mmHandle Clone() { CoreNotOffered(); return mmHNULL; }
  virtual bool Activate() { CoreNotOffered(); return false; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }

  // Clears the part pointers (DI included) when the last deactivation releases the parts.
  void ClearParts() {
    DI = nullptr;
    Fields = nullptr;
    Stopwords = nullptr;
    Dictionary = nullptr;
    Search = nullptr;
    Records = nullptr;
    Thes = nullptr;
    Help = nullptr;
    Contents = nullptr;
    Graphics = nullptr;
  }

  uint32_t Type = 0;
  // Parts: valid while the database is active.
  Config* DI = nullptr;
  FieldTable* Fields = nullptr;
  SortedList* Stopwords = nullptr;
  DC* Dictionary = nullptr;
  SE* Search = nullptr;
  RE* Records = nullptr;
  Thesaurus* Thes = nullptr;
  DBHelp* Help = nullptr;
  TOC* Contents = nullptr;
  Graf* Graphics = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

class DBList {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual void AddList(mmHandle list) { (void)list; CoreNotOffered(); }
  virtual uint32_t Count() { CoreNotOffered(); return 0; }
  virtual mmHandle GetConfig(uint32_t index) { (void)index; CoreNotOffered(); return mmHNULL; }
  virtual mmHandle Open(uint32_t index, int32_t pass) { (void)index, (void)pass; CoreNotOffered(); return mmHNULL; }
  virtual int32_t Find(int32_t a, int32_t b) { (void)a, (void)b; CoreNotOffered(); return cNOT_FOUND; }
  virtual int32_t FindByID(const char* id) { (void)id; CoreNotOffered(); return cNOT_FOUND; }
  virtual bool Refresh() { CoreNotOffered(); return false; }

  uint32_t ActivateCount = 0;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
};

class DC {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  // Chooses the index (null or empty: the database's L24) and positions on `start`.
  virtual bool SetIndex(const char* start, const char* index) { (void)start, (void)index; CoreNotOffered(); return false; }
  virtual bool Seek(const char* term) { (void)term; CoreNotOffered(); return false; }
  virtual bool First() { CoreNotOffered(); return false; }
  virtual bool Last() { CoreNotOffered(); return false; }
  virtual bool Next() { CoreNotOffered(); return false; }
  virtual bool Previous() { CoreNotOffered(); return false; }
  // Status of the current entry (cDC_...); fills `entry` when given.
  virtual int32_t Current(DictEntry* entry, bool wait) { (void)entry, (void)wait; CoreNotOffered(); return 0; }
  virtual bool LoadRecords(uint32_t ordinal) { (void)ordinal; CoreNotOffered(); return false; }
  virtual void SetReadAhead(uint32_t count) { (void)count; CoreNotOffered(); }
  virtual int32_t ForwardToMember(int32_t value) { (void)value; CoreNotOffered(); return 0; }
  virtual uint32_t TotalCount() { CoreNotOffered(); return 0; }
  virtual uint32_t SampleKeys(Array* keys, uint32_t wanted) { (void)keys, (void)wanted; CoreNotOffered(); return 0; }

  Scroller* Thumb = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

class SE {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual void SetPhraseLimit(int32_t limit) { (void)limit; CoreNotOffered(); }
  virtual int32_t GetPhraseLimit() { CoreNotOffered(); return 0; }
  virtual void SetCallBack(CallBack* progress) { (void)progress; CoreNotOffered(); }
  virtual CallBack* GetCallBack() { CoreNotOffered(); return nullptr; }
  virtual void SetQuery(const char* query) { (void)query; CoreNotOffered(); }
  virtual void GetQuery(char* buffer, uint32_t length) {
    CoreNotOffered();
    if (buffer && length) buffer[0] = 0;
  }
  virtual bool Search(SearchCounts* counts, uint8_t run, int32_t pass) {
    (void)counts, (void)run, (void)pass;
    CoreNotOffered();
    return false;
  }
  virtual bool LoadResult(const char* id, int32_t ordinal) { (void)id, (void)ordinal; CoreNotOffered(); return false; }
  virtual int32_t RecordOrdinal(const char* id, int32_t local, uint8_t* isHit) {
    (void)id, (void)local, (void)isHit;
    CoreNotOffered();
    return cNOT_FOUND;
  }
  virtual void SetReadAhead(uint32_t count) { (void)count; CoreNotOffered(); }
  virtual bool Register() { CoreNotOffered(); return false; }
  virtual bool Unregister() { CoreNotOffered(); return false; }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// Reads the current part's text: its fourth slot (ReadText) takes a 32-bit argument, a
// buffer and its length and answers the length read.
class Ranger {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual int32_t ReadText(int32_t from, char* buffer, uint32_t length) {
    (void)from, (void)buffer, (void)length;
    CoreNotOffered();
    return 0;
  }
};

// A text stream: a Ranger that can also read without moving (PeekText answers the bytes
// ReadText would, from one read, and leaves the position) and tell where it is. The text
// streams of the thesaurus parts and the help are of this kind.
class RangerStream : public Ranger {
 public:
  virtual int32_t PeekText(int32_t from, char* buffer, uint32_t length) {
    (void)from, (void)buffer, (void)length;
    CoreNotOffered();
    return 0;
  }
  // The offset the next ReadText(-1, ...) reads from.
  virtual int32_t Tell() { CoreNotOffered(); return 0; }
};
// The stream of a part's text-stream word (TermDetail::TextStream, Subheading::TextStream,
// DBHelp::Data), which holds it as a Ranger.
inline RangerStream* TextStreamOf(void* word) {
  return static_cast<RangerStream*>(static_cast<Ranger*>(word));
}

inline constexpr uint32_t cMARKUP_HITS = 8;  // markup flag: hit markers in the text

class RE {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual void SetFieldList(const char* list) { (void)list; CoreNotOffered(); }
  virtual mmHandle GetFieldList() { CoreNotOffered(); return mmHNULL; }
  virtual int32_t RecordCount() { CoreNotOffered(); return 0; }
  virtual FieldInfo* GotoRecord(int32_t part) { (void)part; CoreNotOffered(); return nullptr; }
  virtual FieldInfo* GotoKey(const char* abbreviation, int32_t* part) {
    (void)abbreviation, (void)part;
    CoreNotOffered();
    return nullptr;
  }
  // The FieldInfo of the part reached, or null when there is no such part.
  virtual FieldInfo* FindHit(int32_t direction, const char* marker, uint32_t markup, int32_t* part, int32_t* figure) {
    (void)direction, (void)marker, (void)markup, (void)part, (void)figure;
    CoreNotOffered();
    return nullptr;
  }
  virtual void SetMarkup(uint32_t flags) { (void)flags; CoreNotOffered(); }
  virtual uint32_t GetMarkup() { CoreNotOffered(); return 0; }
  virtual uint8_t GetRecordInfo(RecordInfo* info) { (void)info; CoreNotOffered(); return 0; }
  virtual int32_t RecordHint(const char* id, int32_t a, int32_t b) { (void)id, (void)a, (void)b; CoreNotOffered(); return 0; }
  virtual bool SetRecordSet(const RecordLocator* locator) { (void)locator; CoreNotOffered(); return false; }
  virtual bool GetHitInfo(HitInfo* info, const char* pattern) { (void)info, (void)pattern; CoreNotOffered(); return false; }
  // The hot link's text and length: 0, 1, or 2 when the link does not lead into this database.
  virtual int32_t FollowHotlink(const char* link, int32_t length) { (void)link, (void)length; CoreNotOffered(); return 0; }
  virtual int32_t ReadAheadStep(int32_t a) { (void)a; CoreNotOffered(); return 0; }
  virtual int32_t ResetReadAhead(int32_t a) { (void)a; CoreNotOffered(); return 0; }
  virtual int32_t Reserved18() { return 0; }

  Ranger* Reader = nullptr;  // reads the current part's text
  void* Unused = nullptr;
  virtual bool SetMember(uint32_t index) { (void)index; CoreNotOffered(); return false; }

  uint32_t Markup = 0;
  mmHandle FieldListText = mmHNULL;
  mmHandle LinkNames = mmHNULL;  // two parallel delimited lists that resolve hot links
  mmHandle LinkTargets = mmHNULL;
  char Work14[14] = {};
  char Work9[9] = {};
  void* Spare = nullptr;
  void* LinkResolver = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

class Permuted;
class TermDetail;
class Tree;
class Subheading;

class Thesaurus {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual bool LookupTerm(const char* term) { (void)term; CoreNotOffered(); return false; }

  Permuted* Index = nullptr;
  TermDetail* Detail = nullptr;
  Tree* Hierarchy = nullptr;
  Subheading* Subheads = nullptr;
  uint32_t ActivateCount = 0;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
};

class Permuted {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual bool Skipto(const char* term) { (void)term; CoreNotOffered(); return false; }
  virtual bool Next() { CoreNotOffered(); return false; }
  virtual bool Previous() { CoreNotOffered(); return false; }
  virtual bool First() { CoreNotOffered(); return false; }
  virtual bool Last() { CoreNotOffered(); return false; }
  virtual const char* CurrentTerm(uint32_t* count) { (void)count; CoreNotOffered(); return nullptr; }
  virtual const char* CurrentText() { CoreNotOffered(); return nullptr; }
  virtual bool GetTerm(uint32_t number, void* term) { (void)number, (void)term; CoreNotOffered(); return false; }
  virtual int32_t FindTerm(const char* text) { (void)text; CoreNotOffered(); return cNOT_FOUND; }
  // Keys at a sampling level (0 finest); `flag` 1 asks for the count of that level.
  virtual uint32_t KeyCount(int32_t flag, int32_t level) { (void)flag, (void)level; CoreNotOffered(); return 0; }
  // Fills `keys` (192-byte scroller items) with about `wanted` keys of `level`; the number written.
  virtual uint32_t GetKeys(Array* keys, uint32_t wanted, int32_t level) {
    (void)keys, (void)wanted, (void)level;
    CoreNotOffered();
    return 0;
  }

  Scroller* Thumb = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// A permuted-index term record: 17 bytes callers skip (a remote index puts its database
// label there), then the text; a remote index also fills the search form and the ordering
// text, so that every GetTerm writes within this record.
inline constexpr uint32_t cPERMUTED_SKIP = 17;
struct PermutedTerm {
  char Lead[cPERMUTED_SKIP];
  char Text[143];
  char SearchTerm[120];
  char Collate[119];
};

// The item the Subheading slots fill. Flags: bit 0 chosen by ALL, bit 1 by NONE; 8 and 16
// the qualifier levels the subheading serves.
struct SubheadingItem {
  char Abbreviation[8];
  uint32_t Flags;
  char Name[50];
  char SearchName[50];
};

// The count and get slots' arguments are the remote object's; the group passes them on.
// BroaderCount, NarrowerCount and RelatedCount also give the title of the first such item
// (81 bytes, cNET_TITLE_TEXT) when `title` is not null; GetSubtree gives the subtree's
// title the same way.
class TermDetail {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual bool SetTerm(const char* id, const char* term, void* out) { (void)id, (void)term, (void)out; CoreNotOffered(); return false; }
  virtual int32_t GetTerm(void* out) { (void)out; CoreNotOffered(); return 0; }
  virtual int32_t RelatedCount(void* title = nullptr) { (void)title; CoreNotOffered(); return 0; }
  virtual int32_t GetRelated(int32_t n, void* out) { (void)n, (void)out; CoreNotOffered(); return 0; }
  virtual int32_t SubheadCount() { CoreNotOffered(); return 0; }
  virtual int32_t GetSubhead(int32_t n, void* out) { (void)n, (void)out; CoreNotOffered(); return 0; }
  virtual int32_t XSubheadCount() { CoreNotOffered(); return 0; }
  virtual int32_t GetXSubhead(int32_t n, void* out) { (void)n, (void)out; CoreNotOffered(); return 0; }
  virtual int32_t TextCount() { CoreNotOffered(); return 0; }
  virtual int32_t GetText(int32_t n, void* out) { (void)n, (void)out; CoreNotOffered(); return 0; }
  void* TextStream = nullptr;  // null in the group object until a member is taken over
  virtual int32_t SubtreeCount() { CoreNotOffered(); return 0; }
  virtual int32_t GetSubtree(int32_t n, void* out, void* title = nullptr) {
    (void)n, (void)out, (void)title;
    CoreNotOffered();
    return 0;
  }
  virtual int32_t BroaderCount(void* title = nullptr) { (void)title; CoreNotOffered(); return 0; }
  virtual int32_t GetBroader(int32_t n, void* out) { (void)n, (void)out; CoreNotOffered(); return 0; }
  virtual int32_t NarrowerCount(void* title = nullptr) { (void)title; CoreNotOffered(); return 0; }
  virtual int32_t GetNarrower(int32_t n, void* out) { (void)n, (void)out; CoreNotOffered(); return 0; }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// The entry the Tree slots fill.
struct TreeEntry {
  char Key[80];
  char Term[120];
  uint32_t Level;
  char Code[80];
};

class Tree {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual bool Skipto(const char* id, const char* key, void* entry) { (void)id, (void)key, (void)entry; CoreNotOffered(); return false; }
  virtual bool First(void* entry) { (void)entry; CoreNotOffered(); return false; }
  virtual bool Last(void* entry) { (void)entry; CoreNotOffered(); return false; }
  virtual bool Next(void* entry) { (void)entry; CoreNotOffered(); return false; }
  virtual bool Previous(void* entry) { (void)entry; CoreNotOffered(); return false; }
  virtual bool Current(void* entry) { (void)entry; CoreNotOffered(); return false; }

  Scroller* Thumb = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

class Subheading {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual bool Select(const char* id, const char* selector, void* item) { (void)id, (void)selector, (void)item; CoreNotOffered(); return false; }
  virtual bool SelectName(const char* id, const char* name, void* item) { (void)id, (void)name, (void)item; CoreNotOffered(); return false; }
  virtual bool Current(void* item) { (void)item; CoreNotOffered(); return false; }

  void* TextStream = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// One help topic as GetTopic gives it, and one help keyword as GetKeyword gives it.
struct HelpTopic {
  int32_t Type;     // topic type code
  uint32_t Indent;
  char Name[80];
};
struct HelpKeyword {
  char Text[40];
  uint32_t Topics;  // topics the keyword points to
  uint32_t Index;   // its number in the keyword list
};

// The help of a database: topics, keywords and the help text of the current topic, which
// the stream in `Data` (a Ranger) reads. The group passes the slots on.
class DBHelp {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual int32_t TextLength(const void* text) { (void)text; CoreNotOffered(); return 0; }
  virtual int32_t TopicCount() { CoreNotOffered(); return 0; }
  virtual int32_t GetTopic(int32_t n, HelpTopic* out) { (void)n, (void)out; CoreNotOffered(); return 0; }
  virtual int32_t KeywordCount() { CoreNotOffered(); return 0; }
  virtual int32_t GetKeyword(int32_t n, HelpKeyword* out) { (void)n, (void)out; CoreNotOffered(); return 0; }
  virtual int32_t FindKeyword(const char* keyword) { (void)keyword; CoreNotOffered(); return cNOT_FOUND; }
  // The topic index of topic i of keyword n.
  virtual int32_t GetKeywordTopic(int32_t n, int32_t i) { (void)n, (void)i; CoreNotOffered(); return 0; }
  virtual int32_t SetFileType(int32_t type) { (void)type; CoreNotOffered(); return 0; }
  virtual int32_t SelectFileTypeTopic(int32_t n) { (void)n; CoreNotOffered(); return 0; }
  virtual int32_t DefaultTopic() { CoreNotOffered(); return 0; }

  void* Data = nullptr;
  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};

// One table-of-contents entry. At the top level of a hierarchical table Kind and Level are
// both 1; Number is the entry's place in its list.
struct TocEntry {
  uint32_t Kind;
  uint32_t Level;
  char Text[160];
  uint32_t More;
  uint32_t Related;
  char Label[24];
  uint32_t Record;
  uint32_t Subfield;
  int32_t Number;
};
inline bool TocTopLevel(const TocEntry* e) { return e->Kind == 1 && e->Level == 1; }

class TOC {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  virtual bool Top(TocEntry* entry) { (void)entry; CoreNotOffered(); return false; }
  virtual bool Down(TocEntry* entry, int32_t n) { (void)entry, (void)n; CoreNotOffered(); return false; }
  virtual bool DownFirst(TocEntry* entry) { (void)entry; CoreNotOffered(); return false; }
  virtual bool Up(TocEntry* entry) { (void)entry; CoreNotOffered(); return false; }
  virtual bool FindRecord(const char* id, int32_t record, const char* field, TocEntry* entry) {
    (void)id, (void)record, (void)field, (void)entry;
    CoreNotOffered();
    return false;
  }
  virtual int32_t EntryCount() { CoreNotOffered(); return 0; }
  // `id` (or null) gets the database id of the entry's record.
  virtual bool CurrentEntry(char* id, int32_t* record, char* field) {
    (void)id, (void)record, (void)field;
    CoreNotOffered();
    return false;
  }

  mmHandle hCurrentData = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
  uint32_t Hierarchical = 0;  // the contents form a tree
};

// What a graphics fetch gives: the file type (the extension type when above 0, else 1 for
// a text graphic, 0 otherwise) and a remote file on the graphic, the caller's to Destroy and free.
struct GrafFile {
  int32_t Type;
  mmHandle File;
};

class Graf {
 public:
  virtual uint32_t Activate() { CoreNotOffered(); return 0; }
  virtual uint32_t DeActivate() { CoreNotOffered(); return 0; }
  virtual void Destroy() { CoreNotOffered(); }
  // The graphic that `reference` (found in a record of database `id`, or null) names.
  virtual bool Fetch(const char* id, const char* reference, GrafFile* out) {
    (void)id, (void)reference, (void)out;
    CoreNotOffered();
    return false;
  }

  mmHandle PrivateHandle = mmHNULL;
  void* Private = nullptr;
  uint32_t ActivateCount = 0;
};
