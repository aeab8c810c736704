// Arrays: random operations against a plain model in every use mode with a small footprint
// (so that arrays change windows and turn windowed often), read-only windows over existing
// data, and the edge cases of growth, search, sort and the bit maps.
#include "lib/util/array.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/hooks.h"

namespace {

// A small footprint for every array of this test program.
class ArrayEnv : public testing::Environment {
 public:
  // Runs once before the first test, so every array made below starts out with a footprint of 64.
  void SetUp() override { ArrayUseFootprint(64); }
};
// gtest owns the environment once it is added; the pointer is kept only so that the call runs
// during static initialisation.
const auto* const kEnv = testing::AddGlobalTestEnvironment(new ArrayEnv);

// The comparator given to the Array calls and the std::sort lambda both go through this, so the
// array and the model are ordered by the same byte order.
int CompareBytes(const void* a, const void* b, size_t n) { return std::memcmp(a, b, n); }

// A qsort-style comparator gets only two pointers, so the element size reaches it through this
// global; RunRandom sets it before any sort or search.
size_t gElementSize = 1;
int CompareElements(const void* a, const void* b) { return CompareBytes(a, b, gElementSize); }

// The model: the element bytes and whether each element was written since it last came
// into being (unwritten elements have no defined contents).
struct Model {
  // Element size in bytes; bytes always holds Count() * es of them.
  size_t es;
  std::vector<unsigned char> bytes;
  std::vector<bool> known;

  size_t Count() const { return known.size(); }
  // Growing adds zero bytes marked unknown. Shrinking drops the tail, so an element that is later
  // grown back counts as unwritten again.
  void Resize(size_t n) {
    bytes.resize(n * es, 0);
    known.resize(n, false);
  }
  // Writing past the end grows the model to n + 1, and the skipped elements stay unknown: with
  // Count 3, Write(7) gives Count 8 with known[3..6] false.
  void Write(size_t n, const unsigned char* e) {
    if (n >= Count()) Resize(n + 1);
    std::memcpy(&bytes[n * es], e, es);
    known[n] = true;
  }
};

struct Mode {
  uint32_t usemode;
  uint32_t elementSize;
  uint32_t guarantee;
};

std::string Describe(const Mode& m) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "usemode 0x%x, element %u, guarantee %u", m.usemode, m.elementSize, m.guarantee);
  return buf;
}

// With only seven values per byte, sorting, searching and de-duplication meet equal keys often;
// with es 1 there are just seven distinct elements.
void RandomElement(std::mt19937& rng, unsigned char* e, size_t es) {
  for (size_t i = 0; i < es; ++i) e[i] = static_cast<unsigned char>(rng() % 7);  // few values: equal keys
}

// Every known element of the model reads back the same through ArrayGet and ArrayOfConst.
void CheckAll(Array* a, const Model& m) {
  // Growth may add elements beyond what the model records, so only at least is required.
  ASSERT_GE(ArrayGetSize(a), m.Count());
  std::vector<unsigned char> e(m.es);
  for (size_t n = 0; n < m.Count(); ++n) {
    if (!m.known[n]) continue;
    ArrayGet(a, static_cast<uint32_t>(n), e.data());
    ASSERT_EQ(0, std::memcmp(e.data(), &m.bytes[n * m.es], m.es)) << "element " << n;
  }
  // Walks the array window by window: each ArrayOfConst gives got contiguous elements from n, and
  // n moves on by got. Every element is seen once, and got >= 1 makes sure the walk moves forward.
  for (size_t n = 0; n < m.Count();) {
    uint32_t got = 0;
    const auto* p = static_cast<const unsigned char*>(ArrayOfConst(a, static_cast<uint32_t>(n), &got));
    ASSERT_NE(p, nullptr);
    ASSERT_GE(got, 1u);
    // A window may run past the model's count; those trailing elements are not compared.
    for (size_t k = 0; k < got && n + k < m.Count(); ++k)
      if (m.known[n + k]) {
        ASSERT_EQ(0, std::memcmp(p + k * m.es, &m.bytes[(n + k) * m.es], m.es)) << n + k;
      }
    n += got;
  }
}

