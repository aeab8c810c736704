#include "lib/dbfiles/buildmark.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "lib/platform/safepath.h"
#include "lib/platform/users.h"

namespace dbfiles {

namespace {

constexpr const char *kMagic = "kuvzbuild";
constexpr size_t kMarkMax = 256;  // a mark is one short line

std::string Stamp(const struct stat &st) {
  return std::to_string(static_cast<long long>(st.st_size)) + " " + std::to_string(static_cast<long long>(st.st_mtim.tv_sec)) +
         " " + std::to_string(static_cast<long>(st.st_mtim.tv_nsec));
}

bool IsId(const std::string &id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// "a, b and c"
std::string Listed(const std::vector<std::string> &names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

std::string BuildMarkOf(const std::string &file) { return file + kBuildMarkSuffix; }

std::string NewBuildId() {
  unsigned char bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof bytes) {  // no random source: the time and the process tell builds apart
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    const unsigned long long v = (static_cast<unsigned long long>(ts.tv_sec) << 32) ^ static_cast<unsigned long long>(ts.tv_nsec) ^
                                 (static_cast<unsigned long long>(getpid()) << 48);
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::string FeatureFileId(const std::string &bytes) {
  unsigned long long h = 0xcbf29ce484222325ULL;  // FNV-1a, 64 bits
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  static const char kHex[] = "0123456789abcdef";
  std::string id(16, '0');
  for (int i = 15; i >= 0; --i, h >>= 4) id[static_cast<size_t>(i)] = kHex[h & 15];
  return id;
}

std::string FeatureFileIdOf(const std::string &path, bool turned) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  std::string bytes;
  char buf[8192];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (turned && bytes.size() > 42) bytes[42] = static_cast<char>(bytes[42] & ~2);
  return ok ? FeatureFileId(bytes) : std::string();
}

bool FeatureFileOfText(const std::string &ftr, const std::string &build, const std::string &textFtr) {
  const BuildMark m = ReadBuildMark(ftr);
  if (!build.empty() && m.state == BuildMark::kGood && m.build == build) return true;
  return !textFtr.empty() && FeatureFileIdOf(ftr) == textFtr;
}

bool BuildMarkText(const std::string &file, const std::string &build, const std::string &tool, std::string *text,
                   std::string *error, const std::string &ftr) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    *error = file + ": cannot be looked at for its build mark: " + std::strerror(errno);
    return false;
  }
  *text = std::string(kMagic) + " 1 " + build + " " + tool + " " + Stamp(st) + (ftr.empty() ? "" : " ftr=" + ftr) + "\n";
  return true;
}

namespace {

// What another user made at a mark's name in a sticky folder is no mark: the file carries none.
BuildMark PassedOver(const std::string &path, const struct stat &st) {
  BuildMark m;
  m.why = "passed over " + path + ", made by " + PlatformUserText(st.st_uid) +
          " in a sticky folder: it is no build mark of " + PlatformUserText(::geteuid()) + "'s";
  return m;
}

}  // namespace

BuildMark ReadBuildMark(const std::string &file) {
  BuildMark m;
  const std::string path = BuildMarkOf(file);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) {
    // A mark moved with its file to another disk and linked back, as the file is: a link of
    // the running user's or root's is followed, another user's is not.
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && PlatformPlantedEntry(path, link)) return PassedOver(path, link);
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0 && link.st_uid != ::geteuid()) {
      m.state = BuildMark::kBad;
      m.why = path + ": it is a symbolic link made by " + PlatformUserText(link.st_uid) + ", not by " +
              (::geteuid() == 0 ? std::string("root") : "root or " + PlatformUserName(::geteuid())) +
              ": it is not followed; remove it, or put the mark in place of the link";
      return m;
    }
    // Where it leads is checked by the path rule, and what was checked is opened.
    SafePath r = PlatformSafeRead(path);
    if (!r.ok() && r.fault != OwnFileFault::missing) {
      PlatformSafeClose(r);
      m.state = BuildMark::kBad;
      m.why = path + ": " + r.why;
      return m;
    }
    fd = r.fd;
    r.fd = -1;
    PlatformSafeClose(r);
    if (fd < 0) errno = ENOENT;
  }
  if (fd < 0) {
    if (errno == ENOENT) return m;
    m.state = BuildMark::kBad;
    m.why = path + ": " + std::strerror(errno);
    return m;
  }
  char buf[kMarkMax + 1];
  ssize_t n;
  do n = ::read(fd, buf, sizeof buf);
  while (n < 0 && errno == EINTR);
  const int readError = errno;
  struct stat mark {};
  const bool regular = ::fstat(fd, &mark) == 0 && S_ISREG(mark.st_mode);
  ::close(fd);
  if (PlatformPlantedEntry(path, mark)) return PassedOver(path, mark);
  m.state = BuildMark::kBad;
  if (n < 0 || !regular) {
    m.why = path + ": " + (n < 0 ? std::strerror(readError) : "not a regular file");
    return m;
  }
  const std::string text(buf, static_cast<size_t>(n));
  std::istringstream in(text);
  std::string magic, version, build, tool;
  long long size = -1, sec = -1;
  long nsec = -1;
  std::string ftr, rest;
  if (static_cast<size_t>(n) > kMarkMax || text.empty() || text.back() != '\n' || text.find('\n') + 1 != text.size() ||
      !(in >> magic >> version >> build >> tool >> size >> sec >> nsec) || ((in >> ftr) && !ftr.starts_with("ftr=")) ||
      (in >> rest) || (!ftr.empty() && !IsId(ftr.substr(4))) || magic != kMagic ||
      version != "1" || !IsId(build) || size < 0 || nsec < 0 || nsec > 999999999) {
    m.why = path + ": not a build mark";
    return m;
  }
  m.build = build;
  m.tool = tool;
  if (!ftr.empty()) m.ftr = ftr.substr(4);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    m.state = errno == ENOENT ? BuildMark::kNone : BuildMark::kStale;
    return m;
  }
  m.state = Stamp(st) == std::to_string(size) + " " + std::to_string(sec) + " " + std::to_string(nsec) ? BuildMark::kGood
                                                                                                        : BuildMark::kStale;
  return m;
}

