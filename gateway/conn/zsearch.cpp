// Search and Present: the association's group database over the chosen KUV databases,
// running DXP queries on its search engine, the result-set pool, and records fetched from
// the group's record extractor in the syntax the client asks for.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "lib/db/group/groupdb.h"
#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/recmap/recmappr.h"
#include "lib/db/rsort.h"
#include "lib/util/tconfig.h"
#include "gateway/conn/connhandler.h"
#include "gateway/conn/gwshared.h"
#include "gateway/conn/zassn.h"
#include "gateway/conn/zpresent.h"
#include "gateway/conn/zquery.h"
#include "gateway/conn/zresult.h"
#include "lib/ipc/ipc.h"
#include "lib/platform/names.h"
#include "lib/platform/trustread.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/svaccess.h"
#include "z3950/codec/asn1text.h"
#include "z3950/codec/diag.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/value.h"

using namespace z3950;

namespace {

constexpr int cDIAG_TEMPORARY = 2;
constexpr int cDIAG_UNSUPPORTED_SEARCH = 3;
constexpr int cDIAG_TOO_MANY_OPERATORS = 6;
constexpr int cDIAG_UNSPECIFIED = 100;
constexpr int cDIAG_QUERY_TYPE = 107;
constexpr int cDIAG_MALFORMED_QUERY = 108;
constexpr int cDIAG_PRESENT_RANGE = 13;
constexpr int cDIAG_PRESENT_SYSTEM = 14;
constexpr int cDIAG_SET_EXISTS = 21;
constexpr int cDIAG_NO_SET = 30;
constexpr int cDIAG_NO_FIT = 32;
constexpr int cDIAG_DATABASE_UNAVAILABLE = 109;
constexpr int cDIAG_NO_SYNTAX_DATA = 227;
constexpr int cDIAG_SYNTAX = 239;

constexpr int cPRESENT_SUCCESS = 0;
constexpr int cPRESENT_FAILURE = 5;
constexpr int cRESULT_SET_NONE = 3;

std::unique_ptr<ResultSetPool>& Pool() {
  static std::unique_ptr<ResultSetPool> pool;
  return pool;
}

std::vector<std::string> Names(const AsnList* list) {
  std::vector<std::string> out;
  ListForEach(list, [&](void* v) { out.push_back(OctsText(static_cast<const AsnOcts*>(v))); });
  return out;
}

// ---- group database ------------------------------------------------------------------

RecordSorter* Sorter(ZAssn& a) { return static_cast<RecordSorter*>(a.be.sorter); }
RMapper* Mapper(ZAssn& a) { return static_cast<RMapper*>(a.be.mapper); }

void CloseMapper(ZAssn& a) {
  if (a.be.mapperOpen && Mapper(a) != nullptr) Mapper(a)->Close();
  a.be.mapperOpen = false;
  a.be.mapperLabel.clear();
}

void DestroyGroup(ZAssn& a) {
  if (a.be.group == nullptr) return;
  CloseMapper(a);  // it holds on to the group
  if (a.be.sorter != nullptr) {
    Sorter(a)->Destroy();
    mmUnlock(a.be.sorterHandle);
    mmFree(a.be.sorterHandle);
    a.be.sorter = nullptr;
    a.be.sorterHandle = mmHNULL;
  }
  a.be.group->DeActivate();
  a.be.group->Destroy();
  mmUnlock(a.be.groupHandle);
  mmFree(a.be.groupHandle);
  a.be.group = nullptr;
  a.be.groupHandle = mmHNULL;
  a.be.mapperOpen = false;
  a.be.mapperLabel.clear();
}

std::vector<std::string> Labels(ZAssn& a) {
  std::vector<std::string> labels;
  DBList* dbl = a.be.dbList;
  if (dbl == nullptr) return labels;
  const uint32_t n = dbl->Count();
  for (uint32_t i = 0; i < n; ++i) {
    std::string label;
    if (const mmHandle h = dbl->GetConfig(i); h != mmHNULL) {
      auto* c = static_cast<Config*>(mmLock(h));
      ConfigActivate(c);
      label = ConfigGetStringValue(c, "L01", "");
      ConfigDeActivate(c);
      mmUnlock(h);
    }
    labels.push_back(label);
  }
  return labels;
}

// The KUV server of each chosen database (by label), read when the database is opened,
// so that a server lost later can still be named.
std::map<std::string, std::string>& ServerOf() {
  static std::map<std::string, std::string> servers;
  return servers;
}

void RememberServer(VDB* member, const std::string& label) {
  if (member == nullptr || member->DI == nullptr) return;
  ConfigActivate(member->DI);
  mmHandle sa = mmHNULL;
  int32_t connection = 0;
  const bool known = ConfigGetItemLength(member->DI, ":N03") == static_cast<int32_t>(sizeof sa) &&
                     ConfigGetItemLength(member->DI, ":N04") == static_cast<int32_t>(sizeof connection);
  if (known) {
    ConfigGetItem(member->DI, ":N03", reinterpret_cast<char*>(&sa), sizeof sa);
    ConfigGetItem(member->DI, ":N04", reinterpret_cast<char*>(&connection), sizeof connection);
  }
  ConfigDeActivate(member->DI);
  if (!known || sa == mmHNULL || connection == 0) return;
  ServerAccess* access = ServerAccessLock(sa);
  if (access == nullptr || access->ActivateCount <= 0) {
    if (access != nullptr) ServerAccessUnlock(access);
    return;
  }
  char id[96] = {}, name[96] = {}, prefix[96] = {};
  int32_t version = 0;
  const int before = LastErrorCode();
  access->GetConnectionInfo(connection, id, name, prefix, &version);
  std::string server = name[0] != '\0' ? name : id;
  if (name[0] != '\0' && id[0] != '\0') server += std::string(" [") + id + "]";
  if (!server.empty()) ServerOf()[label] = server;
  ServerAccessUnlock(access);
  if (before == 0) ClearError();  // only what the look-up itself left
}

// A database whose field table could not be read is opened all the same, its table as far
// as it was read: the log says so once for the association, naming the server and why, and
// the reason stays for the 114 of a term that then finds no field.
void NoteFieldsUnread(ZAssn& a, VDB* member, const std::string& label) {
  if (member == nullptr || member->DI == nullptr) return;
  ConfigActivate(member->DI);
  const std::string why = ConfigGetStringValue(member->DI, cNET_FIELDS_UNREAD, "");
  ConfigDeActivate(member->DI);
  if (why.empty()) {
    a.be.fieldsUnread.erase(label);
    return;
  }
  const auto server = ServerOf().find(label);
  const std::string text = "field table of database " + label + " could not be read from KUV server " +
                           (server != ServerOf().end() ? server->second : std::string("unknown server")) + ": " + why;
  if (a.be.fieldsUnread.emplace(label, text).second)
    IPC_LogMsg(0, "Database %s opened without its fields: %s\n", label.c_str(), text.c_str());
}

// The server of database list entry i, as the list named it: "name [id]".
std::string EntryServer(ZAssn& a, uint32_t i) {
  std::string name, id;
  if (const mmHandle h = a.be.dbList->GetConfig(i); h != mmHNULL) {
    auto* c = static_cast<Config*>(mmLock(h));
    ConfigActivate(c);
    name = ConfigGetStringValue(c, ":N11", "");
    id = ConfigGetStringValue(c, ":N10", "");
    ConfigDeActivate(c);
    mmUnlock(h);
  }
  if (name.empty()) return id.empty() ? "unknown server" : id;
  return id.empty() ? name : name + " [" + id + "]";
}

// The addresses of the servers that the server access gave up while in use; with
// `unreadable`, also of those whose last answer could not be read.
std::set<std::string> GivenUpAddresses(bool unreadable = false) {
  std::set<std::string> lost;
  ServerAccess* sa = gNetSA != mmHNULL ? ServerAccessLock(gNetSA) : nullptr;
  if (sa == nullptr) return lost;
  for (const NetServerState& s : NetServerAccessServerStates(sa))
    if (NetServerGivenUp(s) || (unreadable && !s.unreadable.empty())) lost.insert(s.address);
  ServerAccessUnlock(sa);
  return lost;
}

// The servers of the group's databases, for a diagnostic: "name (LABEL, ...)". With
// `lostOnly`, only those of servers given up while in use or whose answer could not be
// read, when any of the group's is: one server's failure is not the others'.
std::string GroupServers(ZAssn& a, bool lostOnly = false) {
  std::map<std::string, std::string> byServer;
  VDB* g = a.be.group;
  const uint32_t n = g != nullptr ? g->Count() : 0;
  std::vector<std::pair<std::string, std::string>> members;  // label, address
  for (uint32_t i = 0; i < n; ++i) {
    VDB* m = g->GetMember(i);
    if (m == nullptr || m->DI == nullptr) continue;
    ConfigActivate(m->DI);
    members.emplace_back(ConfigGetStringValue(m->DI, "L01", ""), ConfigGetStringValue(m->DI, ":N01", ""));
    ConfigDeActivate(m->DI);
  }
  if (lostOnly) {
    const std::set<std::string> lost = GivenUpAddresses(true);
    std::vector<std::pair<std::string, std::string>> theirs;
    for (const auto& member : members)
      if (lost.count(member.second) != 0) theirs.push_back(member);
    if (!theirs.empty()) members = std::move(theirs);
  }
  for (const auto& [label, address] : members) {
    auto it = ServerOf().find(label);
    std::string& labels = byServer[it != ServerOf().end() ? it->second : "unknown server"];
    labels += (labels.empty() ? "" : ", ") + label;
  }
  std::string text;
  for (const auto& [server, labels] : byServer) text += (text.empty() ? "" : "; ") + server + " (" + labels + ")";
  return text;
}

// Whether core error `code` says that a KUV server was lost or did not answer.
bool ServerLost(int code) { return code == cERR_SERVER_LOST; }

// Logs step `what` given up by the handler (error 1) with its reason; answers what the
// client is told of it (a client that has gone is told nothing).
std::string CancelledInfo(const std::string& what) {
  const char* reason = HandlerAbandonReason();
  const std::string why = reason != nullptr ? reason : "the request was given up";
  IPC_LogMsg(0, "%s: the request was cancelled: %s\n", what.c_str(), why.c_str());
  return why;
}

// Logs step `what` failing with `code` on a lost server; answers the additional information
// of its diagnostic 109, which names the servers.
std::string LostInfo(const std::string& what, int code, const std::string& named) {
  IPC_LogMsg(0, "%s (error 0x%x): KUV server lost or not answering: %s\n", what.c_str(), static_cast<unsigned>(code),
             named.c_str());
  return "KUV server lost or not answering: " + named;
}

// Whether the server access gave a server up as lost (a stream it could no longer read).
bool AServerGivenUp() { return !GivenUpAddresses().empty(); }

// Logs step `what` failing with codec error `code` on an answer of the servers `named`
// that could not be read; answers the additional information of its 109. The error is
// cleared, and the lost-connection code set in its place when the server access gave the
// server up for it, so that the association ends once the answer is sent.
std::string UnreadableInfo(const std::string& what, int code, const std::string& named) {
  const std::string why = LastErrorMsg();
  IPC_LogMsg(0, "%s (error 0x%x): the answer of the KUV server could not be read (%s): %s\n", what.c_str(),
             static_cast<unsigned>(code), why.c_str(), named.c_str());
  const bool givenUp = AServerGivenUp();
  ClearError();
  // The servers' marks are reported with it.
  if (ServerAccess* sa = gNetSA != mmHNULL ? ServerAccessLock(gNetSA) : nullptr) {
    NetServerAccessClearUnreadable(sa);
    ServerAccessUnlock(sa);
  }
  if (givenUp) SetError(cERR_SERVER_LOST);
  return "KUV server answer not readable: " + named;
}

// A step of Search that failed with error `code`: a KUV server lost or not answering (1,
// a request given up), or answering what cannot be read, is diagnostic 109 naming
// `servers(true)` (the servers given up among them); anything else `otherwise`. The lost-connection code stays set, so that the
// association ends once the answer is sent; so it is set for a server given up because
// its answer could not be read.
template <class Servers>
void StepFailed(ZAssn& a, const std::string& what, int code, int otherwise, Servers&& servers) {
  if (code == 1) {
    SetDiagnosticInfo(&a.st.diagnostic, cDIAG_TEMPORARY, CancelledInfo(what));
  } else if (ServerLost(code)) {
    SetDiagnosticInfo(&a.st.diagnostic, cDIAG_DATABASE_UNAVAILABLE, LostInfo(what, code, servers(true)));
  } else if (CstsUnreadable(code)) {
    SetDiagnosticInfo(&a.st.diagnostic, cDIAG_DATABASE_UNAVAILABLE, UnreadableInfo(what, code, servers(true)));
    return;
  } else {
    // A server's refusal is told in the server's own words, to the log and the client.
    const std::string refusal = code == ecCstsServerError ? TakeServerErrorText() : std::string();
    const char* msg = !refusal.empty() ? refusal.c_str() : code != 0 ? LastErrorMsg() : nullptr;
    const bool said = msg != nullptr && msg[0] != '\0';
    IPC_LogMsg(0, "%s (error 0x%x)%s%s\n", what.c_str(), static_cast<unsigned>(code), said ? ": " : "", said ? msg : "");
    if (!refusal.empty()) SetDiagnosticInfo(&a.st.diagnostic, otherwise, refusal);
    else SetAssnDiagnostic(otherwise);
  }
  if (code != cERR_SERVER_LOST) ClearError();
}

// Why database list entry i cannot be used when opening it failed with no error set: its
// server's connection could not be made (refused, given up before). Empty when the server
// access does not say.
std::string EntryServerDown(ZAssn& a, uint32_t i) {
  std::string address;
  if (const mmHandle h = a.be.dbList->GetConfig(i); h != mmHNULL) {
    auto* c = static_cast<Config*>(mmLock(h));
    ConfigActivate(c);
    address = ConfigGetStringValue(c, ":N01", "");
    ConfigDeActivate(c);
    mmUnlock(h);
  }
  ServerAccess* sa = gNetSA != mmHNULL ? ServerAccessLock(gNetSA) : nullptr;
  if (sa == nullptr) return "";
  std::string why;
  for (const NetServerState& s : NetServerAccessServerStates(sa))
    if (s.address == address) why = s.down;
  ServerAccessUnlock(sa);
  return why;
}

// Makes the group for the names; 0 "same", 1 "different", -1 failed (diagnostic set).
int SelectDatabases(ZAssn& a, const std::vector<std::string>& names) {
  const std::vector<std::string> labels = Labels(a);
  const DatabaseChoice choice = ChooseDatabases(labels, names, a.explainLabel);
  if (choice.diagnostic != 0) {
    IPC_LogMsg(0, "Database selection refused (diagnostic %d): %s\n", choice.diagnostic, choice.why.c_str());
    if (!choice.name.empty()) SetDiagnosticInfo(&a.st.diagnostic, choice.diagnostic, choice.name);
    else SetAssnDiagnostic(choice.diagnostic);
    return -1;
  }
  if (a.be.group != nullptr && a.be.group->Count() == choice.indexes.size()) {
    bool same = true;
    for (uint32_t i : choice.indexes) same = same && a.be.group->FindMember(labels[i].c_str()) != cNOT_FOUND;
    if (same) return 0;
  }
  DestroyGroup(a);
  // The servers hold only the current set, and it belonged to the old group.
  a.st.current = nullptr;
  const mmHandle gh = GroupDatabaseCreate("ALL");
  auto* group = static_cast<VDB*>(mmLock(gh));
  group->Activate();
  for (uint32_t i : choice.indexes) {
    const mmHandle member = a.be.dbList->Open(i, 0);
    if (member == mmHNULL) {
      const int code = LastErrorCode();
      group->DeActivate();
      group->Destroy();
      mmUnlock(gh);
      mmFree(gh);
      a.st.explain = false;
      const std::string server = EntryServer(a, i) + " (" + labels[i] + ")";
      if (code == 0) {
        // No error said why: the connection to its server could not be made.
        std::string why = EntryServerDown(a, i);
        if (why.empty()) why = "no connection could be made";
        IPC_LogMsg(0, "Database %s cannot be opened: KUV server cannot be reached: %s: %s\n", labels[i].c_str(),
                   server.c_str(), why.c_str());
        SetDiagnosticInfo(&a.st.diagnostic, cDIAG_DATABASE_UNAVAILABLE,
                          "KUV server cannot be reached: " + server + ": " + why);
        return -1;
      }
      StepFailed(a, "Database " + labels[i] + " cannot be opened", code, cDIAG_DATABASE_UNAVAILABLE,
                 [&](bool) { return server; });
      return -1;
    }
    group->AddMember(member);
    RememberServer(group->GetMember(group->Count() - 1), labels[i]);
    NoteFieldsUnread(a, group->GetMember(group->Count() - 1), labels[i]);
  }
  a.be.groupHandle = gh;
  a.be.group = group;
  a.st.explain = choice.explain;
  a.be.sorterHandle = CreateSERecordSorter(gh);
  a.be.sorter = a.be.sorterHandle != mmHNULL ? mmLock(a.be.sorterHandle) : nullptr;
  return 1;
}

int32_t RunSearch(ZAssn& a, const std::string& dxp) {
  SE* se = a.be.group != nullptr ? a.be.group->Search : nullptr;
  if (se == nullptr) return -1;
  se->Activate();
  se->SetQuery(dxp.c_str());
  se->Register();
  SearchCounts counts{};
  const bool ok = se->Search(&counts, 1, 0);
  se->Unregister();
  se->DeActivate();
  if (!ok || LastErrorCode() != 0) return -1;
  return static_cast<int32_t>(std::min<uint32_t>(counts.Records, 0x7FFFFFFF));
}

// Runs a stored set again on the servers and makes it current.
bool ResultSetRestore(ZAssn& a, ResultSet* set) {
  const int selected = SelectDatabases(a, set->databases);
  NativeDebug("Restoring result set %.*s. %s databases.\n", static_cast<int>(set->name.size()), set->name.c_str(),
              selected < 0 ? "Failed to open" : selected == 0 ? "Same" : "Different");
  // A database whose server is lost stays diagnostic 109, as for a Search.
  if (selected < 0) {
    if (AssnDiagnostic() != cDIAG_DATABASE_UNAVAILABLE) SetAssnDiagnostic(cDIAG_NO_SET);
    return false;
  }
  const int32_t hits = RunSearch(a, set->dxp);
  NativeDebug("  Hit count: %d (old %d)\n", hits, set->hits);
  if (hits < 0) {
    StepFailed(a, "Search of result set " + set->name + " again failed", LastErrorCode(), cDIAG_NO_SET,
               [&](bool lostOnly) { return GroupServers(a, lostOnly); });
    return false;
  }
  a.st.current = set;
  a.st.hits = set->hits;
  Pool()->Touch(set);
  // Keys given to the set while it was not current apply now; records in another order
  // than the set's would be a wrong answer.
  if (!ApplySortKeys(a, set->sortKeys)) {
    a.st.current = nullptr;
    return false;
  }
  return true;
}

// ---- fields --------------------------------------------------------------------------

bool SearchableFields(ZAssn& a, const char* names, const char* quote, std::string* out) {
  FieldTable* ft = a.be.group != nullptr ? a.be.group->Fields : nullptr;
  if (ft == nullptr) return false;
  ft->Activate();
  const int32_t n = ft->Lookup(names, 0);
  bool any = false;
  for (int32_t i = 0; i < n; ++i) {
    const FieldInfo* fi = ft->Skipto(i);
    if (fi == nullptr || (fi->Flags & cFIELD_SEARCH) == 0) continue;
    if (any) out->push_back(',');
    *out += std::string(quote) + std::string(fi->Name, strnlen(fi->Name, sizeof fi->Name)) + quote;
    any = true;
  }
  ft->DeActivate();
  ClearError();
  return any;
}

std::string FieldListOrAll(ZAssn& a, const std::string& list) {
  FieldTable* ft = a.be.group != nullptr ? a.be.group->Fields : nullptr;
  if (ft == nullptr) return "*A";
  ft->Activate();
  const int32_t n = ft->Lookup(list.c_str(), 0);
  ft->DeActivate();
  ClearError();
  return n > 0 ? list : "*A";
}

// ---- records -------------------------------------------------------------------------

std::string ItemOf(Config* c, const char* tag) {
  if (c == nullptr) return "";
  ConfigActivate(c);
  std::string v = ConfigGetStringValue(c, tag, "");
  ConfigDeActivate(c);
  return v;
}

// The fields of a brief record: item D12 of the group's information; the group does not
// merge it, so else the brief fields (D12) of its databases together, else CITN.
std::string BriefFields(VDB* g) {
  std::string fields = ItemOf(g->DI, "D12");
  if (!fields.empty()) return fields;
  const uint32_t n = g->Count();
  for (uint32_t i = 0; i < n; ++i) {
    VDB* m = g->GetMember(i);
    const std::string own = m != nullptr ? ItemOf(m->DI, "D12") : "";
    if (own.empty()) continue;
    if (!fields.empty()) fields.push_back(',');
    fields += own;
  }
  return fields.empty() ? "CITN" : fields;
}

// The extractor's field list for a record in `syntax` and element set `es`.
std::string PresentFieldList(ZAssn& a, int syntax, const std::string& es) {
  if (syntax == kSyntaxExplain) return es == "B" ? "BR" : "ER";
  if (es.empty() || es == "F") return "*A";
  if (es != "B") return FieldListOrAll(a, es);
  return FieldListOrAll(a, a.be.group != nullptr ? BriefFields(a.be.group) : "CITN");
}

// The database charset (item C00.ALL of the group's information), as the query translation
// wants it for terms outside ASCII.
std::string GroupCharset(VDB* g) { return g != nullptr ? ItemOf(g->DI, "C00.ALL") : ""; }

// Reads the current part's text through the extractor's reader, at most `room` bytes
// (one more tells that it did not fit).
std::string ReadPart(RE* re, size_t room) {
  std::string text;
  if (re->Reader == nullptr) return text;
  char buf[4096];
  // From the part's start, then on from where the last read ended.
  for (int32_t from = 0; text.size() <= room; from = -1) {
    const int32_t n = re->Reader->ReadText(from, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(std::min<int32_t>(n, static_cast<int32_t>(sizeof buf))));
  }
  return text;
}

// Whether mapping note `note` of database `label` (empty: none) is to be logged: when it is
// not the note any handler of the main task met last for that database (MAPNOTED), else,
// with that table full or not to be had, not the one this handler met last. A cause that
// goes and comes back is logged again.
bool MappingNoteChanged(ZAssn& a, const std::string& label, const std::string& note) {
  std::string& last = a.be.mapperNotes[label];
  const bool here = last != note;
  last = note;
  char key[cMAP_NOTED_ROOM];
  std::snprintf(key, sizeof key, "%08llx%08llx", static_cast<unsigned long long>(PlatformFnv1a64(label.data(), label.size()) >> 32),
                static_cast<unsigned long long>(PlatformFnv1a64(note.data(), note.size()) >> 32));
  const bool shared = IPC_ChangedInTable(cMAPNOTED, cMAP_NOTED_SLOTS, cMAP_NOTED_ROOM, key, 8);
  return !note.empty() && here && shared;
}

// A record that becomes diagnostic `code` in the answer, for the log: its database, its
// number there and its place in the result set, and why.
void LogRecordDiagnostic(int code, const std::string& label, int32_t record, uint32_t index, const std::string& why) {
  const std::string number = record >= 0 ? "record " + std::to_string(record) + ", " : "";
  IPC_LogMsg(0, "Diagnostic %d (%s): database %s, %sresult set position %u: %s\n", code, Bib1DiagText(code),
             label.empty() ? "unknown" : label.c_str(), number.c_str(), index + 1, why.c_str());
}

std::string CoreErrorText() {
  char text[48];
  std::snprintf(text, sizeof text, "error 0x%x: ", static_cast<unsigned>(LastErrorCode()));
  const char* msg = LastErrorMsg();
  return text + std::string(msg != nullptr ? msg : "");
}

int FetchRecord(ZAssn& a, uint32_t index, size_t room, int syntax, const std::string& es, FetchedRecord* out) {
  VDB* g = a.be.group;
  RecordSorter* sorter = Sorter(a);
  if (g == nullptr || g->Records == nullptr || sorter == nullptr) {
    out->diagnostic = cDIAG_PRESENT_SYSTEM;
    return -2;
  }
  RE* re = g->Records;
  sorter->Activate();
  re->Activate();
  int result = 0;
  std::string database;  // the record's database and number there, once known
  int32_t record = -1;
  std::string why;       // the reason of a diagnostic 14, when the error does not say it
  ErrorTrapFollowed([&] {
    if (!sorter->GetEntry(index)) {
      out->diagnostic = cDIAG_PRESENT_SYSTEM;
      why = "no such entry in the result set";
      result = 1;
      return;
    }
    const std::string fields = PresentFieldList(a, syntax, es);
    re->SetFieldList(fields.c_str());
    HitInfo info;
    HitInfoClear(&info);
    const bool found = re->GetHitInfo(&info, nullptr) && LastErrorCode() == 0;
    const char* id = reinterpret_cast<const char*>(info.Word);
    database.assign(id, strnlen(id, 16));  // a record not found may still name its database
    record = info.Record;
    if (!found) {
      out->diagnostic = cDIAG_PRESENT_SYSTEM;
      why = "the record cannot be found";
      result = -2;
      return;
    }
    out->label = database;

    std::string data;
    if (syntax == kSyntaxUsmarc) {
      RMapper* m = Mapper(a);
      if (m != nullptr && (!a.be.mapperOpen || a.be.mapperLabel != out->label)) {
        CloseMapper(a);
        const int32_t member = g->FindMember(out->label.c_str());
        const int opened = member != cNOT_FOUND ? m->Open("10", a.be.groupHandle, static_cast<uint32_t>(member)) : -1;
        if (opened == 0) {
          a.be.mapperOpen = true;
          a.be.mapperLabel = out->label;
          if (MappingNoteChanged(a, out->label, m->OpenNote()))
            IPC_LogMsg(0, "USMARC records of database %s: %s\n", out->label.c_str(), m->OpenNote().c_str());
        } else {
          // Once for each database and reason, not for each of its records.
          const std::string reason = member == cNOT_FOUND ? "the database is not in the group" : m->OpenFailure();
          if (a.be.mapperRefusal != out->label + '\n' + reason) {
            a.be.mapperRefusal = out->label + '\n' + reason;
            LogRecordDiagnostic(cDIAG_NO_SYNTAX_DATA, out->label, record, index, reason);
          }
        }
        ClearError();
      }
      if (m == nullptr || !a.be.mapperOpen) {
        out->diagnostic = cDIAG_NO_SYNTAX_DATA;
        result = -2;
        return;
      }
      if (const uint8_t status = m->MapRecord(); status != 0) {
        char text[64];
        std::snprintf(text, sizeof text, "the record mapper failed (status 0x%02x)", status);
        LogRecordDiagnostic(cDIAG_NO_SYNTAX_DATA, out->label, record, index, text);
        out->diagnostic = cDIAG_NO_SYNTAX_DATA;
        result = -2;
        return;
      }
      if (!m->CutFields().empty())
        IPC_LogMsg(0, "USMARC record %d of database %s: fields cut to 9,999 bytes: %s\n", static_cast<int>(record),
                   out->label.c_str(), m->CutFields().c_str());
      if (!m->DroppedFields().empty())
        IPC_LogMsg(0, "USMARC record %d of database %s: field %s and the fields after it left out (the record "
                   "would pass 99,999 bytes)\n", static_cast<int>(record), out->label.c_str(),
                   m->DroppedFields().c_str());
      char buf[4096];
      for (;;) {
        const int32_t n = m->Stream.Read(-1, buf, sizeof buf);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > room) break;
      }
    } else
    if (syntax == kSyntaxSutrs || syntax == kSyntaxGrs1) {
      const int32_t n = re->RecordCount();
      if (LastErrorCode() != 0) {
        out->diagnostic = cDIAG_PRESENT_SYSTEM;
        result = -2;
        return;
      }
      std::vector<RecordPart> parts;
      size_t used = 0;
      for (int32_t i = 0; i < n && used <= room; ++i) {
        const FieldInfo* fi = re->GotoRecord(i);
        if (fi == nullptr || (fi->Flags & cFIELD_DISPLAY) == 0) continue;
        RecordPart p;
        p.name.assign(fi->Name, strnlen(fi->Name, sizeof fi->Name));
        p.description.assign(fi->Description, strnlen(fi->Description, sizeof fi->Description));
        p.text = ReadPart(re, room - std::min(room, used));
        used += p.text.size() + p.description.size() + 3;
        parts.push_back(std::move(p));
      }
      if (used > room) {
        out->diagnostic = cDIAG_NO_FIT;
        result = 1;
        return;
      }
      data = syntax == kSyntaxSutrs ? SutrsText(parts, out->label) : Grs1Text(parts, out->label);
    } else {
      room += room / 10;
      if (re->GotoRecord(0) == nullptr && LastErrorCode() != 0) {
        out->diagnostic = cDIAG_PRESENT_SYSTEM;
        result = -2;
        return;
      }
      data = ReadPart(re, room);
    }
    // The notation of SUTRS and GRS-1 doubles quotes: its buffer is twice the room.
    const size_t limit = (syntax == kSyntaxSutrs || syntax == kSyntaxGrs1) ? 2 * room : room;
    if (data.size() > limit) {
      out->diagnostic = cDIAG_NO_FIT;
      result = 1;
      return;
    }
    if (data.size() >= 6 && data.compare(0, 6, "!ASN1!") == 0) {
      size_t length = data.size();
      if (Asn1TextToBer(data.data(), &length) != 0) {
        out->diagnostic = cDIAG_PRESENT_SYSTEM;
        why = "the record's ASN.1 text cannot be encoded";
        result = 1;
        return;
      }
      data.resize(length);
      out->ber = true;
    }
    // A structured syntax cannot carry plain text, nor BER of another type: that record
    // becomes a diagnostic, the others of the answer still come.
    if (StructuredSyntax(syntax) && (!out->ber || !RecordBerFits(syntax, data))) {
      out->diagnostic = cDIAG_NO_SYNTAX_DATA;
      result = 1;
      return;
    }
    out->data = std::move(data);
  });
  const std::string what = "Present of result set position " + std::to_string(index + 1) + " failed";
  if (const int code = LastErrorCode(); code == 1) {
    out->diagnostic = cDIAG_TEMPORARY;
    out->info = CancelledInfo(what);
    result = -2;
  } else if (ServerLost(code)) {
    // Said as every other request says it; nothing more is asked of the lost server.
    out->diagnostic = cDIAG_DATABASE_UNAVAILABLE;
    out->info = LostInfo(what, code, GroupServers(a, true));
    result = -2;
  } else if (CstsUnreadable(code)) {
    out->diagnostic = cDIAG_DATABASE_UNAVAILABLE;
    out->info = UnreadableInfo(what, code, GroupServers(a, true));
    result = -2;
  } else if (code != 0 && result == 0) {
    out->diagnostic = cDIAG_PRESENT_SYSTEM;
    result = -2;
  }
  if (out->diagnostic == cDIAG_PRESENT_SYSTEM)
    LogRecordDiagnostic(cDIAG_PRESENT_SYSTEM, database, record, index, LastErrorCode() != 0 ? CoreErrorText() : why);
  if (LastErrorCode() != cERR_SERVER_LOST) ClearError();
  re->DeActivate();
  sorter->DeActivate();
  return result;
}

