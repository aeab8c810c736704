// The IPC layer across forked processes: sleep, wake-up, kills and alarms; queues;
// shared segments and objects with their locks; names and the log line.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/util/miscutil.h"
#include "lib/util/nativefs.h"
#include <sys/stat.h>
#include "lib/platform/dgram.h"
#include "lib/platform/event.h"
#include "lib/platform/names.h"
#include "lib/platform/process.h"
#include "lib/platform/shm.h"
#include "lib/ipc/ipc.h"
#include "lib/socket/nwapi.h"
#include "tests/support/hooks.h"
#include "tests/support/localuser.h"
#include "tests/support/process.h"
#include "tests/support/workdir.h"

using kuvztest::Forked;
using kuvztest::SyncPipe;
using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

// Every test is an installation of its own: a fresh directory holding its configuration
// file name, the core's error file and the log.
class Ipc : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::copy_file(kuvztest::SourceDir() + "/lib/base/qbcore.err", "qbcore.err");
    log_path_ = dir_.path() + "/ipc.log";
    log_ = std::fopen(log_path_.c_str(), "a");
    IPC_Init("kuvsrvr.cfg", "ipctest", log_, nullptr);
  }
  void TearDown() override {
    IPC_Term();
    std::fclose(log_);
    // The segments of this installation: nobody maps them any more.
    for (const char* seg : {"IPC_SEG1", "IPC_SEG2", "IPC_SEG3", "IPC_SEG4"}) {
      char kernel[kPlatformNameSize];
      PlatformKernelName((Root() + seg).c_str(), kernel);
      PlatformShmUnlink(kernel);
    }
  }
  // The key root of this installation: its directory, "/" as "_", lower-cased.
  std::string Root() const { return dir_.path() + "/"; }
  std::string Log() const { return kuvztest::ReadFile(log_path_); }

  kuvztest::WorkDir dir_;
  std::string log_path_;
  FILE* log_ = nullptr;
};

ProcInfo Me() {
  ProcInfo p;
  return *IPC_GetPID(&p);
}

}  // namespace

// ---- names and logging ----------------------------------------------------------------

TEST_F(Ipc, KeyIsTheDirectoryAsSpelledThenTagAndIndex) {
  EXPECT_EQ(std::string(IPC_GetKey("CONNQ", 6)), Root() + "CONNQ_6");
  EXPECT_EQ(std::string(IPC_GetKey("GLOBINFO", 0)), Root() + "GLOBINFO");
  EXPECT_EQ(std::string(IPC_GetKey("Q", 999)), Root() + "Q_999");
  kuvztest::AssertRecorder asserts;
  IPC_GetKey("ABCDEFGHIJKLMNOPQRSTUVWX", 1);  // 24 characters
  IPC_GetKey("Q", 1000);
  EXPECT_EQ(asserts.seen(), std::vector<std::string>(2, "strlen (tagname) < 24 && (DWORD) index <= 999"));
}

// Folders that differ only in case, or in "_" against "/", are two installations.
TEST_F(Ipc, TwoFoldersGiveTwoKeys) {
  const char* pairs[][2] = {{"/srv/GW/kuvsrvr.cfg", "/srv/gw/kuvsrvr.cfg"},
                            {"/srv/a_b/kuvsrvr.cfg", "/srv/a/b/kuvsrvr.cfg"},
                            {"/srv/a/kuvsrvr.cfg", "/srv/a_/kuvsrvr.cfg"}};
  for (const auto& pair : pairs) {
    const std::string first = IPC_GetKeyOf(pair[0], "GLOBINFO", 0);
    EXPECT_NE(first, IPC_GetKeyOf(pair[1], "GLOBINFO", 0)) << pair[0] << " against " << pair[1];
  }
}

// A configuration path that does not fit the 127 characters kept ends the start: a cut path
// would name another file.
TEST_F(Ipc, OverLongConfigurationPathEndsTheStart) {
  const std::string cwd = std::filesystem::current_path().string();
  const std::string relative(128 - cwd.size(), 'r');  // cwd + "/" + name: 129 characters
  const std::string absolute = "/" + std::string(128, 'a');
  for (const auto& [name, path] : {std::pair{relative, cwd + "/" + relative}, {absolute, absolute}}) {
    const std::string err = dir_.path() + "/start.err";
    Forked child([&] {
      std::freopen(err.c_str(), "w", stderr);
      IPC_Term();
      IPC_Init(name.c_str(), "ipctest", log_, nullptr);
      return 0;
    });
    EXPECT_EQ(child.Wait(10s), 0xF4);
    // The error record keeps the start of a long message: the counts, then the path.
    std::string said = kuvztest::ReadFile(err);
    const std::string lead = "Configuration file path too long (129 characters, at most 127): ";
    ASSERT_EQ(said.substr(0, lead.size()), lead) << said;
    said = said.substr(lead.size(), said.find('\n') - lead.size());
    EXPECT_FALSE(said.empty());
    EXPECT_EQ(path.substr(0, said.size()), said);
  }
}

TEST_F(Ipc, LogLineHasPidAndTimeAndEchoHasPid) {
  testing::internal::CaptureStdout();
  IPC_LogMsg(1, "KUV Database Server v%s Started\n", "4.0");
  const std::string echoed = testing::internal::GetCapturedStdout();
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(echoed, pid + ": KUV Database Server v4.0 Started\n");
  EXPECT_TRUE(std::regex_match(
      Log(), std::regex(pid + ": [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
                              "[0-9]{4} - KUV Database Server v4.0 Started\n")))
      << Log();
}

// ---- sleep, wake-up, kill, alarms ----------------------------------------------------------------

TEST_F(Ipc, SleepIsEndedByAwakenKillAlarmAndTimeOut) {
  SyncPipe pipe;
  // Awakened: the sleep gives its seconds back.
  {
    Forked child([&] {
      pipe.Send(Me());
      return IPC_Sleep(60) == 60 ? 0 : 1;
    });
    ProcInfo c{};
    ASSERT_TRUE(pipe.Receive(&c, 10s));
    EXPECT_TRUE(IPC_Awaken(&c));
    EXPECT_EQ(child.Wait(20s), 0);
  }
  // Soft kill: the process ends with status 0 and its exit callback runs.
  {
    const std::string mark = dir_.path() + "/callback-ran";
    static char mark_path[512];  // plain data: still there when exit handlers run
    std::snprintf(mark_path, sizeof mark_path, "%s", mark.c_str());
    Forked child([&] {
      IPC_Init("kuvsrvr.cfg", nullptr, nullptr, [] {
        if (FILE* f = std::fopen(mark_path, "w")) {
          std::fputs("yes", f);
          std::fclose(f);
        }
      });
      pipe.Send(Me());
      IPC_Sleep(-1);
      return 3;
    });
    ProcInfo c{};
    ASSERT_TRUE(pipe.Receive(&c, 10s));
    EXPECT_TRUE(IPC_Kill(&c, 0));
    EXPECT_EQ(child.Wait(20s), 0);
    EXPECT_EQ(kuvztest::ReadFile(mark), "yes");
  }
  // An alarm event of the wait set, signalled by another thread.
  const int alarm = PlatformEventCreate();
  IPC_SetAlarm(alarm);
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    PlatformEventSet(alarm);
  });
  EXPECT_EQ(IPC_Sleep(60), 60);
  t.join();
  IPC_ClearAlarm(alarm, 1);
  PlatformEventClose(alarm);
  // Nothing: the time-out gives 0.
  EXPECT_EQ(IPC_Sleep(1), 0);
  EXPECT_EQ(IPC_Sleep(0), 0);
}

