// The find parser and the translation of one statement: reformatting, the tokeniser over
// the operator table, classification, the precedence grammar and the DXP writer.
#include "lib/db/findpars.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/structidx.h"
#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/util/config.h"
#include "lib/db/dxptool.h"
#include "lib/util/miscutil.h"
#include "lib/pack/words.h"
#include "lib/db/srchhist.h"
#include "lib/util/termcmp.h"

namespace {

constexpr int cFP_CATEGORY = 1;
constexpr uint32_t cTOKEN_TEXT = 84;
constexpr uint32_t cNODE_BYTES = 276;  // what one token costs against the memory budget
// The grammar and the writers recurse over the statement's tree: these bounds keep a
// hostile statement from exhausting the stack.
constexpr uint32_t cMAX_TOKENS = 4096;
constexpr int cMAX_PAREN_DEPTH = 64;
constexpr int cMAX_HISTORY_DEPTH = 32;

struct OpEntry {
  char name[cFP_NAME_MAX + 1];
  char cls;     // T infix, P prefix, x punctuation, W word-like keyword
  char op;      // opcode
  uint8_t level;
  bool enabled;
  char follow;  // ' ' white space or end, '#' also a digit, '*' anything
};

enum : int {
  eAND = 0, eOR, eNOT, eWITH, eNEAR, eNEARN, eADJ, eIN, eTHESAURUSTERM, eEXPLODE, eEXP, eTREE, eSLASH, eEQ, eLE,
  eLT, eGE, eGT, eHASH, eLPAREN, eRPAREN, eCOMMA, eLBRACE, eRBRACE, eQUOTE, eALL, eNONE, eEXACT, eEMPTY
};

const OpEntry kDefaultOps[cFP_OPERATORS] = {
    {"AND", 'T', 'A', 1, true, ' '},         {"OR", 'T', 'O', 1, true, ' '},
    {"NOT", 'T', '!', 1, true, ' '},         {"WITH", 'T', 'W', 2, true, ' '},
    {"NEAR", 'T', 'N', 2, true, ' '},        {"NEAR", 'T', 'n', 2, true, '#'},
    {"ADJ", 'T', 'x', 2, true, '#'},         {"IN", 'T', 'I', 3, true, ' '},
    {"THESAURUSTERM", 'P', 't', 6, true, ' '}, {"EXPLODE", 'P', 'E', 6, true, ' '},
    {"EXP", 'P', 'E', 6, true, ' '},         {"TREE:", 'T', 'T', 6, true, '*'},
    {"/", 'T', '/', 4, true, '*'},           {"=", 'T', '=', 4, true, '*'},
    {"<=", 'T', '=', 4, true, '*'},          {"<", 'T', '=', 4, true, '*'},
    {">=", 'T', '=', 4, true, '*'},          {">", 'T', '=', 4, true, '*'},
    {"#", 'P', '#', 6, true, '*'},           {"(", 'x', '(', 7, true, '*'},
    {")", 'x', ')', 7, true, '*'},           {",", 'x', ',', 8, true, '*'},
    {"{", 'x', '{', 9, true, '*'},           {"}", 'x', '}', 9, true, '*'},
    {"\"", 'x', '"', 8, true, '*'},          {"ALL", 'W', '1', 0, true, ' '},
    {"NONE", 'W', '2', 0, true, ' '},        {"EXACT", 'P', 'X', 0, true, '*'},
    {"", '-', '-', 0, true, '*'},
};

// Process-wide state of the find parsers (one parse at a time).
OpEntry g_ops[cFP_OPERATORS];
bool g_opsReady = false;
SearchError* g_error = nullptr;
const std::vector<std::string>* g_targetNames = nullptr;  // while translating

void EnsureOps() {
  if (g_opsReady) return;
  std::memcpy(g_ops, kDefaultOps, sizeof g_ops);
  g_opsReady = true;
}

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool IsSpecial(unsigned char c) { return c != 0 && std::strchr("/=<>#(),{}\"", c) != nullptr; }
bool IsWordy(unsigned char c) { return c != 0 && !IsBlank(c) && !IsSpecial(c); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(indexwords::FoldCase(static_cast<unsigned char>(c)));
  return s;
}
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string TrimRight(std::string s) {
  while (!s.empty() && IsBlank(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}
std::string Trim(const std::string& s) {
  size_t a = 0;
  while (a < s.size() && IsBlank(static_cast<unsigned char>(s[a]))) a++;
  return TrimRight(s.substr(a));
}

// A term written into DXP: the quote and a trailing lone backslash are escaped so that the
// term can never close its quotes early; other backslash escapes are kept as typed.
std::string QuoteTerm(const std::string& t) {
  std::string out = "\"";
  for (size_t i = 0; i < t.size(); i++) {
    char c = t[i];
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      if (i + 1 < t.size()) {
        out += c;
        out += t[++i];
      } else {
        out += "\\\\";
      }
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Punctuation of a thesaurus term is preceded by a backslash.
std::string EscapePunct(const std::string& t) {
  std::string out;
  for (char c : t) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::ispunct(u)) out += '\\';
    out += c;
  }
  return out;
}

std::string EscapePhraseWord(const std::string& w) {
  std::vector<char> buf(w.size() * 2 + 2);
  UtEscapeSearchText(w.c_str(), buf.data(), buf.size());
  return buf.data();
}

enum class NT { Word, Op, Phrase, Group, List, Infix, Thes, Subhead, Hist, Literal };

struct Node {
  NT t = NT::Word;
  int entry = -1;   // operator-table index, -1 for a word
  char cls = 'W';
  char op = 'w';
  int level = 0;
  int count = 0;    // NEAR n
  int pos = 0, len = 0;
  std::string text;
  bool quoted = false;
  int stop = 0;     // 1 stopword, 2 the placeholder "..."
  bool dropped = false;  // an operator match given up because the token ran on
  bool rawBrace = false;
  bool paren = false;     // shown in parentheses
  bool hidden = false;    // a parenthesis left out of the display
  bool hasRepl = false;
  std::string repl;
  std::string dxp;        // history reference: the referenced DXP; literal: its text
  std::vector<std::string> fields;  // IN and comparisons
  // IN over a field list whose range-searchable fields take the term as a range
  // (`rangeText`) and the others as it stands (`fields`); `rangeFirst`: those come first.
  std::vector<std::string> rangeFields;
  std::string rangeText;
  bool rangeFirst = false;
  bool wideIndex = false;           // IN on a field of index kind 2 or 3
  char thesKind = 0;      // 't' term, 'E' explode, 'T' tree
  std::string term;       // thesaurus term, or the X form of a subheading construct
  std::vector<std::string> subheads;
  int mask = 0;           // subheading level mask the construct was qualified with
  std::vector<int> kids;
};

struct Fail {
  int code, pos, len;
};

class Translator {
 public:
  Translator(VDB* db, int depth, uint32_t referLimit, bool split, uint32_t subheadDepth)
      : db_(db), depth_(depth), referLimit_(referLimit), split_(split), subDepth_(subheadDepth) {}

  // Which bytes of `statement` are read as no reference: those in quotes or braces, in a
  // bracketed comment, or dropped as the statement is reformatted.
  static std::vector<bool> TermBytes(const std::string& statement) {
    std::vector<size_t> origin;
    const std::string s = Reformed(statement, &origin);
    std::vector<bool> term(statement.size(), true);
    bool quote = false;
    for (size_t i = 0; i < s.size(); i++) {
      if (quote || s[i] == '"') {
        if (s[i] == '"') quote = !quote;
      } else if (const size_t close = s[i] == '{' ? s.find('}', i + 1) : std::string::npos; close != std::string::npos) {
        i = close;
      } else if (origin[i] != std::string::npos) {
        term[origin[i]] = false;
      }
    }
    return term;
  }

  // Translates `statement`; on failure `err` holds the error.
  bool Run(const std::string& statement, std::string* display, std::string* dxp, std::vector<std::string>* subs) {
    try {
      // Reformat throws fpEMPTY before any tokenising when nothing but blanks remains.
      std::string s = Reformat(statement);
      stmt_ = s;
      for (int attempt = 0; attempt < 2; attempt++) {
        // A restart rebuilds every token, because the offsets into stmt_ have moved.
        nodes_.clear();
        std::vector<int> seq;
        bool restart = false;
        Tokenise(&seq);
        Classify(seq);
        FirstPass(&seq, &restart);
        if (restart) continue;
        int root = Bind(seq);
        // Stopword operands are rejected only in the caller's own statement; a referenced search
        // that is translated again is not checked.
        if (depth_ == 1) StatementCheck(root);
        if (CoreDebug) NativeDebug("\nFPParseSearch:Input Search Reformated To: %s", stmt_.c_str());
        std::string out;
        WriteDxp(root, &out);
        if (CoreDebug) {
          NativeDebug("\nFPParseSearch: SE Friendly Length = %u", static_cast<unsigned>(out.size()));
          NativeDebug("\nFPParseSearch: SE Friendly: %s", out.c_str());
        }
        *dxp = out;
        // Only the outermost statement produces display text, and the trailing blank of its last
        // token is cut.
        if (depth_ == 1 && display != nullptr) *display = TrimRight(Display(root, true));
        if (split_ && subs != nullptr) SubSearches(root, subs);
        return true;
      }
      throw Fail{fpEMPTY, 0, 0};
    } catch (const Fail& f) {
      // The error takes the position and length of the node that failed, in the reformatted
      // statement, and then its code.
      err = {f.pos, f.len, f.code};
      Unprefix(&err);
      return false;
    }
  }

  SearchError err{0, 0, 0};

 private:
  VDB* db_;
  int depth_;
  uint32_t referLimit_;
  bool split_;
  uint32_t subDepth_;
  std::string stmt_;
  std::vector<Node> nodes_;
  // A leading infix operator puts a reference to the last search in front of the statement:
  // its length, and that of the operator.
  int prefix_ = 0, leadLen_ = 0;
  // Raised while a history reference's children are shown and lowered after, so that nesting
  // restores it and the reference's number is never quoted.
  int plainWords_ = 0;  // while displaying words that are never quoted

  // Errors are reported in the statement as reformatted, without the reference put in front;
  // one in the reference itself names the leading operator that brought it in.
  void Unprefix(SearchError* e) const {
    if (prefix_ == 0 || (e->Offset == 0 && e->Length == 0)) return;
    if (e->Offset >= prefix_) {
      e->Offset -= prefix_;
    } else {
      e->Offset = 0;
      e->Length = leadLen_;
    }
  }

  // While translating, the reference a leading operator put in front (and the operations
  // that start with it) is not displayed.
  bool InLead(const Node& n) const { return g_targetNames != nullptr && n.pos < prefix_; }

  // With no node, the error has offset and length 0.
  [[noreturn]] void Error(int code, int node) {
    if (node < 0) throw Fail{code, 0, 0};
    throw Fail{code, nodes_[node].pos, nodes_[node].len};
  }
  Node& N(int i) { return nodes_[static_cast<size_t>(i)]; }

  // ---- reformatting ----
  // Takes off the parentheses around the whole of the text `s`, layer after layer: a layer
  // goes while the text left starts with "(" and ends with ")" and its depth, counted outside
  // double quotes from that "(", does not come back to 0 before the ")". Blanks stay where
  // they are (a blank before a "(" or after a ")" keeps that layer), so that error offsets
  // count them. One pass over the text, however many layers there are.
  static std::string Unwrap(const std::string& s) {
    // The layers that may go: their "(" and ")", outermost first.
    std::vector<size_t> open, close;
    // Pairs are taken from both ends inward while the ends are "(" and ")". So open[k] lies k
    // bytes from the start and close[k] lies k bytes from the end.
    for (size_t a = 0, b = s.size(); b - a >= 2 && s[a] == '(' && s[b - 1] == ')'; a++, b--) {
      open.push_back(a);
      close.push_back(b - 1);
    }
    if (open.empty()) return s;
    // depth[i]: the depth after s[i], outside double quotes.
    std::vector<int> depth(s.size());
    bool q = false;
    int d = 0;
    for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '"') q = !q;
      if (!q && s[i] == '(') d++;
      if (!q && s[i] == ')') d--;
      depth[i] = d;
    }
    // low[k]: the least depth from layer k's "(" up to just before its ")"; a layer nests in
    // the one outside it, so each is the next one's and the two pieces between them.
    size_t n = open.size();
    std::vector<int> low(n);
    auto least = [&](size_t from, size_t to, int m) {
      for (size_t i = from; i < to; i++) m = std::min(m, depth[i]);
      return m;
    };
    // The innermost layer's least depth is taken over its whole span. Each layer further out adds
    // two pieces: the bytes between its own "(" and the next layer's, and those between the next
    // layer's ")" and its own.
    low[n - 1] = least(open[n - 1], close[n - 1], depth[open[n - 1]]);
    // k runs from n-2 down to 0.
    for (size_t k = n - 1; k-- > 0;)
      low[k] = least(close[k + 1], close[k], least(open[k], open[k + 1], low[k + 1]));
    // Layer k starts at depth k; it is whole while its depth stays above that.
    size_t whole = 0;
    while (whole < n && low[whole] > static_cast<int>(whole)) whole++;
    if (whole == 0) return s;
    size_t from = open[whole - 1] + 1, to = close[whole - 1];
    return s.substr(from, to - from);
  }

  // For example, "()" unwraps to nothing and "[note]" loses its comment, so both throw fpEMPTY at
  // offset 0.
  static std::string Reformat(const std::string& in) {
    std::string s = Reformed(in, nullptr);
    if (Trim(s).empty()) throw Fail{fpEMPTY, 0, 0};
    return s;
  }

  // The text as the tokeniser reads it; `origin`, when given, gets the place in `in` of each
  // of its bytes (npos for a byte put in).
  static std::string Reformed(const std::string& in, std::vector<size_t>* origin) {
    std::string s = in;
    std::vector<size_t> from;
    // `from` keeps each byte's original position in `in` while s loses bytes.
    if (origin != nullptr)
      for (size_t i = 0; i < in.size(); i++) from.push_back(i);
    auto erase = [&](size_t at, size_t count) {
      s.erase(at, count);
      if (origin != nullptr) from.erase(from.begin() + static_cast<long>(at), from.begin() + static_cast<long>(at + count));
    };
    // Only the first ",-" in the text is touched: "a,-b" becomes "a-b".
    size_t cd = s.find(",-");
    if (cd != std::string::npos) erase(cd, 1);
    // A quote after a backslash becomes Q, so it opens and closes nothing in any later step; for
    // example, a\"b reads as a\Qb. The length is unchanged, so `from` needs no update.
    for (size_t i = 1; i < s.size(); i++)
      if (s[i] == '"' && s[i - 1] == '\\') s[i] = 'Q';
    // Bracketed comments outside quotes: from a "[" to the next "]", in one pass.
    {
      std::string kept;
      std::vector<size_t> keptFrom;
      bool q = false;
      for (size_t i = 0; i < s.size();) {
        if (s[i] == '"') q = !q;
        // Between double quotes a "[" is kept, and outside them a "[" with no later "]" is kept
        // along with the rest of the text.
        const size_t e = !q && s[i] == '[' ? s.find(']', i + 1) : std::string::npos;
        if (e != std::string::npos) {
          // Skips from the "[" through the "]", so "a[x]b" becomes "ab".
          i = e + 1;
          continue;
        }
        kept += s[i];
        if (origin != nullptr) keptFrom.push_back(from[i]);
        i++;
      }
      s = std::move(kept);
      from = std::move(keptFrom);
    }
    {
      // The layers taken off are as many at each end.
      const size_t whole = s.size();
      s = Unwrap(s);
      // Unwrap removes the same number of bytes from each end, so half the difference is the count
      // at each end. "((a) or (b))" goes from 12 bytes to 10, which is one layer, so the first and
      // last entries of `from` go.
      const size_t layers = (whole - s.size()) / 2;
      if (origin != nullptr && layers > 0) from = std::vector<size_t>(from.begin() + static_cast<long>(layers), from.end() - static_cast<long>(layers));
    }
    // When only blanks are left, the text is returned as it is and the caller decides whether that
    // is an error; the "&" and single-quote steps are skipped.
    if (Trim(s).empty()) {
      if (origin != nullptr) *origin = from;
      return s;
    }
    // A lone "&" searches the word "and"; the blank after it stays.
    std::string out;
    bool q = false;
    for (size_t i = 0; i < s.size(); i++) {
      char c = s[i];
      bool before = i == 0 || IsBlank(static_cast<unsigned char>(s[i - 1])) || s[i - 1] == '"';
      bool after = i + 1 == s.size() || IsBlank(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '"';
      // A "&" stands alone when a blank, a quote or the text's edge lies on each side. Outside
      // quotes it becomes a quoted "and", so it is searched as a word and never read as AND: "a &
      // b" gives `a "and"  b`. Inside quotes it becomes a plain and.
      if (c == '&' && before && after) {
        const std::string word = q ? "and " : "\"and\" ";
        out += word;
        // The bytes put in have no origin.
        if (origin != nullptr) origin->insert(origin->end(), word.size(), std::string::npos);
        continue;
      }
      // The quote state toggles only after the "&" test, so a "&" right next to a quote still
      // counts as alone.
      if (c == '"') q = !q;
      out += c;
      if (origin != nullptr) origin->push_back(from[i]);
    }
    // Single-quoted strings become double-quoted.
    bool single = false;
    for (size_t i = 0; i < out.size(); i++) {
      if (out[i] != '\'') continue;
      if (!single && (i == 0 || IsBlank(static_cast<unsigned char>(out[i - 1])))) {
        out[i] = '"';
        single = true;
      } else if (single && (i + 1 == out.size() || IsBlank(static_cast<unsigned char>(out[i + 1])))) {
        out[i] = '"';
        single = false;
      }
    }
    return out;
  }

  // ---- tokenising ----
  bool FollowHolds(char rule, size_t at) const {
    // Reading past the end counts as a blank.
    unsigned char c = at < stmt_.size() ? static_cast<unsigned char>(stmt_[at]) : 0;
    // '*' accepts anything, ' ' needs a blank or the end, and '#' also accepts a digit. So "NEAR5"
    // fits the NEAR n row but not the plain NEAR row.
    if (rule == '*') return true;
    if (c == 0 || IsBlank(c)) return true;
    return rule == '#' && std::isdigit(c);
  }

  // Returns the first enabled, named row whose name matches stmt_ at `at` case-blind and whose
  // follow rule holds, or -1 when none does.
  int MatchEntry(size_t at) const {
    for (int e = 0; e < static_cast<int>(cFP_OPERATORS); e++) {
      const OpEntry& o = g_ops[e];
      size_t l = std::strlen(o.name);
      if (!o.enabled || l == 0 || at + l > stmt_.size()) continue;
      if (ut_strnicmp(stmt_.c_str() + at, o.name, l) != 0) continue;
      if (FollowHolds(o.follow, at + l)) return e;
    }
    return -1;
  }

  // Trailing blanks are left out of len. Text of two or more bytes loses every parenthesis, so the
  // quoted token (a) searches a, while a lone "(" keeps its text. The text is then cut to
  // cTOKEN_TEXT, and the token count is checked against the memory budget after the token is
  // added.
  int AddToken(size_t pos, size_t len, char kind) {
    (void)kind;
    Node n;
    n.pos = static_cast<int>(pos);
    n.len = static_cast<int>(len);
    std::string t = TrimRight(stmt_.substr(pos, len));
    n.len = static_cast<int>(t.size());
    if (t.size() >= 2) t.erase(std::remove_if(t.begin(), t.end(), [](char c) { return c == '(' || c == ')'; }), t.end());
    if (t.size() > cTOKEN_TEXT) t.resize(cTOKEN_TEXT);
    n.text = t;
    nodes_.push_back(n);
    uint32_t total = mmNBytes(0x100 | 0x200);
    uint32_t limit = std::min(total / cNODE_BYTES, cMAX_TOKENS);
    // A budget too small for even one token falls back to cMAX_TOKENS.
    if (limit == 0) limit = cMAX_TOKENS;
    // The first token past the limit is the one reported with fpTOO_MANY.
    if (nodes_.size() > limit) Error(fpTOO_MANY, static_cast<int>(nodes_.size() - 1));
    return static_cast<int>(nodes_.size() - 1);
  }

  // Between double quotes, each run of non-blank, non-quote bytes is one word and no operator is
  // matched. Outside quotes the checks at each byte go in order: EXACT with its braced literal, a
  // braced literal, an operator name that does not run on into a word, a special byte, and
  // otherwise a word. An unclosed quote, or no tokens at all, throws.
  void Tokenise(std::vector<int>* seq) {
    size_t i = 0, n = stmt_.size();
    bool quote = false;
    while (true) {
      while (i < n && IsBlank(static_cast<unsigned char>(stmt_[i]))) i++;
      if (i >= n) break;
      size_t start = i;
      unsigned char c = static_cast<unsigned char>(stmt_[i]);
      if (quote) {
        if (c == '"') {
          int t = AddToken(i, 1, 'C');
          N(t).entry = eQUOTE;
          seq->push_back(t);
          quote = false;
          i++;
          continue;
        }
        // Inside quotes a run stops only at a blank or a quote, so `"a(b"` gives the word a(b,
        // whose text then loses the parenthesis.
        size_t j = i;
        while (j < n && !IsBlank(static_cast<unsigned char>(stmt_[j])) && stmt_[j] != '"') j++;
        seq->push_back(AddToken(i, j - i, 'S'));
        i = j;
        continue;
      }
      int e = MatchEntry(i);
      // EXACT's row accepts any byte after it, so a word byte right after it makes the whole run
      // one word, as in "exactly".
      if (e == eEXACT && i + std::strlen(g_ops[e].name) < n &&
          IsWordy(static_cast<unsigned char>(stmt_[i + std::strlen(g_ops[e].name)])))
        e = -1;  // a word such as "exactly"
      if (e == eEXACT) {
        size_t j = i + std::strlen(g_ops[e].name);
        while (j < n && IsBlank(static_cast<unsigned char>(stmt_[j]))) j++;
        size_t close = j < n && stmt_[j] == '{' ? stmt_.find('}', j + 1) : std::string::npos;
        // EXACT must be followed, after any blanks, by "{" and a later "}"; otherwise the error
        // covers EXACT and those blanks.
        if (close == std::string::npos) {
          int t = AddToken(start, j - start, 'S');
          Error(fpOPERAND, t);
        }
        int t = AddToken(start, close + 1 - start, 'S');
        Node& l = N(t);
        l.t = NT::Literal;
        // The literal's text is the trimmed content between the braces.
        l.dxp = Trim(stmt_.substr(j + 1, close - j - 1));
        l.hasRepl = true;
        l.repl = "exact{" + l.dxp + "} ";
        l.text = l.dxp;
        seq->push_back(t);
        i = close + 1;
        continue;
      }
      if (c == '{') {
        size_t close = stmt_.find('}', i + 1);
        // A "{" is an operator only while the "{" row is enabled, which the constructor allows
        // only under CoreDebug; otherwise it is an error.
        if (e != eLBRACE) {
          int t = AddToken(i, 1, 'C');
          Error(fpBRACE, t);
        }
        // A "{" with no "}" after it fails with fpOPERAND at the "{".
        if (close == std::string::npos) {
          int t = AddToken(i, 1, 'C');
          Error(fpOPERAND, t);
        }
        int t = AddToken(i, close + 1 - i, 'C');
        Node& l = N(t);
        l.t = NT::Literal;
        l.rawBrace = true;
        l.dxp = Trim(stmt_.substr(i + 1, close - i - 1));
        l.hasRepl = true;
        l.repl = "{" + l.dxp + "} ";
        seq->push_back(t);
        i = close + 1;
        continue;
      }
      if (e >= 0) {
        size_t end = i + std::strlen(g_ops[e].name);
        // An operator name runs on when its last byte and the byte after it are both word bytes.
        // "ANDROID" begins with AND but stays one word, while "/x" keeps "/" as an operator
        // because "/" is not a word byte.
        bool runsOn = end < n && IsWordy(static_cast<unsigned char>(stmt_[end])) &&
                      IsWordy(static_cast<unsigned char>(stmt_[end - 1]));
        if (!runsOn) {
          int t = AddToken(i, end - i, IsSpecial(c) ? 'C' : 'S');
          N(t).entry = e;
          seq->push_back(t);
          if (e == eQUOTE) quote = true;
          i = end;
          continue;
        }
      }
      // A special byte whose row is disabled is still a token of its own, and a quote still opens
      // quoted text.
      if (IsSpecial(c)) {
        int t = AddToken(i, 1, 'C');
        if (c == '"') {
          N(t).entry = eQUOTE;
          quote = true;
        }
        seq->push_back(t);
        i++;
        continue;
      }
      // From a "[" to the next "]" the run takes any byte, blanks included, and an unclosed "["
      // takes the rest of the statement.
      size_t j = i;
      bool bracket = false;
      while (j < n) {
        unsigned char d = static_cast<unsigned char>(stmt_[j]);
        if (d == '[') bracket = true;
        if (d == ']') bracket = false;
        if (!bracket && !IsWordy(d)) break;
        j++;
      }
      int t = AddToken(i, j - i, 'S');
      // Marked so that Classify looks the whole word up again. "NEAR5" is tokenised as a word
      // because "R" and "5" are both word bytes, and the lookup then finds NEAR n with count 5.
      if (e >= 0) N(t).dropped = true;
      seq->push_back(t);
      i = j;
    }
    // Both errors carry offset 0 and length 0.
    if (quote) throw Fail{fpOPEN_QUOTE, 0, 0};
    if (seq->empty()) throw Fail{fpEMPTY, 0, 0};
  }

  // ---- classification ----
  void MakeWord(int i, bool quoted) {
    Node& n = N(i);
    n.t = NT::Word;
    n.entry = -1;
    n.cls = 'W';
    n.op = 'w';
    n.level = 0;
    n.quoted = quoted;
  }

  // The operator entry that `word` names, case-blind, with `nameOf(e)` the name of entry e:
  // NEAR's name followed by digits is eNEARN, its count (at most 255) in `*count`; -1 for
  // none. The parser asks it of its own names, the translator of the target language's.
  template <class NameOf>
  static int OperatorNamed(const std::string& word, NameOf nameOf, int* count) {
    for (int e = 0; e < static_cast<int>(cFP_OPERATORS); e++) {
      const char* name = nameOf(e);
      if (g_ops[e].enabled && name[0] != 0 && ut_stricmp(name, word.c_str()) == 0) return e;
    }
    const char* nn = nameOf(eNEARN);
    const size_t l = std::strlen(nn);
    if (g_ops[eNEARN].enabled && l > 0 && word.size() > l && ut_strnicmp(word.c_str(), nn, l) == 0) {
      std::string digits = word.substr(l);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        unsigned long v = digits.size() > 3 ? 256 : std::stoul(digits);
        if (count != nullptr) *count = static_cast<int>(std::min<unsigned long>(v, 255));
        return eNEARN;
      }
    }
    return -1;
  }

  // Writes the NEAR n count straight into the node.
  int Relookup(Node& n) const {
    return OperatorNamed(n.text, [](int e) { return g_ops[e].name; }, &n.count);
  }

  // "..." gets 2 whatever the database. Any other text is a stopword only when a database is
  // present and its stopword list holds that text.
  void MarkStopword(Node& n) {
    n.stop = 0;
    if (n.text == "...") {
      n.stop = 2;
      return;
    }
    if (db_ == nullptr) return;
    if (DxpIsStopword(db_->Stopwords, n.text.data(), static_cast<uint32_t>(n.text.size()))) n.stop = 1;
  }

  // Quote tokens flip the quote state and become punctuation operators. A token with a table row
  // becomes an operator with that row's class, opcode and level; every other token becomes a word,
  // quoted if it lies between quotes, and gets its stopword mark. Finally, parentheses that stand
  // by no operator are turned into words.
  void Classify(std::vector<int>& seq) {
    bool quote = false;
    // The "(" still open at each point, and the first that went deeper than the grammar
    // follows: too deep in a statement whose parentheses match, else the first "(" left open.
    std::vector<int> open;
    int tooDeep = -1;
    for (int i : seq) {
      Node& n = N(i);
      if (n.t == NT::Literal) continue;
      if (n.entry == eQUOTE) {
        quote = !quote;
        n.cls = 'x';
        n.op = '"';
        n.level = 8;
        n.t = NT::Op;
        continue;
      }
      if (n.dropped) n.entry = Relookup(n);
      if (n.entry >= 0 && quote) n.entry = -1;
      if (n.entry >= 0) {
        const OpEntry& o = g_ops[n.entry];
        n.t = NT::Op;
        n.cls = o.cls;
        n.op = o.op;
        n.level = o.level;
        // ADJ gets count 1, so Join can compare it with NEAR n counts.
        if (n.entry == eADJ) n.count = 1;
        // The operator's bytes in stmt_ are lowered too. The display, which reads stmt_, shows
        // "AND" as "and", and a restart tokenises the lowered text.
        for (int k = n.pos; k < n.pos + n.len; k++)
          stmt_[static_cast<size_t>(k)] = static_cast<char>(std::tolower(static_cast<unsigned char>(stmt_[static_cast<size_t>(k)])));
        n.text = Lower(n.text);
        if (n.op == '(') {
          open.push_back(i);
          // Only the first "(" that goes past the depth limit is remembered.
          if (open.size() > static_cast<size_t>(cMAX_PAREN_DEPTH) && tooDeep < 0) tooDeep = i;
        }
        if (n.op == ')') {
          // A ")" with no "(" open fails at once.
          if (open.empty()) Error(fpPARENTHESES, i);
          open.pop_back();
        }
        continue;
      }
      MakeWord(i, quote);
      MarkStopword(n);
    }
    // When the parentheses match, the error is fpTOO_DEEP at the first "(" that went too deep.
    // When some are left open it is fpPARENTHESES at the first one left open. Parentheses left
    // open without a depth problem are left for Bind to report.
    if (tooDeep >= 0) Error(open.empty() ? fpTOO_DEEP : fpPARENTHESES, open.empty() ? tooDeep : open.front());
    // A parenthesis pair that no operator stands by is two ordinary words.
    for (size_t k = 0; k < seq.size(); k++) {
      Node& open = N(seq[k]);
      if (open.t != NT::Op || open.op != '(') continue;
      int depth = 0;
      size_t m = k;
      for (; m < seq.size(); m++) {
        const Node& x = N(seq[m]);
        if (x.t != NT::Op) continue;
        if (x.op == '(') depth++;
        if (x.op == ')' && --depth == 0) break;
      }
      // A "(" without a matching ")" is left as it is.
      if (m >= seq.size()) continue;
      auto boundary = [&](size_t at, bool before) {
        if (before ? at == 0 : at + 1 >= seq.size()) return false;
        const Node& x = N(seq[before ? at - 1 : at + 1]);
        return x.t == NT::Op && (x.cls == 'T' || x.op == (before ? '(' : ')'));
      };
      if (!boundary(k, true) && !boundary(m, false) && !(k == 0 && m + 1 == seq.size())) {
        MakeWord(seq[k], false);
        MakeWord(seq[m], false);
      }
    }
  }

  // ---- first pass ----
  bool IsWordNode(int i) { return N(i).t == NT::Word; }
  bool IsOpNode(int i, char op) { return N(i).t == NT::Op && N(i).op == op; }

  // Works on the classified tokens in steps: subheading qualifiers, multi-word thesaurus terms,
  // ALL and NONE, commas and wildcards, phrases, and a leading infix operator. Only the last step
  // sets `restart`, after it changes stmt_.
  void FirstPass(std::vector<int>* seqp, bool* restart) {
    std::vector<int>& seq = *seqp;
    // 1 and 3: subheading qualifiers.
    for (size_t k = 0; k < seq.size(); k++) {
      if (!IsOpNode(seq[k], '/')) continue;
      // Walking back from "/" to the nearest parenthesis or operator of level 4 or above, any
      // operator with a word or punctuation before it becomes a word, commas excepted. In "heart
      // and lung / surgery" the AND becomes a word, so "heart and lung" is one term.
      for (size_t j = k; j-- > 1;) {
        Node& x = N(seq[j]);
        const Node& left = N(seq[j - 1]);
        if (x.t == NT::Op && (x.op == '(' || x.op == ')' || x.level >= 4)) break;
        bool leftWordy = left.t == NT::Word || (left.t == NT::Op && left.cls == 'x' && left.op != '(' && left.op != ')');
        if (leftWordy && !(x.t == NT::Op && x.op == ',') && x.t == NT::Op) MakeWord(seq[j], false);
      }
      size_t j = k + 1;
      // After "/", the names run over words, commas, further "/" and ALL or NONE. If the first
      // other token is IN, it becomes a word as well.
      while (j < seq.size()) {
        Node& x = N(seq[j]);
        if (x.t == NT::Word || (x.t == NT::Op && (x.op == ',' || x.op == '/' || x.cls == 'W'))) {
          j++;
          continue;
        }
        if (x.t == NT::Op && x.entry == eIN) MakeWord(seq[j], false);
        break;
      }
    }
    // 2: a multi-word thesaurus term.
    for (size_t k = 0; k + 1 < seq.size(); k++) {
      const Node& p = N(seq[k]);
      if (!(p.t == NT::Op && (p.op == 't' || p.op == 'E'))) continue;
      if (N(seq[k + 1]).t == NT::Op && N(seq[k + 1]).op == '"') continue;
      for (size_t j = k + 1; j < seq.size(); j++) {
        Node& x = N(seq[j]);
        if (x.t == NT::Word) continue;
        if (x.t == NT::Op && x.cls == 'x' && x.op != '(' && x.op != ')' && x.op != '"') {
          MakeWord(seq[j], false);
          continue;
        }
        break;
      }
    }
    // ALL and NONE are plain words wherever no subheading takes them.
    for (int i : seq)
      if (N(i).t == NT::Op && N(i).cls == 'W') MakeWord(i, false);
    // 4: commas and wildcards.
    bool onlyWordsAndCommas = true;
    for (size_t k = 0; k < seq.size(); k++) {
      Node& x = N(seq[k]);
      if (x.t == NT::Op && x.op == ',') {
        // A comma that comes first or last in the statement is an error.
        if (k == 0 || k + 1 == seq.size()) Error(fpCOMMA, seq[k]);
      } else if (x.t != NT::Word) {
        onlyWordsAndCommas = false;
      }
      // An unquoted word starting with $, * or ? is a wildcard error. The exception is a word that
      // starts with *, names a known field and is not the second of exactly two tokens.
      if (x.t == NT::Word && !x.quoted && !x.text.empty() && std::strchr("$*?", x.text[0]) != nullptr) {
        bool field = x.text[0] == '*' && !(k == 1 && seq.size() == 2) && FieldKnown(x.text);
        if (!field) Error(fpWILDCARD, seq[k]);
      }
    }
    bool hasComma = std::any_of(seq.begin(), seq.end(), [&](int i) { return IsOpNode(i, ','); });
    // A list of terms with no operator around it is no search: "a, b" fails at its first token.
    if (hasComma && onlyWordsAndCommas) Error(fpCOMMA, seq[0]);
    // 5: phrases.
    std::vector<int> out;
    // A run of words and quote tokens becomes one Phrase when it holds a quote or at least two
    // words, while a lone unquoted word stays a word. `big "red" cat` is one phrase whose kids are
    // big, the two quotes, red and cat.
    for (size_t k = 0; k < seq.size();) {
      auto phraseable = [&](size_t j) {
        const Node& x = N(seq[j]);
        return x.t == NT::Word || (x.t == NT::Op && (x.op == '"' || x.cls == 'W'));
      };
      if (!phraseable(k)) {
        out.push_back(seq[k++]);
        continue;
      }
      size_t j = k;
      bool quoted = false;
      while (j < seq.size() && phraseable(j)) {
        if (N(seq[j]).op == '"') quoted = true;
        j++;
      }
      size_t words = 0;
      for (size_t m = k; m < j; m++) words += N(seq[m]).op != '"';
      if (!quoted && words < 2) {
        out.push_back(seq[k++]);
        continue;
      }
      // Right after "/", the word ALL counts as a stopword, so a phrase made only of it fails.
      bool afterSlash = !out.empty() && IsOpNode(out.back(), '/');
      Node ph;
      ph.t = NT::Phrase;
      ph.cls = 'S';
      ph.op = 'p';
      ph.pos = N(seq[k]).pos;
      const Node& last = N(seq[j - 1]);
      ph.len = last.pos + last.len - ph.pos;
      // The phrase's text is the statement slice from its first token to the end of its last.
      ph.text = TrimRight(stmt_.substr(static_cast<size_t>(ph.pos), static_cast<size_t>(ph.len)));
      bool inQuote = false, allStop = true;
      size_t wordCount = 0;
      for (size_t m = k; m < j; m++) {
        Node& x = N(seq[m]);
        if (x.op == '"') {
          inQuote = !inQuote;
        } else {
          if (x.t == NT::Op) MakeWord(seq[m], inQuote);
          if (inQuote) x.quoted = true;
          wordCount++;
          bool stop = x.stop != 0 || (afterSlash && ut_stricmp(x.text.c_str(), g_ops[eALL].name) == 0);
          if (!stop) allStop = false;
        }
        ph.kids.push_back(seq[m]);
      }
      nodes_.push_back(ph);
      int id = static_cast<int>(nodes_.size() - 1);
      // A phrase of quotes only, such as `""`, is empty.
      if (wordCount == 0) Error(fpEMPTY, id);
      // When every word is a stopword, the whole phrase fails.
      if (allStop) Error(fpSTOPWORDS, id);
      out.push_back(id);
      k = j;
    }
    seq = out;
    // 6: a leading infix operator applies to the last search. A translation keeps the
    // operator in front: the reference stands in for the grammar only and is not written
    // (it would name whichever search is last when the text is read again).
    Node& first = N(seq[0]);
    // With three searches in the history, "and cat" becomes "#3 and cat", with prefix_ 3 and
    // leadLen_ 3. While translating, "#1" is used and no history is needed.
    if (first.t == NT::Op && first.cls == 'T') {
      uint32_t count = SrchHistGetCount();
      const bool translating = g_targetNames != nullptr;
      if (count == 0 && !translating) Error(fpNO_HISTORY, seq[0]);
      std::string reference = g_ops[eHASH].name + std::to_string(translating ? 1 : count) + " ";
      prefix_ = static_cast<int>(reference.size());
      leadLen_ = first.len;
      stmt_ = reference + stmt_;
      *restart = true;
    }
  }

  bool FieldKnown(const std::string& name) {
    if (db_ == nullptr || db_->Fields == nullptr) return false;
    return db_->Fields->Lookup(name.c_str(), 0) > 0;
  }

  // ---- binding ----
  bool IsOperand(int i) {
    NT t = N(i).t;
    return t == NT::Word || t == NT::Phrase || t == NT::List || t == NT::Group || t == NT::Infix || t == NT::Thes ||
           t == NT::Subhead || t == NT::Hist || t == NT::Literal;
  }
  // Only these may stand as items of a comma list.
  bool IsTermish(int i) {
    NT t = N(i).t;
    return t == NT::Word || t == NT::Phrase || t == NT::Literal;
  }
  // The node spans from its first kid's start to its last kid's end, so `kids` must not be empty.
  int NewNode(NT t, std::vector<int> kids) {
    Node n;
    n.t = t;
    n.kids = std::move(kids);
    n.pos = N(n.kids.front()).pos;
    const Node& last = N(n.kids.back());
    n.len = last.pos + last.len - n.pos;
    nodes_.push_back(n);
    return static_cast<int>(nodes_.size() - 1);
  }
  // The words of a phrase joined by single blanks, or a word's text.
  std::string TermText(int i) {
    const Node& n = N(i);
    if (n.t != NT::Phrase) return n.text;
    std::string s;
    for (int k : n.kids) {
      if (N(k).t == NT::Op) continue;
      if (!s.empty()) s += ' ';
      s += N(k).text;
    }
    return s;
  }

  // Each level is one left-to-right pass, so operators of the same level group from the left. "a
  // or b and c" (both level 1) becomes AND(OR(a,b),c), with the OR shown in parentheses. Exactly
  // one operand must be left. A leftover ")" fails with fpPARENTHESES and any other leftover
  // operator with fpOPERAND, and a second operand fails at itself, as in "#1 #2".
  int Bind(std::vector<int> seq) {
    static const int kLevels[] = {9, 8, 7, 6, 4, 3, 2, 1};
    for (int level : kLevels) {
      for (size_t i = 0; i < seq.size();) {
        Node& n = N(seq[i]);
        if (n.t == NT::Op && n.level == level && n.cls != 'W') {
          i = BindAt(&seq, i);
        } else {
          i++;
        }
      }
    }
    if (seq.empty()) throw Fail{fpEMPTY, 0, 0};
    for (int i : seq)
      if (N(i).t == NT::Op) Error(N(i).op == ')' ? fpPARENTHESES : fpOPERAND, i);
    if (seq.size() > 1) Error(fpOPERAND, seq[1]);
    return seq[0];
  }

  // Binds the operator at seq[i]; answers where the walk goes on.
  size_t BindAt(std::vector<int>* seqp, size_t i) {
    // Each case replaces the tokens it consumes with one node and returns the index where the walk
    // of this level goes on.
    std::vector<int>& seq = *seqp;
    int opi = seq[i];
    Node& op = N(opi);
    int prev = i > 0 ? seq[i - 1] : -1;
    int next = i + 1 < seq.size() ? seq[i + 1] : -1;
    switch (op.op) {
      case ',': {
        // "a, b, c" becomes one List node with kids a , b , c, starting at the term before the
        // first comma. Every comma needs a term on each side.
        size_t a = i - (i > 0 ? 1 : 0);
        if (prev < 0 || !IsTermish(prev)) Error(fpCOMMA, opi);
        size_t b = i;
        std::vector<int> kids{prev};
        while (b < seq.size() && IsOpNode(seq[b], ',')) {
          if (b + 1 >= seq.size() || !IsTermish(seq[b + 1])) Error(fpCOMMA, seq[b]);
          kids.push_back(seq[b]);
          kids.push_back(seq[b + 1]);
          b += 2;
        }
        int list = NewNode(NT::List, kids);
        N(list).cls = 'L';
        N(list).op = 'l';
        seq.erase(seq.begin() + static_cast<long>(a), seq.begin() + static_cast<long>(b));
        seq.insert(seq.begin() + static_cast<long>(a), list);
        return a + 1;
      }
      case '(': {
        // The matching ")" is found by depth, and a missing one or an empty "()" fails. Before the
        // "(" only the start, an infix operator or another "(" may stand; after it must come an
        // operand, a "(" or a prefix operator. The content is bound on its own from level 9 down.
        int depth = 0;
        size_t m = i;
        for (; m < seq.size(); m++) {
          if (IsOpNode(seq[m], '(')) depth++;
          if (IsOpNode(seq[m], ')') && --depth == 0) break;
        }
        if (m >= seq.size() || m == i + 1) Error(fpPARENTHESES, opi);
        if (prev >= 0 && !(N(prev).t == NT::Op && (N(prev).cls == 'T' || N(prev).op == '('))) Error(fpOPERAND, opi);
        const Node& f = N(next);
        bool okNext = f.t == NT::Word || f.t == NT::Phrase || f.t == NT::Group || f.t == NT::List ||
                      f.t == NT::Literal || (f.t == NT::Op && (f.op == '(' || f.cls == 'P'));
        if (!okNext) Error(fpOPERAND, opi);
        std::vector<int> inner(seq.begin() + static_cast<long>(i + 1), seq.begin() + static_cast<long>(m));
        int content = Bind(inner);
        int group = NewNode(NT::Group, {opi, content, seq[m]});
        N(group).cls = 's';
        seq.erase(seq.begin() + static_cast<long>(i), seq.begin() + static_cast<long>(m + 1));
        seq.insert(seq.begin() + static_cast<long>(i), group);
        return i + 1;
      }
      case ')':
        // A ")" left over at this point was taken by no "(".
        Error(fpPARENTHESES, opi);
      case '#':
        return BindHistory(seqp, i);
      case 't':
      case 'E':
        return BindThesaurus(seqp, i);
      case 'T':
        return BindTree(seqp, i);
      case '/':
        return BindSubheading(seqp, i);
      case '=':
        return BindComparison(seqp, i);
      case 'I':
        return BindIn(seqp, i);
      case 'A':
      case 'O':
      case '!':
      case 'W':
      case 'N':
      case 'n':
      case 'x':
        break;
      default:  // EXACT without its literal, a lone "}" and the like
        Error(fpOPERAND, opi);
    }
    // AND, OR, NOT, WITH, NEAR, NEAR n, ADJ.
    if (prev < 0 || !IsOperand(prev)) Error(fpOPERAND, opi);
    if (next < 0 || !IsOperand(next)) Error(fpOPERAND, opi);
    return Join(seqp, i, NT::Infix);
  }

  // Replaces left, operator and right with one node of kind t, which carries the operator's
  // opcode, level, count and row. It returns i, which now indexes the token after the new node, so
  // callers that want the node use i - 1. Among levels 1 and 2, a child joined by a different
  // operator or count is marked for parentheses; this affects the display only.
  size_t Join(std::vector<int>* seqp, size_t i, NT t) {
    std::vector<int>& seq = *seqp;
    int left = seq[i - 1], op = seq[i], right = seq[i + 1];
    int node = NewNode(t, {left, op, right});
    Node& n = N(node);
    n.cls = 'T';
    n.op = N(op).op;
    n.level = N(op).level;
    n.count = N(op).count;
    n.entry = N(op).entry;
    if (n.level <= 2) {
      for (int side : {left, right}) {
        Node& s = N(side);
        if (s.t == NT::Infix && s.level <= 2 && (s.op != n.op || s.count != n.count)) s.paren = true;
      }
    }
    seq.erase(seq.begin() + static_cast<long>(i - 1), seq.begin() + static_cast<long>(i + 2));
    seq.insert(seq.begin() + static_cast<long>(i - 1), node);
    return i;
  }

  size_t BindHistory(std::vector<int>* seqp, size_t i) {
    std::vector<int>& seq = *seqp;
    int opi = seq[i];
    if (i + 1 >= seq.size() || N(seq[i + 1]).t != NT::Word) Error(fpNO_NUMBER, opi);
    int num = seq[i + 1];
    const std::string& t = N(num).text;
    bool digits = !t.empty() && t.size() <= 40 &&
                  std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    if (!digits || t.find_first_not_of('0') == std::string::npos) Error(fpBAD_NUMBER, num);
    SrchHistActivate();
    uint32_t count = SrchHistGetCount();
    std::string trimmed = t.substr(t.find_first_not_of('0'));
    const bool standIn = InLead(N(opi));
    bool beyond = !standIn && (trimmed.size() > 10 || std::stoull(trimmed) > count);
    if (beyond) {
      SrchHistDeActivate();
      Error(fpBEYOND_HISTORY, num);
    }
    uint32_t n = static_cast<uint32_t>(std::stoul(trimmed));
    std::string dxp;
    // A search refers only to searches before it, and only so deep.
    bool ok = standIn || (n < referLimit_ && depth_ < cMAX_HISTORY_DEPTH);
    if (ok && g_targetNames != nullptr) {
      // Translating renames operator words alone: the search named is neither parsed (its
      // text may be in another language by now) nor cached; a term stands in for it.
      dxp = QuoteTerm(trimmed);
    } else if (ok) {
      // A cached DXP is used as it is. Otherwise the stored text is translated again by a nested
      // Translator and the result is cached, and an entry with neither fails.
      SrchHistEntry* e = SrchHistSkipto(n);
      if (e->Dxp != mmHNULL) {
        mmHandle cached = e->Dxp;
        SrchHistCacheInUse(cached);
        dxp = static_cast<const char*>(mmLock(cached));
        mmUnlock(cached);
        SrchHistCacheSearch(n, cached);
      } else if (e->Text == mmHNULL) {
        ok = false;
      } else {
        std::string text = static_cast<const char*>(mmLock(e->Text));
        mmUnlock(e->Text);
        Translator nested(db_, depth_ + 1, n, false, subDepth_);
        ok = nested.Run(text, nullptr, &dxp, nullptr);
        if (ok) {
          void* at = nullptr;
          mmHandle h = CoreHandleCreate(&at, dxp.c_str(), static_cast<uint32_t>(dxp.size() + 1), cFP_CATEGORY);
          mmUnlock(h);
          // The entry is fetched again after the nested run, and any DXP it still holds is freed
          // before the new one is cached.
          SrchHistEntry* again = SrchHistSkipto(n);
          if (again->Dxp != mmHNULL) mmFree(again->Dxp);
          again->Dxp = mmHNULL;
          SrchHistCacheSearch(n, h);
        }
      }
    }
    // The history is deactivated before the error is thrown.
    SrchHistDeActivate();
    if (!ok) Error(fpBAD_REFERENCE, num);
    int node = NewNode(NT::Hist, {opi, num});
    N(node).dxp = dxp;
    seq.erase(seq.begin() + static_cast<long>(i), seq.begin() + static_cast<long>(i + 2));
    seq.insert(seq.begin() + static_cast<long>(i), node);
    return i + 1;
  }

  Thesaurus* Thes() { return db_ != nullptr ? db_->Thes : nullptr; }

  // The thesaurus entry for `typed` (the found term), or false.
  bool LookupThesaurus(std::string* typed, std::string* found) {
    Thesaurus* th = Thes();
    if (th == nullptr || th->Detail == nullptr) return false;
    char buf[120] = {};
    if (th->Detail->SetTerm(nullptr, typed->c_str(), buf)) {
      *found = buf;
      return true;
    }
    if (!typed->empty() && typed->back() == '-') {
      std::string cut = typed->substr(0, typed->size() - 1);
      std::memset(buf, 0, sizeof buf);
      if (th->Detail->SetTerm(nullptr, cut.c_str(), buf)) {
        *typed = cut;
        *found = buf;
        return true;
      }
    }
    return false;
  }

  // The display gains "[searched X]" only when the found term differs from the typed one by
  // TermCompare. Being bracketed, it is a comment that Reformed removes when the display is parsed
  // again.
  void Annotate(int termNode, const std::string& typed, const std::string& found) {
    if (TermCompare(found.c_str(), typed.c_str()) == 0) return;
    Node& t = N(termNode);
    t.hasRepl = true;
    t.repl = TrimRight(stmt_.substr(static_cast<size_t>(t.pos), static_cast<size_t>(t.len))) + " [searched " + found + "] ";
  }

  bool QualifierFollows(const std::vector<int>& seq, size_t at) {
    return at < seq.size() && N(seq[at]).t == NT::Op && (N(seq[at]).op == '/' || N(seq[at]).op == 'T');
  }

  // Takes the next word or phrase, looks it up and replaces both tokens with a Thes node carrying
  // the found term. Unless "/" or TREE follows, the node gets up to subDepth_ all-subheading
  // qualifiers.
  size_t BindThesaurus(std::vector<int>* seqp, size_t i) {
    std::vector<int>& seq = *seqp;
    int opi = seq[i];
    if (i + 1 >= seq.size() || !(N(seq[i + 1]).t == NT::Word || N(seq[i + 1]).t == NT::Phrase)) Error(fpTHES_OPERAND, opi);
    int termNode = seq[i + 1];
    std::string typed = TermText(termNode), found;
    if (!LookupThesaurus(&typed, &found)) Error(fpTHES_TERM, termNode);
    Annotate(termNode, typed, found);
    int node = NewNode(NT::Thes, {opi, termNode});
    N(node).thesKind = N(opi).op;
    N(node).term = found;
    seq.erase(seq.begin() + static_cast<long>(i), seq.begin() + static_cast<long>(i + 2));
    seq.insert(seq.begin() + static_cast<long>(i), node);
    if (!QualifierFollows(seq, i + 1)) AddAllQualifiers(node, 8, subDepth_);
    return i + 1;
  }

  // Valid only after an EXPLODE term. "explode heart tree: 2" takes the term's second subtree
  // (index 1), and the number may not exceed SubtreeCount. At most nine digits keep std::stoi from
  // overflowing. The new node's term is the subtree, and it takes its own default qualifiers
  // unless a qualifier follows.
  size_t BindTree(std::vector<int>* seqp, size_t i) {
    std::vector<int>& seq = *seqp;
    int opi = seq[i];
    int left = i > 0 ? seq[i - 1] : -1;
    if (left < 0 || N(left).t != NT::Thes) Error(fpTREE, opi);
    if (i + 1 >= seq.size() || N(seq[i + 1]).t != NT::Word) Error(fpTREE_NUMBER, opi);
    int num = seq[i + 1];
    const std::string& t = N(num).text;
    bool digits = !t.empty() && t.size() <= 9 &&
                  std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    int32_t n = digits ? std::stoi(t) : 0;
    Thesaurus* th = Thes();
    if (n <= 0 || N(left).thesKind != 'E' || th == nullptr || th->Detail == nullptr) Error(fpTREE_NUMBER, num);
    char buf[120] = {};
    if (!th->Detail->SetTerm(nullptr, N(left).term.c_str(), buf) || th->Detail->SubtreeCount() < n) Error(fpTREE_NUMBER, num);
    std::memset(buf, 0, sizeof buf);
    th->Detail->GetSubtree(n - 1, buf);
    int node = Join(seqp, i, NT::Thes) - 1;
    node = seq[node];
    N(node).thesKind = 'T';
    N(node).term = buf;
    N(node).subheads.clear();
    if (!QualifierFollows(seq, i)) AddAllQualifiers(node, 8, subDepth_);
    return i;
  }

  // Resolves one subheading name; false when the thesaurus has none such.
  bool ResolveSubheading(const std::string& name, int mask, std::string* text) {
    Thesaurus* th = Thes();
    if (th == nullptr || th->Subheads == nullptr) return false;
    Subheading* sh = th->Subheads;
    SubheadingItem item{};
    auto levelOk = [&](const SubheadingItem& it) { return mask == 0 || (it.Flags & static_cast<uint32_t>(mask)) != 0; };
    bool all = ut_stricmp(name.c_str(), g_ops[eALL].name) == 0 || ut_stricmp(name.c_str(), "all subheadings") == 0;
    bool none = ut_stricmp(name.c_str(), g_ops[eNONE].name) == 0;
    if (all || none) {
      uint32_t bit = all ? 1u : 2u;
      for (bool ok = sh->Select(nullptr, nullptr, &item); ok; ok = sh->Current(&item)) {
        if ((item.Flags & bit) != 0 && (!all || levelOk(item))) {
          item.Name[sizeof item.Name - 1] = 0;
          *text = item.Name;
          return true;
        }
      }
      return false;
    }
    if (sh->Select(nullptr, name.c_str(), &item) || sh->SelectName(nullptr, name.c_str(), &item)) {
      item.Name[sizeof item.Name - 1] = 0;
      *text = item.Name;
      return true;
    }
    return false;
  }

  // The first qualifier uses `mask` and the later ones use 16, stopping at the first that cannot
  // be resolved. Each is stored behind a "|" mark, which the DXP writers turn into a separate
  // SUBHEAD.
  void AddAllQualifiers(int node, int mask, uint32_t times) {
    for (uint32_t k = 0; k < times; k++) {
      std::string text;
      if (!ResolveSubheading(g_ops[eALL].name, k == 0 ? mask : 16, &text)) return;
      N(node).subheads.push_back("|" + text);  // "|" starts a further qualifier
    }
  }

  // The left side is a term looked up in the thesaurus, an earlier subheading node (a chain such
  // as "a / b / c", with mask 16), or a thesaurus node. The right side is one name or a comma list
  // of names, each resolved and displayed in its lower-cased stored form. A first-level subheading
  // gets one more all-subheading qualifier when subDepth_ is at least 2 and no qualifier follows.
  size_t BindSubheading(std::vector<int>* seqp, size_t i) {
    std::vector<int>& seq = *seqp;
    int opi = seq[i];
    if (i + 1 >= seq.size()) Error(fpSUBHEADING_OPERAND, opi);
    int right = seq[i + 1];
    NT rt = N(right).t;
    if (!(rt == NT::Word || rt == NT::Phrase || rt == NT::List)) Error(fpSUBHEADING, opi);
    int left = i > 0 ? seq[i - 1] : -1;
    if (left < 0) Error(fpSUBHEADING, opi);
    int mask = 8;
    std::string base;
    if (N(left).t == NT::Word || N(left).t == NT::Phrase) {
      std::string typed = TermText(left), found;
      if (!LookupThesaurus(&typed, &found)) Error(fpSUBHEADING_TERM, left);
      Annotate(left, typed, found);
      base = "TERMSET(" + EscapePunct(found) + ")";
    } else if (N(left).t == NT::Subhead) {
      mask = 16;
      base = SubheadDxpBody(left);
    } else if (N(left).t == NT::Thes) {
      base = ThesDxpBody(left);
    } else {
      Error(fpSUBHEADING, opi);
    }
    std::vector<int> names;
    if (rt == NT::List) {
      for (int k : N(right).kids)
        if (!IsOpNode(k, ',')) names.push_back(k);
    } else {
      names.push_back(right);
    }
    std::vector<std::string> texts;
    for (int k : names) {
      std::string text;
      if (!ResolveSubheading(TermText(k), mask, &text)) Error(fpSUBHEADING, k);
      N(k).hasRepl = true;
      N(k).repl = Lower(text) + (BlankAfter(N(k)) ? " " : "");
      texts.push_back(text);
    }
    size_t at = Join(seqp, i, NT::Subhead) - 1;
    int node = seq[at];
    N(node).term = base;
    N(node).subheads = texts;
    N(node).mask = mask;
    if (subDepth_ >= 2 && mask == 8 && !QualifierFollows(seq, at + 1)) AddAllQualifiers(node, 16, 1);
    return at + 1;
  }

  // ---- fields ----
  struct FieldUse {
    std::string name;   // the DXP field text(s), comma-joined when a structure index
    uint32_t flags = 0;
    uint32_t kind = 0;
    uint32_t indexKind = 0;
    bool range = false;
    bool structure = false;
  };

  // Resolves a field name; 0 or an error code.
  int ResolveField(const std::string& name, FieldUse* use) {
    FieldTable* ft = db_ != nullptr ? db_->Fields : nullptr;
    if (ft != nullptr && ft->Lookup(name.c_str(), 0) > 0) {
      FieldInfo* fi = ft->Skipto(0);
      if (fi == nullptr) return fpFIELD;
      use->name = fi->Name;
      use->flags = fi->Flags;
      use->kind = fi->Kind;
      use->indexKind = fi->IndexKind;
      use->range = (fi->Flags & cFIELD_RANGE) != 0;
      uint32_t memberFlags = 0;
      bool firstSearchable = true;
      if (fi->Type == cVIRTUALFIELD) {
        int32_t n = ft->Lookup(name.c_str(), 1);
        for (int32_t k = 0; k < n; k++) {
          FieldInfo* m = ft->Skipto(k);
          if (m == nullptr) continue;
          memberFlags |= m->Flags;
          if (firstSearchable && (m->Flags & cFIELD_SEARCH) != 0) {
            firstSearchable = false;
            if (!use->range) use->range = (m->Flags & cFIELD_RANGE) != 0;
          }
        }
        ft->Lookup(name.c_str(), 0);
      }
      use->flags |= memberFlags & (cFIELD_RANGE | cFIELD_LIMIT | cFIELD_SEARCH);
      if ((use->flags & cFIELD_SEARCH) == 0) return fpFIELD;
      return 0;
    }
    if (db_ != nullptr && db_->DI != nullptr) {
      int e = 0;
      StructureIndexInfo* si = SILookupStructureIndex(db_->DI, name.c_str(), db_, &e);
      if (si != nullptr && SIGetElements(si) != nullptr) {
        use->name = SIGetElements(si);
        use->structure = true;
        use->flags = cFIELD_SEARCH;
        return 0;
      }
    }
    return fpFIELD;
  }

  // A structure index's element list "title, abstract" becomes "title","abstract", with each part
  // quoted and empty parts dropped. A plain field is one quoted name.
  std::string FieldsDxp(const FieldUse& u) {
    if (!u.structure) return QuoteTerm(u.name);
    std::string out;
    size_t at = 0;
    while (at <= u.name.size()) {
      size_t c = u.name.find(',', at);
      std::string part = Trim(u.name.substr(at, c == std::string::npos ? std::string::npos : c - at));
      if (!part.empty()) out += (out.empty() ? "" : ",") + QuoteTerm(part);
      if (c == std::string::npos) break;
      at = c + 1;
    }
    return out;
  }

  // A value with one hyphen on a range-searchable field becomes "a:b"; numeric fields take
  // only digits, "." and ":". 0 or an error code.
  int RangeValue(const FieldUse& u, std::string* v) {
    if (u.range && std::count(v->begin(), v->end(), '-') == 1) {
      size_t h = v->find('-');
      *v = Trim(v->substr(0, h)) + ":" + Trim(v->substr(h + 1));
    }
    if (u.kind == 1) {
      std::string t = *v;
      size_t dm = t.find(".-");
      if (dm != std::string::npos) t.erase(dm, 2);
      for (char c : t)
        if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':')) return fpRANGE;
    }
    return 0;
  }

  // An infix operator whose text starts with a letter, such as with or near, may also name a
  // field, and the binders then turn it into a word.
  bool FieldNameNode(int i) {
    const Node& n = N(i);
    if (n.t == NT::Word || n.t == NT::Phrase) return true;
    return n.t == NT::Op && n.cls == 'T' && !n.text.empty() && std::isalpha(static_cast<unsigned char>(n.text[0]));
  }

  // "a = b = c" fails at the second "=". The left side names a field: "=" needs a limit or range
  // field, the other comparisons need a range field, and "<" and ">" also need `range`. The value
  // becomes ":^v" for <, ":v" for <=, "v^:" for > and "v:" for >=, so "year > 2000" is written
  // IN("2000^:","year").
  size_t BindComparison(std::vector<int>* seqp, size_t i) {
    std::vector<int>& seq = *seqp;
    int opi = seq[i];
    int left = i > 0 ? seq[i - 1] : -1;
    if (i + 1 >= seq.size()) Error(fpCOMPARISON, opi);
    int right = seq[i + 1];
    if (left >= 0 && N(left).t == NT::Infix && N(left).op == '=') Error(fpOPERAND, opi);
    if (left < 0 || !FieldNameNode(left) || (N(left).t == NT::Op && N(left).level >= 4)) Error(fpCOMPARISON, opi);
    if (!(N(right).t == NT::Word || N(right).t == NT::Phrase)) Error(fpCOMPARISON, opi);
    FieldUse u;
    std::string fname = N(left).t == NT::Phrase ? TermText(left) : N(left).text;
    if (int e = ResolveField(fname, &u)) Error(e, left);
    int entry = N(opi).entry;
    bool rangeOp = entry != eEQ;
    bool allowed = rangeOp ? (u.flags & cFIELD_RANGE) != 0 : (u.flags & (cFIELD_LIMIT | cFIELD_RANGE)) != 0;
    if (!allowed) Error(fpNOT_COMPARABLE, left);
    if ((entry == eLT || entry == eGT) && !u.range) Error(fpNOT_RANGE, opi);
    std::string v = TermText(right);
    if (int e = RangeValue(u, &v)) Error(e, right);
    std::string r;
    switch (entry) {
      case eLT: r = ":^" + v; break;
      case eLE: r = ":" + v; break;
      case eGT: r = v + "^:"; break;
      case eGE: r = v + ":"; break;
      default: r = v; break;
    }
    // On a field flagged cFIELD_STOPWORDS, the value word loses its stopword mark.
    if ((u.flags & cFIELD_STOPWORDS) != 0) N(right).stop = 0;
    if (N(left).t == NT::Op) MakeWord(left, false);
    size_t at = Join(seqp, i, NT::Infix) - 1;
    Node& n = N(seq[at]);
    n.dxp = r;
    n.fields = {FieldsDxp(u)};
    return at + 1;
  }

  // The right side is a comma list of names, or one name that is not an operator of level 3 or
  // above. A field flagged cFIELD_STOPWORDS frees a stopword word on the left. A field of index
  // kind 2 or 3 marks the node wide, which keeps it whole among sub-searches.
  size_t BindIn(std::vector<int>* seqp, size_t i) {
    std::vector<int>& seq = *seqp;
    int opi = seq[i];
    int left = i > 0 ? seq[i - 1] : -1;
    if (left < 0 || i + 1 >= seq.size()) Error(fpIN, opi);
    NT lt = N(left).t;
    if (!(lt == NT::Word || lt == NT::Phrase || lt == NT::Group || lt == NT::Thes || lt == NT::Subhead ||
          lt == NT::Hist || lt == NT::Literal))
      Error(fpIN, opi);
    int right = seq[i + 1];
    std::vector<int> names;
    if (N(right).t == NT::List) {
      for (int k : N(right).kids)
        if (!IsOpNode(k, ',')) names.push_back(k);
    } else if (FieldNameNode(right) && !(N(right).t == NT::Op && N(right).level >= 3)) {
      names.push_back(right);
    } else {
      Error(fpIN, opi);
    }
    std::vector<FieldUse> uses;
    bool wide = false;
    bool clearStop = false;
    for (int name : names) {
      FieldUse u;
      std::string fname = N(name).t == NT::Phrase ? TermText(name) : N(name).text;
      if (int e = ResolveField(fname, &u)) Error(e, name);
      if ((u.flags & cFIELD_STOPWORDS) != 0) clearStop = true;
      if (u.indexKind == 2 || u.indexKind == 3) wide = true;
      uses.push_back(u);
      if (N(name).t == NT::Op) MakeWord(name, false);
    }
    if (clearStop && N(left).t == NT::Word) N(left).stop = 0;
    // Each field checks the term as it would alone; a word with one hyphen is a range on
    // the range-searchable fields and stays as typed on the others.
    std::string rangeText;
    std::vector<std::string> fields, rangeFields;
    bool firstRanged = false;
    // Take "1990-1995 in year, title" with only year range-searchable: year takes 1990:1995 and
    // title takes the word as typed, with year first. The node is then written
    // OR(IN("1990:1995","year"),IN("1990-1995","title")). When every field takes the range, a
    // single IN with the range text is written.
    for (const FieldUse& u : uses) {
      const bool ranged = N(left).t == NT::Word && u.range && std::count(N(left).text.begin(), N(left).text.end(), '-') == 1;
      if (ranged) {
        rangeText = N(left).text;
        if (RangeValue(u, &rangeText) != 0) Error(fpRANGE, left);
      } else if ((N(left).t == NT::Word || N(left).t == NT::Phrase) && u.kind == 1) {
        // A numeric field takes numbers only (a range only from a word, as above).
        FieldUse number = u;
        number.range = false;
        std::string v = TermText(left);
        if (RangeValue(number, &v) != 0) Error(fpRANGE, left);
      }
      if (&u == &uses.front()) firstRanged = ranged;
      (ranged ? rangeFields : fields).push_back(FieldsDxp(u));
    }
    size_t at = Join(seqp, i, NT::Infix) - 1;
    Node& n = N(seq[at]);
    n.wideIndex = wide;
    if (fields.empty()) {
      n.fields = rangeFields;
      n.dxp = rangeText;
    } else {
      n.fields = fields;
      n.rangeFields = rangeFields;
      n.rangeText = rangeText;
      n.rangeFirst = firstRanged;
    }
    return at + 1;
  }

  // ---- checks ----
  void StatementCheck(int root) {
    if (N(root).t == NT::Word) return;  // a single stopword passes
    CheckStops(root);
  }
  // A stopword word directly on either side of an infix operator fails, except on both sides of a
  // comparison and on the field side of IN. Thesaurus, subheading, history and list nodes are not
  // searched into.
  void CheckStops(int i) {
    Node& n = N(i);
    if (n.t == NT::Hist || n.t == NT::Subhead || n.t == NT::Thes || n.t == NT::List) return;
    // The right operand of IN names fields: no term, whatever its words.
    const bool in = n.t == NT::Infix && n.op == 'I';
    if (n.t == NT::Infix && n.op != '=') {
      for (int side : {n.kids[0], n.kids[2]})
        if (N(side).t == NT::Word && N(side).stop != 0 && !(in && side == n.kids[2])) Error(fpSTOPWORDS, side);
    }
    if (in) {
      CheckStops(n.kids[0]);
      return;
    }
    for (int k : n.kids) CheckStops(k);
  }

  // ---- writing ----
  std::string ThesDxpBody(int i) {
    const Node& n = N(i);
    std::string body;
    if (n.thesKind == 'T') {
      body = "TERMSET(#" + n.term + ")";
    } else {
      body = std::string("TERMSET(") + (n.thesKind == 'E' ? "*" : "") + EscapePunct(n.term) + ")";
    }
    for (const std::string& s : n.subheads) body += ",SUBHEAD(" + s.substr(1) + ")";
    return body;
  }
  // The names before the first "|" share one SUBHEAD, and each marked one gets its own. Subheads
  // {"A", "B", "|C"} on base X give X,SUBHEAD(A,B),SUBHEAD(C).
  std::string SubheadDxpBody(int i) {
    const Node& n = N(i);
    std::string body = n.term + ",SUBHEAD(";
    bool first = true;
    size_t k = 0;
    for (; k < n.subheads.size() && n.subheads[k][0] != '|'; k++) {
      body += (first ? "" : ",") + n.subheads[k];
      first = false;
    }
    body += ")";
    for (; k < n.subheads.size(); k++) body += ",SUBHEAD(" + n.subheads[k].substr(1) + ")";
    return body;
  }

  // Recurses over the tree. "cat and dog" gives AND("cat","dog"), "a near5 b" gives
  // WNEAR(5,"a","b") and "a adj b" gives WSEQ(1,"a","b"). A group writes only its content, and a
  // phrase writes PHRASE with all its words in one quoted string.
  void WriteDxp(int i, std::string* out) {
    const Node& n = N(i);
    switch (n.t) {
      case NT::Word:
        *out += QuoteTerm(n.text);
        return;
      case NT::Literal:
        *out += n.rawBrace ? n.dxp : QuoteTerm(n.dxp);
        return;
      case NT::Phrase: {
        std::string words;
        for (int k : n.kids) {
          const Node& w = N(k);
          if (w.t == NT::Op) continue;
          if (!words.empty()) words += ' ';
          words += w.quoted ? EscapePhraseWord(w.text) : w.text;
        }
        *out += "PHRASE(" + QuoteTerm(words) + ")";
        return;
      }
      case NT::List: {
        // A list of terms finds any of them: OR takes two operands, so a longer list nests.
        std::vector<std::string> items;
        for (int k : n.kids)
          if (!IsOpNode(k, ',')) items.push_back(QuoteTerm(TermText(k)));
        std::string list = items.front();
        // Three items give OR(OR("a","b"),"c").
        for (size_t k = 1; k < items.size(); k++) list = "OR(" + list + "," + items[k] + ")";
        *out += list;
        return;
      }
      case NT::Group:
        WriteDxp(n.kids[1], out);
        return;
      case NT::Hist:
        *out += n.dxp;
        return;
      case NT::Thes:
        *out += "THESAURUS(\"" + ThesDxpBody(i) + "\")";
        return;
      case NT::Subhead:
        *out += "THESAURUS(\"" + SubheadDxpBody(i) + "\")";
        return;
      case NT::Op:
        *out += QuoteTerm(n.text);
        return;
      case NT::Infix:
        break;
    }
    if (n.kids.size() != 3) {
      CoreAssertText(false, "Node->NumberOfChildren == 3");
      return;
    }
    auto both = [&](const char* head) {
      *out += head;
      WriteDxp(n.kids[0], out);
      *out += ",";
      WriteDxp(n.kids[2], out);
      *out += ")";
    };
    switch (n.op) {
      case 'A': both("AND("); return;
      case 'O': both("OR("); return;
      case '!': both("NOT("); return;
      case 'W': both("FNEAR("); return;
      case 'N': both("SNEAR("); return;
      case 'n': both(("WNEAR(" + std::to_string(n.count) + ",").c_str()); return;
      case 'x': both("WSEQ(1,"); return;
      case 'I': {
        const auto plain = [&] {
          *out += "IN(";
          if (!n.dxp.empty()) {
            *out += QuoteTerm(n.dxp);
          } else {
            WriteDxp(n.kids[0], out);
          }
          for (const std::string& f : n.fields) *out += "," + f;
          *out += ")";
        };
        if (n.rangeFields.empty()) {
          plain();
          return;
        }
        // The fields that take a range and those that take the term find either.
        std::string ranged = "IN(" + QuoteTerm(n.rangeText);
        for (const std::string& f : n.rangeFields) ranged += "," + f;
        ranged += ")";
        *out += "OR(";
        if (n.rangeFirst) *out += ranged + ",";
        plain();
        if (!n.rangeFirst) *out += "," + ranged;
        *out += ")";
        return;
      }
      case '=':
        *out += "IN(" + QuoteTerm(n.dxp) + "," + n.fields[0] + ")";
        return;
      default:
        CoreAssertText(false, "!(Node->NumberOfChildren <= 1)");
    }
  }

  // True when white space follows the token in the statement: the display shows it as one blank.
  bool BlankAfter(const Node& n) const {
    const size_t end = static_cast<size_t>(n.pos + n.len);
    return end < stmt_.size() && IsBlank(static_cast<unsigned char>(stmt_[end]));
  }

  // True when `word`, standing alone, would read as an operator with the names of the
  // language being translated into: one of its names, or its NEAR n name and a count.
  static bool OperatorInTarget(const std::string& word) {
    if (g_targetNames == nullptr || word.empty()) return false;
    return OperatorNamed(word, [](int e) { return (*g_targetNames)[static_cast<size_t>(e)].c_str(); }, nullptr) >= 0;
  }

  // A replacement text comes first. While translating, an operator shows the target name of the
  // row matching its text, followed by a blank when that row's built-in name starts with a letter
  // or the statement had a blank after it; NEAR n shows the target name plus its count. Outside
  // translation, THESAURUSTERM and EXP show their row's full lower-case name, so exp reads
  // explode. Everything else shows its own statement text.
  std::string LeafDisplay(const Node& n, bool alone = false) {
    if (n.hasRepl) return n.repl;
    const bool blank = BlankAfter(n);
    if (n.t == NT::Op && n.entry >= 0 && n.entry != eEXACT) {
      if (g_targetNames != nullptr) {
        // NEAR n: the target's name with the count, so that it reads back as NEAR n.
        if (n.op == 'n') return (*g_targetNames)[eNEARN] + std::to_string(n.count) + " ";
        for (size_t e = 0; e < cFP_OPERATORS; e++) {
          if (g_ops[e].name[0] == 0 || ut_stricmp(g_ops[e].name, n.text.c_str()) != 0) continue;
          bool alpha = std::isalpha(static_cast<unsigned char>(g_ops[e].name[0])) != 0;
          return (*g_targetNames)[e] + (alpha || blank ? " " : "");
        }
        NativeDebug("\nInvalid operator string detected: \"%s\"", n.text.c_str());
      } else if (n.op == 't' || n.op == 'E') {
        return Lower(g_ops[n.op == 't' ? eTHESAURUSTERM : eEXPLODE].name) + " ";
      }
    }
    const std::string text = stmt_.substr(static_cast<size_t>(n.pos), static_cast<size_t>(n.len));
    // A word that is an operator in the target language is quoted, so that the translation
    // searches what the statement searched.
    if (n.t == NT::Word && !n.quoted && !plainWords_ && OperatorInTarget(text)) {
      // A stopword that is the whole statement would be a phrase of stopwords once quoted,
      // which no language takes: it goes as a literal, which searches the word itself.
      if (alone && n.stop == 1) return Lower((*g_targetNames)[eEXACT]) + "{" + text + "}";
      return "\"" + text + "\"" + (blank ? " " : "");
    }
    return text + (blank ? " " : "");
  }

  // Leaves of the reference put in front are hidden. A group drops its own parentheses at the top
  // of the statement, and where its content is already marked for them, so they are never doubled.
  // A node marked `paren` is wrapped with its trailing blank moved outside, so "a or b and c"
  // shows as "(a or b) and c".
  std::string Display(int i, bool top) {
    const Node& n = N(i);
    if (n.kids.empty() || n.t == NT::Word || n.t == NT::Op || n.t == NT::Literal)
      return n.hidden || InLead(n) ? "" : LeafDisplay(n, top);
    std::string s;
    if (n.t == NT::Group) {
      const Node& inner = N(n.kids[1]);
      bool hide = top || inner.paren;
      if (!hide) s += LeafDisplay(N(n.kids[0]));
      s += Display(n.kids[1], false);
      if (!hide) s += LeafDisplay(N(n.kids[2]));
    } else if (n.t == NT::Hist) {
      // The number of a history reference is never a term.
      ++plainWords_;
      for (int k : n.kids) s += Display(k, false);
      --plainWords_;
    } else {
      for (int k : n.kids) s += Display(k, false);
    }
    if (n.paren && !InLead(n)) {
      bool trailing = !s.empty() && s.back() == ' ';
      s = "(" + TrimRight(s) + ")" + (trailing ? " " : "");
    }
    return s;
  }

  // A root that is a single word, a thesaurus or subheading node, a comparison or an IN on a wide
  // index yields nothing. So does a phrase with fewer than two words to search. Otherwise the
  // collected parts are appended: "cat and dog" gives "cat" and "dog".
  void SubSearches(int root, std::vector<std::string>* subs) {
    const Node& r = N(root);
    if (r.t == NT::Word || r.t == NT::Thes || r.t == NT::Subhead || (r.t == NT::Infix && (r.op == '=' || (r.op == 'I' && r.wideIndex))))
      return;
    std::vector<std::string> found;
    Collect(root, &found);
    if (r.t == NT::Phrase && found.size() <= 1) return;
    subs->insert(subs->end(), found.begin(), found.end());
  }
  // Collects non-stopword words, quoted ones with their quotes. Thesaurus and subheading nodes,
  // comparisons and wide INs go in as their display text, history references, literals and
  // operators add nothing, and any other IN gives only its left side.
  void Collect(int i, std::vector<std::string>* out) {
    const Node& n = N(i);
    switch (n.t) {
      case NT::Word:
        if (n.stop == 0) out->push_back(n.quoted ? "\"" + n.text + "\"" : n.text);
        return;
      case NT::Thes:
      case NT::Subhead:
        out->push_back(TrimRight(Display(i, false)));
        return;
      case NT::Hist:
      case NT::Literal:
      case NT::Op:
        return;
      case NT::Infix:
        if (n.op == '=' || (n.op == 'I' && n.wideIndex)) {
          out->push_back(TrimRight(Display(i, false)));
          return;
        }
        if (n.op == 'I') {  // its right operand names fields
          Collect(n.kids[0], out);
          return;
        }
        break;
      default:
        break;
    }
    for (int k : n.kids) Collect(k, out);
  }
};

