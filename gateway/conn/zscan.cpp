// Scan: browses the dictionary of the index that covers the fields the term's use
// attribute maps to, from the normalised scan term, on the group database.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/pack/base40.h"
#include "lib/pack/words.h"
#include "gateway/conn/connhandler.h"
#include "gateway/conn/zassn.h"
#include "gateway/conn/zquery.h"
#include "z3950/codec/diag.h"
#include "z3950/codec/oid.h"
#include "z3950/codec/value.h"

using namespace z3950;

namespace {

constexpr int cDIAG_TEMPORARY = 2;
constexpr int cDIAG_STEP = 206;
constexpr int cDIAG_MALFORMED = 228;
constexpr int cDIAG_TERM_TYPE = 229;
constexpr int cDIAG_POSITION = 233;

constexpr int cSCAN_SUCCESS = 0;
constexpr int cSCAN_MESSAGE_FULL = 2;
constexpr int cSCAN_PARTIAL_3 = 3;
constexpr int cSCAN_PARTIAL_4 = 4;
constexpr int cSCAN_LIST_END = 5;
constexpr int cSCAN_FAILURE = 6;

constexpr int32_t cENTRY_STOPPED = 4;   // a dictionary entry that ends the list here
constexpr size_t cSCAN_TERM_MAX = 200;
constexpr int32_t cMAX_STEP = 100;
constexpr int64_t cMAX_MOVES = 200;

constexpr const char* cBIB1 = "1.2.840.10003.3.1";
constexpr const char* cEXP1 = "1.2.840.10003.3.2";

// The dictionary index for the field list: the one indexed field when it alone covers
// the list, else the default index "*F" (or the first indexed field without free text).
std::string ScanIndex(ZAssn& a, const std::string& fields) {
  if (fields.empty() || fields == cALL_FIELDS) return cALL_FIELDS;
  FieldTable* ft = a.be.group != nullptr ? a.be.group->Fields : nullptr;
  if (ft == nullptr) return cALL_FIELDS;
  ft->Activate();
  const int32_t n = ft->Lookup(fields.c_str(), 0);
  int freeText = 0, indexed = 0, limitIndexed = 0, unindexed = 0;
  std::string first;
  for (int32_t i = 0; i < n; ++i) {
    const FieldInfo* fi = ft->Skipto(i);
    if (fi == nullptr) continue;
    if (unindexed > 0) NativeDebug("Asked to Scan unindexed field in %s\n", fields.c_str());
    if (fi->IndexKind == 1) {
      ++freeText;
    } else if ((fi->IndexKind == 2 || fi->IndexKind == 3) && (fi->Flags & cFIELD_INDEX) != 0) {
      if (indexed++ == 0) first.assign(fi->Name, strnlen(fi->Name, sizeof fi->Name));
      if (fi->IndexKind == 2) ++limitIndexed;
    } else {
      ++unindexed;
    }
  }
  ft->DeActivate();
  if (LastErrorCode() != cERR_SERVER_LOST) ClearError();
  if (indexed == 1 && freeText == 0) return first;
  if (limitIndexed == 0) return cALL_FIELDS;
  NativeDebug("No single index cover scan fields %s\n", fields.c_str());
  return freeText == 0 ? first : cALL_FIELDS;
}

Entry* TermEntry(const DictEntry& e) {
  const std::string text(e.TM, strnlen(e.TM, sizeof e.TM));
  TermInfo* ti = NewValue<TermInfo>();
  ti->term = NewValue<Term>();
  ti->term->choiceId = Term::general_ID;
  ti->term->a.general = NewOcts(text);
  ti->displayTerm = NewOcts(text);
  ti->globalOccurrences = NewInt(static_cast<int32_t>(std::min<uint32_t>(e.NH, 0x7FFFFFFF)));
  Entry* entry = NewValue<Entry>();
  entry->choiceId = Entry::termInfo_ID;
  entry->a.termInfo = ti;
  return entry;
}

// Fills the entries of the response; the scan status (6 with the diagnostic set).
int ScanTerms(ZAssn& a, const ScanRequest* rq, const AsnOid* attributeSet, ScanResponse* rs) {
  int32_t p = rq->preferredPositionInResponse != nullptr ? static_cast<int32_t>(*rq->preferredPositionInResponse) : 1;
  const int32_t n = rq->numberOfTermsRequested != nullptr ? static_cast<int32_t>(*rq->numberOfTermsRequested) : 0;
  const int32_t s = rq->stepSize != nullptr ? static_cast<int32_t>(*rq->stepSize) : 0;
  if (n < 1) return SetAssnDiagnostic(cDIAG_MALFORMED), cSCAN_FAILURE;
  if (s < 0 || s > cMAX_STEP) return SetAssnDiagnostic(cDIAG_STEP), cSCAN_FAILURE;
  const int32_t step = s + 1;
  if (static_cast<int64_t>(step) * std::llabs(static_cast<int64_t>(p) - 1) > cMAX_MOVES) {
    return SetAssnDiagnostic(cDIAG_POSITION), cSCAN_FAILURE;
  }
  const AttributesPlusTerm* apt = rq->termListAndStartPoint;
  if (apt == nullptr) return SetAssnDiagnostic(cDIAG_MALFORMED), cSCAN_FAILURE;
  QueryContext ctx = AssnQueryContext();
  std::string operand, fields;
  if (!TermToDxp(&ctx, apt, attributeSet, &operand, &fields, "")) {
    const int code = ctx.diagnostic != 0 ? ctx.diagnostic : cDIAG_TEMPORARY;
    if (!ctx.diagnosticInfo.empty()) SetDiagnosticInfo(&a.st.diagnostic, code, ctx.diagnosticInfo);
    else SetAssnDiagnostic(code);
    return cSCAN_FAILURE;
  }
  std::string term;
  if (const int code = NormalizeScanTerm(apt->term, &term, ctx.charset); code != 0) {
    return SetAssnDiagnostic(code), cSCAN_FAILURE;
  }
  const std::string index = ScanIndex(a, fields);
  DC* dc = a.be.group != nullptr ? a.be.group->Dictionary : nullptr;
  if (dc == nullptr) return SetAssnDiagnostic(cDIAG_TEMPORARY), cSCAN_FAILURE;

  dc->Activate();
  dc->SetIndex(term.c_str(), index.c_str());
  DictEntry e{};
  int32_t last = cDC_ENTRY;
  auto current = [&] {
    e = DictEntry{};
    last = dc->Current(&e, true);
    if (LastErrorCode() != 0 && last == cDC_ENTRY) last = cDC_AFTER_LAST;  // a core error stops the walk
    return last;
  };
  int32_t position = 1;
  int result = cSCAN_SUCCESS;
  bool stopped = false;  // an entry status ended the scan
  if (p < 1) {
    // The term lies before the first entry listed: move forward.
    while (p < 1 && !stopped) {
      if (current() == cDC_AFTER_LAST) {
        result = cSCAN_LIST_END;
        break;
      }
      ++p;
      --position;
      for (int32_t k = 0; k < step; ++k) {
        if (current() == cDC_AFTER_LAST) break;
        if (e.Status == cENTRY_STOPPED) {
          result = cSCAN_PARTIAL_4;
          stopped = true;
          break;
        }
        dc->Next();
      }
    }
  } else if (p > 1) {
    // Move back so that the term lands at the preferred position.
    while (p > 1 && !stopped) {
      if (current() == cDC_BEFORE_FIRST) break;
      --p;
      int32_t moved = 0;  // entries moved back in this step
      for (int32_t k = 0; k < step; ++k) {
        if (current() == cDC_BEFORE_FIRST) break;
        if (e.Status == cENTRY_STOPPED) {
          result = cSCAN_PARTIAL_4;
          stopped = true;
          break;
        }
        dc->Previous();
        ++moved;
      }
      if (stopped) break;
      if (current() == cDC_BEFORE_FIRST) {
        // The start of the list within this step: the list begins where the last whole
        // step ended short of it (the entry a whole number of steps before the term), so
        // that the term is still listed at its position.
        for (int32_t k = 0; k < moved; ++k) dc->Next();
        result = cSCAN_LIST_END;
        break;
      }
      ++position;
    }
  }

  rs->entries = NewValue<ListEntries>();
  rs->entries->entries = NewList();
  int32_t returned = 0;
  int64_t bytes = 0;
  while (!stopped) {
    if (current() != cDC_ENTRY) {
      result = cSCAN_LIST_END;
      break;
    }
    if (e.Status == cENTRY_STOPPED) {
      result = cSCAN_PARTIAL_3;
      stopped = true;
      break;
    }
    bytes += static_cast<int64_t>(strnlen(e.TM, sizeof e.TM));
    if (bytes > a.st.preferredMessageSize) {
      result = cSCAN_MESSAGE_FULL;
      break;
    }
    ListAppend(rs->entries->entries, TermEntry(e));
    if (++returned == n) break;
    for (int32_t k = 0; k < step; ++k) {
      if (current() == cDC_AFTER_LAST) break;
      dc->Next();
    }
  }
  dc->DeActivate();
  // A core error stopped the walk (a KUV server lost or not answering among them): the
  // list did not end there, so the scan failed.
  if (const int code = LastErrorCode(); code != 0) {
    AssnStepFailed("Scan of " + index + " from '" + term + "' failed", code, cDIAG_TEMPORARY);
    return cSCAN_FAILURE;
  }
  rs->positionOfTerm = NewInt(position);
  *rs->numberOfEntriesReturned = returned;
  if (last == cDC_AFTER_LAST) return cSCAN_LIST_END;
  return result;
}

}  // namespace

