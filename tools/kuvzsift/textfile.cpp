/*
 * Writes the Text File (TXT) through a buffer, together with its index (TXI). The index holds one
 * big-endian offset per record after a first entry that holds the TXT size. Start opens a run,
 * either fresh or appended after checking that the files agree. Each record is built with
 * StartRecord, a StartPiece per field piece and Tix_EndRecord, which appends and indexes the
 * record's directory; Finish flushes both files and stores the size. Between BeginStream and
 * EndStream, output goes to a work file, which AppendStream later copies in.
 */
#include "tools/kuvzsift/textfile.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "tools/kuvzsift/siftmsg.h"
#include "tools/common/wordrec.h"

namespace sift {

namespace {

constexpr std::uint64_t kMaxOffset = 0xFFFFFFFFu;  // TXT offsets are 32-bit

// TXT and TXI numbers are big-endian, unlike the little-endian hot-link targets.
void PutU32(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t GetU32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

[[noreturn]] void SeekFatal(const std::string &name) {
  FatalAt(std::strerror(errno), "Failure seeking in file: %s", name.c_str());
}

}  // namespace

TextFile::TextFile(int txtFd, const std::string &txtName, int txiFd, const std::string &txiName)
    : txtFd_(txtFd), txiFd_(txiFd), txtName_(txtName), txiName_(txiName), buf_(kBufferSize) {}

// Appending requires a TXI of whole 4-byte entries whose first entry equals the TXT size. The
// document count is the number of entries after that first one, so a 44-byte TXI indexes 10
// records. Each run opens with one 0x00 byte, and the answer is clamped to kMaxDocumentNumber.
std::uint32_t TextFile::Start(bool append) {
  std::uint64_t documents = 0;
  if (append) {
    off_t txtSize = lseek(txtFd_, 0, SEEK_END);
    if (txtSize < 0) SeekFatal(txtName_);
    off_t txiSize = lseek(txiFd_, 0, SEEK_END);
    if (txiSize < 0) SeekFatal(txiName_);
    std::uint8_t head[4];
    if (txiSize < 4 || txiSize % 4 != 0 || pread(txiFd_, head, 4, 0) != 4)
      Fatal("Text index %s is not a text index (size %lld)", txiName_.c_str(),
            static_cast<long long>(txiSize));
    const std::uint32_t recorded = GetU32(head);
    if (static_cast<std::uint64_t>(txtSize) != recorded)
      Fatal("Text index %s does not match text file %s (%u bytes recorded, %lld found)",
            txiName_.c_str(), txtName_.c_str(), recorded, static_cast<long long>(txtSize));
    flushed_ = static_cast<std::uint64_t>(txtSize);
    documents = static_cast<std::uint64_t>(txiSize) / 4 - 1;
    // A full index takes no record: the run is refused at its first one.
    if (documents < toolfiles::kMaxRecords) CheckLastEntry(documents);
  } else {
    Txi_WriteOffset(0);  // replaced by the TXT size at the end of the run
  }
  runStart_ = flushed_;
  Append(0x00);
  unitStart_ = used_;
  return documents > toolfiles::kMaxDocumentNumber ? toolfiles::kMaxDocumentNumber
                                                   : static_cast<std::uint32_t>(documents);
}

// The text index must be the whole index of this text: its last entry names the directory
// of the text's last record, which only the 0x00 bytes that start each run may follow. A
// cut index would give the new records the numbers of records still in the text.
void TextFile::CheckLastEntry(std::uint64_t documents) {
  // A directory holds the length d (2 bytes), the record start (4), 4 zeros, d - 4 bytes of pairs
  // and 4 zeros, d + 10 bytes in all. The smallest (d = 4) takes 14 bytes, and one at 1000 with d
  // = 12 ends at 1022.
  const std::uint64_t txtSize = flushed_;
  std::uint64_t end = 0;  // where the last record's directory ends
  // Each record's directory lies after the one before: the last two entries repeated or out
  // of order (an index padded with a copy of its last entry) would count a record twice.
  if (documents > 1) {
    std::uint8_t entries[8];
    if (pread(txiFd_, entries, 8, static_cast<off_t>(4 * (documents - 1))) != 8) SeekFatal(txiName_);
    const std::uint64_t before = GetU32(entries), last = GetU32(entries + 4);
    if (last <= before)
      FatalAt("file " + txiName_,
              "Text index %s does not match text file %s: its entry for document %llu gives offset %llu, "
              "not after the offset %llu of document %llu: each record's directory lies after the one before",
              txiName_.c_str(), txtName_.c_str(), static_cast<unsigned long long>(documents),
              static_cast<unsigned long long>(last), static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(documents - 1));
  }
  if (documents > 0) {
    std::uint8_t entry[4], head[2];
    if (pread(txiFd_, entry, 4, static_cast<off_t>(4 * documents)) != 4) SeekFatal(txiName_);
    const std::uint64_t at = GetU32(entry);
    if (at + 14 > txtSize || pread(txtFd_, head, 2, static_cast<off_t>(at)) != 2 ||
        (head[0] << 8 | head[1]) < 4 || (head[0] << 8 | head[1]) % 4 != 0 ||
        at + (head[0] << 8 | head[1]) + 10 > txtSize)
      FatalAt("file " + txiName_,
              "Text index %s does not match text file %s: its last entry (document %llu) gives offset %llu, "
              "where the text file (%llu bytes) holds no record directory",
              txiName_.c_str(), txtName_.c_str(), static_cast<unsigned long long>(documents),
              static_cast<unsigned long long>(at), static_cast<unsigned long long>(txtSize));
    end = at + (head[0] << 8 | head[1]) + 10;
  }
  // Only zeros may follow the last directory; the first nonzero byte found proves unindexed text.
  std::vector<std::uint8_t> chunk(kBlock);
  for (std::uint64_t at = end; at < txtSize;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, txtSize - at));
    if (pread(txtFd_, chunk.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) SeekFatal(txtName_);
    const auto text = std::find_if(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n),
                                   [](std::uint8_t b) { return b != 0; });
    if (text != chunk.begin() + static_cast<std::ptrdiff_t>(n)) {
      const std::uint64_t textAt = at + static_cast<std::uint64_t>(text - chunk.begin());
      FatalAt("file " + txiName_,
              "Text index %s does not match text file %s: it indexes %llu documents, and the text file holds "
              "%llu bytes of record text that no entry indexes, from offset %llu (where the last indexed record's "
              "directory ends) to its end at %llu: the text index is cut short",
              txiName_.c_str(), txtName_.c_str(), static_cast<unsigned long long>(documents),
              static_cast<unsigned long long>(txtSize - textAt), static_cast<unsigned long long>(textAt),
              static_cast<unsigned long long>(txtSize));
    }
    at += n;
  }
}

