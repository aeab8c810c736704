// The CSTS message log.
#include "kuvclient/csts/cstslog.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "kuvclient/csts/ccsts.h"

namespace {

uint16_t BE16(const uint8_t* p) { return GetBEWord(p); }
uint32_t BE32(const uint8_t* p) { return GetBELong(p); }

// Text of an item: printable runs between apostrophes, other bytes (and apostrophes) in
// hexadecimal; lines of about 70 characters.
void LogText(FILE* f, const uint8_t* p, size_t n, int* column) {
  // `open` records whether an apostrophe-quoted run is still open, so that a wrap or a
  // non-printable byte closes it before writing anything else.
  bool open = false;
  for (size_t i = 0; i < n; ++i) {
    // Wrapping is checked before each byte, so a line can end a few characters past 70; a hex byte
    // adds 3 columns.
    if (*column > 70) {
      if (open) std::fputc('\'', f);
      open = false;
      std::fputs("\n  ", f);
      *column = 2;
    }
    const uint8_t c = p[i];
    // Apostrophes also go out in hex, so a quote in the data never looks like the end of a run.
    // For example, the bytes 'A', 0x0A print as " 'A' 0a".
    if (c < ' ' || c == '\'' || c == 0x7F) {
      if (open) {
        std::fputc('\'', f);
        open = false;
        ++*column;
      }
      *column += std::fprintf(f, " %02x", c);
    } else {
      if (!open) {
        std::fputs(" '", f);
        open = true;
        *column += 2;
      }
      std::fputc(c, f);
      ++*column;
    }
  }
  if (open) std::fputc('\'', f);
}

// Hexadecimal dump, 16 bytes a line with their characters.
void LogDump(FILE* f, const uint8_t* p, size_t n) {
  // With n == 0 the condition still allows one pass, which prints a single padded line, and the
  // break at the bottom ends the loop there.
  for (size_t line = 0; line < n || (n == 0 && line == 0); line += 16) {
    if (line) std::fputs("\n  ", f);
    // A space goes after the eighth byte, and missing bytes on a short last line are padded three
    // spaces each, so the character column stays aligned.
    for (size_t i = 0; i < 16; ++i) {
      if (i == 8) std::fputc(' ', f);
      if (line + i < n)
        std::fprintf(f, " %02x", p[line + i]);
      else
        std::fputs("   ", f);
    }
    std::fputs("    # ", f);
    for (size_t i = 0; i < 16 && line + i < n; ++i) std::fputc(std::isprint(p[line + i]) ? p[line + i] : '.', f);
    if (n == 0) break;
  }
}

// One record's items, walked by its leading length; an item that claims more than the
// record has left ends the walk with a note.
void LogItems(FILE* f, const uint8_t* p, size_t reclen, bool maskText) {
  // The tag byte fixes the item's length, tag included: 240, 241 and 242 take 1, 2 and 4 more
  // bytes. Tag 243 runs through its zero byte, and 244 is followed by a 16-bit big-endian count
  // and then that many bytes. Any other tag is the single byte.
  while (reclen > 0) {
    const uint8_t tag = p[0];
    size_t len = 1;
    if (tag == 240) len = 2;
    else if (tag == 241) len = 3;
    else if (tag == 242) len = 5;
    else if (tag == 243) {
      const void* zero = std::memchr(p + 1, 0, reclen - 1);
      // With no zero byte, len is set one past the record so the check below ends the walk. For
      // example, a 243 followed by "ab" and a zero gets len 4.
      len = zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) + 1 : reclen + 1;
    } else if (tag == 244) {
      // Fewer than 3 bytes left cannot hold the count, so the same past-the-record length is used.
      // A count of 5 gives len 8.
      len = reclen >= 3 ? 3 + BE16(p + 1) : reclen + 1;
    }
    if (len > reclen) {
      std::fprintf(f, "%02x (runs past the record)\n", tag);
      return;
    }
    std::fprintf(f, "%02x", tag);
    if (tag >= 240 && tag <= 242) {
      for (size_t i = 1; i < len; ++i) std::fprintf(f, " %02x", p[i]);
    } else if (tag == 243) {
      if (maskText) {
        std::fputs(" *", f);
      } else {
        int column = 2;
        LogText(f, p + 1, len - 1, &column);
      }
    } else if (tag == 244) {
      // The dump starts at the two count bytes, so they are shown too.
      LogDump(f, p + 1, len - 1);
    }
    std::fputc('\n', f);
    p += len;
    reclen -= len;
  }
}

