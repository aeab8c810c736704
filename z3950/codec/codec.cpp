/*
 * Decodes and encodes Z39.50 PDUs against a snacc type table loaded from a file. Load reads the
 * table, indexes its type definitions by name, refuses dangling references and marks
 * single-ASN1-type tags constructed. Decode runs a Decoder over one framed PDU: ResolvePath
 * flattens a type's tags through references, Starts picks CHOICE alternatives and optional fields
 * by their first tag, and Type, Tagged and Content recurse over Regions, keeping the first error
 * and the outermost failing field. Encode checks the value's shape with Check before the table
 * encoder writes it. TracePdu prints a PDU with its Init credentials masked.
 */
#include "z3950/codec/codec.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "lib/base/native.h"
#include "z3950/codec/ber.h"
#include "z3950/codec/value.h"

namespace {

// ---- table helpers ----------------------------------------------------------------

const char* TypeIdName(int id) {
  // Indexed by typeId from 0 to TBL_TYPEREF; any id outside that range reads "?".
  static const char* const names[] = {"BOOLEAN", "INTEGER", "BIT STRING", "OCTET STRING", "NULL",
                                      "OBJECT IDENTIFIER", "REAL", "ENUMERATED", "SEQUENCE", "SET",
                                      "SEQUENCE OF", "SET OF", "CHOICE", "type reference"};
  return id >= 0 && id <= TBL_TYPEREF ? names[id] : "?";
}

const char* ClassName(int cls) {
  // The context class prints no word, so a context tag reads "[3]" and an application tag
  // "[APPLICATION 3]"; cls & 3 keeps the index in range.
  static const char* const names[] = {"UNIVERSAL ", "APPLICATION ", "", "PRIVATE "};
  return names[cls & 3];
}

// Used in error texts: the field's name when it has one, else the kind of its type.
std::string FieldLabel(const TBLType* t) {
  if (t->fieldName.octs != nullptr && t->fieldName.octetLen > 0) {
    return std::string(t->fieldName.octs, t->fieldName.octetLen);
  }
  return TypeIdName(t->typeId);
}

bool NameIs(const PrintableString& s, const char* name) {
  const size_t n = std::strlen(name);
  return s.octs != nullptr && s.octetLen == n && std::memcmp(s.octs, name, n) == 0;
}

// The elements of a SEQUENCE, SET, SEQUENCE OF, SET OF or CHOICE type (null otherwise).
const AsnList* Elements(const TBLType* t) {
  if (t->content == nullptr || t->content->choiceId != TBLTypeContent::TBLTYPECONTENT_ELMTS) return nullptr;
  return t->content->a.elmts;
}

// Answers null when any link toward the referenced definition is missing, so callers treat an
// unresolved reference as unusable.
const TBLType* Referenced(const TBLType* t) {
  if (t->typeId != TBL_TYPEREF || t->content == nullptr ||
      t->content->choiceId != TBLTypeContent::TBLTYPECONTENT_TYPEREF || t->content->a.typeRef == nullptr ||
      t->content->a.typeRef->typeDefPtr == nullptr) {
    return nullptr;
  }
  return t->content->a.typeRef->typeDefPtr->type;
}

// Linear walk from the head; null for a null list, a negative index or one past the end.
const TBLType* ElementAt(const AsnList* l, int index) {
  int i = 0;
  for (const AsnListNode* n = l == nullptr ? nullptr : l->first; n != nullptr; n = n->next, ++i) {
    if (i == index) return static_cast<const TBLType*>(n->data);
  }
  return nullptr;
}

// The type behind a chain of references (A ::= B), without regard to tags.
const TBLType* Underlying(const TBLType* t) {
  // The 64-hop cap stops a cycle of references; after it the answer can still be a reference,
  // which callers then find has no elements.
  for (int hops = 0; t != nullptr && t->typeId == TBL_TYPEREF && hops < 64; ++hops) t = Referenced(t);
  return t;
}

// The tags a value of a type carries on the wire, outermost first, and the type that
// gives its content. A reference marked implicit drops the first tag of what it refers to.
constexpr int kMaxPath = 8;
struct TagPath {
  const TBLTag* tags[kMaxPath];
  int n = 0;
  const TBLType* base = nullptr;
};

// Walks the reference chain, collecting each type's tags outermost first. An implicit reference
// sets skip, which drops the next tag met, the first tag of the referenced type: [1] IMPLICIT Foo,
// with Foo ::= [APPLICATION 2] INTEGER, gives the path [1] with base INTEGER. Fails on more than
// kMaxPath tags, 64 hops or a broken link.
bool ResolvePath(const TBLType* t, TagPath* p) {
  p->n = 0;
  bool skip = false;
  for (int hops = 0; t != nullptr && hops < 64; ++hops) {
    if (t->tagList != nullptr) {
      for (const AsnListNode* n = t->tagList->first; n != nullptr; n = n->next) {
        if (skip) {
          skip = false;
          continue;
        }
        if (p->n == kMaxPath) return false;
        p->tags[p->n++] = static_cast<const TBLTag*>(n->data);
      }
    }
    if (t->typeId != TBL_TYPEREF) {
      p->base = t;
      return true;
    }
    if (t->content != nullptr && t->content->choiceId == TBLTypeContent::TBLTYPECONTENT_TYPEREF &&
        t->content->a.typeRef != nullptr && t->content->a.typeRef->implicit) {
      skip = true;
    }
    t = Referenced(t);
  }
  return false;
}

// The code >= 0 test keeps a negative code from matching a tag number after conversion.
bool TagIs(const TBLTag* tag, const BerHeader& h) {
  return static_cast<int>(tag->tclass) == h.tagClass && tag->code >= 0 &&
         static_cast<uint32_t>(tag->code) == h.tagNumber;
}

// Whether an element with header h can begin a value of type t.
bool Starts(const TBLType* t, const BerHeader& h, int depth = 0) {
  // A tagged type matches on its outermost tag alone. An untagged CHOICE matches when any
  // alternative does, nested untagged choices included, down to depth 16. Any other untagged type
  // matches nothing.
  TagPath path;
  if (depth > 16 || !ResolvePath(t, &path)) return false;
  if (path.n > 0) return TagIs(path.tags[0], h);
  if (path.base->typeId != TBL_CHOICE) return false;
  for (const AsnListNode* n = Elements(path.base) ? Elements(path.base)->first : nullptr; n != nullptr; n = n->next) {
    if (Starts(static_cast<const TBLType*>(n->data), h, depth + 1)) return true;
  }
  return false;
}

// ---- the decoder ----------------------------------------------------------------

// A region of the input: the content of one element (or the whole input).
struct Region {
  // For an indefinite region end equals limit, and its content is bounded only by the nearest
  // enclosing definite region; Limit picks the bound that applies.
  size_t pos = 0;
  size_t end = 0;           // definite: end of the content
  size_t limit = 0;         // hard end: the end of the enclosing definite region
  bool indefinite = false;  // content ends at end-of-contents octets
};

// Stack the decoder may take below its first frame: a bound beside cDECODE_MAX_DEPTH, so
// that a build whose frames are larger than measured refuses a value as too deep rather
// than overrunning a thread's stack (8 MB for the message loop; the deepest value allowed
// takes about 3 MB in a sanitized build, under 1 MB in a release build).
constexpr size_t cDECODE_STACK_BUDGET = 6u << 20;

// Decodes one input against table types. Fail keeps only the first error and its offset, so the
// innermost message survives the return path. stackTop_ is the frame address at construction, from
// which StackUsed measures.
class Decoder {
 public:
  Decoder(const uint8_t* data, size_t length)
      : buf_(data), len_(length), stackTop_(static_cast<const char*>(__builtin_frame_address(0))) {}

