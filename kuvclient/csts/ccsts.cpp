// The client's CSTS codec.
#include "kuvclient/csts/ccsts.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/base/errtrap.h"
#include "lib/base/native.h"
#include "lib/util/config.h"

// ---- keywords ----------------------------------------------------------------
#define CSTS_DEFINE_KEYWORD(id, code, name) const char kw##id[] = code "\0" name;
// Each keyword becomes one array holding the code's characters, a zero, then the name's characters
// and the array's own zero, so CstsKeywordCode answers the array itself and CstsKeywordName steps
// one byte past the code's zero.
CSTS_ORDINARY_KEYWORDS(CSTS_DEFINE_KEYWORD)
CSTS_MAKER_KEYWORDS(CSTS_DEFINE_KEYWORD)
CSTS_TEXT_KEYWORDS(CSTS_DEFINE_KEYWORD)
#undef CSTS_DEFINE_KEYWORD

const char* CstsKeywordName(CstsKeyword k) { return k + std::strlen(k) + 1; }

// Only the codec's own codes get words; any other code goes to the default branch, so
// ecCstsOverflow (0xFB1A), which has no case, gives "CSTS protocol error 0xFB1A".
std::string CstsTrapText(int code) {
  switch (code) {
    case ecCstsShort: return "CSTS message of a wrong length";
    case ecCstsSplit: return "CSTS record runs past its message";
    case ecCstsError: return "CSTS error response, or an item runs past its message";
    case ecCstsTag: return "Undefined CSTS item tag";
    case ecCstsRecordShort: return "CSTS record ends before its items";
    case ecCstsRecordLong: return "CSTS record holds more items than asked for";
    case ecCstsTrailer: return "CSTS record has a wrong trailing length";
    case ecCstsMissing: return "CSTS records missing from a response";
    case ecCstsWrongType: return "CSTS response does not answer its request";
    case ecCstsTooMany: return "CSTS response holds more records than asked for";
    case ecCstsBadCount: return "CSTS response holds a count below 0";
    case ecCstsRange: return "CSTS response holds a number beyond 32 bits";
    case ecCstsNoCount: return "CSTS response holds no usable count";
    case ecCstsMagic: return "Bad CSTS magic number";
    case ecCstsEarlier: return "CSTS list record lies in an earlier message";
    default: {
      char text[40];
      std::snprintf(text, sizeof text, "CSTS protocol error 0x%04X", static_cast<unsigned>(code));
      return text;
    }
  }
}

// The response bit is masked off so that a request and its response share one name: 0x8110 (0x8000
// | 272) gives "search".
const char* CstsMessageTypeName(uint16_t type) {
  switch (type & ~CSTS_RESP_BIT) {
    case CSTS_MSG_ERROR: return "error";
    case CSTS_MSG_WARNING: return "warning";
    case CSTS_MSG_CANCEL: return "cancel";
    case CSTS_MSG_USER: return "server message";
    case CSTS_REQ_SERVERINFO: return "server information";
    case CSTS_REQ_LOGIN: return "login";
    case CSTS_REQ_FILEINFO: return "file information";
    case CSTS_REQ_FILEOPEN: return "file open";
    case CSTS_REQ_FILECLOSE: return "file close";
    case CSTS_REQ_FILEREAD: return "file read";
    case CSTS_REQ_DBLIST: return "database list";
    case CSTS_REQ_OPENDB: return "open database";
    case CSTS_REQ_CLOSEDB: return "close database";
    case CSTS_REQ_DBINFO: return "database information";
    case CSTS_REQ_FIELDS: return "field table";
    case CSTS_REQ_STOPWORDS: return "stopwords";
    case CSTS_REQ_HELPTOPICS: return "help topics";
    case CSTS_REQ_TOCLEVELS: return "table-of-contents levels";
    case CSTS_REQ_TERMLOOKUP: return "term look-up";
    case CSTS_REQ_TERMSCROLL: return "term scroll";
    case CSTS_REQ_SEARCH: return "search";
    case CSTS_MSG_PROGRESS: return "progress";
    case CSTS_REQ_RECORD: return "record";
    case CSTS_REQ_HITS: return "hits of a record";
    case CSTS_REQ_MARKHITS: return "mark hits";
    case CSTS_REQ_TOC: return "table of contents";
    case CSTS_REQ_LOGOUT: return "logout";
    case CSTS_REQ_PERMUTED: return "permuted index";
    case CSTS_REQ_TERMDETAIL: return "term detail";
    case CSTS_REQ_THTREE: return "thesaurus tree";
    case CSTS_REQ_SUBHEADINGS: return "subheadings";
    case CSTS_REQ_HELPKEYWORDS: return "help keywords";
    case CSTS_REQ_GRAPHICS: return "graphics";
    case CSTS_REQ_PARTSWITHHITS: return "parts with hits";
    case CSTS_REQ_FILEWRITE: return "file write";
    case CSTS_REQ_SETPASSWORD: return "set password";
    case CSTS_REQ_SERVERDATE: return "server date";
    case CSTS_REQ_DBTAGS: return "database tags";
    default: return "unknown";
  }
}

