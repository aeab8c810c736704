// The stand-in server's network loop: one thread, waiting in epoll_wait on the listening
// socket and every client connection. Each connection reads whole messages and has at most
// three requests in flight; further requests wait in arrival order until one is answered.
// The answers are the Service's steps, carried out when their delays have passed, so that a
// delayed answer never holds up the others.
#pragma once

#include <atomic>
#include <string>

#include "kuvserver/service.h"

namespace kuvserver {

class NetServer {
 public:
  explicit NetServer(Service& service);
  ~NetServer();
  NetServer(const NetServer&) = delete;
  NetServer& operator=(const NetServer&) = delete;

  // Binds and listens on the configured address and port. An empty result means success.
  std::string Listen();
  // The port actually bound (useful when the configuration says 0).
  int port() const { return port_; }
  // Serves until a stop is asked (SIGTERM, SIGINT or Stop from a signal handler).
  void Run();
  // Asks Run to return; safe in a signal handler.
  void Stop();
  // Called in a worker process forked after Listen, one of several that accept on the
  // listening socket: a self-pipe of its own (a stop reaches this worker only), connection
  // numbers from `numbers` (shared memory, unique over every worker and restart), and one
  // connection taken per turn so that the others get their share.
  std::string BecomeWorker(std::atomic<int>* numbers);

 private:
  struct Impl;
  Impl* impl_;
  Service& service_;
  int port_ = -1;
};

}  // namespace kuvserver