// A new handle of this category holding s with its terminating NUL, returned unlocked.
mmHandle TextHandle(const std::string& s) {
  void* at = nullptr;
  mmHandle h = CoreHandleCreate(&at, s.c_str(), static_cast<uint32_t>(s.size() + 1), cFP_CATEGORY);
  mmUnlock(h);
  return h;
}

// Its constructor sets up the shared operator table from the database configuration, and Activate
// opens the database parts the Translator reads. Parse fills results_ with elements for each
// statement and its sub-searches, and SkiptoElement hands them out. TranslateSearch runs the same
// Translator with g_targetNames set.
class FindParserImpl final : public FindParser {
 public:
  // Once the database activates, every row is enabled and then some are turned off by opcode.
  // Without configuration, or without the "!01" item, the thesaurus, explode, "/", ALL, NONE and
  // TREE rows go; with "!01" and a "D08" depth of 0, only "/", ALL and NONE go. "{" stays on only
  // under CoreDebug. As the table is shared, the parser built last decides for every parser.
  FindParserImpl(mmHandle database, bool split, bool multi) : dbHandle_(database), split_(split), multi_(multi) {
    EnsureOps();
    VDB* db = database != mmHNULL ? static_cast<VDB*>(mmLock(database)) : nullptr;
    if (db != nullptr && db->Activate()) {
      Config* di = db->DI;
      for (OpEntry& o : g_ops) o.enabled = true;
      if (di != nullptr) {
        ConfigActivate(di);
        if (ConfigGetItemLength(di, "ILSOPERATOR") < 0) {
          std::string names;
          // The default item lists the names from AND through NONE, separated by blanks; EXACT and
          // the empty row are not written.
          for (int e = 0; e <= eNONE; e++) names += std::string(e ? " " : "") + kDefaultOps[e].name;
          ConfigStoreItem(di, "ILSOPERATOR", names.c_str(), static_cast<uint32_t>(names.size() + 1));
        }
        if (ConfigGetItemLength(di, "!01") >= 0) {
          subDepth_ = static_cast<uint32_t>(ConfigGetNumericValue(di, "D08", 0));
          if (subDepth_ == 0) Disable("/12");
        } else {
          Disable("tE/12T");
        }
        convert_ = ConfigGetNumericValue(di, "CORE.ConvertToPreI3DXP", 0) == 1;
        ConfigDeActivate(di);
      } else {
        Disable("tE/12T");
      }
      if (CoreDebug == 0) Disable("{");
      db->DeActivate();
    }
    if (database != mmHNULL) mmUnlock(database);
  }

