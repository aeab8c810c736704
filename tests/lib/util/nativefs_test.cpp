// Volumes, native path texts, link files, devices and file look-up over a temporary tree.
#include "lib/util/nativefs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <set>
#include <string>

#include "lib/base/mm.h"
#include "tests/support/process.h"
#include "tests/support/workdir.h"

namespace {

using kuvztest::TempDir;
using kuvztest::WorkDir;
using kuvztest::WriteFile;

// Copies the NUL-terminated text held by an mm handle into a std::string, then unlocks and frees
// the handle, so each call uses up the handle it is given; the tests pass it the results of
// NativeFSMakePath directly.
std::string PathText(mmHandle h) {
  std::string s(static_cast<const char*>(mmLock(h)));
  mmUnlock(h);
  mmFree(h);
  return s;
}

// Scoped set-up of the native file system over a volumes directory (nullptr in some tests):
// initialise then activate on construction, and deactivate then terminate, in reverse order, on
// destruction.
struct FS {
  explicit FS(const char* vol) {
    NativeFSInitialize(vol);
    NativeFSActivate();
  }
  ~FS() {
    NativeFSDeActivate();
    NativeFSTerminate();
  }
};

// The expected texts show runs of slashes or backslashes folding to one backslash, a leading
// double separator kept as a server prefix, also after the volume name root, but folded after a
// numbered volume id or after a backslash-colon; the empty string stays empty.
TEST(PathNormalise, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a//b///c", "a\\b\\c"},
      {"\\\\srv\\\\share", "\\\\srv\\share"},
      {"//srv/x", "\\\\srv\\x"},
      {"root:\\\\srv\\a", "root:\\\\srv\\a"},
      {"CD1:0001:\\\\a", "CD1:0001:\\a"},
      {"x\\:\\\\a", "x\\:\\a"},
      {"", ""},
  };
  for (const auto& c : cases) {
    char buf[64];
    // PathNormalise rewrites its argument in place, so each literal is first copied into a
    // writable 64-byte buffer; every input fits.
    std::snprintf(buf, sizeof buf, "%s", c.in);
    PathNormalise(buf);
    EXPECT_STREQ(buf, c.out) << c.in;
  }
}

TEST(QbRoot, ExecutableParentAndSet) {
  // The test program lives in <build>/tests/lib/util or <build>/bin: the root is the
  // parent of its directory.
  char exe[4096];
  // readlink does not write a terminating NUL, so one byte is held back and the returned length
  // places it.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = '\0';
  std::string dir(exe);
  // Erasing from the last slash drops the program name; the next line cuts one more component,
  // e.g. /b/tests/lib/util/prog gives dir /b/tests/lib/util and parent /b/tests/lib.
  dir.erase(dir.rfind('/'));
  std::string parent = dir.substr(0, dir.rfind('/'));
  std::string root = QbRootGet();
  EXPECT_EQ(root, parent);
  // QbRootSet returns the root it replaced; the old value is put back at the end so later tests
  // see the default root.
  EXPECT_EQ(std::string(QbRootSet("/tmp/x")), parent);
  EXPECT_STREQ(QbRootGet(), "/tmp/x");
  QbRootSet(root.c_str());
}

