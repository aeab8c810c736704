// Error state, error files, error traps and fatal ends.
#include "lib/base/errtrap.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/native.h"
#include "tests/support/process.h"
#include "tests/support/workdir.h"

namespace {

using kuvztest::WorkDir;
using kuvztest::WriteFile;

class ErrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearError();
    ClearError();  // a pending interruption leaves code 1 after the first
  }
  void TearDown() override {
    while (ClearError() != 0) {
    }
    EXPECT_EQ(NErrorTraps(), 0);
  }
};

// "a.err,b.err" is registered once for the process; each test writes the files it needs
// into its own scratch directory.
void RegisterTestFiles() {
  static const int count = SetErrorFiles("a.err,b.err");
  EXPECT_EQ(count, 2);
}

// ---- error state ----------------------------------------------------------------

TEST_F(ErrTest, FirstErrorWinsAndInterruptionsStayPending) {
  struct Case {
    const char* what;
    std::vector<int> codes;  // SetError in this order
    int wantCode;
    int wantAfterClear;
  };
  const Case cases[] = {
      {"first wins", {0x0101, 0x0102}, 0x0101, 0},
      {"interruption alone", {1}, 1, 0},
      {"interruption after an error", {0x0101, 1}, 0x0101, 1},
      {"error replaces interruption", {1, 0x0101}, 0x0101, 1},
      {"interruption twice", {1, 1}, 1, 0},
      {"error, interruption, error", {0x0101, 1, 0x0102}, 0x0101, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int code : c.codes) EXPECT_EQ(SetError(code), 0);
    EXPECT_EQ(LastErrorCode(), c.wantCode);
    EXPECT_EQ(LastCode, c.wantCode);
    EXPECT_EQ(ClearError(), c.wantAfterClear);
    EXPECT_EQ(LastErrorCode(), c.wantAfterClear);
    EXPECT_EQ(ClearError(), 0);
  }
}

TEST_F(ErrTest, MessagesComeFromTheFilesFormatted) {
  WorkDir dir;
  RegisterTestFiles();
  WriteFile("qbcore.err", "0001 Interrupted by the user\n0101 Core text\n0105 Trap with %d\n");
  WriteFile("a.err", "FBA4 File %s not found (%d, %s)\n");
  SetError(0xFBA4, "x.dat", 7, "gone");
  EXPECT_STREQ(LastErrorMsg(), "FBA4 File x.dat not found (7, gone)");
  ClearError();
  SetError(0x0101);
  EXPECT_STREQ(LastErrorMsg(), "0101 Core text");
  ClearError();
  // Code 1 reads no file when set; its text is looked up when asked for.
  SetError(1);
  EXPECT_EQ(LastErrorCode(), 1);
  EXPECT_STREQ(LastErrorMsg(), "0001 Interrupted by the user");
  ClearError();
  SetError(0x12AB);
  EXPECT_STREQ(LastErrorMsg(), "Unknown error, code 12AB");
}

TEST_F(ErrTest, LookupSearchesNewestEntryFirstAndNamesLeftToRight) {
  WorkDir dir;
  RegisterTestFiles();
  WriteFile("qbcore.err", "0A01 from qbcore\n0A02 from qbcore\n0A03 from qbcore\n");
  WriteFile("b.err", "0a02 from b\n0A03 from b\n");
  WriteFile("a.err", "0A03 from a\r\nFCF4 %s from a\x01\x85\n");
  struct Case {
    int code;
    const char* text;
    bool format;
  };
  const Case cases[] = {
      {0x0A01, "0A01 from qbcore", false},
      {0x0A02, "0a02 from b", false},  // the key matches without regard to case
      {0x0A03, "0A03 from a", false},  // the line end is cut
      {0xFCF4, "FCF4 %s from a", true},  // trailing controls and bytes 128-255 are cut
      {0x0A05, "Unknown error, code 0A05", false},
  };
  for (const Case& c : cases) {
    char text[131];
    EXPECT_EQ(LookupError(c.code, text), c.format) << std::hex << c.code;
    EXPECT_STREQ(text, c.text);
    EXPECT_EQ(LastErrorCode(), c.code);
  }
  // A file that cannot be opened is skipped.
  std::remove("a.err");
  char text[131];
  LookupError(0x0A03, text);
  EXPECT_STREQ(text, "0A03 from b");
}