void TextFile::OverflowFatal() {
  Fatal("Text File buffer overflow: a word, or the text between two words, is longer than %zu bytes; "
        "break it with blanks or line ends", kCapacity);
}

void TextFile::WriteTxt(const std::uint8_t *p, std::size_t n) {
  if (!toolfiles::WriteAll(txtFd_, p, n)) FatalWrite(txtName_);
}

// Writes the oldest kBlock bytes and slides the rest down, and the unit start moves with them,
// stopping at 0. lastFlushed_ keeps the last written byte, so EndsWithLf still answers when the
// buffer is empty.
void TextFile::FlushBlock() {
  WriteTxt(buf_.data(), kBlock);
  lastFlushed_ = buf_[kBlock - 1];
  std::memmove(buf_.data(), buf_.data() + kBlock, used_ - kBlock);
  used_ -= kBlock;
  unitStart_ = unitStart_ > kBlock ? unitStart_ - kBlock : 0;
  flushed_ += kBlock;
}

// Flushing whole blocks first leaves the unit's bytes in the buffer, where InsertUnitByte and
// TakeBackLineEnd can still change them.
void TextFile::BeginUnit() {
  while (used_ >= kBlock) FlushBlock();
  unitStart_ = used_;
}

// Shifts everything from `at` up by one byte; a full buffer ends the run with the overflow
// message.
void TextFile::InsertUnitByte(std::size_t at, std::uint8_t c) {
  if (used_ >= kBufferSize) OverflowFatal();
  std::memmove(buf_.data() + at + 1, buf_.data() + at, used_ - at);
  buf_[at] = c;
  ++used_;
}

