// Fault injection: rules that change how the server answers chosen requests, so that tests
// can prove the client's time-outs, diagnostics and recovery.
//
// A rule is a line of words "name=value" (a value may be quoted with ' or "):
//   type=N      match requests of type N            nth=N   match the Nth request the
//   times=N     fire at most N times (nth: once)            server receives (from 1)
// and what to do, in the order they take effect:
//   delay=MS        wait before answering
//   message=TEXT    send an unsolicited user message (type 6) first
//   progress=PC/NR  send a progress message (type 275) first
//   warning=CODE    send a warning (type 2) first; text=TEXT gives its user message
//   error=CODE      answer with an error (type 1) instead; text=TEXT, dev=TEXT its messages
//   silent          never answer
//   close=before    close the connection instead of answering
//   close=mid       send half of the first answer message, then close
//   malformed=KIND  spoil the first answer message: magic (bad magic), length (header
//                   length above 1024), short (length below 16), flag (error flag 0x0004),
//                   type (wrong response type), tag (an undefined item tag), trailer
//                   (trailing record length differs), count (more records promised than
//                   sent), overrun (a text item without its ending zero), minus (the
//                   first response message, after any progress message, holds one
//                   record of three numbers -1: a search answer's counts 0xFFFFFFFF),
//                   huge (the same with three numbers written as the text 4294967296,
//                   2^32) or huge63 (as the text 9223372036854775808, 2^63)
// A rule needs type= or nth= (or both) and at least one action.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kuvserver {

struct FaultRule {
  std::string text;  // as written, for the log
  int type = -1;     // -1: any
  int nth = 0;       // 0: any
  int times = -1;    // -1: no limit
  int fired = 0;

  int delay_ms = 0;
  std::string message;
  bool progress = false;
  int progress_percent = 0, progress_records = 0;
  std::optional<int> warning, error;
  std::string text_user, text_developer;
  bool silent = false;
  enum Close { kNoClose, kCloseBefore, kCloseMid } close = kNoClose;
  std::string malformed;
};

// Parses one rule; an empty result means success, else the fault in it.
std::string ParseFaultRule(const std::string& text, FaultRule* out);

// The rules, matched in the order given; every rule that matches a request applies
// (delays add up; the first error, warning, close or malformation wins).
class FaultTable {
 public:
  std::string Add(const std::string& text);
  // The combined rule for the `ordinal`th request (from 1) of `type`; counts firings.
  FaultRule Match(uint16_t type, uint64_t ordinal);
  bool empty() const { return rules_.empty(); }

 private:
  std::vector<FaultRule> rules_;
};

// Spoils an answer message as `kind` says (see above); false for an unknown kind.
bool ApplyMalformation(const std::string& kind, std::string* message);
bool IsMalformationKind(const std::string& kind);

}  // namespace kuvserver
