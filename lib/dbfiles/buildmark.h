// Build marks tie the files of one database build together. Beside each file a build writes
// that the server serves (feature file, record text and index, dictionaries and inverted
// file) lies "<file>.kuvzbuild", one line: the build's id, the tool that wrote the file, and
// the file's size and modification time as written. The analyser starts a build (a new id
// for each run), the dictionary builder finishes it with the id of the document files it
// read, and each mark goes in place in the same unit as its file. A reader of the files asks
// DifferentBuilds whether they belong together.
//
// A mark whose size or time no longer matches its file was left by a build and the file has
// been put in place since by other means (a copy, a file made by hand): that file is taken as
// it is, of whatever build the others are. Files of which none carries a good mark were
// built before marks existed, and belong together as they did then.
#pragma once

#include <string>
#include <vector>

namespace dbfiles {

inline constexpr const char *kBuildMarkSuffix = ".kuvzbuild";

// The name of the mark of `file`.
std::string BuildMarkOf(const std::string &file);

// A new build id: 16 hexadecimal digits, random.
std::string NewBuildId();

// What tells feature files apart for the record text built with them: 16 hexadecimal
// digits of a digest of its bytes.
std::string FeatureFileId(const std::string &bytes);
// The same of the file `path`, or with `turned` of that file once the dictionary builder has
// turned its numbering round (bit 1 of byte 42 cleared); empty when it cannot be read.
std::string FeatureFileIdOf(const std::string &path, bool turned = false);
// Whether the feature file `ftr` is one the record text of build `build` can be served with:
// of that build by its own mark, or of the bytes `textFtr` names (the FeatureFileId the
// text's marks name; none when empty). A mark that no longer matches its file says nothing.
bool FeatureFileOfText(const std::string &ftr, const std::string &build, const std::string &textFtr);

// The text of the mark of `file` (as it stands now) for build `build` written by `tool`, with
// the id of the feature file `ftr` it was built with (none when empty). False with `error`
// when the file cannot be looked at.
bool BuildMarkText(const std::string &file, const std::string &build, const std::string &tool, std::string *text,
                   std::string *error, const std::string &ftr = {});

struct BuildMark {
  enum State {
    kNone,   // no mark beside the file (or no file)
    kStale,  // a mark of another content of the file
    kBad,    // a mark that cannot be read or is not one
    kGood,
  };
  State state = kNone;
  std::string build, tool;
  std::string ftr;  // the FeatureFileId the file was built with; empty when the mark names none
  std::string why;  // kBad: what is wrong; kNone: what was passed over at the mark's name, if anything
};

BuildMark ReadBuildMark(const std::string &file);

// Empty when `files` are of one build: those that carry a good mark are all of one build
// (`build` receives it) and every other one is of a mark that no longer matches it, or none
// carries a good mark (`build` empty). Else the text that names which files are of which
// build, which carry no mark, and which marks cannot be read, for a message. `notes` receives
// a line for each entry another user made at a mark's name in a sticky folder, passed over.
std::string DifferentBuilds(const std::vector<std::string> &files, std::string *build = nullptr,
                            std::vector<std::string> *notes = nullptr);

}  // namespace dbfiles
