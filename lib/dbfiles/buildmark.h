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
// it is, of whatever build the others are (JudgeBuild refuses one that beside files of a
// build is not of the size, or not of the build, its mark records). Files of which none carries a good mark were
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
  bool otherSize = false;  // kStale: the file is not of the size the mark records
  long long sec = -1;      // the file's modification time as the mark records it
  long nsec = -1;
};

BuildMark ReadBuildMark(const std::string &file);

// The files of one database by their control-file tags, as far as the reader knows them
// (empty: not named, or not read).
struct BuildFiles {
  std::string ftr, txt, txi;
  std::string ofw, olt, sfw, slt;
  std::string ftd, ltd, inv;
};

// Whether the files are judged for the dictionary builder, which reads the record text, its
// index, the feature file and the sorted word files and writes the dictionaries, or for a
// server, which reads the feature file, the record text, its index and the dictionaries.
enum class BuildUse { kBuild, kServe };

struct BuildVerdict {
  std::string build;  // of the record text and its index; empty for files built before marks
  // The FeatureFileId of the database's feature file once its build is finished (turned round
  // when its index is); empty when the marks name none.
  std::string ftr;
  // The feature file is that of the build as the analyser wrote it, numbered downward, while
  // the build has turned its index round already (kuvzsift F written since): the dictionary
  // builder sets its numbering byte and leaves the index as it is; a server refuses it.
  bool ftrUnturned = false;
  bool ftrMarked = false;  // the feature file carries a good mark of the build already
  // Sorted word files without a mark of the build that the dictionary builder takes as they
  // stand (the sort of words joined for an append); it marks them with the build.
  std::vector<std::string> wordsTaken;
  std::string refusal;  // empty when the files belong together; else what is wrong and what to run
  // A line for each entry another user made at a mark's name in a sticky folder, passed over.
  std::vector<std::string> notes;
};

// The one decision of which files belong to the build of a database's record text: the
// dictionary builder and the server both ask it. The record text and its index must be of one
// build; the feature file is the build's when its bytes are those the marks name (the
// index's mark first: the dictionary builder marks the index again when it turns it round),
// or by its own mark; the word files (kBuild) and the dictionaries (kServe) must be of the
// build. A file whose mark no longer matches it is taken as it is, except a feature file,
// and beside files of a build an index or dictionary not of the size its mark records, or a
// record text, index or dictionary whose mark names another build (put back from another
// build without its mark).
// A refusal names the files and ends with what to run for the case found.
BuildVerdict JudgeBuild(const BuildFiles &files, BuildUse use);

// Empty when `files` are of one build: those that carry a good mark are all of one build
// (`build` receives it) and every other one is of a mark that no longer matches it, or none
// carries a good mark (`build` empty). Else the text that names which files are of which
// build, which carry no mark, and which marks cannot be read, for a message. `notes` receives
// a line for each entry another user made at a mark's name in a sticky folder, passed over.
std::string DifferentBuilds(const std::vector<std::string> &files, std::string *build = nullptr,
                            std::vector<std::string> *notes = nullptr);

}  // namespace dbfiles