int NormalizeScanTerm(const Term* term, std::string* out, std::string_view charset) {
  // The characters of index words as the build tools class them: a letter of the
  // databases' character set stays (an accented one as the base letter the index packs it
  // as), a character that ends a word ends the term, one that words leave out is left out.
  static const indexwords::Classes kClasses = indexwords::BuildClasses({});
  static constexpr base40::Weights kFold = base40::PresetWeights();
  out->clear();
  if (term == nullptr) return cDIAG_TERM_TYPE;
  std::string raw;
  if (ChoiceIndex(term) == Term::general_ID) raw = OctsText(term->a.general);
  else if (ChoiceIndex(term) == Term::characterString_ID) raw = OctsText(term->a.characterString);
  else return cDIAG_TERM_TYPE;
  raw = TermInCharset(raw, charset);
  if (raw.size() > cSCAN_TERM_MAX) raw.resize(cSCAN_TERM_MAX);
  if (raw.empty()) return 0;
  bool inRun = false;
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    const uint16_t cls = kClasses[c];
    if (c == ' ' || c == ',' || c == '-' || c == '.') {
      if (!inRun) out->push_back('-');
      inRun = true;
    } else if ((cls & (indexwords::kAlpha | indexwords::kDigit)) != 0) {
      out->push_back(c < 0x80 ? ch : base40::kAlphabet[kFold.w[c]]);
      inRun = false;
    } else if ((cls & indexwords::kEnd) != 0) {
      break;
    }
  }
  return out->empty() ? cDIAG_MALFORMED : 0;
}

