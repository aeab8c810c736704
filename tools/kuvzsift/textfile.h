// The record text file (TXT) and its text index (TXI), both big-endian.
//
// Each run writes one 0x00 byte, then per record its text region and its RecordDirectory:
//   region:    0x05 0x02 text [0x05 0x02 text ...] [0x02]
//   directory: D = 4 * (n + 1) (u16) | R (u32) | 0,0 | n pairs {field + 1, length} | 0,0
// The TXI holds the TXT size, then the offset of each record's directory.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sift {

class TextFile {
 public:
  static constexpr std::size_t kBlock = 8192;     // written a block at a time
  static constexpr std::size_t kCapacity = 9032;  // the longest unit, wherever it starts
  // A unit starts within the first block, so the buffer holds that block and a whole unit.
  static constexpr std::size_t kBufferSize = kBlock + kCapacity;
  static constexpr std::size_t kPieceMax = 65535; // a longer piece continues in the next pair

  TextFile(int txtFd, const std::string &txtName, int txiFd, const std::string &txiName);

  // Start of the run. Append: checks the existing pair of files and continues them.
  // Answers the number of documents already in the text index.
  std::uint32_t Start(bool append);

  // Text units of the scanner: bytes put after BeginUnit can be taken back until the next one.
  void BeginUnit();
  void PutUnitByte(std::uint8_t c) {
    if (used_ >= kBufferSize) OverflowFatal();
    buf_[used_++] = c;
  }
  void InsertUnitByte(std::size_t at, std::uint8_t c);
  void TakeBackUnit() { used_ = unitStart_; }
  std::size_t UnitStart() const { return unitStart_; }
  std::size_t Used() const { return used_; }
  const std::uint8_t *Data() const { return buf_.data(); }
  bool EndsWithLf() const;

  // Bytes outside units (codes, accession text, directories).
  void Append(const void *data, std::size_t size);
  void Append(std::uint8_t c) { Append(&c, 1); }

  // Overwrites bytes already put, in the buffer or in the file.
  void Patch(std::uint64_t position, const void *data, std::size_t size);
  // Takes a line end (LF, or CR LF) that ends the text out again while it is still buffered.
  void TakeBackLineEnd();
  // Directory entries of the record so far, counting the open piece.
  std::uint32_t Entries() const { return static_cast<std::uint32_t>(pairs_.size() + (pieceOpen_ ? 1 : 0)); }

  // The offset that the next byte will have in the TXT.
  std::uint64_t Position() const { return flushed_ + used_; }

  // Records and their stored pieces of field text.
  void StartRecord();
  void StartPiece(std::uint16_t fieldPlusOne);  // 0x05, then 0x02 opening the piece
  bool PieceOpen() const { return pieceOpen_; }
  std::uint64_t RecordStart() const { return recordStart_; }
  void Tix_EndRecord(bool finalSentenceMark);

  // Full-text units: while a unit is open, everything put goes to the unit's stream, which is
  // spilled to the work file `ftwFd` a block at a time; Position() is then the stream's.
  void BeginStream(int ftwFd, const std::string &ftwName);
  void EndStream();
  bool InStream() const { return inStream_; }
  // Appends the closed stream behind what has been put; answers its size.
  std::uint64_t AppendStream();
  // Zero bytes up to a TXT offset that is a multiple of 4.
  void AlignTo4();

  // End of the run: writes the rest of the text and the TXT size into TXI entry 0.
  void Finish();

  std::uint64_t RunBytes() const { return Position() - runStart_; }
  std::uint64_t RunDocuments() const { return runDocuments_; }

 private:
  [[noreturn]] void OverflowFatal();
  void CheckLastEntry(std::uint64_t documents);
  void FlushBlock();
  void WriteTxt(const std::uint8_t *p, std::size_t n);
  void Txi_WriteOffset(std::uint64_t value);
  void FlushTxi();
  void ClosePiece(std::uint64_t end);

  int txtFd_, txiFd_;
  std::string txtName_, txiName_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
  std::size_t unitStart_ = 0;
  std::uint8_t lastFlushed_ = 0;  // the last byte already written, for EndsWithLf
  std::uint64_t flushed_ = 0;  // TXT offset of buf_[0]
  std::uint64_t runStart_ = 0;
  std::vector<std::uint8_t> txi_;
  std::uint64_t runDocuments_ = 0;

  void SwapSink();
  bool inStream_ = false;
  std::string ftwName_;
  // The other sink: the unit stream while the main text is put, and the other way round.
  int altFd_ = -1;
  std::vector<std::uint8_t> altBuf_;
  std::size_t altUsed_ = 0, altUnitStart_ = 0;
  std::uint8_t altLastFlushed_ = 0;
  std::uint64_t altFlushed_ = 0;

  std::uint64_t recordStart_ = 0;
  std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs_;
  bool pieceOpen_ = false;
  std::uint16_t pieceField_ = 0;
  std::uint64_t pieceStart_ = 0;
};

}  // namespace sift
