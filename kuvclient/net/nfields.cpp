// The field table (request 266) and the stopword list (request 267) of a net database,
// filled once when the database is made: a generic field table and a sorted list over a
// string array.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/errtrap.h"
#include "lib/ipc/ipc.h"
#include "lib/util/sarray.h"
#include "lib/util/sortlist.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nutils.h"
#include "kuvclient/net/svaccess.h"

namespace {

// Sent as kwMAXRECS with kwFIRST 1, so each request below asks for the whole list from its first
// record.
constexpr int32_t kAllRecords = 32767;

// Kind of a field from its DATATYPE letters: the last of A, N, M, C read wins.
uint32_t KindOf(const char* type) {
  // At most three letters are read, stopping at a zero byte: "AN" gives 1, "NA" gives 0, and an
  // empty or unlisted type stays 0.
  uint32_t kind = 0;
  for (int i = 0; i < 3 && type[i]; ++i) switch (type[i]) {
      case 'A': kind = 0; break;
      case 'N': kind = 1; break;
      case 'M': kind = 3; break;
      case 'C': kind = 4; break;
      default: break;
    }
  return kind;
}

// Swaps the server's index codes 1 and 2, keeps 3, and maps every other value, 0 included, to 0.
uint32_t IndexKindOf(int32_t index) {
  switch (index) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 3;
    default: return 0;
  }
}

// The state is what SendAndWait polls; `next` counts the records consumed and is also reported in
// the failure reason.
struct FieldContext {
  int state = SV_WAITING;
  int next = 0;
  int32_t counter = 0;  // Ids of the "H" and "F" fields
  FieldTable* table;
  std::string refusal;  // the server's error answer, in words
};

