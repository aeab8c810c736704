// The vocabulary map.
#include "lib/db/vocmap.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/dxptool.h"
#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/pack/words.h"
#include "lib/util/callback.h"
#include "lib/util/config.h"
#include "lib/util/miscutil.h"
#include "lib/util/pattern.h"
#include "lib/util/sarray.h"
#include "lib/util/sortlist.h"
#include "lib/util/termcmp.h"

namespace {

// Memory category given to the statement text handles made by Text and to the map object made by
// uiMapCreate.
constexpr int cMAP_CATEGORY = 1;
// Starting weight of a term taken from the permuted index. It sorts such terms ahead of any count
// from records, and Finish gives them 100 percent when no record was read; 0x7FFFFFFF * 100 still
// fits in 64 bits.
constexpr uint64_t cPERMUTED_WEIGHT = 0x7FFFFFFF;
// Bytes asked of each ReadText call in ReadRecord; a shorter answer ends that record part.
constexpr uint32_t cPIECE = 512;
// Longest run SplitTerms takes as one term. Longer text is cut here and carries on as the next
// term.
constexpr uint32_t cTERM_MAX = 512;
constexpr uint32_t cFIELD_TEXT_MAX = 1u << 20;  // no field is read past this

struct Suggestion {
  std::string term;
  uint64_t weight;  // records carrying the term; 64-bit so permuted weights never wrap
  bool seen;        // not yet counted for the record being read
};

// Per-mapping state (one mapping at a time in a process).
struct MapRun {
  // Records passed through ReadRecord so far; this is the base of every percentage in Report,
  // AddTerm and Finish.
  uint32_t recordsRead = 0;
  // Last percentage handed to the callback; -1 lets the first report of a mapping through.
  int32_t lastProgress = -1;
  // Set by AddTerm when stopCount_ is reached; it ends the read loops of Sample and Rank.
  bool stop = false;
};
// Reset at the start of each Parse, so its counts cover one mapping only.
MapRun g_run;

// Drops every space and passes each other byte through indexwords::FoldCase, so field names
// compare without regard to blanks.
std::string UpperNoBlanks(const std::string& s) {
  std::string out;
  for (char c : s)
    if (c != ' ') out += static_cast<char>(indexwords::FoldCase(static_cast<unsigned char>(c)));
  return out;
}

// Splits a comma list, cleaning each part with UpperNoBlanks. Empty parts are dropped, so "a,,b,"
// yields two parts and an empty string yields none.
std::vector<std::string> SplitList(const std::string& s) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at <= s.size()) {
    size_t c = s.find(',', at);
    std::string part = UpperNoBlanks(s.substr(at, c == std::string::npos ? std::string::npos : c - at));
    if (!part.empty()) out.push_back(part);
    if (c == std::string::npos) break;
    at = c + 1;
  }
  return out;
}

// Copies s with its terminating NUL into a new handle of cMAP_CATEGORY and returns that handle
// unlocked.
mmHandle Text(const std::string& s) {
  void* at = nullptr;
  mmHandle h = CoreHandleCreate(&at, s.c_str(), static_cast<uint32_t>(s.size() + 1), cMAP_CATEGORY);
  mmUnlock(h);
  return h;
}

