/*
 * Exercises the BER directory library: trees built with initdir and the add_ functions are encoded
 * with bld_ber, parsed back with bld_dir, and checked as exact bytes, as hex_dir text dumps and as
 * round trips. The helpers turn spaced hex text into bytes, copy a node's content out, load
 * captured response fixtures and capture hex_dir output as a string. Pool owns one root made by
 * initdir and frees it with freedir at scope end; the tests never free child nodes on their own.
 * The streaming readers ber_complete, ber_elem_len and BerSkipper are checked against every prefix
 * of the fixtures and against pieces of many sizes.
 */
#include "zprobe/berdir.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/process.h"

using namespace zprobe;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads pairs of hex digits and skips spaces, so "00 C8" gives {0x00, 0xC8}. The loop needs two
// characters left, so a final lone digit is never read.
Bytes hex(const std::string& h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    // std::stoi on the two-character slice parses base 16; a pair that is not hex throws
    // std::invalid_argument, which fails the test.
    out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Copies the count bytes that the node's content pointer refers to, so comparisons see values
// rather than a pointer into the tree.
Bytes content(const BerDirectory* n) { return Bytes(n->content, n->content + n->count); }

// Callers assert that the bytes are not empty before parsing them.
Bytes fixture(const std::string& name) {
  std::string s = kuvztest::ReadFile(kuvztest::FixturePath("zprobe/" + name));
  return Bytes(s.begin(), s.end());
}

// Captured responses shared by three tests; each name is also printed in failure messages.
const char* const kFixtures[] = {"init-response.ber", "search.ber", "search-nodb.ber",
                                 "search-piggyback.ber", "present-marc.ber", "present-sutrs.ber",
                                 "present-diag.ber", "scan.ber", "scan-end.ber"};

// hex_dir writes to a FILE*, so open_memstream supplies a growing in-memory stream. buf and len
// are valid only after fclose, and the buffer is malloc'd, hence std::free.
std::string dump(const BerDirectory* n, int depth) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  hex_dir(n, depth, f);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

// Owns one tree: initdir makes the root (by default tag 16, universal, n 4) and the destructor
// hands it to freedir.
struct Pool {
  BerDirectory* root;
  explicit Pool(unsigned tag = 16, unsigned cls = kUniversal, int n = 4) : root(initdir(tag, cls, n)) {}
  ~Pool() { freedir(root); }
};

}  // namespace

// Each value must encode to the fewest bytes whose top bit still gives the right sign. 128 needs a
// leading 00 because 80 alone reads as -128, and -129 needs FF 7F because 7F alone is +127.
TEST(BerDirTest, IntegersAreMinimalTwosComplement) {
  struct Case {
    int32_t value;
    const char* bytes;
  } cases[] = {{0, "00"},          {127, "7F"},         {128, "00 80"},   {-1, "FF"},
               {-128, "80"},       {-129, "FF 7F"},     {65535, "00 FF FF"},
               {16384, "40 00"},   {INT32_MIN, "80 00 00 00"}, {INT32_MAX, "7F FF FF FF"}};
  Pool p;
  for (const Case& c : cases) {
    // dir_to_int must give the value back, so encoding and decoding are checked together.
    BerDirectory* n = add_int32(p.root, 2, kUniversal, c.value);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(content(n), hex(c.bytes)) << c.value;
    EXPECT_EQ(dir_to_int(n), c.value);
  }
  unsigned char byte = 200;
  // The expected bytes show a one-byte input taken as unsigned (200 stays positive, so 00 C8),
  // while the two-byte -2 stays negative and shrinks to the single byte FE.
  EXPECT_EQ(content(add_int(p.root, 2, kUniversal, &byte, 1)), hex("00 C8"));
  int16_t shortv = -2;
  EXPECT_EQ(content(add_int(p.root, 2, kUniversal, &shortv, 2)), hex("FE"));
  BerDirectory* n = add_int32(p.root, 2, kUniversal, 5);
  // set_int rewrites an existing primitive: 300 is 0x012C, so it takes two bytes.
  EXPECT_EQ(content(set_int(n, 300)), hex("01 2C"));
  EXPECT_EQ(set_int(p.root, 1), nullptr);  // constructed
  EXPECT_EQ(add_int32(n, 2, kUniversal, 1), nullptr);  // primitive parent
}

