// Full-text location indexes: the per-document section tree (DOC-LOC) written after a record
// with a full-text unit, and the group-level index SUPERLOC (SLX entries, SLD texts).
// Numbers are little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sift {

inline constexpr int kMaxLevels = 9;
inline constexpr std::size_t kMaxSuperLocText = 253;  // SLD text of one heading
inline constexpr std::size_t kMaxGroupHeading = 254;  // read of one group heading

// The section tree of one full-text unit. Level 0 holds the document node, levels 1 to 9 the
// headings S1 to S9; every heading gets a parent (a node without text where none is).
class DocLoc {
 public:
  DocLoc() { Reset(); }
  void Reset();
  bool Empty() const { return headings_ == 0; }
  // A heading of `level` at structure number `structure`; its text follows with SetText.
  void Add(int level, std::uint32_t structure, std::uint32_t sentence);
  void SetText(const std::string &text);
  // The tree as lists (a head node with the count, then the nodes); offsets are from the
  // record's start, the tree lying at `treeOffset` from it.
  std::vector<std::uint8_t> Build(std::uint32_t treeOffset) const;

 private:
  struct Node {
    std::string text;
    bool hasText = false;
    std::uint32_t structure = 0, sentence = 1;
    std::size_t parent = 0;  // index in the level above
  };
  std::array<std::vector<Node>, kMaxLevels + 1> levels_;
  int lastLevel_ = -1;  // the level of the heading whose text is still to come
  int headings_ = 0;
};

// The SUPERLOC index of a run: entries per group level, spilled to unlinked work files, and
// their texts in the SLD. Close writes the SLX level by level, each level ended by 12 zeros.
class SuperLoc {
 public:
  SuperLoc(int levels, int sldFd, std::string sldName, int slxFd, std::string slxName);
  ~SuperLoc();
  SuperLoc(const SuperLoc &) = delete;
  SuperLoc &operator=(const SuperLoc &) = delete;

  void Put(int level, const std::string &text, std::uint32_t nextDocument);
  void Close();  // SuperLoc_Put with level -1
  std::uint64_t Count(int level) const { return counts_[level - 1]; }

 private:
  static constexpr std::size_t kBuffer = 6144;
  void Spill(int level);

  int levels_;
  int sldFd_, slxFd_;
  std::string sldName_, slxName_;
  std::uint64_t sldSize_ = 0;
  std::vector<std::uint8_t> sld_;
  std::array<std::vector<std::uint8_t>, kMaxLevels> entries_;
  std::array<int, kMaxLevels> work_;
  std::array<std::uint64_t, kMaxLevels> counts_{};
};

}  // namespace sift
