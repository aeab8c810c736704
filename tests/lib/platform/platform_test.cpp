// The Linux layer: kernel names, command-line splitting, process start, identity and
// events, hard kill, shared segments and spin words, across forked processes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/platform/dgram.h"
#include "lib/platform/fdpass.h"
#include "lib/platform/names.h"
#include "lib/platform/pages.h"
#include "lib/platform/process.h"
#include "lib/platform/shm.h"
#include "lib/platform/spinword.h"
#include "tests/support/process.h"

using kuvztest::Forked;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

std::string Unique(const char* what) {
  return std::string("kuvz.test.") + what + "." + std::to_string(getpid());
}

// True when the socket directory holds a file of that name.
bool SocketFileThere(const std::string& name) {
  const char* dir = PlatformDgramDirectory(nullptr);
  return dir != nullptr && access((std::string(dir) + "/" + name).c_str(), F_OK) == 0;
}

std::string EventFile(const ProcInfo& p) {
  char name[64];
  std::snprintf(name, sizeof name, "kuvz.ev.%d.%08x", static_cast<int>(p.pid), p.nonce);
  return name;
}

// Mapping the program's pages in ahead changes none of them: data keeps its value and
// stays writable, constants and the heap stay as they were, call after call.
volatile int gPrefaultData = 41;
const char kPrefaultText[] = "constant text";
TEST(Pages, PrefaultImageKeepsDataAndConstants) {
  char* heap = new char[1 << 16];
  std::memset(heap, 7, 1 << 16);
  for (int round = 0; round < 2; ++round) {
    PlatformPrefaultImage();
    EXPECT_EQ(gPrefaultData, 41 + round);
    gPrefaultData = gPrefaultData + 1;
    EXPECT_STREQ(kPrefaultText, "constant text");
    EXPECT_EQ(heap[0], 7);
    EXPECT_EQ(heap[(1 << 16) - 1], 7);
  }
  delete[] heap;
}

}  // namespace

TEST(KernelName, IsKuvzAndTheFnv1a64OfTheText) {
  EXPECT_EQ(PlatformFnv1a64("", 0), 0xcbf29ce484222325ULL);
  EXPECT_EQ(PlatformFnv1a64("a", 1), 0xaf63dc4c8601ec8cULL);
  char name[kPlatformNameSize];
  PlatformKernelName("a", name);
  EXPECT_STREQ(name, "kuvz.af63dc4c8601ec8c");
  PlatformKernelName(std::string(300, 'x').c_str(), name);
  EXPECT_EQ(std::strlen(name), kPlatformNameSize - 1);
}

