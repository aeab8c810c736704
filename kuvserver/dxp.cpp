#include "kuvserver/dxp.h"

#include "kuvserver/reference.h"
#include "lib/pack/base40.h"
#include "lib/pack/words.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cstring>
#include <deque>
#include <functional>
#include <string_view>
#include <set>

namespace kuvserver {

uint64_t SearchResult::HitCount() const {
  uint64_t n = 0;
  for (const auto& [doc, hits] : records) n += hits.size();
  return n;
}

namespace {

using indexwords::IsLetter;  // the build tools' letters
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// A code page 437 letter as base-40 packing weighs it: its base letter.
char Folded(unsigned char c) {
  static constexpr base40::Weights kWeights = base40::PresetWeights();
  return base40::kAlphabet[kWeights.w[c] < 40 ? kWeights.w[c] : 0];
}
// An unpacked database's word as the build normalises it before its stop test: case and
// accents as written.
std::string BuildForm(const std::string& text) {
  static const indexwords::Classes kClasses = indexwords::BuildClasses({});
  const indexwords::WordKind kind = indexwords::KindOf(kClasses, text);
  const std::string_view kept = std::string_view(text).substr(0, indexwords::KeptLength(kClasses, text, kind));
  if (kind.alpha) return indexwords::NormAlpha(kClasses, kept, false);
  return indexwords::NormNum(kClasses, kept);
}
bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!IsDigit(c)) return false;
  return true;
}

}  // namespace

