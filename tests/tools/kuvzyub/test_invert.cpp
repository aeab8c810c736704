// Postings headers and the inverted file: golden bytes of every header form and of the INV
// groups, the count limits, and the reader for both styles.
#include "tools/kuvzyub/invert.h"

#include <gtest/gtest.h>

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

// PostingsHeader is indexed from 1 to 10 here, so byte i of the string is element i + 1.
std::string HeaderBytes(const PostingsHeader& h) {
  std::string s;
  for (size_t i = 1; i <= 10; ++i) s.push_back(static_cast<char>(h[i]));
  return s;
}

// The inverse of HeaderBytes: string byte i fills element i + 1, and element 0 stays zero.
PostingsHeader HeaderOf(const std::string& bytes) {
  PostingsHeader h{};
  for (size_t i = 0; i < 10; ++i) h[i + 1] = static_cast<uint8_t>(bytes[i]);
  return h;
}

// The key is never written to the INV; reading back gives an empty key, as the tests compare
// against MakeWord("", ...).
WordEntry EntryOf(std::vector<WordInstance> list) { return ToEntry(MakeWord("K", std::move(list))); }

// Writes words to a fresh INV; answers their headers, each with shared-prefix nibble 7.
std::vector<std::string> WriteInv(const std::string& path, const std::vector<std::vector<WordInstance>>& words) {
  // The second flag is false, so the INV is written fresh rather than appended as for limit words.
  // The third is false because a true value is refused at construction, as the count-limits test
  // shows.
  InvertDest dest(path, false, false);
  dest.Open();
  std::vector<std::string> headers;
  for (const auto& list : words) {
    PostingsHeader h{};
    // Only the low nibble is preset. The golden headers keep 7 there while the writer fills the
    // high nibble and the other bytes (0x37, 0x17, 0xC7).
    h[7] = 0x07;
    dest.Put(EntryOf(list), h);
    headers.push_back(HeaderBytes(h));
  }
  dest.Close();
  return headers;
}

}  // namespace

TEST(Postings, HeaderFormsAndInvGroupsAreByteExact) {
  TempDir dir;
  std::vector<std::vector<WordInstance>> words = {
      {},                                            // no instance
      {{5, 3, 1, 2}},                                // one instance
      {{0x012345, 5, 10, 20}, {0x012345, 31, 63, 31}},  // two in one document, small
      {{7, 40, 1, 1}, {7, 40, 2, 3}},                // two in one document, field 40: INV
      {{1, 2, 1, 1}, {2, 2, 1, 2}, {1500, 2, 1, 3}},  // two 1,024-document windows
      {{0x0ABCDE, 300, 200, 100}},                   // one instance, large field
  };
  std::vector<std::string> h = WriteInv(dir / "db.inv", words);
  EXPECT_EQ(h[0], Bytes({0, 0, 0, 0, 0, 0, 0x07, 0, 0, 0}));
  EXPECT_EQ(h[1], Bytes({0x90, 0, 0, 5, 0, 0, 0x37, 1, 2, 0}));
  EXPECT_EQ(h[2], Bytes({0xA0, 0x01, 0x23, 0x45, 0x02, 0x95, 0x47, 0xFF, 0xFF, 0}));
  EXPECT_EQ(h[3], Bytes({0, 0, 0, 0, 0, 0, 0x17, 0, 0, 1}));      // offset 0, 1 document, 1 more
  EXPECT_EQ(h[4], Bytes({0, 0, 0, 0x18, 0, 0, 0x37, 0, 0, 0}));   // offset 24, 3 documents
  EXPECT_EQ(h[5], Bytes({0x90, 0x0A, 0xBC, 0xDE, 0x00, 0x12, 0xC7, 200, 100, 0}));
  // Only words 3 and 4 reach the INV; the others live wholly in their headers. Word 3 takes 2 + 4
  // + 6 + 6 + 6 = 24 bytes, which is why word 4's header holds offset 0x18.
  std::string inv = ReadFile(dir / "db.inv");
  EXPECT_EQ(inv, Bytes({0x02, 0x00,                                       // word 3
                        0x00, 0x10, 0x00, 0x01,                           //   group, window 0
                        0x00, 0x07, 0x00, 0x28, 0x01, 0x01,               //   long form
                        0x00, 0x07, 0x00, 0x28, 0x02, 0x03,               //
                        0, 0, 0, 0, 0, 0,                                 //   end
                        0x02, 0x00,                                       // word 4
                        0x00, 0x0C, 0x00, 0x01, 0x80, 0x01, 0x10, 0x21, 0x80, 0x02, 0x10, 0x22,
                        0x00, 0x08, 0x00, 0x05, 0x81, 0xDC, 0x10, 0x23,   //   window 1,024
                        0, 0, 0, 0, 0, 0}));
  // And back again.
  InvertSource source(dir / "db.inv", 1, -1);
  source.Open();
  for (size_t i = 0; i < words.size(); ++i) {
    WordEntry e;
    // Words held in the header are rebuilt from those 10 bytes alone; the rest are read at the
    // header's offset.
    source.Get(HeaderOf(h[i]), e);
    EXPECT_EQ(ToWord(e), MakeWord("", words[i])) << i;
  }
}

