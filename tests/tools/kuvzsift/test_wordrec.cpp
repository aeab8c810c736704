/*
 * Checks the word packing and word-record code against exact bytes: three characters pack into one
 * two-byte unit, words become free-word or limit-term records whose first byte counts the bytes
 * after it, and those records sort by the orders the comparison functions define. Pack and Unpack
 * wrap compress3to2 and decompress2to3, so each test can state a word as text and compare bytes or
 * round trips. The last test writes records through WordFileWriter and reads them back with
 * WordFileReader, then cuts the file and sends a writer to /dev/full to see a truncated record and
 * a failed write reported.
 */
#include "tools/common/wordpack.h"
#include "tools/common/wordrec.h"

#include <gtest/gtest.h>

#include "tests/support/process.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

using namespace toolfiles;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The buffer is sized by PackedSize, and the check that compress3to2 returns exactly that size
// means the two agree for every text packed here.
Bytes Pack(const std::string &text) {
  Bytes b(PackedSize(text.size()));
  EXPECT_EQ(compress3to2(b.data(), text.data(), text.size()), b.size());
  return b;
}

std::string Unpack(const Bytes &b) {
  // Each two-byte unit unpacks to three characters, plus one for the terminator: two packed bytes
  // need a buffer of 4.
  std::vector<char> t(b.size() / 2 * 3 + 1);
  long n = decompress2to3(t.data(), b.data(), b.size());
  EXPECT_GE(n, 0);
  return std::string(t.data());
}

}  // namespace

TEST(WordPack, UnitsAndRoundTrips) {
  EXPECT_EQ(Pack("CAT"), (Bytes{0x1F, 0xCE}));  // 5*1600 + 3*40 + 22 = 8142
  EXPECT_EQ(Pack("AB"), (Bytes{0x13, 0x60}));   // 3*1600 + 4*40 = 4960
  EXPECT_EQ(Pack("cat"), Pack("CAT"));
  EXPECT_EQ(Pack("\x82"), Pack("E"));            // e acute folds to E
  EXPECT_EQ(Pack("A#B"), Pack("A B"));           // outside the alphabet: blank
  EXPECT_EQ(Pack("@@@"), (Bytes{0xF9, 0xFF}));   // 63,999, the largest unit
  EXPECT_EQ(Unpack(Pack("CAT")), "CAT");
  EXPECT_EQ(Unpack(Pack("AB")), "AB");
  EXPECT_EQ(Unpack(Pack("CO-OP.9@")), "CO-OP.9@");
  // 84 characters are 28 units of three, at two bytes each: 56 bytes.
  EXPECT_EQ(Pack(std::string(84, 'Z')).size(), 56u);
}

TEST(WordPack, InvalidPackedInputIsRefused) {
  char t[16];
  const std::uint8_t odd[] = {0x1F, 0xCE, 0x00};
  // Three bytes are not a whole number of two-byte units, so the input is refused with -1.
  EXPECT_EQ(decompress2to3(t, odd, 3), -1);
  const std::uint8_t big[] = {0xFA, 0x00};  // 64,000
  EXPECT_EQ(decompress2to3(t, big, 2), -1);
  // A refused input leaves an empty string in the buffer.
  EXPECT_STREQ(t, "");
}

