// The compressed text file, read back from files that a test-only encoder writes: records of
// several fields, phrases, continued directory entries, and model files that do not hold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/db/local/ctxfile.h"
#include "lib/base/errtrap.h"
#include "lib/util/qbfileio.h"
#include "tests/support/process.h"

namespace {

const char* const kBuiltIn[16] = {"", "", "", "", "", "", "", "", "", "\x01\n\n", "\x01\n", "\x01.\x02 ",
                                  "\x01;\x02 ", "\x01\x02", "\x01 ", "\x01"};

struct TestModel {
  uint32_t base;
  std::vector<std::string> phrases;  // the model's own
  std::vector<uint16_t> cumulative;

  uint32_t Symbols() const { return base + static_cast<uint32_t>(phrases.size()); }
  std::string Phrase(uint32_t symbol) const {
    if (symbol < 256) return std::string(1, static_cast<char>(symbol));
    if (symbol < base) return kBuiltIn[symbol - 256];
    return phrases[symbol - base];
  }
  // Frequencies: letters, digits and blanks common, phrases more so, the rest rare (byte 0,
  // the end symbol, among them); the blank takes what makes the total 0x8000.
  static TestModel Make(uint32_t base, std::vector<std::string> phrases) {
    TestModel m{base, std::move(phrases), {}};
    std::vector<uint32_t> f(m.Symbols(), 1);
    for (uint32_t s = 0; s < 256; ++s)
      if (std::isalnum(static_cast<int>(s))) f[s] = 60;
    for (uint32_t s = 256; s < m.Symbols(); ++s)
      if (!m.Phrase(s).empty()) f[s] = 300;
    uint32_t sum = 0;
    for (uint32_t v : f) sum += v;
    f[' '] += 0x8000 - sum;
    m.cumulative.push_back(0);
    for (uint32_t v : f) m.cumulative.push_back(static_cast<uint16_t>(m.cumulative.back() + v));
    return m;
  }
};

void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}

// The model file: the field groups, the phrases, the frequency tables.
std::string ModelFile(const std::vector<TestModel>& models, const std::vector<std::vector<uint32_t>>& fields) {
  std::string s;
  for (const auto& group : fields) {
    Put16(&s, static_cast<uint32_t>(group.size()));
    for (uint32_t f : group) Put16(&s, f);
  }
  Put16(&s, 0);
  for (const TestModel& m : models) {
    Put16(&s, static_cast<uint32_t>(m.phrases.size()));
    if (!m.phrases.empty()) Put16(&s, m.base);
    for (const std::string& p : m.phrases) s += p + std::string(1, '\0');
  }
  for (const TestModel& m : models) {
    Put16(&s, m.Symbols());
    Put16(&s, 0);
    Put16(&s, 0);
    for (uint16_t c : m.cumulative) Put16(&s, c);
  }
  return s;
}

// Arithmetic coder with 17-bit registers, the decoder's mirror. The text is coded greedily
// (longest phrase first), then the end symbol 0, then the 17 bits of `low`: the decoder takes
// exactly the bit length here when it decodes the end symbol, and stops.
std::vector<bool> Encode(const TestModel& m, const std::string& text) {
  std::vector<bool> bits;
  uint64_t low = 0, high = 0x1FFFF, pending = 0;
  auto out = [&](bool b) {
    bits.push_back(b);
    for (; pending > 0; --pending) bits.push_back(!b);
  };
  auto code = [&](uint32_t s) {
    uint64_t range = high - low + 1;
    high = low + range * m.cumulative[s + 1] / 0x8000 - 1;
    low = low + range * m.cumulative[s] / 0x8000;
    for (;;) {
      if (high < 0x10000) {
        out(false);
      } else if (low >= 0x10000) {
        out(true);
        low -= 0x10000, high -= 0x10000;
      } else if (low >= 0x8000 && high < 0x18000) {
        ++pending;
        low -= 0x8000, high -= 0x8000;
      } else {
        break;
      }
      low <<= 1;
      high = (high << 1) | 1;
    }
  };
  for (size_t i = 0; i < text.size();) {
    uint32_t best = static_cast<unsigned char>(text[i]);
    size_t used = 1;
    for (uint32_t s = 256; s < m.Symbols(); ++s) {
      std::string p = m.Phrase(s);
      if (p.size() > used && text.compare(i, p.size(), p) == 0) best = s, used = p.size();
    }
    code(best);
    i += used;
  }
  size_t before = bits.size() + pending;
  code(0);
  EXPECT_GT(bits.size() + pending, before) << "the end symbol must take a bit";
  out((low >> 16) & 1);
  for (int b = 15; b >= 0; --b) bits.push_back((low >> b) & 1);
  return bits;
}

