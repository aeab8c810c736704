/*
 * A buffered file layer over POSIX descriptors that lets many files stay open while the process
 * holds few descriptors. Each file keeps a window of its bytes (start_ in the file, pos_ and
 * valid_ in the buffer) and one dirty span; reads refill the window with pread, and writes fill it
 * and reach the file at flush, refill, seek out of the window or close. Every open file sits in
 * one shared table with a use stamp, and Use() stamps a file and reopens its descriptor if it was
 * taken. When the budget is reached or an open meets EMFILE, the least recently used file writes
 * its dirty bytes and gives its descriptor up. Number, bit and staged-output helpers are built on
 * Read and Write.
 */
#include "tools/kuvzyub/buffile.h"

#include "lib/platform/safepath.h"
#include "tools/common/outputs.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace yub {

namespace {

// The layer's state: every open file, the descriptors in use and the use-stamp clock.
struct FileTable {
  // Every open file: Open adds it, the destructor removes it, and CloseLeastRecent picks its
  // victims from here.
  std::vector<YubBufferedFile*> files;
  // Descriptors held by files of the layer, compared with HandleBudget before each open.
  int handles = 0;
  // Use-stamp counter, bumped by each Open and Use; a larger stamp means a more recent use.
  uint32_t clock = 0;
};

FileTable& Table() {
  // The lambda runs once, on the first use of the table, so the release hook is set before the
  // layer opens anything.
  static FileTable table = [] {
    // The staging of outputs makes files outside the layer: for want of a descriptor there,
    // the layer gives back one of its own, as it does for its own opens.
    toolfiles::SetDescriptorRelease(&YubBufferedFile::ReleaseLeastRecent);
    return FileTable();
  }();
  return table;
}

// A "+" with "r" opens an existing file for both; a "+" without "r" creates it; otherwise any "r"
// is read-only and the rest write-only. E.g. "rb" gives ReadOnly, "w+" gives ReadWriteCreate.
YubBufferedFile::Kind KindOf(const char* mode) {
  bool plus = std::strchr(mode, '+') != nullptr;
  bool read = std::strchr(mode, 'r') != nullptr;
  if (plus) return read ? YubBufferedFile::Kind::ReadWrite : YubBufferedFile::Kind::ReadWriteCreate;
  return read ? YubBufferedFile::Kind::ReadOnly : YubBufferedFile::Kind::WriteOnly;
}

// Loops until n bytes are read; end of file ends the loop with a short count, EINTR retries, and
// any other error answers -1 even after some bytes.
ssize_t FullPread(int fd, uint8_t* bytes, size_t n, int64_t at) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, bytes + done, n - done, static_cast<off_t>(at + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Unlike FullPread, an error after some bytes answers the count written so far, which callers
// compare with n.
ssize_t FullPwrite(int fd, const uint8_t* bytes, size_t n, int64_t at) {
  toolfiles::NoteWrite();
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pwrite(fd, bytes + done, n - done, static_cast<off_t>(at + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? static_cast<ssize_t>(done) : -1;
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(done);
}

// Descriptors the layer leaves to the rest of the process below RLIMIT_NOFILE.
constexpr rlim_t kSpareDescriptors = 8;

// The soft limit minus the spare descriptors, at least 2; no limit, an unreadable one or one above
// int gives no budget. E.g. 1024 gives 1016; 9 gives 2.
int HandleBudget() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY ||
      lim.rlim_cur > static_cast<rlim_t>(std::numeric_limits<int>::max()))
    return std::numeric_limits<int>::max();
  return lim.rlim_cur > kSpareDescriptors + 2 ? static_cast<int>(lim.rlim_cur - kSpareDescriptors) : 2;
}

}  // namespace

YubBufferedFile::YubBufferedFile(std::string path, Kind kind, size_t buffer_size)
    : path_(std::move(path)), kind_(kind), buffer_size_(buffer_size) {}

std::unique_ptr<YubBufferedFile> YubBufferedFile::Open(const std::string& path, const char* mode,
                                                       size_t buffer_size) {
  std::unique_ptr<YubBufferedFile> file(new YubBufferedFile(path, KindOf(mode), buffer_size));
  // A 't' in the mode counts only for read-only files, which then go through the path rule on
  // their first open.
  file->trusted_ = file->kind_ == Kind::ReadOnly && std::strchr(mode, 't') != nullptr;
  // On failure the unique_ptr deletes the file; it is not in the table yet, so the destructor's
  // erase finds nothing.
  if (file->OpenHandle(true) < 0) return nullptr;
  // A read-only file needs no more buffer than its size: a 100-byte file gets 100 bytes, and an
  // empty file gets none, so its reads go unbuffered.
  if (file->kind_ == Kind::ReadOnly && file->buffer_size_ > 0) {
    struct stat st;
    if (::fstat(file->fd_, &st) == 0 && st.st_size >= 0 &&
        static_cast<uint64_t>(st.st_size) < file->buffer_size_)
      file->buffer_size_ = static_cast<size_t>(st.st_size);
  }
  if (file->buffer_size_ > 0) {
    file->buffer_.reset(new (std::nothrow) uint8_t[file->buffer_size_]);
    if (!file->buffer_) {
      errno = ENOMEM;
      return nullptr;  // the destructor closes the handle
    }
  }
  // Stamped and registered only once the open and the buffer have succeeded.
  file->stamp_ = ++Table().clock;
  Table().files.push_back(file.get());
  return file;
}

// Close writes any dirty bytes first; the erase keeps CloseLeastRecent from picking a deleted
// file.
YubBufferedFile::~YubBufferedFile() {
  Close();
  auto& files = Table().files;
  files.erase(std::remove(files.begin(), files.end(), this), files.end());
}

namespace {
std::string gOpenRefusal;  // the path rule's refusal of the last open, if it refused
}  // namespace

// A refusal by the path rule is reported before errno.
std::string YubBufferedFile::OpenReason() { return gOpenRefusal.empty() ? std::strerror(errno) : gOpenRefusal; }

// first is false when a released descriptor is taken back; O_CREAT and O_TRUNC then stay off, so
// the reopen keeps what was written.
int YubBufferedFile::OpenHandle(bool first) {
  int flags = O_CLOEXEC;
  switch (kind_) {
    case Kind::ReadWrite: flags |= O_RDWR; break;
    case Kind::ReadWriteCreate: flags |= O_RDWR | (first ? O_CREAT | O_TRUNC : 0); break;
    case Kind::ReadOnly: flags |= O_RDONLY; break;
    case Kind::WriteOnly: flags |= O_WRONLY | (first ? O_CREAT | O_TRUNC : 0); break;
  }
  // The layer keeps a few descriptors free for the rest of the process (standard streams,
  // staging and copying outputs, the flush at the end), so those never meet the limit.
  while (Table().handles >= HandleBudget() && CloseLeastRecent(this)) {
  }
  // Cleared so that OpenReason falls back to errno unless this open is refused.
  gOpenRefusal.clear();
  for (;;) {
    int fd = -1;
    if (trusted_ && first) {
      SafePath p;
      fd = PlatformSafeReadFd(path_, &gOpenRefusal, &p);
      // A refusal is final: no EMFILE retry.
      if (!gOpenRefusal.empty()) return -1;
      if (fd >= 0) {
        // The path, device and inode kept here are what a later reopen must match.
        checked_path_ = p.path;
        checked_dev_ = p.st.st_dev;
        checked_ino_ = p.st.st_ino;
      }
    } else if (trusted_) {
      // Opened again by the path checked, which nobody else can change: the file must be the
      // one checked.
      fd = ::open(checked_path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
      struct stat st;
      if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_dev != checked_dev_ || st.st_ino != checked_ino_)) {
        ::close(fd);
        gOpenRefusal = path_ + " is another file than the one opened before: it was replaced while it was read";
        errno = ESTALE;
        return -1;
      }
    } else {
      // Never waits on a FIFO at the name: the layer reads and writes at places, which a FIFO
      // has none of.
      fd = ::open(path_.c_str(), flags | O_NONBLOCK, 0666);
      struct stat st;
      // A nonblocking write-only open of a FIFO with no reader fails with ENXIO; an opened FIFO is
      // caught by fstat.
      if ((fd < 0 && errno == ENXIO) || (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode))) {
        if (fd >= 0) ::close(fd);
        gOpenRefusal = path_ + " is a FIFO, not a file: remove it, or name a file";
        errno = ESPIPE;
        return -1;
      }
      // The nonblocking flag only served the open; later reads and writes block as usual.
      if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    if (fd >= 0) {
      fd_ = fd;
      ++Table().handles;
      return 0;
    }
    if (errno == EINTR) continue;
    // Too many files open: give up the descriptor of the least recently used file and retry.
    if (errno == EMFILE && Table().handles > 0) {
      CloseLeastRecent(this);
      continue;
    }
    return -1;
  }
}

