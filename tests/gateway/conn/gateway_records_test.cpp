// Records the analyser takes with a note, built by the three tools, served by kuvserver and
// presented through the gateway: fields out of the definition's order and graphics objects
// come in SUTRS and USMARC as the record holds them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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

class GatewayRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records 1 and 2 hold fields out of the definition's order (PY after AB, PY before TI);
    // record 3 a graphics reference with the definition's display text.
    const std::string records =
        "$$$DC\n$$$TI\nOrder test one\n$$$AB\nShort abstract\n$$$PY\n1991\n"
        "$$$DC\n$$$PY\n1993\n$$$TI\nOrder test three\n"
        "$$$DC\n$$$TI\nPicture record\n$$$AB\nwords\n$$$GR longname1.gif\n"
        // Records 4 to 6: a hot link to record 5's label, and an ESC byte in the text.
        "$$$DC\n$$$TI\nLink record\n$$$AB\nsee\n$$$HL 7=go there\n"
        "$$$DC\n$$$TI\nLabel record\n$$$AB\nhere\n$$$LB 7\n"
        "$$$DC\n$$$TI\nLink escape\n$$$AB\nan \x1b" "F0 escape\n";
    const std::string dbd =
        "GLINK GR\nGTEXT \"a picture\"\nGINDX Y\nHLINK HL\n" + ReadFile(FixturePath("bib/books.dbd"));
    WriteFile(dir_ / "OD.cgi", GraphicsIndexFile({"LONGNAME", "MAP1", "PHOTO", "ZETA"}));
    ToolDatabase db;
    const std::string why = BuildToolDatabase(dir_.path(), "OD", dbd, records, &db);
    ASSERT_EQ(why, "") << why;
    // The books' family: the shipped USMARC mapping of the sample.
    const std::string started = server_.Start(dir_.path(), {{"OD", db.control(), "name = Order\nsetid = BOOKS"}});
    ASSERT_EQ(started, "") << started;
    gw_.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server_.port());
    gw_.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
    gw_.Start();
    ASSERT_TRUE(gw_.listening());
  }
  void TearDown() override {
    if (HasFailure()) std::cerr << "---- gateway log\n" << gw_.Log() << "\n---- kuvserver\n" << server_.child()->Stderr() << "\n";
  }

  // The records of the search for the title word, presented in `syntax`.
  static std::vector<std::string> Shown(Origin& o, const char* word, const Odr_oid* syntax) {
    std::vector<std::string> out;
    Z_APDU* s = o.Search("OD", (std::string("@attr 1=4 ") + word).c_str());
    if (s == nullptr || s->which != Z_APDU_searchResponse) return out;
    const int count = static_cast<int>(*s->u.searchResponse->resultCount);
    Z_APDU* a = count > 0 ? o.Present(1, count, "default", syntax) : nullptr;
    if (a == nullptr || a->which != Z_APDU_presentResponse) return out;
    Z_Records* rs = a->u.presentResponse->records;
    if (rs == nullptr || rs->which != Z_Records_DBOSD) return out;
    for (int i = 0; i < rs->u.databaseOrSurDiagnostics->num_records; ++i) {
      Z_NamePlusRecord* npr = rs->u.databaseOrSurDiagnostics->records[i];
      if (npr->which != Z_NamePlusRecord_databaseRecord) continue;
      Z_External* ext = npr->u.databaseRecord;
      if (ext->which == Z_External_sutrs)
        out.emplace_back(reinterpret_cast<const char*>(ext->u.sutrs->buf), ext->u.sutrs->len);
      else if (ext->which == Z_External_octet)
        out.emplace_back(reinterpret_cast<const char*>(ext->u.octet_aligned->buf), ext->u.octet_aligned->len);
    }
    return out;
  }
  // The one record of `records` that holds `text`, or "".
  static std::string With(const std::vector<std::string>& records, const std::string& text) {
    for (const std::string& r : records)
      if (r.find(text) != std::string::npos) return r;
    return "";
  }

  TempDir dir_;
  KuvserverRun server_;
  Gateway gw_;
};