TEST_F(Ipc, ThreadsOfOneProcessWakeItWithoutTheEventSocket) {
  ProcInfo me;
  IPC_GetPID(&me);
  PlatformDrainEvents();
  // Another thread awakens this process: the sleep ends, and the event socket (other
  // processes' events) was not used for it.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(IPC_Awaken(&me));
  });
  EXPECT_EQ(IPC_Sleep(60), 60);
  t.join();
  EXPECT_FALSE(PlatformDrainEventSocket().awaken);
  // An awaken sent before the wait is not lost; several pile up into one.
  EXPECT_TRUE(IPC_Awaken(&me));
  EXPECT_TRUE(IPC_Awaken(&me));
  EXPECT_EQ(IPC_Sleep(60), 60);
  EXPECT_EQ(IPC_Sleep(0), 0);
  // A queue read that is awakened with nothing queued gives 0 at once; a message that is
  // there is read even with an awaken pending.
  Qid q;
  IPC_OpenQ(&q, "WAKEQ", 3, 1);
  unsigned char data[16];
  Qid reply;
  ProcInfo sender;
  std::thread w([&] {
    std::this_thread::sleep_for(50ms);
    IPC_Awaken(&me);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(IPC_ReadQ(q, &reply, data, sizeof data, 60, &sender), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  w.join();
  Qid none;
  IPC_NullQ(&none);
  ASSERT_TRUE(IPC_WriteQ(q, none, "hi", 2));
  IPC_Awaken(&me);
  ASSERT_EQ(IPC_ReadQ(q, &reply, data, sizeof data, 60, &sender), 2);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), 2), "hi");
  EXPECT_EQ(sender.pid, me.pid);
  IPC_CloseQ(q, 1);
}

// A read that also watches a descriptor ends its wait when that is readable, with no
// message; a message that is there is read at once and the descriptor is not reported.
TEST_F(Ipc, QueueReadAlsoWatchingADescriptor) {
  Qid q, none;
  IPC_OpenQ(&q, "WATCHQ", 2, 1);
  IPC_NullQ(&none);
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  char buf[16];
  ProcInfo sender;
  bool ready = true;
  EXPECT_EQ(IPC_ReadQ(q, &none, buf, sizeof buf, 1, &sender, pipe_fds[0], &ready), 0);  // time-out
  EXPECT_FALSE(ready);
  std::thread w([&] {
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(write(pipe_fds[1], "x", 1), 1);
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(IPC_ReadQ(q, &none, buf, sizeof buf, 60, &sender, pipe_fds[0], &ready), 0);
  EXPECT_TRUE(ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  w.join();
  char c;
  ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
  ASSERT_TRUE(IPC_WriteQ(q, none, "hi", 2));
  EXPECT_EQ(IPC_ReadQ(q, &none, buf, sizeof buf, 60, &sender, pipe_fds[0], &ready), 2);
  EXPECT_FALSE(ready);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  IPC_CloseQ(q, 1);
}

TEST_F(Ipc, WakeUpAndKillOfAProcessThatIsGone) {
  ProcInfo gone;
  {
    SyncPipe pipe;
    Forked child([&] {
      pipe.Send(Me());
      return 0;
    });
    ASSERT_TRUE(pipe.Receive(&gone, 10s));
    ASSERT_EQ(child.Wait(10s), 0);
  }
  EXPECT_FALSE(IPC_Awaken(&gone));
  EXPECT_FALSE(IPC_Kill(&gone, 0));
  EXPECT_FALSE(IPC_Kill(&gone, 1));
  const ProcInfo none{0, 0, 0};
  EXPECT_FALSE(IPC_Awaken(&none));
  EXPECT_FALSE(IPC_Kill(&none, 1));
  const std::string pid = std::to_string(gone.pid);
  EXPECT_NE(Log().find("Process " + pid + " not found in IPC_Awaken\n"), std::string::npos) << Log();
  EXPECT_NE(Log().find("Process " + pid + " not found in IPC_Kill\n"), std::string::npos) << Log();
}

TEST_F(Ipc, HardKillEndsTheProcessNamed) {
  SyncPipe pipe;
  Forked child([&] {
    signal(SIGTERM, SIG_IGN);
    pipe.Send(Me());
    for (;;) IPC_Sleep(-1);
    return 0;
  });
  ProcInfo c{};
  ASSERT_TRUE(pipe.Receive(&c, 10s));
  EXPECT_TRUE(IPC_Kill(&c, 1));
  EXPECT_EQ(child.Wait(10s), 128 + SIGKILL);
}

TEST_F(Ipc, SeventhAlarmAsserts) {
  kuvztest::AssertRecorder asserts;
  int events[7];
  for (int& e : events) e = PlatformEventCreate();
  for (int i = 0; i < 6; ++i) IPC_SetAlarm(events[i]);
  IPC_SetAlarm(events[0]);  // already there: nothing
  EXPECT_TRUE(asserts.seen().empty());
  IPC_SetAlarm(events[6]);
  for (int i = 5; i >= 0; --i) IPC_ClearAlarm(events[i], 1);
  IPC_ClearAlarm(events[6], 0);  // not in the set, ignored
  IPC_ClearAlarm(events[6], 1);
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"free >= 0", "!die_on_error"}));
  for (int e : events) PlatformEventClose(e);
}

// ---- queues ----------------------------------------------------------------

TEST_F(Ipc, QueueRoundTripWithSenderAndReplyQueue) {
  Qid in;
  IPC_OpenQ(&in, "MAINTQUE", 0, 1);
  const ProcInfo parent = Me();
  Forked child([&] {
    Qid reply, out;
    IPC_OpenQ(&reply, "CONNQ", 7, 1);
    IPC_OpenQ(&out, "MAINTQUE", 0, 0);
    for (int i = 0; i < 5; ++i) {
      const std::string text = "message " + std::to_string(i);
      if (!IPC_WriteQ(out, reply, text.data(), static_cast<int>(text.size()))) return 1;
    }
    char answer[64] = "";
    Qid back;
    ProcInfo from;
    const int n = IPC_ReadQ(reply, &back, answer, sizeof answer, 20, &from);
    if (n != 6 || std::memcmp(answer, "answer", 6) != 0) return 2;
    if (from.pid != parent.pid || from.nonce != parent.nonce) return 3;
    Qid none;
    IPC_NullQ(&none);
    return std::memcmp(&back, &none, sizeof back) == 0 ? 0 : 4;
  });
  Qid reply;
  ProcInfo sender{};
  char buf[64];
  for (int i = 0; i < 5; ++i) {
    const int n = IPC_ReadQ(in, &reply, buf, sizeof buf, 20, &sender);
    ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), "message " + std::to_string(i));
  }
  EXPECT_EQ(sender.pid, child.pid());
  EXPECT_STREQ(reply.name, "CONNQ");
  EXPECT_EQ(reply.index, 8);
  Qid none;
  EXPECT_TRUE(IPC_WriteQ(reply, IPC_NullQ(&none), "answer", 6));
  EXPECT_EQ(child.Wait(20s), 0);
  IPC_CloseQ(in, 1);
}

