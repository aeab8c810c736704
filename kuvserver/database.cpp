#include "kuvserver/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>

#include "lib/db/local/stndbtree.h"
#include "lib/dbfiles/buildmark.h"
#include "lib/dbfiles/ctlfile.h"
#include "lib/platform/filecommit.h"
#include "lib/platform/safepath.h"
#include "lib/platform/users.h"
#include "lib/db/local/textindex.h"
#include "lib/util/cmporder.h"
#include "lib/util/config.h"

namespace kuvserver {

std::string UpperAscii(std::string text) {
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  return text;
}

bool FieldDef::Covers(uint16_t field) const {
  if (kind == kSuper)
    return (structures && field >= kFirstStructure) || std::find(members.begin(), members.end(), field) != members.end();
  // A full-text field: its own number and the structure numbers of its units.
  if (kind == kField && high == kLastStructure && low < kFirstStructure) return field == low || field >= kFirstStructure;
  return field >= low && field <= high;
}

namespace {

// "PATH: cannot be read: REASON", with the reason of the failure just seen (errno).
std::string CannotRead(const std::string& path) {
  const int e = errno;
  return path + ": cannot be read: " + (e != 0 ? std::strerror(e) : "unknown reason");
}

void (*gOpenedHook)(const std::string& path) = nullptr;

// What the server serves is read as its configuration is: by the path rule, root's or the
// server user's, writable by no one else, a regular file (no open waits on a FIFO). Empty
// with the descriptor in `*fd` (and what stands there in `*st`), else why not.
std::string OpenServed(const std::string& path, int* fd, struct stat* st = nullptr) {
  std::string refused;
  SafePath p;
  const int opened = PlatformSafeReadFd(path, &refused, &p);
  if (opened < 0) {
    if (refused.empty()) return CannotRead(path);
    // A FIFO, a device or a second name is refused as such; the rest is what others could change.
    const bool others = p.fault != OwnFileFault::notRegular && p.fault != OwnFileFault::hardLink;
    return (refused.find(path) == std::string::npos ? path + ": " : "") + refused +
           (others ? " - kuvserver does not serve what another user could change" : "");
  }
  *fd = opened;
  if (st) *st = p.st;
  if (gOpenedHook) gOpenedHook(path);
  return {};
}

// The whole of the open file `fd`, `path` named in the reason when it cannot be read.
std::string ReadAll(int fd, const std::string& path, std::string* out) {
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CannotRead(path);
    if (n == 0) return {};
    out->append(buf, static_cast<size_t>(n));
  }
}

// The whole of a file the server serves (OpenServed); empty, else why not.
std::string ReadServed(const std::string& path, std::string* out) {
  int fd = -1;
  std::string why = OpenServed(path, &fd);
  if (why.empty()) why = ReadAll(fd, path, out);
  if (fd >= 0) ::close(fd);
  return why;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The files the server reads, by their tags in the control file.
constexpr const char* kServedTags[] = {"FTR", "TXT", "TXI", "FTD", "LTD", "INV"};

// The statements of the control file, read as the build tools read them (lib/dbfiles/
// ctlfile.h), with their names resolved against the control file's directory. A line of a
// tag the server reads that is not a plain statement is refused, naming the line.
std::string ReadControl(const std::string& path, std::map<std::string, std::string>* files) {
  const dbfiles::CtlFile control = dbfiles::CtlRead(path);
  if (control.openError != 0) return path + ": cannot be read: " + control.why;
  const std::vector<std::string> tags(std::begin(kServedTags), std::end(kServedTags));
  if (const std::vector<std::string> faults = control.Refusals(tags); !faults.empty()) return faults.front();
  const std::string dir = DirectoryOf(path);
  for (const dbfiles::CtlStatement& s : control.statements)
    (*files)[s.tag] = s.name[0] == '/' ? s.name : dir + "/" + s.name;
  return {};
}

// The one control file (*.ctl) in a directory. One that another user made in a sticky folder
// is passed over, with a line in `notes`.
std::string FindControl(const std::string& dir, std::string* out, std::vector<std::string>* notes) {
  DIR* d = opendir(dir.c_str());
  if (!d) return CannotRead(dir);
  std::vector<std::string> found;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 4 || UpperAscii(name.substr(name.size() - 4)) != ".CTL") continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && PlatformPlantedEntry(dir + "/" + name, st)) {
      notes->push_back("passed over " + dir + "/" + name + ", made by " + PlatformUserText(st.st_uid) +
                       " in a sticky folder: it is no control file of " + PlatformUserText(geteuid()) + "'s");
      continue;
    }
    found.push_back(name);
  }
  closedir(d);
  if (found.size() != 1)
    return dir + ": " + (found.empty() ? "holds no control file (*.ctl)" : "holds more than one control file");
  *out = dir + "/" + found[0];
  return {};
}

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t LE32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint32_t BE32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Bytes [from, to) of the open file `fd`; false when they are not all there.
bool ReadRange(int fd, uint64_t from, uint64_t to, std::string* out) {
  out->clear();
  if (to < from || fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && to <= static_cast<uint64_t>(st.st_size);
  if (ok) {
    out->resize(to - from);
    size_t done = 0;
    while (ok && done < out->size()) {
      const ssize_t n = ::pread(fd, out->data() + done, out->size() - done, static_cast<off_t>(from + done));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
  }
  return ok;
}

// Empty when the text index `txi` (whole, at least one entry) is that of the record text
// open as `text` and `size` bytes long: its first word is the text's size, or the text is cut
// short of it inside a record and each entry before the cut names a record directory (a
// length word that is a multiple of 4) after the one before. A text that ends where a whole
// record's directory ends, short of further entries, is the text before an append, not one
// cut short. Only the length words of the entries before a cut are read. Else why not.
std::string TextNotOfIndex(const std::string& txi, int text, uint64_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(txi.data());
  const uint32_t recorded = BE32(p);
  const std::string sizes =
      "it records " + std::to_string(recorded) + " bytes of text, and the text has " + std::to_string(size);
  if (recorded == size) return {};
  if (recorded < size) return sizes;
  uint64_t before = 0;
  std::string head;
  for (size_t k = 4; k + 4 <= txi.size(); k += 4) {
    const uint64_t at = BE32(p + k);  // wide: an entry near 4 GB is past the cut, not wrapped into the text
    if (at + 2 > size) break;  // the cut
    if (!ReadRange(text, at, at + 2, &head)) return sizes + ", and it cannot be read at byte " + std::to_string(at);
    const uint32_t length = uint32_t(uint8_t(head[0])) << 8 | uint8_t(head[1]);
    if (at <= before || length < 4 || length % 4 != 0)
      return sizes + ", and its entry for document " + std::to_string(k / 4) + " names no record directory in it";
    before = at;
    // A directory is its length word's bytes and 10 more (the length word, the record's
    // start and the closing entry).
    if (at + length + 10 == size && k + 4 < txi.size())
      return sizes + ": the text ends where document " + std::to_string(k / 4) + " ends, and the index names " +
             std::to_string(txi.size() / 4 - 1) + " documents (the text as it was before records were added to it)";
  }
  return {};
}

uint32_t BE24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }

std::string FixedText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Unpacks a base-40 word; false when the bytes are not a packed word.
bool Unpack(const uint8_t* p, size_t n, std::string* out) {
  if (n % 2) return false;
  std::vector<char> text(n * 3 / 2 + 2);
  const int len = decompress2to3(text.data(), p, static_cast<int>(n));
  if (len < 0) return false;
  out->assign(text.data(), static_cast<size_t>(len));
  return true;
}

// A plain (unpacked) key as a packed dictionary would hold it: upper case, accented letters as
// their base letters, so that it is searched as packed words are.
std::string AsPacked(const std::string& key) {
  std::string text = key.substr(0, 84);
  std::vector<unsigned char> packed(text.size() + 2);
  const int n = compress3to2(packed.data(), text.c_str(), static_cast<int>(text.size()));
  std::string out;
  if (n <= 0 || !Unpack(packed.data(), static_cast<size_t>(n), &out)) return UpperAscii(key);
  return out;
}

// Plain keys that differ only in case or accents are one term: their hits are joined.
void MergeEqualTerms(std::vector<Term>* terms) {
  std::vector<Term> merged;
  for (Term& t : *terms) {
    if (!merged.empty() && merged.back().field == t.field && merged.back().text == t.text) {
      Term& into = merged.back();
      into.hits.insert(into.hits.end(), t.hits.begin(), t.hits.end());
      std::sort(into.hits.begin(), into.hits.end());
      continue;
    }
    merged.push_back(std::move(t));
  }
  terms->swap(merged);
}

// Reads the occurrences of one dictionary entry: inline in its postings header, or in the
// inverted file at the offset the header gives. Every count and offset is checked.
// The bit-packed ("QBCI") inverted file: its 144-byte header holds six coding sets, and each
// list is a block of delta-coded instances or a document bitmap. Every read is bounded by
// the file; a list that does not decode is an error naming where.
class BitPostings {
 public:
  BitPostings(const std::string& inverted, uint32_t first_doc, uint32_t doc_count)
      : inv_(inverted), first_doc_(first_doc), doc_count_(doc_count) {}

  std::string Header() {
    if (inv_.size() < kHeader) return "the bit-packed inverted file is shorter than its 144-byte header";
    static const size_t kSets[6] = {64, 72, 80, 104, 112, 120};
    static const unsigned kWidest[4] = {32, 16, 8, 8};
    for (int i = 0; i < 6; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(inv_.data()) + kSets[i];
      sets_[i].units = static_cast<uint16_t>(p[0] | p[1] << 8);
      for (int k = 0; k < 4; ++k) {
        if (p[2 + k] > kWidest[k])
          return "coding set " + std::to_string(i + 1) + " of the bit-packed inverted file is not valid";
        sets_[i].width[k] = p[2 + k];
      }
    }
    return {};
  }

  std::string Read(uint64_t offset, uint32_t occurrences, uint32_t docs, std::vector<Hit>* hits) {
    if (offset < kHeader || offset + 3 > inv_.size()) return "postings at " + std::to_string(offset) + " lie outside the file";
    byte_ = offset + 3;
    bit_ = 0;
    const uint8_t type = Byte(offset);
    const std::string where = " at " + std::to_string(offset);
    switch (type) {
      case 1: case 129: return Deltas(occurrences, type == 1 ? 0 : 3, hits) ? std::string() : "a delta-coded list that does not decode" + where;
      case 3: case 131: case 4: case 132: case 5: case 133:
        return Bitmap(type & 0x7F, docs, hits) ? std::string() : "a document bitmap that does not decode" + where;
      default: return "unknown postings block type " + std::to_string(type) + where;
    }
  }

 private:
  static constexpr size_t kHeader = 144;
  struct Set {
    uint16_t units = 0;
    uint8_t width[4] = {};
  };
  uint8_t Byte(uint64_t at) const { return static_cast<uint8_t>(inv_[at]); }
  // n bits, most significant first; false past the end of the file.
  bool Bits(unsigned n, uint32_t* out) {
    *out = 0;
    for (unsigned i = 0; i < n; ++i) {
      if (byte_ >= inv_.size()) return false;
      *out = (*out << 1) | ((Byte(byte_) >> (7 - bit_)) & 1);
      if (++bit_ == 8) {
        bit_ = 0;
        ++byte_;
      }
    }
    return true;
  }
  void Align() {
    if (bit_ != 0) {
      bit_ = 0;
      ++byte_;
    }
  }
  bool Deltas(uint32_t occurrences, int base, std::vector<Hit>* hits) {
    uint64_t doc = 0;
    uint32_t b = 0, n = 0, v = 0;
    while (hits->size() < occurrences) {
      if (!Bits(1, &b)) return false;
      if (b == 0) {
        if (!Bits(7, &n) || !Bits(16, &v)) return false;
        doc += v;
      } else {
        if (!Bits(1, &b)) return false;
        if (!Bits(10, &n) || !Bits(b == 0 ? 20 : 28, &v)) return false;
        doc = b == 0 ? doc + v : v;
      }
      Align();
      uint32_t units = 2 * n;
      while (units > 0 && hits->size() < occurrences) {
        if (units == 1) {
          if (byte_ >= inv_.size()) return false;
          if (Byte(byte_) == 0) break;
        }
        uint32_t pick = 0;
        if (!Bits(1, &b)) return false;
        if (b == 0) {
          if (!Bits(1, &b)) return false;
          pick = b ? 2 : 1;
        }
        const Set& set = sets_[base + static_cast<int>(pick)];
        if (set.units == 0 || set.units > units) return false;
        units -= set.units;
        uint32_t at = 0, field = 0, sentence = 0, word = 0;
        if (!Bits(set.width[0], &at) || !Bits(set.width[1], &field) || !Bits(set.width[2], &sentence) ||
            !Bits(set.width[3], &word))
          return false;
        Align();
        if (doc + at > 0xFFFFFFFFu) return false;
        Hit h;
        h.doc = static_cast<uint32_t>(doc + at);
        h.field = set.width[1] ? static_cast<uint16_t>(field) : 0xFFFF;
        h.sentence = set.width[2] ? static_cast<uint8_t>(sentence) : 0xFF;
        h.word = set.width[3] ? static_cast<uint8_t>(word) : 0xFF;
        hits->push_back(h);
      }
    }
    return true;
  }
  // One instance per set bit, the position unknown; the bitmap must name `docs` documents.
  bool Bitmap(int type, uint32_t docs, std::vector<Hit>* hits) {
    const size_t bytes = (static_cast<size_t>(doc_count_) + 7) / 8;
    std::string map;
    if (type == 3) {
      if (byte_ + bytes > inv_.size()) return false;
      map = inv_.substr(byte_, bytes);
    } else {
      while (map.size() < bytes) {
        const size_t width = type == 4 ? 1 : 2;
        if (byte_ + width > inv_.size()) return false;
        const int32_t count = type == 4 ? static_cast<int8_t>(Byte(byte_))
                                        : static_cast<int16_t>(Byte(byte_) | Byte(byte_ + 1) << 8);
        byte_ += width;
        const size_t literal = count < 0 ? static_cast<size_t>(1 - count) : 1;
        if (byte_ + literal > inv_.size()) return false;
        if (count < 0) {
          map += inv_.substr(byte_, literal);
        } else {
          map.append(static_cast<size_t>(count) + 1, inv_[byte_]);
        }
        byte_ += literal;
      }
      map.resize(bytes);
    }
    uint32_t set = 0;
    for (uint32_t i = 0; i < doc_count_; ++i)
      if (static_cast<uint8_t>(map[i / 8]) & (0x80 >> (i % 8))) {
        ++set;
        hits->push_back(Hit{first_doc_ + i, 0xFFFF, 0xFF, 0xFF});
      }
    return set == docs;
  }

  const std::string& inv_;
  uint32_t first_doc_, doc_count_;
  Set sets_[6];
  uint64_t byte_ = 0;
  unsigned bit_ = 0;
};

class PostingsReader {
 public:
  PostingsReader(const std::string& inverted, uint32_t first_doc, uint32_t doc_count)
      : inv_(inverted), bits_(inverted, first_doc, doc_count) {}
  bool new_style() const { return inv_.size() >= 4 && inv_.compare(0, 4, "QBCI") == 0; }
  // Whether a dictionary entry is of a kind of postings this reader knows.
  static bool KnownEntry(const uint8_t* h) { return !(h[0] & 0x80) || (h[0] >= 0x90 && h[0] <= 0xAF); }
  // Reads the header of a bit-packed file; empty when it is good or the file is of the old kind.
  std::string Start() { return new_style() ? bits_.Header() : std::string(); }

  std::string Read(const uint8_t* h, std::vector<Hit>* hits) const {
    hits->clear();
    const uint8_t type = h[0];
    if (type >= 0x90 && type <= 0x9F) {
      Hit x;
      x.doc = BE24(h + 1);
      x.field = static_cast<uint16_t>(((h[4] & 0x0F) << 12) | (h[5] << 4) | (h[6] >> 4));
      x.sentence = h[7];
      x.word = h[8];
      hits->push_back(x);
      return {};
    }
    if (type >= 0xA0 && type <= 0xAF) {
      Hit a, b;
      a.doc = b.doc = BE24(h + 1);
      a.field = static_cast<uint16_t>(((h[4] & 0x0F) << 1) | (h[5] >> 7));
      a.sentence = static_cast<uint8_t>((h[5] >> 1) & 0x3F);
      a.word = static_cast<uint8_t>(((h[5] & 1) << 4) | (h[6] >> 4));
      b.field = static_cast<uint16_t>(h[7] >> 3);
      b.sentence = static_cast<uint8_t>(((h[7] & 7) << 3) | (h[8] >> 5));
      b.word = static_cast<uint8_t>(h[8] & 0x1F);
      hits->push_back(a);
      hits->push_back(b);
      return {};
    }
    if (!KnownEntry(h)) return "unknown postings type " + std::to_string(type);
    bool empty = (h[6] & 0xF0) == 0;
    for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9})
      if (h[i]) empty = false;
    if (empty) return {};
    const uint64_t offset = (uint64_t(h[0] & 0x7F) << 24) | BE24(h + 1);
    const uint32_t docs = (uint32_t(h[4]) << 12) | (uint32_t(h[5]) << 4) | (h[6] >> 4) | (uint32_t(h[7] >> 7) << 20);
    const uint32_t occurrences = docs + ((uint32_t(h[7] & 0x7F) << 16) | (uint32_t(h[8]) << 8) | h[9]);
    if (new_style()) {
      if (occurrences > inv_.size() * 8) return "more postings than the inverted file can hold";
      return bits_.Read(offset, occurrences, docs, hits);
    }
    const auto* p = reinterpret_cast<const uint8_t*>(inv_.data());
    const uint64_t size = inv_.size();
    if (offset + 2 > size || p[offset] != 0x02 || p[offset + 1] != 0x00)
      return "postings at " + std::to_string(offset) + " do not begin as they must";
    uint64_t at = offset + 2;
    for (;;) {
      if (at + 2 > size) return "postings at " + std::to_string(offset) + " run past the end of the file";
      const uint32_t length = (uint32_t(p[at]) << 8) | p[at + 1];
      if (length == 0) break;  // the six zero bytes that end the list
      if (length < 4 || length > 16384 || at + length > size)
        return "bad postings group length at " + std::to_string(at);
      const uint32_t window = (uint32_t(p[at + 2]) << 16) | (uint32_t(p[at + 3] >> 2) << 10);
      uint64_t i = at + 4;
      const uint64_t end = at + length;
      while (i < end) {
        Hit x;
        if (p[i] & 0x80) {
          if (i + 4 > end) return "a postings entry runs past its group at " + std::to_string(i);
          x.doc = window | (uint32_t(p[i] & 3) << 8) | p[i + 1];
          x.field = static_cast<uint16_t>(p[i + 2] >> 3);
          x.sentence = static_cast<uint8_t>(((p[i + 2] & 7) << 3) | (p[i + 3] >> 5));
          x.word = static_cast<uint8_t>(p[i + 3] & 0x1F);
          i += 4;
        } else {
          if (i + 6 > end) return "a postings entry runs past its group at " + std::to_string(i);
          x.doc = window | (uint32_t(p[i] & 3) << 8) | p[i + 1];
          x.field = static_cast<uint16_t>((p[i + 2] << 8) | p[i + 3]);
          x.sentence = p[i + 4];
          x.word = p[i + 5];
          i += 6;
        }
        hits->push_back(x);
        if (hits->size() > occurrences) return "more postings than the dictionary counts";
      }
      at = end;
    }
    if (hits->size() != occurrences) return "fewer postings than the dictionary counts";
    return {};
  }

 private:
  const std::string& inv_;
  mutable BitPostings bits_;
};

}  // namespace

