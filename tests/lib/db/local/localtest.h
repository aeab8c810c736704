// Helpers of the local readers' tests: a generated catalogue built by the three build tools.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "lib/db/local/stndbtree.h"
#include "tests/support/process.h"

namespace localtest {

// Every key of an active tree in ascending order (First, Next ...) or descending (Last, Prev ...).
inline std::vector<std::string> Keys(Access* tree, bool forward) {
  std::vector<std::string> keys;
  BtreeResult r;
  for (bool ok = forward ? tree->First(&r) : tree->Last(&r); ok; ok = forward ? tree->Next(&r) : tree->Prev(&r))
    keys.push_back(r.key);
  return keys;
}

// One input record: its title and author fields.
struct Record {
  std::string title, author;
};

// `n` records whose titles give many distinct words (so the dictionary spans several leaf and
// middle blocks) and whose authors give limit terms.
inline std::vector<Record> Catalogue(int n) {
  std::vector<Record> records;
  auto word = [](int k) {
    std::string w = "W";
    for (int i = 0; i < 4; ++i, k /= 26) w.push_back(static_cast<char>('A' + k % 26));
    return w;
  };
  for (int i = 0; i < n; ++i) {
    Record r;
    for (int j = 0; j < 5; ++j) r.title += (j ? " " : "") + word(i * 5 + j);
    r.title += ".";
    r.author = "Author" + std::to_string(i % 7) + ", " + word(i);
    records.push_back(r);
  }
  return records;
}

// Writes the sample definition (numbered downward when asked), the records and a control file
// into `dir`, then runs kuvzsift, kuvztravo on both word files and kuvzyub.
inline void BuildDatabase(const kuvztest::TempDir& dir, const std::vector<Record>& records, bool downward) {
  using kuvztest::ReadFile;
  using kuvztest::WriteFile;
  std::string dbd = ReadFile(kuvztest::FixturePath("kuvzsift/sample.dbd"));
  if (downward) dbd.replace(dbd.find("FIFO Y"), 6, "FIFO N");
  WriteFile(dir / "db.dbd", dbd);
  std::string cvr;
  for (size_t i = 0; i < records.size(); ++i)
    cvr += "$$$DC\n$$$TI\n" + records[i].title + "\n$$$AU\n" + records[i].author + "\n";
  WriteFile(dir / "db.cvr", cvr);
  WriteFile(dir / "db.ctl",
            "DBD db.dbd\r\nCVR db.cvr\r\nFTR db.ftr\r\nTXT db.txt\r\nTXI db.txi\r\nOFW db.ofw\r\nOLT db.olt\r\n"
            "SFW db.sfw\r\nSLT db.slt\r\nFTD db.ftd\r\nLTD db.ltd\r\nINV db.inv\r\n");
  kuvztest::SpawnOptions options;
  options.cwd = dir.path();
  auto run = [&](const std::vector<std::string>& argv) {
    kuvztest::RunResult r = kuvztest::RunProgram(argv, "", std::chrono::seconds(120), options);
    ASSERT_EQ(r.status, 0) << argv[0] << "\n" << r.out << r.err;
  };
  run({kuvztest::ProgramPath("kuvzsift"), "db.ctl", "C"});
  // The record files as the analyser wrote them (the dictionary builder may renumber them).
  WriteFile(dir / "sift.txi", ReadFile(dir / "db.txi"));
  WriteFile(dir / "sift.txt", ReadFile(dir / "db.txt"));
  run({kuvztest::ProgramPath("kuvztravo"), "OFW", "SFW", "/WS:db.ctl"});
  run({kuvztest::ProgramPath("kuvztravo"), "OLT", "SLT", "/WS:db.ctl"});
  run({kuvztest::ProgramPath("kuvzyub"), "db"});
}

// The bytes of a hand-made fixture in tests/fixtures/local: "#" lines are comments; a line
// "block:offset hex..." places bytes in 2,048-byte blocks (the rest zero), any other line is
// plain hex bytes in order.
inline std::string HexFixture(const std::string& name) {
  std::string text = kuvztest::ReadFile(kuvztest::FixturePath("local/" + name));
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t at = out.size();
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t space = line.find(' ');
      at = std::stoul(line.substr(0, colon)) * 2048 + std::stoul(line.substr(colon + 1, space - colon - 1));
      line = line.substr(space);
      if (out.size() < (at / 2048 + 1) * 2048) out.resize((at / 2048 + 1) * 2048, '\0');
    }
    std::string hex;
    for (char c : line)
      if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(c);
    for (size_t i = 0; i + 1 < hex.size(); i += 2, ++at) {
      if (at >= out.size()) out.resize(at + 1, '\0');
      out[at] = static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
  }
  return out;
}

}  // namespace localtest
