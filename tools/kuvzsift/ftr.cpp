/*
 * Turns a Dbd into the feature file's bytes, all little-endian: a 50-byte head, one 16-bit offset
 * per stopword plus an end offset, 12-byte field records, 6-byte super-field members, then the
 * stopword text and the long-name pool. Ftr_Build lays these out and can also report size figures;
 * Ftr_Write writes the result once. Stopwords and records are written in the order the Dbd holds
 * them.
 */
#include "tools/kuvzsift/ftr.h"

#include <cstring>

#include "tools/kuvzsift/siftmsg.h"
#include "tools/common/wordpack.h"
#include "tools/common/wordrec.h"

namespace sift {

namespace {

void PutU16(std::vector<std::uint8_t> &out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// Writes exactly width bytes, cutting a longer s and padding a shorter one with zero bytes: "AB"
// at width 4 gives 'A', 'B', 0, 0.
void PutFixed(std::vector<std::uint8_t> &out, const std::string &s, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i)
    out.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
}

// The 50-byte head: labels, counts, flags, the numbering byte and the super field; n field
// records, m super-field members, s stopwords.
void FeatureFileHeader(std::vector<std::uint8_t> &out, const Dbd &dbd, std::size_t n, std::size_t m, std::size_t s) {
  PutFixed(out, dbd.fldsn, 10);
  PutFixed(out, dbd.fldpl, 12);
  PutFixed(out, dbd.recpl, 12);
  PutFixed(out, dbd.recsn, 4);
  // One more than the stopword count, because the offset table also carries the end offset.
  PutU16(out, static_cast<std::uint32_t>(s + 1));
  out.push_back(static_cast<std::uint8_t>(n));
  out.push_back(dbd.dbFlags);
  out.push_back(dbd.upward ? 1 : 255);
  out.push_back(static_cast<std::uint8_t>(m));
  // Counted with 20-byte field records and a 56-byte header, as the servers expect it.
  PutU16(out, static_cast<std::uint32_t>(56 + 2 * (s + 1) + 20 * n));
  PutFixed(out, dbd.superName, 4);
}

}  // namespace

std::vector<std::uint8_t> Ftr_Build(const Dbd &dbd, FtrTotals *totals) {
  const std::size_t n = dbd.records.size();
  const std::size_t m = dbd.superMembers.size();
  const std::size_t s = dbd.stopwords.size();
  if (n > kFtrMaxFieldRecords)
    Fatal("Too many fields for the feature file: %zu fields and pseudo fields, at most %zu", n,
          kFtrMaxFieldRecords);

  // Stopword text (ascending by text) and its offsets.
  std::vector<std::uint8_t> stopText;
  std::vector<std::uint32_t> offsets;
  // Offsets count from the start of the stopword text; with packing, each word is stored in its
  // compress3to2 form, so offsets count packed bytes.
  for (const Stopword &w : dbd.stopwords) {
    offsets.push_back(static_cast<std::uint32_t>(stopText.size()));
    std::uint8_t packed[toolfiles::kMaxPackedWordBytes];
    if (dbd.packing) {
      std::size_t k = toolfiles::compress3to2(packed, w.text.data(), w.text.size());
      stopText.insert(stopText.end(), packed, packed + k);
    } else {
      stopText.insert(stopText.end(), w.text.begin(), w.text.end());
    }
  }
  // The closing offset lets word i span offsets[i] to offsets[i+1].
  offsets.push_back(static_cast<std::uint32_t>(stopText.size()));

  std::vector<std::uint8_t> out;
  FeatureFileHeader(out, dbd, n, m, s);

  for (std::uint32_t off : offsets) PutU16(out, off);
  for (std::size_t i = 0; i < n; ++i) {
    // For example, with n = 2, m = 0 and 10 bytes of stopword text, record 0 with long-name offset
    // 0 refers to 0 + 10 + 0 + 40 - 16 = 34.
    const FieldRecord &r = dbd.records[i];
    PutFixed(out, r.shortName, 4);
    PutU16(out, r.low);
    PutU16(out, r.high);
    // The long-name reference counts 20 bytes a field record and 12 a member.
    PutU16(out, static_cast<std::uint32_t>(r.longNameOffset + stopText.size() + 12 * m +
                                           20 * (n - i) - 16));
    out.push_back(r.ftrA);
    out.push_back(r.ftrB);
  }
  for (const SuperMember &sm : dbd.superMembers) {
    PutU16(out, sm.low);
    PutU16(out, sm.high);
    PutU16(out, sm.position);
  }
  out.insert(out.end(), stopText.begin(), stopText.end());
  out.insert(out.end(), dbd.longNamePool.begin(), dbd.longNamePool.end());

  // These figures use the servers' counting (56-byte head, 20 bytes a field record, 12 a member),
  // so bytes is always larger than out.size().
  if (totals) {
    totals->bytes = static_cast<std::uint32_t>(2 * (s + 1) + 12 * m + 20 * n + stopText.size() +
                                               dbd.longNamePool.size() + 56);
    // Rounded up: 2,048 bytes give 1 block, 2,049 give 2.
    totals->blocks = (totals->bytes + 2047) / 2048;
  }
  return out;
}

FtrTotals Ftr_Write(int fd, const std::string &name, const Dbd &dbd) {
  FtrTotals totals;
  std::vector<std::uint8_t> bytes = Ftr_Build(dbd, &totals);
  if (!toolfiles::WriteAll(fd, bytes.data(), bytes.size())) FatalWrite(name);
  Info("Generation of Feature File complete\n");
  return totals;
}

}  // namespace sift