std::string NormaliseWord(const std::string& word, bool wildcards) {
  auto wild = [&](unsigned char c) { return wildcards && (c == '*' || c == '?' || c == '[' || c == ']' || c == '^'); };
  bool alphabetic = false, letters = false;
  for (size_t i = 0; i < word.size(); ++i) {
    const unsigned char c = word[i];
    if (IsLetter(c) || (c == '-' && i > 0)) alphabetic = true;
    if (IsLetter(c)) letters = true;
  }
  std::string out;
  if (alphabetic) {
    size_t i = 0;
    while (i < word.size() && !IsLetter(word[i]) && !IsDigit(word[i]) && !wild(word[i])) ++i;
    for (; i < word.size(); ++i) {
      const unsigned char c = word[i];
      if (c >= 0x80 && IsLetter(c)) out += Folded(c);  // as the dictionary packs it
      else if (IsLetter(c) || IsDigit(c) || c == '-' || wild(c)) out += static_cast<char>(std::toupper(c));
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
  } else {
    for (size_t i = 0; i < word.size(); ++i) {
      const unsigned char c = word[i];
      if (IsDigit(c) || wild(c) || ((c == '.' || c == '-') && !out.empty())) out += static_cast<char>(c);
    }
    while (!out.empty() && (out.back() == '.' || out.back() == '-')) out.pop_back();
  }
  // A word is cut to the characters a word holds; a number (a hyphenated one too) never is
  // (NumberFits).
  if (letters && out.size() > indexwords::kMaxWordChars) out.resize(indexwords::kMaxWordChars);
  return out;
}

std::string DisplayTerm(const Term& term) {
  if (term.field == 0 || !AllDigits(term.text) || term.text.size() < 12) return term.text;
  return std::string(indexwords::SignificantDigits(term.text));
}

std::string CollateKey(const std::string& display) {
  // Numbers right-aligned as the index holds them (as packed words): leading zeros apart,
  // so a scan from 0…01998 starts where one from 1998 does.
  if (AllDigits(display)) {
    std::string padded = indexwords::PadNumber(display, true);
    if (!padded.empty()) return padded;
  }
  return UpperAscii(display);
}

namespace {

// Two terms in their order: numbers as numbers whatever their lengths (a year before an
// ISBN), other terms by their collation keys. Answers <0, 0, >0.
int CompareTerms(const std::string& a, const std::string& b) {
  if (!AllDigits(a) || !AllDigits(b)) return CollateKey(a).compare(CollateKey(b));
  const std::string_view x = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
  const std::string_view y = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
  return x.size() != y.size() ? (x.size() < y.size() ? -1 : 1) : x.compare(y);
}

}  // namespace

bool PatternMatch(const std::string& pattern, const std::string& text) {
  // Iterative glob with one back-track point for the last "*".
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  auto up = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  static constexpr base40::Weights kWeights = base40::PresetWeights();
  auto weight = [](char c) { return kWeights.w[static_cast<unsigned char>(c)]; };
  auto one = [&](size_t pi, char c, size_t* next) {
    if (pattern[pi] == '?') {
      *next = pi + 1;
      return true;
    }
    if (pattern[pi] == '[') {
      const size_t close = pattern.find(']', pi + 1);
      if (close != std::string::npos) {
        *next = close + 1;
        // "^" (or "!") first: any character the class does not name.
        const bool negated = pi + 1 < close && (pattern[pi + 1] == '^' || pattern[pi + 1] == '!');
        for (size_t k = pi + 1 + (negated ? 1 : 0); k < close; ++k) {
          if (k + 2 < close && pattern[k + 1] == '-' && indexwords::IsLetterOrDigit(static_cast<unsigned char>(pattern[k])) &&
              indexwords::IsLetterOrDigit(static_cast<unsigned char>(pattern[k + 2]))) {
            // A range of letters and digits in the index's order (letters before digits), as
            // the gateway checks it.
            if (weight(c) >= weight(pattern[k]) && weight(c) <= weight(pattern[k + 2])) return !negated;
            k += 2;
          } else if (up(pattern[k]) == up(c)) {
            return !negated;
          }
        }
        return negated;
      }
    }
    *next = pi + 1;
    return up(pattern[pi]) == up(c);
  };
  while (t < text.size()) {
    size_t next = 0;
    if (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '$')) {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && one(p, text[t], &next)) {
      p = next;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && (pattern[p] == '*' || pattern[p] == '$')) ++p;
  return p == pattern.size();
}

namespace {

// Searches are read and evaluated with explicit stacks, so that depth costs memory, not
// the process's stack; the limit only bounds what one search may ask for, far above the
// depth any translated query reaches.
constexpr size_t kMaxDepth = 20000;
constexpr size_t kMaxOperands = 1000;

struct Node {
  enum Kind { kTerm, kAnd, kOr, kNot, kFnear, kSnear, kWnear, kWseq, kIn, kPhrase, kAll, kRecords, kThesaurus };
  Kind kind = kTerm;
  int count = 0;              // WNEAR, WSEQ
  std::string text;           // term or phrase, escapes resolved; "\x01" marks a literal wildcard
  std::vector<Node> operands;
  std::vector<std::string> fields;  // IN
  std::vector<uint32_t> numbers;    // RECORDS
  // THESAURUS: the term set ('=' a term, '*' a term exploded, '#' a tree position) and the
  // subheading qualifiers, each a list of subheadings.
  char termset = '=';
  std::vector<std::vector<std::string>> subheads;

  Node() = default;
  Node(Node&&) = default;
  Node& operator=(Node&&) = default;
  // A deep tree is taken apart level by level, not by nested destructors.
  ~Node() {
    std::vector<Node> pending = std::move(operands);
    while (!pending.empty()) {
      std::vector<Node> below = std::move(pending.back().operands);
      pending.pop_back();
      for (Node& n : below) pending.push_back(std::move(n));
    }
  }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  bool Parse(Node* out, std::string* error) {
    if (!Expression(out)) {
      *error = error_;
      return false;
    }
    Blanks();
    if (i_ != s_.size()) {
      *error = Where("unexpected text after the end of the search");
      return false;
    }
    return true;
  }

 private:
  std::string Where(const std::string& what) const { return what + " at byte " + std::to_string(i_ + 1); }
  bool Fail(const std::string& what) {
    if (error_.empty()) error_ = Where(what);
    return false;
  }
  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  bool Take(char c) {
    Blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Expect(char c) {
    if (Take(c)) return true;
    return Fail(i_ >= s_.size() ? std::string("the search ends where \"") + c + "\" was expected"
                                : std::string("\"") + c + "\" expected");
  }

  // A quoted text: a backslash makes the next character literal; "\Q" stands for a quote.
  bool Quoted(std::string* out) {
    Blanks();
    if (i_ >= s_.size() || s_[i_] != '"') return Fail("a quoted term expected");
    const size_t start = i_++;
    out->clear();
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c == '\\') {
        if (i_ >= s_.size()) break;
        c = s_[i_++];
        if (c == 'Q') c = '"';
        if (c == '*' || c == '?' || c == '$') {
          out->push_back('\x01');  // the next character is a literal, not a wildcard
        }
      }
      out->push_back(c);
    }
    if (i_ >= s_.size()) {
      i_ = start;
      return Fail("unterminated quoted term");
    }
    ++i_;
    return true;
  }

  // THESAURUS("TERMSET(t)" [",SUBHEAD(s,...)"]...): "*t" explodes the term, "#t" names a
  // tree position; a backslash makes the next character part of the text.
  bool ThesaurusForm(Node* node) {
    if (!Expect('(')) return false;
    Blanks();
    if (i_ >= s_.size() || s_[i_] != '"') return Fail("a quoted term set expected");
    const size_t start = i_++;
    std::string raw;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\' && i_ + 1 < s_.size()) raw += s_[i_++];
      raw += s_[i_++];
    }
    if (i_ >= s_.size()) {
      i_ = start;
      return Fail("unterminated quoted term");
    }
    ++i_;
    node->kind = Node::kThesaurus;
    // Reads up to the unescaped ")" that closes a list started after "name(".
    size_t at = 0;
    auto list = [&](const char* name, std::vector<std::string>* items) {
      const size_t n = std::strlen(name);
      if (raw.compare(at, n, name) != 0) return false;
      at += n;
      std::string item;
      while (at < raw.size() && raw[at] != ')') {
        char c = raw[at++];
        if (c == '\\' && at < raw.size()) {
          c = raw[at++];
          if (c == 'Q') c = '"';
        } else if (c == ',') {
          items->push_back(item);
          item.clear();
          continue;
        }
        item += c;
      }
      if (at >= raw.size()) return false;
      ++at;
      items->push_back(item);
      return true;
    };
    std::vector<std::string> set;
    if (!list("TERMSET(", &set) || set.size() != 1) {
      i_ = start;
      return Fail("a thesaurus search is \"TERMSET(term)\" with optional \",SUBHEAD(...)\"");
    }
    node->text = set[0];
    if (!node->text.empty() && (node->text[0] == '*' || node->text[0] == '#') && raw[8] != '\\') {
      node->termset = node->text[0];
      node->text.erase(0, 1);
    }
    while (at < raw.size()) {
      node->subheads.emplace_back();
      if (raw[at++] != ',' || !list("SUBHEAD(", &node->subheads.back())) {
        i_ = start;
        return Fail("a subheading qualifier is \",SUBHEAD(s,...)\"");
      }
    }
    if (node->text.empty()) {
      i_ = start;
      return Fail("an empty thesaurus term");
    }
    return Expect(')');
  }

  bool Number(int* out) {
    Blanks();
    const size_t start = i_;
    long v = 0;
    while (i_ < s_.size() && IsDigit(s_[i_]) && i_ - start < 9) v = v * 10 + (s_[i_++] - '0');
    if (i_ == start) return Fail("a number expected");
    *out = static_cast<int>(v);
    return true;
  }

  std::string Word() {
    Blanks();
    const size_t start = i_;
    while (i_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[i_])) || s_[i_] == '$')) ++i_;
    return UpperAscii(s_.substr(start, i_ - start));
  }

  // Reads a search. Each operator is read in two steps: its head, up to its first operand
  // (Head), and after each operand what follows it (Next); the operators being read wait on
  // a stack, innermost last.
  bool Expression(Node* root) {
    std::vector<Node*> open;
    Node* next = root;
    for (;;) {
      if (next != nullptr) {
        if (open.size() > kMaxDepth)
          return Fail("the search is nested too deeply (over " + std::to_string(kMaxDepth) + " levels)");
        Node* first = nullptr;
        if (!Head(next, &first)) return false;
        if (first != nullptr) {
          open.push_back(next);
          next = first;
          continue;
        }
      }
      if (open.empty()) return true;
      if (!Next(open.back(), &next)) return false;
      if (next == nullptr) open.pop_back();
    }
  }

  // A term or a form without operands, read whole; an operator read up to its first
  // operand, which `first` then names (null for the others).
  bool Head(Node* node, Node** first) {
    *first = nullptr;
    Blanks();
    if (i_ >= s_.size()) return Fail("the search ends where a term or operator was expected");
    if (s_[i_] == '"') {
      node->kind = Node::kTerm;
      return Quoted(&node->text);
    }
    const size_t at = i_;
    const std::string word = Word();
    if (word.empty()) return Fail("unexpected character \"" + std::string(1, s_[i_]) + "\"");
    if (word == "ALL") {
      node->kind = Node::kAll;
      return true;
    }
    static const std::map<std::string, Node::Kind> kOperators = {
        {"AND", Node::kAnd},     {"OR", Node::kOr},       {"NOT", Node::kNot},   {"FNEAR", Node::kFnear},
        {"SNEAR", Node::kSnear}, {"WNEAR", Node::kWnear}, {"WSEQ", Node::kWseq}, {"IN", Node::kIn},
        {"PHRASE", Node::kPhrase}, {"RECORDS", Node::kRecords}};
    const auto op = kOperators.find(word);
    if (word == "THESAURUS") return ThesaurusForm(node);
    if (op == kOperators.end()) {
      i_ = at;
      if (word == "QB$BITMAP" || word == "QB$BUFFER")
        return Fail(word + " searches are not offered by this server");
      return Fail("unknown operator \"" + word + "\"");
    }
    if (!Expect('(')) return false;
    node->kind = op->second;
    switch (node->kind) {
      case Node::kWnear:
      case Node::kWseq:
        if (!Number(&node->count) || !Expect(',')) return false;
        [[fallthrough]];
      case Node::kAnd:
      case Node::kOr:
      case Node::kNot:
      case Node::kFnear:
      case Node::kSnear:
      case Node::kIn:
        *first = &node->operands.emplace_back();
        return true;
      case Node::kPhrase:
        if (!Quoted(&node->text)) return false;
        return Expect(')');
      case Node::kRecords:
        do {
          Blanks();
          int n = 0;
          if (i_ < s_.size() && s_[i_] == '"') {
            std::string q;
            if (!Quoted(&q)) return false;
            if (!AllDigits(q) || q.size() > 9) return Fail("a record number expected");
            n = std::stoi(q);
          } else if (!Number(&n)) {
            return false;
          }
          node->numbers.push_back(static_cast<uint32_t>(n));
        } while (Take(','));
        return Expect(')');
      default:
        return Fail("unknown operator");
    }
  }

  // What follows an operand of `node`: another operand (`next` names it) or the end of the
  // operator (`next` null).
  bool Next(Node* node, Node** next) {
    *next = nullptr;
    if (node->kind == Node::kIn) {
      if (!Expect(',')) return false;
      do {
        std::string field;
        if (!Quoted(&field)) return false;
        node->fields.push_back(field);
      } while (Take(','));
      return Expect(')');
    }
    if (Take(',')) {
      if (node->operands.size() >= kMaxOperands) return Fail("too many operands");
      *next = &node->operands.emplace_back();
      return true;
    }
    if (!Expect(')')) return false;
    if (node->operands.size() < 2) return Fail("this operator needs 2 operands or more");
    if (node->kind == Node::kNot && node->operands.size() != 2) return Fail("NOT takes exactly two operands");
    return true;
  }

  const std::string& s_;
  size_t i_ = 0;
  std::string error_;
};

