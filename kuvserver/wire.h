// The server side of the CSTS wire format: message headers, request bodies (keyword pairs
// and the wanted list), response records of tagged items, and the text bodies of errors,
// warnings, progress and user messages. This is the stand-in server's own reading of the
// protocol, kept apart from the client's codec so that each checks the other.
//
// Header, 14 bytes, big-endian: magic AB CD, total length, protocol word (3), message type
// (0x8000 marks a response), request id (32 bits), flags. A response then holds a 16-bit
// record count and its records from byte 16; every other message has a text body at byte 14.
// No message is longer than 1,024 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kuvserver {

inline constexpr uint16_t kMagic = 0xABCD;
inline constexpr size_t kHeaderLength = 14;
inline constexpr size_t kResponseHeaderLength = 16;  // header and record count
inline constexpr size_t kMaxMessage = 1024;
inline constexpr uint16_t kProtocol = 3;
inline constexpr uint16_t kResponseBit = 0x8000;

// Flags of a response.
inline constexpr uint16_t kFlagMoreRecords = 0x0001;     // more records in the next message
inline constexpr uint16_t kFlagRecordContinues = 0x0002;  // the last record goes on in the next
inline constexpr uint16_t kFlagError = 0x0004;            // the client treats it as a protocol error
inline constexpr uint16_t kFlagMoreOnServer = 0x0010;     // more exists beyond this answer
// Flag of a request: the client cut its body.
inline constexpr uint16_t kFlagBodyCut = 0x0001;

// Message types that are not requests.
inline constexpr uint16_t kTypeError = 1;
inline constexpr uint16_t kTypeWarning = 2;
inline constexpr uint16_t kTypeCancel = 3;
inline constexpr uint16_t kTypeUserMessage = 6;
inline constexpr uint16_t kTypeProgress = 275;

struct Header {
  uint16_t length = 0;
  uint16_t protocol = kProtocol;
  uint16_t type = 0;
  uint32_t id = 0;
  uint16_t flags = 0;
};

uint16_t GetBE16(const uint8_t* p);
uint32_t GetBE32(const uint8_t* p);
void PutBE16(uint8_t* p, uint16_t v);
void PutBE32(uint8_t* p, uint32_t v);

// Reads the 14 header bytes at p (no check of the fields).
Header DecodeHeader(const uint8_t* p);
void EncodeHeader(const Header& h, uint8_t* p);
// Empty when the header of a message arriving from a client is acceptable, else why not.
std::string CheckRequestHeader(const Header& h);

// ---- request bodies ----------------------------------------------------------------
struct Pair {
  std::string key;  // upper-cased
  std::string value;
};

struct RequestBody {
  std::vector<Pair> pairs;
  std::vector<std::string> wanted;  // upper-cased, in the order given
  bool has_wanted = false;          // a ">" was present
};

// Parses "KEY=value;KEY='quoted value';>WANTED1;WANTED2". Keys and wanted names are
// compared without case (they are stored upper-cased); a quoted value runs to an apostrophe
// not followed by another, and a doubled apostrophe inside stands for one. Returns an empty
// text on success, else a description of the first fault.
std::string ParseRequestBody(std::string_view body, RequestBody* out);

// The value of the first pair with that key (upper-case), or null.
const std::string* FindValue(const RequestBody& body, std::string_view key);

// ---- response items ----------------------------------------------------------------
// One item of a response record.
struct Value {
  enum Kind { kAbsent, kEmpty, kNumber, kText, kRaw };
  Kind kind = kAbsent;
  int64_t number = 0;
  std::string bytes;

  static Value Absent() { return Value{}; }
  static Value Empty() { return Value{kEmpty, 0, {}}; }
  static Value Number(int64_t n) { return Value{kNumber, n, {}}; }
  static Value Text(std::string_view t) { return Value{kText, 0, std::string(t)}; }
  static Value Raw(std::string_view b) { return Value{kRaw, 0, std::string(b)}; }
};

// Item tags.
inline constexpr uint8_t kTagSignedByte = 240;
inline constexpr uint8_t kTagWord = 241;
inline constexpr uint8_t kTagLong = 242;
inline constexpr uint8_t kTagText = 243;
inline constexpr uint8_t kTagRaw = 244;
inline constexpr uint8_t kTagAbsent = 253;
inline constexpr uint8_t kTagEmpty = 254;

