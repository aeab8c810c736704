// The feature file (FTR): the compiled database definition, little-endian, written once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kuvzsift/dbd.h"

namespace sift {

inline constexpr std::size_t kFtrHeaderSize = 50;
inline constexpr std::size_t kFtrFieldRecordSize = 12;
inline constexpr std::size_t kFtrMemberSize = 6;
inline constexpr std::size_t kFtrMaxFieldRecords = 255;  // the count is one byte

// The figures of the end report: bytes as the database servers count them, and 2,048-byte blocks.
struct FtrTotals {
  std::uint32_t bytes = 0;
  std::uint32_t blocks = 0;
};

// The file's bytes. A definition with more field records than the one-byte count holds is
// refused (fatal).
std::vector<std::uint8_t> Ftr_Build(const Dbd &dbd, FtrTotals *totals = nullptr);

// Ftr_Write: builds the file and writes it to `fd`; a failed or short write is fatal.
FtrTotals Ftr_Write(int fd, const std::string &name, const Dbd &dbd);

}  // namespace sift