// A find parser whose Parse searches the user's term, reads the matching records and collects
// their index terms as suggestions. CountSearchElements and SkiptoElement then hand out one
// statement per suggestion.
class VocabMap final : public FindParser {
 public:
  VocabMap(mmHandle database, const char* searchFields, const char* termFields, uint32_t maxRecords, uint32_t cutOff,
           uint32_t stopCount, mmHandle callBack)
      : db_(database), callBack_(callBack), maxRecords_(maxRecords), stopCount_(stopCount) {
    // Out-of-range values become 0; Finish still drops suggestions at 0 percent then.
    cutOff_ = cutOff >= 1 && cutOff <= 99 ? cutOff : 0;
    VDB* db = database != mmHNULL ? static_cast<VDB*>(mmLock(database)) : nullptr;
    std::vector<std::string> excluded;
    if (db != nullptr && db->Activate()) {
      Config* di = db->DI;
      if (di != nullptr) {
        ConfigActivate(di);
        // When nonzero, SkiptoElement emits THESAURUSTERM statements, and SearchAndRead limits the
        // query to the search fields.
        thesaurus_ = ConfigGetNumericValue(di, "!01", 0) != 0;
        // When nonzero, Parse prefixes "@" to the statement, Sample reads hits one after another,
        // and Rank is never used.
        d72_ = ConfigGetNumericValue(di, "D72", 0) != 0;
        const char* v = ConfigGetItem(di, "L27");
        searchFields_ = searchFields != nullptr ? searchFields : (v ? v : "");
        v = ConfigGetItem(di, "L26");
        termFields_ = termFields != nullptr ? termFields : (v ? v : "");
        // L35 is read by its stored length as NUL-separated entries, with empty entries skipped:
        // "AB\0\0CD" gives AB and CD.
        int32_t l = ConfigGetItemLength(di, "L35");
        const char* list = ConfigGetItem(di, "L35");
        if (list != nullptr && l > 0) {
          std::string all(list, static_cast<size_t>(l));
          size_t at = 0;
          while (at < all.size()) {
            size_t z = all.find('\0', at);
            std::string t = all.substr(at, z == std::string::npos ? std::string::npos : z - at);
            if (!t.empty()) excluded.push_back(t);
            if (z == std::string::npos) break;
            at = z + 1;
          }
        }
        ConfigDeActivate(di);
      }
      db->DeActivate();
    }
    if (database != mmHNULL) mmUnlock(database);
    // Applied again so explicit arguments hold even when the database is null or fails to
    // activate.
    if (searchFields != nullptr) searchFields_ = searchFields;
    if (termFields != nullptr) termFields_ = termFields;
    // The exclusion entries are sorted and made unique before they fill the SArray behind the
    // sorted list.
    std::sort(excluded.begin(), excluded.end());
    excluded.erase(std::unique(excluded.begin(), excluded.end()), excluded.end());
    SArray keys;
    SArrayPtrCreate(&keys);
    SArrayActivate(&keys);
    for (size_t i = 0; i < excluded.size(); i++) SArraySet(&keys, static_cast<uint32_t>(i), excluded[i].c_str());
    SArrayDeActivate(&keys);
    exclusion_ = SortedListCreate(keys, nullptr);
  }

  // Options set through the NLMap functions; they take effect on the next Parse.
  bool takeAnything = false, ranking = false, addPermuted = false, dedupe = false;
  // Only Rank checks it; a negative value means no time limit.
  int32_t maxTime = -1;  // hundredths

