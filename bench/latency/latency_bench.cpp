// Latency of a Z39.50 target (the gateway, or any other) seen by one client:
//   1. Search + Present of `--present` records (default 1) on one held association, `--searches`
//      times in turn: p50, p90, p99 and the mean, and, with --watch PID (the gateway's main
//      task), the CPU time its children (the connection handlers) spent per search;
//   2. `--associations` times in turn: connect, Init, Close: p50, p99 and associations per second.
//
//   latency_bench --target HOST:PORT [--db NAME] [--query PQF] [--terms a,b,c] [--syntax sutrs]
//                 [--user U --password P] [--searches 2000] [--associations 300]
//                 [--present 1] [--watch PID]
//
// With --terms the query's "%s" is replaced by each term in turn, so that a target that
// keeps the answers of a repeated query still searches every time.
// The first 50 searches warm the target up and are not counted. A failed step (no connection,
// no answer within 30 seconds, a diagnostic, no hits) ends the run with exit status 1.
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <yaz/odr.h>
#include <yaz/oid_db.h>
#include <yaz/pquery.h>
#include <yaz/proto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/benchutil.h"

namespace {

using Clock = std::chrono::steady_clock;

// Command-line settings; port stays empty until --target sets it, and a watch of 0 means no CPU
// reading.
struct Options {
  std::string host = "127.0.0.1", port, db = "BOOKS", query = "@attr 1=4 libraries", syntax = "sutrs", user,
              password;
  std::vector<std::string> terms;
  unsigned searches = 2000, associations = 300, present = 1;
  int watch = 0;
};

using kuvzbench::Ms;
using kuvzbench::Percentile;

// Every failed step ends the process with status 1, so no later step runs.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "latency_bench: %s\n", what.c_str());
  std::exit(1);
}

// One TCP connection to the target, over which requests are sent one at a time, each waiting in
// Exchange for its answer. enc_ builds requests and dec_ decodes answers; the object owns the
// socket and both streams, so it cannot be copied. Connect comes first, then Init, then any number
// of SearchPresent calls and a Close.
class Association {
 public:
  // Keeps a reference to the options, which must outlive it.
  explicit Association(const Options& o) : o_(o), enc_(odr_createmem(ODR_ENCODE)), dec_(odr_createmem(ODR_DECODE)) {}
  ~Association() {
    if (fd_ >= 0) close(fd_);
    odr_destroy(enc_);
    odr_destroy(dec_);
  }
  Association(const Association&) = delete;
  Association& operator=(const Association&) = delete;

