// Volumes, native path texts, link files, devices and directory streams on Linux.
#include "lib/util/nativefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/util/miscutil.h"
#include "lib/util/nativefile.h"
#include "lib/util/pattern.h"
#include "lib/platform/safepath.h"

namespace {

// Text that volPath holds while no volumes directory is configured; VolPathGet returns it as it
// stands.
constexpr const char* kNoVolPath = "No volpath set!";
// Calls to NativeFSVolumesChanged closer together than this reuse the last answer instead of
// reading the volumes directory's time again.
constexpr uint32_t kChangeCheckMs = 1500;
// The devices file is read again only once the cached table is at least this old.
constexpr uint32_t kDeviceCacheMs = 1000;
// A file larger than this is never taken for a link file; the read buffer holds this much plus a
// terminator.
constexpr size_t kLinkMax = 275;
// Link hops LinkFileFollow allows before giving up with 0.
constexpr int kLinkPasses = 10;

// Entry 0 of the table is type 'H', the working directory, with id "root"; each other entry is
// type 'C', a subdirectory of the volumes directory, with id "<name>:<index>" and an empty path
// that serves as the volume's default directory.
struct NativeVolume {
  char type;
  char path[128];
  char id[128];
};

// Every piece of state in this file lives in this one object; nothing here locks it.
struct NFSState {
  std::string root;
  bool rootKnown = false;
  std::string oldRoot;
  std::string presetRoot;  // the parent of the executable's directory, once known
  std::string volPath = kNoVolPath;
  bool haveVolumes = false;
  std::vector<NativeVolume> volumes;
  // Index into volumes that the iteration and look-up calls move; 0 is the home volume.
  int current = 0;
  // The volumes directory's modification time when the table was built, or zero when it could not
  // be read.
  struct timespec volMtime {};
  // Throttle for NativeFSVolumesChanged: when it last looked, whether it has looked since the last
  // rebuild, and what it answered.
  uint64_t lastCheck = 0;
  bool checkedOnce = false;
  bool lastAnswer = false;
  // Nesting count from NativeFSActivate; volume and file iteration assert that it is positive.
  int activateCount = 0;
  // The id NativeFSMakePath last resolved and its index, so a repeated id skips the table search.
  std::string prevVolId;
  int prevVolIndex = 0;
  // Override directory texts in the order given, and the names of the regular files found in any
  // of them; NativeFSMakePath probes the overrides only for a name in the set.
  std::vector<std::string> overrides;
  std::set<std::string> overrideFiles;
  // directory stream
  DIR* dir = nullptr;
  // State of the one directory stream of NativeFSOpenDirectory; entry holds the name returned
  // last.
  int dirMask = 0;
  std::string dirName;
  char entry[256] = "";
  // file look-up
  std::string pattern;
  DIR* lookDir = nullptr;
  char found[256] = "";
  // devices
  std::vector<DeviceRecord> devices;
  uint64_t devicesTime = 0;
  bool devicesRead = false;
};

NFSState& S() {
  static NFSState s;
  return s;
}

// Monotonic milliseconds, so wall-clock changes cannot upset the throttles: 2 s and 500000000 ns
// give 2500.
uint64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void CheckActive() { CoreAssertText(S().activateCount > 0, "NFSData.ActivateCount > 0"); }

// The parent of the executable's directory, or that directory when the parent is "/".
std::string ExecutableRoot() {
  // readlink does not terminate its text, hence the room kept for the terminator. When it fails
  // the working directory itself is returned. Examples: "/opt/q/bin/server" gives "/opt/q";
  // "/bin/server" gives "/bin", as its parent would be empty.
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    if (getcwd(exe, sizeof exe) == nullptr) return "/";
    return exe;
  }
  exe[n] = '\0';
  std::string dir(exe);
  dir.erase(dir.rfind('/'));
  if (dir.empty()) return "/";
  size_t slash = dir.rfind('/');
  std::string parent = dir.substr(0, slash);
  return parent.empty() ? dir : parent;
}

// Only the separators change; colons and everything else are kept.
std::string ToLinux(const std::string& text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Leaves *t untouched on failure, so a missing volumes directory reads as the zero time each
// caller starts from.
bool ModTime(const std::string& path, struct timespec* t) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  *t = st.st_mtim;
  return true;
}