// Positions within a record: (field, sentence) -> the word numbers there.
using Positions = std::map<std::pair<uint16_t, uint8_t>, std::bitset<256>>;

class Evaluator {
 public:
  Evaluator(const Database& db, const Thesaurus* thesaurus) : db_(db), thesaurus_(thesaurus) {}
  std::string error;

  // Evaluates the tree from its leaves up with an explicit stack: an operator's step
  // evaluates its operands one after the other into its parts, then combines them.
  bool Eval(const Node& root, SearchResult* out) {
    struct Step {
      const Node* node;
      SearchResult* out;
      std::vector<SearchResult> parts;  // one per operand, filled in order
      size_t next = 0;                  // the operand to evaluate next
      bool filtered = false;            // IN: its fields are on the filter stack
    };
    std::deque<Step> steps;  // a deque keeps the parts of the waiting steps in place
    steps.push_back({&root, out, {}});
    while (!steps.empty()) {
      Step& s = steps.back();
      const Node& n = *s.node;
      if (n.operands.empty()) {
        if (!Leaf(n, s.out)) return false;
        steps.pop_back();
        continue;
      }
      if (s.parts.empty()) {
        if (n.kind == Node::kIn && !(s.filtered = PushFilter(n))) return false;
        s.parts.resize(n.operands.size());
      }
      if (s.next < n.operands.size()) {
        const size_t i = s.next++;
        steps.push_back({&n.operands[i], &s.parts[i], {}});
        continue;
      }
      if (s.filtered) filters_.pop_back();
      if (!Combine(n, s.parts, s.out)) return false;
      steps.pop_back();
    }
    return true;
  }