// Appends the item's bytes: numbers 0-239 as themselves, -128..-1 after 240, up to 65535
// after 241, others as 32 bits after 242; text after 243 ended by a zero (a text holding a
// zero byte is cut there); raw bytes after 244 with a 16-bit count (cut at 65535).
void EncodeItem(const Value& v, std::string* out);
// The length of the encoded item at `p` (at most `n` bytes there), or 0 when it is not whole.
size_t ItemLength(const uint8_t* p, size_t n);

// A record: values by key (upper-case long name), kept flat in the order they were first set;
// a record has a few dozen keys at most, so a scan beats a tree. Keys that a request wants and
// the record lacks go out as "absent".
class Record {
 public:
  using Entry = std::pair<std::string, Value>;
  Record() = default;
  Record(std::initializer_list<Entry> entries);

  // The value of `key`, added as absent when the record lacks it.
  Value& operator[](std::string_view key);
  // The value of `key`, or null.
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  size_t size() const { return entries_.size(); }
  // The value at the place Slot() gave.
  Value& at(size_t slot) { return entries_[slot].second; }
  const Value& at(size_t slot) const { return entries_[slot].second; }
  // For each wanted key, the place of its value, or kNoSlot when the record lacks it.
  static constexpr int kNoSlot = -1;
  std::vector<int> Slots(const std::vector<std::string>& wanted) const;

 private:
  std::vector<Entry> entries_;
};

// The item bytes of a record in the order of the wanted keys.
std::string EncodeRecordItems(const Record& record, const std::vector<std::string>& wanted);
// The same with the places Record::Slots gave for the wanted keys, appended to `out`; when
// `offsets` is given, offsets[i] is where the item of slots[i] begins in `out`.
void EncodeRecordItems(const Record& record, const std::vector<int>& slots, std::string* out,
                       std::vector<size_t>* offsets = nullptr);

// The most item bytes a record can have and still fit one message.
inline constexpr size_t kMaxRecordItems = kMaxMessage - kResponseHeaderLength - 4;

// The same, with the longest texts shortened until the items fit `limit` bytes (when only
// the fixed parts are longer, the result stays longer).
std::string EncodeRecordItemsToFit(const Record& record, const std::vector<std::string>& wanted,
                                   size_t limit = kMaxRecordItems);

struct ResponseOptions {
  bool allow_split = false;  // a record too long for one message may run on into the next
  uint16_t extra_flags = 0;  // ORed into every message (kFlagMoreOnServer)
};

// The messages of one response to request `type` with `id`: records (their encoded items,
// from EncodeRecordItems) packed whole into messages of at most 1,024 bytes, each message
// but the last flagged kFlagMoreRecords. A record that does not fit an empty message is split
// between two items (or before its trailing length) when allowed: the message where it begins
// counts it and is flagged kFlagRecordContinues, and the rest follows from byte 16 of the next
// message, which counts only the records that begin in it. When that is not allowed, or one
// item alone does not fit, the result is empty. No records: one message with a count of 0.
std::vector<std::string> BuildResponse(uint16_t type, uint32_t id,
                                       const std::vector<std::string>& record_items,
                                       const ResponseOptions& options = {});

// ---- text bodies ----------------------------------------------------------------
// A value as it stands, or between apostrophes (apostrophes inside doubled) when it holds
// one of the characters "'= ,;.>" or a byte below 0x20.
std::string QuoteValue(std::string_view value);

// A message of `type` with a text body of KEY=value; pairs, cut so that it fits 1,024 bytes
// (values are shortened from the last pair backwards when needed).
std::string BuildTextMessage(uint16_t type, uint32_t id, const std::vector<Pair>& pairs);

// Error (type 1) or warning (type 2): EC, UM, DM.
std::string BuildErrorMessage(uint16_t type, uint32_t id, int code, std::string_view user_text,
                              std::string_view developer_text);
// Progress of a search (type 275): PC percent, NR records so far.
std::string BuildProgressMessage(uint32_t id, int percent, int records);
// Unsolicited message for the user (type 6, id 0): MG.
std::string BuildUserMessage(std::string_view text);

}  // namespace kuvserver
