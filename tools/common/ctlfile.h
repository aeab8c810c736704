// The control file as the build tools take it: every reader reads its statements with the
// one reader of control files (lib/dbfiles/ctlfile.h); here are the analyser's tag table and
// default names, and the note for a name not found.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "lib/dbfiles/ctlfile.h"

namespace toolfiles {

inline constexpr std::size_t kCtlMaxName = dbfiles::kCtlMaxName;

// One tag that a reader takes, with the name used when the tag is absent.
struct CtlTag {
  const char *tag;
  const char *defaultName;
};

// WORDSIFT's tags, in table order.
enum SiftFile {
  kSiftCvr, kSiftDbd, kSiftFtr, kSiftTxt, kSiftTxi, kSiftOfw, kSiftOlt,
  kSiftSlx, kSiftSld, kSiftFtw, kSiftFtf, kSiftCgi, kSiftHot, kSiftLab,
  kSiftFileCount
};
extern const std::array<CtlTag, kSiftFileCount> kSiftTags;

// The name slots filled by Ctl_ReadFileNames: one per tag of the table, holding the default
// until a statement replaces it, and a "seen" mark.
struct CtlNames {
  std::vector<std::string> name;
  std::vector<bool> seen;
  std::vector<int> line;  // the line of the statement that named it, 0 for a default name
};

using CtlWarning = std::function<void(const char *text)>;

// The analyser's names (Ctl_ReadFileNames) from the statements of `file`: each tag of `tags`
// has its statement's name, or its default. A later line of a tag gives the warning "Repeated
// file tag in control file; file tag and file name ignored", a tag without a name "Control
// file error: file name omitted" (the tag keeps its default). The caller refuses the other
// faults first (CtlFile::Refusals).
CtlNames Ctl_ReadFileNames(const dbfiles::CtlFile &file, std::span<const CtlTag> tags, const CtlWarning &warn);

// The file names of a control file are relative to the current folder, wherever the control
// file lies. For a relative `name` of the control file `ctlPath` in another folder (or one
// made a full path in the current folder), the note
// that says so ("names in d/X.ctl are relative to the current folder /here, not to d"),
// else empty: for messages about a file that was not found.
std::string CtlRelativeNote(const std::string &ctlPath, const std::string &name);

}  // namespace toolfiles