  // Only the first activation locks the database and activates it, with its field table, thesaurus
  // parts and stopwords. dbActive_ records that this succeeded, so the last DeActivate undoes it
  // in reverse order.
  uint32_t Activate() override {
    if (CoreActivateFirst(this)) {
      db_ = dbHandle_ != mmHNULL ? static_cast<VDB*>(mmLock(dbHandle_)) : nullptr;
      if (db_ != nullptr && db_->Activate()) {
        dbActive_ = true;
        if (db_->Fields) db_->Fields->Activate();
        if (db_->Thes) {
          db_->Thes->Activate();  // and the parts the statements read
          if (db_->Thes->Detail) db_->Thes->Detail->Activate();
          if (db_->Thes->Subheads) db_->Thes->Subheads->Activate();
        }
        if (db_->Stopwords) db_->Stopwords->Activate();
      }
    }
    return ActivateCount;
  }
  // The last deactivation also drops the last translation and frees every result handle.
  uint32_t DeActivate() override {
    if (CoreDeActivateLastText(this, "uip->ActivateCount > 0")) {
      if (dbActive_) {
        if (db_->Stopwords) db_->Stopwords->DeActivate();
        if (db_->Thes) {
          if (db_->Thes->Subheads) db_->Thes->Subheads->DeActivate();
          if (db_->Thes->Detail) db_->Thes->Detail->DeActivate();
          db_->Thes->DeActivate();
        }
        if (db_->Fields) db_->Fields->DeActivate();
        db_->DeActivate();
        dbActive_ = false;
      }
      if (db_ != nullptr) mmUnlock(dbHandle_);
      db_ = nullptr;
      translated_.clear();
      FreeResults();
    }
    return ActivateCount;
  }
  void Destroy() override {
    if (ActivateCount != 0) {
      CoreAssertText(false, "uip->ActivateCount == 0");
      return;
    }
    FreeResults();
    CoreObjectEnd(this);
  }

