// Sockets and scheduling of the stand-in server.
#include "kuvserver/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <unordered_map>
#include <vector>

namespace kuvserver {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxInFlight = 3;     // requests answered at once per connection
constexpr size_t kMaxWaiting = 16;     // whole requests held before reading stops
constexpr size_t kMaxOutput = 1 << 20;  // unsent bytes before a client counts as gone

struct Connection {
  int fd = -1;
  Session session;
  std::string in;
  std::string out;
  std::deque<std::string> waiting;  // whole requests not yet started
  bool closing = false;             // close once `out` is sent
  bool dead = false;                // close now
  bool requested = false;           // a whole request came
  // When the connection is closed unless it has logged in (without logins: sent a request).
  Clock::time_point login_due = Clock::time_point::max();
};

// The rest of one request's answer.
struct Plan {
  Connection* conn;
  uint32_t id;
  std::deque<Step> steps;
  Clock::time_point due;
};

void CloseQuietly(int fd) {
  if (fd >= 0) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
}

// Waits like poll() on the loop's list of wanted descriptors, in epoll_wait over one epoll
// set kept in step with that list. The shared listening socket is in the set with
// EPOLLEXCLUSIVE, so that a new connection wakes one of the workers waiting for it, not
// all of them (poll wakes every poller; so does poll on an epoll descriptor).
class Readiness {
 public:
  explicit Readiness(int exclusive) : exclusive_(exclusive) {}
  ~Readiness() {
    if (epoll_ >= 0) close(epoll_);
  }
  Readiness(const Readiness&) = delete;
  Readiness& operator=(const Readiness&) = delete;

  // Sets each entry's revents as poll() would (entries with fd -1 are not waited on) and
  // answers the number of entries ready, or -1 with errno and *call naming what failed.
  int Wait(std::vector<pollfd>& fds, int timeout, const char** call) {
    if (epoll_ < 0 && (epoll_ = epoll_create1(EPOLL_CLOEXEC)) < 0) {
      *call = "epoll_create1";
      return -1;
    }
    ++turn_;
    for (size_t i = 0; i < fds.size(); ++i) {
      fds[i].revents = 0;
      if (fds[i].fd < 0) continue;
      uint32_t events = 0;
      if (fds[i].events & POLLIN) events |= EPOLLIN;
      if (fds[i].events & POLLOUT) events |= EPOLLOUT;
      if (fds[i].fd == exclusive_) events |= EPOLLEXCLUSIVE;
      auto [it, added] = set_.try_emplace(fds[i].fd, Entry{events, i, turn_});
      Entry& e = it->second;
      e.index = i;
      e.turn = turn_;
      if (!added && e.events == events) continue;
      // An exclusive entry cannot be modified: it is deleted and added again.
      const bool replace = !added && ((e.events | events) & EPOLLEXCLUSIVE);
      if (replace && !Control(EPOLL_CTL_DEL, fds[i].fd, 0, call)) return -1;
      if (!Control(added || replace ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fds[i].fd, events, call)) return -1;
      e.events = events;
    }
    for (auto it = set_.begin(); it != set_.end();) {
      if (it->second.turn == turn_) {
        ++it;
        continue;
      }
      if (!Control(EPOLL_CTL_DEL, it->first, 0, call)) return -1;
      it = set_.erase(it);
    }
    ready_.resize(std::max<size_t>(set_.size(), 1));
    const int n = epoll_wait(epoll_, ready_.data(), static_cast<int>(ready_.size()), timeout);
    if (n < 0) {
      *call = "epoll_wait";
      return -1;
    }
    for (int k = 0; k < n; ++k) {
      const auto it = set_.find(ready_[static_cast<size_t>(k)].data.fd);
      if (it == set_.end()) continue;
      const uint32_t got = ready_[static_cast<size_t>(k)].events;
      short& re = fds[it->second.index].revents;
      if (got & EPOLLIN) re |= POLLIN;
      if (got & EPOLLOUT) re |= POLLOUT;
      if (got & EPOLLHUP) re |= POLLHUP;
      if (got & EPOLLERR) re |= POLLERR;
    }
    return n;
  }

  // Takes `fd` out of the set before it is closed, so that a new descriptor given the same
  // number is added afresh.
  void Forget(int fd) {
    if (set_.erase(fd) && epoll_ >= 0) epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }

 private:
  struct Entry {
    uint32_t events;  // as in the set
    size_t index;     // in this turn's list
    unsigned turn;    // the last turn that wanted it
  };

  bool Control(int op, int fd, uint32_t events, const char** call) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    if (epoll_ctl(epoll_, op, fd, &ev) == 0) return true;
    *call = "epoll_ctl";
    return false;
  }

  const int exclusive_;
  int epoll_ = -1;
  unsigned turn_ = 0;
  std::unordered_map<int, Entry> set_;
  std::vector<epoll_event> ready_;
};

}  // namespace

