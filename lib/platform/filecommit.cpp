#include "lib/platform/filecommit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <set>

namespace {

constexpr const char* kHead = "kuvz commit 1\n";
constexpr const char* kTail = "end\n";
constexpr int kWaitMs = 20000;  // how long an opener waits for a live writer, by the clock

std::string Why(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

std::string RecordOf(const std::string& target) { return target + kPlatformCommitSuffix; }

// The caller's way to give a descriptor back when none is free (EMFILE), for this thread's
// call in progress.
thread_local bool (*tRelease)() = nullptr;

struct ReleaseScope {
  explicit ReleaseScope(bool (*release)()) { tRelease = release; }
  ~ReleaseScope() { tRelease = nullptr; }
};

bool Released() {
  if (errno != EMFILE || !tRelease) return false;
  const int saved = errno;
  const bool released = tRelease();
  errno = saved;
  return released;
}

int OpenFd(const std::string& path, int flags) {
  int fd;
  while ((fd = ::open(path.c_str(), flags | O_CLOEXEC)) < 0 && (errno == EINTR || Released())) {
  }
  return fd;
}

void SyncDir(const std::string& dir) {
  const int fd = OpenFd(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);  // not every file system syncs directories; the data is on disk regardless
  ::close(fd);
}

void SyncDirs(const std::set<std::string>& dirs) {
  for (const std::string& d : dirs) SyncDir(d);
}

// --- The record's text --------------------------------------------------------------------
// "kuvz commit 1", the unit's id, the number of pairs, then per pair "<n>:<temp><n>:<target>"
// (lengths in bytes, so that any file name survives), and "end".

struct Record {
  std::string id;
  std::vector<PlatformRename> renames;
};

std::string Counted(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

std::string RecordText(const Record& r) {
  std::string text = kHead + r.id + "\n" + std::to_string(r.renames.size()) + "\n";
  for (const PlatformRename& p : r.renames) text += Counted(p.temp) + Counted(p.target) + "\n";
  return text + kTail;
}

bool TakeLine(const std::string& text, size_t* at, std::string* line) {
  const size_t nl = text.find('\n', *at);
  if (nl == std::string::npos) return false;
  *line = text.substr(*at, nl - *at);
  *at = nl + 1;
  return true;
}

bool TakeCounted(const std::string& text, size_t* at, std::string* out) {
  const size_t colon = text.find(':', *at);
  if (colon == std::string::npos || colon == *at || colon - *at > 9) return false;
  const std::string digits = text.substr(*at, colon - *at);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t n = std::strtoul(digits.c_str(), nullptr, 10);
  if (n == 0 || n > text.size() - colon - 1) return false;
  *out = text.substr(colon + 1, n);
  *at = colon + 1 + n;
  return true;
}

bool ParseRecord(const std::string& text, Record* r) {
  const size_t head = std::strlen(kHead);
  if (text.compare(0, head, kHead) != 0) return false;
  size_t at = head;
  std::string count;
  if (!TakeLine(text, &at, &r->id) || r->id.empty() || !TakeLine(text, &at, &count)) return false;
  if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t n = std::strtoul(count.c_str(), nullptr, 10);
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    PlatformRename p;
    if (!TakeCounted(text, &at, &p.temp) || !TakeCounted(text, &at, &p.target)) return false;
    if (at >= text.size() || text[at] != '\n') return false;
    ++at;
    r->renames.push_back(std::move(p));
  }
  return text.compare(at, std::string::npos, kTail) == 0;
}

bool ReadFd(int fd, std::string* out) {
  out->clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out->size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (out->size() > (1u << 24)) return false;  // no record is this long
    out->append(buf, static_cast<size_t>(n));
  }
}

bool WriteFd(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The id in the record under `path`, or "" when there is none that reads.
std::string IdAt(const std::string& path) {
  const int fd = OpenFd(path, O_RDONLY);
  if (fd < 0) return {};
  std::string text;
  Record r;
  const bool ok = ReadFd(fd, &text) && ParseRecord(text, &r);
  ::close(fd);
  return ok ? r.id : std::string();
}

// Removes the record under `path` when it belongs to the unit `id`.
void RemoveRecord(const std::string& path, const std::string& id) {
  if (IdAt(path) == id) ::unlink(path.c_str());
}

// --- Writing ---------------------------------------------------------------------------

// Writes the record of `target` under a temporary name beside it (locked first with `lock`)
// and renames it into place; answers its descriptor, or -1 with `error`.
int PlaceRecord(const std::string& target, const std::string& text, bool lock, std::string* error) {
  const std::string name = target + "." + std::to_string(::getpid()) + ".kuvztmp.XXXXXX";
  std::string pattern;
  int fd;
  do {
    pattern = name;  // a failed call may have changed it
    fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  } while (fd < 0 && Released());
  if (fd < 0) {
    *error = Why("cannot write the commit record beside " + target);
    return -1;
  }
  ::fchmod(fd, 0644);
  if ((lock && ::flock(fd, LOCK_EX) != 0) || !WriteFd(fd, text) || ::fsync(fd) != 0 ||
      ::rename(pattern.c_str(), RecordOf(target).c_str()) != 0) {
    *error = Why("cannot write the commit record " + RecordOf(target));
    ::unlink(pattern.c_str());
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

PlatformHeldSignals::PlatformHeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kPlatformEndSignals) sigaddset(&set, sig);
  ::sigprocmask(SIG_BLOCK, &set, &old_);
}

PlatformHeldSignals::~PlatformHeldSignals() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

bool PlatformCommitRenames(const std::vector<PlatformRename>& renames, bool* started, std::string* error,
                           bool (*release)()) {
  ReleaseScope scope(release);
  *started = false;
  if (renames.empty()) return true;
  PlatformHeldSignals held;
  std::set<std::string> dirs;
  for (const PlatformRename& p : renames) dirs.insert(DirOf(Absolute(p.target)));
  if (renames.size() == 1) {
    // One rename is one unit by itself.
    if (::rename(renames[0].temp.c_str(), renames[0].target.c_str()) != 0) {
      *error = Why("cannot rename the finished output into place: " + renames[0].target);
      return false;
    }
    SyncDirs(dirs);
    return true;
  }
  Record r;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  r.id = std::to_string(::getpid()) + "." + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
  for (const PlatformRename& p : renames) r.renames.push_back({Absolute(p.temp), Absolute(p.target)});
  const std::string text = RecordText(r);

  // The first record stays open and locked until the unit is done: the sign that its writer
  // lives. The others are written, flushed and closed.
  int lock = -1;
  size_t placed = 0;
  auto removeRecords = [&]() {  // the first one last, so that it is there while any other is
    for (size_t i = placed; i-- > 0;) ::unlink(RecordOf(r.renames[i].target).c_str());
    ::close(lock);
  };
  for (; placed < r.renames.size(); ++placed) {
    if (placed + 1 == r.renames.size()) SyncDirs(dirs);  // every other record is on disk first
    const int fd = PlaceRecord(r.renames[placed].target, text, placed == 0, error);
    if (fd < 0) {
      removeRecords();
      return false;
    }
    if (placed == 0) lock = fd;
    else ::close(fd);
  }
  SyncDir(DirOf(r.renames.back().target));

  for (size_t i = 0; i < r.renames.size(); ++i) {
    if (::rename(r.renames[i].temp.c_str(), r.renames[i].target.c_str()) != 0) {
      *error = Why("cannot rename the finished output into place: " + r.renames[i].target);
      if (i == 0) {
        removeRecords();
        return false;
      }
      *error += "; the outputs are put in place when the database is next opened";
      *started = true;
      ::close(lock);
      return false;
    }
  }
  SyncDirs(dirs);
  removeRecords();
  return true;
}

namespace {

bool ReadRecord(const std::string& path, Record* r, bool* missing, std::string* error) {
  *missing = false;
  const int fd = OpenFd(path, O_RDONLY);
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    if (!*missing) *error = Why("cannot read the commit record " + path);
    return false;
  }
  std::string text;
  const bool ok = ReadFd(fd, &text) && ParseRecord(text, r);
  ::close(fd);
  if (!ok) *error = "the commit record " + path + " cannot be read; the files it names may be half put in place";
  return ok;
}

// Locks the first record of unit `r` (its writer holds it while it lives), waiting a while
// for a live writer. Answers the descriptor; -1 with `*missing` when that record is gone
// (the writer is done with it), else -1 with `error`.
int LockUnit(const Record& r, bool* missing, std::string* error) {
  const std::string first = RecordOf(r.renames.front().target);
  // The wait is measured on the clock: a sleep may end early (a signal) or late (a loaded
  // machine), so counting sleeps would wait too short or too long.
  struct timespec start;
  ::clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    *missing = false;
    const int fd = OpenFd(first, O_RDONLY);
    if (fd < 0) {
      *missing = errno == ENOENT || errno == ENOTDIR;
      if (!*missing) *error = Why("cannot read the commit record " + first);
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && ::stat(first.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino)
        return fd;
      ::close(fd);  // removed or replaced meanwhile: look again
      continue;
    }
    const int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK && err != EINTR) {
      errno = err;
      *error = Why("cannot lock the commit record " + first);
      return -1;
    }
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (waited >= kWaitMs) {
      *error = "another process is still putting files in place (" + first + "); try again once it has ended";
      return -1;
    }
    struct timespec pause = {0, 10 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// Whether `r`, read under `path`, is what a commit writes: every temporary is a temporary of
// the tools ("...<pid>.kuvztmp.XXXXXX") in its target's folder, and `path` is the record of
// one of its targets. A record that names other files (written by hand, or by someone who
// may write beside the database only) is never obeyed, so that no file elsewhere is renamed
// or removed for it.
bool OwnUnit(const Record& r, const std::string& path) {
  struct stat at;
  if (::stat(path.c_str(), &at) != 0) return false;
  bool listed = false;
  for (const PlatformRename& p : r.renames) {
    struct stat tempDir, targetDir;
    if (::stat(DirOf(p.temp).c_str(), &tempDir) != 0 || ::stat(DirOf(p.target).c_str(), &targetDir) != 0 ||
        tempDir.st_dev != targetDir.st_dev || tempDir.st_ino != targetDir.st_ino)
      return false;
    if (p.temp.substr(p.temp.rfind('/') + 1).find(".kuvztmp.") == std::string::npos) return false;
    struct stat own;
    if (::stat(RecordOf(p.target).c_str(), &own) == 0 && own.st_dev == at.st_dev && own.st_ino == at.st_ino) listed = true;
  }
  return listed;
}

// Finishes the unit whose record may lie under `path`.
bool FinishOne(const std::string& path, std::vector<std::string>* done, std::string* error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;  // the usual case
  for (;;) {
    Record r;
    bool missing = false;
    if (!ReadRecord(path, &r, &missing, error)) return missing;
    if (!OwnUnit(r, path)) {
      *error = "the commit record " + path +
               " names files that are not its unit's (a temporary outside its target's folder, or not a temporary): "
               "it is not obeyed; remove it once the files it names are checked";
      return false;
    }
    const int lock = LockUnit(r, &missing, error);
    if (lock < 0 && !missing) return false;
    // Under the lock (or with the first record gone, no writer left): the record may have been
    // finished meanwhile by another opener.
    Record now;
    if (!ReadRecord(path, &now, &missing, error) || now.id != r.id) {
      if (lock >= 0) ::close(lock);
      if (missing) return true;
      if (now.id.empty()) return false;
      continue;  // another unit's record now: look again
    }
    PlatformHeldSignals signals;
    // The unit reached its decision when its last target's record is there; before it no
    // rename was made, and after the last rename undoing changes nothing.
    const std::string last = RecordOf(r.renames.back().target);
    const bool decided = IdAt(last) == r.id;
    bool ok = true;
    std::set<std::string> dirs;
    if (decided) {
      std::string names;
      for (const PlatformRename& p : r.renames) {
        if (::rename(p.temp.c_str(), p.target.c_str()) != 0 && errno != ENOENT) {
          *error = Why("cannot complete putting " + p.target + " in place (an interrupted run left it half done)");
          ok = false;
          break;
        }
        dirs.insert(DirOf(p.target));
        names += (names.empty() ? "" : ", ") + p.target;
      }
      SyncDirs(dirs);
      if (ok && done) done->push_back("completed putting in place the files of an interrupted run: " + names);
    } else {
      for (const PlatformRename& p : r.renames) ::unlink(p.temp.c_str());
    }
    if (ok)  // the first record last, as its writer does
      for (size_t i = r.renames.size(); i-- > 0;) RemoveRecord(RecordOf(r.renames[i].target), r.id);
    if (lock >= 0) ::close(lock);
    return ok;
  }
}

// The names under which a commit of file `f` keeps its record: its absolute name, and
// for a link the file it names.
std::vector<std::string> NamesOf(const std::string& f) {
  std::vector<std::string> names{Absolute(f)};
  char resolved[PATH_MAX];
  if (::realpath(f.c_str(), resolved)) names.push_back(resolved);
  return names;
}

}  // namespace

bool PlatformFinishCommits(const std::vector<std::string>& files, std::vector<std::string>* done, std::string* error,
                           bool (*release)()) {
  ReleaseScope scope(release);
  std::set<std::string> seen;
  for (const std::string& f : files) {
    if (f.empty()) continue;
    for (const std::string& n : NamesOf(f))
      if (seen.insert(n).second && !FinishOne(RecordOf(n), done, error)) return false;
  }
  return true;
}

namespace {

// What a name holds: a file put in place is another file (device and inode); for a regular
// file its size and times too, should an inode number be given again.
struct Held {
  bool there = false;
  struct stat st {};
};

Held Look(const std::string& path) {
  Held h;
  h.there = ::stat(path.c_str(), &h.st) == 0;
  return h;
}

bool SameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool Same(const Held& a, const Held& b) {
  if (a.there != b.there) return false;
  if (!a.there) return true;
  if (a.st.st_dev != b.st.st_dev || a.st.st_ino != b.st.st_ino || (a.st.st_mode & S_IFMT) != (b.st.st_mode & S_IFMT))
    return false;
  return !S_ISREG(a.st.st_mode) || (a.st.st_size == b.st.st_size && SameTime(a.st.st_mtim, b.st.st_mtim) &&
                                    SameTime(a.st.st_ctim, b.st.st_ctim));
}

// Whether a commit record lies beside any of `files` (under the names PlatformFinishCommits
// looks at).
bool RecordBeside(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    if (f.empty()) continue;
    struct stat st;
    for (const std::string& n : NamesOf(f))
      if (::stat(RecordOf(n).c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace

bool PlatformReadUnit(const std::vector<std::string>& files, const std::function<void()>& read,
                      std::vector<std::string>* done, std::string* error, bool (*release)()) {
  constexpr int kRuns = 10;
  for (int run = 1;; ++run) {
    if (!PlatformFinishCommits(files, done, error, release)) return false;
    std::vector<Held> before;
    for (const std::string& f : files) before.push_back(Look(f));
    read();
    // Every record of a unit is there from before its first rename until after its last, so
    // a read that saw one file old and another new finds, in this order, a record still there
    // or a name that holds another file than before it began.
    bool same = !RecordBeside(files);
    for (size_t i = 0; same && i < files.size(); ++i) same = Same(before[i], Look(files[i]));
    if (same) return true;
    if (run == kRuns) {
      *error = "the files were put in place anew while they were read, " + std::to_string(kRuns) +
               " times in a row; try again once the build that writes them has ended";
      return false;
    }
  }
}