// Messages are taken off the socket as they come: many more than a socket holds unread
// are written before any read, by the reader's own process and by another, and none of
// those writers waits for a read. They are read back in order.
TEST_F(Ipc, WritersNeverWaitForAReadOfTheQueue) {
  constexpr int kMessages = 60;  // the socket holds 11 unread (net.unix.max_dgram_qlen 10)
  const std::string filler(1500, 'f');
  const auto write_all = [&](Qid to) {
    Qid none;
    IPC_NullQ(&none);
    for (int i = 0; i < kMessages; ++i) {
      const std::string text = std::to_string(i) + " " + filler;
      if (!IPC_WriteQ(to, none, text.data(), static_cast<int>(text.size()))) return false;
    }
    return true;
  };
  const auto read_all = [&](Qid from, pid_t writer) {
    char buf[IPCMAXDATA];
    Qid reply;
    ProcInfo sender;
    for (int i = 0; i < kMessages; ++i) {
      const int n = IPC_ReadQ(from, &reply, buf, sizeof buf, 0, &sender);
      if (std::string(buf, static_cast<size_t>(std::max(n, 0))) != std::to_string(i) + " " + filler) return 10 + i;
      if (sender.pid != writer) return 9;
    }
    return IPC_ReadQ(from, &reply, buf, sizeof buf, 0, &sender) == 0 ? 0 : 8;
  };
  // A process writing to its own queue.
  Forked self([&] {
    Qid q;
    IPC_OpenQ(&q, "SELFQ", 0, 1);
    if (!write_all(q)) return 1;
    return read_all(q, getpid());
  });
  EXPECT_EQ(self.Wait(60s), 0);
  // Another process writes while this one reads nothing.
  Qid q;
  IPC_OpenQ(&q, "BUSYQ", 0, 1);
  Forked writer([&] {
    Qid w;
    IPC_OpenQ(&w, "BUSYQ", 0, 0);
    return write_all(w) ? 0 : 1;
  });
  ASSERT_EQ(writer.Wait(60s), 0);
  EXPECT_EQ(read_all(q, writer.pid()), 0);
  IPC_CloseQ(q, 1);
}

TEST_F(Ipc, ReadWaitsTruncatesAndReturnsTheFullLength) {
  Qid q, w, none;
  IPC_OpenQ(&q, "USRIFQUE", 0, 1);
  char buf[16];
  ProcInfo sender;
  EXPECT_EQ(IPC_ReadQ(q, &none, buf, sizeof buf, 0, &sender), 0);
  EXPECT_EQ(IPC_ReadQ(q, &none, buf, sizeof buf, 1, &sender), 0);
  IPC_OpenQ(&w, "USRIFQUE", 0, 0);
  const std::string text(100, 'x');
  ASSERT_TRUE(IPC_WriteQ(w, IPC_NullQ(&none), text.data(), 100));
  std::memset(buf, '-', sizeof buf);
  EXPECT_EQ(IPC_ReadQ(q, &none, buf, 10, 0, &sender), 100);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string(10, 'x') + std::string(6, '-'));

  // The longest message passes; a longer one is refused by the writer.
  const std::string longest(IPCMAXDATA, 'L');
  ASSERT_TRUE(IPC_WriteQ(w, none, longest.data(), IPCMAXDATA));
  std::string got(IPCMAXDATA, '\0');
  EXPECT_EQ(IPC_ReadQ(q, &none, got.data(), IPCMAXDATA, 0, &sender), IPCMAXDATA);
  EXPECT_EQ(got, longest);
  EXPECT_FALSE(IPC_WriteQ(w, none, longest.data(), IPCMAXDATA + 1));
  EXPECT_NE(Log().find("IPC_WriteQ to USRIFQUE (1) - message of 2017 bytes refused, at most 2016\n"),
            std::string::npos);

  // Datagrams that are no message of ours are dropped with a log line; the next is read.
  char kernel[kPlatformNameSize];
  PlatformKernelName(IPC_GetKey("USRIFQUE", 0), kernel);
  const std::string big(3000, 'B');
  ASSERT_EQ(PlatformDgramSend(kernel, big.data(), big.size(), 0), 0);
  ASSERT_EQ(PlatformDgramSend(kernel, "short", 5, 0), 0);
  ASSERT_TRUE(IPC_WriteQ(w, none, "after", 5));
  EXPECT_EQ(IPC_ReadQ(q, &none, buf, sizeof buf, 0, &sender), 5);
  EXPECT_EQ(std::string(buf, 5), "after");
  EXPECT_NE(Log().find("IPC_ReadQ on USRIFQUE (1) - message of 3000 bytes dropped, at most 2048\n"),
            std::string::npos)
      << Log();
  EXPECT_NE(Log().find("IPC_ReadQ on USRIFQUE (1) - message of 5 bytes dropped, no header\n"),
            std::string::npos);

  // After the reader has gone the writer logs and drops.
  IPC_CloseQ(q, 1);
  EXPECT_FALSE(IPC_WriteQ(w, none, "lost", 4));
  EXPECT_NE(Log().find("IPC_WriteQ to USRIFQUE (1) - queue not found\n"), std::string::npos);
}

TEST_F(Ipc, AnotherUserCannotReachOurQueues) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot run a writer as another user";
  Qid q, none;
  IPC_OpenQ(&q, "CONNQ", 1, 1);
  // The queue is a socket file in our 0700 directory: another uid finds no queue to write
  // to (the writer ends with "Cannot find window") and cannot bind the name either.
  Forked foreign([&] {
    if (setuid(kNobody) != 0) return 2;
    Qid w, n;
    IPC_OpenQ(&w, "CONNQ", 1, 0);
    return IPC_WriteQ(w, IPC_NullQ(&n), "\x0c\0\0\0\0\0", 6) ? 0 : 1;
  });
  EXPECT_EQ(foreign.Wait(10s), 0xF4);
  Forked squatter([&] {
    if (setuid(kNobody) != 0) return 2;
    Qid r;
    IPC_OpenQ(&r, "CONNQ", 2, 1);
    return 0;
  });
  EXPECT_NE(squatter.Wait(10s), 0);
  Qid w;
  IPC_OpenQ(&w, "CONNQ", 1, 0);
  ASSERT_TRUE(IPC_WriteQ(w, IPC_NullQ(&none), "ours", 4));
  char buf[16];
  ProcInfo sender;
  EXPECT_EQ(IPC_ReadQ(q, &none, buf, sizeof buf, 0, &sender), 4);
  EXPECT_EQ(std::string(buf, 4), "ours");
  EXPECT_EQ(sender.pid, getpid());
  EXPECT_EQ(Log().find("dropped"), std::string::npos) << Log();
  IPC_CloseQ(q, 1);
}

