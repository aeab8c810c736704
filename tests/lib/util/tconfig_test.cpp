// Tag files and feature files: parsing rules, golden feature-file bytes, checksum and
// structure checks, failures of saving.
#include "lib/util/tconfig.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>

#include "lib/base/errtrap.h"
#include "tests/support/nativepath.h"
#include "tests/support/process.h"

namespace {

using kuvztest::ReadFile;
using kuvztest::TempDir;
const auto Native = kuvztest::NativeText;
using kuvztest::WriteFile;

// Wraps one Config, created and activated on construction and deactivated and destroyed on exit.
// Value returns "<absent>" when the tag's length is negative. Otherwise it returns the stored
// bytes, which include any terminating NUL, as the expected strings with \0 show.
struct Conf {
  Config c;
  Conf() {
    ConfigPtrCreate(&c);
    ConfigActivate(&c);
  }
  ~Conf() {
    ConfigDeActivate(&c);
    ConfigDestroy(&c);
  }
  std::string Value(const char* tag) {
    int32_t n = ConfigGetItemLength(&c, tag);
    if (n < 0) return "<absent>";
    const char* v = ConfigGetItem(&c, tag);
    return v == nullptr ? std::string() : std::string(v, static_cast<size_t>(n));
  }
};

// Copies bytes into a fresh block handle and unlocks it. The caller frees the handle.
mmHandle Handle(const std::string& bytes) {
  mmHandle h = mmAlloc(static_cast<uint32_t>(bytes.size()), mmBLOCK, 5, 0);
  std::memcpy(mmLock(h), bytes.data(), bytes.size());
  mmUnlock(h);
  return h;
}

// Encodes v as four big-endian bytes, so 3 becomes 00 00 00 03, the form of the feature-file
// header fields.
std::string be(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class TagFileTest : public testing::Test {
 protected:
  void SetUp() override { mmInit(nullptr, nullptr); }
};

TEST_F(TagFileTest, ParsingRules) {
  // Covers many parsing rules in one text: escapes in and out of quotes, a [] section that returns
  // to no prefix, trailing comments and backslash continuation. It also has blank lines, a flag
  // without '=', an ignored unclosed section, a tag too long to keep, a 12100-byte value that is
  // dropped, and a final backslash with nothing after it.
  const std::string text =
      "[db]\r\n"
      "Name = \"A\\tB\"\n"
      "[]\n"
      "x = 1 /* comment */\n"
      "a=\\\n"
      "b\n"
      "\n  \t \n"
      "flag\n"
      "empty =\n"
      "quoted = \"say \\\"hi\\\"\"\n"
      "octal = \\101\\x42c\n"
      "[open\n"
      "after = y /* unclosed\n"
      "[s2] /* section */\n"
      "k = v\r\r\n" +
      std::string(80, 't') + " = too long\n"
      "long = " + std::string(12100, 'z') + "\n"
      "last = \\";
  Conf c;
  TagFileParse(&c.c, text.data(), static_cast<uint32_t>(text.size()));
  // Tags are upper-cased and joined to their section with a dot. Values are stored with their
  // escapes decoded, plus a terminating NUL that is counted in the length.
  EXPECT_EQ(c.Value("DB.NAME"), std::string("A\tB\0", 4));
  EXPECT_EQ(c.Value("X"), std::string("1\0", 2));
  EXPECT_EQ(c.Value("A"), std::string("b\0", 2));
  // A bare tag and a tag with nothing after '=' both store an empty value of length 0, with no
  // NUL.
  EXPECT_EQ(ConfigGetItemLength(&c.c, "FLAG"), 0);
  EXPECT_EQ(ConfigGetItemLength(&c.c, "EMPTY"), 0);
  EXPECT_EQ(c.Value("QUOTED"), std::string("say \"hi\"\0", 9));
  EXPECT_EQ(c.Value("OCTAL"), std::string("ABc\0", 4));
  EXPECT_EQ(c.Value("AFTER"), std::string("y\0", 2));
  EXPECT_EQ(c.Value("S2.K"), std::string("v\0", 2));
  EXPECT_EQ(c.Value("LONG"), "<absent>");
  EXPECT_EQ(c.Value("S2.LAST"), std::string("\\\0", 2));  // no continuation at the end
}

// The item lines as the reader takes them, with the line an editor shows for each: LF,
// CR LF and a lone CR end one line each, blank runs count, a continued line is named by
// its first line, ignored lines (no tag, unclosed section, over-long tag) are left out.
TEST_F(TagFileTest, ItemLinesAndTheirNumbers) {
  const std::string text =
      "first = 1\r\n"
      "\r\n"
      "/* a comment line */\n"
      "[Main]\r"
      "Port = \"2\" /* quoted */\n"
      "joined = a\\\n"
      "b\n"
      "[open\n"
      " = no tag\n" +
      std::string(80, 't') + " = too long\n"
      "[]\n"
      "flag\n\n\n"
      "last=x";
  std::vector<std::tuple<std::string, std::string, uint32_t>> got;
  for (const TagFileItem& i : TagFileItems(text.data(), static_cast<uint32_t>(text.size()))) {
    got.emplace_back(i.tag, i.value, i.line);
  }
  const std::vector<std::tuple<std::string, std::string, uint32_t>> want{
      {"first", "1", 1}, {"Main.Port", "\"2\"", 5}, {"Main.joined", "ab", 6}, {"flag", "", 12}, {"last", "x", 15}};
  EXPECT_EQ(got, want);
}

TEST_F(TagFileTest, LoadFromFileAndSaveBack) {
  TempDir t;
  // In the file the path has two backslashes and loads with one. Saving writes the escape back, so
  // a reload gives the same value.
  WriteFile(t / "a.cfg", "path = c:\\\\dir\nname=Value\nnone=\n");
  Conf c;
  ASSERT_TRUE(TagFileLoad(&c.c, Native(t / "a.cfg").c_str()));
  EXPECT_EQ(c.Value("PATH"), std::string("c:\\dir\0", 7));
  Conf untouched;
  EXPECT_FALSE(TagFileLoad(&untouched.c, Native(t / "missing.cfg").c_str()));
  ASSERT_TRUE(ConfigSaveTagFile(&c.c, Native(t / "out.cfg").c_str()));
  // Tags are written in sorted order without their NUL, and the empty NONE item is not written at
  // all.
  EXPECT_EQ(ReadFile(t / "out.cfg"), "NAME=Value\nPATH=c:\\\\dir\n");
  Conf again;
  ASSERT_TRUE(TagFileLoad(&again.c, Native(t / "out.cfg").c_str()));
  EXPECT_EQ(again.Value("PATH"), c.Value("PATH"));
}

TEST_F(TagFileTest, FeatureFileGoldenBytes) {
  TempDir t;
  Conf c;
  ConfigStoreItem(&c.c, "B", "xy", 2);
  ConfigStoreItem(&c.c, "A", "1", 2);
  ConfigStoreItem(&c.c, "EMPTY", "", 0);
  ASSERT_TRUE(ConfigSaveFeatureFile(&c.c, Native(t / "f.qbf").c_str()));
  // Each item is a two-byte big-endian length covering tag, NUL and value, followed by those
  // bytes. Items come out sorted by tag (A, B, EMPTY) whatever order they were stored in.
  std::string data = std::string("\x00\x04" "A\0" "1\0", 6) + std::string("\x00\x04" "B\0xy", 6) +
                     std::string("\x00\x06" "EMPTY\0", 8);
  uint32_t sum = FeatureChecksum(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
  // The header is the eight bytes "QBTF0100", then the checksum, a reserved zero word, the item
  // count and the data size, all big-endian, followed by the data.
  std::string golden = "QBTF0100" + be(sum) + be(0) + be(3) + be(static_cast<uint32_t>(data.size())) + data;
  std::string file = ReadFile(t / "f.qbf");
  ASSERT_EQ(file, golden);
  // The checksum by hand: words 0x00034100 0x31000004 0x42007879 0x0006454D 0x50545900.
  EXPECT_EQ(sum, 0x00044100u + 0x31000004u + 0x42007879u + 0x0006454Du + 0x50545900u);

  Conf back;
  mmHandle h = Handle(file);
  // The items load back with the lengths they were stored with: A keeps its NUL, B has none.
  EXPECT_EQ(ConfigLoadFeatureFile(&back.c, h), 3u);
  EXPECT_EQ(back.Value("A"), std::string("1\0", 2));
  EXPECT_EQ(back.Value("B"), "xy");
  EXPECT_EQ(ConfigGetItemLength(&back.c, "EMPTY"), 0);
  // Loading the block at offset 0 returns the number of bytes it spans, here the whole file.
  EXPECT_EQ(ConfigLoadFeatureBlock(&back.c, h, 0), file.size());
  mmFree(h);

  // Every single flipped byte is refused (header or data).
  for (size_t i = 0; i < file.size(); ++i) {
    // Bytes 12 to 15 are the reserved word, so they are skipped. Flipping any other byte, in the
    // header or the data, must make the load return 0 and store nothing.
    if (i >= 12 && i < 16) continue;  // reserved
    std::string bad = file;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    Conf none;
    mmHandle b = Handle(bad);
    EXPECT_EQ(ConfigLoadFeatureFile(&none.c, b), 0u) << i;
    EXPECT_EQ(none.Value("A"), "<absent>") << i;
    mmFree(b);
  }
}

TEST_F(TagFileTest, MalformedFeatureFileWithValidChecksumIsRefused) {
  auto make = [&](const std::string& data, uint32_t count, uint32_t size) {
    uint32_t sum = FeatureChecksum(reinterpret_cast<const uint8_t*>(data.data()), static_cast<uint32_t>(data.size()));
    return "QBTF0100" + be(sum) + be(0) + be(count) + be(size) + data;
  };
  // Each case has a correct checksum, so only the structure checks can refuse it. The case with
  // trailing bytes is valid but holds no items, so it too returns 0.
  const std::string cases[] = {
      make(std::string("\xFF\xFF" "A\0" "1", 5), 1, 5),   // item longer than the data
      make(std::string("\x00\x02" "AB", 4), 1, 4),        // tag without terminator
      make(std::string("\x00\x03" "A\0" "1", 5), 5, 5),   // more items than data
      make(std::string("\x00\x03" "A\0" "1", 5), 1, 500),  // data size beyond the file
      make(std::string("\x00\x01\0", 3), 1, 3),            // empty tag
      make("", 0, 0) + "extra",                            // trailing bytes ignored: valid, empty
      std::string("QBTF01", 6),                            // short header
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Conf c;
    mmHandle h = Handle(cases[i]);
    EXPECT_EQ(ConfigLoadFeatureFile(&c.c, h), 0u) << i;
    EXPECT_EQ(ConfigLoadFeatureBlock(&c.c, h, 0), 0u) << i;
    mmFree(h);
  }
}

TEST_F(TagFileTest, SavingFailuresAreReported) {
  TempDir t;
  Conf c;
  ConfigStoreItem(&c.c, "A", "1", 2);
  ClearError();
  // Saving fails for a directory that does not exist, for a device where writes fall short, and
  // for a 70000-byte value, which a two-byte item length cannot hold. ClearError between them
  // keeps one failure's error from carrying into the next.
  EXPECT_FALSE(ConfigSaveFeatureFile(&c.c, Native(t / "no/such/dir/f").c_str()));
  EXPECT_FALSE(ConfigSaveFeatureFile(&c.c, "/dev/full"));  // every write falls short
  EXPECT_FALSE(ConfigSaveTagFile(&c.c, "/dev/full"));
  ClearError();
  Conf big;
  std::string huge(70000, 'v');
  ConfigStoreItem(&big.c, "BIG", huge.data(), static_cast<uint32_t>(huge.size()));
  EXPECT_FALSE(ConfigSaveFeatureFile(&big.c, Native(t / "big").c_str()));
  ClearError();
}

TEST_F(TagFileTest, SortTags) {
  Conf c;
  ConfigStoreItem(&c.c, "B", "2", 2);
  ConfigStoreItem(&c.c, "C", "3", 2);
  ConfigStoreItem(&c.c, "A", "1", 2);
  ConfigDeleteItem(&c.c, "C");
  // Sorts the same config in both directions. ActivateCount staying at 1 shows each sort leaves
  // the activation balanced, and the deleted C must not come back.
  for (int order : {1, -1}) {
    ConfigSortTags(&c.c, order);
    EXPECT_EQ(c.c.ActivateCount, 1u);
    std::string tags;
    const char* v;
    uint32_t n;
    for (const char* tag = ConfigFirstItem(&c.c, &v, &n); tag; tag = ConfigNextItem(&c.c, &v, &n)) tags += tag;
    EXPECT_EQ(tags, order > 0 ? "AB" : "BA");
    EXPECT_EQ(c.Value("A"), std::string("1\0", 2));
  }
}

}  // namespace
