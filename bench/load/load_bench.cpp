// Load driver for a Z39.50 target (the gateway, or any other): N client threads each run a fixed
// number of rounds of Init, Search, Present of 10 records and Close, each round on a new
// association. Prints associations per second, searches per second and the median and 99th
// percentile latency of the search (with its present) and of the whole round.
//
//   load_bench --target HOST:PORT [--db NAME] [--query PQF] [--clients 1,8,32] [--rounds 50]
//              [--syntax usmarc] [--user U --password P]
//
// A round that fails (no connection, a diagnostic, no hits, fewer records than asked while hits
// allow) is counted and reported; the exit status is 1 when any round failed. A query without
// hits fails: it would time searches that present nothing.
#include <yaz/zoom.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string target, db = "BOOKS", query = "@attr 1=1016 libraries", syntax = "usmarc", user, password;
  std::vector<unsigned> clients{1, 8, 32};
  unsigned rounds = 50;
};

struct Totals {
  std::mutex lock;
  std::vector<double> searchMs, roundMs;
  unsigned failed = 0;
  size_t hits = 0;
  std::string firstError;
};

double Ms(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// One round on a fresh association; answers an error text, empty on success.
std::string Round(const Options& o, double& searchMs, size_t& hitsOut) {
  ZOOM_options zo = ZOOM_options_create();
  ZOOM_options_set(zo, "databaseName", o.db.c_str());
  ZOOM_options_set(zo, "preferredRecordSyntax", o.syntax.c_str());
  ZOOM_options_set(zo, "timeout", "30");
  if (!o.user.empty()) {
    ZOOM_options_set(zo, "user", o.user.c_str());
    ZOOM_options_set(zo, "password", o.password.c_str());
  }
  ZOOM_connection c = ZOOM_connection_create(zo);
  ZOOM_connection_connect(c, o.target.c_str(), 0);
  std::string error;
  const char *msg = nullptr, *add = nullptr;
  if (ZOOM_connection_error(c, &msg, &add)) {
    error = std::string("init: ") + msg + (add ? std::string(" (") + add + ")" : "");
  } else {
    Clock::time_point start = Clock::now();
    ZOOM_resultset r = ZOOM_connection_search_pqf(c, o.query.c_str());
    if (ZOOM_connection_error(c, &msg, &add)) {
      error = std::string("search: ") + msg + (add ? std::string(" (") + add + ")" : "");
    } else {
      size_t hits = ZOOM_resultset_size(r);
      hitsOut = hits;
      size_t want = std::min<size_t>(10, hits);
      ZOOM_record recs[10] = {};
      if (want) ZOOM_resultset_records(r, recs, 0, want);
      searchMs = Ms(start, Clock::now());
      if (hits == 0) {
        error = "search: no hits for " + o.query;
      } else if (ZOOM_connection_error(c, &msg, &add)) {
        error = std::string("present: ") + msg + (add ? std::string(" (") + add + ")" : "");
      } else {
        for (size_t i = 0; i < want && error.empty(); ++i)
          if (!recs[i] || ZOOM_record_error(recs[i], &msg, &add, nullptr))
            error = "present: record " + std::to_string(i + 1) + " missing";
      }
    }
    ZOOM_resultset_destroy(r);
  }
  ZOOM_connection_destroy(c);
  ZOOM_options_destroy(zo);
  return error;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t at = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(at, v.size() - 1)];
}

std::vector<unsigned> ParseList(const std::string& text) {
  std::vector<unsigned> out;
  for (size_t at = 0; at < text.size();) {
    size_t comma = text.find(',', at);
    out.push_back(static_cast<unsigned>(atoi(text.substr(at, comma - at).c_str())));
    at = comma == std::string::npos ? text.size() : comma + 1;
  }
  return out;
}

int Usage(const char* self) {
  fprintf(stderr,
          "usage: %s --target HOST:PORT [--db NAME] [--query PQF] [--clients 1,8,32] [--rounds 50]\n"
          "          [--syntax usmarc] [--user U --password P]\n",
          self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return Usage(argv[0]);
    std::string v = argv[i + 1];
    if (opt == "--target") o.target = v;
    else if (opt == "--db") o.db = v;
    else if (opt == "--query") o.query = v;
    else if (opt == "--syntax") o.syntax = v;
    else if (opt == "--user") o.user = v;
    else if (opt == "--password") o.password = v;
    else if (opt == "--clients") o.clients = ParseList(v);
    else if (opt == "--rounds") o.rounds = static_cast<unsigned>(atoi(v.c_str()));
    else return Usage(argv[0]);
  }
  if (o.target.empty() || o.rounds == 0) return Usage(argv[0]);
  printf("target %s, database %s, query %s, %u rounds a client\n", o.target.c_str(), o.db.c_str(),
         o.query.c_str(), o.rounds);
  fflush(stdout);
  printf("%8s %10s %12s %12s %12s %12s %12s %8s %8s\n", "clients", "rounds", "assoc/s", "searches/s",
         "search p50", "search p99", "round p99", "hits", "failed");
  int status = 0;
  for (unsigned n : o.clients) {
    if (n == 0) continue;
    Totals totals;
    std::vector<std::thread> threads;
    Clock::time_point start = Clock::now();
    for (unsigned t = 0; t < n; ++t)
      threads.emplace_back([&] {
        for (unsigned r = 0; r < o.rounds; ++r) {
          double searchMs = 0;
          size_t hits = 0;
          Clock::time_point a = Clock::now();
          std::string error = Round(o, searchMs, hits);
          double roundMs = Ms(a, Clock::now());
          std::lock_guard<std::mutex> g(totals.lock);
          totals.hits = std::max(totals.hits, hits);
          if (!error.empty()) {
            if (totals.failed++ == 0) totals.firstError = error;
          } else {
            totals.searchMs.push_back(searchMs);
            totals.roundMs.push_back(roundMs);
          }
        }
      });
    for (std::thread& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    size_t good = totals.roundMs.size();
    printf("%8u %10u %12.1f %12.1f %10.2fms %10.2fms %10.2fms %8zu %8u\n", n, n * o.rounds,
           (good + totals.failed) / seconds, good / seconds, Percentile(totals.searchMs, 0.5),
           Percentile(totals.searchMs, 0.99), Percentile(totals.roundMs, 0.99), totals.hits, totals.failed);
    if (totals.failed) {
      printf("         first failure: %s\n", totals.firstError.c_str());
      status = 1;
    }
    fflush(stdout);
  }
  return status;
}
