// Buffered files of the dictionary builder: byte, block, number and bit I/O with seek and tell
// over one buffer per file, and a handle LRU that lets the builder keep more files logically
// open than the process may hold descriptors. Every operation answers -1 on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace yub {

class YubBufferedFile {
 public:
  static constexpr size_t cDefaultBuffer = 30720;

  // How the file is opened, from the mode text: "+" with "r" read-write of an existing file,
  // "+" alone read-write created or truncated, "r" alone read-only, neither write-only
  // created or truncated.
  enum class Kind { ReadWrite, ReadWriteCreate, ReadOnly, WriteOnly };

  // Opens the file; null on failure (errno tells why). A buffer size of 0 is unbuffered; a
  // read-only file smaller than the buffer gets a buffer of its own size.
  // Mode "rt": read-only, a file of the build a control file names that the run takes as it
  // is (word files, dictionaries, inverted file): opened by the path rule
  // (lib/platform/safepath.h) as the build trusts it, root's or the user's, writable by no
  // one else, a regular file; a refusal sets errno to EACCES and OpenReason() names what
  // stands where and whose it is.
  static std::unique_ptr<YubBufferedFile> Open(const std::string& path, const char* mode,
                                               size_t buffer_size = cDefaultBuffer);
  // Why the last Open failed: the path rule's refusal, else errno's text.
  static std::string OpenReason();
  ~YubBufferedFile();
  YubBufferedFile(const YubBufferedFile&) = delete;
  YubBufferedFile& operator=(const YubBufferedFile&) = delete;

  // Flushes and closes the handle; the object stays, and every later operation fails.
  int Close();

  long Write(const void* bytes, size_t n);  // n, the bytes written before a failure, or -1
  long Read(void* bytes, size_t n);         // bytes read (fewer at end of file) or -1
  int ReadByte();                           // the byte, or -1 at end of file or failure
  int WriteByte(int byte);                  // the byte, or -1
  // Reads up to LF (dropped, as is every CR), at most n characters; a Ctrl-Z byte ends the
  // line. Answers the length, or -1 at end of file with nothing read. No terminator is written.
  long ReadLine(char* buffer, size_t n);
  int64_t Tell() const { return start_ + static_cast<int64_t>(pos_); }
  int64_t Seek(int64_t offset, int whence);  // SEEK_SET, SEEK_CUR, SEEK_END; new position or -1
  int Flush();
  int64_t Size();
  bool Eof();

  // Numbers: 0 or -1 each. Big-endian (BE) and little-endian (LE).
  int ReadU8(uint32_t* value);
  int ReadBE16(uint32_t* value);
  int ReadBE24(uint32_t* value);
  int ReadBE32(uint32_t* value);
  int ReadLE16(uint32_t* value);
  int ReadLE32(uint32_t* value);
  int WriteU8(uint32_t value);
  int WriteBE16(uint32_t value);
  int WriteBE24(uint32_t value);
  int WriteBE32(uint32_t value);
  int WriteLE16(uint32_t value);
  int WriteLE32(uint32_t value);

  // Bits, most significant first: read n (up to 32) bits; write n bits; write a partial byte
  // padded with zero bits; forget the pending bits (the next read starts on a byte boundary).
  int ReadBits(unsigned n, uint32_t* value);
  int WriteBits(uint32_t value, unsigned n);
  int FlushBits();
  void ClearBits() { bit_count_ = 0; out_bit_count_ = 0; }

  const std::string& Path() const { return path_; }
  Kind OpenKind() const { return kind_; }
  size_t BufferSize() const { return buffer_size_; }
  bool HandleOpen() const { return fd_ >= 0; }

  // Whole-file helpers.
  static int64_t SizeOfPath(const std::string& path);  // -1 when it cannot be opened
  static int Copy(YubBufferedFile* from, YubBufferedFile* to, int64_t n);  // 0 or -1
  static int CopyFile(const std::string& from, const std::string& to);      // 0 or -1

  // Outputs of the run (tools/common/outputs.h): written under a temporary name beside
  // `target`, starting as a copy of it with `keep`; null with `why`. FinishOutput renames it
  // into place (now, or at the commit of the run in progress) once it is closed.
  static std::unique_ptr<YubBufferedFile> OpenOutput(const std::string& target, bool keep, const char* mode,
                                                     std::string* why);
  static bool FinishOutput(const std::string& target, std::string* why);

  // Handles of the layer currently open (for tests and reports).
  static int HandlesInUse();
  // Closes the handle of the least recently used file (it reopens on its next use), so that
  // a descriptor is free; false when the layer holds none.
  static bool ReleaseLeastRecent() { return CloseLeastRecent(nullptr); }

 private:
  YubBufferedFile(std::string path, Kind kind, size_t buffer_size);
  bool Readable() const { return kind_ != Kind::WriteOnly; }
  bool Writable() const { return kind_ != Kind::ReadOnly; }
  int Use();                 // stamps the file and reopens its handle when the LRU closed it
  int OpenHandle(bool first);
  int WriteDirty();          // writes the changed part of the buffer; needs the handle
  int Refill();              // moves the buffer to the logical position and reads into it
  static bool CloseLeastRecent(const YubBufferedFile* keep);

  std::string path_;
  Kind kind_;
  // A read-only file as the rule checked it at its first open: its path with the site's
  // links followed, and the file; a later open (its descriptor given up for another) must
  // find that file there.
  bool trusted_ = false;  // opened "rt"
  std::string checked_path_;
  dev_t checked_dev_ = 0;
  ino_t checked_ino_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t buffer_size_;
  int64_t start_ = 0;    // file position of buffer byte 0
  size_t pos_ = 0;       // position in the buffer; never beyond valid_
  size_t valid_ = 0;     // buffer bytes that hold the file's content
  size_t dirty_lo_ = 0;  // changed buffer bytes [dirty_lo_, dirty_hi_)
  size_t dirty_hi_ = 0;
  int fd_ = -1;
  bool closed_ = false;  // closed by the caller
  bool failed_ = false;  // a write-back forced by the LRU failed
  uint32_t stamp_ = 0;
  uint8_t bit_byte_ = 0;      // read cursor: the last byte and its unread bits
  unsigned bit_count_ = 0;
  uint8_t out_bit_byte_ = 0;  // write cursor: bits gathered for the next byte
  unsigned out_bit_count_ = 0;
};

}  // namespace yub
