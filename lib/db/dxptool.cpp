// The DXP normaliser.
#include "lib/db/dxptool.h"

#include <cstring>
#include <string>
#include <vector>

#include "lib/db/vdb.h"
#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/pack/words.h"
#include "lib/util/miscutil.h"
#include "lib/util/sortlist.h"

namespace {

constexpr int cDXP_CATEGORY = 1;
constexpr uint32_t cWORD_MAX = 96;

// Copy tokens are written as they are, Counted ones with their number checked, Quoted and
// Thesaurus with their quoted text, and Phrase as a WNEAR chain; Unsupported fails the request.
enum class Kind { Quoted, Copy, Counted, Thesaurus, Unsupported, Phrase };

struct Token {
  const char* text;
  Kind kind;
};

// Searched in this order; the whole token text must be present.
const Token kTokens[] = {
    {"\"", Kind::Quoted},      {"OR(", Kind::Copy},          {"AND(", Kind::Copy},
    {"WNEAR(", Kind::Counted}, {"IN(", Kind::Copy},          {"THESAURUS(", Kind::Thesaurus},
    {"NOT(", Kind::Copy},      {"FNEAR(", Kind::Copy},       {"SNEAR(", Kind::Copy},
    {"WSEQ(", Kind::Counted},  {"QB$BITMAP(", Kind::Unsupported}, {"QB$BUFFER(", Kind::Unsupported},
    {"RECORDS(", Kind::Copy},  {"ALL", Kind::Copy},          {"PHRASE(", Kind::Phrase},
    {")", Kind::Copy},         {",", Kind::Copy},
};

// The closing quote of the quoted text opening at `at` (a backslash escapes the next
// byte), or -1 when the text ends first.
int64_t ClosingQuote(const char* s, uint32_t length, uint32_t at) {
  // For example on "a\"b" from 0, the escaped quote at 3 is skipped and 5 is returned.
  for (uint32_t i = at + 1; i < length; i++) {
    if (s[i] == '\\') {
      i++;
      continue;
    }
    if (s[i] == '"') return i;
  }
  return -1;
}

bool Letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Accented(unsigned char c) { return (c >= 0x80 && c <= 0x9A) || (c >= 0xA0 && c <= 0xA7); }
bool Digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Code page 437 letters 0x80..0x9A and 0xA0..0xA7 folded to their base letter.
char Fold(unsigned char c) {
  static const char k80[] = "CUEAAAACEEEIIIAAEAAOOOUUYOU";
  static const char kA0[] = "AIOUNNAO";
  return c <= 0x9A ? k80[c - 0x80] : kA0[c - 0xA0];
}

bool Separator(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '"' || c == '(' || c == ')' || c == '/' || c == 0xFE ||
         c == 0xFF;
}

struct Writer {
  std::string out;
  void Quoted(const std::string& text) {
    out += '"';
    out += text;
    out += '"';
  }
};

// Rewrites the phrase text between its quotes (escapes kept as written) as a WNEAR chain.
void RewritePhrase(const char* text, uint32_t length, SortedList* stopwords, Writer& w) {
  // words holds the normalised words that are not empty, and stop holds whether each one is a
  // stopword, index for index.
  std::vector<std::string> words;
  std::vector<bool> stop;
  uint32_t i = 0;
  while (i < length) {
    while (i < length && Separator(static_cast<unsigned char>(text[i]))) i++;
    uint32_t start = i;
    while (i < length && !Separator(static_cast<unsigned char>(text[i]))) i++;
    if (i == start) continue;
    char normal[cWORD_MAX + 1];
    uint32_t n = DxpNormaliseWord(text + start, i - start, normal);
    // A word whose normalised form is empty is left out of the chain.
    if (n == 0) continue;
    words.emplace_back(normal, n);
    stop.push_back(DxpIsStopword(stopwords, normal, n));
  }
  const size_t count = words.size();
  if (count == 0) {
    // Nothing survives: the phrase's own text stands as one term, without a dangling escape.
    uint32_t n = length < cWORD_MAX ? length : cWORD_MAX;
    std::string own;
    // A backslash keeps the byte it escapes, and a backslash whose byte is cut off by the 96-byte
    // limit is dropped.
    for (uint32_t k = 0; k < n; k++) {
      if (text[k] == '\\') {
        if (k + 1 >= n) break;
        own += text[k++];
      }
      own += text[k];
    }
    w.Quoted(own);
    return;
  }
  if (count == 1) {
    w.Quoted(words[0]);
    return;
  }
  size_t stops = 0;
  for (bool s : stop) stops += s ? 1 : 0;
  // For words A B C with no stopword, n is 2 and the output is WNEAR(2,WNEAR(1,"A","B"),"C"); for
  // A THE B with THE a stopword, n is 1 and the output is WNEAR(1,"A","THE","B").
  int64_t n = static_cast<int64_t>(count) - static_cast<int64_t>(stops) - 1;
  const bool single = stops == count || n == 0;
  if (single) {
    w.out += "WNEAR(1,";
  } else {
    for (int64_t k = n; k >= 1; k--) w.out += "WNEAR(" + std::to_string(k) + ",";
  }
  for (size_t k = 0; k < count; k++) {
    const bool last = k + 1 == count;
    w.Quoted(words[k]);
    // Outside single mode, a word after the first that is no stopword closes one WNEAR and lowers
    // n, unless n is already 1; the last word always writes the final ")".
    if (single || (!last && (k == 0 || n == 1 || stop[k]))) {
      w.out += last ? ")" : ",";
    } else {
      n--;
      w.out += last ? ")" : "),";
    }
  }
}

// Runs the token loop; false on text that is no DXP this normaliser reads.
bool Rewrite(const char* s, uint32_t length, SortedList* stopwords, Writer& w) {
  // Tokens must follow one another with nothing between them, so a space or a lower-case keyword
  // outside quotes matches no token and fails the request.
  uint32_t at = 0;
  while (at < length) {
    const Token* token = nullptr;
    for (const Token& t : kTokens) {
      size_t n = std::strlen(t.text);
      if (length - at >= n && std::memcmp(s + at, t.text, n) == 0) {
        token = &t;
        break;
      }
    }
    if (token == nullptr) return false;
    const uint32_t size = static_cast<uint32_t>(std::strlen(token->text));
    switch (token->kind) {
      case Kind::Copy:
        w.out += token->text;
        at += size;
        break;
      case Kind::Counted: {
        at += size;
        uint64_t value = 0;
        uint32_t digits = 0;
        while (at < length && Digit(static_cast<unsigned char>(s[at]))) {
          value = value * 10 + static_cast<uint64_t>(s[at++] - '0');
          // A count beyond 32 bits fails, and so does a count with no digit or one not followed by
          // a comma.
          if (value > 0xFFFFFFFFu) return false;
          digits++;
        }
        if (digits == 0 || at >= length || s[at] != ',') return false;
        at++;
        w.out += token->text;
        // The count is written back without leading zeros, for example WNEAR(007, becomes
        // WNEAR(7,.
        w.out += std::to_string(value) + ",";
        break;
      }
      case Kind::Quoted:
      case Kind::Thesaurus: {
        // THESAURUS( is followed by its quoted argument, copied as a term is.
        if (token->kind == Kind::Thesaurus) {
          at += size;
          if (at >= length || s[at] != '"') return false;
          w.out += token->text;
        }
        int64_t close = ClosingQuote(s, length, at);
        if (close < 0) return false;
        // The quoted text is copied with its escapes as written, and reading resumes after the
        // closing quote.
        w.Quoted(std::string(s + at + 1, static_cast<size_t>(close) - at - 1));
        at = static_cast<uint32_t>(close) + 1;
        break;
      }
      case Kind::Phrase: {
        at += size;
        if (at >= length || s[at] != '"') return false;
        int64_t close = ClosingQuote(s, length, at);
        // The phrase must be exactly PHRASE( quoted text ); its ")" is consumed here, because the
        // WNEAR chain written for it closes itself.
        if (close < 0 || static_cast<uint64_t>(close) + 1 >= length || s[close + 1] != ')') return false;
        RewritePhrase(s + at + 1, static_cast<uint32_t>(close) - at - 1, stopwords, w);
        at = static_cast<uint32_t>(close) + 2;
        break;
      }
      case Kind::Unsupported:
        return false;
    }
  }
  return true;
}

}  // namespace

