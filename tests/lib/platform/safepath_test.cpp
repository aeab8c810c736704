// The rule for files at names another user may reach: the whole path walked and checked,
// the file opened as it was checked, and the refusals naming what they found.
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/ownfile.h"
#include "lib/platform/safepath.h"
#include "tests/support/localuser.h"
#include "tests/support/process.h"

using kuvztest::ReadFile;
using kuvztest::TempDir;
using kuvztest::WriteFile;

namespace {

constexpr uid_t kOther = 4242;  // no such user is needed: root gives files to a uid

void Dir(const std::string& path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  ASSERT_EQ(lchown(path.c_str(), owner, 0), 0);
}

void Link(const std::string& to, const std::string& at, uid_t owner = 0) {
  ASSERT_EQ(symlink(to.c_str(), at.c_str()), 0) << at;
  ASSERT_EQ(lchown(at.c_str(), owner, 0), 0);
}

void File(const std::string& path, uid_t owner = 0, mode_t mode = 0600) {
  WriteFile(path, "old\n");
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  ASSERT_EQ(lchown(path.c_str(), owner, 0), 0);
}

struct Case {
  const char* what;
  std::function<void(const TempDir&)> make;
  const char* name;         // under the test's folder
  OwnFileFault fault;       // of an open for writing
  std::vector<const char*> words;  // in the refusal
};

class SafePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another uid";
  }
};