  void Connect() {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // Resolves IPv4 only and connects to the first address found.
    if (getaddrinfo(o_.host.c_str(), o_.port.c_str(), &hints, &found) != 0) Fail("cannot resolve " + o_.host);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, found->ai_addr, found->ai_addrlen) != 0) Fail("cannot connect to " + o_.host + ":" + o_.port);
    freeaddrinfo(found);
    const int one = 1;
    // TCP_NODELAY sends each small request at once instead of holding it to merge with later data.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  void Init() {
    Z_APDU* init = zget_APDU(enc_, Z_APDU_initRequest);
    Z_InitRequest* ir = init->u.initRequest;
    // Offers 1 MiB as both the message size and the record size.
    ir->preferredMessageSize = odr_intdup(enc_, 1 << 20);
    ir->maximumRecordSize = odr_intdup(enc_, 1 << 20);
    if (!o_.user.empty()) {
      auto* id = static_cast<Z_IdAuthentication*>(odr_malloc(enc_, sizeof(Z_IdAuthentication)));
      id->which = Z_IdAuthentication_idPass;
      id->u.idPass = static_cast<Z_IdPass*>(odr_malloc(enc_, sizeof(Z_IdPass)));
      id->u.idPass->groupId = nullptr;
      id->u.idPass->userId = odr_strdup(enc_, o_.user.c_str());
      id->u.idPass->password = odr_strdup(enc_, o_.password.c_str());
      ir->idAuthentication = id;
    }
    Z_APDU* a = Exchange(init, Z_APDU_initResponse, "Init");
    // An Init answer whose result is false ends the run.
    if (!*a->u.initResponse->result) Fail("Init refused");
  }

  // Search, then Present of the first records: the number of hits.
  long long SearchPresent() {
    std::string query = o_.query;
    if (!o_.terms.empty()) {
      // Only the first "%s" is replaced, and the terms rotate: with a,b,c the searches use a, b,
      // c, a, and so on.
      const size_t at = query.find("%s");
      if (at != std::string::npos) query.replace(at, 2, o_.terms[next_++ % o_.terms.size()]);
    }
    Z_APDU* search = zget_APDU(enc_, Z_APDU_searchRequest);
    Z_SearchRequest* sr = search->u.searchRequest;
    // Every search replaces the result set "default", which the Present below reads from.
    sr->resultSetName = odr_strdup(enc_, "default");
    *sr->replaceIndicator = 1;
    *sr->smallSetUpperBound = 0;
    *sr->largeSetLowerBound = 1;
    *sr->mediumSetPresentNumber = 0;
    sr->num_databaseNames = 1;
    sr->databaseNames = static_cast<char**>(odr_malloc(enc_, sizeof(char*)));
    sr->databaseNames[0] = odr_strdup(enc_, o_.db.c_str());
    sr->query = static_cast<Z_Query*>(odr_malloc(enc_, sizeof(Z_Query)));
    sr->query->which = Z_Query_type_1;
    YAZ_PQF_Parser parser = yaz_pqf_create();
    sr->query->u.type_1 = yaz_pqf_parse(parser, enc_, query.c_str());
    yaz_pqf_destroy(parser);
    // The parsed query lives in enc_ memory until Exchange resets it after sending.
    if (sr->query->u.type_1 == nullptr) Fail("the query does not parse: " + query);
    Z_APDU* a = Exchange(search, Z_APDU_searchResponse, "Search");
    const long long hits = *a->u.searchResponse->resultCount;
    // A false search status or zero hits ends the run.
    if (!*a->u.searchResponse->searchStatus || hits <= 0) Fail("the search found nothing: " + query);
    Z_APDU* present = zget_APDU(enc_, Z_APDU_presentRequest);
    Z_PresentRequest* pr = present->u.presentRequest;
    // Starting at the first record, it asks for min(present, hits) records: --present 10 with 3
    // hits asks for 3.
    pr->resultSetId = odr_strdup(enc_, "default");
    *pr->resultSetStartPoint = 1;
    *pr->numberOfRecordsRequested = static_cast<int>(std::min<long long>(o_.present, hits));
    // Any syntax other than usmarc becomes SUTRS here; main lets only these two through.
    pr->preferredRecordSyntax = odr_oiddup(enc_, o_.syntax == "usmarc" ? yaz_oid_recsyn_usmarc : yaz_oid_recsyn_sutrs);
    a = Exchange(present, Z_APDU_presentResponse, "Present");
    const Z_Records* r = a->u.presentResponse->records;
    // Only an answer holding database or surrogate diagnostic records passes.
    if (r == nullptr || r->which != Z_Records_DBOSD) Fail("the present returned no records");
    return hits;
  }

  void Close() {
    Z_APDU* close = zget_APDU(enc_, Z_APDU_close);
    *close->u.close->closeReason = Z_Close_finished;
    // The target must answer Close with a Close of its own.
    Exchange(close, Z_APDU_close, "Close");
  }

 private:
  // Encodes the request and sends it in one send, counting a partial send as failure, then reads
  // until one whole BER answer has arrived or 30 seconds have passed. The answer must be of the
  // expected type.
  Z_APDU* Exchange(Z_APDU* request, int answer, const char* what) {
    if (!z_APDU(enc_, &request, 0, nullptr)) Fail(std::string("cannot encode ") + what);
    int len = 0;
    char* buf = odr_getbuf(enc_, &len, nullptr);
    if (send(fd_, buf, static_cast<size_t>(len), MSG_NOSIGNAL) != len) Fail(std::string("cannot send ") + what);
    // Resetting frees the request and everything allocated for it in enc_.
    odr_reset(enc_);
    const auto end = Clock::now() + std::chrono::seconds(30);
    for (;;) {
      // completeBER answers the length of a whole PDU at the start of in_, or 0 while more bytes
      // are needed.
      const int whole = in_.empty() ? 0 : completeBER(in_.data(),
                                                      static_cast<int>(in_.size()));
      if (whole > 0) {
        // The answer is moved to current_, the buffer dec_ reads from, which stays unchanged until
        // the next Exchange; any bytes after this answer stay in in_.
        current_.assign(in_, 0, static_cast<size_t>(whole));
        in_.erase(0, static_cast<size_t>(whole));
        odr_reset(dec_);
        odr_setbuf(dec_, current_.data(), whole, 0);
        Z_APDU* apdu = nullptr;
        if (!z_APDU(dec_, &apdu, 0, nullptr)) Fail(std::string("the answer to ") + what + " does not decode");
        if (apdu->which != answer) Fail(std::string("unexpected answer to ") + what);
        return apdu;
      }
      // The 30 seconds cover the whole exchange, so each wait polls only for the time that is
      // left.
      const long left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) Fail(std::string("no answer to ") + what);
      char chunk[65536];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      // Zero bytes means the target closed the connection.
      if (n <= 0) Fail(std::string("connection closed while waiting for ") + what);
      in_.append(chunk, static_cast<size_t>(n));
    }
  }

  const Options& o_;
  // Index of the next term; it counts every search, warm-up included.
  size_t next_ = 0;
  int fd_ = -1;
  ODR enc_, dec_;
  // in_ holds received bytes not yet decoded; current_ holds the bytes of the last answer.
  std::string in_, current_;
};

