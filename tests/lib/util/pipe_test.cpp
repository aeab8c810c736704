// Pipes: handle, window, file and empty streams; resets keep the activation state and
// let go of the old data.
#include "lib/util/pipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/util/array.h"
#include "lib/util/qbfileio.h"
#include "tests/support/hooks.h"
#include "tests/support/nativepath.h"
#include "tests/support/process.h"

namespace {

// Aligned storage of cPIPE_OBJECT_SIZE bytes that the Ptr-create functions build a pipe in. The
// pipe lives only as long as its Slot.
struct Slot {
  alignas(16) unsigned char mem[cPIPE_OBJECT_SIZE];
};

// Copies s into a new block handle with no terminating NUL, so a pipe sized s.size() reads exactly
// s.
mmHandle Bytes(const std::string& s) {
  mmHandle h = mmAlloc(static_cast<uint32_t>(s.size()), mmBLOCK, 3, 0);
  std::memcpy(mmLock(h), s.data(), s.size());
  return h;
}

// Trims the result to the count Read returns. An offset of -1 reads from the pipe's current
// position, as the steps below show.
std::string ReadAll(Pipe* p, int32_t offset, uint32_t length) {
  std::string out(length, '\0');
  out.resize(p->Read(offset, out.data(), length));
  return out;
}

class PipeTest : public testing::Test {
 protected:
  void SetUp() override { mmInit(nullptr, nullptr); }
  // Bytes counted by mmNBytes, compared before and after a test to show owned blocks were freed.
  uint32_t InUse() { return mmNBytes(0x200); }
};

TEST_F(PipeTest, HandlePipeReadsAndMapsByPosition) {
  mmHandle data = Bytes("0123456789");
  Slot s;
  Pipe* p = PipeHandlePtrCreate(s.mem, data, 10);
  // Reads need an active pipe: the misuse test shows an inactive Read returning 0.
  p->Activate();
  struct {
    int32_t offset;
    uint32_t length;
    const char* expect;
  } steps[] = {{-1, 4, "0123"}, {-1, 4, "4567"}, {-1, 4, "89"}, {-1, 4, ""},
               {2, 3, "234"},   {-1, 100, "56789"}, {10, 1, ""},   {-5, 1, ""}};
  // Each -1 read continues from the last: 0123, 4567, 89, then nothing. An explicit offset of 2
  // reads "234" and leaves the position at 5, so the next -1 read gives "56789". Offset 10, the
  // end, and offset -5 give nothing.
  for (const auto& st : steps) EXPECT_EQ(ReadAll(p, st.offset, st.length), st.expect) << st.offset;

  // Map sets run to the contiguous bytes from the offset to the end: 3 from position 7.
  uint32_t run = 99;
  const char* m = static_cast<const char*>(p->Map(7, &run));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m, run), "789");
  EXPECT_EQ(ReadAll(p, -1, 5), "");  // the map moved the position to the end
  // Mapping at the end gives null and sets run to 0.
  EXPECT_EQ(p->Map(10, &run), nullptr);
  EXPECT_EQ(run, 0u);
  p->DeActivate();
  p->Destroy();
  // The handle was the caller's: still there.
  EXPECT_EQ(std::memcmp(mmLock(data), "0123", 4), 0);
  mmFree(data);
}

TEST_F(PipeTest, HandlePipeSizeIsBoundedByItsHandle) {
  mmHandle data = Bytes("abc");
  Slot s;
  // The size is cut to the handle's 3 bytes, and a size of 0 makes an empty pipe over the same
  // data.
  Pipe* p = PipeHandlePtrCreate(s.mem, data, 1000);  // a size larger than the data
  p->Activate();
  EXPECT_EQ(ReadAll(p, 0, 1000), "abc");
  p->DeActivate();
  p->Destroy();
  Slot z;
  Pipe* none = PipeHandlePtrCreate(z.mem, data, 0);
  none->Activate();
  EXPECT_EQ(ReadAll(none, 0, 3), "");
  none->DeActivate();
  none->Destroy();
  mmFree(data);
}