// The first two arcs share one subidentifier, 40 times the first plus the second, and every arc is
// written in base 128 with the high bit on each byte but its last. So 1.2 gives 42 = 2A, and 840 =
// 6×128+72 gives 86 48.
TEST(BerDirTest, ObjectIdentifiers) {
  Pool p;
  BerDirectory* marc = add_oid(p.root, 6, kUniversal, "1.2.840.10003.5.10");
  ASSERT_NE(marc, nullptr);
  EXPECT_EQ(content(marc), hex("2A 86 48 CE 13 05 0A"));
  // Each text must come back unchanged from oid_to_text, including first arcs of 0, 1 and 2, and
  // second arcs above 39 under first arc 2.
  for (const char* oid : {"1.2.840.10003.5.10", "0.0", "0.39", "1.39.7", "2.0", "2.39", "2.40",
                          "2.999.3", "2.100000.1", "1.2.840.10003.9.1000.17.1",
                          "1.3.6.1.4.1.72057594037927935"}) {
    BerDirectory* n = add_oid(p.root, 6, kUniversal, oid);
    ASSERT_NE(n, nullptr) << oid;
    ASSERT_NE(oid_to_text(n), nullptr) << oid;
    EXPECT_STREQ(oid_to_text(n), oid);
  }
  // 2.999 gives 2×40+999 = 1079 = 8×128+55, hence 88 37, then 03 for the last arc.
  EXPECT_EQ(content(add_oid(p.root, 6, kUniversal, "2.999.3")), hex("88 37 03"));
  // Built so that its encoded contents are too long for add_oid, which must then return nullptr.
  std::string long_oid = "1.2";
  for (int i = 0; i < 30; ++i) long_oid += ".1000000";  // 3 bytes each: past 90
  for (const char* bad : {"", "x.1", "1", "1.", "1..2", "3.1", "1.40", ".1.2", "1.2a",
                          long_oid.c_str()})
    EXPECT_EQ(add_oid(p.root, 6, kUniversal, bad), nullptr) << bad;
  // Contents that no dotted text can come from.
  Bytes cut = hex("2A 86"), huge = hex("81 81 81 81 81 81 81 81 81 81 01");
  // 2A 86 ends on a byte with its continuation bit set, and the second value has ten continuation
  // bytes; the test expects nullptr for both, as for a constructed node.
  EXPECT_EQ(oid_to_text(add_prim(p.root, 6, kUniversal, cut.data(), 2)), nullptr);
  EXPECT_EQ(oid_to_text(add_prim(p.root, 6, kUniversal, huge.data(), 11)), nullptr);
  EXPECT_EQ(oid_to_text(p.root), nullptr);
}

// The first content byte counts the unused bits at the end. "yy" is two bits, leaving six unused
// (06), with the bits in C0. Ten bits need two bytes and leave six unused.
TEST(BerDirTest, BitStrings) {
  Pool p;
  struct Case {
    const char* text;
    const char* bytes;
    const char* back;
  } cases[] = {{"yynnnnny", "00 C1", "yynnnnny"},
               {"yy", "06 C0", "yy"},
               {"", "00", ""},
               {"tT1Yn0x", "01 F0", "yyyynnn"},
               {"ynnnnnnnny", "06 80 40", "ynnnnnnnny"}};
  // In "tT1Yn0x", t, T, 1 and Y read as set and n, 0 and x as clear. The seven bits therefore give
  // 01 F0 and read back as yyyynnn.
  for (const Case& c : cases) {
    BerDirectory* n = add_bits(p.root, 4, kContext, c.text);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(content(n), hex(c.bytes)) << c.text;
    EXPECT_STREQ(bits_to_yn(n), c.back);
  }
  Bytes bad = hex("09 FF");  // more unused bits than a byte has
  // A count of unused bits above 7 reads back as an empty string.
  EXPECT_STREQ(bits_to_yn(add_prim(p.root, 3, kContext, bad.data(), 2)), "");
}