TEST_F(ErrTest, LongLinesAreCutAndTheirRestNeverMatches) {
  WorkDir dir;
  RegisterTestFiles();
  const std::string head = "0B01 " + std::string(125, 'x');  // 130 characters
  WriteFile("a.err", head + "0B02 is not a code line\n0B03 after the long line\n");
  WriteFile("b.err", "0B02 from b\n");
  char text[131];
  LookupError(0x0B01, text);
  EXPECT_EQ(std::string(text), head);
  LookupError(0x0B02, text);
  EXPECT_STREQ(text, "0B02 from b");
  LookupError(0x0B03, text);
  EXPECT_STREQ(text, "0B03 after the long line");
  // A formatted message is cut to 131 characters.
  WriteFile("a.err", "FCF4 %s\n");
  ClearError();  // a lookup sets the code
  SetError(0xFCF4, std::string(300, 'y').c_str());
  EXPECT_EQ(strlen(LastErrorMsg()), 131u);
  // What a fatal end reports is the whole message.
  EXPECT_EQ(std::string(LastErrorText()), "FCF4 " + std::string(300, 'y'));
}

// Error files kept ahead answer every later look-up as they were read, in this process
// (a forked one here: keeping is for the process's life): edited or removed since, or
// registered only later, as a prepared process's are. One not readable then stays absent;
// a name not kept is read at each look-up as before.
TEST_F(ErrTest, KeptErrorFilesAnswerAsTheyWereRead) {
  WorkDir dir;
  RegisterTestFiles();
  WriteFile("qbcore.err", "0C00 core\n");
  WriteFile("a.err", "0C01 before\n");
  WriteFile("later.err", "0C02 from later\n");
  // The number of texts not as kept, in a process of its own.
  const auto wrongTexts = [] {
    KeepErrorFiles("later.err,none.err");
    WriteFile("a.err", "0C01 after\n");
    std::remove("later.err");
    WriteFile("b.err", "0C03 made after\n");
    WriteFile("none.err", "0C04 made after\n");
    WriteFile("other.err", "0C05 not kept\n");
    SetErrorFiles("later.err");
    SetErrorFiles("none.err,other.err");
    const std::map<int, std::string> want = {{0x0C00, "0C00 core"},
                                             {0x0C01, "0C01 before"},
                                             {0x0C02, "0C02 from later"},
                                             {0x0C03, "Unknown error, code 0C03"},
                                             {0x0C04, "Unknown error, code 0C04"},
                                             {0x0C05, "0C05 not kept"}};
    int wrong = 0;
    for (const auto& [code, text] : want) {
      char got[131];
      LookupError(code, got);
      if (text != got) std::fprintf(stderr, "%04X: %s\n", code, got), ++wrong;
    }
    std::fflush(stderr);
    return wrong;
  };
  EXPECT_EXIT(std::_Exit(wrongTexts()), ::testing::ExitedWithCode(0), "");
}

// The core's error file in the source tree.
const std::string kShippedCoreFile = kuvztest::SourceDir() + "/lib/base/qbcore.err";

TEST_F(ErrTest, ShippedCoreFileNamesTheCoreCodes) {
  WorkDir dir;
  WriteFile("qbcore.err", kuvztest::ReadFile(kShippedCoreFile));
  for (int code : {1, ecOutOfMemory, ecTooManyTraps, ecNoTrapToRemove, ecTrapDepth, ecNoTrapNoError,
                   ecLiteralEnd}) {
    char text[131];
    LookupError(code, text);
    char key[8];
    snprintf(key, sizeof key, "%4.4X ", code);
    EXPECT_EQ(std::string(text).rfind(key, 0), 0u) << text;
  }
}