// A null header goes to CstsNoAnswer; an error message keeps its words and returns false; a
// message without the response bit returns true unread; a response unpacks its remaining records
// into the table.
bool FieldResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<FieldContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (h->msgtype == CSTS_MSG_ERROR) {
    // Its words are kept for the reason; the engine reports it as any other error.
    char um[80] = "", dm[80] = "";
    const int code = CstsGetErrorText(um, dm);
    c->refusal = CstsServerErrorWords(code, um, dm);
    return false;
  }
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  bool result = true;
  // `next` lives in the context, so records of a later message carry on the count from where the
  // previous one stopped.
  while (NetNextListRecord(c->next, &c->state, &result)) {
    char fldType[8] = "", abbrev[13] = "", show[13] = "", name[81] = "", dataType[4] = "", mask[13] = "",
         help[23] = "", thesaurus[17] = "";
    uint8_t hidden = 0, showIdx = 0, display = 0, canPrint = 0, canDownload = 0, fullText = 0, search = 0, fldSearch = 0,
            snear = 0, wnear = 0, wseq = 0, alpha = 0, numbers = 0, normalised = 0, integer = 0, ixStop = 0, limit = 0,
            universal = 0, multiple = 0, range = 0, doublePost = 0, sentPost = 0, sentInst = 0, wordInst = 0;
    int32_t index = 0;
    uint16_t sentences = 0;
    RespHandle members{mmHNULL, nullptr, 0};
    // The items name the fields in the same order as the request's Want list in
    // NetFieldTableCreate; text sizes bound each copy, including the terminating zero.
    RESP_ITEM items[] = {{fldType, RespText(sizeof fldType), 0, 0},
                         {abbrev, RespText(sizeof abbrev), 0, 0},
                         {show, RespText(sizeof show), 0, 0},
                         {name, RespText(sizeof name), 0, 0},
                         {dataType, RespText(sizeof dataType), 0, 0},
                         {mask, RespText(sizeof mask), 0, 0},
                         {help, RespText(sizeof help), 0, 0},
                         {&hidden, RESP_BOOL, 0, 0},
                         {&showIdx, RESP_BOOL, 0, 0},
                         {&display, RESP_BOOL, 0, 0},
                         {&canPrint, RESP_BOOL, 0, 0},
                         {&canDownload, RESP_BOOL, 0, 0},
                         {&fullText, RESP_BOOL, 0, 0},
                         {&search, RESP_BOOL, 0, 0},
                         {&fldSearch, RESP_BOOL, 0, 0},
                         {&snear, RESP_BOOL, 0, 0},
                         {&wnear, RESP_BOOL, 0, 0},
                         {&wseq, RESP_BOOL, 0, 0},
                         {&alpha, RESP_BOOL, 0, 0},
                         {&numbers, RESP_BOOL, 0, 0},
                         {&normalised, RESP_BOOL, 0, 0},
                         {&integer, RESP_BOOL, 0, 0},
                         {&ixStop, RESP_BOOL, 0, 0},
                         {&index, RESP_LONG, 0, 0},
                         {&limit, RESP_BOOL, 0, 0},
                         {&universal, RESP_BOOL, 0, 0},
                         {&multiple, RESP_BOOL, 0, 0},
                         {thesaurus, RespText(sizeof thesaurus), 0, 0},
                         {&members, RESP_HANDLE, 0, 0},
                         {&range, RESP_BOOL, 0, 0},
                         {&doublePost, RESP_BOOL, 0, 0},
                         {&sentences, RESP_WORD, 0, 0},
                         {&sentPost, RESP_BOOL, 0, 0},
                         {&sentInst, RESP_BOOL, 0, 0},
                         {&wordInst, RESP_BOOL, 0, 0},
                         {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);

    FieldInfo f{};
    f.Type = cDATABASEFIELD;
    NetCopyText(f.Name, abbrev, 13);
    NetCopyText(f.Label, show, sizeof f.Label);
    NetCopyText(f.Description, name, sizeof f.Description);
    NetCopyText(f.Mask, mask, sizeof f.Mask);
    NetCopyText(f.ThesaurusName, thesaurus, sizeof f.ThesaurusName);
    NetCopyText(f.HelpTag, help, sizeof f.HelpTag);
    // The wire value 255 becomes all ones; any other count is kept as is, e.g. 3 stays 3.
    f.Carried1[0] = sentences == 255 ? 0xFFFFFFFFu : sentences;
    // The field named HITS is a hit field whatever its DATATYPE says.
    f.Kind = std::strcmp(f.Name, "HITS") == 0 ? cHITFIELD : KindOf(dataType);
    f.IndexKind = IndexKindOf(index);
    uint32_t flags = 0;
    // Display sets two table bits, 0x1 and 0x8; each other flag maps to a single bit.
    if (display) flags |= 0x1 | 0x8;
    if (canPrint) flags |= 0x2;
    if (canDownload) flags |= 0x4;
    if (showIdx) flags |= 0x10;
    if (search) flags |= 0x20;
    if (limit) flags |= 0x40;
    if (range) flags |= 0x80;
    if (fullText) flags |= 0x200;
    if (universal) flags |= 0x400;
    if (sentPost) flags |= 0x800;
    if (hidden) flags |= 0x1000;
    if (ixStop) flags |= 0x2000;
    if (doublePost) flags |= 0x4000;
    if (sentInst) flags |= 0x10000;
    if (wordInst) flags |= 0x20000;
    if (std::strcmp(fldType, "H") == 0) flags |= 0x40000;
    if (numbers) flags |= 0x80000;
    if (alpha) flags |= 0x100000;
    if (multiple) flags |= 0x200000;
    f.Flags = flags;
    // Only "H" and "F" fields get ids, numbered 1, 2, 3 in arrival order across all messages;
    // every other field gets 0.
    f.Id = (std::strcmp(fldType, "H") == 0 || std::strcmp(fldType, "F") == 0) ? ++c->counter : 0;
    // A full-text field covers 256 to 32767; any other covers only its own id, e.g. the second H
    // or F field gets 2 to 2 and the rest 0 to 0.
    if (flags & cFIELD_FULLTEXT) {
      f.LowNumber = 256;
      f.HighNumber = 32767;
    } else {
      f.LowNumber = f.HighNumber = static_cast<uint32_t>(f.Id);
    }
    // The member names as a text (the raw bytes need not end with a zero).
    if (members.handle != mmHNULL && members.length > 0) {
      f.Members = mmAlloc(members.length + 1, mmBLOCK, cNET_CATEGORY, 0);
      char* m = static_cast<char*>(mmLock(f.Members));
      std::memcpy(m, members.address, members.length);
      m[members.length] = 0;
      mmUnlock(f.Members);
    }
    // Runs only after the member bytes have been copied out of `members`.
    DestroyRespRec(items);
    c->table->AddField(&f);
    if (f.Members != mmHNULL) mmFree(f.Members);
    ++c->next;
  }
  return result;
}

// The same record count and wait state as FieldContext, filling a string array instead of a table.
struct StopwordContext {
  int state = SV_WAITING;
  int next = 0;
  SArray* words;
};