int32_t Room(const ZAssn& a, int count) {
  int32_t room = count == 1 ? a.st.exceptionalRecordSize : a.st.preferredMessageSize;
  if (room <= 0) room = a.st.preferredMessageSize > 0 ? a.st.preferredMessageSize : 1;
  // The record buffer holds twice the room: the cap bounds it whatever the Init asked.
  return std::min(room, std::max<int32_t>(a.recordBufferCap / 2, 1));
}

std::string ElementSet(const ElementSetNames* es) {
  if (es != nullptr && ChoiceIndex(es) == ElementSetNames::genericElementSetName_ID) {
    return OctsText(es->a.genericElementSetName);
  }
  return "F";
}

// Gathers records; -1 with the diagnostic set.
int BuildRecords(ZAssn& a, NamePlusRecordList** records, uint32_t first, int count, const AsnOid* syntaxOid,
                 int32_t size, int segmentLimit, const std::string& es, ReferenceId* referenceId) {
  const int syntax = SyntaxIndex(syntaxOid);
  if (syntax < 0) {
    SetAssnDiagnostic(cDIAG_SYNTAX);
    return -1;
  }
  BuildRequest rq;
  rq.first = first;
  rq.count = count;
  rq.syntax = syntax;
  rq.messageSize = size;
  rq.room = Room(a, count);
  rq.segmentLimit = segmentLimit;
  int diagnostic = 0;
  std::string info;  // of the last record fetched
  const int handled = BuildNamePlusRecords(
      rq,
      [&](uint32_t index, FetchedRecord* r) {
        const int got = FetchRecord(a, index, static_cast<size_t>(rq.room), syntax, es, r);
        info = r->info;
        return got;
      },
      [&](NamePlusRecordList* list, int n) {
        PDU* pdu = NewValue<PDU>();
        pdu->choiceId = PDU::segmentRequest_ID;
        Segment* seg = NewValue<Segment>();
        pdu->a.segmentRequest = seg;
        seg->referenceId = referenceId;
        seg->numberOfRecordsReturned = NewInt(n);
        seg->segmentRecords = list;
        SendPdu(reinterpret_cast<AVal*>(pdu));
      },
      records, &diagnostic);
  if (handled < 0 && diagnostic != 0 && !info.empty()) SetDiagnosticInfo(&a.st.diagnostic, diagnostic, info);
  else if (handled < 0) SetAssnDiagnostic(diagnostic != 0 ? diagnostic : cDIAG_PRESENT_SYSTEM);
  return handled;
}

