// The gateway's request logic without servers: Init credentials, options and version,
// database choice, the result-set pool, record gathering with segments, and the SUTRS and
// GRS-1 records as an independent decoder (libyaz) reads them.
#include <gtest/gtest.h>

#include <yaz/odr.h>
#include <yaz/proto.h>
#include <yaz/z-grs.h>

#include <map>
#include <string>
#include <vector>

#include "gateway/conn/zassn.h"
#include "gateway/conn/zpresent.h"
#include "gateway/conn/zresult.h"
#include "tests/z3950/codec/codec_fixture.h"
#include "z3950/codec/asn1text.h"
#include "z3950/codec/value.h"

namespace {

using namespace z3950;

IdAuthentication* Open(const char* text) {
  auto* a = NewValue<IdAuthentication>();
  a->choiceId = IdAuthentication::open_ID;
  a->a.open = NewOcts(text);
  return a;
}

class InitLogic : public ArenaTest {};

// An open authentication whose octets are `text`, built in the test arena; the cases below pass
// "user/password" strings through it.
TEST_F(InitLogic, AuthenticationForms) {
  auto* idPass = NewValue<IdAuthentication>();
  idPass->choiceId = IdAuthentication::idPass_ID;
  idPass->a.idPass = NewValue<IdPass>();
  idPass->a.idPass->groupId = NewOcts("group");
  idPass->a.idPass->userId = NewOcts("carol");
  idPass->a.idPass->password = NewOcts("pw");
  auto* anon = NewValue<IdAuthentication>();
  anon->choiceId = IdAuthentication::anonymous_ID;
  auto* text = Open("dave/x/y");
  // Reuses the open form's octets under the openText choice, so the same text split is checked for
  // both choices: "dave/x/y" parts at its first slash only, leaving "x/y" as the password.
  text->choiceId = IdAuthentication::openText_ID;
  auto* other = NewValue<IdAuthentication>();
  other->choiceId = IdAuthentication::other_ID;

  // One row per authentication form: the Init's value, whether credentials count as given, the
  // user and password expected, and whether either part is over length. The last three rows mark
  // the bound: 16 characters in user or password pass, 17 in either sets tooLong while the parts
  // are still split out.
  const struct {
    const IdAuthentication* auth;
    bool given;
    const char* user;
    const char* password;
    bool tooLong;
  } cases[] = {
      {Open("alice/secret"), true, "alice", "secret", false},
      {Open("bob"), true, "bob", "", false},
      {text, true, "dave", "x/y", false},
      {idPass, true, "carol", "pw", false},
      {anon, true, "anonymous", "", false},
      {other, false, "", "", false},
      {nullptr, false, "", "", false},
      {Open("abcdefghijklmnop/1234567890123456"), true, "abcdefghijklmnop", "1234567890123456", false},
      {Open("abcdefghijklmnopq/x"), true, "abcdefghijklmnopq", "x", true},
      {Open("a/12345678901234567"), true, "a", "12345678901234567", true},
  };
  // Each row goes through CredentialsFromInit on its own; the user name labels a failing row,
  // since anonymous, other and null rows share empty passwords.
  for (const auto& c : cases) {
    const InitCredentials got = CredentialsFromInit(c.auth);
    EXPECT_EQ(got.given, c.given) << c.user;
    EXPECT_EQ(got.user, c.user);
    EXPECT_EQ(got.password, c.password) << c.user;
    EXPECT_EQ(got.tooLong, c.tooLong) << c.user;
  }
}

// With every option bit offered, only bits 0, 1, 2, 7, 8, 11, 12 and 14 come back agreed, so any
// bit the gateway starts or stops serving must be added to or removed from `expected`.
TEST_F(InitLogic, OnlyServedOptionsAreAgreedAndTheHighestVersionWins) {
  AsnBits* all = NewBits(cOPTION_BITS);
  for (int i = 0; i < cOPTION_BITS; ++i) SetAsnBit(all, i);
  bool agreed[cOPTION_BITS];
  AgreeOptions(all, agreed);
  const std::vector<int> expected = {0, 1, 2, 7, 8, 11, 12, 14};
  for (int i = 0; i < cOPTION_BITS; ++i) {
    const bool want = std::find(expected.begin(), expected.end(), i) != expected.end();
    EXPECT_EQ(agreed[i], want) << "bit " << i;
  }
  AsnBits* some = NewBits(3);  // shorter than the option string
  SetAsnBit(some, 1);
  // Bits past the short string's length count as not offered, and every entry of `agreed` is
  // rewritten: bit 0, true after the first call, is false now.
  AgreeOptions(some, agreed);
  for (int i = 0; i < cOPTION_BITS; ++i) EXPECT_EQ(agreed[i], i == 1) << "bit " << i;

  // VersionIndex gives the index of the highest set bit: none set gives 0, bits 0 and 1 give 1,
  // bits 0 to 2 give 2, and a null string gives 0 too.
  AsnBits* v = NewBits(3);
  EXPECT_EQ(VersionIndex(v), 0);
  SetAsnBit(v, 0);
  SetAsnBit(v, 1);
  EXPECT_EQ(VersionIndex(v), 1);
  SetAsnBit(v, 2);
  EXPECT_EQ(VersionIndex(v), 2);
  EXPECT_EQ(VersionIndex(nullptr), 0);
}

TEST(DatabaseChoice, NamesAgainstLabels) {
  // The last a label of another server that an earlier one offers too (in another case):
  // the first is chosen.
  const std::vector<std::string> labels = {"BOOKS", "ARTICLES", "#Z39", "#HIDDEN", "$SYS", "BOOKS", "Books"};
  const struct {
    std::vector<std::string> names;
    std::vector<uint32_t> indexes;
    bool explain;
    int diagnostic;
  } cases[] = {
      {{"books"}, {0}, false, 0},
      {{"ARTICLES", "BOOKS"}, {0, 1}, false, 0},
      {{"B*", "books"}, {0}, false, 0},            // two names, one database, added once
      {{"books", "books"}, {0}, false, 0},         // a name given twice
      {{"*S"}, {0, 1}, false, 0},                  // "#" and "$" labels never match
      {{"ir-explain-1"}, {2}, true, 0},
      {{"*"}, {}, false, 23},                      // takes the Explain database with the others
      {{"IR-Explain-1", "BOOKS"}, {}, false, 23},
      {{"BOOKS", "NOSUCH"}, {}, false, 23},
      {{"#HIDDEN"}, {}, false, 23},
      {{}, {}, false, 23},
  };
  // Names match labels without regard to case, and "*" works as a wildcard. The Explain label is
  // given as "#z39" and still finds "#Z39" at index 2, so "ir-explain-1" alone yields index 2 with
  // explain set. Diagnostic 23 comes with an empty index list, whether a name is unknown, hidden,
  // mixed with Explain, or no name is given.
  for (const auto& c : cases) {
    const DatabaseChoice got = ChooseDatabases(labels, c.names, "#z39");
    EXPECT_EQ(got.indexes, c.indexes) << (c.names.empty() ? "" : c.names[0]);
    EXPECT_EQ(got.explain, c.explain);
    EXPECT_EQ(got.diagnostic, c.diagnostic);
  }
}

// The expectations hold only with a capacity of five. s0 to s4 fill the pool, Touch makes s1 the
// oldest, and New("s5") takes s1's place, so the size stays 5. Find matches the whole name
// exactly: "S5" and the prefix "s" find nothing. Delete frees a place at once.
TEST(ResultSetPool, RecyclesTheLeastRecentlyUsedAndFindsByExactName) {
  ResultSetPool pool(2);
  EXPECT_EQ(pool.capacity(), cMIN_RESULT_SETS);
  std::vector<ResultSet*> sets;
  for (int i = 0; i < 5; ++i) sets.push_back(pool.New("s" + std::to_string(i), {"BOOKS"}, "\"X\"", i));
  pool.Touch(sets[0]);
  ResultSet* sixth = pool.New("s5", {"BOOKS"}, "\"Y\"", 9);
  EXPECT_EQ(pool.size(), 5);
  EXPECT_EQ(pool.Find("s1"), nullptr);  // the least recently used
  EXPECT_EQ(pool.Find("s0"), sets[0]);  // touched: kept, same address
  EXPECT_EQ(pool.Find("s5"), sixth);
  EXPECT_EQ(pool.Find("S5"), nullptr);
  EXPECT_EQ(pool.Find("s"), nullptr);
  pool.Delete(sets[0]);
  EXPECT_EQ(pool.Find("s0"), nullptr);
  EXPECT_EQ(pool.size(), 4);
}

// Records of `size` bytes from databases by index; diagnostics where asked.
class Gathering : public ArenaTest {
 protected:
  // One gathering call over SUTRS records with 100 bytes of room. Indexes below 5 are labelled
  // BOOKS and the rest ARTICLES. An index in `fail` sets that diagnostic and returns its result;
  // every other index gives 300 bytes of 'x'. The segment callback records each segment's size and
  // checks it against the list it is handed. The segment and diagnostic values from earlier calls
  // are cleared first.
  int Build(int count, int32_t messageSize, int segmentLimit, uint32_t first = 0) {
    BuildRequest rq;
    rq.first = first;
    rq.count = count;
    rq.syntax = kSyntaxSutrs;
    rq.messageSize = messageSize;
    rq.room = 100;
    rq.segmentLimit = segmentLimit;
    segments.clear();
    diagnostic = 0;
    return BuildNamePlusRecords(
        rq,
        [&](uint32_t index, FetchedRecord* r) {
          r->label = index < 5 ? "BOOKS" : "ARTICLES";
          if (auto it = fail.find(index); it != fail.end()) {
            r->diagnostic = it->second.first;
            return it->second.second;
          }
          r->data.assign(300, 'x');
          return 0;
        },
        [&](NamePlusRecordList* list, int n) {
          EXPECT_EQ(list->count, n);
          segments.push_back(n);
        },
        &records, &diagnostic);
  }
  // One entry per gathered record: its database name, or "-" where the record carries no name.
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    ListForEach(records, [&](void* v) {
      const auto* npr = static_cast<NamePlusRecord*>(v);
      out.push_back(npr->name ? std::string(npr->name->octs, npr->name->octetLen) : "-");
    });
    return out;
  }

