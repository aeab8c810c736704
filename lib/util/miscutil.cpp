// String and list utilities.
#include "lib/util/miscutil.h"

#include <cctype>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/native.h"
#include "lib/pack/words.h"
#include "lib/util/sortcore.h"
#include "lib/util/nativefs.h"

namespace {

// Comparisons without case fold each byte as record text is folded.
inline int Up(unsigned char c) { return indexwords::FoldCase(c); }

// Lets the byte loops read signed char text as unsigned values.
inline const unsigned char* Bytes(const void* p) { return static_cast<const unsigned char*>(p); }

inline const void* At(const void* base, size_t size, uint32_t i) { return Bytes(base) + size * i; }

}  // namespace

// ---- Comparison ----

int ut_strnicmp(const char* a, const char* b, size_t n) {
  // Returns the difference of the first folded bytes that differ. It stops early when both bytes
  // fold equal and a's byte is NUL.
  const auto* x = Bytes(a);
  const auto* y = Bytes(b);
  for (; n > 0; --n, ++x, ++y) {
    int d = Up(*x) - Up(*y);
    if (d || !*x) return d;
  }
  return 0;
}

// SIZE_MAX removes the length limit, so only a difference or a NUL ends the comparison.
int ut_stricmp(const char* a, const char* b) { return ut_strnicmp(a, b, SIZE_MAX); }

// Unlike ut_strnicmp, NUL bytes do not stop the comparison.
int ut_memicmp(const void* a, const void* b, size_t n) {
  const auto* x = Bytes(a);
  const auto* y = Bytes(b);
  for (size_t i = 0; i < n; ++i) {
    int d = Up(x[i]) - Up(y[i]);
    if (d) return d;
  }
  return 0;
}

// Returns the length of the common prefix under folding. For example, "abX" and "ABy" with n = 3
// give 2.
size_t ut_memicmp_len(const void* a, const void* b, size_t n) {
  const auto* x = Bytes(a);
  const auto* y = Bytes(b);
  size_t i = 0;
  while (i < n && Up(x[i]) == Up(y[i])) ++i;
  return i;
}

int GenericStrCompare(const void* a, const void* b) {
  return ut_stricmp(static_cast<const char*>(a), static_cast<const char*>(b));
}

// ---- Search and sort ----

uint32_t ut_bsearch(const void* key, const void* base, size_t size, uint32_t start, uint32_t count,
                    UtCompare compare, bool* found) {
  *found = false;
  // With an empty range the result is 0, not start.
  if (count == 0) return 0;
  uint32_t lo = start, hi = start + count;  // the answer lies in [lo, hi]
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    int c = compare(key, At(base, size, mid));
    if (c == 0) {
      *found = true;
      while (mid > 0 && compare(key, At(base, size, mid - 1)) == 0) --mid;
      return mid;
    }
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  // When the key is absent, lo is the position that keeps the order. For example, [2, 4, 6] with
  // key 5 gives 2.
  return lo;
}

// Returns any equal element, not necessarily the first of a run, or null.
const void* ut_bfind(const void* key, const void* base, size_t size, uint32_t count, UtCompare compare) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const void* e = At(base, size, mid);
    int c = compare(key, e);
    if (c == 0) return e;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return nullptr;
}

uint32_t ut_lsearch(const void* key, const void* base, size_t size, uint32_t start, uint32_t count,
                    UtCompare compare, bool* found) {
  *found = false;
  if (count == 0) return 0;
  // Assumes sorted data and stops at the first element not below the key, which is also the
  // insertion point.
  for (uint32_t i = start; i < start + count; ++i) {
    int c = compare(key, At(base, size, i));
    if (c == 0) *found = true;
    if (c <= 0) return i;
  }
  return start + count;
}

uint32_t ut_search(const void* key, const void* base, size_t stride, uint32_t start, uint32_t count,
                   UtCompare compare, bool* found) {
  *found = false;
  if (count == 0) return 0;
  // Needs no order and returns the first exact match, or start + count when there is none.
  for (uint32_t i = start; i < start + count; ++i) {
    if (compare(key, At(base, stride, i)) == 0) {
      *found = true;
      return i;
    }
  }
  return start + count;
}

namespace {

// Adapts a flat array for CoreQuickSort. pivot and swap are scratch slots of one element each.
struct MemoryStore {
  unsigned char* base;
  size_t size;
  UtCompare compare;
  unsigned char* pivot;
  unsigned char* swap;

