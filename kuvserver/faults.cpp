// Fault rules of the stand-in server.
#include "kuvserver/faults.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "kuvserver/config.h"
#include "kuvserver/wire.h"

namespace kuvserver {

namespace {

// Splits "a=b c='d e'" into words, honouring quotes.
bool SplitWords(const std::string& text, std::vector<std::string>* words) {
  // Quote characters are dropped and the text between them joins the current word, spaces
  // included, so "c='d e'" gives the word "c=d e". An empty pair "''" still yields an empty word.
  // Inside one kind of quote, the other kind is kept as text.
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (char c : text) {
    if (quote) {
      if (c == quote) quote = 0;
      else word += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (in_word) words->push_back(word);
      word.clear();
      in_word = false;
      continue;
    }
    word += c;
    in_word = true;
  }
  // An unclosed quote fails the whole split, and ParseFaultRule reports it as "unterminated
  // quote". Words already pushed stay in the vector.
  if (quote) return false;
  if (in_word) words->push_back(word);
  return true;
}

// Every kind listed here has its own branch in ApplyMalformation, so a rule that passes
// IsMalformationKind always names a malformation that can be applied.
const char* const kMalformations[] = {"magic", "length", "short", "flag", "type",
                                      "tag", "trailer", "count", "overrun", "minus", "huge", "huge63"};

}  // namespace

bool IsMalformationKind(const std::string& kind) {
  for (const char* k : kMalformations)
    if (kind == k) return true;
  return false;
}

std::string ParseFaultRule(const std::string& text, FaultRule* out) {
  *out = FaultRule{};
  out->text = text;
  std::vector<std::string> words;
  if (!SplitWords(text, &words)) return "unterminated quote";
  bool action = false;
  for (const std::string& w : words) {
    // A word with no "=" becomes a name with an empty value.
    const size_t eq = w.find('=');
    const std::string name = w.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : w.substr(eq + 1);
    // Binds `value` of the current word, so every numeric setting is range-checked the same way.
    auto number = [&](long low, long high, int* target) -> bool { return ParseNumber(value, low, high, target); };
    if (name == "type") {
      if (!number(0, 65535, &out->type)) return "type must be a message type";
    } else if (name == "nth") {
      if (!number(1, INT_MAX, &out->nth)) return "nth must be a number from 1";
    } else if (name == "times") {
      if (!number(1, INT_MAX, &out->times)) return "times must be a number from 1";
    } else if (name == "delay") {
      if (!number(0, 3600000, &out->delay_ms)) return "delay must be milliseconds";
      // Only delay, message, progress, warning, error, silent, close and malformed count as
      // actions. type, nth, times, text and dev only select requests or describe messages.
      action = true;
    } else if (name == "message") {
      out->message = value;
      action = true;
    } else if (name == "progress") {
      const size_t slash = value.find('/');
      if (slash == std::string::npos || !ParseNumber(value.substr(0, slash), 0, 100, &out->progress_percent) ||
          !ParseNumber(value.substr(slash + 1), 0, INT_MAX, &out->progress_records))
        return "progress must be PERCENT/RECORDS";
      out->progress = true;
      action = true;
    } else if (name == "warning" || name == "error") {
      int code = 0;
      if (!number(0, INT_MAX, &code)) return name + " must be an error code";
      (name == "warning" ? out->warning : out->error) = code;
      action = true;
    } else if (name == "text") {
      out->text_user = value;
    } else if (name == "dev") {
      out->text_developer = value;
    } else if (name == "silent" && eq == std::string::npos) {
      out->silent = true;
      action = true;
    } else if (name == "close") {
      if (value == "before") out->close = FaultRule::kCloseBefore;
      else if (value == "mid") out->close = FaultRule::kCloseMid;
      else return "close must be before or mid";
      action = true;
    } else if (name == "malformed") {
      if (!IsMalformationKind(value)) return "unknown malformation \"" + value + "\"";
      out->malformed = value;
      action = true;
    } else {
      return "unknown word \"" + w + "\"";
    }
  }
  // type=0 is a valid selector, which is why -1 stands for unset. nth starts from 1, so 0 means
  // unset.
  if (out->type < 0 && out->nth == 0) return "a rule needs type= or nth=";
  if (!action) return "a rule needs an action";
  // A rule with nth and no times fires once, while a type-only rule keeps times at -1 and fires on
  // every match. For example, "nth=3 close=before" closes only on the third request.
  if (out->nth && out->times < 0) out->times = 1;
  return {};
}

std::string FaultTable::Add(const std::string& text) {
  FaultRule rule;
  std::string err = ParseFaultRule(text, &rule);
  // A rule that fails to parse is not stored. The caller gets the error text instead.
  if (err.empty()) rules_.push_back(rule);
  return err;
}

// Each matching rule's fired count goes up even when an earlier rule's action wins. Delays add up:
// rules with delay=100 and delay=200 that both match give 300.
FaultRule FaultTable::Match(uint16_t type, uint64_t ordinal) {
  FaultRule combined;
  for (FaultRule& r : rules_) {
    if (r.type >= 0 && r.type != type) continue;
    if (r.nth && static_cast<uint64_t>(r.nth) != ordinal) continue;
    // Once fired reaches times, the rule is passed over for good. times -1 never limits.
    if (r.times >= 0 && r.fired >= r.times) continue;
    ++r.fired;
    if (!combined.text.empty()) combined.text += "; ";
    combined.text += r.text;
    combined.delay_ms += r.delay_ms;
    if (combined.message.empty()) combined.message = r.message;
    if (!combined.progress && r.progress) {
      combined.progress = true;
      combined.progress_percent = r.progress_percent;
      combined.progress_records = r.progress_records;
    }
    // A warning and an error are taken together from the first rule that carries either, along
    // with that same rule's texts. A later rule's error therefore never joins an earlier rule's
    // warning.
    if (!combined.warning && !combined.error && (r.warning || r.error)) {
      combined.warning = r.warning;
      combined.error = r.error;
      combined.text_user = r.text_user;
      combined.text_developer = r.text_developer;
    }
    combined.silent = combined.silent || r.silent;
    // The first rule with a close action decides the close. Later rules cannot change it.
    if (combined.close == FaultRule::kNoClose) combined.close = r.close;
    if (combined.malformed.empty()) combined.malformed = r.malformed;
  }
  return combined;
}

bool ApplyMalformation(const std::string& kind, std::string* message) {
  // A message shorter than a header is left untouched and reported as false.
  if (message->size() < kHeaderLength) return false;
  uint8_t* p = reinterpret_cast<uint8_t*>(message->data());
  // Writes the current size, truncated to 16 bits, into bytes 2-3.
  auto set_length = [&]() { PutBE16(p + 2, static_cast<uint16_t>(message->size())); };
  const bool response = (GetBE16(p + 6) & kResponseBit) != 0;
  // The body of a response replaced by records given as bytes.
  auto replace_records = [&](uint16_t count, const std::string& records) {
    // Keeps the header, appends a 16-bit record count and then the records. p is refreshed because
    // growing the string may move its buffer.
    message->resize(kHeaderLength);
    message->append(2, '\0');
    *message += records;
    p = reinterpret_cast<uint8_t*>(message->data());
    PutBE16(p + kHeaderLength, count);
    set_length();
  };
  if (kind == "magic") {
    p[0] = 0xDE;
    p[1] = 0xAD;
  } else if (kind == "length") {
    PutBE16(p + 2, 2000);
  } else if (kind == "short") {
    // After the cut, the length field is rewritten only if bytes 2-3 still exist.
    message->resize(response ? kResponseHeaderLength - 1 : kHeaderLength - 1);
    p = reinterpret_cast<uint8_t*>(message->data());
    if (message->size() >= 4) PutBE16(p + 2, static_cast<uint16_t>(message->size()));
  } else if (kind == "flag") {
    PutBE16(p + 12, GetBE16(p + 12) | kFlagError);
  } else if (kind == "type") {
    // Flips the low bit of the type and forces the response bit. An answer to 272, for example,
    // then claims to be 273.
    PutBE16(p + 6, static_cast<uint16_t>((GetBE16(p + 6) ^ 0x0001) | kResponseBit));
  } else if (kind == "tag") {
    replace_records(1, std::string("\x00\x01\xFA\x00\x01", 5));
  } else if (kind == "trailer") {
    // Needs a response with at least one record. The first record's 16-bit length is read, and the
    // value after that record is set one higher. With length 10, the field at
    // kResponseHeaderLength+12 becomes 11.
    if (response && message->size() >= kResponseHeaderLength + 4 && GetBE16(p + kHeaderLength) > 0) {
      const uint16_t len = GetBE16(p + kResponseHeaderLength);
      const size_t trailer = kResponseHeaderLength + 2 + len;
      if (trailer + 2 <= message->size()) {
        PutBE16(p + trailer, static_cast<uint16_t>(len + 1));
        return true;
      }
    }
    // Taken when the in-place change is not possible.
    replace_records(1, std::string("\x00\x01\x05\x00\x02", 5));
  } else if (kind == "count") {
    // In place, the promised record count grows by 5. Otherwise the body is empty but claims 5
    // records.
    if (response && message->size() >= kResponseHeaderLength)
      PutBE16(p + kHeaderLength, static_cast<uint16_t>(GetBE16(p + kHeaderLength) + 5));
    else
      replace_records(5, {});
  } else if (kind == "overrun") {
    replace_records(1, std::string("\x00\x03\xF3" "ab\x03\x03", 7));
  } else if (kind == "minus" || kind == "huge" || kind == "huge63") {
    // Three numbers of one record: -1 as 32 bits, or a text beyond what 32 bits hold.
    const std::string number = kind == "minus" ? std::string("\xF2\xFF\xFF\xFF\xFF", 5)
                               : kind == "huge" ? std::string("\xF3" "4294967296", 11) + '\0'
                                                : std::string("\xF3" "9223372036854775808", 20) + '\0';
    std::string length;
    // The record length is three times one number's size: 15 for minus, 36 for huge and 63 for
    // huge63. It is written big-endian both before and after the three numbers.
    length.push_back(static_cast<char>((number.size() * 3) >> 8));
    length.push_back(static_cast<char>((number.size() * 3) & 0xFF));
    replace_records(1, length + number + number + number + length);
  } else {
    // An unknown kind changes nothing and returns false.
    return false;
  }
  return true;
}

}  // namespace kuvserver
