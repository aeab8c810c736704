#include "tools/kuvzsift/wordsift.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "tools/kuvzsift/analyse.h"

#include "lib/dbfiles/buildmark.h"
#include "lib/platform/safepath.h"
#include "tools/common/ctlfile.h"
#include "tools/common/outputs.h"
#include "tools/kuvzsift/dbd.h"
#include "tools/kuvzsift/ftr.h"
#include "tools/kuvzsift/objects.h"
#include "tools/kuvzsift/siftmsg.h"
#include "tools/common/wordrec.h"

namespace sift {

namespace {

using toolfiles::SiftFile;

enum Mode { kModeInvalid = 0, kModeFeature = 1, kModeCreate = 2, kModeAppend = 3 };

constexpr const char *kVersion = "v2.43";

std::string Now() {
  std::time_t t = std::time(nullptr);
  const char *s = std::ctime(&t);
  return s ? s : "\n";
}

// The files of one run, by control-file tag; -1 where the mode does not use the file. The
// outputs are written under temporary names and renamed into place by the run's Commit, so
// that a run that fails or is interrupted leaves the previous database as it was.
class FileSet {
 public:
  FileSet(Mode mode, const toolfiles::CtlNames &names, std::string ctl)
      : mode_(mode), names_(names), ctl_(std::move(ctl)) {
    fds_.fill(-1);
  }
  ~FileSet() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  // The inputs that the definition analysis needs, after the mode is checked.
  void OpenInputs();
  // Refuses an output that is the same file as an input or another output of the run.
  void CheckSameFiles(bool fullText, bool graphics) const;
  void OpenOutputs();
  void OpenGraphicsIndex() { OpenOne(toolfiles::kSiftCgi, O_RDONLY); }
  // Full text: the SLD and SLX emptied, and the unit work file under a unique name made from
  // the FTW name, unlinked at once so that nothing is left behind.
  void OpenFullText() {
    OpenOutput(toolfiles::kSiftSld, O_RDWR, false);
    OpenOutput(toolfiles::kSiftSlx, O_RDWR, false);
    std::string path;
    int fd = MakeWorkFile(name(toolfiles::kSiftFtw), &path);
    if (fd < 0) FatalAt(std::strerror(errno), "Failure creating file: %s ", path.c_str());
    fds_[toolfiles::kSiftFtw] = fd;
  }
  // An output written whole at once (the full-text feature file).
  int OpenFullTextFeatures() { return OpenOutput(toolfiles::kSiftFtf, O_WRONLY, false); }
  void CloseOne(SiftFile f) {
    if (fds_[f] >= 0 && ::close(fds_[f]) != 0) closeFailed_ = true;
    fds_[f] = -1;
  }
  void Close();
  int fd(SiftFile f) const { return fds_[f]; }
  const std::string &name(SiftFile f) const { return names_.name[f]; }

 private:
  void OpenOne(SiftFile f, int flags);
  int OpenOutput(SiftFile f, int flags, bool keep);
  [[noreturn]] void CreateFailure(SiftFile f, const std::string &why) const;
  std::string Origin(SiftFile f) const;