// Tag numbers up to 30 fit in the first byte. From 31 on, its low five bits are all set and the
// number follows in base 128, so 130 gives 81 02. Constructed context class gives BF; primitive
// gives 9F.
TEST(BerDirTest, HighTagNumbersAndLongLengths) {
  struct Case {
    unsigned tag, cls;
    bool cons;
    const char* head;
  } cases[] = {{44, kContext, true, "BF 2C 00"},   {130, kContext, true, "BF 81 02 00"},
               {130, kContext, false, "9F 81 02 00"}, {30, kContext, false, "9E 00"},
               {31, kUniversal, false, "1F 1F 00"}, {16383, kPrivate, false, "DF FF 7F 00"},
               {65535, kApplication, false, "5F 83 FF 7F 00"}};
  // 16383 = 127×128+127 gives FF 7F, and 65535 = 3×16384+127×128+127 gives 83 FF 7F. Each root is
  // empty, so its length byte is 00.
  for (const Case& c : cases) {
    BerDirectory* root = initdir(c.tag, c.cls, 4);
    // cons is set directly so that one tag number can be encoded in both forms.
    root->cons = c.cons;
    EXPECT_EQ(bld_ber(root), hex(c.head)) << c.tag;
    freedir(root);
  }
  Pool p;
  std::string big(70000, 'x');
  // Only 200 bytes of big are used here. Lengths above 127 take 81 and one byte: the string's 200
  // is C8, and its parent's 3+200 = 203 is CB.
  add_prim(p.root, 4, kUniversal, big.data(), 200);
  Bytes enc = bld_ber(p.root);
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 6), hex("30 81 CB 04 81 C8"));
  // resetdir empties the root for reuse under the same Pool, so the second tree holds only the
  // 70000-byte string.
  resetdir(p.root, 16, kUniversal);
  add_prim(p.root, 4, kUniversal, big.data(), 70000);
  enc = bld_ber(p.root);
  // 70000 = 01 11 70 needs three length bytes (83). The parent holds 5+70000 = 70005 = 01 11 75.
  EXPECT_EQ(Bytes(enc.begin(), enc.begin() + 9), hex("30 83 01 11 75 04 83 01 11"));
  // On a whole encoding, ber_elem_len gives its full size, header included.
  EXPECT_EQ(ber_elem_len(enc.data(), static_cast<long>(enc.size())), static_cast<long>(enc.size()));
}

TEST(BerDirTest, BuildEncodeParseRoundTrip) {
  // A tree with every length form, high tags, empty and nested elements, in a pool of
  // two-node blocks so that it grows many times.
  BerDirectory* root = initdir(22, kContext, 2);
  std::string text(300, 'a');
  // Tags are the length mod 31, all below 31: 0, 1, 3, 4, 7, 8 and 21.
  for (long len : {0L, 1L, 127L, 128L, 255L, 256L, 300L})
    add_prim(root, static_cast<unsigned>(len % 31), kContext, text.data(), len);
  BerDirectory* seq = add_cons(root, 16, kUniversal);
  add_int32(seq, 120, kContext, 1003);
  add_oid(seq, 6, kUniversal, "1.2.840.10003.3.1");
  BerDirectory* deep = seq;
  // Forty nested constructed nodes with tags 0, 7, … 273, so one-byte and high tag forms sit
  // inside each other.
  for (int i = 0; i < 40; ++i) deep = add_cons(deep, static_cast<unsigned>(i * 7), kContext);
  add_bits(deep, 3, kApplication, "yny");
  add_cons(root, 5000, kPrivate);

  Bytes enc = bld_ber(root);
  // The parsed tree uses a block size of 3, unlike the source's 2.
  BerDirectory* back = newdir(3);
  ASSERT_TRUE(bld_dir(enc.data(), static_cast<long>(enc.size()), back));
  // Re-encoding the parsed tree must give the same bytes, and its dump must match the source's
  // node for node.
  EXPECT_EQ(bld_ber(back), enc);
  EXPECT_EQ(dump(back, 0), dump(root, 0));
  freedir(back);
  freedir(root);
}