  unsigned char* E(int64_t i) const { return base + size * static_cast<size_t>(i); }
  int ComparePivot(int64_t i) const { return compare(E(i), pivot); }
  int CompareNext(int64_t i) const { return compare(E(i), E(i + 1)); }
  void TakePivot(int64_t i) const { std::memcpy(pivot, E(i), size); }
  void Swap(int64_t i, int64_t j) const {
    std::memcpy(swap, E(i), size);
    std::memcpy(E(i), E(j), size);
    std::memcpy(E(j), swap, size);
  }
};

}  // namespace

void ut_qsort(void* base, size_t size, uint32_t count, UtCompare compare) {
  if (count < 2 || size == 0) return;
  // Two slots of up to 64 bytes fit on the stack. Larger elements use the heap.
  unsigned char local[2 * 64];
  std::unique_ptr<unsigned char[]> heap;
  unsigned char* scratch = local;
  if (size > 64) {
    heap.reset(new unsigned char[2 * size]);
    scratch = heap.get();
  }
  MemoryStore s{static_cast<unsigned char*>(base), size, compare, scratch, scratch + size};
  // The upper bound is inclusive, so it is count - 1.
  CoreQuickSort(s, 0, static_cast<int64_t>(count) - 1);
}

uint32_t ut_dedupe(void* base, size_t size, uint32_t count, UtCompare compare) {
  if (count < 2) return count;
  auto* b = static_cast<unsigned char*>(base);
  uint32_t kept = 1;
  for (uint32_t i = 1; i < count; ++i) {
    // Compares with the last kept element, so only runs of adjacent equal elements collapse, and
    // sorted input removes all duplicates. For example, [1, 1, 2, 2, 3] becomes [1, 2, 3] and the
    // function returns 3.
    if (compare(b + size * (kept - 1), b + size * i) == 0) continue;
    if (kept != i) std::memmove(b + size * kept, b + size * i, size);
    ++kept;
  }
  return kept;
}

// ---- Delimited lists and fields ----

namespace {

// Excludes NUL explicitly, because strchr would otherwise match the terminator of separators.
inline bool IsSeparator(char c, const char* separators) { return c != '\0' && std::strchr(separators, c); }

// Length of text[0, length) up to its first NUL.
inline size_t Bounded(const char* text, size_t length) {
  const void* nul = std::memchr(text, 0, length);
  return nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : length;
}

}  // namespace

size_t UtNextToken(const char* text, size_t length, const char* separators, bool skipLeading,
                   size_t* tokenStart, size_t* tokenLength) {
  // A NUL ends the text early, whatever length says.
  length = Bounded(text, length);
  size_t i = 0;
  if (skipLeading)
    while (i < length && IsSeparator(text[i], separators)) ++i;
  size_t start = i;
  while (i < length && !IsSeparator(text[i], separators)) ++i;
  *tokenStart = start;
  *tokenLength = i - start;
  // Returns the index where the token ended, at a separator or at the end. For example, "a,b" with
  // "," gives 1, start 0 and length 1.
  return i;
}

uint32_t UtCountTokens(const char* text, size_t length, const char* separators, bool skipLeading,
                       size_t* longest) {
  length = Bounded(text, length);
  uint32_t count = 0;
  size_t most = 0, pos = 0;
  // Each separator ends one token, so "a,,b" counts 3 and "" counts 0.
  while (pos <= length) {
    size_t start, len;
    size_t end = pos + UtNextToken(text + pos, length - pos, separators, skipLeading, &start, &len);
    if (len == 0 && end == length) break;  // an empty token at the end does not count
    ++count;
    if (len > most) most = len;
    pos = end + 1;
  }
  if (longest) *longest = most;
  return count;
}

// Skips spaces and commas, then copies at most maximum characters while scanning the whole token.
// target needs maximum + 1 bytes. The return value is the index just past the token in list.
size_t GetFromDelimittedList(char* target, const char* list, size_t maximum) {
  size_t i = 0;
  while (list[i] == ' ' || list[i] == ',') ++i;
  size_t n = 0;
  while (list[i] && list[i] != ' ' && list[i] != ',') {
    if (n < maximum) target[n++] = list[i];
    ++i;
  }
  target[n] = '\0';
  return i;
}

bool UtCopyToField(char* out, size_t size, const char* text) {
  // With no room at all, this only reports whether there was nothing to copy.
  if (out == nullptr || size == 0) return text == nullptr || *text == '\0';
  const size_t length = text != nullptr ? std::strlen(text) : 0;
  // For example, "hello" with size 4 copies "hel", zero-fills the rest and returns false.
  const size_t n = length < size ? length : size - 1;
  if (n > 0) std::memcpy(out, text, n);
  std::memset(out + n, 0, size - n);
  return n == length;
}

