/*
 * Tests the BER header reader, the definite-length element sizer and PduFramer, which cuts a byte
 * stream into whole PDUs. Header cases give raw octets to BerReadHeader and check the tag class,
 * the constructed flag, the tag number, the length form and the header size, or else the status
 * for short or malformed input. The framer tests feed the captured fixture PDUs one byte at a
 * time, all in one call or in chunks, and read each result through Take. The size cap is checked
 * for both length forms, and a malformed stream is shown to stay malformed even after good bytes
 * follow.
 */
#include "z3950/codec/ber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/z3950/codec/codec_fixture.h"

namespace {

// ManyPdusInOneRead joins these in this order and expects them back in the same order.
const char* const kFixtures[] = {"init.ber", "init-charset.ber", "search.ber", "present.ber",
                                 "scan.ber", "sort.ber",         "delete.ber", "close.ber"};

// Calls Next once and stores its status. The span is copied into a string only for kPdu, and any
// other status gives "". The copy matters because the first framer test shows a PDU that was
// handed out is dropped from the buffer on the next call.
std::string Take(PduFramer& f, FrameStatus* status) {
  std::span<const uint8_t> pdu;
  *status = f.Next(&pdu);
  return *status == FrameStatus::kPdu ? std::string(reinterpret_cast<const char*>(pdu.data()), pdu.size()) : "";
}

TEST(BerReadHeader, TagsAndLengths) {
  // Fields after status have defaults, so a row that expects a failure needs only its bytes and
  // status. Worked row: BF is class 2, constructed, and its low bits 31 say the number follows; 81
  // 49 gives 128+73 = 201; 81 announces one length octet, C8 = 200; the header is 5 octets. In the
  // 5F row, four 7-bit groups of ones give 2^28-1, and 84 00 01 00 00 gives 65536.
  const struct {
    std::string bytes;
    BerStatus status;
    int cls = 0;
    bool cons = false;
    uint32_t number = 0;
    bool indefinite = false;
    size_t length = 0, headerLength = 0;
  } cases[] = {
      {std::string("\x02\x01", 2), BerStatus::kOk, 0, false, 2, false, 1, 2},
      {std::string("\xB4\x80", 2), BerStatus::kOk, 2, true, 20, true, 0, 2},
      {std::string("\x9F\x1F\x00", 3), BerStatus::kOk, 2, false, 31, false, 0, 3},
      {std::string("\xBF\x81\x49\x81\xC8", 5), BerStatus::kOk, 2, true, 201, false, 200, 5},
      {std::string("\x5F\xFF\xFF\xFF\x7F\x84\x00\x01\x00\x00", 10), BerStatus::kOk, 1, false, (1u << 28) - 1, false, 65536, 10},
      {std::string("\x04\x82\x01", 3), BerStatus::kNeedMore},
      {std::string("\x9F\x81", 2), BerStatus::kNeedMore},
      {std::string("\x9F", 1), BerStatus::kNeedMore},
      {std::string(), BerStatus::kNeedMore},
      {std::string("\x04\x80", 2), BerStatus::kMalformed},                  // indefinite primitive
      {std::string("\x30\x85\x00\x00\x00\x00\x01", 7), BerStatus::kMalformed},  // five length octets
      {std::string("\x30\xFF", 2), BerStatus::kMalformed},                  // reserved
      {std::string("\x5F\x81\x81\x81\x81\x01\x00", 7), BerStatus::kMalformed},  // tag number too large
  };
  for (const auto& c : cases) {
    BerHeader h;
    const BerStatus st = BerReadHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &h);
    EXPECT_EQ(st, c.status) << testing::PrintToString(c.bytes);
    // Header fields hold nothing meaningful unless the status is kOk, so other rows stop at the
    // status check.
    if (st != BerStatus::kOk) continue;
    EXPECT_EQ(h.tagClass, c.cls);
    EXPECT_EQ(h.constructed, c.cons);
    EXPECT_EQ(h.tagNumber, c.number);
    EXPECT_EQ(h.indefinite, c.indefinite);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.headerLength, c.headerLength);
  }
}

