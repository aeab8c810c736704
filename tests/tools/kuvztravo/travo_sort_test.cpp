/*
 * Sorts tables of offsets into fixed 4-byte records, ordered by the comparator
 * TravoChooseComparator picks for a 2-byte key. Each record holds its key big-endian in the first
 * two bytes and the low 16 bits of its index in the last two, so ties on the key are common.
 * SortPointers must leave an ordered permutation, SortPointersParallel must reproduce that table
 * exactly, and TravoSortThreads is checked against sort memory and KUVZTRAVO_THREADS.
 */
#include "tools/kuvztravo/travo_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

// Fixed 4-byte records whose key is the first 2 bytes, so that equal keys are common.
TEST(TravoSort, SortPointersOrdersEveryShape) {
  TravoSettings s;
  s.fixedLength = 4;
  s.keyStart = 0;
  s.keyLength = 2;
  const TravoComparator cmp = TravoChooseComparator(s);
  const size_t n = 3000;
  std::mt19937 rng(7);
  const struct {
    const char* name;
    int kind;
  } shapes[] = {{"random", 0},    {"sorted", 1},     {"reversed", 2},
                {"all equal", 3}, {"organ pipe", 4}, {"few keys", 5}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<uint8_t> data(n * 4);
    for (size_t i = 0; i < n; ++i) {
      unsigned key = 0;
      switch (shape.kind) {
        case 0:
          key = rng() & 0xffff;
          break;
        case 1:
          key = static_cast<unsigned>(i);
          break;
        case 2:
          key = static_cast<unsigned>(n - i);
          break;
        case 3:
          key = 42;
          break;
        case 4:
          // Keys rise to n/2 and fall back, so i = 2999 gives key 1.
          key = static_cast<unsigned>(i < n / 2 ? i : n - i);
          break;
        case 5:
          key = rng() % 3;
          break;
      }
      data[i * 4] = static_cast<uint8_t>(key >> 8);
      data[i * 4 + 1] = static_cast<uint8_t>(key);
      data[i * 4 + 2] = static_cast<uint8_t>(i >> 8);
      data[i * 4 + 3] = static_cast<uint8_t>(i);
    }
    std::vector<uint32_t> table(n);
    for (size_t i = 0; i < n; ++i) table[i] = static_cast<uint32_t>(i * 4);
    SortPointers(table.data(), n, data.data(), cmp);
    // Every adjacent pair must compare at most 0.
    for (size_t i = 1; i < n; ++i)
      ASSERT_LE(cmp(data.data() + table[i - 1], data.data() + table[i]), 0) << i;
    // A sorted copy reading 0, 4, 8, ... shows that no offset was lost or duplicated.
    std::vector<uint32_t> seen = table;
    std::sort(seen.begin(), seen.end());
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i], i * 4);  // a permutation
  }
}

// Several threads leave the table exactly as one thread does, also where many records
// compare equal (a 2-byte key of 4-byte records) and the quicksort's order among them is
// its own. Small tasks make the threads split the table deeply.
TEST(TravoSort, ParallelSortLeavesTheSameTable) {
  TravoSettings s;
  s.fixedLength = 4;
  s.keyLength = 2;
  const TravoComparator cmp = TravoChooseComparator(s);
  const size_t n = 200000;
  std::mt19937 rng(3);
  const struct {
    const char* name;
    unsigned keys;  // distinct keys; 0: keys rising with a few out of place
  } shapes[] = {{"random", 65536}, {"few keys", 7}, {"almost sorted", 0}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    std::vector<uint8_t> data(n * 4);
    for (size_t i = 0; i < n; ++i) {
      unsigned key = shape.keys ? static_cast<unsigned>(rng() % shape.keys)
                                : static_cast<unsigned>(i * 65536 / n);
      if (!shape.keys && rng() % 1000 == 0) key = rng() & 0xffff;
      data[i * 4] = static_cast<uint8_t>(key >> 8);
      data[i * 4 + 1] = static_cast<uint8_t>(key);
      data[i * 4 + 2] = static_cast<uint8_t>(i >> 8);
      data[i * 4 + 3] = static_cast<uint8_t>(i);
    }
    std::vector<uint32_t> one(n);
    for (size_t i = 0; i < n; ++i) one[i] = static_cast<uint32_t>(i * 4);
    std::vector<uint32_t> many = one, deep = one;
    SortPointers(one.data(), n, data.data(), cmp);
    SortPointersParallel(many.data(), n, data.data(), cmp, 8);
    SortPointersParallel(deep.data(), n, data.data(), cmp, 5, 64);
    // Vectors compare element by element, so ties must land in the same order too.
    EXPECT_TRUE(many == one);
    EXPECT_TRUE(deep == one);
  }
}

TEST(TravoSort, ThreadsBoundedBySortMemory) {
  // Cleared so the caller's environment cannot change the counts; 3 MiB allows at most three
  // threads.
  unsetenv("KUVZTRAVO_THREADS");
  EXPECT_EQ(TravoSortThreads(1 << 20), 1u);  // /MEM:1 sorts on one thread
  EXPECT_EQ(TravoSortThreads(100), 1u);
  const unsigned all = TravoSortThreads(size_t{1} << 32);
  EXPECT_GE(all, 1u);
  EXPECT_LE(TravoSortThreads(size_t{3} << 20), std::min(all, 3u));
  setenv("KUVZTRAVO_THREADS", "2", 1);
  EXPECT_EQ(TravoSortThreads(size_t{32} << 20), 2u);
  // The variable does not lift the memory bound: with 2 requested, 1 MiB still gives one thread.
  EXPECT_EQ(TravoSortThreads(1 << 20), 1u);
  for (const char* bad : {"0", "65", "x", "3x", "-1"}) {
    setenv("KUVZTRAVO_THREADS", bad, 1);
    EXPECT_THROW(TravoSortThreads(size_t{32} << 20), TravoFatal) << bad;
  }
  // Unset again so later tests see no variable.
  unsetenv("KUVZTRAVO_THREADS");
}

}  // namespace
