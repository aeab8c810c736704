// QB files: stream sizes, physical reads against pread over interleaved files in every
// cache mode, virtual concatenations, shared cache ids and loading.
#include "lib/util/qbfileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "tests/support/hooks.h"
#include "tests/support/nativepath.h"
#include "tests/support/process.h"

namespace {

using kuvztest::TempDir;
const auto Native = kuvztest::NativeText;
using kuvztest::WriteFile;

// The same n and seed always give the same bytes, so the expected contents can be rebuilt at any
// time.
std::string Bytes(size_t n, uint32_t seed) {
  std::mt19937 r(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(r());
  return s;
}

// Builds a QBFile in its own aligned storage and owns it for the scope.
struct File {
  alignas(16) unsigned char mem[cQBFILE_OBJECT_SIZE];
  QBFile* f;
  explicit File(const std::string& name) : f(QBFilePtrCreate(mem, name.c_str())) {}
  ~File() {
    while (f->OpenCount() > 0) f->Close();
    f->Destroy();
  }
};

class QBFileTest : public testing::Test {
 protected:
  void SetUp() override {
    mmInit(nullptr, nullptr);
    // Initialized for each test and terminated in TearDown, so every test starts with a fresh
    // cache.
    ASSERT_TRUE(QBFileInitialize(16384, 64));
  }
  void TearDown() override { QBFileTerminate(); }
};

// The cases show requested sizes being adjusted: 1 becomes 8192, while 100000 and 24576 become
// 20480.
TEST_F(QBFileTest, StreamSizes) {
  struct {
    uint32_t bytes, stream;
  } cases[] = {{16384, 16384}, {100000, 20480}, {1, 8192}, {8192, 8192}, {24576, 20480}};
  for (const auto& c : cases) {
    QBFileSetStreamSize(c.bytes);
    EXPECT_EQ(QBFileGetStreamSize(), c.stream) << c.bytes;
  }
}

TEST_F(QBFileTest, ReadsMatchPreadOverInterleavedFiles) {
  TempDir t;
  constexpr int kFiles = 4;
  std::vector<std::string> data;
  std::vector<int> fds;
  for (int i = 0; i < kFiles; ++i) {
    // Four files of 5000, 14000, 23000 and 32000 bytes, each from its own seed.
    data.push_back(Bytes(5000 + 9000 * i, 11 + i));
    WriteFile(t / ("f" + std::to_string(i)), data.back());
    // Plain descriptors give pread as the reference for every QBFile read.
    fds.push_back(open((t / ("f" + std::to_string(i))).c_str(), O_RDONLY | O_CLOEXEC));
  }
  std::mt19937 r(7);
  for (int mode : {0, 1, 2, 3, 2 | cQBFILE_SEQUENTIAL_OFF}) {
    for (uint32_t stream : {8192u, 16384u, 65536u}) {
      QBFileSetStreamSize(stream);
      // New objects are made for each mode and stream size, so the cache mode is set before Open.
      std::vector<std::unique_ptr<File>> files;
      for (int i = 0; i < kFiles; ++i) {
        files.push_back(std::make_unique<File>(Native(t / ("f" + std::to_string(i)))));
        files.back()->f->SetCacheMode(mode);
        ASSERT_TRUE(files.back()->f->Open());
      }
      for (int step = 0; step < 400; ++step) {
        int i = static_cast<int>(r() % kFiles);
        uint32_t size = static_cast<uint32_t>(data[i].size());
        // On every third step the read uses -1 and the reference takes the offset from Tell.
        // Otherwise the offset is random and may lie up to 99 bytes past the end.
        uint32_t off = step % 3 == 0 ? files[i]->f->Tell() : static_cast<uint32_t>(r() % (size + 100));
        // Lengths up to 6999 often cross stream-block boundaries and the end of the file.
        uint32_t len = static_cast<uint32_t>(r() % 7000);
        // The extra byte keeps data() valid when len is 0.
        std::vector<char> got(len + 1), want(len + 1);
        uint32_t n = files[i]->f->Read(got.data(), step % 3 == 0 ? -1 : static_cast<int32_t>(off), len,
                                       static_cast<uint32_t>(r() % 4096));
        // Past the end, the reference expects 0 bytes.
        ssize_t w = off < size ? pread(fds[i], want.data(), len, off) : 0;
        ASSERT_EQ(static_cast<ssize_t>(n), w) << "mode " << mode << " step " << step;
        ASSERT_EQ(0, std::memcmp(got.data(), want.data(), n)) << "mode " << mode << " step " << step;
        if (n > 0) {
          // The position is checked only when something was read.
          EXPECT_EQ(files[i]->f->Tell(), off + n);
        }
      }
      // ReadToHandle agrees as well.
      mmHandle h = mmAlloc(static_cast<uint32_t>(data[3].size()), mmPAGED, 5, 0);
      ASSERT_EQ(files[3]->f->ReadToHandle(h, 0, 0, static_cast<uint32_t>(data[3].size()), 0), data[3].size());
      std::string back(data[3].size(), '\0');
      mmGet(back.data(), h, 0, static_cast<uint32_t>(back.size()));
      EXPECT_EQ(back, data[3]);
      mmFree(h);
    }
  }
  for (int fd : fds) close(fd);
}

TEST_F(QBFileTest, EdgesOfPhysicalReads) {
  TempDir t;
  WriteFile(t / "five", Bytes(5000, 3));
  File f(Native(t / "five"));
  ASSERT_TRUE(f.f->Open());
  EXPECT_EQ(f.f->Size(), 5000u);
  std::vector<char> buf(4000);
  // A 4000-byte read from 3000 is cut at the 5000-byte end, giving 2000.
  EXPECT_EQ(f.f->Read(buf.data(), 3000, 4000, 0), 2000u);
  EXPECT_EQ(f.f->Read(buf.data(), 5000, 10, 0), 0u);
  // With no buffer, the full count is still returned.
  EXPECT_EQ(f.f->Read(nullptr, 0, 4000, 0), 4000u);  // read-ahead only
  time_t when = 0;
  // UpdateTime fills in a file time, which must be after the epoch.
  EXPECT_TRUE(f.f->UpdateTime(&when));
  EXPECT_GT(when, 0);

  File missing(Native(t / "none"));
  EXPECT_FALSE(missing.f->Open());
}

TEST_F(QBFileTest, VirtualFilesJoinTheirMembers) {
  TempDir t;
  std::string a = Bytes(3000, 1), b = Bytes(2500, 2);
  WriteFile(t / "a", a);
  WriteFile(t / "b", b);
  // Two names joined by '+' make one virtual file, 3000 + 2500 = 5500 bytes long.
  File v(Native(t / "a") + "+" + Native(t / "b"));
  EXPECT_EQ(v.f->Type, cVIRTUALFILE);
  ASSERT_TRUE(v.f->Open());
  EXPECT_EQ(v.f->Size(), 5500u);
  std::vector<char> buf(1000);
  // The read at 2500 crosses the join at 3000: 500 bytes come from a and 500 from b, and the
  // position ends at 3500.
  ASSERT_EQ(v.f->Read(buf.data(), 2500, 1000, 0), 1000u);
  EXPECT_EQ(std::string(buf.data(), 500), a.substr(2500));
  EXPECT_EQ(std::string(buf.data() + 500, 500), b.substr(0, 500));
  EXPECT_EQ(v.f->Tell(), 3500u);
  // A -1 read continues at 3500, which is b's offset 500.
  EXPECT_EQ(v.f->Read(buf.data(), -1, 1000, 0), 1000u);
  EXPECT_EQ(std::string(buf.data(), 1000), b.substr(500, 1000));

  alignas(16) unsigned char copy[cQBFILE_OBJECT_SIZE];
  // The copy starts unopened and must be opened, closed and destroyed separately.
  v.f->Copy(copy);
  QBFile* c = reinterpret_cast<QBFile*>(copy);
  EXPECT_EQ(c->OpenCount(), 0u);
  ASSERT_TRUE(c->Open());
  // Reading 1000 from 5000 is cut at 5500, giving b's last 500 bytes.
  ASSERT_EQ(c->Read(buf.data(), 5000, 1000, 0), 500u);
  EXPECT_EQ(std::string(buf.data(), 500), b.substr(2000));
  c->Close();
  c->Destroy();

  // A trailing '+' leaves a single member of 3000 bytes.
  File one(Native(t / "a") + "+");
  ASSERT_TRUE(one.f->Open());
  EXPECT_EQ(one.f->Size(), 3000u);
  // If any listed member is missing, Open fails for the whole file.
  File broken(Native(t / "a") + "," + Native(t / "gone"));
  EXPECT_FALSE(broken.f->Open());
}

TEST_F(QBFileTest, ReleasedCacheIdNeverServesStaleBlocks) {
  TempDir t;
  WriteFile(t / "s", std::string(6000, 'A'));
  // With 8192-byte streams, the 6000-byte file fits in one block.
  QBFileSetStreamSize(8192);
  std::vector<char> buf(6000);
  {
    File one(Native(t / "s"));
    File two(Native(t / "s"));  // same name: same native slot and cache id
    ASSERT_TRUE(one.f->Open());
    ASSERT_EQ(one.f->Read(buf.data(), 0, 6000, 0), 6000u);
    alignas(16) unsigned char copy[cQBFILE_OBJECT_SIZE];
    one.f->Copy(copy);
    // Only the copy's use is dropped. The two objects still hold the shared id.
    reinterpret_cast<QBFile*>(copy)->Destroy();  // the copy's use goes, the id stays
    ASSERT_TRUE(two.f->Open());
    ASSERT_EQ(two.f->Read(buf.data(), 0, 6000, 0), 6000u);
    EXPECT_EQ(std::string(buf.data(), 6000), std::string(6000, 'A'));
  }
  // The file changes; a new object must read the new bytes, not blocks kept for the old.
  WriteFile(t / "s", std::string(6000, 'B'));
  File again(Native(t / "s"));
  ASSERT_TRUE(again.f->Open());
  // The new object must read 'B', so blocks cached under the released id must not be served.
  ASSERT_EQ(again.f->Read(buf.data(), 0, 6000, 0), 6000u);
  EXPECT_EQ(std::string(buf.data(), 6000), std::string(6000, 'B'));
}

// A file that grew after one object read its short last block: a second object on the same
// name reads the new bytes, not the first object's block padded out with zeros.
TEST_F(QBFileTest, ASecondObjectOnAGrownFileReadsItsNewBytes) {
  for (uint32_t cacheBlocks : {0u, 64u}) {
    SCOPED_TRACE(cacheBlocks);
    // SetUp already initialized the layer, so it is terminated before reinitializing with 0 or 64
    // as the second argument.
    QBFileTerminate();
    ASSERT_TRUE(QBFileInitialize(16384, cacheBlocks));
    TempDir t;
    const std::string first = Bytes(100, 1), added = Bytes(3000, 2);
    WriteFile(t / "grow.txt", first);
    std::vector<char> buf(4000);
    File a(Native(t / "grow.txt"));
    ASSERT_TRUE(a.f->Open());
    ASSERT_EQ(a.f->Read(buf.data(), 0, 4000, 0), 100u);
    // The append happens while a is still open.
    std::ofstream(t / "grow.txt", std::ios::binary | std::ios::app) << added;
    File b(Native(t / "grow.txt"));
    ASSERT_TRUE(b.f->Open());
    // b is opened after the append and sees all 3100 bytes.
    ASSERT_EQ(b.f->Read(buf.data(), 0, 4000, 0), 3100u);
    EXPECT_TRUE(std::string(buf.data(), 3100) == first + added);
    // The first object still reads the file it opened, within its own size.
    ASSERT_EQ(a.f->Read(buf.data(), 40, 4000, 0), 60u);
    EXPECT_TRUE(std::string(buf.data(), 60) == first.substr(40));
  }
}

TEST_F(QBFileTest, LoadFileAndParts) {
  TempDir t;
  std::string d = Bytes(20000, 9);
  WriteFile(t / "l", d);
  // size starts at a nonzero value so the test shows the call overwriting it.
  uint32_t size = 1;
  mmHandle h = QBLoadFile(Native(t / "l").c_str(), 5, 0, &size);
  ASSERT_NE(h, mmHNULL);
  ASSERT_EQ(size, 20000u);
  std::string back(size, '\0');
  mmGet(back.data(), h, 0, size);
  EXPECT_EQ(back, d);
  mmFree(h);
  // A 5000-byte part from 19000 is cut at the end of the file to 1000.
  h = QBLoadPartOfFile(Native(t / "l").c_str(), 5, 1, 19000, 5000, &size);
  ASSERT_NE(h, mmHNULL);
  EXPECT_EQ(size, 1000u);
  mmFree(h);
  // A length of -1 asks for the rest of the file. At offset 20000 nothing remains, so the result
  // is null and size is 0.
  EXPECT_EQ(QBLoadPartOfFile(Native(t / "l").c_str(), 5, 1, 20000, -1, &size), mmHNULL);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(QBLoadFile(Native(t / "nothing").c_str(), 5, 0, &size), mmHNULL);
  // A missing file and a null name both give null.
  EXPECT_EQ(QBLoadFile(nullptr, 5, 0, &size), mmHNULL);
}

// A loaded name is the one file it names, whatever "+" or "," its folders or its own name
// hold (a folder "kuvz+1", "kuvz,2" beside a file "kuvz"); concatenations are built through
// QBFileCreate alone.
TEST_F(QBFileTest, ALoadedNameIsTheFileItNames) {
  TempDir t;
  // "kuvz" and "2" sit where the text before or after a '+' or ',' could point, so reading the
  // wrong file would show in the contents.
  WriteFile(t / "kuvz", "the other file\n");
  WriteFile(t / "2", "a stray piece\n");
  for (const char* name : {"kuvz+1/kuvsrvr.cfg", "kuvz,2/kuvsrvr.cfg", "rm+x/BOOKS.mff", "a,b+c.cfg"}) {
    // Creates the folders whose names hold '+' or ','.
    std::filesystem::create_directories(std::filesystem::path(t / name).parent_path());
    WriteFile(t / name, std::string("own text of ") + name);
    uint32_t size = 0;
    mmHandle h = QBLoadFile(Native(t / name).c_str(), 5, 1, &size);
    ASSERT_NE(h, mmHNULL) << name;
    std::string back(size, '\0');
    mmGet(back.data(), h, 0, size);
    EXPECT_EQ(back, std::string("own text of ") + name);
    mmFree(h);
  }
}

// A file of 4 GiB or more (sparse here) cannot be loaded whole: that is an error, with no
// assertion and no end of the process; a part of it loads as from any file.
TEST_F(QBFileTest, AFileTooLargeToLoadIsAnError) {
  TempDir t;
  const std::string big = Native(t / "big");
  // Both sizes are refused for a whole load.
  for (const off_t length : {off_t{0xFFFFFFFF}, off_t{0x100000000} + 10}) {
    SCOPED_TRACE(length);
    const int fd = open((t / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate makes the file sparse, so no data is written.
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);
    kuvztest::AssertRecorder asserts;
    for (const int flags : {0, 1}) {
      // Cleared first so LastErrorCode reflects only this call.
      ClearError();
      uint32_t size = 1;
      EXPECT_EQ(QBLoadFile(big.c_str(), 5, flags, &size), mmHNULL);
      // Failure sets size to 0 as well as returning null.
      EXPECT_EQ(size, 0u);
      EXPECT_EQ(LastErrorCode(), ecOutOfMemory);
      // Asking for the rest of the file from offset 100 is refused in the same way.
      EXPECT_EQ(QBLoadPartOfFile(big.c_str(), 5, flags, 100, -1, &size), mmHNULL);
      EXPECT_EQ(LastErrorCode(), ecOutOfMemory);
    }
    ClearError();
    uint32_t size = 0;
    // A 100-byte part at 1 GiB loads normally, and the sparse region reads as zeros.
    mmHandle h = QBLoadPartOfFile(big.c_str(), 5, 1, 0x40000000u, 100, &size);
    ASSERT_NE(h, mmHNULL);
    EXPECT_EQ(size, 100u);
    std::string back(size, 'x');
    mmGet(back.data(), h, 0, size);
    EXPECT_EQ(back, std::string(100, '\0'));
    mmFree(h);
    // None of the failures above raised an assertion.
    EXPECT_EQ(asserts.seen(), std::vector<std::string>{});
  }
}

}  // namespace