// Builds one array in the given mode, then runs steps random operations on it. Each operation is
// mirrored in a Model. After each step, the array must hold at least the model's elements. At the
// end, every known element is checked through the array and then through the data handle that
// ArrayDestroy returns.
void RunRandom(const Mode& mode, unsigned seed, int steps) {
  SCOPED_TRACE(Describe(mode));
  std::mt19937 rng(seed);
  Array a;
  ArrayPtrCreate(&a, mode.elementSize, mmHNULL, mode.usemode);
  // Only arrays created without cARRAY_ACTIVATE are activated here; the Assertions test shows a
  // cARRAY_ACTIVATE array taking ArrayOf straight after creation.
  if (!(mode.usemode & cARRAY_ACTIVATE)) ArrayActivate(&a);
  ArraySetGuarantee(&a, mode.guarantee);
  Model m{mode.elementSize, {}, {}};
  const size_t es = mode.elementSize;
  gElementSize = es;
  std::vector<unsigned char> e(es);
  for (int step = 0; step < steps; ++step) {
    size_t count = m.Count();
    // Twelve outcomes: writes through windows come up twice as often, and 9 to 11 all fall to the
    // read-only default.
    switch (rng() % 12) {
      case 0:
      case 1: {  // write through a writable window, possibly past the end
        // n reaches up to count + 19, so windows are also asked for past the end, which grows the
        // array; the model leaves the gap unknown.
        uint32_t n = static_cast<uint32_t>(rng() % (count + 20));
        uint32_t got = 0;
        auto* p = static_cast<unsigned char*>(ArrayOf(&a, n, &got));
        ASSERT_NE(p, nullptr);
        ASSERT_GE(got, 1u);
        // The window must hold at least a.bytesInARow bytes, the field the read-only test shows
        // holding the guarantee.
        ASSERT_GE(static_cast<uint64_t>(got) * es, a.bytesInARow);
        // k never exceeds got, so writes stay inside the window that was handed out.
        uint32_t k = std::min<uint32_t>(got, 1 + rng() % 6);
        for (uint32_t i = 0; i < k; ++i) {
          RandomElement(rng, e.data(), es);
          std::memcpy(p + i * es, e.data(), es);
          m.Write(n + i, e.data());
        }
        break;
      }
      case 2: {  // put and get single elements
        if (count == 0) break;
        uint32_t n = static_cast<uint32_t>(rng() % count);
        RandomElement(rng, e.data(), es);
        ArrayPut(&a, n, e.data());
        m.Write(n, e.data());
        std::vector<unsigned char> back(es);
        ArrayGet(&a, n, back.data());
        ASSERT_EQ(back, e);
        break;
      }
      case 3: {  // move a run, overlapping or not, possibly growing
        if (count == 0) break;
        uint32_t src = static_cast<uint32_t>(rng() % count);
        // len stays within count - src so the source lies inside the model, and it is capped at
        // 40: with count 10 and src 7, len is 1 to 3.
        uint32_t len = static_cast<uint32_t>(1 + rng() % std::min<size_t>(count - src, 40));
        // dst can reach count + 9, so a move may also grow the array.
        uint32_t dst = static_cast<uint32_t>(rng() % (count + 10));
        ArrayMove(&a, dst, src, len);
        // The copy is taken before the model changes, so overlapping moves read the original
        // source, as a memmove would.
        Model before = m;
        if (dst + len > m.Count()) m.Resize(dst + len);
        for (uint32_t i = 0; i < len; ++i) {
          std::memcpy(&m.bytes[(dst + i) * es], &before.bytes[(src + i) * es], es);
          // Known flags move with the bytes, so moving unwritten elements leaves the destination
          // unknown.
          m.known[dst + i] = before.known[src + i];
        }
        break;
      }
      case 4: {  // resize
        uint32_t n = static_cast<uint32_t>(rng() % (count + 30));
        // One time in four the array is halved, so shrinking comes up often.
        if (rng() % 4 == 0) n = static_cast<uint32_t>(count / 2);
        ArraySetSize(&a, n);
        ASSERT_GE(ArrayGetSize(&a), n);
        // Growing leaves the model alone, since elements past its count are unknown anyway.
        if (n < count) m.Resize(n);
        break;
      }
      case 5: {  // release every window and map them again
        // After a full release, later reads must map fresh windows, which checks that the contents
        // outlive them.
        ArrayDeActivate(&a);
        ArrayActivate(&a);
        break;
      }
      case 6: {  // byte copies across windows
        // The start may lie past the end, and up to 300 elements span several 64-byte windows.
        uint32_t sub = static_cast<uint32_t>(rng() % (count + 5));
        uint32_t len = static_cast<uint32_t>(1 + rng() % 300);
        std::vector<unsigned char> buf(len * es);
        for (auto& b : buf) b = static_cast<unsigned char>(rng());
        ArrayMemcpyTo(&a, sub, buf.data(), len * static_cast<uint32_t>(es));
        for (uint32_t i = 0; i < len; ++i) m.Write(sub + i, &buf[i * es]);
        std::vector<unsigned char> back(len * es);
        ArrayMemcpyFrom(&a, sub, back.data(), len * static_cast<uint32_t>(es));
        ASSERT_EQ(back, buf);
        break;
      }
      case 7: {  // change the guarantee
        // Half the time the mode's guarantee comes back; otherwise a random one from 0 to 199.
        ArraySetGuarantee(&a, rng() % 2 ? mode.guarantee : static_cast<uint32_t>(rng() % 200));
        break;
      }
      case 8: {  // sort, then search and de-duplicate
        if (count == 0) break;
        // Unwritten elements have no defined contents, so they are filled first; otherwise the
        // sorted order could not be worked out from the model.
        for (size_t i = 0; i < count; ++i) {
          if (m.known[i]) continue;
          RandomElement(rng, e.data(), es);
          ArrayPut(&a, static_cast<uint32_t>(i), e.data());
          m.Write(i, e.data());
        }
        // Only the first count elements, those the model covers, are sorted.
        ArrayQsort(&a, static_cast<uint32_t>(count), CompareElements);
        std::vector<std::vector<unsigned char>> sorted;
        for (size_t i = 0; i < count; ++i) sorted.emplace_back(&m.bytes[i * es], &m.bytes[i * es] + es);
        // Elements of one size: memcmp orders them as operator< does (whose inlined memcmp
        // GCC 12 at -O3 takes for an over-read).
        std::sort(sorted.begin(), sorted.end(), [es](const auto& x, const auto& y) {
          return CompareBytes(x.data(), y.data(), es) < 0;
        });
        // ArrayQsort need not be stable, but equal elements are identical bytes, so any correct
        // sort leaves the same bytes as the model.
        for (size_t i = 0; i < count; ++i) m.Write(i, sorted[i].data());
        ASSERT_NO_FATAL_FAILURE(CheckAll(&a, m));
        for (int probe = 0; probe < 20; ++probe) {
          RandomElement(rng, e.data(), es);
          // start runs from 0 to count, so start == count gives an empty range.
          uint32_t start = static_cast<uint32_t>(rng() % (count + 1));
          uint32_t len = static_cast<uint32_t>(count - start);
          // the first of a run inside [start, start + len), or the insertion index
          long expected = std::lower_bound(sorted.begin() + start, sorted.end(), e) - sorted.begin();
          bool found = false;
          uint32_t got = ArrayBsearch(&a, e.data(), start, len, CompareElements, &found);
          // An empty range must give 0 whatever start is.
          if (len == 0) {
            ASSERT_EQ(got, 0u);
            continue;
          }
          // Found only when lower_bound lands on an equal element; expected == count means the key
          // is above every element.
          bool foundExpected = expected < static_cast<long>(count) && sorted[expected] == e;
          ASSERT_EQ(found, foundExpected);
          ASSERT_EQ(got, static_cast<uint32_t>(expected));
          // The linear search must agree with the binary one: the first of a run, or the insertion
          // index.
          ASSERT_EQ(ArrayLsearch(&a, e.data(), start, len, CompareElements, &found), static_cast<uint32_t>(expected));
          ASSERT_EQ(found, foundExpected);
          // On a miss, ArraySearch gives the end of the range, start + len, rather than the
          // insertion index.
          uint32_t s = ArraySearch(&a, e.data(), start, len, CompareElements, &found);
          ASSERT_EQ(found, foundExpected);
          ASSERT_EQ(s, foundExpected ? static_cast<uint32_t>(expected) : start + len);
        }
        if (rng() % 2) {
          // The elements are sorted, so std::unique leaves the distinct ones in order, and kept
          // must equal their number.
          uint32_t kept = ArrayDeDupe(&a, static_cast<uint32_t>(count), CompareElements);
          sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
          ASSERT_EQ(kept, sorted.size());
          for (size_t i = 0; i < kept; ++i) m.Write(i, sorted[i].data());
          // The model shrinks to kept; the checks only need the array to be at least that large.
          m.Resize(kept);
        }
        break;
      }
      default: {  // read through read-only windows
        if (count == 0) break;
        uint32_t n = static_cast<uint32_t>(rng() % count);
        uint32_t got = 0;
        const auto* p = static_cast<const unsigned char*>(ArrayOfConst(&a, n, &got));
        ASSERT_NE(p, nullptr);
        ASSERT_GE(got, 1u);
        // Window elements past count are not in the model and are skipped.
        for (uint32_t k = 0; k < got && n + k < count; ++k)
          if (m.known[n + k]) {
            ASSERT_EQ(0, std::memcmp(p + k * es, &m.bytes[(n + k) * es], es)) << n + k;
          }
        break;
      }
    }
    ASSERT_GE(ArrayGetSize(&a), m.Count()) << "step " << step;
  }
  ASSERT_NO_FATAL_FAILURE(CheckAll(&a, m));

  // The data handle returned by the destroy holds the elements. A cARRAY_ACTIVATE array is
  // left active: the destroy deactivates it.
  if (!(mode.usemode & cARRAY_ACTIVATE)) ArrayDeActivate(&a);
  // -1 keeps all the data; DestroyKeepsOrShrinksTheData shows a count cutting it down instead.
  mmHandle data = ArrayDestroy(&a, -1);
  // An empty model may come with no data handle, so the contents are only checked when there are
  // elements; any handle that is returned is freed.
  if (m.Count() > 0) {
    ASSERT_NE(data, mmHNULL);
    std::vector<unsigned char> all(m.Count() * es);
    mmGet(all.data(), data, 0, static_cast<uint32_t>(all.size()));
    for (size_t n = 0; n < m.Count(); ++n)
      if (m.known[n]) {
        ASSERT_EQ(0, std::memcmp(&all[n * es], &m.bytes[n * es], es)) << n;
      }
  }
  if (data != mmHNULL) mmFree(data);
}