  // The input must hold exactly one value of t; trailing bytes fail.
  AVal* DecodeAll(const TBLType* t) {
    Region r;
    r.end = r.limit = len_;
    AVal* v = Type(t, r, 0);
    if (v == nullptr) return nullptr;
    if (r.pos != len_) return Fail(r.pos, "bytes left after the value");
    return v;
  }

  // The choice index of the PDU's outer tag and the first field of that alternative when
  // it is named "referenceId" (decoded alone), as PduCodec::PduChoice.
  int Head(const TBLType* pdu, AVal** referenceId) {
    *referenceId = nullptr;
    // Reads only the outer header to pick the alternative, without decoding the PDU. Once the
    // index is known, any later problem still answers it, with referenceId left null.
    Region r;
    r.end = r.limit = len_;
    TagPath path;
    BerHeader h;
    if (!ResolvePath(pdu, &path) || path.n != 0 || path.base->typeId != TBL_CHOICE || !Peek(r, &h)) return -1;
    int index = 0;
    const TBLType* alt = nullptr;
    for (const AsnListNode* n = Elements(path.base) ? Elements(path.base)->first : nullptr; n != nullptr;
         n = n->next, ++index) {
      if (Starts(static_cast<const TBLType*>(n->data), h)) {
        alt = static_cast<const TBLType*>(n->data);
        break;
      }
    }
    if (alt == nullptr) return -1;
    TagPath inner;
    // Descends through the alternative's own tags, each of which must be constructed, to reach its
    // SEQUENCE content.
    if (!ResolvePath(alt, &inner) || inner.base->typeId != TBL_SEQUENCE) return index;
    Region c = r;
    for (int i = 0; i < inner.n; ++i) {  // down through the alternative's tags
      Region next;
      if (!Open(c, &h, &next) || !TagIs(inner.tags[i], h) || !h.constructed) return index;
      c = next;
    }
    const TBLType* first = ElementAt(Elements(inner.base), 0);
    // AtEnd is tested first so that an empty SEQUENCE answers the index instead of Peek failing.
    if (first == nullptr || !NameIs(first->fieldName, "referenceId") || AtEnd(c) || !Peek(c, &h) || !Starts(first, h)) {
      return index;
    }
    *referenceId = Type(first, c, 0);
    return index;
  }

  std::string error;
  size_t errorOffset = 0;
  bool tooDeep = false;  // the value nests deeper than cDECODE_MAX_DEPTH
  std::string field;     // the outermost SEQUENCE or SET field that failed (PduCodec::Failure)
  std::string alternative;  // that field's CHOICE alternative that failed, as Failure::alternative

 private:
  // The failures are out of line, their texts made there: the functions that recurse for
  // every level of nesting keep small frames, so that the deepest value allowed fits the
  // stack of any thread with room to spare.
  __attribute__((noinline)) std::nullptr_t Fail(size_t at, const std::string& why) {
    if (error.empty()) {
      error = why;
      errorOffset = at;
    }
    return nullptr;
  }
  __attribute__((noinline)) std::nullptr_t Fail(size_t at, const char* why) { return Fail(at, std::string(why)); }

  __attribute__((noinline)) std::nullptr_t TooDeep(size_t at) {
    if (error.empty()) tooDeep = true;
    return Fail(at, "values nested too deeply (over " + std::to_string(cDECODE_MAX_DEPTH) + " levels)");
  }

  __attribute__((noinline)) std::nullptr_t FailTag(size_t at, const BerHeader& h, const char* what,
                                                    const TBLType* t, const char* after = "") {
    return Fail(at, std::string(what) + " [" + ClassName(h.tagClass) + std::to_string(h.tagNumber) + "]" +
                        (t != nullptr ? " for " + FieldLabel(t) : std::string()) + after);
  }

  __attribute__((noinline)) std::nullptr_t FailMissing(size_t at, const TBLType* field) {
    FailedIn(field);
    return Fail(at, "missing " + FieldLabel(field));
  }

  // Notes the field whose value failed; called on the way out of each enclosing SEQUENCE
  // or SET, so that the outermost one's field is what stays.
  __attribute__((noinline)) std::nullptr_t FailedIn(const TBLType* field) {
    // No field is noted after a depth failure. Each enclosing SEQUENCE or SET overwrites field on
    // the way out, so the outermost stays. alternative is kept only when the field's own type is a
    // CHOICE; failedAlternative_ then holds that choice's alternative, noted last on the way out.
    if (tooDeep) return nullptr;
    this->field = FieldLabel(field);
    TagPath path;
    alternative = ResolvePath(field, &path) && path.base->typeId == TBL_CHOICE ? failedAlternative_ : std::string();
    return nullptr;
  }

