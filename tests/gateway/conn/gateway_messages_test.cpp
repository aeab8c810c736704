// What the logs say about a record that becomes a diagnostic: a database whose mapping file
// is missing (227, with the places looked in) and a record whose text file is cut (14, with
// the database and the record; kuvserver names the file); a database name nothing answers to.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <yaz/oid_db.h>
#include <yaz/proto.h>

#include "tests/gateway/conn/origin.h"
#include "tests/gateway/main/gateway_fixture.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

// The diagnostic of a Present of one record (of the answer, or in the record's place), 0 for
// a record, -1 for no such answer.
int RecordDiagnostic(Z_APDU* a) {
  if (a == nullptr || a->which != Z_APDU_presentResponse) return -1;
  const Z_Records* rs = a->u.presentResponse->records;
  if (rs != nullptr && rs->which == Z_Records_NSD) return static_cast<int>(*rs->u.nonSurrogateDiagnostic->condition);
  if (rs == nullptr || rs->which != Z_Records_DBOSD || rs->u.databaseOrSurDiagnostics->num_records != 1) return -1;
  const Z_NamePlusRecord* npr = rs->u.databaseOrSurDiagnostics->records[0];
  if (npr->which != Z_NamePlusRecord_surrogateDiagnostic) return 0;
  const Z_DiagRec* d = npr->u.surrogateDiagnostic;
  return d->which == Z_DiagRec_defaultFormat ? static_cast<int>(*d->u.defaultFormat->condition) : -1;
}

TEST(GatewayMessages, MissingMappingAndCutTextAreLoggedWithTheirFiles) {
  TempDir dir;
  ToolDatabase db;
  const std::string records =
      "$$$DC\n$$$TI\nfirst record\n$$$AB\nkept whole\n$$$DC\n$$$TI\nlast record\n$$$AB\nits text is cut\n";
  const std::string why = BuildToolDatabase(dir / "cut", "CUT", ReadFile(FixturePath("bib/books.dbd")), records, &db);
  ASSERT_EQ(why, "") << why;
  // The text index's last entry is where the last record's directory starts: the text file
  // cut a few bytes after it holds that directory only in part.
  const std::string txt = db.file("txt"), txi = ReadFile(db.file("txi"));
  ASSERT_GE(txi.size(), 12u);
  const auto* last = reinterpret_cast<const unsigned char*>(txi.data() + txi.size() - 4);
  std::filesystem::resize_file(txt, (uint32_t(last[0]) << 24 | last[1] << 16 | last[2] << 8 | last[3]) + 8);
  KuvserverRun server;
  ASSERT_EQ(server.Start(dir.path(), {{"CUT", db.control(), "name = Cut text\nsetid = BOOKS"}}), "");
  const std::string noMappings = dir / "nomappings";
  std::filesystem::create_directories(noMappings);
  Gateway gw;
  gw.conf()["server_addr1"] = "/2/127.0.0.1/" + std::to_string(server.port());
  gw.conf()["RECMAP"] = noMappings + "/";
  gw.Start();
  ASSERT_TRUE(gw.listening());
  Origin o(gw.port());
  ASSERT_TRUE(o.Init("anonymous") != nullptr) << gw.Log();

  struct Case {
    const char* word;
    const Odr_oid* syntax;
    int diagnostic;
    std::vector<std::string> gatewayLog, serverLog;
  } cases[] = {
      {"first", yaz_oid_recsyn_usmarc, 227,
       {"Diagnostic 227 (No data available in requested record syntax): database CUT, record 1, result set position 1: ",
        "no mapping file: " + noMappings + "/BOOKS.mff (No such file or directory), " + noMappings +
            "/default.mff (No such file or directory)"},
       {}},
      {"last", yaz_oid_recsyn_sutrs, 14,
       {"Diagnostic 14 (System error in presenting records): database CUT, result set position 1: "},
       {"kuvserver: database CUT: the text of record ", txt + " is cut: it holds "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Z_APDU* s = o.Search("CUT", (std::string("@attr 1=4 ") + c.word).c_str());
    ASSERT_TRUE(s != nullptr && s->which == Z_APDU_searchResponse && *s->u.searchResponse->resultCount == 1);
    EXPECT_EQ(RecordDiagnostic(o.Present(1, 1, "default", c.syntax)), c.diagnostic) << gw.Log();
    for (const std::string& text : c.gatewayLog) EXPECT_TRUE(gw.WaitLog(text)) << text << "\n" << gw.Log();
    for (const std::string& text : c.serverLog)
      EXPECT_NE(server.child()->Stderr().find(text), std::string::npos) << text << "\n" << server.child()->Stderr();
  }
  // The first record itself comes whole; the missing mapping is logged once, not per record.
  ASSERT_NE(o.Search("CUT", "@attr 1=4 first"), nullptr);
  EXPECT_EQ(RecordDiagnostic(o.Present(1, 1, "default", yaz_oid_recsyn_sutrs)), 0);
  EXPECT_EQ(RecordDiagnostic(o.Present(1, 1, "default", yaz_oid_recsyn_usmarc)), 227);
  EXPECT_EQ(gw.Count("Diagnostic 227"), 1u) << gw.Log();
  EXPECT_TRUE(server.child()->Running());

  // A database name that no KUV server offers: diagnostic 23 with the name, and the log says which.
  Z_APDU* unknown = o.Search("NOSUCH", "@attr 1=4 first");
  ASSERT_TRUE(unknown != nullptr && unknown->which == Z_APDU_searchResponse);
  const Z_Records* rs = unknown->u.searchResponse->records;
  ASSERT_TRUE(rs != nullptr && rs->which == Z_Records_NSD);
  EXPECT_EQ(*rs->u.nonSurrogateDiagnostic->condition, 23);
  ASSERT_EQ(rs->u.nonSurrogateDiagnostic->which, Z_DefaultDiagFormat_v2Addinfo);
  EXPECT_STREQ(rs->u.nonSurrogateDiagnostic->u.v2Addinfo, "Specified combination of databases not supported: NOSUCH");
  EXPECT_TRUE(gw.WaitLog("Database selection refused (diagnostic 23): no database of the KUV servers answers to the name \"NOSUCH\""))
      << gw.Log();
}

}  // namespace
}  // namespace kuvztest