bool DxpIsStopword(SortedList* list, const char* word, uint32_t length) {
  if (list == nullptr) return false;
  // At most 96 bytes of the word are looked up, in the form indexwords::StopForm gives them.
  const std::string key = indexwords::StopForm(std::string_view(word, length < cWORD_MAX ? length : cWORD_MAX), true);
  SortedListItem item{};
  return list->Seek(key.c_str(), static_cast<uint32_t>(key.size()), nullptr, &item);
}

uint32_t DxpNormaliseWord(const char* word, uint32_t length, char* out) {
  auto c = [&](uint32_t i) { return static_cast<unsigned char>(word[i]); };
  bool alphabetic = false;
  // A word is alphabetic when it holds a letter, an accented letter or a hyphen after its first
  // byte; otherwise it is read as a number.
  for (uint32_t i = 0; i < length && !alphabetic; i++)
    alphabetic = Letter(c(i)) || Accented(c(i)) || (c(i) == '-' && i > 0);
  // Escapes: the backslash goes, and with it an escaped special character.
  std::string plain;
  for (uint32_t i = 0; i < length; i++) {
    if (c(i) == '\\') {
      // For example "a\*b" becomes "ab" while "a\xb" becomes "axb": only an escaped special byte
      // goes with its backslash.
      if (i + 1 < length && std::strchr("$*:?@^[]\\\"Q", word[i + 1]) != nullptr) i++;
      continue;
    }
    plain += word[i];
  }
  uint32_t n = 0;
  auto put = [&](char ch) {
    if (n < cWORD_MAX) out[n++] = ch;
  };
  for (size_t i = 0; i < plain.size(); i++) {
    unsigned char ch = static_cast<unsigned char>(plain[i]);
    // Alphabetic words are upper-cased, their accented letters folded, the bytes '-' and $*<=>?
    // kept, and anything else dropped.
    if (alphabetic) {
      if (Letter(ch) || Digit(ch))
        put(static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch));
      else if (Accented(ch))
        put(Fold(ch));
      else if (ch == '-' || std::strchr("$*<=>?", ch) != nullptr)
        put(static_cast<char>(ch));
    } else if (Digit(ch)) {
      // Numbers keep digits, a hyphen that is not first and a point that is not last, and a
      // leading point gains a 0: ".5" gives "0.5", "3." gives "3" and "-5" gives "5".
      put(static_cast<char>(ch));
    } else if (ch == '-') {
      if (i > 0) put('-');
    } else if (ch == '.') {
      if (i + 1 == plain.size()) continue;
      if (i == 0) put('0');
      put('.');
    }
  }
  out[n] = 0;
  return n;
}

