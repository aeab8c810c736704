// Sort, DeleteResultSet, Close and TriggerResourceControl. A Sort turns its key specs
// into the record sorter's key text ("TI,a,AU,d") and gives it to a stored set; the
// servers hold only the current set, so the keys are applied at once to the current set
// and otherwise when the set is restored.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "gateway/conn/connhandler.h"
#include "gateway/conn/zassn.h"
#include "gateway/conn/zquery.h"
#include "gateway/conn/zresult.h"
#include "lib/ipc/ipc.h"
#include "z3950/codec/diag.h"
#include "z3950/codec/value.h"

using namespace z3950;

namespace {

constexpr int cDIAG_NO_SET = 30;
constexpr int cDIAG_SORT_LIMIT = 31;
constexpr int cDIAG_USE = 114;
constexpr int cDIAG_SORT_SEQUENCE = 207;
constexpr int cDIAG_NO_SORT_NAME = 208;
constexpr int cDIAG_DB_SORT = 210;
constexpr int cDIAG_MISSING_ACTION = 213;
constexpr int cDIAG_SORT_RELATION = 214;
constexpr int cDIAG_SORT_INPUTS = 230;
constexpr int cDIAG_ILLEGAL_SORT = 237;

constexpr int cSORT_KEY_ROOM = 1024;   // bytes of the key text
constexpr int cSORT_NAME_ROOM = 60;    // of one key's field names
constexpr int32_t cDEFAULT_SORT_LIMIT = 500;

constexpr int kDiagnosticPending = -1;  // Sort's answer when the diagnostic is already set

constexpr int cSORT_SUCCESS = 0;
constexpr int cSORT_FAILURE = 2;
constexpr int cSORT_SET_NONE = 4;

constexpr int cDELETE_LIST = 0;
constexpr int cDELETE_ALL = 1;
constexpr int cDELETE_SUCCESS = 0;
constexpr int cDELETE_NO_SET = 1;
constexpr int cDELETE_SYSTEM = 3;
constexpr int cDELETE_NOT_ALL = 9;

// Appends "NAME,a" or "NAME,d" for each field that `names` finds (with expansion) and the
// keys do not hold yet. False when no field is found or the text would outgrow its room.
bool BuildSortKeyList(ZAssn& a, std::string* keys, const std::string& names, bool descending) {
  FieldTable* ft = a.be.group != nullptr ? a.be.group->Fields : nullptr;
  if (ft == nullptr || names.empty()) return false;
  ft->Activate();
  const int32_t n = ft->Lookup(names.c_str(), 1);
  bool ok = n > 0;
  std::vector<std::string> have;  // names already among the keys: every other item
  for (size_t at = 0, item = 0; at <= keys->size() && !keys->empty(); ++item) {
    const size_t comma = std::min(keys->find(',', at), keys->size());
    if (item % 2 == 0) have.push_back(keys->substr(at, comma - at));
    at = comma + 1;
  }
  for (int32_t i = 0; ok && i < n; ++i) {
    const FieldInfo* fi = ft->Skipto(i);
    if (fi == nullptr) continue;
    const std::string name(fi->Name, strnlen(fi->Name, sizeof fi->Name));
    bool known = false;
    for (const std::string& h : have) known = known || h == name;
    if (known) continue;
    if (keys->size() + name.size() + 4 > cSORT_KEY_ROOM) {
      ok = false;
      break;
    }
    if (!keys->empty()) keys->push_back(',');
    *keys += name + (descending ? ",d" : ",a");
    have.push_back(name);
  }
  ft->DeActivate();
  if (LastErrorCode() != cERR_SERVER_LOST) ClearError();
  return ok;
}

// Adds one key spec to the key text; 0 or the diagnostic.
int AddSortKey(ZAssn& a, const SortKeySpec* spec, std::string* keys) {
  if (spec == nullptr || spec->sortElement == nullptr) return cDIAG_ILLEGAL_SORT;
  const int32_t relation = spec->sortRelation != nullptr ? static_cast<int32_t>(*spec->sortRelation) : 0;
  if (relation != 0 && relation != 1) return cDIAG_SORT_RELATION;
  if (spec->missingValueAction != nullptr && ChoiceIndex(spec->missingValueAction) != MissingValueAction::null_ID) {
    return cDIAG_MISSING_ACTION;
  }
  if (ChoiceIndex(spec->sortElement) != SortElement::generic_ID) return cDIAG_DB_SORT;
  const SortKey* key = spec->sortElement->a.generic;
  if (key == nullptr) return cDIAG_ILLEGAL_SORT;
  const bool descending = relation == 1;
  switch (ChoiceIndex(key)) {
    case SortKey::sortfield_ID: {
      const std::string field = OctsText(key->a.sortfield);
      if (field.empty() || field.size() >= cSORT_NAME_ROOM || !BuildSortKeyList(a, keys, field, descending)) {
        return cDIAG_USE;
      }
      return 0;
    }
    case SortKey::sortAttributes_ID: {
      const SortAttributes* sa = key->a.sortAttributes;
      const AsnOid* set = sa != nullptr ? sa->id : nullptr;
      int diagnostic = 0;
      ListForEach(sa != nullptr ? sa->list : nullptr, [&](void* v) {
        const auto* element = static_cast<const AttributeElement*>(v);
        if (diagnostic != 0) return;
        if (element == nullptr || element->attributeType == nullptr || *element->attributeType != 1) {
          diagnostic = cDIAG_SORT_SEQUENCE;
          return;
        }
        QueryContext ctx;
        ctx.attributeMap = a.attributeMap;
        std::string names;
        if (!MapUseAttribute(ctx, element, set, &names) || names.size() >= cSORT_NAME_ROOM ||
            !BuildSortKeyList(a, keys, names, descending)) {
          diagnostic = cDIAG_USE;
        }
      });
      return diagnostic;
    }
    default:
      return cDIAG_ILLEGAL_SORT;  // an element-spec key
  }
}

int32_t SortLimit() {
  const int32_t n = IPC_GetConfNumber("sortlimit");
  return n > 0 ? n : cDEFAULT_SORT_LIMIT;
}

// Runs the Sort; 0, the diagnostic, or kDiagnosticPending when a failed sort set it.
int Sort(ZAssn& a, const SortRequest* rq) {
  std::vector<std::string> inputs;
  ListForEach(rq->inputResultSetNames, [&](void* v) { inputs.push_back(OctsText(static_cast<const AsnOcts*>(v))); });
  if (inputs.empty()) return cDIAG_NO_SORT_NAME;
  if (inputs.size() > 1) return cDIAG_SORT_INPUTS;
  ResultSetPool& pool = AssnPool();
  ResultSet* input = pool.Find(inputs[0]);
  if (input == nullptr) return cDIAG_NO_SET;
  if (input->hits > SortLimit()) return cDIAG_SORT_LIMIT;
  if (rq->sortSequence == nullptr || rq->sortSequence->first == nullptr) return cDIAG_ILLEGAL_SORT;

  std::string keys;
  int diagnostic = 0;
  ListForEach(rq->sortSequence, [&](void* v) {
    if (diagnostic == 0) diagnostic = AddSortKey(a, static_cast<const SortKeySpec*>(v), &keys);
  });
  if (diagnostic != 0) return diagnostic;
  if (keys.empty()) return cDIAG_SORT_SEQUENCE;

  pool.Touch(input);
  const std::string outName = OctsText(rq->sortedResultSetName);
  ResultSet* sorted = input;
  const bool inputCurrent = a.st.current == input;
  if (outName != input->name) {
    if (a.st.current != nullptr) pool.Touch(a.st.current);
    pool.Touch(input);
    // A set already stored under the new name is replaced.
    if (ResultSet* old = pool.Find(outName)) {
      if (a.st.current == old) a.st.current = nullptr;
      pool.Delete(old);
    }
    // A full pool recycles its least recently used set, which is neither the input nor
    // the current set after the touches above.
    const std::string current = a.st.current != nullptr ? a.st.current->name : std::string();
    const bool hadCurrent = a.st.current != nullptr;
    sorted = pool.New(outName, input->databases, input->dxp, input->hits);
    if (hadCurrent) a.st.current = pool.Find(current);
  }
  const std::string keysBefore = sorted->sortKeys;
  pool.SetSortKeys(sorted, keys);
  if (inputCurrent) {
    a.st.current = sorted;
    a.st.hits = sorted->hits;
    if (!ApplySortKeys(a, keys)) {
      // No sorted set is made: a new one goes, the input keeps the order it had.
      if (sorted != input) {
        pool.Delete(sorted);
        a.st.current = input;
      } else {
        pool.SetSortKeys(input, keysBefore);
      }
      return kDiagnosticPending;
    }
  }
  return 0;
}

}  // namespace