  // With multi_, the text is split at each ";" outside double quotes. For each statement the
  // sub-searches come first, each translated without splitting, with failures skipped, and flagged
  // 1; the statement itself follows, flagged 0. So "cat and dog" gives "cat", "dog", then "cat and
  // dog". On failure the error offset is moved by the statement's start, and elements from earlier
  // statements remain.
  bool Parse(const char* text, SearchError* error) override {
    if (ActivateCount == 0) {
      CoreAssertText(false, "uip->ActivateCount > 0");
      return false;
    }
    SearchError scratch{};
    if (error == nullptr) error = &scratch;
    *error = {0, 0, 0};
    g_error = error;
    FreeResults();
    // A null text is an empty statement, which fails with fpEMPTY.
    std::string all = text != nullptr ? text : "";
    size_t at = 0;
    while (true) {
      size_t end = all.size();
      if (multi_) {
        bool q = false;
        for (size_t k = at; k < all.size(); k++) {
          if (all[k] == '"') q = !q;
          if (!q && all[k] == ';') {
            end = k;
            break;
          }
        }
      }
      std::string stmt = all.substr(at, end - at);
      std::string display, dxp;
      std::vector<std::string> subs;
      if (!TranslateOne(stmt, &display, &dxp, &subs, error)) {
        if (at > 0) error->Offset += static_cast<int32_t>(at);
        g_error = nullptr;
        return false;
      }
      for (const std::string& s : subs) {
        std::string d2, x2;
        SearchError ignored{};
        if (TranslateOne(s, &d2, &x2, nullptr, &ignored, false)) Append(d2, x2, 1);
      }
      Append(display, dxp, 0);
      if (end >= all.size()) break;
      at = end + 1;
    }
    g_error = nullptr;
    return true;
  }

