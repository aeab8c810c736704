// Requests built by the client, decoded by libyaz: an independent reading of our BER.
#include <gtest/gtest.h>
#include <yaz/odr.h>
#include <yaz/oid_db.h>
#include <yaz/proto.h>
#include <yaz/querytowrbuf.h>
#include <yaz/wrbuf.h>

#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "zprobe/zclient.h"
#include "tests/support/localuser.h"
#include "tests/support/process.h"

using namespace zprobe;

namespace {

using Bytes = std::vector<unsigned char>;

// Decodes one APDU with libyaz; the whole buffer must be used.
class Yaz {
 public:
  // The ODR handle lives as long as the decoder and decode resets it before each use, so the tests
  // reassign their APDU pointer after every decode and never reuse an earlier one.
  Yaz() : odr_(odr_createmem(ODR_DECODE)) {}
  ~Yaz() { odr_destroy(odr_); }
  Z_APDU* decode(const Bytes& b) {
    // Copying into bytes_ keeps the buffer given to odr_setbuf alive even when the caller passes a
    // temporary vector, as most tests here do.
    bytes_ = b;
    odr_reset(odr_);
    odr_setbuf(odr_, reinterpret_cast<char*>(bytes_.data()), static_cast<int>(bytes_.size()), 0);
    Z_APDU* apdu = nullptr;
    // A buffer that does not hold a well-formed APDU makes z_APDU fail, and decode then returns
    // null, which the tests check with ASSERT_NE.
    if (!z_APDU(odr_, &apdu, 0, 0)) return nullptr;
    // Trailing bytes also count as failure. If an APDU ended after 60 bytes of a 65-byte buffer,
    // decode would return null, so wrong lengths or extra bytes from the builder are caught.
    if (odr_offset(odr_) != static_cast<int>(bytes_.size())) return nullptr;
    return apdu;
  }

