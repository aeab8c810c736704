// Loading a database's thesaurus, table of contents, help and graphics files.
#include "kuvserver/reference.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "lib/pack/words.h"
#include "lib/util/cmporder.h"
#include "lib/util/miscutil.h"

namespace kuvserver {

namespace {

// Upper bound in bytes (16 << 20, that is 16 MiB) handed to ReadWholeFile for each of the four
// reference files a database may name.
constexpr size_t kMaxReferenceFile = 16 << 20;

// Terms, keywords and names compare without case by the one fold of record text.
std::string Upper(std::string s) {
  // Each byte is folded on its own through indexwords::FoldCase, so keys built here match text
  // folded the same way by Find and by PermutedWords.
  for (char& c : s) c = static_cast<char>(indexwords::FoldCase(static_cast<unsigned char>(c)));
  return s;
}

// Case-insensitive equality through ut_stricmp; used for subheading abbreviations and names and
// for help keywords.
bool SameText(const std::string& a, const std::string& b) { return ut_stricmp(a.c_str(), b.c_str()) == 0; }

std::string Resolve(const std::string& directory, const std::string& path) {
  // Empty or absolute paths, or any path when no directory is known, come back unchanged;
  // otherwise "img/a.gif" under "data" becomes "data/img/a.gif".
  if (path.empty() || path[0] == '/' || directory.empty()) return path;
  return directory + "/" + path;
}

// Reads one section file; each failure names the file's kind and the line.
class Reader {
 public:
  // label_ starts every message with the file's kind; error_ is the caller's string and must
  // outlive the Reader.
  Reader(std::string label, std::string* error) : label_(std::move(label)), error_(error) {}
  // Splits the text with ParseSections; a non-empty message from it becomes this reader's failure
  // and the sections are then not used.
  bool Parse(const std::string& text, std::vector<Section>* out) {
    const std::string err = ParseSections(text, out);
    if (!err.empty()) return Fail(err);
    return true;
  }
  // Only the first failure is kept: later calls leave a non-empty error alone, so the message
  // names the earliest problem met. Always returns false so callers can write "return
  // r.Fail(...)".
  bool Fail(const std::string& what) {
    if (error_->empty()) *error_ = label_ + ": " + what;
    return false;
  }
  bool Fail(int line, const std::string& what) { return Fail("line " + std::to_string(line) + ": " + what); }
  bool Unknown(const SectionItem& item, const Section& s) {
    return Fail(item.line, "unknown item \"" + item.name + "\"" + (s.kind.empty() ? "" : " in [" + s.kind + " " + s.name + "]"));
  }
  bool Length(const SectionItem& item, const std::string& value, size_t max) {
    if (value.size() <= max) return true;
    return Fail(item.line, item.name + " is longer than " + std::to_string(max) + " characters");
  }
  // Accepts only what ParseNumber accepts between low and high; the message quotes both bounds.
  bool Number(const SectionItem& item, long low, long high, int* out) {
    if (ParseNumber(item.value, low, high, out)) return true;
    return Fail(item.line, item.name + " must be a number from " + std::to_string(low) + " to " + std::to_string(high));
  }
  // A section of this kind must carry a name of 1 to max characters.
  bool Named(const Section& s, size_t max) {
    if (s.name.empty()) return Fail(s.line, "[" + s.kind + "] needs a name");
    if (s.name.size() > max) return Fail(s.line, "the name is longer than " + std::to_string(max) + " characters");
    return true;
  }