TEST_F(PipeTest, WindowReadsItsPartOfTheBase) {
  mmHandle data = Bytes("0123456789");
  Slot b, w, ww;
  Pipe* base = PipeHandlePtrCreate(b.mem, data, 10);
  // The window starts at base offset 3 and is 5 bytes long, covering "34567". Its offsets are
  // relative to the window.
  Pipe* win = PipePipePtrCreate(w.mem, base, 3, 5);
  win->Activate();
  EXPECT_EQ(base->ActivateCount, 1u);  // the window keeps its base active
  EXPECT_EQ(ReadAll(win, 0, 10), "34567");
  EXPECT_EQ(ReadAll(win, -1, 10), "");
  EXPECT_EQ(ReadAll(win, 4, 10), "7");
  uint32_t run = 0;
  // The mapped run stops at the window's end (4 bytes), not at the base's.
  const char* m = static_cast<const char*>(win->Map(1, &run));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(std::string(m, run), "4567");

  // A window of a window, and one reaching past the base's end.
  Pipe* inner = PipePipePtrCreate(ww.mem, win, 2, 100);
  inner->Activate();
  EXPECT_EQ(ReadAll(inner, 0, 100), "567");
  inner->DeActivate();
  inner->Destroy();
  win->DeActivate();
  // Deactivating the window releases its hold on the base. The pipes are then destroyed inner
  // first, base last.
  EXPECT_EQ(base->ActivateCount, 0u);
  win->Destroy();
  base->Destroy();
  mmFree(data);
}

TEST_F(PipeTest, ResetsKeepActivationAndReleaseOwnedData) {
  uint32_t before = InUse();
  Slot s;
  Pipe* p = PipeEmptyPtrCreate(s.mem);
  p->Activate();
  // Activated twice so the resets below can show the depth of 2 being kept.
  p->Activate();
  EXPECT_EQ(ReadAll(p, 0, 10), "");
  // The run pointer may be null, and an empty pipe maps nothing.
  EXPECT_EQ(p->Map(0, nullptr), nullptr);

  // An active empty pipe given data reads it at the same depth.
  PipeHandleResetGift(p, Bytes("first"), 5);
  EXPECT_EQ(p->ActivateCount, 2u);
  EXPECT_EQ(ReadAll(p, -1, 100), "first");

  PipeHandleStringReset(p, "hello world");
  EXPECT_EQ(p->ActivateCount, 2u);
  EXPECT_EQ(ReadAll(p, 0, 100), "hello world");  // no NUL

  mmHandle mine = Bytes("caller");
  // Here the handle stays the caller's, as the check after Destroy shows.
  PipeHandleReset(p, mine, 6);
  EXPECT_EQ(ReadAll(p, 0, 100), "caller");
  p->DeActivate();
  p->DeActivate();
  // Reset on an inactive pipe leaves it inactive, so it must be activated before reading "cal".
  PipeHandleReset(p, mine, 3);  // inactive: made again over the new data
  EXPECT_EQ(p->ActivateCount, 0u);
  p->Activate();
  EXPECT_EQ(ReadAll(p, 0, 100), "cal");
  p->DeActivate();
  p->Destroy();
  EXPECT_EQ(std::memcmp(mmLock(mine), "caller", 6), 0);
  mmFree(mine);
  EXPECT_EQ(InUse(), before);  // the gift and the string copy went with the pipe
}

TEST_F(PipeTest, ArrayResetTakesTheDescriptor) {
  Array a;
  // The array is filled and left active, and PipeArrayReset then takes over its descriptor.
  ArrayPtrCreate(&a, 1, mmHNULL, cARRAY_FOOTPRINT);
  ArrayActivate(&a);
  ArraySetSize(&a, 6);
  ArrayMemcpyTo(&a, 0, "arrays", 6);  // left active: the pipe takes it over
  Slot s;
  Pipe* p = PipeEmptyPtrCreate(s.mem);
  p->Activate();
  // The baseline is taken after the array's data exists, so freeing that data shows as a drop.
  uint32_t before = InUse();
  // The size of 4 limits reads to "arra", and true makes the pipe own the array, so it is freed
  // with the pipe.
  PipeArrayReset(p, &a, 4, true);
  EXPECT_EQ(ReadAll(p, 0, 100), "arra");
  p->DeActivate();
  p->Destroy();
  EXPECT_LT(InUse(), before);  // owned: freed with the pipe
}