TEST_F(GatewayRecords, FieldsOutOfTheDefinitionsOrderComeInSutrsAndUsmarc) {
  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("anonymous") != nullptr) << gw_.Log();
  const std::vector<std::string> sutrs = Shown(o, "order", yaz_oid_recsyn_sutrs);
  ASSERT_EQ(sutrs.size(), 2u);
  // Definition order: the title, the year, then the abstract.
  EXPECT_EQ(With(sutrs, "Order test one"),
            "QB  Quillonbarrow ACCESSION NUMBER: 1\nTitle: Order test one\nPublication year: 1991\nAbstract: Short abstract\n");
  EXPECT_EQ(With(sutrs, "Order test three"), "QB  Quillonbarrow ACCESSION NUMBER: 2\nTitle: Order test three\nPublication year: 1993\n");

  const std::vector<std::string> marc = Shown(o, "order", yaz_oid_recsyn_usmarc);
  ASSERT_EQ(marc.size(), 2u);
  const std::string one = With(marc, "Order test one"), three = With(marc, "Order test three");
  // Date 1 of the fixed-length data, from the year.
  auto date = [](const std::string& r) {
    const std::string f = MarcField(r, "008");
    return f.size() >= 11 ? f.substr(7, 4) : "no date in \"" + f + "\"";
  };
  EXPECT_NE(MarcField(one, "245").find("Order test one"), std::string::npos);
  EXPECT_NE(MarcField(one, "260").find("1991"), std::string::npos) << one;
  EXPECT_EQ(date(one), "1991") << one;
  EXPECT_NE(MarcField(one, "520").find("Short abstract"), std::string::npos) << one;
  EXPECT_NE(MarcField(three, "245").find("Order test three"), std::string::npos) << three;
  EXPECT_EQ(date(three), "1993") << three;

  // Found by its year too, as it always was.
  Z_APDU* year = o.Search("OD", "@attr 1=31 1991");
  ASSERT_TRUE(year != nullptr && year->which == Z_APDU_searchResponse);
  EXPECT_EQ(*year->u.searchResponse->resultCount, 1);
}

TEST_F(GatewayRecords, AGraphicsReferenceShowsItsDisplayTextAlone) {
  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("anonymous") != nullptr) << gw_.Log();
  const std::vector<std::string> sutrs = Shown(o, "picture", yaz_oid_recsyn_sutrs);
  ASSERT_EQ(sutrs.size(), 1u);
  EXPECT_EQ(sutrs[0], "QB  Quillonbarrow ACCESSION NUMBER: 3\nTitle: Picture record\nAbstract: wordsa picture\n");
}

// The gateway asks for no markup: a hot link is its display text, and no ESC byte (of a link
// or of the text) reaches a record.
TEST_F(GatewayRecords, HotLinksAndEscapesComeAsPlainText) {
  Origin o(gw_.port());
  ASSERT_TRUE(o.Init("anonymous") != nullptr) << gw_.Log();
  const std::vector<std::string> sutrs = Shown(o, "link", yaz_oid_recsyn_sutrs);
  ASSERT_EQ(sutrs.size(), 2u);
  EXPECT_EQ(With(sutrs, "Link record"), "QB  Quillonbarrow ACCESSION NUMBER: 4\nTitle: Link record\nAbstract: seego there\n");
  EXPECT_EQ(With(sutrs, "Link escape"), "QB  Quillonbarrow ACCESSION NUMBER: 6\nTitle: Link escape\nAbstract: an  F0 escape\n");
  const std::vector<std::string> marc = Shown(o, "link", yaz_oid_recsyn_usmarc);
  ASSERT_EQ(marc.size(), 2u);
  EXPECT_NE(MarcField(With(marc, "Link record"), "520").find("seego there"), std::string::npos);
  for (const std::string& r : sutrs) EXPECT_EQ(r.find_first_of("\x1b\x05"), std::string::npos) << r;
  for (const std::string& r : marc) EXPECT_EQ(r.find_first_of("\x1b\x05"), std::string::npos) << r;
}