  // The first activation locks the exclusion list into excl_ for AddTerm. It stays locked until
  // the last DeActivate.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      excl_ = static_cast<SortedList*>(mmLock(exclusion_));
      excl_->Activate();
    }
    return ActivateCount;
  }
  // The last deactivation also empties the suggestions, so CountSearchElements then answers 0.
  uint32_t DeActivate() override {
    if (CoreDeActivateLastText(this, "nlm->ActivateCount > 0")) {
      excl_->DeActivate();
      mmUnlock(exclusion_);
      excl_ = nullptr;
      suggestions_.clear();
    }
    return ActivateCount;
  }
  // Refuses while still active, because excl_ would still point into the locked list.
  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "nlm->ActivateCount == 0");
      return;
    }
    static_cast<SortedList*>(mmLock(exclusion_))->Destroy();
    mmFree(exclusion_);
    CoreObjectEnd(this);
  }

  // Parses the text with the database's own find parser and keeps the DXP of the last element that
  // has one. It maps only a single term, phrase or WNEAR unless takeAnything is set; other input
  // sets cVOCMAP_NOT_A_TERM. It returns true only when the search and reading ran.
  bool Parse(const char* text, SearchError* result) override {
    if (ActivateCount == 0) {
      CoreAssertText(false, "nlm->ActivateCount");
      return false;
    }
    // The scratch error lets callers pass a null result.
    SearchError scratch{};
    if (result == nullptr) result = &scratch;
    *result = {0, 0, 0};
    g_run = MapRun{};
    if (termFields_.empty()) return false;
    mmHandle ph = UIFindParserCreate(db_, false, false);
    auto* parser = static_cast<FindParser*>(mmLock(ph));
    parser->Activate();
    std::string statement = (d72_ ? "@" : "") + std::string(text != nullptr ? text : "");
    bool mapped = false;
    if (parser->Parse(statement.c_str(), result) && parser->CountSearchElements() > 0) {
      std::string dxp;
      // Every element's handles are freed here, since only the DXP text is kept.
      for (uint32_t i = 0; i < parser->CountSearchElements(); i++) {
        SearchElement e{};
        parser->SkiptoElement(i, &e);
        if (e.Display != mmHNULL) mmFree(e.Display);
        if (e.Dxp != mmHNULL) {
          dxp = static_cast<const char*>(mmGetPtr(e.Dxp));
          mmFree(e.Dxp);
        }
      }
      // The three forms are prefix tests: rfind(x, 0) == 0 is true only when dxp begins with x.
      bool single = dxp.rfind("WNEAR", 0) == 0 || dxp.rfind("PHRASE", 0) == 0 || (!dxp.empty() && dxp[0] == '"');
      if (!takeAnything && !single) {
        *result = {0, 0, cVOCMAP_NOT_A_TERM};
      } else {
        // The callback stays active only around SearchAndRead. Clearing cb_ afterwards makes
        // Report do nothing outside a mapping.
        CallBack* cb = callBack_ != mmHNULL ? static_cast<CallBack*>(mmLock(callBack_)) : nullptr;
        if (cb != nullptr) {
          g_run.lastProgress = -1;
          cb->Activate();
          cbId_ = cb->CheckIn(0);
        }
        cb_ = cb;
        SearchAndRead(dxp);
        if (cb != nullptr) {
          cb->CheckOut(cbId_);
          cb->DeActivate();
          mmUnlock(callBack_);
        }
        cb_ = nullptr;
        mapped = true;
      }
    }
    // The inner parser is released on every path, whether or not mapping ran.
    parser->DeActivate();
    parser->Destroy();
    mmFree(ph);
    return mapped;
  }

  uint32_t CountSearchElements() override { return static_cast<uint32_t>(suggestions_.size()); }

  // An index past the end is clamped to the last suggestion. An empty list gives "**ERROR**" texts
  // and still returns true.
  bool SkiptoElement(uint32_t n, SearchElement* element) override {
    if (ActivateCount == 0) {
      CoreAssertText(false, "nlm->ActivateCount > 0");
      return false;
    }
    if (suggestions_.empty()) {
      *element = {Text("**ERROR**"), Text("**ERROR**"), 0};
      return true;
    }
    const Suggestion& s = suggestions_[std::min<size_t>(n, suggestions_.size() - 1)];
    std::string statement;
    if (thesaurus_) {
      statement = "THESAURUSTERM \"" + s.term + "\"";
    } else {
      std::string fields;
      // The term fields are rebuilt from SplitList, so " ti , ab" becomes two folded names joined
      // by a comma after IN.
      for (const std::string& f : SplitList(termFields_)) fields += (fields.empty() ? "" : ",") + f;
      statement = "\"" + s.term + "\" IN " + fields;
    }
    *element = {Text(s.term), Text(statement), 0};
    return true;
  }

 private:
  mmHandle db_;
  mmHandle callBack_;
  // Valid only while Parse runs SearchAndRead.
  CallBack* cb_ = nullptr;
  int32_t cbId_ = 0;
  uint32_t maxRecords_;
  uint32_t cutOff_ = 0;
  uint32_t stopCount_;
  bool thesaurus_ = false;
  bool d72_ = false;
  // Taken from D08; when nonzero, SplitTerms cuts trailing subheadings off terms.
  uint32_t subDepth_ = 0;
  // Number of records planned, used as the denominator of reading progress.
  uint32_t toRead_ = 0;
  std::string searchFields_, termFields_;
  mmHandle exclusion_ = mmHNULL;
  SortedList* excl_ = nullptr;
  std::vector<Suggestion> suggestions_;
  // Set only while the database is active inside SearchAndRead. IsStopword, IsSubheading and
  // AddPermutedTerms look through it.
  VDB* vdb_ = nullptr;

  // Sends the percentage and the records read so far, skipping a repeat of the last percentage.
  void Report(int32_t percent) {
    if (cb_ == nullptr || percent == g_run.lastProgress) return;
    g_run.lastProgress = percent;
    int32_t values[2] = {percent, static_cast<int32_t>(g_run.recordsRead)};
    cb_->Report(cbId_, values);
  }

  // Maps search progress onto 0 to 5 percent, so a search at 60 reports 3; reading fills 5 to 100.
  static int32_t SearchProgress(const int32_t* values, void* data) {
    static_cast<VocabMap*>(data)->Report(5 * values[0] / 100);
    return 0;
  }

  // Permuted terms are added before the search, then the query is run with this map's progress
  // callback swapped in, hits are sampled or ranked, and Finish sorts and cuts the list.
  void SearchAndRead(const std::string& dxp) {
    mmHandle progressHandle = CallBackSECreate(&VocabMap::SearchProgress, this);
    auto* progress = static_cast<CallBack*>(mmLock(progressHandle));
    VDB* db = static_cast<VDB*>(mmLock(db_));
    suggestions_.clear();
    if (db->Activate()) {
      vdb_ = db;
      if (addPermuted) AddPermutedTerms(dxp);
      std::string query = dxp;
      // For "X" with search fields A and B, the query becomes IN("X","A","B"); a subheading name
      // keeps only A. With no search fields the DXP is used as it is.
      if (!takeAnything && thesaurus_) {
        std::vector<std::string> fields = SplitList(searchFields_);
        if (IsSubheadingName(dxp) && fields.size() > 1) fields.resize(1);
        std::string list;
        for (const std::string& f : fields) list += (list.empty() ? "" : ",") + ("\"" + f + "\"");
        if (!list.empty()) query = "IN(" + dxp + "," + list + ")";
      }
      subDepth_ = 0;
      if (db->DI != nullptr) {
        ConfigActivate(db->DI);
        subDepth_ = static_cast<uint32_t>(ConfigGetNumericValue(db->DI, "D08", 0));
        ConfigDeActivate(db->DI);
      }
      SE* se = db->Search;
      SearchCounts counts{};
      if (se != nullptr) {
        se->Activate();
        // The engine's own callback is put back after the search.
        CallBack* saved = se->GetCallBack();
        se->SetCallBack(progress);
        se->SetQuery(query.c_str());
        se->Register();
        se->Search(&counts, 1, 0);
        se->Unregister();
        se->SetCallBack(saved);
        // Records are read only after an error-free search with hits.
        if (LastErrorCode() == 0 && counts.Records > 0 && db->Records != nullptr) {
          if (!ranking || d72_) {
            Sample(se, db->Records, counts.Records);
          } else {
            Rank(se, db->Records, counts.Records);
          }
        }
        se->DeActivate();
      }
      // Finish runs even without hits, so permuted terms are still sorted and cut.
      Finish();
      db->DeActivate();
      vdb_ = nullptr;
    }
    mmUnlock(db_);
    progress->Destroy();
    mmFree(progressHandle);
  }

  // A pair of surrounding quotes is removed before the name is looked up among the subheadings.
  bool IsSubheadingName(const std::string& dxp) {
    Thesaurus* th = vdb_->Thes;
    if (th == nullptr) return false;
    th->Activate();
    bool named = false;
    if (th->Subheads != nullptr) {
      std::string name = dxp;
      if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
      SubheadingItem item{};
      th->Subheads->Activate();
      named = th->Subheads->SelectName(nullptr, name.c_str(), &item);
      th->Subheads->DeActivate();
    }
    th->DeActivate();
    return named;
  }

  // Never true while maxTime is negative, so Rank's deadline of 0 is then ignored.
  bool OutOfTime(uint32_t deadline) const { return maxTime >= 0 && NativeClockReached(NativeClock(), deadline); }

  // Reads up to toRead_ hits in bursts of five consecutive ordinals, then skips step ordinals.
  // With 1000 hits and maxRecords 100, step is 10 and it reads 0–4, 15–19, 30–34 and so on. When
  // the step works out to 1 it becomes 0, so reading is contiguous.
  void Sample(SE* se, RE* re, uint32_t hits) {
    toRead_ = std::min(maxRecords_, hits);
    if (toRead_ == 0) return;
    uint32_t step = d72_ ? 1 : hits / toRead_;
    if (step == 1) step = 0;
    re->Activate();
    mmHandle savedList = re->GetFieldList();
    uint32_t savedMarkup = re->GetMarkup();
    re->SetFieldList(termFields_.c_str());
    re->SetMarkup(0);
    // The read-ahead matches the burst of five loads.
    se->SetReadAhead(5);
    uint64_t ordinal = 0;
    while (g_run.recordsRead < toRead_ && !g_run.stop && ordinal < hits) {
      bool failed = false;
      for (int k = 0; k < 5 && g_run.recordsRead < toRead_ && ordinal < hits; k++, ordinal++) {
        // A failed load ends all reading, not only the current burst.
        if (!se->LoadResult(nullptr, static_cast<int32_t>(ordinal)) || LastErrorCode() != 0) {
          failed = true;
          break;
        }
        ReadRecord(re);
        if (g_run.stop) break;
      }
      if (failed) break;
      ordinal += step;
    }
    // The record engine's saved field list and markup are restored, and the saved list handle is
    // freed.
    re->SetFieldList(savedList != mmHNULL ? static_cast<const char*>(mmGetPtr(savedList)) : "");
    if (savedList != mmHNULL) mmFree(savedList);
    re->SetMarkup(savedMarkup);
    re->DeActivate();
  }

  // Scans the hits, keeping the toRead_ with the highest More[2]; a newcomer replaces the lowest
  // only when strictly higher. It then reads those best first. With toRead_ 2 and scores 5, 9, 7,
  // it keeps 7 and 9 and reads 9 first.
  void Rank(SE* se, RE* re, uint32_t hits) {
    toRead_ = std::min(maxRecords_, hits);
    if (toRead_ == 0) return;
    uint32_t deadline = maxTime >= 0 ? NativeClock() + static_cast<uint32_t>(maxTime) : 0;
    re->Activate();
    mmHandle savedList = re->GetFieldList();
    uint32_t savedMarkup = re->GetMarkup();
    re->SetFieldList(termFields_.c_str());
    re->SetMarkup(0);
    se->SetReadAhead(0);
    std::vector<HitInfo> kept;
    for (uint32_t ordinal = 0; ordinal < hits && !OutOfTime(deadline); ordinal++) {
      if (!se->LoadResult(nullptr, static_cast<int32_t>(ordinal)) || LastErrorCode() != 0) break;
      HitInfo info;
      HitInfoClear(&info);
      // Scanning ends at the first hit with no hit info or a zero record.
      if (!re->GetHitInfo(&info, nullptr) || info.Record == 0) break;
      if (kept.size() < toRead_) {
        kept.push_back(info);
        continue;
      }
      auto lowest = std::min_element(kept.begin(), kept.end(), [](const HitInfo& a, const HitInfo& b) { return a.More[2] < b.More[2]; });
      if (info.More[2] > lowest->More[2]) *lowest = info;
    }
    std::stable_sort(kept.begin(), kept.end(), [](const HitInfo& a, const HitInfo& b) { return a.More[2] > b.More[2]; });
    for (HitInfo& info : kept) {
      if (g_run.recordsRead >= toRead_ || OutOfTime(deadline) || g_run.stop) break;
      info.More[2] = 0;
      RecordLocator where{};
      // The database id comes from info.Word, truncated to fit and always NUL-terminated.
      std::memcpy(where.DatabaseId, info.Word, std::min(sizeof where.DatabaseId, sizeof info.Word));
      where.DatabaseId[sizeof where.DatabaseId - 1] = 0;
      where.Record = info.Record;
      // A record that cannot be positioned is skipped and not counted.
      if (!re->SetRecordSet(&where)) continue;
      ReadRecord(re);
    }
    // Leaves toRead_ at the records actually read, and never at 0.
    toRead_ = std::max<uint32_t>(g_run.recordsRead, 1);
    re->SetFieldList(savedList != mmHNULL ? static_cast<const char*>(mmGetPtr(savedList)) : "");
    if (savedList != mmHNULL) mmFree(savedList);
    re->SetMarkup(savedMarkup);
    re->DeActivate();
  }

  // Marks every suggestion uncounted, so each term adds at most one to its weight per record. It
  // then reads each part's text up to cFIELD_TEXT_MAX. Progress is 5 + 95 × read / toRead_: the
  // tenth of 40 records reports 28.
  void ReadRecord(RE* re) {
    for (Suggestion& s : suggestions_) s.seen = true;
    int32_t parts = re->RecordCount();
    for (int32_t p = 0; p < parts; p++) {
      if (re->GotoRecord(p) == nullptr || re->Reader == nullptr) continue;
      std::string text;
      char buf[cPIECE];
      int32_t from = 0;
      while (text.size() < cFIELD_TEXT_MAX) {
        int32_t n = re->Reader->ReadText(from, buf, cPIECE);
        if (n <= 0) break;
        // A reader claiming more than the buffer is held to cPIECE.
        n = std::min<int32_t>(n, static_cast<int32_t>(cPIECE));
        text.append(buf, static_cast<size_t>(n));
        from += n;
        if (n < static_cast<int32_t>(cPIECE)) break;
      }
      SplitTerms(text);
    }
    g_run.recordsRead++;
    if (toRead_ > 0) Report(static_cast<int32_t>(95ull * g_run.recordsRead / toRead_ + 5));
  }

  // Terms end at ';', '(', ')', a newline, or a period followed by a blank, a newline or the end.
  // Spaces around terms are dropped, so "Heart; Lung. Liver" gives Heart, Lung and Liver, while
  // "U.S." gives "U.S".
  void SplitTerms(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && text[i] == ' ') i++;
      size_t start = i;
      while (i < text.size() && i - start < cTERM_MAX) {
        char c = text[i];
        if (c == ';' || c == '(' || c == ')' || c == '\n') break;
        if (c == '.' && (i + 1 == text.size() || text[i + 1] == ' ' || text[i + 1] == '\n')) break;
        i++;
      }
      std::string term = text.substr(start, i - start);
      while (i < text.size() && std::strchr(";()\n. ", text[i]) != nullptr) i++;
      while (!term.empty() && term.back() == ' ') term.pop_back();
      if (term.empty()) {
        // Ensures the loop advances when no byte was consumed.
        if (i == start) i++;
        continue;
      }
      if (IsStopword(term)) continue;
      // "HEART-SURGERY" becomes "HEART" when SURGERY names a subheading; a trailing hyphen left
      // alone is also dropped.
      if (subDepth_ > 0) {
        size_t h = term.rfind('-');
        if (h != std::string::npos && h + 1 < term.size() && IsSubheading(term.substr(h + 1))) term.resize(h);
        if (!term.empty() && term.back() == '-') term.pop_back();
      }
      AddTerm(term, false);
    }
  }

  // Without a stopword list, no term is a stopword.
  bool IsStopword(const std::string& term) {
    if (vdb_ == nullptr || vdb_->Stopwords == nullptr) return false;
    vdb_->Stopwords->Activate();
    const bool found = DxpIsStopword(vdb_->Stopwords, term.data(), static_cast<uint32_t>(term.size()));
    vdb_->Stopwords->DeActivate();
    return found;
  }

  bool IsSubheading(const std::string& name) {
    Thesaurus* th = vdb_ != nullptr ? vdb_->Thes : nullptr;
    if (th == nullptr) return false;
    th->Activate();
    SubheadingItem item{};
    bool found = false;
    if (th->Subheads != nullptr) {
      th->Subheads->Activate();
      found = th->Subheads->SelectName(nullptr, name.c_str(), &item);
      th->Subheads->DeActivate();
    }
    th->DeActivate();
    return found;
  }

  // The term is cleaned by dropping a leading hyphen, turning hyphens into spaces and dropping a
  // leading '*'; excluded terms are ignored. A known term (compared by TermCompare when dedupe is
  // set) gains one per record. A new term starts at 1 or cPERMUTED_WEIGHT, already counted for the
  // current record.
  void AddTerm(std::string term, bool permuted) {
    if (!term.empty() && term[0] == '-') term.erase(0, 1);
    std::replace(term.begin(), term.end(), '-', ' ');
    if (!term.empty() && term[0] == '*') term.erase(0, 1);
    if (term.empty()) return;
    SortedListItem item{};
    if (excl_ != nullptr && excl_->Seek(term.c_str(), static_cast<uint32_t>(term.size()), nullptr, &item)) return;
    for (Suggestion& s : suggestions_) {
      bool same = dedupe ? TermCompare(s.term.c_str(), term.c_str()) == 0 : s.term == term;
      if (!same) continue;
      if (s.seen) {
        s.weight++;
        s.seen = false;
        // recordsRead counts the current record only after splitting, hence +1. With stopCount 20,
        // a term found in each of the first 20 records stops the reading.
        if (stopCount_ != 0 && s.weight == stopCount_ && s.weight == g_run.recordsRead + 1) g_run.stop = true;
      }
      return;
    }
    suggestions_.push_back({term, permuted ? cPERMUTED_WEIGHT : 1, false});
  }

  // Removes one suffix, matched without regard to case, and only from a longer word: "Tested"
  // gives "Test", "Nursing" gives "Nurs", "Cats" gives "Cat".
  static std::string Stem(std::string w) {
    auto ends = [&](const char* s) {
      size_t n = std::strlen(s);
      return w.size() > n && ut_stricmp(w.c_str() + w.size() - n, s) == 0;
    };
    if (ends("es") || ends("ed")) {
      w.resize(w.size() - 2);
    } else if (ends("ing")) {
      w.resize(w.size() - 3);
    } else if (ends("s") || ends("d")) {
      w.resize(w.size() - 1);
    }
    return w;
  }

  void AddPermutedTerms(const std::string& dxp) {
    Thesaurus* th = vdb_->Thes;
    if (th == nullptr) return;
    // The user's words, from the DXP text of one term or phrase.
    std::string words;
    for (char c : dxp)
      if (indexwords::IsLetterOrDigit(static_cast<unsigned char>(c)) || c == ' ' || c == '-') words += c;
    if (dxp.rfind("PHRASE", 0) == 0 && words.rfind("PHRASE", 0) == 0) words.erase(0, 6);
    std::vector<std::string> list;
    size_t at = 0;
    while (at < words.size()) {
      while (at < words.size() && words[at] == ' ') at++;
      size_t e = words.find(' ', at);
      std::string w = words.substr(at, e == std::string::npos ? std::string::npos : e - at);
      if (!w.empty()) list.push_back(w);
      if (e == std::string::npos) break;
      at = e + 1;
    }
    // Nothing is added when the first word has two letters or fewer.
    if (list.empty() || list[0].size() <= 2) return;
    std::string pattern;
    for (const std::string& w : list) pattern += (pattern.empty() ? "" : " ") + Stem(w) + "???";
    th->Activate();
    Permuted* index = th->Index;
    if (index != nullptr) {
      index->Activate();
      const std::string& first = list[0];
      bool on = index->Skipto(first.c_str());
      // The walk stops after 100000 index steps at most.
      for (int guard = 0; on && guard < 100000; guard++) {
        uint32_t count = 0;
        const char* current = index->CurrentTerm(&count);
        if (current == nullptr || ut_strnicmp(current, first.c_str(), first.size()) != 0) break;
        for (uint32_t n = 0; n < count; n++) {
          PermutedTerm record{};
          if (!index->GetTerm(n, &record)) continue;
          // Text is NUL-terminated before it is matched or added.
          record.Text[sizeof record.Text - 1] = 0;
          if (PatternIMatch(pattern.c_str(), record.Text)) AddTerm(record.Text, true);
        }
        on = index->Next();
      }
      index->DeActivate();
    }
    th->DeActivate();
  }

  // Sorts by weight, highest first, then by term bytes, and truncates at the first suggestion at
  // or below cutOff_ percent. Later suggestions weigh no more, so they are cut too. With 50
  // records read and a cut-off of 10, weight 5 (10%) is cut and weight 6 (12%) is kept.
  void Finish() {
    std::stable_sort(suggestions_.begin(), suggestions_.end(), [](const Suggestion& a, const Suggestion& b) {
      if (a.weight != b.weight) return a.weight > b.weight;
      return std::strcmp(a.term.c_str(), b.term.c_str()) < 0;
    });
    uint64_t read = g_run.recordsRead;
    for (size_t i = 0; i < suggestions_.size(); i++) {
      uint64_t percent = read != 0 ? suggestions_[i].weight * 100 / read : (suggestions_[i].weight >= cPERMUTED_WEIGHT ? 100 : 0);
      if (percent <= cutOff_) {
        suggestions_.resize(i);
        break;
      }
    }
    // Always reports completion, even without reading.
    Report(100);
  }
};

