// String and list utilities.
#include "lib/util/miscutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

// Returns -1, 0 or 1 by comparing, not subtracting, so large values cannot overflow.
int CompareInt(const void* a, const void* b) {
  int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return (x > y) - (x < y);
}

TEST(MiscUtilTest, CaseBlindComparisons) {
  EXPECT_EQ(ut_stricmp("Hello", "hELLO"), 0);
  EXPECT_LT(ut_stricmp("abc", "ABD"), 0);
  EXPECT_GT(ut_stricmp("abc", "AB"), 0);
  EXPECT_EQ(ut_strnicmp("abcX", "ABCY", 3), 0);
  EXPECT_NE(ut_strnicmp("abcX", "ABCY", 4), 0);
  EXPECT_EQ(ut_strnicmp("a", "b", 0), 0);
  EXPECT_EQ(ut_strnicmp("ab", "AB", 10), 0);
  // Unlike the string forms, this compares exactly the given count, NULs included.
  EXPECT_EQ(ut_memicmp("a\0b", "A\0B", 3), 0);  // terminators are not special
  EXPECT_NE(ut_memicmp("a\0b", "A\0C", 3), 0);
  // Gives the number of leading bytes that agree regardless of case, at most the count: "abc"
  // agree, so 3; with count 2 the answer is 2.
  EXPECT_EQ(ut_memicmp_len("abcd", "ABCx", 4), 3u);
  EXPECT_EQ(ut_memicmp_len("abcd", "ABCD", 2), 2u);
  EXPECT_EQ(GenericStrCompare("x", "X"), 0);
  EXPECT_GT(ut_stricmp("\xE9", "a"), 0);  // bytes compare unsigned
  // Code page 437 small letters fold to their capitals.
  EXPECT_EQ(ut_stricmp("\x82t\x82", "\x90T\x90"), 0);
  EXPECT_EQ(ut_strnicmp("Espa\xA4ol", "ESPA\xA5OLA", 7), 0);
  EXPECT_EQ(ut_memicmp("\x84\x86\x91\x94", "\x8E\x8F\x92\x99", 4), 0);
  EXPECT_NE(ut_stricmp("\x85", "a"), 0);  // a grave weighs as A but has no capital
}

TEST(MiscUtilTest, Searches) {
  const int v[] = {1, 3, 3, 3, 5};
  using Search = uint32_t (*)(const void*, const void*, size_t, uint32_t, uint32_t, UtCompare, bool*);
  struct Case {
    const char* name;
    Search search;
    int key;
    uint32_t start, count;
    uint32_t index;
    bool found;
  } cases[] = {
      {"bsearch", ut_bsearch, 3, 0, 5, 1, true},   // the first of the run
      {"bsearch", ut_bsearch, 4, 0, 5, 4, false},  // the insertion index
      {"bsearch", ut_bsearch, 0, 0, 5, 0, false},
      {"bsearch", ut_bsearch, 9, 0, 5, 5, false},
      {"bsearch", ut_bsearch, 3, 2, 3, 1, true},   // the run is walked back below the start
      {"bsearch", ut_bsearch, 3, 0, 0, 0, false},
      {"lsearch", ut_lsearch, 3, 0, 5, 1, true},
      {"lsearch", ut_lsearch, 4, 0, 5, 4, false},  // the first element after the key
      {"lsearch", ut_lsearch, 6, 1, 4, 5, false},
      {"search", ut_search, 5, 0, 5, 4, true},
      {"search", ut_search, 2, 0, 5, 5, false},    // equal elements only
      {"search", ut_search, 3, 4, 1, 5, false},
  };
  for (const auto& c : cases) {
    // found starts as the opposite of the expected value, so the check proves the search wrote it.
    bool found = !c.found;
    // Searches cover count elements from start. A miss returns the insertion index for bsearch and
    // lsearch, but start + count for search, e.g. 4 + 1 = 5.
    EXPECT_EQ(c.search(&c.key, v, sizeof(int), c.start, c.count, CompareInt, &found), c.index)
        << c.name << " " << c.key << " from " << c.start;
    EXPECT_EQ(found, c.found) << c.name << " " << c.key << " from " << c.start;
  }
  int key = 5;
  // ut_bfind returns a pointer to the matching element, or null.
  EXPECT_EQ(ut_bfind(&key, v, sizeof(int), 5, CompareInt), &v[4]);
  key = 2;
  EXPECT_EQ(ut_bfind(&key, v, sizeof(int), 5, CompareInt), nullptr);
}