// Rebuilds the table from scratch: the home volume first, then each visible subdirectory of the
// volumes directory in readdir order.
void BuildVolumes() {
  NFSState& s = S();
  s.volumes.clear();
  NativeVolume home{};
  home.type = 'H';
  if (getcwd(home.path, sizeof home.path) == nullptr) home.path[0] = '\0';
  std::snprintf(home.id, sizeof home.id, "root");
  s.volumes.push_back(home);
  // Zeroed first so a directory that cannot be read compares equal in NativeFSVolumesChanged and
  // does not report a change every time.
  s.volMtime = {};
  if (s.haveVolumes) {
    std::string dirPath = ToLinux(s.volPath);
    ModTime(dirPath, &s.volMtime);
    if (DIR* d = opendir(dirPath.c_str())) {
      while (struct dirent* e = readdir(d)) {
        // Names beginning with a dot are never volumes.
        if (e->d_name[0] == '.') continue;
        struct stat st;
        std::string full = dirPath + "/" + e->d_name;
        if (stat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        NativeVolume v{};
        v.type = 'C';
        // The number is the index the volume is about to take, so skipped entries leave no gap:
        // the first kept subdirectory "sales" gets "sales:0001".
        int n = std::snprintf(v.id, sizeof v.id, "%s:%04d", e->d_name, static_cast<int>(s.volumes.size()));
        // A native path must be able to name the volume: longer ids are left out of the table.
        if (n < 0 || static_cast<size_t>(n) > cNATIVE_VOLID_MAX || std::strchr(e->d_name, '\\') != nullptr) {
          NativeDebug("Volume directory %s skipped: its name is too long\n", e->d_name);
          continue;
        }
        s.volumes.push_back(v);
      }
      closedir(d);
    }
  }
  // Indexes may have moved, so the current volume, the NativeFSMakePath cache and the change
  // throttle all start over.
  s.current = 0;
  s.prevVolId.clear();
  s.checkedOnce = false;
  s.lastAnswer = false;
}

// Never null after BuildVolumes, which always adds the home volume.
const char* CurrentId() { return S().volumes.empty() ? nullptr : S().volumes[S().current].id; }

// Reads the directory of the stream until an entry of the mask turns up.
const char* NextOf(DIR* d, int mask, const std::string& dirName, char* out, size_t size) {
  // stat follows symbolic links, so a link to a directory counts as a directory and entries whose
  // stat fails are skipped. Dot names are skipped only for directories, so hidden files are
  // returned. The name is cut to size and at its first ';': "DATA.DB;1" gives "DATA.DB".
  while (struct dirent* e = readdir(d)) {
    struct stat st;
    std::string full = dirName + "/" + e->d_name;
    if (stat(full.c_str(), &st) != 0) continue;
    bool isDir = S_ISDIR(st.st_mode);
    if (isDir && !(mask & cDIR_DIRECTORIES)) continue;
    if (!isDir && !(S_ISREG(st.st_mode) && (mask & cDIR_FILES))) continue;
    if (isDir && e->d_name[0] == '.') continue;
    std::snprintf(out, size, "%s", e->d_name);
    if (char* semi = std::strchr(out, ';')) *semi = '\0';
    return out;
  }
  return nullptr;
}

bool Exists(const std::string& linuxPath) {
  struct stat st;
  return stat(linuxPath.c_str(), &st) == 0;
}

// For the home volume its stored path; otherwise volumes directory, the id's name part and the
// volume's path, e.g. "/srv/qbdbvols/sales//" for "sales:0001" with an empty path.
std::string CurrentDirectory() {
  NFSState& s = S();
  const NativeVolume& v = s.volumes[s.current];
  if (v.type == 'H') return v.path;
  std::string id(v.id);
  return ToLinux(s.volPath) + "/" + id.substr(0, id.find(':')) + "/" + ToLinux(v.path) + "/";
}

// True when the candidate, normalised and converted, names an existing file or a link file, out
// then holding the followed path. A path that is missing, names a directory or leads through too
// many links gives false, with out holding the converted path; a candidate too long leaves out
// untouched.
bool Resolvable(std::string candidate, char* out, size_t size) {
  if (candidate.size() >= cNATIVE_MAX_PATH) return false;
  char buf[cNATIVE_MAX_PATH + 1];
  std::snprintf(buf, sizeof buf, "%s", candidate.c_str());
  PathNormalise(buf);
  char lin[cNATIVE_MAX_PATH + 1];
  if (!NativePathToLinux(buf, lin, sizeof lin)) return false;
  if (LinkFileFollow(lin, sizeof lin) <= 0) {
    // A file not yet there resolves to its own path (so that it can be created).
    std::snprintf(out, size, "%s", lin);
    return false;
  }
  // The followed path may be longer than the caller's buffer, which can be smaller than
  // cNATIVE_MAX_PATH.
  if (std::strlen(lin) >= size) return false;
  std::snprintf(out, size, "%s", lin);
  return true;
}

}  // namespace

// ---- root and volumes directory ----

const char* QbRootPreset(void) {
  NFSState& s = S();
  // Computed once; later changes to the executable's place are not seen.
  if (s.presetRoot.empty()) s.presetRoot = ExecutableRoot();
  return s.presetRoot.c_str();
}