Records* DiagnosticRecords(ZAssn& a) {
  Records* r = NewValue<Records>();
  r->choiceId = Records::nonSurrogateDiagnostic_ID;
  r->a.nonSurrogateDiagnostic = BuildDiagRecord(&a.st.diagnostic);
  return r;
}

const AsnOid* DefaultSyntax(ZAssn& a, const AsnOid* preferred, int fallback) {
  if (preferred != nullptr) return preferred;
  return NewOid(cSYNTAX_OIDS[a.st.explain ? kSyntaxExplain : fallback]);
}

}  // namespace

// ---- the association -----------------------------------------------------------------

ZAssn& Assn() {
  static ZAssn* a = new ZAssn;  // lives until the process ends
  return *a;
}

ResultSetPool& AssnPool() { return *Pool(); }

DiagRec* PendingDiagRec() {
  DiagRec* d = NewValue<DiagRec>();
  d->choiceId = DiagRec::defaultFormat_ID;
  d->a.defaultFormat = BuildDiagRecord(&Assn().st.diagnostic);
  return d;
}

int AssnSelectDatabases(const std::vector<std::string>& names) { return SelectDatabases(Assn(), names); }

QueryContext AssnQueryContext() {
  ZAssn& a = Assn();
  QueryContext ctx;
  ctx.attributeMap = a.attributeMap;
  ctx.charset = GroupCharset(a.be.group);
  for (const auto& [label, why] : a.be.fieldsUnread) {
    if (a.be.group == nullptr || a.be.group->FindMember(label.c_str()) == cNOT_FOUND) continue;
    ctx.fieldsUnread += (ctx.fieldsUnread.empty() ? "" : "; ") + why;
  }
  ctx.fields = [&a](const char* names, const char* quote, std::string* fields) {
    return SearchableFields(a, names, quote, fields);
  };
  ctx.storedSet = [](std::string_view n) -> const char* {
    ResultSet* s = Pool()->Find(n);
    return s != nullptr ? s->dxp.c_str() : nullptr;
  };
  return ctx;
}

