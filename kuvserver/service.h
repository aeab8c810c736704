// What the stand-in server does with one request, apart from the sockets: it parses the
// message, writes the request log line, looks up the request type in the handler table,
// checks the session's login, runs the handler and applies the fault rules. The answer is a
// list of steps (messages to send, waits, a close) that the network loop carries out.
//
// Handlers are functions in a table by request type; each gets the session, the parsed
// request and a Reply to fill. Requests for databases join the table as they are built.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kuvserver/config.h"
#include "kuvserver/faults.h"
#include "kuvserver/wire.h"

namespace kuvserver {

class Database;
struct OpenDatabase;  // handlers_database.cpp
struct Reference;     // reference.h

// Error codes the server answers with (EC of an error or warning message).
enum ServerCode : int {
  kCodePasswordExpired = 3,   // logged in, but the password must be changed first
  kCodeSilent = 7,            // the client reports nothing
  kCodeUnknownUser = 11,
  kCodeBadPassword = 12,      // also: a file or field that does not exist
  kCodeNotFound = 12,
  kCodeNotLoggedIn = 13,
  kCodeBusy = 18,
  kCodeUnknownRequest = 20,
  kCodeMalformedRequest = 21,
  kCodeBodyCut = 22,
  kCodeBadValue = 23,         // a key missing or a value that is not what it must be
  kCodeBadHandle = 24,
  kCodeTooManyOpen = 25,
  kCodeNotAvailable = 26,
  kCodeBadSearch = 27,        // search text the server cannot read
};

// One connection's state.
struct Session {
  struct OpenFile {
    std::string tag;
    std::string data;
    bool writing = false;
  };
  int number = 0;  // connection number, from 1
  std::string peer;
  std::string client_prefix;  // PREFIX of the server-information request
  bool logged_in = false;
  bool must_change = false;  // logged in with an expired password
  std::string user;
  std::string salt;  // the salt handed out for the next login
  std::map<uint32_t, OpenFile> files;
  uint32_t next_file = 1;
  // What file-write requests on this connection wrote, by tag: this connection reads it in
  // place of a configured file of that tag; no other connection sees it.
  std::map<std::string, std::string> written;
  std::map<uint32_t, std::shared_ptr<OpenDatabase>> databases;  // by DBHANDLE
  uint32_t next_database = 1;
};

struct Request {
  Header header;
  RequestBody body;
};

// One thing the network loop does for an answer, `delay_ms` after the step before it.
struct Step {
  enum Kind { kSend, kClose } kind = kSend;
  int delay_ms = 0;
  std::string bytes;
};

// The answer under construction.
class Reply {
 public:
  explicit Reply(const Request& request) : request_(request) {}
  // A response whose records hold, in the order of the request's wanted keys, the values
  // of each record ("absent" for keys a record lacks). False when a record cannot be sent
  // (too long and not allowed to split): an error is answered instead.
  bool Records(const std::vector<Record>& records, const ResponseOptions& options = {});
  // The same with the records' item bytes already encoded in the wanted order.
  bool Items(const std::vector<std::string>& record_items, const ResponseOptions& options = {});
  void Error(int code, const std::string& user_text, const std::string& developer_text = {});
  void Warning(int code, const std::string& user_text, const std::string& developer_text = {});
  void Progress(int percent, int records, int delay_ms = 0);
  void UserMessage(const std::string& text);
  void Wait(int ms) { pending_delay_ += ms; }
  void Close();
  // Adds a step made elsewhere (it takes the pending wait).
  void Append(Step step);

  const std::vector<Step>& steps() const { return steps_; }
  std::vector<Step>& steps() { return steps_; }

 private:
  void Send(std::string bytes);
  const Request& request_;
  std::vector<Step> steps_;
  int pending_delay_ = 0;
};

// State shared by every connection of one server run.
class Service {
 public:
  explicit Service(ServerConfig config);
  ~Service();

  // Opens the request log (mode 0600) when configured; adds the fault rules of the
  // configuration and `extra_faults`; loads every database that has a control file. An
  // empty result means success.
  std::string Start(const std::vector<std::string>& extra_faults);

  // Serves one whole message from a client. A cancel (type 3) answers nothing and puts
  // its request id into `cancel_id`.
  std::vector<Step> Serve(Session& session, const uint8_t* message, size_t length, uint32_t* cancel_id);

  // Notes a message the server could not accept (bad header) in the request log.
  void LogRefused(const Session& session, const std::string& why);

  const ServerConfig& config() const { return config_; }
  ServerConfig& config() { return config_; }
  UserEntry* FindUser(const std::string& name);
  // A salt of `length` characters from [./0-9A-Za-z] (the configured one when set).
  std::string NewSalt(size_t length);
  // The time that the server date answers (the configured one when set).
  std::tm Now() const;
  uint64_t requests_seen() const { return ordinal_; }
  // The loaded database of that DBID (exact), or null when it is not served.
  const Database* FindDatabase(const std::string& id) const;
  // The thesaurus, table of contents, help and graphics of that DBID, or null when it has none.
  const Reference* FindReference(const std::string& id) const;

 private:
  void LogRequest(const Session& session, const Request& request, const std::string& note);
  // Writes one whole line with one write(), so that the lines of several worker processes
  // appending to the same log never tear.
  void LogLine(const std::string& line);

  ServerConfig config_;
  FaultTable faults_;
  int log_fd_ = -1;  // the request log, opened O_APPEND
  uint64_t ordinal_ = 0;
  std::map<std::string, std::unique_ptr<Database>> databases_;
  std::map<std::string, std::unique_ptr<Reference>> references_;
};

struct Context {
  Service& service;
  Session& session;
  const Request& request;
  Reply& reply;
};

// Who may send a request: anybody, a session that logged in (even with an expired password),
// or a session fully logged in. Servers without login (mode 0) let every session through.
enum class Access { kAny, kLoggedIn, kFull };

struct HandlerEntry {
  uint16_t type;
  const char* name;
  Access access;
  void (*handler)(Context&);
};

// The handler of a request type, or null.
const HandlerEntry* FindHandler(uint16_t type);

// Helpers for handlers: a number from the request (`fallback` when the key is absent); false
// (and an error answered) when the value is not a decimal number.
bool RequestNumber(Context& c, const char* key, int64_t fallback, int64_t* out);
// "%08lx" of the login checksum of `text`.
std::string ChecksumHex(const std::string& text);

}  // namespace kuvserver