  Mode mode_;
  const toolfiles::CtlNames &names_;
  std::string ctl_;
  std::array<int, toolfiles::kSiftFileCount> fds_;
  std::vector<SiftFile> outputs_;
  bool closeFailed_ = false;
};

void FileSet::OpenOne(SiftFile f, int flags) {
  const std::string &n = name(f);
  int fd = ::open(n.c_str(), flags | O_CLOEXEC, 0666);
  if (fd < 0) {
    std::string why = std::strerror(errno);
    if (errno == ENOENT) {
      const std::string note = toolfiles::CtlRelativeNote(ctl_, n);
      if (!note.empty()) why += "; " + note;
    }
    if (flags & O_CREAT) FatalAt(why, "Failure creating file: %s ", n.c_str());
    FatalAt(why, "Failure opening file: %s Mode = %d ", n.c_str(), flags);
  }
  fds_[f] = fd;
}

// The full-text feature file has a message of its own.
void FileSet::CreateFailure(SiftFile f, const std::string &why) const {
  if (f == toolfiles::kSiftFtf) FatalAt(why, "Could not open full-text feature file %s", name(f).c_str());
  FatalAt(why, "Failure creating file: %s ", name(f).c_str());
}

// keep: the output continues the file now under its name (append mode).
int FileSet::OpenOutput(SiftFile f, int flags, bool keep) {
  const std::string &n = name(f);
  if (keep) {
    // The existing file must be there, readable and writable, as in place.
    if (::access(n.c_str(), R_OK | W_OK) != 0) {
      std::string why = std::strerror(errno);
      const std::string note = errno == ENOENT ? toolfiles::CtlRelativeNote(ctl_, n) : std::string();
      if (!note.empty()) why += "; " + note;
      FatalAt(why, "Failure opening file: %s Mode = %d ", n.c_str(), flags);
    }
  }
  std::string why;
  const std::string temp = toolfiles::StageOutput(n, keep, &why);
  if (temp.empty()) {
    if (keep) FatalAt(why, "Failure opening file: %s Mode = %d ", n.c_str(), flags);
    CreateFailure(f, why);
  }
  // The temporary, or a device under /dev written as it is: never made or followed here.
  int fd = ::open(temp.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    why = std::strerror(errno);
    toolfiles::DropOutput(n);
    CreateFailure(f, why);
  }
  fds_[f] = fd;
  outputs_.push_back(f);
  return fd;
}

std::string FileSet::Origin(SiftFile f) const {
  std::string text = std::string(toolfiles::kSiftTags[f].tag) + " " + name(f);
  if (names_.line[f] > 0) return text + " (line " + std::to_string(names_.line[f]) + " of " + ctl_ + ")";
  return text + " (default name; no " + toolfiles::kSiftTags[f].tag + " line in " + ctl_ + ")";
}

void FileSet::OpenInputs() {
  if (mode_ != kModeFeature && mode_ != kModeCreate && mode_ != kModeAppend) Fatal("\nInvalid program mode");
  OpenOne(toolfiles::kSiftDbd, O_RDONLY);
  if (mode_ != kModeFeature) OpenOne(toolfiles::kSiftCvr, O_RDONLY);
}

void FileSet::CheckSameFiles(bool fullText, bool graphics) const {
  std::vector<toolfiles::ToolFile> files;
  auto add = [&](SiftFile f, bool output) { files.push_back({name(f), Origin(f), output, ""}); };
  files.push_back({ctl_, "control file " + ctl_, false, ""});
  add(toolfiles::kSiftDbd, false);
  add(toolfiles::kSiftFtr, mode_ != kModeAppend);  // an append reads the database's own
  if (mode_ != kModeFeature) {
    add(toolfiles::kSiftCvr, false);
    for (SiftFile f : {toolfiles::kSiftTxt, toolfiles::kSiftTxi, toolfiles::kSiftOfw, toolfiles::kSiftOlt}) add(f, true);
    if (graphics) add(toolfiles::kSiftCgi, false);
    if (fullText) {
      add(toolfiles::kSiftSld, true);
      add(toolfiles::kSiftSlx, true);
    }
  }
  if (fullText) add(toolfiles::kSiftFtf, true);
  const std::string same = toolfiles::FindSameFile(files);
  if (!same.empty()) FatalAt("", "%s", same.c_str());
}

void FileSet::OpenOutputs() {
  switch (mode_) {
    case kModeFeature:
      OpenOutput(toolfiles::kSiftFtr, O_WRONLY, false);
      break;
    case kModeCreate:
      OpenOutput(toolfiles::kSiftFtr, O_WRONLY, false);
      OpenOutput(toolfiles::kSiftTxt, O_RDWR, false);
      OpenOutput(toolfiles::kSiftTxi, O_RDWR, false);
      OpenOutput(toolfiles::kSiftOfw, O_RDWR, false);
      OpenOutput(toolfiles::kSiftOlt, O_RDWR, false);
      break;
    default:
      OpenOutput(toolfiles::kSiftTxt, O_RDWR, true);
      OpenOutput(toolfiles::kSiftTxi, O_RDWR, true);
      OpenOutput(toolfiles::kSiftOfw, O_RDWR, false);
      OpenOutput(toolfiles::kSiftOlt, O_RDWR, false);
      break;
  }
}

void FileSet::Close() {
  bool failed = closeFailed_;
  for (int &fd : fds_) {
    if (fd >= 0 && ::close(fd) != 0) failed = true;
    fd = -1;
  }
  if (failed) {
    if (mode_ == kModeFeature) {
      Print("\nDb_Close:        ** Error in closing File Set **");
    } else {
      Fatal("Failure closing File Set");
    }
  }
  for (SiftFile f : outputs_) {
    std::string why;
    if (!toolfiles::FinishOutput(name(f), &why)) FatalAt(why, "Failure closing File Set");
  }
}

std::string ReadWhole(int fd, const std::string &name) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) FatalAt("file " + name + ": " + std::strerror(errno), "Failure reading file: %s", name.c_str());
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

void Report(Mode mode, const std::string &ctl, const FileSet &files, const Dbd &dbd,
            const FtrTotals &ftr, const std::optional<AnalysisTotals> &ana) {
  std::printf("WORDSIFT ended:   %s", Now().c_str());
  std::printf("\nControl file: %s", ctl.c_str());
  std::printf("%s", mode == kModeFeature  ? "   Mode: Feature File Creation\n\n"
                    : mode == kModeCreate ? "   Mode: Database File Creation\n\n"
                                          : "   Mode: Database File Append\n\n");
  std::printf("   Warnings: %d\n\n", Messages().warnings);
  std::printf("Totals for File %s\n", files.name(toolfiles::kSiftDbd).c_str());
  std::printf("Records Read    %d\n", dbd.linesRead);
  std::printf("Bytes Read      %d\n\n", static_cast<int>(dbd.bytesRead));
  if (ana) {
    const AnalysisTotals &t = *ana;
    std::printf("Totals for File %s\n", files.name(toolfiles::kSiftCvr).c_str());
    std::printf("Records Read    %ld\n", static_cast<long>(t.records));
    std::printf("Bytes Read      %ld\n\n", static_cast<long>(t.cvrBytes));
    std::printf("Totals for File %s\n", files.name(toolfiles::kSiftOfw).c_str());
    std::printf("Records Written %ld\n", static_cast<long>(t.ofwRecords));
    std::printf("Bytes Written   %ld\n\n", static_cast<long>(t.ofwBytes));
    std::printf("Totals for File %s\n", files.name(toolfiles::kSiftOlt).c_str());
    std::printf("Records Written %ld\n", static_cast<long>(t.oltRecords));
    std::printf("Bytes Written   %ld\n\n", static_cast<long>(t.oltBytes));
    std::printf("Totals for File %s\n", files.name(toolfiles::kSiftTxt).c_str());
    std::printf("Blocks Written  %ld\n", static_cast<long>((t.txtBytes + 8191) / 8192));
    std::printf("Records Written %ld\n", static_cast<long>(t.records));
    std::printf("Bytes Written   %ld\n\n", static_cast<long>(t.txtBytes));
    const long txiRecords = static_cast<long>(t.txiDocuments + 1);
    std::printf("Totals for File %s\n", files.name(toolfiles::kSiftTxi).c_str());
    std::printf("Blocks Written  %d\n", static_cast<int>(4 * txiRecords / 2048 + 1));
    std::printf("Records Written %ld\n", txiRecords);
    std::printf("Bytes Written   %ld\n\n", 4 * txiRecords);
  }
  if (mode != kModeAppend) {
    int fields = static_cast<int>(dbd.fields.size());
    std::printf("Totals for File %s\n", files.name(toolfiles::kSiftFtr).c_str());
    std::printf("Blocks Written  %d\n", static_cast<int>(ftr.blocks));
    std::printf("Bytes Written   %d\n", static_cast<int>(ftr.bytes));
    std::printf("Fields          %d\n", fields);
    std::printf("Super Fields    %d\n", dbd.superName.empty() ? 0 : 1);
    std::printf("Pseudo Fields   %d\n", static_cast<int>(dbd.pseudos.size()));
    std::printf("Stopwords       %d", static_cast<int>(dbd.stopwords.size()));
  }
  if (!ana) return;

  const AnalysisTotals &t = *ana;
  std::printf("\n\nWord Length Distribution\n\n");
  std::printf(" Word                Word                Word                Word\n");
  std::printf("Length Occurrences  Length Occurrences  Length Occurrences  Length Occurrences\n");
  std::uint64_t words = 0, letters = 0;
  for (int len = 1; len <= 84; ++len) {
    words += t.lengths[len];
    letters += t.lengths[len] * static_cast<std::uint64_t>(len);
  }
  for (int r = 1; r <= 21; ++r) {
    std::printf("%4d%12ld", r, static_cast<long>(t.lengths[r]));
    std::printf("%8d%12ld", r + 21, static_cast<long>(t.lengths[r + 21]));
    std::printf("%8d%12ld", r + 42, static_cast<long>(t.lengths[r + 42]));
    std::printf("%8d%12ld\n", r + 63, static_cast<long>(t.lengths[r + 63]));
  }
  std::printf("\n\nTotal Free Text Words         %10ld", static_cast<long>(words));
  std::printf("\nTotal Limit Terms             %10ld", static_cast<long>(t.oltRecords));
  std::printf("\nTotal Indexed Words           %10ld", static_cast<long>(words + t.oltRecords));
  if (words > 0) {
    // The average times 100, with a "." before its last two digits (words are never empty).
    const unsigned long long avg = letters * 100 / words;
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%02llu", avg / 100, avg % 100);
    std::printf("\nAverage Free Text Word Length %10s", text);
  }

  std::printf("\n\nStopword Counts\n\n");
  std::printf("   Stopword                  Occurrences");
  std::uint64_t total = 0;
  for (const Stopword &s : dbd.stopwords) {
    std::printf("\n    %s", s.text.c_str());
    for (std::size_t k = s.text.size(); k < 24; ++k) std::putchar(' ');
    std::printf("%9ld", static_cast<long>(s.count));
    total += s.count;
  }
  std::printf("\n\n    Total Occurrences       ");
  std::printf("%9ld\n", static_cast<long>(total));
}

int Run(int argc, char **argv, toolfiles::OutputRun &run) {
  Info("WORDSIFT %s: database text analyser (kuvzsift)", kVersion);
  Info("WORDSIFT started: %s", Now().c_str());
  if (argc < 3)
    Fatal("The program takes 2 or more parameters: the control file name and the mode and an "
          "optional i flag");
  const std::string ctl = argv[1];
  if (ctl.size() > toolfiles::kCtlMaxName)
    Fatal("The control file name must not be longer than 128 characters");

  Mode mode = kModeInvalid;
  bool plainWords = false;
  bool resolveLinks = true;
  for (int i = 2; i < argc; ++i) {
    switch (argv[i][0]) {
      case 'A': case 'a': mode = kModeAppend; break;
      case 'C': case 'c': mode = kModeCreate; break;
      case 'F': case 'f': mode = kModeFeature; break;
      case 'I': case 'i': resolveLinks = false; break;
      case 'U': case 'u': plainWords = true; break;
      default: mode = kModeInvalid; break;
    }
  }

  const dbfiles::CtlFile cf = dbfiles::CtlRead(ctl);
  if (cf.openError != 0) FatalAt(cf.why, "Unable to open control file %s", ctl.c_str());
  {
    // A line of a tag it takes that is not a plain statement is refused before any file.
    std::vector<std::string> tags;
    for (const toolfiles::CtlTag &t : toolfiles::kSiftTags) tags.emplace_back(t.tag);
    const std::vector<std::string> faults = cf.Refusals(tags, false);
    if (!faults.empty()) Fatal("%s", faults.front().c_str());
  }
  toolfiles::CtlNames names =
      toolfiles::Ctl_ReadFileNames(cf, toolfiles::kSiftTags, [](const char *w) { Warning("%s", w); });
  std::string interrupted;
  if (!toolfiles::FinishInterruptedCommits(names.name, &interrupted)) FatalAt(interrupted, "Failure opening file set");

  FileSet files(mode, names, ctl);
  files.OpenInputs();
  const std::string &dbdName = files.name(toolfiles::kSiftDbd);
  Dbd dbd = Dbd_Analyse(ReadWhole(files.fd(toolfiles::kSiftDbd), dbdName), !plainWords, dbdName);
  // Nothing is written before every file of the run is known to be a file of its own.
  files.CheckSameFiles(dbd.fullText, mode != kModeFeature && dbd.graphics);
  files.OpenOutputs();
  // An append takes records into the database its feature file describes: that file, not
  // the definition given, decides what the database is, and the definition must be the one
  // the database was built with, or the new records' fields would be numbered otherwise.
  std::string ftrId;
  if (mode == kModeAppend) {
    const std::string &ftrName = files.name(toolfiles::kSiftFtr);
    std::string refused;
    // A file of the build the run takes as it is, opened by the path rule as the build trusts it.
    const int fd = PlatformSafeReadFd(ftrName, &refused);
    if (fd < 0)
      FatalAt("file " + ftrName + ": " + (refused.empty() ? std::strerror(errno) : refused),
              "An append run reads the database's feature file (FTR): name it in the control file");
    const std::string own = ReadWhole(fd, ftrName);
    ::close(fd);
    const std::vector<std::uint8_t> built = Ftr_Build(dbd);
    const std::string given(built.begin(), built.end());
    if (own.size() < kFtrHeaderSize)
      FatalAt(ftrName, "Feature file %s is %zu bytes long, shorter than the %zu of its head: it is not a feature file",
              ftrName.c_str(), own.size(), kFtrHeaderSize);
    const unsigned char flags = static_cast<unsigned char>(own[41]), numbering = static_cast<unsigned char>(own[42]);
    // The dictionary builder turns a downward-numbered database round when it first builds
    // it, so records appended afterwards would take numbers its files no longer follow.
    if (numbering != 1)
      FatalAt(ftrName, "An append run takes no records into a database numbered downward (FIFO N): "
                       "rebuild it with mode C from all its records");
    // Full-text location indexes (SLD, SLX) and hot-link targets are built from the records
    // of one run: an append would empty the one and leave links to earlier labels unresolved.
    if (flags & (0x08 | 0x02))
      FatalAt(ftrName, "An append run takes no records into a database with %s: rebuild it with mode C from all "
                       "its records",
              flags & 0x08 ? "full text (its location indexes SLD and SLX hold every record)"
                           : "hot links (labels are resolved within one run)");
    // An append whose run has put its records in TXT and TXI already (its own OFW carries their
    // build) while kuvzyub has not finished that build (the feature file carries the mark of a
    // build before the text's, written before it): a run killed as it ended and run again, or
    // a second batch before the first was built; either would add records twice, or whose
    // words are never indexed. A feature file that kuvzsift F wrote since is let be.
    const dbfiles::BuildMark text = dbfiles::ReadBuildMark(files.name(toolfiles::kSiftTxt)),
                             index = dbfiles::ReadBuildMark(files.name(toolfiles::kSiftTxi)),
                             words = dbfiles::ReadBuildMark(files.name(toolfiles::kSiftOfw)),
                             feature = dbfiles::ReadBuildMark(ftrName);
    if (text.state == dbfiles::BuildMark::kGood && index.state == dbfiles::BuildMark::kGood &&
        words.state == dbfiles::BuildMark::kGood && text.build == index.build && words.build == text.build &&
        feature.state == dbfiles::BuildMark::kGood && feature.build != text.build &&
        std::pair(feature.sec, feature.nsec) <= std::pair(text.sec, text.nsec))
      FatalAt(files.name(toolfiles::kSiftOfw),
              "The records of the append that wrote %s (build %s) are in %s already, and that build is not "
              "finished: finish it (join the earlier sorted words with %s and its OLT, sort them with kuvztravo, "
              "run kuvzyub), then append the next records; nothing was written",
              files.name(toolfiles::kSiftOfw).c_str(), text.build.c_str(), files.name(toolfiles::kSiftTxt).c_str(),
              files.name(toolfiles::kSiftOfw).c_str());
    ftrId = dbfiles::FeatureFileId(own);
    if (dbfiles::FeatureFileId(given) != ftrId)
      FatalAt(dbdName + " and " + ftrName,
              "The definition %s does not make the feature file %s of the database: append with the definition "
              "the database was built with, or rebuild it with mode C from all its records",
              dbdName.c_str(), ftrName.c_str());
  }

  if (dbd.fullText) {
    const std::string &ftfName = files.name(toolfiles::kSiftFtf);
    int fd = files.OpenFullTextFeatures();
    if (!toolfiles::WriteAll(fd, dbd.ftf.data(), dbd.ftf.size())) FatalWrite(ftfName);
    files.CloseOne(toolfiles::kSiftFtf);
    Info("Generation of full-text feature file complete\n");
  }

  FtrTotals ftr;
  if (mode != kModeAppend) {
    ftr = Ftr_Write(files.fd(toolfiles::kSiftFtr), files.name(toolfiles::kSiftFtr), dbd);
    const std::vector<std::uint8_t> built = Ftr_Build(dbd);
    ftrId = dbfiles::FeatureFileId(std::string(built.begin(), built.end()));
  }

  std::optional<AnalysisTotals> totals;
  if (mode != kModeFeature) {
    AnalysisSetup setup;
    auto file = [&files](SiftFile f) { return AnalysisFile{files.fd(f), files.name(f)}; };
    setup.cvr = file(toolfiles::kSiftCvr);
    setup.txt = file(toolfiles::kSiftTxt);
    setup.txi = file(toolfiles::kSiftTxi);
    setup.ofw = file(toolfiles::kSiftOfw);
    setup.olt = file(toolfiles::kSiftOlt);
    setup.append = mode == kModeAppend;
    setup.resolveLinks = resolveLinks;
    setup.hotName = files.name(toolfiles::kSiftHot);
    setup.labName = files.name(toolfiles::kSiftLab);
    if (dbd.fullText) {
      files.OpenFullText();
      setup.ftw = file(toolfiles::kSiftFtw);
      setup.sld = file(toolfiles::kSiftSld);
      setup.slx = file(toolfiles::kSiftSlx);
    }
    if (dbd.graphics) {
      files.OpenGraphicsIndex();
      setup.cgi = file(toolfiles::kSiftCgi);
    }
    TextAnalysis analysis(dbd, setup);
    analysis.Ana_Run();
    // A text of no record would replace the database by an empty one (or append nothing):
    // refused like a text that does not begin with a record marker, before any file changes.
    if (analysis.Totals().records == 0) {
      const std::string &cvrName = files.name(toolfiles::kSiftCvr);
      FatalAt("file " + cvrName + (analysis.Totals().cvrBytes == 0 ? " is empty" : " holds no record"),
              "Input text must begin with a record marker line ($$$%s)", dbd.recordMarker.c_str());
    }
    analysis.Ana_Finish();
    analysis.WordFiles_Flush();
    totals = analysis.Totals();
  }
  files.Close();
  // Each run begins a build: the files it writes are marked with a new id, which kuvztravo
  // carries to the sorted word files and the dictionary builder to the dictionaries it
  // builds from them. The record text's marks name the feature file it was built with.
  const std::string build = dbfiles::NewBuildId();
  toolfiles::MarkOutputs({files.name(toolfiles::kSiftFtr)}, build, "kuvzsift");
  if (mode != kModeFeature)
    toolfiles::MarkOutputs({files.name(toolfiles::kSiftTxt), files.name(toolfiles::kSiftTxi),
                            files.name(toolfiles::kSiftOfw), files.name(toolfiles::kSiftOlt)},
                           build, "kuvzsift", ftrId);
  std::string why;
  if (!run.Commit(&why)) FatalAt(why, "Failure closing File Set");
  Report(mode, ctl, files, dbd, ftr, totals);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int WordsiftMain(int argc, char **argv) {
  // Outputs are renamed into place at the end of a good run; any other end removes them.
  toolfiles::OutputRun run;
  try {
    return Run(argc, argv, run);
  } catch (const SiftError &e) {
    std::fflush(stdout);
    ShowFatal(e);
    return 1;
  } catch (const std::bad_alloc &) {
    std::fflush(stdout);
    ShowFatal(SiftError("Not enough memory", ""));
    return 1;
  }
}

}  // namespace sift
