// Response parsers on responses captured from yaz-ztest (definite and indefinite lengths) and
// on responses built here for what yaz-ztest does not send.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zprobe/zclient.h"
#include "tests/support/process.h"

using namespace zprobe;

namespace {

using Bytes = std::vector<unsigned char>;

// Reads a captured response whole from the zprobe fixtures folder, as raw bytes for the parsers.
Bytes fixture(const std::string& name) {
  std::string s = kuvztest::ReadFile(kuvztest::FixturePath("zprobe/" + name));
  return Bytes(s.begin(), s.end());
}

// A view without a copy, so the vector must outlive the parse; a temporary such as sp(p.bytes())
// lives to the end of its statement, which is long enough.
std::span<const unsigned char> sp(const Bytes& b) { return {b.data(), b.size()}; }

// A tree under construction, encoded on demand.
struct Pdu {
  // The root of the tree, owned by the Pdu and freed with it; the add_ helpers hang children under
  // it, and bytes() encodes whatever has been added so far, so it is called last.
  BerDirectory* root;
  Pdu(unsigned tag) : root(initdir(tag, kContext, 8)) {}
  ~Pdu() { freedir(root); }
  Bytes bytes() { return bld_ber(root); }
};

BerDirectory* text(BerDirectory* parent, unsigned tag, unsigned cls, const char* s) {
  // The length comes from strlen, so no terminator is encoded, and an empty string gives a
  // zero-length element.
  return add_prim(parent, tag, cls, s, static_cast<long>(std::strlen(s)));
}

void diag(BerDirectory* parent, int32_t condition, const char* addinfo) {
  // A universal SEQUENCE (16) holding an OBJECT IDENTIFIER, an INTEGER condition and a
  // VisibleString (26) addinfo, in that order; each caller wraps it in the context tags of the
  // place where the diagnostic stands.
  BerDirectory* d = add_cons(parent, 16, kUniversal);
  add_oid(d, 6, kUniversal, "1.2.840.10003.4.1");
  add_int32(d, 2, kUniversal, condition);
  text(d, 26, kUniversal, addinfo);
}

}  // namespace

TEST(ZResponseTest, InitResponseFromYazZtest) {
  std::optional<ZInitResponse> r = zinitresp(sp(fixture("init-response.ber")));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->result);
  EXPECT_GE(r->options.size(), 8u);
  EXPECT_EQ(r->options.substr(0, 8), "yynnnnny");
  EXPECT_EQ(r->preferred_message_size, 16384);
  EXPECT_EQ(r->exceptional_record_size, 500000);
  EXPECT_EQ(r->reason, 0);
  EXPECT_TRUE(r->databases.empty());
}

