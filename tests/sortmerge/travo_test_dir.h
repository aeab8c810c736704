// A folder of its own for one test, removed with all it holds.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

class TravoTestDir {
 public:
  TravoTestDir() {
    char path[] = "/tmp/kuvztravo-test-XXXXXX";
    if (mkdtemp(path)) path_ = path;
  }
  ~TravoTestDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TravoTestDir(const TravoTestDir&) = delete;
  TravoTestDir& operator=(const TravoTestDir&) = delete;

  bool Made() const { return !path_.empty(); }
  const std::string& Path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};
