/*
 * Runs the interactive Z39.50 test client. zmain reads the options, connects, performs the Init
 * through zstart, then reads input line by line and dispatches each line through zcommand until
 * "q" or end of input. Every command works on one ProbeState: the socket, database, element set,
 * record syntax, query type and flags. Search, display and browse each build a request, exchange
 * it through zsendrecv, parse the response and print it. A search names its result set after its
 * search number unless "default" is forced, and display uses that name to pick the set when none
 * is given. Returned records go raw to the -o file when one is open, and SUTRS and MARC records
 * are also shown on screen.
 */
#include "zprobe/zprobe.h"

#include "lib/platform/ownfile.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace zprobe {

namespace {

// Printed by the "?" command.
const char* const kHelp[] = {
    "b term[/<use>[/<structure>]]                browses (Scans) on term",
    "d [result:][start record[-end record]]      display records",
    "e ElementSetName                            set the z39.50 ElementSetName",
    "f DatabaseName                              set the z39.50 DatabaseName",
    "pb                                          initiates piggybacked",
    "                                            presents on searches",
    "    initial value is no pb",
    "    toggles to present 2 records",
    "r [marc | text | ber | opac]                if no syntax is provided;",
    "                                            a list of available record",
    "                                            syntaxes, otherwise switch",
    "                                            to the requested syntax",
    "[s] query                                   do a Z39.50 query",
    "  where query is of the form <term>[/<u-a>][/<s-a>][/<t-a>]",
    "    <u-a> is the Z39.50 Use Attribute",
    "    <s-a> is the Z39.50 Structure Attribute",
    "    <t-a> is the Z39.50 Truncation Attribute",
    "    <term> is a word or a result number",
    "  Search is the default command, so the 's' is unnecessary",
    "t [1 | 101]                                 specify the query type",
    "v                                           toggle verbose mode",
    "q                                           quit",
};

// Printed when an argument is missing, unknown or invalid; zmain then exits with 99.
const char* const kUsage[] = {
    "usage: zprobe -h[<hostname>] [-p<port#>] [-u<userid/password>]",
    "\t[-b[<sleep_time>] [-d] [-l] [-v] [-o<ber output filename>]",
    "\n\twhere -b signals that zprobe is running as a background process",
    "\t      -d signals that the 'default' resultSetName should be used",
    "\t      -l signals that logging should be turned on",
    "\t      -v signals that verbose logging is desired",
};

// Printed once at start, before the options are read.
const char* const kBanner[] = {
    "\nz39.50 Demo Client V3.0\n\nFreely Available Z39.50 Demo\n",
    "commands are B)rowse, D)isplay, E)lementSetName, F)ile,",
    "\tR)ecordSyntax, S)earch, T)ype, V)erbose and Q)uit",
    "\tand the '?' command for syntax help\n",
    "Proximity commands (Query Type 101) have been added to zprobe.",
    "You can now do searches of the form 'cat dog within/5' to get",
    "all the records with dog within 5 units after cat.  The 'near'",
    "operator works like 'within' except that order is not imposed",
    "on the terms.\n",
};

// puts adds the line end, so each entry shows on its own line.
template <size_t N>
void put_lines(const char* const (&lines)[N]) {
  for (const char* l : lines) std::puts(l);
}

// One line of input without its line end. Lines longer than the line buffer are refused
// whole. False at the end of input.
bool read_line(std::string* line) {
  // getline grows the buffer as needed. It is freed on both paths, so no call keeps memory.
  char* buf = nullptr;
  size_t cap = 0;
  ssize_t n = getline(&buf, &cap, stdin);
  if (n < 0) {
    std::free(buf);
    return false;
  }
  line->assign(buf, static_cast<size_t>(n));
  std::free(buf);
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r')) line->pop_back();
  if (line->size() >= kLineBuffer) {
    std::printf("Line too long (at most %zu characters): ignored.\n", kLineBuffer - 1);
    line->clear();
  }
  return true;
}

// isspace gets unsigned char values, so bytes above 127 are never passed as negative numbers.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Lengths are compared first, so the loop never reads past either string.
bool same_ignoring_case(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A request or response dumped as a tree; `fail` is printed when the bytes do not parse.
void dump_pdu(std::span<const unsigned char> pdu, FILE* stream, const char* fail,
              bool mask = false) {
  // Uses a fresh pool for each dump. The parsed tree points into `pdu`, which outlives it within
  // this call. With `mask` set, the password is replaced before anything is printed.
  BerDirectory* dir = newdir(20);
  if (dir && !pdu.empty() && bld_dir(pdu.data(), static_cast<long>(pdu.size()), dir)) {
    if (mask) zmask_auth(dir);
    hex_dir(dir, 0, stream);
  } else if (fail) {
    std::fputs(fail, stream);
  }
  freedir(dir);
}

// Dumps for the present and scan commands: to the screen when verbose, else to the log.
void trace_pdu(const ProbeState& st, std::span<const unsigned char> pdu) {
  // Without verbose, a tree is parsed only when a log is open, so nothing is built that has
  // nowhere to go.
  if (st.verbose) dump_pdu(pdu, stdout, nullptr);
  else if (FILE* log = zlog_file()) dump_pdu(pdu, log, nullptr);
}

// One exchange of the present or scan command, with both PDUs dumped as trace_pdu does.
std::span<const unsigned char> traced_exchange(const ProbeState& st, std::vector<unsigned char> req) {
  // The dump must come before the move into zsendrecv. The returned span lives in the receive
  // buffer only until the next exchange.
  trace_pdu(st, req);
  std::span<const unsigned char> resp = zsendrecv(std::move(req), st.sock);
  if (!resp.empty()) trace_pdu(st, resp);
  return resp;
}

void print_diag(const ZDiag& d) {
  std::printf("Error_code=%ld, message='%s'\n", static_cast<long>(d.condition),
              d.addinfo.empty() ? "None provided" : d.addinfo.c_str());
}

// The non-surrogate diagnostic and those that came with it.
void print_diags(const ZRecords& recs) {
  print_diag(recs.diag);
  for (const ZDiag& d : recs.more_diags) print_diag(d);
}

// Prints a text line by line; lines end at LF, CR or CR LF.
void print_lines(const std::string& text) {
  // Example: "a\r\nb\rc" prints a, b and c on three lines, with CR LF counted once. A trailing
  // line end adds no empty line, and an empty text prints nothing.
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find_first_of("\r\n", i);
    if (e == std::string::npos) e = text.size();
    std::fwrite(text.data() + i, 1, e - i, stdout);
    std::putchar('\n');
    if (e < text.size() && text[e] == '\r' && e + 1 < text.size() && text[e + 1] == '\n') ++e;
    i = e + 1;
  }
}

// ISO 2709 syntaxes: 1.2.840.10003.5.1 to 1.2.840.10003.5.29.
bool is_marc(const std::string& oid) {
  // Example: "1.2.840.10003.5.10" leaves "10" and is accepted. "1.2.840.10003.5.101" (SUTRS) fails
  // the two-digit limit, and ".5.0" fails the range.
  static const std::string prefix = "1.2.840.10003.5.";
  if (oid.compare(0, prefix.size(), prefix) != 0) return false;
  std::string rest = oid.substr(prefix.size());
  if (rest.empty() || rest.size() > 2 || rest.find_first_not_of("0123456789") != std::string::npos)
    return false;
  int n = std::atoi(rest.c_str());
  return n >= 1 && n <= 29;
}

// The text of a SUTRS record, which arrives as one BER string element.
std::string sutrs_text(const std::string& bytes) {
  // A primitive root gives its content directly. A constructed one joins the contents of its
  // primitive children in order. Bytes that do not parse are shown as they came.
  std::string text;
  BerDirectory* dir = newdir(20);
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  if (dir && !bytes.empty() && bld_dir(p, static_cast<long>(bytes.size()), dir)) {
    if (!dir->cons && dir->content) {
      text.assign(reinterpret_cast<const char*>(dir->content), static_cast<size_t>(dir->count));
    } else {
      for (const BerDirectory* c = dir->child; c; c = c->next)
        if (!c->cons && c->content)
          text.append(reinterpret_cast<const char*>(c->content), static_cast<size_t>(c->count));
    }
  } else {
    text = bytes;
  }
  freedir(dir);
  return text;
}

// Writes a record raw to the -o file. The first failure is reported with the file and the
// reason and closes the file, since what followed would leave a gap in it; the run then ends
// with a failing status.
void write_raw(ProbeState& st, const std::string& bytes) {
  // errno is cleared first, so a short write that sets no errno is reported as "short write" and
  // not with an older reason. The flush after each record makes a failure show up at the record
  // that caused it.
  errno = 0;
  if (std::fwrite(bytes.data(), 1, bytes.size(), st.out) == bytes.size() && std::fflush(st.out) == 0)
    return;
  int err = errno;
  std::printf("Unable to write to file '%s': %s\n", st.out_name.c_str(),
              err ? std::strerror(err) : "short write");
  std::fclose(st.out);
  // With the file gone, zshowrecords writes no further records.
  st.out = nullptr;
  st.out_failed = true;
}

// Names are quoted and wrapped so that lines stay near 75 columns. A name longer than that still
// begins its own line and is not split.
void list_databases(const ProbeState& st) {
  if (st.databases.empty()) {
    std::puts("I don't know if you can access any databases here.");
    return;
  }
  std::puts("You may search the following databases:");
  size_t col = 0;
  for (const std::string& name : st.databases) {
    size_t width = name.size() + 3;
    if (col > 0 && col + width > 75) {
      std::putchar('\n');
      col = 0;
    }
    std::printf("'%s' ", name.c_str());
    col += width;
  }
  std::putchar('\n');
}

// Words match in any case. Any other word falls back to USMARC. An empty word only lists the
// choices and keeps the current syntax.
void set_record_syntax(ProbeState& st, const std::string& word) {
  if (word.empty()) {
    std::puts("I can currently handle MARC, SUTRS, BER and OPAC records");
  } else if (same_ignoring_case(word, "marc")) {
    st.syntax_oid = kOidUsmarc;
    std::puts("Display records in MARC format");
  } else if (same_ignoring_case(word, "sutrs")) {
    st.syntax_oid = kOidSutrs;
    std::puts("Display records in SUTRS format");
  } else if (same_ignoring_case(word, "ber")) {
    st.syntax_oid = kOidUxtaBer;
    std::puts("Display records in UXTA_BER format");
  } else if (same_ignoring_case(word, "opac")) {
    st.syntax_oid = kOidOpac;
    std::puts("Display records in OPAC format");
  } else {
    st.syntax_oid = kOidUsmarc;
    std::puts("Unrecognized record syntax: switching to MARC.");
  }
}

void usage() { put_lines(kUsage); }

}  // namespace