 private:
  std::string label_;
  std::string* error_;
};

// A served file's contents from "text" or "path" items.
bool FileItem(Reader& r, const SectionItem& item, const std::string& directory, ServedFile* file) {
  // Callers pass only "text" or "path" items here. Whichever comes last in a section wins, because
  // each branch clears the other field.
  if (item.name == "text") {
    file->text = item.value;
    file->path.clear();
    return true;
  }
  // An empty "text" is allowed, but an empty "path" is rejected.
  if (item.value.empty()) return r.Fail(item.line, "path needs a value");
  file->path = Resolve(directory, item.value);
  file->text.clear();
  return true;
}

// Tags are 1 to 127 characters; they key the ServedFile entries that ParseReference and
// LoadReference require to be unique.
bool CheckTag(Reader& r, const Section& s, const std::string& tag) {
  if (tag.empty()) return r.Fail(s.line, "[" + s.kind + " " + s.name + "] needs a tag");
  if (tag.size() > 127) return r.Fail(s.line, "the tag is longer than 127 characters");
  return true;
}

// Tree keys: letters, digits, "-" and components joined by ".".
bool GoodTreeKey(const std::string& key) {
  // "C01.2-a" passes; "", ".A", "A." and anything over 79 characters fail here, and "A..B" fails
  // in the loop.
  if (key.empty() || key.size() > 79 || key.front() == '.' || key.back() == '.') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const unsigned char c = key[i];
    if (!std::isalnum(c) && c != '-' && c != '.') return false;
    // The last character is never '.', so key[i + 1] always exists when c is a dot.
    if (c == '.' && key[i + 1] == '.') return false;
  }
  return true;
}

bool ParseThesaurus(const std::string& text, const std::string& directory, Reference* ref, std::string* error) {
  Reader r("thesaurus", error);
  std::vector<Section> sections;
  if (!r.Parse(text, &sections)) return false;
  // Everything is built in a local Thesaurus and moved into ref only after every check passes;
  // served files of subheadings may already have been appended to ref->files.
  auto th = std::make_unique<Thesaurus>();
  // Links by name are held back until every section is read, so a term may name a term or
  // subheading defined later in the file.
  struct Pending {
    int line;
    ThesaurusTerm* term;
    std::string kind, value;
  };
  std::vector<Pending> links;
  for (const Section& s : sections) {
    if (s.kind.empty()) {
      for (const SectionItem& i : s.items) {
        if (i.name == "name") th->name = i.value;
        else if (i.name == "year") th->year = i.value;
        else if (i.name == "field") th->field = i.value;
        else return r.Unknown(i, s);
      }
    } else if (s.kind == "term") {
      if (!r.Named(s, 119)) return false;
      // Find also matches earlier terms' search texts, so a name equal to an earlier term's search
      // text counts as a duplicate too.
      if (th->Find(s.name)) return r.Fail(s.line, "the term \"" + s.name + "\" is there twice");
      auto t = std::make_unique<ThesaurusTerm>();
      t->term = s.name;
      // The search key defaults to the folded name; a "search" item replaces it as written, and it
      // is folded again when entered into by_search.
      t->search = Upper(s.name);
      // A title applies to every scope item after it in the same term until the next title; scope
      // items before any title use "Scope note".
      std::string title = "Scope note";
      for (const SectionItem& i : s.items) {
        if (i.name == "search") {
          if (!r.Length(i, i.value, 119)) return false;
          t->search = i.value;
        } else if (i.name == "broader" || i.name == "narrower" || i.name == "related") {
          links.push_back({i.line, t.get(), i.name, i.value});
        } else if (i.name == "tree") {
          if (!GoodTreeKey(i.value)) return r.Fail(i.line, "a tree key is letters, digits and \"-\" in components joined by \".\" (at most 79)");
          t->tree.push_back(i.value);
        } else if (i.name == "title") {
          if (!r.Length(i, i.value, 80)) return false;
          title = i.value;
        } else if (i.name == "scope") {
          if (i.value.empty()) return r.Fail(i.line, "an empty scope text");
          t->texts.push_back({title, i.value});
        } else if (i.name == "subheading" || i.name == "xsubheading") {
          links.push_back({i.line, t.get(), i.name, i.value});
        } else if (i.name == "explode") {
          int e = 0;
          if (!r.Number(i, 0, 1, &e)) return false;
          t->explode = e != 0;
        } else {
          return r.Unknown(i, s);
        }
      }
      // Both maps use folded keys to match Find's folded lookup. They hold raw pointers to objects
      // owned by th->terms; moving the unique_ptr leaves the pointed-to term where it is.
      th->by_term[Upper(t->term)] = t.get();
      th->by_search.emplace(Upper(t->search), t.get());
      th->terms.push_back(std::move(t));
    } else if (s.kind == "subheading") {
      // Abbreviations are 1 to 4 characters and compared without case against earlier subheadings.
      if (!r.Named(s, 4)) return false;
      for (const Subheading& o : th->subheadings)
        if (SameText(o.abbrev, s.name)) return r.Fail(s.line, "the subheading \"" + s.name + "\" is there twice");
      Subheading sh;
      sh.abbrev = s.name;
      ServedFile file;
      bool contents = false;
      for (const SectionItem& i : s.items) {
        if (i.name == "type") {
          if (!r.Length(i, i.value, 3)) return false;
          // The type is stored folded, so the P-or-S test below and Mark see the folded letters.
          sh.type = Upper(i.value);
        } else if (i.name == "name") {
          if (!r.Length(i, i.value, 49)) return false;
          sh.name = i.value;
        } else if (i.name == "search") {
          if (!r.Length(i, i.value, 49)) return false;
          sh.search = i.value;
        } else if (i.name == "file") {
          sh.filetag = i.value;
        } else if (i.name == "text" || i.name == "path") {
          if (!FileItem(r, i, directory, &file)) return false;
          contents = true;
        } else {
          return r.Unknown(i, s);
        }
      }
      // The type must hold P or S somewhere, e.g. "PA" or "S".
      if (sh.type.find_first_of("PS") == std::string::npos) return r.Fail(s.line, "a subheading's type holds P or S");
      if (sh.name.empty()) return r.Fail(s.line, "a subheading needs a name");
      if (sh.search.empty()) sh.search = Upper(sh.name);
      // With contents, the subheading serves a file under its tag, which must be present. Without
      // contents, the tag only refers to a file and only its length is checked.
      if (contents) {
        if (!CheckTag(r, s, sh.filetag)) return false;
        file.tag = sh.filetag;
        ref->files.push_back(file);
      } else if (sh.filetag.size() > 127) {
        return r.Fail(s.line, "the file tag is longer than 127 characters");
      }
      th->subheadings.push_back(std::move(sh));
    } else {
      return r.Fail(s.line, "unknown section kind \"" + s.kind + "\"");
    }
  }
  // Resolve held-back links now that all terms and subheadings exist; the first name not found
  // ends the parse.
  for (const Pending& p : links) {
    if (p.kind == "subheading" || p.kind == "xsubheading") {
      const auto it = std::find_if(th->subheadings.begin(), th->subheadings.end(),
                                   [&](const Subheading& s) { return SameText(s.abbrev, p.value); });
      if (it == th->subheadings.end()) return r.Fail(p.line, "no subheading \"" + p.value + "\"");
      (p.kind == "subheading" ? p.term->subheadings : p.term->xsubheadings).push_back(it->abbrev);
      continue;
    }
    // Lookup goes through term names, then search texts, and the linked term's name is stored, so
    // a link written by search text ends up as the term name.
    const ThesaurusTerm* other = th->Find(p.value);
    if (!other) return r.Fail(p.line, "no term \"" + p.value + "\"");
    (p.kind == "broader" ? p.term->broader : p.kind == "narrower" ? p.term->narrower : p.term->related).push_back(other->term);
  }
  // The tree in key order; every key's parent is a key too.
  for (const auto& t : th->terms)
    for (const std::string& key : t->tree) {
      TreeEntry e;
      e.key = key;
      e.term = t.get();
      // The level counts components, e.g. "C01.2.3" has two dots and is level 3.
      e.level = 1 + static_cast<int>(std::count(key.begin(), key.end(), '.'));
      th->tree.push_back(e);
    }
  // Order is by CmpOrderCompare; the duplicate and parent checks below rely on this sorted order.
  std::sort(th->tree.begin(), th->tree.end(),
            [](const TreeEntry& a, const TreeEntry& b) { return CmpOrderCompare(a.key.c_str(), b.key.c_str()) < 0; });
  for (size_t i = 0; i < th->tree.size(); ++i) {
    TreeEntry& e = th->tree[i];
    // After sorting, keys that CmpOrderCompare calls equal sit next to each other, so one
    // comparison with the previous entry finds duplicates.
    if (i > 0 && CmpOrderCompare(th->tree[i - 1].key.c_str(), e.key.c_str()) == 0)
      return r.Fail("the tree key \"" + e.key + "\" is there twice");
    const size_t dot = e.key.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string parent = e.key.substr(0, dot);
    // Binary search over entries before i only, which are sorted; the parent must therefore sort
    // ahead of its child under CmpOrderCompare, or it is reported missing.
    const auto it = std::lower_bound(th->tree.begin(), th->tree.begin() + static_cast<long>(i), parent,
                                     [](const TreeEntry& p, const std::string& k) { return CmpOrderCompare(p.key.c_str(), k.c_str()) < 0; });
    if (it == th->tree.begin() + static_cast<long>(i) || CmpOrderCompare(it->key.c_str(), parent.c_str()) != 0) return r.Fail("the tree key \"" + e.key + "\" has no parent \"" + parent + "\"");
    // parent and children are indices into th->tree. They stay valid because the tree is not
    // reordered after this loop.
    e.parent = it - th->tree.begin();
    it->children.push_back(i);
  }
  // The permuted index: every word of every term.
  std::map<std::string, std::vector<const ThesaurusTerm*>> words;
  for (const auto& t : th->terms)
    for (const std::string& w : PermutedWords(t->term)) words[w].push_back(t.get());
  // The map walks words in byte order. Each word's terms are ordered by CmpOrderCompare, with
  // plain byte comparison settling ties so the order is fixed.
  for (auto& [word, terms] : words) {
    std::sort(terms.begin(), terms.end(), [](const ThesaurusTerm* a, const ThesaurusTerm* b) {
      const int d = CmpOrderCompare(a->term.c_str(), b->term.c_str());
      return d != 0 ? d < 0 : a->term < b->term;
    });
    th->permuted.push_back({word, terms});
  }
  // The stable sort keeps the map's byte order among words that CmpOrderCompare ranks equal.
  std::stable_sort(th->permuted.begin(), th->permuted.end(), [](const PermutedWord& a, const PermutedWord& b) {
    return CmpOrderCompare(a.word.c_str(), b.word.c_str()) < 0;
  });
  ref->thesaurus = std::move(th);
  return true;
}

}  // namespace

