// Net databases against kuvserver: remote files, opening and describing databases, their
// parts, clones and the net database list.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "shared/qbcore/net/ndb.h"
#include "shared/qbcore/net/nqbfile.h"
#include "tests/shared/qbcore/net/harness.h"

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
