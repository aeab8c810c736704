// The build tools when the disk fills while they write: a file-size limit on the tool (the
// tool ignores SIGXFSZ itself, so a write past it fails with EFBIG) or an output named
// /dev/full (ENOSPC).
// Each tool says what failed, exits non-zero, never announces its run as done, and leaves the
// directory as it was: no work files of its own, the previous outputs untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/tooldb.h"

namespace kuvztest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct DiskFullCase {
  const char* label;
  const char* tool;
  std::vector<std::string> args;  // after the program name
  long limit;                     // bytes a file may grow to; 0: no limit
  const char* fullTag;            // control-file tag pointed at /dev/full, or null
  const char* message;            // what the tool must say
  int status;                     // its exit status
  const char* done;               // what it says only after a good run
  std::vector<std::string> gone;  // files that must not be there afterwards
};

void PrintTo(const DiskFullCase& c, std::ostream* os) { *os << c.label; }

class ToolDiskFull : public ::testing::TestWithParam<DiskFullCase> {
 protected:
  static void SetUpTestSuite() {
    built_ = new TempDir;
    ASSERT_EQ(BuildBibDatabase(built_->path(), "BOOKS", nullptr), "");
  }
  static void TearDownTestSuite() {
    delete built_;
    built_ = nullptr;
  }
  static TempDir* built_;
};
TempDir* ToolDiskFull::built_ = nullptr;

TEST_P(ToolDiskFull, SaysWhatFailedExitsNonZeroAndAnnouncesNothing) {
  const DiskFullCase& c = GetParam();
  TempDir dir;
  // The tool's inputs as the earlier tools left them.
  for (const auto& e : fs::directory_iterator(built_->path())) fs::copy_file(e.path(), dir / e.path().filename().string());
  if (c.fullTag != nullptr) {
    std::string ctl = ReadFile(dir / "BOOKS.ctl");
    const std::string tag = std::string(c.fullTag) + " ";
    const size_t at = ctl.find(tag);
    ASSERT_NE(at, std::string::npos);
    ctl.replace(at, ctl.find('\r', at) - at, tag + "/dev/full");
    WriteFile(dir / "BOOKS.ctl", ctl);
  }
  // What the directory holds before the run: a failed run leaves it so, byte for byte.
  std::map<std::string, std::string> before;
  for (const auto& e : fs::directory_iterator(dir.path())) before[e.path().filename().string()] = ReadFile(e.path().string());
  std::vector<std::string> argv;
  if (c.limit > 0) {
    if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
    // prlimit sets the limit in the child and runs the tool there, started with SIGXFSZ's
    // default action (which ends a process that writes past the limit).
    argv = {"/usr/bin/prlimit", "--fsize=" + std::to_string(c.limit), "--"};
  }
  argv.push_back(ProgramPath(c.tool));
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  SpawnOptions o;
  o.cwd = dir.path();
  const RunResult r = RunProgram(argv, "", 120s, o);
  const std::string said = r.out + r.err;
  EXPECT_EQ(r.status, c.status) << said;
  EXPECT_NE(said.find(c.message), std::string::npos) << said;
  EXPECT_EQ(said.find(c.done), std::string::npos) << said;
  for (const std::string& name : c.gone) EXPECT_FALSE(fs::exists(dir / name)) << name << "\n" << said;
  std::map<std::string, std::string> after;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().rfind("kuvztravo.", 0), std::string::npos) << e.path();
    after[e.path().filename().string()] = ReadFile(e.path().string());
  }
  EXPECT_EQ(after.size(), before.size()) << said;
  for (const auto& [name, bytes] : before) EXPECT_TRUE(after.count(name) && after[name] == bytes) << name << " changed";
}

// BOOKS: TXT 28 KB, OFW 27 KB, INV 13 KB (8 KB of it written while the free-text dictionary
// is built), FTD 8 KB, LTD 10 KB.
const std::vector<std::string> kYubWork{"BOOKS.ft0", "BOOKS.ft1", "BOOKS.ft2", "BOOKS.lt0", "BOOKS.lt1", "BOOKS.lt2"};

INSTANTIATE_TEST_SUITE_P(
    Tools, ToolDiskFull,
    ::testing::Values(
        DiskFullCase{"sift_text", "kuvzsift", {"BOOKS.ctl", "C"}, 16384, nullptr,
                     "Problem writing to file\n  (file BOOKS.txt: File too large)", 1, "Total Occurrences", {}},
        DiskFullCase{"sift_words", "kuvzsift", {"BOOKS.ctl", "C"}, 0, "OFW",
                     "(file /dev/full: No space left on device)", 1, "Total Occurrences", {}},
        // The sort's work file is what fills first: the message names it, not the output.
        DiskFullCase{"travo_output", "kuvztravo", {"OFW", "SFW", "/WS:BOOKS.ctl"}, 16384, nullptr,
                     "Error writing to data file ", 1, "TRAVO386 ended:", {}},
        // Sorted straight into the output: the half-written output goes, the previous one stays.
        DiskFullCase{"travo_unmerged", "kuvztravo", {"OFW", "SFW", "/WS:BOOKS.ctl", "/NOMERGE"}, 16384, nullptr,
                     "Error writing to output file BOOKS.sfw: File too large", 1, "TRAVO386 ended:", {}},
        DiskFullCase{"travo_device", "kuvztravo", {"OFW", "SFW", "/WS:BOOKS.ctl"}, 0, "SFW",
                     "Error doing file copy to /dev/full: No space left on device", 1, "TRAVO386 ended:", {}},
        DiskFullCase{"yub_free_words", "kuvzyub", {"BOOKS"}, 4096, nullptr, "ERROR: writing invert: File too large", 255, "ended:",
                     kYubWork},
        DiskFullCase{"yub_limit_terms", "kuvzyub", {"BOOKS"}, 12000, nullptr, "ERROR: writing invert: File too large", 255, "ended:",
                     kYubWork},
        DiskFullCase{"yub_word_dump", "kuvzyub", {"-id:BOOKS.ftd;BOOKS.ltd;BOOKS.inv", "-ow:copy.sfw;copy.slt"}, 8192,
                     nullptr, "Error: writing words file: File too large (file \"", 255, "ended:", {}},
        DiskFullCase{"yub_inverted", "kuvzyub", {"BOOKS"}, 0, "INV", "ERROR: writing invert: No space left on device", 255, "ended:", kYubWork}),
    [](const ::testing::TestParamInfo<DiskFullCase>& i) { return std::string(i.param.label); });

}  // namespace
}  // namespace kuvztest