struct Database::Readers {
  Config config;
  std::vector<unsigned char> index_memory, text_memory;
  TextIndex* index = nullptr;
  TxtFile* text = nullptr;
  ~Readers() {
    if (text) {
      text->DeActivate();
      text->Destroy();
    }
    if (index) {
      index->DeActivate();
      index->Destroy();
    }
    ConfigDeActivate(&config);
    ConfigDestroy(&config);
  }
};

namespace {

}  // namespace

void Database::SetOpenedHook(void (*hook)(const std::string& path)) { gOpenedHook = hook; }

Database::Database(const DatabaseEntry& entry) : entry_(entry) {}
Database::~Database() {
  if (text_fd_ >= 0) ::close(text_fd_);
  if (index_fd_ >= 0) ::close(index_fd_);
}

std::unique_ptr<Database> Database::Load(const DatabaseEntry& entry, std::string* error) {
  std::unique_ptr<Database> db(new Database(entry));
  std::string control = entry.control;
  std::string err;
  std::vector<std::string> names, done;  // the files read as one unit; the notes for the log
  if (control.empty()) err = "no control file is configured";
  else if (IsDirectory(control)) err = FindControl(control, &control, &done);
  std::map<std::string, std::string> files;
  if (err.empty()) err = ReadControl(control, &files);
  for (const char* key : kServedTags)
    if (err.empty() && !files.count(key)) err = control + ": names no " + key + " file";
  if (err.empty()) {
    // The files are read as one unit: a commit that a killed build tool left is finished first
    // and a live one waited for, and a read during which a build put its outputs in place is
    // made again, so that the files read are all old or all new, never a mix.
    // The files must be of one build (lib/dbfiles/buildmark.h): a server started while a
    // build runs, or after one that stopped half way, refuses them rather than serve
    // dictionaries of other records' text.
    std::vector<std::string> served;
    for (const char* key : kServedTags) served.push_back(files[key]);
    for (const auto& [key, file] : files) names.push_back(file);
    for (const std::string& file : served) names.push_back(dbfiles::BuildMarkOf(file));
    std::string loaded;
    auto load = [&] {
      db.reset(new Database(entry));
      dbfiles::BuildFiles build;
      for (auto [tag, name] : {std::pair{"FTR", &build.ftr}, {"TXT", &build.txt}, {"TXI", &build.txi},
                               {"OFW", &build.ofw}, {"OLT", &build.olt}, {"SFW", &build.sfw}, {"SLT", &build.slt},
                               {"FTD", &build.ftd}, {"LTD", &build.ltd}, {"INV", &build.inv}})
        if (const auto it = files.find(tag); it != files.end()) *name = it->second;
      const dbfiles::BuildVerdict verdict = dbfiles::JudgeBuild(build, dbfiles::BuildUse::kServe);
      for (const std::string& line : verdict.notes)
        if (std::find(done.begin(), done.end(), line) == done.end()) done.push_back(line);
      loaded = verdict.refusal;
      if (!loaded.empty()) return;
      loaded = db->LoadFeatures(files["FTR"]);
      // The records first: a bit-packed inverted file's bitmaps count from the first one.
      if (loaded.empty()) loaded = db->OpenRecords(files["TXI"], files["TXT"]);
      if (loaded.empty()) {
        std::string inverted;
        loaded = ReadServed(files["INV"], &inverted);
        if (loaded.empty()) loaded = db->LoadDictionary(files["FTD"], files["INV"], inverted, false);
        if (loaded.empty()) loaded = db->LoadDictionary(files["LTD"], files["INV"], inverted, true);
      }
    };
    err = PlatformReadUnit(names, load, &done, &err) ? loaded : control + ": " + err;
  }
  for (const std::string& line : done) std::fprintf(stderr, "kuvserver: database %s: %s\n", entry.id.c_str(), line.c_str());
  if (!err.empty()) {
    *error = "database " + entry.id + ": " + err;
    return nullptr;
  }
  return db;
}

