// Running mapping entries, field and subfield definitions, and the five formatters.
#include "lib/recmap/rmentry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/mm.h"
#include "lib/base/object.h"
#include "lib/pack/base40.h"
#include "lib/pack/words.h"
#include "lib/util/miscutil.h"

// ---- texts ----

char* RMCopyText(const char* text) {
  if (text == nullptr) return nullptr;
  void* p = nullptr;
  CoreHandleCreate(&p, text, static_cast<uint32_t>(std::strlen(text) + 1), cRM_CATEGORY);
  return static_cast<char*>(p);
}

RMBytes RMCopyBytes(const char* data, int32_t length) {
  if (data == nullptr || length <= 0) return {nullptr, 0};
  // One NUL more than stored, so that a list that lacks its empty string still ends.
  auto n = static_cast<uint32_t>(length);
  auto* p = static_cast<char*>(mmAlloc(n + 2, mmBLOCK | mmZERO, cRM_CATEGORY, 0));
  std::memcpy(p, data, n);
  return {p, n};
}

void RMFreeText(char* text) {
  if (text != nullptr) mmFree(text);
}

// Walks the strings of a list value up to its empty string.
template <class F>
void EachString(const RMBytes& list, F f) {
  for (uint32_t at = 0; list.data != nullptr && at < list.length && list.data[at] != '\0';) {
    const char* s = list.data + at;
    at += static_cast<uint32_t>(std::strlen(s)) + 1;
    if (!f(s)) return;
  }
}

// Walks the pairs of a replace list (search text, replacement) up to an empty search text.
// A replacement may be empty: the search text is deleted. A search text without a
// replacement after it ends the list.
template <class F>
void EachPair(const RMBytes& list, F f) {
  for (uint32_t at = 0; list.data != nullptr && at < list.length && list.data[at] != '\0';) {
    const char* search = list.data + at;
    at += static_cast<uint32_t>(std::strlen(search)) + 1;
    // The value ends in one more NUL than its strings: a search text followed only by it
    // has no replacement.
    if (at + 1 >= list.length) return;
    const char* replacement = list.data + at;
    at += static_cast<uint32_t>(std::strlen(replacement)) + 1;
    if (!f(search, replacement)) return;
  }
}

// ---- subfield definitions and formatters ----

uint32_t RMSubfieldDef::PrefixLength() const { return prefix ? static_cast<uint32_t>(std::strlen(prefix)) : 0; }

void RMSubfieldDef::Destroy() {
  RMFreeText(prefix);
  RMFreeText(delimiters.data);
  RMFreeText(strip.data);
  RMFreeText(replace.data);
  RMFreeText(source);
  RMFreeText(literal);
  prefix = source = literal = nullptr;
  delimiters = strip = replace = RMBytes{nullptr, 0};
}

