// Test helper: a fresh temporary directory that is also the working directory while the
// object lives (for code that reads and writes files relative to it).
#pragma once

#include <filesystem>

#include "tests/support/process.h"

namespace kuvztest {

class WorkDir {
 public:
  WorkDir() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
  ~WorkDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  const std::string& path() const { return dir_.path(); }

 private:
  std::filesystem::path previous_;
  TempDir dir_;
};

}  // namespace kuvztest
