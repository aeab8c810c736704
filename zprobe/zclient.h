// The test client's Z39.50 layer: transport, trace log, request builders, query parsers,
// response parsers and the MARC formatter. Single-threaded; its state is process-wide.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zprobe/berdir.h"

namespace zprobe {

constexpr const char* kImplementationName = "UXTA z39.50 API";
constexpr const char* kOidBib1 = "1.2.840.10003.3.1";
constexpr const char* kOidUsmarc = "1.2.840.10003.5.10";
constexpr const char* kOidSutrs = "1.2.840.10003.5.101";
constexpr const char* kOidOpac = "1.2.840.10003.5.102";
constexpr const char* kOidUxtaBer = "1.2.840.10003.5.1000.17.1";
constexpr const char* kOidUxtaUserInfo = "1.2.840.10003.10.1000.17.1";

// What the Init asks of the target, and the receive buffer that follows from it: one PDU
// may carry a record of the exceptional size and its envelope.
constexpr int32_t kPreferredMessageSize = 16384;
constexpr int32_t kExceptionalRecordSize = 500000;
constexpr long kRecvBufferSize = kExceptionalRecordSize + kPreferredMessageSize;

struct ZSettings {
  bool verbose = false;                    // hex dumps of what is read
  long recv_capacity = kRecvBufferSize;    // takes effect at the next exchange
};
ZSettings& zsettings();

// ---- Transport and trace ----
// A connected TCP socket, or -1 (with the failure printed).
int zconnect(const char* host, int port);
void zdisconnect(int sock);
// Sends the request and reads one complete response; empty on failure. The bytes live in the
// receive buffer until the next exchange. What the target sent after the last response and
// before this request answers nothing: it is reported and dropped before the request goes.
std::span<const unsigned char> zsendrecv(std::vector<unsigned char> request, int sock);
// Drops whatever the receive buffer holds (tests, and a new connection).
void zrecv_reset();

// Log level: 666 closes the log (level 0); another non-zero level opens "z3950.log".
void zlog(int level);
int zlog_level();
FILE* zlog_file();
// A message for the trace log (written when the level is non-zero and the log is open).
void zlogf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Dumps a tree built or parsed when log level bit 2 is set and no log file is open.
void ztrace_dir(const BerDirectory* dir);
void zhexdump(const unsigned char* bytes, long length, const char* label);
// Replaces the password part of an InitRequest's idAuthentication text, so that dumps of the
// request never show it.
void zmask_auth(BerDirectory* init_request);

// ---- Requests ----
std::vector<unsigned char> zinitreq(int32_t reference_id, const char* options,
                                    int32_t preferred_message_size,
                                    int32_t exceptional_record_size, const char* user,
                                    const char* password, const char* third,
                                    BerDirectory* user_information);
std::vector<unsigned char> zsearchreq(int32_t reference_id, int32_t small_set_upper_bound,
                                      int32_t large_set_lower_bound,
                                      int32_t medium_set_present_number,
                                      int32_t replace_indicator, const char* result_set_name,
                                      const char* database_names, const char* small_set_esn,
                                      const char* medium_set_esn, const char* record_syntax,
                                      const char* query, int query_type);
std::vector<unsigned char> zpresentreq(int32_t reference_id, const char* result_set,
                                       int32_t start, int32_t count,
                                       const char* element_set_name, const char* record_syntax);
std::vector<unsigned char> zscanreq(int32_t reference_id, const char* database_names,
                                    const char* term, int32_t step_size,
                                    int32_t number_of_terms, int32_t preferred_position);

// Result set names sent in SearchRequests so far (a query term may name one).
std::vector<std::string>& zresult_set_names();

// ---- Queries ----
enum ZTokenType { kTokAnd = 0, kTokOr = 1, kTokNot = 2, kTokOperand = 3, kTokNear = 4, kTokWithin = 5 };
constexpr int kMaxQueryTokens = 100;
struct ZToken {
  int type = kTokOperand;
  std::string text;    // the token (operand text, or the operator word)
  std::string params;  // what follows the operator word's "/" (type 101)
  int left = -1, right = -1;
};
// Splits a query text into tokens; false when it has more than kMaxQueryTokens.
bool ztoken(const std::string& query, std::vector<std::string>* tokens);
// Append [1] or [101] with the query to `parent`; false (with the reason logged) when the
// query is empty or ill formed.
bool ztype1query(BerDirectory* parent, const std::string& query);
bool ztype101query(BerDirectory* parent, const std::string& query);

// ---- Responses ----
struct ZDiag {
  bool present = false;
  int32_t condition = 0;
  std::string addinfo;
};

struct ZRecord {
  bool present = false;   // false: absent (a surrogate diagnostic or an unreadable record)
  std::string syntax;     // OID text of this record's syntax
  std::string bytes;
  ZDiag diag;             // surrogate diagnostic
};

struct ZRecords {
  int32_t returned = 0;
  int32_t present_status = 0;
  ZDiag diag;             // non-surrogate diagnostic
  std::vector<ZDiag> more_diags;  // those after the first of multipleNonSurDiagnostics
  std::string syntax;     // record syntax named by the response's records
  std::vector<ZRecord> records;
};

struct ZInitResponse {
  int32_t reference_id = 0;
  std::string options;
  int32_t preferred_message_size = 0;
  int32_t exceptional_record_size = 0;
  bool result = false;
  std::string message;
  std::vector<std::string> databases;
  bool failed = false;     // the user information's failReason is TRUE
  int32_t reason = 0;      // its code, 0 when none
  std::string fail_text;   // its text
};

struct ZSearchResponse {
  int32_t reference_id = 0;
  int32_t result_count = 0;
  bool status = false;
  int32_t result_set_status = 0;
  ZRecords records;
};

struct ZPresentResponse {
  int32_t reference_id = 0;
  ZRecords records;
};

struct ZScanTerm {
  std::string term;
  int32_t occurrences = -1;
};

struct ZScanResponse {
  int32_t reference_id = 0;
  int32_t entries_returned = 0;
  int32_t status = 0;
  ZDiag diag;
  std::vector<ZScanTerm> terms;
};

std::optional<ZInitResponse> zinitresp(std::span<const unsigned char> pdu);
std::optional<ZSearchResponse> zsearchresp(std::span<const unsigned char> pdu);
std::optional<ZPresentResponse> zpresentresp(std::span<const unsigned char> pdu);
std::optional<ZScanResponse> zscanresp(std::span<const unsigned char> pdu);
// One NamePlusRecord; false when it cannot be read.
bool zrecord(BerDirectory* name_plus_record, ZRecord* out);

// Kinds of a PDU: 2 Init, 3 Search, 4 Present, 5 Scan, 6 and 7 extended-services responses
// of the private and the item-order task, 1 anything else.
int zpdukind(std::span<const unsigned char> pdu);
struct ZResponse {
  int kind = 1;
  std::optional<ZInitResponse> init;
  std::optional<ZSearchResponse> search;
  std::optional<ZPresentResponse> present;
  std::optional<ZScanResponse> scan;
};
ZResponse zresponse(std::span<const unsigned char> pdu);

// ---- MARC ----
// An ISO 2709 record formatted for display, `width` columns wide; empty when the record's
// leader cannot be read.
std::string zprintmarc(const unsigned char* record, long length, int width);

}  // namespace zprobe
