#include "tools/common/outputs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include "lib/dbfiles/buildmark.h"
#include "lib/platform/filecommit.h"
#include "lib/platform/safepath.h"
#include "lib/platform/users.h"

namespace toolfiles {

namespace {

// --- Registry of temporaries, readable from a signal handler --------------------------------

constexpr int kSlots = 64;
struct Slot {
  volatile sig_atomic_t used;
  char path[PATH_MAX];
};
Slot gSlots[kSlots];

int TakeSlot(const std::string &path) {
  if (path.size() >= PATH_MAX) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (gSlots[i].used) continue;
    std::memcpy(gSlots[i].path, path.c_str(), path.size() + 1);
    gSlots[i].used = 1;
    return i;
  }
  return -1;
}

void FreeSlot(int slot) {
  if (slot >= 0) gSlots[slot].used = 0;
}

void OnSignal(int sig) {
  for (Slot &s : gSlots)
    if (s.used) ::unlink(s.path);
  std::signal(sig, SIG_DFL);
  ::raise(sig);
}

// The signals that end a process: their handler removes the temporaries first. A signal that
// the tool was started with ignored (nohup, a shell trap) stays ignored. SIGXFSZ is ignored:
// a write past the file-size limit (ulimit -f, a quota) then fails with EFBIG and the tool
// reports it, naming the file, as it reports a full disk.
void CatchSignals() {
  static bool done = false;
  if (done) return;
  done = true;
  for (int sig : kPlatformEndSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = sig == SIGXFSZ ? SIG_IGN : OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
  }
}

mode_t Umask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(022);
    ::umask(m);
    return m;
  }();
  return mask;
}

// --- Descriptors ------------------------------------------------------------------------

bool (*gRelease)() = nullptr;

// After a failed open: true when the failure was for want of a descriptor and the tool gave
// one back, so that the open may be tried again.
bool ReleasedOne() {
  if (errno != EMFILE || !gRelease) return false;
  const int saved = errno;
  const bool released = gRelease();
  errno = saved;
  return released;
}

int OpenRetrying(const char *path, int flags) {
  int fd;
  while ((fd = ::open(path, flags)) < 0 && (errno == EINTR || ReleasedOne())) {
  }
  return fd;
}

// mkostemp on a fresh copy of the pattern each time: a failed call may have changed it.
int MakeTempRetrying(const std::string &pattern, std::string *path) {
  for (;;) {
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
    if (fd >= 0) {
      *path = buf.data();
      return fd;
    }
    if (!ReleasedOne()) return -1;
  }
}

// --- Staged outputs ---------------------------------------------------------------------

struct Staged {
  std::string target;  // the final name (a symbolic link resolved to the file it names)
  std::string temp;
  int slot = -1;
  bool finished = false;
};
std::vector<Staged> gStaged;
int gRunDepth = 0;

// The build marks the run's Commit writes beside its outputs (MarkOutputs).
struct PendingMark {
  std::string target, build, tool, ftr;
  bool asItStands = false;  // an input the run does not write: its mark describes it as it is
};
std::vector<PendingMark> gMarks;

std::string Why(const char *what, const std::string &name) {
  return std::string(what) + " " + name + ": " + std::strerror(errno);
}

std::pair<std::string, std::string> SplitName(const std::string &path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

// A character device in the system's device folder (/dev/full, /dev/null): written as it is.
bool SystemDevice(const SafePath &r) {
  return r.fault == OwnFileFault::notRegular && S_ISCHR(r.st.st_mode) && r.path.rfind("/dev/", 0) == 0;
}

std::string Resolved(const std::string &path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) p = path;
  p = p.lexically_normal();
  char buf[PATH_MAX];
  const std::string dir = p.parent_path().string();
  if (!dir.empty() && ::realpath(dir.c_str(), buf)) return (std::filesystem::path(buf) / p.filename()).string();
  return p.string();
}

