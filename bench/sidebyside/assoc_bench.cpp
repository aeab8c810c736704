// Single-association latencies of a Z39.50 target (libyaz ZOOM), the same client for every
// server compared:
//   search   one association, then `--searches` times a Search and a separate Present of
//            record 1 in SUTRS: p50 and p99 of the pair;
//   init     `--inits` times in sequence: connect, Init, close the connection: p50, p99 and
//            associations per second; the slowest, and how many took 50 ms or more (a
//            poll or a sleep on the way shows as waits of its length).
// --query may list several queries separated by "|": the searches take them in turn, so that
// no server answers from the result of the same query before; "hits" is the fewest hits of
// any of them.
// Prints "key value" lines (hits, search_p50_ms, search_p99_ms, init_p50_ms, init_p99_ms,
// init_max_ms, inits_over_50ms, inits_per_s); the exit status is 1 when any step failed.
//
//   assoc_bench --target HOST:PORT --db NAME --query PQF [--user U --password P]
//               [--searches 2000] [--inits 300] [--timeout 30]
#include <yaz/zoom.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string target, db, query, user, password;
  std::vector<std::string> queries;
  unsigned searches = 2000, inits = 300, timeout = 30;
};

using kuvzbench::Ms;

using kuvzbench::Percentile;

ZOOM_options MakeOptions(const Options& o) {
  ZOOM_options zo = ZOOM_options_create();
  ZOOM_options_set(zo, "databaseName", o.db.c_str());
  ZOOM_options_set(zo, "preferredRecordSyntax", "sutrs");
  ZOOM_options_set(zo, "piggyback", "0");  // the record comes by its own Present
  ZOOM_options_set(zo, "timeout", std::to_string(o.timeout).c_str());
  if (!o.user.empty()) {
    ZOOM_options_set(zo, "user", o.user.c_str());
    ZOOM_options_set(zo, "password", o.password.c_str());
  }
  return zo;
}

bool Failed(ZOOM_connection c, const char* what) {
  const char *msg = nullptr, *add = nullptr;
  if (!ZOOM_connection_error(c, &msg, &add)) return false;
  fprintf(stderr, "assoc_bench: %s: %s%s%s\n", what, msg, add ? " " : "", add ? add : "");
  return true;
}

// Search and Present on one association; answers false on any failure.
bool Searches(const Options& o, std::vector<double>& ms, size_t& hits) {
  ZOOM_options zo = MakeOptions(o);
  ZOOM_connection c = ZOOM_connection_create(zo);
  ZOOM_connection_connect(c, o.target.c_str(), 0);
  bool ok = !Failed(c, "init");
  const unsigned warm = std::min(50u, o.searches);
  for (unsigned i = 0; ok && i < warm + o.searches; ++i) {
    Clock::time_point start = Clock::now();
    const std::string& query = o.queries[i % o.queries.size()];
    ZOOM_resultset r = ZOOM_connection_search_pqf(c, query.c_str());
    ok = !Failed(c, "search");
    if (ok) {
      const size_t got = ZOOM_resultset_size(r);
      hits = i == 0 ? got : std::min(hits, got);
      ZOOM_record rec = nullptr;
      if (got > 0) ZOOM_resultset_records(r, &rec, 0, 1);
      double took = Ms(start, Clock::now());
      ok = !Failed(c, "present");
      int len = 0;
      if (ok && (got == 0 || !rec || !ZOOM_record_get(rec, "render", &len) || len <= 0)) {
        fprintf(stderr, "assoc_bench: %s: %s\n", query.c_str(),
                got ? "present: no SUTRS record" : "search: no hits");
        ok = false;
      }
      if (i >= warm) ms.push_back(took);
    }
    ZOOM_resultset_destroy(r);
  }
  ZOOM_connection_destroy(c);
  ZOOM_options_destroy(zo);
  return ok;
}

bool Inits(const Options& o, std::vector<double>& ms, double& seconds) {
  ZOOM_options zo = MakeOptions(o);
  bool ok = true;
  Clock::time_point all = Clock::now();
  for (unsigned i = 0; ok && i < o.inits; ++i) {
    Clock::time_point start = Clock::now();
    ZOOM_connection c = ZOOM_connection_create(zo);
    ZOOM_connection_connect(c, o.target.c_str(), 0);
    ok = !Failed(c, "init");
    ZOOM_connection_destroy(c);
    ms.push_back(Ms(start, Clock::now()));
  }
  seconds = std::chrono::duration<double>(Clock::now() - all).count();
  ZOOM_options_destroy(zo);
  return ok;
}

int Usage(const char* self) {
  fprintf(stderr,
          "usage: %s --target HOST:PORT --db NAME --query PQF [--user U --password P]\n"
          "          [--searches 2000] [--inits 300] [--timeout 30]\n",
          self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return Usage(argv[0]);
    std::string opt = argv[i], v = argv[i + 1];
    if (opt == "--target") o.target = v;
    else if (opt == "--db") o.db = v;
    else if (opt == "--query") o.query = v;
    else if (opt == "--user") o.user = v;
    else if (opt == "--password") o.password = v;
    else if (opt == "--searches") o.searches = static_cast<unsigned>(atoi(v.c_str()));
    else if (opt == "--inits") o.inits = static_cast<unsigned>(atoi(v.c_str()));
    else if (opt == "--timeout") o.timeout = static_cast<unsigned>(atoi(v.c_str()));
    else return Usage(argv[0]);
  }
  for (size_t at = 0; at <= o.query.size();) {
    size_t bar = o.query.find('|', at);
    if (bar == std::string::npos) bar = o.query.size();
    if (bar > at) o.queries.push_back(o.query.substr(at, bar - at));
    at = bar + 1;
  }
  if (o.target.empty() || o.db.empty() || o.queries.empty()) return Usage(argv[0]);
  int status = 0;
  if (o.searches > 0) {
    std::vector<double> ms;
    size_t hits = 0;
    if (!Searches(o, ms, hits)) status = 1;
    printf("hits %zu\nsearch_p50_ms %.3f\nsearch_p99_ms %.3f\n", hits, Percentile(ms, 0.5),
           Percentile(ms, 0.99));
  }
  if (o.inits > 0) {
    std::vector<double> ms;
    double seconds = 0;
    if (!Inits(o, ms, seconds)) status = 1;
    const double slowest = ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end());
    const auto over = std::count_if(ms.begin(), ms.end(), [](double m) { return m >= 50.0; });
    printf("init_p50_ms %.3f\ninit_p99_ms %.3f\ninit_max_ms %.3f\ninits_over_50ms %ld\ninits_per_s %.1f\n",
           Percentile(ms, 0.5), Percentile(ms, 0.99), slowest, static_cast<long>(over),
           seconds > 0 ? ms.size() / seconds : 0.0);
  }
  return status;
}