std::string Database::LoadFeatures(const std::string& path) {
  std::string data;
  if (std::string why = ReadServed(path, &data); !why.empty()) return why;
  const auto* p = reinterpret_cast<const uint8_t*>(data.data());
  const size_t size = data.size();
  const std::string bad = path + ": not a feature file (";
  if (size < 50) return bad + "shorter than its header)";
  field_short_label_ = FixedText(p, 10);
  field_long_label_ = FixedText(p + 10, 12);
  record_long_label_ = FixedText(p + 22, 12);
  record_short_label_ = FixedText(p + 34, 4);
  const uint32_t offsets = LE16(p + 38);  // stopwords + 1
  const uint32_t n = p[40];
  flags_ = p[41];
  downward_ = p[42] == 255;
  const uint32_t m = p[43];
  const std::string super_name = FixedText(p + 46, 4);
  if (offsets == 0) return bad + "no stopword table)";
  size_t at = 50;
  if (at + 2 * offsets + 12 * n + 6 * m > size) return bad + "tables run past its end)";
  std::vector<uint16_t> stop(offsets);
  for (uint32_t i = 0; i < offsets; ++i) stop[i] = LE16(p + at + 2 * i);
  at += 2 * offsets;
  const size_t records_at = at;
  const size_t members_at = records_at + 12 * n;
  const size_t stops_at = members_at + 6 * m;
  const uint32_t stop_length = stop[offsets - 1];
  if (stops_at + stop_length > size) return bad + "stopword text runs past its end)";
  const size_t pool_at = stops_at + stop_length;
  // Every field record has its long name in the pool, each ended by a zero byte: a file cut
  // short within them is refused, not served with names missing.
  size_t names = 0;
  for (size_t at = pool_at; at < size && names < n; ++at)
    if (p[at] == 0) ++names;
  if (names < n)
    return bad + "cut short: it holds " + std::to_string(names) + " of the long names of its " + std::to_string(n) +
           " field records whole)";
  const bool packed = !(flags_ & 0x10);
  std::vector<std::string> stored;
  for (uint32_t i = 0; i + 1 < offsets; ++i) {
    if (stop[i] > stop[i + 1] || stop[i + 1] > stop_length) return bad + "stopword offsets out of order)";
    std::string word;
    if (packed) {
      if (!Unpack(p + stops_at + stop[i], stop[i + 1] - stop[i], &word)) return bad + "a stopword is not packed)";
    } else {
      word.assign(reinterpret_cast<const char*>(p + stops_at + stop[i]), stop[i + 1] - stop[i]);
    }
    stopwords_.push_back(UpperAscii(word));
    stored.push_back(std::move(word));
  }
  std::sort(stopwords_.begin(), stopwords_.end());
  stop_list_ = indexwords::StopList(stored, packed);

  std::vector<uint16_t> seen;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = p + records_at + 12 * i;
    FieldDef f;
    f.name = FixedText(r, 4);
    f.low = LE16(r + 4);
    f.high = LE16(r + 6);
    f.flags_a = r[10];
    f.flags_b = r[11];
    // The long-name reference: pool offset + stopword text + 12 per member + 20 per record
    // from this one to the end - 16, kept to 16 bits.
    const uint32_t reference = LE16(r + 8);
    const uint32_t pool_offset = (reference + 16u - stop_length - 12u * m - 20u * (n - i)) & 0xFFFFu;
    if (pool_at + pool_offset < size) {
      const char* s = reinterpret_cast<const char*>(p + pool_at + pool_offset);
      f.long_name.assign(s, strnlen(s, size - pool_at - pool_offset));
    }
    // A record whose range is one number not seen before is that field; others are pseudo
    // fields over a range.
    const bool single = f.low == f.high || (f.high == 32767 && f.low != 0);
    if (single && std::find(seen.begin(), seen.end(), f.low) == seen.end()) {
      seen.push_back(f.low);
    } else {
      f.kind = FieldDef::kPseudo;
    }
    if (f.name.empty()) return bad + "a field without a name)";
    fields_.push_back(f);
  }
  if (m > 0) {
    FieldDef s;
    s.kind = FieldDef::kSuper;
    s.name = super_name;
    s.long_name = super_name;
    s.flags_b = 0x01;
    for (uint32_t i = 0; i < m; ++i) {
      const uint8_t* r = p + members_at + 6 * i;
      const uint16_t low = LE16(r), high = LE16(r + 2);
      if (high == kLastStructure && low < kFirstStructure) {  // a full-text member
        s.members.push_back(low);
        s.structures = true;
        continue;
      }
      for (uint32_t k = low; k <= high && k < 32768 && s.members.size() < 1024; ++k)
        s.members.push_back(static_cast<uint16_t>(k));
    }
    fields_.push_back(s);
  }
  return {};
}