// Takes the descriptor of the file with the smallest stamp that holds one, skipping keep (the file
// being opened).
bool YubBufferedFile::CloseLeastRecent(const YubBufferedFile* keep) {
  YubBufferedFile* victim = nullptr;
  for (YubBufferedFile* f : Table().files)
    if (f != keep && f->fd_ >= 0 && (!victim || f->stamp_ < victim->stamp_)) victim = f;
  if (!victim) {
    Table().handles = 0;  // nothing of ours holds a descriptor; the retry fails on its own
    return false;
  }
  // Its changes go to the file first, so the reopened handle sees them.
  if (victim->WriteDirty() < 0) victim->failed_ = true;
  ::close(victim->fd_);
  victim->fd_ = -1;
  --Table().handles;
  return true;
}

// Every access to the descriptor goes through here: the file becomes the most recent, and a
// released descriptor is opened again.
int YubBufferedFile::Use() {
  if (closed_ || failed_) return -1;
  FileTable& table = Table();
  // Halving keeps the order of stamps, though neighbours may tie: 7 and 8 become 3 and 4, 6 and 7
  // both 3.
  if (table.clock == std::numeric_limits<uint32_t>::max()) {
    table.clock /= 2;
    for (YubBufferedFile* f : table.files) f->stamp_ /= 2;
  }
  stamp_ = ++table.clock;
  if (fd_ < 0 && OpenHandle(false) < 0) return -1;
  return 0;
}