const char* QbRootGet(void) {
  NFSState& s = S();
  // The root defaults to the preset until QbRootSet changes it.
  if (!s.rootKnown) {
    s.root = QbRootPreset();
    s.rootKnown = true;
  }
  return s.root.c_str();
}

// Returns the previous root, valid until the next call; a null root trips the assertion and leaves
// the root as it was.
const char* QbRootSet(const char* root) {
  NFSState& s = S();
  s.oldRoot = QbRootGet();
  CoreAssertText(root != nullptr, "g_qbroot");
  if (root != nullptr) s.root = root;
  return s.oldRoot.c_str();
}

const char* VolPathGet(void) { return S().volPath.c_str(); }

// Changes only the text; haveVolumes and the table stay as they are until NativeFSInitialize or a
// rebuild.
void VolPathSet(const char* path) { S().volPath = path != nullptr ? path : kNoVolPath; }

void PathNormalise(char* text) {
  if (text == nullptr) return;
  for (char* p = text; *p; ++p) {
    if (*p == '/') *p = '\\';
  }
  // The start of a volume-relative path: just after the first colon when it is at least the
  // third character and no backslash comes before it.
  size_t keep = static_cast<size_t>(-1);
  const char* colon = std::strchr(text, ':');
  // A colon at index 1, as in "C:", is not a volume prefix, since the name before it must have two
  // or more characters.
  if (colon != nullptr && colon - text >= 2 && std::memchr(text, '\\', colon - text) == nullptr) {
    keep = static_cast<size_t>(colon - text) + 1;
  }
  size_t w = 0;
  for (size_t r = 0; text[r]; ++r) {
    bool pairStart = (r == 0 || r == keep) && text[r] == '\\' && text[r + 1] == '\\';
    if (pairStart) {
      text[w++] = '\\';
      text[w++] = '\\';
      ++r;
      while (text[r + 1] == '\\') ++r;
      continue;
    }
    if (text[r] == '\\' && w > 0 && text[w - 1] == '\\') continue;
    text[w++] = text[r];
  }
  text[w] = '\0';
}

// Only swaps separators; false when the text and its terminator do not fit, out then untouched.
bool NativePathToLinux(const char* text, char* out, size_t size) {
  size_t n = std::strlen(text);
  if (n >= size) return false;
  for (size_t i = 0; i <= n; ++i) out[i] = text[i] == '\\' ? '/' : text[i];
  return true;
}

// ---- volume table ----

void NativeFSInitialize(const char* volumesPath) {
  NFSState& s = S();
  char vp[128];
  if (volumesPath == nullptr) {
    s.haveVolumes = false;
    s.volPath = kNoVolPath;
  } else {
    int n = volumesPath[0] == '\0' ? std::snprintf(vp, sizeof vp, "%s/qbdbvols", QbRootGet())
                                   : std::snprintf(vp, sizeof vp, "%s", volumesPath);
    // vp has 128 bytes; a longer path is refused rather than cut.
    if (n < 0 || static_cast<size_t>(n) >= sizeof vp) {
      // A volumes path this long cannot be held: no database volumes.
      NativeDebug("Volume path %s is too long: no database volumes\n", volumesPath);
      s.haveVolumes = false;
      s.volPath = kNoVolPath;
    } else {
      PathNormalise(vp);
      s.haveVolumes = true;
      s.volPath = vp;
    }
  }
  BuildVolumes();
}

int NativeFSActivate(void) { return ++S().activateCount; }

// Never goes below zero, even after the assertion fails.
int NativeFSDeActivate(void) {
  NFSState& s = S();
  CoreAssertText(s.activateCount > 0, "NFSData.ActivateCount > 0");
  if (s.activateCount > 0) --s.activateCount;
  return s.activateCount;
}

// Releases the streams and tables but keeps the root, volumes path and haveVolumes; calls that
// find the table empty rebuild it.
void NativeFSTerminate(void) {
  NFSState& s = S();
  NativeFSCloseDirectory();
  if (s.lookDir != nullptr) closedir(s.lookDir);
  s.lookDir = nullptr;
  s.overrides.clear();
  s.overrideFiles.clear();
  s.volumes.clear();
  s.current = 0;
  s.activateCount = 0;
  s.devices.clear();
  s.devicesRead = false;
}

int NativeFSVolumeCount(void) { return static_cast<int>(S().volumes.size()); }

