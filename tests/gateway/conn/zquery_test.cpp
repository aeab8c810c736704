// RPN to DXP: queries written as yaz PQF, encoded by libyaz and decoded by our codec, so
// each case is the query a real client sends.
#include <gtest/gtest.h>

#include <yaz/odr.h>
#include <yaz/pquery.h>
#include <yaz/proto.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "lib/util/tconfig.h"
#include "gateway/conn/zquery.h"
#include "tests/support/process.h"
#include "tests/z3950/codec/codec_fixture.h"
#include "z3950/codec/value.h"

namespace {

using namespace z3950;

const char* kMap =
    "1.2.840.10003.3.1.4 = TI\n"
    "1.2.840.10003.3.1.1003 = AU\n"
    "1.2.840.10003.3.1.21 = SU,NOSUCH\n"
    "1.2.840.10003.3.1.1016 = *F\n"
    "1.2.840.10003.3.1.62 = HIDDEN\n";

class QueryTest : public ArenaTest {
 protected:
  QueryTest() : odr_(odr_createmem(ODR_ENCODE)), parser_(yaz_pqf_create()) {
    ConfigPtrCreate(&map_);
    ConfigActivate(&map_);
    TagFileParse(&map_, kMap, static_cast<uint32_t>(std::strlen(kMap)));
    ctx_.attributeMap = &map_;
    ctx_.fields = [](const char* names, const char* quote, std::string* out) {
      static const std::set<std::string> searchable = {"TI", "AU", "SU"};
      std::string list(names), name;
      bool any = false;
      for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',') { name.push_back(list[i]); continue; }
        if (searchable.count(name) != 0) {
          if (any) out->push_back(',');
          *out += std::string(quote) + name + quote;
          any = true;
        }
        name.clear();
      }
      return any;
    };
    ctx_.storedSet = [](std::string_view name) -> const char* { return name == "old" ? "\"OLD\"" : nullptr; };
  }
  ~QueryTest() override {
    ConfigDeActivate(&map_);
    ConfigDestroy(&map_);
    yaz_pqf_destroy(parser_);
    odr_destroy(odr_);
  }

  // The DXP of a PQF query, or "diag N".
  std::string Dxp(const char* pqf) {
    odr_reset(odr_);
    Z_RPNQuery* rpn = yaz_pqf_parse(parser_, odr_, pqf);
    if (rpn == nullptr) return "bad pqf";
    Z_Query q{};
    q.which = Z_Query_type_1;
    q.u.type_1 = rpn;
    Z_Query* qp = &q;
    if (!z_Query(odr_, &qp, 0, nullptr)) return "yaz cannot encode";
    int len = 0;
    char* buf = odr_getbuf(odr_, &len, nullptr);
    std::string error;
    auto* query = static_cast<Query*>(TestCodec().Decode("Query", buf, static_cast<size_t>(len), &error));
    if (query == nullptr) return "decode: " + error;
    ctx_.diagnostic = 0;
    ctx_.diagnosticInfo.clear();
    std::string out;
    if (!QueryToDxp(&ctx_, query, &out)) return "diag " + std::to_string(ctx_.diagnostic);
    return out;
  }

  ODR odr_;
  YAZ_PQF_Parser parser_;
  Config map_{};
  QueryContext ctx_;
};

