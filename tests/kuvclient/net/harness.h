// Test harness of the server access: kuvserver processes on free ports, a recording event
// handler, and a fixture that creates the network server access over given servers.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/errtrap.h"
#include "lib/base/object.h"
#include "lib/db/vdb.h"
#include "lib/util/array.h"
#include "lib/util/config.h"
#include "lib/util/scroller.h"
#include "kuvclient/net/ndb.h"
#include "kuvclient/net/svaccess.h"
#include "lib/ipc/ipc.h"
#include "tests/support/process.h"

namespace nettest {

using namespace std::chrono_literals;

// Ends an object a test made in a memory handle: takes back every activation, destroys the
// object and frees its handle.
template <typename T>
void EndObject(T* object, mmHandle handle) {
  while (object->ActivateCount > 0) object->DeActivate();
  object->Destroy();
  mmUnlock(handle);
  mmFree(handle);
}

// A kuvserver process with its configuration, on a free port (or the one given), with a
// request log.
class KuvServer {
 public:
  KuvServer(kuvztest::TempDir& dir, const std::string& name, const std::string& config, int port = 0)
      : dir_(dir), name_(name) {
    port_ = port != 0 ? port : kuvztest::FreeTcpPort();
    kuvztest::WriteFile(dir / (name + ".cfg"), config);
    chmod((dir / (name + ".cfg")).c_str(), 0600);  // it may hold passwords: the server demands so
    child_ = std::make_unique<kuvztest::Child>(std::vector<std::string>{
        kuvztest::ProgramPath("kuvserver"), "-c", dir / (name + ".cfg"), "-p", std::to_string(port_), "-l",
        dir / (name + ".log")});
    up_ = kuvztest::WaitForPort(port_, 10s);
    EXPECT_TRUE(up_) << child_->Stderr();
  }
  std::string address() const { return "/2/127.0.0.1/" + std::to_string(port_); }
  int port() const { return port_; }
  std::string Log() const { return kuvztest::ReadFile(dir_ / (name_ + ".log")); }
  // Lines of the request log that contain `what`.
  int Count(const std::string& what) const {
    const std::string log = Log();
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  }
  void Kill() { child_.reset(); }

 private:
  kuvztest::TempDir& dir_;
  std::string name_;
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<kuvztest::Child> child_;
};

// An event handler that records what it is told and answers from queues.
class RecordingHandler : public EventHandler {
 public:
  struct Credentials {
    int result;  // 0: go on with them
    std::string user, password;
  };
  struct Error {
    std::string server;
    uint32_t id;
    bool isError;
    int code;
    std::string user, dev;
  };

  int Activate() override { return ++ActivateCount; }
  int DeActivate() override { return --ActivateCount; }
  int Destroy() override {
    CoreObjectEnd(this);
    return 0;
  }
  int Login(const char* server, int kind, const ServerInfo*) override {
    logins.push_back({server, kind});
    if (credentials.empty()) return 1;
    Credentials c = credentials.front();
    credentials.pop_front();
    std::snprintf(user, sizeof user, "%s", c.user.c_str());
    std::snprintf(password, sizeof password, "%s", c.password.c_str());
    return c.result;
  }
  void Message(const char* server, const char* text) override { messages.push_back(std::string(server) + ": " + text); }
  void DxpError(const char* server, const char*, const char*, uint32_t id, bool isError, int code, const char* um,
                const char* dm) override {
    errors.push_back({server, id, isError, code, um, dm});
  }
  void CstsError(const char*, int code, const CstsMsgHeader*) override { protocol.push_back(code); }
  bool NotResponding(const char* server, const char*, const char*, bool mayWait) override {
    notResponding.push_back({server, mayWait});
    if (waitAnswers.empty()) return true;
    const bool giveUp = waitAnswers.front();
    waitAnswers.pop_front();
    return giveUp;
  }
  void Busy(int kind, const char*, const char*, const char*) override { busy.push_back(kind); }