// Bytes at or past flushed_ are still in the buffer and change there. Older bytes are rewritten in
// the file one at a time, so a patch may straddle the boundary.
void TextFile::Patch(std::uint64_t position, const void *data, std::size_t size) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint64_t at = position + i;
    if (at >= flushed_) {
      buf_[at - flushed_] = p[i];
    } else if (pwrite(txtFd_, p + i, 1, static_cast<off_t>(at)) != 1) {
      FatalWrite(txtName_);
    }
  }
}

// Drops one trailing LF or CRLF, and only from the buffer.
void TextFile::TakeBackLineEnd() {
  if (used_ > 0 && buf_[used_ - 1] == '\n') {
    --used_;
    if (used_ > 0 && buf_[used_ - 1] == '\r') --used_;
  }
  if (unitStart_ > used_) unitStart_ = used_;
}

bool TextFile::EndsWithLf() const {
  return (used_ > 0 ? buf_[used_ - 1] : lastFlushed_) == '\n';
}

// Copies in chunks, flushing a block whenever the buffer is full, so data of any size passes
// through.
void TextFile::Append(const void *data, std::size_t size) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    if (used_ == kBufferSize) FlushBlock();
    std::size_t n = std::min(size, kBufferSize - used_);
    std::memcpy(buf_.data() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
  }
  unitStart_ = used_;
}

void TextFile::Txi_WriteOffset(std::uint64_t value) {
  std::uint8_t b[4];
  PutU32(b, static_cast<std::uint32_t>(value));
  txi_.insert(txi_.end(), b, b + 4);
  if (txi_.size() >= kBlock) FlushTxi();
}

void TextFile::FlushTxi() {
  if (!txi_.empty() && !toolfiles::WriteAll(txiFd_, txi_.data(), txi_.size())) FatalWrite(txiName_);
  txi_.clear();
}

void TextFile::StartRecord() {
  recordStart_ = Position();
  pairs_.clear();
  pieceOpen_ = false;
}

// Splits the piece into pairs of at most kPieceMax bytes, all with the piece's field. A length of
// exactly 2 * kPieceMax gives two full pairs and a pair of length 0.
void TextFile::ClosePiece(std::uint64_t end) {
  std::uint64_t length = end - pieceStart_;
  while (length >= kPieceMax) {
    pairs_.emplace_back(pieceField_, static_cast<std::uint16_t>(kPieceMax));
    length -= kPieceMax;
  }
  pairs_.emplace_back(pieceField_, static_cast<std::uint16_t>(length));
  pieceOpen_ = false;
}

// The 0x05 goes in before the previous piece closes, so it counts in that piece's length.
void TextFile::StartPiece(std::uint16_t fieldPlusOne) {
  Append(0x05);
  if (pieceOpen_) ClosePiece(Position());
  pieceOpen_ = true;
  pieceField_ = fieldPlusOne;
  pieceStart_ = Position();
  Append(0x02);
}

