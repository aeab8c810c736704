// Request PDUs of the test client (Init, Search, Present, Scan) and the postfix query parsers
// that turn a query text into a type-1 or type-101 RPN structure.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "zprobe/zclient.h"

namespace zprobe {

namespace {

// Pool size passed to initdir for every request tree built in this file.
constexpr int kPoolNodes = 32;

// A primitive child holding a copy of the text (the copy lives in the tree's pool).
BerDirectory* add_text(BerDirectory* parent, unsigned tag, unsigned cls, const std::string& text) {
  // A null parent yields null, so the result of a failed add_cons can be handed straight in, as
  // zinitreq and zsearchreq do, and the failure surfaces here.
  if (!parent) return nullptr;
  unsigned char* buf = dir_alloc(parent, static_cast<long>(text.size()));
  if (!buf) return nullptr;
  std::memcpy(buf, text.data(), text.size());
  return add_prim(parent, tag, cls, buf, static_cast<long>(text.size()));
}

// The tree encoded, with its pool freed; empty when building failed on the way.
std::vector<unsigned char> finish(BerDirectory* root, bool ok) {
  std::vector<unsigned char> out;
  if (ok) {
    // The tree is encoded and traced only when every step succeeded; on failure the caller gets an
    // empty vector.
    out = bld_ber(root);
    ztrace_dir(root);
  }
  // The pool is freed on both paths, so the returned bytes are the only thing that outlives the
  // call.
  freedir(root);
  return out;
}

// Each comma-separated name becomes a tag-105 child of one constructed list. Blanks after a comma
// are skipped, but blanks before the first name and before a comma are kept. A null list sends one
// empty name, and "a," sends "a" and "".
bool add_database_names(BerDirectory* parent, unsigned tag, const char* names) {
  BerDirectory* list = add_cons(parent, tag, kContext);
  if (!list) return false;
  std::string all = names ? names : "";
  size_t pos = 0;
  for (;;) {
    size_t comma = all.find(',', pos);
    std::string name = all.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    if (!add_text(list, 105, kContext, name)) return false;
    if (comma == std::string::npos) break;
    pos = comma + 1;
    while (pos < all.size() && all[pos] == ' ') ++pos;
  }
  return true;
}

bool equals_ignoring_case(const std::string& a, const char* b) {
  // Only `a` is lowered, so `b` must already be lower case; every caller passes a lower-case
  // literal.
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Reads leading digits only and stops at the first other character. Empty text gives 0, and a
// value past INT32_MAX is clamped, e.g. "99999999999" gives INT32_MAX.
int32_t to_number(const std::string& digits) {
  long long v = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

// A distance or unit of a proximity operator: digits alone, at most INT32_MAX; anything
// else refuses the query, saying why, rather than sending a number the user did not type.
bool prox_number(const ZToken& tok, const char* what, const std::string& text, int32_t* out) {
  long long v = 0;
  bool ok = !text.empty();
  for (char c : text) {
    // The bound is checked after each digit, so v stays small enough that the next step cannot
    // overflow long long.
    ok = ok && std::isdigit(static_cast<unsigned char>(c)) && (v = v * 10 + (c - '0')) <= INT32_MAX;
    if (!ok) break;
  }
  if (!ok) {
    // The message picks a reason: "12345678901" is too large, "-3" is negative, and "3a" is not a
    // number.
    const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
    const bool negative = text.size() > 1 && text[0] == '-' && text.find_first_not_of("0123456789", 1) == std::string::npos;
    const char* why = digits ? "is too large" : negative ? "is negative" : "is not a number";
    std::printf("The %s '%s' of %s %s.\n", what, text.c_str(), tok.text.c_str(), why);
    zlogf("The %s '%s' of %s %s.\n", what, text.c_str(), tok.text.c_str(), why);
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// One attribute pair; add_attributes sends type at tag 120 and value at tag 121.
struct Attribute {
  int32_t type, value;
};

// Splits a term's trailing "/use/structure/truncation" suffix into attributes (types 1, 4
// and 5); a term without one gets position attribute 3 = 3. A quoted term loses its quotes.
std::string term_attributes(const std::string& token, std::vector<Attribute>* attrs) {
  // Walks back over the trailing run of digits and slashes; the first slash in that run starts the
  // suffix. For "a/b/2" the run is "/2", so the term is "a/b" with attribute 1 = 2.
  size_t run = token.size();
  while (run > 0 && (std::isdigit(static_cast<unsigned char>(token[run - 1])) || token[run - 1] == '/'))
    --run;
  size_t slash = token.find('/', run);
  std::string term = token;
  attrs->clear();
  if (slash != std::string::npos) {
    term = token.substr(0, slash);
    static const int32_t kTypes[] = {1, 4, 5};
    // Values map to types 1, 4 and 5 in order, and an empty value is skipped without losing its
    // place. "cat/21/1/1" gives 1=21, 4=1, 5=1, while "cat//1" gives only 4=1.
    size_t pos = slash;
    for (int32_t type : kTypes) {
      if (pos == std::string::npos || pos >= token.size()) break;
      size_t next = token.find('/', pos + 1);
      std::string value = token.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      if (!value.empty()) attrs->push_back({type, to_number(value)});
      pos = next;
    }
  }
  // Also reached when every value was empty, as with "cat/".
  if (attrs->empty()) attrs->push_back({3, 3});
  // The opening quote and the first quote after it are removed; text after that quote stays in the
  // term.
  if (!term.empty() && term[0] == '"') {
    term.erase(0, 1);
    size_t close = term.find('"');
    if (close != std::string::npos) term.erase(close, 1);
  }
  return term;
}

bool add_attributes(BerDirectory* apt, const std::vector<Attribute>& attrs) {
  // A tag-44 list holding one universal sequence per attribute.
  BerDirectory* list = add_cons(apt, 44, kContext);
  if (!list) return false;
  for (const Attribute& a : attrs) {
    BerDirectory* elem = add_cons(list, 16, kUniversal);
    if (!add_int32(elem, 120, kContext, a.type) || !add_int32(elem, 121, kContext, a.value))
      return false;
  }
  return true;
}

const char* token_name(int type) {
  static const char* const kNames[] = {"AND", "OR", "NOT", "OPERAND", "NEAR", "WITHIN"};
  // Any type outside 0..kTokWithin is logged as "?".
  return type >= 0 && type <= kTokWithin ? kNames[type] : "?";
}

// Links the postfix tokens into a tree: returns the index of the first token of the subtree
// that ends at `idx`, or -1.
int link_nodes(std::vector<ZToken>& t, int idx) {
  if (idx < 0) return -1;
  // Token order is postfix. For an operator, the right operand's subtree ends just before the
  // operator, and the left operand's subtree ends just before the right one starts.
  if (t[idx].type == kTokOperand) return idx;
  // An operator needs at least two tokens before it; "a and" fails here.
  if (idx < 2) {
    zlogf("got an operator with fewer than 2 operands\n");
    return -1;
  }
  int right_start = link_nodes(t, idx - 1);
  if (right_start < 0) return -1;
  // The right subtree took every earlier token, so nothing is left for the left operand.
  if (right_start < 1) {
    zlogf("got an operator with fewer than 2 operands\n");
    return -1;
  }
  int left_start = link_nodes(t, right_start - 1);
  if (left_start < 0) return -1;
  // For "a b and", right = 1 and left = 0, and the call returns 0. For "a b c and" it returns 1,
  // which build_query rejects because "a" is left over.
  t[idx].right = idx - 1;
  t[idx].left = right_start - 1;
  return left_start;
}

bool zrpn(BerDirectory* parent, const std::vector<ZToken>& t, int idx) {
  const ZToken& tok = t[idx];
  // Relies on the left and right indexes that link_nodes set; it recurses left then right.
  if (tok.type == kTokOperand) {
    BerDirectory* op = add_cons(parent, 0, kContext);
    if (!op) return false;
    const std::vector<std::string>& names = zresult_set_names();
    // A word equal to a result-set name recorded by an earlier search goes as a result-set
    // reference (tag 31), not as a term.
    if (std::find(names.begin(), names.end(), tok.text) != names.end())
      return add_text(op, 31, kContext, tok.text) != nullptr;
    BerDirectory* apt = add_cons(op, 102, kContext);
    std::vector<Attribute> attrs;
    std::string term = term_attributes(tok.text, &attrs);
    return apt && add_attributes(apt, attrs) && add_text(apt, 45, kContext, term);
  }
  BerDirectory* rpnop = add_cons(parent, 1, kContext);
  if (!rpnop || !zrpn(rpnop, t, tok.left) || !zrpn(rpnop, t, tok.right)) return false;
  BerDirectory* oper = add_cons(rpnop, 46, kContext);
  if (!oper) return false;
  // AND, OR and NOT are sent as an empty primitive whose tag is the token's type number.
  if (tok.type == kTokAnd || tok.type == kTokOr || tok.type == kTokNot)
    return add_prim(oper, static_cast<unsigned>(tok.type), kContext, nullptr, 0) != nullptr;
  // Defaults used when the parameters omit a part: "within/10" gives distance 10 and unit 2, and
  // "near" or "near//" gives 1 and 2.
  int32_t distance = 1, unit = 2;
  size_t slash = tok.params.find('/');
  std::string d = tok.params.substr(0, slash);
  if (!d.empty() && !prox_number(tok, "distance", d, &distance)) return false;
  if (slash != std::string::npos && slash + 1 < tok.params.size() &&
      !prox_number(tok, "unit", tok.params.substr(slash + 1), &unit))
    return false;
  BerDirectory* prox = add_cons(oper, 3, kContext);
  BerDirectory* known = nullptr;
  // WITHIN differs from NEAR only in the third field (1 rather than 0); the unit goes inside the
  // tag-5 constructed child.
  if (!prox || !add_int32(prox, 1, kContext, 0) || !add_int32(prox, 2, kContext, distance) ||
      !add_int32(prox, 3, kContext, tok.type == kTokWithin ? 1 : 0) ||
      !add_int32(prox, 4, kContext, 2) || !(known = add_cons(prox, 5, kContext)))
    return false;
  return add_int32(known, 1, kContext, unit) != nullptr;
}

// Shared by both query types: tokens, classification, linking and the RPN query element.
bool build_query(BerDirectory* parent, const std::string& query, bool type101) {
  std::vector<std::string> words;
  if (!ztoken(query, &words)) {
    zlogf("Query has more than %d terms and operators\n", kMaxQueryTokens);
    return false;
  }
  if (words.empty()) {
    zlogf("No query provided\n");
    return false;
  }
  std::vector<ZToken> t(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    ZToken& tok = t[i];
    tok.text = words[i];
    std::string word = words[i];
    // Only type-101 queries split "near/5/3" into word and parameters; tok.text keeps the whole
    // word so an operand keeps its attribute suffix.
    if (type101) {
      size_t slash = word.find('/');
      if (slash != std::string::npos) {
        tok.params = word.substr(slash + 1);
        word.resize(slash);
      }
    }
    if (equals_ignoring_case(word, "and")) tok.type = kTokAnd;
    else if (equals_ignoring_case(word, "or")) tok.type = kTokOr;
    else if (equals_ignoring_case(word, "not")) tok.type = kTokNot;
    else if (type101 && equals_ignoring_case(word, "near")) tok.type = kTokNear;
    else if (type101 && equals_ignoring_case(word, "within")) tok.type = kTokWithin;
    else tok.type = kTokOperand;
    // An operand's slash belongs to its attributes, so the split parameters are dropped.
    if (tok.type == kTokOperand) tok.params.clear();
    zlogf("node[%d].type=%s, .term='%s'\n", static_cast<int>(i), token_name(tok.type),
          tok.text.c_str());
  }
  int last = static_cast<int>(t.size()) - 1;
  int first = link_nodes(t, last);
  // The whole token list must form one tree that starts at token 0; any other result means tokens
  // were left over or the linking failed.
  if (first != 0) {
    zlogf("Ill formed query, LinkNodes returned %d\n", first);
    return false;
  }
  zlogf("building type-1 query\n");
  // The query element is tagged 101 or 1, and the bib-1 attribute set OID comes before the RPN
  // tree.
  BerDirectory* q = add_cons(parent, type101 ? 101 : 1, kContext);
  return q && add_oid(q, 6, kUniversal, kOidBib1) && zrpn(q, t, last);
}

}  // namespace

std::vector<std::string>& zresult_set_names() {
  // Shared for the whole run: zsearchreq adds each successful result-set name, and zrpn checks
  // operands against the list.
  static std::vector<std::string> names;
  return names;
}

// Splits at blanks. A token starting with a quote runs to the closing quote and then on to the
// next blank, so `"big cat"/4 and dog` gives three tokens. An unclosed quote takes the rest of the
// line.
bool ztoken(const std::string& query, std::vector<std::string>* tokens) {
  tokens->clear();
  size_t i = 0, n = query.size();
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (i < n) {
    while (i < n && blank(query[i])) ++i;
    if (i >= n) break;
    size_t start = i;
    if (query[i] == '"') {
      size_t close = query.find('"', i + 1);
      i = close == std::string::npos ? n : close + 1;
    }
    while (i < n && !blank(query[i])) ++i;
    // The check comes before the push, so exactly kMaxQueryTokens tokens still succeed.
    if (tokens->size() >= static_cast<size_t>(kMaxQueryTokens)) return false;
    tokens->push_back(query.substr(start, i - start));
  }
  return true;
}

bool ztype1query(BerDirectory* parent, const std::string& query) {
  return build_query(parent, query, false);
}

bool ztype101query(BerDirectory* parent, const std::string& query) {
  return build_query(parent, query, true);
}

std::vector<unsigned char> zinitreq(int32_t reference_id, const char* options,
                                    int32_t preferred_message_size,
                                    int32_t exceptional_record_size, const char* user,
                                    const char* password, const char* third,
                                    BerDirectory* user_information) {
  BerDirectory* root = initdir(20, kContext, kPoolNodes);
  if (!root) return {};
  bool ok = true;
  // A reference id of 0 is left out; otherwise its four in-memory bytes are sent.
  if (reference_id != 0) ok = ok && add_prim(root, 2, kContext, &reference_id, 4);
  ok = ok && add_bits(root, 3, kContext, "yy");
  ok = ok && add_bits(root, 4, kContext, options ? options : "yy");
  ok = ok && add_int32(root, 5, kContext, preferred_message_size);
  ok = ok && add_int32(root, 6, kContext, exceptional_record_size);
  // Credentials are sent only with a user name. Empty parts are skipped, so a user, no password
  // and a third part give "user/third".
  if (user && *user) {
    std::string auth = user;
    if (password && *password) auth += std::string("/") + password;
    if (third && *third) auth += std::string("/") + third;
    ok = ok && add_text(add_cons(root, 7, kContext), 26, kUniversal, auth);
  }
  ok = ok && add_text(root, 110, kContext, "1995");
  ok = ok && add_text(root, 111, kContext, kImplementationName);
  ok = ok && add_text(root, 112, kContext, "3.0");
  if (ok && user_information) ok = add_dir(root, user_information) != nullptr;
  std::vector<unsigned char> out;
  if (ok) {
    out = bld_ber(root);
    // zmask_auth runs after bld_ber, so nothing it changes in the tree reaches the encoded bytes,
    // only the trace.
    zmask_auth(root);
    ztrace_dir(root);
  }
  // The caller's tree was added last, so unlinking it means clearing the previous sibling's link,
  // or root's child when it is the only one.
  if (user_information && user_information->parent == root) {
    // The caller's tree goes back as it came.
    root->count--;
    if (user_information->prev) user_information->prev->next = nullptr;
    else root->child = nullptr;
    user_information->parent = user_information->prev = nullptr;
  }
  freedir(root);
  return out;
}

std::vector<unsigned char> zsearchreq(int32_t reference_id, int32_t small_set_upper_bound,
                                      int32_t large_set_lower_bound,
                                      int32_t medium_set_present_number,
                                      int32_t replace_indicator, const char* result_set_name,
                                      const char* database_names, const char* small_set_esn,
                                      const char* medium_set_esn, const char* record_syntax,
                                      const char* query, int query_type) {
  BerDirectory* root = initdir(22, kContext, kPoolNodes);
  if (!root) return {};
  // A null name means "default", and that is the name recorded below.
  std::string name = result_set_name ? result_set_name : "default";
  bool ok = true;
  if (reference_id != 0) ok = ok && add_prim(root, 2, kContext, &reference_id, 4);
  ok = ok && add_int32(root, 13, kContext, small_set_upper_bound);
  ok = ok && add_int32(root, 14, kContext, large_set_lower_bound);
  ok = ok && add_int32(root, 15, kContext, medium_set_present_number);
  ok = ok && add_int32(root, 16, kContext, replace_indicator);
  ok = ok && add_text(root, 17, kContext, name);
  ok = ok && add_database_names(root, 18, database_names);
  if (ok && small_set_esn) ok = add_text(add_cons(root, 100, kContext), 0, kContext, small_set_esn);
  if (ok && medium_set_esn)
    ok = add_text(add_cons(root, 101, kContext), 0, kContext, medium_set_esn);
  ok = ok && add_oid(root, 104, kContext, record_syntax ? record_syntax : kOidUsmarc);
  BerDirectory* q = ok ? add_cons(root, 21, kContext) : nullptr;
  std::string text = query ? query : "";
  if (!q) {
    ok = false;
  } else if (query_type == 1 || query_type == 100) {
    ok = ztype1query(q, text);
  } else if (query_type == 101) {
    ok = ztype101query(q, text);
  } else if (query_type == 0) {
    ok = add_text(q, 0, kContext, text) != nullptr;
  } else {
    zlogf("Unknown query type %d\n", query_type);
    ok = false;
  }
  std::vector<std::string>& names = zresult_set_names();
  // A name is recorded once, and only after its query was built, so later queries can use it as an
  // operand.
  if (ok && std::find(names.begin(), names.end(), name) == names.end()) {
    if (names.size() == names.capacity()) names.reserve(names.size() + 20);
    names.push_back(name);
  }
  return finish(root, ok);
}

std::vector<unsigned char> zpresentreq(int32_t reference_id, const char* result_set,
                                       int32_t start, int32_t count,
                                       const char* element_set_name, const char* record_syntax) {
  // Start goes at tag 30 and count at tag 29. The element set is sent only when non-empty, and a
  // null syntax falls back to kOidUsmarc.
  BerDirectory* root = initdir(24, kContext, kPoolNodes);
  if (!root) return {};
  bool ok = true;
  if (reference_id != 0) ok = ok && add_prim(root, 2, kContext, &reference_id, 4);
  ok = ok && add_text(root, 31, kContext, result_set ? result_set : "default");
  ok = ok && add_int32(root, 30, kContext, start);
  ok = ok && add_int32(root, 29, kContext, count);
  if (ok && element_set_name && *element_set_name)
    ok = add_text(add_cons(root, 19, kContext), 0, kContext, element_set_name);
  ok = ok && add_oid(root, 104, kContext, record_syntax ? record_syntax : kOidUsmarc);
  return finish(root, ok);
}

std::vector<unsigned char> zscanreq(int32_t reference_id, const char* database_names,
                                    const char* term, int32_t step_size,
                                    int32_t number_of_terms, int32_t preferred_position) {
  BerDirectory* root = initdir(35, kContext, kPoolNodes);
  if (!root) return {};
  std::vector<Attribute> attrs;
  std::string text = term_attributes(term ? term : "", &attrs);
  // Step size 78 turns into step 1, and a lone attribute gets type 127: "cat/21" becomes 127 = 21,
  // and plain "cat" becomes 127 = 3.
  if (step_size == 78) {
    step_size = 1;
    if (attrs.size() == 1) attrs[0].type = 127;
  }
  bool ok = true;
  if (reference_id != 0) ok = ok && add_prim(root, 2, kContext, &reference_id, 4);
  ok = ok && add_database_names(root, 3, database_names);
  BerDirectory* apt = ok ? add_cons(root, 102, kContext) : nullptr;
  ok = apt && add_attributes(apt, attrs) && add_text(apt, 45, kContext, text);
  ok = ok && add_int32(root, 5, kContext, step_size);
  ok = ok && add_int32(root, 6, kContext, number_of_terms);
  ok = ok && add_int32(root, 7, kContext, preferred_position);
  return finish(root, ok);
}

}  // namespace zprobe