size_t UtCopyTrimmed(char* target, size_t targetSize, const char* field, size_t fieldLength) {
  if (targetSize == 0) return 0;
  size_t a = 0, b = fieldLength;
  while (a < b && field[a] == ' ') ++a;
  while (b > a && field[b - 1] == ' ') --b;
  size_t n = b - a;
  // Trims blanks at both ends and cuts the result to targetSize - 1 characters.
  if (n > targetSize - 1) n = targetSize - 1;
  std::memcpy(target, field + a, n);
  target[n] = '\0';
  return n;
}

const void* UtFindBytes(const void* buffer, const void* bytes, size_t length, size_t count) {
  if (count > length) return nullptr;
  // Uses the GNU memmem, which returns the first occurrence.
  return memmem(buffer, length, bytes, count);
}

// ---- Text handles ----

mmHandle AppendHandle(mmHandle handle, const char* text) {
  size_t add = std::strlen(text);
  if (handle == mmHNULL) {
    // A new handle gets exactly the text and its terminator.
    handle = mmAlloc(static_cast<uint32_t>(add + 1), mmBLOCK, 9, 0);
    std::memcpy(mmLock(handle), text, add + 1);
    mmUnlock(handle);
    return handle;
  }
  uint32_t size = mmGetSize(handle);
  // The existing text is measured only within the handle size.
  size_t have = strnlen(static_cast<const char*>(mmLock(handle)), size);
  mmUnlock(handle);
  // mmSetSize may return a different handle, and callers must keep the returned one.
  handle = mmSetSize(handle, static_cast<uint32_t>(have + add + 1));
  char* p = static_cast<char*>(mmLock(handle));
  std::memcpy(p + have, text, add + 1);
  mmUnlock(handle);
  return handle;
}

mmHandle AppendField(mmHandle handle, const char* name) {
  CoreAssertText(std::strlen(name) < 100, "strlen(ShortName) < 100");
  if (handle == mmHNULL) return AppendHandle(handle, name);
  // A comma goes between names, but not before the first one.
  return AppendHandle(AppendHandle(handle, ","), name);
}

// ---- Case and escapes ----

void UtCopyCase(char* target, const char* source, int caseMode) {
  size_t n = std::strlen(source) + 1;
  // memmove allows target and source to overlap or be the same buffer. A negative caseMode lowers
  // the copy, a positive one raises it, and 0 copies as is.
  std::memmove(target, source, n);
  if (caseMode == 0) return;
  for (size_t i = 0; i + 1 < n; ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    target[i] = static_cast<char>(caseMode < 0 ? std::tolower(c) : std::toupper(c));
  }
}

void ut_ucase_str(char* text) {
  // Uses the locale's toupper, while UtUpperCaseAscii changes only a to z.
  for (; *text; ++text) *text = static_cast<char>(std::toupper(static_cast<unsigned char>(*text)));
}

