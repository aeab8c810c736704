// Named message queues. A queue is a datagram socket file that its reader binds under the
// kernel name of IPC_GetKey (queue name, index) and removes when it closes the queue or
// ends (lib/platform/dgram.h); a message is one datagram of the reply Qid, the sender's
// ProcInfo and the data. The process's queue thread takes datagrams off its reader sockets
// as they come and lists them, so a writer waits on a full socket only for as long as the
// thread needs to empty it, never on an unread queue (not even its own).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/platform/dgram.h"
#include "lib/platform/event.h"
#include "lib/platform/names.h"
#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcstate.h"

namespace {

constexpr int kMaxReaders = 32;

struct Reader {
  int fd = -1;
  int ready = -1;  // event, signalled while messages are listed
  char name[10] = "";
  int index = 0;
  std::deque<std::vector<unsigned char>> listed;  // messages as delivered, oldest first
};

struct Readers {
  std::mutex lock;
  Reader slots[kMaxReaders];
  int thread_index = 0;  // index + 1 of the first reader queue opened (debug lines only)
  bool thread = false;   // the queue thread runs (while a reader queue is open)
  unsigned generation = 0;  // of the queue thread last started
  pthread_t tid{};
  int changed = -1;      // event: the set of reader sockets changed
  std::vector<int> retired;  // sockets of closed readers, closed by the queue thread
};
// Never destroyed: the queue thread may still run while the static destructors do.
Readers& readers() {
  static Readers* r = new Readers;
  return *r;
}

struct Message {
  Qid reply;
  ProcInfo sender;
  unsigned char data[IPCMAXDATA];
};
static_assert(sizeof(Message) == MAXMSGDATA, "a queue message is at most 2,048 bytes");
static_assert(offsetof(Message, data) == IPCMSGHEADER, "the header is 32 bytes");

void KernelNameOf(const char* name, int index, char out[kPlatformNameSize],
                  const char* config_path = IPCTask().config_path) {
  PlatformKernelName(IPC_GetKeyOf(config_path, name, index), out);
}

// A queue's name as a Qid holds it (cut to 9 characters) and the kernel name of its socket,
// in this installation or in the one of configuration file `config_path`.
struct QueueName {
  QueueName(const char* name, int index, const char* config_path = IPCTask().config_path) {
    std::strncpy(trimmed, name, sizeof trimmed - 1);
    KernelNameOf(trimmed, index, kernel, config_path);
  }
  char trimmed[10] = "";
  char kernel[kPlatformNameSize];
};

Qid MakeQid(const char* name, int index, uint32_t reader) {
  Qid q{};
  // Callers pass the name already cut to the 9 characters a Qid holds.
  std::memcpy(q.name, name, strnlen(name, sizeof q.name - 1));
  q.index = static_cast<uint16_t>(index + 1);
  q.window = 1;
  q.reader = reader;
  return q;
}

// The reader slot of a reader Qid of this process, or null; under the lock.
Reader* SlotOf(Readers& r, const Qid& q) {
  if (q.reader == 0 || q.reader > kMaxReaders) return nullptr;
  Reader& s = r.slots[q.reader - 1];
  return s.fd >= 0 ? &s : nullptr;
}

// Dropped messages, logged at most once a minute for each reason: the first drop of a
// reason is logged at once, later ones within the minute are counted, and the count goes
// with the next line. A flood from outside cannot fill the log.
struct DropLog {
  bool logged = false;
  uint32_t last = 0;  // NativeClock of the last line
  unsigned held = 0;  // drops since then, not logged
};
std::mutex& drop_lock() {
  static std::mutex m;
  return m;
}

// True when a drop of this reason is to be logged now; `*held` gets the drops counted
// since the last line.
bool DropLogDue(DropLog* d, unsigned* held) {
  std::lock_guard<std::mutex> g(drop_lock());
  const uint32_t now = NativeClock();
  if (d->logged && !NativeClockReached(now, d->last + 6000u)) {
    ++d->held;
    return false;
  }
  *held = d->held;
  d->held = 0;
  d->logged = true;
  d->last = now;
  return true;
}

void NoteDrop(const Qid& q, PlatformDgram kind, int uid, size_t length) {
  static DropLog foreign, tooLong, noHeader;
  unsigned held = 0;
  char more[64] = "";
  if (kind == PlatformDgram::kForeign) {
    if (!DropLogDue(&foreign, &held)) return;
    if (held != 0) std::snprintf(more, sizeof more, " (%u more since the last such line)", held);
    IPC_LogMsg(0, "IPC_ReadQ on %s (%d) - message of user %d dropped%s\n", q.name, q.index, uid, more);
  } else if (kind == PlatformDgram::kTooLong) {
    if (!DropLogDue(&tooLong, &held)) return;
    if (held != 0) std::snprintf(more, sizeof more, " (%u more since the last such line)", held);
    IPC_LogMsg(0, "IPC_ReadQ on %s (%d) - message of %zu bytes dropped, at most %d%s\n", q.name, q.index,
               length, MAXMSGDATA, more);
  } else {
    if (!DropLogDue(&noHeader, &held)) return;
    if (held != 0) std::snprintf(more, sizeof more, " (%u more since the last such line)", held);
    IPC_LogMsg(0, "IPC_ReadQ on %s (%d) - message of %zu bytes dropped, no header%s\n", q.name, q.index,
               length, more);
  }
}

// Takes the oldest acceptable message: its full data length, or -1 when none is queued.
int TakeMessage(const Qid& q, int fd, Message* m) {
  for (;;) {
    size_t length;
    uid_t uid;
    const PlatformDgram kind = PlatformDgramReceive(fd, m, sizeof *m, &length, &uid);
    switch (kind) {
      case PlatformDgram::kNone:
      case PlatformDgram::kFailed:
        return -1;
      case PlatformDgram::kForeign:
      case PlatformDgram::kTooLong:
        NoteDrop(q, kind, static_cast<int>(uid), length);
        continue;
      case PlatformDgram::kData:
        if (length < static_cast<size_t>(IPCMSGHEADER)) {
          NoteDrop(q, kind, 0, length);
          continue;
        }
        return static_cast<int>(length) - IPCMSGHEADER;
    }
  }
}

// Lists every message waiting on the reader's socket; under the lock.
void Drain(Reader& s) {
  const Qid q = MakeQid(s.name, s.index, 0);
  Message m;
  bool any = false;
  for (int length; (length = TakeMessage(q, s.fd, &m)) >= 0; any = true) {
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&m);
    s.listed.emplace_back(bytes, bytes + IPCMSGHEADER + length);
  }
  if (any) PlatformEventSet(s.ready);
}