  // Notes the alternative of a CHOICE whose value failed, for the field that holds it.
  __attribute__((noinline)) std::nullptr_t FailedAlternative(const TBLType* alt) {
    failedAlternative_ = FieldLabel(alt);
    return nullptr;
  }
  std::string failedAlternative_;

  size_t Limit(const Region& r) const { return r.indefinite ? r.limit : r.end; }

  // An indefinite region ends at two zero octets inside limit; when they are missing AtEnd answers
  // false, and the next Peek reports the value as cut off.
  bool AtEnd(const Region& r) const {
    if (!r.indefinite) return r.pos >= r.end;
    return r.pos + 2 <= r.limit && buf_[r.pos] == 0 && buf_[r.pos + 1] == 0;
  }

  // Does not move r.pos. Checking that a definite length fits the bytes left is what lets Content
  // index buf_ without further bounds checks.
  bool Peek(const Region& r, BerHeader* h) {
    const size_t lim = Limit(r);
    if (r.pos >= lim) return Fail(r.pos, "value cut off"), false;
    const BerStatus st = BerReadHeader(buf_ + r.pos, lim - r.pos, h);
    if (st != BerStatus::kOk) return Fail(r.pos, "malformed tag or length"), false;
    if (!h->indefinite && h->length > lim - r.pos - h->headerLength) {
      return Fail(r.pos, "length runs past the enclosing value"), false;
    }
    return true;
  }

  // Reads a header and opens the element's content as a region.
  bool Open(Region& r, BerHeader* h, Region* content) {
    if (!Peek(r, h)) return false;
    content->pos = r.pos + h->headerLength;
    content->indefinite = h->indefinite;
    content->limit = Limit(r);
    content->end = h->indefinite ? content->limit : content->pos + h->length;
    return true;
  }

  // Checks that the content was used up and moves the parent past the element.
  bool Close(Region& r, const Region& content) {
    // Definite content must be used up exactly; indefinite content must sit on its end-of-contents
    // octets, which are passed over here.
    if (!content.indefinite) {
      if (content.pos != content.end) return Fail(content.pos, "unexpected data inside a value"), false;
      r.pos = content.end;
      return true;
    }
    if (!AtEnd(content)) return Fail(content.pos, "missing end-of-contents octets"), false;
    r.pos = content.pos + 2;
    return true;
  }

  // Passes over the rest of a region's content (to its end-of-contents octets, when
  // indefinite) without decoding it.
  bool SkipRest(Region& c) {
    if (!c.indefinite) {
      c.pos = c.end;
      return true;
    }
    size_t depth = 0;
    for (;;) {
      if (depth == 0 && AtEnd(c)) return true;
      BerHeader h;
      const BerStatus st = c.pos < c.limit ? BerReadHeader(buf_ + c.pos, c.limit - c.pos, &h) : BerStatus::kNeedMore;
      if (st != BerStatus::kOk) return Fail(c.pos, "malformed or cut off embedded value"), false;
      if (depth > 0 && h.tagClass == 0 && h.tagNumber == 0 && !h.constructed && h.length == 0) {
        depth--;
        c.pos += h.headerLength;
        continue;
      }
      c.pos += h.headerLength;
      if (h.indefinite) {
        depth++;
      } else {
        if (h.length > c.limit - c.pos) return Fail(c.pos, "length runs past the enclosing value"), false;
        c.pos += h.length;
      }
    }
  }

  // Bytes of stack used since the decoder was made (stacks grow downwards here).
  size_t StackUsed() const {
    return static_cast<size_t>(stackTop_ - static_cast<const char*>(__builtin_frame_address(0)));
  }

  AVal* Type(const TBLType* t, Region& r, int depth) {
    // Both bounds apply at every level: the nesting count and the stack actually used.
    if (depth > cDECODE_MAX_DEPTH || StackUsed() > cDECODE_STACK_BUDGET) return TooDeep(r.pos);
    TagPath path;
    if (!ResolvePath(t, &path)) return Fail(r.pos, "unusable type in the table");
    // The only type allowed without a tag is a CHOICE, whose alternative brings its own tag.
    if (path.n == 0) {
      if (path.base->typeId != TBL_CHOICE) return Fail(r.pos, "untagged type in the table");
      return Choice(path.base, r, depth);
    }
    return Tagged(path, 0, r, depth);
  }

  // Opens one element per tag in the path and recurses into its content; the last tag's content is
  // decoded by the base type. Every level closes its element, so extra bytes inside any wrapper
  // fail. For the path [1][UNIVERSAL 2] the [1] element must hold exactly one INTEGER.
  AVal* Tagged(const TagPath& path, int index, Region& r, int depth) {
    BerHeader h;
    Region c;
    const size_t at = r.pos;
    if (!Open(r, &h, &c)) return nullptr;
    if (!TagIs(path.tags[index], h)) return FailTag(at, h, "unexpected tag", path.base);
    AVal* v;
    if (index + 1 < path.n) {
      if (!h.constructed) return Fail(at, "primitive element where a constructed one belongs");
      v = Tagged(path, index + 1, c, depth);
    } else {
      // raw applies to an OCTET STRING whose tag Load marked constructed (single-ASN1-type); its
      // content is kept as BER instead of being joined from segments.
      const bool raw = path.tags[index]->form == CONS && path.base->typeId == TBL_OCTETSTRING;
      v = Content(path.base, h, c, raw, depth);
    }
    if (v == nullptr || !Close(r, c)) return nullptr;
    return v;
  }

  // The first alternative that Starts accepts is decoded. When it fails, no later alternative with
  // the same first tag is tried.
  AVal* Choice(const TBLType* t, Region& r, int depth) {
    BerHeader h;
    if (AtEnd(r)) return Fail(r.pos, "missing value of a choice");
    if (!Peek(r, &h)) return nullptr;
    int index = 0;
    for (const AsnListNode* n = Elements(t) ? Elements(t)->first : nullptr; n != nullptr; n = n->next, ++index) {
      const TBLType* alt = static_cast<const TBLType*>(n->data);
      if (!Starts(alt, h)) continue;
      AVal* v = Type(alt, r, depth + 1);
      if (v == nullptr) return FailedAlternative(alt);
      AChoiceVal* c = NewChoice(index, v);
      if (c == nullptr) return Fail(r.pos, "out of memory");
      return c;
    }
    failedAlternative_.clear();
    return FailTag(r.pos, h, "no alternative of the choice has tag", nullptr);
  }