TEST(Volumes, TableLookupAndMakePath) {
  WorkDir work;
  TempDir vols;
  mkdir((vols / "CD1").c_str(), 0755);
  mkdir((vols / "CD2").c_str(), 0755);
  mkdir((vols / ".hidden").c_str(), 0755);
  // A directory name of 40 characters is too long for a volume id, so it does not become a volume.
  mkdir((vols / std::string(40, 'L')).c_str(), 0755);  // id too long: refused
  WriteFile(vols / "plain.txt", "not a volume");
  FS fs(vols.path().c_str());
  std::set<std::string> ids;
  // Enumeration starts on the home volume root, whose drive type is 'H' and which has no drive.
  EXPECT_STREQ(NativeFSFirstVolume(), "root");
  EXPECT_EQ(NativeFSGetDriveType(), 'H');
  EXPECT_EQ(NativeFSGetDrive(), nullptr);
  while (const char* id = NativeFSNextVolume()) ids.insert(id);
  // With the hidden directory, the over-long name and the plain file in the tree, the count is 3;
  // adding CD3 later makes it 4.
  EXPECT_EQ(NativeFSVolumeCount(), 3);
  // Ids have the form label:number, and CD1 appears under exactly one of the numbers 0001 or 0002.
  EXPECT_TRUE(ids.count("CD1:0001") + ids.count("CD1:0002") == 1);
  // Look-up ignores case, returns the full id and makes that volume current, which is why the
  // drive type then reads 'C'.
  std::string cd2 = NativeFSLookupVolume("cd2");
  EXPECT_EQ(cd2.substr(0, 4), "CD2:");
  EXPECT_EQ(NativeFSGetDriveType(), 'C');
  // A colon followed by the number part alone finds the same volume as the label did.
  std::string byNumber = NativeFSLookupVolume((":" + cd2.substr(4)).c_str());
  EXPECT_EQ(byNumber, cd2);
  EXPECT_EQ(NativeFSLookupVolume("nosuch"), nullptr);
  EXPECT_STREQ(NativeFSLookupVolume("root"), "root");

  // With no volume or directory given, the path is made on root from the working directory, its
  // '/' separators turned into backslashes.
  std::string expect = "root:" + work.path() + "/a.dat";
  for (char& c : expect) c = c == '/' ? '\\' : c;
  EXPECT_EQ(PathText(NativeFSMakePath(nullptr, nullptr, "a.dat", false)), expect);
  std::string cd1 = NativeFSLookupVolume("CD1");
  // Switching back to root leaves root current while the CD1 id is still passed explicitly below.
  NativeFSLookupVolume("root");
  // NativeFSDirectoryAsNone and "/" both give no directory part; "sub/dir" gets backslash
  // separators.
  EXPECT_EQ(PathText(NativeFSMakePath(cd1.c_str(), NativeFSDirectoryAsNone, "a.dat", false)), cd1 + ":a.dat");
  EXPECT_EQ(PathText(NativeFSMakePath(cd1.c_str(), "sub/dir", "a.dat", false)), cd1 + ":sub\\dir\\a.dat");
  EXPECT_EQ(PathText(NativeFSMakePath(cd1.c_str(), "/", "a.dat", false)), cd1 + ":a.dat");

  // A file on a database volume resolves under the volumes directory.
  mkdir((vols / "CD1/sub").c_str(), 0755);
  WriteFile(vols / "CD1/sub/a.dat", "hello");
  struct stat st;
  // The id:path text resolves to vols/CD1/sub/a.dat, so stat sees its 5 bytes; a missing file
  // gives -1.
  EXPECT_EQ(VolumeFileStat((cd1 + ":sub\\a.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(VolumeFileStat((cd1 + ":sub\\none.dat").c_str(), &st), -1);

  // Volumes directory changed: a new volume appears after the next check.
  mkdir((vols / "CD3").c_str(), 0755);
  // After a reset the next check reports the new CD3 directory, and NativeFSFirstVolume rebuilds
  // the table to four volumes.
  ASSERT_EQ(NativeFSResetVolumes(), 0);
  EXPECT_TRUE(NativeFSVolumesChanged());
  NativeFSFirstVolume();
  EXPECT_EQ(NativeFSVolumeCount(), 4);
  EXPECT_NE(NativeFSLookupVolume("cd3"), nullptr);
}

// A volumes directory that does not exist leaves only root and never reports a change.
TEST(Volumes, MissingVolumesDirectoryIsHomeOnly) {
  TempDir t;
  FS fs((t / "none").c_str());
  EXPECT_STREQ(NativeFSFirstVolume(), "root");
  EXPECT_EQ(NativeFSNextVolume(), nullptr);
  EXPECT_FALSE(NativeFSVolumesChanged());
}

TEST(Links, ChainsAndRelativeTargets) {
  TempDir t;
  mkdir((t / "d").c_str(), 0755);
  mkdir((t / "other").c_str(), 0755);
  WriteFile(t / "other/x.dat", "data");
  // Spaces and the CRLF around the target are dropped and the relative target is joined to the
  // link's directory without folding "..". Two files are visited: the link and x.dat.
  WriteFile(t / "d/y.dat", "$$LINK:  ../other/x.dat  \r\n");
  char path[300];
  std::snprintf(path, sizeof path, "%s", (t / "d/y.dat").c_str());
  EXPECT_EQ(LinkFileFollow(path, sizeof path), 2);
  EXPECT_EQ(std::string(path), t / "d/../other/x.dat");

  // A chain of n links: n + 1 files; 10 passes at most.
  for (int n : {9, 10, 11}) {
    TempDir c;
    WriteFile(c / "f0", "target");
    for (int i = 1; i <= n; ++i) WriteFile(c / ("f" + std::to_string(i)), "$$link:f" + std::to_string(i - 1));
    std::snprintf(path, sizeof path, "%s", (c / ("f" + std::to_string(n))).c_str());
    int r = LinkFileFollow(path, sizeof path);
    if (n <= 9) {
      EXPECT_EQ(r, n + 1) << n;
      EXPECT_EQ(std::string(path), c / "f0");
    } else {
      EXPECT_EQ(r, 0) << n;
    }
  }
  // A missing path and a directory both return 0.
  std::snprintf(path, sizeof path, "%s", (t / "missing").c_str());
  EXPECT_EQ(LinkFileFollow(path, sizeof path), 0);
  std::snprintf(path, sizeof path, "%s", (t / "d").c_str());
  EXPECT_EQ(LinkFileFollow(path, sizeof path), 0);
  // A link to a missing file is not found; a big file starting with the prefix is a file.
  WriteFile(t / "dangling", "$$LINK:nothere");
  std::snprintf(path, sizeof path, "%s", (t / "dangling").c_str());
  // A link to a missing target and a file of the prefix plus 300 bytes, more than the path buffer
  // holds, each return 1.
  EXPECT_EQ(LinkFileFollow(path, sizeof path), 1);
  WriteFile(t / "big", "$$LINK:" + std::string(300, 'x'));
  std::snprintf(path, sizeof path, "%s", (t / "big").c_str());
  EXPECT_EQ(LinkFileFollow(path, sizeof path), 1);
  struct stat st;
  // NativeLinkStat follows y.dat to x.dat, so the size is that of "data".
  EXPECT_EQ(NativeLinkStat((t / "d/y.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4);
}

TEST(Links, VolumeSelfLinkStandsForTheVolume) {
  // qbdbvols/<V>/<V> as a link file redirects every path below it; <V> compares ignoring case.
  TempDir t;
  mkdir((t / "disc").c_str(), 0755);
  WriteFile(t / "disc/x.dat", "data");
  WriteFile(t / "disc/l.dat", "$$LINK:x.dat");
  mkdir((t / "qbdbvols").c_str(), 0755);
  mkdir((t / "qbdbvols/cd1").c_str(), 0755);
  WriteFile(t / "qbdbvols/cd1/CD1", "$$LINK:" + (t / "disc"));
  // A real volume directory of the same shape is left alone.
  mkdir((t / "qbdbvols/CD2").c_str(), 0755);
  mkdir((t / "qbdbvols/CD2/CD2").c_str(), 0755);
  WriteFile(t / "qbdbvols/CD2/CD2/y.dat", "data");
  // A self link that points back below itself must end.
  mkdir((t / "qbdbvols/A").c_str(), 0755);
  WriteFile(t / "qbdbvols/A/A", "$$LINK:A/z");
  struct Case {
    std::string in;
    int passes;
    std::string out;
  } cases[] = {
      {t / "qbdbvols/cd1/CD1/x.dat", 2, t / "disc/x.dat"},
      {t / "qbdbvols/cd1/CD1/l.dat", 3, t / "disc/x.dat"},
      {t / "qbdbvols/cd1/CD1/none", 1, t / "disc/none"},
      {t / "qbdbvols/CD2/CD2/y.dat", 1, t / "qbdbvols/CD2/CD2/y.dat"},
      {t / "qbdbvols/A/A/z", 0, ""},
  };
  for (const Case& c : cases) {
    char path[300];
    std::snprintf(path, sizeof path, "%s", c.in.c_str());
    EXPECT_EQ(LinkFileFollow(path, sizeof path), c.passes) << c.in;
    if (!c.out.empty()) {
      EXPECT_EQ(std::string(path), c.out) << c.in;
    }
  }
}

TEST(Devices, MountPointsFromDevicesFile) {
  TempDir t;
  std::string saved = QbRootGet();
  QbRootSet(t.path().c_str());
  {
    FS fs(nullptr);
    // With no devices file the load yields a null handle and sets the count to 0, even though it
    // was 7 on entry.
    DevicesFileLoad(nullptr);  // no devices file: no devices, no end
    uint32_t count = 7;
    EXPECT_EQ(DevicesFileLoad(&count), mmHNULL);
    EXPECT_EQ(count, 0u);
  }
  mkdir((t / "files").c_str(), 0755);
  mkdir((t / "media").c_str(), 0755);
  mkdir((t / "media/DISC7").c_str(), 0755);
  WriteFile(t / "media/DISC7/r.dat", "abc");
  // Comment lines, blank lines, leading spaces and trailing # comments are skipped, leaving two
  // device entries.
  WriteFile(t / "files/devices", "# drives\n\n  " + (t / "media/DISC7") + "  # mounted\n" + (t / "media/empty/") + "\n");
  {
    FS fs(nullptr);
    DevicesFileLoad(nullptr);
    uint32_t count = 0;
    mmHandle h = DevicesFileLoad(&count);
    ASSERT_EQ(count, 2u);
    const auto* d = static_cast<const DeviceRecord*>(mmLock(h));
    EXPECT_STREQ(d[0].label, "DISC7");
    // Device roots end with a backslash; a directory that does not exist gets an empty label.
    EXPECT_EQ(d[0].root[std::strlen(d[0].root) - 1], '\\');
    EXPECT_STREQ(d[1].label, "");  // missing directory: not ready
    mmUnlock(h);
    mmFree(h);
    // A database volume that is not under the volumes directory is found on its device.
    struct stat st;
    // DISC7 is not under the volumes directory, so the id is resolved through the device of that
    // label.
    EXPECT_EQ(VolumeFileStat("DISC7:0001:r.dat", &st), 0);
    EXPECT_EQ(st.st_size, 3);
  }
  QbRootSet(saved.c_str());
}

TEST(Lookup, WildcardsOverridesAndStreams) {
  WorkDir work;
  WriteFile(work.path() + "/a1.dat", "1");
  WriteFile(work.path() + "/a2.dat", "2");
  WriteFile(work.path() + "/b.idx", "3");
  mkdir((work.path() + "/sub").c_str(), 0755);
  FS fs(nullptr);
  NativeFSFirstVolume();
  std::set<std::string> found;
  // '?' matches one character and case is ignored; NativeFSNextFilename continues the match until
  // nullptr.
  for (const char* n = NativeFSLookupFilename("A?.DAT"); n != nullptr; n = NativeFSNextFilename()) found.insert(n);
  EXPECT_EQ(found, (std::set<std::string>{"a1.dat", "a2.dat"}));
  EXPECT_STREQ(NativeFSLookupFilename("b.idx"), "b.idx");
  EXPECT_EQ(NativeFSLookupFilename("c.idx"), nullptr);

  std::set<std::string> dirs;
  // With cDIR_DIRECTORIES only the sub directory is listed, not the files beside it.
  for (const char* n = NativeFSOpenDirectory(work.path().c_str(), cDIR_DIRECTORIES); n; n = NativeFSNextDirectoryEntry()) dirs.insert(n);
  NativeFSCloseDirectory();
  EXPECT_EQ(dirs, (std::set<std::string>{"sub"}));

  TempDir over;
  WriteFile(over / "b.idx", "override");
  mmHandle o = NativeFSMakePath("root", over.path().c_str(), nullptr, false);
  NativeFSSetOverrideDirectory(o);
  // The true argument lets the override directory supply b.idx, so its path names the override
  // directory; with false the working directory's file is used.
  std::string p = PathText(NativeFSMakePath(nullptr, nullptr, "b.idx", true));
  std::string base = over.path().substr(over.path().rfind('/') + 1);
  EXPECT_NE(p.find("\\" + base + "\\b.idx"), std::string::npos) << p;
  EXPECT_EQ(PathText(NativeFSMakePath(nullptr, nullptr, "b.idx", false)).find("override"), std::string::npos);
  mmFree(o);
}

}  // namespace
