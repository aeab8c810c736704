// Chunked text buffer, fixed-record list and delimiter splitter of the record mapper.
#include "lib/recmap/rmtext.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "lib/db/vdb.h"
#include "lib/base/native.h"
#include "lib/util/miscutil.h"

// ---- RMTextBuffer ----

void RMTextBuffer::Create(uint32_t chunk) {
  *this = RMTextBuffer();
  // A chunk size of 0 takes cRM_DEFAULT_CHUNK. Each array element is one byte longer than the
  // chunk, so a text that exactly fills a chunk still has room for its NUL.
  chunk_ = chunk == 0 ? cRM_DEFAULT_CHUNK : chunk;
  ArrayPtrCreate(&chunks_, chunk_ + 1, mmHNULL, cARRAY_ACTIVATE);
  ArraySetGuarantee(&chunks_, chunk_ + 1);  // created active: ArrayDestroy ends it
  // Clear writes the NUL into chunk 0, so even an empty buffer has its first chunk.
  Clear();
}

void RMTextBuffer::Destroy() {
  // A chunk size of 0 marks a buffer that was never created or is already destroyed, so a second
  // Destroy does nothing.
  if (chunk_ == 0) return;
  ArrayDestroy(&chunks_, 0);
  chunk_ = 0;
  allocated_ = used_ = length_ = position_ = 0;
}

char* RMTextBuffer::Chunk(uint32_t index) {
  EnsureChunks(index + 1);
  return static_cast<char*>(ArrayOf(&chunks_, index));
}

void RMTextBuffer::EnsureChunks(uint32_t count) {
  if (count <= allocated_) return;
  // Growth at least doubles. For example, with 3 chunks allocated, asking for chunk index 3 (4
  // chunks) sets the size to 6.
  uint32_t grown = std::max(count, allocated_ * 2);
  ArraySetSize(&chunks_, grown);
  allocated_ = grown;
}

// Writes the NUL after the text and counts the chunks in use: a text of k * C bytes keeps
// its NUL in the extra byte of its last chunk.
void RMTextBuffer::Terminate() {
  // The last chunk is counted from length - 1, so the NUL can fall into the extra byte. With a
  // chunk of 100 and a length of 200, last is 1 and offset is 100; with a length of 0, the NUL
  // goes to chunk 0, offset 0.
  uint32_t last = length_ == 0 ? 0 : (length_ - 1) / chunk_;
  uint32_t offset = length_ - last * chunk_;
  Chunk(last)[offset] = '\0';
  used_ = last + 1;
}

void RMTextBuffer::Clear() {
  length_ = 0;
  position_ = 0;
  Terminate();
}

uint32_t RMTextBuffer::Read(int32_t position, void* destination, uint32_t count) {
  uint32_t at = Where(position);
  // The read never passes the length. It answers the bytes copied, which may be fewer than
  // `count`.
  if (at >= length_ || count == 0) return 0;
  uint32_t n = std::min(count, length_ - at);
  auto* out = static_cast<char*>(destination);
  for (uint32_t done = 0; done < n;) {
    // A read that crosses a seam is copied in pieces. With a chunk of 4, reading 3 bytes from 3
    // takes byte 3 of chunk 0, then bytes 0 and 1 of chunk 1.
    uint32_t index = (at + done) / chunk_, offset = (at + done) % chunk_;
    uint32_t piece = std::min(n - done, chunk_ - offset);
    std::memcpy(out + done, Chunk(index) + offset, piece);
    done += piece;
  }
  return n;
}

void RMTextBuffer::Write(int32_t position, const void* source, uint32_t count) {
  // A negative position writes where the last write or seek left off. Either way, everything after
  // the written bytes is dropped. With a length of 10, Write(4, "ab", 2) leaves a length of 6, and
  // Write(p, "", 0) cuts the text at p.
  if (position >= 0) position_ = static_cast<uint32_t>(position);
  position_ = std::min(position_, length_);  // never leave a gap of stale bytes
  length_ = position_;
  const auto* in = static_cast<const char*>(source);
  for (uint32_t done = 0; done < count;) {
    uint32_t at = position_ + done;
    uint32_t index = at / chunk_, offset = at % chunk_;
    uint32_t piece = std::min(count - done, chunk_ - offset);
    std::memcpy(Chunk(index) + offset, in + done, piece);
    done += piece;
  }
  position_ += count;
  length_ = position_;
  Terminate();
}