// The NLMap setters leave any other kind of parser unchanged.
VocabMap* AsMap(FindParser* map) { return dynamic_cast<VocabMap*>(map); }

}  // namespace

FindParser* uiMapPtrCreate(void* object, mmHandle database, const char* searchFields, const char* termFields,
                           uint32_t maxRecords, uint32_t cutOff, uint32_t stopCount, mmHandle callBack) {
  return CorePtrConstruct<VocabMap>(object, database, searchFields, termFields, maxRecords, cutOff, stopCount, callBack);
}

mmHandle uiMapCreate(mmHandle database, const char* searchFields, const char* termFields, uint32_t maxRecords,
                     uint32_t cutOff, uint32_t stopCount, mmHandle callBack) {
  return CoreObjectCreate<VocabMap>(cMAP_CATEGORY, database, searchFields, termFields, maxRecords, cutOff, stopCount,
                                    callBack);
}

void NLMapTakeAnything(FindParser* map) {
  if (VocabMap* m = AsMap(map)) m->takeAnything = true;
}
void NLMapDoRelevanceRanking(FindParser* map) {
  if (VocabMap* m = AsMap(map)) m->ranking = true;
}
void NLMapDedupeList(FindParser* map) {
  if (VocabMap* m = AsMap(map)) m->dedupe = true;
}
void NLMapAddInPermutedTerms(FindParser* map, bool flag) {
  if (VocabMap* m = AsMap(map)) m->addPermuted = flag;
}
void NLMapSetMaxTime(FindParser* map, uint32_t seconds) {
  // Seconds become hundredths, capped at 0x7FFFFFFF, so 30 seconds gives 3000.
  if (VocabMap* m = AsMap(map)) m->maxTime = static_cast<int32_t>(std::min<uint64_t>(uint64_t{seconds} * 100, 0x7FFFFFFF));
}