// Each way a name can be reached that another user could change, and each way a site's own
// links and folders stay usable; the open never waits on a FIFO.
TEST_F(SafePathTest, WriteWalksTheWholePath) {
  const std::vector<Case> cases = {
      {"a file in a folder of our own", [](const TempDir&) {}, "f", OwnFileFault::none, {}},
      {"another's entry in a sticky folder",
       [](const TempDir& t) {
         Dir(t / "s", 01777);
         Dir(t / "s/d", 0755, kOther);
       },
       "s/d/f", OwnFileFault::folderOwner, {"s/d", "sticky", "uid 4242"}},
      {"a 0775 folder", [](const TempDir& t) { Dir(t / "g", 0775); }, "g/f", OwnFileFault::folderOpen,
       {"/g", "0775", "chmod go-w"}},
      {"another's folder higher up",
       [](const TempDir& t) {
         Dir(t / "o", 0755, kOther);
         Dir(t / "o/sub", 0755);
       },
       "o/sub/f", OwnFileFault::folderOwner, {"/o ", "uid 4242", "on the way to"}},
      {"another's link higher up",
       [](const TempDir& t) {
         Dir(t / "v", 0700);
         Link(t / "v", t / "l", kOther);
       },
       "l/f", OwnFileFault::folderLink, {"/l ", "symbolic link", "uid 4242", "not followed"}},
      {"our link to a folder of ours (another disk)",
       [](const TempDir& t) {
         Dir(t / "v", 0700);
         Link(t / "v", t / "mine");
       },
       "mine/f", OwnFileFault::none, {}},
      {"our link to a folder whose link is another's",
       [](const TempDir& t) {
         Dir(t / "gm", 0755, kOther);
         Dir(t / "vict", 0700);
         Link(t / "vict", t / "gm/logs", kOther);
         Link(t / "gm/logs", t / "rlog");
       },
       "rlog/f", OwnFileFault::folderOwner, {"/gm ", "uid 4242"}},
      {"our relative link up and across",
       [](const TempDir& t) {
         Dir(t / "a", 0700);
         Dir(t / "b", 0700);
         Link("../b", t / "a/up");
       },
       "a/up/f", OwnFileFault::none, {}},
      // Where hard links are not guarded, another user can give a link of ours a second name
      // in a sticky folder: it names what we chose for our own folder, not for theirs.
      {"a second name of our link in a sticky folder",
       [](const TempDir& t) {
         Dir(t / "s", 01777);
         Dir(t / "v", 0700);
         Link(t / "v", t / "mine");
         ASSERT_EQ(linkat(AT_FDCWD, (t / "mine").c_str(), AT_FDCWD, (t / "s/l").c_str(), 0), 0);
       },
       "s/l/f", OwnFileFault::folderLink, {"s/l", "2 names", "not followed"}},
      {"a FIFO", [](const TempDir& t) { ASSERT_EQ(mkfifo((t / "f").c_str(), 0666), 0); }, "f",
       OwnFileFault::notRegular, {"a FIFO"}},
      {"a device", [](const TempDir& t) { ASSERT_EQ(mknod((t / "f").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0); },
       "f", OwnFileFault::notRegular, {"a device"}},
      {"a socket",
       [](const TempDir& t) {
         const int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, (t / "f").c_str(), sizeof a.sun_path - 1);
         ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         close(s);
       },
       "f", OwnFileFault::notRegular, {"a socket"}},
      {"a second name",
       [](const TempDir& t) {
         File(t / "x");
         ASSERT_EQ(link((t / "x").c_str(), (t / "f").c_str()), 0);
       },
       "f", OwnFileFault::hardLink, {"2 names"}},
      {"another's file", [](const TempDir& t) { File(t / "f", kOther); }, "f", OwnFileFault::otherOwner,
       {"uid 4242"}},
      {"another's link at the name",
       [](const TempDir& t) {
         File(t / "x");
         Link(t / "x", t / "f", kOther);
       },
       "f", OwnFileFault::link, {"symbolic link", "uid 4242"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    c.make(t);
    const std::string path = t / c.name;
    SafePath r = PlatformSafeWrite(path, {.replace = true});
    EXPECT_EQ(r.fault, c.fault) << r.why;
    for (const char* w : c.words) EXPECT_NE(r.why.find(w), std::string::npos) << r.why << " lacks " << w;
    // The check without opening says the same.
    EXPECT_EQ(PlatformSafeCheck(path, false).fault, c.fault);
    if (r.ok()) {
      ASSERT_EQ(write(r.fd, "new\n", 4), 4);
      EXPECT_EQ(ReadFile(r.path), "new\n");
    }
    PlatformSafeClose(r);
  }
}

// A link of ours at an output's name is followed (the file it names is replaced, the link
// stays); a log is never written through a link at its name, not even ours.
TEST_F(SafePathTest, OurLinkAtTheNameIsFollowedForATemporaryOnly) {
  TempDir t;
  File(t / "real");
  Link("real", t / "f");
  SafePath log = PlatformSafeWrite(t / "f", {});
  EXPECT_EQ(log.fault, OwnFileFault::link) << log.why;
  SafePath r = PlatformSafeTemp(t / "f", ".tmp.");
  ASSERT_TRUE(r.ok()) << r.why;
  EXPECT_EQ(r.path, t / "real");
  ASSERT_EQ(write(r.fd, "new\n", 4), 4);
  ASSERT_EQ(renameat(r.folder, r.tempName.c_str(), r.folder, r.name.c_str()), 0);
  PlatformSafeClose(r);
  EXPECT_EQ(ReadFile(t / "f"), "new\n");
  struct stat st;
  ASSERT_EQ(lstat((t / "f").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A file the system trusts: root's or the user's, writable by no one else, regular; the
// user may be another than the running one (-install checks for the service user).
TEST_F(SafePathTest, TrustedFilesAndTheirRefusals) {
  struct Trust {
    const char* what;
    std::function<void(const TempDir&)> make;
    uid_t user;
    OwnFileFault fault;
    const char* word;
  };
  const std::vector<Trust> cases = {
      {"root's", [](const TempDir& t) { File(t / "f"); }, 0, OwnFileFault::none, ""},
      {"the service user's", [](const TempDir& t) { File(t / "f", kOther); }, kOther, OwnFileFault::none, ""},
      {"another's", [](const TempDir& t) { File(t / "f", kOther); }, 0, OwnFileFault::otherOwner, "uid 4242"},
      {"0664", [](const TempDir& t) { File(t / "f", 0, 0664); }, 0, OwnFileFault::openMode, "0664"},
      {"a FIFO", [](const TempDir& t) { ASSERT_EQ(mkfifo((t / "f").c_str(), 0600), 0); }, 0,
       OwnFileFault::notRegular, "a FIFO"},
      {"missing", [](const TempDir&) {}, 0, OwnFileFault::missing, "No such file"},
      {"in a sticky folder, another's",
       [](const TempDir& t) {
         Dir(t / "s", 01777);
         File(t / "s/f", kOther, 0644);
       },
       0, OwnFileFault::otherOwner, "uid 4242"},
  };
  for (const Trust& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    c.make(t);
    const std::string path = std::string(c.what).find("sticky") != std::string::npos ? t / "s/f" : t / "f";
    SafePath r = PlatformSafeRead(path, {.user = c.user});
    EXPECT_EQ(r.fault, c.fault) << r.why;
    EXPECT_NE(r.why.find(c.word), std::string::npos) << r.why;
    EXPECT_EQ(r.ok(), r.fd >= 0);
    if (r.ok()) {
      EXPECT_EQ(ReadFile("/proc/self/fd/" + std::to_string(r.fd)), "old\n");
    }
    PlatformSafeClose(r);
  }
}

// A refusal gives the fix that keeps the site's layout: a folder or file of a user the site
// trusts is run as that user, never given to root; another user's entry in a shared folder
// is theirs (not to be removed) where it is on the way, and removed where it stands at a
// trusted name. A second name is refused only where others could have given it.
TEST_F(SafePathTest, RefusalsGiveTheFixThatKeepsTheLayout) {
  const passwd* pw = getpwnam("nobody");
  if (pw == nullptr) GTEST_SKIP() << "no user nobody to own the site's folder";
  const uid_t site = pw->pw_uid;
  struct Refusal {
    const char* what;
    std::function<void(const TempDir&)> make;
    const char* name;
    bool trusted;  // read as a trusted file, else written
    OwnFileFault fault;
    std::vector<std::string> words, never;
  };
  const std::vector<Refusal> cases = {
      {"a file in the service user's folder", [&](const TempDir& t) { Dir(t / "srv", 0750, site); }, "srv/kuvsrvr.cfg",
       true, OwnFileFault::folderOwner, {"belongs to nobody", "run it as nobody (runuser -u nobody --"},
       {"chown", "remove"}},
      {"a log in the service user's folder", [&](const TempDir& t) { Dir(t / "srv", 0750, site); }, "srv/z.log", false,
       OwnFileFault::folderOwner, {"run it as nobody (runuser -u nobody --"}, {"chown", "remove"}},
      {"a team member's database folder in a sticky folder",
       [&](const TempDir& t) {
         Dir(t / "team", 01777);
         Dir(t / "team/BOOKS", 0755, site);
       },
       "team/BOOKS/BOOKS.ctl", true, OwnFileFault::folderOwner, {"team/BOOKS", "it is nobody's, and root cannot use it"},
       {"remove", "chown"}},
      {"a planted trusted file in a sticky folder",
       [&](const TempDir& t) {
         Dir(t / "s", 01777);
         File(t / "s/qbcore.err", site, 0644);
       },
       "s/qbcore.err", true, OwnFileFault::otherOwner, {"another user made it; remove it"}, {"chown", "give"}},
      {"a site's file of another user",
       [&](const TempDir& t) { File(t / "handler.sh", site, 0755); },
       "handler.sh", true, OwnFileFault::otherOwner, {"run it as nobody (runuser -u nobody --"}, {"chown", "remove"}},
      {"a second name of root's trusted file in root's folder (a copy made with cp -al)",
       [](const TempDir& t) {
         Dir(t / "opt", 0755);
         File(t / "opt/kuvz3950", 0, 0755);
         Dir(t / "prev", 0755);
         ASSERT_EQ(link((t / "opt/kuvz3950").c_str(), (t / "prev/kuvz3950").c_str()), 0);
       },
       "opt/kuvz3950", true, OwnFileFault::none, {}, {}},
      {"a second name of root's file in a sticky folder",
       [](const TempDir& t) {
         Dir(t / "s", 01777);
         File(t / "x", 0, 0644);
         ASSERT_EQ(link((t / "x").c_str(), (t / "s/kuvsrvr.cfg").c_str()), 0);
       },
       "s/kuvsrvr.cfg", true, OwnFileFault::hardLink, {"2 names", "folder others may write", "remove it"}, {}},
      {"a second name of a file to be written, in root's folder",
       [](const TempDir& t) {
         File(t / "x");
         ASSERT_EQ(link((t / "x").c_str(), (t / "out").c_str()), 0);
       },
       "out", false, OwnFileFault::hardLink, {"2 names"}, {}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir t;
    c.make(t);
    const std::string path = t / c.name;
    SafePath r = c.trusted ? PlatformSafeRead(path) : PlatformSafeWrite(path, {});
    EXPECT_EQ(r.fault, c.fault) << r.why;
    for (const std::string& w : c.words) EXPECT_NE(r.why.find(w), std::string::npos) << r.why << " lacks " << w;
    for (const std::string& w : c.never) EXPECT_EQ(r.why.find(w), std::string::npos) << r.why << " says " << w;
    EXPECT_EQ(PlatformSafeCheck(path, c.trusted).fault, c.fault);
    PlatformSafeClose(r);
  }
}

// The trust check of a folder (the unit folder) looks up to "/", and names one owner once.
TEST_F(SafePathTest, TrustFaultSeesAFolderFurtherUp) {
  TempDir t;
  Dir(t / "g", 0777);
  Dir(t / "g/p", 0755);
  Dir(t / "g/p/units", 0755);
  // Written with a final slash it is the same folder, checked as such.
  for (const std::string& units : {t / "g/p/units", t / "g/p/units/", t / "g/p/units//"}) {
    const std::string why = PlatformTrustFault(units, 0);
    EXPECT_NE(why.find(t / "g on the way"), std::string::npos) << why;
    EXPECT_NE(why.find("0777"), std::string::npos) << why;
  }
  ASSERT_EQ(chmod((t / "g").c_str(), 0755), 0);
  EXPECT_EQ(PlatformTrustFault(t / "g/p/units/", 0), "");
  WriteFile(t / "g/p/file", "");
  const std::string file = PlatformTrustFault(t / "g/p/file/", 0);
  EXPECT_NE(file.find(t / "g/p/file is not a folder but a regular file"), std::string::npos) << file;
  TempDir u;
  Dir(u / "o", 0755, kOther);
  const std::string owner = PlatformTrustFault(u / "o", 0);
  EXPECT_NE(owner.find("uid 4242"), std::string::npos) << owner;
  EXPECT_EQ(owner.find("root or root"), std::string::npos) << owner;
}

// A file that holds a password is refused when someone other than its reader (and root) may
// read it: through the others' bits, or a group that holds another user; the fix keeps the
// reader able to read it. Root's file read by the service user through a group of its own is
// the site's layout, and is used.
TEST_F(SafePathTest, SecretsOthersMayReadAreRefusedWithAFixThatKeepsTheReader) {
  kuvztest::LocalUser service("kuvzsec"), other("kuvzseo");
  if (!service.made() || !other.made()) GTEST_SKIP() << "no second user: " << service.why() << other.why();
  TempDir t;
  ASSERT_EQ(chmod(t.path().c_str(), 0755), 0);
  const std::string path = t / "kuvsrvr.cfg";
  const std::string svc = service.name(), oth = other.name();
  const struct {
    const char* what;
    uid_t owner;
    gid_t group;
    mode_t mode;
    uid_t reader;
    std::vector<std::string> says;  // empty: used
    std::vector<std::string> never;
  } cases[] = {
      {"root's, for the service user through its own group", 0, service.gid(), 0640, service.uid(), {}, {}},
      {"root's, for root through root's group", 0, 0, 0640, 0, {}, {}},
      {"the service user's own", service.uid(), service.gid(), 0600, service.uid(), {}, {}},
      {"root's, a group that holds another user", 0, other.gid(), 0640, service.uid(),
       {"has mode 0640: its group " + oth + " can read it, and " + oth + " holds other local users (" + oth + ")",
        "chown " + svc + " " + path + " && chmod 600 " + path, "chmod 640 " + path},
       {"other local users can read it"}},
      {"root's, every user may read it", 0, 0, 0644, service.uid(),
       {"has mode 0644: other local users can read it", "chown " + svc + " " + path + " && chmod 600 " + path}, {}},
      {"the service user's, a group that holds another user", service.uid(), other.gid(), 0640, service.uid(),
       {"its group " + oth + " can read it", "; chmod 600 " + path}, {"chown"}},
      {"root's, for root, a group that holds another user", 0, other.gid(), 0640, 0, {"; chmod 600 " + path}, {"chown"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(path, "KUV.PASSWORD = \"secret\"\n");
    ASSERT_EQ(chown(path.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    const std::string why = PlatformSecretFault(path, "KUV.PASSWORD", c.reader);
    if (c.says.empty()) EXPECT_EQ(why, "");
    else EXPECT_EQ(why.rfind(path + " holds KUV.PASSWORD and ", 0), 0u) << why;
    for (const std::string& w : c.says) EXPECT_NE(why.find(w), std::string::npos) << why << " lacks " << w;
    for (const std::string& w : c.never) EXPECT_EQ(why.find(w), std::string::npos) << why << " says " << w;
  }
}

// A temporary beside an output: nothing is made where the name is refused; else it is new,
// in the folder that was checked, and the folder's descriptor renames it into place.
TEST_F(SafePathTest, TemporaryBesideTheFinalName) {
  TempDir t;
  Dir(t / "s", 01777);
  ASSERT_EQ(mkfifo((t / "s/fifo").c_str(), 0666), 0);
  ASSERT_EQ(lchown((t / "s/fifo").c_str(), kOther, 0), 0);
  SafePath bad = PlatformSafeTemp(t / "s/fifo", ".tmp.");
  EXPECT_EQ(bad.fault, OwnFileFault::notRegular) << bad.why;
  EXPECT_NE(bad.why.find("uid 4242"), std::string::npos) << bad.why;
  EXPECT_EQ(bad.fd, -1);
  ASSERT_EQ(mkfifo((t / "s/own").c_str(), 0666), 0);
  bad = PlatformSafeTemp(t / "s/own", ".tmp.");
  EXPECT_EQ(bad.fault, OwnFileFault::notRegular) << bad.why;
  EXPECT_NE(bad.why.find("a FIFO"), std::string::npos) << bad.why;
  // Nothing was made beside the refused names.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(t / "s")) entries += e.path().string().size() > 0;
  EXPECT_EQ(entries, 2u);

  File(t / "out");
  SafePath r = PlatformSafeTemp(t / "out", ".tmp.", 0644);
  ASSERT_TRUE(r.ok()) << r.why;
  EXPECT_EQ(r.path, t / "out");
  EXPECT_EQ(r.temp.rfind(t / "out.tmp.", 0), 0u) << r.temp;
  ASSERT_EQ(write(r.fd, "new\n", 4), 4);
  ASSERT_EQ(renameat(r.folder, r.tempName.c_str(), r.folder, r.name.c_str()), 0);
  PlatformSafeClose(r);
  EXPECT_EQ(ReadFile(t / "out"), "new\n");
}

// A folder the system keeps its own files in: a site's link followed to a folder that
// passes, refused naming what stands on the way.
TEST_F(SafePathTest, FolderByTheRule) {
  TempDir t;
  Dir(t / "run", 0700);
  Link(t / "run", t / "link");
  SafePath r = PlatformSafeFolder(t / "link");
  ASSERT_TRUE(r.ok()) << r.why;
  EXPECT_EQ(r.path, t / "run");
  EXPECT_GE(r.folder, 0);
  PlatformSafeClose(r);
  Dir(t / "open", 0777);
  r = PlatformSafeFolder(t / "open");
  EXPECT_EQ(r.fault, OwnFileFault::folderOpen) << r.why;
  // A folder named with a trailing "/", "." or "..": the folder it names, by the same rule.
  Dir(t / "run/sub", 0700);
  for (const std::string& named : {t / "run/", t / "run/.", t / "run/sub/..", t / "link/"}) {
    SCOPED_TRACE(named);
    r = PlatformSafeFolder(named);
    EXPECT_TRUE(r.ok()) << r.why;
    EXPECT_EQ(r.path, t / "run");
    PlatformSafeClose(r);
    EXPECT_EQ(PlatformTrustFault(named, 0), "");
  }
  EXPECT_EQ(PlatformSafeFolder(t / "open/.").fault, OwnFileFault::folderOpen);
}

}  // namespace