// Nested definite elements: each level's contents must end exactly where its length says,
// and nesting deeper than the bound is refused instead of recursing without end.
TEST(BerDefiniteElementSize, WalksNestedContentsToTheBound) {
  // Wraps a NULL (05 00) in the given number of SEQUENCEs, each with a one-octet length of what it
  // wraps. nest(3) is 30 06 30 04 30 02 05 00, which is 8 octets.
  auto nest = [](int levels) {
    std::string v("\x05\x00", 2);  // NULL
    for (int i = 0; i < levels; ++i) v = std::string(1, '\x30') + static_cast<char>(v.size()) + v;
    return v;
  };
  // The default depth of 64 is well above any nesting built here. A result of 0 means the element
  // was refused.
  auto size = [](const std::string& b, int depth = 64) {
    return BerDefiniteElementSize(reinterpret_cast<const uint8_t*>(b.data()), b.size(), depth);
  };
  EXPECT_EQ(size(nest(3)), 8u);
  EXPECT_EQ(size(nest(3) + "trailing"), 8u);  // one element; what follows is the caller's
  // A depth of 3 is enough for three SEQUENCE levels, and one level less is refused.
  EXPECT_EQ(size(nest(3), 3), 8u);
  EXPECT_EQ(size(nest(3), 2), 0u);
  // The length 04 promises four content octets, but only three follow.
  EXPECT_EQ(size(std::string("\x30\x04\x05\x00\x05", 5)), 0u);  // cut off inside
  // The outer content ends after 05 00 05, so the last inner element's header is cut off at the
  // outer boundary.
  EXPECT_EQ(size(std::string("\x30\x03\x05\x00\x05", 5)), 0u);  // content ends inside an element
  // An indefinite length is not sized by this function and gives 0.
  EXPECT_EQ(size(std::string("\x30\x80\x00\x00", 4)), 0u);
}

// Every prefix shorter than the PDU must give kNeedMore, so neither length form lets the framer
// end a PDU early. The complete PDU must also decode with the shared codec.
TEST(PduFramer, PdusFedOneByteAtATime) {
  // search.ber and init-charset.ber use indefinite lengths, the others definite ones.
  for (const char* name : kFixtures) {
    const std::string pdu = Fixture(name);
    ASSERT_FALSE(pdu.empty()) << name;
    PduFramer framer(1 << 20);
    FrameStatus st = FrameStatus::kNeedMore;
    for (size_t i = 0; i < pdu.size(); ++i) {
      framer.Feed(pdu.data() + i, 1);
      const std::string got = Take(framer, &st);
      if (i + 1 < pdu.size()) {
        ASSERT_EQ(st, FrameStatus::kNeedMore) << name << " after " << i + 1 << " bytes";
      } else {
        ASSERT_EQ(st, FrameStatus::kPdu) << name;
        EXPECT_EQ(got, pdu) << name;
        // The decode runs inside a fresh arena that is held by the scope for this block.
        NibbleArena arena;
        ArenaScope scope(arena);
        EXPECT_NE(TestCodec().Decode("PDU", got.data(), got.size()), nullptr) << name;
      }
    }
    // After the kPdu result, the PDU's bytes still count in Buffered. The next Next drops them,
    // returns kNeedMore and leaves 0.
    EXPECT_EQ(framer.Buffered(), pdu.size());  // handed out, consumed by the next call
    Take(framer, &st);
    EXPECT_EQ(st, FrameStatus::kNeedMore);
    EXPECT_EQ(framer.Buffered(), 0u);
  }
}

TEST(PduFramer, ManyPdusInOneRead) {
  std::string stream;
  for (const char* name : kFixtures) stream += Fixture(name);
  PduFramer framer(1 << 20);
  framer.Feed(stream.data(), stream.size());
  for (const char* name : kFixtures) {
    FrameStatus st;
    EXPECT_EQ(Take(framer, &st), Fixture(name)) << name;
    EXPECT_EQ(st, FrameStatus::kPdu);
  }
  FrameStatus st;
  Take(framer, &st);
  EXPECT_EQ(st, FrameStatus::kNeedMore);
}

// The framer must match each EOC to its own indefinite level and end only at the one that closes
// [20]. The close PDU that follows shows that nothing past that point is taken.
TEST(PduFramer, NestedIndefiniteLengths) {
  // [20] { [1] { 04 02 'ab', EOC }, 02 01 05, [2] { [3] { EOC } EOC }, EOC } then a close.
  const std::string pdu("\xB4\x80\xA1\x80\x04\x02" "ab" "\x00\x00\x02\x01\x05\xA2\x80\xA3\x80\x00\x00\x00\x00\x00\x00", 23);
  const std::string next = Fixture("close.ber");
  PduFramer framer(1 << 20);
  const std::string both = pdu + next;
  framer.Feed(both.data(), both.size());
  FrameStatus st;
  EXPECT_EQ(Take(framer, &st), pdu);
  EXPECT_EQ(Take(framer, &st), next);
  // Inner EOC-like bytes inside a definite element do not end the PDU.
  const std::string tricky("\xB4\x80\x04\x02\x00\x00\x00\x00", 8);
  PduFramer f2(1 << 20);
  f2.Feed(tricky.data(), 6);
  Take(f2, &st);
  EXPECT_EQ(st, FrameStatus::kNeedMore);
  f2.Feed(tricky.data() + 6, 2);
  EXPECT_EQ(Take(f2, &st), tricky);
}