// "3.0.12" gives {3, 0, 12}. Parts are 1 to 5 digits within 0..65535, and there are at most 11 of
// them; on false, out may hold a partial result.
bool ParseTocPath(const std::string& text, std::vector<uint16_t>* out) {
  out->clear();
  size_t start = 0;
  // The <= lets the text after the last dot be read. A trailing dot, "1..2" or an empty text
  // yields an empty part and returns false.
  while (start <= text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    const std::string part = text.substr(start, dot - start);
    int n = 0;
    // The size test comes before the push, so a twelfth component is refused.
    if (part.empty() || part.size() > 5 || !ParseNumber(part, 0, 65535, &n) || out->size() >= 11) return false;
    out->push_back(static_cast<uint16_t>(n));
    start = dot + 1;
  }
  return !out->empty();
}

namespace {

bool ParseToc(const std::string& text, Reference* ref, std::string* error) {
  Reader r("table of contents", error);
  std::vector<Section> sections;
  if (!r.Parse(text, &sections)) return false;
  auto toc = std::make_unique<Toc>();
  for (const Section& s : sections) {
    if (s.kind.empty()) {
      // The unnamed leading section may not hold items in this file.
      if (!s.items.empty()) return r.Unknown(s.items[0], s);
    } else if (s.kind == "level") {
      TocLevel l;
      // Level numbers run 1 to 12, and each may be defined once.
      if (!ParseNumber(s.name, 1, 12, &l.level)) return r.Fail(s.line, "a level is a number from 1 to 12");
      for (const TocLevel& o : toc->levels)
        if (o.level == l.level) return r.Fail(s.line, "level " + s.name + " is there twice");
      for (const SectionItem& i : s.items) {
        if (i.name == "hierarchy") {
          if (i.value != "D" && i.value != "R") return r.Fail(i.line, "hierarchy is D or R");
          l.hierarchy = i.value;
        } else if (i.name == "singular") {
          if (!r.Length(i, i.value, 79)) return false;
          l.singular = i.value;
        } else if (i.name == "plural") {
          if (!r.Length(i, i.value, 79)) return false;
          l.plural = i.value;
        } else if (i.name == "context") {
          if (!r.Number(i, 0, 255, &l.context)) return false;
        } else {
          return r.Unknown(i, s);
        }
      }
      toc->levels.push_back(l);
    } else if (s.kind == "entry") {
      TocEntry e;
      // The section name is the entry's position, e.g. [entry 2.0.1].
      if (!ParseTocPath(s.name, &e.path)) return r.Fail(s.line, "an entry's path is 1 to 11 numbers joined by \".\"");
      for (const SectionItem& i : s.items) {
        if (i.name == "text") {
          if (!r.Length(i, i.value, 159)) return false;
          e.text = i.value;
        } else if (i.name == "record") {
          int n = 0;
          // Records start at 1, so a record of 0 means the entry has none.
          if (!r.Number(i, 1, INT32_MAX, &n)) return false;
          e.record = static_cast<uint32_t>(n);
        } else if (i.name == "field") {
          int n = 0;
          // Accepts "*R" or "#" followed by 1..65535, e.g. "#3".
          if (i.value != "*R" && !(i.value.size() > 1 && i.value[0] == '#' && ParseNumber(i.value.substr(1), 1, 65535, &n)))
            return r.Fail(i.line, "field is *R or #n");
          e.field = i.value;
        } else {
          return r.Unknown(i, s);
        }
      }
      // A field only makes sense for an entry with a record; a record without a field gets "*R".
      if (!e.field.empty() && !e.record) return r.Fail(s.line, "field belongs to an entry with a record");
      if (e.record && e.field.empty()) e.field = "*R";
      toc->entries.push_back(std::move(e));
    } else {
      return r.Fail(s.line, "unknown section kind \"" + s.kind + "\"");
    }
  }
  std::sort(toc->levels.begin(), toc->levels.end(), [](const TocLevel& a, const TocLevel& b) { return a.level < b.level; });
  // Vectors compare element by element, so {0} < {0,0} < {0,1} < {1}: every parent and previous
  // sibling is handled before its entry, which the index checks below depend on.
  std::sort(toc->entries.begin(), toc->entries.end(), [](const TocEntry& a, const TocEntry& b) { return a.path < b.path; });
  // Lists are numbered from 0 without gaps and every entry's parent is there.
  std::map<std::vector<uint16_t>, size_t> index;
  for (size_t i = 0; i < toc->entries.size(); ++i) {
    TocEntry& e = toc->entries[i];
    // Equal paths are adjacent after the sort, so the first repeat is already in index.
    if (index.count(e.path)) return r.Fail("the entry " + e.PathText() + " is there twice");
    std::vector<uint16_t> before = e.path;
    // Lists start at 0 and have no gaps: "2.3" requires "2.2" to exist, while "2.0" needs no
    // predecessor.
    if (before.back() > 0) {
      --before.back();
      if (!index.count(before)) return r.Fail("the entry " + e.PathText() + " comes without the one before it");
    }
    if (e.path.size() > 1) {
      const std::vector<uint16_t> parent(e.path.begin(), e.path.end() - 1);
      const auto p = index.find(parent);
      if (p == index.end()) return r.Fail("the entry " + e.PathText() + " has no parent");
      // Entries that point at a record cannot have children.
      if (toc->entries[p->second].is_record()) return r.Fail("the entry " + e.PathText() + " lies below a record");
      ++toc->entries[p->second].children;
    }
    index[e.path] = i;
  }
  // Counting from 0 up to the first missing number gives the list's length, since gaps were
  // refused. With 0, 0.0, 0.1 and 1, every entry gets 2.
  for (TocEntry& e : toc->entries) {
    std::vector<uint16_t> last = e.path;
    uint32_t n = 0;
    for (last.back() = 0; index.count(last); ++last.back()) ++n;
    e.siblings = n;
  }
  ref->toc = std::move(toc);
  return true;
}

bool ParseHelp(const std::string& text, const std::string& directory, Reference* ref, std::string* error) {
  Reader r("help", error);
  std::vector<Section> sections;
  if (!r.Parse(text, &sections)) return false;
  auto help = std::make_unique<Help>();
  std::vector<std::pair<int, std::string>> links;  // keyword's topic lines
  // Topics other than type T are numbered 0, 1, 2… in file order; keywords refer to topics by this
  // number.
  int counted = 0;
  for (const Section& s : sections) {
    if (s.kind.empty()) {
      if (!s.items.empty()) return r.Unknown(s.items[0], s);
    } else if (s.kind == "topic") {
      if (!r.Named(s, 80)) return false;
      HelpTopic t;
      t.name = s.name;
      ServedFile file;
      bool contents = false;
      for (const SectionItem& i : s.items) {
        if (i.name == "type") {
          if (!r.Length(i, i.value, 5)) return false;
          t.type = i.value;
        } else if (i.name == "indent") {
          if (!r.Number(i, 0, 255, &t.indent)) return false;
        } else if (i.name == "filetype") {
          if (i.value != "G" && i.value != "M" && i.value != "P" && i.value != "N")
            return r.Fail(i.line, "filetype is G, M, P or N");
          t.filetype = i.value;
        } else if (i.name == "tag") {
          t.tag = i.value;
        } else if (i.name == "text" || i.name == "path") {
          if (!FileItem(r, i, directory, &file)) return false;
          contents = true;
        } else {
          return r.Unknown(i, s);
        }
      }
      // Every topic needs a tag, whether or not it carries contents.
      if (!CheckTag(r, s, t.tag)) return false;
      if (t.type.empty()) return r.Fail(s.line, "a topic needs a type");
      // A type starting with T marks the default topic, which takes no number. Any earlier topic
      // with a negative index makes this one a second default.
      if (t.type[0] == 'T') {
        for (const HelpTopic& o : help->topics)
          if (o.index < 0) return r.Fail(s.line, "a second default topic (type T)");
      } else {
        t.index = counted++;
      }
      if (contents) {
        file.tag = t.tag;
        ref->files.push_back(file);
      }
      help->topics.push_back(std::move(t));
    } else if (s.kind == "keyword") {
      if (!r.Named(s, 39)) return false;
      HelpKeyword k;
      k.keyword = s.name;
      for (const SectionItem& i : s.items) {
        // Every keyword item must be "topic" and must name a topic defined earlier in the file;
        // the topic's number is stored.
        if (i.name != "topic") return r.Unknown(i, s);
        const auto it = std::find_if(help->topics.begin(), help->topics.end(),
                                     [&](const HelpTopic& t) { return t.name == i.value; });
        if (it == help->topics.end()) return r.Fail(i.line, "no topic \"" + i.value + "\" before it");
        if (it->index < 0) return r.Fail(i.line, "a keyword cannot name the default topic");
        k.topics.push_back(it->index);
      }
      if (k.topics.empty()) return r.Fail(s.line, "a keyword names at least one topic");
      for (const HelpKeyword& o : help->keywords)
        if (SameText(o.keyword, k.keyword)) return r.Fail(s.line, "the keyword \"" + k.keyword + "\" is there twice");
      help->keywords.push_back(std::move(k));
    } else {
      return r.Fail(s.line, "unknown section kind \"" + s.kind + "\"");
    }
  }
  // Keywords end up ordered without regard to case, matching the case-insensitive duplicate test
  // above.
  std::stable_sort(help->keywords.begin(), help->keywords.end(), [](const HelpKeyword& a, const HelpKeyword& b) {
    return ut_stricmp(a.keyword.c_str(), b.keyword.c_str()) < 0;
  });
  ref->help = std::move(help);
  return true;
}

// Graphics are keyed by their exact name; each may serve a file under its tag.
bool ParseGraphics(const std::string& text, const std::string& directory, Reference* ref, std::string* error) {
  Reader r("graphics", error);
  std::vector<Section> sections;
  if (!r.Parse(text, &sections)) return false;
  for (const Section& s : sections) {
    if (s.kind.empty()) {
      if (!s.items.empty()) return r.Unknown(s.items[0], s);
      continue;
    }
    if (s.kind != "graphic") return r.Fail(s.line, "unknown section kind \"" + s.kind + "\"");
    if (!r.Named(s, 255)) return false;
    if (ref->graphics.count(s.name)) return r.Fail(s.line, "the graphic \"" + s.name + "\" is there twice");
    Graphic g;
    g.ref = s.name;
    ServedFile file;
    bool contents = false;
    for (const SectionItem& i : s.items) {
      if (i.name == "tag") {
        g.tag = i.value;
      } else if (i.name == "type") {
        // The type must be exactly one character.
        if (i.value.size() != 1) return r.Fail(i.line, "type is one character (T text)");
        g.type = i.value;
      } else if (i.name == "ext") {
        if (!r.Number(i, 0, 255, &g.ext)) return false;
      } else if (i.name == "text" || i.name == "path") {
        if (!FileItem(r, i, directory, &file)) return false;
        contents = true;
      } else {
        return r.Unknown(i, s);
      }
    }
    if (!CheckTag(r, s, g.tag)) return false;
    if (contents) {
      file.tag = g.tag;
      ref->files.push_back(file);
    }
    ref->graphics[g.ref] = g;
  }
  // Set even when the file defines no graphic, so a present graphics file switches the part on.
  ref->has_graphics = true;
  return true;
}

}  // namespace

