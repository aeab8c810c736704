// A file a server keeps, read whole as a remote file without a database
// ("cfile:kuvclnt.cfg"), and the look-up of keys in the client file text.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "kuvclient/net/netaccess_internal.h"
#include "kuvclient/net/nqbfile.h"
#include "kuvclient/net/svaccess.h"

namespace {

constexpr uint32_t kMaxFile = 256 * 1024;  // what a client file may hold

}  // namespace

bool ReadServerFile(ServerAccess* sa, int connection, const char* tag, std::string* text) {
  text->clear();
  const mmHandle handle = NetQBFileNoDBCreate(sa->self, connection, tag);
  if (handle == mmHNULL) return false;
  QBFile* file = static_cast<QBFile*>(mmLock(handle));
  const bool opened = file->Open();
  if (opened) {
    text->resize(std::min(file->Size(), kMaxFile));
    text->resize(NetQBFileReadWhole(file, text->data(), static_cast<uint32_t>(text->size())));
    file->Close();
  }
  file->Destroy();
  mmFree(handle);
  return opened;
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

bool ValidServerAddress(const char* address, bool* portOutOfRange) {
  if (!address) return false;
  const char* s1 = std::strchr(address, '/');
  const char* s2 = s1 ? std::strchr(s1 + 1, '/') : nullptr;
  if (!s2) return false;
  const char* s3 = std::strchr(s2 + 1, '/');
  if (!s3) return false;
  if (s1 - address > 9 || s3 - (s2 + 1) > 63 || s3 == s2 + 1 || std::strlen(s3 + 1) > 63) return false;
  if (s2 - s1 != 2 || s1[1] != '2') return false;  // transport 2, TCP/IP, is the only one
  // The port: decimal, 1 to 65535 (NW_Call refuses any other).
  long port = 0;
  for (const char* p = s3 + 1; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    port = std::min(port * 10 + (*p - '0'), 65536L);
  }
  if (s3[1] == '\0') return false;
  if (port < 1 || port > 65535) {
    if (portOutOfRange != nullptr) *portOutOfRange = true;
    return false;
  }
  return true;
}