TEST(BerDirTest, CapturedResponsesRoundTripAndIndefiniteLengths) {
  for (const char* name : kFixtures) {
    Bytes pdu = fixture(name);
    ASSERT_FALSE(pdu.empty()) << name;
    BerDirectory* dir = newdir(20);
    ASSERT_TRUE(bld_dir(pdu.data(), static_cast<long>(pdu.size()), dir)) << name;
    // Fixtures may use indefinite lengths, while bld_ber writes definite ones. So the second parse
    // is compared with the first rather than with the raw capture.
    Bytes definite = bld_ber(dir);
    BerDirectory* again = newdir(20);
    ASSERT_TRUE(bld_dir(definite.data(), static_cast<long>(definite.size()), again)) << name;
    EXPECT_EQ(dump(again, 0), dump(dir, 0)) << name;
    EXPECT_EQ(bld_ber(again), definite) << name;
    freedir(again);
    freedir(dir);
  }
  // An indefinite element's content length leaves out its end-of-contents.
  Bytes indef = hex("30 80 02 01 05 A1 80 04 00 00 00 00 00");
  Pool p;
  ASSERT_TRUE(bld_dir(indef.data(), static_cast<long>(indef.size()), p.root));
  EXPECT_EQ(p.root->count, 2);
  EXPECT_EQ(p.root->enclen, 9);
  EXPECT_EQ(p.root->child->next->enclen, 2);
  // Re-encoding gives the definite lengths 07 and 02.
  EXPECT_EQ(bld_ber(p.root), hex("30 07 02 01 05 A1 02 04 00"));
}

TEST(BerDirTest, ParserStaysInsideTheData) {
  struct Case {
    const char* bytes;
    bool ok;
    long children;
  } cases[] = {
      {"30 03 02 01 05", true, 1},
      {"30 03 02 01 05 FF FF", true, 1},     // bytes after the element are not its own
      {"30 04 02 01 05", false, 0},          // length beyond the data
      {"30 02 02 01 05", false, 0},          // a child runs past its parent
      {"30 03 02 05 05", false, 0},          // a child's length past its parent
      {"30 80 02 01 05", true, 1},           // indefinite without end: ends at the data's end
      {"30 80 30 80 02 01 05 00 00", true, 1},
      {"30 80 02 01 05 00", false, 0},       // a lone byte is no element
      {"04 80 00 00", false, 0},             // a primitive cannot be indefinite
      {"30 85 00 00 00 00 01", false, 0},    // five length bytes
      {"30 84 FF FF FF FF 00", false, 0},
      {"3F", false, 0},                      // tag cut off
      {"3F 81", false, 0},
      {"3F 84 80 80 00 00", false, 0},       // tag beyond 16 bits
      {"30", false, 0},
      {"30 81", false, 0},
  };
  for (const Case& c : cases) {
    Bytes b = hex(c.bytes);
    // An exact-size heap copy, so that any read past the end is caught.
    auto* exact = new unsigned char[b.size()];
    std::copy(b.begin(), b.end(), exact);
    Pool p;
    // bld_dir's result must match the case. Child counts are checked only where parsing succeeds.
    EXPECT_EQ(bld_dir(exact, static_cast<long>(b.size()), p.root), c.ok) << c.bytes;
    if (c.ok) {
      EXPECT_EQ(p.root->count, c.children) << c.bytes;
    }
    delete[] exact;
  }
  // Nesting deeper than the parser accepts is refused, not followed down the stack.
  Bytes deep;
  // 5000 nested 30 80 headers with no contents. bld_dir must return false, and ber_complete
  // reports -2, its value for input that can never become a valid element.
  for (int i = 0; i < 5000; ++i) deep.insert(deep.end(), {0x30, 0x80});
  Pool p;
  EXPECT_FALSE(bld_dir(deep.data(), static_cast<long>(deep.size()), p.root));
  long needed;
  EXPECT_FALSE(ber_complete(deep.data(), static_cast<long>(deep.size()), &needed));
  EXPECT_EQ(needed, -2);
}

