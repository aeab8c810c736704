// Buffered files: buffering against a model of the file, bits, lines, and the handle LRU under
// a descriptor limit.
#include "tools/kuvzyub/buffile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"

using yub::YubBufferedFile;
using kuvztest::ReadFile;
using kuvztest::TempDir;
using kuvztest::WriteFile;

TEST(BufferedFile, ReadsBitsMostSignificantFirst) {
  TempDir dir;
  WriteFile(dir / "bits", "\xA5\xF0");
  auto f = YubBufferedFile::Open(dir / "bits", "r");
  ASSERT_TRUE(f);
  uint32_t a, b;
  ASSERT_EQ(f->ReadBits(3, &a), 0);
  ASSERT_EQ(f->ReadBits(7, &b), 0);
  EXPECT_EQ(a, 5u);
  EXPECT_EQ(b, 23u);
  uint32_t rest;
  ASSERT_EQ(f->ReadBits(6, &rest), 0);
  EXPECT_EQ(rest, 0x30u);
  EXPECT_EQ(f->ReadBits(1, &rest), -1);  // end of file
}

TEST(BufferedFile, WritesBitsAndPadsTheLastByte) {
  TempDir dir;
  auto f = YubBufferedFile::Open(dir / "bits", "w");
  ASSERT_EQ(f->WriteBits(5, 3), 0);
  ASSERT_EQ(f->WriteBits(23, 7), 0);
  ASSERT_EQ(f->FlushBits(), 0);
  ASSERT_EQ(f->Close(), 0);
  EXPECT_EQ(ReadFile(dir / "bits"), std::string("\xA5\xC0", 2));
}

TEST(BufferedFile, SmallReadOnlyFileGetsABufferOfItsSize) {
  TempDir dir;
  WriteFile(dir / "small", std::string(100, 'x'));
  auto r = YubBufferedFile::Open(dir / "small", "r");
  EXPECT_EQ(r->BufferSize(), 100u);
  auto rw = YubBufferedFile::Open(dir / "small", "r+");
  EXPECT_EQ(rw->BufferSize(), YubBufferedFile::cDefaultBuffer);
  EXPECT_FALSE(YubBufferedFile::Open(dir / "missing", "r"));
  EXPECT_EQ(YubBufferedFile::SizeOfPath(dir / "small"), 100);
  EXPECT_EQ(YubBufferedFile::SizeOfPath(dir / "missing"), -1);
}

