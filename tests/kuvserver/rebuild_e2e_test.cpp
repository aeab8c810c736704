// The files of a database build as the tools and the server read them. A database rebuilt in
// place while no server serves it: a server started before the build has ended refuses the
// database, naming the files of each build, and serves it once the dictionaries are built
// from the new record text; a database built before its files carried build marks is served
// as it was. A control file is read alike by the three tools and the server.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/tooldb.h"

namespace {


class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kuvztest::BuildBibDatabase(dir_.path(), "BOOKS", &db_), ""); }

  kuvztest::RunResult Run(const std::vector<std::string>& argv) { return kuvztest::RunTool(db_, argv); }
  void Tool(const std::vector<std::string>& argv) {
    const kuvztest::RunResult r = Run(argv);
    ASSERT_EQ(r.status, 0) << argv[0] << ": " << r.out << r.err;
  }
  // Empty when kuvserver starts on the database, else why not.
  std::string Serve() {
    kuvztest::KuvserverRun server;
    return server.Start(dir_.path(), {{"BOOKS", db_.control(), ""}});
  }

  kuvztest::TempDir dir_;
  kuvztest::ToolDatabase db_;
};

TEST_F(Rebuild, AServerStartedBeforeTheBuildEndsRefusesTheDatabase) {
  ASSERT_EQ(Serve(), "");
  const std::vector<std::vector<std::string>> steps = {
      {"kuvzsift", "BOOKS.ctl", "C"},
      {"kuvztravo", "OFW", "SFW", "/WS:BOOKS.ctl"},
      {"kuvztravo", "OLT", "SLT", "/WS:BOOKS.ctl"},
  };
  for (const auto& step : steps) {
    Tool(step);
    SCOPED_TRACE(step[0] + " " + step[1]);
    const std::string why = Serve();
    EXPECT_NE(why.find("database BOOKS: its files are not of one build"), std::string::npos) << why;
    for (const char* file : {"BOOKS.ftr, ", "BOOKS.txt and ", "BOOKS.txi are of build", "(written by kuvzsift)",
                             "BOOKS.ftd, ", "BOOKS.ltd and ", "BOOKS.inv are of build", "(written by kuvzyub)"})
      EXPECT_NE(why.find(file), std::string::npos) << file << " in " << why;
  }
  Tool({"kuvzyub", "BOOKS"});
  EXPECT_EQ(Serve(), "");

  // The feature file alone written again from the same definition holds the bytes the record
  // text was built with: it is of that build, whatever its own mark says.
  Tool({"kuvzsift", "BOOKS.ctl", "F"});
  EXPECT_EQ(Serve(), "");
  Tool({"kuvzyub", "BOOKS"});
  EXPECT_EQ(Serve(), "");
}

TEST_F(Rebuild, ADatabaseBuiltBeforeBuildMarksIsServed) {
  Tool({"kuvzsift", "BOOKS.ctl", "C"});
  for (const auto& e : std::filesystem::directory_iterator(db_.dir))
    if (e.path().extension() == ".kuvzbuild") std::filesystem::remove(e.path());
  // Files of no marks are served as they are; one file of a build among unmarked ones is not.
  EXPECT_EQ(Serve(), "");
  Tool({"kuvzsift", "BOOKS.ctl", "F"});
  const std::string why = Serve();
  EXPECT_NE(why.find("BOOKS.ftr is of build"), std::string::npos) << why;
  for (const char* file : {"BOOKS.txt, ", "BOOKS.txi, ", "BOOKS.ftd, ", "BOOKS.ltd and ", "BOOKS.inv carry no build mark"})
    EXPECT_NE(why.find(file), std::string::npos) << file << " in " << why;
}

