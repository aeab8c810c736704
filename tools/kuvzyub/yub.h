// The dictionary builder program: its command line assembles a chain of free-text sources, one
// of limit-term sources and their destinations; it pumps the words through, then finishes the
// document files.
#pragma once

#include <string>
#include <vector>

#include "lib/dbfiles/buildmark.h"
#include "tools/common/outputs.h"
#include "tools/kuvzyub/docloc.h"
#include "tools/kuvzyub/wordsrc.h"

namespace yub {

constexpr size_t cPathMax = 128;      // full paths are shorter than this
constexpr size_t cRootMax = 124;      // a root name leaves room for its extension
constexpr size_t cValueMax = 128;


struct YubBuild {
  WordSourcePtr free_source, limit_source;
  WordDestPtr free_dest, limit_dest;
  std::vector<DocLocEntry> inputs;
  std::vector<std::pair<std::string, std::string>> input_words;  // each input's SFW and SLT (empty: a dictionary)
  std::vector<dbfiles::BuildVerdict> verdicts;                   // each input's files against its build
  std::vector<DocFileSet> outputs;
  std::vector<std::string> dict_outputs;  // the dictionaries and inverted files written
  bool cti_mode = false;
  bool new_style = false;
  bool carry_over = false;
  std::vector<toolfiles::ToolFile> files;  // every file the run reads and writes, for the same-file check
};

// Fills the build from the arguments after the program name. Throws YubUsage for a wrong
// command line and YubError for a failure with a message.
void YubParseCommandLine(const std::vector<std::string>& args, YubBuild& build);

// The text printed for a wrong command line.
const char* YubUsageText();

// The whole program; answers the exit status (0, or -1 after a failure).
int YubMain(int argc, char** argv);

// Helpers with their own rules, offered for tests.
std::string YubFullPath(const std::string& name);  // absolute, normalised, shorter than 128
std::string YubRootOf(const std::string& name);    // up to the last "." of the last component

}  // namespace yub