  AVal* Content(const TBLType* t, const BerHeader& h, Region& c, bool raw, int depth) {
    const size_t at = c.pos;
    // Exact for primitives, since BerReadHeader refuses an indefinite primitive; constructed
    // contents are read through the region instead.
    const size_t n = c.end - c.pos;  // definite content length
    switch (t->typeId) {
      case TBL_BOOLEAN:
        if (h.constructed || n != 1) return Fail(at, "malformed BOOLEAN");
        c.pos += 1;
        // Any nonzero octet reads as true.
        return NewBool(buf_[at] != 0);
      case TBL_INTEGER:
      case TBL_ENUMERATED:
        if (h.constructed || n == 0) return Fail(at, "malformed INTEGER");
        c.pos += n;
        return NewInt(Integer(buf_ + at, n));
      case TBL_NULL:
        if (h.constructed || n != 0) return Fail(at, "malformed NULL");
        return NewNull();
      case TBL_OID:
        // A last octet with its high bit set would leave the final subidentifier unfinished. The
        // value kept is the content octets.
        if (h.constructed || n == 0 || (buf_[at + n - 1] & 0x80) != 0) return Fail(at, "malformed OBJECT IDENTIFIER");
        c.pos += n;
        return NewOcts(buf_ + at, n);
      case TBL_REAL: {
        double d;
        if (h.constructed || !Real(buf_ + at, n, &d)) return Fail(at, "malformed REAL");
        c.pos += n;
        return NewReal(d);
      }
      case TBL_OCTETSTRING:
        // The octets run from the content start to the end of the embedded elements, their headers
        // included: a [0] holding 30 03 02 01 05 yields those five octets.
        if (raw && h.constructed) {  // single-ASN1-type: the embedded value's BER as it stands
          if (!SkipRest(c)) return nullptr;
          return NewOcts(buf_ + at, c.pos - at);
        }
        return Octets(h, c, depth);
      case TBL_BITSTRING:
        return Bits(h, c, depth);
      case TBL_SEQUENCE:
      case TBL_SET:
        if (!h.constructed) return Fail(at, "primitive element where a SEQUENCE belongs");
        return t->typeId == TBL_SEQUENCE ? Sequence(t, c, depth) : Set(t, c, depth);
      case TBL_SEQUENCEOF:
      case TBL_SETOF:
        if (!h.constructed) return Fail(at, "primitive element where a SEQUENCE OF belongs");
        return List(t, c, depth);
      case TBL_CHOICE:
        if (!h.constructed) return Fail(at, "primitive element where a tagged choice belongs");
        return Choice(t, c, depth);
      default:
        return Fail(at, "unusable type in the table");
    }
  }

  __attribute__((noinline)) AVal* Octets(const BerHeader& h, Region& c, int depth) {
    std::string bytes;
    if (!Segments(h, c, cBER_UNIVERSAL, 4, &bytes, nullptr, depth)) return nullptr;
    return NewOcts(bytes.data(), bytes.size());
  }

  __attribute__((noinline)) AVal* Bits(const BerHeader& h, Region& c, int depth) {
    const size_t at = c.pos;
    std::string bytes;
    int unused = 0;
    if (!Segments(h, c, cBER_UNIVERSAL, 3, &bytes, &unused, depth)) return nullptr;
    // Bit count is eight per octet less the unused count: content 03 A0 leaves one octet, A0, and
    // 5 bits.
    AsnBits* b = NewBits(static_cast<int>(bytes.size() * 8) - unused);
    if (b == nullptr) return Fail(at, "out of memory");
    if (!bytes.empty()) std::memcpy(b->bits, bytes.data(), bytes.size());
    return b;
  }

  // Drops redundant leading sign octets, starts from -1 or 0 and shifts the rest in; FF 7F gives
  // -129. More than four significant octets clamp: 00 80 00 00 00 gives INT32_MAX.
  static int32_t Integer(const uint8_t* p, size_t n) {
    const bool negative = (p[0] & 0x80) != 0;
    const uint8_t fill = negative ? 0xFF : 0x00;
    while (n > 1 && p[0] == fill && ((p[1] & 0x80) != 0) == negative) {  // sign extension
      ++p;
      --n;
    }
    if (n > 4) return negative ? INT32_MIN : INT32_MAX;  // out of range: the nearest value
    int64_t v = negative ? -1 : 0;
    for (size_t i = 0; i < n; ++i) v = static_cast<int64_t>(static_cast<uint64_t>(v) << 8) | p[i];
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
  }

  static bool Real(const uint8_t* p, size_t n, double* out) {
    if (n == 0) {
      *out = 0.0;
      return true;
    }
    const uint8_t first = p[0];
    // Bits 6-5 choose base 2, 8 or 16, bits 4-3 a scale F, bits 2-1 an exponent length of 1 to 3
    // octets or a following length octet. The value is ±M × 2^(e × bits + F): 80 01 03 gives 3 ×
    // 2^1 = 6.
    if (first & 0x80) {  // binary encoding
      const int baseCode = (first >> 4) & 3;
      if (baseCode == 3) return false;
      const int scale = (first >> 2) & 3;
      size_t i = 1;
      size_t elen = (first & 3) + 1;
      if ((first & 3) == 3) {
        if (n < 2) return false;
        elen = p[i++];
      }
      if (elen == 0 || elen > 4 || n - i < elen + 1) return false;
      int64_t e = (p[i] & 0x80) ? -1 : 0;
      for (size_t k = 0; k < elen; ++k) e = static_cast<int64_t>(static_cast<uint64_t>(e) << 8) | p[i++];
      double m = 0;
      for (; i < n; ++i) m = m * 256.0 + p[i];
      const int bits = baseCode == 0 ? 1 : baseCode == 1 ? 3 : 4;
      const double exp2 = static_cast<double>(e) * bits + scale;
      // Keeps the exponent within int before ldexp.
      if (exp2 > 100000 || exp2 < -100000) return false;
      *out = std::ldexp((first & 0x40) ? -m : m, static_cast<int>(exp2));
      return true;
    }
    if (first & 0x40) {  // special values
      if (n != 1) return false;
      switch (first) {
        case 0x40: *out = HUGE_VAL; return true;
        case 0x41: *out = -HUGE_VAL; return true;
        case 0x42: *out = std::nan(""); return true;
        case 0x43: *out = -0.0; return true;
        default: return false;
      }
    }
    // Up to 64 characters are copied with commas turned into points; strtod must take all of them
    // but trailing spaces, so 03 "1,5E1" gives 15.
    const int form = first & 0x3F;  // decimal: ISO 6093 NR1, NR2 or NR3 text
    if (form < 1 || form > 3 || n - 1 > 64) return false;
    char text[72];
    size_t k = 0;
    for (size_t i = 1; i < n; ++i) text[k++] = p[i] == ',' ? '.' : static_cast<char>(p[i]);
    text[k] = '\0';
    char* end = nullptr;
    *out = std::strtod(text, &end);
    while (end != nullptr && *end == ' ') ++end;
    return end != text && end != nullptr && *end == '\0';
  }