  std::deque<Credentials> credentials;
  std::deque<bool> waitAnswers;  // NotResponding: true gives up (also when empty)
  std::vector<std::pair<std::string, int>> logins;
  std::vector<std::string> messages;
  std::vector<Error> errors;
  std::vector<int> protocol;
  std::vector<std::pair<std::string, bool>> notResponding;
  std::vector<int> busy;
};

// The item of an active database's information as text ("<absent>" when it has none).
inline std::string DbItem(VDB* db, const char* tag) {
  const char* v = ConfigGetItem(db->DI, tag);
  return v ? v : "<absent>";
}
// Destroys a database (not active) and frees its handle.
inline void DropDatabase(mmHandle db) {
  if (db == mmHNULL) return;
  static_cast<VDB*>(mmLock(db))->Destroy();
  mmFree(db);
}

// The terms of a scroller's items, as its GetKeys gives them; they must be as many as its Count.
inline std::vector<std::string> ScrollerTerms(Scroller* s) {
  std::vector<std::string> out;
  const int32_t n = s->Count();
  Array keys;
  ArrayPtrCreate(&keys, cSCROLL_ITEM, mmHNULL, 0);
  ArrayActivate(&keys);
  const int32_t got = s->GetKeys(&keys);
  for (int32_t i = 0; i < got; i++) out.emplace_back(static_cast<const char*>(ArrayOf(&keys, static_cast<uint32_t>(i))));
  ArrayDeActivate(&keys);
  ArrayDestroy(&keys, 0);
  EXPECT_EQ(got, n);
  return out;
}

// Creates the server access over the given server addresses with a recording handler.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static bool started = false;
    if (!started) {
      started = true;
      IPC_Init("*kuvclnt.cfg", "nettest", nullptr, nullptr);
    }
    ClearError();
    handlerHandle_ = CoreObjectCreate<RecordingHandler>(1);
    handler = static_cast<RecordingHandler*>(mmLock(handlerHandle_));
    handler->self = handlerHandle_;
    RegisterEventHandler(handlerHandle_);
  }
  void TearDown() override {
    if (list_ != nullptr) EndObject(list_, listHandle_);
    list_ = nullptr;
    CloseAccess();
    RegisterEventHandler(mmHNULL);
    handler->Destroy();
    mmUnlock(handlerHandle_);
    mmFree(handlerHandle_);
    ClearError();
  }

  // The client configuration items and the log given to the server access; the servers
  // (none: those of the IPC configuration).
  ServerAccess* Open(const std::vector<std::string>& servers, const std::vector<std::pair<std::string, std::string>>& items = {},
                     FILE* log = nullptr) {
    mmHandle cfgHandle = ConfigCreate();
    Config* cfg = static_cast<Config*>(mmLock(cfgHandle));
    ConfigActivate(cfg);
    for (const auto& [tag, value] : items) ConfigStoreItem(cfg, tag.c_str(), value.c_str(), value.size() + 1);
    ConfigDeActivate(cfg);
    mmUnlock(cfgHandle);
    mmHandle h = NetServerAccessCreate(log, cfgHandle, "");
    cfg = static_cast<Config*>(mmLock(cfgHandle));
    ConfigDestroy(cfg);
    mmUnlock(cfgHandle);
    mmFree(cfgHandle);
    sa = ServerAccessLock(h);
    if (servers.empty()) return sa;  // none given: the access finds them in the configuration
    std::vector<std::array<char, SA_NAMESIZE>> names(servers.size());
    for (size_t i = 0; i < servers.size(); ++i) std::snprintf(names[i].data(), SA_NAMESIZE, "%s", servers[i].c_str());
    sa->SetServerList(reinterpret_cast<const char(*)[SA_NAMESIZE]>(names.data()), static_cast<int>(servers.size()));
    return sa;
  }
  // The net database list of the server on `port` (through `Open`), active and refreshed;
  // ended with the test.
  DBList* OpenList(int port) {
    Open({"/2/127.0.0.1/" + std::to_string(port)});
    listHandle_ = NetDBListCreate(mmHNULL);
    list_ = static_cast<DBList*>(mmLock(listHandle_));
    list_->Activate();
    EXPECT_TRUE(list_->Refresh()) << LastErrorMsg();
    return list_;
  }
  void CloseAccess() {
    if (!sa) return;
    const mmHandle h = sa->self;
    ServerAccessUnlock(sa);
    sa = nullptr;
    ServerAccessDestroy(h);
  }

  kuvztest::TempDir dir;
  RecordingHandler* handler = nullptr;
  ServerAccess* sa = nullptr;

 private:
  mmHandle handlerHandle_ = mmHNULL;
  mmHandle listHandle_ = mmHNULL;
  DBList* list_ = nullptr;
};

}  // namespace nettest
