// The CSTS codec of the client: the message header, request bodies built in a 1,024-byte
// buffer, response records of tagged items and the descriptors through which callers unpack
// them, the reader of text bodies (errors, warnings, progress, server messages) and the
// keyword table.
//
// Header (14 bytes, big-endian): magic AB CD, total length, protocol word (3 in requests),
// message type (0x8000 marks a response), request id (32 bits), flags. A response then has a
// 16-bit record count and its records from byte 16; any other message has a text body at
// byte 14. A record is a 16-bit length L, L bytes of items and L again.
//
// The codec keeps one request under construction and one received message under reading,
// process-wide: build from InitRequest to EndRequest without interleaving another, read a
// response from SetResponse on. Reading faults follow the innermost error trap with the codes
// below; a bad magic ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/base/mm.h"
#include "kuvclient/csts/cstskeys.h"

struct Config;

inline constexpr uint16_t CSTS_MAGICVAL = 0xABCD;
inline constexpr int CSTS_REQHDRLEN = 14;
inline constexpr int CSTS_RESPHDRLEN = 16;
inline constexpr int CSTS_MAXMSG = 1024;  // request buffer, receive buffer, longest message
inline constexpr uint16_t CSTS_RESP_BIT = 0x8000;
inline constexpr uint16_t CSTS_PROTOCOL = 3;

// Header flags of a response; CSTS_FLAG_CUT of a request.
inline constexpr uint16_t CSTS_FLAG_MORE = 0x0001;       // more records in the next message
inline constexpr uint16_t CSTS_FLAG_CONTINUED = 0x0002;  // the last record continues there
inline constexpr uint16_t CSTS_FLAG_ERROR = 0x0004;      // protocol error 0xFB03
inline constexpr uint16_t CSTS_FLAG_MOREDATA = 0x0010;   // more exists on the server
inline constexpr uint16_t CSTS_FLAG_CUT = 0x0001;        // the request body was cut

// Message types that are not requests, and the requests.
enum CstsMessageType : uint16_t {
  CSTS_MSG_ERROR = 1,
  CSTS_MSG_WARNING = 2,
  CSTS_MSG_CANCEL = 3,
  CSTS_MSG_USER = 6,
  CSTS_REQ_SERVERINFO = 256,
  CSTS_REQ_LOGIN = 257,
  CSTS_REQ_FILEINFO = 258,
  CSTS_REQ_FILEOPEN = 259,
  CSTS_REQ_FILECLOSE = 260,
  CSTS_REQ_FILEREAD = 261,
  CSTS_REQ_DBLIST = 262,
  CSTS_REQ_OPENDB = 263,
  CSTS_REQ_CLOSEDB = 264,
  CSTS_REQ_DBINFO = 265,
  CSTS_REQ_FIELDS = 266,
  CSTS_REQ_STOPWORDS = 267,
  CSTS_REQ_HELPTOPICS = 268,
  CSTS_REQ_TOCLEVELS = 269,
  CSTS_REQ_TERMLOOKUP = 270,
  CSTS_REQ_TERMSCROLL = 271,
  CSTS_REQ_SEARCH = 272,
  CSTS_MSG_PROGRESS = 275,
  CSTS_REQ_RECORD = 276,
  CSTS_REQ_HITS = 277,
  CSTS_REQ_MARKHITS = 278,
  CSTS_REQ_TOC = 279,
  CSTS_REQ_LOGOUT = 280,
  CSTS_REQ_PERMUTED = 281,
  CSTS_REQ_TERMDETAIL = 282,
  CSTS_REQ_THTREE = 283,
  CSTS_REQ_SUBHEADINGS = 284,
  CSTS_REQ_HELPKEYWORDS = 285,
  CSTS_REQ_GRAPHICS = 286,
  CSTS_REQ_PARTSWITHHITS = 287,
  CSTS_REQ_FILEWRITE = 288,
  CSTS_REQ_SETPASSWORD = 10005,
  CSTS_REQ_SERVERDATE = 10099,
  CSTS_REQ_DBTAGS = 10100,
};
// The name of a message type for traces ("unknown" for others).
const char* CstsMessageTypeName(uint16_t type);