TEST(CommandLine, SplitsIntoWordsWithoutAShell) {
  struct Case {
    const char* line;
    bool ok;
    std::vector<std::string> words;
  } cases[] = {
      {"kuvz3950 -n 3", true, {"kuvz3950", "-n", "3"}},
      {"  a\t b  \n", true, {"a", "b"}},
      {"\"/opt/kuvz dir/bin/kuvz3950\" -n 1", true, {"/opt/kuvz dir/bin/kuvz3950", "-n", "1"}},
      {"a\\\"b", true, {"a\"b"}},
      {"x;rm -rf /tmp/y $(id) `id`", true, {"x;rm", "-rf", "/tmp/y", "$(id)", "`id`"}},
      {"a \"b", false, {}},
      {"   ", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    EXPECT_EQ(PlatformSplitCommandLine(c.line, &words), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(words, c.words) << c.line;
    }
  }
}

TEST(Spawn, ChildHoldsOnlyItsStreamsAndTheHandedOverDescriptor) {
  kuvztest::TempDir dir;
  int kept = open("/dev/zero", O_RDONLY | O_CLOEXEC);
  int leaked = open("/dev/zero", O_RDONLY);  // not close-on-exec: must not reach the child
  ASSERT_GE(kept, 3);
  ASSERT_GE(leaked, 3);
  auto run = [&](const std::string& script, bool debug_output, pid_t* pid) {
    int pidfd, status = -1;
    EXPECT_EQ(PlatformSpawn({"/bin/sh", "-c", script}, kept, debug_output, pid, &pidfd), 0);
    EXPECT_EQ(PlatformProcessWait(pidfd, 10000, &status), 1);
    PlatformProcessClose(pidfd);
    return status;
  };

  // With debug output the child writes to our standard output: catch it in a file.
  const std::string out = dir / "out";
  std::fflush(stdout);
  const int saved = dup(1);
  const int file = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  dup2(file, 1);
  pid_t pid;
  const int status =
      run("ls /proc/$$/fd; read -r a b c d e f rest < /proc/$$/stat; echo \"$$ $f\"; exit 7",
          true, &pid);
  dup2(saved, 1);
  close(saved);
  close(file);
  EXPECT_EQ(status, 7);
  // Streams and the kept descriptor only; a session of its own (session id = its pid).
  EXPECT_EQ(kuvztest::ReadFile(out), "0\n1\n2\n" + std::to_string(kept) + "\n" +
                                         std::to_string(pid) + " " + std::to_string(pid) + "\n");

  // Without debug output all three streams are /dev/null.
  EXPECT_EQ(run("for n in 0 1 2; do test \"$(readlink /proc/$$/fd/$n)\" = /dev/null || exit 1; done",
                false, &pid),
            0);
  close(kept);
  close(leaked);
}

TEST(Spawn, MissingProgramAndStillRunningChild) {
  pid_t pid;
  int pidfd;
  EXPECT_EQ(PlatformSpawn({"/nonexistent/kuvz3950"}, -1, false, &pid, &pidfd), ENOENT);
  EXPECT_EQ(PlatformSpawn({}, -1, false, &pid, &pidfd), EINVAL);
  ASSERT_EQ(PlatformSpawn({"sleep", "30"}, -1, false, &pid, &pidfd), 0);  // found in PATH
  // Started from its checked folder by its name there: it keeps its name for ps (set while
  // the exec ends, which may be just after the start returns).
  std::string comm;
  for (int i = 0; i < 1500 && (comm = kuvztest::ReadFile("/proc/" + std::to_string(pid) + "/comm")) != "sleep\n"; ++i) {
    usleep(20 * 1000);
  }
  EXPECT_EQ(comm, "sleep\n");
  int status;
  EXPECT_EQ(PlatformProcessWait(pidfd, 0, &status), 0);
  kill(pid, SIGKILL);
  EXPECT_EQ(PlatformProcessWait(pidfd, 10000, &status), 1);
  EXPECT_EQ(status, 128 + SIGKILL);
  PlatformProcessClose(pidfd);
}

TEST(Identity, ForkedChildDrawsItsOwnAndAStaleOneIsRefused) {
  ProcInfo me;
  ASSERT_EQ(PlatformSelfProcInfo(&me), 0);
  EXPECT_EQ(me.pid, getpid());
  EXPECT_EQ(me.reserved, 0u);
  EXPECT_TRUE(PlatformProcessAnswers(me));

  kuvztest::SyncPipe pipe;
  Forked child([&] {
    ProcInfo p;
    if (PlatformSelfProcInfo(&p) != 0 || p.pid != getpid()) return 1;
    pipe.Send(p);
    pause();
    return 0;
  });
  ProcInfo c{};
  ASSERT_TRUE(pipe.Receive(&c, 10s));
  ASSERT_EQ(c.pid, child.pid());
  EXPECT_TRUE(PlatformProcessAnswers(c));

  // Same pid, other nonce: a process that reused the pid. Neither event nor kill reach it.
  ProcInfo stale = c;
  stale.nonce ^= 1;
  EXPECT_FALSE(PlatformProcessAnswers(stale));
  EXPECT_EQ(PlatformSignalProcess(stale, kPlatformSoftKill), ESRCH);
  EXPECT_EQ(PlatformHardKill(stale), ESRCH);
  EXPECT_FALSE(child.Wait(200ms).has_value());

  ProcInfo none{0, c.nonce, 0}, negative{-1, c.nonce, 0};
  EXPECT_EQ(PlatformHardKill(none), EINVAL);
  EXPECT_EQ(PlatformHardKill(negative), EINVAL);

  EXPECT_EQ(PlatformHardKill(c), 0);
  EXPECT_EQ(child.Wait(10s), 128 + SIGKILL);
  EXPECT_FALSE(PlatformProcessAnswers(c));
  EXPECT_EQ(PlatformHardKill(c), ESRCH);
}

// A process (here a forked child, as the gateway's spare template) makes a copy of itself:
// the copy has SIGCHLD back as it was and pages of its own, and hands this process a pidfd
// of itself. This process, not its parent, kills it and sees it end (status -1: another's
// child); its parent reaps it while it waits, removing the socket file the copy left, and
// its own memory is untouched.
TEST(Copies, WatchedByPidfdHereAndReapedByTheProcessThatMadeThem) {
  // Set up (and swept of what crashes left) before the copy is made.
  ASSERT_NE(PlatformDgramDirectory(nullptr), nullptr);
  int sock[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sock), 0);
  Forked maker([&] {
    close(sock[0]);
    int* value = new int(5);
    if (PlatformWaitReaping(sock[1]) != 0) return 10;
    char request = 0;
    if (recv(sock[1], &request, 1, 0) != 1) return 11;
    std::fflush(nullptr);
    const pid_t made = PlatformForkCopy();
    if (made < 0) return 12;
    if (made == 0) {
      PlatformEndReaping();
      sigset_t mask;
      sigprocmask(SIG_SETMASK, nullptr, &mask);
      struct sigaction sa {};
      sigaction(SIGCHLD, nullptr, &sa);
      PlatformPrefaultCopy();
      ProcInfo own;
      if (PlatformSelfProcInfo(&own) != 0) _exit(1);
      const bool same = *value == 5;
      *value = 6;
      const int32_t hello[2] = {static_cast<int32_t>(getpid()),
                                !sigismember(&mask, SIGCHLD) && sa.sa_handler == SIG_DFL && same};
      const int self = PlatformSelfPidfd();
      if (self < 0 || PlatformSendDescriptor(sock[1], hello, sizeof hello, self) != 0) _exit(1);
      pause();
      _exit(0);
    }
    // Reaps the copy while it waits for the end of the socket.
    if (PlatformWaitReaping(sock[1]) != 0) return 13;
    return *value == 5 ? 0 : 14;
  });
  close(sock[1]);
  const char request = 'S';
  ASSERT_EQ(send(sock[0], &request, 1, MSG_NOSIGNAL), 1);
  int32_t hello[2] = {};
  int pidfd = -1;
  ASSERT_EQ(PlatformReceiveDescriptor(sock[0], hello, sizeof hello, &pidfd), static_cast<ssize_t>(sizeof hello));
  EXPECT_GT(hello[0], 0);
  EXPECT_NE(hello[0], maker.pid());
  EXPECT_EQ(hello[1], 1) << "SIGCHLD as before and the copy's data as it was";
  int status = 0;
  EXPECT_EQ(PlatformProcessWait(pidfd, 0, &status), 0);
  ASSERT_EQ(PlatformChildKill(pidfd), 0);
  EXPECT_EQ(PlatformProcessWait(pidfd, 10000, &status), 1);
  EXPECT_EQ(status, -1);
  PlatformProcessClose(pidfd);
  // Reaped by its maker: no zombie is left, nor the socket file of its event socket.
  const std::string stat = "/proc/" + std::to_string(hello[0]) + "/stat";
  for (int i = 0; i < 200 && access(stat.c_str(), F_OK) == 0; ++i) usleep(10000);
  EXPECT_NE(access(stat.c_str(), F_OK), 0);
  const std::string prefix = "kuvz.ev." + std::to_string(hello[0]) + ".";
  const std::string dir = PlatformDgramDirectory(nullptr);
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) EXPECT_NE(std::string(e->d_name).rfind(prefix, 0), 0u) << e->d_name;
    closedir(d);
  }
  close(sock[0]);
  EXPECT_EQ(maker.Wait(10s), 0) << "10-13 a step failed, 14 the copy's write reached its maker";
}

