/*
 * Maps each tag of a table to a file name taken from a parsed control file, or to the tag's
 * default name, and builds a note for messages about files not found. Ctl_ReadFileNames fills
 * three parallel vectors with one slot per tag, in table order, and then walks the file's faults,
 * warning about repeated or nameless statements of tags in the table and ignoring the others.
 * CtlRelativeNote compares the current folder with the control file's folder.
 */
#include "tools/common/ctlfile.h"

#include <filesystem>

namespace toolfiles {

// The order matches the SiftFile enum, which indexes the slots that Ctl_ReadFileNames returns for
// this table.
const std::array<CtlTag, kSiftFileCount> kSiftTags = {{
    {"CVR", "cvr"}, {"DBD", "dbd"}, {"FTR", "ftr"}, {"TXT", "txt"}, {"TXI", "txi"},
    {"OFW", "ofw"}, {"OLT", "olt"}, {"SLX", "slx"}, {"SLD", "sld"}, {"FTW", "ftw"},
    {"FTF", "ftf"}, {"CGI", "cgi"}, {"HOT", "hot"}, {"LAB", "lab"},
}};

CtlNames Ctl_ReadFileNames(const dbfiles::CtlFile &file, std::span<const CtlTag> tags, const CtlWarning &warn) {
  CtlNames names;
  for (const CtlTag &t : tags) {
    const dbfiles::CtlStatement *s = file.Find(t.tag);
    names.name.emplace_back(s ? s->name : t.defaultName);
    names.seen.push_back(s != nullptr);
    names.line.push_back(s ? s->line : 0);
  }
  for (const dbfiles::CtlFault &f : file.faults) {
    std::size_t slot = 0;
    while (slot < tags.size() && f.tag != tags[slot].tag) ++slot;
    // A fault for a tag outside the table is not this reader's concern and is passed over.
    if (slot == tags.size()) continue;
    if (f.kind == dbfiles::CtlFault::kRepeated) {
      warn("Repeated file tag in control file; file tag and file name ignored");
    } else if (f.kind == dbfiles::CtlFault::kNoName) {
      warn("Control file error: file name omitted");
      // A nameless statement still counts as seen, while its slot keeps the name the first loop
      // gave it.
      names.seen[slot] = true;
    }
  }
  return names;
}

std::string CtlRelativeNote(const std::string &ctlPath, const std::string &name) {
  if (name.empty()) return {};
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return {};
  // A name a reader made a full path from the current folder counts as relative.
  if (name[0] == '/' && !std::filesystem::equivalent(std::filesystem::path(name).parent_path(), here, ec)) return {};
  const std::filesystem::path folder = std::filesystem::absolute(ctlPath, ec).parent_path();
  // There is no note when the control file lies in the current folder, since its names resolve the
  // same either way; for ctlPath "d/X.ctl" run in /here, the note ends "not to /here/d".
  if (ec || std::filesystem::equivalent(folder, here, ec)) return {};
  return "names in " + ctlPath + " are relative to the current folder " + here.string() + ", not to " +
         folder.lexically_normal().string();
}

}  // namespace toolfiles