TEST(Postings, LimitAppendsToTheInv) {
  TempDir dir;
  WriteInv(dir / "db.inv", {{{1, 40, 1, 1}, {2, 40, 1, 1}}});
  // The free word has the same form as word 3 above, so this INV is 24 bytes. That is small enough
  // for the one offset byte checked below.
  size_t free_size = ReadFile(dir / "db.inv").size();
  // The first true flag appends limit postings after what the INV already holds, so their offset
  // starts at its old size.
  InvertDest limit(dir / "db.inv", true, false);
  limit.Open();
  PostingsHeader h{};
  limit.Put(EntryOf({{1, 3, 1, 1}, {2, 3, 1, 1}}), h);
  limit.Close();
  // The offset lands in byte 4 only because free_size is below 256.
  EXPECT_EQ(HeaderBytes(h), Bytes({0, 0, 0, static_cast<int>(free_size), 0, 0, 0x20, 0, 0, 0}));
  // An absent INV counts as empty.
  InvertDest fresh(dir / "new.inv", true, false);
  // Opening for append on a file that does not exist yet still succeeds, and offsets start at 0.
  fresh.Open();
  fresh.Put(EntryOf({{1, 3, 1, 1}, {2, 3, 1, 1}}), h);
  fresh.Close();
  EXPECT_EQ(HeaderBytes(h)[3], 0);
}

TEST(Postings, GroupsSplitWhenTheirBufferIsFull) {
  TempDir dir;
  std::vector<WordInstance> list;
  // 1000 documents with five instances each, sentences 1 to 5, all in field 1.
  for (uint32_t i = 0; i < 5000; ++i) list.push_back({1 + i / 5, 1, static_cast<uint8_t>(1 + i % 5), 1});
  std::vector<std::string> h = WriteInv(dir / "db.inv", {list});
  std::string inv = ReadFile(dir / "db.inv");
  // 4,094 short instances fill a group of 16,380 bytes: fewer than 6 bytes would remain.
  EXPECT_EQ(Bytes({inv[2], inv[3]}), Bytes({0x3F, 0xFC}));
  // The second group starts after the word's 2-byte prefix and the first group's 16,380 bytes.
  size_t second = 2 + 16380;
  // The remaining 906 instances take 4 bytes each, plus 4 bytes of group head, giving 3,628.
  EXPECT_EQ((static_cast<uint8_t>(inv[second]) << 8 | static_cast<uint8_t>(inv[second + 1])), 4 + 4 * (5000 - 4094));
  InvertSource source(dir / "db.inv", 1, -1);
  source.Open();
  WordEntry e;
  source.Get(HeaderOf(h[0]), e);
  EXPECT_EQ(ToWord(e), MakeWord("", list));
}