TEST(MiscUtilTest, SortAndDedupe) {
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    std::vector<int> v(rng() % 300);
    for (int& x : v) x = static_cast<int>(rng() % 50);
    std::vector<int> expected = v;
    std::sort(expected.begin(), expected.end());
    ut_qsort(v.data(), sizeof(int), static_cast<uint32_t>(v.size()), CompareInt);
    ASSERT_EQ(v, expected);
    // Equal neighbours collapse to one, kept at the front; the return value is how many are left.
    uint32_t n = ut_dedupe(v.data(), sizeof(int), static_cast<uint32_t>(v.size()), CompareInt);
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    v.resize(n);
    ASSERT_EQ(v, expected);
  }
  // Large elements, and inputs that make the partitions lopsided.
  struct Big {
    int key;
    char pad[100];
  };
  std::vector<Big> big(2000);
  for (size_t i = 0; i < big.size(); ++i) big[i].key = static_cast<int>(big.size() - i);
  // CompareInt reads the first int of each Big, which is key, so 104-byte elements sort by key.
  // The input starts in descending order.
  ut_qsort(big.data(), sizeof(Big), static_cast<uint32_t>(big.size()), CompareInt);
  for (size_t i = 0; i < big.size(); ++i) ASSERT_EQ(big[i].key, static_cast<int>(i + 1));
  std::vector<int> organ(6000);  // a poor case for a middle pivot
  // Rises to the middle and falls again, e.g. 0, 1, ..., 2999, 3000, 2999, ..., 1.
  for (size_t i = 0; i < organ.size(); ++i) organ[i] = static_cast<int>(i < organ.size() / 2 ? i : organ.size() - i);
  ut_qsort(organ.data(), sizeof(int), static_cast<uint32_t>(organ.size()), CompareInt);
  EXPECT_TRUE(std::is_sorted(organ.begin(), organ.end()));

  int d[] = {1, 1, 2, 2, 2, 3};
  EXPECT_EQ(ut_dedupe(d, sizeof(int), 6, CompareInt), 3u);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(d[1], 2);
  EXPECT_EQ(d[2], 3);
}