// Records of fields {number, text}, each record's bits followed by its directory.
struct FileWriter {
  std::string bytes = "filler";
  std::vector<uint32_t> offsets;
  void Record(const std::vector<TestModel>& models, const std::vector<int>& modelOf,
              const std::vector<std::pair<uint8_t, std::string>>& fields) {
    std::vector<bool> bits;
    std::string dir;
    for (const auto& [field, text] : fields) {
      std::vector<bool> b = Encode(models[modelOf[field]], text);
      bits.insert(bits.end(), b.begin(), b.end());
      uint64_t left = b.size();
      do {  // lengths of 0xFFFF are continued by the next entry
        uint32_t piece = left >= 0xFFFF ? 0xFFFF : static_cast<uint32_t>(left);
        dir.push_back(static_cast<char>(field));
        Put16(&dir, piece);
        left -= piece;
        if (left == 0 && piece == 0xFFFF) {
          dir.push_back(static_cast<char>(field));
          Put16(&dir, 0);
        }
      } while (left > 0);
    }
    std::string packed((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i]) packed[i / 8] = static_cast<char>(packed[i / 8] | (0x80 >> (i % 8)));
    bytes += packed;
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    Put16(&bytes, static_cast<uint32_t>(dir.size()));
    bytes += dir;
  }
};

struct Reader {
  alignas(16) unsigned char memory[256];
  CompressedText* ctx;
  Reader(const std::string& path, const std::string& model) {
    static_assert(sizeof memory >= 64);
    ctx = CompressedTextPtrCreate(memory, path.c_str(), model.c_str());
    ctx->Activate();
  }
  ~Reader() {
    ctx->DeActivate();
    ctx->Destroy();
  }
  // The field's text after the leading 0x02, or "<none>".
  std::string Field(uint32_t field, uint32_t* length = nullptr) {
    uint32_t n = 0;
    mmHandle h = ctx->GetField(field, &n);
    if (h == mmHNULL) return "<none>";
    std::string s(mmGetSize(h) >= n ? n : 0, '\0');
    mmGet(s.data(), h, 0, static_cast<uint32_t>(s.size()));
    mmFree(h);
    if (length) *length = n;
    EXPECT_EQ(s.substr(0, 1), "\x02");
    return s.substr(1);
  }
};

class CompressedTextFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(QBFileInitialize(16384, 64));
    models = {TestModel::Make(272, {"hello", "world"}), TestModel::Make(256, {"the "})};
    modelOf.assign(256, 0);
    modelOf[3] = 1;
    kuvztest::WriteFile(dir / "db.mdl", ModelFile(models, {{1, 2, 4}, {3}}));
  }
  kuvztest::TempDir dir;
  std::vector<TestModel> models;
  std::vector<int> modelOf;
};

TEST_F(CompressedTextFile, RecordsRoundTrip) {
  std::string rare;
  for (int i = 0; i < 5000; ++i) rare.push_back(static_cast<char>(0x80 + i % 100));  // 15 bits a byte
  const std::vector<std::pair<uint8_t, std::string>> first = {
      {1, "hello world, hello"}, {2, "a\x01 b\x01.\x02 c\x01"}, {3, "the cat and the dog"}};
  const std::vector<std::pair<uint8_t, std::string>> second = {{1, ""}, {2, rare}, {4, "x\x02"}};
  FileWriter w;
  w.Record(models, modelOf, first);
  w.Record(models, modelOf, second);
  kuvztest::WriteFile(dir / "db.ctx", w.bytes);

  Reader r(dir / "db.ctx", dir / "db.mdl");
  for (int pass = 0; pass < 2; ++pass) {  // loading the other record and back
    ASSERT_TRUE(r.ctx->LoadRecord(w.offsets[0], 100));
    for (const auto& [field, text] : first) EXPECT_EQ(r.Field(field), text) << int(field);
    int32_t next = 0;
    EXPECT_GT(r.ctx->GetFieldLength(2, &next), 0u);
    EXPECT_EQ(next, 3);
    EXPECT_GT(r.ctx->GetFieldLength(3, &next), 0u);
    EXPECT_EQ(next, -1);
    EXPECT_EQ(r.Field(9), "<none>");

    ASSERT_TRUE(r.ctx->LoadRecord(w.offsets[1], 20000));
    EXPECT_EQ(r.Field(1), "");
    EXPECT_GT(r.ctx->GetFieldLength(2, &next), 0xFFFFu);  // continued entries added
    EXPECT_EQ(next, 4);
    EXPECT_EQ(r.Field(2), rare);
    uint32_t length = 0;
    EXPECT_EQ(r.Field(4, &length), "x");
    EXPECT_EQ(length, 2u);  // the leading 0x02 counted, the final one not
  }
}