std::string Database::LoadDictionary(const std::string& path, const std::string& inverted_path,
                                     const std::string& inverted, bool limit) {
  // Opened once, by the rule; the tree reads what was checked (through /proc/self/fd).
  int fd = -1;
  if (std::string why = OpenServed(path, &fd); !why.empty()) return why;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string data;
  if (std::string why = ReadAll(fd, path, &data); !why.empty()) return why;
  std::vector<Term>& terms = limit ? limit_ : free_;
  if (data.empty()) return {};  // a dictionary of no words
  if (data.size() % 2048) return path + ": not a dictionary (its size is not a multiple of 2,048)";
  PostingsReader postings(inverted, records_.empty() ? 1 : records_.front(), static_cast<uint32_t>(records_.size()));
  if (std::string bad = postings.Start(); !bad.empty()) return inverted_path + ": " + bad;
  const std::string checked = "/proc/self/fd/" + std::to_string(fd);
  std::vector<unsigned char> memory(StndBtreeSize() + 16);
  void* aligned = memory.data() + (16 - reinterpret_cast<uintptr_t>(memory.data()) % 16) % 16;
  // A database of unpacked words (feature flag 0x10) keeps its keys as plain bytes.
  const bool plain = flags_ & 0x10;
  const int mode = limit ? cBTREE_FIELDED : cBTREE_WORDS;
  Access* tree = plain ? StndBtreeUncompressedPtrCreate(aligned, checked.c_str(), mode)
                       : StndBtreePtrCreate(aligned, checked.c_str(), mode);
  tree->Activate();
  std::string err;
  // The limit tree walks one field at a time: every field number the feature file has.
  std::vector<int> walks{-1};
  if (limit) {
    walks.clear();
    for (const FieldDef& f : fields_)
      if (f.kind == FieldDef::kField) walks.push_back(f.low);
  }
  for (int field : walks) {
    if (field >= 0) tree->SetField(static_cast<uint16_t>(field));
    BtreeResult r;
    for (bool ok = tree->First(&r); ok && err.empty(); ok = tree->Next(&r)) {
      Term t;
      std::string key(r.key, static_cast<size_t>(std::clamp(r.length, 0, 159)));
      if (limit) {
        if (key.size() < 5) {
          err = path + ": a limit key without its field";
          break;
        }
        t.field = static_cast<uint16_t>(std::atoi(key.substr(0, 5).c_str()));
        key.erase(0, 5);
      }
      t.text = plain ? AsPacked(key) : UpperAscii(key);
      if (std::string bad = postings.Read(r.entry + 1, &t.hits); !bad.empty()) {
        // An entry of a kind nobody knows is the dictionary's fault; postings that do not read
        // (a file cut short, say) are the inverted file's.
        err = PostingsReader::KnownEntry(r.entry + 1)
                  ? inverted_path + ": the postings of word \"" + t.text + "\" in " + path + ": " + bad
                  : path + ": word \"" + t.text + "\": " + bad;
      }
      if (limit)
        for (Hit& h : t.hits) h.field = t.field;  // limit postings may leave the field unknown
      std::sort(t.hits.begin(), t.hits.end());
      terms.push_back(std::move(t));
    }
  }
  tree->DeActivate();
  tree->Destroy();
  if (!err.empty()) return err;
  std::sort(terms.begin(), terms.end(), [](const Term& a, const Term& b) {
    return a.field != b.field ? a.field < b.field : a.text < b.text;
  });
  if (plain) MergeEqualTerms(&terms);
  return {};
}

