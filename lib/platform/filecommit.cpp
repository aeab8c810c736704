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

#include "lib/platform/safepath.h"
#include "lib/platform/users.h"

namespace {

constexpr const char* kHead = "kuvz commit 2\n";
constexpr const char* kHeadBefore = "kuvz commit 1\n";  // records without state or kept targets, still read
constexpr const char* kTail = "end\n";
constexpr const char* kKeptSuffix = ".old";  // an old target, kept beside its temporary while its unit runs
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

std::string KeptOf(const PlatformRename& p) { return p.temp + kKeptSuffix; }

std::string BaseOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool SameFolder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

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
// "kuvz commit 2", the unit's id, its state, the number of pairs, then per pair
// "<n>:<temp><n>:<target> <kept>" (lengths in bytes, so that any file name survives; kept
// "<device>.<inode>" of the target that was there before and is kept beside its temporary,
// "-" when there was none), and "end".

// What the last target's record says of its unit. Every record is written "pending"; the last
// one is written again as the decision ("go"), or as "undo" when a rename was refused part way
// and the renames made are being taken back.
enum class State { kPending, kGo, kUndo };
constexpr const char* kStateNames[] = {"pending", "go", "undo"};

// The old target of a pair: none, or the file (device and inode) kept beside its temporary.
struct Kept {
  bool there = false;
  unsigned long long dev = 0, ino = 0;
};

struct Record {
  std::string id;
  State state = State::kPending;
  std::vector<PlatformRename> renames;
  std::vector<Kept> kept;  // per pair
};

std::string Counted(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

std::string RecordText(const Record& r, State state) {
  std::string text = kHead + r.id + "\n" + kStateNames[static_cast<int>(state)] + "\n" +
                     std::to_string(r.renames.size()) + "\n";
  for (size_t i = 0; i < r.renames.size(); ++i)
    text += Counted(r.renames[i].temp) + Counted(r.renames[i].target) + " " +
            (r.kept[i].there ? std::to_string(r.kept[i].dev) + "." + std::to_string(r.kept[i].ino) : "-") + "\n";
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
  const bool before = text.compare(0, head, kHeadBefore) == 0;  // its last record is the decision
  if (!before && text.compare(0, head, kHead) != 0) return false;
  size_t at = head;
  std::string count, state = kStateNames[static_cast<int>(State::kGo)];
  if (!TakeLine(text, &at, &r->id) || r->id.empty() || (!before && !TakeLine(text, &at, &state)) ||
      !TakeLine(text, &at, &count))
    return false;
  int s = 0;
  while (s < 3 && state != kStateNames[s]) ++s;
  if (s == 3) return false;
  r->state = static_cast<State>(s);
  if (count.empty() || count.size() > 6 || count.find_first_not_of("0123456789") != std::string::npos) return false;
  const size_t n = std::strtoul(count.c_str(), nullptr, 10);
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    PlatformRename p;
    if (!TakeCounted(text, &at, &p.temp) || !TakeCounted(text, &at, &p.target)) return false;
    Kept kept;
    if (!before) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos || text[at] != ' ') return false;
      const std::string k = text.substr(at + 1, end - at - 1);
      const size_t dot = k.find('.');
      if (k != "-") {
        if (dot == std::string::npos || dot == 0 || dot > 20 || k.size() - dot - 1 > 20 || k.size() == dot + 1 ||
            k.find_first_not_of("0123456789.") != std::string::npos || k.find('.', dot + 1) != std::string::npos)
          return false;
        kept = {true, std::strtoull(k.c_str(), nullptr, 10), std::strtoull(k.c_str() + dot + 1, nullptr, 10)};
      }
      at = end;
    }
    if (at >= text.size() || text[at] != '\n') return false;
    ++at;
    r->renames.push_back(std::move(p));
    r->kept.push_back(kept);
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

// A record is opened without following a link, and without waiting on a FIFO.
int OpenRecord(const std::string& path) { return OpenFd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK); }