TEST_F(CompressedTextFile, BadRecordsAndBitsFailSafely) {
  FileWriter w;
  w.Record(models, modelOf, {{1, "hello"}, {5, "unmapped"}});
  std::string bytes = w.bytes;
  kuvztest::WriteFile(dir / "db.ctx", bytes);
  Reader r(dir / "db.ctx", dir / "db.mdl");
  EXPECT_FALSE(r.ctx->LoadRecord(static_cast<uint32_t>(bytes.size()) + 10, 0));  // past the end
  EXPECT_FALSE(r.ctx->LoadRecord(0, 0));  // a directory whose bits would begin before the file
  EXPECT_EQ(r.Field(1), "<none>");        // nothing loaded
  ASSERT_TRUE(r.ctx->LoadRecord(w.offsets[0], 0));
  EXPECT_EQ(r.Field(5), "<none>");  // no model for the field
  EXPECT_EQ(r.Field(1), "hello");

  // Every byte of the bits flipped in turn: decoding ends without harm.
  for (size_t i = 6; i < w.offsets[0]; ++i) {
    std::string bad = bytes;
    bad[i] = static_cast<char>(bad[i] ^ 0x5A);
    kuvztest::WriteFile(dir / "bad.ctx", bad);
    Reader b(dir / "bad.ctx", dir / "db.mdl");
    ASSERT_TRUE(b.ctx->LoadRecord(w.offsets[0], 0));
    (void)b.Field(1);
  }
}

TEST_F(CompressedTextFile, RunawayDecodingIsCut) {
  // One symbol holds the whole total: the range never narrows and no bit is ever taken.
  TestModel flat{272, {}, std::vector<uint16_t>(273, 0)};  // without phrases the base is 272
  for (uint32_t s = 'a' + 1; s <= 272; ++s) flat.cumulative[s] = 0x8000;
  kuvztest::WriteFile(dir / "flat.mdl", ModelFile({flat}, {{1}}));
  std::string bytes(32, '\xff');  // 256 bits, one field
  Put16(&bytes, 3);
  bytes += std::string("\x01\x00\x01", 3);
  kuvztest::WriteFile(dir / "flat.ctx", bytes);
  Reader r(dir / "flat.ctx", dir / "flat.mdl");
  ASSERT_TRUE(r.ctx->LoadRecord(32, 0));
  EXPECT_EQ(r.Field(1), "<none>");
}

TEST_F(CompressedTextFile, ModelFilesThatDoNotHoldLeaveNoData) {
  std::string good = ModelFile(models, {{1}, {3}});
  auto badBase = ModelFile({TestModel{300, {"x"}, {}}}, {{1}});
  std::string badHeader = good;
  // The first frequency header of the good file, counted from its end.
  size_t tables = good.size() - 2 * (3 + models[0].cumulative.size() + 3 + models[1].cumulative.size());
  badHeader[tables] = static_cast<char>(badHeader[tables] + 1);
  std::string badTotal = good;
  badTotal[good.size() - 1] = 0x7F;
  std::string bigField;
  Put16(&bigField, 1);
  Put16(&bigField, 300);
  struct Case {
    const char* name;
    std::string model;
    int error;
  } cases[] = {
      {"too long", good + std::string(70000, '\0'), ecCtxModelTooLong},
      {"base", badBase, ecCtxModelInconsistent},
      {"header", badHeader, ecCtxModelInconsistent},
      {"total", badTotal, ecCtxModelInconsistent},
      {"field number", bigField, ecCtxModelInconsistent},
      {"cut", good.substr(0, good.size() / 2), ecCtxModelInconsistent},
  };
  kuvztest::WriteFile(dir / "db.ctx", "0123456789");
  for (const Case& c : cases) {
    kuvztest::WriteFile(dir / "m.mdl", c.model);
    ClearError();
    Reader r(dir / "db.ctx", dir / "m.mdl");
    EXPECT_EQ(LastErrorCode(), c.error) << c.name;
    EXPECT_EQ(r.ctx->PrivateHandle, mmHNULL) << c.name;
    EXPECT_FALSE(r.ctx->LoadRecord(4, 0)) << c.name;
  }
  ClearError();
  Reader missing(dir / "none.ctx", dir / "db.mdl");
  EXPECT_NE(LastErrorCode(), 0);
  EXPECT_FALSE(missing.ctx->LoadRecord(4, 0));
  ClearError();
}

}  // namespace