// A socket file does not vanish with its process: a process that ends in order removes its
// own (its event socket and the names it bound, not those of its parent); what a killed
// one left goes when whoever reaps it asks, before reaping it, while files that a live
// socket holds stay.
TEST(SocketFiles, RemovedByTheirProcessOrBeforeItIsReaped) {
  ProcInfo me;
  ASSERT_EQ(PlatformSelfProcInfo(&me), 0);
  const std::string mine = Unique("mine");
  int fd;
  ASSERT_EQ(PlatformDgramBind(mine.c_str(), &fd), 0);
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "ended in order");
    const std::string name = Unique(killed ? "killed" : "ended");
    kuvztest::SyncPipe ready, go;
    Forked child([&] {
      ProcInfo p;
      int q;
      if (PlatformSelfProcInfo(&p) != 0 || PlatformDgramBind(name.c_str(), &q) != 0) return 1;
      ready.Send(p);
      char c;
      go.Receive(&c, 20s);
      PlatformQuickExit(0);  // as a fatal end does
    });
    ProcInfo c{};
    ASSERT_TRUE(ready.Receive(&c, 10s));
    ASSERT_TRUE(SocketFileThere(EventFile(c)));
    ASSERT_TRUE(SocketFileThere(name));
    if (!killed) {
      go.Send('g');
      EXPECT_EQ(child.Wait(10s), 0);
    } else {
      child.Signal(SIGKILL);
      siginfo_t info{};  // ended, not yet reaped
      ASSERT_EQ(waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT), 0);
      EXPECT_TRUE(SocketFileThere(EventFile(c)));
      PlatformRemoveProcessFiles(c.pid);
      PlatformDgramRemoveUnbound(name.c_str());
      EXPECT_EQ(child.Wait(10s), 128 + SIGKILL);
    }
    EXPECT_FALSE(SocketFileThere(EventFile(c)));
    EXPECT_FALSE(SocketFileThere(name));
    EXPECT_TRUE(SocketFileThere(EventFile(me)));
    EXPECT_TRUE(SocketFileThere(mine));
  }
  // Asked for a live process's files: nothing goes.
  PlatformRemoveProcessFiles(me.pid);
  PlatformDgramRemoveUnbound(mine.c_str());
  EXPECT_TRUE(SocketFileThere(EventFile(me)));
  EXPECT_TRUE(SocketFileThere(mine));
  PlatformDgramUnbind(mine.c_str());
  close(fd);
  EXPECT_FALSE(SocketFileThere(mine));
}

