// The record mapper: turns the current record of a database into a record of another
// syntax (for the gateway: USMARC, ISO 2709), driven by the database's mapping file. The
// mapper knows nothing of MARC: tags, indicators, subfield codes, terminators and leader
// texts all come from the mapping file. The code fixes the directory entry layout (tag, 4
// digits of length, 5 digits of start), the 24-byte leader, the 9,999-byte field and the
// 99,999-byte record limits.
//
// Use: RMapperPtrCreate (or RMapperCreate); Open(syntax, group database, member); for each
// record MapRecord and then Stream.Read(-1, ...) until it answers 0; Close before opening for
// another database; Destroy. The database must stay active and valid until Close.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/mm.h"
#include "lib/recmap/rmtext.h"
#include "lib/util/config.h"

class RE;
class VDB;

inline constexpr int RM_NO_SYNTAX = 0xF700;        // no mapping loaded, or the syntax is not listed
inline constexpr int RM_NO_DATA = 0xF702;          // a subfield produced nothing
inline constexpr int RM_END_OF_FIELDS = 0xF703;    // no further field definition
inline constexpr int RM_END_OF_ENTRIES = 0xF704;   // no further entry
inline constexpr int RM_RECORD_TOO_LONG = 0xF706;  // the record would exceed 99,999 bytes
inline constexpr int RM_FIELD_TOO_LONG = 0xF707;   // a directory entry over 9,999 bytes
inline constexpr int RM_FIELD_DROPPED = 0xF708;    // a field did not fit and was removed again
// MapRecord on a mapper that is not open (the low byte of RM_NO_SYNTAX would read as success).
inline constexpr uint8_t cRM_NOT_OPEN = 0xFF;

inline constexpr int cRM_CATEGORY = 13;
inline constexpr uint32_t cRM_LEADER_LENGTH = 24;
inline constexpr uint32_t cRM_MAX_FIELD = 9999;
inline constexpr uint32_t cRM_MAX_RECORD = 99999;
// The three delimiters of ISO 2709 (record, field and subfield terminator). They belong to
// the record's structure, written by the mapping: one that record text holds becomes a
// blank, so that no record carries a terminator inside its data.
inline constexpr char cRM_ISO2709_DELIMITERS[] = "\x1d\x1e\x1f";
inline constexpr char cRM_DELIMITER_STAND_IN = ' ';
inline constexpr uint32_t cRM_MAX_BUFFERS = 32;   // most output buffers a mapping may ask for
inline constexpr uint32_t cRM_MAX_CHUNK = 65535;  // largest chunk size a mapping may ask for
inline constexpr uint32_t cRM_MAX_MAPPING = 1u << 20;  // largest server mapping file read
// Tag of the server file that holds a database's mapping (announced by the item FL.MFF).
inline constexpr char cRM_SERVER_FILE_TAG[] = "MFF";

class RMapper;

// The finished record: the output buffers (numbered from 1) read one after the other.
class RMapperStream {
 public:
  // Copies up to `count` bytes from `position` (over all buffers, from 0) or, with -1, from
  // where the previous read ended; the bytes copied, 0 at the end.
  int32_t Read(int32_t position, void* destination, uint32_t count);
  // Buffer `number`; with `create` 1 it is made afresh, empty, with that chunk size.
  RMTextBuffer* GetBuffer(uint32_t number, int create, uint32_t chunk);
  void Destroy();
  // Adds up the lengths and goes back to buffer 1, offset 0.
  void Rewind();

  void Create(uint32_t count);
  uint32_t Count() const { return count_; }
  uint32_t TotalLength() const { return total_; }

 private:
  mmHandle buffersHandle_ = mmHNULL;
  RMTextBuffer* buffers_ = nullptr;
  uint32_t current_ = 1;  // buffer index, from 1
  uint32_t offset_ = 0;
  uint32_t count_ = 0;
  uint32_t total_ = 0;
};

// One directory: for each field its tag, length and start, then its end text. It keeps room
// for the 24-byte leader, its own end text and the trailing text of its entry, so that the
// whole record stays within 99,999 bytes.
struct RMDirectory {
  uint32_t offset;  // running data offset
  RMTextBuffer* buffer;
  char* endText;
  uint32_t reserved;  // bytes written after the fields by the entry (its trailing text)

  int AddEntry(const char* tag, uint32_t length);
  void Destroy();
  void Reset();
  void Finish();
};

struct RMEntry;