// 7 use modes × 3 element sizes × 3 guarantees give 63 runs, each with its own seed; 0x8000 is
// passed through as it stands.
TEST(ArrayTest, RandomOperationsInEveryWritableMode) {
  const uint32_t usemodes[] = {0, cARRAY_LOCKABLE, cARRAY_ACTIVATE, cARRAY_ACTIVATE | cARRAY_LOCKABLE,
                               cARRAY_FOOTPRINT, cARRAY_FOOTPRINT | cARRAY_ACTIVATE,
                               0x8000 | cARRAY_FOOTPRINT | cARRAY_ACTIVATE | cARRAY_LOCKABLE};
  unsigned seed = 1;
  for (uint32_t usemode : usemodes)
    for (uint32_t es : {1u, 4u, 12u})
      for (uint32_t guarantee : {0u, 3 * es, 100u}) {
        RunRandom({usemode, es, guarantee}, seed++, 600);
        // A failed ASSERT returns only from RunRandom, so the loop stops here instead of going on
        // after a failure.
        if (HasFatalFailure()) return;
      }
}

// Read-only arrays over an existing paged handle: windows anywhere, the guarantee parked
// near the end, and forward-only reading that gives memory back.
TEST(ArrayTest, ReadOnlyWindowsOverExistingData) {
  // One segment smaller than the 64-byte footprint and one far larger.
  for (uint32_t segment : {64u, 8192u})
    for (uint32_t es : {1u, 4u, 12u})
      for (uint32_t guarantee : {0u, 40u}) {
        SCOPED_TRACE(testing::Message() << "segment " << segment << " element " << es << " guarantee " << guarantee);
        const uint32_t bytes = 10000;
        mmHandle data = mmAlloc(bytes, mmPAGED, 21, static_cast<int32_t>(segment));
        // The reference and the expected count come from mmGetSize rather than from bytes, so any
        // rounding of the allocation is covered.
        const uint32_t total = mmGetSize(data);
        std::vector<unsigned char> ref(total);
        // The pattern depends on position, so a window that is off by any amount shows.
        for (uint32_t i = 0; i < total; ++i) ref[i] = static_cast<unsigned char>(i * 7 + i / 251);
        mmPut(ref.data(), data, 0, total);
        Array a;
        ArrayPtrCreate(&a, es, data, cARRAY_READONLY);
        ArrayActivate(&a);
        ArraySetGuarantee(&a, guarantee);
        const uint32_t count = ArrayGetSize(&a);
        // Whole elements only: with es 12 and a total of 10000 bytes, count is 833 and the last 4
        // bytes are not an element.
        ASSERT_EQ(count, total / es);
        std::mt19937 rng(es + segment);
        for (int i = 0; i < 400; ++i) {
          // The first 30 reads walk backward from the last element; the rest are random.
          uint32_t n = i < 30 ? count - 1 - static_cast<uint32_t>(i) : static_cast<uint32_t>(rng() % count);
          uint32_t got = 0;
          const auto* p = static_cast<const unsigned char*>(ArrayOfConst(&a, n, &got));
          ASSERT_NE(p, nullptr);
          ASSERT_GE(got, 1u);
          ASSERT_LE(n + got, count + segment);  // a page window may run to the end of its page
          // Only elements inside the array are compared.
          uint32_t check = std::min(got, count - n);
          ASSERT_EQ(0, std::memcmp(p, &ref[n * es], check * es)) << n;
          // The guarantee need only hold where more than guarantee / es elements remain after n;
          // with es 4 and guarantee 40, that means n + 11 < count.
          if (n + guarantee / es + 1 < count) {
            ASSERT_GE(static_cast<uint64_t>(got) * es, guarantee) << n;
          }
        }
        if (guarantee) {
          // Asking for the last element parks the guarantee: bytesInARow drops to 0.
          ArrayOfConst(&a, count - 1);  // parks the guarantee
          EXPECT_EQ(a.bytesInARow, 0u);
          ArrayOfConst(&a, 0);  // a read before the window takes it back
          EXPECT_EQ(a.bytesInARow, guarantee);
        }
        {
          // The recorder collects assertion texts instead of stopping, so the refused read past
          // the end of a read-only array can be seen returning null.
          kuvztest::AssertRecorder asserts;
          EXPECT_EQ(ArrayOfConst(&a, count), nullptr);
          EXPECT_EQ(asserts.seen(), std::vector<std::string>{
                                        "!((ma->usemode & cARRAY_READONLY) && Subscript >= (ha->elementCount))"});
        }
        EXPECT_EQ(ArrayGetSize(&a), count);  // never grown
        ArrayDeActivate(&a);
        mmHandle back = ArrayDestroy(&a, -1);
        // A read-only array hands back the caller's own handle, which the caller then frees.
        EXPECT_EQ(back, data);
        mmFree(back);
      }
}