// Takes the oldest message, after those still on the socket are listed: its data length,
// or -1 when none is there; under the lock.
int TakeListed(Reader& s, Message* m) {
  Drain(s);
  if (s.listed.empty()) return -1;
  const std::vector<unsigned char>& e = s.listed.front();
  std::memcpy(m, e.data(), e.size());
  const int length = static_cast<int>(e.size()) - IPCMSGHEADER;
  s.listed.pop_front();
  if (s.listed.empty()) PlatformEventTake(s.ready);
  return length;
}

// The queue thread: waits on every reader socket of the process and lists what comes,
// until the last reader queue is closed.
void* QueueThread(void* arg) {
  const unsigned generation = static_cast<unsigned>(reinterpret_cast<uintptr_t>(arg));
  Readers& r = readers();
  const auto ended = [&] { return !r.thread || r.generation != generation; };
  // On the stack, not the heap: a forked copy has no such thread, and nothing of its own
  // may then seem lost.
  pollfd fds[kMaxReaders + 1];
  for (;;) {
    int n = 0;
    {
      std::lock_guard<std::mutex> g(r.lock);
      if (ended()) return nullptr;
      // No poll of this thread holds them any more.
      for (const int fd : r.retired) close(fd);
      r.retired.clear();
      fds[n++] = pollfd{r.changed, POLLIN, 0};
      for (const Reader& s : r.slots)
        if (s.fd >= 0) fds[n++] = pollfd{s.fd, POLLIN, 0};
    }
    if (PlatformPoll(fds, n, -1) <= 0) continue;
    if (fds[0].revents != 0) PlatformEventTake(r.changed);
    std::lock_guard<std::mutex> g(r.lock);
    if (ended()) return nullptr;
    for (int i = 1; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      for (Reader& s : r.slots) {
        if (s.fd != fds[i].fd) continue;
        Drain(s);
        break;
      }
    }
  }
  return nullptr;
}

// Starts the queue thread, with every signal blocked (they belong to the process's other
// threads); under the lock. 0 or the error.
int StartQueueThread(Readers& r) {
  if (r.thread) return 0;
  if (r.changed < 0) r.changed = PlatformEventCreate();
  if (r.changed < 0) return errno;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const unsigned generation = ++r.generation;
  const int rc = pthread_create(&r.tid, nullptr, QueueThread, reinterpret_cast<void*>(uintptr_t{generation}));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (rc != 0) return rc;
  r.thread = true;
  return 0;
}