// Whether a record of this user that reads lies under `path` (then in `r`).
bool OursAt(const std::string& path, Record* r) {
  const int fd = OpenRecord(path);
  if (fd < 0) return false;
  struct stat st;
  std::string text;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ReadFd(fd, &text) &&
                  ParseRecord(text, r);
  ::close(fd);
  return ok;
}

// The id in the record of this user under `path`, or "" when there is none that reads.
std::string IdAt(const std::string& path) {
  Record r;
  return OursAt(path, &r) ? r.id : std::string();
}

// Removes the record under `path` when it belongs to the unit `id`.
void RemoveRecord(const std::string& path, const std::string& id) {
  if (IdAt(path) == id) ::unlink(path.c_str());
}

// --- Writing ---------------------------------------------------------------------------

// Writes the record of `target` under a temporary name beside it (locked first with `lock`)
// and renames it into place; answers its descriptor, or -1 with `error`.
int PlaceRecord(const std::string& target, const std::string& text, bool lock, std::string* error) {
  // Made new in the folder the rule checked (safepath.h); what stands at the record's name
  // must be nothing or a record of this user's.
  const std::string record = RecordOf(target), pid = "." + std::to_string(::getpid());
  SafePath r;
  do r = PlatformSafeTemp(record, pid + ".kuvztmp.", 0644);
  while (!r.ok() && r.error == EMFILE && Released());
  // Another user's entry at the record's name in a sticky folder is none of ours, and readers
  // pass it over: whoever may replace any entry there (root, the folder's owner) renames the
  // record over it, as a target is put over one; anybody else is told who can remove it.
  std::string name = BaseOf(record);
  struct stat at;
  if (!r.ok() && r.fault != OwnFileFault::system && ::lstat(record.c_str(), &at) == 0 &&
      PlatformPlantedEntry(record, at)) {
    struct stat folder;
    if (!S_ISDIR(at.st_mode) && ::stat(DirOf(Absolute(record)).c_str(), &folder) == 0 &&
        (::geteuid() == 0 || folder.st_uid == ::geteuid())) {
      do r = PlatformSafeTemp(record + pid, ".kuvztmp.", 0644);  // the same temporary's name
      while (!r.ok() && r.error == EMFILE && Released());
    } else {
      r.why += ", in a sticky folder where it cannot be replaced: its owner or root can remove it";
    }
  } else if (r.ok()) {
    name = r.name;
  }
  if (!r.ok()) {
    *error = "cannot write the commit record " + record + ": " + r.why;
    return -1;
  }
  const int fd = r.fd;
  r.fd = -1;
  ::fchmod(fd, 0644);
  if ((lock && ::flock(fd, LOCK_EX) != 0) || !WriteFd(fd, text) || ::fsync(fd) != 0 ||
      (r.folder >= 0 ? ::renameat(r.folder, r.tempName.c_str(), r.folder, name.c_str())
                     : ::rename(r.temp.c_str(), (DirOf(r.path) + "/" + name).c_str())) != 0) {
    *error = Why("cannot write the commit record " + record);
    ::unlink(r.temp.c_str());
    ::close(fd);
    PlatformSafeClose(r);
    return -1;
  }
  PlatformSafeClose(r);
  return fd;
}