// Writes only the dirty span at its place in the file and needs fd_ open; e.g. start_ 4096 with
// span 10..20 writes 10 bytes at 4106.
int YubBufferedFile::WriteDirty() {
  if (dirty_hi_ <= dirty_lo_) return 0;
  size_t n = dirty_hi_ - dirty_lo_;
  ssize_t w = FullPwrite(fd_, buffer_.get() + dirty_lo_, n, start_ + static_cast<int64_t>(dirty_lo_));
  // A short write keeps the span, so a later flush writes it again.
  if (w != static_cast<ssize_t>(n)) return -1;
  dirty_lo_ = dirty_hi_ = 0;
  return 0;
}

int YubBufferedFile::Flush() {
  // With nothing dirty no descriptor is needed; the answer only reports a closed or failed file.
  if (dirty_hi_ <= dirty_lo_) return closed_ || failed_ ? -1 : 0;
  if (Use() < 0) return -1;
  return WriteDirty();
}

// A second Close answers -1. If the descriptor was released, it is reopened to write the dirty
// span; if that fails the span is lost and -1 returned.
int YubBufferedFile::Close() {
  if (closed_) return -1;
  int rc = failed_ ? -1 : 0;
  if (dirty_hi_ > dirty_lo_ && (fd_ >= 0 || Use() == 0)) {
    if (WriteDirty() < 0) rc = -1;
  } else if (dirty_hi_ > dirty_lo_) {
    rc = -1;
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0) rc = -1;
    fd_ = -1;
    --Table().handles;
  }
  closed_ = true;
  return rc;
}

