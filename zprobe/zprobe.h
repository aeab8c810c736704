// The zprobe program: command line, start-up, the console command loop and its commands.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "zprobe/zclient.h"

namespace zprobe {

struct ProbeState {
  int sock = -1;
  std::string host;
  int port = 210;
  std::string user, password;
  std::string database = "None Chosen";
  std::string element_set = "F";
  std::string syntax_oid;  // empty: MARC is asked for
  int query_type = 101;
  int32_t search_number = 0;
  bool default_name = false;
  bool scan_supported = false;
  bool piggyback = false;
  std::vector<std::string> databases;  // offered by the Init response
  bool verbose = false;
  bool logging = false;
  bool background = false;
  int sleep_seconds = 0;
  FILE* out = nullptr;  // -o file: every record shown is also written there raw
  std::string out_name;
  bool out_failed = false;  // a write to it failed: the run ends with status 1
};

constexpr size_t kLineBuffer = 256;

// What a command line asks for: the command letter, 's' for a search of the whole line
// (`arg` is then the query), or 0 for a line that is ignored. `arg` is what follows the
// command letter and its blank.
char zclassify(const std::string& line, std::string* arg);

// Carries out one command line; false when the loop should end.
bool zcommand(ProbeState& st, const std::string& line);

bool zstart(ProbeState& st);
void zsearch(ProbeState& st, const std::string& query);
void zdisplay(ProbeState& st, const std::string& arg);
void zbrowse(ProbeState& st, const std::string& term);
void zshowrecords(ProbeState& st, const ZRecords& recs);

int zmain(int argc, char** argv);

}  // namespace zprobe