  // The octets of a string value, primitive or cut into segments of the given universal
  // tag (nested to any depth); for BIT STRING also its count of unused bits.
  bool Segments(const BerHeader& h, Region& c, int cls, uint32_t number, std::string* out, int* unused, int depth) {
    if (depth > cDECODE_MAX_DEPTH || StackUsed() > cDECODE_STACK_BUDGET) return TooDeep(c.pos), false;
    if (!h.constructed) {
      size_t n = c.end - c.pos;
      const uint8_t* p = buf_ + c.pos;
      if (unused != nullptr) {
        // A segment needs its unused-count octet, at most 7, and one holding no data octets must
        // report 0 unused bits.
        if (n == 0 || p[0] > 7 || (n == 1 && p[0] != 0)) return Fail(c.pos, "malformed BIT STRING"), false;
        if (*unused != 0) return Fail(c.pos, "BIT STRING segment after one with unused bits"), false;
        *unused = p[0];
        ++p;
        --n;
      }
      out->append(reinterpret_cast<const char*>(p), n);
      c.pos = c.end;
      return true;
    }
    while (!AtEnd(c)) {
      BerHeader sh;
      Region sc;
      const size_t at = c.pos;
      if (!Open(c, &sh, &sc)) return false;
      if (sh.tagClass != cls || sh.tagNumber != number) return Fail(at, "foreign element inside a segmented string"), false;
      if (!Segments(sh, sc, cls, number, out, unused, depth + 1) || !Close(c, sc)) return false;
    }
    return true;
  }

  // The value of a SEQUENCE or SET: one pointer per field, all absent.
  static AVal** Slots(const AsnList* fields) {
    // At least one slot is allocated, so a type with no fields still gets a value pointer.
    const int count = fields == nullptr ? 0 : fields->count;
    return static_cast<AVal**>(ArenaAlloc(sizeof(AVal*) * (count > 0 ? count : 1)));
  }

  // Fields are taken in table order and one element ahead: a field is decoded only when the next
  // element's tag can start it, otherwise it must be optional. An optional field sharing its first
  // tag with the next field takes that element. Elements left after the last field fail.
  AVal* Sequence(const TBLType* t, Region& c, int depth) {
    const AsnList* fields = Elements(t);
    AVal** values = Slots(fields);
    if (values == nullptr) return Fail(c.pos, "out of memory");
    int i = 0;
    for (const AsnListNode* n = fields ? fields->first : nullptr; n != nullptr; n = n->next, ++i) {
      const TBLType* field = static_cast<const TBLType*>(n->data);
      BerHeader h;
      if (!AtEnd(c)) {
        if (!Peek(c, &h)) return nullptr;
        if (Starts(field, h)) {
          values[i] = Type(field, c, depth + 1);
          if (values[i] == nullptr) return FailedIn(field);
          continue;
        }
      }
      if (!field->optional) return FailMissing(c.pos, field);
    }
    if (!AtEnd(c)) {
      BerHeader h;
      if (!Peek(c, &h)) return nullptr;
      return FailTag(c.pos, h, "unexpected element", nullptr, " in a SEQUENCE");
    }
    return values;
  }

  // Each element goes to the first still-empty field it can start, so a second element for a
  // filled field finds no slot and fails. Mandatory fields are checked once the content is used
  // up.
  AVal* Set(const TBLType* t, Region& c, int depth) {
    const AsnList* fields = Elements(t);
    AVal** values = Slots(fields);
    if (values == nullptr) return Fail(c.pos, "out of memory");
    while (!AtEnd(c)) {
      BerHeader h;
      if (!Peek(c, &h)) return nullptr;
      int i = 0;
      const AsnListNode* n = fields ? fields->first : nullptr;
      for (; n != nullptr; n = n->next, ++i) {
        if (values[i] == nullptr && Starts(static_cast<const TBLType*>(n->data), h)) break;
      }
      if (n == nullptr) return Fail(c.pos, "unexpected or repeated element in a SET");
      values[i] = Type(static_cast<const TBLType*>(n->data), c, depth + 1);
      if (values[i] == nullptr) return FailedIn(static_cast<const TBLType*>(n->data));
    }
    int i = 0;
    for (const AsnListNode* n = fields ? fields->first : nullptr; n != nullptr; n = n->next, ++i) {
      if (values[i] == nullptr && !static_cast<const TBLType*>(n->data)->optional) {
        return FailMissing(c.pos, static_cast<const TBLType*>(n->data));
      }
    }
    return values;
  }

  // The element type is the list type's only entry; the content is decoded until its end, so an
  // empty list is accepted.
  AVal* List(const TBLType* t, Region& c, int depth) {
    const TBLType* element = ElementAt(Elements(t), 0);
    if (element == nullptr) return Fail(c.pos, "unusable type in the table");
    AsnList* list = NewList();
    if (list == nullptr) return Fail(c.pos, "out of memory");
    list->dataSize = sizeof(void*);
    while (!AtEnd(c)) {
      AVal* v = Type(element, c, depth + 1);
      if (v == nullptr) return nullptr;
      ListAppend(list, v);
    }
    return list;
  }

