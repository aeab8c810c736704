/*
 * Builds the full-text location data. DocLoc collects headings level by level, adding fillers so
 * each node has a parent on the level above. Its Build flattens them into lists of 16-byte items
 * with child links, followed by a string area. SuperLoc appends texts to the SLD and buffers
 * 12-byte entries per level, spilling them to per-level work files. Close must follow the last
 * Put: it joins the levels into the SLX in level order and prints the counts.
 */
#include "tools/kuvzsift/fulltext.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "tools/kuvzsift/objects.h"
#include "tools/kuvzsift/siftmsg.h"
#include "tools/common/wordrec.h"

namespace sift {

namespace {

void Put32(std::vector<std::uint8_t> &out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

// Only the document node is left on level 0, so every later Add finds a parent; lastLevel_ of -1
// means no heading is waiting for SetText.
void DocLoc::Reset() {
  for (auto &l : levels_) l.clear();
  levels_[0].push_back(Node{});  // the document node: structure 0, sentence 1
  lastLevel_ = -1;
  headings_ = 0;
}

void DocLoc::Add(int level, std::uint32_t structure, std::uint32_t sentence) {
  // Adds a copy of the parent on each level in between that is empty or whose last node lies
  // before the parent. After Reset, Add(3, 10, 5) puts fillers with structure 0 and sentence 1 on
  // levels 1 and 2, then adds the new node with parent 0.
  for (int k = 1; k < level; ++k) {
    const Node &parent = levels_[k - 1].back();
    if (levels_[k].empty() || levels_[k].back().structure < parent.structure) {
      Node filler;
      filler.structure = parent.structure;
      filler.sentence = parent.sentence;
      filler.parent = levels_[k - 1].size() - 1;
      levels_[k].push_back(filler);
    }
  }
  Node n;
  n.structure = structure;
  n.sentence = sentence;
  // The parent is always the newest node on the level above, so headings must arrive in document
  // order.
  n.parent = levels_[level - 1].size() - 1;
  levels_[level].push_back(n);
  lastLevel_ = level;
  ++headings_;
}

// The text goes only to the heading added last, and only once; without a pending heading the call
// does nothing.
void DocLoc::SetText(const std::string &text) {
  if (lastLevel_ < 0) return;
  Node &n = levels_[lastLevel_].back();
  n.text = text;
  n.hasText = true;
  lastLevel_ = -1;
}

std::vector<std::uint8_t> DocLoc::Build(std::uint32_t treeOffset) const {
  // Lists level by level: one per parent that has children, in order.
  struct Item {
    const Node *node;  // nullptr: a leading node without text
    std::uint32_t structure, sentence;
  };
  struct List {
    int level;
    std::size_t parent;
    std::vector<Item> items;
    std::vector<std::size_t> nodeIndex;  // index in the level of each item, or SIZE_MAX
  };
  std::vector<List> lists;
  lists.push_back(List{0, 0, {{&levels_[0][0], 0, 1}}, {0}});
  for (int k = 1; k <= kMaxLevels; ++k) {
    for (std::size_t i = 0; i < levels_[k].size(); ++i) {
      const Node &n = levels_[k][i];
      // A parent's children are contiguous within a level, so a new list starts whenever the level
      // or the parent index changes.
      if (lists.back().level != k || lists.back().parent != n.parent) {
        List l{k, n.parent, {}, {}};
        const Node &p = levels_[k - 1][n.parent];
        // The text between a parent and its first child gets a node of its own.
        if (n.structure > p.structure + 1) {
          // A parent at structure 4 whose first child is at 7 gets a leading item at 5 with the
          // parent's sentence, no text and no child.
          l.items.push_back({nullptr, p.structure + 1, p.sentence});
          l.nodeIndex.push_back(SIZE_MAX);
        }
        lists.push_back(std::move(l));
      }
      lists.back().items.push_back({&n, n.structure, n.sentence});
      lists.back().nodeIndex.push_back(i);
    }
  }
  // Offsets of the lists, then the string area after them.
  std::vector<std::uint32_t> listAt;
  std::uint32_t size = 0;
  // Each list takes 16 bytes of head (count, level, two zeros) plus 16 bytes per item; lists of 1
  // and 2 items take 32 and 48 bytes, so the strings start at 80.
  for (const List &l : lists) {
    listAt.push_back(size);
    size += static_cast<std::uint32_t>(16 * (l.items.size() + 1));
  }
  std::vector<std::uint8_t> out;
  std::string strings;
  for (std::size_t li = 0; li < lists.size(); ++li) {
    const List &l = lists[li];
    Put32(out, static_cast<std::uint32_t>(l.items.size()));
    Put32(out, static_cast<std::uint32_t>(l.level));
    Put32(out, 0);
    Put32(out, 0);
    for (std::size_t j = 0; j < l.items.size(); ++j) {
      const Item &it = l.items[j];
      std::uint32_t text = 0;
      if (it.node && it.node->hasText) {
        // The offset is counted from treeOffset, past all the lists, plus one, so a real text
        // never gets 0, which marks no text.
        text = treeOffset + size + static_cast<std::uint32_t>(strings.size()) + 1;
        strings += it.node->text;
        strings += '\0';
      }
      std::uint32_t child = 0;
      // The child is the offset of the next-level list whose parent is this item's node; leading
      // items and childless nodes get 0.
      if (l.nodeIndex[j] != SIZE_MAX)
        for (std::size_t c = li + 1; c < lists.size(); ++c)
          if (lists[c].level == l.level + 1 && lists[c].parent == l.nodeIndex[j]) child = treeOffset + listAt[c];
      Put32(out, text);
      Put32(out, it.structure);
      Put32(out, it.sentence);
      Put32(out, child);
    }
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

SuperLoc::SuperLoc(int levels, int sldFd, std::string sldName, int slxFd, std::string slxName)
    : levels_(levels), sldFd_(sldFd), slxFd_(slxFd), sldName_(std::move(sldName)), slxName_(std::move(slxName)) {
  work_.fill(-1);
  // Offset 0 of the SLD holds an empty text, so that an offset of 0 always means "no text".
  sld_.push_back(0);
}

// Close sets each file it closes to -1, so only work files left open are closed here.
SuperLoc::~SuperLoc() {
  for (int fd : work_)
    if (fd >= 0) ::close(fd);
}

// Writes a level's buffered entries to that level's work file, which is created on the first
// spill; an empty buffer does nothing.
void SuperLoc::Spill(int level) {
  std::vector<std::uint8_t> &e = entries_[level - 1];
  if (e.empty()) return;
  int &fd = work_[level - 1];
  if (fd < 0) {
    std::string path;
    fd = MakeWorkFile(slxName_ + ".tmp_lx" + std::to_string(level), &path);
    if (fd < 0) FatalAt(std::strerror(errno), "Error opening file: %s", path.c_str());
  }
  if (!toolfiles::WriteAll(fd, e.data(), e.size()))
    FatalAt(std::strerror(errno), "Error writing to file: %s", (slxName_ + " work file").c_str());
  e.clear();
}

void SuperLoc::Put(int level, const std::string &text, std::uint32_t nextDocument) {
  std::uint32_t offset = 0;
  if (!text.empty()) {
    // This is an absolute SLD offset: bytes already flushed plus the position in the buffer. An
    // empty text keeps 0, which points at the leading empty text.
    offset = static_cast<std::uint32_t>(sldSize_ + sld_.size());
    sld_.insert(sld_.end(), text.begin(), text.end());
    sld_.push_back(0);
    if (sld_.size() >= kBuffer) {
      if (!toolfiles::WriteAll(sldFd_, sld_.data(), sld_.size())) FatalWrite(sldName_);
      sldSize_ += sld_.size();
      sld_.clear();
    }
  }
  std::vector<std::uint8_t> &e = entries_[level - 1];
  // Spilling before the 12-byte entry would overflow keeps the buffer within kBuffer.
  if (e.size() + 12 > kBuffer) Spill(level);
  Put32(e, offset);
  // Only entries on the deepest level have the top bit set.
  Put32(e, level == levels_ ? 0x80000000u : 0);
  Put32(e, nextDocument);
  ++counts_[level - 1];
}

void SuperLoc::Close() {
  if (!sld_.empty() && !toolfiles::WriteAll(sldFd_, sld_.data(), sld_.size())) FatalWrite(sldName_);
  sldSize_ += sld_.size();
  sld_.clear();
  // The SLX is emptied and rewound so it holds only the joined levels.
  if (ftruncate(slxFd_, 0) != 0 || lseek(slxFd_, 0, SEEK_SET) != 0) FatalWrite(slxName_);
  std::vector<std::uint8_t> chunk(kBuffer);
  for (int level = 1; level <= levels_; ++level) {
    std::vector<std::uint8_t> &e = entries_[level - 1];
    e.insert(e.end(), 12, 0);  // the level's terminating entry
    // Because of the terminator, this spill always creates a work file, even for a level that
    // never got a Put.
    Spill(level);
    int fd = work_[level - 1];
    if (lseek(fd, 0, SEEK_SET) != 0) Fatal("Error building slx file from temporary files");
    for (;;) {
      ssize_t n = ::read(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) Fatal("Error building slx file from temporary files");
      if (n == 0) break;
      if (!toolfiles::WriteAll(slxFd_, chunk.data(), static_cast<std::size_t>(n))) FatalWrite(slxName_);
    }
    ::close(fd);
    work_[level - 1] = -1;
  }
  Print("\nSUPERLOC processing statistics");
  Print("\n==============================\n\n");
  Print("Number of levels: %2d\n\n", levels_);
  for (int level = 1; level <= levels_; ++level)
    Print("There are %6ld SUPERLOC entries at level %2d\n", static_cast<long>(counts_[level - 1]), level);
  Print("\n\n\n");
}

}  // namespace sift
