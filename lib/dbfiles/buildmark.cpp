#include "lib/dbfiles/buildmark.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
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

// Whether the link `mark` and the link `file` are one owner's and lead into one folder.
bool LinkedBackWithItsFile(const std::string &mark, const std::string &file) {
  struct stat m {}, f {};
  if (::lstat(mark.c_str(), &m) != 0 || ::lstat(file.c_str(), &f) != 0 || !S_ISLNK(m.st_mode) || !S_ISLNK(f.st_mode) ||
      m.st_uid != f.st_uid)
    return false;
  char *to = ::realpath(mark.c_str(), nullptr), *of = ::realpath(file.c_str(), nullptr);
  const auto folder = [](const char *p) { return std::string(p, std::strrchr(p, '/') - p); };
  const bool beside = to && of && folder(to) == folder(of);
  std::free(to);
  std::free(of);
  return beside;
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
  // A mark moved with its file to another disk and linked back as the file is (the same
  // owner's link, to the folder the file's link leads to) is read by the rule of its file:
  // as the file is, through its link, whoever keeps that folder and however its mode came.
  if (fd < 0 && errno == ELOOP && LinkedBackWithItsFile(path, file))
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) {
    // A mark moved with its file to another disk and linked back, as the file is: a link of
    // the running user's or root's is followed, another user's is not.
    struct stat link {};
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && PlatformPlantedEntry(path, link)) return PassedOver(path, link);
    if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != 0 && link.st_uid != ::geteuid()) {
      m.state = BuildMark::kBad;
      m.why = path + ": it is a symbolic link made by " + PlatformUserText(link.st_uid) + ", not by " +
              (::geteuid() == 0 ? std::string("root") : "root or " + PlatformUserName(::geteuid())) +
              ": it is not followed";
      return m;
    }
    // Where it leads is checked by the path rule, and what was checked is opened.
    std::string refused;
    fd = PlatformSafeReadFd(path, &refused);
    if (!refused.empty()) {
      m.state = BuildMark::kBad;
      m.why = path + ": " + refused;
      return m;
    }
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
  m.sec = sec;
  m.nsec = nsec;
  if (!ftr.empty()) m.ftr = ftr.substr(4);
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) {
    m.state = errno == ENOENT ? BuildMark::kNone : BuildMark::kStale;
    return m;
  }
  m.state = Stamp(st) == std::to_string(size) + " " + std::to_string(sec) + " " + std::to_string(nsec) ? BuildMark::kGood
                                                                                                        : BuildMark::kStale;
  m.otherSize = m.state == BuildMark::kStale && static_cast<long long>(st.st_size) != size;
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

namespace {

constexpr const char *kRebuild =
    "rebuild the database with kuvzsift CTL C, then kuvztravo for OFW and OLT and kuvzyub";
constexpr const char *kSort = "sort the word files of that build with kuvztravo (OFW to SFW, OLT to SLT) and run kuvzyub again";
constexpr const char *kJoin =
    "join the earlier sorted words with the new records' ones first (cat SFW ADD.ofw > OFW and cat SLT ADD.olt > OLT, "
    "ADD.ofw and ADD.olt the word files the append wrote), then sort them with kuvztravo (OFW to SFW, OLT to SLT) "
    "and run kuvzyub again; without the append's word files, put back the files kept before the append and append "
    "again";

bool Good(const BuildMark &m, const std::string &build) { return m.state == BuildMark::kGood && m.build == build; }

// Bit 1 of byte 42 of the feature file `path`: numbered downward as the analyser wrote it.
bool NumberedDownward(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  unsigned char byte = 0;
  const bool read = ::pread(fd, &byte, 1, 42) == 1;
  ::close(fd);
  return read && (byte & 2) != 0;
}

struct WordsJudged {
  std::vector<std::string> faults;  // one for each word file not of the build
  bool joinMissing = false;         // an append's new words were not joined with the earlier ones
  bool allOfBuild = true;           // every word file carries a good mark of the build
};

// The sorted word files against the build of the record text: of it, or taken as they stand
// (no mark, while the unsorted file they would come from is not of this build: words joined
// by hand for an append), or not (of another build, changed since, or not sorted from the
// build's own words).
WordsJudged JudgeWords(const BuildFiles &f, const std::string &build, std::vector<std::string> *taken) {
  WordsJudged j;
  const std::pair<const std::string *, const std::string *> pairs[] = {{&f.sfw, &f.ofw}, {&f.slt, &f.olt}};
  for (const auto &[sorted, unsorted] : pairs) {
    if (sorted->empty()) continue;
    const BuildMark m = ReadBuildMark(*sorted);
    const BuildMark u = unsorted->empty() ? BuildMark{} : ReadBuildMark(*unsorted);
    if (Good(m, build)) continue;
    j.allOfBuild = false;
    if (m.state == BuildMark::kGood && u.build != build && Good(u, m.build)) {
      j.faults.push_back(*sorted + " is of build " + m.build + " (written by " + m.tool + "), and so is " + *unsorted +
                         ": the record text was added to since (kuvzsift CTL A) and the new records' words were not "
                         "joined with these");
      j.joinMissing = true;
    } else if (m.state == BuildMark::kGood) {
      j.faults.push_back(*sorted + " is of build " + m.build + " (written by " + m.tool + ")");
    } else if (m.state == BuildMark::kStale && m.build != build) {
      j.faults.push_back(*sorted + " was marked by build " + m.build + " (written by " + m.tool +
                         ") and has been changed since (touched or copied over)");
    } else if (m.state == BuildMark::kBad) {
      j.faults.push_back("the build mark " + m.why);
    } else if (m.state == BuildMark::kNone && Good(u, build)) {
      j.faults.push_back(*sorted + " carries no build mark, and " + *unsorted +
                         " is of the build: it was not sorted from it");
    } else if (taken) {
      taken->push_back(*sorted);
    }
  }
  return j;
}

}  // namespace

