// The document files of the databases a run reads, and their finishing once the dictionaries
// number documents from 1 upward: the feature file's numbering byte, the index reversed for a
// database numbered downward, the record texts of merged databases joined.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace yub {

constexpr uint32_t cCtxHeadSize = 100;
constexpr uint32_t cDirectoryPairsMax = 128;
constexpr size_t cFtrNumberingByte = 42;
constexpr uint8_t cFtrDownward = 0x02;
constexpr uint8_t cFtrTurned = 0xFF & ~cFtrDownward;  // a downward database once finished
constexpr size_t cFtrFlagsByte = 41;
constexpr uint8_t cFtrHotLinks = 0x02, cFtrFullText = 0x08;

// What a feature file lacks that its own counts say it holds (its header, its stopword
// offsets, field records and super-field members, its stopword text, its long names), or ""
// when it is whole.
std::string FeatureFileMissing(const std::vector<uint8_t>& ftr);

struct DocLocEntry {
  std::string ftr, txi, cti, txt, ctx;
  uint32_t doc_start = 1;
  int32_t doc_count = -1;  // -1: unknown
  bool cti_readable = false;
  // Numbered downward and turned round by an earlier run (numbering byte 253): the document
  // files already follow the numbers 1 up, the word files may not (WordSource::turned).
  bool turned = false;
  // The feature file says downward (255) while the build turned the index round already (the
  // analyser wrote it again since): only the feature file is finished again.
  bool ftr_unturned = false;
  uint8_t db_flags = 0;  // the feature file's database flags (0 without one)
};

// A merge joins record texts as they are; what places in one database's text refer to by its
// own document numbers and offsets cannot follow: full-text units (their location indexes
// are not joined) and hot-link targets. Ends the run, naming the database, when one of
// `inputs`, more than one, holds them. Hot links of a database numbered downward are refused
// too, even alone: their targets are the numbers that the run turns round.
void RefuseMergeOfLinkedText(const std::vector<DocLocEntry>& inputs);

struct DocFileSet {
  std::string ftr, txi, cti, txt, ctx;
};

// Measures an input: DocCount from the CTI (when named and readable) or the TXI, DocStart
// 0xFFFFFF - DocCount when the feature file says the database is numbered downward, else 1.
// An index whose size is not a multiple of 4, a feature file cut short or one whose numbering
// byte is none of 1, 253 and 255 ends the run, naming the file.
DocLocEntry DocLocEntryMake(const std::string& ftr, const std::string& txi, const std::string& cti,
                            const std::string& txt, const std::string& ctx);

// A database's own document files (a control file's FTR, TXI and TXT) are required: one that
// cannot be read, or an index too short to count the documents, ends the run with a message
// naming the file (`named_in`, the control file) and why.
void DocLocRequire(const DocLocEntry& e, const std::string& named_in);

// The whole finishing step; cti_mode chooses CTI/CTX over TXI/TXT.
void FinishDocLoc(const std::vector<DocLocEntry>& inputs, const DocFileSet& output, bool cti_mode);

}  // namespace yub
