// Result-set pool and database choice.
#include "gateway/conn/zresult.h"

#include <algorithm>

#include "lib/util/miscutil.h"
#include "lib/util/pattern.h"
#include "gateway/conn/zassn.h"

namespace {
// The diagnostic that every refused choice in ChooseDatabases carries: no names, a name that
// matches no label, or Explain mixed with other databases.
constexpr int cDIAG_DATABASES = 23;
}

// A count below cMIN_RESULT_SETS, zero or negative included, is raised to it: a count of 2 gives 5
// sets.
ResultSetPool::ResultSetPool(int count) : capacity_(std::max(count, cMIN_RESULT_SETS)) {}

ResultSet* ResultSetPool::Find(std::string_view name) {
  for (ResultSet& s : used_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

ResultSet* ResultSetPool::New(std::string_view name, const std::vector<std::string>& databases, std::string_view dxp,
                              int32_t hits) {
  // With the pool full, the front set (least recently used) is dropped, and any pointer to it
  // becomes invalid.
  if (static_cast<int>(used_.size()) >= capacity_) used_.pop_front();
  ResultSet s;
  s.name = name;
  s.databases = databases;
  s.dxp = dxp;
  s.hits = hits;
  used_.push_back(std::move(s));
  // std::list keeps element addresses stable, so this pointer lasts until this set itself is
  // deleted, evicted or cleared.
  return &used_.back();
}

void ResultSetPool::Delete(ResultSet* set) {
  // Matches by address, not name: a pointer that is not in the pool removes nothing.
  used_.remove_if([&](const ResultSet& s) { return &s == set; });
}

// A pointer that is not in the pool leaves the order unchanged.
void ResultSetPool::Touch(ResultSet* set) {
  for (auto it = used_.begin(); it != used_.end(); ++it) {
    if (&*it == set) {
      used_.splice(used_.end(), used_, it);  // addresses stay valid
      return;
    }
  }
}

void ResultSetPool::SetSortKeys(ResultSet* set, std::string_view keys) { set->sortKeys = keys; }

DatabaseChoice ChooseDatabases(const std::vector<std::string>& labels, const std::vector<std::string>& names,
                               const std::string& explainLabel) {
  DatabaseChoice c;
  if (names.empty()) {
    c.diagnostic = cDIAG_DATABASES;
    c.why = "no database name was given";
    return c;
  }
  // One flag per name, so that the first name no label answered to can be reported.
  std::vector<bool> matched(names.size(), false);
  bool other = false;
  for (uint32_t i = 0; i < labels.size(); ++i) {
    const std::string& label = labels[i];
    const bool isExplain = ut_stricmp(label.c_str(), explainLabel.c_str()) == 0;
    const std::string answersTo = isExplain ? std::string(cEXPLAIN_NAME) : label;
    // The Explain database answers only to cEXPLAIN_NAME, never to its own label.
    if (answersTo.empty() || answersTo[0] == '#' || answersTo[0] == '$') continue;
    bool chosen = false;
    for (size_t n = 0; n < names.size(); ++n) {
      // Every name is tried, so one label can satisfy several names and still be chosen only once.
      if (!PatternIMatch(names[n].c_str(), answersTo.c_str())) continue;
      matched[n] = true;
      chosen = true;
    }
    if (!chosen) continue;
    // A label an earlier server offers too, in any case, is the earlier one's (as the Init
    // lists it): the later database is not searched.
    const bool known = std::any_of(c.indexes.begin(), c.indexes.end(),
                                   [&](uint32_t j) { return ut_stricmp(labels[j].c_str(), label.c_str()) == 0; });
    if (!known) {
      c.indexes.push_back(i);
      if (isExplain) c.explain = true;
      else other = true;
    }
  }
  // With names {"A*", "X"} and labels {"ab", "cd"}, "X" stays false, so "X" is reported and no
  // index is kept.
  const bool unmatched = std::find(matched.begin(), matched.end(), false) != matched.end();
  if (unmatched || (c.explain && other)) {
    if (unmatched) {
      c.name = names[static_cast<size_t>(std::find(matched.begin(), matched.end(), false) - matched.begin())];
      c.why = "no database of the KUV servers answers to the name \"" + c.name + "\"";
    } else {
      c.why = "the Explain database cannot be searched together with other databases";
    }
    c.indexes.clear();
    c.explain = false;
    c.diagnostic = cDIAG_DATABASES;
  }
  return c;
}