// A single letter, alone or followed by a blank, is a command whose argument starts after the
// blank. Any longer first word makes the whole line a search. Examples: "d 1-5" gives 'd' with
// "1-5"; "dog" gives 's' with "dog". "b" alone or "b " returns 0, and so does any single letter
// outside the command set, so nothing is done.
char zclassify(const std::string& line, std::string* arg) {
  arg->clear();
  if (line.empty()) return 0;
  char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
  if (line.size() == 1 || line[1] == ' ') {
    if (line.size() > 2) *arg = line.substr(2);
    if (c == 'b' && line.size() < 3) return 0;
    return std::strchr("?bdefprstvq", c) ? c : 0;
  }
  // A two-character word starting with 'p', such as "pb", toggles piggybacking. One starting with
  // 'o' is ignored rather than searched.
  if (line.size() == 2 && (c == 'o' || c == 'p')) return c == 'p' ? 'p' : 0;
  *arg = line;
  return 's';
}

// Returns false only for "q", which ends the input loop in zmain.
bool zcommand(ProbeState& st, const std::string& line) {
  std::string arg;
  switch (zclassify(line, &arg)) {
    case '?': put_lines(kHelp); break;
    case 'b':
      // scan_supported comes from the Init options checked in zstart.
      if (st.scan_supported) zbrowse(st, arg);
      else std::puts("This server doesn't support the Scan facility");
      break;
    case 'd': zdisplay(st, arg); break;
    case 'e': {
      std::string name = trim(arg);
      // A blank argument keeps the current name and only reports it.
      if (!name.empty()) st.element_set = name;
      std::printf("ElementSetName is set to '%s'\n", st.element_set.c_str());
      break;
    }
    case 'f': {
      std::string name = trim(arg);
      if (!name.empty()) {
        st.database = name;
        std::printf("Now searching database '%s'\n", st.database.c_str());
      } else {
        list_databases(st);
        std::printf("You are currently searching the '%s' database\n", st.database.c_str());
      }
      break;
    }
    case 'p':
      st.piggyback = !st.piggyback;
      std::puts(st.piggyback ? "Will request piggyback present." : "Will not request piggyback present.");
      break;
    case 'r': set_record_syntax(st, trim(arg)); break;
    case 's': zsearch(st, arg); break;
    case 't':
      // Any number is accepted as it stands, and text that is not a number sets 0.
      if (!trim(arg).empty()) st.query_type = std::atoi(trim(arg).c_str());
      std::printf("Query type set to type-%d\n", st.query_type);
      break;
    case 'v':
      st.verbose = !st.verbose;
      // Kept in step with zsettings, so the transport's hex dumps follow the same toggle.
      zsettings().verbose = st.verbose;
      std::puts(st.verbose ? "verbose mode ON" : "verbose mode OFF");
      break;
    case 'q': return false;
    default: break;
  }
  return true;
}