// A database's set id names its mapping family whatever its length; one that names no
// mapping file, or cannot name a file, is mapped by default.mff, and the log says so once
// for the gateway's life, whatever handlers map its records.
TEST(GatewaySetIds, EverySetIdIsServedAsUsmarc) {
  TempDir dir;
  ToolDatabase books;
  const std::string built = BuildBibDatabase(dir.path(), "BOOKS", &books);
  ASSERT_EQ(built, "") << built;
  const struct {
    const char* id;
    std::string extra;
  } cases[] = {
      {"FIFTEENCHARSXYZ", ""},                                         // its label, 15 characters
      {"ABCDEFGHIJKLMNOP", ""},                                        // its label, 16 characters
      {"FORTY", "setid = " + std::string(40, 'S') + "\n"},             // 40 characters
      {"SLASHED", "setid = \"BI/B\"\n"},                              // not a file name
  };
  std::vector<ServedDatabase> served;
  for (const auto& c : cases) served.push_back({c.id, books.control(), c.extra});
  KuvserverRun server;
  const std::string started = server.Start(dir.path(), served);
  ASSERT_EQ(started, "") << started;
  Gateway gw;
  gw.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server.port());
  gw.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  // Two associations, so two handlers: the note is the main task's, once per database.
  for (int association = 0; association < 2; ++association) {
    Origin o(gw.port());
    ASSERT_TRUE(o.Init("anonymous") != nullptr) << gw.Log();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.id);
      for (int round = 0; round < 2; ++round) {
        Z_APDU* s = o.Search(c.id, "@attr 1=4 libraries");
        ASSERT_TRUE(s != nullptr && s->which == Z_APDU_searchResponse) << gw.Log();
        ASSERT_GT(*s->u.searchResponse->resultCount, 0);
        Z_APDU* a = o.Present(1, 1, "default", yaz_oid_recsyn_usmarc);
        ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse) << gw.Log();
        Z_Records* rs = a->u.presentResponse->records;
        ASSERT_TRUE(rs != nullptr && rs->which == Z_Records_DBOSD) << gw.Log();
        Z_NamePlusRecord* npr = rs->u.databaseOrSurDiagnostics->records[0];
        ASSERT_EQ(npr->which, Z_NamePlusRecord_databaseRecord) << gw.Log();
        ASSERT_EQ(npr->u.databaseRecord->which, Z_External_octet);
        const std::string marc(reinterpret_cast<const char*>(npr->u.databaseRecord->u.octet_aligned->buf),
                               npr->u.databaseRecord->u.octet_aligned->len);
        // ISO 2709: the leader's record length is the record's, which ends with its terminator.
        ASSERT_GE(marc.size(), 24u);
        EXPECT_EQ(std::stoul(marc.substr(0, 5)), marc.size());
        EXPECT_EQ(marc.back(), '\x1D');
      }
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string log = gw.Log(), line = std::string("USMARC records of database ") + c.id + ": ";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
  }
}

// A local mapping file that another user could change (made 0664 after the start, as a
// compile under umask 002 leaves it) is passed over for the shipped one: the log names it
// and why, once while the cause holds, and again each time it changes.
TEST(GatewayMappingFiles, ALocalFileOthersCouldChangeIsNamedEachTimeTheCauseChanges) {
  TempDir dir;
  ToolDatabase books;
  const std::string built = BuildBibDatabase(dir.path(), "BOOKS", &books);
  ASSERT_EQ(built, "") << built;
  KuvserverRun server;
  const std::string started = server.Start(dir.path(), {{"BOOKS", books.control(), ""}});
  ASSERT_EQ(started, "") << started;
  const std::string local = dir / "local", file = local + "/BOOKS.mff";
  std::filesystem::create_directories(local);
  Gateway gw;
  gw.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server.port());
  gw.conf()["RECMAP"] = BinaryDir() + "/bin/recmap/";
  gw.conf()["LOCALRECMAP"] = local;
  gw.Start();
  ASSERT_TRUE(gw.listening());
  std::filesystem::copy_file(BinaryDir() + "/bin/recmap/BOOKS.mff", file);
  const std::string line = "USMARC records of database BOOKS: " + file + " is not used: " + file + " has mode ";
  // Each cause once while it holds; a file made safe again (0644) is used, and the cause that
  // comes back after it is logged again.
  const struct {
    mode_t mode;
    size_t lines;  // of that mode, so far
  } steps[] = {{0664, 1}, {0664, 1}, {0666, 1}, {0644, 0}, {0664, 2}};
  for (const auto& step : steps) {
    const mode_t mode = step.mode;
    SCOPED_TRACE(mode);
    ASSERT_EQ(chmod(file.c_str(), mode), 0);
    // An association of its own: a handler that opens the mapping afresh.
    Origin o(gw.port());
    ASSERT_TRUE(o.Init("anonymous") != nullptr) << gw.Log();
    Z_APDU* s = o.Search("BOOKS", "@attr 1=4 libraries");
    ASSERT_TRUE(s != nullptr && s->which == Z_APDU_searchResponse) << gw.Log();
    Z_APDU* a = o.Present(1, 1, "default", yaz_oid_recsyn_usmarc);
    ASSERT_TRUE(a != nullptr && a->which == Z_APDU_presentResponse) << gw.Log();
    Z_Records* rs = a->u.presentResponse->records;
    ASSERT_TRUE(rs != nullptr && rs->which == Z_Records_DBOSD) << gw.Log();
    EXPECT_EQ(rs->u.databaseOrSurDiagnostics->records[0]->which, Z_NamePlusRecord_databaseRecord);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
    if (step.lines != 0) {
      EXPECT_TRUE(gw.WaitLog(line + octal + ": others can change it")) << gw.Log();
    }
    EXPECT_EQ(gw.Count(line + octal), step.lines) << gw.Log();
  }
  EXPECT_EQ(gw.Count("mapped by " + BinaryDir() + "/bin/recmap/BOOKS.mff\n"), 3u) << gw.Log();
}

}  // namespace
}  // namespace kuvztest