  // Keyed by record index; the result is what the fetch callback returns for that index.
  std::map<uint32_t, std::pair<int, int>> fail;  // index: {diagnostic, result}
  std::vector<int> segments;
  NamePlusRecordList* records = nullptr;
  int diagnostic = 0;
};

// Three 300-byte records fit a 1000-byte message and a fourth does not. With a limit of 3 that
// gives three segments of 3 and a response holding the last record: 9 + 1 = 10.
TEST_F(Gathering, SegmentsUpToTheLimitThenTheRecordsThatFit) {
  // maxSegmentCount 4: three segments and the response.
  EXPECT_EQ(Build(10, 1000, 3), 10);
  EXPECT_EQ(segments, (std::vector<int>{3, 3, 3}));
  EXPECT_EQ(records->count, 1);

  // Without segments, gathering stops at what one message holds.
  EXPECT_EQ(Build(10, 1000, 0), 3);  // no segments: what fits
  EXPECT_TRUE(segments.empty());
  EXPECT_EQ(records->count, 3);

  // One segment of 3, then 3 more in the response: 6 in all.
  EXPECT_EQ(Build(10, 1000, 1), 6);
  EXPECT_EQ(segments, (std::vector<int>{3}));
  EXPECT_EQ(records->count, 3);

  // A record larger than the message still goes, alone.
  EXPECT_EQ(Build(2, 10, 0), 1);
}

