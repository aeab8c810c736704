// Files put in place as one unit: a set of complete temporaries renamed onto their targets so
// that a process killed at any moment leaves, once the next opener has looked, either every
// target as it was or every target new, never a mix.
//
// First every rename is checked: each temporary a file in its target's folder, which this
// user may write, and in a sticky folder each target this user's (or the folder's); a unit
// that cannot be made is refused before anything is renamed. Then a commit record is written
// beside every target, named after it: "<target>.kuvzcommit". Each lists every (temporary,
// target) pair of the unit; every old target is kept beside its temporary ("<temp>.old", a
// second name of the file), and the record of the last target is written again, once all
// this is on disk, as the decision: with it the unit goes forward, without it the unit never
// started (or, once every rename is made, is over). A rename refused after the decision is
// taken back: that record says "undo" first, then the old targets are put back, so that the
// targets are as before. The records go after the last rename, the first target's last. The
// writer holds a lock on the first target's record while it works, so an opener tells a live
// commit (it waits) from one whose writer died (it completes or undoes it). Termination
// signals are held off while the records and renames run.
//
// A unit is carried out only by the user who wrote it: a record, a temporary or a kept target
// of another user, a record that is a link, and a target in another folder where no record of
// the unit lies, are refused with a message that names the owner and the fix. A record that
// another user (not root) made in a sticky folder, where anybody may make a name first, is no
// unit of this user's: it is passed over, with a note in `done`; a writer who may replace any
// entry there (root, the folder's owner) writes its record over it, anybody else is refused.
//
// Whoever opens files that a commit may have left half done (every build tool at its start,
// the server when it opens a database) calls PlatformFinishCommits with their names first.
// A reader of several files that a commit may begin to replace while it reads them (the
// server loading a database while a tool rebuilds it) reads them through PlatformReadUnit.
#pragma once

#include <signal.h>

#include <functional>
#include <string>
#include <vector>

// The signals that end a process and that a program may catch to clean up first.
inline constexpr int kPlatformEndSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE,
                                              SIGXCPU, SIGXFSZ, SIGALRM, SIGUSR1, SIGUSR2};

// Holds those signals off for the life of the object (a signal sent meanwhile is delivered
// when it ends).
class PlatformHeldSignals {
 public:
  PlatformHeldSignals();
  ~PlatformHeldSignals();
  PlatformHeldSignals(const PlatformHeldSignals&) = delete;
  PlatformHeldSignals& operator=(const PlatformHeldSignals&) = delete;

 private:
  sigset_t old_;
};

struct PlatformRename {
  std::string temp;    // a complete file, already flushed to disk, beside its target
  std::string target;
};

// Renames every temporary onto its target as one unit. False with `error` when it failed:
// with `*started` false the targets are as before (nothing was renamed, or what was is taken
// back) and the temporaries are the caller's to remove; with `*started` true (a rename
// refused and its undoing failed too) the records stay and the next opener completes or
// undoes the unit, so the temporaries must be left where they are.
// `release`, when given, is called when no descriptor is free (EMFILE) and answers whether it
// closed one of the caller's, so that the call may try again (both functions).
bool PlatformCommitRenames(const std::vector<PlatformRename>& renames, bool* started, std::string* error,
                           bool (*release)() = nullptr);

// Completes (or, when it never reached its decision, undoes) every commit that a process no
// longer running left on any of `files`; waits a while for one that a live process is making.
// `done` (optional) receives a line for each unit completed, naming its files. False with
// `error` when a unit cannot be finished: the files are then not safe to read.
bool PlatformFinishCommits(const std::vector<std::string>& files, std::vector<std::string>* done, std::string* error,
                           bool (*release)() = nullptr);

// Runs `read` over `files` so that what it reads is every file old or every file new: first
// PlatformFinishCommits (which waits for a live commit), then `read`, and `read` again from
// the start when a commit put any of the files in place while it ran (a commit record beside
// one of them, or a name that holds another file than before). False with `error` when a
// unit cannot be finished, or when a commit came during each of several runs.
bool PlatformReadUnit(const std::vector<std::string>& files, const std::function<void()>& read,
                      std::vector<std::string>* done, std::string* error, bool (*release)() = nullptr);

// The suffix of a commit record's name, for programs that list a directory.
inline constexpr const char* kPlatformCommitSuffix = ".kuvzcommit";