// Bytes are read unsigned, so the sign of char does not matter; the first byte is the high one, so
// AB CD gives 0xABCD.
uint16_t GetBEWord(const void* v) {
  const uint8_t* p = static_cast<const uint8_t*>(v);
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// Each byte is widened to 32 bits before it is shifted, so the first byte's shift by 24 stays in
// unsigned arithmetic.
uint32_t GetBELong(const void* v) {
  const uint8_t* p = static_cast<const uint8_t*>(v);
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

namespace {

uint16_t BE16(const uint8_t* p) { return GetBEWord(p); }
uint32_t BE32(const uint8_t* p) { return GetBELong(p); }
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// High word first, so 0x12345678 is written as 12 34 56 78.
void PutBE32(uint8_t* p, uint32_t v) {
  PutBE16(p, static_cast<uint16_t>(v >> 16));
  PutBE16(p + 2, static_cast<uint16_t>(v));
}

// The whole codec state, process-wide (CstsSaveState copies it).
struct CodecState {
  // builder
  uint8_t* buffer;
  // Next free byte of the request buffer: 14 after InitRequest, and never beyond CSTS_MAXMSG
  // because every write goes through Fits.
  size_t pos;
  size_t keyStart;  // where the open key began
  // A key has been written and its closing ";" has not been written yet.
  bool keyOpen;
  // Set by StartInfoList: from then on keys are written without "=", and EndReqKeyword writes no
  // ";".
  bool inWanted;
  bool keepGoing;
  // Sticky: once a write did not fit, every later Fits fails, so the request stays stopped at its
  // first overflow.
  bool broken;
  size_t cutAt;  // with keepGoing: where the key that overflowed began

  // reader
  const uint8_t* msg;
  // The header's length, checked against CSTS_MAXMSG in SetResponse: the bytes of msg that the
  // reader may touch.
  size_t len;
  CstsMsgHeader hdr;
  Config* respcfg;
  uint32_t recordsBefore;  // records of the response ended before this message
  uint32_t pendingRest;    // bytes of a split record at the start of this message
  size_t cur;              // reading position
  size_t recLeft;          // item bytes of the positioned record still to read
  uint16_t recLen;         // its leading length
  // Set by FindRespRec or ContinuedResponse and cleared when a record ends or splits;
  // UnpackRespRec does nothing without it.
  bool positioned;
  bool lengthKnown;        // recLen is the leading length of the record being read
};

// A namespace-scope object starts zero-filled, so buffer and msg stay null until InitRequest or
// SetResponse: Fits fails and FindRespRec answers RECORD_NONE.
CodecState S;

// ---- builder ----------------------------------------------------------------

bool Fits(size_t n) {
  if (S.broken) return false;
  // The test is written as a subtraction, so pos + n cannot wrap; it holds because pos never
  // exceeds CSTS_MAXMSG.
  if (S.buffer && CSTS_MAXMSG - S.pos >= n) return true;
  S.broken = true;
  // With a key open, the cut point is where that key began: a key begun at byte 100 whose value
  // overflows at byte 1020 gives cutAt 100, so EndRequest drops the partial key.
  S.cutAt = S.keyOpen ? S.keyStart : S.pos;
  // Only a request without keepGoing sets ecCstsOverflow; with keepGoing the failure shows only as
  // the cut flag.
  if (!S.keepGoing) SetError(ecCstsOverflow);
  return false;
}

bool Put(const char* text, size_t n) {
  if (!Fits(n)) return false;
  std::memcpy(S.buffer + S.pos, text, n);
  S.pos += n;
  return true;
}

bool NeedsQuotes(const char* text) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p)
    if (*p < 0x20 || std::strchr("'= ,;.>", *p)) return true;
  return false;
}

// ---- reader ----------------------------------------------------------------

[[noreturn]] void Trap(int code) { FollowErrorTrap(code); }
// A trap whose message names the value found, in the codec's own words (a log must not
// depend on an error file).
[[noreturn]] void Trap(int code, const char* value) {
  // Unless the last error code is 1, the current error is replaced by one whose text is the hex
  // code, the codec's words and the value, such as "FB0F CSTS response holds a number beyond 32
  // bits: 4294967296"; the 8-byte prefix holds four hex digits, a blank and the zero.
  if (LastErrorCode() != 1) {
    ClearError();
    char prefix[8];
    std::snprintf(prefix, sizeof prefix, "%04X ", static_cast<unsigned>(code));
    SetErrorText(code, (prefix + CstsTrapText(code) + ": " + value).c_str());
  }
  NextErrorTrap();
}

// One decoded item.
struct Item {
  enum Kind { kNumber, kText, kRaw, kEmpty, kAbsent } kind;
  uint32_t number;
  const uint8_t* data;
  size_t size;   // bytes of text (without its zero) or raw bytes
  // Includes the tag byte and, for text, its zero: the text "AB" takes 4 bytes.
  size_t total;  // bytes the item takes in the message
};

// Decodes the item at `p`, which has `room` bytes before the end of the message.
Item DecodeItem(const uint8_t* p, size_t room) {
  // Defaults to a one-byte number, which is what tags below 240 are.
  Item it{Item::kNumber, 0, nullptr, 0, 1};
  const uint8_t b = p[0];
  // Traps when the item would run past the message's end; `room` counts from the tag byte.
  auto need = [&](size_t n) {
    if (n > room) Trap(ecCstsError);
  };
  // The tag is the value itself: 0x2A gives 42.
  if (b < 240) {
    it.number = b;
  } else if (b == 240) {
    need(2);
    // One signed byte, sign-extended: 0xFF gives 0xFFFFFFFF (-1).
    it.number = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[1])));
    it.total = 2;
  } else if (b == 241) {
    need(3);
    it.number = BE16(p + 1);
    it.total = 3;
  } else if (b == 242) {
    need(5);
    it.number = BE32(p + 1);
    it.total = 5;
  } else if (b == 243) {
    // The zero is searched only within the message after the tag; with room 1 there is nothing
    // after the tag, and the item traps.
    const void* zero = room > 1 ? std::memchr(p + 1, 0, room - 1) : nullptr;
    if (!zero) Trap(ecCstsError);
    it.kind = Item::kText;
    it.data = p + 1;
    it.size = static_cast<size_t>(static_cast<const uint8_t*>(zero) - (p + 1));
    it.total = it.size + 2;
  } else if (b == 244) {
    need(3);
    it.kind = Item::kRaw;
    // A 16-bit length follows the tag, and the whole item must fit: length 5 gives a total of 8.
    it.size = BE16(p + 1);
    need(3 + it.size);
    it.data = p + 3;
    it.total = 3 + it.size;
  } else if (b == 253) {
    it.kind = Item::kAbsent;
  } else if (b == 254) {
    it.kind = Item::kEmpty;
  } else {
    // Tags 245 to 252 and 255 have no meaning here.
    Trap(ecCstsTag);
  }
  return it;
}