TEST(ArrayTest, ForwardOnlyReadingReleasesWhatLiesBehind) {
  const uint32_t bytes = 100000;
  mmHandle data = mmAlloc(bytes, mmPAGED, 21, 8192);
  std::vector<unsigned char> ref(bytes);
  for (uint32_t i = 0; i < bytes; ++i) ref[i] = static_cast<unsigned char>(i % 253);
  mmPut(ref.data(), data, 0, bytes);
  for (uint32_t guarantee : {0u, 100u}) {
    // Each pass reads a fresh duplicate, since the forward-only array gives back memory from the
    // handle it reads.
    mmHandle copy = mmDuplicate(data);
    Array a;
    ArrayPtrCreate(&a, 1, copy, 0x8000 | cARRAY_FOOTPRINT | cARRAY_ACTIVATE | cARRAY_READONLY | cARRAY_FORWARDONLY);
    ArraySetGuarantee(&a, guarantee);
    // The same mmNBytes(0x200) measure is taken after reading 100000 bytes; it must have dropped
    // by more than 80000, so pages behind the read were released.
    uint32_t before = mmNBytes(0x200);
    std::vector<unsigned char> read(bytes);
    ArrayMemcpyFrom(&a, 0, read.data(), bytes);
    EXPECT_EQ(read, ref);
    EXPECT_LT(mmNBytes(0x200), before - 80000) << "guarantee " << guarantee;
    mmHandle back = ArrayDestroy(&a, -1);  // deactivates once first
    mmFree(back);
  }
  mmFree(data);
}

