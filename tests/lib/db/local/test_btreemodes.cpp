// The B-tree reader's call-number and old limit key modes, the "@" step-back of look-ups,
// and the shared block pool under memory pressure, over dictionaries written by the
// dictionary builder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/db/fieldtab.h"
#include "lib/db/local/stndbtree.h"
#include "lib/util/cmporder.h"
#include "tools/kuvzyub/dict.h"
#include "tests/lib/db/local/localtest.h"
#include "tests/tools/kuvzyub/yubtest.h"
#include "tests/support/hooks.h"
#include "tests/support/process.h"

namespace {

using kuvztest::TempDir;

// Writes a free dictionary of these stored keys (sorted byte-wise here) with the builder.
std::vector<std::string> WriteDictionary(const std::string& path, std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  kuvztest::WriteFile(path + ".inv", "");
  std::vector<yubtest::Word> words;
  for (const std::string& k : keys) words.push_back(yubtest::MakeWord(k, {{1, 1, 1, 1}}));
  yub::WordDestPtr dest = yub::DictDestCreate(path, path + ".inv", false, false, false);
  yubtest::PutAll(*dest, words);
  return keys;
}

// Builds a tree in `holder`'s memory.
template <class Make>
Access* Build(std::unique_ptr<uint8_t[]>& holder, Make make) {
  holder.reset(new uint8_t[StndBtreeSize() + 16]);
  auto* p = holder.get();
  return make(p + (16 - reinterpret_cast<uintptr_t>(p) % 16) % 16);
}

struct Owned {
  std::unique_ptr<uint8_t[]> memory;
  Access* tree = nullptr;
  template <class Make>
  explicit Owned(Make make) : tree(Build(memory, make)) {
    tree->Activate();
  }
  Owned(Owned&& o) noexcept : memory(std::move(o.memory)), tree(o.tree) { o.tree = nullptr; }
  ~Owned() {
    if (!tree) return;
    while (tree->ActivateCount > 0) tree->DeActivate();
    tree->Destroy();
  }
  std::vector<std::string> Forward() { return localtest::Keys(tree, true); }
  std::vector<std::string> Backward() { return localtest::Keys(tree, false); }
  std::string Find(const char* text) {
    BtreeResult r;
    return tree->Lookup(text, -1, 0, &r) ? std::string(r.key) : "(none)";
  }
};

Owned Words(const std::string& path, int mode = cBTREE_WORDS) {
  return Owned([&](void* m) { return StndBtreePtrCreate(m, path.c_str(), mode); });
}

TEST(BtreeLookup, SpecialKeysAnswerTheKeyBefore) {
  TempDir dir;
  std::string path = dir / "d.ftd";
  // "@" is the last letter of the packing alphabet: special keys follow every word.
  WriteDictionary(path, {yubtest::Pack("CAT"), yubtest::Pack("DOG"), yubtest::Pack("@AAA"), yubtest::Pack("@BBB")});
  Owned t = Words(path);
  EXPECT_EQ(t.Forward(), (std::vector<std::string>{"CAT", "DOG", "@AAA", "@BBB"}));
  struct {
    const char* probe;
    const char* found;
  } cases[] = {{"", "CAT"},   {"DOE", "DOG"},   {"DOG", "DOG"},   {"EEL", "DOG"},
               {"@A", "DOG"}, {"@AAA", "@AAA"}, {"@B", "@AAA"},   {"@C", "(none)"}};
  for (const auto& c : cases) EXPECT_EQ(t.Find(c.probe), c.found) << c.probe;
  EXPECT_EQ(t.tree->CountKeys(2), 2);  // counting stops at the special keys

  // With nothing before it, the special key itself answers.
  std::string only = dir / "o.ftd";
  WriteDictionary(only, {yubtest::Pack("@AAA")});
  Owned o = Words(only);
  EXPECT_EQ(o.Find("A"), "@AAA");
}

TEST(BtreeModes, CallNumberKeysCompareOnTheirFirstPart) {
  TempDir dir;
  std::string path = dir / "cn.ftd";
  auto key = [](const char* first, const std::string& raw) { return yubtest::Pack(first) + raw; };
  std::vector<std::string> stored =
      WriteDictionary(path, {key("QA76", "CN12"), key("QA76", "CN34"), key("QA77", "Call Number 9."), key("QB", "")});
  Owned t([&](void* m) { return StndBtreePtrCreate(m, path.c_str(), cBTREE_CALLNUMBER); });
  std::vector<std::string> texts = {"QA76@CN12", "QA76@CN34", "QA77@Call Number 9.", "QB"};
  EXPECT_EQ(t.Forward(), texts);
  EXPECT_EQ(t.Backward(), std::vector<std::string>(texts.rbegin(), texts.rend()));
  struct {
    const char* probe;
    const char* found;
  } cases[] = {{"QA76", "QA76@CN12"},
               {"QA76@CN34", "QA76@CN12"},  // the call-number text does not take part
               {"QA77@Call Number 1", "QA77@Call Number 9."},
               {"QA761", "QA77@Call Number 9."},
               {"QB", "QB"},
               {"QC", "(none)"}};
  for (const auto& c : cases) EXPECT_EQ(t.Find(c.probe), c.found) << c.probe;

  kuvztest::AssertRecorder rec;
  EXPECT_EQ(t.tree->CountKeys(2), 0);
  EXPECT_EQ(t.tree->CollectKeys(nullptr, 3, 2), 0);
  EXPECT_EQ(rec.seen().size(), 2u);
}

class OldLimit : public testing::Test {
 protected:
  void SetUp() override {
    mmInit(nullptr, nullptr);
    fields = GenericFieldTableCreate(nullptr, nullptr);
    auto* table = static_cast<FieldTable*>(mmGetPtr(fields));
    table->Activate();
    for (auto [name, number] : {std::pair{"AU", 3u}, {"TI", 5u}}) {
      FieldInfo f{};
      f.Type = cDATABASEFIELD;
      f.Id = static_cast<uint32_t>(-1);
      std::strcpy(f.Name, name);
      f.LowNumber = f.HighNumber = number;
      table->AddField(&f);
    }
    table->DeActivate();
  }
  void TearDown() override {
    static_cast<FieldTable*>(mmGetPtr(fields))->Destroy();
    mmFree(fields);
  }
  mmHandle fields;
};

TEST_F(OldLimit, KeysCarryFieldNamesAndReadAsNumbers) {
  TempDir dir;
  std::string path = dir / "old.ltd";
  WriteDictionary(path, {yubtest::Pack("@AU   JONES"), yubtest::Pack("@AU   SMITH"), yubtest::Pack("@TI   CATS"),
                         yubtest::Pack("@TI   DOGS")});
  Owned t([&](void* m) { return StndBtreeOldLimitPtrCreate(m, path.c_str(), fields); });
  std::vector<std::string> texts = {"00003JONES", "00003SMITH", "00005CATS", "00005DOGS"};
  EXPECT_EQ(t.Forward(), texts);
  EXPECT_EQ(t.Backward(), std::vector<std::string>(texts.rbegin(), texts.rend()));
  struct {
    const char* probe;
    const char* found;
  } cases[] = {{"00003SMITH", "00003SMITH"}, {"00003K", "00003SMITH"}, {"00005", "00005CATS"},
               {"", "00003JONES"},          {"00005E", "(none)"}};
  for (const auto& c : cases) EXPECT_EQ(t.Find(c.probe), c.found) << c.probe;
  {
    Owned copy([&](void* m) { return StndBtreeTempCopyCreate(t.tree, m); });
    EXPECT_EQ(copy.Forward(), texts);  // the copy takes the field table with it
  }

  kuvztest::AssertRecorder rec;
  EXPECT_EQ(t.Find("00009X"), "(none)");  // no field 9
  EXPECT_EQ(t.tree->CountKeys(2), 0);
  EXPECT_EQ(rec.seen().size(), 2u);
}

// An older dictionary whose index entries carry only the top bit of their first byte.
TEST_F(OldLimit, IndexEntriesMarkedByTheTopBitAlone) {
  TempDir dir;
  kuvztest::WriteFile(dir / "old.ltd", localtest::HexFixture("oldlimit.dict"));
  std::string path = dir / "old.ltd";
  Owned t([&](void* m) { return StndBtreeOldLimitPtrCreate(m, path.c_str(), fields); });
  std::vector<std::string> texts = {"00003JONES", "00003SMITH", "00005CATS"};
  EXPECT_EQ(t.Forward(), texts);
  EXPECT_EQ(t.Backward(), std::vector<std::string>(texts.rbegin(), texts.rend()));
  EXPECT_EQ(t.Find("00005"), "00005CATS");
}

// Level buffers come from one pool; under memory pressure the ones not in use go back and
// are read again when needed, and the entry handed out last stays readable.
TEST(BtreePool, BuffersGoBackUnderPressureAndWalksStayRight) {
  mmInit(nullptr, nullptr);
  TempDir dir;
  std::string path = dir / "big.ftd";
  std::vector<std::string> keys;
  for (int i = 0; i < 6000; ++i) {
    std::string w = "W";
    for (int k = i, j = 0; j < 4; ++j, k /= 26) w.push_back(static_cast<char>('A' + k % 26));
    keys.push_back(yubtest::Pack(w));
  }
  keys = WriteDictionary(path, keys);
  std::vector<std::string> words;
  for (const std::string& k : keys) {
    char text[200];
    int n = decompress2to3(text, reinterpret_cast<const uint8_t*>(k.data()), static_cast<int>(k.size()));
    words.emplace_back(text, n);
  }
  {
    Owned warm = Words(path);  // the file layer's own buffers exist from here on
    warm.Find("W");
  }
  uint32_t before = mmNBytes(0x200);
  {
    // More trees than the pool's first entries and owner ids.
    std::vector<std::unique_ptr<Owned>> trees;
    for (int i = 0; i < 20; ++i) trees.push_back(std::make_unique<Owned>(Words(path)));
    BtreeResult r;
    for (size_t i = 0; i < trees.size(); ++i) ASSERT_TRUE(trees[i]->tree->Lookup(words[i * 250].c_str(), -1, 0, &r));
    Owned& a = *trees[0];
    ASSERT_TRUE(a.tree->Lookup(words[3000].c_str(), -1, 0, &r));
    std::string header(reinterpret_cast<const char*>(r.entry), 11);

    uint32_t held = mmNBytes(0x200);
    mmReclaimMem(mmNBytes(0x300), 0);  // the whole budget: every buffer that can go
    EXPECT_LT(mmNBytes(0x200) + 19 * 2048, held);  // each tree keeps only its current entry's buffer
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.entry), 11), header);  // still in place

    // Pressure between the steps of a walk: each entry handed out stays readable.
    std::vector<std::string> rest;
    uint32_t sum = 0;
    for (bool ok = true; ok; ok = a.tree->Next(&r)) {
      rest.push_back(r.key);
      if (rest.size() % 100 == 1) mmReclaimMem(mmNBytes(0x300), 0);
      for (int k = 0; k < 11; ++k) sum += r.entry[k];
    }
    EXPECT_GT(sum, 0u);
    EXPECT_EQ(rest, std::vector<std::string>(words.begin() + 3000, words.end()));
    mmReclaimMem(mmNBytes(0x300), 0);
    for (size_t i = 0; i < trees.size(); ++i) {
      trees[i]->tree->Curr(&r);
      EXPECT_EQ(std::string(r.key), words[i == 0 ? words.size() - 1 : i * 250]) << i;
    }
    EXPECT_EQ(trees[7]->Backward(), std::vector<std::string>(words.rbegin(), words.rend()));
  }
  EXPECT_EQ(mmNBytes(0x200), before);  // the pool went with its last tree
}

}  // namespace