TEST(MiscUtilTest, TokensAndFields) {
  size_t start, len;
  const char* text = "A, B,,C";
  // The return is start + len, the offset where the token ends: "A" starts at 0 with length 1, so
  // 1.
  EXPECT_EQ(UtNextToken(text, 7, ",", false, &start, &len), 1u);
  EXPECT_EQ(len, 1u);
  EXPECT_EQ(UtNextToken(text + 2, 5, ",", false, &start, &len), 2u);
  EXPECT_EQ(std::string(text + 2 + start, len), " B");
  // With blank merging on, the leading blanks are skipped: X starts at 2 and ends at 3.
  EXPECT_EQ(UtNextToken("  X  Y", 6, " ", true, &start, &len), 3u);
  EXPECT_EQ(start, 2u);
  EXPECT_EQ(UtCountTokens(text, 7, ",", false, nullptr), 4u);
  EXPECT_EQ(UtCountTokens("A,", 2, ",", false, nullptr), 1u);  // no empty token at the end
  size_t longest = 0;
  // The last argument receives the longest token's length, here 3 for "YYY".
  EXPECT_EQ(UtCountTokens("  X  YYY ", 9, " ", true, &longest), 2u);
  EXPECT_EQ(longest, 3u);
  EXPECT_EQ(UtCountTokens("AB\0CD", 5, ",", false, nullptr), 1u);  // a NUL ends the text

  char target[8];
  const char* list = " ,alpha, beta";
  // Leading blanks and commas are skipped. The return is the offset just past the field, here the
  // comma at 7.
  size_t next = GetFromDelimittedList(target, list, 7);
  EXPECT_STREQ(target, "alpha");
  EXPECT_EQ(next, 7u);
  // The copy is cut to three characters, but the offset still moves past the whole field, to the
  // end of list at 13.
  next += GetFromDelimittedList(target, list + next, 3);
  EXPECT_STREQ(target, "bet");  // at most `maximum` characters
  EXPECT_EQ(next, 13u);

  char trimmed[8];
  EXPECT_EQ(UtCopyTrimmed(trimmed, sizeof trimmed, "  AB  ", 6), 2u);
  EXPECT_STREQ(trimmed, "AB");
  EXPECT_EQ(UtCopyTrimmed(trimmed, sizeof trimmed, "  AB  ", 0), 0u);
  EXPECT_STREQ(trimmed, "");
  // At most size - 1 characters are copied, leaving room for the terminator.
  EXPECT_EQ(UtCopyTrimmed(trimmed, 4, "abcdef", 6), 3u);
  EXPECT_STREQ(trimmed, "abc");
  EXPECT_EQ(UtCopyTrimmed(trimmed, sizeof trimmed, "  X   rest", 4), 1u);  // blanks sought in the field only

  const char hay[] = "abcabd";
  EXPECT_EQ(UtFindBytes(hay, "abd", 6, 3), hay + 3);
  // The needle must fit wholly within the given buffer length, so a match ending at byte 6 is
  // refused when the length is 5.
  EXPECT_EQ(UtFindBytes(hay, "abd", 5, 3), nullptr);  // not wholly within the buffer
  EXPECT_EQ(UtFindBytes(hay, "abcabdx", 6, 7), nullptr);
}

TEST(MiscUtilTest, TextHandles) {
  // Passing mmHNULL starts a new handle; each call returns the handle to use from then on.
  mmHandle h = AppendHandle(mmHNULL, "one");
  h = AppendHandle(h, " two");
  EXPECT_STREQ(static_cast<const char*>(mmLock(h)), "one two");
  mmFree(h);
  // Fields are joined with a comma between them.
  h = AppendField(mmHNULL, "TI");
  h = AppendField(h, "AU");
  h = AppendField(h, "SU");
  EXPECT_STREQ(static_cast<const char*>(mmLock(h)), "TI,AU,SU");
  mmFree(h);
  std::string big(5000, 'x');
  h = AppendHandle(AppendHandle(mmHNULL, big.c_str()), big.c_str());
  EXPECT_EQ(std::strlen(static_cast<const char*>(mmLock(h))), 10000u);
  mmFree(h);
  // A name of 100 characters fails the assertion quoted in the pattern.
  EXPECT_DEATH(AppendField(mmHNULL, std::string(100, 'n').c_str()), "strlen\\(ShortName\\) < 100");
}

TEST(MiscUtilTest, CaseAndReverse) {
  char buf[32] = "xxMixed Case";
  // The direction picks the case: 1 upper, -1 lower, 0 unchanged. Copies that overlap in either
  // direction must come out whole.
  UtCopyCase(buf, buf + 2, 1);  // overlapping, downward
  EXPECT_STREQ(buf, "MIXED CASE");
  std::strcpy(buf, "AbC");
  UtCopyCase(buf + 2, buf, -1);  // overlapping, upward
  EXPECT_STREQ(buf + 2, "abc");
  std::strcpy(buf, "Same");
  UtCopyCase(buf + 10, buf, 0);
  EXPECT_STREQ(buf + 10, "Same");
  std::strcpy(buf, "abc\xe9z");
  // Only ASCII letters change, so \xe9 is kept as it is.
  ut_ucase_str(buf);
  EXPECT_STREQ(buf, "ABC\xe9Z");
  std::strcpy(buf, "abc{|}z");
  UtUpperCaseAscii(buf);
  EXPECT_STREQ(buf, "ABC{|}Z");
  std::strcpy(buf, "abcde");
  ut_strrev(buf);
  EXPECT_STREQ(buf, "edcba");
  buf[0] = '\0';
  ut_strrev(buf);
  EXPECT_STREQ(buf, "");
}