// The answer counts from the start position, not from 0. NUL bytes in the text never match, since
// strchr would find the list's own terminator.
int32_t RMTextBuffer::FindAny(int32_t position, const char* characters) {
  uint32_t at = Where(position);
  if (characters == nullptr || at >= length_) return -1;
  for (uint32_t p = at; p < length_;) {
    uint32_t index = p / chunk_, offset = p % chunk_;
    uint32_t piece = std::min(length_ - p, chunk_ - offset);
    const char* c = Chunk(index) + offset;
    for (uint32_t k = 0; k < piece; ++k)
      if (c[k] != '\0' && std::strchr(characters, c[k]) != nullptr) return static_cast<int32_t>(p + k - at);
    p += piece;
  }
  return -1;
}

int32_t RMTextBuffer::Find(int32_t position, const char* text) {
  uint32_t at = Where(position);
  if (text == nullptr) return -1;
  uint32_t l = static_cast<uint32_t>(std::strlen(text));
  // An empty search text, or a search text longer than what is left, is never found.
  if (l == 0 || at >= length_ || length_ - at < l) return -1;
  for (uint32_t p = at; p < length_;) {
    uint32_t index = p / chunk_, offset = p % chunk_;
    uint32_t piece = std::min(length_ - p, chunk_ - offset);
    const char* c = Chunk(index) + offset;
    const void* hit = memmem(c, piece, text, l);
    if (hit != nullptr) return static_cast<int32_t>(p + (static_cast<const char*>(hit) - c) - at);
    uint32_t end = p + piece;
    if (end >= length_) break;
    // An occurrence across the seam starts in the last l - 1 bytes of this chunk.
    uint32_t back = std::min(l - 1, piece);
    std::string seam(l - 1 + back, '\0');
    uint32_t got = Read(static_cast<int32_t>(end - back), seam.data(), static_cast<uint32_t>(seam.size()));
    seam.resize(got);
    const void* s = memmem(seam.data(), seam.size(), text, l);
    if (s != nullptr) {
      uint32_t k = static_cast<uint32_t>(static_cast<const char*>(s) - seam.data());
      if (k < back) return static_cast<int32_t>(end - back + k - at);
    }
    p = end;
  }
  return -1;
}

void RMTextBuffer::CopyFrom(int32_t position, RMTextBuffer* source, int32_t sourcePosition, int32_t count) {
  uint32_t from = source->Where(sourcePosition);
  uint32_t n = from >= source->length_ ? 0 : source->length_ - from;
  if (count >= 0) n = std::min(n, static_cast<uint32_t>(count));
  // The bytes go through a temporary copy, so `source` may be this same buffer. Like Write, the
  // copy drops whatever followed the written bytes.
  std::string bytes(n, '\0');
  n = source->Read(static_cast<int32_t>(from), bytes.data(), n);
  Write(position, bytes.data(), n);
}

void RMTextBuffer::TrimTrailing(const char* text, uint32_t floor) {
  uint32_t l = text == nullptr ? 0 : static_cast<uint32_t>(std::strlen(text));
  if (l > 0) {
    std::string tail(l, '\0');
    // Matching ignores case and repeats, so "abc.." with "." becomes "abc". It never cuts into the
    // first `floor` bytes, which is the prefix.
    while (length_ >= floor + l) {
      Read(static_cast<int32_t>(length_ - l), tail.data(), l);
      if (ut_strnicmp(tail.data(), text, l) != 0) break;
      length_ -= l;
    }
  }
  // The position moves to the end even when nothing was trimmed.
  position_ = length_;
  Terminate();
}