// Element by element, with windows as large as pages: each window is taken no further back
// than what it still has to serve.
TEST(ArrayTest, ForwardOnlyReadingElementByElement) {
  // The value returned is kept and handed back at the end of the test.
  uint32_t footprint = ArrayUseFootprint(8192);
  const uint32_t bytes = 1000000;  // long enough for a window to end just past a page
  mmHandle data = mmAlloc(bytes, mmPAGED, 21, 8192);
  std::vector<unsigned char> ref(bytes);
  for (uint32_t i = 0; i < bytes; ++i) ref[i] = static_cast<unsigned char>(i % 251);
  mmPut(ref.data(), data, 0, bytes);
  Array a;
  ArrayPtrCreate(&a, 1, data, cARRAY_FOOTPRINT | cARRAY_ACTIVATE | cARRAY_READONLY | cARRAY_FORWARDONLY);
  ArraySetGuarantee(&a, 100);
  // Every byte is read once, in order, with one-byte elements and a 100-byte guarantee, so each
  // window must still reach the element being read.
  for (uint32_t n = 0; n < bytes; ++n) {
    const auto* p = static_cast<const unsigned char*>(ArrayOfConst(&a, n));
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(*p, ref[n]) << n;
  }
  mmFree(ArrayDestroy(&a, -1));
  ArrayUseFootprint(footprint);
}

TEST(ArrayTest, GrowthForAWindow) {
  Array a;
  ArrayPtrCreate(&a, 4, mmHNULL, 0);
  ArrayActivate(&a);
  uint32_t got = 0;
  // A window past the end grows the array to at least n + 1 elements.
  ASSERT_NE(ArrayOf(&a, 9, &got), nullptr);
  EXPECT_GE(got, 1u);
  EXPECT_GE(ArrayGetSize(&a), 10u);
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);

  ArrayPtrCreate(&a, 4, mmHNULL, cARRAY_LOCKABLE);
  ArrayActivate(&a);
  ArraySetGuarantee(&a, 5);
  ArrayOf(&a, 9, &got);
  EXPECT_GE(ArrayGetSize(&a), 15u);  // n + 1 + g elements
  EXPECT_NE(a.locked, 0u);           // still contiguous
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);

  // A footprint array without a guarantee is windowed from its first growth.
  ArrayPtrCreate(&a, 1, mmHNULL, cARRAY_FOOTPRINT);
  ArrayActivate(&a);
  ArrayOf(&a, 3);
  EXPECT_EQ(a.locked, 0u);
  EXPECT_GE(ArrayGetSize(&a), 4u);
  ArraySetSize(&a, 0);  // back to an empty contiguous array
  EXPECT_NE(a.locked, 0u);
  EXPECT_EQ(ArrayGetSize(&a), 0u);
  // Resizing to 0 leaves the activation depth unchanged.
  EXPECT_EQ(a.ActivateCount, 1u);
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);
}

TEST(ArrayTest, ByteCopiesAcrossWindows) {
  for (uint32_t guarantee : {0u, 50u}) {
    Array a;
    // 10000 bytes against a 64-byte footprint force the copies across many windows.
    ArrayPtrCreate(&a, 1, mmHNULL, 0);
    ArrayActivate(&a);
    ArraySetGuarantee(&a, guarantee);
    std::vector<unsigned char> in(10000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 31);
    ArrayMemcpyTo(&a, 0, in.data(), 10000);
    EXPECT_EQ(a.locked, 0u);  // outgrew the footprint
    std::vector<unsigned char> out(10000);
    // The final 1 copies out of the array into out, as the comparison with in shows.
    ArrayMemcpy(&a, 0, out.data(), 10000, 1);
    EXPECT_EQ(out, in);
    ArrayDeActivate(&a);
    ArrayDestroy(&a, 0);
  }
}