// Ends the queue thread and waits for its end; under the lock `g`, which it lets go
// meanwhile. True when the thread ran.
bool StopQueueThread(Readers& r, std::unique_lock<std::mutex>& g) {
  if (!r.thread) return false;
  r.thread = false;
  PlatformEventSet(r.changed);
  const pthread_t t = r.tid;
  g.unlock();
  pthread_join(t, nullptr);
  g.lock();
  if (!r.thread) {  // else a queue opened meanwhile: its thread closes them
    for (const int fd : r.retired) close(fd);
    r.retired.clear();
  }
  return true;
}

// A process forks with no queue thread, which goes on in the parent afterwards: the copy
// has none, and its parent's reader sockets are not its own.
bool g_restartAfterFork = false;
void AtForkPrepare() {
  Readers& r = readers();
  std::unique_lock<std::mutex> g(r.lock);
  g_restartAfterFork = StopQueueThread(r, g);
  g.release();  // held across the fork
}
void AtForkParent() {
  Readers& r = readers();
  if (g_restartAfterFork && StartQueueThread(r) != 0) IPC_LogMsg(0, "Error: QThread failed to restart after a fork\n");
  g_restartAfterFork = false;
  r.lock.unlock();
}
void AtForkChild() {
  Readers& r = readers();
  g_restartAfterFork = false;
  for (Reader& s : r.slots) {
    if (s.fd >= 0) close(s.fd);
    if (s.ready >= 0) PlatformEventClose(s.ready);
    s = Reader{};
  }
  for (const int fd : r.retired) close(fd);
  r.retired.clear();
  if (r.changed >= 0) PlatformEventClose(r.changed);
  r.changed = -1;
  r.thread = false;
  r.lock.unlock();
}

}  // namespace

Qid IPC_OpenQ(Qid* q, const char* name, int index, int reader) {
  Readers& r = readers();
  IPC_Debug("IPC_OpenQ %s thread_index: %d rdr: %d\n", name, r.thread_index, reader);
  const QueueName n(name, index);
  if (!reader) {
    if (!PlatformDgramBound(n.kernel)) {
      SBadEnd("Error %d: Cannot find window: %s\n", ECONNREFUSED, IPC_GetKey(n.trimmed, index));
    }
    *q = MakeQid(n.trimmed, index, 0);
    return *q;
  }
  CoreAssertText(IPCTask().task[0] != '\0', "IPCtaskname [0]");
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(AtForkPrepare, AtForkParent, AtForkChild); });
  int fd;
  const int rc = PlatformDgramBind(n.kernel, &fd);
  if (rc == EADDRINUSE) SBadEnd("Message queue window %s already exists\n", IPC_GetKey(n.trimmed, index));
  if (rc != 0) SBadEnd("Error %d creating message queue window %s\n", rc, IPC_GetKey(n.trimmed, index));
  const int ready = PlatformEventCreate();
  if (ready < 0) {
    const int e = errno;
    PlatformDgramUnbind(n.kernel);
    close(fd);
    SBadEnd("Error %d creating message queue window %s\n", e, IPC_GetKey(n.trimmed, index));
  }
  std::unique_lock<std::mutex> g(r.lock);
  if (const int started = StartQueueThread(r); started != 0) {
    g.unlock();
    SBadEnd("Error %d: QThread failed to startup\n", started);
  }
  int slot = 0;
  while (slot < kMaxReaders && r.slots[slot].fd >= 0) ++slot;
  CoreAssertText(slot < kMaxReaders, "qp");
  if (slot == kMaxReaders) {
    PlatformDgramUnbind(n.kernel);
    close(fd);
    PlatformEventClose(ready);
    *q = Qid{};
    return *q;
  }
  if (r.thread_index == 0) r.thread_index = index + 1;
  Reader& s = r.slots[slot];
  s.fd = fd;
  s.ready = ready;
  std::memcpy(s.name, n.trimmed, sizeof n.trimmed);
  s.index = index;
  PlatformEventSet(r.changed);
  *q = MakeQid(n.trimmed, index, static_cast<uint32_t>(slot + 1));
  return *q;
}

bool IPC_TryOpenQ(Qid* q, const char* name, int index) {
  const QueueName n(name, index);
  *q = Qid{};
  if (!PlatformDgramBound(n.kernel)) {
    IPC_LogMsg(0, "Queue %s not found\n", IPC_GetKey(n.trimmed, index));
    return false;
  }
  *q = MakeQid(n.trimmed, index, 0);
  return true;
}

