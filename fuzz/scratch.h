// Scratch files of the fuzz targets that read files by name: a private directory in the
// temporary directory, made at the first use and removed with what it holds when the process
// ends, so that a run leaves nothing behind.
#pragma once

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

class FuzzScratch {
 public:
  static const FuzzScratch& Get() {
    static const FuzzScratch scratch;
    return scratch;
  }
  // The path of `name` in the directory ("" names the directory itself, with a final "/").
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Writes the bytes into `name`; answers its path, or "" when it cannot be written.
  std::string Write(const std::string& name, const uint8_t* data, size_t size) const {
    std::string path = Path(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return "";
    if (size > 0) std::fwrite(data, 1, size, f);
    return std::fclose(f) == 0 ? path : "";
  }

 private:
  FuzzScratch() {
    std::error_code e;
    std::string t = (std::filesystem::temp_directory_path(e) / "kuvz-fuzz-XXXXXX").string();
    if (e || mkdtemp(t.data()) == nullptr) std::abort();
    dir_ = t;
  }
  ~FuzzScratch() {
    std::error_code e;
    std::filesystem::remove_all(dir_, e);
  }
  std::string dir_;
};