// An exact, case-insensitive match against the whole key: "pw" matches, "PWD" does not.
bool SecretKey(const char* key, size_t n) {
  static const char* const kSecret[] = {"PASSWORD", "PW", "SALT", "SA"};
  for (const char* s : kSecret)
    if (std::strlen(s) == n && strncasecmp(key, s, n) == 0) return true;
  return false;
}

// A text body: a line after each ";" outside apostrophes up to the ">", after it only when a
// line has grown past 70 characters. Values of secret keys are written as "*".
void LogBody(FILE* f, const char* p, size_t n) {
  // `quoted` flips at each apostrophe. `wanted` turns on at the first unquoted '>' and switches
  // line breaks to width-based. `masking` swallows a secret key's value until the next unquoted
  // ';'.
  bool quoted = false, wanted = false, masking = false;
  size_t keyStart = 0, column = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (c == '\'') quoted = !quoted;
    // Before '>', the key runs from keyStart to this '='. For example, "PW=abc;" prints "PW=*;"
    // and a newline.
    if (!quoted && !wanted && c == '=') {
      masking = SecretKey(p + keyStart, i - keyStart);
      std::fputc('=', f);
      ++column;
      if (masking) std::fputc('*', f);
      continue;
    }
    if (!quoted && c == ';') {
      masking = false;
      std::fputc(';', f);
      ++column;
      if (!wanted || column > 70) {
        std::fputc('\n', f);
        column = 0;
      }
      keyStart = i + 1;
      continue;
    }
    // A '>' inside a masked value does not switch the mode.
    if (!quoted && c == '>' && !masking) wanted = true;
    if (masking) continue;
    std::fputc(c ? c : '.', f);
    ++column;
  }
}

}  // namespace

void CSTSLogMsg(FILE* stream, const void* message, int length) {
  // Nothing is written for a null stream or message, or for fewer bytes than a request header.
  if (!stream || !message || length < CSTS_REQHDRLEN) return;
  const uint8_t* m = static_cast<const uint8_t*>(message);
  const std::time_t now = std::time(nullptr);
  char when[64];
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", &tm);
  std::fprintf(stream, "# %s", when);
  // The header's big-endian fields sit at offsets 2 (length), 4, 6 (type), 8 (32-bit id) and 12
  // (flags).
  const uint16_t len = BE16(m + 2), type = BE16(m + 6), flags = BE16(m + 12);
  std::fprintf(stream, "## len=%u, prot=%u, type=0x%04x (%u), id=%lu, flags=0x%04x", len, BE16(m + 4), type,
               type & ~CSTS_RESP_BIT, static_cast<unsigned long>(BE32(m + 8)), flags);
  // The bytes to show: those held, no more than the header claims (a header too short for
  // itself shows what is held).
  size_t held = static_cast<size_t>(length);
  // For example, with 100 bytes held, a header length of 60 shows 60 bytes and a header length of
  // 200 shows 100.
  if (len >= CSTS_REQHDRLEN && len < held) held = len;
  if (type & CSTS_RESP_BIT) {
    const int nrecs = held >= CSTS_RESPHDRLEN ? BE16(m + CSTS_REQHDRLEN) : 0;
    std::fprintf(stream, ", nrecs=%d\n", nrecs);
    // For login answers, text items are written as "*".
    const bool mask = (type & ~CSTS_RESP_BIT) == CSTS_REQ_LOGIN;
    size_t pos = CSTS_RESPHDRLEN;
    // Each record is a 16-bit length, its items, then a 16-bit word printed after them. The walk
    // stops after nrecs records, or when no 2 bytes remain for the next length.
    for (int r = 0; r < nrecs && pos + 2 <= held; ++r) {
      const uint16_t reclen = BE16(m + pos);
      std::fprintf(stream, "%d\n", reclen);
      const size_t items = pos + 2;
      // A record cut short by the held bytes is shown up to what is held.
      const size_t here = items + reclen <= held ? reclen : held - items;
      LogItems(stream, m + items, here, mask);
      // When the trailing word is not held, the record goes on in a later message, so the walk
      // ends.
      if (items + reclen + 2 > held) {
        std::fputs("(continues in the next message)\n", stream);
        std::fflush(stream);
        break;
      }
      std::fprintf(stream, "%d\n", BE16(m + items + reclen));
      std::fflush(stream);
      pos = items + reclen + 2;
    }
  } else {
    std::fputc('\n', stream);
    LogBody(stream, reinterpret_cast<const char*>(m) + CSTS_REQHDRLEN, held - CSTS_REQHDRLEN);
  }
  std::fputs("\n\n", stream);
  std::fflush(stream);
}
