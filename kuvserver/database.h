// A database that the build tools wrote (kuvzsift, kuvztravo, kuvzyub), loaded for serving:
// its feature file (fields, labels, stopwords), both dictionaries with every word's
// postings from the inverted file, and its record text read through the core's text-index
// and text-file readers. Everything from the files is checked; a file that does not hold
// what it must fails the load with a message, it never ends the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kuvserver/config.h"
#include "lib/pack/words.h"

namespace kuvserver {

// One occurrence of a word: record number, field number (the definition position + 1, 1 is
// the accession number), sentence and word number.
struct Hit {
  uint32_t doc = 0;
  uint16_t field = 0;
  uint8_t sentence = 0;
  uint8_t word = 0;
  bool operator<(const Hit& o) const {
    if (doc != o.doc) return doc < o.doc;
    if (field != o.field) return field < o.field;
    if (sentence != o.sentence) return sentence < o.sentence;
    return word < o.word;
  }
  bool operator==(const Hit& o) const {
    return doc == o.doc && field == o.field && sentence == o.sentence && word == o.word;
  }
};

// A field record of the feature file: a field, a pseudo field (a range of fields) or the
// super field (a list of members).
struct FieldDef {
  enum Kind { kField, kPseudo, kSuper };
  Kind kind = kField;
  std::string name;       // short name, as in the feature file
  std::string long_name;  // from the long-name pool ("" when none)
  uint16_t low = 0, high = 0;
  uint8_t flags_a = 0, flags_b = 0;
  std::vector<uint16_t> members;  // super field: the member fields' numbers
  bool structures = false;        // super field: a member is a full-text field

  bool numeric_limits() const { return flags_a & 0x01; }
  bool alpha_limits() const { return flags_a & 0x02; }
  bool indexed() const { return flags_b & 0x01; }
  bool Covers(uint16_t field) const;
};

// A dictionary word and its occurrences, in ascending order of the hits.
struct Term {
  std::string text;   // free text: the word; limit: the term as stored (numbers padded)
  uint16_t field = 0;  // limit terms: the field number of the key; free text: 0
  std::vector<Hit> hits;
};

// One stored field of a record, as a part: field number, short name and its text. An
// element of a record's full-text unit is a part too: its structure number (256 for the
// unit's first element) in place of the field number, the name "#" and that number, and
// its two-character element code ("TX", "S1", "FN", "TB" ...).
struct RecordPart {
  uint16_t field = 0;
  std::string name;
  std::string raw;   // the text with the analyser's in-line codes (word and sentence ends)
  std::string code;  // full-text elements only
};

// Structure numbers of full-text elements: the unit's first element is 256, and a full-text
// field covers 256 to 32767 besides its own number.
inline constexpr uint16_t kFirstStructure = 256;
inline constexpr uint16_t kLastStructure = 32767;

class Database {
 public:
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Loads the database that `entry.control` names (a control file, or a directory holding
  // one). Null with `error` set when it cannot be served.
  static std::unique_ptr<Database> Load(const DatabaseEntry& entry, std::string* error);
  // For tests: called with the name of each file a load opens, once it is open and before
  // it is read (to put other files in place meanwhile). Null for none.
  static void SetOpenedHook(void (*hook)(const std::string& path));

  const DatabaseEntry& entry() const { return entry_; }
  const std::vector<FieldDef>& fields() const { return fields_; }
  const std::vector<std::string>& stopwords() const { return stopwords_; }
  const std::vector<Term>& free_terms() const { return free_; }
  const std::vector<Term>& limit_terms() const { return limit_; }
  // Record numbers in ascending order.
  const std::vector<uint32_t>& records() const { return records_; }
  bool downward() const { return downward_; }
  uint8_t flags() const { return flags_; }
  // A full-text database (FTEXT): its records may carry a full-text unit after their fields.
  bool full_text() const { return flags_ & 0x08; }
  // Whether a field record is a full-text field: a real field whose range reaches 32767.
  static bool IsFullTextField(const FieldDef& f) {
    return f.kind == FieldDef::kField && f.high == kLastStructure && f.low < kFirstStructure;
  }
  const std::string& field_short_label() const { return field_short_label_; }
  const std::string& field_long_label() const { return field_long_label_; }
  const std::string& record_short_label() const { return record_short_label_; }
  const std::string& record_long_label() const { return record_long_label_; }

  // The field record of that short name (compared without case), or null.
  const FieldDef* FindField(const std::string& name) const;
  // The short name of a real field by number ("" when none).
  std::string FieldName(uint16_t field) const;
  // Whether `word`, normalised as the build normalises a word of this database (NormAlpha,
  // upper-cased when packed), is one the build leaves out (indexwords::StopList).
  bool IsStopword(const std::string& word) const;
  bool HasRecord(uint32_t doc) const;

  // The stored fields of a record in field order, then the elements of its full-text unit
  // in unit order; false with `error` when the record does not exist or its text (or unit)
  // cannot be read.
  bool ReadRecord(uint32_t doc, std::vector<RecordPart>* parts, std::string* error) const;

 private:
  explicit Database(const DatabaseEntry& entry);
  std::string LoadFeatures(const std::string& path);
  // `inverted` holds the bytes of the file `inverted_path`, which errors in the postings name.
  std::string LoadDictionary(const std::string& path, const std::string& inverted_path, const std::string& inverted,
                             bool limit);
  std::string OpenRecords(const std::string& index, const std::string& text);
  std::string ReadUnit(uint32_t doc, std::vector<RecordPart>* parts) const;
  std::string TextFault(uint32_t offset) const;

  DatabaseEntry entry_;
  std::vector<FieldDef> fields_;
  std::vector<std::string> stopwords_;  // upper-case, sorted: the list the server sends
  indexwords::StopList stop_list_;      // the list the build tested words against
  std::vector<Term> free_, limit_;
  std::vector<uint32_t> records_;
  bool downward_ = false;
  uint8_t flags_ = 0;
  std::string field_short_label_, field_long_label_, record_short_label_, record_long_label_;

  // The text index's entries (0: the text file's size; k: record k's directory) and the
  // text file, read directly for the full-text units after the directories.
  std::vector<uint32_t> directories_;
  std::string text_path_;
  int text_fd_ = -1;  // the text file, open from the load on
  int index_fd_ = -1;  // its index: the readers open both by these (/proc/self/fd), again when they must
  std::string index_path_;

  struct Readers;
  std::unique_ptr<Readers> readers_;

  // The records read last, so that the requests that read one record in pieces (and the
  // records of one present) cost no file reads after the first. Per process: a server
  // process serves from one thread.
  struct CachedRecord {
    bool filled = false;
    uint32_t doc = 0;
    std::vector<RecordPart> parts;
  };
  static constexpr size_t kCachedRecords = 64;
  mutable std::vector<CachedRecord> cache_;
  mutable size_t cache_next_ = 0;
};

// Upper-cases ASCII letters.
std::string UpperAscii(std::string text);

}  // namespace kuvserver