// The name an output is put in place at: the whole path by the rule of lib/platform/
// safepath.h, a site's link at the name followed (the file it names is replaced, the link
// stays: an output kept on another disk). What stands there must be nothing or a regular file
// of the user's of one name (or a device under /dev: /dev/full, /dev/null); anything else is
// refused before a byte is written (empty, with `error`).
std::string FinalName(const std::string &target, std::string *error, struct stat *at = nullptr) {
  SafePath r;
  do r = PlatformSafeCheck(target, false, {.followLink = true});
  while (r.error == EMFILE && (errno = EMFILE, ReleasedOne()));
  if (!r.ok() && !SystemDevice(r)) {
    if (!error) return {};
    const std::string named = r.path.empty() ? Resolved(target) : r.path;
    const std::string dir = SplitName(named).first;
    struct stat folder {};
    const bool open = ::stat(dir.c_str(), &folder) == 0 && (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (r.fault == OwnFileFault::link) {
      *error = "the output " + named + " is a symbolic link of " + PlatformUserText(r.owner) + " in " + dir +
               (open ? ", a folder others can write" : "") +
               ": it is not followed; remove the link, or name another file";
    } else if (r.st.st_mode != 0 && r.fault != OwnFileFault::system) {
      *error = "the output " + named + " is refused before anything is written: " + r.why +
               "; remove it, or name another file";
    } else if (r.fault == OwnFileFault::system) {
      *error = "cannot make a temporary file beside " + target + ": " + r.why;
    } else {
      *error = "the output " + target + " is refused: " + r.why;
    }
    return {};
  }
  if (at) *at = r.st;
  return r.path;
}

// Temporaries are named "<name>.<pid>.kuvztmp.XXXXXX" beside the file they stand for (a
// commit record's "<name>.kuvzcommit.<pid>.kuvztmp.XXXXXX", lib/platform/filecommit.cpp).
constexpr const char *kTempMark = ".kuvztmp.";

// Removes the temporaries of `base` in `dir` that a process no longer alive left behind
// (a run killed outright cannot remove its own).
void RemoveStale(const std::string &dir, const std::string &base) {
  DIR *d;
  while (!(d = ::opendir(dir.c_str())) && ReleasedOne()) {
  }
  if (!d) return;
  const std::string head = base + ".";
  while (struct dirent *e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, head.size(), head) != 0) continue;
    const size_t mark = name.find(kTempMark, head.size());
    if (mark == std::string::npos || mark == head.size() ||
        name.size() != mark + std::strlen(kTempMark) + 6)
      continue;
    const std::string digits = name.substr(head.size(), mark - head.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::atol(digits.c_str()));
    if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
      ::unlink(path.c_str());
  }
  ::closedir(d);
}

// A new temporary beside `final`, made in the folder the rule checked (O_CREAT|O_EXCL|
// O_NOFOLLOW), refused when what stands at `final` may not be replaced; `at` receives what
// stands there (st_mode 0: nothing).
int MakeBeside(const std::string &final, std::string *path, std::string *error, struct stat *at = nullptr) {
  auto [dir, base] = SplitName(final);
  // A unit that a killed run left half put in place is finished first: its temporaries are
  // then no longer stale ones to remove.
  std::string why;
  if (!PlatformFinishCommits({final}, nullptr, &why, gRelease)) {
    if (error) *error = why;
    return -1;
  }
  // Those of the output, of its commit record, of its build mark and of the mark's record.
  for (const std::string &of : {base, base + dbfiles::kBuildMarkSuffix})
    for (const std::string &name : {of, of + kPlatformCommitSuffix}) RemoveStale(dir, name);
  CatchSignals();
  for (;;) {
    SafePath r = PlatformSafeTemp(final, "." + std::to_string(::getpid()) + kTempMark, 0600);
    if (r.ok()) {
      *path = r.temp;
      if (at) *at = r.st;
      const int fd = r.fd;
      r.fd = -1;
      PlatformSafeClose(r);
      return fd;
    }
    if (r.error == EMFILE && (errno = EMFILE, ReleasedOne())) continue;
    if (error) *error = r.error != 0 ? r.why : "the output " + final + " is refused: " + r.why;
    return -1;
  }
}

