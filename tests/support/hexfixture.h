// Golden byte fixtures written as hexadecimal text: lines beginning with "#" are comments,
// every other line holds pairs of hexadecimal digits separated by blanks. The bytes of a
// fixture are what `grep -v '^#' FILE | xxd -r -p` gives.
#pragma once

#include <cctype>
#include <stdexcept>
#include <string>

#include "tests/support/process.h"

namespace kuvztest {

// The bytes of a hex text (as above).
inline std::string HexToBytes(const std::string& text) {
  std::string out;
  size_t i = 0;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (i < text.size()) {
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    if (text[i] != '#') {
      int high = -1;
      for (size_t j = i; j < end; ++j) {
        const char c = text[j];
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        const int d = digit(c);
        if (d < 0) throw std::runtime_error("not a hexadecimal digit in fixture: " + text.substr(i, end - i));
        if (high < 0) {
          high = d;
        } else {
          out.push_back(static_cast<char>(high << 4 | d));
          high = -1;
        }
      }
      if (high >= 0) throw std::runtime_error("odd number of digits in fixture line: " + text.substr(i, end - i));
    }
    i = end + 1;
  }
  return out;
}

// The bytes of tests/fixtures/<relative>.
inline std::string ReadHexFixture(const std::string& relative) {
  const std::string text = ReadFile(FixturePath(relative));
  if (text.empty()) throw std::runtime_error("missing fixture " + relative);
  return HexToBytes(text);
}

}  // namespace kuvztest
