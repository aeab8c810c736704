// Libraries named by configuration items: where the loader looks, what it remembers, and
// the errors it leaves.
#include "lib/ipc/ipcdll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "lib/ipc/ipc.h"
#include "tests/support/localuser.h"
#include "tests/support/process.h"
#include "tests/support/workdir.h"

namespace {

namespace fs = std::filesystem;

// An installation whose root holds bin/probe.so (a copy of the test library).
class Dll : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ + "/bin");
    fs::copy_file(KUVZ_DLL_PROBE, root_ + "/bin/probe.so");
    Start("qbroot = \"" + root_ + "\"\n"
          "PROBE = \"probe\"\n"
          "PROBE_DOTTED = \"probe.so\"\n"
          "PROBE_PATH = \"" + root_ + "/bin/probe.so\"\n"
          "PROBE_NONE = \"nothere\"\n");
    NativeClearLibraryError();
  }
  void TearDown() override { IPC_Term(); }
  void Start(const std::string& config) {
    kuvztest::WriteFile("kuvsrvr.cfg", config);
    IPC_Init("*kuvsrvr.cfg", "dlltest", nullptr, nullptr);
  }
  static int Call(NativeLibrary library) {
    auto answer = reinterpret_cast<int (*)(void)>(NativeGetProcAddress(library, "kuvz_probe_answer"));
    return answer != nullptr ? answer() : -1;
  }

  kuvztest::WorkDir dir_;
  std::string root_ = dir_.path() + "/root";
};

TEST_F(Dll, ItemValuesNameTheLibrary) {
  // A bare name is <root>/bin/<name>.so; a name with a "." keeps its suffix; a path is as given.
  for (const char* item : {"PROBE", "probe_dotted", "PROBE_PATH"}) {
    SCOPED_TRACE(item);
    NativeLibrary library = NativeLoadLibrary(item);
    ASSERT_NE(library, nullptr) << NativeLibraryErrorText();
    EXPECT_EQ(Call(library), 4711);
    EXPECT_EQ(NativeLibraryError(), 0u);
    EXPECT_EQ(NativeLibraryErrorText(), nullptr);
    EXPECT_TRUE(NativeFreeLibrary(library));
  }
}

TEST_F(Dll, FailuresLeaveTheirError) {
  EXPECT_EQ(NativeLoadLibrary("PROBE_ABSENT"), nullptr);
  EXPECT_EQ(NativeLibraryError(), cDLL_ITEM_MISSING);
  EXPECT_STREQ(NativeLibraryErrorText(), "Item 'PROBE_ABSENT' is not present in configuration file");

  EXPECT_EQ(NativeLoadLibrary("PROBE_NONE"), nullptr);
  EXPECT_EQ(NativeLibraryError(), cDLL_LOAD_FAILED);
  ASSERT_NE(NativeLibraryErrorText(), nullptr);
  EXPECT_NE(std::string(NativeLibraryErrorText()).find(root_ + "/bin/nothere.so"), std::string::npos)
      << NativeLibraryErrorText();
  EXPECT_LE(std::string(NativeLibraryErrorText()).size(), 512u);

  NativeLibrary library = NativeLoadLibrary("PROBE");
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(NativeGetProcAddress(library, "no_such_procedure"), nullptr);
  EXPECT_EQ(NativeLibraryError(), cDLL_LOAD_FAILED);
  EXPECT_NE(std::string(NativeLibraryErrorText()).find("no_such_procedure"), std::string::npos);
  EXPECT_TRUE(NativeFreeLibrary(library));
  EXPECT_FALSE(NativeFreeLibrary(nullptr));
}