// Folds the text and tries term names first, then search texts; nullptr when neither matches.
const ThesaurusTerm* Thesaurus::Find(const std::string& text) const {
  const std::string key = Upper(text);
  if (const auto it = by_term.find(key); it != by_term.end()) return it->second;
  const auto it = by_search.find(key);
  return it == by_search.end() ? nullptr : it->second;
}

// Abbreviations are tried before full names, both without case, so an abbreviation wins over a
// name spelled the same.
const Subheading* Thesaurus::FindSubheading(const std::string& text) const {
  for (const Subheading& s : subheadings)
    if (SameText(s.abbrev, text)) return &s;
  for (const Subheading& s : subheadings)
    if (SameText(s.name, text)) return &s;
  return nullptr;
}

char Subheading::Mark() const {
  // The first A or N in the type, e.g. "PA" gives 'A'; 0 when neither appears.
  const size_t at = type.find_first_of("AN");
  return at == std::string::npos ? 0 : type[at];
}

uint32_t TocEntry::subfield() const {
  // "#3" gives 3; "*R" or an empty field gives 1.
  if (field.size() > 1 && field[0] == '#') return static_cast<uint32_t>(std::strtoul(field.c_str() + 1, nullptr, 10));
  return 1;
}

std::string TocEntry::PathText() const {
  std::string out;
  // {1, 0, 2} becomes "1.0.2".
  for (uint16_t c : path) out += (out.empty() ? "" : ".") + std::to_string(c);
  return out;
}

