/*
 * Encodes and decodes the postings kept with each dictionary entry. InvertDest::Put packs a word's
 * instances into the 10-byte header: inline for one occurrence, or for two small occurrences in
 * one document, and otherwise as groups appended to the INV, with the header holding their offset
 * and counts. InvertSource::Get reverses this. It reads the old-style groups, or the new-style
 * bit-packed delta lists and bitmaps whose code sets Open takes from a "QBCI" header. Open must
 * come before Put or Get. A destination opened and never closed drops its output when destroyed.
 */
#include "tools/kuvzyub/invert.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/common/outputs.h"
#include "tools/kuvzyub/yuberr.h"

namespace yub {

namespace {

// Stores the document number as 24 bits, big-endian, in header bytes 2 to 4, and drops any higher
// bits, so CheckDoc must run first; doc 0x012345 gives h[2]=0x01, h[3]=0x23, h[4]=0x45.
void PutDoc(PostingsHeader& h, uint32_t doc) {
  h[2] = static_cast<uint8_t>(doc >> 16);
  h[3] = static_cast<uint8_t>(doc >> 8);
  h[4] = static_cast<uint8_t>(doc);
}

uint32_t GetDoc(const PostingsHeader& h) {
  return static_cast<uint32_t>(h[2]) << 16 | static_cast<uint32_t>(h[3]) << 8 | h[4];
}

// True when the instance fits the 4-byte packing used by the pair form and by short group entries:
// a 5-bit field, a 6-bit sentence and a 5-bit word.
bool Small(const WordInstance& in) { return in.field < 32 && in.sentence < 64 && in.word < 32; }

// Ends the run for a document above cDocMax, since every header and group form keeps only 24 bits
// of the number.
void CheckDoc(const WordInstance& in) {
  if (in.doc > cDocMax)
    YubFail("Error: document %lX does not fit the postings (24 bits)\n", static_cast<unsigned long>(in.doc));
}

}  // namespace

// --- InvertDest -------------------------------------------------------------------------------

InvertDest::InvertDest(const std::string& path, bool append, bool new_style) : path_(path), append_(append) {
  if (new_style) YubFail("New style Invert not yet supported on write\n");
}

// The file is released before DropOutput so the output is closed when it is given up; this only
// happens when Open ran and Close did not.
InvertDest::~InvertDest() {
  file_.reset();
  if (open_) toolfiles::DropOutput(path_);
}

void InvertDest::Open() {
  // The limit terms' postings follow the free words' in one file: the second destination
  // continues the file the first wrote.
  std::string why;
  // Appending opens with "r+" so the free dictionary's postings are kept, and the seek to the end
  // places the limit postings after them; a failed seek counts as a failed open.
  file_ = YubBufferedFile::OpenOutput(path_, append_, append_ ? "r+" : "w", &why);
  if (file_ && append_ && file_->Seek(0, SEEK_END) < 0) file_.reset();
  if (!file_) YubFail("Error: unable to open invert file \"%s\": %s\n", path_.c_str(), why.c_str());
  open_ = true;
  // One buffer is reused for every group; cInvGroupMax bytes keeps a group's length within the
  // 2-byte length field the reader checks.
  group_.reset(new uint8_t[cInvGroupMax]);
}

void InvertDest::Put(const WordEntry& e, PostingsHeader& h) {
  // Bytes 1 to 10 are cleared, but byte 7's low nibble belongs to the dictionary and is restored;
  // an entry with no instances leaves the header all zero apart from it.
  uint8_t prefix = h[7] & 0x0F;
  for (size_t i = 1; i <= 10; ++i) h[i] = 0;
  h[7] = prefix;
  const std::vector<WordInstance>& list = e.list;
  size_t n = list.size();
  if (n == 0) return;

  if (n == 1) {
    const WordInstance& a = list[0];
    CheckDoc(a);
    // Type nibble 9 stores one occurrence: the 16-bit field is split over h[5]'s low nibble, h[6]
    // and h[7]'s high nibble. For example, field 0x1234 gives h[5]=0x01, h[6]=0x23 and
    // h[7]=0x40|prefix.
    h[1] = 0x90;
    PutDoc(h, a.doc);
    h[5] = static_cast<uint8_t>(a.field >> 12 & 0x0F);
    h[6] = static_cast<uint8_t>(a.field >> 4);
    h[7] = static_cast<uint8_t>((a.field & 0x0F) << 4 | prefix);
    h[8] = a.sentence;
    h[9] = a.word;
    return;
  }

  // Type nibble A holds two instances of one document, both Small: a's field is split between
  // h[5]'s low nibble and h[6]'s top bit, and b is packed into h[8] and h[9] as in a short group
  // entry.
  if (n == 2 && list[0].doc == list[1].doc && Small(list[0]) && Small(list[1])) {
    const WordInstance& a = list[0];
    const WordInstance& b = list[1];
    CheckDoc(a);
    h[1] = 0xA0;
    PutDoc(h, a.doc);
    h[5] = static_cast<uint8_t>(a.field >> 1 & 0x0F);
    h[6] = static_cast<uint8_t>((a.field & 1) << 7 | (a.sentence & 0x3F) << 1 | (a.word >> 4 & 1));
    h[7] = static_cast<uint8_t>((a.word & 0x0F) << 4 | prefix);
    h[8] = static_cast<uint8_t>(b.field << 3 | (b.sentence >> 3 & 7));
    h[9] = static_cast<uint8_t>((b.sentence & 7) << 5 | b.word);
    return;
  }

  // The list goes to the INV; the header keeps its counts and offset.
  uint32_t docs = 0;
  // Counts runs of equal adjacent documents, so each document counts once only when the list keeps
  // its instances grouped by document.
  for (size_t i = 0; i < n; ++i)
    if (i == 0 || list[i].doc != list[i - 1].doc) ++docs;
  if (docs > cInvDocCountMax) YubFail("ERROR: DocCount too high!\n");
  // The occurrences beyond one per document; the header stores this instead of the total, and the
  // reader adds the document count back.
  uint64_t extra = n - docs;
  if (extra > cInvOccExtraMax) YubFail("ERROR: OccCount too high!\n");
  int64_t offset = file_->Tell();
  if (offset < 0) YubFail("ERROR: unable to get file position on INV\n");
  // The offset must fit 31 bits because header byte 1's top bit is left clear to tell this form
  // from the inline types 0x90 and 0xA0.
  if (offset >= (int64_t{1} << 31)) YubFail("ERROR: Invert offset too high!\n");

  static const uint8_t kPrefix[2] = {0x02, 0x00};
  errno = 0;
  // Every list starts with the bytes 02 00, which ReadOldStyle requires.
  if (file_->Write(kPrefix, 2) != 2) YubFailIn(path_, "ERROR: writing invert: %s\n", YubWriteReason().c_str());
  uint8_t* g = group_.get();
  uint32_t used = 0;
  uint32_t window = 0;
  // The length written into the group's first two bytes includes the 4-byte group head.
  auto flush_group = [&]() {
    g[0] = static_cast<uint8_t>(used >> 8);
    g[1] = static_cast<uint8_t>(used);
    if (file_->Write(g, used) != static_cast<long>(used)) YubFailIn(path_, "ERROR: writing invert: %s\n", YubWriteReason().c_str());
    used = 0;
  };
  for (const WordInstance& in : list) {
    CheckDoc(in);
    uint32_t w = in.doc >> 10;
    // A new group starts when none is open, when the document leaves the current 1024-document
    // window, or when fewer than 6 bytes (the longest entry) remain. Doc 0x012C05 gives g[2]=0x01
    // and g[3]=0x0B<<2|1=0x2D; the reader rebuilds base 0x012C00 from these. Bit 0 set is the
    // DocHighBits flag that the reader insists on.
    if (used == 0 || w != window || cInvGroupMax - used < 6) {
      if (used != 0) flush_group();
      window = w;
      g[2] = static_cast<uint8_t>(in.doc >> 16);
      g[3] = static_cast<uint8_t>((in.doc >> 10 & 0x3F) << 2 | 1);
      used = 4;
    }
    uint8_t* p = g + used;
    if (Small(in)) {
      // A short entry sets the top bit and carries document bits 9 and 8; the 6-byte form keeps
      // the top bit clear and stores the full 16-bit field.
      p[0] = static_cast<uint8_t>(0x80 | (in.doc >> 8 & 3));
      p[1] = static_cast<uint8_t>(in.doc);
      p[2] = static_cast<uint8_t>(in.field << 3 | (in.sentence >> 3 & 7));
      p[3] = static_cast<uint8_t>((in.sentence & 7) << 5 | in.word);
      used += 4;
    } else {
      p[0] = static_cast<uint8_t>(in.doc >> 8 & 3);
      p[1] = static_cast<uint8_t>(in.doc);
      p[2] = static_cast<uint8_t>(in.field >> 8);
      p[3] = static_cast<uint8_t>(in.field);
      p[4] = in.sentence;
      p[5] = in.word;
      used += 6;
    }
  }
  // The last group is always written because the list has at least three instances here; the six
  // zero bytes that follow end the list, although the reader stops by count and never reads them.
  flush_group();
  static const uint8_t kEnd[6] = {0, 0, 0, 0, 0, 0};
  if (file_->Write(kEnd, 6) != 6) YubFailIn(path_, "ERROR: writing invert: %s\n", YubWriteReason().c_str());

  uint32_t off = static_cast<uint32_t>(offset);
  // Offset in 31 bits over h[1] to h[4]. Document count in 21 bits: bit 20 is h[8]'s top bit and
  // bits 19 to 0 span h[5], h[6] and h[7]'s high nibble. Extra occurrences in 23 bits over h[8]'s
  // low 7 bits, h[9] and h[10].
  h[1] = static_cast<uint8_t>(off >> 24 & 0x7F);
  h[2] = static_cast<uint8_t>(off >> 16);
  h[3] = static_cast<uint8_t>(off >> 8);
  h[4] = static_cast<uint8_t>(off);
  h[5] = static_cast<uint8_t>(docs >> 12);
  h[6] = static_cast<uint8_t>(docs >> 4);
  h[7] = static_cast<uint8_t>((docs & 0x0F) << 4 | prefix);
  h[8] = static_cast<uint8_t>((docs >> 20 & 1) << 7 | (extra >> 16 & 0x7F));
  h[9] = static_cast<uint8_t>(extra >> 8);
  h[10] = static_cast<uint8_t>(extra);
}

// Clearing open_ after FinishOutput keeps the destructor from dropping an output that was
// finished.
void InvertDest::Close() {
  errno = 0;
  if (file_ && file_->Close() != 0) YubFailIn(path_, "ERROR: writing invert: %s\n", YubWriteReason().c_str());
  std::string why;
  if (open_ && !YubBufferedFile::FinishOutput(path_, &why)) YubFail("ERROR: writing invert: %s\n", why.c_str());
  open_ = false;
}

// --- InvertSource -----------------------------------------------------------------------------

InvertSource::InvertSource(const std::string& path, uint32_t doc_start, int32_t doc_count)
    : path_(path), doc_start_(doc_start), doc_count_(doc_count) {}

void InvertSource::Open() {
  file_ = YubBufferedFile::Open(path_, "rt");
  if (!file_) YubFailIn(path_, "Error: unable to open invert file \"%s\": %s\n", path_.c_str(),
                          YubBufferedFile::OpenReason().c_str());
  size_ = file_->Size();
  uint8_t head[cInvertHeaderSize];
  long got = file_->Read(head, sizeof head);
  if (got < 0) YubFailIn(path_, "ERROR: read on invert\n");
  // A file shorter than 4 bytes, or without the magic, is read as old style with no header at all.
  new_style_ = got >= 4 && std::memcmp(head, "QBCI", 4) == 0;
  if (!new_style_) return;
  if (got < static_cast<long>(sizeof head)) YubFailIn(path_, "ERROR: read on invert\n");
  header_bytes_[0] = head[6];
  header_bytes_[1] = head[7];
  // Six code sets are read at fixed header offsets, each as a 2-byte little-endian unit count and
  // four widths. The widths are capped at 32, 16, 8 and 8 bits so that a decoded value never
  // exceeds its WordInstance member.
  static const int kSetOffsets[6] = {64, 72, 80, 104, 112, 120};
  static const unsigned kWidthMax[4] = {32, 16, 8, 8};
  for (int i = 0; i < 6; ++i) {
    const uint8_t* p = head + kSetOffsets[i];
    sets_[i].units = static_cast<uint16_t>(p[0] | p[1] << 8);
    for (int k = 0; k < 4; ++k) {
      if (p[2 + k] > kWidthMax[k]) YubFailIn(path_, "ERROR: bad coding parameters in invert header\n");
      sets_[i].width[k] = p[2 + k];
    }
  }
}

void InvertSource::Close() {
  if (file_) file_->Close();
}

void InvertSource::Append(WordEntry& entry, const WordInstance& in) {
  if (!InstanceListReserve(entry.list, 1))
    YubFailIn(path_, "Error: out of memory for %lu InstanceList\n", static_cast<unsigned long>(entry.list.size() + 1));
  entry.list.push_back(in);
}

void InvertSource::Get(const PostingsHeader& h, WordEntry& entry) {
  entry.list.clear();
  uint8_t type = h[1];
  // A set top bit marks the inline forms; any type nibble other than 9 or A with that bit set ends
  // the run.
  if (type & 0x80) {
    uint32_t doc = GetDoc(h);
    if ((type >> 4) == 0x9) {
      WordInstance in{doc, static_cast<uint16_t>((h[5] & 0x0F) << 12 | h[6] << 4 | h[7] >> 4), h[8], h[9]};
      Append(entry, in);
      entry.occ_count = entry.doc_count = 1;
      return;
    }
    if ((type >> 4) == 0xA) {
      WordInstance a{doc, static_cast<uint16_t>((h[5] & 0x0F) << 1 | h[6] >> 7),
                     static_cast<uint8_t>(h[6] >> 1 & 0x3F), static_cast<uint8_t>((h[6] & 1) << 4 | h[7] >> 4)};
      WordInstance b{doc, static_cast<uint16_t>(h[8] >> 3), static_cast<uint8_t>((h[8] & 7) << 3 | h[9] >> 5),
                     static_cast<uint8_t>(h[9] & 0x1F)};
      Append(entry, a);
      Append(entry, b);
      entry.occ_count = 2;
      entry.doc_count = 1;
      return;
    }
    YubFail("Unknown record type 0x%X in dictionary\n", static_cast<unsigned>(type >> 4));
  }
  // Decodes the layout that Put writes for INV lists: OccCount is the document count plus the
  // stored extra. When it is 0 the entry stays empty and the INV is not read.
  uint32_t offset = static_cast<uint32_t>(type & 0x7F) << 24 | GetDoc(h);
  uint32_t docs = static_cast<uint32_t>(h[8] >> 7) << 20 | static_cast<uint32_t>(h[5]) << 12 |
                  static_cast<uint32_t>(h[6]) << 4 | h[7] >> 4;
  uint32_t extra = static_cast<uint32_t>(h[8] & 0x7F) << 16 | static_cast<uint32_t>(h[9]) << 8 | h[10];
  uint32_t occ = docs + extra;
  entry.occ_count = occ;
  entry.doc_count = docs;
  if (occ == 0) return;
  if (new_style_)
    ReadNewStyle(offset, occ, docs, entry);
  else
    ReadOldStyle(offset, occ, entry);
}

void InvertSource::ReadOldStyle(uint32_t offset, uint32_t occ, WordEntry& entry) {
  unsigned long at = offset;
  // Every instance takes at least 4 bytes: a count the file cannot hold is refused before any
  // memory is taken for it.
  if (static_cast<int64_t>(offset) + 2 > size_ || (size_ - offset - 2) / 4 < occ)
    YubFailIn(path_, "Error: postings of %lu instances do not fit the invert file at InvOffset %lX\n",
            static_cast<unsigned long>(occ), at);
  if (file_->Seek(offset, SEEK_SET) < 0) YubFailIn(path_, "Error: seek fail in invert (InvOffset = %lX)\n", at);
  uint8_t prefix[2];
  if (file_->Read(prefix, 2) != 2) YubFailIn(path_, "Error: premature end of invert (InvOffset = %lX)\n", at);
  if (prefix[0] != 0x02 || prefix[1] != 0x00)
    YubFailIn(path_, "Error: bad postings prefix in invert (InvOffset = %lX)\n", at);
  if (!InstanceListReserve(entry.list, occ))
    YubFailIn(path_, "Error: out of memory for %lu InstanceList\n", static_cast<unsigned long>(occ));
  uint8_t group[cInvGroupMax];
  while (entry.list.size() < occ) {
    uint8_t head[4];
    if (file_->Read(head, 4) != 4) YubFailIn(path_, "Error: premature end of invert (InvOffset = %lX)\n", at);
    uint32_t len = static_cast<uint32_t>(head[0]) << 8 | head[1];
    // The group head must have bit 0 set; its remaining bits give document bits 23 to 10, which
    // are ORed with each entry's low 10 bits.
    if (!(head[3] & 1)) YubFailIn(path_, "Error: optional DocHighBits not supported (InvOffset = %lX)\n", at);
    if (len < 4 || len > cInvGroupMax) YubFailIn(path_, "Error: bad postings group in invert (InvOffset = %lX)\n", at);
    uint32_t base = static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3] >> 2) << 10;
    uint32_t body = len - 4;
    if (file_->Read(group, body) != static_cast<long>(body))
      YubFailIn(path_, "Error: premature end of invert (InvOffset = %lX)\n", at);
    uint32_t p = 0;
    while (p < body) {
      uint8_t b0 = group[p];
      uint32_t need = (b0 & 0x80) ? 4 : 6;
      // An entry running past its group, or one more instance than the header's count, marks the
      // group as bad.
      if (p + need > body || entry.list.size() >= occ)
        YubFailIn(path_, "Error: bad postings group in invert (InvOffset = %lX)\n", at);
      WordInstance in;
      in.doc = base | static_cast<uint32_t>(b0 & 3) << 8 | group[p + 1];
      if (b0 & 0x80) {
        in.field = static_cast<uint16_t>(group[p + 2] >> 3);
        in.sentence = static_cast<uint8_t>((group[p + 2] & 7) << 3 | group[p + 3] >> 5);
        in.word = static_cast<uint8_t>(group[p + 3] & 0x1F);
      } else {
        in.field = static_cast<uint16_t>(group[p + 2] << 8 | group[p + 3]);
        in.sentence = group[p + 4];
        in.word = group[p + 5];
      }
      entry.list.push_back(in);
      p += need;
    }
  }
}