// A definition checked with "kuvzsift F" after the record text was built: the feature file
// of another field table stays out of the build (kuvzyub refuses it, the server says to
// rebuild), and one of the same table joins it. Word files of another build (kuvztravo
// skipped after a rebuild) are refused by kuvzyub, naming them.
TEST_F(Rebuild, OnlyTheFeatureFileAndWordFilesOfTheRecordTextJoinItsBuild) {
  const std::string dbd = kuvztest::ReadFile(db_.file("dbd"));
  std::string edition = dbd;
  edition.insert(edition.find("FMARK AU"), "FMARK ED\nLNAME \"Edition\"\nSNAME ED\n");
  kuvztest::WriteFile(db_.file("dbd"), edition);
  Tool({"kuvzsift", "BOOKS.ctl", "F"});
  std::string why = Serve();
  EXPECT_NE(why.find("BOOKS.ftr is of build"), std::string::npos) << why;
  EXPECT_NE(why.find("is not the one the record text " + db_.file("txt") +
                     " was built with (kuvzsift F wrote it since): rebuild the database with kuvzsift CTL C"),
            std::string::npos)
      << why;
  const kuvztest::RunResult yub = Run({"kuvzyub", "BOOKS"});
  EXPECT_NE(yub.status, 0);
  EXPECT_NE(yub.out.find("Error: the feature file " + db_.file("ftr") + " is not the one the record text " +
                         db_.file("txt") + " was built with"),
            std::string::npos)
      << yub.out;
  EXPECT_NE(yub.out.find("rebuild the database with kuvzsift CTL C"), std::string::npos) << yub.out;
  EXPECT_NE(Serve(), "");
  // The same feature file with a mark that no longer matches it (touched, or copied in
  // without its mark): its bytes, not the mark, say whether the text was built with it.
  std::filesystem::last_write_time(db_.file("ftr"), std::filesystem::file_time_type::clock::now());
  why = Serve();
  EXPECT_NE(why.find("the feature file " + db_.file("ftr") + " is not the one the record text " + db_.file("txt") +
                     " was built with"),
            std::string::npos)
      << why;

  kuvztest::WriteFile(db_.file("dbd"), dbd);  // the table the text was built with
  Tool({"kuvzsift", "BOOKS.ctl", "F"});
  Tool({"kuvzyub", "BOOKS"});
  EXPECT_EQ(Serve(), "");

  // A rebuild whose word files were not sorted again: the sorted ones are of the last build,
  // touched or not.
  Tool({"kuvzsift", "BOOKS.ctl", "C"});
  why = Serve();
  EXPECT_NE(why.find("finish the build of the record text: kuvztravo for OFW and OLT"), std::string::npos) << why;
  std::filesystem::last_write_time(db_.file("slt"), std::filesystem::file_time_type::clock::now());
  const kuvztest::RunResult touched = Run({"kuvzyub", "BOOKS"});
  EXPECT_NE(touched.status, 0);
  EXPECT_NE(touched.out.find(db_.file("slt") + " was marked by build"), std::string::npos) << touched.out;
  Tool({"kuvztravo", "OLT", "SLT", "/WS:BOOKS.ctl"});
  kuvztest::RunResult r = Run({"kuvzyub", "BOOKS"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("Error: the word files are not of the build of the record text"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(db_.file("sfw") + " is of build"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(db_.file("slt") + " is of build"), std::string::npos) << r.out;
  Tool({"kuvztravo", "OFW", "SFW", "/WS:BOOKS.ctl"});
  Tool({"kuvzyub", "BOOKS"});
  EXPECT_EQ(Serve(), "");
}

// Comments after names, a long comment line whose tail reads as a statement, a tag named
// twice: every tool and the server read the same statements. A line that is no plain
// statement of a tag one of them takes is refused by it, naming the file and the line.
TEST_F(Rebuild, TheToolsAndTheServerReadTheControlFileAlike) {
  kuvztest::WriteFile(db_.dir + "/old-words", "not a word file");
  const std::string head = "/* the sample books" + std::string(130, ' ') + "SFW old-words\r\n";
  const std::string body =
      "DBD BOOKS.dbd /* definition */\nCVR BOOKS.cvr\nFTR BOOKS.ftr\nTXT BOOKS.txt /* text */\nTXI BOOKS.txi\n"
      "OFW BOOKS.ofw\nOLT BOOKS.olt\nSFW BOOKS.sfw\nSLT BOOKS.slt\nLTD BOOKS.ltd\nINV BOOKS.inv\n";
  const struct {
    std::string control;
    std::string refusal;  // by kuvzyub and the server, after "BOOKS.ctl line "; empty: none
  } cases[] = {
      {head + body + "FTD BOOKS.ftd /* free-text words */\nFTD other.ftd\ncvr other.cvr\n", ""},
      {head + body + "  FTD BOOKS.ftd\n", "13: the statement FTD BOOKS.ftd is indented: a statement begins in column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    kuvztest::WriteFile(db_.control(), c.control);
    Tool({"kuvzsift", "BOOKS.ctl", "C"});
    Tool({"kuvztravo", "OFW", "SFW", "/WS:BOOKS.ctl"});
    Tool({"kuvztravo", "OLT", "SLT", "/WS:BOOKS.ctl"});
    const kuvztest::RunResult yub = Run({"kuvzyub", "BOOKS"});
    const std::string served = Serve();
    if (c.refusal.empty()) {
      EXPECT_EQ(yub.status, 0) << yub.out << yub.err;
      EXPECT_NE(yub.out.find("/BOOKS.sfw\""), std::string::npos) << yub.out;
      EXPECT_EQ(served, "");
    } else {
      EXPECT_NE(yub.status, 0);
      EXPECT_NE(yub.out.find("BOOKS.ctl line " + c.refusal), std::string::npos) << yub.out;
      EXPECT_NE(served.find("BOOKS.ctl line " + c.refusal), std::string::npos) << served;
    }
  }
}

}  // namespace