std::string Database::OpenRecords(const std::string& index, const std::string& text) {
  // The index and the text are opened once, by the rule, and the record readers open what was
  // checked (through /proc/self/fd), never the names again.
  if (std::string why = OpenServed(index, &index_fd_); !why.empty()) return why;
  std::string txi;
  if (std::string why = ReadAll(index_fd_, index, &txi); !why.empty()) return why;
  if (txi.size() < 8 || txi.size() % 4) return index + ": not a text index";
  struct stat text_st {};
  // Held open for the full-text units, so that they come from the text file read with the
  // rest of the database whatever is put in its place later.
  if (std::string why = OpenServed(text, &text_fd_, &text_st); !why.empty()) return why;
  if (text_st.st_size == 0) return text + ": cannot be read: the file is empty";
  // The index's first word is the size of the text it indexes: a text or index put back
  // from another build without its mark would give other records, or none. A text cut short
  // (a disk that filled, a copy that stopped) whose entries up to the cut name record
  // directories in order is served up to the cut.
  if (const std::string why = TextNotOfIndex(txi, text_fd_, static_cast<uint64_t>(text_st.st_size)); !why.empty())
    return index + " does not match the record text " + text + ": " + why +
           ": put back the record text and index of one build (with their marks: cp -p), or rebuild the database "
           "with kuvzsift CTL C, then kuvztravo for OFW and OLT and kuvzyub";
  const uint32_t count = static_cast<uint32_t>(txi.size() / 4 - 1);
  text_path_ = text;
  index_path_ = index;
  for (size_t at = 0; at < txi.size(); at += 4)
    directories_.push_back(BE32(reinterpret_cast<const uint8_t*>(txi.data()) + at));
  readers_ = std::make_unique<Readers>();
  ConfigPtrCreate(&readers_->config);
  ConfigActivate(&readers_->config);
  const std::string index_open = "/proc/self/fd/" + std::to_string(index_fd_);
  const std::string text_open = "/proc/self/fd/" + std::to_string(text_fd_);
  ConfigStoreItem(&readers_->config, ":20", index_open.c_str(), static_cast<uint32_t>(index_open.size() + 1));
  if (downward_) ConfigStoreNumericValue(&readers_->config, ":55", 1);
  readers_->index_memory.resize(TextIndexSize() + 16);
  readers_->text_memory.resize(TxtFileSize() + 16);
  auto aligned = [](std::vector<unsigned char>& m) {
    return m.data() + (16 - reinterpret_cast<uintptr_t>(m.data()) % 16) % 16;
  };
  readers_->index = TextIndexPtrCreate(aligned(readers_->index_memory), &readers_->config, false);
  readers_->index->Activate();
  readers_->text = TxtFilePtrCreate(aligned(readers_->text_memory), text_open.c_str());
  readers_->text->Activate();
  const int32_t low = ConfigGetNumericValue(&readers_->config, "D54", downward_ ? int32_t(0xFFFFFF - count) : 1);
  for (uint32_t i = 0; i < count; ++i) records_.push_back(static_cast<uint32_t>(low) + i);
  return {};
}