class RMapper {
 public:
  virtual void Destroy();
  // Maps the record on which the database's extractor stands and rewinds the stream: the
  // low 8 bits of the status of the last entry run (0: the record is complete). An entry
  // that drops a field that does not fit still closes the record, so a mapping whose last
  // entry is the leader answers 0 for a record built without the fields that did not fit
  // (DroppedFields names them).
  virtual uint8_t MapRecord();
  // Loads the mapping of member `member` of the group database for `syntax`: 0 or
  // RM_NO_SYNTAX (the mapper is then closed).
  virtual int Open(const char* syntax, mmHandle database, uint32_t member);
  virtual void Close();
  virtual int GetRecordLength(int32_t* length);
  virtual int GetBaseAddress(int32_t* address);
  // A new handle with a copy of the HAVE.RS list of the database described by `info`
  // (its own, or that of its mapping file in the first directory), or null.
  virtual mmHandle GetSyntaxList(Config* info);
  virtual ~RMapper() = default;

  RMapperStream Stream;

  // Used by the entries while a record is mapped.
  // Appends the text of source field `name` of the record to `work`, each ISO 2709
  // delimiter in it made a blank: the bytes read, or -1 when the record has no such field.
  int32_t FetchSource(const char* name, RMTextBuffer* work);
  // Field `tag` would have held `length` bytes and was cut at the field limit.
  void NoteCut(const char* tag, uint32_t length);
  // Field `tag` did not fit the record: it and the entry's fields after it are left out.
  void NoteDrop(const char* tag);
  bool IsOpen() const { return mapping_ != nullptr; }
  // Why the last Open failed: the mapping files looked for and why none was taken, or what
  // the one found lacks. Empty after an Open that succeeded.
  const std::string& OpenFailure() const { return failure_; }
  // Why the last Open did not map by the database's own mapping file: its file on the
  // server (FL.MFF) could not be read whole, so a file of the directories maps it; or it
  // mapped by default.mff, as the database's mapping name (L07) names no mapping file or
  // cannot name a file at all. Empty otherwise.
  const std::string& OpenNote() const { return note_; }
  // The fields the last MapRecord cut at the field limit, each with the length it would have
  // had ("520 of 20480 bytes, 505 of 12000 bytes"); empty when none was cut.
  const std::string& CutFields() const { return cuts_; }
  // The fields the last MapRecord left out of the record because it would have grown past
  // 99,999 bytes: the tag of each first field that did not fit ("650"); empty when none.
  const std::string& DroppedFields() const { return drops_; }

  // Construction (RMapperPtrCreate).
  void Create(const char* firstDirectory, const char* secondDirectory);

 private:
  // The mapping file of the member; `where` gets its path, or when none is found each place
  // looked in with the reason. `byDefault` is set when the file found is a default.mff;
  // `serverFailed` names the server's file and why it was not taken, when it was not;
  // `distrusted` each file passed over because another user could change it, and why.
  mmHandle FindMappingFile(VDB* member, const char* family, std::string* where, bool* byDefault,
                           std::string* serverFailed, std::string* distrusted);
  int Refuse(const std::string& why);
  int LoadEntry(uint32_t n, VDB* member);
  int LoadField(const std::string& key, RMEntry* entry, VDB* member);
  int LoadSubfield(const std::string& key, struct RMSubfieldDef* definition);
  bool Has(const std::string& key);
  int32_t Number(const std::string& key);
  char* TextCopy(const std::string& key);
  struct RMBytes ListCopy(const std::string& key);

  mmHandle database_ = mmHNULL;
  VDB* group_ = nullptr;
  RE* records_ = nullptr;
  char* firstDirectory_ = nullptr;
  char* secondDirectory_ = nullptr;
  mmHandle mappingHandle_ = mmHNULL;
  Config* mapping_ = nullptr;
  bool ownsMapping_ = false;
  bool rsdm_ = false;
  std::string key_;  // "RS.<syntax>.": the start of every key of the syntax
  RMTextBuffer work_;
  RMSplitter splitter_;
  RMList entries_;
  mmHandle recordHandle_ = mmHNULL;
  Config* record_ = nullptr;  // field name -> part number of the record being mapped
  std::string failure_;
  std::string note_;
  std::string cuts_;
  std::string drops_;
};

RMapper* RMapperPtrCreate(void* memory, const char* firstDirectory, const char* secondDirectory);
mmHandle RMapperCreate(const char* firstDirectory, const char* secondDirectory);

// 0 when `directory` (a native path, with or without its final "/") is a directory whose
// mapping files can be read, else the error number that says why not.
int RMapperDirectoryError(const char* directory);
// True when `name` can name a mapping file: 1 to 64 letters, digits, "_" and "-".
bool RMapperFamilyNameValid(const char* name);