mmHandle DxpNormalise(const char* request, uint32_t length, mmHandle database) {
  // A null request reads as empty text, which rewrites to an empty result rather than an error.
  if (request == nullptr) length = 0;
  if (CoreDebug > 7) NativeDebug("\n  DXP Normalization INPUT: %.*s", static_cast<int>(length), request ? request : "");
  VDB* db = nullptr;
  SortedList* stopwords = nullptr;
  if (database != mmHNULL) {
    db = static_cast<VDB*>(mmLock(database));
    // A database that will not activate is unlocked, and the request is then rewritten without
    // stopwords.
    if (db->Activate()) {
      stopwords = db->Stopwords;
      if (stopwords != nullptr) stopwords->Activate();
    } else {
      mmUnlock(database);
      db = nullptr;
    }
  }
  Writer w;
  bool ok = Rewrite(request, length, stopwords, w);
  if (db != nullptr) {
    if (stopwords != nullptr) stopwords->DeActivate();
    db->DeActivate();
    mmUnlock(database);
  }
  if (!ok) {
    SetError(cDXP_BAD_REQUEST);
    return mmHNULL;
  }
  UtUpperCaseAscii(w.out.data());
  if (CoreDebug > 7) NativeDebug("\n  DXP Normalization OUTPUT: %s", w.out.c_str());
  void* address = nullptr;
  // The handle holds the text and its NUL in category 1 and is returned unlocked; a failed
  // allocation answers null.
  mmHandle h = CoreHandleCreate(&address, w.out.c_str(), static_cast<uint32_t>(w.out.size() + 1), cDXP_CATEGORY);
  if (h != mmHNULL) mmUnlock(h);
  return h;
}