// Any change of the directory's modification time counts, including the directory disappearing.
// Example: a check at 0 ms and another at 1000 ms return the first answer without looking.
bool NativeFSVolumesChanged(void) {
  NFSState& s = S();
  if (!s.haveVolumes) return false;
  uint64_t now = NowMs();
  if (s.checkedOnce && now - s.lastCheck < kChangeCheckMs) return s.lastAnswer;
  s.checkedOnce = true;
  s.lastCheck = now;
  struct timespec t {};
  ModTime(ToLinux(s.volPath), &t);
  s.lastAnswer = t.tv_sec != s.volMtime.tv_sec || t.tv_nsec != s.volMtime.tv_nsec;
  return s.lastAnswer;
}

// Sets the directory's times to now, so any process comparing that time sees a change, and makes
// this process's next check look at once; the table itself is not rebuilt here.
int NativeFSResetVolumes(void) {
  NFSState& s = S();
  if (!s.haveVolumes) return -1;
  if (utimensat(AT_FDCWD, ToLinux(s.volPath).c_str(), nullptr, 0) != 0) return -1;
  s.checkedOnce = false;
  return 0;
}

const char* NativeFSFirstVolume(void) {
  CheckActive();
  // A changed volumes directory is picked up only when an iteration starts, never in the middle of
  // one.
  if (NativeFSVolumesChanged() || S().volumes.empty()) BuildVolumes();
  S().current = 0;
  return CurrentId();
}

const char* NativeFSNextVolume(void) {
  CheckActive();
  NFSState& s = S();
  // At the last volume the current volume stays where it is.
  if (s.current + 1 >= static_cast<int>(s.volumes.size())) return nullptr;
  ++s.current;
  return CurrentId();
}

const char* NativeFSCurrentVolume(void) { return CurrentId(); }

int NativeFSGetDriveType(void) { return S().volumes.empty() ? 'H' : S().volumes[S().current].type; }

// The number part of the current id: "sales:0001" gives "0001"; the home volume gives null.
const char* NativeFSGetDrive(void) {
  const char* id = CurrentId();
  if (id == nullptr || std::strcmp(id, "root") == 0) return nullptr;
  const char* colon = std::strchr(id, ':');
  return colon != nullptr ? colon + 1 : nullptr;
}

// Three forms: ":0001" matches the id's number part including its colon; against an id without a
// colon the whole name is compared; otherwise only the name parts before the colons are, so
// "SALES:9" matches "sales:0001".
bool NativeFSCompareVolumes(const char* name, const char* id) {
  if (name == nullptr || id == nullptr) return false;
  const char* idColon = std::strchr(id, ':');
  if (name[0] == ':') return idColon != nullptr && ut_stricmp(name, idColon) == 0;
  if (idColon == nullptr) return ut_stricmp(name, id) == 0;
  const char* nameColon = std::strchr(name, ':');
  size_t nameLen = nameColon != nullptr ? static_cast<size_t>(nameColon - name) : std::strlen(name);
  size_t idLen = static_cast<size_t>(idColon - id);
  return nameLen == idLen && ut_strnicmp(name, id, idLen) == 0;
}

// Tries in order the current volume (exactly, or by its name part), any name beginning with
// "root", ":<index>" and then NativeFSCompareVolumes; a match becomes the current volume, a miss
// leaves it unchanged.
const char* NativeFSLookupVolume(const char* name) {
  NFSState& s = S();
  if (s.volumes.empty()) BuildVolumes();
  // A null name returns the current volume without checking the volumes directory for a change.
  if (name == nullptr) return CurrentId();
  if (NativeFSVolumesChanged()) BuildVolumes();
  const char* cur = CurrentId();
  const char* curColon = std::strchr(cur, ':');
  if (std::strcmp(name, cur) == 0 ||
      (curColon != nullptr && std::strlen(name) == static_cast<size_t>(curColon - cur) &&
       std::strncmp(name, cur, curColon - cur) == 0)) {
    return cur;
  }
  if (std::strncmp(name, "root", 4) == 0) {
    s.current = 0;
    return CurrentId();
  }
  // Ids carry their table index, so ":0002" and ":2" both pick entry 2.
  if (name[0] == ':' && std::isdigit(static_cast<unsigned char>(name[1]))) {
    long n = std::strtol(name + 1, nullptr, 10);
    if (n >= 0 && n < static_cast<long>(s.volumes.size())) {
      s.current = static_cast<int>(n);
      return CurrentId();
    }
  }
  for (size_t i = 0; i < s.volumes.size(); ++i) {
    if (NativeFSCompareVolumes(name, s.volumes[i].id)) {
      s.current = static_cast<int>(i);
      return CurrentId();
    }
  }
  return nullptr;
}