// A number read from the leading characters of a text: blanks, a sign, then its digits,
// all of them. A number beyond what a 32-bit item holds (below -2^31 or above 2^32 - 1) is
// no value of any numeric item: the answer cannot be read (cut to 32 bits it would be
// another number, and a count would be taken for one the server never sent).
uint32_t TextNumber(const uint8_t* data, size_t size) {
  size_t i = 0;
  while (i < size && data[i] == ' ') ++i;
  const bool minus = i < size && data[i] == '-';
  if (i < size && (data[i] == '-' || data[i] == '+')) ++i;
  // Magnitude limit: 2^31 with a minus sign, 2^32 - 1 without.
  const uint64_t most = minus ? 0x80000000ull : 0xFFFFFFFFull;
  uint64_t v = 0;
  for (; i < size && data[i] >= '0' && data[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(data[i] - '0');
    // Checked after each digit, so v stays below about 10 * 2^32 and never wraps in 64 bits;
    // "4294967296" traps at its tenth digit.
    if (v > most) {
      // The trap's value is the text from its start through the run of digits, stopped at byte 40.
      size_t end = i;
      while (end < size && end < 40 && data[end] >= '0' && data[end] <= '9') ++end;
      const std::string text(reinterpret_cast<const char*>(data), end);
      Trap(ecCstsRange, text.c_str());
    }
  }
  // A negative number is taken in two's complement: "-5" gives 0xFFFFFFFB and "-2147483648" gives
  // 0x80000000; a text without digits gives 0, and "12abc" gives 12.
  return minus ? static_cast<uint32_t>(0u - static_cast<uint32_t>(v)) : static_cast<uint32_t>(v);
}

// Writes `v` in decimal ("%lu") with its terminator; the count of digits. Every numeric
// item of every response passes here: no printf on that road.
size_t DecimalText(uint32_t v, char out[16]) {
  // Digits are collected lowest first and then reversed; the do-while writes "0" for zero; the
  // largest value, 4294967295, has 10 digits, so 16 bytes are enough.
  char rev[16];
  size_t n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  out[n] = '\0';
  return n;
}

// Stores the item by the descriptor's type.
void Store(RESP_ITEM& d, const Item& it) {
  d.status = RESP_STORED;
  // The item's own byte count by default; empty and absent items and numbers override it below.
  d.length = static_cast<uint16_t>(it.size);
  if (it.kind == Item::kEmpty || it.kind == Item::kAbsent) {
    d.status = it.kind == Item::kEmpty ? RESP_EMPTY : RESP_ABSENT;
    d.length = 0;
    return;
  }
  // The item as text: its own bytes, or a number written "%lu".
  char numtext[16];
  const uint8_t* text = it.data;
  size_t textSize = it.size;
  // Numbers become text so that text, block, handle and Config destinations get the decimal form:
  // 300 gives "300" and length 3.
  if (it.kind == Item::kNumber) {
    textSize = DecimalText(it.number, numtext);
    text = reinterpret_cast<const uint8_t*>(numtext);
    d.length = static_cast<uint16_t>(textSize);
  }

  switch (d.type) {
    case RESP_BOOL:
    case RESP_LONG:
    case RESP_BYTE:
    case RESP_WORD:
    case RESP_ULONG: {
      // Raw bytes are not turned into a number: the destination is left untouched and only the
      // status tells.
      if (it.kind == Item::kRaw) {
        d.status = RESP_RAWNUM;
        return;
      }
      // A text item is parsed by TextNumber and can trap ecCstsRange.
      const uint32_t v = it.kind == Item::kNumber ? it.number : TextNumber(it.data, it.size);
      if (d.type == RESP_BOOL) {
        *static_cast<uint8_t*>(d.dest) = v != 0;
      } else if (d.type == RESP_BYTE) {
        *static_cast<uint8_t*>(d.dest) = static_cast<uint8_t>(v > 255 ? 255 : v);
        // 300 stores 255 with status RESP_CUT.
        if (v > 255) d.status = RESP_CUT;
      } else if (d.type == RESP_WORD) {
        *static_cast<uint16_t*>(d.dest) = static_cast<uint16_t>(v > 65535 ? 65535 : v);
        if (v > 65535) d.status = RESP_CUT;
      } else {
        // Copied bytewise, so dest need not be aligned for a 32-bit word; RESP_LONG and RESP_ULONG
        // get the same bits.
        std::memcpy(d.dest, &v, sizeof v);
      }
      return;
    }
    case RESP_BLOCK: {
      RespBlock* b = static_cast<RespBlock*>(d.dest);
      // For a 10-byte text: offset 4 with size 3 copies bytes 4 to 6 (size 3, RESP_CUT); offset 4
      // with size 10 copies 6 bytes (size 6); offset 10 or more stores nothing, with status
      // RESP_STORED.
      if (b->offset >= textSize) {
        b->size = 0;
        return;
      }
      size_t n = textSize - b->offset;
      if (n > b->size) {
        n = b->size;
        d.status = RESP_CUT;
      }
      if (n) std::memcpy(b->buffer, text + b->offset, n);
      b->size = static_cast<uint32_t>(n);
      return;
    }
    case RESP_HANDLE: {
      RespHandle* h = static_cast<RespHandle*>(d.dest);
      const uint32_t want = static_cast<uint32_t>(textSize) + 1;  // room for a zero after text
      if (h->handle != mmHNULL) {
        const uint32_t have = mmGetSize(h->handle);
        // Reuse window: for a 100-byte text, a handle of 101 to 132 bytes is kept; one of 200
        // bytes is freed and replaced.
        if (have < want || have > textSize + 32) {
          if (h->address) mmUnlock(h->handle);
          mmFree(h->handle);
          h->handle = mmHNULL;
        } else if (!h->address) {
          h->address = mmLock(h->handle);
        }
      }
      if (h->handle == mmHNULL) {
        // Allocating text + 32 bytes falls inside the window, so a later item of the same length
        // reuses the handle.
        h->handle = mmAlloc(static_cast<uint32_t>(textSize) + 32, mmBLOCK, 2, 0);
        h->address = mmLock(h->handle);
      }
      std::memcpy(h->address, text, textSize);
      // The zero after the text is what `want` made room for.
      static_cast<uint8_t*>(h->address)[textSize] = 0;
      h->length = static_cast<uint32_t>(textSize);
      return;
    }
    case RESP_CONFIG:
    case RESP_CONFIG1: {
      CoreAssert(S.respcfg);
      if (!S.respcfg) return;
      // Text goes in with its zero (it follows the text in the message, or ends numtext);
      // a value no longer than one byte is not stored.
      const size_t stored = it.kind == Item::kRaw ? textSize : textSize + 1;
      if (stored <= 1) return;
      // RESP_CONFIG1 stores only values whose first character is "1", such as "1" or "10".
      if (d.type == RESP_CONFIG1 && text[0] != '1') return;
      ConfigStoreItem(S.respcfg, static_cast<const char*>(d.dest), text, static_cast<uint32_t>(stored));
      return;
    }
    default: {
      if (d.type < RESP_TEXT) return;  // 6 to 9, 12 to 14, 17 to 19: nothing defined
      // The buffer's size: RespText(32) leaves room for 31 characters and the zero, so a 40-byte
      // text copies 31 of them and gets RESP_CUT.
      const size_t room = static_cast<size_t>(d.type - RESP_TEXT);
      char* out = static_cast<char*>(d.dest);
      if (room == 0) return;
      size_t n = textSize;
      if (n > room - 1) {
        n = room - 1;
        d.status = RESP_CUT;
      }
      std::memcpy(out, text, n);
      out[n] = '\0';  // raw bytes too: a text destination is always ended
      return;
    }
  }
}

// Walks the records of the current message: the index of the first record that begins in
// it and its position (after a continued record's rest), or false when that rest runs past
// this message too.
bool FirstRecordHere(uint32_t* index, size_t* pos) {
  *index = S.recordsBefore;
  *pos = CSTS_RESPHDRLEN;
  // pendingRest bytes at byte 16 end the record that the earlier message split; they are skipped,
  // and that record is counted.
  if (S.pendingRest) {
    // A rest longer than this message's body means that the record fills this message too: with
    // length 1024 (body 1008) and a rest of 1500, no record begins here.
    if (S.pendingRest > S.len - CSTS_RESPHDRLEN) return false;
    *pos += S.pendingRest;
    *index += 1;
  }
  return true;
}

}  // namespace

