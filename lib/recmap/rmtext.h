// The record mapper's helpers: a growable text made of fixed-size chunks (RMTextBuffer), a
// small list that can stand still on one record (RMList, the repeat mechanism) and the
// delimiter splitter that cuts a source text into pieces (RMSplitter). Texts are bytes
// without a character set of their own.
#pragma once

#include <cstdint>

#include "lib/util/array.h"

class Ranger;

inline constexpr uint32_t cRM_DEFAULT_CHUNK = 8191;
inline constexpr uint32_t RM_MAX_DELIMITERS = 8;
// Most bytes FillFrom takes from one reader: a reader that never runs dry cannot make the
// mapper grow without end. Mapped records are far smaller (99,999 bytes).
inline constexpr uint32_t cRM_MAX_SOURCE = 4u << 20;

// Positions count bytes from 0; a position of -1 stands for the current position. The byte
// after the text is always NUL.
class RMTextBuffer {
 public:
  // Empty text; chunk size 0 gives 8191.
  void Create(uint32_t chunk);
  // Copies up to `count` bytes from the position; the number copied. The current position
  // does not move.
  uint32_t Read(int32_t position, void* destination, uint32_t count);
  // With a position: moves there and cuts the text there first. Then writes `count` bytes at
  // the current position, where the text then ends. Write(p, x, 0) cuts the text to p bytes.
  void Write(int32_t position, const void* source, uint32_t count);
  void Destroy();
  uint32_t Tell() const { return position_; }
  void Seek(uint32_t position) { position_ = position; }
  // Distance from the position to the first byte that is one of `characters`, or -1.
  int32_t FindAny(int32_t position, const char* characters);
  // Distance from the position to the first occurrence of `text`, or -1.
  int32_t Find(int32_t position, const char* text);
  void Clear();
  // Write at `position` of up to `count` bytes (-1: all) of `source` from `sourcePosition`.
  void CopyFrom(int32_t position, RMTextBuffer* source, int32_t sourcePosition, int32_t count);
  // Removes copies of `text` (compared without case) from the end, never below `floor`; the
  // current position becomes the new end.
  void TrimTrailing(const char* text, uint32_t floor = 0);
  // Replaces every occurrence of `search` at or after `from` by `replacement`; after a
  // replacement the current position is the end.
  void ReplaceAll(const char* search, const char* replacement, uint32_t from = 0);
  // Appends what the reader delivers (its ReadText from offset 0 on); the bytes appended.
  uint32_t FillFrom(Ranger* reader);
  // Writes `with` over every byte at or after `from` that is one of the `count` bytes of
  // `bytes`; the number of bytes changed.
  uint32_t ReplaceBytes(uint32_t from, const char* bytes, uint32_t count, char with);

  uint32_t Length() const { return length_; }
  uint32_t ChunkSize() const { return chunk_; }
  uint32_t ChunksInUse() const { return used_; }

 private:
  char* Chunk(uint32_t index);
  void EnsureChunks(uint32_t count);
  void Terminate();
  uint32_t Where(int32_t position) const { return position < 0 ? position_ : static_cast<uint32_t>(position); }

  uint32_t chunk_ = 0;
  Array chunks_{};
  uint32_t used_ = 0;    // chunks in use (at least 1)
  uint32_t length_ = 0;  // bytes of text
  uint32_t position_ = 0;
  uint32_t allocated_ = 0;  // chunks the array holds
};

// Records of a fixed size, copied in by value.
class RMList {
 public:
  void Create(uint32_t recordSize);
  void Rewind() { index_ = 0; }
  // Unless held, moves on; the record at the index or null.
  void* Next();
  void* Current();
  void* First();
  void Destroy();
  void Hold() { hold_ = 1; }
  void Release() { hold_ = 0; }
  bool Held() const { return hold_ != 0; }
  // Copies the record to the end; it becomes current.
  void Append(const void* record);
  uint32_t Count() const { return count_; }
  void* At(uint32_t index);

 private:
  Array records_{};
  uint32_t size_ = 0;
  uint32_t count_ = 0;
  uint32_t index_ = 0;
  uint8_t hold_ = 0;
};

class RMSplitter {
 public:
  void Create();
  void Destroy() { text_.Destroy(); }
  // Empty text, no delimiters, piece counter 1, next piece at 0.
  void Reset();
  // Length of piece `piece` (from 1; -1: the piece after the one returned last) of the text
  // of `source` from `sourceStart` on, cut at the delimiters of `delimiters` (NUL-separated,
  // ended by an empty string or by `listLength`); 0 when there is none. `*out` gets the
  // splitter, whose current position is then the start of the piece.
  uint32_t Split(RMTextBuffer* source, uint32_t sourceStart, RMSplitter** out, const char* delimiters,
                 uint32_t listLength, int32_t piece);
  RMTextBuffer* Text() { return &text_; }

 private:
  // Nearest registered delimiter from the current position (dropping those not found);
  // false when none is left.
  bool Nearest(uint32_t* distance, uint32_t* delimiterLength);

  RMTextBuffer text_;
  const char* delimiters_[RM_MAX_DELIMITERS] = {};
  uint32_t delimtrCnt = 0;
  int32_t pieceCounter_ = 1;
  uint32_t nextStart_ = 0;
  uint32_t pieceStart_ = 0;
};

// Counts the strings of a NUL-separated list of `length` bytes up to its empty string.
uint32_t RMListStrings(const char* list, uint32_t length);