bool IPC_QueueReaderOf(const char* config_path, const char* name, int index) {
  return PlatformDgramBound(QueueName(name, index, config_path).kernel);
}

void IPC_CloseQ(Qid q, int reader) {
  Readers& r = readers();
  IPC_Debug("IPC_CloseQ %s thread_index: %d rdr:%d\n", q.name, r.thread_index, reader);
  if (!reader) return;
  std::unique_lock<std::mutex> g(r.lock);
  if (q.reader == 0 || q.reader > kMaxReaders) return;
  Reader& slot = r.slots[q.reader - 1];
  if (slot.fd >= 0) {
    // The name goes first, so that no later reader of it can lose its file to us. The
    // socket may sit in the queue thread's poll: it is closed once no poll holds it.
    char kernel[kPlatformNameSize];
    KernelNameOf(slot.name, slot.index, kernel);
    PlatformDgramUnbind(kernel);
    if (r.thread) {
      r.retired.push_back(slot.fd);
      PlatformEventSet(r.changed);
    } else {
      close(slot.fd);
    }
  }
  if (slot.ready >= 0) PlatformEventClose(slot.ready);
  slot = Reader{};  // messages still listed go with it
  // The last reader queue ends the queue thread: a process without one has no such thread.
  for (const Reader& s : r.slots)
    if (s.fd >= 0) return;
  StopQueueThread(r, g);
}

void IPC_RemoveDeadQ(const char* name, int index) {
  const QueueName n(name, index);
  PlatformDgramRemoveUnbound(n.kernel);
}

Qid IPC_NullQ(Qid* q) {
  *q = Qid{};
  return *q;
}

int IPC_WriteQ(Qid q, Qid reply, const void* data, int length) {
  char name[10];
  std::memcpy(name, q.name, sizeof name);
  name[sizeof name - 1] = '\0';
  if (length < 0 || length > IPCMAXDATA) {
    IPC_LogMsg(0, "IPC_WriteQ to %s (%d) - message of %d bytes refused, at most %d\n", name,
               q.index, length, IPCMAXDATA);
    return cFALSE;
  }
  if (q.index == 0 || q.index > 1000) {
    IPC_LogMsg(0, "IPC_WriteQ to %s (%d) - queue not found\n", name, q.index);
    return cFALSE;
  }
  Message m;
  m.reply = reply;
  IPC_GetPID(&m.sender);
  if (length > 0) std::memcpy(m.data, data, static_cast<size_t>(length));
  char kernel[kPlatformNameSize];
  KernelNameOf(name, q.index - 1, kernel);
  const int rc = PlatformDgramSend(kernel, &m, static_cast<size_t>(IPCMSGHEADER + length), -1);
  if (rc == ECONNREFUSED) {
    IPC_LogMsg(0, "IPC_WriteQ to %s (%d) - queue not found\n", name, q.index);
    return cFALSE;
  }
  if (rc != 0) {
    IPC_LogMsg(0, "IPC_WriteQ to %s (%d) - error %d\n", name, q.index, rc);
    return cFALSE;
  }
  return cTRUE;
}

int IPC_ReadQ(Qid q, Qid* reply, void* data, int size, int wait, ProcInfo* sender) {
  return IPC_ReadQ(q, reply, data, size, wait, sender, -1, nullptr);
}

int IPC_ReadQ(Qid q, Qid* reply, void* data, int size, int wait, ProcInfo* sender, int watch_fd, bool* watch_ready) {
  if (watch_ready != nullptr) *watch_ready = false;
  Readers& r = readers();
  Message m;
  int length = -1;
  int ready = -1;
  {
    std::lock_guard<std::mutex> g(r.lock);
    if (Reader* s = SlotOf(r, q)) {
      ready = s->ready;
      length = TakeListed(*s, &m);
    }
  }
  CoreAssertText(ready >= 0, "qp");
  if (ready < 0) return 0;
  if (length < 0 && wait != 0) {
    // The wait's poll looks at the queue's event too: a message listed ends it.
    bool queued = false;
    IPCWait(wait, ready, &queued, watch_fd, watch_ready);
    if (queued) {
      std::lock_guard<std::mutex> g(r.lock);
      if (Reader* s = SlotOf(r, q)) length = TakeListed(*s, &m);
    }
  }
  if (length < 0) return 0;
  if (reply != nullptr) *reply = m.reply;
  if (sender != nullptr) *sender = m.sender;
  const int copied = size < length ? (size > 0 ? size : 0) : length;
  if (copied > 0) std::memcpy(data, m.data, static_cast<size_t>(copied));
  return length;
}