// Skips past the consumed bytes and reads a whole buffer there; valid_ of 0 afterwards means end
// of file.
int YubBufferedFile::Refill() {
  if (Flush() < 0) return -1;
  start_ += static_cast<int64_t>(pos_);
  pos_ = valid_ = 0;
  if (Use() < 0) return -1;
  ssize_t r = FullPread(fd_, buffer_.get(), buffer_size_, start_);
  if (r < 0) return -1;
  valid_ = static_cast<size_t>(r);
  return 0;
}

// Unbuffered files read straight into the caller's memory; buffered ones copy from the window,
// refilling it as it empties, with a short count at end of file.
long YubBufferedFile::Read(void* bytes, size_t n) {
  if (!Readable() || closed_) return -1;
  uint8_t* out = static_cast<uint8_t*>(bytes);
  if (buffer_size_ == 0) {
    if (Use() < 0) return -1;
    ssize_t r = FullPread(fd_, out, n, start_);
    if (r < 0) return -1;
    start_ += r;
    return static_cast<long>(r);
  }
  size_t done = 0;
  while (done < n) {
    if (pos_ == valid_) {
      // An error after some bytes still answers the bytes delivered.
      if (Refill() < 0) return done > 0 ? static_cast<long>(done) : -1;
      if (valid_ == 0) break;  // end of file
    }
    size_t k = std::min(valid_ - pos_, n - done);
    std::memcpy(out + done, buffer_.get() + pos_, k);
    pos_ += k;
    done += k;
  }
  return static_cast<long>(done);
}

// Buffered writes only fill the window and widen the dirty span; the file sees them at flush,
// refill, seek out of the window or close.
long YubBufferedFile::Write(const void* bytes, size_t n) {
  if (!Writable() || closed_) return -1;
  const uint8_t* in = static_cast<const uint8_t*>(bytes);
  if (buffer_size_ == 0) {
    if (Use() < 0) return -1;
    ssize_t w = FullPwrite(fd_, in, n, start_);
    if (w < 0) return -1;
    start_ += w;
    return static_cast<long>(w);
  }
  size_t done = 0;
  while (done < n) {
    if (pos_ == buffer_size_) {
      // The buffer is full: write it out and begin the next one at the logical position.
      if (Flush() < 0) return done > 0 ? static_cast<long>(done) : -1;
      start_ += static_cast<int64_t>(pos_);
      pos_ = valid_ = 0;
    }
    size_t k = std::min(buffer_size_ - pos_, n - done);
    std::memcpy(buffer_.get() + pos_, in + done, k);
    // One span covers every dirty byte; since Seek keeps pos_ within valid_, the bytes between two
    // writes are real buffer contents.
    if (dirty_hi_ <= dirty_lo_) {
      dirty_lo_ = pos_;
      dirty_hi_ = pos_ + k;
    } else {
      dirty_lo_ = std::min(dirty_lo_, pos_);
      dirty_hi_ = std::max(dirty_hi_, pos_ + k);
    }
    pos_ += k;
    // Growing valid_ lets a Seek back within the window and a Read see the bytes just written.
    valid_ = std::max(valid_, pos_);
    done += k;
  }
  return static_cast<long>(done);
}

// The fast path takes the byte from the window without Use, so the stamp is left as it was.
int YubBufferedFile::ReadByte() {
  if (pos_ < valid_) return buffer_[pos_++];
  uint8_t b;
  return Read(&b, 1) == 1 ? b : -1;
}

int YubBufferedFile::WriteByte(int byte) {
  uint8_t b = static_cast<uint8_t>(byte);
  return Write(&b, 1) == 1 ? b : -1;
}

// Drops CR and stops at LF or 0x1A, which are consumed but not stored; no terminating zero is
// added. E.g. "ab\r\n" gives "ab" and 2; -1 only when no byte was read.
long YubBufferedFile::ReadLine(char* buffer, size_t n) {
  size_t len = 0;
  bool any = false;
  while (len < n) {
    int c = ReadByte();
    if (c < 0) break;
    any = true;
    if (c == '\n' || c == 0x1A) break;
    if (c == '\r') continue;
    buffer[len++] = static_cast<char>(c);
  }
  if (!any) return -1;
  return static_cast<long>(len);
}

