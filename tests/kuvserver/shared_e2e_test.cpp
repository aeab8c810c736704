// kuvserver and the databases it serves where another local user can reach them: a control
// file and every file it names are read as the server's configuration (root's or its own,
// writable by no one else, a regular file: no open waits on a FIFO), and what another user
// makes in a sticky folder beside a database is passed over with a line naming them. A
// database that cannot be served is left out with a line that says why; it never stops the
// others.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/kuvserver/client.h"
#include "tests/support/localuser.h"
#include "tests/support/tooldb.h"

namespace {

// The databases that the server on `port` opens, of `ids`.
std::vector<std::string> Opened(int port, const std::vector<std::string>& ids) {
  kuvserver::Conversation talk(port);
  std::vector<std::string> out;
  if (!talk.connected()) return {"(no connection)"};
  for (const std::string& id : ids) {
    const auto answer = talk.Ask(263, "DBID=" + id + ";>DBHANDLE");
    if (!answer.empty() && answer.back().header.type != kuvserver::kTypeError) out.push_back(id);
  }
  return out;
}

// Root's BOOKS beside a database whose control file, a file it names, or a reference file
// is not one the server may trust: that one is refused at once, naming what stands where and
// whose it is, and BOOKS is served.
TEST(KuvserverSharedFiles, AControlFileAndTheFilesItNamesAreReadAsConfiguration) {
  kuvztest::LocalUser other("kuvzctl");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  kuvztest::TempDir dir;
  kuvztest::ToolDatabase books;
  ASSERT_EQ(kuvztest::BuildBibDatabase(dir / "books", "BOOKS", &books), "");
  // MINE: a copy of BOOKS as built before its files carried marks, so that only the rule of
  // the files it names can refuse it.
  const std::string mine = dir / "mine", theirs = dir / "other";
  std::filesystem::copy(books.dir, mine, std::filesystem::copy_options::recursive);
  for (const auto& e : std::filesystem::directory_iterator(mine))
    if (e.path().extension() == ".kuvzbuild") std::filesystem::remove(e.path());
  ASSERT_EQ(mkdir(theirs.c_str(), 0755), 0);
  ASSERT_TRUE(other.Own(theirs));
  const std::string text = mine + "/BOOKS.txt", theirCtl = theirs + "/MINE.ctl";
  const struct {
    const char* what;
    std::function<bool()> make;
    std::string control, says;
    // Reference files of ours, which are not served for a database left out.
    std::string extra = kuvztest::BibReferenceLines("BOOKS");
  } cases[] = {
      {"our control file with their thesaurus",
       [&] {
         kuvztest::WriteFile(theirs + "/MINE.ths", "[term A]\n");
         return other.Own(theirs + "/MINE.ths");
       },
       mine + "/BOOKS.ctl", theirs + " belongs to " + other.Named(),
       "thesaurus = \"" + theirs + "/MINE.ths\""},
      {"their control file naming our files by absolute names",
       [&] {
         std::string names;
         for (const char* ext : {"ftr", "txt", "txi", "ftd", "ltd", "inv"}) {
           std::string tag = ext;
           for (char& ch : tag) ch = static_cast<char>(ch - 'a' + 'A');
           names += tag + " " + mine + "/BOOKS." + ext + "\n";
         }
         kuvztest::WriteFile(theirCtl, names);
         return other.Own(theirCtl);
       },
       theirCtl, "belongs to " + other.Named()},
      {"their record text at a name our control file gives", [&] { return other.Own(text); }, mine + "/BOOKS.ctl",
       text + " belongs to " + other.Named()},
      {"a FIFO at the record text",
       [&] { return std::filesystem::remove(text) && mkfifo(text.c_str(), 0600) == 0; }, mine + "/BOOKS.ctl",
       text + " is not a regular file but a FIFO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.make());
    kuvztest::KuvserverRun server;
    ASSERT_EQ(server.Start(dir.path(), {{"MINE", c.control, c.extra}, {"BOOKS", books.control(), ""}}), "");
    EXPECT_EQ(Opened(server.port(), {"MINE", "BOOKS"}), std::vector<std::string>{"BOOKS"});
    const std::string said = server.child()->Stderr();
    EXPECT_NE(said.find("database MINE: "), std::string::npos) << said;
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find("it is not served"), std::string::npos) << said;
  }
}

// Root's BOOKS and ARTICLES in sticky folders open to all (BOOKS named by its folder): a
// commit record, a build mark or a control file that another user makes there first is
// passed over with a line naming them, and both databases are served.
TEST(KuvserverSharedFiles, WhatAnotherUserMakesFirstInAStickyFolderIsPassedOver) {
  kuvztest::LocalUser other("kuvzpln");
  if (!other.made()) GTEST_SKIP() << "no second user: " << other.why();
  kuvztest::TempDir dir;
  kuvztest::ToolDatabase books, articles;
  ASSERT_EQ(kuvztest::BuildBibDatabase(dir / "books", "BOOKS", &books), "");
  ASSERT_EQ(kuvztest::BuildBibDatabase(dir / "articles", "ARTICLES", &articles), "");
  for (const std::string& d : {books.dir, articles.dir}) ASSERT_EQ(chmod(d.c_str(), 01777), 0);
  // BOOKS as a database built before its files carried marks, where a mark's name is free
  // to take (its marks are removed before each case).
  const struct {
    const char* name;  // in BOOKS's folder
    const char* what;
  } cases[] = {
      {"BOOKS.inv.kuvzcommit", "commit record"},
      {"BOOKS.ftr.kuvzbuild", "build mark"},
      {"EXTRA.ctl", "control file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : std::filesystem::directory_iterator(books.dir))
      if (e.path().extension() == ".kuvzbuild") std::filesystem::remove(e.path());
    const std::string planted = books.dir + "/" + c.name;
    kuvztest::WriteFile(planted, "junk\n");
    ASSERT_TRUE(other.Own(planted));
    kuvztest::KuvserverRun server;
    ASSERT_EQ(server.Start(dir.path(), {{"BOOKS", books.dir, ""}, {"ARTICLES", articles.control(), ""}}), "");
    EXPECT_EQ(Opened(server.port(), {"BOOKS", "ARTICLES"}), (std::vector<std::string>{"BOOKS", "ARTICLES"}));
    const std::string said = server.child()->Stderr();
    EXPECT_NE(said.find("passed over " + planted + ", made by " + other.Named() + " in a sticky folder: it is no " +
                        c.what),
              std::string::npos)
        << said;
    server.child()->Stop();
    if (std::string(c.what) == "commit record") {
      // kuvzyub passes it over at its start too, and root writes its own record over it at
      // that name: the build is made and no record is left.
      const kuvztest::RunResult r = kuvztest::RunTool(books, {"kuvzyub", "BOOKS"});
      const std::string told = r.out + r.err;
      EXPECT_EQ(r.status, 0) << told;
      EXPECT_NE(told.find("passed over " + planted), std::string::npos) << told;
      EXPECT_FALSE(std::filesystem::exists(planted));
    }
    std::filesystem::remove(planted);
  }
}

}  // namespace