// CPU seconds (user + system) of the live children of `parent`.
double ChildrenCpu(int parent) {
  // Reads every process's stat file and sums the user and system time of those whose parent is
  // `parent`, converted from clock ticks: at 100 ticks per second, 250 and 50 ticks give 3
  // seconds. Grandchildren are not counted.
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  double total = 0;
  DIR* d = opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    // Skips ") " so that f[0] is the state, f[1] the parent, and f[11] and f[12] the two times.
    std::istringstream fields(all.substr(close + 2));
    std::string f[15];
    for (std::string& x : f) fields >> x;
    // fields after the name: state ppid ... utime (12th) stime (13th), counting state as 1st
    if (std::atoi(f[1].c_str()) != parent) continue;
    total += (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / tick;
  }
  closedir(d);
  return total;
}

int Usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s --target HOST:PORT [--db NAME] [--query PQF] [--terms a,b,c] [--syntax sutrs|usmarc]\n"
               "          [--user U --password P] [--searches 2000] [--associations 300] [--present 1]\n"
               "          [--watch PID]\n",
               program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const std::string opt = argv[i];
    if (i + 1 >= argc) return Usage(argv[0]);
    const std::string v = argv[i + 1];
    if (opt == "--target") {
      // The last colon splits host from port: "localhost:210" gives "localhost" and "210".
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) return Usage(argv[0]);
      o.host = v.substr(0, colon);
      o.port = v.substr(colon + 1);
    } else if (opt == "--db") o.db = v;
    else if (opt == "--query") o.query = v;
    else if (opt == "--terms") {
      std::stringstream list(v);
      // Empty pieces are dropped: "a,,b" gives two terms.
      for (std::string t; std::getline(list, t, ',');)
        if (!t.empty()) o.terms.push_back(t);
    }
    else if (opt == "--syntax") o.syntax = v;
    else if (opt == "--user") o.user = v;
    else if (opt == "--password") o.password = v;
    else if (opt == "--searches") o.searches = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (opt == "--associations") o.associations = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (opt == "--present") o.present = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (opt == "--watch") o.watch = std::atoi(v.c_str());
    else return Usage(argv[0]);
  }
  // A port is required, along with at least one record per Present and one of the two syntaxes.
  if (o.port.empty() || o.present == 0 || (o.syntax != "sutrs" && o.syntax != "usmarc")) return Usage(argv[0]);

  long long hits = 0;
  if (o.searches > 0) {
    Association a(o);
    a.Connect();
    a.Init();
    // The warm-up is not timed; the printed hit count comes from its last search.
    for (int i = 0; i < 50; ++i) hits = a.SearchPresent();
    std::vector<double> ms;
    ms.reserve(o.searches);
    // Handler CPU is read around the timed loop: 0.4 seconds over 2000 searches prints 200 us per
    // search.
    const double cpu0 = o.watch ? ChildrenCpu(o.watch) : 0;
    const auto t0 = Clock::now();
    for (unsigned i = 0; i < o.searches; ++i) {
      const auto s = Clock::now();
      a.SearchPresent();
      ms.push_back(Ms(s, Clock::now()));
    }
    // The mean comes from the loop's wall time, which also includes the time spent recording
    // samples.
    const double wall = Ms(t0, Clock::now());
    const double cpu1 = o.watch ? ChildrenCpu(o.watch) : 0;
    // Closing is not timed.
    a.Close();
    std::printf("search+present (%u record%s, %s, %lld hits last) on one association, %u times:\n", o.present,
                o.present == 1 ? "" : "s", o.syntax.c_str(), hits, o.searches);
    std::printf("  p50 %.3f ms  p90 %.3f ms  p99 %.3f ms  mean %.3f ms\n", Percentile(ms, 0.5), Percentile(ms, 0.9),
                Percentile(ms, 0.99), wall / o.searches);
    if (o.watch) std::printf("  handler CPU per search %.0f us\n", (cpu1 - cpu0) * 1e6 / o.searches);
  }
  if (o.associations > 0) {
    std::vector<double> ms;
    ms.reserve(o.associations);
    const auto t0 = Clock::now();
    for (unsigned i = 0; i < o.associations; ++i) {
      const auto s = Clock::now();
      // A new Association each time; its socket is closed when it goes out of scope, after its
      // sample is taken but within the wall time.
      Association a(o);
      a.Connect();
      a.Init();
      a.Close();
      ms.push_back(Ms(s, Clock::now()));
    }
    const double wall = Ms(t0, Clock::now());
    std::printf("connect+Init+Close in turn, %u times:\n", o.associations);
    std::printf("  p50 %.3f ms  p99 %.3f ms  %.1f associations/s\n", Percentile(ms, 0.5), Percentile(ms, 0.99),
                o.associations * 1000.0 / wall);
  }
  return 0;
}
