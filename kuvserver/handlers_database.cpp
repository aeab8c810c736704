// Requests on the databases the build tools wrote: open, describe, tags, field table,
// stopwords, search (in pieces), records and their parts, hits, term look-up and term lists,
// close. A database is opened per connection; its handle (DBHANDLE) holds the result of the
// last search and the hits a client asked to mark.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>

#include "kuvserver/database.h"
#include "lib/dbfiles/fieldtable.h"
#include "kuvserver/dxp.h"
#include "kuvserver/handlers.h"
#include "kuvserver/reference.h"

namespace kuvserver {

namespace {
// One part of a record as the answers carry it: rendered with the markup asked for.
struct Part {
  uint16_t field;
  std::string name;
  std::string text;
  uint32_t hits;
};

// What a part's text is rendered with: the MARKUPLEVEL letters and the QB$MARKUPLEVEL ones
// (upper case): G asks for graphics references, X for hot links.
struct Markup {
  std::string levels;
  std::string more;
  bool graphics() const { return more.find('G') != std::string::npos; }
  bool hotlinks() const { return more.find('X') != std::string::npos; }
  bool any() const { return !levels.empty() || !more.empty(); }
  bool operator==(const Markup&) const = default;
};
}  // namespace

struct OpenDatabase {
  const Database* db = nullptr;
  const DatabaseEntry* entry = nullptr;
  std::string pending;  // search pieces sent with MORE=1
  SearchResult result;
  std::vector<uint32_t> order;  // result ordinal -> record number
  // A dictionary word's records (QB$DICTWORD), kept while the same word is asked for.
  std::string dict_word;
  SearchResult dict_result;
  std::vector<uint32_t> dict_order;
  // Hits sent by mark-hits requests: 6-byte entries for one record.
  uint32_t marked_record = 0;
  std::string marked_field;
  std::string marked_hits;
  std::string marking;  // pieces of a mark-hits request still coming (MORE=1)
  // The fields of the last term look-up or list: a dictionary word without a field of its
  // own comes from that index.
  std::string index_fields;
  // The parts of the record last rendered and what they were rendered for: a long part is
  // asked for piece by piece, a request each, and is rendered once, not once a piece.
  struct Rendered {
    bool valid = false;
    uint32_t doc = 0;
    std::string fields;
    Markup markup;
    std::vector<Hit> hits;
    std::vector<Part> parts;
  } rendered;
};

namespace {

constexpr size_t kMaxOpenDatabases = 32;        // per connection
constexpr size_t kMaxPendingSearch = 256 << 10;  // bytes of search text sent in pieces
constexpr size_t kMaxMarkedHits = 64 << 10;
constexpr size_t kTermsPerAnswer = 24;          // entries of one term look-up answer
constexpr char kEsc = 0x1B;
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
// A letter or digit of ASCII, as isalnum in the C locale, without the locale look-up.
bool IsAsciiAlnum(unsigned char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

OpenDatabase* Handle(Context& c) { return DatabaseOf(c, true); }

bool Flag(Context& c, const char* key) {
  const std::string* v = FindValue(c.request.body, key);
  return v && !v->empty() && (*v)[0] == '1';
}

std::string Text(Context& c, const char* key) {
  const std::string* v = FindValue(c.request.body, key);
  return v ? *v : std::string();
}

// ---- fields and parts ----------------------------------------------------------

// The fields a field list names: "*A" (or nothing) all, "*H" those with hits, "#n" and
// "#n:#m" by number, else short names; names the database lacks are passed over, and a
// list that names nothing it has stands for all.
struct FieldList {
  bool all = true;
  bool hits_only = false;
  std::vector<const FieldDef*> fields;
  std::vector<std::pair<uint16_t, uint16_t>> ranges;
  bool Covers(uint16_t field) const {
    if (all) return true;
    for (const FieldDef* f : fields)
      if (f->Covers(field)) return true;
    for (const auto& [lo, hi] : ranges)
      if (field >= lo && field <= hi) return true;
    return false;
  }
};

FieldList ParseFieldList(const Database& db, const std::string& text) {
  FieldList list;
  size_t start = 0;
  bool named = false;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string name;
    for (char ch : text.substr(start, comma - start))
      if (static_cast<unsigned char>(ch) > ' ') name += ch;
    start = comma + 1;
    if (name.empty()) continue;
    if (name == "*A" || name == "*a" || name == "*F" || name == "*f") return FieldList{};
    if (name == "*H" || name == "*h") {
      list.hits_only = true;
      continue;
    }
    if (name[0] == '#') {
      const size_t colon = name.find(':');
      const int lo = std::atoi(name.c_str() + 1);
      const int hi = colon == std::string::npos ? lo : std::atoi(name.c_str() + colon + (name[colon + 1] == '#' ? 2 : 1));
      if (lo > 0 && hi >= lo && hi < 65536) {
        list.ranges.emplace_back(static_cast<uint16_t>(lo), static_cast<uint16_t>(hi));
        named = true;
      }
      continue;
    }
    if (const FieldDef* f = db.FindField(name)) {
      list.fields.push_back(f);
      named = true;
    }
  }
  list.all = !named;
  return list;
}

// Hits of a record from a result (empty when the record is not in it).
const std::vector<Hit>& HitsOf(const SearchResult& r, uint32_t doc) {
  static const std::vector<Hit> kNone;
  const auto it = r.records.find(doc);
  return it == r.records.end() ? kNone : it->second;
}

constexpr size_t kHotlinkHead = 27;
constexpr size_t kGraphicsHead = 13;

uint32_t Le16(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8;
}

uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[at + 3])) << 24;
}

// Whether a hot-link object is there whole at `at`: the length of its display text to
// `*display` and the link text that opens it to `*link`, empty when the link names no
// place (its label was never defined: record 0), which is then no link at all.
bool HotlinkAt(const std::string& raw, size_t at, size_t* display, std::string* link) {
  if (at + kHotlinkHead > raw.size() || Le32(raw, at + 3) != kHotlinkHead) return false;
  const uint32_t length = Le32(raw, at + 7);
  if (length > raw.size() - at - kHotlinkHead) return false;
  *display = length;
  link->clear();
  if (Le32(raw, at + 11) == 0) return true;
  const std::string place = std::to_string(Le32(raw, at + 11)) + "," + std::to_string(Le32(raw, at + 15)) + "," +
                            std::to_string(Le32(raw, at + 19)) + "," +
                            std::to_string(static_cast<unsigned char>(raw[at + 23])) + "," +
                            std::to_string(static_cast<unsigned char>(raw[at + 24]));
  *link = std::string{kEsc, '\xF0', kEsc, 'L', kEsc, 'X'} + place + std::string{kEsc, 'P', ' ', ' '};
  return true;
}

std::string HotlinkEnd() { return std::string{kEsc, 'l', kEsc, '\xFF'}; }

