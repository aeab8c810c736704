// kuvztravo files: plain and verified block I/O, the null device, temporary files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/kuvztravo/travo.h"

// "nul" (any case) names the null device; every other name is used as it is.
std::string TravoNativeName(const std::string& name);

// One open file. Reads and writes are sequential from the file's position unless an offset
// is given; a verified read reads twice, a verified write reads back (/V:R and /V:W).
class TravoFile {
 public:
  TravoFile() = default;
  ~TravoFile() { Close(); }
  TravoFile(TravoFile&& other) noexcept;
  TravoFile& operator=(TravoFile&& other) noexcept;
  TravoFile(const TravoFile&) = delete;
  TravoFile& operator=(const TravoFile&) = delete;

  // The openers answer false with the reason in Why().
  // `trusted`: a file of a build a control file names (the word file sorted), opened by the
  // path rule as the build trusts it: root's or the user's, writable by no one else, regular.
  bool OpenRead(const std::string& name, bool trusted = false);
  bool Create(const std::string& name);  // read and write, truncated, owner read and write
  // An output of the run: written under a temporary name beside `name` (a device directly)
  // and renamed into place by TravoFinishOutput and the run's commit.
  bool CreateOutput(const std::string& name);
  const std::string& Why() const { return why_; }
  // Why the last read or write failed (a write that stopped short without an error: the disk
  // is full).
  std::string Reason() const;
  void Adopt(int fd, const std::string& name);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Name() const { return name_; }
  uint64_t Size() const;
  uint64_t Position() const { return pos_; }

  // Reads up to n bytes (fewer only at the end of the file); -1 on an error.
  long long Read(uint8_t* buf, size_t n, bool verify);
  long long ReadAt(uint64_t offset, uint8_t* buf, size_t n, bool verify);
  // Writes n bytes; false on a short write.
  bool Write(const uint8_t* buf, size_t n, bool verify);

 private:
  long long ReadFully(uint64_t offset, uint8_t* buf, size_t n, bool positioned);
  void VerifyRead(uint64_t offset, const uint8_t* buf, size_t n);

  int fd_ = -1;
  bool regular_ = false;
  uint64_t pos_ = 0;
  std::string name_;
  std::string why_;  // why the last open failed
  int error_ = 0;    // errno of the last failed read or write
  std::vector<uint8_t> check_;
};

// Makes a temporary file with mkstemp in $TMPDIR, else in the output file's directory.
// It is removed by TravoRemove or, on a failure or a signal, by TravoRemoveTemps.
TravoFile TravoTempCreate(const TravoSettings& settings);
// The output made by CreateOutput is complete (closed).
void TravoFinishOutput(const std::string& name);
// Deletes a file; a failure prints "Could not remove file" and the run goes on. Only regular
// files are ever deleted (never the null device).
void TravoRemove(const std::string& name);
void TravoRemoveTemps();