TEST_F(Dll, APathLoadedBeforeIsUsedUntilItFails) {
  NativeLibrary library = NativeLoadLibrary("PROBE");
  ASSERT_NE(library, nullptr);
  NativeFreeLibrary(library);
  // The configuration no longer names it: the path loaded before still serves the item.
  IPC_Term();
  Start("qbroot = \"" + root_ + "\"\n");
  library = NativeLoadLibrary("PROBE");
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(Call(library), 4711);
  NativeFreeLibrary(library);
  // Once that path fails it is forgotten, and the item is read again: absent.
  fs::rename(root_ + "/bin/probe.so", root_ + "/bin/moved.so");
  EXPECT_EQ(NativeLoadLibrary("PROBE"), nullptr);
  EXPECT_EQ(NativeLibraryError(), cDLL_ITEM_MISSING);
  fs::rename(root_ + "/bin/moved.so", root_ + "/bin/probe.so");
  EXPECT_EQ(NativeLoadLibrary("PROBE"), nullptr);  // forgotten for good
}

// A library is code: one that another user made, or could change, is not loaded, and the
// refusal names it and why.
// A library that finds its own libraries beside it by its run path ($ORIGIN) loads.
TEST_F(Dll, ALibraryFindsTheLibrariesBesideIt) {
  fs::copy_file(KUVZ_DLL_ORIGIN, root_ + "/bin/origin.so");
  fs::copy_file(KUVZ_DLL_BESIDE, root_ + "/bin/" + fs::path(KUVZ_DLL_BESIDE).filename().string());
  IPC_Term();
  Start("qbroot = \"" + root_ + "\"\nORIGIN = \"origin\"\n");
  NativeLibrary library = NativeLoadLibrary("ORIGIN");
  ASSERT_NE(library, nullptr) << NativeLibraryErrorText();
  EXPECT_EQ(Call(library), 4712);
  EXPECT_TRUE(NativeFreeLibrary(library));
}

TEST_F(Dll, ALibraryAnotherUserCouldChangeIsNotLoaded) {
  kuvztest::LocalUser other("kuvzdll");
  const std::string open = dir_.path() + "/open", shared = root_ + "/shared.so", theirs = root_ + "/theirs.so";
  fs::create_directories(open);
  ASSERT_EQ(chmod(open.c_str(), 0777), 0);
  fs::copy_file(KUVZ_DLL_PROBE, open + "/probe.so");
  fs::copy_file(KUVZ_DLL_PROBE, shared);
  ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
  fs::copy_file(KUVZ_DLL_PROBE, theirs);
  struct Case {
    const char* item;
    std::string says;
  };
  std::vector<Case> cases = {
      {"IN_OPEN", "its folder " + open + " has mode 0777: others can replace what it holds"},
      {"OPEN_TO_ALL", shared + " has mode 0666: others can change it"},
  };
  if (other.made()) {
    ASSERT_TRUE(other.Own(theirs));
    cases.push_back({"THEIRS", theirs + " belongs to " + other.name()});
  }
  IPC_Term();
  Start("IN_OPEN = \"" + open + "/probe.so\"\nOPEN_TO_ALL = \"" + shared + "\"\nTHEIRS = \"" + theirs + "\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.item);
    NativeClearLibraryError();
    NativeLibrary library = NativeLoadLibrary(c.item);
    EXPECT_EQ(library, nullptr);
    if (library != nullptr) NativeFreeLibrary(library);
    EXPECT_EQ(NativeLibraryError(), cDLL_LOAD_FAILED);
    const std::string text = NativeLibraryErrorText() != nullptr ? NativeLibraryErrorText() : "";
    EXPECT_NE(text.find("the library is not loaded: " + c.says), std::string::npos) << text;
  }
  if (!other.made()) GTEST_SKIP() << "another user's library needs a second user: " << other.why();
}

TEST(DllFlag, TakeAnswersAndClears) {
  EXPECT_EQ(NativeTakeFlag(), 0);
  NativeSetFlag(3);
  EXPECT_EQ(NativeTakeFlag(), 3);
  EXPECT_EQ(NativeTakeFlag(), 0);
}

}  // namespace