namespace {

// A sortResponse PDU for the request of `referenceId`.
PDU* SortAnswer(AsnOcts* referenceId, SortResponse** rs) {
  return ResponsePdu(PDU::sortResponse_ID, &decltype(PDU::a)::sortResponse, referenceId, rs);
}

// A failed sort: no sorted set, the pending diagnostic.
void SortFailed(SortResponse* rs) {
  rs->sortStatus = NewInt(cSORT_FAILURE);
  rs->resultSetStatus = NewInt(cSORT_SET_NONE);
  rs->diagnostics = NewList();
  ListAppend(rs->diagnostics, PendingDiagRec());
}

}  // namespace

bool ZSortUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure) {
  SortResponse* rs = nullptr;
  PDU* out = SortAnswer(referenceId, &rs);
  SetDiagnosticInfo(&Assn().st.diagnostic, cDIAG_ILLEGAL_SORT, UnreadableInfo(failure));
  SortFailed(rs);
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}

bool ZSort(AVal* pdu) {
  ZAssn& a = Assn();
  const SortRequest* rq = static_cast<PDU*>(pdu)->a.sortRequest;
  SortResponse* rs = nullptr;
  PDU* out = SortAnswer(rq->referenceId, &rs);
  const int diagnostic = Sort(a, rq);
  if (diagnostic == 0) {
    rs->sortStatus = NewInt(cSORT_SUCCESS);
  } else {
    if (diagnostic != kDiagnosticPending) SetAssnDiagnostic(diagnostic);
    SortFailed(rs);
  }
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}