mmHandle NativeFSMakePath(const char* volumeId, const char* directory, const char* fileName,
                          bool tryOverrides) {
  NFSState& s = S();
  if (s.volumes.empty()) BuildVolumes();
  if (volumeId != nullptr && volumeId[0] == '\0') volumeId = nullptr;
  if (directory != nullptr && directory != NativeFSDirectoryAsNone && directory[0] == '\0') directory = nullptr;
  if (fileName != nullptr && fileName[0] == '\0') fileName = nullptr;
  std::string file = fileName != nullptr ? fileName : "";
  std::string text;
  // An override wins only when it already holds the file; the first such override in the order
  // given is used.
  if (tryOverrides && fileName != nullptr && s.overrideFiles.count(file) != 0) {
    for (const std::string& o : s.overrides) {
      std::string candidate = o + file;
      // The system path is what follows the last colon of the candidate.
      size_t colon = candidate.rfind(':');
      std::string os = colon == std::string::npos ? candidate : candidate.substr(colon + 1);
      if (Exists(ToLinux(os))) {
        text = candidate;
        break;
      }
    }
  }
  if (text.empty()) {
    const char* id = volumeId != nullptr ? volumeId : CurrentId();
    int index = -1;
    // The bound matters because the table may have shrunk since the index was stored.
    if (s.prevVolIndex < static_cast<int>(s.volumes.size()) && s.prevVolId == id) {
      index = s.prevVolIndex;
    } else if (std::strcmp(id, "root") == 0) {
      index = 0;
    } else {
      for (size_t i = 0; i < s.volumes.size(); ++i) {
        if (NativeFSCompareVolumes(id, s.volumes[i].id)) {
          index = static_cast<int>(i);
          break;
        }
      }
    }
    // An id no entry matches gives a null handle.
    CoreAssertText(index >= 0, "i < NFSData.NumberOfVolumes");
    if (index < 0) return mmHNULL;
    s.prevVolIndex = index;
    s.prevVolId = id;
    const NativeVolume& v = s.volumes[index];
    std::string dir;
    if (directory == NativeFSDirectoryAsNone) {
      dir = "";
    } else {
      dir = directory != nullptr ? directory : v.path;
      if (!dir.empty()) dir += "/";
      // A directory of nothing but separators names no directory.
      if (dir.find_first_not_of("/\\") == std::string::npos) dir.clear();
    }
    text = std::string(v.id) + ":" + dir + file;
  }
  mmHandle h = mmAlloc(static_cast<uint32_t>(text.size() + 1), mmBLOCK, cNATIVE_PATH_CATEGORY, 0);
  char* p = static_cast<char*>(mmLock(h));
  std::memcpy(p, text.c_str(), text.size() + 1);
  PathNormalise(p);
  mmUnlock(h);
  return h;
}

// Adds a directory and rescans every override directory to rebuild the name set; reaching
// cMAX_OVERRIDE_DIRS ends the program before anything is added. Here the directory is what follows
// the first colon of the text.
void NativeFSSetOverrideDirectory(mmHandle path) {
  NFSState& s = S();
  if (s.overrides.size() >= cMAX_OVERRIDE_DIRS) BadEnd(ecTooManyOverrides);
  const char* text = static_cast<const char*>(mmLock(path));
  s.overrides.emplace_back(text);
  mmUnlock(path);
  s.overrideFiles.clear();
  for (const std::string& o : s.overrides) {
    size_t colon = o.find(':');
    std::string dir = ToLinux(colon == std::string::npos ? o : o.substr(colon + 1));
    if (DIR* d = opendir(dir.c_str())) {
      char name[256];
      while (NextOf(d, cDIR_FILES, dir, name, sizeof name) != nullptr) s.overrideFiles.insert(name);
      closedir(d);
    }
  }
}

// ---- file look-up ----

const char* NativeFSLookupFilename(const char* pattern) {
  CheckActive();
  NFSState& s = S();
  if (s.volumes.empty()) BuildVolumes();
  if (pattern != nullptr) s.pattern = pattern;
  if (s.lookDir != nullptr) closedir(s.lookDir);
  s.lookDir = nullptr;
  s.found[0] = '\0';
  std::string dir = CurrentDirectory();
  if (s.pattern.find_first_of("*?") == std::string::npos) {
    if (!Exists(dir + "/" + s.pattern)) return nullptr;
    std::snprintf(s.found, sizeof s.found, "%s", s.pattern.c_str());
    return s.found;
  }
  // A directory that cannot be opened leaves lookDir null, so the look-up returns null.
  s.lookDir = opendir(dir.c_str());
  return NativeFSNextFilename();
}

const char* NativeFSFirstFilename(void) { return NativeFSLookupFilename(nullptr); }