TEST(Events, DeliveredToTheProcessAndForeignOnesRefused) {
  ProcInfo me;
  ASSERT_EQ(PlatformSelfProcInfo(&me), 0);
  PlatformDrainEvents();
  ASSERT_EQ(PlatformSignalProcess(me, kPlatformAwaken), 0);
  // Awakens pile up into one; a full queue still counts as awakened.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(PlatformSignalProcess(me, kPlatformAwaken), 0);
  PlatformEvents ev = PlatformDrainEvents();
  EXPECT_TRUE(ev.awaken);
  EXPECT_FALSE(ev.kill);
  EXPECT_FALSE(PlatformDrainEvents().awaken);

  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot send as another user";
  // Our event socket is a file in our 0700 directory: another uid cannot reach it at all.
  Forked foreign([&] {
    if (setuid(kNobody) != 0) return 2;
    return PlatformSignalProcess(me, kPlatformSoftKill) == 0 ? 0 : 1;
  });
  ASSERT_EQ(foreign.Wait(10s), 1);
  ev = PlatformDrainEvents();
  EXPECT_FALSE(ev.kill);
  EXPECT_EQ(ev.foreign, 0);
}

TEST(Datagrams, OneReaderPerNameAndOverLongOnesDropped) {
  const std::string name = Unique("dgram");
  int fd, second;
  ASSERT_EQ(PlatformDgramBind(name.c_str(), &fd), 0);
  EXPECT_EQ(PlatformDgramBind(name.c_str(), &second), EADDRINUSE);
  EXPECT_EQ(PlatformDgramSend((name + "x").c_str(), "a", 1, 0), ECONNREFUSED);

  char buf[16];
  size_t len;
  uid_t uid;
  EXPECT_EQ(PlatformDgramReceive(fd, buf, sizeof buf, &len, &uid), PlatformDgram::kNone);
  ASSERT_EQ(PlatformDgramSend(name.c_str(), std::string(40, 'L').data(), 40, 0), 0);
  ASSERT_EQ(PlatformDgramSend(name.c_str(), "hello", 5, 0), 0);
  EXPECT_EQ(PlatformDgramReceive(fd, buf, sizeof buf, &len, &uid), PlatformDgram::kTooLong);
  EXPECT_EQ(len, 40u);
  ASSERT_EQ(PlatformDgramReceive(fd, buf, sizeof buf, &len, &uid), PlatformDgram::kData);
  EXPECT_EQ(std::string(buf, len), "hello");
  EXPECT_EQ(uid, geteuid());
  close(fd);
  EXPECT_FALSE(PlatformDgramBound(name.c_str()));
}