TEST(ArrayTest, StringCopies) {
  Array a;
  ArrayPtrCreate(&a, 1, mmHNULL, cARRAY_FOOTPRINT);
  ArrayActivate(&a);
  std::string longText(300, 'q');
  // The one-byte copies of "" below place each terminator, so the test does not rely on
  // ArrayStrcpyTo writing one; it returns the 5 characters copied.
  EXPECT_EQ(ArrayStrcpyTo(&a, 0, "hello"), 5u);
  ArrayMemcpyTo(&a, 5, "", 1);
  ArrayStrcpyTo(&a, 6, longText.c_str());
  ArrayMemcpyTo(&a, 306, "", 1);
  char buf[400];
  // Returns the subscript where the copy stopped: the terminator at 5, and at 306 = 6 + 300 for
  // the long string.
  EXPECT_EQ(ArrayStrcpyFrom(buf, sizeof buf, &a, 0), 5u);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(ArrayStrcpyFrom(buf, sizeof buf, &a, 6), 306u);
  EXPECT_EQ(buf, longText);
  char small[4];
  EXPECT_EQ(ArrayStrcpyFrom(small, sizeof small, &a, 6), 306u);  // cut, terminated
  EXPECT_STREQ(small, "qqq");
  // No terminator before the end: the copy stops at the end of the array.
  ArraySetSize(&a, 0);
  // After shrinking to 0, one window grows the array; size is whatever that growth gave, and all
  // of it is filled with 'z'.
  ArrayOf(&a, 0);
  uint32_t size = ArrayGetSize(&a);
  std::vector<char> fill(size, 'z');
  ArrayMemcpyTo(&a, 0, fill.data(), size);
  // Starting 3 before the end with no terminator, the copy stops at the array's end, returns size
  // and still terminates buf.
  EXPECT_EQ(ArrayStrcpyFrom(buf, sizeof buf, &a, size - 3), size);
  EXPECT_STREQ(buf, "zzz");
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);
}

// Returns -1, 0 or 1 without subtracting, so extreme values cannot overflow.
int CompareInt(const void* a, const void* b) {
  int x, y;
  std::memcpy(&x, a, sizeof x);
  std::memcpy(&y, b, sizeof y);
  return (x > y) - (x < y);
}

TEST(ArrayTest, SearchEdgesInAWindowedArray) {
  Array a;
  ArrayPtrCreate(&a, 4, mmHNULL, cARRAY_FOOTPRINT);
  ArrayActivate(&a);
  // 26 ints make 104 bytes, more than the 64-byte footprint; the three 7s sit at 5, 6 and 7.
  const int values[] = {1, 2, 3, 4, 5, 7, 7, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};
  const uint32_t n = sizeof values / sizeof values[0];
  for (uint32_t i = 0; i < n; ++i) *static_cast<int*>(ArrayOf(&a, i)) = values[i];
  ArrayReset(&a);
  // An unlocked array means the searches below run across windows.
  ASSERT_EQ(a.locked, 0u);
  bool found = false;
  int key = 7;
  EXPECT_EQ(ArrayBsearch(&a, &key, 0, n, CompareInt, &found), 5u);
  EXPECT_TRUE(found);
  EXPECT_EQ(ArrayBsearch(&a, &key, 6, n - 6, CompareInt, &found), 6u);  // not walked back past start
  key = 0;
  // A key below every element in the range gives start; one above every element, below, gives
  // start + len, which is n.
  EXPECT_EQ(ArrayBsearch(&a, &key, 2, n - 2, CompareInt, &found), 2u);
  EXPECT_FALSE(found);
  key = 99;
  EXPECT_EQ(ArrayBsearch(&a, &key, 2, n - 2, CompareInt, &found), n);
  EXPECT_FALSE(found);
  key = 6;
  // A missing key gives its insertion index: 6 would go at 5, before the first 7.
  EXPECT_EQ(ArrayBsearch(&a, &key, 0, n, CompareInt, &found), 5u);
  EXPECT_FALSE(found);
  EXPECT_EQ(ArrayBsearch(&a, &key, 0, 0, CompareInt, &found), 0u);

  // A single element has nothing to merge with.
  EXPECT_EQ(ArrayDeDupe(&a, 1, CompareInt), 1u);
  ArraySetSize(&a, 0);
  const int dupes[] = {1, 1, 2, 2, 2, 3};
  for (uint32_t i = 0; i < 6; ++i) *static_cast<int*>(ArrayOf(&a, i)) = dupes[i];
  EXPECT_EQ(ArrayDeDupe(&a, 6, CompareInt), 3u);
  for (int i = 0; i < 3; ++i) {
    int v;
    ArrayGet(&a, static_cast<uint32_t>(i), &v);
    EXPECT_EQ(v, i + 1);
  }
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);
}

TEST(ArrayTest, DestroyKeepsOrShrinksTheData) {
  Array a;
  ArrayPtrCreate(&a, 1, mmHNULL, cARRAY_LOCKABLE);
  ArrayActivate(&a);
  ArrayMemcpyTo(&a, 0, "abcdef", 6);
  ArrayDeActivate(&a);
  // Keeps the first 3 one-byte elements, "abc".
  mmHandle h = ArrayDestroy(&a, 3);
  ASSERT_NE(h, mmHNULL);
  EXPECT_EQ(0, std::memcmp(mmLock(h), "abc", 3));
  mmFree(h);

  // ArrayCreate gives a handle that holds the descriptor itself; locking it gives the Array to
  // work with.
  mmHandle held = ArrayCreate(4, mmHNULL, 0);
  auto* ma = static_cast<Array*>(mmLock(held));
  ArrayActivate(ma);
  for (uint32_t i = 0; i < 1000; ++i) *static_cast<uint32_t*>(ArrayOf(ma, i)) = i;
  EXPECT_EQ(ma->locked, 0u);  // windowed
  ArrayDeActivate(ma);
  h = ArrayDestroy(ma, 50);
  ASSERT_NE(h, mmHNULL);
  // 50 four-byte elements need 200 bytes; less than 4000 shows the 1000 elements were cut down.
  EXPECT_GE(mmGetSize(h), 200u);
  EXPECT_LT(mmGetSize(h), 4000u);
  uint32_t v;
  // Element 49 starts at byte 196.
  mmGet(&v, h, 49 * 4, 4);
  EXPECT_EQ(v, 49u);
  mmFree(h);
  mmFree(held);  // the descriptor's handle stays its holder's
}