// The graphics object at `at`, when one is there whole: the analyser's 13-byte head (0x06,
// its two-character code, the head length 13, the display text's length, 0 and the
// picture's entry number in the graphics index) to `*display` and `*entry`.
bool GraphicsAt(const std::string& raw, size_t at, size_t* display, uint32_t* entry) {
  if (at + kGraphicsHead > raw.size() || Le16(raw, at + 3) != kGraphicsHead || Le16(raw, at + 7) != 0) return false;
  const uint32_t length = Le16(raw, at + 5);
  if (length > raw.size() - at - kGraphicsHead) return false;
  *display = length;
  *entry = Le32(raw, at + 9);
  return true;
}

// The record a followed hot link names: "X" and the label's place, the record first; 0
// when the text is not such a place.
uint32_t HotlinkRecord(const std::string& link) {
  if (link.size() < 2 || link[0] != 'X') return 0;
  uint64_t record = 0;
  size_t i = 1;
  for (; i < link.size() && IsDigitChar(link[i]) && i < 11; ++i) record = record * 10 + static_cast<uint64_t>(link[i] - '0');
  if (i == 1 || (i < link.size() && link[i] != ',') || record > UINT32_MAX) return 0;
  return static_cast<uint32_t>(record);
}

// The display text of a part: the in-line codes taken out, ESC "W" at word starts, ESC
// "S" at sentence starts and hit words between ESC "H" and ESC "h" as the markup asks.
// With hot links asked for, a hot link the analyser wrote (its 27-byte object, the label's
// place in it) becomes a link the client can follow: ESC 0xF0 ESC "L" ESC "X" with the place
// as "record,entries,field,sentence,word", ESC "P" and two blanks, the display text, and
// ESC "l" ESC 0xFF; otherwise, and to a label never defined, it is its display text alone.
// An ESC byte of the text is a blank. A graphics object becomes its display text; with graphics references
// asked for, after ESC 0xF0 ESC "L" ESC "D", the database id, ESC "G" and the picture's
// entry number, the display text between ESC "P" ESC 0xFF and ESC 0xF0 ESC "l" ESC 0xFF
// (no display text: ESC "l" ESC 0xFF at once).
std::string RenderPart(const std::string& raw, const std::set<std::pair<uint8_t, uint8_t>>& hits,
                       const Markup& markup, const std::string& database) {
  const bool words = markup.levels.find('W') != std::string::npos;
  const bool sentences = markup.levels.find('S') != std::string::npos;
  const bool mark = markup.levels.find('H') != std::string::npos;
  std::string out;
  out.reserve(raw.size() + 16);
  int sentence = 1, word = 1;
  bool in_word = false, open = false, sentence_start = true, started = false;
  size_t link_end = std::string::npos;  // where the display text of a link ends
  std::string link_close;               // and what closes the link there
  for (size_t i = 0; i < raw.size(); ++i) {
    if (i == link_end) {
      if (open) out += std::string{kEsc, 'h'};
      open = in_word = false;
      out += link_close;
      link_end = std::string::npos;
    }
    const unsigned char c = raw[i];
    if (c == 0x06 && link_end == std::string::npos) {
      size_t display = 0;
      uint32_t entry = 0;
      std::string link;
      if (HotlinkAt(raw, i, &display, &link)) {
        i += kHotlinkHead - 1;
        if (link.empty() || !markup.hotlinks()) continue;  // the display text alone, as plain text
        if (open) out += std::string{kEsc, 'h'};
        open = in_word = false;
        out += link;
        started = true;
        link_end = i + 1 + display;
        link_close = HotlinkEnd();
        continue;
      }
      if (GraphicsAt(raw, i, &display, &entry)) {
        if (markup.graphics()) {
          if (open) out += std::string{kEsc, 'h'};
          open = in_word = false;
          out += std::string{kEsc, '\xF0', kEsc, 'L', kEsc, 'D'} + database + std::string{kEsc, 'G'} +
                 std::to_string(entry);
          if (display > 0) {
            out += std::string{kEsc, 'P', kEsc, '\xFF'};
            link_end = i + kGraphicsHead + display;
            link_close = std::string{kEsc, '\xF0'} + HotlinkEnd();
          } else {
            out += HotlinkEnd();
          }
        }
        started = true;
        i += kGraphicsHead - 1;
        continue;
      }
    }
    if (c == 0x02) {
      if (started) {
        ++sentence;
        word = 1;
        sentence_start = true;
      }
      continue;
    }
    if (c == 0x01) {
      if (open) out += std::string{kEsc, 'h'};
      open = false;
      in_word = false;
      ++word;
      continue;
    }
    if (c <= 0x08 && c != 0x0A) continue;  // record separators, embedded-object starts
    if (c == 0x0A && !started) continue;
    if (c == kEsc) {  // an ESC of the record text is no markup: a blank
      if (open) out += std::string{kEsc, 'h'};
      open = in_word = false;
      started = true;
      out += ' ';
      continue;
    }
    const bool word_char = IsAsciiAlnum(c) || c >= 0x80;
    if (!in_word && word_char) {
      if (sentences && sentence_start) out += std::string{kEsc, 'S'};
      sentence_start = false;
      if (words) out += std::string{kEsc, 'W'};
      if (mark && hits.count({static_cast<uint8_t>(std::min(sentence, 255)), static_cast<uint8_t>(std::min(word, 255))})) {
        out += std::string{kEsc, 'H'};
        open = true;
      }
      in_word = true;
    }
    started = true;
    out += static_cast<char>(c);
  }
  if (open) out += std::string{kEsc, 'h'};
  if (link_end != std::string::npos) out += link_close;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return out;
}

// The parts of a record that the field list selects, rendered with the markup; hits from
// `hits` (6-byte entries of marked hits override search hits when given). A record that
// cannot be read is false, answered as an error unless `quiet`.
bool RecordParts(Context& c, const Database& db, uint32_t doc, const FieldList& list, const std::vector<Hit>& hits,
                 const Markup& markup, std::vector<Part>* out, bool quiet = false) {
  std::vector<RecordPart> raw;
  std::string err;
  out->clear();
  if (!db.ReadRecord(doc, &raw, &err)) {
    if (db.HasRecord(doc)) {
      std::fprintf(stderr, "kuvserver: database %s: %s\n", db.entry().id.c_str(), err.c_str());
      if (!quiet) c.reply.Error(kCodeNotAvailable, "The record cannot be read", err);
      return false;
    }
    return true;  // no such record: no parts
  }
  for (const RecordPart& r : raw) {
    std::set<std::pair<uint8_t, uint8_t>> here;
    for (const Hit& h : hits)
      if (h.field == r.field) here.insert({h.sentence, h.word});
    if (!list.Covers(r.field) && !(list.hits_only && !here.empty())) continue;
    if (list.all && list.hits_only && here.empty()) continue;
    // With markup asked, a full-text element keeps its code in front (0x05 and the two
    // characters, as the unit stores it), for the client to read the element's kind and
    // strip it; without, the element is its text alone.
    const std::string head = r.code.empty() || !markup.any() ? std::string() : "\x05" + r.code;
    out->push_back(
        Part{r.field, r.name, head + RenderPart(r.raw, here, markup, db.entry().id), static_cast<uint32_t>(here.size())});
  }
  return true;
}

