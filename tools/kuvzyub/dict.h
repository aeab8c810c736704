// The free dictionary (FTD) and the limit dictionary (LTD): 2,048-byte blocks in three levels
// (top, middle, leaf), entries of a postings header and a front-compressed key, closed by the
// end sentinel "@@@@ENDOFFREETEXT". DictDest writes one, DictSource reads one back in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/kuvzyub/wordsrc.h"

namespace yub {

constexpr size_t cDictBlock = 2048;
constexpr size_t cDictKeyMax = 78;     // longest key of the format
constexpr size_t cDictSuffixMax = 63;  // the entry's suffix length has 6 bits
constexpr size_t cDictSentinelLen = 12;

// The packed sentinel key (12 bytes, beginning F9 FF).
const uint8_t* DictSentinelKey();

// limit: the LTD, whose keys are the field number + 1 (16-bit big-endian) and the term; its
// postings are appended to the INV that the FTD's destination created. carry_over (dco) keeps
// the top and middle levels front-compressed.
WordDestPtr DictDestCreate(const std::string& dict_path, const std::string& inv_path, bool limit,
                           bool new_style, bool carry_over);

WordSourcePtr DictSourceCreate(const std::string& dict_path, const std::string& inv_path, bool limit,
                               uint32_t doc_start, int32_t doc_count);

}  // namespace yub