 private:
  ODR odr_;
  Bytes bytes_;
};


// Renders a type-1 or type-101 query as PQF text so whole trees can be compared as one string. Any
// other query type leaves the buffer empty, and trailing spaces are stripped so expected strings
// need none.
std::string rpn_text(Z_Query* q) {
  WRBUF w = wrbuf_alloc();
  // Both query variants hold an RPN query in the union, so reading u.type_1 serves either.
  if (q->which == Z_Query_type_1 || q->which == Z_Query_type_101) yaz_rpnquery_to_wrbuf(w, q->u.type_1);
  std::string s = wrbuf_cstr(w);
  wrbuf_destroy(w);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Gives the dotted form of an OID for comparison with the kOid constants. A missing OID yields
// "(null)", so the assertion reports a mismatch instead of dereferencing null.
std::string oid_text(const Odr_oid* oid) {
  char buf[OID_STR_MAX];
  // The dotted string is written into buf, and the std::string is built from it before buf goes
  // out of scope.
  return oid ? oid_oid_to_dotstring(oid, buf) : "(null)";
}

// Runs each test in a fresh directory (the trace log is written to the working directory)
// with no remembered result set names.
class ZRequestTest : public testing::Test {
 protected:
  // Search requests append to the remembered result set names, and a query term equal to a
  // remembered name is sent as a result set reference. Clearing the list keeps one test's names
  // from changing another test's queries.
  void SetUp() override {
    old_ = get_current_dir_name();
    // An ASSERT in SetUp aborts the test, so nothing runs in the previous directory when chdir
    // fails.
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    zresult_set_names().clear();
  }
  void TearDown() override {
    // Every test stops tracing with zlog(666) before reading the log. Repeating it here keeps a
    // test that failed midway from leaving tracing on for the next test.
    zlog(666);
    if (chdir(old_) != 0) ADD_FAILURE();
    // get_current_dir_name returns malloc'd memory, hence free rather than delete.
    free(old_);
  }
  // Fixes reference id 0, small bound 0, large bound 1, medium count 0, replace on, database
  // "Default", and no element set names or record syntax. Only the query, its type and the result
  // set name vary. A null syntax goes out as USMARC, as a later test checks.
  Bytes search(const char* query, int type, const char* name = "1") {
    return zsearchreq(0, 0, 1, 0, 1, name, "Default", nullptr, nullptr, nullptr, query, type);
  }
  kuvztest::TempDir dir_;
  char* old_ = nullptr;
  Yaz yaz_;
};

}  // namespace

TEST_F(ZRequestTest, InitRequestBytesAndFields) {
  // With "yynnnnny" the decoded options have search, present and scan set and delSet clear. A
  // later call with no option string leaves scan clear.
  Bytes req = zinitreq(0, "yynnnnny", kPreferredMessageSize, kExceptionalRecordSize, "user",
                       "secret", nullptr, nullptr);
  const char* golden =
      "\xB4\x3F\x83\x02\x06\xC0\x84\x02\x00\xC1\x85\x02\x40\x00\x86\x03\x07\xA1\x20"
      "\xA7\x0D\x1A\x0B" "user/secret"
      "\x9F\x6E\x04" "1995" "\x9F\x6F\x0F" "UXTA z39.50 API" "\x9F\x70\x03" "3.0";
  // The length is given explicitly because the golden bytes contain a zero byte. The pieces add up
  // to 19 + 15 + 7 + 18 + 6 = 65.
  EXPECT_EQ(req, Bytes(golden, golden + 65));
  Z_APDU* apdu = yaz_.decode(req);
  ASSERT_NE(apdu, nullptr);
  ASSERT_EQ(apdu->which, Z_APDU_initRequest);
  Z_InitRequest* init = apdu->u.initRequest;
  EXPECT_EQ(init->referenceId, nullptr);
  EXPECT_TRUE(ODR_MASK_GET(init->protocolVersion, Z_ProtocolVersion_1));
  EXPECT_TRUE(ODR_MASK_GET(init->protocolVersion, Z_ProtocolVersion_2));
  EXPECT_FALSE(ODR_MASK_GET(init->protocolVersion, Z_ProtocolVersion_3));
  EXPECT_TRUE(ODR_MASK_GET(init->options, Z_Options_search));
  EXPECT_TRUE(ODR_MASK_GET(init->options, Z_Options_present));
  EXPECT_TRUE(ODR_MASK_GET(init->options, Z_Options_scan));
  EXPECT_FALSE(ODR_MASK_GET(init->options, Z_Options_delSet));
  // The two size constants must decode as these numbers.
  EXPECT_EQ(*init->preferredMessageSize, 16384);
  EXPECT_EQ(*init->maximumRecordSize, 500000);
  ASSERT_NE(init->idAuthentication, nullptr);
  ASSERT_EQ(init->idAuthentication->which, Z_IdAuthentication_open);
  EXPECT_STREQ(init->idAuthentication->u.open, "user/secret");
  EXPECT_STREQ(init->implementationName, "UXTA z39.50 API");
  EXPECT_STREQ(init->implementationId, "1995");
  EXPECT_STREQ(init->implementationVersion, "3.0");

  // A reference id goes as its four bytes; a user alone, or user, password and third part.
  int32_t ref = 0x01020304;
  // A null option string, a user without a password, and a reference id. The id is compared with
  // memcmp against the int's own memory, so its four bytes must appear in host byte order.
  Z_APDU* a = yaz_.decode(zinitreq(ref, nullptr, 1024, 2048, "only", nullptr, nullptr, nullptr));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(a->u.initRequest->referenceId, nullptr);
  ASSERT_EQ(a->u.initRequest->referenceId->len, 4);
  EXPECT_EQ(std::memcmp(a->u.initRequest->referenceId->buf, &ref, 4), 0);
  EXPECT_STREQ(a->u.initRequest->idAuthentication->u.open, "only");
  EXPECT_FALSE(ODR_MASK_GET(a->u.initRequest->options, Z_Options_scan));  // default "yy"
  // User, password and the third part are joined with '/' into the open authentication string.
  a = yaz_.decode(zinitreq(0, "yy", 1024, 2048, "u", "p", "g", nullptr));
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->u.initRequest->idAuthentication->u.open, "u/p/g");
  // A password without a user yields no idAuthentication at all.
  a = yaz_.decode(zinitreq(0, "yy", 1024, 2048, nullptr, "p", nullptr, nullptr));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->u.initRequest->idAuthentication, nullptr);
}