TEST_F(Ipc, SecondReaderAndWriterWithoutReaderEndTheProcess) {
  Qid q;
  IPC_OpenQ(&q, "MAINTQUE", 0, 1);
  EXPECT_EXIT(IPC_OpenQ(&q, "MAINTQUE", 0, 1), testing::ExitedWithCode(0xF4),
              "Message queue window " + Root() + "MAINTQUE already exists");
  EXPECT_EXIT(IPC_OpenQ(&q, "NOREADER", 0, 0), testing::ExitedWithCode(0xF4),
              "Cannot find window: " + Root() + "NOREADER");
  IPC_CloseQ(q, 1);
}

TEST_F(Ipc, TryOpenOfAQueueWithoutReaderIsLoggedAndRefused) {
  Qid w{};
  EXPECT_FALSE(IPC_TryOpenQ(&w, "CONNQ", 3));
  EXPECT_NE(Log().find("Queue " + Root() + "CONNQ_3 not found"), std::string::npos) << Log();
  // A reader that has gone away again is not found either.
  Qid r, none{};
  IPC_OpenQ(&r, "CONNQ", 3, 1);
  ASSERT_TRUE(IPC_TryOpenQ(&w, "CONNQ", 3));
  EXPECT_TRUE(IPC_WriteQ(w, none, "ab", 2));
  char data[4] = {};
  EXPECT_EQ(IPC_ReadQ(r, nullptr, data, sizeof data, 0, nullptr), 2);
  IPC_CloseQ(r, 1);
  EXPECT_FALSE(IPC_TryOpenQ(&w, "CONNQ", 3));
}

// ---- shared segments and objects ----------------------------------------------------------------

TEST_F(Ipc, ObjectIsCreatedOnceAndFoundByOtherProcesses) {
  IPCObj h, again;
  EXPECT_TRUE(IPC_OpenObj("GLOBINFO", &h, 64));
  EXPECT_FALSE(IPC_OpenObj("GLOBINFO", &again, 64));
  auto* words = static_cast<uint32_t*>(IPC_LockObj(&h, IPC_EXCLUSIVE));
  EXPECT_EQ(words, IPC_LockObj(&again, IPC_NOLOCK));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(words[i], 0u);
  words[15] = 0x12345678;
  IPC_UnlockObj(&h, IPC_EXCLUSIVE);

  Forked child([] {
    IPCObj c;
    if (IPC_OpenObj("GLOBINFO", &c, 0)) return 1;
    auto* w = static_cast<uint32_t*>(IPC_LockObj(&c, IPC_SHARED));
    const bool seen = w[15] == 0x12345678;
    w[0] = 42;
    IPC_UnlockObj(&c, IPC_SHARED);
    return seen ? 0 : 2;
  });
  EXPECT_EQ(child.Wait(10s), 0);
  EXPECT_EQ(words[0], 42u);
  EXPECT_EXIT(IPC_OpenObj("NOSUCHOB", &h, 0), testing::ExitedWithCode(0xBC),
              "Shared object NOSUCHOB does not exist");
}

// Segments are private to their user: another user who makes the name in /dev/shm that
// follows from the installation's folder first stops nothing (the segments have random
// names of their own), and ours are mode 0600, so that another user cannot open them.
TEST_F(Ipc, SegmentsAreNamedSoThatAnotherUserCanNeitherTakeNorOpenThem) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot run a process as another user";
  char kernel[kPlatformNameSize];
  PlatformKernelName((Root() + "IPC_SEG1").c_str(), kernel);
  const std::string guessed = std::string("/dev/shm/") + kernel;

  IPC_Term();
  const int fd = open(guessed.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(fchown(fd, kNobody, kNobody), 0);
  close(fd);
  IPCObj h;
  Forked opener([&] {
    IPC_Init("kuvsrvr.cfg", "ipctest", log_, nullptr);
    IPC_OpenObj("GLOBINFO", &h, 64);
    IPC_Term();
    return 0;
  });
  EXPECT_EQ(opener.Wait(10s), 0);

  IPC_Init("kuvsrvr.cfg", "ipctest", log_, nullptr);
  ASSERT_TRUE(IPC_OpenObj("GLOBINFO", &h, 64));
  const std::string path = PlatformShmFile(kernel);
  ASSERT_EQ(path.rfind(guessed + ".", 0), 0u) << path;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(guessed.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);  // passed over, left as it was
  Forked intruder([&] {
    if (setuid(kNobody) != 0) return 2;
    return shm_open(path.substr(8).c_str(), O_RDWR, 0) < 0 && errno == EACCES ? 0 : 1;
  });
  EXPECT_EQ(intruder.Wait(10s), 0);
  ASSERT_EQ(unlink(guessed.c_str()), 0);
}

TEST_F(Ipc, ProcessesOpeningNewObjectsAtOnceCreateEachOnce) {
  constexpr int kChildren = 6, kObjects = 60;
  SyncPipe start, answers;
  std::vector<std::unique_ptr<Forked>> children;
  for (int i = 0; i < kChildren; ++i) {
    children.push_back(std::make_unique<Forked>([&] {
      char go;
      if (!start.Receive(&go, 20s)) return 3;
      uint32_t answer[kObjects + 1] = {0};  // creations, then each object's entry
      for (int k = 0; k < kObjects; ++k) {
        char name[9];
        std::snprintf(name, sizeof name, "RACE%04d", k);
        IPCObj c;
        if (IPC_OpenObj(name, &c, 64)) ++answer[0];
        answer[k + 1] = c.entry;
      }
      answers.Send(answer, sizeof answer);
      return 0;
    }));
  }
  for (int i = 0; i < kChildren; ++i) start.Send('g');
  uint32_t creations = 0, first[kObjects + 1];
  for (int i = 0; i < kChildren; ++i) {
    uint32_t answer[kObjects + 1];
    ASSERT_TRUE(answers.Receive(answer, sizeof answer, 30s));
    creations += answer[0];
    if (i == 0) std::memcpy(first, answer, sizeof first);
    for (int k = 1; k <= kObjects; ++k) EXPECT_EQ(answer[k], first[k]) << k;
  }
  EXPECT_EQ(creations, static_cast<uint32_t>(kObjects));
  for (auto& c : children) EXPECT_EQ(c->Wait(20s), 0);
}

TEST_F(Ipc, ExclusiveAndSharedLocksExcludeEachOtherAcrossProcesses) {
  IPCObj h;
  IPC_OpenObj("CONNLIST", &h, 0x8800);
  SyncPipe got;
  // A process that takes the lock in `mode`, says so, and lets it go.
  auto locker = [&](int mode) {
    return [&got, mode] {
      IPCObj c;
      IPC_OpenObj("CONNLIST", &c, 0);
      IPC_LockObj(&c, mode);
      got.Send('l');
      IPC_UnlockObj(&c, mode);
      return 0;
    };
  };
  char c;
  // Held exclusive here: a shared locker elsewhere waits until it is released.
  IPC_LockObj(&h, IPC_EXCLUSIVE);
  {
    Forked shared(locker(IPC_SHARED));
    EXPECT_FALSE(got.Receive(&c, 400ms));
    IPC_UnlockObj(&h, IPC_EXCLUSIVE);
    EXPECT_TRUE(got.Receive(&c, 10s));
    EXPECT_EQ(shared.Wait(10s), 0);
  }
  // Held shared here: another shared locker goes ahead, an exclusive one waits.
  IPC_LockObj(&h, IPC_SHARED);
  {
    Forked shared(locker(IPC_SHARED));
    EXPECT_TRUE(got.Receive(&c, 10s));
    EXPECT_EQ(shared.Wait(10s), 0);
    Forked exclusive(locker(IPC_EXCLUSIVE));
    EXPECT_FALSE(got.Receive(&c, 400ms));
    IPC_UnlockObj(&h, IPC_SHARED);
    EXPECT_TRUE(got.Receive(&c, 10s));
    EXPECT_EQ(exclusive.Wait(10s), 0);
  }
}

