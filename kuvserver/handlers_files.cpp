// Remote files: information, open, read in pieces, write, close. Files are the [file TAG]
// entries of the configuration (a path or a text) and, for the connection that wrote them
// only, what its file-write requests left.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kuvserver/handlers.h"
#include "lib/platform/safepath.h"

namespace kuvserver {

namespace {

// 64 << 20 is 67108864 bytes. The same cap limits what file writes may build up in memory.
constexpr size_t kMaxPiece = 960;          // bytes of one read answer
constexpr size_t kMaxOpenFiles = 16;       // per connection
constexpr size_t kMaxFileSize = 64 << 20;  // what the server reads into memory

// Result of Lookup. Found with no error means data and mtime can be used. Found with an error
// means the tag exists but its file could not be served, and the handlers answer that as not
// found.
struct FileLookup {
  bool found = false;
  std::string data;
  std::time_t mtime = 0;
  std::string error;  // set when the file exists but cannot be read
};

// Resolves a tag in this order: this connection's written files, then the first configuration
// entry with that tag. With want_data false a path file's contents are not read: data is sized to
// the file's length and zero-filled, so only its size means anything.
FileLookup Lookup(Context& c, const std::string& tag, bool want_data) {
  FileLookup out;
  const Service& service = c.service;
  // A connection's own writes come first for it, so that a client reads back what it wrote;
  // they never change what the other connections are served.
  if (auto it = c.session.written.find(tag); it != c.session.written.end()) {
    out.found = true;
    out.data = it->second;
    // Written and text files report the current time as their modification time.
    out.mtime = std::time(nullptr);
    return out;
  }
  for (const FileEntry& f : service.config().files) {
    if (f.tag != tag) continue;
    out.found = true;
    if (f.has_text) {
      out.data = f.text;
      out.mtime = std::time(nullptr);
      return out;
    }
    // What the rule checked is what is served: the descriptor of its walk.
    SafePath checked = PlatformSafeRead(f.path);
    if (!checked.ok()) {
      // Missing and system faults give the path with the errno text, using ENOENT's text when no
      // errno was recorded. Other faults use the explanation the check gave.
      out.error = checked.fault == OwnFileFault::missing || checked.fault == OwnFileFault::system
                      ? f.path + ": " + std::strerror(checked.error != 0 ? checked.error : ENOENT)
                      : checked.why;
      PlatformSafeClose(checked);
      return out;
    }
    const struct stat& st = checked.st;
    // Files over the cap are refused before anything is read.
    if (static_cast<uint64_t>(st.st_size) > kMaxFileSize) {
      out.error = f.path + ": not a readable file";
      PlatformSafeClose(checked);
      return out;
    }
    out.mtime = st.st_mtime;
    if (want_data) {
      char buf[16384];
      for (;;) {
        const ssize_t n = ::read(checked.fd, buf, sizeof buf);
        // A read interrupted by a signal is retried, not treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        // The cap is checked again while reading because the file may have grown since its stat.
        // Any failure discards the partial data so that only the error remains.
        if (n < 0 || out.data.size() + static_cast<size_t>(n) > kMaxFileSize) {
          out.error = f.path + ": cannot be read";
          out.data.clear();
          break;
        }
        if (n == 0) break;
        out.data.append(buf, static_cast<size_t>(n));
      }
    } else {
      out.data.resize(static_cast<size_t>(st.st_size));
    }
    PlatformSafeClose(checked);
    return out;
  }
  return out;
}

// A file request may name a database open on this connection (its files are the server's
// files); any other handle is refused.
bool CheckNoDatabase(Context& c) {
  // DBHANDLE defaults to 0, meaning no database. A nonzero value must be a handle open on this
  // connection.
  int64_t dh = 0;
  if (!RequestNumber(c, "DBHANDLE", 0, &dh)) return false;
  if (dh != 0 && (dh < 0 || !c.session.databases.count(static_cast<uint32_t>(dh)))) {
    c.reply.Error(kCodeBadHandle, "No such database handle", "DBHANDLE");
    return false;
  }
  return true;
}

const std::string* RequiredTag(Context& c) {
  // Absent and empty tags are refused alike. A null return means an error has already been
  // answered.
  const std::string* tag = FindValue(c.request.body, "TAG");
  if (!tag || tag->empty()) c.reply.Error(kCodeBadValue, "A file tag is needed", "TAG");
  return tag && !tag->empty() ? tag : nullptr;
}

// The open file a request names; `hex`: the handle is written in hexadecimal (file write).
Session::OpenFile* OpenFileOf(Context& c, bool hex = false) {
  int64_t fh = 0;
  if (hex) {
    const std::string* v = FindValue(c.request.body, "FILEHANDLE");
    char* end = nullptr;
    errno = 0;
    // At most 8 hex digits. errno and the end pointer catch overflow and trailing characters, so
    // "1G" fails at G.
    fh = v && !v->empty() && v->size() <= 8 ? std::strtoll(v->c_str(), &end, 16) : 0;
    if (!v || v->empty() || v->size() > 8 || errno || *end) {
      c.reply.Error(kCodeBadValue, "FILEHANDLE must be a hexadecimal number", v ? *v : "");
      return nullptr;
    }
  } else if (!RequestNumber(c, "FILEHANDLE", 0, &fh)) {
    return nullptr;
  }
  // A handle of 0 or below is refused even if the map held such a key.
  auto it = c.session.files.find(static_cast<uint32_t>(fh));
  if (fh <= 0 || it == c.session.files.end()) {
    c.reply.Error(kCodeBadHandle, "No such file handle", "FILEHANDLE");
    return nullptr;
  }
  return &it->second;
}

// Days since 1 January 1980 (local time) and the seconds of that day halved.
void DosDate(std::time_t t, int64_t* date, int64_t* time) {
  std::tm base{};
  base.tm_year = 80;
  base.tm_mday = 1;
  base.tm_isdst = -1;
  // mktime gives 1 January 1980 00:00 in local time. Times at or before it give 0 for both
  // outputs.
  const std::time_t epoch = std::mktime(&base);
  // Example: for t = epoch + 90061 s, date = 1 and time = 3661 / 2 = 1830.
  const int64_t seconds = t > epoch ? static_cast<int64_t>(t - epoch) : 0;
  *date = seconds / 86400;
  *time = seconds % 86400 / 2;
}

}  // namespace

void HandleFileInfo(Context& c) {
  if (!CheckNoDatabase(c)) return;
  const std::string* tag = RequiredTag(c);
  if (!tag) return;
  // Only the size and the time are needed, so the contents are not read.
  FileLookup f = Lookup(c, *tag, false);
  if (!f.found || !f.error.empty()) {
    c.reply.Error(kCodeNotFound, "File not found", *tag);
    return;
  }
  int64_t date = 0, time = 0;
  DosDate(f.mtime, &date, &time);
  Record r;
  r["FILESIZE"] = Value::Number(static_cast<int64_t>(f.data.size()));
  r["FILEDATE"] = Value::Number(date);
  r["FILETIME"] = Value::Number(time);
  c.reply.Records({r});
}

void HandleFileOpen(Context& c) {
  if (!CheckNoDatabase(c)) return;
  const std::string* tag = RequiredTag(c);
  if (!tag) return;
  // At most 16 handles per connection, in read and write mode alike.
  if (c.session.files.size() >= kMaxOpenFiles) {
    c.reply.Error(kCodeTooManyOpen, "Too many open files", "FILEHANDLE");
    return;
  }
  const std::string* mode = FindValue(c.request.body, "MODE");
  Session::OpenFile file;
  file.tag = *tag;
  // Write mode starts from empty data and never looks the tag up, so FILESIZE is 0. What is
  // written becomes readable only after close.
  if (mode && (*mode == "W" || *mode == "w")) {
    file.writing = true;
  } else {
    FileLookup f = Lookup(c, *tag, true);
    if (!f.found || !f.error.empty()) {
      c.reply.Error(kCodeNotFound, "File not found", *tag);
      return;
    }
    file.data = std::move(f.data);
  }
  // Handles come from a per-connection counter that is incremented on each open.
  const uint32_t handle = c.session.next_file++;
  Record r;
  r["FILEHANDLE"] = Value::Number(handle);
  r["FILESIZE"] = Value::Number(static_cast<int64_t>(file.data.size()));
  c.session.files[handle] = std::move(file);
  c.reply.Records({r});
}

void HandleFileClose(Context& c) {
  Session::OpenFile* file = OpenFileOf(c);
  if (!file) return;
  // Closing a written file publishes its data under its tag for this connection, replacing earlier
  // writes of the same tag.
  if (file->writing) c.session.written[file->tag] = file->data;
  // The map entry is found by address because OpenFileOf returns a pointer, not an iterator.
  for (auto it = c.session.files.begin(); it != c.session.files.end(); ++it)
    if (&it->second == file) {
      c.session.files.erase(it);
      break;
    }
  c.reply.Records({});
}

void HandleFileRead(Context& c) {
  Session::OpenFile* file = OpenFileOf(c);
  if (!file) return;
  int64_t seek = 0, count = static_cast<int64_t>(kMaxPiece);
  // NBYTES defaults to 960, one full piece.
  if (!RequestNumber(c, "SEEKTO", 0, &seek) || !RequestNumber(c, "NBYTES", kMaxPiece, &count)) return;
  if (seek < 0 || count < 0) {
    c.reply.Error(kCodeBadValue, "SEEKTO and NBYTES must not be negative", "SEEKTO");
    return;
  }
  const size_t size = file->data.size();
  // A seek at or past the end clamps to the end and yields empty DATA. Example: size 2000, SEEKTO
  // 1920, NBYTES 960 gives n = 80 and no more flag; SEEKTO 0 gives n = 960 and the flag.
  const size_t start = static_cast<size_t>(seek) < size ? static_cast<size_t>(seek) : size;
  const size_t n = std::min({static_cast<size_t>(count), kMaxPiece, size - start});
  Record r;
  r["DATA"] = Value::Raw(std::string_view(file->data).substr(start, n));
  ResponseOptions options;
  if (start + n < size) options.extra_flags = kFlagMoreOnServer;
  c.reply.Records({r}, options);
}

void HandleFileWrite(Context& c) {
  // File write takes its handle in hexadecimal, unlike read and close.
  Session::OpenFile* file = OpenFileOf(c, true);
  if (!file) return;
  if (!file->writing) {
    c.reply.Error(kCodeBadHandle, "The file is not open for writing", "FILEHANDLE");
    return;
  }
  const std::string* hex = FindValue(c.request.body, "DATA");
  // An odd count of digits is refused before any decoding.
  if (!hex || hex->size() % 2) {
    c.reply.Error(kCodeBadValue, "DATA must be pairs of hexadecimal digits", "DATA");
    return;
  }
  auto digit = [](char ch) -> int {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
  };
  std::string bytes;
  // The whole of DATA is decoded before anything is appended, so a bad digit leaves the file
  // unchanged. For example, "4a" becomes the byte 0x4A.
  for (size_t i = 0; i < hex->size(); i += 2) {
    const int hi = digit((*hex)[i]), lo = digit((*hex)[i + 1]);
    if (hi < 0 || lo < 0) {
      c.reply.Error(kCodeBadValue, "DATA must be pairs of hexadecimal digits", "DATA");
      return;
    }
    bytes.push_back(static_cast<char>(hi << 4 | lo));
  }
  // Appending stops at the same 64 MiB cap that Lookup applies when reading.
  if (file->data.size() + bytes.size() > kMaxFileSize) {
    c.reply.Error(kCodeNotAvailable, "The file is too large", "DATA");
    return;
  }
  file->data += bytes;
  c.reply.Records({});
}

}  // namespace kuvserver