TEST(ZResponseTest, InitResponseUserInformation) {
  Pdu p(21);
  int32_t ref = 77;
  // The reference id goes in as the four raw bytes of ref, and the parse must give back 77.
  add_prim(p.root, 2, kContext, &ref, 4);
  add_bits(p.root, 4, kContext, "yynnnnny");
  // A [12] of 0 is what makes result false below.
  add_int32(p.root, 12, kContext, 0);
  // [11] holds an EXTERNAL (universal 8) whose OID selects the user-information reader; its [0]
  // wraps the SEQUENCE of fields.
  BerDirectory* ext = add_cons(add_cons(p.root, 11, kContext), 8, kUniversal);
  add_oid(ext, 6, kUniversal, kOidUxtaUserInfo);
  BerDirectory* seq = add_cons(add_cons(ext, 0, kContext), 16, kUniversal);
  // [1] as text becomes the message, [3] wrapping an [1] INTEGER becomes the reason (2), and the
  // [16] list gives the databases in order.
  text(seq, 1, kContext, "Welcome");
  add_int32(add_cons(seq, 3, kContext), 1, kContext, 2);
  BerDirectory* names = add_cons(seq, 16, kContext);
  text(names, 26, kUniversal, "BOOKS");
  text(names, 26, kUniversal, "SERIALS");
  // [9] has no field to land in; the expectations show that it adds nothing to the message or to
  // the databases.
  text(seq, 9, kContext, "skipped");
  std::optional<ZInitResponse> r = zinitresp(sp(p.bytes()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reference_id, 77);
  EXPECT_FALSE(r->result);
  EXPECT_EQ(r->message, "Welcome");
  EXPECT_EQ(r->reason, 2);
  EXPECT_EQ(r->databases, (std::vector<std::string>{"BOOKS", "SERIALS"}));

  // The registered form of a refusal: failReason a BOOLEAN, the code [1] and the text [2].
  Pdu f(21);
  add_int32(f.root, 12, kContext, 0);
  BerDirectory* fext = add_cons(add_cons(f.root, 11, kContext), 8, kUniversal);
  add_oid(fext, 6, kUniversal, kOidUxtaUserInfo);
  BerDirectory* fseq = add_cons(add_cons(fext, 0, kContext), 16, kUniversal);
  static const unsigned char yes = 0xFF;
  // 0xFF encodes a BER BOOLEAN TRUE for [3].
  add_prim(fseq, 3, kContext, &yes, 1);
  // Here [1] is an INTEGER, not text: the expectations show it is read as the reason (5), while
  // the message stays empty.
  add_int32(fseq, 1, kContext, 5);
  text(fseq, 2, kContext, "No KUV database server could be reached");
  r = zinitresp(sp(f.bytes()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->failed);
  EXPECT_EQ(r->reason, 5);
  EXPECT_EQ(r->fail_text, "No KUV database server could be reached");
  EXPECT_EQ(r->message, "");

  // Another OID: the user information is not ours and is left alone.
  Pdu q(21);
  BerDirectory* ext2 = add_cons(add_cons(q.root, 11, kContext), 8, kUniversal);
  // The same shape as the first case but with a foreign OID, so the [1] text "other" must not
  // become the message.
  add_oid(ext2, 6, kUniversal, "1.2.3");
  text(add_cons(add_cons(ext2, 0, kContext), 16, kUniversal), 1, kContext, "other");
  r = zinitresp(sp(q.bytes()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->message, "");
}

TEST(ZResponseTest, SearchResponsesFromYazZtest) {
  std::optional<ZSearchResponse> r = zsearchresp(sp(fixture("search.ber")));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->status);
  EXPECT_EQ(r->result_count, 4);
  // search.ber carries a count of 4 and no records.
  EXPECT_TRUE(r->records.records.empty());

  r = zsearchresp(sp(fixture("search-nodb.ber")));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->status);
  // When the status is false, the diagnostic comes back in the records part of the search
  // response.
  ASSERT_TRUE(r->records.diag.present);
  EXPECT_EQ(r->records.diag.condition, 109);
  EXPECT_EQ(r->records.diag.addinfo, "None Chosen");

  r = zsearchresp(sp(fixture("search-piggyback.ber")));  // indefinite lengths
  ASSERT_TRUE(r);
  EXPECT_EQ(r->result_count, 14);
  EXPECT_EQ(r->records.returned, 2);
  EXPECT_EQ(r->records.syntax, kOidUsmarc);
  ASSERT_EQ(r->records.records.size(), 2u);
  for (const ZRecord& rec : r->records.records) {
    EXPECT_TRUE(rec.present);
    ASSERT_GT(rec.bytes.size(), 24u);
    // A MARC record starts with a 24-byte leader whose first five digits give the record's whole
    // length, so each record must be longer than the leader and must match its stated length.
    EXPECT_EQ(std::stoul(rec.bytes.substr(0, 5)), rec.bytes.size());  // the leader's length
  }
  // A search response given to the present parser is refused rather than misread.
  EXPECT_FALSE(zpresentresp(sp(fixture("search.ber"))));
}

TEST(ZResponseTest, PresentResponsesFromYazZtest) {
  std::optional<ZPresentResponse> r = zpresentresp(sp(fixture("present-marc.ber")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->records.returned, 1);
  EXPECT_EQ(r->records.present_status, 0);
  ASSERT_EQ(r->records.records.size(), 1u);
  EXPECT_EQ(r->records.records[0].bytes.size(), 366u);
  // The leader's "00366" agrees with the 366 bytes received.
  EXPECT_EQ(r->records.records[0].bytes.substr(0, 5), "00366");

  r = zpresentresp(sp(fixture("present-sutrs.ber")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->records.syntax, kOidSutrs);
  ASSERT_EQ(r->records.records.size(), 3u);
  // Single-ASN1-type records come back as BER: here a GeneralString.
  const std::string& b = r->records.records[2].bytes;
  // A two-byte header comes before the 36 characters of text.
  EXPECT_EQ(b, std::string("\x1B\x24", 2) + "This is dummy SUTRS record number 3\n");

  r = zpresentresp(sp(fixture("present-diag.ber")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->records.present_status, 5);
  EXPECT_EQ(r->records.diag.condition, 30);
  // A present response that carries only a diagnostic names no record syntax.
  EXPECT_TRUE(r->records.syntax.empty());
}

TEST(ZResponseTest, RecordForms) {
  Pdu p(25);
  // A [24] of 4, and four records follow in [28].
  add_int32(p.root, 24, kContext, 4);
  BerDirectory* recs = add_cons(p.root, 28, kContext);
  // 1: octet-aligned in constructed segments, with a database name before it.
  BerDirectory* npr = add_cons(recs, 16, kUniversal);
  text(npr, 0, kContext, "Default");
  // [1] and then [1] lead to the EXTERNAL holding the record; its [1] is the octet-aligned choice,
  // built here from two OCTET STRING segments that the parser joins into "abcd".
  BerDirectory* ext = add_cons(add_cons(add_cons(npr, 1, kContext), 1, kContext), 8, kUniversal);
  add_oid(ext, 6, kUniversal, kOidUsmarc);
  BerDirectory* segs = add_cons(ext, 1, kContext);
  text(segs, 4, kUniversal, "ab");
  text(segs, 4, kUniversal, "cd");
  // 2: a surrogate diagnostic.
  diag(add_cons(add_cons(add_cons(recs, 16, kUniversal), 1, kContext), 2, kContext), 14, "bad");
  // 3: an EXTERNAL with an illegal encoding choice.
  BerDirectory* ext3 = add_cons(add_cons(add_cons(add_cons(recs, 16, kUniversal), 1, kContext), 1, kContext), 8, kUniversal);
  // This bad record must come back as not present without failing the whole response.
  add_prim(ext3, 2, kContext, "\x00\xFF", 2);
  // 4: a record that is something else altogether.
  add_cons(add_cons(add_cons(recs, 16, kUniversal), 1, kContext), 5, kContext);
  std::optional<ZPresentResponse> r = zpresentresp(sp(p.bytes()));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->records.records.size(), 4u);
  EXPECT_TRUE(r->records.records[0].present);
  EXPECT_EQ(r->records.records[0].bytes, "abcd");
  // The response's syntax is taken from the only record that carries an OID.
  EXPECT_EQ(r->records.syntax, kOidUsmarc);
  EXPECT_FALSE(r->records.records[1].present);
  EXPECT_EQ(r->records.records[1].diag.condition, 14);
  EXPECT_EQ(r->records.records[1].diag.addinfo, "bad");
  EXPECT_FALSE(r->records.records[2].present);
  EXPECT_FALSE(r->records.records[3].present);

  // Records that are not NamePlusRecord sequences make the whole response unreadable.
  Pdu bad(25);
  // A universal INTEGER stands where a NamePlusRecord SEQUENCE should be.
  add_int32(add_cons(bad.root, 28, kContext), 2, kUniversal, 1);
  EXPECT_FALSE(zpresentresp(sp(bad.bytes())));
}

TEST(ZResponseTest, ScanResponses) {
  std::optional<ZScanResponse> r = zscanresp(sp(fixture("scan.ber")));  // indefinite lengths
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries_returned, 11);
  ASSERT_EQ(r->terms.size(), 11u);
  // yaz-ztest sends the occurrence count as [2] IMPLICIT INTEGER (the 1995 form).
  EXPECT_EQ(r->terms[0].term, "APPLE");
  EXPECT_EQ(r->terms[0].occurrences, 3);
  EXPECT_EQ(r->terms[10].term, "JAGUAR");
  EXPECT_EQ(r->terms[10].occurrences, 2);

  r = zscanresp(sp(fixture("scan-end.ber")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 5);
  // scan-end.ber gives status 5 and no terms at all.
  EXPECT_TRUE(r->terms.empty());

  // The older form (a plain INTEGER), surrogate diagnostics as entries, and non-surrogate
  // diagnostics.
  Pdu p(36);
  // The [4] of 1 is the scan status checked below; the [5] of 3 is not checked.
  add_int32(p.root, 4, kContext, 1);
  add_int32(p.root, 5, kContext, 3);
  BerDirectory* lists = add_cons(p.root, 7, kContext);
  BerDirectory* entries = add_cons(lists, 1, kContext);
  // A term info holds the [45] term text and, as a plain universal INTEGER (2), the occurrence
  // count 12.
  BerDirectory* ti = add_cons(entries, 1, kContext);
  text(ti, 45, kContext, "cat");
  add_int32(ti, 2, kUniversal, 12);
  // A surrogate diagnostic entry becomes a term whose text is its condition's message: 103 gives
  // "Gave in this direction" with occurrences -1, and 100 gives "No more terms in this direction".
  diag(add_cons(entries, 2, kContext), 103, "");
  diag(add_cons(entries, 2, kContext), 100, "");
  add_cons(entries, 2, kContext);  // no diagnostic inside: no term
  // A [2] placed directly under [7], outside the entries, is the non-surrogate diagnostic that
  // lands in r->diag.
  diag(add_cons(lists, 2, kContext), 205, "step");
  r = zscanresp(sp(p.bytes()));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 1);
  // There are four entries but only three terms, because the empty [2] gives none.
  ASSERT_EQ(r->terms.size(), 3u);
  EXPECT_EQ(r->terms[0].term, "cat");
  EXPECT_EQ(r->terms[0].occurrences, 12);
  EXPECT_EQ(r->terms[1].term, "Gave in this direction");
  EXPECT_EQ(r->terms[1].occurrences, -1);
  EXPECT_EQ(r->terms[2].term, "No more terms in this direction");
  EXPECT_EQ(r->diag.condition, 205);
  EXPECT_EQ(r->diag.addinfo, "step");
}

TEST(ZResponseTest, KindsAndDamagedResponses) {
  // The kind numbers follow the fixtures: 2 for init, 3 for search, 4 for present and 5 for scan.
  EXPECT_EQ(zpdukind(sp(fixture("init-response.ber"))), 2);
  EXPECT_EQ(zpdukind(sp(fixture("search.ber"))), 3);
  EXPECT_EQ(zpdukind(sp(fixture("present-marc.ber"))), 4);
  EXPECT_EQ(zpdukind(sp(fixture("scan.ber"))), 5);
  for (const char* oid : {"1.2.840.10003.9.4", "1.2.840.10003.9.1000.17.1", "1.2.3"}) {
    Pdu es(47);
    // A [47] with an OID in [5], where the kind depends on the OID.
    add_oid(add_cons(es.root, 5, kContext), 6, kUniversal, oid);
    Bytes b = es.bytes();
    // Traced: "1.2.3" gives 1; "1.2.840.10003.9.1000.17.1" has 25 characters, more than 20, so 6;
    // "1.2.840.10003.9.4" has 17, so 7.
    EXPECT_EQ(zpdukind(sp(b)), std::string(oid) == "1.2.3" ? 1 : std::string(oid).size() > 20 ? 6 : 7);
  }
  EXPECT_EQ(zresponse(sp(fixture("scan.ber"))).kind, 5);
  EXPECT_TRUE(zresponse(sp(fixture("search.ber"))).search);
  // An empty SEQUENCE is recognised as no known response and gives kind 1, as the unknown OID does
  // above.
  EXPECT_EQ(zresponse(sp(Bytes{0x30, 0x00})).kind, 1);

  // Every cut and every flipped byte of every captured response: parsers answer or refuse,
  // never read outside the bytes (the sanitizers watch).
  for (const char* name : {"init-response.ber", "search-piggyback.ber", "present-marc.ber",
                           "present-sutrs.ber", "scan.ber", "search-nodb.ber"}) {
    Bytes full = fixture(name);
    // Every prefix from 1 to size-1 bytes is tried; the results are ignored, since only a read
    // outside the bytes would fail here.
    for (size_t n = 1; n < full.size(); ++n) {
      Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
      zresponse(sp(cut));
    }
    for (size_t i = 0; i < full.size(); ++i) {
      Bytes flip = full;
      // XOR with 0xA5 always changes the byte, flipping four of its bits.
      flip[i] ^= 0xA5;
      ZResponse r = zresponse(sp(flip));
      // Records from a damaged response that still parses are also passed to zprintmarc, so the
      // MARC printer meets broken leaders and lengths too.
      if (r.present)
        for (const ZRecord& rec : r.present->records.records)
          zprintmarc(reinterpret_cast<const unsigned char*>(rec.bytes.data()), static_cast<long>(rec.bytes.size()), 75);
    }
  }
}