BuildVerdict JudgeBuild(const BuildFiles &f, BuildUse use) {
  BuildVerdict v;
  const bool serve = use == BuildUse::kServe;
  const char *notServed = serve ? ", so it is not served" : "";
  std::vector<std::string> files = {f.ftr, f.txt, f.txi};
  if (serve) files.insert(files.end(), {f.ftd, f.ltd, f.inv});
  else files.insert(files.end(), {f.sfw, f.slt});
  std::erase(files, std::string());
  // A mark that cannot be read says nothing of its file: what is wrong with it is named.
  for (const std::string &file : files)
    if (const BuildMark m = ReadBuildMark(file); m.state == BuildMark::kBad) {
      v.refusal = "the build mark " + m.why + notServed +
                  ": put the mark of its file in its place (a copy of it with cp -p, or a link of yours beside the "
                  "file's own), or remove it and " + kRebuild;
      return v;
    }

  // A record text, index or dictionary whose mark no longer matches it beside files that carry
  // a build's marks was put in place since by other means than the tools: taken as it is when
  // it may still be the build's (touched: its mark of the build, its size), refused when its
  // mark names another build, or (but for the record text, which its index judges) when it is
  // not of the size its mark records: a copy from another build that left the mark behind.
  // The server judges the record text, and an index beside a record text of the build, against
  // each other when it reads them; the feature file is judged by its bytes (below).
  std::vector<std::string> marked, replaced;
  std::vector<std::string> builds;
  const bool textGood = ReadBuildMark(f.txt).state == BuildMark::kGood;
  for (const std::string &file : files)
    if (const BuildMark m = ReadBuildMark(file); file != f.ftr && m.state == BuildMark::kGood) {
      marked.push_back(file);
      if (std::find(builds.begin(), builds.end(), m.build) == builds.end()) builds.push_back(m.build);
    }
  std::vector<std::string> judged = {f.txt, f.txi};
  if (serve) judged.insert(judged.end(), {f.ftd, f.ltd, f.inv});  // the builder's outputs, else
  for (const std::string &file : judged)
    if (const BuildMark m = file.empty() ? BuildMark{} : ReadBuildMark(file);
        m.state == BuildMark::kStale && ((m.otherSize && file != f.txt && (file != f.txi || !textGood || !serve)) ||
                                         std::find(builds.begin(), builds.end(), m.build) == builds.end()))
      replaced.push_back(file);
  if (!replaced.empty() && !marked.empty()) {
    const bool one = replaced.size() == 1;
    v.refusal = Listed(replaced) + (one ? " was" : " were") + " put in place without " + (one ? "its" : "their") +
                (one ? " build mark" : " build marks") + " (" + (one ? "its mark is" : "their marks are") +
                " of another size or build: copied from another build), while " + Listed(marked) +
                (marked.size() == 1 ? " carries the mark" : " carry the marks") + " of build " + Listed(builds) + notServed +
                ": put back the files of one build with their marks (cp -p FILE FILE.kuvzbuild), or " + kRebuild;
    return v;
  }

  const BuildMark text = ReadBuildMark(f.txt), index = ReadBuildMark(f.txi), feature = ReadBuildMark(f.ftr);
  const bool indexGood = index.state == BuildMark::kGood;
  if ((textGood && indexGood && text.build != index.build) || (textGood && index.state == BuildMark::kNone) ||
      (indexGood && text.state == BuildMark::kNone)) {
    v.refusal = "the record text " + f.txt + " and its index " + f.txi + " are not of one build" + notServed + ": " +
                DifferentBuilds({f.txt, f.txi}, nullptr, &v.notes) +
                "; put back the record text and index of one build (with their marks: cp -p), or " + kRebuild;
    return v;
  }
  v.build = textGood ? text.build : indexGood ? index.build : "";
  if (v.build.empty()) {
    // Built before marks: the files belong together as they did then, unless a tool has
    // marked one of them since.
    if (!serve) return v;
    if (const std::string differ = DifferentBuilds(files, nullptr, &v.notes); !differ.empty())
      v.refusal = "its files are not of one build, so it is not served: " + differ + "; " + kRebuild +
                  ", or put back the files of one build";
    return v;
  }

  // The feature file: the index's mark names it first, as the build left it (turned round
  // once the dictionary builder has turned the index).
  v.ftr = indexGood && !index.ftr.empty() ? index.ftr : textGood && !text.ftr.empty() ? text.ftr : "";
  // An index kuvzyub finished names the feature file as it turned it (numbered 1 up), whatever
  // has become of the text's mark since.
  const bool indexNames = indexGood && !index.ftr.empty();
  const bool turned = indexNames && index.tool == "kuvzyub";
  bool ftrOfBuild = v.ftrMarked = Good(feature, v.build);
  if (!ftrOfBuild && v.ftr.empty()) ftrOfBuild = feature.state != BuildMark::kGood;
  if (!ftrOfBuild && !v.ftr.empty()) {
    ftrOfBuild = FeatureFileIdOf(f.ftr) == v.ftr;
    v.ftrUnturned = !ftrOfBuild && indexNames && NumberedDownward(f.ftr) && FeatureFileIdOf(f.ftr, true) == v.ftr;
  }
  std::string ftrWhat, ftrAdvice;
  if (v.ftrUnturned && serve) {
    ftrWhat = "the feature file " + f.ftr + " is that of the build of " + f.txt +
              " as kuvzsift wrote it, numbered downward, while kuvzyub has turned its index " + f.txi +
              " round (kuvzsift F wrote it since)";
    ftrAdvice = "run kuvzyub on the database again, which sets its numbering and turns nothing round a second time";
  } else if (!ftrOfBuild && !v.ftrUnturned) {
    const bool analysed = feature.state == BuildMark::kGood;
    ftrWhat = "the feature file " + f.ftr + " is not the one the record text " + f.txt + " was built with (" +
              (analysed ? "kuvzsift F wrote it since"
                        : "its bytes are not those the mark of " + std::string(indexGood ? f.txi : f.txt) + " names") +
              ")";
    // F again gives the bytes back only where the text's marks name them (built before they
    // did, only the feature file of the build with its own mark is).
    ftrAdvice = std::string(kRebuild) + ", or " +
                (analysed && !v.ftr.empty() ? std::string("run kuvzsift CTL F again with the definition it was built with") +
                                                  (turned ? " and then kuvzyub" : "")
                                            : std::string("put back the feature file of the build") +
                                                  (v.ftr.empty() ? " with its mark (cp -p)" : ""));
  }

  if (!serve) {
    if (!ftrWhat.empty()) {
      v.refusal = ftrWhat + ": " + ftrAdvice;
      return v;
    }
    const WordsJudged words = JudgeWords(f, v.build, &v.wordsTaken);
    if (words.faults.empty()) return v;
    v.wordsTaken.clear();
    std::string listed;
    for (const std::string &w : words.faults) listed += (listed.empty() ? "" : "; ") + w;
    v.refusal = "the word files are not of the build of the record text " + f.txt + " and " + f.txi + " (build " +
                v.build + "): " + listed + "; " + (words.joinMissing ? kJoin : kSort);
    return v;
  }

  // The server: the dictionaries are the build's, and so is the feature file, by its own
  // mark or by its bytes.
  std::vector<std::string> served = {f.txt, f.txi, f.ftd, f.ltd, f.inv};
  if ((!ftrOfBuild && !v.ftrUnturned) || Good(feature, v.build)) served.insert(served.begin(), f.ftr);
  std::erase(served, std::string());
  const std::string differ = DifferentBuilds(served, nullptr, &v.notes);
  if (differ.empty()) {
    if (!ftrWhat.empty()) v.refusal = ftrWhat + ", so it is not served: " + ftrAdvice;
    return v;
  }
  std::string advice = ftrWhat.empty() ? "" : ftrWhat + ": " + ftrAdvice;
  if (advice.empty()) {
    const WordsJudged words = JudgeWords(f, v.build, nullptr);
    advice = words.joinMissing ? std::string("finish the append: ") + kJoin
             : words.allOfBuild && !f.sfw.empty()
                 ? "finish the build of the record text: kuvzyub (the sorted word files SFW and SLT are of its build)"
                 : "finish the build of the record text: kuvztravo for OFW and OLT (to SFW and SLT) and kuvzyub, as "
                   "after kuvzsift";
    advice += ", or put back the files of one build";
  }
  v.refusal = "its files are not of one build, so it is not served: " + differ + "; " + advice;
  return v;
}

}  // namespace dbfiles