// A zero width returns 0 without reading, so fields a code set leaves out cost no bits.
uint32_t InvertSource::Bits(unsigned n) {
  uint32_t v = 0;
  if (n > 0 && file_->ReadBits(n, &v) < 0) YubFailIn(path_, "ERROR: read on invert\n");
  return v;
}

void InvertSource::ReadNewStyle(uint32_t offset, uint32_t occ, uint32_t docs, WordEntry& entry) {
  if (file_->Seek(offset, SEEK_SET) < 0) YubFailIn(path_, "ERROR: read on invert\n");
  uint32_t type, value;
  if (file_->ReadU8(&type) < 0 || file_->ReadLE16(&value) < 0) YubFailIn(path_, "ERROR: read on invert\n");
  // Types 1 and 129 are delta lists using code sets 0 to 2 or 3 to 5; the bitmap types come with
  // or without bit 0x80, and their low 7 bits choose the coding.
  switch (type) {
    case 1: ReadDeltaLists(occ, 0, entry); break;
    case 129: ReadDeltaLists(occ, 3, entry); break;
    case 3: case 131: case 4: case 132: case 5: case 133:
      ReadBitmap(occ, docs, static_cast<int>(type & 0x7F), entry);
      break;
    default: YubFailIn(path_, "ERROR: unknown block type in invert\n");
  }
}