  uint32_t CountSearchElements() override { return static_cast<uint32_t>(results_.size()); }

  // Hands out handles made by mmDuplicate, while the stored ones stay with the parser until
  // FreeResults. An index past the end asserts and returns null handles.
  bool SkiptoElement(uint32_t n, SearchElement* element) override {
    if (n >= results_.size()) {
      CoreAssertText(false, "Which < _parsedata->nmResults");
      if (element) *element = {mmHNULL, mmHNULL, 0};
      return false;
    }
    const SearchElement& r = results_[n];
    element->Display = r.Display != mmHNULL ? mmDuplicate(r.Display) : mmHNULL;
    element->Dxp = r.Dxp != mmHNULL ? mmDuplicate(r.Dxp) : mmHNULL;
    element->SubSearch = r.SubSearch;
    return true;
  }

  // An empty name puts back the built-in names and leaves enabled rows as they are. Any other name
  // reads "ILSOPERATOR.<name>", which needs at least one name per row, each 1 to cFP_NAME_MAX
  // bytes. The names are stored folded to upper case, while the empty last row keeps its name, and
  // on failure the table is unchanged.
  bool SetOperatorLanguage(const char* language) override {
    std::string lang = language != nullptr ? language : "";
    if (lang == language_) return true;
    if (lang.empty()) {
      // The built-in names, whatever the configuration holds.
      for (size_t e = 0; e < cFP_OPERATORS; e++) std::memcpy(g_ops[e].name, kDefaultOps[e].name, sizeof g_ops[e].name);
      language_.clear();
      return true;
    }
    std::vector<std::string> names;
    if (!ReadNames("ILSOPERATOR." + lang, &names) || names.size() < cFP_OPERATORS) return false;
    for (size_t e = 0; e < cFP_OPERATORS; e++)
      if (names[e].empty() || names[e].size() > cFP_NAME_MAX) return false;
    for (size_t e = 0; e + 1 < cFP_OPERATORS; e++) std::strcpy(g_ops[e].name, Upper(names[e]).c_str());
    // Only the first 18 bytes of the language name are kept.
    language_ = lang.substr(0, 18);
    return true;
  }

