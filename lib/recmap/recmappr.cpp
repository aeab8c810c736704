// The record mapper: finding and loading a mapping file, mapping a record, the output
// stream and the directory.
#include "lib/recmap/recmappr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/base/native.h"
#include "lib/platform/ownfile.h"
#include "lib/recmap/rmentry.h"
#include "lib/util/nativefs.h"
#include "lib/util/qbfileio.h"
#include "lib/util/tconfig.h"

namespace {

// Allocation category of the mapping-file buffers loaded and allocated here.
constexpr int cFILE_CATEGORY = 3;
// Longest family name accepted, and the number of characters Printable keeps.
constexpr uint32_t cFAMILY_MAX = 64;
// Longest syntax name Open accepts; the syntax becomes part of every mapping key.
constexpr uint32_t cSYNTAX_MAX = 16;

// A fresh Config in a handle, active.
Config* NewConfig(mmHandle* handle) {
  *handle = ConfigCreate();
  // The handle stays locked for as long as the Config is used; FreeConfig undoes both.
  auto* c = static_cast<Config*>(mmLock(*handle));
  ConfigActivate(c);
  return c;
}

// Both outputs are left null, so a second call on the same pair does nothing.
void FreeConfig(mmHandle* handle, Config** config) {
  if (*config != nullptr) {
    ConfigDeActivate(*config);
    ConfigDestroy(*config);
  }
  if (*handle != mmHNULL) mmFree(*handle);
  *handle = mmHNULL;
  *config = nullptr;
}

// The mapping file of a family in a directory, written with or without its final "/".
std::string Joined(const char* directory, const char* family) {
  std::string path = directory != nullptr ? directory : "";
  // A directory ending in '/', '\\' or ':' gets no extra separator: "maps" and "maps/" with family
  // "usmarc" both give "maps/usmarc.mff".
  if (!path.empty() && std::strchr("/\\:", path.back()) == nullptr) path += '/';
  return path + family + ".mff";
}

// A mapping file says what the records hold: one that another user could have changed is
// not loaded (`*distrust` says why).
mmHandle LoadFromDirectory(const char* directory, const char* family, std::string* distrust = nullptr) {
  uint32_t size = 0;
  const std::string path = Joined(directory, family);
  char native[cNATIVE_MAX_PATH + 1] = {};
  // When the resolver answers false but still fills a path, that path is used; only an empty
  // result falls back to the path as written.
  const std::string file = NativeFSResolve(path.c_str(), native, sizeof native) || native[0] != '\0' ? native : path;
  // The trust check runs on the resolved file for the effective user; any non-empty reason stops
  // the load.
  if (std::string why = PlatformTrustFault(file, geteuid()); !why.empty()) {
    if (distrust != nullptr) *distrust = why;
    return mmHNULL;
  }
  return QBLoadFile(path.c_str(), cFILE_CATEGORY, mmBLOCK, &size);
}

// The file that `path` names, as the system sees it.
std::string NativePath(const std::string& path) {
  char resolved[cNATIVE_MAX_PATH + 1] = {};
  return NativeFSResolve(path.c_str(), resolved, sizeof resolved) || resolved[0] != '\0' ? resolved : path;
}

// `path`, and why the mapping file there could not be loaded.
std::string NotLoaded(const std::string& path) {
  const std::string native = NativePath(path);
  struct stat st;
  // The reason is the one stat gives; a file that stats as regular either could not be read or
  // loaded as empty.
  if (stat(native.c_str(), &st) != 0) return native + " (" + std::strerror(errno) + ")";
  return native + (S_ISREG(st.st_mode) ? " (cannot be read, or empty)" : " (not a file)");
}

// Reads a whole server file into a new handle; null, with `why` set, when it cannot be
// opened, is empty or too large, or a read fails before its end: a file read in part is
// not a mapping to go by.
mmHandle LoadServerFile(VDB* member, const char* id, std::string* why) {
  // Only an error code that appears during this load is added to `why` and cleared; one already
  // pending before it is left alone.
  const int before = LastErrorCode();
  QBFile* file = member->OpenFile(id, cRM_SERVER_FILE_TAG);
  if (file == nullptr) {
    *why = "cannot be opened";
    return mmHNULL;
  }
  mmHandle h = mmHNULL;
  file->SetCacheMode(0);
  if (!file->Open()) {
    *why = "cannot be opened";
  } else {
    const uint32_t size = file->Size();
    if (size == 0) {
      *why = "empty";
    } else if (size > cRM_MAX_MAPPING) {
      *why = "too large (" + std::to_string(size) + " bytes)";
    } else {
      h = mmAlloc(size, mmBLOCK, cFILE_CATEGORY, 0);
      // A short read discards the whole buffer, so a mapping read in part is never returned.
      const uint32_t got = file->Read(mmGetPtr(h), 0, size, 0);
      if (got != size) {
        mmFree(h);
        h = mmHNULL;
        *why = "read failed after " + std::to_string(std::min(got, size)) + " of " + std::to_string(size) + " bytes";
      }
    }
    file->Close();
  }
  // The file object is destroyed and freed whether or not Open succeeded.
  file->Destroy();
  mmFree(file);
  // The reason the file layer gives; the failure is handled here, so it is not left behind.
  if (h == mmHNULL && before == 0 && LastErrorCode() != 0) {
    *why += std::string(": ") + LastErrorMsg();
    ClearError();
  }
  return h;
}

// The strings of a list value over its whole stored length.
bool ListHolds(const char* list, int32_t length, const char* wanted) {
  size_t w = std::strlen(wanted);
  // Walks NUL-separated strings: list "a\0bc\0" of length 5 with wanted "bc" gives n=1, then at=2
  // and n=2, a match; strnlen stops an unterminated last string at the stored length.
  for (int32_t at = 0; list != nullptr && at < length;) {
    const char* s = list + at;
    size_t n = strnlen(s, static_cast<size_t>(length - at));
    if (n == w && std::memcmp(s, wanted, w) == 0) return true;
    at += static_cast<int32_t>(n) + 1;
  }
  return false;
}

// The family name (L07) of a database information Config, copied; false when it is absent
// or cannot name a file.
bool FamilyOf(Config* info, char* out) {
  const char* l07 = info != nullptr ? ConfigGetItem(info, "L07") : nullptr;
  if (l07 == nullptr || !RMapperFamilyNameValid(l07)) return false;
  // The name was checked to be 1 to 64 bytes, so it fits the 65-byte buffer whole.
  std::snprintf(out, cFAMILY_MAX + 1, "%s", l07);
  return true;
}

// A name from a server, for the log: printable ASCII, other bytes as "?", at most 64
// characters.
std::string Printable(const char* text) {
  std::string out;
  // At most 64 characters are kept; the ellipsis below marks an input that was longer.
  for (const char* p = text; *p != '\0' && out.size() < cFAMILY_MAX; ++p)
    out += *p >= ' ' && *p <= '~' ? *p : '?';
  if (std::strlen(text) > cFAMILY_MAX) out += "...";
  return out;
}

}  // namespace

