// Dictionaries: a golden one-word file, front compression, and round trips of many words whose
// block structure is checked by a parser of the layout written here.
#include "tools/kuvzyub/dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tests/tools/kuvzyub/yubtest.h"
#include "tests/support/process.h"

using namespace yub;
using namespace yubtest;
using kuvztest::ReadFile;
using kuvztest::TempDir;
using kuvztest::WriteFile;

namespace {

const std::string kSentinel = Bytes({0xF9, 0xFF, 0xF4, 0xE8, 0x28, 0x30, 0x35, 0x27, 0x2F, 0x37, 0xA5, 0xF0});

void WriteDict(const std::string& ftd, const std::string& inv, const std::vector<Word>& words, bool limit = false,
               bool dco = false) {
  if (!limit) WriteFile(inv, "");
  WordDestPtr dest = DictDestCreate(ftd, inv, limit, false, dco);
  PutAll(*dest, words);
}

std::vector<Word> ReadDict(const std::string& ftd, const std::string& inv, bool limit = false) {
  WordSourcePtr source = DictSourceCreate(ftd, inv, limit, 1, -1);
  return Drain(*source);
}

// The layout as this test reads it: every entry of every block, and the checks of the format.
struct Entry {
  bool index;
  size_t p, s, size;
  uint32_t child;
  std::string key;
};

struct Layout {
  size_t top = 0, middle = 0, leaf = 0;
  std::vector<std::vector<Entry>> blocks;
  std::vector<std::string> walk;  // keys in in-order walk order
};

std::vector<Entry> ParseBlock(const std::string& b, bool index_level, bool top_level) {
  std::vector<Entry> entries;
  size_t off = 3;
  std::string prev;
  while (off < 2048 && b[off] != 0) {
    uint8_t b0 = static_cast<uint8_t>(b[off]);
    Entry e;
    e.index = (b0 >> 6) == 3;
    EXPECT_TRUE(e.index == index_level && ((b0 >> 6) == 0 || (b0 >> 6) == 3)) << "child bits";
    e.s = b0 & 0x3F;
    e.p = static_cast<uint8_t>(b[off + 7]) & 0x0F;
    size_t head = e.index ? 14 : 11;
    e.size = head + e.s;
    e.child = e.index ? (static_cast<uint8_t>(b[off + 11]) << 16 | static_cast<uint8_t>(b[off + 12]) << 8 |
                         static_cast<uint8_t>(b[off + 13]))
                      : 0;
    EXPECT_LE(e.p, prev.size());
    e.key = prev.substr(0, e.p) + b.substr(off + head, e.s);
    bool sentinel = e.key == kSentinel;
    // Room: a zero byte always follows an entry, except a top-level sentinel may fill its block.
    EXPECT_LE(off + e.size, (top_level && sentinel) ? 2048u : 2047u);
    if (entries.empty()) {
      EXPECT_EQ(e.p, 0u) << "first entry of a block";
    }
    prev = e.key;
    entries.push_back(e);
    off += e.size;
  }
  for (size_t i = off; i < 2048; ++i)
    if (b[i] != 0) {
      ADD_FAILURE() << "block not zero-padded at " << i;
      break;
    }
  return entries;
}

Layout Parse(const std::string& file) {
  Layout l;
  EXPECT_EQ(file.size() % 2048, 0u);
  size_t n = file.size() / 2048;
  auto block = [&](size_t b) { return file.substr(b * 2048, 2048); };
  // Top blocks follow their next-block numbers from block 0; the last says 0.
  for (size_t b = 0;; ++b) {
    std::string t = block(b);
    uint32_t next = static_cast<uint8_t>(t[0]) << 16 | static_cast<uint8_t>(t[1]) << 8 | static_cast<uint8_t>(t[2]);
    l.blocks.push_back(ParseBlock(t, true, true));
    ++l.top;
    if (next == 0) break;
    EXPECT_EQ(next, b + 1);
    if (next != b + 1 || next >= n) return l;
  }
  // Top entries point at the middle blocks in turn.
  std::vector<Entry> tops;
  for (size_t b = 0; b < l.top; ++b) tops.insert(tops.end(), l.blocks[b].begin(), l.blocks[b].end());
  for (size_t i = 0; i < tops.size(); ++i) EXPECT_EQ(tops[i].child, l.top + i);
  l.middle = tops.size();
  std::vector<Entry> mids;
  for (size_t b = l.top; b < l.top + l.middle; ++b) {
    l.blocks.push_back(ParseBlock(block(b), true, false));
    mids.insert(mids.end(), l.blocks.back().begin(), l.blocks.back().end());
  }
  // A top entry repeats the first key of the middle block after its child.
  for (size_t i = 0; i + 1 < tops.size(); ++i) EXPECT_EQ(tops[i].key, l.blocks[l.top + i + 1].front().key) << i;
  EXPECT_EQ(tops.back().key, kSentinel);
  // Middle entries follow the leaf blocks in turn, one each; the sentinel closes the last one.
  l.leaf = n - l.top - l.middle;
  EXPECT_EQ(mids.size(), l.leaf);
  for (size_t i = 0; i < mids.size(); ++i) EXPECT_EQ(mids[i].child, l.top + l.middle + i);
  EXPECT_EQ(mids.back().key, kSentinel);
  for (size_t i = 0; i < l.leaf && i < mids.size(); ++i) {
    l.blocks.push_back(ParseBlock(block(l.top + l.middle + i), false, false));
    for (const Entry& e : l.blocks.back()) l.walk.push_back(e.key);
    if (i + 1 < mids.size()) l.walk.push_back(mids[i].key);
  }
  return l;
}

std::vector<Word> RandomWords(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::set<std::string> keys;
  while (keys.size() < count) {
    size_t len = 70 + rng() % 15;  // 70 to 84 characters: 48 to 56 packed bytes
    std::string text;
    for (size_t i = 0; i < len; ++i) text.push_back(static_cast<char>('A' + rng() % 26));
    keys.insert(Pack(text));
  }
  std::vector<Word> words;
  for (const std::string& k : keys) {
    std::vector<WordInstance> list;
    size_t n = 1 + rng() % 4;
    uint32_t doc = 1 + rng() % 3000;
    for (size_t i = 0; i < n; ++i) {
      if (rng() % 2) doc += 1 + rng() % 2000;
      list.push_back({doc, static_cast<uint16_t>(1 + rng() % 40), static_cast<uint8_t>(1 + i), static_cast<uint8_t>(1 + rng() % 40)});
    }
    words.push_back(MakeWord(k, list));
  }
  return words;
}

}  // namespace