// A text read from a file never decides what the arguments are read as: one whose
// conversions differ from the shipped text's for its code (an extra %s, a %n) gives way to
// the shipped text, a code the core does not ship is plain text, and a file that others may
// change is passed over.
TEST_F(ErrTest, FileTextsNeverDecideTheArgumentsAndAFileOpenToOthersIsPassedOver) {
  WorkDir dir;
  std::string shipped = kuvztest::ReadFile(kShippedCoreFile);
  const auto replace = [&](const std::string& from, const std::string& to) {
    const size_t at = shipped.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    shipped.replace(at, from.size(), to);
  };
  replace("0123 Cannot open file %s", "0123 Cannot open file %s%s%s%s%s");
  replace("FB84 Server port %d on %s is busy", "FB84 Server port %d on %s is busy%n");
  replace("FB22 Connection %d is not in use", "FB22 Verbindung %d ist frei");
  replace("0113 Configuration item %s of", "0113 Configuration item %ls of");  // a wide string
  replace("FB35 The server gave no handle for file %s", "FB35 %1$s");
  replace("FA04 Unexpected message of type %d", "FA04 Unexpected message of type %*d");
  replace("FB28 Server error %d", "FB28 Server error %d%lln");
  replace("FB80 Bad network address %s", "FB80 100%% bad: %s");
  WriteFile("qbcore.err", shipped + "0C01 %s%s%s own code\n");
  struct Case {
    int code;
    std::function<void()> raise;
    const char* message;
  };
  const Case cases[] = {
      {0x0123, [] { SetError(0x0123, "x.dat"); }, "0123 Cannot open file x.dat"},
      {0xFB84, [] { SetError(0xFB84, 2100, "127.0.0.1"); }, "FB84 Server port 2100 on 127.0.0.1 is busy"},
      {0xFB22, [] { SetError(0xFB22, 7); }, "FB22 Verbindung 7 ist frei"},  // the same conversions: the site's words
      {0x0C01, [] { SetError(0x0C01); }, "0C01 %s%s%s own code"},
      {0x0113, [] { SetError(0x0113, "items"); }, "0113 Configuration item items of the text index is missing"},
      {0xFB35, [] { SetError(0xFB35, "f"); }, "FB35 The server gave no handle for file f"},
      {0xFA04, [] { SetError(0xFA04, 9); }, "FA04 Unexpected message of type 9 on the console queue"},
      {0xFB28, [] { SetError(0xFB28, 5); }, "FB28 Server error 5"},
      {0xFB80, [] { SetError(0xFB80, "h"); }, "FB80 100% bad: h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    c.raise();
    EXPECT_STREQ(LastErrorMsg(), c.message);
    ClearError();
  }
  ASSERT_EQ(chmod("qbcore.err", 0666), 0);
  SetError(0xFB22, 7);
  EXPECT_STREQ(LastErrorMsg(), "Unknown error, code FB22");
  ClearError();
}

// Every code the system's sources raise (SetError, FollowErrorTrap, BadEnd with a number or
// a named constant, and every "ec" error constant) has its line in the shipped core file.
// A raise through a name the scan cannot resolve to a number must be one of the few
// variables that pass a code on.
TEST_F(ErrTest, ShippedCoreFileHasATextForEveryCodeRaised) {
  namespace fs = std::filesystem;
  // The lines of the sources that may define or raise a code, with their places.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const char* folder : {"lib", "kuvclient", "gateway", "kuvserver", "z3950", "zprobe"})
    for (const auto& e : fs::recursive_directory_iterator(kuvztest::SourceDir() + "/" + folder)) {
      if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
      std::istringstream text(kuvztest::ReadFile(e.path().string()));
      int n = 0;
      for (std::string line; std::getline(text, line);)
        if (++n, line.find("constexpr") != std::string::npos || line.find("Error") != std::string::npos ||
                     line.find("BadEnd") != std::string::npos)
          lines.emplace_back(e.path().string() + ":" + std::to_string(n), line);
    }
  std::map<std::string, std::string> defined;  // constant -> its value as written
  const std::regex definition(R"(\bconstexpr\s+(?:int|int32_t|uint16_t|uint32_t)\s+(\w+)\s*=\s*(\w+)\s*;)");
  for (const auto& [where, line] : lines)
    for (std::sregex_iterator m(line.begin(), line.end(), definition), end; m != end; ++m)
      defined.emplace((*m)[1], (*m)[2]);
  std::function<long(const std::string&, int)> value = [&](const std::string& token, int depth) -> long {
    if (std::isdigit(static_cast<unsigned char>(token[0]))) return std::stol(token, nullptr, 0);
    const auto it = defined.find(token);
    return it == defined.end() || depth > 4 ? -1 : value(it->second, depth + 1);
  };
  std::map<long, std::string> raised;  // code -> where
  const std::set<std::string> passedOn{"int", "code", "error", "fallback", "LastErrorCode"};
  const std::regex raise(R"(\b(?:SetError|SetErrorText|FollowErrorTrap|FollowCurrentError|BadEnd)\s*\(\s*(?:\w+::)*(\w+))");
  for (const auto& [where, line] : lines)
    for (std::sregex_iterator m(line.begin(), line.end(), raise), end; m != end; ++m) {
      const std::string token = (*m)[1];
      const long code = value(token, 0);
      if (code < 0) {
        EXPECT_TRUE(passedOn.count(token)) << "cannot tell the code " << token << " raised at " << where;
        continue;
      }
      raised.emplace(code, where);
    }
  for (const auto& [name, written] : defined)
    if (name.size() > 2 && name.compare(0, 2, "ec") == 0 && std::isupper(static_cast<unsigned char>(name[2])) &&
        value(name, 0) >= 0)
      raised.emplace(value(name, 0), "constant " + name);
  ASSERT_GT(raised.size(), 50u);
  std::set<long> texts;
  std::istringstream file(kuvztest::ReadFile(kShippedCoreFile));
  for (std::string line; std::getline(file, line);)
    if (line.size() > 5 && line[4] == ' ') texts.insert(std::stol(line.substr(0, 4), nullptr, 16));
  for (const auto& [code, where] : raised) {
    if (code == 0) continue;
    char key[24];
    snprintf(key, sizeof key, "%4.4lX", static_cast<unsigned long>(code));
    EXPECT_TRUE(texts.count(code)) << "no line " << key << " for the code raised at " << where;
  }
}

TEST_F(ErrTest, StringCompare) {
  struct Case {
    const char* a;
    const char* b;
    size_t n;
    int sign;
  };
  const Case cases[] = {
      {"abcd", "ABCD", 4, 0}, {"abcd", "ABCE", 3, 0}, {"abcd", "ABCE", 4, -1}, {"b", "A", 1, 1},
      {"abc", "ABC", 0, 0},   {"abc", "ABCD", 0, -1}, {"", "", 0, 0},          {"\xe9", "\xc9", 1, 1},
  };
  for (const Case& c : cases) {
    const int r = etStringCompare(c.a, c.b, c.n);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " / " << c.b << " / " << c.n;
  }
}

// ---- error traps ----------------------------------------------------------------

struct Tracker {
  static int alive;
  Tracker() { ++alive; }
  ~Tracker() { --alive; }
};
int Tracker::alive = 0;

TEST_F(ErrTest, TrapsNestAndUnwindDestructors) {
  EXPECT_FALSE(ErrorTrapFollowed([] { EXPECT_EQ(NErrorTraps(), 1); }));
  EXPECT_EQ(NErrorTraps(), 0);
  bool innerFollowed = false;
  const bool outer = ErrorTrapFollowed([&] {
    Tracker t1;
    innerFollowed = ErrorTrapFollowed([] {
      Tracker t2;
      EXPECT_EQ(NErrorTraps(), 2);
      SetError(0x0101);
      CheckError();
      ADD_FAILURE() << "CheckError returned with an error set";
    });
    EXPECT_EQ(Tracker::alive, 1);
    EXPECT_EQ(NErrorTraps(), 1);
    EXPECT_EQ(LastErrorCode(), 0x0101);
    NextErrorTrap();  // the outer trap takes the same error
  });
  EXPECT_TRUE(innerFollowed);
  EXPECT_TRUE(outer);
  EXPECT_EQ(Tracker::alive, 0);
  EXPECT_EQ(LastErrorCode(), 0x0101);
  ClearError();
  CheckError();  // no error: nothing happens
}

TEST_F(ErrTest, FollowErrorTrapReplacesAllButAnInterruption) {
  SetError(0x0101);
  EXPECT_TRUE(ErrorTrapFollowed([] { FollowErrorTrap(0x0105, 3); }));
  EXPECT_EQ(LastErrorCode(), 0x0105);
  ClearError();
  SetError(1);
  EXPECT_TRUE(ErrorTrapFollowed([] { FollowErrorTrap(0x0105); }));
  EXPECT_EQ(LastErrorCode(), 1);
}

// An error raised again keeps the message it was formatted with: its code alone would fill
// the code's format with no arguments. SetErrorText keeps the rules of SetError.
TEST_F(ErrTest, AnErrorRaisedAgainKeepsItsMessage) {
  WorkDir dir;
  RegisterTestFiles();
  WriteFile("qbcore.err", "0001 Interrupted by the user\n0101 Core text\n");
  WriteFile("a.err", "FBA4 File %s not found (%d, %s)\n");
  SetError(0xFBA4, "x.dat", 7, "gone");
  EXPECT_TRUE(ErrorTrapFollowed([] { FollowCurrentError(0x0101); }));
  EXPECT_EQ(LastErrorCode(), 0xFBA4);
  EXPECT_STREQ(LastErrorMsg(), "FBA4 File x.dat not found (7, gone)");
  // Set again after a clean-up that cleared it.
  const std::string kept = LastErrorText();
  ClearError();
  SetErrorText(0xFBA4, kept.c_str());
  EXPECT_EQ(LastErrorCode(), 0xFBA4);
  EXPECT_STREQ(LastErrorMsg(), "FBA4 File x.dat not found (7, gone)");
  // The first error wins over a text too; the looked-up text of the code is not the kept one.
  SetErrorText(0x0101, "0101 another");
  EXPECT_EQ(LastErrorCode(), 0xFBA4);
  ClearError();
  char text[131];
  EXPECT_TRUE(LookupError(0xFBA4, text));
  ClearError();
  // With no error set, the fallback; an interruption stays one, and a text replaces it with
  // the interruption pending.
  EXPECT_TRUE(ErrorTrapFollowed([] { FollowCurrentError(0x0101); }));
  EXPECT_STREQ(LastErrorMsg(), "0101 Core text");
  ClearError();
  SetError(1);
  EXPECT_TRUE(ErrorTrapFollowed([] { FollowCurrentError(0x0101); }));
  EXPECT_EQ(LastErrorCode(), 1);
  SetErrorText(0xFBA4, kept.c_str());
  EXPECT_STREQ(LastErrorMsg(), "FBA4 File x.dat not found (7, gone)");
  EXPECT_EQ(ClearError(), 1);
}

TEST_F(ErrTest, TrapDepthChecks) {
  ErrorTrapFollowed([] {
    CheckErrorTraps(1);
    EXPECT_EQ(NErrorTraps(), 1);
  });
  // Other exceptions pass through and take their traps with them.
  EXPECT_THROW(ErrorTrapFollowed([] { ErrorTrapFollowed([] { throw 7; }); }), int);
  EXPECT_EQ(NErrorTraps(), 0);
}

// ---- the ends ----------------------------------------------------------------
// Death tests: the statement runs in a child process.

// A reaper that says it ran and returns, so that the ending's own exit shows.
void NoisyReaper() { fprintf(stderr, "[reaper %04X: %s]", LastErrorCode(), LastErrorMsg()); }

int Nest(int n) {
  if (n == 0) return 0;
  ErrorTrapFollowed([n] { Nest(n - 1); });
  return 0;
}

TEST_F(ErrTest, EndingsWithoutATrap) {
  NativeSetReaperHandler(NoisyReaper);
  struct Case {
    const char* what;
    void (*run)();
    int status;
    const char* stderrText;
  };
  const Case cases[] = {
      {"a 33rd trap", [] { Nest(33); }, 255, "reaper FCF0"},
      {"32 traps are allowed", [] { Nest(32); _exit(3); }, 3, ""},
      {"remove with none", [] { RemoveErrorTrap(); }, 255, "reaper FCF1"},
      {"depth differs", [] { CheckErrorTraps(2); }, 255, "reaper FCF2"},
      {"follow with no error", [] { NextErrorTrap(); }, 255, "reaper FCF3"},
      {"follow with an error", [] { SetError(0x0101); NextErrorTrap(); }, 255, "reaper 0101"},
      {"FollowErrorTrap", [] { FollowErrorTrap(0x0102); }, 255, "reaper 0102"},
      {"CheckError", [] { SetError(0x0103); CheckError(); }, 255, "reaper 0103"},
      {"BadEnd", [] { BadEnd(0x0104); }, 255, "reaper 0104"},
      {"SBadEnd", [] { SBadEnd("stopped at %d", 42); }, 255, "reaper FCF4: stopped at 42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EXIT(c.run(), testing::ExitedWithCode(c.status), c.stderrText);
  }
  NativeSetReaperHandler(NativeDefaultReaper);
}

TEST_F(ErrTest, BadEndRunsTheReaperOnce) {
  NativeSetReaperHandler([] {
    fprintf(stderr, "[reaper]");
    BadEnd(0x0202);  // from inside the reaper: leaves at once
  });
  EXPECT_EXIT(BadEnd(0x0201), testing::ExitedWithCode(255), "^\\[reaper\\]$");
  NativeSetReaperHandler(NativeDefaultReaper);
}

TEST_F(ErrTest, DefaultReaper) {
  WorkDir dir;
  WriteFile("qbcore.err", "0101 Plain failure\nFC00 Low byte zero\n");
  // Exits with the code's low byte, never 0.
  EXPECT_EXIT(BadEnd(0x0101), testing::ExitedWithCode(0x01), "0101 Plain failure");
  EXPECT_EXIT(BadEnd(0xFC00), testing::ExitedWithCode(255), "FC00 Low byte zero");
  EXPECT_EXIT((SetError(0xFC00), NextErrorTrap()), testing::ExitedWithCode(255), "FC00");
  // A fatal message is never cut, however long (a path, say).
  const std::string path = "/" + std::string(300, 'p') + "/kuvsrvr.cfg";
  EXPECT_EXIT(SBadEnd("cannot read %s: %s", path.c_str(), "Permission denied"), testing::ExitedWithCode(0xF4),
              "cannot read " + path + ": Permission denied\n");
  // With traps installed it continues at the outermost; a second fatal end exits without
  // printing again.
  EXPECT_EXIT(
      {
        int reached = 0;
        const bool followed = ErrorTrapFollowed([&] {
          ErrorTrapFollowed([&] { BadEnd(0x0101); });
          reached = 1;
        });
        fprintf(stderr, "[followed %d reached %d depth %d]", followed, reached, NErrorTraps());
        NextErrorTrap();
      },
      testing::ExitedWithCode(0x01), "^0101 Plain failure\n\\[followed 1 reached 0 depth 0\\]$");
}

}  // namespace