TEST(BufferedFile, SeekBackInsideTheBufferDoesNotTouchTheFile) {
  TempDir dir;
  WriteFile(dir / "f", "abcdefghij");
  auto f = YubBufferedFile::Open(dir / "f", "r");
  char buf[10];
  ASSERT_EQ(f->Read(buf, 6), 6);
  // The file changes behind the buffer: a seek back inside it still gives the buffered bytes.
  WriteFile(dir / "f", "ABCDEFGHIJ");
  ASSERT_EQ(f->Seek(2, SEEK_SET), 2);
  ASSERT_EQ(f->Read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
}

TEST(BufferedFile, ReadLineDropsCrAndStopsAtCtrlZ) {
  TempDir dir;
  WriteFile(dir / "lines", "one\r\ntwo\x1Athree\nfour");
  auto f = YubBufferedFile::Open(dir / "lines", "r");
  char buf[64];
  std::vector<std::string> lines;
  long n;
  while ((n = f->ReadLine(buf, sizeof buf)) >= 0) lines.emplace_back(buf, static_cast<size_t>(n));
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four"}));
  // A line longer than n comes in pieces.
  f->Seek(0, SEEK_SET);
  EXPECT_EQ(f->ReadLine(buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "on");
}

// Random reads, writes and seeks with small buffers, checked against the same operations on
// a string: positions, bytes read and the final file must agree.
TEST(BufferedFile, MixedReadsWritesAndSeeksMatchAModel) {
  TempDir dir;
  std::mt19937 rng(7);
  for (size_t bufsize : {0, 1, 7, 64, 30720}) {
    for (const char* mode : {"r+", "w+", "w"}) {
      std::string path = dir / ("m" + std::to_string(bufsize) + mode[0] + (mode[1] ? "p" : ""));
      std::string model = std::string(mode) == "r+" ? std::string(300, 'q') : std::string();
      WriteFile(path, model);
      auto f = YubBufferedFile::Open(path, mode, bufsize);
      ASSERT_TRUE(f);
      bool readable = std::string(mode) != "w";
      int64_t pos = 0;
      for (int op = 0; op < 2000; ++op) {
        int what = static_cast<int>(rng() % 4);
        if (what == 0) {
          size_t n = rng() % 40;
          std::string data;
          for (size_t i = 0; i < n; ++i) data.push_back(static_cast<char>('a' + rng() % 26));
          ASSERT_EQ(f->Write(data.data(), n), static_cast<long>(n));
          if (n > 0) {  // a write of nothing does not extend the file
            if (model.size() < pos + n) model.resize(pos + n, '\0');
            model.replace(static_cast<size_t>(pos), n, data);
          }
          pos += static_cast<int64_t>(n);
        } else if (what == 1 && readable) {
          size_t n = rng() % 50;
          std::string got(n, '\0');
          long r = f->Read(got.data(), n);
          size_t expect = pos >= static_cast<int64_t>(model.size()) ? 0 : std::min(n, model.size() - pos);
          ASSERT_EQ(r, static_cast<long>(expect)) << "op " << op;
          if (expect > 0) {
            ASSERT_EQ(got.substr(0, expect), model.substr(static_cast<size_t>(pos), expect)) << "op " << op;
          }
          pos += static_cast<int64_t>(expect);
        } else if (what == 2) {
          int64_t to = static_cast<int64_t>(rng() % (model.size() + 20));
          if (to > static_cast<int64_t>(model.size()) && !readable) to = static_cast<int64_t>(model.size());
          ASSERT_EQ(f->Seek(to, SEEK_SET), to);
          pos = to;
        } else {
          ASSERT_EQ(f->Tell(), pos);
          ASSERT_EQ(f->Size(), static_cast<int64_t>(model.size())) << path << " op " << op;
        }
      }
      ASSERT_EQ(f->Close(), 0);
      EXPECT_EQ(ReadFile(path), model) << path;
    }
  }
}

TEST(BufferedFile, NumbersInBothByteOrders) {
  TempDir dir;
  auto f = YubBufferedFile::Open(dir / "n", "w+");
  f->WriteBE16(0x1234);
  f->WriteBE24(0x56789A);
  f->WriteBE32(0xBCDEF012);
  f->WriteLE16(0x1234);
  f->WriteLE32(0xBCDEF012);
  f->Flush();
  EXPECT_EQ(ReadFile(dir / "n"), std::string("\x12\x34\x56\x78\x9A\xBC\xDE\xF0\x12\x34\x12\x12\xF0\xDE\xBC", 15));
  f->Seek(0, SEEK_SET);
  uint32_t a, b, c, d, e;
  ASSERT_EQ(f->ReadBE16(&a) | f->ReadBE24(&b) | f->ReadBE32(&c) | f->ReadLE16(&d) | f->ReadLE32(&e), 0);
  EXPECT_EQ(a, 0x1234u);
  EXPECT_EQ(b, 0x56789Au);
  EXPECT_EQ(c, 0xBCDEF012u);
  EXPECT_EQ(d, 0x1234u);
  EXPECT_EQ(e, 0xBCDEF012u);
  EXPECT_EQ(f->ReadBE16(&a), -1);
}

// Under a limit of 16 descriptors, 50 files are written in turn, a round at a time: the least
// recently used handles are given up and reopened at their positions, without truncation, and
// every byte reaches its file. A read-only file reopened by the LRU goes on where it was.
TEST(BufferedFile, FiftyFilesWrittenInTurnUnderADescriptorLimitOf16) {
  TempDir dir;
  WriteFile(dir / "input", std::string(5000, 'r') + "tail");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim = {16, 16};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
    auto in = YubBufferedFile::Open(dir / "input", "r", 16);
    if (!in) _exit(11);
    char skip[4000];
    if (in->Read(skip, sizeof skip) != 4000) _exit(12);
    std::vector<std::unique_ptr<YubBufferedFile>> files;
    for (int i = 0; i < 50; ++i) {
      // Small buffers so that every round writes through to the file.
      files.push_back(YubBufferedFile::Open(dir / ("out" + std::to_string(i)), "w", 8));
      if (!files.back()) _exit(13);
    }
    for (int round = 0; round < 20; ++round)
      for (int i = 0; i < 50; ++i) {
        std::string piece = std::to_string(i) + ":" + std::to_string(round) + ";";
        if (files[i]->Write(piece.data(), piece.size()) != static_cast<long>(piece.size())) _exit(14);
      }
    if (YubBufferedFile::HandlesInUse() > 16) _exit(15);
    char rest[1100];
    long n = in->Read(rest, sizeof rest);
    if (n != 1004 || std::string(rest + 1000, 4) != "tail") _exit(16);
    for (auto& f : files)
      if (f->Close() != 0) _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < 50; ++i) {
    std::string expect;
    for (int round = 0; round < 20; ++round) expect += std::to_string(i) + ":" + std::to_string(round) + ";";
    EXPECT_EQ(ReadFile(dir / ("out" + std::to_string(i))), expect) << i;
  }
}

// With every descriptor taken, staging an output and flushing it take one back from the
// layer: the least recently used file gives up its handle and reads on where it was.
TEST(BufferedFile, StagingWithNoDescriptorFreeTakesOneFromTheLayer) {
  TempDir dir;
  WriteFile(dir / "input", "0123456789tail");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rlimit lim = {32, 32};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) _exit(10);
    auto in = YubBufferedFile::Open(dir / "input", "r", 0);  // unbuffered: every read uses the handle
    char head[10];
    if (!in || in->Read(head, sizeof head) != 10) _exit(11);
    auto fill = [] {
      while (::dup(0) >= 0) {
      }
      return errno == EMFILE;
    };
    if (!fill()) _exit(12);
    std::string why;
    auto out = YubBufferedFile::OpenOutput(dir / "staged", false, "w", &why);
    if (!out || out->Write("new", 3) != 3 || out->Close() != 0) _exit(13);
    char rest[8];
    if (in->Read(rest, 2) != 2 || std::string(rest, 2) != "ta") _exit(14);  // its handle again
    if (!fill()) _exit(15);
    if (!YubBufferedFile::FinishOutput(dir / "staged", &why)) _exit(16);
    if (in->Read(rest, sizeof rest) != 2 || std::string(rest, 2) != "il") _exit(17);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(dir / "staged"), "new");
}