  const char* GetOperatorLanguage() override { return language_.c_str(); }

  // When the target language differs from the current one, its names come from configuration row
  // by row, falling back to the built-in names (for the default language) or to the current ones.
  // For the current language they are the current names in lower case. The statement is parsed
  // with `fromLanguage`'s names and displayed with the target's, and then the parsing language is
  // restored. The result is empty on failure and stays valid until the next call or the last
  // DeActivate.
  const char* TranslateSearch(const char* statement, const char* fromLanguage, const char* toLanguage) override {
    translated_.clear();
    std::string to = toLanguage != nullptr ? toLanguage : "";
    std::vector<std::string> target(cFP_OPERATORS);
    if (to != language_) {
      std::vector<std::string> names;
      ReadNames(to.empty() ? "ILSOPERATOR" : "ILSOPERATOR." + to, &names);
      for (size_t e = 0; e < cFP_OPERATORS; e++) {
        // The last row always takes its fallback.
        bool usable = e < names.size() && !names[e].empty() && names[e].size() <= cFP_NAME_MAX && e + 1 < cFP_OPERATORS;
        target[e] = usable ? names[e] : (to.empty() ? kDefaultOps[e].name : g_ops[e].name);
      }
    } else {
      for (size_t e = 0; e < cFP_OPERATORS; e++) target[e] = Lower(g_ops[e].name);
    }
    std::string saved = language_;
    bool switched = false;
    if (fromLanguage != nullptr) {
      switched = SetOperatorLanguage(fromLanguage);
      // A source language that cannot be set gives an empty result.
      if (!switched) return translated_.c_str();
    }
    g_targetNames = &target;
    std::string display, dxp;
    SearchError scratch{};
    SearchError* keep = g_error;
    bool ok = TranslateOne(statement != nullptr ? statement : "", &display, &dxp, nullptr, &scratch, false);
    g_targetNames = nullptr;
    g_error = keep;
    if (ok) {
      translated_ = display;
    } else {
      NativeDebug("\nAttempt to translate invalid search:\"%s\"", statement != nullptr ? statement : "");
    }
    if (switched) SetOperatorLanguage(saved.empty() ? nullptr : saved.c_str());
    return translated_.c_str();
  }

