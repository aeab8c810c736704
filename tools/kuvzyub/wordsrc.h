// Word sources and destinations: the stream objects of the dictionary builder and the
// combinators that make pipelines of them. Every operation answers 0 on success; a failure
// with a message throws YubError (the run ends with exit status -1).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tools/kuvzyub/wordentry.h"

namespace yub {

// Slots in order: open, next, close; the destructor is destroy and releases everything the
// source owns, inner sources included.
class WordSource {
 public:
  virtual ~WordSource() = default;
  virtual int Open() = 0;
  virtual int Next() = 0;  // 0 with a new current entry, -1 after the last word
  virtual int Close() = 0;
  // For messages: where instance `i` of the current entry was read, as `file "X.SFW", offset
  // 123`; empty when the source cannot tell.
  virtual std::string Where(size_t /*i*/) const { return {}; }

  // The current entry, owned by the source (or an inner one), valid until the next Next.
  WordEntry* entry = nullptr;
  uint32_t doc_start = 1;
  int32_t doc_count = -1;  // -1: unknown
  // The database was numbered downward and an earlier run turned its document files round:
  // its word files may still hold the downward numbers (0xFFFFFF - k for record k).
  bool turned = false;
};

// Slots in order: open, put, close; the destructor is destroy.
class WordDest {
 public:
  virtual ~WordDest() = default;
  virtual int Open() = 0;
  virtual int Put(WordEntry& entry) = 0;
  virtual int Close() = 0;
};

using WordSourcePtr = std::unique_ptr<WordSource>;
using WordDestPtr = std::unique_ptr<WordDest>;

// Word files: SFW (free) or SLT (limit) records.
WordSourcePtr WordFileSourceCreate(const std::string& path, bool limit, uint32_t doc_start,
                                   int32_t doc_count);
WordDestPtr WordFileDestCreate(const std::string& path, bool limit);

// Maps a downward-numbered source to start at 1 and adds offset to every document. Documents
// outside the source's own range (when its DocCount is known) are refused. A turned source
// is taken as numbered downward when its first document lies above DocCount, else as it is.
WordSourcePtr RenumberSourceCreate(WordSourcePtr source, uint32_t offset);

// Merges two ascending sources; the second is renumbered to follow the first. A missing side
// gives the other side itself.
WordSourcePtr MergeSourceCreate(WordSourcePtr first, WordSourcePtr second, bool limit);

// Sends every word to both; a missing side gives the other side itself.
WordDestPtr TeeDestCreate(WordDestPtr first, WordDestPtr second);
WordDestPtr NullDestCreate();
// Progress on the error stream every interval instances (0: only the total at close).
WordDestPtr StatusDestCreate(uint32_t interval);
// One .uwf record per instance; append adds to the end of an existing file; store_field keeps
// each instance's field low byte.
WordDestPtr WordDumpDestCreate(const std::string& path, bool append, bool store_field);

// Opens both, moves every word from source to dest, closes and destroys both. Answers 0, or
// -1 when an operation failed without a message.
int PumpWords(WordSourcePtr source, WordDestPtr dest);

// The word unpacked for display (plain keys of odd length shown as they are), at most max_len
// characters.
std::string WordDisplayText(const WordEntry& entry, size_t max_len);

}  // namespace yub