// Sends the Init with options "yynnnnny" and the sizes that determine the receive buffer; an empty
// user or password is sent as null. A response that parses but reports failure still prints its
// message, reason and databases, and then returns false. An unparsable response returns false at
// once.
bool zstart(ProbeState& st) {
  std::vector<unsigned char> req =
      zinitreq(0, "yynnnnny", kPreferredMessageSize, kExceptionalRecordSize,
               st.user.empty() ? nullptr : st.user.c_str(),
               st.password.empty() ? nullptr : st.password.c_str(), nullptr, nullptr);
  // mask keeps the password out of the screen dump.
  if (st.verbose) dump_pdu(req, stdout, "in zstart: unable to bld_dir() request\n", true);
  std::span<const unsigned char> resp = zsendrecv(std::move(req), st.sock);
  if (resp.empty()) {
    std::printf("unable to send init request\n");
    return false;
  }
  if (st.verbose) dump_pdu(resp, stdout, "in zstart: unable to bld_dir() response\n");
  std::optional<ZInitResponse> ir = zinitresp(resp);
  if (!ir || !ir->result) {
    std::printf("init failed\n");
    dump_pdu(resp, stdout, "in zstart: unable to bld_dir() response\n");
    if (!ir) return false;
  }
  if (!ir->message.empty()) std::printf("%s\n", ir->message.c_str());
  if (!ir->fail_text.empty()) std::printf("Init failure: %s\n", ir->fail_text.c_str());
  st.databases = ir->databases;
  // A reason code of 0 lists the databases, but only when the user information did not flag a
  // failure.
  switch (ir->reason) {
    case 0:
      if (!ir->failed) list_databases(st);
      break;
    case 1: std::puts("Init failure: Invalid Autho"); break;
    case 2: std::puts("Init failure: Unmatched authorization/password"); break;
    case 3: std::puts("Init failure: No Searches remaining for the autho"); break;
    case 4: std::puts("Init failure: Autho has incorrect interface type"); break;
    case 5: std::puts("Init failure: Max Number Simultaneous Users for the autho"); break;
    case 6: std::puts("Init failure: Blocked IP Address"); break;
    default: std::printf("Init failure: Unknown reason code = '%d'\n", ir->reason); break;
  }
  // Index 7 is the eighth option flag. A shorter options text counts as no Scan support.
  st.scan_supported = ir->options.size() >= 8 && ir->options[7] == 'y';
  if (!st.scan_supported) std::puts("This server doesn't support the Scan Facility");
  return ir->result;
}