TEST(BerDirTest, CompleteOnEveryPrefix) {
  for (const char* name : kFixtures) {
    Bytes pdu = fixture(name);
    long n = static_cast<long>(pdu.size());
    // ber_indefinite tells whether the top header uses 80. For such PDUs the missing byte count is
    // unknown, so -1 is expected.
    bool definite = !ber_indefinite(pdu.data(), n);
    long needed = 0;
    for (long i = 1; i < n; ++i) {
      ASSERT_FALSE(ber_complete(pdu.data(), i, &needed)) << name << " " << i;
      long elem = ber_elem_len(pdu.data(), i);
      // When the prefix holds a whole definite header (ber_elem_len > 0), needed is the count of
      // bytes still missing, n − i; otherwise it is -1.
      long expected = definite && elem > 0 ? n - i : -1;
      EXPECT_EQ(needed, expected) << name << " " << i;
    }
    EXPECT_TRUE(ber_complete(pdu.data(), n, &needed)) << name;
    // On success, needed is the element's full length, not a remainder.
    EXPECT_EQ(needed, n);
    // Bytes of a following PDU must change neither the result nor the length.
    pdu.insert(pdu.end(), {0xB5, 0x00});  // the start of the next PDU
    EXPECT_TRUE(ber_complete(pdu.data(), n + 2, &needed));
    EXPECT_EQ(needed, n);
  }
  // The header 30 08 promises 10 bytes; with 3 present, 7 are missing.
  Bytes ten = hex("30 08 02 01 01 02 01 02 05 00");
  long needed;
  EXPECT_FALSE(ber_complete(ten.data(), 3, &needed));
  EXPECT_EQ(needed, 7);
  // 85 asks for five length bytes, which ber_complete treats as invalid (-2) even before they
  // arrive.
  Bytes bad = hex("30 85 01");
  EXPECT_FALSE(ber_complete(bad.data(), 3, &needed));
  EXPECT_EQ(needed, -2);
  // A primitive with the 80 length is invalid to ber_complete, as it is to bld_dir.
  Bytes prim_indef = hex("04 80 00 00");
  EXPECT_FALSE(ber_complete(prim_indef.data(), 4, &needed));
  EXPECT_EQ(needed, -2);
}

TEST(BerDirTest, TagAndLengthReaders) {
  unsigned tag = 0;
  long len = 0;
  Bytes t = hex("BF 81 02");
  // ber_tag returns the number of header bytes used: BF 81 02 is three bytes for tag 130. With
  // only two bytes the tag is incomplete, and 0 comes back.
  EXPECT_EQ(ber_tag(t.data(), 3, &tag), 3);
  EXPECT_EQ(tag, 130u);
  EXPECT_EQ(ber_tag(t.data(), 2, &tag), 0);
  Bytes l = hex("82 01 00");
  // ber_len has the same contract: 82 01 00 is two length bytes giving 256, and 0 comes back when
  // they are cut. The five-byte form gives -1, and 80 sets the length to -1.
  EXPECT_EQ(ber_len(&len, l.data(), 3), 3);
  EXPECT_EQ(len, 256);
  EXPECT_EQ(ber_len(&len, l.data(), 2), 0);
  Bytes indef = hex("80");
  EXPECT_EQ(ber_len(&len, indef.data(), 1), 1);
  EXPECT_EQ(len, -1);
  Bytes five = hex("85 00 00 00 00 00");
  EXPECT_EQ(ber_len(&len, five.data(), 6), -1);
  Bytes a = hex("30 80"), b = hex("30 02"), c = hex("3F 81");
  EXPECT_TRUE(ber_indefinite(a.data(), 2));
  EXPECT_FALSE(ber_indefinite(b.data(), 2));
  EXPECT_TRUE(ber_indefinite(c.data(), 2));  // header not complete yet
}

