// The inverted file (INV) and the 10-byte postings header that every dictionary entry carries.
// A word with one occurrence, or two in one document, keeps its postings in the header; any other
// word keeps its counts and an offset to its instance list in the INV. One INV serves both
// dictionaries of a database: free-text postings first, limit-term postings appended.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/kuvzyub/buffile.h"
#include "tools/kuvzyub/wordentry.h"

namespace yub {

// Entry bytes 1 to 10 of a dictionary entry, indexed here 1..10 (index 0 unused) so the code
// reads like the layout. Byte 7's low 4 bits belong to the dictionary.
using PostingsHeader = std::array<uint8_t, 11>;

constexpr uint32_t cInvGroupMax = 16384;
constexpr uint32_t cInvDocCountMax = 0x1FFFFF;
constexpr uint32_t cInvOccExtraMax = 0x7FFFFF;  // OccCount - DocCount has 23 bits
constexpr size_t cInvertHeaderSize = 144;

// Writes the old-style layout. Append 0 creates the INV (free dictionary), 1 adds to its end
// (limit dictionary; an absent file counts as empty).
class InvertDest {
 public:
  InvertDest(const std::string& path, bool append, bool new_style);
  ~InvertDest();  // a destination opened and never closed gives its output up
  void Open();
  // Fills bytes 1..10 of header (keeping byte 7's low 4 bits) from the entry's instances.
  void Put(const WordEntry& entry, PostingsHeader& header);
  void Close();

 private:
  std::string path_;
  bool append_;
  bool open_ = false;
  std::unique_ptr<YubBufferedFile> file_;
  std::unique_ptr<uint8_t[]> group_;
};

// Reads both styles: the old style and the bit-packed new style, told apart by the magic "QBCI".
class InvertSource {
 public:
  // doc_count -1: unknown (bitmaps then cannot be decoded).
  InvertSource(const std::string& path, uint32_t doc_start, int32_t doc_count);
  void Open();
  // Decodes a header (and the INV list it points to) into the entry's instances and counts.
  void Get(const PostingsHeader& header, WordEntry& entry);
  void Close();
  bool NewStyle() const { return new_style_; }

 private:
  struct CodeSet {
    uint16_t units;
    uint8_t width[4];  // document offset, field, sentence, word number
  };
  void ReadOldStyle(uint32_t offset, uint32_t occ, WordEntry& entry);
  void ReadNewStyle(uint32_t offset, uint32_t occ, uint32_t docs, WordEntry& entry);
  void ReadDeltaLists(uint32_t occ, int base, WordEntry& entry);
  void ReadBitmap(uint32_t occ, uint32_t docs, int type, WordEntry& entry);
  uint32_t Bits(unsigned n);
  void Append(WordEntry& entry, const WordInstance& in);

  std::string path_;
  uint32_t doc_start_;
  int32_t doc_count_;
  std::unique_ptr<YubBufferedFile> file_;
  int64_t size_ = 0;
  bool new_style_ = false;
  uint8_t header_bytes_[2] = {0, 0};  // new-style header bytes 6 and 7, read and kept
  CodeSet sets_[6] = {};
};

}  // namespace yub