bool ApplySortKeys(ZAssn& a, const std::string& keys) {
  RecordSorter* sorter = Sorter(a);
  if (sorter == nullptr) {
    if (keys.empty()) return true;
    IPC_LogMsg(0, "Sort by %s failed: no database is selected\n", keys.c_str());
    SetAssnDiagnostic(cDIAG_TEMPORARY);
    return false;
  }
  sorter->Activate();
  const bool ok = sorter->SetSortSpec(keys.empty() ? nullptr : keys.c_str()) && sorter->SortRange(0, a.st.hits) >= 0;
  sorter->DeActivate();
  if (!ok) {
    AssnStepFailed("Sort by " + keys + " failed", LastErrorCode(), cDIAG_TEMPORARY);
    return false;
  }
  if (LastErrorCode() != cERR_SERVER_LOST) ClearError();
  return true;
}

std::string AssnLostServers(bool withAddress) {
  std::string lost, down, all;
  if (ServerAccess* sa = gNetSA != mmHNULL ? ServerAccessLock(gNetSA) : nullptr) {
    for (const NetServerState& s : NetServerAccessServerStates(sa)) {
      const std::string named = !withAddress ? (s.name.empty() ? std::string("(unnamed)") : s.name)
                                : s.name.empty() ? s.address
                                                 : s.name + " (" + s.address + ")";
      auto add = [&](std::string* to) { *to += (to->empty() ? "" : ", ") + named; };
      add(&all);
      if (!s.down.empty()) add(&down);
      // Given up while in use: lost, or what it sent could not be read.
      if (NetServerGivenUp(s)) add(&lost);
    }
    ServerAccessUnlock(sa);
  }
  if (!lost.empty()) return lost;
  // Before any database is chosen there is no group to name: then the servers that are
  // down, else every server of the table.
  const std::string group = GroupServers(Assn());
  return !group.empty() ? group : !down.empty() ? down : all;
}