// The TXI entry is the directory's offset, and the directory holds the record start. d = 4 *
// (pairs + 1): 3 pairs give 16, so at most 16382 pairs fit.
void TextFile::Tix_EndRecord(bool finalSentenceMark) {
  if (finalSentenceMark) Append(0x02);
  std::uint64_t directory = Position();
  if (pieceOpen_) ClosePiece(directory);
  // Offsets are 32-bit and the directory length 16-bit: refuse what they cannot hold.
  if (directory + 4 * pairs_.size() + 14 > kMaxOffset)
    Fatal("Text File would exceed 4 GiB, the largest size its offsets can address");
  if (4 * (pairs_.size() + 1) > 0xFFFF) Fatal("Too many field entries in one record");
  Txi_WriteOffset(directory);
  ++runDocuments_;

  std::vector<std::uint8_t> dir(14 + 4 * pairs_.size(), 0);
  std::uint16_t d = static_cast<std::uint16_t>(4 * (pairs_.size() + 1));
  dir[0] = static_cast<std::uint8_t>(d >> 8);
  dir[1] = static_cast<std::uint8_t>(d);
  PutU32(dir.data() + 2, static_cast<std::uint32_t>(recordStart_));
  std::size_t at = 10;
  for (const auto &[field, length] : pairs_) {
    dir[at] = static_cast<std::uint8_t>(field >> 8);
    dir[at + 1] = static_cast<std::uint8_t>(field);
    dir[at + 2] = static_cast<std::uint8_t>(length >> 8);
    dir[at + 3] = static_cast<std::uint8_t>(length);
    at += 4;
  }
  Append(dir.data(), dir.size());
}

// Exchanges every part of the sink state, so Append, FlushBlock and Patch work unchanged on
// whichever file is current.
void TextFile::SwapSink() {
  std::swap(txtFd_, altFd_);
  std::swap(buf_, altBuf_);
  std::swap(used_, altUsed_);
  std::swap(unitStart_, altUnitStart_);
  std::swap(lastFlushed_, altLastFlushed_);
  std::swap(flushed_, altFlushed_);
  std::swap(txtName_, ftwName_);
}

// Nested calls do nothing. The work file is emptied and given a fresh buffer, which becomes the
// current sink.
void TextFile::BeginStream(int ftwFd, const std::string &ftwName) {
  if (inStream_) return;
  if (ftruncate(ftwFd, 0) != 0 || lseek(ftwFd, 0, SEEK_SET) != 0) FatalWrite(ftwName);
  altFd_ = ftwFd;
  ftwName_ = ftwName;
  altBuf_.assign(kBufferSize, 0);
  altUsed_ = altUnitStart_ = 0;
  altLastFlushed_ = 0;
  altFlushed_ = 0;
  SwapSink();
  inStream_ = true;
}

void TextFile::EndStream() {
  if (!inStream_) return;
  SwapSink();
  inStream_ = false;
}

// Called after EndStream, so Append writes into the Text File: first the work file's flushed
// bytes, then what stayed in its buffer. Answers the unit's size. The work file keeps its bytes
// until the next BeginStream truncates it.
std::uint64_t TextFile::AppendStream() {
  std::vector<std::uint8_t> chunk(kBlock);
  for (std::uint64_t at = 0; at < altFlushed_;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, altFlushed_ - at));
    ssize_t got = pread(altFd_, chunk.data(), n, static_cast<off_t>(at));
    if (got != static_cast<ssize_t>(n))
      FatalAt(std::strerror(errno), "Error reading full-text work file %s", ftwName_.c_str());
    Append(chunk.data(), n);
    at += n;
  }
  Append(altBuf_.data(), altUsed_);
  const std::uint64_t size = altFlushed_ + altUsed_;
  altFlushed_ = altUsed_ = 0;
  return size;
}

void TextFile::AlignTo4() {
  while (Position() % 4 != 0) Append(0x00);
}

// Overwrites TXI's first entry with the final TXT size, the entry that an appending Start checks.
void TextFile::Finish() {
  WriteTxt(buf_.data(), used_);
  flushed_ += used_;
  used_ = unitStart_ = 0;
  FlushTxi();
  std::uint8_t b[4];
  PutU32(b, static_cast<std::uint32_t>(flushed_));
  if (pwrite(txiFd_, b, 4, 0) != 4) FatalWrite(txiName_);
}

}  // namespace sift