 private:
  mmHandle dbHandle_;
  VDB* db_ = nullptr;
  bool dbActive_ = false;
  uint32_t subDepth_ = 0;
  bool split_;
  bool multi_;
  bool convert_ = false;
  std::string language_;
  std::string translated_;
  std::vector<SearchElement> results_;

  static void Disable(const char* opcodes) {
    for (OpEntry& o : g_ops)
      if (o.name[0] != 0 && std::strchr(opcodes, o.op) != nullptr) o.enabled = false;
  }

  // Uses the active database or, failing that, the one behind the handle, activating it for the
  // read when it is not active. The item is split at blanks, with runs of blanks counting as one.
  // Returns true whenever the item exists, even if it holds no names.
  bool ReadNames(const std::string& tag, std::vector<std::string>* names) {
    names->clear();
    VDB* db = db_ != nullptr ? db_ : (dbHandle_ != mmHNULL ? static_cast<VDB*>(mmGetPtr(dbHandle_)) : nullptr);
    if (db == nullptr) return false;
    bool own = db->ActivateCount == 0;
    if (own && !db->Activate()) return false;
    bool found = false;
    if (db->DI != nullptr) {
      ConfigActivate(db->DI);
      const char* v = ConfigGetItem(db->DI, tag.c_str());
      if (v != nullptr) {
        found = true;
        std::string s = v;
        size_t at = 0;
        while (at < s.size()) {
          while (at < s.size() && s[at] == ' ') at++;
          if (at >= s.size()) break;
          size_t e = s.find(' ', at);
          names->push_back(s.substr(at, e == std::string::npos ? std::string::npos : e - at));
          if (e == std::string::npos) break;
          at = e + 1;
        }
      }
      ConfigDeActivate(db->DI);
    }
    if (own) db->DeActivate();
    return found;
  }

