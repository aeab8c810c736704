/*
 * Tests for compiled character maps: XcMapCompile turns a definition text into a trie,
 * XcMapTranslate writes the mapped text into a sized buffer, and reference counts decide when
 * XcMapRelease frees the trie. Translate compiles, translates and releases once per call. It fills
 * the buffer with 0x7f first so any byte left unwritten stays visible. One-to-one maps are checked
 * against the system tr under the C locale. The limits test covers small buffers, refused
 * definitions and the error code they set.
 */
#include "lib/util/xcmap.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/base/errtrap.h"
#include "tests/support/process.h"

namespace {

// With size 0 nothing is written, so the first byte is returned as it is, to show it kept its 0x7f
// fill. Otherwise the output is read up to its NUL.
std::string Translate(const char* definition, const std::string& input, size_t size = 256) {
  Trie* t = XcMapCompile(definition);
  EXPECT_NE(t, nullptr) << definition;
  if (t == nullptr) return "<refused>";
  std::string out(size + 1, '\x7f');
  XcMapTranslate(t, out.data(), input.c_str(), size);
  XcMapRelease(t);
  return size ? std::string(out.c_str()) : out.substr(0, 1);
}

TEST(XcMap, Table) {
  struct {
    const char* definition;
    std::string input;
    std::string output;
  } cases[] = {
      {"", "Any text", "Any text"},
      {"41=61", "ABBA", "aBBa"},
      {"41:5A=61", "Hello World", "hello world"},
      {"30:39>2A", "ab12c9", "ab**c*"},
      {"'ae'='x'", "aeab", "xab"},
      {"'ae'='x'", "a", "a"},
      {"7E#", "~~x~A", "~xA"},
      {"7E#", "ab~", "ab"},  // a trailing escape ends the text
      {"[ 'xx' ]", "xxxxabxx", "abxx"},
      {"'x' 'y'", "xyz", "xyz"},
      {"20-", "a b c", "abc"},
      {"'e'='eh'", "bet", "beht"},
      {"'abc'='X'", "abd abc", "abd X"},
      {"'ab'='Y','abc'='X'", "abd abc", "Yd X"},
      {"41=62 \"A\"", "A", "A"},  // identity bytes map to themselves afterwards
      {"[ 'x' ] 41=61 [ 'z' ]", "xAbAzz", "aba"},
  };
  for (const auto& c : cases) EXPECT_EQ(Translate(c.definition, c.input), c.output) << c.definition << " | " << c.input;
}

// Each map must report itself one-to-one before its output is compared with tr's. The 47-byte
// input fits the 256-byte buffer whole.
TEST(XcMap, OneToOneMapsAgreeWithTr) {
  struct {
    const char* definition;
    const char* set1;
    const char* set2;
  } cases[] = {{"41:5A=61", "A-Z", "a-z"}, {"30:39>2A", "0-9", "*"}, {"41=61", "A", "a"}, {"61:7A=41", "a-z", "A-Z"}};
  kuvztest::TempDir dir;
  const std::string input = "The Quick 0123 brown fox, JUMPS 456789 over...";
  kuvztest::WriteFile(dir.path() + "/in", input);
  for (const auto& c : cases) {
    Trie* t = XcMapCompile(c.definition);
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(XcMapIsOneToOne(t));
    char out[256];
    XcMapTranslate(t, out, input.c_str(), sizeof out);
    XcMapRelease(t);
    kuvztest::SpawnOptions options;
    options.env["LC_ALL"] = "C";
    options.stdin_file = dir.path() + "/in";
    kuvztest::Child tr({"/usr/bin/tr", c.set1, c.set2}, options);
    ASSERT_EQ(tr.Wait(std::chrono::seconds(10)), 0);
    EXPECT_EQ(std::string(out), tr.Stdout()) << c.definition;
  }
}

TEST(XcMap, LimitsAndSizes) {
  // Size counts the NUL: size 1 holds only the terminator, and size 3 holds two mapped bytes.
  EXPECT_EQ(Translate("41=61", "AAAA", 1), "");  // only the NUL
  EXPECT_EQ(Translate("41=61", "AAAA", 3), "aa");
  // Six bytes hold one "long" and its NUL. A second "long" would need four more bytes, so it is
  // left out whole rather than cut.
  EXPECT_EQ(Translate("'e'='long'", "eee", 6), "long");  // a node that does not fit is left out
  EXPECT_EQ(Translate("41=61", "A", 0), std::string(1, '\x7f'));  // size 0: nothing written
  ClearError();
  // A 34-character replacement is refused and sets cXCMAP_REFUSED.
  EXPECT_EQ(XcMapCompile("41='0123456789012345678901234567890123'"), nullptr);
  EXPECT_EQ(LastErrorCode(), cXCMAP_REFUSED);
  ClearError();
  EXPECT_EQ(XcMapCompile("[ '0123456789', '0123456789', '0123456789' ]"), nullptr);
  ClearError();
  std::string deep = "'" + std::string(40, 'q') + "'='x'";
  EXPECT_EQ(XcMapCompile(deep.c_str()), nullptr);
  ClearError();
  // The source is not changed by stripping end strings.
  Trie* t = XcMapCompile("\"\" [ 'z' ]");
  std::string source = "abz";
  char out[8];
  XcMapTranslate(t, out, source.c_str(), sizeof out);
  EXPECT_STREQ(out, "ab");
  EXPECT_EQ(source, "abz");
  XcMapAddRef(t);
  XcMapAddRef(t);
  XcMapRelease(t);  // 2 -> 1
  XcMapRelease(t);  // frees
}

}  // namespace