 private:
  bool Leaf(const Node& n, SearchResult* out) {
    switch (n.kind) {
      case Node::kTerm:
        return Term(n.text, out);
      case Node::kPhrase:
        return Phrase(n.text, out);
      case Node::kAll:
        for (uint32_t doc : db_.records()) out->records[doc];
        return true;
      case Node::kRecords:
        for (uint32_t doc : n.numbers)
          if (db_.HasRecord(doc)) out->records[doc];
        return true;
      case Node::kThesaurus:
        return ThesaurusSearch(n, out);
      default:
        return false;
    }
  }

  // An operator over its evaluated operands.
  bool Combine(const Node& n, std::vector<SearchResult>& parts, SearchResult* out) {
    switch (n.kind) {
      case Node::kIn:
        *out = std::move(parts[0]);
        return true;
      case Node::kAnd:
      case Node::kOr:
      case Node::kNot:
        return Boolean(n, parts, out);
      case Node::kFnear:
      case Node::kSnear:
        return Near(n, parts, out);
      case Node::kWnear:
      case Node::kWseq:
        return Chain(n.kind == Node::kWseq, std::clamp(n.count, 0, 255), parts, out);
      default:
        return false;
    }
  }

 private:
  bool Allowed(uint16_t field) const {
    for (const auto& filter : filters_) {
      bool any = false;
      for (const FieldDef* f : filter)
        if (f->Covers(field)) any = true;
      if (!any) return false;
    }
    return true;
  }

  // Postings come grouped by record, mostly in ascending order: one look-up and one
  // allocation per record, the place after the last one given as the hint.
  void AddHits(const std::vector<Hit>& hits, SearchResult* out) {
    auto hint = out->records.end();
    for (size_t i = 0, j = 0; i < hits.size(); i = j) {
      const uint32_t doc = hits[i].doc;
      size_t allowed = 0;
      for (j = i; j < hits.size() && hits[j].doc == doc; ++j)
        if (Allowed(hits[j].field)) ++allowed;
      if (allowed == 0) continue;
      const auto it = out->records.try_emplace(hint, doc);
      hint = std::next(it);
      std::vector<Hit>& into = it->second;
      into.reserve(into.size() + allowed);
      for (size_t k = i; k < j; ++k)
        if (Allowed(hits[k].field)) into.push_back(hits[k]);
    }
  }

  static void Tidy(SearchResult* r) {
    for (auto& [doc, hits] : r->records) {
      if (!std::is_sorted(hits.begin(), hits.end())) std::sort(hits.begin(), hits.end());
      hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
    }
  }