// RecordParts through the open database's last rendered record: the same record, field
// list, markup and hits give the parts rendered before. Null when the record cannot be
// read (the error is answered unless `quiet`).
const std::vector<Part>* RenderedParts(Context& c, OpenDatabase& h, uint32_t doc, const std::string& fields,
                                       const FieldList& list, const std::vector<Hit>& hits, const Markup& markup,
                                       bool quiet) {
  OpenDatabase::Rendered& r = h.rendered;
  if (r.valid && r.doc == doc && r.fields == fields && r.markup == markup && r.hits == hits) return &r.parts;
  r.valid = false;
  if (!RecordParts(c, *h.db, doc, list, hits, markup, &r.parts, quiet)) return nullptr;
  r.valid = true;
  r.doc = doc;
  r.fields = fields;
  r.markup = markup;
  r.hits = hits;
  return &r.parts;
}

std::vector<Hit> MarkedHits(const OpenDatabase& h, uint32_t doc) {
  std::vector<Hit> hits;
  if (doc != h.marked_record) return hits;
  for (size_t i = 0; i + 6 <= h.marked_hits.size(); i += 6) {
    const auto* p = reinterpret_cast<const uint8_t*>(h.marked_hits.data() + i);
    Hit x;
    x.doc = doc;
    x.field = static_cast<uint16_t>(GetBE32(p));
    x.sentence = p[4];
    x.word = p[5];
    hits.push_back(x);
  }
  return hits;
}

std::string HitBytes(const std::vector<Hit>& hits) {
  std::string out;
  for (const Hit& h : hits) {
    uint8_t b[6];
    PutBE32(b, h.field);
    b[4] = h.sentence;
    b[5] = h.word;
    out.append(reinterpret_cast<const char*>(b), 6);
  }
  return out;
}

// ---- term lists ------------------------------------------------------------------

struct IndexEntry {
  std::string term, collate, field, keyexp;
  uint32_t hits = 0, records = 0;
};

std::string QuoteDxp(const std::string& s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"' || ch == '\\' || ch == '*' || ch == '?' || ch == '$') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// The terms of the index over the fields named (all free-text words when none), in the
// order of their collation keys, then field names.
const std::vector<IndexEntry>& IndexOf(const Database& db, const std::string& fields_text) {
  std::vector<const FieldDef*> fields;
  std::string names;
  size_t start = 0;
  while (start <= fields_text.size()) {
    size_t comma = fields_text.find(',', start);
    if (comma == std::string::npos) comma = fields_text.size();
    std::string name = fields_text.substr(start, comma - start);
    name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return static_cast<unsigned char>(ch) <= ' '; }),
               name.end());
    start = comma + 1;
    if (name.empty() || name == "*F" || name == "*A") continue;
    const FieldDef* f = db.FindField(name);
    if (f && std::find(fields.begin(), fields.end(), f) == fields.end()) {
      fields.push_back(f);
      names += f->name + ",";
    }
  }
  // Kept by the fields it resolves to, so any text a client sends maps onto few entries;
  // the cache is bounded all the same.
  static std::map<std::pair<const Database*, std::string>, std::vector<IndexEntry>> cache;
  const auto key = std::make_pair(&db, names);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  if (cache.size() >= 64) cache.clear();
  std::vector<IndexEntry>& out = cache[key];
  auto add = [&](const std::string& display, const std::string& field, const std::vector<Hit>& hits,
                 std::map<std::string, std::pair<std::string, std::set<Hit>>>* into) {
    if (hits.empty()) return;
    auto& slot = (*into)[CollateKey(display)];
    slot.first = display;
    slot.second.insert(hits.begin(), hits.end());
    (void)field;
  };
  auto finish = [&](const std::string& field, std::map<std::string, std::pair<std::string, std::set<Hit>>>& terms) {
    for (auto& [collate, entry] : terms) {
      IndexEntry e;
      e.term = entry.first;
      e.collate = collate;
      e.field = field;
      e.hits = static_cast<uint32_t>(entry.second.size());
      std::set<uint32_t> docs;
      for (const Hit& h : entry.second) docs.insert(h.doc);
      e.records = static_cast<uint32_t>(docs.size());
      e.keyexp = field.empty() ? QuoteDxp(e.term) : "IN(" + QuoteDxp(e.term) + ",\"" + field + "\")";
      out.push_back(std::move(e));
    }
  };
  if (fields.empty()) {
    std::map<std::string, std::pair<std::string, std::set<Hit>>> terms;
    for (const Term& t : db.free_terms()) add(t.text, "", t.hits, &terms);
    finish("", terms);
  } else {
    for (const FieldDef* f : fields) {
      std::map<std::string, std::pair<std::string, std::set<Hit>>> terms;
      for (const auto* list : {&db.free_terms(), &db.limit_terms()})
        for (const Term& t : *list) {
          std::vector<Hit> in;
          for (const Hit& h : t.hits)
            if (f->Covers(h.field)) in.push_back(h);
          add(DisplayTerm(t), f->name, in, &terms);
        }
      finish(f->name, terms);
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const IndexEntry& a, const IndexEntry& b) {
    return a.collate != b.collate ? a.collate < b.collate : a.field < b.field;
  });
  return out;
}

bool PatternAll(const std::string& pattern) { return pattern.empty() || pattern == "*"; }

Record IndexRecord(const IndexEntry& e) {
  Record r;
  r["TERM"] = Value::Text(e.term);
  r["FLDABBREV"] = TextOrEmpty(e.field);
  r["COLLATE"] = Value::Text(e.collate);
  r["NHITS"] = Value::Number(e.hits);
  r["NRECS"] = Value::Number(e.records);
  r["KEYEXP"] = Value::Text(e.keyexp);
  return r;
}

// Sends the records that fit one message (at most `limit`), flagged "more on the server"
// when `more` says so or records were left out.
void OneMessage(Context& c, const std::vector<Record>& records, size_t limit, bool more) {
  std::vector<Record> fit;
  size_t used = kResponseHeaderLength;
  for (const Record& r : records) {
    const size_t n = EncodeRecordItems(r, c.request.body.wanted).size() + 4;
    if (fit.size() >= limit || used + n > kMaxMessage) {
      more = true;
      break;
    }
    used += n;
    fit.push_back(r);
  }
  ResponseOptions options;
  if (more) options.extra_flags = kFlagMoreOnServer;
  c.reply.Records(fit, options);
}

