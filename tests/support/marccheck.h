// The project's own check of an ISO 2709 record as the shipped USMARC mappings build it.
#pragma once

#include <cctype>
#include <set>
#include <string>

namespace kuvztest {

// The language codes the shipped mappings write in 008.
inline const std::set<std::string> kMarcLanguageCodes = {"eng", "fre", "ger", "spa", "dut", "ita", "swe", "und"};

// Why an ISO 2709 record is not valid USMARC as the shipped mappings promise, or "".
inline std::string MarcFault(const std::string& r) {
  auto number = [&](size_t at, size_t n, long* v) {
    *v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (i >= r.size() || r[i] < '0' || r[i] > '9') return false;
      *v = *v * 10 + (r[i] - '0');
    }
    return true;
  };
  long length = 0, base = 0;
  if (r.size() < 25 || !number(0, 5, &length) || static_cast<size_t>(length) != r.size()) return "record length";
  if (r.substr(10, 2) != "22" || r.substr(20, 4) != "4500") return "leader indicator or entry map";
  if (!number(12, 5, &base) || base < 25 || static_cast<size_t>(base) > r.size() || r[base - 1] != '\x1e' ||
      (base - 25) % 12 != 0) {
    return "base address";
  }
  if (r.back() != '\x1d') return "record terminator";
  bool has008 = false;
  long next = 0;  // where the next field starts: fields follow each other in directory order
  for (long at = 24; at + 12 < base; at += 12) {
    long flen = 0, start = 0;
    if (!number(at + 3, 4, &flen) || !number(at + 7, 5, &start)) return "directory entry";
    const std::string tag = r.substr(at, 3);
    if (base + start + flen > length - 1 || flen < 1 || r[base + start + flen - 1] != '\x1e') {
      return "field of " + tag + " out of place";
    }
    if (start != next) return "field of " + tag + " not where the one before it ends";
    next = start + flen;
    // Inside a field: no field or record terminator; a subfield delimiter only in a data
    // field, after its two indicators, each followed by its code.
    const std::string data = r.substr(base + start, flen - 1);
    if (data.find_first_of("\x1d\x1e") != std::string::npos) return "terminator inside " + tag;
    if (tag < "010") {
      if (data.find('\x1f') != std::string::npos) return "subfield delimiter inside control field " + tag;
    } else {
      if (data.size() < 4 || data[2] != '\x1f') return "indicators and first subfield of " + tag;
      for (size_t d = data.find('\x1f'); d != std::string::npos; d = data.find('\x1f', d + 1)) {
        if (d + 1 >= data.size() || std::isalnum(static_cast<unsigned char>(data[d + 1])) == 0) {
          return "subfield code in " + tag;
        }
      }
    }
    if (r.compare(at, 3, "008") == 0) {
      has008 = true;
      if (flen != 41) return "008 of " + std::to_string(flen - 1) + " bytes";
      if (kMarcLanguageCodes.count(r.substr(base + start + 35, 3)) == 0) return "008 language " + r.substr(base + start + 35, 3);
    }
  }
  if (base + next + 1 != length) return "record length against the directory";
  return has008 ? "" : "no 008";
}

}  // namespace kuvztest