// Both bit states are reset. A target within the window only moves pos_; any other flushes and
// empties the window, and a target past the end is allowed.
int64_t YubBufferedFile::Seek(int64_t offset, int whence) {
  if (closed_) return -1;
  int64_t target;
  switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = Tell() + offset; break;
    case SEEK_END: {
      int64_t size = Size();
      if (size < 0) return -1;
      target = size + offset;
      break;
    }
    default: return -1;
  }
  if (target < 0) return -1;
  bit_count_ = 0;
  out_bit_count_ = 0;
  // E.g. start_ 4096 and valid_ 512 keep targets 4096 to 4608 in the buffer.
  if (buffer_size_ > 0 && target >= start_ && target <= start_ + static_cast<int64_t>(valid_)) {
    pos_ = static_cast<size_t>(target - start_);  // inside the buffer: the file is not touched
    return target;
  }
  if (Flush() < 0) return -1;
  start_ = target;
  pos_ = valid_ = 0;
  return target;
}

// Unflushed writes may reach past the file's end, so the window's end counts too.
int64_t YubBufferedFile::Size() {
  if (Use() < 0) return -1;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return -1;
  if (valid_ == 0) return st.st_size;
  return std::max<int64_t>(st.st_size, start_ + static_cast<int64_t>(valid_));
}

bool YubBufferedFile::Eof() {
  int64_t size = Size();
  return size < 0 || Tell() >= size;
}

int YubBufferedFile::HandlesInUse() { return Table().handles; }

// Opened without a buffer, so no memory is taken; the file is closed as the unique_ptr goes.
int64_t YubBufferedFile::SizeOfPath(const std::string& path) {
  auto file = Open(path, "r", 0);
  if (!file) return -1;
  return file->Size();
}

// Copies n bytes from the current positions of both files; any short read or write answers -1.
int YubBufferedFile::Copy(YubBufferedFile* from, YubBufferedFile* to, int64_t n) {
  std::vector<uint8_t> piece(cDefaultBuffer);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(piece.size())));
    if (from->Read(piece.data(), k) != static_cast<long>(k)) return -1;
    if (to->Write(piece.data(), k) != static_cast<long>(k)) return -1;
    n -= static_cast<int64_t>(k);
  }
  return 0;
}

// On failure both files are closed by their destructors; success depends on the Close of the
// output, which writes its last buffer.
int YubBufferedFile::CopyFile(const std::string& from, const std::string& to) {
  auto in = Open(from, "r");
  if (!in) return -1;
  auto out = Open(to, "w");
  if (!out) return -1;
  int64_t size = in->Size();
  if (size < 0 || Copy(in.get(), out.get(), size) < 0) return -1;
  return out->Close();
}

// Numbers.

namespace {
int ReadN(YubBufferedFile* f, uint8_t* b, size_t n) {
  return f->Read(b, n) == static_cast<long>(n) ? 0 : -1;
}
}  // namespace

int YubBufferedFile::ReadU8(uint32_t* value) {
  int c = ReadByte();
  if (c < 0) return -1;
  *value = static_cast<uint32_t>(c);
  return 0;
}

// E.g. bytes 0x12 0x34 give 0x1234.
int YubBufferedFile::ReadBE16(uint32_t* value) {
  uint8_t b[2];
  if (ReadN(this, b, 2) < 0) return -1;
  *value = static_cast<uint32_t>(b[0]) << 8 | b[1];
  return 0;
}

int YubBufferedFile::ReadBE24(uint32_t* value) {
  uint8_t b[3];
  if (ReadN(this, b, 3) < 0) return -1;
  *value = static_cast<uint32_t>(b[0]) << 16 | static_cast<uint32_t>(b[1]) << 8 | b[2];
  return 0;
}

int YubBufferedFile::ReadBE32(uint32_t* value) {
  uint8_t b[4];
  if (ReadN(this, b, 4) < 0) return -1;
  *value = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
  return 0;
}

