/*
 * Tests for the sorted key list built over a string array, and for the loaders that split a buffer
 * or a file into array lines. The Keys and List helpers build a list from literal keys. They pair
 * each create, lock and activate with its deactivate, destroy and free, so a test leaves no handle
 * locked. A seek with a prefix narrows moves and Count to the run of keys that begin with that
 * prefix, and a seek without one returns to the whole list. The loader tests compare each stored
 * line with the expected split, including line-end handling and lines that cross internal read
 * windows.
 */
#include "lib/util/sortlist.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/util/qbfileio.h"
#include "lib/util/scroller.h"
#include "tests/support/hooks.h"
#include "tests/support/nativepath.h"
#include "tests/support/process.h"

namespace {

// Stores the keys in order at slots 0, 1, 2 and so on. The array is active only while it is
// filled, and it is returned deactivated, ready for SortedListCreate.
SArray Keys(const std::vector<std::string>& keys) {
  SArray sa;
  SArrayPtrCreate(&sa);
  SArrayActivate(&sa);
  for (size_t i = 0; i < keys.size(); i++) SArraySet(&sa, static_cast<uint32_t>(i), keys[i].c_str());
  SArrayDeActivate(&sa);
  return sa;
}

// Owns one sorted list for a test. The constructor creates, locks and activates it, and the
// destructor undoes those steps in reverse: it deactivates before destroying, and frees the handle
// last.
struct List {
  explicit List(const std::vector<std::string>& keys) {
    h = SortedListCreate(Keys(keys), nullptr);
    l = static_cast<SortedList*>(mmLock(h));
    l->Activate();
  }
  ~List() {
    l->DeActivate();
    l->Destroy();
    mmFree(h);
  }
  mmHandle h;
  SortedList* l;
};

// Uses the stored keyLength because a key need not end in a NUL at that length. A null key becomes
// "<null>", so a failed move shows as a readable mismatch.
std::string Key(const SortedListItem& item) { return item.key ? std::string(item.key, item.keyLength) : "<null>"; }

TEST(SortedList, PrefixRunsCountLongerPrefixesThatSortInside) {
  // With prefix A the run holds x, y and z. The item keys are only the part after the prefix and
  // its ".@" separator, as the expected keys show.
  List list({"A.@x", "A.@y", "AB.@z", "B.@w"});
  SortedListItem item;
  ASSERT_TRUE(list.l->Seek("x", 1, "A", &item));
  EXPECT_EQ(Key(item), "x");
  EXPECT_EQ(list.l->Count(), 3u);
  ASSERT_TRUE(list.l->Next(&item));
  EXPECT_EQ(Key(item), "y");
  ASSERT_TRUE(list.l->Last(&item));
  EXPECT_EQ(Key(item), "z");  // AB.@z counts: it begins with the characters of A
  EXPECT_FALSE(list.l->Next(&item));
  // A failed Next leaves the item with a null key rather than keeping the last item.
  EXPECT_EQ(item.key, nullptr);
  ASSERT_TRUE(list.l->First(&item));
  EXPECT_EQ(Key(item), "x");
  EXPECT_FALSE(list.l->Previous(&item));

  // A key outside the run fails even though the run is not empty. An empty key of length 0 lands
  // on the run's first item.
  EXPECT_FALSE(list.l->Seek("q", 1, "A", &item));
  ASSERT_TRUE(list.l->Seek("", 0, "A", &item));
  EXPECT_EQ(Key(item), "x");

  // A seek without a prefix leaves the run.
  ASSERT_TRUE(list.l->Seek("B.@w", 4, nullptr, &item));
  EXPECT_EQ(Key(item), "B.@w");
  EXPECT_EQ(list.l->Count(), 4u);
}

TEST(SortedList, EmptyListFailsEveryMove) {
  // An empty list refuses every move. Last accepts a null item pointer, and Current still clears
  // the item's key.
  List list({});
  SortedListItem item;
  EXPECT_FALSE(list.l->Seek("a", 1, nullptr, &item));
  EXPECT_FALSE(list.l->First(&item));
  EXPECT_FALSE(list.l->Last(nullptr));
  list.l->Current(&item);
  EXPECT_EQ(item.key, nullptr);
  EXPECT_EQ(list.l->Count(), 0u);
}

// One buffer-loading case. It holds the raw bytes, whether empty lines are stored, the line-end
// character appended to each stored line (0 for none), and the lines expected from slot 0 on.
struct LoadCase {
  const char* name;
  std::string bytes;
  bool keepEmpty;
  char lineEnd;
  std::vector<std::string> lines;
};

TEST(BufferedArray, SplitsLines) {
  std::string longLine(20000, 'q');
  // The 20000-byte line and the CR LF at bytes 4095 and 4096 check that a line, or a CR LF pair,
  // split by an internal read window still loads as one line.
  const LoadCase cases[] = {
      {"crlf, empty dropped", std::string("a\r\nb\n\nc"), false, 0, {"a", "b", "c"}},
      {"crlf, empty kept", std::string("a\r\nb\n\nc"), true, 0, {"a", "b", "", "c"}},
      {"line end kept", "a\nb\n", false, '\n', {"a\n", "b\n"}},
      {"long line whole", longLine + "\nz", false, 0, {longLine, "z"}},
      {"crlf across a window", std::string(4095, 'w') + "\r\nv", false, 0, {std::string(4095, 'w'), "v"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bytes are copied into a block handle and unlocked before loading, because the loader
    // takes the handle rather than a pointer.
    mmHandle data = mmAlloc(static_cast<uint32_t>(c.bytes.size()), mmBLOCK, 3, 0);
    std::memcpy(mmLock(data), c.bytes.data(), c.bytes.size());
    mmUnlock(data);
    SArray sa;
    SArrayPtrCreate(&sa);
    uint32_t n = BufferedArrayHFileLoad(&sa, 0, data, static_cast<uint32_t>(c.bytes.size()), c.lineEnd, c.keepEmpty);
    EXPECT_EQ(n, c.lines.size());
    SArrayActivate(&sa);
    // The index is also bounded by n, so a short load is reported by the count check above without
    // reading slots that were never stored.
    for (size_t i = 0; i < c.lines.size() && i < n; i++) {
      const char* s = SArrayOf(&sa, static_cast<uint32_t>(i));
      EXPECT_EQ(std::string(s ? s : "<null>"), c.lines[i]) << i;
    }
    SArrayDeActivate(&sa);
    SArrayDestroy(&sa);
    mmFree(data);
  }
}

// Copies count strings starting at slot from, shows unset slots as "<null>", and keeps the array
// active only for the copy.
std::vector<std::string> Strings(SArray* sa, uint32_t from, uint32_t count) {
  std::vector<std::string> out;
  SArrayActivate(sa);
  for (uint32_t i = from; i < from + count; i++) {
    const char* s = SArrayOf(sa, i);
    out.push_back(s ? s : "<null>");
  }
  SArrayDeActivate(sa);
  return out;
}

// Each test gets a fresh memory manager, file layer and temporary directory. Write stores bytes
// there and returns the path in native form for the loaders.
class BufferedArrayFile : public testing::Test {
 protected:
  void SetUp() override {
    mmInit(nullptr, nullptr);
    ASSERT_TRUE(QBFileInitialize(16384, 64));
    SArrayPtrCreate(&sa);
  }
  void TearDown() override {
    SArrayDestroy(&sa);
    QBFileTerminate();
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    kuvztest::WriteFile(dir / name, bytes);
    return kuvztest::NativeText(dir / name);
  }
  kuvztest::TempDir dir;
  SArray sa;
};

TEST_F(BufferedArrayFile, LoadsFileLinesWithAndWithoutEmptyLines) {
  std::string name = Write("lines", "a\r\nb\n\nc");
  EXPECT_EQ(BufferedArrayLoad(&sa, 0, name.c_str(), 0), 3u);
  EXPECT_EQ(Strings(&sa, 0, 3), (std::vector<std::string>{"a", "b", "c"}));
  // Loading at slot 10 with empty lines kept stores four lines, at slots 10 to 13.
  EXPECT_EQ(BufferedArrayFileLoad(&sa, 10, name.c_str(), 0, true), 4u);
  EXPECT_EQ(Strings(&sa, 10, 4), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST_F(BufferedArrayFile, AppendsToExistingSlotsAcrossWindows) {
  // Larger than a load window and a stream block, with the line end character kept.
  std::string big(9000, 'x');
  std::string name = Write("big", "one\n" + big + "\ntwo");
  SArrayActivate(&sa);
  SArraySet(&sa, 5, "pre-");
  SArrayDeActivate(&sa);
  // Slot 5 already holds "pre-", and the first loaded line is appended to it. Each line also gets
  // ';' as its line end, so the 9000-byte line comes back as big followed by ";".
  EXPECT_EQ(BufferedArrayLoad(&sa, 5, name.c_str(), ';'), 3u);
  EXPECT_EQ(Strings(&sa, 5, 3), (std::vector<std::string>{"pre-one;", big + ";", "two;"}));
}

TEST_F(BufferedArrayFile, UnloadableFileStoresNothing) {
  std::string missing = kuvztest::NativeText(dir / "missing");
  std::string empty = Write("empty", "");
  // A missing file, an empty file and a null name each return 0, and slot 0 stays unset.
  EXPECT_EQ(BufferedArrayLoad(&sa, 0, missing.c_str(), 0), 0u);
  EXPECT_EQ(BufferedArrayFileLoad(&sa, 0, empty.c_str(), 0, true), 0u);
  EXPECT_EQ(BufferedArrayFileLoad(&sa, 0, nullptr, 0, true), 0u);
  EXPECT_EQ(Strings(&sa, 0, 1), (std::vector<std::string>{"<null>"}));
}

// Default-constructed objects answer methods they do not offer with false, zero or null. Each such
// call records one assertion with the text "cFALSE": four calls, four records.
TEST(ObjectBase, SlotsNotOfferedAssertAndAnswerZero) {
  kuvztest::AssertRecorder rec;
  SortedList list;
  Scroller thumb;
  SortedListItem item;
  EXPECT_FALSE(list.First(&item));
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(thumb.GetKeys(nullptr), 0);
  EXPECT_EQ(thumb.Skipto(3), nullptr);
  ASSERT_EQ(rec.seen().size(), 4u);
  for (const auto& t : rec.seen()) EXPECT_EQ(t, "cFALSE");
}

}  // namespace