// Each call, retries included, takes the next search number, so a retry's result set is named
// after the new number. With piggybacking, result counts below 100000000 fall in the medium set
// and bring 2 records with the response. Without it, the large-set lower bound of 1 means no
// records come back.
void zsearch(ProbeState& st, const std::string& query) {
  int32_t number = ++st.search_number;
  std::string name = st.default_name ? "default" : std::to_string(number);
  std::vector<unsigned char> req =
      zsearchreq(0, 0, st.piggyback ? 100000000 : 1, st.piggyback ? 2 : 0, 1, name.c_str(),
                 st.database.c_str(), nullptr, nullptr, kOidUsmarc, query.c_str(), st.query_type);
  // An empty request means the query could not be built. A blank query is dropped without a
  // message.
  if (req.empty()) {
    if (!trim(query).empty()) std::puts("The query could not be built: nothing sent.");
    return;
  }
  if (st.verbose) dump_pdu(req, stdout, nullptr);
  std::span<const unsigned char> resp = zsendrecv(std::move(req), st.sock);
  if (st.verbose && !resp.empty()) dump_pdu(resp, stdout, nullptr);
  std::optional<ZSearchResponse> sr;
  if (!resp.empty()) sr = zsearchresp(resp);
  if (!sr) {
    std::printf("zsearch.c:  Did not get an SearchResponse!\n");
    return;
  }
  const ZDiag& diag = sr->records.diag;
  // Diagnostic 107 on a type-101 query switches to type 1 for good and retries. Diagnostic 22
  // forces the name "default" and retries. Each retry changes the state it tested, so neither can
  // loop.
  if (!sr->status && st.query_type == 101 && diag.condition == 107) {
    std::puts("Query Type101 not supported by server.");
    std::puts("Degrading to Type1 and retrying.");
    std::puts("All future queries will be of Type1.\n");
    st.query_type = 1;
    zsearch(st, query);
    return;
  }
  if (!sr->status && diag.condition == 22 && !st.default_name) {
    std::puts("Must use ResultSetName of \"default\"");
    std::puts("Resetting internal flag and retrying.");
    st.default_name = true;
    zsearch(st, query);
    return;
  }
  // The number lets a later "d N:" name this result set.
  if (!st.default_name) std::printf("Result %ld: ", static_cast<long>(number));
  std::printf("%ld records found.\n", static_cast<long>(sr->result_count));
  if (sr->status) {
    std::printf("Search Successful! :-)\n");
    // Records, or a piggybacked present that did not (wholly) succeed and says why.
    const ZRecords& recs = sr->records;
    if (!recs.records.empty() || recs.diag.present || recs.present_status != 0)
      zshowrecords(st, recs);
  } else {
    std::printf("Search Failed! :-(\n");
    print_diags(sr->records);
  }
}

