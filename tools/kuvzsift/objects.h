// Objects in the record text: hot links and their labels, and the graphics index (CGI) that
// graphics references are looked up in.
//
// Hot-link object: 0x06, marker (2), head length 27 (u32), display length (u32), target (16),
// display text. Graphics object: 0x06, marker (2), head length 13 (u16), display length (u16),
// 0 (u16), entry number (u32), display text. Numbers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sift {

inline constexpr std::uint32_t kHotHeadSize = 27;
inline constexpr std::uint32_t kGraphicHeadSize = 13;
inline constexpr std::uint32_t kHotTargetOffset = 11;
inline constexpr std::uint32_t kMaxLabel = 0xFFFFFF;  // label numbers run from 1 to this
inline constexpr std::size_t kMaxLinkName = 24;
inline constexpr std::size_t kMaxGraphicName = 260;

// Creates a work file with a unique name made from `name` (mkstemp) and unlinks it at once,
// so that nothing is left behind whatever ends the run. Answers the descriptor, or -1 with
// errno set; `path` gets the name tried.
int MakeWorkFile(const std::string &name, std::string *path = nullptr);

// A label's position: document, directory-entry count, field index, sentence, word, 0, 0.
using LabelTarget = std::array<std::uint8_t, 16>;
LabelTarget MakeLabelTarget(std::uint32_t document, std::uint32_t entries, std::uint32_t field,
                            std::uint8_t sentence, std::uint8_t word);

// The decimal label number of a link or label name: 1 to kMaxLabel, else 0.
std::uint32_t ParseLabelNumber(const std::string &name);

// The links and labels of a run. Both tables are kept in memory up to a bound and then spilled
// to unlinked work files made with unique names in `workDir`: links (text position, label,
// document) to HOT, labels to LAB at (label - 1) * 16. Each work file gets a unique name made from its
// control-file name and is unlinked at once. Work-file troubles lose the records concerned.
class HotLinkTable {
 public:
  HotLinkTable(std::string hotName, std::string labName);
  ~HotLinkTable();
  HotLinkTable(const HotLinkTable &) = delete;
  HotLinkTable &operator=(const HotLinkTable &) = delete;

  void AddLink(std::uint64_t textPosition, std::uint32_t label, std::uint32_t document);
  void SetLabel(std::uint32_t label, const LabelTarget &target, std::uint32_t document);

  // Writes each label's position into its links in the Text File (zeros for a label never
  // defined). Answers the number of links written.
  std::uint64_t Resolve(int txtFd, const std::string &txtName);

  static constexpr std::size_t kTableStep = 1024;

 private:
  bool SpillLinks(std::uint32_t document, std::uint32_t label);
  bool SpillLabels(std::uint32_t document, std::uint32_t label);
  std::string hotName_, labName_;
  int hotFd_ = -1, labFd_ = -1;
  bool hotFailed_ = false, labFailed_ = false;
  std::uint64_t hotRecords_ = 0;
  // A link as the work file HOT holds it (12 bytes, little-endian): its text position, its
  // label and, to name it when its label is never defined, its document.
  struct Link {
    std::uint64_t position;
    std::uint32_t label, document;
  };
  static constexpr std::size_t kLinkRecord = 12;
  std::vector<Link> links_;
  std::vector<std::pair<std::uint32_t, LabelTarget>> labels_;
};

// The graphics index, read only: "QCGI", version 1 (u16 little-endian) at 4, 20-byte entries
// from offset 64, sorted by the blank-padded upper-case 8-character name at entry offset 10.
// Entries are read a page at a time on demand.
class GraphicsIndex {
 public:
  // Checks the head (fatal when it is bad) and sets up the page cache.
  static std::unique_ptr<GraphicsIndex> Cgi_Open(int fd, std::string name);

  // The entry number (from 0) of the name, or -1.
  std::int64_t Find(const std::array<char, 8> &key);
  // The key of a graphic file name: the part before the first ".", at most 8 characters,
  // upper-cased and blank-padded.
  static std::array<char, 8> Key(const std::string &fileName);

  std::uint64_t Entries() const { return count_; }
  std::uint64_t Pages() const { return pages_.size(); }

 private:
  GraphicsIndex(int fd, std::string name);
  static constexpr std::size_t kHead = 64;
  static constexpr std::size_t kEntry = 20;
  static constexpr std::size_t kNameAt = 10;
  static constexpr std::size_t kMaxPage = 65536;

  const std::uint8_t *Name(std::uint64_t index);

  int fd_;
  std::string name_;
  std::uint64_t count_ = 0;
  std::uint64_t perPage_ = 0;
  std::vector<std::vector<std::uint8_t>> pages_;
  std::int64_t last_ = -1;
};

}  // namespace sift