// The records of a dictionary word (QB$DICTWORD "TERM" or "FIELD:TERM").
bool DictionaryRecords(Context& c, OpenDatabase& h, const std::string& word) {
  const std::string key = word + "\n" + h.index_fields;
  if (h.dict_word == key) return true;
  std::string dxp;
  const size_t colon = word.find(':');
  if (colon != std::string::npos && colon > 0) {
    dxp = "IN(" + QuoteDxp(word.substr(colon + 1)) + "," + QuoteDxp(word.substr(0, colon)) + ")";
  } else {
    std::string fields;
    for (const FieldDef* f : ParseFieldList(*h.db, h.index_fields).fields) fields += "," + QuoteDxp(f->name);
    dxp = fields.empty() ? QuoteDxp(word) : "IN(" + QuoteDxp(word) + fields + ")";
  }
  std::string err;
  if (!EvaluateDxp(*h.db, dxp, &h.dict_result, &err)) {
    c.reply.Error(kCodeBadValue, "The dictionary word cannot be searched: " + err, "QB$DICTWORD");
    return false;
  }
  h.dict_word = key;
  h.dict_order.clear();
  for (const auto& [doc, hits] : h.dict_result.records) h.dict_order.push_back(doc);
  return true;
}

}  // namespace

OpenDatabase* DatabaseOf(Context& c, bool records) {
  int64_t handle = 0;
  if (!RequestNumber(c, "DBHANDLE", 0, &handle)) return nullptr;
  const auto it = c.session.databases.find(static_cast<uint32_t>(handle));
  if (handle <= 0 || it == c.session.databases.end()) {
    c.reply.Error(kCodeBadHandle, "The database is not open", "DBHANDLE");
    return nullptr;
  }
  // Pieces come one after another: another request on the handle abandons an unfinished
  // search or mark-hits text, so that it cannot prefix a later one.
  OpenDatabase* h = it->second.get();
  if (c.request.header.type != 272) h->pending.clear();
  if (c.request.header.type != 278) h->marking.clear();
  if (records && !h->db) {
    c.reply.Error(kCodeNotAvailable, "The database holds no records here", "no control file");
    return nullptr;
  }
  return h;
}

const DatabaseEntry& EntryOf(const OpenDatabase& h) { return *h.entry; }

// ---- open, describe, close --------------------------------------------------------

void HandleOpenDatabase(Context& c) {
  const std::string id = Text(c, "DBID");
  const DatabaseEntry* entry = nullptr;
  for (const DatabaseEntry& d : c.service.config().databases)
    if (d.id == id) entry = &d;
  if (!entry) {
    c.reply.Error(kCodeNotFound, "No database " + id + " on this server", "DBID");
    return;
  }
  // A database with only a thesaurus, contents, help or graphics opens for those.
  const Database* db = c.service.FindDatabase(id);
  if (!db && !c.service.FindReference(id)) {
    c.reply.Error(kCodeNotAvailable, "The database " + id + " cannot be opened here", "no control file");
    return;
  }
  if (c.session.databases.size() >= kMaxOpenDatabases) {
    c.reply.Error(kCodeTooManyOpen, "Too many open databases", "DBHANDLE");
    return;
  }
  auto open = std::make_shared<OpenDatabase>();
  open->db = db;
  open->entry = entry;
  uint32_t handle = c.session.next_database++;
  if (handle == 0) handle = c.session.next_database++;
  c.session.databases[handle] = open;
  Record r;
  r["DBHANDLE"] = Value::Number(handle);
  c.reply.Records({r});
}

void HandleCloseDatabase(Context& c) {
  if (!DatabaseOf(c, false)) return;
  int64_t handle = 0;
  RequestNumber(c, "DBHANDLE", 0, &handle);
  c.session.databases.erase(static_cast<uint32_t>(handle));
  c.reply.Records({});
}

void HandleDatabaseInfo(Context& c) {
  // A database with only reference files describes itself without records or fields.
  OpenDatabase* h = DatabaseOf(c, false);
  if (!h) return;
  static const std::vector<FieldDef> kNoFields;
  const Database* db = h->db;
  const std::vector<FieldDef>& fields = db ? db->fields() : kNoFields;
  const DatabaseEntry& d = *h->entry;
  Record r = DatabaseEntryItems(d);
  r["COPYRIGHT"] = Value::Empty();
  r["SRECNAME"] = db ? TextOrEmpty(db->record_short_label()) : Value::Empty();
  r["PRECNAME"] = db ? TextOrEmpty(db->record_long_label()) : Value::Empty();
  r["SFLDNAME"] = db ? TextOrEmpty(db->field_short_label()) : Value::Empty();
  r["PFLDNAME"] = db ? TextOrEmpty(db->field_long_label()) : Value::Empty();
  r["RFNAME"] = Value::Empty();
  r["NRECS"] = Value::Number(db ? static_cast<int64_t>(db->records().size()) : 0);
  r["LIFO"] = Value::Number(db && db->downward() ? 1 : 0);
  r["FULLTEXT"] = Value::Number(db && (db->flags() & 0x08) ? 1 : 0);
  for (const char* yes : {"RECORDS", "FNEAR", "RTRUNC", "WILDCARDS", "SNEAR", "WNEAR", "WSEQ", "MARKHITS",
                          "CANPRINT", "CANDOWNLOAD"})
    r[yes] = Value::Number(1);
  for (const char* no : {"HOLDINGS", "LTRUNC", "CASESENS", "TOC", "RELEVANCE", "RELSORT", "FLDSORT", "THTREE",
                         "THEXPLODE", "THTERMDTL", "FAKENEAR", "QB$BITMAP", "QB$BUFFER", "QB$THSELPERM",
                         "QB$CROSSREF", "QB$FOOTNOTES", "QB$TABLES", "QB$GRAPHICS"})
    r[no] = Value::Number(0);
  for (const char* empty : {"SORTFIELDS", "SORTORDER", "THESAURUS", "THYEAR", "THSUBHDG", "THFIELD",
                            "QB$ABSTRACT", "QB$VMAPFROM", "QB$VMAPTO"})
    r[empty] = Value::Empty();
  r["INACTIVITY"] = Value::Number(0);
  r["MAXSESSION"] = Value::Number(0);
  // Display and search defaults: the fields that exist, in definition order, without the
  // accession number that QBRNO Y adds (with QBRNO N the first defined field is number 1).
  std::vector<const FieldDef*> real;
  for (const FieldDef& f : fields)
    if (f.kind == FieldDef::kField && !dbfiles::IsAccessionField(f.name, f.long_name, f.low, f.high))
      real.push_back(&f);
  std::sort(real.begin(), real.end(), [](const FieldDef* a, const FieldDef* b) { return a->low < b->low; });
  std::string shown;
  for (const FieldDef* f : real) shown += (shown.empty() ? "" : ",") + f->name;
  r["SHOWDFLT"] = TextOrEmpty(shown);
  r["PRINTDFLT"] = TextOrEmpty(shown);
  r["DNLOADDFLT"] = TextOrEmpty(shown);
  std::string search;
  for (const FieldDef& f : fields)
    if (f.kind == FieldDef::kSuper) search = f.name;
  r["SRCHDFLT"] = search.empty() ? Value::Text("*F") : Value::Text(search);
  r["SHORTNAME"] = Value::Text(d.id);
  r["QB$PRINTLIM"] = Value::Number(0);
  r["QB$DNLOADLIM"] = Value::Number(0);
  // The items that switch the thesaurus, table of contents and graphics parts on.
  if (const Reference* ref = c.service.FindReference(d.id)) {
    if (const Thesaurus* th = ref->thesaurus.get()) {
      r["THESAURUS"] = Value::Text(th->name.empty() ? d.id + " thesaurus" : th->name);
      r["THYEAR"] = TextOrEmpty(th->year);
      r["THFIELD"] = TextOrEmpty(th->field);
      r["THTREE"] = Value::Number(th->tree.empty() ? 0 : 1);
      r["THSUBHDG"] = Value::Number(th->subheadings.empty() ? 0 : 1);
      r["THTERMDTL"] = Value::Number(1);
      r["THEXPLODE"] = Value::Number(1);
      r["QB$THSELPERM"] = Value::Number(1);
    }
    if (ref->toc) r["TOC"] = Value::Number(1);
    if (ref->has_graphics) r["QB$GRAPHICS"] = Value::Number(1);
  }
  for (const auto& [key, value] : d.items) r[key] = TextOrEmpty(value);
  c.reply.Records({r});
}

