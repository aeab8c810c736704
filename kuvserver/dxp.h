// The stand-in server's own reading and evaluation of DXP search text over a loaded
// database: quoted terms (right truncation with "*", "?" for one character), AND, OR, NOT,
// IN(x,"F1","F2",...) with ranges on limit fields ("a:b", ":v", "v:", ":^v", "v^:"),
// WNEAR(n,...), WSEQ(n,...), SNEAR(...), FNEAR(...) with two or more operands, PHRASE("w1
// w2"), ALL, RECORDS(n,...), and THESAURUS("TERMSET(...)") over the database's thesaurus.
// Proximity works on word positions within one sentence of one field; a stopword operand
// stands for any one word there. Text it cannot read is refused with the place and the
// reason, never evaluated in part.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kuvserver/database.h"

namespace kuvserver {

// The records a search found, in ascending order, each with its hits (sorted).
struct SearchResult {
  std::map<uint32_t, std::vector<Hit>> records;
  bool stopword = false;  // the text was a stopword only: it matches nothing and limits nothing
  // A word a database of unpacked words takes for a stopword that finds other forms of it: the
  // build left out some of its places, so in a sequence or near another word it is any word,
  // and it limits no AND or NOT.
  bool stopForm = false;

  uint64_t HitCount() const;
};

struct Thesaurus;  // reference.h

// Evaluates `text`; false with `error` ("what is wrong at byte N") when the text is not DXP
// this server reads or names a field the database does not have. THESAURUS("TERMSET(...)")
// forms search through `thesaurus` (none: refused).
bool EvaluateDxp(const Database& db, const std::string& text, SearchResult* out, std::string* error,
                 const Thesaurus* thesaurus = nullptr);

// Whether `text` is DXP this server reads (the parse alone, no database); the reason when not.
bool CheckDxp(const std::string& text, std::string* error);

// A word as the analyser indexes it: upper-cased; leading punctuation and characters
// outside letters, digits and "-" dropped (numbers keep "." and "-" inside). Wildcards "*"
// and "?" and the brackets of a class are kept when `wildcards` is set.
std::string NormaliseWord(const std::string& word, bool wildcards = false);
// The text of a dictionary term as a user sees it: numeric limit terms without their
// leading zeros.
std::string DisplayTerm(const Term& term);
// The key terms sort by: upper-case text, numbers right-aligned (so 7 sorts before 12).
std::string CollateKey(const std::string& display);
// True when `text` matches the pattern: "*" or "$" any run, "?" one character, "[...]" one
// of a set; compared without case.
bool PatternMatch(const std::string& pattern, const std::string& text);

}  // namespace kuvserver