// Whether `p.temp` can be renamed onto `p.target`, asked of every pair before a unit renames
// anything: both in one folder that this user may write, the target no folder and, in a
// sticky folder, this user's or in a folder of this user's (root may replace any).
bool CanRename(const PlatformRename& p, std::string* error) {
  const std::string head = "cannot put " + p.target + " in place: ", tail = "; nothing was put in place";
  const std::string dir = DirOf(Absolute(p.target));
  struct stat temp, folder, target;
  if (::lstat(p.temp.c_str(), &temp) != 0) {
    *error = Why(head + "its new file " + p.temp) + tail;
    return false;
  }
  if (!S_ISREG(temp.st_mode) || !SameFolder(DirOf(Absolute(p.temp)), dir)) {
    *error = head + "its new file " + p.temp + " is not a file in its folder" + tail;
    return false;
  }
  // The folder by the rule of safepath.h: nobody else can swap what the renames reach.
  if (SafePath checked = PlatformSafeFolder(dir); !checked.ok()) {
    *error = head + checked.why + tail;
    return false;
  } else {
    PlatformSafeClose(checked);
  }
  if (::stat(dir.c_str(), &folder) != 0 || ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    *error = Why(head + "its folder " + dir + " cannot be written") + tail;
    return false;
  }
  if (::lstat(p.target.c_str(), &target) != 0) return true;  // a new file
  if (S_ISDIR(target.st_mode)) {
    *error = head + "it is a folder" + tail;
    return false;
  }
  const uid_t me = ::geteuid();
  if ((folder.st_mode & S_ISVTX) && me != 0 && target.st_uid != me && folder.st_uid != me) {
    *error = head + "it belongs to " + PlatformUserText(target.st_uid) + ", and its folder " + dir +
             " is sticky: only a file's owner may replace it there" + tail +
             "; its owner or root can remove it or give it to " + PlatformUserName(me) + " (chown)";
    return false;
  }
  return true;
}

// Whether `path` is the kept file `old` (and not something else put at its name).
bool IsKept(const std::string& path, const Kept& old) {
  struct stat st;
  return old.there && ::lstat(path.c_str(), &st) == 0 && st.st_dev == old.dev && st.st_ino == old.ino;
}

// Keeps the old target of `p` beside its temporary (KeptOf) until its unit is over, so that a
// rename refused part way can be taken back: a second name of the file, or where none may be
// made, the file itself moved there.
bool Keep(const PlatformRename& p, const Kept& old, std::string* error) {
  const std::string kept = KeptOf(p);
  if (::link(p.target.c_str(), kept.c_str()) == 0 || (errno != EEXIST && ::rename(p.target.c_str(), kept.c_str()) == 0)) {
    if (IsKept(kept, old)) return true;
    errno = ESTALE;  // the target was replaced meanwhile
  }
  *error = Why("cannot keep " + p.target + " as " + kept + " while the new files are put in place") +
           "; nothing was put in place";
  return false;
}

// Puts back what the pairs of `r` (those `acted` on) replaced: each old target kept, and, when
// `undoing` renames made, each new target that had no file before goes back under its
// temporary's name (whose file is gone only once it was renamed).
bool Revert(const Record& r, const std::vector<bool>& acted, bool undoing, std::string* error) {
  std::set<std::string> dirs;
  for (size_t i = 0; i < r.renames.size(); ++i) {
    if (!acted[i]) continue;
    const PlatformRename& p = r.renames[i];
    struct stat st;
    if (r.kept[i].there) {
      if (IsKept(KeptOf(p), r.kept[i]) && ::rename(KeptOf(p).c_str(), p.target.c_str()) != 0) {
        *error = Why("cannot put back " + p.target + " (kept as " + KeptOf(p) + ")");
        return false;
      }
      if (IsKept(KeptOf(p), r.kept[i])) ::unlink(KeptOf(p).c_str());  // a second name of the target: the rename left both
    } else if (undoing && ::lstat(p.temp.c_str(), &st) != 0 && errno == ENOENT &&
               ::rename(p.target.c_str(), p.temp.c_str()) != 0 && errno != ENOENT) {
      *error = Why("cannot take back " + p.target);
      return false;
    }
    dirs.insert(DirOf(p.target));
  }
  SyncDirs(dirs);
  return true;
}

void RemoveKept(const Record& r, const std::vector<bool>& acted) {
  for (size_t i = 0; i < r.renames.size(); ++i)
    if (acted[i] && IsKept(KeptOf(r.renames[i]), r.kept[i])) ::unlink(KeptOf(r.renames[i]).c_str());
}

