// Progress reports of the net objects to a client's CallBack.
#include "kuvclient/net/nprogress.h"

#include "lib/util/callback.h"

// Converts the unsigned tenant id to the callback's signed id and back.
uint32_t NetProgressCheckIn(CallBack* callback) { return static_cast<uint32_t>(callback->CheckIn(0)); }

void NetProgressCheckOut(CallBack* callback, uint32_t id) { callback->CheckOut(static_cast<int32_t>(id)); }

// Sends percent and records as one two-value array, and keeps the callback active only around the
// report.
void NetProgressReport(CallBack* callback, uint32_t id, int32_t percent, int32_t records) {
  const int32_t values[2] = {percent, records};
  callback->Activate();
  callback->Report(static_cast<int32_t>(id), values);
  callback->DeActivate();
}
