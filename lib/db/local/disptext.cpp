/*
 * Reads a display text through its DtByteReader and hands it out in runs of plain characters. It
 * keeps the attribute stack that the ESC codes build in DisplayText::state. Apply interprets one
 * code against that stack: an opening code pushes its byte, and a closing code removes the latest
 * occurrence. Sections and subsections sit on the same stack. DisplayTextNextRun applies the codes
 * at the current position, then copies bytes up to the next code that Apply accepts. The last
 * deactivation clears the stack and rewinds to position 0.
 */
#include "lib/db/local/disptext.h"

#include <cstring>

#include "lib/base/object.h"
#include "lib/base/native.h"

namespace {

// Codes of the character attributes that ESC "9" closes all at once.
constexpr const char kFormatting[] = "123456BHIKRU^";

// Section codes 0xF0 to 0xF7 are levels 1 to 8; subsection codes 0xE0 to 0xE7 likewise.
bool IsSection(uint8_t b) { return b >= 0xF0 && b <= 0xF7; }
bool IsSubsection(uint8_t b) { return b >= 0xE0 && b <= 0xE7; }

// Scans from the end, so it answers the innermost match; -1 on an empty stack or no match.
int LastOf(const DtState* s, bool (*test)(uint8_t)) {
  for (int i = static_cast<int>(s->length) - 1; i >= 0; --i)
    if (test(s->attributes[i])) return i;
  return -1;
}

void Add(DtState* s, uint8_t code) {
  // Once 32 attributes are held, further codes are dropped without notice, so a later close may
  // find nothing to remove.
  if (s->length < cDT_ATTRIBUTES_MAX) s->attributes[s->length++] = code;
}

// Removes the last occurrence of each byte of `codes`.
void Close(DtState* s, const char* codes) {
  for (const char* c = codes; *c; ++c) {
    // Only the latest occurrence of each code goes, so a code opened twice needs two closes.
    for (int i = static_cast<int>(s->length) - 1; i >= 0; --i) {
      if (s->attributes[i] == static_cast<uint8_t>(*c)) {
        std::memmove(s->attributes + i, s->attributes + i + 1, s->length - i - 1);
        --s->length;
        break;
      }
    }
  }
}

// Field-level attributes apply in a top-level section, outside subsections.
bool FieldLevel(const DtState* s) { return DtSectionLevel(s) == 1 && DtSubsectionLevel(s) == 0; }

// Applies one code; false when the code is not an attribute code (it is skipped).
bool Apply(DtState* s, uint8_t code) {
  // Sections and subsections of any level are pushed as they come, with no check of nesting.
  if (IsSubsection(code) || IsSection(code)) {
    Add(s, code);
    return true;
  }
  switch (code) {
    case '1': case '2': case '3': case '4': case '5': case '6':
    case 'B': case 'H': case 'I': case 'K': case 'R': case 'U': case '^':
      Add(s, code);
      return true;
    // These count only at field level; elsewhere they are still accepted (true) but leave the
    // stack unchanged.
    case '<': case 'F': case 'L': case 'T':
    case 'D': case 'G': case 'P': case 'X': case 'Y': case 'Z':
      if (FieldLevel(s)) Add(s, code);
      return true;
    case 'S': Close(s, "WS"); Add(s, code); return true;
    case 'W': Close(s, "W"); Add(s, code); return true;
    case '[': Close(s, "^W"); return true;
    case 'b': Close(s, "B"); return true;
    case 'i': Close(s, "I"); return true;
    case 'r': Close(s, "R"); return true;
    case 'u': Close(s, "U"); return true;
    case 'f': case 'l': case 't': {
      // Closes the uppercase counterpart ('f' closes 'F'), again only at field level.
      const char upper[2] = {static_cast<char>(code - 'a' + 'A'), 0};
      if (FieldLevel(s)) Close(s, upper);
      return true;
    }
    case 'h': Close(s, "HW"); return true;
    case 'k': Close(s, "07K"); return true;
    case '9': Close(s, kFormatting); return true;
    // Removes only the innermost subsection code and keeps the attributes opened after it.
    case 0xEF: {
      int i = LastOf(s, IsSubsection);
      if (i >= 0) {
        std::memmove(s->attributes + i, s->attributes + i + 1, s->length - i - 1);
        --s->length;
      }
      return true;
    }
    case 0xFF: {
      int i = LastOf(s, IsSection);
      if (i >= 0) s->length = static_cast<uint32_t>(i);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

uint32_t DtSectionLevel(const DtState* s) {
  int i = LastOf(s, IsSection);
  // For example, 0xF2 gives 0xF2 - 0xF0 + 1 = level 3.
  return i < 0 ? 0 : s->attributes[i] - 0xF0u + 1;
}

uint32_t DtSubsectionLevel(const DtState* s) {
  int i = LastOf(s, IsSubsection);
  return i < 0 ? 0 : s->attributes[i] - 0xE0u + 1;
}

void DisplayTextPtrCreate(DisplayText* dt, DtByteReader* reader) {
  std::memset(dt, 0, sizeof *dt);
  dt->reader = reader;
}

void DisplayTextActivate(DisplayText* dt) {
  if (CoreActivateFirst(dt) && dt->reader != nullptr) dt->reader->Activate();
}

void DisplayTextDeActivate(DisplayText* dt) {
  // Resetting `next` with the state makes a reactivated text start again at its beginning with no
  // attributes.
  if (CoreDeActivateLast(dt)) {
    std::memset(&dt->state, 0, sizeof dt->state);
    dt->next = 0;
    if (dt->reader != nullptr) dt->reader->DeActivate();
  }
}

void DisplayTextDestroy(DisplayText* dt) {
  if (!CoreAssertInactive(dt)) return;
  dt->reader = nullptr;
}

uint32_t DisplayTextNextRun(DisplayText* dt, char* buffer, uint32_t size, DtState* out) {
  if (!CoreAssertActive(dt) || dt->reader == nullptr) return 0;
  DtByteReader* r = dt->reader;
  DtState& s = dt->state;
  uint32_t pos = dt->next;
  uint8_t b = 0, code = 0;
  uint32_t n = 0;
  // The codes in front of the run.
  while (r->Read(pos, &b, 1) && b == cDT_ESCAPE) {
    if (!r->Read(pos + 1, &code, 1)) {
      pos += 1;
      break;
    }
    Apply(&s, code);
    pos += 2;
  }
  while (n < size && r->Read(pos, &b, 1)) {
    if (b == cDT_ESCAPE) {
      if (!r->Read(pos + 1, &code, 1)) {
        pos += 1;
        break;
      }
      // The code is tried on a copy so the state is untouched. `pos` stays on the ESC, and the
      // next call applies the code in its leading loop.
      DtState probe = s;
      if (Apply(&probe, code)) break;  // an attribute code: the next run begins with it
      pos += 2;                        // a code of no meaning here is skipped
      continue;
    }
    // Only a blank that opens a run ends the latest W attribute.
    if (n == 0 && b == ' ') Close(&s, "W");  // a blank starting a run starts a word
    if (buffer != nullptr) buffer[n] = static_cast<char>(b);
    ++n;
    ++pos;
  }
  s.position = pos;
  dt->next = pos;
  if (out != nullptr) *out = s;
  return n;
}
