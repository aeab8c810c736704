// Wildcard matcher. The pattern is read as a small automaton whose states are pattern
// positions, each either in plain text or inside a bracket alternative; the text is run
// through it once, keeping the set of live states, so no pattern can make it backtrack.
#include "lib/util/pattern.h"

#include <bitset>
#include <cctype>
#include <cstring>

#include "lib/pack/words.h"
#include "lib/util/cmporder.h"

namespace {

constexpr int kMaxPattern = 128;

enum class Fold { kExact, kWeight, kUpper };

struct Automaton {
  const unsigned char* p;
  int len;
  bool escapes;  // backslash escapes the next character
  Fold fold;
  bool escaped[kMaxPattern + 1];  // position is the character after an escaping backslash
  int close[kMaxPattern + 1];     // first unescaped "]" at or after the position, or -1

  // State index: position * 2 + (inside a bracket alternative).
  using States = std::bitset<2 * (kMaxPattern + 1)>;
  States alternatives[kMaxPattern];  // for a "[": the first state of each alternative

  Automaton(const char* pattern, int n, bool esc, Fold f)
      : p(reinterpret_cast<const unsigned char*>(pattern)), len(n), escapes(esc), fold(f) {
    bool pendingEscape = false;
    for (int i = 0; i < len; ++i) {
      escaped[i] = pendingEscape;
      pendingEscape = !pendingEscape && escapes && p[i] == '\\' && i + 1 < len;
    }
    escaped[len] = false;
    close[len] = -1;
    for (int i = len - 1; i >= 0; --i)
      close[i] = (p[i] == ']' && !escaped[i]) ? i : close[i + 1];
    for (int i = 0; i < len; ++i) {
      if (p[i] != '[' || escaped[i] || close[i] < 0) continue;
      alternatives[i].set(2 * (i + 1) + 1);
      for (int j = i + 1; j < close[i]; ++j)
        if (p[j] == ',' && !escaped[j]) alternatives[i].set(2 * (j + 1) + 1);
    }
  }

  bool IsEscape(int i) const { return escapes && p[i] == '\\' && !escaped[i] && i + 1 < len; }

  bool Same(unsigned char pc, unsigned char tc) const {
    switch (fold) {
      case Fold::kExact: return pc == tc;
      case Fold::kWeight: return pc == tc || CmpWeight(pc) == CmpWeight(tc);
      case Fold::kUpper: return indexwords::FoldCase(pc) == indexwords::FoldCase(tc);
    }
    return false;
  }

  // Adds the states reachable without consuming text. Every such move goes forward in the
  // pattern, so one ascending sweep closes the set.
  void Close(States& s) const {
    for (int i = 0; i <= len; ++i) {
      for (int in = 0; in < 2; ++in) {
        if (!s[2 * i + in] || i == len) continue;
        unsigned char c = p[i];
        if (escaped[i]) continue;
        if (in) {
          if (c == ',' || c == ']') {
            s.set(2 * (close[i] + 1));  // alternative done: the rest after "]"
            continue;
          }
        } else if (c == '[' && close[i] > i) {
          s |= alternatives[i];
          continue;
        }
        if (c == '*' || c == '?') s.set(2 * (i + 1) + in);
      }
    }
  }

  // The states after consuming text character t.
  States Step(const States& s, unsigned char t) const {
    States next;
    for (int i = 0; i < len; ++i) {
      for (int in = 0; in < 2; ++in) {
        if (!s[2 * i + in]) continue;
        unsigned char c = p[i];
        if (escaped[i]) continue;  // reached only through its backslash
        if (IsEscape(i)) {
          if (p[i + 1] == t) next.set(2 * (i + 2) + in);
          continue;
        }
        if (in && (c == ',' || c == ']')) continue;
        if (!in && c == '[' && close[i] > i) {
          if (t == '[') next.set(2 * (i + 1));  // the bracket taken literally
          continue;
        }
        if (c == '*')
          next.set(2 * i + in);
        else if (c == '?' || c == '$')
          next.set(2 * (i + 1) + in);
        else if (Same(c, t))
          next.set(2 * (i + 1) + in);
      }
    }
    Close(next);
    return next;
  }

  bool Run(const char* text) const {
    States s;
    s.set(0);
    Close(s);
    for (const auto* t = reinterpret_cast<const unsigned char*>(text); *t; ++t) {
      s = Step(s, *t);
      if (s.none()) return false;
    }
    return s[2 * len];
  }
};

bool Match(const char* pattern, const char* text, bool escapes, Fold fold) {
  size_t n = std::strlen(pattern);
  if (n >= kMaxPattern) return false;
  return Automaton(pattern, static_cast<int>(n), escapes, fold).Run(text);
}

}  // namespace

bool PatternMatch(const char* pattern, const char* text, bool fold) {
  return Match(pattern, text, true, fold ? Fold::kWeight : Fold::kExact);
}

bool PatternIMatch(const char* pattern, const char* text) {
  return Match(pattern, text, false, Fold::kUpper);
}
