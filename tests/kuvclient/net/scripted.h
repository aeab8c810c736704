// A scripted CSTS peer for tests of the net objects: it listens on a free loopback port,
// reads whole requests, keeps them (type, id, pairs, wanted list), and answers each with the
// messages the test's script returns. Message builders write responses, progress and error
// messages byte by byte, so that a test can send exactly the (good or broken) data it means.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace nettest {

struct ScriptRequest {
  uint16_t type = 0;
  uint32_t id = 0;
  std::vector<std::pair<std::string, std::string>> pairs;  // values unquoted
  std::vector<std::string> wanted;
  std::string Get(const std::string& key) const {
    for (const auto& [k, v] : pairs)
      if (k == key) return v;
    return "";
  }
  bool Has(const std::string& key) const {
    for (const auto& [k, v] : pairs)
      if (k == key) return true;
    return false;
  }
  bool Wants(const std::string& key) const {
    for (const auto& w : wanted)
      if (w == key) return true;
    return false;
  }
};

// Items of a response record.
namespace item {
inline std::string Num(int32_t v) {
  std::string s;
  if (v >= 0 && v <= 239) return std::string(1, static_cast<char>(v));
  s.push_back(static_cast<char>(242));
  for (int i = 3; i >= 0; i--) s.push_back(static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF));
  return s;
}
inline std::string Text(const std::string& t) { return std::string(1, static_cast<char>(243)) + t + std::string(1, '\0'); }
inline std::string Raw(const std::string& b) {
  std::string s(1, static_cast<char>(244));
  s.push_back(static_cast<char>(b.size() >> 8));
  s.push_back(static_cast<char>(b.size() & 0xFF));
  return s + b;
}
inline std::string Absent() { return std::string(1, static_cast<char>(253)); }
}  // namespace item

inline void PutWord(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v >> 8));
  s->push_back(static_cast<char>(v & 0xFF));
}

inline std::string Header(uint16_t length, uint16_t type, uint32_t id, uint16_t flags) {
  std::string h;
  PutWord(&h, 0xABCD);
  PutWord(&h, length);
  PutWord(&h, 3);
  PutWord(&h, type);
  PutWord(&h, static_cast<uint16_t>(id >> 16));
  PutWord(&h, static_cast<uint16_t>(id & 0xFFFF));
  PutWord(&h, flags);
  return h;
}

// A response to request `type` with `id`: each record the concatenated items.
inline std::string Response(uint16_t type, uint32_t id, uint16_t flags, const std::vector<std::string>& records) {
  std::string body;
  PutWord(&body, static_cast<uint16_t>(records.size()));
  for (const std::string& r : records) {
    PutWord(&body, static_cast<uint16_t>(r.size()));
    body += r;
    PutWord(&body, static_cast<uint16_t>(r.size()));
  }
  return Header(static_cast<uint16_t>(14 + body.size()), static_cast<uint16_t>(type | 0x8000), id, flags) + body;
}

// A text message (error 1, warning 2, progress 275) for request `id`.
inline std::string TextMessage(uint16_t type, uint32_t id, const std::string& text) {
  return Header(static_cast<uint16_t>(14 + text.size()), type, id, 0) + text;
}

// The answer to the server information request (256) of a server of that PREFIX and
// VERSION: no login, type 0, the other items "S" and their name.
inline std::string ServerInfoAnswer(const ScriptRequest& r, const std::string& prefix, int32_t version) {
  std::string rec;
  for (const std::string& w : r.wanted) {
    if (w == "PREFIX") rec += item::Text(prefix);
    else if (w == "VERSION") rec += item::Num(version);
    else if (w == "SERVERTYPE" || w == "LOGINREQ") rec += item::Num(0);
    else rec += item::Text("S" + w);
  }
  return Response(256, r.id, 0, {rec});
}

using Script = std::function<std::vector<std::string>(const ScriptRequest&)>;
// A script answer of this one message closes the connection instead.
inline const std::string kHangUp = "hang up";
// A script answer that ends with this sends the messages before it again and again, as a
// server whose answer never ends, until the client closes (or 20 s have passed: then the
// connection is closed). Nothing else is served meanwhile.
inline const std::string kRepeat = "repeat";