namespace {

void WritePrefix(RMSubfieldDef* d) {
  d->work->Write(0, d->prefix ? d->prefix : "", d->PrefixLength());
}

// The source text after the prefix; the bytes read (0 when the record lacks the field).
uint32_t Fetch(RMSubfieldDef* d) {
  if (d->source == nullptr) return 0;
  int32_t n = d->mapper->FetchSource(d->source, d->work);
  return n < 0 ? 0 : static_cast<uint32_t>(n);
}

int TextFormatter(RMSubfieldDef* d) {
  WritePrefix(d);
  uint32_t p = d->PrefixLength();
  bool under = (d->flags & cRM_SUB_SPLITTING) != 0;
  int32_t piece = d->piece;
  uint32_t n = 0;
  if (under) {
    piece = -1;
  } else {
    n = Fetch(d);
  }
  if (under || ((d->flags & cRM_SUB_DELIMITERS) && n > 0)) {
    // The split runs over the source text only, never over the prefix.
    RMSplitter* out = nullptr;
    n = d->splitter->Split(d->work, p, &out, d->delimiters.data, d->delimiters.length, piece);
    if (piece == 1 && n == 0) n = d->splitter->Split(d->work, p, &out, d->delimiters.data, d->delimiters.length, 2);
    if (n > 0) {
      d->work->Write(static_cast<int32_t>(p), "", 0);
      d->work->CopyFrom(-1, out->Text(), -1, static_cast<int32_t>(n));
      d->flags |= cRM_SUB_SPLITTING;
    } else {
      d->flags &= static_cast<uint8_t>(~cRM_SUB_SPLITTING);
    }
  }
  if (d->flags & cRM_SUB_REPEAT) {
    // Only a split moves on to a next piece: without one the subfield runs once.
    if (n > 0 && (d->flags & cRM_SUB_SPLITTING))
      d->subfields->Hold();
    else
      d->subfields->Release();
  }
  if (n == 0) {
    d->work->Clear();
    return RM_NO_DATA;
  }
  // Replacements and strips work on the text, not on the prefix.
  EachPair(d->replace, [&](const char* search, const char* replacement) {
    d->work->ReplaceAll(search, replacement, p);
    return true;
  });
  EachString(d->strip, [&](const char* s) {
    d->work->TrimTrailing(s, p);
    return true;
  });
  if (d->work->Length() == p) {
    d->work->Clear();
    return RM_NO_DATA;
  }
  return 0;
}

int YearFormatter(RMSubfieldDef* d) {
  WritePrefix(d);
  uint32_t p = d->PrefixLength();
  uint32_t n = Fetch(d);
  if (n > 3) {
    int32_t at = d->work->FindAny(static_cast<int32_t>(p), "0123456789");
    if (at >= 0) {
      char digits[4];
      uint32_t got = d->work->Read(static_cast<int32_t>(p + static_cast<uint32_t>(at)), digits, 4);
      bool four = got == 4;
      for (uint32_t i = 0; four && i < 4; ++i) four = std::isdigit(static_cast<unsigned char>(digits[i])) != 0;
      if (four) {
        d->work->Write(static_cast<int32_t>(p), digits, 4);
        return 0;
      }
    }
  }
  d->work->Write(static_cast<int32_t>(p), "    ", 4);
  return 0;
}

int LiteralFormatter(RMSubfieldDef* d) {
  WritePrefix(d);
  if (d->literal != nullptr) d->work->Write(-1, d->literal, static_cast<uint32_t>(std::strlen(d->literal)));
  return 0;
}

void WriteFive(RMTextBuffer* work, int32_t position, int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%05ld", static_cast<long>(value));
  work->Write(position, text, 5);
}

int LengthFormatter(RMSubfieldDef* d) {
  int32_t v = 0;
  int status = d->mapper->GetRecordLength(&v);
  WriteFive(d->work, 0, v);
  return status;
}

int BaseFormatter(RMSubfieldDef* d) {
  WritePrefix(d);
  int32_t v = 0;
  int status = d->mapper->GetBaseAddress(&v);
  WriteFive(d->work, -1, v);
  return status;
}

// For fixed positions such as the language of 008: whatever the source holds, the output
// is one of the codes the mapping lists or its default, never the free text itself.
int CodeFormatter(RMSubfieldDef* d) {
  WritePrefix(d);
  const uint32_t p = d->PrefixLength();
  const uint32_t n = Fetch(d);
  if (n == 0 && p > 0) {
    // A subfield (it has a prefix) is left out when the record lacks the source.
    d->work->Clear();
    return RM_NO_DATA;
  }
  std::string text;
  if (n > 0) {
    text.resize(n);
    text.resize(d->work->Read(static_cast<int32_t>(p), text.data(), n));
  }
  size_t from = 0;
  while (from < text.size() && !indexwords::IsLetterOrDigit(static_cast<unsigned char>(text[from]))) ++from;
  size_t to = from;
  while (to < text.size() && indexwords::IsLetterOrDigit(static_cast<unsigned char>(text[to]))) ++to;
  const std::string word = text.substr(from, to - from);
  const char* code = d->literal != nullptr ? d->literal : "";
  EachPair(d->replace, [&](const char* name, const char* listed) {
    if (word.empty() || ut_stricmp(name, word.c_str()) != 0) return true;
    code = listed;
    return false;
  });
  d->work->Write(static_cast<int32_t>(p), code, static_cast<uint32_t>(std::strlen(code)));
  return 0;
}

}  // namespace

RMFormatter RMFormatterFor(int32_t number) {
  switch (number) {
    case cRM_FORMAT_YEAR: return YearFormatter;
    case cRM_FORMAT_LITERAL: return LiteralFormatter;
    case cRM_FORMAT_LENGTH: return LengthFormatter;
    case cRM_FORMAT_BASE: return BaseFormatter;
    case cRM_FORMAT_CODE: return CodeFormatter;
    default: return TextFormatter;
  }
}

namespace {

// Letters and digits of code page 437, the character set of record text: those of ASCII
// and the accented letters, as the word packing weighs them (3 to 28 letters, 29 to 38
// digits).
bool LetterOrDigit437(unsigned char c) {
  static constexpr base40::Weights kWeights = base40::PresetWeights();
  return kWeights.w[c] >= 3 && kWeights.w[c] <= 38;
}

}  // namespace

int RMNonFilingDigit(RMTextBuffer* work, uint32_t prefixLength) {
  char text[17] = {};
  uint32_t n = work->Read(static_cast<int32_t>(prefixLength), text, 16);
  uint32_t i = 0;
  while (i < n && !LetterOrDigit437(static_cast<unsigned char>(text[i]))) ++i;
  static const char* const articles[] = {"a ", "A ", "an ", "An ", "the ", "The "};
  for (const char* a : articles) {
    size_t l = std::strlen(a);
    if (i + l <= n && std::memcmp(text + i, a, l) == 0) {
      i += static_cast<uint32_t>(l);
      break;
    }
  }
  return i < 10 ? static_cast<int>(i) : 0;
}

// ---- field definitions ----

void RMFieldDef::Destroy() {
  if (subfields != nullptr) {
    for (uint32_t i = 0; i < subfields->Count(); ++i) static_cast<RMSubfieldDef*>(subfields->At(i))->Destroy();
    subfields->Destroy();
    mmFree(subfields);
    subfields = nullptr;
  }
  RMFreeText(terminator);
  RMFreeText(indicators);
  RMFreeText(tag);
  terminator = indicators = tag = nullptr;
}

