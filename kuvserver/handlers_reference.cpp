// Requests on a database's reference material (reference.h): help topics and keywords,
// table-of-contents levels and entries, the permuted index, term detail, the thesaurus
// tree, subheadings and graphics. List answers that the client caches by key range (the
// permuted index and the tree) come in one message and carry flag 0x0010 while entries lie
// beyond in the direction of the move; the others run over as many messages as needed.
#include <algorithm>
#include <cctype>
#include <functional>

#include "lib/util/cmporder.h"
#include "kuvserver/database.h"
#include "kuvserver/handlers.h"
#include "kuvserver/reference.h"

namespace kuvserver {

namespace {

constexpr size_t kEntriesPerAnswer = 24;  // of one permuted-index or tree answer
constexpr size_t kTextPiece = 300;        // scope-text bytes in one term-detail record

// A missing key reads as empty text.
std::string Text(Context& c, const char* key) {
  const std::string* v = FindValue(c.request.body, key);
  return v ? *v : std::string();
}

// Null when the service holds no reference material for the database's entry.
const Reference* ReferenceOf(Context& c, const OpenDatabase& h) { return c.service.FindReference(EntryOf(h).id); }

// Null when there is no reference material or when it has no thesaurus.
const Thesaurus* ThesaurusOf(Context& c, const OpenDatabase& h) {
  const Reference* ref = ReferenceOf(c, h);
  return ref ? ref->thesaurus.get() : nullptr;
}

// One message of list entries from `start` on (forward) or up to `start` (backward), at
// most `limit` and what fits; `make(i, first)` builds entry i (`first`: the first of the
// message). Flag 0x0010 when entries remain beyond in the direction of the move.
void SendWindow(Context& c, size_t total, size_t start, bool backward, size_t limit,
                const std::function<Record(size_t, bool)>& make) {
  const std::vector<std::string>& wanted = c.request.body.wanted;
  // Space is counted from the header length, and each record costs its encoded items plus 4 bytes.
  // The window grows from start, downward when backward and upward when forward, until the limit,
  // the end of the list or the message size stops it.
  size_t used = kResponseHeaderLength, lo = start, hi = start;
  if (backward) {
    while (lo > 0 && hi - lo < limit) {
      // Sizes are measured with every entry in its first-of-message form, which may carry fields
      // that the record finally sent leaves out.
      const size_t n = EncodeRecordItems(make(lo - 1, true), wanted).size() + 4;
      // If even the first entry does not fit, the answer is empty but is still flagged when
      // entries remain.
      if (used + n > kMaxMessage) break;
      used += n;
      --lo;
    }
  } else {
    while (hi < total && hi - lo < limit) {
      const size_t n = EncodeRecordItems(make(hi, true), wanted).size() + 4;
      if (used + n > kMaxMessage) break;
      used += n;
      ++hi;
    }
  }
  std::vector<Record> records;
  // Only the lowest index is built as first, so in a backward window the first record is the one
  // nearest the start of the list.
  for (size_t i = lo; i < hi; ++i) records.push_back(make(i, i == lo));
  ResponseOptions options;
  // Backward, more remains when entries lie below lo; forward, when entries lie at or above hi.
  if (backward ? lo > 0 : hi < total) options.extra_flags = kFlagMoreOnServer;
  c.reply.Records(records, options);
}

// Any DIRECTION other than P, in either case, means forward.
bool Backward(Context& c) { return UpperAscii(Text(c, "DIRECTION")) == "P"; }

int CompareOrder(const std::string& a, const std::string& b) { return CmpOrderCompare(a.c_str(), b.c_str()); }

// A list request with FIRST (from 1) and MAXRECS: the database's reference files (null
// when it has none); false when an error was answered.
bool ListRequest(Context& c, int64_t default_max, const Reference** ref, size_t* first, size_t* max) {
  const OpenDatabase* h = DatabaseOf(c, false);
  // FIRST counts from 1 and becomes a 0-based index, with values below 2 giving 0. MAXRECS at or
  // below 0 gives 0, which makes an empty answer.
  int64_t f = 1, m = default_max;
  if (!h || !RequestNumber(c, "FIRST", 1, &f) || !RequestNumber(c, "MAXRECS", default_max, &m)) return false;
  *ref = ReferenceOf(c, *h);
  *first = f > 1 ? static_cast<size_t>(f - 1) : 0;
  *max = m > 0 ? static_cast<size_t>(m) : 0;
  return true;
}

// ---- permuted index ------------------------------------------------------------

struct PermutedEntry {
  // Points into the thesaurus, so an entry is usable only as long as the thesaurus lives.
  const PermutedWord* word;
  size_t term;  // from 0 under the word
};

// One entry per (word, term) pair, in the thesaurus's permuted order. A word with no terms gives
// no entry.
std::vector<PermutedEntry> Flatten(const Thesaurus& th) {
  std::vector<PermutedEntry> out;
  for (const PermutedWord& w : th.permuted)
    for (size_t k = 0; k < w.terms.size(); ++k) out.push_back({&w, k});
  return out;
}

// The first entry that does not sort below (word, term number); `after_word`: the first
// entry of a later word.
size_t Seek(const std::vector<PermutedEntry>& entries, const std::string& word, size_t term, bool after_word) {
  // A linear scan that relies on the entries lying in CompareOrder order. Example with (APPLE,0),
  // (APPLE,1), (BEAR,0): Seek(APPLE, 1, false) is 1 and Seek(APPLE, 0, true) is 2.
  for (size_t i = 0; i < entries.size(); ++i) {
    const int d = CompareOrder(entries[i].word->word, word);
    if (d > 0 || (d == 0 && !after_word && entries[i].term >= term)) return i;
  }
  return entries.size();
}

Record PermutedRecord(const PermutedEntry& e, bool with_word) {
  // RELTERM is the term's 1-based place under its word and NTERMS is the word's count of terms.
  // COLLATE repeats the word even when WORD is left out.
  const ThesaurusTerm& t = *e.word->terms[e.term];
  Record r;
  if (with_word) r["WORD"] = Value::Text(e.word->word);
  r["NTERMS"] = Value::Number(static_cast<int64_t>(e.word->terms.size()));
  r["RELTERM"] = Value::Number(static_cast<int64_t>(e.term + 1));
  r["TERM"] = Value::Text(t.term);
  r["SEARCHTERM"] = Value::Text(t.search);
  r["COLLATE"] = Value::Text(e.word->word);
  return r;
}

// ---- term detail -----------------------------------------------------------------

void AddUnique(std::vector<std::string>* list, const std::string& s) {
  // Keeps first-seen order. The check is linear, so its cost grows with the list.
  if (std::find(list->begin(), list->end(), s) == list->end()) list->push_back(s);
}

// The term's positions in the tree, in tree order.
std::vector<const TreeEntry*> Positions(const Thesaurus& th, const ThesaurusTerm& t) {
  std::vector<const TreeEntry*> out;
  // Matches by address, not by text.
  for (const TreeEntry& e : th.tree)
    if (e.term == &t) out.push_back(&e);
  return out;
}

// RELTREE 0 marks an item that is not tied to a tree position. Items tied to a subtree carry its
// 1-based position.
Record DetailRecord(char type, const std::string& term, const std::string& title, int64_t subtree = 0) {
  Record r;
  r["ITEMTYPE"] = Value::Text(std::string(1, type));
  r["TERM"] = Value::Text(term);
  r["TITLE"] = TextOrEmpty(title);
  r["RELTREE"] = Value::Number(subtree);
  return r;
}

void SetNarrowerCount(Record* r, int64_t n) {
  // The client asks for the count under the spelling it has always used.
  (*r)["NNAROWER"] = Value::Number(n);
  (*r)["NNARROWER"] = Value::Number(n);
}

// ---- table of contents -------------------------------------------------------------

Record TocRecord(const TocEntry& e) {
  Record r;
  // R marks entries that are records and D the others. LEVEL is the depth of the path, MORE is 0
  // or 1 for whether children exist, and RELTERM is their count.
  r["HIERARCHY"] = Value::Text(e.is_record() ? "R" : "D");
  r["LEVEL"] = Value::Number(static_cast<int64_t>(e.path.size()));
  r["ENTRYTEXT"] = TextOrEmpty(e.text);
  r["MORE"] = Value::Number(e.children ? 1 : 0);
  r["RELTERM"] = Value::Number(e.children);
  r["ABSREC"] = Value::Number(e.record);
  // FLDABBREV is sent only for record entries.
  r["FLDABBREV"] = e.is_record() ? Value::Text(e.field) : Value::Absent();
  r["TOCINDEX"] = Value::Text(e.PathText());
  r["NTERMS"] = Value::Number(e.siblings);
  return r;
}

// Whether `path` lies in the list that holds `list_of` (the same parent, the same depth).
bool SameList(const std::vector<uint16_t>& path, const std::vector<uint16_t>& list_of) {
  // Compares the length and every component but the last. Example: 1.2.5 lies in the list of
  // 1.2.1, but 1.3.1 does not.
  return path.size() == list_of.size() && std::equal(path.begin(), path.end() - 1, list_of.begin());
}

}  // namespace

// Collects the terms under every permuted word equal to word by CompareOrder. Empty without an
// open database or without a thesaurus.
std::vector<std::string> PermutedTerms(Context& c, const std::string& word) {
  std::vector<std::string> out;
  OpenDatabase* h = DatabaseOf(c, false);
  if (!h) return out;
  if (const Thesaurus* th = ThesaurusOf(c, *h))
    for (const PermutedWord& w : th->permuted)
      if (CompareOrder(w.word, word) == 0)
        for (const ThesaurusTerm* t : w.terms) out.push_back(t->term);
  return out;
}

void HandlePermuted(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  if (!h) return;
  const Thesaurus* th = ThesaurusOf(c, *h);
  if (!th) {
    c.reply.Error(kCodeNotAvailable, "The database has no thesaurus", "THESAURUS");
    return;
  }
  // MAXWORDS and MAXTERMS of 0 mean no narrowing.
  int64_t relterm = 1, maxwords = 0, maxterms = 0;
  if (!RequestNumber(c, "RELTERM", 1, &relterm) || !RequestNumber(c, "MAXWORDS", 0, &maxwords) ||
      !RequestNumber(c, "MAXTERMS", 0, &maxterms))
    return;
  const std::vector<PermutedEntry> entries = Flatten(*th);
  const std::string position = UpperAscii(Text(c, "POSITION"));
  // WORD and POSITION are upper-cased before they are compared.
  const std::string word = UpperAscii(Text(c, "WORD"));
  const size_t term = relterm > 1 ? static_cast<size_t>(relterm - 1) : 0;
  // With a nonempty TERM the request is a lookup, and POSITION and the limits go unused.
  if (const std::string* wanted_term = FindValue(c.request.body, "TERM"); wanted_term && !wanted_term->empty()) {
    // Where a term stands under the word: one record, none when it is not there.
    std::vector<Record> records;
    for (const PermutedEntry& e : entries)
      if (CompareOrder(e.word->word, word) == 0 && UpperAscii(e.word->terms[e.term]->term) == UpperAscii(*wanted_term)) {
        records.push_back(PermutedRecord(e, true));
        break;
      }
    c.reply.Records(records);
    return;
  }
  // F and L fix the direction. N and P move past or before the named word whatever DIRECTION says.
  // G and an empty POSITION follow DIRECTION.
  bool backward = Backward(c);
  size_t start = 0;
  if (position == "F") {
    backward = false;
  } else if (position == "L") {
    backward = true;
    start = entries.size();
  } else if (position == "N") {
    backward = false;
    start = Seek(entries, word, 0, true);
  } else if (position == "P") {
    backward = true;
    // P starts at the word's first entry, so the backward window ends just before the word.
    start = Seek(entries, word, 0, false);
  } else if (position == "G" || position.empty()) {
    // Forward from (word, term); backward every entry up to and including it.
    start = Seek(entries, word, backward ? term + 1 : term, false);
  } else {
    c.reply.Error(kCodeBadValue, "POSITION must be F, L, N, P or G", "POSITION");
    return;
  }
  // MAXWORDS and MAXTERMS narrow the answer; the window stays a contiguous stretch.
  size_t limit = kEntriesPerAnswer;
  // MAXTERMS can only lower the limit of 24, never raise it.
  if (maxterms > 0) limit = std::min(limit, static_cast<size_t>(maxterms));
  if (maxwords > 0) {
    // Walks from start in the direction of the move, counting entries until a word beyond MAXWORDS
    // begins or the limit is reached. Example: forward over A, A, B, C with MAXWORDS 2, n reaches
    // 3 before C starts a third word.
    size_t words = 0, n = 0;
    const std::string* last = nullptr;
    const size_t room = backward ? start : entries.size() - start;
    for (size_t k = 0; k < room && n < limit; ++k) {
      const size_t i = backward ? start - 1 - k : start + k;
      // Neighbouring words are compared as exact strings.
      if (!last || *last != entries[i].word->word) {
        if (++words > static_cast<size_t>(maxwords)) break;
        last = &entries[i].word->word;
      }
      ++n;
    }
    // The limit never drops to 0, even when no entry was counted.
    limit = std::max<size_t>(n, 1);
  }
  SendWindow(c, entries.size(), start, backward, limit, [&](size_t i, bool first) {
    // WORD goes with the first record of the message and with each record that begins a word's
    // group of terms.
    return PermutedRecord(entries[i], first || entries[i].term == 0 || entries[i - 1].word != entries[i].word);
  });
}

void HandleTermDetail(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  if (!h) return;
  const Thesaurus* th = ThesaurusOf(c, *h);
  const std::string wanted_term = Text(c, "TERM");
  // Without a thesaurus every term is answered as not found.
  const ThesaurusTerm* t = th ? th->Find(wanted_term) : nullptr;
  if (!t) {
    // The client takes error 12 on TERM as "no such term".
    c.reply.Error(kCodeNotFound, "The term is not in the thesaurus", "TERM");
    return;
  }
  std::string types = Text(c, "ITEMTYPE");
  // The default letters depend on whether the thesaurus has a tree. With one, the subtree items S,
  // b and n replace B and N.
  if (types.empty()) types = th->tree.empty() ? "XTBNRHE" : "XTSRbnHE";
  // Up to 16 letters. Their order is kept, and a repeated letter repeats its group.
  if (types.size() > 16 || types.find_first_not_of("XTSBbNnRHE") != std::string::npos) {
    c.reply.Error(kCodeBadValue, "ITEMTYPE holds the letters X, T, S, B, b, N, n, R, H and E", "ITEMTYPE");
    return;
  }
  const std::vector<const TreeEntry*> positions = Positions(*th, *t);
  // Broader and narrower merge the term's own lists with its parents and children in the tree.
  // Each name appears once, with the listed terms first.
  std::vector<std::string> broader = t->broader, narrower = t->narrower;
  for (const TreeEntry* p : positions) {
    if (p->parent >= 0) AddUnique(&broader, th->tree[static_cast<size_t>(p->parent)].term->term);
    for (size_t child : p->children) AddUnique(&narrower, th->tree[child].term->term);
  }
  std::vector<Record> records;
  for (const char type : types) {
    switch (type) {
      case 'X': {
        Record r = DetailRecord('X', t->term, "");
        r["NTEXT"] = Value::Number(static_cast<int64_t>(t->texts.size()));
        r["NBROADER"] = Value::Number(static_cast<int64_t>(broader.size()));
        SetNarrowerCount(&r, static_cast<int64_t>(narrower.size()));
        r["NRELATED"] = Value::Number(static_cast<int64_t>(t->related.size()));
        r["NSUBTREES"] = Value::Number(static_cast<int64_t>(positions.size()));
        r["PREEXPLODE"] = Value::Number(t->explode ? 1 : 0);
        r["NSUBHEADS"] = Value::Number(static_cast<int64_t>(t->subheadings.size()));
        r["NXSUBHEADS"] = Value::Number(static_cast<int64_t>(t->xsubheadings.size()));
        r["STARTOFFSET"] = Value::Number(0);
        r["MORE"] = Value::Number(0);
        records.push_back(std::move(r));
        break;
      }
      case 'T':
        // Each text in pieces; MORE while the text goes on in the next record.
        for (const ThesaurusTerm::Text& text : t->texts)
          for (size_t at = 0; at < text.text.size(); at += kTextPiece) {
            Record r = DetailRecord('T', t->term, text.title);
            r["STARTOFFSET"] = Value::Number(static_cast<int64_t>(at));
            r["MORE"] = Value::Number(at + kTextPiece < text.text.size() ? 1 : 0);
            r["DATA"] = Value::Raw(text.text.substr(at, kTextPiece));
            records.push_back(std::move(r));
          }
        break;
      case 'S':
        for (size_t j = 0; j < positions.size(); ++j) {
          const TreeEntry* top = positions[j];
          while (top->parent >= 0) top = &th->tree[static_cast<size_t>(top->parent)];
          Record r = DetailRecord('S', positions[j]->key, top->term->term, static_cast<int64_t>(j + 1));
          // With a tree the client takes all three counts from the subtree's record.
          r["NBROADER"] = Value::Number(positions[j]->parent >= 0 ? 1 : 0);
          SetNarrowerCount(&r, static_cast<int64_t>(positions[j]->children.size()));
          r["NRELATED"] = Value::Number(static_cast<int64_t>(t->related.size()));
          records.push_back(std::move(r));
        }
        break;
      case 'b':
      case 'n':
        for (size_t j = 0; j < positions.size(); ++j) {
          const TreeEntry& p = *positions[j];
          // b gives at most one record per position and n one per child. Both carry the 1-based
          // position in RELTREE.
          if (type == 'b' && p.parent >= 0)
            records.push_back(DetailRecord('b', th->tree[static_cast<size_t>(p.parent)].term->term, "Broader term",
                                           static_cast<int64_t>(j + 1)));
          if (type == 'n')
            for (size_t child : p.children)
              records.push_back(DetailRecord('n', th->tree[child].term->term, "Narrower terms", static_cast<int64_t>(j + 1)));
        }
        break;
      case 'B':
        // B and N use the merged lists, so tree relations appear in them too.
        for (const std::string& b : broader) records.push_back(DetailRecord('B', b, "Broader terms"));
        break;
      case 'N':
        for (const std::string& n : narrower) records.push_back(DetailRecord('N', n, "Narrower terms"));
        break;
      case 'R':
        for (const std::string& r : t->related) records.push_back(DetailRecord('R', r, "Related terms"));
        break;
      case 'H':
        for (const std::string& s : t->subheadings) records.push_back(DetailRecord('H', s, "Subheadings"));
        break;
      case 'E':
        for (const std::string& s : t->xsubheadings) records.push_back(DetailRecord('E', s, "Extended subheadings"));
        break;
    }
  }
  c.reply.Records(records);
}

void HandleTree(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  if (!h) return;
  const Thesaurus* th = ThesaurusOf(c, *h);
  // An empty tree is answered the same way as a missing thesaurus.
  if (!th || th->tree.empty()) {
    c.reply.Error(kCodeNotFound, "The database has no thesaurus tree", "KEY");
    return;
  }
  const std::vector<TreeEntry>& tree = th->tree;
  const std::string position = UpperAscii(Text(c, "POSITION"));
  bool backward = Backward(c);
  size_t start = 0;
  if (position == "F") {
    backward = false;
  } else if (position == "L") {
    backward = true;
    start = tree.size();
  } else if (position == "G" || position.empty()) {
    const std::string key = Text(c, "KEY");
    if (key.empty()) {
      // The client takes error 12 on KEY as "no entry there".
      c.reply.Error(kCodeNotFound, "A tree key is needed", "KEY");
      return;
    }
    // Forward from the first key not below it; backward up to the last not above it.
    while (start < tree.size() && (backward ? CompareOrder(tree[start].key, key) <= 0 : CompareOrder(tree[start].key, key) < 0))
      ++start;
  } else {
    c.reply.Error(kCodeBadValue, "POSITION must be F, L or G", "POSITION");
    return;
  }
  SendWindow(c, tree.size(), start, backward, kEntriesPerAnswer, [&](size_t i, bool) {
    Record r;
    r["KEY"] = Value::Text(tree[i].key);
    r["TERM"] = Value::Text(tree[i].term->term);
    r["LEVEL"] = Value::Number(tree[i].level);
    // COLLATE is the key in ASCII upper case.
    r["COLLATE"] = Value::Text(UpperAscii(tree[i].key));
    return r;
  });
}

void HandleSubheadings(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  int64_t max = 32767;
  if (!h || !RequestNumber(c, "MAXRECS", 32767, &max)) return;
  const std::string type = UpperAscii(Text(c, "SHTYPE"));
  if (type != "P" && type != "S") {
    c.reply.Error(kCodeBadValue, "SHTYPE must be P or S", "SHTYPE");
    return;
  }
  std::vector<Record> records;
  // Without a thesaurus the answer is an empty list, not an error.
  if (const Thesaurus* th = ThesaurusOf(c, *h))
    for (const Subheading& s : th->subheadings) {
      if (static_cast<int64_t>(records.size()) >= max) break;
      // A subheading's type may hold several letters. It is listed when the asked letter is among
      // them.
      if (s.type.find(type[0]) == std::string::npos) continue;
      Record r;
      r["SHTYPE"] = Value::Text(s.type);
      r["SHABBREV"] = Value::Text(s.abbrev);
      r["SHNAME"] = Value::Text(s.name);
      r["SHSRCHNAME"] = Value::Text(s.search);
      r["FILETAG"] = TextOrEmpty(s.filetag);
      records.push_back(std::move(r));
    }
  c.reply.Records(records);
}

void HandleTocLevels(Context& c) {
  const Reference* ref = nullptr;
  size_t first = 0, max = 0;
  // MAXRECS defaults to 12 here, and FIRST skips levels from the start.
  if (!ListRequest(c, 12, &ref, &first, &max)) return;
  std::vector<Record> records;
  if (ref && ref->toc)
    for (size_t i = first; i < ref->toc->levels.size() && records.size() < max; ++i) {
      const TocLevel& l = ref->toc->levels[i];
      Record r;
      r["HIERARCHY"] = Value::Text(l.hierarchy);
      r["LEVEL"] = Value::Number(l.level);
      r["SLNAME"] = TextOrEmpty(l.singular);
      r["PLNAME"] = TextOrEmpty(l.plural);
      r["QB$CONTEXT"] = Value::Number(l.context);
      records.push_back(std::move(r));
    }
  c.reply.Records(records);
}

void HandleToc(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  int64_t max = 32767, absrec = 0;
  if (!h || !RequestNumber(c, "MAXRECS", 32767, &max) || !RequestNumber(c, "ABSREC", 0, &absrec)) return;
  const Reference* ref = ReferenceOf(c, *h);
  if (!ref || !ref->toc) {
    c.reply.Error(kCodeNotAvailable, "The database has no table of contents", "TOC");
    return;
  }
  const std::vector<TocEntry>& entries = ref->toc->entries;
  const std::string position = UpperAscii(Text(c, "POSITION"));
  std::vector<const TocEntry*> found;
  if (position == "A") {
    // The entries of one record, by part: from the part asked on, or up to it backward.
    if (absrec <= 0) {
      c.reply.Error(kCodeBadValue, "ABSREC must name a record", "ABSREC");
      return;
    }
    const std::string field = Text(c, "FLDABBREV");
    int part = 1;
    // Only #n with n from 1 to 65535 sets the part. *R, an empty field, or anything not starting
    // with # leaves part at 1.
    if (field.size() > 1 && field[0] == '#' && !ParseNumber(field.substr(1), 1, 65535, &part)) {
      c.reply.Error(kCodeBadValue, "FLDABBREV must be *R or #n", "FLDABBREV");
      return;
    }
    const bool backward = Backward(c);
    // Forward keeps the parts at or after part, backward those at or before it. The stable sort
    // then orders by part while keeping table order among equal parts.
    for (const TocEntry& e : entries)
      if (e.record == static_cast<uint64_t>(absrec) &&
          (backward ? e.subfield() <= static_cast<uint32_t>(part) : e.subfield() >= static_cast<uint32_t>(part)))
        found.push_back(&e);
    std::stable_sort(found.begin(), found.end(), [](const TocEntry* a, const TocEntry* b) { return a->subfield() < b->subfield(); });
  } else if (position == "I") {
    std::vector<uint16_t> path;
    if (!ParseTocPath(Text(c, "TOCINDEX"), &path)) {
      c.reply.Error(kCodeBadValue, "TOCINDEX must be 1 to 11 numbers joined by \".\"", "TOCINDEX");
      return;
    }
    // "L": the list that holds the path; "Pn": that list and the n lists above it.
    const std::string kind = UpperAscii(Text(c, "TOCRESPTYPE"));
    int above = 0;
    // Empty and L both mean the path's own list. P with no number adds no lists above.
    if (!kind.empty() && kind != "L" && !(kind[0] == 'P' && (kind.size() == 1 || ParseNumber(kind.substr(1), 0, 11, &above)))) {
      c.reply.Error(kCodeBadValue, "TOCRESPTYPE must be L or P followed by a number of levels", "TOCRESPTYPE");
      return;
    }
    std::vector<std::vector<uint16_t>> lists{path};
    // Each step drops the last number, stopping at depth 1. Example: 1.2.3 with P2 yields the
    // lists of 1.2.3, 1.2 and 1, that is the siblings of 1.2.3, of 1.2 and the top level.
    for (int k = 0; k < above && lists.back().size() > 1; ++k)
      lists.emplace_back(lists.back().begin(), lists.back().end() - 1);
    // Entries come in table order, each once, even when an entry lies in several lists.
    for (const TocEntry& e : entries)
      for (const auto& l : lists)
        if (SameList(e.path, l)) {
          found.push_back(&e);
          break;
        }
  } else {
    c.reply.Error(kCodeBadValue, "POSITION must be I or A", "POSITION");
    return;
  }
  std::vector<Record> records;
  for (const TocEntry* e : found) {
    // MAXRECS caps the number of records; the message size is not checked here.
    if (static_cast<int64_t>(records.size()) >= max) break;
    records.push_back(TocRecord(*e));
  }
  c.reply.Records(records);
}

void HandleHelpTopics(Context& c) {
  const Reference* ref = nullptr;
  size_t first = 0, max = 0;
  if (!ListRequest(c, 32767, &ref, &first, &max)) return;
  const std::string filter = UpperAscii(Text(c, "QB$FILETYPE"));
  // An empty filter keeps every topic. A topic passes when its file type occurs in the filter.
  if (filter.find_first_not_of("GMPN") != std::string::npos) {
    c.reply.Error(kCodeBadValue, "QB$FILETYPE holds the letters G, M, P and N", "QB$FILETYPE");
    return;
  }
  std::vector<Record> records;
  size_t ordinal = 0;
  if (ref && ref->help)
    for (const HelpTopic& t : ref->help->topics) {
      if (!filter.empty() && filter.find(t.filetype) == std::string::npos) continue;
      // FIRST counts only the topics that pass the filter.
      if (ordinal++ < first) continue;
      if (records.size() >= max) break;
      Record r;
      r["TOPICNAME"] = Value::Text(t.name);
      r["TOPICTYPE"] = Value::Text(t.type);
      r["INDENT"] = Value::Number(t.indent);
      r["HELPTAG"] = Value::Text(t.tag);
      r["QB$FILETYPE"] = Value::Text(t.filetype);
      records.push_back(std::move(r));
    }
  c.reply.Records(records);
}

void HandleHelpKeywords(Context& c) {
  const Reference* ref = nullptr;
  size_t first = 0, max = 0;
  if (!ListRequest(c, 32767, &ref, &first, &max)) return;
  std::vector<Record> records;
  size_t ordinal = 0;
  if (ref && ref->help)
    for (const HelpKeyword& k : ref->help->keywords)
      for (size_t i = 0; i < k.topics.size(); ++i) {
        // One record per keyword-topic pair. FIRST and MAXRECS count pairs, not keywords.
        if (ordinal++ < first || records.size() >= max) continue;
        // The keyword stands in the first record of its group; an empty one repeats it.
        Record r;
        // The records.empty() test also gives the keyword to an answer that starts inside a group.
        r["KEYWORD"] = i == 0 || records.empty() ? Value::Text(k.keyword) : Value::Empty();
        r["INDEX"] = Value::Number(k.topics[i]);
        records.push_back(std::move(r));
      }
  c.reply.Records(records);
}

void HandleGraphic(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  if (!h) return;
  const Reference* ref = ReferenceOf(c, *h);
  if (!ref || !ref->has_graphics) {
    c.reply.Error(kCodeNotAvailable, "The database has no graphics", "GRAPHICREF");
    return;
  }
  const std::string name = Text(c, "GRAPHICREF");
  // The graphic is looked up by the exact GRAPHICREF text.
  const auto it = ref->graphics.find(name);
  if (it == ref->graphics.end()) {
    c.reply.Error(kCodeNotFound, "No graphic " + name, "GRAPHICREF");
    return;
  }
  Record r;
  r["GRAFTAG"] = Value::Text(it->second.tag);
  r["FILETYPE"] = Value::Text(it->second.type);
  r["FILEEXTTYPE"] = Value::Number(it->second.ext);
  c.reply.Records({r});
}

}  // namespace kuvserver