class ScriptedServer {
 public:
  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    port_ = kuvztest::FreeTcpPort();
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    thread_ = std::thread([this] { Run(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  std::string address() const { return "/2/127.0.0.1/" + std::to_string(port_); }
  std::vector<ScriptRequest> Requests() {
    std::lock_guard<std::mutex> l(mutex_);
    return requests_;
  }
  std::vector<ScriptRequest> Requests(uint16_t type) {
    std::vector<ScriptRequest> out;
    for (const auto& r : Requests())
      if (r.type == type) out.push_back(r);
    return out;
  }

 private:
  static ScriptRequest Parse(uint16_t type, uint32_t id, const std::string& body) {
    ScriptRequest r;
    r.type = type;
    r.id = id;
    size_t i = 0;
    bool wantedList = false;
    while (i < body.size()) {
      if (body[i] == '>') {
        wantedList = true;
        ++i;
        continue;
      }
      if (wantedList) {
        size_t end = body.find(';', i);
        if (end == std::string::npos) end = body.size();
        r.wanted.push_back(body.substr(i, end - i));
        i = end + 1;
        continue;
      }
      size_t eq = body.find('=', i);
      if (eq == std::string::npos) break;
      std::string key = body.substr(i, eq - i), value;
      i = eq + 1;
      if (i < body.size() && body[i] == '\'') {
        ++i;
        while (i < body.size()) {
          if (body[i] == '\'') {
            if (i + 1 < body.size() && body[i + 1] == '\'') {
              value.push_back('\'');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          value.push_back(body[i++]);
        }
      }
      while (i < body.size() && body[i] != ';' && body[i] != '>') value.push_back(body[i++]);
      if (i < body.size() && body[i] == ';') ++i;
      r.pairs.emplace_back(key, value);
    }
    return r;
  }

  static bool ReadAll(int fd, char* p, size_t n) {
    while (n > 0) {
      const ssize_t got = read(fd, p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  void Run() {
    std::vector<int> clients;
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (int c : clients) fds.push_back({c, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) clients.push_back(accept(listener_, nullptr, nullptr));
      for (size_t k = 1; k < fds.size(); k++) {
        if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
        const int fd = fds[k].fd;
        unsigned char h[14];
        if (!ReadAll(fd, reinterpret_cast<char*>(h), 14)) {
          close(fd);
          clients.erase(std::find(clients.begin(), clients.end(), fd));
          break;
        }
        const uint16_t length = static_cast<uint16_t>(h[2] << 8 | h[3]);
        const uint16_t type = static_cast<uint16_t>(h[6] << 8 | h[7]);
        const uint32_t id = static_cast<uint32_t>(h[8]) << 24 | h[9] << 16 | h[10] << 8 | h[11];
        std::string body(length > 14 ? length - 14 : 0, '\0');
        if (!body.empty() && !ReadAll(fd, body.data(), body.size())) continue;
        const size_t zero = body.find('\0');
        if (zero != std::string::npos) body.resize(zero);
        ScriptRequest r = Parse(type, id, body);
        {
          std::lock_guard<std::mutex> l(mutex_);
          requests_.push_back(r);
        }
        if (type == 3) continue;  // a cancel has no answer
        const std::vector<std::string> answer = script_(r);
        if (answer.size() == 1 && answer[0] == kHangUp) {
          close(fd);
          clients.erase(std::find(clients.begin(), clients.end(), fd));
          break;
        }
        if (!answer.empty() && answer.back() == kRepeat) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
          bool open = true;
          while (open && !stop_ && std::chrono::steady_clock::now() < until)
            for (size_t m = 0; open && m + 1 < answer.size(); ++m)
              open = send(fd, answer[m].data(), answer[m].size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer[m].size());
          close(fd);
          clients.erase(std::find(clients.begin(), clients.end(), fd));
          break;
        }
        for (const std::string& m : answer) (void)!write(fd, m.data(), m.size());
      }
    }
    for (int c : clients) close(c);
  }

  Script script_;
  int port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<ScriptRequest> requests_;
};

}  // namespace nettest