TEST(BerDirTest, SkipperFindsTheEndInAnyPieces) {
  for (const char* name : kFixtures) {
    Bytes pdu = fixture(name);
    Bytes stream = pdu;
    // These bytes stand for a following PDU that the skipper must not consume.
    stream.insert(stream.end(), {0xB7, 0x03, 0x97, 0x01, 0x00});  // the next PDU
    for (long piece : {1L, 2L, 3L, 7L, 64L, 100000L}) {
      BerSkipper s;
      long pos = 0;
      // feed returns how many bytes it took. Every piece size, from one byte to the whole stream,
      // must stop the skipper exactly at the PDU's end.
      while (!s.done() && !s.bad() && pos < static_cast<long>(stream.size())) {
        long n = std::min(piece, static_cast<long>(stream.size()) - pos);
        pos += s.feed(stream.data() + pos, n);
      }
      EXPECT_TRUE(s.done()) << name << " " << piece;
      EXPECT_EQ(pos, static_cast<long>(pdu.size())) << name << " " << piece;
    }
  }
  BerSkipper bad;
  // The inner 30 05 claims 5 bytes, but its parent 30 03 has only 3.
  Bytes b = hex("30 03 30 05 00 00 00 00 00");  // inner element longer than its parent
  bad.feed(b.data(), static_cast<long>(b.size()));
  EXPECT_TRUE(bad.bad());
  // A header that straddles its parent's end (found by the fuzzer) is bad, never an end.
  BerSkipper straddle;
  Bytes c = hex("30 03 05 00 00 00");
  straddle.feed(c.data(), static_cast<long>(c.size()));
  EXPECT_TRUE(straddle.bad());
  EXPECT_FALSE(straddle.done());
  BerSkipper eoc;
  Bytes d = hex("30 05 24 80 04 00 00 00");  // the end-of-contents crosses the parent's end
  eoc.feed(d.data(), static_cast<long>(d.size()));
  EXPECT_TRUE(eoc.bad());
  // Only the two zero bytes end an indefinite element; 00 81 00 is an element of its own.
  Bytes e = hex("30 80 00 81 00 00 00 FF");
  BerSkipper zero;
  // 30 80, then 00 81 00 (tag 0 with a long-form length of 0), then 00 00, make 2+3+2 = 7 bytes.
  // FF is left unread.
  EXPECT_EQ(zero.feed(e.data(), static_cast<long>(e.size())), 7);
  EXPECT_TRUE(zero.done());
  long needed;
  // ber_complete agrees with the skipper on the same bytes.
  EXPECT_TRUE(ber_complete(e.data(), static_cast<long>(e.size()), &needed));
  EXPECT_EQ(needed, 7);
}

TEST(BerDirTest, HexDirLayout) {
  Pool p(20, kContext);
  // The data row shows printable bytes as themselves and others as '.'. Below it come the high
  // nibbles 4, 6, 0 and the low nibbles 1, 2, 1 of 41 62 01.
  add_prim(p.root, 111, kContext, "Ab\x01", 3);
  // A primitive with no content prints data=NONE.
  add_prim(p.root, 4, kContext, nullptr, 0);
  add_cons(add_cons(p.root, 7, kContext), 26, kUniversal);
  EXPECT_EQ(dump(p.root, 0),
            "tag=20, Class=2, form=1, count=3\n"
            "  tag=111, Class=2, form=0, count=3\n"
            "  data=Ab.\n"
            "       460\n"
            "       121\n"
            "  tag=4, Class=2, form=0, count=0\n"
            "  data=NONE\n"
            "  tag=7, Class=2, form=1, count=1\n"
            "    tag=26, Class=0, form=1, count=0\n");
  // A null tree prints a message instead of a dump.
  EXPECT_EQ(dump(nullptr, 0), "hex_dir passed a NULL directory pointer\n");
  // Rows are 70 - 2 x depth bytes wide; at depth 120 the tree is drawn as at depth 99.
  Pool q(4, kUniversal);
  std::string data(70, 'z');
  BerDirectory* prim = add_prim(q.root, 4, kUniversal, data.data(), 70);
  auto first_row = [&](int depth) {
    std::string d = dump(prim, depth);
    size_t at = d.find("data=");
    return d.substr(at, d.find('\n', at) - at);
  };
  // At depth 10 the first row holds 50 of the 70 bytes; at depth 99 it holds 64.
  EXPECT_EQ(first_row(10), "data=" + std::string(50, 'z'));
  EXPECT_EQ(first_row(99), "data=" + std::string(64, 'z'));
  EXPECT_EQ(dump(prim, 120), dump(prim, 99));
}

