/*
 * Exercises the scrolling helpers. ScrollHelper holds fixed-size items, each carrying a key; it is
 * searched by collating order, cut by Skipto and given a range. The tree scroller shows one level
 * of a Tree as a scroller and walks the tree again only when the current entry's level changes.
 * FakeTree scripts the tree and counts its walks, and AssertRecorder captures the assertions
 * raised on a bad index and on calls the tree scroller does not offer.
 */
#include "lib/db/group/scrollers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/hooks.h"

namespace {

// Zeroes a cSCROLL_ITEM-byte item and writes the key both at cSCROLL_KEY and at the start, so keys
// must fit in both places.
std::vector<char> Item(const char* key) {
  std::vector<char> item(cSCROLL_ITEM, 0);
  std::strcpy(item.data() + cSCROLL_KEY, key);
  std::strcpy(item.data(), key);
  return item;
}

struct Helper {
  Helper(std::vector<const char*> keys) {
    ScrollHelperPtrCreate(&s);
    ScrollHelperActivate(&s);
    for (auto k : keys) ScrollHelperAddItem(&s, Item(k).data());
  }
  ~Helper() {
    ScrollHelperDeActivate(&s);
    ScrollHelperDestroy(&s);
  }
  ScrollHelper s;
};

// The lookup answers the index of the last item at or before the key. So e gets d's 1, a gets -1
// because it sorts before b, and z gets f's 2; an empty helper answers -1. SetRange answers the
// range it replaces: 100 at first, then the 7 just set.
TEST(ScrollHelper, IndexCollating) {
  Helper h({"b", "d", "f"});
  struct {
    const char* key;
    int32_t index;
  } cases[] = {{"d", 1}, {"e", 1}, {"a", -1}, {"z", 2}, {"b", 0}};
  for (const auto& c : cases) EXPECT_EQ(ScrollHelperGetIndexCollating(&h.s, c.key), c.index) << c.key;
  // A probe key longer than an item's key text counts with its first 95 bytes.
  std::string longKey(300, 'c');
  // Cut to 95 bytes, the run of c still sorts between b and d, giving index 0.
  EXPECT_EQ(ScrollHelperGetIndexCollating(&h.s, longKey.c_str()), 0);
  Helper empty({});
  EXPECT_EQ(ScrollHelperGetIndexCollating(&empty.s, "a"), -1);
  EXPECT_EQ(ScrollHelperSetRange(&h.s, 7), 100u);
  EXPECT_EQ(ScrollHelperSetRange(&h.s, 9), 7u);
}

// Skipto(0) returns the first item, whose text reads "@" rather than "@xyz". Index 2 is past the
// last of two items, so the call answers null and records the index assertion.
TEST(ScrollHelper, SkiptoCutsAtItemsAndChecksTheIndex) {
  kuvztest::AssertRecorder rec;
  Helper h({"@xyz", "m"});
  auto* item = static_cast<char*>(ScrollHelperSkipto(&h.s, 0));
  ASSERT_NE(item, nullptr);
  EXPECT_STREQ(item, "@");
  EXPECT_EQ(ScrollHelperSkipto(&h.s, 2), nullptr);
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"index < scroll->count"});
}

// A scripted tree: entries of one level at a time, keyed "level.n".
class FakeTree : public Tree {
 public:
  // One scripted entry: its key, the level it reports, and the code that the scroller collates by.
  struct E {
    const char* key;
    uint32_t level;
    const char* code;
  };
  // Each row holds one level's entries. level and pos mark the current entry, and tests set them
  // directly to move the tree.
  std::vector<std::vector<E>> levels;
  size_t level = 0, pos = 0;
  // Counts calls to First, which is how often the scroller reloads a level.
  int walks = 0;

  uint32_t Activate() override { return ++ActivateCount; }
  uint32_t DeActivate() override { return --ActivateCount; }
  // Searches every row for the key and makes it current; answers false when no row has it.
  bool Skipto(const char*, const char* key, void* entry) override {
    for (size_t l = 0; l < levels.size(); l++)
      for (size_t i = 0; i < levels[l].size(); i++)
        if (std::strcmp(levels[l][i].key, key) == 0) {
          level = l;
          pos = i;
          return Current(entry);
        }
    return false;
  }
  bool First(void* entry) override {
    walks++;
    pos = 0;
    return Current(entry);
  }
  bool Next(void* entry) override {
    // At the end of the current row, Next answers false without moving.
    if (pos + 1 >= levels[level].size()) return false;
    pos++;
    return Current(entry);
  }
  bool Current(void* entry) override {
    auto* e = static_cast<TreeEntry*>(entry);
    const E& x = levels[level][pos];
    *e = TreeEntry{};
    std::strcpy(e->Key, x.key);
    e->Level = x.level;
    std::strcpy(e->Code, x.code);
    return true;
  }
};

// Count walks the current entry's row from First and then returns to that entry. C.1 to C.3 share
// the part before the dot, so moving to C.3 causes no new walk. D sits below level 0 with no dot
// and counts whole. Skipto(0) makes the row's first entry current in the tree. SetRange answers -1
// and GetKeys 0, and the recorder sees one cFALSE across the test.
TEST(TreeScroller, ReloadsOnlyWhenTheLevelChanges) {
  kuvztest::AssertRecorder rec;
  FakeTree tree;
  tree.levels = {{{"A", 0, "a"}, {"B", 0, "b"}}, {{"C.1", 1, "c1"}, {"C.2", 1, "c2"}, {"C.3", 1, "c3"}}, {{"D", 1, "d"}}};
  std::vector<char> block(TreeScrollerSize());
  Scroller* s = TreeScrollerPtrCreate(block.data(), &tree);
  s->Activate();
  EXPECT_EQ(s->Count(), 2);
  EXPECT_EQ(tree.walks, 1);
  tree.level = 1;
  tree.pos = 1;
  EXPECT_EQ(s->Count(), 3);
  EXPECT_EQ(tree.walks, 2);
  EXPECT_EQ(tree.pos, 1u);  // back on the entry that was current
  tree.pos = 2;  // C.3: the same level "C"
  EXPECT_EQ(s->Count(), 3);
  EXPECT_EQ(tree.walks, 2);
  EXPECT_EQ(s->GetIndexCollating(nullptr), -1);  // the current entry's key "C.3" sorts before "c1"
  EXPECT_EQ(s->GetIndexCollating("c2"), 1);
  EXPECT_EQ(tree.walks, 2);
  ASSERT_NE(s->Skipto(0), nullptr);
  EXPECT_EQ(tree.pos, 0u);
  tree.level = 2;  // a key without "." below level 0 counts whole
  tree.pos = 0;
  EXPECT_EQ(s->Count(), 1);
  EXPECT_EQ(s->SetRange(5), static_cast<uint32_t>(-1));
  EXPECT_EQ(s->GetKeys(nullptr), 0);  // not offered
  EXPECT_EQ(rec.seen(), std::vector<std::string>{"cFALSE"});
  s->DeActivate();
  s->Destroy();
}

}  // namespace
