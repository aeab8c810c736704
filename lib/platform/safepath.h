// The one rule for a file at a name another local user may reach (anything under /tmp, a
// shared folder, a configured path), and the opens that follow it. Every folder from the file
// up to "/" is root's or the user's and writable by no one else, except a sticky folder, in
// which the next step must be root's or the user's; a link on the way is followed only when
// it is root's or the user's, and where it leads is checked by the same rule. The walk opens
// each step with O_NOFOLLOW from the folder checked before it, so what was checked is what is
// opened. A refusal (`why`) names the step, what stands there, its owner or mode, and the fix.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// What the rule found wrong, for callers that word their own advice.
enum class OwnFileFault {
  none,
  folderLink,   // a link on the way (or at the file's folder) that is another user's
  folderOpen,   // a folder on the way that others may write, without the sticky bit
  folderOwner,  // a folder on the way of another user, or another user's entry in a sticky folder
  link,         // the name itself is a link that is not followed
  notRegular,   // a FIFO, device, socket or directory
  hardLink,     // a regular file with more than one name
  otherOwner,   // a file of another user
  openMode,     // a trusted file that others may write
  missing,      // nothing at the name (only where the caller needs a file there)
  system,       // the system refused, for the reason in errno's text
};

struct OwnFileResult {
  int fd = -1;                       // the descriptor, or -1
  OwnFileFault fault = OwnFileFault::none;
  uid_t owner = 0;                   // the owner of what was refused
  int error = 0;                     // errno, for system (ENOENT for missing)
  std::string why;                   // the cause in words, for every fault
};

// The outcome of a walk by the rule. The caller closes `fd` and `folder` (PlatformSafeClose).
struct SafePath : OwnFileResult {
  int folder = -1;         // the folder that holds the file (O_PATH, close-on-exec), when asked for
  std::string path;        // the file's path with the site's links followed (folder "/" name)
  std::string name;        // its last step in that folder
  struct stat st {};       // what stands at the name (st_mode 0 when nothing)
  bool shared = false;     // the folder that holds it is one others may write (sticky)
  std::string temp;        // PlatformSafeTemp: the temporary's path, beside `path`
  std::string tempName;    // and its last step in `folder`
  bool ok() const { return fault == OwnFileFault::none; }
};

// Closes what a SafePath holds (fd and folder) and sets them to -1.
void PlatformSafeClose(SafePath& p);

// The user whose files count besides root's: the running one unless named.
constexpr uid_t kSafeRunningUser = static_cast<uid_t>(-1);

// How PlatformSafeWrite opens a file of the user's own.
struct SafeWriteOptions {
  bool replace = false;     // empty an existing file (once it is known to be ours), else append
  mode_t mode = 0600;       // of a file made new (less the umask)
  bool narrow = false;      // clear the bits of group and others on an existing file
  bool devices = false;     // a character device (/dev/null, a terminal) may be written too
  bool keepFolder = false;  // answer the folder's descriptor too
  // For a file the caller reads back and seeks in (the native file table):
  bool readWrite = false;   // opened O_RDWR
  bool seekable = false;    // never O_APPEND: written where the caller seeks
  bool create = true;       // a missing file is made; else fault `missing` (ENOENT)
  bool exclusive = false;   // an existing file is refused (fault `system`, EEXIST)
};

// Opens `path` for writing as a regular file of the running user's own, made when missing:
// the path by the rule, a link at the name itself never written through, the name a regular file of the user's of one name (or a character
// device with `devices`); never a FIFO (the open does not wait), never another user's file.
// An existing file is emptied only once it is known to be ours. Blocking, close-on-exec.
SafePath PlatformSafeWrite(const std::string& path, const SafeWriteOptions& options);

// How PlatformSafeRead and PlatformSafeCheck look at a file the system trusts.
struct SafeReadOptions {
  uid_t user = kSafeRunningUser;  // whose files count besides root's
  bool folder = false;            // the name is a folder (a mapping folder): opened O_DIRECTORY;
                                  // "recmap/" names the folder recmap, and must be one
  bool anyType = false;           // with folder: a file or a folder
  bool keepFolder = false;        // answer the holding folder's descriptor too
  bool followLink = false;        // PlatformSafeCheck of an own file: a site's link at the name is followed
};

// Opens `path`, a file the system runs or obeys (a configuration, a program, message texts),
// for reading: the path by the rule, the file regular (no open waits on a FIFO), root's or
// the user's, writable by no one else, of one name. Missing: fault `missing`, why names it.
SafePath PlatformSafeRead(const std::string& path, const SafeReadOptions& options = {});

// PlatformSafeRead for a caller that keeps the descriptor alone: the descriptor (the caller
// closes it), or -1 with errno (ENOENT where nothing stands, else the system's reason) and
// `*refused` empty, or -1 with the rule's refusal in `*refused` (errno EACCES). `opened`,
// when given, receives the walk's outcome (path, st, fault, why) holding no descriptor.
int PlatformSafeReadFd(const std::string& path, std::string* refused, SafePath* opened = nullptr);

// What the rule says of `path` as it stands, without opening the file (-install checks so as
// the service user). `trusted`: as PlatformSafeRead would (missing is fault `missing`);
// else as PlatformSafeWrite of the running user's own file would (missing is no fault; a
// link at the name refused unless `followLink`, as PlatformSafeTemp follows it).
SafePath PlatformSafeCheck(const std::string& path, bool trusted, const SafeReadOptions& options = {});

// A new temporary beside `final` (an output about to be replaced): the path by the rule, a
// site's link at `final` followed (the file it names is the one replaced, the link stays);
// what stands at the name must be nothing or a regular file of the user's of one name,
// else the refusal names it and its owner before anything is made. The temporary is made
// with O_CREAT|O_EXCL|O_NOFOLLOW in the checked folder as `<name><infix>XXXXXX` (six random
// letters), mode `mode` less the umask, open read-write. Answers fd, folder (-1 only when
// no second descriptor was free: rename by the paths then), path and name of the final
// file, st of what stood there, temp and tempName.
SafePath PlatformSafeTemp(const std::string& final, const std::string& infix, mode_t mode = 0600);

// `mode` less the process's umask, read without changing it (another thread may be making a
// file): the mode a file made with `mode` gets, for a temporary made 0600 and opened up once
// it is whole.
mode_t PlatformUmasked(mode_t mode);

// The folder `path` by the rule, opened (O_PATH|O_DIRECTORY) into `folder` and `fd` left -1:
// for a folder the system keeps its own files in (sockets, marks). A site's link is followed.
// The folder itself must be root's or the user's and writable by no one else.
SafePath PlatformSafeFolder(const std::string& path, uid_t user = kSafeRunningUser);

// Whether `st` (an lstat of `path`) is an entry that another user than the running one and
// root made in a sticky folder, where anybody may make a name first: none of ours, to be
// passed over and logged, never obeyed, and never a reason to stop.
bool PlatformPlantedEntry(const std::string& path, const struct stat& st);