  const uint8_t* buf_;
  size_t len_;
  const char* stackTop_;
};

// ---- value checks before encoding ----------------------------------------------------

bool Check(const TBLType* t, const void* v, int depth, std::string* why) {
  if (depth > cDECODE_MAX_DEPTH) return *why = "value nested too deeply", false;
  t = Underlying(t);
  if (t == nullptr) return *why = "unusable type in the table", false;
  switch (t->typeId) {
    case TBL_OCTETSTRING:
    case TBL_OID: {
      const AsnOcts* o = static_cast<const AsnOcts*>(v);
      if (o->octetLen > 0 && o->octs == nullptr) return *why = "string without octets", false;
      if (o->octetLen > (1ul << 30)) return *why = "string too long", false;
      return true;
    }
    case TBL_BITSTRING: {
      const AsnBits* b = static_cast<const AsnBits*>(v);
      if (b->bitLen < 0 || (b->bitLen > 0 && b->bits == nullptr)) return *why = "malformed BIT STRING value", false;
      return true;
    }
    case TBL_SEQUENCE:
    case TBL_SET: {
      AVal* const* values = static_cast<AVal* const*>(v);
      int i = 0;
      for (const AsnListNode* n = Elements(t) ? Elements(t)->first : nullptr; n != nullptr; n = n->next, ++i) {
        const TBLType* field = static_cast<const TBLType*>(n->data);
        if (values[i] == nullptr) {
          if (!field->optional) return *why = "mandatory field " + FieldLabel(field) + " is absent", false;
          continue;
        }
        if (!Check(field, values[i], depth + 1, why)) return false;
      }
      return true;
    }
    case TBL_SEQUENCEOF:
    case TBL_SETOF: {
      const AsnList* list = static_cast<const AsnList*>(v);
      const TBLType* element = ElementAt(Elements(t), 0);
      long seen = 0;
      for (const AsnListNode* n = list->first; n != nullptr; n = n->next) {
        // Counting while walking stops a list whose links run past its count, a cycle included.
        if (++seen > list->count) return *why = "list longer than its count", false;
        if (n->data == nullptr) return *why = "empty list element", false;
        if (!Check(element, n->data, depth + 1, why)) return false;
      }
      if (seen != list->count) return *why = "list shorter than its count", false;
      return true;
    }
    case TBL_CHOICE: {
      const AChoiceVal* c = static_cast<const AChoiceVal*>(v);
      const int index = ChoiceIndex(c);
      const TBLType* alt = index < 0 ? nullptr : ElementAt(Elements(t), index);
      if (alt == nullptr) return *why = "choice index out of range", false;
      if (c->val == nullptr) return *why = "choice " + FieldLabel(alt) + " without a value", false;
      return Check(alt, c->val, depth + 1, why);
    }
    default:
      return true;
  }
}

// ---- table adjustment ----------------------------------------------------------------

// Marks the tag of every single-ASN1-type field constructed; answers how many it changed.
int ConstructSingleAsn1Type(TBLType* t, int depth) {
  if (t == nullptr || depth > 64) return 0;
  int changed = 0;
  if (NameIs(t->fieldName, "single-ASN1-type") && t->typeId == TBL_OCTETSTRING && t->tagList != nullptr &&
      t->tagList->count == 1) {
    TBLTag* tag = static_cast<TBLTag*>(t->tagList->first->data);
    tag->form = CONS;
    tag->encTag = MAKE_TAG_ID(TblTagClassToBer(static_cast<unsigned>(tag->tclass)), CONS, static_cast<unsigned>(tag->code));
    changed++;
  }
  if (const AsnList* l = Elements(t)) {
    for (const AsnListNode* n = l->first; n != nullptr; n = n->next) {
      changed += ConstructSingleAsn1Type(static_cast<TBLType*>(n->data), depth + 1);
    }
  }
  return changed;
}

// A reference counts as resolved when its first hop reaches a definition; the definition itself is
// checked when Load reaches it among the type definitions.
bool RefsResolved(const TBLType* t, int depth) {
  if (t == nullptr || depth > 64) return false;
  if (t->typeId == TBL_TYPEREF) return Referenced(t) != nullptr;
  if (const AsnList* l = Elements(t)) {
    for (const AsnListNode* n = l->first; n != nullptr; n = n->next) {
      if (!RefsResolved(static_cast<const TBLType*>(n->data), depth + 1)) return false;
    }
  }
  return true;
}

// ---- credentials in the trace ----------------------------------------------------------------

AsnOcts* MaskedOpenText(const AsnOcts* text) {
  if (text == nullptr || text->octs == nullptr) return const_cast<AsnOcts*>(text);
  const char* slash = static_cast<const char*>(std::memchr(text->octs, '/', text->octetLen));
  if (slash == nullptr) return const_cast<AsnOcts*>(text);
  std::string masked(text->octs, static_cast<size_t>(slash - text->octs));
  masked += "/****";
  return NewOcts(masked);
}

// A copy of the PDU whose Init credentials read "****"; the PDU itself when it has none;
// null when the copy cannot be made.
AVal* MaskCredentials(AVal* pdu) {
  // Only the PDU, InitializeRequest and IdAuthentication on the path to the credentials are copied
  // by assignment, so the original PDU is untouched and the copy shares every other part with it.
  z3950::PDU* p = static_cast<z3950::PDU*>(pdu);
  if (p == nullptr || p->choiceId != z3950::PDU::initRequest_ID || p->a.initRequest == nullptr ||
      p->a.initRequest->idAuthentication == nullptr) {
    return pdu;
  }
  const z3950::IdAuthentication* id = p->a.initRequest->idAuthentication;
  z3950::IdAuthentication* mid = NewValue<z3950::IdAuthentication>();
  z3950::InitializeRequest* req = NewValue<z3950::InitializeRequest>();
  z3950::PDU* copy = NewValue<z3950::PDU>();
  if (mid == nullptr || req == nullptr || copy == nullptr) return nullptr;
  *mid = *id;
  switch (id->choiceId) {
    case z3950::IdAuthentication::open_ID:
      mid->a.open = MaskedOpenText(id->a.open);
      break;
    case z3950::IdAuthentication::openText_ID:
      mid->a.openText = MaskedOpenText(id->a.openText);
      break;
    case z3950::IdAuthentication::idPass_ID:
      if (id->a.idPass != nullptr && id->a.idPass->password != nullptr) {
        z3950::IdPass* pass = NewValue<z3950::IdPass>();
        if (pass == nullptr) return nullptr;
        *pass = *id->a.idPass;
        pass->password = NewOcts("****");
        mid->a.idPass = pass;
      }
      break;
    case z3950::IdAuthentication::other_ID:
      if (id->a.other != nullptr) {
        z3950::External* ext = NewValue<z3950::External>();
        z3950::ExternalEncoding* enc = NewValue<z3950::ExternalEncoding>();
        if (ext == nullptr || enc == nullptr) return nullptr;
        *ext = *id->a.other;
        // Whatever encoding the EXTERNAL held is replaced by an octet-aligned "****".
        enc->choiceId = z3950::ExternalEncoding::octet_aligned_ID;
        enc->a.octet_aligned = NewOcts("****");
        ext->encoding = enc;
        mid->a.other = ext;
      }
      break;
    default:
      break;
  }
  *req = *p->a.initRequest;
  req->idAuthentication = mid;
  *copy = *p;
  copy->a.initRequest = req;
  return copy;
}

}  // namespace