TEST(SharedSegment, NewWhenNoMapperIsLeftEvenAfterKill9) {
  const std::string name = Unique("shm");
  auto attach = [&](void** base, uint32_t* size, bool* fresh) {
    int fd;
    EXPECT_EQ(PlatformShmOpen(name.c_str(), &fd), 0);
    EXPECT_EQ(PlatformShmAttach(fd, 8192, base, size, fresh), 0);
    return fd;
  };
  void* base;
  uint32_t size;
  bool fresh;
  int fd = attach(&base, &size, &fresh);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(size, 8192u);
  const std::string path = PlatformShmFile(name.c_str());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::strcpy(static_cast<char*>(base), "first");

  // A second mapper (its own file description, as another process has) sees the bytes.
  void* base2;
  uint32_t size2;
  bool fresh2;
  int fd2 = attach(&base2, &size2, &fresh2);
  EXPECT_FALSE(fresh2);
  EXPECT_STREQ(static_cast<char*>(base2), "first");
  PlatformShmDetach(fd2, base2, size2);
  PlatformShmDetach(fd, base, size);

  // A child maps it, writes and dies by SIGKILL while the parent maps nothing.
  kuvztest::SyncPipe ready;
  {
    Forked child([&] {
      void* b;
      uint32_t s;
      bool f;
      int d = attach(&b, &s, &f);
      if (d < 0 || !f) return 1;
      std::strcpy(static_cast<char*>(b), "child");
      if (!ready.Send('x')) return 2;
      pause();
      return 0;
    });
    char c;
    ASSERT_TRUE(ready.Receive(&c, 10s));
    int fd3 = attach(&base, &size, &fresh);
    EXPECT_FALSE(fresh);  // the child still maps it
    EXPECT_STREQ(static_cast<char*>(base), "child");
    PlatformShmDetach(fd3, base, size);
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(10s), 128 + SIGKILL);
  }
  fd = attach(&base, &size, &fresh);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(static_cast<char*>(base)[0], '\0');
  PlatformShmDetach(fd, base, size);
  EXPECT_EQ(PlatformShmUnlink(name.c_str()), 0);
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_EQ(PlatformShmFile(name.c_str()), "");
}

