// Words as the dictionary builder moves them: a key with the full list of its occurrences,
// produced by word sources and consumed by word destinations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace yub {

// Document numbers are 24-bit; unknown values come from bitmap postings.
constexpr uint32_t cDocMax = 0xFFFFFF;
constexpr uint32_t cDocUnknown = 0xFFFFFFFF;
constexpr uint16_t cFieldUnknown = 0xFFFF;
constexpr uint8_t cByteUnknown = 0xFF;
// Longest key a word record can carry (L = key + 7 in one byte).
constexpr size_t cKeyRecordMax = 248;

struct WordInstance {
  uint32_t doc;       // 24 bits used
  uint16_t field;     // field number + 1
  uint8_t sentence;
  uint8_t word;
};
static_assert(sizeof(WordInstance) == 8, "WordInstance is 8 bytes");

// Instances order by document, field, sentence and word number.
inline int InstanceCompare(const WordInstance& a, const WordInstance& b) {
  if (a.doc != b.doc) return a.doc < b.doc ? -1 : 1;
  if (a.field != b.field) return a.field < b.field ? -1 : 1;
  if (a.sentence != b.sentence) return a.sentence < b.sentence ? -1 : 1;
  if (a.word != b.word) return a.word < b.word ? -1 : 1;
  return 0;
}

// Keys compare byte by byte (unsigned) over the shorter length, then the shorter first.
inline int KeyCompare(const uint8_t* a, size_t alen, const uint8_t* b, size_t blen) {
  size_t n = alen < blen ? alen : blen;
  int c = n ? std::memcmp(a, b, n) : 0;
  if (c != 0) return c < 0 ? -1 : 1;
  if (alen == blen) return 0;
  return alen < blen ? -1 : 1;
}

struct WordEntry {
  uint32_t occ_count = 0;  // OccCount
  uint32_t doc_count = 0;  // DocCount: distinct documents among the instances
  std::vector<WordInstance> list;  // InstanceList; its size is the instance count
  uint16_t key_field = 0;  // limit streams: field number + 1 of the term; 0 in free streams
  uint8_t key_len = 0;
  uint8_t key[cKeyRecordMax + 8] = {};

  uint32_t Count() const { return static_cast<uint32_t>(list.size()); }
  void SetKey(const uint8_t* bytes, size_t n) {
    key_len = static_cast<uint8_t>(n);
    if (n) std::memcpy(key, bytes, n);
  }
  // The field of a limit entry: that of its first instance, else the key field.
  uint16_t Field() const { return list.empty() ? key_field : list[0].field; }
};

// Makes room for more instances, growing the list 65,536 instances at a time; false when memory
// runs out.
bool InstanceListReserve(std::vector<WordInstance>& list, size_t more);

}  // namespace yub