namespace {

// A deleteResultSetResponse PDU for the request of `referenceId`.
PDU* DeleteAnswer(AsnOcts* referenceId, DeleteResultSetResponse** rs) {
  return ResponsePdu(PDU::deleteResultSetResponse_ID, &decltype(PDU::a)::deleteResultSetResponse, referenceId, rs);
}

}  // namespace

bool ZDeleteResultSetUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure) {
  DeleteResultSetResponse* rs = nullptr;
  PDU* out = DeleteAnswer(referenceId, &rs);
  rs->deleteOperationStatus = NewInt(cDELETE_SYSTEM);
  rs->deleteMessage = NewOcts(UnreadableInfo(failure));
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}

bool ZDeleteResultSet(AVal* pdu) {
  ZAssn& a = Assn();
  const DeleteResultSetRequest* rq = static_cast<PDU*>(pdu)->a.deleteResultSetRequest;
  DeleteResultSetResponse* rs = nullptr;
  PDU* out = DeleteAnswer(rq->referenceId, &rs);
  ResultSetPool& pool = AssnPool();
  const int32_t function = rq->deleteFunction != nullptr ? static_cast<int32_t>(*rq->deleteFunction) : -1;
  int status = cDELETE_SUCCESS;
  if (function == cDELETE_LIST) {
    if (rq->resultSetList != nullptr) {
      int notDeleted = 0;
      rs->deleteListStatuses = NewList();
      ListForEach(rq->resultSetList, [&](void* v) {
        const std::string name = OctsText(static_cast<const AsnOcts*>(v));
        ResultSet* set = pool.Find(name);
        ListStatus* ls = NewValue<ListStatus>();
        ls->id = NewOcts(name);
        if (set != nullptr) {
          if (a.st.current == set) a.st.current = nullptr;
          pool.Delete(set);
          ls->status = NewInt(cDELETE_SUCCESS);
        } else {
          ls->status = NewInt(cDELETE_NO_SET);
          ++notDeleted;
        }
        ListAppend(rs->deleteListStatuses, ls);
      });
      if (notDeleted > 0) {
        rs->numberNotDeleted = NewInt(notDeleted);
        status = cDELETE_NOT_ALL;
      }
    }
  } else if (function == cDELETE_ALL) {
    pool.Clear();
    a.st.current = nullptr;
  } else {
    status = cDELETE_SYSTEM;
  }
  rs->deleteOperationStatus = NewInt(status);
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}

bool ZClose(AVal* pdu) {
  (void)pdu;
  PDU* out = NewValue<PDU>();
  out->choiceId = PDU::close_ID;
  Close* c = NewValue<Close>();
  out->a.close = c;
  c->closeReason = NewInt(0);  // finished
  SendPdu(reinterpret_cast<AVal*>(out));
  return false;  // the association ends
}

namespace {
// A Close from the target, which only version 3 knows: reason `reason`, text `text`.
void SendClose(int reason, const std::string& text) {
  const ZAssn& a = Assn();
  if (a.st.state != cASSN_OPEN || a.st.version < 2) return;
  PDU* out = NewValue<PDU>();
  out->choiceId = PDU::close_ID;
  Close* c = NewValue<Close>();
  out->a.close = c;
  c->closeReason = NewInt(reason);
  c->diagnosticInformation = NewOcts(text);
  SendPdu(reinterpret_cast<AVal*>(out));
}
}  // namespace

void ZCloseServerLost() {
  // The client is told the servers by name: never an address behind the gateway.
  IPC_LogMsg(0, "association ended: KUV server %s lost\n", AssnLostServers(true).c_str());
  SendClose(2, "KUV server " + AssnLostServers(false) + " lost");  // systemProblem
}

void ZCloseStopping() { SendClose(1, cGATEWAY_STOPPING); }  // shutdown

bool ZTriggerResourceControl(AVal* pdu) {
  (void)pdu;
  return true;  // accepted without answer
}
