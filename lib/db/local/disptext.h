// The display-text reader: walks a display text (text with ESC-coded attributes, as the
// record extractor and the text-file cooker write it) and hands it out in runs, each with the
// attributes in force for it. Sections (ESC 0xF0 to 0xF7, levels 1 to 8) and subsections
// (ESC 0xE0 to 0xE7) are attributes too; the innermost of each is the last in the string.
#pragma once

#include <cstdint>

inline constexpr uint8_t cDT_ESCAPE = 27;
inline constexpr uint32_t cDT_ATTRIBUTES_MAX = 32;

// Delivers the text a byte at a time.
class DtByteReader {
 public:
  virtual ~DtByteReader() = default;
  // One byte of the text at `position` into `destination` (count is 1); false at the end.
  virtual bool Read(uint32_t position, uint8_t* destination, uint32_t count) = 0;
  virtual uint32_t Activate() { return 0; }
  virtual uint32_t DeActivate() { return 0; }
};

struct DtState {
  uint8_t attributes[cDT_ATTRIBUTES_MAX];  // one byte per attribute in force, in the order opened
  uint32_t length;
  uint32_t position;                        // after the run
};

struct DisplayText {
  uint32_t ActivateCount;
  DtByteReader* reader;
  DtState state;
  uint32_t next;
};

void DisplayTextPtrCreate(DisplayText* dt, DtByteReader* reader);
void DisplayTextActivate(DisplayText* dt);
void DisplayTextDeActivate(DisplayText* dt);
void DisplayTextDestroy(DisplayText* dt);
// The next run: applies the ESC codes at the position, then copies plain characters into
// `buffer` (may be null: only counted) up to the next code that changes the attributes, a
// full buffer or the end. `state` gets the run's attributes and the position after it.
// Answers the run's length, 0 at the end of the text.
uint32_t DisplayTextNextRun(DisplayText* dt, char* buffer, uint32_t size, DtState* state);

// The innermost section level (1 to 8) and subsection level of a state, 0 when none.
uint32_t DtSectionLevel(const DtState* state);
uint32_t DtSubsectionLevel(const DtState* state);
