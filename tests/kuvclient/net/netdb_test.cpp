// Net databases against kuvserver: remote files, opening and describing databases, their
// parts, clones and the net database list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kuvclient/net/ndb.h"
#include "kuvclient/net/nqbfile.h"
#include "tests/kuvclient/net/harness.h"

namespace nettest {
namespace {

// A QBFile handle, destroyed and freed at the end.
struct FileHandle {
  explicit FileHandle(mmHandle handle) : h(handle), f(handle ? static_cast<QBFile*>(mmLock(handle)) : nullptr) {}
  ~FileHandle() {
    if (!f) return;
    while (f->OpenCount() > 0) f->Close();
    f->Destroy();
    mmFree(h);
  }
  mmHandle h;
  QBFile* f;
};

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('A' + i % 23));
  return s;
}

class RemoteFile : public NetTest {
 protected:
  void ReadPieces(int conn, KuvServer& server);
  void OpenMissing(int conn);
  void WriteAndRead(int conn, KuvServer& server);
};

TEST_F(RemoteFile, ReadsInPiecesFromTheServer) {
  kuvztest::WriteFile(dir / "notes.txt", Pattern(2500));
  kuvztest::WriteFile(dir / "empty.txt", "");
  KuvServer server(dir, "files", "[file cfile:notes]\npath = notes.txt\n[file cfile:empty]\npath = empty.txt\n");
  Open({server.address()});
  const int conn = sa->Connect(0);
  ASSERT_GT(conn, 0);
  ReadPieces(conn, server);
  sa->Release(conn);
}

void RemoteFile::ReadPieces(int conn, KuvServer& server) {
  FileHandle file(NetQBFileNoDBCreate(sa->self, conn, "cfile:notes"));
  ASSERT_NE(file.f, nullptr);
  EXPECT_EQ(file.f->Type, cREMOTEFILE);
  ASSERT_TRUE(file.f->Open());
  EXPECT_EQ(file.f->Size(), 2500u);
  std::string buffer(2000, '\0');
  // 2,000 bytes from 1,000: a piece of 960, then one the server cuts at the end.
  EXPECT_EQ(file.f->Read(buffer.data(), 1000, 2000, 0), 1500u);
  EXPECT_EQ(buffer.substr(0, 1500), Pattern(2500).substr(1000));
  EXPECT_EQ(file.f->Tell(), 2500u);
  EXPECT_EQ(server.Count("pairs=FILEHANDLE=1;SEEKTO=1000;NBYTES=960;"), 1);
  EXPECT_EQ(server.Count("pairs=FILEHANDLE=1;SEEKTO=1960;NBYTES=960;"), 1);
  EXPECT_EQ(server.Count("type=261"), 2);
  // Reading on from the position; nothing for length 0.
  EXPECT_EQ(file.f->Read(buffer.data(), 10, 5, 0), 5u);
  EXPECT_EQ(file.f->Read(buffer.data(), -1, 3, 0), 3u);
  EXPECT_EQ(buffer.substr(0, 3), Pattern(2500).substr(15, 3));
  EXPECT_EQ(file.f->Read(buffer.data(), -1, 0, 0), 0u);
  EXPECT_EQ(server.Count("type=261"), 4);
  // A second opening is counted; only the last close goes to the server.
  ASSERT_TRUE(file.f->Open());
  file.f->Close();
  EXPECT_EQ(server.Count("type=260"), 0);
  file.f->Close();
  EXPECT_EQ(server.Count("type=260"), 1);
  EXPECT_EQ(server.Count("type=259"), 1);  // the tag went out as given
  EXPECT_EQ(server.Count("TAG=cfile:notes"), 1);

  FileHandle empty(NetQBFileNoDBCreate(sa->self, conn, "cfile:empty"));
  ASSERT_TRUE(empty.f->Open());
  EXPECT_EQ(empty.f->Read(buffer.data(), 0, 100, 0), 0u);
  EXPECT_EQ(empty.f->Size(), 0u);
  time_t when = 0;
  EXPECT_TRUE(empty.f->UpdateTime(&when));
  EXPECT_GT(when, 315000000);  // after 1980
}

TEST_F(RemoteFile, MissingFileFailsTheOpen) {
  KuvServer server(dir, "nofile", "");
  Open({server.address()});
  const int conn = sa->Connect(0);
  OpenMissing(conn);
  sa->Release(conn);
}