// "name:range" picks the result set; without a colon, the set of the latest search is used. "N"
// asks for one record from N, "N-M" asks for M-N+1 records from N, and an empty text asks for
// record 1. Example: "3-7" gives start 3 and count 5.
void zdisplay(ProbeState& st, const std::string& arg) {
  std::string result;
  std::string rest = arg;
  size_t colon = arg.find(':');
  if (colon != std::string::npos) {
    rest = arg.substr(colon + 1);
    if (st.default_name) {
      std::printf("Result set naming not supported, will use default.\n");
      result = "default";
    } else {
      result = trim(arg.substr(0, colon));
    }
  } else {
    result = st.default_name ? "default" : std::to_string(st.search_number);
  }
  const char* p = rest.c_str();
  char* end;
  // Cleared so that ERANGE can only come from the conversions below.
  errno = 0;
  long long start = std::strtoll(p, &end, 10);
  // No digits means the display starts at record 1.
  if (end == p) start = 1;
  long long count = 1;
  // The start must fit the request's 32-bit field.
  bool range = errno != ERANGE && start >= INT32_MIN && start <= INT32_MAX;
  bool backwards = false;
  if (*end == '-') {
    // The end is digits: "1-", "1--3" or "1- 3" is no range.
    const char* q = end + 1;
    long long last = std::isdigit(static_cast<unsigned char>(*q)) ? std::strtoll(q, &end, 10) : 0;
    // Both ends within what a request carries first, so that the count never overflows.
    range = range && errno != ERANGE && last >= INT32_MIN && last <= INT32_MAX;
    if (range && end != q) count = last - start + 1;
    // Backwards only when digits actually followed the dash, as in "7-3".
    backwards = end != q && last < start;
  }
  // What follows the numbers is blanks only: "1x-3" or "0x10" is no record number.
  while (*end == ' ' || *end == '\t') ++end;
  if (*end != '\0') {
    std::printf("Record numbers '%s' are not a number or a range N-M: nothing sent.\n", trim(rest).c_str());
    return;
  }
  // Record numbers go as typed: one the request cannot carry is refused, never wrapped.
  if (!range || count < INT32_MIN || count > INT32_MAX) {
    std::printf("Record numbers '%s' are out of range (at most %ld): nothing sent.\n", trim(rest).c_str(),
                static_cast<long>(INT32_MAX));
    return;
  }
  // A range that ends before it starts would ask for a count of none or fewer.
  if (backwards) {
    std::printf("Record numbers '%s' end before they start: nothing sent.\n", trim(rest).c_str());
    return;
  }
  std::vector<unsigned char> req =
      zpresentreq(0, result.c_str(), static_cast<int32_t>(start), static_cast<int32_t>(count),
                  st.element_set.c_str(), st.syntax_oid.empty() ? nullptr : st.syntax_oid.c_str());
  // An empty request means nothing is sent.
  if (req.empty()) return;
  std::optional<ZPresentResponse> pr = zpresentresp(traced_exchange(st, std::move(req)));
  if (!pr) {
    std::printf("Did not get a PresentResponse!\n");
    return;
  }
  zshowrecords(st, pr->records);
}