TEST(ArrayTest, OverDataTheCallerGives) {
  // A contiguous block: a contiguous array over it that grows as usual.
  mmHandle block = mmAlloc(40, mmBLOCK, 3, 0);
  for (uint32_t i = 0; i < 10; ++i) static_cast<uint32_t*>(mmLock(block))[i] = i * 3;
  Array a;
  ArrayPtrCreate(&a, 4, block, 0);
  ArrayActivate(&a);
  EXPECT_NE(a.locked, 0u);
  EXPECT_EQ(ArrayGetSize(&a), 10u);
  EXPECT_EQ(*static_cast<const uint32_t*>(ArrayOfConst(&a, 9)), 27u);
  // Writes go on past the end of the caller's block, and the array grows as usual.
  for (uint32_t i = 10; i < 300; ++i) *static_cast<uint32_t*>(ArrayOf(&a, i)) = i * 3;
  for (uint32_t i = 0; i < 300; ++i) {
    uint32_t v;
    ArrayGet(&a, i, &v);
    ASSERT_EQ(v, i * 3);
  }
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);

  // A read-only contiguous array over a block.
  block = mmAlloc(8, mmBLOCK, 3, 0);
  std::memcpy(mmLock(block), "readonly", 8);
  ArrayPtrCreate(&a, 1, block, 0x1000 | cARRAY_READONLY);
  ArrayActivate(&a);
  uint32_t got = 0;
  // The window from subscript 4 runs to the end of the 8-byte block, so got is 4.
  EXPECT_EQ(0, std::memcmp(ArrayOfConst(&a, 4, &got), "only", 4));
  EXPECT_EQ(got, 4u);
  ArrayDeActivate(&a);
  EXPECT_EQ(ArrayDestroy(&a, -1), block);
  mmFree(block);

  // A lockable array is one block: paged contents are taken into one.
  mmHandle paged = mmAlloc(300, mmPAGED, 3, 64);
  std::vector<unsigned char> ref(mmGetSize(paged));
  for (size_t i = 0; i < ref.size(); ++i) ref[i] = static_cast<unsigned char>(i);
  mmPut(ref.data(), paged, 0, static_cast<uint32_t>(ref.size()));
  ArrayPtrCreate(&a, 1, paged, cARRAY_LOCKABLE);
  ArrayActivate(&a);
  EXPECT_EQ(ArrayGetSize(&a), ref.size());
  // Locking gives all of the data behind one pointer.
  EXPECT_EQ(0, std::memcmp(ArrayLockHandle(&a), ref.data(), ref.size()));
  ArrayUnlockHandle(&a);
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);

  // With the reserve check, windows are handed out while memory lasts.
  ArrayPtrCreate(&a, 1, mmHNULL, cARRAY_CHECKRESERVE);
  ArrayActivate(&a);
  EXPECT_TRUE(ArrayCheckReserve());
  EXPECT_NE(ArrayOf(&a, 100), nullptr);
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);
}

TEST(ArrayTest, Assertions) {
  kuvztest::AssertRecorder asserts;
  Array a;
  ArrayPtrCreate(&a, 4, mmHNULL, 0);
  // Recorded texts, in order: not active here; past capacity at 578; still active at 579; the
  // second deactivation at 581; active at depth 2 at 592.
  EXPECT_EQ(ArrayOf(&a, 0), nullptr);  // inactive
  ArrayActivate(&a);
  ArrayOf(&a, 3);
  EXPECT_EQ(ArrayOfConst(&a, 1000), nullptr);  // past a contiguous array's capacity
  EXPECT_EQ(ArrayDestroy(&a, -1), mmHNULL);    // still active
  ArrayDeActivate(&a);
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);

  // -1 on an active array is allowed only with cARRAY_ACTIVATE at depth 1.
  ArrayPtrCreate(&a, 4, mmHNULL, cARRAY_ACTIVATE);
  // A cARRAY_ACTIVATE array takes a window straight after creation, and -1 at depth 1 destroys it.
  ArrayOf(&a, 0);
  mmHandle h = ArrayDestroy(&a, -1);
  EXPECT_NE(h, mmHNULL);
  mmFree(h);
  ArrayPtrCreate(&a, 4, mmHNULL, cARRAY_ACTIVATE);
  ArrayActivate(&a);
  EXPECT_EQ(ArrayDestroy(&a, -1), mmHNULL);
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);
  EXPECT_EQ(asserts.seen(), (std::vector<std::string>{"ma->ActivateCount > 0", "!(ma->locked)",
                                                     "ma->ActivateCount == 0", "ma->ActivateCount > 0",
                                                     "ma->ActivateCount == 0"}));
}

// Without a recorder, a failed assertion ends the process; EXPECT_DEATH runs the block in a child
// process and matches its message.
TEST(ArrayTest, DestroyingAnActiveArrayEndsTheProcess) {
  EXPECT_DEATH(
      {
        Array a;
        ArrayPtrCreate(&a, 4, mmHNULL, 0);
        ArrayActivate(&a);
        ArrayDestroy(&a, 0);
      },
      "Assertion failed: ma->ActivateCount == 0");
}

