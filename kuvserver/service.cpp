// One request through the stand-in server: parse, log, check, handle, inject faults.
#include "kuvserver/service.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/ipc/ipc.h"
#include "lib/platform/ownfile.h"
#include "lib/util/password.h"
#include "kuvserver/database.h"
#include "kuvserver/reference.h"

namespace kuvserver {

// ---- Reply ----------------------------------------------------------------

void Reply::Send(std::string bytes) {
  // The step takes any wait gathered by Wait or Progress and clears it, so each wait delays only
  // the next step the network loop carries out.
  Step s;
  s.kind = Step::kSend;
  s.delay_ms = pending_delay_;
  s.bytes = std::move(bytes);
  pending_delay_ = 0;
  steps_.push_back(std::move(s));
}

// Each record's items follow the request's wanted keys; without allow_split a record is first
// shortened (its longest text or raw values cut) so that it can stand whole in one message.
bool Reply::Records(const std::vector<Record>& records, const ResponseOptions& options) {
  std::vector<std::string> items;
  items.reserve(records.size());
  for (const Record& r : records)
    items.push_back(options.allow_split ? EncodeRecordItems(r, request_.body.wanted)
                                        : EncodeRecordItemsToFit(r, request_.body.wanted));
  return Items(items, options);
}

bool Reply::Items(const std::vector<std::string>& items, const ResponseOptions& options) {
  // BuildResponse returns an empty list only on failure, since even no records give one message
  // with a zero count; the whole response is then replaced by a single error and none of its
  // messages go out.
  std::vector<std::string> messages = BuildResponse(request_.header.type, request_.header.id, items, options);
  if (messages.empty()) {
    Error(kCodeNotAvailable, "The answer is too long to send", "record longer than a message");
    return false;
  }
  for (std::string& m : messages) Send(std::move(m));
  return true;
}

void Reply::Error(int code, const std::string& user_text, const std::string& developer_text) {
  Send(BuildErrorMessage(kTypeError, request_.header.id, code, user_text, developer_text));
}

void Reply::Warning(int code, const std::string& user_text, const std::string& developer_text) {
  Send(BuildErrorMessage(kTypeWarning, request_.header.id, code, user_text, developer_text));
}

// The delay is added before the send, so the progress message itself goes out delay_ms after the
// previous step.
void Reply::Progress(int percent, int records, int delay_ms) {
  pending_delay_ += delay_ms;
  Send(BuildProgressMessage(request_.header.id, percent, records));
}

void Reply::UserMessage(const std::string& text) { Send(BuildUserMessage(text)); }

// The pending wait is added to the step's own delay rather than replacing it, so a wait set before
// Append is not lost.
void Reply::Append(Step step) {
  step.delay_ms += pending_delay_;
  pending_delay_ = 0;
  steps_.push_back(std::move(step));
}

void Reply::Close() {
  Step s;
  s.kind = Step::kClose;
  s.delay_ms = pending_delay_;
  pending_delay_ = 0;
  steps_.push_back(std::move(s));
}

// ---- Service ----------------------------------------------------------------

Service::Service(ServerConfig config) : config_(std::move(config)) {}

Service::~Service() {
  if (log_fd_ >= 0) close(log_fd_);
}

std::string Service::Start(const std::vector<std::string>& extra_faults) {
  // Passwords may stand in the configuration in the scrambled "~~" form.
  for (UserEntry& u : config_.users)
    if (u.password.rfind("~~", 0) == 0) {
      // The decoded password replaces the scrambled one in the configuration, so everything after
      // Start sees only the plain form.
      std::vector<char> plain(u.password.size());
      pw_decode(u.password.c_str(), plain.data(), plain.size());
      u.password = plain.data();
    }
  // Configured rules are added before the extra ones; the first rule that fails stops the start,
  // with its text quoted in the message.
  for (const std::string& f : config_.faults) {
    std::string err = faults_.Add(f);
    if (!err.empty()) return "fault \"" + f + "\": " + err;
  }
  for (const std::string& f : extra_faults) {
    std::string err = faults_.Add(f);
    if (!err.empty()) return "fault \"" + f + "\": " + err;
  }
  // The files the configuration names are served as the server's own: none another user
  // could change (checked again at each read).
  for (const FileEntry& f : config_.files) {
    // Inline texts and entries without a path have nothing on disk, so only the files read from
    // disk are checked.
    if (f.has_text || f.path.empty()) continue;
    if (const std::string why = PlatformTrustFault(f.path, geteuid()); !why.empty())
      return "file " + f.tag + ": " + why + " - kuvserver does not serve what another user could change";
  }
  // A database that cannot be served is left out with a line that says why: it never stops
  // the others. The server does not start when none of them can be served.
  std::string refused;
  size_t loaded = 0;
  // Entries without a control file are skipped here but still reach the reference loop below.
  // `refused` keeps only the first error, which is the one returned if nothing can be served.
  for (const DatabaseEntry& d : config_.databases) {
    if (d.control.empty()) continue;
    std::string err;
    std::unique_ptr<Database> db = Database::Load(d, &err);
    if (!db) {
      if (refused.empty()) refused = err;
      std::fprintf(stderr, "kuvserver: %s; it is not served\n", err.c_str());
      continue;
    }
    ++loaded;
    databases_[d.id] = std::move(db);
  }
  // A configuration whose databases all lack control files has nothing refused, so it goes on to
  // the references.
  if (loaded == 0 && !refused.empty()) return refused;
  // Reference files; the texts and graphics they hold are files the client reads by tag. A
  // database whose reference files cannot be used is left out as above.
  for (const DatabaseEntry& d : config_.databases) {
    // A database whose control file failed to load gets no references; one without a control file
    // still may.
    if (!d.control.empty() && databases_.count(d.id) == 0) continue;  // left out above
    std::string err;
    std::unique_ptr<Reference> ref = LoadReference(d, &err);
    // Every served file on disk must be readable now; the err.empty() test keeps the first
    // unreadable one as the reason.
    if (ref)
      for (const ServedFile& f : ref->files)
        if (err.empty() && !f.path.empty() && access(f.path.c_str(), R_OK) != 0)
          err = "database " + d.id + ": " + f.path + " (file " + f.tag + "): " + std::strerror(errno);
    if (!err.empty()) {
      if (refused.empty()) refused = err;
      std::fprintf(stderr, "kuvserver: %s; it is not served\n", err.c_str());
      // erase returns 1 only for a database that was loaded and counted, so `loaded` drops exactly
      // when a counted database is left out.
      loaded -= databases_.erase(d.id);
      continue;
    }
    if (!ref) continue;
    // The tags are checked against the configured files and against those appended for earlier
    // databases, so a repeated tag stops the whole start, not just this database. A file with no
    // path is served from its text.
    for (const ServedFile& f : ref->files) {
      for (const FileEntry& o : config_.files)
        if (o.tag == f.tag) return "database " + d.id + ": the file tag \"" + f.tag + "\" is named twice";
      FileEntry e;
      e.tag = f.tag;
      e.path = f.path;
      e.text = f.text;
      e.has_text = f.path.empty();
      config_.files.push_back(std::move(e));
    }
    references_[d.id] = std::move(ref);
  }
  // The start fails only when no database and no reference could be used and at least one was
  // refused.
  if (loaded == 0 && references_.empty() && !refused.empty()) return refused;
  if (!config_.request_log.empty()) {
    // The request log holds user names and searches: a regular file of our own, never one
    // reached through a link, a FIFO (which would hold the start) or another user's file.
    const OwnFileResult r = PlatformOpenOwnFile(config_.request_log.c_str(), {.narrow = true});
    if (r.fd < 0) {
      // When the refusal comes from what lies at the path rather than from a system error, the
      // message adds how to get past it.
      const bool planted = r.fault != OwnFileFault::system && r.fault != OwnFileFault::none;
      return "request_log " + config_.request_log + ": " + r.why +
             (planted ? "; remove it, or set request_log to a file in a folder of " + PlatformUserName(geteuid()) +
                            "'s own"
                      : "");
    }
    const int fd = r.fd;
    // A second Start replaces the log descriptor and closes the old one.
    if (log_fd_ >= 0) close(log_fd_);
    log_fd_ = fd;
  }
  return {};
}

const Database* Service::FindDatabase(const std::string& id) const {
  const auto it = databases_.find(id);
  return it == databases_.end() ? nullptr : it->second.get();
}

const Reference* Service::FindReference(const std::string& id) const {
  const auto it = references_.find(id);
  return it == references_.end() ? nullptr : it->second.get();
}

UserEntry* Service::FindUser(const std::string& name) {
  for (UserEntry& u : config_.users)
    if (u.name == name) return &u;
  return nullptr;
}

std::string Service::NewSalt(size_t length) {
  // The configured salt is cut to `length` and may be shorter than asked.
  if (!config_.salt.empty()) return config_.salt.substr(0, length);
  static const char kChars[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  unsigned char random[16] = {};
  // At most 16 random characters; a failed or short getrandom falls back to std::rand for every
  // byte.
  if (length > sizeof random) length = sizeof random;
  if (getrandom(random, length, 0) != static_cast<ssize_t>(length)) {
    for (size_t i = 0; i < length; ++i) random[i] = static_cast<unsigned char>(std::rand());
  }
  std::string salt;
  // Each byte modulo 64 picks one of the 64 characters: byte 200 gives 200 % 64 = 8, which is '6'.
  for (size_t i = 0; i < length; ++i) salt += kChars[random[i] % 64];
  return salt;
}

std::tm Service::Now() const {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // An 8-digit text is read as a 4-digit year, month and day, and a 6-digit text as hour, minute
  // and second. Any non-digit leaves the fields as they were.
  auto fixed = [](const std::string& text, int* a, int* b, int* c) {
    if (text.size() != 8 && text.size() != 6) return;
    const size_t first = text.size() - 4;
    for (char ch : text)
      if (ch < '0' || ch > '9') return;
    *a = std::stoi(text.substr(0, first));
    *b = std::stoi(text.substr(first, 2));
    *c = std::stoi(text.substr(first + 2, 2));
  };
  if (config_.date.size() == 8) {
    int y = tm.tm_year + 1900, m = tm.tm_mon + 1, d = tm.tm_mday;
    fixed(config_.date, &y, &m, &d);
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
  }
  if (config_.time.size() == 6) fixed(config_.time, &tm.tm_hour, &tm.tm_min, &tm.tm_sec);
  // mktime lets the system decide daylight saving, fills the weekday and day of the year, and
  // rolls over values out of range: a time of "246000" becomes the next day's 01:00:00.
  tm.tm_isdst = -1;
  std::mktime(&tm);
  return tm;
}

void Service::LogRefused(const Session& session, const std::string& why) {
  if (log_fd_ < 0) return;
  LogLine("conn=" + std::to_string(session.number) + " refused: " + why + "\n");
}

void Service::LogLine(const std::string& line) {
  // Partial writes are continued and EINTR is retried; any other failure or a zero-byte write
  // drops the rest of the line.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(log_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses log lines, never the answers
    done += static_cast<size_t>(n);
  }
}

// One line: the connection, id, type, flags, the pairs (passwords and salts masked) and
// the wanted keys.
void Service::LogRequest(const Session& session, const Request& request, const std::string& note) {
  if (log_fd_ < 0) return;
  std::string pairs;
  for (const Pair& p : request.body.pairs) {
    // The key is already upper case from the parser, so these two names catch every spelling the
    // client sends.
    const bool secret = p.key == "PASSWORD" || p.key == "SALT";
    pairs += p.key + "=" + (secret ? std::string("*") : QuoteValue(p.value)) + ";";
  }
  std::string wanted;
  for (const std::string& w : request.body.wanted) wanted += (wanted.empty() ? "" : ";") + w;
  char head[96];
  std::snprintf(head, sizeof head, "conn=%d id=%u type=%u flags=0x%04x pairs=", session.number, request.header.id,
                request.header.type, request.header.flags);
  std::string line = head;
  // Control bytes are escaped after quoting, so a request can never split into two log lines.
  line += IPC_EscapeControlBytes(pairs);
  line += " wanted=";
  line += IPC_EscapeControlBytes(wanted);
  if (!note.empty()) line += " " + IPC_EscapeControlBytes(note);
  line += '\n';
  LogLine(line);
}

namespace {

bool AccessAllowed(const Service& service, const Session& session, Access access) {
  // Any other access level needs a login; kLoggedIn accepts a session whose password has expired,
  // and kFull does not.
  if (service.config().login_mode == 0 || access == Access::kAny) return true;
  if (!session.logged_in) return false;
  return access == Access::kLoggedIn || !session.must_change;
}

// Changes the planned answer as the fault rule says.
void ApplyFault(const FaultRule& f, const Request& request, Reply& reply) {
  // The handler's answer is taken out and rebuilt. The injected messages go first, and the first
  // step added takes the fault's wait; a close before the answer or a silent rule leaves it out
  // entirely.
  std::vector<Step> answer = std::move(reply.steps());
  reply.steps().clear();
  reply.Wait(f.delay_ms);
  if (f.close == FaultRule::kCloseBefore) {
    reply.Close();
    return;
  }
  if (f.silent) return;
  if (!f.message.empty()) reply.UserMessage(f.message);
  if (f.progress) reply.Progress(f.progress_percent, f.progress_records);
  if (f.warning) reply.Warning(*f.warning, f.text_user.empty() ? "Injected warning" : f.text_user, f.text_developer);
  if (f.error) {
    Step error;
    error.bytes = BuildErrorMessage(kTypeError, request.header.id, *f.error,
                                    f.text_user.empty() ? "Injected error" : f.text_user, f.text_developer);
    // An injected error replaces the whole handler answer, but the injected message, progress and
    // warning still come before it.
    answer.assign(1, std::move(error));
  }
  // The first message of the answer proper is the one spoiled or cut; counts are spoiled in
  // the first response, after any progress message.
  auto spoiled = [&](const Step& s) {
    // For "minus", "huge" and "huge63" only a message carrying the response bit qualifies, which
    // skips progress and other messages; any other malformation spoils the first send step.
    return s.kind == Step::kSend &&
           ((f.malformed != "minus" && f.malformed != "huge" && f.malformed != "huge63") ||
            (s.bytes.size() >= kHeaderLength &&
             (GetBE16(reinterpret_cast<const uint8_t*>(s.bytes.data()) + 6) & kResponseBit) != 0));
  };
  size_t first = 0;
  while (first < answer.size() && !spoiled(answer[first])) ++first;
  if (first < answer.size()) {
    if (!f.malformed.empty()) ApplyMalformation(f.malformed, &answer[first].bytes);
    if (f.close == FaultRule::kCloseMid) {
      // A mid-answer close sends the first half of that message, drops every step after it and
      // then closes.
      answer[first].bytes.resize(answer[first].bytes.size() / 2);
      answer.resize(first + 1);
      Step close;
      close.kind = Step::kClose;
      answer.push_back(std::move(close));
    }
  }
  for (Step& s : answer) reply.Append(std::move(s));
}

}  // namespace

std::vector<Step> Service::Serve(Session& session, const uint8_t* message, size_t length, uint32_t* cancel_id) {
  Request request;
  request.header = DecodeHeader(message);
  Reply reply(request);
  *cancel_id = 0;

  // The caller must pass at least a whole header; the body is the rest of the message.
  const std::string_view body(reinterpret_cast<const char*>(message) + kHeaderLength, length - kHeaderLength);
  const std::string parse_error = ParseRequestBody(body, &request.body);

  // A cancel is logged but answers nothing and takes no ordinal, so fault rules that count
  // requests ignore it.
  if (request.header.type == kTypeCancel) {
    LogRequest(session, request, "cancel");
    *cancel_id = request.header.id;
    return {};
  }
  // The ordinal is counted before any check, so malformed, cut, unknown and refused requests all
  // count for the fault rules.
  const uint64_t ordinal = ++ordinal_;
  const HandlerEntry* entry = FindHandler(request.header.type);
  std::string note;
  if (!parse_error.empty()) note = "malformed: " + parse_error;
  else if (!entry) note = "unknown request";
  LogRequest(session, request, note);

  // The checks run in this order: a parse error is reported even when the cut flag is set, and
  // access is checked only for a known type.
  if (!parse_error.empty()) {
    reply.Error(kCodeMalformedRequest, "The request could not be read", parse_error);
  } else if (request.header.flags & kFlagBodyCut) {
    reply.Error(kCodeBodyCut, "The request was too long and was cut", "request flag 0x0001");
  } else if (!entry) {
    reply.Error(kCodeUnknownRequest, "Unknown request type " + std::to_string(request.header.type),
                "no handler");
  } else if (!AccessAllowed(*this, session, entry->access)) {
    if (session.logged_in)
      reply.Error(kCodePasswordExpired, "The password must be changed first", entry->name);
    else
      reply.Error(kCodeNotLoggedIn, "Please log in first", entry->name);
  } else {
    Context context{*this, session, request, reply};
    entry->handler(context);
  }
  // Faults apply to every answer, including the error answers above.
  if (!faults_.empty()) {
    FaultRule f = faults_.Match(request.header.type, ordinal);
    if (!f.text.empty()) ApplyFault(f, request, reply);
  }
  return std::move(reply.steps());
}

bool RequestNumber(Context& c, const char* key, int64_t fallback, int64_t* out) {
  const std::string* v = FindValue(c.request.body, key);
  // An empty value counts as absent and gives the fallback.
  if (!v || v->empty()) {
    *out = fallback;
    return true;
  }
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(v->c_str(), &end, 10);
  // The range takes both signed and unsigned 32-bit values: "4294967295" passes and "4294967296"
  // fails, "12x" fails on the trailing byte, and errno catches values beyond long long.
  if (errno || *end || n < INT32_MIN || n > UINT32_MAX) {
    c.reply.Error(kCodeBadValue, std::string(key) + " must be a number", *v);
    return false;
  }
  *out = n;
  return true;
}

}  // namespace kuvserver
