// Fuzz target: any bytes as a request to the stand-in server. The body parser sees them
// whole; then they go, as one message, through the service (parse, handler, faults) of a
// server with a login, a file and a database configured, and a database holding only a
// thesaurus, contents, help and graphics that is open as handle 1.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "kuvserver/service.h"

using namespace kuvserver;

namespace {

// The reference files of the database THES, written once into a fresh directory.
std::string ReferenceDirectory() {
  char dir[] = "/tmp/kuvserver-fuzz-XXXXXX";
  if (!mkdtemp(dir)) return ".";
  const std::pair<const char*, const char*> files[] = {
      {"thes.ths",
       "name = Fuzz\n[term Alpha beta]\ntree = A\nsubheading = hi\nscope = \"A scope text.\"\n"
       "[term Beta]\ntree = A.1\nrelated = Alpha beta\n[term Gamma alpha]\ntree = A.2\nexplode = 1\n"
       "[subheading hi]\ntype = PA\nname = History\nfile = t:hi\ntext = \"History text\"\n"},
      {"thes.toc", "[level 1]\nsingular = Part\n[entry 0]\ntext = One\n[entry 0.0]\ntext = Rec\nrecord = 3\n[entry 1]\n"},
      {"thes.hlp", "[topic Intro]\ntype = T\ntag = h:intro\ntext = hello\n[topic Use]\ntag = h:use\n"
                   "[keyword use]\ntopic = Use\n"},
      {"thes.gra", "[graphic g1]\ntag = g:1\ntext = picture\n"},
  };
  for (const auto& [name, text] : files) std::ofstream(std::string(dir) + "/" + name) << text;
  return dir;
}

void RemoveReferenceDirectory(const std::string& dir) {
  for (const char* name : {"thes.ths", "thes.toc", "thes.hlp", "thes.gra"}) unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

Session& TheSession() {
  static Session session;
  return session;
}

Service& TheService() {
  static std::unique_ptr<Service> service = [] {
    const std::string dir = ReferenceDirectory();
    ServerConfig cfg;
    ParseServerConfig(
        "login_mode = 0\nfault = type=10099 malformed=tag\n"
        "[file cfile:kuvclnt.cfg]\ntext = \"server_addr1 = /2/127.0.0.1/7001\"\n"
        "[database MEDL]\nname = Medline\n"
        "[database THES]\nthesaurus = thes.ths\ntoc = thes.toc\nhelp = thes.hlp\ngraphics = thes.gra\n",
        dir, &cfg);
    auto s = std::make_unique<Service>(cfg);
    s->Start({});  // the reference files are read whole: the directory can go
    RemoveReferenceDirectory(dir);
    return s;
  }();
  return *service;
}

// Opens THES as handle 1 again whenever an input closed it.
void OpenReferenceDatabase(Service& service) {
  Session& session = TheSession();
  session.number = 1;
  if (session.databases.count(1)) return;
  session.databases.clear();
  session.next_database = 1;
  std::string open(kHeaderLength, '\0');
  open += "DBID=THES;>DBHANDLE";
  Header h;
  h.length = static_cast<uint16_t>(open.size());
  h.type = 263;
  h.id = 1;
  EncodeHeader(h, reinterpret_cast<uint8_t*>(open.data()));
  uint32_t cancel = 0;
  service.Serve(session, reinterpret_cast<const uint8_t*>(open.data()), open.size(), &cancel);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RequestBody body;
  ParseRequestBody(std::string_view(reinterpret_cast<const char*>(data), size), &body);

  if (size < kHeaderLength || size > kMaxMessage) return 0;
  std::string message(reinterpret_cast<const char*>(data), size);
  Header h = DecodeHeader(reinterpret_cast<const uint8_t*>(message.data()));
  h.length = static_cast<uint16_t>(size);
  h.type &= static_cast<uint16_t>(~kResponseBit);
  EncodeHeader(h, reinterpret_cast<uint8_t*>(message.data()));
  Service& service = TheService();
  OpenReferenceDatabase(service);
  uint32_t cancel = 0;
  service.Serve(TheSession(), reinterpret_cast<const uint8_t*>(message.data()), message.size(), &cancel);
  return 0;
}