// A result of 1 puts a surrogate diagnostic with the record's condition in its place, and
// gathering goes on. A result of -2 is fatal. On the first record it gives -1 and a non-surrogate
// diagnostic of 14. On a later record the list ends there, at two entries.
TEST_F(Gathering, DiagnosticsTakeTheRecordsPlaceAndNamesMarkEachRun) {
  fail[1] = {32, 1};
  EXPECT_EQ(Build(3, 100000, 0), 3);
  const auto* second = static_cast<NamePlusRecord*>(records->first->next->data);
  ASSERT_EQ(ChoiceIndex(second->record), NamePlusRecordContent::surrogateDiagnostic_ID);
  EXPECT_EQ(*second->record->a.surrogateDiagnostic->a.defaultFormat->condition, 32);

  fail = {{0, {14, -2}}};
  EXPECT_EQ(Build(3, 100000, 0), -1);
  EXPECT_EQ(diagnostic, 14);
  fail = {{1, {14, -2}}};
  EXPECT_EQ(Build(3, 100000, 0), 2);  // the fatal record ends the list
  EXPECT_EQ(records->count, 2);

  fail.clear();
  // Starting at index 3: 3 and 4 are BOOKS, 5 and 6 are ARTICLES, and only the first record of
  // each run of one database carries the name.
  EXPECT_EQ(Build(4, 100000, 0, 3), 4);
  EXPECT_EQ(Names(), (std::vector<std::string>{"BOOKS", "-", "ARTICLES", "-"}));
}

