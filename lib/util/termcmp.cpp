// Term comparison and normalisation.
#include "lib/util/termcmp.h"

#include <cctype>
#include <cstring>

#include "lib/pack/words.h"

namespace {
bool Separator(int c) { return c == ' ' || c == '-'; }
int Upper(const char* p) { return indexwords::FoldCase(static_cast<unsigned char>(*p)); }
}  // namespace

// Walks both terms in step, skipping commas anywhere and letting a blank match a hyphen, and stops
// at the first pair that still differs after folding or when either term ends. Example: "a,b c"
// and "ab-c" compare equal.
int TermCompare(const char* a, const char* b) {
  for (;;) {
    while (*a == ',') a++;
    while (*b == ',') b++;
    if (*a == 0 || *b == 0) break;
    int ca = Upper(a), cb = Upper(b);
    if (ca != cb && !(Separator(ca) && Separator(cb))) break;
    a++;
    b++;
  }
  // The sign comes from the folded bytes where the walk stopped; at the end of one term, that
  // term's NUL is set against the other's byte.
  return Upper(a) - Upper(b);
}

// Letters and digits are copied unchanged, and each run of blanks and hyphens becomes one hyphen.
// Other bytes are dropped unless a branch below handles them. Example: "Abc, def" without
// commaFlag gives "Abc-def".
size_t TermNormalize(char* destination, const char* source, bool commaFlag) {
  size_t n = 0;
  auto last = [&]() { return n > 0 ? destination[n - 1] : 0; };
  auto dropHyphen = [&]() {
    if (n > 0 && destination[n - 1] == '-') n--;
  };
  auto closeBracket = [&](const char*& p) {
    // Skips the blanks after it; a hyphen when any were skipped after written text.
    const char* q = p + 1;
    while (*q == ' ') q++;
    if (q != p + 1 && n > 0 && last() != '-') destination[n++] = '-';
    p = q - 1;
  };
  const char* p = source;
  for (; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (indexwords::IsLetterOrDigit(c)) {
      destination[n++] = static_cast<char>(c);
    } else if (Separator(c)) {
      if (n == 0 || last() != '-') destination[n++] = '-';
    } else if (c == '(') {
      // A "(+" whose rest holds only digits, blanks and ")" ends the term, so "x (+12)" gives "x".
      if (p[1] == '+') {
        const char* q = p + 2;
        while (*q && (std::isdigit(static_cast<unsigned char>(*q)) || *q == ' ' || *q == ')')) q++;
        if (*q == 0) {
          dropHyphen();
          break;
        }
      }
    } else if (c == ')') {
      // Removes a hyphen written just before the bracket, so "a )" gives "a".
      dropHyphen();
    } else if (c == ',') {
      if (commaFlag) {
        // A comma after a digit becomes a blank ("1,2" gives "1 2"); any other comma is dropped.
        if (n > 0 && std::isdigit(static_cast<unsigned char>(last()))) destination[n++] = ' ';
      } else {
        closeBracket(p);
      }
    } else if (c == ']') {
      closeBracket(p);
    }
  }
  // A trailing hyphen stays only when the source itself ends in "-", or in "-)" with more than two
  // bytes written.
  if (n > 0 && destination[n - 1] == '-') {
    size_t len = std::strlen(source);
    bool keep = (len > 0 && source[len - 1] == '-') || (len >= 2 && source[len - 2] == '-' && source[len - 1] == ')' && n > 2);
    if (!keep) n--;
  }
  destination[n] = 0;
  return n;
}