// Only letters, digits, '_' and '-' pass, so no valid name can hold a path separator or a dot.
bool RMapperFamilyNameValid(const char* name) {
  if (name == nullptr) return false;
  size_t n = std::strlen(name);
  if (n == 0 || n > cFAMILY_MAX) return false;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// ---- output stream ----

void RMapperStream::Create(uint32_t count) {
  // Recreating first releases the buffers of the previous stream.
  Destroy();
  // At least one element is allocated even for a count of 0, but only `count` buffers are
  // constructed and later destroyed.
  void* p = CoreLockAlloc(&buffersHandle_, std::max<uint32_t>(count, 1) * sizeof(RMTextBuffer), mmBLOCK | mmZERO,
                          cRM_CATEGORY, 0);
  buffers_ = static_cast<RMTextBuffer*>(p);
  for (uint32_t i = 0; i < count; ++i) ::new (&buffers_[i]) RMTextBuffer();
  count_ = count;
  // Buffer numbers are 1-based; 0 never names a buffer.
  current_ = 1;
  offset_ = total_ = 0;
}

void RMapperStream::Destroy() {
  if (buffersHandle_ == mmHNULL) return;
  for (uint32_t i = 0; i < count_; ++i) buffers_[i].Destroy();
  mmUnlock(buffersHandle_);
  mmFree(buffersHandle_);
  buffersHandle_ = mmHNULL;
  buffers_ = nullptr;
  count_ = total_ = offset_ = 0;
  current_ = 1;
}

RMTextBuffer* RMapperStream::GetBuffer(uint32_t number, int create, uint32_t chunk) {
  // Number 0 or one past the count gives null.
  if (number == 0 || number > count_) return nullptr;
  RMTextBuffer* b = &buffers_[number - 1];
  // A create of 1 rebuilds the buffer empty with the given chunk; any other value returns it
  // unchanged.
  if (create == 1) {
    b->Destroy();
    b->Create(chunk);
  }
  return b;
}

void RMapperStream::Rewind() {
  // total_ is the sum of the buffer lengths and bounds positioned reads, so Rewind must run after
  // the buffers are filled; MapRecord calls it last.
  total_ = 0;
  for (uint32_t i = 0; i < count_; ++i) total_ += buffers_[i].Length();
  current_ = 1;
  offset_ = 0;
}

int32_t RMapperStream::Read(int32_t position, void* destination, uint32_t count) {
  if (count == 0) return 0;
  // Position -1 continues from the current buffer and offset; any other position is located from
  // the first buffer.
  if (position != -1) {
    if (position < 0 || static_cast<uint32_t>(position) >= total_) return 0;
    uint32_t rest = static_cast<uint32_t>(position);
    current_ = 1;
    while (current_ <= count_ && rest >= buffers_[current_ - 1].Length()) rest -= buffers_[current_++ - 1].Length();
    offset_ = rest;
  }
  auto* out = static_cast<char*>(destination);
  uint32_t copied = 0;
  while (current_ <= count_) {
    uint32_t got = buffers_[current_ - 1].Read(static_cast<int32_t>(offset_), out + copied, count - copied);
    copied += got;
    // Only a request filled here advances offset_ within the buffer; a short read moves on to the
    // next buffer at offset 0.
    if (copied == count) {
      offset_ += got;
      return static_cast<int32_t>(copied);
    }
    ++current_;
    offset_ = 0;
  }
  // After the last buffer current_ is past count_, so a following continuing Read returns 0.
  offset_ = 0;
  return static_cast<int32_t>(copied);
}

// ---- directory ----

int RMDirectory::AddEntry(const char* tag, uint32_t length) {
  // The checks after each assertion return an error whatever the assertion does.
  CoreAssertText(tag != nullptr, "pTag != NULL");
  if (tag == nullptr) return RM_FIELD_TOO_LONG;
  CoreAssertText(std::strlen(tag) == 3, "strlen( pTag ) == 3");
  if (std::strlen(tag) != 3) return RM_FIELD_TOO_LONG;
  if (length > cRM_MAX_FIELD) return RM_FIELD_TOO_LONG;
  // A first bound on the data alone, before the sum over the whole record below.
  if (length + offset > cRM_MAX_RECORD) return RM_RECORD_TOO_LONG;
  // The whole record: leader, directory with this entry and its end text, the data with
  // this field and the entry's trailing text.
  uint64_t whole = uint64_t{cRM_LEADER_LENGTH} + buffer->Length() + 12 + (endText ? std::strlen(endText) : 0) +
                   offset + length + reserved;
  // The 12 counted is the entry about to be written; reserved holds the entry's trailing text,
  // known before its fields are added.
  if (whole > cRM_MAX_RECORD) return RM_RECORD_TOO_LONG;
  char text[16];
  // Tag, length in four digits and offset in five make the 12 characters: tag 245, length 30,
  // offset 120 give "245003000120".
  std::snprintf(text, sizeof text, "%s%04u%05u", tag, length, offset);
  buffer->Write(-1, text, 12);
  // offset is where the next field's data starts within the data part.
  offset += length;
  return 0;
}

// The end text is kept for the next record; Finish adds it again.
void RMDirectory::Reset() {
  offset = 0;
  buffer->Clear();
}

void RMDirectory::Finish() {
  if (endText != nullptr) buffer->Write(-1, endText, static_cast<uint32_t>(std::strlen(endText)));
}

void RMDirectory::Destroy() {
  // Only the end text is owned here; buffer points into the Stream's buffers and is freed with
  // them.
  RMFreeText(endText);
  endText = nullptr;
}

// ---- mapper ----

int RMapperDirectoryError(const char* directory) {
  // A directory is not a file to follow: the resolver gives its path and answers false.
  char path[cNATIVE_MAX_PATH + 1];
  // ENOENT only when the resolver gives no path at all.
  if (!NativeFSResolve(directory, path, sizeof path) && path[0] == '\0') return ENOENT;
  struct stat st;
  if (stat(path, &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  // The directory must be readable and searchable by this process; otherwise access's errno is
  // returned.
  return access(path, R_OK | X_OK) == 0 ? 0 : errno;
}

RMapper* RMapperPtrCreate(void* memory, const char* firstDirectory, const char* secondDirectory) {
  // The caller's memory, at least sizeof(RMapper) bytes, is zeroed before the object is built in
  // it.
  std::memset(memory, 0, sizeof(RMapper));
  auto* m = CorePtrConstruct<RMapper>(memory);
  m->Create(firstDirectory, secondDirectory);
  return m;
}

mmHandle RMapperCreate(const char* firstDirectory, const char* secondDirectory) {
  mmHandle h = mmAlloc(sizeof(RMapper), mmBLOCK | mmZERO, cRM_CATEGORY, 0);
  RMapperPtrCreate(mmLock(h), firstDirectory, secondDirectory);
  // The handle is returned unlocked, with the mapper inside already created.
  mmUnlock(h);
  return h;
}

void RMapper::Create(const char* firstDirectory, const char* secondDirectory) {
  firstDirectory_ = RMCopyText(firstDirectory);
  secondDirectory_ = RMCopyText(secondDirectory);
  work_.Create(0);
  splitter_.Create();
}

void RMapper::Destroy() {
  // Close runs first: the entries it destroys hold pointers to work_ and splitter_, which are
  // destroyed after.
  Close();
  work_.Destroy();
  splitter_.Destroy();
  RMFreeText(firstDirectory_);
  RMFreeText(secondDirectory_);
  firstDirectory_ = secondDirectory_ = nullptr;
  CoreObjectEnd(this);
}

mmHandle RMapper::FindMappingFile(VDB* member, const char* family, std::string* where, bool* byDefault,
                                  std::string* serverFailed, std::string* distrusted) {
  *byDefault = false;
  std::string looked;
  // Takes the file of `family` in `directory` when it loads, else notes why not; one that
  // another user could change is passed over, and named with why.
  auto fromDirectory = [&](const char* directory, const char* name) {
    std::string distrust;
    const mmHandle h = LoadFromDirectory(directory, name, &distrust);
    const std::string path = Joined(directory, name);
    if (h != mmHNULL) {
      *where = NativePath(path);
      *byDefault = std::strcmp(name, "default") == 0;
    } else {
      // Every place tried adds its reason to `looked`, which becomes `where` when nothing loads.
      looked += (looked.empty() ? "" : ", ") + (distrust.empty() ? NotLoaded(path) : NativePath(path) + " (not used: " + distrust + ")");
      if (!distrust.empty()) *distrusted += (distrusted->empty() ? "" : "; ") + NativePath(path) + " is not used: " + distrust;
    }
    return h;
  };
  // Search order: second directory, then the server's file when the database has one, then the
  // family in the first directory, then default there.
  if (secondDirectory_ != nullptr) {
    mmHandle h = fromDirectory(secondDirectory_, family);
    if (h != mmHNULL) return h;
  }
  // An FL.MFF item of any length, empty included, means the server has a file; its id is L01, at
  // most 63 characters in this buffer.
  if (ConfigGetItemLength(member->DI, "FL.MFF") >= 0) {
    char id[64] = {};
    ConfigGetItem(member->DI, "L01", id, sizeof id);
    std::string why;
    mmHandle h = LoadServerFile(member, id, &why);
    const std::string server = std::string("the server's ") + cRM_SERVER_FILE_TAG + " file of " + id;
    if (h != mmHNULL) {
      *where = server;
      return h;
    }
    NativeDebug("Record mapper: %s: %s\n", server.c_str(), why.c_str());
    looked += (looked.empty() ? "" : ", ") + server + " (" + why + ")";
    *serverFailed = server + " (" + why + ")";
  }
  mmHandle h = fromDirectory(firstDirectory_, family);
  // A database without a mapping of its own is mapped by the default one.
  if (h == mmHNULL && std::strcmp(family, "default") != 0) {
    NativeDebug("Record mapper: no mapping file for %s, using default\n", family);
    h = fromDirectory(firstDirectory_, "default");
  }
  if (h == mmHNULL) *where = looked;
  return h;
}

// Closing drops whatever Open had built so far; every refusal returns RM_NO_SYNTAX, with the
// reason in failure_.
int RMapper::Refuse(const std::string& why) {
  Close();
  failure_ = why;
  note_.clear();
  return RM_NO_SYNTAX;
}

// An item that is present but empty still counts, since its length is 0, not negative.
bool RMapper::Has(const std::string& key) { return ConfigGetItemLength(mapping_, key.c_str()) >= 0; }

int32_t RMapper::Number(const std::string& key) { return ConfigGetNumericValue(mapping_, key.c_str(), 0); }

char* RMapper::TextCopy(const std::string& key) { return RMCopyText(ConfigGetItem(mapping_, key.c_str())); }

RMBytes RMapper::ListCopy(const std::string& key) {
  int32_t n = ConfigGetItemLength(mapping_, key.c_str());
  // An absent or empty list gives a null copy of length 0.
  return n > 0 ? RMCopyBytes(ConfigGetItem(mapping_, key.c_str()), n) : RMBytes{nullptr, 0};
}

int RMapper::Open(const char* syntax, mmHandle database, uint32_t member) {
  if (IsOpen()) Close();
  failure_.clear();
  // A syntax of 1 to 16 characters and a database handle are required before anything is locked.
  if (syntax == nullptr || std::strlen(syntax) == 0 || std::strlen(syntax) > cSYNTAX_MAX || database == mmHNULL)
    return Refuse("no syntax or no database");
  database_ = database;
  // The database stays locked until Close unlocks it; group_ points into it meanwhile.
  group_ = static_cast<VDB*>(mmLock(database));
  // Members are looked up only while the database is active; otherwise the mapper refuses as if
  // L07 were missing.
  VDB* m = group_->ActivateCount > 0 ? group_->GetMember(member) : nullptr;
  note_.clear();
  const char* l07 = m != nullptr && m->DI != nullptr ? ConfigGetItem(m->DI, "L07") : nullptr;
  if (l07 == nullptr) {
    NativeDebug("Record mapper: member %u has no mapping name (L07)\n", member);
    return Refuse("the database has no mapping name (L07)");
  }
  // A name that cannot be a file name (a path, too long) is never looked up: such a
  // database is mapped as one without a mapping of its own.
  char family[cFAMILY_MAX + 1] = "default";
  // An invalid L07 leaves the family "default", and named false records why.
  const bool named = FamilyOf(m->DI, family);
  std::string where;
  bool byDefault = false;
  std::string serverFailed, distrusted;
  mmHandle file = FindMappingFile(m, family, &where, &byDefault, &serverFailed, &distrusted);
  // The cause first: a file passed over because another user could change it.
  if (file != mmHNULL && !distrusted.empty()) {
    note_ = distrusted + ": mapped by " + where;
  } else if (file != mmHNULL && !serverFailed.empty()) {
    note_ = "its mapping file on the server, " + serverFailed + ", is not used: mapped by " + where;
  } else if (byDefault && !named) {
    note_ = "its mapping name (L07) \"" + Printable(l07) + "\" cannot name a mapping file: mapped by " + where;
  } else if (byDefault && std::strcmp(family, "default") != 0) {
    note_ = std::string("no mapping file ") + family + ".mff: mapped by " + where;
  }
  mapping_ = NewConfig(&mappingHandle_);
  ownsMapping_ = true;
  // The loaded file buffer is freed right after parsing, whether or not it parsed.
  bool loaded = file != mmHNULL && ConfigLoadFeatureFile(mapping_, file) > 0;
  if (file != mmHNULL) mmFree(file);
  int32_t listLength = loaded ? ConfigGetItemLength(mapping_, "HAVE.RS") : -1;
  // The syntax must appear in HAVE.RS and the database must have a record extractor.
  if (!loaded || listLength <= 0 || !ListHolds(ConfigGetItem(mapping_, "HAVE.RS"), listLength, syntax) ||
      group_->Records == nullptr) {
    NativeDebug("Record mapper: no mapping of syntax %s for %s\n", syntax, family);
    // Refusals name the first thing missing: no file, a file that does not parse, no extractor,
    // then no such syntax.
    if (file == mmHNULL) return Refuse("no mapping file: " + where);
    if (!loaded) return Refuse(where + ": not a mapping file");
    if (group_->Records == nullptr) return Refuse("the database has no record extractor");
    return Refuse(where + ": no mapping of syntax " + syntax + " (HAVE.RS)");
  }
  records_ = group_->Records;
  rsdm_ = Has("RSDM");
  key_ = std::string("RS.") + syntax + ".";
  // Item RS.<syntax>.23 gives the number of output buffers, 1 to cRM_MAX_BUFFERS.
  int32_t count = Number(key_ + "23");
  if (count <= 0 || static_cast<uint32_t>(count) > cRM_MAX_BUFFERS) {
    NativeDebug("Record mapper: %s.mff asks for %d output buffers\n", family, count);
    return Refuse(where + ": asks for " + std::to_string(count) + " output buffers");
  }
  Stream.Create(static_cast<uint32_t>(count));
  entries_.Create(sizeof(RMEntry));
  // Entries are numbered from 1 until one has no output buffer (.22); any bad entry refuses the
  // whole mapping.
  for (uint32_t n = 1;; ++n) {
    int status = LoadEntry(n, m);
    if (status == RM_END_OF_ENTRIES) break;
    if (status != 0) {
      NativeDebug("Record mapper: %s.mff has a bad definition in entry %u\n", family, n);
      return Refuse(where + ": a bad definition in entry " + std::to_string(n));
    }
  }
  return 0;
}

namespace {

// A chunk of 0 is accepted.
bool ValidChunk(int32_t chunk) { return chunk >= 0 && static_cast<uint32_t>(chunk) <= cRM_MAX_CHUNK; }

}  // namespace

int RMapper::LoadEntry(uint32_t n, VDB* member) {
  std::string k = key_ + std::to_string(n) + ".";
  int32_t buffer = Number(k + "22");
  // An absent .22 reads as 0 and ends the entries.
  if (buffer == 0) return RM_END_OF_ENTRIES;
  int32_t chunk = Number(k + "23");
  // The output buffer must be one of the stream's buffers, 1 to Count().
  if (buffer < 0 || static_cast<uint32_t>(buffer) > Stream.Count() || !ValidChunk(chunk)) return RM_NO_SYNTAX;
  RMEntry e{};
  e.work = &work_;
  e.splitter = &splitter_;
  e.output = Stream.GetBuffer(static_cast<uint32_t>(buffer), 1, static_cast<uint32_t>(chunk));
  e.trailing = TextCopy(k + "4");
  e.fields = static_cast<RMList*>(mmAlloc(sizeof(RMList), mmBLOCK | mmZERO, cRM_CATEGORY, 0));
  ::new (e.fields) RMList();
  e.fields->Create(sizeof(RMFieldDef));
  int status = 0;
  // Item 24 equal to 2 gives the entry a directory, in a buffer of its own that is not the entry's
  // output buffer.
  if (Number(k + "24") == 2) {
    int32_t db = Number(k + "RSDIR.22"), dc = Number(k + "RSDIR.23");
    if (db <= 0 || static_cast<uint32_t>(db) > Stream.Count() || db == buffer || !ValidChunk(dc)) {
      status = RM_NO_SYNTAX;
    } else {
      e.directory = static_cast<RMDirectory*>(mmAlloc(sizeof(RMDirectory), mmBLOCK | mmZERO, cRM_CATEGORY, 0));
      e.directory->buffer = Stream.GetBuffer(static_cast<uint32_t>(db), 1, static_cast<uint32_t>(dc));
      e.directory->endText = TextCopy(k + "RSDIR.4");
      // The trailing text's length is reserved so that AddEntry counts it in the whole record.
      e.directory->reserved = e.trailing ? static_cast<uint32_t>(std::strlen(e.trailing)) : 0;
    }
  }
  // Fields are numbered from 1 until one has no tag (.2).
  for (uint32_t m = 1; status == 0; ++m) {
    int st = LoadField(k + std::to_string(m) + ".", &e, member);
    if (st == RM_END_OF_FIELDS) break;
    status = st;
  }
  // A failed entry is destroyed here and never appended.
  if (status != 0) {
    e.Destroy();
    return status;
  }
  entries_.Append(&e);
  return 0;
}

int RMapper::LoadField(const std::string& k, RMEntry* e, VDB* member) {
  // An absent tag ends the fields of the entry.
  char* tag = TextCopy(k + "2");
  if (tag == nullptr) return RM_END_OF_FIELDS;
  RMFieldDef f{};
  f.output = e->output;
  f.work = &work_;
  f.fields = e->fields;
  f.directory = e->directory;
  f.tag = tag;
  f.terminator = TextCopy(k + "4");
  f.indicators = TextCopy(k + "1");
  f.flags = Has(k + "3") ? 1 : 0;
  f.subfields = static_cast<RMList*>(mmAlloc(sizeof(RMList), mmBLOCK | mmZERO, cRM_CATEGORY, 0));
  ::new (f.subfields) RMList();
  f.subfields->Create(sizeof(RMSubfieldDef));
  // Directory entries take exactly three characters of tag, and an ISO 2709 field at most
  // two indicators.
  const bool iso = e->directory != nullptr;
  int status = iso && (std::strlen(tag) != 3 || (f.indicators != nullptr && std::strlen(f.indicators) > 2)) ? RM_NO_SYNTAX : 0;
  // With RSDM present, subfields whose source the member's field table does not know are dropped,
  // except in tag 008.
  FieldTable* table = rsdm_ ? member->Fields : nullptr;
  if (table != nullptr) table->Activate();
  for (uint32_t s = 1; status == 0; ++s) {
    RMSubfieldDef d{};
    int st = LoadSubfield(k + std::to_string(s) + ".", &d);
    if (st == RM_NO_DATA) break;
    if (st != 0) {
      d.Destroy();
      status = st;
      break;
    }
    // A Lookup result of 0 or less counts as unknown.
    bool unknown = table != nullptr && d.source != nullptr && std::strcmp(tag, "008") != 0 &&
                   table->Lookup(d.source, 0) <= 0;
    if (unknown) {
      d.Destroy();
    } else {
      d.subfields = f.subfields;
      f.subfields->Append(&d);
    }
  }
  if (table != nullptr) table->DeActivate();
  if (status != 0) {
    // Destroying the field also releases the subfields already appended.
    f.Destroy();
    return status;
  }
  e->fields->Append(&f);
  return 0;
}

int RMapper::LoadSubfield(const std::string& k, RMSubfieldDef* d) {
  // A subfield with no item at all ends the list; `present` records whether any item was found.
  bool present = false;
  auto has = [&](const char* item) {
    bool h = Has(k + item);
    present = present || h;
    return h;
  };
  d->mapper = this;
  d->work = &work_;
  d->splitter = &splitter_;
  if (has("1")) d->prefix = TextCopy(k + "1");
  if (has("5")) d->source = TextCopy(k + "5");
  if (has("6")) {
    d->delimiters = ListCopy(k + "6");
    d->flags |= cRM_SUB_DELIMITERS;
  }
  if (has("3")) d->flags |= cRM_SUB_REPEAT;
  // The piece is read whether or not it is present and does not count toward `present`.
  d->piece = static_cast<int8_t>(Number(k + "7"));
  if (has("8")) d->strip = ListCopy(k + "8");
  if (has("10")) d->replace = ListCopy(k + "10");
  if (has("9")) d->literal = TextCopy(k + "9");
  if (has("12")) d->item12 = 1;
  int32_t format = Number(k + "11");
  // A non-zero format alone makes the subfield present.
  if (format != 0) present = true;
  if (!present) return RM_NO_DATA;
  d->formatter = RMFormatterFor(format);
  // The splitter takes at most eight delimiters; a longer list is a bad mapping.
  if (RMListStrings(d->delimiters.data, d->delimiters.length) > RM_MAX_DELIMITERS) return RM_NO_SYNTAX;
  return 0;
}

void RMapper::Close() {
  // Entries go before the stream, since their output and directory buffers point into it.
  for (uint32_t i = 0; i < entries_.Count(); ++i) static_cast<RMEntry*>(entries_.At(i))->Destroy();
  entries_.Destroy();
  Stream.Destroy();
  if (ownsMapping_) FreeConfig(&mappingHandle_, &mapping_);
  mapping_ = nullptr;
  ownsMapping_ = false;
  // Matches the lock taken in Open.
  if (database_ != mmHNULL) mmUnlock(database_);
  database_ = mmHNULL;
  group_ = nullptr;
  records_ = nullptr;
  rsdm_ = false;
}

int32_t RMapper::FetchSource(const char* name, RMTextBuffer* work) {
  // record_ maps display names to part numbers only while MapRecord runs; outside it, or for an
  // unknown name, the result is -1.
  if (record_ == nullptr || records_ == nullptr || name == nullptr) return -1;
  if (ConfigGetItemLength(record_, name) < 0) return -1;
  int32_t part = ConfigGetNumericValue(record_, name, -1);
  if (part < 0 || records_->GotoRecord(part) == nullptr) return -1;
  const uint32_t from = work->Length();
  const uint32_t n = work->FillFrom(records_->Reader);
  // Only the bytes just appended, from `from` on, have their ISO 2709 delimiters replaced; earlier
  // text in work is left as it was.
  work->ReplaceBytes(from, cRM_ISO2709_DELIMITERS, sizeof cRM_ISO2709_DELIMITERS - 1, cRM_DELIMITER_STAND_IN);
  return static_cast<int32_t>(n);
}

uint8_t RMapper::MapRecord() {
  if (!IsOpen() || records_ == nullptr) return cRM_NOT_OPEN;
  RE* re = records_;
  cuts_.clear();
  drops_.clear();
  re->Activate();
  re->SetMarkup(0);
  record_ = NewConfig(&recordHandle_);
  int32_t parts = re->RecordCount();
  for (int32_t i = 0; i < parts; ++i) {
    FieldInfo* f = re->GotoRecord(i);
    if (f == nullptr || !(f->Flags & cFIELD_DISPLAY)) continue;
    // Name may fill its array without a NUL, so it is copied into a buffer one byte longer.
    char name[sizeof f->Name + 1] = {};
    std::memcpy(name, f->Name, sizeof f->Name);
    // The first displayable part with a given name wins; later parts of the same name are not
    // indexed.
    if (name[0] != '\0' && ConfigGetItemLength(record_, name) < 0) ConfigStoreNumericValue(record_, name, i);
  }
  int result = 0;
  for (uint32_t i = 0; i < entries_.Count(); ++i) {
    auto* e = static_cast<RMEntry*>(entries_.At(i));
    work_.Clear();
    splitter_.Reset();
    e->Reset();
    const int status = e->Run();
    // The result is the last entry's status: a dropped field lets the next entries run, any other
    // error stops them.
    result = status;
    if (status != 0 && status != RM_FIELD_DROPPED) break;
  }
  re->DeActivate();
  // The name index is freed here, so FetchSource returns -1 after MapRecord ends.
  FreeConfig(&recordHandle_, &record_);
  // Rewinding recomputes the total so the stream can be read from its start.
  Stream.Rewind();
  // Only the low 8 bits of the status are returned.
  return static_cast<uint8_t>(result & 0xFF);
}

void RMapper::NoteDrop(const char* tag) {
  drops_ += (drops_.empty() ? "" : ", ") + std::string(tag != nullptr ? tag : "?");
}

void RMapper::NoteCut(const char* tag, uint32_t length) {
  cuts_ += (cuts_.empty() ? "" : ", ") + std::string(tag != nullptr ? tag : "?") + " of " + std::to_string(length) +
           " bytes";
}

int RMapper::GetRecordLength(int32_t* length) {
  uint32_t n = cRM_LEADER_LENGTH;
  // Buffers 2 and 3 plus the leader: with 48 and 200 bytes the length is the leader length plus
  // 248.
  for (uint32_t b = 2; b <= 3; ++b) {
    RMTextBuffer* t = Stream.GetBuffer(b, 0, 0);
    if (t != nullptr) n += t->Length();
  }
  *length = static_cast<int32_t>(n);
  return n > cRM_MAX_RECORD ? RM_RECORD_TOO_LONG : 0;
}

int RMapper::GetBaseAddress(int32_t* address) {
  uint32_t n = cRM_LEADER_LENGTH;
  RMTextBuffer* t = Stream.GetBuffer(2, 0, 0);
  // The base address is the leader length plus buffer 2 alone.
  if (t != nullptr) n += t->Length();
  *address = static_cast<int32_t>(n);
  return n > cRM_MAX_RECORD ? RM_RECORD_TOO_LONG : 0;
}

// The syntax list comes from the information Config's own HAVE.RS when it has one, else from the
// family's file in the first directory; the result is returned unlocked.
mmHandle RMapper::GetSyntaxList(Config* info) {
  CoreAssertText(info != nullptr, "pSyntaxListCfg != NULL");
  if (info == nullptr) return mmHNULL;
  auto copyList = [](Config* c) -> mmHandle {
    int32_t n = ConfigGetItemLength(c, "HAVE.RS");
    if (n <= 0) return mmHNULL;
    void* p = nullptr;
    return CoreHandleCreate(&p, ConfigGetItem(c, "HAVE.RS"), static_cast<uint32_t>(n), cRM_CATEGORY);
  };
  ConfigActivate(info);
  mmHandle result = copyList(info);
  bool hasFamily = ConfigGetItemLength(info, "L07") >= 0;
  char family[cFAMILY_MAX + 1] = "default";
  // An absent L07 means default; one that cannot name a file yields no list from a file.
  bool usable = !hasFamily || FamilyOf(info, family);
  ConfigDeActivate(info);
  if (result != mmHNULL) {
    mmUnlock(result);
    return result;
  }
  if (!usable) return mmHNULL;
  // Only the first directory is read here, and a distrusted file yields no list, with no reason
  // kept.
  mmHandle file = LoadFromDirectory(firstDirectory_, family);
  if (file == mmHNULL) return mmHNULL;
  mmHandle h = mmHNULL;
  Config* temp = NewConfig(&h);
  if (ConfigLoadFeatureFile(temp, file) > 0) result = copyList(temp);
  mmFree(file);
  FreeConfig(&h, &temp);
  if (result != mmHNULL) mmUnlock(result);
  return result;
}
