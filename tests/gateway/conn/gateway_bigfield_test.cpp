// Records with one long field (6 KB to 1 MB), built by the three tools, served by kuvserver
// and presented through the gateway in SUTRS and USMARC: each comes whole, or as the
// diagnostic of a record that does not fit, and neither server nor gateway goes down.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <yaz/odr.h>
#include <yaz/oid_db.h>
#include <yaz/proto.h>

#include "tests/gateway/conn/origin.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

// One record per size, found by its title word; its abstract (AB) is `bytes` long.
struct SizeCase {
  const char* word;
  size_t bytes;
};
const SizeCase kSizes[] = {{"alpha", 6000}, {"bravo", 7000}, {"charlie", 65536}, {"delta", 1 << 20}};

// Numbered lines of short words, `bytes` long with the line feeds between them. The record
// text holds a code between words as well: 6,000 bytes stay below the 8,192 bytes of the
// array footprint there, 7,000 pass it.
std::string LongText(size_t bytes) {
  std::string text;
  char line[80];
  for (unsigned n = 1; text.size() < bytes; ++n) {
    std::snprintf(line, sizeof line, "line %06u of a short note on the catalogue and its index\n", n);
    text += line;
  }
  text.resize(bytes);
  while (text.back() == ' ' || text.back() == '\n') text.back() = 'x';
  return text;
}

// The words of a text, upper-cased, a blank after each: what a record shows of a field
// whatever becomes of its line feeds.
std::string Words(const std::string& text) {
  std::string out;
  for (const std::string& t : FixtureTokens(text)) out += t + " ";
  return out;
}

class GatewayBigField : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string records;
    for (const SizeCase& c : kSizes) records += std::string("$$$DC\n$$$TI\n") + c.word + " record\n$$$AB\n" + LongText(c.bytes) + "\n";
    ToolDatabase db;
    const std::string why = BuildToolDatabase(*dir_ / "big", "BIG", ReadFile(FixturePath("bib/books.dbd")), records, &db);
    ASSERT_EQ(why, "") << why;
    // The books' family: the shipped USMARC mapping of the sample.
    dbs_.push_back({"BIG", db.control(), "name = Long fields\nsetid = BOOKS"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
    dbs_.clear();
  }

  void SetUp() override {
    const std::string why = server_.Start(dir_->path(), dbs_);
    ASSERT_EQ(why, "") << why;
    gw_.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server_.port());
    gw_.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
    gw_.conf()["maxrecordbuffer"] = std::to_string(8 << 20);
    gw_.Start();
    ASSERT_TRUE(gw_.listening());
  }
  void TearDown() override {
    const std::string log = gw_.Log();
    EXPECT_EQ(log.find("Assertion"), std::string::npos) << log;
    EXPECT_EQ(log.find("Fatal error"), std::string::npos) << log;
    if (HasFailure()) std::cerr << "---- gateway log\n" << log << "\n---- kuvserver\n" << server_.child()->Stderr() << "\n";
  }

  // The one record of the word's search in `syntax`: its bytes, or its diagnostic.
  static bool PresentOne(Origin& o, const char* word, const Odr_oid* syntax, std::string* record, int* diagnostic) {
    *diagnostic = 0;
    Z_APDU* s = o.Search("BIG", (std::string("@attr 1=4 ") + word).c_str());
    if (s == nullptr || s->which != Z_APDU_searchResponse || *s->u.searchResponse->resultCount != 1) {
      ADD_FAILURE() << word << ": no search answer of one record";
      return false;
    }
    // A long record comes in many CSTS answers: more time than the default.
    Z_APDU* a = o.SendPresent(1, 1, "default", syntax) ? o.Receive(std::chrono::seconds(120)) : nullptr;
    if (a == nullptr || a->which != Z_APDU_presentResponse) {
      ADD_FAILURE() << word << ": no present answer";
      return false;
    }
    Z_Records* rs = a->u.presentResponse->records;
    if (rs == nullptr || rs->which != Z_Records_DBOSD || rs->u.databaseOrSurDiagnostics->num_records != 1) {
      ADD_FAILURE() << word << ": no record in the answer";
      return false;
    }
    Z_NamePlusRecord* npr = rs->u.databaseOrSurDiagnostics->records[0];
    if (npr->which == Z_NamePlusRecord_surrogateDiagnostic) {
      Z_DiagRec* d = npr->u.surrogateDiagnostic;
      *diagnostic = d->which == Z_DiagRec_defaultFormat ? static_cast<int>(*d->u.defaultFormat->condition) : -1;
      return true;
    }
    Z_External* ext = npr->u.databaseRecord;
    if (ext->which == Z_External_sutrs) {
      record->assign(reinterpret_cast<const char*>(ext->u.sutrs->buf), ext->u.sutrs->len);
    } else if (ext->which == Z_External_octet) {
      record->assign(reinterpret_cast<const char*>(ext->u.octet_aligned->buf), ext->u.octet_aligned->len);
    } else {
      ADD_FAILURE() << word << ": a record of encoding " << ext->which;
      return false;
    }
    return true;
  }

  static TempDir* dir_;
  static std::vector<ServedDatabase> dbs_;
  KuvserverRun server_;
  Gateway gw_;
};
TempDir* GatewayBigField::dir_ = nullptr;
std::vector<ServedDatabase> GatewayBigField::dbs_;