void InitRequest(uint8_t* buffer, int protocol, int type, uint32_t requestId, int keepGoing) {
  S.buffer = buffer;
  // Zero-filling makes the flags word (bytes 12 and 13) and every unwritten byte 0.
  std::memset(buffer, 0, CSTS_MAXMSG);
  PutBE16(buffer, CSTS_MAGICVAL);
  PutBE16(buffer + 4, static_cast<uint16_t>(protocol));
  PutBE16(buffer + 6, static_cast<uint16_t>(type));
  PutBE32(buffer + 8, requestId);
  S.pos = CSTS_REQHDRLEN;
  S.keyStart = S.pos;
  S.keyOpen = false;
  S.inWanted = false;
  S.keepGoing = keepGoing != 0;
  S.broken = false;
  S.cutAt = 0;
}

bool AppendReqKeyword(CstsKeyword pair) {
  // Even in the wanted list, a second key is set off from the one before it by ";".
  if (S.keyOpen && !Put(";", 1)) return false;
  S.keyOpen = false;
  // keyStart is taken after the ";", so a cut keeps the previous key whole.
  S.keyStart = S.pos;
  S.keyOpen = true;
  const char* code = CstsKeywordCode(pair);
  // It is the long name that gets written, so a key whose code begins "QB$" gets that prefix
  // written before its name.
  if (std::strncmp(code, "QB$", 3) == 0 && !Put("QB$", 3)) return false;
  const char* name = CstsKeywordName(pair);
  if (!Put(name, std::strlen(name))) return false;
  if (!S.inWanted && !Put("=", 1)) return false;
  return true;
}