// Only regular files are matched; at the end the stream is closed and later calls return null
// until a new look-up.
const char* NativeFSNextFilename(void) {
  NFSState& s = S();
  if (s.lookDir == nullptr) return nullptr;
  std::string dir = CurrentDirectory();
  char name[256];
  while (NextOf(s.lookDir, cDIR_FILES, dir, name, sizeof name) != nullptr) {
    if (PatternIMatch(s.pattern.c_str(), name)) {
      std::snprintf(s.found, sizeof s.found, "%s", name);
      return s.found;
    }
  }
  closedir(s.lookDir);
  s.lookDir = nullptr;
  return nullptr;
}

// The last match stays here after the stream ends.
const char* NativeFSCurrentFilename(void) { return S().found[0] ? S().found : nullptr; }

// ---- directory streams ----

const char* NativeFSOpenDirectory(const char* directory, int typeMask) {
  NFSState& s = S();
  NativeFSCloseDirectory();
  s.dirName = ToLinux(directory);
  s.dirMask = typeMask;
  s.dir = opendir(s.dirName.c_str());
  if (s.dir == nullptr) return nullptr;
  return NativeFSNextDirectoryEntry();
}

const char* NativeFSNextDirectoryEntry(void) {
  NFSState& s = S();
  if (s.dir == nullptr) return nullptr;
  return NextOf(s.dir, s.dirMask, s.dirName, s.entry, sizeof s.entry);
}

void NativeFSCloseDirectory(void) {
  NFSState& s = S();
  if (s.dir != nullptr) closedir(s.dir);
  s.dir = nullptr;
}

// ---- links and opening ----

namespace {

bool IsSep(char c) { return c == '/' || c == '\\'; }

// Where a path holds ".../qbdbvols/<V>/<V>/..." (any case), the length of the prefix up to and
// including the second <V>; 0 when there is none. A volume directory may hold a link file
// named after itself that stands for the whole volume (a disc mounted elsewhere).
size_t VolumeSelfPrefix(const char* path) {
  static const char kKey[] = "QBDBVOLS";
  const size_t keyLen = sizeof kKey - 1;
  size_t len = std::strlen(path);
  for (size_t i = 0; i + keyLen + 2 <= len; ++i) {
    if (!IsSep(path[i]) || strncasecmp(path + i + 1, kKey, keyLen) != 0 || !IsSep(path[i + 1 + keyLen])) continue;
    size_t v = i + keyLen + 2;
    size_t ve = v;
    while (ve < len && !IsSep(path[ve])) ++ve;
    size_t vlen = ve - v;
    if (vlen == 0 || ve + 1 + vlen >= len) continue;
    if (strncasecmp(path + v, path + ve + 1, vlen) == 0 && IsSep(path[ve + 1 + vlen])) return ve + 1 + vlen;
  }
  return 0;
}

// Returns 0 when the starting path is missing or a directory, when the links nest past the limit
// or a result would be too long; otherwise counts the passes: 1 for a plain file, 2 for a link to
// a file or to a missing one.
int FollowLinks(char* path, size_t size, int limit) {
  for (int pass = 1; pass <= limit; ++pass) {
    // A volume prefix is first followed as a link in its own right, with the passes still left;
    // only passes remaining after this one allow it.
    if (size_t plen = VolumeSelfPrefix(path); plen > 0 && limit - pass > 0) {
      std::string prefix(path, plen);
      std::string rest(path + plen);
      std::vector<char> buf(size);
      std::memcpy(buf.data(), prefix.c_str(), prefix.size() + 1);
      int depth = FollowLinks(buf.data(), size, limit - pass);
      struct stat vst;
      // Only a volume link that reaches something stands for the volume.
      if (depth > 0 && stat(buf.data(), &vst) == 0) {
        std::string next = std::string(buf.data()) + rest;
        if (next.size() >= size || next.size() > cNATIVE_MAX_PATH) return 0;
        std::memcpy(path, next.c_str(), next.size() + 1);
        // Hops used on the prefix count against the same limit.
        pass += depth;
        if (pass > limit) break;
      }
    }
    struct stat st;
    if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) return pass - 1;
    // An empty or oversized file is an ordinary file, not a link.
    if (st.st_size > static_cast<off_t>(kLinkMax) || st.st_size == 0) return pass;
    char buf[kLinkMax + 1];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return pass;
    ssize_t n = read(fd, buf, kLinkMax);
    close(fd);
    // Only these two exact spellings of the marker make a link file.
    if (n < 7 || (std::memcmp(buf, "$$LINK:", 7) != 0 && std::memcmp(buf, "$$link:", 7) != 0)) return pass;
    buf[n] = '\0';
    char* b = buf + 7;
    while (*b && static_cast<unsigned char>(*b) < '!') ++b;
    char* e = b + std::strlen(b);
    while (e > b && static_cast<unsigned char>(e[-1]) < '!') --e;
    *e = '\0';
    std::string target = ToLinux(b);
    std::string next;
    // A target starting with '/' or with a drive-style second ':' is absolute; any other is taken
    // from the link file's directory: "/a/b/link" with "c/d" gives "/a/b/c/d".
    if (!target.empty() && (target[0] == '/' || (target.size() > 1 && target[1] == ':'))) {
      next = target;
    } else {
      std::string p(path);
      size_t slash = p.rfind('/');
      next = (slash == std::string::npos ? std::string() : p.substr(0, slash + 1)) + target;
    }
    if (next.size() >= size || next.size() > cNATIVE_MAX_PATH) return 0;
    NativeDebug("Followed link from %s\n", path);
    std::memcpy(path, next.c_str(), next.size() + 1);
    NativeDebug("To %s\n", path);
  }
  NativeDebug("Too many nested links (%d)\n", kLinkPasses);
  return 0;
}

}  // namespace