// ---- PduCodec ----------------------------------------------------------------

PduCodec::PduCodec() = default;
PduCodec::~PduCodec() = default;

bool PduCodec::Load(const char* path, std::string* error) {
  std::string why;
  // fail clears table_, types_ and arena_ together, so a failed Load leaves no table; each Load
  // clears them first as well.
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    table_ = nullptr;
    types_.clear();
    arena_.reset();
    return false;
  };
  table_ = nullptr;
  types_.clear();
  arena_.reset();
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return fail(std::string("cannot open ") + path + ": " + std::strerror(errno));
  // A table is one definite-length SEQUENCE filling the file. snacc's loader leaks its copy
  // of the file when it cannot decode it, so anything else is refused before it.
  unsigned char head[16];
  // Sixteen octets cover the longest header BerReadHeader accepts (five identifier and five length
  // octets). The header must be a definite UNIVERSAL 16 SEQUENCE whose total length equals the
  // file size.
  const size_t got = std::fread(head, 1, sizeof head, f);
  const bool seek = std::fseek(f, 0, SEEK_END) == 0;
  const long size = seek ? std::ftell(f) : -1;
  std::fclose(f);
  BerHeader h;
  if (got < 2 || size < 0 || BerReadHeader(head, got, &h) != BerStatus::kOk || h.tagClass != cBER_UNIVERSAL ||
      !h.constructed || h.tagNumber != 16 || h.indefinite ||
      h.headerLength + h.length != static_cast<size_t>(size)) {
    return fail(std::string(path) + " is not a type table");
  }
  // table_ points into what LoadTblFile builds while the ArenaScope over arena_ is open.
  arena_ = std::make_unique<NibbleArena>(1024);
  {
    ArenaScope scope(*arena_);
    table_ = LoadTblFile(const_cast<char*>(path));
  }
  if (table_ == nullptr) return fail(std::string(path) + " is not a type table");
  for (const AsnListNode* m = table_->modules ? table_->modules->first : nullptr; m != nullptr; m = m->next) {
    const TBLModule* mod = static_cast<const TBLModule*>(m->data);
    for (const AsnListNode* d = mod->typeDefs ? mod->typeDefs->first : nullptr; d != nullptr; d = d->next) {
      if (!RefsResolved(static_cast<const TBLTypeDef*>(d->data)->type, 0)) {
        return fail(std::string(path) + " holds a dangling type reference");
      }
    }
  }
  for (const AsnListNode* m = table_->modules->first; m != nullptr; m = m->next) {
    const TBLModule* mod = static_cast<const TBLModule*>(m->data);
    for (const AsnListNode* d = mod->typeDefs ? mod->typeDefs->first : nullptr; d != nullptr; d = d->next) {
      TBLTypeDef* td = static_cast<TBLTypeDef*>(d->data);
      if (td->typeName.octs != nullptr) types_.emplace(std::string_view(td->typeName.octs, td->typeName.octetLen), td);
    }
  }
  // FindType uses the name index from here on.
  if (FindType("PDU") == nullptr || FindType("UXTAUserInfo") == nullptr) {
    return fail(std::string(path) + " lacks the type PDU or UXTAUserInfo");
  }
  int changed = 0;
  for (const AsnListNode* m = table_->modules->first; m != nullptr; m = m->next) {
    const TBLModule* mod = static_cast<const TBLModule*>(m->data);
    if (mod->isUseful) continue;
    for (const AsnListNode* d = mod->typeDefs ? mod->typeDefs->first : nullptr; d != nullptr; d = d->next) {
      changed += ConstructSingleAsn1Type(static_cast<TBLTypeDef*>(d->data)->type, 0);
    }
  }
  // A table with no single-ASN1-type field is refused.
  if (changed == 0) return fail(std::string(path) + " has no single-ASN1-type field");
  return true;
}

TBLTypeDef* PduCodec::FindType(const char* typeName) const {
  if (table_ == nullptr || typeName == nullptr) return nullptr;
  // A hashed lookup once Load has filled types_; a linear scan of every module otherwise.
  if (!types_.empty()) {
    const auto it = types_.find(std::string_view(typeName));
    return it == types_.end() ? nullptr : it->second;
  }
  for (const AsnListNode* m = table_->modules ? table_->modules->first : nullptr; m != nullptr; m = m->next) {
    const TBLModule* mod = static_cast<const TBLModule*>(m->data);
    for (const AsnListNode* d = mod->typeDefs ? mod->typeDefs->first : nullptr; d != nullptr; d = d->next) {
      TBLTypeDef* td = static_cast<TBLTypeDef*>(d->data);
      if (NameIs(td->typeName, typeName)) return td;
    }
  }
  return nullptr;
}

