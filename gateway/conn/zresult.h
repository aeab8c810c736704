// The result-set pool of an association and the choice of databases for a Search.
//
// Only the current result set lives on the KUV servers; every stored set keeps what it
// needs to be run again: the database names as the client gave them and the DXP text.
// The pool holds a fixed number of sets; a new set beyond it recycles the least recently
// used one.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

inline constexpr int cMIN_RESULT_SETS = 5;

struct ResultSet {
  std::string name;
  std::vector<std::string> databases;  // as the Search named them
  std::string dxp;
  std::string sortKeys;                // empty: none
  bool sorted = false;
  int32_t hits = 0;
};

class ResultSetPool {
 public:
  // `count` sets at most (at least cMIN_RESULT_SETS).
  explicit ResultSetPool(int count);
  int capacity() const { return capacity_; }
  int size() const { return static_cast<int>(used_.size()); }

  // The set of that name (same length and bytes), or null.
  ResultSet* Find(std::string_view name);
  // A new set, most recently used; the least recently used set goes first when the pool is
  // full. The caller deletes an old set of the same name before.
  ResultSet* New(std::string_view name, const std::vector<std::string>& databases, std::string_view dxp, int32_t hits);
  void Delete(ResultSet* set);
  void Clear() { used_.clear(); }
  // Makes the set the most recently used.
  void Touch(ResultSet* set);
  void SetSortKeys(ResultSet* set, std::string_view keys);

 private:
  int capacity_;
  std::list<ResultSet> used_;  // least recently used first
};

// The databases a Search names, chosen from the labels the servers offer.
struct DatabaseChoice {
  std::vector<uint32_t> indexes;  // into the database list, in the order first matched
  bool explain = false;
  int diagnostic = 0;             // 23 when the names cannot be served
  std::string why;                // then what was wrong with them, for the log
  std::string name;               // and the name that matched nothing, if one did
};
// Each name is a case-insensitive wildcard pattern matched against every label; labels
// beginning with "#" or "$" never match, and the Explain database (label equal to
// `explainLabel` without case) answers to "IR-Explain-1". A name that matches nothing, no
// names at all, or the Explain database together with another one give diagnostic 23.
DatabaseChoice ChooseDatabases(const std::vector<std::string>& labels, const std::vector<std::string>& names,
                               const std::string& explainLabel);
