// Display of ISO 2709 (MARC) records: one line per field, subfields as " $a", wrapped.
#include <cstring>

#include "zprobe/zclient.h"

namespace zprobe {

namespace {

// Ends each variable field and the directory. A trailing one is trimmed from each field before it
// is shown.
constexpr unsigned char kFieldEnd = 0x1E;
// Opens each subfield; the byte right after it is the subfield code, and the text follows.
constexpr unsigned char kSubfield = 0x1F;

// A run of decimal digits as a number; -1 when any is not a digit.
long digits(const unsigned char* p, int n) {
  // Example: "00123" with n 5 gives 123. A blank among the digits gives -1, which callers treat as
  // an unreadable value. n never exceeds 9 here, so a long cannot overflow.
  long v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return -1;
    v = v * 10 + (p[i] - '0');
  }
  return v;
}

// Appends n bytes at column *col. When they overflow `width`, it fills the current line, then
// continues on lines indented by eight blanks that hold width-8 bytes each, and leaves *col after
// the last piece. Example: width 20, col 15, n 30: 5 bytes end the line, two lines of 12 follow,
// and the last byte leaves *col at 9.
void append_wrapped(std::string* out, const unsigned char* data, long n, int width, int* col) {
  if (*col + n <= width) {
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    *col += static_cast<int>(n);
    return;
  }
  // A column already past the width puts nothing more on the current line.
  long first = width - *col > 0 ? width - *col : 0;
  out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(first));
  out->push_back('\n');
  data += first;
  n -= first;
  // zprintmarc raises width to at least 20, so each piece holds at least 12 bytes and the loop
  // always advances.
  long piece = width - 8;
  while (n > piece) {
    out->append("        ");
    out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(piece));
    out->push_back('\n');
    data += piece;
    n -= piece;
  }
  out->append("        ");
  out->append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
  *col = 8 + static_cast<int>(n);
}

}  // namespace

// Reads leader bytes 12 to 16 as the base address of the data. Bytes 20 and 21 give the digit
// counts of each entry's length and start; a value outside 1 to 9 falls back to 4 and 5. A record
// too short for the 24-byte leader and a terminator is refused.
std::string zprintmarc(const unsigned char* rec, long length, int width) {
  std::string out;
  if (!rec || length < 25) return out;
  // Keeps room on continuation lines for text after the eight-blank indent.
  if (width < 20) width = 20;
  long base = digits(rec + 12, 5);
  // The base must lie past the leader and inside the record, or no field can be located.
  if (base < 25 || base > length) return out;
  int len_digits = rec[20] >= '1' && rec[20] <= '9' ? rec[20] - '0' : 4;
  int start_digits = rec[21] >= '1' && rec[21] <= '9' ? rec[21] - '0' : 5;
  // Tag of three digits plus the length and start digits, which is 12 with the defaults.
  int entry = 3 + len_digits + start_digits;
  // Every entry lies before the directory's terminator; every field inside the record.
  for (long e = 24; e + entry <= base - 1 && rec[e] != kFieldEnd; e += entry) {
    const unsigned char* tag = rec + e;
    long tagno = digits(tag, 3);
    char head[24];
    // Numeric tags print zero-padded. Other tags show printable bytes as they are and a dot for
    // the rest.
    if (tagno >= 0) std::snprintf(head, sizeof head, "%.3ld ", tagno);
    else std::snprintf(head, sizeof head, "%c%c%c ", tag[0] >= 0x20 && tag[0] < 0x7F ? tag[0] : '.',
                       tag[1] >= 0x20 && tag[1] < 0x7F ? tag[1] : '.',
                       tag[2] >= 0x20 && tag[2] < 0x7F ? tag[2] : '.');
    out += head;
    long flen = digits(rec + e + 3, len_digits);
    long fstart = digits(rec + e + 3 + len_digits, start_digits);
    // The checks use subtraction, so large values cannot overflow a sum. Example: length 500, base
    // 100, start 350 and field length 60 are refused, since 60 > 50.
    if (flen < 0 || fstart < 0 || fstart > length - base || flen > length - base - fstart) {
      out += "(directory entry points outside the record)\n";
      continue;
    }
    const unsigned char* f = rec + base + fstart;
    long n = flen;
    if (n > 0 && f[n - 1] == kFieldEnd) --n;
    // Control fields 000 to 009 carry no indicators or subfields, so each prints whole on one
    // line.
    if (tagno >= 0 && tagno < 10) {
      out.append(reinterpret_cast<const char*>(f), static_cast<size_t>(n));
      out.push_back('\n');
      continue;
    }
    // Column 4 follows the three-character tag and its blank.
    int col = 4;
    long pos = 0;
    // Two indicator bytes lead a data field, unless the field opens directly with a delimiter.
    if (n >= 2 && f[0] != kSubfield) {
      out.append(reinterpret_cast<const char*>(f), 2);
      out.push_back(' ');
      col += 3;
      pos = 2;
    }
    while (pos < n) {
      if (f[pos] != kSubfield) {  // text before the first delimiter
        const unsigned char* end = static_cast<const unsigned char*>(
            std::memchr(f + pos, kSubfield, static_cast<size_t>(n - pos)));
        long run = end ? end - (f + pos) : n - pos;
        append_wrapped(&out, f + pos, run, width, &col);
        pos += run;
        continue;
      }
      ++pos;
      const unsigned char* end = static_cast<const unsigned char*>(
          std::memchr(f + pos, kSubfield, static_cast<size_t>(n - pos)));
      long run = end ? end - (f + pos) : n - pos;
      // An empty subfield, such as two delimiters in a row, prints nothing.
      if (run > 0) {
        char code[12];
        // A code that would pass the width starts a new indented line. The column is then 10:
        // eight blanks, "$" and the code.
        if (col + 3 > width) {
          std::snprintf(code, sizeof code, "\n        $%c", f[pos]);
          col = 10;
        } else {
          std::snprintf(code, sizeof code, " $%c", f[pos]);
          col += 3;
        }
        out += code;
        // The code byte is left out of the subfield's text.
        append_wrapped(&out, f + pos + 1, run - 1, width, &col);
      }
      pos += run;
    }
    out.push_back('\n');
  }
  return out;
}

}  // namespace zprobe