std::string DifferentBuilds(const std::vector<std::string> &files, std::string *build, std::vector<std::string> *notes) {
  struct Group {
    std::string build;
    std::vector<std::string> tools, files;
  };
  std::vector<Group> groups;
  std::vector<std::string> unmarked, bad;
  for (const std::string &f : files) {
    const BuildMark m = ReadBuildMark(f);
    switch (m.state) {
      case BuildMark::kNone:
        unmarked.push_back(f);
        if (notes && !m.why.empty()) notes->push_back(m.why);
        break;
      case BuildMark::kStale: break;  // put in place by other means than the tools: taken as it is
      case BuildMark::kBad: bad.push_back(m.why); break;
      case BuildMark::kGood: {
        Group *g = nullptr;
        for (Group &o : groups)
          if (o.build == m.build) g = &o;
        if (!g) g = &groups.emplace_back(Group{m.build, {}, {}});
        g->files.push_back(f);
        if (std::find(g->tools.begin(), g->tools.end(), m.tool) == g->tools.end()) g->tools.push_back(m.tool);
        break;
      }
    }
  }
  if (build) build->clear();
  if (bad.empty() && groups.empty()) return {};
  if (bad.empty() && groups.size() == 1 && unmarked.empty()) {
    if (build) *build = groups.front().build;
    return {};
  }
  std::vector<std::string> parts;
  for (const Group &g : groups)
    parts.push_back(Listed(g.files) + (g.files.size() == 1 ? " is" : " are") + " of build " + g.build + " (written by " +
                    Listed(g.tools) + ")");
  if (!unmarked.empty()) parts.push_back(Listed(unmarked) + (unmarked.size() == 1 ? " carries" : " carry") + " no build mark");
  for (const std::string &why : bad) parts.push_back("the build mark " + why);
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "; " : "") + parts[i];
  return out;
}

}  // namespace dbfiles
