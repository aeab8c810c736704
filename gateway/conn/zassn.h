// The association object of a connection handler: what Init agreed (user, version,
// options, message sizes), the pending bib-1 diagnostic, and the core objects that serve
// the association (database list, group database "ALL" with its record sorter, record
// mapper), plus the Init, Search and Present request handlers.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/mm.h"
#include "lib/util/config.h"
#include "z3950/codec/codec.h"
#include "z3950/codec/pdu.h"
#include "z3950/codec/value.h"

class DBList;
class VDB;
struct ResultSet;

inline constexpr int cINIT_USER_MAX = 16;   // characters of the KUV user name and password
inline constexpr int cOPTION_BITS = 15;

// Default ceiling of a record's text buffer (configuration item maxrecordbuffer): whatever
// sizes a client's Init names, no record buffer grows beyond it.
inline constexpr int32_t cDEFAULT_RECORD_BUFFER = 1 << 20;
// The Explain database's label by default (configuration item explaindb).
inline constexpr const char* cDEFAULT_EXPLAIN_LABEL = "#Z39";
inline constexpr const char* cEXPLAIN_NAME = "IR-Explain-1";

// Login failure kinds of the Init.
enum LoginFailure {
  kLoginOk = 0,
  kLoginInvalidUser = 1,
  kLoginBadPassword = 2,
  kLoginBusyOrExpired = 3,
  kLoginError = 4,
  kLoginNoServerAccess = 5,
  kLoginNoServer = 6,        // no KUV server configured, or none could be reached
};

struct ZAssnState {
  int state = 0;                      // 0 before Init, 1 accepted, 13 refused
  int version = 0;                    // 0 version 1, 1 version 2, 2 version 3
  bool options[cOPTION_BITS] = {};    // agreed option bits
  int32_t preferredMessageSize = 0;
  int32_t exceptionalRecordSize = 0;
  int32_t hits = 0;                   // of the current result set
  char* diagnostic = nullptr;         // pending bib-1 code ("%d"), or none
  bool explain = false;               // the current databases are the Explain database
  ResultSet* current = nullptr;       // current result set of the pool, or none
};

struct ZAssnBackEnd {
  mmHandle dbListHandle = mmHNULL;
  DBList* dbList = nullptr;
  mmHandle groupHandle = mmHNULL;
  VDB* group = nullptr;
  mmHandle sorterHandle = mmHNULL;
  void* sorter = nullptr;             // RecordSorter over the group's search engine
  mmHandle mapperHandle = mmHNULL;
  void* mapper = nullptr;             // RMapper, made at an accepted Init
  bool mapperOpen = false;
  std::string mapperLabel;            // database the mapper is open for
  std::string mapperRefusal;          // the database and reason of the mapping failure logged last
  std::map<std::string, std::string> mapperNotes;  // each database's mapping note this handler met last
  // Databases of the association whose field table could not be read (logged once each):
  // the reason, naming the server.
  std::map<std::string, std::string> fieldsUnread;
};

struct ZAssn {
  ZAssnState st;
  ZAssnBackEnd be;
  Config* attributeMap = nullptr;     // "kuvzbib1.cfg"
  std::string explainLabel = cDEFAULT_EXPLAIN_LABEL;
  int32_t recordBufferCap = cDEFAULT_RECORD_BUFFER;
  std::string user;                   // KUV user of the association
  std::string password;
  uint32_t ActivateCount = 0;
};

// The association of this handler process.
ZAssn& Assn();
void SetAssnDiagnostic(int code);
int AssnDiagnostic();

// ---- Init --------------------------------------------------------------------------

// Who logs in to the KUV servers, from the Init's idAuthentication.
struct InitCredentials {
  bool given = false;      // the Init named a user (any form but none)
  std::string user;
  std::string password;
  bool tooLong = false;    // the user or the password is longer than cINIT_USER_MAX
  bool control = false;    // the user or the password holds a NUL or another control byte
};
// The text forms "user" and "user/password", the idPass form (userId, password; the group
// id is not used) and anonymous ("anonymous", no password). Other forms and none: no user.
InitCredentials CredentialsFromInit(const z3950::IdAuthentication* auth);
// The option bits the gateway agrees to of those asked for: search, present, delSet, scan,
// sort, level-1 and level-2 segmentation, namedResultSets.
void AgreeOptions(const AsnBits* asked, bool agreed[cOPTION_BITS]);
// Protocol version index: 2 when version 3 is offered, else 1 for version 2, else 0.
int VersionIndex(const AsnBits* offered);

