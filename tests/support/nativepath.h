// Test helper: the native path text of a Linux path on the home volume ("root:" and the
// path with backslashes).
#pragma once

#include <string>

namespace kuvztest {

inline std::string NativeText(const std::string& linuxPath) {
  std::string s = "root:" + linuxPath;
  for (char& c : s) c = c == '/' ? '\\' : c;
  return s;
}

}  // namespace kuvztest
