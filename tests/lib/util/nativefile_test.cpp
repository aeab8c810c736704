// The native file table: sharing, reads at the end, LRU closing and reopening, descriptor 0 in
// a slot, and a child with a low descriptor limit reading more files than it has descriptors.
#include "lib/util/nativefile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/util/config.h"
#include "lib/util/nativefs.h"
#include "lib/util/tconfig.h"
#include "tests/support/localuser.h"
#include "tests/support/nativepath.h"
#include "tests/support/planted.h"
#include "tests/support/process.h"

namespace {

using kuvztest::Forked;
using kuvztest::ReadFile;
using kuvztest::TempDir;
const auto Native = kuvztest::NativeText;
using kuvztest::WriteFile;

TEST(NativeFile, SharingAndDestroy) {
  TempDir t;
  WriteFile(t / "a", "abc");
  std::string a = Native(t / "a");
  NativeFileHandle h1 = NativeFileHandleShareableCreate(a.c_str());
  NativeFileHandle h2 = NativeFileHandleShareableCreate(a.c_str());
  EXPECT_EQ(h1, h2);
  NativeFileHandle p = NativeFileHandleCreate(a.c_str());
  EXPECT_NE(p, h1);
  EXPECT_NE(NativeFileHandleCopyCreate(p), p);
  ASSERT_TRUE(NativeOpen(h1, 0));
  NativeFileHandleDestroy(h2);
  EXPECT_TRUE(NativeIsOpen(h1));  // one holder left
  NativeFileHandleDestroy(h1);
  EXPECT_EQ(NativeFileName(h1), nullptr);
  NativeFileHandleDestroy(p);
}

TEST(NativeFile, ReadsAtTheEndAndMissingFiles) {
  TempDir t;
  WriteFile(t / "f", std::string(140, 'x'));
  NativeFileHandle h = NativeFileHandleCreate(Native(t / "f").c_str());
  ASSERT_TRUE(NativeOpen(h, 0));
  EXPECT_EQ(NativeGetSize(h), 140u);
  char buf[100];
  ClearError();
  ASSERT_TRUE(NativeSeek(h, 100));
  EXPECT_EQ(NativeRead(h, buf, 100), 40u);
  EXPECT_EQ(LastErrorCode(), 0);
  EXPECT_EQ(NativeTell(h), 140u);
  EXPECT_EQ(NativeRead(h, buf, 100), 0u);
  EXPECT_EQ(LastErrorCode(), ecNativeIO);
  ClearError();
  NativeFileHandleDestroy(h);

  NativeFileHandle m = NativeFileHandleCreate(Native(t / "missing").c_str());
  SetError(77);
  EXPECT_FALSE(NativeOpen(m, 0));
  EXPECT_EQ(LastErrorCode(), 77);
  ClearError();
  EXPECT_FALSE(NativeOpen(m, cNF_RDWR));
  EXPECT_EQ(LastErrorCode(), 0);
  EXPECT_EQ(NativeGetSize(m), 0u);
  EXPECT_EQ(LastErrorCode(), 0);
  NativeFileHandleDestroy(m);
}

TEST(NativeFile, CloseOneSparesWritersAndReopenKeepsData) {
  TempDir t;
  WriteFile(t / "r", "read-only");
  NativeFileHandle w = NativeFileHandleCreate(Native(t / "w").c_str());
  NativeFileHandle r = NativeFileHandleCreate(Native(t / "r").c_str());
  ASSERT_TRUE(NativeOpen(w, cNF_RDWR | cNF_CREAT | cNF_TRUNC | cNF_EXCL));
  EXPECT_EQ(NativeWrite(w, "12345", 5), 5);
  ASSERT_TRUE(NativeOpen(r, 0));
  EXPECT_NE(NativeCloseOne(), -1);  // the reader goes, not the writer
  EXPECT_FALSE(NativeIsOpen(r));
  EXPECT_TRUE(NativeIsOpen(w));
  EXPECT_EQ(NativeCloseOne(), -1);
  char buf[16];
  EXPECT_EQ(NativeRead(r, buf, 4), 0u);
  ASSERT_TRUE(NativeSeek(r, 5));
  EXPECT_EQ(NativeRead(r, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "only");

  // The writer closed behind its back reopens without truncating or failing as exclusive.
  EXPECT_EQ(NativeClose(w), 0);
  EXPECT_EQ(NativeClose(w), -1);
  ASSERT_TRUE(NativeSeek(w, 5));
  EXPECT_EQ(NativeWrite(w, "678", 3), 3);
  EXPECT_EQ(ReadFile(t / "w"), "12345678");
  time_t when = 0;
  EXPECT_TRUE(NativeGetUpdateTime(w, &when));
  EXPECT_GT(when, 0);
  EXPECT_TRUE(NativeOpen(r, 0));
  NativeClose(w);
  EXPECT_TRUE(NativeSeek(w, 0));
  EXPECT_TRUE(NativeDeleteFile(w));
  NativeFileHandleDestroy(w);
  NativeFileHandleDestroy(r);
}

TEST(NativeFile, DescriptorsAreCloseOnExec) {
  TempDir t;
  WriteFile(t / "c", "x");
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  NativeFileHandle h = NativeFileHandleCreate(Native(t / "c").c_str());
  ASSERT_TRUE(NativeOpen(h, 0));
  // The slot took the lowest free descriptor: the one just closed.
  int flags = fcntl(before, F_GETFD);
  ASSERT_GE(flags, 0);
  EXPECT_TRUE(flags & FD_CLOEXEC);
  NativeFileHandleDestroy(h);
}

// With standard input closed the first file gets descriptor 0: its slot is an open slot in
// use like any other, is not handed out again, reopens and closes its descriptor at the end.
TEST(NativeFile, DescriptorZeroIsAnOpenSlot) {
  TempDir t;
  WriteFile(t / "z", "zero");
  WriteFile(t / "o", "other");
  Forked child([&] {
    close(0);
    NativeFileHandle z = NativeFileHandleCreate(Native(t / "z").c_str());
    if (!NativeOpen(z, 0) || fcntl(0, F_GETFD) < 0) return 2;
    if (!NativeIsOpen(z) || NativeFileName(z) == nullptr) return 3;
    char buf[8] = {};
    if (NativeRead(z, buf, sizeof buf) != 4 || std::string(buf, 4) != "zero") return 4;
    if (NativeTell(z) != 4 || NativeGetSize(z) != 4) return 5;
    NativeFileHandle o = NativeFileHandleCreate(Native(t / "o").c_str());
    if (o == z || !NativeOpen(o, 0)) return 6;
    if (NativeCloseOne() != 0 || NativeIsOpen(z) || !NativeIsOpen(o)) return 7;  // the older of the two
    if (!NativeSeek(z, 1) || NativeRead(z, buf, 3) != 3 || std::string(buf, 3) != "ero") return 8;
    NativeFileHandleDestroy(z);
    NativeFileHandleDestroy(o);
    if (fcntl(0, F_GETFD) >= 0) return 9;  // closed with its slot
    return 0;
  });
  auto status = child.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// More files than descriptors, and more than the table's first slots (a server of many
// databases): each keeps its slot and name and reads its own bytes.
TEST(NativeFile, MoreReadOnlyFilesThanDescriptors) {
  for (const int files : {60, cNATIVE_FILES + 100}) {
    SCOPED_TRACE(files);
    TempDir t;
    auto text = [](int i) { return "file" + std::to_string(i) + std::string(50, 'a' + i % 26); };
    for (int i = 0; i < files; ++i) WriteFile(t / ("f" + std::to_string(i)), text(i));
    Forked child([&] {
      struct rlimit lim = {24, 24};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return 2;
      std::vector<NativeFileHandle> hs;
      for (int i = 0; i < files; ++i) {
        const std::string name = Native(t / ("f" + std::to_string(i)));
        hs.push_back(NativeFileHandleCreate(name.c_str()));
        if (!NativeOpen(hs.back(), 0)) return 3;
        if (NativeFileName(hs.back()) == nullptr || NativeFileName(hs.back()) != name) return 7;
      }
      for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < files; ++i) {
          const std::string want = text(i);
          char buf[64] = {};
          if (!NativeSeek(hs[i], 0)) return 4;
          if (NativeRead(hs[i], buf, sizeof buf) != want.size()) return 5;
          if (want != std::string(buf, want.size())) return 6;
        }
      }
      for (NativeFileHandle h : hs) NativeFileHandleDestroy(h);
      return 0;
    });
    auto status = child.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

// Every writer of the library makes its file by the path rule: a name that another user
// made first, or a second name of a file of ours, is refused and nothing is written through
// it; a file of ours at the name is replaced whole.
TEST(NativeFile, WritersNeverWriteThroughANameMadeFirst) {
  kuvztest::LocalUser other("kuvzwrt");
  kuvztest::PlantedNames names(other);
  Config config;
  ConfigPtrCreate(&config);
  ConfigActivate(&config);
  ConfigStoreItem(&config, "A", "new", 4);
  const std::string target = Native(names.target());
  const struct {
    const char* what;
    std::function<bool()> write;
    const char* starts;  // the file written, from its start
  } writers[] = {
      {"an open that creates",
       [&] {
         NativeFileHandle f = NativeFileHandleCreate(target.c_str());
         const bool ok = NativeOpen(f, cNF_RDWR | cNF_CREAT | cNF_TRUNC) && NativeWrite(f, "new", 3) == 3;
         NativeFileHandleDestroy(f);
         return ok;
       },
       "new"},
      {"a tag file", [&] { return ConfigSaveTagFile(&config, target.c_str()); }, "A=new\n"},
      {"a feature file", [&] { return ConfigSaveFeatureFile(&config, target.c_str()); }, "QBTF0100"},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.what);
    std::filesystem::remove(names.target());
    ASSERT_TRUE(w.write());
    WriteFile(names.target(), "old contents, longer than the new\n");
    ASSERT_EQ(chmod(names.target().c_str(), 0640), 0);
    ClearError();
    ASSERT_TRUE(w.write());
    EXPECT_EQ(ReadFile(names.target()).rfind(w.starts, 0), 0u) << ReadFile(names.target());
    EXPECT_EQ(ReadFile(names.target()).find("longer"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(names.target().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // a file replaced keeps its permissions
    for (const auto& p : names.plants()) {
      SCOPED_TRACE(p.what);
      ASSERT_TRUE(names.Plant(p));
      ClearError();
      EXPECT_FALSE(w.write());
      EXPECT_EQ(LastErrorCode(), ecNativeIO);
      EXPECT_NE(std::string(LastErrorText()).find(names.target()), std::string::npos) << LastErrorText();
      EXPECT_TRUE(names.Untouched());
      ClearError();
    }
  }
  ConfigDeActivate(&config);
  ConfigDestroy(&config);
  if (!other.made()) GTEST_SKIP() << "the links and files of another user were not tried: " << other.why();
}

// A save makes a new file 0644 less the umask; a file replaced keeps its mode and its group,
// and is never opened to others while it is written. No name is no file.
TEST(NativeFile, SavesKeepTheModeAndGroupOfTheFileReplaced) {
  TempDir t;
  const std::string path = t / "saved";
  const mode_t before = umask(027);
  const bool made = NativeSaveFile(Native(path).c_str(), "one", 3);
  umask(before);
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Another group of ours: any as root, else a supplementary one.
  gid_t group = getegid();
  std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
  groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
  if (geteuid() == 0) groups.push_back(group == 1 ? 2 : 1);
  for (gid_t g : groups) group = g != getegid() ? g : group;
  ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(-1), group), 0);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(NativeSaveFile(Native(path).c_str(), "two", 3));
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(ReadFile(path), "two");
  ClearError();
  EXPECT_FALSE(NativeSaveFile("", "x", 1));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(LastErrorCode(), ecNativeIO);
  ClearError();
}

}  // namespace