// Present status 0 is success, 1 to 4 partial and 5 failure; any other value prints no status
// line. When the response names no syntax, absent records are still reported, but no record is
// written or shown.
void zshowrecords(ProbeState& st, const ZRecords& recs) {
  std::printf("%ld records returned\n", static_cast<long>(recs.returned));
  if (recs.present_status == 0) std::printf("Present successful\n");
  else if (recs.present_status >= 1 && recs.present_status <= 4) std::printf("Partial results returned\n");
  else if (recs.present_status == 5) std::printf("Present failed\n");
  if (recs.diag.present) print_diags(recs);
  // Surrogate diagnostics name no syntax: when every record is one, there is none to miss.
  bool all_diagnostics = !recs.records.empty();
  for (const ZRecord& r : recs.records) all_diagnostics = all_diagnostics && r.diag.present;
  if (!recs.syntax.empty()) std::printf("recordSyntax='%s'\n", recs.syntax.c_str());
  else if (!all_diagnostics) std::puts("No recordSyntax specified in the response!");
  for (size_t i = 0; i < recs.records.size(); ++i) {
    const ZRecord& r = recs.records[i];
    // Records are numbered from 0 in this message.
    if (!r.present) {
      std::printf("\n\nRecord #%d absent from returned records!\n\n", static_cast<int>(i));
      if (r.diag.present) print_diag(r.diag);
      continue;
    }
    if (recs.syntax.empty()) continue;
    // Written before the syntax is checked, so BER and OPAC records reach the file even though
    // they are not shown.
    if (st.out) write_raw(st, r.bytes);
    // A record's own syntax overrides the one named by the response.
    const std::string& syntax = r.syntax.empty() ? recs.syntax : r.syntax;
    if (syntax == kOidSutrs) {
      print_lines(sutrs_text(r.bytes));
    } else if (is_marc(syntax)) {
      std::string text = zprintmarc(reinterpret_cast<const unsigned char*>(r.bytes.data()),
                                    static_cast<long>(r.bytes.size()), 75);
      if (text.empty()) std::printf("Record #%d is not a readable MARC record\n", static_cast<int>(i));
      print_lines(text);
    }
  }
}