TEST(WordRecords, LayoutsAgainstTheirBytes) {
  // Document 74,565 in field position 2: 01 23 45 00 03 follow the word.
  Bytes word = Pack("SEVENTH");  // seven characters take six bytes
  ASSERT_EQ(word.size(), 6u);
  std::uint8_t rec[kMaxWordRecordSize];
  std::size_t size = BuildFreeWordRecord(rec, word.data(), word.size(), {74565, 3, 2, 9});
  // The length byte 13 counts everything after it: 6 word bytes plus 7 bytes of document, field,
  // position and word number.
  Bytes expect = {13};
  expect.insert(expect.end(), word.begin(), word.end());
  expect.insert(expect.end(), {0x01, 0x23, 0x45, 0x00, 0x03, 0x02, 0x09});
  EXPECT_EQ(Bytes(rec, rec + size), expect);

  size = BuildLimitTermRecord(rec, word.data(), word.size(), {74565, 3, 2, 9});
  // A limit-term record puts the two field bytes before the word, which is what lets it sort by
  // field first; its length 13 is 2 field bytes, 6 word bytes, 3 document bytes and 2 more.
  expect = {13, 0x00, 0x03};
  expect.insert(expect.end(), word.begin(), word.end());
  expect.insert(expect.end(), {0x01, 0x23, 0x45, 0x02, 0x09});
  EXPECT_EQ(Bytes(rec, rec + size), expect);

  WordRecordView v;
  EXPECT_EQ(ParseLimitTermRecord(rec, size, v), size);
  EXPECT_EQ(v.place.document, 74565u);
  EXPECT_EQ(v.place.field, 3);
  EXPECT_EQ(v.wordBytes, 6u);
  EXPECT_EQ(ParseLimitTermRecord(rec, size - 1, v), 0u);  // cut short
  // A length of 7 covers only the 2 field bytes, 3 document bytes and 2 trailing bytes, leaving no
  // word bytes, so parsing refuses it.
  rec[0] = 7;
  EXPECT_EQ(ParseLimitTermRecord(rec, size, v), 0u);  // no word
}

TEST(WordRecords, SixCharacterWordAndPlainStorage) {
  std::uint8_t stored[kMaxPlainWordBytes];
  std::uint8_t rec[kMaxWordRecordSize];
  // Six characters pack into two units, 4 bytes; the record is then 1 length byte, 4 word bytes
  // and 7 trailing bytes, 12 in all, with length byte 11.
  std::size_t n = StoreWord(stored, "SIXSIX", 6, true);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(BuildFreeWordRecord(rec, stored, n, {1, 1, 1, 1}), 12u);
  EXPECT_EQ(rec[0], 11);
  std::string seventy(70, 'w');
  // Unpacked storage keeps at most 63 of the 70 characters, and the record's length byte is 63 + 7
  // = 70.
  n = StoreWord(stored, seventy.data(), seventy.size(), false);
  EXPECT_EQ(n, 63u);
  BuildFreeWordRecord(rec, stored, n, {1, 1, 1, 1});
  EXPECT_EQ(rec[0], 70);
}

TEST(WordRecords, PadNumber) {
  // Longer than 12 digits: padded to the longest term the storage holds, 84 characters
  // packed, 61 bytes unpacked; a number longer than that cannot be held (0).
  const std::string d13 = "1234567890123";
  struct Case {
    std::string in;
    bool packed;
    std::string out;
  } cases[] = {
      {"42", true, "000000000042"},
      {"42", false, "000000000042"},
      {"4.2", true, "4.2"},
      {"1-2", false, "1-2"},
      {"123456789012", true, "123456789012"},
      {d13, true, std::string(71, '0') + d13},
      {d13, false, std::string(48, '0') + d13},
      {std::string(61, '9'), false, std::string(61, '9')},
      {std::string(62, '9'), false, ""},
      {std::string(84, '9'), true, std::string(84, '9')},
      {std::string(85, '9'), true, ""},
      // Leading zeros do not count: the number is padded as the number it is.
      {"0123456789012", true, "123456789012"},
      {"0" + std::string(84, '9'), true, std::string(84, '9')},
      {"00" + d13, false, std::string(48, '0') + d13},
  };
  for (const Case &c : cases) {
    // The buffer is twice the longest word and zero-filled, so padding out to 84 characters has
    // room behind the copied digits.
    char t[2 * kMaxWordChars] = {};
    std::memcpy(t, c.in.data(), c.in.size());
    std::size_t n = Term_PadNumber(t, c.in.size(), c.packed);
    EXPECT_EQ(std::string(t, n), c.out) << c.in << (c.packed ? " packed" : " unpacked");
  }
}