TEST_F(Ipc, LocksOfAProcessKilledWhileHoldingThemAreBroken) {
  IPCObj h;
  IPC_OpenObj("CONNLIST", &h, 0x8800);
  for (int mode : {IPC_EXCLUSIVE, IPC_SHARED}) {
    SyncPipe held;
    Forked holder([&] {
      IPCObj c;
      IPC_OpenObj("CONNLIST", &c, 0);
      IPC_LockObj(&c, mode);
      held.Send('h');
      pause();
      return 0;
    });
    char c;
    ASSERT_TRUE(held.Receive(&c, 10s));
    holder.Signal(SIGKILL);
    ASSERT_EQ(holder.Wait(10s), 128 + SIGKILL);
    ASSERT_NE(IPC_LockObj(&h, IPC_EXCLUSIVE), nullptr) << "mode " << mode;
    IPC_UnlockObj(&h, IPC_EXCLUSIVE);
  }
  EXPECT_NE(Log().find("IPC_LockObj CONNLIST - 1 lock(s) of processes that are gone broken\n"),
            std::string::npos)
      << Log();
}

TEST_F(Ipc, ObjectsVanishWithTheLastMapperEvenAfterKill9) {
  IPC_FTerm();  // this process maps nothing: only the children do
  SyncPipe ready;
  auto open_and_mark = [&](bool wait) {
    return [&ready, wait] {
      IPCObj c;
      const bool created = IPC_OpenObj("RESETOBJ", &c, 64);
      auto* w = static_cast<uint32_t*>(IPC_LockObj(&c, IPC_NOLOCK));
      const uint32_t before = w[0];
      w[0] = 7;
      ready.Send(created ? before : 100 + before);
      if (wait) pause();
      return 0;
    };
  };
  uint32_t seen;
  {
    Forked first(open_and_mark(true));
    ASSERT_TRUE(ready.Receive(&seen, 10s));
    EXPECT_EQ(seen, 0u);  // created, zeroed
    {
      Forked second(open_and_mark(false));  // while the first maps it: found, marked
      ASSERT_TRUE(ready.Receive(&seen, 10s));
      EXPECT_EQ(seen, 107u);
      EXPECT_EQ(second.Wait(10s), 0);
    }
    first.Signal(SIGKILL);
    ASSERT_EQ(first.Wait(10s), 128 + SIGKILL);
  }
  Forked third(open_and_mark(false));  // every mapper is gone: created anew, zeroed
  ASSERT_TRUE(ready.Receive(&seen, 10s));
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(third.Wait(10s), 0);
}

// The segments' names go with the last process that unmaps them, not before; a forked
// child counts as a mapper of its own, also once its parent has let go.
TEST_F(Ipc, SegmentsGoWithTheLastMapperThatUnmapsThem) {
  char kernel[kPlatformNameSize];
  PlatformKernelName(IPC_GetKey("IPC_SEG1", 0), kernel);
  IPCObj h;
  IPC_OpenObj("LASTMAPR", &h, 16);
  const std::string file = PlatformShmFile(kernel);
  ASSERT_FALSE(file.empty());
  ASSERT_EQ(access(file.c_str(), F_OK), 0);
  SyncPipe parentGone, result;
  Forked child([&] {
    char c;
    if (!parentGone.Receive(&c, 20s)) return 1;
    IPCObj again;
    if (IPC_OpenObj("LASTMAPR", &again, 0)) return 2;  // found, the parent's object
    IPC_LockObj(&again, IPC_EXCLUSIVE);
    IPC_UnlockObj(&again, IPC_EXCLUSIVE);
    IPC_Term();
    return access(file.c_str(), F_OK) != 0 ? 0 : 3;
  });
  IPC_FTerm();  // the child still maps them
  EXPECT_EQ(access(file.c_str(), F_OK), 0);
  parentGone.Send('g');
  EXPECT_EQ(child.Wait(20s), 0) << "1-2 a step failed, 3 the last mapper left the segment";
  EXPECT_NE(access(file.c_str(), F_OK), 0);
}

TEST_F(Ipc, LargeObjectGetsASegmentThatEarlierMappersFind) {
  SyncPipe step, go;
  Forked early([&] {
    IPCObj small;
    IPC_OpenObj("SMALLOBJ", &small, 16);  // maps segment 1 only
    step.Send('1');
    char c;
    if (!go.Receive(&c, 20s)) return 3;
    IPCObj big;
    if (IPC_OpenObj("BIGOBJEC", &big, 0)) return 1;  // created by the parent meanwhile
    auto* p = static_cast<unsigned char*>(IPC_LockObj(&big, IPC_SHARED));
    const bool ok = p[199999] == 0xAB;
    IPC_UnlockObj(&big, IPC_SHARED);
    return ok ? 0 : 2;
  });
  char c;
  ASSERT_TRUE(step.Receive(&c, 10s));
  IPCObj big;
  EXPECT_TRUE(IPC_OpenObj("BIGOBJEC", &big, 200000));
  EXPECT_EQ(big.segment, 1u);
  static_cast<unsigned char*>(IPC_LockObj(&big, IPC_NOLOCK))[199999] = 0xAB;
  go.Send('2');
  EXPECT_EQ(early.Wait(20s), 0);
  // Segment 2 was sized for the object.
  char kernel[kPlatformNameSize];
  PlatformKernelName(IPC_GetKey("IPC_SEG2", 0), kernel);
  EXPECT_GE(std::filesystem::file_size(PlatformShmFile(kernel)), 200088u);
}

