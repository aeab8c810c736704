// yaz-marcdump as the independent reader of the records the mapper builds.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace kuvztest {

// The full path of a program found in PATH (the process helpers start programs by path).
inline std::string InPath(const std::string& program) {
  const char* env = std::getenv("PATH");
  std::istringstream path(env ? env : "/usr/bin");
  for (std::string d; std::getline(path, d, ':');)
    if (!d.empty() && access((d + "/" + program).c_str(), X_OK) == 0) return d + "/" + program;
  return program;
}

// What yaz-marcdump prints for one record, line by line (the leader first); a failed run or
// a complaint of the reader fails the test. It reads verbosely (-v): `subfields` gets, when
// given, the bytes of each subfield as it reads them ("63 31": code c, text "1").
inline std::vector<std::string> MarcDump(const std::string& record, std::vector<std::string>* subfields = nullptr) {
  static const std::string yaz = InPath("yaz-marcdump");
  TempDir t;
  WriteFile(t / "r.mrc", record);
  RunResult r = RunProgram({yaz, "-v", t / "r.mrc"}, "", std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("<!--"), std::string::npos) << "yaz-marcdump complains: " << r.out << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  const std::string subfield = "(subfield: ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(subfield, 0) == 0 && subfields != nullptr)
      subfields->push_back(line.substr(subfield.size(), line.size() - subfield.size() - 1));
    if (!line.empty() && line[0] != '(') lines.push_back(line);
  }
  return lines;
}

}  // namespace kuvztest