// Records are built as ASN.1 text, turned into BER, and read back with libyaz's decoder, so the
// gateway's encoder is checked against another implementation.
class RecordTexts : public ArenaTest {
 protected:
  RecordTexts() : odr_(odr_createmem(ODR_DECODE)) {}
  ~RecordTexts() override { odr_destroy(odr_); }
  // Asn1TextToBer converts in place: `length` goes in as the text's size and comes out as the BER
  // size, which the string is cut to.
  std::string Ber(std::string text) {
    size_t length = text.size();
    EXPECT_EQ(Asn1TextToBer(text.data(), &length), 0) << text;
    text.resize(length);
    return text;
  }
  ODR odr_;
};

// SUTRS gives one "Description: text" line per part, without the database name. GRS-1 gives one
// element per part: tag type 3, the part's tag as a string, its text as content, and metadata
// holding the database name as display name and the description as message. Quotes come through
// once, unescaped.
TEST_F(RecordTexts, SutrsAndGrs1DecodeAndKeepQuotesOnce) {
  const std::vector<RecordPart> parts = {{"TI", "Title", "The \"cat\" book"}, {"AU", "Author", "Smith, J."}};
  const std::string sutrs = Ber(SutrsText(parts, "BOOKS"));
  odr_setbuf(odr_, const_cast<char*>(sutrs.data()), static_cast<int>(sutrs.size()), 0);
  Odr_oct* text = nullptr;
  ASSERT_TRUE(z_SUTRS(odr_, &text, 0, nullptr));
  EXPECT_EQ(std::string(text->buf, text->len), "Title: The \"cat\" book\nAuthor: Smith, J.\n");

  const std::string grs = Ber(Grs1Text(parts, "BOO\"KS"));
  // The decoder is reset before the second buffer, so nothing from the SUTRS decode carries over.
  odr_reset(odr_);
  odr_setbuf(odr_, const_cast<char*>(grs.data()), static_cast<int>(grs.size()), 0);
  Z_GenericRecord* r = nullptr;
  ASSERT_TRUE(z_GenericRecord(odr_, &r, 0, nullptr));
  ASSERT_EQ(r->num_elements, 2);
  const char* names[] = {"TI", "AU"};
  for (int i = 0; i < 2; ++i) {
    const Z_TaggedElement* e = r->elements[i];
    EXPECT_EQ(*e->tagType, 3);
    ASSERT_EQ(e->tagValue->which, Z_StringOrNumeric_string);
    EXPECT_STREQ(e->tagValue->u.string, names[i]);
    ASSERT_EQ(e->content->which, Z_ElementData_string);
    EXPECT_EQ(std::string(e->content->u.string), parts[i].text);
    ASSERT_NE(e->metaData, nullptr);
    EXPECT_STREQ(e->metaData->displayName, "BOO\"KS");
    EXPECT_STREQ(e->metaData->message, parts[i].description.c_str());
  }
}

class ScanTermText : public ArenaTest {};