// Copies `from`, the file seen as `seen` (it is opened only if it is still that file).
bool CopyInto(int to, const std::string &from, const struct stat &seen, std::string *error) {
  int in = OpenRetrying(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  struct stat st;
  if (in >= 0 && (::fstat(in, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino)) {
    ::close(in);
    in = -1;
    errno = EAGAIN;
  }
  if (in < 0) {
    if (error) *error = Why("cannot read", from);
    return false;
  }
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = Why("cannot read", from);
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        if (error) *error = Why("cannot copy", from);
        ::close(in);
        return false;
      }
      done += w;
    }
  }
  ::close(in);
  return ok;
}

Staged *FindStaged(const std::string &final) {
  for (Staged &s : gStaged)
    if (s.target == final) return &s;
  return nullptr;
}

void Forget(Staged &s, bool unlinkTemp) {
  if (unlinkTemp) ::unlink(s.temp.c_str());
  FreeSlot(s.slot);
  s.slot = -1;
}

bool SyncPath(const std::string &path, std::string *error) {
  int fd = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    if (error) *error = Why("cannot flush", path);
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

// The directory entry of a rename is made durable too (a failure here is not reported: the
// data itself is on disk, and some file systems refuse fsync on directories).
void SyncDirectory(const std::string &file) {
  int fd = OpenRetrying(SplitName(file).first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

bool Rename(Staged &s, std::string *error) {
  if (::rename(s.temp.c_str(), s.target.c_str()) != 0) {
    if (error) *error = Why("cannot rename the finished output into place:", s.target);
    return false;
  }
  Forget(s, false);
  return true;
}


}  // namespace

// --- Same-file check --------------------------------------------------------------------

bool SameFile(const std::string &a, const std::string &b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa, sb;
  const bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
  if ((ea && !S_ISREG(sa.st_mode)) || (eb && !S_ISREG(sb.st_mode))) return false;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  if (ea != eb) return false;
  return Resolved(a) == Resolved(b);
}

std::string FindSameFile(const std::vector<ToolFile> &files) {
  for (size_t i = 0; i < files.size(); ++i) {
    for (size_t j = i + 1; j < files.size(); ++j) {
      const ToolFile &x = files[i], &y = files[j];
      if (!x.output && !y.output) continue;
      if (!x.inPlace.empty() && x.inPlace == y.inPlace) continue;
      if (!SameFile(x.path, y.path)) continue;
      const ToolFile &out = y.output ? y : x;
      const ToolFile &other = y.output ? x : y;
      return "The output " + out.origin + " and the " + (other.output ? "output " : "input ") + other.origin +
             " are the same file; nothing was written";
    }
  }
  return {};
}

// --- Staged outputs ---------------------------------------------------------------------

void MarkOutputs(const std::vector<std::string> &targets, const std::string &build, const char *tool,
                 const std::string &ftr) {
  for (const std::string &t : targets)
    if (!t.empty()) gMarks.push_back(PendingMark{FinalName(t, nullptr), build, tool, ftr});
}

void MarkInputs(const std::vector<std::string> &files, const std::string &build, const char *tool,
                const std::string &ftr) {
  for (const std::string &f : files)
    if (!f.empty()) gMarks.push_back(PendingMark{FinalName(f, nullptr), build, tool, ftr, true});
}

namespace {

// The mark of each finished output that MarkOutputs named, staged beside it: it goes in place
// in the same unit as its file, and describes the file as it was written.
bool StageBuildMarks(std::string *error) {
  std::vector<std::pair<PendingMark, std::string>> due;  // the mark and its file's temporary
  for (const PendingMark &m : gMarks)
    if (const Staged *s = FindStaged(m.target); s && s->finished) due.emplace_back(m, s->temp);
    else if (m.asItStands && !m.target.empty() && !s) due.emplace_back(m, m.target);
  gMarks.clear();
  for (const auto &[m, temp] : due) {
    std::string text;
    const std::string mark = dbfiles::BuildMarkOf(m.target);
    if (m.asItStands) {
      // An input is marked where it can be: a device has no mark, and a folder the run may
      // not write keeps the input as it was (the run's own outputs are what it must write).
      struct stat st {};
      std::string why;
      if (::stat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!dbfiles::BuildMarkText(temp, m.build, m.tool, &text, &why, m.ftr) || StageOutput(mark, false, &why).empty()) {
        std::fprintf(stderr, "Note: %s is not marked with the build: %s\n", m.target.c_str(), why.c_str());
        continue;
      }
    }
    if (!m.asItStands && !dbfiles::BuildMarkText(temp, m.build, m.tool, &text, error, m.ftr)) return false;
    const std::string markTemp = StageOutput(mark, false, error);
    if (markTemp.empty()) return false;
    const int fd = OpenRetrying(markTemp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    ssize_t n = -1;
    if (fd >= 0) do n = ::write(fd, text.data(), text.size());
      while (n < 0 && errno == EINTR);
    const bool written = n == static_cast<ssize_t>(text.size());
    if (n >= 0 && !written) errno = ENOSPC;
    if (!written && error) *error = Why("cannot write", markTemp);
    if (fd >= 0) ::close(fd);
    if (!written || !FinishOutput(mark, error)) return false;
  }
  return true;
}

}  // namespace

OutputRun::OutputRun() {
  ++gRunDepth;
  CatchSignals();
}

OutputRun::~OutputRun() {
  RemoveAllTemporaries();
  --gRunDepth;
}

bool OutputRun::Commit(std::string *error) {
  if (!StageBuildMarks(error)) return false;
  // Everything on disk first, then the renames as one unit (filecommit.h): a kill at any
  // moment leaves, for the next opener, all outputs old or all new.
  std::vector<PlatformRename> renames;
  for (Staged &s : gStaged) {
    if (!s.finished) continue;
    if (!SyncPath(s.temp, error)) return false;
    renames.push_back({s.temp, s.target});
  }
  PlatformHeldSignals held;  // the temporaries stay registered until they are renamed or handed over
  bool started = false;
  std::string why;
  if (!PlatformCommitRenames(renames, &started, &why, gRelease)) {
    if (error) *error = why;
    // Once renames have begun, the temporaries left belong to the unit's next opener.
    if (started)
      for (Staged &s : gStaged)
        if (s.finished) Forget(s, false);
    return false;
  }
  for (Staged &s : gStaged) Forget(s, !s.finished);
  gStaged.clear();
  return true;
}

bool FinishInterruptedCommits(const std::vector<std::string> &files, std::string *error) {
  std::vector<std::string> done;
  std::string why;
  const bool ok = PlatformFinishCommits(files, &done, &why, gRelease);
  for (const std::string &line : done) std::fprintf(stderr, "Note: %s\n", line.c_str());
  if (!ok && error) *error = why;
  return ok;
}

std::string StageOutput(const std::string &target, bool keep, std::string *error, mode_t mode) {
  struct stat st {};
  const std::string final = FinalName(target, error, &st);
  if (final.empty()) return {};
  if (Staged *s = FindStaged(final)) {
    s->finished = false;
    if (!keep && ::truncate(s->temp.c_str(), 0) != 0) {
      if (error) *error = Why("cannot empty", s->temp);
      return {};
    }
    return s->temp;
  }
  if (S_ISCHR(st.st_mode)) return final;  // a device under /dev is written as it is
  std::string temp;
  int fd = MakeBeside(final, &temp, error, &st);
  if (fd < 0) return {};
  const bool exists = st.st_mode != 0;
  const int slot = TakeSlot(temp);
  bool ok = slot >= 0;
  if (!ok && error) *error = "too many temporary files for " + final;
  if (ok) ::fchmod(fd, exists ? (st.st_mode & 07777) : (mode & ~Umask()));
  if (ok && keep && exists) ok = CopyInto(fd, final, st, error);
  ::close(fd);
  if (!ok) {
    ::unlink(temp.c_str());
    FreeSlot(slot);
    return {};
  }
  gStaged.push_back(Staged{final, temp, slot, false});
  return temp;
}

bool FinishOutput(const std::string &target, std::string *error) {
  const std::string final = FinalName(target, nullptr);
  Staged *s = FindStaged(final);
  if (!s) return true;  // written directly (a device)
  s->finished = true;
  if (gRunDepth > 0) return true;
  bool ok = SyncPath(s->temp, error) && Rename(*s, error);
  if (ok) SyncDirectory(s->target);
  else Forget(*s, true);
  gStaged.erase(gStaged.begin() + (s - gStaged.data()));
  return ok;
}

void DropOutput(const std::string &target) {
  const std::string final = FinalName(target, nullptr);
  Staged *s = FindStaged(final);
  if (!s || (s->finished && gRunDepth > 0)) return;
  Forget(*s, true);
  gStaged.erase(gStaged.begin() + (s - gStaged.data()));
}

int MakeTemporary(const std::string &near, std::string *path, std::string *error, const char *prefix) {
  int fd;
  if (!near.empty() && near.back() == '/') {
    // The folder by the path rule: nobody else may change what it holds (a folder missing or
    // unreachable is left to the make below, which says why).
    SafePath checked;
    do checked = PlatformSafeFolder(near);
    while (checked.error == EMFILE && (errno = EMFILE, ReleasedOne()));
    PlatformSafeClose(checked);
    if (!checked.ok() && checked.fault != OwnFileFault::system) {
      if (error) *error = "cannot make a temporary file in " + near + ": " + checked.why;
      return -1;
    }
    CatchSignals();
    // "<prefix><pid>.kuvztmp.XXXXXX", so that a later run knows those of a killed one; the
    // folder is looked through once per run.
    std::string base = prefix ? prefix : "kuvz.";
    if (base.back() == '.') base.pop_back();
    static std::set<std::string> cleaned;
    if (cleaned.insert(near + base).second) RemoveStale(near.size() > 1 ? near.substr(0, near.size() - 1) : near, base);
    fd = MakeTempRetrying(near + base + "." + std::to_string(::getpid()) + kTempMark + "XXXXXX", path);
    if (fd < 0) {
      if (error) *error = Why("cannot make a temporary file in", near);
      return -1;
    }
  } else {
    const std::string final = FinalName(near, error);
    fd = final.empty() ? -1 : MakeBeside(final, path, error);
    if (fd < 0) return -1;
  }
  if (TakeSlot(*path) < 0) {
    ::close(fd);
    ::unlink(path->c_str());
    if (error) *error = "too many temporary files for " + near;
    return -1;
  }
  return fd;
}

void RemoveTemporary(const std::string &path) {
  for (Slot &s : gSlots) {
    if (s.used && path == s.path) {
      ::unlink(s.path);
      s.used = 0;
      return;
    }
  }
}

void RemoveAllTemporaries() {
  for (Slot &s : gSlots) {
    if (s.used) ::unlink(s.path);
    s.used = 0;
  }
  gStaged.clear();
}

void SetDescriptorRelease(bool (*release)()) { gRelease = release; }

void NoteWrite() {
  static const long limit = [] {
    const char *v = std::getenv("KUVZ_TOOLS_KILL_AFTER_WRITES");
    return v && *v ? std::atol(v) : 0L;
  }();
  static const int sig = [] {
    const char *v = std::getenv("KUVZ_TOOLS_KILL_SIGNAL");
    return v && *v ? std::atoi(v) : SIGKILL;
  }();
  static long count = 0;
  if (limit > 0 && ++count == limit) ::kill(::getpid(), sig);
}

}  // namespace toolfiles