void RMTextBuffer::ReplaceAll(const char* search, const char* replacement, uint32_t from) {
  uint32_t l = search == nullptr ? 0 : static_cast<uint32_t>(std::strlen(search));
  if (l == 0 || from >= length_) return;
  uint32_t r = replacement == nullptr ? 0 : static_cast<uint32_t>(std::strlen(replacement));
  std::string out;
  uint32_t at = from;
  bool found = false;
  // Each search starts after the previous match, so a replacement is never searched again and
  // matches never overlap. For example, "aaa" with "aa" replaced by "b" gives "ba".
  for (int32_t d; (d = Find(static_cast<int32_t>(at), search)) >= 0;) {
    std::string before(static_cast<uint32_t>(d), '\0');
    Read(static_cast<int32_t>(at), before.data(), static_cast<uint32_t>(d));
    out += before;
    out.append(replacement == nullptr ? "" : replacement, r);
    at += static_cast<uint32_t>(d) + l;
    found = true;
    if (at >= length_) break;
  }
  // Without a match, the text and the position are left untouched.
  if (!found) return;
  std::string rest(length_ - std::min(at, length_), '\0');
  Read(static_cast<int32_t>(at), rest.data(), static_cast<uint32_t>(rest.size()));
  out += rest;
  // The rebuilt text from `from` onward replaces the old one. Write also drops the old tail when
  // the result is shorter.
  Write(static_cast<int32_t>(from), out.data(), static_cast<uint32_t>(out.size()));
}

uint32_t RMTextBuffer::FillFrom(Ranger* reader) {
  if (reader == nullptr) return 0;
  position_ = std::min(position_, length_);
  length_ = position_;
  uint32_t total = 0;
  // The reader's text is appended at the current position, at most cRM_MAX_SOURCE bytes, one
  // chunk's room at a time. Each call tells the reader how much it has already delivered.
  while (total < cRM_MAX_SOURCE) {
    uint32_t index = position_ / chunk_, offset = position_ % chunk_;
    uint32_t room = std::min(chunk_ - offset, cRM_MAX_SOURCE - total);
    int32_t got = reader->ReadText(static_cast<int32_t>(total), Chunk(index) + offset, room);
    // A reader that answers more than it was given room for, or a negative count, is
    // taken at its word only as far as the room goes.
    uint32_t n = got <= 0 ? 0 : std::min(static_cast<uint32_t>(got), room);
    position_ += n;
    total += n;
    length_ = position_;
    // A read shorter than the room offered means the reader has nothing more.
    if (n < room) break;
  }
  Terminate();
  return total;
}

uint32_t RMTextBuffer::ReplaceBytes(uint32_t from, const char* bytes, uint32_t count, char with) {
  uint32_t changed = 0;
  // Bytes are changed in place from `from` to the end of the text. The length and position stay as
  // they were, and the answer is the number of bytes changed.
  for (uint32_t at = from; at < length_;) {
    char* chunk = Chunk(at / chunk_);
    const uint32_t end = std::min(length_, (at / chunk_ + 1) * chunk_);
    for (; at < end; ++at) {
      char& c = chunk[at % chunk_];
      if (std::memchr(bytes, c, count) != nullptr) {
        c = with;
        ++changed;
      }
    }
  }
  return changed;
}

// ---- RMList ----

void RMList::Create(uint32_t recordSize) {
  *this = RMList();
  // Every record has this fixed size. Append copies that many bytes from the caller.
  size_ = recordSize;
  ArrayPtrCreate(&records_, recordSize, mmHNULL, cARRAY_ACTIVATE | cARRAY_LOCKABLE);  // created active
}

void RMList::Destroy() {
  // A record size of 0 marks a list that was never created or is already destroyed.
  if (size_ == 0) return;
  ArrayDestroy(&records_, 0);
  size_ = count_ = index_ = 0;
}

// Out of range gives null, which is what ends every First/Next loop.
void* RMList::At(uint32_t index) { return index < count_ ? ArrayOf(&records_, index) : nullptr; }

void* RMList::First() {
  index_ = 0;
  return At(0);
}

void* RMList::Current() { return At(index_); }

void* RMList::Next() {
  // While the list is held, Next answers the same record again; a repeating field or subfield runs
  // again this way. Otherwise the index stops at count_, where At answers null.
  if (!hold_ && index_ < count_) index_++;
  return At(index_);
}

void RMList::Append(const void* record) {
  ArraySetSize(&records_, count_ + 1);
  std::memcpy(ArrayOf(&records_, count_), record, size_);
  // The appended record becomes the current one.
  index_ = count_++;
}

// ---- RMSplitter ----

uint32_t RMListStrings(const char* list, uint32_t length) {
  uint32_t n = 0;
  // The count stops at the first empty string. An unterminated last string still counts, so
  // "ab\0c\0\0" gives 2 and "ab\0c" also gives 2.
  for (uint32_t at = 0; list != nullptr && at < length && list[at] != '\0'; ++n) {
    const void* nul = std::memchr(list + at, '\0', length - at);
    if (nul == nullptr) return n + 1;
    at = static_cast<uint32_t>(static_cast<const char*>(nul) - list) + 1;
  }
  return n;
}