TEST_F(ZRequestTest, PasswordIsMaskedInDumps) {
  Bytes req = zinitreq(0, "yynnnnny", 16384, 500000, "user", "secret", nullptr, nullptr);
  // The request is parsed into a directory of BER elements, the authentication data is masked
  // there, and the directory is dumped as text. The password may then appear only as asterisks.
  BerDirectory* dir = newdir(20);
  ASSERT_TRUE(bld_dir(req.data(), static_cast<long>(req.size()), dir));
  zmask_auth(dir);
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream gathers the dump in a malloc'd buffer; buf and len are valid only after fclose,
  // which is why the text is read afterwards.
  FILE* f = open_memstream(&buf, &len);
  hex_dir(dir, 0, f);
  std::fclose(f);
  std::string text(buf, len);
  free(buf);
  freedir(dir);
  EXPECT_NE(text.find("data=user/********\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  // The bytes sent are untouched by the masking of the dump.
  EXPECT_NE(std::string(req.begin(), req.end()).find("user/secret"), std::string::npos);
  // The builder's own trace (level bit 2 with no log file open: here the log cannot be
  // created) masks it too.
  ASSERT_EQ(mkdir((dir_ / "z3950.log").c_str(), 0700), 0);
  // Whatever zlog prints on stderr when the log cannot be created there is captured and dropped so
  // it stays out of the test output.
  testing::internal::CaptureStderr();
  zlog(2);
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStdout();
  // The trace of the request goes to stdout, which is captured to check that the password is
  // masked there as well.
  zinitreq(0, "yy", 16384, 500000, "user", "secret", nullptr, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("data=user/********\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos);
}

// Queries are postfix: operands first, then the operator, matched without regard to case. A bare
// term gets @attr 3=3. In "term/a/b/c" the numbers become attribute types 1, 4 and 5 in that
// order, and an empty slot is skipped, so "cat//1" gives only 4=1. A non-numeric suffix such as
// "a/b" stays part of the term. Proximity words are operators only in type 101. "within/5" gives
// distance 5, ordered, unit 2, while "near/3/3" gives distance 3, unordered, unit 3, and bare
// "near" gives distance 1, unordered, unit 2.
TEST_F(ZRequestTest, QueriesDecodeAsRpn) {
  struct Case {
    const char* query;
    int type;
    const char* rpn;
  } cases[] = {
      {"cat", 1, "@attrset Bib-1 @attr 3=3 cat"},
      {"cat dog and", 1, "@attrset Bib-1 @and @attr 3=3 cat @attr 3=3 dog"},
      {"cat dog OR fish NOT", 1, "@attrset Bib-1 @not @or @attr 3=3 cat @attr 3=3 dog @attr 3=3 fish"},
      {"a b c and or", 1, "@attrset Bib-1 @or @attr 3=3 a @and @attr 3=3 b @attr 3=3 c"},
      {"dog/1003/1", 1, "@attrset Bib-1 @attr 1=1003 @attr 4=1 dog"},
      {"x12/4/2/1", 1, "@attrset Bib-1 @attr 1=4 @attr 4=2 @attr 5=1 x12"},
      {"cat//1", 1, "@attrset Bib-1 @attr 4=1 cat"},
      {"a/b", 1, "@attrset Bib-1 @attr 3=3 a/b"},
      {"1984", 1, "@attrset Bib-1 @attr 3=3 1984"},
      {"\"cat dog\"/4 fish and", 1, "@attrset Bib-1 @and @attr 1=4 \"cat dog\" @attr 3=3 fish"},
      {"within/5", 1, "@attrset Bib-1 @attr 1=5 within"},
      {"cat dog within/5", 101, "@attrset Bib-1 @prox 0 5 1 2 k 2 @attr 3=3 cat @attr 3=3 dog"},
      {"cat dog near/3/3", 101, "@attrset Bib-1 @prox 0 3 0 2 k 3 @attr 3=3 cat @attr 3=3 dog"},
      {"cat dog NEAR", 101, "@attrset Bib-1 @prox 0 1 0 2 k 2 @attr 3=3 cat @attr 3=3 dog"},
      {"cat dog and/x", 101, "@attrset Bib-1 @and @attr 3=3 cat @attr 3=3 dog"},
      {"cat dog and", 100, "@attrset Bib-1 @and @attr 3=3 cat @attr 3=3 dog"},
  };
  for (const Case& c : cases) {
    Bytes req = search(c.query, c.type);
    ASSERT_FALSE(req.empty()) << c.query;
    Z_APDU* apdu = yaz_.decode(req);
    ASSERT_NE(apdu, nullptr) << c.query;
    ASSERT_EQ(apdu->which, Z_APDU_searchRequest);
    Z_Query* q = apdu->u.searchRequest->query;
    // Type 100 is sent as a type-1 query; only type 101 keeps its own tag.
    EXPECT_EQ(q->which, c.type == 101 ? Z_Query_type_101 : Z_Query_type_1) << c.query;
    EXPECT_EQ(rpn_text(q), c.rpn) << c.query;
  }
}

// Reads the same proximity operator field by field: within/5 means not excluded, distance 5,
// ordered, less-than-or-equal, counted in words.
TEST_F(ZRequestTest, ProximityOperatorFields) {
  Z_APDU* apdu = yaz_.decode(search("cat dog within/5", 101));
  ASSERT_NE(apdu, nullptr);
  Z_RPNStructure* s = apdu->u.searchRequest->query->u.type_101->RPNStructure;
  ASSERT_EQ(s->which, Z_RPNStructure_complex);
  Z_Operator* op = s->u.complex->roperator;
  ASSERT_EQ(op->which, Z_Operator_prox);
  Z_ProximityOperator* prox = op->u.prox;
  ASSERT_NE(prox->exclusion, nullptr);
  EXPECT_FALSE(*prox->exclusion);
  EXPECT_EQ(*prox->distance, 5);
  EXPECT_TRUE(*prox->ordered);
  EXPECT_EQ(*prox->relationType, Z_ProximityOperator_Prox_lessThanOrEqual);
  ASSERT_EQ(prox->which, Z_ProximityOperator_known);
  EXPECT_EQ(*prox->u.known, Z_ProxUnit_word);
}

TEST_F(ZRequestTest, SearchRequestFieldsAndResultSetReferences) {
  // Arguments in order: reference id, small bound, large bound, medium count, replace flag, result
  // set name, databases, small and medium element set names, record syntax, query and type.
  Bytes req = zsearchreq(0, 0, 100000000, 2, 1, "1", "Default, other,third", "B", "F",
                         kOidSutrs, "cat", 1);
  Z_APDU* apdu = yaz_.decode(req);
  ASSERT_NE(apdu, nullptr);
  Z_SearchRequest* sr = apdu->u.searchRequest;
  EXPECT_EQ(*sr->smallSetUpperBound, 0);
  EXPECT_EQ(*sr->largeSetLowerBound, 100000000);
  EXPECT_EQ(*sr->mediumSetPresentNumber, 2);
  EXPECT_TRUE(*sr->replaceIndicator);
  EXPECT_STREQ(sr->resultSetName, "1");
  // The database list is split at commas, and the space after each comma is dropped, so " other"
  // arrives as "other".
  ASSERT_EQ(sr->num_databaseNames, 3);
  EXPECT_STREQ(sr->databaseNames[0], "Default");
  EXPECT_STREQ(sr->databaseNames[1], "other");
  EXPECT_STREQ(sr->databaseNames[2], "third");
  ASSERT_NE(sr->smallSetElementSetNames, nullptr);
  EXPECT_STREQ(sr->smallSetElementSetNames->u.generic, "B");
  EXPECT_STREQ(sr->mediumSetElementSetNames->u.generic, "F");
  EXPECT_EQ(oid_text(sr->preferredRecordSyntax), kOidSutrs);

  // The name sent is remembered: a later query term "1" names that result set.
  Z_APDU* later = yaz_.decode(search("1 dog and", 1, "2"));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(rpn_text(later->u.searchRequest->query), "@attrset Bib-1 @and @set 1 @attr 3=3 dog");
  EXPECT_EQ(oid_text(later->u.searchRequest->preferredRecordSyntax), kOidUsmarc);

  // Type 0 carries the text as it is, as [0] IMPLICIT OCTET STRING.
  Bytes t0 = search("any text", 0, "3");
  // The query is the last element of the request, so its 12 bytes (4 of header, 8 of text) end the
  // buffer.
  const char* tail = "\xB5\x0A\x80\x08" "any text";
  ASSERT_GT(t0.size(), 12u);
  EXPECT_EQ(Bytes(t0.end() - 12, t0.end()), Bytes(tail, tail + 12));
}

TEST_F(ZRequestTest, IllFormedQueriesSendNothingAndLogWhy) {
  zlog(1);
  struct Case {
    const char* query;
    int type;
    const char* log;
  } cases[] = {
      {"cat dog", 1, "Ill formed query, LinkNodes returned 1\n"},
      {"and", 1, "got an operator with fewer than 2 operands\n"},
      {"cat and", 1, "got an operator with fewer than 2 operands\n"},
      {"", 1, "No query provided\n"},
      {"   ", 101, "No query provided\n"},
      {"cat", 7, "Unknown query type 7\n"},
      {"cat dog within/abc", 101, "The distance 'abc' of within/abc is not a number.\n"},
      {"cat dog near/2/x3", 101, "The unit 'x3' of near/2/x3 is not a number.\n"},
      {"cat dog within/4294967297", 101, "The distance '4294967297' of within/4294967297 is too large.\n"},
      {"cat dog within/-1", 101, "The distance '-1' of within/-1 is negative.\n"},
      {"cat dog near/2/-x", 101, "The unit '-x' of near/2/-x is not a number.\n"},
  };
  // An ill-formed query yields an empty vector, and nothing is sent.
  for (const Case& c : cases) EXPECT_TRUE(search(c.query, c.type).empty()) << c.query;
  std::string many;
  // 101 tokens exceed the 100-entry limit named in the log message.
  for (int i = 0; i < 101; ++i) many += "w ";
  EXPECT_TRUE(search(many.c_str(), 1).empty());
  std::string longest = "w";  // 99 tokens: the longest well-formed query within the table
  // One leading term plus 49 pairs of term and "and" gives 1 + 49 × 2 = 99 tokens.
  for (int i = 0; i < 49; ++i) longest += " w and";
  EXPECT_FALSE(search(longest.c_str(), 1).empty());
  zlog(666);
  std::string log = kuvztest::ReadFile(dir_ / "z3950.log");
  for (const Case& c : cases) EXPECT_NE(log.find(c.log), std::string::npos) << c.log;
  // For the failing "cat and", the log also lists the parsed nodes.
  EXPECT_NE(log.find("node[0].type=OPERAND, .term='cat'\n"), std::string::npos);
  EXPECT_NE(log.find("node[1].type=AND, .term='and'\n"), std::string::npos);
  EXPECT_NE(log.find("Query has more than 100 terms and operators\n"), std::string::npos);
  // Names of queries that were never sent are not remembered.
  EXPECT_EQ(zresult_set_names(), std::vector<std::string>{"1"});
}

TEST_F(ZRequestTest, TraceLogIsPrivate) {
  zlog(1);
  zlogf("x\n");
  zlog(666);
  struct stat st;
  ASSERT_EQ(stat((dir_ / "z3950.log").c_str(), &st), 0);
  // The log's permission bits must be exactly 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A link planted under the log's name is not followed.
  std::string target = dir_ / "elsewhere";
  kuvztest::WriteFile(target, "keep");
  unlink((dir_ / "z3950.log").c_str());
  ASSERT_EQ(symlink(target.c_str(), (dir_ / "z3950.log").c_str()), 0);
  // Output about the refused link goes to stderr; it is captured and discarded, and the test
  // relies only on the target's content being unchanged.
  testing::internal::CaptureStderr();
  zlog(1);
  zlogf("overwrite\n");
  zlog(666);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(kuvztest::ReadFile(target), "keep");
}

// In a shared sticky folder, whatever another user put at z3950.log (a file open to all, a
// link to a file of ours, a FIFO) is neither written into, waited on nor removed: the trace is not written, and
// the message says why and where to run. A folder anyone may write is refused by the rule.
TEST_F(ZRequestTest, TraceLogNeverTouchesWhatAnotherUserLeft) {
  // The test needs a second local account and is skipped when one cannot be made.
  kuvztest::LocalUser other("kuvzoth");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  const std::string log = dir_ / "z3950.log", ours = dir_ / "ours";
  kuvztest::WriteFile(ours, "keep");
  struct Case {
    const char* what;
    mode_t folder;
    std::function<void()> plant;
    const char* message;
  };
  // The first three cases use a sticky folder open to all (01777); the last uses one writable by
  // all but not sticky (0777), which gets a different message.
  const std::vector<Case> cases = {
      {"their file", 01777, [&] { kuvztest::WriteFile(log, "theirs"); ASSERT_EQ(chmod(log.c_str(), 0666), 0); },
       "run zprobe in a folder of your own"},
      {"their link to a file of ours", 01777, [&] { ASSERT_EQ(symlink(ours.c_str(), log.c_str()), 0); },
       "run zprobe in a folder of your own"},
      {"their FIFO", 01777, [&] { ASSERT_EQ(mkfifo(log.c_str(), 0666), 0); }, "run zprobe in a folder of your own"},
      {"their file in a folder anyone may write", 0777, [&] { kuvztest::WriteFile(log, "theirs"); },
       "the trace is not written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the previous case planted so each case starts with no z3950.log.
    unlink(log.c_str());
    ASSERT_EQ(chmod(dir_.path().c_str(), c.folder), 0);
    c.plant();
    // Ownership of the planted entry passes to the other user, since the rule depends on who owns
    // it.
    ASSERT_TRUE(other.Own(log));
    testing::internal::CaptureStderr();
    zlog(1);
    zlogf("searched term\n");
    zlog(666);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    struct stat st;
    // lstat examines the link itself, so the check confirms it is still the other user's entry and
    // was not replaced.
    ASSERT_EQ(lstat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, other.uid());
    EXPECT_EQ(kuvztest::ReadFile(ours), "keep");
    // Only a regular file is read back; reading the FIFO would block with no writer on the other
    // end.
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(kuvztest::ReadFile(log), "theirs");
    }
  }
  // The last case left the folder writable by all; this restores a mode private to the test user.
  ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
}

TEST_F(ZRequestTest, PresentAndScanRequests) {
  // Arguments: reference id, result set "7", start point 3, count 3, element set "F" and the OPAC
  // record syntax.
  Z_APDU* p = yaz_.decode(zpresentreq(0, "7", 3, 3, "F", kOidOpac));
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(p->which, Z_APDU_presentRequest);
  Z_PresentRequest* pr = p->u.presentRequest;
  EXPECT_STREQ(pr->resultSetId, "7");
  EXPECT_EQ(*pr->resultSetStartPoint, 3);
  EXPECT_EQ(*pr->numberOfRecordsRequested, 3);
  ASSERT_NE(pr->recordComposition, nullptr);
  ASSERT_EQ(pr->recordComposition->which, Z_RecordComp_simple);
  EXPECT_STREQ(pr->recordComposition->u.simple->u.generic, "F");
  EXPECT_EQ(oid_text(pr->preferredRecordSyntax), kOidOpac);
  // A null element set leaves out recordComposition, and a null syntax falls back to USMARC.
  p = yaz_.decode(zpresentreq(0, "1", 1, 1, nullptr, nullptr));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->u.presentRequest->recordComposition, nullptr);
  EXPECT_EQ(oid_text(p->u.presentRequest->preferredRecordSyntax), kOidUsmarc);

  // Arguments: reference id, database, term, step size, number of terms and preferred position.
  // The term is parsed as in searches, so "dog/1003/1" gives attribute types 1 and 4.
  Z_APDU* s = yaz_.decode(zscanreq(0, "Default", "dog/1003/1", 0, 20, 10));
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->which, Z_APDU_scanRequest);
  Z_ScanRequest* sr = s->u.scanRequest;
  ASSERT_EQ(sr->num_databaseNames, 1);
  EXPECT_STREQ(sr->databaseNames[0], "Default");
  EXPECT_EQ(*sr->stepSize, 0);
  EXPECT_EQ(*sr->numberOfTermsRequested, 20);
  EXPECT_EQ(*sr->preferredPositionInResponse, 10);
  Z_AttributesPlusTerm* apt = sr->termListAndStartPoint;
  ASSERT_EQ(apt->term->which, Z_Term_general);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(apt->term->u.general->buf), apt->term->u.general->len), "dog");
  ASSERT_EQ(apt->attributes->num_attributes, 2);
  EXPECT_EQ(*apt->attributes->attributes[0]->attributeType, 1);
  EXPECT_EQ(*apt->attributes->attributes[0]->value.numeric, 1003);
  EXPECT_EQ(*apt->attributes->attributes[1]->attributeType, 4);

  // Step size 78 goes as 1, with its single attribute of type 127.
  s = yaz_.decode(zscanreq(0, "Default", "cat", 78, 5, 2));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(*s->u.scanRequest->stepSize, 1);
  Z_AttributeElement* a = s->u.scanRequest->termListAndStartPoint->attributes->attributes[0];
  EXPECT_EQ(*a->attributeType, 127);
  EXPECT_EQ(*a->value.numeric, 3);
}
