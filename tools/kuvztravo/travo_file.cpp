/*
 * Wraps one descriptor per file. Read and Write work sequentially and keep pos_ in step with the
 * descriptor, while ReadAt uses pread and moves neither. A verified read or write rereads the same
 * span by pread into check_ and compares the Checksum4 of both copies. Outputs are staged under a
 * temporary name through the tools' common output code and completed by TravoFinishOutput.
 * Temporary files are made in TempDirectory and registered, so TravoRemove or TravoRemoveTemps
 * deletes them.
 */
#include "tools/kuvztravo/travo_file.h"

#include "lib/platform/safepath.h"
#include "tools/common/outputs.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string TravoNativeName(const std::string& name) {
  return strcasecmp(name.c_str(), "nul") == 0 ? std::string("/dev/null") : name;
}

TravoFile::TravoFile(TravoFile&& o) noexcept
    : fd_(o.fd_), regular_(o.regular_), pos_(o.pos_), name_(std::move(o.name_)) {
  // The source's descriptor becomes -1, so its destructor or Close leaves the moved descriptor
  // open.
  o.fd_ = -1;
}

TravoFile& TravoFile::operator=(TravoFile&& o) noexcept {
  // Without this check, a self-move would close its own descriptor.
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    regular_ = o.regular_;
    pos_ = o.pos_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

void TravoFile::Adopt(int fd, const std::string& name) {
  Close();
  fd_ = fd;
  name_ = name;
  pos_ = 0;
  struct stat st;
  // Verification rereads by offset, which a pipe or device cannot do, so Read, ReadAt and Write
  // verify only when this is set.
  regular_ = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool TravoFile::OpenRead(const std::string& name, bool trusted) {
  if (trusted) {
    std::string refused;
    const int fd = PlatformSafeReadFd(TravoNativeName(name), &refused);
    if (fd < 0) {
      // The path rule's own refusal is preferred; an empty one falls back to the errno text.
      why_ = refused.empty() ? strerror(errno) : refused;
      return false;
    }
    Adopt(fd, name);
    return true;
  }
  int fd = open(TravoNativeName(name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why_ = strerror(errno);
    return false;
  }
  Adopt(fd, name);
  return true;
}

bool TravoFile::Create(const std::string& name) {
  int fd = open(TravoNativeName(name).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    why_ = strerror(errno);
    return false;
  }
  Adopt(fd, name);
  return true;
}

bool TravoFile::CreateOutput(const std::string& name) {
  const std::string native = TravoNativeName(name);
  // The mode of the other tools' outputs: 0666 less the umask.
  const std::string temp = toolfiles::StageOutput(native, false, &why_);
  if (temp.empty()) return false;
  // O_NOFOLLOW refuses a symbolic link placed at the staged name. On a failure, the staged output
  // is dropped through DropOutput before answering false.
  int fd = open(temp.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    why_ = strerror(errno);
    toolfiles::DropOutput(native);
    return false;
  }
  Adopt(fd, name);
  return true;
}

void TravoFinishOutput(const std::string& name) {
  std::string why;
  if (!toolfiles::FinishOutput(TravoNativeName(name), &why)) TravoFail("Error writing to output file %s: %s\n", name.c_str(), why.c_str());
}

// When error_ is still 0, for example after a read that came up short without an error, the text
// is that of EIO.
std::string TravoFile::Reason() const { return strerror(error_ ? error_ : EIO); }

void TravoFile::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

uint64_t TravoFile::Size() const {
  struct stat st;
  if (fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// Loops until it has n bytes, reaches the end of the file or hits an error. EINTR retries; any
// other error answers -1 and keeps errno in error_; the end of the file answers the bytes read so
// far. When positioned, it uses pread at offset + done and leaves the descriptor's position alone;
// otherwise offset is ignored.
long long TravoFile::ReadFully(uint64_t offset, uint8_t* buf, size_t n, bool positioned) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = positioned ? pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done))
                           : read(fd_, buf + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<long long>(done);
}

void TravoFile::VerifyRead(uint64_t offset, const uint8_t* buf, size_t n) {
  check_.resize(n);
  long long again = ReadFully(offset, check_.data(), n, true);
  // A short second read or a differing Checksum4 ends the run.
  if (again != static_cast<long long>(n) || BlockSum(check_.data(), n) != BlockSum(buf, n))
    TravoFail("Read verify failed\n");
}

long long TravoFile::Read(uint8_t* buf, size_t n, bool verify) {
  // The start is kept before pos_ moves, so the verify rereads exactly the bytes just read.
  uint64_t at = pos_;
  long long got = ReadFully(at, buf, n, false);
  if (got < 0) return got;
  pos_ += static_cast<uint64_t>(got);
  if (verify && regular_ && got > 0) VerifyRead(at, buf, static_cast<size_t>(got));
  return got;
}

long long TravoFile::ReadAt(uint64_t offset, uint8_t* buf, size_t n, bool verify) {
  long long got = ReadFully(offset, buf, n, true);
  if (got > 0 && verify && regular_) VerifyRead(offset, buf, static_cast<size_t>(got));
  return got;
}

bool TravoFile::Write(const uint8_t* buf, size_t n, bool verify) {
  toolfiles::NoteWrite();
  size_t done = 0;
  while (done < n) {
    ssize_t w = write(fd_, buf + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      break;
    }
    // A write that returns 0 is taken as a full disk (ENOSPC) rather than retried.
    if (w == 0) {
      error_ = ENOSPC;
      break;
    }
    done += static_cast<size_t>(w);
  }
  // pos_ advances by what was written even when the write stopped short, keeping it in step with
  // the descriptor.
  uint64_t at = pos_;
  pos_ += done;
  if (done != n) return false;
  if (verify && regular_ && n > 0) {
    check_.resize(n);
    if (ReadFully(at, check_.data(), n, true) != static_cast<long long>(n) ||
        BlockSum(check_.data(), n) != BlockSum(buf, n))
      TravoFail("Write verify failed\n");
  }
  return true;
}

// Temporary files: registered with the tools' common clean-up, which removes them on a
// failure or a signal.
namespace {

// Uses TMPDIR when it is set and non-empty. Otherwise it uses the output's folder, or the current
// one when the output has no slash or exists as a non-regular file such as /dev/null:
// data/words.srt gives data, /words gives /, and words gives the current folder.
std::string TempDirectory(const TravoSettings& s) {
  const char* env = getenv("TMPDIR");
  if (env && *env) return env;
  std::string out = TravoNativeName(s.output);
  struct stat st;
  if (stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return ".";
  size_t slash = out.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return out.substr(0, slash);
}

}  // namespace

TravoFile TravoTempCreate(const TravoSettings& s) {
  std::string dir = TempDirectory(s);
  if (dir.back() != '/') dir += '/';
  std::string path, why;
  int fd = toolfiles::MakeTemporary(dir, &path, &why, "kuvztravo.");
  // The space message only where space is what is missing; otherwise the reason itself.
  if (fd < 0 && (errno == ENOSPC || errno == EDQUOT)) TravoFail("Not enough space for temporary file: %s\n", why.c_str());
  if (fd < 0) TravoFail("Error, %s\n", why.c_str());
  TravoFile f;
  f.Adopt(fd, path);
  return f;
}

void TravoRemove(const std::string& name) {
  std::string path = TravoNativeName(name);
  struct stat st {};
  // lstat examines a symbolic link itself, not its target. When the name does not exist, the
  // unlink below still runs and its failure is printed.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return;  // a device is left alone
    // What another user put at the name (in a shared sticky folder) is not ours to remove.
    if (st.st_uid != geteuid()) {
      printf("File %s is not removed: it is not the running user's own\n", name.c_str());
      return;
    }
  }
  if (unlink(path.c_str()) != 0) printf("Could not remove file %s\n", name.c_str());
  toolfiles::RemoveTemporary(path);
}

void TravoRemoveTemps() { toolfiles::RemoveAllTemporaries(); }