void InvertSource::ReadDeltaLists(uint32_t occ, int base, WordEntry& entry) {
  file_->ClearBits();
  uint32_t doc = 0;  // the first group's delta counts from document 0
  while (entry.list.size() < occ) {
    uint32_t n;
    // The group head's prefix chooses the layout: 0 means a 7-bit count and a 16-bit delta; 10
    // means a 10-bit count and a 20-bit delta; 11 means a 10-bit count and an absolute 28-bit
    // document.
    if (Bits(1) == 0) {
      n = Bits(7);
      doc += Bits(16);
    } else if (Bits(1) == 0) {
      n = Bits(10);
      doc += Bits(20);
    } else {
      n = Bits(10);
      doc = Bits(28);
    }
    file_->ClearBits();
    // The group spends 2n units, and each instance takes its code set's units. When a single unit
    // is left, a zero byte ends the group early; any other byte is stepped back over and decoded
    // as an instance.
    uint32_t units = 2 * n;
    while (units > 0 && entry.list.size() < occ) {
      if (units == 1) {
        int next = file_->ReadByte();
        if (next < 0) YubFailIn(path_, "ERROR: read on invert\n");
        if (next == 0) break;
        if (file_->Seek(-1, SEEK_CUR) < 0) YubFailIn(path_, "ERROR: read on invert\n");
      }
      // A code starting with 1 picks set 0, 01 picks set 1 and 00 picks set 2, each offset by
      // base; a set with zero units, or more units than remain, is invalid.
      int pick = Bits(1) ? 0 : (Bits(1) ? 2 : 1);
      const CodeSet& set = sets_[base + pick];
      if (set.units == 0 || set.units > units) YubFailIn(path_, "ERROR: invalid instance code in invert\n");
      units -= set.units;
      WordInstance in;
      in.doc = doc + Bits(set.width[0]);
      in.field = set.width[1] ? static_cast<uint16_t>(Bits(set.width[1])) : cFieldUnknown;
      in.sentence = set.width[2] ? static_cast<uint8_t>(Bits(set.width[2])) : cByteUnknown;
      in.word = set.width[3] ? static_cast<uint8_t>(Bits(set.width[3])) : cByteUnknown;
      file_->ClearBits();
      Append(entry, in);
    }
  }
}

