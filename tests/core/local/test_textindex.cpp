// The text index and text file readers over the record files of the analyser, in both
// numbering directions, and over hand-made indexes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/local/textindex.h"
#include "core/util/config.h"
#include "tests/core/local/localtest.h"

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
  std::string s(static_cast<const char*>(mmLock(h)), length);
  mmUnlock(h);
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

}  // namespace