// Separators become hyphens; the rest is read as the build tools read index words, in the
// databases' character set: letters stay (accented ones as the base letter the index packs
// them as), characters that end a word end the term, the others are left out.
TEST_F(ScanTermText, SeparatorRunsBecomeOneHyphenAndWordsAreReadAsTheIndexHoldsThem) {
  // An empty charset leaves the default, code page 437.
  struct Case {
    std::string raw;
    int code;
    std::string out;
    std::string charset = "";
  };
  // "smith, j." gives "smith-j-": the ", " run becomes one hyphen and so does the final period.
  // 300 letters are cut to 200. A term left empty by its first character gives 228, while an empty
  // input is accepted.
  const std::vector<Case> cases = {
      {"smith, j.", 0, "smith-j-"},
      {"computer science", 0, "computer-science"},
      {" -- lead", 0, "-lead"},
      {"", 0, ""},                       // accepted, empty
      {"x/y", 0, "x"},                   // a character that ends a word ends the term
      {"/abc", 228, ""},                 // nothing left
      {std::string(300, 'a'), 0, std::string(200, 'a')},
      // UTF-8 and Latin-1 alike; code page 437 by default.
      {"ab\xc3\xa9" "cd", 0, "abEcd"},
      {"M\xfcller, K.", 0, "MUller-K-"},
      {"M\xc3\xbcller", 0, "MUller"},
      {"\xc3\x85ngstr\xc3\xb6m", 0, "AngstrOm"},
      {"\xc9luard", 0, "Eluard", "PC-850"},
      {"baker's", 0, "bakers"},          // left out, as the index leaves it out
      {"Stra\xc3\x9f" "e", 0, "Strae"},  // code page 437's sharp s is no letter to the tools
      {"'!'", 228, ""},
  };
  for (const Case& c : cases) {
    z3950::Term t{};
    t.choiceId = z3950::Term::general_ID;
    t.a.general = NewOcts(c.raw);
    std::string out;
    EXPECT_EQ(NormalizeScanTerm(&t, &out, c.charset), c.code) << c.raw;
    EXPECT_EQ(out, c.out) << c.raw;
  }
  // Only general terms are read; a numeric term is refused with 229.
  z3950::Term numeric{};
  numeric.choiceId = z3950::Term::numeric_ID;
  numeric.a.numeric = NewInt(5);
  std::string out;
  EXPECT_EQ(NormalizeScanTerm(&numeric, &out), 229);
}

// A plain TEST, so an arena is set up here for NewOid. Of the OIDs tried, only USMARC, SUTRS and
// GRS-1 map to indexes; the unknown OID and null give -1.
TEST(RecordSyntaxes, KnownOidsOnly) {
  NibbleArena arena;
  ArenaScope scope(arena);
  EXPECT_EQ(SyntaxIndex(NewOid("1.2.840.10003.5.10")), kSyntaxUsmarc);
  EXPECT_EQ(SyntaxIndex(NewOid("1.2.840.10003.5.101")), kSyntaxSutrs);
  EXPECT_EQ(SyntaxIndex(NewOid("1.2.840.10003.5.105")), kSyntaxGrs1);
  EXPECT_EQ(SyntaxIndex(NewOid("1.2.840.10003.5.109")), -1);
  EXPECT_EQ(SyntaxIndex(nullptr), -1);
}

// A structured record must be exactly one complete definite-length BER value of its syntax's outer
// form. Explain takes the choice value, and OPAC, GRS-1, Summary and ES take the sequence.
// Trailing bytes, lengths that run past the data, indefinite length and empty data are all
// refused.
TEST(RecordSyntaxes, StructuredSyntaxesTakeOnlyWholeBerOfTheirType) {
  const std::string sequence("\x30\x03\x02\x01\x05", 5), choice("\xA1\x03\x02\x01\x05", 5);
  struct Case {
    int syntax;
    std::string data;
    bool fits;
  } cases[] = {
      {kSyntaxOpac, sequence, true},
      {kSyntaxOpac, "plain record text", false},
      {kSyntaxOpac, sequence + "x", false},                        // bytes after the value
      {kSyntaxOpac, std::string("\x30\x05\x02\x01\x05", 5), false},  // length beyond the data
      {kSyntaxOpac, std::string("\x30\x03\x02\x04\x05", 5), false},  // inner length beyond its group
      {kSyntaxOpac, std::string("\x30\x80\x00\x00", 4), false},      // indefinite length
      {kSyntaxOpac, choice, false},
      {kSyntaxGrs1, sequence, true},
      {kSyntaxSummary, sequence, true},
      {kSyntaxEs, sequence, true},
      {kSyntaxExplain, choice, true},
      {kSyntaxExplain, sequence, false},
      {kSyntaxOpac, "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(RecordBerFits(c.syntax, c.data), c.fits) << c.syntax << " " << c.data.size();
  // Only USMARC and SUTRS are treated as unstructured.
  for (int s : {kSyntaxExplain, kSyntaxOpac, kSyntaxSummary, kSyntaxGrs1, kSyntaxEs}) EXPECT_TRUE(StructuredSyntax(s));
  for (int s : {kSyntaxUsmarc, kSyntaxSutrs}) EXPECT_FALSE(StructuredSyntax(s));
}

}  // namespace
