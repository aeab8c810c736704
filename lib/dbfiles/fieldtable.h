// What the feature file's field table holds that the analyser writes and the server reads.
#pragma once

#include <cstdint>
#include <string_view>

namespace dbfiles {

// The accession-number field that QBRNO Y puts before the defined fields: field number 1,
// its short and long names these. With QBRNO N the first defined field is number 1.
inline constexpr std::string_view kAccessionShortName = "QB";
inline constexpr std::string_view kAccessionLongName = "QB  Quillonbarrow ACCESSION NUMBER";

// True for the accession-number field as the analyser writes it (a defined field is never
// all of these: its name may be QB only without QBRNO Y, and then its long name is its own).
inline bool IsAccessionField(std::string_view shortName, std::string_view longName, std::uint16_t low,
                             std::uint16_t high) {
  return low == 1 && high == 1 && shortName == kAccessionShortName && longName == kAccessionLongName;
}

}  // namespace dbfiles
