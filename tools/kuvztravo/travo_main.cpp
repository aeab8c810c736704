// kuvztravo program flow: banner, options, sort phase, merge passes, report.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/dbfiles/buildmark.h"
#include "tools/common/outputs.h"
#include "tools/kuvztravo/travo.h"
#include "tools/kuvztravo/travo_compare.h"
#include "tools/kuvztravo/travo_file.h"
#include "tools/kuvztravo/travo_merge.h"
#include "tools/kuvztravo/travo_options.h"
#include "tools/kuvztravo/travo_sort.h"

namespace {

void PrintBanner() {
  printf("------------------------------------------------------------\n");
  printf("TRAVO386 - sort and merge utility, version 1.12\n");
  printf("kuvz database build tools\n");
  printf("\n");
}

// "hh:mm:ss Www Mmm dd yyyy\n" from the run-time library's time text.
void PrintStamp(const char* label, time_t t) {
  const char* text = ctime(&t);
  printf("%s %.8s %.10s %s", label, text + 11, text, text + 20);
}

// A file that the run writes must not be one that it reads or another that it writes: a
// typo in the control file would otherwise replace the records it was meant to sort.
void CheckFileNames(const TravoSettings& s) {
  std::vector<toolfiles::ToolFile> files;
  if (!s.control.empty()) files.push_back({s.control, "control file " + s.control, false, ""});
  files.push_back({TravoNativeName(s.input), s.inputOrigin, false, ""});
  if (!(s.noSort && s.noMerge)) files.push_back({TravoNativeName(s.output), s.outputOrigin, true, ""});
  if (!s.offset.empty() && (s.noSort || s.noMerge))
    files.push_back({TravoNativeName(s.offset), "offset file " + s.offset + " (argument 3)", s.noMerge && !s.noSort, ""});
  const std::string same = toolfiles::FindSameFile(files);
  if (!same.empty()) TravoFail("%s\n", same.c_str());
  std::vector<std::string> names;
  for (const toolfiles::ToolFile& f : files) names.push_back(f.path);
  std::string why;
  if (!toolfiles::FinishInterruptedCommits(names, &why)) TravoFail("Error: %s\n", why.c_str());
}

long Percent(long part, long total) { return part * 100 / total; }

int Report(const TravoSettings& s, const TravoRun& run) {
  const time_t now = time(nullptr);
  long total = static_cast<long>(now - run.start);
  if (total < 1) total = 1;
  PrintStamp("TRAVO386 ended:  ", now);
  printf("Command Line: ");
  for (const std::string& a : s.args) printf("%s ", a.c_str());
  printf("\n\n");
  printf("Execution Time %7ld seconds\n", total);
  printf("  Sort:        %7ld seconds   %3ld%%\n", run.sortSeconds,
         Percent(run.sortSeconds, total));
  printf("  Merge:       %7ld seconds   %3ld%%\n", run.mergeSeconds,
         Percent(run.mergeSeconds, total));
  printf("\n");
  auto line = [](const char* label, uint64_t v) {
    printf("%s%10llu\n", label, static_cast<unsigned long long>(v));
  };
  line("Memory Usage:     ", run.sortMemory);
  line("Merge Passes:     ", run.mergePasses);
  line("Merge Order:      ", run.mergeOrder);
  line("Bytes Processed:  ", run.bytesProcessed);
  line("Records Processed:", run.recordsProcessed);
  if (s.strip) {
    line("Bytes Stripped:   ", run.bytesStripped);
    line("Records Stripped: ", run.recordsStripped);
  }
  printf("Performance:\n");
  line("  bytes/second:   ", run.bytesProcessed / static_cast<uint64_t>(total));
  line("  records/second: ", run.recordsProcessed / static_cast<uint64_t>(total));
  const bool data = s.verify & cVERIFY_DATA;
  if ((s.verify & cVERIFY_INPUT_SUM4) || data) {
    printf("Input File\n");
    if (s.verify & cVERIFY_INPUT_SUM4)
      printf("  Checksum4:   %lx\n", static_cast<unsigned long>(run.input4.sum));
    if (data) printf("  Checksum1:   %lx\n", static_cast<unsigned long>(run.input1));
  }
  if ((s.verify & cVERIFY_OUTPUT_SUM4) || data) {
    printf("Output File\n");
    if (s.verify & cVERIFY_OUTPUT_SUM4)
      printf("  Checksum4:   %lx\n", static_cast<unsigned long>(run.output4.sum));
    if (data) printf("  Checksum1:   %lx\n", static_cast<unsigned long>(run.output1));
  }
  if (data) {
    if (!run.inputSummed || !run.outputSummed) {
      // With /NOSORT no input sums are taken and with /NOMERGE no output sums.
      fprintf(stderr, "1 byte checksums not compared: %s\n",
              run.inputSummed ? "no merge was performed" : "no sort was performed");
    } else if (run.input1 != run.output1) {
      printf("Error - 1 byte checksum did not match.\n");
      return 1;
    }
  }
  return 0;
}

int Run(int argc, char** argv, TravoRun& run, toolfiles::OutputRun& outputs) {
  run.start = time(nullptr);
  PrintBanner();
  TravoSettings s;
  if (!TravoReadOptions(argc, argv, s)) {
    TravoPrintUsage(stdout);
    return 1;
  }
  CheckFileNames(s);
  PrintStamp("TRAVO386 started:", run.start);
  fprintf(stderr, "           Drive Stats\n");
  fprintf(stderr, "Drive Stats not supported on this platform\n");
  const TravoComparator cmp = TravoChooseComparator(s);
  run.sortMemory = static_cast<uint64_t>(s.memMegs) * 1048576;

  TravoChunkFiles files;
  if (!s.noSort) {
    files = TravoSortPhase(s, cmp, run);
  } else {
    fprintf(stderr, "No sort being performed\n");
    files.data = s.input;
    files.offset = s.offset;
    files.dataIsInput = true;
    files.offsetIsNamed = !s.offset.empty();
  }
  if (!s.noMerge)
    TravoMergePhase(files, s, cmp, run);
  else
    fprintf(stderr, "No merge being performed\n");
  const int status = Report(s, run);
  if (status != 0) return status;  // the previous output stays
  // The sorted words are of the build of the words sorted (lib/dbfiles/buildmark.h). An input
  // of no mark, or of a mark that no longer matches it (word files joined by hand for an
  // append), gives an output of none: the old output's mark, which no longer matches the new
  // output, goes once it is in place (kuvzyub refuses word files that changed since a build
  // of another record text marked them). A kill before that leaves it to a new run.
  if (const dbfiles::BuildMark m = dbfiles::ReadBuildMark(TravoNativeName(s.input)); m.state == dbfiles::BuildMark::kGood)
    toolfiles::MarkOutputs({TravoNativeName(s.output)}, m.build, "kuvztravo", m.ftr);
  std::string why;
  if (!outputs.Commit(&why)) TravoFail("Error writing to output file %s: %s\n", s.output.c_str(), why.c_str());
  if (const std::string out = TravoNativeName(s.output); dbfiles::ReadBuildMark(out).state == dbfiles::BuildMark::kStale &&
                                                         ::unlink(dbfiles::BuildMarkOf(out).c_str()) != 0 && errno != ENOENT)
    TravoFail("Error removing the build mark %s, which no longer matches %s: %s\n", dbfiles::BuildMarkOf(out).c_str(),
              out.c_str(), std::strerror(errno));
  // /K: the inputs go only now that the output is in place.
  for (const std::string& name : run.killAfter) {
    if (name == s.input) printf("Killing Input File %s\n", name.c_str());
    TravoRemove(name);
  }
  return 0;
}

}  // namespace

int TravoMain(int argc, char** argv) {
  TravoRun run;
  int status;
  {
    // The outputs are renamed into place at the end of a good run; any other end removes
    // them and every temporary file, and leaves the previous outputs as they were.
    toolfiles::OutputRun outputs;
    try {
      status = Run(argc, argv, run, outputs);
    } catch (const TravoUsageError& e) {
      fputs(e.what(), stdout);
      TravoPrintUsage(stdout);
      status = 1;
    } catch (const TravoFatal& e) {
      fputs(e.what(), stdout);
      status = 1;
    }
  }
  TravoRemoveTemps();
  fflush(stdout);
  return status;
}