void zbrowse(ProbeState& st, const std::string& term_arg) {
  std::string term = trim(term_arg);
  if (term.empty()) {
    std::printf("\nEnter word: ");
    std::fflush(stdout);
    if (!read_line(&term)) term = "q";
    if (st.background) std::puts(term.c_str());
    if (term.compare(0, 2, "/*") == 0) {
      size_t close = term.find("*/");
      term = close == std::string::npos ? std::string() : term.substr(close + 2);
    }
    term = trim(term);
  }
  int32_t n = 20;
  // A leading "-N " asks for N terms (1 to 10000, otherwise 20). Example: "-5 cat" scans 5 terms
  // from "cat" with preferred position 2. Without a blank after the number, "-5" is itself the
  // term.
  if (term.size() > 1 && term[0] == '-' && std::isdigit(static_cast<unsigned char>(term[1]))) {
    size_t blank = term.find(' ');
    if (blank != std::string::npos) {
      long v = std::strtol(term.c_str() + 1, nullptr, 10);
      if (v > 0 && v <= 10000) n = static_cast<int32_t>(v);
      term = trim(term.substr(blank + 1));
    }
  }
  // The preferred position lies inside the list asked for (1 to n).
  int32_t position = n / 2 > 0 ? n / 2 : 1;
  // Step size 0: consecutive terms, with none skipped between them.
  std::vector<unsigned char> req = zscanreq(0, st.database.c_str(), term.c_str(), 0, n, position);
  if (req.empty()) return;
  std::optional<ZScanResponse> sr = zscanresp(traced_exchange(st, std::move(req)));
  if (!sr) {
    std::printf("Did not get an scanResponse!\n");
    return;
  }
  if (sr->status != 0) {
    // A failed scan prints its status and diagnostic, and any terms returned are still listed
    // below.
    std::printf("Scan Failed! :-(\nstatus=%ld", static_cast<long>(sr->status));
    std::printf(", Error_code=%ld, message='%s'\n", static_cast<long>(sr->diag.condition),
                sr->diag.addinfo.empty() ? "None provided" : sr->diag.addinfo.c_str());
  } else {
    std::printf("Scan Successful!  %d terms returned :-)\n", static_cast<int>(sr->entries_returned));
  }
  for (const ZScanTerm& t : sr->terms)
    std::printf("'%s' %ld\n", t.term.c_str(), static_cast<long>(t.occurrences));
}