// Codec trap codes (0xFB18 ends the process; 0xFB1A is set when a request overflows).
inline constexpr int ecCstsShort = 0xFB00;        // length below 14 (16 for a response) or above 1024
inline constexpr int ecCstsSplit = 0xFB02;        // a record runs past the message
inline constexpr int ecCstsError = 0xFB03;        // error flag; an item runs past the message
inline constexpr int ecCstsTag = 0xFB06;          // undefined item tag
inline constexpr int ecCstsRecordShort = 0xFB07;  // the record ended while descriptors remain
inline constexpr int ecCstsRecordLong = 0xFB08;   // more items than descriptors
inline constexpr int ecCstsTrailer = 0xFB09;      // trailing record length missing or different
inline constexpr int ecCstsMissing = 0xFB0B;      // promised records missing
inline constexpr int ecCstsWrongType = 0xFB0C;    // response type differs from the request's
inline constexpr int ecCstsTooMany = 0xFB0D;      // a list answer holds more records than asked for
inline constexpr int ecCstsBadCount = 0xFB0E;     // a count that cannot be one (below 0)
inline constexpr int ecCstsRange = 0xFB0F;        // a number given as text beyond 32 bits
inline constexpr int ecCstsNoCount = 0xFB10;      // a count the answer must hold is absent, empty or no number
inline constexpr int ecCstsMagic = 0xFB18;        // bad magic
inline constexpr int ecCstsEarlier = 0xFB19;      // a list record lay in an earlier message
inline constexpr int ecCstsOverflow = 0xFB1A;     // request body does not fit its buffer
// Whether `code` is one of the codec's: what a KUV server sent could not be read.
inline bool CstsUnreadable(int code) { return code >= ecCstsShort && code <= ecCstsEarlier; }
// What a codec trap code says, in words, built in (a log must not depend on an error file):
// "CSTS response does not answer its request" for 0xFB0C; "CSTS protocol error 0xNNNN" for
// a code that is not one of the codec's.
std::string CstsTrapText(int code);

// Big-endian words of the wire.
uint16_t GetBEWord(const void* p);
uint32_t GetBELong(const void* p);

// ---- keywords ----------------------------------------------------------------
// A keyword pair: the short code and the long name, zero-ended one after the other
// ("DH\0DBHANDLE"). Name keys by these constants.
typedef const char* CstsKeyword;
#define CSTS_DECLARE_KEYWORD(id, code, name) extern const char kw##id[];
CSTS_ORDINARY_KEYWORDS(CSTS_DECLARE_KEYWORD)
CSTS_MAKER_KEYWORDS(CSTS_DECLARE_KEYWORD)
CSTS_TEXT_KEYWORDS(CSTS_DECLARE_KEYWORD)
#undef CSTS_DECLARE_KEYWORD

inline const char* CstsKeywordCode(CstsKeyword k) { return k; }
const char* CstsKeywordName(CstsKeyword k);  // the long name

// ---- request builder ----------------------------------------------------------------
// Starts a request in `buffer` (CSTS_MAXMSG bytes, zero-filled here): magic, protocol, type,
// id; the body begins at byte 14. With `keepGoing` an overflow cuts the body back to the
// start of the key it happened in and flags the request CSTS_FLAG_CUT; without it (what
// every sender passes) the request fails: EndRequest answers 0 and error 0xFB1A is set.
void InitRequest(uint8_t* buffer, int protocol, int type, uint32_t requestId, int keepGoing);
// Closes an open key with ";", writes the key's name and (outside the wanted list) "=".
// False once the request no longer fits.
bool AppendReqKeyword(CstsKeyword pair);
// Outside the wanted list: ";" after an open key.
void EndReqKeyword(void);
// Ends the pairs and writes ">": the keys after it are the wanted keys.
void StartInfoList(void);
bool AppendReqNumber(int32_t value);        // "%ld"
bool AppendReqHexVal(uint32_t value);       // "%lX"
bool AppendReqHexData(const void* bytes, size_t count);  // "%02X" a byte
// A text as it is, or between apostrophes (each apostrophe inside doubled) when it holds one
// of "'= ,;.>" or a byte below 0x20.
bool AppendReqString(const char* text);
bool AppendReq(const char* raw);
// Closes the last pair, writes the total length into the header and answers it; 0 when the
// request failed by overflow.
int EndRequest(void);

// ---- response reader ----------------------------------------------------------------
struct CstsMsgHeader {
  uint16_t length;
  uint16_t protocol;
  uint16_t msgtype;
  uint32_t reqID;
  uint16_t flags;
  uint16_t nrecs;       // record count, 0 for other messages
  const uint8_t* body;  // byte 16 of a response, byte 14 of another message
};

