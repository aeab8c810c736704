// A database rebuilt in place while no server serves it: a server started before the build
// has ended refuses the database, naming the files of each build, and serves it once the
// dictionaries are built from the new record text; a database built before its files carried
// build marks is served as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/tooldb.h"

namespace {

using namespace std::chrono_literals;

class Rebuild : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kuvztest::BuildBibDatabase(dir_.path(), "BOOKS", &db_), ""); }

  void Tool(const std::vector<std::string>& argv) {
    kuvztest::SpawnOptions options;
    options.cwd = db_.dir;
    std::vector<std::string> full = argv;
    full[0] = kuvztest::ProgramPath(argv[0]);
    const kuvztest::RunResult r = kuvztest::RunProgram(full, "", 120s, options);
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

  // The feature file alone written again is of a build of its own until kuvzyub has run.
  Tool({"kuvzsift", "BOOKS.ctl", "F"});
  const std::string why = Serve();
  EXPECT_NE(why.find("BOOKS.ftr is of build"), std::string::npos) << why;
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

}  // namespace
