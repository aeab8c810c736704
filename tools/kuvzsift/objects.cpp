/*
 * Keeps the hot links and labels of a run and writes their targets into the Text File. It also
 * looks graphics names up in a CGI index. Links and labels gather in memory tables of up to
 * kTableStep entries and then spill to unlinked work files. Links are appended there as 12-byte
 * records; each label lands in a slot fixed by its number. Resolve comes after every AddLink and
 * SetLabel: it spills what is left, reads each link back and writes its label's 16-byte target
 * into the link object. GraphicsIndex loads CGI entries a page at a time and binary-searches them
 * by name key.
 */
#include "tools/kuvzsift/objects.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

#include "tools/kuvzsift/siftmsg.h"
#include "tools/common/wordrec.h"

namespace sift {

namespace {

// p[3] is widened first because, shifted as an int, a byte of 0x80 or more would reach the sign
// bit.
std::uint32_t GetLe32(const std::uint8_t *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::uint8_t *p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Loops until n bytes are in, retrying EINTR and stopping at end of file. It answers false only on
// a read error, so a short read shows only in `got`.
bool PreadAll(int fd, void *data, std::size_t n, std::uint64_t at, std::size_t &got) {
  auto *p = static_cast<std::uint8_t *>(data);
  got = 0;
  while (got < n) {
    ssize_t r = pread(fd, p + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Unlike a read, a write that makes no progress (0) counts as failure, since looping on it would
// never end.
bool PwriteAll(int fd, const void *data, std::size_t n, std::uint64_t at) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = pwrite(fd, p + done, n - done, static_cast<off_t>(at + done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

// Lays out the 16-byte target as little-endian u32s at 0, 4 and 8, then sentence at 12 and word at
// 13; value-initialisation leaves bytes 14 and 15 zero.
LabelTarget MakeLabelTarget(std::uint32_t document, std::uint32_t entries, std::uint32_t field,
                            std::uint8_t sentence, std::uint8_t word) {
  LabelTarget t{};
  PutLe32(&t[0], document);
  PutLe32(&t[4], entries);
  PutLe32(&t[8], field);
  t[12] = sentence;
  t[13] = word;
  return t;
}

// Only all-digit names count, and leading zeros are allowed: "007" gives 7. "16777216" passes
// kMaxLabel at its last digit and gives 0, as do "" and "12a".
std::uint32_t ParseLabelNumber(const std::string &name) {
  if (name.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > kMaxLabel) return 0;  // checked every digit: no overflow
  }
  return static_cast<std::uint32_t>(v);
}

HotLinkTable::HotLinkTable(std::string hotName, std::string labName)
    : hotName_(std::move(hotName)), labName_(std::move(labName)) {}

HotLinkTable::~HotLinkTable() {
  if (hotFd_ >= 0) ::close(hotFd_);
  if (labFd_ >= 0) ::close(labFd_);
}

// mkstemp rewrites the trailing XXXXXX of its template in place, hence the writable, NUL-ended
// copy. errno is saved across unlink so that a failed unlink does not replace it.
int MakeWorkFile(const std::string &name, std::string *path) {
  std::string pattern = name + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  int fd = mkstemp(buf.data());
  if (fd >= 0) {
    int saved = errno;
    ::unlink(buf.data());
    errno = saved;
  }
  if (path) *path = buf.data();
  return fd;
}

// Writes the whole table at record hotRecords_, so records keep the order in which they were
// added; only the low 32 bits of a position are kept. hotFailed_ stops a failed creation from
// being retried on every spill. The table is cleared even on failure.
bool HotLinkTable::SpillLinks(std::uint32_t document, std::uint32_t label) {
  if (links_.empty()) return true;
  if (hotFd_ < 0 && !hotFailed_) {
    hotFd_ = MakeWorkFile(hotName_);
    hotFailed_ = hotFd_ < 0;
  }
  bool ok = hotFd_ >= 0;
  if (ok) {
    std::vector<std::uint8_t> buf(links_.size() * kLinkRecord);
    for (std::size_t i = 0; i < links_.size(); ++i) {
      PutLe32(&buf[kLinkRecord * i], static_cast<std::uint32_t>(links_[i].position));
      PutLe32(&buf[kLinkRecord * i + 4], links_[i].label);
      PutLe32(&buf[kLinkRecord * i + 8], links_[i].document);
    }
    ok = PwriteAll(hotFd_, buf.data(), buf.size(), hotRecords_ * kLinkRecord);
    if (ok) hotRecords_ += links_.size();
  }
  links_.clear();
  if (!ok) {
    Print("\nError opening temporary work file for hot links\n");
    Print("in document %u label %lu\n", document, static_cast<unsigned long>(label));
  }
  return ok;
}

// Label 3 goes to offset 32. A label set twice keeps the target written last, and slots never
// written read as zeros.
bool HotLinkTable::SpillLabels(std::uint32_t document, std::uint32_t label) {
  if (labels_.empty()) return true;
  if (labFd_ < 0 && !labFailed_) {
    labFd_ = MakeWorkFile(labName_);
    labFailed_ = labFd_ < 0;
  }
  bool ok = labFd_ >= 0;
  for (std::size_t i = 0; ok && i < labels_.size(); ++i)
    ok = PwriteAll(labFd_, labels_[i].second.data(), 16, (labels_[i].first - 1ull) * 16);
  labels_.clear();
  if (!ok) {
    Print("\nError opening temporary work file for hotlink labels\n");
    Print("in document %u label %lu\n", document, static_cast<unsigned long>(label));
  }
  return ok;
}

// The spill comes before the push, so the table never holds more than kTableStep links.
void HotLinkTable::AddLink(std::uint64_t textPosition, std::uint32_t label, std::uint32_t document) {
  if (links_.size() >= kTableStep) SpillLinks(document, label);
  links_.push_back({textPosition, label, document});
}

void HotLinkTable::SetLabel(std::uint32_t label, const LabelTarget &target, std::uint32_t document) {
  if (labels_.size() >= kTableStep) SpillLabels(document, label);
  labels_.emplace_back(label, target);
}

// The two spills flush what the tables still hold, so every link and label is on disk before it is
// read back in chunks of kTableStep records.
std::uint64_t HotLinkTable::Resolve(int txtFd, const std::string &txtName) {
  SpillLinks(0, 0);
  SpillLabels(0, 0);
  if (hotFd_ < 0 || hotRecords_ == 0) return 0;
  std::uint64_t written = 0;
  std::vector<std::uint8_t> buf(kTableStep * kLinkRecord);
  for (std::uint64_t at = 0; at < hotRecords_;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kTableStep, hotRecords_ - at));
    std::size_t got;
    if (!PreadAll(hotFd_, buf.data(), n * kLinkRecord, at * kLinkRecord, got) || got != n * kLinkRecord)
      FatalAt(std::strerror(errno), "Error reading hot-link work file");
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t *r = &buf[kLinkRecord * i];
      const std::uint32_t pos = GetLe32(r), label = GetLe32(r + 4), document = GetLe32(r + 8);
      LabelTarget t{};
      std::size_t tgot = 0;
      // A label never defined reads as a hole or past the end: zeros.
      if (labFd_ >= 0 && !PreadAll(labFd_, t.data(), t.size(), (label - 1ull) * 16, tgot))
        FatalAt(std::strerror(errno), "Error reading hot-link label work file");
      // A read cut short at the end of the file, or the lack of any label file, leaves the rest of
      // the target zero.
      if (tgot < t.size()) std::fill(t.begin() + static_cast<std::ptrdiff_t>(tgot), t.end(), 0);
      // A defined label names its document, never 0; a link to none is served as plain text.
      if (GetLe32(t.data()) == 0)
        Warning("Hot link to label %lu in document %u: the label is not defined in this run; the link leads "
                "nowhere and is served as plain text",
                static_cast<unsigned long>(label), document);
      // kHotTargetOffset is 11: the 0x06 byte, the 2-byte marker and the two u32 lengths of the
      // hot-link head come before the target.
      if (!PwriteAll(txtFd, t.data(), t.size(), static_cast<std::uint64_t>(pos) + kHotTargetOffset))
        FatalWrite(txtName);
      ++written;
    }
    at += n;
  }
  return written;
}

std::unique_ptr<GraphicsIndex> GraphicsIndex::Cgi_Open(int fd, std::string name) {
  return std::unique_ptr<GraphicsIndex>(new GraphicsIndex(fd, std::move(name)));
}

// Requires the 6 head bytes, a size of at least 64 and a whole number of 20-byte entries after the
// head; 2064 bytes give 100 entries.
GraphicsIndex::GraphicsIndex(int fd, std::string name) : fd_(fd), name_(std::move(name)) {
  std::uint8_t head[6];
  std::size_t got = 0;
  if (!PreadAll(fd_, head, sizeof head, 0, got))
    FatalAt(std::strerror(errno), "Error reading file: %s", name_.c_str());
  off_t size = lseek(fd_, 0, SEEK_END);
  if (got < sizeof head || std::memcmp(head, "QCGI", 4) != 0 || size < static_cast<off_t>(kHead) ||
      (static_cast<std::uint64_t>(size) - kHead) % kEntry != 0)
    FatalAt("file " + name_, "Not a valid CGI file");
  if ((head[4] | head[5] << 8) != 1) FatalAt("file " + name_, "CGI file version is not supported");
  count_ = (static_cast<std::uint64_t>(size) - kHead) / kEntry;
  // P pages, P the smallest power of two from 4 up that keeps a page within 64 KiB.
  std::uint64_t pages = 4;
  while ((count_ + pages - 1) / pages * kEntry > kMaxPage) pages *= 2;
  // With 10000 entries, 4 pages of 2500 entries (50000 bytes each) are enough; 20000 entries need
  // 8 pages of 2500. An empty index still gets a perPage_ of 1, so dividing by perPage_ stays
  // defined.
  perPage_ = std::max<std::uint64_t>(1, (count_ + pages - 1) / pages);
  pages_.resize(static_cast<std::size_t>(pages));
}

// "logo.pcx" gives "LOGO    ". Only a to z are upper-cased.
std::array<char, 8> GraphicsIndex::Key(const std::string &fileName) {
  std::array<char, 8> key;
  key.fill(' ');
  for (std::size_t i = 0; i < fileName.size() && i < key.size() && fileName[i] != '.'; ++i) {
    char c = fileName[i];
    key[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return key;
}

// Loads the page on first use; the last page holds only the entries that remain. The pointer
// answered lasts until a later load runs short of memory and frees the other pages.
const std::uint8_t *GraphicsIndex::Name(std::uint64_t index) {
  std::vector<std::uint8_t> &page = pages_[static_cast<std::size_t>(index / perPage_)];
  const std::uint64_t first = index / perPage_ * perPage_;
  if (page.empty()) {
    const std::uint64_t n = std::min(perPage_, count_ - first);
    try {
      page.resize(static_cast<std::size_t>(n * kEntry));
    } catch (const std::bad_alloc &) {
      // Give the other pages back and try once more.
      for (auto &p : pages_)
        if (&p != &page) std::vector<std::uint8_t>().swap(p);
      page.resize(static_cast<std::size_t>(n * kEntry));
    }
    std::size_t got;
    if (!PreadAll(fd_, page.data(), page.size(), kHead + first * kEntry, got) || got != page.size())
      FatalAt(std::strerror(errno), "Error reading file: %s", name_.c_str());
  }
  return page.data() + (index - first) * kEntry + kNameAt;
}

// First tries the entry after the last match, so names looked up in CGI order cost one comparison
// each. Otherwise it runs a binary search over [lo, hi). With duplicate keys, any one of them may
// be answered.
std::int64_t GraphicsIndex::Find(const std::array<char, 8> &key) {
  if (last_ >= 0 && static_cast<std::uint64_t>(last_) + 1 < count_ &&
      std::memcmp(Name(static_cast<std::uint64_t>(last_) + 1), key.data(), 8) == 0)
    return ++last_;
  // Only the real entries are searched: the last page may hold fewer than a full page.
  std::uint64_t lo = 0, hi = count_;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(Name(mid), key.data(), 8);
    if (c == 0) {
      last_ = static_cast<std::int64_t>(mid);
      return last_;
    }
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return -1;
}

}  // namespace sift
