// The dictionaries of a tool-built database as kuvzyub dumps them (DumpDictionaries):
// every word with its places, by field, for tests that check term lists and counts against
// what the tools built. Needs kuvzcore (the word unpacking).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/util/cmporder.h"
#include "tests/support/process.h"

namespace kuvztest {

struct DumpWord {
  std::set<std::tuple<uint16_t, uint32_t, uint8_t, uint8_t>> at;  // field, doc, sentence, word
  std::set<uint32_t> docs;
};

// By (field number plus one, word); field 0 collects every free-text occurrence. Words
// are unpacked, numbers shown without their padding.
using DictionaryDump = std::map<std::pair<uint16_t, std::string>, DumpWord>;

// Reads the two word files that DumpDictionaries wrote.
inline DictionaryDump ReadDictionaryDump(const std::string& free, const std::string& limit) {
  DictionaryDump out;
  auto unpack = [](const std::string& packed) {
    std::vector<char> text(packed.size() * 2 + 2);
    const int n = decompress2to3(text.data(), reinterpret_cast<const unsigned char*>(packed.data()), static_cast<int>(packed.size()));
    std::string s(text.data(), n < 0 ? 0 : static_cast<size_t>(n));
    const size_t nz = s.find_first_not_of('0');
    if (s.size() >= 12 && s.find_first_not_of("0123456789") == std::string::npos) s = nz == std::string::npos ? "0" : s.substr(nz);
    return s;
  };
  for (int kind = 0; kind < 2; ++kind) {
    const std::string data = ReadFile(kind ? limit : free);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data());
    for (size_t at = 0; at < data.size() && p[at] >= 7 && at + p[at] + 1 <= data.size();) {
      const size_t L = p[at], n = L - 7;
      uint32_t doc;
      uint16_t field;
      uint8_t sentence, word;
      std::string key;
      if (kind == 0) {
        key.assign(data, at + 1, n);
        doc = (p[at + 1 + n] << 16) | (p[at + 2 + n] << 8) | p[at + 3 + n];
        field = static_cast<uint16_t>((p[at + 4 + n] << 8) | p[at + 5 + n]);
        sentence = p[at + 6 + n];
        word = p[at + 7 + n];
      } else {
        field = static_cast<uint16_t>((p[at + 1] << 8) | p[at + 2]);
        key.assign(data, at + 3, n);
        doc = (p[at + 3 + n] << 16) | (p[at + 4 + n] << 8) | p[at + 5 + n];
        sentence = p[at + 6 + n];
        word = p[at + 7 + n];
      }
      const std::string text = unpack(key);
      for (uint16_t f : {field, uint16_t(0)}) {
        if (kind == 1 && f == 0) continue;  // limit terms are not free text
        DumpWord& w = out[{f, text}];
        w.at.insert({field, doc, sentence, word});
        w.docs.insert(doc);
      }
      at += L + 1;
    }
  }
  return out;
}

// One term of a field's list in dictionary order: its occurrences and its records.
struct DumpTerm {
  std::string term;
  size_t hits;
  size_t records;
};
inline std::vector<DumpTerm> DumpTerms(const DictionaryDump& dump, uint16_t field) {
  std::vector<DumpTerm> out;
  for (const auto& [key, w] : dump)
    if (key.first == field) out.push_back({key.second, w.at.size(), w.docs.size()});
  return out;
}

}  // namespace kuvztest