int LinkFileFollow(char* path, size_t size) { return FollowLinks(path, size, kLinkPasses); }

// "root:rest" is rest from the working directory; "name:number:rest" is rest in the volume
// directory of that name, else under the mount point labelled name; any other text is used as it
// stands. The id's number plays no part.
bool NativeFSResolve(const char* text, char* out, size_t size) {
  NFSState& s = S();
  std::string t(text);
  out[0] = '\0';
  if (t.compare(0, 5, "root:") == 0) return Resolvable(t.substr(5), out, size);
  size_t first = t.find(':');
  size_t second = first == std::string::npos ? std::string::npos : t.find(':', first + 1);
  if (second != std::string::npos) {
    std::string name = t.substr(0, first);
    std::string rest = t.substr(second + 1);
    // A failed try in the volumes directory still leaves its path in out, for VolumeFileOpen to
    // create the file there.
    if (s.haveVolumes && Resolvable(s.volPath + "/" + name + "/" + rest, out, size)) return true;
    char tmp[cNATIVE_MAX_PATH + 1];
    const char* dev = DeviceFindLabel(name.c_str());
    // The device is tried in tmp so a failed device look-up does not overwrite that path.
    if (dev != nullptr && Resolvable(std::string(dev) + "/" + rest, tmp, sizeof tmp)) {
      std::snprintf(out, size, "%s", tmp);
      return true;
    }
    return false;
  }
  return Resolvable(t, out, size);
}

// Maps the cNF_ run-time flags to open flags; read-write wins over write-only, and the descriptor
// is always close-on-exec.
int NativeOpenFlags(int flags) {
  int f = O_CLOEXEC;
  if (flags & 2) {
    f |= O_RDWR;
  } else if (flags & 1) {
    f |= O_WRONLY;
  } else {
    f |= O_RDONLY;
  }
  if (flags & 8) f |= O_APPEND;
  if (flags & 0x100) f |= O_CREAT;
  if (flags & 0x200) f |= O_TRUNC;
  if (flags & 0x400) f |= O_EXCL;
  return f;
}

namespace {

// A file opened for writing goes by the path rule: a link at the name is never written
// through, nor a file of another user's, a FIFO or a file of several names.
int WriteOpen(const char* path, int flags, mode_t mode) {
  SafeWriteOptions o;
  o.replace = (flags & 0x200) != 0;
  o.mode = mode;
  o.readWrite = (flags & 0x2) != 0;
  // A descriptor opened to append is not marked seekable.
  o.seekable = (flags & 0x8) == 0;
  o.create = (flags & 0x100) != 0;
  o.exclusive = (flags & 0x400) != 0;
  SafePath r = PlatformSafeWrite(path, o);
  if (r.ok()) {
    const int fd = r.fd;
    // The descriptor is taken out of r before PlatformSafeClose, so it is returned open.
    r.fd = -1;
    PlatformSafeClose(r);
    return fd;
  }
  const int error = r.error != 0 ? r.error : EACCES;
  // Descriptor exhaustion and a missing file are left quiet: OpenSlot retries the first after
  // closing another file and treats the second as no error.
  if (error != EMFILE && error != ENFILE && error != ENOENT) {
    NativeLog("Can't open file %s: %s\n", path, r.why.c_str());
    // A system fault gets no text here; OpenSlot sets ecNativeIO from errno instead.
    if (r.fault != OwnFileFault::system) SetErrorText(ecNativeIO, ("cannot write " + std::string(path) + ": " + r.why).c_str());
  }
  errno = error;
  return -1;
}

}  // namespace