void HandleDatabaseTags(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  if (!h) return;
  std::vector<Record> records;
  for (const auto& [tag, value] : h->entry->tags) {
    Record r;
    r["TAG"] = Value::Text(tag.substr(0, 127));
    r["VALUE"] = TextOrEmpty(value.substr(0, 255));
    records.push_back(std::move(r));
  }
  c.reply.Records(records);
}

// ---- field table and stopwords -------------------------------------------------------

void HandleFieldTable(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  int64_t first = 1, max = 32767;
  if (!h || !RequestNumber(c, "FIRST", 1, &first) || !RequestNumber(c, "MAXRECS", 32767, &max)) return;
  if (!h->db) {
    c.reply.Records({});  // no records, no fields
    return;
  }
  const Database& db = *h->db;
  std::vector<Record> records;
  int64_t ordinal = 0;
  for (const FieldDef& f : db.fields()) {
    if (++ordinal < first) continue;
    if (static_cast<int64_t>(records.size()) >= max) break;
    const bool real = f.kind == FieldDef::kField;
    const bool limits = f.alpha_limits() || f.numeric_limits();
    bool numeric = f.numeric_limits() && !f.alpha_limits();
    std::string members;
    if (!real) {
      std::vector<const FieldDef*> in;
      for (const FieldDef& m : db.fields())
        if (m.kind == FieldDef::kField && f.Covers(m.low)) in.push_back(&m);
      std::sort(in.begin(), in.end(), [](const FieldDef* a, const FieldDef* b) { return a->low < b->low; });
      for (const FieldDef* m : in) members += (members.empty() ? "" : ",") + m->name;
    }
    Record r;
    r["FLDTYPE"] = Value::Text(real ? "F" : f.kind == FieldDef::kSuper ? "S" : "P");
    r["FLDABBREV"] = Value::Text(f.name);
    r["SHOWABBREV"] = Value::Text(f.name);
    r["FLDNAME"] = TextOrEmpty(f.long_name);
    r["DATATYPE"] = Value::Text(numeric ? "N" : "A");
    r["MASK"] = Value::Empty();
    r["HELPTAG"] = Value::Empty();
    r["HIDDEN"] = Value::Number(0);
    r["SHOWIDX"] = Value::Number(f.indexed() ? 1 : 0);
    r["DISPLAY"] = Value::Number(real ? 1 : 0);
    r["CANPRINT"] = Value::Number(real ? 1 : 0);
    r["CANDOWNLOAD"] = Value::Number(real ? 1 : 0);
    r["FULLTEXT"] = Value::Number(Database::IsFullTextField(f) ? 1 : 0);
    r["SEARCH"] = Value::Number(f.indexed() ? 1 : 0);
    r["FLDSEARCH"] = Value::Number(f.indexed() ? 1 : 0);
    r["SNEAR"] = Value::Number(1);
    r["WNEAR"] = Value::Number(1);
    r["WSEQ"] = Value::Number(1);
    r["ALPHA"] = Value::Number(numeric ? 0 : 1);
    r["NUMBERS"] = Value::Number(f.numeric_limits() ? 1 : 0);
    r["NORMALISED"] = Value::Number(1);
    r["INTEGER"] = Value::Number(f.numeric_limits() ? 1 : 0);
    r["IXSTOPW"] = Value::Number(0);
    r["INDEX"] = Value::Number(limits ? 1 : 0);
    r["LIMIT"] = Value::Number(limits ? 1 : 0);
    r["UNIVERSAL"] = Value::Number(0);
    r["MULTIPLE"] = Value::Number(0);
    r["THESAURUS"] = Value::Empty();
    r["MEMBERLIST"] = members.empty() ? Value::Empty() : Value::Raw(members);
    r["QB$RANGE"] = Value::Number(f.numeric_limits() ? 1 : 0);
    r["QB$DOUBLEPOST"] = Value::Number(0);
    r["QB$SENTENCES"] = Value::Number(255);
    r["QB$SENTPOST"] = Value::Number(0);
    r["QB$SENTINST"] = Value::Number(1);
    r["QB$WORDINST"] = Value::Number(1);
    records.push_back(std::move(r));
  }
  c.reply.Records(records);
}

void HandleStopwords(Context& c) {
  OpenDatabase* h = DatabaseOf(c, false);
  int64_t first = 1, max = 32767;
  if (!h || !RequestNumber(c, "FIRST", 1, &first) || !RequestNumber(c, "MAXRECS", 32767, &max)) return;
  std::vector<Record> records;
  if (!h->db) {
    c.reply.Records(records);
    return;
  }
  int64_t ordinal = 0;
  for (const std::string& w : h->db->stopwords()) {
    if (++ordinal < first) continue;
    if (static_cast<int64_t>(records.size()) >= max) break;
    Record r;
    r["STOPWORD"] = Value::Text(w);
    records.push_back(std::move(r));
  }
  c.reply.Records(records);
}

// ---- search -------------------------------------------------------------------------

