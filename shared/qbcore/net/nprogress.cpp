// Progress reports of the net objects to a client's CallBack.
#include "shared/qbcore/net/nprogress.h"

#if __has_include("core/util/callback.h")
#include "core/util/callback.h"

// The CheckIn result, cast to 32 bits, is the id later given to CheckOut and Report.
uint32_t NetProgressCheckIn(CallBack* callback) { return static_cast<uint32_t>(callback->CheckIn(0)); }
void NetProgressCheckOut(CallBack* callback, uint32_t id) { callback->CheckOut(id); }
// Report runs between Activate and DeActivate of the callback.
void NetProgressReport(CallBack* callback, uint32_t id, int32_t percent, int32_t records) {
  callback->Activate();
  callback->Report(id, percent, records);
  callback->DeActivate();
}
#else
// Without the callback header, every report does nothing and check-in answers id 0.
uint32_t NetProgressCheckIn(CallBack*) { return 0; }
void NetProgressCheckOut(CallBack*, uint32_t) {}
void NetProgressReport(CallBack*, uint32_t, int32_t, int32_t) {}
#endif
