// A database's reference material that the stand-in server answers besides its records:
// the thesaurus (terms with broader, narrower and related terms, scope texts, subheadings
// and positions in a tree; the permuted index of their words), the table of contents,
// help topics and keywords, and graphics. Each comes from a file in the section format of
// config.h (ParseSections); kuvserver/README.md describes the four files. Everything read
// is checked; a file that does not hold what it must fails the load with a message naming
// the file and the line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kuvserver/config.h"

namespace kuvserver {

// A file the client reads through the remote-file requests (a help text, a subheading's
// text, a graphic): its tag and its contents as a path or a text.
struct ServedFile {
  std::string tag;
  std::string path;  // absolute; empty when `text` is the contents
  std::string text;
};

struct ThesaurusTerm {
  struct Text {
    std::string title;
    std::string text;
  };
  std::string term;
  std::string search;  // SEARCHTERM; the term upper-cased by default
  std::vector<std::string> broader, narrower, related;  // as written ("broader =" lines)
  std::vector<std::string> tree;                        // keys of its positions in the tree
  std::vector<Text> texts;
  std::vector<std::string> subheadings, xsubheadings;   // abbreviations
  bool explode = false;
};

struct TreeEntry {
  std::string key;
  const ThesaurusTerm* term = nullptr;
  int level = 1;  // components of the key
  std::vector<size_t> children;  // indexes into Thesaurus::tree, in key order
  long parent = -1;
};

struct Subheading {
  std::string abbrev;  // at most 4 characters, mixed case as written
  std::string type;    // SHTYPE: "P" and/or "S", with "A" or "N"
  std::string name, search;
  std::string filetag;

  // 'A' for the entry that stands for all subheadings, 'N' for the one that stands for none
  // (whichever of the two letters comes first in the type), 0 for an ordinary subheading.
  char Mark() const;
};

// One word of the permuted index and the terms that hold it, in collation order.
struct PermutedWord {
  std::string word;  // upper case
  std::vector<const ThesaurusTerm*> terms;
};

struct Thesaurus {
  std::string name;  // THESAURUS
  std::string year;  // THYEAR
  std::string field;  // THFIELD: the field its terms index
  std::vector<std::unique_ptr<ThesaurusTerm>> terms;  // file order
  std::vector<TreeEntry> tree;                        // key order (CmpOrderCompare)
  std::vector<Subheading> subheadings;                // file order
  std::vector<PermutedWord> permuted;                 // word order (CmpOrderCompare)
  std::map<std::string, const ThesaurusTerm*> by_term, by_search;  // upper-case keys

  // The term (or search term) without regard to case, or null.
  const ThesaurusTerm* Find(const std::string& text) const;
  // The subheading of that abbreviation or name without regard to case, or null.
  const Subheading* FindSubheading(const std::string& text) const;
};

struct TocEntry {
  std::vector<uint16_t> path;
  std::string text;
  uint32_t record = 0;    // a record filed here: its number; 0 for a heading
  std::string field;      // of a record: "*R" (the whole record) or "#n" (its part n)
  uint32_t children = 0;  // entries directly below
  uint32_t siblings = 0;  // entries in its list, itself included
  bool is_record() const { return record != 0; }
  // The part number the client derives from `field`: the number after "#", else 1.
  uint32_t subfield() const;
  std::string PathText() const;
};

struct TocLevel {
  int level = 0;
  std::string hierarchy = "D";  // "D" headings, "R" records
  std::string singular, plural;
  int context = 0;
};

struct Toc {
  std::vector<TocLevel> levels;   // by level
  std::vector<TocEntry> entries;  // path order
};

struct HelpTopic {
  std::string name;
  std::string type = "L";     // TOPICTYPE: L, F, O, QB$I, QB$T, QB$S, QB$E, QB$H; "T" the default topic
  int indent = 0;
  std::string filetype = "P";  // QB$FILETYPE: G, M, P or N
  std::string tag;             // HELPTAG
  int index = -1;              // among the topics, the default topic not counted; -1 for it
};

struct HelpKeyword {
  std::string keyword;
  std::vector<int> topics;  // HelpTopic::index of each
};

struct Help {
  std::vector<HelpTopic> topics;      // file order
  std::vector<HelpKeyword> keywords;  // keyword order, without case
};

struct Graphic {
  std::string ref;  // GRAPHICREF
  std::string tag;  // GRAFTAG
  std::string type = "B";  // FILETYPE: "T" text, anything else binary
  int ext = 0;             // FILEEXTTYPE
};

struct Reference {
  std::unique_ptr<Thesaurus> thesaurus;
  std::unique_ptr<Toc> toc;
  std::unique_ptr<Help> help;
  std::map<std::string, Graphic> graphics;  // by reference, exact
  bool has_graphics = false;
  std::vector<ServedFile> files;  // the texts and graphics the client reads as remote files
};

// Loads the files that the database entry names (thesaurus, toc, help, graphics). Null
// when it names none; null with `error` set when one cannot be read.
std::unique_ptr<Reference> LoadReference(const DatabaseEntry& entry, std::string* error);

// The same from texts (for the tests and the fuzz target); `directory` resolves the paths
// the texts name. Each text may be empty (none). The errors name `label` and the kind.
std::unique_ptr<Reference> ParseReference(const std::string& thesaurus, const std::string& toc,
                                          const std::string& help, const std::string& graphics,
                                          const std::string& directory, std::string* error);

// A contents path "0.2.1": 1 to 11 numbers from 0 to 65535 joined by ".".
bool ParseTocPath(const std::string& text, std::vector<uint16_t>* out);

// The words of a term as the permuted index lists them: runs of letters and digits,
// upper-cased, each once.
std::vector<std::string> PermutedWords(const std::string& term);

}  // namespace kuvserver
