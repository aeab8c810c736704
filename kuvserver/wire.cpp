// The stand-in server's CSTS codec (server direction).
#include "kuvserver/wire.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace kuvserver {

// Every multi-byte field of the protocol is big-endian: bytes 0x01 0x2C give 300.
uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t GetBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

Header DecodeHeader(const uint8_t* p) {
  Header h;
  // The two magic bytes at offset 0 are neither read nor checked here.
  h.length = GetBE16(p + 2);
  h.protocol = GetBE16(p + 4);
  h.type = GetBE16(p + 6);
  h.id = GetBE32(p + 8);
  h.flags = GetBE16(p + 12);
  return h;
}

void EncodeHeader(const Header& h, uint8_t* p) {
  // The magic is always written, whatever the Header holds.
  PutBE16(p, kMagic);
  PutBE16(p + 2, h.length);
  PutBE16(p + 4, h.protocol);
  PutBE16(p + 6, h.type);
  PutBE32(p + 8, h.id);
  PutBE16(p + 12, h.flags);
}

std::string CheckRequestHeader(const Header& h) {
  if (h.length < kHeaderLength) return "length " + std::to_string(h.length) + " below the header";
  if (h.length > kMaxMessage) return "length " + std::to_string(h.length) + " above 1024";
  if (h.type & kResponseBit) return "a response type from a client";
  return {};
}

// ---- request bodies ----------------------------------------------------------------

static std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

static bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string ParseRequestBody(std::string_view body, RequestBody* out) {
  *out = RequestBody{};
  size_t i = 0;
  const size_t n = body.size();
  if (body.find('\0') != std::string_view::npos) return "a zero byte in the body";
  while (true) {
    while (i < n && IsBlank(static_cast<unsigned char>(body[i]))) ++i;
    if (i >= n) return {};
    if (body[i] == '>') {
      ++i;
      break;
    }
    const size_t key_start = i;
    // A key ends at '=', ';', '>', a blank or a control byte, and is upper-cased, so "db" and "DB"
    // are the same key.
    while (i < n && body[i] != '=' && body[i] != ';' && body[i] != '>' &&
           !IsBlank(static_cast<unsigned char>(body[i])) && static_cast<unsigned char>(body[i]) >= 0x20)
      ++i;
    if (i == key_start) return "a pair without a key at byte " + std::to_string(key_start);
    Pair pair;
    pair.key = Upper(body.substr(key_start, i - key_start));
    while (i < n && IsBlank(static_cast<unsigned char>(body[i]))) ++i;
    if (i >= n || body[i] != '=') return "key " + pair.key + " without \"=\"";
    ++i;
    // In a quoted value a doubled apostrophe stands for one: 'O''Neil' gives O'Neil. After the
    // closing apostrophe only ';' or the end may follow.
    if (i < n && body[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (body[i] == '\'') {
          if (i + 1 < n && body[i + 1] == '\'') {
            pair.value += '\'';
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        pair.value += body[i++];
      }
      if (!closed) return "value of " + pair.key + " without its closing apostrophe";
      if (i < n && body[i] != ';') return "value of " + pair.key + " not ended by \";\"";
    } else {
      const size_t value_start = i;
      while (i < n && body[i] != ';') ++i;
      pair.value = std::string(body.substr(value_start, i - value_start));
    }
    // Every pair, the last one too, must end with ';'.
    if (i >= n) return "pair " + pair.key + " not ended by \";\"";
    ++i;  // the ';'
    out->pairs.push_back(std::move(pair));
  }
  out->has_wanted = true;
  // `<=` lets the text after the last ';' be read as a key too; empty and blank segments, as in
  // "A;;B", are skipped. For ">title; year" the wanted keys are TITLE and YEAR.
  while (i <= n) {
    size_t end = body.find(';', i);
    if (end == std::string_view::npos) end = n;
    std::string_view name = body.substr(i, end - i);
    while (!name.empty() && IsBlank(static_cast<unsigned char>(name.front()))) name.remove_prefix(1);
    while (!name.empty() && IsBlank(static_cast<unsigned char>(name.back()))) name.remove_suffix(1);
    if (!name.empty()) {
      for (unsigned char c : name)
        if (c < 0x20 || c == '=' || c == '>' || c == '\'') return "bad wanted key near byte " + std::to_string(i);
      out->wanted.push_back(Upper(name));
    }
    i = end + 1;
  }
  return {};
}

const std::string* FindValue(const RequestBody& body, std::string_view key) {
  // The first pair of a repeated key wins; keys are stored upper case, so callers must look them
  // up in upper case.
  for (const Pair& p : body.pairs)
    if (p.key == key) return &p.value;
  return nullptr;
}

// ---- response items ----------------------------------------------------------------

void EncodeItem(const Value& v, std::string* out) {
  switch (v.kind) {
    case Value::kAbsent:
      out->push_back(static_cast<char>(kTagAbsent));
      return;
    case Value::kEmpty:
      out->push_back(static_cast<char>(kTagEmpty));
      return;
    case Value::kNumber: {
      const int64_t n = v.number;
      uint8_t b[5];
      // Numbers 0 to 239 are their own single byte; -128 to -1 become a tag and one byte (-5 gives
      // 0xFB); up to 65535 a tag and two bytes (300 gives 0x01 0x2C); anything else a tag and the
      // low 32 bits.
      if (n >= 0 && n <= 239) {
        out->push_back(static_cast<char>(n));
      } else if (n >= -128 && n < 0) {
        out->push_back(static_cast<char>(kTagSignedByte));
        out->push_back(static_cast<char>(static_cast<int8_t>(n)));
      } else if (n >= 0 && n <= 0xFFFF) {
        b[0] = kTagWord;
        PutBE16(b + 1, static_cast<uint16_t>(n));
        out->append(reinterpret_cast<char*>(b), 3);
      } else {
        b[0] = kTagLong;
        PutBE32(b + 1, static_cast<uint32_t>(n));
        out->append(reinterpret_cast<char*>(b), 5);
      }
      return;
    }
    case Value::kText: {
      out->push_back(static_cast<char>(kTagText));
      // Text stops at its first zero byte, because the zero ends the item.
      const size_t zero = v.bytes.find('\0');
      out->append(v.bytes, 0, zero == std::string::npos ? v.bytes.size() : zero);
      out->push_back('\0');
      return;
    }
    case Value::kRaw: {
      // Raw bytes beyond 65535 are dropped, since their length must fit 16 bits.
      const size_t count = std::min<size_t>(v.bytes.size(), 0xFFFF);
      uint8_t b[3];
      b[0] = kTagRaw;
      PutBE16(b + 1, static_cast<uint16_t>(count));
      out->append(reinterpret_cast<char*>(b), 3);
      out->append(v.bytes, 0, count);
      return;
    }
  }
}

// Returns the byte length of the item at p, tag included, or 0 when it would run past n or a text
// has no terminating zero. Unknown tags count as one byte, like a small number or the absent and
// empty tags.
size_t ItemLength(const uint8_t* p, size_t n) {
  if (n == 0) return 0;
  size_t len = 0;
  switch (p[0]) {
    case kTagSignedByte: len = 2; break;
    case kTagWord: len = 3; break;
    case kTagLong: len = 5; break;
    case kTagText: {
      const void* zero = std::memchr(p + 1, 0, n - 1);
      return zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) + 1 : 0;
    }
    case kTagRaw:
      if (n < 3) return 0;
      len = 3 + GetBE16(p + 1);
      break;
    default:
      len = 1;
  }
  return len <= n ? len : 0;
}

Record::Record(std::initializer_list<Entry> entries) {
  entries_.reserve(entries.size());
  for (const Entry& e : entries)
    if (!Find(e.first)) entries_.push_back(e);  // the first of a repeated key holds
}

Value& Record::operator[](std::string_view key) {
  if (Value* v = Find(key)) return *v;
  entries_.emplace_back(std::string(key), Value{});
  return entries_.back().second;
}

const Value* Record::Find(std::string_view key) const {
  for (const Entry& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Record::Find(std::string_view key) {
  for (Entry& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// Each wanted key gets the index of its entry or kNoSlot, for use with the encoder that takes
// slots.
std::vector<int> Record::Slots(const std::vector<std::string>& wanted) const {
  std::vector<int> slots;
  slots.reserve(wanted.size());
  for (const std::string& key : wanted) {
    int slot = kNoSlot;
    for (size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) {
        slot = static_cast<int>(i);
        break;
      }
    slots.push_back(slot);
  }
  return slots;
}

void EncodeRecordItems(const Record& record, const std::vector<int>& slots, std::string* out,
                       std::vector<size_t>* offsets) {
  static const Value kAbsent = Value::Absent();
  if (offsets) offsets->resize(slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    // Each offset is the item's absolute position in `out`, so bytes already in `out` are counted.
    if (offsets) (*offsets)[i] = out->size();
    EncodeItem(slots[i] == Record::kNoSlot ? kAbsent : record.at(static_cast<size_t>(slots[i])), out);
  }
}

std::string EncodeRecordItems(const Record& record, const std::vector<std::string>& wanted) {
  static const Value kAbsent = Value::Absent();
  std::string items;
  items.reserve(wanted.size() * 6 + 64);
  for (const std::string& key : wanted) {
    const Value* v = record.Find(key);
    EncodeItem(v ? *v : kAbsent, &items);
  }
  return items;
}

std::string EncodeRecordItemsToFit(const Record& record, const std::vector<std::string>& wanted, size_t limit) {
  std::string items = EncodeRecordItems(record, wanted);
  if (items.size() <= limit) return items;
  Record cut = record;
  // Each pass cuts the longest wanted text or raw value by the current excess and encodes again:
  // with items of 1100 bytes, a limit of 1000 and a 400-byte longest text, the text drops to 300
  // and the items to 1000. When no such value remains, or it is already empty, the result can stay
  // over the limit.
  while (items.size() > limit) {
    Value* longest = nullptr;
    for (const std::string& key : wanted) {
      Value* v = cut.Find(key);
      if (v && (v->kind == Value::kText || v->kind == Value::kRaw) &&
          (!longest || v->bytes.size() > longest->bytes.size()))
        longest = v;
    }
    if (!longest || longest->bytes.empty()) break;
    const size_t excess = items.size() - limit;
    longest->bytes.resize(longest->bytes.size() > excess ? longest->bytes.size() - excess : 0);
    items = EncodeRecordItems(cut, wanted);
  }
  return items;
}

namespace {

// Collects the messages of one response.
class ResponsePacker {
 public:
  ResponsePacker(uint16_t type, uint32_t id, uint16_t extra_flags)
      : type_(type), id_(id), extra_(extra_flags) {
    Begin();
  }

  // Each message starts with the response header and its 2-byte record count, filled in by Finish;
  // Room is what is left below kMaxMessage.
  size_t Room() const { return kMaxMessage - current_.size(); }
  bool Empty() const { return current_.size() == kResponseHeaderLength; }
  void Append(const std::string& bytes) { current_ += bytes; }
  void Append(const char* p, size_t n) { current_.append(p, n); }
  // The count counts records that begin in this message; a record split over several messages
  // counts only in the first.
  void CountRecord() { ++records_; }

  // Ends the current message with `flags` and starts the next.
  void Next(uint16_t flags) {
    Finish(flags);
    Begin();
  }
  std::vector<std::string> Done() {
    Finish(0);
    return std::move(messages_);
  }

 private:
  void Begin() {
    current_.assign(kResponseHeaderLength, '\0');
    records_ = 0;
  }
  // The last message ends with flags 0, and the earlier ones carry the more-records or continue
  // flags given to Next.
  void Finish(uint16_t flags) {
    Header h;
    h.length = static_cast<uint16_t>(current_.size());
    h.type = static_cast<uint16_t>(type_ | kResponseBit);
    h.id = id_;
    h.flags = static_cast<uint16_t>(flags | extra_);
    uint8_t* p = reinterpret_cast<uint8_t*>(current_.data());
    EncodeHeader(h, p);
    PutBE16(p + kHeaderLength, records_);
    messages_.push_back(std::move(current_));
  }

  uint16_t type_;
  uint32_t id_;
  uint16_t extra_;
  uint16_t records_ = 0;
  std::string current_;
  std::vector<std::string> messages_;
};

}  // namespace

std::vector<std::string> BuildResponse(uint16_t type, uint32_t id,
                                       const std::vector<std::string>& record_items,
                                       const ResponseOptions& options) {
  ResponsePacker packer(type, id, options.extra_flags);
  for (const std::string& items : record_items) {
    // Each record is framed by its 16-bit item length before and after, so items plus four bytes
    // of framing must fit 16 bits.
    if (items.size() > 0xFFFF - 4) return {};
    const uint16_t len = static_cast<uint16_t>(items.size());
    std::string whole(2, '\0');
    PutBE16(reinterpret_cast<uint8_t*>(whole.data()), len);
    whole += items;
    whole.append(2, '\0');
    PutBE16(reinterpret_cast<uint8_t*>(whole.data() + whole.size() - 2), len);

    // A record that does not fit starts a new message, unless the current one is empty; there it
    // is split or refused.
    if (whole.size() > packer.Room() && !packer.Empty()) packer.Next(kFlagMoreRecords);
    if (whole.size() <= packer.Room()) {
      packer.Append(whole);
      packer.CountRecord();
      continue;
    }
    // Without split permission a record longer than an empty message fails the whole response.
    if (!options.allow_split) return {};
    // The record begins here and runs on: whole items (or the trailing length) go where
    // they fit, the rest from byte 16 of the following messages.
    packer.CountRecord();
    packer.Append(whole.data(), 2);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(items.data());
    size_t at = 0;
    while (at < items.size()) {
      // Items are never split: one that cannot fit into an empty message's body fails the
      // response.
      const size_t len = ItemLength(p + at, items.size() - at);
      if (len == 0 || len > kMaxMessage - kResponseHeaderLength) return {};
      if (len > packer.Room()) packer.Next(kFlagRecordContinues | kFlagMoreRecords);
      packer.Append(items.data() + at, len);
      at += len;
    }
    // The trailing length needs its own two bytes and may open one more message.
    if (packer.Room() < 2) packer.Next(kFlagRecordContinues | kFlagMoreRecords);
    packer.Append(whole.data() + whole.size() - 2, 2);
  }
  return packer.Done();
}

// ---- text bodies ----------------------------------------------------------------

std::string QuoteValue(std::string_view value) {
  bool quote = false;
  for (unsigned char c : value)
    if (c < 0x20 || std::strchr("'= ,;.>", c)) {
      quote = true;
      break;
    }
  if (!quote) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

std::string BuildTextMessage(uint16_t type, uint32_t id, const std::vector<Pair>& pairs) {
  std::vector<std::string> values;
  for (const Pair& p : pairs) values.push_back(p.value);
  auto body_of = [&]() {
    std::string body;
    for (size_t i = 0; i < pairs.size(); ++i) body += pairs[i].key + "=" + QuoteValue(values[i]) + ";";
    return body;
  };
  std::string body = body_of();
  const size_t room = kMaxMessage - kHeaderLength;
  // Values are shortened from the last pair backwards: first by the excess plus two bytes that
  // quoting may add, then one character at a time. For an error, the developer text is cut before
  // the user text.
  for (size_t i = values.size(); body.size() > room && i-- > 0;) {
    const size_t over = body.size() - room;
    values[i].resize(values[i].size() > over + 2 ? values[i].size() - over - 2 : 0);
    body = body_of();
    while (body.size() > room && !values[i].empty()) {
      values[i].pop_back();
      body = body_of();
    }
  }
  std::string msg(kHeaderLength, '\0');
  // The body is cut outright only when the keys alone still overflow.
  msg += body.substr(0, room);
  Header h;
  h.length = static_cast<uint16_t>(msg.size());
  h.type = type;
  h.id = id;
  EncodeHeader(h, reinterpret_cast<uint8_t*>(msg.data()));
  return msg;
}

std::string BuildErrorMessage(uint16_t type, uint32_t id, int code, std::string_view user_text,
                              std::string_view developer_text) {
  return BuildTextMessage(type, id,
                          {{"EC", std::to_string(code)}, {"UM", std::string(user_text)},
                           {"DM", std::string(developer_text)}});
}

std::string BuildProgressMessage(uint32_t id, int percent, int records) {
  return BuildTextMessage(kTypeProgress, id, {{"PC", std::to_string(percent)}, {"NR", std::to_string(records)}});
}

std::string BuildUserMessage(std::string_view text) {
  // A user message is not tied to a request, so its id is 0.
  return BuildTextMessage(kTypeUserMessage, 0, {{"MG", std::string(text)}});
}

}  // namespace kuvserver
