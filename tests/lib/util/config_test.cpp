// Configuration objects: tags, values, the hash index and its collisions, walking, the
// typed getters and the loader from text.
#include "lib/util/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/support/hooks.h"

namespace {

// Each test gets one created and activated Config, which TearDown deactivates and destroys.
class ConfigTest : public testing::Test {
 protected:
  void SetUp() override {
    ConfigPtrCreate(&c_);
    ConfigActivate(&c_);
  }
  void TearDown() override {
    ConfigDeActivate(&c_);
    ConfigDestroy(&c_);
  }
  void Store(const char* tag, const std::string& value) {
    // The terminator is counted in the stored length, so values stored this way read back as C
    // strings.
    ConfigStoreItem(&c_, tag, value.c_str(), static_cast<uint32_t>(value.size() + 1));
  }
  std::string Get(const char* tag) {
    const char* v = ConfigGetItem(&c_, tag);
    // Absent and empty values both read as "<null>", so they can be compared as strings.
    return v ? v : "<null>";
  }
  std::vector<std::string> Walk() {
    std::vector<std::string> out;
    const char* value;
    uint32_t length;
    for (const char* t = ConfigFirstItem(&c_, &value, &length); t; t = ConfigNextItem(&c_, &value, &length))
      out.push_back(std::string(t) + "=" + std::string(value, length ? length - 1 : 0));
    return out;
  }
  Config c_;
};

// Two different tags with the same hash, found by search.
std::pair<std::string, std::string> CollidingTags() {
  // Hashes tags T0, T1 and so on until one repeats, and returns the earlier tag first; the loop
  // stops only when such a pair turns up.
  std::unordered_map<uint32_t, std::string> seen;
  for (int i = 0;; ++i) {
    std::string tag = "T" + std::to_string(i);
    auto [it, fresh] = seen.emplace(ConfigTagHash(tag.c_str()), tag);
    if (!fresh) return {it->second, tag};
  }
}

TEST_F(ConfigTest, TagsAreUpperCasedUnlessMixedCase) {
  // Without mixed case, tags are upper-cased both when stored and when looked up, so every casing
  // finds the item and the walk shows "ABC".
  ConfigStoreItem(&c_, "abc", "1", 2);
  EXPECT_EQ(Get("ABC"), "1");
  EXPECT_EQ(Get("aBc"), "1");
  EXPECT_EQ(Walk(), std::vector<std::string>{"ABC=1"});

  Config mixed;
  ConfigPtrCreate(&mixed);
  ConfigActivate(&mixed);
  ConfigSetMixedCaseTags(&mixed, true);
  ConfigStoreItem(&mixed, "abc", "1", 2);
  // With mixed case the tag is kept as written and a look-up must match it exactly.
  EXPECT_EQ(ConfigGetItem(&mixed, "ABC"), nullptr);
  EXPECT_STREQ(ConfigGetItem(&mixed, "abc"), "1");
  ConfigDeActivate(&mixed);
  ConfigDestroy(&mixed);
}

TEST_F(ConfigTest, EmptyValuesReplacementAndOrder) {
  ConfigStoreItem(&c_, "EMPTY", "", 0);
  // A zero-length item exists, with length 0, but reads as null and as the numeric default. An
  // absent item reports -1.
  EXPECT_EQ(ConfigGetItemLength(&c_, "EMPTY"), 0);
  EXPECT_EQ(ConfigGetItem(&c_, "EMPTY"), nullptr);
  EXPECT_EQ(ConfigGetNumericValue(&c_, "EMPTY", 42), 42);
  EXPECT_EQ(ConfigGetItemLength(&c_, "ABSENT"), -1);
  EXPECT_STREQ(ConfigGetStringValue(&c_, "ABSENT", "dflt"), "dflt");

  Store("A", "first value");
  Store("B", "b");
  Store("A", "short");      // fits the old space
  EXPECT_EQ(Get("A"), "short");
  Store("A", "a much longer value than before");  // new space at the end
  EXPECT_EQ(Get("A"), "a much longer value than before");
  // 31 characters plus the terminator.
  EXPECT_EQ(ConfigGetItemLength(&c_, "A"), 32);
  // Walk order is the order of first storing: A keeps its place even after its value moved to new
  // space.
  EXPECT_EQ(Walk(), (std::vector<std::string>{"EMPTY=", "A=a much longer value than before", "B=b"}));

  ConfigDeleteItem(&c_, "A");
  EXPECT_EQ(ConfigGetItem(&c_, "A"), nullptr);
  EXPECT_EQ(ConfigGetItemLength(&c_, "A"), -1);
  EXPECT_EQ(Walk(), (std::vector<std::string>{"EMPTY=", "B=b"}));
  Store("A", "back");
  // A tag stored again after a delete comes back at its old place in the walk, not at the end.
  EXPECT_EQ(Walk(), (std::vector<std::string>{"EMPTY=", "A=back", "B=b"}));  // its old place
}

TEST_F(ConfigTest, LongTagsAgreeingIn31CharactersAreOneTag) {
  const std::string t31(31, 'K');
  Store(t31.c_str(), "31");
  // Only the first 31 characters of a tag count: a longer tag reaches the same item, and the walk
  // shows the tag cut to 31.
  EXPECT_EQ(Get((t31 + "XYZ").c_str()), "31");
  Store((t31 + "EXTRA-LONG-TAIL").c_str(), "40");
  EXPECT_EQ(Get(t31.c_str()), "40");
  EXPECT_EQ(Walk().size(), 1u);
  EXPECT_EQ(Walk()[0], t31 + "=40");
  // Thirty characters are a different tag.
  EXPECT_EQ(Get(std::string(30, 'K').c_str()), "<null>");
}

TEST_F(ConfigTest, GetIntoBufferAlwaysTerminates) {
  ConfigStoreItem(&c_, "RAW", "abcdef", 6);  // stored without a terminator
  char buf[4] = {'x', 'x', 'x', 'x'};
  // With a 4-byte buffer, three characters are copied and the last byte becomes the terminator,
  // even though the stored bytes have none.
  EXPECT_EQ(ConfigGetItem(&c_, "RAW", buf, sizeof buf), buf);
  EXPECT_STREQ(buf, "abc");
  char wide[16];
  std::memset(wide, 'x', sizeof wide);
  ConfigGetItem(&c_, "RAW", wide, sizeof wide);
  EXPECT_STREQ(wide, "abcdef");
  EXPECT_STREQ(ConfigGetItem(&c_, "RAW"), "abcdef");  // a zero follows every value
  EXPECT_EQ(ConfigGetItem(&c_, "NONE", buf, sizeof buf), nullptr);
}

TEST_F(ConfigTest, NumbersBehaveAs32Bit) {
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {
      {"0x10", 16}, {"010", 8}, {"-5", -5}, {"  12abc", 12}, {"4294967295", 2147483647},
      {"-99999999999", INT32_MIN}, {"junk", 0},
  };
  for (const auto& c : cases) {
    Store("N", c.text);
    EXPECT_EQ(ConfigGetNumericValue(&c_, "N", 7), c.expected) << c.text;
  }
  ConfigStoreNumericValue(&c_, "M", -1);
  // A negative number is stored as its unsigned 32-bit text, which then reads back clamped to
  // INT32_MAX, so -1 does not round-trip.
  EXPECT_EQ(Get("M"), "4294967295");
  EXPECT_EQ(ConfigGetItemLength(&c_, "M"), 11);  // the terminator counts
  EXPECT_EQ(ConfigGetNumericValue(&c_, "M", 0), 2147483647);
  ConfigStoreNumericValue(&c_, "M", 300);
  EXPECT_EQ(ConfigGetNumericValue(&c_, "M", 0), 300);
}

TEST_F(ConfigTest, ListElements) {
  Store("L", "A, B,,C");
  // Elements keep their blanks, an empty element sits between the two commas, and an index past
  // the end gives "".
  const char* expected[] = {"A", " B", "", "C", ""};
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(ConfigGetListElement(&c_, "L", i, ','), expected[i]) << i;
  EXPECT_EQ(ConfigCountListElements(&c_, "L", ','), 4);
  // An element matches when it is a prefix of the name, so the empty element (index 2) matches
  // "CAT", and "A" matches nothing because "AU" is longer.
  EXPECT_EQ(ConfigFindListElement(&c_, "L", "CAT", ','), 2);  // the empty element starts every name
  EXPECT_EQ(ConfigFindListElement(&c_, "L", " Bee", ','), 1);
  Store("F", "TI,AU,SU");
  EXPECT_EQ(ConfigFindListElement(&c_, "F", "SUBJECT", ','), 2);
  EXPECT_EQ(ConfigFindListElement(&c_, "F", "A", ','), -1);
  Store("S", "  X  Y");
  // With a blank as separator, leading blanks are skipped and a run of blanks separates only once.
  EXPECT_STREQ(ConfigGetListElement(&c_, "S", 0, ' '), "X");
  EXPECT_STREQ(ConfigGetListElement(&c_, "S", 1, ' '), "Y");
  EXPECT_STREQ(ConfigGetListElement(&c_, "S", 2, ' '), "");
  EXPECT_EQ(ConfigCountListElements(&c_, "S", ' '), 2);
  Store("T", "X,");
  EXPECT_EQ(ConfigCountListElements(&c_, "T", ','), 1);
  Store("Q", "\"a,b\",c");  // quotes mean nothing here
  EXPECT_STREQ(ConfigGetListElement(&c_, "Q", 1, ','), "b\"");
  Store("LONG", std::string(100, 'z') + ",y");
  // An element is cut to 63 characters.
  EXPECT_EQ(std::strlen(ConfigGetListElement(&c_, "LONG", 0, ',')), 63u);
  EXPECT_STREQ(ConfigGetListElement(&c_, "ABSENT", 0, ','), "");
  EXPECT_EQ(ConfigCountListElements(&c_, "ABSENT", ','), 0);
  EXPECT_EQ(ConfigFindListElement(&c_, "ABSENT", "x", ','), -1);
}

TEST_F(ConfigTest, LoadFromString) {
  struct Case {
    const char* text;
    char separator;
    std::vector<std::string> items;  // walk: TAG=value; a tag without value shows TAG=
  } cases[] = {
      {"A=1, B = \"two\" /* note */, C", ',', {"A=1", "B=two", "C="}},
      {"x=1;y=2 // rest, ignored; z = 3 ", ';', {"X=1", "Y=2", "Z=3"}},
      {"path=\"a;b\";next=\\;x", ';', {"PATH=a;b", "NEXT=", "X="}},  // only quotes hide a separator
      {"url=\"http://host/x\"", ',', {"URL=http://host/x"}},  // comment markers in quotes stay
      {"q=\"\\\"quoted\\\"\"", ',', {"Q=\"quoted\""}},
      {"v=trailing  \r", ',', {"V=trailing"}},
      {"=novalue, ,k", ',', {"K="}},
      {"t=a\\", ',', {"T=a"}},
      {"n", ',', {"N="}},
      {"a=b=c", ',', {"A=b=c"}},
  };
  for (const auto& c : cases) {
    Config cfg;
    ConfigPtrCreate(&cfg);
    ConfigActivate(&cfg);
    ConfigObjectLoadFromString(&cfg, c.text, c.separator);
    std::vector<std::string> got;
    const char* value;
    uint32_t length;
    for (const char* t = ConfigFirstItem(&cfg, &value, &length); t; t = ConfigNextItem(&cfg, &value, &length)) {
      // Every non-empty value the loader stores must end in the terminator its length counts.
      if (length) {
        EXPECT_EQ(value[length - 1], '\0') << c.text;
      }
      got.push_back(std::string(t) + "=" + std::string(value, length ? length - 1 : 0));
    }
    EXPECT_EQ(got, c.items) << c.text;
    ConfigDeActivate(&cfg);
    ConfigDestroy(&cfg);
  }
}

TEST_F(ConfigTest, TagsSharingAHash) {
  auto [a, b] = CollidingTags();
  ASSERT_NE(a, b);
  ASSERT_EQ(ConfigTagHash(a.c_str()), ConfigTagHash(b.c_str()));
  Store("BEFORE", "0");
  Store(a.c_str(), "first");
  Store(b.c_str(), "second");
  Store("AFTER", "9");
  EXPECT_EQ(Get(a.c_str()), "first");
  EXPECT_EQ(Get(b.c_str()), "second");
  // Growing b moves it to new space without disturbing a, which shares its hash.
  Store(b.c_str(), "second, longer than it was");
  EXPECT_EQ(Get(a.c_str()), "first");
  EXPECT_EQ(Get(b.c_str()), "second, longer than it was");

  // Deleting either keeps the other; storing again revives each at its old place.
  ConfigDeleteItem(&c_, a.c_str());
  EXPECT_EQ(Get(a.c_str()), "<null>");
  EXPECT_EQ(Get(b.c_str()), "second, longer than it was");
  ConfigDeleteItem(&c_, b.c_str());
  EXPECT_EQ(Get(b.c_str()), "<null>");
  Store(b.c_str(), "b again");
  Store(a.c_str(), "a again");
  // Both come back at their own old places, so the walk order is unchanged by the deletes.
  EXPECT_EQ(Walk(), (std::vector<std::string>{"BEFORE=0", a + "=a again", b + "=b again", "AFTER=9"}));
}

TEST_F(ConfigTest, ADeletedItemServesAnotherTagOfItsHash) {
  auto [a, b] = CollidingTags();
  // The shorter tag goes into b so that it fits the tag space the deleted a leaves behind.
  if (b.size() > a.size()) std::swap(a, b);  // b fits the tag space of a
  Store(a.c_str(), "1");
  ConfigDeleteItem(&c_, a.c_str());
  Store(b.c_str(), "2");  // takes the place of the deleted item
  EXPECT_EQ(Get(b.c_str()), "2");
  EXPECT_EQ(Get(a.c_str()), "<null>");
  Store(a.c_str(), "3");
  EXPECT_EQ(Get(a.c_str()), "3");
  EXPECT_EQ(Get(b.c_str()), "2");
  // b took a's slot, so a, stored again, lands after it.
  EXPECT_EQ(Walk(), (std::vector<std::string>{b + "=2", a + "=3"}));
}

// Random stores, deletes and reads against a plain map, with enough tags that the hash
// index outgrows one window.
TEST_F(ConfigTest, RandomOperationsAgainstAModel) {
  // The previous footprint comes back here and is restored at the end, so later tests see the
  // usual setting.
  uint32_t footprint = ArrayUseFootprint(512);  // the index is windowed past 64 entries
  std::mt19937 rng(5);
  std::map<std::string, std::string> live;
  // The colliding pair is included so that hash sharing is exercised among the random tags.
  auto [ca, cb] = CollidingTags();
  std::vector<std::string> tags = {ca, cb};
  for (int i = 0; i < 3000; ++i) tags.push_back("TAG" + std::to_string(rng() % 100000));
  for (int step = 0; step < 20000; ++step) {
    const std::string& tag = tags[rng() % tags.size()];
    // Six in ten steps store, two delete, and two read and check against the model.
    int op = static_cast<int>(rng() % 10);
    if (op < 6) {
      std::string value(rng() % 40, static_cast<char>('a' + rng() % 26));
      Store(tag.c_str(), value);
      live[tag] = value;
    } else if (op < 8) {
      ConfigDeleteItem(&c_, tag.c_str());
      live.erase(tag);
    } else {
      auto it = live.find(tag);
      ASSERT_EQ(Get(tag.c_str()), it == live.end() ? "<null>" : it->second) << tag;
    }
  }
  // A deleted item may serve another tag of its hash, so only the contents are compared.
  std::vector<std::string> expected, walked = Walk();
  for (const auto& [t, v] : live) expected.push_back(t + "=" + v);
  std::sort(walked.begin(), walked.end());
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> extra, missing;
  // Differences are taken in both directions, so extra and missing items are reported separately.
  std::set_difference(walked.begin(), walked.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  std::set_difference(expected.begin(), expected.end(), walked.begin(), walked.end(), std::back_inserter(missing));
  EXPECT_EQ(extra, std::vector<std::string>{});
  EXPECT_EQ(missing, std::vector<std::string>{});
  ArrayUseFootprint(footprint);
}

TEST_F(ConfigTest, ReadersAssertActivation) {
  Config idle;
  ConfigPtrCreate(&idle);
  kuvztest::AssertRecorder asserts;
  EXPECT_EQ(ConfigGetItem(&idle, "X"), nullptr);
  // Without Activate, a read returns null and a store is refused; each fires the same assertion.
  ConfigStoreItem(&idle, "X", "1", 2);
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"config->ActivateCount > 0", "config->ActivateCount > 0"}));
  ConfigDestroy(&idle);
}

// The memory manager reads its settings from a Config that this layer provides.
TEST(ConfigMemoryTest, MemoryManagerReadsItsSettings) {
  // mmInit calls the given function to fill a Config. mmNBytes(0x300) then reports the
  // MM.VM_DESIRED value, and a second mmInit reads it again.
  mmInit(nullptr, [](Config* c, void*) { ConfigStoreNumericValue(c, "MM.VM_DESIRED", 16777216); });
  EXPECT_EQ(mmNBytes(0x300), 16777216u);
  mmInit(nullptr, [](Config* c, void*) { ConfigStoreNumericValue(c, "MM.VM_DESIRED", 8388608); });
  EXPECT_EQ(mmNBytes(0x300), 8388608u);
}

}  // namespace