void RMSplitter::Create() {
  text_.Create(0);
  Reset();
}

void RMSplitter::Reset() {
  text_.Clear();
  delimtrCnt = 0;
  // Pieces are numbered from 1.
  pieceCounter_ = 1;
  nextStart_ = 0;
  pieceStart_ = 0;
}

bool RMSplitter::Nearest(uint32_t* distance, uint32_t* delimiterLength) {
  bool any = false;
  // Each delimiter is searched for from the text's current position. On equal distances the
  // earlier delimiter in the list wins, because the comparison is strict.
  for (uint32_t i = 0; i < delimtrCnt;) {
    int32_t d = text_.Find(-1, delimiters_[i]);
    if (d < 0) {
      // Not found from here: it will not be found further on either.
      std::memmove(&delimiters_[i], &delimiters_[i + 1], (delimtrCnt - i - 1) * sizeof delimiters_[0]);
      --delimtrCnt;
      continue;
    }
    if (!any || static_cast<uint32_t>(d) < *distance) {
      *distance = static_cast<uint32_t>(d);
      *delimiterLength = static_cast<uint32_t>(std::strlen(delimiters_[i]));
      any = true;
    }
    ++i;
  }
  return any;
}

uint32_t RMSplitter::Split(RMTextBuffer* source, uint32_t sourceStart, RMSplitter** out, const char* delimiters,
                           uint32_t listLength, int32_t piece) {
  *out = this;
  // With -1 the split goes on from where the previous piece ended. Any other number copies the
  // source again, from `sourceStart`, rebuilds the delimiter list and counts pieces from 1 again.
  if (piece == -1) {
    pieceStart_ = nextStart_;
    text_.Seek(pieceStart_);
    piece = ++pieceCounter_;
    // This piece is now the one to cut; the loop below only moves past earlier ones.
  } else {
    Reset();
    text_.CopyFrom(0, source, static_cast<int32_t>(sourceStart), -1);
    text_.Seek(0);
    for (uint32_t at = 0; delimiters != nullptr && at < listLength && delimiters[at] != '\0';) {
      const void* nul = std::memchr(delimiters + at, '\0', listLength - at);
      if (nul == nullptr) break;  // an unterminated last string is not a delimiter
      CoreAssertText(delimtrCnt < RM_MAX_DELIMITERS, "pSplitter->delimtrCnt < RM_MAX_DELIMITERS");
      // Delimiters beyond RM_MAX_DELIMITERS are ignored.
      if (delimtrCnt >= RM_MAX_DELIMITERS) break;
      delimiters_[delimtrCnt++] = delimiters + at;
      at = static_cast<uint32_t>(static_cast<const char*>(nul) - delimiters) + 1;
    }
    pieceStart_ = 0;
  }
  uint32_t length = text_.Length();
  // This loop moves past earlier pieces. For "a;b;c" with ";" and piece 2, the delimiter is at
  // distance 1, so the piece starts at 2.
  while (pieceCounter_ < piece) {
    uint32_t distance = 0, dl = 0;
    if (!Nearest(&distance, &dl)) break;
    uint32_t next = pieceStart_ + distance + dl;
    // A delimiter that ends the text starts no further piece.
    if (next >= length) break;
    pieceStart_ = next;
    text_.Seek(next);
    ++pieceCounter_;
  }
  // When the piece does not exist, the answer is 0. nextStart_ moves to the end, so later -1 calls
  // also answer 0.
  if (pieceCounter_ < piece || pieceStart_ >= length) {
    nextStart_ = length;
    return 0;
  }
  uint32_t distance = 0, dl = 0;
  // The last piece runs to the end of the text. A delimiter right at the piece start gives an
  // empty piece, 0, just as if there were no piece. For "a;b;c" and piece 2 the result is 1 ("b"),
  // and nextStart_ becomes 4.
  uint32_t n = Nearest(&distance, &dl) ? distance : length - pieceStart_;
  nextStart_ = pieceStart_ + n + dl;
  // The position is left at the piece start, so a read from the current position gets the piece.
  text_.Seek(pieceStart_);
  return n;
}
