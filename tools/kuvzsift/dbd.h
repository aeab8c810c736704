// Database Definition File (DBD) analysis: reads the definition once and builds the tables
// that drive the text analysis and the feature file. Every diagnostic is fatal (SiftError).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/pack/words.h"

namespace sift {

// Field-entry flags (the FLAGS codes that drive the text analysis).
enum FieldFlag : std::uint16_t {
  kFlagAlphaFree = 0x0001,  // cleared by NA
  kFlagNumFree = 0x0002,    // cleared by NN
  kFlagLimitAlpha = 0x0004, // LA
  kFlagLimitNum = 0x0008,   // LN
  kFlagNoText = 0x0010,     // NT
  kFlagNoIndex = 0x0020,    // NS
  kFlagSS = 0x0040,         // SS, recorded only
  kFlagParts = 0x0080,      // DP
  kFlagPhrase = 0x0100,     // QB
  kFlagKeepPunct = 0x0200,  // NP
  kFlagCommaEnds = 0x0400,  // CE
  kFlagSingle = 0x1000,     // SI
  kFlagAtParts = 0x2000,    // MP
  kFlagWordZero = 0x4000,   // W0
};

// Database flags of the feature file (byte 41).
enum DbFlag : std::uint8_t {
  kDbPrint = 0x01,
  kDbHotLinks = 0x02,
  kDbTables = 0x04,
  kDbFullText = 0x08,
  kDbPlainWords = 0x10,
  kDbFootnotes = 0x20,
  kDbGraphics = 0x40,
};

inline constexpr int kMaxFieldEntries = 1022;
inline constexpr std::uint16_t kFullTextHigh = 32767;
inline constexpr std::size_t kMaxDisplayText = 59;  // a default or given display text

// End-of-sentence markers: pairs (first, second); a one-character marker is (0, c).
struct EosList {
  std::array<std::array<std::uint8_t, 2>, 8> pairs{};
  int count = 0;
  bool defined = false;
};

struct FieldEntry {
  std::string marker;     // 2 characters; empty for the accession-number field
  std::string shortName;  // upper-cased
  std::string longName;
  std::uint16_t flags = kFlagAlphaFree | kFlagNumFree;
  int maxSentences = 255;
  int eosList = 0;  // 0 the default list, 1..6 EOS1..EOS6
  std::uint8_t ftrA = 0;
  std::uint8_t ftrB = 0x01;
  std::uint16_t low = 0, high = 0;
};

struct PseudoField {
  std::string name;
  std::string longName;
  std::uint16_t low = 0, high = 0;
  std::uint8_t ftrA = 0;
  std::uint8_t ftrB = 0x01;
};

// One record of the feature file's field table.
struct FieldRecord {
  std::string shortName;
  std::uint16_t low = 0, high = 0;
  std::uint32_t longNameOffset = 0;  // offset of its long name in the pool
  std::uint8_t ftrA = 0, ftrB = 0;
};

struct SuperMember {
  std::uint16_t low = 0, high = 0;
  std::uint16_t position = 0;  // index among the sorted field records
};

struct Stopword {
  std::string text;
  std::uint64_t count = 0;  // words the run dropped as this stopword
};

struct Dbd {
  std::string recsn, recpl, fldsn, fldpl;
  std::string recordMarker = "DC";
  bool accession = false;  // QBRNO Y
  bool upward = true;      // FIFO Y
  bool packing = true;     // off with NOCPR Y or the u flag
  std::uint8_t dbFlags = 0;
  std::array<EosList, 7> eos{};  // [0] the default list

  std::vector<Stopword> stopwords;  // ascending by text after the analysis
  indexwords::StopList stopList;    // the same words, as the index keeps a word

  std::string superName;
  std::vector<std::string> superNames;
  std::vector<SuperMember> superMembers;

  std::vector<FieldEntry> fields;  // by position; the accession-number field is 0 when present
  std::vector<PseudoField> pseudos;
  std::vector<FieldRecord> records;  // fields then pseudo fields, sorted by short name
  std::string longNamePool;          // every long name followed by a zero byte

  // Objects in the record text: hot links and labels (HLINK, LABEL), graphics references
  // (GLINK) and tables (TABLE), each with its marker code.
  bool hotLinks = false, graphics = false, tables = false;
  std::string hotMarker = "HL", labelMarker = "LB", graphicMarker = "GR", tableMarker = "TB";
  std::string hotText, graphicText;  // default display texts (HTEXT, GTEXT)
  bool hotIndex = false, graphicIndex = false;  // HINDX Y, GINDX Y: display texts are indexed

  // Full text (FTEXT): markers, the group and section levels, and the full-text feature file.
  bool fullText = false;
  std::string textMarker = "TX", footnoteMarker;  // footnotes only with FNOTE
  int groupLevels = 0, sectionLevels = 0;
  bool eatWhite = true;                           // EATWH N keeps white space after markers
  std::vector<std::uint8_t> ftf;                  // the full-text feature file's bytes

  int linesRead = 0;
  std::uint64_t bytesRead = 0;

  // What a full-text definition makes of the marker `code`, before any field could take it:
  // a sum of the kFullText... bits, 0 when it is not one of its own (or not full text).
  static constexpr unsigned kFullTextStart = 1, kFullTextElement = 2, kFullTextSection = 4, kFullTextGroup = 8;
  unsigned FullTextMarkerOf(const std::string &code) const;
  // Every meaning the definition gives the marker `code` other than a field's: the record
  // marker, a full-text marker, a hot-link, label, graphics or table marker in effect. A field
  // marker may have none of them, any other marker at most one.
  std::vector<std::string> MarkerMeanings(const std::string &code) const;

  // True when the normalised word is a stopword; that stopword's count goes up.
  bool IsStopword(const char *word, std::size_t length);
};

// Dbd_Analyse: `packing` is false when the run was told to write plain words.
// `name` is used in the places given with fatal messages.
Dbd Dbd_Analyse(std::string_view text, bool packing, const std::string &name);

}  // namespace sift
