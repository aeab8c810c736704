// The control file of a database build: one statement per line, a three-letter file tag in
// column 1, blanks or tabs, then a file name up to the next blank, tab, CR or LF. The three
// build tools read it with their own rules; each takes the tags it knows and passes over the
// others. Lines may end in CR, LF or CR LF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace toolfiles {

inline constexpr std::size_t kCtlMaxName = 128;  // longest file name of a statement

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

// WORDSIFT's reader (Ctl_ReadFileNames): reads every statement of the open file `f` and fills
// the slots of `tags`. It never fails: a fault is passed to `warn` and the statement dropped.
//  - lines hold at most 87 characters; a longer one gives "Control file line is too long;
//    extra characters ignored" and its first 87 characters count;
//  - empty lines, lines beginning with "/*" and lines beginning with a blank or tab are skipped;
//  - the tag is compared case-blind; an unknown tag is skipped silently, a repeated one gives
//    "Repeated file tag in control file; file tag and file name ignored" (the first wins);
//  - a tag without a name gives "Control file error: file name omitted" and keeps its default.
CtlNames Ctl_ReadFileNames(std::FILE *f, std::span<const CtlTag> tags, const CtlWarning &warn);

// YUB's reader (CtlReadTag) for one tag: rescans the file from its start. Lines are read 135
// characters at a time; each is cut at the first LF (and a CR before it) and at the first
// "/*", upper-cased, and leading white space skipped. A line whose first three characters are
// the tag matches; its value starts after the tag and one more character and any white space,
// and is the rest of the line, up to 128 characters, trailing blanks kept. The first match wins.
enum class CtlTagResult { kFound, kNotFound, kCannotOpen };
struct CtlTagValue {
  std::string value;      // upper-cased, as the reader defines it
  std::string asWritten;  // the same characters in the case written in the file
  int line = 0;           // the line of the file that holds it
  int openError = 0;      // errno of the open, with kCannotOpen
};
CtlTagResult CtlReadTag(const char *tag, const std::string &ctlPath, CtlTagValue &out);

// TRAVO386's reader (ReadWordsortCtl, the /WS: option): lines of up to 499 characters whose
// first three characters equal, case-blind, the input or the output tag; the name is the
// first blank-delimited token after them. The first line of each tag wins; both must be found.
enum class WordsortCtlResult { kFound, kCannotOpen, kTagMissing };
WordsortCtlResult ReadWordsortCtl(const std::string &ctlPath, const std::string &inTag,
                                  const std::string &outTag, std::string &inName,
                                  std::string &outName);

// The statements of `tags` whose file name the three readers above would read differently, so
// that a tool refuses them before it reads or writes a file: one text per statement, naming
// the control file, the line and the tag; empty when there is none or the file cannot be read
// (the readers report that themselves). A statement is a line whose first word is one of
// `tags` (case-blind) in column 1; the faults are
//  - more than blanks and a comment after the name ("SFW my words.sfw": the analyser and the
//    sort utility read "my", the dictionary builder "my words.sfw");
//  - a name that holds "/*" (the dictionary builder cuts it there);
//  - a name that runs past the 87th character of its line (the analyser cuts it there);
//  - a first word that begins with the tag and goes on ("SFWX a"): the dictionary builder and
//    the sort utility take the line for the tag, the analyser does not.
std::vector<std::string> CtlAmbiguousNames(const std::string &ctlPath, std::span<const std::string> tags);

// The file names of a control file are relative to the current folder, wherever the control
// file lies. For a relative `name` of the control file `ctlPath` in another folder (or one
// made a full path in the current folder), the note
// that says so ("names in d/X.ctl are relative to the current folder /here, not to d"),
// else empty: for messages about a file that was not found.
std::string CtlRelativeNote(const std::string &ctlPath, const std::string &name);

}  // namespace toolfiles
