// A CSTS proxy of the tests' own, in front of a KUV server on a loopback port: it passes
// what the client sends as it comes, and the server's messages one whole message at a
// time, spoiling those a rule names. A rule matches a message by its type (a response is
// its request's type with 0x8000) and fires once: `before` is sent in front of the message,
// and with `pass` >= 0 only that many of its bytes go on, after which nothing more of the
// server's reaches the client while the connection stays open (a server that stops half
// way through an answer).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kuvztest {

class CstsProxy {
 public:
  struct Rule {
    uint16_t type;
    std::string before;
    int pass = -1;
  };

  CstsProxy(int upstreamPort, std::vector<Rule> rules) : upstream_(upstreamPort), rules_(std::move(rules)) {
    fired_.assign(rules_.size(), false);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = Loopback(0);
    socklen_t len = sizeof a;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 8) == 0 &&
        getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~CstsProxy() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  CstsProxy(const CstsProxy&) = delete;
  CstsProxy& operator=(const CstsProxy&) = delete;
  int port() const { return port_; }

  // An error message (type 1) for request `id`: error code `code`, with a user message.
  static std::string ErrorMessage(uint32_t id, int code, const std::string& text) {
    return Message(1, id, "EC='" + std::to_string(code) + "';UM='" + text + "';DM='';");
  }
  // A message of `type` (a response: its request's type with 0x8000) for request `id`.
  static std::string Message(uint16_t type, uint32_t id, const std::string& body) {
    std::string m;
    auto word = [&m](uint16_t v) {
      m.push_back(static_cast<char>(v >> 8));
      m.push_back(static_cast<char>(v & 0xFF));
    };
    word(0xABCD);
    word(static_cast<uint16_t>(14 + body.size()));
    word(3);
    word(type);
    word(static_cast<uint16_t>(id >> 16));
    word(static_cast<uint16_t>(id & 0xFFFF));
    word(0);
    return m + body;
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  struct Pair {
    int client = -1, server = -1;
    std::string fromServer;  // bytes of a message not yet whole
    bool held = false;       // a rule stopped the server's bytes
  };

  static void SendAll(int fd, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<size_t>(n);
    }
  }

  // Passes the whole messages of the server's bytes, by the rules.
  void Forward(Pair& p) {
    while (!p.held && p.fromServer.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(p.fromServer.data());
      const size_t length = static_cast<size_t>(b[2] << 8 | b[3]);
      if (length < 8 || p.fromServer.size() < length) return;
      const uint16_t type = static_cast<uint16_t>(b[6] << 8 | b[7]);
      std::string message = p.fromServer.substr(0, length);
      p.fromServer.erase(0, length);
      std::lock_guard<std::mutex> l(mutex_);
      for (size_t i = 0; i < rules_.size(); ++i) {
        if (fired_[i] || rules_[i].type != type) continue;
        fired_[i] = true;
        SendAll(p.client, rules_[i].before);
        if (rules_[i].pass >= 0) {
          message.resize(std::min(message.size(), static_cast<size_t>(rules_[i].pass)));
          p.held = true;
        }
        break;
      }
      SendAll(p.client, message);
    }
  }

  void Run() {
    std::vector<Pair> pairs;
    char buffer[4096];
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      const size_t polled = pairs.size();
      for (size_t k = 0; k < polled; ++k) {
        Pair& p = pairs[k];
        bool ended = false;
        if (fds[1 + 2 * k].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = read(p.client, buffer, sizeof buffer);
          if (n <= 0) ended = true;
          else SendAll(p.server, std::string(buffer, static_cast<size_t>(n)));
        }
        if (!ended && (fds[2 + 2 * k].revents & (POLLIN | POLLHUP | POLLERR))) {
          const ssize_t n = read(p.server, buffer, sizeof buffer);
          if (n <= 0 && !p.held) ended = true;
          if (n <= 0 && p.held) {  // the client's side stays open, held
            close(p.server);
            p.server = -1;
          }
          if (n > 0 && !p.held) {
            p.fromServer.append(buffer, static_cast<size_t>(n));
            Forward(p);
          }
        }
        if (ended) {
          close(p.client);
          if (p.server >= 0) close(p.server);
          p.client = -1;
        }
      }
      // Closed pairs go after the pass, so that the poll entries kept their places meanwhile.
      std::vector<Pair> open;
      for (const Pair& p : pairs)
        if (p.client >= 0) open.push_back(p);
      pairs.swap(open);
      if (fds[0].revents & POLLIN) {
        Pair p;
        p.client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        p.server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Loopback(upstream_);
        if (p.client >= 0 && connect(p.server, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
          pairs.push_back(p);
        } else {
          if (p.client >= 0) close(p.client);
          close(p.server);
        }
      }
    }
    for (const Pair& p : pairs) {
      close(p.client);
      if (p.server >= 0) close(p.server);
    }
  }

  int upstream_;
  std::vector<Rule> rules_;
  std::vector<bool> fired_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
};

}  // namespace kuvztest