// A segment's name in /dev/shm is random and kept where only its user can look: another
// user who makes the name that follows from the installation, or takes the recorded one
// after it went, or an object of ours that others may open, never stands in for it.
TEST(SharedSegment, NamedSoThatNoOtherUserCanMakeItFirst) {
  const std::string name = Unique("shmname");
  const std::string guessed = "/dev/shm/" + name;
  const auto plant = [](const std::string& path, uid_t owner, mode_t mode) {
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(fchmod(fd, mode), 0);
    ASSERT_EQ(fchown(fd, owner, owner), 0);
    close(fd);
  };
  plant(guessed, geteuid() == 0 ? kNobody : geteuid(), 0666);
  int fd;
  ASSERT_EQ(PlatformShmOpen(name.c_str(), &fd), 0);
  const std::string first = PlatformShmFile(name.c_str());
  ASSERT_EQ(first.rfind(guessed + ".", 0), 0u) << first;
  EXPECT_EQ(first.size(), guessed.size() + 17);
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  close(fd);
  // Opened again: the same object.
  ASSERT_EQ(PlatformShmOpen(name.c_str(), &fd), 0);
  struct stat again;
  ASSERT_EQ(fstat(fd, &again), 0);
  EXPECT_EQ(again.st_ino, st.st_ino);
  close(fd);
  struct Taken {
    const char* what;
    uid_t owner;
    mode_t mode;
  };
  std::vector<Taken> taken = {{"ours, open to others", geteuid(), 0666}};
  if (geteuid() == 0) taken.push_back({"another user's", kNobody, 0600});
  for (const Taken& t : taken) {
    SCOPED_TRACE(t.what);
    const std::string before = PlatformShmFile(name.c_str());
    ASSERT_EQ(unlink(before.c_str()), 0);
    plant(before, t.owner, t.mode);
    ASSERT_EQ(PlatformShmOpen(name.c_str(), &fd), 0);
    const std::string now = PlatformShmFile(name.c_str());
    EXPECT_NE(now, before);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    close(fd);
    unlink(before.c_str());
  }
  EXPECT_EQ(PlatformShmUnlink(name.c_str()), 0);
  unlink(guessed.c_str());
}

