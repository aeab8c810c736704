// Remote files: the QBFile of a file that a server keeps, read through requests 258-261 and,
// for the files of a net database, through the shared file cache.
#include "kuvclient/net/nqbfile.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nutils.h"
#include "kuvclient/net/svaccess.h"

namespace {

constexpr int kServerNoFile = 12;  // the server's code for a file it does not have

// The state of one remote file, kept in a movable block that D() locks. MakeFile zeroes it, so fh
// starts at 0, onServer, sizeKnown and timeKnown start false, and user starts empty.
struct FileData {
  mmHandle sa;
  int32_t connection;
  uint32_t dbHandle;  // 0 without a database
  uint64_t key;       // the database's key in the file cache
  char tag[cNETFILE_TAGSIZE];
  int32_t fh;         // 0 when not open on the server
  uint32_t size;
  int32_t date, time;
  bool sizeKnown, timeKnown;
  // Zero reads straight from the server. Any other value reads through the cache when one is set.
  int cacheMode;
  // The current offset. Read sets it, SetCacheMode restores it, and the first Open resets it to 0.
  uint32_t position;
  // The start offset of the latest server read.
  uint32_t lastRead;
  // writing and user are set only while Write opens the file, so they reach that one open request
  // and no other.
  bool writing;
  char user[32];
  bool onServer;
  mmHandle cache;  // null: no cache
};

// The server access, locked for one conversation.
class Access {
 public:
  // Locks on construction and unlocks on destruction, so every early return from a conversation
  // still unlocks.
  explicit Access(mmHandle sa) : sa_(ServerAccessLock(sa)) {}
  ~Access() { ServerAccessUnlock(sa_); }
  ServerAccess* operator->() const { return sa_; }
  operator ServerAccess*() const { return sa_; }