TEST_F(QueryTest, OperandsOperatorsAndProximity) {
  const struct {
    const char* pqf;
    const char* dxp;
  } cases[] = {
      {"@attr 1=4 cat", "IN(\"CAT\",\"TI\")"},
      {"cat", "\"CAT\""},
      {"@attr 1=1016 cat", "\"CAT\""},
      {"@attr 1=4 @attr 4=2 \"computer science\"", "IN(WSEQ(1,\"COMPUTER\",\"SCIENCE\"),\"TI\")"},
      {"@attr 1=4 @attr 4=6 \"computer science\"", "IN(FNEAR(\"COMPUTER\",\"SCIENCE\"),\"TI\")"},
      {"@attr 1=1003 @attr 4=101 \"smith, john\"", "IN(WSEQ(1,\"JOHN\",\"SMITH\"),\"AU\")"},
      {"@attr 4=101 \"smith,\"", "\"SMITH\""},
      {"@attr 4=101 \", john paul\"", "WSEQ(1,\"JOHN\",\"PAUL\")"},
      // Mapped fields that are not searchable drop out.
      {"@attr 1=21 birds", "IN(\"BIRDS\",\"SU\")"},
      // Wildcards stay in the word; leading punctuation goes; a single word needs no WSEQ.
      {"@attr 1=4 comput*", "IN(\"COMPUT*\",\"TI\")"},
      {"\"  ((cat)) \"", "\"CAT\""},
      // Words as the build tools index them: punctuation inside a word is dropped.
      {"\"a-b.c d\\\\e\"", "WSEQ(1,\"A-BC\",\"DE\")"},
      {"\"t\\\\\"", "\"T\""},
      {"@attr 1=4 baker's", "IN(\"BAKERS\",\"TI\")"},
      {"@attr 1=4 \"the baker's daughter\"", "IN(WSEQ(1,\"THE\",\"BAKERS\",\"DAUGHTER\"),\"TI\")"},
      {"@attr 1=4 \"baker's daught*\"", "IN(WSEQ(1,\"BAKERS\",\"DAUGHT*\"),\"TI\")"},
      {"@attr 1=1003 @attr 4=101 \"o'neill, eugene\"", "IN(WSEQ(1,\"EUGENE\",\"ONEILL\"),\"AU\")"},
      {"@attr 1=4 \"U.S.A. 1,234 3.5\"", "IN(WSEQ(1,\"USA\",\"1234\",\"3.5\"),\"TI\")"},
      {"@attr 1=4 Stra\xc3\x9f" "e", "IN(\"STRAE\",\"TI\")"},
      {"@attr 1=4 &", "IN(\"\",\"TI\")"},
      {"@and a b", "AND(\"A\",\"B\")"},
      {"@or a @not b c", "OR(\"A\",NOT(\"B\",\"C\"))"},
      {"@prox 0 2 1 2 k 2 a b", "WSEQ(2,\"A\",\"B\")"},     // at most 2 words after
      {"@prox 0 1 1 2 k 2 a b", "WSEQ(1,\"A\",\"B\")"},     // the next word
      {"@prox 0 3 0 1 k 2 a b", "WNEAR(2,\"A\",\"B\")"},    // fewer than 3 words apart
      {"@prox 0 0 0 2 k 3 a b", "SNEAR(\"A\",\"B\")"},      // one sentence
      {"@prox 0 1 0 1 k 3 a b", "SNEAR(\"A\",\"B\")"},
      {"@set old", "\"OLD\""},
      {"@and @set old @attr 1=4 new", "AND(\"OLD\",IN(\"NEW\",\"TI\"))"},
      {"@attr 2=3 @attr 3=3 @attr 5=100 @attr 6=1 @attr 4=1 x", "\"X\""},
      {"@attr 1=4 @term numeric 1999", "IN(\"1999\",\"TI\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dxp(c.pqf), c.dxp) << c.pqf;
}

// Terms T1 ... Tn joined by `op`: nested to the left ((T1 op T2) op T3) ..., to the right
// T1 op (T2 op (T3 ...)), or as a balanced tree.
enum class Shape { kLeft, kRight, kBalanced };
std::string Chain(const char* op, int n, Shape shape, int first = 1) {
  auto term = [](int i) { return "t" + std::to_string(i); };
  if (n == 1) return term(first);
  std::string pqf;
  if (shape == Shape::kLeft) {
    for (int i = 1; i < n; ++i) pqf += std::string(op) + " ";
    for (int i = 0; i < n; ++i) pqf += term(first + i) + (i + 1 < n ? " " : "");
    return pqf;
  }
  if (shape == Shape::kRight) {
    for (int i = 0; i < n; ++i) pqf += (i + 1 < n ? std::string(op) + " " : "") + term(first + i) + " ";
    pqf.pop_back();
    return pqf;
  }
  const int left = (n + 1) / 2;
  return std::string(op) + " " + Chain(op, left, shape, first) + " " + Chain(op, n - left, shape, first + left);
}

// How deep the operators of a DXP text nest (quoted text aside).
int DxpDepth(const std::string& dxp) {
  int depth = 0, deepest = 0;
  bool quoted = false;
  for (size_t i = 0; i < dxp.size(); ++i) {
    if (dxp[i] == '\\') ++i;
    else if (dxp[i] == '"') quoted = !quoted;
    else if (!quoted && dxp[i] == '(') deepest = std::max(deepest, ++depth);
    else if (!quoted && dxp[i] == ')') --depth;
  }
  return depth == 0 ? deepest : -1;
}

// The quoted terms of a DXP text, in order.
std::string DxpTerms(const std::string& dxp) {
  std::string terms;
  for (size_t at = dxp.find('"'); at != std::string::npos; at = dxp.find('"', at + 1)) {
    const size_t end = dxp.find('"', at + 1);
    terms += dxp.substr(at + 1, end - at - 1) + " ";
    at = end;
  }
  return terms;
}

// Lists of ORed (or ANDed) terms, as long as a client may send them, reach the servers as
// balanced trees of the same terms in the same order; short chains stay as they are
// nested, and ((a NOT b) NOT c) ... becomes NOT(a, OR(b, c, ...)). More than 2,000
// operators are diagnostic 6, with the reason.
TEST_F(QueryTest, LongChainsAreBalancedAndTheOperatorsBounded) {
  std::string terms;
  for (int i = 1; i <= 1000; ++i) terms += "T" + std::to_string(i) + " ";
  for (const char* op : {"@or", "@and"}) {
    for (Shape shape : {Shape::kLeft, Shape::kRight, Shape::kBalanced}) {
      SCOPED_TRACE(std::string(op) + " " + std::to_string(static_cast<int>(shape)));
      const std::string dxp = Dxp(Chain(op, 1000, shape).c_str());
      ASSERT_EQ(dxp.compare(0, op[1] == 'o' ? 3 : 4, op[1] == 'o' ? "OR(" : "AND("), 0) << dxp.substr(0, 200);
      EXPECT_EQ(DxpTerms(dxp), terms);
      EXPECT_EQ(DxpDepth(dxp), 10);
    }
  }
  EXPECT_EQ(Dxp(Chain("@or", 4, Shape::kLeft).c_str()), "OR(OR(OR(\"T1\",\"T2\"),\"T3\"),\"T4\")");
  EXPECT_EQ(Dxp(Chain("@and", 4, Shape::kRight).c_str()), "AND(\"T1\",AND(\"T2\",AND(\"T3\",\"T4\")))");
  EXPECT_EQ(DxpDepth(Dxp(Chain("@or", cDXP_KEEP_CHAIN_DEPTH + 1, Shape::kLeft).c_str())), cDXP_KEEP_CHAIN_DEPTH);
  EXPECT_EQ(DxpDepth(Dxp(Chain("@or", cDXP_KEEP_CHAIN_DEPTH + 2, Shape::kLeft).c_str())), 5);

  const std::string nots = Dxp(Chain("@not", 1000, Shape::kLeft).c_str());
  EXPECT_EQ(nots.compare(0, 12, "NOT(\"T1\",OR("), 0) << nots.substr(0, 200);
  EXPECT_EQ(DxpTerms(nots), terms);
  EXPECT_EQ(DxpDepth(nots), 11);
  EXPECT_EQ(DxpDepth(Dxp(Chain("@not", 300, Shape::kRight).c_str())), 299);  // not a chain to fold
  // A mixed chain: each run of one operator is balanced on its own.
  const std::string mixed = Dxp(("@and " + Chain("@or", 500, Shape::kLeft) + " " + Chain("@or", 500, Shape::kRight, 501)).c_str());
  EXPECT_EQ(DxpTerms(mixed), terms);
  EXPECT_EQ(DxpDepth(mixed), 10);

  EXPECT_EQ(Dxp(Chain("@or", cQUERY_MAX_OPERATORS + 1, Shape::kBalanced).c_str()).substr(0, 3), "OR(");
  EXPECT_EQ(Dxp(Chain("@or", cQUERY_MAX_OPERATORS + 2, Shape::kBalanced).c_str()), "diag 6");
  EXPECT_NE(ctx_.diagnosticInfo.find("more than 2000 operators"), std::string::npos) << ctx_.diagnosticInfo;
  EXPECT_EQ(Dxp(Chain("@prox 0 1 1 2 k 2", cQUERY_MAX_OPERATORS + 2, Shape::kBalanced).c_str()), "diag 6");
  EXPECT_EQ(DxpDepth(Dxp(Chain("@prox 0 1 1 2 k 2", 1500, Shape::kRight).c_str())), 1499);
}

TEST_F(QueryTest, RefusalsGiveTheirDiagnostic) {
  const struct {
    const char* pqf;
    int code;
  } cases[] = {
      {"@attr 2=2 cat", 117},       {"@attr 3=1 cat", 119},          {"@attr 4=7 cat", 118},
      {"@attr 5=1 cat", 120},       {"@attr 6=3 cat", 122},          {"@attr 7=1 cat", 113},
      {"@attr 1=9999 cat", 114},    {"@attr 1=62 cat", 114},         {"@set nosuch", 30},
      {"@prox 1 2 1 2 k 2 a b", 123}, {"@prox 0 2 1 3 k 2 a b", 131}, {"@prox 0 2 1 2 k 1 a b", 132},
      {"@prox 0 2 1 2 p 2 a b", 132}, {"@prox 0 1 1 2 k 3 a b", 202}, {"@and a @attr 2=5 b", 117},
      {"@prox 0 0 1 2 k 2 a b", 202}, {"@prox 0 1 0 1 k 2 a b", 202}, {"@prox 0 0 0 1 k 3 a b", 202},
      {"@prox 0 0 1 2 k 3 a b", 203},
  };
  for (const auto& c : cases) EXPECT_EQ(Dxp(c.pqf), "diag " + std::to_string(c.code)) << c.pqf;
}

// A number longer than any index term holds (84 digits) is refused as too long, never cut to
// a shorter number; one of 84 digits, or longer only by its leading zeros, goes as it is.
TEST_F(QueryTest, NumbersLongerThanAnIndexTermAreRefused) {
  const std::string n84 = "1" + std::string(83, '4');
  EXPECT_EQ(Dxp(("@attr 1=4 " + n84).c_str()), "IN(\"" + n84 + "\",\"TI\")");
  EXPECT_EQ(Dxp(("@attr 1=4 000" + n84).c_str()), "IN(\"000" + n84 + "\",\"TI\")");
  for (const std::string& term : {n84 + "0", "isbn " + n84 + "56", "4." + n84}) {
    EXPECT_EQ(Dxp(("@attr 1=4 \"" + term + "\"").c_str()), "diag 11") << term;
    EXPECT_NE(ctx_.diagnosticInfo.find(n84.substr(0, 20)), std::string::npos) << ctx_.diagnosticInfo;
  }
}

TEST_F(QueryTest, QueriesOfOtherTypesAreRefusedAndLongTermsGrow) {
  Query* q = NewValue<Query>();
  q->choiceId = Query::type_0_ID;
  q->a.type_0 = NewOcts("x");
  std::string out;
  EXPECT_FALSE(QueryToDxp(&ctx_, q, &out));
  EXPECT_EQ(ctx_.diagnostic, 107);

  // Far past any fixed operand buffer.
  std::string words;
  for (int i = 0; i < 400; ++i) words += "word" + std::to_string(i) + " ";
  const std::string dxp = Dxp(("@attr 1=4 \"" + words + "\"").c_str());
  EXPECT_EQ(dxp.rfind("IN(WSEQ(1,\"WORD0\",\"WORD1\",", 0), 0u) << dxp.substr(0, 80);
  const std::string tail = "\"WORD398\",\"WORD399\"),\"TI\")";
  EXPECT_EQ(dxp.substr(dxp.size() - tail.size()), tail);
}

TEST(TermCharset, LatinOneAndUtf8TermsInTheDatabaseCharset) {
  struct Case {
    const char* typed;
    const char* charset;
    const char* sent;
  } cases[] = {
      {"M\xfcller", "", "M\x81ller"},                     // Latin-1 into the default, code page 437
      {"M\xc3\xbcller", "PC-437", "M\x81ller"},            // UTF-8
      {"\xc3\x85ngstr\xc3\xb6m", "pc-850", "\x8fngstr\x94m"},
      {"fa\xe7" "ade", "ISO-8859-1", "fa\xe7" "ade"},
      {"fa\xc3\xa7" "ade", "ansi", "fa\xe7" "ade"},
      {"fa\xe7" "ade", "UTF-8", "fa\xc3\xa7" "ade"},
      {"\xc3\x98rsted", "PC-437", "Orsted"},               // not in the set: its base letter
      {"Stra\xc3\x9f" "e", "PC-437", "Stra\xe1" "e"},        // code page 437 has it (words drop it)
      {"Stra\xdf" "e", "", "Stra\xe1" "e"},
      {"\xc3\x98rsted", "PC-850", "\x9drsted"},
      {"\xc5\x81\xc3\xb3" "d\xc5\xba", "PC-437", "L\xa2" "dz"},
      {"a\xe2\x82\xac" "b", "PC-437", "a b"},               // no letter at all: a word break
      {"plain", "PC-437", "plain"},
      // A combining mark joins the letter before it: the precomposed letter, else the
      // letter alone; never a word break.
      {"Mu\xcc\x88ller", "PC-437", "M\x81ller"},
      {"A\xcc\x8angstro\xcc\x88m", "PC-850", "\x8fngstr\x94m"},
      {"Zu\xcc\x88rich", "ISO-8859-1", "Z\xfcrich"},
      {"Zu\xcc\x88rich", "UTF-8", "Z\xc3\xbcrich"},
      {"Dvor\xcc\x8c" "a\xcc\x81k", "PC-437", "Dvor\xa0k"}, // r with caron: not in the set
      {"\xcc\x81x \xcc\x88y", "PC-437", "x y"},               // nothing to join
      // Normalised first (NFC): a letter the set lacks is its Latin base form, in any script.
      {"Nguye\xcc\x82\xcc\x83n", "PC-437", "Nguyen"},       // two marks: one letter the set lacks
      {"Nguy\xe1\xbb\x85n", "ISO-8859-1", "Nguyen"},
      {"Ha\xcc\xa3nh", "UTF-8", "H\xe1\xba\xa1nh"},           // the set holds every letter
      {"o\xc8\x99" "ei", "PC-437", "osei"},                 // s with comma below
      {"\xc7\xab" "sei", "", "osei"},                       // o with ogonek
      {"\xef\xac\x81sh", "PC-850", "fish"},                // a ligature
      {"xi\xc7\x8eo", "PC-437", "xiao"},
      {"\xd0\x9c\xd0\xbe\xd1\x81\xd0\xba\xd0\xb2\xd0\xb0", "PC-437", "Moskva"},
      {"\xe0\xa4\x95\xe0\xa4\xbf", "PC-437", "ki"},          // a letter and its vowel sign
      {"\xce\xb1\xce\xb2", "PC-437", "\xe0" "b"},             // alpha is in the set, beta is not
      // A mark of any block joins the letter before it.
      {"mu\xe1\xb7\x80ller", "PC-437", "muller"},
      {"m\xc3\xbc\xe2\x83\x97ller", "PC-437", "m\x81ller"},
      {"mu\xef\xb8\xa0ller", "UTF-8", "muller"},
      {"\xc8\x99\xe1\xb7\x80x", "PC-437", "sx"},
      // Beyond the first plane: a letter with no Latin form (its low 16 bits are those of
      // e acute) and a sign.
      {"a\xf0\x90\x83\xa9" "b", "PC-437", "a b"},
      {"a\xf0\x9f\x98\x80" "b", "PC-437", "a b"},
      {"a\xf0\x9f\x98\x80" "b", "UTF-8", "a\xf0\x9f\x98\x80" "b"},
      // Not UTF-8 (a surrogate's bytes, a cut sequence): Latin-1.
      {"M\xfc\xc3", "PC-437", "M\x81" "A"},
      {"\xed\xa0\x80" "a", "ISO-8859-1", "\xed\xa0\x80" "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(TermInCharset(c.typed, c.charset), c.sent) << c.typed << " " << c.charset;
}

// A garbled attribute map names the line of its first bad entry; the shipped map has none.
TEST(AttributeMap, FirstBadEntryIsFoundByLine) {
  const struct {
    const char* text;
    unsigned line;
    const char* why;  // a part of the reason
  } cases[] = {
      {"# comment\n\n1.2.840.10003.3.1.4 = TI\n.1003 = AU, TI\n1.2.3.21 = \"SU\" /* note */\n", 0, ""},
      {"1.2.840.10003.3.1.4 = TI\r\n1.2.840.10003.3.1.1016 = *F\r\n", 0, ""},
      {"1.2.840.10003.3.1.4 = TI\n1.2.840.10003.3.1.1003 AU\n", 2, "no \"=\""},
      {"1.2.840.10003.3.1.4 = TI\ntitle = TI\n1.2.3 AU\n", 2, "tag \"title\""},
      {"1.2.840.10003.3.1.4 = TI\n1.2..4 = TI\n", 2, "tag"},
      {"1.2.840.10003.3.1. = TI\n", 1, "tag"},
      {"1.2.840.10003.3.1.4 =\n", 1, "value of 1.2.840.10003.3.1.4"},
      {"1.2.840.10003.3.1.4 = TI,,AU\n", 1, "value"},
      {"1.2.840.10003.3.1.4 = T\x01I\n", 1, "value"},
      {"\n\n[bib1]\n4 = TI\n", 3, "section"},
      {"# x\n1.2.840.10003.3.1.4 = TI,\\\n  AU\n1.2.840.10003.3.1.5 = TI,\\\n  A U\n", 4, "value"},
      {"\xff\xfe garbage without end", 1, "no \"=\""},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(FirstBadMapEntry(c.text, &why), c.line) << c.text;
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
  }
  std::string why;
  EXPECT_EQ(FirstBadMapEntry(kuvztest::ReadFile(kuvztest::SourceDir() + "/gateway/conn/kuvzbib1.cfg"), &why), 0u) << why;
}

}  // namespace