const FieldDef* Database::FindField(const std::string& name) const {
  const std::string upper = UpperAscii(name);
  for (const FieldDef& f : fields_)
    if (UpperAscii(f.name) == upper) return &f;
  return nullptr;
}

std::string Database::FieldName(uint16_t field) const {
  if (field >= kFirstStructure && full_text()) return "#" + std::to_string(field);
  for (const FieldDef& f : fields_)
    if (f.kind == FieldDef::kField && f.low == field) return f.name;
  return {};
}

bool Database::IsStopword(const std::string& word) const { return stop_list_.Has(word); }

bool Database::HasRecord(uint32_t doc) const {
  return !records_.empty() && doc >= records_.front() && doc <= records_.back();
}

bool Database::ReadRecord(uint32_t doc, std::vector<RecordPart>* parts, std::string* error) const {
  parts->clear();
  if (!HasRecord(doc)) {
    *error = "no record " + std::to_string(doc);
    return false;
  }
  for (const CachedRecord& r : cache_)
    if (r.filled && r.doc == doc) {
      *parts = r.parts;
      return true;
    }
  uint32_t size = 0;
  bool hint = false;
  const uint32_t offset = readers_->index->GetRecord(doc, &size, &hint);
  if (!readers_->text->LoadRecord(offset, size)) {
    *error = "the text of record " + std::to_string(doc) + " cannot be read: " + TextFault(offset);
    return false;
  }
  std::vector<uint16_t> numbers;
  for (const FieldDef& f : fields_)
    if (f.kind == FieldDef::kField) numbers.push_back(f.low);
  std::sort(numbers.begin(), numbers.end());
  for (uint16_t number : numbers) {
    uint32_t length = 0;
    mmHandle h = readers_->text->GetFieldText(number, &length);
    if (h == mmHNULL) continue;
    RecordPart part;
    part.field = number;
    part.name = FieldName(number);
    // The reader's handle is paged past the array footprint: copied out, never locked whole.
    part.raw.resize(length);
    mmGet(part.raw.data(), h, 0, length);
    mmFree(h);
    parts->push_back(std::move(part));
  }
  if (full_text() && !downward_) {
    if (std::string bad = ReadUnit(doc, parts); !bad.empty()) {
      *error = "the full-text unit of record " + std::to_string(doc) + " " + bad;
      return false;
    }
  }
  if (cache_.size() < kCachedRecords) cache_.resize(kCachedRecords);
  cache_[cache_next_] = CachedRecord{true, doc, *parts};
  cache_next_ = (cache_next_ + 1) % kCachedRecords;
  return true;
}