 private:
  ServerAccess* sa_;
};

// An error answered for a file request: a missing file (code 12) is the caller's to report;
// any other code goes to the event handler.
bool FileError(const CstsMsgHeader* h, int* state, bool* notFound) {
  char um[80], dm[80];
  if (CstsGetErrorText(um, dm) == kServerNoFile) {
    *notFound = true;
    *state = SV_REFUSED;
    return true;
  }
  *state = SV_FAILED;
  (void)h;
  return false;
}

// Filled in by OpenResponse and read by OpenOnServer after the wait.
struct OpenContext {
  int state = SV_WAITING;
  bool notFound = false;
  int32_t fh = 0, size = 0;
};

bool OpenResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<OpenContext*>(user);
  // A null header means no answer came.
  if (!h) return CstsNoAnswer(&c->state);
  if (h->msgtype == CSTS_MSG_ERROR) return FileError(h, &c->state, &c->notFound);
  // A message that is not a response leaves the state waiting, so the wait goes on.
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  // A response without record 0 still ends in SV_DONE with fh 0, which OpenOnServer then reports
  // as ecNetNoFileHandle.
  if (FindRespRec(0) == RECORD_FOUND) {
    RESP_ITEM items[] = {{&c->fh, RESP_LONG, 0, 0}, {&c->size, RESP_LONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
  }
  c->state = SV_DONE;
  return true;
}

struct InfoContext {
  int state = SV_WAITING;
  bool notFound = false;
  int32_t size = 0, date = 0, time = 0;
};

bool InfoResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<InfoContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (h->msgtype == CSTS_MSG_ERROR) return FileError(h, &c->state, &c->notFound);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  if (FindRespRec(0) == RECORD_FOUND) {
    RESP_ITEM items[] = {{&c->size, RESP_LONG, 0, 0},
                         {&c->date, RESP_LONG, 0, 0},
                         {&c->time, RESP_LONG, 0, 0},
                         {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    c->state = SV_DONE;
  } else {
    c->state = SV_FAILED;
  }
  return true;
}

struct ReadContext {
  int state = SV_WAITING;
  char* buffer;
  uint32_t want;
  uint32_t got = 0;
  bool more = false;
};

bool ReadResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<ReadContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  // Kept so ReadServer knows whether to ask for the next piece.
  c->more = (h->flags & CSTS_FLAG_MOREDATA) != 0;
  if (FindRespRec(0) == RECORD_FOUND) {
    // Unpacks at most want bytes into the caller's buffer. got changes only when the data was
    // stored, whole or cut.
    RespBlock block{c->buffer, c->want, 0};
    RESP_ITEM items[] = {{&block, RESP_BLOCK, 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    if (items[0].status == RESP_STORED || items[0].status == RESP_CUT) c->got = block.size;
  }
  c->state = SV_DONE;
  return true;
}

bool Answered(void* user, const CstsMsgHeader* h) {
  int* state = static_cast<int*>(user);
  // Only the first answer decides. A null header, meaning no answer, fails the close.
  if (*state == SV_WAITING) *state = h ? SV_DONE : SV_FAILED;
  return true;
}

// A cached block: its length and up to 960 bytes.
struct Block {
  uint32_t length;
  uint32_t spare;
  char data[cNETFILE_PIECE];
};
static_assert(sizeof(Block) == 968, "a cached block is 968 bytes");

class NetQBFile final : public QBFile {
 public:
  explicit NetQBFile(mmHandle data) : data_(data) { Type = cREMOTEFILE; }

  bool Open() override {
    FileData* d = D();
    // Only the first opening resets position and lastRead. Nested openings share them.
    if (OpenCount_++ == 0) {
      d->position = 0;
      d->lastRead = 0;
    }
    if (d->onServer) return true;
    // A file found in the cache needs no server handle until a read misses the cache.
    if (d->cacheMode != 0 && d->cache != mmHNULL && InCache(d)) return true;
    if (OpenOnServer(d)) return true;
    // Undoes the count, so a failed Open leaves the file as closed as before.
    --OpenCount_;
    return false;
  }

  void Close() override {
    if (OpenCount_ == 0) {
      CoreAssertText(false, "file->OpenCount > 0");
      return;
    }
    // Only the last closing releases the server handle. A file opened only from the cache sends
    // nothing, because CloseOnServer returns early.
    if (--OpenCount_ == 0) CloseOnServer(D());
  }

  void Destroy() override {
    // Destroy is refused while any opening remains, because it frees the file's data before ending
    // the object.
    if (OpenCount_ != 0) {
      CoreAssertText(false, "file->OpenCount == 0");
      return;
    }
    mmFree(data_);
    data_ = mmHNULL;
    CoreObjectEnd(this);
  }

  bool AddFile(mmHandle, uint32_t, uint32_t) override {
    CoreNotOffered();
    return false;
  }

  uint32_t Size() override {
    FileData* d = D();
    // Asks the server once. A failed query leaves size as it was, which is 0 on a new file.
    if (!d->sizeKnown) FileInformation(d);
    return d->size;
  }

  uint32_t Tell() override {
    if (OpenCount_ == 0) {
      CoreAssertText(false, "file->OpenCount > 0");
      return 0;
    }
    return D()->position;
  }

  bool UpdateTime(time_t* out) override {
    FileData* d = D();
    if (!d->timeKnown && !FileInformation(d)) return false;
    std::tm base{};
    base.tm_year = 80;
    base.tm_mon = 0;
    base.tm_mday = 1;
    base.tm_isdst = -1;
    // date counts days and time counts two-second units from local midnight, 1 January 1980. For
    // example, date 1 and time 30 give that moment plus 86400 plus 60 seconds.
    const time_t start = std::mktime(&base);
    if (out) *out = start + static_cast<time_t>(d->date) * 86400 + static_cast<time_t>(d->time) * 2;
    return true;
  }

  void SetCacheMode(int mode) override {
    FileData* d = D();
    // Bit 0x8000 is dropped, so a mode that differs only in that bit changes nothing.
    mode &= ~0x8000;
    if (mode == d->cacheMode) return;
    const uint32_t openings = OpenCount_;
    const uint32_t position = d->position;
    while (OpenCount_ > 0) Close();
    d->cacheMode = mode;
    for (uint32_t i = 0; i < openings; ++i) Open();
    d->position = position;
  }

  uint32_t Read(void* buffer, int32_t offset, uint32_t length, uint32_t) override {
    FileData* d = D();
    // A negative offset continues at the current position. For example, offset -1 at position 500
    // reads from 500.
    const uint32_t from = offset < 0 ? d->position : static_cast<uint32_t>(offset);
    const uint32_t got = (d->cacheMode != 0 && d->cache != mmHNULL) ? ReadCached(d, static_cast<char*>(buffer), from, length)
                                                                    : ReadServer(d, static_cast<char*>(buffer), from, length);
    // Position moves past what was read, which is less than length at the end of the file or after
    // a failure.
    d->position = from + got;
    return got;
  }

  uint32_t ReadToHandle(mmHandle, uint32_t, int32_t, uint32_t, uint32_t) override {
    CoreNotOffered();
    return 0;
  }

  FileData* D() const { return static_cast<FileData*>(mmLock(data_)); }

  // Refused while the file is open or held on the server, because the write opens its own server
  // handle in mode W and closes it at the end.
  bool Write(const void* data, uint32_t size, const char* user) {
    FileData* d = D();
    if (OpenCount_ != 0 || d->onServer) {
      CoreAssertText(false, "file->OpenCount == 0");
      return false;
    }
    d->writing = true;
    NetCopyText(d->user, user, sizeof d->user);
    const bool opened = OpenOnServer(d);
    d->writing = false;
    d->user[0] = 0;
    if (!opened) return false;
    {
      Access sa(d->sa);
      const auto* bytes = static_cast<const uint8_t*>(data);
      // Sends the data in pieces of 480 bytes, each in its own request. For example, 1000 bytes go
      // as 480, 480 and 40.
      for (uint32_t at = 0; at < size; at += kWritePiece) {
        const uint32_t n = size - at < kWritePiece ? size - at : kWritePiece;
        mmHandle buffer = mmHNULL;
        uint8_t* message = CstsAllocRequestBuffer(CSTS_MAXMSG, &buffer);
        InitRequest(message, CSTS_PROTOCOL, CSTS_REQ_FILEWRITE, CstsNewRequestId(3), 0);
        AppendReqKeyword(kwFILEHANDLE);
        AppendReqHexVal(static_cast<uint32_t>(d->fh));
        AppendReqKeyword(kwDATA);
        AppendReqHexData(bytes + at, n);
        const int length = EndRequest();
        CstsSendRequest(sa, d->connection, message, length, 0, nullptr, nullptr);
        CstsFreeRequestBuffer(buffer);
      }
    }
    CloseOnServer(d);
    // The next Size or UpdateTime asks the server again, so it sees the new contents.
    d->sizeKnown = d->timeKnown = false;
    return true;
  }

 private:
  static constexpr uint32_t kWritePiece = 480;  // data bytes of one write request

  // Asks with offset -1 and no buffer, only to learn whether the cache holds the file.
  bool InCache(FileData* d) {
    NetFileCacheActivate(d->cache);
    const bool found = NetFileCacheGet(d->cache, d->key, d->tag, -1, nullptr, 0) != -1;
    NetFileCacheDeActivate(d->cache);
    return found;
  }

  static bool OpenOnServer(FileData* d) {
    Access sa(d->sa);
    OpenContext c;
    {
      NetBusy busy(BUSY_DATABASE, sa, d->connection);
      CstsRequest r(CSTS_REQ_FILEOPEN);
      // A file without a database (dbHandle 0) is named by its tag alone.
      if (d->dbHandle) r.Number(kwDBHANDLE, static_cast<int32_t>(d->dbHandle));
      r.Text(kwTAG, d->tag);
      if (d->user[0]) r.Text(kwUSERNAME, d->user);
      if (d->writing) r.Text(kwMODE, "W");
      r.Want({kwFILEHANDLE, kwFILESIZE});
      r.SendAndWait(sa, d->connection, CSTS_RQ_ERRORS, &c, OpenResponse, &c.state);
    }
    // A missing file is reported here with its tag.
    if (c.notFound) {
      SetError(ecNetFileNotFound, d->tag);
      return false;
    }
    if (c.state != SV_DONE) return false;
    if (c.fh == 0) {
      SetError(ecNetNoFileHandle, d->tag);
      return false;
    }
    d->fh = c.fh;
    // A negative size from the server counts as 0.
    d->size = c.size > 0 ? static_cast<uint32_t>(c.size) : 0;
    d->sizeKnown = true;
    d->onServer = true;
    return true;
  }

  static void CloseOnServer(FileData* d) {
    if (!d->onServer) return;
    Access sa(d->sa);
    int state = SV_WAITING;
    // A server given up or lost is sent nothing more: the file is closed with it.
    if (!NetServerAccessGivenUp(sa, d->connection)) {
      NetBusy busy(BUSY_CLOSE, sa, d->connection);
      CstsRequest r(CSTS_REQ_FILECLOSE);
      r.Number(kwFILEHANDLE, d->fh);
      r.SendAndWait(sa, d->connection, 0, &state, Answered, &state);
    }
    // The handle is dropped even when no request was sent, so the next open starts afresh.
    d->fh = 0;
    d->onServer = false;
  }

  static bool FileInformation(FileData* d) {
    Access sa(d->sa);
    InfoContext c;
    {
      NetBusy busy(BUSY_DATABASE, sa, d->connection);
      CstsRequest r(CSTS_REQ_FILEINFO);
      if (d->dbHandle) r.Number(kwDBHANDLE, static_cast<int32_t>(d->dbHandle));
      r.Text(kwTAG, d->tag);
      r.Want({kwFILESIZE, kwFILEDATE, kwFILETIME});
      r.SendAndWait(sa, d->connection, CSTS_RQ_ERRORS, &c, InfoResponse, &c.state);
    }
    // A missing file sets the error and then also returns false, since its state is SV_REFUSED
    // rather than SV_DONE.
    if (c.notFound) SetError(ecNetFileNotFound, d->tag);
    if (c.state != SV_DONE) return false;
    d->size = c.size > 0 ? static_cast<uint32_t>(c.size) : 0;
    d->date = c.date;
    d->time = c.time;
    d->sizeKnown = d->timeKnown = true;
    return true;
  }

  // Reads from the server in pieces of at most 960 bytes.
  static uint32_t ReadServer(FileData* d, char* buffer, uint32_t from, uint32_t length, bool* failed = nullptr) {
    if (failed) *failed = false;
    if (length == 0) return 0;
    if (!d->onServer && !OpenOnServer(d)) {
      if (failed) *failed = true;
      return 0;
    }
    // Records where this read began.
    d->lastRead = from;
    Access sa(d->sa);
    uint32_t got = 0;
    // Stays busy for the whole loop rather than once per piece.
    NetBusy busy(BUSY_DATABASE, sa, d->connection);
    while (got < length) {
      ReadContext c;
      c.buffer = buffer + got;
      // Each request asks for at most 960 bytes at from + got. For example, 2000 bytes go as 960,
      // 960 and 80.
      c.want = length - got < cNETFILE_PIECE ? length - got : cNETFILE_PIECE;
      {
        CstsRequest r(CSTS_REQ_FILEREAD);
        r.Number(kwFILEHANDLE, d->fh);
        r.Number(kwSEEKTO, static_cast<int32_t>(from + got));
        r.Number(kwNBYTES, static_cast<int32_t>(c.want));
        r.Want({kwDATA});
        r.SendAndWait(sa, d->connection, 0, &c, ReadResponse, &c.state);
      }
      if (c.state != SV_DONE) {
        if (failed) *failed = true;
        break;
      }
      got += c.got;
      // A short piece, or a response without the more-data flag, ends the file, so the loop never
      // asks past the end.
      if (!c.more || c.got < c.want) break;
    }
    return got;
  }

  // Reads through the cache, block by block.
  static uint32_t ReadCached(FileData* d, char* buffer, uint32_t from, uint32_t length) {
    if (length == 0) return 0;
    // Cheap mode stores blocks at level 1, and every other mode at level 2.
    const int level = (d->cacheMode & cNETFILE_CACHE_CHEAP) ? 1 : 2;
    NetFileCacheActivate(d->cache);
    uint32_t got = 0;
    while (got < length) {
      const uint32_t at = from + got;
      // Blocks start at multiples of 960. For example, offset 1000 lies in the block starting at
      // 960, 40 bytes in.
      const uint32_t start = at / cNETFILE_PIECE * cNETFILE_PIECE;
      Block block{};
      if (NetFileCacheGet(d->cache, d->key, d->tag, static_cast<int32_t>(start), &block, sizeof block) == -1) {
        bool failed = false;
        // A miss reads the whole block from the server, whatever part of it was asked for, so
        // later reads in that block hit the cache.
        block.length = ReadServer(d, block.data, start, cNETFILE_PIECE, &failed);
        if (failed) break;  // a failed read is not kept
        NetFileCachePut(d->cache, d->key, d->tag, static_cast<int32_t>(start), &block, sizeof block, level);
      }
      // Clamps a cached length, so the copy never runs past the data.
      if (block.length > cNETFILE_PIECE) block.length = cNETFILE_PIECE;
      const uint32_t inBlock = at - start;
      // A block shorter than the offset inside it means the read is past the end.
      if (inBlock >= block.length) break;  // the end of the file
      uint32_t n = block.length - inBlock;
      if (n > length - got) n = length - got;
      std::memcpy(buffer + got, block.data + inBlock, n);
      got += n;
      if (block.length < cNETFILE_PIECE) break;  // the last block of the file
    }
    NetFileCacheDeActivate(d->cache);
    return got;
  }

  mmHandle data_;
};
static_assert(sizeof(NetQBFile) <= cQBFILE_OBJECT_SIZE, "a remote file fits a QBFile's room");

mmHandle MakeFile(mmHandle sa, int connection, uint32_t dbHandle, uint64_t key, mmHandle cache, const char* tag) {
  // The allocation is zeroed, so every field not set here starts at 0 or false.
  mmHandle data = mmAlloc(sizeof(FileData), mmBLOCK | mmZERO, cNETFILE_CATEGORY, 0);
  auto* d = static_cast<FileData*>(mmLock(data));
  d->sa = sa;
  d->connection = connection;
  d->dbHandle = dbHandle;
  d->key = key;
  d->cache = cache;
  d->cacheMode = cNETFILE_CACHE;
  NetCopyText(d->tag, tag, sizeof d->tag);
  mmUnlock(data);
  return CoreObjectCreate<NetQBFile>(cNETFILE_CATEGORY, data);
}

}  // namespace

// Reads from offset 0, up to size bytes, inside one opening. Returns 0 when the file is null or
// will not open, and reads nothing when size is 0.
uint32_t NetQBFileReadWhole(QBFile* file, void* buffer, uint32_t size) {
  if (file == nullptr || !file->Open()) return 0;
  const uint32_t got = size ? file->Read(buffer, 0, size, 0) : 0;
  file->Close();
  return got;
}

bool NetQBFileWrite(QBFile* file, const void* data, uint32_t size, const char* user) {
  // Only remote files can be written. Any other QBFile yields false.
  auto* remote = dynamic_cast<NetQBFile*>(file);
  return remote != nullptr && remote->Write(data, size, user);
}

mmHandle NetQBFileCreate(mmHandle database, const char* tag) {
  if (database == mmHNULL || tag == nullptr) return mmHNULL;
  char full[cNETFILE_TAGSIZE];
  // A tag holding a colon is used as given. Any other tag gets the 8-character prefix coretag:, so
  // abc becomes coretag:abc, which is why its length limit is 8 smaller.
  if (std::strchr(tag, ':') != nullptr) {
    if (std::strlen(tag) >= sizeof full) {
      CoreAssertText(false, "strlen (tag) < sizeof (fd.tag)");
      return mmHNULL;
    }
    NetCopyText(full, tag, sizeof full);
  } else {
    if (std::strlen(tag) >= sizeof full - 8) {
      CoreAssertText(false, "strlen (tag) < sizeof (fd.tag) - 8");
      return mmHNULL;
    }
    std::snprintf(full, sizeof full, "coretag:%s", tag);
  }
  // The database stays locked and active only while its net data is copied into the new file.
  auto* vdb = static_cast<VDB*>(mmLock(database));
  vdb->Activate();
  mmHandle file = mmHNULL;
  // Yields a null handle when the database carries no net data.
  if (NetDatabaseData* db = NetDatabaseDataOf(vdb))
    file = MakeFile(db->sa, db->connection, db->dbHandle, db->cacheKey, db->fileCache, full);
  vdb->DeActivate();
  mmUnlock(database);
  return file;
}

mmHandle NetQBFileNoDBCreate(mmHandle sa, int connection, const char* tag) {
  if (tag == nullptr) return mmHNULL;
  if (std::strlen(tag) >= cNETFILE_TAGSIZE) {
    CoreAssertText(false, "strlen (tag) < sizeof (fd.tag)");
    return mmHNULL;
  }
  // The file has no database handle, key 0 and no cache, and its tag is used without a prefix.
  mmHandle file = MakeFile(sa, connection, 0, 0, mmHNULL, tag);
  // With no cache handle, Read goes to the server whatever the mode.
  static_cast<NetQBFile*>(mmLock(file))->D()->cacheMode = cNETFILE_NOCACHE;
  mmUnlock(file);
  return file;
}