TEST(BerDirTest, TreeEditing) {
  Pool p(1, kContext, 3);
  BerDirectory* a = add_cons(p.root, 10, kContext);
  add_int32(a, 1, kContext, 1);
  BerDirectory* b = add_cons(p.root, 11, kContext);
  EXPECT_TRUE(has_child(p.root, 11, kContext));
  EXPECT_FALSE(has_child(p.root, 11, kUniversal));
  // insert_cons adds a constructed node before b among its siblings, which is why AC comes before
  // AB in the encoding.
  ASSERT_NE(insert_cons(b, 12, kContext), nullptr);
  EXPECT_EQ(bld_ber(p.root), hex("A1 09 AA 03 81 01 01 AC 00 AB 00"));
  EXPECT_EQ(insert_cons(p.root, 1, kContext), nullptr);  // a root has no siblings
  // The expected bytes show the new 30 holding a and both siblings after it, so the root keeps one
  // child.
  ASSERT_NE(wrapdir(a, 16, kUniversal), nullptr);
  EXPECT_EQ(bld_ber(p.root), hex("A1 0B 30 09 AA 03 81 01 01 AC 00 AB 00"));

  // Merge: children of the same tag join the earlier one, recursively.
  Pool t(1, kContext), s(2, kContext);
  BerDirectory* t5 = add_cons(t.root, 5, kContext);
  add_int32(t5, 1, kContext, 1);
  BerDirectory* s5 = add_cons(s.root, 5, kContext);
  add_int32(s5, 2, kContext, 2);
  add_int32(s.root, 3, kContext, 3);
  // The two tag-5 children merge recursively: 82 01 02 joins 81 01 01 under A5. The tag-3 child is
  // appended, which gives the count of 2.
  EXPECT_TRUE(dmrgdir(t.root, s.root));
  EXPECT_EQ(t.root->count, 2);
  EXPECT_EQ(bld_ber(t.root), hex("A1 0B A5 06 81 01 01 82 01 02 83 01 03"));
  // dmrgdir reports its failure on stdout, so the output is captured to check the message.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(dmrgdir(t.root, s.root));  // the source has no children left
  EXPECT_NE(testing::internal::GetCapturedStdout().find("NO merge done"), std::string::npos);

  // Copies are context-class and keep their own integer contents.
  Pool c(9, kContext);
  Pool src(16, kUniversal);
  add_int32(src.root, 2, kUniversal, 300);
  add_cons(src.root, 16, kUniversal);
  // The copy goes under c.root with every node in context class: 30 becomes B0, and the INTEGER's
  // 02 becomes 82.
  ASSERT_NE(copydir(src.root, c.root), nullptr);
  resetdir(src.root, 16, kUniversal);
  add_int32(src.root, 2, kUniversal, 7);  // takes the node the copied integer was in
  // The copied integer still reads 300 (01 2C) after src's node was reused for 7.
  EXPECT_EQ(bld_ber(c.root), hex("A9 08 B0 06 82 02 01 2C B0 00"));
  testing::internal::CaptureStdout();
  // A null source gives nullptr and a message on stdout.
  EXPECT_EQ(copydir(nullptr, c.root), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\ncopydir passed a NULL pointer\n");
}
