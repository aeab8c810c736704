// The files a build tool writes, made safe against typos and interruptions:
//  - the same-file check: before anything is written, an output that is the same file as an
//    input or as another output is refused, with both names and where they come from;
//  - staged outputs: each output is written under a temporary name in its own directory and
//    renamed into place (after fsync) only when it is complete, so a run that fails or is
//    interrupted leaves the previous outputs as they were;
//  - the outputs of a run go in place as one unit: a kill at any moment leaves them all as
//    before or all new once the files are next opened (FinishInterruptedCommits);
//  - temporaries (staged outputs and work files) are removed on failure and on the signals
//    that end a process, and those left by a run that was killed outright are removed by the
//    next run that writes the same output (or makes work files in the same folder).
//  - a write past the file-size limit fails (EFBIG) and is reported like a full disk: from
//    the first OutputRun on, SIGXFSZ is ignored rather than ending the tool without a word.
// A tool wraps its run in an OutputRun: outputs finished during it are renamed into place
// together by Commit. Without a run in progress an output is renamed as soon as it is finished.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace toolfiles {

// --- Same-file check --------------------------------------------------------------------

struct ToolFile {
  std::string path;    // the name the tool opens
  std::string origin;  // where it comes from, e.g. "TXT DB.cvr (line 4 of DB.ctl)"
  bool output = false; // the run writes it
  // Files with the same non-empty key may be one file: an output finished in place of the
  // input it is made from.
  std::string inPlace;
};

// Device and inode where both exist, else the resolved paths. Files that exist but are not
// regular files (devices such as /dev/null) are never the same file as anything.
bool SameFile(const std::string &a, const std::string &b);

// Empty when no output of `files` is the same file as another file of the list; else the
// message, e.g. "The output TXT DB.cvr (line 4 of DB.ctl) and the input CVR DB.cvr (line 1
// of DB.ctl) are the same file; nothing was written".
std::string FindSameFile(const std::vector<ToolFile> &files);

// --- Staged outputs ---------------------------------------------------------------------

class OutputRun {
 public:
  OutputRun();
  ~OutputRun();  // removes every temporary that the run did not commit
  OutputRun(const OutputRun &) = delete;
  OutputRun &operator=(const OutputRun &) = delete;

  // Flushes every finished output to disk and renames them into place as one unit
  // (lib/platform/filecommit.h): a kill at any moment leaves them, for the next opener, all
  // as before or all new. False with `error`.
  bool Commit(std::string *error);
};

// The outputs `targets` of this run belong to the database build `build` (lib/dbfiles/
// buildmark.h): the run's Commit puts the mark of each one that is finished in place with it,
// in the same unit. `tool` names the program in the marks; `ftr`, when given, the feature
// file (dbfiles::FeatureFileId) the record text of the build was made with.
void MarkOutputs(const std::vector<std::string> &targets, const std::string &build, const char *tool,
                 const std::string &ftr = {});

// The inputs `files`, which the run reads and does not write, join the build `build` as they
// stand: the run's Commit puts a mark describing each beside it, in the same unit.
void MarkInputs(const std::vector<std::string> &files, const std::string &build, const char *tool,
                const std::string &ftr = {});

// Finishes what a run killed while its outputs were put in place left on any of `files`
// (every file a tool reads or writes, called before it reads any): the unit is completed or
// undone, with a note on the standard error for each one completed. False with `error` when
// that cannot be done; the files must not be read then.
bool FinishInterruptedCommits(const std::vector<std::string> &files, std::string *error);

// Where to write `target`: a new temporary file beside it, with the mode of the file it will
// replace (else `mode` less the umask). With `keep` it starts as a copy of the file now under
// that name (or of the temporary already staged for it in this run); otherwise empty. A
// target that exists and is not a regular file (a device) is written directly: the answer is
// the target itself. A symbolic link at `target` is followed when the site made it (the
// running user's or root's, or in a folder only they can write); another user's link in a
// folder others can write is refused. Empty with `error` set when no temporary can be made.
std::string StageOutput(const std::string &target, bool keep, std::string *error, mode_t mode = 0666);

// The output staged for `target` is complete: renamed into place now, or at the Commit of
// the run in progress. False with `error` when the rename fails.
bool FinishOutput(const std::string &target, std::string *error);

// Gives up the output staged for `target` (unless already finished): its temporary goes.
void DropOutput(const std::string &target);

// A work file: a new temporary beside `near` (a file name) or, when `near` ends in "/", in
// that directory, removed by RemoveTemporary, at the end of the run or on a signal. Answers
// the open descriptor (close-on-exec) or -1 with `error`; `path` receives its name. In a
// directory it is "<prefix><pid>.kuvztmp.XXXXXX" (prefix "kuvz." by default), and the first
// one made there removes those of the same prefix that runs no longer alive left.
int MakeTemporary(const std::string &near, std::string *path, std::string *error,
                  const char *prefix = nullptr);
void RemoveTemporary(const std::string &path);

// Removes every temporary still registered (staged outputs not committed and work files).
void RemoveAllTemporaries();

// --- Descriptors ------------------------------------------------------------------------

// A tool that keeps more files logically open than the process may hold descriptors names the
// function that gives one of its descriptors back (true when it closed one). When the file work
// here (staging, copying, work files, the flush at the commit) finds no descriptor free
// (EMFILE), it calls the function and tries again.
void SetDescriptorRelease(bool (*release)());

// --- Test hook --------------------------------------------------------------------------

// Counts one write of the tool to a file. With the environment variable
// KUVZ_TOOLS_KILL_AFTER_WRITES=N the process sends itself SIGKILL (or the signal numbered by
// KUVZ_TOOLS_KILL_SIGNAL) at its N-th write, so that tests can interrupt a run at a chosen
// point.
void NoteWrite();

}  // namespace toolfiles