bool StopwordResponse(void* user, const CstsMsgHeader* h) {
  auto* c = static_cast<StopwordContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  bool result = true;
  while (NetNextListRecord(c->next, &c->state, &result)) {
    char word[111] = "";
    RESP_ITEM items[] = {{word, RespText(sizeof word), 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    // Each word is stored at its record index, so the array follows the order the server sent
    // before the sort below.
    SArraySet(c->words, static_cast<uint32_t>(c->next), word);
    ++c->next;
  }
  return result;
}

}  // namespace

// Fills the table with the field list while the table and the database help are active and the
// server access is locked, then returns the handle even when the list was not fully read. Any
// fields already added stay, and the reason is stored under cNET_FIELDS_UNREAD.
mmHandle NetFieldTableCreate(NetDatabaseData* db) {
  const char* setId = ConfigGetItem(db->di, "L07");
  const mmHandle handle = GenericFieldTableCreate(setId, db->di);
  auto* table = static_cast<FieldTable*>(mmLock(handle));
  table->Activate();
  DBHelp* help = db->help != mmHNULL ? static_cast<DBHelp*>(mmLock(db->help)) : nullptr;
  if (help) help->Activate();
  ServerAccess* sa = ServerAccessLock(db->sa);
  FieldContext c;
  c.table = table;
  {
    NetBusy busy(BUSY_OPEN, sa, db->connection);
    CstsRequest r(CSTS_REQ_FIELDS);
    r.Number(kwDBHANDLE, static_cast<int32_t>(db->dbHandle));
    r.Number(kwFIRST, 1);
    r.Number(kwMAXRECS, kAllRecords);
    r.Want({kwFLDTYPE,     kwFLDABBREV,  kwSHOWABBREV,    kwFLDNAME,      kwDATATYPE,    kwMASK,
            kwHELPTAG,     kwHIDDEN,     kwSHOWIDX,       kwDISPLAY,      kwCANPRINT,    kwCANDOWNLOAD,
            kwFULLTEXT,    kwSEARCH,     kwFLDSEARCH,     kwSNEAR,        kwWNEAR,       kwWSEQ,
            kwALPHA,       kwNUMBERS,    kwNORMALISED,    kwINTEGER,      kwIXSTOPW,     kwINDEX,
            kwLIMIT,       kwUNIVERSAL,  kwMULTIPLE,      kwTHESAURUS,    kwMEMBERLIST,  kwQB_RANGE,
            kwQB_DOUBLEPOST, kwQB_SENTENCES, kwQB_SENTPOST, kwQB_SENTINST, kwQB_WORDINST});
    // The fields go through FieldResponse; c.state tells afterwards whether the list ended
    // (SV_DONE).
    r.SendAndWait(sa, db->connection, CSTS_RQ_ERRORS, &c, FieldResponse, &c.state);
  }
  ServerAccessUnlock(sa);
  // Deleted before the check below, so a reason copied from another database never outlives a
  // successful read.
  ConfigDeleteItem(db->di, cNET_FIELDS_UNREAD);  // a clone's copy of the item it was made from
  // The reason is the server's refusal words, else the last error's text, else its code in hex,
  // else "no answer"; e.g. code 0x1f with no text and 12 fields read gives "error 0x1f (12 fields
  // read)". The stored size counts the terminating zero.
  if (c.state != SV_DONE) {
    std::string why = c.refusal;
    if (why.empty()) {
      // The error's text names its code ("FB09 CSTS record has a wrong trailing length").
      const int code = LastErrorCode();
      const char* msg = code != 0 ? LastErrorMsg() : nullptr;
      char hex[24];
      std::snprintf(hex, sizeof hex, "error 0x%x", static_cast<unsigned>(code));
      why = msg != nullptr && *msg != '\0' ? std::string(msg) : code != 0 ? std::string(hex) : std::string("no answer");
    }
    if (c.next > 0) why += " (" + std::to_string(c.next) + " fields read)";
    ConfigStoreItem(db->di, cNET_FIELDS_UNREAD, why.c_str(), static_cast<uint32_t>(why.size() + 1));
  }
  if (help) {
    help->DeActivate();
    mmUnlock(db->help);
  }
  table->DeActivate();
  mmUnlock(handle);
  return handle;
}

// Reads the stopwords into a string array under the locked server access, logs a list that could
// not be read, and sorts and unduplicates whatever was read before the sorted list is built over
// it.
mmHandle NetStopwordsCreate(NetDatabaseData* db) {
  SArray words;
  SArrayPtrCreate(&words);
  SArrayActivate(&words);
  ServerAccess* sa = ServerAccessLock(db->sa);
  StopwordContext c;
  c.words = &words;
  {
    NetBusy busy(BUSY_OPEN, sa, db->connection);
    CstsRequest r(CSTS_REQ_STOPWORDS);
    r.Number(kwDBHANDLE, static_cast<int32_t>(db->dbHandle));
    r.Number(kwFIRST, 1);
    r.Number(kwMAXRECS, kAllRecords);
    r.Want({kwSTOPWORD});
    // Taken before sending, so the ending checked below belongs to this request and not to an
    // earlier one.
    const uint32_t id = CstsCurrentRequestId();
    r.SendAndWait(sa, db->connection, 0, &c, StopwordResponse, &c.state);
    // The database goes on with the stopwords read; a list that could not be read is told.
    const CstsEnding ending = CstsLastEnding();
    // Logged only when the list did not finish, the last ending is this request's and it reports
    // an unreadable answer; c.next is the number of words already kept.
    if (c.state != SV_DONE && ending.reqID == id && ending.kind == CSTS_ENDED_UNREADABLE)
      IPC_LogMsg(0, "Stopword list of database %s from KUV server %s could not be read: %s (%d stopwords kept)\n",
                 ConfigGetStringValue(db->di, "L01", ""), NetServerOfDatabase(db->di).c_str(),
                 CstsTrapText(ending.code).c_str(), c.next);
  }
  ServerAccessUnlock(sa);
  // The look-up searches the keys by halves: a server need not send them sorted, or once.
  SArraySortUnique(&words, SArrayQcompare);
  SArrayDeActivate(&words);
  return SortedListCreate(words, nullptr);
}