namespace {

// A scanResponse PDU for the request of `referenceId`, with no entries.
PDU* ScanAnswer(AsnOcts* referenceId, ScanResponse** rs) {
  PDU* out = ResponsePdu(PDU::scanResponse_ID, &decltype(PDU::a)::scanResponse, referenceId, rs);
  (*rs)->numberOfEntriesReturned = NewInt(0);
  return out;
}

// The entries of a failed scan: the pending diagnostic alone.
void ScanDiagnostic(ScanResponse* rs) {
  rs->entries = NewValue<ListEntries>();
  rs->entries->nonsurrogateDiagnostics = NewList();
  ListAppend(rs->entries->nonsurrogateDiagnostics, PendingDiagRec());
  rs->positionOfTerm = nullptr;
  *rs->numberOfEntriesReturned = 0;
}

}  // namespace

bool ZScanUnreadable(AsnOcts* referenceId, const PduCodec::Failure& failure) {
  ScanResponse* rs = nullptr;
  PDU* out = ScanAnswer(referenceId, &rs);
  SetDiagnosticInfo(&Assn().st.diagnostic, cDIAG_MALFORMED, UnreadableInfo(failure));
  ScanDiagnostic(rs);
  rs->scanStatus = NewInt(cSCAN_FAILURE);
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}

bool ZScan(AVal* pdu) {
  ZAssn& a = Assn();
  const ScanRequest* rq = static_cast<PDU*>(pdu)->a.scanRequest;
  ScanResponse* rs = nullptr;
  PDU* out = ScanAnswer(rq->referenceId, &rs);
  if (rq->stepSize != nullptr) rs->stepSize = NewInt(static_cast<int32_t>(*rq->stepSize));

  std::vector<std::string> names;
  ListForEach(rq->databaseNames, [&](void* v) { names.push_back(OctsText(static_cast<const AsnOcts*>(v))); });
  int status = cSCAN_FAILURE;
  if (AssnSelectDatabases(names) >= 0) {
    const AsnOid* set = rq->attributeSet != nullptr ? rq->attributeSet : NewOid(a.st.explain ? cEXP1 : cBIB1);
    status = ScanTerms(a, rq, set, rs);
  }
  if (status == cSCAN_FAILURE && AssnDiagnostic() == 0) SetAssnDiagnostic(cDIAG_TEMPORARY);
  if (AssnDiagnostic() != 0) ScanDiagnostic(rs);
  rs->scanStatus = NewInt(status);
  SendPdu(reinterpret_cast<AVal*>(out));
  return true;
}