TEST(PduFramer, DefinitePduOverTheCapIsSkippedWithoutBuffering) {
  const size_t cap = 1000;
  // Two length octets 27 10 give 10000, so the whole PDU is 4+10000 = 10004 octets, well over the
  // cap of 1000. The first 100 bytes are enough for kTooLarge.
  std::string big("\xB6\x82\x27\x10", 4);  // [22] with 10,000 content bytes
  big += std::string(10000, 'x');
  const std::string good = Fixture("close.ber");
  PduFramer framer(cap);
  FrameStatus st;
  framer.Feed(big.data(), 100);
  Take(framer, &st);
  EXPECT_EQ(st, FrameStatus::kTooLarge);
  EXPECT_EQ(framer.TooLargeLength(), 10004u);  // what its header announced
  EXPECT_EQ(framer.Buffered(), 0u);
  // The remaining 9904 bytes arrive in 700-byte pieces. Each piece is discarded as it arrives: the
  // result is kNeedMore and nothing is kept.
  for (size_t at = 100; at < big.size(); at += 700) {
    framer.Feed(big.data() + at, std::min<size_t>(700, big.size() - at));
    Take(framer, &st);
    EXPECT_EQ(st, FrameStatus::kNeedMore);
    EXPECT_EQ(framer.Buffered(), 0u);
  }
  // Framing resumes right after the skipped PDU, so the close PDU is cut normally.
  framer.Feed(good.data(), good.size());
  EXPECT_EQ(Take(framer, &st), good);
  EXPECT_EQ(st, FrameStatus::kPdu);
  // A cap raised takes the same PDU whole, also one whose start came under the old cap.
  framer.Feed(big.data(), 100);
  // The new cap equals the PDU's total size, and the PDU is accepted, so a PDU exactly at the cap
  // is allowed.
  framer.SetMaxPdu(big.size());
  framer.Feed(big.data() + 100, big.size() - 100);
  EXPECT_EQ(Take(framer, &st), big);
  EXPECT_EQ(st, FrameStatus::kPdu);
}

TEST(PduFramer, IndefinitePduOverTheCapIsSkipped) {
  const size_t cap = 300;
  // The content is one hundred 10-octet OCTET STRINGs plus a 9-octet tail, 1011 octets in all
  // against a cap of 300. With no length in the header, the framer can only tell by buffering past
  // the cap.
  std::string big("\xB6\x80", 2);
  for (int i = 0; i < 100; ++i) big += std::string("\x04\x08" "12345678", 10);
  big += std::string("\xA1\x80\x04\x01z\x00\x00\x00\x00", 9);
  const std::string good = Fixture("present.ber");
  const std::string stream = big + good;
  PduFramer framer(cap);
  std::vector<FrameStatus> seen;
  std::string got;
  for (size_t at = 0; at < stream.size(); at += 64) {
    framer.Feed(stream.data() + at, std::min<size_t>(64, stream.size() - at));
    // Drains every result available after each 64-byte feed, stopping at kNeedMore.
    for (;;) {
      FrameStatus st;
      const std::string pdu = Take(framer, &st);
      if (st == FrameStatus::kNeedMore) break;
      seen.push_back(st);
      if (st == FrameStatus::kPdu) got = pdu;
      // The buffer never grows more than one 64-byte chunk past the cap before the overflow is
      // noticed.
      EXPECT_LE(framer.Buffered(), cap + 64);
    }
  }
  // There are only two results: one kTooLarge and then the good PDU. The rest of the oversized
  // PDU, including its trailing EOCs, is skipped without a second report.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], FrameStatus::kTooLarge);
  EXPECT_EQ(framer.TooLargeLength(), 0u);  // no length announced: it ran over the cap
  EXPECT_EQ(seen[1], FrameStatus::kPdu);
  EXPECT_EQ(got, good);
}

TEST(PduFramer, MalformedStreamStaysBroken) {
  PduFramer framer(1 << 20);
  // The 85 octet announces five length octets, which BerReadHeader also rejects as malformed.
  const std::string junk("\x30\x85\x00\x00\x00\x00\x01", 7);
  framer.Feed(junk.data(), junk.size());
  FrameStatus st;
  Take(framer, &st);
  EXPECT_EQ(st, FrameStatus::kMalformed);
  const std::string good = Fixture("close.ber");
  // The framer does not resync after kMalformed. A complete good PDU is refused as well and is not
  // buffered.
  framer.Feed(good.data(), good.size());
  Take(framer, &st);
  EXPECT_EQ(st, FrameStatus::kMalformed);
  EXPECT_EQ(framer.Buffered(), 0u);
}

}  // namespace