  // The limit of history count plus one lets a statement refer to any existing search, and the
  // Translator sees the database only while it is active. A DXP too large to lock fails with
  // fpBEYOND_HISTORY after SetError(6). With convert_ the DXP is replaced by DxpNormalise's
  // result, and a failure there gives fpOPERAND.
  bool TranslateOne(const std::string& stmt, std::string* display, std::string* dxp, std::vector<std::string>* subs,
                    SearchError* error, bool split = true) {
    Translator t(dbActive_ ? db_ : nullptr, 1, SrchHistGetCount() + 1, split && split_ && subs != nullptr, subDepth_);
    if (!t.Run(stmt, display, dxp, subs)) {
      *error = t.err;
      return false;
    }
    if (dxp->size() + 1 > mmMaxLockSize()) {
      SetError(6);
      *error = {0, 0, fpBEYOND_HISTORY};
      return false;
    }
    if (convert_) {
      mmHandle older = DxpNormalise(dxp->c_str(), static_cast<uint32_t>(dxp->size()), dbHandle_);
      if (older == mmHNULL) {
        *error = {0, 0, fpOPERAND};
        return false;
      }
      *dxp = static_cast<const char*>(mmGetPtr(older));
      mmFree(older);
    }
    return true;
  }

  // An empty display gets no handle, while the DXP always gets one.
  void Append(const std::string& display, const std::string& dxp, int32_t flag) {
    results_.push_back({display.empty() ? mmHNULL : TextHandle(display), TextHandle(dxp), flag});
  }

  void FreeResults() {
    for (SearchElement& r : results_) {
      if (r.Display != mmHNULL) mmFree(r.Display);
      if (r.Dxp != mmHNULL) mmFree(r.Dxp);
    }
    results_.clear();
  }
};

}  // namespace

// Both factories pass the same three settings to FindParserImpl: the database handle, whether
// sub-searches are produced, and whether ";" separates statements.
FindParser* UIFindParserPtrCreate(void* object, mmHandle database, bool splitTerms, bool multiStatement) {
  return CorePtrConstruct<FindParserImpl>(object, database, splitTerms, multiStatement);
}

mmHandle UIFindParserCreate(mmHandle database, bool splitTerms, bool multiStatement) {
  return CoreObjectCreate<FindParserImpl>(cFP_CATEGORY, database, splitTerms, multiStatement);
}

// Needs no parser and reads no operator table, only the reformatting rules.
std::vector<bool> FPTermBytes(const std::string& statement) { return Translator::TermBytes(statement); }

// The current name of row `index`, which may come from a configured language, or "" past the end.
const char* FPOperatorName(uint32_t index) {
  EnsureOps();
  return index < cFP_OPERATORS ? g_ops[index].name : "";
}