void HandleSearch(Context& c) {
  OpenDatabase* h = Handle(c);
  int64_t limit = -1;
  if (!h || !RequestNumber(c, "PHRASELIMIT", -1, &limit)) return;
  const std::string piece = Text(c, "SEARCHREQ");
  if (h->pending.size() + piece.size() > kMaxPendingSearch) {
    h->pending.clear();
    c.reply.Error(kCodeBadSearch, "The search text is too long", "SEARCHREQ");
    return;
  }
  h->pending += piece;
  // A piece with more to come is not answered: the client waits only for the last.
  if (Flag(c, "MORE")) return;
  const std::string text = std::move(h->pending);
  h->pending.clear();
  SearchResult result;
  std::string err;
  if (text.empty()) {
    c.reply.Error(kCodeBadSearch, "The search text is empty", "SEARCHREQ");
    return;
  }
  const Reference* ref = c.service.FindReference(EntryOf(*h).id);
  if (!EvaluateDxp(*h->db, text, &result, &err, ref != nullptr ? ref->thesaurus.get() : nullptr)) {
    c.reply.Error(kCodeBadSearch, "The search cannot be read: " + err, "SEARCHREQ");
    return;
  }
  h->result = std::move(result);
  h->marked_record = 0;  // hits marked for the last result go with it
  h->marked_hits.clear();
  h->order.clear();
  for (const auto& [doc, hits] : h->result.records) h->order.push_back(doc);
  const int64_t records = static_cast<int64_t>(h->order.size());
  c.reply.Progress(100, static_cast<int>(records));
  Record r;
  r["NHITS"] = Value::Number(static_cast<int64_t>(h->result.HitCount()));
  r["NRECS"] = Value::Number(records);
  r["BROADENED"] = Value::Number(0);
  c.reply.Records({r});
}

// ---- records and parts -------------------------------------------------------------