// A text that does not resolve is opened only when creating and a path was still produced. Any
// write, read-write, create or truncate flag goes through WriteOpen; append alone does not.
int VolumeFileOpen(const char* text, int flags, int mode) {
  char path[cNATIVE_MAX_PATH + 1];
  bool ok = NativeFSResolve(text, path, sizeof path);
  if (!ok && (!(flags & 0x100) || path[0] == '\0')) {
    errno = ENOENT;
    return -1;
  }
  if (flags & (0x1 | 0x2 | 0x100 | 0x200)) return WriteOpen(path, flags, static_cast<mode_t>(mode));
  int fd = open(path, NativeOpenFlags(flags), static_cast<mode_t>(mode));
  if (fd < 0) {
    int saved = errno;
    // Descriptor exhaustion is not logged, as OpenSlot retries it; errno is restored since logging
    // may change it.
    if (saved != EMFILE && saved != ENFILE) {
      NativeLog("Can't open file %s: %s\n", path, std::strerror(saved));
      NativeDebug("   Options = 0x%x, mode = 0%o\n", static_cast<unsigned>(flags), static_cast<unsigned>(mode));
    }
    errno = saved;
  }
  return fd;
}

// Through link files the target is what gets stat-ed; a text that does not resolve gives ENOENT.
int VolumeFileStat(const char* text, struct stat* status) {
  char path[cNATIVE_MAX_PATH + 1];
  if (!NativeFSResolve(text, path, sizeof path)) {
    errno = ENOENT;
    return -1;
  }
  return stat(path, status);
}

// Takes a system path, not a native text; -1 when it is too long, missing or a directory.
int NativeLinkStat(const char* path, struct stat* status) {
  char buf[cNATIVE_MAX_PATH + 1];
  if (std::strlen(path) > cNATIVE_MAX_PATH) return -1;
  std::snprintf(buf, sizeof buf, "%s", path);
  if (LinkFileFollow(buf, sizeof buf) <= 0) return -1;
  return stat(buf, status);
}

// ---- devices ----

namespace {

// Each line is a mount point, normalised with a trailing backslash; its label is the mount point's
// last component when that directory exists, else empty, and an empty label never matches.
// "/media/BACKUP" gives root "\media\BACKUP\" and label "BACKUP".
void ReadDevices() {
  NFSState& s = S();
  s.devices.clear();
  s.devicesRead = true;
  // Stamped before the file is opened, so a missing devices file is not looked for again within
  // the cache window.
  s.devicesTime = NowMs();
  FILE* f = qbfopen("devices", "r");
  if (f == nullptr) return;  // no devices file: no devices
  char line[256];
  while (fgetscfg(line, sizeof line, f) != nullptr) {
    DeviceRecord d{};
    size_t n = std::strlen(line);
    if (n + 1 >= sizeof d.root) continue;
    std::memcpy(d.root, line, n + 1);
    PathNormalise(d.root);
    n = std::strlen(d.root);
    // The length check above leaves room for the added backslash and the terminator.
    if (n == 0 || d.root[n - 1] != '\\') std::strcat(d.root, "\\");
    // A mount point that is not there is a drive without a disc; the label of a mounted
    // volume is the name of its mount point (as removable media are mounted by label).
    std::string dir = ToLinux(d.root);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::string trimmed = dir.substr(0, dir.size() - 1);
      size_t slash = trimmed.rfind('/');
      std::snprintf(d.label, sizeof d.label, "%s", trimmed.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
    }
    s.devices.push_back(d);
  }
  std::fclose(f);
}

}  // namespace

// A null count forces a reread and returns nothing. Otherwise the cached table is copied into a
// new handle that is the caller's, or null with a count of 0.
mmHandle DevicesFileLoad(uint32_t* count) {
  NFSState& s = S();
  if (count == nullptr) {
    ReadDevices();
    return mmHNULL;
  }
  if (!s.devicesRead || NowMs() - s.devicesTime >= kDeviceCacheMs) ReadDevices();
  *count = static_cast<uint32_t>(s.devices.size());
  if (s.devices.empty()) return mmHNULL;
  uint32_t bytes = static_cast<uint32_t>(s.devices.size() * sizeof(DeviceRecord));
  mmHandle h = mmAlloc(bytes, mmBLOCK, 5, 0);
  std::memcpy(mmLock(h), s.devices.data(), bytes);
  mmUnlock(h);
  return h;
}

// Returns a static buffer that the next call overwrites, with the root cut to 63 characters; null
// when no label matches.
const char* DeviceFindLabel(const char* label) {
  static char root[64];
  NFSState& s = S();
  if (!s.devicesRead || NowMs() - s.devicesTime >= kDeviceCacheMs) ReadDevices();
  for (const DeviceRecord& d : s.devices) {
    if (d.label[0] != '\0' && ut_stricmp(d.label, label) == 0) {
      std::snprintf(root, sizeof root, "%s", d.root);
      return root;
    }
  }
  return nullptr;
}