// The same bytes 0x12 0x34 give 0x3412 here.
int YubBufferedFile::ReadLE16(uint32_t* value) {
  uint8_t b[2];
  if (ReadN(this, b, 2) < 0) return -1;
  *value = static_cast<uint32_t>(b[1]) << 8 | b[0];
  return 0;
}

int YubBufferedFile::ReadLE32(uint32_t* value) {
  uint8_t b[4];
  if (ReadN(this, b, 4) < 0) return -1;
  *value = static_cast<uint32_t>(b[3]) << 24 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[1]) << 8 | b[0];
  return 0;
}

namespace {
int WriteN(YubBufferedFile* f, const uint8_t* b, size_t n) {
  return f->Write(b, n) == static_cast<long>(n) ? 0 : -1;
}
}  // namespace

// Only the low 8 bits are written.
int YubBufferedFile::WriteU8(uint32_t value) { return WriteByte(static_cast<int>(value & 0xFF)) < 0 ? -1 : 0; }

int YubBufferedFile::WriteBE16(uint32_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WriteN(this, b, 2);
}

int YubBufferedFile::WriteBE24(uint32_t value) {
  uint8_t b[3] = {static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value)};
  return WriteN(this, b, 3);
}

int YubBufferedFile::WriteBE32(uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                  static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
  return WriteN(this, b, 4);
}

int YubBufferedFile::WriteLE16(uint32_t value) {
  uint8_t b[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
  return WriteN(this, b, 2);
}

int YubBufferedFile::WriteLE32(uint32_t value) {
  uint8_t b[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                  static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  return WriteN(this, b, 4);
}

// Bits.

int YubBufferedFile::ReadBits(unsigned n, uint32_t* value) {
  // Bits are taken from the highest of each byte down, and the unused ones wait for the next call;
  // e.g. byte 0xA5 read as 3 bits gives 5 and leaves 5 bits.
  if (n > 32) return -1;
  uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (bit_count_ == 0) {
      int c = ReadByte();
      if (c < 0) return -1;
      bit_byte_ = static_cast<uint8_t>(c);
      bit_count_ = 8;
    }
    --bit_count_;
    v = v << 1 | ((bit_byte_ >> bit_count_) & 1u);
  }
  *value = v;
  return 0;
}

// Sends the low n bits, highest first, writing a byte at each 8; a partial byte waits for
// FlushBits.
int YubBufferedFile::WriteBits(uint32_t value, unsigned n) {
  if (n > 32) return -1;
  for (unsigned i = n; i-- > 0;) {
    out_bit_byte_ = static_cast<uint8_t>(out_bit_byte_ << 1 | ((value >> i) & 1u));
    if (++out_bit_count_ == 8) {
      if (WriteByte(out_bit_byte_) < 0) return -1;
      out_bit_byte_ = 0;
      out_bit_count_ = 0;
    }
  }
  return 0;
}

int YubBufferedFile::FlushBits() {
  if (out_bit_count_ == 0) return 0;
  // The bits held go to the top and zeros fill the rest: 3 bits 101 become 0xA0.
  uint8_t b = static_cast<uint8_t>(out_bit_byte_ << (8 - out_bit_count_));
  out_bit_byte_ = 0;
  out_bit_count_ = 0;
  return WriteByte(b) < 0 ? -1 : 0;
}

// Opens the staged path that StageOutput answers; a failed open drops the staged output, and the
// caller finishes the target with FinishOutput.
std::unique_ptr<YubBufferedFile> YubBufferedFile::OpenOutput(const std::string& target, bool keep, const char* mode,
                                                             std::string* why) {
  const std::string temp = toolfiles::StageOutput(target, keep, why);
  if (temp.empty()) return nullptr;
  std::unique_ptr<YubBufferedFile> f = Open(temp, mode);
  if (!f) {
    if (why) *why = target + ": " + std::strerror(errno);
    toolfiles::DropOutput(target);
  }
  return f;
}

bool YubBufferedFile::FinishOutput(const std::string& target, std::string* why) {
  return toolfiles::FinishOutput(target, why);
}

}  // namespace yub