// Exit codes: 99 for usage errors, 1 when the output file cannot be opened or written or the
// connection fails, 2 for a failed Init, and 0 otherwise.
int zmain(int argc, char** argv) {
  // Line buffering keeps prompts and replies in order when stdout is a pipe, as in background
  // runs.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  put_lines(kBanner);
  ProbeState st;
  bool have_host = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Each argument is a dash and a letter with its value attached, as in "-p210". A bare "-" or a
    // word without a dash is a usage error.
    if (a[0] != '-' || a[1] == '\0') {
      usage();
      return 99;
    }
    const char* val = a + 2;
    switch (std::tolower(static_cast<unsigned char>(a[1]))) {
      case 'b':
        st.background = true;
        // "-b" with no number gives 0, meaning no pause between commands.
        st.sleep_seconds = std::atoi(val);
        std::printf("Sleep Time = %d\n", st.sleep_seconds);
        break;
      case 'd': st.default_name = true; break;
      case 'h':
        // "-h" with no name leaves the host empty, and the name is asked for after the options.
        st.host = val;
        have_host = true;
        break;
      case 'l': st.logging = true; break;
      case 'o':
        // A later "-o" replaces an earlier one and closes the first file.
        if (st.out) std::fclose(st.out);
        {
          // The output may be named in a shared folder: never written through a link, nor
          // into a FIFO or another user's file (a device such as /dev/null may be named).
          const OwnFileResult r = PlatformOpenOwnFile(val, {.replace = true, .mode = 0666, .devices = true});
          // fdopen takes over the descriptor. When fdopen fails, the descriptor is closed below.
          st.out = r.fd >= 0 ? fdopen(r.fd, "wb") : nullptr;
          if (!st.out) {
            if (r.fd >= 0) close(r.fd);
            // What another user planted may go; what root made there (/dev/stdout, a folder) stays.
            const bool there = (r.fault == OwnFileFault::link || r.fault == OwnFileFault::notRegular ||
                                r.fault == OwnFileFault::otherOwner || r.fault == OwnFileFault::hardLink) &&
                               r.owner != 0 && r.owner != geteuid();
            std::printf("Unable to open file '%s': %s%s\n", val, r.why.c_str(),
                        there ? "; remove it, or name another file" : "");
            return 1;
          }
        }
        st.out_name = val;
        break;
      case 'p': {
        char* end;
        // The whole value must be a number from 1 to 65535: "-p21x" and an empty "-p" are refused.
        long port = std::strtol(val, &end, 10);
        if (*val == '\0' || *end != '\0' || port < 1 || port > 65535) {
          std::printf("Invalid port '%s'\n", val);
          usage();
          return 99;
        }
        st.port = static_cast<int>(port);
        break;
      }
      case 'u': {
        std::string id = val;
        size_t slash = id.find('/');
        // Without a slash, the whole value is the user and the password stays empty.
        st.user = id.substr(0, slash);
        if (slash != std::string::npos) {
          // Copied before the argument is overwritten. The offset 2 + slash + 1 skips "-u", the
          // user and the slash, so exactly the password's characters become "x".
          st.password = id.substr(slash + 1);
          // Keep the password out of process listings.
          std::memset(argv[i] + 2 + slash + 1, 'x', st.password.size());
        }
        break;
      }
      case 'v':
        st.verbose = true;
        zsettings().verbose = true;
        break;
      default:
        usage();
        return 99;
    }
  }
  if (!have_host) {
    usage();
    return 99;
  }
  if (st.host.empty()) {
    std::printf("Enter server name: ");
    std::fflush(stdout);
    // At end of input the host stays empty, and the connection attempt then reports the failure.
    if (!read_line(&st.host)) st.host.clear();
    st.host = trim(st.host);
  }
  std::printf("Talking to port %u of host '%s'\n", static_cast<unsigned>(st.port), st.host.c_str());
  std::time_t now = std::time(nullptr);
  char when[64];
  std::strftime(when, sizeof when, "%a %b %e %H:%M:%S %Y\n", std::localtime(&now));
  std::printf("zprobe run started on %s", when);
  if (st.background) std::printf("Sleep Time = %d\n", st.sleep_seconds);
  // Level 1 opens z3950.log; level 666 at the end closes it.
  if (st.logging) zlog(1);

  st.sock = zconnect(st.host.c_str(), st.port);
  if (st.sock < 0) {
    std::printf("unable to connect to host %s\n", st.host.c_str());
    return 1;
  }
  if (!zstart(st)) {
    std::puts("unable to complete z39.50 init");
    zdisconnect(st.sock);
    return 2;
  }
  std::string line;
  while (read_line(&line)) {
    // Background runs pause before each command and echo it, so the output shows which input
    // produced each reply.
    if (st.background) {
      std::fflush(stdout);
      if (st.sleep_seconds > 0) sleep(static_cast<unsigned>(st.sleep_seconds));
      std::puts("****USER INPUT****");
      std::puts(line.c_str());
    }
    if (!zcommand(st, line)) break;
  }
  if (st.logging) zlog(666);
  zdisconnect(st.sock);
  // Closing flushes the last records. A failure here also makes the run end with status 1.
  if (st.out && std::fclose(st.out) != 0) {
    std::printf("Unable to write to file '%s': %s\n", st.out_name.c_str(), std::strerror(errno));
    st.out_failed = true;
  }
  return st.out_failed ? 1 : 0;
}

}  // namespace zprobe
