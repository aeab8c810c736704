#include "tools/kuvztravo/travo_merge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/kuvztravo/travo_file.h"
#include "tests/support/process.h"

namespace {

constexpr uint64_t kMiB = 1048576;

TEST(TravoMergeOrder, Table) {
  const struct {
    uint64_t chunks, memory;
    int alpha;
    unsigned order, passes;
  } cases[] = {
      {10, 32 * kMiB, 5760, 10, 1},
      {5000, 32 * kMiB, 5760, 71, 2},  // m = 2912: two passes, the smallest order for them
      {1499, 32 * kMiB, 5760, 1499, 1},
      {1500, 32 * kMiB, 5760, 1499, 1},  // the order stops at 1499
      {2913, 32 * kMiB, 5760, 54, 2},
      {2, 32 * kMiB, 5760, 2, 1},
      {5000, 1 * kMiB, 5760, 71, 2},     // m = 91
      {5000, 1 * kMiB, 1, 71, 2},        // a tiny ALPHA: buffers of 512 bytes cap m at M / 1024
      {100, 1 * kMiB, 300000, 2, 7},     // a huge ALPHA: m = 2, a binary merge
      {5000, 32 * kMiB, 0, 71, 2},       // ALPHA not above 0 is the default
      {5000, 32 * kMiB, 1, 1499, 1},     // one pass planned, but the order stops at 1499
      {1000000, 32 * kMiB, 1, 1000, 2},  // m = 32768: one pass would need an order over 1499
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.chunks << " chunks, " << c.memory << " bytes, alpha " << c.alpha);
    unsigned passes = 0;
    EXPECT_EQ(ComputeMergeOrder(c.chunks, c.memory, c.alpha, &passes), c.order);
    EXPECT_EQ(passes, c.passes);
  }
}

class TravoOffsetScan : public ::testing::Test {
 protected:
  void SetUp() override { setenv("TMPDIR", dir_.path().c_str(), 1); }
  void TearDown() override { unsetenv("TMPDIR"); }
  kuvztest::TempDir dir_;
};

TEST_F(TravoOffsetScan, FindsTheStartOfEachAscendingRun) {
  // Two ascending runs of length-prefixed records: A B C | A D, and a long third run.
  std::string data = std::string(
                         "\x01"
                         "A") +
                     "\x01"
                     "B" +
                     "\x02"
                     "CC" +
                     "\x01"
                     "A" +
                     "\x01"
                     "D";
  const size_t third = data.size();
  // The third run spans several read blocks, so the scan refills its buffer on the way.
  for (int i = 0; i < 30000; ++i) {
    char body[8];
    snprintf(body, sizeof body, "%05d", i);
    data += std::string("\x05") + body;
  }
  const std::string path = dir_ / "runs";
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));

  TravoSettings s;
  s.output = dir_ / "out";
  const TravoComparator cmp = TravoChooseComparator(s);
  const std::string offsets = CreateOffsetFile(path, s, cmp);
  std::ifstream in(offsets, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<uint32_t> starts;
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
    starts.push_back(bytes[i] | bytes[i + 1] << 8 | bytes[i + 2] << 16 |
                     static_cast<uint32_t>(bytes[i + 3]) << 24);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0], 0u);
  EXPECT_EQ(starts[1], 7u);
  EXPECT_EQ(starts[2], third);
  TravoRemove(offsets);
}

}  // namespace