void EndReqKeyword(void) {
  // In the wanted list, keys end without ";"; keyOpen is cleared either way.
  if (!S.inWanted && S.keyOpen) Put(";", 1);
  S.keyOpen = false;
}

void StartInfoList(void) {
  EndReqKeyword();
  // A failed write only sets broken; EndRequest deals with it.
  Put(">", 1);
  S.inWanted = true;
}

bool AppendReqNumber(int32_t value) {
  char b[16];
  const int n = std::snprintf(b, sizeof b, "%ld", static_cast<long>(value));
  return Put(b, static_cast<size_t>(n));
}

bool AppendReqHexVal(uint32_t value) {
  char b[16];
  // Upper-case hex without leading zeros: 255 gives "FF".
  const int n = std::snprintf(b, sizeof b, "%lX", static_cast<unsigned long>(value));
  return Put(b, static_cast<size_t>(n));
}

bool AppendReqHexData(const void* bytes, size_t count) {
  static const char kHex[] = "0123456789ABCDEF";
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  // Fits is checked once for all of the bytes, two hex digits each, high nibble first: {0x0A,
  // 0xFF} gives "0AFF".
  if (!Fits(count * 2)) return false;
  for (size_t i = 0; i < count; ++i) {
    S.buffer[S.pos++] = static_cast<uint8_t>(kHex[p[i] >> 4]);
    S.buffer[S.pos++] = static_cast<uint8_t>(kHex[p[i] & 15]);
  }
  return true;
}

