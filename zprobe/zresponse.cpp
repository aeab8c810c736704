// Parsers of the response PDUs the test client reads (Init, Search, Present, Scan) into plain
// records. Every element is looked for by tag and class; what is not expected is skipped.
#include <cstring>
#include <memory>

#include "zprobe/zclient.h"

namespace zprobe {

namespace {

// The node count handed to newdir for the root directory that each Tree allocates.
constexpr int kPoolNodes = 64;

// Owns one directory for the length of a single parse and frees it in its destructor, so pointers
// into the tree are valid only while the Tree lives; the parsers copy out what they need before
// returning.
struct Tree {
  BerDirectory* root = newdir(kPoolNodes);
  ~Tree() { freedir(root); }
  // Fails when newdir gave no root, the PDU is empty, or bld_dir rejects the bytes; only a
  // successfully built tree is traced.
  bool parse(std::span<const unsigned char> pdu) {
    if (!root || pdu.empty() || !bld_dir(pdu.data(), static_cast<long>(pdu.size()), root))
      return false;
    ztrace_dir(root);
    return true;
  }
};

// Gives an empty string for a null, constructed or content-less node; otherwise copies exactly
// `count` bytes, so embedded zero bytes are kept.
std::string text_of(const BerDirectory* n) {
  if (!n || n->cons || !n->content) return {};
  return std::string(reinterpret_cast<const char*>(n->content), static_cast<size_t>(n->count));
}

// Reference ids travel as the four bytes of a number as the origin stores it.
int32_t reference_of(const BerDirectory* n) {
  // Any node that is constructed or not exactly four bytes long yields 0; the bytes are copied
  // with no byte-order conversion.
  int32_t v = 0;
  if (n && !n->cons && n->count == 4) std::memcpy(&v, n->content, 4);
  return v;
}

// Precondition: `n` must not be null, since it is dereferenced unchecked.
bool is(const BerDirectory* n, unsigned tag, unsigned cls) { return n->tag == tag && n->cls == cls; }

// The content of an OCTET STRING, primitive or built of constructed segments.
bool octets(const BerDirectory* n, std::string* out, int depth = 0) {
  if (!n->cons) {
    if (n->content) out->append(reinterpret_cast<const char*>(n->content), static_cast<size_t>(n->count));
    return true;
  }
  // Constructed segments are followed down to depth 8; a constructed segment one level deeper
  // fails the whole string, and bytes already appended stay in `out`.
  if (depth > 8) return false;
  for (const BerDirectory* c = n->child; c; c = c->next)
    if (!octets(c, out, depth + 1)) return false;
  return true;
}

// DefaultDiagFormat: diagnostic set OID, condition, additional information.
void diag_format(const BerDirectory* seq, ZDiag* d) {
  // Set before the loop, so even a null or empty sequence yields a present diagnostic with default
  // fields.
  d->present = true;
  for (const BerDirectory* c = seq ? seq->child : nullptr; c; c = c->next) {
    // A repeated INTEGER or text element overwrites the earlier one, so the last one wins.
    if (is(c, 2, kUniversal)) d->condition = dir_to_int(c);
    else if ((is(c, 26, kUniversal) || is(c, 27, kUniversal)) && !c->cons) d->addinfo = text_of(c);
  }
}

// Dispatches one context-tagged member of a Search or Present response; tags it does not know are
// ignored, and only an ill-formed record list returns false.
bool records_part(BerDirectory* n, ZRecords* recs) {
  if (is(n, 24, kContext)) {
    recs->returned = dir_to_int(n);
  } else if (is(n, 27, kContext)) {
    recs->present_status = dir_to_int(n);
  } else if (is(n, 28, kContext)) {
    for (BerDirectory* c = n->cons ? n->child : nullptr; c; c = c->next) {
      if (!is(c, 16, kUniversal) || !c->cons) {
        zlogf("Ill formed dataBaseOrSurDiagnostic\n");
        return false;
      }
      ZRecord r;
      // A record that fails to parse is still kept, marked not present, so the vector has one
      // entry per element of the list.
      if (!zrecord(c, &r)) r.present = false;
      // The first record that carries a syntax sets the syntax for the whole set; later records do
      // not change it.
      if (recs->syntax.empty() && !r.syntax.empty()) recs->syntax = r.syntax;
      recs->records.push_back(std::move(r));
    }
  } else if (is(n, 130, kContext)) {
    diag_format(n, &recs->diag);
  } else if (is(n, 205, kContext) && n->cons) {
    // multipleNonSurDiagnostics: each DiagRec in the default format; the first is `diag`.
    for (const BerDirectory* c = n->child; c; c = c->next) {
      if (!is(c, 16, kUniversal) || !c->cons) continue;
      ZDiag d;
      diag_format(c, &d);
      // The first diagnostic fills `diag` unless an earlier [130] already did; the rest go to
      // `more_diags` in wire order.
      if (!recs->diag.present) recs->diag = std::move(d);
      else recs->more_diags.push_back(std::move(d));
    }
  }
  return true;
}

bool expect(const Tree& t, unsigned tag, const char* missing) {
  // The root must be the expected context tag and constructed; Init passes no message, so a
  // mismatch there is silent.
  if (is(t.root, tag, kContext) && t.root->cons) return true;
  if (missing) zlogf("%s", missing);
  return false;
}

// The record inside an EXTERNAL: its syntax and its bytes.
bool external_record(BerDirectory* ext, ZRecord* out) {
  if (!ext || !is(ext, 8, kUniversal) || !ext->cons) {
    zlogf("Ill formed Record EXTERNAL\n");
    return false;
  }
  if (!ext->child) {
    zlogf("Nothing inside the Record EXTERNAL\n");
    return false;
  }
  // The OID sets the syntax, INTEGER and ObjectDescriptor elements are skipped, and the first
  // encoding choice ends the scan; any other element fails the record.
  for (BerDirectory* c = ext->child; c; c = c->next) {
    if (is(c, 6, kUniversal)) {
      const char* oid = oid_to_text(c);
      if (oid) out->syntax = oid;
    } else if (is(c, 2, kUniversal) || is(c, 7, kUniversal)) {
      continue;
    } else if (is(c, 0, kContext)) {
      if (!c->cons || !c->child) {
        zlogf("Illegal encoding choice in record!\n");
        return false;
      }
      // single-ASN1-type: the one child is re-encoded to BER and taken as the record's bytes.
      std::vector<unsigned char> ber = bld_ber(c->child);
      out->bytes.assign(ber.begin(), ber.end());
      out->present = true;
      return true;
    } else if (is(c, 1, kContext)) {
      // octet-aligned: primitive or segmented content is gathered by octets.
      if (!octets(c, &out->bytes)) {
        zlogf("Illegal encoding choice in record!\n");
        return false;
      }
      out->present = true;
      return true;
    } else {
      zlogf("Illegal encoding choice in record!\n");
      return false;
    }
  }
  zlogf("No encoding choice in record!\n");
  return false;
}

}  // namespace

bool zrecord(BerDirectory* npr, ZRecord* out) {
  *out = ZRecord{};
  for (BerDirectory* c = npr ? npr->child : nullptr; c; c = c->next) {
    // Database names are skipped; the first other member decides the outcome, and a list with
    // nothing else fails below.
    if (is(c, 0, kContext)) continue;  // database name
    if (!is(c, 1, kContext) || !c->cons) {
      zlogf("Unexpected sequence member in record!\n");
      return false;
    }
    BerDirectory* r = c->child;
    // [1] retrievalRecord holds an EXTERNAL; [2] holds a surrogate diagnostic.
    if (r && is(r, 1, kContext) && r->cons) return external_record(r->child, out);
    if (r && is(r, 2, kContext) && r->cons) {
      // If the child is not a SEQUENCE, diag_format gets null and only marks the diagnostic
      // present.
      diag_format(r->child && is(r->child, 16, kUniversal) ? r->child : nullptr, &out->diag);
      return true;
    }
    zlogf("Something other than retrievalRecord or surrogateDiagnostic in record!\n");
    return false;
  }
  zlogf("Something other than retrievalRecord or surrogateDiagnostic in record!\n");
  return false;
}

std::optional<ZInitResponse> zinitresp(std::span<const unsigned char> pdu) {
  Tree t;
  if (!t.parse(pdu) || !expect(t, 21, nullptr)) return std::nullopt;
  ZInitResponse r;
  for (BerDirectory* c = t.root->child; c; c = c->next) {
    // Only context-class members are read; universal ones are skipped.
    if (c->cls != kContext) continue;
    switch (c->tag) {
      case 2: r.reference_id = reference_of(c); break;
      case 4: if (const char* yn = bits_to_yn(c)) r.options = yn; break;
      case 5: r.preferred_message_size = dir_to_int(c); break;
      case 6: r.exceptional_record_size = dir_to_int(c); break;
      // Any nonzero value counts as accepted.
      case 12: r.result = dir_to_int(c) != 0; break;
      case 11: {
        BerDirectory* ext = find_child(c, 8, kUniversal);
        BerDirectory* oid = find_child(ext, 6, kUniversal);
        const char* text = oid ? oid_to_text(oid) : nullptr;
        // User information is read only when the EXTERNAL's OID matches kOidUxtaUserInfo exactly.
        if (!text || std::strcmp(text, kOidUxtaUserInfo) != 0) break;
        // Two forms of the refusal: failReason [3] a SEQUENCE holding the code [1] (0: none)
        // and the text [2], or failReason [3] a BOOLEAN followed by the code [1] and the text [2].
        BerDirectory* seq = find_child(find_child(ext, 0, kContext), 16, kUniversal);
        for (BerDirectory* e = seq ? seq->child : nullptr; e; e = e->next) {
          if (is(e, 1, kContext) && !e->cons) {
            // The meaning of [1] depends on order: after a [3] TRUE it is the reason code (for
            // example [3] TRUE then [1] 5 gives failed with reason 5); otherwise it is taken as a
            // text message.
            if (r.failed) r.reason = dir_to_int(e);
            else r.message = text_of(e);
          } else if (is(e, 2, kContext) && !e->cons) {
            r.fail_text = text_of(e);
          } else if (is(e, 3, kContext) && !e->cons) {
            r.failed = dir_to_int(e) != 0;
          } else if (is(e, 3, kContext)) {
            r.reason = dir_to_int(find_child(e, 1, kContext));
            r.fail_text = text_of(find_child(e, 2, kContext));
          } else if ((is(e, 16, kUniversal) || is(e, 16, kContext)) && e->cons) {
            // The list is a plain SEQUENCE OF; some targets tag it [16].
            for (BerDirectory* n = e->child; n; n = n->next)
              if (!n->cons) r.databases.push_back(text_of(n));
          }
        }
        break;
      }
      default: break;
    }
  }
  return r;
}

std::optional<ZSearchResponse> zsearchresp(std::span<const unsigned char> pdu) {
  Tree t;
  if (!t.parse(pdu) || !expect(t, 23, "Did not get a z3950_searchResponse!\n")) return std::nullopt;
  ZSearchResponse r;
  for (BerDirectory* c = t.root->child; c; c = c->next) {
    if (c->cls != kContext) continue;
    if (c->tag == 2) r.reference_id = reference_of(c);
    else if (c->tag == 22) r.status = dir_to_int(c) != 0;
    else if (c->tag == 23) r.result_count = dir_to_int(c);
    else if (c->tag == 26) r.result_set_status = dir_to_int(c);
    else if (!records_part(c, &r.records)) return std::nullopt;
  }
  return r;
}

std::optional<ZPresentResponse> zpresentresp(std::span<const unsigned char> pdu) {
  Tree t;
  if (!t.parse(pdu) || !expect(t, 25, "Did not get a z3950_presentResponse!\n"))
    return std::nullopt;
  ZPresentResponse r;
  for (BerDirectory* c = t.root->child; c; c = c->next) {
    if (c->cls != kContext) continue;
    if (c->tag == 2) r.reference_id = reference_of(c);
    else if (!records_part(c, &r.records)) return std::nullopt;
  }
  return r;
}

std::optional<ZScanResponse> zscanresp(std::span<const unsigned char> pdu) {
  Tree t;
  if (!t.parse(pdu) || !expect(t, 36, "Did not get a z3950_scanResponse!\n")) return std::nullopt;
  ZScanResponse r;
  for (BerDirectory* c = t.root->child; c; c = c->next) {
    if (c->cls != kContext) continue;
    if (c->tag == 2) r.reference_id = reference_of(c);
    else if (c->tag == 4) r.status = dir_to_int(c);
    else if (c->tag == 5) r.entries_returned = dir_to_int(c);
    // The scalar fields above fall through to here and are skipped, since only a constructed [7]
    // holds the entry lists.
    if (c->tag != 7 || !c->cons) continue;
    for (BerDirectory* list = c->child; list; list = list->next) {
      if (!list->cons || list->cls != kContext) continue;
      if (list->tag == 2) {
        // Non-surrogate diagnostics: the first DefaultDiagFormat tells.
        BerDirectory* d = find_child(list, 16, kUniversal);
        // Only the first non-surrogate diagnostic is kept; later ones are ignored.
        if (d && !r.diag.present) diag_format(d, &r.diag);
        continue;
      }
      if (list->tag != 1) continue;
      for (BerDirectory* e = list->child; e; e = e->next) {
        ZScanTerm term;
        bool has_term = false;
        // termInfo: [45] is the term, and an INTEGER is the occurrence count.
        if (is(e, 1, kContext) && e->cons) {
          for (BerDirectory* f = e->child; f; f = f->next) {
            if (is(f, 45, kContext) && !f->cons) {
              term.term = text_of(f);
              has_term = true;
            } else if ((is(f, 2, kUniversal) || is(f, 2, kContext)) && !f->cons) {
              // The occurrence count: a plain INTEGER, or [2] IMPLICIT INTEGER as the 1995
              // standard has it.
              term.occurrences = dir_to_int(f);
            }
          }
        } else if (BerDirectory* d = find_child(e, 16, kUniversal)) {
          ZDiag diag;
          diag_format(d, &diag);
          // A diagnostic in place of a term becomes a text entry: condition 103 gives one message,
          // and any other condition gives the other.
          term.term = diag.condition == 103 ? "Gave in this direction" : "No more terms in this direction";
          has_term = true;
        }
        // Entries that are neither a termInfo nor hold a SEQUENCE are dropped.
        if (has_term) r.terms.push_back(std::move(term));
      }
    }
  }
  return r;
}

int zpdukind(std::span<const unsigned char> pdu) {
  unsigned tag;
  // The mask keeps the class and constructed bits: a first byte of 0xB5 gives 0xA0 and passes,
  // while 0x30 gives 0x20 and returns 1.
  if (pdu.empty() || (pdu[0] & 0xE0) != 0xA0) return 1;  // context, constructed
  if (ber_tag(pdu.data(), static_cast<long>(pdu.size()), &tag) <= 0) return 1;
  switch (tag) {
    case 21: return 2;
    case 23: return 3;
    case 25: return 4;
    case 36: return 5;
    // For this tag the kind depends on the OID inside the [5] member: 7 or 6 for the two OIDs, and
    // 1 otherwise.
    case 47: {
      Tree t;
      if (!t.parse(pdu)) return 1;
      BerDirectory* task = find_child(t.root, 5, kContext);
      const char* oid = oid_to_text(find_child(task, 6, kUniversal));
      if (oid && std::strcmp(oid, "1.2.840.10003.9.4") == 0) return 7;
      if (oid && std::strcmp(oid, "1.2.840.10003.9.1000.17.1") == 0) return 6;
      return 1;
    }
    default: return 1;
  }
}

ZResponse zresponse(std::span<const unsigned char> pdu) {
  ZResponse r;
  // Only kinds 2 to 5 are parsed; anything else, including 6 and 7, returns an empty response with
  // `kind` left unset.
  switch (zpdukind(pdu)) {
    case 2: r.init = zinitresp(pdu); break;
    case 3: r.search = zsearchresp(pdu); break;
    case 4: r.present = zpresentresp(pdu); break;
    case 5: r.scan = zscanresp(pdu); break;
    default: return r;
  }
  // `kind` is set only when the chosen parser succeeded, so a PDU of a known kind that fails to
  // parse looks the same as an unknown one.
  if (r.init || r.search || r.present || r.scan) r.kind = zpdukind(pdu);
  return r;
}

}  // namespace zprobe