TEST(Postings, DocumentAndOccurrenceCountLimits) {
  TempDir dir;
  std::vector<WordInstance> list;
  // 0x1FFFFF documents (2,097,151) with one instance each: the largest count the header's 21
  // document bits hold.
  for (uint32_t d = 1; d <= 0x1FFFFF; ++d) list.push_back({d, 1, 1, 1});
  std::vector<std::string> h = WriteInv(dir / "db.inv", {list});
  EXPECT_EQ(h[0].substr(4), Bytes({0xFF, 0xFF, 0xF7, 0x80, 0, 0}));  // DocCount 2,097,151
  InvertSource source(dir / "db.inv", 1, -1);
  source.Open();
  WordEntry e;
  source.Get(HeaderOf(h[0]), e);
  EXPECT_EQ(e.doc_count, 0x1FFFFFu);
  EXPECT_EQ(e.Count(), 0x1FFFFFu);
  EXPECT_EQ(e.list.back().doc, 0x1FFFFFu);

  // One more document makes 0x200000, which needs a 22nd bit.
  list.push_back({0x200000, 1, 1, 1});
  EXPECT_EQ(FailureOf([&] { WriteInv(dir / "x.inv", {list}); }), "ERROR: DocCount too high!\n");
  // OccCount - DocCount has 23 bits: one document with 0x800001 occurrences does not fit, though
  // it passes a bare OccCount limit.
  std::vector<WordInstance> one(0x800001, WordInstance{9, 1, 1, 1});
  // All 0x800001 instances fall in one document, so OccCount − DocCount is 0x800000, one past 23
  // bits.
  EXPECT_EQ(FailureOf([&] { WriteInv(dir / "y.inv", {one}); }), "ERROR: OccCount too high!\n");
  // Writing new style is refused in the constructor, before anything is opened.
  EXPECT_EQ(FailureOf([] { InvertDest d("x", false, true); }), "New style Invert not yet supported on write\n");
}

