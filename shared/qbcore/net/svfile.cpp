// A file a server keeps, read whole without a database ("cfile:kuvclnt.cfg"), and the
// look-up of keys in the client file text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "shared/qbcore/net/netaccess_internal.h"
#include "shared/qbcore/net/svaccess.h"

namespace {

constexpr int kPiece = 960;              // bytes of one read request
// Checked before each read, so the text can go past this limit by less than one piece.
constexpr uint32_t kMaxFile = 256 * 1024;  // what a client file may hold

struct OpenContext {
  int state = SV_WAITING;
  int32_t handle = 0;
  int32_t size = 0;
};

// Takes the handle and size from the first response record; without one, the handle stays 0 and
// ReadServerFile answers false.
bool OpenResponse(void* user, const CstsMsgHeader* h) {
  OpenContext* c = static_cast<OpenContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (h->msgtype == CSTS_MSG_ERROR) {  // 12: no such file
    c->state = SV_REFUSED;
    return true;
  }
  // Messages without the response bit leave the state waiting.
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  if (FindRespRec(0) == RECORD_FOUND) {
    RESP_ITEM items[] = {{&c->handle, RESP_LONG, 0, 0}, {&c->size, RESP_LONG, 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
  }
  c->state = SV_DONE;
  return true;
}

struct ReadContext {
  int state = SV_WAITING;
  char data[kPiece];
  uint32_t got = 0;
  bool more = false;
};

bool ReadResponse(void* user, const CstsMsgHeader* h) {
  ReadContext* c = static_cast<ReadContext*>(user);
  if (!h) return CstsNoAnswer(&c->state);
  if (!(h->msgtype & CSTS_RESP_BIT)) return true;
  // The server's more-data flag decides whether the caller asks for another piece.
  c->more = (h->flags & CSTS_FLAG_MOREDATA) != 0;
  RespBlock block{c->data, sizeof c->data, 0};
  if (FindRespRec(0) == RECORD_FOUND) {
    RESP_ITEM items[] = {{&block, RESP_BLOCK, 0, 0}, {nullptr, RESP_END, 0, 0}};
    UnpackRespRec(items);
    // Only a stored or cut block counts; any other status counts as nothing received.
    c->got = items[0].status == RESP_STORED || items[0].status == RESP_CUT ? block.size : 0;
  }
  c->state = SV_DONE;
  return true;
}

// Records only the first outcome: done when an answer came, failed when none did.
bool Answered(void* user, const CstsMsgHeader* h) {
  int* state = static_cast<int*>(user);
  if (*state == SV_WAITING) *state = h ? SV_DONE : SV_FAILED;
  return true;
}

}  // namespace

// Opens, reads and closes the file, each step between busy notices. It answers false only when the
// open fails or gives handle 0; reads that stop early still answer true with the text read so far.
bool ReadServerFile(ServerAccess* sa, int connection, const char* tag, std::string* text) {
  text->clear();
  OpenContext open;
  ServerAccessNotifyBusy(BUSY_DATABASE, sa, connection);
  {
    CstsRequest r(CSTS_REQ_FILEOPEN);
    r.Text(kwTAG, tag);
    r.Want({kwFILEHANDLE, kwFILESIZE});
    r.SendAndWait(sa, connection, CSTS_RQ_ERRORS, &open, OpenResponse, &open.state);
  }
  ServerAccessNotifyBusy(BUSY_END, sa, connection);
  if (open.state != SV_DONE || open.handle == 0) return false;

  // A negative size reads nothing, but the file is still closed and true answered.
  const uint32_t size = open.size > 0 ? static_cast<uint32_t>(open.size) : 0;
  ServerAccessNotifyBusy(BUSY_DATABASE, sa, connection);
  // Each request asks for the next bytes at the current length: a 2000-byte file takes 960, 960
  // and 80.
  while (text->size() < size && text->size() < kMaxFile) {
    ReadContext piece;
    const int32_t offset = static_cast<int32_t>(text->size());
    const uint32_t want = std::min<uint32_t>(kPiece, size - static_cast<uint32_t>(text->size()));
    CstsRequest r(CSTS_REQ_FILEREAD);
    r.Number(kwFILEHANDLE, open.handle);
    r.Number(kwSEEKTO, offset);
    r.Number(kwNBYTES, static_cast<int32_t>(want));
    r.Want({kwDATA});
    r.SendAndWait(sa, connection, 0, &piece, ReadResponse, &piece.state);
    if (piece.state != SV_DONE) break;
    // Keeps no more than was asked for, whatever size the answer reports.
    text->append(piece.data, std::min<uint32_t>(piece.got, want));
    // A short piece or a cleared more-data flag ends the reading.
    if (!piece.more || piece.got < want) break;
  }
  ServerAccessNotifyBusy(BUSY_END, sa, connection);

  // The close is sent after every open that gave a handle; its outcome is not checked.
  int closed = SV_WAITING;
  ServerAccessNotifyBusy(BUSY_CLOSE, sa, connection);
  {
    CstsRequest r(CSTS_REQ_FILECLOSE);
    r.Number(kwFILEHANDLE, open.handle);
    r.SendAndWait(sa, connection, 0, &closed, Answered, &closed);
  }
  ServerAccessNotifyBusy(BUSY_END, sa, connection);
  return true;
}

bool LookupClientFileKey(const std::string& text, const char* key, std::string* value) {
  const size_t keyLen = std::strlen(key);
  size_t i = 0;
  while (i < text.size()) {
    // One line: to a line feed or carriage return, or 80 characters.
    size_t end = i;
    while (end < text.size() && end - i < 80 && text[end] != '\n' && text[end] != '\r') ++end;
    std::string line = text.substr(i, end - i);
    i = end;
    if (i < text.size() && (text[i] == '\n' || text[i] == '\r')) ++i;

    size_t p = 0;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (line.compare(p, 2, "/*") == 0) continue;
    const size_t k = p;
    while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != '=') ++p;
    const std::string name = line.substr(k, p - k);
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    if (p >= line.size() || line[p] != '=') continue;
    if (name.size() != keyLen || name != key) continue;
    ++p;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    size_t stop = line.find("/*", p);
    if (stop == std::string::npos) stop = line.size();
    while (stop > p && (line[stop - 1] == ' ' || line[stop - 1] == '\t')) --stop;
    *value = line.substr(p, stop - p);
    return true;
  }
  return false;
}

// Accepts prefix/2/host/port: a prefix of at most 9 characters, transport 2, a host of 1 to 63
// characters and a port of 1 to 63 digits, such as "net/2/server/1234".
bool ValidServerAddress(const char* address) {
  if (!address) return false;
  const char* s1 = std::strchr(address, '/');
  const char* s2 = s1 ? std::strchr(s1 + 1, '/') : nullptr;
  if (!s2) return false;
  const char* s3 = std::strchr(s2 + 1, '/');
  if (!s3) return false;
  if (s1 - address > 9 || s3 - (s2 + 1) > 63 || s3 == s2 + 1 || std::strlen(s3 + 1) > 63) return false;
  if (s2 - s1 != 2 || s1[1] != '2') return false;  // transport 2, TCP/IP, is the only one
  for (const char* p = s3 + 1; *p; ++p)
    if (*p < '0' || *p > '9') return false;
  return s3[1] != '\0';
}
