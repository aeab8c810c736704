// A small Z39.50 origin on libyaz for end-to-end tests of the gateway: sends what
// yaz-client cannot (maxSegmentCount, a chosen message size) and decodes every answer.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <yaz/odr.h>
#include <yaz/oid_db.h>
#include <yaz/pquery.h>
#include <yaz/proto.h>
#include <yaz/sortspec.h>

#include "tests/support/process.h"

namespace kuvztest {

class Origin {
 public:
  explicit Origin(int port) : fd_(ConnectLoopback(port)), enc_(odr_createmem(ODR_ENCODE)), dec_(odr_createmem(ODR_DECODE)) {}
  ~Origin() {
    if (fd_ >= 0) close(fd_);
    odr_destroy(enc_);
    odr_destroy(dec_);
  }
  Origin(const Origin&) = delete;
  Origin& operator=(const Origin&) = delete;
  ODR odr() { return enc_; }
  bool connected() const { return fd_ >= 0; }
  // Drops the connection without a Close PDU, as a client that goes away does.
  void Disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // A Search of the PQF query in one database (no piggybacked records); `tweak` may change
  // the request before it goes (another query type, a referenceId). The answer.
  Z_APDU* Search(const char* database, const char* pqf, const char* setName = "default",
                 const std::function<void(Z_SearchRequest*)>& tweak = {}) {
    return SendSearch(database, pqf, setName, tweak) ? Receive() : nullptr;
  }
  // Sends that Search without waiting for its answer.
  bool SendSearch(const char* database, const char* pqf, const char* setName = "default",
                  const std::function<void(Z_SearchRequest*)>& tweak = {}) {
    Z_APDU* search = zget_APDU(enc_, Z_APDU_searchRequest);
    Z_SearchRequest* sr = search->u.searchRequest;
    sr->resultSetName = odr_strdup(enc_, setName);
    *sr->replaceIndicator = 1;
    sr->num_databaseNames = 1;
    sr->databaseNames = static_cast<char**>(odr_malloc(enc_, sizeof(char*)));
    sr->databaseNames[0] = odr_strdup(enc_, database);
    sr->query = static_cast<Z_Query*>(odr_malloc(enc_, sizeof(Z_Query)));
    sr->query->which = Z_Query_type_1;
    YAZ_PQF_Parser parser = yaz_pqf_create();
    sr->query->u.type_1 = yaz_pqf_parse(parser, enc_, pqf);
    yaz_pqf_destroy(parser);
    if (tweak) tweak(sr);
    return Send(search);
  }
  // A Present of SUTRS records (or of another syntax).
  Z_APDU* Present(int start, int count, const char* setName = "default", const Odr_oid* syntax = yaz_oid_recsyn_sutrs) {
    return SendPresent(start, count, setName, syntax) ? Receive() : nullptr;
  }
  bool SendPresent(int start, int count, const char* setName = "default", const Odr_oid* syntax = yaz_oid_recsyn_sutrs) {
    Z_APDU* present = zget_APDU(enc_, Z_APDU_presentRequest);
    present->u.presentRequest->resultSetId = odr_strdup(enc_, setName);
    *present->u.presentRequest->resultSetStartPoint = start;
    *present->u.presentRequest->numberOfRecordsRequested = count;
    present->u.presentRequest->preferredRecordSyntax = odr_oiddup(enc_, syntax);
    return Send(present);
  }
  // A Sort of the input sets into `output` by a yaz sort key list ("1=4 a TI d"); `tweak`
  // may change the request before it goes. The answer.
  Z_APDU* Sort(const std::vector<const char*>& inputs, const char* output, const char* spec,
               const std::function<void(Z_SortRequest*)>& tweak = {}) {
    Z_APDU* sort = zget_APDU(enc_, Z_APDU_sortRequest);
    Z_SortRequest* sr = sort->u.sortRequest;
    sr->num_inputResultSetNames = static_cast<int>(inputs.size());
    sr->inputResultSetNames = static_cast<char**>(odr_malloc(enc_, sizeof(char*) * (inputs.size() + 1)));
    for (size_t i = 0; i < inputs.size(); ++i) sr->inputResultSetNames[i] = odr_strdup(enc_, inputs[i]);
    sr->sortedResultSetName = odr_strdup(enc_, output);
    sr->sortSequence = yaz_sort_spec(enc_, spec);
    if (tweak) tweak(sr);
    return Send(sort) ? Receive() : nullptr;
  }
  // Deletes the named sets, or all sets when none is named.
  Z_APDU* Delete(const std::vector<const char*>& names) {
    Z_APDU* del = zget_APDU(enc_, Z_APDU_deleteResultSetRequest);
    Z_DeleteResultSetRequest* dr = del->u.deleteResultSetRequest;
    *dr->deleteFunction = names.empty() ? Z_DeleteResultSetRequest_all : Z_DeleteResultSetRequest_list;
    dr->num_resultSetList = static_cast<int>(names.size());
    dr->resultSetList = static_cast<char**>(odr_malloc(enc_, sizeof(char*) * (names.size() + 1)));
    for (size_t i = 0; i < names.size(); ++i) dr->resultSetList[i] = odr_strdup(enc_, names[i]);
    return Send(del) ? Receive() : nullptr;
  }
  // A Scan of one database from the PQF scan term ("@attr 1=21 art"): `count` terms, the
  // term at `position`, `step` entries between them (negative: none sent). The answer.
  Z_APDU* Scan(const char* database, const char* pqfTerm, int count, int position = 1, int step = -1) {
    Z_APDU* scan = zget_APDU(enc_, Z_APDU_scanRequest);
    Z_ScanRequest* sr = scan->u.scanRequest;
    sr->num_databaseNames = 1;
    sr->databaseNames = static_cast<char**>(odr_malloc(enc_, sizeof(char*)));
    sr->databaseNames[0] = odr_strdup(enc_, database);
    *sr->numberOfTermsRequested = count;
    sr->preferredPositionInResponse = odr_intdup(enc_, position);
    if (step >= 0) sr->stepSize = odr_intdup(enc_, step);
    YAZ_PQF_Parser parser = yaz_pqf_create();
    Odr_oid* set = nullptr;
    sr->termListAndStartPoint = yaz_pqf_scan(parser, enc_, &set, pqfTerm);
    sr->attributeSet = set;
    yaz_pqf_destroy(parser);
    return sr->termListAndStartPoint != nullptr && Send(scan) ? Receive() : nullptr;
  }
  // The bytes of the APDU last received.
  const std::string& raw() const { return current_; }
  // Sends an Init with the open authentication text; the response, or null. It offers
  // versions 1 and 2, and 3 too after OfferVersion3().
  void OfferVersion3() { version3_ = true; }
  Z_InitResponse* Init(const char* auth, int messageSize = 1 << 20, int recordSize = 1 << 26) {
    if (!SendInit(auth, messageSize, recordSize)) return nullptr;
    Z_APDU* a = Receive();
    return a != nullptr && a->which == Z_APDU_initResponse ? a->u.initResponse : nullptr;
  }
  // The Init alone, its answer left for Receive.
  bool SendInit(const char* auth, int messageSize = 1 << 20, int recordSize = 1 << 26) {
    Z_APDU* init = zget_APDU(enc_, Z_APDU_initRequest);
    if (version3_) ODR_MASK_SET(init->u.initRequest->protocolVersion, Z_ProtocolVersion_3);
    init->u.initRequest->preferredMessageSize = odr_intdup(enc_, messageSize);
    init->u.initRequest->maximumRecordSize = odr_intdup(enc_, recordSize);
    auto* id = static_cast<Z_IdAuthentication*>(odr_malloc(enc_, sizeof(Z_IdAuthentication)));
    id->which = Z_IdAuthentication_open;
    id->u.open = odr_strdup(enc_, auth);
    init->u.initRequest->idAuthentication = id;
    ODR_MASK_SET(init->u.initRequest->options, Z_Options_level_1Segmentation);
    return Send(init);
  }
  // Sends bytes as they are (a PDU made by hand).
  bool SendBytes(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  bool Send(Z_APDU* apdu) {
    if (!z_APDU(enc_, &apdu, 0, nullptr)) return false;
    int len = 0;
    char* buf = odr_getbuf(enc_, &len, nullptr);
    const bool ok = send(fd_, buf, static_cast<size_t>(len), MSG_NOSIGNAL) == len;
    odr_reset(enc_);
    return ok;
  }
  // The next APDU, or null after the time-out or when it does not decode.
  Z_APDU* Receive(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const int whole = in_.empty() ? 0 : completeBER(in_.data(), static_cast<int>(in_.size()));
      if (whole > 0) {
        current_.assign(in_.begin(), in_.begin() + whole);
        in_.erase(0, static_cast<size_t>(whole));
        odr_reset(dec_);
        odr_setbuf(dec_, current_.data(), whole, 0);
        Z_APDU* apdu = nullptr;
        return z_APDU(dec_, &apdu, 0, nullptr) ? apdu : nullptr;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return nullptr;
      char buf[65536];
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return nullptr;
      in_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool version3_ = false;
  ODR enc_, dec_;
  std::string in_, current_;
};

// The data of the USMARC field `tag` (indicators and subfields, no terminator), or "".
inline std::string MarcField(const std::string& r, const char* tag) {
  if (r.size() < 24) return "";
  const size_t base = std::stoul(r.substr(12, 5));
  for (size_t at = 24; at + 12 <= base && r[at] != '\x1e'; at += 12) {
    if (r.compare(at, 3, tag) != 0) continue;
    const size_t length = std::stoul(r.substr(at + 3, 4)), start = std::stoul(r.substr(at + 7, 5));
    if (base + start + length > r.size() || length == 0) return "";
    return r.substr(base + start, length - 1);
  }
  return "";
}

// Logs in as `auth`, searches `database` for `pqf` and shows its first record: empty when
// each step was answered as it should be, else the step that was not.
inline std::string SearchAndShowOne(Origin& o, const char* auth, const char* database, const char* pqf) {
  Z_InitResponse* init = o.Init(auth);
  if (init == nullptr || !*init->result) return "Init not accepted";
  Z_APDU* s = o.Search(database, pqf);
  if (s == nullptr || s->which != Z_APDU_searchResponse) return "no Search response";
  if (*s->u.searchResponse->resultCount <= 0) return "no hits";
  Z_APDU* p = o.Present(1, 1);
  if (p == nullptr || p->which != Z_APDU_presentResponse) return "no Present response";
  if (*p->u.presentResponse->numberOfRecordsReturned != 1) return "no record shown";
  return "";
}

}  // namespace kuvztest