// Processes killed outright leave their objects, and their record may go with its directory
// (the unit's runtime directory): the next open removes those no process maps, and keeps one
// that a process holds from its open on, though no record names it any more.
TEST(SharedSegment, ObjectsNoRecordNamesAreRemovedWhenNoProcessHoldsThem) {
  const std::string name = Unique("shmleft");
  const std::string record = std::string(PlatformDgramDirectory(nullptr)) + "/" + name + ".shm";
  int held;
  ASSERT_EQ(PlatformShmOpen(name.c_str(), &held), 0);
  const std::string kept = PlatformShmFile(name.c_str());
  ASSERT_EQ(unlink(record.c_str()), 0);
  // A process killed once it had mapped the next one.
  const pid_t child = fork();
  if (child == 0) {
    int fd;
    void* base;
    uint32_t size;
    bool fresh;
    if (PlatformShmOpen(name.c_str(), &fd) != 0 || PlatformShmAttach(fd, 4096, &base, &size, &fresh) != 0) _exit(1);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  const std::string left = PlatformShmFile(name.c_str());
  ASSERT_NE(left, "");
  ASSERT_NE(left, kept);
  ASSERT_EQ(unlink(record.c_str()), 0);
  int fd;
  ASSERT_EQ(PlatformShmOpen(name.c_str(), &fd), 0);
  EXPECT_NE(access(left.c_str(), F_OK), 0) << left << " is left";
  EXPECT_EQ(access(kept.c_str(), F_OK), 0) << kept << " went while it was held";
  close(fd);
  close(held);
  unlink(kept.c_str());
  EXPECT_EQ(PlatformShmUnlink(name.c_str()), 0);
}

// Two processes open the segment before either maps it (a program and its spares starting at
// once): an open alone is no mapper, so the first to map finds nobody and makes it new.
TEST(SharedSegment, AnOpenThatDidNotMapIsNoMapper) {
  const std::string name = Unique("shmopen");
  int first;
  int second;
  ASSERT_EQ(PlatformShmOpen(name.c_str(), &first), 0);
  ASSERT_EQ(PlatformShmOpen(name.c_str(), &second), 0);
  void* base;
  uint32_t size;
  bool fresh;
  ASSERT_EQ(PlatformShmAttach(first, 4096, &base, &size, &fresh), 0);
  EXPECT_TRUE(fresh);
  EXPECT_EQ(size, 4096u);
  void* base2;
  uint32_t size2;
  bool fresh2;
  ASSERT_EQ(PlatformShmAttach(second, 4096, &base2, &size2, &fresh2), 0);
  EXPECT_FALSE(fresh2);
  PlatformShmDetach(second, base2, size2);
  PlatformShmDetach(first, base, size);
  EXPECT_EQ(PlatformShmUnlink(name.c_str()), 0);
}

TEST(SpinWord, HeldByTheLivingAndTakenFromTheDead) {
  uint32_t word = 0;
  ASSERT_TRUE(PlatformSpinTry(&word));
  EXPECT_EQ(PlatformSpinHolder(&word), static_cast<uint32_t>(getpid()));
  PlatformSpinRelease(&word);
  EXPECT_EQ(word, 0u);

  word = 1;  // init never dies
  EXPECT_FALSE(PlatformSpinTry(&word));
  pid_t dead;
  {
    Forked gone([] { return 0; });
    dead = gone.pid();
    ASSERT_EQ(gone.Wait(10s), 0);
  }
  word = static_cast<uint32_t>(dead);
  EXPECT_TRUE(PlatformSpinTry(&word));
  EXPECT_EQ(PlatformSpinHolder(&word), static_cast<uint32_t>(getpid()));
}

// A descriptor sent to a forked child works there; the refusals leave nothing open.
TEST(DescriptorPassing, ReachesAnotherProcessAndBadMessagesAreRefused) {
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  int pipefd[2];
  ASSERT_EQ(pipe2(pipefd, O_CLOEXEC), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pair[0]);
    close(pipefd[1]);
    int32_t tag = 0;
    int fd = -1;
    const ssize_t n = PlatformReceiveDescriptor(pair[1], &tag, sizeof tag, &fd);
    const bool cloexec = fd >= 0 && (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    const bool wrote = fd >= 0 && write(fd, "ok", 2) == 2;
    // The second message comes without a descriptor, the third is too long.
    int32_t more[2];
    int none = 0, big = 0;
    const bool refused = PlatformReceiveDescriptor(pair[1], more, sizeof more, &none) < 0 &&
                         errno == EBADMSG && none == -1;
    int32_t small = 0;
    const bool cut = PlatformReceiveDescriptor(pair[1], &small, sizeof small, &big) < 0 && errno == EMSGSIZE && big == -1;
    int last = 0;
    const bool eof = PlatformReceiveDescriptor(pair[1], &small, sizeof small, &last) == 0 && last == -1;
    _exit((n == 4 && tag == 77 ? 0 : 1) | (cloexec ? 0 : 2) | (wrote ? 0 : 4) | (refused ? 0 : 8) | (cut ? 0 : 16) | (eof ? 0 : 32));
  }
  close(pair[1]);
  const int32_t tag = 77;
  ASSERT_EQ(PlatformSendDescriptor(pair[0], &tag, sizeof tag, pipefd[1]), 0);
  close(pipefd[1]);
  const int32_t plain = 1;
  ASSERT_EQ(send(pair[0], &plain, sizeof plain, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof plain));
  const int64_t longer = 0;
  ASSERT_EQ(PlatformSendDescriptor(pair[0], &longer, sizeof longer, pipefd[0]), 0);
  close(pair[0]);
  char got[3] = {};
  EXPECT_EQ(read(pipefd[0], got, 2), 2);
  EXPECT_STREQ(got, "ok");
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1 message, 2 close-on-exec, 4 write, 8 no descriptor, 16 too long, 32 end of file";
  // The child has gone: a send finds the socket closed.
  int again[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, again), 0);
  close(again[1]);
  EXPECT_EQ(PlatformSendDescriptor(again[0], &tag, sizeof tag, pipefd[0]), EPIPE);
  close(again[0]);
  close(pipefd[0]);
}