void InvertSource::ReadBitmap(uint32_t occ, uint32_t docs, int type, WordEntry& entry) {
  if (doc_count_ < 0) YubFailIn(path_, "ERROR: must know doc count to decode bitmaps\n");
  // One bit per document, most significant first, over ceil(doc_count/8) bytes; 10 documents take
  // 2 bytes.
  size_t nbytes = (static_cast<size_t>(doc_count_) + 7) / 8;
  std::vector<uint8_t> map;
  map.reserve(nbytes);
  if (type == 3) {
    map.resize(nbytes);
    if (file_->Read(map.data(), nbytes) != static_cast<long>(nbytes)) YubFailIn(path_, "ERROR: read on invert\n");
  } else {
    while (map.size() < nbytes) {
      uint32_t raw;
      int32_t count;
      // Run-length coding with a signed 8-bit (type 4) or 16-bit count. A count of -3 is followed
      // by 4 literal bytes; a count of 2 repeats the next byte 3 times. The resize after the loop
      // trims a run that overshoots.
      if (type == 4) {
        if (file_->ReadU8(&raw) < 0) YubFailIn(path_, "ERROR: read on invert\n");
        count = static_cast<int8_t>(raw);
      } else {
        if (file_->ReadLE16(&raw) < 0) YubFailIn(path_, "ERROR: read on invert\n");
        count = static_cast<int16_t>(raw);
      }
      if (count < 0) {
        for (int32_t i = 0; i < 1 - count; ++i) {
          uint32_t b;
          if (file_->ReadU8(&b) < 0) YubFailIn(path_, "ERROR: read on invert\n");
          map.push_back(static_cast<uint8_t>(b));
        }
      } else {
        uint32_t b;
        if (file_->ReadU8(&b) < 0) YubFailIn(path_, "ERROR: read on invert\n");
        map.insert(map.end(), static_cast<size_t>(count) + 1, static_cast<uint8_t>(b));
      }
    }
    map.resize(nbytes);
  }
  uint32_t set_bits = 0;
  // Bit i stands for document doc_start_ + i, so a database numbered downward maps onto its own
  // range.
  for (uint32_t i = 0; i < static_cast<uint32_t>(doc_count_); ++i) {
    if (map[i / 8] & (0x80 >> (i % 8))) {
      ++set_bits;
      Append(entry, WordInstance{doc_start_ + i, cFieldUnknown, cByteUnknown, cByteUnknown});
    }
  }
  // A mismatch with the header's document count is only printed. Occurrences beyond the set bits
  // are padded with unknown-document instances so that the list still reaches OccCount.
  if (set_bits != docs) std::printf("ERROR: Invalid bitmap\n");
  while (entry.list.size() < occ) Append(entry, WordInstance{cDocUnknown, cFieldUnknown, cByteUnknown, cByteUnknown});
}

}  // namespace yub