void UtUpperCaseAscii(char* text) {
  for (; *text; ++text)
    if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

void ut_strrev(char* text) {
  size_t n = std::strlen(text);
  for (size_t i = 0; i < n / 2; ++i) {
    char c = text[i];
    text[i] = text[n - 1 - i];
    text[n - 1 - i] = c;
  }
}

size_t UtEscapeSearchText(const char* source, char* target, size_t targetSize) {
  static const char kSpecial[] = "\\*-$@[],:^\"'#?";
  if (targetSize == 0) return 0;
  size_t n = 0;
  for (size_t i = 0; source[i]; ++i) {
    char piece[2];
    size_t len = 0;
    // A "\Q" pair passes through unescaped.
    if (source[i] == '\\' && source[i + 1] == 'Q') {
      piece[len++] = '\\';
      piece[len++] = 'Q';
      ++i;
    } else {
      if (std::strchr(kSpecial, source[i])) piece[len++] = '\\';
      piece[len++] = source[i];
    }
    // The terminator always fits, and an escape is never split from its character.
    if (n + len + 1 > targetSize) break;  // a pair goes whole or not at all
    std::memcpy(target + n, piece, len);
    n += len;
  }
  target[n] = '\0';
  return n;
}

size_t UtUnescape(char* target, const char* source, size_t length) {
  auto hex = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each written byte consumes at least one source byte, so n never passes i. The result is not
  // terminated, and its length is returned.
  size_t n = 0, i = 0;
  while (i < length) {
    char c = source[i++];
    // A backslash at the very end is kept as is.
    if (c != '\\' || i >= length) {
      target[n++] = c;
      continue;
    }
    char e = source[i++];
    switch (e) {
      case 'a': target[n++] = '\a'; break;
      case 'b': target[n++] = '\b'; break;
      case 'f': target[n++] = '\f'; break;
      case 'n': target[n++] = '\n'; break;
      case 'r': target[n++] = '\r'; break;
      case 't': target[n++] = '\t'; break;
      case 'v': target[n++] = '\v'; break;
      case 'x': {
        int v = 0;
        for (int k = 0; k < 2 && i < length && hex(static_cast<unsigned char>(source[i])) >= 0; ++k)
          v = v * 16 + hex(static_cast<unsigned char>(source[i++]));
        target[n++] = static_cast<char>(v);
        break;
      }
      default:
        // Reads up to three octal digits. Any other escaped character stands for itself.
        if (e >= '0' && e <= '7') {
          int v = e - '0';
          for (int k = 1; k < 3 && i < length && source[i] >= '0' && source[i] <= '7'; ++k)
            v = v * 8 + (source[i++] - '0');
          target[n++] = static_cast<char>(v);
        } else {
          target[n++] = e;
        }
    }
  }
  return n;
}

// Works in place, so text needs room for the doubled length plus its terminator. For example,
// "a'b" with '\'' becomes "a''b" and the function returns 4.
size_t UtDoubleChar(char* text, char c) {
  size_t n = std::strlen(text);
  if (c == '\0') return n;
  size_t extra = 0;
  for (size_t i = 0; i < n; ++i)
    if (text[i] == c) ++extra;
  size_t out = n + extra;
  text[out] = '\0';
  // Filling from the end writes each byte only after its source has been read.
  for (size_t i = n; i-- > 0;) {
    text[--out] = text[i];
    if (text[i] == c) text[--out] = c;
  }
  return n + extra;
}

// ---- Configured files ----

char* FindConfiguredFile(char* path, const char* name) {
  struct stat st;
  // A configured item must exist, and a missing one does not fall back to the other places.
  if (const char* item = NativeConfigItem(name)) {
    if (std::strlen(item) >= PATH_MAX || stat(item, &st) != 0) return nullptr;
    std::snprintf(path, PATH_MAX, "%s", item);
    return path;
  }
  char cwd[PATH_MAX];
  int n = -1;
  if (name[0] == '/') {
    n = std::snprintf(path, PATH_MAX, "%s", name);
  } else if (getcwd(cwd, sizeof cwd) != nullptr) {
    n = std::snprintf(path, PATH_MAX, "%s/%s", cwd, name);
  }
  // Next tries name as an absolute path or relative to the working directory. The last try is the
  // files directory under QbRootGet(), converted by NativePathToLinux.
  if (n > 0 && n < PATH_MAX && stat(path, &st) == 0) return path;
  char native[PATH_MAX];
  n = std::snprintf(native, sizeof native, "%s/files/%s", QbRootGet(), name);
  if (n < 0 || n >= PATH_MAX) return nullptr;
  PathNormalise(native);
  if (!NativePathToLinux(native, path, PATH_MAX) || stat(path, &st) != 0) return nullptr;
  return path;
}

FILE* qbfopen(const char* name, const char* mode) {
  // Accepts read-only modes only and sets EINVAL for any other.
  if (mode[0] != 'r' || std::strpbrk(mode, "wa+") != nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  char path[PATH_MAX];
  if (FindConfiguredFile(path, name) == nullptr) return nullptr;
  // The "e" mode flag of glibc opens the stream with close-on-exec.
  std::string m = std::string(mode) + "e";  // close-on-exec
  return std::fopen(path, m.c_str());
}

char* fgetscfg(char* buffer, int size, FILE* stream) {
  while (std::fgets(buffer, size, stream) != nullptr) {
    // Cuts each line at its newline or at '#', trims blanks and a carriage return, and skips lines
    // left empty. A line longer than size - 1 arrives in pieces from fgets.
    buffer[std::strcspn(buffer, "\n#")] = '\0';
    size_t start = std::strspn(buffer, " \t");
    size_t end = std::strlen(buffer);
    while (end > start && (buffer[end - 1] == ' ' || buffer[end - 1] == '\t' || buffer[end - 1] == '\r')) --end;
    buffer[end] = '\0';
    if (end > start) {
      std::memmove(buffer, buffer + start, end - start + 1);
      return buffer;
    }
  }
  return nullptr;
}