namespace {

// An operand as written into the output: [begin, end), or nothing (it can find no record:
// it wrote nothing).
struct Written {
  // begin and end are offsets into the output string, so they stay valid as it grows; quoted marks
  // a quoted term.
  size_t begin = 0, end = 0;
  bool nothing = false;
  bool quoted = false;
};

// An operation being written: from `start` (its separating comma, when it has one) and
// `name` ("IN", "AND", ...) at `at`, then "(" and its operands.
struct Operation {
  std::string name;
  // start lies before the comma written ahead of the name and at lies after it, so cutting the
  // output back to start also drops that comma.
  size_t start = 0, at = 0;
  std::vector<Written> operands;
  bool AnyWritten() const {
    for (const Written& w : operands)
      if (!w.nothing) return true;
    return false;
  }
};

// The text of a quoted operand, its quotes and escapes taken off.
std::string Unquoted(std::string_view q) {
  std::string out;
  for (size_t i = 1; i + 1 < q.size(); i++) {
    if (q[i] == '\\' && i + 2 < q.size()) i++;
    out.push_back(q[i]);
  }
  return out;
}

// Ends the operation at the end of `out`: what it finds, as written there.
Written Close(const Operation& op, std::string& out, const std::function<bool(std::string_view)>& has) {
  const std::vector<Written>& in = op.operands;
  auto none = [&] {
    // Truncating to start removes the operation, its comma and everything written inside it.
    out.resize(op.start);
    return Written{op.start, op.start, true, false};
  };
  // The operation stands for its one operand.
  auto alone = [&](const Written& w) {
    // The name and "(" before the operand are erased and anything after it is cut, so OR("b"
    // becomes "b".
    out.erase(op.at, w.begin - op.at);
    out.resize(op.at + (w.end - w.begin));
    return Written{op.at, out.size(), false, w.quoted};
  };
  if (op.name == "OR") {
    const Written* kept = nullptr;
    size_t n = 0;
    for (const Written& w : in)
      if (!w.nothing) kept = &w, n++;
    if (n == 0) return none();
    // OR finds nothing only when every operand does; with one left of several it stands for that
    // one, and otherwise it is kept with what is left.
    if (n == 1 && in.size() > 1) return alone(*kept);
  } else if (op.name == "NOT" && in.size() == 2 && (in[0].nothing || in[1].nothing)) {
    // NOT of nothing finds nothing, and NOT with nothing to exclude is just its first operand.
    return in[0].nothing ? none() : alone(in[0]);
  } else if (op.name == "IN") {
    if (in.empty() || in[0].nothing) return none();
    std::string fields;
    for (size_t i = 1; i < in.size(); i++) {
      if (in[i].nothing) continue;  // it wrote nothing: no field to keep, nor a comma for it
      const std::string_view text(out.data() + in[i].begin, in[i].end - in[i].begin);
      const std::string field = in[i].quoted ? Unquoted(text) : std::string();
      // Unquoted operands are kept as they are; a quoted field is kept when it starts with '#' or
      // when has accepts its unquoted name.
      if (!in[i].quoted || (!field.empty() && field[0] == '#') || has(field)) fields += "," + std::string(text);
    }
    // For example IN("x","b") with b rejected finds nothing, while IN("x","#a","b") becomes
    // IN("x","#a").
    if (in.size() > 1 && fields.empty()) return none();
    out.resize(in[0].end);
    out += fields;
  } else {
    // Any other operation, AND for example, finds nothing as soon as one of its operands does.
    for (const Written& w : in)
      if (w.nothing) return none();
  }
  out.push_back(')');
  return Written{op.at, out.size(), false, false};
}

}  // namespace

std::optional<std::string> DxpForFields(std::string_view request, const std::function<bool(std::string_view)>& has) {
  const std::string asIs(request);
  std::string out;
  out.reserve(request.size());
  std::vector<Operation> open;  // a stack, not recursion: a request may nest deep
  std::vector<Written> top;
  // A comma before the next operand when one is written before it.
  auto next = [&] {
    // Commas of the request are not copied; they are written here, and only after an operand that
    // was kept.
    if (!open.empty() && open.back().AnyWritten()) out.push_back(',');
  };
  auto add = [&](const Written& w) { (open.empty() ? top : open.back().operands).push_back(w); };
  const char* s = request.data();
  const uint32_t length = static_cast<uint32_t>(request.size());
  for (uint32_t i = 0; i < length;) {
    const char c = s[i];
    if (c == '"') {
      const int64_t close = ClosingQuote(s, length, i);
      // A request this scanner cannot read is answered unchanged: an unclosed quote, a comma or
      // ")" outside any operation, an unclosed operation, or other than one top-level operand.
      if (close < 0) return asIs;
      next();
      const size_t begin = out.size();
      out.append(s + i, static_cast<size_t>(close - i + 1));
      add(Written{begin, out.size(), false, true});
      i = static_cast<uint32_t>(close + 1);
    } else if (c == ',') {
      if (open.empty()) return asIs;
      i++;
    } else if (c == ')') {
      if (open.empty()) return asIs;
      const Written w = Close(open.back(), out, has);
      open.pop_back();
      add(w);
      i++;
    } else {
      uint32_t end = i;
      while (end < length && s[end] != '(' && s[end] != ',' && s[end] != ')' && s[end] != '"') end++;
      const size_t start = out.size();
      next();
      const size_t begin = out.size();
      out.append(s + i, end - i);
      if (end < length && s[end] == '(') {
        out.push_back('(');
        open.push_back(Operation{std::string(s + i, end - i), start, begin, {}});
        i = end + 1;
      } else {
        add(Written{begin, out.size(), false, false});
        i = end;
      }
    }
  }
  if (!open.empty() || top.size() != 1) return asIs;
  // A request that finds nothing as a whole answers no value; otherwise the answer is the pruned
  // text.
  if (top[0].nothing) return std::nullopt;
  return out;
}