// Room for every size: SUTRS brings the whole field; USMARC a valid record whose abstract
// is the field's text up to the format's limit of 9,999 bytes a field.
TEST_F(GatewayBigField, EverySizeComesWholeInSutrsAndAsValidUsmarc) {
  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("anonymous", 1 << 20, 1 << 26) != nullptr) << gw_.Log();
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(std::string(c.word) + ", " + std::to_string(c.bytes) + " bytes");
    const std::string words = Words(LongText(c.bytes));
    std::string record;
    int diagnostic = 0;
    ASSERT_TRUE(PresentOne(o, c.word, yaz_oid_recsyn_sutrs, &record, &diagnostic));
    EXPECT_EQ(diagnostic, 0);
    const size_t at = record.find("Abstract: ");
    ASSERT_NE(at, std::string::npos) << record.substr(0, 300);
    EXPECT_EQ(Words(record.substr(at + 10)), words);

    record.clear();
    ASSERT_TRUE(PresentOne(o, c.word, yaz_oid_recsyn_usmarc, &record, &diagnostic));
    EXPECT_EQ(diagnostic, 0);
    ASSERT_GT(record.size(), 24u);
    EXPECT_EQ(std::stoul(record.substr(0, 5)), record.size());
    EXPECT_EQ(record.back(), '\x1d');
    const std::string abstract = MarcField(record, "520");
    EXPECT_LE(abstract.size(), 9999u);
    EXPECT_GT(abstract.size(), 5000u);
    ASSERT_GT(abstract.size(), 4u);
    EXPECT_EQ(abstract.substr(0, 4), "  \x1f" "a");
    // The words up to the cut are the field's first words.
    const std::string shown = Words(abstract.substr(4));
    const size_t last = shown.rfind(' ', shown.size() - 2);
    EXPECT_EQ(words.compare(0, last + 1, shown, 0, last + 1), 0) << shown.substr(0, 200);
  }
  // Each record whose abstract was cut says so once, with the length it had.
  const std::string log = gw_.Log();
  std::vector<size_t> lengths;
  const std::string cut = "of database BIG: fields cut to 9,999 bytes: 520 of ";
  for (size_t at = log.find(cut); at != std::string::npos; at = log.find(cut, at + 1))
    lengths.push_back(std::stoul(log.substr(at + cut.size())));
  ASSERT_EQ(lengths.size(), 2u) << log;
  EXPECT_NEAR(static_cast<double>(lengths[0]), 65536.0, 65536 * 0.01);  // the line feeds may go
  EXPECT_NEAR(static_cast<double>(lengths[1]), 1048576.0, 1048576 * 0.01);
  EXPECT_TRUE(server_.child()->Running());
}

// An association whose records may be 100,000 bytes: the 1 MB record is diagnostic 32 in
// SUTRS, the others come; a second client of the same server is served meanwhile.
TEST_F(GatewayBigField, ARecordOverTheRecordSizeIsDiagnostic32) {
  Origin o(gw_.port()), other(gw_.port());
  ASSERT_TRUE(o.Init("anonymous", 1 << 20, 100000) != nullptr) << gw_.Log();
  ASSERT_TRUE(other.Init("anonymous") != nullptr) << gw_.Log();
  for (const SizeCase& c : kSizes) {
    SCOPED_TRACE(std::string(c.word) + ", " + std::to_string(c.bytes) + " bytes");
    std::string record;
    int diagnostic = 0;
    ASSERT_TRUE(PresentOne(o, c.word, yaz_oid_recsyn_sutrs, &record, &diagnostic));
    EXPECT_EQ(diagnostic, c.bytes > 100000 ? 32 : 0);
    EXPECT_EQ(record.empty(), c.bytes > 100000);
    Z_APDU* a = other.Search("BIG", "@attr 1=4 record");
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_searchResponse);
    EXPECT_EQ(*a->u.searchResponse->resultCount, 4);
  }
  EXPECT_TRUE(server_.child()->Running());
}

}  // namespace
}  // namespace kuvztest
