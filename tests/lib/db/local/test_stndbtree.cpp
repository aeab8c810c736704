// The B-tree dictionary reader over dictionaries the build tools wrote, and over hand-made
// corner layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/db/local/stndbtree.h"
#include "lib/util/array.h"
#include "lib/util/cmporder.h"
#include "tests/lib/db/local/localtest.h"
#include "tools/kuvzyub/dict.h"
#include "tests/tools/kuvzyub/yubtest.h"

namespace {

using kuvztest::TempDir;

// decompress2to3 writes into a 200-byte buffer; a negative result is read as an empty word.
std::string Unpack(const std::string& packed) {
  char text[200];
  int n = decompress2to3(text, reinterpret_cast<const uint8_t*>(packed.data()), static_cast<int>(packed.size()));
  return std::string(text, n < 0 ? 0 : n);
}

// A tree in memory of its own, active while it lives.
struct Tree {
  // The memory holds StndBtreeSize() plus 16 spare bytes, so Aligned can step up to the next
  // 16-byte boundary and still leave room for the whole tree.
  std::vector<uint8_t> memory = std::vector<uint8_t>(StndBtreeSize() + 16);
  Access* tree;
  // The creator is picked by `uncompressed`, and the tree is activated at once; the destructor
  // deactivates it before destroying it, reversing that order.
  Tree(const std::string& path, int mode, bool uncompressed = false)
      : tree(uncompressed ? StndBtreeUncompressedPtrCreate(Aligned(), path.c_str(), mode)
                          : StndBtreePtrCreate(Aligned(), path.c_str(), mode)) {
    tree->Activate();
  }
  // Makes a temporary copy of another tree in this object's own aligned memory.
  explicit Tree(Access* from) : tree(StndBtreeTempCopyCreate(from, Aligned())) { tree->Activate(); }
  ~Tree() {
    tree->DeActivate();
    tree->Destroy();
  }
  // Rounds the vector's start up to a multiple of 16: a start ending in 0x9 moves 7 bytes, and an
  // aligned start moves (16 - 0) % 16 = 0 bytes.
  void* Aligned() { return memory.data() + (16 - reinterpret_cast<uintptr_t>(memory.data()) % 16) % 16; }
  Access* operator->() { return tree; }

