/*
 * Lays out, parses and orders the tools' word records and streams them through files. A free-word
 * record is a length byte, the word, then document (3 bytes), field (2), sentence and word number;
 * a limit-term record puts the field before the term. Numbers are big-endian, so memcmp on raw
 * bytes gives numeric order.
 */
#include "tools/common/wordrec.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "tools/common/outputs.h"
#include "tools/common/wordpack.h"

namespace toolfiles {

// Packed words take PackedSize(length) bytes; plain words are cut to kMaxPlainWordBytes, so the
// count returned may be below length.
std::size_t StoreWord(std::uint8_t *target, const char *word, std::size_t length, bool packed) {
  if (packed) return compress3to2(target, word, length);
  std::size_t n = length < kMaxPlainWordBytes ? length : kMaxPlainWordBytes;
  std::memcpy(target, word, n);
  return n;
}

namespace {

void PutDocument(std::uint8_t *p, std::uint32_t doc) {
  p[0] = static_cast<std::uint8_t>(doc >> 16);
  p[1] = static_cast<std::uint8_t>(doc >> 8);
  p[2] = static_cast<std::uint8_t>(doc);
}

void PutField(std::uint8_t *p, std::uint16_t field) {
  p[0] = static_cast<std::uint8_t>(field >> 8);
  p[1] = static_cast<std::uint8_t>(field);
}

std::uint32_t GetDocument(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

std::uint16_t GetField(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

// A shorter prefix sorts first: "AB" before "ABC", since their first 2 bytes match.
int CompareBytes(const std::uint8_t *a, std::size_t na, const std::uint8_t *b, std::size_t nb) {
  std::size_t n = na < nb ? na : nb;
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c;
  return na < nb ? -1 : na > nb ? 1 : 0;
}

}  // namespace

// The length byte counts the bytes after it: for n = 5 it holds 12 and the record takes 13 bytes,
// document at 6..8, field 9..10, sentence 11, word number 12.
std::size_t BuildFreeWordRecord(std::uint8_t *target, const std::uint8_t *word, std::size_t n,
                                const WordPosition &place) {
  target[0] = static_cast<std::uint8_t>(n + 7);
  std::memcpy(target + 1, word, n);
  PutDocument(target + 1 + n, place.document);
  PutField(target + 4 + n, place.field);
  target[6 + n] = place.sentence;
  target[7 + n] = place.word;
  return n + 8;
}

// Same size as a free-word record, but the field at 1..2 comes first, so sorting groups records by
// field.
std::size_t BuildLimitTermRecord(std::uint8_t *target, const std::uint8_t *term, std::size_t n,
                                 const WordPosition &place) {
  target[0] = static_cast<std::uint8_t>(n + 7);
  PutField(target + 1, place.field);
  std::memcpy(target + 3, term, n);
  PutDocument(target + 3 + n, place.document);
  target[6 + n] = place.sentence;
  target[7 + n] = place.word;
  return n + 8;
}

// Answers 0 when the bytes available cannot hold the record or rec[0] is below 8 (no word byte);
// out.word points into rec.
std::size_t ParseFreeWordRecord(const std::uint8_t *rec, std::size_t avail, WordRecordView &out) {
  if (avail < 1 || rec[0] < 8 || avail < static_cast<std::size_t>(rec[0]) + 1) return 0;
  std::size_t n = rec[0] - 7u;
  out.word = rec + 1;
  out.wordBytes = n;
  out.place.document = GetDocument(rec + 1 + n);
  out.place.field = GetField(rec + 4 + n);
  out.place.sentence = rec[6 + n];
  out.place.word = rec[7 + n];
  return n + 8;
}

std::size_t ParseLimitTermRecord(const std::uint8_t *rec, std::size_t avail, WordRecordView &out) {
  if (avail < 1 || rec[0] < 8 || avail < static_cast<std::size_t>(rec[0]) + 1) return 0;
  std::size_t n = rec[0] - 7u;
  out.place.field = GetField(rec + 1);
  out.word = rec + 3;
  out.wordBytes = n;
  out.place.document = GetDocument(rec + 3 + n);
  out.place.sentence = rec[6 + n];
  out.place.word = rec[7 + n];
  return n + 8;
}

// Word first, then the 7 trailing big-endian bytes: document, field, sentence, word number.
int CompareFreeWordRecords(const std::uint8_t *a, const std::uint8_t *b) {
  std::size_t na = a[0] - 7u, nb = b[0] - 7u;
  int c = CompareBytes(a + 1, na, b + 1, nb);
  if (c != 0) return c;
  return std::memcmp(a + 1 + na, b + 1 + nb, 7);
}

// Same field and a term that is a prefix of another: the shorter term sorts first.
int CompareLimitTermRecords(const std::uint8_t *a, const std::uint8_t *b) {
  // Field and term form one byte string at offset 1.
  std::size_t na = a[0] - 7u, nb = b[0] - 7u;
  int c = CompareBytes(a + 1, na + 2, b + 1, nb + 2);
  if (c != 0) return c;
  return std::memcmp(a + 3 + na, b + 3 + nb, 5);
}

// Terms holding '.' or '-' stay as they are; others are overwritten in place, so term needs room
// for the returned length.
std::size_t Term_PadNumber(char *term, std::size_t length, bool packed) {
  if (std::memchr(term, '.', length) || std::memchr(term, '-', length)) return length;
  const std::string padded = indexwords::PadNumber(std::string_view(term, length), packed);
  std::memcpy(term, padded.data(), padded.size());
  return padded.size();
}

// NoteWrite counts once per call, before any byte goes out; short writes resume where they stopped
// and EINTR retries.
bool WriteAll(int fd, const void *data, std::size_t size) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  NoteWrite();
  while (size > 0) {
    ssize_t w = ::write(fd, p, size);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write accepting nothing ends the loop as a full disk rather than spinning.
    if (w == 0) {
      errno = ENOSPC;
      return false;
    }
    p += w;
    size -= static_cast<std::size_t>(w);
  }
  return true;
}

WordFileWriter::WordFileWriter(std::size_t bufferSize) : buf_(bufferSize) {}

// A record is never split: the buffer is flushed first when it would not fit, so size must not
// exceed the buffer.
bool WordFileWriter::Put(const std::uint8_t *record, std::size_t size) {
  if (used_ + size > buf_.size() && !Flush()) return false;
  std::memcpy(buf_.data() + used_, record, size);
  used_ += size;
  ++records_;
  bytes_ += size;
  return true;
}

// On failure used_ stays, so the records remain buffered, and error keeps errno.
bool WordFileWriter::Flush() {
  if (used_ == 0) return true;
  if (!WriteAll(fd_, buf_.data(), used_)) {
    error = errno;
    return false;
  }
  used_ = 0;
  return true;
}

// Records point into the buffer and hold only until the next call, whose refill moves the bytes.
WordFileReader::Result WordFileReader::Next(const std::uint8_t *&rec, std::size_t &size) {
  for (;;) {
    if (pos_ < end_) {
      std::size_t need = static_cast<std::size_t>(buf_[pos_]) + 1;
      if (need < kWordRecordExtra + 1) return kBadLength;
      if (end_ - pos_ >= need) {
        rec = buf_.data() + pos_;
        size = need;
        pos_ += need;
        return kRecord;
      }
    }
    // Bytes left at end of file are a record cut short.
    if (eof_) return pos_ == end_ ? kEnd : kTruncated;
    // Move the partial record to the front and read more behind it.
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (r < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return kReadError;
    }
    if (r == 0) eof_ = true;
    end_ += static_cast<std::size_t>(r);
  }
}

}  // namespace toolfiles