  // Words of a term or phrase, split where the analyser ends words.
  static std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string w;
    for (char c : text) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '(' || c == ')' || c == '/' || c == '"') {
        if (!w.empty()) words.push_back(w);
        w.clear();
      } else {
        w += c;
      }
    }
    if (!w.empty()) words.push_back(w);
    return words;
  }

  bool Term(const std::string& text, SearchResult* out) {
    if (text.find(':') != std::string::npos) return Range(text, out);
    std::vector<std::string> words = Words(text);
    if (words.size() > 1) return Sequence(words, out);
    return Word(words.empty() ? std::string() : words[0], out);
  }

  bool Phrase(const std::string& text, SearchResult* out) {
    std::vector<std::string> words = Words(text);
    if (words.size() > 1) return Sequence(words, out);
    return Word(words.empty() ? std::string() : words[0], out);
  }

  // Words one after another: WSEQ(1,...) over single-word terms.
  bool Sequence(const std::vector<std::string>& words, SearchResult* out) {
    std::vector<SearchResult> parts(words.size());
    for (size_t i = 0; i < words.size(); ++i)
      if (!Term(words[i], &parts[i])) return false;
    return Chain(true, 1, parts, out);
  }

  bool Word(const std::string& raw, SearchResult* out) {
    // Wildcards escaped by a backslash are literal characters (and so dropped by the
    // normalisation, as the analyser drops them).
    std::string plain;
    bool wildcard = false;
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x01') {
        ++i;
        continue;
      }
      if (raw[i] == '*' || raw[i] == '?' || raw[i] == '$') wildcard = true;
      plain += raw[i] == '$' ? '*' : raw[i];
    }
    // A "[" that a later "]" closes names a class of characters, one of which stands there
    // ("^" or "!" first: one it does not name); a bracket that closes nothing, and a "^"
    // outside a class, are punctuation, which the word drops.
    std::string pattern;
    for (size_t i = 0; i < plain.size(); ++i) {
      const size_t close = plain[i] == '[' ? plain.find(']', i + 1) : std::string::npos;
      if (close != std::string::npos) {
        std::string cls = plain.substr(i, close - i + 1);
        if (cls.size() > 2 && cls[1] == '!') cls[1] = '^';
        pattern += cls;
        i = close;
        wildcard = true;
      } else if (plain[i] != '[' && plain[i] != ']' && plain[i] != '^') {
        pattern += plain[i];
      }
    }
    const std::string word = NormaliseWord(pattern, wildcard);
    if (const std::string fault = indexwords::ClassFault(word); !fault.empty()) {
      error = "the class of characters in \"" + plain + "\" " + fault;
      return false;
    }
    if (word.empty() || word.find_first_not_of("*?") == std::string::npos) {
      if (wildcard) {
        error = "a truncated term needs at least one character before the wildcard";
        return false;
      }
      return true;  // nothing to look for: no records
    }
    if (!wildcard) {
      // A database of unpacked words keeps fewer bytes of a word and of a limit term.
      const bool plain = db_.flags() & 0x10;
      // The stop test takes the word as the build gave it to its own: in a database of
      // unpacked words with its case as written. The look-ups below fold case and accents, and
      // such a build left out only the forms of a stopword that its test takes (the case of A
      // to Z ignored up to 15 characters, a longer one as written): a word of which the index
      // holds another form is found by it, and is a stopword only when it finds nothing.
      const bool stop = db_.IsStopword(plain ? BuildForm(pattern) : word);
      if (stop && !plain) {
        out->stopword = true;
        return true;
      }
      if (!indexwords::NumberFits(word, !plain)) {
        error = "the number \"" + word + "\" of " + std::to_string(word.size()) +
                (AllDigits(word) ? " digits" : " characters") + " is longer than a term of this database holds";
        return false;
      }
      const std::string key = plain ? word.substr(0, indexwords::kMaxPlainWordBytes) : word;
      const auto free = std::lower_bound(db_.free_terms().begin(), db_.free_terms().end(), key,
                                         [](const kuvserver::Term& t, const std::string& w) { return t.text < w; });
      if (free != db_.free_terms().end() && free->text == key) AddHits(free->hits, out);
      // Limit terms sort by field, then text: one look-up in each field that may hold it.
      // A number is looked up as the analyser pads it; one too long for a term is in no record.
      std::string stored = AllDigits(word) ? indexwords::PadNumber(word, !plain) : word;
      if (stored.empty()) {
        out->stopword = stop && out->records.empty();
        Tidy(out);
        return true;
      }
      if (plain) stored.resize(std::min(stored.size(), indexwords::kMaxPlainLimitTermBytes));
      const auto& limits = db_.limit_terms();
      for (const FieldDef& f : db_.fields()) {
        if (f.kind != FieldDef::kField || !Allowed(f.low)) continue;
        const auto it = std::lower_bound(limits.begin(), limits.end(), std::make_pair(f.low, &stored),
                                         [](const kuvserver::Term& t, const std::pair<uint16_t, const std::string*>& k) {
                                           return t.field != k.first ? t.field < k.first : t.text < *k.second;
                                         });
        if (it != limits.end() && it->field == f.low && it->text == stored) AddHits(it->hits, out);
      }
      out->stopword = stop && out->records.empty();
      out->stopForm = stop && !out->stopword;
    } else {
      const std::string prefix = word.substr(0, word.find_first_of("*?["));
      auto it = std::lower_bound(db_.free_terms().begin(), db_.free_terms().end(), prefix,
                                 [](const kuvserver::Term& t, const std::string& w) { return t.text < w; });
      for (; it != db_.free_terms().end() && it->text.compare(0, prefix.size(), prefix) == 0; ++it)
        if (PatternMatch(word, it->text)) AddHits(it->hits, out);
      for (const kuvserver::Term& t : db_.limit_terms())
        if (Allowed(t.field) && PatternMatch(word, DisplayTerm(t))) AddHits(t.hits, out);
    }
    Tidy(out);
    return true;
  }

  // "a:b" (both ends included), ":v", "v:"; "^" next to the colon leaves that end out.
  bool Range(const std::string& text, SearchResult* out) {
    const size_t colon = text.find(':');
    if (text.find(':', colon + 1) != std::string::npos) {
      error = "a range holds one \":\"";
      return false;
    }
    std::string low = text.substr(0, colon), high = text.substr(colon + 1);
    bool low_open = false, high_open = false;
    if (!low.empty() && low.back() == '^') {
      low.pop_back();
      low_open = true;
    }
    if (!high.empty() && high.front() == '^') {
      high.erase(0, 1);
      high_open = true;
    }
    low = NormaliseWord(low);
    high = NormaliseWord(high);
    if (low.empty() && high.empty()) {
      error = "a range needs at least one end";
      return false;
    }
    for (const kuvserver::Term& t : db_.limit_terms()) {
      if (!Allowed(t.field)) continue;
      const std::string term = DisplayTerm(t);
      if (!low.empty() && (low_open ? CompareTerms(term, low) <= 0 : CompareTerms(term, low) < 0)) continue;
      if (!high.empty() && (high_open ? CompareTerms(term, high) >= 0 : CompareTerms(term, high) > 0)) continue;
      AddHits(t.hits, out);
    }
    Tidy(out);
    return true;
  }

  // A thesaurus term set in the thesaurus's field: the term's search text; exploded ("*"),
  // the term and every term below it (its narrower terms and the tree under its places);
  // at a tree position ("#"), the term there and the tree under it. A term the thesaurus
  // does not hold finds nothing. Each subheading qualifier keeps the records whose field
  // also holds one of its subheadings (named by abbreviation or name, searched by its search
  // text); the subheading that stands for all keeps every record, the one that stands for
  // none the records whose field holds no ordinary subheading.
  bool ThesaurusSearch(const Node& n, SearchResult* out) {
    if (thesaurus_ == nullptr) {
      error = "the database has no thesaurus";
      return false;
    }
    std::vector<const ThesaurusTerm*> terms;
    std::set<const ThesaurusTerm*> seen;
    std::function<void(const ThesaurusTerm*)> below;
    auto add = [&](const ThesaurusTerm* t) {
      if (t == nullptr || !seen.insert(t).second) return false;
      terms.push_back(t);
      return true;
    };
    auto subtree = [&](size_t entry) {
      std::vector<size_t> todo{entry};
      while (!todo.empty()) {
        const TreeEntry& e = thesaurus_->tree[todo.back()];
        todo.pop_back();
        if (add(e.term) && n.termset == '*') below(e.term);
        todo.insert(todo.end(), e.children.begin(), e.children.end());
      }
    };
    below = [&](const ThesaurusTerm* t) {
      for (const std::string& name : t->narrower)
        if (const ThesaurusTerm* nt = thesaurus_->Find(name); nt != nullptr && add(nt)) below(nt);
      for (const std::string& key : t->tree)
        for (size_t i = 0; i < thesaurus_->tree.size(); ++i)
          if (thesaurus_->tree[i].key == key)
            for (size_t child : thesaurus_->tree[i].children) subtree(child);
    };
    if (n.termset == '#') {
      for (size_t i = 0; i < thesaurus_->tree.size(); ++i)
        if (UpperText(thesaurus_->tree[i].key) == UpperText(n.text)) subtree(i);
    } else if (const ThesaurusTerm* t = thesaurus_->Find(n.text); add(t) && n.termset == '*') {
      below(t);
    }
    const FieldDef* field = thesaurus_->field.empty() ? nullptr : db_.FindField(thesaurus_->field);
    if (field != nullptr) filters_.push_back({field});
    bool ok = true;
    for (const ThesaurusTerm* t : terms) {
      SearchResult one;
      if (!(ok = Phrase(t->search.empty() ? t->term : t->search, &one))) break;
      for (auto& [doc, hits] : one.records) {
        auto& into = out->records[doc];
        into.insert(into.end(), hits.begin(), hits.end());
      }
    }
    for (const std::vector<std::string>& qualifier : n.subheads) {
      if (!ok) break;
      SearchResult any;
      bool all = false;
      for (const std::string& s : qualifier) {
        const Subheading* h = thesaurus_->FindSubheading(s);
        const char mark = h != nullptr ? h->Mark() : 0;
        if (mark == 'A') {
          all = true;
          continue;
        }
        if (mark == 'N') {
          SearchResult some;
          if (!(ok = AnySubheading(&some))) break;
          for (const auto& [doc, hits] : out->records)
            if (some.records.count(doc) == 0) any.records.try_emplace(doc);
          continue;
        }
        SearchResult one;
        if (!(ok = Phrase(h == nullptr ? s : h->search.empty() ? h->name : h->search, &one))) break;
        for (auto& [doc, hits] : one.records) {
          auto& into = any.records[doc];
          into.insert(into.end(), hits.begin(), hits.end());
        }
      }
      if (all) continue;
      for (auto it = out->records.begin(); ok && it != out->records.end();) {
        const auto other = any.records.find(it->first);
        if (other == any.records.end()) {
          it = out->records.erase(it);
        } else {
          it->second.insert(it->second.end(), other->second.begin(), other->second.end());
          ++it;
        }
      }
    }
    if (field != nullptr) filters_.pop_back();
    Tidy(out);
    return ok;
  }

  // The records whose thesaurus field holds one of the ordinary subheadings (those that
  // stand for all or none left out).
  bool AnySubheading(SearchResult* out) {
    for (const Subheading& h : thesaurus_->subheadings) {
      if (h.Mark() != 0) continue;
      SearchResult one;
      if (!Phrase(h.search.empty() ? h.name : h.search, &one)) return false;
      for (const auto& [doc, hits] : one.records) out->records.try_emplace(doc);
    }
    return true;
  }

  static std::string UpperText(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }

  // A field text of numbers: "#n", "#n:m" or "#n:#m", a range inside one field of the
  // database, or in a full-text database a range of its units' structure numbers (256 and
  // up); null when it is not such a text or it names nothing the database has.
  const FieldDef* NumberRange(const std::string& text) {
    auto number = [&](size_t from, size_t to, uint32_t* out) {
      if (from >= to || to - from > 5) return false;
      *out = 0;
      for (size_t i = from; i < to; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        *out = *out * 10 + static_cast<uint32_t>(text[i] - '0');
      }
      return true;
    };
    const size_t colon = text.find(':');
    uint32_t low = 0, high = 0;
    if (!number(1, colon == std::string::npos ? text.size() : colon, &low)) return nullptr;
    high = low;
    if (colon != std::string::npos) {
      const size_t from = colon + 1 < text.size() && text[colon + 1] == '#' ? colon + 2 : colon + 1;
      if (!number(from, text.size(), &high)) return nullptr;
    }
    if (low == 0 || high < low || high > kLastStructure) return nullptr;
    // Structure numbers are those of a full-text database's units, whichever field holds them.
    const bool structures = db_.full_text() && low >= kFirstStructure;
    for (const FieldDef& f : db_.fields()) {
      if (!structures && (f.kind != FieldDef::kField || !f.Covers(static_cast<uint16_t>(low)) ||
                          !f.Covers(static_cast<uint16_t>(high))))
        continue;
      FieldDef range;
      range.kind = FieldDef::kPseudo;
      range.name = text;
      range.low = static_cast<uint16_t>(low);
      range.high = static_cast<uint16_t>(high);
      ranges_.push_back(range);
      return &ranges_.back();
    }
    return nullptr;
  }

  // IN's fields, as one more filter that every hit must pass while its operand is evaluated.
  bool PushFilter(const Node& n) {
    std::vector<const FieldDef*> filter;
    for (const std::string& name : n.fields) {
      const FieldDef* f = name.size() > 1 && name[0] == '#' ? NumberRange(name) : db_.FindField(name);
      if (!f) {
        error = "the database has no field \"" + name + "\"";
        return false;
      }
      filter.push_back(f);
    }
    filters_.push_back(filter);
    return true;
  }

  bool Boolean(const Node& n, std::vector<SearchResult>& parts, SearchResult* out) {
    if (n.kind == Node::kNot) {
      if (parts[0].stopword) {
        out->stopword = true;
        return true;
      }
      *out = std::move(parts[0]);
      out->stopForm = false;
      if (!parts[1].stopForm)
        for (const auto& [doc, hits] : parts[1].records) out->records.erase(doc);
      return true;
    }
    bool first = true;
    for (SearchResult& p : parts) {
      // A stopword limits nothing; nor does one that finds other forms of it, which adds
      // its records to an OR alone.
      if (p.stopword || (p.stopForm && n.kind == Node::kAnd)) continue;
      if (first) {
        *out = std::move(p);
        first = false;
        continue;
      }
      if (n.kind == Node::kOr) {
        for (auto& [doc, hits] : p.records) {
          auto& into = out->records[doc];
          into.insert(into.end(), hits.begin(), hits.end());
        }
      } else {
        for (auto it = out->records.begin(); it != out->records.end();) {
          const auto other = p.records.find(it->first);
          if (other == p.records.end()) {
            it = out->records.erase(it);
          } else {
            it->second.insert(it->second.end(), other->second.begin(), other->second.end());
            ++it;
          }
        }
      }
    }
    if (first) out->stopword = true;
    out->stopForm = false;
    Tidy(out);
    return true;
  }

  // FNEAR: every operand in one field; SNEAR: in one sentence of one field.
  bool Near(const Node& n, std::vector<SearchResult>& operands, SearchResult* out) {
    const bool sentence = n.kind == Node::kSnear;
    std::vector<SearchResult> parts;
    for (SearchResult& r : operands)
      if (!r.stopword && !r.stopForm) parts.push_back(std::move(r));
    if (parts.empty()) {
      out->stopword = true;
      return true;
    }
    auto unit = [&](const Hit& h) { return std::make_pair(h.field, sentence ? h.sentence : uint8_t(0)); };
    for (const auto& [doc, hits] : parts[0].records) {
      std::set<std::pair<uint16_t, uint8_t>> common;
      for (const Hit& h : hits) common.insert(unit(h));
      for (size_t i = 1; i < parts.size() && !common.empty(); ++i) {
        const auto other = parts[i].records.find(doc);
        std::set<std::pair<uint16_t, uint8_t>> here;
        if (other != parts[i].records.end())
          for (const Hit& h : other->second)
            if (common.count(unit(h))) here.insert(unit(h));
        common.swap(here);
      }
      if (common.empty()) continue;
      auto& into = out->records[doc];
      for (const SearchResult& p : parts)
        for (const Hit& h : p.records.at(doc))
          if (common.count(unit(h))) into.push_back(h);
    }
    Tidy(out);
    return true;
  }

  // WSEQ(n,...): each operand 1 to n words after the one before it; WNEAR(n,...): within n
  // words either side. All in one sentence of one field. A stopword operand is any word at
  // that distance.
  bool Chain(bool ordered, int n, const std::vector<SearchResult>& parts, SearchResult* out) {
    auto anyWord = [](const SearchResult& p) { return p.stopword || p.stopForm; };
    bool any = false;
    for (const SearchResult& p : parts)
      if (!anyWord(p)) any = true;
    if (!any) {
      out->stopword = true;
      return true;
    }
    if (n == 0) return true;  // no distance at all: nothing stands within it
    // Candidate records: those that every non-stopword operand has.
    const SearchResult* base = nullptr;
    for (const SearchResult& p : parts)
      if (!anyWord(p) && (!base || p.records.size() < base->records.size())) base = &p;
    for (const auto& [doc, ignored] : base->records) {
      std::vector<Positions> at(parts.size());
      bool missing = false;
      for (size_t i = 0; i < parts.size() && !missing; ++i) {
        if (anyWord(parts[i])) continue;
        const auto it = parts[i].records.find(doc);
        if (it == parts[i].records.end()) {
          missing = true;
          break;
        }
        for (const Hit& h : it->second) at[i][{h.field, h.sentence}].set(h.word);
      }
      if (missing) continue;
      std::set<std::pair<uint16_t, uint8_t>> matched;
      // The units (field, sentence) that every non-stopword operand occurs in.
      const size_t first_real = static_cast<size_t>(
          std::find_if(parts.begin(), parts.end(), [&](const SearchResult& p) { return !anyWord(p); }) - parts.begin());
      for (const auto& [u, words] : at[first_real]) {
        std::bitset<256> reach;
        for (size_t i = 0; i < parts.size(); ++i) {
          std::bitset<256> next;
          if (i == 0) {
            next = anyWord(parts[0]) ? std::bitset<256>().set() : at[0][u];
          } else {
            std::bitset<256> spread;
            for (int d = 1; d <= n; ++d) {
              spread |= reach << static_cast<size_t>(d);
              if (!ordered) spread |= reach >> static_cast<size_t>(d);
            }
            const auto here = at[i].find(u);
            if (anyWord(parts[i])) next = spread;
            else if (here != at[i].end()) next = spread & here->second;
          }
          reach = next;
          if (reach.none()) break;
        }
        if (reach.any()) matched.insert(u);
      }
      if (matched.empty()) continue;
      auto& into = out->records[doc];
      for (const SearchResult& p : parts) {
        if (anyWord(p)) continue;
        for (const Hit& h : p.records.at(doc))
          if (matched.count({h.field, h.sentence})) into.push_back(h);
      }
    }
    Tidy(out);
    return true;
  }

  const Database& db_;
  const Thesaurus* thesaurus_;
  std::vector<std::vector<const FieldDef*>> filters_;
  std::deque<FieldDef> ranges_;  // the number ranges IN names, kept while the search runs
};

}  // namespace

bool CheckDxp(const std::string& text, std::string* error) {
  Node root;
  Parser parser(text);
  return parser.Parse(&root, error);
}

bool EvaluateDxp(const Database& db, const std::string& text, SearchResult* out, std::string* error,
                 const Thesaurus* thesaurus) {
  *out = SearchResult{};
  Node root;
  Parser parser(text);
  if (!parser.Parse(&root, error)) return false;
  Evaluator evaluator(db, thesaurus);
  if (!evaluator.Eval(root, out)) {
    *error = evaluator.error;
    *out = SearchResult{};
    return false;
  }
  // Records with no hits left only come from ALL and RECORDS; keep them.
  return true;
}

}  // namespace kuvserver
