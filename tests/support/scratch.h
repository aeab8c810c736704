// Test helpers: a scratch directory that a test works in, and files written into it.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace kuvztest {

// Makes a fresh directory under TMPDIR and changes into it; goes back and removes it at
// the end of the scope.
class ScratchDir {
 public:
  ScratchDir() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kuvz-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

// Writes `bytes` to `name` (binary), replacing what was there.
inline void WriteFile(const std::filesystem::path& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string ReadFile(const std::filesystem::path& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of the source tree: from KUVZ_SOURCE_DIR, which CTest sets, or else from the
// tree the test was built from (KUVZ_TEST_SOURCE_DIR, when the test target defines it).
inline std::filesystem::path SourceFile(const std::string& relative) {
  const char* top = std::getenv("KUVZ_SOURCE_DIR");
#ifdef KUVZ_TEST_SOURCE_DIR
  if (top == nullptr) top = KUVZ_TEST_SOURCE_DIR;
#endif
  return std::filesystem::path(top != nullptr ? top : ".") / relative;
}

}  // namespace kuvztest