bool AppendReqString(const char* text) {
  if (!NeedsQuotes(text)) return Put(text, std::strlen(text));
  size_t n = 2;
  // Two apostrophes plus one byte a character and one more for each apostrophe: "it's" takes 7
  // bytes, 'it''s'.
  for (const char* p = text; *p; ++p) n += *p == '\'' ? 2 : 1;
  // The whole quoted form is checked before any of it is written, so it goes in whole or not at
  // all.
  if (!Fits(n)) return false;
  S.buffer[S.pos++] = '\'';
  for (const char* p = text; *p; ++p) {
    if (*p == '\'') S.buffer[S.pos++] = '\'';
    S.buffer[S.pos++] = static_cast<uint8_t>(*p);
  }
  S.buffer[S.pos++] = '\'';
  return true;
}

bool AppendReq(const char* raw) { return Put(raw, std::strlen(raw)); }

int EndRequest(void) {
  if (!S.buffer) return 0;
  if (!S.inWanted && S.keyOpen) Put(";", 1);
  S.keyOpen = false;
  const bool keepGoing = S.keepGoing;
  // keepGoing applies only to the request that InitRequest started.
  S.keepGoing = false;
  if (S.broken) {
    if (!keepGoing) return 0;
    // Cut back to the start of the key that did not fit.
    S.pos = S.cutAt < CSTS_REQHDRLEN ? CSTS_REQHDRLEN : S.cutAt;
    std::memset(S.buffer + S.pos, 0, CSTS_MAXMSG - S.pos);
    PutBE16(S.buffer + 12, static_cast<uint16_t>(BE16(S.buffer + 12) | CSTS_FLAG_CUT));
  }
  // The length field holds bytes 0 to pos, header included.
  PutBE16(S.buffer + 2, static_cast<uint16_t>(S.pos));
  return static_cast<int>(S.pos);
}

// ---- response reader ----------------------------------------------------------------

int SetResponse(const uint8_t* message, int held) {
  // Asks for the rest of the header first: 10 bytes held answers 4.
  if (held < CSTS_REQHDRLEN) return CSTS_REQHDRLEN - held;
  if (BE16(message) != CSTS_MAGICVAL) BadEnd(ecCstsMagic);
  const uint16_t length = BE16(message + 2);
  const uint16_t type = BE16(message + 6);
  // A response must also hold its 16-bit record count.
  if (length < CSTS_REQHDRLEN || ((type & CSTS_RESP_BIT) && length < CSTS_RESPHDRLEN) || length > CSTS_MAXMSG)
    Trap(ecCstsShort);
  // Length 500 with 200 held answers 300; nothing of the codec state changes until the whole
  // message is in hand.
  if (length > held) return length - held;
  S.msg = message;
  S.len = length;
  S.hdr.length = length;
  S.hdr.protocol = BE16(message + 4);
  S.hdr.msgtype = type;
  S.hdr.reqID = BE32(message + 8);
  S.hdr.flags = BE16(message + 12);
  const bool response = (type & CSTS_RESP_BIT) != 0;
  S.hdr.nrecs = response ? BE16(message + CSTS_REQHDRLEN) : 0;
  S.hdr.body = message + (response ? CSTS_RESPHDRLEN : CSTS_REQHDRLEN);
  S.respcfg = nullptr;
  // A new message starts as a response's first; ContinuedResponse, called afterwards, makes it a
  // continuation.
  S.recordsBefore = 0;
  S.pendingRest = 0;
  S.positioned = false;
  S.lengthKnown = false;
  S.cur = CSTS_RESPHDRLEN;
  S.recLeft = 0;
  // The header is stored before this trap, so GetMsgHeader shows the failing message.
  if (response && (S.hdr.flags & CSTS_FLAG_ERROR)) Trap(ecCstsError);
  return 0;
}

const CstsMsgHeader* GetMsgHeader(void) { return &S.hdr; }

