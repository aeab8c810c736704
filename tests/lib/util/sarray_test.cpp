// String arrays of both kinds: random operations against a plain model, sequential and
// random reads of flat arrays across windows, merging, packing and searching.
#include "lib/util/sarray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hooks.h"

namespace {

using Slots = std::vector<std::optional<std::string>>;

// Takes a snapshot of the array, with empty slots as nullopt, so it compares directly with a
// model.
Slots Contents(SArray* sa) {
  Slots out;
  for (uint32_t i = 0; i < SArrayGetSize(sa); ++i) {
    const char* t = SArrayOf(sa, i);
    out.push_back(t ? std::optional<std::string>(t) : std::nullopt);
  }
  return out;
}

// Builds expected contents, with nullptr standing for an empty slot.
Slots Strings(std::initializer_list<const char*> texts) {
  Slots out;
  for (const char* t : texts) out.push_back(t ? std::optional<std::string>(t) : std::nullopt);
  return out;
}

// Creates and activates in the constructor, and deactivates and destroys in the destructor. The
// texts fill slots 0, 1, ... in order, and nullptr leaves a slot empty.
struct HandleSArray {
  SArray sa;
  HandleSArray() {
    SArrayPtrCreate(&sa);
    SArrayActivate(&sa);
  }
  explicit HandleSArray(std::initializer_list<const char*> texts) : HandleSArray() {
    uint32_t i = 0;
    for (const char* t : texts) SArraySet(&sa, i++, t);
  }
  ~HandleSArray() {
    SArrayDeActivate(&sa);
    SArrayDestroy(&sa);
  }
};

TEST(SArrayTest, HandleKindBasics) {
  HandleSArray h;
  // Reading slot 10 of the handle kind returns null and, as the next check shows, grows the size
  // to 11.
  EXPECT_EQ(SArrayOf(&h.sa, 10), nullptr);
  EXPECT_EQ(SArrayGetSize(&h.sa), 11u);
  for (uint32_t i = 0; i < 11; ++i) EXPECT_EQ(SArrayOf(&h.sa, i), nullptr);

  // Strcat on an empty slot starts from an empty string and returns the stored text.
  EXPECT_STREQ(SArrayStrcat(&h.sa, 3, "ab"), "ab");
  EXPECT_STREQ(SArrayStrcat(&h.sa, 3, "cd"), "abcd");
  EXPECT_STREQ(SArrayOf(&h.sa, 3), "abcd");
  EXPECT_STREQ(SArraySet(&h.sa, 3, "replaced"), "replaced");
  EXPECT_EQ(SArraySet(&h.sa, 4, nullptr), nullptr);
  // Lock is paired with Unlock on the same slot.
  EXPECT_STREQ(SArrayLock(&h.sa, 3), "replaced");
  SArrayUnlock(&h.sa, 3);

  // Remove gives the string's handle to the caller and leaves the slot empty.
  mmHandle taken = SArrayRemove(&h.sa, 3);
  EXPECT_STREQ(static_cast<const char*>(mmLock(taken)), "replaced");
  mmFree(taken);  // now the caller's
  EXPECT_EQ(SArrayOf(&h.sa, 3), nullptr);

  SArraySetSize(&h.sa, 2);
  EXPECT_EQ(SArrayGetSize(&h.sa), 2u);
}

TEST(SArrayTest, PackMergeAndSearch) {
  HandleSArray p{"x", nullptr, "y", nullptr};
  // Pack drops empty slots, keeps the order of the rest and returns the new count.
  EXPECT_EQ(SArrayPack(&p.sa), 2u);
  EXPECT_EQ(Contents(&p.sa), Strings({"x", "y"}));

  HandleSArray d{"a", "b", "c", "e", "f"};
  SArray s;
  SArrayPtrCreate(&s);
  SArrayActivate(&s);
  SArraySet(&s, 0, "b");
  SArraySet(&s, 1, "d");
  // The source is deactivated before it is passed to the merge.
  SArrayDeActivate(&s);
  // Both lists are sorted, and the "b" they share appears only once in the result.
  SArrayPtrMerge(&d.sa, &s, SArrayQcompare);
  EXPECT_EQ(Contents(&d.sa), Strings({"a", "b", "c", "d", "e", "f"}));

  // The larger list is merged into: the descriptors are exchanged first.
  HandleSArray small{"b"};
  // SArrayCreate returns a handle. Its SArray is locked, filled while active, then deactivated and
  // unlocked before SArrayMerge.
  mmHandle big = SArrayCreate();
  auto* bs = static_cast<SArray*>(mmLock(big));
  SArrayActivate(bs);
  SArraySet(bs, 0, "a");
  SArraySet(bs, 1, "b");
  SArraySet(bs, 2, "c");
  SArrayDeActivate(bs);
  mmUnlock(big);
  SArrayMerge(&small.sa, big, SArrayQcompare);  // frees the handle
  EXPECT_EQ(Contents(&small.sa), Strings({"a", "b", "c"}));
  // small keeps its activation depth of 1 even though the descriptors were exchanged.
  EXPECT_EQ(small.sa.ActivateCount, 1u);

  HandleSArray sorted{"apple", "kiwi", "pear"};
  bool found = true;
  // A missing key returns its insertion index, 1 between "apple" and "kiwi", and sets found to
  // false.
  EXPECT_EQ(SArrayBsearch(&sorted.sa, "banana", 0, 3, SArrayBcompare, &found), 1u);
  EXPECT_FALSE(found);
  EXPECT_EQ(SArrayBsearch(&sorted.sa, "pear", 0, 3, SArrayBcompare, &found), 2u);
  EXPECT_TRUE(found);
  EXPECT_EQ(SArraySearch(&sorted.sa, "kiwi", 0, 3, SArrayBcompare, &found), 1u);
  // A key after every entry returns the end index, 3.
  EXPECT_EQ(SArrayLsearch(&sorted.sa, "zebra", 0, 3, SArrayBcompare, &found), 3u);
  EXPECT_FALSE(found);
}

TEST(SArrayTest, ComparisonsAreUnsigned) {
  mmHandle a = mmAlloc(3, mmBLOCK, 9, 0), b = mmAlloc(3, mmBLOCK, 9, 0);
  // The byte after 'a' sorts above 'z' only if bytes compare as unsigned.
  std::strcpy(static_cast<char*>(mmLock(a)), "a\xE9");
  std::strcpy(static_cast<char*>(mmLock(b)), "az");
  // Qcompare takes two handle pointers. Bcompare takes a key string and a handle pointer.
  EXPECT_EQ(SArrayQcompare(&a, &b), 1);
  EXPECT_EQ(SArrayQcompare(&b, &a), -1);
  EXPECT_EQ(SArrayBcompare("az", &b), 0);
  mmFree(a);
  mmFree(b);
}

// Random operations on the handle kind against a vector of optional strings; the handle
// table outgrows the test footprint at once and is windowed.
TEST(SArrayTest, RandomHandleOperationsAgainstAModel) {
  std::mt19937 rng(9);
  // Texts are 0 to 11 characters drawn from 'a' to 'e', so duplicates and shared prefixes are
  // common.
  auto text = [&] {
    std::string t(rng() % 12, 'a');
    for (char& c : t) c = static_cast<char>('a' + rng() % 5);
    return t;
  };
  // The baseline is taken before the array exists, so the final check shows every stored string
  // freed.
  uint32_t baseline = mmNBytes(0x200);
  {
    HandleSArray h;
    Slots m;
    for (int step = 0; step < 4000; ++step) {
      uint32_t n = static_cast<uint32_t>(m.size());
      switch (rng() % 9) {
        case 0:
        case 1: {
          // Indexes up to 4 past the end make Set grow the array, and the model is resized to
          // match.
          uint32_t i = static_cast<uint32_t>(rng() % (n + 5));
          std::string t = text();
          bool null = rng() % 10 == 0;
          const char* stored = SArraySet(&h.sa, i, null ? nullptr : t.c_str());
          if (i >= m.size()) m.resize(i + 1);
          m[i] = null ? std::nullopt : std::optional<std::string>(t);
          if (!null) {
            ASSERT_EQ(std::string(stored), t);
          }
          break;
        }
        case 2: {
          uint32_t i = static_cast<uint32_t>(rng() % (n + 3));
          std::string t = text();
          SArrayStrcat(&h.sa, i, t.c_str());
          if (i >= m.size()) m.resize(i + 1);
          // Strcat on an empty slot acts as Set.
          m[i] = m[i].value_or("") + t;
          break;
        }
        case 3: {
          if (n == 0) break;
          uint32_t i = static_cast<uint32_t>(rng() % n);
          mmHandle r = SArrayRemove(&h.sa, i);
          // Remove returns a handle exactly when the slot held a string.
          ASSERT_EQ(r != mmHNULL, m[i].has_value());
          if (r) {
            ASSERT_EQ(std::string(static_cast<const char*>(mmLock(r))), *m[i]);
            mmFree(r);
          }
          m[i].reset();
          break;
        }
        case 4: {
          // The new size ranges from 0 to n + 9, so it can grow or shrink the array.
          uint32_t size = static_cast<uint32_t>(rng() % (n + 10));
          SArraySetSize(&h.sa, size);
          m.resize(size);
          break;
        }
        case 5: {
          if (n == 0) break;
          uint32_t src = static_cast<uint32_t>(rng() % n);
          // count runs from 1 to n - src, so the source range stays inside the array.
          uint32_t count = static_cast<uint32_t>(1 + rng() % (n - src));
          uint32_t dst = static_cast<uint32_t>(rng() % (n + 5));
          SArrayMove(&h.sa, dst, src, count);
          // The model copies from a snapshot so overlapping ranges read old values. Source slots
          // outside the destination are emptied. Example: with src 0, count 2 and dst 1, slots 1
          // and 2 get the old 0 and 1, and slot 0 is emptied.
          Slots before = m;
          m.resize(std::max<size_t>(m.size(), std::max(src, dst) + count));
          before.resize(m.size());
          for (uint32_t k = 0; k < count; ++k) m[dst + k] = before[src + k];
          for (uint32_t k = src; k < src + count; ++k)
            if (k < dst || k >= dst + count) m[k].reset();
          break;
        }
        case 6: {
          SArrayPack(&h.sa);
          // Removing nullopt keeps the order of the rest, as Pack does.
          m.erase(std::remove(m.begin(), m.end(), std::nullopt), m.end());
          break;
        }
        case 7: {  // sort the non-empty list, then merge another sorted list into it
          SArrayPack(&h.sa);
          m.erase(std::remove(m.begin(), m.end(), std::nullopt), m.end());
          // Only the first m.size() slots are sorted; after packing that is the whole array.
          SArrayQsort(&h.sa, static_cast<uint32_t>(m.size()), SArrayQcompare);
          std::sort(m.begin(), m.end());
          if (rng() % 2) {
            // Make it unique, as a merge requires.
            m.erase(std::unique(m.begin(), m.end()), m.end());
            // A fresh array is filled from the unique model, so the merge works on a list with no
            // duplicates.
            HandleSArray fresh;
            for (uint32_t i = 0; i < m.size(); ++i) SArraySet(&fresh.sa, i, m[i]->c_str());
            std::vector<std::string> add;
            for (int k = 0; k < 5; ++k) add.push_back(text());
            std::sort(add.begin(), add.end());
            add.erase(std::unique(add.begin(), add.end()), add.end());
            SArray other;
            SArrayPtrCreate(&other);
            SArrayActivate(&other);
            for (uint32_t i = 0; i < add.size(); ++i) SArraySet(&other, i, add[i].c_str());
            SArrayDeActivate(&other);
            SArrayPtrMerge(&fresh.sa, &other, SArrayQcompare);
            for (const auto& s : add) m.push_back(s);
            std::sort(m.begin(), m.end());
            m.erase(std::unique(m.begin(), m.end()), m.end());
            ASSERT_EQ(Contents(&fresh.sa), m);
            // Carry the merged list on as the array under test.
            SArraySetSize(&h.sa, 0);
            for (uint32_t i = 0; i < m.size(); ++i) SArraySet(&h.sa, i, m[i]->c_str());
          }
          for (int probe = 0; probe < 5; ++probe) {
            std::string key = text();
            bool found = false;
            // The index must equal lower_bound's position, and found must be true only when the
            // key is stored there.
            uint32_t at = SArrayBsearch(&h.sa, key.c_str(), 0, static_cast<uint32_t>(m.size()), SArrayBcompare, &found);
            auto lower = std::lower_bound(m.begin(), m.end(), std::optional<std::string>(key));
            ASSERT_EQ(at, static_cast<uint32_t>(lower - m.begin()));
            ASSERT_EQ(found, lower != m.end() && **lower == key);
          }
          break;
        }
        // The remaining value of rng() % 9 checks one slot against the model.
        default: {
          if (n == 0) break;
          uint32_t i = static_cast<uint32_t>(rng() % n);
          const char* t = SArrayOf(&h.sa, i);
          ASSERT_EQ(t != nullptr, m[i].has_value()) << i;
          if (t) {
            ASSERT_EQ(std::string(t), *m[i]);
          }
        }
      }
      // The sizes must agree after every step, whichever operation ran.
      ASSERT_EQ(SArrayGetSize(&h.sa), m.size()) << "step " << step;
    }
    ASSERT_EQ(Contents(&h.sa), m);
  }
  EXPECT_EQ(mmNBytes(0x200), baseline);  // every string was freed
}

TEST(SArrayTest, FlatKindAcrossWindows) {
  std::mt19937 rng(4);
  std::vector<std::string> m;
  SArray f;
  FlatSArrayPtrCreate(&f);
  SArrayActivate(&f);
  for (uint32_t i = 0; i < 5000; ++i) {
    // Mostly 30 bytes (the first ones straddle page windows); later now and then a string
    // longer than a window, which raises the guarantee.
    std::string s(i > 200 && i % 97 == 0 ? 150 + i % 200 : 30, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    m.push_back(s);
    // Set returns the stored copy.
    ASSERT_EQ(std::string(SArraySet(&f, i, s.c_str())), s);
  }
  EXPECT_EQ(SArrayGetSize(&f), 5000u);
  // Reads go forward over all 5000 strings, then backward over the last 1000, then 300 at random,
  // so windows are entered from both directions and out of order.
  for (uint32_t i = 0; i < 5000; ++i) ASSERT_EQ(std::string(SArrayOf(&f, i)), m[i]) << "forward " << i;
  for (uint32_t i = 5000; i-- > 4000;) ASSERT_EQ(std::string(SArrayOf(&f, i)), m[i]) << "backward " << i;
  for (int k = 0; k < 300; ++k) {
    uint32_t i = static_cast<uint32_t>(rng() % 5000);
    ASSERT_EQ(std::string(SArrayOf(&f, i)), m[i]) << "random " << i;
  }
  {
    kuvztest::AssertRecorder asserts;
    // Unlike the handle kind, reading past the end here asserts and returns null.
    EXPECT_EQ(SArrayOf(&f, 5000), nullptr);
    // Strcat is refused on the flat kind. Both assertion texts are recorded in the order they
    // occurred.
    SArrayStrcat(&f, 0, "x");
    EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"sa->NumberOfStrings > Subscript", "sa->Type == cHandleSArray"}));
  }
  // Shrinking keeps the first strings intact.
  SArraySetSize(&f, 10);
  EXPECT_EQ(SArrayGetSize(&f), 10u);
  EXPECT_EQ(std::string(SArrayOf(&f, 9)), m[9]);
  SArrayDeActivate(&f);
  SArrayDestroy(&f);
}

}  // namespace
