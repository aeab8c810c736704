// Serving from several worker processes: the parent loads the databases, binds and listens
// once, then forks the workers, which all accept on the listening socket it leaves them.
// Each worker is a copy of the loaded parent with open files of its own on the same files
// (the core's readers keep process-wide state and are not thread-safe), so every worker,
// one started again too, serves the build the parent loaded, whatever a rebuild has put in
// place since; fault counters, password changes and written files are per worker; the
// request log is shared, one whole line per write.
//
// The parent only supervises: it prints the "listening on" line once every worker has
// started, restarts a worker that ends unexpectedly (one line on standard error), gives up
// a worker that could not start three times in a row (one line saying why), and on
// SIGTERM or SIGINT stops them all and waits for them.
#pragma once

#include <string>
#include <vector>

#include "kuvserver/net.h"
#include "kuvserver/service.h"

namespace kuvserver {

// The number of workers that "-w VALUE" asks for: 1 to kMaxWorkers, or "0" / "auto" for
// the number of CPUs online. False when the value is none of these.
constexpr int kMaxWorkers = 256;
bool ParseWorkers(const std::string& value, int* out);

// Runs `workers` (2 or more) worker processes over `server`, which has listened; `service`
// has started (its databases loaded). Returns the exit status of the server: 0 after a stop
// asked by signal with every worker ended cleanly, 1 when a worker could not start, none is
// left, or one did not end cleanly.
int SuperviseWorkers(Service& service, NetServer& server, int workers);

}  // namespace kuvserver