TEST(MiscUtilTest, EscapeSearchText) {
  char out[64];
  // The return is the escaped length: 3 characters plus one backslash.
  EXPECT_EQ(UtEscapeSearchText("a*b", out, sizeof out), 4u);
  EXPECT_STREQ(out, "a\\*b");
  UtEscapeSearchText("\\*-$@[],:^\"'#?", out, sizeof out);
  EXPECT_STREQ(out, "\\\\\\*\\-\\$\\@\\[\\]\\,\\:\\^\\\"\\'\\#\\?");
  UtEscapeSearchText("x\\Qy", out, sizeof out);
  EXPECT_STREQ(out, "x\\Qy");  // "\Q" stays as it is
  // Cutting never leaves a backslash without the character it escapes.
  for (size_t size = 1; size <= 8; ++size) {
    char small[8];
    // For each buffer size from 1 to 8, the result must be a prefix of the full escape, shorter
    // than the buffer, and must not end in a lone backslash.
    size_t n = UtEscapeSearchText("ab*c?d", small, size);
    EXPECT_EQ(n, std::strlen(small));
    EXPECT_LT(n, size);
    EXPECT_TRUE(n == 0 || small[n - 1] != '\\') << size << ": " << small;
    EXPECT_EQ(std::string("ab\\*c\\?d").substr(0, n), small);
  }
}

TEST(MiscUtilTest, UnescapeAndDoubleChar) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\\nb", "a\nb"},
      {"\\t\\r\\a\\b\\f\\v", "\t\r\a\b\f\v"},
      {"\\101\\60x", "A0x"},
      {"\\1234", std::string("S4")},  // three octal digits at most
      {"\\x41\\x4g", "A\x04g"},
      {"\\xg", std::string("\0g", 2)},  // \x without digits gives a 0 byte
      {"\\q\\\\", "q\\"},
      {"end\\", "end\\"},
  };
  for (const auto& c : cases) {
    char out[32];
    size_t n = UtUnescape(out, c.in.data(), c.in.size());
    EXPECT_EQ(std::string(out, n), c.out) << c.in;
  }
  char in[] = "ab\0cd";
  char out[8];
  // The whole length is copied, the embedded NUL counting as one byte.
  EXPECT_EQ(UtUnescape(out, in, 5), 5u);  // a terminator within the length is copied

  char text[16] = "a'b''c";
  // Each quote becomes two and the new length is returned: 6 characters with 3 quotes give 9. The
  // 16-byte buffer leaves room for the growth.
  EXPECT_EQ(UtDoubleChar(text, '\''), 9u);
  EXPECT_STREQ(text, "a''b''''c");
  std::strcpy(text, "none");
  EXPECT_EQ(UtDoubleChar(text, '\''), 4u);
}

// A configured file is opened for reading only: a mode that writes would write through
// whatever stands at the name.
TEST(MiscUtilTest, ConfiguredFilesOpenForReadingOnly) {
  kuvztest::TempDir t;
  const std::string path = t / "f";
  kuvztest::WriteFile(path, "kept");
  FILE* f = qbfopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  for (const char* mode : {"w", "a", "r+", "wb", "rw"}) {
    SCOPED_TRACE(mode);
    errno = 0;
    // Every mode that could write is refused with EINVAL and no file is returned.
    EXPECT_EQ(qbfopen(path.c_str(), mode), nullptr);
    EXPECT_EQ(errno, EINVAL);
  }
  // The file still holds what it held before the refused opens.
  EXPECT_EQ(kuvztest::ReadFile(path), "kept");
}

}  // namespace