// Why the record directory that the text index puts at `offset` cannot be read: the text
// file is missing, cut (the directory runs past its end), or holds no directory there.
std::string Database::TextFault(uint32_t offset) const {
  struct stat st;
  if (fstat(text_fd_, &st) != 0) return text_path_ + ": " + std::strerror(errno);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t end = uint64_t(offset) + 6;  // the directory's length and text start, then its pairs
  std::string head;
  if (ReadRange(text_fd_, offset, uint64_t(offset) + 2, &head))
    end += (uint32_t(uint8_t(head[0])) << 8) | uint8_t(head[1]);
  if (end > size)
    return text_path_ + " is cut: it holds " + std::to_string(size) + " bytes, the record's directory (at byte " +
           std::to_string(offset) + " by " + index_path_ + ") ends at byte " + std::to_string(end);
  return text_path_ + " holds no valid record directory at byte " + std::to_string(offset) + ", where " + index_path_ +
         " puts one";
}

// A record's full-text unit lies between its directory and the next record (the end of the
// file for the last): zero bytes up to a multiple of 4, the section tree (lists of 16-byte
// nodes, little-endian, offsets from the record start R), zero bytes up to a multiple of 4,
// the offset table (the element count, then each element's offset from the table's start)
// and the elements, each 0x05, its two-character code and its text. Nothing there: no unit.
// Every offset is checked against the unit's bytes.
std::string Database::ReadUnit(uint32_t doc, std::vector<RecordPart>* parts) const {
  const size_t k = doc - records_.front() + 1;
  if (k >= directories_.size()) return "has no entry in the text index";
  std::string head;
  const uint64_t dir = directories_[k];
  if (!ReadRange(text_fd_, dir, dir + 6, &head)) return "lies outside the text file";
  const auto* hp = reinterpret_cast<const uint8_t*>(head.data());
  const uint64_t record = BE32(hp + 2);
  const uint64_t start = dir + ((uint32_t(hp[0]) << 8) | hp[1]) + 10;
  uint64_t end = directories_[0];
  if (k + 1 < directories_.size()) {
    std::string next;
    if (!ReadRange(text_fd_, directories_[k + 1], directories_[k + 1] + 6, &next))
      return "is followed by a record outside the text file";
    end = BE32(reinterpret_cast<const uint8_t*>(next.data()) + 2);
  }
  if (end <= start) return {};
  if (end - start > (64u << 20)) return "is larger than 64 MiB";
  std::string bytes;
  if (!ReadRange(text_fd_, start, end, &bytes)) return "runs past the end of the text file";
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint64_t size = bytes.size();
  // Offsets from here on are into `bytes`.
  uint64_t at = (4 - start % 4) % 4;
  if (std::all_of(bytes.begin(), bytes.end(), [](char ch) { return ch == 0; })) return {};
  if (at + 16 > size) return "is cut short";
  if (record > start) return "starts before its record";
  // An offset from the record start R is at R + offset - start in `bytes`.
  const uint64_t base = start - record;
  auto from_record = [&](uint64_t offset, uint64_t* out) {
    if (offset < base) return false;
    *out = offset - base;
    return *out < size;
  };
  // The section tree: walk its lists from the root; the tree ends after its last list or text.
  uint64_t tree_end = at;
  std::vector<uint64_t> lists{at};
  std::set<uint64_t> seen;
  while (!lists.empty()) {
    const uint64_t list = lists.back();
    lists.pop_back();
    if (!seen.insert(list).second) return "has a section tree that loops";
    if (list + 16 > size) return "has a section list outside the unit";
    const uint64_t nodes = LE32(p + list);
    if (nodes > (size - list) / 16 - 1) return "has a section list longer than the unit";
    tree_end = std::max(tree_end, list + 16 * (nodes + 1));
    for (uint64_t i = 1; i <= nodes; ++i) {
      const uint8_t* node = p + list + 16 * i;
      if (const uint32_t text = LE32(node); text != 0) {
        uint64_t t = 0;
        if (!from_record(uint64_t(text) - 1, &t)) return "has a section heading outside the unit";
        const void* zero = std::memchr(p + t, 0, size - t);
        if (!zero) return "has a section heading without its end";
        tree_end = std::max(tree_end, static_cast<uint64_t>(static_cast<const uint8_t*>(zero) - p) + 1);
      }
      if (const uint32_t child = LE32(node + 12); child != 0) {
        uint64_t c = 0;
        if (!from_record(child, &c) || c % 4 != at % 4) return "has a section list outside the unit";
        lists.push_back(c);
      }
    }
  }
  // The offset table and the elements.
  const uint64_t table = tree_end + (4 - (start + tree_end) % 4) % 4;
  if (table + 4 > size) return "has no offset table";
  const uint64_t count = LE32(p + table);
  if (count > kLastStructure - kFirstStructure + 1 || 4 + 4 * count > size - table) return "has an offset table longer than the unit";
  std::vector<uint64_t> offsets;
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t offset = LE32(p + table + 4 + 4 * i);
    if (offset < 4 + 4 * count || offset + 3 > size - table || (!offsets.empty() && offset < offsets.back() + 3))
      return "has element offsets out of order";
    offsets.push_back(offset);
  }
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t from = table + offsets[i];
    const uint64_t to = i + 1 < count ? table + offsets[i + 1] : size;
    if (p[from] != 0x05) return "has an element that does not begin as it must";
    RecordPart part;
    part.field = static_cast<uint16_t>(kFirstStructure + i);
    part.name = "#" + std::to_string(part.field);
    part.code.assign(reinterpret_cast<const char*>(p + from + 1), 2);
    part.raw.assign(reinterpret_cast<const char*>(p + from + 3), to - from - 3);
    parts->push_back(std::move(part));
  }
  return {};
}

}  // namespace kuvserver