struct NetServer::Impl {
  int listener = -1;
  int wake[2] = {-1, -1};  // self-pipe for Stop
  std::list<std::unique_ptr<Connection>> connections;
  std::list<Plan> plans;
  int next_number = 1;
  std::atomic<int>* shared_numbers = nullptr;  // set in a worker of several
};

NetServer::NetServer(Service& service) : impl_(new Impl), service_(service) {
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

NetServer::~NetServer() {
  for (auto& c : impl_->connections) CloseQuietly(c->fd);
  CloseQuietly(impl_->listener);
  if (impl_->wake[0] >= 0) close(impl_->wake[0]);
  if (impl_->wake[1] >= 0) close(impl_->wake[1]);
  delete impl_;
}

void NetServer::Stop() {
  if (impl_->wake[1] >= 0) {
    const char c = 'S';
    [[maybe_unused]] ssize_t n = write(impl_->wake[1], &c, 1);
  }
}

std::string NetServer::BecomeWorker(std::atomic<int>* numbers) {
  if (impl_->wake[0] >= 0) close(impl_->wake[0]);
  if (impl_->wake[1] >= 0) close(impl_->wake[1]);
  if (pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    impl_->wake[0] = impl_->wake[1] = -1;
    return std::string("pipe: ") + std::strerror(errno);
  }
  impl_->shared_numbers = numbers;
  return {};
}

std::string NetServer::Listen() {
  const ServerConfig& cfg = service_.config();
  if (cfg.port < 0) return "no port configured (item port or option -p)";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port_text = std::to_string(cfg.port);
  const int rc = getaddrinfo(cfg.address.empty() ? nullptr : cfg.address.c_str(), port_text.c_str(), &hints, &found);
  if (rc != 0) return "address " + cfg.address + ": " + gai_strerror(rc);
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(found, freeaddrinfo);

  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  const int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) {
    const std::string err = std::strerror(errno);
    close(fd);
    return cfg.address + ":" + port_text + ": " + err;
  }
  if (listen(fd, 16) != 0) {
    const std::string err = std::strerror(errno);
    close(fd);
    return "listen: " + err;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  port_ = ntohs(bound.sin_port);
  impl_->listener = fd;
  return {};
}

void NetServer::Run() {
  Impl& s = *impl_;
  std::vector<pollfd> fds;
  std::vector<Connection*> polled;
  Readiness readiness(s.listener);

  auto in_flight = [&](const Connection* c) {
    size_t n = 0;
    for (const Plan& p : s.plans)
      if (p.conn == c) ++n;
    return n;
  };
  auto start_waiting = [&](Connection* c, Clock::time_point now) {
    while (!c->closing && !c->dead && !c->waiting.empty() && in_flight(c) < kMaxInFlight) {
      std::string message = std::move(c->waiting.front());
      c->waiting.pop_front();
      uint32_t cancel = 0;
      std::vector<Step> steps = service_.Serve(c->session, reinterpret_cast<const uint8_t*>(message.data()),
                                               message.size(), &cancel);
      if (steps.empty()) continue;
      Plan plan{c, DecodeHeader(reinterpret_cast<const uint8_t*>(message.data())).id, {}, {}};
      plan.due = now + std::chrono::milliseconds(steps.front().delay_ms);
      for (Step& st : steps) plan.steps.push_back(std::move(st));
      s.plans.push_back(std::move(plan));
    }
  };
  // Takes the whole messages out of a connection's input.
  auto take_messages = [&](Connection* c) {
    while (c->in.size() >= kHeaderLength && !c->dead) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(c->in.data());
      const Header h = DecodeHeader(p);
      std::string why = GetBE16(p) != kMagic ? "bad magic" : CheckRequestHeader(h);
      if (!why.empty()) {
        service_.LogRefused(c->session, why);
        std::fprintf(stderr, "kuvserver: connection %d: %s; closing it\n", c->session.number, why.c_str());
        c->dead = true;
        return;
      }
      if (c->in.size() < h.length) return;
      std::string message = c->in.substr(0, h.length);
      c->in.erase(0, h.length);
      c->requested = true;
      if (h.type == kTypeCancel) {
        uint32_t id = 0;
        service_.Serve(c->session, reinterpret_cast<const uint8_t*>(message.data()), message.size(), &id);
        s.plans.remove_if([&](const Plan& plan) { return plan.conn == c && plan.id == id; });
        std::erase_if(c->waiting, [&](const std::string& m) {
          return DecodeHeader(reinterpret_cast<const uint8_t*>(m.data())).id == id;
        });
        continue;
      }
      c->waiting.push_back(std::move(message));
    }
  };
  auto flush = [&](Connection* c) {
    while (!c->out.empty()) {
      const ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c->out.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      c->dead = true;
      return;
    }
  };

  while (true) {
    Clock::time_point now = Clock::now();
    // Requests read in the last turn are planned first, so that an answer due now goes out
    // in this turn, not after another wait.
    for (auto& c : s.connections) start_waiting(c.get(), now);
    // Carry out the steps that are due.
    for (auto it = s.plans.begin(); it != s.plans.end();) {
      Plan& plan = *it;
      while (!plan.steps.empty() && plan.due <= now && !plan.conn->dead && !plan.conn->closing) {
        Step step = std::move(plan.steps.front());
        plan.steps.pop_front();
        if (step.kind == Step::kClose) {
          plan.conn->closing = true;
          plan.steps.clear();
        } else {
          plan.conn->out += step.bytes;
          if (plan.conn->out.size() > kMaxOutput) plan.conn->dead = true;
        }
        if (!plan.steps.empty()) plan.due = now + std::chrono::milliseconds(plan.steps.front().delay_ms);
      }
      if (plan.steps.empty() || plan.conn->dead || plan.conn->closing) it = s.plans.erase(it);
      else ++it;
    }
    for (auto& c : s.connections) {
      start_waiting(c.get(), now);
      if (!c->dead) flush(c.get());
    }
    // A connection that has not logged in (without logins: sent no request) within
    // login_timeout is closed, so that connections that never log in cannot keep the places
    // of max_clients from the clients that would.
    for (auto& c : s.connections) {
      if (c->login_due == Clock::time_point::max()) continue;
      if (c->session.logged_in || (service_.config().login_mode == 0 && c->requested)) {
        c->login_due = Clock::time_point::max();
      } else if (now >= c->login_due && !c->dead) {
        const std::string why = "no login within " + std::to_string(service_.config().login_timeout) + " s";
        service_.LogRefused(c->session, why);
        std::fprintf(stderr, "kuvserver: connection %d: %s; closing it\n", c->session.number, why.c_str());
        c->dead = true;
      }
    }
    // Close what is finished.
    for (auto it = s.connections.begin(); it != s.connections.end();) {
      Connection* c = it->get();
      if (c->dead || (c->closing && c->out.empty())) {
        s.plans.remove_if([&](const Plan& p) { return p.conn == c; });
        readiness.Forget(c->fd);
        CloseQuietly(c->fd);
        it = s.connections.erase(it);
      } else {
        ++it;
      }
    }

    // Wait for the sockets or the next due step.
    fds.clear();
    polled.clear();
    fds.push_back({s.wake[0], POLLIN, 0});
    const bool room = s.connections.size() < static_cast<size_t>(service_.config().max_clients);
    fds.push_back({room ? s.listener : -1, POLLIN, 0});
    for (auto& c : s.connections) {
      short events = 0;
      if (!c->closing && c->waiting.size() < kMaxWaiting) events |= POLLIN;
      if (!c->out.empty()) events |= POLLOUT;
      fds.push_back({c->fd, events, 0});
      polled.push_back(c.get());
    }
    // A step due now runs at once; a later one waits its time, rounded up to whole
    // milliseconds so that it is due when the wait ends. Requests that wait for a free
    // place (one plan ended in this turn) are started without a wait too.
    int timeout = -1;
    for (const Plan& p : s.plans) {
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(p.due - now).count();
      const int t = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
      if (timeout < 0 || t < timeout) timeout = t;
    }
    for (const auto& c : s.connections) {
      if (!c->closing && !c->waiting.empty() && in_flight(c.get()) < kMaxInFlight) timeout = 0;
      if (c->login_due != Clock::time_point::max()) {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(c->login_due - now).count();
        const int t = ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
        if (timeout < 0 || t < timeout) timeout = t;
      }
    }
    const char* call = "";
    const int ready = readiness.Wait(fds, timeout, &call);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "kuvserver: %s: %s\n", call, std::strerror(errno));
      return;
    }
    if (fds[0].revents & POLLIN) return;
    now = Clock::now();

    if (fds[1].revents & POLLIN) {
      while (true) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        const int fd = accept4(s.listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        c->session.number = s.shared_numbers ? s.shared_numbers->fetch_add(1) : s.next_number++;
        char host[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        c->session.peer = std::string(host) + ":" + std::to_string(ntohs(peer.sin_port));
        if (const int limit = service_.config().login_timeout; limit > 0) c->login_due = now + std::chrono::seconds(limit);
        s.connections.push_back(std::move(c));
        if (s.connections.size() >= static_cast<size_t>(service_.config().max_clients)) break;
        if (s.shared_numbers) {
          // The other workers take the next ones: the listener joins this worker's set again
          // in the next turn, behind the other workers, so that the next connection wakes
          // another of them and the connections are spread over the workers.
          readiness.Forget(s.listener);
          break;
        }
      }
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      Connection* c = polled[i];
      const short re = fds[i + 2].revents;
      if (re & POLLOUT) flush(c);
      if (re & (POLLIN | POLLHUP | POLLERR)) {
        char buf[4096];
        const ssize_t n = recv(c->fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
          c->in.append(buf, static_cast<size_t>(n));
          take_messages(c);
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          c->dead = true;
        }
      }
    }
  }
}

}  // namespace kuvserver
