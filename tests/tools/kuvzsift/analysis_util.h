// Runs the definition analysis and the text analysis in process over memory files and gives
// back the files written, with the word records decoded into readable lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct AnalysisOutput {
  std::string fatal;  // the fatal message, or ""
  std::vector<std::uint8_t> txt, txi, ofw, olt;
  std::vector<std::uint8_t> sld, slx, ftf;  // full text
  std::vector<std::string> words;   // "WORD document field sentence word", in OFW order
  std::vector<std::string> limits;  // "field TERM document sentence word", in OLT order
  std::string info;                 // the information lines, one per line
};

struct AnalysisOptions {
  bool packing = true;       // as without the u flag
  bool resolveLinks = true;  // as without the i flag
  std::string cgi;           // the graphics index, for a definition with GLINK
};

// `dbd` and `cvr` are the definition and the input text.
AnalysisOutput AnalyseText(const std::string &dbd, const std::string &cvr, const AnalysisOptions &options);
inline AnalysisOutput AnalyseText(const std::string &dbd, const std::string &cvr, bool packing = true) {
  AnalysisOptions o;
  o.packing = packing;
  return AnalyseText(dbd, cvr, o);
}

// Decodes the records of a word file; packed words are unpacked to text.
std::vector<std::string> DecodeFreeWords(const std::vector<std::uint8_t> &file, bool packed);
std::vector<std::string> DecodeLimitTerms(const std::vector<std::uint8_t> &file, bool packed);
