// The net database: one database of one server as a VDB.
#include "kuvclient/net/ndb.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/db/charset.h"
#include "lib/db/structidx.h"
#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/ipc/ipc.h"
#include "lib/util/miscutil.h"
#include "kuvclient/net/nqbfile.h"
#include "kuvclient/net/nutils.h"
#include "kuvclient/net/svaccess.h"

namespace {

bool gCheckRunning = false;  // a connection check or a list refresh is running
uint64_t gNextKey = 0;       // file-cache keys of the databases

void StoreText(Config* c, const char* tag, const char* text) {
  if (text && *text) ConfigStoreItem(c, tag, text, static_cast<uint32_t>(std::strlen(text) + 1));
}

// Items that hold what a live database owns (its structure-index records and compiled
// character maps): a copy would share them, and both databases would free them; a server's
// database tag of such a name is never stored.
bool OwnedItem(const char* tag) {
  return ut_strnicmp(tag, ":SI.", 4) == 0 || ut_stricmp(tag, ":HasStructureIndexes") == 0 ||
         ut_strnicmp(tag, "ct.", 3) == 0;
}

void CopyItems(Config* to, Config* from) {
  const char* value;
  uint32_t length;
  for (const char* tag = ConfigFirstItem(from, &value, &length); tag; tag = ConfigNextItem(from, &value, &length))
    if (!OwnedItem(tag)) ConfigStoreItem(to, tag, value, length);
}

// ---- open (263) ----

struct OpenContext {
  int state = SV_WAITING;
  uint32_t handle = 0;
};

bool OpenResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<OpenContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  if (FindRespRec(0) == RECORD_FOUND) {
    RESP_ITEM items[] = {{&c->handle, RESP_ULONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
  }
  c->state = SV_DONE;
  return true;
}

// ---- database information (265) ----

struct Item {
  CstsKeyword key;
  const char* tag;  // the DI item, or null for the values the callback works on
  uint16_t type;    // RESP_CONFIG or RESP_CONFIG1
};

const Item kFirstList[] = {
    {kwDBID, "L01", RESP_CONFIG},        {kwDBNAME, "L03", RESP_CONFIG},       {kwIPNAME, "L04", RESP_CONFIG},
    {kwPUBLISHER, "D23", RESP_CONFIG},   {kwDETAILS, "L18", RESP_CONFIG},      {kwDATESCOVERED, nullptr, 0},
    {kwCOPYRIGHT, "D25", RESP_CONFIG},   {kwSRECNAME, "D09", RESP_CONFIG},     {kwPRECNAME, "D10", RESP_CONFIG},
    {kwSFLDNAME, "D05", RESP_CONFIG},    {kwPFLDNAME, "D06", RESP_CONFIG},     {kwRFNAME, "L13", RESP_CONFIG},
    {kwNRECS, nullptr, 0},               {kwLIFO, ":55", RESP_CONFIG1},        {kwHOLDINGS, "!27", RESP_CONFIG1},
    {kwRECORDS, "!14", RESP_CONFIG1},    {kwFNEAR, "!15", RESP_CONFIG1},       {kwRTRUNC, "!16", RESP_CONFIG1},
    {kwLTRUNC, "!17", RESP_CONFIG1},     {kwWILDCARDS, "!18", RESP_CONFIG1},   {kwCASESENS, "!19", RESP_CONFIG1},
    {kwSNEAR, "!20", RESP_CONFIG1},      {kwWNEAR, "!21", RESP_CONFIG1},       {kwWSEQ, "!22", RESP_CONFIG1},
    {kwMARKHITS, "!23", RESP_CONFIG1},   {kwFULLTEXT, "!08", RESP_CONFIG1},    {kwTOC, "!10", RESP_CONFIG1},
    {kwRELEVANCE, "!24", RESP_CONFIG1},  {kwRELSORT, "!25", RESP_CONFIG1},     {kwFLDSORT, "!26", RESP_CONFIG1},
    {kwSORTFIELDS, "L21", RESP_CONFIG},  {kwSORTORDER, "L25", RESP_CONFIG},    {kwINACTIVITY, "D26", RESP_CONFIG},
    {kwMAXSESSION, "D27", RESP_CONFIG},  {kwCANPRINT, nullptr, 0},             {kwCANDOWNLOAD, "D11", RESP_CONFIG1},
    {kwSHOWDFLT, "D12", RESP_CONFIG},    {kwPRINTDFLT, "D13", RESP_CONFIG},    {kwDNLOADDFLT, "D14", RESP_CONFIG},
    {kwSRCHDFLT, "L24", RESP_CONFIG},    {kwTHESAURUS, "D18", RESP_CONFIG},    {kwTHYEAR, "D19", RESP_CONFIG},
    {kwTHTREE, "!03", RESP_CONFIG1},     {kwTHSUBHDG, "D08", RESP_CONFIG},     {kwTHEXPLODE, "D35", RESP_CONFIG1},
    {kwTHTERMDTL, "!04", RESP_CONFIG1},  {kwTHFIELD, "D20", RESP_CONFIG},
};
// Not asked of the maker's servers of VERSION 2 or less.
const Item kNewerItems[] = {{kwSHORTNAME, "L08", RESP_CONFIG}, {kwFAKENEAR, "D46", RESP_CONFIG1}};

const Item kMakerList[] = {
    {kwQB_DBSETID, "L07", RESP_CONFIG},     {kwQB_BITMAP, "D31", RESP_CONFIG1},  {kwQB_BUFFER, "D32", RESP_CONFIG1},
    {kwQB_ABSTRACT, "D36", RESP_CONFIG},    {kwQB_VMAPFROM, "L27", RESP_CONFIG}, {kwQB_VMAPTO, "L26", RESP_CONFIG},
    {kwQB_THSELPERM, "D34", RESP_CONFIG1},  {kwQB_CROSSREF, "!06", RESP_CONFIG1}, {kwQB_FOOTNOTES, "!09", RESP_CONFIG1},
    {kwQB_TABLES, "!07", RESP_CONFIG1},     {kwQB_GRAPHICS, "!13", RESP_CONFIG1}, {kwQB_PRINTLIM, "D21", RESP_CONFIG},
    {kwQB_DNLOADLIM, "D22", RESP_CONFIG},
};

constexpr size_t kFirstCount = sizeof kFirstList / sizeof kFirstList[0];
constexpr size_t kNewerCount = sizeof kNewerItems / sizeof kNewerItems[0];
constexpr size_t kMakerCount = sizeof kMakerList / sizeof kMakerList[0];
constexpr size_t kMostItems = kFirstCount + kNewerCount;

struct InfoContext {
  int state = SV_WAITING;
  Config* di;
  const Item* list;
  size_t count;
  const Item* extra;  // the newer items, or null
  // The values stored after working on them.
  char dates[80] = "";
  int32_t records = 0;
  int32_t canPrint = 0;
  uint16_t datesStatus = RESP_ABSENT, recordsStatus = RESP_ABSENT, canPrintStatus = RESP_ABSENT;
};

bool InfoResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<InfoContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  if (FindRespRec(0) != RECORD_FOUND) FollowErrorTrap(ecCstsMissing);
  RESP_ITEM items[kMostItems + 1];
  size_t n = 0;
  const auto add = [&](const Item& it) {
    if (it.key == kwDATESCOVERED)
      items[n++] = {c->dates, RespText(sizeof c->dates), 0, 0};
    else if (it.key == kwNRECS)
      items[n++] = {&c->records, RESP_LONG, 0, 0};
    else if (it.key == kwCANPRINT)
      items[n++] = {&c->canPrint, RESP_LONG, 0, 0};
    else
      items[n++] = {const_cast<char*>(it.tag), it.type, 0, 0};
  };
  for (size_t i = 0; i < c->count; ++i) add(c->list[i]);
  if (c->extra)
    for (size_t i = 0; i < kNewerCount; ++i) add(c->extra[i]);
  items[n] = {nullptr, RESP_END, 0, 0};
  RespConfigObject(c->di);
  UnpackRespRec(items);
  RespConfigObject(nullptr);
  for (size_t i = 0; i < n; ++i) {
    if (items[i].dest == c->dates) c->datesStatus = items[i].status;
    if (items[i].dest == &c->records) c->recordsStatus = items[i].status;
    if (items[i].dest == &c->canPrint) c->canPrintStatus = items[i].status;
  }
  c->state = SV_DONE;
  return true;
}

// ---- database tags (10100) ----

struct TagContext {
  int state = SV_WAITING;
  int next = 0;
  Config* di;
};

bool TagResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<TagContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  bool result = true;
  while (NetNextListRecord(c->next, &c->state, &result)) {
    char tag[128] = "", value[256] = "";
    RESP_ITEM items[] = {{tag, RespText(sizeof tag), 0, 0}, {value, RespText(sizeof value), 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    if (tag[0] && OwnedItem(tag)) {
      // The core keeps references of its own under these names: a server's value there
      // would be read as one.
      IPC_LogMsg(0, "Database tag '%s' of database %s from KUV server %s left out: the name is one the client keeps "
                 "for itself\n", tag, ConfigGetStringValue(c->di, "L01", ""), NetServerOfDatabase(c->di).c_str());
    } else if (tag[0]) {
      ConfigStoreItem(c->di, tag, value, static_cast<uint32_t>(std::strlen(value) + 1));
    }
    ++c->next;
  }
  return result;
}

// A failed precondition: asserts `text` and answers `result`.
template <class T>
T Refuse(const char* text, T result) {
  CoreAssertText(false, text);
  return result;
}
void Refuse(const char* text) { CoreAssertText(false, text); }

bool Answered(void* user, const CstsMsgHeader* h) {
  int* state = static_cast<int*>(user);
  if (*state == SV_WAITING) *state = h ? SV_DONE : SV_FAILED;
  return true;
}

// ---- the database ----

class NetDatabase final : public VDB {
 public:
  explicit NetDatabase(mmHandle data) {
    Type = cVDB_REMOTE;
    PrivateHandle = data;
  }

  NetDatabaseData* D() const { return static_cast<NetDatabaseData*>(mmGetPtr(PrivateHandle)); }

  VDB* GetMember(uint32_t index) override {
    if (!CoreAssertActive(this)) return nullptr;
    return index == 0 ? this : nullptr;
  }

  uint32_t Count() override { return 1; }

  bool AddMember(mmHandle) override {
    CoreNotOffered();
    return false;
  }

  bool CheckConnection() override {
    if (gCheckRunning) return true;
    gCheckRunning = true;
    NetDatabaseData* d = D();
    ServerAccess* sa = ServerAccessLock(d->sa);
    const bool alive = sa->IsConnected(d->connection);
    ServerAccessUnlock(sa);
    gCheckRunning = false;
    return alive;
  }

  int32_t FindMember(const char* id) override {
    if (ActivateCount == 0) return Refuse("vdb->ActivateCount > 0", cNOT_FOUND);
    const char* own = ConfigGetItem(DI, "L01");
    if (own == nullptr) return Refuse("L01", cNOT_FOUND);
    return id != nullptr && std::strcmp(own, id) == 0 ? 0 : cNOT_FOUND;
  }

  QBFile* OpenFile(const char*, const char* tag) override {
    if (!CoreAssertActive(this)) return nullptr;
    const mmHandle file = NetQBFileCreate(D()->self, tag);
    return file != mmHNULL ? static_cast<QBFile*>(mmGetPtr(file)) : nullptr;
  }

  mmHandle Clone() override;

  bool Activate() override {
    if (ActivateCount++ > 0) return true;
    NetDatabaseData* d = static_cast<NetDatabaseData*>(mmLock(PrivateHandle));
    Private = d;
    d->di = static_cast<Config*>(mmLock(d->diHandle));
    ConfigActivate(d->di);
    DI = d->di;
    Fields = Lock<FieldTable>(d->fields);
    Stopwords = Lock<SortedList>(d->stopwords);
    Dictionary = Lock<DC>(d->dc);
    Search = Lock<SE>(d->se);
    Records = Lock<RE>(d->re);
    Thes = Lock<Thesaurus>(d->thesaurus);
    Help = Lock<DBHelp>(d->help);
    Contents = Lock<TOC>(d->toc);
    Graphics = Lock<Graf>(d->graf);
    return true;
  }

  uint32_t DeActivate() override {
    if (!CoreDeActivateLast(this)) return ActivateCount;
    NetDatabaseData* d = D();
    for (mmHandle h : {d->graf, d->toc, d->help, d->thesaurus, d->re, d->se, d->dc, d->stopwords, d->fields})
      if (h != mmHNULL) mmUnlock(h);
    ClearParts();
    ConfigDeActivate(d->di);
    mmUnlock(d->diHandle);
    d->di = nullptr;
    mmUnlock(PrivateHandle);
    Private = nullptr;
    return 0;
  }

  void Destroy() override {
    if (ActivateCount != 0) return Refuse("vdb->ActivateCount == 0");
    NetDatabaseData* d = D();
    const bool opened = d->dbHandle != 0;
    if (opened && d->diHandle != mmHNULL) {
      Activate();
      VDBFreeTransformations(this);
      SITerminateStructureIndexInformation(DI);
      DeActivate();
    }
    DestroyParts(d);
    if (d->fileCache != mmHNULL) NetFileCacheUnshare(d->fileCache, d->cacheKey);
    d->fileCache = mmHNULL;
    if (d->sa != mmHNULL) {
      ServerAccess* sa = ServerAccessLock(d->sa);
      // A server given up or lost is sent nothing more, nor waited for again.
      if (opened && !NetServerAccessGivenUp(sa, d->connection)) {
        const int before = LastErrorCode();
        int state = SV_WAITING;
        {
          NetBusy busy(BUSY_CLOSE, sa, d->connection);
          CstsRequest r(CSTS_REQ_CLOSEDB);
          r.Number(kwDBHANDLE, static_cast<int32_t>(d->dbHandle));
          r.SendAndWait(sa, d->connection, 0, &state, Answered, &state);
        }
        if (before == 0) ClearError();  // the close never fails the destruction
      }
      ReleaseConnection(sa, d);
      ServerAccessUnlock(sa);
    }
    if (d->diHandle != mmHNULL) {
      Config* di = static_cast<Config*>(mmLock(d->diHandle));
      ConfigDestroy(di);
      mmUnlock(d->diHandle);
      mmFree(d->diHandle);
      d->diHandle = mmHNULL;
    }
    mmFree(PrivateHandle);
    PrivateHandle = mmHNULL;
    CoreObjectEnd(this);
  }

  // The connection goes back to the server access when the last database on it goes (a
  // database whose creation failed goes too).
  static void ReleaseConnection(ServerAccess* sa, NetDatabaseData* d) {
    if (d->connection <= 0) return;
    if (d->connectionUsers != mmHNULL) {
      auto* users = static_cast<uint32_t*>(mmLock(d->connectionUsers));
      const bool last = *users <= 1;
      if (!last) --*users;
      mmUnlock(d->connectionUsers);
      if (!last) {
        d->connectionUsers = mmHNULL;
        d->connection = 0;
        return;
      }
      mmFree(d->connectionUsers);
      d->connectionUsers = mmHNULL;
    }
    sa->Release(d->connection);
    d->connection = 0;
  }

 private:
  template <class T>
  static T* Lock(mmHandle h) {
    return h != mmHNULL ? static_cast<T*>(mmLock(h)) : nullptr;
  }

  template <class T>
  static void DestroyPart(mmHandle* h) {
    if (*h == mmHNULL) return;
    static_cast<T*>(mmLock(*h))->Destroy();
    mmFree(*h);
    *h = mmHNULL;
  }

  static void DestroyParts(NetDatabaseData* d) {
    DestroyPart<TOC>(&d->toc);
    DestroyPart<Graf>(&d->graf);
    DestroyPart<SE>(&d->se);
    DestroyPart<RE>(&d->re);
    DestroyPart<Thesaurus>(&d->thesaurus);
    DestroyPart<DC>(&d->dc);
    DestroyPart<DBHelp>(&d->help);
    DestroyPart<SortedList>(&d->stopwords);
    DestroyPart<FieldTable>(&d->fields);
  }
};

// A request of the creation went unanswered: it fails with `code`, or with the error of why
// when the server was lost or given up meanwhile (so that the caller knows the server has
// gone, not only this database) or its answer could not be read (the codec's reason).
[[noreturn]] void NotAnswered(int code) {
  const int why = LastErrorCode();
  if (why == ecCstsLost || CstsUnreadable(why)) FollowCurrentError(code);
  FollowErrorTrap(code);
}

// The work of creation that may fail; raises its error through the trap.
void OpenAndDescribe(ServerAccess* sa, NetDatabaseData* d) {
  Config* di = d->di;
  const int connection = d->connection;
  // 3. Who the server is.
  ServerInfo info;
  if (!ReadServerInfo(sa, connection, &info)) FollowCurrentError(ecNetNoServerInfo);
  d->maker = std::strcmp(info.prefix, "QB$") == 0;
  d->version = info.version;

  // 4. Log in and open.
  UserLogin(sa, connection, nullptr, nullptr, nullptr);
  // A login that failed is the open's to find (refused, or its server lost): what it left is
  // not the open's error.
  if (LastErrorCode() != 1) ClearError();
  const char* dbid = ConfigGetItem(di, "L01");
  if (dbid == nullptr) {
    CoreAssertText(false, "dbid");
    FollowErrorTrap(ecNetNotOpened);
  }
  {
    OpenContext c;
    NetBusy busy(BUSY_OPEN, sa, connection);
    CstsRequest r(CSTS_REQ_OPENDB);
    r.Text(kwDBID, dbid);
    const int32_t syntax = ConfigGetNumericValue(di, ":N02", 0);
    if (syntax != 0) r.Number(kwRECORDSYNTAX, syntax);
    r.Want({kwDBHANDLE});
    r.SendAndWait(sa, connection, 0, &c, OpenResponse, &c.state);
    // A handle read from an answer that then failed to unpack is not taken.
    d->dbHandle = c.state == SV_DONE ? c.handle : 0;
  }
  if (d->dbHandle == 0) NotAnswered(ecNetNotOpened);

  // 5. The database information.
  {
    InfoContext c;
    c.di = di;
    c.list = kFirstList;
    c.count = kFirstCount;
    c.extra = (d->maker && d->version <= 2) ? nullptr : kNewerItems;
    {
      NetBusy busy(BUSY_OPEN, sa, connection);
      CstsRequest r(CSTS_REQ_DBINFO);
      r.Number(kwDBHANDLE, static_cast<int32_t>(d->dbHandle));
      r.Want({kFirstList[0].key});
      for (size_t i = 1; i < kFirstCount; ++i) r.Want(kFirstList[i].key);
      if (c.extra)
        for (size_t i = 0; i < kNewerCount; ++i) r.Want(c.extra[i].key);
      r.SendAndWait(sa, connection, 0, &c, InfoResponse, &c.state);
    }
    if (c.state != SV_DONE) NotAnswered(ecNetNoDBInfo);
    if (c.datesStatus == RESP_STORED || c.datesStatus == RESP_CUT) {
      if (char* dash = std::strchr(c.dates, '-')) *dash = 0;
      StoreText(di, "L17", c.dates);
    }
    if (c.recordsStatus == RESP_STORED) {
      ConfigStoreNumericValue(di, "D01", c.records);
      ConfigStoreNumericValue(di, "D53", c.records);
    }
    if (c.canPrintStatus == RESP_STORED && c.canPrint != 0) StoreText(di, "!05", "1");
    ConfigStoreNumericValue(di, "D54", 1);
  }

  // 6. The maker's own information and the database tags.
  if (d->maker) {
    InfoContext c;
    c.di = di;
    c.list = kMakerList;
    c.count = kMakerCount;
    c.extra = nullptr;
    {
      NetBusy busy(BUSY_OPEN, sa, connection);
      CstsRequest r(CSTS_REQ_DBINFO);
      r.Number(kwDBHANDLE, static_cast<int32_t>(d->dbHandle));
      r.Want({kMakerList[0].key});
      for (size_t i = 1; i < kMakerCount; ++i) r.Want(kMakerList[i].key);
      r.SendAndWait(sa, connection, 0, &c, InfoResponse, &c.state);
    }
    if (c.state != SV_DONE) NotAnswered(ecNetNoMakerInfo);
    if (ConfigGetItem(di, "D18") != nullptr) ConfigStoreNumericValue(di, "!01", 1);
    if (d->version < 9) StoreText(di, "C00.ALL", "pc-437");
    TagContext t;
    t.di = di;
    {
      NetBusy busy(BUSY_OPEN, sa, connection);
      CstsRequest r(CSTS_REQ_DBTAGS);
      r.Number(kwDBHANDLE, static_cast<int32_t>(d->dbHandle));
      r.Want({kwTAG, kwVALUE});
      r.SendAndWait(sa, connection, 0, &t, TagResponse, &t.state);
    }
    if (t.state != SV_DONE) NotAnswered(ecNetNoMakerInfo);
  }

  // 7, 8. The shared file cache; no table of contents from old servers.
  d->fileCache = NetFileCacheShare();
  if (d->version <= 6 && ConfigGetNumericValue(di, "!10", 0) != 0) ConfigStoreNumericValue(di, "!10", 0);

  // 9. The parts, in this order.
  struct {
    mmHandle* handle;
    mmHandle (*create)(NetDatabaseData*);
  } const parts[] = {{&d->help, NetDBHelpCreate}, {&d->fields, NetFieldTableCreate}, {&d->stopwords, NetStopwordsCreate},
                     {&d->re, NetRECreate},       {&d->dc, NetDCCreate},           {&d->thesaurus, NetThesaurusCreate},
                     {&d->se, NetSECreate},       {&d->graf, NetGrafCreate},       {&d->toc, NetTOCCreate}};
  for (const auto& p : parts) {
    *p.handle = p.create(d);
    if (*p.handle == mmHNULL) FollowErrorTrap(ecOutOfMemory);  // a creator fails for want of memory only
    // A server given up meanwhile is asked nothing more: the database fails with it (in the
    // words of its time-out, when that gave it up).
    if (NetServerAccessGivenUp(sa, connection)) {
      if (LastErrorCode() == ecCstsLost) NextErrorTrap();
      FollowErrorTrap(ecCstsLost);
    }
  }
  // A part keeps what it read before its request went unanswered, but a database whose
  // server was lost meanwhile serves nothing more.
  if (LastErrorCode() == ecCstsLost) FollowCurrentError(ecCstsLost);
}

// Makes a database on the connection; `users` is the connection count of the database being
// cloned, or null for a database of its own connection.
mmHandle Create(ServerAccess* sa, int connection, mmHandle info, mmHandle users) {
  if (sa == nullptr || info == mmHNULL) return mmHNULL;
  Config* entry = static_cast<Config*>(mmLock(info));
  ConfigActivate(entry);
  const bool database = ConfigGetNumericValue(entry, "L32", 1) != 0;
  ConfigDeActivate(entry);
  if (!database) {
    mmUnlock(info);
    if (users == mmHNULL && connection > 0) sa->Release(connection);  // nothing leaks
    return mmHNULL;
  }
  ConfigActivate(entry);
  const mmHandle dataHandle = mmAlloc(sizeof(NetDatabaseData), mmBLOCK | mmZERO, cNETDB_DATA_CATEGORY, 0);
  const mmHandle self = CoreObjectCreate<NetDatabase>(cNETDB_CATEGORY, dataHandle);
  auto* d = static_cast<NetDatabaseData*>(mmLock(dataHandle));
  d->self = self;
  d->privateHandle = dataHandle;
  d->sa = sa->self;
  d->connection = connection;
  d->cacheKey = ++gNextKey;
  // The connection is counted from the start, so that a failed creation gives it back only
  // when no other database (the one cloned) still uses it.
  if (users == mmHNULL) users = mmAlloc(sizeof(uint32_t), mmBLOCK | mmZERO, cNETDB_DATA_CATEGORY, 0);
  ++*static_cast<uint32_t*>(mmLock(users));
  mmUnlock(users);
  d->connectionUsers = users;
  d->diHandle = ConfigCreate();
  d->di = static_cast<Config*>(mmLock(d->diHandle));
  ConfigActivate(d->di);
  CopyItems(d->di, entry);
  ConfigDeActivate(entry);
  mmUnlock(info);

  // An error another step left is not this creation's: put aside while the database is
  // made (so that what the creation follows is its own), and back once it is made.
  const int error = LastErrorCode() != 1 ? LastErrorCode() : 0;
  const std::string errorText = error != 0 ? LastErrorText() : "";
  if (error != 0) ClearError();
  const bool failed = ErrorTrapFollowed([&] { OpenAndDescribe(sa, d); });
  if (failed) {
    // The error is raised again after the clean-up, with the message it had.
    const int code = LastErrorCode();
    const std::string message = LastErrorText();
    ConfigDeActivate(d->di);
    mmUnlock(d->diHandle);
    d->di = nullptr;
    auto* vdb = static_cast<NetDatabase*>(mmLock(self));
    vdb->Destroy();
    mmFree(self);
    ClearError();
    if (code != 0) SetErrorText(code, message.c_str());
    else SetError(ecNetNotOpened);
    return mmHNULL;
  }
  if (error != 0 && LastErrorCode() == 0) SetErrorText(error, errorText.c_str());
  // 10.
  ConfigStoreItem(d->di, ":N03", &d->sa, sizeof d->sa);
  ConfigStoreItem(d->di, ":N04", &d->connection, sizeof d->connection);
  SIInitializeStructureIndexInformation(d->di);
  ConfigDeActivate(d->di);
  mmUnlock(d->diHandle);
  d->di = nullptr;
  mmUnlock(dataHandle);
  return self;
}

mmHandle NetDatabase::Clone() {
  if (ActivateCount == 0) return Refuse("vdb->ActivateCount > 0", mmHNULL);
  NetDatabaseData* d = D();
  ServerAccess* sa = ServerAccessLock(d->sa);
  const mmHandle clone = Create(sa, d->connection, d->diHandle, d->connectionUsers);
  ServerAccessUnlock(sa);
  return clone;
}

}  // namespace

mmHandle NetDatabaseCreate(ServerAccess* sa, int connection, mmHandle info) {
  return Create(sa, connection, info, mmHNULL);
}

NetDatabaseData* NetDatabaseDataOf(VDB* vdb) {
  auto* db = dynamic_cast<NetDatabase*>(vdb);
  return db != nullptr ? db->D() : nullptr;
}

bool NetConnectionCheckRunning(void) { return gCheckRunning; }
void NetSetConnectionCheckRunning(bool running) { gCheckRunning = running; }