// The position matches the slot index of a decoded SEQUENCE or SET value and a CHOICE index; -1
// for lists, unknown types and unknown fields.
int PduCodec::FieldIndex(const char* typeName, const char* fieldName) const {
  const TBLTypeDef* td = FindType(typeName);
  const TBLType* t = td == nullptr ? nullptr : Underlying(td->type);
  if (t == nullptr || Elements(t) == nullptr || t->typeId == TBL_SEQUENCEOF || t->typeId == TBL_SETOF) return -1;
  int i = 0;
  for (const AsnListNode* n = Elements(t)->first; n != nullptr; n = n->next, ++i) {
    if (NameIs(static_cast<const TBLType*>(n->data)->fieldName, fieldName)) return i;
  }
  return -1;
}

int PduCodec::FieldCount(const char* typeName) const {
  const TBLTypeDef* td = FindType(typeName);
  const TBLType* t = td == nullptr ? nullptr : Underlying(td->type);
  if (t == nullptr || Elements(t) == nullptr || t->typeId == TBL_SEQUENCEOF || t->typeId == TBL_SETOF) return -1;
  return Elements(t)->count;
}

AVal* PduCodec::Decode(const char* typeName, const void* data, size_t length, std::string* error,
                       bool* tooDeep) const {
  Failure failure;
  AVal* v = Decode(typeName, data, length, &failure);
  if (v == nullptr && error != nullptr) *error = failure.why;
  if (tooDeep != nullptr) *tooDeep = failure.tooDeep;
  return v;
}

AVal* PduCodec::Decode(const char* typeName, const void* data, size_t length, Failure* failure) const {
  CoreAssert(table_ != nullptr);
  if (failure != nullptr) *failure = Failure();
  const TBLTypeDef* td = FindType(typeName);
  if (td == nullptr) {
    if (failure != nullptr) failure->why = std::string("no type ") + (typeName ? typeName : "(null)") + " in the table";
    return nullptr;
  }
  // Null data with a nonzero length answers null without a failure text.
  if (data == nullptr && length > 0) return nullptr;
  Decoder d(static_cast<const uint8_t*>(data), length);
  AVal* v = d.DecodeAll(td->type);
  if (v == nullptr && failure != nullptr) {
    // The offset is that of the first failure, counted from the start of data.
    failure->why = d.error + " at offset " + std::to_string(d.errorOffset);
    failure->tooDeep = d.tooDeep;
    failure->field = d.field;
    failure->alternative = d.alternative;
  }
  return v;
}

// -1 when the table has no PDU, data is null, or no alternative matches the outer tag.
int PduCodec::PduChoice(const void* data, size_t length, AsnOcts** referenceId) const {
  *referenceId = nullptr;
  const TBLTypeDef* td = FindType("PDU");
  if (td == nullptr || data == nullptr) return -1;
  Decoder d(static_cast<const uint8_t*>(data), length);
  AVal* ref = nullptr;
  const int choice = d.Head(td->type, &ref);
  *referenceId = static_cast<AsnOcts*>(ref);
  return choice;
}

bool PduCodec::Encode(const char* typeName, AVal* value, RvsBuffer* out, std::string* error) const {
  CoreAssert(table_ != nullptr);
  std::string why;
  const TBLTypeDef* td = FindType(typeName);
  if (td == nullptr) {
    why = std::string("no type ") + (typeName ? typeName : "(null)") + " in the table";
  } else if (value == nullptr) {
    why = "no value";
  } else if (Check(td->type, value, 0, &why)) {
    // TblEncode would look the type up by name again (a string compare per type of the
    // table before it); the definition found above is encoded directly, as TblEncode does.
    unsigned long written = 0;
    // Success needs both a non-negative result and no write error reported by the buffer.
    const int rc = TblEncodeType(td->type, out->gen(), value, 0, &written);
    if (rc >= 0 && !out->writeError()) return true;
    why = "the table encoder failed";
  }
  if (error != nullptr) *error = why;
  return false;
}

bool PduCodec::Encode(const char* typeName, AVal* value, std::string* out, std::string* error) const {
  RvsBuffer buf;
  if (!Encode(typeName, value, &buf, error)) return false;
  out->assign(reinterpret_cast<const char*>(buf.data()), buf.size());
  return true;
}

// Encodes value as typeName and wraps its BER in an EXTERNAL with the given direct-reference and
// single-ASN1-type encoding. Null when encoding or any allocation fails.
z3950::External* PduCodec::EncodeNamedType(AVal* value, const char* typeName, const AsnOid& oid,
                                           std::string* error) const {
  RvsBuffer buf;
  if (!Encode(typeName, value, &buf, error)) return nullptr;
  z3950::External* ext = NewValue<z3950::External>();
  z3950::ExternalEncoding* enc = NewValue<z3950::ExternalEncoding>();
  if (ext == nullptr || enc == nullptr) return nullptr;
  ext->direct_reference = CopyOid(oid);
  enc->choiceId = z3950::ExternalEncoding::single_ASN1_type_ID;
  enc->a.single_ASN1_type = NewOcts(buf.data(), buf.size());
  ext->encoding = enc;
  if (ext->direct_reference == nullptr || enc->a.single_ASN1_type == nullptr) return nullptr;
  return ext;
}

void PduCodec::TracePdu(FILE* file, AVal* pdu, const char* label) const {
  if (file == nullptr || table_ == nullptr) return;
  const std::time_t now = std::time(nullptr);
  char when[32] = "";
  struct tm local;
  if (localtime_r(&now, &local) != nullptr && asctime_r(&local, when) != nullptr) {
    // asctime's text is 24 characters followed by a line feed; when the time cannot be converted,
    // when stays empty.
    when[24] = '\0';  // drop asctime's line feed
  }
  std::fprintf(file, "%s %s\n", label, when);
  if (pdu != nullptr) {
    // When the masked copy cannot be made, the value is not printed, so credentials never reach
    // the trace.
    AVal* shown = MaskCredentials(pdu);
    if (shown != nullptr) {
      TblPrintValue(table_, nullptr, const_cast<char*>("PDU"), file, shown);
    } else {
      std::fputs("-- value not shown --", file);
    }
  }
  std::fputs("\n\n", file);
  std::fflush(file);
}

void TraceBytes(FILE* file, const void* data, size_t length) {
  if (file == nullptr) return;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  // Two hex digits and a space per octet, all on one line.
  for (size_t i = 0; i < length; ++i) std::fprintf(file, "%02x ", p[i]);
  std::fputs("\n", file);
}