// Takes the message (`held` bytes of it in hand). Answers how many bytes are still missing
// when the header's length is more than held (call again with them), else 0. Bad magic ends
// the process (0xFB18); a length below 14 (16 for a response) or above 1024 traps 0xFB00.
int SetResponse(const uint8_t* message, int held);
const CstsMsgHeader* GetMsgHeader(void);

enum { RECORD_FOUND = 0, RECORD_NONE = 1, RECORD_NEXT = 2, RECORD_EARLIER = 3 };
// Positions on record n (from 0, over the whole response): RECORD_FOUND; RECORD_NONE (the
// response has fewer); RECORD_NEXT (it begins or continues in the next message);
// RECORD_EARLIER (it lay in an earlier message). Clears the response Config.
int FindRespRec(int n);

// Item descriptors, ended by one of type RESP_END.
struct RESP_ITEM {
  void* dest;
  uint16_t type;
  uint16_t status;  // set by the unpacker
  uint16_t length;  // bytes the item carried (a text without its zero), set by the unpacker
};
enum RespItemType : uint16_t {
  RESP_END = 0,
  RESP_BOOL = 1,       // one byte: 1 when non-zero
  RESP_LONG = 2,       // 32-bit word
  RESP_BYTE = 3,       // one byte; above 255: 255, status 3
  RESP_WORD = 4,       // 16-bit word; above 65535: 65535, status 3
  RESP_ULONG = 5,      // 32-bit word
  RESP_BLOCK = 10,     // RespBlock
  RESP_HANDLE = 11,    // RespHandle
  RESP_CONFIG = 15,    // dest: item name in the response Config, stored when not empty
  RESP_CONFIG1 = 16,   // the same, only when the value begins with "1"
  RESP_TEXT = 20,      // RESP_TEXT + n: a character buffer of n bytes, always zero-ended
};
inline constexpr uint16_t RespText(uint16_t size) { return static_cast<uint16_t>(RESP_TEXT + size); }
enum RespItemStatus : uint16_t { RESP_STORED = 0, RESP_EMPTY = 1, RESP_ABSENT = 2, RESP_CUT = 3, RESP_RAWNUM = 5 };

// RESP_BLOCK: the item's bytes from `offset` on, at most `size` of them (size becomes the
// count stored; status 3 when cut); nothing when the offset is at or past the item's end.
struct RespBlock {
  void* buffer;
  uint32_t size;
  uint32_t offset;
};
// RESP_HANDLE: the whole item in a handle (reused when its size lies between the item's
// length and 32 more, else replaced by one of length + 32 bytes, category 2), left locked.
struct RespHandle {
  mmHandle handle;
  void* address;
  uint32_t length;
};

// Unpacks the positioned record's items into the descriptors. When the record continues in
// the next message, `*rest` gets the first descriptor not yet filled (unpacking resumes there
// after ContinuedResponse); with no `rest`, a split record traps 0xFB02.
void UnpackRespRec(RESP_ITEM* items, RESP_ITEM** rest = nullptr);
// Unlocks and frees the handles of the RESP_HANDLE descriptors and clears their blocks.
void DestroyRespRec(RESP_ITEM* items);
// The Config that RESP_CONFIG and RESP_CONFIG1 items store into (null: none).
void RespConfigObject(Config* config);

// The position in a response that spans messages.
struct CstsRespState {
  uint32_t reqID;
  uint32_t recordsBefore;  // records ended before the next message
  uint32_t bytesToCome;    // of the record split at the end of this message
};
static_assert(sizeof(CstsRespState) == 12, "response state is 12 bytes");
void GetRespState(CstsRespState* state);
// Declares the current message the continuation of the response whose state is given.
void ContinuedResponse(const CstsRespState* state);

// ---- text bodies ----------------------------------------------------------------
// The value of the first pair of the current (non-response) message whose key is the pair's
// code or long name, ignoring case (a "QB$" prefix may stand before the long name). Answers
// the value's first character (after an opening apostrophe) and puts its end into `*end`;
// null for both when no pair matches.
const char* FindReqKeyword(CstsKeyword pair, const char** end);
// Copies the value into `buffer` (at most size - 1 characters and a zero), a doubled
// apostrophe giving one and single apostrophes dropped; a null value gives "".
char* StripDupQuotes(const char* value, const char* end, char* buffer, size_t size);

// ---- codec state ----------------------------------------------------------------
// Copies the whole codec state (builder and reader) into a block of CstsStateSize() bytes
// and back.
size_t CstsStateSize(void);
void CstsSaveState(void* block);
void CstsRestoreState(const void* block);