// Takes back the renames of unit `r` once one was refused: the last record says so first
// ("undo"), so that the opener after a kill takes them back too, then Revert.
bool Undo(const Record& r, const std::vector<bool>& acted, std::string* error) {
  const int fd = PlaceRecord(r.renames.back().target, RecordText(r, State::kUndo), false, error);
  if (fd < 0) return false;
  ::close(fd);
  return Revert(r, acted, true, error);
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
  for (const PlatformRename& p : renames)
    if (!CanRename(p, error)) return false;
  std::set<std::string> dirs;
  for (const PlatformRename& p : renames) dirs.insert(DirOf(Absolute(p.target)));
  if (renames.size() == 1) {
    // One rename is one unit by itself.
    if (::rename(renames[0].temp.c_str(), renames[0].target.c_str()) != 0) {
      *error = Why("cannot rename the finished output into place: " + renames[0].target) + "; nothing was put in place";
      return false;
    }
    SyncDirs(dirs);
    return true;
  }
  Record r;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  r.id = std::to_string(::getpid()) + "." + std::to_string(now.tv_sec) + "." + std::to_string(now.tv_nsec);
  for (const PlatformRename& p : renames) {
    r.renames.push_back({Absolute(p.temp), Absolute(p.target)});
    struct stat st;
    if (::lstat(p.target.c_str(), &st) == 0) r.kept.push_back({true, st.st_dev, st.st_ino});
    else r.kept.push_back({});
  }
  const std::vector<bool> all(r.renames.size(), true);

  // The first record stays open and locked until the unit is done: the sign that its writer
  // lives. The others are written, flushed and closed.
  int lock = -1;
  size_t placed = 0;
  auto removeRecords = [&]() {  // the first one last, so that it is there while any other is
    for (size_t i = placed; i-- > 0;) ::unlink(RecordOf(r.renames[i].target).c_str());
    ::close(lock);
  };
  // Before the decision: what was kept goes back, and the unit is over.
  auto giveUp = [&]() {
    std::string why;
    if (!Revert(r, all, false, &why)) {
      *error += "; " + why + "; the files are put back when they are next opened";
      ::close(lock);
      return false;
    }
    removeRecords();
    return false;
  };
  const std::string pending = RecordText(r, State::kPending);
  for (; placed < r.renames.size(); ++placed) {
    const int fd = PlaceRecord(r.renames[placed].target, pending, placed == 0, error);
    if (fd < 0) {
      removeRecords();
      return false;
    }
    if (placed == 0) lock = fd;
    else ::close(fd);
  }
  for (size_t i = 0; i < r.renames.size(); ++i)
    if (r.kept[i].there && !Keep(r.renames[i], r.kept[i], error)) return giveUp();
  SyncDirs(dirs);  // every record and every old target kept is on disk before the decision
  const int decision = PlaceRecord(r.renames.back().target, RecordText(r, State::kGo), false, error);
  if (decision < 0) return giveUp();
  ::close(decision);
  SyncDir(DirOf(r.renames.back().target));

  for (size_t i = 0; i < r.renames.size(); ++i) {
    if (::rename(r.renames[i].temp.c_str(), r.renames[i].target.c_str()) != 0) {
      *error = Why("cannot rename the finished output into place: " + r.renames[i].target);
      std::string why;
      if (!Undo(r, all, &why)) {
        *error += "; " + why + "; the outputs are put in place, or back, when the database is next opened";
        *started = true;
        ::close(lock);
        return false;
      }
      *error += "; nothing was put in place: every output is as before";
      RemoveKept(r, all);
      removeRecords();
      return false;
    }
  }
  SyncDirs(dirs);
  RemoveKept(r, all);
  SyncDirs(dirs);
  removeRecords();
  return true;
}