void HandleRecord(Context& c) {
  OpenDatabase* h = Handle(c);
  int64_t absrec = 0, relrec = 0, relfld = 0, offset = 0, maxflds = 0, maxdbrecs = 1, readahead = 0;
  if (!h || !RequestNumber(c, "ABSREC", 0, &absrec) || !RequestNumber(c, "RELREC", 0, &relrec) ||
      !RequestNumber(c, "RELFLD", 0, &relfld) || !RequestNumber(c, "STARTOFFSET", 0, &offset) ||
      !RequestNumber(c, "MAXFLDS", 0, &maxflds) || !RequestNumber(c, "MAXDBRECS", 1, &maxdbrecs) ||
      !RequestNumber(c, "QB$READAHEAD", 0, &readahead))
    return;
  const Database& db = *h->db;
  const std::string position = UpperAscii(Text(c, "POSITION"));
  if (position == "L") {
    // A followed hot link: the record of its label, read from its first part.
    const uint32_t target = HotlinkRecord(Text(c, "QB$HOTLINK"));
    if (target == 0 || !db.HasRecord(target)) {
      c.reply.Records({});
      return;
    }
    absrec = target;
    relfld = 0;
  }
  // The result the ordinals count in, and the hits: a dictionary word's records when one
  // is named, else the last search.
  const SearchResult* result = &h->result;
  const std::vector<uint32_t>* order = &h->order;
  const std::string dictword = Text(c, "QB$DICTWORD");
  if (!dictword.empty()) {
    if (!DictionaryRecords(c, *h, dictword)) return;
    result = &h->dict_result;
    order = &h->dict_order;
  }
  const bool by_ordinal = position == "R" || (position.empty() && relrec > 0 && absrec == 0);
  size_t ordinal = 0;
  uint32_t doc = 0;
  bool marked = false;
  if (by_ordinal) {
    if (relrec < 1 || static_cast<size_t>(relrec) > order->size()) {
      c.reply.Records({});
      return;
    }
    ordinal = static_cast<size_t>(relrec - 1);
    doc = (*order)[ordinal];
  } else if (absrec > 0) {
    doc = static_cast<uint32_t>(absrec);
  } else if (h->marked_record) {
    doc = h->marked_record;  // a record set whose hits were marked
    marked = true;
  } else {
    c.reply.Error(kCodeBadValue, "No record is named", "ABSREC");
    return;
  }
  const std::string fields = Text(c, "FLDLIST");
  const FieldList list = ParseFieldList(db, fields);
  const Markup markup{UpperAscii(Text(c, "MARKUPLEVEL")), UpperAscii(Text(c, "QB$MARKUPLEVEL"))};
  const std::string field = Text(c, "FLDABBREV");
  const bool backward = UpperAscii(Text(c, "DIRECTION")) == "P";
  const size_t max_records = static_cast<size_t>(std::clamp<int64_t>(maxdbrecs, 1, 64) + std::clamp<int64_t>(readahead, 0, 64));
  const size_t max_parts = maxflds > 0 ? static_cast<size_t>(maxflds) : SIZE_MAX;

  const std::vector<std::string>& wanted = c.request.body.wanted;
  std::vector<std::string> out;  // the item bytes of each record of the answer
  size_t used = kResponseHeaderLength;
  bool more = false;
  auto ordinal_of = [&](uint32_t d) -> int64_t {
    const auto it = std::lower_bound(order->begin(), order->end(), d);
    return it != order->end() && *it == d ? (it - order->begin()) + 1 : 0;
  };
  // The values of one piece of a part, set per piece in place; the wanted keys are looked up
  // once per request. Each piece is encoded once, with its data and MORE filled in after.
  enum PieceValue {
    kAbsrec, kRelrec, kRhits, kNflds, kRelevance, kFldabbrev, kRelfld, kFhits,
    kStartoffset, kHoldings, kLevel, kFldtype, kHlusage, kMore, kData
  };
  Record piece{{"ABSREC", {}},     {"RELREC", {}},  {"RHITS", {}},   {"NFLDS", {}},
               {"RELEVANCE", Value::Number(0)},  {"FLDABBREV", {}}, {"RELFLD", {}},
               {"FHITS", {}},      {"STARTOFFSET", {}},             {"HOLDINGS", Value::Number(0)},
               {"LEVEL", Value::Number(0)},      {"FLDTYPE", Value::Text("F")},
               {"HLUSAGE", Value::Number(1)},    {"MORE", Value::Number(1)},  {"DATA", Value::Raw("")}};
  const std::vector<int> slots = piece.Slots(wanted);
  std::string encoded;
  std::vector<size_t> offsets;
  // Adds one piece of a part: false when the message is full.
  auto add = [&](uint32_t d, const std::vector<Part>& parts, size_t p, size_t from, uint32_t record_hits) {
    const Part& part = parts[p];
    piece.at(kAbsrec) = Value::Number(d);
    piece.at(kRelrec) = Value::Number(ordinal_of(d));
    piece.at(kRhits) = Value::Number(record_hits);
    piece.at(kNflds) = Value::Number(static_cast<int64_t>(parts.size()));
    piece.at(kFldabbrev).kind = Value::kText;
    piece.at(kFldabbrev).bytes.assign(part.name);
    piece.at(kRelfld) = Value::Number(static_cast<int64_t>(p + 1));
    piece.at(kFhits) = Value::Number(part.hits);
    piece.at(kStartoffset) = Value::Number(static_cast<int64_t>(from));
    // Encoded with MORE 1 and no data: the fixed part, whose MORE byte and data count are
    // then set in place.
    encoded.clear();
    EncodeRecordItems(piece, slots, &encoded, &offsets);
    const size_t fixed = encoded.size() + 4;
    if (used + fixed + 16 > kMaxMessage && !out.empty()) return false;
    const size_t room = kMaxMessage > used + fixed ? kMaxMessage - used - fixed : 0;
    const size_t rest = part.text.size() > from ? part.text.size() - from : 0;
    const size_t take = std::min(room, rest);
    const std::string_view data = std::string_view(part.text).substr(std::min(from, part.text.size()), take);
    used += fixed + take;
    if (encoded.size() > kMaxRecordItems) {
      // Too long even without data: cut to fit as every other answer is.
      piece.at(kData) = Value::Raw(data);
      piece.at(kMore) = Value::Number(take < rest ? 1 : 0);
      out.push_back(EncodeRecordItemsToFit(piece, wanted));
      piece.at(kData) = Value::Raw("");
      piece.at(kMore) = Value::Number(1);
      return take == rest;
    }
    std::string items;
    items.reserve(encoded.size() + take);
    size_t pos = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i] == kMore) {
        items.append(encoded, pos, offsets[i] - pos);
        items.push_back(take < rest ? 1 : 0);
        pos = offsets[i] + 1;
      } else if (slots[i] == kData) {
        items.append(encoded, pos, offsets[i] - pos);
        uint8_t head[3] = {kTagRaw, 0, 0};
        PutBE16(head + 1, static_cast<uint16_t>(take));
        items.append(reinterpret_cast<const char*>(head), 3);
        items.append(data);
        pos = offsets[i] + 3;
      }
    }
    items.append(encoded, pos, std::string::npos);
    out.push_back(std::move(items));
    return take == rest;
  };
  // A record none of whose parts is in the field list: one record with no part.
  auto add_partless = [&](uint32_t d, uint32_t record_hits) {
    Record r;
    r["ABSREC"] = Value::Number(d);
    r["RELREC"] = Value::Number(ordinal_of(d));
    r["RHITS"] = Value::Number(record_hits);
    r["NFLDS"] = Value::Number(0);
    r["FLDABBREV"] = Value::Empty();
    r["FLDTYPE"] = Value::Empty();
    r["DATA"] = Value::Raw("");
    for (const char* zero : {"RELEVANCE", "RELFLD", "FHITS", "STARTOFFSET", "MORE", "HOLDINGS", "LEVEL"})
      r[zero] = Value::Number(0);
    r["HLUSAGE"] = Value::Number(1);
    const size_t n = EncodeRecordItems(r, wanted).size() + 4;
    if (used + n > kMaxMessage) return false;
    used += n;
    out.push_back(EncodeRecordItemsToFit(r, wanted));
    return true;
  };

  // Set when the loop has moved on to a record that it then had no room to send.
  bool moved_on = false;
  for (size_t n = 0; n < max_records && !more; ++n) {
    moved_on = false;
    std::vector<Hit> marked_hits;
    if (marked) marked_hits = MarkedHits(*h, doc);
    const std::vector<Hit>& hits = marked ? marked_hits : HitsOf(*result, doc);
    // A record that cannot be read is the answer's error only when it is the first one;
    // later in the batch it ends the answer, which then carries the records before it, and
    // the reader asks for it next and gets its error alone.
    const std::vector<Part>* rendered = RenderedParts(c, *h, doc, fields, list, hits, markup, n > 0);
    if (rendered == nullptr) {
      if (n == 0) return;
      more = true;
      break;
    }
    const std::vector<Part>& parts = *rendered;
    const uint32_t record_hits = static_cast<uint32_t>(hits.size());
    if (parts.empty()) {
      if (!db.HasRecord(doc)) break;  // no such record: no records in the answer
      if (!add_partless(doc, record_hits)) {
        more = true;
        break;
      }
    } else {
      size_t p = 0, from = 0;
      if (n == 0) {
        // The first record starts at the part named, from the offset asked.
        if (!field.empty()) {
          const auto it = std::find_if(parts.begin(), parts.end(),
                                       [&](const Part& x) { return UpperAscii(x.name) == UpperAscii(field); });
          if (it == parts.end()) {
            c.reply.Error(kCodeNotFound, "The record has no field " + field, "FLDABBREV");
            return;
          }
          p = static_cast<size_t>(it - parts.begin());
        } else if (relfld > 0) {
          p = static_cast<size_t>(relfld - 1);
          if (p >= parts.size()) {
            c.reply.Records({});
            return;
          }
        }
        from = static_cast<size_t>(std::max<int64_t>(offset, 0));
      }
      if (backward && n == 0) {
        // The window of parts up to the current one: the current part first, then as many
        // before it as fit, sent in their order.
        const size_t first = out.size();
        for (size_t k = p + 1, count = 0; k-- > 0 && count < max_parts; ++count)
          if (!add(doc, parts, k, k == p ? from : 0, record_hits)) break;
        std::reverse(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
        more = p + 1 < parts.size();
        break;
      }
      for (size_t sent = 0; p < parts.size() && sent < max_parts; ++p, ++sent, from = 0) {
        if (!add(doc, parts, p, from, record_hits)) {
          more = true;
          break;
        }
      }
      if (p < parts.size()) more = true;
      if (more || max_parts != SIZE_MAX) break;
    }
    // The next record, by ordinal or by number.
    if (by_ordinal) {
      if (++ordinal >= order->size()) break;
      doc = (*order)[ordinal];
    } else {
      if (marked || !db.HasRecord(doc + 1)) break;
      ++doc;
    }
    moved_on = true;
  }
  if (!more && !marked) {
    if (moved_on) more = true;  // the record moved on to exists and was not sent
    else if (by_ordinal) more = ordinal + 1 < order->size();
    else more = db.HasRecord(doc + 1);
  }
  ResponseOptions options;
  if (more) options.extra_flags = kFlagMoreOnServer;
  c.reply.Items(out, options);
}

void HandleRecordHits(Context& c) {
  OpenDatabase* h = Handle(c);
  int64_t absrec = 0;
  if (!h || !RequestNumber(c, "ABSREC", 0, &absrec)) return;
  const uint32_t doc = static_cast<uint32_t>(absrec);
  std::vector<Hit> hits = doc == h->marked_record ? MarkedHits(*h, doc) : HitsOf(h->result, doc);
  const std::string field = Text(c, "FLDABBREV");
  if (!field.empty() && field != "*A" && field != "*a") {
    const FieldList list = ParseFieldList(*h->db, field);
    if (list.all) {
      c.reply.Error(kCodeNotFound, "The database has no field " + field, "FLDABBREV");
      return;
    }
    hits.erase(std::remove_if(hits.begin(), hits.end(), [&](const Hit& x) { return !list.Covers(x.field); }),
               hits.end());
  }
  const std::string bytes = HitBytes(hits);
  std::vector<Record> records;
  constexpr size_t kPerRecord = 150 * 6;  // one record fits a message
  for (size_t i = 0; i < bytes.size(); i += kPerRecord) {
    Record r;
    r["HITS"] = Value::Raw(bytes.substr(i, kPerRecord));
    records.push_back(std::move(r));
  }
  c.reply.Records(records);
}