void RMFieldDef::Reset() {
  for (uint32_t i = 0; i < subfields->Count(); ++i) {
    auto* s = static_cast<RMSubfieldDef*>(subfields->At(i));
    s->Reset();
    s->flags &= static_cast<uint8_t>(~cRM_SUB_SPLITTING);
  }
  subfields->Rewind();
  subfields->Release();
}

int RMFieldDef::Run() {
  uint32_t start = output->Length();
  output->Seek(start);
  uint32_t termLength = terminator ? static_cast<uint32_t>(std::strlen(terminator)) : 0;
  uint32_t room = termLength < cRM_MAX_FIELD ? cRM_MAX_FIELD - termLength : 0;
  bool repeat = (flags & 1) != 0;
  uint32_t held = 0;
  uint64_t wanted = 0;  // what the field would hold without the limit
  RMapper* mapper = nullptr;
  bool first = true;
  int status = 0;
  for (auto* s = static_cast<RMSubfieldDef*>(subfields->Current()); s != nullptr;
       s = static_cast<RMSubfieldDef*>(subfields->Next())) {
    work->Clear();
    int st = s->formatter(s);
    if (st == 0) {
      if (first && indicators != nullptr) {
        std::string ind = indicators;
        if (ind.find('*') != std::string::npos) {
          char digit = static_cast<char>('0' + RMNonFilingDigit(work, s->PrefixLength()));
          std::replace(ind.begin(), ind.end(), '*', digit);
        }
        uint32_t n = std::min(static_cast<uint32_t>(ind.size()), room - std::min(room, held));
        output->Write(-1, ind.data(), n);
        held += n;
        wanted += ind.size();
      }
      first = false;
      uint32_t n = std::min(work->Length(), room - std::min(room, held));
      // The cut at the field limit never leaves a prefix (a subfield's delimiter and code)
      // without text after it: such a subfield is left out whole.
      if (n < work->Length() && n <= s->PrefixLength()) n = 0;
      output->CopyFrom(-1, work, 0, static_cast<int32_t>(n));
      held += n;
      wanted += work->Length();
      mapper = s->mapper;
    } else if (st != RM_NO_DATA) {
      status = st;
      break;
    }
    if (repeat) break;
  }
  if (status == 0 && held > 0) {
    if (repeat) {
      fields->Hold();
    } else {
      for (uint32_t i = 0; i < subfields->Count(); ++i)
        static_cast<RMSubfieldDef*>(subfields->At(i))->flags &= static_cast<uint8_t>(~cRM_SUB_SPLITTING);
    }
    uint32_t n = std::min(termLength, cRM_MAX_FIELD - held);
    output->Write(-1, terminator ? terminator : "", n);
    held += n;
    wanted += termLength;
    if (directory != nullptr) {
      int d = directory->AddEntry(tag, held);
      if (d != 0) {
        output->Write(static_cast<int32_t>(start), "", 0);
        if (mapper != nullptr) mapper->NoteDrop(tag);
        if (repeat) fields->Release();
        return RM_FIELD_DROPPED;
      }
    }
    if (wanted > held && mapper != nullptr)
      mapper->NoteCut(tag, static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX)));
    // A repeating field repeats only while its subfield is cutting pieces.
    if (repeat) {
      auto* s = static_cast<RMSubfieldDef*>(subfields->Current());
      if (s == nullptr || !(s->flags & cRM_SUB_SPLITTING)) fields->Release();
    }
    return 0;
  }
  // Nothing written, or a formatter failed: a failed field leaves nothing behind.
  output->Write(static_cast<int32_t>(start), "", 0);
  if (repeat) fields->Release();
  return status;
}

// ---- entries ----

void RMEntry::Destroy() {
  if (fields != nullptr) {
    for (uint32_t i = 0; i < fields->Count(); ++i) static_cast<RMFieldDef*>(fields->At(i))->Destroy();
    fields->Destroy();
    mmFree(fields);
    fields = nullptr;
  }
  if (directory != nullptr) {
    directory->Destroy();
    mmFree(directory);
    directory = nullptr;
  }
  RMFreeText(trailing);
  trailing = nullptr;
}

void RMEntry::Reset() {
  output->Clear();
  for (uint32_t i = 0; i < fields->Count(); ++i) static_cast<RMFieldDef*>(fields->At(i))->Reset();
  fields->Rewind();
  fields->Release();
}

int RMEntry::Run() {
  output->Clear();
  if (directory != nullptr) directory->Reset();
  int status = 0;
  for (auto* f = static_cast<RMFieldDef*>(fields->First()); f != nullptr; f = static_cast<RMFieldDef*>(fields->Next())) {
    status = f->Run();
    if (status == RM_FIELD_DROPPED) break;  // no further fields, but the record is still closed
    if (status != 0) return status;
  }
  if (trailing != nullptr) output->Write(-1, trailing, static_cast<uint32_t>(std::strlen(trailing)));
  if (directory != nullptr) directory->Finish();
  return status;
}