void AssnStepFailed(const std::string& what, int code, int otherwise) {
  ZAssn& a = Assn();
  StepFailed(a, what, code, otherwise, [&](bool lostOnly) { return GroupServers(a, lostOnly); });
}

void SetAssnDiagnostic(int code) { SetDiagnostic(&Assn().st.diagnostic, code); }
int AssnDiagnostic() { return PendingDiagnostic(&Assn().st.diagnostic); }

namespace {
// Loads the map at `path`; a bad entry is logged with the file and its line, since a
// garbled map otherwise shows only as refused or empty searches.
bool LoadAttributeMapFile(Config* map, const std::string& path) {
  // Read as it is when read, by the rule of the files the gateway trusts.
  const TrustedText read = PlatformReadTrusted(path, geteuid());
  if (read.status == TrustedText::refused) {
    IPC_LogMsg(0, "Attribute map %s is not used: %s\n", path.c_str(), read.why.c_str());
    return false;
  }
  if (read.status != TrustedText::read) return false;
  const std::string& text = read.text;
  TagFileParse(map, text.data(), static_cast<uint32_t>(text.size()));
  std::string why;
  if (const unsigned line = FirstBadMapEntry(text, &why); line != 0) {
    std::string shown = path;
    if (!shown.empty() && shown[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd) != nullptr) shown = std::string(cwd) + "/" + shown;
    }
    IPC_LogMsg(0, "Attribute map %s line %u: bad entry (%s)\n", shown.c_str(), line, why.c_str());
  }
  return true;
}