namespace {

// IPC_Init over a real configuration file: items of the task's section win over plain
// ones, the root and volume path reach the file layer, the log is opened with mode 0600 (a log
// left readable by others from an older run is narrowed, and what it held is kept).
TEST(IpcConfigFile, InitLoadsTheTagFile) {
  kuvztest::WorkDir dir;
  const std::string d = dir.path();
  std::filesystem::create_directories(d + "/root/files");
  std::filesystem::create_directories(d + "/vols/CD1");
  kuvztest::WriteFile(d + "/kuvsrvr.cfg",
                      "qbroot = " + d + "/root\n"
                      "volpath = " + d + "/vols\n"
                      "logfile = " + d + "/own.log\n"
                      "greeting = \"plain\"   /* overridden below */\n"
                      "where = $QBROOT/x\n"
                      "[cfgtest]\n"
                      "greeting = task\n"
                      "CORE.DEBUG = 3\n"
                      "show_debug = 0\n");
  kuvztest::WriteFile(d + "/own.log", "older run\n");
  ASSERT_EQ(chmod((d + "/own.log").c_str(), 0644), 0);
  Forked child([&] {
    IPC_Init("*kuvsrvr.cfg", "cfgtest", nullptr, nullptr);
    int bad = 0;
    auto check = [&](bool ok, int code) {
      if (!ok && bad == 0) bad = code;
    };
    const char* g = IPC_GetConfItem("greeting");
    check(g != nullptr && std::string(g) == "task", 10);
    const char* w = IPC_GetConfItem("where");
    check(w != nullptr && std::string(w) == d + "/root/x", 11);
    check(std::string(QbRootGet()) == d + "/root", 12);
    check(CoreDebug == 3, 13);
    check(std::string(VolPathGet()).find("vols") != std::string::npos, 14);
    NativeFSFirstVolume();
    check(NativeFSVolumeCount() == 2, 15);
    IPC_LogMsg(0, "hello\n");
    struct stat st;
    check(stat((d + "/own.log").c_str(), &st) == 0 && (st.st_mode & 0777) == 0600, 16);
    IPC_Term();
    check(kuvztest::ReadFile(d + "/own.log").find("hello") != std::string::npos, 17);
    check(kuvztest::ReadFile(d + "/own.log").rfind("older run\n", 0) == 0, 18);
    return bad;
  });
  auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// A number read from the configuration is the value written, or the nearest one that an
// int32_t holds; never the low bits of a larger one.
TEST(IpcConfigFile, NumbersBeyondTheRangeAreItsEnds) {
  kuvztest::WorkDir dir;
  kuvztest::WriteFile(dir.path() + "/kuvsrvr.cfg",
                      "plain = 42\nnegative = -7\nlargest = 2147483647\nhuge = 99999999999\n"
                      "tiny = -99999999999\nendless = 999999999999999999999999\nword = none\n");
  Forked child([&] {
    IPC_Init("*kuvsrvr.cfg", "cfgtest", nullptr, nullptr);
    const struct {
      const char* name;
      int32_t value;
    } cases[] = {{"plain", 42},           {"negative", -7},        {"largest", INT32_MAX}, {"huge", INT32_MAX},
                 {"tiny", INT32_MIN},     {"endless", INT32_MAX},  {"word", 0},            {"absent", 0}};
    int bad = 0;
    for (size_t i = 0; i < std::size(cases) && bad == 0; ++i)
      if (IPC_GetConfNumber(cases[i].name) != cases[i].value) bad = static_cast<int>(10 + i);
    IPC_Term();
    return bad;
  });
  auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// One installation root: $QBROOT in a value, IPC_Root and the core's own files (files/ under
// QbRootGet) name the same directory: qbroot when set, else the parent of the program's
// directory, whatever the working directory is.
TEST(IpcConfigFile, OneRootForValuesAndTheCoresFiles) {
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  const std::filesystem::path program(std::string(exe, static_cast<size_t>(n)));
  const std::string beside = program.parent_path().parent_path().string();
  for (bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    kuvztest::WorkDir dir;
    const std::string d = dir.path();
    const std::string root = configured ? d + "/root" : beside;
    if (configured) {
      std::filesystem::create_directories(root + "/files");
      kuvztest::WriteFile(root + "/files/probe.txt", "x");
    }
    kuvztest::WriteFile(d + "/kuvsrvr.cfg", (configured ? "qbroot = " + root + "\n" : std::string()) + "where = $QBROOT/x\n");
    Forked child([&] {
      IPC_Init("*kuvsrvr.cfg", "roottest", nullptr, nullptr);
      const char* w = IPC_GetConfItem("where");
      if (w == nullptr || std::string(w) != root + "/x") return 10;
      if (std::string(QbRootGet()) != root) return 11;
      if (std::string(IPC_Root()) != root) return 12;
      if (configured) {
        FILE* f = qbfopen("probe.txt", "r");
        if (f == nullptr) return 13;
        std::fclose(f);
      }
      IPC_Term();
      return 0;
    });
    auto status = child.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
  }
}

// The KUV servers of a configuration: server_addr1, server_addr2 ... up to the first one
// missing, those of another transport left out.
TEST(IpcConfigFile, FindServersReadsTheNumberedAddresses) {
  kuvztest::WorkDir dir;
  const std::string d = dir.path();
  kuvztest::WriteFile(d + "/kuvsrvr.cfg",
                      "server_addr1 = /2/127.0.0.1/5001\n"
                      "server_addr2 = /3/elsewhere/7\n"
                      "server_addr3 = /2/kuv2.example/5002\n"
                      "server_addr5 = /2/never.read/5003\n");
  Forked child([&] {
    IPC_Init("*kuvsrvr.cfg", "findtest", nullptr, nullptr);
    char servers[8][NWADDRSIZE];
    int all = NW_FindServers(0, 0, 8, servers);
    int bad = 0;
    if (all != 3 || std::string(servers[2]) != "/2/kuv2.example/5002") bad = 10;
    int tcp = NW_FindServers(2, 0, 8, servers);
    if (bad == 0 && (tcp != 2 || std::string(servers[0]) != "/2/127.0.0.1/5001" ||
                     std::string(servers[1]) != "/2/kuv2.example/5002"))
      bad = 11;
    if (bad == 0 && NW_FindServers(0, 0, 1, servers) != 1) bad = 12;
    IPC_Term();
    return bad;
  });
  auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
}

// Items that nothing reads are logged with the file and line; an item is read bare, after
// a task name and a dot, or in a section of either; "server_addr#" is any numbered one; a
// known name that agrees in its first 31 characters counts, as the lookup cuts it too. A
// "#" after a blank in a value that is not quoted is named: it is not a comment here.
TEST(IpcConfigFile, ItemsNothingReadsAreLoggedWithTheirLines) {
  kuvztest::WorkDir dir;
  const std::string d = dir.path();
  kuvztest::WriteFile(d + "/kuvsrvr.cfg",
                      "logfile = " + d + "/own.log\n"
                      "tcpip_port = 1\n"
                      "tcpip_adress = 127.0.0.1 # our address\n"
                      "main.Own_Item = 2\n"
                      "conn.tcpip_address = 127.0.0.1\n"
                      "other.own_item = 3\n"
                      "server_addr12 = x\n"
                      "server_addr = x\n"
                      "explaindb = #Z39 /* a label */\n"
                      "[CORE]\n"
                      "DEBUG = 1\n"
                      "[main]\n"
                      "MM.VM_DESIRED = \"9 #quoted\"\n"
                      "log_file = x.log\n"
                      "a_long_item_name_of_more_than_31_and_more = 1\n");
  Forked child([&] {
    IPC_Init("*kuvsrvr.cfg", "main", nullptr, nullptr);
    const char* const tasks[] = {"main", "conn", nullptr};
    const char* const items[] = {"own_item", "a_long_item_name_of_more_than_31", "explaindb", nullptr};
    const int n = IPC_LogConfigMistakes(tasks, items);
    IPC_Term();
    return n;
  });
  auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 5);
  std::vector<std::string> logged;
  const std::string log = kuvztest::ReadFile(d + "/own.log");
  const std::regex line(" - (kuvsrvr.cfg line .*)\n");
  for (std::sregex_iterator i(log.begin(), log.end(), line), end; i != end; ++i) logged.push_back((*i)[1]);
  const std::vector<std::string> want{
      "kuvsrvr.cfg line 3: unknown item tcpip_adress",
      "kuvsrvr.cfg line 3: the value of tcpip_adress holds \"#\", which is not a comment here (comments are /* */)",
      "kuvsrvr.cfg line 6: unknown item other.own_item", "kuvsrvr.cfg line 8: unknown item server_addr",
      "kuvsrvr.cfg line 14: unknown item main.log_file"};
  EXPECT_EQ(logged, want);
}

}  // namespace

namespace {

// Where the exit callbacks below leave their mark (set before the fork).
std::string g_exitMarks;
void MarkFirstExit() { kuvztest::WriteFile(g_exitMarks, kuvztest::ReadFile(g_exitMarks) + "first\n"); }
void MarkSecondExit() { kuvztest::WriteFile(g_exitMarks, kuvztest::ReadFile(g_exitMarks) + "second\n"); }

// A client library starting the core again in a process that has started it already:
// the gateway's configuration stays loaded (the client's file is not read), the task name
// and the exit callback are the new ones, and the exit hook runs once, with the new callback.
TEST(IpcConfigFile, SecondInitKeepsTheConfigurationAndTakesTheTask) {
  kuvztest::WorkDir dir;
  const std::string d = dir.path();
  kuvztest::WriteFile(d + "/kuvsrvr.cfg",
                      "greeting = plain\n"
                      "origin = server\n"
                      "[gateway]\n"
                      "greeting = gateway\n"
                      "[client]\n"
                      "greeting = client\n");
  kuvztest::WriteFile(d + "/kuvclnt.cfg",
                      "origin = clientfile\n"
                      "only_client = yes\n"
                      "CORE.DEBUG = 7\n");
  g_exitMarks = d + "/exits";
  kuvztest::WriteFile(g_exitMarks, "");
  Forked child([&] {
    IPC_Init("*kuvsrvr.cfg", "gateway", nullptr, MarkFirstExit);
    const char* g = IPC_GetConfItem("greeting");
    if (g == nullptr || std::string(g) != "gateway") return 10;
    IPC_Init("kuvclnt.cfg", "client", nullptr, MarkSecondExit);
    g = IPC_GetConfItem("greeting");
    if (g == nullptr || std::string(g) != "client") return 11;
    const char* o = IPC_GetConfItem("origin");
    if (o == nullptr || std::string(o) != "server") return 12;
    if (IPC_GetConfItem("only_client") != nullptr) return 13;
    if (CoreDebug != 0) return 14;
    // Without a task name the second call keeps the one in use.
    IPC_Init("kuvclnt.cfg", nullptr, nullptr, MarkSecondExit);
    g = IPC_GetConfItem("greeting");
    if (g == nullptr || std::string(g) != "client") return 15;
    IPC_Term();
    std::exit(0);  // runs the exit hook
  });
  auto status = child.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(kuvztest::ReadFile(g_exitMarks), "second\n");
}

}  // namespace

// ---- programs -------------------------------------------------------------------------
// A configured command line: every word of it that names a file (the program, a script for
// an interpreter, a preload library) is checked by the path rule before anything starts,
// and a folder is not a program, so a path with a blank beside a folder of the first word's
// name is the program.
TEST(IpcPrograms, EveryWordThatNamesAFileIsCheckedAndAFolderIsNoProgram) {
  kuvztest::WorkDir dir;
  kuvztest::LocalUser other("kuvzprg");
  const std::string d = std::filesystem::canonical(dir.path()).string();
  const auto script = [](const std::string& path, const std::string& mark) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    kuvztest::WriteFile(path, "#!/bin/sh\necho ran >" + mark + "\n");
    return chmod(path.c_str(), 0755) == 0;
  };
  ASSERT_TRUE(script(d + "/own.sh", d + "/ran.own"));
  ASSERT_TRUE(script(d + "/kq rB/bin/prog", d + "/ran.blank"));
  std::filesystem::create_directories(d + "/kq");
  ASSERT_TRUE(script(d + "/open/h.sh", d + "/ran.open"));
  kuvztest::WriteFile(d + "/open/x.so", "");
  ASSERT_EQ(chmod((d + "/open").c_str(), 0777), 0);
  ASSERT_TRUE(script(d + "/theirs/h.sh", d + "/ran.theirs"));
  kuvztest::WriteFile(d + "/theirs/x.so", "");
  // Programs a word names for the program to find by PATH (env, nice), a file with "=" in
  // its name, and what PATH the program gets.
  ASSERT_TRUE(script(d + "/theirs/kuvzprg-h", d + "/ran.theirs"));
  ASSERT_TRUE(script(d + "/open/kuvzprg-o", d + "/ran.open"));
  ASSERT_TRUE(script(d + "/a=b.sh", d + "/ran.theirs"));
  std::filesystem::create_directories(d + "/sticky");
  ASSERT_EQ(chmod((d + "/sticky").c_str(), 01777), 0);
  kuvztest::WriteFile(d + "/path.sh", "#!/bin/sh\necho \"$PATH\" >" + d + "/path.seen\n");
  const bool two = other.made() && other.Own(d + "/theirs/h.sh") && other.Own(d + "/theirs/x.so") &&
                   other.Own(d + "/theirs/kuvzprg-h") && other.Own(d + "/a=b.sh");
  const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/bin:/usr/bin";
  ASSERT_EQ(setenv("PATH", (d + "/theirs:" + d + "/open:" + path).c_str(), 1), 0);
  kuvztest::WriteFile(d + "/kuvsrvr.cfg",
                      "SH_OWN = \"/bin/sh " + d + "/own.sh\"\n"
                      "BLANK = \"" + d + "/kq rB/bin/prog\"\n"
                      "BLANK_PLAIN = " + d + "/kq rB/bin/prog\n"
                      "DEVICE = \"tail -f /dev/null\"\n"
                      "ROOT = \"ls -d / " + d + "\"\n"
                      "FOLDER = \"" + d + "/kq -x\"\n"
                      "SH_OPEN = \"/bin/sh " + d + "/open/h.sh\"\n"
                      "PRELOAD_OPEN = \"env LD_PRELOAD=/lib/none.so:" + d + "/open/x.so /bin/true\"\n"
                      "SH_THEIRS = \"/bin/sh " + d + "/theirs/h.sh\"\n"
                      "PRELOAD_THEIRS = \"env LD_PRELOAD=" + d + "/theirs/x.so /bin/true\"\n"
                      "ENV_THEIRS = \"env FOO=1 kuvzprg-h\"\n"
                      "NICE_OPEN = \"nice kuvzprg-o\"\n"
                      "EQUALS_THEIRS = \"/bin/sh a=b.sh\"\n"
                      "PATH_SEEN = \"/bin/sh " + d + "/path.sh\"\n"
                      "NOTHING_IN_STICKY = \"/bin/sh " + d + "/sticky/new/h.sh\"\n"
                      "NOTHING_IN_OWN = \"/bin/sh " + d + "/new/h.sh\"\n"
                      "PRELOADS_BLANK = \"env \\\"LD_PRELOAD=/lib/none.so " + d + "/open/x.so\\\" /bin/true\"\n"
                      "LIBRARY_PATH_SEMICOLON = \"env LD_LIBRARY_PATH=/lib;" + d + "/open /bin/true\"\n"
                      "SHELL_THEIRS = \"/bin/sh -c \\\"" + d + "/theirs/kuvzprg-h; true\\\"\"\n"
                      "SPLIT_OPEN = \"env -S \\\"" + d + "/open/h.sh -x\\\"\"\n"
                      "SHELL_OWN = \"/bin/sh -c \\\"exec /bin/true </dev/null\\\"\"\n"
                      "SHELL_AFTER_ASSIGN = \"/bin/sh -c \\\"X=1&&" + d + "/open/h.sh\\\"\"\n"
                      "SHELL_PRELOAD = \"/bin/sh -c \\\"X=1 LD_PRELOAD=" + d + "/open/x.so /bin/true\\\"\"\n");
  const std::string refused = " names a program another user could change: ";
  const std::string them = two ? other.Named() : "";
  const struct {
    const char* item;
    std::string says;  // what IPC_ProgramFault says; empty: it starts
    bool needsTwo = false;
  } cases[] = {
      {"SH_OWN", ""},
      {"BLANK", ""},
      {"BLANK_PLAIN", ""},
      {"DEVICE", ""},
      {"ROOT", ""},  // folders of root's or the user's are words as they are
      {"FOLDER", "Cannot start process FOLDER (" + d + "/kq), error 13 (Permission denied: " + d +
                     "/kq is not a program but a folder): check configuration item FOLDER"},
      {"SH_OPEN", "SH_OPEN" + refused + "the word " + d + "/open/h.sh: its folder " + d + "/open has mode 0777"},
      {"PRELOAD_OPEN", "PRELOAD_OPEN" + refused + "the word LD_PRELOAD=/lib/none.so:" + d + "/open/x.so: its folder " + d +
                           "/open has mode 0777"},
      {"SH_THEIRS", "SH_THEIRS" + refused + "the word " + d + "/theirs/h.sh: " + d + "/theirs/h.sh belongs to " + them, true},
      {"PRELOAD_THEIRS", "PRELOAD_THEIRS" + refused + "the word LD_PRELOAD=" + d + "/theirs/x.so: " + d +
                             "/theirs/x.so belongs to " + them, true},
      {"ENV_THEIRS", "ENV_THEIRS" + refused + "the word kuvzprg-h (" + d + "/theirs/kuvzprg-h by PATH): " + d +
                         "/theirs/kuvzprg-h belongs to " + them, true},
      {"NICE_OPEN", "NICE_OPEN" + refused + "the word kuvzprg-o (" + d + "/open/kuvzprg-o by PATH): its folder " + d +
                        "/open has mode 0777"},
      {"EQUALS_THEIRS", "EQUALS_THEIRS" + refused + "the word a=b.sh: " + d + "/a=b.sh belongs to " + them, true},
      {"PATH_SEEN", ""},
      // Nothing there yet: where another user could put it once checked, it is refused.
      {"NOTHING_IN_STICKY", "NOTHING_IN_STICKY" + refused + "the word " + d + "/sticky/new/h.sh: nothing stands at " + d +
                                "/sticky/new/h.sh, and " + d + "/sticky is a folder others may write"},
      {"NOTHING_IN_OWN", ""},
      // The loader's lists part at blanks and ";" too.
      {"PRELOADS_BLANK", "PRELOADS_BLANK" + refused + "the word LD_PRELOAD=/lib/none.so " + d + "/open/x.so: its folder " + d +
                             "/open has mode 0777"},
      {"LIBRARY_PATH_SEMICOLON", "LIBRARY_PATH_SEMICOLON" + refused + "the word LD_LIBRARY_PATH=/lib;" + d + "/open: " + d +
                                     "/open has mode 0777"},
      // A word of several (a shell's command line, env -S): each piece that names a file.
      {"SHELL_THEIRS", "SHELL_THEIRS" + refused + "the word " + d + "/theirs/kuvzprg-h; true (its part " + d +
                           "/theirs/kuvzprg-h): " + d + "/theirs/kuvzprg-h belongs to " + them, true},
      {"SPLIT_OPEN", "SPLIT_OPEN" + refused + "the word " + d + "/open/h.sh -x (its part " + d + "/open/h.sh): its folder " +
                         d + "/open has mode 0777"},
      {"SHELL_OWN", ""},
      // A shell's command line that begins with an assignment: its pieces as well.
      {"SHELL_AFTER_ASSIGN", "SHELL_AFTER_ASSIGN" + refused + "the word X=1&&" + d + "/open/h.sh: its folder " + d +
                                 "/open has mode 0777"},
      {"SHELL_PRELOAD", "SHELL_PRELOAD" + refused + "the word X=1 LD_PRELOAD=" + d + "/open/x.so /bin/true (its part LD_PRELOAD=" +
                            d + "/open/x.so): its folder " + d + "/open has mode 0777"},
  };
  IPC_Init("*kuvsrvr.cfg", "progtest", nullptr, nullptr);
  for (const auto& c : cases) {
    if (c.needsTwo && !two) continue;
    SCOPED_TRACE(c.item);
    const std::string fault = IPC_ProgramFault(c.item);
    if (c.says.empty()) {
      EXPECT_EQ(fault, "");
    } else {
      EXPECT_NE(fault.find(c.says), std::string::npos) << fault;
    }
  }
  // What passed runs; the start of what was refused ends the process before anything runs.
  for (const char* item : {"SH_OWN", "BLANK", "PATH_SEEN"}) {
    SCOPED_TRACE(item);
    int pidfd = -1, status = -1;
    ASSERT_GT(IPC_NewProcess(item, nullptr, &pidfd), 0);
    EXPECT_EQ(PlatformProcessWait(pidfd, 10000, &status), 1);
    PlatformProcessClose(pidfd);
    EXPECT_EQ(status, 0);
  }
  EXPECT_TRUE(std::filesystem::exists(d + "/ran.own"));
  EXPECT_TRUE(std::filesystem::exists(d + "/ran.blank"));
  // The program's PATH holds only the folders the rule trusts: not one others may write.
  const std::string seen = kuvztest::ReadFile(d + "/path.seen");
  EXPECT_EQ(seen.find(d + "/open"), std::string::npos) << seen;
  EXPECT_NE(seen.find(d + "/theirs:"), std::string::npos) << seen;
  IPC_Term();
  for (const char* item : {"SH_OPEN", "SH_THEIRS"}) {
    if (!two && std::string(item) == "SH_THEIRS") continue;
    SCOPED_TRACE(item);
    kuvztest::Forked child([&] {
      IPC_Init("*kuvsrvr.cfg", "progtest", nullptr, nullptr);
      int pidfd = -1, status = -1;
      if (IPC_NewProcess(item, nullptr, &pidfd) > 0) PlatformProcessWait(pidfd, 10000, &status);
      return 0;
    });
    const auto status = child.Wait(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
  }
  EXPECT_FALSE(std::filesystem::exists(d + "/ran.open"));
  EXPECT_FALSE(std::filesystem::exists(d + "/ran.theirs"));
  ASSERT_EQ(setenv("PATH", path.c_str(), 1), 0);
  if (!two) GTEST_SKIP() << "another user's script and library need a second user: " << other.why();
}