namespace {

// The end of a refusal to obey a record.
constexpr const char* kNotObeyed = ": it is not obeyed; remove it once the files it names are checked";

// Reads the record under `path`: a regular file of this user, not a link. False with `*missing`
// when there is none, else with `error`.
bool ReadRecord(const std::string& path, Record* r, bool* missing, std::string* error) {
  *missing = false;
  const int fd = OpenRecord(path);
  if (fd < 0) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    struct stat st;
    if (errno == ELOOP && ::lstat(path.c_str(), &st) == 0)
      *error = "the commit record " + path + " is a symbolic link of " + PlatformUserText(st.st_uid) +
               ": it is not obeyed; root clears it: remove the link (rm " + path + ")";
    else if (!*missing)
      *error = Why("cannot read the commit record " + path);
    return false;
  }
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    *error = "the commit record " + path + " is not a file" + kNotObeyed;
    ok = false;
  } else if (ok && st.st_uid != ::geteuid()) {
    // Another user's unit: only they may finish it, and nobody else's files are renamed for it.
    *error = "the commit record " + path + " belongs to " + PlatformUserText(st.st_uid) + ", not to " +
             PlatformUserText(::geteuid()) +
             ": it is not obeyed; root clears it: check the files it names, then remove it (rm " + path + ")";
    ok = false;
  } else if (!ok || !ReadFd(fd, &text) || !ParseRecord(text, r)) {
    *error = "the commit record " + path + " cannot be read; the files it names may be half put in place";
    ok = false;
  }
  ::close(fd);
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
    const int fd = OpenRecord(first);
    if (fd < 0) {
      *missing = errno == ENOENT || errno == ENOTDIR;
      if (!*missing) *error = Why("cannot read the commit record " + first);
      return -1;
    }
    struct stat held;
    if (::fstat(fd, &held) == 0 && held.st_uid != ::geteuid()) {  // not a lock this user waits for
      ::close(fd);
      Record other;
      ReadRecord(first, &other, missing, error);
      return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat named;
      if (::fstat(fd, &held) == 0 && ::lstat(first.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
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

// Whether unit `r`, read under `path` (a record of this user), is what a commit of this user
// writes: `path` is the record of one of its targets, and every temporary is a temporary of
// the tools ("...<pid>.kuvztmp.XXXXXX") in its target's folder which, when it is there, is a
// file of this user, and what lies at the name of an old target kept is that file. A record that names other files
// (written by hand, or by someone who may write beside the database only) is never obeyed, so
// that no file elsewhere is renamed or removed for it. A pair whose target lies in another
// folder than `path` is acted on only where that folder holds this unit's record of this user
// too (`acted`): every folder does from the decision on, and before it nothing was renamed.
bool Obeyed(const Record& r, const std::string& path, std::vector<bool>* acted, std::string* error) {
  const std::string head = "the commit record " + path;
  struct stat at;
  if (::lstat(path.c_str(), &at) != 0) {
    *error = Why("cannot read the commit record " + path);
    return false;
  }
  bool listed = false;
  acted->assign(r.renames.size(), false);
  for (size_t i = 0; i < r.renames.size(); ++i) {
    const PlatformRename& p = r.renames[i];
    if (!SameFolder(DirOf(p.temp), DirOf(p.target)) || BaseOf(p.temp).find(".kuvztmp.") == std::string::npos) {
      *error = head + " names files that are not its unit's (a temporary outside its target's folder, or not a temporary)" +
               kNotObeyed;
      return false;
    }
    struct stat st;
    if (::lstat(p.temp.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
      *error = head + " names " + p.temp + ", " +
               (S_ISREG(st.st_mode) ? "a file of " + PlatformUserText(st.st_uid) : std::string("which is not a file")) +
               kNotObeyed;
      return false;
    }
    if (r.kept[i].there && ::lstat(KeptOf(p).c_str(), &st) == 0 && !IsKept(KeptOf(p), r.kept[i])) {
      *error = head + " names " + KeptOf(p) + ", which is not the file it kept there (a file of " +
               PlatformUserText(st.st_uid) + ")" + kNotObeyed;
      return false;
    }
    struct stat own;
    if (::lstat(RecordOf(p.target).c_str(), &own) == 0 && own.st_dev == at.st_dev && own.st_ino == at.st_ino) listed = true;
    (*acted)[i] = SameFolder(DirOf(p.target), DirOf(path)) || IdAt(RecordOf(p.target)) == r.id;
  }
  if (!listed) *error = head + " names files that are not its unit's (it is the record of none of its targets)" + kNotObeyed;
  return listed;
}

// Puts in place every temporary of the decided unit `r` that is still there. When a rename is
// refused, the unit is undone instead, with a note in `done`: its files are then all as before.
bool Complete(const Record& r, const std::vector<bool>& acted, std::vector<std::string>* done, std::string* error) {
  std::string names;
  std::set<std::string> dirs;
  for (const PlatformRename& p : r.renames) {
    if (::rename(p.temp.c_str(), p.target.c_str()) != 0 && errno != ENOENT) {
      const std::string why = Why("cannot complete putting " + p.target +
                                  " in place (a run killed while it put its files in place left it half done)");
      if (!Undo(r, acted, error)) {
        *error = why + "; " + *error;
        return false;
      }
      for (const PlatformRename& q : r.renames) ::unlink(q.temp.c_str());
      RemoveKept(r, acted);
      if (done) done->push_back(why + "; it was undone: its files are all as before");
      return true;
    }
    dirs.insert(DirOf(p.target));
    names += (names.empty() ? "" : ", ") + p.target;
  }
  SyncDirs(dirs);
  RemoveKept(r, acted);
  if (done) done->push_back("completed putting in place the files of an interrupted run: " + names);
  return true;
}

// Finishes the unit whose record may lie under `path`.
bool FinishOne(const std::string& path, std::vector<std::string>* done, std::string* error) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;  // the usual case
  // Another user's record in a sticky folder is no unit of this user's, whose files that user
  // cannot replace there either.
  if (PlatformPlantedEntry(path, st)) {
    if (done)
      done->push_back("passed over " + path + ", made by " + PlatformUserText(st.st_uid) +
                      " in a sticky folder: it is no commit record of " + PlatformUserText(::geteuid()) +
                      "'s, and the files beside it are read as they are");
    return true;
  }
  for (;;) {
    Record r;
    bool missing = false;
    std::vector<bool> acted;
    if (!ReadRecord(path, &r, &missing, error)) return missing;
    if (!Obeyed(r, path, &acted, error)) return false;
    const int lock = LockUnit(r, &missing, error);
    if (lock < 0 && !missing) return false;
    // Under the lock (or with the first record gone, no writer left): the record may have been
    // finished meanwhile by another opener.
    Record now;
    if (!ReadRecord(path, &now, &missing, error) || now.id != r.id || !Obeyed(now, path, &acted, error)) {
      if (lock >= 0) ::close(lock);
      if (missing) return true;
      if (now.id.empty() || now.id == r.id) return false;
      continue;  // another unit's record now: look again
    }
    PlatformHeldSignals signals;
    // The last target's record holds the unit's state: before its decision no rename was
    // made (what was kept goes back), from it on the unit goes forward, and once a rename was
    // refused the renames made are taken back. After the last rename the records go, the
    // last one first, and undoing then changes nothing.
    Record last;
    bool gone = false;
    State state = State::kPending;
    if (ReadRecord(RecordOf(r.renames.back().target), &last, &gone, error)) {
      if (last.id == r.id) state = last.state;
    } else if (!gone) {  // not a record this user may go by
      if (lock >= 0) ::close(lock);
      return false;
    }
    for (size_t i = 0; i < acted.size(); ++i) {
      if (acted[i] || state == State::kPending) continue;
      *error = "the commit record " + path + " names " + r.renames[i].target +
               " in another folder, where no commit record of its unit of this user lies" + kNotObeyed;
      if (lock >= 0) ::close(lock);
      return false;
    }
    bool ok;
    if (state == State::kGo) {
      ok = Complete(r, acted, done, error);
    } else {
      ok = Revert(r, acted, state == State::kUndo, error);
      if (ok)
        for (size_t i = 0; i < r.renames.size(); ++i)
          if (acted[i]) ::unlink(r.renames[i].temp.c_str());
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
      if (::stat(RecordOf(n).c_str(), &st) == 0 &&
          !(::lstat(RecordOf(n).c_str(), &st) == 0 && PlatformPlantedEntry(RecordOf(n), st)))
        return true;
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