// The attribute map: in the working directory, else beside the program.
void LoadAttributeMap(Config* map) {
  if (LoadAttributeMapFile(map, GatewayFile(cATTRIBUTE_MAP_FILE))) return;
  IPC_LogMsg(0, "Attribute map %s not found: use attributes are refused\n", cATTRIBUTE_MAP_FILE);
}
}  // namespace

void ZAssnBegin() {
  ZAssn& a = Assn();
  a.ActivateCount = 1;
  a.st = ZAssnState{};
  a.be.fieldsUnread.clear();
  const int32_t sets = IPC_GetConfNumber("resultsets");
  Pool() = std::make_unique<ResultSetPool>(sets);
  const char* explain = IPC_GetConfItem("explaindb");
  a.explainLabel = explain != nullptr ? explain : cDEFAULT_EXPLAIN_LABEL;
  const int32_t cap = IPC_GetConfNumber("maxrecordbuffer");
  a.recordBufferCap = cap > 0 ? cap : cDEFAULT_RECORD_BUFFER;
  if (a.attributeMap == nullptr) {
    a.attributeMap = new Config{};
    ConfigPtrCreate(a.attributeMap);
    ConfigActivate(a.attributeMap);
    LoadAttributeMap(a.attributeMap);
  }
  SetRequestHandler(cPDU_INIT_REQUEST, ZInit);
  SetRequestHandler(cPDU_SEARCH_REQUEST, ZSearch);
  SetRequestHandler(cPDU_PRESENT_REQUEST, ZPresent);
  SetRequestHandler(cPDU_SORT_REQUEST, ZSort);
  SetRequestHandler(cPDU_DELETE_REQUEST, ZDeleteResultSet);
  SetRequestHandler(cPDU_CLOSE, ZClose);
  SetRequestHandler(cPDU_TRIGGER_RC, ZTriggerResourceControl);
  SetRequestHandler(cPDU_SCAN_REQUEST, ZScan);
  SetUnreadableHandler(cPDU_SEARCH_REQUEST, ZSearchUnreadable);
  SetUnreadableHandler(cPDU_PRESENT_REQUEST, ZPresentUnreadable);
  SetUnreadableHandler(cPDU_SCAN_REQUEST, ZScanUnreadable);
  SetUnreadableHandler(cPDU_SORT_REQUEST, ZSortUnreadable);
  SetUnreadableHandler(cPDU_DELETE_REQUEST, ZDeleteResultSetUnreadable);
}