  std::vector<std::string> Forward() { return localtest::Keys(tree, true); }
  std::vector<std::string> Backward() { return localtest::Keys(tree, false); }
};

class ToolDictionary : public ::testing::TestWithParam<bool> {};

// The builder's own reader supplies both the packed keys, which are kept for ordered searching,
// and their unpacked words, which the tree must give back.
TEST_P(ToolDictionary, EveryKeyInOrderBothWaysFoundAndBetween) {
  TempDir dir;
  localtest::BuildDatabase(dir, localtest::Catalogue(3000), GetParam());
  if (HasFatalFailure()) return;

  // Free dictionary: the words the builder's own reader gives back.
  std::vector<std::string> packed, words;
  for (const yubtest::Word& w : yubtest::Drain(*yub::DictSourceCreate(dir / "db.ftd", dir / "db.inv", false, 1, -1))) {
    packed.push_back(w.key);
    words.push_back(Unpack(w.key));
  }
  ASSERT_GT(words.size(), 15000u);
  // A dictionary file over 200 KB forces many leaf and middle blocks, so walks and lookups cross
  // block boundaries.
  ASSERT_GT(kuvztest::ReadFile(dir / "db.ftd").size(), 2048u * 100);  // many leaf and middle blocks
  Tree ftd(dir / "db.ftd", cBTREE_WORDS);
  EXPECT_EQ(ftd.Forward(), words);
  std::vector<std::string> reversed(words.rbegin(), words.rend());
  EXPECT_EQ(ftd.Backward(), reversed);
  EXPECT_EQ(ftd->CountKeys(2), static_cast<int32_t>(words.size()));

  BtreeResult r;
  for (size_t i = 0; i < words.size(); ++i) {
    ASSERT_TRUE(ftd->Lookup(words[i].c_str(), -1, 0, &r)) << words[i];
    ASSERT_EQ(std::string(r.key), words[i]);
    ASSERT_EQ(r.headerSize, 11);
    // A text just after this key finds the next one.
    std::string probe = words[i] + ".";
    uint8_t p[200];
    // The probe is compressed so that lower_bound compares in packed order, the order the
    // dictionary keeps; it finds the first packed key not less than the probe, and Lookup must
    // succeed exactly when such a key exists.
    std::string pk(reinterpret_cast<char*>(p), compress3to2(p, probe.data(), static_cast<int>(probe.size())));
    auto at = std::lower_bound(packed.begin(), packed.end(), pk);
    bool found = ftd->Lookup(probe.c_str(), -1, 0, &r);
    ASSERT_EQ(found, at != packed.end()) << probe;
    if (found) {
      ASSERT_EQ(std::string(r.key), Unpack(*at)) << probe;
    }
    // The walk goes on from a looked-up key.
    if (i + 1 < words.size() && i % 97 == 0) {
      ASSERT_TRUE(ftd->Lookup(words[i].c_str(), -1, 0, &r));
      ASSERT_TRUE(ftd->Next(&r));
      EXPECT_EQ(std::string(r.key), words[i + 1]);
      ASSERT_TRUE(ftd->Prev(&r));
      ASSERT_TRUE(ftd->Prev(&r) || i == 0);
      if (i > 0) {
        EXPECT_EQ(std::string(r.key), words[i - 1]);
      }
    }
  }
  // An empty key of length 0 finds the first word, while "ZZZZZZZZ" lies past every word.
  EXPECT_TRUE(ftd->Lookup("", 0, 0, &r));
  EXPECT_EQ(std::string(r.key), words.front());
  EXPECT_FALSE(ftd->Lookup("ZZZZZZZZ", -1, 0, &r));
  // A failed Next after Last leaves the position where it was, so Curr still gives the last word.
  ASSERT_TRUE(ftd->Last(&r));
  EXPECT_FALSE(ftd->Next(&r));
  ftd->Curr(&r);
  EXPECT_EQ(std::string(r.key), words.back());

  // Samples: first, evenly spaced, last; one sample is the first key alone.
  Array samples;
  ArrayPtrCreate(&samples, cBTREE_SAMPLE_SIZE, mmHNULL, 0);
  ArrayActivate(&samples);
  // With five samples over n words, sample 2 is the word at 2n/4; one sample is the first word
  // alone, and two samples are the first and the last.
  ASSERT_EQ(ftd->CollectKeys(&samples, 5, 2), 5);
  auto sample = [&](uint32_t k) { return std::string(static_cast<const char*>(ArrayOfConst(&samples, k))); };
  EXPECT_EQ(sample(0), words.front());
  EXPECT_EQ(sample(2), words[2 * words.size() / 4]);
  EXPECT_EQ(sample(4), words.back());
  ASSERT_EQ(ftd->CollectKeys(&samples, 1, 2), 1);
  EXPECT_EQ(sample(0), words.front());
  ASSERT_EQ(ftd->CollectKeys(&samples, 2, 2), 2);
  EXPECT_EQ(sample(1), words.back());
  ArrayDeActivate(&samples);
  ArrayDestroy(&samples, 0);

  // A temporary copy keeps its own position.
  ASSERT_TRUE(ftd->Lookup(words[100].c_str(), -1, 0, &r));
  {
    // The copy walks every word within this scope, while the original stays at words[100], so its
    // Next gives words[101].
    Tree copy(ftd.tree);
    EXPECT_EQ(copy.Forward(), words);
  }
  ASSERT_TRUE(ftd->Next(&r));
  EXPECT_EQ(std::string(r.key), words[101]);

  // Limit dictionary: each field's terms, within that field only.
  std::vector<yubtest::Word> limits =
      yubtest::Drain(*yub::DictSourceCreate(dir / "db.ltd", dir / "db.inv", true, 1, -1));
  ASSERT_FALSE(limits.empty());
  Tree ltd(dir / "db.ltd", cBTREE_FIELDED);
  std::vector<uint16_t> fields;
  for (const auto& w : limits)
    if (fields.empty() || fields.back() != w.key_field) fields.push_back(w.key_field);
  ASSERT_GE(fields.size(), 2u);
  for (uint16_t f : fields) {
    std::vector<std::string> terms;
    char head[8];
    // "%5.5u" pads the field to five digits, so field 7 makes the prefix "00007" that each
    // expected term starts with.
    std::snprintf(head, sizeof head, "%5.5u", f);
    for (const auto& w : limits)
      if (w.key_field == f) terms.push_back(head + Unpack(w.key));
    // SetField limits the walks, the count and the lookups to that one field's terms.
    ltd->SetField(f);
    EXPECT_EQ(ltd.Forward(), terms) << f;
    EXPECT_EQ(ltd.Backward(), std::vector<std::string>(terms.rbegin(), terms.rend())) << f;
    EXPECT_EQ(ltd->CountKeys(2), static_cast<int32_t>(terms.size()));
    for (const std::string& t : terms) {
      ASSERT_TRUE(ltd->Lookup(t.c_str(), -1, 0, &r));
      ASSERT_EQ(std::string(r.key), t);
    }
  }
}

// The test names show the numbering direction instead of the bare bool.
INSTANTIATE_TEST_SUITE_P(Numbering, ToolDictionary, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Downward" : "Upward"; });

// Hand-made layouts: the dictionary written to a file, the keys walked both ways.
struct Layout {
  const char* fixture;
  bool uncompressed;
  std::vector<std::string> keys;
};

class CornerLayout : public ::testing::TestWithParam<Layout> {};

// The hex fixture is decoded and written as a dictionary file, then walked both ways and looked up
// key by key.
TEST_P(CornerLayout, KeysWalkAndLookUp) {
  const Layout& l = GetParam();
  TempDir dir;
  kuvztest::WriteFile(dir / "d.dict", localtest::HexFixture(l.fixture));
  Tree t(dir / "d.dict", cBTREE_WORDS, l.uncompressed);
  EXPECT_EQ(t.Forward(), l.keys);
  EXPECT_EQ(t.Backward(), std::vector<std::string>(l.keys.rbegin(), l.keys.rend()));
  EXPECT_EQ(t->CountKeys(2), static_cast<int32_t>(l.keys.size()));
  BtreeResult r;
  for (const std::string& k : l.keys) {
    ASSERT_TRUE(t->Lookup(k.c_str(), -1, 0, &r)) << k;
    EXPECT_EQ(std::string(r.key), k);
  }
  // The sentinel is never a key: nothing lies after the last word.
  EXPECT_FALSE(t->Lookup(l.uncompressed ? "zzz" : "ZZZ", -1, 0, &r));
  ASSERT_TRUE(t->Last(&r));
  EXPECT_FALSE(t->Next(&r));
  t->Curr(&r);
  EXPECT_EQ(std::string(r.key), l.keys.back());
  // One sample is the first key, and nothing divides by zero.
  Array samples;
  ArrayPtrCreate(&samples, cBTREE_SAMPLE_SIZE, mmHNULL, 0);
  ArrayActivate(&samples);
  EXPECT_EQ(t->CollectKeys(&samples, 1, 2), 1);
  EXPECT_STREQ(static_cast<const char*>(ArrayOfConst(&samples, 0)), l.keys.front().c_str());
  // Asking for more samples than there are keys returns the key count.
  EXPECT_EQ(t->CollectKeys(&samples, 10, 2), static_cast<int32_t>(l.keys.size()));
  ArrayDeActivate(&samples);
  ArrayDestroy(&samples, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, CornerLayout,
    ::testing::Values(Layout{"oneword.dict", false, {"CAT"}},
                      Layout{"chained.dict", false, {"CAT", "DOG", "EEL", "FOX", "GNU"}},
                      Layout{"looped.dict", false, {"CAT"}},
                      Layout{"uncompressed.dict", true, {"cat", "cow", "dog"}}),
    [](const auto& info) {
      std::string n = info.param.fixture;
      // Each case is named by its fixture up to the first dot, e.g. "oneword".
      return n.substr(0, n.find('.'));
    });

TEST(CornerLayout, LookupBetweenKeysOfChainedTopBlocks) {
  TempDir dir;
  kuvztest::WriteFile(dir / "d.dict", localtest::HexFixture("chained.dict"));
  Tree t(dir / "d.dict", cBTREE_WORDS);
  BtreeResult r;
  // Each probe that falls between keys, even across the chained top blocks, finds the next larger
  // key; "GO" lies past "GNU", so it finds nothing.
  for (auto [probe, found] : std::vector<std::pair<const char*, const char*>>{
           {"", "CAT"}, {"B", "CAT"}, {"DOH", "EEL"}, {"EEM", "FOX"}, {"FOXES", "GNU"}, {"D", "DOG"}}) {
    ASSERT_TRUE(t->Lookup(probe, -1, 0, &r)) << probe;
    EXPECT_STREQ(r.key, found) << probe;
  }
  EXPECT_FALSE(t->Lookup("GO", -1, 0, &r));
}

TEST(EmptyBtree, HoldsNothing) {
  alignas(16) unsigned char memory[64];
  Access* t = StndBtreeEmptyPtrCreate(memory);
  BtreeResult r;
  t->Activate();
  EXPECT_FALSE(t->Lookup("A", 1, 0, &r));
  EXPECT_FALSE(t->First(&r));
  // The empty tree reports -1 from both counting calls, and CollectKeys here is given no array at
  // all.
  EXPECT_EQ(t->CountKeys(2), -1);
  EXPECT_EQ(t->CollectKeys(nullptr, 3, 2), -1);
  t->DeActivate();
  t->Destroy();
}

}  // namespace