void HandleMarkHits(Context& c) {
  OpenDatabase* h = Handle(c);
  int64_t absrec = 0;
  if (!h || !RequestNumber(c, "ABSREC", 0, &absrec)) return;
  const std::string hex = Text(c, "HITS");
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    auto digit = [](char ch) {
      return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : -1;
    };
    const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      h->marking.clear();
      c.reply.Error(kCodeBadValue, "HITS must be hexadecimal digits", "HITS");
      return;
    }
    bytes += static_cast<char>(hi * 16 + lo);
  }
  if (hex.size() % 2 || h->marking.size() + bytes.size() > kMaxMarkedHits) {
    h->marking.clear();
    c.reply.Error(kCodeBadValue, hex.size() % 2 ? "HITS has an odd number of digits" : "Too many hits", "HITS");
    return;
  }
  h->marking += bytes;
  if (Flag(c, "MORE")) return;
  h->marked_record = static_cast<uint32_t>(absrec);
  h->marked_field = Text(c, "FLDABBREV");
  h->marked_hits = std::move(h->marking);
  h->marking.clear();
  c.reply.Records({});
}

void HandlePartsWithHits(Context& c) {
  OpenDatabase* h = Handle(c);
  int64_t relrec = 0, max = 4196;
  if (!h || !RequestNumber(c, "RELREC", 0, &relrec) || !RequestNumber(c, "MAXRECS", 4196, &max)) return;
  uint32_t doc = 0;
  std::vector<Hit> hits;
  if (relrec > 0) {
    if (static_cast<size_t>(relrec) > h->order.size()) {
      c.reply.Records({});
      return;
    }
    doc = h->order[static_cast<size_t>(relrec - 1)];
    hits = HitsOf(h->result, doc);
  } else if (h->marked_record) {
    doc = h->marked_record;
    hits = MarkedHits(*h, doc);
  } else {
    c.reply.Error(kCodeBadValue, "No record is named", "RELREC");
    return;
  }
  std::vector<Part> parts;
  if (!RecordParts(c, *h->db, doc, ParseFieldList(*h->db, Text(c, "FLDLIST")), hits, Markup{}, &parts)) return;
  std::vector<Record> records;
  for (size_t p = 0; p < parts.size() && static_cast<int64_t>(records.size()) < max; ++p) {
    if (!parts[p].hits) continue;
    Record r;
    r["RELFLD"] = Value::Number(static_cast<int64_t>(p + 1));
    records.push_back(std::move(r));
  }
  c.reply.Records(records);
}

// ---- term look-up and term lists ---------------------------------------------------

void HandleTermLookup(Context& c) {
  OpenDatabase* h = Handle(c);
  if (!h) return;
  const std::string position = UpperAscii(Text(c, "POSITION"));
  const bool backward = UpperAscii(Text(c, "DIRECTION")) == "P";
  const std::string pattern = Text(c, "PATTERN");
  h->index_fields = Text(c, "FLDABBREV");
  const std::vector<IndexEntry>& all = IndexOf(*h->db, h->index_fields);
  std::vector<const IndexEntry*> entries;
  for (const IndexEntry& e : all)
    if (PatternAll(pattern) || PatternMatch(pattern, e.term)) entries.push_back(&e);
  size_t begin = 0, end = entries.size();  // the stretch the move starts from
  if (position == "F") {
    begin = 0;
  } else if (position == "L") {
    end = entries.size();
  } else if (position == "G" || position.empty()) {
    const std::string key = CollateKey(UpperAscii(Text(c, "TERM")));
    if (backward)
      end = static_cast<size_t>(std::upper_bound(entries.begin(), entries.end(), key,
                                                 [](const std::string& k, const IndexEntry* e) { return k < e->collate; }) -
                                entries.begin());
    else
      begin = static_cast<size_t>(std::lower_bound(entries.begin(), entries.end(), key,
                                                   [](const IndexEntry* e, const std::string& k) { return e->collate < k; }) -
                                  entries.begin());
  } else {
    c.reply.Error(kCodeBadValue, "POSITION must be F, L or G", "POSITION");
    return;
  }
  const bool from_end = position == "L" || (backward && position != "F");
  std::vector<Record> records;
  bool more = false;
  if (from_end) {
    // The entries just before `end`, in ascending order, as many as one message holds.
    size_t used = kResponseHeaderLength, first = end;
    while (first > 0 && end - first < kTermsPerAnswer) {
      const size_t n = EncodeRecordItems(IndexRecord(*entries[first - 1]), c.request.body.wanted).size() + 4;
      if (used + n > kMaxMessage) break;
      used += n;
      --first;
    }
    for (size_t i = first; i < end; ++i) records.push_back(IndexRecord(*entries[i]));
    more = first > 0;
  } else {
    for (size_t i = begin; i < entries.size() && records.size() < kTermsPerAnswer * 2; ++i)
      records.push_back(IndexRecord(*entries[i]));
    more = entries.size() - begin > kTermsPerAnswer;
  }
  OneMessage(c, records, kTermsPerAnswer, more);
}

void HandleTermList(Context& c) {
  OpenDatabase* h = DatabaseOf(c, UpperAscii(Text(c, "INDEX")) != "*P");
  int64_t max = 32767;
  if (!h || !RequestNumber(c, "MAXRECS", 32767, &max)) return;
  const std::string pattern = Text(c, "PATTERNS");
  std::vector<Record> records;
  if (UpperAscii(Text(c, "INDEX")) == "*P") {
    // The terms under one word of the permuted index.
    for (const std::string& term : PermutedTerms(c, pattern)) {
      if (static_cast<int64_t>(records.size()) >= max) break;
      Record r;
      r["TERM"] = Value::Text(term);
      r["COLLATE"] = Value::Text(UpperAscii(term));
      records.push_back(std::move(r));
    }
    c.reply.Records(records);
    return;
  }
  h->index_fields = Text(c, "INDEX");
  for (const IndexEntry& e : IndexOf(*h->db, h->index_fields)) {
    if (static_cast<int64_t>(records.size()) >= max) break;
    if (!PatternAll(pattern) && !PatternMatch(pattern, e.term)) continue;
    Record r;
    r["TERM"] = Value::Text(e.term);
    r["COLLATE"] = Value::Text(e.collate);
    records.push_back(std::move(r));
  }
  c.reply.Records(records);
}

}  // namespace kuvserver