int FindRespRec(int n) {
  CoreAssert(S.msg && (S.hdr.msgtype & CSTS_RESP_BIT));
  if (!S.msg || !(S.hdr.msgtype & CSTS_RESP_BIT)) return RECORD_NONE;
  // The Config is cleared for each record, so RespConfigObject must follow FindRespRec.
  S.respcfg = nullptr;
  S.positioned = false;
  uint32_t index;
  size_t pos;
  if (!FirstRecordHere(&index, &pos)) return RECORD_NEXT;
  // A negative n is answered after the split-rest check, so a message that is all rest still gives
  // RECORD_NEXT.
  if (n < 0) return RECORD_NONE;
  const uint32_t want = static_cast<uint32_t>(n);
  if (want < index) return RECORD_EARLIER;
  // The walk stops after nrecs records from the first one that begins here.
  uint32_t left = S.hdr.nrecs;
  while (true) {
    if (left == 0) return (S.hdr.flags & CSTS_FLAG_MORE) ? RECORD_NEXT : RECORD_NONE;
    // Each record needs at least its 2-byte leading length inside the message.
    if (S.len - pos < 2) Trap(ecCstsMissing);
    const uint16_t L = BE16(S.msg + pos);
    // Length word, items, trailing length: pos 16 with L 20 ends at 40.
    const size_t end = pos + 2 + L + 2;
    const bool split = end > S.len;
    if (split && !(S.hdr.flags & CSTS_FLAG_CONTINUED)) Trap(ecCstsSplit);
    // A split record is positioned even when it is not the one wanted, so that its first part can
    // be unpacked; a wanted record later than it also gets RECORD_NEXT.
    if (index == want || split) {
      // Positioned on it; a split one can still be read in part (UnpackRespRec with `rest`).
      S.cur = pos + 2;
      S.recLeft = L;
      S.recLen = L;
      S.lengthKnown = true;
      S.positioned = true;
      if (split) return RECORD_NEXT;
      return RECORD_FOUND;
    }
    pos = end;
    ++index;
    --left;
  }
}

void UnpackRespRec(RESP_ITEM* items, RESP_ITEM** rest) {
  if (rest) *rest = nullptr;
  if (!S.positioned) return;  // no record to read (FindRespRec found none here)
  for (RESP_ITEM* d = items;; ++d) {
    // One descriptor per item; the loop ends only by a return or a trap.
    const size_t msgLeft = S.len - S.cur;
    // The message is used up while the record has items or its trailer still to come.
    if (msgLeft == 0) {
      // The record goes on in the next message.
      if (!(S.hdr.flags & CSTS_FLAG_CONTINUED) || !rest) Trap(ecCstsSplit);
      *rest = d;
      S.positioned = false;
      return;
    }
    if (S.recLeft == 0) {
      if (d->type != RESP_END) Trap(ecCstsRecordShort);
      // The trailing length must be in this message and, when the leading one is known, equal to
      // it.
      if (msgLeft < 2 || (S.lengthKnown && BE16(S.msg + S.cur) != S.recLen)) Trap(ecCstsTrailer);
      S.cur += 2;
      S.positioned = false;
      return;
    }
    if (d->type == RESP_END) Trap(ecCstsRecordLong);
    const Item it = DecodeItem(S.msg + S.cur, msgLeft);
    // An item crossing the record's end means the lengths disagree.
    if (it.total > S.recLeft) Trap(ecCstsTrailer);
    Store(*d, it);
    S.cur += it.total;
    S.recLeft -= it.total;
  }
}

void DestroyRespRec(RESP_ITEM* items) {
  // Each handle descriptor is reset to a null handle, a null address and length 0, whether or not
  // it held a handle.
  for (RESP_ITEM* d = items; d->type != RESP_END; ++d) {
    if (d->type != RESP_HANDLE) continue;
    RespHandle* h = static_cast<RespHandle*>(d->dest);
    if (h->handle != mmHNULL) {
      if (h->address) mmUnlock(h->handle);
      mmFree(h->handle);
    }
    *h = RespHandle{mmHNULL, nullptr, 0};
  }
}

// SetResponse and FindRespRec clear it, so it lasts only for the record positioned after it is
// set.
void RespConfigObject(Config* config) { S.respcfg = config; }

void GetRespState(CstsRespState* state) {
  state->reqID = S.hdr.reqID;
  uint32_t index;
  size_t pos;
  if (!FirstRecordHere(&index, &pos)) {
    state->recordsBefore = S.recordsBefore;
    // The whole body belongs to the split record: a rest of 1500 with length 1024 leaves 1500 -
    // 1008 = 492 bytes to come.
    state->bytesToCome = static_cast<uint32_t>(S.pendingRest - (S.len - CSTS_RESPHDRLEN));
    return;
  }
  state->bytesToCome = 0;
  for (uint32_t left = S.hdr.nrecs; left > 0; --left) {
    if (S.len - pos < 2) Trap(ecCstsMissing);
    const size_t end = pos + 2 + BE16(S.msg + pos) + 2;
    if (end > S.len) {
      // A record ending at byte 1100 of a 1024-byte message has 76 bytes to come.
      state->bytesToCome = static_cast<uint32_t>(end - S.len);
      break;
    }
    pos = end;
    ++index;
  }
  // The index of the split record, or the count after the last record, is the number of records
  // that ended before the next message.
  state->recordsBefore = index;
}