void ZAssnEnd() {
  ZAssn& a = Assn();
  DestroyGroup(a);
  if (a.be.mapper != nullptr) {
    Mapper(a)->Destroy();
    mmUnlock(a.be.mapperHandle);
    mmFree(a.be.mapperHandle);
    a.be.mapper = nullptr;
    a.be.mapperHandle = mmHNULL;
  }
  if (a.be.dbList != nullptr) {
    a.be.dbList->DeActivate();
    a.be.dbList->Destroy();
    mmUnlock(a.be.dbListHandle);
    mmFree(a.be.dbListHandle);
    a.be.dbList = nullptr;
    a.be.dbListHandle = mmHNULL;
  }
  Pool().reset();
  a.st.current = nullptr;
  ClearDiagnostic(&a.st.diagnostic);
  if (a.attributeMap != nullptr) {
    ConfigDeActivate(a.attributeMap);
    ConfigDestroy(a.attributeMap);
    delete a.attributeMap;
    a.attributeMap = nullptr;
  }
  a.ActivateCount = 0;
}

// ---- Search --------------------------------------------------------------------------

namespace {

// A searchResponse PDU for the request of `referenceId`.
PDU* SearchAnswer(AsnOcts* referenceId, SearchResponse** rs) {
  return ResponsePdu(PDU::searchResponse_ID, &decltype(PDU::a)::searchResponse, referenceId, rs);
}

// A failed search: no result set, so it holds no records; the pending diagnostic.
void SearchFailed(ZAssn& a, SearchResponse* rs) {
  rs->resultCount = NewInt(0);
  rs->resultSetStatus = NewInt(cRESULT_SET_NONE);
  rs->records = DiagnosticRecords(a);
}

}  // namespace

bool ZSearchUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure) {
  ZAssn& a = Assn();
  a.st.current = nullptr;
  SearchResponse* rs = nullptr;
  PDU* out = SearchAnswer(referenceId, &rs);
  if (failure.tooDeep) {
    SetDiagnosticInfo(&a.st.diagnostic, cDIAG_TOO_MANY_OPERATORS, cTOO_DEEP_INFO);
  } else if (failure.field == "query" && (failure.alternative == "type-1" || failure.alternative == "type-101")) {
    // A query of a type taken whose RPN does not decode: malformed, and the decoder says how.
    SetDiagnosticInfo(&a.st.diagnostic, cDIAG_MALFORMED_QUERY, failure.why);
  } else if (failure.field == "query") {
    SetAssnDiagnostic(cDIAG_QUERY_TYPE);
  } else {
    SetDiagnosticInfo(&a.st.diagnostic, cDIAG_UNSUPPORTED_SEARCH, cUNREADABLE_INFO);
  }
  rs->searchStatus = NewBool(false);
  rs->numberOfRecordsReturned = NewInt(0);
  SearchFailed(a, rs);
  rs->nextResultSetPosition = NewInt(0);
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}