TEST(Dictionary, SentinelKeyIsThePackedEndText) {
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(DictSentinelKey()), cDictSentinelLen), kSentinel);
  EXPECT_EQ(Pack("@@@@ENDOFFREETEXT"), kSentinel);
}

TEST(Dictionary, OneWordGivesThreeGoldenBlocks) {
  TempDir dir;
  WriteDict(dir / "db.ftd", dir / "db.inv", {MakeWord(Pack("CAT"), {{5, 3, 1, 2}})});
  std::string file = ReadFile(dir / "db.ftd");
  std::string top = Bytes({0, 0, 0, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + kSentinel;
  std::string middle = Bytes({0, 0, 0, 0xCC, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}) + kSentinel;
  std::string leaf = Bytes({0, 0, 0, 0x02, 0x90, 0, 0, 5, 0, 0, 0x30, 1, 2, 0, 0x1F, 0xCE});
  top.resize(2048, '\0');
  middle.resize(2048, '\0');
  leaf.resize(2048, '\0');
  EXPECT_EQ(file, top + middle + leaf);
  EXPECT_EQ(ReadFile(dir / "db.inv"), "");
  EXPECT_FALSE(std::filesystem::exists(dir / "db.ft0"));  // work files are deleted
  EXPECT_FALSE(std::filesystem::exists(dir / "db.ft2"));
  std::vector<Word> back = ReadDict(dir / "db.ftd", dir / "db.inv");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], MakeWord(Pack("CAT"), {{5, 3, 1, 2}}));
}

TEST(Dictionary, EmptyDictionaryHasAnEmptyLeafBlock) {
  TempDir dir;
  WriteDict(dir / "db.ftd", dir / "db.inv", {});
  Layout l = Parse(ReadFile(dir / "db.ftd"));
  EXPECT_EQ(l.top + l.middle + l.leaf, 3u);
  EXPECT_TRUE(l.walk.empty());
  EXPECT_TRUE(ReadDict(dir / "db.ftd", dir / "db.inv").empty());
}