void ContinuedResponse(const CstsRespState* state) {
  // Call it after SetResponse has taken the next message of the same response.
  CoreAssertText((S.hdr.msgtype & CSTS_RESP_BIT) && state->reqID == S.hdr.reqID,
                 "(msghdr.msgtype & CSTS_RESP_BIT) && state->reqID == msghdr.reqID");
  S.recordsBefore = state->recordsBefore;
  S.pendingRest = state->bytesToCome;
  // A record split at the end of the earlier message is read on from byte 16.
  if (S.pendingRest) {
    S.cur = CSTS_RESPHDRLEN;
    // The last 2 bytes of the rest are the trailing length, so 76 bytes to come leave 74 bytes of
    // items.
    S.recLeft = S.pendingRest >= 2 ? S.pendingRest - 2 : 0;
    S.positioned = true;
    if (S.pendingRest < 2) S.lengthKnown = false;
  }
}

// ---- text bodies ----------------------------------------------------------------

namespace {

bool KeyMatches(const char* key, size_t keyLen, CstsKeyword pair) {
  const char* code = CstsKeywordCode(pair);
  const char* name = CstsKeywordName(pair);
  // A key matches the code in full, or the long name, ignoring case: both "DH" and "dbhandle"
  // match the pair DH/DBHANDLE.
  if (std::strlen(code) == keyLen && strncasecmp(key, code, keyLen) == 0) return true;
  // When the code has a "$", a key beginning with the code's part up to and including it has that
  // part dropped before it is compared with the name.
  if (const char* dollar = std::strchr(code, '$')) {
    const size_t prefix = static_cast<size_t>(dollar - code) + 1;
    if (keyLen >= prefix && strncasecmp(key, code, prefix) == 0) {
      key += prefix;
      keyLen -= prefix;
    }
  }
  return std::strlen(name) == keyLen && strncasecmp(key, name, keyLen) == 0;
}

}  // namespace

const char* FindReqKeyword(CstsKeyword pair, const char** end) {
  *end = nullptr;
  CoreAssertText(!(S.hdr.msgtype & CSTS_RESP_BIT), "(msghdr.msgtype & CSTS_RESP_BIT) == 0");
  if (!S.msg || (S.hdr.msgtype & CSTS_RESP_BIT)) return nullptr;
  const char* p = reinterpret_cast<const char*>(S.msg) + CSTS_REQHDRLEN;
  const char* stop = reinterpret_cast<const char*>(S.msg) + S.len;
  while (p < stop) {
    // Between pairs, characters below "0" are skipped.
    while (p < stop && static_cast<unsigned char>(*p) < '0') ++p;
    if (p >= stop) break;
    const char* key = p;
    while (p < stop && *p != '=' && static_cast<unsigned char>(*p) > ' ') ++p;
    const size_t keyLen = static_cast<size_t>(p - key);
    while (p < stop && *p == ' ') ++p;
    if (p >= stop || *p != '=') {
      // Not a pair: go on after the next ";".
      while (p < stop && *p != ';') ++p;
      continue;
    }
    ++p;
    while (p < stop && *p == ' ') ++p;
    const char* value;
    const char* valueEnd;
    // A quoted value keeps its doubled apostrophes and ends at the single closing one;
    // StripDupQuotes undoes the doubling.
    if (p < stop && *p == '\'') {
      value = ++p;
      while (p < stop) {
        if (*p == '\'') {
          if (p + 1 < stop && p[1] == '\'') {
            p += 2;
            continue;
          }
          break;
        }
        ++p;
      }
      valueEnd = p;
      while (p < stop && *p != ';') ++p;
    } else {
      value = p;
      while (p < stop && *p != ';' && *p != ' ') ++p;
      valueEnd = p;
      while (p < stop && *p != ';') ++p;
    }
    if (p < stop && KeyMatches(key, keyLen, pair)) {
      *end = valueEnd;
      return value;
    }
    if (p < stop) ++p;  // the ";"
  }
  return nullptr;
}

char* StripDupQuotes(const char* value, const char* end, char* buffer, size_t size) {
  if (size == 0) return buffer;
  size_t n = 0;
  if (value) {
    // Stops at `end`, at a zero byte or when only the zero's place is left: it''s gives "it's",
    // and a lone apostrophe is dropped.
    for (const char* p = value; p < end && *p && n + 1 < size; ++p) {
      if (*p == '\'') {
        if (p + 1 < end && p[1] == '\'') {
          buffer[n++] = '\'';
          ++p;
        }
        continue;
      }
      buffer[n++] = *p;
    }
  }
  buffer[n] = '\0';
  return buffer;
}

size_t CstsStateSize(void) { return sizeof(CodecState); }
// A raw copy that includes the buffer and message pointers, so a restored state reads and writes
// the same buffers, which must still exist then.
void CstsSaveState(void* block) { std::memcpy(block, &S, sizeof S); }
void CstsRestoreState(const void* block) { std::memcpy(&S, block, sizeof S); }
