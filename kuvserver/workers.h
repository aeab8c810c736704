// Serving from several worker processes: the parent binds and listens once, then forks the
// workers, which all accept on the listening socket it leaves them. Each worker loads its
// own databases (the core's readers keep process-wide state and are not thread-safe), so
// fault counters, password changes and written files are per worker; the request log is
// shared, one whole line per write.
//
// The parent only supervises: it prints the "listening on" line once every worker has
// loaded, restarts a worker that ends unexpectedly (logged on standard error), and on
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
// is configured but not started (each worker starts its own copy with `faults`). Returns
// the exit status of the server: 0 after a stop asked by signal with every worker ended
// cleanly, 1 when a worker could not start or did not end cleanly.
int SuperviseWorkers(Service& service, NetServer& server, int workers, const std::vector<std::string>& faults);

}  // namespace kuvserver