// A whole file written in pieces of 480 bytes (hexadecimal, no answers awaited) reads back.
TEST_F(RemoteFile, WrittenWholeAndReadBack) {
  KuvServer server(dir, "write", "[file cfile:a]\ntext = x\n");
  Open({server.address()});
  const int conn = sa->Connect(0);
  WriteAndRead(conn, server);
  sa->Release(conn);
}

void RemoteFile::WriteAndRead(int conn, KuvServer& server) {
  // Nine files opened and closed first: the written file's handle is 10, "A" in the
  // hexadecimal that file writes carry.
  for (int i = 0; i < 9; ++i) {
    FileHandle f(NetQBFileNoDBCreate(sa->self, conn, "cfile:a"));
    ASSERT_TRUE(f.f->Open());
  }
  const std::string text = Pattern(1000);
  FileHandle out(NetQBFileNoDBCreate(sa->self, conn, "cfile:written"));
  ASSERT_TRUE(NetQBFileWrite(out.f, text.data(), static_cast<uint32_t>(text.size()), "alice"));
  EXPECT_EQ(server.Count("type=288"), 3);
  EXPECT_EQ(server.Count("pairs=FILEHANDLE=A;DATA="), 3);
  EXPECT_EQ(server.Count("MODE=W"), 1);
  EXPECT_EQ(server.Count("USERNAME=alice"), 1);
  EXPECT_EQ(server.Count("type=260"), 10);
  EXPECT_EQ(out.f->OpenCount(), 0u);
  FileHandle in(NetQBFileNoDBCreate(sa->self, conn, "cfile:written"));
  std::string back(1200, '\0');
  back.resize(NetQBFileReadWhole(in.f, back.data(), static_cast<uint32_t>(back.size())));
  EXPECT_EQ(back, text);
  EXPECT_EQ(in.f->OpenCount(), 0u);
  EXPECT_TRUE(handler->errors.empty());
}

void RemoteFile::OpenMissing(int conn) {
  FileHandle file(NetQBFileNoDBCreate(sa->self, conn, "cfile:nothere"));
  ClearError();
  EXPECT_FALSE(file.f->Open());
  EXPECT_EQ(file.f->OpenCount(), 0u);
  EXPECT_EQ(LastErrorCode(), ecNetFileNotFound);
  EXPECT_TRUE(handler->errors.empty());  // the server's "no file" is the opener's to tell
  ClearError();
  char b[4];
  EXPECT_EQ(file.f->Read(b, 0, 4, 0), 0u);  // a read opens again, and fails again
  EXPECT_EQ(LastErrorCode(), ecNetFileNotFound);
}

}  // namespace
}  // namespace nettest

