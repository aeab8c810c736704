// Load driver for a Z39.50 target (the gateway, or any other): N client threads each run a fixed
// number of rounds; a round is Init, `loops` times Search and Present of 10 records (--records
// 1 to 10), and Close,
// each round on a new association. Prints associations per second, searches per second and the
// median and 99th percentile latency of the search (with its present) and of the whole round.
//
//   load_bench --target HOST:PORT [--db NAME] [--query PQF] [--clients 1,8,32] [--rounds 50]
//              [--loops 1] [--syntax usmarc] [--user U --password P] [--watch PID] [--timeout 30]
//              [--held 1] [--records 10]
//
// --timeout is the seconds a client waits for any one answer. --query may list several queries
// separated by "|": the loops of a round take them in turn.
//
// With --held 1, the clients of a run wait for each other after their Init, and the driver also
// prints "held searches/s R": the searches divided by the time from the moment all are
// connected to the end of the last search, so that the associations' start does not count.
//
// With --watch (the gateway's main task), the resident memory of that process and of its
// children (the connection handlers) is read from /proc when every client has done its first
// loop and again when every client has done its last loop, while all associations are still
// held; after the last Close the driver waits up to 30 seconds for the children to end. It
// prints "rss main KB KB", "fds main N N" (its open descriptors), "rss handlers N KB N KB"
// (count and sum at each sample), "rss handler growth max KB" and "handlers left N".
//
// A round that fails (no connection, a diagnostic, a search without hits, which would measure
// no Present, or fewer records than asked while hits allow) is counted and reported; the exit
// status is 1 when any round failed or a handler was left.
#include <yaz/zoom.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <barrier>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/benchutil.h"
#include "bench/common/procwatch.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string target, db = "BOOKS", query = "@attr 1=1016 libraries", syntax = "usmarc", user, password;
  std::vector<unsigned> clients{1, 8, 32};
  unsigned rounds = 50, loops = 1, timeout = 30, held = 0, records = 10;
  int watch = 0;
  std::vector<std::string> queries;  // --query split at "|"
};

struct Totals {
  std::mutex lock;
  std::vector<double> searchMs, roundMs;
  unsigned failed = 0;
  std::string firstError;
};

using kuvzbench::Ms;
using kuvzbench::Children;
using kuvzbench::OpenFds;
using kuvzbench::RssKb;

// Called after each Search/Present loop of a round with its number, also for the loops that a
// failure skipped, so that every client passes the same points.
using LoopHook = std::function<void(unsigned loop)>;
// Called once a round's Init has been answered (or has failed).
using InitHook = std::function<void()>;

std::string ZoomError(ZOOM_connection c, const char* what) {
  const char *msg = nullptr, *add = nullptr;
  if (!ZOOM_connection_error(c, &msg, &add)) return "";
  return std::string(what) + ": " + msg + (add ? std::string(" (") + add + ")" : "");
}

// One round on a fresh association; answers an error text, empty on success.
std::string Round(const Options& o, std::vector<double>& searchMs, const LoopHook& hook,
                  const InitHook& initHook, Clock::time_point& lastSearchEnd) {
  ZOOM_options zo = ZOOM_options_create();
  ZOOM_options_set(zo, "databaseName", o.db.c_str());
  ZOOM_options_set(zo, "preferredRecordSyntax", o.syntax.c_str());
  ZOOM_options_set(zo, "timeout", std::to_string(o.timeout).c_str());
  if (!o.user.empty()) {
    ZOOM_options_set(zo, "user", o.user.c_str());
    ZOOM_options_set(zo, "password", o.password.c_str());
  }
  ZOOM_connection c = ZOOM_connection_create(zo);
  ZOOM_connection_connect(c, o.target.c_str(), 0);
  std::string error = ZoomError(c, "init");
  initHook();
  for (unsigned loop = 0; loop < o.loops; ++loop) {
    if (error.empty()) {
      Clock::time_point start = Clock::now();
      const std::string& query = o.queries[loop % o.queries.size()];
      ZOOM_resultset r = ZOOM_connection_search_pqf(c, query.c_str());
      error = ZoomError(c, "search");
      if (error.empty()) {
        size_t hits = ZOOM_resultset_size(r);
        size_t want = std::min<size_t>(o.records, hits);
        ZOOM_record recs[10] = {};
        if (want) ZOOM_resultset_records(r, recs, 0, want);
        lastSearchEnd = Clock::now();
        searchMs.push_back(Ms(start, lastSearchEnd));
        error = ZoomError(c, "present");
        const char *msg = nullptr, *add = nullptr;
        for (size_t i = 0; i < want && error.empty(); ++i)
          if (!recs[i] || ZOOM_record_error(recs[i], &msg, &add, nullptr))
            error = "present: record " + std::to_string(i + 1) + " missing";
        if (error.empty() && hits == 0) error = "search: no hits";
      }
      ZOOM_resultset_destroy(r);
    }
    hook(loop);
  }
  ZOOM_connection_destroy(c);
  ZOOM_options_destroy(zo);
  return error;
}

// Memory of the watched process and its children at one moment.
struct Sample {
  long mainKb = 0, mainFds = 0;
  std::map<int, long> childKb;
  void Take(int pid) {
    mainKb = RssKb(pid);
    mainFds = OpenFds(pid);
    childKb.clear();
    for (int c : Children(pid)) childKb[c] = RssKb(c);
  }
  long ChildSum() const {
    long sum = 0;
    for (const auto& [pid, kb] : childKb) sum += kb;
    return sum;
  }
};

