// Word records of the build tools: FreeWordRecord (OFW, SFW) and LimitTermRecord (OLT, SLT).
// Every record starts with a length byte L and is L + 1 bytes long; numbers are big-endian.
//
//   FreeWordRecord:  L | word (n) | document (3) | field + 1 (2) | sentence (1) | word no (1)
//   LimitTermRecord: L | field + 1 (2) | term (n) | document (3) | sentence (1) | word no (1)
//
// with L = n + 7. Words are stored packed (base-40, wordpack.h) or, with packing off, as
// their plain characters cut to 63 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lib/pack/words.h"

namespace toolfiles {

inline constexpr std::size_t kMaxWordChars = indexwords::kMaxWordChars;  // characters of one indexed word
inline constexpr std::size_t kMaxPlainWordBytes = indexwords::kMaxPlainWordBytes;  // plain storage cuts words here
inline constexpr std::size_t kMaxPlainLimitTermBytes = indexwords::kMaxPlainLimitTermBytes;
inline constexpr std::size_t kMaxPackedWordBytes = 56;  // PackedSize(84)
inline constexpr std::size_t kWordRecordExtra = 8;      // record size = stored word bytes + 8
inline constexpr std::size_t kMaxWordRecordSize = kMaxPlainWordBytes + kWordRecordExtra;
inline constexpr std::uint32_t kMaxDocumentNumber = 0xFFFFFF;
// A database holds documents 1 to 0xFFFFFE (numbered downward: 0xFFFFFE down to 1).
inline constexpr std::uint32_t kMaxRecords = 0xFFFFFE;

// Where a word occurs, as the records store it.
struct WordPosition {
  std::uint32_t document = 0;  // 24 bits
  std::uint16_t field = 0;     // field position + 1 (in a full-text unit: its structure number)
  std::uint8_t sentence = 0;
  std::uint8_t word = 0;
};

// Stores `length` characters of `word` as a record holds them: packed (PackedSize(length)
// bytes) or plain (at most kMaxPlainWordBytes). `target` needs kMaxPlainWordBytes bytes
// when plain, PackedSize(length) when packed. Returns the stored byte count n.
std::size_t StoreWord(std::uint8_t *target, const char *word, std::size_t length, bool packed);

// Builds a record from stored word bytes (n from 1 to 247) into `target` (n + 8 bytes) and
// returns its size n + 8. A LimitTermRecord's place.field is always the field.
std::size_t BuildFreeWordRecord(std::uint8_t *target, const std::uint8_t *word, std::size_t n,
                                const WordPosition &place);
std::size_t BuildLimitTermRecord(std::uint8_t *target, const std::uint8_t *term, std::size_t n,
                                 const WordPosition &place);

// A record read back: the word bytes point into the record.
struct WordRecordView {
  const std::uint8_t *word = nullptr;
  std::size_t wordBytes = 0;
  WordPosition place;
};

// Reads the record at `rec`, of which `avail` bytes are present. Returns the record size
// (L + 1), or 0 when L < 8 (no word) or the record is cut short.
std::size_t ParseFreeWordRecord(const std::uint8_t *rec, std::size_t avail, WordRecordView &out);
std::size_t ParseLimitTermRecord(const std::uint8_t *rec, std::size_t avail, WordRecordView &out);

// Order of the sorted files, for two well-formed records: SFW by word bytes (a prefix first),
// then document, field, sentence, word number; SLT by field and term as one byte string, then
// document, sentence, word number. Answers <0, 0, >0.
int CompareFreeWordRecords(const std::uint8_t *a, const std::uint8_t *b);
int CompareLimitTermRecords(const std::uint8_t *a, const std::uint8_t *b);

// Term_PadNumber: a numeric limit term without "." or "-" is padded as indexwords::PadNumber
// pads it (its leading zeros dropped, right-aligned with "0" to 12, or when longer to the
// longest term the storage holds). `term` has room for the larger of `length` and
// kMaxWordChars characters. Returns the new length, or 0 for a number longer than the storage
// holds.
std::size_t Term_PadNumber(char *term, std::size_t length, bool packed);

// Writes whole records to a file through a buffer of a fixed size (16,384 bytes for OFW,
// 8,192 for OLT); a record never straddles two buffer loads. Writes are checked: a failed
// or short write makes Put/Flush answer false and sets `error` to the errno value.
class WordFileWriter {
 public:
  explicit WordFileWriter(std::size_t bufferSize);
  void Attach(int fd) { fd_ = fd; }
  bool Put(const std::uint8_t *record, std::size_t size);
  bool Flush();
  std::uint64_t records() const { return records_; }
  std::uint64_t bytes() const { return bytes_; }
  int error = 0;

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  int fd_ = -1;
  std::uint64_t records_ = 0;
  std::uint64_t bytes_ = 0;
};

// Reads the records of a word file one by one, stepping by L.
class WordFileReader {
 public:
  enum Result { kRecord, kEnd, kTruncated, kBadLength, kReadError };
  explicit WordFileReader(int fd) : fd_(fd), buf_(65536) {}
  // On kRecord, `rec` points at the record (valid until the next call) and `size` is L + 1.
  // kBadLength: L < 8. kTruncated: the file ends inside a record.
  Result Next(const std::uint8_t *&rec, std::size_t &size);
  int error = 0;  // errno of a read error

 private:
  int fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

// Writes all `size` bytes, retrying interrupted and partial writes. False on failure
// (errno set; ENOSPC for a write that made no progress).
bool WriteAll(int fd, const void *data, std::size_t size);

}  // namespace toolfiles