namespace nettest {
namespace {

// A database-information Config with the given items, in a handle of its own.
struct Entry {
  explicit Entry(const std::vector<std::pair<std::string, std::string>>& items) : h(ConfigCreate()) {
    Config* c = static_cast<Config*>(mmLock(h));
    ConfigActivate(c);
    for (const auto& [tag, value] : items) ConfigStoreItem(c, tag.c_str(), value.c_str(), value.size() + 1);
    ConfigDeActivate(c);
  }
  ~Entry() {
    Config* c = static_cast<Config*>(mmLock(h));
    ConfigDestroy(c);
    mmFree(h);
  }
  mmHandle h;
};

// An active database list over the fixture's server access.
struct ActiveList {
  explicit ActiveList(mmHandle client = mmHNULL) : h(NetDBListCreate(client)), list(static_cast<DBList*>(mmLock(h))) {
    list->Activate();
  }
  ~ActiveList() {
    list->DeActivate();
    list->Destroy();
    mmFree(h);
  }
  mmHandle h;
  DBList* list;
};

class NetDatabaseOpen : public NetTest {};

// The stand-in refuses to open: creation fails with 0xFB32, sends nothing more, and the
// connection goes back (the next connection takes the same slot).
TEST_F(NetDatabaseOpen, RefusedOpenReleasesItsConnection) {
  KuvServer server(dir, "refuse", "fault = type=263 error=26\n");
  Open({server.address()});
  const int conn = sa->Connect(0);
  ASSERT_EQ(conn, 1);
  Entry entry({{"L01", "BOOKS"}, {":N02", "0"}});
  ServerInfo info;
  ASSERT_TRUE(ReadServerInfo(sa, conn, &info));  // kept with the server from now on
  const uint32_t before = mmNBytes(0x200);
  EXPECT_EQ(NetDatabaseCreate(sa, conn, entry.h), mmHNULL);
  EXPECT_EQ(mmNBytes(0x200), before);  // nothing of the half-built database stays
  EXPECT_EQ(LastErrorCode(), ecNetNotOpened);
  EXPECT_EQ(server.Count("type=263"), 1);
  EXPECT_EQ(server.Count("pairs=DBID=BOOKS; wanted=DBHANDLE"), 1);  // no RECORDSYNTAX for 0
  EXPECT_EQ(server.Count("type=265"), 0);
  EXPECT_EQ(server.Count("type=264"), 0);  // never opened: nothing to close
  ASSERT_EQ(handler->errors.size(), 1u);
  EXPECT_EQ(handler->errors[0].code, 26);
  // Busy notices balanced: the open's notice ended.
  EXPECT_EQ(handler->busy.back(), BUSY_END);
  EXPECT_EQ(sa->Connect(0), 1);
  sa->Release(1);
  ClearError();
}

// An entry that is not a database (a server's own entry, L32 0) makes nothing, asks nothing
// and leaks no connection.
TEST_F(NetDatabaseOpen, ServerEntryMakesNoDatabase) {
  KuvServer server(dir, "pseudo", "");
  Open({server.address()});
  const int conn = sa->Connect(0);
  Entry entry({{"L01", "KUVSTAND"}, {"L07", "$SERVER"}, {"L32", "0"}});
  EXPECT_EQ(NetDatabaseCreate(sa, conn, entry.h), mmHNULL);
  EXPECT_EQ(server.Count("type=263"), 0);
  EXPECT_EQ(sa->Connect(0), conn);
  sa->Release(conn);
}

TEST_F(NetDatabaseOpen, ListCountsFindsAndRefreshes) {
  KuvServer server(dir, "list",
                   "[database BOOKS]\nname = Books\n[database ARTS]\nname = Articles\n"
                   "[database GROUP]\nsetid = $GROUP\n");
  Open({server.address()});
  ActiveList l;
  EXPECT_EQ(l.list->Count(), 0u);  // nothing before the first refresh
  EXPECT_EQ(l.list->GetConfig(0), mmHNULL);
  EXPECT_EQ(l.list->Find(0, 0), cNOT_FOUND);
  ASSERT_TRUE(l.list->Refresh());
  ASSERT_EQ(l.list->Count(), 2u);
  EXPECT_EQ(l.list->FindByID("ARTS"), 1);
  EXPECT_EQ(l.list->FindByID("arts"), cNOT_FOUND);  // ids are compared exactly
  EXPECT_EQ(l.list->FindByID("NONE"), cNOT_FOUND);
  Config* c = static_cast<Config*>(mmLock(l.list->GetConfig(1)));
  ConfigActivate(c);
  EXPECT_STREQ(ConfigGetItem(c, "L03"), "Articles");
  ConfigDeActivate(c);
  // With the switch off a refresh is refused and the counts stay.
  EXPECT_TRUE(NetDBListSetRefresh(false));
  EXPECT_FALSE(l.list->Refresh());
  EXPECT_EQ(l.list->Count(), 2u);
  EXPECT_EQ(server.Count("type=262"), 1);
  EXPECT_FALSE(NetDBListSetRefresh(true));
  EXPECT_TRUE(l.list->Refresh());
  EXPECT_EQ(server.Count("type=262"), 2);
}

// Opening list entries that cannot be opened: the server refuses, the entry is the server's
// own, or the server has gone. Each answers null and keeps no connection.
TEST_F(NetDatabaseOpen, ListEntriesThatCannotBeOpened) {
  auto server = std::make_unique<KuvServer>(dir, "gone", "fault = type=263 error=26\n[database BOOKS]\nname = Books\n");
  Open({server->address()});
  Entry client({{"CORE.StructuredDBList", "1"}, {"KUV.Test", "x"}});  // reaches the server access through the list
  ActiveList l(client.h);
  ASSERT_TRUE(l.list->Refresh());
  ASSERT_EQ(l.list->Count(), 2u);  // the server's own entry first
  const uint32_t before = mmNBytes(0x200);
  EXPECT_EQ(l.list->Open(0, 0), mmHNULL);
  EXPECT_EQ(server->Count("type=263"), 0);
  EXPECT_EQ(l.list->Open(1, 0), mmHNULL);
  EXPECT_EQ(server->Count("type=263"), 1);
  EXPECT_EQ(mmNBytes(0x200), before);  // nothing leaked
  EXPECT_EQ(sa->Connect(0), 1);  // no slot was kept
  sa->Release(1);
  server->Kill();
  handler->waitAnswers = {true};
  EXPECT_EQ(l.list->Open(1, 0), mmHNULL);
  ClearError();
}

}  // namespace
}  // namespace nettest