TEST(WordRecords, SortedOrders) {
  auto free = [](const std::string &w, std::uint32_t doc, std::uint16_t field) {
    Bytes p = Pack(w);
    // Room for the packed word, the length byte and the seven trailing bytes.
    Bytes r(p.size() + 8);
    BuildFreeWordRecord(r.data(), p.data(), p.size(), {doc, field, 1, 1});
    return r;
  };
  // A prefix first, then by document.
  EXPECT_LT(CompareFreeWordRecords(free("CAT", 9, 1).data(), free("CATS", 1, 1).data()), 0);
  EXPECT_LT(CompareFreeWordRecords(free("CAT", 1, 9).data(), free("CAT", 2, 1).data()), 0);
  EXPECT_EQ(CompareFreeWordRecords(free("CAT", 1, 1).data(), free("CAT", 1, 1).data()), 0);
  auto limit = [](const std::string &w, std::uint32_t doc, std::uint16_t field) {
    Bytes p = Pack(w);
    Bytes r(p.size() + 8);
    BuildLimitTermRecord(r.data(), p.data(), p.size(), {doc, field, 1, 1});
    return r;
  };
  // Field before term, then the document.
  EXPECT_LT(CompareLimitTermRecords(limit("ZZZ", 5, 1).data(), limit("AAA", 1, 2).data()), 0);
  EXPECT_LT(CompareLimitTermRecords(limit("AB", 5, 1).data(), limit("ABC", 1, 1).data()), 0);
  EXPECT_GT(CompareLimitTermRecords(limit("AB", 5, 1).data(), limit("AB", 4, 1).data()), 0);
}

TEST(WordFiles, WriterKeepsRecordsWholeAndReaderStepsByLength) {
  kuvztest::TempDir dir;
  int fd = open((dir / "words").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  WordFileWriter w(64);
  w.Attach(fd);
  std::uint8_t stored[8], rec[kMaxWordRecordSize];
  std::vector<Bytes> written;
  for (std::uint32_t doc = 1; doc <= 20; ++doc) {
    // Word lengths 1 + doc % 7 run from 1 to 7 characters of "ABCDEFG", so the records differ in
    // size and the reader must step by each length byte.
    std::size_t n = StoreWord(stored, "ABCDEFG", 1 + doc % 7, true);
    std::size_t size = BuildFreeWordRecord(rec, stored, n, {doc, 1, 1, 1});
    ASSERT_TRUE(w.Put(rec, size));
    written.emplace_back(rec, rec + size);
  }
  ASSERT_TRUE(w.Flush());
  EXPECT_EQ(w.records(), 20u);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  WordFileReader r(fd);
  const std::uint8_t *p;
  std::size_t size;
  for (const Bytes &b : written) {
    ASSERT_EQ(r.Next(p, size), WordFileReader::kRecord);
    EXPECT_EQ(Bytes(p, p + size), b);
  }
  EXPECT_EQ(r.Next(p, size), WordFileReader::kEnd);
  // A file cut inside a record is reported, not read past.
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(written[0].size() + 3)), 0);
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  WordFileReader cut(fd);
  EXPECT_EQ(cut.Next(p, size), WordFileReader::kRecord);
  EXPECT_EQ(cut.Next(p, size), WordFileReader::kTruncated);
  close(fd);

  WordFileWriter full(64);
  int devfull = open("/dev/full", O_WRONLY);
  ASSERT_GE(devfull, 0);
  full.Attach(devfull);
  // Put accepts the 12-byte record; the failure shows only when Flush writes to /dev/full, which
  // also sets error.
  ASSERT_TRUE(full.Put(rec, 12));
  EXPECT_FALSE(full.Flush());
  EXPECT_NE(full.error, 0);
  close(devfull);
}