std::vector<std::string> PermutedWords(const std::string& term) {
  std::vector<std::string> out;
  std::string word;
  // The extra pass at i == term.size() feeds 0, so a word running to the end of the term is
  // flushed.
  for (size_t i = 0; i <= term.size(); ++i) {
    const unsigned char c = i < term.size() ? term[i] : 0;
    if (indexwords::IsLetterOrDigit(c)) {
      word += static_cast<char>(indexwords::FoldCase(c));
    } else if (!word.empty()) {
      // Repeats within one term are dropped; words keep first-seen order, so "Heart, Heart Valves"
      // yields two words.
      if (std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
      word.clear();
    }
  }
  return out;
}

std::unique_ptr<Reference> ParseReference(const std::string& thesaurus, const std::string& toc, const std::string& help,
                                          const std::string& graphics, const std::string& directory, std::string* error) {
  // The parts are parsed in the order thesaurus, contents, help, graphics; an empty text skips its
  // part. Any failure returns nullptr with the first message.
  error->clear();
  auto ref = std::make_unique<Reference>();
  if (!thesaurus.empty() && !ParseThesaurus(thesaurus, directory, ref.get(), error)) return nullptr;
  if (!toc.empty() && !ParseToc(toc, ref.get(), error)) return nullptr;
  if (!help.empty() && !ParseHelp(help, directory, ref.get(), error)) return nullptr;
  if (!graphics.empty() && !ParseGraphics(graphics, directory, ref.get(), error)) return nullptr;
  // Tags must be unique over every part parsed in this call.
  std::set<std::string> tags;
  for (const ServedFile& f : ref->files)
    if (!tags.insert(f.tag).second) {
      *error = "the file tag \"" + f.tag + "\" is named twice";
      return nullptr;
    }
  return ref;
}

std::unique_ptr<Reference> LoadReference(const DatabaseEntry& entry, std::string* error) {
  error->clear();
  // With no file named, this returns nullptr with an empty error, which callers can tell apart
  // from a failure.
  if (entry.thesaurus.empty() && entry.toc.empty() && entry.help.empty() && entry.graphics.empty()) return nullptr;
  std::string texts[4];
  const std::string* paths[4] = {&entry.thesaurus, &entry.toc, &entry.help, &entry.graphics};
  std::string directory;
  // Every file is read before any is parsed, so a read failure is reported before any parse error.
  for (int i = 0; i < 4; ++i) {
    if (paths[i]->empty()) continue;
    std::string err;
    if (!ReadWholeFile(*paths[i], kMaxReferenceFile, &texts[i], &err)) {
      *error = "database " + entry.id + ": " + err;
      return nullptr;
    }
    // An empty file still switches the part on (with nothing in it).
    if (texts[i].empty()) texts[i] = "\n";
  }
  // Each file resolves its own relative paths.
  auto ref = std::make_unique<Reference>();
  // Each file is parsed on its own, so relative paths resolve against that file's directory.
  for (int i = 0; i < 4; ++i) {
    if (paths[i]->empty()) continue;
    const size_t slash = paths[i]->rfind('/');
    // "db/x.ths" gives "db", "/x.ths" gives "/", and "x.ths" gives ".".
    directory = slash == std::string::npos ? "." : paths[i]->substr(0, slash == 0 ? 1 : slash);
    std::string err;
    // Only slot i gets text, so each part holds just one kind of reference.
    std::unique_ptr<Reference> part = ParseReference(i == 0 ? texts[0] : "", i == 1 ? texts[1] : "",
                                                     i == 2 ? texts[2] : "", i == 3 ? texts[3] : "", directory, &err);
    if (!part) {
      *error = "database " + entry.id + ": " + *paths[i] + ": " + err;
      return nullptr;
    }
    if (part->thesaurus) ref->thesaurus = std::move(part->thesaurus);
    if (part->toc) ref->toc = std::move(part->toc);
    if (part->help) ref->help = std::move(part->help);
    if (part->has_graphics) {
      ref->graphics = std::move(part->graphics);
      ref->has_graphics = true;
    }
    // ParseReference checked tags within one file only, so tags are checked again here across
    // files.
    for (ServedFile& f : part->files) {
      for (const ServedFile& o : ref->files)
        if (o.tag == f.tag) {
          *error = "database " + entry.id + ": the file tag \"" + f.tag + "\" is named twice";
          return nullptr;
        }
      ref->files.push_back(std::move(f));
    }
  }
  return ref;
}

}  // namespace kuvserver