bool ZSearch(AVal* pdu) {
  ZAssn& a = Assn();
  const SearchRequest* rq = static_cast<PDU*>(pdu)->a.searchRequest;
  SearchResponse* rs = nullptr;
  PDU* out = SearchAnswer(rq->referenceId, &rs);

  bool ok = true;
  int32_t hits = 0;
  std::string dxp;
  const std::string name = OctsText(rq->resultSetName);
  ResultSet* old = Pool()->Find(name);
  if (old != nullptr && !(rq->replaceIndicator != nullptr && *rq->replaceIndicator)) {
    SetAssnDiagnostic(cDIAG_SET_EXISTS);
    ok = false;
  }
  const std::vector<std::string> databases = Names(rq->databaseNames);
  if (ok && SelectDatabases(a, databases) < 0) ok = false;
  if (ok) {
    QueryContext ctx = AssnQueryContext();
    if (!QueryToDxp(&ctx, rq->query, &dxp)) {
      const int code = ctx.diagnostic != 0 ? ctx.diagnostic : cDIAG_UNSUPPORTED_SEARCH;
      if (ctx.diagnosticInfo.empty()) {
        SetAssnDiagnostic(code);
      } else if (ctx.diagnosticInfo == ctx.fieldsUnread) {
        SetDiagnosticInfo(&a.st.diagnostic, code, ctx.diagnosticInfo);  // logged when the database opened
      } else {
        IPC_LogMsg(0, "Search refused with diagnostic %d: %s\n", code, ctx.diagnosticInfo.c_str());
        SetDiagnosticInfo(&a.st.diagnostic, code, ctx.diagnosticInfo);
      }
      ok = false;
    }
  }
  if (ok) {
    NativeDebug("DXP: %s\n", dxp.c_str());
    hits = RunSearch(a, dxp);
    if (hits < 0) {
      const int code = LastErrorCode();
      // The servers did not answer: not a fault of the query.
      StepFailed(a, "Search failed", code, cDIAG_UNSUPPORTED_SEARCH, [&](bool lostOnly) { return GroupServers(a, lostOnly); });
      ok = false;
    }
  }
  if (ok) {
    if (old != nullptr) Pool()->Delete(old);  // replaced by the new set of that name
    a.st.current = Pool()->New(name, databases, dxp, hits);
    a.st.hits = hits;
    ApplySortKeys(a, "");
  } else {
    a.st.current = nullptr;
  }

  rs->searchStatus = NewBool(ok);
  rs->numberOfRecordsReturned = NewInt(0);
  int32_t next = 1;
  if (!ok) {
    SearchFailed(a, rs);
  } else {
    rs->resultCount = NewInt(hits);
    rs->presentStatus = NewInt(cPRESENT_SUCCESS);
    const int32_t small = rq->smallSetUpperBound != nullptr ? static_cast<int32_t>(*rq->smallSetUpperBound) : 0;
    const int32_t large = rq->largeSetLowerBound != nullptr ? static_cast<int32_t>(*rq->largeSetLowerBound) : 0;
    const int32_t medium = rq->mediumSetPresentNumber != nullptr ? static_cast<int32_t>(*rq->mediumSetPresentNumber) : 0;
    int count = 0;
    const ElementSetNames* es = nullptr;
    if (hits >= large) {
      count = 0;
    } else if (hits > small) {
      count = std::min(hits, medium);
      es = rq->mediumSetElementSetNames;
    } else if (hits > 0) {
      count = hits;
      es = rq->smallSetElementSetNames;
    }
    if (count > 0) {
      NamePlusRecordList* list = nullptr;
      const int got = BuildRecords(a, &list, 0, count, DefaultSyntax(a, rq->preferredRecordSyntax, kSyntaxSutrs),
                                   a.st.preferredMessageSize, 0, ElementSet(es), rq->referenceId);
      if (got < 0) {
        rs->presentStatus = NewInt(cPRESENT_FAILURE);
        rs->records = DiagnosticRecords(a);
      } else {
        rs->records = NewValue<Records>();
        rs->records->choiceId = Records::responseRecords_ID;
        rs->records->a.responseRecords = list;
        *rs->numberOfRecordsReturned = got;
        next = got + 1;
      }
    }
  }
  rs->nextResultSetPosition = NewInt(next > static_cast<int32_t>(*rs->resultCount) ? 0 : next);
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}

// ---- Present -------------------------------------------------------------------------

namespace {

// A presentResponse PDU for the request of `referenceId`.
PDU* PresentAnswer(AsnOcts* referenceId, PresentResponse** rs) {
  return ResponsePdu(PDU::presentResponse_ID, &decltype(PDU::a)::presentResponse, referenceId, rs);
}

}  // namespace

bool ZPresentUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure) {
  PresentResponse* rs = nullptr;
  PDU* out = PresentAnswer(referenceId, &rs);
  SetDiagnosticInfo(&Assn().st.diagnostic, cDIAG_UNSPECIFIED, UnreadableInfo(failure));
  rs->numberOfRecordsReturned = NewInt(1);
  rs->nextResultSetPosition = NewInt(0);
  rs->presentStatus = NewInt(cPRESENT_FAILURE);
  rs->records = DiagnosticRecords(Assn());
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}

bool ZPresent(AVal* pdu) {
  ZAssn& a = Assn();
  const PresentRequest* rq = static_cast<PDU*>(pdu)->a.presentRequest;
  PresentResponse* rs = nullptr;
  PDU* out = PresentAnswer(rq->referenceId, &rs);
  const int32_t start = rq->resultSetStartPoint != nullptr ? static_cast<int32_t>(*rq->resultSetStartPoint) : 0;
  const int32_t wanted = rq->numberOfRecordsRequested != nullptr ? static_cast<int32_t>(*rq->numberOfRecordsRequested) : 0;
  std::string es = "F";
  if (rq->recordComposition != nullptr && ChoiceIndex(rq->recordComposition) == RecordComposition::simple_ID) {
    es = ElementSet(rq->recordComposition->a.simple);
  }

  bool ok = true;
  int handled = 0;
  NamePlusRecordList* list = nullptr;
  ResultSet* set = Pool()->Find(OctsText(rq->resultSetId));
  if (set == nullptr) {
    SetAssnDiagnostic(cDIAG_NO_SET);
    ok = false;
  }
  const int32_t size = rq->maxRecordSize != nullptr ? static_cast<int32_t>(*rq->maxRecordSize) : a.st.preferredMessageSize;
  // maxSegmentCount counts every message of the answer, the Present response included.
  const int segmentLimit =
      rq->maxSegmentCount != nullptr ? std::max(0, static_cast<int>(*rq->maxSegmentCount) - 1) : 0;
  const AsnOid* syntax = DefaultSyntax(a, rq->preferredRecordSyntax, kSyntaxUsmarc);
  if (ok && SyntaxIndex(syntax) < 0) {
    SetAssnDiagnostic(cDIAG_SYNTAX);
    ok = false;
  }
  if (ok && wanted != 0) {
    if (wanted < 0 || start < 1 || start > set->hits) {
      SetAssnDiagnostic(cDIAG_PRESENT_RANGE);
      ok = false;
    } else if (a.st.current != set && !ResultSetRestore(a, set)) {
      ok = false;
    } else {
      const int count = static_cast<int>(std::min<int64_t>(wanted, static_cast<int64_t>(set->hits) - start + 1));
      handled = BuildRecords(a, &list, static_cast<uint32_t>(start - 1), count, syntax, size, segmentLimit, es,
                             rq->referenceId);
      ok = handled >= 0;
    }
  }
  if (ok) {
    rs->numberOfRecordsReturned = NewInt(handled);
    rs->nextResultSetPosition = NewInt(start + handled);
    rs->presentStatus = NewInt(cPRESENT_SUCCESS);
    if (list != nullptr) {
      rs->records = NewValue<Records>();
      rs->records->choiceId = Records::responseRecords_ID;
      rs->records->a.responseRecords = list;
    }
  } else {
    rs->numberOfRecordsReturned = NewInt(1);
    rs->nextResultSetPosition = NewInt(start);
    rs->presentStatus = NewInt(cPRESENT_FAILURE);
    rs->records = DiagnosticRecords(a);
  }
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}