// Request handlers (answers sent with SendPdu).
bool ZInit(AVal* pdu);
bool ZSearch(AVal* pdu);
bool ZPresent(AVal* pdu);
bool ZSort(AVal* pdu);
bool ZDeleteResultSet(AVal* pdu);
bool ZClose(AVal* pdu);
bool ZTriggerResourceControl(AVal* pdu);
bool ZScan(AVal* pdu);
// Failures for a request that does not decode (ZUnreadableHandler, connhandler.h), with
// cTOO_DEEP_INFO or cUNREADABLE_INFO as additional information: a Search nested too
// deeply gets 6 "Too many boolean operators", one whose query is of a type that the
// gateway cannot read 107 "Query type not supported" (no additional information), one
// whose type-1 or type-101 query does not decode 108 "Malformed query" with the decoder's
// reason, any other 3 "unsupported search"; a Present 100 "Unspecified error"; a Scan 228 "Scan:
// malformed scan"; a Sort 237 "Sort: illegal sort"; a DeleteResultSet the status
// systemProblemAtTarget with the information as its deleteMessage.
bool ZSearchUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure);
bool ZPresentUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure);
bool ZScanUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure);
bool ZSortUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure);
bool ZDeleteResultSetUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure);
inline constexpr const char* cTOO_DEEP_INFO = "request too complex: nested too deeply to be read";
inline constexpr const char* cUNREADABLE_INFO = "request not readable: malformed or of a form not served";
inline const char* UnreadableInfo(const PduCodec::Failure& failure) {
  return failure.tooDeep ? cTOO_DEEP_INFO : cUNREADABLE_INFO;
}
// Scan term normalisation, after the term is put in the databases' character set
// `charset` (TermInCharset, zquery.h): each run of blanks, commas, hyphens and full stops
// becomes one "-"; letters and digits of index words (lib/pack/words.h) stay, an accented
// letter as its base letter in upper case ("müller" gives "mUller"); a character that ends
// an index word ends the term; any other is left out ("baker's" gives "bakers"); at most
// 200 characters. 0, or 229 (not a text term) or 228 (nothing left).
int NormalizeScanTerm(const z3950::Term* term, std::string* out, std::string_view charset = {});

// A response PDU of choice `choice` whose body `*rs`, new, stands in `member` of the PDU's
// choice and answers the request of `referenceId`.
template <class Response>
z3950::PDU* ResponsePdu(decltype(z3950::PDU::choiceId) choice, Response* decltype(z3950::PDU::a)::*member,
                        AsnOcts* referenceId, Response** rs) {
  z3950::PDU* out = NewValue<z3950::PDU>();
  out->choiceId = choice;
  *rs = NewValue<Response>();
  out->a.*member = *rs;
  (*rs)->referenceId = referenceId;
  return out;
}

// The bytes of an OCTET STRING (or string type) value; empty when absent.
inline std::string OctsText(const AsnOcts* o) {
  return o == nullptr || o->octs == nullptr ? std::string() : std::string(o->octs, o->octetLen);
}
// A DiagRec holding the pending diagnostic (which it clears), for Sort and Scan answers.
z3950::DiagRec* PendingDiagRec();

struct QueryContext;
// Makes the group database for the names: 0 the same group, 1 a new one, -1 refused with
// the diagnostic set.
int AssnSelectDatabases(const std::vector<std::string>& names);
// A query context over the association's attribute map, group fields and stored sets.
QueryContext AssnQueryContext();

// The association's result-set pool (between ZAssnBegin and ZAssnEnd).
class ResultSetPool;
ResultSetPool& AssnPool();
// Sorts the servers' current result by the key text ("TI,a,AU,d"; empty: the servers'
// own order) over the current set's hits. False, with the diagnostic set and the cause
// logged (AssnStepFailed), when the sort could not be made.
bool ApplySortKeys(ZAssn& a, const std::string& keys);
// A step that failed with core error `code`: a request the handler gave up (1) is logged
// as cancelled with the handler's reason, and a stop is told as such (diagnostic 2); a KUV
// server lost or not answering (0xFB23), or answering what the CSTS codec cannot read (0xFB00 to
// 0xFB19), is diagnostic 109 naming the servers of the group's databases, anything else
// `otherwise`; logged as "<what> (error 0x...): ...". The lost-connection code stays set
// (and is set when the server was given up for an answer it could not read), so that the
// association ends once the answer is sent.
void AssnStepFailed(const std::string& what, int code, int otherwise);
// The KUV servers given up while in use (lost, or what they sent could not be read),
// "NAME (ADDRESS), ..." (without `withAddress`, "NAME, ...": what a client may be told);
// the servers of the group's databases when the server access marked none; before any
// group, the servers that are down, else every server.
std::string AssnLostServers(bool withAddress);
// Ends an association whose KUV server was lost: logs "association ended: KUV server ...
// lost" with its address and, when the association is open at version 3, sends a Close
// (systemProblem) that names the server by its name alone.
void ZCloseServerLost();
// Ends an association that a stop of the gateway ends: at version 3 a Close (shutdown)
// that says so.
void ZCloseStopping();
// The last error a KUV server answered with, in words ("Server error 27: the search cannot
// be read ..."), when it is the one the error state holds; taken once (empty after).
std::string TakeServerErrorText();

// Called by the connection handler around one association.
void ZAssnBegin();
void ZAssnEnd();
// Ends the process's access to the KUV servers that the first Init made, so that the next
// association of a process that serves one after another (-C) makes its own.
void ZEndServerAccess();