TEST(Dictionary, LeafEntriesShareTheirPrefix) {
  TempDir dir;
  WriteDict(dir / "db.ftd", dir / "db.inv",
            {MakeWord(Pack("ABCDEF"), {{1, 1, 1, 1}}), MakeWord(Pack("ABCDEFGHI"), {{1, 1, 1, 2}})});
  Layout l = Parse(ReadFile(dir / "db.ftd"));
  const std::vector<Entry>& leaf = l.blocks.back();
  ASSERT_EQ(leaf.size(), 2u);
  EXPECT_EQ(leaf[1].p, 4u);
  EXPECT_EQ(leaf[1].s, 2u);
}

// Enough long words for three or more top blocks; with and without carry-over the in-order walk
// gives every word once and reading back gives every word with its postings.
TEST(Dictionary, ManyRandomWordsRoundTripThroughSeveralTopBlocks) {
  TempDir dir;
  std::vector<Word> words = RandomWords(100000, 11);
  for (bool dco : {false, true}) {
    std::string ftd = dir / (dco ? "c.ftd" : "p.ftd");
    std::string inv = dir / (dco ? "c.inv" : "p.inv");
    WriteDict(ftd, inv, words, false, dco);
    Layout l = Parse(ReadFile(ftd));
    EXPECT_GE(l.top, 3u);
    ASSERT_EQ(l.walk.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(l.walk[i], words[i].key) << i;
    size_t compressed = 0;
    for (size_t b = 0; b < l.top + l.middle; ++b)
      for (const Entry& e : l.blocks[b]) compressed += e.p > 0;
    if (dco) {
      EXPECT_GT(compressed, 0u);
    } else {
      EXPECT_EQ(compressed, 0u) << "without dco top and middle entries are not compressed";
    }
    std::vector<Word> back = ReadDict(ftd, inv);
    ASSERT_EQ(back.size(), words.size());
    for (size_t i = 0; i < words.size(); ++i) ASSERT_EQ(back[i], words[i]) << i;
  }
}

// Words of 56 bytes: a leaf block holds 30 and the 31st becomes a middle entry; a middle block
// holds 29 entries, so after 899 words the sentinel no longer fits it. The counts around those
// points end the levels every way there is.
TEST(Dictionary, EveryWayTheLevelsCanEndReadsBack) {
  TempDir dir;
  std::vector<Word> all;
  for (int i = 0; i < 1000; ++i) {
    // A different first unit for every word: no shared prefixes, so every entry has its full size.
    std::string text = {static_cast<char>('A' + i % 26), static_cast<char>('A' + i / 26 % 26),
                        static_cast<char>('A' + i / 676)};
    text += std::string(81, 'X');
    all.push_back(MakeWord(Pack(text), {{static_cast<uint32_t>(1 + i), 1, 1, 1}}));
  }
  std::sort(all.begin(), all.end(), [](const Word& a, const Word& b) { return a.key < b.key; });
  for (size_t count : {29, 30, 31, 32, 61, 62, 868, 869, 898, 899, 900, 901}) {
    std::vector<Word> words(all.begin(), all.begin() + count);
    WriteDict(dir / "e.ftd", dir / "e.inv", words);
    Layout l = Parse(ReadFile(dir / "e.ftd"));
    ASSERT_EQ(l.walk.size(), count);
    EXPECT_EQ(ReadDict(dir / "e.ftd", dir / "e.inv"), words) << count;
    if (count == 31 || count == 899) {
      // The last word closed its leaf block: an empty leaf block follows for the sentinel.
      EXPECT_EQ(l.leaf, count / 31 + 1) << count;
      EXPECT_TRUE(l.blocks.back().empty()) << count;
    }
    if (count == 899) {
      EXPECT_EQ(l.middle, 2u) << "the sentinel opens a middle block of its own";
    }
  }
}

TEST(Dictionary, LimitKeysCarryTheirFieldAndPostingsFollowTheFreeOnes) {
  TempDir dir;
  std::vector<Word> free_words = {MakeWord(Pack("ALPHA"), {{1, 2, 1, 1}, {2, 2, 1, 1}})};
  WriteDict(dir / "db.ftd", dir / "db.inv", free_words);
  size_t free_inv = ReadFile(dir / "db.inv").size();
  std::vector<Word> limit_words = {
      MakeWord(Pack("ZETA"), {{1, 1, 1, 1}}, 1),
      MakeWord(Pack("ALPHA"), {{1, 3, 1, 1}, {3, 3, 1, 1}}, 3),
      MakeWord(Pack("BETA"), {{2, 3, 1, 1}}, 3),
  };
  WriteDict(dir / "db.ltd", dir / "db.inv", limit_words, true);
  Layout l = Parse(ReadFile(dir / "db.ltd"));
  ASSERT_EQ(l.walk.size(), 3u);
  EXPECT_EQ(l.walk[0], Bytes({0, 1}) + Pack("ZETA"));
  EXPECT_EQ(l.walk[1], Bytes({0, 3}) + Pack("ALPHA"));
  // The second limit word's postings lie after the free ones in the same INV.
  std::string leaf = ReadFile(dir / "db.ltd").substr((l.top + l.middle) * 2048);
  size_t second = 3 + 11 + l.blocks.back()[0].s;
  uint32_t offset = static_cast<uint8_t>(leaf[second + 3]) << 8 | static_cast<uint8_t>(leaf[second + 4]);
  EXPECT_EQ(offset, free_inv);
  EXPECT_EQ(ReadDict(dir / "db.ltd", dir / "db.inv", true), limit_words);
  EXPECT_EQ(ReadDict(dir / "db.ftd", dir / "db.inv"), free_words);
}

TEST(Dictionary, KeysTheReadersCannotTakeAreRefused) {
  TempDir dir;
  auto Repeated = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  struct Case {
    std::vector<Word> words;
    std::string message;
  } cases[] = {
      // A plain (unpacked) key of odd length is written as it is.
      {{MakeWord("ABC", {{1, 1, 1, 1}})}, ""},
      {{MakeWord(std::string(64, 'A'), {{1, 1, 1, 1}})},
       "Error: the key of \"" + Repeated("HOW", 32) + "\", 64 bytes, does not fit a dictionary entry (at most 63 "
       "bytes)\n"},  // the bytes shown as the packed word they would be
      {{MakeWord(std::string(80, 'A'), {{1, 1, 1, 1}})},
       "Word too long! (80) \"" + Repeated("HOW", 40).substr(0, 119) + "\"\n"},
      {{MakeWord(Pack("BB"), {{1, 1, 1, 1}}), MakeWord(Pack("AA"), {{1, 1, 1, 1}})},
       "Error: dictionary words out of order at \"AA\"\n"},
      {{MakeWord(Pack("@@@@Z"), {{1, 1, 1, 1}})},
       "Error: the word \"@@@@Z\" sorts at or after the dictionary's end key \"@@@@ENDOFFREETEXT\"\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FailureOf([&] { WriteDict(dir / "x.ftd", dir / "x.inv", c.words); }), c.message);
  // The level work files have names of their own: a dictionary may end in 0, 1 or 2, and a
  // file that shares its name but for the last letter is left alone.
  WriteFile(dir / "x.ft0", "mine");
  EXPECT_EQ(FailureOf([&] { WriteDict(dir / "x.ft2", dir / "x.inv", {MakeWord(Pack("CAT"), {{5, 3, 1, 2}})}); }), "");
  EXPECT_EQ(ReadFile(dir / "x.ft2").size() % cDictBlock, 0u);
  EXPECT_EQ(ReadFile(dir / "x.ft0"), "mine");
}

TEST(Dictionary, DamagedDictionariesAreRefusedWithAMessage) {
  TempDir dir;
  WriteDict(dir / "db.ftd", dir / "db.inv", {MakeWord(Pack("CAT"), {{5, 3, 1, 2}})});
  std::string good = ReadFile(dir / "db.ftd");
  struct Case {
    std::string file, message;
  } cases[] = {
      {good.substr(0, 4096), "Error: premature end of dictionary\n"},
      {good.substr(0, 2048 * 2) + good.substr(0, 2048), "Error: bad entry in dictionary block 2\n"},
      {[&] {
         std::string f = good;
         f[4096 + 3] = 0x03;  // suffix of 3 bytes: an odd key
         return f;
       }(),
       "Error: uneven word length in dictionary!\n"},
      {[&] {
         std::string f = good;
         f[16] = 9;  // top entry's child beyond the file
         return f;
       }(),
       "Error: premature end of dictionary\n"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "bad.ftd", c.file);
    const std::string got = FailureOf([&] { ReadDict(dir / "bad.ftd", dir / "db.inv"); });
    EXPECT_TRUE(Says(got, c.message)) << got;
    EXPECT_NE(got.find("(file \"" + (dir / "bad.ftd") + "\")"), std::string::npos) << got;
  }
}
