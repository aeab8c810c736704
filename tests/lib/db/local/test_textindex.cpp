// The text index and text file readers over the record files of the analyser, in both
// numbering directions, and over hand-made indexes.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "lib/db/local/textindex.h"
#include "lib/util/config.h"
#include "tests/lib/db/local/localtest.h"

namespace {

using kuvztest::TempDir;

// The text a reader sees with the in-line codes taken out.
std::string Plain(const std::string& raw) {
  std::string s;
  for (unsigned char c : raw)
    if (c > 8) s.push_back(static_cast<char>(c));
  return s;
}

struct Db {
  Config config;
  Db(const std::string& txi, bool downward) {
    ConfigPtrCreate(&config);
    ConfigActivate(&config);
    ConfigStoreItem(&config, ":20", txi.c_str(), static_cast<uint32_t>(txi.size() + 1));
    if (downward) ConfigStoreNumericValue(&config, ":55", 1);
  }
  ~Db() {
    ConfigDeActivate(&config);
    ConfigDestroy(&config);
  }
  int32_t Number(const char* tag) { return ConfigGetNumericValue(&config, tag, -1); }
};

// A reader constructed in memory of its own, active while it lives.
template <class T>
struct Held {
  alignas(16) unsigned char memory[8192];
  T* object;
  template <class Make>
  explicit Held(Make make) : object(make(memory)) { object->Activate(); }
  ~Held() {
    object->DeActivate();
    object->Destroy();
  }
  T* operator->() { return object; }
};

std::string Field(TxtFile* txt, uint16_t code) {
  uint32_t length = 0;
  mmHandle h = txt->GetFieldText(code, &length);
  if (h == mmHNULL) return "<none>";
  // An array data handle: paged past the footprint, so copied out, never locked whole.
  std::string s(length, '\0');
  mmGet(s.data(), h, 0, length);
  mmFree(h);
  return s;
}

class ToolRecords : public ::testing::TestWithParam<bool> {};

TEST_P(ToolRecords, EveryRecordTextReadsBackAsItsInputFields) {
  const bool downward = GetParam();
  TempDir dir;
  std::vector<localtest::Record> records = localtest::Catalogue(300);
  localtest::BuildDatabase(dir, records, downward);
  if (HasFatalFailure()) return;

  Db db(dir / "sift.txi", downward);
  ASSERT_LE(TextIndexSize(), 8192u);
  ASSERT_LE(TxtFileSize(), 8192u);
  Held<TextIndex> ti([&](void* m) { return TextIndexPtrCreate(m, &db.config, false); });
  EXPECT_EQ(db.Number("D01"), 300);
  EXPECT_EQ(db.Number("D53"), downward ? 16777214 : 300);
  EXPECT_EQ(db.Number("D54"), downward ? 16777214 - 299 : 1);
  std::string path = dir / "sift.txt";
  Held<TxtFile> txt([&](void* m) { return TxtFilePtrCreate(m, path.c_str()); });

  for (size_t i = 0; i < records.size(); ++i) {
    uint32_t number = downward ? 16777214 - static_cast<uint32_t>(i) : static_cast<uint32_t>(i + 1);
    uint32_t size = 0;
    bool hint = false;
    uint32_t offset = ti->GetRecord(number, &size, &hint);
    ASSERT_GT(size, 0u);
    ASSERT_TRUE(txt->LoadRecord(offset, size)) << number;
    // Codes: accession number 1, title 2, author 3 (field number + 1 in definition order).
    // The last field runs up to the directory, through the record's final code.
    EXPECT_EQ(Plain(Field(txt.object, 2)), records[i].title) << number;
    EXPECT_EQ(Plain(Field(txt.object, 3)), records[i].author + "\n") << number;
    EXPECT_EQ(Field(txt.object, 4), "<none>");
    int32_t next = 0;
    EXPECT_GT(txt->GetFieldLength(2, &next), records[i].title.size());
    EXPECT_EQ(next, 3);
    EXPECT_EQ(txt->GetFieldLength(4, &next), 0u);
    EXPECT_EQ(next, -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Numbering, ToolRecords, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Downward" : "Upward"; });

// Hand-made indexes of one and two records, in both numbering directions and byte orders.
struct IndexCase {
  const char* fixture;
  bool downward, little;
  uint32_t low, high;
  std::vector<std::pair<uint32_t, uint32_t>> offsetAndSize;  // from the lowest number up
};

class SmallIndex : public ::testing::TestWithParam<IndexCase> {};

std::string Swapped(std::string bytes) {
  for (size_t i = 0; i + 3 < bytes.size(); i += 4) {
    std::swap(bytes[i], bytes[i + 3]);
    std::swap(bytes[i + 1], bytes[i + 2]);
  }
  return bytes;
}

TEST_P(SmallIndex, NumbersSizesAndNoReadPastTheEnd) {
  const IndexCase& c = GetParam();
  TempDir dir;
  std::string bytes = localtest::HexFixture(c.fixture);
  kuvztest::WriteFile(dir / "x.txi", c.little ? Swapped(bytes) : bytes);
  Db db(dir / "x.txi", c.downward);
  Held<TextIndex> ti([&](void* m) { return TextIndexPtrCreate(m, &db.config, c.little); });
  EXPECT_EQ(db.Number("D54"), static_cast<int32_t>(c.low));
  EXPECT_EQ(db.Number("D53"), static_cast<int32_t>(c.high));
  for (uint32_t k = c.low; k <= c.high; ++k) {
    uint32_t size = 0;
    bool hint = false;
    EXPECT_EQ(ti->GetRecord(k, &size, &hint), c.offsetAndSize[k - c.low].first) << k;
    EXPECT_EQ(size, c.offsetAndSize[k - c.low].second) << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, SmallIndex,
    ::testing::Values(
        // Record 1 reports its entry as offset and size.
        IndexCase{"one.txi.hex", false, false, 1, 1, {{0x30, 0x30}}},
        IndexCase{"two.txi.hex", false, false, 1, 2, {{0x30, 0x30}, {0x70, 0x40}}},
        IndexCase{"two.txi.hex", false, true, 1, 2, {{0x30, 0x30}, {0x70, 0x40}}},
        // Downward: entry 1 is 16,777,214; the lowest number's entry is the last one, whose
        // size is measured to the text file's end.
        IndexCase{"one.txi.hex", true, false, 16777214, 16777214, {{0x30, 0x10}}},
        IndexCase{"two.txi.hex", true, false, 16777213, 16777214, {{0x70, 0x10}, {0x30, 0x40}}},
        IndexCase{"two.txi.hex", true, true, 16777213, 16777214, {{0x70, 0x10}, {0x30, 0x40}}}));

TEST(TxtFileLoad, RejectsWhatIsNotADirectoryAndWarmsUpWithinBounds) {
  TempDir dir;
  // A record: 0x05 at 1, its fields "ab" with the final code, then the directory at 5.
  std::string txt = std::string("\0\x05\x02" "ab", 5) + std::string("\x02", 1);
  // Pairs: field 1 empty, field 2 of four bytes.
  std::string directory(
      "\x00\x0c\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01\x00\x00\x00\x02\x00\x04\x00\x00\x00\x00", 22);
  kuvztest::WriteFile(dir / "x.txt", txt + directory);
  std::string path = dir / "x.txt";
  Held<TxtFile> f([&](void* m) { return TxtFilePtrCreate(m, path.c_str()); });
  EXPECT_FALSE(f->LoadRecord(1000, 0));  // past the end
  EXPECT_FALSE(f->LoadRecord(0, 0));     // length 0x0005: no directory
  ASSERT_TRUE(f->LoadRecord(6, 6));
  EXPECT_EQ(Field(f.object, 2), std::string("\x05\x02" "ab\x02", 5));
  EXPECT_EQ(Field(f.object, 1), "");  // empty: no byte before the text is looked at
  EXPECT_EQ(Field(f.object, 3), "<none>");
  int32_t next = 0;
  EXPECT_EQ(f->GetFieldLength(1, &next), 0u);
  EXPECT_EQ(next, 2);
  EXPECT_EQ(TxtWarmUpLength(5000, 2048), 1000u);
  EXPECT_EQ(TxtWarmUpLength(500, 4048), 1500u);
  EXPECT_EQ(TxtWarmUpLength(5000, 4048), 2000u);
}

// A text file of one record at 1 whose fields stand in the order given (code and text),
// as the analyser writes them: 0x05 0x02 and the text for each, the final code, then the
// directory, whose offset goes to `directory`.
std::string RecordInOrder(const std::vector<std::pair<uint16_t, std::string>>& fields, uint32_t* directory) {
  std::string txt(1, '\0'), pairs("\0\0\0\0", 4);
  for (const auto& [code, text] : fields) {
    txt += "\x05\x02" + text;
    const uint16_t length = static_cast<uint16_t>(text.size() + 2);
    const char p[4] = {static_cast<char>(code >> 8), static_cast<char>(code), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
    pairs.append(p, 4);
  }
  txt += "\x02";
  *directory = static_cast<uint32_t>(txt.size());
  const uint16_t length = static_cast<uint16_t>(pairs.size());
  const char head[6] = {static_cast<char>(length >> 8), static_cast<char>(length), 0, 0, 0, 1};
  return txt + std::string(head, 6) + pairs + std::string(4, '\0');
}

// A field out of the definition's order (the analyser takes it with a note) is found, and so
// is every field after it, in records whose codes ascend, jump back and go down.
TEST(TxtFileLoad, FieldsOutOfTheDefinitionsOrderAreFound) {
  const std::map<uint16_t, std::string> texts = {{1, "1\x01\n"}, {2, "Order\x01 test\x01 one\x01\n"},
                                                 {5, "1991\x01\n"}, {9, "Short\x01 abstract\x01\n"}};
  const std::vector<std::vector<uint16_t>> orders = {{1, 2, 5, 9}, {1, 2, 9, 5}, {1, 5, 2}, {9, 5, 2, 1}};
  for (const std::vector<uint16_t>& order : orders) {
    SCOPED_TRACE(testing::PrintToString(order));
    std::vector<std::pair<uint16_t, std::string>> fields;
    for (uint16_t code : order) fields.emplace_back(code, texts.at(code));
    TempDir dir;
    uint32_t directory = 0;
    kuvztest::WriteFile(dir / "x.txt", RecordInOrder(fields, &directory));
    std::string path = dir / "x.txt";
    Held<TxtFile> f([&](void* m) { return TxtFilePtrCreate(m, path.c_str()); });
    ASSERT_TRUE(f->LoadRecord(directory, directory));
    for (size_t i = 0; i < order.size(); ++i) {
      const uint16_t code = order[i];
      const std::string& text = texts.at(code);
      // The last field runs to the directory, through the record's final code.
      const std::string tail = i + 1 == order.size() ? "\n\x02" : "";
      EXPECT_EQ(Field(f.object, code), "\x05\x02" + text.substr(0, text.size() - 1) + tail) << code;
      int32_t next = 0;
      EXPECT_EQ(f->GetFieldLength(code, &next), text.size() + 2) << code;
      EXPECT_EQ(next, i + 1 < order.size() ? order[i + 1] : -1) << code;
    }
    for (uint16_t absent : {3, 10}) EXPECT_EQ(Field(f.object, absent), "<none>") << absent;
    int32_t next = 0;
    EXPECT_EQ(f->GetFieldLength(3, &next), 0u);
    // Past a field the record lacks: the next larger code, known only when the codes ascend.
    EXPECT_EQ(next, order == orders[0] ? 5 : -1);
  }
}

// A text file of one record: a zero byte, field 1 (`text`, in pieces of at most 60,000 bytes:
// a pair's length is 16 bits), field 2 ("z" and a line feed, which runs to the directory),
// then the directory at text size + 3 with the text start 1.
std::string LongFieldRecord(const std::string& text) {
  const std::string txt = std::string(1, '\0') + text + "z\n";
  std::string pairs("\0\0\0\0", 4);
  auto pair = [&](uint16_t code, uint16_t length) {
    const char p[4] = {static_cast<char>(code >> 8), static_cast<char>(code), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
    pairs.append(p, 4);
  };
  for (size_t at = 0; at < text.size(); at += 60000) pair(1, static_cast<uint16_t>(std::min<size_t>(60000, text.size() - at)));
  pair(2, 2);
  const uint16_t length = static_cast<uint16_t>(pairs.size());
  const char head[6] = {static_cast<char>(length >> 8), static_cast<char>(length), 0, 0, 0, 1};
  return txt + std::string(head, 6) + pairs + std::string(4, '\0');
}

// Fields on both sides of the array footprint (8,192 bytes, the handle one byte more) come
// back whole: a paged handle is filled and read through the memory manager.
TEST(TxtFileLoad, FieldsPastTheArrayFootprintReadBackWhole) {
  for (uint32_t n : {8190u, 8191u, 8192u, 8193u, 60001u, 1u << 20}) {
    SCOPED_TRACE(n);
    TempDir dir;
    std::string text(n, '\0');
    for (uint32_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    text[n - 1] = '\n';  // the final line feed is not part of the text
    const std::string record = LongFieldRecord(text);
    kuvztest::WriteFile(dir / "x.txt", record);
    std::string path = dir / "x.txt";
    Held<TxtFile> f([&](void* m) { return TxtFilePtrCreate(m, path.c_str()); });
    ASSERT_TRUE(f->LoadRecord(static_cast<uint32_t>(n + 3), n + 3));
    uint32_t length = 0;
    mmHandle h = f->GetFieldText(1, &length);
    ASSERT_NE(h, mmHNULL);
    EXPECT_EQ(length, n - 1);
    ASSERT_GE(mmGetSize(h), n + 1);
    std::string back(n + 1, 'x');
    mmGet(back.data(), h, 0, n + 1);
    mmFree(h);
    EXPECT_TRUE(back == text + std::string(1, '\0')) << "the bytes differ";
    EXPECT_EQ(Field(f.object, 2), "z");
    EXPECT_EQ(f->GetFieldLength(1, nullptr), n);
  }
}

}  // namespace
