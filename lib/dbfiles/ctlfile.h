// The control file of a database build, read one way by the three build tools and the server.
//
// A statement is a line of a file tag in column 1, one or more blanks or tabs, then a file
// name, which holds no blank or tab. "/*" begins a comment that runs to the end of its line,
// wherever it stands. A line ends at LF, CR LF or CR, and is read whole whatever its length.
// Tags are compared without case; the first statement of a tag counts. Each program takes the
// tags it knows and passes over the others, and refuses, naming the file and the line, a line
// of a tag it takes that is not a plain statement (CtlFile::Refusals).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dbfiles {

inline constexpr std::size_t kCtlMaxName = 128;  // longest file name of a statement

struct CtlStatement {
  std::string tag;   // upper-cased
  std::string name;  // as written
  int line = 0;
};

// A line that is not a plain statement. `tag` is its first word, upper-cased.
struct CtlFault {
  enum Kind {
    kRepeated,  // a later statement of a tag already named: passed over, the first counts
    kNoName,    // a tag and nothing after it
    kIndented,  // a statement that does not begin in column 1
    kTrailing,  // more than a comment after the name (a name with a blank in it)
    kTooLong,   // a name of more than kCtlMaxName characters
    kControl,   // a name holding a control byte (NUL, ESC, DEL ...), which no file name should
  };
  Kind kind;
  int line = 0;
  std::string tag;
  std::string text;  // what is wrong, without the file and line
};

struct CtlFile {
  std::string path;
  int openError = 0;  // errno, when the file cannot be read (then only `why` is set besides)
  std::string why;    // then the cause in words: the system's reason, or what the path rule refused
  std::vector<CtlStatement> statements;  // the first statement of each tag, in file order
  std::vector<CtlFault> faults;          // in file order

  // The statement of `tag` (any case), or null.
  const CtlStatement *Find(std::string_view tag) const;
  // "PATH line N: TEXT" for every fault of a tag in `tags` but repeated ones (the first
  // statement counts), and for kNoName only when `noName` is set.
  std::vector<std::string> Refusals(std::span<const std::string> tags, bool noName = true) const;
  // "TAG NAME (line N of PATH)": where a statement's name comes from, for messages.
  std::string Origin(const CtlStatement &s) const;
};

// Reads the control file at `path` as configuration, by the path rule (safepath.h): root's or
// the running user's, writable by no one else, a regular file (see CtlFile::openError).
CtlFile CtlRead(const std::string &path);
// The same rules over text already read (`path` names it in messages).
CtlFile CtlParse(std::string_view text, const std::string &path);

}  // namespace dbfiles
