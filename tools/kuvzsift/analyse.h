// Input text analysis: one pass over the tagged record text (CVR). Records and fields are
// recognised by their marker lines ("$$$" and a two-character code at the start of a line);
// the text of stored fields goes to the Text File with in-line word (0x01), sentence and field
// (0x02) and record (0x05) codes, and every indexed word goes to the word files.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tools/kuvzsift/dbd.h"

namespace sift {

struct AnalysisFile {
  int fd = -1;
  std::string name;
};

struct AnalysisSetup {
  AnalysisFile cvr, txt, txi, ofw, olt;
  AnalysisFile cgi;               // the graphics index, with GLINK
  AnalysisFile ftw, sld, slx;     // full text: the unit work file and the SUPERLOC files
  bool append = false;            // mode A: continue the existing TXT and TXI
  bool resolveLinks = true;       // false with the i flag: hot-link targets stay zero
  std::string hotName = "hot", labName = "lab";  // hot-link work files: unique names from these
};

struct AnalysisTotals {
  std::uint64_t records = 0;
  std::uint64_t cvrBytes = 0;
  std::uint64_t ofwRecords = 0, ofwBytes = 0;
  std::uint64_t oltRecords = 0, oltBytes = 0;
  std::uint64_t txtBytes = 0;      // bytes this run added to the TXT
  std::uint64_t txiDocuments = 0;  // records this run added to the TXI
  std::uint64_t hotLinks = 0;      // hot links written into the TXT at the end
  std::array<std::uint64_t, 85> lengths{};  // free-text words by length, 1 to 84
};

class TextAnalysis {
 public:
  TextAnalysis(Dbd &dbd, const AnalysisSetup &setup);
  ~TextAnalysis();

  void Ana_Run();
  void Ana_Finish();
  void WordFiles_Flush();
  AnalysisTotals Totals() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sift