TEST(ArrayTest, BitMaps) {
  // Bit i is bit i % 32 of word i / 32, as the SetBits checks below show, and gaps are runs of
  // zero bits: map has zeros at 8 to 15 and at 64 to 95.
  uint32_t map[3] = {0xFFFF00FFu, 0xFFFFFFFFu, 0};
  EXPECT_EQ(FindGap(map, 0, 32, 8), 8);
  EXPECT_EQ(FindGap(map, 0, 32, 9), -1);
  EXPECT_EQ(FindGap(map, 0, 32, 33), -1);
  // Within 10 to 31, the zeros run from 10 to 15, six of them.
  EXPECT_EQ(FindGap(map, 10, 22, 6), 10);
  EXPECT_EQ(FindGap(map, 10, 22, 7), -1);
  EXPECT_EQ(FindGap(map, 0, 96, 20), 64);  // the word of ones ends the run
  // Within 60 to 89, the zeros run from 64 to 89: 26 fit and 27 do not.
  EXPECT_EQ(FindGap(map, 60, 30, 26), 64);
  EXPECT_EQ(FindGap(map, 60, 30, 27), -1);
  EXPECT_EQ(FindGapAt(map, 0, 96, 70, 30), 64);  // not above the hint: from lo again
  // From hint 70, twenty zeros still fit before 96.
  EXPECT_EQ(FindGapAt(map, 0, 96, 70, 20), 70);
  // From hint 20, the next run of four zeros starts at 64.
  EXPECT_EQ(FindGapAt(map, 0, 96, 20, 4), 64);
  EXPECT_EQ(FindGapAt(map, 0, 96, 94, 4), 8);  // wraps to the low part
  // Nothing in 0 to 39 holds 30 zeros.
  EXPECT_EQ(FindGapAt(map, 0, 40, 20, 30), -1);
  EXPECT_EQ(FindGapAt(map, 0, 96, 200, 4), 8);  // hint clamped

  // Bits 0 to 143 are ones and 144 to 191 zeros.
  uint32_t wide[6] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0x0000FFFFu, 0};
  EXPECT_EQ(FindGap(wide, 0, 192, 16), 144);  // whole words of ones skipped
  EXPECT_EQ(FindGap(wide, 0, 128, 1), -1);
  // A gap of length 0 is found at once, at the start.
  EXPECT_EQ(FindGap(wide, 0, 192, 0), 0);

  uint32_t bits[2] = {0, 0};
  // Bits 30 to 33 straddle the word boundary: two land in the top of word 0 and two in the bottom
  // of word 1.
  SetBits(bits, 30, 4, true);
  EXPECT_EQ(bits[0], 0xC0000000u);
  EXPECT_EQ(bits[1], 0x3u);
  EXPECT_EQ(CountBits(bits, 30, 64), 4u);
  // Here the third argument is a length: 3 bits from 30 cover 30 to 32.
  EXPECT_EQ(CountBits(bits, 30, 3), 3u);
  SetBits(bits, 31, 2, false);
  EXPECT_EQ(CountBits(bits, 30, 64), 1u);
  // Length 0 changes nothing.
  SetBits(bits, 0, 0, true);
  EXPECT_EQ(bits[0], 0x40000000u);

  const uint32_t words[3] = {5, 5, 6};
  // Gives the index of the first word other than 5 among the first n, or -1 if there is none.
  EXPECT_EQ(ScanWordNE(words, 3, 5), 2);
  EXPECT_EQ(ScanWordNE(words, 2, 5), -1);
  const uint16_t shorts[3] = {1, 2, 3};
  // Gives the index of the first short equal to 3 among the first n, or -1 if there is none.
  EXPECT_EQ(ScanShortEQ(shorts, 3, 3), 2);
  EXPECT_EQ(ScanShortEQ(shorts, 2, 3), -1);
}

TEST(ArrayTest, HandleAllocAndLockHandle) {
  // 32 bytes fit the test footprint of 64, so a block comes back.
  mmHandle small = ArrayHandleAlloc(32, 3);
  EXPECT_EQ(mmGetHType(small), mmHTYPE_BLOCK);
  mmHandle large = ArrayHandleAlloc(1000, 3);  // past the test footprint of 64
  EXPECT_EQ(mmGetHType(large), mmHTYPE_PAGED);
  mmFree(small);
  mmFree(large);

  Array a;
  ArrayPtrCreate(&a, 1, mmHNULL, cARRAY_LOCKABLE);
  ArrayActivate(&a);
  // An empty lockable array has no data, so there is nothing to lock.
  EXPECT_EQ(ArrayLockHandle(&a), nullptr);
  ArrayMemcpyTo(&a, 0, "xyz", 3);
  EXPECT_EQ(0, std::memcmp(ArrayLockHandle(&a), "xyz", 3));
  ArrayUnlockHandle(&a);
  ArrayDeActivate(&a);
  ArrayDestroy(&a, 0);
  EXPECT_EQ(ArrayGetFootprint(), 8192u);
}

}  // namespace