class FilePipeTest : public PipeTest {
 protected:
  void SetUp() override {
    PipeTest::SetUp();
    // The file layer must be initialized before any QBFile is made; TearDown terminates it after
    // each test.
    ASSERT_TRUE(QBFileInitialize(16384, 16));
  }
  void TearDown() override { QBFileTerminate(); }
};

TEST_F(FilePipeTest, ReadsTheFileAndMapsNothing) {
  kuvztest::TempDir dir;
  std::string content;
  // Byte i is 'a' + i % 26, so the expected bytes at any offset come straight from content.
  for (int i = 0; i < 5000; ++i) content += static_cast<char>('a' + i % 26);
  kuvztest::WriteFile(dir.path() + "/f.dat", content);
  mmHandle fh = QBFileCreate(kuvztest::NativeText(dir.path() + "/f.dat").c_str());
  ASSERT_NE(fh, mmHNULL);
  Slot s;
  Pipe* p = PipeFileHandlePtrCreate(s.mem, fh);
  p->Activate();
  EXPECT_EQ(ReadAll(p, 4990, 20), content.substr(4990, 10));  // the file stops at its end
  EXPECT_EQ(ReadAll(p, 0, 3), "abc");
  // The read of 3 at 0 left the position at 3, so -1 continues with "def".
  EXPECT_EQ(ReadAll(p, -1, 3), "def");
  EXPECT_EQ(ReadAll(p, 5000, 3), "");
  uint32_t run = 7;
  // A file pipe cannot be mapped: it returns null and sets run to 0 even though run came in as 7.
  EXPECT_EQ(p->Map(0, &run), nullptr);
  EXPECT_EQ(run, 0u);
  p->DeActivate();
  EXPECT_EQ(static_cast<QBFile*>(mmLock(fh))->OpenCount(), 0u);  // closed with the pipe
  p->Destroy();
  // The file object and its handle remain the caller's to destroy and free.
  static_cast<QBFile*>(mmLock(fh))->Destroy();
  mmFree(fh);
}

TEST_F(FilePipeTest, MissingFileGivesAnEmptyStream) {
  kuvztest::TempDir dir;
  alignas(16) unsigned char file[cQBFILE_OBJECT_SIZE];
  // The name does not exist, yet the pipe activates and reads as an empty stream.
  QBFile* f = QBFilePtrCreate(file, kuvztest::NativeText(dir.path() + "/absent").c_str());
  Slot s;
  Pipe* p = PipeFilePtrCreate(s.mem, f);
  p->Activate();
  EXPECT_EQ(ReadAll(p, 0, 10), "");
  p->DeActivate();
  p->Destroy();
  f->Destroy();
}

TEST_F(PipeTest, MisuseAssertsAndAnswersNothing) {
  // While the recorder is alive, assertion messages are collected instead of ending the test.
  kuvztest::AssertRecorder rec;
  mmHandle data = Bytes("xyz");
  Slot s;
  Pipe* p = PipeHandlePtrCreate(s.mem, data, 3);
  char b[4];
  // Reading while inactive asserts and returns 0.
  EXPECT_EQ(p->Read(0, b, 3), 0u);  // inactive
  p->Activate();
  // Destroying an active pipe asserts and is refused; the pipe stays usable, as the read below
  // shows.
  p->Destroy();  // active: refused
  EXPECT_EQ(rec.seen().size(), 2u);
  EXPECT_EQ(ReadAll(p, 0, 3), "xyz");
  p->DeActivate();
  p->Destroy();
  mmFree(data);
}

}  // namespace