// Barrier completion: the first phase samples "before", the second "after".
struct Sampler {
  int pid;
  Sample* samples;
  unsigned* phase;
  void operator()() noexcept {
    samples[std::min(*phase, 1u)].Take(pid);
    ++*phase;
  }
};

using kuvzbench::Percentile;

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
          "          [--loops 1] [--syntax usmarc] [--user U --password P] [--watch PID] [--timeout 30]\n"
          "          [--held 1] [--records 10]\n",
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
    else if (opt == "--loops") o.loops = static_cast<unsigned>(atoi(v.c_str()));
    else if (opt == "--watch") o.watch = atoi(v.c_str());
    else if (opt == "--timeout") o.timeout = static_cast<unsigned>(atoi(v.c_str()));
    else if (opt == "--held") o.held = static_cast<unsigned>(atoi(v.c_str()));
    else if (opt == "--records") o.records = static_cast<unsigned>(atoi(v.c_str()));
    else return Usage(argv[0]);
  }
  for (size_t at = 0; at <= o.query.size();) {
    size_t bar = o.query.find('|', at);
    if (bar == std::string::npos) bar = o.query.size();
    if (bar > at) o.queries.push_back(o.query.substr(at, bar - at));
    at = bar + 1;
  }
  if (o.target.empty() || o.queries.empty() || o.rounds == 0 || o.loops == 0 || o.records < 1 || o.records > 10) {
    return Usage(argv[0]);
  }
  printf("target %s, database %s, query %s, %u rounds a client, %u loops a round\n", o.target.c_str(),
         o.db.c_str(), o.query.c_str(), o.rounds, o.loops);
  printf("%8s %10s %12s %12s %12s %12s %12s %8s\n", "clients", "rounds", "assoc/s", "searches/s",
         "search p50", "search p99", "round p99", "failed");
  int status = 0;
  for (unsigned n : o.clients) {
    if (n == 0) continue;
    Totals totals;
    Sample samples[2];
    unsigned phase = 0;
    std::barrier sync(static_cast<std::ptrdiff_t>(n), Sampler{o.watch, samples, &phase});
    Clock::time_point heldStart{}, heldEnd{};
    auto allConnected = [&heldStart]() noexcept { heldStart = Clock::now(); };
    std::barrier connected(static_cast<std::ptrdiff_t>(n), allConnected);
    std::vector<std::thread> threads;
    Clock::time_point start = Clock::now();
    for (unsigned t = 0; t < n; ++t)
      threads.emplace_back([&] {
        for (unsigned r = 0; r < o.rounds; ++r) {
          std::vector<double> searchMs;
          LoopHook hook = [&](unsigned loop) {
            if (o.watch == 0) return;
            if (r == 0 && loop == 0) sync.arrive_and_wait();
            if (r + 1 == o.rounds && loop + 1 == o.loops) sync.arrive_and_wait();
          };
          InitHook initHook = [&] {
            if (o.held && r == 0) connected.arrive_and_wait();
          };
          Clock::time_point a = Clock::now(), lastSearchEnd{};
          std::string error = Round(o, searchMs, hook, initHook, lastSearchEnd);
          double roundMs = Ms(a, Clock::now());
          std::lock_guard<std::mutex> g(totals.lock);
          heldEnd = std::max(heldEnd, lastSearchEnd);
          if (!error.empty()) {
            if (totals.failed++ == 0) totals.firstError = error;
          } else {
            totals.searchMs.insert(totals.searchMs.end(), searchMs.begin(), searchMs.end());
            totals.roundMs.push_back(roundMs);
          }
        }
      });
    for (std::thread& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    size_t good = totals.roundMs.size();
    printf("%8u %10u %12.1f %12.1f %10.2fms %10.2fms %10.2fms %8u\n", n, n * o.rounds,
           (good + totals.failed) / seconds, totals.searchMs.size() / seconds, Percentile(totals.searchMs, 0.5),
           Percentile(totals.searchMs, 0.99), Percentile(totals.roundMs, 0.99), totals.failed);
    if (o.held) {
      double held = std::chrono::duration<double>(heldEnd - heldStart).count();
      printf("held searches/s %.1f\n", held > 0 ? totals.searchMs.size() / held : 0.0);
    }
    if (totals.failed) {
      printf("         first failure: %s\n", totals.firstError.c_str());
      status = 1;
    }
    if (o.watch) {
      long growth = 0;
      for (const auto& [pid, kb] : samples[1].childKb) {
        auto was = samples[0].childKb.find(pid);
        if (was != samples[0].childKb.end()) growth = std::max(growth, kb - was->second);
      }
      printf("rss main %ld %ld\n", samples[0].mainKb, samples[1].mainKb);
      printf("fds main %ld %ld\n", samples[0].mainFds, samples[1].mainFds);
      printf("rss handlers %zu %ld %zu %ld\n", samples[0].childKb.size(), samples[0].ChildSum(),
             samples[1].childKb.size(), samples[1].ChildSum());
      printf("rss handler growth max %ld\n", growth);
      Clock::time_point end = Clock::now() + std::chrono::seconds(30);
      size_t left = Children(o.watch).size();
      while (left > 0 && Clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = Children(o.watch).size();
      }
      printf("handlers left %zu\n", left);
      if (left) status = 1;
    }
    fflush(stdout);
  }
  return status;
}
