// Named message queues. A queue is a datagram socket file that its reader binds under the
// kernel name of IPC_GetKey (queue name, index) and removes when it closes the queue or
// ends (lib/platform/dgram.h); a message is one datagram of
// the reply Qid, the sender's ProcInfo and the data. Writers wait while the reader's
// socket queue is full, so a writer never outruns the reader.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/platform/dgram.h"
#include "lib/platform/names.h"
#include "lib/ipc/ipc.h"
#include "lib/ipc/ipcstate.h"

namespace {

constexpr int kMaxReaders = 32;

struct Reader {
  int fd = -1;
  char name[10] = "";
  int index = 0;
};

struct Readers {
  std::mutex lock;
  Reader slots[kMaxReaders];
  int thread_index = 0;  // index + 1 of the first reader queue opened (debug lines only)
};
Readers& readers() {
  static Readers r;
  return r;
}

struct Message {
  Qid reply;
  ProcInfo sender;
  unsigned char data[IPCMAXDATA];
};
static_assert(sizeof(Message) == MAXMSGDATA, "a queue message is at most 2,048 bytes");
static_assert(offsetof(Message, data) == IPCMSGHEADER, "the header is 32 bytes");

void KernelNameOf(const char* name, int index, char out[kPlatformNameSize]) {
  PlatformKernelName(IPC_GetKey(name, index), out);
}

// A queue's name as a Qid holds it (cut to 9 characters) and the kernel name of its socket.
struct QueueName {
  QueueName(const char* name, int index) {
    std::strncpy(trimmed, name, sizeof trimmed - 1);
    KernelNameOf(trimmed, index, kernel);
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

// The descriptor of a reader Qid of this process, or -1.
int ReaderFd(const Qid& q) {
  Readers& r = readers();
  std::lock_guard<std::mutex> g(r.lock);
  if (q.reader == 0 || q.reader > kMaxReaders) return -1;
  return r.slots[q.reader - 1].fd;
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
  int fd;
  const int rc = PlatformDgramBind(n.kernel, &fd);
  if (rc == EADDRINUSE) SBadEnd("Message queue window %s already exists\n", IPC_GetKey(n.trimmed, index));
  if (rc != 0) SBadEnd("Error %d creating message queue window %s\n", rc, IPC_GetKey(n.trimmed, index));
  std::lock_guard<std::mutex> g(r.lock);
  int slot = 0;
  while (slot < kMaxReaders && r.slots[slot].fd >= 0) ++slot;
  CoreAssertText(slot < kMaxReaders, "qp");
  if (slot == kMaxReaders) {
    PlatformDgramUnbind(n.kernel);
    close(fd);
    *q = Qid{};
    return *q;
  }
  if (r.thread_index == 0) r.thread_index = index + 1;
  r.slots[slot].fd = fd;
  std::memcpy(r.slots[slot].name, n.trimmed, sizeof n.trimmed);
  r.slots[slot].index = index;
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

void IPC_CloseQ(Qid q, int reader) {
  Readers& r = readers();
  IPC_Debug("IPC_CloseQ %s thread_index: %d rdr:%d\n", q.name, r.thread_index, reader);
  if (!reader) return;
  std::lock_guard<std::mutex> g(r.lock);
  if (q.reader == 0 || q.reader > kMaxReaders) return;
  Reader& slot = r.slots[q.reader - 1];
  if (slot.fd >= 0) {
    // The name goes first, so that no later reader of it can lose its file to us.
    char kernel[kPlatformNameSize];
    KernelNameOf(slot.name, slot.index, kernel);
    PlatformDgramUnbind(kernel);
    close(slot.fd);
  }
  slot = Reader{};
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
  const int fd = ReaderFd(q);
  CoreAssertText(fd >= 0, "qp");
  if (fd < 0) return 0;
  Message m;
  int length = -1;
  if (wait == 0) {
    length = TakeMessage(q, fd, &m);
  } else {
    // The wait's poll looks at the queue too: it is read only when something is there.
    bool queued = false;
    IPCWait(wait, fd, &queued, watch_fd, watch_ready);
    if (queued) length = TakeMessage(q, fd, &m);
  }
  if (length < 0) return 0;
  if (reply != nullptr) *reply = m.reply;
  if (sender != nullptr) *sender = m.sender;
  const int copied = size < length ? (size > 0 ? size : 0) : length;
  if (copied > 0) std::memcpy(data, m.data, static_cast<size_t>(copied));
  return length;
}