TEST(Postings, BadOldStylePostingsAreRefusedWithAMessage) {
  TempDir dir;
  struct Case {
    std::string inv, header, message;
  } cases[] = {
      {"", Bytes({0xB0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), "Unknown record type 0xB in dictionary\n"},
      {Bytes({0x03, 0x00, 0x00, 0x08, 0x00, 0x01, 0x80, 0x01, 0x10, 0x21, 0, 0, 0, 0, 0, 0}),
       Bytes({0, 0, 0, 0, 0, 0, 0x10, 0, 0, 1}), "Error: bad postings prefix in invert (InvOffset = 0)\n"},
      {Bytes({0x02, 0x00, 0x00, 0x08, 0x00, 0x00, 0x80, 0x01, 0x10, 0x21, 0x80, 0x02, 0x10, 0x21, 0, 0}),
       Bytes({0, 0, 0, 0, 0, 0, 0x10, 0, 0, 1}), "Error: optional DocHighBits not supported (InvOffset = 0)\n"},
      {Bytes({0x02, 0x00, 0x00, 0x03, 0x00, 0x01, 0, 0, 0, 0, 0, 0}), Bytes({0, 0, 0, 0, 0, 0, 0x10, 0, 0, 1}),
       "Error: bad postings group in invert (InvOffset = 0)\n"},
      {Bytes({0x02, 0x00, 0x00, 0x10, 0x00, 0x01, 0x80, 0x01, 0x10, 0x21, 0x00, 0x02}),
       Bytes({0, 0, 0, 0, 0, 0, 0x10, 0, 0, 1}), "Error: premature end of invert (InvOffset = 0)\n"},
      {Bytes({0x02, 0x00}), Bytes({0, 0, 0, 0, 0, 0, 0x10, 0, 0, 1}),
       "Error: postings of 2 instances do not fit the invert file at InvOffset 0\n"},
      {Bytes({0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), Bytes({0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0x10, 0, 0, 1}),
       "Error: postings of 2 instances do not fit the invert file at InvOffset 7FFFFFFF\n"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "bad.inv", c.inv);
    InvertSource source(dir / "bad.inv", 1, -1);
    source.Open();
    WordEntry e;
    const std::string got = FailureOf([&] { source.Get(HeaderOf(c.header), e); });
    EXPECT_TRUE(Says(got, c.message)) << got;
    // A message that blames the dictionary comes from the header alone, so only the INV errors
    // must name bad.inv.
    if (!c.message.empty() && c.message.find("in dictionary") == std::string::npos) {
      EXPECT_NE(got.find("(file \"" + (dir / "bad.inv") + "\")"), std::string::npos) << got;
    }
  }
}

namespace {

// Bits as text ("0110...") turned into bytes, each code padded to a byte boundary.
struct BitCodes {
  std::string bytes;
  // Pads the bit text with '0' to a multiple of 8 and turns each 8 characters into one byte, most
  // significant bit first. For example, "101" becomes "10100000", which is 0xA0.
  void Code(const std::string& bits) {
    std::string b = bits;
    while (b.size() % 8) b.push_back('0');
    for (size_t i = 0; i < b.size(); i += 8) bytes.push_back(static_cast<char>(std::stoi(b.substr(i, 8), nullptr, 2)));
  }
};

// Writes the low width bits of v, most significant first, so Bin(5, 3) is "101" and higher bits
// are dropped.
std::string Bin(uint32_t v, int width) {
  std::string s;
  for (int i = width - 1; i >= 0; --i) s.push_back((v >> i) & 1 ? '1' : '0');
  return s;
}

// A new-style INV: the 144-byte header with the six coding sets, then the blocks.
std::string NewStyleInv(const std::string& blocks) {
  std::string head(cInvertHeaderSize, '\0');
  // The first four bytes are the marker this header carries; the rest of the head stays zero
  // except for the coding sets.
  head.replace(0, 4, "QBCI");
  // Each set is a unit count at at, with byte at + 1 left zero and four value widths at at + 2 to
  // at + 5.
  auto set = [&head](int at, int units, int w0, int w1, int w2, int w3) {
    head[at] = static_cast<char>(units);
    head[at + 2] = static_cast<char>(w0);
    head[at + 3] = static_cast<char>(w1);
    head[at + 4] = static_cast<char>(w2);
    head[at + 5] = static_cast<char>(w3);
  };
  set(64, 1, 4, 5, 6, 5);
  set(72, 2, 8, 16, 8, 8);
  set(80, 1, 0, 0, 3, 3);
  set(104, 1, 2, 2, 2, 2);
  set(112, 1, 1, 1, 1, 1);
  set(120, 1, 1, 1, 1, 1);
  // Blocks start right after the head, so the first block's offset is cInvertHeaderSize.
  return head + blocks;
}

// Offset takes 31 bits in bytes 1–4. Document bits 19–0 spread over bytes 5, 6 and the high nibble
// of 7, with bit 20 at the top of byte 8. The 23-bit surplus fills the rest of byte 8 and bytes
// 9–10. For 0x1FFFFF documents and no surplus this gives FF FF F0 80 00 00, and the golden F7
// above only adds WriteInv's nibble.
std::string OffsetHeader(uint32_t offset, uint32_t docs, uint32_t occ) {
  uint32_t extra = occ - docs;
  return Bytes({static_cast<int>(offset >> 24 & 0x7F), static_cast<int>(offset >> 16 & 0xFF),
                static_cast<int>(offset >> 8 & 0xFF), static_cast<int>(offset & 0xFF),
                static_cast<int>(docs >> 12 & 0xFF), static_cast<int>(docs >> 4 & 0xFF),
                static_cast<int>((docs & 0xF) << 4), static_cast<int>((docs >> 20 & 1) << 7 | (extra >> 16 & 0x7F)),
                static_cast<int>(extra >> 8 & 0xFF), static_cast<int>(extra & 0xFF)});
}

}  // namespace

TEST(Postings, NewStyleDeltaListsAreRead) {
  TempDir dir;
  BitCodes c;
  c.bytes = Bytes({1, 0, 0});                                   // type 1, a 16-bit value
  c.Code("0" + Bin(2, 7) + Bin(100, 16));                        // group: 4 units, document 100
  c.Code("1" + Bin(3, 4) + Bin(7, 5) + Bin(9, 6) + Bin(4, 5));   // set 1
  c.Code("00" + Bin(200, 8) + Bin(300, 16) + Bin(7, 8) + Bin(8, 8));  // set 2, two units
  c.Code("01" + Bin(5, 3) + Bin(6, 3));                          // set 3: no offset, no field
  c.Code("11" + Bin(1, 10) + Bin(5000, 28));                     // group: 2 units, document 5000
  c.Code("1" + Bin(1, 4) + Bin(1, 5) + Bin(1, 6) + Bin(1, 5));
  c.bytes.push_back('\0');                                       // one unit left, then 0: ends
  c.Code("10" + Bin(1, 10) + Bin(10, 20));                       // group: delta 10, document 5010
  c.Code("00" + Bin(0, 8) + Bin(2, 16) + Bin(2, 8) + Bin(2, 8));
  // The second word's block starts where the first one's bytes end.
  uint32_t second = static_cast<uint32_t>(cInvertHeaderSize + c.bytes.size());
  BitCodes d;
  d.bytes = Bytes({129, 0, 0});
  d.Code("0" + Bin(1, 7) + Bin(40, 16));
  d.Code("1" + Bin(1, 2) + Bin(2, 2) + Bin(3, 2) + Bin(1, 2));  // set 4
  WriteFile(dir / "new.inv", NewStyleInv(c.bytes + d.bytes));
  InvertSource source(dir / "new.inv", 1, -1);
  source.Open();
  EXPECT_TRUE(source.NewStyle());
  WordEntry e;
  // Five documents and five occurrences, so no surplus instances are expected.
  source.Get(HeaderOf(OffsetHeader(cInvertHeaderSize, 5, 5)), e);
  // Some values follow from the codes: 103 is the group's document 100 plus set 1's first value 3,
  // and 5001 is 5000 plus 1.
  std::vector<WordInstance> expect = {
      {103, 7, 9, 4}, {300, 300, 7, 8}, {100, cFieldUnknown, 5, 6}, {5001, 1, 1, 1}, {5010, 2, 2, 2}};
  ASSERT_EQ(e.Count(), 5u);
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(InstanceCompare(e.list[i], expect[i]), 0) << i;
  // The second block's group names document 40, and set 4's first value 1 gives document 41.
  source.Get(HeaderOf(OffsetHeader(second, 1, 1)), e);
  ASSERT_EQ(e.Count(), 1u);
  EXPECT_EQ(InstanceCompare(e.list[0], WordInstance{41, 2, 3, 1}), 0);
}

TEST(Postings, NewStyleBitmapsAreRead) {
  TempDir dir;
  std::string raw = Bytes({3, 0, 0, 0xA0, 0x01, 0x10});          // documents 1, 3, 16, 20
  std::string rle8 = Bytes({4, 0, 0, 0xFF, 0xA0, 0x01, 0x00, 0x10});
  std::string rle16 = Bytes({133, 0, 0, 0x02, 0x00, 0x80});     // 0x80 three times: 1, 9, 17
  WriteFile(dir / "bits.inv", NewStyleInv(raw + rle8 + rle16));
  uint32_t at = cInvertHeaderSize;
  auto docs_of = [](const WordEntry& e) {
    std::vector<uint32_t> d;
    for (const auto& in : e.list) d.push_back(in.doc);
    return d;
  };
  // The last argument gives the document count of 20; bitmaps cannot be decoded without it.
  InvertSource source(dir / "bits.inv", 1, 20);
  source.Open();
  WordEntry e;
  // The header claims two more occurrences than the bitmap has set bits, so two instances of
  // unknown document follow.
  source.Get(HeaderOf(OffsetHeader(at, 4, 6)), e);  // two more occurrences than set bits
  EXPECT_EQ(docs_of(e), (std::vector<uint32_t>{1, 3, 16, 20, cDocUnknown, cDocUnknown}));
  EXPECT_EQ(e.list[0].field, cFieldUnknown);
  EXPECT_EQ(e.list[0].sentence, cByteUnknown);
  // The run-length block starts after the 6 raw bytes and must give the same four documents.
  source.Get(HeaderOf(OffsetHeader(at + 6, 4, 4)), e);
  EXPECT_EQ(docs_of(e), (std::vector<uint32_t>{1, 3, 16, 20}));
  testing::internal::CaptureStdout();
  // The third block starts after 6 + 8 bytes; the mismatch is printed, yet the three documents
  // found are kept and one unknown pads the count.
  source.Get(HeaderOf(OffsetHeader(at + 14, 4, 4)), e);  // 3 bits set, 4 documents said
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "ERROR: Invalid bitmap\n");
  EXPECT_EQ(docs_of(e), (std::vector<uint32_t>{1, 9, 17, cDocUnknown}));

  // -1 leaves the document count unknown, so the same bitmap header is refused.
  InvertSource unknown(dir / "bits.inv", 1, -1);
  unknown.Open();
  EXPECT_TRUE(Says(FailureOf([&] { unknown.Get(HeaderOf(OffsetHeader(at, 4, 4)), e); }),
                   "ERROR: must know doc count to decode bitmaps\n"));
  WriteFile(dir / "type.inv", NewStyleInv(Bytes({7, 0, 0, 0})));
  InvertSource bad(dir / "type.inv", 1, 20);
  bad.Open();
  EXPECT_TRUE(Says(FailureOf([&] { bad.Get(HeaderOf(OffsetHeader(at, 1, 1)), e); }), "ERROR: unknown block type in invert\n"));
}
